#include "objects.h"

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "platform/Status.h"
#include "rtapi/IecTypes.h"
#include "rtapi/ovix.h"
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

}  // namespace objects
