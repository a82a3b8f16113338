// `ovtrace convert`: a recording (recording_reader.h) written as an HDF5 file for analysis tools,
// or as one CSV file with all blocks on one time axis for spreadsheets. Every output is written
// under a temporary name beside the final one and renamed when complete, so a failure never
// leaves a partial file under the final name.
//
// HDF5 layout (read as it stands with h5py; every time is an integer):
//   /                       attrs: recording, source, trigger_time_us (int64, microseconds since
//                           1970 of the controller clock) and trigger_time (ISO 8601), when the
//                           recording has a trigger
//   /block_N                one group per sample block (data file), N from 1 in file order;
//                           attrs: data_file, provider ("variables" or "drive"), axis (a drive's),
//                           rows, sample_interval_us, rows_expected, gaps, largest_gap_us,
//                           counter_wraps, time_deviation_max_us, data_points (names in column
//                           order), data_points_without_values; from a running controller also
//                           its own figures completeness_provider, completeness_expected_rows,
//                           completeness_recorded_rows, completeness_missed_cycles,
//                           completeness_largest_gap_us, completeness_sample_time_us
//   /block_N/time           int64 microseconds since 1970, exact (the counter unwrapped)
//   /block_N/relative_time  float64 seconds from the trigger
//   /block_N/sios_time_usec uint32, the counter as recorded (not from the records object, which
//                           hands out the epoch ticks alone; they are the time there)
//   /block_N/<data point>   one dataset per data point that has values, of its IEC type (BOOL as
//                           an HDF5 enum that h5py reads as bool); attrs: name, iec_type and
//                           type (when known), unit and description (when the symbol table has
//                           them). A '/' in a name becomes '_' in the dataset's name.
//   /pandas/block_N         the same block as a frame of pandas' "fixed" format, for
//                           pandas.read_hdf(file, "pandas/block_N"): the exact times as its
//                           DatetimeIndex "time", one column per data point of its dtype
#ifndef OVTRACE_TOOL_CONVERT_H
#define OVTRACE_TOOL_CONVERT_H

#include <stdint.h>

#include <string>

#include "recording_reader.h"

namespace convert {

// Whether this build writes HDF5 (libhdf5 was found when it was built).
bool haveHdf5();

// "" when the file was written, else why not.
std::string writeHdf5(const recording::Recording& rec, const std::string& path);

struct MergedOptions {
  char separator = ',';
  bool unitsRow = false;  // a second header line with each column's unit
};
// One line per distinct exact time over all blocks: time_us, time (ISO 8601), relative_time,
// then every block's data points (a name that two blocks share is followed by " [block_N]");
// a block without a row at that time leaves its fields empty.
std::string writeMergedCsv(const recording::Recording& rec, const std::string& path, const MergedOptions& options);

// Microseconds since 1970 as "YYYY-MM-DDTHH:MM:SS.ffffff" (the controller clock's zone).
std::string isoTime(int64_t us);

// The demo controller's symbol table (types, units, descriptions), which this program carries.
recording::Symbols demoSymbols();

// The command: `ovtrace convert [OPTIONS] SOURCE...`; returns the exit status.
int runCommand(int argc, char** argv);
extern const char kUsage[];
extern const char kHelp[];

}  // namespace convert

#endif
