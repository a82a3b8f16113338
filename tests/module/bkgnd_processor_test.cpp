// The background processor: start in phases, the request path from cyclic and non-cyclic
// callers, the queue's limits and the stop.
#include <atomic>
#include <vector>

#include "module/FrameFixture.h"
#include "platform/EventLog.h"
#include "support/StatusExpect.h"

namespace frame_test {
namespace {

constexpr const char* kProcessor = "OvTraceSys1";

TEST(ProcessorPriority, DerivedFromTheCreatorsPriority) {
  // Creators 0 and 18, and those of 255 and above, give 10. The rows between land 6 or 7 below the
  // creator: 19 gives 12, 30 gives 24.
  const struct {
    uint16_t creator;
    uint16_t task;
  } rows[] = {{0, 10}, {18, 10}, {19, 12}, {23, 16}, {30, 24}, {254, 248}, {255, 10}, {1000, 10}};
  for (const auto& row : rows) EXPECT_EQ(_ProcessorSetupPriority(row.creator), row.task) << row.creator;
}

// The inherited phase 0 starts no processor task, so nothing takes requests out of a queue while a
// test counts them.
class ProcessorQueue : public FrameTest {};

TEST_F(ProcessorQueue, LengthIsRaisedToAMinimumAndDefaultsTo32Requests) {
  // Lengths are in bytes. 0 selects the default of 384, which is 32 requests of 12 bytes; 1 and 47
  // are raised to 48, which holds 4.
  const struct {
    uint32_t length;
    int requests;  // 12-byte requests that fit
  } rows[] = {{0, 32}, {1, 4}, {47, 4}, {48, 4}, {120, 10}, {384, 32}};
  for (const auto& row : rows) {
    TraceProcessorRecord record{"Q", 0, 0};
    ASSERT_EQ(_SetupProcessingQueue(&record, row.length), 1);
    ASSERT_NE(record.fifo, 0u);
    FubRequest request{&TestWorker, nullptr, 0};
    // Capacity is measured by writing with a zero timeout until the first refusal. A waiting write
    // would hang here, as the queue has no reader.
    int written = 0;
    while (RtkWriteFifo(record.fifo, &request, sizeof request, 0) == 0) ++written;
    EXPECT_EQ(written, row.requests) << "length " << row.length;
    RtkDeleteFifo(record.fifo);
  }
  TraceProcessorRecord none{"Q", 0, 0};
  // This function returns 1 for success and 0 for failure, the reverse of OvTraceSysInit. A null
  // record and a failed creation both give 0, and the latter leaves the handle at 0.
  EXPECT_EQ(_SetupProcessingQueue(nullptr, 0), 0);
  ctl().failNextCreate(sim::KernelObject::Fifo);
  EXPECT_EQ(_SetupProcessingQueue(&none, 0), 0);
  EXPECT_EQ(none.fifo, 0u);
}

class ProcessorStart : public FrameTest {
 protected:
  sim::Options options() const override {
    sim::Options o;
    o.serviceMode = serviceMode;
    o.word70 = word70;
    return o;
  }
  // No phase runs in SetUp, so each test makes the start calls itself and can inject a failure or
  // change the mode first.
  std::vector<uint32_t> phases() const override { return {}; }
  uint8_t serviceMode = 0;
  uint16_t word70 = 0;
};

TEST_F(ProcessorStart, PhaseOneStartsOneProcessorThatServesAtPriority80) {
  EXPECT_EQ(module_ctor(0), 0);
  EXPECT_EQ(liveTasks(kProcessor), 0);
  EXPECT_EQ(module_ctor(1), 0);
  // A repeated phase 1 must succeed without a second task, or the count below would be 2.
  EXPECT_EQ(module_ctor(1), 0);
  ctl().settle();
  EXPECT_EQ(liveTasks(kProcessor), 1);
  EXPECT_EQ(taskPriority(kProcessor), kProcessorServePriority);
  // TearDown calls module_dtor(0) again, so the module has to accept a stop when it is already
  // stopped.
  EXPECT_EQ(module_dtor(0), 0);
  ctl().settle();
  EXPECT_EQ(liveTasks(kProcessor), 0);
}

TEST_F(ProcessorStart, LogbookSwitchFollowsPhaseAndSystemWord) {
  ctl().setWord70(5);
  EXPECT_EQ(module_ctor_standalone(), 0);
  // With the system word at 5 the standalone start leaves the switch off, whereas phase 0 turns it
  // on under the same word.
  EXPECT_EQ(EnableOrvaneLogbookCreation, 0);
  EXPECT_EQ(OvTraceSysInit(0), 0);
  EXPECT_EQ(EnableOrvaneLogbookCreation, 1);
  ctl().setWord70(0);
  module_dtor(0);
  EXPECT_EQ(module_ctor(ovtrace::kStandalonePhase), 0);
  EXPECT_EQ(EnableOrvaneLogbookCreation, 1);
}

TEST_F(ProcessorStart, ServiceModeStartsNothing) {
  ctl().setServiceMode(1);
  // Not starting in service mode is no error: both phases still return 0.
  EXPECT_EQ(module_ctor(0), 0);
  EXPECT_EQ(module_ctor(1), 0);
  ctl().settle();
  EXPECT_EQ(liveTasks(kProcessor), 0);
  EXPECT_EQ(EnableOrvaneLogbookCreation, 0);
  EXPECT_EQ(GetTraceProcessor().fifo, 0u);
}

TEST_F(ProcessorStart, FailedTaskCreationReportsOneAndALaterPhaseOneRetries) {
  EXPECT_EQ(module_ctor(0), 0);
  ctl().failNextCreate(sim::KernelObject::Task);
  EXPECT_EQ(OvTraceSysInit(1), 1);
  EXPECT_EQ(GetTraceProcessor().task, 0u);
  EXPECT_EQ(GetTraceProcessor().fifo, 0u) << "the queue is deleted again";
  // The retry works only if the failed attempt left no start flag behind; with the flag set, phase
  // 1 would return 0 without creating a task.
  EXPECT_EQ(OvTraceSysInit(1), 0);
  ctl().settle();
  EXPECT_EQ(liveTasks(kProcessor), 1);
}

TEST_F(ProcessorStart, QueueThatFailsAtStartIsCreatedByTheTask) {
  EXPECT_EQ(module_ctor(0), 0);
  ctl().failNextCreate(sim::KernelObject::Fifo);
  EXPECT_EQ(OvTraceSysInit(1), 0);
  ctl().settle();
  EXPECT_NE(GetTraceProcessor().fifo, 0u);
  TestBlock block;
  uint32_t program = 0;
  long status = -1;
  program = ctl().addProgram(1, [&] {
    if (status == -1) status = TriggerFubProcessing(&TestWorker, &block);
  });
  ASSERT_TRUE(ctl().runUntil([&] { return block.runs == 1; }, 100000));
  EXPECT_STATUS(status, OVTRACE_S_OK);
  EXPECT_EQ(block.programId, program);
}

// The test's hooks in place of the module entry's, which publish the objects: what they saw.
struct Hooks {
  static inline RtkHandle gate = 0;  // the set-up waits here
  static inline TestBlock* block = nullptr;
  static inline std::atomic<int> setUps{0};
  static inline std::atomic<int> cleanUps{0};
  static inline std::atomic<uint16_t> setUpPriority{0};
  static inline std::atomic<int> runsWhenSetUpEnded{-1};
  static void SetUp() {
    uint16_t priority = 0;
    RtkGetTaskPriority(0, &priority);
    setUpPriority = priority;
    RtkAcquireSemaphore(gate, RTK_WAIT_FOREVER);
    runsWhenSetUpEnded = block->runs.load();
    ++setUps;
  }
  static void CleanUp() { ++cleanUps; }
};

// The processor's first step is its set-up hook (the objects' publication), at the set-up
// priority; a request queued meanwhile waits until the hook has returned. The stop runs the
// clean-up hook.
TEST_F(ProcessorStart, SetUpHookRunsBeforeTheQueueIsServed) {
  ASSERT_EQ(module_ctor(0), 0);
  TestBlock block;
  Hooks::block = &block;
  Hooks::setUps = 0;
  Hooks::cleanUps = 0;
  ASSERT_EQ(RtkCreateSemaphoreEx("gate", 0, 1, &Hooks::gate), 0);
  SetProcessorHooks({&Hooks::SetUp, &Hooks::CleanUp});
  uint16_t creator = 10;
  if (RtkGetTaskPriority(0, &creator) != 0) creator = 10;
  ASSERT_EQ(OvTraceSysInit(1), 0);
  long status = -1;
  const uint32_t program = ctl().addProgram(1, [&] {
    if (status == -1) status = TriggerFubProcessing(&TestWorker, &block);
  });
  ctl().runCycles(1, 3);
  EXPECT_STATUS(status, OVTRACE_S_OK);
  EXPECT_EQ(block.runs, 0) << "served before the set-up ended";
  EXPECT_EQ(Hooks::setUps, 0);
  EXPECT_EQ(Hooks::setUpPriority, _ProcessorSetupPriority(creator));

  RtkReleaseSemaphore(Hooks::gate);
  ASSERT_TRUE(ctl().runUntil([&] { return block.runs == 1; }, 100000));
  EXPECT_EQ(Hooks::setUps, 1);
  EXPECT_EQ(Hooks::runsWhenSetUpEnded, 0);
  EXPECT_EQ(taskPriority(kProcessor), kProcessorServePriority);
  EXPECT_EQ(block.programId, program);
  EXPECT_EQ(Hooks::cleanUps, 0);
  EXPECT_EQ(OvTraceShutdown(0), 0);
  EXPECT_EQ(Hooks::cleanUps, 1);
  ctl().removeProgram(program);
  RtkDeleteSemaphore(Hooks::gate);
  Hooks::gate = 0;
}

class ProcessorRequests : public FrameTest {
 protected:
  std::vector<uint32_t> phases() const override { return {0, 1}; }
};

TEST_F(ProcessorRequests, NonCyclicCallerRunsTheWorkerBeforeTheReturn) {
  TestBlock block;
  EXPECT_EQ(TriggerFubProcessing(&TestWorker, &block), 0);
  // Checked without settling first: the worker must have run inside the call, on the caller's own
  // thread.
  EXPECT_EQ(block.runs, 1);
  EXPECT_EQ(block.programId, 0u);
  EXPECT_EQ(block.cyclicWhenRun, 0);
}

TEST_F(ProcessorRequests, CyclicCallerQueuesWithItsProgramAttachedUntilTheWorkerReturned) {
  TestBlock block;
  long status = -1;
  int32_t attachedAfterSubmit = -1;
  int runsAfterSubmit = -1;
  uint32_t program = 0;
  program = ctl().addProgram(1, [&] {
    if (status != -1) return;
    status = TriggerFubProcessing(&TestWorker, &block);
    attachedAfterSubmit = ctl().attachCount(program);
    runsAfterSubmit = block.runs;
  });
  ASSERT_TRUE(ctl().runUntil([&] { return block.runs == 1; }, 100000));
  ctl().settle();
  EXPECT_STATUS(status, OVTRACE_S_OK);
  EXPECT_EQ(runsAfterSubmit, 0) << "queued, not run in the cycle";
  EXPECT_EQ(attachedAfterSubmit, 1);
  EXPECT_EQ(block.programId, program);
  EXPECT_EQ(block.cyclicWhenRun, 0) << "runs in the processor task";
  EXPECT_EQ(ctl().attachCount(program), 0);
}

TEST_F(ProcessorRequests, FullQueueRefusesAtOnceAndLeavesTheAttachCount) {
  TestBlock block;
  std::vector<long> statuses;
  int32_t attachedBefore = -1;
  int32_t attachedAfter = -1;
  uint32_t program = 0;
  program = ctl().addProgram(1, [&] {
    if (!statuses.empty()) return;
    for (int i = 0; i < 32; ++i) statuses.push_back(TriggerFubProcessing(&TestWorker, &block));
    attachedBefore = ctl().attachCount(program);
    statuses.push_back(TriggerFubProcessing(&TestWorker, &block));
    attachedAfter = ctl().attachCount(program);
  });
  ASSERT_TRUE(ctl().runUntil([&] { return block.runs == 32; }, 1000000));
  ctl().settle();
  ASSERT_EQ(statuses.size(), 33u);
  for (int i = 0; i < 32; ++i) EXPECT_STATUS(statuses[i], OVTRACE_S_OK) << i;
  EXPECT_STATUS(statuses[32], OVTRACE_E_RUNTIME(RTK_ERR_FIFO_FULL));
  EXPECT_EQ(attachedBefore, 32);
  EXPECT_EQ(attachedAfter, 32);
  EXPECT_EQ(block.runs, 32);
  EXPECT_EQ(ctl().attachCount(program), 0);
}

// A program that is being deleted cannot be attached: its request would outlive the instance.
TEST_F(ProcessorRequests, RequestOfAProgramThatCannotBeAttachedIsNotQueued) {
  RtkHandle gate = 0;
  ASSERT_EQ(RtkCreateSemaphoreEx("gate", 0, 1, &gate), 0);
  TestBlock first;
  first.blockOn = gate;  // keeps the program attached while it is deleted
  TestBlock late;
  long status = 0;
  int32_t attachedAfter = -1;
  bool submitted = false;
  uint32_t program = 0;
  program = ctl().addProgram(1, [&] {
    if (submitted) return;
    submitted = true;
    ASSERT_EQ(TriggerFubProcessing(&TestWorker, &first), 0);
    ASSERT_EQ(cypDeleteDynamicProg(program), 0);  // pending while attached
    status = TriggerFubProcessing(&TestWorker, &late);
    attachedAfter = ctl().attachCount(program);
  });
  ctl().runCycles(1, 1);
  ctl().settle();
  EXPECT_STATUS(status, OVTRACE_E_RUNTIME(RTK_ERR_HANDLE));
  EXPECT_EQ(attachedAfter, 1);
  RtkReleaseSemaphore(gate);
  ASSERT_TRUE(ctl().runUntil([&] { return first.runs == 1; }, 100000));
  ctl().settle();
  EXPECT_EQ(late.runs, 0);
  EXPECT_FALSE(ctl().programExists(program)) << "deleted with the first request's detach";
  RtkDeleteSemaphore(gate);
}

TEST_F(ProcessorRequests, StopDropsQueuedRequestsAndReleasesTheirPrograms) {
  RtkHandle gate = 0;
  ASSERT_EQ(RtkCreateSemaphoreEx("gate", 0, 1, &gate), 0);
  TestBlock first;
  first.blockOn = gate;
  TestBlock rest;
  bool submitted = false;
  uint32_t program = ctl().addProgram(1, [&] {
    if (submitted) return;
    submitted = true;
    TriggerFubProcessing(&TestWorker, &first);
    for (int i = 0; i < 3; ++i) TriggerFubProcessing(&TestWorker, &rest);
  });
  ctl().runCycles(1, 1);
  ctl().settle();
  ASSERT_TRUE(submitted);
  EXPECT_EQ(ctl().attachCount(program), 4);
  // The processor waits inside the first worker; the stop ends that wait.
  EXPECT_EQ(OvTraceShutdown(0), 0);
  EXPECT_EQ(first.runs, 1);
  EXPECT_EQ(rest.runs, 0);
  EXPECT_EQ(ctl().attachCount(program), 0);
  EXPECT_EQ(GetTraceProcessor().task, 0u);
  EXPECT_EQ(GetTraceProcessor().fifo, 0u);
  RtkDeleteSemaphore(gate);

  // A stop does not clear the start flag: phase 1 does not start again, and cyclic callers are
  // refused without their program being attached.
  EXPECT_EQ(OvTraceSysInit(1), 0);
  long status = 0;
  int32_t attached = -1;
  uint32_t late = 0;
  late = ctl().addProgram(1, [&] {
    if (status != 0) return;
    status = TriggerFubProcessing(&TestWorker, &rest);
    attached = ctl().attachCount(late);
  });
  ctl().runCycles(1, 1);
  EXPECT_STATUS(status, OVTRACE_E_WRONG_STATE);
  EXPECT_EQ(attached, 0);
  EXPECT_EQ(rest.runs, 0);
}

}  // namespace
}  // namespace frame_test
