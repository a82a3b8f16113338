// Drives a function block call by call, from a PLC program of the stepped controller (one call per
// cycle of its task class, the background processor settled after each) or from the test thread,
// which is no cyclic context. Each call's Busy/Done/Error/Status is recorded, so protocol tests
// read as tables of cycles.
#ifndef OVTRACE_TESTS_MODULE_FBFIXTURE_H
#define OVTRACE_TESTS_MODULE_FBFIXTURE_H

#include <gtest/gtest.h>
#include <string.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <ovtrace/OvTrace.h>

#include "engine/ITraceItem.h"
#include "engine/TraceConfig.h"
#include "module/FrameFixture.h"
#include "sim/Variables.h"
#include "support/StatusExpect.h"

namespace fb_test {

enum class Caller { Cyclic, NonCyclic };

// "B", "D", "E" for Busy, Done, Error in this order, "-" for none.
struct Outputs {
  bool busy = false;
  bool done = false;
  bool error = false;
  uint32_t status = 0;

  std::string flags() const {
    std::string s = std::string(busy ? "B" : "") + (done ? "D" : "") + (error ? "E" : "");
    return s.empty() ? "-" : s;
  }
};

// One call of a table: the Execute input and what the call must show.
struct Cycle {
  bool execute;
  const char* flags;
  int32_t status;
};

// A block instance of type Block with its cyclic function. The instance lives on the heap and
// stays in place, as a PLC program's instance does.
template <class Block, void (*Function)(Block*)>
class Fb {
 public:
  Fb(sim::Controller& ctl, Caller caller, uint32_t taskClass = 1)
      : ctl_(ctl), caller_(caller), taskClass_(taskClass), block_(new Block()) {
    memset(block_.get(), 0, sizeof(Block));
    if (caller_ == Caller::Cyclic) {
      program_ = ctl_.addProgram(taskClass_, [this] {
        if (callsDue_ == 0) return;
        --callsDue_;
        Function(block_.get());
      });
    }
  }
  ~Fb() {
    if (program_ != 0) ctl_.removeProgram(program_);
  }
  Fb(const Fb&) = delete;
  Fb& operator=(const Fb&) = delete;

  Block& operator*() { return *block_; }
  Block* operator->() { return block_.get(); }
  Block* get() { return block_.get(); }
  uint32_t programId() const { return program_; }

  // One call: the next cycle of the task class (after which the background settles), or one
  // direct call from the test thread.
  Outputs call() {
    if (caller_ == Caller::Cyclic) {
      callsDue_ = 1;
      ctl_.runCycles(taskClass_, 1);
      EXPECT_EQ(callsDue_, 0) << "the program did not run";
    } else {
      Function(block_.get());
    }
    Outputs o{block_->Busy != 0, block_->Done != 0, block_->Error != 0, static_cast<uint32_t>(block_->Status)};
    history.push_back(o);
    return o;
  }
  Outputs call(bool execute) {
    block_->Execute = execute;
    return call();
  }

  // Runs the calls of the table in order and checks each one's outputs.
  void expectCycles(std::initializer_list<Cycle> cycles, const char* what = "") { expectAll(cycles, what); }
  void expectCycles(const std::vector<Cycle>& cycles, const char* what = "") { expectAll(cycles, what); }

  std::vector<Outputs> history;

 private:
  template <class Cycles>
  void expectAll(const Cycles& cycles, const char* what) {
    int n = 0;
    for (const Cycle& c : cycles) {
      const Outputs o = call(c.execute);
      EXPECT_EQ(o.flags(), c.flags) << what << " call " << n;
      EXPECT_STATUS(o.status, c.status) << what << " call " << n;
      ++n;
    }
  }

  sim::Controller& ctl_;
  Caller caller_;
  uint32_t taskClass_;
  std::unique_ptr<Block> block_;
  uint32_t program_ = 0;
  int callsDue_ = 0;
};

using CreateFb = Fb<struct OvTraceConfigCreate, &OvTraceConfigCreate>;
using TimingFb = Fb<struct OvTraceConfigSetTiming, &OvTraceConfigSetTiming>;
using ParameterFb = Fb<struct OvTraceConfigOptionalParameter, &OvTraceConfigOptionalParameter>;
using DataPointFb = Fb<struct OvTraceConfigAddDataPoint, &OvTraceConfigAddDataPoint>;
using TriggerFb = Fb<struct OvTraceConfigAddStartTrigger, &OvTraceConfigAddStartTrigger>;
using RecorderFb = Fb<struct OvTraceRecorder, &OvTraceRecorder>;
using ReadRecordsFb = Fb<struct OvTraceDataReadRecords, &OvTraceDataReadRecords>;
using SaveCsvFb = Fb<struct OvTraceDataSaveCsv, &OvTraceDataSaveCsv>;
using LoadFb = Fb<struct OvTraceConfigLoad, &OvTraceConfigLoad>;

template <class Block>
void SetName(Block& block, const char* name) {
  strncpy(block.DataPoint, name, sizeof(block.DataPoint) - 1);
}

inline TraceConfig* ConfigOf(uint32_t ident) { return reinterpret_cast<TraceConfig*>(static_cast<uintptr_t>(ident)); }

// The module with its background processor running on a stepped controller.
class FbTest : public frame_test::FrameTest {
 protected:
  std::vector<uint32_t> phases() const override { return {0, 1}; }

  // The processor's set-up publishes the objects, and the trace object builds its configuration
  // with blocks of its own: that is over before a test counts requests or items.
  void SetUp() override {
    frame_test::FrameTest::SetUp();
    if (!HasFatalFailure()) ctl().settle();
  }

  // Keeps the background processor busy until releaseProcessor(): requests queued meanwhile
  // stay pending.
  void holdProcessor() {
    ASSERT_EQ(hold_.blockOn, 0u) << "held already";
    ASSERT_EQ(RtkCreateSemaphoreEx("hold", 0, 1, &hold_.blockOn), 0);
    hold_.Internal = {};
    const uint32_t program = ctl().addProgram(1, [this] {
      if (holdQueued_) return;
      holdQueued_ = true;
      ASSERT_EQ(TriggerFubProcessing(&frame_test::TestWorker, &hold_), 0);
    });
    ctl().runCycles(1, 1);
    ctl().removeProgram(program);
    ASSERT_TRUE(holdQueued_);
  }
  void releaseProcessor() {
    RtkReleaseSemaphore(hold_.blockOn);
    ASSERT_TRUE(ctl().runUntil([this] { return hold_.runs == 1; }, 10000));
    RtkDeleteSemaphore(hold_.blockOn);
    hold_.blockOn = 0;
    hold_.runs = 0;
    holdQueued_ = false;
  }

  // Items alive, after the unlock tasks have run.
  unsigned liveItems() {
    ctl().settle();
    return ITraceItem::TrackedCount();
  }

  frame_test::TestBlock hold_;
  bool holdQueued_ = false;
};

}  // namespace fb_test

#endif
