// The demo scenario through the real loadable module: a PLC program records the tank plant with
// the function blocks alone, reads every record back and saves the recording as CSV.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "demo.h"
#include "support/StatusExpect.h"

namespace {

std::vector<std::string> lines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  const std::string text = s.str();
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) {
      out.push_back(text.substr(pos) + "<no CR LF>");
      break;
    }
    out.push_back(text.substr(pos, end - pos));
    pos = end + 2;
  }
  return out;
}

size_t fields(const std::string& line, char sep) {
  return static_cast<size_t>(std::count(line.begin(), line.end(), sep)) + 1;
}

const demo::RecordedBlock* blockOf(const demo::Result& result, bool drive) {
  for (const auto& b : result.blocks)
    if (b.drive == drive) return &b;
  return nullptr;
}

const demo::RecordedPoint* pointOf(const demo::RecordedBlock& block, const std::string& name) {
  for (const auto& p : block.points)
    if (p.name == name) return &p;
  return nullptr;
}

std::vector<std::string> split(const std::string& line, char sep) {
  std::vector<std::string> out;
  std::stringstream s(line);
  for (std::string field; std::getline(s, field, sep);) out.push_back(field);
  return out;
}

TEST(Demo, RecordsTheTankAndTheConveyorAndWritesCsv) {
  const std::filesystem::path data =
      std::filesystem::temp_directory_path() / ("ovtrace-demo-" + std::to_string(::getpid()));
  std::filesystem::remove_all(data);

  demo::Options options;
  options.modulePath = OVTRACE_MODULE_PATH;
  options.driveDriverPath = OVDRIVE_MODULE_PATH;
  options.dataFolder = data.string();
  std::ostringstream out;
  const demo::Result result = demo::run(options, out);
  ASSERT_TRUE(result.ok) << result.failure << "\n" << out.str();
  ASSERT_EQ(result.blocks.size(), 2u) << out.str();
  const demo::RecordedBlock* vars = blockOf(result, false);
  const demo::RecordedBlock* drive = blockOf(result, true);
  ASSERT_TRUE(vars && drive) << out.str();

  // 3 s at 10 ms: 301 rows (the configured span plus the row at the trigger), 1 s before it.
  EXPECT_GE(vars->samples, 300u);
  EXPECT_LE(vars->samples, 302u);
  EXPECT_NEAR(vars->firstRelative, -1.0, 0.021);
  EXPECT_NEAR(vars->lastRelative, 2.0, 0.011);
  ASSERT_EQ(vars->points.size(), 9u);
  for (const auto& p : vars->points) EXPECT_EQ(p.rows, vars->samples) << p.name;
  // The trigger fired as the level rose past 1.0 m: the recorded span crosses it.
  const demo::RecordedPoint* level = pointOf(*vars, "Tank:level");
  ASSERT_NE(level, nullptr);
  EXPECT_LT(level->min, 1.0);
  EXPECT_GT(level->max, 1.0);

  // The drive samples the configured span exactly, every 2 ms, around the same trigger.
  EXPECT_EQ(drive->what, "the drive axis Conveyor_Axis1");
  EXPECT_EQ(drive->samples, 1500u);
  EXPECT_NEAR(drive->samplesBeforeTrigger, 500u, 1u);
  EXPECT_NEAR(drive->firstRelative, -1.0, 0.003);
  EXPECT_NEAR(drive->lastRelative, 2.0, 0.003);
  ASSERT_EQ(drive->points.size(), 3u);
  const struct {
    const char* name;
    uint32_t iecType;
    double min;  // the range the conveyor's moves must span
    double max;
    double limit;  // and no value beyond +-limit
  } parameters[] = {
      {"*DVX:Conveyor_Axis1:111", 8, -350.0, 350.0, 450.0},  // speed, out and back at 400 mm/s
      {"*DVX:Conveyor_Axis1:120", 8, -1.0, 1.0, 2.0},        // current while it accelerates and brakes
      {"*DVX:Conveyor_Axis1:101", 14, 1.0, 199.0, 205.0},    // position, 0 to 200 mm
  };
  for (const auto& want : parameters) {
    SCOPED_TRACE(want.name);
    const demo::RecordedPoint* p = pointOf(*drive, want.name);
    ASSERT_NE(p, nullptr) << out.str();
    EXPECT_EQ(p->iecType, want.iecType);
    EXPECT_EQ(p->rows, drive->samples);
    EXPECT_LT(p->min, want.min);
    EXPECT_GT(p->max, want.max);
    EXPECT_GT(p->min, -want.limit);
    EXPECT_LT(p->max, want.limit);
  }

  // One data file per block, in the order read, each named in the index with its header.
  ASSERT_EQ(result.files.size(), 3u);
  const auto index = lines((data / "USER" / "tank.csv").string());
  ASSERT_EQ(index.size(), 2u);
  std::vector<std::string> driveRows;
  for (size_t k = 0; k < result.blocks.size(); ++k) {
    const demo::RecordedBlock& block = result.blocks[k];
    const std::string name = "tank_00" + std::to_string(k + 1) + ".csv";
    SCOPED_TRACE(name);
    EXPECT_EQ(result.files[k + 1], (data / "USER" / name).string());
    const auto rows = lines(result.files[k + 1]);
    ASSERT_EQ(rows.size(), block.samples + 1);
    EXPECT_EQ(index[k], name + ";" + rows[0]);
    EXPECT_EQ(index[k].rfind(name + ";EpochTimestamp;SiosTimeUsec;RelativeTime;", 0), 0u) << index[k];
    for (const auto& row : rows) EXPECT_EQ(fields(row, ';'), 3 + block.points.size()) << row;
    if (block.drive) driveRows = rows;
  }

  // The current follows the moves: never zero while the conveyor moves, about zero at rest.
  ASSERT_FALSE(driveRows.empty());
  const auto header = split(driveRows[0], ';');
  const size_t speedColumn = std::find(header.begin(), header.end(), "*DVX:Conveyor_Axis1:111") - header.begin();
  const size_t currentColumn = std::find(header.begin(), header.end(), "*DVX:Conveyor_Axis1:120") - header.begin();
  ASSERT_LT(speedColumn, header.size());
  ASSERT_LT(currentColumn, header.size());
  uint32_t moving = 0, resting = 0;
  for (size_t i = 1; i < driveRows.size(); ++i) {
    const auto row = split(driveRows[i], ';');
    ASSERT_EQ(row.size(), header.size()) << driveRows[i];
    const double speed = std::stod(row[speedColumn]);
    const double current = std::stod(row[currentColumn]);
    if (std::abs(speed) > 10.0) {
      ++moving;
      EXPECT_GT(std::abs(current), 0.1) << driveRows[i];
    } else if (std::abs(speed) < 0.1) {
      ++resting;
      EXPECT_LT(std::abs(current), 0.01) << driveRows[i];
    }
  }
  EXPECT_GT(moving, drive->samples / 2);
  EXPECT_GT(resting, 0u);

  // The demo's end: the front end's recording through the trace object, exported by SaveData.
  const demo::FrontEndResult& fe = result.frontEnd;
  EXPECT_STATUS(fe.saveStatus, OVTRACE_E_BUSY);
  EXPECT_EQ(fe.outcome, "SaveData: succeeded.");
  std::vector<std::string> names = fe.recordedNames;
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"*DVX:Conveyor_Axis1:111", "Tank:level", "Tank:pumpOn", "Tank:valvePos"}));
  ASSERT_EQ(fe.levelSamples.size(), 5u);
  for (size_t k = 1; k < fe.levelSamples.size(); ++k) EXPECT_GT(fe.levelSamples[k].first, fe.levelSamples[k - 1].first);
  EXPECT_EQ(fe.archive, (data / "USER" / "RecordedData.tar.gz").string());
  std::vector<std::string> entries;
  for (const auto& e : fe.archiveEntries) entries.push_back(std::filesystem::path(e).filename().string());
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"RecordedData.csv", "RecordedData_001.csv", "RecordedData_002.csv"}));
  EXPECT_TRUE(std::filesystem::is_regular_file(fe.legacyFile)) << fe.legacyFile;
  EXPECT_EQ(fe.legacyFile, (data / "USER" / "RecordedData_qz.csv").string());
  EXPECT_FALSE(std::filesystem::exists(data / "USER" / "tmp"));
  EXPECT_NE(std::find(fe.eventDescriptions.begin(), fe.eventDescriptions.end(), "SaveData: succeeded."),
            fe.eventDescriptions.end())
      << out.str();
  EXPECT_NE(out.str().find("RecordedData_qz.csv"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("Event list of \"NewTraceConfig\""), std::string::npos) << out.str();
  // The module's coded entry, decoded as the event list decodes it.
  EXPECT_NE(out.str().find("OvTrace  Trace objects published (version 5.5.0, build 660)\n"), std::string::npos)
      << out.str();
  EXPECT_EQ(out.str().find("(coded arguments)"), std::string::npos) << out.str();

  std::filesystem::remove_all(data);
}

// The figures the demo reads back with OvTraceDataCompleteness and prints: on the stepped clock
// both providers have every row of their span.
TEST(Demo, PrintsEachProvidersCompleteness) {
  const std::filesystem::path data =
      std::filesystem::temp_directory_path() / ("ovtrace-demo-completeness-" + std::to_string(::getpid()));
  std::filesystem::remove_all(data);
  demo::Options options;
  options.modulePath = OVTRACE_MODULE_PATH;
  options.driveDriverPath = OVDRIVE_MODULE_PATH;
  options.dataFolder = data.string();
  options.frontEnd = false;
  std::ostringstream out;
  const demo::Result result = demo::run(options, out);
  ASSERT_TRUE(result.ok) << result.failure << "\n" << out.str();
  ASSERT_EQ(result.completeness.size(), 2u) << out.str();
  struct Expected {
    const char* provider;
    uint32_t rows, sampleTimeUsec;
  } const expected[] = {{"Conveyor_Axis1", 1500, 2000}, {"LocalTracer", 302, 10000}};
  for (size_t k = 0; k < 2; ++k) {
    const demo::ProviderCompleteness& f = result.completeness[k];
    SCOPED_TRACE(f.provider);
    EXPECT_EQ(f.provider, expected[k].provider);
    EXPECT_EQ(f.expectedRows, expected[k].rows);
    EXPECT_EQ(f.recordedRows, expected[k].rows);
    EXPECT_EQ(f.missedCycles, 0u);
    EXPECT_EQ(f.largestGapUsec, expected[k].sampleTimeUsec);
    EXPECT_EQ(f.sampleTimeUsec, expected[k].sampleTimeUsec);
  }
  EXPECT_NE(out.str().find("\nCompleteness:\n"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("  LocalTracer             10 ms       302       302       0        10 ms\n"),
            std::string::npos)
      << out.str();
  EXPECT_NE(out.str().find("(every sample time has its row)"), std::string::npos) << out.str();
  std::filesystem::remove_all(data);
}

// A logbook entry as the demo prints it: the text, or the coded items filled into the text kept for
// its event id (runtime/data/event_texts.txt); without such a text, the coded bytes.
TEST(DemoLogbook, EntriesReadAsText) {
  const auto bytes = [](std::string s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  const struct {
    const char* what;
    int32_t eventId;
    uint32_t dataFormat;
    std::vector<uint8_t> data;
    const char* text;
  } cases[] = {
      {"text", OVTRACE_I_SUCCEEDED, 1, bytes(std::string("SaveData: succeeded.\0", 21)), "SaveData: succeeded."},
      {"coded text item", OVTRACE_I_DATAPOINT_ADDED, 2, bytes(std::string("\x01Tank:level\0", 12)),
       "Data point 'Tank:level' added to the trace"},
      {"coded integers",
       OVTRACE_I_OBJECTS_PUBLISHED,
       2,
       {0x44, 5, 0, 0, 0, 0x44, 5, 0, 0, 0, 0x44, 0, 0, 0, 0, 0x44, 0x94, 2, 0, 0},
       "Trace objects published (version 5.5.0, build 660)"},
      {"coded unsigned",
       OVTRACE_E_DATAPOINT_ARGUMENT,
       2,
       {0x45, 0x20, 0, 0, 0},
       "Data point name missing or empty (text at 32)"},
      {"coded float",
       OVTRACE_E_SAMPLE_TIME,
       2,
       {0x5C, 0x0A, 0xD7, 0x23, 0x3C, 0x5C, 0x6F, 0x12, 0x83, 0x3A},
       "Sample time not usable: 0.01 s applied (task cycle 0.001 s)"},
      {"item written as a zero byte", OVTRACE_I_TRIGGER_SET, 2, {0}, "Start trigger on '?' set"},
      {"no text for the id",
       0x41607777u,
       2,
       {0x45, 0x20, 0, 0, 0},
       "(no text for this event id; data format 2, 5 bytes: 45 20 00 00 00)"},
  };
  for (const auto& c : cases) EXPECT_EQ(demo::entryText(c.eventId, c.dataFormat, c.data), c.text) << c.what;
}

}  // namespace
