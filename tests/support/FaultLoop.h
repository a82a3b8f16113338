// Out-of-memory testing in one loop: the body runs with its k-th module-heap allocation failing,
// k = 1, 2, ... until a run meets no injected failure, first failing once, then failing from the
// k-th allocation on. After every run the check sees what the body reported, and the heap must be
// back where it was before the run.
//
//   test::FaultLoop(rt().heap(),
//       [&] { config = newConfig(); },                  // prepare: its allocations never fail
//       [&] { return config->activateTrace(); },        // body: runs with the failure armed
//       [&](const test::FaultRun& run, int32_t status) {  // check: the failure is cancelled
//         EXPECT_STATUS(status, run.injected ? OVTRACE_E_NO_MEMORY : OVTRACE_S_OK);
//         dispose(config);                              // leave the heap as prepare found it
//       });
//
// Before the passes, one run without any failure sets up what stays for good once used (pooled
// names, logbooks), so that the heap comparisons of the runs after it compare like with like. A
// body that makes no allocation at all fails the test, since the loop would test nothing.
//
// FreshFaultLoop is the variant for a body that needs a controller of its own in every run, such
// as a module start: boot() builds a fresh controller with what must be there before the body
// (stored settings, variables) and returns it; the body runs with the failure armed on that
// controller's heap, and the check undoes what the body built (unloads the module), after which
// the heap must be back where boot() left it.
//
//   std::optional<sim::Controller> ctl;
//   test::FreshFaultLoop(
//       [&]() -> sim::Controller& { ctl.reset(); return ctl.emplace(); },
//       [&] { module_ctor(0); module_ctor(1); ctl->settle(); },
//       [&](const test::FaultRun& run) { ...; module_dtor(0); });
#ifndef OVTRACE_TESTS_SUPPORT_FAULTLOOP_H
#define OVTRACE_TESTS_SUPPORT_FAULTLOOP_H

#include <gtest/gtest.h>

#include <stdint.h>

#include <cstddef>
#include <ostream>
#include <type_traits>

#include <sim/Controller.h>

namespace test {

enum class FaultMode {
  None,        // the warm-up run
  Once,        // only the k-th allocation fails
  FromThenOn,  // the k-th and every later one fail
};

// One run as its check sees it.
struct FaultRun {
  FaultMode mode = FaultMode::None;
  uint32_t nth = 0;       // the body's allocation that failed first; 0 in the warm-up run
  bool injected = false;  // the run met at least one injected failure
};

inline std::ostream& operator<<(std::ostream& os, const FaultRun& run) {
  switch (run.mode) {
    case FaultMode::None:
      return os << "warm-up run without failures";
    case FaultMode::Once:
      return os << "allocation " << run.nth << " fails once";
    case FaultMode::FromThenOn:
      return os << "allocations from " << run.nth << " on fail";
  }
  return os;
}

struct FaultLoopResult {
  // Runs of the once pass that met their failure: the allocations that the body makes.
  uint32_t failingPoints = 0;
};

// No body makes this many allocations; reaching it fails the test.
constexpr uint32_t kFaultLoopBound = 10000;

namespace detail {

// Cancels the failure however the body ends.
class ArmedFault {
 public:
  ArmedFault(sim::Heap& heap, FaultMode mode, uint32_t nth) : heap_(heap), mode_(mode) {
    if (mode_ == FaultMode::Once) heap_.failNth(nth);
    if (mode_ == FaultMode::FromThenOn) heap_.failFrom(nth);
  }
  ~ArmedFault() { disarm(); }
  ArmedFault(const ArmedFault&) = delete;
  ArmedFault& operator=(const ArmedFault&) = delete;

  void disarm() {
    if (mode_ == FaultMode::Once) heap_.failNth(0);
    if (mode_ == FaultMode::FromThenOn) heap_.failFrom(0);
    mode_ = FaultMode::None;
  }

 private:
  sim::Heap& heap_;
  FaultMode mode_;
};

// The body with the failure armed, then the check with what the body gave.
template <class Body, class Check>
void RunArmed(sim::Heap& heap, FaultRun& run, Body& body, Check& check) {
  const uint64_t failures = heap.failuresInjected();
  if constexpr (std::is_void_v<decltype(body())>) {
    {
      ArmedFault armed(heap, run.mode, run.nth);
      body();
    }
    run.injected = heap.failuresInjected() != failures;
    check(static_cast<const FaultRun&>(run));
  } else {
    ArmedFault armed(heap, run.mode, run.nth);
    const auto outcome = body();
    armed.disarm();
    run.injected = heap.failuresInjected() != failures;
    check(static_cast<const FaultRun&>(run), outcome);
  }
}

// One run; false when it failed the test.
template <class Prepare, class Body, class Check>
bool RunOnce(sim::Heap& heap, FaultRun& run, Prepare& prepare, Body& body, Check& check) {
  SCOPED_TRACE(::testing::Message() << run);
  const bool failedBefore = ::testing::Test::HasFailure();
  const int64_t blocks = heap.blocksInUse();
  const int64_t bytes = heap.bytesInUse();
  if constexpr (!std::is_same_v<std::decay_t<Prepare>, std::nullptr_t>) prepare();
  RunArmed(heap, run, body, check);
  // The warm-up run may leave what stays for good once used.
  if (run.mode != FaultMode::None) {
    EXPECT_EQ(heap.blocksInUse(), blocks) << "blocks left behind";
    EXPECT_EQ(heap.bytesInUse(), bytes) << "bytes left behind";
  }
  return failedBefore || !::testing::Test::HasFailure();
}

// One run on a fresh controller; false when it failed the test. Nothing outlives a controller,
// so the warm-up run is held to the heap's level too.
template <class Boot, class Body, class Check>
bool RunFresh(FaultRun& run, Boot& boot, Body& body, Check& check) {
  SCOPED_TRACE(::testing::Message() << run);
  const bool failedBefore = ::testing::Test::HasFailure();
  sim::Controller& controller = boot();
  sim::Heap& heap = controller.heap();
  const int64_t blocks = heap.blocksInUse();
  const int64_t bytes = heap.bytesInUse();
  RunArmed(heap, run, body, check);
  EXPECT_EQ(heap.blocksInUse(), blocks) << "blocks left behind";
  EXPECT_EQ(heap.bytesInUse(), bytes) << "bytes left behind";
  return failedBefore || !::testing::Test::HasFailure();
}

// The passes over k = 1, 2, ... of both modes after the warm-up; runOnce(run) runs one.
template <class RunOne>
FaultLoopResult Passes(RunOne&& runOnce, uint32_t bound) {
  FaultLoopResult result;
  FaultRun warmUp;
  if (!runOnce(warmUp)) return result;
  for (FaultMode mode : {FaultMode::Once, FaultMode::FromThenOn}) {
    for (uint32_t nth = 1;; ++nth) {
      if (nth > bound) {
        ADD_FAILURE() << "the body still met an injected failure at allocation " << bound;
        return result;
      }
      FaultRun run{mode, nth, false};
      if (!runOnce(run)) return result;
      if (!run.injected && nth == 1) {
        ADD_FAILURE() << "the body made no allocation that could fail (" << run << ")";
        return result;
      }
      if (!run.injected) break;
      if (mode == FaultMode::Once) ++result.failingPoints;
    }
  }
  return result;
}

}  // namespace detail

// prepare() (or nullptr for nothing to prepare), body() and check(run[, outcome]) as above. The
// loop stops at the first run that fails the test, so that a fault shows once, with its run.
template <class Prepare, class Body, class Check>
FaultLoopResult FaultLoop(sim::Heap& heap, Prepare&& prepare, Body&& body, Check&& check,
                          uint32_t bound = kFaultLoopBound) {
  return detail::Passes([&](FaultRun& run) { return detail::RunOnce(heap, run, prepare, body, check); }, bound);
}

// boot() returning the fresh sim::Controller&, body() and check(run[, outcome]) as above.
template <class Boot, class Body, class Check>
FaultLoopResult FreshFaultLoop(Boot&& boot, Body&& body, Check&& check, uint32_t bound = kFaultLoopBound) {
  return detail::Passes([&](FaultRun& run) { return detail::RunFresh(run, boot, body, check); }, bound);
}

}  // namespace test

#endif
