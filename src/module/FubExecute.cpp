#include "module/FubExecute.h"

#include <atomic>

namespace {

constinit std::atomic<uint32_t> g_requestCounter{0};

uint16_t LoadState(const OvTraceExec1InternalType& internal) { return FubExecute::GetState(internal); }

void StoreState(OvTraceExec1InternalType& internal, uint16_t state) { FubExecute::SetState(internal, state); }

struct Outputs {
  bool& done;
  bool& busy;
  bool& error;

  void set(bool d, bool b, bool e) {
    done = d;
    busy = b;
    error = e;
  }
};

// A negative result means Error, anything else Done. If Execute has already fallen, the outputs
// show for this one call: result 0 gives Done now, the state becomes idle, and the next call
// clears Done.
long ReportResult(OvTraceExec1InternalType& internal, char execute, Outputs& out) {
  const long result = internal.Result;
  const bool failed = result < 0;
  out.set(!failed, false, failed);
  StoreState(internal, execute != 0 ? OVTRACE_FUB_DONE_HELD : OVTRACE_FUB_IDLE);
  return result;
}

long Idle(OvTraceExec1InternalType& internal, Outputs& out) {
  out.set(false, false, false);
  internal.Sequence = 0;
  StoreState(internal, OVTRACE_FUB_IDLE);
  return 0;
}

// The status is kept as the result, so that the error stays reported while Execute stays high
// rather than turning into Done with a stale result.
long Failed(OvTraceExec1InternalType& internal, Outputs& out, long status) {
  internal.Result = static_cast<DINT>(status);
  out.set(false, false, true);
  StoreState(internal, OVTRACE_FUB_DONE_HELD);
  return status;
}

long StartRequest(OvTraceExec1InternalType& internal, char execute, FubWorker worker, void* instance, Outputs& out) {
  const uint32_t counter = g_requestCounter.fetch_add(1, std::memory_order_relaxed) + 1;
  internal.Sequence = FubExecute::SequenceOf(counter);
  out.error = false;
  out.done = false;
  StoreState(internal, OVTRACE_FUB_RUNNING);
  out.busy = true;
  if (execute == FubExecute::kImmediate) {
    worker(instance, 0);
    if (LoadState(internal) == OVTRACE_FUB_COMPLETED) return ReportResult(internal, execute, out);
    return Failed(internal, out, OVTRACE_E_PROTOCOL);
  }
  bool ranInCaller = false;
  const long status = _SubmitFubRequest(worker, instance, &ranInCaller);
  if (status < 0) return Failed(internal, out, status);
  // A queued request is reported by a later call, even if the processor finished it already.
  if (ranInCaller && LoadState(internal) == OVTRACE_FUB_COMPLETED) return ReportResult(internal, execute, out);
  return status;
}

}  // namespace

Status FubExecute::Exec(OvTraceExec1InternalType& internal, char execute, FubWorker worker, void* instance, bool& done,
                        bool& busy, bool& error) {
  Outputs out{done, busy, error};
  switch (LoadState(internal)) {
    case OVTRACE_FUB_COMPLETED:
      return ReportResult(internal, execute, out);
    case OVTRACE_FUB_RUNNING:
      out.set(false, true, false);
      return OVTRACE_E_BUSY;
    case OVTRACE_FUB_INITIAL:
      if (execute == 0) return Idle(internal, out);
      if (internal.Sequence != 0) {
        out.set(false, false, false);
        internal.Sequence = 0;
        return OVTRACE_E_PROTOCOL;
      }
      return StartRequest(internal, execute, worker, instance, out);
    case OVTRACE_FUB_IDLE:
      if (execute != 0) return StartRequest(internal, execute, worker, instance, out);
      return Idle(internal, out);
    case OVTRACE_FUB_DONE_HELD:
      if (execute != 0) return ReportResult(internal, execute, out);
      return Idle(internal, out);
    default:
      out.set(false, false, false);
      internal.Sequence = 0;
      if (execute != 0) return OVTRACE_E_PROTOCOL;
      StoreState(internal, OVTRACE_FUB_IDLE);
      return 0;
  }
}

Status FubExecute::Exec(OvTraceExec1InternalType& internal, char execute, FubWorker worker, void* instance, BOOL& done,
                        BOOL& busy, BOOL& error) {
  bool d = done != 0;
  bool b = busy != 0;
  bool e = error != 0;
  const long status = Exec(internal, execute, worker, instance, d, b, e);
  done = d ? 1 : 0;
  busy = b ? 1 : 0;
  error = e ? 1 : 0;
  return status;
}

void FubExecute::Complete(OvTraceExec1InternalType& internal, long result) {
  // The result goes first, because a task that sees the completed state reads it at once.
  internal.Result = static_cast<DINT>(result);
  StoreState(internal, OVTRACE_FUB_COMPLETED);
}

uint32_t FubExecute::RequestCounter() { return g_requestCounter.load(); }

void FubExecute::SetRequestCounter(uint32_t value) { g_requestCounter.store(value); }

namespace ovtrace {

void FubExecuteStaticConstruct() { g_requestCounter.store(0); }

void FubExecuteStaticDestroy() { g_requestCounter.store(0); }

}  // namespace ovtrace
