// One sampling run of the variable tracer with 1 to 512 data points of mixed sizes, or 32 LREALs,
// and one start trigger that does not fire, next to the least that run can cost: the same ring
// written plainly.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <map>
#include <utility>
#include <vector>

#include <sim/Variables.h>

#include <rtapi/rt_api.h>
#include "BenchMain.h"
#include "engine/LocalTracer.h"
#include "engine/SampleBlock.h"
#include "engine/Trigger.h"

namespace {

using sim::Iec;

constexpr Iec kMix[] = {Iec::REAL, Iec::LREAL, Iec::BOOL, Iec::INT, Iec::DINT, Iec::LINT, Iec::UDINT, Iec::USINT};

struct Point {
  const void* address;
  uint32_t size;
};

// A configuration whose variable tracer samples n variables in every run and never ends: it
// waits for a trigger that does not come while keeping a second of rows from before it. The
// variables are of the mixed types of kMix, or all LREAL; the runtime places each on a multiple
// of 8.
class Recording {
 public:
  static constexpr float kThreshold = 1.0e30f;

  Recording(int n, bool allLreal) {
    sim::Controller& rt = bench::Runtime();
    config_ = TraceConfig::CreateObject(allLreal ? "bench LREAL" : "bench");
    config_->setRecordTiming(1.0f, -1.0f);
    TraceConfig::IProvider* p = nullptr;
    config_->determineProvider(p, "x");
    tracer_ = static_cast<LocalTracer*>(p);
    const char* const prefix = allLreal ? "benchlr" : "bench";
    for (int k = 0; k < n; ++k) {
      const Iec type = allLreal ? Iec::LREAL : kMix[k % (sizeof kMix / sizeof kMix[0])];
      char name[32];
      snprintf(name, sizeof name, "%s%d_%d", prefix, n, k);
      void* address = rt.variables().declare(name, type);
      points_.push_back({address, sim::iecSize(type)});
      tracer_->addDataPoint(name);
    }
    // One trigger that never fires, on a REAL: the first point of the mix, a variable of its own
    // for the LREALs.
    char trigger[32];
    snprintf(trigger, sizeof trigger, "%s%d_%s", prefix, n, allLreal ? "trigger" : "0");
    if (allLreal)
      triggerValue_ = static_cast<const float*>(rt.variables().declare(trigger, Iec::REAL));
    else
      triggerValue_ = static_cast<const float*>(points_.front().address);
    tracer_->addStartTrigger(trigger, Trace::Trigger(ABOVE_THRESHOLD, kThreshold, 0.0f));
    if (tracer_->applyConfig() != OVTRACE_E_BUSY) return;
    for (int i = 0; i < 4; ++i) tracer_->processTraceHelper();  // armed, rows being kept
    row_.assign(tracer_->applyRecord()->rowSize, 0);
  }
  bool ok() const { return tracer_->state() == WAIT_START_TRIGGER && !row_.empty(); }
  LocalTracer& tracer() { return *tracer_; }
  const float* triggerValue() const { return triggerValue_; }

 private:
  TraceConfig* config_ = nullptr;
  LocalTracer* tracer_ = nullptr;
  std::vector<Point> points_;
  const float* triggerValue_ = nullptr;
  std::vector<uint8_t> row_;
};

// Made once per size and kind and kept, so that the benchmark's repeated calls find it armed; the
// runtime's teardown in main deletes the configurations.
Recording& RecordingOf(int64_t n, bool allLreal) {
  static std::map<std::pair<int64_t, bool>, Recording*> recordings;
  Recording*& r = recordings[{n, allLreal}];
  if (r == nullptr) r = new Recording(static_cast<int>(n), allLreal);
  return *r;
}

void SamplingRun(benchmark::State& state, bool allLreal) {
  Recording& r = RecordingOf(state.range(0), allLreal);
  if (!r.ok()) {
    state.SkipWithError("recording not armed");
    return;
  }
  LocalTracer& t = r.tracer();
  const bench::PinnedToOneCpu pinned;
  for (auto _ : state) benchmark::DoNotOptimize(t.processTraceHelper());
}

// The least a sampling run can cost: the same work written plainly, as a cyclic program of its
// own. The runtime enters a program once per cycle through its entry and argument, so the
// reference is entered the same way and finds what it keeps between cycles in its record, as the
// tracer does; written inline in the benchmark's loop it would keep all of it in registers from
// one cycle to the next, which no cyclic program can. Per cycle: one microsecond time, extended to
// 64 bits; the one trigger's value read and compared in float, with its edge state kept; the row
// head and the values copied by the addresses and sizes of the tracer's own table of its data
// points (the same memory read in the same order) into a ring of the same row size and count,
// whose write index wraps as the tracer's does; the count of rows published with one release
// store, as the tracer publishes every row to live readers.
struct ReferenceRecord {
  const LocalTracer::Descriptor* begin;
  const LocalTracer::Descriptor* end;
  uint8_t* ring;
  uint32_t rowSize;
  uint32_t capacity;
  const float* triggerValue;
  float threshold;
  float window;
  uint32_t edgeState;
  uint32_t index;
  uint64_t usec;
  std::atomic<uint32_t> published;
};

__attribute__((noinline)) void ReferenceCycle(unsigned long arg) {
  ReferenceRecord& r = *reinterpret_cast<ReferenceRecord*>(arg);
  r.usec += static_cast<uint32_t>(siosGetTimeUsec() - static_cast<uint32_t>(r.usec));
  // Compared in float precision, as the trigger's condition is defined: on the x87 unit the
  // difference is rounded through memory, as the tracer must round it. The edge state notes
  // the condition seen false (it never holds here).
  volatile float d = *r.triggerValue - r.threshold;
  if (!(d > r.window)) r.edgeState = (r.edgeState & ~Trace::Trigger::kHeld) | Trace::Trigger::kSeenFalse;
  uint8_t* row = r.ring + static_cast<size_t>(r.index) * r.rowSize;
  const uint64_t usec = r.usec;
  const uint32_t low = static_cast<uint32_t>(usec);
  const uint32_t zero = 0;
  memcpy(row, &low, 4);
  memcpy(row + 4, &zero, 4);
  memcpy(row + 8, &usec, 8);
  uint8_t* slot = row + 16;
  // In locals: the stores into the ring could otherwise change them, as far as the compiler knows.
  const LocalTracer::Descriptor* const end = r.end;
  for (const LocalTracer::Descriptor* p = r.begin; p != end; ++p) {
    switch (p->copy) {
      case 1: {
        const uint32_t v = *static_cast<const uint8_t*>(p->address);
        memcpy(slot, &v, 4);
        slot += 4;
        break;
      }
      case 2: {
        uint16_t v16;
        memcpy(&v16, p->address, 2);
        const uint32_t v = v16;
        memcpy(slot, &v, 4);
        slot += 4;
        break;
      }
      case 8: {
        // Indivisible where aligned, as a value another task writes must be read: on i386 the
        // one SSE load and store by hand, since the compiler's atomic load would take the value
        // through two 32-bit registers and the stack on the way to the slot.
        if ((reinterpret_cast<uintptr_t>(p->address) & 7u) == 0) {
#if defined(__i386__) && defined(__SSE2__)
          using Bits = long long __attribute__((vector_size(16)));
          Bits v;
          __asm__ __volatile__("movq %1, %0" : "=x"(v) : "m"(*static_cast<const char(*)[8]>(p->address)));
          __asm__ __volatile__("movq %1, %0" : "=m"(*reinterpret_cast<char(*)[8]>(slot)) : "x"(v));
#else
          const uint64_t v = __atomic_load_n(static_cast<const uint64_t*>(p->address), __ATOMIC_RELAXED);
          memcpy(slot, &v, 8);
#endif
        } else {
          memcpy(slot, p->address, 8);
        }
        slot += 8;
        break;
      }
      default:
        memcpy(slot, p->address, 4);
        slot += 4;
        break;
    }
  }
  if (++r.index == r.capacity) r.index = 0;
  r.published.store(r.published.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

void ReferenceRing(benchmark::State& state, bool allLreal) {
  Recording& r = RecordingOf(state.range(0), allLreal);
  if (!r.ok()) {
    state.SkipWithError("recording not armed");
    return;
  }
  const LocalTracer::TraceApplyHelper& h = *r.tracer().applyRecord();
  std::vector<uint64_t> storage((static_cast<size_t>(h.rowSize) * h.capacity + 7) / 8);
  static ReferenceRecord record;
  record.begin = h.descriptors;
  record.end = h.descriptors + h.descriptorCount;
  record.ring = reinterpret_cast<uint8_t*>(storage.data());
  record.rowSize = h.rowSize;
  record.capacity = h.capacity;
  record.triggerValue = r.triggerValue();
  record.threshold = Recording::kThreshold;
  record.window = 0.0f;
  record.edgeState = 0;
  record.index = 0;
  record.usec = 0;
  record.published.store(0, std::memory_order_relaxed);
  // The program's entry and argument, as the runtime keeps them.
  void (*entry)(unsigned long) = &ReferenceCycle;
  const unsigned long arg = reinterpret_cast<unsigned long>(&record);
  const bench::PinnedToOneCpu pinned;
  for (auto _ : state) {
    benchmark::DoNotOptimize(entry);
    entry(arg);
  }
}

// The runtime's microsecond time alone, part of both of the above.
void BM_ClockRead(benchmark::State& state) {
  bench::Runtime();
  for (auto _ : state) benchmark::DoNotOptimize(siosGetTimeUsec());
}

void BM_SamplingRun(benchmark::State& state) { SamplingRun(state, false); }
void BM_ReferenceRing(benchmark::State& state) { ReferenceRing(state, false); }
void BM_SamplingRunLreal(benchmark::State& state) { SamplingRun(state, true); }
void BM_ReferenceRingLreal(benchmark::State& state) { ReferenceRing(state, true); }

BENCHMARK(BM_SamplingRun)->Arg(1)->Arg(8)->Arg(32)->Arg(128)->Arg(512);
BENCHMARK(BM_ReferenceRing)->Arg(1)->Arg(8)->Arg(32)->Arg(128)->Arg(512);
BENCHMARK(BM_SamplingRunLreal)->Arg(32);
BENCHMARK(BM_ReferenceRingLreal)->Arg(32);
BENCHMARK(BM_ClockRead);

const bool kRatioRegistered =
    bench::AddRatioLine("sampling/ring reference at 1 data point", "BM_SamplingRun/1", "BM_ReferenceRing/1") &&
    bench::AddRatioLine("sampling/ring reference at 8 data points", "BM_SamplingRun/8", "BM_ReferenceRing/8") &&
    bench::AddRatioLine("sampling/ring reference at 32 data points", "BM_SamplingRun/32", "BM_ReferenceRing/32") &&
    bench::AddRatioLine("sampling/ring reference at 128 data points", "BM_SamplingRun/128", "BM_ReferenceRing/128") &&
    bench::AddRatioLine("sampling/ring reference at 512 data points", "BM_SamplingRun/512", "BM_ReferenceRing/512") &&
    bench::AddRatioLine("sampling 32 LREAL aligned/ring reference", "BM_SamplingRunLreal/32",
                        "BM_ReferenceRingLreal/32") &&
    bench::AddRepeatedBenchmarks("^BM_(SamplingRun|ReferenceRing)");

}  // namespace
