#include "declarations.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "ovtrace/OvTraceStatus.h"
#include "rtapi/IecTypes.h"
#include "rtapi/ovix.h"
#include "sim/ObjectHost.h"

namespace decl {

using sim::ObjectHost;

std::string hex(uint32_t word) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", word);
  return text;
}

// A word that StatusName has no name for is shown as its hex digits alone.
std::string statusText(int32_t status) {
  const char* name = ovtrace::StatusName(status);
  return name ? hex(static_cast<uint32_t>(status)) + " " + name : hex(static_cast<uint32_t>(status));
}

// text must not be null. Only bytes below 0x20 become escapes (a tab gives \x09); bytes from 0x80
// up pass unchanged, so UTF-8 text stays readable.
std::string quoted(const char* text) {
  std::string out = "\"";
  for (const char* c = text; *c; ++c) {
    const unsigned char u = static_cast<unsigned char>(*c);
    if (*c == '"' || *c == '\\') {
      out += '\\';
      out += *c;
    } else if (u < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02X", u);
      out += esc;
    } else {
      out += *c;
    }
  }
  return out + "\"";
}

// The digits are significant ones, which hides the noise of widening a REAL: 0.1f is about
// 0.100000001490116 as a double, but prints as 0.1 with 7 digits.
std::string number(double value, int digits) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*g", digits, value);
  return text;
}

const char* nameOf(Decl d) { return d->name ? d->name : "(unnamed)"; }

int32_t classifier(Decl d) { return ObjectHost::attr(d, OVIX_ATTR_CLASSIFIER); }

Decl baseOf(Decl d) {
  // itemOf reads the same base word as an item's number, so it is taken for an address only once
  // this attribute says there is a base.
  if (!ObjectHost::attr(d, OVIX_ATTR_HAS_BASE)) return nullptr;
  // The step through uint32_t keeps an address with its top bit set from being sign-extended:
  // 0x80001000 must not widen to 0xFFFFFFFF80001000.
  const auto word = static_cast<uint32_t>(ObjectHost::attr(d, OVIX_ATTR_BASE_WORD));
  return reinterpret_cast<Decl>(static_cast<uintptr_t>(word));
}

Decl enumOf(Decl d) {
  const Decl base = baseOf(d);
  return base && classifier(base) == static_cast<int32_t>(OVIX_CLASS_ENUM_GROUP) ? base : nullptr;
}

bool isArray(Decl d) {
  const auto c = static_cast<uint32_t>(classifier(d));
  return c == OVIX_CLASS_ARRAY_VARIABLE || c == OVIX_CLASS_ARRAY_ARGUMENT;
}

std::string typeName(Decl d) {
  std::string name;
  if (const Decl group = enumOf(d)) {
    name = nameOf(group);
  } else if (baseOf(d)) {
    // The host's bits of the elementary type, which every member copies from its base.
    const auto bits = static_cast<uint32_t>(ObjectHost::attr(d, OVIX_ATTR_HOST_BITS));
    name = rtapi::IecType(OVIX_HOST_CODE(bits)).name;
  } else {
    name = "(no type)";
  }
  if (!isArray(d)) return name;
  const int32_t count = ObjectHost::attr(d, OVIX_ATTR_ELEMENT_COUNT);
  // The count is a number of elements and the bound is inclusive, so 10 elements read ARRAY[0..9].
  return "ARRAY[0.." + std::to_string(count - 1) + "] OF " + name;
}

namespace {

// min is signed and max unsigned because no single 64-bit type holds both the lowest LINT and the
// highest ULINT. A type without a row here is no integer to convert and to the array branch of
// valueText.
constexpr IntegerRange kIntegerRanges[] = {
    {OVIX_TYPE_SINT, INT8_MIN, INT8_MAX},   {OVIX_TYPE_INT, INT16_MIN, INT16_MAX},
    {OVIX_TYPE_DINT, INT32_MIN, INT32_MAX}, {OVIX_TYPE_LINT, INT64_MIN, INT64_MAX},
    {OVIX_TYPE_USINT, 0, UINT8_MAX},        {OVIX_TYPE_UINT, 0, UINT16_MAX},
    {OVIX_TYPE_UDINT, 0, UINT32_MAX},       {OVIX_TYPE_ULINT, 0, UINT64_MAX},
    {OVIX_TYPE_LWORD, 0, UINT64_MAX},
};

}  // namespace

const IntegerRange* integerRange(uint32_t type) {
  for (const IntegerRange& r : kIntegerRanges)
    if (r.type == type) return &r;
  return nullptr;
}

bool isIntegerType(uint32_t type) { return integerRange(type) != nullptr; }
// The first test also guards the second, as integerRange returns null for other types.
bool isSignedType(uint32_t type) { return isIntegerType(type) && integerRange(type)->min < 0; }

// The first named item with the number wins when several share it; unnamed items are passed over.
std::string itemOf(Decl group, int64_t value) {
  for (const Decl item : ObjectHost::members(group))
    if (ObjectHost::attr(item, OVIX_ATTR_BASE_WORD) == value && item->name) return item->name;
  return {};
}

std::string valueText(const ovix_var_container_t& v, Decl enumGroup) {
  if (v.type >= OVIX_TYPE_EMPTY) return "(no value)";
  if (v.flags & OVIX_FLAG_ARRAY) {
    std::string out = "[";
    if (const auto texts = ObjectHost::readStringArray(v)) {
      // out starts as "[", so a size above 1 means that an element is already written and a comma
      // is due.
      for (const std::string& t : *texts) out += (out.size() > 1 ? ", " : "") + quoted(t.c_str());
    } else if (const auto values = ObjectHost::readLRealArray(v)) {
      for (const double x : *values) out += (out.size() > 1 ? ", " : "") + number(x, 15);
    } else if (isIntegerType(v.type) && (v.value.elements || v.count == 0)) {
      // Integer elements are 8 bytes each, signed or not by the type.
      const auto* words = static_cast<const uint64_t*>(v.value.elements);
      for (uint16_t k = 0; k < v.count; ++k)
        out += (out.size() > 1 ? ", " : "") +
               (isSignedType(v.type) ? std::to_string(static_cast<int64_t>(words[k])) : std::to_string(words[k]));
    } else {
      std::string what = "(";  // built step by step: GCC 12 misjudges "(" + std::string at -O3
      what += std::to_string(v.count);
      what += " elements of ";
      what += rtapi::IecType(v.type).name;
      return what + ")";
    }
    return out + "]";
  }
  switch (v.type) {
    case OVIX_TYPE_STRING:
      return v.value.str ? quoted(v.value.str) : "(no text)";
    case OVIX_TYPE_BOOL:
      return v.value.u8 ? "TRUE" : "FALSE";
    case OVIX_TYPE_REAL:
      return number(v.value.r32, 7);
    case OVIX_TYPE_LREAL:
      return number(v.value.r64, 15);
  }
  if (const auto integer = ObjectHost::readInteger(v)) {
    std::string out = std::to_string(*integer);
    if (enumGroup) {
      const std::string item = itemOf(enumGroup, *integer);
      // For a group with HOLDING = 1, the value 1 reads "1 (HOLDING)"; a number without an item is
      // still shown, with a note naming the group.
      out += item.empty() ? " (no item of " + std::string(nameOf(enumGroup)) + ")" : " (" + item + ")";
    }
    return out;
  }
  return std::string("(a value of type ") + rtapi::IecType(v.type).name + ")";
}

// known is appended to, not cleared, and after a match it holds just the names passed on the way,
// so it is a full list only when null is returned.
ovix_instance_base_t* findObject(sim::ObjectHost& host, const std::string& name, std::string& known) {
  for (const sim::PublishedObject& o : host.objects()) {
    if (!o.instance || !o.instance->name) continue;
    if (name == o.instance->name) return o.instance;
    known += (known.empty() ? "" : ", ") + std::string(o.instance->name);
  }
  return nullptr;
}

Decl findMember(ovix_instance_base_t* object, const std::string& name, bool method, std::string& error) {
  const Decl type = ObjectHost::type(object);
  // The object's name must not be null here; findObject returns only named objects.
  const std::string owner = object->name;
  for (const Decl m : type ? ObjectHost::members(type) : std::vector<Decl>{}) {
    if (!m->name || name != m->name) continue;
    const auto c = static_cast<uint32_t>(classifier(m));
    const bool isMethod = c == OVIX_CLASS_METHOD;
    // The first member of that name decides: if it is of the wrong kind, the search ends with an
    // error that says so. Whatever is not classified as a method counts as a variable.
    if (isMethod == method) return m;
    error = "'" + name + "' is ";
    error += isMethod ? "a method" : "a variable";
    error += " of " + owner + ", not ";
    error += method ? "a method" : "a variable";
    return nullptr;
  }
  error = owner + " has no " + (method ? "method" : "variable") + " '" + name + "'";
  return nullptr;
}

uint32_t typeCode(Decl d) {
  if (enumOf(d) || !baseOf(d)) return 0;
  return OVIX_HOST_CODE(static_cast<uint32_t>(ObjectHost::attr(d, OVIX_ATTR_HOST_BITS)));
}

namespace {

// Base 0 lets strtoll take 0x1F as 31 and 010 as 8. It would skip leading blanks, hence the test
// before it, and it reports overflow only through errno, which must be cleared first. value is
// written only on success.
bool wholeInteger(const std::string& text, int64_t& value) {
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0') return false;
  value = v;
  return true;
}

bool wholeUnsigned(const std::string& text, uint64_t& value) {
  // strtoull accepts "-1" and wraps it to 18446744073709551615, so the text has to begin with a
  // digit; this refuses "+5" too.
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0') return false;
  value = v;
  return true;
}

}  // namespace

std::optional<ovix_var_container_t> convert(Decl d, const std::string& text, std::string& error) {
  sim::ObjectHost& host = sim::objectHost();
  const std::string what = "'" + text + "' is not " + typeName(d) + " (for " + nameOf(d) + ")";
  // Arrays are turned away first, because typeCode reports the type of their elements and the text
  // would be parsed as a single value.
  if (isArray(d)) {
    error = std::string(nameOf(d)) + " is an array; it takes no value from the command line";
    return std::nullopt;
  }
  if (const Decl group = enumOf(d)) {
    for (const Decl item : ObjectHost::members(group))
      if (item->name && strcasecmp(item->name, text.c_str()) == 0)
        return host.makeDint(ObjectHost::attr(item, OVIX_ATTR_BASE_WORD));
    int64_t v = 0;
    // Item names are tried before numbers. A number need not belong to an item, but has to fit the
    // DINT that carries it.
    if (wholeInteger(text, v) && v >= INT32_MIN && v <= INT32_MAX) return host.makeDint(static_cast<int32_t>(v));
    std::string items;
    for (const Decl item : ObjectHost::members(group)) items += (items.empty() ? "" : ", ") + std::string(nameOf(item));
    error = what + ": use an item (" + items + ") or a number";
    return std::nullopt;
  }
  const uint32_t code = typeCode(d);
  switch (code) {
    case OVIX_TYPE_STRING:
      return host.makeString(text);
    case OVIX_TYPE_BOOL:
      if (strcasecmp(text.c_str(), "TRUE") == 0 || text == "1") return host.makeBool(true);
      if (strcasecmp(text.c_str(), "FALSE") == 0 || text == "0") return host.makeBool(false);
      error = what + ": use TRUE, FALSE, 1 or 0";
      return std::nullopt;
    case OVIX_TYPE_REAL:
    case OVIX_TYPE_LREAL: {
      char* end = nullptr;
      errno = 0;
      // For empty text or a leading blank, end stays null, so the test below refuses it and the 0
      // is not used.
      const double v =
          text.empty() || std::isspace(static_cast<unsigned char>(text[0])) ? 0 : std::strtod(text.c_str(), &end);
      // strtod also reads "inf" and "nan", which isfinite rejects. The FLT_MAX limit keeps the
      // later cast to float in range: 1e39 is refused for REAL but fits LREAL.
      const bool fits =
          end && *end == '\0' && std::isfinite(v) && errno == 0 && (code == OVIX_TYPE_LREAL || std::fabs(v) <= FLT_MAX);
      if (!fits) {
        error = what;
        return std::nullopt;
      }
      return code == OVIX_TYPE_REAL ? host.makeReal(static_cast<float>(v)) : host.makeLReal(v);
    }
  }
  if (const IntegerRange* range = integerRange(code)) {
    int64_t v = 0;
    uint64_t u = 0;
    // The sign of min picks the parser, so the full ULINT range can be read. For SINT, "200"
    // parses but exceeds 127 and is refused.
    if (range->min < 0 ? wholeInteger(text, v) && v >= range->min && v <= static_cast<int64_t>(range->max)
                       : wholeUnsigned(text, u) && u <= range->max) {
      // An unsigned value above INT64_MAX travels as the same 64 bits in a signed word,
      // 18446744073709551615 as -1; the type code passed along tells how to read it.
      return host.makeInteger(code, range->min < 0 ? v : static_cast<int64_t>(u));
    }
    error = what + " (from " + std::to_string(range->min) + " to " + std::to_string(range->max) + ")";
    return std::nullopt;
  }
  error = std::string(nameOf(d)) + " is of type " + typeName(d) + ", which takes no value from the command line";
  return std::nullopt;
}

}  // namespace decl
