// The configuration blocks: the create block's hold and hand-over of its configuration, the
// immediate timing and parameter blocks, the queued data-point and trigger blocks, and the Ident
// test of every worker.
#include <math.h>

#include "module/FbFixture.h"

#include <sim/Logbooks.h>

#include "engine/LocalTracer.h"
#include "engine/SampleBlock.h"
#include "platform/EventLog.h"
#include "support/FaultLoop.h"

namespace fb_test {
namespace {

class ConfigBlocks : public FbTest {
 protected:
  void SetUp() override {
    FbTest::SetUp();
    ctl().variables().declare("gVal", sim::Iec::DINT);
    ctl().variables().declare("gOther", sim::Iec::REAL);
  }
  void TearDown() override {
    if (creator_) creator_->call(false);
    FbTest::TearDown();
  }

  // A configuration held by a create block that the test thread runs.
  uint32_t createConfig() {
    creator_ = std::make_unique<CreateFb>(ctl(), Caller::NonCyclic);
    creator_->call(true);
    EXPECT_NE((*creator_)->Ident, 0u);
    return (*creator_)->Ident;
  }

  std::unique_ptr<CreateFb> creator_;
};

TEST_F(ConfigBlocks, CreateHoldsItsConfigurationWhileExecuteStaysTrue) {
  const unsigned before = liveItems();
  {
    CreateFb fb(ctl(), Caller::Cyclic);
    fb.expectCycles({{true, "B", 0}}, "cyclic");
    EXPECT_EQ(fb->Ident, 0u);
    fb.expectCycles({{true, "BD", 0}, {true, "BD", 0}}, "cyclic");
    const uint32_t ident = fb->Ident;
    ASSERT_NE(TraceConfig::FromIdent(ident), nullptr);
    EXPECT_EQ(fb->Handle, ident);
    // Busy shows once more in the call in which the configuration is given up.
    fb.expectCycles({{false, "B", 0}}, "cyclic");
    EXPECT_EQ(fb->Ident, 0u);
    EXPECT_EQ(fb->Handle, 0u);
    EXPECT_EQ(liveItems(), before) << "released by an unlock task";
    fb.expectCycles({{false, "-", 0}, {true, "B", 0}, {true, "BD", 0}}, "cyclic, again");
    EXPECT_NE(fb->Ident, 0u);
    fb.expectCycles({{false, "B", 0}});
  }
  {
    CreateFb fb(ctl(), Caller::NonCyclic);
    fb.expectCycles({{true, "BD", 0}}, "non-cyclic");
    ASSERT_NE(TraceConfig::FromIdent(fb->Ident), nullptr);
    fb.expectCycles({{false, "B", 0}}, "non-cyclic");
    EXPECT_EQ(ITraceItem::TrackedCount(), before) << "deleted within the call";
    fb.expectCycles({{false, "-", 0}}, "non-cyclic");
  }
}

TEST_F(ConfigBlocks, CreateFallingWhilePendingGivesTheConfigurationUpOnceItArrives) {
  const unsigned before = liveItems();
  CreateFb fb(ctl(), Caller::Cyclic);
  holdProcessor();
  fb.expectCycles({{true, "B", 0}, {false, "B", OVTRACE_E_BUSY}});
  EXPECT_EQ(fb->Ident, 0u);
  releaseProcessor();
  EXPECT_NE(fb->Handle, 0u) << "the worker has created it";
  // The completed request is reported once, and its configuration released.
  fb.expectCycles({{false, "B", 0}, {false, "-", 0}});
  EXPECT_EQ(fb->Handle, 0u);
  EXPECT_EQ(liveItems(), before);
}

// Whichever allocation of the creation fails, the block reports the error for as long as Execute
// stays TRUE, hands out no Ident and keeps nothing; the next request works.
TEST_F(ConfigBlocks, CreateWithoutMemoryReportsErrorAndNoIdent) {
  CreateFb fb(ctl(), Caller::NonCyclic);
  test::FaultLoop(
      ctl().heap(), nullptr, [&] { return fb.call(true); },
      [&](const test::FaultRun& run, const Outputs& first) {
        if (run.injected) {
          EXPECT_EQ(first.flags(), "E");
          EXPECT_STATUS(first.status, OVTRACE_E_NO_MEMORY);
          fb.expectCycles({{true, "E", OVTRACE_E_NO_MEMORY}});
          EXPECT_EQ(fb->Ident, 0u);
          fb.expectCycles({{false, "-", 0}});
        } else {
          EXPECT_EQ(first.flags(), "BD");
          EXPECT_NE(fb->Ident, 0u);
          fb.expectCycles({{false, "B", 0}, {false, "-", 0}});
        }
      });
}

TEST_F(ConfigBlocks, TimingAndParameterFinishInTheCallThatSeesTheRisingEdge) {
  const uint32_t ident = createConfig();
  TraceConfig& config = *ConfigOf(ident);
  for (Caller caller : {Caller::Cyclic, Caller::NonCyclic}) {
    SCOPED_TRACE(caller == Caller::Cyclic ? "cyclic" : "non-cyclic");
    // Never through the background processor: a held processor does not delay them.
    if (caller == Caller::Cyclic) holdProcessor();
    TimingFb timing(ctl(), caller);
    timing->Ident = ident;
    timing->TotalRecordingTime = 1.0f;
    timing->TriggerOffsetTime = -2.0f;
    timing.expectCycles(
        {{true, "E", OVTRACE_E_INVALID_ARGUMENT}, {true, "E", OVTRACE_E_INVALID_ARGUMENT}, {false, "-", 0}});
    timing->TotalRecordingTime = 3.0f;
    timing.expectCycles({{true, "D", 0}, {false, "-", 0}});
    float total = 0, offset = 0;
    EXPECT_TRUE(config.getConfigParam(ovTRACE_TOTAL_RECORDING_TIME, total));
    EXPECT_TRUE(config.getConfigParam(ovTRACE_TRIGGER_OFFSET_TIME, offset));
    EXPECT_EQ(total, 3.0f);
    EXPECT_EQ(offset, -2.0f);

    ParameterFb parameter(ctl(), caller);
    parameter->Ident = ident;
    parameter->Parameter = static_cast<OvTraceConfigParamEnum>(7);
    parameter->Value = 1.0f;
    parameter.expectCycles({{true, "E", OVTRACE_E_NOT_AVAILABLE}, {false, "-", 0}});
    parameter->Parameter = ovTRACE_PV_TASK_CLASS;
    parameter->Value = 2.0f;
    parameter.expectCycles({{true, "D", 0}, {true, "D", 0}, {false, "-", 0}});
    float taskClass = 0;
    EXPECT_TRUE(config.getConfigParam(ovTRACE_PV_TASK_CLASS, taskClass));
    EXPECT_EQ(taskClass, 2.0f);
    if (caller == Caller::Cyclic) releaseProcessor();
  }
}

TEST_F(ConfigBlocks, DataPointsAndTriggersGoThroughTheBackgroundFromACyclicProgram) {
  const uint32_t ident = createConfig();
  DataPointFb point(ctl(), Caller::Cyclic);
  point->Ident = ident;
  SetName(*point, "gVal");
  holdProcessor();
  point.expectCycles(
      {{true, "B", 0}, {true, "B", OVTRACE_E_BUSY}, {false, "B", OVTRACE_E_BUSY}, {true, "B", OVTRACE_E_BUSY}});
  releaseProcessor();
  point.expectCycles({{true, "D", 0}, {true, "D", 0}, {false, "-", 0}});
  // Already present: information, so Done.
  point.expectCycles({{true, "B", 0}, {true, "D", OVTRACE_I_ALREADY_DONE}, {false, "-", 0}});
  SetName(*point, "a..b");
  point.expectCycles({{true, "B", 0}, {true, "E", OVTRACE_E_UNKNOWN_DATAPOINT}, {false, "-", 0}});

  TriggerFb trigger(ctl(), Caller::Cyclic);
  trigger->Ident = ident;
  SetName(*trigger, "gOther");
  trigger->Condition = ABOVE_THRESHOLD;
  trigger->Threshold = 5.0f;
  trigger->Window = 0.0f;
  trigger.expectCycles({{true, "B", 0}, {true, "D", 0}, {false, "-", 0}});

  DataPointFb direct(ctl(), Caller::NonCyclic);
  direct->Ident = ident;
  SetName(*direct, "gOther");
  direct.expectCycles({{true, "D", 0}, {false, "-", 0}}, "non-cyclic");
  EXPECT_EQ(ConfigOf(ident)->state(), READY_TO_APPLY);
}

TEST_F(ConfigBlocks, WorkersRefuseIdentsThatNameNoConfiguration) {
  const uint32_t ident = createConfig();
  DataPointFb point(ctl(), Caller::NonCyclic);
  point->Ident = ident;
  SetName(*point, "gVal");
  ASSERT_STATUS(point.call(true).status, OVTRACE_S_OK);
  int notAnItem = 0;
  const uint32_t idents[] = {0,
                             4095,
                             0xFFFFF000u,
                             0xFFFFFFFFu,
                             static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&notAnItem)),
                             ConfigOf(ident)->provider(LocalTracer::kSlot)->ident()};
  for (uint32_t bad : idents) {
    SCOPED_TRACE(bad);
    TimingFb timing(ctl(), Caller::NonCyclic);
    timing->Ident = bad;
    timing->TotalRecordingTime = 1.0f;
    timing.expectCycles({{true, "E", OVTRACE_E_INVALID_IDENT}});
    ParameterFb parameter(ctl(), Caller::NonCyclic);
    parameter->Ident = bad;
    parameter->Parameter = ovTRACE_PV_TASK_CLASS;
    parameter->Value = 1.0f;
    parameter.expectCycles({{true, "E", OVTRACE_E_INVALID_IDENT}});
    DataPointFb badPoint(ctl(), Caller::NonCyclic);
    badPoint->Ident = bad;
    memset(badPoint->DataPoint, 'X', sizeof(badPoint->DataPoint));
    badPoint.expectCycles({{true, "E", OVTRACE_E_INVALID_IDENT}});
    EXPECT_EQ(badPoint->DataPoint[767], 0) << "terminated also on a failed test";
    TriggerFb trigger(ctl(), Caller::NonCyclic);
    trigger->Ident = bad;
    SetName(*trigger, "gVal");
    trigger->Condition = IN_WINDOW;
    trigger.expectCycles({{true, "E", OVTRACE_E_INVALID_IDENT}});
  }
}

TEST_F(ConfigBlocks, DataPointNameFillingTheWholeStringIsUsedAsItIs) {
  const std::string longName(767, 'v');
  ctl().variables().declare(longName, sim::Iec::DINT);
  const uint32_t ident = createConfig();
  DataPointFb point(ctl(), Caller::NonCyclic);
  point->Ident = ident;
  memcpy(point->DataPoint, longName.data(), longName.size());
  point->DataPoint[767] = 'X';
  point.expectCycles({{true, "D", 0}});
  EXPECT_EQ(point->DataPoint[767], 0);
  EXPECT_EQ(std::string(point->DataPoint), longName);
}

TEST_F(ConfigBlocks, StartTriggerWindowIsCheckedBeforeAnythingElse) {
  const uint32_t ident = createConfig();
  TriggerFb trigger(ctl(), Caller::NonCyclic);
  memset(trigger->DataPoint, 'X', sizeof(trigger->DataPoint));
  trigger->Condition = IN_WINDOW;
  // A NaN threshold, like a NaN window, would leave the recorder waiting for ever.
  const struct { float window, threshold; } refused[] = {{-0.5f, 0.0f}, {NAN, 0.0f}, {0.0f, NAN}, {1.0f, -NAN}};
  for (const auto& row : refused) {
    SCOPED_TRACE(testing::Message() << "window " << row.window << " threshold " << row.threshold);
    trigger->Ident = 0;  // refused for the window or threshold, not for the Ident
    trigger->Window = row.window;
    trigger->Threshold = row.threshold;
    trigger.expectCycles({{true, "E", OVTRACE_E_INVALID_ARGUMENT}, {false, "-", 0}});
    EXPECT_EQ(trigger->DataPoint[767], 'X') << "the name is not even looked at";
  }
  trigger->Ident = ident;
  SetName(*trigger, "gVal");
  trigger->Window = 0.0f;
  trigger->Threshold = INFINITY;  // never reached, but a value
  trigger.expectCycles({{true, "D", 0}, {false, "-", 0}});
}

// PLC code can copy an instance by assignment while it holds a configuration. The copy must
// neither hand out nor release what the original holds, whether the original still holds it or
// has let go (and the configuration is gone) by the time the copy is called.
TEST_F(ConfigBlocks, CopiedCreateInstanceNeitherUsesNorReleasesTheOriginalsConfiguration) {
  const unsigned before = liveItems();
  for (Caller caller : {Caller::Cyclic, Caller::NonCyclic}) {
    for (bool originalFirst : {false, true}) {
      SCOPED_TRACE(testing::Message() << (caller == Caller::Cyclic ? "cyclic" : "non-cyclic")
                                      << (originalFirst ? ", original lets go first" : ""));
      CreateFb original(ctl(), caller);
      while (!original->Done) original.call(true);
      const uint32_t ident = original->Ident;
      CreateFb copy(ctl(), caller);
      memcpy(copy.get(), original.get(), sizeof(struct OvTraceConfigCreate));
      if (originalFirst) {
        original.expectCycles({{false, "B", 0}, {false, "-", 0}});
        EXPECT_EQ(liveItems(), before);
      }
      copy.expectCycles({{true, "E", OVTRACE_E_INVALID_IDENT}, {true, "E", OVTRACE_E_INVALID_IDENT}}, "copy");
      EXPECT_EQ(copy->Ident, 0u);
      EXPECT_EQ(copy->Handle, 0u);
      copy.expectCycles({{false, "-", 0}}, "copy");
      if (!originalFirst) {
        EXPECT_NE(TraceConfig::FromIdent(ident), nullptr) << "still the original's";
        original.expectCycles({{true, "BD", 0}, {false, "B", 0}, {false, "-", 0}});
      }
      EXPECT_EQ(liveItems(), before);
      // The copy is a block of its own afterwards.
      while (!copy->Done) copy.call(true);
      copy.expectCycles({{false, "B", 0}});
      EXPECT_EQ(liveItems(), before);
    }
  }
}

// When no unlock task can be started, the background processor does what the task would have
// done, so that neither a release from a cyclic task nor the collection of a finished recording
// is left waiting for some unrelated later release.
class UnlockFallback : public ConfigBlocks {
 protected:
  bool logged() {
    for (const std::string& text : ctl().logbooks().texts("$diag"))
      if (text.find("Starting an unlock task failed") != std::string::npos) return true;
    return false;
  }
};

TEST_F(UnlockFallback, CyclicReleaseCompletesWhenItsTaskCannotStart) {
  const unsigned before = liveItems();
  CreateFb fb(ctl(), Caller::Cyclic);
  // Once without faults, so that pooled names and the logbook are set up before counting.
  fb.expectCycles({{true, "B", 0}, {true, "BD", 0}, {false, "B", 0}, {false, "-", 0}});
  LogTraceEvent(OVTRACE_E_INTERNAL, "warm-up");
  const int64_t blocks = ctl().heap().blocksInUse();
  fb.expectCycles({{true, "B", 0}, {true, "BD", 0}});
  const uint32_t ident = fb->Ident;
  ctl().failNextCreate(sim::KernelObject::Task);
  fb.expectCycles({{false, "B", 0}});
  ASSERT_TRUE(ctl().runUntil([&] { return TraceConfig::FromIdent(ident) == nullptr; }, 10000));
  EXPECT_EQ(liveItems(), before);
  EXPECT_EQ(ctl().heap().blocksInUse(), blocks);
  EXPECT_TRUE(logged());
  // The old Ident is refused like any other.
  DataPointFb point(ctl(), Caller::Cyclic);
  point->Ident = ident;
  SetName(*point, "gVal");
  point.expectCycles({{true, "B", 0}, {true, "E", OVTRACE_E_INVALID_IDENT}});
}

TEST_F(UnlockFallback, FinishedRecordingIsCollectedWhenItsTaskCannotStart) {
  const uint32_t ident = createConfig();
  TimingFb timing(ctl(), Caller::NonCyclic);
  timing->Ident = ident;
  timing->TotalRecordingTime = 0.01f;
  timing.expectCycles({{true, "D", 0}});
  DataPointFb point(ctl(), Caller::NonCyclic);
  point->Ident = ident;
  SetName(*point, "gVal");
  point.expectCycles({{true, "D", 0}});
  TraceConfig* config = TraceConfig::FromIdent(ident);
  ASSERT_STATUS(config->activateTrace(), OVTRACE_S_OK);
  ctl().failNextCreate(sim::KernelObject::Task);  // the collection's task
  ASSERT_STATUS(config->forceStart(), OVTRACE_S_OK);
  ASSERT_TRUE(ctl().runUntil([&] { return config->state() >= DATA_AVAILABLE; }, 100000));
  EXPECT_EQ(config->state(), DATA_AVAILABLE);
  EXPECT_TRUE(config->isDataAvailable());
  ASSERT_NE(config->samples(), nullptr);
  EXPECT_EQ(config->samples()->sampleCount, 12u);
  EXPECT_TRUE(logged());
}

}  // namespace
}  // namespace fb_test
