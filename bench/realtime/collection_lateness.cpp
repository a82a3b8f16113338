// How late a 1 ms PLC task's cycles start while another configuration's 16 MB recording is
// collected, against the same task's lateness while nothing is collected. The PLC task shows its
// recorder block every cycle, which reads the configuration's state under the trace mutex, as
// the cyclic programs of every configuration take that mutex at their state changes. Runs the
// runtime stand-in with the real-time clock: the numbers are wall-clock microseconds.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <ovtrace/OvTrace.h>
#include <sim/Controller.h>
#include <sim/Variables.h>

#include <rtapi/rt_api.h>
#include "engine/ITraceItem.h"
#include "engine/TraceConfig.h"
#include "module/ModuleEntry.h"

namespace {

constexpr uint32_t kCycleUsec = 1000;
// 1000 LREAL values make an 8016-byte row; 1.99 s at 1 ms fills a ring of just under 16 MB.
constexpr int kBigPoints = 1000;
constexpr float kBigSeconds = 1.99f;

// Worst lateness of the measuring task's cycle starts since the last take().
struct Lateness {
  std::atomic<uint32_t> worst{0};
  uint32_t last = 0;

  void cycle() {
    const uint32_t now = RtkReadUsecCounter();
    if (last != 0) {
      const uint32_t gap = now - last;
      const uint32_t late = gap > kCycleUsec ? gap - kCycleUsec : 0;
      if (late > worst.load(std::memory_order_relaxed)) worst.store(late, std::memory_order_relaxed);
    }
    last = now;
  }
  uint32_t take() { return worst.exchange(0); }
};

TraceConfig* Configure(sim::Controller& rt, const char* name, int points, float seconds, float taskClass) {
  TraceConfig* config = TraceConfig::CreateObject(name);
  config->setRecordTiming(seconds, 0.0f);
  config->setConfigParam(ovTRACE_PV_TASK_CLASS, taskClass);
  TraceConfig::IProvider* provider = nullptr;
  config->determineProvider(provider, "x");
  for (int k = 0; k < points; ++k) {
    const std::string var = std::string(name) + "_" + std::to_string(k);
    rt.variables().declare(var, sim::Iec::LREAL);
    provider->addDataPoint(var.c_str());
  }
  return config;
}

bool WaitFor(const std::function<bool()>& cond, int seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

}  // namespace

int main() {
  sim::Options options;
  options.clock = sim::ClockMode::Real;
  options.cycleUsec[0] = kCycleUsec;  // the measured PLC task and its configuration
  options.cycleUsec[2] = kCycleUsec;  // the large recording, in a task class of its own
  sim::Controller rt(options);
  module_ctor(0);

  // The small configuration, shown by a recorder block in the measured task.
  TraceConfig* small = Configure(rt, "small", 1, 60.0f, 1.0f);
  struct OvTraceRecorder recorder;
  memset(&recorder, 0, sizeof recorder);
  recorder.Ident = small->ident();
  recorder.Execute = 1;
  OvTraceRecorder(&recorder);  // activated here, outside a cyclic task
  TraceConfig* big = Configure(rt, "big", kBigPoints, kBigSeconds, 3.0f);

  Lateness lateness;
  const uint32_t program = rt.addProgram(1, [&] {
    lateness.cycle();
    OvTraceRecorder(&recorder);
  });

  if (big->activateTrace() < 0) {
    fprintf(stderr, "collection bench: the large recording cannot be activated\n");
    return 1;
  }
  // Baseline: both recordings running, nothing being collected.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  lateness.take();
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  const uint32_t baseline = lateness.take();

  big->forceStart();
  const bool ended = WaitFor([&] { return big->state() >= PROCESS_DATA; }, 10);
  lateness.take();
  const bool collected =
      ended && WaitFor([&] { return big->isDataAvailable() || big->state() >= CONFIGURE_FAILED; }, 10);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const uint32_t during = lateness.take();

  recorder.Execute = 0;
  OvTraceRecorder(&recorder);
  rt.removeProgram(program);
  if (!collected || !big->isDataAvailable()) {
    fprintf(stderr, "collection bench: the large recording was not collected (state %d)\n", big->state());
    return 1;
  }
  printf("cycle lateness added by a 16 MB collection: %u us (baseline %u us)\n", during, baseline);
  big->release();
  small->release();
  module_dtor(0);
  return 0;
}
