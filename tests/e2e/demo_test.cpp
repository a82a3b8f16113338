// The demo scenario through the real loadable module: a PLC program records the tank plant with
// the function blocks alone, reads every record back and saves the recording as CSV.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "demo.h"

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

TEST(Demo, RecordsTheTankAndWritesCsv) {
  const std::filesystem::path data =
      std::filesystem::temp_directory_path() / ("ovtrace-demo-" + std::to_string(::getpid()));
  std::filesystem::remove_all(data);

  demo::Options options;
  options.modulePath = OVTRACE_MODULE_PATH;
  options.dataFolder = data.string();
  std::ostringstream out;
  const demo::Result result = demo::run(options, out);
  ASSERT_TRUE(result.ok) << result.failure << "\n" << out.str();

  // 3 s at 10 ms: 301 rows (the configured span plus the row at the trigger), 1 s before it.
  EXPECT_GE(result.samples, 300u);
  EXPECT_LE(result.samples, 302u);
  EXPECT_NEAR(result.firstRelative, -1.0, 0.021);
  EXPECT_NEAR(result.lastRelative, 2.0, 0.011);
  ASSERT_EQ(result.points.size(), 9u);
  for (const auto& p : result.points) EXPECT_EQ(p.rows, result.samples) << p.name;
  // The trigger fired as the level rose past 1.0 m: the recorded span crosses it.
  const auto level = std::find_if(result.points.begin(), result.points.end(),
                                  [](const demo::RecordedPoint& p) { return p.name == "Tank:level"; });
  ASSERT_NE(level, result.points.end());
  EXPECT_LT(level->min, 1.0);
  EXPECT_GT(level->max, 1.0);

  ASSERT_EQ(result.files.size(), 2u);
  const auto index = lines((data / "USER" / "tank.csv").string());
  const auto rows = lines((data / "USER" / "tank_001.csv").string());
  ASSERT_EQ(index.size(), 1u);
  EXPECT_EQ(index[0].rfind("tank_001.csv;EpochTimestamp;SiosTimeUsec;RelativeTime;", 0), 0u)
      << index[0];
  ASSERT_EQ(rows.size(), result.samples + 1);
  EXPECT_EQ(index[0].substr(std::string("tank_001.csv;").size()), rows[0]);
  for (const auto& row : rows) EXPECT_EQ(fields(row, ';'), 12u) << row;

  std::filesystem::remove_all(data);
}

}  // namespace
