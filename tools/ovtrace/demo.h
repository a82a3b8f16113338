// The demo: a simulated controller with a small tank plant and a conveyor axis on the simulated
// drive bus, recorded end to end by a PLC program that uses the library's function blocks.
#ifndef OVTRACE_TOOL_DEMO_H
#define OVTRACE_TOOL_DEMO_H

#include <stdint.h>

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace sim {
class Controller;
}

namespace demo {

struct Options {
  std::string modulePath;                // the loadable module
  std::string driveDriverPath;           // the simulated drive driver (ovdrive.so)
  std::string dataFolder = "demo-data";  // device "USER" is <dataFolder>/USER, the stored
                                         // settings are in <dataFolder>/config
  std::string fileName = "tank";         // base name of the CSV files on "USER"
  char separator = ';';                  // the Save-CSV block's ColumnSeparator
  char decimalMark = '.';                // and its DecimalMark
  bool printLogbook = true;              // list the "$diag" entries after the run
  // Runs on the live controller once the recording has finished, before the module is
  // unloaded, so that a caller can look at what the module shows then. A text it returns is a
  // failure that ends the run (Result::failure).
  std::function<std::string(sim::Controller&)> whileLoaded;
};

struct RecordedPoint {
  std::string name;
  uint32_t iecType = 0;
  uint32_t rows = 0;
  double first = 0;
  double last = 0;
  double min = 0;
  double max = 0;
};

// The samples of one provider: the variables, or one drive axis.
struct RecordedBlock {
  std::string what;                  // "the variables", "the drive axis <drive>_Axis<n>"
  bool drive = false;                // the drive tracer's block
  double firstRelative = 0;          // relative time of the first and last sample, seconds
  double lastRelative = 0;
  uint32_t samples = 0;
  uint32_t samplesBeforeTrigger = 0;  // relative time below 0
  std::vector<RecordedPoint> points;
};

struct Result {
  bool ok = false;
  std::string failure;               // what went wrong when !ok
  int64_t triggerEpochUs = 0;        // the recording's trigger time
  // In the order read back, which is also the order of the data files.
  std::vector<RecordedBlock> blocks;
  std::vector<std::string> files;    // full host paths of the files written, the index first
  double controllerSeconds = 0;      // controller time the scenario took
};

// Runs the scenario and prints a readable summary to out. A failure is not printed: it is in
// Result::failure, naming what failed and why.
Result run(const Options& options, std::ostream& out);

}  // namespace demo

#endif
