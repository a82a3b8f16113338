// A recording as the library leaves it on a file device, read back into memory for the host's
// converters: an export archive (N.tar.gz), a Save-CSV index with its data files, a series of
// data files (a continuous recording's rotated files), or the records object of a running
// controller through `ovtrace serve`. The CSV files carry text only; the
// reader turns each column into numbers of its IEC type when a symbol table names the type,
// and otherwise into integers or floats as the text shows.
//
// Time: every row's exact time is taken from the 32-bit counter column ("SiosTimeUsec"), unwrapped
// to 64 bits and anchored at the first row's "EpochTimestamp" (read as integer microseconds, not
// as a float); each step is checked against the EpochTimestamp step, which also tells how many
// whole counter wraps a gap of more than 71.6 minutes hides.
#ifndef OVTRACE_TOOL_RECORDING_READER_H
#define OVTRACE_TOOL_RECORDING_READER_H

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace recording {

// What a symbol table knows of a data point; fields it does not know are empty.
struct Symbol {
  std::string type;  // declared type: an IEC type name, or that of an enumeration
  std::string unit;
  std::string description;
};
using Symbols = std::map<std::string, Symbol>;

// Reads a symbol table: the JSON that `ovtrace serve` answers on /api/symbols ({"variables":
// [{"name", "type", "description", "unit"?}], "driveParameters": [...], "units": {name: unit}}).
// Empty and the reason in error when it cannot be read.
Symbols readSymbols(const std::string& file, std::string& error);

// How a column's values are held: each value in 64 bits (integers sign- or zero-extended, REAL
// and LREAL as their IEEE bits).
enum class Kind : uint8_t { Bool, Int8, Int16, Int32, Int64, UInt8, UInt16, UInt32, UInt64, Real, LReal };

struct Column {
  std::string name;      // as in the header; may be empty
  uint32_t iecType = 0;  // from the symbol table; 0 when not known
  std::string type;      // the symbol table's type name, "" when not known
  std::string unit;
  std::string description;
  Kind kind = Kind::Int64;
  std::vector<uint64_t> values;  // one per row
  size_t missing = 0;            // rows whose field was empty (their value is 0, or NaN for floats)
};

struct Block {
  std::string file;                 // the data file it was read from
  std::vector<int64_t> epochTime;   // "EpochTimestamp" as microseconds
  std::vector<uint32_t> siosTime;   // "SiosTimeUsec"
  std::vector<int64_t> relativeUs;  // "RelativeTime" as microseconds
  std::vector<int64_t> time;        // exact: the counter unwrapped, from the first EpochTimestamp
  std::vector<Column> columns;
  uint32_t counterWraps = 0;         // times the counter passed 2^32 within the block
  int64_t maxDeviationUs = 0;        // largest |time - EpochTimestamp|
  std::optional<int64_t> triggerUs;  // EpochTimestamp - RelativeTime, when the rows agree on it
  // Figures of the rows: the median step between rows, the rows that step gives over the span,
  // and the steps of more than 1.5 times it (gaps).
  int64_t intervalUs = 0;
  uint64_t expectedRows = 0;
  uint32_t gaps = 0;
  int64_t largestGapUs = 0;
  // The controller's own completeness figures of the block's provider, when the source carries
  // them (the records object's recording through `ovtrace serve`).
  struct Completeness {
    std::string provider;  // "LocalTracer" for the variables, else the axis
    uint64_t expectedRows = 0;
    uint64_t recordedRows = 0;
    uint64_t missedCycles = 0;
    int64_t largestGapUs = 0;
    int64_t sampleTimeUs = 0;
  };
  std::optional<Completeness> completeness;
  // "variables", or "drive" with the axis named by the columns (*DVX:AXIS:PARID).
  std::string provider;
  std::string axis;
  // Rows::Salvage only: the rows left out, and those whose RelativeTime was taken from the
  // others' trigger.
  size_t skippedRows = 0;
  size_t guessedRelative = 0;
};

struct Recording {
  std::string name;    // the recording's base name (RecordedData, tank)
  std::string source;  // what it was read from
  std::vector<Block> blocks;
  std::optional<int64_t> triggerUs;  // the trigger time, when the recording has one
  std::vector<std::string> warnings;
};

// What an export archive may unpack to at most, all its files together: far above the export of
// any recording the controller's memory holds, and far below what would exhaust the host's, so
// that a damaged or hostile archive (a gzip bomb) is refused instead of read.
constexpr uint64_t kMaxUnpackedBytes = uint64_t{512} << 20;
// And the members it may hold (an export holds its index and a data file per sample block): so
// many empty ones take memory and time as well.
constexpr size_t kMaxArchiveMembers = 65536;

// How rows that cannot be read are taken. Strict refuses the file, naming the row. Salvage reads
// what a damaged or hand-made recording still holds, as a viewer wants it: a row cut short or
// whose EpochTimestamp or SiosTimeUsec is not readable is left out, a field that is not a value of
// its column's type is taken as empty, a RelativeTime that is not readable is the row's time less
// the other rows' trigger; an index's notes (its Gap and Trigger lines) are passed over, and the
// data files it names that are gone (a rotated series prunes its first ones) are left out.
enum class Rows : uint8_t { Strict, Salvage };

// A CSV data file's text as one block. file names it in errors. False with the reason in error
// when the text is not a data file.
bool parseDataFile(std::string_view text, const std::string& file, const Symbols& symbols, Block& block,
                   std::string& error, Rows rows = Rows::Strict);

// Reads the recording that paths name: one export archive, one index file, data files (a
// series: consecutive files with the same header make one block), or the address of a running
// `ovtrace serve` (http://HOST:PORT), whose records object's data points make one block per run
// of equal time stamps; its LREAL values are exact for every type but the 8-byte integers, of
// which it gives the low word, so those are left without values. The server's symbol table
// serves when symbols is empty. False with the reason in
// error, naming the file that is missing or damaged.
struct ReadOptions {
  Rows rows = Rows::Strict;
  // When set, a data file that an index names is read only if this takes its path (a server's
  // device check, which follows no link); one it refuses is not read and named in the error.
  std::function<bool(const std::string& path)> accepts;
};
bool read(const std::vector<std::string>& paths, const Symbols& symbols, Recording& out, std::string& error,
          const ReadOptions& options = {});

// A data point's samples, as a viewer draws them: at the rows' EpochTimestamp (the controller's
// calendar time, the time the records object's series carry), the values as doubles, the rows
// whose field was empty left out.
struct PointSeries {
  std::string name;
  std::string file;  // the block's data file
  std::vector<int64_t> times;
  std::vector<double> values;
};
// The recording's data points in the order of its blocks and columns, a column without a name
// left out. A name that several blocks hold (the files of a rotated series) is one series of
// all their samples, in the blocks' order; its file is the first block's.
std::vector<PointSeries> pointSeries(const Recording& recording);

// Fills in the derived figures of a block (exact time, wraps, trigger, intervals, gaps).
void finish(Block& block);

// The IEC type code named name (BOOL, LINT, ...); 0 when it is none.
uint32_t iecCode(std::string_view name);

}  // namespace recording

#endif
