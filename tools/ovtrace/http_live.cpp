// The live stream: server-sent events with the rows of the recording as they arrive, resumable
// from the last event's id. The rows come from one function, liveRead, which reads them above
// the last time stamp sent per data point.
#include <httplib.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "declarations.h"
#include "http_routes.h"
#include "rtapi/ovix.h"
#include "rtapi/rt_api.h"
#include "sim/Controller.h"
#include "sim/ObjectHost.h"

namespace httpapi {

using json = nlohmann::json;
using sim::ObjectHost;

namespace {

constexpr const char* kRecords = "NewTraceRecord";
constexpr const char* kLive = "OvTraceLive";  // published by serve at its start
constexpr const char* kTrace = "NewTraceConfig";
constexpr const char* kNameProperty = "RecordedDataPointName";
constexpr const char* kConfiguredProperty = "DataPoint";
constexpr int kMaxPoints = 32;
constexpr int kPollMs = 50;
constexpr int kHeartbeatMs = 1000;  // a comment when nothing else is sent: a closed client shows on the second

// What the recording holds now: its identity (a new recording has another), the data points and,
// per asked point, the rows above the time stamp given for it.
struct LiveRows {
  std::string key;  // "" while there is no recording
  int64_t trigger = 0;
  std::vector<std::string> names;
  std::vector<SeriesData> rows;  // per name
};

std::string text(ovix_instance_base_t* o, const std::string& property) {
  sim::ObjectHost& host = sim::objectHost();
  ovix_var_container_t v = ObjectHost::empty();
  std::string out;
  if (ObjectHost::getVal(o, property.c_str(), v) == 0) out = ObjectHost::readString(v).value_or("");
  host.free(v);
  return out;
}

int64_t integer(ovix_instance_base_t* o, const char* property) {
  sim::ObjectHost& host = sim::objectHost();
  ovix_var_container_t v = ObjectHost::empty();
  int64_t out = 0;
  if (ObjectHost::getVal(o, property, v) == 0) out = ObjectHost::readInteger(v).value_or(0);
  host.free(v);
  return out;
}

// The names of a recording: those the records object shows once it has the recording's rows,
// before that (while it records into its ring) the data points the trace object records.
std::vector<std::string> pointNames(RouteContext& ctx, ovix_instance_base_t* records) {
  std::vector<std::string> names;
  for (int n = 1; n <= kMaxPoints; ++n) {
    std::string name = text(records, kNameProperty + std::to_string(n));
    if (name.empty()) break;
    names.push_back(std::move(name));
  }
  if (!names.empty()) return names;
  std::string known;
  if (ovix_instance_base_t* trace = decl::findObject(ctx.ctl.objectHost(), kTrace, known))
    for (int n = 1; n <= kMaxPoints; ++n) {
      std::string name = text(trace, kConfiguredProperty + std::to_string(n));
      if (name.empty()) break;
      names.push_back(std::move(name));
    }
  return names;
}

// The one source of the stream's rows (the caller holds the host mutex): `wanted` names the
// data points (all of the recording when empty), after[k] the last time stamp sent of the k-th
// (0 for none; the list is resized to the names). The rows come from the live object, which
// reads the recording's ring while it records, and, where it has none (the drive's data points,
// which arrive with the drive's result, or the rows of a recording that has ended), from the
// records object; both hand them out above a time stamp, so that the two join without a gap.
LiveRows liveRead(RouteContext& ctx, const std::vector<std::string>& wanted, std::vector<int64_t>& after) {
  LiveRows out;
  ovix_instance_base_t* records = findInstance(ctx.ctl, kRecords);
  std::string known;
  ovix_instance_base_t* live = decl::findObject(ctx.ctl.objectHost(), kLive, known);
  const std::vector<std::string> recorded = pointNames(ctx, records);
  if (recorded.empty()) return out;
  std::ostringstream key;
  key << ctx.startNonce << '-' << ctx.activations.load() << '-' << std::hex
      << (std::hash<std::string>{}([&] {
            std::string all;
            for (const std::string& n : recorded) all += n + '\n';
            return all;
          }()) &
          0xFFFFFFFFu);
  out.key = key.str();
  out.trigger = integer(records, "TriggerTime");
  out.names = wanted.empty() ? recorded : wanted;
  after.resize(out.names.size(), 0);
  for (size_t k = 0; k < out.names.size(); ++k) {
    SeriesData rows;
    if (live) rows = readObjectSeries(live, out.names[k], after[k] + 1, INT64_MAX);
    if (rows.times.empty()) rows = readObjectSeries(records, out.names[k], after[k] + 1, INT64_MAX);
    out.rows.push_back(std::move(rows));
  }
  return out;
}

// The controller's calendar and the server's wall clock read at one instant, microseconds since
// 1970: the rows' time stamps are on the controller's calendar, so that a client can place them
// on the wall clock (to tell how late a row reaches it) without assuming the two clocks agree.
json clockPair() {
  RtkDateTime c{};
  const auto wall = std::chrono::system_clock::now();
  if (RtkGetRealTimeClock(&c) != 0) return nullptr;
  using namespace std::chrono;
  const sys_days day{year{c.year} / month{c.month} / std::chrono::day{c.day}};
  const int64_t controller = duration_cast<microseconds>(day.time_since_epoch()).count() +
                             ((c.hour * 60LL + c.minute) * 60LL + c.second) * 1000000LL + c.millisecond * 1000LL +
                             c.microsecond;
  return {{"controller", controller}, {"server", duration_cast<microseconds>(wall.time_since_epoch()).count()}};
}

std::string eventId(const std::string& key, const std::vector<int64_t>& after) {
  std::string id = key + '|';
  for (size_t k = 0; k < after.size(); ++k) id += (k ? "," : "") + std::to_string(after[k]);
  return id;
}

// The key and positions of an id this route sent; false for anything else.
bool parseId(const std::string& id, std::string& key, std::vector<int64_t>& after) {
  const size_t bar = id.find('|');
  if (bar == std::string::npos || bar == 0) return false;
  key = id.substr(0, bar);
  after.clear();
  std::stringstream parts(id.substr(bar + 1));
  for (std::string part; std::getline(parts, part, ',');) {
    char* end = nullptr;
    const long long v = std::strtoll(part.c_str(), &end, 10);
    if (part.empty() || *end || v < 0) return false;
    after.push_back(v);
  }
  return true;
}

struct Stream {
  RouteContext& ctx;
  std::vector<std::string> wanted;
  std::string key;  // of the recording streamed so far, "" none
  std::vector<int64_t> after;
  int64_t historyUs = 0;  // for the first rows of a fresh stream; 0 all
  bool fresh = true;      // no rows sent yet and no id to resume from
  explicit Stream(RouteContext& c) : ctx(c) {}

  // The next events, or "" when nothing new arrived.
  std::string poll() {
    std::vector<int64_t> positions = after;
    LiveRows rows;
    {
      std::lock_guard<std::mutex> lock(ctx.mutex);
      rows = liveRead(ctx, wanted, positions);
      if (rows.key != key && !rows.key.empty()) {
        // Another recording: its rows from its start, not above the old one's positions.
        positions.clear();
        rows = liveRead(ctx, wanted, positions);
      }
    }
    std::string out;
    bool history = fresh;
    if (rows.key != key) {
      // What was drawn belongs to a recording that is gone; a fresh stream has drawn nothing.
      if (!fresh) out += "event: reset\ndata: {}\n\n";
      key = rows.key;
      after.clear();
      fresh = false;
      if (key.empty()) return out;
    }
    fresh = false;
    json points = json::array();
    for (size_t k = 0; k < rows.names.size(); ++k) {
      SeriesData& s = rows.rows[k];
      if (s.times.empty()) continue;
      size_t from = 0;
      if (history && historyUs > 0) {
        const int64_t since = s.times.back() - historyUs;
        while (from < s.times.size() && s.times[from] < since) ++from;
      }
      json times = json::array(), values = json::array();
      for (size_t i = from; i < s.times.size(); ++i) {
        times.push_back(s.times[i]);
        values.push_back(std::isfinite(s.values[i]) ? json(s.values[i]) : json(nullptr));
      }
      positions[k] = s.times.back();
      points.push_back({{"name", rows.names[k]}, {"times", times}, {"values", values}});
    }
    after = positions;
    if (points.empty()) return out;
    out += "event: rows\nid: " + eventId(key, after) + "\ndata: " +
           json{{"trigger", rows.trigger}, {"clock", clockPair()}, {"points", points}}.dump(
               -1, ' ', false, json::error_handler_t::replace) +
           "\n\n";
    return out;
  }
};

}  // namespace

void mountLiveRoutes(httplib::Server& server, RouteContext& ctx) {
  server.Get("/api/live", routeHandler(ctx, false, [&ctx](const httplib::Request& req, httplib::Response& res) {
               auto stream = std::make_shared<Stream>(ctx);
               for (size_t k = 0; k < req.get_param_value_count("point"); ++k)
                 stream->wanted.push_back(req.get_param_value("point", k));
               if (stream->wanted.size() > kMaxPoints)
                 throw RouteError{400, "at most " + std::to_string(kMaxPoints) + " data points per stream"};
               stream->historyUs = intParam(req, "history", 10000, 0, INT64_MAX / 1000) * 1000;
               if (req.has_header("Last-Event-ID")) {
                 std::string key;
                 std::vector<int64_t> after;
                 if (parseId(req.get_header_value("Last-Event-ID"), key, after)) {
                   stream->key = key, stream->after = after, stream->fresh = false;
                   if (!stream->wanted.empty() && after.size() != stream->wanted.size())
                     stream->key.clear(), stream->after.clear();
                 }
               }
               if (++ctx.liveStreams > kMaxLiveStreams) {
                 --ctx.liveStreams;
                 throw RouteError{503, "already " + std::to_string(kMaxLiveStreams) + " live streams; try again later"};
               }
               res.set_header("Cache-Control", "no-cache");
               res.set_chunked_content_provider(
                   "text/event-stream",
                   [stream](size_t, httplib::DataSink& sink) {
                     using Clock = std::chrono::steady_clock;
                     const auto until = Clock::now() + std::chrono::milliseconds(kLiveSpanMs);
                     auto beat = Clock::now() + std::chrono::milliseconds(kHeartbeatMs);
                     const std::string hello = "retry: 1000\n\n";
                     if (!sink.write(hello.data(), hello.size())) return false;
                     while (Clock::now() < until) {
                       std::string event;
                       try {
                         event = stream->poll();
                       } catch (const RouteError&) {
                         event.clear();  // no records object (yet): nothing to send
                       }
                       if (!event.empty()) {
                         if (!sink.write(event.data(), event.size())) return false;
                         beat = Clock::now() + std::chrono::milliseconds(kHeartbeatMs);
                       } else if (Clock::now() >= beat) {
                         const std::string comment = ": waiting\n\n";
                         if (!sink.write(comment.data(), comment.size())) return false;
                         beat = Clock::now() + std::chrono::milliseconds(kHeartbeatMs);
                       }
                       if (stream->ctx.waitStop(kPollMs)) break;
                     }
                     sink.done();
                     return true;
                   },
                   [&ctx](bool) { --ctx.liveStreams; });
             }));
}

}  // namespace httpapi
