// Save-CSV block against a host file device: files compared byte for byte with expected files,
// device failures through the device's fault injection, names that try to leave the device
// folder, and the writer task of a cyclic caller.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <sim/Controller.h>
#include <sim/FileSystem.h>
#include <sim/Logbooks.h>

#include "engine/SampleBlock.h"
#include "engine/TraceConfig.h"
#include "module/ModuleEntry.h"
#include "ovtrace/OvTrace.h"
#include "persistence/CsvWriter.h"
#include "support/BlockBuilder.h"
#include "support/StatusExpect.h"

namespace {

namespace fs = std::filesystem;
using test::BlockBuilder;
using test::DriveBlocks;
using test::VariableBlocks;

std::string Expected(const std::string& name) {
  std::ifstream in(std::string(OVTRACE_TEST_DATA) + "/csv/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

constexpr int64_t kTrigger = 1718000000000000;

// The recording that the expected files in tests/data/csv show: a variable block with every
// kind of field (and a row without a table), a drive block whose first entry has an unknown type,
// and a block whose rows all lack a table.
void AddRecording(TraceConfig& config) {
  BlockBuilder variables(VariableBlocks(),
                         {{"gFlag", IEC_TYPE_BOOL, 1},
                          {"Task1:count", IEC_TYPE_INT, 2},
                          {"Task1:speed", IEC_TYPE_REAL, 4},
                          {"Task1:pos", IEC_TYPE_LREAL, 8},
                          {nullptr, IEC_TYPE_UDINT, 4},
                          {"Task1:stamp", 10, 8},
                          {"Task1:text", IEC_TYPE_STRING, 0},
                          {"", IEC_TYPE_SINT, 1}},
                         4, kTrigger);
  variables.row(0, 4294967295u, 1718000000250000)
      .value(0, uint8_t{1})
      .value(1, int16_t{-32768})
      .value(2, 1.5f)
      .value(3, -0.1)
      .value(4, uint32_t{4000000000u})
      .value(5, uint64_t{0x1122334455667788u})
      .value(6, uint32_t{0x41424344})
      .value(7, int8_t{-5});
  variables.row(1, 1, 1718000000260000, false);
  variables.row(2, 0, 1718000000000001)
      .value(0, uint8_t{0})
      .value(1, int16_t{12345})
      .value(2, 1e-5f)
      .value(3, 123456789.125)
      .value(4, uint32_t{0})
      .value(7, int8_t{127});
  variables.row(3, 2000000, 1717999999000000)
      .value(0, uint8_t{1})
      .value(1, int16_t{-1})
      .value(2, -std::numeric_limits<float>::infinity())
      .value(3, 1e300)
      .value(4, uint32_t{1})
      .value(5, uint64_t{1})
      .value(6, uint32_t{1})
      .value(7, int8_t{-128});
  config.addSampleBlock(variables.release());

  // The drive copies its slots unchanged: the unknown slot and the high half of the UINT slot hold
  // bytes that must not show.
  BlockBuilder drive(DriveBlocks(), {{nullptr, 0, 0}, {"*DVX:1.p2", IEC_TYPE_DINT, 4}, {"*DVX:1.p3", IEC_TYPE_UINT, 2}},
                     2, kTrigger + 100000);
  drive.row(0, 123456, 1718000000100000).value(0, 0xDEADBEEFu).value(1, int32_t{-2147483647 - 1}).value(2, 0xABCD0007u);
  drive.row(1, 123556, 1718000000100100).value(0, 0u).value(1, int32_t{42}).value(2, 0x0000FFFFu);
  config.addSampleBlock(drive.release());

  BlockBuilder empty(VariableBlocks(), {{"x", IEC_TYPE_DINT, 4}}, 2, 0);
  empty.row(0, 1, kTrigger, false).row(1, 2, kTrigger + 1, false);
  config.addSampleBlock(empty.release());
}

// The files of the second run: "," separates and "." marks decimals; the names in the recording
// hold neither character.
std::string AsCommaSeparated(std::string text) {
  for (char& c : text) c = c == ',' ? '.' : c == ';' ? ',' : c;
  return text;
}

class SaveCsvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("ovtrace_savecsv_" + std::to_string(getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    device_ = root_ / "USER";
    controller_.emplace();
    controller_->files().addDevice("USER", device_);
    fs::create_directories(device_ / "out");
    ASSERT_EQ(module_ctor(0), 0);
    ASSERT_EQ(module_ctor(1), 0);
    // The background processor's set-up (publishing its objects, with its logbook entry) ends
    // before the tests look at the heap and the logbook.
    controller_->settle();
    controller_->logbooks().clear("$diag");
    config_ = TraceConfig::CreateObject("csv");
    ASSERT_NE(config_, nullptr);
  }

  void TearDown() override {
    if (config_ != nullptr) config_->release();
    module_dtor(0);
    controller_.reset();
    fs::remove_all(root_);
  }

  struct OvTraceDataSaveCsv Instance(const char* fileName, const char* separator = ";", const char* mark = ",",
                                     const char* device = "USER") {
    struct OvTraceDataSaveCsv fb;
    memset(&fb, 0, sizeof fb);
    fb.Ident = config_->ident();
    snprintf(fb.FileDevice, sizeof fb.FileDevice, "%s", device);
    snprintf(fb.FileName, sizeof fb.FileName, "%s", fileName);
    snprintf(fb.ColumnSeparator, sizeof fb.ColumnSeparator, "%s", separator);
    snprintf(fb.DecimalMark, sizeof fb.DecimalMark, "%s", mark);
    return fb;
  }

  // One request from this (non-cyclic) thread: it completes within the call.
  int32_t RunDirect(struct OvTraceDataSaveCsv& fb) {
    fb.Execute = 1;
    OvTraceDataSaveCsv(&fb);
    EXPECT_FALSE(fb.Busy);
    EXPECT_NE(fb.Done, fb.Error);
    const int32_t status = fb.Status;
    fb.Execute = 0;
    OvTraceDataSaveCsv(&fb);
    return status;
  }

  std::optional<std::string> File(const std::string& name) { return controller_->files().readFile("USER", name); }

  void ExpectRecordingFiles(bool commaSeparated) {
    for (const char* name : {"rec.csv", "rec_001.csv", "rec_002.csv", "rec_003.csv"}) {
      const std::string expected = Expected(name);
      ASSERT_FALSE(expected.empty() && std::string(name) != "rec_003.csv") << "missing expected file " << name;
      EXPECT_EQ(File(std::string("out/") + name), commaSeparated ? AsCommaSeparated(expected) : expected) << name;
    }
    EXPECT_FALSE(File("out/rec_004.csv").has_value());
  }

  std::vector<sim::LogEntry> DiagEntries() { return controller_->logbooks().entries("$diag"); }

  fs::path root_;
  fs::path device_;
  std::optional<sim::Controller> controller_;
  TraceConfig* config_ = nullptr;
};

TEST_F(SaveCsvTest, WritesIndexAndOneDataFilePerBlock) {
  AddRecording(*config_);
  // A longer file left from before is replaced, not overwritten in place.
  std::ofstream(device_ / "out" / "rec_001.csv") << std::string(4000, 'z');

  auto fb = Instance("out/rec", ";", ",");
  const int64_t blocks = controller_->heap().blocksInUse();
  EXPECT_EQ(RunDirect(fb), 0);
  EXPECT_EQ(controller_->heap().blocksInUse(), blocks);
  ExpectRecordingFiles(false);

  // "x" gives ","; with "," separating, the decimal mark falls back to ".".
  fb = Instance("out/rec", "x", ",");
  EXPECT_EQ(RunDirect(fb), 0);
  ExpectRecordingFiles(true);
  EXPECT_TRUE(DiagEntries().empty());
}

TEST_F(SaveCsvTest, RowsCostNoAllocation) {
  auto allocationsFor = [this](uint32_t rows) {
    config_->release();
    config_ = TraceConfig::CreateObject("csv");
    BlockBuilder b(VariableBlocks(), {{"a", IEC_TYPE_REAL, 4}, {"b", IEC_TYPE_LREAL, 8}}, rows, kTrigger);
    for (uint32_t i = 0; i < rows; ++i) b.row(i, i, kTrigger + i).value(0, 0.5f * i).value(1, 0.25 * i);
    config_->addSampleBlock(b.release());
    auto fb = Instance("out/rows");
    const uint64_t before = controller_->heap().allocations();
    EXPECT_EQ(RunDirect(fb), 0);
    return controller_->heap().allocations() - before;
  };
  const uint64_t few = allocationsFor(5);
  EXPECT_EQ(allocationsFor(500), few);
  const std::string text = File("out/rows_001.csv").value();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 501);
  // One block: the index holds its one line, and there is no second data file.
  EXPECT_EQ(File("out/rows.csv"), "out/rows_001.csv;" + text.substr(0, text.find('\n') + 1));
  EXPECT_FALSE(File("out/rows_002.csv").has_value());
}

TEST_F(SaveCsvTest, RefusesBadRequestsWithoutTouchingTheDevice) {
  auto fb = Instance("rec");
  fb.Ident = 4095;
  EXPECT_STATUS(RunDirect(fb), OVTRACE_E_INVALID_IDENT);
  fb.Ident = config_->ident() + 4;
  EXPECT_STATUS(RunDirect(fb), OVTRACE_E_INVALID_IDENT);

  // Names are cut at their last byte before they are read, on every path.
  fb = Instance("rec");
  memset(fb.FileName, 'a', sizeof fb.FileName);
  fb.Ident = 0;
  RunDirect(fb);
  EXPECT_EQ(fb.FileName[128], 0);

  EXPECT_STATUS(RunDirect(fb = Instance("rec")), OVTRACE_E_NOT_AVAILABLE);  // no sample block yet
  AddRecording(*config_);
  for (const char* name : {"", " rec", "\trec", "\x80rec"}) {
    fb = Instance(name);
    EXPECT_STATUS(RunDirect(fb), OVTRACE_E_INVALID_ARGUMENT) << name;
  }
  fb = Instance("rec", ";", ",", " USER");
  EXPECT_STATUS(RunDirect(fb), OVTRACE_E_INVALID_ARGUMENT);

  // The copy of the inputs is the writer's first allocation.
  fb = Instance("rec");
  controller_->heap().failNth(1);
  EXPECT_STATUS(RunDirect(fb), OVTRACE_E_NO_MEMORY);

  EXPECT_EQ(controller_->files().calls(sim::FileOp::Any), 0u);
}

TEST_F(SaveCsvTest, DeviceFailuresAreReportedAndLogged) {
  AddRecording(*config_);
  auto& files = controller_->files();

  // The index file cannot be created: nothing else is tried.
  files.injectError("USER", FILE_ERR_ACCESS, 1, sim::FileOp::Create);
  auto fb = Instance("out/rec");
  EXPECT_STATUS(RunDirect(fb), OVTRACE_E_FILE_IO);
  ASSERT_EQ(DiagEntries().size(), 1u);
  EXPECT_STATUS(DiagEntries()[0].eventId, OVTRACE_E_FILE_IO);
  EXPECT_EQ(DiagEntries()[0].text(), "OvTraceDataSaveCsv: Opening 'out/rec.csv' failed (error=20710)");
  EXPECT_FALSE(File("out/rec_001.csv").has_value());

  // The third write (the second data line) fails: the data file keeps what was written before, the
  // index gets no line for it, and no further file is made.
  controller_->logbooks().clear("$diag");
  files.clearFaults();
  files.inject({"USER", sim::FileOp::Write, FILE_ERR_IO, 2, sim::FileFault::kForever});
  EXPECT_STATUS(RunDirect(fb), OVTRACE_E_FILE_IO);
  ASSERT_EQ(DiagEntries().size(), 1u);
  EXPECT_EQ(DiagEntries()[0].text(), "OvTraceDataSaveCsv: Writing 'out/rec_001.csv' failed (error=20713)");
  const std::string expected = Expected("rec_001.csv");
  EXPECT_EQ(File("out/rec_001.csv"), expected.substr(0, expected.find('\n', expected.find('\n') + 1) + 1));
  EXPECT_EQ(File("out/rec.csv"), "");
  EXPECT_FALSE(File("out/rec_002.csv").has_value());

  // A busy device is asked again until it answers.
  controller_->logbooks().clear("$diag");
  files.clearFaults();
  files.injectBusy("USER", 3, sim::FileOp::Create);
  files.injectBusy("USER", 4, sim::FileOp::Write);
  EXPECT_EQ(RunDirect(fb), 0);
  ExpectRecordingFiles(false);
  EXPECT_TRUE(DiagEntries().empty());

  // An unknown device; failures leave nothing allocated behind.
  fb = Instance("out/rec", ";", ",", "NODEV");
  const int64_t blocks = controller_->heap().blocksInUse();
  EXPECT_STATUS(RunDirect(fb), OVTRACE_E_FILE_IO);
  EXPECT_EQ(controller_->heap().blocksInUse(), blocks);
  ASSERT_EQ(DiagEntries().size(), 1u);
  EXPECT_EQ(DiagEntries()[0].text(), "OvTraceDataSaveCsv: Opening 'out/rec.csv' failed (error=20700)");
}

TEST_F(SaveCsvTest, NamesLeavingTheDeviceFolderAreRefused) {
  AddRecording(*config_);
  std::ofstream(root_ / "escape.csv") << "keep";
  const std::string absolute = (root_ / "abs").string();
  for (const std::string& name : {std::string("../escape"), std::string("out/../../escape"), absolute}) {
    controller_->logbooks().clear("$diag");
    auto fb = Instance(name.c_str());
    EXPECT_STATUS(RunDirect(fb), OVTRACE_E_FILE_IO) << name;
    ASSERT_EQ(DiagEntries().size(), 1u) << name;
    // The text names the index file; a long name cuts it at 79 characters.
    const std::string expected =
        "OvTraceDataSaveCsv: Opening '" + name + ".csv' failed (error=" + std::to_string(FILE_ERR_NAME) + ")";
    EXPECT_EQ(DiagEntries()[0].text(), expected.substr(0, 79));
  }
  // The delete before the create was refused as well: the file outside is untouched.
  std::ifstream in(root_ / "escape.csv");
  std::string content;
  in >> content;
  EXPECT_EQ(content, "keep");
  std::vector<std::string> outside;
  for (const auto& e : fs::recursive_directory_iterator(root_)) {
    if (e.is_regular_file() && e.path().parent_path() != device_ / "out") outside.push_back(e.path().string());
  }
  EXPECT_EQ(outside, std::vector<std::string>{(root_ / "escape.csv").string()});
}

// The block as a PLC program calls it once per cycle of task class 1.
class CyclicSaveCsv {
 public:
  CyclicSaveCsv(sim::Controller& controller, struct OvTraceDataSaveCsv fb) : controller_(controller), fb_(fb) {
    program_ = controller_.addProgram(1, [this] {
      OvTraceDataSaveCsv(&fb_);
      calls_.push_back({fb_.Busy != 0, fb_.Done != 0, fb_.Error != 0, fb_.Status});
    });
  }
  ~CyclicSaveCsv() { controller_.removeProgram(program_); }

  struct Call {
    bool busy, done, error;
    int32_t status;
  };
  struct OvTraceDataSaveCsv& fb() {
    return fb_;
  }
  const std::vector<Call>& calls() const { return calls_; }
  uint32_t program() const { return program_; }
  bool finished() const { return !calls_.empty() && (calls_.back().done || calls_.back().error); }

 private:
  sim::Controller& controller_;
  struct OvTraceDataSaveCsv fb_;
  uint32_t program_ = 0;
  std::vector<Call> calls_;
};

TEST_F(SaveCsvTest, CyclicCallerWritesInItsOwnTaskWhileActivationWaits) {
  AddRecording(*config_);
  // The device stays busy until the test lets it go, so the writer is caught in the middle.
  controller_->files().inject({"USER", sim::FileOp::Write, 65535, 0, sim::FileFault::kForever});
  auto fb = Instance("out/rec");
  fb.Execute = 1;
  CyclicSaveCsv block(*controller_, fb);
  ASSERT_TRUE(controller_->runUntil([&] { return config_->sampleReaderCount() == 1; }, 100000));
  controller_->runCycles(1, 1);
  ASSERT_GE(block.calls().size(), 2u);
  EXPECT_TRUE(block.calls().front().busy);
  EXPECT_STATUS(block.calls().front().status, OVTRACE_S_OK);
  EXPECT_STATUS(block.calls().back().status, OVTRACE_E_BUSY);
  EXPECT_STATUS(block.fb().Internal.Result, OVTRACE_E_BUSY);
  // The writer holds the program, and a reader that keeps the blocks from being discarded.
  EXPECT_EQ(controller_->attachCount(block.program()), 1);
  EXPECT_STATUS(config_->activateTrace(), OVTRACE_E_RECORDER_STATE);
  EXPECT_NE(config_->samples(), nullptr);

  controller_->files().clearFaults();
  ASSERT_TRUE(controller_->runUntil([&] { return block.finished(); }, 1000000));
  EXPECT_TRUE(block.calls().back().done);
  EXPECT_STATUS(block.calls().back().status, OVTRACE_S_OK);
  ExpectRecordingFiles(false);
  EXPECT_EQ(config_->sampleReaderCount(), 0);
  controller_->settle();
  EXPECT_EQ(controller_->attachCount(block.program()), 0);
  bool writerSeen = false;
  for (const sim::TaskInfo& t : controller_->tasks()) {
    if (t.priority == 60) {
      writerSeen = true;
      EXPECT_TRUE(t.ended);
    }
  }
  EXPECT_TRUE(writerSeen);
}

// Any TRUE byte in Execute is TRUE: no value (105 among them) makes a cyclic caller write the files
// within its own PLC cycle.
TEST_F(SaveCsvTest, CyclicCallerNeverWritesWithinItsCycle) {
  AddRecording(*config_);
  auto fb = Instance("out/rec");
  fb.Execute = 105;
  CyclicSaveCsv block(*controller_, fb);
  ASSERT_TRUE(controller_->runUntil([&] { return block.finished(); }, 1000000));
  EXPECT_TRUE(block.calls().front().busy);
  EXPECT_FALSE(block.calls().front().done);
  EXPECT_TRUE(block.calls().back().done);
  ExpectRecordingFiles(false);
  bool writerSeen = false;
  for (const sim::TaskInfo& t : controller_->tasks()) writerSeen = writerSeen || t.priority == 60;
  EXPECT_TRUE(writerSeen);
}

// Writer tasks are counted so that the module's stop can end them: a ninth while eight still
// write is refused like a task that cannot be created, and finished writers free their places.
TEST_F(SaveCsvTest, AtMostEightWritersRunAtOnce) {
  AddRecording(*config_);
  controller_->files().inject({"USER", sim::FileOp::Write, 65535, 0, sim::FileFault::kForever});
  std::vector<std::unique_ptr<CyclicSaveCsv>> blocks;
  for (int i = 0; i < 9; ++i) {
    auto fb = Instance(("out/w" + std::to_string(i)).c_str());
    fb.Execute = 1;
    blocks.push_back(std::make_unique<CyclicSaveCsv>(*controller_, fb));
  }
  auto finished = [&] {
    int n = 0;
    for (const auto& b : blocks) n += b->finished() ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(controller_->runUntil([&] { return finished() == 1 && config_->sampleReaderCount() == 8; }, 1000000));
  for (const auto& b : blocks) {
    if (!b->finished()) continue;
    EXPECT_TRUE(b->calls().back().error);
    EXPECT_STATUS(b->calls().back().status, OVTRACE_E_INTERNAL);
  }
  ASSERT_EQ(DiagEntries().size(), 1u);
  EXPECT_EQ(DiagEntries()[0].text(), "Unexpected error in 'DelegateWriteCsv'");

  controller_->files().clearFaults();
  ASSERT_TRUE(controller_->runUntil([&] { return finished() == 9; }, 1000000));
  blocks.clear();
  auto fb = Instance("out/rec");
  fb.Execute = 1;
  CyclicSaveCsv again(*controller_, fb);
  ASSERT_TRUE(controller_->runUntil([&] { return again.finished(); }, 1000000));
  EXPECT_TRUE(again.calls().back().done);
  ExpectRecordingFiles(false);
}

TEST_F(SaveCsvTest, CyclicCallerGetsFailuresOfTheHandOver) {
  AddRecording(*config_);
  for (sim::KernelObject kind : {sim::KernelObject::Semaphore, sim::KernelObject::Task}) {
    controller_->logbooks().clear("$diag");
    controller_->failNextCreate(kind);
    auto fb = Instance("out/rec");
    fb.Execute = 1;
    CyclicSaveCsv block(*controller_, fb);
    ASSERT_TRUE(controller_->runUntil([&] { return block.finished(); }, 100000));
    EXPECT_TRUE(block.calls().back().error);
    EXPECT_STATUS(block.calls().back().status, OVTRACE_E_INTERNAL);
    ASSERT_EQ(DiagEntries().size(), 1u);
    EXPECT_STATUS(DiagEntries()[0].eventId, OVTRACE_E_INTERNAL);
    EXPECT_EQ(DiagEntries()[0].text(), "Unexpected error in 'DelegateWriteCsv'");
  }
  EXPECT_EQ(controller_->files().calls(sim::FileOp::Any), 0u);

  // Checks that fail before the hand-over complete the request in the processor.
  auto fb = Instance(" rec");
  fb.Execute = 1;
  CyclicSaveCsv block(*controller_, fb);
  ASSERT_TRUE(controller_->runUntil([&] { return block.finished(); }, 100000));
  EXPECT_STATUS(block.calls().back().status, OVTRACE_E_INVALID_ARGUMENT);
}

}  // namespace

namespace {

TEST_F(SaveCsvTest, ModuleStopEndsARunningWriter) {
  AddRecording(*config_);
  controller_->files().inject({"USER", sim::FileOp::Write, 65535, 0, sim::FileFault::kForever});
  auto fb = Instance("out/rec");
  fb.Execute = 1;
  CyclicSaveCsv block(*controller_, fb);
  ASSERT_TRUE(controller_->runUntil([&] { return config_->sampleReaderCount() == 1; }, 100000));
  // The stop gives the writer its end before the engine's objects go: the request fails, the
  // program is released and no task of the module is left running.
  config_ = nullptr;  // destroyed with the module's objects
  module_dtor(0);
  EXPECT_EQ(block.fb().Internal.State, OVTRACE_FUB_COMPLETED);
  EXPECT_STATUS(block.fb().Internal.Result, OVTRACE_E_INTERNAL);
  EXPECT_EQ(controller_->attachCount(block.program()), 0);
  for (const sim::TaskInfo& t : controller_->tasks()) EXPECT_TRUE(t.ended) << t.name;
}

// A close that fails or stays busy can mean that the data never reached the medium: the request
// fails with the device's error in the logbook (an earlier failure keeps its status), a busy
// close is asked again for a bounded time or until the module stops, and a file whose close
// failed is asked once more, so that the writer leaves open only what the device never lets go.
TEST_F(SaveCsvTest, FailedAndBusyClosesAreReportedAndAskedAgain) {
  constexpr uint16_t kBusy = FILE_ERR_BUSY;
  constexpr uint32_t kForever = sim::FileFault::kForever;
  const std::string closing001 = "OvTraceDataSaveCsv: Closing 'out/rec_001.csv' failed (error=";
  const std::string closingIndex = "OvTraceDataSaveCsv: Closing 'out/rec.csv' failed (error=";
  struct Case {
    const char* name;
    std::vector<sim::FileFault> faults;
    bool stopWhileBusy;  // a writer task waits for the device when the module stops
    int32_t status;
    std::vector<std::string> log;
    uint32_t leftOpen;  // files of the device still open once the writer has ended
    enum { kAll, kFirstFull, kFirstPartial } written;
  };
  const Case cases[] = {
      {"fails once",
       {{"USER", sim::FileOp::Close, FILE_ERR_IO, 0, 1}},
       false,
       OVTRACE_E_FILE_IO,
       {closing001 + "20713)"},
       0,
       Case::kFirstFull},
      {"the index fails once",
       {{"USER", sim::FileOp::Close, FILE_ERR_IO, 3, 1}},
       false,
       OVTRACE_E_FILE_IO,
       {closingIndex + "20713)"},
       0,
       Case::kAll},
      {"busy for a while then ok", {{"USER", sim::FileOp::Close, kBusy, 0, 6, 0}}, false, 0, {}, 0, Case::kAll},
      {"write fails, then its close",
       {{"USER", sim::FileOp::Write, FILE_ERR_IO, 2, kForever}, {"USER", sim::FileOp::Close, FILE_ERR_ACCESS, 0, 1}},
       false,
       OVTRACE_E_FILE_IO,
       {"OvTraceDataSaveCsv: Writing 'out/rec_001.csv' failed (error=20713)", closing001 + "20710)"},
       0,
       Case::kFirstPartial},
      // The device never answers: the bound ends the retries, and both files stay with it.
      {"busy for ever",
       {{"USER", sim::FileOp::Close, kBusy, 0, kForever, 0}},
       false,
       OVTRACE_E_FILE_IO,
       {closing001 + "65535)", closingIndex + "65535)"},
       2,
       Case::kFirstFull},
      {"stopped while a write is busy, then the close fails",
       {{"USER", sim::FileOp::Write, kBusy, 0, kForever, 0}, {"USER", sim::FileOp::Close, FILE_ERR_IO, 0, 1}},
       true,
       OVTRACE_E_INTERNAL,
       {closing001 + "20713)"},
       0,
       Case::kFirstPartial},
      {"busy for ever until stop",
       {{"USER", sim::FileOp::Close, kBusy, 0, kForever, 0}},
       true,
       OVTRACE_E_INTERNAL,
       {closing001 + "65535)", closingIndex + "65535)"},
       2,
       Case::kFirstFull},
  };
  auto& files = controller_->files();
  AddRecording(*config_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (config_ == nullptr) {  // the module was stopped by the row before
      ASSERT_EQ(module_ctor(0), 0);
      ASSERT_EQ(module_ctor(1), 0);
      config_ = TraceConfig::CreateObject("csv");
      ASSERT_NE(config_, nullptr);
      AddRecording(*config_);
    }
    files.clearFaults();
    controller_->logbooks().clear("$diag");
    const uint32_t openBefore = files.openFileCount("USER");
    for (const sim::FileFault& f : c.faults) files.inject(f);
    auto fb = Instance("out/rec");
    int32_t status;
    if (!c.stopWhileBusy) {
      status = RunDirect(fb);
    } else {
      fb.Execute = 1;
      CyclicSaveCsv block(*controller_, fb);
      const sim::FileOp waitingFor = c.faults.front().op;
      const uint32_t callsBefore = files.calls(waitingFor);
      ASSERT_TRUE(controller_->runUntil([&] { return files.calls(waitingFor) > callsBefore + 3; }, 1000000));
      config_ = nullptr;  // destroyed with the module's objects
      module_dtor(0);
      EXPECT_EQ(block.fb().Internal.State, OVTRACE_FUB_COMPLETED);
      status = block.fb().Internal.Result;
    }
    EXPECT_STATUS(status, c.status);
    EXPECT_EQ(controller_->logbooks().texts("$diag"), c.log);
    EXPECT_EQ(files.openFileCount("USER") - openBefore, c.leftOpen);
    if (c.written == Case::kAll) {
      ExpectRecordingFiles(false);
    } else {
      if (c.written == Case::kFirstFull) {
        EXPECT_EQ(File("out/rec_001.csv"), Expected("rec_001.csv"));
      }
      EXPECT_EQ(File("out/rec.csv"), "") << "no index line for a file that may be incomplete";
      EXPECT_FALSE(File("out/rec_002.csv").has_value()) << "no file after the failed one";
    }
    fs::remove_all(device_ / "out");
    fs::create_directories(device_ / "out");
  }
}

}  // namespace
