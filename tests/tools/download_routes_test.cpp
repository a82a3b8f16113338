// The download routes of `ovtrace serve`: a recording on the export device handed out as HDF5
// and as merged CSV, converted on the host, and the answers when it cannot be.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "Served.h"
#include "convert.h"
#include "http_api.h"
#include "recording_reader.h"
#include "serve.h"

#ifdef OVTRACE_TOOL_HDF5
#include <hdf5.h>
#endif

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

void put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class DownloadRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    data_ = fs::temp_directory_path() / ("ovtrace-download-test-" + std::to_string(::getpid()));
    fs::remove_all(data_);
    const fs::path user = data_ / "USER";
    // A recording as the demo's Save-CSV block leaves it, its index naming the writer's folder.
    put(user / "rec.csv", "out/rec_001.csv;EpochTimestamp;SiosTimeUsec;RelativeTime;Tank:level;Tank:cycles\r\n");
    put(user / "rec_001.csv",
        "EpochTimestamp;SiosTimeUsec;RelativeTime;Tank:level;Tank:cycles\r\n"
        "1718000000.000000;0;-0.010000;0.2;7\r\n"
        "1718000000.010000;10000;0.000000;1.5;8\r\n");
    put(user / "lost.csv", "lost_001.csv;EpochTimestamp;SiosTimeUsec;RelativeTime;a\r\n");
    served_ = new Served(data_);
    port_ = served_->started().port;
    token_ = served_->started().token;
  }
  static void TearDownTestSuite() {
    delete served_;
    served_ = nullptr;
    fs::remove_all(data_);
  }
  void SetUp() override { ASSERT_NE(port_, 0) << "the server did not start"; }

  httplib::Result get(const std::string& path) {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(30, 0);
    return c.Get(path);
  }
  int64_t send(const std::string& method, const std::string& path, const json& body) {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(30, 0);
    const httplib::Headers token = {{httpapi::kTokenHeader, token_}};
    const httplib::Result r = method == "PUT" ? c.Put(path, token, body.dump(), "application/json")
                                              : c.Post(path, token, body.dump(), "application/json");
    if (!r) return -1;
    const json answer = json::parse(r->body, nullptr, false);
    return answer.is_object() && answer.contains("status") ? answer["status"].get<int64_t>() : -1;
  }
  bool waitForStatus(int64_t value, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      const httplib::Result r = get("/api/objects/NewTraceConfig/properties/TraceStatus");
      if (r && json::parse(r->body, nullptr, false).value("value", json()) == value) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  static inline fs::path data_;
  static inline int port_ = 0;
  static inline std::string token_;
  static inline Served* served_ = nullptr;
};

TEST_F(DownloadRoutes, MergedCsvCarriesTheSymbolsUnits) {
  const httplib::Result r = get("/api/recordings/rec.merged.csv");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->get_header_value("Content-Disposition"), "attachment; filename=\"rec_merged.csv\"");
  EXPECT_EQ(r->body,
            "time_us,time,relative_time,Tank:level,Tank:cycles\r\n"
            "us,,s,m,\r\n"
            "1718000000000000,2024-06-10T06:13:20.000000,-0.010000,0.2,7\r\n"
            "1718000000010000,2024-06-10T06:13:20.010000,0.000000,1.5,8\r\n");
}

#ifdef OVTRACE_TOOL_HDF5
TEST_F(DownloadRoutes, Hdf5IsTheConvertedFile) {
  const httplib::Result r = get("/api/recordings/rec.h5");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/x-hdf5");
  ASSERT_GT(r->body.size(), 8u);
  EXPECT_EQ(r->body.substr(0, 8), std::string("\x89HDF\r\n\x1a\n", 8));
  const fs::path copy = data_ / "copy.h5";
  put(copy, r->body);
  const hid_t f = H5Fopen(copy.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  ASSERT_GE(f, 0);
  const hid_t set = H5Dopen2(f, "/block_1/Tank:level", H5P_DEFAULT);
  ASSERT_GE(set, 0);
  float level[2] = {};
  H5Dread(set, H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL, H5P_DEFAULT, level);
  EXPECT_EQ(level[1], 1.5f);
  const hid_t type = H5Dget_type(set);
  EXPECT_EQ(H5Tget_size(type), 4u);  // the demo's symbols make it a REAL
  H5Tclose(type);
  H5Dclose(set);
  H5Fclose(f);
  fs::remove(copy);
}
#endif

TEST_F(DownloadRoutes, FailuresNameWhatIsMissing) {
  const struct {
    const char* path;
    int status;
    const char* message;
  } cases[] = {
      {"/api/recordings/none.merged.csv", 404, "no recording 'none' on the device"},
      {"/api/recordings/lost.merged.csv", 404, "'lost_001.csv' that the index 'lost.csv' names is missing"},
      {"/api/recordings/..%5Crec.merged.csv", 400, "not a plain name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const httplib::Result r = get(c.path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    const json body = json::parse(r->body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << r->body;
    EXPECT_NE(body["error"].get<std::string>().find(c.message), std::string::npos) << body;
    EXPECT_EQ(body["error"].get<std::string>().find(data_.string()), std::string::npos) << "no host path: " << body;
  }
}

// The records object of the running controller as a source: one block per sample block, the
// rows' epoch ticks as the time, the symbols' types and units.
TEST_F(DownloadRoutes, TheRecordsObjectIsReadThroughTheInterface) {
  const std::string trace = "/api/objects/NewTraceConfig";
  const std::pair<const char*, json> timing[] = {{"Timing_TotalRecordingTime", 0.5},
                                                 {"Timing_TriggerOffsetTime", -0.1},
                                                 {"Timing_PlcTaskClass", 1},
                                                 {"Timing_PlcSampleTime", 0.01},
                                                 {"Timing_DrivoxSampleTime", 0.002}};
  for (const auto& [name, value] : timing)
    ASSERT_EQ(send("PUT", trace + "/properties/" + name, {{"value", value}}), 0) << name;
  for (const char* point : {"Tank:level", "Tank:pumpOn", "*DVX:Conveyor:111"})
    ASSERT_EQ(send("POST", trace + "/methods/AddDataPoint", {{"args", {point}}}), 0) << point;
  ASSERT_EQ(send("POST", trace + "/methods/Activate", {{"args", json::array()}}), 0);
  ASSERT_TRUE(waitForStatus(20, 10));  // WAIT_START_TRIGGER
  // Long enough for the span before the trigger to fill on both sides, also under a sanitizer.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  ASSERT_GE(send("POST", trace + "/methods/ForceStart", {{"args", json::array()}}), 0);
  ASSERT_TRUE(waitForStatus(23, 20));  // DATA_AVAILABLE

  recording::Recording rec;
  std::string error;
  ASSERT_TRUE(recording::read({"http://127.0.0.1:" + std::to_string(port_)}, {}, rec, error)) << error;
  ASSERT_EQ(rec.blocks.size(), 2u);
  ASSERT_TRUE(rec.triggerUs);
  const recording::Block& vars = rec.blocks[0].columns[0].name == "Tank:level" ? rec.blocks[0] : rec.blocks[1];
  const recording::Block& axis = &vars == &rec.blocks[0] ? rec.blocks[1] : rec.blocks[0];
  ASSERT_EQ(vars.columns.size(), 2u);
  EXPECT_EQ(vars.columns[0].iecType, 8u);  // REAL, from the server's symbols
  EXPECT_EQ(vars.columns[0].unit, "m");
  EXPECT_EQ(vars.columns[0].kind, recording::Kind::Real);
  EXPECT_EQ(vars.columns[1].kind, recording::Kind::Bool);
  // The host's real-time clock: cycles come with jitter, and a loaded host skips some.
  EXPECT_GE(vars.intervalUs, 9000);
  EXPECT_EQ(axis.axis, "Conveyor_Axis1");
  EXPECT_EQ(axis.intervalUs, 2000);
  EXPECT_EQ(axis.columns[0].unit, "mm/s");
  EXPECT_EQ(axis.time.size(), 250u);  // 0.5 s at 2 ms exactly
  EXPECT_EQ(axis.columns[0].values.size(), axis.time.size());
  // The controller's completeness figures, paired with the blocks.
  ASSERT_TRUE(vars.completeness);
  ASSERT_TRUE(axis.completeness);
  EXPECT_EQ(vars.completeness->provider, "LocalTracer");
  EXPECT_EQ(vars.completeness->recordedRows, vars.time.size());
  EXPECT_EQ(axis.completeness->recordedRows, axis.time.size());
  EXPECT_EQ(axis.completeness->sampleTimeUs, 2000);
#ifdef OVTRACE_TOOL_HDF5
  const fs::path file = data_ / "server.h5";
  ASSERT_EQ(convert::writeHdf5(rec, file.string()), "");
  const hid_t f = H5Fopen(file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  ASSERT_GE(f, 0);
  for (const char* group : {"/block_1", "/block_2"}) {
    EXPECT_GT(H5Aexists_by_name(f, group, "completeness_recorded_rows", H5P_DEFAULT), 0) << group;
    EXPECT_EQ(H5Lexists(f, (std::string(group) + "/sios_time_usec").c_str(), H5P_DEFAULT), 0) << group;
  }
  H5Fclose(f);
  fs::remove(file);
#endif
}

}  // namespace
