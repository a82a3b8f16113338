#include "module/BkgndProcessor.h"

#include <stdio.h>

#include <atomic>

#include <ovtrace/OvTrace.h>

#include <rtapi/rt_api.h>
#include "engine/ITraceItem.h"
#include "platform/EventLog.h"
#include "platform/KxCore.h"

namespace {

constexpr const char* kProcessorName = "OvTraceSys1";
constexpr uint16_t kFallbackPriority = 10;
constexpr uint32_t kOffsetWord70 = 70;
// A queue read that fails for another reason than the task's deletion is retried after this.
constexpr uint32_t kReadRetryUsec = 1000;

constinit TraceProcessorRecord TraceProcessor = {kProcessorName, 0, 0};
// 1 once the processor has been started; a stop does not clear it.
constinit uint8_t started = 0;
// Written before the task is created and after it is deleted, so the task reads them plainly.
constinit ProcessorHooks g_hooks = {};

// The record's words stay plain (the runtime stores the task handle into one), so they are
// accessed through atomic references.
uint32_t Load(const uint32_t& word) {
  return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(word)).load(std::memory_order_acquire);
}
void Store(uint32_t& word, uint32_t value) { std::atomic_ref<uint32_t>(word).store(value, std::memory_order_release); }
uint32_t Take(uint32_t& word) { return std::atomic_ref<uint32_t>(word).exchange(0u, std::memory_order_acq_rel); }

uint16_t SystemWord70() {
  const auto* globals = static_cast<const uint8_t*>(KX::Core::_GetSysGlobalsPtr());
  if (globals == nullptr) return 0;
  return static_cast<uint16_t>(globals[kOffsetWord70] | (globals[kOffsetWord70 + 1] << 8));
}

}  // namespace

TraceProcessorRecord& GetTraceProcessor() { return TraceProcessor; }

void SetProcessorHooks(const ProcessorHooks& hooks) { g_hooks = hooks; }

uint16_t _ProcessorSetupPriority(uint16_t creatorPriority) {
  if (creatorPriority < 19 || creatorPriority > 254) return kFallbackPriority;
  return static_cast<uint16_t>((creatorPriority & ~3u) - 4u);
}

int _SetupProcessingQueue(TraceProcessorRecord* record, uint32_t length) {
  if (record == nullptr) return 0;
  if (length == 0) {
    length = kProcessorQueueBytes;
  } else if (length < kProcessorQueueMinBytes) {
    length = kProcessorQueueMinBytes;
  }
  char name[33];
  snprintf(name, sizeof name, "%.30sQ", record->name != nullptr ? record->name : "");
  name[sizeof name - 1] = '\0';
  RtkHandle fifo = 0;
  if (RtkCreateFifo(name, length, 0, &fifo) != 0 || fifo == 0) return 0;
  Store(record->fifo, fifo);
  return 1;
}

void _BkgndProcessor(void* argument) noexcept {
  auto* record = static_cast<TraceProcessorRecord*>(argument);
  uint16_t priority = 0;
  bool ready =
      RtkGetTaskPriority(0, &priority) == 0 && record != nullptr && record->name != nullptr && record->name[0] != '\0';
  if (ready && Load(record->fifo) == 0) ready = _SetupProcessingQueue(record, 0) == 1;
  if (ready && g_hooks.setUp != nullptr) g_hooks.setUp();
  RtkSetTaskPriority(0, kProcessorServePriority);
  if (ready) {
    while (Load(record->task) != 0) {
      FubRequest request{};
      const RtkStatus status = RtkReadFifo(Load(record->fifo), &request, sizeof request, RTK_WAIT_FOREVER);
      if (status != 0) {
        if (status != RTK_ERR_DELETED && Load(record->task) != 0) RtkSleepTaskUsec(kReadRetryUsec);
        continue;
      }
      if (request.function != nullptr) request.function(request.argument, request.programId);
      if (request.programId != 0) cypDetach(request.programId);
      // Releases that found no unlock task, also those whose hand-over found the queue full.
      ITraceItem::ProcessPendingUnlocks();
    }
  }
  if (record != nullptr) Store(record->task, 0);
}

namespace {

// The request that wakes the processor for pending deferred releases; it runs them after every
// request.
void _RunPendingUnlocks(void* /*argument*/, unsigned long /*programId*/) {}

// Takes pending deferred releases over from a caller that could not start an unlock task. An
// empty request is enough: the processor runs the pending releases after every request.
bool _TakeOverUnlocks() {
  const uint32_t fifo = Load(TraceProcessor.fifo);
  if (Load(TraceProcessor.task) == 0 || fifo == 0) return false;
  const FubRequest request{&_RunPendingUnlocks, nullptr, 0};
  // A full queue is served anyway, and the releases run after its next request.
  RtkWriteFifo(fifo, &request, sizeof request, 0);
  return true;
}

}  // namespace

void _CleanupBkgdProcessor() {
  ITraceItem::SetUnlockFallback(nullptr);
  if (g_hooks.cleanUp != nullptr) g_hooks.cleanUp();
  const uint32_t task = Take(TraceProcessor.task);
  if (task != 0) RtkDeleteTask(task);
  const uint32_t fifo = Take(TraceProcessor.fifo);
  if (fifo != 0) {
    // Dropped requests do not run, but their programs are released again.
    FubRequest request{};
    while (RtkReadFifo(fifo, &request, sizeof request, 0) == 0) {
      if (request.programId != 0) cypDetach(request.programId);
    }
    RtkDeleteFifo(fifo);
  }
}

Status InitializeBkgdProcessing() {
  if (Load(TraceProcessor.task) != 0) return 0;
  if (Load(TraceProcessor.fifo) == 0) _SetupProcessingQueue(&TraceProcessor, kProcessorQueueBytes);
  uint16_t creatorPriority = kFallbackPriority;
  if (RtkGetTaskPriority(0, &creatorPriority) != 0) creatorPriority = kFallbackPriority;
  const RtkStatus status = RtkCreateTask(TraceProcessor.name, _ProcessorSetupPriority(creatorPriority), kProcessorStack,
                                         0, 0, &_BkgndProcessor, &TraceProcessor, &TraceProcessor.task);
  if (status != 0) {
    _CleanupBkgdProcessor();
    return status;
  }
  ITraceItem::SetUnlockFallback(&_TakeOverUnlocks);
  return 0;
}

void ShutdownBkgdProcessing() { _CleanupBkgdProcessor(); }

Status _SubmitFubRequest(FubWorker function, void* argument, bool* ranInCaller) {
  if (ranInCaller != nullptr) *ranInCaller = false;
  if (TcIsCyclicContext(0) == 0) {
    function(argument, 0);
    if (ranInCaller != nullptr) *ranInCaller = true;
    return 0;
  }
  const uint32_t fifo = Load(TraceProcessor.fifo);
  if (Load(TraceProcessor.task) == 0 || fifo == 0) return OVTRACE_E_WRONG_STATE;
  const FubRequest request{function, argument, TcGetCurrentProgramId()};
  // A program that cannot be attached could go away while its request waits: not queued.
  if (request.programId != 0) {
    const RtkStatus attached = cypAttach(request.programId);
    if (attached != 0) return OVTRACE_E_RUNTIME(attached);
  }
  const RtkStatus status = RtkWriteFifo(fifo, &request, sizeof request, 0);
  if (status == 0) return 0;
  if (request.programId != 0) cypDetach(request.programId);
  return OVTRACE_E_RUNTIME(status);
}

Status TriggerFubProcessing(FubWorker function, void* argument) {
  return _SubmitFubRequest(function, argument, nullptr);
}

extern "C" DINT OvTraceSysInit(UDINT phase) {
  if (KX::Core::IsServiceMode()) return 0;
  if (EnableOrvaneLogbookCreation == 0) {
    EnableOrvaneLogbookCreation = phase == 0 || SystemWord70() == 0 ? 1 : 0;
  }
  if (started != 0) return 0;
  if (phase != 1) return 0;
  if (InitializeBkgdProcessing() != 0) return 1;
  started = 1;
  return 0;
}

extern "C" DINT OvTraceShutdown(UDINT /*phase*/) {
  ShutdownBkgdProcessing();
  return 0;
}

namespace ovtrace {

void BkgndProcessorStaticConstruct() {
  TraceProcessor.name = kProcessorName;
  Store(TraceProcessor.task, 0);
  Store(TraceProcessor.fifo, 0);
  started = 0;
  g_hooks = {};
}

void BkgndProcessorStaticDestroy() { _CleanupBkgdProcessor(); }

}  // namespace ovtrace
