// A recording that mixes PLC variables and servo-drive parameters, made by a PLC program with
// the function blocks against the simulated drive bus: a trigger on either side starts both
// providers, both deliver their blocks, the records of both are read back and saved as CSV.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <sim/DriveBus.h>
#include <sim/FileSystem.h>
#include <sim/Logbooks.h>

#include "drive/DrivoxTracer.h"
#include "engine/SampleBlock.h"
#include "module/FbFixture.h"
#include "support/StatusExpect.h"

namespace fb_test {
namespace {

class MixedRecording : public FbTest {
 protected:
  void SetUp() override {
    FbTest::SetUp();
    ASSERT_TRUE(ctl().loadDriveDriver(OVDRIVE_MODULE_PATH)) << ctl().driveDriverError();
    sim::DriveAxis conveyor = sim::DriveAxis::servoAxis();
    conveyor.add(500, sim::DriveType::Udint, sim::ValueSource::counter());
    ctl().driveBus().addDrive("Conveyor", {conveyor});
    counter_ = ctl().variables().declareAs<int32_t>("gCycle", sim::Iec::DINT);
    program_ = ctl().addProgram(
        1, [this] { ++*counter_; }, 10);
    folder_ = std::filesystem::temp_directory_path() / ("ovtrace-mixed-" + std::to_string(getpid()));
    ctl().files().addDevice("USER", folder_);
  }
  void TearDown() override {
    ctl().removeProgram(program_);
    FbTest::TearDown();
    std::filesystem::remove_all(folder_);
  }

  // Runs a block from the PLC task until it is done (or failed).
  template <class Block>
  Outputs run(Block& fb) {
    Outputs o;
    for (int n = 0; n < 100; ++n) {
      o = fb.call(true);
      if (o.done || o.error) break;
    }
    fb.call(false);
    return o;
  }

  int32_t* counter_ = nullptr;
  uint32_t program_ = 0;
  std::filesystem::path folder_;
};

TEST_F(MixedRecording, TriggerOnEitherSideRecordsBothProviders) {
  const struct {
    const char* what;
    const char* triggerPoint;
  } rows[] = {
      {"variable trigger", "gCycle"},
      {"drive trigger", "*DVX:Conveyor:500"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    CreateFb create(ctl(), Caller::Cyclic);
    while (!create->Done) create.call(true);
    const uint32_t ident = create->Ident;
    ASSERT_NE(ident, 0u);

    TimingFb timing(ctl(), Caller::Cyclic);
    timing->Ident = ident;
    timing->TotalRecordingTime = 0.1f;
    timing->TriggerOffsetTime = -0.02f;
    ASSERT_STATUS(run(timing).status, OVTRACE_S_OK);
    for (const char* name : {"gCycle", "*DVX:Conveyor:101", "*DVX:Conveyor:120", "*DVX:Conveyor:500"}) {
      DataPointFb point(ctl(), Caller::Cyclic);
      point->Ident = ident;
      SetName(*point, name);
      EXPECT_EQ(run(point).flags(), "D") << name;
    }
    TriggerFb trigger(ctl(), Caller::Cyclic);
    trigger->Ident = ident;
    SetName(*trigger, row.triggerPoint);
    trigger->Condition = ABOVE_THRESHOLD;
    // Some cycles after arming, on either clock: both count cycles of task class 1.
    trigger->Threshold = static_cast<float>(*counter_ + 200);
    trigger->Window = 0.0f;
    ASSERT_EQ(run(trigger).flags(), "D");

    RecorderFb recorder(ctl(), Caller::Cyclic);
    recorder->Ident = ident;
    for (int n = 0; n < 2000 && !recorder->DataAvailable; ++n) recorder.call(true);
    ASSERT_TRUE(recorder->DataAvailable) << "state " << recorder->RecorderState;
    EXPECT_EQ(recorder->RecorderState, DATA_AVAILABLE);

    // One block per provider, both triggered at the same moment within a drive cycle.
    TraceConfig* config = ConfigOf(ident);
    std::set<std::string> names;
    int blocks = 0;
    int64_t triggers[2] = {};
    for (const Trace::SampleBlock* b = config->samples(); b != nullptr; b = b->next, ++blocks) {
      ASSERT_LT(blocks, 2);
      EXPECT_GT(b->sampleCount, 50u);
      triggers[blocks] = b->triggerTime;
      for (uint32_t k = 0; k < b->dataPoints()->count; ++k) names.insert(b->dataPoints()->entry(k)->name);
    }
    EXPECT_EQ(blocks, 2);
    EXPECT_EQ(names, (std::set<std::string>{"gCycle", "*DVX:Conveyor_Axis1:101", "*DVX:Conveyor_Axis1:120",
                                            "*DVX:Conveyor_Axis1:500"}));
    EXPECT_LE(std::llabs(triggers[0] - triggers[1]), 2000) << "the drives and the variables saw one trigger";

    // Read back: every record of both blocks.
    ReadRecordsFb read(ctl(), Caller::Cyclic);
    read->Ident = ident;
    std::set<std::string> seen;
    for (int n = 0; n < 1000; ++n) {
      const Outputs o = read.call(true);
      read.call(false);
      ASSERT_FALSE(o.error) << std::hex << o.status;
      for (const OvTraceRecordType& r : read->Records)
        if (r.Name[0] != '\0') seen.insert(r.Name);
      if (read->EndOfData) break;
    }
    EXPECT_EQ(seen, names);

    // Saved: the index names both data files.
    SaveCsvFb save(ctl(), Caller::Cyclic);
    save->Ident = ident;
    strcpy(save->FileDevice, "USER");
    snprintf(save->FileName, sizeof save->FileName, "mixed%d", blocks);
    strcpy(save->ColumnSeparator, ";");
    strcpy(save->DecimalMark, ".");
    Outputs saved;
    for (int n = 0; n < 200; ++n) {
      saved = save.call(true);
      if (saved.done || saved.error) break;
      ctl().advance(1000);
    }
    EXPECT_EQ(saved.flags(), "D") << std::hex << saved.status;
    save.call(false);
    std::ifstream index(folder_ / (std::string(save->FileName) + ".csv"));
    std::string line;
    int lines = 0;
    while (std::getline(index, line)) ++lines;
    EXPECT_EQ(lines, 2);

    recorder.call(false);
    create.call(false);
    ctl().runCycles(1, 3);
  }
}

// The variable tracer's program does not start after the drives were handed their trace: the
// configuration ends in CONFIGURE_FAILED, the drives are told to cancel, and neither provider
// leaves a program or a recording behind.
TEST_F(MixedRecording, AProgramThatCannotStartFailsTheWholeConfiguration) {
  CreateFb create(ctl(), Caller::Cyclic);
  while (!create->Done) create.call(true);
  const uint32_t ident = create->Ident;
  ASSERT_NE(ident, 0u);
  TimingFb timing(ctl(), Caller::Cyclic);
  timing->Ident = ident;
  timing->TotalRecordingTime = 0.1f;
  ASSERT_STATUS(run(timing).status, OVTRACE_S_OK);
  for (const char* name : {"gCycle", "*DVX:Conveyor:500"}) {
    DataPointFb point(ctl(), Caller::Cyclic);
    point->Ident = ident;
    SetName(*point, name);
    EXPECT_EQ(run(point).flags(), "D") << name;
  }
  TraceConfig* config = ConfigOf(ident);
  ASSERT_NE(config, nullptr);
  auto* drive = static_cast<DrivoxTracer*>(config->provider(DrivoxTracer::kSlot));
  ASSERT_NE(drive, nullptr);

  // The drive tracer is applied first and starts its program; the variable tracer's is the
  // second.
  const size_t programs = ctl().programs().size();
  ctl().failNextProgramStart(2);
  RecorderFb recorder(ctl(), Caller::Cyclic);
  recorder->Ident = ident;
  Outputs o;
  for (int n = 0; n < 2000 && !o.error; ++n) o = recorder.call(true);
  EXPECT_TRUE(o.error);
  EXPECT_STATUS(o.status, OVTRACE_E_INTERNAL);
  EXPECT_EQ(config->state(), CONFIGURE_FAILED);
  ctl().runUntil([&] { return !drive->recording(); }, 1000000);
  EXPECT_FALSE(drive->recording());
  EXPECT_EQ(drive->state(), RECORD_ABORTED) << "the drives cancelled their trace";
  EXPECT_EQ(ctl().logbooks().texts("$diag"), std::vector<std::string>{"Starting PV trace-processing failed"});
  // The recorder block's caller program is the one new program; neither tracer's is left.
  EXPECT_EQ(ctl().programs().size(), programs + 1);

  recorder.call(false);
  create.call(false);
  ctl().runCycles(1, 3);
}

}  // namespace
}  // namespace fb_test
