// Save-CSV function block. From a cyclic caller the worker runs on the background processor and
// hands the file writing to a task of its own, so that the processor is free again as soon as the
// writer has copied the inputs; the block stays Busy until the writer has finished.
#include <atomic>
#include <new>

#include <rtapi/rt_api.h>
#include "engine/ConfigScope.h"
#include "engine/TraceConfig.h"
#include "module/FubExecute.h"
#include "module/ModuleEntry.h"
#include "ovtrace/OvTrace.h"
#include "persistence/CsvWriter.h"
#include "platform/EventLog.h"
#include "platform/ModuleTasks.h"

namespace {

using SaveCsvInstance = struct OvTraceDataSaveCsv;

constexpr uint16_t kWriterPriority = 60;
constexpr uint32_t kWriterStack = 32768;

// Writers that may run at once; each holds a task with its stack and a sample reader.
constexpr unsigned kMaxWriters = 8;
constinit std::atomic<unsigned> g_writers{0};

// Lives on the module heap from the hand-over until the writer task has read it.
struct WriterContext {
  SaveCsvInstance* instance;
  unsigned long programId;
  RtkHandle semaphore;
};

// A first character that is not printable ASCII (or a blank) makes a name unusable.
bool _IsUsableName(const char* name) { return static_cast<signed char>(name[0]) > 32; }

// Ident test and the presence of sample blocks, read together under the trace mutex, which the
// configuration's destruction also takes.
int32_t _CheckConfiguration(uint32_t ident, const SaveCsvInstance& fb) {
  ConfigLock config(ident);
  if (!config) return OVTRACE_E_INVALID_IDENT;
  if (!_IsUsableName(fb.FileDevice) || !_IsUsableName(fb.FileName)) return OVTRACE_E_INVALID_ARGUMENT;
  if (config->samples() == nullptr) return OVTRACE_E_NOT_AVAILABLE;
  return 0;
}

void _BkgndWriteCsv(void* argument) {
  WriterContext* context = static_cast<WriterContext*>(argument);
  SaveCsvInstance* fb = context->instance;
  const unsigned long programId = context->programId;
  const RtkHandle semaphore = context->semaphore;
  delete context;
  // The background processor keeps the program attached until the semaphore is released, so this
  // attach takes over before the instance could go away. It fails only when the processor was
  // ended while waiting; the instance may be gone then and is not touched.
  if (cypAttach(static_cast<uint32_t>(programId)) == 0) {
    const int32_t result = WriteCsv(fb, semaphore);
    FubExecute::Complete(fb->Internal, result);
    cypDetach(static_cast<uint32_t>(programId));
  } else {
    RtkReleaseSemaphore(semaphore);
  }
  g_writers.fetch_sub(1, std::memory_order_acq_rel);
}

// Starts the writer task and waits until it has copied the inputs. False when the task or its
// semaphore could not be created (logged).
bool _DelegateWriteCsv(SaveCsvInstance& fb, unsigned long programId) {
  fb.Internal.Result = OVTRACE_E_BUSY;
  RtkHandle semaphore = 0;
  const bool room = g_writers.fetch_add(1, std::memory_order_acq_rel) < kMaxWriters;
  WriterContext* context = room ? new (std::nothrow) WriterContext{&fb, programId, 0} : nullptr;
  if (context != nullptr && RtkCreateSemaphoreEx(nullptr, 0, 1, &semaphore) == 0 && semaphore != 0) {
    context->semaphore = semaphore;
    if (ovtrace::ModuleTasks::Start(kWriterPriority, kWriterStack, &_BkgndWriteCsv, context) == 0) {
      RtkAcquireSemaphore(semaphore, RTK_WAIT_FOREVER);
      RtkDeleteSemaphore(semaphore);
      return true;
    }
  }
  g_writers.fetch_sub(1, std::memory_order_acq_rel);
  if (semaphore != 0) RtkDeleteSemaphore(semaphore);
  delete context;
  LogTraceEvent(OVTRACE_E_INTERNAL, "Unexpected error in 'DelegateWriteCsv'");
  return false;
}

}  // namespace

extern "C" void ImplOvTraceDataSaveCsv(void* instance, unsigned long programId) {
  SaveCsvInstance& fb = *static_cast<SaveCsvInstance*>(instance);
  fb.FileDevice[sizeof fb.FileDevice - 1] = 0;
  fb.FileName[sizeof fb.FileName - 1] = 0;
  int32_t result = _CheckConfiguration(fb.Ident, fb);
  if (result == 0) {
    if (programId == 0) {
      result = WriteCsv(&fb, 0);
    } else {
      if (_DelegateWriteCsv(fb, programId)) return;  // the writer task completes the request
      result = OVTRACE_E_INTERNAL;
    }
  }
  FubExecute::Complete(fb.Internal, result);
}

extern "C" void OvTraceDataSaveCsv(struct OvTraceDataSaveCsv* inst) {
  if (inst == nullptr) return;
  // Any TRUE byte is TRUE: no byte value can ask for the immediate mode and write the files in
  // the PLC task.
  inst->Status = static_cast<DINT>(FubExecute::Exec(inst->Internal, inst->Execute ? 1 : 0, ImplOvTraceDataSaveCsv, inst,
                                                    inst->Done, inst->Busy, inst->Error));
}
