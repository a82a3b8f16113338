// Completeness figures: the rule over row times (a table of cases, jitter and the 1.5 sample-time
// edge among them), and recordings of the variable tracer on the stepped clock, whole, with task
// cycles overrun and with nothing recorded, read back as PLC programs and the front end read them.
#include "engine/Completeness.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <ovtrace/OvTraceCompleteness.h>

#include "TracerFixture.h"
#include "support/StatusExpect.h"

namespace {

using sim::Iec;

struct Figures {
  uint32_t expected, recorded, missed;
  uint64_t largestGap;
};

bool operator==(const Trace::Completeness& c, const Figures& f) {
  return c.expectedRows == f.expected && c.recordedRows == f.recorded && c.missedCycles == f.missed &&
         c.largestGapUsec == f.largestGap;
}

std::string Shown(const Trace::Completeness& c) {
  return std::string(c.provider) + " expected " + std::to_string(c.expectedRows) + " recorded " +
         std::to_string(c.recordedRows) + " missed " + std::to_string(c.missedCycles) + " gap " +
         std::to_string(c.largestGapUsec) + " s " + std::to_string(c.sampleTimeUsec);
}

TEST(GapCounter, FiguresOfRowTimes) {
  struct Case {
    const char* what;
    uint32_t sampleTime;
    std::vector<int64_t> times;
    Figures figures;
  } const cases[] = {
      {"no rows", 1000, {}, {0, 0, 0, 0}},
      {"one row", 1000, {5000}, {1, 1, 0, 0}},
      {"every slot", 1000, {0, 1000, 2000, 3000, 4000}, {5, 5, 0, 1000}},
      {"five slots in one gap", 1000, {0, 1000, 2000, 8000, 9000}, {10, 5, 5, 6000}},
      {"two gaps", 2000, {0, 6000, 8000, 14000}, {8, 4, 4, 6000}},
      {"jitter of the real clock is no loss", 1000, {0, 1400, 1900, 3300, 4000, 5100}, {6, 6, 0, 1400}},
      {"1.5 sample times is one slot late", 1000, {0, 1500}, {2, 2, 0, 1500}},
      {"just above is one slot missed", 1000, {0, 1501}, {3, 2, 1, 1501}},
      {"times that go back give no interval", 1000, {0, 1000, 900, 2000}, {4, 4, 0, 1000}},
      {"two rows within one slot are no surplus", 10000, {0, 1000, 11000, 21000}, {4, 4, 0, 10000}},
      {"no sample time counts rows only", 0, {0, 5000, 6000}, {3, 3, 0, 5000}},
      {"far start, a counter beyond 2^32",
       1000,
       {(1ll << 33), (1ll << 33) + 1000, (1ll << 33) + 4000},
       {5, 3, 2, 3000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Trace::GapCounter counter(c.sampleTime);
    for (int64_t t : c.times) counter.add(t);
    const Trace::Completeness f = counter.figures("P");
    EXPECT_TRUE(f == c.figures) << Shown(f);
    EXPECT_EQ(f.sampleTimeUsec, c.sampleTime);
    EXPECT_STREQ(f.provider, "P");
  }
}

TEST(GapCounter, ProviderNamesAreCutToTheirRoom) {
  const std::string longName(70, 'a');
  const Trace::Completeness f = Trace::GapCounter(1000).figures(longName.c_str());
  EXPECT_EQ(std::string(f.provider), longName.substr(0, Trace::Completeness::kProviderMax));
  EXPECT_STREQ(Trace::GapCounter(1000).figures(nullptr).provider, "");
}

// A drive's rows are placed one step apart: its figures come from the count alone.
TEST(GapCounter, EvenRowsHaveNoGapAndTheirStepAsTheLargest) {
  EXPECT_TRUE(Trace::MeasureEven(1500, 2000, "Drive1_Axis1") == (Figures{1500, 1500, 0, 2000}));
  EXPECT_TRUE(Trace::MeasureEven(1, 2000, "Drive1_Axis1") == (Figures{1, 1, 0, 0}));
  EXPECT_TRUE(Trace::MeasureEven(0, 2000, "Drive1_Axis1") == (Figures{0, 0, 0, 0}));
  EXPECT_STREQ(Trace::MeasureEven(3, 400, "Drive1_Axis1").provider, "Drive1_Axis1");
}

class CompletenessTest : public test::TracerFixture {
 protected:
  OvTraceRecorderStateEnum finish(TraceConfig& c) {
    rt().runUntil([&] { return c.isDataAvailable() || c.state() >= CONFIGURE_FAILED; }, 1000000);
    return c.state();
  }
  // A configuration recording the cycle counter, triggered in its first armed cycle.
  TraceConfig* recording(float total, float offset = 0.0f, float sampleTime = 0.0f) {
    int32_t* counter = declare<int32_t>("Task1:cycle", Iec::DINT);
    rt().addProgram(
        1, [counter] { ++*counter; }, 10);
    TraceConfig* c = makeConfig(total, offset, sampleTime);
    LocalTracer* t = tracerOf(*c);
    EXPECT_STATUS(t->addDataPoint("Task1:cycle"), OVTRACE_S_OK);
    EXPECT_STATUS(t->addStartTrigger("Task1:cycle", Trace::Trigger(ABOVE_THRESHOLD, -1.0f, 0.0f)), OVTRACE_S_OK);
    return c;
  }
  std::vector<sim::LogEntry> missedEntries() {
    std::vector<sim::LogEntry> found;
    for (const sim::LogEntry& e : diag(OVTRACE_E_NOT_AVAILABLE))
      if (e.text().find("missed") != std::string::npos) found.push_back(e);
    return found;
  }
  static UDINT IdentOf(const TraceConfig* c) { return static_cast<UDINT>(reinterpret_cast<uintptr_t>(c)); }
};

// On the stepped clock every cycle runs on time: the figures are exact and nothing is logged.
// With a divider the sample time is the divider's cycles.
TEST_F(CompletenessTest, AWholeRecordingHasExactFiguresAndNoEntry) {
  struct Case {
    float sampleTime;
    uint32_t rows, sampleTimeUsec;
  } const cases[] = {{0.0f, 12, 1000}, {0.002f, 6, 2000}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.sampleTime);
    boot();
    TraceConfig* c = recording(0.01f, 0.0f, k.sampleTime);
    const size_t entries = rt().logbooks().entries("$diag").size();
    ASSERT_STATUS(c->activateTrace(), OVTRACE_S_OK);
    ASSERT_EQ(finish(*c), DATA_AVAILABLE);
    ASSERT_NE(c->samples(), nullptr);
    ASSERT_EQ(c->samples()->sampleCount, k.rows);

    ASSERT_EQ(c->completenessCount(), 1u);
    Trace::Completeness f;
    ASSERT_TRUE(c->completeness(0, f));
    EXPECT_TRUE(f == (Figures{k.rows, k.rows, 0, k.sampleTimeUsec})) << Shown(f);
    EXPECT_EQ(f.sampleTimeUsec, k.sampleTimeUsec);
    EXPECT_STREQ(f.provider, "LocalTracer");
    EXPECT_EQ(rt().logbooks().entries("$diag").size(), entries) << "a whole recording logs what it always did";

    // As a PLC program reads them: provider 0, and none beyond.
    OvTraceCompletenessType out;
    memset(&out, 0xA5, sizeof out);
    ASSERT_STATUS(OvTraceDataCompleteness(IdentOf(c), 0, &out), OVTRACE_S_OK);
    EXPECT_EQ(out.Providers, 1u);
    EXPECT_EQ(out.ExpectedRows, k.rows);
    EXPECT_EQ(out.RecordedRows, k.rows);
    EXPECT_EQ(out.MissedCycles, 0u);
    EXPECT_EQ(out.LargestGapUsec, k.sampleTimeUsec);
    EXPECT_EQ(out.SampleTimeUsec, k.sampleTimeUsec);
    EXPECT_STREQ(out.Provider, "LocalTracer");
    EXPECT_STATUS(OvTraceDataCompleteness(IdentOf(c), 1, &out), OVTRACE_E_NOT_FOUND);
    EXPECT_EQ(out.Providers, 1u);
    EXPECT_EQ(out.RecordedRows, 0u);

    // A new activation drops them with the blocks.
    ASSERT_STATUS(c->activateTrace(), OVTRACE_S_OK);
    EXPECT_EQ(c->completenessCount(), 0u);
    EXPECT_STATUS(OvTraceDataCompleteness(IdentOf(c), 0, &out), OVTRACE_E_NOT_AVAILABLE);
    EXPECT_EQ(out.Providers, 0u);
    ASSERT_EQ(finish(*c), DATA_AVAILABLE);
    EXPECT_EQ(c->completenessCount(), 1u);
    dispose(c);
  }
}

// The controller overruns task cycles in the middle of the recording: the ring still fills its
// rows, over a longer span; the sample slots without a row are counted, the gap measured, and one
// warning names the provider with both.
TEST_F(CompletenessTest, OverrunCyclesAreCountedAndLoggedOnce) {
  struct Case {
    float sampleTime;
    uint32_t skipped;
    Figures figures;
    const char* text;
  } const cases[] = {
      {0.0f, 5, {17, 12, 5, 6000}, "'LocalTracer' missed 5 cycle(s) of 1000 us, largest gap 6000 us"},
      // At three cycles per row, four overrun cycles delay one row by a slot and a third.
      {0.003f, 4, {5, 4, 1, 7000}, "'LocalTracer' missed 1 cycle(s) of 3000 us, largest gap 7000 us"},
      // One overrun cycle only delays a row by a third of its slot: nothing is missed.
      {0.003f, 1, {4, 4, 0, 4000}, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.sampleTime << " s, " << k.skipped << " cycles overrun");
    boot();
    TraceConfig* c = recording(0.01f, 0.0f, k.sampleTime);
    const size_t entries = rt().logbooks().entries("$diag").size();
    ASSERT_STATUS(c->activateTrace(), OVTRACE_S_OK);
    rt().runCycles(1, 4);
    rt().skipCycles(1, k.skipped);
    ASSERT_EQ(finish(*c), DATA_AVAILABLE);
    Trace::Completeness f;
    ASSERT_TRUE(c->completeness(0, f));
    EXPECT_TRUE(f == k.figures) << Shown(f);
    EXPECT_EQ(c->samples()->sampleCount, k.figures.recorded);
    const std::vector<sim::LogEntry> missed = missedEntries();
    if (k.text == nullptr) {
      EXPECT_TRUE(missed.empty());
      EXPECT_EQ(rt().logbooks().entries("$diag").size(), entries);
    } else {
      ASSERT_EQ(missed.size(), 1u);
      EXPECT_EQ(missed[0].text(), k.text);
      EXPECT_EQ(missed[0].severity, 2u) << "a warning";
      EXPECT_EQ(missed[0].objectName, "OvTrace");
      EXPECT_EQ(rt().logbooks().entries("$diag").size(), entries + 1);
    }
    dispose(c);
  }
}

// A stop before the trigger with no rows kept before it: no block, a failed recording, and
// figures that say nothing was recorded and nothing missed.
TEST_F(CompletenessTest, NothingRecordedHasEmptyFiguresAndNoEntry) {
  int32_t* counter = declare<int32_t>("Task1:cycle", Iec::DINT);
  rt().addProgram(
      1, [counter] { ++*counter; }, 10);
  TraceConfig* c = makeConfig(0.01f, 0.002f);
  LocalTracer* t = tracerOf(*c);
  ASSERT_STATUS(t->addDataPoint("Task1:cycle"), OVTRACE_S_OK);
  ASSERT_STATUS(t->addStartTrigger("Task1:cycle", Trace::Trigger(ABOVE_THRESHOLD, 1000.0f, 0.0f)), OVTRACE_S_OK);
  ASSERT_STATUS(c->activateTrace(), OVTRACE_S_OK);
  rt().runCycles(1, 4);
  t->signalState(nullptr, PROCESS_DATA);
  EXPECT_EQ(finish(*c), RECORD_FAILURE);
  EXPECT_EQ(c->samples(), nullptr);
  Trace::Completeness f;
  ASSERT_TRUE(c->completeness(0, f));
  EXPECT_TRUE(f == (Figures{0, 0, 0, 0})) << Shown(f);
  EXPECT_EQ(f.sampleTimeUsec, 1000u);
  EXPECT_TRUE(missedEntries().empty());
  dispose(c);
}

// What the function refuses, and the front end's recording (Ident 0): none before the trace
// object held one, and not from a cyclic task.
TEST_F(CompletenessTest, TheFunctionRefusesWhatItCannotRead) {
  OvTraceCompletenessType out;
  EXPECT_STATUS(OvTraceDataCompleteness(1234, 0, &out), OVTRACE_E_INVALID_IDENT);
  EXPECT_EQ(out.Providers, 0u);
  EXPECT_STATUS(OvTraceDataCompleteness(1234, 0, nullptr), OVTRACE_E_NULL_POINTER);
  EXPECT_STATUS(OvTraceDataCompleteness(0, 0, &out), OVTRACE_E_NOT_AVAILABLE);

  TraceConfig* c = recording(0.01f);
  EXPECT_STATUS(OvTraceDataCompleteness(IdentOf(c), 0, &out), OVTRACE_E_NOT_AVAILABLE);
  Status fromCycle = 0;
  rt().addProgram(1, [&] { fromCycle = OvTraceDataCompleteness(0, 0, &out); });
  rt().runCycles(1, 1);
  EXPECT_STATUS(fromCycle, OVTRACE_E_INVALID_IDENT);
  dispose(c);
}

}  // namespace
