// Recorder function block: activates a configuration, holds it while Execute stays TRUE, shows
// its recorder state and turns ForceStart and ForceStop into forced trigger and stop requests.
#include <stdint.h>

#include "engine/ConfigScope.h"
#include "engine/TraceConfig.h"
#include "module/BkgndProcessor.h"
#include "module/BlockHandles.h"
#include "module/ContinuousDrain.h"
#include "module/FubExecute.h"
#include "ovtrace/OvTrace.h"

namespace {

using namespace ovtrace;

// The block function hides the structure name of the same spelling.
using RecorderBlock = struct OvTraceRecorder;

void _ShowState(RecorderBlock& fb, OvTraceRecorderStateEnum state, uint8_t flags) {
  fb.RecorderState = state;
  fb.Applying = state == CONFIG_PROCESSING || state == CONFIG_APPLIED;
  fb.WaitTrigger = state == WAIT_START_TRIGGER;
  fb.Recording = state == WAIT_STOP_EVENT;
  fb.Processing = state == PROCESS_DATA;
  fb.DataAvailable = (flags & TraceConfig::kDataAvailable) != 0;
}

void _ShowStateOnly(RecorderBlock& fb, OvTraceRecorderStateEnum state) { _ShowState(fb, state, 0); }

// A copied instance: refused, and it shows no configuration's state.
void _RefuseCopiedRecorder(RecorderBlock& fb) {
  _RefuseCopy(fb);
  fb.Config = 0;
  _ShowStateOnly(fb, fb.Execute ? RECORD_FAILURE : DISABLED);
}

// Runs a force worker through the instance's Internal record, outside FubExecute::Exec: the
// activation's result has been reported, and the following calls report the force request's.
// Busy stays TRUE throughout, also when the request ends within the call: the block still holds
// its activated configuration.
void _Submit(RecorderBlock& fb, FubExecute::Worker worker) {
  FubExecute::SetState(fb.Internal, FubExecute::kRunning);
  fb.Busy = 1;
  const long r = TriggerFubProcessing(worker, &fb);
  if (r < 0) {
    fb.Status = r;
    fb.Error = 1;
    FubExecute::SetState(fb.Internal, FubExecute::kDoneHeld);
  } else if (FubExecute::GetState(fb.Internal) == FubExecute::kCompleted) {
    const int32_t result = fb.Internal.Result;
    fb.Status = result;
    fb.Error = result < 0;
    FubExecute::SetState(fb.Internal, FubExecute::kDoneHeld);
  } else {
    fb.Status = r;
  }
}

}  // namespace

// A force request on the recorder's configuration. The instance keeps its reference while the
// request is pending; the temporary one keeps the configuration alive to the end of the call
// whatever the create block and the instance do once the request has completed.
template <int32_t (TraceConfig::*Action)()>
struct delegate_action_helper {
  static void Process(void* instance, unsigned long /*programId*/) {
    RecorderBlock& fb = *static_cast<RecorderBlock*>(instance);
    TraceConfig* config = _AcquireHeld(&fb, _LoadHandle(fb.Handle));
    if (config == nullptr) {
      FubExecute::Complete(fb.Internal, OVTRACE_E_INVALID_IDENT);
      return;
    }
    const int32_t result = (config->*Action)();
    FubExecute::Complete(fb.Internal, result);
    config->release();
  }
};

template struct delegate_action_helper<&TraceConfig::forceStart>;
template struct delegate_action_helper<&TraceConfig::forceStop>;

extern "C" void ActivateOvTraceRecorder(void* instance, unsigned long /*programId*/) {
  RecorderBlock& fb = *static_cast<RecorderBlock*>(instance);
  // The reference becomes the instance's when the activation succeeds.
  ConfigRef config(fb.Ident);
  int32_t result = OVTRACE_E_INVALID_IDENT;
  if (config) {
    bool continuous = false;
    result = PrepareContinuous(*config.get(), continuous);
    if (result >= 0) result = config->activateTrace();
    if (result >= 0 && continuous) result = StartContinuousDrain(*config.get());
    if (result >= 0 && _TakeHolding(&fb, config.get()) < 0) result = OVTRACE_E_NO_MEMORY;
    _StoreHandle(fb.Handle, result >= 0 ? _HandleOf(config.keep()) : 0);
  }
  FubExecute::Complete(fb.Internal, result);
}

namespace {

void _HandleForces(RecorderBlock& fb, const TraceConfig& config, OvTraceRecorderStateEnum state) {
  if (fb.Error) {
    // A refused force is acknowledged once its input has fallen or the configuration has moved
    // on to the state where it no longer applies, so the next call shows Done with status 0.
    if ((state == WAIT_START_TRIGGER && !fb.ForceStart) || (state == WAIT_STOP_EVENT && !fb.ForceStop)) {
      fb.Internal.Result = 0;
    }
    return;
  }
  const uint8_t flags = config.flags();
  if ((flags & TraceConfig::kActivated) == 0 || (flags & TraceConfig::kEnded) != 0) return;
  if (fb.ForceStop) {
    _Submit(fb, delegate_action_helper<&TraceConfig::forceStop>::Process);
  } else if (fb.ForceStart && state == WAIT_START_TRIGGER) {
    _Submit(fb, delegate_action_helper<&TraceConfig::forceStart>::Process);
  }
}

}  // namespace

extern "C" void OvTraceRecorder(struct OvTraceRecorder* inst) {
  if (inst == nullptr) return;
  RecorderBlock& fb = *inst;
  // Any TRUE byte is TRUE: no byte value can ask for the immediate mode.
  fb.Status =
      FubExecute::Exec(fb.Internal, fb.Execute ? 1 : 0, ActivateOvTraceRecorder, &fb, fb.Done, fb.Busy, fb.Error);

  const bool pending = fb.Busy != 0;
  const uint32_t handle = _LoadHandle(fb.Handle);
  const bool held = handle != 0;
  const TraceConfig* config = nullptr;
  if (held) {
    OvTraceRecorderStateEnum state = RECORD_FAILURE;
    uint8_t flags = 0;
    {
      // Alive for as long as this instance holds it; read under the trace mutex, under which the
      // holding could end.
      TraceMutexLock lock;
      config = _HeldConfig(&fb, handle);
      if (config != nullptr) {
        state = config->state();
        flags = config->flags();
      }
    }
    if (config == nullptr) {
      _RefuseCopiedRecorder(fb);
      return;
    }
    if (fb.Execute) {
      fb.Busy = 1;
      fb.Config = handle;
      fb.Done = 1;
      _ShowState(fb, state, flags);
      if (!pending && FubExecute::GetState(fb.Internal) == FubExecute::kDoneHeld) _HandleForces(fb, *config, state);
      return;
    }
  }
  const bool engaged = held || pending;
  fb.Busy = engaged;

  if (fb.Execute && engaged) {
    // The activation is pending.
    fb.Config = handle;
    fb.Done = held;
    _ShowStateOnly(fb, fb.Ident != 0 ? READY_TO_APPLY : RECORD_FAILURE);
    return;
  }

  fb.Config = 0;
  fb.Done = 0;
  _ShowStateOnly(fb, fb.Execute ? RECORD_FAILURE : DISABLED);
  // A pending worker may still store Handle or use the reference; the first call that finds the
  // request finished gives the reference up.
  if (pending) return;
  _StoreHandle(fb.Handle, 0);
  if (TraceConfig* released = held ? _DropHolding(&fb, handle) : nullptr) released->triggerUnlock(0, false);
}
