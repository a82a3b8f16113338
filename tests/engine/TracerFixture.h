// Boots the runtime stand-in with the module's engine objects for tests of the variable tracer,
// and builds configurations whose variable tracer the test follows cycle by cycle.
#ifndef OVTRACE_TESTS_ENGINE_TRACERFIXTURE_H
#define OVTRACE_TESTS_ENGINE_TRACERFIXTURE_H

#include <gtest/gtest.h>

#include <string.h>

#include <optional>
#include <vector>

#include <sim/Controller.h>
#include <sim/Logbooks.h>
#include <sim/Variables.h>

#include "engine/ITraceItem.h"
#include "engine/LocalTracer.h"
#include "engine/OvTraceDynDpApi.h"
#include "engine/SampleBlock.h"
#include "engine/TimeBase.h"
#include "engine/TraceConfig.h"
#include "module/ModuleEntry.h"
#include "platform/EventLog.h"
#include "support/StatusExpect.h"

namespace test {

// 2024-12-31 00:00:00 UTC; in stepped mode the calendar then follows the virtual clock exactly.
constexpr int64_t kCalendarStart = 1735603200000000;

class TracerFixture : public ::testing::Test {
 protected:
  void SetUp() override { boot(); }
  void TearDown() override { shutdown(); }

  void boot(uint32_t cycleUsec = 1000, uint32_t counterStart = 0, sim::ClockMode mode = sim::ClockMode::Stepped) {
    shutdown();
    sim::Options options;
    options.clock = mode;
    options.cycleUsec[0] = cycleUsec;
    options.counterStart = counterStart;
    options.calendarStartUs = kCalendarStart;
    controller_.emplace(options);
    // The module's static objects as the loader builds them; phase 0 starts no processor and
    // enables the logbook's creation.
    module_ctor(0);
  }
  void shutdown() {
    if (!controller_) return;
    controller_->heap().failNth(0);
    controller_->heap().failFrom(0);
    controller_->heap().failAll(false);
    module_dtor(0);
    controller_.reset();
  }

  sim::Controller& rt() { return *controller_; }
  sim::Variables& vars() { return controller_->variables(); }
  template <class T>
  T* declare(const char* name, const sim::Type& type, uint32_t attribute = 0) {
    return vars().declareAs<T>(name, type, attribute);
  }

  // A configuration with its total time and trigger offset set (seconds; sample time 0 = none).
  TraceConfig* makeConfig(float total, float offset = 0.0f, float sampleTime = 0.0f) {
    TraceConfig* c = TraceConfig::CreateObject("test");
    EXPECT_NE(c, nullptr);
    EXPECT_STATUS(c->setRecordTiming(total, offset), OVTRACE_S_OK);
    if (sampleTime != 0.0f) {
      EXPECT_STATUS(c->setConfigParam(ovTRACE_PLC_SAMPLE_TIME, sampleTime), OVTRACE_S_OK);
    }
    return c;
  }
  static LocalTracer* tracerOf(TraceConfig& c) {
    TraceConfig::IProvider* p = nullptr;
    EXPECT_STATUS(c.determineProvider(p, "x"), OVTRACE_S_OK);
    return static_cast<LocalTracer*>(p);
  }
  static int32_t add(TraceConfig& c, const char* name) { return tracerOf(c)->addDataPoint(name); }

  // Ends a recording that may still run and releases the configuration; waits for the tracer to go.
  void dispose(TraceConfig* c) {
    if (c == nullptr) return;
    c->release();
    rt().runCycles(1, 3);
  }

  std::vector<sim::LogEntry> diag(int32_t eventId) {
    std::vector<sim::LogEntry> found;
    for (const sim::LogEntry& e : rt().logbooks().entries("$diag"))
      if (e.eventId == eventId) found.push_back(e);
    return found;
  }
  // The blob of an entry holds the REAL values in this order.
  static bool HasReals(const sim::LogEntry& e, std::initializer_list<float> values) {
    size_t from = 0;
    for (float v : values) {
      uint8_t bytes[4];
      memcpy(bytes, &v, 4);
      bool found = false;
      for (size_t i = from; i + 4 <= e.data.size(); ++i) {
        if (memcmp(&e.data[i], bytes, 4) == 0) {
          from = i + 4;
          found = true;
          break;
        }
      }
      if (!found) return false;
    }
    return true;
  }

  std::optional<sim::Controller> controller_;
};

// Value k of row i as T.
template <class T>
T ValueAt(const Trace::SampleBlock& b, uint32_t i, uint32_t k) {
  T v{};
  const uint8_t* p = b.value(i, k);
  if (p != nullptr) memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace test

#endif
