// The sampling run of the variable tracer with a live reader attached, next to the same run
// without one: a second thread copies the newest rows of the running recording (one data point
// as LREAL and whole rows, in turn) for as long as the benchmark with the reader runs. The cyclic
// run's one store per row and the reader's copies from the same ring are what is compared.

#include <benchmark/benchmark.h>
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <sim/Variables.h>

#include "BenchMain.h"
#include "engine/LiveReader.h"
#include "engine/LocalTracer.h"
#include "engine/TimeBase.h"
#include "engine/Trigger.h"

namespace {

using sim::Iec;

constexpr int kPoints = 32;
constexpr Iec kMix[] = {Iec::REAL, Iec::LREAL, Iec::BOOL, Iec::INT, Iec::DINT, Iec::LINT, Iec::UDINT, Iec::USINT};

// A recording of kPoints variables of mixed types that waits for a trigger that never comes and
// keeps a second of rows meanwhile, as the sampling benchmark's.
struct LiveRecording {
  explicit LiveRecording(const char* prefix) {
    sim::Controller& rt = bench::Runtime();
    config = TraceConfig::CreateObject(prefix);
    config->setRecordTiming(1.0f, -1.0f);
    TraceConfig::IProvider* p = nullptr;
    config->determineProvider(p, "x");
    tracer = static_cast<LocalTracer*>(p);
    for (int k = 0; k < kPoints; ++k) {
      snprintf(names[k], sizeof names[k], "%s_%d", prefix, k);
      rt.variables().declare(names[k], kMix[k % (sizeof kMix / sizeof kMix[0])]);
      tracer->addDataPoint(names[k]);
    }
    tracer->addStartTrigger(names[0], Trace::Trigger(ABOVE_THRESHOLD, 1.0e30f, 0.0f));
    if (tracer->applyConfig() != OVTRACE_E_BUSY) return;
    for (int i = 0; i < 4; ++i) tracer->processTraceHelper();
  }
  bool ok() const { return tracer->state() == WAIT_START_TRIGGER; }

  TraceConfig* config = nullptr;
  LocalTracer* tracer = nullptr;
  char names[kPoints][32] = {};
};

LiveRecording& RecordingOf(bool withReader) {
  static LiveRecording* recordings[2] = {};
  LiveRecording*& r = recordings[withReader ? 1 : 0];
  if (r == nullptr) r = new LiveRecording(withReader ? "livebench_r" : "livebench");
  return *r;
}

// What the cycling thread and the reader share, each writer's fields on a line of their own.
struct Shared {
  alignas(64) std::atomic<bool> stop{false};
  alignas(64) std::atomic<int64_t> newestTicks{0};  // the stepped clock's epoch ticks, by the cycling thread
  alignas(64) std::atomic<uint64_t> rows{0};        // rows delivered, by the reader
};

// Reads the newest rows every kReadIntervalUsec until told to stop, the way a front end polls:
// the rows of the last kBehindUsec of the stepped clock, at most 256 (one data point as LREAL
// and whole rows, in turn). Between reads it waits on the host's clock without touching
// anything the cyclic run writes (a sleep would move the stepped clock).
constexpr int64_t kReadIntervalUsec = 1000;
constexpr int64_t kBehindUsec = 2;
void ReadLive(LiveRecording& r, Shared& shared) {
  std::vector<double> values(256);
  std::vector<uint64_t> times(256);
  std::vector<uint8_t> whole(256 * 256);
  Trace::LiveCursor cursor;
  for (unsigned n = 0; !shared.stop.load(std::memory_order_relaxed); ++n) {
    const int64_t newest = shared.newestTicks.load(std::memory_order_acquire);
    const uint64_t above = newest > kBehindUsec ? static_cast<uint64_t>(newest - kBehindUsec) : 0;
    Trace::LiveResult result;
    if ((n & 1u) == 0) {
      Trace::LiveRequest q;
      q.dataPoint = r.names[n % kPoints];
      q.aboveTime = above;
      q.maxCount = 256;
      Trace::LiveReader::Read(*r.config, q, values.data(), times.data(), result, &cursor);
    } else {
      Trace::LiveReader::ReadRows(*r.config, above, 256, whole.data(), whole.size(), result);
    }
    shared.rows.fetch_add(result.rows, std::memory_order_relaxed);
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(kReadIntervalUsec);
    while (std::chrono::steady_clock::now() < until && !shared.stop.load(std::memory_order_relaxed)) {
    }
  }
}

// The cycles run back to back, so the stepped clock is moved on between them, as a task's clock
// moves between its cycles: one microsecond per kCyclesPerUsec cycles. A step costs the runtime
// a few microseconds, which spread so thinly add a few nanoseconds to both runs alike. With a
// clock that stands still every row would carry one time stamp, no row would ever be above one
// a reader delivered, and each read would copy stretch after stretch of the ring only to drop
// them, chasing the writer for as long as it writes.
constexpr unsigned kCyclesPerUsec = 256;

void Sampling(benchmark::State& state, bool withReader) {
  LiveRecording& r = RecordingOf(withReader);
  if (!r.ok()) {
    state.SkipWithError("recording not armed");
    return;
  }
  static Shared shared;
  shared.stop = false;
  shared.rows = 0;
  sim::Controller& rt = bench::Runtime();
  shared.newestTicks.store(GetCurrentEpochTicks(nullptr), std::memory_order_release);
  std::thread reader;
  if (withReader) reader = std::thread(ReadLive, std::ref(r), std::ref(shared));
  LocalTracer& t = *r.tracer;
  unsigned k = 0;
  for (auto _ : state) {
    if (++k == kCyclesPerUsec) {
      k = 0;
      rt.advance(1);
      shared.newestTicks.store(GetCurrentEpochTicks(nullptr), std::memory_order_release);
    }
    benchmark::DoNotOptimize(t.processTraceHelper());
  }
  shared.stop = true;
  if (reader.joinable()) reader.join();
  state.counters["rows read"] = static_cast<double>(shared.rows.load());
}

void BM_SamplingLiveReaderAttached(benchmark::State& state) { Sampling(state, true); }
void BM_SamplingLiveReaderNone(benchmark::State& state) { Sampling(state, false); }

BENCHMARK(BM_SamplingLiveReaderNone);
BENCHMARK(BM_SamplingLiveReaderAttached);

const bool kRatioRegistered = bench::AddRatioLine("sampling with a live reader attached / without",
                                                  "BM_SamplingLiveReaderAttached", "BM_SamplingLiveReaderNone");

}  // namespace
