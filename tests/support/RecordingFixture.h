// A controller with the module started, a file device "USER" in a folder of the test's own and a
// trace configuration to which the tests add sample blocks built with test::BlockBuilder.
#ifndef OVTRACE_TESTS_SUPPORT_RECORDINGFIXTURE_H
#define OVTRACE_TESTS_SUPPORT_RECORDINGFIXTURE_H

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

#include "engine/TraceConfig.h"
#include "module/ModuleEntry.h"
#include "support/BlockBuilder.h"

namespace test {

class RecordingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() / ("ovtrace_" + std::to_string(getpid()) + "_" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    device_ = root_ / "USER";
    sim::Options options;
    options.configFolder = (root_ / "config").string();
    controller_.emplace(options);
    controller_->files().addDevice("USER", device_);
    ASSERT_EQ(module_ctor(0), 0);
    ASSERT_EQ(module_ctor(1), 0);
    controller_->settle();
    controller_->logbooks().clear("$diag");
    config_ = TraceConfig::CreateObject("rec");
    ASSERT_NE(config_, nullptr);
  }

  void TearDown() override {
    if (config_ != nullptr) config_->release();
    module_dtor(0);
    controller_.reset();
    std::filesystem::remove_all(root_);
  }

  std::optional<std::string> File(const std::string& name) { return controller_->files().readFile("USER", name); }
  std::vector<sim::LogEntry> DiagEntries() { return controller_->logbooks().entries("$diag"); }
  // Event id and text of each logbook entry, in order.
  std::vector<std::pair<int32_t, std::string>> Diag() {
    std::vector<std::pair<int32_t, std::string>> out;
    for (const sim::LogEntry& e : DiagEntries()) out.emplace_back(e.eventId, e.text());
    return out;
  }

  static std::string DataFile(const std::string& relative) {
    std::ifstream in(std::string(OVTRACE_TEST_DATA) + "/" + relative, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::filesystem::path root_;
  std::filesystem::path device_;
  std::optional<sim::Controller> controller_;
  TraceConfig* config_ = nullptr;
};

}  // namespace test

#endif
