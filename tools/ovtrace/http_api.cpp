#include "http_api.h"

#include "download_routes.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "declarations.h"
#include "http_routes.h"
#include "ovtrace/OvTraceCompleteness.h"
#include "ovtrace/OvTraceStatus.h"
#include "persistence/SettingsSchema.h"
#include "rtapi/IecTypes.h"
#include "rtapi/ovix.h"
#include "sim/Controller.h"
#include "sim/FileSystem.h"
#include "sim/Logbooks.h"
#include "sim/ObjectHost.h"

namespace httpapi {

using json = nlohmann::json;
using namespace decl;
using sim::ObjectHost;

namespace fs = std::filesystem;

namespace {

// The records object's method that hands out a series in pieces (inputs: data point, count,
// time stamp to continue above; outputs: values, time stamps).
constexpr const char* kSeriesMethod = "GetRecordedDataArray";
// The trace object's event list: four arrays of texts, entry k of each is one event.
constexpr const char* kEventArrays[] = {"strArraySeverity", "strArrayEventID", "strArrayTime", "strArrayDescription"};
// Runs parallel to kEventArrays: events() stores column c under kEventKeys[c], so a change to the
// order or length of one array must be made in the other too.
constexpr const char* kEventKeys[] = {"severity", "id", "time", "text"};
// A request that runs on (its outcome follows in the event list): no failure to explain.
constexpr int32_t kPending = static_cast<int32_t>(0x9000FFFFu);

// A failure the handler answers with an HTTP status and {"error": what}.
struct Refused {
  int status;
  std::string what;
};

// With the charset named, the server does not compress the answer: the series of a recording
// run to megabytes, which compress far slower than 127.0.0.1 carries them.
constexpr const char* kJsonType = "application/json; charset=utf-8";

// JSON text of a value whose strings may come from anywhere (a file name on the device, a
// stored setting, a name in the URL): bytes that are not UTF-8 become U+FFFD, where the
// default would throw and turn the answer into an error.
std::string dumped(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

void answer(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(dumped(body), kJsonType);
}

// True when text is well-formed UTF-8: no stray or missing continuation byte, no overlong
// form, no surrogate, nothing above U+10FFFF.
bool isUtf8(const std::string& text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  while (p < end) {
    const unsigned char c = *p++;
    if (c < 0x80) continue;
    size_t more = 0;
    uint32_t cp = 0, least = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      more = 1, cp = c & 0x1F, least = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      more = 2, cp = c & 0x0F, least = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      more = 3, cp = c & 0x07, least = 0x10000;
    } else {
      return false;
    }
    if (static_cast<size_t>(end - p) < more) return false;
    for (size_t k = 0; k < more; ++k, ++p) {
      if ((*p & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (*p & 0x3F);
    }
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  }
  return true;
}

// True when the JSON text nests arrays and objects deeper than `limit`. A scan of its own,
// before the parser: a deep enough value would overflow a server thread's stack in what
// copies, prints or destroys it recursively. Brackets within strings do not count.
bool nestedDeeper(const std::string& body, size_t limit) {
  size_t depth = 0;
  bool inString = false;
  for (size_t k = 0; k < body.size(); ++k) {
    const char c = body[k];
    if (inString) {
      if (c == '\\')
        ++k;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

// Takes the host type code out of the packed host-bits attribute and names it, whereas typeName
// gives the type as declared. For an enumeration the two therefore differ.
json elementaryName(Decl d) {
  const auto bits = static_cast<uint32_t>(ObjectHost::attr(d, OVIX_ATTR_HOST_BITS));
  return rtapi::IecType(OVIX_HOST_CODE(bits)).name;
}

json enumerationJson(Decl group) {
  json items = json::array();
  for (const Decl item : ObjectHost::members(group))
    items.push_back({{"name", nameOf(item)}, {"value", ObjectHost::attr(item, OVIX_ATTR_BASE_WORD)}});
  return {{"name", nameOf(group)}, {"items", items}};
}

// What a variable or an argument declares about its type.
json typeJson(Decl d) {
  json out = {{"name", nameOf(d)}, {"type", typeName(d)}, {"iecType", elementaryName(d)}};
  if (isArray(d)) out["elements"] = ObjectHost::attr(d, OVIX_ATTR_ELEMENT_COUNT);
  if (const Decl group = enumOf(d)) out["enumeration"] = enumerationJson(group);
  return out;
}

double realValue(float v) {
  // The digits the type holds, so that 0.1 reads as 0.1 and not as the float's binary value.
  return std::strtod(number(v, 7).c_str(), nullptr);
}

// A container's value as typed JSON; enumeration values are numbers.
json valueJson(const ovix_var_container_t& v) {
  // Relies on the order of the type codes: OVIX_TYPE_EMPTY and the codes above it carry no value
  // to show and become null.
  if (v.type >= OVIX_TYPE_EMPTY) return nullptr;
  if (v.flags & OVIX_FLAG_ARRAY) {
    // The first reader that yields a result decides the element type. An array that neither of
    // them takes and that is not an integer array with elements ends as [].
    if (const auto texts = ObjectHost::readStringArray(v)) return *texts;
    if (const auto values = ObjectHost::readLRealArray(v)) return *values;
    json out = json::array();
    if (isIntegerType(v.type) && v.value.elements) {
      // Integer elements are read as 64-bit words whatever their declared width. A word with all
      // bits set is written as -1 for a signed type and as 18446744073709551615 for an unsigned
      // one.
      const auto* words = static_cast<const uint64_t*>(v.value.elements);
      for (uint16_t k = 0; k < v.count; ++k)
        isSignedType(v.type) ? out.push_back(static_cast<int64_t>(words[k])) : out.push_back(words[k]);
    }
    return out;
  }
  switch (v.type) {
    case OVIX_TYPE_STRING:
      return v.value.str ? json(v.value.str) : json(nullptr);
    case OVIX_TYPE_BOOL:
      return v.value.u8 != 0;
    case OVIX_TYPE_REAL:
      // JSON has no notation for NaN or infinity, so both become null here and for LREAL below.
      return std::isfinite(v.value.r32) ? json(realValue(v.value.r32)) : json(nullptr);
    case OVIX_TYPE_LREAL:
      return std::isfinite(v.value.r64) ? json(v.value.r64) : json(nullptr);
  }
  if (const auto integer = ObjectHost::readInteger(v)) {
    // Casting back to unsigned keeps a 64-bit value with its top bit set from being printed as a
    // negative number.
    if (!isSignedType(v.type) && isIntegerType(v.type)) return static_cast<uint64_t>(*integer);
    return *integer;
  }
  return nullptr;
}

// A JSON value converted by the declared type of d into a container of the host (freed by the
// caller); the same rules as on the command line, and the JSON kind must suit the type.
ovix_var_container_t toContainer(Decl d, const json& value) {
  const std::string what = std::string("'") + nameOf(d) + "' takes " + typeName(d) + ", not " + dumped(value);
  if (isArray(d)) {
    sim::ObjectHost& host = sim::objectHost();
    const uint32_t code = typeCode(d);
    if (!value.is_array()) throw Refused{400, what};
    if (code == OVIX_TYPE_STRING &&
        std::all_of(value.begin(), value.end(), [](const json& e) { return e.is_string(); }))
      return host.makeStringArray(value.get<std::vector<std::string>>());
    if (code == OVIX_TYPE_LREAL && std::all_of(value.begin(), value.end(), [](const json& e) { return e.is_number(); }))
      return host.makeLRealArray(value.get<std::vector<double>>());
    throw Refused{400, what};
  }
  std::string given;
  const uint32_t code = typeCode(d);
  if (enumOf(d)) {
    if (value.is_string())
      given = value.get<std::string>();
    else if (value.is_number_integer())
      given = value.dump();
    else
      throw Refused{400, what + " (an item's name or number)"};
  } else if (code == OVIX_TYPE_STRING) {
    if (!value.is_string()) throw Refused{400, what};
    given = value.get<std::string>();
  } else if (code == OVIX_TYPE_BOOL) {
    if (value.is_boolean())
      given = value.get<bool>() ? "TRUE" : "FALSE";
    else if (value.is_number_integer())
      given = value.dump();
    else
      throw Refused{400, what};
  } else {
    if (!value.is_number()) throw Refused{400, what};
    given = value.dump();
  }
  std::string error;
  std::optional<ovix_var_container_t> v = convert(d, given, error);
  if (!v) throw Refused{400, error};
  return *v;
}

// A container that frees itself.
struct Held {
  // Starts as the host's empty container, so the destructor has a defined value to hand to free
  // even if no host call ever fills it.
  ovix_var_container_t v = ObjectHost::empty();
  Held() = default;
  explicit Held(ovix_var_container_t value) : v(value) {}
  ~Held() { sim::objectHost().free(v); }
  // A copy would hold the same storage pointer, and both destructors would free it.
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
};

// Owns a list that grows one container at a time. If converting the third argument throws, the
// first two are still released while the stack unwinds.
struct HeldList {
  std::vector<ovix_var_container_t> v;
  ~HeldList() { sim::objectHost().free(v); }
};

std::optional<uint64_t> unsignedParam(const httplib::Request& req, const char* name) {
  if (!req.has_param(name)) return std::nullopt;
  const std::string text = req.get_param_value(name);
  uint64_t value = 0;
  // Only digits are let through, because strtoull would accept "-1" and wrap it to a huge value.
  // The largest 64-bit value, 18446744073709551615, has 20 digits, which sets the length bound; a
  // parameter that is present but empty is refused, while an absent one lets the caller choose the
  // default.
  if (text.empty() || text.size() > 20 || !std::all_of(text.begin(), text.end(), ::isdigit))
    throw Refused{400, std::string("'") + name + "' is not a whole number: '" + text + "'"};
  // strtoull sets errno on overflow but does not clear it on success, so an older error would
  // otherwise be taken for this one. 99999999999999999999 passes the length check and is caught
  // here.
  errno = 0;
  value = std::strtoull(text.c_str(), nullptr, 10);
  if (errno != 0) throw Refused{400, std::string("'") + name + "' is too large: '" + text + "'"};
  return value;
}

json parseBody(const httplib::Request& req) {
  if (nestedDeeper(req.body, kMaxDepth))
    throw Refused{400, "the body is nested deeper than " + std::to_string(kMaxDepth) + " levels"};
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded()) throw Refused{400, "the body is not JSON"};
  if (!body.is_object()) throw Refused{400, "the body is not a JSON object"};
  return body;
}

// A relative name of a file in the device's folder: no absolute name, no "..", no empty part.
bool plainRelative(const std::string& path) {
  // A NUL character would end the name early for the system's file calls, although the checks here
  // saw the whole string.
  if (path.empty() || path.front() == '/' || path.find('\\') != std::string::npos ||
      path.find('\0') != std::string::npos)
    return false;
  std::stringstream parts(path);
  for (std::string part; std::getline(parts, part, '/');)
    if (part.empty() || part == "." || part == "..") return false;
  // getline yields no empty last part for "a/b/", only "a" and "b", so the trailing slash needs
  // its own test. The empty part inside "a//b" is caught in the loop.
  return path.back() != '/';
}

// Looks at the last extension only and respects case: "log.csv.gz" is application/gzip, while
// "LOG.CSV" falls through to application/octet-stream.
const char* contentType(const std::string& path) {
  const std::string ext = fs::path(path).extension().string();
  if (ext == ".csv") return "text/csv";
  if (ext == ".gz") return "application/gzip";
  if (ext == ".xml") return "application/xml";
  if (ext == ".txt") return "text/plain";
  return "application/octet-stream";
}

}  // namespace

std::string newToken() {
  std::random_device random;  // the system's random source (/dev/urandom)
  static const char digits[] = "0123456789abcdef";
  std::string token;
  // Eight 32-bit words with four bytes each and two digits per byte make 64 characters. Bytes are
  // taken from the low end, so 0x12345678 is written as 78563412.
  for (int k = 0; k < 8; ++k) {
    uint32_t word = random();
    for (int n = 0; n < 4; ++n, word >>= 8) {
      token += digits[(word >> 4) & 0xF];
      token += digits[word & 0xF];
    }
  }
  return token;
}

bool sameToken(const std::string& given, const std::string& expected) {
  // Every character of the expected token is looked at, whatever the given one holds.
  unsigned char diff = given.size() == expected.size() ? 0 : 1;
  for (size_t k = 0; k < expected.size(); ++k)
    diff |= static_cast<unsigned char>(expected[k] ^ (k < given.size() ? given[k] : 0));
  // An absent header reads as an empty string, so an empty expected token must match nothing;
  // otherwise a server started without a token would accept every changing request.
  return diff == 0 && !expected.empty();
}

bool splitHost(const std::string& text, std::string& name, int& port) {
  std::string host = text;
  port = 0;
  size_t colon = std::string::npos;
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string::npos || close < 3) return false;
    if (close + 1 < host.size()) {
      if (host[close + 1] != ':') return false;
      colon = close + 1;
    }
    if (!std::all_of(host.begin() + 1, host.begin() + static_cast<std::ptrdiff_t>(close),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'; }))
      return false;
  } else {
    colon = host.find(':');
    const std::string bare = host.substr(0, colon);
    if (bare.empty() || bare.size() > 253 || bare.back() == '.' || bare.front() == '.' ||
        bare.find("..") != std::string::npos || !std::all_of(bare.begin(), bare.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.';
        }))
      return false;
  }
  if (colon != std::string::npos) {
    const std::string digits = host.substr(colon + 1);
    if (digits.empty() || digits.size() > 5 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    port = std::stoi(digits);
    if (port < 1 || port > 65535) return false;
    host.resize(colon);
  }
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  name = host;
  return true;
}

struct Api::Impl {
  sim::Controller& ctl;
  Settings settings;
  std::mutex mutex;  // every host call

  // The accepted Host names: a port of 0 stands for the one a request came in on.
  std::vector<std::pair<std::string, int>> hosts;
  RouteContext routes{ctl, mutex, settings};  // of the route groups in files of their own

  Impl(sim::Controller& controller, Settings s) : ctl(controller), settings(std::move(s)) {
    for (const std::string& h : settings.hosts) {
      std::string name;
      int port = 0;
      if (splitHost(h, name, port)) hosts.emplace_back(name, port);
    }
  }

  // True when `host` (a Host header, or the part of an Origin after http://) names this server
  // for a request that came in on req's local address and port. Without a port it names port 80.
  bool servesHost(const httplib::Request& req, const std::string& host) const {
    std::string name;
    int port = 0;
    if (!splitHost(host, name, port)) return false;
    if (port == 0) port = 80;
    const auto is = [&](const std::string& n, int p) { return name == n && port == (p ? p : req.local_port); };
    if (is("127.0.0.1", 0) || is("localhost", 0) || (req.local_addr == "::1" && is("[::1]", 0))) return true;
    return std::any_of(hosts.begin(), hosts.end(), [&](const auto& h) { return is(h.first, h.second); });
  }

  // Why a request may not go on to its route, with the HTTP status; nullopt when it may.
  std::optional<Refused> refusal(const httplib::Request& req) const {
    if (!req.has_header("Host")) return Refused{400, "the request names no Host"};
    const std::string host = req.get_header_value("Host");
    if (!servesHost(req, host)) return Refused{421, "this server does not answer for the Host '" + host + "'"};
    if (req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS") return std::nullopt;
    // A browser names the page a write comes from; one from another site is refused, whatever
    // it carries. Clients other than browsers send no Origin.
    if (req.has_header("Origin")) {
      const std::string origin = req.get_header_value("Origin");
      const std::string scheme = "http://";
      const bool same = origin.size() > scheme.size() && origin.compare(0, scheme.size(), scheme) == 0 &&
                        servesHost(req, origin.substr(scheme.size()));
      if (!same) return Refused{403, "a change from another site (Origin '" + origin + "') is refused"};
    }
    if (!sameToken(req.get_header_value(kTokenHeader), settings.token))
      return Refused{403, std::string("missing or wrong access token (header ") + kTokenHeader + ")"};
    return std::nullopt;
  }

  // Throws instead of returning null, so the callers use the result unchecked. The names collected
  // during the search go into the 404 text.
  ovix_instance_base_t* object(const std::string& name) {
    std::string known;
    ovix_instance_base_t* o = findObject(ctl.objectHost(), name, known);
    if (!o) throw Refused{404, "unknown object '" + name + "' (objects: " + known + ")"};
    return o;
  }

  Decl member(ovix_instance_base_t* o, const std::string& name, bool method) {
    std::string error;
    const Decl d = findMember(o, name, method, error);
    if (!d) throw Refused{404, error};
    return d;
  }

  // The status word with its name and, for a failure, the library's newest logbook entry.
  json status(int32_t word) {
    json out = {{"status", word}, {"statusHex", hex(static_cast<uint32_t>(word))}};
    const char* name = ovtrace::StatusName(word);
    out["statusName"] = name ? name : "";
    // A negative word means failure, but kPending is negative too as a signed value (-1878982657)
    // and has to be excepted explicitly.
    if (word < 0 && word != kPending) {
      const std::vector<sim::LogEntry> entries = ctl.logbooks().entries(settings.logbook);
      if (!entries.empty()) out["logbook"] = entries.back().text();
    }
    return out;
  }

  json objectList() {
    json out = json::array();
    for (const sim::PublishedObject& p : ctl.objectHost().objects()) {
      // An entry without an instance or a name could not be addressed by the other routes, which
      // find objects by name, so it is left out.
      if (!p.instance || !p.instance->name) continue;
      const Decl type = ObjectHost::type(p.instance);
      out.push_back({{"category", p.instance->category ? p.instance->category : ""},
                     {"instance", p.instance->name},
                     {"interface", type && type->name ? type->name : ""}});
    }
    return out;
  }

  json declaration(const std::string& name) {
    ovix_instance_base_t* o = object(name);
    const Decl type = ObjectHost::type(o);
    json variables = json::array(), methods = json::array(), enums = json::array();
    std::vector<Decl> seen;
    // Adds an enumeration the first time a variable or argument uses it and skips later uses by
    // comparing the group handles, so each group is listed once, in order of first use.
    const auto addEnum = [&](Decl d) {
      const Decl group = enumOf(d);
      if (!group || std::find(seen.begin(), seen.end(), group) != seen.end()) return;
      seen.push_back(group);
      enums.push_back(enumerationJson(group));
    };
    for (const Decl m : type ? ObjectHost::members(type) : std::vector<Decl>{}) {
      const auto c = static_cast<uint32_t>(classifier(m));
      if (c == OVIX_CLASS_VARIABLE || c == OVIX_CLASS_ARRAY_VARIABLE) {
        json v = typeJson(m);
        v["hda"] = ObjectHost::attr(m, OVIX_ATTR_HDA) != 0;
        variables.push_back(v);
        addEnum(m);
      } else if (c == OVIX_CLASS_METHOD) {
        json args = json::array();
        for (const Decl arg : ObjectHost::members(m)) {
          json a = typeJson(arg);
          a["direction"] = ObjectHost::attr(arg, OVIX_ATTR_DIRECTION) == OVIX_DIRECTION_OUT ? "out" : "in";
          args.push_back(a);
          addEnum(arg);
        }
        methods.push_back({{"name", nameOf(m)}, {"arguments", args}});
      }
    }
    return {{"category", o->category ? o->category : ""},
            {"instance", o->name},
            {"interface", type && type->name ? type->name : ""},
            {"variables", variables},
            {"methods", methods},
            {"enumerations", enums}};
  }

  json getProperty(const std::string& name, const std::string& property) {
    ovix_instance_base_t* o = object(name);
    const Decl d = member(o, property, false);
    Held v;
    const int32_t word = ObjectHost::getVal(o, nameOf(d), v.v);
    json out = status(word);
    // A failed host read is still an HTTP 200: the client sees it in the status word and the null
    // value. HTTP errors are kept for requests that could not be carried out as asked.
    out["value"] = word >= 0 ? valueJson(v.v) : json(nullptr);
    if (const Decl group = enumOf(d); group && word >= 0)
      if (const auto n = ObjectHost::readInteger(v.v)) out["item"] = itemOf(group, *n);
    return out;
  }

  json putProperty(const std::string& name, const std::string& property, const json& body) {
    ovix_instance_base_t* o = object(name);
    const Decl d = member(o, property, false);
    if (!body.contains("value")) throw Refused{400, "the body has no \"value\""};
    Held v(toContainer(d, body["value"]));
    return status(ObjectHost::setVal(o, nameOf(d), v.v));
  }

  json invoke(const std::string& name, const std::string& methodName, const json& body) {
    ovix_instance_base_t* o = object(name);
    const Decl method = member(o, methodName, true);
    std::vector<Decl> inputs, outputs;
    for (const Decl arg : ObjectHost::members(method))
      (ObjectHost::attr(arg, OVIX_ATTR_DIRECTION) == OVIX_DIRECTION_OUT ? outputs : inputs).push_back(arg);
    const json args = body.contains("args") ? body["args"] : json::array();
    if (!args.is_array()) throw Refused{400, "\"args\" is not an array"};
    if (args.size() > inputs.size())
      throw Refused{400, methodName + " takes " + std::to_string(inputs.size()) + " arguments, " +
                             std::to_string(args.size()) + " given"};
    HeldList in;
    for (size_t k = 0; k < args.size(); ++k) in.v.push_back(toContainer(inputs[k], args[k]));
    HeldList out;
    const int32_t word = ObjectHost::invoke(o, nameOf(method), in.v, out.v, outputs.size());
    if (word >= 0 && std::string(nameOf(method)) == "Activate") ++routes.activations;  // a new recording
    json result = status(word);
    json values = json::array();
    for (const ovix_var_container_t& v : out.v) values.push_back(valueJson(v));
    result["outputs"] = values;
    return result;
  }

  // A variable read through iterators: the samples above `above`, one read each.
  json iteratorSeries(ovix_instance_base_t* o, Decl d, uint64_t above, uint32_t max) {
    ovix_hda_iter_base_t* iter = nullptr;
    const int32_t created = ObjectHost::createIterator(o, nameOf(d), iter);
    // An apparent success without an iterator is reported as -1, so that it cannot pass for an
    // empty series.
    if (created != 0 || !iter) return status(created != 0 ? created : -1);
    json times = json::array(), values = json::array();
    Held v;
    uint64_t time = above;
    int32_t word = 0;
    uint64_t last = above;
    for (uint32_t n = 0; n < max; ++n) {
      // time goes in as the point to continue above and comes back as the time of the sample
      // found, which moves the loop forward. last is updated only after a good read, so the word
      // that ends the loop cannot disturb it.
      word = ObjectHost::readHda(iter, OVIX_READ_HDA_NEXT, time, v.v);
      if (word != 0) break;
      times.push_back(time);
      values.push_back(valueJson(v.v));
      last = time;
    }
    ObjectHost::deleteIterator(iter);
    // The end of the series is not a failure once samples were read.
    json out = status(times.empty() ? word : 0);
    out["times"] = std::move(times);
    out["values"] = std::move(values);
    out["last"] = last;
    return out;
  }

  // The answer as JSON text: the two arrays written directly (a recording's series are long),
  // then the members of rest.
  static std::string seriesText(const std::vector<uint64_t>& times, const std::vector<double>& values,
                                const json& rest) {
    std::string out;
    out.reserve(32 * (times.size() + values.size()) + 256);
    char text[32];
    out += "{\"times\":[";
    for (size_t k = 0; k < times.size(); ++k) {
      if (k) out += ',';
      out.append(text, std::to_chars(text, text + sizeof text, times[k]).ptr);
    }
    out += "],\"values\":[";
    for (size_t k = 0; k < values.size(); ++k) {
      if (k) out += ',';
      if (std::isfinite(values[k]))
        out.append(text, std::to_chars(text, text + sizeof text, values[k]).ptr);
      else
        out += "null";
    }
    out += "],";
    const std::string members = dumped(rest);
    out.append(members, 1, std::string::npos);  // without its opening brace
    return out;
  }

  std::string series(const std::string& name, const std::string& point, const httplib::Request& req) {
    const uint64_t above = unsignedParam(req, "above").value_or(0);
    const uint64_t wanted = unsignedParam(req, "max").value_or(kMaxSeriesValues);
    const auto max = static_cast<uint32_t>(std::min<uint64_t>(wanted, kMaxSeriesValues));
    if (above > static_cast<uint64_t>(INT64_MAX)) throw Refused{400, "'above' is too large"};
    ovix_instance_base_t* o = object(name);
    std::string error;
    if (const Decl d = findMember(o, point, false, error); d && ObjectHost::attr(d, OVIX_ATTR_HDA))
      return dumped(iteratorSeries(o, d, above, max));
    const Decl method = member(o, kSeriesMethod, true);
    std::vector<Decl> inputs, outputs;
    for (const Decl arg : ObjectHost::members(method))
      (ObjectHost::attr(arg, OVIX_ATTR_DIRECTION) == OVIX_DIRECTION_OUT ? outputs : inputs).push_back(arg);
    if (inputs.size() != 3 || outputs.size() != 2 || !isArray(outputs[0]))
      throw Refused{500, std::string(kSeriesMethod) + " of '" + name + "' is not declared as expected"};
    const auto declared = static_cast<uint32_t>(ObjectHost::attr(outputs[0], OVIX_ATTR_ELEMENT_COUNT));
    const uint32_t chunk = std::max<uint32_t>(1, std::min(kSeriesChunk, declared));
    std::vector<uint64_t> times;
    std::vector<double> values;
    uint64_t last = above;
    int32_t word = 0;
    while (values.size() < max) {
      const uint32_t count = std::min<uint32_t>(chunk, max - static_cast<uint32_t>(values.size()));
      HeldList in, out;
      in.v.push_back(toContainer(inputs[0], point));
      in.v.push_back(toContainer(inputs[1], count));
      in.v.push_back(toContainer(inputs[2], last));
      word = ObjectHost::invoke(o, kSeriesMethod, in.v, out.v, 2);
      if (word < 0 || out.v.size() != 2) break;
      const auto got = ObjectHost::readLRealArray(out.v[0]);
      const auto* stamps = static_cast<const uint64_t*>(out.v[1].value.elements);
      if (!got || !stamps || out.v[1].count < got->size()) break;
      values.insert(values.end(), got->begin(), got->end());
      times.insert(times.end(), stamps, stamps + got->size());
      if (!got->empty()) last = stamps[got->size() - 1];
      if (got->size() < count) break;
    }
    json result = status(word < 0 && !values.empty() ? 0 : word);
    result["last"] = last;
    return seriesText(times, values, result);
  }

  json events() {
    ovix_instance_base_t* owner = nullptr;
    for (const sim::PublishedObject& p : ctl.objectHost().objects()) {
      std::string error;
      // The first object that has the severity array is taken as the owner of all four; the search
      // error of the others is of no interest.
      if (p.instance && p.instance->name && findMember(p.instance, kEventArrays[0], false, error)) owner = p.instance;
      if (owner) break;
    }
    if (!owner) throw Refused{404, "no object publishes an event list"};
    std::vector<std::vector<std::string>> columns;
    for (const char* property : kEventArrays) {
      Held v;
      std::vector<std::string> texts;
      // A failed read leaves an empty column in its place, so the columns keep the positions that
      // kEventKeys relies on.
      if (ObjectHost::getVal(owner, property, v.v) == 0)
        texts = ObjectHost::readStringArray(v.v).value_or(std::vector<std::string>{});
      columns.push_back(texts);
    }
    json out = json::array();
    // The description column sets the number of rows. Shorter columns are filled up with "", and
    // rows empty in all four columns, such as unused array entries, are skipped.
    for (size_t k = 0; k < columns[3].size(); ++k) {
      json entry;
      bool any = false;
      for (size_t c = 0; c < columns.size(); ++c) {
        const std::string text = k < columns[c].size() ? columns[c][k] : "";
        any = any || !text.empty();
        entry[kEventKeys[c]] = text;
      }
      if (any) out.push_back(entry);
    }
    return out;
  }

  // The figures of the front end's recording (the one the records object holds), per provider,
  // through the module's own function: the host's objects do not declare them.
  json completeness() {
    using Figures = DINT (*)(UDINT, UDINT, OvTraceCompletenessType*);
    const auto read = reinterpret_cast<Figures>(ctl.findSymbol("OvTraceDataCompleteness"));
    if (!read) throw Refused{404, "the module gives no completeness figures"};
    json out = json::array();
    OvTraceCompletenessType f{};
    for (UDINT i = 0; read(0, i, &f) == OVTRACE_S_OK && i < f.Providers; ++i) {
      out.push_back({{"provider", std::string(f.Provider)},
                     {"expectedRows", f.ExpectedRows},
                     {"recordedRows", f.RecordedRows},
                     {"missedCycles", f.MissedCycles},
                     {"largestGapUsec", f.LargestGapUsec},
                     {"sampleTimeUsec", f.SampleTimeUsec}});
    }
    return out;
  }

  json fileList() {
    const fs::path folder = ctl.files().deviceFolder(settings.fileDevice);
    json out = json::array();
    std::error_code ec;
    std::vector<std::pair<std::string, uintmax_t>> files;
    // A name that is not UTF-8 (a file put there by hand) cannot be told in JSON nor asked for
    // in a URL as it stands: it is left out, so that every name listed can be fetched.
    for (const fs::directory_entry& e : fs::directory_iterator(folder, ec)) {
      std::string name = e.path().filename().string();
      if (e.is_regular_file(ec) && !e.is_symlink(ec) && isUtf8(name))
        files.emplace_back(std::move(name), e.file_size(ec));
    }
    std::sort(files.begin(), files.end());
    for (const auto& [name, size] : files) out.push_back({{"name", name}, {"size", size}});
    return out;
  }

  void file(const std::string& path, httplib::Response& res) {
    if (!plainRelative(path)) throw Refused{400, "'" + path + "' is not a plain name of a file on the device"};
    if (!isUtf8(path)) throw Refused{400, "'" + path + "' is not UTF-8"};
    const std::optional<fs::path> host = ctl.files().hostPath(settings.fileDevice, path);
    if (!host) throw Refused{400, "'" + path + "' leaves the device's folder"};
    std::error_code ec;
    if (!fs::is_regular_file(*host, ec)) throw Refused{404, "no file '" + path + "' on the device"};
    std::ifstream in(*host, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    if (!in) throw Refused{500, "cannot read '" + path + "'"};
    res.status = 200;
    res.set_content(content.str(), contentType(path));
    std::string name = fs::path(path).filename().string();
    for (char& c : name)
      if (c == '"' || static_cast<unsigned char>(c) < 0x20) c = '_';
    res.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
  }

  // The rows of the stored settings, in the order a save writes them.
  static json settingsSchema() {
    namespace Schema = Trace::SettingsSchema;
    static const char* const kKinds[] = {"group", "text", "real", "choice", "choiceGroup", "list"};
    json rows = json::array();
    for (const Schema::Setting& s : Schema::kSettings) {
      const bool list = s.kind == Schema::Kind::TextList;
      json row = {{"path", list ? std::string(s.path) + "{n}]" : std::string(s.path)},
                  {"kind", kKinds[static_cast<size_t>(s.kind)]},
                  {"writable", s.has(Schema::kWritable)}};
      if (s.kind == Schema::Kind::Real) row["type"] = "REAL";
      if (s.kind == Schema::Kind::Text || s.kind == Schema::Kind::Choice || list) row["type"] = "STRING";
      if (s.property) row["property"] = list ? std::string(s.property) + "{n}" : std::string(s.property);
      if (list) row["count"] = s.count;
      if (s.fixedText) row["fixedText"] = s.fixedText;
      if (s.parameter != Schema::kNoParameter) row["parameter"] = static_cast<int32_t>(s.parameter);
      if (s.enumeration) {
        json items = json::array();
        for (const Schema::EnumText& e : *s.enumeration) items.push_back({{"value", e.value}, {"text", e.text}});
        row["enumeration"] = {
            {"name", s.enumeration->name}, {"items", items}, {"unknownText", s.enumeration->unknownText}};
      }
      rows.push_back(row);
    }
    return {{"element", Trace::OvixTraceConfig::kElementName},
            {"instance", Trace::OvixTraceConfig::kDefaultInstance},
            {"settings", rows}};
  }

  json symbols() const {
    json variables = json::array(), drive = json::array();
    for (const Symbol& s : settings.variables)
      variables.push_back({{"name", s.name}, {"type", s.type}, {"description", s.description}});
    for (const Symbol& s : settings.driveParameters)
      drive.push_back({{"name", s.name}, {"description", s.description}});
    json units = json::object();
    for (const auto* list : {&settings.variables, &settings.driveParameters})
      for (const Symbol& s : *list)
        if (!s.unit.empty()) units[s.name] = s.unit;
    return {{"variables", variables}, {"driveParameters", drive}, {"units", units}};
  }

  // Runs a handler under the host mutex and turns its refusals into JSON errors.
  template <class Handle>
  httplib::Server::Handler guarded(Handle handle) {
    return [this, handle](const httplib::Request& req, httplib::Response& res) {
      try {
        std::lock_guard<std::mutex> lock(mutex);
        // The comparison is meaningful because the lock keeps other requests from allocating in
        // between, and because the handler's Held objects are gone once handle returns. A
        // difference replaces the finished answer with a 500.
        const size_t before = ctl.objectHost().liveStorage();
        handle(req, res);
        if (ctl.objectHost().liveStorage() != before)
          answer(res, 500, {{"error", "the request left host storage unfreed"}});
      } catch (const Refused& r) {
        answer(res, r.status, {{"error", r.what}});
      } catch (const json::exception& e) {
        // Other exceptions are not caught here and reach the server's exception handler set in
        // mount, which answers 500.
        answer(res, 400, {{"error", std::string("bad JSON value: ") + e.what()}});
      }
    };
  }
};

Api::Api(sim::Controller& ctl, Settings settings) : impl_(std::make_unique<Impl>(ctl, std::move(settings))) {}

// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
Api::~Api() = default;

void Api::stop() { impl_->routes.stop(); }

void Api::mount(httplib::Server& server) {
  Impl& a = *impl_;
  server.set_payload_max_length(kMaxBody);
  // The Host, and for changing requests the Origin and the token, before anything else is
  // looked at (also before the page's files).
  server.set_pre_routing_handler([&a](const httplib::Request& req, httplib::Response& res) {
    const std::optional<Refused> refused = a.refusal(req);
    if (!refused) return httplib::Server::HandlerResponse::Unhandled;
    answer(res, refused->status, {{"error", refused->what}});
    return httplib::Server::HandlerResponse::Handled;
  });
  server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return;
    const char* what = res.status == 404   ? "no such resource"
                       : res.status == 408 ? "the request did not arrive in time"
                       : res.status == 413 ? "the request body is too large"
                                           : "the request was refused";
    res.set_content(dumped(json{{"error", what}}), kJsonType);
  });
  server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr e) {
    std::string what = "internal error";
    try {
      if (e) std::rethrow_exception(e);
    } catch (const std::exception& x) {
      what += std::string(": ") + x.what();
    } catch (...) {
    }
    answer(res, 500, {{"error", what}});
  });

  const auto ok = [](httplib::Response& res, const json& body) { answer(res, 200, body); };
  downloads::mount(server, a.ctl, a.settings);
  server.Get("/api/objects",
             a.guarded([&a, ok](const httplib::Request&, httplib::Response& res) { ok(res, a.objectList()); }));
  server.Get(R"(/api/objects/([^/]+))", a.guarded([&a, ok](const httplib::Request& req, httplib::Response& res) {
    ok(res, a.declaration(req.matches[1]));
  }));
  server.Get(R"(/api/objects/([^/]+)/properties/([^/]+))",
             a.guarded([&a, ok](const httplib::Request& req, httplib::Response& res) {
               ok(res, a.getProperty(req.matches[1], req.matches[2]));
             }));
  server.Put(R"(/api/objects/([^/]+)/properties/([^/]+))",
             a.guarded([&a, ok](const httplib::Request& req, httplib::Response& res) {
               ok(res, a.putProperty(req.matches[1], req.matches[2], parseBody(req)));
             }));
  server.Post(R"(/api/objects/([^/]+)/methods/([^/]+))",
              a.guarded([&a, ok](const httplib::Request& req, httplib::Response& res) {
                ok(res, a.invoke(req.matches[1], req.matches[2], parseBody(req)));
              }));
  server.Get(R"(/api/objects/([^/]+)/series/([^/]+))",
             a.guarded([&a](const httplib::Request& req, httplib::Response& res) {
               res.status = 200;
               res.set_content(a.series(req.matches[1], req.matches[2], req), kJsonType);
             }));
  server.Get("/api/events",
             a.guarded([&a, ok](const httplib::Request&, httplib::Response& res) { ok(res, a.events()); }));
  server.Get("/api/completeness",
             a.guarded([&a, ok](const httplib::Request&, httplib::Response& res) { ok(res, a.completeness()); }));
  server.Get("/api/files",
             a.guarded([&a, ok](const httplib::Request&, httplib::Response& res) { ok(res, a.fileList()); }));
  server.Get(R"(/api/files/(.+))",
             a.guarded([&a](const httplib::Request& req, httplib::Response& res) { a.file(req.matches[1], res); }));
  server.Get("/api/settings",
             a.guarded([ok](const httplib::Request&, httplib::Response& res) { ok(res, Impl::settingsSchema()); }));
  server.Get("/api/symbols",
             a.guarded([&a, ok](const httplib::Request&, httplib::Response& res) { ok(res, a.symbols()); }));
  for (const auto mountGroup : {mountSeriesRoutes, mountOperatorRoutes, mountRecordingRoutes, mountLiveRoutes})
    mountGroup(server, a.routes);
  // Anything else under /api is unknown, whatever the method.
  const auto unknown = [](const httplib::Request& req, httplib::Response& res) {
    answer(res, 404, {{"error", "no route " + req.method + " " + req.path}});
  };
  server.Get(R"(/api(/.*)?)", unknown);
  server.Put(R"(/api(/.*)?)", unknown);
  server.Post(R"(/api(/.*)?)", unknown);
  server.Delete(R"(/api(/.*)?)", unknown);
}

}  // namespace httpapi
