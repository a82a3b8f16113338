// The live reader of the variable recording's ring: rows read while the recording runs, the
// writer overtaking a reader (rows dropped, never torn, the missed count exact), the ring taken
// away by the collection while a reader reads, drive data points before the end, and continuous
// mode with its re-armed triggers and firing queue; with the mode off nothing changes.
#include "engine/LiveReader.h"

#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "TracerFixture.h"
#include "engine/LocalTracer.h"
#include "support/StatusExpect.h"

namespace {

using sim::Iec;
using Trace::LiveCursor;
using Trace::LiveReader;
using Trace::LiveRequest;
using Trace::LiveResult;

class LiveReaderTest : public test::TracerFixture {
 protected:
  void TearDown() override {
    LiveReader::SetCopyHook(nullptr, nullptr);
    TracerFixture::TearDown();
  }
  // A DINT set to the number of the cycle and an LREAL at three times it, by a PLC program that
  // runs before the tracer: every row says which cycle wrote it, twice.
  void plcCounter() {
    counter_ = declare<int32_t>("Task1:cycle", Iec::DINT);
    triple_ = declare<double>("Task1:triple", Iec::LREAL);
    int32_t* c = counter_;
    double* t = triple_;
    rt().addProgram(
        1,
        [c, t] {
          ++*c;
          *t = 3.0 * *c;
        },
        10);
  }
  // A recording of both that waits for a trigger that never comes (total 0.01 s at 1 ms: a ring
  // of 12 rows), or one that fires at cycle fireAt.
  TraceConfig* recording(float total = 0.01f, float offset = 0.0f) {
    TraceConfig* c = makeConfig(total, offset);
    LocalTracer* t = tracerOf(*c);
    EXPECT_STATUS(t->addDataPoint("Task1:cycle"), OVTRACE_S_OK);
    EXPECT_STATUS(t->addDataPoint("Task1:triple"), OVTRACE_S_OK);
    return c;
  }
  LiveResult read(TraceConfig& c, const char* name, uint64_t above, uint32_t max, std::vector<double>& values,
                  std::vector<uint64_t>& times, int32_t expect = OVTRACE_S_OK, LiveCursor* cursor = nullptr) {
    values.assign(max, -1.0);
    times.assign(max, 0);
    LiveRequest q;
    q.dataPoint = name;
    q.aboveTime = above;
    q.maxCount = max;
    LiveResult r;
    EXPECT_STATUS(LiveReader::Read(c, q, values.data(), times.data(), r, cursor), expect);
    values.resize(r.rows);
    times.resize(r.rows);
    return r;
  }
  // The rows delivered are whole rows of consecutive cycles, with the missed ones as the gaps.
  static void expectUntorn(const std::vector<double>& values, const std::vector<uint64_t>& times) {
    for (size_t i = 1; i < values.size(); ++i) {
      ASSERT_GT(values[i], values[i - 1]);
      // A row's time and value belong together: 1000 us per cycle.
      EXPECT_EQ(static_cast<int64_t>(times[i] - times[i - 1]),
                static_cast<int64_t>((values[i] - values[i - 1]) * 1000));
    }
  }

  int32_t* counter_ = nullptr;
  double* triple_ = nullptr;
};

TEST_F(LiveReaderTest, ReadsTheNewestRowsBeforeAnyTrigger) {
  plcCounter();
  TraceConfig* c = recording(0.1f);  // 102 rows
  ASSERT_STATUS(c->activateTrace(), OVTRACE_S_OK);
  rt().runCycles(1, 9);
  EXPECT_EQ(c->state(), WAIT_START_TRIGGER);
  std::vector<double> v;
  std::vector<uint64_t> t;
  LiveCursor cursor;
  LiveResult r = read(*c, "Task1:cycle", 0, 100, v, t, OVTRACE_S_OK, &cursor);
  ASSERT_EQ(r.rows, 10u);
  EXPECT_EQ(r.missed, 0u);
  EXPECT_EQ(r.iecType, static_cast<uint32_t>(Iec::DINT));
  for (uint32_t i = 0; i < r.rows; ++i) EXPECT_EQ(v[i], i + 1.0);
  EXPECT_EQ(r.lastTime, t.back());
  EXPECT_GE(t.front(), static_cast<uint64_t>(test::kCalendarStart));
  expectUntorn(v, t);

  // Going on from the last time stamp: the next rows only, in the LREAL's own values.
  rt().runCycles(1, 3);
  std::vector<double> v2;
  std::vector<uint64_t> t2;
  r = read(*c, "::Task1:triple", r.lastTime, 2, v2, t2);
  ASSERT_EQ(r.rows, 2u);
  EXPECT_EQ(v2[0], 33.0);
  EXPECT_EQ(v2[1], 36.0);
  EXPECT_EQ(t2[0], t.back() + 1000);
  // Nothing newer: 0 rows, the time stamp handed back.
  r = read(*c, "Task1:cycle", t.back() + 3000, 5, v2, t2);
  EXPECT_EQ(r.rows, 0u);
  EXPECT_EQ(r.lastTime, t.back() + 3000);

  struct Bad {
    const char* name;
    uint32_t max;
    int32_t status;
  } const bad[] = {{"Task1:nope", 5, OVTRACE_E_NOT_FOUND},
                   {"", 5, OVTRACE_E_INVALID_ARGUMENT},
                   {"Task1:cycle", 0, OVTRACE_E_INVALID_ARGUMENT}};
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    read(*c, b.name, 0, b.max, v2, t2, b.status);
  }
  dispose(c);
}

// The writer overtakes the reader in the middle of a copy: the rows it reached are dropped, the
// rest are whole, and missed counts exactly the rows the reader never got.
TEST_F(LiveReaderTest, WriterOvertakingAReaderDropsRowsAndCountsThem) {
  plcCounter();
  TraceConfig* c = recording();  // a ring of 12 rows
  ASSERT_STATUS(c->activateTrace(), OVTRACE_S_OK);
  rt().runCycles(1, 19);  // rows 0 to 19 written; the oldest 10 have gone
  const LocalTracer* tracer = tracerOf(*c);
  ASSERT_EQ(tracer->liveRing().rowsWritten(), 20u);

  struct Case {
    uint32_t cyclesDuringCopy;  // in the first stretch
    uint32_t max;
  } const cases[] = {{0, 100}, {5, 100}, {12, 100}, {30, 4}};
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "cycles during the copy " << k.cyclesDuringCopy);
    struct Hook {
      sim::Controller* rt;
      uint32_t cycles;
      int calls = 0;
    } hook{&rt(), k.cyclesDuringCopy};
    LiveReader::SetCopyHook(
        [](void* p) {
          Hook& h = *static_cast<Hook*>(p);
          if (h.calls++ == 0 && h.cycles != 0) h.rt->runCycles(1, h.cycles);
        },
        &hook);
    const uint64_t before = tracer->liveRing().rowsWritten();
    std::vector<double> v;
    std::vector<uint64_t> t;
    LiveCursor fresh;
    const LiveResult r = read(*c, "Task1:cycle", 0, k.max, v, t, OVTRACE_S_OK, &fresh);
    LiveReader::SetCopyHook(nullptr, nullptr);
    const uint64_t after = tracer->liveRing().rowsWritten();
    ASSERT_EQ(after, before + k.cyclesDuringCopy);
    ASSERT_GT(r.rows, 0u);
    expectUntorn(v, t);
    // Row n holds cycle n + 1; a reader from the start missed every row before its first one and
    // the gaps between the ones it got.
    const uint64_t gaps = static_cast<uint64_t>(v.back() - v.front()) + 1 - r.rows;
    EXPECT_EQ(r.missed, static_cast<uint64_t>(v.front()) - 1 + gaps);
    // Never a row older than the ring could hold at the end, never a torn one.
    EXPECT_GE(v.front(), static_cast<double>(after + 2 - 12 + 1));
    EXPECT_LE(r.rows, k.max);
    EXPECT_EQ(fresh.nextRow, static_cast<uint64_t>(v.back()));
    EXPECT_EQ(fresh.lastTime, t.back());
  }
  dispose(c);
}

// Between two reads the ring has turned over: the cursor that goes on from the last time stamp
// counts the rows that left it meanwhile.
TEST_F(LiveReaderTest, CursorCountsRowsLostBetweenReads) {
  plcCounter();
  TraceConfig* c = recording();
  ASSERT_STATUS(c->activateTrace(), OVTRACE_S_OK);
  rt().runCycles(1, 4);
  std::vector<double> v;
  std::vector<uint64_t> t;
  LiveCursor cursor;
  LiveResult r = read(*c, "Task1:cycle", 0, 100, v, t, OVTRACE_S_OK, &cursor);
  ASSERT_EQ(r.rows, 5u);
  EXPECT_EQ(r.missed, 0u);
  rt().runCycles(1, 30);  // rows 5 to 34; the ring keeps the last 10 it may hand out
  r = read(*c, "Task1:cycle", r.lastTime, 100, v, t, OVTRACE_S_OK, &cursor);
  ASSERT_EQ(r.rows, 10u);
  EXPECT_EQ(v.front(), 26.0);
  EXPECT_EQ(r.missed, 20u);  // rows 5 to 24
  // Another time stamp than the cursor's last one: the cursor does not count for it.
  r = read(*c, "Task1:cycle", t[4], 100, v, t, OVTRACE_S_OK, &cursor);
  EXPECT_EQ(r.rows, 5u);
  EXPECT_EQ(r.missed, 0u);
  dispose(c);
}

// A real second thread runs the cycles while this one reads as fast as it can.
TEST_F(LiveReaderTest, RacingWriterNeverHandsOutATornRow) {
  plcCounter();
  TraceConfig* c = recording();
  ASSERT_STATUS(c->activateTrace(), OVTRACE_S_OK);
  const LocalTracer* tracer = tracerOf(*c);
  // A copy that takes a while, so that the writer overtakes it now and then.
  LiveReader::SetCopyHook([](void*) { std::this_thread::yield(); }, nullptr);
  std::atomic<bool> done{false};
  std::atomic<uint64_t> reads{0};
  std::thread writer([&] {
    for (int i = 0; i < 200000 && reads < 3000; ++i) rt().runCycles(1, 1);
    done = true;
  });
  uint64_t delivered = 0;
  uint64_t missed = 0;
  uint64_t lastValue = 0;
  LiveCursor cursor;
  uint64_t above = 0;
  std::vector<double> values(64);
  std::vector<uint64_t> times(64);
  std::vector<uint8_t> rows(64 * 32);
  while (!done) {
    LiveRequest q;
    q.dataPoint = "Task1:triple";
    q.aboveTime = above;
    q.maxCount = 64;
    LiveResult r;
    ASSERT_STATUS(LiveReader::Read(*c, q, values.data(), times.data(), r, &cursor), OVTRACE_S_OK);
    for (uint32_t i = 0; i < r.rows; ++i) {
      const double cycle = values[i] / 3.0;
      ASSERT_EQ(cycle, static_cast<double>(static_cast<uint64_t>(cycle)));
      ASSERT_GT(static_cast<uint64_t>(cycle), lastValue);
      missed += static_cast<uint64_t>(cycle) - lastValue - 1;
      lastValue = static_cast<uint64_t>(cycle);
    }
    // Whole rows: both values of each row from the same cycle.
    LiveResult w;
    const Status s = LiveReader::ReadRows(*c, 0, 64, rows.data(), rows.size(), w);
    ASSERT_STATUS(s, OVTRACE_S_OK);
    for (uint32_t i = 0; i < w.rows; ++i) {
      int32_t a;
      double b;
      memcpy(&a, &rows[i * 32 + 16], 4);
      memcpy(&b, &rows[i * 32 + 20], 8);  // the LREAL's slot follows the DINT's
      ASSERT_EQ(b, 3.0 * a);
    }
    delivered += r.rows;
    above = r.lastTime;
    ++reads;
  }
  writer.join();
  {
    // One read after the writer has stopped gets the rest.
    LiveRequest q;
    q.dataPoint = "Task1:triple";
    q.aboveTime = above;
    q.maxCount = 64;
    LiveResult r;
    ASSERT_STATUS(LiveReader::Read(*c, q, values.data(), times.data(), r, &cursor), OVTRACE_S_OK);
    for (uint32_t i = 0; i < r.rows; ++i) {
      const uint64_t cycle = static_cast<uint64_t>(values[i] / 3.0);
      missed += cycle - lastValue - 1;
      lastValue = cycle;
    }
    delivered += r.rows;
  }
  EXPECT_EQ(lastValue, tracer->liveRing().rowsWritten());
  EXPECT_EQ(delivered + missed, lastValue);
  EXPECT_GT(reads, 10u);
  dispose(c);
}

// The cursor's missed counts summed over a racing run equal the gaps in what was delivered.
TEST_F(LiveReaderTest, RacingWriterMissedCountsAddUp) {
  plcCounter();
  TraceConfig* c = recording();
  ASSERT_STATUS(c->activateTrace(), OVTRACE_S_OK);
  LiveReader::SetCopyHook([](void*) { std::this_thread::yield(); }, nullptr);
  std::atomic<bool> done{false};
  std::atomic<uint64_t> reads{0};
  std::thread writer([&] {
    for (int i = 0; i < 200000 && reads < 3000; ++i) rt().runCycles(1, 1);
    done = true;
  });
  uint64_t gaps = 0;
  uint64_t counted = 0;
  uint64_t last = 0;
  LiveCursor cursor;
  uint64_t above = 0;
  std::vector<double> values(8);
  std::vector<uint64_t> times(8);
  bool stop = false;
  while (!stop) {
    stop = done;  // one more read after the writer has stopped
    LiveRequest q;
    q.dataPoint = "Task1:cycle";
    q.aboveTime = above;
    q.maxCount = 8;
    LiveResult r;
    ASSERT_STATUS(LiveReader::Read(*c, q, values.data(), times.data(), r, &cursor), OVTRACE_S_OK);
    for (uint32_t i = 0; i < r.rows; ++i) {
      const uint64_t cycle = static_cast<uint64_t>(values[i]);
      ASSERT_GT(cycle, last);
      gaps += cycle - last - 1;
      last = cycle;
    }
    counted += r.missed;
    above = r.lastTime;
    ++reads;
  }
  writer.join();
  EXPECT_EQ(counted, gaps);
  dispose(c);
}

// The recording ends and is collected while a reader is in the middle of it: the reader stops at
// the ring's end instead of reading a reordered or freed ring, and its next read goes on in the
// sample block with the same time stamps and nothing counted twice.
TEST_F(LiveReaderTest, CollectionWhileReadingTakesTheRingAwayCleanly) {
  plcCounter();
  TraceConfig* c = recording(0.3f);  // 302 rows: more than one stretch
  LocalTracer* tracer = tracerOf(*c);
  ASSERT_STATUS(tracer->addStartTrigger("Task1:cycle", Trace::Trigger(ABOVE_THRESHOLD, 150.5f, 0.0f)), OVTRACE_S_OK);
  ASSERT_STATUS(c->setRecordTiming(0.3f, -0.15f), OVTRACE_S_OK);
  ASSERT_STATUS(c->activateTrace(), OVTRACE_S_OK);
  rt().runCycles(1, 199);  // triggered at cycle 151, rows up to cycle 200
  ASSERT_EQ(c->state(), WAIT_STOP_EVENT);
  struct Hook {
    sim::Controller* rt;
    TraceConfig* c;
    int calls = 0;
  } hook{&rt(), c};
  // In the first stretch the recording runs to its end and its collection is queued; the
  // collection waits for the trace mutex that the stretch holds.
  LiveReader::SetCopyHook(
      [](void* p) {
        Hook& h = *static_cast<Hook*>(p);
        if (h.calls++ != 0) return;
        for (int i = 0; i < 400 && !h.c->isEnded(); ++i) h.rt->runCycles(1, 1);
      },
      &hook);
  std::vector<double> v;
  std::vector<uint64_t> t;
  LiveCursor cursor;
  // One stretch and a bit: whether the second stretch still finds the ring depends on who gets
  // the mutex first, the collection or the reader.
  LiveResult r = read(*c, "Task1:cycle", 0, LiveReader::kStretchRows + 10, v, t, OVTRACE_S_OK, &cursor);
  LiveReader::SetCopyHook(nullptr, nullptr);
  EXPECT_TRUE(c->isEnded());
  EXPECT_GE(r.missed, 1u);  // the oldest rows were overwritten during the first stretch
  expectUntorn(v, t);
  ASSERT_TRUE(rt().runUntil([&] { return c->isDataAvailable(); }, 100000));
  const Trace::SampleBlock* block = c->samples();
  ASSERT_NE(block, nullptr);

  // What was read lies in the block, value by value, time by time.
  for (uint32_t i = 0; i < r.rows; ++i) {
    const uint32_t n = static_cast<uint32_t>(v[i]);  // cycle n is in block row n - first
    const uint32_t first = test::ValueAt<int32_t>(*block, 0, 0);
    if (n < first) continue;
    ASSERT_LT(n - first, block->sampleCount);
    EXPECT_EQ(static_cast<uint64_t>(block->row(n - first)->epochTime), t[i]);
  }
  // Going on from there in the block: the following rows, the gap counted once.
  std::vector<double> v2;
  std::vector<uint64_t> t2;
  const LiveResult r2 = read(*c, "Task1:cycle", r.lastTime, 1000, v2, t2, OVTRACE_S_OK, &cursor);
  ASSERT_GT(r2.rows, 0u);
  EXPECT_EQ(v2.back(), static_cast<double>(test::ValueAt<int32_t>(*block, block->sampleCount - 1, 0)));
  const double expectedFirst = r.rows != 0 ? v.back() + 1 + static_cast<double>(r2.missed) : 1.0;
  EXPECT_EQ(v2.front(), expectedFirst);
  expectUntorn(v2, t2);
  dispose(c);
}

// A reader thread keeps reading while recordings end, are collected, start again and the
// configuration is finally released: it only ever sees whole rows or a clear status.
TEST_F(LiveReaderTest, ReaderAcrossEndsActivationsAndRelease) {
  plcCounter();
  TraceConfig* c = recording(0.02f);
  // Fires at once: every activation records 22 rows and ends.
  ASSERT_STATUS(tracerOf(*c)->addStartTrigger("Task1:cycle", Trace::Trigger(ABOVE_THRESHOLD, 0.0f, 0.0f)),
                OVTRACE_S_OK);
  c->acquire();  // the reader's reference
  std::atomic<bool> done{false};
  std::atomic<uint64_t> reads{0};
  std::thread reader([&] {
    std::vector<double> values(32);
    std::vector<uint64_t> times(32);
    while (!done) {
      LiveRequest q;
      q.dataPoint = "Task1:triple";
      q.maxCount = 32;
      LiveResult r;
      const Status s = LiveReader::Read(*c, q, values.data(), times.data(), r);
      if (s == OVTRACE_S_OK) {
        for (uint32_t i = 0; i < r.rows; ++i) {
          ASSERT_EQ(values[i], 3.0 * static_cast<double>(static_cast<int64_t>(values[i] / 3.0)));
        }
      } else {
        ASSERT_TRUE(s == OVTRACE_E_NOT_AVAILABLE || s == OVTRACE_E_BUSY || s == OVTRACE_E_NOT_FOUND) << s;
      }
      ++reads;
      // Now and then a pause: a reader of the blocks keeps an activation from discarding them.
      for (int k = 0; k < 50; ++k) std::this_thread::yield();
    }
  });
  for (int round = 0; round < 5; ++round) {
    Status s = c->activateTrace();
    // The reader holds the blocks for a moment now and then.
    for (int retry = 0; retry < 100000 && s == OVTRACE_E_RECORDER_STATE; ++retry) {
      std::this_thread::yield();
      s = c->activateTrace();
    }
    EXPECT_STATUS(s, OVTRACE_S_OK) << "round " << round << " state " << c->state() << " tracer "
                                   << tracerOf(*c)->state() << " readers " << c->sampleReaderCount();
    if (s != OVTRACE_S_OK) break;
    rt().runCycles(1, 10);
    rt().runUntil([&] { return c->isDataAvailable(); }, 100000);
  }
  c->release();  // the owner's reference; the reader's keeps it
  rt().runCycles(1, 3);
  done = true;
  reader.join();
  EXPECT_GT(reads.load(), 0u);
  c->release();
  rt().runCycles(1, 3);
  EXPECT_EQ(ITraceItem::TrackedCount(), 0u);
}

// Drive parameters reach the configuration only at the end of a recording.
TEST_F(LiveReaderTest, DriveDataPointIsNotAvailableBeforeTheEnd) {
  plcCounter();
  TraceConfig* c = recording();
  ASSERT_STATUS(c->activateTrace(), OVTRACE_S_OK);
  rt().runCycles(1, 3);
  std::vector<double> v;
  std::vector<uint64_t> t;
  const LiveResult r = read(*c, "*DVX:IF3.ST1.P47", 0, 10, v, t, OVTRACE_E_NOT_AVAILABLE);
  EXPECT_EQ(r.rows, 0u);
  // The variable recording's rows are there all the same.
  read(*c, "Task1:cycle", 0, 10, v, t);
  EXPECT_EQ(v.size(), 4u);
  dispose(c);
}

TEST_F(LiveReaderTest, NoRecordingGivesNotAvailable) {
  plcCounter();
  TraceConfig* c = recording();
  std::vector<double> v;
  std::vector<uint64_t> t;
  read(*c, "Task1:cycle", 0, 10, v, t, OVTRACE_E_NOT_AVAILABLE);
  uint8_t buffer[64];
  LiveResult r;
  EXPECT_STATUS(LiveReader::ReadRows(*c, 0, 2, buffer, sizeof buffer, r), OVTRACE_E_NOT_AVAILABLE);
  uint32_t rowSize = 0;
  uint32_t count = 0;
  EXPECT_STATUS(LiveReader::Columns(*c, rowSize, count, nullptr, nullptr, nullptr, 0), OVTRACE_E_NOT_AVAILABLE);
  dispose(c);
}

// With continuous mode off (the default) a recording with a reader attached delivers exactly
// what one without does, and stops on its own.
TEST_F(LiveReaderTest, OffByDefaultAReaderChangesNothing) {
  std::vector<std::vector<uint8_t>> results;
  for (int withReader = 0; withReader < 2; ++withReader) {
    SCOPED_TRACE(withReader);
    boot();
    plcCounter();
    TraceConfig* c = recording(0.05f, -0.01f);
    LocalTracer* tracer = tracerOf(*c);
    ASSERT_STATUS(tracer->addStartTrigger("Task1:cycle", Trace::Trigger(ABOVE_THRESHOLD, 20.5f, 0.0f)), OVTRACE_S_OK);
    EXPECT_FALSE(LiveReader::IsContinuous(*c));
    ASSERT_STATUS(c->activateTrace(), OVTRACE_S_OK);
    std::vector<double> v;
    std::vector<uint64_t> t;
    uint64_t above = 0;
    v.reserve(4);
    t.reserve(4);
    const uint64_t allocations = rt().heap().allocations();
    for (int i = 0; i < 200 && !c->isEnded(); ++i) {
      rt().runCycles(1, 1);
      if (withReader != 0) above = read(*c, "Task1:cycle", above, 4, v, t).lastTime;
    }
    EXPECT_EQ(rt().heap().allocations(), allocations);
    ASSERT_TRUE(rt().runUntil([&] { return c->isDataAvailable(); }, 100000));
    EXPECT_EQ(LiveReader::LostFirings(*c), 0u);
    Trace::TriggerFiring f;
    EXPECT_FALSE(LiveReader::PopFiring(*c, f));
    const Trace::SampleBlock* b = c->samples();
    ASSERT_NE(b, nullptr);
    std::vector<uint8_t> bytes;
    for (uint32_t i = 0; i < b->sampleCount; ++i) {
      const uint8_t* row = reinterpret_cast<const uint8_t*>(b->row(i));
      // The time and the two values (a DINT slot, an LREAL slot); not the padding after them.
      bytes.insert(bytes.end(), row + 8, row + 28);
    }
    bytes.push_back(static_cast<uint8_t>(b->sampleCount));
    bytes.push_back(static_cast<uint8_t>(b->triggerTime));
    results.push_back(bytes);
    dispose(c);
  }
  ASSERT_EQ(results[0].size(), results[1].size());
  for (size_t i = 0; i < results[0].size(); ++i) ASSERT_EQ(results[0][i], results[1][i]) << "byte " << i;
}

class ContinuousTest : public LiveReaderTest {
 protected:
  std::vector<Trace::TriggerFiring> drain(TraceConfig& c) {
    std::vector<Trace::TriggerFiring> got;
    Trace::TriggerFiring f;
    while (LiveReader::PopFiring(c, f)) got.push_back(f);
    return got;
  }
};

// The ring wraps for ever, every fill of a level trigger and every edge is one firing with the
// time of its row, and only a forced stop ends the recording.
TEST_F(ContinuousTest, RingWrapsTriggersRearmAndFiringsAreQueued) {
  plcCounter();
  int32_t* level = declare<int32_t>("Task1:level", Iec::DINT);
  TraceConfig* c = recording();  // 12 rows
  LocalTracer* tracer = tracerOf(*c);
  // Level: holds while level > 5; edge: the counter's last digit going above 7.
  ASSERT_STATUS(tracer->addStartTrigger("Task1:level", Trace::Trigger(ABOVE_THRESHOLD, 5.0f, 0.0f)), OVTRACE_S_OK);
  EXPECT_STATUS(LiveReader::SetContinuous(*c, true), OVTRACE_S_OK);
  EXPECT_TRUE(LiveReader::IsContinuous(*c));
  ASSERT_STATUS(c->activateTrace(), OVTRACE_S_OK);
  const LocalTracer::TraceApplyHelper* h = tracer->applyRecord();
  ASSERT_NE(h, nullptr);
  EXPECT_LE(h->countdown, h->divider);  // no delay after a trigger
  EXPECT_EQ(h->preTriggerCount, h->capacity);

  // Fills at cycles 10..14, 30..39 (held for 10 cycles: one firing), 50.
  std::vector<int32_t> fillCycles;
  for (int cycle = 2; cycle <= 100; ++cycle) {
    const bool full = (cycle >= 10 && cycle <= 14) || (cycle >= 30 && cycle <= 39) || cycle == 50;
    *level = full ? 9 : 0;
    if (full && (cycle == 10 || cycle == 30 || cycle == 50)) fillCycles.push_back(cycle);
    rt().runCycles(1, 1);
  }
  EXPECT_EQ(c->state(), WAIT_STOP_EVENT);
  EXPECT_EQ(tracer->liveRing().rowsWritten(), 100u);  // far past the ring's 12
  const std::vector<Trace::TriggerFiring> got = drain(*c);
  ASSERT_EQ(got.size(), fillCycles.size());
  // Each firing's time is that of the row of its cycle.
  std::vector<double> v;
  std::vector<uint64_t> t;
  const LiveResult r = read(*c, "Task1:cycle", 0, 12, v, t);
  ASSERT_GT(r.rows, 0u);
  const int64_t cycle100 = static_cast<int64_t>(t.back());
  EXPECT_EQ(v.back(), 100.0);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].trigger, 0u);
    EXPECT_EQ(got[i].epochTime, cycle100 - (100 - fillCycles[i]) * 1000);
  }
  EXPECT_EQ(LiveReader::LostFirings(*c), 0u);

  // A full queue: the firings after the 64th are counted as lost, the cycle goes on.
  for (int i = 0; i < 70; ++i) {
    *level = 9;
    rt().runCycles(1, 1);
    *level = 0;
    rt().runCycles(1, 1);
  }
  EXPECT_EQ(drain(*c).size(), Trace::TriggerFiringQueue::kCapacity);
  EXPECT_EQ(LiveReader::LostFirings(*c), 70u - Trace::TriggerFiringQueue::kCapacity);
  EXPECT_EQ(c->state(), WAIT_STOP_EVENT);

  // Only the forced stop ends it, with the ring's rows as the block.
  ASSERT_STATUS(c->forceStop(), OVTRACE_S_OK);
  ASSERT_TRUE(rt().runUntil([&] { return c->isDataAvailable(); }, 100000));
  ASSERT_NE(c->samples(), nullptr);
  EXPECT_EQ(c->samples()->sampleCount, 12u);
  EXPECT_EQ(static_cast<uint64_t>(test::ValueAt<int32_t>(*c->samples(), 11, 0)), tracer->liveRing().rowsWritten());
  dispose(c);
}

// The edge conditions re-arm the way they arm: a value must leave the target before it fires
// again; two triggers fire in the same cycle and both are queued.
TEST_F(ContinuousTest, EdgesRearmAndTriggersFireTogether) {
  plcCounter();
  float* x = declare<float>("Task1:x", Iec::REAL);
  TraceConfig* c = recording(0.02f);
  LocalTracer* tracer = tracerOf(*c);
  ASSERT_STATUS(tracer->addStartTrigger("Task1:x", Trace::Trigger(ENTER_WINDOW, 10.0f, 1.0f)), OVTRACE_S_OK);
  ASSERT_STATUS(tracer->addStartTrigger("Task1:x", Trace::Trigger(GOES_ABOVE_WINDOW, 8.0f, 1.0f)), OVTRACE_S_OK);
  ASSERT_STATUS(LiveReader::SetContinuous(*c, true), OVTRACE_S_OK);
  *x = 10.0f;  // inside at arming: ENTER_WINDOW does not fire until it has been outside
  ASSERT_STATUS(c->activateTrace(), OVTRACE_S_OK);
  struct Step {
    float x;
    std::vector<uint32_t> fired;
  } const steps[] = {
      {10.0f, {}}, {0.0f, {}},  {10.0f, {0, 1}},  // in from below: both at once
      {10.5f, {}}, {20.0f, {}}, {10.0f, {0}},     // from above back in: only the window
      {10.0f, {}}, {0.0f, {}},  {9.5f, {0, 1}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << "x " << s.x);
    *x = s.x;
    rt().runCycles(1, 1);
    std::vector<uint32_t> fired;
    for (const Trace::TriggerFiring& f : drain(*c)) fired.push_back(f.trigger);
    EXPECT_EQ(fired, s.fired);
  }
  ASSERT_STATUS(LiveReader::SetContinuous(*c, false), OVTRACE_S_OK);
  EXPECT_TRUE(LiveReader::IsContinuous(*c));  // the running recording keeps its mode
  ASSERT_STATUS(c->forceStop(), OVTRACE_S_OK);
  ASSERT_TRUE(rt().runUntil([&] { return c->isDataAvailable(); }, 100000));
  EXPECT_FALSE(LiveReader::IsContinuous(*c));
  dispose(c);
}

TEST_F(ContinuousTest, SetterNeedsAVariableTracer) {
  TraceConfig* c = makeConfig(1.0f);
  EXPECT_STATUS(LiveReader::SetContinuous(*c, true), OVTRACE_E_NOT_FOUND);
  EXPECT_FALSE(LiveReader::IsContinuous(*c));
  dispose(c);
}

TEST(TriggerFiringQueueTest, FifoWithLostCountWhenFull) {
  Trace::TriggerFiringQueue q;
  Trace::TriggerFiring f{};
  EXPECT_FALSE(q.pop(f));
  for (uint32_t i = 0; i < Trace::TriggerFiringQueue::kCapacity + 3; ++i)
    EXPECT_EQ(q.push({static_cast<int64_t>(i), i % 2, 0}), i < Trace::TriggerFiringQueue::kCapacity);
  EXPECT_EQ(q.lost(), 3u);
  EXPECT_EQ(q.size(), Trace::TriggerFiringQueue::kCapacity);
  for (uint32_t i = 0; i < 10; ++i) {
    ASSERT_TRUE(q.pop(f));
    EXPECT_EQ(f.epochTime, static_cast<int64_t>(i));
  }
  EXPECT_TRUE(q.push({100, 0, 0}));
  EXPECT_EQ(q.size(), Trace::TriggerFiringQueue::kCapacity - 9);
  q.reset();
  EXPECT_EQ(q.size(), 0u);
  EXPECT_EQ(q.lost(), 0u);
}

}  // namespace
