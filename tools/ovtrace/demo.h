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
  // Record with the function blocks. Without, the controller runs the plant (its fill is
  // commanded 1 s after boot) and the conveyor, whileLoaded runs right after boot, and nothing
  // is recorded or printed unless whileLoaded does it.
  bool record = true;
  // The controller's clock: stepped (the default, fast), or real time, as for a front end
  // that watches the plant live (only without the recording: record false).
  bool realTimeClock = false;
  // After the recording, record once more through the object host as a front end does, export
  // that recording with the trace object's SaveData and show the archive and the event list.
  bool frontEnd = true;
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
  std::string what;          // "the variables", "the drive axis <drive>_Axis<n>"
  bool drive = false;        // the drive tracer's block
  double firstRelative = 0;  // relative time of the first and last sample, seconds
  double lastRelative = 0;
  uint32_t samples = 0;
  uint32_t samplesBeforeTrigger = 0;  // relative time below 0
  std::vector<RecordedPoint> points;
};

// How complete one provider's recording is (OvTraceDataCompleteness).
struct ProviderCompleteness {
  std::string provider;  // "LocalTracer", "<drive>_Axis<n>"
  uint32_t expectedRows = 0;
  uint32_t recordedRows = 0;
  uint32_t missedCycles = 0;
  uint32_t largestGapUsec = 0;
  uint32_t sampleTimeUsec = 0;
};

// The recording made through the trace object and its export.
struct FrontEndResult {
  std::vector<std::string> recordedNames;                 // RecordedDataPointName1, 2, ... of "NewTraceRecord"
  std::vector<std::pair<uint64_t, double>> levelSamples;  // GetRecordedDataArray: time, value
  int32_t saveStatus = 0;                                 // what SaveData answered
  std::string outcome;                                    // the export's outcome entry, "SaveData: ..."
  std::string archive;                                    // host path of "<N>.tar.gz"
  std::vector<std::string> archiveEntries;
  std::string legacyFile;                      // host path of "<N>_qz.csv"
  std::vector<std::string> eventDescriptions;  // strArrayDescription, newest first
};

struct Result {
  bool ok = false;
  std::string failure;         // what went wrong when !ok
  int64_t triggerEpochUs = 0;  // the recording's trigger time
  // In the order read back, which is also the order of the data files.
  std::vector<RecordedBlock> blocks;
  // How complete each provider's recording is, as the library took the results.
  std::vector<ProviderCompleteness> completeness;
  std::vector<std::string> files;  // full host paths of the files written, the index first
  double controllerSeconds = 0;    // controller time the scenario took
  FrontEndResult frontEnd;         // when Options::frontEnd
};

// A name a data point can take on the demo's controller, for a front end's picker.
struct Symbol {
  std::string name;         // "Tank:level", "*DVX:Conveyor:111"
  std::string type;         // IEC type of a variable; "" for a drive parameter
  std::string description;  // what it is, with its unit
};
std::vector<Symbol> variables();        // the plant's variables
std::vector<Symbol> driveParameters();  // the ParIDs of the conveyor's axis

// The readable text of a logbook entry: a text entry as it stands, an entry with coded data
// through the runtime's event descriptions (the text kept for its event id, filled with the
// coded items); one whose event id has no text shows its coded bytes.
std::string entryText(int32_t eventId, uint32_t dataFormat, const std::vector<uint8_t>& data);

// The version of a trace recorder module, as it reports it when it publishes its objects
// ("5.5.0, build 660"): the module is loaded on a controller of its own for that. "" and the
// reason in error when it cannot be loaded or reports none.
std::string moduleVersion(const std::string& modulePath, std::string& error);

// The completeness figures of configuration ident's last recording (0: the front end's, which
// the records object holds) through the module's OvTraceDataCompleteness; none when the module
// has no such function or the recording no figures. Not from a cyclic task.
std::vector<ProviderCompleteness> readCompleteness(sim::Controller& ctl, uint32_t ident);
// The figures as a table under "Completeness<what>", one line per provider, and a line on what
// was missed; nothing for none.
void printCompleteness(std::ostream& out, const std::vector<ProviderCompleteness>& figures,
                       const std::string& what = "");

// Runs the scenario and prints a readable summary to out. A failure is not printed: it is in
// Result::failure, naming what failed and why.
Result run(const Options& options, std::ostream& out);

}  // namespace demo

#endif
