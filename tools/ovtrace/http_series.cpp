// The binary series route of the objects, and what the other route groups share: the handler
// wrapper, the parameters, the series read and the binary answer.
#include <httplib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "declarations.h"
#include "http_routes.h"
#include "rtapi/ovix.h"
#include "series_bin.h"
#include "sim/Controller.h"
#include "sim/ObjectHost.h"

namespace httpapi {

using json = nlohmann::json;
using sim::ObjectHost;

namespace {

constexpr const char* kSeriesMethod = "GetRecordedDataArray";
constexpr int32_t kNoData = static_cast<int32_t>(0x81600102u);
constexpr const char* kBinaryType = "application/octet-stream";

}  // namespace

bool RouteContext::waitStop(int ms) {
  std::unique_lock<std::mutex> lock(stopMutex);
  return stopped.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping; });
}

void RouteContext::stop() {
  {
    std::lock_guard<std::mutex> lock(stopMutex);
    stopping = true;
  }
  stopped.notify_all();
}

Handle routeHandler(RouteContext& ctx, bool locked, Handle handle) {
  return [&ctx, locked, handle](const httplib::Request& req, httplib::Response& res) {
    try {
      if (locked) {
        std::lock_guard<std::mutex> lock(ctx.mutex);
        handle(req, res);
      } else {
        handle(req, res);
      }
    } catch (const RouteError& e) {
      res.status = e.status;
      res.set_content(json{{"error", e.what}}.dump(-1, ' ', false, json::error_handler_t::replace),
                      "application/json; charset=utf-8");
    }
  };
}

int64_t intParam(const httplib::Request& req, const char* name, int64_t fallback, int64_t min, int64_t max) {
  if (!req.has_param(name)) return fallback;
  const std::string text = req.get_param_value(name);
  const bool digits =
      !text.empty() && std::all_of(text.begin() + (text[0] == '-' ? 1 : 0), text.end(), ::isdigit) && text != "-";
  if (!digits) throw RouteError{400, std::string("'") + name + "' is not a whole number: '" + text + "'"};
  errno = 0;
  const long long value = std::strtoll(text.c_str(), nullptr, 10);
  // A whole number beyond 64 bits is outside the range as any other.
  if (errno != 0 || value < min || value > max)
    throw RouteError{400, std::string("'") + name + "' is " + text + ", outside " + std::to_string(min) + " to " +
                              std::to_string(max)};
  return value;
}

ovix_instance_base_t* findInstance(sim::Controller& ctl, const std::string& name) {
  std::string known;
  ovix_instance_base_t* o = decl::findObject(ctl.objectHost(), name, known);
  if (!o) throw RouteError{404, "unknown object '" + name + "' (objects: " + known + ")"};
  return o;
}

int32_t readObjectChunks(ovix_instance_base_t* records, const std::string& point, int64_t from, int64_t to,
                         const ChunkSink& sink) {
  sim::ObjectHost& host = sim::objectHost();
  // Above from - 1: the method hands out the samples above a time stamp.
  uint64_t above = from > 0 ? static_cast<uint64_t>(from) - 1 : 0;
  bool any = false;
  int32_t status = kNoData;
  std::vector<ovix_var_container_t> in = {host.makeString(point), host.makeInteger(OVIX_TYPE_UINT, kSeriesChunk),
                                          ObjectHost::empty()};
  for (;;) {
    host.free(in[2]);
    in[2] = host.makeInteger(OVIX_TYPE_LINT, static_cast<int64_t>(above));
    std::vector<ovix_var_container_t> res;
    const int32_t word = ObjectHost::invoke(records, kSeriesMethod, in, res, 2);
    const bool arrays = word >= 0 && res.size() == 2 && res[0].type == OVIX_TYPE_LREAL &&
                        (res[0].flags & OVIX_FLAG_ARRAY) && (res[1].flags & OVIX_FLAG_ARRAY) &&
                        res[1].count >= res[0].count &&
                        (res[0].count == 0 || (res[0].value.elements && res[1].value.elements));
    if (!arrays) {
      host.free(res);
      if (!any) status = word < 0 ? word : kNoData;
      break;
    }
    const uint32_t n = res[0].count;
    const auto* values = static_cast<const double*>(res[0].value.elements);
    const auto* stamps = static_cast<const uint64_t*>(res[1].value.elements);
    // The time stamps in the range: from the first at or above from to the last at or below to
    // (they rise); stamps above INT64_MAX are past any range.
    uint32_t begin = 0, end = n;
    while (begin < end && static_cast<int64_t>(stamps[begin]) < from) ++begin;
    while (end > begin && (stamps[end - 1] > static_cast<uint64_t>(to))) --end;
    const bool past = end < n;
    if (end > begin) {
      any = true;
      status = 0;
      sink(reinterpret_cast<const int64_t*>(stamps + begin), values + begin, end - begin);
    }
    if (n) above = stamps[n - 1];
    host.free(res);
    if (past || n < kSeriesChunk) break;
  }
  host.free(in);
  return status;
}

SeriesData readObjectSeries(ovix_instance_base_t* records, const std::string& point, int64_t from, int64_t to) {
  SeriesData out;
  out.status = readObjectChunks(records, point, from, to, [&out](const int64_t* t, const double* v, size_t n) {
    out.times.insert(out.times.end(), t, t + n);
    out.values.insert(out.values.end(), v, v + n);
  });
  return out;
}

std::string binaryAnswer(const httplib::Request& req, const SeriesData& series) {
  const bool hasFrom = req.has_param("from"), hasTo = req.has_param("to");
  int64_t from = intParam(req, "from", 0, 0, INT64_MAX);
  int64_t to = intParam(req, "to", INT64_MAX, 0, INT64_MAX);
  if (!hasFrom && !series.times.empty()) from = series.times.front();
  if (!hasTo && !series.times.empty()) to = series.times.back();
  if (to < from)
    throw RouteError{400, "'to' (" + std::to_string(to) + ") is before 'from' (" + std::to_string(from) + ")"};
  // The samples in range: a series in memory is in time order.
  const auto begin = std::lower_bound(series.times.begin(), series.times.end(), from);
  const auto end = std::upper_bound(begin, series.times.end(), to);
  const size_t first = static_cast<size_t>(begin - series.times.begin());
  const size_t total = static_cast<size_t>(end - begin);
  seriesbin::Header h;
  h.status = total ? 0 : (series.status < 0 ? series.status : kNoData);
  h.from = from;
  h.to = to;
  h.total = total;
  h.last = total ? *(end - 1) : from;
  if (req.has_param("buckets")) {
    if (req.has_param("max")) throw RouteError{400, "'buckets' and 'max' do not go together"};
    const auto columns = static_cast<uint32_t>(intParam(req, "buckets", 1, 1, kMaxBuckets));
    seriesbin::Bucketer b(from, to, columns);
    b.add(series.times.data() + first, series.values.data() + first, total);
    return seriesbin::encodeBuckets(h, b.buckets());
  }
  const auto max = static_cast<size_t>(intParam(req, "max", kMaxBinaryValues, 1, kMaxBinaryValues));
  const size_t count = std::min(total, max);
  if (count) h.last = series.times[first + count - 1];
  const std::vector<int64_t> times(begin, begin + static_cast<std::ptrdiff_t>(count));
  const std::vector<double> values(series.values.begin() + static_cast<std::ptrdiff_t>(first),
                                   series.values.begin() + static_cast<std::ptrdiff_t>(first + count));
  return seriesbin::encodeSamples(h, times, values);
}

void mountSeriesRoutes(httplib::Server& server, RouteContext& ctx) {
  server.Get(
      R"(/api/objects/([^/]+)/series/([^/]+)/bin)",
      routeHandler(ctx, true, [&ctx](const httplib::Request& req, httplib::Response& res) {
        ovix_instance_base_t* o = findInstance(ctx.ctl, req.matches[1]);
        // Read only the range asked for; the answer cuts it the same way.
        const int64_t from = intParam(req, "from", 0, 0, INT64_MAX);
        const int64_t to = intParam(req, "to", INT64_MAX, 0, INT64_MAX);
        if (req.has_param("buckets") && req.has_param("from") && req.has_param("to") && !req.has_param("max")) {
          // The columns of a range known beforehand take the samples as they are read,
          // without holding the series.
          if (to < from)
            throw RouteError{400, "'to' (" + std::to_string(to) + ") is before 'from' (" + std::to_string(from) + ")"};
          const auto columns = static_cast<uint32_t>(intParam(req, "buckets", 1, 1, kMaxBuckets));
          seriesbin::Bucketer b(from, to, columns);
          seriesbin::Header h;
          h.status = readObjectChunks(o, req.matches[2], from, to,
                                      [&b](const int64_t* t, const double* v, size_t n) { b.add(t, v, n); });
          h.from = from, h.to = to, h.total = b.total(), h.last = h.total ? b.last() : from;
          res.set_content(seriesbin::encodeBuckets(h, b.buckets()), kBinaryType);
          return;
        }
        const SeriesData series = readObjectSeries(o, req.matches[2], from, to);
        // An unknown data point is the method's refusal in the header's status, as the
        // JSON route tells it in its "status".
        res.status = 200;
        res.set_content(binaryAnswer(req, series), kBinaryType);
      }));
}

}  // namespace httpapi
