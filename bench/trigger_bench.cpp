// Start-trigger evaluation of the variable tracer: one trigger that does not fire, for each IEC
// type, and two triggers next to the least their evaluation can cost, a loop that reads the same
// two variables through the same kind of pointers and makes the same two comparisons in float.
#include <benchmark/benchmark.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include <ovtrace/OvTraceDynDpApi.h>

#include <sim/Variables.h>

#include "BenchMain.h"
#include "engine/LocalTracer.h"
#include "engine/TraceConfig.h"
#include "engine/Trigger.h"

namespace {

using sim::Iec;

// A variable tracer of its own with the given triggers on variables that hold 1, so that
// ABOVE_THRESHOLD 100 and ENTER_WINDOW 50 +- 5 never fire. Made once per set and kept; the
// runtime's teardown in main deletes the configurations.
struct BenchTrigger {
  Iec type;
  OvTraceTriggerConditionEnum condition;
  float threshold, window;
};

LocalTracer* TracerWith(const std::string& tag, const std::vector<BenchTrigger>& triggers,
                        std::vector<const void*>* addresses = nullptr) {
  sim::Controller& rt = bench::Runtime();
  TraceConfig* config = TraceConfig::CreateObject(("triggers_" + tag).c_str());
  TraceConfig::IProvider* p = nullptr;
  config->determineProvider(p, "x");
  for (size_t k = 0; k < triggers.size(); ++k) {
    const std::string name = "tb_" + tag + "_" + std::to_string(k);
    void* v = rt.variables().declare(name, triggers[k].type);
    if (triggers[k].type == Iec::REAL) {
      *static_cast<float*>(v) = 1.0f;
    } else if (triggers[k].type == Iec::LREAL) {
      *static_cast<double*>(v) = 1.0;
    } else {
      *static_cast<uint8_t*>(v) = 1;  // 1 in every integer type (little endian)
    }
    if (addresses != nullptr) addresses->push_back(v);
    p->addStartTrigger(name.c_str(), Trace::Trigger(triggers[k].condition, triggers[k].threshold, triggers[k].window));
  }
  return static_cast<LocalTracer*>(p);
}

void RunTriggers(benchmark::State& state, LocalTracer* tracer, size_t count) {
  if (tracer == nullptr || tracer->triggerCount() != count || tracer->testTriggerEvents() != -1) {
    state.SkipWithError("triggers not set up");
    return;
  }
  const bench::PinnedToOneCpu pinned;
  for (auto _ : state) benchmark::DoNotOptimize(tracer->testTriggerEvents());
}

// Rounds to float, as the comparison is defined (the x87 unit keeps excess precision otherwise).
inline float F32(float x) {
  volatile float rounded = x;
  return rounded;
}

// One trigger ABOVE_THRESHOLD 100 on a variable of each traceable type holding 1, at an address
// that is a multiple of 8 and at one that is 4 more (within one cache line), registered as a
// dynamic data point read from its address. Next to each, the same check written by hand: the
// load of the type (an 8-byte value indivisibly: one atomic load where aligned, two loads that
// agree elsewhere, as the tracer reads it), the conversion to float with its rounding, the
// rounded difference against the window, the edge state written back.
struct HandPoint {
  const void* address;
  float threshold, window;
  uint32_t state;
};

struct alignas(8) Word8 {
  uint64_t bits;
};

// An 8-byte value as the product must read it: indivisibly, one 8-byte access that agrees with
// the next where the address is not a multiple of 8. On the x87 target straight into the float
// register (fildll/fldl), so that the reference pays no store and reload the processor cannot
// forward; an atomic load followed by a copy would pay that stall and flatter the product.
#if defined(__i386__) && !defined(__SSE_MATH__)
inline long double Fild(const void* address) {
  long double v;
  __asm__ __volatile__("fildll %1" : "=t"(v) : "m"(*static_cast<const char(*)[8]>(address)));
  return v;
}
template <class T>
long double Load8Wide(const void* address) {
  if ((reinterpret_cast<uintptr_t>(address) & 7u) == 0 && sizeof(T) == 8 && static_cast<T>(0.5) != 0) {
    long double v;
    __asm__ __volatile__("fldl %1" : "=t"(v) : "m"(*static_cast<const char(*)[8]>(address)));
    return v;
  }
  long double previous = Fild(address);
  if ((reinterpret_cast<uintptr_t>(address) & 7u) != 0) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      const long double v = Fild(address);
      if (v == previous) break;
      previous = v;
    }
    if (static_cast<T>(0.5) != 0) {  // LREAL: the bits of the integer as a double
      double d;
      __asm__("fistpll %0" : "=m"(d) : "t"(previous) : "st");
      __asm__("fldl %1" : "=t"(previous) : "m"(d));
    }
  }
  return previous;
}
#define OVTRACE_BENCH_X87 1
#endif

template <class T>
T Load(const void* address) {
  if constexpr (sizeof(T) == 8) {
    T v;
    if ((reinterpret_cast<uintptr_t>(address) & 7u) == 0) {
      Word8 w;
      __atomic_load(static_cast<const Word8*>(address), &w, __ATOMIC_RELAXED);
      memcpy(&v, &w.bits, 8);
      return v;
    }
    uint64_t previous = LocalTracer::Load8Unaligned(address);
    memcpy(&v, &previous, 8);
    return v;
  } else {
    T v;
    memcpy(&v, address, sizeof v);
    return v;
  }
}

template <class T, bool kBool = false>
[[gnu::noinline]] bool HandCheck(HandPoint& p) {
  float v;
#ifdef OVTRACE_BENCH_X87
  if constexpr (sizeof(T) == 8) {
    const long double wide = Load8Wide<T>(p.address);
    // ULINT from 2^63 on reads as negative; the values here are small, the branch stays.
    v = F32(static_cast<float>(wide < 0 && !(static_cast<T>(-1) < 0) ? wide + 18446744073709551616.0L : wide));
  } else
#endif
  {
    const T raw = Load<T>(p.address);
    v = kBool ? (raw != 0 ? 1.0f : 0.0f) : F32(static_cast<float>(raw));
  }
  const bool holds = F32(v - p.threshold) > p.window;
  p.state = holds ? p.state | 1u : (p.state & ~1u) | 2u;
  return holds;
}

struct TypeCase {
  Iec type;
  const char* name;
  bool (*hand)(HandPoint&);
};

const TypeCase kTypes[] = {
    {Iec::BOOL, "BOOL", HandCheck<uint8_t, true>}, {Iec::SINT, "SINT", HandCheck<int8_t>},
    {Iec::INT, "INT", HandCheck<int16_t>},         {Iec::DINT, "DINT", HandCheck<int32_t>},
    {Iec::USINT, "USINT", HandCheck<uint8_t>},     {Iec::UINT, "UINT", HandCheck<uint16_t>},
    {Iec::UDINT, "UDINT", HandCheck<uint32_t>},    {Iec::REAL, "REAL", HandCheck<float>},
    {Iec::ULINT, "ULINT", HandCheck<uint64_t>},    {Iec::DATE_AND_TIME, "DT", HandCheck<uint32_t>},
    {Iec::TIME, "TIME", HandCheck<int32_t>},       {Iec::DATE, "DATE", HandCheck<uint32_t>},
    {Iec::LREAL, "LREAL", HandCheck<double>},      {Iec::TIME_OF_DAY, "TOD", HandCheck<uint32_t>},
    {Iec::BYTE, "BYTE", HandCheck<uint8_t>},       {Iec::WORD, "WORD", HandCheck<uint16_t>},
    {Iec::DWORD, "DWORD", HandCheck<uint32_t>},    {Iec::LWORD, "LWORD", HandCheck<uint64_t>},
    {Iec::LINT, "LINT", HandCheck<int64_t>},
};
constexpr size_t kTypeCount = sizeof kTypes / sizeof kTypes[0];
static_assert(kTypeCount == 19, "every traceable type");

// A variable of the case's type holding 1 in a cache line of its own, at offset 0 or 4.
void* Variable(size_t k, unsigned offset) {
  alignas(64) static uint8_t lines[2 * kTypeCount][64];
  uint8_t* v = lines[2 * k + (offset != 0 ? 1 : 0)] + offset;
  if (kTypes[k].type == Iec::REAL) {
    const float one = 1.0f;
    memcpy(v, &one, 4);
  } else if (kTypes[k].type == Iec::LREAL) {
    const double one = 1.0;
    memcpy(v, &one, 8);
  } else {
    v[0] = 1;  // 1 in every integer type (little endian)
  }
  return v;
}

std::string CaseName(const char* prefix, size_t k, unsigned offset) {
  return std::string(prefix) + "/" + kTypes[k].name + "/" + std::to_string(offset);
}

void BM_OneTrigger(benchmark::State& state, size_t k, unsigned offset) {
  static std::vector<LocalTracer*> tracers(2 * kTypeCount, nullptr);
  LocalTracer*& tracer = tracers[2 * k + (offset != 0 ? 1 : 0)];
  if (tracer == nullptr) {
    bench::Runtime();
    static OvTraceDDpLibIdent lib = nullptr;
    if (lib == nullptr) _im_RegisterDDpTraceLibrary(&lib, "TriggerBench");
    const std::string tag = std::string(kTypes[k].name) + "_" + std::to_string(offset);
    const std::string name = "*DDP:tb_" + tag;
    _im_RegisterDDpTraceVariable(lib, name.c_str(), static_cast<IEC_TYPE>(kTypes[k].type), Variable(k, offset));
    TraceConfig* config = TraceConfig::CreateObject(("trigger_" + tag).c_str());
    TraceConfig::IProvider* p = nullptr;
    config->determineProvider(p, "x");
    p->addStartTrigger(name.c_str(), Trace::Trigger(ABOVE_THRESHOLD, 100.0f, 0.0f));
    tracer = static_cast<LocalTracer*>(p);
  }
  RunTriggers(state, tracer, 1);
}

void BM_HandCheck(benchmark::State& state, size_t k, unsigned offset) {
  HandPoint p{Variable(k, offset), 100.0f, 0.0f, 0};
  bool (*const check)(HandPoint&) = kTypes[k].hand;
  if (check(p)) {
    state.SkipWithError("the check fires");
    return;
  }
  const bench::PinnedToOneCpu pinned;
  for (auto _ : state) benchmark::DoNotOptimize(check(p));
}

const bool kTypesRegistered = [] {
  std::vector<std::string> all;
  std::vector<std::pair<std::string, std::string>> pairs;
  for (size_t k = 0; k < kTypeCount; ++k) {
    for (unsigned offset : {0u, 4u}) {
      const std::string product = CaseName("BM_OneTrigger", k, offset);
      const std::string hand = CaseName("BM_HandCheck", k, offset);
      benchmark::RegisterBenchmark(product.c_str(), BM_OneTrigger, k, offset);
      benchmark::RegisterBenchmark(hand.c_str(), BM_HandCheck, k, offset);
      all.push_back(product);
      pairs.emplace_back(product, hand);
    }
  }
  bench::AddMaxMinRatioLine("trigger, slowest type/fastest type", all);
  bench::AddWorstRatioLine("trigger, worst type/its hand-written check", pairs);
  return true;
}();

const std::vector<BenchTrigger> kTwo = {{Iec::REAL, ABOVE_THRESHOLD, 100.0f, 0.0f},
                                        {Iec::LREAL, ENTER_WINDOW, 50.0f, 5.0f}};

struct TwoTriggers {
  std::vector<const void*> addresses;
  LocalTracer* tracer = TracerWith("two", kTwo, &addresses);
};

TwoTriggers& Two() {
  static TwoTriggers two;
  return two;
}

void BM_TwoTriggers(benchmark::State& state) { RunTriggers(state, Two().tracer, 2); }

// The same two checks written out by hand in plain C++: the REAL above its threshold, the LREAL
// entering its window, each value read through its address with one load of its size (the LREAL
// indivisibly, as the tracer reads it) and rounded to float where it is not one, each difference
// rounded before it is compared, and the edge state that a window entry needs kept as the tracer
// keeps it: held at the last check, seen outside since arming. Address, threshold, window and
// state live in a table in memory, as the tracer's live in its trigger list.
void BM_TwoComparisonsFloor(benchmark::State& state) {
  static HandPoint points[2] = {{Two().addresses.at(0), kTwo[0].threshold, kTwo[0].window, 0},
                                {Two().addresses.at(1), kTwo[1].threshold, kTwo[1].window, 0}};
  const bench::PinnedToOneCpu pinned;
  for (auto _ : state) {
    benchmark::ClobberMemory();
    const float real = Load<float>(points[0].address);
    const double lreal = Load<double>(points[1].address);
    const float above = F32(real - points[0].threshold);
    const float inside = F32(F32(static_cast<float>(lreal)) - points[1].threshold);
    bool fired = above > points[0].window;
    if (!fired) points[0].state = (points[0].state & ~1u) | 2u;
    if (!fired) {
      if (inside > points[1].window || -inside > points[1].window) {
        points[1].state = (points[1].state & ~1u) | 2u;
      } else {
        points[1].state |= 1u;
        fired = (points[1].state & 2u) != 0;
      }
    }
    benchmark::DoNotOptimize(fired);
  }
}

BENCHMARK(BM_TwoTriggers);
BENCHMARK(BM_TwoComparisonsFloor);

const bool kTwoRegistered = bench::AddRatioLine("two triggers/floor", "BM_TwoTriggers", "BM_TwoComparisonsFloor") &&
                            bench::AddRepeatedBenchmarks("^BM_(OneTrigger|HandCheck|TwoTriggers|TwoComparisonsFloor)");

}  // namespace
