// Save-CSV function block. From a cyclic caller the worker runs on the background processor and
// hands the file writing to a task of its own, so that the processor is free again as soon as the
// writer has copied the inputs; the block stays Busy until the writer has finished.
#include <new>

#include "engine/TraceConfig.h"
#include "module/FubExecute.h"
#include "ovtrace/OvTrace.h"
#include "persistence/CsvWriter.h"
#include "platform/EventLog.h"
#include "platform/rt_api.h"

namespace {

using SaveCsvInstance = struct OvTraceDataSaveCsv;

constexpr uint16_t kWriterPriority = 60;
constexpr uint32_t kWriterStack = 32768;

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
  TraceMutexLock lock;
  TraceConfig* config = TraceConfig::FromIdent(ident);
  if (config == nullptr) return OVTRACE_E_INVALID_IDENT;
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
  // attach takes over before the instance could go away.
  if (cypAttach(static_cast<uint32_t>(programId)) != 0) {
    LogTraceEvent(OVTRACE_E_INTERNAL, "Unexpected error in 'DelegateWriteCsv'");
    FubExecute::Complete(fb->Internal, OVTRACE_E_INTERNAL);
    RtkReleaseSemaphore(semaphore);
    return;
  }
  const int32_t result = WriteCsv(fb, semaphore);
  FubExecute::Complete(fb->Internal, result);
  cypDetach(static_cast<uint32_t>(programId));
}

// Starts the writer task and waits until it has copied the inputs. False when the task or its
// semaphore could not be created (logged).
bool _DelegateWriteCsv(SaveCsvInstance& fb, unsigned long programId) {
  fb.Internal.Result = OVTRACE_E_BUSY;
  RtkHandle semaphore = 0;
  WriterContext* context = new (std::nothrow) WriterContext{&fb, programId, 0};
  if (context != nullptr && RtkCreateSemaphoreEx(nullptr, 0, 1, &semaphore) == 0 && semaphore != 0) {
    context->semaphore = semaphore;
    RtkHandle task = 0;
    if (RtkCreateTask(nullptr, kWriterPriority, kWriterStack, 0, 0, _BkgndWriteCsv, context, &task) == 0) {
      RtkAcquireSemaphore(semaphore, RTK_WAIT_FOREVER);
      RtkDeleteSemaphore(semaphore);
      return true;
    }
  }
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
  inst->Status = static_cast<DINT>(FubExecute::Exec(inst->Internal, static_cast<char>(inst->Execute),
                                                    ImplOvTraceDataSaveCsv, inst, inst->Done, inst->Busy,
                                                    inst->Error));
}
