#include "persistence/OvixTraceConfig.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <new>
#include <string_view>
#include <utility>

#include "persistence/SettingsSchema.h"
#include "platform/EventLog.h"

namespace Trace {

namespace {

namespace Schema = SettingsSchema;
using Schema::Kind;
using Schema::Setting;

const char* SavedText(const Setting& s, uint32_t value) {
  const char* text = s.enumeration->textOf(value);
  return text != nullptr ? text : s.enumeration->unknownText;
}

// Longest path: a row's path and an index with its "]".
using Path = char[Schema::kMaxPath + 1];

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

const char* OvixTraceConfig::EventText(uint32_t value) { return Schema::kEvents.textOf(value); }
bool OvixTraceConfig::EventValue(const char* text, uint32_t& value) { return Schema::kEvents.valueOf(text, value); }
bool OvixTraceConfig::EventValueIgnoringCase(const char* text, uint32_t& value) {
  return Schema::kEvents.valueOf(text, value, true);
}
const char* OvixTraceConfig::TaskClassText(uint32_t value) { return Schema::kTaskClasses.textOf(value); }
bool OvixTraceConfig::TaskClassValue(const char* text, uint32_t& value) {
  return Schema::kTaskClasses.valueOf(text, value);
}
const char* OvixTraceConfig::ErrorReactionText(uint32_t value) { return Schema::kErrorReactions.textOf(value); }
bool OvixTraceConfig::ErrorReactionValue(const char* text, uint32_t& value) {
  return Schema::kErrorReactions.valueOf(text, value);
}

// Writes as "%.6g" does in the C locale, so digits beyond the sixth are lost: 0.1 gives "0.1", but
// 1234567 gives "1.23457e+06" and reads back as 1234570.
size_t OvixTraceConfig::FormatReal(float value, char (&out)[kRealTextSize + 1]) {
  const std::to_chars_result r =
      std::to_chars(out, out + kRealTextSize, static_cast<double>(value), std::chars_format::general, 6);
  // Cannot fail for a widened float at precision 6; an empty text would read back as unchanged.
  const size_t length = r.ec == std::errc() ? static_cast<size_t>(r.ptr - out) : 0;
  // to_chars writes no terminating zero.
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
  constexpr std::string_view kTrigger = Schema::TriggerPrefix();
  const size_t prefix = kTrigger.size();
  if (strncmp(path, kTrigger.data(), prefix) != 0) {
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

// Asks for the size, then reads into a buffer of just that size; "Abc" has size 4 and length 3. If
// the two calls disagree, text stays as it was. A stored empty text counts as read, so callers
// that need a name test for that themselves.
bool OvixTraceConfig::readStringValue(HeapText& text, CosyHandle element, const char* path) {
  const uint32_t size = cosyGetPropertySize(element, path);
  if (size == 0) return false;
  HeapText buffer(size, '\0');
  uint32_t length = 0;
  // The length counts the characters without the zero, so a complete value has size - 1.
  if (cosyGetPropertyValue(element, path, "STRING", size, buffer.data(), &length) == 0 || length != size - 1)
    return false;
  // Cuts at the first zero, so that size() and comparisons see the same text as c_str().
  buffer.resize(strlen(buffer.c_str()));
  text = std::move(buffer);
  return true;
}

int32_t OvixTraceConfig::writeRealValue(CosyHandle element, const char* path, float value) {
  char text[kRealTextSize + 1];
  FormatReal(value, text);
  return cosySetProperty(element, path, "REAL", text, 0);
}

void OvixTraceConfig::loadList(const Setting& list, CosyHandle element) {
  Path path;
  HeapText name;
  for (uint32_t n = 1; n <= list.count; ++n) {
    snprintf(path, sizeof path, "%s%u]", list.path, n);
    if (!readStringValue(name, element, path) || name.empty()) continue;
    HeapText* freeEntry = nullptr;
    bool known = false;
    for (uint32_t i = 0; i < list.count; ++i) {
      HeapText& entry = list.text(*this, i);
      if (entry == name) known = true;
      if (freeEntry == nullptr && entry.empty()) freeEntry = &entry;
    }
    if (!known && freeEntry != nullptr) *freeEntry = name;
  }
}

void OvixTraceConfig::loadFrom(CosyHandle element) {
  HeapText text;
  char value[kGroupValueSize];
  for (const Setting& s : Schema::kSettings) {
    switch (s.kind) {
      case Kind::Group:
        break;
      case Kind::Text:
        if (!s.has(Schema::kKeepWhenEmpty))
          readStringValue(s.text(*this, 0), element, s.path);
        else if (readStringValue(text, element, s.path) && !text.empty())
          s.text(*this, 0) = std::move(text);
        break;
      case Kind::Real:
        readRealValue(s.real(*this), element, s.path, !s.has(Schema::kNotNegative));
        break;
      case Kind::Choice:
        if (readStringValue(text, element, s.path)) s.enumeration->valueOf(text.c_str(), s.choice(*this));
        break;
      case Kind::ChoiceGroup:
        if (GroupValue(element, s.path, value)) s.enumeration->valueOf(value, s.choice(*this));
        break;
      case Kind::TextList:
        loadList(s, element);
        break;
    }
  }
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
  // The rows reach the fields for reading and writing alike; a save only reads them.
  OvixTraceConfig& fields = const_cast<OvixTraceConfig&>(*this);
  // A group with a value gets it again before its first member: the group may exist already.
  const Setting* valuedGroup = nullptr;
  const char* groupValue = nullptr;
  Path path;
  for (const Setting& s : Schema::kSettings) {
    if (valuedGroup != nullptr && s.isBelow(valuedGroup->path)) {
      if (cosySetGroupValue(element, valuedGroup->path, groupValue) == 0) return false;
      valuedGroup = nullptr;
    }
    switch (s.kind) {
      case Kind::Group:
        cosyAddGroup(element, s.path, nullptr);
        break;
      case Kind::Text: {
        const char* text = s.fixedText != nullptr ? s.fixedText : s.text(fields, 0).c_str();
        if (cosySetProperty(element, s.path, "STRING", text, 0) == 0) return false;
        break;
      }
      case Kind::Real:
        if (writeRealValue(element, s.path, s.real(fields)) == 0) return false;
        break;
      case Kind::Choice:
        if (cosySetProperty(element, s.path, "STRING", SavedText(s, s.choice(fields)), 0) == 0) return false;
        break;
      case Kind::ChoiceGroup:
        groupValue = SavedText(s, s.choice(fields));
        cosyAddGroup(element, s.path, groupValue);
        valuedGroup = &s;
        break;
      case Kind::TextList:
        // Every entry, the empty ones too, so that no earlier entry is left over.
        for (uint32_t n = 1; n <= s.count; ++n) {
          snprintf(path, sizeof path, "%s%u]", s.path, n);
          if (cosySetProperty(element, path, "STRING", s.text(fields, n - 1).c_str(), 0) == 0) return false;
        }
        break;
    }
  }
  return cosySaveElement(element) != 0;
}

// Reuses the element when it opens and creates it otherwise. It is closed whether or not saveTo
// succeeded.
Status OvixTraceConfig::save() const {
  CosyHandle element = cosyOpenElement(kElementName, instance_);
  if (element == 0) element = cosyCreateElement(kElementName, instance_, kElementType, kElementOwner);
  if (element == 0) return OVTRACE_E_INTERNAL;
  const bool saved = saveTo(element);
  cosyCloseElement(element);
  return saved ? OVTRACE_S_OK : OVTRACE_E_INTERNAL;
}

}  // namespace Trace
