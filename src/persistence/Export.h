// The trace object's export of its last recording to the front end's file device: the CSV files
// packed into "<name>.tar.gz" and the chart-data file "<name>_qz.csv", written by a task of the
// module's own while the caller goes on.
#ifndef OVTRACE_PERSISTENCE_EXPORT_H
#define OVTRACE_PERSISTENCE_EXPORT_H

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

}  // namespace Trace

#endif
