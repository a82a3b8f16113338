// `ovtrace serve`: its HTTP/JSON interface through a client of cpp-httplib, against the server
// run in this process on the demo's controller in real time (one boot for the whole suite, on a
// free port), and the program itself: its usage errors and a start and stop by signal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "http_api.h"
#include "serve.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The configuration object is the default target of call and property; a test that means the
// records object has to pass kRecords itself.
constexpr const char* kTrace = "/api/objects/NewTraceConfig";
constexpr const char* kRecords = "/api/objects/NewTraceRecord";

// The tests share one server and one controller, so properties, triggers and logged events stay
// from one test to the next. A test that sets something a later one could trip over has to undo
// it, as the trigger test does.
class ServeTest : public ::testing::Test {
 protected:
  // Runs the server on its own thread and blocks until it has either announced its port and token
  // or returned. Without that wait the first test could send requests before anything listens.
  static void SetUpTestSuite() {
    data_ = fs::temp_directory_path() / ("ovtrace-serve-test-" + std::to_string(::getpid()));
    fs::remove_all(data_);
    fs::create_directories(data_);
    serve::Options options;
    options.modulePath = OVTRACE_MODULE_PATH;
    options.driveDriverPath = OVDRIVE_MODULE_PATH;
    options.dataFolder = data_.string();
    // Port 0 lets the system pick a free port; the real one comes back in Started and is what
    // client() connects to.
    options.port = 0;
    std::promise<serve::Started> ready;
    std::future<serve::Started> started = ready.get_future();
    // Kept on the heap behind static pointers because the promise and the thread must outlive this
    // function, up to TearDownTestSuite.
    stop_ = new std::promise<void>();
    std::shared_future<void> stopped = stop_->get_future().share();
    // The options and the shared future are captured by copy since the thread goes on after this
    // function returns. The promise is captured by reference, as it is needed just for the one
    // value that started.get() waits for.
    thread_ = new std::thread([options, &ready, stopped] {
      bool announced = false;
      failure_ = serve::run(
          options,
          [&](const serve::Started& s) {
            // Records that the promise is used up: setting it a second time after run returns
            // would throw.
            announced = true;
            ready.set_value(s);
          },
          [stopped] { stopped.wait(); });
      // When run gives up before announcing, an empty Started is delivered so that started.get()
      // does not wait forever. Its port of 0 is what SetUp checks.
      if (!announced) ready.set_value({});
    });
    started_ = started.get();
  }

  // The order matters: the stop signal lets the server's wait callback return, the join makes sure
  // the thread is done with the shared fields, and then the promise is freed, the failure text is
  // read and the folder is removed.
  static void TearDownTestSuite() {
    stop_->set_value();
    thread_->join();
    delete thread_;
    delete stop_;
    EXPECT_EQ(failure_, "");
    fs::remove_all(data_);
  }

  // A fatal failure here keeps the test body from running, so no test sends requests to port 0.
  // The failure text can be read at this point because the thread stores it before it delivers the
  // empty Started.
  void SetUp() override { ASSERT_NE(started_.port, 0) << "the server did not start: " << failure_; }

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
  // Written by the server thread. Read it only after the join or after the empty Started has
  // arrived.
  static inline std::string failure_;
  static inline std::promise<void>* stop_ = nullptr;
  static inline std::thread* thread_ = nullptr;
};

TEST_F(ServeTest, ListsTheObjectsAndTheirDeclarations) {
  const Answer objects = get("/api/objects");
  ASSERT_EQ(objects.status, 200);
  EXPECT_EQ(objects.body, json::parse(R"([
    {"category": "pavo/Orvane/Trace", "instance": "NewTraceConfig", "interface": "OvTrace2"},
    {"category": "pavo/Orvane/Trace", "instance": "NewTraceRecord", "interface": "TraceHdaRecs"}])"));

  const Answer trace = get(kTrace);
  ASSERT_EQ(trace.status, 200);
  // Gives null if no entry has the name, which the enumeration check further down relies on. Every
  // entry passed over must have a "name" key, since looking up an absent key in a const json is
  // not allowed.
  const auto find = [](const json& list, const std::string& name) {
    for (const json& e : list)
      if (e["name"] == name) return e;
    return json();
  };
  const json status = find(trace.body["variables"], "TraceStatus");
  EXPECT_EQ(status["type"], "OvTraceRecorderStateEnum");
  EXPECT_EQ(status["hda"], false);
  // The recording test waits for this state by its number, 23, so this check also ties that number
  // to its name.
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
  // Three inputs and two outputs. Index 3 is therefore the first output, and the size has to be
  // asserted before it is indexed.
  ASSERT_EQ(array.size(), 5u);
  EXPECT_EQ(array[3]["direction"], "out");
  // This is the declared length of the array; a call that asks for fewer elements gets just those,
  // as the recording test shows with 3.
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
  // The exit codes keep two cases apart: 2 for a command line that is wrong in itself, 1 for a
  // valid one that cannot be carried out.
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
      {{"serve", "--help"}, 0, ""},
  };
  for (const Case& c : cases) {
    // The second argument is what tells the rows apart, so each row needs at least two.
    SCOPED_TRACE(c.args[1]);
    Process p = start(c.args, dir, dir / "stderr.txt");
    std::string out;
    char buf[4096];
    // The output is gathered here because finish throws away what it reads. After this loop the
    // pipe is at its end and finish has only the exit to wait for.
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
  Process p = start({"serve", "--port", "0", "--data", "data", "--web", "web"}, dir, dir / "stderr.txt");
  ASSERT_GT(p.pid, 0);
  // Read one byte at a time up to the line's end. The program goes on running, so reading until
  // the end of the output would wait for an exit that comes only after the signal below.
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
  kill(p.pid, SIGTERM);
  // Code 0 shows that the program caught the signal and shut down in order; being killed by it
  // would make finish return -1.
  EXPECT_EQ(finish(p), 0) << slurp(dir / "stderr.txt");
  EXPECT_EQ(slurp(dir / "stderr.txt"), "");
}

}  // namespace
