// The execution protocol: the state table for one call, whole protocols cycle by cycle from a
// PLC task, immediate mode and the request ids.
#include <vector>

#include "module/FrameFixture.h"
#include "support/StatusExpect.h"

namespace frame_test {
namespace {

constexpr uint16_t kUnknownState = 0x1234;

// Bundles the three outputs so that a test compares them in one step. The stream operator below
// lets a failed comparison print them by name.
struct Flags {
  bool done, busy, error;
  bool operator==(const Flags&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Flags& f) {
  return os << "{done " << f.done << ", busy " << f.busy << ", error " << f.error << "}";
}

class FubExecuteTest : public FrameTest {};

// One call from a non-cyclic caller, which runs a queued kind of worker at once.
TEST_F(FubExecuteTest, OneCallByState) {
  enum Worker { kNone, kCompletes, kLeavesRunning };
  const struct {
    const char* what;
    uint16_t state;
    uint16_t sequence;
    long result;
    char execute;
    Worker worker;  // what the worker does if it runs
    uint16_t wantState;
    Flags want;
    long wantStatus;
    bool wantRun;
    bool wantSequenceCleared;
  } rows[] = {
      {"fresh, low", 0, 0, 0, 0, kNone, OVTRACE_FUB_IDLE, {false, false, false}, 0, false, true},
      {"fresh, high",
       0,
       0,
       OVTRACE_I_ALREADY_DONE,
       1,
       kCompletes,
       OVTRACE_FUB_DONE_HELD,
       {true, false, false},
       OVTRACE_I_ALREADY_DONE,
       true,
       false},
      {"inconsistent fresh, high", 0, 17, 0, 1, kCompletes, 0, {false, false, false}, OVTRACE_E_PROTOCOL, false, true},
      {"inconsistent fresh, low", 0, 17, 0, 0, kNone, OVTRACE_FUB_IDLE, {false, false, false}, 0, false, true},
      {"running, high",
       OVTRACE_FUB_RUNNING,
       17,
       0,
       1,
       kCompletes,
       OVTRACE_FUB_RUNNING,
       {false, true, false},
       OVTRACE_E_BUSY,
       false,
       false},
      {"running, low",
       OVTRACE_FUB_RUNNING,
       17,
       0,
       0,
       kCompletes,
       OVTRACE_FUB_RUNNING,
       {false, true, false},
       OVTRACE_E_BUSY,
       false,
       false},
      {"completed failure, high",
       OVTRACE_FUB_COMPLETED,
       17,
       OVTRACE_E_INVALID_IDENT,
       1,
       kNone,
       OVTRACE_FUB_DONE_HELD,
       {false, false, true},
       OVTRACE_E_INVALID_IDENT,
       false,
       false},
      {"completed, low",
       OVTRACE_FUB_COMPLETED,
       17,
       0,
       0,
       kNone,
       OVTRACE_FUB_IDLE,
       {true, false, false},
       0,
       false,
       false},
      {"idle, low", OVTRACE_FUB_IDLE, 0, 0, 0, kNone, OVTRACE_FUB_IDLE, {false, false, false}, 0, false, true},
      {"idle, high",
       OVTRACE_FUB_IDLE,
       0,
       OVTRACE_E_NO_MEMORY,
       1,
       kCompletes,
       OVTRACE_FUB_DONE_HELD,
       {false, false, true},
       OVTRACE_E_NO_MEMORY,
       true,
       false},
      {"idle, high, worker goes on",
       OVTRACE_FUB_IDLE,
       0,
       0,
       1,
       kLeavesRunning,
       OVTRACE_FUB_RUNNING,
       {false, true, false},
       0,
       true,
       false},
      {"idle, immediate",
       OVTRACE_FUB_IDLE,
       0,
       OVTRACE_I_ALREADY_DONE,
       FubExecute::kImmediate,
       kCompletes,
       OVTRACE_FUB_DONE_HELD,
       {true, false, false},
       OVTRACE_I_ALREADY_DONE,
       true,
       false},
      {"idle, immediate, not completed",
       OVTRACE_FUB_IDLE,
       0,
       0,
       FubExecute::kImmediate,
       kLeavesRunning,
       OVTRACE_FUB_DONE_HELD,
       {false, false, true},
       OVTRACE_E_PROTOCOL,
       true,
       false},
      {"done held, high",
       OVTRACE_FUB_DONE_HELD,
       17,
       OVTRACE_E_NO_MEMORY,
       1,
       kCompletes,
       OVTRACE_FUB_DONE_HELD,
       {false, false, true},
       OVTRACE_E_NO_MEMORY,
       false,
       false},
      {"done held, low",
       OVTRACE_FUB_DONE_HELD,
       17,
       0,
       0,
       kNone,
       OVTRACE_FUB_IDLE,
       {false, false, false},
       0,
       false,
       true},
      {"unknown, high",
       kUnknownState,
       17,
       0,
       1,
       kCompletes,
       kUnknownState,
       {false, false, false},
       OVTRACE_E_PROTOCOL,
       false,
       true},
      {"unknown, low", kUnknownState, 17, 0, 0, kNone, OVTRACE_FUB_IDLE, {false, false, false}, 0, false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    TestBlock block;
    // A worker that runs stores the row's result over a stale one.
    block.Internal = {row.sequence, row.state, static_cast<DINT>(row.wantRun ? 0x7777 : row.result)};
    block.result = static_cast<DINT>(row.result);
    block.complete = row.worker == kCompletes;
    Flags out{true, true, true};
    const long status =
        FubExecute::Exec(block.Internal, row.execute, &TestWorker, &block, out.done, out.busy, out.error);
    EXPECT_STATUS(status, row.wantStatus);
    EXPECT_EQ(out, row.want);
    EXPECT_EQ(block.Internal.State, row.wantState);
    EXPECT_EQ(block.runs, row.wantRun ? 1 : 0);
    if (row.wantSequenceCleared) {
      EXPECT_EQ(block.Internal.Sequence, 0);
    } else {
      EXPECT_NE(block.Internal.Sequence, 0);
    }
  }
}

TEST_F(FubExecuteTest, InconsistentFreshRecordStartsAfreshOnTheNextCall) {
  TestBlock block;
  block.Internal = {17, OVTRACE_FUB_INITIAL, 0};
  block.result = OVTRACE_I_ALREADY_DONE;
  Flags out{true, true, true};
  EXPECT_STATUS(FubExecute::Exec(block.Internal, 1, &TestWorker, &block, out.done, out.busy, out.error),
                OVTRACE_E_PROTOCOL);
  EXPECT_EQ(out, (Flags{false, false, false}));
  EXPECT_EQ(block.runs, 0);
  EXPECT_STATUS(FubExecute::Exec(block.Internal, 1, &TestWorker, &block, out.done, out.busy, out.error),
                OVTRACE_I_ALREADY_DONE);
  EXPECT_EQ(out, (Flags{true, false, false}));
  EXPECT_EQ(block.runs, 1);
  EXPECT_EQ(block.Internal.State, OVTRACE_FUB_DONE_HELD);
}

TEST_F(FubExecuteTest, IecBoolOutputsAreWrittenAsZeroOrOne) {
  TestBlock block;
  block.result = OVTRACE_I_ALREADY_DONE;
  BOOL done = 7, busy = 7, error = 7;
  EXPECT_STATUS(FubExecute::Exec(block.Internal, 1, &TestWorker, &block, done, busy, error), OVTRACE_I_ALREADY_DONE);
  EXPECT_EQ(done, 1);
  EXPECT_EQ(busy, 0);
  EXPECT_EQ(error, 0);
}

// From a PLC task, through the background processor, one call per cycle.
class FubExecuteCyclic : public FrameTest {
 protected:
  std::vector<uint32_t> phases() const override { return {0, 1}; }

  struct Cycle {
    bool execute;
    // Since 0 means no completion, a row cannot finish a request with status 0. A test that needs
    // this lets the worker complete by itself.
    long completeWith;  // before the call, the test completes the pending request with this (0: no)
    Flags want;
    long wantStatus;
    uint16_t wantState;
  };

  void runTable(const std::vector<Cycle>& cycles) {
    bool armed = false;
    bool execute = false;
    Flags out{false, false, false};
    long status = 0;
    ctl().addProgram(1, [&] {
      if (!armed) return;
      armed = false;
      status = FubExecute::Exec(block.Internal, execute ? 1 : 0, &TestWorker, &block, out.done, out.busy, out.error);
    });
    int n = 0;
    for (const Cycle& c : cycles) {
      SCOPED_TRACE(::testing::Message() << "cycle " << ++n);
      if (c.completeWith != 0) FubExecute::Complete(block.Internal, c.completeWith);
      execute = c.execute;
      armed = true;
      ctl().runCycles(1, 1);
      ctl().settle();
      ASSERT_FALSE(armed);
      EXPECT_EQ(out, c.want);
      EXPECT_STATUS(status, c.wantStatus);
      EXPECT_EQ(block.Internal.State, c.wantState);
    }
  }

  TestBlock block;
};

TEST_F(FubExecuteCyclic, RequestReportedUntilExecuteFalls) {
  block.complete = false;  // the test completes the request between cycles
  runTable({
      {true, 0, {false, true, false}, 0, OVTRACE_FUB_RUNNING},
      {true, 0, {false, true, false}, OVTRACE_E_BUSY, OVTRACE_FUB_RUNNING},
      {true, OVTRACE_I_ALREADY_DONE, {true, false, false}, OVTRACE_I_ALREADY_DONE, OVTRACE_FUB_DONE_HELD},
      {true, 0, {true, false, false}, OVTRACE_I_ALREADY_DONE, OVTRACE_FUB_DONE_HELD},
      {false, 0, {false, false, false}, 0, OVTRACE_FUB_IDLE},
      // Execute dropped while pending: reported once, then cleared.
      {true, 0, {false, true, false}, 0, OVTRACE_FUB_RUNNING},
      {false, 0, {false, true, false}, OVTRACE_E_BUSY, OVTRACE_FUB_RUNNING},
      {false, OVTRACE_E_INVALID_IDENT, {false, false, true}, OVTRACE_E_INVALID_IDENT, OVTRACE_FUB_IDLE},
      {false, 0, {false, false, false}, 0, OVTRACE_FUB_IDLE},
  });
  EXPECT_EQ(block.runs, 2);
}

// The call only queues the request and returns busy. The worker completes during settle, so the
// state is already completed after cycle 1, but the caller learns of it in cycle 2.
TEST_F(FubExecuteCyclic, WorkerThatCompletesInTheProcessorIsReportedInTheNextCycle) {
  block.result = 0;
  runTable({
      {true, 0, {false, true, false}, 0, OVTRACE_FUB_COMPLETED},
      {true, 0, {true, false, false}, 0, OVTRACE_FUB_DONE_HELD},
  });
  EXPECT_NE(block.programId, 0u);
}

// With the processor stopped the request cannot be queued, so the first call goes straight to done
// held with the error instead of showing busy. The error then behaves like any other result: it
// stays while Execute is high and goes when it falls.
TEST_F(FubExecuteCyclic, ProcessorNotRunningIsAnErrorInTheFirstCall) {
  ASSERT_EQ(OvTraceShutdown(0), 0);
  runTable({
      {true, 0, {false, false, true}, OVTRACE_E_WRONG_STATE, OVTRACE_FUB_DONE_HELD},
      {true, 0, {false, false, true}, OVTRACE_E_WRONG_STATE, OVTRACE_FUB_DONE_HELD},
      {false, 0, {false, false, false}, 0, OVTRACE_FUB_IDLE},
  });
  EXPECT_EQ(block.runs, 0);
}

TEST_F(FubExecuteTest, SequenceIdsRunFrom17AndWrapTo9) {
  EXPECT_EQ(FubExecute::RequestCounter(), 0u) << "zero after load";
  TestBlock block;
  bool done, busy, error;
  // Makes one complete request and returns its id. The call with Execute low is needed first: in
  // done held, another high call would only repeat the old result and keep the old id.
  auto request = [&] {
    FubExecute::Exec(block.Internal, 0, &TestWorker, &block, done, busy, error);
    FubExecute::Exec(block.Internal, FubExecute::kImmediate, &TestWorker, &block, done, busy, error);
    return block.Internal.Sequence;
  };
  EXPECT_EQ(request(), 17);
  EXPECT_EQ(request(), 25);
  // Makes requests 3 to 8188. Ids grow by 8 per request, so the 8189th gets 17 + 8188 * 8 = 65521.
  // The next step would give 65529, but the sequence restarts at 9.
  for (int n = 3; n < 8189; ++n) request();
  EXPECT_EQ(request(), 65521);  // the 8189th
  EXPECT_EQ(request(), 9);      // the 8190th
  EXPECT_EQ(request(), 17);
  // The counter itself wraps at 2^32 without ever giving id 0.
  FubExecute::SetRequestCounter(0xFFFFFFFEu);
  // The first request moves the counter to 0xFFFFFFFF, the second wraps it to 0, for which the id
  // is 9.
  EXPECT_EQ(request(), FubExecute::SequenceOf(0xFFFFFFFFu));
  EXPECT_EQ(request(), 9);
  EXPECT_NE(FubExecute::SequenceOf(0xFFFFFFFFu), 0);
}

// The counter belongs to the loaded module, not to the block: the same block lives through the
// reload, yet the count goes from 1 back to 0.
TEST_F(FubExecuteTest, ReloadStartsTheCounterAgain) {
  TestBlock block;
  bool done, busy, error;
  FubExecute::Exec(block.Internal, 1, &TestWorker, &block, done, busy, error);
  EXPECT_EQ(FubExecute::RequestCounter(), 1u);
  module_dtor(0);
  ASSERT_EQ(module_ctor(0), 0);
  EXPECT_EQ(FubExecute::RequestCounter(), 0u);
}

}  // namespace
}  // namespace frame_test

namespace frame_test {
namespace {

TEST_F(FubExecuteTest, FailureStaysReportedWhileExecuteStaysHigh) {
  TestBlock block;
  block.complete = false;
  Flags out{false, false, false};
  for (int call = 0; call < 3; ++call) {
    EXPECT_STATUS(
        FubExecute::Exec(block.Internal, FubExecute::kImmediate, &TestWorker, &block, out.done, out.busy, out.error),
        OVTRACE_E_PROTOCOL)
        << call;
    EXPECT_EQ(out, (Flags{false, false, true})) << call;
  }
  EXPECT_EQ(block.runs, 1);
  EXPECT_EQ(FubExecute::Exec(block.Internal, 0, &TestWorker, &block, out.done, out.busy, out.error), 0);
  EXPECT_EQ(out, (Flags{false, false, false}));
}

}  // namespace
}  // namespace frame_test
