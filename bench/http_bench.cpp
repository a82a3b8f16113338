// The series read of `ovtrace serve` over a recording of 1 000 000 samples of one LREAL data
// point in the records object: 1M values fetched over HTTP from the server on 127.0.0.1 in
// pieces of 100 000 (each answered with GetRecordedDataArray calls of 8192 values) and parsed
// back into numbers as the page does, against the same 1M values read through
// GetRecordedDataArray directly with the host client API in calls of 8192. Beside it, the chart's
// way: min/max buckets for 1600 pixel columns over the same 1M values, computed on the server and
// fetched as typed arrays, against the same direct read.
#include <benchmark/benchmark.h>
#include <string.h>

#include <charconv>

#include <httplib.h>

#include <string>
#include <thread>
#include <vector>

#include <sim/Controller.h>
#include <sim/ObjectHost.h>

#include "BenchMain.h"
#include "engine/LocalTracer.h"
#include "engine/SampleBlock.h"
#include "engine/SampleBlockBuilder.h"
#include "engine/TraceConfig.h"
#include "http_api.h"
#include "objects/Interface.h"
#include "objects/OvHdaRecs.h"
#include "series_bin.h"

namespace {

using Trace::SampleBlock;

constexpr uint32_t kRows = 1000000;
constexpr uint32_t kPiece = 8192;  // the declared size of GetRecordedDataArray's outputs
constexpr int64_t kStart = 1718000000000000;
constexpr int64_t kStep = 100;  // 10 kHz sampling
constexpr const char* kPoint = "Task1:speed";

// The recording in the records object, which is published to the object host so that the
// server finds it as a front end does. Each run of a benchmark makes its own and drops it
// afterwards, so that the benchmarks of the records object find the memory as without these.
struct Recording {
  ovix_instance_base_t* records = nullptr;

  Recording() {
    bench::Runtime();
    _SetupOvixInstance();
    const Trace::DataPointEntry entry = {"Task1:speed", 14, 8, 0};
    Trace::SampleBlockBuilder builder;
    const bool made = builder.allocate(LocalTracer::kBlockPlacement, &entry, 1, kRows) == 0;
    TraceConfig* config = TraceConfig::CreateObject("httpbench");
    if (!made || config == nullptr || OvHdaRecs::GetSingleton() == nullptr) {
      if (config != nullptr) config->release();
      return;
    }
    for (uint32_t i = 0; i < kRows; ++i) {
      const double v = 0.001 * i;
      builder.put(*builder.head(i, i * 100u, kStart + kStep * i), 0, &v, sizeof v);
    }
    SampleBlock* b = builder.finish(nullptr, kRows, kStart + kStep * (kRows / 2));
    config->addSampleBlock(b);
    OvHdaRecs::ExchangeTraceObject(config);
    config->release();  // the records object holds it from here on
    records = OvHdaRecs::GetSingleton();
  }
  ~Recording() {
    if (records != nullptr) OvHdaRecs::ExchangeTraceObject(nullptr);
  }
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;
};

// The numbers of a JSON array of the answer, "key":[...]; as a browser's own parser reads them,
// without a general JSON document in between. False when the key is missing.
template <class T>
bool readArray(const std::string& body, const char* key, std::vector<T>& into) {
  const size_t at = body.find(key);
  if (at == std::string::npos) return false;
  const char* p = body.data() + at + strlen(key);
  const char* end = body.data() + body.size();
  while (p < end && *p != ']') {
    T value{};
    const auto [next, ec] = std::from_chars(p, end, value);
    if (ec != std::errc()) return false;
    into.push_back(value);
    p = next < end && *next == ',' ? next + 1 : next;
  }
  return true;
}

// The server of `ovtrace serve` on a free port while the benchmark runs.
struct Serving {
  httpapi::Api api;
  httplib::Server server;
  std::thread listener;
  int port = -1;

  Serving() : api(bench::Runtime(), httpapi::Settings{}) {
    api.mount(server);
    port = server.bind_to_any_port("127.0.0.1");
    if (port > 0) listener = std::thread([this] { server.listen_after_bind(); });
    while (port > 0 && !server.is_running()) std::this_thread::yield();
  }
  ~Serving() {
    server.stop();
    if (listener.joinable()) listener.join();
  }
};

void BM_HttpSeriesRead(benchmark::State& state) {
  Recording recording;
  if (recording.records == nullptr) return state.SkipWithError("no recording");
  Serving serving;
  if (serving.port <= 0) return state.SkipWithError("cannot listen");
  httplib::Client client("127.0.0.1", serving.port);
  client.set_keep_alive(true);
  const std::string path = std::string("/api/objects/NewTraceRecord/series/") + kPoint + "?max=100000&above=";
  std::vector<double> values;
  std::vector<uint64_t> times;
  for (auto _ : state) {
    values.clear();
    times.clear();
    uint64_t above = 0;
    while (values.size() < kRows) {
      const httplib::Result r = client.Get((path + std::to_string(above)).c_str());
      if (!r || r->status != 200) return state.SkipWithError("series read failed");
      const size_t before = values.size();
      if (!readArray(r->body, "\"times\":[", times) || !readArray(r->body, "\"values\":[", values))
        return state.SkipWithError("not a series");
      if (values.size() == before || times.size() != values.size()) break;
      above = times.back();  // the answer's "last"
    }
    if (values.size() != kRows) return state.SkipWithError("series incomplete");
    benchmark::DoNotOptimize(values.data());
    benchmark::DoNotOptimize(times.data());
  }
}

void BM_DirectSeriesRead(benchmark::State& state) {
  Recording r;
  if (r.records == nullptr) return state.SkipWithError("no recording");
  sim::ObjectHost& host = bench::Runtime().objectHost();
  std::vector<double> values;
  std::vector<uint64_t> times;
  for (auto _ : state) {
    values.clear();
    times.clear();
    uint64_t above = 0;
    while (values.size() < kRows) {
      std::vector<ovix_var_container_t> in = {host.makeString(kPoint), host.makeInteger(OVIX_TYPE_UINT, kPiece),
                                              host.makeInteger(OVIX_TYPE_LINT, static_cast<int64_t>(above))};
      std::vector<ovix_var_container_t> out;
      const int32_t status = sim::ObjectHost::invoke(r.records, "GetRecordedDataArray", in, out, 2);
      host.free(in);
      const auto got = status == 0 && out.size() == 2 ? sim::ObjectHost::readLRealArray(out[0]) : std::nullopt;
      if (!got || got->empty()) {
        host.free(out);
        break;
      }
      const auto* stamps = static_cast<const uint64_t*>(out[1].value.elements);
      values.insert(values.end(), got->begin(), got->end());
      times.insert(times.end(), stamps, stamps + got->size());
      above = stamps[got->size() - 1];
      host.free(out);
    }
    if (values.size() != kRows) return state.SkipWithError("series incomplete");
    benchmark::DoNotOptimize(values.data());
    benchmark::DoNotOptimize(times.data());
  }
}

void BM_HttpSeriesBuckets(benchmark::State& state) {
  Recording recording;
  if (recording.records == nullptr) return state.SkipWithError("no recording");
  Serving serving;
  if (serving.port <= 0) return state.SkipWithError("cannot listen");
  httplib::Client client("127.0.0.1", serving.port);
  client.set_keep_alive(true);
  const std::string path = std::string("/api/objects/NewTraceRecord/series/") + kPoint +
                           "/bin?from=" + std::to_string(kStart) +
                           "&to=" + std::to_string(kStart + kStep * (kRows - 1)) + "&buckets=1600";
  seriesbin::Header header;
  std::vector<int64_t> times;
  std::vector<double> values;
  std::vector<seriesbin::Bucket> buckets;
  for (auto _ : state) {
    const httplib::Result r = client.Get(path.c_str());
    if (!r || r->status != 200) return state.SkipWithError("bucket read failed");
    if (!seriesbin::decode(r->body, header, times, values, buckets) || header.total != kRows || buckets.size() != 1600)
      return state.SkipWithError("not 1600 buckets over all values");
    benchmark::DoNotOptimize(buckets.data());
  }
}

BENCHMARK(BM_HttpSeriesRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HttpSeriesBuckets)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirectSeriesRead)->Unit(benchmark::kMillisecond);

const bool kRegistered = bench::AddRatioLine("series read 1M values over HTTP / GetRecordedDataArray direct",
                                             "BM_HttpSeriesRead", "BM_DirectSeriesRead");
const bool kBucketsRegistered =
    bench::AddRatioLine("series buckets for 1600 px over 1M values / GetRecordedDataArray direct",
                        "BM_HttpSeriesBuckets", "BM_DirectSeriesRead");

}  // namespace
