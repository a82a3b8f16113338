// One sampling run of the variable tracer with 1 to 128 data points of mixed sizes, next to the
// least that run can cost: reading the microsecond time into a row and copying the same values by
// the same addresses and sizes after it. Also the start-trigger evaluation with two triggers.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <vector>

#include <sim/Variables.h>

#include "BenchMain.h"
#include "engine/LocalTracer.h"
#include "engine/SampleBlock.h"
#include "engine/Trigger.h"
#include "platform/rt_api.h"

namespace {

using sim::Iec;

constexpr Iec kMix[] = {Iec::REAL, Iec::LREAL, Iec::BOOL, Iec::INT, Iec::DINT, Iec::LINT, Iec::UDINT, Iec::USINT};

struct Point {
  const void* address;
  uint32_t size;
};

// A configuration whose variable tracer samples n variables in every run and never ends: it
// waits for a trigger that does not come while keeping a second of rows from before it.
class Recording {
 public:
  explicit Recording(int n) {
    sim::Controller& rt = bench::Runtime();
    config_ = TraceConfig::CreateObject("bench");
    config_->setRecordTiming(1.0f, -1.0f);
    TraceConfig::IProvider* p = nullptr;
    config_->determineProvider(p, "x");
    tracer_ = static_cast<LocalTracer*>(p);
    for (int k = 0; k < n; ++k) {
      const Iec type = kMix[k % (sizeof kMix / sizeof kMix[0])];
      char name[32];
      snprintf(name, sizeof name, "bench%d_%d", n, k);
      void* address = rt.variables().declare(name, type);
      points_.push_back({address, sim::iecSize(type)});
      tracer_->addDataPoint(name);
    }
    if (tracer_->applyConfig() != OVTRACE_E_BUSY) return;
    for (int i = 0; i < 4; ++i) tracer_->processTraceHelper();  // armed, rows being kept
    row_.assign(tracer_->applyRecord()->rowSize, 0);
  }
  bool ok() const { return tracer_->state() == WAIT_START_TRIGGER && !row_.empty(); }
  LocalTracer& tracer() { return *tracer_; }
  const std::vector<Point>& points() const { return points_; }
  uint8_t* row() { return row_.data(); }

 private:
  TraceConfig* config_ = nullptr;
  LocalTracer* tracer_ = nullptr;
  std::vector<Point> points_;
  std::vector<uint8_t> row_;
};

// Made once per size and kept, so that the benchmark's repeated calls find it armed; the
// runtime's teardown in main deletes the configurations.
Recording& RecordingOf(int n) {
  static std::map<int, Recording*> recordings;
  Recording*& r = recordings[n];
  if (r == nullptr) r = new Recording(n);
  return *r;
}

void BM_SamplingRun(benchmark::State& state) {
  Recording& r = RecordingOf(static_cast<int>(state.range(0)));
  if (!r.ok()) {
    state.SkipWithError("recording not armed");
    return;
  }
  LocalTracer& t = r.tracer();
  for (auto _ : state) benchmark::DoNotOptimize(t.processTraceHelper());
}

// The least a sampling run does: a time stamp and the values copied by size into a row.
void BM_ReferenceCopy(benchmark::State& state) {
  Recording& r = RecordingOf(static_cast<int>(state.range(0)));
  const Point* const begin = r.points().data();
  const Point* const end = begin + r.points().size();
  uint8_t* const row = r.row();
  for (auto _ : state) {
    const uint32_t now = siosGetTimeUsec();
    memcpy(row, &now, 4);
    uint8_t* slot = row + 16;
    for (const Point* p = begin; p != end; ++p) {
      switch (p->size) {
        case 1:
          *slot = *static_cast<const uint8_t*>(p->address);
          slot += 4;
          break;
        case 2:
          memcpy(slot, p->address, 2);
          slot += 4;
          break;
        case 8:
          memcpy(slot, p->address, 8);
          slot += 8;
          break;
        default:
          memcpy(slot, p->address, 4);
          slot += 4;
          break;
      }
    }
    benchmark::ClobberMemory();
  }
}

// The runtime's microsecond time alone, part of both of the above.
void BM_ClockRead(benchmark::State& state) {
  bench::Runtime();
  for (auto _ : state) benchmark::DoNotOptimize(siosGetTimeUsec());
}

// Two triggers that do not fire: each evaluation reads and classifies both values.
void BM_TriggerEvaluation(benchmark::State& state) {
  sim::Controller& rt = bench::Runtime();
  static LocalTracer* tracer = [&rt] {
    TraceConfig* config = TraceConfig::CreateObject("triggers");
    *rt.variables().declareAs<float>("trigReal", Iec::REAL) = 1.0f;
    *rt.variables().declareAs<double>("trigLreal", Iec::LREAL) = 1.0;
    TraceConfig::IProvider* p = nullptr;
    config->determineProvider(p, "x");
    p->addStartTrigger("trigReal", Trace::Trigger(ABOVE_THRESHOLD, 100.0f, 0.0f));
    p->addStartTrigger("trigLreal", Trace::Trigger(ENTER_WINDOW, 50.0f, 5.0f));
    return static_cast<LocalTracer*>(p);
  }();
  for (auto _ : state) benchmark::DoNotOptimize(tracer->testTriggerEvents());
}

BENCHMARK(BM_SamplingRun)->Arg(1)->Arg(8)->Arg(32)->Arg(128);
BENCHMARK(BM_ReferenceCopy)->Arg(1)->Arg(8)->Arg(32)->Arg(128);
BENCHMARK(BM_ClockRead);
BENCHMARK(BM_TriggerEvaluation);

const bool kRatioRegistered =
    bench::AddRatioLine("sampling/reference at 32 data points", "BM_SamplingRun/32", "BM_ReferenceCopy/32");

}  // namespace
