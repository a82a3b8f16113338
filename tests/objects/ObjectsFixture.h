// A stepped controller with the module started, so that the background processor has published
// the trace object and the records object to the object host; tests reach them only through the
// host's plain view (sim::ObjectHost). Host storage must be balanced when a test ends.
#ifndef OVTRACE_TESTS_OBJECTS_OBJECTSFIXTURE_H
#define OVTRACE_TESTS_OBJECTS_OBJECTSFIXTURE_H

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <sim/Config.h>
#include <sim/Controller.h>
#include <sim/ObjectHost.h>

#include "module/ModuleEntry.h"

namespace objects_test {

constexpr const char* kCategory = "pavo/Orvane/Trace";
constexpr const char* kTraceObject = "NewTraceConfig";
constexpr const char* kRecordsObject = "NewTraceRecord";

class ObjectsFixture : public ::testing::Test {
 protected:
  // Tests that need stored settings or other preparation before the module starts override
  // this and call Start() themselves.
  void SetUp() override { Start(); }

  void Start(sim::Options options = {}) {
    controller_.emplace(options);
    prepare(*controller_);
    ASSERT_EQ(module_ctor(0), 0);
    ASSERT_EQ(module_ctor(1), 0);
    controller_->settle();
    started_ = true;
  }

  // Runs between boot and module start (stored settings, variables, registry availability).
  virtual void prepare(sim::Controller&) {}

  void TearDown() override {
    if (started_) {
      EXPECT_EQ(host().liveStorage(), 0u) << "host storage left live by the test";
      EXPECT_EQ(host().violations(), 0u) << ViolationText();
      module_dtor(0);
    }
    controller_.reset();
  }

  std::string ViolationText() {
    std::string text;
    for (const std::string& line : host().violationLog()) text += line + "\n";
    return text;
  }

  sim::Controller& ctl() { return *controller_; }
  sim::ObjectHost& host() { return controller_->objectHost(); }
  ovix_instance_base_t* traceObject() { return host().find(kCategory, kTraceObject); }
  ovix_instance_base_t* recordsObject() { return host().find(kCategory, kRecordsObject); }

  std::optional<sim::Controller> controller_;
  bool started_ = false;
};

}  // namespace objects_test

#endif
