// Completeness of a recording that mixes variables and a drive axis, on the stepped clock: each
// provider has its own figures. Overrun task cycles cost the variable tracer rows, not the drive,
// which samples in its own cycle; an axis whose result holds no rows has figures that say so.
#include <gtest/gtest.h>

#include <string.h>

#include <optional>
#include <string>
#include <vector>

#include <ovtrace/OvTraceCompleteness.h>
#include <rtapi/DvxDrv.h>
#include <sim/Controller.h>
#include <sim/DriveBus.h>
#include <sim/Logbooks.h>
#include <sim/Variables.h>

#include "engine/Completeness.h"
#include "engine/ITraceItem.h"
#include "engine/SampleBlock.h"
#include "engine/TraceConfig.h"
#include "engine/Trigger.h"
#include "module/ModuleEntry.h"
#include "support/StatusExpect.h"

namespace {

class DriveCompletenessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::Options options;
    options.calendarStartUs = 1735603200000000;
    rt_.emplace(options);
    ASSERT_TRUE(rt_->loadDriveDriver(OVDRIVE_MODULE_PATH)) << rt_->driveDriverError();
    ASSERT_EQ(module_ctor(0), 0);
    rt_->driveBus().addDrive("Drive1", {sim::DriveAxis::servoAxis()});
    counter_ = rt_->variables().declareAs<int32_t>("gCycle", sim::Iec::DINT);
    rt_->addProgram(
        1, [this] { ++*counter_; }, 10);
    config_ = TraceConfig::CreateObject("mixed");
    ASSERT_STATUS(config_->setRecordTiming(0.05f, 0.0f), OVTRACE_S_OK);
    ASSERT_STATUS(config_->setConfigParam(ovTRACE_DRIVOX_SAMPLE_TIME, 0.002f), OVTRACE_S_OK);
    for (const char* name : {"gCycle", "*DVX:Drive1:101"}) {
      TraceConfig::IProvider* p = nullptr;
      ASSERT_STATUS(config_->determineProvider(p, name), OVTRACE_S_OK);
      ASSERT_STATUS(p->addDataPoint(name), OVTRACE_S_OK) << name;
    }
    TraceConfig::IProvider* p = nullptr;
    ASSERT_STATUS(config_->determineProvider(p, "gCycle"), OVTRACE_S_OK);
    ASSERT_STATUS(p->addStartTrigger("gCycle", Trace::Trigger(ABOVE_THRESHOLD, -1.0f, 0.0f)), OVTRACE_S_OK);
  }
  void TearDown() override {
    if (config_ != nullptr) config_->release();
    rt_->runCycles(1, 2);
    module_dtor(0);
    rt_.reset();
  }

  OvTraceRecorderStateEnum finish() {
    rt_->runUntil([&] { return config_->isDataAvailable() || config_->state() >= CONFIGURE_FAILED; }, 1000000);
    return config_->state();
  }
  std::vector<Trace::Completeness> figures() const {
    std::vector<Trace::Completeness> out(config_->completenessCount());
    for (size_t i = 0; i < out.size(); ++i) EXPECT_TRUE(config_->completeness(i, out[i]));
    return out;
  }
  const Trace::Completeness* of(const std::vector<Trace::Completeness>& all, const char* provider) const {
    for (const Trace::Completeness& f : all)
      if (strcmp(f.provider, provider) == 0) return &f;
    ADD_FAILURE() << "no figures of " << provider;
    return nullptr;
  }
  std::vector<sim::LogEntry> missedEntries() {
    std::vector<sim::LogEntry> found;
    for (const sim::LogEntry& e : rt_->logbooks().entries("$diag"))
      if (e.text().find("missed") != std::string::npos) found.push_back(e);
    return found;
  }

  std::optional<sim::Controller> rt_;
  int32_t* counter_ = nullptr;
  TraceConfig* config_ = nullptr;
};

TEST_F(DriveCompletenessTest, OverrunCyclesCostTheVariablesRowsNotTheDrives) {
  struct Case {
    uint32_t skipped;
    uint32_t variableRows, variableExpected, variableMissed;
    uint64_t variableGap;
  } const cases[] = {{0, 52, 52, 0, 1000}, {7, 52, 59, 7, 8000}};
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.skipped << " cycles overrun");
    ASSERT_STATUS(config_->activateTrace(), OVTRACE_S_OK);
    rt_->runCycles(1, 10);
    rt_->skipCycles(1, k.skipped);
    ASSERT_EQ(finish(), DATA_AVAILABLE);
    const std::vector<Trace::Completeness> all = figures();
    ASSERT_EQ(all.size(), 2u);
    const Trace::Completeness* variables = of(all, "LocalTracer");
    const Trace::Completeness* axis = of(all, "Drive1_Axis1");
    ASSERT_TRUE(variables != nullptr && axis != nullptr);
    EXPECT_EQ(variables->recordedRows, k.variableRows);
    EXPECT_EQ(variables->expectedRows, k.variableExpected);
    EXPECT_EQ(variables->missedCycles, k.variableMissed);
    EXPECT_EQ(variables->largestGapUsec, k.variableGap);
    EXPECT_EQ(variables->sampleTimeUsec, 1000u);
    // The drive's 50 rows of 2 ms, whole.
    EXPECT_EQ(axis->recordedRows, 25u);
    EXPECT_EQ(axis->expectedRows, 25u);
    EXPECT_EQ(axis->missedCycles, 0u);
    EXPECT_EQ(axis->largestGapUsec, 2000u);
    EXPECT_EQ(axis->sampleTimeUsec, 2000u);

    const std::vector<sim::LogEntry> missed = missedEntries();
    if (k.variableMissed == 0) {
      EXPECT_TRUE(missed.empty());
    } else {
      ASSERT_EQ(missed.size(), 1u);
      EXPECT_EQ(missed[0].text(), "'LocalTracer' missed 7 cycle(s) of 1000 us, largest gap 8000 us");
    }
    rt_->logbooks().clear("$diag");
  }
}

// An axis whose channel record holds no rows makes no block, but its figures say so.
TEST_F(DriveCompletenessTest, AnAxisWithoutRowsHasEmptyFigures) {
  rt_->driveBus().setResultEditor([](std::vector<uint8_t>& data) {
    DVXDRV_RESULT_HEADER header;
    memcpy(&header, data.data(), sizeof header);
    DVXDRV_RESULT_CHANNEL record;
    memcpy(&record, data.data() + header.firstRecord, sizeof record);
    record.count = 0;
    memcpy(data.data() + header.firstRecord, &record, sizeof record);
    data.resize(header.firstRecord + sizeof record);
  });
  ASSERT_STATUS(config_->activateTrace(), OVTRACE_S_OK);
  ASSERT_EQ(finish(), DATA_AVAILABLE);
  int blocks = 0;
  for (const Trace::SampleBlock* b = config_->samples(); b != nullptr; b = b->nextBlock()) ++blocks;
  EXPECT_EQ(blocks, 1) << "the variables' block only";
  const std::vector<Trace::Completeness> all = figures();
  ASSERT_EQ(all.size(), 2u);
  const Trace::Completeness* axis = of(all, "Drive1_Axis1");
  ASSERT_NE(axis, nullptr);
  EXPECT_EQ(axis->recordedRows, 0u);
  EXPECT_EQ(axis->expectedRows, 0u);
  EXPECT_EQ(axis->missedCycles, 0u);
  EXPECT_EQ(axis->largestGapUsec, 0u);
  EXPECT_EQ(axis->sampleTimeUsec, 2000u);
  EXPECT_TRUE(missedEntries().empty());
}

}  // namespace
