// The export runs in a task of the module's own, so that the front end's call returns at once;
// the task is registered with the module's task list, so a module stop ends it before the trace
// object goes. A folder "tmp" found at the start is deleted only when it carries the export's
// marker file, so a folder of that name that someone else keeps is never touched; the one the
// export made is deleted when it ends, whether it succeeded or not.
#include "persistence/Export.h"

#include <stdio.h>
#include <string.h>

#include <new>

#include <rtapi/cosy.h>
#include <rtapi/rt_api.h>

#include "engine/ConfigScope.h"
#include "ovtrace/OvTrace.h"
#include "persistence/ChartData.h"
#include "persistence/CsvWriter.h"
#include "platform/EventLog.h"
#include "platform/KxCore.h"
#include "platform/ModuleTasks.h"

namespace Trace {

namespace {

constexpr uint16_t kExportPriority = 60;
constexpr uint32_t kExportStack = 32768;
constexpr uint32_t kBusyRetryUsec = 400;
constexpr const char* kSettingsElement = "pavoOrvane/Settings";
constexpr const char* kConfigElementType = "ovzcfg";
constexpr const char* kDeviceProperty = "FileDeviceName";

using SaveCsvInstance = struct OvTraceDataSaveCsv;
// The CSV base name "tmp/N/N" must fit the block's FileName whole, or the files would land
// elsewhere than the folder that is packed.
constexpr size_t kFileNameMax = sizeof(SaveCsvInstance::FileName) - 1;
static_assert(kRecordedDataNameMax == (kFileNameMax - 5) / 2);
// "tmp/" N "/" N, N "_qz.csv", N ".tar.gz", with the zero.
constexpr size_t kPathSize = kFileNameMax + 1;

// Lives on the starter's stack until the task has taken what it needs.
struct ExportContext {
  IExportSource* source;
  char separator;
  char decimalMark;
  RtkHandle semaphore;
};

char _First(const char* text) { return text != nullptr ? text[0] : '\0'; }

// Repeats a runtime file call while its device is busy, unless the module stops.
template <class Call>
uint16_t _UntilDone(Call call) {
  uint16_t result;
  while ((result = call()) == FILE_ERR_BUSY && !ovtrace::ModuleTasks::Stopping()) KX::Core::SleepUsecs(kBusyRetryUsec);
  return result;
}

bool _ReadFileDeviceName(CosyHandle element, char (&device)[kFileDeviceSize]) {
  memset(device, 0, sizeof device);
  // A longer name would be cut to another device's name.
  const uint32_t size = cosyGetPropertySize(element, kDeviceProperty);
  if (size == 0 || size > sizeof device) return false;
  if (cosyGetPropertyValue(element, kDeviceProperty, "STRING", sizeof device, device, nullptr) == 0) device[0] = 0;
  return device[0] != 0;
}

int32_t _FindFileDeviceNameCb(void* context, CosyHandle element, const char* /*fqn*/) {
  return _ReadFileDeviceName(element, *static_cast<char(*)[kFileDeviceSize]>(context)) ? 0 : 1;
}

Status CreateFolder(const char* device, const char* folder) {
  return MapAndLogIoError("DirCreate", _UntilDone([&] { return DirCreate(device, folder); }), true);
}

// Deletes "tmp" with what it holds; a device that fails once is asked once more, so that a
// passing fault does not leave the folder behind. Only called for a folder known to be the
// export's own.
Status DeleteFolder(const char* device, bool log) {
  uint16_t result = _UntilDone([&] { return DirDeleteEx(device, kExportFolder, 1); });
  if (result != 0 && result != FILE_ERR_NOT_FOUND)
    result = _UntilDone([&] { return DirDeleteEx(device, kExportFolder, 1); });
  if (result == FILE_ERR_NOT_FOUND) result = 0;
  return MapAndLogIoError("DirDeleteEx", result, log);
}

// A close the device refused is asked once more: the device would otherwise keep the file open.
// A file the device reports as closed already is closed.
uint16_t _Close(uint32_t ident) {
  const auto close = [&] {
    const uint16_t result = _UntilDone([&] { return FileClose(ident); });
    return result == FILE_ERR_CLOSED_TWICE ? uint16_t{0} : result;
  };
  const uint16_t result = close();
  if (result == 0 || result == FILE_ERR_BUSY) return result;
  return close() == 0 ? uint16_t{0} : result;
}

bool _HasMarker(const char* device) {
  uint32_t ident = 0;
  uint32_t length = 0;
  if (_UntilDone([&] { return FileOpen(device, kExportMarker, 0, &ident, &length); }) != 0) return false;
  _Close(ident);
  return true;
}

Status _WriteMarker(const char* device) {
  uint32_t ident = 0;
  Status status =
      MapAndLogIoError("FileCreate", _UntilDone([&] { return FileCreate(device, kExportMarker, &ident); }), true);
  if (status == 0) status = MapAndLogIoError("FileClose", _Close(ident), true);
  return status;
}

// A fresh, marked "tmp": one left by an earlier export is deleted first, anyone else's is refused.
// On success the folder is this export's until exportData deletes it.
Status _PrepareWorkFolder(const char* device) {
  uint16_t result = _UntilDone([&] { return DirCreate(device, kExportFolder); });
  if (result == FILE_ERR_EXISTS) {
    if (!_HasMarker(device)) {
      LogTraceEvent(OVTRACE_E_FILE_IO, "SaveData: folder '%s' is not the export's own, left untouched", kExportFolder);
      return OVTRACE_E_FILE_IO;
    }
    DeleteFolder(device, false);
    result = _UntilDone([&] { return DirCreate(device, kExportFolder); });
  }
  Status status = MapAndLogIoError("DirCreate", result, true);
  if (status < 0) return status;
  status = _WriteMarker(device);
  // Just made by this export, the folder is deleted whatever the marker's write left in it:
  // unmarked, it would be refused by every later export.
  if (status < 0) DeleteFolder(device, false);
  return status;
}

// One run of the Save-CSV block; the export task is not cyclic, so it completes in the call.
Status exportCsv(const char* device, const char* baseName, const char* separator, const char* decimalMark,
                 uint32_t ident) {
  SaveCsvInstance fb;
  memset(&fb, 0, sizeof fb);
  fb.Ident = ident;
  snprintf(fb.FileDevice, sizeof fb.FileDevice, "%s", device);
  snprintf(fb.FileName, sizeof fb.FileName, "%s", baseName);
  fb.ColumnSeparator[0] = _First(separator);
  fb.DecimalMark[0] = _First(decimalMark);
  fb.Execute = 1;
  OvTraceDataSaveCsv(&fb);
  return fb.Status;
}

Status _Stopped() { return ovtrace::ModuleTasks::Stopping() ? OVTRACE_E_INTERNAL : 0; }

// The files in the prepared working folder, the chart-data file and the archive.
Status _ExportIntoWorkFolder(IExportSource& source, const char* device, const char* folder, const char* baseName,
                             const char* legacyName, const char* archive, const char* separator,
                             const char* decimalMark) {
  Status status = CreateFolder(device, folder);
  if (status < 0) return status;
  // A reference and a sample reader for the rest of the export: the CSV files and the chart-data
  // file show the same blocks, and no Reset or exchange frees them in between.
  const uint32_t ident = source.availableData();
  ConfigRef data(ident);
  if (ident == 0 || !data || !data.readSamples()) return OVTRACE_E_RECORDER_STATE;
  if ((status = exportCsv(device, baseName, separator, decimalMark, ident)) < 0) return status;
  if ((status = _Stopped()) < 0) return status;
  if ((status = OvTraceDataSaveLegacyCsv(ident, device, legacyName)) < 0) return status;
  if ((status = _Stopped()) < 0) return status;
  return MapAndLogIoError("zipArchive", _UntilDone([&] { return zipArchive(device, archive, device, folder); }), true);
}

void _BkgndExportCsv(void* argument) {
  const ExportContext& context = *static_cast<const ExportContext*>(argument);
  IExportSource& source = *context.source;
  const char separator[2] = {context.separator, 0};
  const char decimalMark[2] = {context.decimalMark, 0};
  // The context is gone once the starter goes on.
  RtkReleaseSemaphore(context.semaphore);
  const Status status = exportData(source, separator, decimalMark);
  if (status >= 0)
    LogTraceEvent(OVTRACE_I_SUCCEEDED, "SaveData: %s.", "succeeded");
  else
    LogTraceEvent(status, "SaveData: %s.", "failed (see EventID)");
  // Last: a new export may start from here on, and it finds this one's outcome logged.
  source.exportRunning().store(0, std::memory_order_release);
}

}  // namespace

bool IsUsableRecordedDataName(const char* name) {
  if (name == nullptr) return false;
  const size_t length = strnlen(name, kRecordedDataNameMax + 1);
  if (length == 0 || length > kRecordedDataNameMax) return false;
  if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
  // "tmp/" N would be the marker file itself.
  if (strcmp(name, kExportMarker + strlen(kExportFolder) + 1) == 0) return false;
  // Printable ASCII only: the archive packer cannot carry other bytes in its entry names.
  for (const char* p = name; *p != '\0'; ++p) {
    if (*p < 0x20 || *p > 0x7E || *p == '/' || *p == '\\') return false;
  }
  return true;
}

Status MapAndLogIoError(const char* function, uint16_t errorNumber, bool log) {
  if (errorNumber == 0) return 0;
  if (log)
    LogTraceEvent(OVTRACE_E_FILE_IO, "SaveData: IO-function '%s' failed (error=%u)", function,
                  static_cast<unsigned>(errorNumber));
  return OVTRACE_E_FILE_IO;
}

bool GetDefaultFileDevice(char (&device)[kFileDeviceSize]) {
  memset(device, 0, sizeof device);
  const CosyHandle settings = cosyOpenElementByFqn(kSettingsElement);
  if (settings != 0) {
    const bool found = _ReadFileDeviceName(settings, device);
    cosyCloseElement(settings);
    if (found) return true;
  }
  memset(device, 0, sizeof device);
  cosyIterateElements(kConfigElementType, &_FindFileDeviceNameCb, &device);
  return device[0] != 0;
}

Status exportData(IExportSource& source, const char* separator, const char* decimalMark) {
  char device[kFileDeviceSize];
  if (!GetDefaultFileDevice(device)) return OVTRACE_E_INTERNAL;
  HeapText name;
  try {
    name = source.recordedDataName();
  } catch (const std::bad_alloc&) {
    return OVTRACE_E_NO_MEMORY;
  }
  if (!IsUsableRecordedDataName(name.c_str())) {
    LogTraceEvent(OVTRACE_E_INVALID_ARGUMENT, "SaveData: recorded data name '%s' unusable as file name", name.c_str());
    return OVTRACE_E_INVALID_ARGUMENT;
  }
  const char* n = name.c_str();
  char folder[kPathSize];
  char baseName[kPathSize];
  char legacyName[kPathSize];
  char archive[kPathSize];
  snprintf(folder, sizeof folder, "%s/%s", kExportFolder, n);
  snprintf(baseName, sizeof baseName, "%s/%s/%s", kExportFolder, n, n);
  snprintf(legacyName, sizeof legacyName, "%s_qz.csv", n);
  snprintf(archive, sizeof archive, "%s.tar.gz", n);

  Status status = _PrepareWorkFolder(device);
  if (status < 0) return status;
  status = _ExportIntoWorkFolder(source, device, folder, baseName, legacyName, archive, separator, decimalMark);
  // The folder is this export's own from here on, whatever the steps gave: nothing of it stays.
  const Status removed = DeleteFolder(device, true);
  return status < 0 ? status : removed;
}

Status StartExport(IExportSource& source, const char* separator, const char* decimalMark) {
  // Two exports would share the working folder: the second is refused while the first runs.
  if (source.exportRunning().exchange(1, std::memory_order_acq_rel) != 0) {
    LogTraceEvent(OVTRACE_E_RECORDER_STATE, "SaveData refused: an export is still running");
    return OVTRACE_E_RECORDER_STATE;
  }
  ExportContext context{&source, _First(separator), _First(decimalMark), 0};
  if (RtkCreateSemaphoreEx(nullptr, 0, 1, &context.semaphore) == 0 && context.semaphore != 0) {
    if (ovtrace::ModuleTasks::Start(kExportPriority, kExportStack, &_BkgndExportCsv, &context) == 0) {
      RtkAcquireSemaphore(context.semaphore, RTK_WAIT_FOREVER);
      RtkDeleteSemaphore(context.semaphore);
      return OVTRACE_E_BUSY;
    }
    RtkDeleteSemaphore(context.semaphore);
  }
  source.exportRunning().store(0, std::memory_order_release);
  LogTraceEvent(OVTRACE_E_INTERNAL, "Unexpected error in 'OvixImpl::saveData'");
  return OVTRACE_E_INTERNAL;
}

}  // namespace Trace
