// Start-trigger evaluation of the variable tracer: one trigger that does not fire, for each IEC
// type, and two triggers next to the least their evaluation can cost, a loop that reads the same
// two variables through the same kind of pointers and makes the same two comparisons in float.
#include <benchmark/benchmark.h>
#include <string>
#include <vector>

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
  for (auto _ : state) benchmark::DoNotOptimize(tracer->testTriggerEvents());
}

void BM_OneTrigger(benchmark::State& state, Iec type, const char* tag) {
  static std::vector<LocalTracer*> tracers(32, nullptr);
  LocalTracer*& tracer = tracers[static_cast<uint32_t>(type)];
  if (tracer == nullptr) tracer = TracerWith(tag, {{type, ABOVE_THRESHOLD, 100.0f, 0.0f}});
  RunTriggers(state, tracer, 1);
}

BENCHMARK_CAPTURE(BM_OneTrigger, BOOL, Iec::BOOL, "BOOL");
BENCHMARK_CAPTURE(BM_OneTrigger, SINT, Iec::SINT, "SINT");
BENCHMARK_CAPTURE(BM_OneTrigger, INT, Iec::INT, "INT");
BENCHMARK_CAPTURE(BM_OneTrigger, DINT, Iec::DINT, "DINT");
BENCHMARK_CAPTURE(BM_OneTrigger, USINT, Iec::USINT, "USINT");
BENCHMARK_CAPTURE(BM_OneTrigger, UINT, Iec::UINT, "UINT");
BENCHMARK_CAPTURE(BM_OneTrigger, UDINT, Iec::UDINT, "UDINT");
BENCHMARK_CAPTURE(BM_OneTrigger, REAL, Iec::REAL, "REAL");
BENCHMARK_CAPTURE(BM_OneTrigger, LREAL, Iec::LREAL, "LREAL");
BENCHMARK_CAPTURE(BM_OneTrigger, LINT, Iec::LINT, "LINT");
BENCHMARK_CAPTURE(BM_OneTrigger, ULINT, Iec::ULINT, "ULINT");

const bool kTypesRegistered =
    bench::AddMaxMinRatioLine("trigger, slowest type/fastest type",
                              {"BM_OneTrigger/BOOL", "BM_OneTrigger/SINT", "BM_OneTrigger/INT", "BM_OneTrigger/DINT",
                               "BM_OneTrigger/USINT", "BM_OneTrigger/UINT", "BM_OneTrigger/UDINT", "BM_OneTrigger/REAL",
                               "BM_OneTrigger/LREAL", "BM_OneTrigger/LINT", "BM_OneTrigger/ULINT"});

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

// Rounds to float, as the comparison is defined (the x87 unit keeps excess precision otherwise).
inline float F32(float x) {
  volatile float rounded = x;
  return rounded;
}

// The same two comparisons written out by hand in plain C++: the REAL above its threshold, the
// LREAL inside its window, each value read through its address with one load of its size and
// rounded to float where it is not one, each difference rounded before it is compared. Address,
// threshold and window come from a table in memory in each run, as the tracer's come from its
// trigger list.
struct FloorPoint {
  const void* address;
  float threshold, window;
};

void BM_TwoComparisonsFloor(benchmark::State& state) {
  static FloorPoint points[2] = {{Two().addresses.at(0), kTwo[0].threshold, kTwo[0].window},
                                 {Two().addresses.at(1), kTwo[1].threshold, kTwo[1].window}};
  for (auto _ : state) {
    benchmark::ClobberMemory();
    const float real = *static_cast<const float*>(points[0].address);
    const double lreal = *static_cast<const double*>(points[1].address);
    const float above = F32(real - points[0].threshold);
    const float inside = F32(F32(static_cast<float>(lreal)) - points[1].threshold);
    bool fired = above > points[0].window;
    fired = fired || !(inside > points[1].window || -inside > points[1].window);
    benchmark::DoNotOptimize(fired);
  }
}

BENCHMARK(BM_TwoTriggers);
BENCHMARK(BM_TwoComparisonsFloor);

const bool kTwoRegistered = bench::AddRatioLine("two triggers/floor", "BM_TwoTriggers", "BM_TwoComparisonsFloor");

}  // namespace
