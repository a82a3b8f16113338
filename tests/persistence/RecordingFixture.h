// A controller with the module started, a file device "USER" in a folder of the test's own and a
// trace configuration to which the tests add sample blocks as providers build them.
#ifndef OVTRACE_TESTS_PERSISTENCE_RECORDINGFIXTURE_H
#define OVTRACE_TESTS_PERSISTENCE_RECORDINGFIXTURE_H

#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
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

namespace test {

// The name may be null, which gives a nameless data point.
struct EntrySpec {
  const char* name;
  uint16_t type;
  uint8_t size;
};

// A block with the table after the last row, values written at their slots.
class BlockBuilder {
 public:
  // The row size follows from the entries, so they are converted first; the allocation then
  // returns the block and, through its last argument, the table inside it.
  BlockBuilder(Trace::SampleBlock::Layout layout, std::vector<EntrySpec> entries, uint32_t rows, int64_t triggerTime) {
    std::vector<Trace::DataPointEntry> e;
    for (const EntrySpec& s : entries) e.push_back({s.name, s.type, s.size, 0});
    const uint32_t count = static_cast<uint32_t>(e.size());
    const uint32_t rowSize = Trace::SampleBlock::RowSizeFor(e.data(), count);
    block_ = Trace::SampleBlock::Allocate(layout, rows, rowSize, count, &table_);
    memcpy(table_->entries(), e.data(), e.size() * sizeof e[0]);
    block_->triggerTime = triggerTime;
    // All rows count as filled from the start, so a test calls row() for each index below rows.
    block_->sampleCount = rows;
  }
  // Selects row i for the value() calls that follow. Without the table the row's dataPoints is
  // null, though the block still holds one.
  BlockBuilder& row(uint32_t i, uint32_t sios, int64_t epoch, bool withTable = true) {
    Trace::SampleRow* r = block_->row(i);
    r->siosTimeUsec = sios;
    r->epochTime = epoch;
    r->dataPoints = withTable ? table_ : nullptr;
    current_ = i;
    return *this;
  }
  // Copies sizeof v bytes, whatever size the entry declares: a uint32_t written to a 2-byte entry
  // also sets the two bytes after it.
  template <typename T>
  BlockBuilder& value(uint32_t k, T v) {
    memcpy(reinterpret_cast<uint8_t*>(block_->row(current_)) + table_->valueOffset(k), &v, sizeof v);
    return *this;
  }
  // Hands the block to the caller and leaves null behind, so row() and value() must not follow.
  Trace::SampleBlock* release() { return std::exchange(block_, nullptr); }

 private:
  Trace::SampleBlock* block_;
  Trace::DataPointTable* table_;
  uint32_t current_ = 0;
};

class RecordingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs apart.
    root_ = std::filesystem::temp_directory_path() / ("ovtrace_" + std::to_string(getpid()) + "_" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    device_ = root_ / "USER";
    sim::Options options;
    options.configFolder = (root_ / "config").string();
    controller_.emplace(options);
    controller_->files().addDevice("USER", device_);
    // A failed assertion here skips the test body, but TearDown still runs.
    ASSERT_EQ(module_ctor(0), 0);
    ASSERT_EQ(module_ctor(1), 0);
    controller_->settle();
    // Drops start-up entries, so that tests can compare the whole logbook.
    controller_->logbooks().clear("$diag");
    config_ = TraceConfig::CreateObject("rec");
    ASSERT_NE(config_, nullptr);
  }

  void TearDown() override {
    // Still null if SetUp stopped early.
    if (config_ != nullptr) config_->release();
    module_dtor(0);
    controller_.reset();
    std::filesystem::remove_all(root_);
  }

  // Empty optional for no file, as opposed to "" for an empty one.
  std::optional<std::string> File(const std::string& name) { return controller_->files().readFile("USER", name); }
  std::vector<sim::LogEntry> DiagEntries() { return controller_->logbooks().entries("$diag"); }
  // Event id and text of each logbook entry, in order.
  std::vector<std::pair<int32_t, std::string>> Diag() {
    std::vector<std::pair<int32_t, std::string>> out;
    for (const sim::LogEntry& e : DiagEntries()) out.emplace_back(e.eventId, e.text());
    return out;
  }

  // Binary mode keeps line ends unchanged for byte comparison. An unreadable file yields an empty
  // string, so callers should check for that.
  static std::string DataFile(const std::string& relative) {
    std::ifstream in(std::string(OVTRACE_TEST_DATA) + "/" + relative, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::filesystem::path root_;
  std::filesystem::path device_;
  // Optional because its options need root_, and TearDown must destroy it before deleting the
  // folder.
  std::optional<sim::Controller> controller_;
  TraceConfig* config_ = nullptr;
};

}  // namespace test

#endif
