// The chart-data file byte for byte against an expected file computed from the fixture's values
// alone, and its failures: handle, blocks, device, heap.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "persistence/ChartData.h"
#include "support/FaultLoop.h"
#include "support/RecordingFixture.h"
#include "support/StatusExpect.h"

namespace {

using test::BlockBuilder;

constexpr int64_t kTrigger = 1718000000000000;

// The recording of tests/data/chartdata/recording_qz.csv: two blocks of 3 and 5 rows (the first
// pads its fields with blanks in rows 4 and 5), a nameless data point, an 8-byte type without a
// text, a UINT whose slot's high half must not show, and a block whose rows lack a table.
void AddRecording(TraceConfig& config) {
  BlockBuilder variables(test::VariableBlocks(), {{"A", IEC_TYPE_REAL, 4}, {"B", IEC_TYPE_DINT, 4}}, 3, kTrigger);
  variables.row(0, 1, kTrigger - 250000).value(0, 1.5f).value(1, int32_t{-7});
  variables.row(1, 2, kTrigger).value(0, 0.1f).value(1, int32_t{2147483647});
  variables.row(2, 3, kTrigger + 1000001).value(0, -3.25e-7f).value(1, int32_t{0});
  config.addSampleBlock(variables.release());

  BlockBuilder drive(test::DriveBlocks(), {{nullptr, IEC_TYPE_LREAL, 8}, {"*DVX:1.p2", 10, 8}, {"C", IEC_TYPE_UINT, 2}},
                     5, kTrigger);
  const double reals[] = {1e300, -0.1, 123456789.125, 0.0, 2.5};
  const uint32_t words[] = {0xABCD0007u, 0xFFFFu, 0, 1, 2};
  for (uint32_t i = 0; i < 5; ++i)
    drive.row(i, 100 + i, kTrigger + 2000 * i)
        .value(0, reals[i])
        .value(1, uint64_t{0x1122334455667788u})
        .value(2, words[i]);
  config.addSampleBlock(drive.release());

  BlockBuilder untabled(test::VariableBlocks(), {{"x", IEC_TYPE_DINT, 4}}, 2, 0);
  untabled.row(0, 1, kTrigger, false).row(1, 2, kTrigger + 1, false);
  config.addSampleBlock(untabled.release());
}

class ChartDataTest : public test::RecordingTest {
 protected:
  int32_t Save(const char* name = "rec_qz.csv") { return OvTraceDataSaveLegacyCsv(config_->ident(), "USER", name); }
};

TEST_F(ChartDataTest, WritesTheChartDataFormat) {
  AddRecording(*config_);
  ASSERT_EQ(config_->triggerTime(), kTrigger);
  const std::string expected = DataFile("chartdata/recording_qz.csv");
  ASSERT_FALSE(expected.empty());
  // A longer file from before is replaced.
  std::ofstream(device_ / "rec_qz.csv") << std::string(4000, 'z');
  EXPECT_STATUS(Save(), 0);
  EXPECT_EQ(File("rec_qz.csv"), expected);
  EXPECT_TRUE(Diag().empty());
  EXPECT_EQ(controller_->files().openFileCount(), 0u);
  EXPECT_EQ(config_->sampleReaderCount(), 0);
}

TEST_F(ChartDataTest, RefusalsAndFailures) {
  using Entries = std::vector<std::pair<int32_t, std::string>>;
  auto& files = controller_->files();
  // An invalid handle touches nothing; no block leaves the created file empty.
  EXPECT_STATUS(OvTraceDataSaveLegacyCsv(4095, "USER", "rec_qz.csv"), OVTRACE_E_INVALID_IDENT);
  EXPECT_EQ(files.calls(sim::FileOp::Any), 0u);
  EXPECT_STATUS(Save(), OVTRACE_E_NOT_AVAILABLE);
  EXPECT_EQ(File("rec_qz.csv"), "");

  // Blocks without rows give no data section.
  BlockBuilder empty(test::VariableBlocks(), {{"x", IEC_TYPE_DINT, 4}}, 0, kTrigger);
  config_->addSampleBlock(empty.release());
  EXPECT_STATUS(Save(), OVTRACE_E_NOT_AVAILABLE);
  config_->release();
  config_ = TraceConfig::CreateObject("rec");
  AddRecording(*config_);
  const std::string expected = DataFile("chartdata/recording_qz.csv");

  // A device that refuses the file: one entry, nothing written.
  files.injectError("USER", FILE_ERR_ACCESS, 1, sim::FileOp::Create);
  EXPECT_STATUS(Save(), OVTRACE_E_FILE_IO);
  EXPECT_EQ(Diag(),
            (Entries{{OVTRACE_E_FILE_IO, "OvTraceDataSaveLegacyCsv: Opening 'rec_qz.csv' failed (error=20710)"}}));
  EXPECT_FALSE(File("rec_qz.csv").has_value());

  // A failing header line does not stop the block's other lines, but the file is incomplete.
  controller_->logbooks().clear("$diag");
  files.injectError("USER", FILE_ERR_IO, 1, sim::FileOp::Write);
  EXPECT_STATUS(Save(), OVTRACE_E_FILE_IO);
  EXPECT_EQ(Diag(),
            (Entries{{OVTRACE_E_FILE_IO, "OvTraceDataSaveLegacyCsv: Writing 'rec_qz.csv' failed (error=20713)"}}));
  EXPECT_EQ(File("rec_qz.csv"), expected.substr(expected.find('\n') + 1));

  // A failing data line ends the file where it was.
  controller_->logbooks().clear("$diag");
  files.inject({"USER", sim::FileOp::Write, FILE_ERR_IO, 6, sim::FileFault::kForever});
  EXPECT_STATUS(Save(), OVTRACE_E_FILE_IO);
  EXPECT_EQ(Diag().size(), 1u);
  size_t sixLines = 0;
  for (int i = 0; i < 6; ++i) sixLines = expected.find('\n', sixLines) + 1;
  EXPECT_EQ(File("rec_qz.csv"), expected.substr(0, sixLines));

  // A failing close is the outcome: the data may not have reached the medium.
  controller_->logbooks().clear("$diag");
  files.clearFaults();
  files.injectError("USER", FILE_ERR_IO, 1, sim::FileOp::Close);
  EXPECT_STATUS(Save(), OVTRACE_E_FILE_IO);
  EXPECT_EQ(Diag(),
            (Entries{{OVTRACE_E_FILE_IO, "OvTraceDataSaveLegacyCsv: Closing 'rec_qz.csv' failed (error=20713)"}}));

  // A busy device is asked again.
  controller_->logbooks().clear("$diag");
  files.injectBusy("USER", 3, sim::FileOp::Create);
  files.injectBusy("USER", 3, sim::FileOp::Write);
  EXPECT_STATUS(Save(), 0);
  EXPECT_EQ(File("rec_qz.csv"), expected);
  EXPECT_TRUE(Diag().empty());
  EXPECT_EQ(files.openFileCount(), 0u);
}

// Each line's write failing in turn, header and data lines alike: the file is never reported
// as written, and each failure has its logbook entry.
TEST_F(ChartDataTest, EveryLostLineIsAFailure) {
  AddRecording(*config_);
  const std::string expected = DataFile("chartdata/recording_qz.csv");
  auto& files = controller_->files();
  const std::string writing = "OvTraceDataSaveLegacyCsv: Writing 'rec_qz.csv' failed (error=20713)";
  uint32_t lines = 0;
  for (uint32_t k = 0;; ++k) {
    SCOPED_TRACE("write " + std::to_string(k + 1) + " fails");
    controller_->logbooks().clear("$diag");
    const uint32_t before = files.calls(sim::FileOp::Write);
    files.inject({"USER", sim::FileOp::Write, FILE_ERR_IO, k, 1});
    const int32_t status = Save();
    const bool fired = files.calls(sim::FileOp::Write) - before > k;
    files.clearFaults();
    if (!fired) {
      EXPECT_STATUS(status, 0);
      EXPECT_EQ(File("rec_qz.csv"), expected);
      break;
    }
    ++lines;
    EXPECT_STATUS(status, OVTRACE_E_FILE_IO);
    ASSERT_FALSE(Diag().empty());
    EXPECT_EQ(Diag()[0], (std::pair<int32_t, std::string>{OVTRACE_E_FILE_IO, writing}));
    EXPECT_EQ(files.openFileCount(), 0u);
  }
  // Five header lines and five data lines.
  EXPECT_EQ(lines, 10u);
}

TEST_F(ChartDataTest, HeapFailuresLoseNothing) {
  AddRecording(*config_);
  const std::string expected = DataFile("chartdata/recording_qz.csv");
  test::FaultLoop(
      controller_->heap(), nullptr, [&] { return Save(); },
      [&](const test::FaultRun& run, int32_t status) {
        if (!run.injected) {
          EXPECT_STATUS(status, 0);
          EXPECT_EQ(File("rec_qz.csv"), expected);
        } else {
          EXPECT_STATUS(status, OVTRACE_E_NO_MEMORY);
        }
        EXPECT_EQ(controller_->files().openFileCount(), 0u);
        EXPECT_EQ(config_->sampleReaderCount(), 0);
      });
}

}  // namespace
