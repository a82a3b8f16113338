// The live-read block from a PLC program: the rows of a running recording into the program's
// arrays through the background processor, going on from the last time stamp, the rows lost
// between two requests, drive parameters before the end, and the refusals.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include <ovtrace/OvTrace.h>

#include "engine/LocalTracer.h"
#include "engine/TraceConfig.h"
#include "module/FbFixture.h"
#include "support/StatusExpect.h"

namespace {

using namespace fb_test;
using LiveReadFb = Fb<struct OvTraceLiveRead, &OvTraceLiveRead>;

class LiveReadBlock : public FbTest {
 protected:
  void SetUp() override {
    FbTest::SetUp();
    counter_ = ctl().variables().declareAs<int32_t>("Task1:cycle", sim::Iec::DINT);
    int32_t* c = counter_;
    ctl().addProgram(
        1, [c] { ++*c; }, 10);
    config_ = TraceConfig::CreateObject(nullptr);
    ASSERT_NE(config_, nullptr);
    ASSERT_STATUS(config_->setRecordTiming(0.01f, 0.0f), OVTRACE_S_OK);  // a ring of 12 rows
    TraceConfig::IProvider* p = nullptr;
    ASSERT_STATUS(config_->determineProvider(p, "Task1:cycle"), OVTRACE_S_OK);
    ASSERT_STATUS(p->addDataPoint("Task1:cycle"), OVTRACE_S_OK);
  }
  void TearDown() override {
    config_->release();
    ctl().runCycles(1, 3);
    FbTest::TearDown();
  }
  uint32_t ident() const { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(config_)); }
  void point(LiveReadFb& fb, const char* name, uint32_t max, bool withTimes = true) {
    values_.assign(max, -1.0);
    times_.assign(max, 0);
    fb->Ident = ident();
    SetName(*fb, name);
    fb->Values = static_cast<UDINT>(reinterpret_cast<uintptr_t>(values_.data()));
    fb->Times = withTimes ? static_cast<UDINT>(reinterpret_cast<uintptr_t>(times_.data())) : 0;
    fb->MaxCount = max;
  }
  // One request: Execute high until it completes, then low.
  Outputs request(LiveReadFb& fb) {
    Outputs o = fb.call(true);
    for (int i = 0; i < 5 && o.busy; ++i) o = fb.call(true);
    fb.call(false);
    return o;
  }

  int32_t* counter_ = nullptr;
  TraceConfig* config_ = nullptr;
  std::vector<double> values_;
  std::vector<uint64_t> times_;
};

TEST_F(LiveReadBlock, CopiesTheNewestRowsAndGoesOnFromTheLastTimeStamp) {
  ASSERT_STATUS(config_->activateTrace(), OVTRACE_S_OK);
  ctl().runCycles(1, 4);
  LiveReadFb fb(ctl(), Caller::Cyclic);
  point(fb, "Task1:cycle", 8);
  // Queued to the background processor: Busy first, then Done.
  fb.expectCycles({{true, "B", 0}}, "queue");
  Outputs o = fb.call(true);
  ASSERT_EQ(o.flags(), "D");
  fb.call(false);
  const uint32_t first = fb->RowsCopied;
  ASSERT_GE(first, 5u);
  EXPECT_EQ(fb->RowsMissed, 0u);
  for (uint32_t i = 0; i < first; ++i) EXPECT_EQ(values_[i], i + 1.0);
  EXPECT_EQ(fb->LastTime, times_[first - 1]);
  EXPECT_EQ(values_[first], -1.0);  // nothing written past the rows copied

  // The next request after LastTime: only the rows since, then nothing new.
  const double lastValue = values_[first - 1];
  fb->AboveTime = fb->LastTime;
  ctl().runCycles(1, 2);
  o = request(fb);
  EXPECT_EQ(o.flags(), "D");
  ASSERT_GE(fb->RowsCopied, 2u);
  EXPECT_EQ(values_[0], lastValue + 1);

  // The ring turned over between two requests: the rows lost are counted.
  fb->AboveTime = fb->LastTime;
  const double before = values_[fb->RowsCopied - 1];
  ctl().runCycles(1, 40);
  point(fb, "Task1:cycle", 100, false);  // without a time array, in parts
  fb->AboveTime = fb->LastTime;
  o = request(fb);
  EXPECT_EQ(o.flags(), "D");
  ASSERT_GT(fb->RowsCopied, 0u);
  EXPECT_EQ(values_[0] - before - 1, static_cast<double>(fb->RowsMissed));
  EXPECT_GT(fb->RowsMissed, 0u);
  for (uint32_t i = 1; i < fb->RowsCopied; ++i) EXPECT_EQ(values_[i], values_[i - 1] + 1);
}

TEST_F(LiveReadBlock, RefusalsAndTheDriveAnswer) {
  ASSERT_STATUS(config_->activateTrace(), OVTRACE_S_OK);
  ctl().runCycles(1, 2);
  struct Case {
    const char* what;
    const char* name;
    uint32_t max;
    bool badIdent;
    bool noValues;
    int32_t status;
  } const cases[] = {
      {"drive parameter", "*DVX:IF3.ST1.P47", 4, false, false, OVTRACE_E_NOT_AVAILABLE},
      {"unknown", "Task1:nope", 4, false, false, OVTRACE_E_NOT_FOUND},
      {"no name", "", 4, false, false, OVTRACE_E_INVALID_ARGUMENT},
      {"no room", "Task1:cycle", 0, false, false, OVTRACE_E_INVALID_ARGUMENT},
      {"no array", "Task1:cycle", 4, false, true, OVTRACE_E_INVALID_ARGUMENT},
      {"bad ident", "Task1:cycle", 4, true, false, OVTRACE_E_INVALID_IDENT},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    LiveReadFb fb(ctl(), Caller::Cyclic);
    point(fb, k.name, k.max);
    if (k.badIdent) fb->Ident = 4096;
    if (k.noValues) fb->Values = 0;
    const Outputs o = request(fb);
    EXPECT_EQ(o.flags(), "E");
    EXPECT_STATUS(o.status, k.status);
    EXPECT_EQ(fb->RowsCopied, 0u);
  }
}

TEST_F(LiveReadBlock, AfterTheEndTheRowsComeFromTheResult) {
  ASSERT_STATUS(config_->activateTrace(), OVTRACE_S_OK);
  ASSERT_STATUS(config_->forceStart(), OVTRACE_S_OK);
  ASSERT_TRUE(ctl().runUntil([&] { return config_->isDataAvailable(); }, 100000));
  LiveReadFb fb(ctl(), Caller::NonCyclic);
  point(fb, "Task1:cycle", 20);
  const Outputs o = request(fb);
  EXPECT_EQ(o.flags(), "D");
  const Trace::SampleBlock* b = config_->samples();
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(fb->RowsCopied, b->sampleCount);
  EXPECT_EQ(times_[0], static_cast<uint64_t>(b->row(0)->epochTime));
  EXPECT_EQ(fb->LastTime, static_cast<uint64_t>(b->row(b->sampleCount - 1)->epochTime));
}

// A block that read one recording goes on reading while it ends and the next one starts: the
// ended one's last rows from its result, then the new one's rows from its first, none twice,
// none of the old one mixed in, and no rows counted as missed that the new one never had.
TEST_F(LiveReadBlock, ReadsOnAcrossTheEndAndTheNextRecording) {
  ASSERT_STATUS(config_->activateTrace(), OVTRACE_S_OK);
  ctl().runCycles(1, 3);
  LiveReadFb fb(ctl(), Caller::NonCyclic);
  point(fb, "Task1:cycle", 40);
  ASSERT_EQ(request(fb).flags(), "D");
  ASSERT_GT(fb->RowsCopied, 0u);
  double last = values_[fb->RowsCopied - 1];

  // The end: the rest comes from the result.
  ASSERT_STATUS(config_->forceStart(), OVTRACE_S_OK);
  ASSERT_TRUE(ctl().runUntil([&] { return config_->isDataAvailable(); }, 100000));
  fb->AboveTime = fb->LastTime;
  ASSERT_EQ(request(fb).flags(), "D");
  for (uint32_t i = 0; i < fb->RowsCopied; ++i) EXPECT_GT(values_[i], last);
  if (fb->RowsCopied != 0) last = values_[fb->RowsCopied - 1];
  const uint64_t endTime = fb->LastTime;

  // The next recording of the same configuration.
  ASSERT_STATUS(config_->activateTrace(), OVTRACE_S_OK);
  ctl().runCycles(1, 4);
  fb->AboveTime = fb->LastTime;
  const Outputs o = request(fb);
  EXPECT_EQ(o.flags(), "D");
  ASSERT_GT(fb->RowsCopied, 0u);
  EXPECT_LE(fb->RowsCopied, 6u);
  EXPECT_EQ(fb->RowsMissed, 0u);
  EXPECT_GT(values_[0], last);
  EXPECT_GT(times_[0], endTime);
  for (uint32_t i = 1; i < fb->RowsCopied; ++i) EXPECT_EQ(values_[i], values_[i - 1] + 1);
}

// Arrays at any address a program can give (one inside a packed structure, say): the rows are
// copied in full, with nothing written outside the arrays; an unterminated name is cut at the
// block's last byte; a MaxCount far beyond the rows there are copies only those.
TEST_F(LiveReadBlock, OddArraysUnterminatedNamesAndAHugeCount) {
  ASSERT_STATUS(config_->activateTrace(), OVTRACE_S_OK);
  ctl().runCycles(1, 6);
  constexpr uint32_t kMax = 8;
  std::vector<uint8_t> bytes(1 + kMax * 8 + 3 + kMax * 8 + 8, 0xA5);
  uint8_t* values = bytes.data() + 1;
  uint8_t* times = values + kMax * 8 + 3;
  LiveReadFb fb(ctl(), Caller::NonCyclic);
  fb->Ident = ident();
  SetName(*fb, "Task1:cycle");
  fb->Values = static_cast<UDINT>(reinterpret_cast<uintptr_t>(values));
  fb->Times = static_cast<UDINT>(reinterpret_cast<uintptr_t>(times));
  fb->MaxCount = kMax;
  ASSERT_EQ(request(fb).flags(), "D");
  ASSERT_GE(fb->RowsCopied, 5u);
  for (uint32_t i = 0; i < fb->RowsCopied; ++i) {
    double v;
    uint64_t t;
    memcpy(&v, values + i * 8, sizeof v);
    memcpy(&t, times + i * 8, sizeof t);
    EXPECT_EQ(v, i + 1.0);
    EXPECT_GT(t, 0u);
  }
  uint64_t lastTime;
  memcpy(&lastTime, times + (fb->RowsCopied - 1) * 8, sizeof lastTime);
  EXPECT_EQ(lastTime, fb->LastTime);
  EXPECT_EQ(bytes[0], 0xA5);
  EXPECT_EQ(values[fb->RowsCopied * 8], 0xA5);
  EXPECT_EQ(times[fb->RowsCopied * 8], 0xA5);

  // A name that fills the whole field, and a count of 2^32 - 1: refused by name, nothing written.
  memset(fb->DataPoint, 'x', sizeof fb->DataPoint);
  fb->MaxCount = 0xFFFFFFFFu;
  fb->AboveTime = 0;
  const Outputs o = request(fb);
  EXPECT_EQ(o.flags(), "E");
  EXPECT_STATUS(o.status, OVTRACE_E_NOT_FOUND);
  EXPECT_EQ(fb->DataPoint[sizeof fb->DataPoint - 1], '\0');

  // The huge count with the times in parts: only the rows there are.
  point(fb, "Task1:cycle", 64, false);
  fb->MaxCount = 0xFFFFFFFFu;
  ctl().runCycles(1, 2);
  ASSERT_EQ(request(fb).flags(), "D");
  EXPECT_GE(fb->RowsCopied, 7u);
  EXPECT_LE(fb->RowsCopied, 12u);
}

}  // namespace
