// The HTTP/JSON interface of `ovtrace serve`: the objects of the controller's object host,
// mapped generically through their declarations (the interface knows no member of its own), the
// front end's file device and the names a data point can take.
//
// Routes (bodies and answers are JSON; errors are {"error": "..."}):
//   GET  /api/objects                       [{"category", "instance", "interface"}]
//   GET  /api/objects/{instance}            {"category", "instance", "interface",
//          "variables": [{"name", "type", "iecType", "hda", "elements"?, "enumeration"?}],
//          "methods": [{"name", "arguments": [{"name", "direction": "in"|"out", "type",
//                       "iecType", "elements"?, "enumeration"?}]}],
//          "enumerations": [{"name", "items": [{"name", "value"}]}]}
//        "type" is the declared type ("REAL", "ARRAY[0..9] OF STRING", an enumeration's name),
//        "iecType" the elementary IEC type, "elements" an array's element count,
//        "enumeration" {"name", "items"} when the type is one, "hda" true for a variable read
//        through iterators (a series, not a value).
//   GET  /api/objects/{instance}/properties/{name}
//        {"value", "item"?, "status", "statusHex", "statusName", "logbook"?}; value is a number,
//        a string, a boolean, an array, or null when the read failed; "item" names an
//        enumeration value.
//   PUT  /api/objects/{instance}/properties/{name}   body {"value": ...}
//        {"status", "statusHex", "statusName", "logbook"?}
//   POST /api/objects/{instance}/methods/{name}      body {"args": [...]} (the inputs in
//        declared order; an enumeration by number or item name)
//        {"status", "statusHex", "statusName", "logbook"?, "outputs": [...]}
//   GET  /api/objects/{instance}/series/{name}?above=T&max=N
//        {"times": [...], "values": [...], "status", "statusHex", "statusName", "last": T}
//        name is a data point (read with the object's GetRecordedDataArray in chunks) or a
//        variable read through iterators; times are microseconds since 1970, only those above
//        T (default 0); up to N values (default and most kMaxSeriesValues). "last" is the last
//        time returned (T when none): pass it as above= to continue.
//   GET  /api/events                        [{"severity", "id", "time", "text"}], newest first
//   GET  /api/completeness                  [{"provider", "expectedRows", "recordedRows",
//          "missedCycles", "largestGapUsec", "sampleTimeUsec"}] of the recording the records
//        object holds, one per provider (the variables' "LocalTracer", each drive axis), in the
//        order their results were taken; [] before its results are in
//   GET  /api/files                         [{"name", "size"}] of the export device's folder;
//                                            a name that is not UTF-8 is left out
//   GET  /api/files/{path}                  a file of that folder (400 for a name not UTF-8)
//   GET  /api/settings                      {"element", "instance", "settings": [{"path", "kind",
//          "writable", "type"?, "property"?, "count"?, "fixedText"?, "parameter"?,
//          "enumeration"?: {"name", "items": [{"value", "text"}], "unknownText"}}]}
//        the trace object's stored settings, one row each in the order a save writes them
//        (persistence/SettingsSchema.h): "kind" is "group", "text", "real", "choice" (a STRING
//        holding an enumeration's text), "choiceGroup" (a group whose value is one) or "list"
//        ("count" entries: path and property with {n} = 1 to count); "property" the trace
//        object's property that shows it, "writable" whether that property takes writes,
//        "parameter" the engine parameter (OvTraceConfigParamEnum) it sets.
//   GET  /api/symbols                       {"variables": [{"name", "type", "description"}],
//                                            "driveParameters": [{"name", "description"}]}
// "status" is the host's signed 32-bit status word, "statusHex" the same as 0xXXXXXXXX,
// "statusName" its name ("" when it has none) and "logbook" the newest entry of the library's
// logbook when the word is a failure (not for 0x9000FFFF, a request whose outcome follows in
// the event list).
//
// Before any route, the Host header must name the server: 127.0.0.1 or localhost (and [::1] on
// an IPv6 connection) on the port the request came in on, or one of Settings::hosts; anything
// else gets 421 (400 without a Host header), so that a foreign site's name resolved to this
// machine (DNS rebinding) reaches nothing. Every request that changes something (PUT, POST,
// DELETE, PATCH) must carry the access token in the header kTokenHeader, and an Origin header,
// when a browser sends one, must name the server as http://HOST, else 403. Bodies above
// kMaxBody give 413, nested deeper than kMaxDepth, malformed JSON or a value that does not fit
// its declared type 400, an unknown object, member or method 404. Texts that are not UTF-8 go
// out with U+FFFD in place of their faulty bytes.
#ifndef OVTRACE_TOOL_HTTP_API_H
#define OVTRACE_TOOL_HTTP_API_H

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

namespace httplib {
class Server;
}
namespace sim {
class Controller;
}

namespace httpapi {

constexpr const char* kTokenHeader = "X-Ovtrace-Token";
constexpr size_t kMaxBody = 64 * 1024;
constexpr size_t kMaxDepth = 64;  // arrays and objects within each other in a body, its own included
constexpr uint32_t kMaxSeriesValues = 100000;
constexpr uint32_t kSeriesChunk = 16384;  // values per GetRecordedDataArray call at most

struct Symbol {
  std::string name;
  std::string type;  // "" for a drive parameter
  std::string description;
};

struct Settings {
  std::string token;                // the access token of this start
  std::string fileDevice = "USER";  // the front end's export device
  std::string logbook = "$diag";    // the library's logbook
  std::vector<Symbol> variables;
  std::vector<Symbol> driveParameters;
  // Host names accepted besides the loopback ones: "name" (on the port the request came in
  // on) or "name:port", as splitHost reads them.
  std::vector<std::string> hosts;
};

// A Host header's (or an option's) name in lower case and its port, 0 when it names none.
// False when it is not a host name (letters, digits, '-', '.', not ending in '.'), an IPv4
// address or a bracketed IPv6 address, with an optional port of 1 to 65535.
bool splitHost(const std::string& text, std::string& name, int& port);

// A random access token: 64 hexadecimal digits (32 bytes) from the system's random source.
std::string newToken();

// Equal texts, in a time that does not depend on where they differ.
bool sameToken(const std::string& given, const std::string& expected);

// The routes on a server, for the controller that outlives it. Host calls are serialised
// through one mutex, so the server's threads may call them at once.
class Api {
 public:
  Api(sim::Controller& ctl, Settings settings);
  ~Api();
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;

  // Adds the routes, the token check, the body bound and the JSON error answers.
  void mount(httplib::Server& server);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace httpapi

#endif
