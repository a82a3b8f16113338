// The trace object's methods: the data-point list, the two start triggers, activation, forcing,
// reset to the stored settings, the export and the saving of the settings, and the notification
// that resets the object when its stored configuration is loaded anew. Each method keeps the
// engine configuration and the object's own settings record in step.
#include <ctype.h>
#include <string.h>

#include <new>
#include <utility>

#include <rtapi/cosy.h>

#include "engine/ConfigScope.h"
#include "engine/ITraceItem.h"
#include "engine/TraceConfig.h"
#include "engine/Trigger.h"
#include "objects/HostApi.h"
#include "objects/OvHdaRecs.h"
#include "objects/OvTrace2Impl.h"
#include "persistence/Export.h"
#include "platform/EventLog.h"

namespace OvTrace2 {
namespace {

using Item = KX::Core::ILogHandler::bdata_t;

// The two values written to the blocks' BOOL inputs, so that the handlers set Execute and the
// force flags the way a PLC program would.
constexpr BOOL kFalse = 0;
constexpr BOOL kTrue = 1;
// Compared without regard to case in yrnotConfigLoad, to pick this object's configuration out of
// the load notifications.
constexpr const char* kConfigFqn = "pavoOrvane/TraceCfg/NewTraceConfig";
constexpr const char* kDefaultSeparator = ",";
constexpr const char* kDefaultDecimalMark = ".";
constexpr const char* kFailedFormat = "%s('%s') failed (see EventID).";

// The text of argument index, or null when it is absent or no scalar STRING.
const char* ArgText(int32_t inCount, const ovix_var_container_t* in, int32_t index) {
  return index < inCount ? OvixApi::ArgText(&in[index]) : nullptr;
}
// The numeric arguments of the trigger methods: absent ones are 0; a present one of another type
// than its declaration (an integer condition, REAL threshold and window) is refused.
struct TriggerArgs {
  int32_t condition = 0;
  float threshold = 0.0f;
  float window = 0.0f;
  int32_t wrongArgument = 0;  // position of the first argument of a wrong type; 0: none
};

TriggerArgs ReadTriggerArgs(int32_t inCount, const ovix_var_container_t* in) {
  TriggerArgs args;
  int64_t condition = 0;
  if (inCount > 0 && !OvixApi::ArgInteger(&in[0], INT32_MIN, INT32_MAX, condition)) args.wrongArgument = 1;
  args.condition = static_cast<int32_t>(condition);
  if (args.wrongArgument == 0 && inCount > 2 && !OvixApi::ArgReal(&in[2], args.threshold)) args.wrongArgument = 3;
  if (args.wrongArgument == 0 && inCount > 3 && !OvixApi::ArgReal(&in[3], args.window)) args.wrongArgument = 4;
  return args;
}

bool IsEmpty(const char* text) { return text == nullptr || text[0] == '\0'; }

// Logs a missing or empty name with the text's address, so the entry shows which case it was.
Status LogMissingName(Status code, const char* text) {
  const Item item{Item::kWord, 0, text};
  LogTraceIssue(code, 1, &item);
  return code;
}

// The operation name appears only in the text for negative codes; entries for 0 and above carry
// nothing but the data point name.
void LogSimpleIssue(Status code, const char* operation, const char* dataPoint) {
  if (code >= 0) {
    const Item item{Item::kText, 0xFFFF, dataPoint};
    LogTraceIssue(code, 1, &item);
  } else {
    LogTraceEvent(code, kFailedFormat, operation, dataPoint);
  }
}

// 0 when equal ignoring case, else the difference of the first differing characters.
int CompareIgnoringCase(const char* a, const char* b) {
  // The loop ends at the first difference or at the common end, so neither text is read past its
  // terminator. "abc" against "pavo" gives 97 - 112 = -15; "pavo" against "pavoOrvane" gives 0 -
  // 111 = -111. The cast to unsigned char is needed because tolower is undefined for negative char
  // values other than EOF.
  for (;; ++a, ++b) {
    const int ca = tolower(static_cast<unsigned char>(*a));
    const int cb = tolower(static_cast<unsigned char>(*b));
    if (ca != cb || ca == 0) return ca - cb;
  }
}

// The name alone marks a slot as taken. Condition, threshold and window say nothing about it, so
// emptying a slot must clear its name.
bool IsUsed(const OvixTraceConfig::StartTrigger& slot) { return !slot.dataPoint.empty(); }

}  // namespace

void _LogSimpleDpIssue(Status code, const char* operation, const char* dataPoint) {
  LogSimpleIssue(code, operation, dataPoint);
}
void _LogSimpleTrIssue(Status code, const char* operation, const char* dataPoint) {
  LogSimpleIssue(code, operation, dataPoint);
}

Status _LogIssueWithArg(Status code, int32_t value) {
  // The item points at the parameter itself, which lives only until this function returns; the 4
  // is its size in bytes.
  const Item item{Item::kUnsigned, 4, &value};
  LogTraceIssue(code, 1, &item);
  return code;
}

// ---- Data points -----------------------------------------------------------------------------

int32_t OvixImpl::AddDataPoint(int32_t inCount, const ovix_var_container_t* in, int32_t, ovix_var_container_t*) {
  if (dataPointCount_ >= OvixTraceConfig::kDataPoints)
    return _LogIssueWithArg(OVTRACE_E_LIST_FULL, static_cast<int32_t>(OvixTraceConfig::kDataPoints));
  const char* dataPoint = ArgText(inCount, in, 0);
  if (IsEmpty(dataPoint)) return LogMissingName(OVTRACE_E_DATAPOINT_ARGUMENT, dataPoint);

  // The list's copy is made first: once the engine has the data point, the list must get it too.
  Trace::HeapText copy;
  try {
    copy = dataPoint;
  } catch (const std::bad_alloc&) {
    LogTraceEvent(OVTRACE_E_NO_MEMORY, kFailedFormat, "AddDataPoint", dataPoint);
    return OVTRACE_E_NO_MEMORY;
  }
  // Settings an earlier failure kept out of the engine go in first, outside the trace mutex.
  Status result = applyPending_ ? ensureConfiguration() : OVTRACE_S_OK;
  if (result < 0) {
    LogTraceEvent(result, kFailedFormat, "AddDataPoint", dataPoint);
    return result;
  }
  bool listed = false;
  {
    TraceMutexLock traceLock;
    result = addDataPoint(dataPoint);
    if (result >= 0) {
      for (uint32_t i = 0; i < dataPointCount_ && !listed; ++i)
        listed = _IsEqualVarName(settings_.dataPoints[i].c_str(), dataPoint);
      if (!listed) {
        settings_.dataPoints[dataPointCount_++].swap(copy);
        noteEdit();
      }
      dropUnresolved(dataPoint);
    }
  }
  if (result < 0)
    _LogSimpleDpIssue(result, "AddDataPoint", dataPoint);
  else
    _LogSimpleDpIssue(listed ? OVTRACE_I_DATAPOINT_LISTED : OVTRACE_I_DATAPOINT_ADDED, "AddDataPoint", dataPoint);
  return result;
}

int32_t OvixImpl::RemoveDataPoint(int32_t inCount, const ovix_var_container_t* in, int32_t, ovix_var_container_t*) {
  if (dataPointCount_ == 0 && unresolvedCount_ == 0)
    return _LogIssueWithArg(OVTRACE_E_NOTHING_TO_REMOVE, static_cast<int32_t>(OvixTraceConfig::kDataPoints));
  const char* dataPoint = ArgText(inCount, in, 0);
  if (IsEmpty(dataPoint)) return LogMissingName(OVTRACE_E_DATAPOINT_ARGUMENT, dataPoint);

  Status result = OVTRACE_E_INVALID_IDENT;
  {
    ConfigLock configuration(create_.Ident);
    if (configuration) {
      TraceConfig::IProvider* provider = nullptr;
      result = configuration->determineProvider(provider, dataPoint);
      if (result >= 0 && provider != nullptr) result = provider->removeDataPoint(dataPoint);
    }
    // The list follows the request even when the engine did not know the name.
    uint32_t kept = 0;
    for (uint32_t i = 0; i < dataPointCount_; ++i) {
      if (_IsEqualVarName(settings_.dataPoints[i].c_str(), dataPoint)) continue;
      if (kept != i) settings_.dataPoints[kept].swap(settings_.dataPoints[i]);
      ++kept;
    }
    for (uint32_t i = kept; i < dataPointCount_; ++i) settings_.dataPoints[i] = Trace::HeapText();
    if (kept != dataPointCount_) noteEdit();
    dataPointCount_ = kept;
    // A refused stored name the engine cannot know: removing it is what the user asked for.
    if (dropUnresolved(dataPoint)) {
      noteEdit();
      if (result < 0) result = OVTRACE_S_OK;
    }
  }
  _LogSimpleDpIssue(result < 0 ? result : OVTRACE_I_DATAPOINT_REMOVED, "RemoveDataPoint", dataPoint);
  return result;
}

// ---- Start triggers --------------------------------------------------------------------------

int32_t OvixImpl::SetStartTrigger(int32_t inCount, const ovix_var_container_t* in, int32_t, ovix_var_container_t*) {
  unsigned slot = 0;
  if (IsUsed(settings_.startTriggers[0])) slot = 1;
  if (slot == 1 && IsUsed(settings_.startTriggers[1])) return _LogIssueWithArg(OVTRACE_E_TRIGGERS_IN_USE, 2);
  const TriggerArgs args = ReadTriggerArgs(inCount, in);
  const int32_t condition = args.condition;
  const char* dataPoint = ArgText(inCount, in, 1);
  const float threshold = args.threshold;
  const float window = args.window;
  if (IsEmpty(dataPoint)) return LogMissingName(OVTRACE_E_TRIGGER_NAME_MISSING, dataPoint);
  if (args.wrongArgument != 0) return _LogIssueWithArg(OVTRACE_E_HOST_ARGUMENTS, args.wrongArgument);
  if (condition < 1) return _LogIssueWithArg(OVTRACE_E_TRIGGER_CONDITION, condition);

  // The slot's copy is made first, so that a trigger the engine took always reaches the slot.
  Trace::HeapText copy;
  try {
    copy = dataPoint;
  } catch (const std::bad_alloc&) {
    LogTraceEvent(OVTRACE_E_NO_MEMORY, kFailedFormat, "SetStartTrigger", dataPoint);
    return OVTRACE_E_NO_MEMORY;
  }
  Status result = applyPending_ ? ensureConfiguration() : OVTRACE_S_OK;
  if (result < 0) {
    LogTraceEvent(result, kFailedFormat, "SetStartTrigger", dataPoint);
    return result;
  }
  {
    TraceMutexLock traceLock;
    result = setStartTrigger(condition, dataPoint, threshold, window);
    if (result == OVTRACE_S_OK) {
      OvixTraceConfig::StartTrigger& stored = settings_.startTriggers[slot];
      stored.condition = static_cast<uint32_t>(condition);
      stored.threshold = threshold;
      stored.window = window;
      stored.dataPoint.swap(copy);
      noteEdit();
    }
  }
  const Status logged = result < 0 ? result : result == 0 ? OVTRACE_I_TRIGGER_SET : OVTRACE_I_TRIGGER_ANSWERED;
  _LogSimpleTrIssue(logged, "SetStartTrigger", dataPoint);
  return result;
}

int32_t OvixImpl::RemoveStartTrigger(int32_t inCount, const ovix_var_container_t* in, int32_t, ovix_var_container_t*) {
  const TriggerArgs args = ReadTriggerArgs(inCount, in);
  return removeStartTrigger(args.condition, ArgText(inCount, in, 1), args.threshold, args.window, args.wrongArgument);
}

int32_t OvixImpl::RemoveStartTrigger1(int32_t, const ovix_var_container_t*, int32_t, ovix_var_container_t*) {
  // Slot numbers start at 0 while the method names start at 1. Removing the first trigger moves
  // the second into slot 0, so a following RemoveStartTrigger2 finds slot 1 empty and fails with
  // OVTRACE_E_TRIGGER_NAME_MISSING.
  return removeStartTrigger(0u);
}

int32_t OvixImpl::RemoveStartTrigger2(int32_t, const ovix_var_container_t*, int32_t, ovix_var_container_t*) {
  return removeStartTrigger(1u);
}

Status OvixImpl::removeStartTrigger(unsigned slot) {
  const OvixTraceConfig::StartTrigger& held = settings_.startTriggers[slot];
  // The removal empties this very slot: work on a copy of its name.
  Trace::HeapText dataPoint;
  try {
    dataPoint = held.dataPoint;
  } catch (const std::bad_alloc&) {
    LogTraceEvent(OVTRACE_E_NO_MEMORY, kFailedFormat, "RemoveStartTrigger", held.dataPoint.c_str());
    return OVTRACE_E_NO_MEMORY;
  }
  // An empty slot needs no test of its own: the overload refuses it, either because no trigger is
  // set at all or because the name is empty. The numbers are passed by value, so only the name
  // needed a copy.
  return removeStartTrigger(static_cast<int32_t>(held.condition), dataPoint.c_str(), held.threshold, held.window);
}

Status OvixImpl::removeStartTrigger(int32_t condition, const char* dataPoint, float threshold, float window,
                                    int32_t wrongArgument) {
  if (!IsUsed(settings_.startTriggers[0]) && !IsUsed(settings_.startTriggers[1]))
    return _LogIssueWithArg(OVTRACE_E_NO_TRIGGER_SET, 2);
  if (IsEmpty(dataPoint)) return LogMissingName(OVTRACE_E_TRIGGER_NAME_MISSING, dataPoint);
  if (wrongArgument != 0) return _LogIssueWithArg(OVTRACE_E_HOST_ARGUMENTS, wrongArgument);
  if (condition < 1) return _LogIssueWithArg(OVTRACE_E_TRIGGER_CONDITION, condition);

  Status result = OVTRACE_E_INVALID_IDENT;
  {
    ConfigLock configuration(create_.Ident);
    if (configuration) {
      TraceConfig::IProvider* provider = nullptr;
      result = configuration->determineProvider(provider, dataPoint);
      if (result >= 0 && provider != nullptr) {
        const Trace::Trigger trigger(static_cast<OvTraceTriggerConditionEnum>(condition), threshold, window);
        result = provider->removeStartTrigger(dataPoint, trigger);
      }
    }
    // The slots follow the request whatever the engine answered; the window does not count.
    bool emptied[2] = {false, false};
    for (unsigned i = 0; i < 2; ++i) {
      const OvixTraceConfig::StartTrigger& slot = settings_.startTriggers[i];
      emptied[i] = static_cast<int32_t>(slot.condition) == condition && slot.threshold == threshold &&
                   _IsEqualVarName(slot.dataPoint.c_str(), dataPoint);
    }
    for (unsigned i = 0; i < 2; ++i)
      if (emptied[i]) settings_.startTriggers[i] = OvixTraceConfig::StartTrigger{};
    if (emptied[0] || emptied[1]) noteEdit();
    if (emptied[0] && !emptied[1]) std::swap(settings_.startTriggers[0], settings_.startTriggers[1]);
  }
  _LogSimpleTrIssue(result < 0 ? result : OVTRACE_I_TRIGGER_REMOVED, "RemoveStartTrigger", dataPoint);
  return result;
}

// ---- Recording -------------------------------------------------------------------------------

int32_t OvixImpl::Activate(int32_t, const ovix_var_container_t*, int32_t, ovix_var_container_t*) {
  updateFunctionBlocks(create_.Execute);
  if (applyPending_) {
    // The settings an earlier failure left out of the engine go in first.
    const Status ready = ensureConfiguration();
    if (ready < 0) {
      LogTraceEvent(ready, "%s: %s.", "Activate", "failed (see EventID)");
      return ready;
    }
  }
  if (!create_.Done) {
    LogTraceEvent(OVTRACE_E_RECORDER_STATE, "%s: %s", "Activate", "currently not possible");
    return OVTRACE_E_RECORDER_STATE;
  }
  if (recorder_.Done) {
    LogTraceEvent(OVTRACE_I_ALREADY_DONE, "%s: %s", "Activate", "already done");
    return OVTRACE_I_ALREADY_DONE;
  }
  recorder_.Execute = kTrue;
  updateFunctionBlocks(kTrue);
  const Status status = recorder_.Status;
  if (status >= 0) {
    const ConfigRef configuration(create_.Ident);
    OvHdaRecs::ExchangeTraceObject(configuration.get());
    LogTraceEvent(OVTRACE_I_SUCCEEDED, "%s: %s.", "Activate", "succeeded");
  } else {
    LogTraceEvent(status, "%s: %s.", "Activate", "failed (see EventID)");
  }
  return status;
}

int32_t OvixImpl::ForceStart(int32_t, const ovix_var_container_t*, int32_t, ovix_var_container_t*) {
  updateFunctionBlocks(create_.Execute);
  // A forced start makes sense only for an activated recorder that still waits for its trigger.
  // The refusal is returned without a log entry, unlike in Activate.
  if (!recorder_.Done || !recorder_.WaitTrigger) return OVTRACE_E_RECORDER_STATE;
  // The two force inputs are kept mutually exclusive. The one set here stays set after the call,
  // until ForceStop or reset clears it.
  recorder_.ForceStart = kTrue;
  recorder_.ForceStop = kFalse;
  updateFunctionBlocks(kTrue);
  return recorder_.Status;
}

int32_t OvixImpl::ForceStop(int32_t, const ovix_var_container_t*, int32_t, ovix_var_container_t*) {
  updateFunctionBlocks(create_.Execute);
  // The counterpart of ForceStart: a recorder that is still waiting, or has already finished, is
  // refused.
  if (!recorder_.Done || !recorder_.Recording) return OVTRACE_E_RECORDER_STATE;
  recorder_.ForceStop = kTrue;
  recorder_.ForceStart = kFalse;
  updateFunctionBlocks(kTrue);
  return recorder_.Status;
}

int32_t OvixImpl::Reset(int32_t, const ovix_var_container_t*, int32_t, ovix_var_container_t*) { return reset(); }

Status OvixImpl::reset() {
  if (exportRunning_.load()) {
    LogTraceEvent(OVTRACE_E_RECORDER_STATE, "Reset: currently not possible");
    return OVTRACE_E_RECORDER_STATE;
  }
  // A finished recording stays readable through the records object until the next activation.
  bool ended = false;
  {
    const ConfigLock configuration(create_.Ident);
    ended = configuration && configuration->isEnded();
  }
  if (!ended) OvHdaRecs::ExchangeTraceObject(nullptr);
  updateFunctionBlocks(kFalse);
  recorder_.ForceStart = kFalse;
  recorder_.ForceStop = kFalse;
  dataPointCount_ = 0;

  OvixTraceConfig fresh(settings_.instance());
  const Status loaded = fresh.load();
  if (loaded < 0) {
    // The object keeps its settings rather than silently falling back to the defaults, and they
    // may not replace the stored ones unless edited.
    LogTraceEvent(loaded, "Reset: stored settings not loaded, settings kept");
    storedUnread_ = true;
  } else {
    settings_ = std::move(fresh);
    storedUnread_ = false;
    // The fresh settings hold every stored name again.
    for (uint32_t i = 0; i < unresolvedCount_; ++i) unresolved_[i] = Trace::HeapText();
    unresolvedCount_ = 0;
  }
  const Status applied = setConfiguration();
  return loaded < 0 ? loaded : applied;
}

// ---- Saving ----------------------------------------------------------------------------------

int32_t OvixImpl::SaveData(int32_t inCount, const ovix_var_container_t* in, int32_t, ovix_var_container_t*) {
  // A present argument without a text counts as absent: the export never runs without one.
  const char* separator = ArgText(inCount, in, 0);
  const char* decimalMark = ArgText(inCount, in, 1);
  return saveData(separator != nullptr ? separator : kDefaultSeparator,
                  decimalMark != nullptr ? decimalMark : kDefaultDecimalMark);
}

Status OvixImpl::saveData(const char* separator, const char* decimalMark) {
  // The result tells how the start went, not how the export ended, as the export goes on in its
  // own task.
  return Trace::StartExport(exportSource_, separator, decimalMark);
}

int32_t OvixImpl::SaveTraceConfig(int32_t, const ovix_var_container_t*, int32_t, ovix_var_container_t*) {
  return saveTraceConfig();
}

Status OvixImpl::saveTraceConfig() {
  if (storedUnread_) {
    LogTraceEvent(OVTRACE_E_INTERNAL, "SaveTraceConfig: stored settings unread, none edited: not saved");
    return OVTRACE_E_INTERNAL;
  }
  // Refused stored data points go back into the element after the listed ones: saving other
  // edits must not lose a name the engine may know later. Swapped in and out, no allocation.
  uint32_t lent = 0;
  for (uint32_t i = dataPointCount_; i < OvixTraceConfig::kDataPoints && lent < unresolvedCount_; ++i)
    settings_.dataPoints[i].swap(unresolved_[lent++]);
  const Status saved = settings_.save();
  for (uint32_t i = 0; i < lent; ++i) settings_.dataPoints[dataPointCount_ + i].swap(unresolved_[i]);
  if (lent < unresolvedCount_)
    LogTraceEvent(OVTRACE_E_LIST_FULL, "SaveTraceConfig: %u refused stored data points left out",
                  static_cast<unsigned>(unresolvedCount_ - lent));
  return saved >= 0 ? OVTRACE_S_OK : OVTRACE_E_INTERNAL;
}

bool OvixImpl::dropUnresolved(const char* dataPoint) {
  bool dropped = false;
  uint32_t kept = 0;
  for (uint32_t i = 0; i < unresolvedCount_; ++i) {
    if (_IsEqualVarName(unresolved_[i].c_str(), dataPoint)) {
      unresolved_[i] = Trace::HeapText();
      dropped = true;
      continue;
    }
    if (kept != i) unresolved_[kept].swap(unresolved_[i]);
    ++kept;
  }
  unresolvedCount_ = kept;
  return dropped;
}

Trace::HeapText OvixImpl::ExportSource::recordedDataName() {
  KX::Core::MutexLock hold(owner_.lock_);
  // The returned copy is made before the lock is released, so the export task never reads a name
  // that setRecordedDataName is replacing.
  return owner_.settings_.recordedDataName;
}

uint32_t OvixImpl::ExportSource::availableData() {
  KX::Core::MutexLock hold(owner_.lock_);
  // Refreshes the recorder's outputs, so a caller that asks repeatedly sees data become available.
  // Until then the answer is 0.
  owner_.updateFunctionBlocks(owner_.create_.Execute);
  return owner_.recorder_.DataAvailable ? owner_.recorder_.Config : 0u;
}

// No lock is needed for the flag itself, which is atomic; the reference is valid as long as the
// owner lives.
std::atomic<uint8_t>& OvixImpl::ExportSource::exportRunning() { return owner_.exportRunning_; }

// ---- Configuration-load notification ---------------------------------------------------------

uint32_t OvixImpl::addLoadConfigHook() { return yrnotHookAdd(YRNOT_KIND_CONFIG_LOAD, &yrnotConfigLoad, this); }

void OvixImpl::remLoadConfigHook(uint32_t handle) {
  if (handle != 0) yrnotHookRemove(handle);
}

int32_t OvixImpl::yrnotConfigLoad(const yrnot_info_t* info, void* object) {
  const char* fqn = yrnotInfoGetSysEFQName(info);
  if (fqn == nullptr) return 0;
  // Other configurations end here with the non-zero difference as the return value, before the
  // object is touched or its lock taken.
  const int differs = CompareIgnoringCase(fqn, kConfigFqn);
  if (differs != 0) return differs;
  OvixImpl& self = *static_cast<OvixImpl*>(object);
  // The notification does not arrive through the do_ handlers, so it must take the lock that reset
  // requires. While an export runs it gets the same refusal as a Reset call.
  KX::Core::MutexLock hold(self.lock_);
  return self.reset();
}

}  // namespace OvTrace2
