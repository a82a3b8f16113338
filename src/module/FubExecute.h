// The execution protocol that every function block of the library follows: a rising Execute
// starts a request whose worker runs at once or in the background processor; the block shows
// Busy while it is pending and then Done or Error with the worker's status until Execute falls.
#ifndef OVTRACE_MODULE_FUBEXECUTE_H
#define OVTRACE_MODULE_FUBEXECUTE_H

#include <stdint.h>

#include <atomic>

#include <ovtrace/OvTrace.h>

#include "module/BkgndProcessor.h"
#include "platform/Status.h"

class FubExecute {
 public:
  using Worker = FubWorker;

  // execute value that runs the worker at once in the caller (timing, parameter and read-records
  // blocks pass it whenever their Execute is TRUE).
  static constexpr char kImmediate = 105;

  // One call of a block: drives internal by its State and returns the status for the block's
  // Status output. done, busy and error are the block's outputs.
  static Status Exec(OvTraceExec1InternalType& internal, char execute, FubWorker worker, void* instance, bool& done,
                     bool& busy, bool& error);
  // The same for outputs that are IEC BOOLs.
  static Status Exec(OvTraceExec1InternalType& internal, char execute, FubWorker worker, void* instance, BOOL& done,
                     BOOL& busy, BOOL& error);

  // Protocol states of Internal.State.
  static constexpr uint16_t kInitial = OVTRACE_FUB_INITIAL;
  static constexpr uint16_t kRunning = OVTRACE_FUB_RUNNING;
  static constexpr uint16_t kCompleted = OVTRACE_FUB_COMPLETED;
  static constexpr uint16_t kIdle = OVTRACE_FUB_IDLE;
  static constexpr uint16_t kDoneHeld = OVTRACE_FUB_DONE_HELD;

  // Atomic accesses of Internal.State, which publishes Result between the worker's task and the
  // block's: GetState before reading Result, SetState after writing it.
  static uint16_t GetState(const OvTraceExec1InternalType& internal) {
    return std::atomic_ref<UINT>(const_cast<UINT&>(internal.State)).load(std::memory_order_acquire);
  }
  static void SetState(OvTraceExec1InternalType& internal, uint16_t state) {
    std::atomic_ref<UINT>(internal.State).store(state, std::memory_order_release);
  }

  // What a worker does last: stores its status, then marks the request completed, in this order,
  // so that the block never sees the completed state with a stale result.
  static void Complete(OvTraceExec1InternalType& internal, long result);

  // The module-wide request counter (zero at load) and the id it gives a request.
  static uint32_t RequestCounter();
  static void SetRequestCounter(uint32_t value);
  static constexpr uint16_t SequenceOf(uint32_t counter) { return static_cast<uint16_t>(8u * (counter % 8190u) + 9u); }
};

namespace ovtrace {
// Request counter back to 0.
void FubExecuteStaticConstruct();
void FubExecuteStaticDestroy();
}  // namespace ovtrace

#endif
