// The drive tracer against a scripted driver whose answers and trace-record updates the test
// makes: drive names and channels, items, the sample time, the wait-forever trigger, the hand-over,
// the watch of the driver's status, the relay of signals, and the conversion of result modules
// built by hand.
#include "drive/DrivoxTracer.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include <sim/Controller.h>
#include <sim/DataModules.h>
#include <sim/Logbooks.h>

#include "engine/SampleBlock.h"
#include "engine/TimeBase.h"
#include "engine/Trigger.h"
#include "module/ModuleEntry.h"
#include "support/FaultLoop.h"
#include "support/StatusExpect.h"

namespace {

// The driver as the test scripts it: known drives, the results of the actions, and every action
// received. Action 30 keeps the record, as a real driver does.
struct ScriptedDriver {
  // The position in this list makes the handle: Drive1 is answered with 0x100, Drive2 with 0x101.
  // Reordering the names changes the handle the sample-time test expects.
  std::vector<std::string> drives = {"Drive1", "Drive2"};
  int32_t startResult = 0;
  // This status and the phase below are written into the record only when startResult is 0; a
  // refused hand-over leaves the record as the tracer filled it.
  uint16_t statusAfterStart = DVXDRV_STATUS_RUNNING;
  uint8_t phaseAfterStart = DVXDRV_PHASE_CONFIG;
  int32_t versionResult = 0;
  uint32_t versionMajor = 2;
  std::vector<uint32_t> actions;
  // Points at the caller's own record, not a copy. Tests write status, phase and triggered through
  // it after the hand-over, and that is how the scripted driver makes progress.
  DVXDRV_PAR_TRACE* record = nullptr;
  DVXDRV_PAR_TRACE started = {};  // the record as handed over
  // The copied record still points at the caller's arrays, so the ParIDs and triggers are copied
  // element by element and can be examined whatever happens to those arrays later.
  std::vector<DVXDRV_PAR_TRACE_PARID> parIds;
  std::vector<DVXDRV_PAR_TRACE_TRIGGER> triggers;

  // Logs the action before looking at it, so refused and unhandled actions count as well. A test
  // that expects an action not to be sent can therefore rely on count() being 0.
  int32_t act(uint32_t action, void* param, uint32_t size) {
    actions.push_back(action);
    switch (action) {
      case DVXDRV_ACTION_FIND_DRIVE: {
        if (size != sizeof(DVXDRV_PAR_FIND_DRIVE)) return DVXDRV_E_PARAM;
        auto* find = static_cast<DVXDRV_PAR_FIND_DRIVE*>(param);
        for (size_t i = 0; i < drives.size(); ++i) {
          if (drives[i] == find->name) {
            find->driveHandle = 0x100 + static_cast<uint32_t>(i);
            find->axisCount = 4;
            return 0;
          }
        }
        // An unknown drive gets handle 0 and an informational code instead of an error; the names
        // test expects the tracer to turn this into OVTRACE_E_NOT_FOUND.
        find->driveHandle = 0;
        return DVXDRV_I_NOT_FOUND;
      }
      case DVXDRV_ACTION_VERSION: {
        auto* info = static_cast<DVXDRV_VERSION_INFO*>(param);
        info->major = versionMajor;
        info->minor = 0;
        return versionResult;
      }
      case DVXDRV_ACTION_TRACE_START: {
        // The record and its copies are taken before startResult is looked at, so they show what
        // was offered even when the start is then refused.
        record = static_cast<DVXDRV_PAR_TRACE*>(param);
        started = *record;
        parIds.assign(record->parIds, record->parIds + record->parIdCount);
        triggers.assign(record->triggers, record->triggers + record->triggerCount);
        if (startResult != 0) return startResult;
        record->phase = phaseAfterStart;
        record->status = statusAfterStart;
        return 0;
      }
      // Only a running record becomes aborted; a finished, idle or failed one keeps its status.
      // The stop and trigger actions fall to the default branch: they are counted, but the test
      // has to change the record itself.
      case DVXDRV_ACTION_TRACE_CANCEL:
        if (record != nullptr && record->status == DVXDRV_STATUS_RUNNING) record->status = DVXDRV_STATUS_ABORTED;
        return 0;
      default:
        return 0;
    }
  }
  int count(uint32_t action) const {
    int n = 0;
    for (uint32_t a : actions) n += a == action ? 1 : 0;
    return n;
  }
};

// The driver's entry point is a plain function without a context argument, so it finds the
// scripted driver through this pointer. SetUp sets it, TearDown clears it, and in between it
// refers to the fixture's member.
ScriptedDriver* g_driver = nullptr;

int32_t ScriptedAction(uint32_t action, void* param, uint32_t size) {
  return g_driver != nullptr ? g_driver->act(action, param, size) : DVXDRV_E_OFFLINE;
}

class DriveTracerTest : public ::testing::Test {
 protected:
  // The controller has to exist before a symbol can be added to it, and the driver is in place
  // before the module's constructor runs. TearDown goes backwards, so the module's destructor
  // still finds both the controller and the driver.
  void SetUp() override {
    sim::Options options;
    options.calendarStartUs = 1735603200000000;
    rt_.emplace(options);
    g_driver = &driver;
    rt_->addSymbol("qvtDvxDrv_action", reinterpret_cast<void*>(&ScriptedAction));
    module_ctor(0);
  }
  void TearDown() override {
    module_dtor(0);
    g_driver = nullptr;
    rt_.reset();
  }
  sim::Controller& rt() { return *rt_; }

  TraceConfig* makeConfig(float total, float offset = 0.0f) {
    TraceConfig* c = TraceConfig::CreateObject("drive");
    EXPECT_STATUS(c->setRecordTiming(total, offset), OVTRACE_S_OK);
    return c;
  }
  static DrivoxTracer* tracerOf(TraceConfig& c) {
    TraceConfig::IProvider* p = nullptr;
    EXPECT_STATUS(c.determineProvider(p, "*DVX:Drive1:1"), OVTRACE_S_OK);
    return static_cast<DrivoxTracer*>(p);
  }
  // Runs until the configuration has its result (or failed).
  OvTraceRecorderStateEnum finish(TraceConfig& c, uint64_t maxUs = 100000) {
    rt().runUntil([&] { return c.isDataAvailable() || c.state() >= CONFIGURE_FAILED; }, maxUs);
    return c.state();
  }
  int diag(const char* text) {
    int n = 0;
    for (const std::string& t : rt().logbooks().texts("$diag")) n += t.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

  ScriptedDriver driver;
  // Optional so that SetUp can build the controller with its options and TearDown can destroy it
  // at a chosen point, after the module's destructor. It is declared after the driver and so is
  // also destroyed before it.
  std::optional<sim::Controller> rt_;
};

// ---- Result modules built by hand ----

struct ChannelData {
  std::string name;
  float sampleTime;
  float startOffset;
  uint32_t firstStamp;
  std::vector<std::pair<uint16_t, uint8_t>> entries;  // ParID, drive data type
  // Kept apart from rows so that a test can announce a row count that does not match the bytes
  // supplied.
  uint32_t count;
  std::vector<uint8_t> rows;
};

std::vector<uint8_t> ResultModule(const std::vector<ChannelData>& channels, uint16_t version = 2) {
  std::vector<uint8_t> out(48 + 48 * channels.size(), 0);
  memcpy(out.data(), DVXDRV_RESULT_MAGIC, 13);
  const uint16_t first = static_cast<uint16_t>(out.size());
  memcpy(&out[18], &first, 2);
  memcpy(&out[22], &version, 2);
  for (size_t i = 0; i < channels.size(); ++i)
    memcpy(&out[48 + 48 * i], channels[i].name.c_str(), channels[i].name.size());
  for (const ChannelData& c : channels) {
    DVXDRV_RESULT_CHANNEL r = {};
    r.count = c.count;
    r.sampleTime = c.sampleTime;
    r.startOffset = c.startOffset;
    r.firstStamp = c.firstStamp;
    for (size_t k = 0; k < c.entries.size(); ++k) r.entries[k] = {c.entries[k].first, c.entries[k].second, 0};
    const auto* bytes = reinterpret_cast<const uint8_t*>(&r);
    out.insert(out.end(), bytes, bytes + sizeof r);
    out.insert(out.end(), c.rows.begin(), c.rows.end());
  }
  return out;
}

// Appends the bare bytes of the value, so T sets the width within the row. Callers name it
// explicitly, as in Put<float>, to match the drive data type they declare for the entry.
template <class T>
void Put(std::vector<uint8_t>& rows, T v) {
  const auto* b = reinterpret_cast<const uint8_t*>(&v);
  rows.insert(rows.end(), b, b + sizeof v);
}

// All rows share one tracer, so channels made by earlier rows are found again by later ones. This
// makes the totals after the loop depend on the whole table: a row with a new axis changes both.
TEST_F(DriveTracerTest, NamesSplitIntoChannelAndParId) {
  TraceConfig* c = makeConfig(1.0f);
  DrivoxTracer* t = tracerOf(*c);
  const struct {
    const char* name;
    int32_t status;
    const char* channel;
    unsigned parId;
  } rows[] = {
      {"*DVX:Drive1:1234", 0, "Drive1_Axis1", 1234},
      {"*DVX:Drive1_Axis2:1234", 0, "Drive1_Axis2", 1234},
      {"*DVX:Drive1_2:5", 0, "Drive1_Axis2", 5},
      {"*dvx:Drive2_Axis99:65535", 0, "Drive2_Axis99", 65535},
      {"*DVX:::Drive1:7", 0, "Drive1_Axis1", 7},
      {"*DVX:my_drive:5", OVTRACE_E_UNKNOWN_DATAPOINT, nullptr, 0},
      {"*DVX:Drive1_Axis0:5", OVTRACE_E_UNKNOWN_DATAPOINT, nullptr, 0},
      {"*DVX:Drive1_Axis100:5", OVTRACE_E_UNKNOWN_DATAPOINT, nullptr, 0},
      {"*DVX:Drive1:0", OVTRACE_E_UNKNOWN_DATAPOINT, nullptr, 0},
      {"*DVX:Drive1:65536", OVTRACE_E_UNKNOWN_DATAPOINT, nullptr, 0},
      {"*DVX:Drive1:", OVTRACE_E_UNKNOWN_DATAPOINT, nullptr, 0},
      {"*DVX:Drive1", OVTRACE_E_UNKNOWN_DATAPOINT, nullptr, 0},
      {"*DVX:Drive9:5", OVTRACE_E_NOT_FOUND, nullptr, 0},
      {"", OVTRACE_E_INVALID_ARGUMENT, nullptr, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    DrivoxTracer::Channel* channel = nullptr;
    unsigned short parId = 0;
    EXPECT_STATUS(t->splitDataPoint(row.name, channel, parId), row.status);
    if (row.status != 0) continue;
    ASSERT_NE(channel, nullptr);
    EXPECT_STREQ(channel->name, row.channel);
    EXPECT_EQ(parId, row.parId);
    // The full channel name must lead to the same object, which shows that the short forms
    // "Drive1" and "Drive1_2" did not create second channels for axes 1 and 2.
    EXPECT_EQ(t->findChannel(row.channel), channel);
  }
  EXPECT_EQ(t->channelCount(), 3u) << "Drive1_Axis1, Drive1_Axis2, Drive2_Axis99";
  // Drive1_Axis1, Drive1_Axis2, Drive2_Axis99 and Drive9 make four. Malformed names such as
  // "my_drive" or axis 0 and 100 add none, so they are refused before the driver is asked.
  EXPECT_EQ(driver.count(DVXDRV_ACTION_FIND_DRIVE), 4) << "one lookup per new channel and the unknown drive";

  // Items, with their data-point names.
  EXPECT_STATUS(t->addDataPoint("*DVX:Drive1_Axis2:1234"), OVTRACE_S_OK);
  EXPECT_EQ(t->state(), READY_TO_APPLY);
  // Both spellings mean axis 2 and ParID 1234, so the second is only reported as present, and the
  // entry keeps the name under which it was first added.
  EXPECT_STATUS(t->addDataPoint("*DVX:Drive1_2:1234"), OVTRACE_I_ALREADY_DONE);
  EXPECT_STREQ(t->findChannel("Drive1_Axis2")->findParIdEntry(1234), "*DVX:Drive1_Axis2:1234");
  EXPECT_STATUS(t->removeDataPoint("*DVX:Drive1_Axis2:1234"), OVTRACE_S_OK);
  EXPECT_STATUS(t->removeDataPoint("*DVX:Drive1_Axis2:1234"), OVTRACE_E_NOT_FOUND);
  const Trace::Trigger above(ABOVE_THRESHOLD, 5.0f, 0.5f);
  EXPECT_STATUS(t->addStartTrigger("*DVX:Drive1:10", above), OVTRACE_S_OK);
  // Differs from the first trigger only in the third argument, 9.0 instead of 0.5, and still
  // counts as the same trigger. One removal is then enough, and the next finds nothing.
  EXPECT_STATUS(t->addStartTrigger("*DVX:Drive1:10", Trace::Trigger(ABOVE_THRESHOLD, 5.0f, 9.0f)),
                OVTRACE_I_ALREADY_DONE);
  EXPECT_STATUS(t->removeStartTrigger("*DVX:Drive1:10", above), OVTRACE_S_OK);
  EXPECT_STATUS(t->removeStartTrigger("*DVX:Drive1:10", above), OVTRACE_E_NOT_FOUND);
  c->release();
}

TEST_F(DriveTracerTest, WithoutTheDriverEveryDriveNameIsRefused) {
  // The symbol goes away after the module's constructor has run, yet the tracer must notice. A
  // provider is still handed out for the name; it is the requests made to it that fail.
  rt().removeSymbol("qvtDvxDrv_action");
  TraceConfig* c = makeConfig(1.0f);
  DrivoxTracer* t = tracerOf(*c);
  EXPECT_FALSE(t->driverPresent());
  EXPECT_STATUS(t->addDataPoint("*DVX:Drive1:1"), OVTRACE_E_NO_DRIVE_TRACER);
  EXPECT_STATUS(t->addStartTrigger("*DVX:Drive1:1", Trace::Trigger()), OVTRACE_E_NO_DRIVE_TRACER);
  EXPECT_STATUS(t->applyConfig(), OVTRACE_E_CONFLICT);
  c->release();
}

// Three ParIDs on one axis over 10 s at a 400 us base and factor 32 need 4 ms; a requested time
// wins; the wait-forever trigger is added when there is no trigger.
TEST_F(DriveTracerTest, SampleTimeAndWaitForeverTriggerAtActivation) {
  const struct {
    float requested;
    float expected;
  } rows[] = {{0.0f, 0.004f}, {0.002f, 0.002f}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.requested);
    rt().setSimulationWord(0);  // a real target: the drives' 400 us base
    TraceConfig* c = makeConfig(10.0f);
    if (row.requested != 0.0f) {
      ASSERT_STATUS(c->setConfigParam(ovTRACE_DRIVOX_SAMPLE_TIME, row.requested), OVTRACE_S_OK);
    }
    DrivoxTracer* t = tracerOf(*c);
    for (const char* p : {"*DVX:Drive1:1", "*DVX:Drive1:2", "*DVX:Drive1:3"}) ASSERT_EQ(t->addDataPoint(p), 0);
    EXPECT_STATUS(t->applyConfig(), OVTRACE_E_BUSY);
    EXPECT_NEAR(driver.started.sampleTime, row.expected, 1e-7);
    EXPECT_EQ(driver.started.totalTime, 10.0f);
    EXPECT_STREQ(driver.started.resultModule, "DvxTrcDat");
    ASSERT_EQ(driver.triggers.size(), 1u);
    EXPECT_EQ(driver.triggers[0].parId, DrivoxTracer::kWaitForeverParId);
    EXPECT_EQ(driver.triggers[0].condition, 40);
    EXPECT_EQ(driver.triggers[0].threshold, 1.0f);
    ASSERT_EQ(driver.parIds.size(), 3u);
    EXPECT_EQ(driver.parIds[2].parId, 3);
    EXPECT_EQ(driver.parIds[2].driveHandle, 0x100u);
    c->release();
    rt().runCycles(1, 2);
  }
}

// The driver's status drives the states: configuring, armed, triggered by another provider's
// trigger (action 32), finished, collected into one block per axis with the drive's times.
TEST_F(DriveTracerTest, RecordingFollowsTheDriverAndIsCollected) {
  TraceConfig* c = makeConfig(1.0f, -0.01f);
  DrivoxTracer* t = tracerOf(*c);
  ASSERT_EQ(t->addDataPoint("*DVX:Drive1:100"), 0);
  ASSERT_EQ(t->addDataPoint("*DVX:Drive1_Axis2:300"), 0);
  EXPECT_STATUS(t->applyConfig(), OVTRACE_E_BUSY);
  EXPECT_EQ(t->state(), CONFIG_PROCESSING);
  EXPECT_STATUS(t->checkTrace(), OVTRACE_E_BUSY);
  rt().runCycles(1, 1);
  EXPECT_EQ(t->state(), CONFIG_PROCESSING);
  driver.record->phase = DVXDRV_PHASE_ARMED;
  // checkTrace() already reports success although no cycle has run since the phase changed. The
  // recorder state is checked only after the cyclic watch has had its turn.
  EXPECT_STATUS(t->checkTrace(), OVTRACE_S_OK);
  rt().runCycles(1, 2);
  EXPECT_EQ(t->state(), WAIT_START_TRIGGER);
  EXPECT_TRUE(t->driveConfigured());

  // Another provider's trigger makes the drives trigger.
  t->signalState(nullptr, WAIT_STOP_EVENT);
  // The signal only sends the action to the drives. The state is expected to move on once the
  // record says triggered, which the scripted driver does not set by itself.
  EXPECT_EQ(driver.count(DVXDRV_ACTION_TRACE_TRIGGER), 1);
  driver.record->triggered = 1;
  rt().runCycles(1, 1);
  EXPECT_EQ(t->state(), WAIT_STOP_EVENT);
  ASSERT_NE(t->epochRef(), 0);
  // The stamps in the result module are made relative to this reference, so the expected calendar
  // times can be worked out exactly: siosRef + 5000 must become epochRef + 5000.
  const uint32_t siosRef = t->siosRef();

  std::vector<uint8_t> axis1, axis2;
  for (int i = 0; i < 3; ++i) Put<float>(axis1, 1.5f * static_cast<float>(i));
  for (int i = 0; i < 2; ++i) Put<double>(axis2, 0.25 * i);
  rt().dataModules().create("DvxTrcDat", 70,
                            ResultModule({{"Drive1_Axis1", 0.0004f, -0.01f, siosRef + 5000, {{100, 8}}, 3, axis1},
                                          {"Drive1_Axis2", 0.0004003f, 0.0f, siosRef, {{300, 17}}, 2, axis2}}));
  // Set only after the module exists, because the finished status makes the tracer collect the
  // result from it.
  driver.record->status = DVXDRV_STATUS_FINISHED;
  ASSERT_EQ(finish(*c), DATA_AVAILABLE);
  EXPECT_FALSE(t->recording());

  const Trace::SampleBlock* b = c->samples();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->sampleCount, 3u);
  // The item was added as "*DVX:Drive1:100"; the block carries the full channel name, with the
  // axis written out.
  EXPECT_STREQ(b->dataPoints()->entry(0)->name, "*DVX:Drive1_Axis1:100");
  EXPECT_EQ(b->dataPoints()->entry(0)->iecType, IEC_TYPE_REAL);
  // The first row lies 25 steps (10 ms) before the trigger.
  EXPECT_EQ(b->row(1)->siosTimeUsec - b->row(0)->siosTimeUsec, 400u);
  EXPECT_EQ(b->row(1)->epochTime - b->row(0)->epochTime, 400);
  // The start offset of -0.01 s puts the trigger 10000 us after the first row. With that row at
  // epochRef + 5000, this block's trigger time is epochRef + 15000.
  EXPECT_EQ(b->triggerTime - b->row(0)->epochTime, 10000);
  EXPECT_EQ(b->row(0)->epochTime, t->epochRef() + 5000);
  float v;
  memcpy(&v, b->value(2, 0), 4);
  EXPECT_EQ(v, 3.0f);
  const Trace::SampleBlock* b2 = b->next;
  ASSERT_NE(b2, nullptr);
  EXPECT_STREQ(b2->dataPoints()->entry(0)->name, "*DVX:Drive1_Axis2:300");
  EXPECT_EQ(b2->dataPoints()->entry(0)->size, 8);
  EXPECT_EQ(b2->row(0)->epochTime, t->epochRef());
  EXPECT_EQ(b2->row(1)->epochTime - b2->row(0)->epochTime, 400) << "0.4003 ms rounds to 400 us";
  // The watch has removed its own cyclic program once the result is collected, before the
  // configuration is released.
  EXPECT_EQ(rt().programs().size(), 0u);

  // A second activation hands the record over again.
  driver.record->status = DVXDRV_STATUS_IDLE;
  EXPECT_STATUS(t->applyConfig(), OVTRACE_E_BUSY);
  EXPECT_EQ(driver.count(DVXDRV_ACTION_TRACE_START), 2);
  c->release();
  rt().runCycles(1, 2);
  EXPECT_EQ(ITraceItem::TrackedCount(), 0u);
}

// Ends other than a clean finish, and a driver that refuses: the state, the status word and the
// entries they leave, and nothing left running.
TEST_F(DriveTracerTest, RefusalsAbortsAndErrors) {
  const struct {
    const char* what;
    int32_t startResult;
    uint16_t statusAfterStart;
    int32_t applied;
    OvTraceRecorderStateEnum state;
    const char* logged;
  } rows[] = {
      {"refused", 1, DVXDRV_STATUS_RUNNING, OVTRACE_E_CONFLICT, READY_TO_APPLY,
       "Applying DRIVOX trace-configuration failed"},
      {"refused with an error", DVXDRV_E_PARAM, DVXDRV_STATUS_RUNNING, DVXDRV_E_PARAM, READY_TO_APPLY,
       "Applying DRIVOX trace-configuration failed"},
      {"idle at once", 0, DVXDRV_STATUS_IDLE, OVTRACE_E_NOT_AVAILABLE, READY_TO_APPLY, nullptr},
      {"aborted at once", 0, DVXDRV_STATUS_ABORTED, OVTRACE_E_NOT_AVAILABLE, RECORD_ABORTED, nullptr},
      {"error at once", 0, DVXDRV_STATUS_ERROR, OVTRACE_E_INTERNAL, RECORD_FAILURE, "DRIVOX trace-error"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    driver.startResult = row.startResult;
    driver.statusAfterStart = row.statusAfterStart;
    TraceConfig* c = makeConfig(1.0f);
    DrivoxTracer* t = tracerOf(*c);
    ASSERT_EQ(t->addDataPoint("*DVX:Drive1:100"), 0);
    const int before = row.logged != nullptr ? diag(row.logged) : 0;
    EXPECT_STATUS(t->applyConfig(), row.applied);
    EXPECT_EQ(t->state(), row.state);
    if (row.logged != nullptr) {
      EXPECT_EQ(diag(row.logged), before + 1);
    }
    EXPECT_FALSE(t->recording());
    EXPECT_EQ(rt().programs().size(), 0u);
    c->release();
    EXPECT_EQ(ITraceItem::TrackedCount(), 0u);
  }
}

// The watching program cannot start once the drives run: they are told to cancel, and the
// configuration ends in CONFIGURE_FAILED instead of waiting for a program that never runs.
TEST_F(DriveTracerTest, AProgramThatCannotStartEndsInConfigureFailed) {
  TraceConfig* c = makeConfig(1.0f);
  DrivoxTracer* t = tracerOf(*c);
  ASSERT_EQ(t->addDataPoint("*DVX:Drive1:100"), 0);
  rt().failNextProgramStart(1);
  EXPECT_STATUS(c->activateTrace(), OVTRACE_E_INTERNAL);
  EXPECT_EQ(t->state(), CONFIGURE_FAILED);
  EXPECT_EQ(c->state(), CONFIGURE_FAILED);
  EXPECT_FALSE(c->isActivated());
  EXPECT_EQ(diag("Starting DRIVOX trace-processing failed"), 1);
  EXPECT_EQ(driver.count(DVXDRV_ACTION_TRACE_CANCEL), 1);
  EXPECT_EQ(driver.record->status, DVXDRV_STATUS_ABORTED);
  EXPECT_FALSE(t->recording());
  EXPECT_EQ(t->flags(), 0);
  EXPECT_EQ(rt().programs().size(), 0u);
  c->release();
  rt().runCycles(1, 2);
  EXPECT_EQ(ITraceItem::TrackedCount(), 0u);
}

// A driver that finishes right after the hand-over: the activation succeeds and the result is
// collected at once.
TEST_F(DriveTracerTest, FinishedRightAfterTheHandOverIsCollected) {
  driver.statusAfterStart = DVXDRV_STATUS_FINISHED;
  std::vector<uint8_t> rows;
  Put<int32_t>(rows, 7);
  // The module has to exist before the activation, because the record already says finished when
  // the hand-over returns.
  rt().dataModules().create("DvxTrcDat", 70, ResultModule({{"Drive1_Axis1", 0.001f, 0.0f, 0, {{100, 4}}, 1, rows}}));
  TraceConfig* c = makeConfig(1.0f);
  DrivoxTracer* t = tracerOf(*c);
  ASSERT_EQ(t->addDataPoint("*DVX:Drive1:100"), 0);
  EXPECT_STATUS(c->activateTrace(), OVTRACE_S_OK);
  EXPECT_EQ(finish(*c), DATA_AVAILABLE);
  ASSERT_NE(c->samples(), nullptr);
  EXPECT_EQ(c->samples()->sampleCount, 1u);
  EXPECT_NE(c->samples()->row(0)->epochTime, 0) << "no trigger seen: the reference is taken at collection";
  c->release();
}

// A forced stop reaches a newer driver as action 31 and an older one not at all; an abort is a
// cancel (34 newer, 31 older).
TEST_F(DriveTracerTest, StopAndCancelFollowTheDriverVersion) {
  for (uint32_t major : {2u, 0u}) {
    SCOPED_TRACE(major);
    driver.versionMajor = major;
    driver.actions.clear();
    rt().removeSymbol("qvtDvxDrv_action");
    InitDvxDrvWrapper();  // the version is asked again for another driver
    rt().addSymbol("qvtDvxDrv_action", reinterpret_cast<void*>(&ScriptedAction));
    TraceConfig* c = makeConfig(1.0f);
    DrivoxTracer* t = tracerOf(*c);
    ASSERT_EQ(t->addDataPoint("*DVX:Drive1:100"), 0);
    driver.phaseAfterStart = DVXDRV_PHASE_ARMED;
    ASSERT_STATUS(t->applyConfig(), OVTRACE_E_BUSY);
    t->signalState(nullptr, PROCESS_DATA);
    EXPECT_EQ(driver.count(DVXDRV_ACTION_TRACE_STOP), major > 0 ? 1 : 0);
    t->signalState(nullptr, RECORD_ABORTED);
    EXPECT_EQ(driver.count(major > 0 ? DVXDRV_ACTION_TRACE_CANCEL : DVXDRV_ACTION_TRACE_STOP), 1);
    driver.record->status = DVXDRV_STATUS_ABORTED;
    rt().runCycles(1, 2);
    EXPECT_EQ(t->state(), RECORD_ABORTED);
    c->release();
    rt().runCycles(1, 2);
    EXPECT_EQ(ITraceItem::TrackedCount(), 0u);
  }
}

// The reader keeps to the data the module has: every field that points past it ends the
// collection with OVTRACE_E_NOT_AVAILABLE, and the blocks already made stay.
TEST_F(DriveTracerTest, ResultReaderStaysWithinTheModule) {
  std::vector<uint8_t> rows;
  for (int i = 0; i < 4; ++i) Put<int32_t>(rows, i);
  const std::vector<uint8_t> good = ResultModule(
      {{"Drive1_Axis1", 0.001f, 0.0f, 0, {{100, 4}}, 4, rows}, {"Drive1_Axis2", 0.001f, 0.0f, 0, {{1, 4}}, 4, rows}});
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
    int32_t result;
    uint32_t blocks;
  };
  std::vector<Case> cases;
  cases.push_back({"whole", good, OVTRACE_S_OK, 2});
  cases.push_back(
      {"second record cut", std::vector<uint8_t>(good.begin(), good.end() - 3), OVTRACE_E_NOT_AVAILABLE, 1});
  cases.push_back({"too short", std::vector<uint8_t>(good.begin(), good.begin() + 100), OVTRACE_E_NOT_AVAILABLE, 0});
  std::vector<uint8_t> wrongVersion = good;
  wrongVersion[22] = 3;
  cases.push_back({"version 3", wrongVersion, OVTRACE_E_NOT_AVAILABLE, 0});
  std::vector<uint8_t> badMagic = good;
  badMagic[0] = 'X';
  cases.push_back({"magic", badMagic, OVTRACE_E_NOT_AVAILABLE, 0});
  std::vector<uint8_t> bigFirst = good;
  bigFirst[18] = 0xFF;
  bigFirst[19] = 0xFF;
  cases.push_back({"first record beyond", bigFirst, OVTRACE_E_NOT_AVAILABLE, 0});
  std::vector<uint8_t> manyRows = good;
  manyRows[144] = 0xFF;  // count of the first record
  manyRows[145] = 0xFF;
  cases.push_back({"rows beyond", manyRows, OVTRACE_E_NOT_AVAILABLE, 0});
  for (float sampleTime : {0.0f, -0.001f, 1.0e30f}) {
    cases.push_back({"sample time out of range",
                     ResultModule({{"Drive1_Axis1", sampleTime, 0.0f, 0, {{100, 4}}, 4, rows}}),
                     OVTRACE_E_NOT_AVAILABLE, 0});
  }
  std::vector<uint8_t> emptyName = good;
  emptyName[48] = 0;
  cases.push_back({"empty first name", emptyName, OVTRACE_E_NOT_AVAILABLE, 0});
  std::vector<uint8_t> unknownType =
      ResultModule({{"Drive1_Axis1", 0.001f, 0.0f, 0, {{0, 0}, {100, 12}, {200, 4}}, 4, std::vector<uint8_t>(32, 1)}});
  cases.push_back({"type 12 after an unused entry", unknownType, OVTRACE_S_OK, 1});

  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    rt().dataModules().create("DvxTrcDat", 70, k.data);
    TraceConfig* c = makeConfig(1.0f);
    DrivoxTracer* t = tracerOf(*c);
    ASSERT_EQ(t->addDataPoint("*DVX:Drive1:100"), 0);
    driver.statusAfterStart = DVXDRV_STATUS_IDLE;
    t->applyConfig();  // sets the result module's name
    EXPECT_STATUS(t->takeTraceResult(), k.result);
    uint32_t blocks = 0;
    for (const Trace::SampleBlock* b = c->samples(); b != nullptr; b = b->next) ++blocks;
    EXPECT_EQ(blocks, k.blocks);
    if (std::string(k.what) == "type 12 after an unused entry") {
      const Trace::DataPointTable* table = c->samples()->dataPoints();
      ASSERT_EQ(table->count, 2u);
      EXPECT_EQ(table->entry(0)->iecType, 0);
      EXPECT_EQ(table->entry(0)->size, 0);
      EXPECT_EQ(c->samples()->rowSize, 24u);
    }
    c->release();
  }
  rt().dataModules().remove("DvxTrcDat");
  TraceConfig* c = makeConfig(1.0f);
  EXPECT_STATUS(tracerOf(*c)->takeTraceResult(), OVTRACE_E_INTERNAL) << "no module";
  c->release();
}

// The watch in task class 1 allocates nothing, whatever the drives do meanwhile.
TEST_F(DriveTracerTest, CyclicWatchAllocatesNothing) {
  TraceConfig* c = makeConfig(1.0f);
  DrivoxTracer* t = tracerOf(*c);
  ASSERT_EQ(t->addDataPoint("*DVX:Drive1:100"), 0);
  ASSERT_STATUS(t->applyConfig(), OVTRACE_E_BUSY);
  const uint64_t before = rt().heap().allocations();
  rt().runCycles(1, 5);
  driver.record->phase = DVXDRV_PHASE_ARMED;
  rt().runCycles(1, 5);
  driver.record->triggered = 1;
  rt().runCycles(1, 5);
  EXPECT_EQ(t->state(), WAIT_STOP_EVENT);
  EXPECT_EQ(rt().heap().allocations(), before);
  c->release();
  rt().runCycles(1, 2);
}

// Every allocation of the drive path may fail: the request reports OVTRACE_E_NO_MEMORY (or the result
// fails), and nothing stays behind once the configuration is gone.
TEST_F(DriveTracerTest, HeapFailuresOnTheDrivePathLeaveNothingBehind) {
  std::vector<uint8_t> rows;
  for (int i = 0; i < 4; ++i) Put<int32_t>(rows, i);
  rt().dataModules().create("DvxTrcDat", 70,
                            ResultModule({{"Drive1_Axis1", 0.001f, 0.0f, 0, {{100, 4}, {200, 4}}, 2, rows}}));
  driver.statusAfterStart = DVXDRV_STATUS_FINISHED;
  TraceConfig* c = nullptr;
  test::FaultLoop(
      rt().heap(), [&] { c = makeConfig(1.0f); },
      [&] {
        DrivoxTracer* t = nullptr;
        TraceConfig::IProvider* p = nullptr;
        Status s = c->determineProvider(p, "*DVX:Drive1:100");
        t = static_cast<DrivoxTracer*>(p);
        if (s >= 0) s = t->addDataPoint("*DVX:Drive1:100");
        if (s >= 0) s = t->addStartTrigger("*DVX:Drive1:200", Trace::Trigger(ABOVE_THRESHOLD, 1.0f, 0.0f));
        if (s >= 0) s = c->activateTrace();
        if (s >= 0) {
          finish(*c);
          if (!c->isDataAvailable()) s = OVTRACE_E_NO_MEMORY;  // the collection met the failure
        }
        return s;
      },
      [&](const test::FaultRun& run, Status s) {
        if (run.injected) {
          EXPECT_TRUE(s == OVTRACE_E_NO_MEMORY || s == OVTRACE_E_INTERNAL) << test::StatusText(s);
        } else {
          EXPECT_STATUS(s, OVTRACE_S_OK);
          ASSERT_NE(c->samples(), nullptr);
          EXPECT_EQ(c->samples()->sampleCount, 2u);
        }
        c->release();
        rt().runCycles(1, 2);
        EXPECT_EQ(ITraceItem::TrackedCount(), 0u);
        EXPECT_EQ(rt().programs().size(), 0u);
      });
}

}  // namespace
