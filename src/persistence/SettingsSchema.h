// The trace object's stored settings, one row each: the path in the element "pavoOrvane/TraceCfg",
// how it is stored, the trace object's property that shows it, its enumeration texts, the engine
// parameter it sets, the field of the settings record that holds it and where the property lies
// among the object's variables. The stored settings (OvixTraceConfig's load and save), the
// configuration-load block's reader, the trace object's properties and their declarations, the
// command line and the page of `ovtrace serve` all take them from here: a new stored setting is
// a row in kSettings and its field in OvixTraceConfig.
//
// Constant data only (texts, numbers, plain functions): nothing is built at module start.
#ifndef OVTRACE_PERSISTENCE_SETTINGSSCHEMA_H
#define OVTRACE_PERSISTENCE_SETTINGSSCHEMA_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <strings.h>

#include <initializer_list>
#include <iterator>
#include <string_view>

#include "ovtrace/OvTrace.h"
#include "persistence/OvixTraceConfig.h"

namespace Trace::SettingsSchema {

struct EnumText {
  uint32_t value;
  const char* text;
};

// The texts an enumeration is stored under.
struct Enumeration {
  const char* name;  // the enumeration the values belong to
  const EnumText* items;
  uint32_t count;
  const char* unknownText;     // what a value without a text is saved as
  const char* numberedPrefix;  // the texts are this prefix and the value in decimal; null: they are not

  // Null for a value without a text.
  constexpr const char* textOf(uint32_t value) const {
    for (uint32_t i = 0; i < count; ++i)
      if (items[i].value == value) return items[i].text;
    return nullptr;
  }
  constexpr bool has(uint32_t value) const {
    for (uint32_t i = 0; i < count; ++i)
      if (items[i].value == value) return true;
    return false;
  }
  constexpr bool hasPrefix() const { return numberedPrefix != nullptr; }
  // False for an unknown text or a null one; value is set only for a known one.
  bool valueOf(const char* text, uint32_t& value, bool ignoreCase = false) const {
    if (text == nullptr) return false;
    for (const EnumText& e : *this) {
      if ((ignoreCase ? strcasecmp(e.text, text) : strcmp(e.text, text)) == 0) {
        value = e.value;
        return true;
      }
    }
    return false;
  }
  constexpr const EnumText* begin() const { return items; }
  constexpr const EnumText* end() const { return items + count; }
};

enum class Kind : uint8_t {
  Group,        // a group without a value, added before its members
  Text,         // a STRING property
  Real,         // a REAL property, written as FormatReal writes it
  Choice,       // a STRING property holding an enumeration text
  ChoiceGroup,  // a group whose value is an enumeration text; set again before its first member
  TextList,     // STRING properties path + n + "]", n = 1 to count; the record keeps them compacted
};

// What a reader treats in a way of its own; the others are read by their kind alone.
// ExportName names the files of every export: the trace object refuses a name they cannot have
// and takes its default for an empty one.
enum class Role : uint8_t {
  None,
  TriggerCondition,
  TriggerDataPoint,
  TriggerThreshold,
  TriggerWindow,
  StopOnError,
  ExportName
};

enum Flags : uint8_t {
  kWritable = 1,      // the property takes writes; the others change through the object's methods
  kNotNegative = 2,   // a negative stored value is unusable (a time): the field is kept
  kKeepWhenEmpty = 4  // an empty stored text keeps the field
};

// How the trace object declares a row's property to the host. Texts, lists and REALs are
// declared by their kind; an enumeration's value is a DINT, declared one of these ways.
enum class Declared : uint8_t {
  ByKind,
  Enumerated,  // of the host's enumeration type of the same name; written as a DINT
  Int,         // as an INT, written within its range
  Dint,        // as a DINT, written as any 32-bit value, signed or unsigned
};

struct Setting {
  const char* path;
  Kind kind;
  uint8_t flags;
  const char* property;  // the trace object's property; a TextList's names are property + n; null: none
  const Enumeration* enumeration;
  OvTraceConfigParamEnum parameter;  // the engine parameter it sets; 0: none
  Role role;
  const char* fixedText;  // a Text always saved as this (the record's field is only read)
  uint32_t count;         // a TextList's entries
  // The field of the record that holds the value: the one of the kind.
  float& (*real)(OvixTraceConfig&);
  uint32_t& (*choice)(OvixTraceConfig&);
  HeapText& (*text)(OvixTraceConfig&, uint32_t index);
  // The property's place among the trace object's variables (1 the first; a list takes one for
  // all its entries), which is the host's: 0 for a row without a property.
  uint8_t position = 0;
  Declared declared = Declared::ByKind;

  constexpr bool has(Flags flag) const { return (flags & flag) != 0; }
  // The row as the trace object declares it.
  constexpr Setting at(uint8_t place, Declared as = Declared::ByKind) const {
    Setting s = *this;
    s.position = place;
    s.declared = as;
    return s;
  }
  // The group this row lies in: whether path is below groupPath.
  constexpr bool isBelow(std::string_view groupPath) const {
    const std::string_view p(path);
    return p.size() > groupPath.size() && p.substr(0, groupPath.size()) == groupPath && p[groupPath.size()] == '/';
  }
};

// ---- The enumerations ----

inline constexpr EnumText kEventTexts[] = {
    {20, "ovTRACE_IN_WINDOW_EVENT"},         {30, "ovTRACE_OUT_OF_WINDOW_EVENT"},
    {40, "ovTRACE_ABOVE_THRESHOLD_EVENT"},   {50, "ovTRACE_BELOW_THRESHOLD_EVENT"},
    {24, "ovTRACE_ENTER_WINDOW_EVENT"},      {34, "ovTRACE_LEAVE_WINDOW_EVENT"},
    {44, "ovTRACE_GOES_ABOVE_WINDOW_EVENT"}, {54, "ovTRACE_GOES_BELOW_WINDOW_EVENT"},
};
inline constexpr EnumText kTaskClassTexts[] = {
    {1, "TrcCyclic_1"}, {2, "TrcCyclic_2"}, {3, "TrcCyclic_3"}, {4, "TrcCyclic_4"},
    {5, "TrcCyclic_5"}, {6, "TrcCyclic_6"}, {7, "TrcCyclic_7"}, {8, "TrcCyclic_8"},
};
// 20 makes the configuration-load block stop at the first failing item.
inline constexpr EnumText kErrorReactionTexts[] = {{10, "TrcarCONTINUE"}, {20, "TrcarSTOP"}};

template <size_t N>
constexpr Enumeration MakeEnumeration(const char* name, const EnumText (&items)[N], const char* unknownText,
                                      const char* numberedPrefix = nullptr) {
  return {name, items, static_cast<uint32_t>(N), unknownText, numberedPrefix};
}

inline constexpr Enumeration kEvents = MakeEnumeration("OvTraceTriggerConditionEnum", kEventTexts, "unknown");
// A task class without a text is saved as the first one.
inline constexpr Enumeration kTaskClasses =
    MakeEnumeration("OvTraceTaskClassEnum", kTaskClassTexts, "TrcCyclic_1", "TrcCyclic_");
inline constexpr Enumeration kErrorReactions =
    MakeEnumeration("OvTraceErrorReactionEnum", kErrorReactionTexts, "unknown");
inline constexpr uint32_t kStopOnError = 20;

// The longest path a row may have, with room for a list's index.
inline constexpr size_t kMaxPath = 127;
inline constexpr size_t kListIndexRoom = 12;  // "4294967295]"

inline constexpr OvTraceConfigParamEnum kNoParameter = OvTraceConfigParamEnum{};

// ---- Row builders: each binds its kind to a field of the matching type ----

using Record = OvixTraceConfig;
using StartTrigger = OvixTraceConfig::StartTrigger;

template <float Record::*F>
constexpr float& RealField(Record& r) {
  return r.*F;
}
template <size_t Slot, float StartTrigger::*F>
constexpr float& TriggerRealField(Record& r) {
  return r.startTriggers[Slot].*F;
}
template <uint32_t Record::*F>
constexpr uint32_t& ChoiceField(Record& r) {
  return r.*F;
}
template <size_t Slot, uint32_t StartTrigger::*F>
constexpr uint32_t& TriggerChoiceField(Record& r) {
  return r.startTriggers[Slot].*F;
}
template <HeapText Record::*F>
constexpr HeapText& TextField(Record& r, uint32_t) {
  return r.*F;
}
template <size_t Slot, HeapText StartTrigger::*F>
constexpr HeapText& TriggerTextField(Record& r, uint32_t) {
  return r.startTriggers[Slot].*F;
}
constexpr HeapText& DataPointField(Record& r, uint32_t index) { return r.dataPoints[index]; }

constexpr Setting Group(const char* path) {
  return {path, Kind::Group, 0, nullptr, nullptr, kNoParameter, Role::None, nullptr, 0, nullptr, nullptr, nullptr};
}
constexpr Setting Text(const char* path, const char* property, HeapText& (*field)(Record&, uint32_t), uint8_t flags = 0,
                       Role role = Role::None, const char* fixedText = nullptr) {
  return {path, Kind::Text, flags, property, nullptr, kNoParameter, role, fixedText, 0, nullptr, nullptr, field};
}
constexpr Setting Real(const char* path, const char* property, float& (*field)(Record&), uint8_t flags = 0,
                       OvTraceConfigParamEnum parameter = kNoParameter, Role role = Role::None) {
  return {path, Kind::Real, flags, property, nullptr, parameter, role, nullptr, 0, field, nullptr, nullptr};
}
constexpr Setting Choice(Kind kind, const char* path, const char* property, const Enumeration& enumeration,
                         uint32_t& (*field)(Record&), uint8_t flags = 0,
                         OvTraceConfigParamEnum parameter = kNoParameter, Role role = Role::None) {
  return {path, kind, flags, property, &enumeration, parameter, role, nullptr, 0, nullptr, field, nullptr};
}
constexpr Setting TextList(const char* path, const char* property, uint32_t count,
                           HeapText& (*field)(Record&, uint32_t)) {
  return {path,       Kind::TextList, 0,     property, nullptr, kNoParameter,
          Role::None, nullptr,        count, nullptr,  nullptr, field};
}

// ---- The rows, in the order a save writes them ----
//
// The properties lie among the trace object's variables in the order the host knows them, which
// is not that of the element: each row with a property gives its place (at), and the object's
// own variables take the places between (2, 3 and 17).

inline constexpr Setting kSettings[] = {
    // Always stored as "TraceCfg"; read back unchecked.
    Text("pavoOrvaneTypeID", nullptr, TextField<&Record::typeId>, 0, Role::None, OvixTraceConfig::kTypeId),
    Group("TrcDataPointList"),
    TextList("TrcDataPointList/TrcDataPoint[", "DataPoint", OvixTraceConfig::kDataPoints, DataPointField).at(1),
    // A negative window is the engine's to refuse, with the whole trigger it belongs to.
    Group("TrcTriggerSettings/TrcTriggerCondition[1]"),
    Choice(Kind::ChoiceGroup, "TrcTriggerSettings/TrcTriggerCondition[1]/TrcTriggerConditionSelection",
           "StartTrigger1_Condition", kEvents, TriggerChoiceField<0, &StartTrigger::condition>, 0, kNoParameter,
           Role::TriggerCondition)
        .at(4, Declared::Enumerated),
    Text("TrcTriggerSettings/TrcTriggerCondition[1]/TrcTriggerDataPoint", "StartTrigger1_DataPoint",
         TriggerTextField<0, &StartTrigger::dataPoint>, 0, Role::TriggerDataPoint)
        .at(5),
    Real("TrcTriggerSettings/TrcTriggerCondition[1]/TrcTriggerConditionSelection/TrcWindow", "StartTrigger1_Window",
         TriggerRealField<0, &StartTrigger::window>, 0, kNoParameter, Role::TriggerWindow)
        .at(7),
    Real("TrcTriggerSettings/TrcTriggerCondition[1]/TrcTriggerConditionSelection/TrcThreshold",
         "StartTrigger1_Threshold", TriggerRealField<0, &StartTrigger::threshold>, 0, kNoParameter,
         Role::TriggerThreshold)
        .at(6),
    Group("TrcTriggerSettings/TrcTriggerCondition[2]"),
    Choice(Kind::ChoiceGroup, "TrcTriggerSettings/TrcTriggerCondition[2]/TrcTriggerConditionSelection",
           "StartTrigger2_Condition", kEvents, TriggerChoiceField<1, &StartTrigger::condition>, 0, kNoParameter,
           Role::TriggerCondition)
        .at(8, Declared::Enumerated),
    Text("TrcTriggerSettings/TrcTriggerCondition[2]/TrcTriggerDataPoint", "StartTrigger2_DataPoint",
         TriggerTextField<1, &StartTrigger::dataPoint>, 0, Role::TriggerDataPoint)
        .at(9),
    Real("TrcTriggerSettings/TrcTriggerCondition[2]/TrcTriggerConditionSelection/TrcWindow", "StartTrigger2_Window",
         TriggerRealField<1, &StartTrigger::window>, 0, kNoParameter, Role::TriggerWindow)
        .at(11),
    Real("TrcTriggerSettings/TrcTriggerCondition[2]/TrcTriggerConditionSelection/TrcThreshold",
         "StartTrigger2_Threshold", TriggerRealField<1, &StartTrigger::threshold>, 0, kNoParameter,
         Role::TriggerThreshold)
        .at(10),
    Group("TrcTimingSettings"),
    // The task class is declared an INT, though read back as a DINT.
    Choice(Kind::ChoiceGroup, "TrcTimingSettings/TrcPVTaskClass", "Timing_PlcTaskClass", kTaskClasses,
           ChoiceField<&Record::plcTaskClass>, kWritable, ovTRACE_PV_TASK_CLASS)
        .at(13, Declared::Int),
    // Times and sample times are not negative; the trigger offset is (time before the trigger).
    Real("TrcTimingSettings/TrcTotalRecordingTime", "Timing_TotalRecordingTime", RealField<&Record::totalRecordingTime>,
         kWritable | kNotNegative, ovTRACE_TOTAL_RECORDING_TIME)
        .at(14),
    Real("TrcTimingSettings/TrcTriggerOffsetTime", "Timing_TriggerOffsetTime", RealField<&Record::triggerOffsetTime>,
         kWritable, ovTRACE_TRIGGER_OFFSET_TIME)
        .at(15),
    Real("TrcTimingSettings/TrcPVTaskClass/TrcPLCSampleTime", "Timing_PlcSampleTime", RealField<&Record::plcSampleTime>,
         kWritable | kNotNegative, ovTRACE_PLC_SAMPLE_TIME)
        .at(16),
    Real("TrcTimingSettings/TrcDRIVOXSampleTime", "Timing_DrivoxSampleTime", RealField<&Record::drivoxSampleTime>,
         kWritable | kNotNegative, ovTRACE_DRIVOX_SAMPLE_TIME)
        .at(12),
    Group("TrcErrorHandlingSettings"),
    Choice(Kind::Choice, "TrcErrorHandlingSettings/TrcErrorReactionSelection", "ErrorReaction", kErrorReactions,
           ChoiceField<&Record::errorReaction>, kWritable, kNoParameter, Role::StopOnError)
        .at(19, Declared::Dint),
    Group("TrcRecordedSettings"),
    Text("TrcRecordedSettings/TrcRecordedDataName", "RecordedDataName", TextField<&Record::recordedDataName>,
         kWritable | kKeepWhenEmpty, Role::ExportName)
        .at(18),
};

// ---- Lookups and what the rows must hold ----

// The first row of that role (the first trigger's, for the trigger roles); null without one.
constexpr const Setting* Find(Role role) {
  for (const Setting& s : kSettings)
    if (s.role == role) return &s;
  return nullptr;
}
constexpr const Setting* Find(Kind kind) {
  for (const Setting& s : kSettings)
    if (s.kind == kind) return &s;
  return nullptr;
}

// The last path component of a row.
constexpr std::string_view LastComponent(const char* path) {
  const std::string_view p(path);
  const size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// The start of every trigger row's path, up to the trigger's number: "...TrcTriggerCondition[".
constexpr std::string_view TriggerPrefix() {
  const std::string_view p(Find(Role::TriggerDataPoint)->path);
  return p.substr(0, p.find('[') + 1);
}

// A row's path beyond that of the group it lies in ("/TrcThreshold" below the condition's group).
constexpr std::string_view PathBelow(const Setting& member, const Setting& group) {
  return std::string_view(member.path).substr(std::string_view(group.path).size());
}

namespace detail {

constexpr bool Has(Role role) {
  for (const Setting& s : kSettings)
    if (s.role == role) return true;
  return false;
}
constexpr bool Has(Kind kind) {
  for (const Setting& s : kSettings)
    if (s.kind == kind) return true;
  return false;
}

constexpr bool IsDecimal(std::string_view digits, uint32_t value) {
  if (digits.empty() || digits[0] == '0') return false;
  uint64_t read = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9' || read > UINT32_MAX) return false;
    read = read * 10 + static_cast<uint64_t>(c - '0');
  }
  return read == value;
}

constexpr bool Valid() {
  for (const Setting& s : kSettings) {
    // The builders bind each kind to a field of its type (and a choice to its enumeration), so
    // only the paths are left to check. (Function pointers are not compared here: under the
    // sanitizers they are no constants.)
    if (s.path[0] == '\0' || std::string_view(s.path).size() + kListIndexRoom > kMaxPath) return false;
    if (s.kind == Kind::TextList && (s.count == 0 || s.count > OvixTraceConfig::kDataPoints)) return false;
    // A property has a place of its own among the object's variables; a choice's says how it
    // is declared, and only a choice's does.
    if ((s.property != nullptr) != (s.position != 0)) return false;
    for (const Setting* other = &s + 1; other != std::end(kSettings); ++other)
      if (s.position != 0 && other->position == s.position) return false;
    const bool isChoice = s.kind == Kind::Choice || s.kind == Kind::ChoiceGroup;
    if (s.property != nullptr && isChoice == (s.declared == Declared::ByKind)) return false;
    if (s.role == Role::ExportName && s.kind != Kind::Text) return false;
    // A group's value is set again before its first member: it needs one after it.
    if (s.kind == Kind::ChoiceGroup) {
      bool member = false;
      for (const Setting* m = &s + 1; m != std::end(kSettings) && !member; ++m) member = m->isBelow(s.path);
      if (!member) return false;
    }
    // A numbered enumeration's texts are its prefix and the value in decimal.
    if (isChoice && s.enumeration->hasPrefix()) {
      const std::string_view prefix(s.enumeration->numberedPrefix);
      for (const EnumText& e : *s.enumeration) {
        const std::string_view text(e.text);
        if (text.substr(0, prefix.size()) != prefix || !IsDecimal(text.substr(prefix.size()), e.value)) return false;
      }
    }
  }
  // The configuration-load block assembles a trigger from its data point's row: the others of
  // the trigger lie next to it, the threshold and window below the condition's group.
  for (const Role role :
       {Role::TriggerCondition, Role::TriggerDataPoint, Role::TriggerThreshold, Role::TriggerWindow, Role::StopOnError})
    if (!Has(role)) return false;
  if (!Has(Kind::TextList)) return false;
  const Setting* condition = Find(Role::TriggerCondition);
  const Setting* dataPoint = Find(Role::TriggerDataPoint);
  const Setting* threshold = Find(Role::TriggerThreshold);
  const Setting* window = Find(Role::TriggerWindow);
  const std::string_view prefix = TriggerPrefix();
  const std::string_view conditionPath(condition->path);
  const std::string_view dataPointPath(dataPoint->path);
  if (prefix.empty() || conditionPath.substr(0, prefix.size()) != prefix) return false;
  if (conditionPath.substr(0, conditionPath.size() - LastComponent(condition->path).size()) !=
      dataPointPath.substr(0, dataPointPath.size() - LastComponent(dataPoint->path).size()))
    return false;
  return threshold->isBelow(condition->path) && window->isBelow(condition->path) &&
         Find(Role::StopOnError)->enumeration->has(kStopOnError);
}

}  // namespace detail

static_assert(detail::Valid(), "every row is bound to a field of its kind, and the trigger rows fit together");

}  // namespace Trace::SettingsSchema

#endif
