#include "objects/OvTrace2.h"

#include <stdlib.h>
#include <string.h>

#include <array>
#include <exception>
#include <memory>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

#include <rtapi/rt_api.h>

#include "engine/ITraceItem.h"
#include "engine/TraceConfig.h"
#include "objects/EventList.h"
#include "objects/HostApi.h"
#include "engine/ConfigScope.h"
#include "objects/OvTrace2Impl.h"
#include "objects/TypeDecl.h"
#include "platform/EventLog.h"
#include "platform/StaticObject.h"

namespace OvTrace2 {
namespace {

constexpr const char* kCategory = "pavo/Orvane/Trace";
constexpr const char* kInstanceName = "NewTraceConfig";
constexpr const char* kInterfaceName = "OvTrace2";
constexpr const char* kDataPointPrefix = "DataPoint";
constexpr size_t kDataPointPrefixLength = 9;
constexpr const char* kDefaultRecordedDataName = "RecordedData";
constexpr BOOL kFalse = 0;
constexpr BOOL kTrue = 1;

constexpr const char* kDataPointNames[OvixTraceConfig::kDataPoints] = {
    "DataPoint1",  "DataPoint2",  "DataPoint3",  "DataPoint4",  "DataPoint5",  "DataPoint6",  "DataPoint7",
    "DataPoint8",  "DataPoint9",  "DataPoint10", "DataPoint11", "DataPoint12", "DataPoint13", "DataPoint14",
    "DataPoint15", "DataPoint16", "DataPoint17", "DataPoint18", "DataPoint19", "DataPoint20", "DataPoint21",
    "DataPoint22", "DataPoint23", "DataPoint24", "DataPoint25", "DataPoint26", "DataPoint27", "DataPoint28",
    "DataPoint29", "DataPoint30", "DataPoint31", "DataPoint32"};

struct Property {
  OvixImpl::Getter get;
  OvixImpl::Setter set;
};

// Ends a declaration and frees it here, with this module's delete: a deleting destructor could be
// another image's copy of the inline one, which would free through that image's heap.
struct DeclDeleter {
  void operator()(AbstractOvixTypeDecl* decl) const {
    decl->~AbstractOvixTypeDecl();
    ::operator delete(static_cast<void*>(decl));
  }
};

using PropertyTable = std::unordered_map<OvixRawStringWrapper, Property, OvixRawStringHash>;
using MethodTable = std::unordered_map<OvixRawStringWrapper, OvixImpl::Method, OvixRawStringHash>;

// The "OvTrace2" interface with its members in declaration order, and the name tables keyed by
// the members' own name texts.
class Declarations {
 public:
  Declarations();

  const ovix_typedecl_base_t* record() const { return interface_.record(); }
  const Property* findProperty(const char* name) const {
    const auto it = properties_.find(OvixRawStringWrapper{name});
    return it == properties_.end() ? nullptr : &it->second;
  }
  OvixImpl::Method findMethod(const char* name) const {
    const auto it = methods_.find(OvixRawStringWrapper{name});
    return it == methods_.end() ? nullptr : it->second;
  }

 private:
  template <class Decl, class... Args>
  Decl& add(Args&&... args) {
    std::unique_ptr<Decl, DeclDeleter> decl(new Decl(std::forward<Args>(args)...));
    Decl& made = *decl;
    members_.push_back(std::move(decl));
    return made;
  }
  void property(const AbstractOvixTypeDecl& decl, OvixImpl::Getter get, OvixImpl::Setter set) {
    properties_.emplace(OvixRawStringWrapper{decl.name}, Property{get, set});
  }
  void variable(const char* name, uint32_t iecType, OvixImpl::Getter get,
                OvixImpl::Setter set = &OvixImpl::setVarIsDenied) {
    property(add<OvixSimpleVariableType>(&interface_, name, iecType), get, set);
  }
  void enumVariable(const char* name, const AbstractOvixTypeGroup& group, OvixImpl::Getter get) {
    property(add<OvixTypeEnumVarType>(&interface_, name, group), get, &OvixImpl::setVarIsDenied);
  }
  void simpleMethod(const char* name, OvixImpl::Method handler) {
    methods_.emplace(OvixRawStringWrapper{add<OvixSimpleFunctionType>(&interface_, name).name}, handler);
  }
  OvixParametrizedMethodType& method(const char* name, OvixImpl::Method handler) {
    OvixParametrizedMethodType& decl = add<OvixParametrizedMethodType>(&interface_, name);
    methods_.emplace(OvixRawStringWrapper{decl.name}, handler);
    return decl;
  }
  void input(OvixParametrizedMethodType& owner, const char* name, uint32_t iecType) {
    add<OvixSimpleArgumentType>(&owner, name, iecType, OVIX_DIRECTION_IN);
  }
  void triggerInputs(OvixParametrizedMethodType& owner, const AbstractOvixTypeGroup& conditions) {
    add<OvixTypeEnumArgumentType>(&owner, "Condition", conditions, OVIX_DIRECTION_IN);
    input(owner, "DataPoint", OVIX_TYPE_STRING);
    input(owner, "Threshold", OVIX_TYPE_REAL);
    input(owner, "Window", OVIX_TYPE_REAL);
  }
  void eventArray(const char* name, OvixImpl::Getter get) {
    property(add<OvixSimpleArrayVarType>(&interface_, name, OVIX_TYPE_STRING, 10u), get, &OvixImpl::setVarIsDenied);
  }

  OvixInterfaceType interface_;
  std::vector<std::unique_ptr<AbstractOvixTypeDecl, DeclDeleter>> members_;
  PropertyTable properties_;
  MethodTable methods_;
};

Declarations::Declarations() : interface_(kInterfaceName) {
  const AbstractOvixTypeGroup& states = OvixTypeEnumTypeGroup_helper<OvTraceRecorderStateEnum, long>::GetDecl();
  const AbstractOvixTypeGroup& conditions = OvixTypeEnumTypeGroup_helper<OvTraceTriggerConditionEnum, long>::GetDecl();
  members_.reserve(96);

  // The data-point variables are served by name pattern, not through the property table.
  for (const char* name : kDataPointNames) add<OvixSimpleVariableType>(&interface_, name, OVIX_TYPE_STRING);
  enumVariable("TraceStatus", states, &OvixImpl::getTraceStatus);
  variable("TriggerTime", OVIX_TYPE_LINT, &OvixImpl::getTriggerTime);
  enumVariable("StartTrigger1_Condition", conditions, &OvixImpl::getTriggerCondition<0>);
  variable("StartTrigger1_DataPoint", OVIX_TYPE_STRING, &OvixImpl::getTriggerDataPoint<0>);
  variable("StartTrigger1_Threshold", OVIX_TYPE_REAL, &OvixImpl::getTriggerThreshold<0>);
  variable("StartTrigger1_Window", OVIX_TYPE_REAL, &OvixImpl::getTriggerWindow<0>);
  enumVariable("StartTrigger2_Condition", conditions, &OvixImpl::getTriggerCondition<1>);
  variable("StartTrigger2_DataPoint", OVIX_TYPE_STRING, &OvixImpl::getTriggerDataPoint<1>);
  variable("StartTrigger2_Threshold", OVIX_TYPE_REAL, &OvixImpl::getTriggerThreshold<1>);
  variable("StartTrigger2_Window", OVIX_TYPE_REAL, &OvixImpl::getTriggerWindow<1>);
  variable("Timing_DrivoxSampleTime", OVIX_TYPE_REAL, &OvixImpl::getTiming<&OvixTraceConfig::drivoxSampleTime>,
           &OvixImpl::setTiming<&OvixTraceConfig::drivoxSampleTime, ovTRACE_DRIVOX_SAMPLE_TIME>);
  variable("Timing_PlcTaskClass", OVIX_TYPE_INT, &OvixImpl::getPlcTaskClass, &OvixImpl::setPlcTaskClass);
  variable("Timing_TotalRecordingTime", OVIX_TYPE_REAL, &OvixImpl::getTiming<&OvixTraceConfig::totalRecordingTime>,
           &OvixImpl::setTiming<&OvixTraceConfig::totalRecordingTime, ovTRACE_TOTAL_RECORDING_TIME>);
  variable("Timing_TriggerOffsetTime", OVIX_TYPE_REAL, &OvixImpl::getTiming<&OvixTraceConfig::triggerOffsetTime>,
           &OvixImpl::setTiming<&OvixTraceConfig::triggerOffsetTime, ovTRACE_TRIGGER_OFFSET_TIME>);
  variable("Timing_PlcSampleTime", OVIX_TYPE_REAL, &OvixImpl::getTiming<&OvixTraceConfig::plcSampleTime>,
           &OvixImpl::setTiming<&OvixTraceConfig::plcSampleTime, ovTRACE_PLC_SAMPLE_TIME>);
  variable("Timing_ConfiguredPlcCycleTime", OVIX_TYPE_REAL, &OvixImpl::getConfiguredPlcCycleTime);
  variable("RecordedDataName", OVIX_TYPE_STRING, &OvixImpl::getRecordedDataName, &OvixImpl::setRecordedDataName);
  variable("ErrorReaction", OVIX_TYPE_DINT, &OvixImpl::getErrorReaction, &OvixImpl::setErrorReaction);

  input(method("AddDataPoint", &OvixImpl::AddDataPoint), "DataPointName", OVIX_TYPE_STRING);
  input(method("RemoveDataPoint", &OvixImpl::RemoveDataPoint), "DataPointName", OVIX_TYPE_STRING);
  simpleMethod("Activate", &OvixImpl::Activate);
  simpleMethod("ForceStart", &OvixImpl::ForceStart);
  simpleMethod("ForceStop", &OvixImpl::ForceStop);
  simpleMethod("Reset", &OvixImpl::Reset);
  triggerInputs(method("SetStartTrigger", &OvixImpl::SetStartTrigger), conditions);
  triggerInputs(method("RemoveStartTrigger", &OvixImpl::RemoveStartTrigger), conditions);
  OvixParametrizedMethodType& saveData = method("SaveData", &OvixImpl::SaveData);
  input(saveData, "ColumnSeparator", OVIX_TYPE_STRING);
  input(saveData, "DecimalMark", OVIX_TYPE_STRING);
  simpleMethod("SaveTraceConfig", &OvixImpl::SaveTraceConfig);
  simpleMethod("RemoveStartTrigger1", &OvixImpl::RemoveStartTrigger1);
  simpleMethod("RemoveStartTrigger2", &OvixImpl::RemoveStartTrigger2);

  eventArray("strArraySeverity", &OvixImpl::getEventSeverity);
  eventArray("strArrayEventID", &OvixImpl::getEventId);
  eventArray("strArrayDescription", &OvixImpl::getEventText);
  eventArray("strArrayTime", &OvixImpl::getEventTime);
}

constinit KX::Core::StaticObject<Declarations> g_declarations;
constinit KX::Core::StaticObject<OvixImpl> g_object;

// n of "DataPoint<n>" as atoi reads it, saturated instead of overflowing; 0 for no number.
long DataPointNumber(const char* name) {
  if (strncmp(name, kDataPointPrefix, kDataPointPrefixLength) != 0) return 0;
  return strtol(name + kDataPointPrefixLength, nullptr, 10);
}

bool IsDataPointName(const char* name) { return strncmp(name, kDataPointPrefix, kDataPointPrefixLength) == 0; }

// A task class as the engine gave it back, as the settings keep it: a value outside the 32-bit
// range (none or refused) becomes 0 rather than an undefined conversion.
uint32_t TaskClassFromReal(float value) {
  if (!(value >= 0.0f && value < 4294967296.0f)) return 0;
  return static_cast<uint32_t>(value);
}

// A failure that says nothing about the item the engine was given, only that it could not take
// it now: the whole settings stay, to be applied again.
bool IsResourceFailure(Status s) {
  return s == OVTRACE_E_NO_MEMORY || s == OVTRACE_E_INTERNAL || s == OVTRACE_E_INVALID_IDENT ||
         s == OVTRACE_E_PROTOCOL || s == OVTRACE_E_WRONG_STATE || ovtrace::IsRuntimeError(s);
}

int32_t SetResult(int32_t hostResult) { return hostResult != 0 ? OVTRACE_S_OK : OVTRACE_E_HOST_RESULT; }

int32_t AttachText(ovix_var_container_t* value, const Trace::HeapText& text) {
  return SetResult(OvixApi::VarAttachString(value, text.c_str()));
}

}  // namespace

bool _IsEqualVarName(const char* stored, const char* text) {
  if (stored == nullptr || stored[0] == '\0' || text == nullptr) return false;
  if (stored[0] == ':' && stored[1] == ':') stored += 2;
  if (text[0] == ':' && text[1] == ':') text += 2;
  return strcmp(stored, text) == 0;
}

// ---- Construction and the host's calls -------------------------------------------------------

OvixImpl::OvixImpl(const char* instanceName)
    : AbstractBaseOvixInstance(kCategory, instanceName, g_declarations.get().record()), lock_(kInterfaceName) {
  KX::Core::MutexLock hold(lock_);
  const Status loaded = settings_.load();
  if (loaded < 0) {
    LogTraceEvent(loaded, "%s: stored settings not loaded, defaults used", instanceName);
    storedUnread_ = true;
  }
  setConfiguration();
  loadHook_ = addLoadConfigHook();
}

OvixImpl::~OvixImpl() {
  uint32_t hook = 0;
  {
    KX::Core::MutexLock hold(lock_);
    hook = loadHook_;
    loadHook_ = 0;
  }
  // Outside the lock, so that a removal which waits for a running notification cannot wait on us.
  remLoadConfigHook(hook);
  KX::Core::MutexLock hold(lock_);
  recorder_.Execute = kFalse;
  updateFunctionBlocks(kFalse);
}

int32_t OvixImpl::do_InternalCmd(uint32_t command, va_list* args) {
  KX::Core::MutexLock hold(lock_);
  return AbstractBaseOvixInstance::do_InternalCmd(command, args);
}

int32_t OvixImpl::do_Invoke(const char* member, int32_t inCount, const ovix_var_container_t* in, int32_t outCount,
                            ovix_var_container_t* out) {
  const int32_t check = CheckInvokeArgs(member, inCount, in, outCount, out);
  if (check != 0) return check;
  const Method handler = g_declarations.get().findMethod(member);
  if (handler == nullptr) return OVTRACE_E_HOST_UNKNOWN_METHOD;
  KX::Core::MutexLock hold(lock_);
  return (this->*handler)(inCount, in, outCount, out);
}

int32_t OvixImpl::do_GetVal(const char* member, ovix_var_container_t* value) {
  KX::Core::MutexLock hold(lock_);
  // Polling the properties is what moves the recorder's state on.
  updateFunctionBlocks(create_.Execute);
  if (const Property* property = g_declarations.get().findProperty(member)) return (this->*property->get)(value);
  const long n = DataPointNumber(member);
  if (n >= 1 && n <= static_cast<long>(OvixTraceConfig::kDataPoints))
    return AttachText(value, settings_.dataPoints[static_cast<size_t>(n - 1)]);
  if (n > static_cast<long>(OvixTraceConfig::kDataPoints)) return OVTRACE_E_HOST_ARGUMENTS;
  return OVTRACE_E_HOST_UNKNOWN_MEMBER;
}

int32_t OvixImpl::do_SetVal(const char* member, const ovix_var_container_t* value) {
  KX::Core::MutexLock hold(lock_);
  if (const Property* property = g_declarations.get().findProperty(member)) return (this->*property->set)(value);
  if (IsDataPointName(member) && DataPointNumber(member) >= 1) return OVTRACE_E_HOST_READ_ONLY;
  return OVTRACE_E_HOST_UNKNOWN_MEMBER;
}

// ---- The embedded blocks ---------------------------------------------------------------------

void OvixImpl::updateFunctionBlocks(BOOL execute) {
  create_.Execute = execute;
  OvTraceConfigCreate(&create_);
  recorder_.Ident = create_.Ident;
  if (recorder_.Execute) recorder_.Execute = create_.Done ? execute : kFalse;
  OvTraceRecorder(&recorder_);
}

Status OvixImpl::ensureConfiguration() {
  if (!create_.Done || (recorder_.Done != 0) != (recorder_.Execute != 0)) {
    // A creation that failed (no memory) leaves Execute TRUE without a configuration; only a new
    // rising edge tries again.
    if (create_.Execute && !create_.Done && !create_.Busy) updateFunctionBlocks(kFalse);
    updateFunctionBlocks(kTrue);
  }
  if (!create_.Done) return create_.Status < 0 ? create_.Status : OVTRACE_E_NO_MEMORY;
  if (applyPending_) return setConfiguration();
  return OVTRACE_S_OK;
}

Status OvixImpl::setConfigParameter(OvTraceConfigParamEnum parameter, float& value) {
  const Status ready = ensureConfiguration();
  if (ready < 0) return ready;
  struct OvTraceConfigOptionalParameter block = {};
  block.Ident = create_.Ident;
  block.Parameter = parameter;
  block.Value = value;
  block.Execute = kTrue;
  OvTraceConfigOptionalParameter(&block);
  // The engine could not take it now: value stays what the caller meant.
  if (IsResourceFailure(block.Status)) return block.Status;

  float current = 0.0f;
  {
    const ConfigLock configuration(create_.Ident);
    if (!configuration || configuration->getConfigParam(parameter, current) == 0) current = 0.0f;
  }
  value = current;
  return block.Status;
}

Status OvixImpl::addDataPoint(const char* dataPoint) {
  // A longer dataPoint would reach the engine cut short, as the dataPoint of another data point.
  if (dataPoint == nullptr || strnlen(dataPoint, kMaxDataPointName + 1) > kMaxDataPointName)
    return OVTRACE_E_INVALID_ARGUMENT;
  const Status ready = ensureConfiguration();
  if (ready < 0) return ready;
  struct OvTraceConfigAddDataPoint block = {};
  block.Ident = create_.Ident;
  memcpy(block.DataPoint, dataPoint, strlen(dataPoint));
  block.Execute = kTrue;
  OvTraceConfigAddDataPoint(&block);
  return block.Status;
}

Status OvixImpl::setStartTrigger(int32_t condition, const char* dataPoint, float threshold, float window) {
  if (dataPoint == nullptr || strnlen(dataPoint, kMaxDataPointName + 1) > kMaxDataPointName)
    return OVTRACE_E_INVALID_ARGUMENT;
  const Status ready = ensureConfiguration();
  if (ready < 0) return ready;
  struct OvTraceConfigAddStartTrigger block = {};
  block.Ident = create_.Ident;
  memcpy(block.DataPoint, dataPoint, strlen(dataPoint));
  block.Condition = static_cast<OvTraceTriggerConditionEnum>(condition);
  block.Threshold = threshold;
  block.Window = window;
  block.Execute = kTrue;
  OvTraceConfigAddStartTrigger(&block);
  return block.Status;
}

namespace {

// "<lead>'<name>' refused (see EventID).", the name cut so that the sentence stays whole.
void LogRefused(Status code, const char* lead, const char* name) {
  constexpr const char* kTail = "' refused (see EventID).";
  const int room = static_cast<int>(kEventLogTextMax - strlen(lead) - strlen(kTail));
  LogTraceEvent(code, "%s%.*s%s", lead, room, name, kTail);
}

}  // namespace

Status OvixImpl::setConfiguration() {
  applyPending_ = false;
  Status failure = ensureConfiguration();

  // The engine's value of each field is kept; a value it refuses is not a failure of the whole.
  float taskClass = static_cast<float>(settings_.plcTaskClass);
  const struct {
    OvTraceConfigParamEnum parameter;
    float* field;
  } timings[] = {
      {ovTRACE_DRIVOX_SAMPLE_TIME, &settings_.drivoxSampleTime},
      {ovTRACE_PV_TASK_CLASS, &taskClass},
      {ovTRACE_TOTAL_RECORDING_TIME, &settings_.totalRecordingTime},
      {ovTRACE_TRIGGER_OFFSET_TIME, &settings_.triggerOffsetTime},
      {ovTRACE_PLC_SAMPLE_TIME, &settings_.plcSampleTime},
  };
  for (const auto& timing : timings) {
    if (failure < 0) break;
    const Status result = setConfigParameter(timing.parameter, *timing.field);
    if (IsResourceFailure(result)) failure = result;
    else if (timing.field == &taskClass) settings_.plcTaskClass = TaskClassFromReal(taskClass);
  }

  // Names refused earlier are offered again (a dynamic data point may be registered by now);
  // one the list has no room for any more is dropped and said so.
  for (uint32_t i = 0; i < unresolvedCount_; ++i) {
    Trace::HeapText& refused = unresolved_[i];
    bool listed = false;
    Trace::HeapText* room = nullptr;
    for (Trace::HeapText& dataPoint : settings_.dataPoints) {
      if (dataPoint.empty()) {
        if (room == nullptr) room = &dataPoint;
      } else if (_IsEqualVarName(dataPoint.c_str(), refused.c_str())) {
        listed = true;
      }
    }
    if (!listed && room != nullptr) room->swap(refused);
    else if (!listed) LogRefused(OVTRACE_E_LIST_FULL, "Stored data point '", refused.c_str());
    refused = Trace::HeapText();
  }
  unresolvedCount_ = 0;

  // Refused names are moved to unresolved_ (no allocation) and logged once the trace mutex is
  // released.
  std::array<Status, OvixTraceConfig::kDataPoints> refusedPointStatus{};
  std::array<Trace::HeapText, 2> refusedTriggers;
  std::array<Status, 2> refusedTriggerStatus{};
  {
    TraceMutexLock traceLock;
    dataPointCount_ = 0;
    for (Trace::HeapText& dataPoint : settings_.dataPoints) {
      if (dataPoint.empty()) continue;
      const Status result = failure < 0 ? OVTRACE_S_OK : addDataPoint(dataPoint.c_str());
      if (IsResourceFailure(result)) failure = result;
      if (result < 0 && failure >= 0) {
        // Not in the recording, so not in the list either.
        refusedPointStatus[unresolvedCount_] = result;
        unresolved_[unresolvedCount_++].swap(dataPoint);
        continue;
      }
      if (&dataPoint != &settings_.dataPoints[dataPointCount_]) dataPoint.swap(settings_.dataPoints[dataPointCount_]);
      ++dataPointCount_;
    }
    for (size_t slot = 0; slot < settings_.startTriggers.size() && failure >= 0; ++slot) {
      OvixTraceConfig::StartTrigger& trigger = settings_.startTriggers[slot];
      if (trigger.dataPoint.empty()) continue;
      const Status result = setStartTrigger(static_cast<int32_t>(trigger.condition), trigger.dataPoint.c_str(),
                                            trigger.threshold, trigger.window);
      if (IsResourceFailure(result)) {
        failure = result;
      } else if (result != OVTRACE_S_OK) {
        refusedTriggerStatus[slot] = result;
        refusedTriggers[slot].swap(trigger.dataPoint);
        trigger = OvixTraceConfig::StartTrigger{};
      }
    }
  }
  for (uint32_t i = 0; i < unresolvedCount_; ++i)
    LogRefused(refusedPointStatus[i], "Stored data point '", unresolved_[i].c_str());
  for (size_t slot = 0; slot < refusedTriggers.size(); ++slot)
    if (refusedTriggerStatus[slot] < 0) LogRefused(refusedTriggerStatus[slot], "Stored trigger on '", refusedTriggers[slot].c_str());

  if (failure < 0) {
    // Half-applied settings would record something else than the object shows: the engine gets
    // none of them until all can be applied.
    recorder_.Execute = kFalse;
    updateFunctionBlocks(kFalse);
    applyPending_ = true;
    LogTraceEvent(failure, "Settings not applied to the engine (see EventID).");
  }
  return failure;
}

// ---- Properties ------------------------------------------------------------------------------

int32_t OvixImpl::setVarIsDenied(const ovix_var_container_t*) { return OVTRACE_E_HOST_READ_ONLY; }

int32_t OvixImpl::getEventSeverity(ovix_var_container_t* value) {
  return PrepareEventArrayData(value, FillEventSeverity);
}
int32_t OvixImpl::getEventId(ovix_var_container_t* value) { return PrepareEventArrayData(value, FillEventID); }
int32_t OvixImpl::getEventText(ovix_var_container_t* value) { return PrepareEventArrayData(value, FillEventText); }
int32_t OvixImpl::getEventTime(ovix_var_container_t* value) { return PrepareEventArrayData(value, FillEventTime); }

int32_t OvixImpl::getTraceStatus(ovix_var_container_t* value) {
  return SetResult(OvixApi::VarSetInt32(value, OVIX_TYPE_DINT, recorder_.RecorderState));
}

int32_t OvixImpl::getTriggerTime(ovix_var_container_t* value) {
  int64_t ticks = 0;
  {
    const ConfigLock configuration(recorder_.Config);
    if (configuration) ticks = configuration->triggerTime();
  }
  return SetResult(OvixApi::VarSetInt64(value, OVIX_TYPE_LINT, ticks));
}

template <unsigned Slot>
int32_t OvixImpl::getTriggerCondition(ovix_var_container_t* value) {
  const uint32_t condition = settings_.startTriggers[Slot].condition;
  return SetResult(OvixApi::VarSetInt32(value, OVIX_TYPE_DINT, static_cast<int32_t>(condition)));
}

template <unsigned Slot>
int32_t OvixImpl::getTriggerDataPoint(ovix_var_container_t* value) {
  return AttachText(value, settings_.startTriggers[Slot].dataPoint);
}

template <unsigned Slot>
int32_t OvixImpl::getTriggerThreshold(ovix_var_container_t* value) {
  return SetResult(OvixApi::VarSetFloat(value, settings_.startTriggers[Slot].threshold));
}

template <unsigned Slot>
int32_t OvixImpl::getTriggerWindow(ovix_var_container_t* value) {
  return SetResult(OvixApi::VarSetFloat(value, settings_.startTriggers[Slot].window));
}

template <float OvixTraceConfig::*Field>
int32_t OvixImpl::getTiming(ovix_var_container_t* value) {
  return SetResult(OvixApi::VarSetFloat(value, settings_.*Field));
}

template <float OvixTraceConfig::*Field, OvTraceConfigParamEnum Parameter>
int32_t OvixImpl::setTiming(const ovix_var_container_t* value) {
  float written = 0.0f;
  if (!OvixApi::ArgReal(value, written)) return OVTRACE_E_HOST_ARGUMENTS;
  const Status result = setConfigParameter(Parameter, written);
  // When the engine could not be asked the field keeps its value; else it shows the engine's.
  if (!IsResourceFailure(result)) {
    if (written != settings_.*Field) noteEdit();
    settings_.*Field = written;
  }
  return result;
}

int32_t OvixImpl::getPlcTaskClass(ovix_var_container_t* value) {
  return SetResult(OvixApi::VarSetInt32(value, OVIX_TYPE_DINT, static_cast<int32_t>(settings_.plcTaskClass)));
}

int32_t OvixImpl::setPlcTaskClass(const ovix_var_container_t* value) {
  int64_t written = 0;
  if (!OvixApi::ArgInteger(value, INT16_MIN, INT16_MAX, written)) return OVTRACE_E_HOST_ARGUMENTS;
  float taskClass = static_cast<float>(static_cast<uint32_t>(static_cast<int32_t>(written)));
  const Status result = setConfigParameter(ovTRACE_PV_TASK_CLASS, taskClass);
  if (!IsResourceFailure(result)) {
    const uint32_t held = TaskClassFromReal(taskClass);
    if (held != settings_.plcTaskClass) noteEdit();
    settings_.plcTaskClass = held;
  }
  return result;
}

int32_t OvixImpl::getConfiguredPlcCycleTime(ovix_var_container_t* value) {
  uint32_t cycleUsec = 2000;
  GetTaskclassCycleTime(settings_.plcTaskClass, &cycleUsec);
  return SetResult(OvixApi::VarSetFloat(value, static_cast<float>(static_cast<double>(cycleUsec) * 0.000001)));
}

int32_t OvixImpl::getRecordedDataName(ovix_var_container_t* value) {
  return AttachText(value, settings_.recordedDataName);
}

static_assert(OvixImpl::kMaxRecordedDataName == Trace::kRecordedDataNameMax);

int32_t OvixImpl::setRecordedDataName(const ovix_var_container_t* value) {
  const char* text = OvixApi::ArgText(value);
  if (text == nullptr || text[0] == '\0') text = kDefaultRecordedDataName;
  // The name becomes a folder and file names of every export: one the export would fail on is
  // refused now rather than at each later SaveData.
  if (!Trace::IsUsableRecordedDataName(text)) {
    LogTraceEvent(OVTRACE_E_INVALID_ARGUMENT, "RecordedDataName refused: not a plain ASCII file name of 1 to %u chars",
                  static_cast<unsigned>(kMaxRecordedDataName));
    return OVTRACE_E_INVALID_ARGUMENT;
  }
  try {
    Trace::HeapText copy(text);
    settings_.recordedDataName.swap(copy);
  } catch (const std::bad_alloc&) {
    return OVTRACE_E_NO_MEMORY;
  }
  noteEdit();
  return OVTRACE_S_OK;
}

int32_t OvixImpl::getErrorReaction(ovix_var_container_t* value) {
  return SetResult(OvixApi::VarSetInt32(value, OVIX_TYPE_DINT, static_cast<int32_t>(settings_.errorReaction)));
}

int32_t OvixImpl::setErrorReaction(const ovix_var_container_t* value) {
  int64_t written = 0;
  if (!OvixApi::ArgInteger(value, INT32_MIN, UINT32_MAX, written)) return OVTRACE_E_HOST_ARGUMENTS;
  const uint32_t reaction = static_cast<uint32_t>(written);
  if (reaction != settings_.errorReaction) noteEdit();
  settings_.errorReaction = reaction;
  return OVTRACE_S_OK;
}

}  // namespace OvTrace2

ovix_instance_base_t* OvTrace2::GetSingleton() noexcept {
  if (!g_declarations.constructed()) return nullptr;
  if (!g_object.constructed()) {
    try {
      g_object.construct(kInstanceName);
    } catch (const std::exception&) {
      // No lock for the object: the holder stays empty and the next call tries again.
      return nullptr;
    }
  }
  return g_object->record();
}

namespace ovtrace {

void OvTrace2StaticConstruct() {
  try {
    OvTrace2::g_declarations.construct();
  } catch (const std::bad_alloc&) {
    // Left unbuilt: the object is then not published.
  }
}

void OvTrace2StaticDestroy() {
  OvTrace2::g_object.destroy();
  OvTrace2::g_declarations.destroy();
}

}  // namespace ovtrace
