#include "objects/OvTrace2.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <array>
#include <exception>
#include <iterator>
#include <memory>
#include <new>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <rtapi/rt_api.h>

#include "engine/ConfigScope.h"
#include "engine/ITraceItem.h"
#include "engine/TraceConfig.h"
#include "objects/EventList.h"
#include "objects/HostApi.h"
#include "objects/OvTrace2Impl.h"
#include "objects/TypeDecl.h"
#include "platform/EventLog.h"
#include "platform/StaticObject.h"

namespace OvTrace2 {
namespace {

namespace Schema = Trace::SettingsSchema;

constexpr const char* kCategory = "pavo/Orvane/Trace";
constexpr const char* kInstanceName = "NewTraceConfig";
constexpr const char* kInterfaceName = "OvTrace2";
constexpr const char* kDefaultRecordedDataName = "RecordedData";
constexpr BOOL kFalse = 0;
constexpr BOOL kTrue = 1;

// ---- The variables in the order the host knows them ----

// The object's own variables (read only), at their places among the stored settings' properties.
struct OwnVariable {
  uint8_t position;
  const char* name;
  uint32_t iecType;
  const AbstractOvixTypeGroup& (*enumeration)();  // null: declared as of iecType
  OvixImpl::Getter get;
};

constexpr OwnVariable kOwnVariables[] = {
    {2, "TraceStatus", OVIX_TYPE_DINT, &OvixTypeEnumTypeGroup_helper<OvTraceRecorderStateEnum, long>::GetDecl,
     &OvixImpl::getTraceStatus},
    {3, "TriggerTime", OVIX_TYPE_LINT, nullptr, &OvixImpl::getTriggerTime},
    {17, "Timing_ConfiguredPlcCycleTime", OVIX_TYPE_REAL, nullptr, &OvixImpl::getConfiguredPlcCycleTime},
};

constexpr size_t CountPlaces() {
  size_t n = std::size(kOwnVariables);
  for (const Setting& s : Schema::kSettings) n += s.position != 0 ? 1 : 0;
  return n;
}
constexpr size_t kPlaces = CountPlaces();

// The stored settings' rows by their places; null at a place of the object's own.
constexpr std::array<const Setting*, kPlaces + 1> StoredByPlace() {
  std::array<const Setting*, kPlaces + 1> rows{};
  for (const Setting& s : Schema::kSettings)
    if (s.position != 0 && s.position <= kPlaces) rows[s.position] = &s;
  return rows;
}
constexpr std::array<const Setting*, kPlaces + 1> kStoredAt = StoredByPlace();

constexpr const OwnVariable* OwnAt(size_t place) {
  for (const OwnVariable& v : kOwnVariables)
    if (v.position == place) return &v;
  return nullptr;
}

// Every place from 1 on is taken once, by a row or by an own variable: none is left out. (By
// the places alone: under the sanitizers the rows' addresses are no constants to compare.)
constexpr bool EveryPlaceTakenOnce() {
  for (size_t place = 1; place <= kPlaces; ++place) {
    size_t taken = 0;
    for (const Setting& s : Schema::kSettings) taken += s.position == place ? 1 : 0;
    for (const OwnVariable& v : kOwnVariables) taken += v.position == place ? 1 : 0;
    if (taken != 1) return false;
  }
  return true;
}
static_assert(EveryPlaceTakenOnce(), "the variables' places run from 1 without a gap, each taken once");

// The data-point list: DataPoint1 to DataPoint32, one entry of the record each.
constexpr const Setting& kList = *Schema::Find(Schema::Kind::TextList);
constexpr std::string_view kListPrefix = kList.property;
static_assert(kList.count == OvixTraceConfig::kDataPoints, "the object's list is the whole list of the record");
constexpr bool OneList() {
  size_t n = 0;
  for (const Setting& s : Schema::kSettings) n += s.kind == Schema::Kind::TextList ? 1 : 0;
  return n == 1;
}
static_assert(OneList(), "the object serves one list by its names");
// Room for a list entry's name: the prefix, up to 10 digits and the zero.
constexpr size_t kListNameRoom = kListPrefix.size() + 11;

struct Property {
  const Setting* row;  // a stored setting's property; null: one of the object's own, get and set
  OvixImpl::Getter get;
  OvixImpl::Setter set;
};

// Ends a declaration and frees it here, with this module's delete: a deleting destructor could be
// another image's copy of the inline one, which would free through that image's heap.
struct DeclDeleter {
  void operator()(AbstractOvixTypeDecl* decl) const {
    // The memory is freed through the base pointer, so AbstractOvixTypeDecl has to lie at the
    // start of every type that add() creates.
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
  // The tables do not change after the constructor, so the returned pointer stays valid for as
  // long as the declarations live, and lookups need no lock.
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
    properties_.emplace(OvixRawStringWrapper{decl.name}, Property{nullptr, get, set});
  }
  void property(const AbstractOvixTypeDecl& decl, const Setting& row) {
    properties_.emplace(OvixRawStringWrapper{decl.name}, Property{&row, nullptr, nullptr});
  }
  void ownVariable(const OwnVariable& v) {
    if (v.enumeration != nullptr)
      property(add<OvixTypeEnumVarType>(&interface_, v.name, v.enumeration()), v.get, &OvixImpl::setVarIsDenied);
    else
      property(add<OvixSimpleVariableType>(&interface_, v.name, v.iecType), v.get, &OvixImpl::setVarIsDenied);
  }
  void storedVariable(const Setting& row);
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
  char listNames_[OvixTraceConfig::kDataPoints][kListNameRoom] = {};
  PropertyTable properties_;
  MethodTable methods_;
};

Declarations::Declarations() : interface_(kInterfaceName) {
  const AbstractOvixTypeGroup& conditions = OvixTypeEnumTypeGroup_helper<OvTraceTriggerConditionEnum, long>::GetDecl();
  members_.reserve(96);

  for (size_t place = 1; place <= kPlaces; ++place) {
    if (const Setting* row = kStoredAt[place])
      storedVariable(*row);
    else
      ownVariable(*OwnAt(place));
  }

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

void Declarations::storedVariable(const Setting& row) {
  if (row.kind == Schema::Kind::TextList) {
    // The list's entries are served by name pattern, not through the property table.
    for (uint32_t n = 1; n <= row.count; ++n) {
      char* name = listNames_[n - 1];
      snprintf(name, kListNameRoom, "%s%u", row.property, static_cast<unsigned>(n));
      add<OvixSimpleVariableType>(&interface_, name, OVIX_TYPE_STRING);
    }
    return;
  }
  switch (row.declared) {
    case Schema::Declared::Enumerated:
      // An enumeration the host has no type of is declared as the DINT its values are.
      if (const AbstractOvixTypeGroup* group = FindEnumDecl(row.enumeration->name)) {
        property(add<OvixTypeEnumVarType>(&interface_, row.property, *group), row);
        return;
      }
      [[fallthrough]];
    case Schema::Declared::Dint:
      property(add<OvixSimpleVariableType>(&interface_, row.property, OVIX_TYPE_DINT), row);
      return;
    case Schema::Declared::Int:
      property(add<OvixSimpleVariableType>(&interface_, row.property, OVIX_TYPE_INT), row);
      return;
    case Schema::Declared::ByKind:
      break;
  }
  const uint32_t iecType = row.kind == Schema::Kind::Real ? OVIX_TYPE_REAL : OVIX_TYPE_STRING;
  property(add<OvixSimpleVariableType>(&interface_, row.property, iecType), row);
}

// Constant initialised, so no constructor runs in an order set by the loader; the contents are
// built by OvTrace2StaticConstruct and, for the object, by the first GetSingleton.
constinit KX::Core::StaticObject<Declarations> g_declarations;
constinit KX::Core::StaticObject<OvixImpl> g_object;

bool IsDataPointName(const char* name) { return strncmp(name, kList.property, kListPrefix.size()) == 0; }

// n of "DataPoint<n>" as atoi reads it, saturated instead of overflowing; 0 for no number.
long DataPointNumber(const char* name) {
  if (!IsDataPointName(name)) return 0;
  return strtol(name + kListPrefix.size(), nullptr, 10);
}

// An enumeration value (the task class) as the engine gave it back, as the settings keep it: a
// value outside the 32-bit range (none or refused) becomes 0 rather than an undefined conversion.
uint32_t ChoiceFromReal(float value) {
  if (!(value >= 0.0f && value < 4294967296.0f)) return 0;
  return static_cast<uint32_t>(value);
}

// A failure that says nothing about the item the engine was given, only that it could not take
// it now: the whole settings stay, to be applied again.
bool IsResourceFailure(Status s) {
  return s == OVTRACE_E_NO_MEMORY || s == OVTRACE_E_INTERNAL || s == OVTRACE_E_INVALID_IDENT ||
         s == OVTRACE_E_PROTOCOL || s == OVTRACE_E_WRONG_STATE || ovtrace::IsRuntimeError(s);
}

// The host's variable functions report success as nonzero, the reverse of a status where 0 stands
// for no error; each getter passes its result through here.
int32_t SetResult(int32_t hostResult) { return hostResult != 0 ? OVTRACE_S_OK : OVTRACE_E_HOST_RESULT; }

int32_t AttachText(ovix_var_container_t* value, const Trace::HeapText& text) {
  return SetResult(OvixApi::VarAttachString(value, text.c_str()));
}

}  // namespace

// Compares two variable names with an optional leading "::" ignored on either side, so "::speed"
// equals "speed". An empty or null stored name matches nothing, which keeps unused slots from
// being found.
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
    // The handle is taken and cleared under the lock, then used after the lock is released.
    KX::Core::MutexLock hold(lock_);
    hook = loadHook_;
    loadHook_ = 0;
  }
  // Outside the lock, so that a removal which waits for a running notification cannot wait on us.
  remLoadConfigHook(hook);
  KX::Core::MutexLock hold(lock_);
  // Stops the recorder before the creating block gets its FALSE, and only after the hook is gone,
  // so that no notification can start either block again.
  recorder_.Execute = kFalse;
  updateFunctionBlocks(kFalse);
}

int32_t OvixImpl::do_InternalCmd(uint32_t command, va_list* args) {
  KX::Core::MutexLock hold(lock_);
  return AbstractBaseOvixInstance::do_InternalCmd(command, args);
}

// Arguments and name are checked before the lock is taken, since neither check touches the
// object's state. The handlers run with the lock held and therefore must not expect to take it
// first.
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
  if (const Property* property = g_declarations.get().findProperty(member))
    return property->row != nullptr ? getStored(*property->row, 0, value) : (this->*property->get)(value);
  const long n = DataPointNumber(member);
  if (n >= 1 && n <= static_cast<long>(kList.count)) return getStored(kList, static_cast<uint32_t>(n - 1), value);
  if (n > static_cast<long>(kList.count)) return OVTRACE_E_HOST_ARGUMENTS;
  return OVTRACE_E_HOST_UNKNOWN_MEMBER;
}

int32_t OvixImpl::do_SetVal(const char* member, const ovix_var_container_t* value) {
  KX::Core::MutexLock hold(lock_);
  if (const Property* property = g_declarations.get().findProperty(member))
    return property->row != nullptr ? setStored(*property->row, value) : (this->*property->set)(value);
  if (IsDataPointName(member) && DataPointNumber(member) >= 1) return OVTRACE_E_HOST_READ_ONLY;
  return OVTRACE_E_HOST_UNKNOWN_MEMBER;
}

// ---- The embedded blocks ---------------------------------------------------------------------

void OvixImpl::updateFunctionBlocks(BOOL execute) {
  // The creating block runs first because the recorder needs its Ident and Done of this same step.
  create_.Execute = execute;
  OvTraceConfigCreate(&create_);
  recorder_.Ident = create_.Ident;
  // Only ever lowers the recorder's Execute, never raises it: a recorder at rest stays at rest,
  // and a running one is stopped when the configuration is no longer there or execute is FALSE.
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

  // Every setting with an engine parameter (the timing), in the order of the properties; the
  // engine's value of each field is kept, and a value it refuses is not a failure of the whole.
  for (size_t place = 1; place <= kPlaces && failure >= 0; ++place) {
    const Setting* row = kStoredAt[place];
    if (row == nullptr || row->parameter == Schema::kNoParameter) continue;
    const float value =
        row->kind == Schema::Kind::Real ? row->real(settings_) : static_cast<float>(row->choice(settings_));
    bool changed = false;
    const Status result = applyStored(*row, value, changed);
    if (IsResourceFailure(result)) failure = result;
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
    if (!listed && room != nullptr)
      room->swap(refused);
    else if (!listed)
      LogRefused(OVTRACE_E_LIST_FULL, "Stored data point '", refused.c_str());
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
    if (refusedTriggerStatus[slot] < 0)
      LogRefused(refusedTriggerStatus[slot], "Stored trigger on '", refusedTriggers[slot].c_str());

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

// The four event getters differ only in the fill function handed to PrepareEventArrayData.
int32_t OvixImpl::getEventSeverity(ovix_var_container_t* value) {
  return PrepareEventArrayData(value, FillEventSeverity);
}
int32_t OvixImpl::getEventId(ovix_var_container_t* value) { return PrepareEventArrayData(value, FillEventID); }
int32_t OvixImpl::getEventText(ovix_var_container_t* value) { return PrepareEventArrayData(value, FillEventText); }
int32_t OvixImpl::getEventTime(ovix_var_container_t* value) { return PrepareEventArrayData(value, FillEventTime); }

int32_t OvixImpl::getTraceStatus(ovix_var_container_t* value) {
  // The state is current because do_GetVal steps the recorder just before it calls the getter.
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

Status OvixImpl::applyStored(const Setting& row, float value, bool& changed) {
  changed = false;
  float held = value;
  const Status result = setConfigParameter(row.parameter, held);
  // When the engine could not be asked the field keeps its value; else it shows the engine's.
  if (IsResourceFailure(result)) return result;
  if (row.kind == Schema::Kind::Real) {
    float& field = row.real(settings_);
    changed = held != field;
    field = held;
  } else {
    uint32_t& field = row.choice(settings_);
    const uint32_t choice = ChoiceFromReal(held);
    changed = choice != field;
    field = choice;
  }
  return result;
}

int32_t OvixImpl::getStored(const Setting& row, uint32_t index, ovix_var_container_t* value) {
  switch (row.kind) {
    case Schema::Kind::Real:
      return SetResult(OvixApi::VarSetFloat(value, row.real(settings_)));
    case Schema::Kind::Choice:
    case Schema::Kind::ChoiceGroup:
      // Read back as a DINT however it is declared.
      return SetResult(OvixApi::VarSetInt32(value, OVIX_TYPE_DINT, static_cast<int32_t>(row.choice(settings_))));
    case Schema::Kind::Text:
    case Schema::Kind::TextList:
      return AttachText(value, row.text(settings_, index));
    case Schema::Kind::Group:
      break;
  }
  return OVTRACE_E_HOST_UNKNOWN_MEMBER;
}

int32_t OvixImpl::setStored(const Setting& row, const ovix_var_container_t* value) {
  if (!row.has(Schema::kWritable)) return OVTRACE_E_HOST_READ_ONLY;
  bool changed = false;
  Status result = OVTRACE_S_OK;
  switch (row.kind) {
    case Schema::Kind::Real: {
      float written = 0.0f;
      if (!OvixApi::ArgReal(value, written)) return OVTRACE_E_HOST_ARGUMENTS;
      if (row.parameter != Schema::kNoParameter) {
        result = applyStored(row, written, changed);
      } else {
        changed = written != row.real(settings_);
        row.real(settings_) = written;
      }
      break;
    }
    case Schema::Kind::Choice:
    case Schema::Kind::ChoiceGroup: {
      // An INT within its range; a DINT as any 32-bit value, signed or unsigned.
      const bool isInt = row.declared == Schema::Declared::Int;
      int64_t written = 0;
      if (!OvixApi::ArgInteger(value, isInt ? INT16_MIN : INT32_MIN, isInt ? INT16_MAX : UINT32_MAX, written))
        return OVTRACE_E_HOST_ARGUMENTS;
      const uint32_t choice = static_cast<uint32_t>(written);
      if (row.parameter != Schema::kNoParameter) {
        result = applyStored(row, static_cast<float>(choice), changed);
      } else {
        changed = choice != row.choice(settings_);
        row.choice(settings_) = choice;
      }
      break;
    }
    case Schema::Kind::Text:
      return setStoredText(row, value);
    case Schema::Kind::TextList:
    case Schema::Kind::Group:
      return OVTRACE_E_HOST_READ_ONLY;
  }
  if (changed) noteEdit();
  return result;
}

static_assert(OvixImpl::kMaxRecordedDataName == Trace::kRecordedDataNameMax);

Status OvixImpl::setStoredText(const Setting& row, const ovix_var_container_t* value) {
  const char* text = OvixApi::ArgText(value);
  if (row.role == Schema::Role::ExportName) {
    if (text == nullptr || text[0] == '\0') text = kDefaultRecordedDataName;
    // The name becomes a folder and file names of every export: one the export would fail on is
    // refused now rather than at each later SaveData.
    if (!Trace::IsUsableRecordedDataName(text)) {
      LogTraceEvent(OVTRACE_E_INVALID_ARGUMENT, "%s refused: not a plain ASCII file name of 1 to %u chars",
                    row.property, static_cast<unsigned>(kMaxRecordedDataName));
      return OVTRACE_E_INVALID_ARGUMENT;
    }
  } else if (text == nullptr) {
    return OVTRACE_E_HOST_ARGUMENTS;
  }
  Trace::HeapText& field = row.text(settings_, 0);
  // As for every setting, only a change is an edit: writing back the name shown after a failed
  // read of the store must not let defaults replace the stored settings.
  if (field == text) return OVTRACE_S_OK;
  try {
    Trace::HeapText copy(text);
    field.swap(copy);
  } catch (const std::bad_alloc&) {
    return OVTRACE_E_NO_MEMORY;
  }
  noteEdit();
  return OVTRACE_S_OK;
}

int32_t OvixImpl::getConfiguredPlcCycleTime(ovix_var_container_t* value) {
  // Used when GetTaskclassCycleTime leaves the variable alone; 2000 microseconds are reported as
  // 0.002 seconds.
  uint32_t cycleUsec = 2000;
  GetTaskclassCycleTime(settings_.plcTaskClass, &cycleUsec);
  return SetResult(OvixApi::VarSetFloat(value, static_cast<float>(static_cast<double>(cycleUsec) * 0.000001)));
}

}  // namespace OvTrace2

ovix_instance_base_t* OvTrace2::GetSingleton() noexcept {
  // The object's constructor takes its type record from the declarations, so without them it
  // cannot be built.
  if (!g_declarations.constructed()) return nullptr;
  if (!g_object.constructed()) {
    try {
      g_object.construct(kInstanceName);
    } catch (const std::exception&) {
      // No lock for the object: the holder stays empty and the next call tries again.
      return nullptr;
    }
  }
  // Later calls return the same record, until OvTrace2StaticDestroy ends the object.
  return g_object->record();
}

namespace ovtrace {

// Must run before the first GetSingleton that is to succeed, because GetSingleton does not build
// the declarations itself.
void OvTrace2StaticConstruct() {
  try {
    OvTrace2::g_declarations.construct();
  } catch (const std::bad_alloc&) {
    // Left unbuilt: the object is then not published.
  }
}

void OvTrace2StaticDestroy() {
  // The object goes first: it was built on the record owned by the declarations, and its
  // destructor still steps the blocks.
  OvTrace2::g_object.destroy();
  OvTrace2::g_declarations.destroy();
}

}  // namespace ovtrace
