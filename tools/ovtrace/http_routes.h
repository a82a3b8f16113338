// The route groups of `ovtrace serve` beside the generic object routes of http_api.cpp: the
// binary series, the operator's commands, the recordings on the export device and the live
// stream. Each group is mounted by Api::mount and shares the interface's host mutex.
#ifndef OVTRACE_TOOL_HTTP_ROUTES_H
#define OVTRACE_TOOL_HTTP_ROUTES_H

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http_api.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib
struct ovix_instance_base_t;

namespace httpapi {

struct RouteContext {
  sim::Controller& ctl;
  std::mutex& mutex;  // every host call
  const Settings& settings;
  // Set when the server stops: live streams end at once.
  std::mutex stopMutex;
  std::condition_variable stopped;
  bool stopping = false;
  std::atomic<int> liveStreams{0};

  RouteContext(sim::Controller& c, std::mutex& m, const Settings& s) : ctl(c), mutex(m), settings(s) {}
  // Waits up to ms or until the server stops; true when it stops.
  bool waitStop(int ms);
  void stop();
};

// A route's refusal: the HTTP status and the error's text.
struct RouteError {
  int status;
  std::string what;
};

// A handler that answers RouteError as {"error": ...}; `locked` runs it under the host mutex.
using Handle = std::function<void(const httplib::Request&, httplib::Response&)>;
Handle routeHandler(RouteContext& ctx, bool locked, Handle handle);

// A whole number parameter within [min, max], or fallback when it is absent.
int64_t intParam(const httplib::Request& req, const char* name, int64_t fallback, int64_t min, int64_t max);

// The samples of a data point of an object with from <= time <= to, read with its
// GetRecordedDataArray (under the host mutex, which the caller holds). status is the host's
// word: 0, or the read's failure when nothing was read.
struct SeriesData {
  std::vector<int64_t> times;
  std::vector<double> values;
  int32_t status = 0;
};
using ChunkSink = std::function<void(const int64_t* times, const double* values, size_t n)>;
// As readObjectSeries, handing the samples to sink piece by piece; returns the status.
int32_t readObjectChunks(ovix_instance_base_t* records, const std::string& point, int64_t from, int64_t to,
                         const ChunkSink& sink);
SeriesData readObjectSeries(ovix_instance_base_t* records, const std::string& point, int64_t from, int64_t to);
ovix_instance_base_t* findInstance(sim::Controller& ctl, const std::string& name);

// The binary answer for a series held in memory, by the request's from, to, max and buckets.
std::string binaryAnswer(const httplib::Request& req, const SeriesData& series);

void mountSeriesRoutes(httplib::Server& server, RouteContext& ctx);
void mountOperatorRoutes(httplib::Server& server, RouteContext& ctx);
void mountRecordingRoutes(httplib::Server& server, RouteContext& ctx);
void mountLiveRoutes(httplib::Server& server, RouteContext& ctx);

}  // namespace httpapi

#endif
