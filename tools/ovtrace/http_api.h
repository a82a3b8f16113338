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
//                                            "driveParameters": [{"name", "description"}],
//                                            "units": {name: unit} of those that have one}
//   GET  /api/objects/{instance}/series/{name}/bin?from=T&to=T&max=N
//   GET  /api/objects/{instance}/series/{name}/bin?from=T&to=T&buckets=B
//        the same series as the JSON route, as typed arrays (application/octet-stream, the
//        layout below): without buckets the samples with from <= time <= to (default the
//        whole series), at most N (default and most kMaxBinaryValues); with buckets (1 to
//        kMaxBuckets) the range cut into B columns of equal width, each non-empty one with
//        its min and max, so that a chart asks for its width in columns and the answer's size
//        does not grow with the recording. Without from/to the range is the series' first to
//        last sample.
//   GET  /api/operator                      {"commands": [{"name", "type", "min"?, "max"?,
//          "unit", "description", "value"}]}
//        the plant's command variables, the only ones an operator may write: "gSetpoint"
//        (REAL, m), "gStartFill" (BOOL), "gOperatingCycle" (BOOL: the plant's repeating
//        operating cycle runs; off, the other commands hold); "min"/"max" for numbers.
//   PUT  /api/operator/{name}               body {"value": number|boolean}
//        {"name", "value"} (the value read back from the variable); a name not in the list
//        404, a value of the wrong kind or out of range 400 with the range in the error.
//        Written through the runtime's process-variable access.
//   GET  /api/recordings                    [{"id", "kind", "name", "time", "size", "files"}]
//        the recordings on the export device, newest first, found by their files: "kind" is
//        "export" (N.tar.gz in the device's root; "files" also names N_qz.csv beside it),
//        "repeat" (an export whose N ends in "-" and digits, as the page's repeat mode
//        numbers them: tank-001, tank-002), "csv" (an index file X.csv, in any folder, with
//        data files X_001.csv ... beside it; a rotated series may lack its first ones) or
//        "trigger" (such a set named X_T and digits, as the continuous mode names the file set
//        around a trigger: tank_T001.csv); "id" is the device path of the export
//        or index file, "name" N (or X without folder), "time" the file's modification time
//        in microseconds since 1970, "size" bytes of its files. Links on the device are
//        neither listed nor followed (an ID through one gets 400), and an archive that unpacks
//        past 512 MiB or holds more than 65536 members gets 422 unread.
//   GET  /api/recordings/info?id=ID         {"id", "kind", "name", "trigger", "points":
//          [{"name", "samples", "first", "last", "file"}], "files": [...]}
//        a recording read from its files as `ovtrace convert` reads them (an export unpacked in
//        memory, or the data files its index names, under that path from the index's folder
//        or else beside the index, never outside that folder; those a rotated series pruned
//        are passed over, and so are rows that cannot be read): "trigger" the time of
//        relative time 0 in microseconds since 1970, per data point its sample count and the
//        times of its first and last sample (the files of a rotated series make one series).
//   GET  /api/recordings/series?id=ID&point=NAME&from=T&to=T&max=N|buckets=B
//        a data point of that recording in the binary layout below, as for a live series.
//   GET  /api/recordings/{name}.h5          the recording {name} on the export device (the
//                                            archive {name}.tar.gz, else the index {name}.csv with
//                                            its data files) converted to HDF5, as `ovtrace
//                                            convert` writes it, with the symbols' types and units
//   GET  /api/recordings/{name}.merged.csv  the same as one CSV on one time axis, with a units row
//        (download_routes.h; 404 naming the file when the recording or a data file is missing,
//        422 when it cannot be read or its index names a file outside the index's folder)
//   GET  /api/live?point=NAME&point=NAME...&history=MS
//        text/event-stream of the recording, from arming on (the live object's rows while it
//        records, the records object's where it has none), all its data points when no point
//        is named: "event: rows" with data {"trigger": T, "clock": {"controller": C,
//        "server": W}, "points": [{"name", "times": [...], "values": [...]}]} for the rows
//        that arrived since the last event
//        (the first event: those of the last MS milliseconds, default 10000, 0 for all);
//        T is 0 until the recording's blocks carry the trigger (at its end), "clock" the
//        controller's calendar (the rows' time base) and the server's wall clock read at one
//        instant as the event is made;
//        "event: reset" with data {} when a new recording (an Activate through this server)
//        replaced the one streamed (drop what was drawn). Every rows event carries an "id:";
//        a client that reconnects with it as Last-Event-ID (EventSource does so itself) gets
//        what came after it, nothing twice and nothing left out. The id is opaque. A stream
//        ends after kLiveSpanMs with "retry: 1000", so that clients reconnect and no worker is
//        held for ever; at most kMaxLiveStreams streams at once, others 503.
//
// The binary series layout, all little-endian, 48 bytes of header, each array 8-byte aligned:
//   0  char[4] "OVS1"    4 uint32 kind (0 samples, 1 buckets)    8 uint32 count
//  12  int32 status (the host's status word of the read; 0x81600102 with count 0: no data)
//  16  int64 from, 24 int64 to (the range used, microseconds since 1970)
//  32  uint64 total (samples in the range), 40 int64 last (time of the last sample read, for
//      a continuation: from = last + 1)
//   kind 0: int64 times[count], float64 values[count]
//   kind 1: int64 start[count] (a column's left edge; a time t lies in column
//           k = floor((t - from) * B / (to - from + 1))), int64 minTime[count],
//           float64 min[count], int64 maxTime[count], float64 max[count], float64
//           first[count], float64 last[count], uint32 samples[count] (then 0 to 4 bytes of
//           padding to a multiple of 8). Empty columns are left out.
//   Times are microseconds since 1970; a value that is not finite stays NaN.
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
constexpr uint32_t kSeriesChunk = 16384;         // values per GetRecordedDataArray call at most
constexpr uint32_t kMaxBinaryValues = 1u << 22;  // samples of one binary answer
constexpr uint32_t kMaxBuckets = 16384;          // columns of one bucket answer
constexpr int kLiveSpanMs = 30000;               // a live stream's life, then the client reconnects
constexpr int kMaxLiveStreams = 4;               // live streams at once (each holds a worker)

struct Symbol {
  std::string name;
  std::string type;  // "" for a drive parameter
  std::string description;
  std::string unit = {};  // "" when the table has none
};

// A command variable of the plant that the operator may write (a REAL within [min, max], or a
// BOOL).
struct Command {
  std::string name;
  std::string type;  // "REAL" or "BOOL"
  double min = 0;
  double max = 0;
  std::string unit;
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
  std::vector<Command> commands;  // what PUT /api/operator/{name} may write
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
  // Ends the live streams at once (before the server stops, which waits for its answers).
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace httpapi

#endif
