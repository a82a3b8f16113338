// The recorder block: activation and the state it shows, its reference on the configuration, and
// the forced start and stop with the automatic acknowledgement of a refused force.
#include "module/FbFixture.h"
#include "support/FakeProvider.h"

namespace fb_test {
namespace {

class Recorder : public FbTest {
 protected:
  void TearDown() override {
    if (config_ != nullptr) config_->release();
    FbTest::TearDown();
  }

  // A configuration that only the test holds, ready to be activated.
  test::FakeConfig& scripted() {
    config_ = test::FakeConfig::ReadyToRecord();
    return *config_;
  }
  // Gives up the test's reference: true when that deleted the configuration, that is, when no
  // block holds one any more.
  bool releaseIsLast() {
    ctl().settle();
    const unsigned before = ITraceItem::TrackedCount();
    config_->release();
    config_ = nullptr;
    return ITraceItem::TrackedCount() < before;
  }

  static std::string shown(const RecorderFb& fb) {
    const struct OvTraceRecorder& r = *const_cast<RecorderFb&>(fb).get();
    return std::to_string(r.RecorderState) + (r.Applying ? " applying" : "") + (r.WaitTrigger ? " wait" : "") +
           (r.Recording ? " recording" : "") + (r.Processing ? " processing" : "") + (r.DataAvailable ? " data" : "");
  }

  test::FakeConfig* config_ = nullptr;
};

TEST_F(Recorder, ActivationFailuresShowRecordFailureUntilExecuteFalls) {
  TraceConfig* empty = TraceConfig::CreateObject(nullptr);
  const struct {
    uint32_t ident;
    int32_t status;
  } rows[] = {{0, OVTRACE_E_INVALID_IDENT}, {empty->ident(), OVTRACE_E_NOTHING_TO_RECORD}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.status);
    RecorderFb fb(ctl(), Caller::Cyclic);
    fb->Ident = row.ident;
    fb.expectCycles({{true, "B", 0}});
    EXPECT_EQ(fb->RecorderState, row.ident != 0 ? READY_TO_APPLY : RECORD_FAILURE);
    fb.expectCycles({{true, "E", row.status}, {true, "E", row.status}});
    EXPECT_EQ(shown(fb), "82");
    EXPECT_EQ(fb->Handle, 0u);
    fb.expectCycles({{false, "-", 0}});
    EXPECT_EQ(shown(fb), "1");
  }
  empty->release();
}

TEST_F(Recorder, ActivationHoldsTheConfigurationWhileExecuteStaysTrue) {
  for (Caller caller : {Caller::Cyclic, Caller::NonCyclic}) {
    SCOPED_TRACE(caller == Caller::Cyclic ? "cyclic" : "non-cyclic");
    test::FakeConfig& config = scripted();
    RecorderFb fb(ctl(), caller);
    fb->Ident = config.ident();
    if (caller == Caller::Cyclic) {
      fb.expectCycles({{true, "B", 0}});
      EXPECT_EQ(shown(fb), "3");
      EXPECT_EQ(fb->Config, 0u);
    }
    fb.expectCycles({{true, "BD", 0}, {true, "BD", 0}});
    EXPECT_EQ(fb->Config, config.ident());
    EXPECT_EQ(shown(fb), "20 wait");
    config.variable().report(WAIT_STOP_EVENT);
    fb.expectCycles({{true, "BD", 0}});
    EXPECT_EQ(shown(fb), "21 recording");
    fb.expectCycles({{false, "B", 0}});
    EXPECT_EQ(fb->Config, 0u);
    EXPECT_EQ(shown(fb), "1");
    fb.expectCycles({{false, "-", 0}});
    EXPECT_TRUE(releaseIsLast()) << "the block gave its reference back";
  }
}

TEST_F(Recorder, ForcedStartAndStopRunTheRecordingToItsEnd) {
  test::FakeConfig& config = scripted();
  RecorderFb fb(ctl(), Caller::Cyclic);
  fb->Ident = config.ident();
  fb.expectCycles({{true, "B", 0}, {true, "BD", 0}});
  ASSERT_EQ(shown(fb), "20 wait");
  const uint16_t sequence = fb->Internal.Sequence;

  fb->ForceStart = 1;
  fb.expectCycles({{true, "BD", 0}});
  EXPECT_EQ(fb->Internal.State, OVTRACE_FUB_COMPLETED) << "one request submitted and run";
  fb.expectCycles({{true, "BD", 0}});
  EXPECT_EQ(shown(fb), "21 recording");
  // Held TRUE, it submits nothing more.
  fb.expectCycles({{true, "BD", 0}, {true, "BD", 0}});
  EXPECT_EQ(fb->Internal.State, OVTRACE_FUB_DONE_HELD);
  EXPECT_EQ(fb->Internal.Sequence, sequence) << "force requests run in the activation's record";

  fb->ForceStart = 0;
  fb->ForceStop = 1;
  fb.expectCycles({{true, "BD", 0}, {true, "BD", 0}});
  EXPECT_EQ(shown(fb), "22 processing");
  config.variable().report(DATA_AVAILABLE);
  // Ended: nothing more is submitted.
  fb.expectCycles({{true, "BD", 0}, {true, "BD", 0}});
  EXPECT_EQ(shown(fb), "23 data");
  EXPECT_EQ(fb->Internal.State, OVTRACE_FUB_DONE_HELD);
  fb.expectCycles({{false, "B", 0}, {false, "-", 0}});
  EXPECT_TRUE(releaseIsLast());
}

TEST_F(Recorder, ForceStartOutsideWaitStartTriggerSubmitsNothing) {
  test::FakeConfig& config = scripted();
  config.variable().reportOnApply = CONFIG_APPLIED;
  RecorderFb fb(ctl(), Caller::Cyclic);
  fb->Ident = config.ident();
  fb.expectCycles({{true, "B", 0}, {true, "BD", 0}});
  EXPECT_EQ(shown(fb), "11 applying");
  fb->ForceStart = 1;
  fb.expectCycles({{true, "BD", 0}, {true, "BD", 0}});
  EXPECT_EQ(fb->Internal.State, OVTRACE_FUB_DONE_HELD);
  EXPECT_EQ(config.state(), CONFIG_APPLIED);
  fb.expectCycles({{false, "B", 0}});
  EXPECT_TRUE(releaseIsLast());
}

TEST_F(Recorder, RefusedForceStopAlternatesWithItsAcknowledgement) {
  for (Caller caller : {Caller::Cyclic, Caller::NonCyclic}) {
    SCOPED_TRACE(caller == Caller::Cyclic ? "cyclic" : "non-cyclic");
    test::FakeConfig& config = scripted();
    RecorderFb fb(ctl(), caller);
    fb->Ident = config.ident();
    fb.call(true);
    fb.call(true);
    ASSERT_EQ(shown(fb), "20 wait");
    fb->ForceStop = 1;
    if (caller == Caller::Cyclic) {
      // Each refusal is acknowledged by the call that reports it; the next call shows Done with 0
      // and submits again.
      fb.expectCycles({{true, "BD", 0},
                       {true, "BDE", OVTRACE_E_RECORDER_STATE},
                       {true, "BD", 0},
                       {true, "BDE", OVTRACE_E_RECORDER_STATE},
                       {true, "BD", 0}});
    } else {
      // The refusal arrives within the submitting call; the acknowledging call reports it once
      // more, the next one submits again.
      fb.expectCycles({{true, "BDE", OVTRACE_E_RECORDER_STATE},
                       {true, "BDE", OVTRACE_E_RECORDER_STATE},
                       {true, "BDE", OVTRACE_E_RECORDER_STATE}});
    }
    EXPECT_EQ(config.state(), WAIT_START_TRIGGER);
    fb->ForceStop = 0;
    ctl().settle();
    fb.call(true);
    fb.expectCycles({{true, "BD", 0}}, "acknowledged once ForceStop fell");
    fb.expectCycles({{false, "B", 0}, {false, "-", 0}});
    EXPECT_TRUE(releaseIsLast());
  }
}

TEST_F(Recorder, AnyTrueExecuteActivatesThroughTheBackground) {
  test::FakeConfig& config = scripted();
  RecorderFb fb(ctl(), Caller::Cyclic);
  fb->Ident = config.ident();
  holdProcessor();
  fb->Execute = 105;  // the protocol's immediate mode, were it passed on
  EXPECT_EQ(fb.call().flags(), "B");
  EXPECT_EQ(config.state(), READY_TO_APPLY) << "not activated in the PLC task";
  releaseProcessor();
  EXPECT_EQ(fb.call().flags(), "BD");
  EXPECT_EQ(shown(fb), "20 wait");
  fb.expectCycles({{false, "B", 0}, {false, "-", 0}});
  EXPECT_TRUE(releaseIsLast());
}

TEST_F(Recorder, ExecuteFallingWhileTheActivationIsPending) {
  test::FakeConfig& config = scripted();
  config.variable().keepApplying();
  RecorderFb fb(ctl(), Caller::Cyclic);
  fb->Ident = config.ident();
  fb.expectCycles({{true, "B", 0}, {true, "B", OVTRACE_E_BUSY}});
  fb.expectCycles({{false, "B", OVTRACE_E_BUSY}});
  EXPECT_EQ(shown(fb), "1") << "disabled at once";
  EXPECT_EQ(fb->Config, 0u);
  config.variable().finishApplying();
  ASSERT_TRUE(ctl().runUntil([&] { return fb->Internal.State == OVTRACE_FUB_COMPLETED; }, 100000));
  // The result is reported once, then the reference that the worker took is given back.
  fb.expectCycles({{false, "B", 0}, {false, "-", 0}});
  EXPECT_EQ(shown(fb), "1");
  EXPECT_EQ(fb->Handle, 0u);
  EXPECT_TRUE(releaseIsLast());
}

TEST_F(Recorder, ConfigurationEndsWhenNeitherCreateNorRecorderHoldsIt) {
  ctl().variables().declare("gVal", sim::Iec::DINT);
  const unsigned before = liveItems();
  CreateFb create(ctl(), Caller::Cyclic);
  create.expectCycles({{true, "B", 0}, {true, "BD", 0}});
  const uint32_t ident = create->Ident;
  TimingFb timing(ctl(), Caller::Cyclic);
  timing->Ident = ident;
  timing->TotalRecordingTime = 0.1f;
  timing.expectCycles({{true, "D", 0}});
  DataPointFb point(ctl(), Caller::Cyclic);
  point->Ident = ident;
  SetName(*point, "gVal");
  point.expectCycles({{true, "B", 0}, {true, "D", 0}});
  RecorderFb recorder(ctl(), Caller::Cyclic);
  recorder->Ident = ident;
  recorder.expectCycles({{true, "B", 0}});
  // The variable tracer has applied once its sampling program has run in the task class.
  for (int n = 0; n < 10 && !recorder->Done; ++n) recorder.call(true);
  ASSERT_EQ(recorder.history.back().flags(), "BD");
  EXPECT_EQ(recorder->Config, ident);
  EXPECT_EQ(shown(recorder), "20 wait");

  // The create block lets go; the recorder's reference keeps the recording alive.
  create.expectCycles({{false, "B", 0}, {false, "-", 0}});
  EXPECT_GT(liveItems(), before);
  recorder.expectCycles({{true, "BD", 0}});
  EXPECT_EQ(shown(recorder), "20 wait");
  recorder.expectCycles({{false, "B", 0}});
  EXPECT_EQ(recorder->Config, 0u);
  EXPECT_EQ(shown(recorder), "1");
  ctl().settle();
  EXPECT_FALSE(ITraceItem::IsTracked(ConfigOf(ident))) << "deleted by an unlock task";
  // The recording it had started ends with it.
  ctl().runCycles(1, 5);
  EXPECT_EQ(liveItems(), before);
}

// A recorder instance copied while it holds its activated configuration: the copy shows the
// invalid Ident and releases nothing, the original keeps showing the recording and gives its one
// reference back, also when the original let go before the copy is called.
TEST_F(Recorder, CopiedInstanceNeitherShowsNorReleasesTheOriginalsConfiguration) {
  for (bool originalFirst : {false, true}) {
    SCOPED_TRACE(originalFirst ? "original lets go first" : "original holds on");
    test::FakeConfig& config = scripted();
    RecorderFb original(ctl(), Caller::Cyclic);
    original->Ident = config.ident();
    original.expectCycles({{true, "B", 0}, {true, "BD", 0}});
    RecorderFb copy(ctl(), Caller::Cyclic);
    memcpy(copy.get(), original.get(), sizeof(struct OvTraceRecorder));
    if (originalFirst) {
      original.expectCycles({{false, "B", 0}, {false, "-", 0}});
      EXPECT_TRUE(releaseIsLast());
    }
    copy->ForceStop = 1;
    copy.expectCycles({{true, "E", OVTRACE_E_INVALID_IDENT}, {true, "E", OVTRACE_E_INVALID_IDENT}}, "copy");
    EXPECT_EQ(copy->Handle, 0u);
    EXPECT_EQ(copy->Config, 0u);
    EXPECT_EQ(shown(copy), "82");
    copy.expectCycles({{false, "-", 0}}, "copy");
    EXPECT_EQ(shown(copy), "1");
    if (!originalFirst) {
      original.expectCycles({{true, "BD", 0}});
      EXPECT_EQ(shown(original), "20 wait") << "no stop was forced through the copy";
      original.expectCycles({{false, "B", 0}, {false, "-", 0}});
      EXPECT_TRUE(releaseIsLast()) << "one reference, given back once";
    }
  }
}

}  // namespace
}  // namespace fb_test
