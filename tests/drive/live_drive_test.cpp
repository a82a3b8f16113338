// The live reader on a recording that mixes a variable and a drive parameter: the drive's values
// reach the configuration only at the end, so before it the reader says so for the drive
// parameter while it hands out the variable's rows; after it both come from the result.
#include <gtest/gtest.h>

#include <vector>

#include <sim/DriveBus.h>

#include "engine/LiveReader.h"
#include "engine/SampleBlock.h"
#include "module/FbFixture.h"
#include "support/StatusExpect.h"

namespace fb_test {
namespace {

class LiveDrive : public FbTest {
 protected:
  void SetUp() override {
    FbTest::SetUp();
    ASSERT_TRUE(ctl().loadDriveDriver(OVDRIVE_MODULE_PATH)) << ctl().driveDriverError();
    sim::DriveAxis conveyor = sim::DriveAxis::servoAxis();
    conveyor.add(500, sim::DriveType::Udint, sim::ValueSource::counter());
    ctl().driveBus().addDrive("Conveyor", {conveyor});
    int32_t* counter = ctl().variables().declareAs<int32_t>("gCycle", sim::Iec::DINT);
    program_ = ctl().addProgram(
        1, [counter] { ++*counter; }, 10);
  }
  void TearDown() override {
    ctl().removeProgram(program_);
    FbTest::TearDown();
  }
  Status read(TraceConfig& c, const char* point, Trace::LiveResult& r) {
    values_.assign(1000, 0.0);
    times_.assign(1000, 0);
    Trace::LiveRequest q;
    q.dataPoint = point;
    q.maxCount = 1000;
    return Trace::LiveReader::Read(c, q, values_.data(), times_.data(), r);
  }

  uint32_t program_ = 0;
  std::vector<double> values_;
  std::vector<uint64_t> times_;
};

TEST_F(LiveDrive, DriveParameterIsNotAvailableUntilTheRecordingEnds) {
  TraceConfig* c = TraceConfig::CreateObject("live drive");
  ASSERT_NE(c, nullptr);
  ASSERT_STATUS(c->setRecordTiming(0.1f, 0.0f), OVTRACE_S_OK);
  for (const char* point : {"gCycle", "*DVX:Conveyor:500"}) {
    TraceConfig::IProvider* p = nullptr;
    ASSERT_STATUS(c->determineProvider(p, point), OVTRACE_S_OK);
    ASSERT_STATUS(p->addDataPoint(point), OVTRACE_S_OK);
  }
  ASSERT_STATUS(c->activateTrace(), OVTRACE_S_OK);
  ASSERT_TRUE(ctl().runUntil([&] { return c->state() == WAIT_START_TRIGGER; }, 100000));
  ctl().runCycles(1, 5);
  Trace::LiveResult r;
  EXPECT_STATUS(read(*c, "*DVX:Conveyor:500", r), OVTRACE_E_NOT_AVAILABLE);
  EXPECT_EQ(r.rows, 0u);
  ASSERT_STATUS(read(*c, "gCycle", r), OVTRACE_S_OK);
  EXPECT_GT(r.rows, 0u);

  ASSERT_STATUS(c->forceStart(), OVTRACE_S_OK);
  ctl().runCycles(1, 20);
  if (!c->isDataAvailable()) {
    EXPECT_STATUS(read(*c, "*DVX:Conveyor:500", r), OVTRACE_E_NOT_AVAILABLE);
  }
  ASSERT_TRUE(ctl().runUntil([&] { return c->isDataAvailable(); }, 2000000));
  // Now from the drive's block, time stamps and all, under the name the result gives the
  // parameter (the channel's, as the records object shows it).
  EXPECT_STATUS(read(*c, "*DVX:Conveyor:500", r), OVTRACE_E_NOT_FOUND);
  ASSERT_STATUS(read(*c, "*DVX:Conveyor_Axis1:500", r), OVTRACE_S_OK);
  ASSERT_GT(r.rows, 0u);
  const Trace::SampleBlock* drive = nullptr;
  for (const Trace::SampleBlock* b = c->samples(); b != nullptr; b = b->nextBlock())
    if (b->provider != c->provider(1)) drive = b;
  ASSERT_NE(drive, nullptr);
  EXPECT_EQ(r.rows, drive->sampleCount);
  EXPECT_EQ(times_[0], static_cast<uint64_t>(drive->row(0)->epochTime));
  c->release();
  ctl().runCycles(1, 3);
}

}  // namespace
}  // namespace fb_test
