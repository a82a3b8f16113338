#include "persistence/OvixTraceConfig.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <new>
#include <utility>

#include "platform/EventLog.h"

namespace Trace {

namespace {

struct EnumText {
  uint32_t value;
  const char* text;
};

// Constant tables: nothing to build or to fail at module start.
constexpr EnumText kEvents[] = {
    {20, "ovTRACE_IN_WINDOW_EVENT"},         {30, "ovTRACE_OUT_OF_WINDOW_EVENT"},
    {40, "ovTRACE_ABOVE_THRESHOLD_EVENT"},   {50, "ovTRACE_BELOW_THRESHOLD_EVENT"},
    {24, "ovTRACE_ENTER_WINDOW_EVENT"},      {34, "ovTRACE_LEAVE_WINDOW_EVENT"},
    {44, "ovTRACE_GOES_ABOVE_WINDOW_EVENT"}, {54, "ovTRACE_GOES_BELOW_WINDOW_EVENT"},
};
constexpr EnumText kTaskClasses[] = {
    {1, "TrcCyclic_1"}, {2, "TrcCyclic_2"}, {3, "TrcCyclic_3"}, {4, "TrcCyclic_4"},
    {5, "TrcCyclic_5"}, {6, "TrcCyclic_6"}, {7, "TrcCyclic_7"}, {8, "TrcCyclic_8"},
};
constexpr EnumText kErrorReactions[] = {{10, "TrcarCONTINUE"}, {20, "TrcarSTOP"}};

template <size_t N>
const char* TextOf(const EnumText (&table)[N], uint32_t value) {
  for (const EnumText& e : table)
    if (e.value == value) return e.text;
  return nullptr;
}

template <size_t N>
bool ValueOf(const EnumText (&table)[N], const char* text, uint32_t& value, bool ignoreCase = false) {
  if (text == nullptr) return false;
  for (const EnumText& e : table) {
    if ((ignoreCase ? strcasecmp(e.text, text) : strcmp(e.text, text)) == 0) {
      value = e.value;
      return true;
    }
  }
  return false;
}

constexpr const char* kUnknown = "unknown";
constexpr const char* kGroupTrigger = "TrcTriggerSettings/TrcTriggerCondition[";
constexpr const char* kGroupDataPoint = "TrcDataPointList/TrcDataPoint[";

// Longest path: the trigger prefix, an index, "]/TrcTriggerConditionSelection/TrcThreshold".
using Path = char[128];

void TriggerPath(Path& path, uint32_t n, const char* rest) {
  snprintf(path, sizeof path, "%s%u]%s", kGroupTrigger, n, rest);
}

// Fits every enumeration text; a longer stored value does not fit and reads as unknown.
constexpr uint32_t kGroupValueSize = 64;

bool GroupValue(CosyHandle element, const char* path, char (&buffer)[kGroupValueSize]) {
  uint32_t length = 0;
  return cosyGetGroupValue(element, path, sizeof buffer, buffer, &length) != 0;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

OvixTraceConfig::OvixTraceConfig(const char* instance) noexcept
    : typeId(kTypeId),
      recordedDataName("RecordedData"),
      instance_(instance != nullptr && instance[0] != '\0' ? instance : kDefaultInstance) {}

const char* OvixTraceConfig::EventText(uint32_t value) { return TextOf(kEvents, value); }
bool OvixTraceConfig::EventValue(const char* text, uint32_t& value) { return ValueOf(kEvents, text, value); }
bool OvixTraceConfig::EventValueIgnoringCase(const char* text, uint32_t& value) {
  return ValueOf(kEvents, text, value, true);
}
const char* OvixTraceConfig::TaskClassText(uint32_t value) { return TextOf(kTaskClasses, value); }
bool OvixTraceConfig::TaskClassValue(const char* text, uint32_t& value) { return ValueOf(kTaskClasses, text, value); }
const char* OvixTraceConfig::ErrorReactionText(uint32_t value) { return TextOf(kErrorReactions, value); }
bool OvixTraceConfig::ErrorReactionValue(const char* text, uint32_t& value) {
  return ValueOf(kErrorReactions, text, value);
}

size_t OvixTraceConfig::FormatReal(float value, char (&out)[kRealTextSize + 1]) {
  const std::to_chars_result r =
      std::to_chars(out, out + kRealTextSize, static_cast<double>(value), std::chars_format::general, 6);
  // Cannot fail for a widened float at precision 6; an empty text would read back as unchanged.
  const size_t length = r.ec == std::errc() ? static_cast<size_t>(r.ptr - out) : 0;
  out[length] = '\0';
  return length;
}

bool OvixTraceConfig::ReadReal(const char* text, float& value) {
  while (IsBlank(*text)) ++text;
  // from_chars takes "-" but not "+"; strtof takes both.
  if (text[0] == '+' && text[1] != '-') ++text;
  float read = 0.0f;
  const std::from_chars_result r = std::from_chars(text, text + strlen(text), read, std::chars_format::general);
  // Infinite or NaN settings (also from an overflowing text) would poison the timing.
  if (r.ec != std::errc() || !std::isfinite(read)) return false;
  value = read;
  return true;
}

float OvixTraceConfig::ParseReal(const char* text) {
  float value = 0.0f;
  return ReadReal(text, value) ? value : 0.0f;
}

namespace {

// A stored REAL's name short enough for a logbook text beside its value: the last path
// component, with the trigger it belongs to ("TrcWindow (trigger 2)").
void RealName(const char* path, char (&name)[40]) {
  const char* last = strrchr(path, '/');
  last = last != nullptr ? last + 1 : path;
  const size_t prefix = strlen(kGroupTrigger);
  if (strncmp(path, kGroupTrigger, prefix) != 0) {
    snprintf(name, sizeof name, "%s", last);
    return;
  }
  const int digits = static_cast<int>(std::min<size_t>(strspn(path + prefix, "0123456789"), 2));
  snprintf(name, sizeof name, "%.24s (trigger %.*s)", last, digits, path + prefix);
}

}  // namespace

bool OvixTraceConfig::readRealValue(float& value, CosyHandle element, const char* path, bool negativeAllowed) {
  char buffer[21] = {};
  uint32_t length = 0;
  if (cosyGetPropertyValue(element, path, "REAL", sizeof buffer, buffer, &length) == 0 || length == 0 ||
      buffer[0] == '\0')
    return false;
  buffer[20] = '\0';
  float read = 0.0f;
  if (!ReadReal(buffer, read) || (!negativeAllowed && read < 0.0f)) {
    // Read as 0 it would quietly replace a setting; the field keeps what it had (its default).
    char name[40];
    RealName(path, name);
    LogTraceEvent(OVTRACE_E_INVALID_ARGUMENT, "Stored REAL %s unreadable: '%s', kept", name, buffer);
    return false;
  }
  value = read;
  return true;
}

bool OvixTraceConfig::readStringValue(HeapText& text, CosyHandle element, const char* path) {
  const uint32_t size = cosyGetPropertySize(element, path);
  if (size == 0) return false;
  HeapText buffer(size, '\0');
  uint32_t length = 0;
  // The length counts the characters without the zero, so a complete value has size - 1.
  if (cosyGetPropertyValue(element, path, "STRING", size, buffer.data(), &length) == 0 || length != size - 1)
    return false;
  buffer.resize(strlen(buffer.c_str()));
  text = std::move(buffer);
  return true;
}

int32_t OvixTraceConfig::writeRealValue(CosyHandle element, const char* path, float value) {
  char text[kRealTextSize + 1];
  FormatReal(value, text);
  return cosySetProperty(element, path, "REAL", text, 0);
}

void OvixTraceConfig::loadFrom(CosyHandle element) {
  readStringValue(typeId, element, "pavoOrvaneTypeID");

  Path path;
  HeapText name;
  for (uint32_t n = 1; n <= kDataPoints; ++n) {
    snprintf(path, sizeof path, "%s%u]", kGroupDataPoint, n);
    if (!readStringValue(name, element, path) || name.empty()) continue;
    HeapText* freeEntry = nullptr;
    bool known = false;
    for (HeapText& entry : dataPoints) {
      if (entry == name) known = true;
      if (freeEntry == nullptr && entry.empty()) freeEntry = &entry;
    }
    if (!known && freeEntry != nullptr) *freeEntry = name;
  }

  char value[kGroupValueSize];
  for (uint32_t n = 1; n <= startTriggers.size(); ++n) {
    StartTrigger& trigger = startTriggers[n - 1];
    TriggerPath(path, n, "/TrcTriggerDataPoint");
    readStringValue(trigger.dataPoint, element, path);
    TriggerPath(path, n, "/TrcTriggerConditionSelection");
    if (GroupValue(element, path, value)) EventValue(value, trigger.condition);
    // A negative window is the engine's to refuse, with the whole trigger it belongs to.
    TriggerPath(path, n, "/TrcTriggerConditionSelection/TrcWindow");
    readRealValue(trigger.window, element, path);
    TriggerPath(path, n, "/TrcTriggerConditionSelection/TrcThreshold");
    readRealValue(trigger.threshold, element, path);
  }

  if (GroupValue(element, "TrcTimingSettings/TrcPVTaskClass", value)) TaskClassValue(value, plcTaskClass);
  // Times and sample times are not negative; the trigger offset is (time before the trigger).
  readRealValue(totalRecordingTime, element, "TrcTimingSettings/TrcTotalRecordingTime", false);
  readRealValue(triggerOffsetTime, element, "TrcTimingSettings/TrcTriggerOffsetTime");
  readRealValue(plcSampleTime, element, "TrcTimingSettings/TrcPVTaskClass/TrcPLCSampleTime", false);
  readRealValue(drivoxSampleTime, element, "TrcTimingSettings/TrcDRIVOXSampleTime", false);

  if (readStringValue(name, element, "TrcErrorHandlingSettings/TrcErrorReactionSelection"))
    ErrorReactionValue(name.c_str(), errorReaction);

  if (readStringValue(name, element, "TrcRecordedSettings/TrcRecordedDataName") && !name.empty())
    recordedDataName = std::move(name);
}

Status OvixTraceConfig::load() {
  const CosyHandle element = cosyOpenElement(kElementName, instance_);
  if (element == 0) {
    // A missing element and a stored one that cannot be read both fail to open. Only a missing
    // one can be created; the probe is closed unsaved, so nothing is stored.
    const CosyHandle probe = cosyCreateElement(kElementName, instance_, kElementType, kElementOwner);
    if (probe == 0) return OVTRACE_E_INTERNAL;
    cosyCloseElement(probe);
    return OVTRACE_S_OK;
  }
  Status status = OVTRACE_S_OK;
  try {
    // Filled on a copy so that running out of memory half-way leaves the record whole.
    OvixTraceConfig next(*this);
    next.loadFrom(element);
    *this = std::move(next);
  } catch (const std::bad_alloc&) {
    status = OVTRACE_E_NO_MEMORY;
  }
  cosyCloseElement(element);
  return status;
}

bool OvixTraceConfig::saveTo(CosyHandle element) const {
  if (cosySetElementVersion(element, kElementVersion) == 0) return false;
  if (cosySetProperty(element, "pavoOrvaneTypeID", "STRING", kTypeId, 0) == 0) return false;

  Path path;
  cosyAddGroup(element, "TrcDataPointList", nullptr);
  for (uint32_t n = 1; n <= kDataPoints; ++n) {
    snprintf(path, sizeof path, "%s%u]", kGroupDataPoint, n);
    if (cosySetProperty(element, path, "STRING", dataPoints[n - 1].c_str(), 0) == 0) return false;
  }

  for (uint32_t n = 1; n <= startTriggers.size(); ++n) {
    const StartTrigger& trigger = startTriggers[n - 1];
    const char* condition = EventText(trigger.condition);
    if (condition == nullptr) condition = kUnknown;
    snprintf(path, sizeof path, "%s%u]", kGroupTrigger, n);
    cosyAddGroup(element, path, nullptr);
    TriggerPath(path, n, "/TrcTriggerConditionSelection");
    cosyAddGroup(element, path, condition);
    TriggerPath(path, n, "/TrcTriggerDataPoint");
    if (cosySetProperty(element, path, "STRING", trigger.dataPoint.c_str(), 0) == 0) return false;
    TriggerPath(path, n, "/TrcTriggerConditionSelection");
    if (cosySetGroupValue(element, path, condition) == 0) return false;
    TriggerPath(path, n, "/TrcTriggerConditionSelection/TrcWindow");
    if (writeRealValue(element, path, trigger.window) == 0) return false;
    TriggerPath(path, n, "/TrcTriggerConditionSelection/TrcThreshold");
    if (writeRealValue(element, path, trigger.threshold) == 0) return false;
  }

  const char* taskClass = TaskClassText(plcTaskClass);
  if (taskClass == nullptr) taskClass = TaskClassText(1);
  cosyAddGroup(element, "TrcTimingSettings", nullptr);
  cosyAddGroup(element, "TrcTimingSettings/TrcPVTaskClass", taskClass);
  if (writeRealValue(element, "TrcTimingSettings/TrcTotalRecordingTime", totalRecordingTime) == 0) return false;
  if (writeRealValue(element, "TrcTimingSettings/TrcTriggerOffsetTime", triggerOffsetTime) == 0) return false;
  if (cosySetGroupValue(element, "TrcTimingSettings/TrcPVTaskClass", taskClass) == 0) return false;
  if (writeRealValue(element, "TrcTimingSettings/TrcPVTaskClass/TrcPLCSampleTime", plcSampleTime) == 0) return false;
  if (writeRealValue(element, "TrcTimingSettings/TrcDRIVOXSampleTime", drivoxSampleTime) == 0) return false;

  const char* reaction = ErrorReactionText(errorReaction);
  cosyAddGroup(element, "TrcErrorHandlingSettings", nullptr);
  if (cosySetProperty(element, "TrcErrorHandlingSettings/TrcErrorReactionSelection", "STRING",
                      reaction != nullptr ? reaction : kUnknown, 0) == 0)
    return false;

  cosyAddGroup(element, "TrcRecordedSettings", nullptr);
  if (cosySetProperty(element, "TrcRecordedSettings/TrcRecordedDataName", "STRING", recordedDataName.c_str(), 0) == 0)
    return false;

  return cosySaveElement(element) != 0;
}

Status OvixTraceConfig::save() const {
  CosyHandle element = cosyOpenElement(kElementName, instance_);
  if (element == 0) element = cosyCreateElement(kElementName, instance_, kElementType, kElementOwner);
  if (element == 0) return OVTRACE_E_INTERNAL;
  const bool saved = saveTo(element);
  cosyCloseElement(element);
  return saved ? OVTRACE_S_OK : OVTRACE_E_INTERNAL;
}

}  // namespace Trace
