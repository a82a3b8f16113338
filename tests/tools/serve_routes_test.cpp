// `ovtrace serve`'s route groups through a client of cpp-httplib: the binary series and its
// min/max buckets against references computed here, the operator's commands, the recordings
// read back from their files, the live stream resumed from its last event id; and the plant's
// operating cycle over a long run on the stepped clock.
#include <gtest/gtest.h>

#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Served.h"
#include "demo.h"
#include "http_api.h"
#include "plant_cycle.h"
#include "series_bin.h"
#include "serve.h"
#include "sim/Controller.h"
#include "sim/Variables.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr const char* kTrace = "/api/objects/NewTraceConfig";
constexpr const char* kRecords = "/api/objects/NewTraceRecord";

// ---- The binary layout and the columns, without a server ------------------------------------

TEST(SeriesBinTest, ColumnsCoverTheRangeWithoutOverflow) {
  struct Case {
    int64_t from, to;
    uint32_t columns;
  };
  const Case cases[] = {{0, 99, 10}, {5, 5, 1}, {1000, 1006, 3}, {0, INT64_MAX, 1600}, {INT64_MAX - 10, INT64_MAX, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + ".." + std::to_string(c.to) + " / " + std::to_string(c.columns));
    EXPECT_EQ(seriesbin::columnStart(c.from, c.to, c.columns, 0), c.from);
    for (uint32_t k = 1; k < c.columns; ++k) {
      EXPECT_LT(seriesbin::columnStart(c.from, c.to, c.columns, k - 1),
                seriesbin::columnStart(c.from, c.to, c.columns, k));
      EXPECT_LE(seriesbin::columnStart(c.from, c.to, c.columns, k), c.to);
    }
    // The first and last times of the range land in the first and last column.
    seriesbin::Bucketer b(c.from, c.to, c.columns);
    const int64_t times[] = {c.from, c.to};
    const double values[] = {1, 2};
    b.add(times, values, c.from == c.to ? 1 : 2);
    const auto got = b.buckets();
    ASSERT_EQ(got.size(), c.from == c.to ? 1u : 2u);
    EXPECT_EQ(got.front().start, c.from);
    if (c.from != c.to) {
      EXPECT_EQ(got.back().start, seriesbin::columnStart(c.from, c.to, c.columns, c.columns - 1));
    }
  }
}

TEST(SeriesBinTest, NotFiniteValuesCountButTakeNoPartInMinAndMax) {
  seriesbin::Bucketer b(0, 9, 1);
  const int64_t times[] = {1, 2, 3, 4};
  const double values[] = {NAN, 3, INFINITY, -1};
  b.add(times, values, 4);
  const auto got = b.buckets();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].samples, 4u);
  EXPECT_EQ(got[0].min, -1);
  EXPECT_EQ(got[0].minTime, 4);
  EXPECT_EQ(got[0].max, 3);
  EXPECT_EQ(got[0].maxTime, 2);
  EXPECT_TRUE(std::isnan(got[0].first));
  EXPECT_EQ(got[0].last, -1);
  // Encoded and read back, with the padding of the last array.
  seriesbin::Header h, back;
  h.total = 4;
  const std::string bytes = seriesbin::encodeBuckets(h, got);
  EXPECT_EQ(bytes.size() % 8, 0u);
  std::vector<int64_t> t;
  std::vector<double> v;
  std::vector<seriesbin::Bucket> decoded;
  ASSERT_TRUE(seriesbin::decode(bytes, back, t, v, decoded));
  EXPECT_EQ(back.kind, seriesbin::kBuckets);
  ASSERT_EQ(decoded.size(), 1u);
  EXPECT_EQ(decoded[0].maxTime, 2);
  EXPECT_FALSE(seriesbin::decode(bytes.substr(0, bytes.size() - 8), back, t, v, decoded));
}

// ---- The server ------------------------------------------------------------------------------

class ServeRoutesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    data_ = fs::temp_directory_path() / ("ovtrace-serve-routes-" + std::to_string(::getpid()));
    fs::remove_all(data_);
    fs::create_directories(data_);
    served_ = new Served(data_);
    started_ = served_->started();
  }
  static void TearDownTestSuite() {
    EXPECT_EQ(served_->stop(), "");
    delete served_;
    fs::remove_all(data_);
  }
  void SetUp() override { ASSERT_NE(started_.port, 0) << "the server did not start: " << served_->failure(); }

  httplib::Client client() {
    httplib::Client c("127.0.0.1", started_.port);
    c.set_read_timeout(30, 0);
    return c;
  }
  httplib::Headers token() const { return {{httpapi::kTokenHeader, started_.token}}; }
  struct Answer {
    int status = 0;
    json body;
  };
  static Answer of(const httplib::Result& r) {
    if (!r) return {-1, nullptr};
    return {r->status, json::parse(r->body, nullptr, false)};
  }
  Answer get(const std::string& path) { return of(client().Get(path)); }
  Answer put(const std::string& path, const json& body, bool withToken = true) {
    return of(client().Put(path, withToken ? token() : httplib::Headers{}, body.dump(), "application/json"));
  }
  Answer call(const std::string& method, const json& args = json::array(), const char* object = kTrace) {
    return of(client().Post(std::string(object) + "/methods/" + method, token(), json{{"args", args}}.dump(),
                            "application/json"));
  }
  json property(const std::string& name, const char* object = kTrace) {
    return get(std::string(object) + "/properties/" + name).body;
  }
  bool waitFor(const std::string& name, int64_t value, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      if (property(name)["value"] == value) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // A recording of the level, the pump and the conveyor's speed, started by force; true once
  // its data is available.
  ::testing::AssertionResult record(double seconds = 1.0) {
    if (property("TraceStatus")["value"] != 0) call("Reset");
    const std::pair<const char*, json> timing[] = {{"Timing_TotalRecordingTime", seconds},
                                                   {"Timing_TriggerOffsetTime", -0.2},
                                                   {"Timing_PlcTaskClass", 1},
                                                   {"Timing_PlcSampleTime", 0.01},
                                                   {"Timing_DrivoxSampleTime", 0.002}};
    for (const auto& [name, value] : timing)
      if (put(std::string(kTrace) + "/properties/" + name, {{"value", value}}).body["status"] != 0)
        return ::testing::AssertionFailure() << "timing " << name;
    if (property("RecordedDataPointName1", kRecords)["value"] != "Tank:level")
      for (const char* point : {"Tank:level", "Tank:pumpOn", "*DVX:Conveyor:111"}) call("AddDataPoint", {point});
    if (call("Activate").body["status"] != 0) return ::testing::AssertionFailure() << "Activate";
    if (!waitFor("TraceStatus", 20, 10)) return ::testing::AssertionFailure() << "no WAIT_START_TRIGGER";
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    call("ForceStart");
    if (!waitFor("TraceStatus", 23, 20)) return ::testing::AssertionFailure() << "no DATA_AVAILABLE";
    return ::testing::AssertionSuccess();
  }

  // The JSON route's series, the reference for the binary one.
  std::pair<std::vector<int64_t>, std::vector<double>> jsonSeries(const std::string& point) {
    const Answer a = get(std::string(kRecords) + "/series/" + point);
    std::vector<int64_t> t;
    std::vector<double> v;
    for (const json& x : a.body["times"]) t.push_back(x.get<int64_t>());
    for (const json& x : a.body["values"]) v.push_back(x.is_null() ? NAN : x.get<double>());
    return {t, v};
  }

  struct Binary {
    int status = 0;
    seriesbin::Header header;
    std::vector<int64_t> times;
    std::vector<double> values;
    std::vector<seriesbin::Bucket> buckets;
    bool decoded = false;
  };
  Binary binary(const std::string& path) {
    Binary b;
    const httplib::Result r = client().Get(path);
    if (!r) return b;
    b.status = r->status;
    if (r->status == 200) {
      EXPECT_EQ(r->get_header_value("Content-Type"), "application/octet-stream");
      b.decoded = seriesbin::decode(r->body, b.header, b.times, b.values, b.buckets);
    }
    return b;
  }

  static inline fs::path data_;
  static inline serve::Started started_;
  static inline Served* served_ = nullptr;
};

// The columns of [from, to] computed the plain way: column k holds the times t with
// k * span <= (t - from) * columns < (k + 1) * span.
std::vector<seriesbin::Bucket> referenceBuckets(const std::vector<int64_t>& t, const std::vector<double>& v,
                                                int64_t from, int64_t to, int64_t columns) {
  std::vector<seriesbin::Bucket> all(static_cast<size_t>(columns));
  const int64_t span = to - from + 1;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] < from || t[i] > to) continue;
    const auto k = static_cast<size_t>((t[i] - from) * columns / span);
    seriesbin::Bucket& b = all[k];
    if (b.samples == 0) b.first = b.min = b.max = v[i], b.minTime = b.maxTime = t[i];
    if (v[i] < b.min) b.min = v[i], b.minTime = t[i];
    if (v[i] > b.max) b.max = v[i], b.maxTime = t[i];
    b.last = v[i];
    ++b.samples;
  }
  std::vector<seriesbin::Bucket> out;
  for (int64_t k = 0; k < columns; ++k) {
    seriesbin::Bucket b = all[static_cast<size_t>(k)];
    if (!b.samples) continue;
    // The least t with (t - from) * columns >= k * span.
    b.start = from + (k * span + columns - 1) / columns;
    out.push_back(b);
  }
  return out;
}

TEST_F(ServeRoutesTest, ServesSeriesAsTypedArraysAndBucketsAsTheReferenceHasThem) {
  ASSERT_TRUE(record());
  for (const std::string point : {"Tank:level", "%2ADVX%3AConveyor_Axis1%3A111"}) {
    SCOPED_TRACE(point);
    const auto [t, v] = jsonSeries(point);
    ASSERT_GT(t.size(), 90u);
    const std::string base = std::string(kRecords) + "/series/" + point + "/bin";
    // The whole series: the same samples as the JSON route, exactly.
    const Binary whole = binary(base);
    ASSERT_TRUE(whole.decoded);
    EXPECT_EQ(whole.header.kind, seriesbin::kSamples);
    EXPECT_EQ(whole.header.status, 0);
    EXPECT_EQ(whole.times, t);
    EXPECT_EQ(whole.values, v);
    EXPECT_EQ(whole.header.total, t.size());
    EXPECT_EQ(whole.header.from, t.front());
    EXPECT_EQ(whole.header.to, t.back());
    // A range, cut at max; "last" continues it.
    const int64_t from = t[10], to = t[t.size() - 10];
    const Binary cut = binary(base + "?from=" + std::to_string(from) + "&to=" + std::to_string(to) + "&max=7");
    ASSERT_TRUE(cut.decoded);
    EXPECT_EQ(cut.times, std::vector<int64_t>(t.begin() + 10, t.begin() + 17));
    EXPECT_EQ(cut.header.total, t.size() - 19);
    EXPECT_EQ(cut.header.last, t[16]);
    // Buckets: fewer columns than samples, more columns than samples, and a part of the range.
    struct Case {
      int64_t from, to, columns;
    };
    const Case cases[] = {{t.front(), t.back(), 7},
                          {t.front(), t.back(), 1600},
                          {from + 1, to - 1, 13},
                          {t.front() - 1000000, t.back() + 1000000, 3}};
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.columns) + " columns from " + std::to_string(c.from));
      const Binary b = binary(base + "?from=" + std::to_string(c.from) + "&to=" + std::to_string(c.to) +
                              "&buckets=" + std::to_string(c.columns));
      ASSERT_TRUE(b.decoded);
      EXPECT_EQ(b.header.kind, seriesbin::kBuckets);
      const auto want = referenceBuckets(t, v, c.from, c.to, c.columns);
      ASSERT_EQ(b.buckets.size(), want.size());
      uint64_t samples = 0;
      for (size_t k = 0; k < want.size(); ++k) {
        SCOPED_TRACE("column " + std::to_string(k));
        EXPECT_EQ(b.buckets[k].start, want[k].start);
        EXPECT_EQ(b.buckets[k].samples, want[k].samples);
        EXPECT_EQ(b.buckets[k].min, want[k].min);
        EXPECT_EQ(b.buckets[k].max, want[k].max);
        EXPECT_EQ(b.buckets[k].minTime, want[k].minTime);
        EXPECT_EQ(b.buckets[k].maxTime, want[k].maxTime);
        EXPECT_EQ(b.buckets[k].first, want[k].first);
        EXPECT_EQ(b.buckets[k].last, want[k].last);
        samples += want[k].samples;
      }
      EXPECT_EQ(b.header.total, samples);
    }
  }
  // Refusals: a range backwards, no columns, too many, columns and max at once; an unknown
  // point answers with the read's status and no samples.
  const std::string base = std::string(kRecords) + "/series/Tank:level/bin";
  for (const std::string query : {"?from=10&to=9", "?buckets=0", "?buckets=16385", "?buckets=4&max=4", "?from=x"})
    EXPECT_EQ(binary(base + query).status, 400) << query;
  const Binary unknown = binary(std::string(kRecords) + "/series/Tank:nothing/bin");
  ASSERT_TRUE(unknown.decoded);
  EXPECT_LT(unknown.header.status, 0);
  EXPECT_EQ(unknown.header.count, 0u);
  EXPECT_EQ(binary("/api/objects/Nothing/series/Tank:level/bin").status, 404);
}

TEST_F(ServeRoutesTest, WritesOnlyTheCommandVariablesWithTheToken) {
  const Answer list = get("/api/operator");
  ASSERT_EQ(list.status, 200);
  std::set<std::string> names;
  for (const json& c : list.body["commands"]) names.insert(c["name"].get<std::string>());
  EXPECT_EQ(names, (std::set<std::string>{"gSetpoint", "gStartFill", "gOperatingCycle"}));
  // The cycle off, so that the setpoint holds what is written.
  ASSERT_EQ(put("/api/operator/gOperatingCycle", {{"value", false}}).status, 200);
  struct Case {
    const char* name;
    json value;
    bool withToken;
    int status;
  };
  const Case cases[] = {
      {"gSetpoint", 0.7, false, 403},   {"gSetpoint", 0.7, true, 200},     {"gSetpoint", 2.5, true, 400},
      {"gSetpoint", "1", true, 400},    {"gSetpoint", nullptr, true, 400}, {"gStartFill", 1, true, 400},
      {"gStartFill", true, true, 200},  {"Tank:level", 1.0, true, 404},    {"Tank:cycles", 0, true, 404},
      {"Tank%3Alevel", 1.0, true, 404}, {"gsetpoint", 0.5, true, 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " = " + c.value.dump());
    const Answer a = put(std::string("/api/operator/") + c.name, {{"value", c.value}}, c.withToken);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 400 && std::string(c.name) == "gSetpoint") {
      EXPECT_NE(a.body["error"].get<std::string>().find("0.0 to 2.0 m"), std::string::npos) << a.body;
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const Answer after = get("/api/operator");
  for (const json& c : after.body["commands"])
    if (c["name"] == "gSetpoint") {
      EXPECT_NEAR(c["value"].get<double>(), 0.7, 1e-6);
    }
  // The same variable through the trace object's view of the plant: a recorded series follows.
  EXPECT_EQ(put("/api/operator/gOperatingCycle", {{"value", true}}).status, 200);
}

// The events of a stream until `until` holds on them or seconds pass, and the stream's end.
struct Event {
  std::string type, id;
  json data;
};
std::vector<Event> readEvents(int port, const std::string& path, const std::string& lastId, double seconds,
                              const std::function<bool(const std::vector<Event>&)>& until) {
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(static_cast<time_t>(seconds) + 5, 0);
  httplib::Headers headers;
  if (!lastId.empty()) headers.emplace("Last-Event-ID", lastId);
  std::vector<Event> events;
  std::string buffer;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  c.Get(path, headers, [&](const char* data, size_t n) {
    buffer.append(data, n);
    for (size_t blank; (blank = buffer.find("\n\n")) != std::string::npos;) {
      const std::string block = buffer.substr(0, blank);
      buffer.erase(0, blank + 2);
      Event e;
      std::istringstream lines(block);
      for (std::string line; std::getline(lines, line);) {
        if (line.rfind("event: ", 0) == 0) e.type = line.substr(7);
        if (line.rfind("id: ", 0) == 0) e.id = line.substr(4);
        if (line.rfind("data: ", 0) == 0) e.data = json::parse(line.substr(6), nullptr, false);
      }
      if (!e.type.empty()) events.push_back(e);
    }
    return !until(events) && std::chrono::steady_clock::now() < end;
  });
  return events;
}

TEST_F(ServeRoutesTest, StreamsRowsAndResumesFromTheLastEventId) {
  ASSERT_TRUE(record());
  const auto [t, v] = jsonSeries("Tank:level");
  ASSERT_GT(t.size(), 50u);
  const std::string path = "/api/live?point=Tank:level&point=Tank:pumpOn&history=0";
  const auto hasRows = [](const std::vector<Event>& e) {
    return std::any_of(e.begin(), e.end(), [](const Event& x) { return x.type == "rows"; });
  };
  // A fresh stream: the recording's rows, each once, with an id.
  const std::vector<Event> first = readEvents(started_.port, path, "", 10, hasRows);
  ASSERT_TRUE(hasRows(first));
  const Event& rows = first.back();
  ASSERT_FALSE(rows.id.empty());
  std::vector<int64_t> got;
  for (const json& p : rows.data["points"])
    if (p["name"] == "Tank:level")
      for (const json& x : p["times"]) got.push_back(x.get<int64_t>());
  EXPECT_EQ(got, t);
  // Each event pairs the controller's calendar, the rows' time base, with the server's wall
  // clock, read at one instant: on the real-time clock they agree within the clocks' drift.
  ASSERT_TRUE(rows.data.contains("clock")) << rows.data.dump();
  const int64_t controller = rows.data["clock"]["controller"].get<int64_t>();
  EXPECT_GE(controller, t.back());
  EXPECT_LT(std::llabs(controller - rows.data["clock"]["server"].get<int64_t>()), 5000000);
  // Reconnected with its id: nothing twice (no rows while nothing new arrives).
  const std::vector<Event> again = readEvents(started_.port, path, rows.id, 1.0, hasRows);
  EXPECT_FALSE(hasRows(again));
  // From an earlier event of the same recording (the id carries the last time stamp per point):
  // exactly the rows after it, nothing left out.
  const std::string key = rows.id.substr(0, rows.id.find('|'));
  const std::string earlier = key + "|" + std::to_string(t[20]) + ",0";
  const std::vector<Event> resumed = readEvents(started_.port, path, earlier, 10, hasRows);
  ASSERT_TRUE(hasRows(resumed));
  std::vector<int64_t> rest;
  size_t pumpRows = 0;
  for (const json& p : resumed.back().data["points"]) {
    if (p["name"] == "Tank:level")
      for (const json& x : p["times"]) rest.push_back(x.get<int64_t>());
    if (p["name"] == "Tank:pumpOn") pumpRows = p["times"].size();
  }
  EXPECT_EQ(rest, std::vector<int64_t>(t.begin() + 21, t.end()));
  EXPECT_EQ(pumpRows, t.size());
  EXPECT_FALSE(std::any_of(resumed.begin(), resumed.end(), [](const Event& e) { return e.type == "reset"; }));
  // A new recording replaces the one the id belongs to: the stream says so, then sends it all.
  ASSERT_TRUE(record(0.5));
  const auto [t2, v2] = jsonSeries("Tank:level");
  const std::vector<Event> replaced = readEvents(started_.port, path, rows.id, 10, hasRows);
  ASSERT_TRUE(hasRows(replaced));
  EXPECT_EQ(replaced.front().type, "reset");
  std::vector<int64_t> second;
  for (const json& p : replaced.back().data["points"])
    if (p["name"] == "Tank:level")
      for (const json& x : p["times"]) second.push_back(x.get<int64_t>());
  EXPECT_EQ(second, t2);
}

TEST_F(ServeRoutesTest, StreamsRowsWhileRecordingAcrossAReconnect) {
  if (property("TraceStatus")["value"] != 0) call("Reset");
  const std::pair<const char*, json> timing[] = {{"Timing_TotalRecordingTime", 1.0},
                                                 {"Timing_TriggerOffsetTime", -0.5},
                                                 {"Timing_PlcTaskClass", 1},
                                                 {"Timing_PlcSampleTime", 0.01}};
  for (const auto& [name, value] : timing)
    ASSERT_EQ(put(std::string(kTrace) + "/properties/" + name, {{"value", value}}).body["status"], 0) << name;
  if (property("DataPoint1")["value"] != "Tank:level") {
    ASSERT_EQ(call("AddDataPoint", {"Tank:level"}).body["status"], 0);
  }
  ASSERT_EQ(call("Activate").body["status"], 0);
  ASSERT_TRUE(waitFor("TraceStatus", 20, 10));  // WAIT_START_TRIGGER: no data available yet
  const std::string path = "/api/live?point=Tank:level&history=0";
  const auto levelTimes = [](const std::vector<Event>& events, std::vector<int64_t>& into) {
    for (const Event& e : events)
      if (e.type == "rows")
        for (const json& p : e.data["points"])
          for (const json& x : p["times"]) into.push_back(x.get<int64_t>());
  };
  const auto rowsCount = [](size_t n) {
    return [n](const std::vector<Event>& e) {
      return static_cast<size_t>(std::count_if(e.begin(), e.end(), [](const Event& x) { return x.type == "rows"; })) >=
             n;
    };
  };
  // Rows before the trigger, in several events; then the stream is cut and picked up again.
  const std::vector<Event> before = readEvents(started_.port, path, "", 10, rowsCount(3));
  ASSERT_TRUE(rowsCount(3)(before)) << "no rows while waiting for the trigger";
  EXPECT_EQ(property("TraceStatus")["value"], 20);
  std::vector<int64_t> streamed;
  levelTimes(before, streamed);
  std::string lastId;
  for (const Event& e : before)
    if (!e.id.empty()) lastId = e.id;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // rows arrive while no one listens
  ASSERT_GE(call("ForceStart").body["status"].get<int64_t>(), 0);
  const std::vector<Event> after = readEvents(started_.port, path, lastId, 10, [&](const std::vector<Event>&) {
    return property("TraceStatus")["value"] == 23;
  });
  levelTimes(after, streamed);
  EXPECT_FALSE(std::any_of(after.begin(), after.end(), [](const Event& e) { return e.type == "reset"; }));
  // Nothing twice, in time order, and every row of the recording among them.
  EXPECT_TRUE(std::is_sorted(streamed.begin(), streamed.end()));
  EXPECT_EQ(std::adjacent_find(streamed.begin(), streamed.end()), streamed.end());
  ASSERT_TRUE(waitFor("TraceStatus", 23, 10));
  for (const Event& e : after)
    if (!e.id.empty()) lastId = e.id;
  const std::vector<Event> rest = readEvents(started_.port, path, lastId, 1.0, rowsCount(1));
  levelTimes(rest, streamed);
  const auto [t, v] = jsonSeries("Tank:level");
  ASSERT_GT(t.size(), 90u);
  const std::set<int64_t> got(streamed.begin(), streamed.end());
  EXPECT_EQ(got.size(), streamed.size()) << "a row sent twice";
  for (const int64_t time : t) EXPECT_TRUE(got.count(time)) << "row at " << time << " left out";
}

TEST_F(ServeRoutesTest, BoundsTheLiveStreamsAtOnce) {
  // Each stream holds a worker for its span: beyond the bound a stream is refused, the other
  // routes still answer, and a stream's end frees its place.
  std::atomic<bool> release{false};
  std::atomic<int> open{0};
  std::vector<std::thread> streams;
  for (int k = 0; k < httpapi::kMaxLiveStreams; ++k)
    streams.emplace_back([&] {
      httplib::Client c("127.0.0.1", started_.port);
      c.set_read_timeout(60, 0);
      bool counted = false;
      c.Get("/api/live", [&](const char*, size_t) {
        if (!counted) counted = true, ++open;
        return !release.load();
      });
    });
  for (int k = 0; k < 200 && open < httpapi::kMaxLiveStreams; ++k)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(open.load(), httpapi::kMaxLiveStreams);
  // The status of a new stream, read from its head alone.
  const auto streamStatus = [this] {
    int status = 0;
    client().Get(
        "/api/live",
        [&status](const httplib::Response& r) {
          status = r.status;
          return false;
        },
        [](const char*, size_t) { return false; });
    return status;
  };
  EXPECT_EQ(streamStatus(), 503);
  EXPECT_EQ(get("/api/operator").status, 200);
  release = true;
  for (std::thread& t : streams) t.join();
  int status = 0;
  for (int k = 0; k < 200 && (status = streamStatus()) != 200; ++k)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(status, 200);
}

TEST_F(ServeRoutesTest, ListsAndReopensRecordingsFromTheirFiles) {
  ASSERT_TRUE(record());
  const auto [t, v] = jsonSeries("Tank:level");
  const int64_t trigger = property("TriggerTime", kRecords)["value"].get<int64_t>();
  ASSERT_EQ(call("SaveData", {";", ","}).body["statusHex"], "0x9000FFFF");
  bool saved = false;
  for (int k = 0; k < 200 && !saved; ++k) {
    const Answer events = get("/api/events");
    for (const json& e : events.body) saved = saved || e["text"] == "SaveData: succeeded.";
    if (!saved) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(saved);
  // A Save-CSV set by hand in a folder, a renamed export as a repeat recording, and files
  // that are no recording.
  const fs::path user = data_ / "USER";
  fs::create_directories(user / "sets");
  std::ofstream(user / "sets" / "pump.csv") << "pump_001.csv;EpochTimestamp;SiosTimeUsec;RelativeTime;a\r\n";
  std::ofstream(user / "sets" / "pump_001.csv") << "EpochTimestamp;SiosTimeUsec;RelativeTime;a;b\r\n"
                                                   "1718000000,250000;1;-0,250000;1,5;\r\n"
                                                   "1718000000,500000;2;0,000000;2,5;7\r\n"
                                                   "1718000000,750000;3;0,2\r\n";  // cut short
  // A file set around a trigger and a rotated series whose first files were pruned, as the
  // continuous mode writes them.
  const std::string row = "EpochTimestamp;SiosTimeUsec;RelativeTime;a\r\n1718000001,000000;1;0,000000;4\r\n";
  std::ofstream(user / "sets" / "tank_T002.csv") << "tank_T002_001.csv;EpochTimestamp\r\nTrigger;1718000001,000000\r\n";
  std::ofstream(user / "sets" / "tank_T002_001.csv") << row;
  std::ofstream(user / "sets" / "series.csv") << "series_004.csv;EpochTimestamp\r\n";
  std::ofstream(user / "sets" / "series_004.csv") << row;
  std::ofstream(user / "sets" / "series_005.csv") << row;
  fs::copy_file(user / "RecordedData.tar.gz", user / "tank-002.tar.gz", fs::copy_options::overwrite_existing);
  std::ofstream(user / "notes.csv") << "x\r\n";
  const Answer list = get("/api/recordings");
  ASSERT_EQ(list.status, 200);
  std::map<std::string, json> byId;
  for (const json& r : list.body) byId[r["id"].get<std::string>()] = r;
  ASSERT_TRUE(byId.count("RecordedData.tar.gz")) << list.body;
  EXPECT_EQ(byId["RecordedData.tar.gz"]["kind"], "export");
  EXPECT_EQ(byId["RecordedData.tar.gz"]["files"], json({"RecordedData.tar.gz", "RecordedData_qz.csv"}));
  ASSERT_TRUE(byId.count("tank-002.tar.gz"));
  EXPECT_EQ(byId["tank-002.tar.gz"]["kind"], "repeat");
  ASSERT_TRUE(byId.count("sets/pump.csv"));
  EXPECT_EQ(byId["sets/pump.csv"]["kind"], "csv");
  EXPECT_EQ(byId["sets/pump.csv"]["files"], json({"sets/pump.csv", "sets/pump_001.csv"}));
  EXPECT_EQ(byId["sets/tank_T002.csv"]["kind"], "trigger");
  EXPECT_EQ(byId["sets/series.csv"]["kind"], "csv");
  EXPECT_EQ(byId["sets/series.csv"]["files"], json({"sets/series.csv", "sets/series_004.csv", "sets/series_005.csv"}));
  EXPECT_FALSE(byId.count("notes.csv"));
  EXPECT_FALSE(byId.count("RecordedData_qz.csv"));
  EXPECT_FALSE(byId.count("sets/pump_001.csv"));

  // The export read back: its points, its trigger, the level as recorded (to the digits the
  // CSV writer prints), the same columns as the live series.
  for (const char* id : {"RecordedData.tar.gz", "tank-002.tar.gz"}) {
    SCOPED_TRACE(id);
    const Answer info = get(std::string("/api/recordings/info?id=") + id);
    ASSERT_EQ(info.status, 200) << info.body;
    EXPECT_EQ(info.body["trigger"], trigger);
    std::set<std::string> points;  // in the order of the data files
    for (const json& p : info.body["points"]) points.insert(p["name"].get<std::string>());
    EXPECT_EQ(points, (std::set<std::string>{"Tank:level", "Tank:pumpOn", "*DVX:Conveyor_Axis1:111"}));
    const Binary s = binary(std::string("/api/recordings/series?id=") + id + "&point=Tank:level");
    ASSERT_TRUE(s.decoded);
    EXPECT_EQ(s.times, t);
    ASSERT_EQ(s.values.size(), v.size());
    for (size_t k = 0; k < v.size(); ++k) EXPECT_NEAR(s.values[k], v[k], 1e-7 * std::max(1.0, std::fabs(v[k])));
    const Binary b = binary(std::string("/api/recordings/series?id=") + id + "&point=Tank:level&buckets=5");
    ASSERT_TRUE(b.decoded);
    EXPECT_EQ(b.header.total, t.size());
  }
  const Answer set = get("/api/recordings/info?id=sets/pump.csv");
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(set.body["trigger"], 1718000000500000);
  const Binary a = binary("/api/recordings/series?id=sets/pump.csv&point=a");
  EXPECT_EQ(a.times, (std::vector<int64_t>{1718000000250000, 1718000000500000}));
  EXPECT_EQ(a.values, (std::vector<double>{1.5, 2.5}));
  const Binary b = binary("/api/recordings/series?id=sets/pump.csv&point=b");
  EXPECT_EQ(b.values, std::vector<double>{7});  // an empty field is no sample
  // Refusals.
  const std::pair<std::string, int> refused[] = {{"/api/recordings/info", 400},
                                                 {"/api/recordings/info?id=../x.tar.gz", 400},
                                                 {"/api/recordings/info?id=%2Fetc%2Fpasswd", 400},
                                                 {"/api/recordings/info?id=none.tar.gz", 404},
                                                 {"/api/recordings/info?id=notes.csv", 404},
                                                 {"/api/recordings/info?id=RecordedData_qz.csv", 404},
                                                 {"/api/recordings/series?id=sets/pump.csv", 400},
                                                 {"/api/recordings/series?id=sets/pump.csv&point=c", 404}};
  for (const auto& [path, status] : refused) EXPECT_EQ(get(path).status, status) << path;
}

// An index names its data files as the writer was told to write them (the export's working
// folder, tmp/7/7_001.csv); copied elsewhere with its files, or read where a rotated series has
// pruned its first files, the page reopens what the index names and finds, as `ovtrace convert`
// reads it, and nothing the index does not name.
TEST_F(ServeRoutesTest, ReopensTheDataFilesAnIndexNamesByAnotherFoldersPath) {
  const fs::path sets = data_ / "USER" / "moved";
  fs::create_directories(sets);
  const std::string header = "EpochTimestamp;SiosTimeUsec;RelativeTime;a\r\n";
  std::ofstream(sets / "7.csv") << "tmp/7/7_001.csv;" << header << "tmp/7/7_002.csv;" << header
                                << "Trigger;1718000000,500000\r\n";
  std::ofstream(sets / "7_001.csv") << header << "1718000000,250000;250000;-0,250000;1\r\n"
                                    << "1718000000,500000;500000;0,000000;2\r\n";
  std::ofstream(sets / "7_002.csv") << header << "1718000000,750000;750000;0,250000;3\r\n";
  // A file of an earlier recording of the same name that the index does not name.
  std::ofstream(sets / "7_003.csv") << header << "1718000009,000000;9000000;8,500000;99\r\n";
  // A rotated series whose index names files that were pruned since.
  std::ofstream(sets / "r.csv") << "tmp/r/r_001.csv;" << header << "tmp/r/r_002.csv;" << header;
  std::ofstream(sets / "r_002.csv") << header << "1718000001,000000;1000000;0,000000;4\r\n";
  // An index naming a link beside it, even one to a file in the same folder: not followed.
  std::ofstream(sets / "l.csv") << "tmp/l/l_001.csv;" << header << "tmp/l/l_002.csv;" << header;
  fs::copy_file(sets / "7_002.csv", sets / "l_001.csv");
  fs::create_symlink(sets / "7_001.csv", sets / "l_002.csv");

  const struct {
    const char* id;
    std::vector<int64_t> times;
    std::vector<double> values;
    const char* file;
  } cases[] = {
      {"moved/7.csv", {1718000000250000, 1718000000500000, 1718000000750000}, {1, 2, 3}, "moved/7_001.csv"},
      {"moved/r.csv", {1718000001000000}, {4}, "moved/r_002.csv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const Answer info = get(std::string("/api/recordings/info?id=") + c.id);
    ASSERT_EQ(info.status, 200) << info.body;
    ASSERT_EQ(info.body["points"].size(), 1u) << info.body;
    const json& point = info.body["points"][0];
    EXPECT_EQ(point["name"], "a");
    EXPECT_EQ(point["samples"], c.times.size());
    EXPECT_EQ(point["first"], c.times.front());
    EXPECT_EQ(point["last"], c.times.back());
    EXPECT_EQ(point["file"], c.file);
    EXPECT_EQ(info.body["trigger"], c.times.front() == 1718000001000000 ? 1718000001000000 : 1718000000500000);
    const Binary s = binary(std::string("/api/recordings/series?id=") + c.id + "&point=a");
    ASSERT_TRUE(s.decoded);
    EXPECT_EQ(s.times, c.times);
    EXPECT_EQ(s.values, c.values);
  }
  const Answer linked = get("/api/recordings/info?id=moved/l.csv");
  EXPECT_EQ(linked.status, 422) << linked.body;
  EXPECT_NE(linked.body.value("error", "").find("links on the device are not followed"), std::string::npos)
      << linked.body;
  EXPECT_EQ(linked.body.value("error", "").find(data_.string()), std::string::npos) << linked.body;
  fs::remove_all(sets);
}

// The new routes lie behind the same gate as the others: a foreign Host reads nothing of them,
// a change needs the token and is refused from a foreign page even with it.
TEST_F(ServeRoutesTest, TheNewRoutesPassTheHostOriginAndTokenChecks) {
  httplib::Client c = client();
  const std::string own = "127.0.0.1:" + std::to_string(started_.port);
  for (const char* path :
       {"/api/recordings", "/api/recordings/info?id=x.csv", "/api/recordings/series?id=x.csv&point=a",
        "/api/recordings/x.h5", "/api/recordings/x.merged.csv", "/api/operator",
        "/api/objects/NewTraceRecord/series/Tank:level/bin?buckets=4"}) {
    const httplib::Result foreign = c.Get(path, {{"Host", "rebound.example:" + std::to_string(started_.port)}});
    ASSERT_TRUE(foreign) << path;
    EXPECT_EQ(foreign->status, 421) << path;
  }
  const std::string body = R"({"value": true})";
  const std::pair<httplib::Headers, int> writes[] = {
      {{}, 403},
      {{{httpapi::kTokenHeader, "wrong"}}, 403},
      {{{httpapi::kTokenHeader, started_.token}, {"Origin", "http://elsewhere.example"}}, 403},
      {{{httpapi::kTokenHeader, started_.token}, {"Origin", "http://" + own}}, 200},
      {{{httpapi::kTokenHeader, started_.token}}, 200},
  };
  for (const auto& [headers, status] : writes) {
    const httplib::Result r = c.Put("/api/operator/gStartFill", headers, body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, status) << r->body;
  }
}

// A refused range says what was asked and what is allowed, also for numbers beyond 64 bits.
TEST_F(ServeRoutesTest, ARefusedRangeSaysTheRangeAllowed) {
  const std::string base = std::string(kRecords) + "/series/Tank:level/bin";
  const std::pair<const char*, const char*> cases[] = {
      {"?to=9223372036854775808", "'to' is 9223372036854775808, outside 0 to 9223372036854775807"},
      {"?from=99999999999999999999999", "'from' is 99999999999999999999999, outside 0 to 9223372036854775807"},
      {"?from=-9223372036854775809", "'from' is -9223372036854775809, outside 0 to 9223372036854775807"},
      {"?from=-1", "'from' is -1, outside 0 to 9223372036854775807"},
      {"?buckets=99999999999", "'buckets' is 99999999999, outside 1 to 16384"},
      {"?from=10&to=9", "'to' (9) is before 'from' (10)"},
      {"?from=10&to=9&buckets=3", "'to' (9) is before 'from' (10)"},
      {"?from=1e3", "'from' is not a whole number: '1e3'"},
  };
  for (const auto& [query, says] : cases) {
    const Answer a = get(base + query);
    EXPECT_EQ(a.status, 400) << query;
    EXPECT_EQ(a.body.value("error", ""), says) << query;
  }
  for (const char* query : {"&from=10&to=9", "&to=9223372036854775808"}) {
    const Answer a = get(std::string("/api/recordings/series?id=none.csv&point=a") + query);
    EXPECT_EQ(a.status, 404) << query << a.body;  // the recording is looked for first
  }
}

// Links and names on the device that point elsewhere, an index that names files elsewhere, an
// archive that unpacks past any export and time stamps past the range of microseconds: the
// recordings' routes and their downloads read nothing off the device and answer each with a
// refusal.
TEST_F(ServeRoutesTest, RecordingsAndTheirDownloadsStayOnTheDevice) {
  const fs::path user = data_ / "USER";
  const fs::path outside = data_ / "outside";
  const std::string data = "EpochTimestamp;SiosTimeUsec;RelativeTime;a\r\n1718000000.000000;0;0.000000;1\r\n";
  fs::create_directories(outside);
  fs::create_directories(user);
  std::ofstream(outside / "x.csv") << "x_001.csv;EpochTimestamp;SiosTimeUsec;RelativeTime;a\r\n";
  std::ofstream(outside / "x_001.csv") << data;
  fs::create_directory_symlink(outside, user / "linked");
  fs::create_symlink(outside / "x.csv", user / "y.csv");
  fs::create_symlink(outside / "x_001.csv", user / "y_001.csv");
  std::ofstream(user / "up.csv") << "../outside/x_001.csv;EpochTimestamp;SiosTimeUsec;RelativeTime;a\r\n";
  std::ofstream(user / "abs.csv") << (outside / "x_001.csv").string()
                                  << ";EpochTimestamp;SiosTimeUsec;RelativeTime;a\r\n";
  // Seconds beyond what 64 bits of microseconds hold: that row is no sample.
  std::ofstream(user / "far.csv") << "far_001.csv;EpochTimestamp;SiosTimeUsec;RelativeTime;a\r\n";
  std::ofstream(user / "far_001.csv") << "EpochTimestamp;SiosTimeUsec;RelativeTime;a\r\n"
                                         "99999999999999999999.000000;0;0.000000;1\r\n"
                                         "1718000000.000000;0;1e300;2\r\n"
                                         "1718000000.010000;10000;0.000000;3\r\n";
  fs::create_directories(data_ / "bomb");
  ASSERT_EQ(std::system(("truncate -s 600M " + (data_ / "bomb/b_001.csv").string() + " && tar -czf " +
                         (user / "b.tar.gz").string() + " -C " + (data_ / "bomb").string() + " b_001.csv")
                            .c_str()),
            0);
  fs::remove_all(data_ / "bomb");
  std::ofstream(data_ / "e.csv") << "";
  ASSERT_EQ(std::system(("cd " + data_.string() + " && yes e.csv | head -n 65537 > list && tar -czf " +
                         (user / "many.tar.gz").string() + " -T list && rm list e.csv")
                            .c_str()),
            0);

  const Answer list = get("/api/recordings");
  ASSERT_EQ(list.status, 200);
  for (const json& r : list.body) {
    const std::string id = r["id"].get<std::string>();
    EXPECT_EQ(id.find(".."), std::string::npos) << id;
    EXPECT_NE(id.rfind("linked/", 0), 0u) << id;
    EXPECT_NE(id, "y.csv");
  }
  const std::pair<std::string, int> refused[] = {
      {"/api/recordings/info?id=linked/x.csv", 400}, {"/api/recordings/series?id=linked/x.csv&point=a", 400},
      {"/api/recordings/info?id=y.csv", 400},        {"/api/recordings/y.merged.csv", 404},
      {"/api/recordings/up.merged.csv", 422},        {"/api/recordings/abs.merged.csv", 422},
      {"/api/recordings/info?id=b.tar.gz", 422},     {"/api/recordings/b.merged.csv", 422},
      {"/api/recordings/info?id=many.tar.gz", 422},  {"/api/recordings/many.merged.csv", 422},
  };
  for (const auto& [path, status] : refused) {
    const Answer a = get(path);
    EXPECT_EQ(a.status, status) << path << " " << a.body;
    const std::string error = a.body.value("error", "");
    if (path.find("up.") != std::string::npos || path.find("abs.") != std::string::npos) {
      EXPECT_NE(error.find("outside the index's folder"), std::string::npos) << error;
    }
    if (path.find("b.") != std::string::npos) {
      EXPECT_NE(error.find("unpacks to more than 512 MiB"), std::string::npos) << error;
    }
    if (path.find("many.") != std::string::npos) {
      EXPECT_NE(error.find("holds more than 65536 members"), std::string::npos) << error;
    }
  }
  const Answer far = get("/api/recordings/info?id=far.csv");
  ASSERT_EQ(far.status, 200) << far.body;
  ASSERT_EQ(far.body["points"].size(), 1u);
  EXPECT_EQ(far.body["points"][0]["samples"], 2);
  EXPECT_EQ(far.body["points"][0]["first"], 1718000000000000);
  EXPECT_EQ(far.body["trigger"], 1718000000010000);  // from the first row whose relative time is one
  fs::remove(user / "b.tar.gz");
  fs::remove(user / "many.tar.gz");
}

// ---- The plant's operating cycle ---------------------------------------------------------

TEST(PlantCycleTest, KeepsTheLevelAndThePumpMovingOverALongRun) {
  const fs::path data = fs::temp_directory_path() / ("ovtrace-plant-cycle-" + std::to_string(::getpid()));
  fs::remove_all(data);
  demo::Options options;
  options.modulePath = OVTRACE_MODULE_PATH;
  options.driveDriverPath = OVDRIVE_MODULE_PATH;
  options.dataFolder = data.string();
  options.record = false;
  options.frontEnd = false;
  options.printLogbook = false;
  constexpr int kMinutes = 10;
  int levelRises = 0, highRises = 0, pumpStarts = 0;
  float lastMinuteLow = 10, lastMinuteHigh = -10;
  options.whileLoaded = [&](sim::Controller& ctl) -> std::string {
    plantcycle::OperatingCycle cycle(ctl.variables());
    if (!cycle.ok()) return "the plant declares no command variables";
    const uint32_t program = ctl.addProgram(1, [&cycle] { cycle.step(0.001); });
    const auto* level = static_cast<const float*>(ctl.variables().address("Tank:level"));
    const auto* pump = static_cast<const uint8_t*>(ctl.variables().address("Tank:pumpOn"));
    float before = *level;
    uint8_t pumpBefore = *pump;
    for (int ms = 0; ms < kMinutes * 60000; ms += 10) {
      ctl.advance(10000);
      // The conditions of a level trigger "goes above 1.0 m" and "goes above 1.6 m", and the
      // pump's switching on.
      levelRises += before <= 1.0f && *level > 1.0f;
      highRises += before <= 1.6f && *level > 1.6f;
      pumpStarts += !pumpBefore && *pump;
      before = *level;
      pumpBefore = *pump;
      if (ms >= (kMinutes - 1) * 60000)
        lastMinuteLow = std::min(lastMinuteLow, *level), lastMinuteHigh = std::max(lastMinuteHigh, *level);
    }
    ctl.removeProgram(program);
    for (int k = 0; k < 5000 && ctl.programExists(program); ++k) ctl.advance(1000);
    return "";
  };
  std::ostringstream out;
  const demo::Result r = demo::run(options, out);
  fs::remove_all(data);
  ASSERT_TRUE(r.ok) << r.failure;
  const int rounds = static_cast<int>(kMinutes * 60 / plantcycle::kRoundSeconds);
  EXPECT_GE(levelRises, 2 * rounds - 1);  // two fills a round
  EXPECT_GE(highRises, rounds - 1);
  EXPECT_GE(pumpStarts, rounds - 1);
  EXPECT_GT(lastMinuteHigh - lastMinuteLow, 1.0f) << "the plant went still";
}

}  // namespace
