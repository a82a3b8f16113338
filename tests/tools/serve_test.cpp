// `ovtrace serve`: its HTTP/JSON interface through a client of cpp-httplib, against the server
// run in this process on the demo's controller in real time (one boot for the whole suite, on a
// free port), and the program itself: its usage errors and a start and stop by signal.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Served.h"
#include "http_api.h"
#include "serve.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The configuration object is the default target of call and property; a test that means the
// records object has to pass kRecords itself.
constexpr const char* kTrace = "/api/objects/NewTraceConfig";
constexpr const char* kRecords = "/api/objects/NewTraceRecord";

// ---- Raw clients, for what a client library does not send -----------------------------------

// A TCP connection to the server from the loopback address `from` (each address is another
// client to the server), or -1.
int connectFrom(int port, const std::string& from = "127.0.0.1") {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (inet_pton(AF_INET, from.c_str(), &a.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const std::string& text) {
  for (size_t at = 0; at < text.size();) {
    const ssize_t n = ::send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// What the server sends until it closes the connection or `seconds` pass; `closed` tells which.
std::string receive(int fd, double seconds, bool* closed = nullptr) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::string out;
  if (closed) *closed = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return out;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      if (closed) *closed = true;
      return out;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

// The status of a raw answer ("HTTP/1.1 421 ..." gives 421), or 0.
int statusOf(const std::string& answer) {
  if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12) return 0;
  return std::atoi(answer.substr(9, 3).c_str());
}

// One request on a connection of its own, the answer read until the server closes it.
std::string rawExchange(int port, const std::string& request, const std::string& from = "127.0.0.1") {
  const int fd = connectFrom(port, from);
  if (fd < 0) return "";
  std::string answer;
  if (sendAll(fd, request)) answer = receive(fd, 10);
  ::close(fd);
  return answer;
}

// True when the server has closed the connection (or closes it within `seconds`).
bool closedByServer(int fd, double seconds = 0) {
  bool closed = false;
  receive(fd, seconds, &closed);
  return closed;
}

// Host names the suite's server answers for besides its own.
const std::vector<std::string> kMoreHosts = {"ovtrace.test", "Proxy.Test:9000"};

class ServeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    data_ = fs::temp_directory_path() / ("ovtrace-serve-test-" + std::to_string(::getpid()));
    fs::remove_all(data_);
    fs::create_directories(data_);
    served_ = new Served(data_, [](serve::Options& o) { o.hosts = kMoreHosts; });
    started_ = served_->started();
  }

  static void TearDownTestSuite() {
    EXPECT_EQ(served_->stop(), "");
    delete served_;
    fs::remove_all(data_);
  }

  void SetUp() override { ASSERT_NE(started_.port, 0) << "the server did not start: " << served_->failure(); }

  // Each request made through the helpers gets a new client and so its own connection; nothing
  // carries over between requests on the client's side.
  httplib::Client client() {
    httplib::Client c("127.0.0.1", started_.port);
    c.set_read_timeout(30, 0);
    return c;
  }
  // Sent by put and call. Reads through get go without it, so these tests also show that reading
  // needs no token.
  httplib::Headers token() const { return {{httpapi::kTokenHeader, started_.token}}; }

  // The answer's status and JSON body (null when the body is not JSON).
  struct Answer {
    int status = 0;
    json body;
  };
  static Answer of(const httplib::Result& r) {
    // A request without any answer becomes status -1, which no test expects, so it fails at the
    // status check and not by dereferencing an empty result.
    if (!r) return {-1, nullptr};
    // With exceptions turned off, a body that does not parse yields a discarded value and does not
    // throw out of the test.
    return {r->status, json::parse(r->body, nullptr, false)};
  }
  Answer get(const std::string& path) { return of(client().Get(path)); }
  Answer put(const std::string& path, const json& body) {
    return of(client().Put(path, token(), body.dump(), "application/json"));
  }
  // Wraps the arguments as the body's "args": call("Activate") sends {"args":[]}, and
  // call("AddDataPoint", {"Tank:level"}) sends {"args":["Tank:level"]}. A braced list of plain
  // values becomes a JSON array.
  Answer call(const std::string& method, const json& args = json::array(), const char* object = kTrace) {
    return of(client().Post(std::string(object) + "/methods/" + method, token(), json{{"args", args}}.dump(),
                            "application/json"));
  }
  json property(const std::string& name, const char* object = kTrace) {
    return get(std::string(object) + "/properties/" + name).body;
  }

  // Polls until pred holds on the property's value, for up to seconds.
  bool waitFor(const std::string& name, int64_t value, double seconds) {
    // A steady clock keeps the limit right even if the system time is changed during the wait.
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      // Samples about every 50 ms, so a state that lasts for less can be missed; wait only for
      // values that stay. A request without an answer yields null, which simply counts as not
      // there yet.
      if (property(name)["value"] == value) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  static inline fs::path data_;
  static inline serve::Started started_;
  static inline Served* served_ = nullptr;
};

TEST_F(ServeTest, ListsTheObjectsAndTheirDeclarations) {
  const Answer objects = get("/api/objects");
  ASSERT_EQ(objects.status, 200);
  // The two objects of every controller, and the live object that serve asks the module for.
  EXPECT_EQ(objects.body, json::parse(R"([
    {"category": "pavo/Orvane/Trace", "instance": "NewTraceConfig", "interface": "OvTrace2"},
    {"category": "pavo/Orvane/Trace", "instance": "NewTraceRecord", "interface": "TraceHdaRecs"},
    {"category": "pavo/Orvane/Trace", "instance": "OvTraceLive", "interface": "TraceLiveRecs"}])"));

  const Answer trace = get(kTrace);
  ASSERT_EQ(trace.status, 200);
  const auto find = [](const json& list, const std::string& name) {
    for (const json& e : list)
      if (e["name"] == name) return e;
    return json();
  };
  const json status = find(trace.body["variables"], "TraceStatus");
  EXPECT_EQ(status["type"], "OvTraceRecorderStateEnum");
  EXPECT_EQ(status["hda"], false);
  EXPECT_EQ(find(status["enumeration"]["items"], "DATA_AVAILABLE")["value"], 23);
  EXPECT_EQ(find(trace.body["variables"], "strArraySeverity")["elements"], 10);
  EXPECT_EQ(find(trace.body["variables"], "Timing_TotalRecordingTime")["iecType"], "REAL");
  EXPECT_EQ(find(trace.body["methods"], "AddDataPoint")["arguments"],
            json::parse(R"([{"name": "DataPointName", "direction": "in", "type": "STRING", "iecType": "STRING"}])"));
  EXPECT_FALSE(find(trace.body["enumerations"], "OvTraceTriggerConditionEnum").is_null());

  const Answer records = get(kRecords);
  ASSERT_EQ(records.status, 200);
  EXPECT_EQ(find(records.body["variables"], "RecordedDataPoint1")["hda"], true);
  const json array = find(records.body["methods"], "GetRecordedDataArray")["arguments"];
  ASSERT_EQ(array.size(), 5u);
  EXPECT_EQ(array[3]["direction"], "out");
  EXPECT_EQ(array[3]["elements"], 8192);
}

TEST_F(ServeTest, WritesPropertiesByTheirDeclaredType) {
  // The value read back is compared exactly. 2.5 has an exact binary form but -0.1 has none: a
  // single-precision -0.1 widened to double would print as -0.10000000149 and fail.
  struct Case {
    const char* property;
    json value;
    json readBack;
  };
  const Case cases[] = {
      {"Timing_TotalRecordingTime", 2.5, 2.5},
      {"Timing_TriggerOffsetTime", -0.1, -0.1},
      {"Timing_PlcTaskClass", 1, 1},
      {"RecordedDataName", "RecordedData", "RecordedData"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.property);
    const Answer written = put(std::string(kTrace) + "/properties/" + c.property, {{"value", c.value}});
    ASSERT_EQ(written.status, 200);
    EXPECT_EQ(written.body["status"], 0);
    EXPECT_EQ(written.body["statusName"], "OVTRACE_S_OK");
    EXPECT_EQ(property(c.property)["value"], c.readBack);
  }
  // An enumeration reads as its number and the item's name.
  const json state = property("TraceStatus");
  EXPECT_TRUE(state["value"].is_number_integer());
  EXPECT_TRUE(state["item"].is_string());
  // The read-only cycle time refuses a write with a failing status word, named, with the logbook.
  const Answer refused = put(std::string(kTrace) + "/properties/Timing_ConfiguredPlcCycleTime", {{"value", 0.5}});
  // HTTP status 200 means only that the request was understood and carried out. Whether the object
  // accepted it is told by the status word in the body, where a failing word reads as a negative
  // number.
  ASSERT_EQ(refused.status, 200);
  EXPECT_LT(refused.body["status"].get<int64_t>(), 0);
  // rfind with position 0 looks at the start of the text alone, so this tests for a prefix.
  EXPECT_TRUE(refused.body["statusHex"].get<std::string>().rfind("0x", 0) == 0);
}

TEST_F(ServeTest, CallsMethodsWithTypedArguments) {
  // An enumeration argument by its item's name or by its number.
  for (const json& condition : {json("GOES_ABOVE_WINDOW"), json(property("StartTrigger1_Condition")["value"])}) {
    SCOPED_TRACE(condition.dump());
    // In the second round the condition is a number. It was read from the property while the list
    // was built, before the first round set any trigger.
    const Answer set = call("SetStartTrigger", {condition, "Tank:level", 1.6, 0.0});
    ASSERT_EQ(set.status, 200);
    EXPECT_EQ(set.body["status"], 0) << set.body;
    // A method without outputs answers with an empty array, not with a missing key.
    EXPECT_EQ(set.body["outputs"], json::array());
    EXPECT_EQ(property("StartTrigger1_DataPoint")["value"], "Tank:level");
    // Takes the trigger off again, so that the next round and the later tests on the shared
    // controller start without it.
    EXPECT_EQ(call("RemoveStartTrigger1").body["status"], 0);
  }
  // Before any recording the records object knows no data point: a failing word, named.
  const Answer read = call("GetRecordedDataArray", {"Tank:level", 3, 0}, kRecords);
  ASSERT_EQ(read.status, 200);
  EXPECT_LT(read.body["status"].get<int64_t>(), 0);
  EXPECT_EQ(read.body["statusName"].get<std::string>().rfind("OVTRACE_E_", 0), 0u) << read.body;
  // Both outputs are present in the answer even though the call failed.
  EXPECT_EQ(read.body["outputs"].size(), 2u);
}

TEST_F(ServeTest, RefusesBadRequestsWithJsonErrors) {
  const std::string p = std::string(kTrace) + "/properties/";
  const std::string m = std::string(kTrace) + "/methods/";
  struct Case {
    const char* what;
    const char* method;
    std::string path;
    std::string body;
    // Rows about some other mistake in a PUT or POST send the token, since otherwise a 403 could
    // hide the status they are after. Rows with GET need none.
    bool withToken;
    int status;
  };
  // The values sit just where a rule applies: 70000 is beyond the 32767 an INT can hold, 1.5 would
  // lose its fraction, and the last body is a single byte longer than kMaxBody.
  const Case cases[] = {
      {"unknown object", "GET", "/api/objects/Nobody", "", false, 404},
      {"unknown object's property", "GET", "/api/objects/Nobody/properties/X", "", false, 404},
      {"unknown property", "GET", p + "NoSuchThing", "", false, 404},
      {"a method read as a property", "GET", p + "AddDataPoint", "", false, 404},
      {"unknown method", "POST", m + "NoSuchMethod", R"({"args":[]})", true, 404},
      {"a property called", "POST", m + "TraceStatus", R"({"args":[]})", true, 404},
      {"unknown route", "GET", "/api/nothing", "", false, 404},
      {"bad JSON", "PUT", p + "Timing_TotalRecordingTime", "{\"value\": ", true, 400},
      {"not an object", "PUT", p + "Timing_TotalRecordingTime", "[1]", true, 400},
      {"no value", "PUT", p + "Timing_TotalRecordingTime", "{}", true, 400},
      {"text for REAL", "PUT", p + "Timing_TotalRecordingTime", R"({"value":"2"})", true, 400},
      {"number for STRING", "PUT", p + "RecordedDataName", R"({"value":5})", true, 400},
      {"INT out of range", "PUT", p + "Timing_PlcTaskClass", R"({"value":70000})", true, 400},
      {"fraction for INT", "PUT", p + "Timing_PlcTaskClass", R"({"value":1.5})", true, 400},
      {"unknown item", "PUT", p + "StartTrigger1_Condition", R"({"value":"SIDEWAYS"})", true, 400},
      {"too many arguments", "POST", m + "Activate", R"({"args":[1]})", true, 400},
      {"args not an array", "POST", m + "AddDataPoint", R"({"args":"Tank:level"})", true, 400},
      {"argument of the wrong type", "POST", m + "AddDataPoint", R"({"args":[3]})", true, 400},
      {"bad series bound", "GET", std::string(kRecords) + "/series/Tank:level?max=-1", "", false, 400},
      {"no token on PUT", "PUT", p + "Timing_TotalRecordingTime", R"({"value":1})", false, 403},
      {"no token on POST", "POST", m + "Reset", R"({"args":[]})", false, 403},
      {"oversized body", "POST", m + "AddDataPoint", std::string(httpapi::kMaxBody + 1, ' '), true, 413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    httplib::Client cl = client();
    httplib::Headers headers = c.withToken ? token() : httplib::Headers{};
    // A method other than GET or PUT is sent as POST. GET passes neither headers nor body, so
    // those columns have no effect in its rows.
    httplib::Result r = std::string(c.method) == "GET"   ? cl.Get(c.path)
                        : std::string(c.method) == "PUT" ? cl.Put(c.path, headers, c.body, "application/json")
                                                         : cl.Post(c.path, headers, c.body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    const json body = json::parse(r->body, nullptr, false);
    // The type is tested first because indexing by key is valid only on an object; a plain-text
    // error page fails here without throwing.
    EXPECT_TRUE(body.is_object() && body["error"].is_string()) << r->body;
  }
  // A wrong token is refused like a missing one.
  const httplib::Result wrong =
      client().Put((p + "Timing_TotalRecordingTime"), {{httpapi::kTokenHeader, started_.token + "0"}}, R"({"value":1})",
                   "application/json");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 403);
}

TEST_F(ServeTest, ConfinesFilesToTheExportDevice) {
  // The folder served under /api/files. It has to exist by now, because opening an output stream
  // creates the file but not its folder.
  const fs::path user = data_ / "USER";
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // request is sent.
  std::ofstream(user / "note.txt") << "on the device";
  std::ofstream(data_ / "secret.txt") << "beside the device";
  // create_symlink throws if the name is taken, while remove does nothing if it is absent and
  // otherwise deletes the link, not its target.
  fs::remove(user / "escape.txt");
  fs::create_symlink(data_ / "secret.txt", user / "escape.txt");

  const httplib::Result note = client().Get("/api/files/note.txt");
  ASSERT_TRUE(note);
  EXPECT_EQ(note->status, 200);
  EXPECT_EQ(note->body, "on the device");
  const Answer listing = get("/api/files");
  ASSERT_EQ(listing.status, 200);
  EXPECT_NE(listing.body.dump().find("\"note.txt\""), std::string::npos);
  EXPECT_EQ(listing.body.dump().find("escape.txt"), std::string::npos);

  // The paths climb out plainly, percent-encoded and through a subfolder, name an absolute path
  // after a doubled or encoded slash, follow the link, and ask for an absent file and for the
  // folder itself.
  const char* escapes[] = {"/api/files/../secret.txt",      "/api/files/%2e%2e/secret.txt",
                           "/api/files/a/../../secret.txt", "/api/files//etc/passwd",
                           "/api/files/escape.txt",         "/api/files/%2Fetc%2Fpasswd",
                           "/api/files/no-such-file.csv",   "/api/files/."};
  for (const char* path : escapes) {
    SCOPED_TRACE(path);
    const httplib::Result r = client().Get(path);
    ASSERT_TRUE(r);
    // Either refusal will do. The two checks that follow matter more: no text from the file beside
    // the folder or from the password file may come back.
    EXPECT_TRUE(r->status == 400 || r->status == 404) << r->status;
    EXPECT_EQ(r->body.find("beside the device"), std::string::npos);
    EXPECT_EQ(r->body.find("root:"), std::string::npos);
  }
}

TEST_F(ServeTest, ListsTheSymbolsForThePicker) {
  const Answer symbols = get("/api/symbols");
  ASSERT_EQ(symbols.status, 200);
  // The dump is compact and nlohmann::json sorts keys by name, so the expected text must list
  // description, name and type in that order and without spaces.
  const std::string text = symbols.body.dump();
  EXPECT_NE(text.find(R"({"description":"tank level, m","name":"Tank:level","type":"REAL"})"), std::string::npos);
  EXPECT_NE(text.find(R"("name":"*DVX:Conveyor:111")"), std::string::npos);
  EXPECT_TRUE(symbols.body["driveParameters"].is_array());
}

// The table of stored settings agrees with the trace object: each setting's property is declared
// with the type its kind stores, enumeration texts for the declared values, and takes writes
// exactly when the table says so.
TEST_F(ServeTest, ServesTheStoredSettingsAsTheTraceObjectDeclaresThem) {
  const Answer schema = get("/api/settings");
  ASSERT_EQ(schema.status, 200);
  EXPECT_EQ(schema.body["element"], "pavoOrvane/TraceCfg");
  EXPECT_EQ(schema.body["instance"], "NewTraceConfig");
  const json trace = get(kTrace).body;
  std::map<std::string, json> declared;
  for (const json& v : trace["variables"]) declared[v["name"].get<std::string>()] = v;

  size_t properties = 0;
  for (const json& row : schema.body["settings"]) {
    SCOPED_TRACE(row.dump());
    if (!row.contains("property")) continue;
    const std::string kind = row["kind"];
    std::vector<std::string> names;
    std::string name = row["property"];
    if (kind == "list") {
      ASSERT_EQ(name.substr(name.size() - 3), "{n}");
      ASSERT_EQ(row["path"].get<std::string>().substr(row["path"].get<std::string>().size() - 4), "{n}]");
      for (int n = 1; n <= row["count"].get<int>(); ++n)
        names.push_back(name.substr(0, name.size() - 3) + std::to_string(n));
    } else {
      names.push_back(name);
    }
    for (const std::string& n : names) {
      SCOPED_TRACE(n);
      ++properties;
      ASSERT_EQ(declared.count(n), 1u) << "not declared by the trace object";
      const json& d = declared[n];
      if (kind == "real") {
        EXPECT_EQ(d["iecType"], "REAL");
      } else if (kind == "text" || kind == "list") {
        EXPECT_EQ(d["iecType"], "STRING");
      } else {
        ASSERT_TRUE(kind == "choice" || kind == "choiceGroup") << kind;
        ASSERT_TRUE(row.contains("enumeration"));
        std::set<int64_t> stored;
        for (const json& item : row["enumeration"]["items"]) stored.insert(item["value"].get<int64_t>());
        if (d.contains("enumeration")) {
          std::set<int64_t> values;
          for (const json& item : d["enumeration"]["items"]) values.insert(item["value"].get<int64_t>());
          EXPECT_EQ(values, stored) << "a stored text for each declared value";
        } else {
          EXPECT_TRUE(d["iecType"] == "INT" || d["iecType"] == "DINT") << d.dump();
        }
      }
      // Its own value written back: refused as read-only exactly when it is not writable.
      const json current = property(n)["value"];
      const Answer written = put(std::string(kTrace) + "/properties/" + n, {{"value", current}});
      ASSERT_EQ(written.status, 200) << written.body.dump();
      if (row["writable"].get<bool>())
        EXPECT_GE(written.body["status"].get<int64_t>(), 0) << written.body.dump();
      else
        EXPECT_EQ(written.body["statusName"], "OVTRACE_E_HOST_READ_ONLY") << written.body.dump();
    }
  }
  // 32 data points, two triggers of four, five timings, the error reaction and the data name.
  EXPECT_EQ(properties, 32u + 8u + 5u + 2u);
}

TEST_F(ServeTest, ShowsAFailureWithTheLogbookAndTheEventList) {
  const Answer refused = call("AddDataPoint", {"Nowhere:nothing"});
  ASSERT_EQ(refused.status, 200);
  EXPECT_EQ(refused.body["statusName"], "OVTRACE_E_UNKNOWN_DATAPOINT");
  EXPECT_NE(refused.body["logbook"].get<std::string>().find("Nowhere:nothing"), std::string::npos);
  const Answer events = get("/api/events");
  ASSERT_EQ(events.status, 200);
  ASSERT_FALSE(events.body.empty());
  // Relies on the newest event being listed first, since earlier tests may have left entries of
  // their own.
  EXPECT_NE(events.body[0]["text"].get<std::string>().find("Nowhere:nothing"), std::string::npos);
  for (const char* key : {"severity", "id", "time", "text"}) EXPECT_TRUE(events.body[0][key].is_string()) << key;
}

// A whole recording through HTTP alone, as the page makes it.
TEST_F(ServeTest, RecordsReadsAndExportsThroughHttpAlone) {
  // These numbers fix the row counts checked below: 1.0 s at 0.01 s gives about 100 rows for the
  // controller's variables, and 1.0 s at 0.002 s gives 500 for the drive. The offset of -0.2 puts
  // 0.2 s of the recording before the trigger.
  const std::pair<const char*, json> timing[] = {{"Timing_TotalRecordingTime", 1.0},
                                                 {"Timing_TriggerOffsetTime", -0.2},
                                                 {"Timing_PlcTaskClass", 1},
                                                 {"Timing_PlcSampleTime", 0.01},
                                                 {"Timing_DrivoxSampleTime", 0.002}};
  for (const auto& [name, value] : timing)
    ASSERT_EQ(put(std::string(kTrace) + "/properties/" + name, {{"value", value}}).body["status"], 0) << name;
  for (const char* point : {"Tank:level", "Tank:pumpOn", "*DVX:Conveyor:111"})
    ASSERT_EQ(call("AddDataPoint", {point}).body["status"], 0) << point;
  ASSERT_EQ(call("Activate").body["status"], 0);
  ASSERT_TRUE(waitFor("TraceStatus", 20, 10)) << property("TraceStatus");  // WAIT_START_TRIGGER
  // Long enough for the span before the trigger to fill on both sides.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  // Any word that is not negative is accepted here, not just 0.
  ASSERT_GE(call("ForceStart").body["status"].get<int64_t>(), 0);
  ASSERT_TRUE(waitFor("TraceStatus", 23, 20)) << property("TraceStatus");  // DATA_AVAILABLE

  // The records object names the recorded points; the variable's series is read through its number too.
  std::string level;
  // The order in which the points were recorded is not assumed; each of the three names is looked
  // at to find the number that belongs to the tank level.
  for (int n = 1; n <= 3; ++n)
    if (property("RecordedDataPointName" + std::to_string(n), kRecords)["value"] == "Tank:level")
      level = "RecordedDataPoint" + std::to_string(n);
  ASSERT_NE(level, "");
  // The series in pieces of 40, each continuing above the last time stamp of the one before.
  std::vector<uint64_t> times;
  uint64_t above = 0;
  // With 100 to 103 rows the loop ends in the third round: 40, 40, then 20 to 23, which is short
  // of 40. The limit of ten rounds stops a server that keeps repeating full pieces.
  for (int piece = 0; piece < 10; ++piece) {
    const Answer s = get(std::string(kRecords) + "/series/Tank:level?max=40&above=" + std::to_string(above));
    ASSERT_EQ(s.status, 200);
    ASSERT_EQ(s.body["status"], 0) << s.body;
    ASSERT_EQ(s.body["times"].size(), s.body["values"].size());
    for (const json& t : s.body["times"]) times.push_back(t.get<uint64_t>());
    if (s.body["times"].size() < 40) break;
    above = s.body["last"].get<uint64_t>();
  }
  EXPECT_GE(times.size(), 100u);  // 1 s at 10 ms, and a row more at each end
  EXPECT_LE(times.size(), 103u);
  // Sorted and without equal neighbours means strictly rising. A row delivered twice where two
  // pieces meet would show up here.
  EXPECT_TRUE(std::is_sorted(times.begin(), times.end()) &&
              std::adjacent_find(times.begin(), times.end()) == times.end());
  // The whole series at once, and the same through the records object's iterators.
  const Answer whole = get(std::string(kRecords) + "/series/Tank:level");
  EXPECT_EQ(whole.body["times"].size(), times.size());
  // Asks by the variable's name, RecordedDataPoint with its number, and not by the name of the
  // point. Both ways must begin at the same row.
  const Answer iterated = get(std::string(kRecords) + "/series/" + level + "?max=5");
  ASSERT_EQ(iterated.body["status"], 0) << iterated.body;
  ASSERT_EQ(iterated.body["times"].size(), 5u);
  EXPECT_EQ(iterated.body["times"][0], times[0]);
  EXPECT_EQ(iterated.body["values"][0], whole.body["values"][0]);
  // Decodes to *DVX:Conveyor_Axis1:111. The point was added as *DVX:Conveyor:111, but its series
  // is asked for under the name with the axis.
  const Answer drive =
      get(std::string(kRecords) + "/series/%2ADVX%3AConveyor_Axis1%3A111?max=100000");  // as the page encodes it
  EXPECT_EQ(drive.body["status"], 0) << drive.body;
  EXPECT_EQ(drive.body["values"].size(), 500u);  // 1 s at 2 ms exactly
  // Asks for 3 elements from index 0. The first output holds the values and the second their time
  // stamps, so both must agree with the start of the whole series.
  const Answer direct = call("GetRecordedDataArray", {"Tank:level", 3, 0}, kRecords);
  ASSERT_EQ(direct.body["status"], 0) << direct.body;
  ASSERT_EQ(direct.body["outputs"].size(), 2u);
  EXPECT_EQ(direct.body["outputs"][0],
            json({whole.body["values"][0], whole.body["values"][1], whole.body["values"][2]}));
  EXPECT_EQ(direct.body["outputs"][1][0], times[0]);
  // A valid request for a point that was not recorded is answered with a failing word and an empty
  // series.
  const Answer unknown = get(std::string(kRecords) + "/series/Tank:nothing");
  EXPECT_LT(unknown.body["status"].get<int64_t>(), 0);
  EXPECT_TRUE(unknown.body["values"].empty());

  const Answer save = call("SaveData", {";", "."});
  // The word's top bit is set, so as a signed 32-bit number it is negative although nothing has
  // failed. That is why the hex text is compared and not the sign.
  EXPECT_EQ(save.body["statusHex"], "0x9000FFFF");  // pending; the outcome follows in the event list
  bool saved = false;
  // 200 rounds of 50 ms give the save at least 10 s to finish.
  for (int k = 0; k < 200 && !saved; ++k) {
    // Looping over the body of the temporary answer is valid, because binding to a member keeps
    // the whole temporary alive until the loop ends.
    for (const json& e : get("/api/events").body) saved = saved || e["text"] == "SaveData: succeeded.";
    if (!saved) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(saved) << get("/api/events").body;
  // Stays 0 if the archive is not in the listing, and the size comparison below then fails, as the
  // body is known to be longer than 2 bytes.
  uint64_t listed = 0;
  for (const json& f : get("/api/files").body)
    if (f["name"] == "RecordedData.tar.gz") listed = f["size"].get<uint64_t>();
  const httplib::Result archive = client().Get("/api/files/RecordedData.tar.gz");
  ASSERT_TRUE(archive);
  EXPECT_EQ(archive->status, 200);
  EXPECT_EQ(archive->get_header_value("Content-Type"), "application/gzip");
  ASSERT_GT(archive->body.size(), 2u);
  EXPECT_EQ(archive->body.size(), listed);
  // char may be signed, in which case 0x8B would read as -117 and never equal the constant; the
  // cast avoids that.
  EXPECT_EQ(static_cast<unsigned char>(archive->body[0]), 0x1F);  // gzip
  EXPECT_EQ(static_cast<unsigned char>(archive->body[1]), 0x8B);
  const httplib::Result chart = client().Get("/api/files/RecordedData_qz.csv");
  ASSERT_TRUE(chart);
  EXPECT_EQ(chart->status, 200);
  EXPECT_EQ(call("Reset").body["status"], 0);
}

// The front end's recording's completeness, per provider: none before its results are in; the
// variables at their sample time and the drive axis, whose rows are one drive step apart.
TEST_F(ServeTest, ServesTheCompletenessOfTheFrontEndsRecording) {
  const Answer before = get("/api/completeness");
  ASSERT_EQ(before.status, 200);
  EXPECT_EQ(before.body, json::array());
  const std::pair<const char*, json> timing[] = {{"Timing_TotalRecordingTime", 0.2},
                                                 {"Timing_TriggerOffsetTime", 0.0},
                                                 {"Timing_PlcTaskClass", 1},
                                                 {"Timing_PlcSampleTime", 0.01},
                                                 {"Timing_DrivoxSampleTime", 0.002}};
  for (const auto& [name, value] : timing)
    ASSERT_EQ(put(std::string(kTrace) + "/properties/" + name, {{"value", value}}).body["status"], 0) << name;
  for (const char* point : {"Tank:level", "*DVX:Conveyor:111"})
    ASSERT_EQ(call("AddDataPoint", {point}).body["status"], 0) << point;
  ASSERT_EQ(call("Activate").body["status"], 0);
  ASSERT_TRUE(waitFor("TraceStatus", 20, 10)) << property("TraceStatus");
  ASSERT_GE(call("ForceStart").body["status"].get<int64_t>(), 0);
  ASSERT_TRUE(waitFor("TraceStatus", 23, 20)) << property("TraceStatus");

  const Answer figures = get("/api/completeness");
  ASSERT_EQ(figures.status, 200);
  ASSERT_EQ(figures.body.size(), 2u) << figures.body;
  std::map<std::string, json> byProvider;
  for (const json& f : figures.body) {
    for (const char* key : {"expectedRows", "recordedRows", "missedCycles", "largestGapUsec", "sampleTimeUsec"})
      EXPECT_TRUE(f[key].is_number_unsigned()) << key;
    byProvider[f["provider"].get<std::string>()] = f;
  }
  ASSERT_EQ(byProvider.count("LocalTracer"), 1u) << figures.body;
  ASSERT_EQ(byProvider.count("Conveyor_Axis1"), 1u) << figures.body;
  const json& variables = byProvider["LocalTracer"];
  EXPECT_EQ(variables["sampleTimeUsec"], 10000);
  EXPECT_EQ(variables["recordedRows"], get(std::string(kRecords) + "/series/Tank:level").body["times"].size());
  // On the real clock a cycle may be late or overrun: the figures only have to add up.
  EXPECT_EQ(variables["expectedRows"].get<uint64_t>(),
            variables["recordedRows"].get<uint64_t>() + variables["missedCycles"].get<uint64_t>());
  EXPECT_GE(variables["largestGapUsec"].get<uint64_t>(), 5000u);  // above half the sample time
  const json& axis = byProvider["Conveyor_Axis1"];
  EXPECT_EQ(axis, json({{"provider", "Conveyor_Axis1"},
                        {"expectedRows", 100},
                        {"recordedRows", 100},
                        {"missedCycles", 0},
                        {"largestGapUsec", 2000},
                        {"sampleTimeUsec", 2000}}));
}

TEST_F(ServeTest, AnswersOnlyForTheHostNamesItServes) {
  const std::string port = std::to_string(started_.port);
  struct Case {
    const char* what;
    std::optional<std::string> host;
    int status;
  };
  const Case cases[] = {
      {"its address", "127.0.0.1:" + port, 200},
      {"localhost", "localhost:" + port, 200},
      {"a name in another case", "LocalHost:" + port, 200},
      {"a name added for the server's port", "ovtrace.test:" + port, 200},
      {"a name added with a port of its own", "proxy.test:9000", 200},
      {"a foreign name (DNS rebinding)", "attacker.example:" + port, 421},
      {"a foreign name without a port", "attacker.example", 421},
      {"its address without the port", "127.0.0.1", 421},
      {"its address on another port", "127.0.0.1:1", 421},
      {"an added name on the server's port, added for another", "proxy.test:" + port, 421},
      {"the port of an added name with another name", "127.0.0.1:9000", 421},
      {"IPv6 loopback, where it does not listen", "[::1]:" + port, 421},
      {"a name with a trailing dot", "localhost.:" + port, 421},
      {"a name with a user part", "me@127.0.0.1:" + port, 421},
      {"a port with a sign", "127.0.0.1:+" + port, 421},
      {"no Host at all", std::nullopt, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string request = "GET /api/objects HTTP/1.1\r\n";
    if (c.host) request += "Host: " + *c.host + "\r\n";
    request += "Connection: close\r\n\r\n";
    const std::string answer = rawExchange(started_.port, request);
    EXPECT_EQ(statusOf(answer), c.status) << answer.substr(0, 300);
    if (c.status != 200) {
      EXPECT_NE(answer.find("{\"error\":"), std::string::npos) << answer;
      EXPECT_EQ(answer.find("NewTraceConfig"), std::string::npos) << answer;
    }
  }
  // For a foreign name nothing runs: no file, no listing, no read, and no write even with the token.
  const httplib::Headers foreign = {{"Host", "attacker.example:" + port}};
  for (const char* path : {"/", "/index.html", "/api/files", "/api/symbols", "/api/events", "/api/nothing"}) {
    SCOPED_TRACE(path);
    const httplib::Result r = client().Get(path, foreign);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 421);
  }
  const std::string timing = std::string(kTrace) + "/properties/Timing_TotalRecordingTime";
  ASSERT_EQ(put(timing, {{"value", 2.0}}).body["status"], 0);
  httplib::Headers writing = token();
  writing.emplace("Host", "attacker.example:" + port);
  const httplib::Result written = client().Put(timing, writing, R"({"value":3.5})", "application/json");
  ASSERT_TRUE(written);
  EXPECT_EQ(written->status, 421);
  EXPECT_EQ(property("Timing_TotalRecordingTime")["value"], 2.0);
}

TEST_F(ServeTest, RefusesWritesFromAnotherOrigin) {
  const std::string port = std::to_string(started_.port);
  const std::string timing = std::string(kTrace) + "/properties/Timing_TotalRecordingTime";
  struct Case {
    const char* what;
    std::optional<std::string> origin;
    int status;
  };
  const Case cases[] = {
      {"no Origin (not a browser)", std::nullopt, 200},
      {"the page's own origin", "http://127.0.0.1:" + port, 200},
      {"the page through localhost", "http://localhost:" + port, 200},
      {"the page through an added name", "http://ovtrace.test:" + port, 200},
      {"another site", "https://attacker.example", 403},
      {"another site on the server's port", "http://attacker.example:" + port, 403},
      {"another port of this host", "http://127.0.0.1:1", 403},
      {"https is another origin", "https://127.0.0.1:" + port, 403},
      {"an opaque origin", "null", 403},
      {"an origin with a path", "http://127.0.0.1:" + port + "/", 403},
  };
  double value = 1.0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    httplib::Headers headers = token();
    if (c.origin) headers.emplace("Origin", *c.origin);
    const double before = property("Timing_TotalRecordingTime")["value"].get<double>();
    value += 0.5;
    const Answer put = of(client().Put(timing, headers, json{{"value", value}}.dump(), "application/json"));
    EXPECT_EQ(put.status, c.status) << put.body;
    EXPECT_EQ(property("Timing_TotalRecordingTime")["value"], c.status == 200 ? value : before);
    const Answer post = of(client().Post(std::string(kTrace) + "/methods/RemoveStartTrigger1", headers,
                                         R"({"args":[]})", "application/json"));
    EXPECT_EQ(post.status, c.status) << post.body;
    if (c.status == 403) {
      EXPECT_NE(put.body["error"].get<std::string>().find("Origin"), std::string::npos) << put.body;
    }
  }
  // Reads stay open to any origin: without CORS headers a foreign page cannot see their answers.
  const httplib::Result read = client().Get(timing, {{"Origin", "https://attacker.example"}});
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, 200);
  EXPECT_FALSE(read->has_header("Access-Control-Allow-Origin"));
}

TEST_F(ServeTest, NamesOnlyUtf8FileNamesAndRefusesOthersInUrls) {
  const fs::path user = data_ / "USER";
  const char* foreign[] = {"bad-\xff.csv", "\xc0\xaf.txt", "\xed\xa0\x80.txt", "cut-\xc3.csv"};
  for (const char* name : foreign) std::ofstream(user / name) << "foreign";
  std::ofstream(user /
                "\xc3\xbc"
                "ber.csv")
      << "valid";
  const Answer listing = get("/api/files");
  ASSERT_EQ(listing.status, 200);
  ASSERT_TRUE(listing.body.is_array()) << "the listing is not JSON";
  bool valid = false;
  for (const json& f : listing.body) {
    valid = valid || f["name"] ==
                         "\xc3\xbc"
                         "ber.csv";
    EXPECT_EQ(f["name"].get<std::string>().find("\xef\xbf\xbd"), std::string::npos) << f;  // no stand-in
  }
  EXPECT_TRUE(valid) << listing.body;
  EXPECT_EQ(listing.body.size(), get("/api/files").body.size());

  struct Case {
    const char* path;
    std::vector<int> statuses;
  };
  const Case cases[] = {
      {"/api/files/%C3%BCber.csv", {200}},
      {"/api/files/bad-%FF.csv", {400}},
      {"/api/files/%C0%AF.txt", {400}},
      {"/api/files/%ED%A0%80.txt", {400}},
      {"/api/files/cut-%C3.csv", {400}},
      {"/api/files/%FF/x.csv", {400}},
      {"/api/objects/%FF", {404}},
      {"/api/objects/NewTraceConfig/properties/%FF%FE", {404}},
      {"/api/objects/NewTraceRecord/series/%FF", {200, 400, 404}},
      {"/api/%FF", {404}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const httplib::Result r = client().Get(c.path);
    ASSERT_TRUE(r);
    EXPECT_NE(std::find(c.statuses.begin(), c.statuses.end(), r->status), c.statuses.end()) << r->status << r->body;
    if (r->status != 200 || std::string(c.path).rfind("/api/files/", 0) != 0) {
      EXPECT_FALSE(json::parse(r->body, nullptr, false).is_discarded()) << r->body;
    }
  }
  const Answer written = put(std::string(kTrace) + "/properties/%FF", {{"value", 1}});
  EXPECT_EQ(written.status, 404);
  for (const char* name : foreign) fs::remove(user / name);
}

// Text nested `depth` levels deep around `inner`: [[[...]]] or {"a":{"a":...}}.
std::string nested(size_t depth, bool objects = false, const std::string& inner = "1") {
  std::string out;
  for (size_t k = 0; k < depth; ++k) out += objects ? "{\"a\":" : "[";
  out += inner;
  for (size_t k = 0; k < depth; ++k) out += objects ? "}" : "]";
  return out;
}

TEST_F(ServeTest, RefusesBodiesNestedTooDeep) {
  const std::string timing = std::string(kTrace) + "/properties/Timing_TotalRecordingTime";
  const std::string add = std::string(kTrace) + "/methods/AddDataPoint";
  struct Case {
    const char* what;
    std::string path;
    std::string body;
    bool tooDeep;
  };
  // The body's own object is the first level.
  const Case cases[] = {
      {"64 levels", timing, "{\"value\":" + nested(63) + "}", false},
      {"65 levels", timing, "{\"value\":" + nested(64) + "}", true},
      {"20 000 levels of arrays", timing, "{\"value\":" + nested(20000) + "}", true},
      {"10 000 levels of objects", timing, "{\"value\":" + nested(10000, true) + "}", true},
      {"20 000 levels in the arguments", add, "{\"args\":[" + nested(20000) + "]}", true},
      {"20 000 levels never closed", timing, "{\"value\":" + std::string(20000, '[') + "}", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const httplib::Result r = c.path == add ? client().Post(c.path, token(), c.body, "application/json")
                                            : client().Put(c.path, token(), c.body, "application/json");
    ASSERT_TRUE(r) << "no answer: the server is gone";
    EXPECT_EQ(r->status, 400);
    const json body = json::parse(r->body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << r->body;
    EXPECT_EQ(body["error"].get<std::string>().find("nested deeper than 64") != std::string::npos, c.tooDeep)
        << r->body.substr(0, 200);
  }
  // Brackets within a text are no levels, nor an escaped quote the end of the text.
  const std::string text = std::string(100, '[') + "\\\"" + std::string(100, '{');
  const Answer called = of(client().Post(add, token(), "{\"args\":[\"" + text + "\"]}", "application/json"));
  EXPECT_EQ(called.status, 200) << called.body;
  EXPECT_LT(called.body["status"].get<int64_t>(), 0);  // no such variable
  EXPECT_EQ(get("/api/objects").status, 200);
}

// ---- Slow, idle and many clients ------------------------------------------------------------

// A server of its own for each test, with the limits the test sets, and raw connections to it.
class ServeLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A thousand connections are two thousand descriptors in this process.
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < 4096 && files.rlim_cur < files.rlim_max) {
      files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
      setrlimit(RLIMIT_NOFILE, &files);
    }
    data_ = fs::temp_directory_path() / ("ovtrace-serve-limits-" + std::to_string(::getpid()));
    fs::remove_all(data_);
    fs::create_directories(data_);
  }
  void TearDown() override {
    stopTrickle();
    for (const int fd : fds_) ::close(fd);
    if (served_) {
      EXPECT_EQ(served_->stop(), "");
    }
    served_.reset();
    fs::remove_all(data_);
  }

  void start(const std::function<void(serve::Limits&)>& limits) {
    served_.emplace(data_, [&](serve::Options& o) { limits(o.limits); });
    port_ = served_->started().port;
    ASSERT_NE(port_, 0) << served_->failure();
  }

  // A raw connection from `from`, closed at the end of the test.
  int open(const std::string& from = "127.0.0.1") {
    const int fd = connectFrom(port_, from);
    if (fd >= 0) fds_.push_back(fd);
    return fd;
  }

  // Sends one more byte of `text` to each connection every 200 ms, on a thread of its own, until
  // the test ends (a client that is slow, not gone).
  void trickle(const std::vector<int>& fds, const std::string& text) {
    trickler_ = std::thread([this, fds, text] {
      for (size_t k = 0; k < text.size() && !stop_; ++k) {
        for (const int fd : fds) ::send(fd, &text[k], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        for (int n = 0; n < 20 && !stop_; ++n) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  void stopTrickle() {
    stop_ = true;
    if (trickler_.joinable()) trickler_.join();
  }

  // An ordinary client that gives up after 10 s.
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(10, 0);
    c.set_read_timeout(10, 0);
    c.set_write_timeout(10, 0);
    return c;
  }

  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n"; }

  fs::path data_;
  std::optional<Served> served_;
  int port_ = 0;
  std::vector<int> fds_;
  std::thread trickler_;
  std::atomic<bool> stop_{false};
};

TEST_F(ServeLimitsTest, AnswersWhileSlowAndIdleClientsHoldConnections) {
  start([](serve::Limits& l) {
    l.idle = l.request = std::chrono::seconds(60);  // none of them is cut while the test runs
  });
  // 1000 connections that send nothing, 25 from each of 40 client addresses.
  std::vector<int> idle;
  for (int k = 0; k < 1000; ++k) {
    const int fd = open("127.0.0." + std::to_string(10 + k % 40));
    ASSERT_GE(fd, 0) << "connection " << k << ": " << std::strerror(errno);
    idle.push_back(fd);
  }
  // 16 clients (more than the workers) that send their headers or their body a byte at a time.
  std::vector<int> slow;
  for (int k = 0; k < 16; ++k) {
    const int fd = open("127.0.0.2");
    ASSERT_GE(fd, 0);
    const std::string start = k % 2 ? "GET /api/objects HTTP/1.1\r\n" + host()
                                    : "PUT /api/objects/NewTraceConfig/properties/RecordedDataName HTTP/1.1\r\n" +
                                          host() + "Content-Length: 1000\r\n\r\n{";
    ASSERT_TRUE(sendAll(fd, start));
    slow.push_back(fd);
  }
  trickle(slow, "X-Slow: " + std::string(200, 'x'));

  const auto before = std::chrono::steady_clock::now();
  httplib::Client c = client();
  const httplib::Result objects = c.Get("/api/objects");
  ASSERT_TRUE(objects) << "no answer: " << httplib::to_string(objects.error());
  EXPECT_EQ(objects->status, 200);
  const httplib::Result state = c.Get("/api/objects/NewTraceConfig/properties/TraceStatus");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, 200);
  const httplib::Result write =
      c.Put("/api/objects/NewTraceConfig/properties/Timing_TotalRecordingTime",
            {{httpapi::kTokenHeader, served_->started().token}}, R"({"value":2})", "application/json");
  ASSERT_TRUE(write);
  EXPECT_EQ(write->status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
  // The server held them all meanwhile: it answered beside them, not after dropping them.
  int dropped = 0;
  for (const int fd : idle) dropped += closedByServer(fd);
  for (const int fd : slow) dropped += closedByServer(fd);
  EXPECT_EQ(dropped, 0);
}

TEST_F(ServeLimitsTest, CutsSlowAndIdleClients) {
  start([](serve::Limits& l) {
    l.idle = std::chrono::seconds(1);
    l.request = std::chrono::seconds(2);
  });
  const int idle = open();
  const int headers = open();
  const int body = open();
  const int huge = open();
  ASSERT_TRUE(idle >= 0 && headers >= 0 && body >= 0 && huge >= 0);
  ASSERT_TRUE(sendAll(headers, "GET /api/objects HTTP/1.1\r\n" + host()));
  ASSERT_TRUE(sendAll(body, "PUT /api/objects/NewTraceConfig/properties/RecordedDataName HTTP/1.1\r\n" + host() +
                                "Content-Length: 100\r\n\r\n{\"value\""));
  trickle({headers, body}, std::string(100, 'x'));
  // Headers beyond any bound, in one piece.
  ASSERT_TRUE(sendAll(huge, "GET /api/objects HTTP/1.1\r\n" + host() + "X-Big: " + std::string(40000, 'b')));

  const auto before = std::chrono::steady_clock::now();
  struct Case {
    const char* what;
    int fd;
    int status;  // of the answer before the server closes; 0 for none
  };
  const Case cases[] = {
      {"an idle connection", idle, 0},
      {"headers a byte at a time", headers, 408},
      {"a body a byte at a time", body, 408},
      {"headers beyond the bound", huge, 431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool closed = false;
    const std::string answer = receive(c.fd, 8, &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(statusOf(answer), c.status) << answer;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(6));
  // A kept-alive connection is idle after its answer and cut alike.
  const int kept = open();
  ASSERT_TRUE(sendAll(kept, "GET /api/symbols HTTP/1.1\r\n" + host() + "\r\n"));
  bool closed = false;
  const std::string answer = receive(kept, 8, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(statusOf(answer), 200);
  EXPECT_EQ(client().Get("/api/objects")->status, 200);
}

TEST_F(ServeLimitsTest, CutsAClientThatDoesNotReadItsAnswer) {
  start([](serve::Limits& l) {
    l.workers = 1;  // the one worker is given back
    l.writeStall = std::chrono::seconds(1);
  });
  // A file larger than both ends' socket buffers hold, asked for by a client that reads nothing.
  fs::create_directories(data_ / "USER");
  const size_t size = 64u << 20;
  {
    std::ofstream big(data_ / "USER" / "big.bin", std::ios::binary);
    const std::string block(1 << 20, 'b');
    for (size_t k = 0; k < size; k += block.size()) big << block;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  fds_.push_back(fd);
  const int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port_));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
  ASSERT_TRUE(sendAll(fd, "GET /api/files/big.bin HTTP/1.1\r\n" + host() + "\r\n"));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const httplib::Result other = client().Get("/api/objects");
  ASSERT_TRUE(other) << "no answer: the worker still waits for the client";
  EXPECT_EQ(other->status, 200);
  bool closed = false;
  const std::string got = receive(fd, 10, &closed);
  EXPECT_TRUE(closed);
  EXPECT_LT(got.size(), size);
}

TEST_F(ServeLimitsTest, BoundsTheConnectionsOfOneClient) {
  start([](serve::Limits& l) { l.idle = l.request = std::chrono::seconds(60); });
  const int bound = serve::Limits().connectionsPerClient;
  std::vector<int> many;
  for (int k = 0; k < 200; ++k) {
    const int fd = open("127.0.0.3");
    ASSERT_GE(fd, 0);
    many.push_back(fd);
  }
  // A request from the same client is answered: its longest waiting connections made room.
  const std::string answer =
      rawExchange(port_, "GET /api/objects HTTP/1.1\r\n" + host() + "Connection: close\r\n\r\n", "127.0.0.3");
  EXPECT_EQ(statusOf(answer), 200) << answer.substr(0, 300);
  int dropped = 0;
  for (const int fd : many) dropped += closedByServer(fd, 0.01);
  EXPECT_GE(dropped, 200 - bound);
  EXPECT_LE(dropped, 200 - bound + 1);
  EXPECT_FALSE(closedByServer(many.back()));  // the newest stay
  // Other clients are not touched by it.
  const int other = open("127.0.0.4");
  EXPECT_EQ(client().Get("/api/objects")->status, 200);
  EXPECT_FALSE(closedByServer(other, 0.1));
}

TEST_F(ServeLimitsTest, ClosesAConnectionAfterItsRequests) {
  start([](serve::Limits& l) { l.requestsPerConnection = 3; });
  const int fd = open();
  ASSERT_GE(fd, 0);
  // Four requests at once (pipelined), a GET with a body among them: three are answered.
  const std::string get = "GET /api/symbols HTTP/1.1\r\n" + host() + "\r\n";
  const std::string withBody = "GET /api/symbols HTTP/1.1\r\n" + host() + "Content-Length: 5\r\n\r\nGET /";
  ASSERT_TRUE(sendAll(fd, withBody + get + get + get));
  bool closed = false;
  const std::string answers = receive(fd, 8, &closed);
  EXPECT_TRUE(closed);
  size_t count = 0;
  for (size_t at = answers.find("HTTP/1.1 "); at != std::string::npos; at = answers.find("HTTP/1.1 ", at + 1)) {
    EXPECT_EQ(statusOf(answers.substr(at)), 200);
    ++count;
  }
  EXPECT_EQ(count, 3u) << answers.substr(0, 300);
  EXPECT_NE(answers.find("Connection: close"), std::string::npos);
}

// ---- The program ----------------------------------------------------------------------------

struct Process {
  pid_t pid = -1;
  // The read end of the pipe, owned by this struct until finish closes it.
  int out = -1;  // its stdout
};

// The child runs in cwd with its stdout on the pipe and its stderr in errFile. Each started
// process must be handed to finish once, which closes the pipe and collects the exit code. If the
// pipe cannot be made, both members stay at -1.
Process start(const std::vector<std::string>& args, const fs::path& cwd, const fs::path& errFile) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    // The first entry is the program's own path, as is the custom for argv. The others point into
    // the strings of args, which stay alive until execv replaces the process, and execv needs the
    // null pointer at the end.
    std::vector<char*> argv{const_cast<char*>(OVTRACE_TOOL)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Opened before the change of folder, so a relative errFile is still taken from the test's own
    // working folder.
    const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // _exit leaves without running the exit handlers or flushing the buffers copied from the test
    // process. The codes 126 for a failed setup and 127 for a failed execv differ from the 0, 1
    // and 2 the tests expect.
    if (err < 0 || chdir(cwd.c_str()) != 0 || dup2(pipeFds[1], 1) < 0 || dup2(err, 2) < 0) _exit(126);
    close(pipeFds[0]);
    execv(OVTRACE_TOOL, argv.data());
    _exit(127);
  }
  // The parent has to give up its write end: while it is open, reading the pipe never reaches the
  // end, even after the child has gone.
  close(pipeFds[1]);
  return {pid, pipeFds[0]};
}

// Reads what is left of its output, then waits for its end.
int finish(Process& p) {
  int status = 0;
  char buf[4096];
  // Emptying the pipe before waiting matters, since a child blocked on a full pipe would never
  // exit and waitpid would never return.
  while (p.out >= 0 && read(p.out, buf, sizeof buf) > 0) {
  }
  if (p.out >= 0) close(p.out);
  // A process that was not started or was ended by a signal gives -1, so an expected code of 0
  // also proves that the program ended by itself.
  if (p.pid <= 0 || waitpid(p.pid, &status, 0) != p.pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A file that is missing gives the same empty text as a file that is empty.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every test gets a fresh folder with a small page in web, and the program is started inside it,
// so relative arguments such as "data" and "web" end up there.
struct ProgramTest : ::testing::Test {
  fs::path dir;
  void SetUp() override {
    dir = fs::temp_directory_path() / ("ovtrace-serve-cli-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "web");
    std::ofstream(dir / "web" / "index.html") << "<p>page</p>";
  }
  void TearDown() override { fs::remove_all(dir); }
};

TEST_F(ProgramTest, RefusesWrongOptions) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* says;
  };
  const Case cases[] = {
      {{"serve", "--port", "http"}, 2, "invalid port 'http'"},
      {{"serve", "--port", "70000"}, 2, "invalid port '70000'"},
      {{"serve", "--bogus"}, 2, "unknown option '--bogus'"},
      {{"serve", "extra"}, 2, "unexpected argument 'extra'"},
      {{"serve", "--web", "no-such-folder"}, 1, "cannot serve the page from 'no-such-folder'"},
      {{"serve", "--host", ""}, 2, "invalid host name ''"},
      {{"serve", "--host", "a b"}, 2, "invalid host name 'a b'"},
      {{"serve", "--host", "http://x"}, 2, "invalid host name 'http://x'"},
      {{"serve", "--host", "x:0"}, 2, "invalid host name 'x:0'"},
      {{"serve", "--host", "x:65536"}, 2, "invalid host name 'x:65536'"},
      {{"serve", "--host", "x:"}, 2, "invalid host name 'x:'"},
      {{"serve", "--extra-points", "33"}, 2, "invalid count of extra points '33' (use 0 to 32)"},
      {{"serve", "--extra-points", "-1"}, 2, "invalid count of extra points '-1'"},
      {{"serve", "--extra-points", "many"}, 2, "invalid count of extra points 'many'"},
      {{"serve", "--help"}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    Process p = start(c.args, dir, dir / "stderr.txt");
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(p.out, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(finish(p), c.code);
    EXPECT_NE(slurp(dir / "stderr.txt").find(c.says), std::string::npos) << slurp(dir / "stderr.txt");
    if (c.code == 0) {
      EXPECT_EQ(out.rfind("usage: ovtrace serve", 0), 0u) << out;
    }
  }
}

TEST_F(ProgramTest, FailsOnAPortInUse) {
  httplib::Server other;
  // Binding is enough to occupy the port; this server never handles a request and keeps the port
  // until the test ends.
  const int port = other.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  Process p =
      start({"serve", "--port", std::to_string(port), "--data", "data", "--web", "web"}, dir, dir / "stderr.txt");
  EXPECT_EQ(finish(p), 1);
  EXPECT_NE(slurp(dir / "stderr.txt").find("cannot listen on 127.0.0.1:" + std::to_string(port)), std::string::npos)
      << slurp(dir / "stderr.txt");
}

TEST_F(ProgramTest, ServesUntilSigterm) {
  Process p = start(
      {"serve", "--port", "0", "--data", "data", "--web", "web", "--host", "plant-pc", "--host", "tunnel.test:9000"},
      dir, dir / "stderr.txt");
  ASSERT_GT(p.pid, 0);
  std::string line;
  char c = 0;
  while (read(p.out, &c, 1) == 1 && c != '\n') line += c;
  const size_t at = line.find("http://127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << line << slurp(dir / "stderr.txt");
  const int port = std::stoi(line.substr(at + 17));
  EXPECT_NE(line.find("/?token="), std::string::npos);
  httplib::Client client("127.0.0.1", port);
  const httplib::Result page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body, "<p>page</p>");
  const httplib::Result objects = client.Get("/api/objects");
  ASSERT_TRUE(objects);
  EXPECT_NE(objects->body.find("NewTraceConfig"), std::string::npos);
  // The names given with --host, and no other.
  const std::pair<std::string, int> hosts[] = {
      {"plant-pc:" + std::to_string(port), 200}, {"tunnel.test:9000", 200}, {"other-pc:" + std::to_string(port), 421}};
  for (const auto& [host, status] : hosts) {
    const httplib::Result r = client.Get("/api/objects", {{"Host", host}});
    ASSERT_TRUE(r) << host;
    EXPECT_EQ(r->status, status) << host;
  }
  kill(p.pid, SIGTERM);
  EXPECT_EQ(finish(p), 0) << slurp(dir / "stderr.txt");
  EXPECT_EQ(slurp(dir / "stderr.txt"), "");
}

}  // namespace
