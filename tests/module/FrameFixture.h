// A booted controller with the module constructed in this process (the testable library), and a
// function-block-like instance whose worker records how and where it ran.
#ifndef OVTRACE_TESTS_MODULE_FRAMEFIXTURE_H
#define OVTRACE_TESTS_MODULE_FRAMEFIXTURE_H

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include <ovtrace/OvTrace.h>

#include <rtapi/rt_api.h>
#include "module/BkgndProcessor.h"
#include "module/FubExecute.h"
#include "module/ModuleEntry.h"
#include "sim/Controller.h"

namespace frame_test {

// Worker behaviour is set by the test; the worker stores what it saw.
struct TestBlock {
  OvTraceExec1InternalType Internal{};
  DINT result = 0;
  bool complete = true;   // the worker marks the request completed
  RtkHandle blockOn = 0;  // semaphore the worker waits on first (0: none)
  std::atomic<int> runs{0};
  std::atomic<unsigned long> programId{~0ul};
  std::atomic<int> cyclicWhenRun{-1};
};

inline void TestWorker(void* instance, unsigned long programId) {
  auto* block = static_cast<TestBlock*>(instance);
  if (block->blockOn != 0) RtkAcquireSemaphore(block->blockOn, RTK_WAIT_FOREVER);
  block->programId = programId;
  block->cyclicWhenRun = TcIsCyclicContext(0);
  ++block->runs;
  if (block->complete) FubExecute::Complete(block->Internal, block->result);
}

class FrameTest : public ::testing::Test {
 protected:
  virtual sim::Options options() const { return sim::Options(); }
  // Phases given to module_ctor in SetUp.
  virtual std::vector<uint32_t> phases() const { return {0}; }

  void SetUp() override {
    ctl_ = std::make_unique<sim::Controller>(options());
    for (uint32_t phase : phases()) ASSERT_EQ(module_ctor(phase), 0) << "phase " << phase;
  }

  void TearDown() override {
    module_dtor(0);
    ctl_.reset();
  }

  sim::Controller& ctl() { return *ctl_; }

  // Tasks with that name that have not ended.
  int liveTasks(const char* name) {
    int n = 0;
    for (const auto& t : ctl_->tasks())
      if (!t.ended && t.name == name) ++n;
    return n;
  }
  uint16_t taskPriority(const char* name) {
    for (const auto& t : ctl_->tasks())
      if (!t.ended && t.name == name) return t.priority;
    return 0;
  }

  std::unique_ptr<sim::Controller> ctl_;
};

}  // namespace frame_test

#endif
