// The background processor: one task that runs function-block requests outside the PLC cycle,
// one at a time in queue order, and the module's start and stop around it.
#ifndef OVTRACE_MODULE_BKGNDPROCESSOR_H
#define OVTRACE_MODULE_BKGNDPROCESSOR_H

#include <stdint.h>
#include "platform/Status.h"

// A request's work: worker(instance, programId). programId is the cyclic program that queued the
// request, 0 when the worker runs in its caller. A worker reports only through the instance.
typedef void (*FubWorker)(void* instance, unsigned long programId);

// Written to and read from the queue whole.
struct FubRequest {
  FubWorker function;
  void* argument;
  uint32_t programId;  // 0 = none
};
static_assert(sizeof(FubRequest) == 12, "a request is three 32-bit words");

// task and fifo are read and written by several tasks, always with atomic accesses; they are
// plain words because the task creation stores the handle into task itself.
struct TraceProcessorRecord {
  const char* name;  // task name; the queue is named after it with a Q appended
  uint32_t task;     // 0 = no task; also the serving loop's run flag
  uint32_t fifo;     // 0 = no queue
};
static_assert(sizeof(TraceProcessorRecord) == 12, "the processor record is three 32-bit words");

constexpr uint16_t kProcessorServePriority = 80;
constexpr uint32_t kProcessorStack = 32768;
constexpr uint32_t kProcessorQueueBytes = 384;
constexpr uint32_t kProcessorQueueMinBytes = 48;

TraceProcessorRecord& GetTraceProcessor();

// 0 = success, else the task creation's status (the queue is deleted again then).
Status InitializeBkgdProcessing();
// Runs the clean-up hook (withdrawing the published objects) and ends the processor.
void ShutdownBkgdProcessing();
// Runs the request at once outside a cyclic context, else queues it with the calling program
// attached: 0, 0x8000000F when the processor is not running, 0xD000nnnn when the queue refused.
Status TriggerFubProcessing(FubWorker function, void* argument);
// As TriggerFubProcessing; ranInCaller tells whether the worker has run before the return.
Status _SubmitFubRequest(FubWorker function, void* argument, bool* ranInCaller);

// What the processor task does first, at its set-up priority and before it serves a request, and
// what its stop undoes first. The module entry sets them (publishing and withdrawing the objects),
// so the processor knows nothing of what it starts; null runs nothing. Set while no processor
// task runs.
struct ProcessorHooks {
  void (*setUp)() = nullptr;
  void (*cleanUp)() = nullptr;
};
void SetProcessorHooks(const ProcessorHooks& hooks);

// Priority of the processor's set-up, derived from its creator's.
uint16_t _ProcessorSetupPriority(uint16_t creatorPriority);
// Creates the record's queue (length 0: 384 bytes, below 48: 48). 1 when created, else 0.
int _SetupProcessingQueue(TraceProcessorRecord* record, uint32_t length);
// The processor task's entry.
void _BkgndProcessor(void* record) noexcept;
void _CleanupBkgdProcessor();

namespace ovtrace {
// Back to the state after load: no task, no queue, not started.
void BkgndProcessorStaticConstruct();
void BkgndProcessorStaticDestroy();
}  // namespace ovtrace

#endif
