// The variable tracer through the runtime stand-in: name resolution against real declarations,
// the activation arithmetic, recordings followed cycle by cycle, the stop before a trigger,
// allocation failures, a wrapping microsecond counter and 8-byte values written concurrently.
#include "engine/LocalTracer.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <ovtrace/OvTraceDynDpApi.h>

#include "TracerFixture.h"
#include "support/FaultLoop.h"
#include "support/StatusExpect.h"

namespace {

using sim::Iec;
using test::kCalendarStart;
using test::ValueAt;

class LocalTracerTest : public test::TracerFixture {
 protected:
  // Runs until the configuration has the result of this activation (or failed); its state.
  OvTraceRecorderStateEnum finish(TraceConfig& c, uint64_t maxUs = 100000) {
    rt().runUntil([&] { return c.isDataAvailable() || c.state() >= CONFIGURE_FAILED; }, maxUs);
    return c.state();
  }
  // A DINT that a PLC program running before the tracer sets to the number of the cycle.
  int32_t* cycleCounter(const char* name = "Task1:cycle") {
    int32_t* counter = declare<int32_t>(name, Iec::DINT);
    rt().addProgram(
        1, [counter] { ++*counter; }, 10);
    return counter;
  }
};

TEST_F(LocalTracerTest, ResolvesNamesThroughTheDeclarations) {
  sim::Variables& v = vars();
  declare<int32_t>("Task1:a", Iec::DINT);
  declare<float>("gReal", Iec::REAL);
  declare<int16_t>("arr", sim::arrayOf(Iec::INT, 3));
  const sim::TypeRef point = v.declareStruct("Point", {{"x", Iec::REAL}, {"l", Iec::LREAL}});
  declare<uint8_t>("s", point);
  const sim::TypeRef d1 = v.declareDerived("Count1", Iec::UDINT);
  declare<uint32_t>("d", v.declareDerived("Count2", d1));
  declare<int16_t>("da", v.declareDerived("Triple", sim::arrayOf(Iec::INT, 3)));
  declare<int32_t>("e", v.declareEnum("Color", {"RED", "GREEN"}));
  declare<int32_t>("ref", Iec::DINT, sim::Variables::kAttributeReference);
  declare<char>("str", Iec::STRING);
  declare<char>("w", Iec::WSTRING);
  int64_t registered = 0;
  OvTraceDDpLibIdent lib = nullptr;
  ASSERT_STATUS(_im_RegisterDDpTraceLibrary(&lib, "Lib"), OVTRACE_S_OK);
  ASSERT_STATUS(_im_RegisterDDpTraceVariable(lib, "*DDP:reg", IEC_TYPE_LINT, &registered), OVTRACE_S_OK);
  ASSERT_STATUS(
      _im_RegisterDDpValueGetter(lib, "*DDP:get", IEC_TYPE_REAL, [](const char*, uint32_t, void*) { return 0; }),
      OVTRACE_S_OK);

  TraceConfig* c = makeConfig(1.0f);
  LocalTracer* t = tracerOf(*c);
  struct Row {
    const char* name;
    int32_t status;
    const char* entry = nullptr;  // the entry's name, when one is made
    uint32_t type = 0;
    uint16_t size = 0;
    int16_t kind = 0;
  } const rows[] = {
      {"Task1:a", 0, "Task1:a", 4, 4, 0},
      {"::gReal", 0, "gReal", 8, 4, 0},
      {"arr", OVTRACE_E_TYPE_NOT_SUPPORTED},
      {"arr[1]", 0, "arr[1]", 3, 2, 0},
      {"s", OVTRACE_E_TYPE_NOT_SUPPORTED},
      {"s.x", 0, "s.x", 8, 4, 0},
      {"s.l", 0, "s.l", 14, 8, 0},
      {"d", 0, "d", 7, 4, 0},  // through two derivations
      {"da", OVTRACE_E_TYPE_NOT_SUPPORTED},
      {"e", 0, "e", 4, 4, 0},  // an enumeration is a DINT
      {"ref", OVTRACE_E_TYPE_NOT_SUPPORTED},
      {"str", OVTRACE_E_TYPE_NOT_SUPPORTED},
      {"w", OVTRACE_E_TYPE_NOT_SUPPORTED},
      {"nope", OVTRACE_E_UNKNOWN_DATAPOINT},
      {"*DDP:reg", 0, "*DDP:reg", 23, 8, 0},
      {"*DDP:get", 0, "*DDP:get", 8, 4, 17},
      {"*DDP:none", OVTRACE_E_UNKNOWN_DATAPOINT},
      {"", OVTRACE_E_INVALID_ARGUMENT},
      {nullptr, OVTRACE_E_INVALID_ARGUMENT},
      {"Task1:a", OVTRACE_I_ALREADY_DONE, "Task1:a", 4, 4, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name != nullptr ? r.name : "(null)");
    EXPECT_STATUS(t->addDataPoint(r.name), r.status);
    if (r.entry == nullptr) continue;
    const LocalTracer::PV* pv = t->findVarEntry(r.entry);
    ASSERT_NE(pv, nullptr);
    EXPECT_EQ(pv->active, 1);
    EXPECT_EQ(static_cast<uint32_t>(pv->iecType), r.type);
    EXPECT_EQ(pv->size, r.size);
    EXPECT_EQ(pv->kind, r.kind);
  }
  EXPECT_EQ(t->findVarEntry("::gReal"), nullptr);
  EXPECT_EQ(t->state(), READY_TO_APPLY);
  EXPECT_EQ(c->state(), READY_TO_APPLY);

  EXPECT_STATUS(t->removeDataPoint("::Task1:a"), OVTRACE_S_OK);
  EXPECT_EQ(t->findVarEntry("Task1:a")->active, 0);  // the entry stays
  EXPECT_STATUS(t->removeDataPoint("Task1:a"), OVTRACE_E_NOT_FOUND);
  EXPECT_STATUS(t->removeDataPoint("nope"), OVTRACE_E_NOT_FOUND);
  EXPECT_STATUS(t->removeDataPoint(nullptr), OVTRACE_E_INVALID_ARGUMENT);
  EXPECT_STATUS(t->addDataPoint("Task1:a"), OVTRACE_S_OK);  // reactivated
  dispose(c);
  EXPECT_EQ(ITraceItem::TrackedCount(), 0u);
}

TEST_F(LocalTracerTest, ActivationDerivesDividerCapacityAndKeptRows) {
  struct Row {
    uint32_t cycleUsec;
    float total, sampleTime, offset;
    Iec type;
    int points;
    uint32_t rowSize, divider, capacity, preTrigger, countdown;
    int32_t event;  // logged with the two REAL values, 0 for none
    float first, second;
  } const rows[] = {
      {1000, 1.0f, 0.0f, 0.0f, Iec::REAL, 2, 24, 1, 1002, 1, 0, 0, 0, 0},
      {400, 100.0f, 0.0f, 0.0f, Iec::LREAL, 40, 336, 6, 41668, 1, 0, OVTRACE_E_SAMPLE_TIME, 0.0024f, 0.0004f},
      {1000, 1.0f, 0.002f, 0.0f, Iec::REAL, 1, 24, 2, 502, 1, 0, 0, 0, 0},
      {1000, 1.0f, 0.0025f, 0.0f, Iec::REAL, 1, 24, 3, 334, 1, 0, OVTRACE_I_SAMPLE_TIME_ADJUSTED, 0.0025f, 0.003f},
      {1000, 1.0f, 0.0005f, 0.0f, Iec::REAL, 1, 24, 1, 1002, 1, 0, OVTRACE_I_SAMPLE_TIME_ADJUSTED, 0.0005f, 0.001f},
      {1000, 0.1f, 0.0f, -0.01f, Iec::BOOL, 1, 32, 1, 102, 11, 0, 0, 0, 0},
      {1000, 0.1f, 0.0f, 0.01f, Iec::BOOL, 1, 32, 1, 102, 0, 9, 0, 0, 0},
      {1000, 0.1f, 0.0f, 0.0f, Iec::LREAL, 1, 24, 1, 102, 1, 0, 0, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "cycle " << r.cycleUsec << " total " << r.total << " sample " << r.sampleTime
                                    << " offset " << r.offset);
    boot(r.cycleUsec);
    TraceConfig* c = makeConfig(r.total, r.offset, r.sampleTime);
    LocalTracer* t = tracerOf(*c);
    for (int k = 0; k < r.points; ++k) {
      char name[16];
      snprintf(name, sizeof name, "v%d", k);
      declare<uint8_t>(name, r.type);
      ASSERT_STATUS(t->addDataPoint(name), OVTRACE_S_OK);
    }
    if (r.type == Iec::BOOL) {  // with an LREAL as well: 16 + 4 + 8 bytes, padded to 32
      declare<double>("l", Iec::LREAL);
      ASSERT_STATUS(t->addDataPoint("l"), OVTRACE_S_OK);
    }
    ASSERT_STATUS(t->applyConfig(), OVTRACE_E_BUSY);
    const LocalTracer::TraceApplyHelper* h = t->applyRecord();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->rowSize, r.rowSize);
    EXPECT_EQ(h->divider, r.divider);
    EXPECT_EQ(h->capacity, r.capacity);
    EXPECT_EQ(h->preTriggerCount, r.preTrigger);
    EXPECT_EQ(h->countdown, r.countdown);
    EXPECT_EQ(h->descriptorCount, static_cast<uint32_t>(r.points + (r.type == Iec::BOOL ? 1 : 0)));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(h->rows) % 8, 0u);
    EXPECT_EQ(t->state(), CONFIG_PROCESSING);
    EXPECT_STATUS(t->applyConfig(), OVTRACE_E_CONFLICT);
    const auto sampleTimeEvents = diag(OVTRACE_E_SAMPLE_TIME);
    const auto adjustedEvents = diag(OVTRACE_I_SAMPLE_TIME_ADJUSTED);
    EXPECT_EQ(sampleTimeEvents.size() + adjustedEvents.size(), r.event == 0 ? 0u : 1u);
    if (r.event != 0) {
      const auto& events = r.event == OVTRACE_E_SAMPLE_TIME ? sampleTimeEvents : adjustedEvents;
      ASSERT_EQ(events.size(), 1u);
      EXPECT_TRUE(HasReals(events[0], {r.first, r.second}));
    }
    dispose(c);
    EXPECT_EQ(ITraceItem::TrackedCount(), 0u);
    EXPECT_TRUE(rt().programs().empty());
  }
}

TEST_F(LocalTracerTest, RecordingFollowsTheTriggerOffset) {
  struct Row {
    float offset;
    int32_t firstValue;  // value (= cycle) of the oldest row; the trigger fires in cycle 6
  } const rows[] = {{0.0f, 5}, {-0.003f, 2}, {0.005f, 9}};
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "offset " << r.offset);
    boot();
    int32_t* counter = cycleCounter();
    TraceConfig* c = makeConfig(0.01f, r.offset);  // 12 rows at 1 ms
    LocalTracer* t = tracerOf(*c);
    ASSERT_STATUS(t->addDataPoint("Task1:cycle"), OVTRACE_S_OK);
    ASSERT_STATUS(t->addStartTrigger("Task1:cycle", Trace::Trigger(ABOVE_THRESHOLD, 5.5f, 0.0f)), OVTRACE_S_OK);
    ASSERT_STATUS(c->activateTrace(), OVTRACE_S_OK);
    EXPECT_EQ(*counter, 1);  // the first cycle ran within the activation
    EXPECT_EQ(t->state(), WAIT_START_TRIGGER);
    EXPECT_EQ(c->state(), WAIT_START_TRIGGER);

    // While recording nothing can be changed.
    EXPECT_STATUS(t->addDataPoint("Task1:cycle"), OVTRACE_E_RECORDER_STATE);
    EXPECT_STATUS(t->removeDataPoint("Task1:cycle"), OVTRACE_E_RECORDER_STATE);
    EXPECT_STATUS(t->applyConfig(), OVTRACE_E_CONFLICT);

    // Waiting, the trigger and sampling allocate nothing.
    const uint64_t allocations = rt().heap().allocations();
    rt().runCycles(1, 5);
    EXPECT_EQ(rt().heap().allocations(), allocations);
    EXPECT_EQ(*counter, 6);
    EXPECT_EQ(t->state(), WAIT_STOP_EVENT);
    EXPECT_EQ(c->state(), WAIT_STOP_EVENT);
    ASSERT_EQ(finish(*c), DATA_AVAILABLE);
    EXPECT_EQ(t->state(), DATA_AVAILABLE);
    // An activation that polls only now, after the result was taken, sees a successful apply.
    EXPECT_STATUS(t->checkTrace(), OVTRACE_S_OK);

    const Trace::SampleBlock* b = c->samples();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->next, nullptr);
    EXPECT_EQ(b->provider, t);
    EXPECT_EQ(b->triggerTime, kCalendarStart + 6000);
    EXPECT_EQ(c->triggerTime(), b->triggerTime);
    ASSERT_EQ(b->sampleCount, 12u);
    EXPECT_EQ(b->rowSize, 24u);
    const Trace::DataPointTable* table = b->dataPoints();
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(table->count, 1u);
    EXPECT_STREQ(table->entry(0)->name, "Task1:cycle");
    EXPECT_EQ(table->entry(0)->iecType, 4);
    EXPECT_EQ(table->entry(0)->size, 4);
    for (uint32_t i = 0; i < b->sampleCount; ++i) {
      const int32_t value = ValueAt<int32_t>(*b, i, 0);
      EXPECT_EQ(value, r.firstValue + static_cast<int32_t>(i)) << "row " << i;
      EXPECT_EQ(b->row(i)->dataPoints, table);
      EXPECT_EQ(b->row(i)->siosTimeUsec, static_cast<uint32_t>(value) * 1000u);
      EXPECT_EQ(b->row(i)->epochTime, kCalendarStart + value * 1000);
    }
    EXPECT_EQ(t->flags(), 0);
    EXPECT_EQ(t->applyRecord(), nullptr);
    EXPECT_TRUE(rt().programs().size() == 1);  // only the counter
    dispose(c);
    EXPECT_EQ(ITraceItem::TrackedCount(), 0u);
  }
}

TEST_F(LocalTracerTest, StopBeforeTheTriggerDeliversTheKeptRows) {
  struct Row {
    float offset;
    uint32_t keptRows;  // 0: nothing recorded
  } const rows[] = {{-0.003f, 4}, {0.002f, 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "offset " << r.offset);
    boot();
    cycleCounter();
    TraceConfig* c = makeConfig(0.01f, r.offset);
    LocalTracer* t = tracerOf(*c);
    ASSERT_STATUS(t->addDataPoint("Task1:cycle"), OVTRACE_S_OK);
    ASSERT_STATUS(t->addStartTrigger("Task1:cycle", Trace::Trigger(ABOVE_THRESHOLD, 1000.0f, 0.0f)), OVTRACE_S_OK);
    ASSERT_STATUS(c->activateTrace(), OVTRACE_S_OK);
    rt().runCycles(1, 8);                   // cycles 2 to 9
    t->signalState(nullptr, PROCESS_DATA);  // the configuration's forced stop
    rt().runCycles(1, 1);
    if (r.keptRows == 0) {
      EXPECT_EQ(finish(*c), RECORD_FAILURE);
      EXPECT_EQ(t->state(), RECORD_FAILURE);
      EXPECT_EQ(c->samples(), nullptr);
    } else {
      ASSERT_EQ(finish(*c), DATA_AVAILABLE);
      const Trace::SampleBlock* b = c->samples();
      ASSERT_NE(b, nullptr);
      EXPECT_EQ(b->triggerTime, 0);
      ASSERT_EQ(b->sampleCount, r.keptRows);
      for (uint32_t i = 0; i < b->sampleCount; ++i) {
        const int32_t value = ValueAt<int32_t>(*b, i, 0);
        EXPECT_EQ(value, 6 + static_cast<int32_t>(i));
        EXPECT_EQ(b->row(i)->epochTime, kCalendarStart + value * 1000);
      }
    }
    EXPECT_EQ(t->flags(), 0);
    EXPECT_EQ(t->applyRecord(), nullptr);
    dispose(c);
    EXPECT_EQ(ITraceItem::TrackedCount(), 0u);
  }
}

// Counter start 5.5 ms below 2^32: the recording crosses the wrap. A getter without a value in
// odd cycles records 0 there. A second activation after DATA_AVAILABLE records again.
TEST_F(LocalTracerTest, WrappingCounterKeepsTimesAndSecondActivationRecordsAgain) {
  constexpr uint32_t kStart = 0xFFFFFFFFu - 5499u;
  boot(1000, kStart);
  int32_t* counter = cycleCounter();
  static int32_t* getterSource;
  getterSource = counter;
  OvTraceDDpLibIdent lib = nullptr;
  ASSERT_STATUS(_im_RegisterDDpTraceLibrary(&lib, "Lib"), OVTRACE_S_OK);
  ASSERT_STATUS(_im_RegisterDDpValueGetter(lib, "*DDP:twice", IEC_TYPE_INT,
                                           [](const char* name, uint32_t type, void* buffer) -> int32_t {
                                             if (strcmp(name, "*DDP:twice") != 0 || type != IEC_TYPE_INT) return 0;
                                             if (*getterSource % 2 != 0) return 0;
                                             const int16_t v = static_cast<int16_t>(*getterSource * 2);
                                             memcpy(buffer, &v, 2);
                                             return 1;
                                           }),
                OVTRACE_S_OK);

  TraceConfig* c = makeConfig(0.01f);
  LocalTracer* t = tracerOf(*c);
  ASSERT_STATUS(t->addDataPoint("Task1:cycle"), OVTRACE_S_OK);
  ASSERT_STATUS(t->addDataPoint("*DDP:twice"), OVTRACE_S_OK);
  ASSERT_STATUS(t->addStartTrigger("Task1:cycle", Trace::Trigger(IN_WINDOW, 3.0f, 0.0f)), OVTRACE_S_OK);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const int32_t triggerCycle = *counter + 3;  // the activation runs the first cycle
    if (round == 1) {
      ASSERT_STATUS(t->removeStartTrigger("Task1:cycle", Trace::Trigger(IN_WINDOW, 3.0f, 0.0f)), OVTRACE_S_OK);
      const Trace::Trigger again(IN_WINDOW, static_cast<float>(triggerCycle), 0.0f);
      ASSERT_STATUS(t->addStartTrigger("Task1:cycle", again), OVTRACE_S_OK);
    }
    ASSERT_STATUS(c->activateTrace(), OVTRACE_S_OK);
    ASSERT_EQ(finish(*c), DATA_AVAILABLE);
    const Trace::SampleBlock* b = c->samples();
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(b->sampleCount, 12u);
    EXPECT_EQ(b->triggerTime, kCalendarStart + triggerCycle * 1000);
    bool wrapped = false;
    for (uint32_t i = 0; i < b->sampleCount; ++i) {
      const int32_t value = ValueAt<int32_t>(*b, i, 0);
      EXPECT_EQ(value, triggerCycle - 1 + static_cast<int32_t>(i));
      EXPECT_EQ(b->row(i)->siosTimeUsec, kStart + static_cast<uint32_t>(value) * 1000u);
      EXPECT_EQ(b->row(i)->epochTime, kCalendarStart + value * 1000) << "row " << i;
      EXPECT_EQ(ValueAt<uint32_t>(*b, i, 1), value % 2 == 0 ? static_cast<uint32_t>(value * 2) : 0u);
      if (i > 0 && b->row(i)->siosTimeUsec < b->row(i - 1)->siosTimeUsec) wrapped = true;
    }
    EXPECT_EQ(wrapped, round == 0);
    EXPECT_EQ(t->flags(), 0);
  }
  dispose(c);
  EXPECT_EQ(ITraceItem::TrackedCount(), 0u);
}

// Module allocations of an activation, of a result and of a trigger fail in turn: each failure
// gives its status, leaves no block behind and keeps the tracer usable.
TEST_F(LocalTracerTest, AllocationFailuresLeaveNothingBehind) {
  cycleCounter();
  auto newConfig = [&] {
    TraceConfig* c = makeConfig(0.005f);  // 6 rows
    LocalTracer* t = tracerOf(*c);
    EXPECT_STATUS(t->addDataPoint("Task1:cycle"), OVTRACE_S_OK);
    EXPECT_STATUS(t->addStartTrigger("Task1:cycle", Trace::Trigger(ABOVE_THRESHOLD, -1.0f, 0.0f)), OVTRACE_S_OK);
    return c;
  };
  sim::Heap& heap = rt().heap();
  TraceConfig* c = nullptr;
  LocalTracer* t = nullptr;

  {
    SCOPED_TRACE("activation");
    test::FaultLoop(
        heap,
        [&] {
          c = newConfig();
          t = tracerOf(*c);
        },
        [&] { return c->activateTrace(); },
        [&](const test::FaultRun& run, int32_t status) {
          if (!run.injected) {
            EXPECT_STATUS(status, OVTRACE_S_OK);
          } else {
            EXPECT_STATUS(status, OVTRACE_E_NO_MEMORY);
            EXPECT_EQ(t->state(), READY_TO_APPLY);
            EXPECT_EQ(t->applyRecord(), nullptr);
            EXPECT_EQ(t->flags(), 0);
            EXPECT_EQ(t->acquire(), 2);  // the configuration's and this one
            t->release();
            EXPECT_STATUS(c->activateTrace(), OVTRACE_S_OK);  // nothing lost: it works now
          }
          EXPECT_EQ(finish(*c), DATA_AVAILABLE);
          dispose(c);
        });
  }

  // Delivering the result allocates nothing, the ring becoming the block where it is: with no
  // memory left from the last row on, the recording is still delivered whole.
  {
    SCOPED_TRACE("result");
    const int64_t blocks = heap.blocksInUse();
    c = newConfig();
    t = tracerOf(*c);
    ASSERT_STATUS(c->activateTrace(), OVTRACE_S_OK);  // cycle 1: triggered, first row
    rt().runCycles(1, 4);
    const uint64_t allocations = heap.allocations();
    heap.failFrom(1);
    rt().runCycles(1, 1);  // the sixth row: the stop
    const OvTraceRecorderStateEnum s = finish(*c);
    heap.failFrom(0);
    EXPECT_EQ(heap.allocations(), allocations);
    EXPECT_EQ(s, DATA_AVAILABLE);
    ASSERT_NE(c->samples(), nullptr);
    EXPECT_EQ(c->samples()->sampleCount, 6u);
    EXPECT_EQ(t->applyRecord(), nullptr);
    EXPECT_EQ(t->flags(), 0);
    dispose(c);
    EXPECT_EQ(heap.blocksInUse(), blocks);
  }

  // A trigger that finds no memory leaves its entry; the next trigger still makes the tracer
  // ready to record.
  {
    SCOPED_TRACE("trigger");
    const Trace::Trigger trigger(ABOVE_THRESHOLD, -1.0f, 0.0f);
    test::FaultLoop(
        heap,
        [&] {
          c = makeConfig(0.005f);
          t = tracerOf(*c);
        },
        [&] { return t->addStartTrigger("Task1:cycle", trigger); },
        [&](const test::FaultRun& run, int32_t status) {
          if (run.injected) {
            EXPECT_STATUS(status, OVTRACE_E_NO_MEMORY);
            EXPECT_EQ(t->triggerCount(), 0u);
            EXPECT_STATUS(t->addStartTrigger("Task1:cycle", trigger), OVTRACE_S_OK);
          }
          EXPECT_EQ(t->state(), READY_TO_APPLY);
          EXPECT_STATUS(c->activateTrace(), OVTRACE_S_OK);
          EXPECT_EQ(finish(*c), DATA_AVAILABLE);
          dispose(c);
        });
  }
  EXPECT_EQ(ITraceItem::TrackedCount(), 0u);
}

// A cyclic program that the runtime does not start: the activation fails, the configuration
// ends in CONFIGURE_FAILED instead of waiting for a program that never runs, and nothing of the
// recording stays behind.
TEST_F(LocalTracerTest, AProgramThatCannotStartEndsInConfigureFailed) {
  cycleCounter();
  TraceConfig* c = makeConfig(1.0f);
  LocalTracer* t = tracerOf(*c);
  ASSERT_STATUS(t->addDataPoint("Task1:cycle"), OVTRACE_S_OK);
  rt().failNextProgramStart(1);
  EXPECT_STATUS(c->activateTrace(), OVTRACE_E_INTERNAL);
  EXPECT_EQ(t->state(), CONFIGURE_FAILED);
  EXPECT_EQ(c->state(), CONFIGURE_FAILED);
  EXPECT_FALSE(c->isActivated());
  ASSERT_EQ(diag(OVTRACE_E_INTERNAL).size(), 1u);
  EXPECT_EQ(diag(OVTRACE_E_INTERNAL)[0].text(), "Starting PV trace-processing failed");
  EXPECT_EQ(t->applyRecord(), nullptr);
  EXPECT_EQ(t->flags(), 0);
  EXPECT_EQ(rt().programs().size(), 1u);  // only the counter
  EXPECT_EQ(t->acquire(), 2);             // no reference on itself left: the configuration's and this one
  t->release();
  dispose(c);
  EXPECT_EQ(ITraceItem::TrackedCount(), 0u);
}

// The end of an aborted recording is queued from the cyclic task. When the list of deferred
// actions has no room, the next cycle tries again rather than leaving the recording, its ring
// and its program behind.
TEST_F(LocalTracerTest, AbortWhoseEndFindsNoRoomIsQueuedInTheNextCycle) {
  cycleCounter();
  TraceConfig* c = makeConfig(1.0f);
  LocalTracer* t = tracerOf(*c);
  ASSERT_STATUS(t->addDataPoint("Task1:cycle"), OVTRACE_S_OK);
  ASSERT_STATUS(c->activateTrace(), OVTRACE_S_OK);

  struct Idle : ITraceItem {
    Idle() : ITraceItem(nullptr) {}
    bool isClassOrDerived(unsigned int) const override { return false; }
    void do_unlock(unsigned long) override {}
  } idle;
  // The unlock tasks wait for the trace mutex meanwhile, so the list stays full.
  EnterTraceMutex();
  rt().heap().failAll(true);
  for (int n = 0; n < 1000 && idle.triggerUnlock(0, true) == 0; ++n) {
  }
  t->signalState(nullptr, RECORD_ABORTED);
  rt().runCycles(1, 1);
  rt().heap().failAll(false);
  EXPECT_EQ(t->state(), RECORD_ABORTED);
  rt().runCycles(1, 1);
  LeaveTraceMutex();
  rt().runUntil([&] { return t->applyRecord() == nullptr; }, 100000);
  EXPECT_EQ(t->applyRecord(), nullptr);
  EXPECT_EQ(t->flags(), 0);
  EXPECT_EQ(rt().programs().size(), 1u);  // only the counter
  dispose(c);
  EXPECT_EQ(ITraceItem::TrackedCount(), 1u);  // only the idle item
}

// The collection of a finished recording puts the ring in time order where it is and hands it
// over as the block: no second copy, so the heap never holds more than the ring and its small
// record, and the work that grows with the data (ordering, freeing) happens without the trace
// mutex, which the cyclic programs of other configurations take.
TEST_F(LocalTracerTest, CollectionHandsTheRingOverAndWorksOutsideTheTraceMutex) {
  int32_t* counter = cycleCounter();
  TraceConfig* c = makeConfig(0.5f, -0.25f);  // 502 rows, 250 of them before the trigger
  LocalTracer* t = tracerOf(*c);
  ASSERT_STATUS(t->addDataPoint("Task1:cycle"), OVTRACE_S_OK);
  for (int k = 0; k < 6; ++k) {
    char name[16];
    snprintf(name, sizeof name, "gPad%d", k);
    declare<double>(name, Iec::LREAL);
    ASSERT_STATUS(t->addDataPoint(name), OVTRACE_S_OK);
  }
  sim::Heap& heap = rt().heap();
  ASSERT_STATUS(c->activateTrace(), OVTRACE_S_OK);
  const uint32_t rowSize = t->applyRecord()->rowSize;
  const uint32_t capacity = t->applyRecord()->capacity;
  const size_t ringBytes = static_cast<size_t>(rowSize) * capacity;
  heap.resetPeak();
  const int64_t recording = heap.bytesInUse();

  struct Event {
    bool allocated;
    int sectionsHeld;
  };
  std::vector<Event> events;
  heap.observeLarge(ringBytes, [&](bool allocated, size_t) {
    events.push_back({allocated, sim::sectionsHeldByCaller()});
  });
  // The ring wraps several times before the trigger, so that its oldest row lies anywhere.
  rt().runCycles(1, 1337);
  ASSERT_STATUS(c->forceStart(), OVTRACE_S_OK);
  ASSERT_EQ(finish(*c, 1000000), DATA_AVAILABLE);
  EXPECT_TRUE(events.empty()) << "the collection allocated or freed a ring-sized block";
  EXPECT_LE(heap.peakBytesInUse(), recording);
  EXPECT_LT(heap.bytesInUse(), recording) << "only the record was freed";

  const Trace::SampleBlock* b = c->samples();
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(b->sampleCount, capacity);
  for (uint32_t i = 1; i < b->sampleCount; ++i) {
    ASSERT_EQ(b->row(i)->siosTimeUsec - b->row(i - 1)->siosTimeUsec, 1000u) << "row " << i;
    ASSERT_EQ(ValueAt<int32_t>(*b, i, 0) - ValueAt<int32_t>(*b, i - 1, 0), 1) << "row " << i;
    ASSERT_EQ(b->row(i)->dataPoints, b->row(0)->dataPoints);
  }
  EXPECT_LE(ValueAt<int32_t>(*b, b->sampleCount - 1, 0), *counter);

  // Dropping the block (a new activation, the end of the configuration) frees it unlocked too.
  ASSERT_STATUS(c->activateTrace(), OVTRACE_S_OK);
  dispose(c);
  heap.observeLarge(0, {});
  ASSERT_FALSE(events.empty());
  for (const Event& e : events) {
    if (!e.allocated) {
      EXPECT_EQ(e.sectionsHeld, 0) << "a ring was freed under a lock";
    }
  }
  EXPECT_EQ(ITraceItem::TrackedCount(), 0u);
}

// Without any task to collect it (no unlock task starts and no background processor runs), a
// finished recording does not wait for ever: the cyclic run tries again for two seconds and then
// fails the recording, and everything it held goes with its configuration.
TEST_F(LocalTracerTest, RecordingWhoseEndFindsNoTaskFailsInBoundedTime) {
  cycleCounter();
  const uint32_t failer = rt().addProgram(
      1, [this] { rt().failNextCreate(sim::KernelObject::Task); }, 1);
  TraceConfig* c = makeConfig(0.01f);
  LocalTracer* t = tracerOf(*c);
  ASSERT_STATUS(t->addDataPoint("Task1:cycle"), OVTRACE_S_OK);
  const int64_t blocks = rt().heap().blocksInUse();
  ASSERT_STATUS(c->activateTrace(), OVTRACE_S_OK);
  ASSERT_STATUS(c->forceStart(), OVTRACE_S_OK);
  rt().runCycles(1, 100);
  EXPECT_EQ(c->state(), PROCESS_DATA);
  EXPECT_EQ(finish(*c, 3000000), RECORD_FAILURE);
  EXPECT_EQ(t->state(), RECORD_FAILURE);
  EXPECT_EQ(diag(OVTRACE_E_INTERNAL).size(), 2u) << "one entry when it starts retrying, one when it gives up";
  rt().removeProgram(failer);
  c->release();
  rt().runCycles(1, 3);
  EXPECT_EQ(ITraceItem::TrackedCount(), 0u);
  EXPECT_EQ(rt().programs().size(), 1u);  // only the counter
  EXPECT_LE(rt().heap().blocksInUse(), blocks);
}

// The stop of a recording, however it comes (a full ring, a forced stop, an abort), keeps the
// slow kernel calls out of the trace mutex, which every configuration's cyclic programs take:
// the start of the task that ends the recording and the suspend of its program.
TEST_F(LocalTracerTest, StopStartsItsTaskAndSuspendsItsProgramOutsideTheTraceMutex) {
  enum class End { FullRing, ForcedStop, Abort };
  struct Row {
    const char* name;
    End end;
    OvTraceRecorderStateEnum outcome;
  } const rows[] = {
      {"full ring", End::FullRing, DATA_AVAILABLE},
      {"forced stop", End::ForcedStop, DATA_AVAILABLE},
      {"abort", End::Abort, RECORD_ABORTED},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    boot();
    cycleCounter();
    TraceConfig* c = makeConfig(0.01f, -0.002f);
    LocalTracer* t = tracerOf(*c);
    ASSERT_STATUS(t->addDataPoint("Task1:cycle"), OVTRACE_S_OK);
    ASSERT_STATUS(c->activateTrace(), OVTRACE_S_OK);
    rt().runCycles(1, 3);
    ASSERT_STATUS(c->forceStart(), OVTRACE_S_OK);
    rt().runCycles(1, 2);
    const uint64_t tasks = rt().callsUnderSection(sim::KernelCall::CreateTask);
    const uint64_t suspends = rt().callsUnderSection(sim::KernelCall::SuspendProgram);
    if (r.end == End::ForcedStop) {
      ASSERT_STATUS(c->forceStop(), OVTRACE_S_OK);
    } else if (r.end == End::Abort) {
      t->signalState(nullptr, RECORD_ABORTED);
    }
    EXPECT_EQ(finish(*c), r.outcome);
    rt().runUntil([&] { return t->flags() == 0; }, 100000);
    EXPECT_EQ(rt().callsUnderSection(sim::KernelCall::CreateTask), tasks);
    EXPECT_EQ(rt().callsUnderSection(sim::KernelCall::SuspendProgram), suspends);
    EXPECT_EQ(t->applyRecord(), nullptr);
    EXPECT_EQ(rt().programs().size(), 1u);  // only the counter
    dispose(c);
    EXPECT_EQ(ITraceItem::TrackedCount(), 0u);
  }
}

// The end of a recording may be taken by an unlock task that runs already (another recording's
// end, a deferred release) the moment it is queued, while the stopping cycle still starts its
// own task and suspends its program. The end waits for the cycle to let go of the record; when
// the cycle's own task cannot start, the end that was taken all the same is not queued again.
// Repeated, so that both orders of the two tasks occur.
TEST_F(LocalTracerTest, AnEndTakenAtOnceByARunningUnlockTaskWaitsForTheStoppingCycle) {
  // Its action keeps its unlock task running until another action is queued, which the same
  // task then takes at once.
  struct Catcher : ITraceItem {
    Catcher() : ITraceItem(nullptr) {}
    bool isClassOrDerived(unsigned int) const override { return false; }
    void do_unlock(unsigned long) override {
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
      while (ITraceItem::PendingUnlockCount() == 0 && std::chrono::steady_clock::now() < until) sched_yield();
    }
  };
  for (int round = 0; round < 24; ++round) {
    const bool taskFails = round % 2 == 1;
    SCOPED_TRACE(testing::Message() << "round " << round << (taskFails ? ", the cycle's task fails" : ""));
    boot();
    cycleCounter();
    Catcher catcher;
    TraceConfig* c = makeConfig(0.01f, -0.002f);
    LocalTracer* t = tracerOf(*c);
    ASSERT_STATUS(t->addDataPoint("Task1:cycle"), OVTRACE_S_OK);
    ASSERT_STATUS(c->activateTrace(), OVTRACE_S_OK);
    rt().runCycles(1, 3);
    ASSERT_STATUS(c->forceStart(), OVTRACE_S_OK);
    rt().runCycles(1, 2);
    ASSERT_STATUS(catcher.triggerUnlock(0, true), OVTRACE_S_OK);
    if (taskFails) rt().failNextCreate(sim::KernelObject::Task);
    ASSERT_STATUS(c->forceStop(), OVTRACE_S_OK);
    ASSERT_EQ(finish(*c), DATA_AVAILABLE);
    const Trace::SampleBlock* b = c->samples();
    ASSERT_NE(b, nullptr);
    EXPECT_GT(b->sampleCount, 3u) << "the rows from before the trigger and after it";
    rt().runUntil([&] { return t->flags() == 0; }, 100000);
    EXPECT_EQ(t->applyRecord(), nullptr);
    EXPECT_EQ(rt().programs().size(), 1u);  // only the counter
    // A retry announces itself; one end that was taken is never announced as retried.
    const size_t retries = diag(OVTRACE_E_INTERNAL).size();
    EXPECT_LE(retries, 1u);
    if (!taskFails) {
      EXPECT_EQ(retries, 0u);
    }
    dispose(c);
    rt().settle();
    EXPECT_EQ(ITraceItem::TrackedCount(), 1u);  // only the catcher
  }
}

// Releasing a configuration (the last reference) destroys it, its tracer and its blocks without
// the trace mutex: freeing a large recording does not keep other configurations' cycles waiting.
TEST_F(LocalTracerTest, ReleasingAConfigurationFreesItsRecordingOutsideTheTraceMutex) {
  cycleCounter();
  TraceConfig* c = makeConfig(0.2f);
  LocalTracer* t = tracerOf(*c);
  ASSERT_STATUS(t->addDataPoint("Task1:cycle"), OVTRACE_S_OK);
  for (int k = 0; k < 6; ++k) {
    char name[16];
    snprintf(name, sizeof name, "gPad%d", k);
    declare<double>(name, Iec::LREAL);
    ASSERT_STATUS(t->addDataPoint(name), OVTRACE_S_OK);
  }
  ASSERT_STATUS(c->activateTrace(), OVTRACE_S_OK);
  const size_t ringBytes = static_cast<size_t>(t->applyRecord()->rowSize) * t->applyRecord()->capacity;
  ASSERT_STATUS(c->forceStart(), OVTRACE_S_OK);
  ASSERT_EQ(finish(*c, 1000000), DATA_AVAILABLE);

  std::vector<int> sectionsAtFree;
  rt().heap().observeLarge(ringBytes, [&](bool allocated, size_t) {
    if (!allocated) sectionsAtFree.push_back(sim::sectionsHeldByCaller());
  });
  c->release();
  rt().heap().observeLarge(0, {});
  EXPECT_EQ(ITraceItem::TrackedCount(), 0u) << "the configuration and its tracer are gone";
  ASSERT_EQ(sectionsAtFree.size(), 1u) << "the block of the recording";
  EXPECT_EQ(sectionsAtFree[0], 0) << "freed under a lock";
}

// One indivisible 8-byte store of the test's writer: at a multiple of 8 an atomic store on both
// targets; at another address one 8-byte access on i386 (indivisible within a cache line), and on
// ARMv7, which has no such store, two indivisible 32-bit stores (the address is a multiple of 4).
struct alignas(8) TestWord8 {
  uint64_t value;
};
void StoreAligned8(void* address, uint64_t v) {
  TestWord8 w{v};
  __atomic_store(static_cast<TestWord8*>(address), &w, __ATOMIC_RELAXED);
}
void StoreUnaligned8(void* address, uint64_t v) {
#if defined(__i386__)
  long double x;
  __asm__ __volatile__("fildll %1" : "=t"(x) : "m"(v));
  __asm__ __volatile__("fistpll %0" : "=m"(*static_cast<char(*)[8]>(address)) : "t"(x) : "st");
#else
  uint32_t* const words = static_cast<uint32_t*>(address);
  __atomic_store_n(&words[0], static_cast<uint32_t>(v), __ATOMIC_RELAXED);
  __atomic_store_n(&words[1], static_cast<uint32_t>(v >> 32), __ATOMIC_RELAXED);
#endif
}

// An LREAL flipped between two bit patterns by another thread with indivisible stores while the
// real-time task class samples it, from an address that is a multiple of 8 and from one that is
// not (inside one cache line). Many data points read the same two values, so that a reader that
// can tear would show it. The guarantee as stated in LocalTracer::Load8Unaligned: at a multiple
// of 8 every recorded value is one of the two, on both targets; at the other address too on
// i386, while on ARMv7 each 32-bit half is one of the halves of the two values.
TEST_F(LocalTracerTest, EightByteValuesAreNeverRecordedTorn) {
  boot(1000, 0, sim::ClockMode::Real);
  constexpr uint64_t kA = 0x3FF0000000000000ull;  // 1.0
  constexpr uint64_t kB = 0xC00921FB54442D18ull;  // -pi
  constexpr int kAliases = 32;
  double* aligned = declare<double>("Task1:flip", Iec::LREAL);
  alignas(64) static uint8_t buffer[16];
  uint8_t* const misaligned = buffer + 4;
  double a, b;
  memcpy(&a, &kA, 8);
  memcpy(&b, &kB, 8);
  *aligned = a;
  memcpy(misaligned, &kA, 8);

  TraceConfig* c = makeConfig(0.2f);
  LocalTracer* t = tracerOf(*c);
  ASSERT_STATUS(t->addDataPoint("Task1:flip"), OVTRACE_S_OK);
  OvTraceDDpLibIdent lib = nullptr;
  ASSERT_STATUS(_im_RegisterDDpTraceLibrary(&lib, "Lib"), OVTRACE_S_OK);
  for (int k = 0; k < 2 * kAliases; ++k) {
    char name[16];
    snprintf(name, sizeof name, "*DDP:f%d", k);
    const void* address = k < kAliases ? static_cast<const void*>(aligned) : misaligned;
    ASSERT_STATUS(_im_RegisterDDpTraceVariable(lib, name, IEC_TYPE_LREAL, address), OVTRACE_S_OK);
    ASSERT_STATUS(t->addDataPoint(name), OVTRACE_S_OK);
  }
  ASSERT_STATUS(t->addStartTrigger("Task1:flip", Trace::Trigger(ABOVE_THRESHOLD, -10.0f, 0.0f)), OVTRACE_S_OK);

  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      StoreAligned8(aligned, kB);
      StoreUnaligned8(misaligned, kB);
      StoreAligned8(aligned, kA);
      StoreUnaligned8(misaligned, kA);
    }
  });
  ASSERT_STATUS(c->activateTrace(), OVTRACE_S_OK);
  const OvTraceRecorderStateEnum s = finish(*c, 5000000);
  stop = true;
  writer.join();
  ASSERT_EQ(s, DATA_AVAILABLE);
  const Trace::SampleBlock* blk = c->samples();
  ASSERT_NE(blk, nullptr);
  ASSERT_EQ(blk->sampleCount, 202u);
  // Columns 0 to kAliases read the aligned value, the others the misaligned one.
  int tornAligned = 0, tornMisaligned = 0, tornHalves = 0;
  for (uint32_t i = 0; i < blk->sampleCount; ++i) {
    for (uint32_t k = 0; k <= 2 * kAliases; ++k) {
      const uint64_t v = ValueAt<uint64_t>(*blk, i, k);
      if (v == kA || v == kB) continue;
      ++(k <= kAliases ? tornAligned : tornMisaligned);
      const auto halfOf = [](uint32_t half, int shift) {
        return half == static_cast<uint32_t>(kA >> shift) || half == static_cast<uint32_t>(kB >> shift);
      };
      if (!halfOf(static_cast<uint32_t>(v), 0) || !halfOf(static_cast<uint32_t>(v >> 32), 32)) ++tornHalves;
    }
  }
  EXPECT_EQ(tornAligned, 0) << "aligned 8-byte values are read indivisibly";
  EXPECT_EQ(tornHalves, 0) << "each 32-bit half of a misaligned 8-byte value is read indivisibly";
#if defined(__i386__)
  EXPECT_EQ(tornMisaligned, 0) << "on i386 an 8-byte value inside one cache line is read indivisibly";
#else
  if (tornMisaligned > 0) printf("misaligned reads with halves of both values: %d\n", tornMisaligned);
#endif
  dispose(c);
}

// Every size read from the address as it stands, bit for bit, whatever the pattern: a signalling
// NaN must not be quietened by a float load, an 8-byte value must keep its halves in order at a
// multiple of 8 and at 4 mod 8, and narrower values fill their 4-byte slot zero-extended.
TEST_F(LocalTracerTest, ValuesAreRecordedBitForBitAtEitherAlignment) {
  struct Case {
    const char* name;
    IEC_TYPE type;
    uint32_t offset;  // into a buffer that starts on a multiple of 8
    uint64_t bits;    // as stored, size bytes of it
    uint32_t size;
    uint64_t slot;  // the recorded bits
  } const cases[] = {
      {"*DDP:lrealSnan", IEC_TYPE_LREAL, 0, 0x7FF0000000000001ull, 8, 0x7FF0000000000001ull},
      {"*DDP:lrealSnanOdd", IEC_TYPE_LREAL, 12, 0xFFF4000000000005ull, 8, 0xFFF4000000000005ull},
      {"*DDP:lrealMinusZero", IEC_TYPE_LREAL, 24, 0x8000000000000000ull, 8, 0x8000000000000000ull},
      {"*DDP:lintMin", IEC_TYPE_LINT, 36, 0x8000000000000000ull, 8, 0x8000000000000000ull},
      {"*DDP:ulintHalves", IEC_TYPE_ULINT, 48, 0x0123456789ABCDEFull, 8, 0x0123456789ABCDEFull},
      {"*DDP:ulintHalvesOdd", IEC_TYPE_ULINT, 60, 0xFEDCBA9876543210ull, 8, 0xFEDCBA9876543210ull},
      {"*DDP:realSnan", IEC_TYPE_REAL, 72, 0x7F800001u, 4, 0x7F800001u},
      {"*DDP:dint", IEC_TYPE_DINT, 76, 0x80000001u, 4, 0x80000001u},
      {"*DDP:int", IEC_TYPE_INT, 80, 0x8001u, 2, 0x8001u},
      {"*DDP:byte", IEC_TYPE_BYTE, 82, 0xFFu, 1, 0xFFu},
  };
  boot();
  alignas(8) static uint8_t buffer[96];
  memset(buffer, 0xA5, sizeof buffer);
  TraceConfig* c = makeConfig(0.003f);
  LocalTracer* t = tracerOf(*c);
  OvTraceDDpLibIdent lib = nullptr;
  ASSERT_STATUS(_im_RegisterDDpTraceLibrary(&lib, "Lib"), OVTRACE_S_OK);
  for (const Case& k : cases) {
    memcpy(buffer + k.offset, &k.bits, k.size);
    ASSERT_STATUS(_im_RegisterDDpTraceVariable(lib, k.name, k.type, buffer + k.offset), OVTRACE_S_OK);
    ASSERT_STATUS(t->addDataPoint(k.name), OVTRACE_S_OK);
  }
  float* start = declare<float>("Task1:start", Iec::REAL);
  *start = 1.0f;
  ASSERT_STATUS(t->addStartTrigger("Task1:start", Trace::Trigger(ABOVE_THRESHOLD, 0.0f, 0.0f)), OVTRACE_S_OK);
  ASSERT_STATUS(c->activateTrace(), OVTRACE_S_OK);
  ASSERT_EQ(finish(*c), DATA_AVAILABLE);
  const Trace::SampleBlock* b = c->samples();
  ASSERT_NE(b, nullptr);
  ASSERT_GT(b->sampleCount, 0u);
  for (uint32_t i = 0; i < b->sampleCount; ++i) {
    for (uint32_t k = 0; k < sizeof cases / sizeof cases[0]; ++k) {
      const uint64_t v = cases[k].size == 8 ? ValueAt<uint64_t>(*b, i, k) : ValueAt<uint32_t>(*b, i, k);
      EXPECT_EQ(v, cases[k].slot) << cases[k].name << ", row " << i;
    }
  }
  dispose(c);
}

}  // namespace
