// Continuous recording from PLC code: the blocks that switch it on and name its files, the
// recorder in the recording state until ForceStop, the drain task with its trigger recordings
// over an hour of controller time, the status block, task-creation faults, unload while it runs,
// and nothing changed without the new parameters.
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <sim/FileSystem.h>
#include <sim/Logbooks.h>

#include "module/ContinuousDrain.h"
#include "module/FbFixture.h"
#include "support/FaultLoop.h"

namespace fb_test {
namespace {

namespace fs = std::filesystem;

using FilesFb = Fb<struct OvTraceConfigContinuousFiles, &OvTraceConfigContinuousFiles>;

class Continuous : public FbTest {
 protected:
  void SetUp() override {
    FbTest::SetUp();
    root_ = fs::temp_directory_path() / ("ovtrace_contmod_" + std::to_string(getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    ctl().files().addDevice("USER", root_ / "USER");
    fs::create_directories(root_ / "USER" / "cont");
    // A tank filled every 3 s: the level is 100 for 1.5 s, then 0, counted in 10 ms cycles.
    count_ = ctl().variables().declareAs<int32_t>("Task1:count", sim::Iec::DINT);
    level_ = ctl().variables().declareAs<float>("Task1:level", sim::Iec::REAL);
    int32_t* c = count_;
    float* l = level_;
    plc_ = ctl().addProgram(
        2,
        [c, l] {
          ++*c;
          *l = (*c % 300) >= 150 ? 100.0f : 0.0f;
        },
        10);
  }
  void TearDown() override {
    recorder_.reset();
    create_.reset();
    ctl().removeProgram(plc_);
    FbTest::TearDown();
    fs::remove_all(root_);
  }

  // The configuration, built with the blocks from the test thread; params are the new ones.
  uint32_t build(std::vector<std::pair<OvTraceConfigParamEnum, float>> params, bool files = true,
                 bool withTrigger = true) {
    create_ = std::make_unique<CreateFb>(ctl(), Caller::NonCyclic);
    create_->call(true);
    const uint32_t ident = (*create_)->Ident;
    for (const char* name : {"Task1:count", "Task1:level"}) {
      DataPointFb dp(ctl(), Caller::NonCyclic);
      dp->Ident = ident;
      SetName(*dp, name);
      EXPECT_EQ(dp.call(true).status, 0u) << name;
    }
    if (withTrigger) {
      TriggerFb trigger(ctl(), Caller::NonCyclic);
      trigger->Ident = ident;
      SetName(*trigger, "Task1:level");
      trigger->Condition = ABOVE_THRESHOLD;
      trigger->Threshold = 50.0f;
      EXPECT_EQ(trigger.call(true).status, 0u);
    }
    TimingFb timing(ctl(), Caller::NonCyclic);
    timing->Ident = ident;
    timing->TotalRecordingTime = 1.0f;
    timing->TriggerOffsetTime = -0.5f;
    EXPECT_EQ(timing.call(true).status, 0u);
    params.insert(params.begin(), {ovTRACE_PV_TASK_CLASS, 2.0f});
    for (const auto& [p, v] : params) {
      ParameterFb parameter(ctl(), Caller::NonCyclic);
      parameter->Ident = ident;
      parameter->Parameter = p;
      parameter->Value = v;
      EXPECT_EQ(parameter.call(true).status, 0u) << p;
    }
    if (files) {
      FilesFb f(ctl(), Caller::NonCyclic);
      f->Ident = ident;
      snprintf(f->FileDevice, sizeof f->FileDevice, "USER");
      snprintf(f->FileName, sizeof f->FileName, "cont/plant");
      EXPECT_EQ(f.call(true).status, 0u);
    }
    return ident;
  }

  Outputs record(uint32_t ident) {
    recorder_ = std::make_unique<RecorderFb>(ctl(), Caller::NonCyclic);
    (*recorder_)->Ident = ident;
    return recorder_->call(true);
  }

  struct OvTraceContinuousStatus status(uint32_t ident, uint32_t which = 0) {
    struct OvTraceContinuousStatus s {};
    s.Ident = ident;
    s.Recording = which;
    s.Enable = 1;
    OvTraceContinuousStatus(&s);
    return s;
  }

  std::vector<std::string> files(const std::string& prefix) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root_ / "USER" / "cont")) {
      const std::string n = e.path().filename().string();
      if (n.rfind(prefix, 0) == 0) names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path root_;
  int32_t* count_ = nullptr;
  float* level_ = nullptr;
  uint32_t plc_ = 0;
  std::unique_ptr<CreateFb> create_;
  std::unique_ptr<RecorderFb> recorder_;
};

const std::vector<std::pair<OvTraceConfigParamEnum, float>> kHourly = {
    {ovTRACE_CONTINUOUS, 1.0f}, {ovTRACE_FILE_ROTATE_TIME, 600.0f}, {ovTRACE_FILE_KEEP_COUNT, 4.0f}};

// An hour of controller time: the recorder shows the recording state throughout, every fill is
// a trigger recording of its own, the stream rotates every 10 minutes and keeps the last 4, and
// ForceStop ends the drain with nothing lost.
TEST_F(Continuous, AnHourRecordsEveryFillUntilForceStop) {
  const uint32_t ident = build(kHourly);
  EXPECT_EQ(record(ident).flags(), "BD");
  EXPECT_EQ(ovtrace::ContinuousDrainsRunning(), 1u);
  EXPECT_TRUE((*recorder_)->Recording);
  for (int s = 0; s < 3600; ++s) ctl().advance(1000000);
  // Nothing lost, nothing to log.
  for (const auto& t : ctl().logbooks().texts("$diag")) ADD_FAILURE() << t;
  recorder_->call();
  EXPECT_TRUE((*recorder_)->Recording);
  EXPECT_EQ((*recorder_)->RecorderState, WAIT_STOP_EVENT);
  auto running = status(ident);
  EXPECT_TRUE(running.Active && running.Valid);
  // One fill every 3 s, the first 1.5 s after the start.
  EXPECT_GE(running.TriggersFired, 1199u);
  EXPECT_EQ(running.TriggersLost, 0u);
  EXPECT_EQ(running.RowsLost, 0u);

  (*recorder_)->ForceStop = 1;
  recorder_->call();
  ASSERT_TRUE(ctl().runUntil([] { return ovtrace::ContinuousDrainsRunning() == 0; }, 5000000));
  const auto ended = status(ident);
  EXPECT_FALSE(ended.Active);
  EXPECT_TRUE(ended.Valid);
  EXPECT_EQ(ended.Status, 0);
  EXPECT_EQ(ended.Recordings, ended.TriggersFired);
  EXPECT_EQ(ended.TriggersLost, 0u);
  EXPECT_EQ(ended.RowsLost, 0u);
  EXPECT_EQ(ended.FilesWritten, 7u);  // 6 of 10 minutes and the one the last rows opened
  EXPECT_EQ(ended.FilesPruned, 3u);
  char expected[64];
  snprintf(expected, sizeof expected, "cont/plant_T%03u.csv", static_cast<unsigned>(ended.Recordings));
  EXPECT_STREQ(ended.RecordingName, expected);
  EXPECT_STREQ(status(ident, 1).RecordingName, "cont/plant_T001.csv");
  EXPECT_EQ(files("plant_T").size(), 2u * ended.Recordings);
  std::vector<std::string> stream;
  for (const auto& f : files("plant_"))
    if (f.size() == 13 && f[6] != 'T') stream.push_back(f);
  EXPECT_EQ(stream.size(), 4u);

  // Every trigger recording holds its span: 0.5 s before the fill to 0.5 s after, relative to it.
  const std::string first = ctl().files().readFile("USER", "cont/plant_T001_001.csv").value_or("");
  EXPECT_NE(first.find("\r\n"), std::string::npos);
  EXPECT_NE(first.find(",-0.500000,"), std::string::npos) << first.substr(0, 300);
  EXPECT_NE(first.find(",0.000000,"), std::string::npos);
  EXPECT_NE(first.find(",0.500000,"), std::string::npos);
  EXPECT_EQ(ctl().files().openFileCount("USER"), 0u);
}

TEST_F(Continuous, TheNewParametersAndTheFilesBlockAreCheckedAndRefusedWhileActive) {
  struct Case {
    int32_t parameter;
    float value;
    int32_t status;
  };
  const Case cases[] = {
      {ovTRACE_CONTINUOUS, 1.0f, 0},
      {ovTRACE_CONTINUOUS, 0.5f, OVTRACE_E_INVALID_ARGUMENT},
      {ovTRACE_FILE_ROTATE_SIZE, 0.0f, 0},
      {ovTRACE_FILE_ROTATE_SIZE, 0.001f, OVTRACE_E_INVALID_ARGUMENT},
      {ovTRACE_FILE_ROTATE_TIME, 0.5f, OVTRACE_E_INVALID_ARGUMENT},
      {ovTRACE_FILE_ROTATE_TIME, 60.0f, 0},
      {ovTRACE_FILE_KEEP_COUNT, 2.5f, OVTRACE_E_INVALID_ARGUMENT},
      {ovTRACE_FILE_KEEP_COUNT, 10.0f, 0},
      {ovTRACE_FILE_KEEP_SIZE, -1.0f, OVTRACE_E_INVALID_ARGUMENT},
      {ovTRACE_FILE_KEEP_SIZE, 100.0f, 0},
      // The numbers between the old parameters and the new ones stay refused.
      {12, 1.0f, OVTRACE_E_NOT_AVAILABLE},
      {19, 1.0f, OVTRACE_E_NOT_AVAILABLE},
      {25, 1.0f, OVTRACE_E_NOT_AVAILABLE},
  };
  TraceConfig* config = TraceConfig::CreateObject(nullptr);
  for (const Case& c : cases) {
    ParameterFb p(ctl(), Caller::NonCyclic);
    p->Ident = config->ident();
    p->Parameter = static_cast<OvTraceConfigParamEnum>(c.parameter);
    p->Value = c.value;
    EXPECT_STATUS(p.call(true).status, c.status) << c.parameter << " " << c.value;
  }
  config->release();

  FilesFb f(ctl(), Caller::NonCyclic);
  EXPECT_STATUS(f.call(true).status, OVTRACE_E_INVALID_IDENT);
  f.call(false);
  const uint32_t ident = build(kHourly, false);
  f->Ident = ident;
  snprintf(f->FileDevice, sizeof f->FileDevice, " USER");
  snprintf(f->FileName, sizeof f->FileName, "x");
  EXPECT_STATUS(f.call(true).status, OVTRACE_E_INVALID_ARGUMENT);
  f.call(false);
  // Continuous without files: the activation is refused and nothing runs.
  EXPECT_EQ(record(ident).flags(), "E");
  EXPECT_STATUS((*recorder_)->Status, OVTRACE_E_INVALID_ARGUMENT);
  EXPECT_EQ(ovtrace::ContinuousDrainsRunning(), 0u);
}

// The drain task cannot be created: the activation fails with 0xC1600003 and the recording is
// ended again; the next activation works.
TEST_F(Continuous, TaskCreationFaultEndsTheRecordingWithAClearStatus) {
  const uint32_t ident = build(kHourly);
  ctl().failNextCreate(sim::KernelObject::Task);
  const Outputs o = record(ident);
  EXPECT_EQ(o.flags(), "E");
  EXPECT_STATUS(o.status, OVTRACE_E_INTERNAL);
  EXPECT_EQ(ovtrace::ContinuousDrainsRunning(), 0u);
  ctl().advance(2000000);
  EXPECT_NE(ConfigOf(ident)->state(), WAIT_STOP_EVENT);
  EXPECT_EQ(ctl().files().openFileCount("USER"), 0u);
  recorder_->call(false);
  ASSERT_TRUE(ctl().runUntil([&] { return ConfigOf(ident)->state() == DATA_AVAILABLE; }, 5000000));
  EXPECT_EQ(recorder_->call(true).flags(), "BD");
  EXPECT_EQ(ovtrace::ContinuousDrainsRunning(), 1u);
  EXPECT_TRUE((*recorder_)->Recording);
}

// Unloading the module while a continuous recording runs ends the drain, closes its files and
// leaves no task behind.
TEST_F(Continuous, UnloadDuringARecordingClosesEverything) {
  const uint32_t ident = build(kHourly);
  EXPECT_EQ(record(ident).flags(), "BD");
  for (int s = 0; s < 60; ++s) ctl().advance(1000000);
  recorder_.reset();
  create_.reset();
  module_dtor(0);
  EXPECT_EQ(ovtrace::ContinuousDrainsRunning(), 0u);
  EXPECT_EQ(ctl().files().openFileCount("USER"), 0u);
  const std::string index = ctl().files().readFile("USER", "cont/plant.csv").value_or("");
  EXPECT_EQ(index.rfind("cont/plant_001.csv", 0), 0u) << index;
}

// Without the new parameters a recording is a one-shot recording as before: no drain, no file.
TEST_F(Continuous, WithoutTheNewParametersNothingChanges) {
  const uint32_t ident = build({});
  EXPECT_EQ(record(ident).flags(), "BD");
  EXPECT_EQ(ovtrace::ContinuousDrainsRunning(), 0u);
  EXPECT_EQ((*recorder_)->RecorderState, WAIT_START_TRIGGER);
  ASSERT_TRUE(ctl().runUntil([&] { return ConfigOf(ident)->state() == DATA_AVAILABLE; }, 10000000));
  EXPECT_TRUE(files("plant").empty());
  EXPECT_FALSE(status(ident).Valid);
  EXPECT_STATUS(status(ident).Status, OVTRACE_E_NOT_AVAILABLE);
}

// Heap faults at each step of starting a continuous recording (the activation, the drain's
// memory, its index file, its task): a failure is reported by the recorder, nothing keeps
// running, and once the blocks let go the heap is back where it was.
TEST_F(Continuous, HeapFaultsAtEachStepOfTheStartLeaveNothingBehind) {
  uint32_t ident = 0;
  const test::FaultLoopResult result = test::FaultLoop(
      ctl().heap(), [&] { ident = build(kHourly); }, [&] { return static_cast<int32_t>(record(ident).status); },
      [&](const test::FaultRun& run, int32_t status) {
        if (!run.injected) {
          EXPECT_STATUS(status, OVTRACE_S_OK);
        }
        if (status >= 0) {
          EXPECT_EQ(ovtrace::ContinuousDrainsRunning(), 1u);
          ctl().advance(3000000);
          (*recorder_)->ForceStop = 1;
          recorder_->call();
          (*recorder_)->ForceStop = 0;
        }
        EXPECT_TRUE(ctl().runUntil([] { return ovtrace::ContinuousDrainsRunning() == 0; }, 5000000));
        ctl().runUntil(
            [&] { return ConfigOf(ident)->state() != WAIT_STOP_EVENT && ConfigOf(ident)->state() != PROCESS_DATA; },
            5000000);
        recorder_->call(false);
        recorder_.reset();
        create_->call(false);
        create_.reset();
        ctl().settle();
        EXPECT_EQ(ctl().files().openFileCount("USER"), 0u);
      });
  // The activation's own allocations and the drain's: the context, the table, the buffer, the
  // names of the files and their line buffers.
  EXPECT_GT(result.failingPoints, 8u);
}

// The configuration's end: once the recorder and the create block let go, the drain is the last
// to hold it; it ends the recording, writes the rest, closes its files and gives it up.
TEST_F(Continuous, TheConfigurationsEndEndsTheDrain) {
  const uint32_t ident = build(kHourly);
  const unsigned items = liveItems();
  EXPECT_EQ(record(ident).flags(), "BD");
  for (int s = 0; s < 30; ++s) ctl().advance(1000000);
  recorder_->call(false);
  create_->call(false);
  ASSERT_TRUE(ctl().runUntil([] { return ovtrace::ContinuousDrainsRunning() == 0; }, 10000000));
  EXPECT_LT(liveItems(), items);  // the configuration and its tracer are gone
  EXPECT_EQ(ctl().files().openFileCount("USER"), 0u);
  const auto s = status(ident);
  EXPECT_TRUE(s.Valid);
  EXPECT_FALSE(s.Active);
  EXPECT_EQ(s.Status, 0);
  EXPECT_EQ(s.Recordings, 10u);  // a fill every 3 s
  EXPECT_EQ(s.RowsLost, 0u);
}

// Names that would leave the device or that the device cannot take: the activation is refused
// with the index's failure, nothing is written outside the device, nothing keeps running, and
// the recording is ended; the same configuration records once it is given a sound name.
TEST_F(Continuous, HostileFileNamesAreRefusedAndLeaveNothingBehind) {
  const char* const names[] = {"../escape", "cont/../../escape", "/abs/escape", "\\abs", "cont/none/deeper/x"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    // The files are named once per configuration: its activation fixes them.
    const uint32_t ident = build(kHourly, false);
    FilesFb f(ctl(), Caller::NonCyclic);
    f->Ident = ident;
    snprintf(f->FileDevice, sizeof f->FileDevice, "USER");
    snprintf(f->FileName, sizeof f->FileName, "%s", name);
    ASSERT_EQ(f.call(true).status, 0u);
    const Outputs o = record(ident);
    EXPECT_EQ(o.flags(), "E");
    EXPECT_STATUS(o.status, OVTRACE_E_FILE_IO);
    EXPECT_EQ(ovtrace::ContinuousDrainsRunning(), 0u);
    ASSERT_TRUE(ctl().runUntil(
        [&] { return ConfigOf(ident)->state() == DATA_AVAILABLE || ConfigOf(ident)->state() == RECORD_FAILURE; },
        5000000));
    recorder_->call(false);
    create_->call(false);
    EXPECT_EQ(ctl().files().openFileCount("USER"), 0u);
  }
  for (const auto& e : fs::recursive_directory_iterator(root_))
    EXPECT_EQ(e.path().filename().string().find("escape"), std::string::npos) << e.path();
  // An unterminated name is cut at the block's last byte and works.
  const uint32_t ident = build(kHourly, false);
  FilesFb f(ctl(), Caller::NonCyclic);
  f->Ident = ident;
  snprintf(f->FileDevice, sizeof f->FileDevice, "USER");
  memset(f->FileName, 'n', sizeof f->FileName);
  memcpy(f->FileName, "cont/", 5);
  memset(f->ColumnSeparator, ';', sizeof f->ColumnSeparator);
  memset(f->DecimalMark, ',', sizeof f->DecimalMark);
  ASSERT_EQ(f.call(true).status, 0u);
  EXPECT_EQ(record(ident).flags(), "BD");
  EXPECT_EQ(ovtrace::ContinuousDrainsRunning(), 1u);
  ctl().advance(2000000);
  (*recorder_)->ForceStop = 1;
  recorder_->call();
  ASSERT_TRUE(ctl().runUntil([] { return ovtrace::ContinuousDrainsRunning() == 0; }, 5000000));
  EXPECT_EQ(status(ident).Status, 0);
  EXPECT_TRUE(ctl().files().exists("USER", "cont/" + std::string(sizeof f->FileName - 6, 'n') + "_001.csv"));
}

// A recording is activated again right after ForceStop, while the drain of the last one may
// still be writing its end: the old drain ends with its own recording and never reads the new
// one; one drain runs for the new recording, whose files start afresh.
TEST_F(Continuous, ReactivationRightAfterForceStopRunsOneDrainPerRecording) {
  const uint32_t ident = build(kHourly);
  EXPECT_EQ(record(ident).flags(), "BD");
  for (int s = 0; s < 10; ++s) ctl().advance(1000000);
  (*recorder_)->ForceStop = 1;
  recorder_->call();
  (*recorder_)->ForceStop = 0;
  ASSERT_TRUE(ctl().runUntil([&] { return ConfigOf(ident)->state() == DATA_AVAILABLE; }, 5000000));
  recorder_->call(false);
  const Outputs again = recorder_->call(true);
  EXPECT_EQ(again.flags(), "BD");
  EXPECT_STATUS(again.status, OVTRACE_S_OK);
  EXPECT_LE(ovtrace::ContinuousDrainsRunning(), 1u) << "never two drains for one configuration";
  for (int s = 0; s < 10; ++s) ctl().advance(1000000);
  EXPECT_EQ(ovtrace::ContinuousDrainsRunning(), 1u);
  auto running = status(ident);
  EXPECT_TRUE(running.Active);
  EXPECT_EQ(running.RowsLost, 0u);
  (*recorder_)->ForceStop = 1;
  recorder_->call();
  ASSERT_TRUE(ctl().runUntil([] { return ovtrace::ContinuousDrainsRunning() == 0; }, 5000000));
  const auto ended = status(ident);
  EXPECT_EQ(ended.Status, 0);
  EXPECT_EQ(ended.Recordings, ended.TriggersFired);
  EXPECT_GE(ended.Recordings, 3u);
  EXPECT_EQ(ctl().files().openFileCount("USER"), 0u);
  // The second recording's stream: ten seconds from its own start.
  const std::string data = ctl().files().readFile("USER", "cont/plant_001.csv").value_or("");
  EXPECT_EQ(data.find(",11.000000,"), std::string::npos);
}

// Two continuous configurations at once: each drains into its own files; one that names the
// files the other is writing is refused instead of writing into them.
TEST_F(Continuous, TwoConfigurationsAtOnce) {
  const uint32_t first = build(kHourly);
  EXPECT_EQ(record(first).flags(), "BD");
  auto firstRecorder = std::move(recorder_);
  auto firstCreate = std::move(create_);
  const uint32_t second = build(kHourly);
  {
    FilesFb f(ctl(), Caller::NonCyclic);
    f->Ident = second;
    snprintf(f->FileDevice, sizeof f->FileDevice, "USER");
    snprintf(f->FileName, sizeof f->FileName, "cont/other");
    EXPECT_EQ(f.call(true).status, 0u);
  }
  EXPECT_EQ(record(second).flags(), "BD");
  EXPECT_EQ(ovtrace::ContinuousDrainsRunning(), 2u);
  for (int s = 0; s < 10; ++s) ctl().advance(1000000);
  (*recorder_)->ForceStop = 1;
  recorder_->call();
  (*firstRecorder)->ForceStop = 1;
  firstRecorder->call();
  ASSERT_TRUE(ctl().runUntil([] { return ovtrace::ContinuousDrainsRunning() == 0; }, 5000000));
  for (uint32_t ident : {first, second}) {
    const auto s = status(ident);
    EXPECT_EQ(s.Status, 0);
    EXPECT_EQ(s.RowsLost, 0u);
    EXPECT_GE(s.Recordings, 3u);
  }
  EXPECT_STREQ(status(second, 1).RecordingName, "cont/other_T001.csv");
  EXPECT_TRUE(ctl().files().exists("USER", "cont/plant_001.csv"));
  EXPECT_TRUE(ctl().files().exists("USER", "cont/other_001.csv"));

  // The same names as a running recording.
  recorder_.reset();
  create_.reset();
  firstRecorder->call(false);
  EXPECT_EQ(firstRecorder->call(true).flags(), "BD");
  const uint32_t third = build(kHourly);
  const Outputs o = record(third);
  EXPECT_EQ(o.flags(), "E");
  EXPECT_EQ(ovtrace::ContinuousDrainsRunning(), 1u);
  ctl().advance(3000000);
  (*firstRecorder)->ForceStop = 1;
  firstRecorder->call();
  ASSERT_TRUE(ctl().runUntil([] { return ovtrace::ContinuousDrainsRunning() == 0; }, 5000000));
  EXPECT_EQ(status(first).Status, 0);
  EXPECT_EQ(status(first).RowsLost, 0u);
  firstRecorder.reset();
  firstCreate.reset();
}

// The status block keeps the figures of a recording whose configuration has gone, but shows
// them for no other configuration (a new one may take the address of the old) and nothing of a
// recording of an earlier load of the module.
TEST_F(Continuous, StatusShowsTheFiguresOnlyForTheirOwnRecording) {
  const uint32_t ident = build(kHourly);
  EXPECT_EQ(record(ident).flags(), "BD");
  ctl().advance(2000000);
  (*recorder_)->ForceStop = 1;
  recorder_->call();
  ASSERT_TRUE(ctl().runUntil([] { return ovtrace::ContinuousDrainsRunning() == 0; }, 5000000));
  EXPECT_TRUE(status(ident).Valid) << "the last one that ended";
  recorder_->call(false);
  create_->call(false);
  ctl().settle();
  EXPECT_TRUE(status(ident).Valid) << "also once the configuration has gone";
  // A configuration at that address that does not record continuously shows none.
  for (int i = 0; i < 4 && ident != 0; ++i) {
    TraceConfig* other = TraceConfig::CreateObject(nullptr);
    if (other->ident() == ident) {
      EXPECT_FALSE(status(ident).Valid);
      EXPECT_STATUS(status(ident).Status, OVTRACE_E_NOT_AVAILABLE);
    }
    other->release();
  }

  // A recording that still runs when the module goes is not shown by the next load.
  const uint32_t again = build(kHourly);
  EXPECT_EQ(record(again).flags(), "BD");
  ctl().advance(1000000);
  recorder_.reset();
  create_.reset();
  module_dtor(0);
  ASSERT_EQ(module_ctor(0), 0);
  ASSERT_EQ(module_ctor(1), 0);
  ctl().settle();
  EXPECT_FALSE(status(again).Valid);
  const uint32_t plain = build({});
  EXPECT_FALSE(status(plain).Valid);
  EXPECT_STATUS(status(plain).Status, OVTRACE_E_NOT_AVAILABLE);
}

// The device fails at the k-th file call of a continuous recording, once or from then on, as an
// I/O error or a full device, for every k its start and a few seconds of draining make: the
// recording never hangs, ends with 0 or 0x8160001A, leaves no file open, and every file on the
// device ends with a full line.
TEST_F(Continuous, DeviceFailingAtEveryFileCallLeavesCompleteFiles) {
  const uint32_t probe = build(kHourly);
  const uint32_t before = ctl().files().calls(sim::FileOp::Any);
  EXPECT_EQ(record(probe).flags(), "BD");
  for (int s = 0; s < 4; ++s) ctl().advance(1000000);
  (*recorder_)->ForceStop = 1;
  recorder_->call();
  ASSERT_TRUE(ctl().runUntil([] { return ovtrace::ContinuousDrainsRunning() == 0; }, 5000000));
  const uint32_t calls = ctl().files().calls(sim::FileOp::Any) - before;
  recorder_->call(false);
  create_->call(false);
  ASSERT_GT(calls, 10u);

  struct Mode {
    const char* what;
    uint32_t count;
    int sysError;
  } const modes[] = {
      {"once", 1, EIO}, {"from then on", sim::FileFault::kForever, EIO}, {"full", sim::FileFault::kForever, ENOSPC}};
  for (const Mode& mode : modes) {
    for (uint32_t k = 0; k < calls; k += (k < 16 ? 1 : 7)) {
      SCOPED_TRACE(std::string(mode.what) + " at call " + std::to_string(k));
      fs::remove_all(root_ / "USER" / "cont");
      fs::create_directories(root_ / "USER" / "cont");
      const uint32_t ident = build(kHourly);
      sim::FileFault fault;
      fault.device = "USER";
      fault.after = k;
      fault.count = mode.count;
      fault.sysError = mode.sysError;
      ctl().files().inject(fault);
      const Outputs o = record(ident);
      for (int s = 0; s < 4; ++s) ctl().advance(1000000);
      (*recorder_)->ForceStop = 1;
      recorder_->call();
      ASSERT_TRUE(ctl().runUntil([] { return ovtrace::ContinuousDrainsRunning() == 0; }, 10000000)) << "drain hangs";
      ASSERT_TRUE(ctl().runUntil(
          [&] { return ConfigOf(ident)->state() != WAIT_STOP_EVENT && ConfigOf(ident)->state() != PROCESS_DATA; },
          5000000));
      ctl().files().clearFaults();
      if (o.error) {
        EXPECT_STATUS(o.status, OVTRACE_E_FILE_IO);
      } else {
        const int32_t st = status(ident).Status;
        EXPECT_TRUE(st == 0 || st == OVTRACE_E_FILE_IO) << std::hex << st;
      }
      recorder_->call(false);
      create_->call(false);
      ctl().settle();
      // A file whose close the device refused stays open on the device: it is not counted here.
      for (const auto& e : fs::directory_iterator(root_ / "USER" / "cont")) {
        const std::string text = ctl().files().readFile("USER", "cont/" + e.path().filename().string()).value_or("");
        if (!text.empty()) {
          EXPECT_EQ(text.substr(text.size() - 2), "\r\n") << e.path();
        }
      }
    }
  }
}

// The heap fails at the n-th allocation while the drain runs (the trigger recordings' names,
// files and lines), once or from then on, for every n that a few fills make: a trigger
// recording that cannot be written is counted as lost, rows that cannot be written are counted
// in gaps, the drain ends at ForceStop, and once the blocks let go the heap is back where it was.
TEST_F(Continuous, HeapFaultsWhileDrainingLoseOnlyTriggerRecordings) {
  const auto run = [&](uint32_t failAt, bool fromThenOn) {
    const int64_t blocks = ctl().heap().blocksInUse();
    const uint32_t ident = build(kHourly);
    EXPECT_EQ(record(ident).flags(), "BD");
    const uint64_t start = ctl().heap().allocations();
    if (failAt != 0) {
      if (fromThenOn) {
        ctl().heap().failFrom(failAt);
      } else {
        ctl().heap().failNth(failAt);
      }
    }
    for (int s = 0; s < 7; ++s) ctl().advance(1000000);
    ctl().heap().failFrom(0);
    ctl().heap().failNth(0);
    const uint64_t made = ctl().heap().allocations() - start;
    (*recorder_)->ForceStop = 1;
    recorder_->call();
    EXPECT_TRUE(ctl().runUntil([] { return ovtrace::ContinuousDrainsRunning() == 0; }, 5000000)) << "drain hangs";
    const auto s = status(ident);
    EXPECT_EQ(s.Status, 0);
    // A data file that cannot be opened loses rows as a failing device does, counted.
    if (s.RowsLost != 0) {
      EXPECT_GE(s.Gaps, 1u);
    }
    EXPECT_EQ(s.Recordings + s.TriggersLost, s.TriggersFired);
    recorder_->call(false);
    create_->call(false);
    recorder_.reset();
    create_.reset();
    ctl().settle();
    EXPECT_EQ(ctl().files().openFileCount("USER"), 0u);
    // The first run also grows the module's lists once.
    if (failAt != 0) {
      EXPECT_EQ(ctl().heap().blocksInUse(), blocks);
    }
    return made;
  };
  const uint64_t made = run(0, false);
  ASSERT_GT(made, 2u);
  for (bool fromThenOn : {false, true}) {
    for (uint32_t n = 1; n <= made; ++n) {
      SCOPED_TRACE(std::string(fromThenOn ? "from " : "at ") + std::to_string(n));
      run(n, fromThenOn);
    }
  }
}

// The README's PLC example as written: its three parameters, the files with ';' and ',', the
// recorder until ForceStop and the status block, from a PLC task. The folder of the base name
// must exist on the device, as for the Save-CSV block; without it the activation says so.
TEST_F(Continuous, TheReadmeExampleRunsAsWritten) {
  const std::vector<std::pair<OvTraceConfigParamEnum, float>> readme = {
      {ovTRACE_CONTINUOUS, 1.0f}, {ovTRACE_FILE_ROTATE_TIME, 600.0f}, {ovTRACE_FILE_KEEP_SIZE, 500.0f}};
  const auto named = [&](const char* base) {
    const uint32_t ident = build(readme, false);
    FilesFb files(ctl(), Caller::Cyclic, 2);
    files->Ident = ident;
    snprintf(files->FileDevice, sizeof files->FileDevice, "USER");
    snprintf(files->FileName, sizeof files->FileName, "%s", base);
    snprintf(files->ColumnSeparator, sizeof files->ColumnSeparator, ";");
    snprintf(files->DecimalMark, sizeof files->DecimalMark, ",");
    EXPECT_EQ(files.call(true).flags(), "D");
    files.call(false);
    return ident;
  };
  const uint32_t missing = named("line/speed");
  RecorderFb first(ctl(), Caller::Cyclic, 2);
  first->Ident = missing;
  Outputs o = first.call(true);
  for (int i = 0; i < 5 && o.busy && !o.done; ++i) o = first.call(true);
  EXPECT_EQ(o.flags(), "E");
  EXPECT_STATUS(o.status, OVTRACE_E_FILE_IO);
  first.call(false);
  create_->call(false);

  fs::create_directories(root_ / "USER" / "line");
  const uint32_t ident = named("line/speed");
  RecorderFb recorder(ctl(), Caller::Cyclic, 2);
  recorder->Ident = ident;
  o = recorder.call(true);
  for (int i = 0; i < 5 && !o.done; ++i) o = recorder.call(true);
  ASSERT_EQ(o.flags(), "BD");
  for (int s = 0; s < 25; ++s) ctl().advance(1000000);
  EXPECT_TRUE(recorder.call(true).busy);
  EXPECT_TRUE(recorder->Recording);
  struct OvTraceContinuousStatus info = status(ident);
  EXPECT_TRUE(info.Active);
  EXPECT_EQ(info.Recordings, 8u);  // a fill every 3 s
  EXPECT_STREQ(info.RecordingName, "line/speed_T008.csv");
  recorder->ForceStop = 1;
  recorder.call(true);
  ASSERT_TRUE(ctl().runUntil([] { return ovtrace::ContinuousDrainsRunning() == 0; }, 5000000));
  recorder->ForceStop = 0;
  recorder.call(false);
  info = status(ident);
  EXPECT_EQ(info.Status, 0);
  EXPECT_EQ(info.RowsLost, 0u);
  const std::string data = ctl().files().readFile("USER", "line/speed_T001_001.csv").value_or("");
  EXPECT_NE(data.find(";-0,500000;"), std::string::npos) << data.substr(0, 300);
  EXPECT_TRUE(ctl().files().exists("USER", "line/speed_001.csv"));
}

// ForceStop held from the activation's own call on, and given twice: the continuous recording
// ends at once and cleanly, and a ForceStart in the recording state changes nothing.
TEST_F(Continuous, ForceStopFromTheStartAndForceStartWhileRecording) {
  const uint32_t ident = build(kHourly);
  recorder_ = std::make_unique<RecorderFb>(ctl(), Caller::Cyclic, 2);
  (*recorder_)->Ident = ident;
  (*recorder_)->ForceStart = 1;
  Outputs o = recorder_->call(true);
  for (int i = 0; i < 5 && !o.done; ++i) o = recorder_->call(true);
  ASSERT_EQ(o.flags(), "BD");
  for (int i = 0; i < 20; ++i) recorder_->call(true);
  EXPECT_TRUE((*recorder_)->Recording) << "ForceStart does not end a continuous recording";
  EXPECT_EQ(ovtrace::ContinuousDrainsRunning(), 1u);
  (*recorder_)->ForceStart = 0;
  (*recorder_)->ForceStop = 1;
  recorder_->call(true);
  recorder_->call(true);
  ASSERT_TRUE(ctl().runUntil([] { return ovtrace::ContinuousDrainsRunning() == 0; }, 5000000));
  ASSERT_TRUE(ctl().runUntil([&] { return ConfigOf(ident)->state() == DATA_AVAILABLE; }, 5000000));
  recorder_->call(true);
  EXPECT_FALSE((*recorder_)->Recording);
  EXPECT_EQ(status(ident).Status, 0);
  EXPECT_EQ(ctl().files().openFileCount("USER"), 0u);
  EXPECT_TRUE(ctl().files().exists("USER", "cont/plant.csv"));

  // ForceStop already high when Execute rises.
  recorder_->call(false);
  recorder_->call(false);
  create_->call(false);
  const uint32_t again = build(kHourly);
  recorder_ = std::make_unique<RecorderFb>(ctl(), Caller::Cyclic, 2);
  (*recorder_)->Ident = again;
  (*recorder_)->ForceStop = 1;
  o = recorder_->call(true);
  for (int i = 0; i < 5 && !o.done; ++i) o = recorder_->call(true);
  EXPECT_EQ(o.flags(), "BD");
  recorder_->call(true);
  ASSERT_TRUE(ctl().runUntil([] { return ovtrace::ContinuousDrainsRunning() == 0; }, 5000000));
  ASSERT_TRUE(ctl().runUntil([&] { return ConfigOf(again)->state() == DATA_AVAILABLE; }, 5000000));
  EXPECT_EQ(status(again).Status, 0);
  EXPECT_EQ(ctl().files().openFileCount("USER"), 0u);
}

// Without a start trigger a continuous recording is the stream alone: it records from the
// activation on, writes no trigger recording and loses nothing.
TEST_F(Continuous, WithoutATriggerOnlyTheStreamIsWritten) {
  const uint32_t ident = build(kHourly, true, false);
  EXPECT_EQ(record(ident).flags(), "BD");
  EXPECT_TRUE((*recorder_)->Recording);
  for (int s = 0; s < 30; ++s) ctl().advance(1000000);
  (*recorder_)->ForceStop = 1;
  recorder_->call();
  ASSERT_TRUE(ctl().runUntil([] { return ovtrace::ContinuousDrainsRunning() == 0; }, 5000000));
  const auto s = status(ident);
  EXPECT_EQ(s.Status, 0);
  EXPECT_EQ(s.TriggersFired, 0u);
  EXPECT_EQ(s.Recordings, 0u);
  EXPECT_EQ(s.RowsLost, 0u);
  EXPECT_STREQ(s.RecordingName, "");
  EXPECT_TRUE(files("plant_T").empty());
  const std::string data = ctl().files().readFile("USER", "cont/plant_001.csv").value_or("");
  EXPECT_NE(data.find(",29.000000,"), std::string::npos);
}

// The recorder lets go and takes the configuration again while its continuous recording still
// runs (the create block holds it): the second activation is answered at once, as for any
// recording that runs, and the running one goes on undisturbed.
TEST_F(Continuous, ActivatingAgainWhileRecordingIsAnsweredAtOnce) {
  const uint32_t ident = build(kHourly);
  EXPECT_EQ(record(ident).flags(), "BD");
  for (int s = 0; s < 3; ++s) ctl().advance(1000000);
  recorder_->call(false);
  recorder_->call(false);
  const uint64_t before = ctl().now();
  const Outputs o = recorder_->call(true);
  EXPECT_LT(ctl().now() - before, 100000u) << "the activation waited";
  EXPECT_EQ(o.flags(), "E");
  EXPECT_EQ(ovtrace::ContinuousDrainsRunning(), 1u);
  for (int s = 0; s < 3; ++s) ctl().advance(1000000);
  EXPECT_EQ(ConfigOf(ident)->state(), WAIT_STOP_EVENT);
  EXPECT_EQ(status(ident).RowsLost, 0u);
  recorder_->call(false);
  create_->call(false);
  ASSERT_TRUE(ctl().runUntil([] { return ovtrace::ContinuousDrainsRunning() == 0; }, 10000000));
  EXPECT_EQ(status(ident).Status, 0);
}
}  // namespace
}  // namespace fb_test
