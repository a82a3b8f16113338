// Results of the simulated driver, edited as a hostile or broken driver would write them: ParIDs
// the recording did not ask for, nonsensical times and columns without a name. Nothing of such a
// result stays on the module heap, and what the tracer could not take is logged.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <rtapi/DvxDrv.h>
#include <sim/Controller.h>
#include <sim/DriveBus.h>
#include <sim/Logbooks.h>

#include "drive/DrivoxTracer.h"
#include "engine/ITraceItem.h"
#include "engine/SampleBlock.h"
#include "engine/TraceConfig.h"
#include "module/ModuleEntry.h"
#include "support/StatusExpect.h"

namespace {

// The channel records of a result module's data, for an editor to change in place.
std::vector<DVXDRV_RESULT_CHANNEL*> Channels(std::vector<uint8_t>& data) {
  std::vector<DVXDRV_RESULT_CHANNEL*> out;
  DVXDRV_RESULT_HEADER header;
  memcpy(&header, data.data(), sizeof header);
  size_t at = header.firstRecord;
  for (size_t name = sizeof header; name < header.firstRecord && data[name] != 0; name += DVXDRV_RESULT_NAME_SIZE) {
    auto* record = reinterpret_cast<DVXDRV_RESULT_CHANNEL*>(data.data() + at);
    out.push_back(record);
    uint32_t rowBytes = 0;
    for (const DVXDRV_RESULT_ENTRY& e : record->entries)
      if (e.parId != 0) rowBytes += e.dataType == DVXDRV_TYPE_LREAL ? 8 : 4;
    at += sizeof *record + size_t{record->count} * rowBytes;
  }
  return out;
}

class DriveResultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::Options options;
    options.calendarStartUs = 1735603200000000;
    rt_.emplace(options);
    ASSERT_TRUE(rt_->loadDriveDriver(OVDRIVE_MODULE_PATH)) << rt_->driveDriverError();
    ASSERT_EQ(module_ctor(0), 0);
    bus().addDrive("Drive1", {sim::DriveAxis::servoAxis(), sim::DriveAxis::servoAxis()});
    bus().setFinishAtStart(true);
    SetUpConfig();
  }
  // A configuration recording three ParIDs of axis 1.
  void SetUpConfig() {
    config_ = TraceConfig::CreateObject("drive");
    ASSERT_STATUS(config_->setRecordTiming(0.01f, 0.0f), OVTRACE_S_OK);
    for (const char* name : {"*DVX:Drive1:101", "*DVX:Drive1:102", "*DVX:Drive1:120"}) {
      TraceConfig::IProvider* p = nullptr;
      ASSERT_STATUS(config_->determineProvider(p, name), OVTRACE_S_OK);
      ASSERT_STATUS(p->addDataPoint(name), OVTRACE_S_OK) << name;
    }
  }
  void TearDown() override {
    if (config_ != nullptr) config_->release();
    rt_->runCycles(1, 2);
    module_dtor(0);
    rt_.reset();
  }
  sim::Controller& rt() { return *rt_; }
  sim::DriveBus& bus() { return rt_->driveBus(); }

  // One recording to its collected result; the configuration's state afterwards.
  OvTraceRecorderStateEnum record() {
    const Status s = config_->activateTrace();
    EXPECT_GE(s, 0) << test::StatusText(s);
    rt().runUntil([&] { return config_->isDataAvailable() || config_->state() >= CONFIGURE_FAILED; }, 200000);
    return config_->state();
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const Trace::SampleBlock* b = config_->samples(); b != nullptr; b = b->next) {
      const Trace::DataPointTable* t = b->dataPoints();
      for (uint32_t k = 0; k < t->count; ++k) out.push_back(t->entry(k)->name != nullptr ? t->entry(k)->name : "");
    }
    return out;
  }
  std::vector<sim::LogEntry> diag() { return rt().logbooks().entries("$diag"); }

  std::optional<sim::Controller> rt_;
  TraceConfig* config_ = nullptr;
};

const std::vector<std::string> kAsked = {"*DVX:Drive1_Axis1:101", "*DVX:Drive1_Axis1:102", "*DVX:Drive1_Axis1:120"};

// A result as the recording asked for it: named columns and no logbook entry.
TEST_F(DriveResultsTest, AnUneditedResultIsTakenWhole) {
  ASSERT_EQ(record(), DATA_AVAILABLE);
  EXPECT_EQ(names(), kAsked);
  EXPECT_TRUE(diag().empty());
}

// Results naming ParIDs the recording did not ask for, new ones each time: the columns stay
// without a name (one logbook entry per result says so), and the module heap holds after every
// result what it held after the first; the configuration's end frees the rest.
TEST_F(DriveResultsTest, ForeignParIdsLeaveNothingOnTheHeap) {
  // The level of a configuration that lived and recorded once, without edits: the names it
  // interned stay in the pool.
  ASSERT_EQ(record(), DATA_AVAILABLE);
  config_->release();
  rt().runCycles(1, 2);
  const int64_t level = rt().heap().blocksInUse();
  SetUpConfig();

  std::atomic<uint16_t> base{1000};
  bus().setResultEditor([&](std::vector<uint8_t>& data) {
    for (DVXDRV_RESULT_CHANNEL* c : Channels(data)) {
      for (uint16_t k = 0; k < DVXDRV_RESULT_ENTRIES && c->entries[k].parId != 0; ++k)
        c->entries[k].parId = static_cast<uint16_t>(base.load() + k);
    }
  });
  ASSERT_EQ(record(), DATA_AVAILABLE);
  const int64_t blocks = rt().heap().blocksInUse();
  const int64_t bytes = rt().heap().bytesInUse();
  for (int n = 2; n <= 6; ++n) {
    SCOPED_TRACE("result " + std::to_string(n));
    base += 10;
    rt().logbooks().clear("$diag");
    ASSERT_EQ(record(), DATA_AVAILABLE);
    EXPECT_EQ(rt().heap().blocksInUse(), blocks);
    EXPECT_EQ(rt().heap().bytesInUse(), bytes);
    EXPECT_EQ(names(), std::vector<std::string>(3, ""));
    ASSERT_EQ(diag().size(), 1u);
    EXPECT_STATUS(diag()[0].eventId, OVTRACE_E_NOT_AVAILABLE);
    EXPECT_EQ(diag()[0].text(), "Drive result 'Drive1_Axis1': 3 column(s) unnamed, ParID " +
                                    std::to_string(base.load()) + " not asked for");
  }
  // A ParID asked for keeps its name among foreign ones.
  bus().setResultEditor([&](std::vector<uint8_t>& data) { Channels(data)[0]->entries[1].parId = 4000; });
  ASSERT_EQ(record(), DATA_AVAILABLE);
  EXPECT_EQ(names(), (std::vector<std::string>{kAsked[0], "", kAsked[2]}));

  config_->release();
  config_ = nullptr;
  rt().runCycles(1, 2);
  EXPECT_EQ(ITraceItem::TrackedCount(), 0u);
  EXPECT_EQ(rt().heap().blocksInUse(), level);
}

// Hostile results: what the tracer cannot take as the driver wrote it is dropped, and the
// logbook says what. Texts fit the logbook's 79 characters.
TEST_F(DriveResultsTest, HostileTimesAndUnnamedColumnsAreLogged) {
  using Edit = std::function<void(std::vector<uint8_t>&)>;
  const auto onRecord = [](std::function<void(DVXDRV_RESULT_CHANNEL&)> f) -> Edit {
    return [f](std::vector<uint8_t>& data) { f(*Channels(data)[0]); };
  };
  struct Case {
    const char* what;
    Edit edit;
    OvTraceRecorderStateEnum state;
    std::vector<std::string> names;  // of the block, when there is one
    std::string entry;               // the one logbook entry, event id OVTRACE_E_NOT_AVAILABLE
    bool triggerAtFirstRow = false;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<Case> cases = {
      {"sample time 0",
       onRecord([](DVXDRV_RESULT_CHANNEL& c) { c.sampleTime = 0.0f; }),
       RECORD_FAILURE,
       {},
       "Drive result data unusable: sample time out of range ('Drive1_Axis1')"},
      {"sample time below the 5 us step",
       onRecord([](DVXDRV_RESULT_CHANNEL& c) { c.sampleTime = 1e-7f; }),
       RECORD_FAILURE,
       {},
       "Drive result data unusable: sample time out of range ('Drive1_Axis1')"},
      {"sample time not a number",
       onRecord([nan](DVXDRV_RESULT_CHANNEL& c) { c.sampleTime = nan; }),
       RECORD_FAILURE,
       {},
       "Drive result data unusable: sample time out of range ('Drive1_Axis1')"},
      {"start offset not a number", onRecord([nan](DVXDRV_RESULT_CHANNEL& c) { c.startOffset = nan; }), DATA_AVAILABLE,
       kAsked, "Drive result 'Drive1_Axis1': unusable start offset dropped, trigger at 1st row", true},
      {"start offset infinite", onRecord([inf](DVXDRV_RESULT_CHANNEL& c) { c.startOffset = -inf; }), DATA_AVAILABLE,
       kAsked, "Drive result 'Drive1_Axis1': unusable start offset dropped, trigger at 1st row", true},
      {"start offset of years", onRecord([](DVXDRV_RESULT_CHANNEL& c) { c.startOffset = 1e9f; }), DATA_AVAILABLE,
       kAsked, "Drive result 'Drive1_Axis1': unusable start offset dropped, trigger at 1st row", true},
      {"axis not recorded",
       [](std::vector<uint8_t>& data) { data[sizeof(DVXDRV_RESULT_HEADER) + 11] = '2'; },
       DATA_AVAILABLE,
       {"", "", ""},
       "Drive result 'Drive1_Axis2': axis not recorded, 3 column(s) unnamed"},
      {"ParID 65535",
       onRecord([](DVXDRV_RESULT_CHANNEL& c) { c.entries[2].parId = 0xFFFF; }),
       DATA_AVAILABLE,
       {kAsked[0], kAsked[1], ""},
       "Drive result 'Drive1_Axis1': 1 column(s) unnamed, ParID 65535 not asked for"},
      {"channel name with control bytes",
       [](std::vector<uint8_t>& data) { data[sizeof(DVXDRV_RESULT_HEADER) + 1] = '\x1b'; },
       DATA_AVAILABLE,
       {"", "", ""},
       "Drive result 'D?ive1_Axis1': axis not recorded, 3 column(s) unnamed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bus().setResultEditor(c.edit);
    rt().logbooks().clear("$diag");
    EXPECT_EQ(record(), c.state);
    if (c.state == DATA_AVAILABLE) {
      EXPECT_EQ(names(), c.names);
      const Trace::SampleBlock* b = config_->samples();
      ASSERT_NE(b, nullptr);
      if (c.triggerAtFirstRow) {
        EXPECT_EQ(b->triggerTime, b->row(0)->epochTime);
      }
    } else {
      EXPECT_EQ(config_->samples(), nullptr);
    }
    ASSERT_EQ(diag().size(), 1u);
    EXPECT_STATUS(diag()[0].eventId, OVTRACE_E_NOT_AVAILABLE);
    EXPECT_EQ(diag()[0].text(), c.entry);
    EXPECT_LE(c.entry.size(), 79u);
    if (c.state != DATA_AVAILABLE) {
      // A failed collection ends the configuration's recording for good: a fresh one goes on.
      config_->release();
      config_ = nullptr;
      rt().runCycles(1, 2);
      SetUpConfig();
    }
  }
}

}  // namespace
