// The trace object's export of its last recording to the front end's file device: the CSV files
// packed into "<name>.tar.gz" and the chart-data file "<name>_qz.csv", written by a task of the
// module's own while the caller goes on.
#ifndef OVTRACE_PERSISTENCE_EXPORT_H
#define OVTRACE_PERSISTENCE_EXPORT_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "persistence/OvixTraceConfig.h"
#include "platform/Status.h"

namespace Trace {

// What the export task needs of the trace object while it runs. Each call takes the object's
// own lock, so the task never sees the object half-changed by a host call.
class IExportSource {
 public:
  // The recorded data name N (a plain file name; the files are named after it).
  virtual HeapText recordedDataName() = 0;
  // Brings the object's blocks up to date; the recorder's configuration (an Ident) when it
  // reports data available, else 0.
  virtual uint32_t availableData() = 0;
  // 1 while an export runs: set by StartExport, cleared by the task as its last step.
  virtual std::atomic<uint8_t>& exportRunning() = 0;

 protected:
  ~IExportSource() = default;
};

// Starts the export task with copies of the two texts and returns 0x9000FFFF once the task has
// taken them; 0xC1600003 (logged) when it could not be started; 0x81600010 (logged) while an
// earlier export still runs. The task logs the outcome with "SaveData: %s.".
Status StartExport(IExportSource& source, const char* separator, const char* decimalMark);

// The parts of the export, for the task and for tests that run them in their own thread.

// Longest file device name with its terminating zero.
constexpr size_t kFileDeviceSize = 128;
// The export's working folder on the device, and the file that marks it as the export's own:
// only a folder with that file is ever deleted.
constexpr const char* kExportFolder = "tmp";
constexpr const char* kExportMarker = "tmp/.ovtrace-export";

// Longest recorded data name: "tmp/" N "/" N must fit the Save-CSV block's file name.
constexpr size_t kRecordedDataNameMax = 61;
// A recorded data name every export can use: 1 to 61 printable ASCII characters, no folder
// part, not "." or "..", and not the name of the marker file in the working folder.
bool IsUsableRecordedDataName(const char* name);

// The whole export on the front end's file device; separator and decimal mark are read by their
// first characters (a null text counts as empty). Returns the status that the outcome entry
// carries.
Status exportData(IExportSource& source, const char* separator, const char* decimalMark);
// The device named by "FileDeviceName" of the element "pavoOrvane/Settings", else of the first
// element of type "ovzcfg" that has one. False (device empty) when none is configured.
bool GetDefaultFileDevice(char (&device)[kFileDeviceSize]);
// 0 for 0; any other result of a runtime file function is 0x8160001A, logged when log is set.
Status MapAndLogIoError(const char* function, uint16_t errorNumber, bool log);

}  // namespace Trace

#endif
