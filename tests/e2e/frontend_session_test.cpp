// A whole session of the front end through the object host alone, on the real module loaded by
// the runtime's loader: timing, a variable and a drive ParID, a start trigger, Activate, the
// trigger, the values read through iterators and in arrays, SaveData, SaveTraceConfig, and after
// a restart on the same configuration folder the settings come back.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <ovtrace/OvTrace.h>

#include "sim/Config.h"
#include "sim/Controller.h"
#include "sim/DriveBus.h"
#include "sim/FileSystem.h"
#include "sim/Logbooks.h"
#include "sim/ObjectHost.h"
#include "sim/Variables.h"
#include "support/StatusExpect.h"

namespace {

namespace fs = std::filesystem;
using sim::ObjectHost;

constexpr const char* kCategory = "pavo/Orvane/Trace";

// The front end's settings: its exports go to the device "USER".
constexpr const char* kFrontEndSettings =
    "<?xml version=\"1.0\"?>\n"
    "<element name=\"pavoOrvane\" instance=\"Settings\" type=\"ovzcfg\" owner=\"pavoOrvane\" version=\"1.0\">\n"
    "  <property path=\"FileDeviceName\" type=\"STRING\">USER</property>\n"
    "</element>\n";

// A booted controller with the module, the drive driver, a drive and a rising speed.
struct Plc {
  explicit Plc(const fs::path& data) {
    sim::Options options;
    options.clock = sim::ClockMode::Stepped;
    options.configFolder = (data / "config").string();
    ctl = std::make_unique<sim::Controller>(options);
    ctl->files().addDevice("USER", data / "USER");
    EXPECT_TRUE(ctl->config().putElementText(kFrontEndSettings)) << ctl->config().lastError();
    speed = ctl->variables().declareAs<float>("Task:speed", sim::Iec::REAL);
    ctl->addProgram(1, [this] { *speed += 0.1f; });  // 100 per second
    // The drive driver and its drive first: the trace object applies its stored settings as the
    // module starts, and a drive data point is refused while no driver answers for it.
    EXPECT_TRUE(ctl->loadDriveDriver(OVDRIVE_MODULE_PATH)) << ctl->driveDriverError();
    ctl->driveBus().addDrive("Drive1", {sim::DriveAxis::servoAxis()});
    EXPECT_TRUE(ctl->load(OVTRACE_MODULE_PATH)) << ctl->loadError();
    ctl->runUntil([this] { return trace() && records(); }, 1'000'000);
  }
  ovix_instance_base_t* trace() const { return ctl->objectHost().find(kCategory, "NewTraceConfig"); }
  ovix_instance_base_t* records() const { return ctl->objectHost().find(kCategory, "NewTraceRecord"); }
  ObjectHost& host() const { return ctl->objectHost(); }

  int32_t set(const char* property, ovix_var_container_t value) {
    const int32_t status = ObjectHost::setVal(trace(), property, value);
    host().free(value);
    return status;
  }
  int32_t call(const char* method, std::vector<ovix_var_container_t> in = {}) {
    std::vector<ovix_var_container_t> out;
    const int32_t status = ObjectHost::invoke(trace(), method, in, out, 0);
    host().free(in);
    host().free(out);
    return status;
  }
  std::optional<std::string> text(ovix_instance_base_t* object, const std::string& property) {
    ovix_var_container_t v = ObjectHost::empty();
    std::optional<std::string> result;
    if (ObjectHost::getVal(object, property.c_str(), v) == 0) result = ObjectHost::readString(v);
    host().free(v);
    return result;
  }
  std::optional<double> number(const char* property) {
    ovix_var_container_t v = ObjectHost::empty();
    std::optional<double> result;
    if (ObjectHost::getVal(trace(), property, v) == 0) {
      if (const auto r = ObjectHost::readReal(v)) result = *r;
      if (const auto i = ObjectHost::readInteger(v)) result = static_cast<double>(*i);
    }
    host().free(v);
    return result;
  }
  // The values and time stamps after above, up to count.
  int32_t array(const char* name, int64_t count, uint64_t above, std::vector<double>& values,
                std::vector<uint64_t>& times) {
    std::vector<ovix_var_container_t> in{host().makeString(name), host().makeInteger(OVIX_TYPE_UINT, count),
                                         host().makeInteger(OVIX_TYPE_LINT, static_cast<int64_t>(above))};
    std::vector<ovix_var_container_t> out;
    const int32_t status = ObjectHost::invoke(records(), "GetRecordedDataArray", in, out, 2);
    host().free(in);
    values.clear();
    times.clear();
    if (status == 0 && out.size() == 2) {
      values = ObjectHost::readLRealArray(out[0]).value_or(std::vector<double>{});
      const auto* words = static_cast<const uint64_t*>(out[1].value.elements);
      for (uint16_t k = 0; words && k < out[1].count; ++k) times.push_back(words[k]);
    }
    host().free(out);
    return status;
  }

  std::unique_ptr<sim::Controller> ctl;
  float* speed = nullptr;
};

TEST(FrontEndSession, RecordsExportsAndKeepsItsSettingsOverARestart) {
  const fs::path data = fs::temp_directory_path() / ("ovtrace-frontend-" + std::to_string(::getpid()));
  fs::remove_all(data);
  {
    Plc plc(data);
    ASSERT_TRUE(plc.trace() && plc.records());
    const size_t storage = plc.host().liveStorage();

    // Timing first, then the data points and the trigger, as the front end's dialog does.
    EXPECT_EQ(plc.set("Timing_TotalRecordingTime", plc.host().makeReal(1.0f)), 0);
    EXPECT_EQ(plc.set("Timing_TriggerOffsetTime", plc.host().makeReal(-0.2f)), 0);
    EXPECT_EQ(plc.set("Timing_PlcSampleTime", plc.host().makeReal(0.01f)), 0);
    EXPECT_EQ(plc.set("Timing_DrivoxSampleTime", plc.host().makeReal(0.002f)), 0);
    EXPECT_GE(plc.call("AddDataPoint", {plc.host().makeString("Task:speed")}), 0);
    EXPECT_GE(plc.call("AddDataPoint", {plc.host().makeString("*DVX:Drive1:111")}), 0);
    const float threshold = *plc.speed + 50.0f;  // half a second from now
    EXPECT_EQ(plc.call("SetStartTrigger", {plc.host().makeDint(GOES_ABOVE_WINDOW), plc.host().makeString("Task:speed"),
                                           plc.host().makeReal(threshold), plc.host().makeReal(0.0f)}),
              0);
    EXPECT_EQ(plc.text(plc.trace(), "DataPoint1"), "Task:speed");
    EXPECT_EQ(plc.text(plc.trace(), "StartTrigger1_DataPoint"), "Task:speed");

    ASSERT_GE(plc.call("Activate"), 0);
    ASSERT_TRUE(plc.ctl->runUntil([&] { return plc.number("TraceStatus") == WAIT_START_TRIGGER; }, 2'000'000))
        << "TraceStatus " << plc.number("TraceStatus").value_or(-1);
    ASSERT_TRUE(plc.ctl->runUntil([&] { return plc.number("TraceStatus") == DATA_AVAILABLE; }, 10'000'000))
        << "TraceStatus " << plc.number("TraceStatus").value_or(-1);
    EXPECT_GT(plc.number("TriggerTime").value_or(0), 0);

    // The records object names both data points, block by block: the drive's block, with the
    // full form of its name, is delivered first; nothing after them.
    std::vector<std::string> names;
    for (int n = 1; n <= 3; ++n)
      names.push_back(plc.text(plc.records(), "RecordedDataPointName" + std::to_string(n)).value_or("?"));
    EXPECT_EQ(names, (std::vector<std::string>{"*DVX:Drive1_Axis1:111", "Task:speed", ""}));

    // Iterators: first sample, then each next one after it, in time order.
    ovix_hda_iter_base_t* iter = nullptr;
    ASSERT_EQ(ObjectHost::createIterator(plc.records(), "RecordedDataPoint2", iter), 0);
    ovix_var_container_t v = ObjectHost::empty();
    uint64_t time = 0, previous = 0;
    ASSERT_EQ(ObjectHost::readHda(iter, OVIX_READ_HDA_FIRST, time, v), 0);
    size_t samples = 1;
    double last = ObjectHost::readLReal(v).value_or(0);
    for (previous = time; ObjectHost::readHda(iter, OVIX_READ_HDA_NEXT, time, v) == 0; previous = time, ++samples) {
      ASSERT_GT(time, previous);
      const double value = ObjectHost::readLReal(v).value_or(0);
      EXPECT_GT(value, last);  // the speed only rises
      last = value;
    }
    plc.host().free(v);
    ObjectHost::deleteIterator(iter);
    EXPECT_NEAR(static_cast<double>(samples), 101.0, 2.0);  // 1 s at 10 ms

    // GetRecordedDataArray in two parts continues where the first ended.
    std::vector<double> first, second;
    std::vector<uint64_t> firstTimes, secondTimes;
    ASSERT_EQ(plc.array("Task:speed", 40, 0, first, firstTimes), 0);
    ASSERT_EQ(first.size(), 40u);
    ASSERT_EQ(firstTimes.size(), 40u);
    ASSERT_EQ(plc.array("Task:speed", 16384, firstTimes.back(), second, secondTimes), 0);
    EXPECT_EQ(first.size() + second.size(), samples);
    EXPECT_GT(secondTimes.front(), firstTimes.back());
    EXPECT_GT(second.front(), first.back());
    ASSERT_EQ(plc.array("*DVX:Drive1_Axis1:111", 16384, 0, second, secondTimes), 0);
    EXPECT_EQ(second.size(), 500u);  // 1 s at 2 ms, exactly

    // SaveData: pending at once, the export's outcome follows in the logbook and the event list.
    EXPECT_STATUS(plc.call("SaveData", {plc.host().makeString(";"), plc.host().makeString(".")}), OVTRACE_E_BUSY);
    const auto succeeded = [&] {
      for (const auto& e : plc.ctl->logbooks().entries("$diag"))
        if (e.text() == "SaveData: succeeded.") return true;
      return false;
    };
    ASSERT_TRUE(plc.ctl->runUntil(succeeded, 10'000'000));
    for (const char* file : {"RecordedData.tar.gz", "RecordedData_qz.csv"})
      EXPECT_TRUE(plc.ctl->files().exists("USER", file)) << file;
    EXPECT_FALSE(fs::exists(data / "USER" / "tmp"));

    EXPECT_EQ(plc.call("SaveTraceConfig"), 0);
    EXPECT_EQ(plc.host().liveStorage(), storage) << "the session left host storage unfreed";
  }

  // The restart: a new controller on the same configuration folder.
  Plc plc(data);
  ASSERT_TRUE(plc.trace());
  EXPECT_EQ(plc.text(plc.trace(), "DataPoint1"), "Task:speed");
  EXPECT_EQ(plc.text(plc.trace(), "DataPoint2"), "*DVX:Drive1:111");
  EXPECT_EQ(plc.text(plc.trace(), "StartTrigger1_DataPoint"), "Task:speed");
  EXPECT_EQ(plc.number("StartTrigger1_Condition"), GOES_ABOVE_WINDOW);
  EXPECT_NEAR(plc.number("Timing_TotalRecordingTime").value_or(0), 1.0, 1e-6);
  EXPECT_NEAR(plc.number("Timing_TriggerOffsetTime").value_or(0), -0.2, 1e-6);
  EXPECT_NEAR(plc.number("Timing_PlcSampleTime").value_or(0), 0.01, 1e-6);
  EXPECT_NEAR(plc.number("Timing_DrivoxSampleTime").value_or(0), 0.002, 1e-6);
  plc.ctl.reset();
  fs::remove_all(data);
}

}  // namespace
