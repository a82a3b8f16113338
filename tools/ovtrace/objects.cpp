#include "objects.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/Status.h"
#include "rtapi/IecTypes.h"
#include "rtapi/ovix.h"
#include "sim/Config.h"
#include "sim/Controller.h"
#include "sim/ObjectHost.h"

namespace objects {
namespace {

using Decl = const ovix_typedecl_base_t*;
using sim::ObjectHost;

// Walking a sample series to count it stops here; a recording holds far fewer.
constexpr uint32_t kMaxCountedSamples = 1u << 20;

std::string hex(uint32_t word) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", word);
  return text;
}

// A failing status as the front end would want to see it: its word and, for the library's own
// words, their name.
std::string statusText(int32_t status) {
  const char* name = ovtrace::StatusName(status);
  return name ? hex(static_cast<uint32_t>(status)) + " " + name : hex(static_cast<uint32_t>(status));
}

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

// As many digits as the type holds (7 for REAL, 15 for LREAL), trailing zeros left out.
std::string number(double value, int digits) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*g", digits, value);
  return text;
}

const char* nameOf(Decl d) { return d->name ? d->name : "(unnamed)"; }

int32_t classifier(Decl d) { return ObjectHost::attr(d, OVIX_ATTR_CLASSIFIER); }

// The declaration of the member's type: an elementary declaration of the host or an
// enumeration group; null without one.
Decl baseOf(Decl d) {
  if (!ObjectHost::attr(d, OVIX_ATTR_HAS_BASE)) return nullptr;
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
  return "ARRAY[0.." + std::to_string(count - 1) + "] OF " + name;
}

// The integer types a value can be given in, with their range.
struct IntegerRange {
  uint32_t type;
  int64_t min;
  uint64_t max;
};
constexpr IntegerRange kIntegerRanges[] = {
    {OVIX_TYPE_SINT, INT8_MIN, INT8_MAX},   {OVIX_TYPE_INT, INT16_MIN, INT16_MAX},
    {OVIX_TYPE_DINT, INT32_MIN, INT32_MAX}, {OVIX_TYPE_LINT, INT64_MIN, INT64_MAX},
    {OVIX_TYPE_USINT, 0, UINT8_MAX},        {OVIX_TYPE_UINT, 0, UINT16_MAX},
    {OVIX_TYPE_UDINT, 0, UINT32_MAX},       {OVIX_TYPE_ULINT, 0, UINT64_MAX},
    {OVIX_TYPE_LWORD, 0, UINT64_MAX},
};

const IntegerRange* integerRange(uint32_t type) {
  for (const IntegerRange& r : kIntegerRanges)
    if (r.type == type) return &r;
  return nullptr;
}

bool isIntegerType(uint32_t type) { return integerRange(type) != nullptr; }
bool isSignedType(uint32_t type) { return isIntegerType(type) && integerRange(type)->min < 0; }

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
      return "(" + std::to_string(v.count) + " elements of " + rtapi::IecType(v.type).name + ")";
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
      out += item.empty() ? " (no item of " + std::string(nameOf(enumGroup)) + ")" : " (" + item + ")";
    }
    return out;
  }
  return std::string("(a value of type ") + rtapi::IecType(v.type).name + ")";
}

// A value series read through an iterator, as a front end reads it: from the first sample on,
// each read asking for the first sample after the one before.
std::string seriesText(ovix_instance_base_t* object, Decl d) {
  ovix_hda_iter_base_t* iter = nullptr;
  const int32_t created = ObjectHost::createIterator(object, nameOf(d), iter);
  if (created != 0 || !iter) return "no iterator (" + statusText(created) + ")";
  ovix_var_container_t v = ObjectHost::empty();
  uint64_t time = 0;
  int32_t status = ObjectHost::readHda(iter, OVIX_READ_HDA_FIRST, time, v);
  std::string out;
  if (status != 0) {
    out = "no samples (" + statusText(status) + ")";
  } else {
    const std::string first = valueText(v, nullptr);
    const uint64_t firstTime = time;
    uint32_t count = 1;
    while (count < kMaxCountedSamples && ObjectHost::readHda(iter, OVIX_READ_HDA_NEXT, time, v) == 0) ++count;
    out = std::to_string(count) + (count == 1 ? " sample" : " samples") + ", the first " + first + " at " +
          std::to_string(firstTime);
  }
  sim::objectHost().free(v);
  ObjectHost::deleteIterator(iter);
  return out;
}

std::string variableLine(ovix_instance_base_t* object, Decl d) {
  std::string line = std::string(nameOf(d)) + " : " + typeName(d);
  if (ObjectHost::attr(d, OVIX_ATTR_HDA)) return line + ", read through iterators: " + seriesText(object, d);
  ovix_var_container_t v = ObjectHost::empty();
  const int32_t status = ObjectHost::getVal(object, nameOf(d), v);
  line += status == 0 ? " = " + valueText(v, enumOf(d)) : ", read fails with " + statusText(status);
  sim::objectHost().free(v);
  return line;
}

std::string methodLine(Decl d, std::vector<Decl>& enums) {
  std::string line = std::string(nameOf(d)) + "(";
  bool first = true;
  for (const Decl arg : ObjectHost::members(d)) {
    const int32_t direction = ObjectHost::attr(arg, OVIX_ATTR_DIRECTION);
    line += first ? "" : ", ";
    line += direction == OVIX_DIRECTION_IN ? "in " : direction == OVIX_DIRECTION_OUT ? "out " : "";
    line += std::string(nameOf(arg)) + " : " + typeName(arg);
    if (const Decl group = enumOf(arg)) enums.push_back(group);
    first = false;
  }
  return line + ")";
}

void listObject(ovix_instance_base_t* object, std::ostream& out) {
  const Decl type = ObjectHost::type(object);
  out << (object->name ? object->name : "(unnamed)") << "  category "
      << quoted(object->category ? object->category : "") << ", interface "
      << (type && type->name ? quoted(type->name) : "(none)") << "\n";
  if (!type) {
    out << "  (the object declares no members)\n";
    return;
  }
  std::vector<Decl> enums;  // in order of first use
  for (const Decl m : ObjectHost::members(type)) {
    const auto c = static_cast<uint32_t>(classifier(m));
    if (c == OVIX_CLASS_VARIABLE || c == OVIX_CLASS_ARRAY_VARIABLE) {
      out << "  " << variableLine(object, m) << "\n";
      if (const Decl group = enumOf(m)) enums.push_back(group);
    } else if (c == OVIX_CLASS_METHOD) {
      out << "  " << methodLine(m, enums) << "\n";
    } else {
      out << "  " << nameOf(m) << " (a declaration of class " << c << ")\n";
    }
  }
  std::vector<Decl> listed;
  for (const Decl group : enums) {
    bool seen = false;
    for (const Decl l : listed) seen = seen || l == group;
    if (seen) continue;
    listed.push_back(group);
    out << "  enumeration " << nameOf(group) << ":";
    const char* sep = " ";
    for (const Decl item : ObjectHost::members(group)) {
      out << sep << nameOf(item) << " = " << ObjectHost::attr(item, OVIX_ATTR_BASE_WORD);
      sep = ", ";
    }
    out << "\n";
  }
}

}  // namespace

std::string list(sim::Controller& ctl, std::ostream& out) {
  sim::ObjectHost& host = ctl.objectHost();
  const size_t storageBefore = host.liveStorage();
  const std::vector<sim::PublishedObject> published = host.objects();
  out << "Objects published to the object host: " << published.size() << "\n";
  for (const sim::PublishedObject& o : published) {
    out << "\n";
    if (o.instance)
      listObject(o.instance, out);
    else
      out << "(a service without an object)\n";
  }
  const size_t storageAfter = host.liveStorage();
  if (storageAfter > storageBefore)
    return "the listing left " + std::to_string(storageAfter - storageBefore) + " blocks of host storage unfreed";
  return {};
}

namespace {

constexpr int kFailed = 1;
constexpr int kUsage = 2;
constexpr int32_t kPending = static_cast<int32_t>(0x9000FFFFu);

ovix_instance_base_t* findObject(sim::ObjectHost& host, const std::string& name, std::string& known) {
  for (const sim::PublishedObject& o : host.objects()) {
    if (!o.instance || !o.instance->name) continue;
    if (name == o.instance->name) return o.instance;
    known += (known.empty() ? "" : ", ") + std::string(o.instance->name);
  }
  return nullptr;
}

// The member of that name whose classifier is one of the wanted; why not in error.
Decl findMember(ovix_instance_base_t* object, const std::string& name, bool method, std::string& error) {
  const Decl type = ObjectHost::type(object);
  const std::string owner = object->name;
  for (const Decl m : type ? ObjectHost::members(type) : std::vector<Decl>{}) {
    if (!m->name || name != m->name) continue;
    const auto c = static_cast<uint32_t>(classifier(m));
    const bool isMethod = c == OVIX_CLASS_METHOD;
    if (isMethod == method) return m;
    error = "'" + name + "' is " + (isMethod ? "a method" : "a variable") + " of " + owner + ", not " +
            (method ? "a method" : "a variable");
    return nullptr;
  }
  error = owner + " has no " + (method ? "method" : "variable") + " '" + name + "'";
  return nullptr;
}

// The host's elementary type code of a member, 0 for an enumeration.
uint32_t typeCode(Decl d) {
  if (enumOf(d) || !baseOf(d)) return 0;
  return OVIX_HOST_CODE(static_cast<uint32_t>(ObjectHost::attr(d, OVIX_ATTR_HOST_BITS)));
}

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
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0') return false;
  value = v;
  return true;
}

// VALUE converted by the declared type of d into a container of the host; nothing, with the
// reason in error, when it does not fit.
std::optional<ovix_var_container_t> convert(Decl d, const std::string& text, std::string& error) {
  sim::ObjectHost& host = sim::objectHost();
  const std::string what = "'" + text + "' is not " + typeName(d) + " (for " + nameOf(d) + ")";
  if (isArray(d)) {
    error = std::string(nameOf(d)) + " is an array; it takes no value from the command line";
    return std::nullopt;
  }
  if (const Decl group = enumOf(d)) {
    for (const Decl item : ObjectHost::members(group))
      if (item->name && strcasecmp(item->name, text.c_str()) == 0)
        return host.makeDint(ObjectHost::attr(item, OVIX_ATTR_BASE_WORD));
    int64_t v = 0;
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
      const double v =
          text.empty() || std::isspace(static_cast<unsigned char>(text[0])) ? 0 : std::strtod(text.c_str(), &end);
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
    if (range->min < 0 ? wholeInteger(text, v) && v >= range->min && v <= static_cast<int64_t>(range->max)
                       : wholeUnsigned(text, u) && u <= range->max) {
      return host.makeInteger(code, range->min < 0 ? v : static_cast<int64_t>(u));
    }
    error = what + " (from " + std::to_string(range->min) + " to " + std::to_string(range->max) + ")";
    return std::nullopt;
  }
  error = std::string(nameOf(d)) + " is of type " + typeName(d) + ", which takes no value from the command line";
  return std::nullopt;
}

StepOutcome failed(int code, std::string what) { return StepOutcome{code, std::move(what)}; }

StepOutcome getStep(sim::Controller& ctl, const std::vector<std::string>& w, std::ostream& out) {
  std::string known, error;
  ovix_instance_base_t* object = findObject(ctl.objectHost(), w[1], known);
  if (!object) return failed(kUsage, "unknown object '" + w[1] + "' (objects: " + known + ")");
  const Decl d = findMember(object, w[2], false, error);
  if (!d) return failed(kUsage, error);
  if (ObjectHost::attr(d, OVIX_ATTR_HDA)) {
    out << variableLine(object, d) << "\n";
    return {};
  }
  ovix_var_container_t v = ObjectHost::empty();
  const int32_t status = ObjectHost::getVal(object, nameOf(d), v);
  const std::string text = valueText(v, enumOf(d));
  ctl.objectHost().free(v);
  if (status < 0) return failed(kFailed, "reading " + w[1] + "." + w[2] + " failed with " + statusText(status));
  out << nameOf(d) << " : " << typeName(d) << " = " << text << "\n";
  return {};
}

StepOutcome setStep(sim::Controller& ctl, const std::vector<std::string>& w, std::ostream& out) {
  std::string known, error;
  ovix_instance_base_t* object = findObject(ctl.objectHost(), w[1], known);
  if (!object) return failed(kUsage, "unknown object '" + w[1] + "' (objects: " + known + ")");
  const Decl d = findMember(object, w[2], false, error);
  if (!d) return failed(kUsage, error);
  std::optional<ovix_var_container_t> v = convert(d, w[3], error);
  if (!v) return failed(kUsage, error);
  const int32_t status = ObjectHost::setVal(object, nameOf(d), *v);
  const std::string text = valueText(*v, enumOf(d));
  ctl.objectHost().free(*v);
  if (status < 0) return failed(kFailed, "writing " + w[1] + "." + w[2] + " failed with " + statusText(status));
  out << nameOf(d) << " := " << text << "  -> " << statusText(status) << "\n";
  return {};
}

StepOutcome callStep(sim::Controller& ctl, const std::vector<std::string>& w, std::ostream& out) {
  std::string known, error;
  ovix_instance_base_t* object = findObject(ctl.objectHost(), w[1], known);
  if (!object) return failed(kUsage, "unknown object '" + w[1] + "' (objects: " + known + ")");
  const Decl method = findMember(object, w[2], true, error);
  if (!method) return failed(kUsage, error);
  std::vector<Decl> inputs, outputs;
  for (const Decl arg : ObjectHost::members(method))
    (ObjectHost::attr(arg, OVIX_ATTR_DIRECTION) == OVIX_DIRECTION_OUT ? outputs : inputs).push_back(arg);
  const size_t given = w.size() - 3;
  if (given > inputs.size())
    return failed(kUsage, w[2] + " takes " + std::to_string(inputs.size()) + " argument" +
                              (inputs.size() == 1 ? "" : "s") + ", " + std::to_string(given) + " given");
  std::vector<ovix_var_container_t> in;
  std::string shown;
  for (size_t k = 0; k < given; ++k) {
    std::optional<ovix_var_container_t> v = convert(inputs[k], w[3 + k], error);
    if (!v) {
      ctl.objectHost().free(in);
      return failed(kUsage, error);
    }
    shown += (k ? ", " : "") + valueText(*v, enumOf(inputs[k]));
    in.push_back(*v);
  }
  std::vector<ovix_var_container_t> outs;
  const int32_t status = ObjectHost::invoke(object, nameOf(method), in, outs, outputs.size());
  ctl.objectHost().free(in);
  std::string lines;
  for (size_t k = 0; k < outs.size() && k < outputs.size(); ++k)
    lines += "  " + std::string(nameOf(outputs[k])) + " = " + valueText(outs[k], enumOf(outputs[k])) + "\n";
  ctl.objectHost().free(outs);
  // 0x9000FFFF is a pending request, as SaveData answers while its export runs: not a failure.
  if (status < 0 && status != kPending)
    return failed(kFailed, w[1] + "." + w[2] + "(" + shown + ") failed with " + statusText(status));
  out << nameOf(method) << "(" << shown << ")  -> " << statusText(status) << "\n" << lines;
  return {};
}

}  // namespace

std::string checkStep(const std::vector<std::string>& words) {
  if (words.empty()) return "empty step";
  const std::string& verb = words[0];
  const size_t n = words.size();
  if (verb == "get") return n == 3 ? "" : "get takes NAME PROPERTY";
  if (verb == "set") return n == 4 ? "" : "set takes NAME PROPERTY VALUE";
  if (verb == "call") return n >= 3 ? "" : "call takes NAME METHOD [ARG...]";
  if (verb == "list") return n == 1 ? "" : "list takes no arguments";
  if (verb == "load") return n == 2 ? "" : "load takes FILE";
  if (verb == "run") {
    if (n != 2) return "run takes SECONDS";
    char* end = nullptr;
    const double s = std::strtod(words[1].c_str(), &end);
    if (words[1].empty() || *end != '\0' || !(s > 0) || s > kMaxRunSeconds)
      return "run: '" + words[1] + "' is not a number of seconds above 0 and up to " +
             std::to_string(static_cast<int>(kMaxRunSeconds));
    return {};
  }
  return "unknown step '" + verb + "' (get, set, call, run, list, load)";
}

StepOutcome runStep(sim::Controller& ctl, const std::vector<std::string>& words, std::ostream& out) {
  const size_t storageBefore = ctl.objectHost().liveStorage();
  StepOutcome outcome;
  const std::string& verb = words[0];
  if (verb == "get") {
    outcome = getStep(ctl, words, out);
  } else if (verb == "set") {
    outcome = setStep(ctl, words, out);
  } else if (verb == "call") {
    outcome = callStep(ctl, words, out);
  } else if (verb == "run") {
    const double seconds = std::strtod(words[1].c_str(), nullptr);
    ctl.advance(static_cast<uint64_t>(std::llround(seconds * 1e6)));
    out << "ran " << number(seconds, 15) << " s\n";
  } else if (verb == "list") {
    outcome.error = list(ctl, out);
    outcome.code = outcome.error.empty() ? 0 : kFailed;
  } else if (verb == "load") {
    if (!ctl.config().loadElement(words[1]))
      return failed(kFailed, "cannot load '" + words[1] + "': " + ctl.config().lastError());
    ctl.settle();
    out << "loaded " << words[1] << " into the configuration system\n";
  }
  if (outcome.code == 0 && ctl.objectHost().liveStorage() > storageBefore)
    return failed(kFailed, "the step left host storage unfreed");
  return outcome;
}

}  // namespace objects
