// The export service through a stand-in of the trace object: the files it leaves on the device
// (the archive listed and read with tar), the choice of the device, every failure with its
// logbook entries and what stays behind, the working folder that is not its own, a second
// export while one runs, heap failures and the module's stop.
#include <stdio.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <rtapi/cosy.h>
#include <sim/Config.h>

#include "ovtrace/OvTrace.h"
#include "persistence/ChartData.h"
#include "persistence/Export.h"
#include "platform/ModuleTasks.h"
#include "support/FaultLoop.h"
#include "support/RecordingFixture.h"
#include "support/StatusExpect.h"

namespace {

namespace fs = std::filesystem;
using Entries = std::vector<std::pair<int32_t, std::string>>;
using test::BlockBuilder;

constexpr int64_t kTrigger = 1718000000000000;
const std::string kFailed = "SaveData: failed (see EventID).";

// The trace object as the export sees it.
class FakeSource final : public Trace::IExportSource {
 public:
  Trace::HeapText recordedDataName() override { return Trace::HeapText(name.data(), name.size()); }
  uint32_t availableData() override { return ident; }
  std::atomic<uint8_t>& exportRunning() override { return running; }

  std::string name = "RecordedData";
  uint32_t ident = 0;
  std::atomic<uint8_t> running{0};
};

// The second value is what pclose returns, 0 if the command ended with exit code 0. The output is
// read to its end first, because pclose closes the pipe and the rest would be lost.
std::pair<std::string, int> Shell(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return {out, -1};
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  return {out, pclose(p)};
}

// A null device leaves the property out of the element, an empty text stores it empty. The ASSERTs
// leave this helper only, not the calling test.
void SetDeviceElement(const char* name, const char* instance, const char* type, const char* device) {
  const CosyHandle element = cosyCreateElement(name, instance, type, "test");
  ASSERT_NE(element, 0u);
  if (device != nullptr) {
    ASSERT_NE(cosySetProperty(element, "FileDeviceName", "STRING", device, 0), 0);
  }
  ASSERT_NE(cosySaveElement(element), 0);
  cosyCloseElement(element);
}

class ExportTest : public test::RecordingTest {
 protected:
  void SetUp() override {
    test::RecordingTest::SetUp();
    SetDeviceElement("pavoOrvane", "Settings", "ovzsettings", "USER");
    BlockBuilder variables(test::VariableBlocks(), {{"a", IEC_TYPE_REAL, 4}, {"b", IEC_TYPE_DINT, 4}}, 3, kTrigger);
    for (uint32_t i = 0; i < 3; ++i)
      variables.row(i, i, kTrigger + 10000 * i).value(0, 1.5f * i).value(1, int32_t(i) - 1);
    config_->addSampleBlock(variables.release());
    BlockBuilder drive(test::DriveBlocks(), {{"*DVX:1.p2", IEC_TYPE_LREAL, 8}}, 2, kTrigger);
    drive.row(0, 7, kTrigger).value(0, 0.25).row(1, 8, kTrigger + 400).value(0, -2.5);
    config_->addSampleBlock(drive.release());
    source_.ident = config_->ident();
  }

  // One export as the trace object starts it; waits until its task has ended.
  int32_t Export(const char* separator = ";", const char* decimalMark = ",") {
    // StartExport returns while the export is still to be done. How it went shows in the logbook
    // and on the device, after Finish().
    const int32_t started = Trace::StartExport(source_, separator, decimalMark);
    EXPECT_TRUE(Finish());
    return started;
  }
  bool Finish() {
    // Both conditions are needed: the flag alone does not tell that the task has ended, and the
    // task must be gone before a test looks at what it left.
    return controller_->runUntil([&] { return source_.running.load() == 0 && ovtrace::ModuleTasks::Running() == 0; },
                                 20000000);
  }

  std::string Archive(const std::string& device = "USER") {
    return (controller_->files().deviceFolder(device) / "RecordedData.tar.gz").string();
  }
  bool Exists(const std::string& name) { return controller_->files().exists("USER", name); }
  void ClearDevice() {
    // The folder itself has to be made again, as remove_all deletes it with its content. Faults
    // are cleared as well, so that one case's fault cannot hit the next.
    fs::remove_all(device_);
    fs::create_directories(device_);
    controller_->logbooks().clear("$diag");
    controller_->files().clearFaults();
  }

  FakeSource source_;
};

TEST_F(ExportTest, LeavesTheArchiveAndTheChartDataFileAndNoWorkFolder) {
  EXPECT_STATUS(Export(";", ","), OVTRACE_E_BUSY);
  EXPECT_EQ(Diag(), (Entries{{OVTRACE_I_SUCCEEDED, "SaveData: succeeded."}}));
  // Only the export folder is packed, entries named by their file names: the marker stays out.
  EXPECT_EQ(Shell("tar -tzf '" + Archive() + "'"),
            std::make_pair(std::string("RecordedData.csv\nRecordedData_001.csv\nRecordedData_002.csv\n"), 0));
  EXPECT_FALSE(Exists("tmp"));

  // The packed files and the chart-data file are those the writers give on their own.
  struct OvTraceDataSaveCsv fb;
  memset(&fb, 0, sizeof fb);
  fb.Ident = config_->ident();
  snprintf(fb.FileDevice, sizeof fb.FileDevice, "USER");
  snprintf(fb.FileName, sizeof fb.FileName, "tmp/RecordedData/RecordedData");
  snprintf(fb.ColumnSeparator, sizeof fb.ColumnSeparator, ";");
  snprintf(fb.DecimalMark, sizeof fb.DecimalMark, ",");
  fb.Execute = 1;
  fs::create_directories(device_ / "tmp" / "RecordedData");
  OvTraceDataSaveCsv(&fb);
  ASSERT_STATUS(fb.Status, 0);
  for (const char* name : {"RecordedData.csv", "RecordedData_001.csv", "RecordedData_002.csv"}) {
    EXPECT_EQ(Shell("tar -xOzf '" + Archive() + "' " + name).first, File(std::string("tmp/RecordedData/") + name))
        << name;
  }
  EXPECT_NE(File("tmp/RecordedData/RecordedData_001.csv")->find("1,5"), std::string::npos);
  ASSERT_STATUS(OvTraceDataSaveLegacyCsv(config_->ident(), "USER", "direct_qz.csv"), 0);
  EXPECT_EQ(File("RecordedData_qz.csv"), File("direct_qz.csv"));

  EXPECT_EQ(config_->sampleReaderCount(), 0);
  EXPECT_EQ(controller_->files().openFileCount(), 0u);
  bool exportTaskSeen = false;
  for (const sim::TaskInfo& t : controller_->tasks()) {
    if (t.priority != 60) continue;
    exportTaskSeen = true;
    EXPECT_TRUE(t.ended);
  }
  EXPECT_TRUE(exportTaskSeen);

  // A missing decimal mark is "."; a second export replaces the files.
  fs::remove_all(device_ / "tmp");
  EXPECT_STATUS(Export(";", nullptr), OVTRACE_E_BUSY);
  EXPECT_NE(Shell("tar -xOzf '" + Archive() + "' RecordedData_001.csv").first.find(";1.5;"), std::string::npos);
  EXPECT_FALSE(Exists("tmp"));
}

TEST_F(ExportTest, DeviceComesFromTheSettingsElementElseFromAConfigElement) {
  struct Case {
    const char* settings;                 // FileDeviceName of "pavoOrvane/Settings"; null: no element
    std::vector<const char*> configured;  // FileDeviceName of "ovzcfg" elements, in fqn order
    const char* device;
  };
  const Case cases[] = {
      {"USER", {"OTHER"}, "USER"},
      {nullptr, {"", "OTHER"}, "OTHER"},
      {"", {"OTHER"}, "OTHER"},
      {nullptr, {}, ""},
      {"", {""}, ""},
  };
  for (const Case& c : cases) {
    controller_->config().removeElement("pavoOrvane", "Settings");
    for (const char* instance : {"c0", "c1"}) controller_->config().removeElement("cfg", instance);
    if (c.settings != nullptr) SetDeviceElement("pavoOrvane", "Settings", "ovzsettings", c.settings);
    for (size_t i = 0; i < c.configured.size(); ++i)
      SetDeviceElement("cfg", i == 0 ? "c0" : "c1", "ovzcfg", c.configured[i]);
    char device[Trace::kFileDeviceSize];
    EXPECT_EQ(Trace::GetDefaultFileDevice(device), c.device[0] != '\0') << c.device;
    EXPECT_STREQ(device, c.device);
  }

  // No device: the outcome entry alone.
  controller_->logbooks().clear("$diag");
  Export();
  EXPECT_EQ(Diag(), (Entries{{OVTRACE_E_INTERNAL, kFailed}}));
  EXPECT_EQ(controller_->files().calls(sim::FileOp::Any), 0u);

  // From a configuration element alone.
  controller_->files().addDevice("OTHER", root_ / "OTHER");
  SetDeviceElement("cfg", "c1", "ovzcfg", "OTHER");
  controller_->logbooks().clear("$diag");
  Export();
  EXPECT_EQ(Diag(), (Entries{{OVTRACE_I_SUCCEEDED, "SaveData: succeeded."}}));
  EXPECT_EQ(Shell("tar -tzf '" + Archive("OTHER") + "'").second, 0);
  EXPECT_TRUE(controller_->files().exists("OTHER", "RecordedData_qz.csv"));
}

TEST_F(ExportTest, FailuresAreLoggedAndLeaveWhatTheySay) {
  const std::string writing =
      std::string("OvTraceDataSaveCsv: Writing 'tmp/RecordedData/RecordedData_001.csv' failed (error=20713)")
          .substr(0, 79);
  struct Case {
    const char* name;
    bool data;
    std::vector<sim::FileFault> faults;
    int32_t status;
    Entries log;  // before the outcome entry
    std::vector<const char*> present, absent;
  };
  const Case cases[] = {
      {"no data", false, {}, OVTRACE_E_RECORDER_STATE, {}, {}, {"tmp", "RecordedData_qz.csv", "RecordedData.tar.gz"}},
      {"tmp refused",
       true,
       {{"USER", sim::FileOp::DirCreate, FILE_ERR_ACCESS, 0, 1}},
       OVTRACE_E_FILE_IO,
       {{OVTRACE_E_FILE_IO, "SaveData: IO-function 'DirCreate' failed (error=20710)"}},
       {},
       {"tmp", "RecordedData.tar.gz"}},
      {"export folder refused",
       true,
       {{"USER", sim::FileOp::DirCreate, FILE_ERR_ACCESS, 1, 1}},
       OVTRACE_E_FILE_IO,
       {{OVTRACE_E_FILE_IO, "SaveData: IO-function 'DirCreate' failed (error=20710)"}},
       {},
       {"tmp", "RecordedData.tar.gz"}},
      {"marker refused",
       true,
       {{"USER", sim::FileOp::Create, FILE_ERR_ACCESS, 0, 1}},
       OVTRACE_E_FILE_IO,
       {{OVTRACE_E_FILE_IO, "SaveData: IO-function 'FileCreate' failed (error=20710)"}},
       {},
       {"tmp"}},
      {"csv write fails",
       true,
       {{"USER", sim::FileOp::Write, FILE_ERR_IO, 0, sim::FileFault::kForever}},
       OVTRACE_E_FILE_IO,
       {{OVTRACE_E_FILE_IO, writing}},
       {},
       {"tmp", "RecordedData_qz.csv", "RecordedData.tar.gz"}},
      {"chart data refused",
       true,
       {{"USER", sim::FileOp::Create, FILE_ERR_ACCESS, 4, 1}},
       OVTRACE_E_FILE_IO,
       {{OVTRACE_E_FILE_IO, "OvTraceDataSaveLegacyCsv: Opening 'RecordedData_qz.csv' failed (error=20710)"}},
       {},
       {"tmp", "RecordedData_qz.csv", "RecordedData.tar.gz"}},
      {"packing fails",
       true,
       {{"USER", sim::FileOp::Zip, FILE_ERR_IO, 0, 1}},
       OVTRACE_E_FILE_IO,
       {{OVTRACE_E_FILE_IO, "SaveData: IO-function 'zipArchive' failed (error=20713)"}},
       {"RecordedData_qz.csv"},
       {"tmp", "RecordedData.tar.gz"}},
      // Files complete, but the device keeps the working folder: the user is told.
      {"work folder not deletable",
       true,
       {{"USER", sim::FileOp::DirDelete, FILE_ERR_ACCESS, 0, sim::FileFault::kForever}},
       OVTRACE_E_FILE_IO,
       {{OVTRACE_E_FILE_IO, "SaveData: IO-function 'DirDeleteEx' failed (error=20710)"}},
       {"RecordedData.tar.gz", "RecordedData_qz.csv", "tmp/.ovtrace-export"},
       {}},
      {"busy device",
       true,
       {{"USER", sim::FileOp::Any, FILE_ERR_BUSY, 0, 40, 0}},
       OVTRACE_I_SUCCEEDED,
       {},
       {"RecordedData.tar.gz", "RecordedData_qz.csv"},
       {"tmp"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearDevice();
    source_.ident = c.data ? config_->ident() : 0;
    for (const sim::FileFault& f : c.faults) controller_->files().inject(f);
    Export();
    Entries log = c.log;
    log.emplace_back(c.status, c.status == OVTRACE_I_SUCCEEDED ? "SaveData: succeeded." : kFailed);
    EXPECT_EQ(Diag(), log);
    for (const char* name : c.present) EXPECT_TRUE(Exists(name)) << name;
    for (const char* name : c.absent) EXPECT_FALSE(Exists(name)) << name;
    EXPECT_EQ(controller_->files().openFileCount(), 0u);
    EXPECT_EQ(config_->sampleReaderCount(), 0);
  }

  // A failed export takes its working folder with it; what a device kept of it goes with the next
  // export.
  ClearDevice();
  source_.ident = 0;
  Export();
  EXPECT_FALSE(Exists("tmp"));
  controller_->files().inject({"USER", sim::FileOp::DirDelete, FILE_ERR_IO, 0, sim::FileFault::kForever});
  Export();
  ASSERT_TRUE(Exists("tmp/RecordedData"));
  controller_->files().clearFaults();
  source_.ident = config_->ident();
  controller_->logbooks().clear("$diag");
  Export();
  EXPECT_EQ(Diag(), (Entries{{OVTRACE_I_SUCCEEDED, "SaveData: succeeded."}}));
  EXPECT_FALSE(Exists("tmp"));
}

// Every file call of an export failing in turn, once, for each kind of call: the export reports
// success only with complete files, a lost write is always a failure, and the working folder never
// stays behind.
TEST_F(ExportTest, EachFileCallFailingInTurnNeverPassesForSuccessNorLeavesTheWorkFolder) {
  auto& files = controller_->files();
  ASSERT_STATUS(Trace::exportData(source_, ";", ","), 0);
  const std::string archive = Shell("tar -xOzf '" + Archive() + "'").first;
  const std::optional<std::string> chartData = File("RecordedData_qz.csv");
  ASSERT_FALSE(archive.empty());
  ASSERT_TRUE(chartData.has_value());

  struct Kind {
    sim::FileOp op;
    const char* name;
    bool mustFail;  // a failure of this call loses part of the export
  };
  const Kind kinds[] = {
      {sim::FileOp::Write, "write", true},           {sim::FileOp::Create, "create", true},
      {sim::FileOp::Close, "close", false},          {sim::FileOp::Open, "open", false},
      {sim::FileOp::Delete, "delete", false},        {sim::FileOp::DirCreate, "dir create", true},
      {sim::FileOp::DirDelete, "dir delete", false}, {sim::FileOp::Zip, "zip", true},
      {sim::FileOp::Any, "any call", false},
  };
  uint32_t runs = 0;
  for (const Kind& kind : kinds) {
    for (uint32_t k = 0;; ++k) {
      SCOPED_TRACE(std::string(kind.name) + " " + std::to_string(k + 1) + " fails");
      ClearDevice();
      const uint32_t before = files.calls(kind.op);
      files.inject({"USER", kind.op, FILE_ERR_IO, k, 1});
      const int32_t status = Trace::exportData(source_, ";", ",");
      const bool fired = files.calls(kind.op) - before > k;
      files.clearFaults();
      if (!fired) {
        EXPECT_STATUS(status, 0);
        break;
      }
      ++runs;
      if (kind.mustFail) {
        EXPECT_LT(status, 0);
      }
      if (status >= 0) {
        EXPECT_EQ(Shell("tar -xOzf '" + Archive() + "'").first, archive);
        EXPECT_EQ(File("RecordedData_qz.csv"), chartData);
      } else {
        EXPECT_FALSE(Diag().empty());
      }
      EXPECT_FALSE(Exists("tmp"));
      EXPECT_EQ(files.openFileCount(), 0u);
      EXPECT_EQ(config_->sampleReaderCount(), 0);
    }
  }
  EXPECT_GT(runs, 40u);
}

// A folder "tmp" that the export did not make is never deleted nor written into.
TEST_F(ExportTest, AWorkFolderOfSomeoneElseIsRefusedAndKept) {
  for (bool asFolder : {true, false}) {
    SCOPED_TRACE(asFolder ? "a folder" : "a file");
    ClearDevice();
    if (asFolder) {
      fs::create_directories(device_ / "tmp" / "RecordedData");
      std::ofstream(device_ / "tmp" / "keep.txt") << "mine";
    } else {
      std::ofstream(device_ / "tmp") << "mine";
    }
    Export();
    EXPECT_EQ(Diag(), (Entries{{OVTRACE_E_FILE_IO, "SaveData: folder 'tmp' is not the export's own, left untouched"},
                               {OVTRACE_E_FILE_IO, kFailed}}));
    EXPECT_EQ(File(asFolder ? "tmp/keep.txt" : "tmp"), "mine");
    EXPECT_FALSE(Exists("tmp/.ovtrace-export"));
    EXPECT_FALSE(Exists("RecordedData.tar.gz"));
    EXPECT_EQ(controller_->files().calls(sim::FileOp::DirDelete), 0u);
  }
}

TEST_F(ExportTest, ASecondExportIsRefusedWhileOneRuns) {
  auto& files = controller_->files();
  files.inject({"USER", sim::FileOp::Write, FILE_ERR_BUSY, 0, sim::FileFault::kForever, 0});
  EXPECT_STATUS(Trace::StartExport(source_, ";", ","), OVTRACE_E_BUSY);
  ASSERT_TRUE(controller_->runUntil([&] { return files.calls(sim::FileOp::Write) > 2; }, 1000000));
  EXPECT_STATUS(Trace::StartExport(source_, ",", "."), OVTRACE_E_RECORDER_STATE);
  EXPECT_EQ(Diag(), (Entries{{OVTRACE_E_RECORDER_STATE, "SaveData refused: an export is still running"}}));
  EXPECT_EQ(source_.running.load(), 1);
  files.clearFaults();
  ASSERT_TRUE(Finish());
  EXPECT_EQ(Diag().back(), (std::pair<int32_t, std::string>{OVTRACE_I_SUCCEEDED, "SaveData: succeeded."}));
  EXPECT_EQ(Diag().size(), 2u);
  EXPECT_NE(Shell("tar -xOzf '" + Archive() + "' RecordedData_001.csv").first.find(";1,5;"), std::string::npos);
  // Once ended, the next one runs.
  EXPECT_STATUS(Export(), OVTRACE_E_BUSY);
  EXPECT_STATUS(Diag().back().first, OVTRACE_I_SUCCEEDED);
}

TEST_F(ExportTest, AnExportThatCannotStartIsReported) {
  for (sim::KernelObject kind : {sim::KernelObject::Semaphore, sim::KernelObject::Task}) {
    controller_->logbooks().clear("$diag");
    controller_->failNextCreate(kind);
    EXPECT_STATUS(Trace::StartExport(source_, ";", ","), OVTRACE_E_INTERNAL);
    EXPECT_EQ(Diag(), (Entries{{OVTRACE_E_INTERNAL, "Unexpected error in 'OvixImpl::saveData'"}}));
    EXPECT_EQ(source_.running.load(), 0);
  }
  EXPECT_EQ(controller_->files().calls(sim::FileOp::Any), 0u);
  EXPECT_STATUS(Export(), OVTRACE_E_BUSY);
  EXPECT_STATUS(Diag().back().first, OVTRACE_I_SUCCEEDED);
}

// Recorded data names end up in file and folder names: one that could leave the folder or be cut,
// that the packer cannot carry (not ASCII) or that is the working folder's marker is refused
// before the device is touched.
TEST_F(ExportTest, UnusableRecordedDataNamesAreRefused) {
  for (const std::string& name :
       {std::string(""), std::string(".."), std::string("a/b"), std::string("a\\b"), std::string(62, 'n'),
        std::string("Mess\xC3\xA9"), std::string("Mess\xE9"), std::string(".ovtrace-export")}) {
    controller_->logbooks().clear("$diag");
    source_.name = name;
    Export();
    ASSERT_EQ(Diag().size(), 2u) << name;
    EXPECT_STATUS(Diag()[0].first, OVTRACE_E_INVALID_ARGUMENT);
    EXPECT_EQ(Diag()[1], (std::pair<int32_t, std::string>{OVTRACE_E_INVALID_ARGUMENT, kFailed}));
  }
  EXPECT_EQ(controller_->files().calls(sim::FileOp::Any), 0u);
  source_.name = std::string(61, 'n');
  Export();
  EXPECT_STATUS(Diag().back().first, OVTRACE_I_SUCCEEDED);
  EXPECT_TRUE(Exists(source_.name + ".tar.gz"));
}

TEST_F(ExportTest, HeapFailuresLoseNothing) {
  const std::string listing = "RecordedData.csv\nRecordedData_001.csv\nRecordedData_002.csv\n";
  test::FaultLoop(
      controller_->heap(), nullptr, [&] { return Trace::exportData(source_, ";", ","); },
      [&](const test::FaultRun& run, int32_t status) {
        // A run that met a failure and still succeeded must have left complete files.
        if (!run.injected || status == 0) {
          EXPECT_STATUS(status, 0);
          EXPECT_EQ(Shell("tar -tzf '" + Archive() + "'").first, listing);
          EXPECT_TRUE(Exists("RecordedData_qz.csv"));
          EXPECT_FALSE(Exists("tmp"));
        } else {
          EXPECT_STATUS(status, OVTRACE_E_NO_MEMORY);
        }
        EXPECT_EQ(controller_->files().openFileCount(), 0u);
        EXPECT_EQ(config_->sampleReaderCount(), 0);
        ClearDevice();
      });
}

TEST_F(ExportTest, ModuleStopEndsARunningExport) {
  auto& files = controller_->files();
  files.inject({"USER", sim::FileOp::Write, FILE_ERR_BUSY, 0, sim::FileFault::kForever, 0});
  EXPECT_STATUS(Trace::StartExport(source_, ";", ","), OVTRACE_E_BUSY);
  ASSERT_TRUE(controller_->runUntil([&] { return files.calls(sim::FileOp::Write) > 3; }, 1000000));
  config_ = nullptr;  // destroyed with the module's objects
  module_dtor(0);
  EXPECT_EQ(source_.running.load(), 0);
  EXPECT_EQ(ovtrace::ModuleTasks::Running(), 0u);
  for (const sim::TaskInfo& t : controller_->tasks()) EXPECT_TRUE(t.ended) << t.name;
  EXPECT_EQ(files.openFileCount("USER"), 0u);
  EXPECT_EQ(Diag().back(), (std::pair<int32_t, std::string>{OVTRACE_E_INTERNAL, kFailed}));
  EXPECT_FALSE(Exists("RecordedData.tar.gz"));
}

}  // namespace
