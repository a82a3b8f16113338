// What other configurations' 16 MB collections cost a 1 ms PLC task of its own configuration.
// The PLC task shows its recorder block every cycle, which reads the configuration's state under
// the trace mutex, as the cyclic programs of every configuration take that mutex at their state
// changes. Three figures: how long that task waits for the trace mutex in its cycle while four
// recordings are collected at once (the module's own share, independent of how the host
// schedules the stand-in's threads); the same wait while the four configurations are released
// with their blocks; and how late its cycles start while one and while four are collected,
// against its lateness while nothing is collected (which also holds what the host's scheduler
// adds: the stand-in's tasks are threads without real-time priorities). Runs the runtime
// stand-in with the real-time clock: the numbers are wall-clock microseconds.
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>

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
constexpr int kBigCount = 4;

// Longest wait for the trace mutex in the measuring task's cycle since the last take(). The
// stand-in's tasks are plain host threads: a wait in which the host preempted the thread (an
// involuntary context switch; waiting for the mutex itself switches voluntarily) measures the
// host's scheduler, not the mutex, and is left out and counted.
struct MutexWait {
  std::atomic<uint32_t> worst{0};
  std::atomic<uint32_t> preempted{0};

  static long Preemptions() {
    struct rusage usage;
    return getrusage(RUSAGE_THREAD, &usage) == 0 ? usage.ru_nivcsw : -1;
  }
  void cycle() {
    const long switches = Preemptions();
    const uint32_t before = RtkReadUsecCounter();
    EnterTraceMutex();
    const uint32_t waited = RtkReadUsecCounter() - before;
    LeaveTraceMutex();
    if (switches < 0 || Preemptions() != switches) {
      preempted.fetch_add(1, std::memory_order_relaxed);
    } else if (waited > worst.load(std::memory_order_relaxed)) {
      worst.store(waited, std::memory_order_relaxed);
    }
  }
  uint32_t take() { return worst.exchange(0); }
  uint32_t takePreempted() { return preempted.exchange(0); }
};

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

// The big recordings started at once, stopped when their rings are full and collected; the
// measuring task's worst mutex wait from their start, and its worst lateness from their stop,
// until all are collected.
struct During {
  uint32_t lateness = 0;
  uint32_t mutexWait = 0;
  uint32_t preempted = 0;     // waits left out
  uint32_t collectionMs = 0;  // from the stop of all to the last delivery
};

bool Collect(TraceConfig* const* big, int count, Lateness& lateness, MutexWait& wait, During& during) {
  wait.take();  // the wait from the start on, the stops under the trace mutex included
  wait.takePreempted();
  for (int i = 0; i < count; ++i) big[i]->forceStart();
  const bool ended = WaitFor(
      [&] {
        for (int i = 0; i < count; ++i)
          if (big[i]->state() < PROCESS_DATA) return false;
        return true;
      },
      10);
  lateness.take();
  const auto start = std::chrono::steady_clock::now();
  const bool collected = ended && WaitFor(
                                      [&] {
                                        for (int i = 0; i < count; ++i)
                                          if (!big[i]->isDataAvailable() && big[i]->state() < CONFIGURE_FAILED)
                                            return false;
                                        return true;
                                      },
                                      20);
  during.collectionMs = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  during.lateness = lateness.take();
  during.mutexWait = wait.take();
  during.preempted = wait.takePreempted();
  for (int i = 0; i < count; ++i) {
    if (!collected || !big[i]->isDataAvailable()) {
      fprintf(stderr, "collection bench: a large recording was not collected (state %d)\n", big[i]->state());
      return false;
    }
  }
  return true;
}

int main() {
  sim::Options options;
  options.clock = sim::ClockMode::Real;
  options.cycleUsec[0] = kCycleUsec;  // the measured PLC task and its configuration
  options.cycleUsec[2] = kCycleUsec;  // the large recordings, in a task class of their own
  sim::Controller rt(options);
  module_ctor(0);

  // The small configuration, shown by a recorder block in the measured task.
  TraceConfig* small = Configure(rt, "small", 1, 60.0f, 1.0f);
  struct OvTraceRecorder recorder;
  memset(&recorder, 0, sizeof recorder);
  recorder.Ident = small->ident();
  recorder.Execute = 1;
  OvTraceRecorder(&recorder);  // activated here, outside a cyclic task
  TraceConfig* big[kBigCount];
  for (int i = 0; i < kBigCount; ++i)
    big[i] = Configure(rt, ("big" + std::to_string(i)).c_str(), kBigPoints, kBigSeconds, 3.0f);

  Lateness lateness;
  MutexWait wait;
  const uint32_t program = rt.addProgram(1, [&] {
    lateness.cycle();
    wait.cycle();
    OvTraceRecorder(&recorder);
  });

  const auto activate = [&](int count) {
    for (int i = 0; i < count; ++i) {
      if (big[i]->activateTrace() < 0) {
        fprintf(stderr, "collection bench: a large recording cannot be activated\n");
        return false;
      }
    }
    return true;
  };
  // Baseline: the recordings running, nothing being collected.
  bool ok = activate(kBigCount);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  lateness.take();
  wait.take();
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  const uint32_t baseline = lateness.take();
  const uint32_t baselineWait = wait.take();
  During four;
  During one;
  ok = ok && Collect(big, kBigCount, lateness, wait, four);
  // Then one alone, in a configuration of its own (a delivered one cannot be started again
  // before its next trigger); the four go first, with their blocks, and what their release
  // costs the measuring task is the third figure.
  wait.take();
  wait.takePreempted();
  for (TraceConfig*& config : big) {
    config->release();
    config = nullptr;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const uint32_t releaseWait = wait.take();
  const uint32_t releasePreempted = wait.takePreempted();
  if (ok) {
    big[0] = Configure(rt, "big", kBigPoints, kBigSeconds, 3.0f);
    ok = activate(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ok = ok && Collect(big, 1, lateness, wait, one);
  }

  recorder.Execute = 0;
  OvTraceRecorder(&recorder);
  rt.removeProgram(program);
  if (!ok) {
    if (big[0] != nullptr) big[0]->release();
    return 1;
  }
  printf(
      "trace mutex wait in another configuration's cycle during four 16 MB collections: max %u us (baseline %u us; "
      "%u preempted waits left out)\n",
      four.mutexWait, baselineWait, four.preempted);
  printf(
      "trace mutex wait in another configuration's cycle while four 16 MB configurations are released: max %u us "
      "(%u preempted waits left out)\n",
      releaseWait, releasePreempted);
  printf(
      "cycle lateness added by a 16 MB collection: %u us, by four at once: %u us (baseline %u us; collected in %u "
      "and %u ms)\n",
      one.lateness, four.lateness, baseline, one.collectionMs, four.collectionMs);
  if (big[0] != nullptr) big[0]->release();
  small->release();
  module_dtor(0);
  return 0;
}
