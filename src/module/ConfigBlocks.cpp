// Function blocks that build a trace configuration: create it and hold it while Execute stays
// TRUE, set its timing and optional parameters, add data points and start triggers.
#include <stdint.h>

#include "engine/ConfigScope.h"
#include "engine/TraceConfig.h"
#include "engine/Trigger.h"
#include "module/BlockHandles.h"
#include "module/FubExecute.h"
#include "ovtrace/OvTrace.h"

namespace {

using namespace ovtrace;

// The block functions hide the structure names of the same spelling.
using CreateBlock = struct OvTraceConfigCreate;
using TimingBlock = struct OvTraceConfigSetTiming;
using ParameterBlock = struct OvTraceConfigOptionalParameter;
using DataPointBlock = struct OvTraceConfigAddDataPoint;
using TriggerBlock = struct OvTraceConfigAddStartTrigger;

// The immediate workers (timing, parameter) run in the PLC task and take no reference: they hold
// the trace mutex, under which a last release deletes.

// Execute as the protocol sees it for a queued block: any TRUE byte is TRUE, so no byte value can
// ask for the immediate mode and run the worker in the PLC task.
template <class Block>
char _QueuedExecute(const Block& fb) {
  return fb.Execute ? 1 : 0;
}

template <class Block>
int32_t _Exec(Block& fb, char execute, FubExecute::Worker worker) {
  return FubExecute::Exec(fb.Internal, execute, worker, &fb, fb.Done, fb.Busy, fb.Error);
}

// The data-point name field is a STRING[767]; a PLC program may have filled all of it.
template <class Block>
void _TerminateDataPoint(Block& fb) {
  fb.DataPoint[sizeof(fb.DataPoint) - 1] = '\0';
}

}  // namespace

extern "C" void CreateOvTraceConfig(void* instance, unsigned long /*programId*/) {
  CreateBlock& fb = *static_cast<CreateBlock*>(instance);
  TraceConfig* config = TraceConfig::CreateObject(nullptr);
  if (config != nullptr && _TakeHolding(&fb, config) < 0) {
    config->release();
    config = nullptr;
  }
  _StoreHandle(fb.Handle, _HandleOf(config));
  FubExecute::Complete(fb.Internal, config != nullptr ? 0 : OVTRACE_E_NO_MEMORY);
}

extern "C" void ImplYrOvTraceConfigSetTiming(void* instance, unsigned long /*programId*/) {
  TimingBlock& fb = *static_cast<TimingBlock*>(instance);
  int32_t result = OVTRACE_E_INVALID_IDENT;
  {
    ConfigLock config(fb.Ident);
    if (config) result = config->setRecordTiming(fb.TotalRecordingTime, fb.TriggerOffsetTime);
  }
  FubExecute::Complete(fb.Internal, result);
}

extern "C" void ImplOvTraceConfigOptionalParameter(void* instance, unsigned long /*programId*/) {
  ParameterBlock& fb = *static_cast<ParameterBlock*>(instance);
  int32_t result = OVTRACE_E_INVALID_IDENT;
  {
    ConfigLock config(fb.Ident);
    if (config) result = config->setConfigParam(fb.Parameter, fb.Value);
  }
  FubExecute::Complete(fb.Internal, result);
}

extern "C" void ImplOvTraceAddDataPoint(void* instance, unsigned long /*programId*/) {
  DataPointBlock& fb = *static_cast<DataPointBlock*>(instance);
  _TerminateDataPoint(fb);
  ConfigRef config(fb.Ident);
  int32_t result = OVTRACE_E_INVALID_IDENT;
  if (config) {
    TraceConfig::IProvider* provider = nullptr;
    result = config->determineProvider(provider, fb.DataPoint);
    if (result >= 0 && provider != nullptr) result = provider->addDataPoint(fb.DataPoint);
  }
  FubExecute::Complete(fb.Internal, result);
}

extern "C" void ImplOvTraceAddStartTrigger(void* instance, unsigned long /*programId*/) {
  TriggerBlock& fb = *static_cast<TriggerBlock*>(instance);
  int32_t result;
  // A NaN window or threshold would make every condition unsatisfiable, so the recorder would
  // wait for ever; both are refused like a negative window.
  if (!(fb.Window >= 0.0f) || fb.Threshold != fb.Threshold) {
    result = OVTRACE_E_INVALID_ARGUMENT;
  } else {
    _TerminateDataPoint(fb);
    ConfigRef config(fb.Ident);
    result = OVTRACE_E_INVALID_IDENT;
    if (config) {
      Trace::Trigger trigger{};
      trigger.condition = static_cast<int32_t>(fb.Condition);
      trigger.threshold = fb.Threshold;
      trigger.window = fb.Window;
      trigger.state = 0;
      TraceConfig::IProvider* provider = nullptr;
      result = config->determineProvider(provider, fb.DataPoint);
      if (result >= 0 && provider != nullptr) result = provider->addStartTrigger(fb.DataPoint, trigger);
    }
  }
  FubExecute::Complete(fb.Internal, result);
}

extern "C" void OvTraceConfigCreate(struct OvTraceConfigCreate* inst) {
  if (inst == nullptr) return;
  CreateBlock& fb = *inst;
  fb.Status = _Exec(fb, _QueuedExecute(fb), CreateOvTraceConfig);
  _ReportHolding(fb, true);
}

extern "C" void OvTraceConfigSetTiming(struct OvTraceConfigSetTiming* inst) {
  if (inst == nullptr) return;
  inst->Status = _Exec(*inst, inst->Execute ? FubExecute::kImmediate : 0, ImplYrOvTraceConfigSetTiming);
}

extern "C" void OvTraceConfigOptionalParameter(struct OvTraceConfigOptionalParameter* inst) {
  if (inst == nullptr) return;
  inst->Status = _Exec(*inst, inst->Execute ? FubExecute::kImmediate : 0, ImplOvTraceConfigOptionalParameter);
}

extern "C" void OvTraceConfigAddDataPoint(struct OvTraceConfigAddDataPoint* inst) {
  if (inst == nullptr) return;
  inst->Status = _Exec(*inst, _QueuedExecute(*inst), ImplOvTraceAddDataPoint);
}

extern "C" void OvTraceConfigAddStartTrigger(struct OvTraceConfigAddStartTrigger* inst) {
  if (inst == nullptr) return;
  inst->Status = _Exec(*inst, _QueuedExecute(*inst), ImplOvTraceAddStartTrigger);
}
