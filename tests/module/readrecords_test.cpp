// The read-records block: walking samples of several blocks in batches of ten, the packed
// position, the end-of-data rules, the sample times, and the reader rule that keeps the blocks
// alive while they are read.
#include <algorithm>
#include <string>
#include <vector>

#include "engine/SampleBlock.h"
#include "module/FbFixture.h"
#include "support/BlockBuilder.h"

namespace fb_test {
namespace {

// Value of data point k in sample s, by the entry's type: BOOL for k % 5 == 1, LREAL for
// k % 5 == 3, DINT otherwise, so that slots of 4 and 8 bytes mix.
uint16_t TypeOf(uint32_t k) { return k % 5 == 1 ? IEC_TYPE_BOOL : k % 5 == 3 ? IEC_TYPE_LREAL : IEC_TYPE_DINT; }
int32_t IntValue(uint32_t s, uint32_t k) { return static_cast<int32_t>(1000 * s + k); }
double RealValue(uint32_t s, uint32_t k) { return s + k * 0.25; }  // exact in any precision
uint8_t BoolValue(uint32_t s, uint32_t k) { return (s + k) & 1; }

class ReadRecords : public FbTest {
 protected:
  void SetUp() override {
    FbTest::SetUp();
    for (int k = 0; k < 1030; ++k) names_.push_back("dp" + std::to_string(k));
    config_ = TraceConfig::CreateObject(nullptr);
    ASSERT_NE(config_, nullptr);
  }
  void TearDown() override {
    config_->release();
    FbTest::TearDown();
  }

  // Appends a block of rows samples of points data points, numbered from firstSample; row i is
  // taken at t0 + 1000 * i. nullTable: the rows carry no data-point table.
  void addBlock(uint32_t rows, uint32_t points, uint32_t firstSample, int64_t t0, int64_t trigger,
                bool nullTable = false) {
    std::vector<test::DataPoint> entries(points);
    for (uint32_t k = 0; k < points; ++k)
      entries[k] = {names_[k].c_str(), TypeOf(k), Trace::IecTypeElementSize(TypeOf(k))};
    test::BlockBuilder block(test::VariableBlocks(), entries, rows, trigger);
    for (uint32_t i = 0; i < rows; ++i) {
      const uint32_t s = firstSample + i;
      block.row(i, 7000 + s, t0 + 1000 * static_cast<int64_t>(i), !nullTable);
      for (uint32_t k = 0; k < points; ++k) {
        if (TypeOf(k) == IEC_TYPE_BOOL)
          block.value(k, BoolValue(s, k));
        else if (TypeOf(k) == IEC_TYPE_LREAL)
          block.value(k, RealValue(s, k));
        else
          block.value(k, IntValue(s, k));
      }
    }
    Trace::SampleBlock* made = block.release();
    ASSERT_NE(made, nullptr);
    config_->addSampleBlock(made);
  }

  // Checks records[0 .. n-1] against data points first .. first+n-1 of sample s, and that the
  // rest are all zero.
  void expectRecords(const struct OvTraceDataReadRecords& fb, uint32_t s, uint32_t first, uint32_t n) {
    for (uint32_t r = 0; r < 10; ++r) {
      SCOPED_TRACE("record " + std::to_string(r));
      const OvTraceRecordType& rec = fb.Records[r];
      if (r >= n) {
        static const OvTraceRecordType zero{};
        EXPECT_EQ(memcmp(&rec, &zero, sizeof zero), 0);
        continue;
      }
      const uint32_t k = first + r;
      EXPECT_EQ(std::string(rec.Name), names_[k]);
      EXPECT_EQ(rec.Type, TypeOf(k));
      ASSERT_NE(rec.Value, 0u);
      const void* value = reinterpret_cast<const void*>(static_cast<uintptr_t>(rec.Value));
      if (TypeOf(k) == IEC_TYPE_BOOL) {
        EXPECT_EQ(*static_cast<const uint8_t*>(value), BoolValue(s, k));
      } else if (TypeOf(k) == IEC_TYPE_LREAL) {
        EXPECT_EQ(*static_cast<const double*>(value), RealValue(s, k));
      } else {
        EXPECT_EQ(*static_cast<const int32_t*>(value), IntValue(s, k));
      }
    }
  }

  // One request: Execute low for a call, then rising.
  Outputs request(ReadRecordsFb& fb) {
    fb.call(false);
    return fb.call(true);
  }

  std::vector<std::string> names_;
  TraceConfig* config_ = nullptr;
};

TEST_F(ReadRecords, WalksAllSamplesOfAllBlocksInBatchesOfTen) {
  addBlock(2, 25, 0, 1500000, 1501000);  // samples 0 and 1, 25 data points each
  addBlock(2, 10, 2, -1, 0);             // samples 2 and 3, exactly 10 data points
  ReadRecordsFb fb(ctl(), Caller::Cyclic);
  fb->Ident = config_->ident();
  // Within the call even from a cyclic program: a held background processor delays nothing.
  holdProcessor();
  const struct {
    uint32_t sample, first, filled, position;
    bool endOfData;
  } steps[] = {
      {0, 0, 10, 10, false},
      {0, 10, 10, 20, false},
      {0, 20, 5, 1 << 10, false},
      {1, 0, 10, (1 << 10) + 10, false},
      {1, 10, 10, (1 << 10) + 20, false},
      {1, 20, 5, 2 << 10, false},
      {2, 0, 10, 3 << 10, false},
      {3, 0, 10, 4 << 10, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE("sample " + std::to_string(step.sample) + " from " + std::to_string(step.first));
    const Outputs o = request(fb);
    EXPECT_EQ(o.flags(), "D");
    EXPECT_STATUS(o.status, OVTRACE_S_OK);
    expectRecords(*fb, step.sample, step.first, step.filled);
    EXPECT_EQ(fb->Position, step.position);
    EXPECT_EQ(fb->EndOfData != 0, step.endOfData);
    EXPECT_EQ(fb->SiosTimeUsec, 7000 + step.sample);
  }
  // Past the end until Restart.
  for (int n = 0; n < 2; ++n) {
    const Outputs o = request(fb);
    EXPECT_EQ(o.flags(), "E");
    EXPECT_STATUS(o.status, OVTRACE_E_BEYOND_LAST_SAMPLE);
    EXPECT_TRUE(fb->EndOfData);
    EXPECT_EQ(fb->Position, 4u << 10);
    expectRecords(*fb, 0, 0, 0);
  }
  fb->Restart = 1;
  EXPECT_STATUS(request(fb).status, OVTRACE_S_OK);
  fb->Restart = 0;
  expectRecords(*fb, 0, 0, 10);
  EXPECT_EQ(fb->Position, 10u);
  EXPECT_FALSE(fb->EndOfData);
  releaseProcessor();
}

TEST_F(ReadRecords, ReportsTheSampleTimeInThreeForms) {
  addBlock(2, 3, 0, 1500000, 1501000);
  addBlock(1, 3, 2, -1, 0);  // a block without trigger leaves the recording's trigger time
  ReadRecordsFb fb(ctl(), Caller::NonCyclic);
  fb->Ident = config_->ident();
  const struct {
    uint32_t seconds, nanoseconds;
    double relative;
  } rows[] = {{1, 500000000, -0.001}, {1, 501000000, 0.0}, {0xFFFFFFFFu, 999999000, -1.501001}};
  for (const auto& row : rows) {
    ASSERT_STATUS(request(fb).status, OVTRACE_S_OK);
    EXPECT_EQ(fb->Seconds, row.seconds);
    EXPECT_EQ(fb->Nanoseconds, row.nanoseconds);
    EXPECT_DOUBLE_EQ(fb->RelativeTime, row.relative);
  }
}

TEST_F(ReadRecords, PositionsSkipToTheNextSampleWithDataPoints) {
  addBlock(1, 25, 0, 0, 0);       // sample 0
  addBlock(2, 4, 1, 0, 0, true);  // samples 1 and 2: rows without a table
  addBlock(1, 3, 3, 0, 0);        // sample 3
  ReadRecordsFb fb(ctl(), Caller::NonCyclic);
  fb->Ident = config_->ident();
  const struct {
    uint32_t from, sample, first, filled, position;
    bool endOfData;
  } rows[] = {
      {20, 0, 20, 5, 1 << 10, false},
      {30, 3, 0, 3, 4 << 10, true},                    // index past the count: over the rows without a table
      {1 << 10, 3, 0, 3, 4 << 10, true},               // a row without a table is skipped
      {0x80000000u | (3 << 10), 0, 0, 10, 10, false},  // bit 31 starts over
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.from);
    fb->Position = row.from;
    EXPECT_STATUS(request(fb).status, OVTRACE_S_OK);
    expectRecords(*fb, row.sample, row.first, row.filled);
    EXPECT_EQ(fb->Position, row.position);
    EXPECT_EQ(fb->EndOfData != 0, row.endOfData);
  }
  for (uint32_t beyond : {(3u << 10) + 3, 5u << 10}) {
    fb->Position = beyond;
    fb->EndOfData = 0;
    EXPECT_STATUS(request(fb).status, OVTRACE_E_BEYOND_LAST_SAMPLE);
    EXPECT_EQ(fb->Position, beyond);
    EXPECT_TRUE(fb->EndOfData);
  }
}

TEST_F(ReadRecords, EntriesBeyondThePositionRangeAreNeverDelivered) {
  addBlock(1, 1030, 0, 0, 0);  // the index bits address entries 0 to 1023 only
  ReadRecordsFb fb(ctl(), Caller::NonCyclic);
  fb->Ident = config_->ident();
  fb->Position = 1020;
  EXPECT_STATUS(request(fb).status, OVTRACE_S_OK);
  expectRecords(*fb, 0, 1020, 4);
  EXPECT_EQ(fb->Position, 1u << 10) << "the index never spills into the sample number";
  EXPECT_TRUE(fb->EndOfData);
}

TEST_F(ReadRecords, EmptyConfigurationsAndInvalidIdents) {
  ReadRecordsFb fb(ctl(), Caller::Cyclic);
  fb->Ident = config_->ident();
  fb->Position = 0x1234;
  fb.expectCycles({{true, "E", OVTRACE_E_NOT_AVAILABLE}, {true, "E", OVTRACE_E_NOT_AVAILABLE}, {false, "-", 0}});
  EXPECT_TRUE(fb->EndOfData);
  EXPECT_EQ(fb->Position, 0x1234u) << "unchanged";
  fb->Restart = 1;
  fb.expectCycles({{true, "E", OVTRACE_E_NOT_AVAILABLE}});
  EXPECT_EQ(fb->Position, 0u);

  for (uint8_t endOfData : {0, 1}) {
    ReadRecordsFb bad(ctl(), Caller::NonCyclic);
    bad->Ident = 4095;
    bad->Position = 0x1234;
    bad->EndOfData = endOfData;
    memset(bad->Records, 0x5A, sizeof bad->Records);
    bad.expectCycles({{true, "E", OVTRACE_E_INVALID_IDENT}});
    EXPECT_EQ(bad->Position, 0u);
    EXPECT_EQ(bad->EndOfData, endOfData);
    expectRecords(*bad, 0, 0, 0);
  }
}

TEST_F(ReadRecords, ActivationIsRefusedWhileTheBlocksAreRead) {
  addBlock(1, 3, 0, 0, 0);
  const Trace::SampleBlock* blocks = config_->samples();
  ASSERT_TRUE(config_->acquireSampleReader());
  // A configuration without providers would report nothing to record; the reader comes first.
  EXPECT_STATUS(config_->activateTrace(), OVTRACE_E_RECORDER_STATE);
  EXPECT_EQ(config_->samples(), blocks);
  ReadRecordsFb fb(ctl(), Caller::NonCyclic);
  fb->Ident = config_->ident();
  EXPECT_STATUS(request(fb).status, OVTRACE_S_OK) << "readers share the blocks";
  EXPECT_EQ(config_->sampleReaderCount(), 1);
  config_->releaseSampleReader();
  EXPECT_STATUS(config_->activateTrace(), OVTRACE_E_NOTHING_TO_RECORD);
  EXPECT_EQ(config_->samples(), nullptr) << "discarded once no reader holds them";
  EXPECT_EQ(config_->sampleReaderCount(), 0);
  EXPECT_STATUS(request(fb).status, OVTRACE_E_NOT_AVAILABLE);
}

// A request reads on where the last one of the instance stopped; whatever happens between two
// requests, it delivers what the Position in the instance names, in the blocks the configuration
// has now.
TEST_F(ReadRecords, ReadingOnAfterChangesBetweenRequests) {
  enum class Between { Nothing, PositionMoved, RecordsOverwritten, AnotherInstanceRead, NewRecording };
  const struct {
    const char* name;
    Between between;
  } cases[] = {{"nothing", Between::Nothing},
               {"the program moved the position back", Between::PositionMoved},
               {"the program overwrote the records", Between::RecordsOverwritten},
               {"another instance read the same blocks", Between::AnotherInstanceRead},
               {"a new recording took the place of the old one", Between::NewRecording}};
  constexpr uint32_t kPoints = 25, kRows = 3, kBlocks = 3;
  // Three blocks of three samples; the values and times are made from base + the sample number.
  auto record = [&](uint32_t base) {
    if (config_->samples() != nullptr) {
      ASSERT_STATUS(config_->activateTrace(), OVTRACE_E_NOTHING_TO_RECORD);  // discards the blocks
    }
    for (uint32_t b = 0; b < kBlocks; ++b)
      addBlock(kRows, kPoints, base + b * kRows, 1500000 + 1000000 * int64_t{base} + 10000 * b, 1501000);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t base = 0;
    record(base);
    ReadRecordsFb fb(ctl(), Caller::NonCyclic);
    fb->Ident = config_->ident();
    for (int step = 0; step < 60; ++step) {
      if (step == 3 || step == 7) {  // at the start of a row, and within one
        switch (c.between) {
          case Between::Nothing:
            break;
          case Between::PositionMoved:
            fb->Position = 20;
            break;
          case Between::RecordsOverwritten:
            memset(fb->Records, 0x5A, sizeof fb->Records);
            break;
          case Between::AnotherInstanceRead: {
            ReadRecordsFb other(ctl(), Caller::NonCyclic);
            other->Ident = config_->ident();
            for (int n = 0; n < 4; ++n) EXPECT_STATUS(request(other).status, OVTRACE_S_OK);
            break;
          }
          case Between::NewRecording:
            record(base += 1000);
            break;
        }
      }
      const uint32_t sample = fb->Position >> 10, first = fb->Position & 1023;
      SCOPED_TRACE("sample " + std::to_string(sample) + " from " + std::to_string(first));
      ASSERT_STATUS(request(fb).status, OVTRACE_S_OK);
      const uint32_t filled = std::min(10u, kPoints - first);
      expectRecords(*fb, base + sample, first, filled);
      EXPECT_EQ(fb->SiosTimeUsec, 7000 + base + sample);
      EXPECT_EQ(fb->Position, first + filled < kPoints ? (sample << 10) + first + filled : (sample + 1) << 10);
      if (fb->EndOfData) {
        EXPECT_EQ(sample, kRows * kBlocks - 1);
        break;
      }
    }
    EXPECT_TRUE(fb->EndOfData);
  }
}

// A PLC program builds a configuration with the blocks, records until DataAvailable and reads
// the samples back, each block called once per cycle as PLC code calls it.
class PlcRecording : public FbTest {};

TEST_F(PlcRecording, CreateConfigureRecordAndReadBack) {
  const unsigned alreadyLive = liveItems();  // the published trace object's configuration
  int32_t* counter = ctl().variables().declareAs<int32_t>("gCounter", sim::Iec::DINT);
  float* half = ctl().variables().declareAs<float>("Task1:half", sim::Iec::REAL);
  ctl().addProgram(
      1,
      [&] {
        ++*counter;
        *half = static_cast<float>(*counter) / 2.0f;
      },
      10);

  struct Plc {
    struct OvTraceConfigCreate create;
    struct OvTraceConfigSetTiming timing;
    struct OvTraceConfigAddDataPoint points[2];
    struct OvTraceConfigAddStartTrigger trigger;
    struct OvTraceRecorder recorder;
    struct OvTraceDataReadRecords read;
    int step;         // 7: the program lets the configuration go
    uint32_t failed;  // status of a failed block
    unsigned point;
  };
  auto plc = std::make_unique<Plc>();
  memset(plc.get(), 0, sizeof(Plc));
  struct Sample {
    double relative;
    int32_t counter;
    float half;
  };
  std::vector<Sample> samples;

  ctl().addProgram(1, [&] {
    Plc& p = *plc;
    if (p.step == 7) {
      p.recorder.Execute = 0;
      OvTraceRecorder(&p.recorder);
      p.create.Execute = 0;
      OvTraceConfigCreate(&p.create);
      return;
    }
    p.create.Execute = 1;
    OvTraceConfigCreate(&p.create);
    const uint32_t ident = p.create.Ident;
    switch (p.step) {
      case 0:
        if (p.create.Done) p.step = 1;
        break;
      case 1:
        p.timing.Ident = ident;
        p.timing.TotalRecordingTime = 0.02f;
        p.timing.TriggerOffsetTime = -0.005f;
        p.timing.Execute = 1;
        OvTraceConfigSetTiming(&p.timing);
        if (p.timing.Error) p.failed = static_cast<uint32_t>(p.timing.Status);
        if (p.timing.Done) p.step = 2;
        break;
      case 2: {
        struct OvTraceConfigAddDataPoint& dp = p.points[p.point];
        dp.Ident = ident;
        strcpy(dp.DataPoint, p.point == 0 ? "gCounter" : "Task1:half");
        dp.Execute = 1;
        OvTraceConfigAddDataPoint(&dp);
        if (dp.Error) p.failed = static_cast<uint32_t>(dp.Status);
        if (dp.Done && ++p.point == 2) p.step = 3;
        break;
      }
      case 3:
        p.trigger.Ident = ident;
        strcpy(p.trigger.DataPoint, "gCounter");
        p.trigger.Condition = ABOVE_THRESHOLD;
        p.trigger.Threshold = 50.0f;
        p.trigger.Execute = 1;
        OvTraceConfigAddStartTrigger(&p.trigger);
        if (p.trigger.Error) p.failed = static_cast<uint32_t>(p.trigger.Status);
        if (p.trigger.Done) p.step = 4;
        break;
      default:
        break;
    }
    if (p.step >= 4) {
      p.recorder.Ident = ident;
      p.recorder.Execute = 1;
      OvTraceRecorder(&p.recorder);
      if (p.recorder.Error) p.failed = static_cast<uint32_t>(p.recorder.Status);
      if (p.step == 4 && p.recorder.DataAvailable) p.step = 5;
    }
    if (p.step == 5) {
      p.read.Ident = ident;
      p.read.Execute = !p.read.Execute;
      OvTraceDataReadRecords(&p.read);
      if (p.read.Error) p.failed = static_cast<uint32_t>(p.read.Status);
      if (p.read.Execute && p.read.Done) {
        // The values are read after the call, straight from the sample block.
        const OvTraceRecordType* r = p.read.Records;
        Sample s{p.read.RelativeTime, 0, 0.0f};
        for (int k = 0; k < 2; ++k) {
          const void* v = reinterpret_cast<const void*>(static_cast<uintptr_t>(r[k].Value));
          if (strcmp(r[k].Name, "gCounter") == 0 && r[k].Type == IEC_TYPE_DINT)
            s.counter = *static_cast<const int32_t*>(v);
          if (strcmp(r[k].Name, "Task1:half") == 0 && r[k].Type == IEC_TYPE_REAL)
            s.half = *static_cast<const float*>(v);
        }
        samples.push_back(s);
        if (p.read.EndOfData) p.step = 6;
      }
    }
  });

  ASSERT_TRUE(ctl().runUntil([&] { return plc->step == 6 || plc->failed != 0; }, 5000000))
      << "stopped in step " << plc->step;
  ASSERT_EQ(plc->failed, 0u) << std::hex << plc->failed << " in step " << std::dec << plc->step;
  EXPECT_EQ(plc->recorder.RecorderState, DATA_AVAILABLE);

  // 20 ms at the 1 ms cycle of task class 1 fill a ring of 22 rows; 5 ms (and the 100 us margin)
  // before the trigger keep 6 of them from before the counter first rose above 50.
  ASSERT_EQ(samples.size(), 22u);
  size_t triggerRow = samples.size();
  for (size_t i = 0; i < samples.size(); ++i) {
    SCOPED_TRACE(i);
    if (i > 0) {
      EXPECT_EQ(samples[i].counter, samples[i - 1].counter + 1);
    }
    EXPECT_EQ(samples[i].half, static_cast<float>(samples[i].counter) / 2.0f);
    if (samples[i].counter == 51) triggerRow = i;
  }
  ASSERT_EQ(triggerRow, 6u);
  EXPECT_NEAR(samples[triggerRow].relative, 0.0, 0.0005);
  EXPECT_NEAR(samples.back().relative - samples.front().relative, 0.021, 0.0005);

  const unsigned items = liveItems();
  plc->step = 7;
  ctl().runCycles(1, 2);
  EXPECT_LT(liveItems(), items) << "the configuration ends with its blocks";
  EXPECT_EQ(liveItems(), alreadyLive);
}

}  // namespace
}  // namespace fb_test
