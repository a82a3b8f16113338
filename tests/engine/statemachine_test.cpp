// The recorder state that a configuration derives from its providers' reports, and what it
// passes on to the other providers.
#include <gtest/gtest.h>

#include <vector>

#include <sim/Controller.h>

#include "drive/DrivoxTracer.h"
#include "engine/ITraceItem.h"
#include "engine/LocalTracer.h"
#include "support/FakeProvider.h"
#include "support/StatusExpect.h"

namespace {

using test::Event;
using test::FakeConfig;
using test::FakeProvider;

// Flag bits of the configuration, combined in the table below: A | T is activated and triggered,
// with no end and no data yet.
constexpr uint8_t A = TraceConfig::kActivated;
constexpr uint8_t T = TraceConfig::kTriggered;
constexpr uint8_t E = TraceConfig::kEnded;
constexpr uint8_t D = TraceConfig::kDataAvailable;
constexpr int kConfig = -1;  // the configuration itself reports (forced start and stop)
// These two index providers_; kConfig is negative and has to be sorted out before any indexing.
constexpr int kDrive = 0;
constexpr int kVariable = 1;

class StateMachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ovtrace::TraceItemStaticConstruct();
    renew();
  }
  // A fresh configuration with fresh providers (nothing reported yet).
  void renew() {
    if (config_ != nullptr) config_->release();
    config_ = new FakeConfig;
    providers_[kDrive] = &config_->addProvider(DrivoxTracer::kSlot, events_);
    providers_[kVariable] = &config_->addProvider(LocalTracer::kSlot, events_);
  }
  void TearDown() override {
    config_->release();
    if (detached_ != nullptr) detached_->release();
    ovtrace::TraceItemStaticDestroy();
  }

  // Recipients of the configuration's signalState calls since the last clear.
  std::vector<Event> signals() const {
    std::vector<Event> out;
    for (const Event& e : events_)
      if (e.kind == Event::Signal) out.push_back(e);
    return out;
  }

  sim::Controller controller_;
  std::vector<Event> events_;
  FakeConfig* config_ = nullptr;
  FakeProvider* providers_[2] = {};
  FakeProvider* detached_ = nullptr;  // a provider that outlives its configuration's reference
};

TEST_F(StateMachineTest, ReportsCombineIntoTheRecorderStateAndAreForwarded) {
  struct Row {
    const char* what;
    OvTraceRecorderStateEnum drive, variable;  // states before the report; the sender takes the report
    OvTraceRecorderStateEnum cs;
    uint8_t flags;
    int sender;
    OvTraceRecorderStateEnum report;
    OvTraceRecorderStateEnum expectedCs;
    uint8_t expectedFlags;
    std::vector<int> forwardedTo;
  };
  const Row rows[] = {
      {"first data point",
       NOT_CONFIGURED,
       NOT_CONFIGURED,
       NOT_CONFIGURED,
       0,
       kVariable,
       READY_TO_APPLY,
       READY_TO_APPLY,
       0,
       {kDrive}},
      {"activation starts",
       READY_TO_APPLY,
       READY_TO_APPLY,
       READY_TO_APPLY,
       0,
       kVariable,
       CONFIG_PROCESSING,
       CONFIG_PROCESSING,
       0,
       {kDrive}},
      {"applied while the other still processes",
       CONFIG_PROCESSING,
       CONFIG_PROCESSING,
       CONFIG_PROCESSING,
       0,
       kVariable,
       CONFIG_APPLIED,
       CONFIG_PROCESSING,
       0,
       {kDrive}},
      {"the second one applied",
       CONFIG_PROCESSING,
       CONFIG_APPLIED,
       CONFIG_PROCESSING,
       0,
       kDrive,
       CONFIG_APPLIED,
       CONFIG_APPLIED,
       0,
       {kVariable}},
      {"waiting only as far as the slowest",
       CONFIG_APPLIED,
       CONFIG_APPLIED,
       CONFIG_APPLIED,
       A,
       kVariable,
       WAIT_START_TRIGGER,
       CONFIG_APPLIED,
       A,
       {kDrive}},
      {"an idle provider does not hold back",
       NOT_CONFIGURED,
       CONFIG_APPLIED,
       CONFIG_APPLIED,
       A,
       kVariable,
       WAIT_START_TRIGGER,
       WAIT_START_TRIGGER,
       A,
       {kDrive}},
      {"trigger in the variable tracer",
       WAIT_START_TRIGGER,
       WAIT_START_TRIGGER,
       WAIT_START_TRIGGER,
       A,
       kVariable,
       WAIT_STOP_EVENT,
       WAIT_STOP_EVENT,
       A | T,
       {kDrive}},
      {"forced start",
       WAIT_START_TRIGGER,
       WAIT_START_TRIGGER,
       WAIT_START_TRIGGER,
       A,
       kConfig,
       WAIT_STOP_EVENT,
       WAIT_STOP_EVENT,
       A | T,
       {kDrive, kVariable}},
      {"forced stop waits for the providers",
       WAIT_STOP_EVENT,
       WAIT_STOP_EVENT,
       WAIT_STOP_EVENT,
       A | T,
       kConfig,
       PROCESS_DATA,
       WAIT_STOP_EVENT,
       A | T,
       {kDrive, kVariable}},
      {"one stopped, the other records",
       WAIT_STOP_EVENT,
       WAIT_STOP_EVENT,
       WAIT_STOP_EVENT,
       A | T,
       kDrive,
       PROCESS_DATA,
       WAIT_STOP_EVENT,
       A | T,
       {kVariable}},
      {"both stopped",
       PROCESS_DATA,
       WAIT_STOP_EVENT,
       WAIT_STOP_EVENT,
       A | T,
       kVariable,
       PROCESS_DATA,
       PROCESS_DATA,
       A | T | E,
       {kDrive}},
      {"delivered while the drive still processes",
       PROCESS_DATA,
       PROCESS_DATA,
       PROCESS_DATA,
       A | T | E,
       kVariable,
       DATA_AVAILABLE,
       PROCESS_DATA,
       A | T | E,
       {kDrive}},
      {"last delivery",
       PROCESS_DATA,
       DATA_AVAILABLE,
       PROCESS_DATA,
       A | T | E,
       kDrive,
       DATA_AVAILABLE,
       DATA_AVAILABLE,
       A | T | E | D,
       {kVariable}},
      {"only the drive tracer active",
       WAIT_STOP_EVENT,
       NOT_CONFIGURED,
       WAIT_STOP_EVENT,
       A | T,
       kDrive,
       PROCESS_DATA,
       PROCESS_DATA,
       A | T | E,
       {kVariable}},
      {"stopped without a trigger",
       WAIT_START_TRIGGER,
       READY_TO_APPLY,
       WAIT_START_TRIGGER,
       A,
       kDrive,
       PROCESS_DATA,
       PROCESS_DATA,
       A | T | E,
       {kVariable}},
      {"abort",
       WAIT_STOP_EVENT,
       WAIT_STOP_EVENT,
       WAIT_STOP_EVENT,
       A | T,
       kVariable,
       RECORD_ABORTED,
       RECORD_ABORTED,
       T | E,
       {kDrive}},
      {"apply failure",
       CONFIG_PROCESSING,
       CONFIG_PROCESSING,
       CONFIG_PROCESSING,
       0,
       kDrive,
       CONFIGURE_FAILED,
       CONFIGURE_FAILED,
       E,
       {kVariable}},
      {"failure after delivery",
       DATA_AVAILABLE,
       DATA_AVAILABLE,
       DATA_AVAILABLE,
       A | T | E | D,
       kDrive,
       RECORD_FAILURE,
       RECORD_FAILURE,
       T | E,
       {kVariable}},
      {"failure state is final",
       NOT_CONFIGURED,
       NOT_CONFIGURED,
       RECORD_ABORTED,
       E,
       kVariable,
       READY_TO_APPLY,
       RECORD_ABORTED,
       E,
       {}},
      {"report equal to the state",
       WAIT_START_TRIGGER,
       WAIT_START_TRIGGER,
       WAIT_START_TRIGGER,
       A,
       kVariable,
       WAIT_START_TRIGGER,
       WAIT_START_TRIGGER,
       A,
       {}},
      {"activated again after delivery",
       NOT_CONFIGURED,
       DATA_AVAILABLE,
       DATA_AVAILABLE,
       A | T | E | D,
       kVariable,
       CONFIG_PROCESSING,
       DATA_AVAILABLE,
       A | T | E | D,
       {kDrive}},
      {"applied again after delivery",
       NOT_CONFIGURED,
       CONFIG_PROCESSING,
       DATA_AVAILABLE,
       A | T | E | D,
       kVariable,
       WAIT_START_TRIGGER,
       DATA_AVAILABLE,
       A | T | E | D,
       {kDrive}},
      {"triggered again after delivery",
       NOT_CONFIGURED,
       WAIT_START_TRIGGER,
       DATA_AVAILABLE,
       A | T | E | D,
       kVariable,
       WAIT_STOP_EVENT,
       WAIT_STOP_EVENT,
       A | T,
       {kDrive}},
      {"unknown state is only forwarded",
       NOT_CONFIGURED,
       READY_TO_APPLY,
       READY_TO_APPLY,
       0,
       kVariable,
       DISABLED,
       READY_TO_APPLY,
       0,
       {kDrive}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    renew();
    providers_[kDrive]->set(row.drive);
    providers_[kVariable]->set(row.variable);
    config_->force(row.cs, row.flags);
    events_.clear();
    if (row.sender == kConfig) {
      TraceMutexLock lock;
      config_->updateState(nullptr, row.report);
    } else {
      providers_[row.sender]->report(row.report);
    }
    EXPECT_EQ(config_->state(), row.expectedCs);
    EXPECT_EQ(config_->flags(), row.expectedFlags);
    const TraceConfig::IProvider* sender = row.sender == kConfig ? nullptr : providers_[row.sender];
    std::vector<Event> expected;
    for (int to : row.forwardedTo) expected.push_back({Event::Signal, providers_[to], sender, row.report});
    EXPECT_EQ(signals(), expected);
  }
}

TEST_F(StateMachineTest, ProviderReportsOnlyChangesAndNothingOnceDetached) {
  FakeProvider& variable = *providers_[kVariable];
  variable.report(READY_TO_APPLY);
  EXPECT_EQ(variable.lastReported(), READY_TO_APPLY);
  events_.clear();
  // The same state a second time is dropped and reaches nobody.
  variable.report(READY_TO_APPLY);
  EXPECT_TRUE(signals().empty());

  // Detached, the provider keeps its own state but tells nobody; the configuration's
  // reference is given up, the test's own keeps it alive until the end.
  variable.acquire();
  detached_ = &variable;
  variable.shutdownChild(true);
  EXPECT_EQ(variable.owner(), nullptr);
  variable.report(CONFIG_PROCESSING);
  EXPECT_EQ(variable.state(), CONFIG_PROCESSING);
  // Without an owner the report is not delivered, so it does not count as the last one reported.
  EXPECT_EQ(variable.lastReported(), READY_TO_APPLY);
  EXPECT_EQ(config_->state(), READY_TO_APPLY);
  EXPECT_TRUE(signals().empty());
}

// Tells apart receiving a signal and acting on it: signalState filters or queues, and what gets
// through is logged as Acted.
TEST_F(StateMachineTest, BaseIgnoresAnotherProvidersEndAndQueuesWhileQueueing) {
  FakeProvider& drive = *providers_[kDrive];
  FakeProvider& variable = *providers_[kVariable];
  auto acted = [&] {
    std::vector<Event> out;
    for (const Event& e : events_)
      if (e.kind == Event::Acted) out.push_back(e);
    return out;
  };

  // The end of another provider's recording does not end this one; both end states are ignored
  // when they come from the drive.
  variable.signalState(&drive, PROCESS_DATA);
  variable.signalState(&drive, DATA_AVAILABLE);
  EXPECT_TRUE(acted().empty());
  // From the configuration itself a stop counts.
  variable.signalState(nullptr, PROCESS_DATA);
  EXPECT_EQ(acted(), (std::vector<Event>{{Event::Acted, &variable, nullptr, PROCESS_DATA}}));

  events_.clear();
  variable.enterStateQueueing();
  EXPECT_TRUE(variable.isStateQueueing());
  // Sender and state are both kept in the queue, since the filter and the provider's action depend
  // on who signalled.
  variable.signalState(&drive, WAIT_STOP_EVENT);
  variable.signalState(nullptr, RECORD_ABORTED);
  EXPECT_TRUE(acted().empty());
  variable.leaveStateQueueing();
  EXPECT_FALSE(variable.isStateQueueing());
  EXPECT_EQ(acted(), (std::vector<Event>{{Event::Acted, &variable, &drive, WAIT_STOP_EVENT},
                                         {Event::Acted, &variable, nullptr, RECORD_ABORTED}}));

  // A full queue loses nothing: the overflow is acted on at once, the rest in order later.
  events_.clear();
  variable.enterStateQueueing();
  // The loop runs to capacity inclusive, so it sends one signal more than the queue holds. Both
  // states are ones a provider acts on when another one sends them; an end state would be filtered
  // and spoil the count.
  for (unsigned i = 0; i <= TraceConfig::IProvider::kStateQueueCapacity; ++i)
    variable.signalState(&drive, i % 2 ? WAIT_STOP_EVENT : RECORD_FAILURE);
  EXPECT_EQ(acted().size(), 1u);
  variable.leaveStateQueueing();
  EXPECT_EQ(acted().size(), TraceConfig::IProvider::kStateQueueCapacity + 1);
}

TEST_F(StateMachineTest, ForcedStartAndStopNeedTheMatchingState) {
  config_->force(WAIT_START_TRIGGER, 0);
  EXPECT_STATUS(config_->forceStart(), OVTRACE_E_RECORDER_STATE);  // not activated
  config_->force(WAIT_STOP_EVENT, A | T);
  EXPECT_STATUS(config_->forceStart(), OVTRACE_E_RECORDER_STATE);
  config_->force(WAIT_START_TRIGGER, A);
  EXPECT_STATUS(config_->forceStop(), OVTRACE_E_RECORDER_STATE);
  EXPECT_STATUS(config_->forceStart(), OVTRACE_S_OK);
  EXPECT_EQ(config_->state(), WAIT_STOP_EVENT);

  providers_[kDrive]->set(WAIT_STOP_EVENT);
  providers_[kVariable]->set(WAIT_STOP_EVENT);
  events_.clear();
  EXPECT_STATUS(config_->forceStop(), OVTRACE_S_OK);
  EXPECT_EQ(config_->state(), WAIT_STOP_EVENT);  // until the providers have stopped
  EXPECT_EQ(signals().size(), 2u);
  providers_[kDrive]->report(PROCESS_DATA);
  providers_[kVariable]->report(PROCESS_DATA);
  EXPECT_EQ(config_->state(), PROCESS_DATA);
  EXPECT_TRUE(config_->isEnded());
}

}  // namespace
