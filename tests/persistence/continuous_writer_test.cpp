// The continuous drain against a host file device, fed by a ring of rows that the stepped clock
// fills: hours of controller time, rotation and retention, a slow, failing or full device, the
// recordings around a known sequence of triggers, and heap faults at each step.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <math.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <sim/Controller.h>
#include <sim/FileSystem.h>
#include <sim/Logbooks.h>

#include "engine/SampleBlock.h"
#include "module/ModuleEntry.h"
#include "ovtrace/OvTrace.h"
#include "persistence/ContinuousWriter.h"
#include "support/FaultLoop.h"
#include "support/StatusExpect.h"

namespace {

namespace fs = std::filesystem;

constexpr int64_t kEpoch = 1718000000000000;

// A ring of capacity rows of a DINT (the row's number) and a REAL, one row every period us of
// the controller's clock, and trigger firings queued as the clock passes their times, as the
// live ring of a continuous recording hands them out.
class ClockRing : public Continuous::IRowSource {
 public:
  ClockRing(sim::Controller& ctl, uint32_t period, uint32_t capacity, uint32_t triggerQueue = 8)
      : ctl_(ctl), period_(period), capacity_(capacity), triggerQueue_(triggerQueue) {
    table_ = reinterpret_cast<Trace::DataPointTable*>(tableBytes_);
    table_->count = 2;
    table_->entries()[0] = {"count", IEC_TYPE_DINT, 4, 0};
    table_->entries()[1] = {"level", IEC_TYPE_REAL, 4, 0};
    start_ = ctl_.now();
  }

  const Trace::DataPointTable* table() const override { return table_; }
  uint32_t rowSize() const override { return 24; }

  // Rows 0 .. newest() exist.
  int64_t newest() const { return static_cast<int64_t>((ctl_.now() - start_) / period_); }
  static int64_t TimeOf(int64_t i, uint32_t period) { return kEpoch + i * period; }

  uint32_t read(uint32_t /*reader*/, int64_t after, uint8_t* out, uint32_t max, uint32_t& missed) override {
    ++reads;
    missed = 0;
    const int64_t newest = this->newest();
    const int64_t first = after < kEpoch ? 0 : (after - kEpoch) / period_ + 1;
    const int64_t oldest = std::max<int64_t>(0, newest - capacity_ + 1);
    int64_t i = first;
    if (i < oldest) {
      missed = static_cast<uint32_t>(oldest - i);
      i = oldest;
    }
    uint32_t n = 0;
    for (; i <= newest && n < max; ++i, ++n) {
      auto* row = reinterpret_cast<Trace::SampleRow*>(out + static_cast<size_t>(n) * 24);
      row->siosTimeUsec = static_cast<uint32_t>(i * period_);
      row->dataPoints = table_;
      row->epochTime = TimeOf(i, period_);
      const int32_t count = static_cast<int32_t>(i);
      const float level = static_cast<float>(i % 1000) * 0.5f;
      memcpy(row->values(), &count, 4);
      memcpy(row->values() + 4, &level, 4);
    }
    return n;
  }

  bool takeTrigger(int64_t& time) override {
    queueFirings();
    if (queued_.empty()) return false;
    time = queued_.front();
    queued_.pop_front();
    return true;
  }
  uint32_t triggersDropped() const override { return dropped_; }

  // Firings at these epoch times, in rising order.
  void fireAt(std::vector<int64_t> times) { future_.insert(future_.end(), times.begin(), times.end()); }

  uint32_t reads = 0;

 private:
  void queueFirings() {
    const int64_t now = TimeOf(newest(), period_);
    while (!future_.empty() && future_.front() <= now) {
      if (queued_.size() < triggerQueue_)
        queued_.push_back(future_.front());
      else
        ++dropped_;
      future_.pop_front();
    }
  }

  sim::Controller& ctl_;
  uint32_t period_;
  uint32_t capacity_;
  uint32_t triggerQueue_;
  uint64_t start_ = 0;
  alignas(8) uint8_t tableBytes_[Trace::DataPointTable::BytesFor(2)] = {};
  Trace::DataPointTable* table_ = nullptr;
  std::deque<int64_t> future_;
  std::deque<int64_t> queued_;
  uint32_t dropped_ = 0;
};

// One data file's lines, split into fields; complete() is false when the file ends inside a line.
struct CsvFile {
  std::vector<std::vector<std::string>> lines;
  bool complete = true;
};

CsvFile Parse(const std::string& text, char separator = ',') {
  CsvFile file;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find("\r\n", at);
    if (end == std::string::npos) {
      file.complete = false;
      break;
    }
    std::vector<std::string> fields;
    std::stringstream line(text.substr(at, end - at));
    std::string field;
    while (std::getline(line, field, separator)) fields.push_back(field);
    file.lines.push_back(fields);
    at = end + 2;
  }
  return file;
}

class ContinuousWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("ovtrace_continuous_" + std::to_string(getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    device_ = root_ / "USER";
    controller_.emplace();
    controller_->files().addDevice("USER", device_);
    fs::create_directories(device_ / "cont");
    ASSERT_EQ(module_ctor(0), 0);
    ASSERT_EQ(module_ctor(1), 0);
    controller_->settle();
    controller_->logbooks().clear("$diag");
  }

  void TearDown() override {
    module_dtor(0);
    controller_.reset();
    fs::remove_all(root_);
  }

  Continuous::Settings Base() const {
    Continuous::Settings s;
    s.device = "USER";
    s.baseName = "cont/run";
    return s;
  }

  // Steps the clock by stepUs for totalUs of controller time, letting the drain catch up after
  // every step as a drain task would.
  static Status Run(sim::Controller& ctl, Continuous::Drain& drain, uint64_t totalUs, uint64_t stepUs) {
    for (uint64_t t = 0; t < totalUs; t += stepUs) {
      ctl.advance(stepUs);
      Status s;
      while ((s = drain.step()) == OVTRACE_E_BUSY) {
      }
      if (s < 0) return s;
    }
    return 0;
  }

  std::vector<std::string> Files(const std::string& prefix) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(device_ / "cont")) {
      const std::string n = e.path().filename().string();
      if (n.rfind(prefix, 0) == 0) names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string Read(const std::string& name) {
    return controller_->files().readFile("USER", "cont/" + name).value_or("");
  }

  // The row numbers of the data files of a series, in file order; every file complete, every
  // line as wide as its header.
  std::vector<int64_t> RowsOf(const std::vector<std::string>& dataFiles, uint32_t period) {
    std::vector<int64_t> rows;
    for (const std::string& name : dataFiles) {
      const CsvFile f = Parse(Read(name));
      EXPECT_TRUE(f.complete) << name;
      if (f.lines.empty()) {
        ADD_FAILURE() << name << " is empty";
        continue;
      }
      EXPECT_EQ(f.lines[0],
                (std::vector<std::string>{"EpochTimestamp", "SiosTimeUsec", "RelativeTime", "count", "level"}))
          << name;
      for (size_t i = 1; i < f.lines.size(); ++i) {
        EXPECT_EQ(f.lines[i].size(), 5u) << name << " line " << i;
        if (f.lines[i].size() != 5) continue;
        const int64_t count = std::stoll(f.lines[i][3]);
        EXPECT_EQ(f.lines[i][1], std::to_string(static_cast<uint32_t>(count * period))) << name;
        rows.push_back(count);
      }
    }
    return rows;
  }

  std::vector<std::string> DataFiles(const std::string& base) const {
    std::vector<std::string> out;
    for (const std::string& n : Files(base + "_")) {
      if (n.size() == base.size() + 8 && n.compare(base.size(), 1, "_") == 0 && isdigit(n[base.size() + 1]))
        out.push_back(n);
    }
    return out;
  }

  std::vector<std::string> Diag() { return controller_->logbooks().texts("$diag"); }

  fs::path root_;
  fs::path device_;
  std::optional<sim::Controller> controller_;
};

// Hours of rows at 10 ms go out in order, none lost, split into files by size and by time.
TEST_F(ContinuousWriterTest, LongRunRotatesBySizeAndTimeAndLosesNothing) {
  struct Case {
    const char* what;
    uint64_t rotateBytes;
    int64_t rotateUsec;
    uint64_t hours;
    uint32_t files;  // data files expected, besides the one that the row at the very end opens
  };
  // Each line is about 40 bytes; 360000 rows an hour.
  const Case cases[] = {
      {"by time, 10 min", 0, 600000000, 2, 12},
      {"by size, 4 MB", 4000000, 0, 1, 0},
      {"both: the earlier wins", 4000000, 600000000, 1, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(device_ / "cont");
    fs::create_directories(device_ / "cont");
    ClockRing ring(*controller_, 10000, 2000);
    Continuous::Settings s = Base();
    s.rotateBytes = c.rotateBytes;
    s.rotateUsec = c.rotateUsec;
    Continuous::Drain drain;
    ASSERT_STATUS(drain.start(s, ring), OVTRACE_S_OK);
    ASSERT_STATUS(Run(*controller_, drain, c.hours * 3600000000ull, 1000000), OVTRACE_S_OK);
    ASSERT_STATUS(drain.finish(), OVTRACE_S_OK);
    const auto files = DataFiles("run");
    if (c.files != 0) {
      EXPECT_EQ(files.size(), c.files + 1);
    }
    const std::vector<int64_t> rows = RowsOf(files, 10000);
    ASSERT_EQ(static_cast<int64_t>(rows.size()), ring.newest() + 1);
    for (size_t i = 0; i < rows.size(); ++i) ASSERT_EQ(rows[i], static_cast<int64_t>(i));
    EXPECT_EQ(drain.counters().rowsLost, 0u);
    EXPECT_EQ(drain.counters().rowsWritten, rows.size());
    EXPECT_EQ(drain.counters().filesWritten, files.size());
    for (const std::string& f : files) {
      if (c.rotateBytes != 0) {
        EXPECT_LE(fs::file_size(device_ / "cont" / f), c.rotateBytes + 100) << f;
      }
    }
    // The index lists every data file with its header, in order.
    const CsvFile index = Parse(Read("run.csv"));
    EXPECT_TRUE(index.complete);
    ASSERT_EQ(index.lines.size(), files.size());
    for (size_t i = 0; i < files.size(); ++i) {
      EXPECT_EQ(index.lines[i][0], "cont/" + files[i]);
      EXPECT_EQ(index.lines[i].size(), 6u);
    }
    // The stream's time axis starts at its first row.
    EXPECT_EQ(Parse(Read(files[0])).lines[1][2], "0.000000");
  }
  EXPECT_TRUE(Diag().empty());
}

TEST_F(ContinuousWriterTest, RetentionKeepsTheNewestFilesByCountAndBySize) {
  struct Case {
    const char* what;
    uint32_t keepFiles;
    uint64_t keepBytes;
  };
  const Case cases[] = {{"last 3 files", 3, 0}, {"last 1 MB", 0, 1000000}, {"both", 5, 1000000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(device_ / "cont");
    fs::create_directories(device_ / "cont");
    ClockRing ring(*controller_, 10000, 2000);
    Continuous::Settings s = Base();
    s.rotateUsec = 60000000;  // a file a minute, about 240 kB
    s.keepFiles = c.keepFiles;
    s.keepBytes = c.keepBytes;
    Continuous::Drain drain;
    ASSERT_STATUS(drain.start(s, ring), OVTRACE_S_OK);
    ASSERT_STATUS(Run(*controller_, drain, 30 * 60000000ull, 1000000), OVTRACE_S_OK);
    ASSERT_STATUS(drain.finish(), OVTRACE_S_OK);
    const auto files = DataFiles("run");
    uint64_t bytes = 0;
    for (const auto& f : files) bytes += fs::file_size(device_ / "cont" / f);
    if (c.keepFiles != 0) {
      EXPECT_LE(files.size(), c.keepFiles);
    }
    if (c.keepBytes != 0) {
      EXPECT_LE(bytes, c.keepBytes);
    }
    EXPECT_GE(files.size(), 3u);
    // What is kept are the newest files, whole, and they end with the newest row.
    const std::vector<int64_t> rows = RowsOf(files, 10000);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back(), ring.newest());
    for (size_t i = 1; i < rows.size(); ++i) ASSERT_EQ(rows[i], rows[i - 1] + 1);
    EXPECT_EQ(files.back(), "run_031.csv");  // the row at the 30th minute opens it
    EXPECT_EQ(drain.counters().filesPruned + files.size(), drain.counters().filesWritten);
  }
}

// A device that answers busy for a while, as a slow one does: the ring moves on meanwhile, the
// rows it overwrote are counted and marked as a gap in the index and the logbook, and what was
// written is whole.
TEST_F(ContinuousWriterTest, SlowDeviceLosesRowsAsCountedAndMarkedGaps) {
  ClockRing ring(*controller_, 1000, 500);  // half a second of rows at 1 ms
  Continuous::Drain drain;
  ASSERT_STATUS(drain.start(Base(), ring), OVTRACE_S_OK);
  ASSERT_STATUS(Run(*controller_, drain, 10000000, 10000), OVTRACE_S_OK);
  // Each busy answer makes the writer sleep 400 us of controller time: 5000 in a row stall it
  // for 2 s, four times the ring.
  controller_->files().inject({"USER", sim::FileOp::Write, FILE_ERR_BUSY, 0, 5000});
  ASSERT_STATUS(Run(*controller_, drain, 10000000, 10000), OVTRACE_S_OK);
  ASSERT_STATUS(drain.finish(), OVTRACE_S_OK);

  const auto& counters = drain.counters();
  EXPECT_EQ(counters.gaps, 1u);
  EXPECT_GT(counters.rowsLost, 1000u);
  EXPECT_EQ(counters.rowsWritten + counters.rowsLost, static_cast<uint64_t>(ring.newest() + 1));
  const std::vector<int64_t> rows = RowsOf(DataFiles("run"), 1000);
  EXPECT_EQ(rows.size(), counters.rowsWritten);
  // One jump in the numbers, exactly as wide as the lost rows, and marked in the index.
  int64_t jump = 0;
  size_t jumps = 0;
  for (size_t i = 1; i < rows.size(); ++i) {
    if (rows[i] != rows[i - 1] + 1) {
      ++jumps;
      jump = rows[i] - rows[i - 1] - 1;
      const CsvFile index = Parse(Read("run.csv"));
      bool marked = false;
      for (const auto& line : index.lines) {
        if (line.size() == 4 && line[0] == "Gap") {
          marked = true;
          char from[32], to[32];
          snprintf(from, sizeof from, "%lld.%06lld",
                   static_cast<long long>(ClockRing::TimeOf(rows[i - 1], 1000) / 1000000),
                   static_cast<long long>(ClockRing::TimeOf(rows[i - 1], 1000) % 1000000));
          snprintf(to, sizeof to, "%lld.%06lld", static_cast<long long>(ClockRing::TimeOf(rows[i], 1000) / 1000000),
                   static_cast<long long>(ClockRing::TimeOf(rows[i], 1000) % 1000000));
          EXPECT_EQ(line[1], from);
          EXPECT_EQ(line[2], to);
          EXPECT_EQ(line[3], std::to_string(jump));
        }
      }
      EXPECT_TRUE(marked);
    }
  }
  EXPECT_EQ(jumps, 1u);
  EXPECT_EQ(static_cast<uint64_t>(jump), counters.rowsLost);
  const auto diag = Diag();
  ASSERT_EQ(diag.size(), 1u);
  EXPECT_NE(diag[0].find("rows lost"), std::string::npos) << diag[0];
}

// A device that fails mid-file: the file keeps its lines up to the failure, the rows lost while
// the device is down are a gap, and a new file takes the rows once it works again.
TEST_F(ContinuousWriterTest, FailingDeviceMidFileStartsANewFileAfterTheGap) {
  ClockRing ring(*controller_, 1000, 5000);
  Continuous::Drain drain;
  ASSERT_STATUS(drain.start(Base(), ring), OVTRACE_S_OK);
  ASSERT_STATUS(Run(*controller_, drain, 2000000, 10000), OVTRACE_S_OK);
  controller_->files().inject({"USER", sim::FileOp::Write, FILE_ERR_IO, 0, 3});
  ASSERT_STATUS(Run(*controller_, drain, 5000000, 10000), OVTRACE_S_OK);
  ASSERT_STATUS(drain.finish(), OVTRACE_S_OK);
  const auto files = DataFiles("run");
  EXPECT_GE(files.size(), 2u);
  const std::vector<int64_t> rows = RowsOf(files, 1000);
  const auto& counters = drain.counters();
  EXPECT_EQ(counters.gaps, 1u);
  EXPECT_GE(counters.rowsLost, 1000u);  // a second of rows before the device is tried again
  EXPECT_EQ(rows.size(), counters.rowsWritten);
  EXPECT_EQ(counters.rowsWritten + counters.rowsLost, static_cast<uint64_t>(ring.newest() + 1));
  EXPECT_EQ(rows.back(), ring.newest());
  EXPECT_EQ(controller_->files().openFileCount("USER"), 0u);
}

// A full device: the oldest files make room first; when nothing is left to prune, the recording
// ends with 0x8160001A and a logbook entry saying so, and every file is whole.
TEST_F(ContinuousWriterTest, FullDevicePrunesOldestFilesThenEndsTheRecording) {
  ClockRing ring(*controller_, 10000, 2000);
  Continuous::Settings s = Base();
  s.rotateUsec = 60000000;
  Continuous::Drain drain;
  ASSERT_STATUS(drain.start(s, ring), OVTRACE_S_OK);
  ASSERT_STATUS(Run(*controller_, drain, 5 * 60000000ull, 1000000), OVTRACE_S_OK);
  ASSERT_EQ(DataFiles("run").size(), 6u);  // the sixth holds the row at 5 min
  // Full for two writes: two old files go, nothing is lost.
  controller_->files().inject({"USER", sim::FileOp::Write, FILE_ERR_IO, 0, 2, ENOSPC});
  ASSERT_STATUS(Run(*controller_, drain, 60000000, 1000000), OVTRACE_S_OK);
  EXPECT_EQ(drain.counters().rowsLost, 0u);
  EXPECT_EQ(DataFiles("run").front(), "run_003.csv");
  EXPECT_EQ(drain.counters().filesPruned, 2u);
  // Full for good: everything but the file being written goes, then the recording ends.
  controller_->files().inject({"USER", sim::FileOp::Write, FILE_ERR_IO, 0, sim::FileFault::kForever, ENOSPC});
  EXPECT_STATUS(Run(*controller_, drain, 60000000, 1000000), OVTRACE_E_FILE_IO);
  controller_->files().clearFaults();
  drain.finish();
  const auto files = DataFiles("run");
  ASSERT_EQ(files.size(), 1u);
  RowsOf(files, 10000);
  bool logged = false;
  for (const auto& t : Diag()) logged = logged || t.find("device full, recording ended") != std::string::npos;
  EXPECT_TRUE(logged);
  EXPECT_EQ(controller_->files().openFileCount("USER"), 0u);
}

// A known sequence of firings over an hour: lone, overlapping, back to back and in a burst. Every
// firing is in exactly one recording, overlapping ones share it, and each recording's time axis
// starts at its first trigger.
TEST_F(ContinuousWriterTest, EveryTriggerOfAKnownSequenceIsRecorded) {
  ClockRing ring(*controller_, 10000, 1000);  // 10 s of rows
  // Span: 1 s before to 2 s after each trigger.
  Continuous::Settings s = Base();
  s.triggerRecordings = true;
  s.spanOffsetUsec = -1000000;
  s.spanTotalUsec = 3000000;
  std::vector<int64_t> fired;
  std::vector<std::vector<int64_t>> expected;  // triggers per recording
  auto at = [](double seconds) { return kEpoch + static_cast<int64_t>(llround(seconds * 1e6)); };
  expected.push_back({at(10)});                          // alone
  expected.push_back({at(20), at(21.5)});                // overlapping: one recording
  expected.push_back({at(30)});                          // back to back: spans touch
  expected.push_back({at(33.01)});                       //   but do not overlap
  expected.push_back({at(40), at(41), at(42), at(43)});  // a chain
  for (int k = 0; k < 600; ++k) expected.push_back({at(100 + 5.5 * k)});
  for (const auto& r : expected) fired.insert(fired.end(), r.begin(), r.end());
  ring.fireAt(fired);

  Continuous::Drain drain;
  ASSERT_STATUS(drain.start(s, ring), OVTRACE_S_OK);
  ASSERT_STATUS(Run(*controller_, drain, 3600000000ull, 1000000), OVTRACE_S_OK);
  ASSERT_STATUS(drain.finish(), OVTRACE_S_OK);

  const auto& counters = drain.counters();
  EXPECT_EQ(counters.triggersFired, fired.size());
  EXPECT_EQ(counters.triggersLost, 0u);
  ASSERT_EQ(counters.triggerRecordings, expected.size());
  EXPECT_EQ(counters.rowsLost, 0u);
  for (size_t r = 0; r < expected.size(); ++r) {
    char base[16];
    snprintf(base, sizeof base, "run_T%03u", static_cast<unsigned>(r + 1));
    char name[64];
    ASSERT_TRUE(drain.recordingName(static_cast<uint32_t>(r + 1), name, sizeof name));
    EXPECT_EQ(std::string(name), std::string("cont/") + base + ".csv");
    const CsvFile index = Parse(Read(std::string(base) + ".csv"));
    std::vector<std::string> triggers;
    for (const auto& line : index.lines)
      if (line[0] == "Trigger") triggers.push_back(line[1]);
    ASSERT_EQ(triggers.size(), expected[r].size()) << base;
    for (size_t k = 0; k < triggers.size(); ++k) {
      char text[32];
      snprintf(text, sizeof text, "%lld.%06lld", static_cast<long long>(expected[r][k] / 1000000),
               static_cast<long long>(expected[r][k] % 1000000));
      EXPECT_EQ(triggers[k], text) << base;
    }
    // The rows from 1 s before the first trigger to 2 s after the last, relative to the first.
    const std::vector<int64_t> rows = RowsOf(DataFiles(base), 10000);
    const int64_t first = (expected[r].front() - kEpoch) / 10000 - 100;
    const int64_t last = (expected[r].back() - kEpoch) / 10000 + 200;
    ASSERT_FALSE(rows.empty()) << base;
    EXPECT_EQ(rows.front(), first) << base;
    EXPECT_EQ(rows.back(), last) << base;
    EXPECT_EQ(static_cast<int64_t>(rows.size()), last - first + 1) << base;
    const CsvFile data = Parse(Read(std::string(base) + "_001.csv"));
    EXPECT_EQ(data.lines[1][2], "-1.000000") << base;
    EXPECT_EQ(data.lines[101][2], "0.000000") << base;
  }
  EXPECT_TRUE(Diag().empty());
}

// A trigger that fires while the span of an earlier one is still being written to a slow device
// is recorded too; firings that the source's queue could not keep are counted and logged.
TEST_F(ContinuousWriterTest, TriggersDuringAWriteAndDroppedFiringsAreCounted) {
  ClockRing ring(*controller_, 10000, 1000, 2);
  Continuous::Settings s = Base();
  s.triggerRecordings = true;
  s.spanOffsetUsec = -500000;
  s.spanTotalUsec = 1000000;
  auto at = [](double seconds) { return kEpoch + static_cast<int64_t>(llround(seconds * 1e6)); };
  ring.fireAt({at(5), at(6.6), at(8.2), at(20), at(20.01), at(20.02), at(20.03)});
  Continuous::Drain drain;
  ASSERT_STATUS(drain.start(s, ring), OVTRACE_S_OK);
  ASSERT_STATUS(Run(*controller_, drain, 5500000, 100000), OVTRACE_S_OK);
  // The span of the first trigger is being written when the device slows down.
  controller_->files().inject({"USER", sim::FileOp::Write, FILE_ERR_BUSY, 0, 4000});
  ASSERT_STATUS(Run(*controller_, drain, 4000000, 1000000), OVTRACE_S_OK);
  controller_->files().clearFaults();
  // Four firings in 30 ms: the source keeps two of them; the first two share one recording.
  ASSERT_STATUS(Run(*controller_, drain, 30000000, 1000000), OVTRACE_S_OK);
  ASSERT_STATUS(drain.finish(), OVTRACE_S_OK);
  const auto& counters = drain.counters();
  EXPECT_EQ(counters.triggersFired, 7u);
  EXPECT_EQ(counters.triggersLost, 2u);
  EXPECT_EQ(counters.triggerRecordings, 4u);
  bool logged = false;
  for (const auto& t : Diag()) logged = logged || t.find("trigger firings lost") != std::string::npos;
  EXPECT_TRUE(logged);
}

// Heap faults at each step of the drain: start, the writes, a rotation, a trigger recording,
// the end. Every run returns its memory and leaves no file open.
TEST_F(ContinuousWriterTest, HeapFaultsAtEachStepLeaveNothingBehind) {
  std::optional<ClockRing> ring;
  test::FaultLoop(
      controller_->heap(),
      [&] {
        fs::remove_all(device_ / "cont");
        fs::create_directories(device_ / "cont");
        ring.emplace(*controller_, 10000, 1000);
        ring->fireAt({ClockRing::TimeOf(ring->newest() + 300, 10000)});
      },
      [&] {
        Continuous::Settings s = Base();
        s.rotateUsec = 2000000;
        s.triggerRecordings = true;
        s.spanOffsetUsec = -1000000;
        s.spanTotalUsec = 2000000;
        Continuous::Drain drain;
        Status status = drain.start(s, *ring);
        if (status >= 0) status = Run(*controller_, drain, 6000000, 500000);
        const Status finished = drain.finish();
        return status < 0 ? status : finished;
      },
      [&](const test::FaultRun& run, Status status) {
        if (!run.injected) {
          EXPECT_STATUS(status, OVTRACE_S_OK);
        }
        EXPECT_EQ(controller_->files().openFileCount("USER"), 0u);
        // Whatever was written is whole.
        for (const auto& f : Files("run")) EXPECT_TRUE(Parse(Read(f)).complete) << f;
      });
}

TEST_F(ContinuousWriterTest, StartRefusesMissingNamesAndAnIndexThatCannotBeCreated) {
  ClockRing ring(*controller_, 1000, 100);
  struct Case {
    const char* device;
    const char* base;
    Status status;
  };
  const Case cases[] = {{nullptr, "a", OVTRACE_E_INVALID_ARGUMENT},
                        {"USER", nullptr, OVTRACE_E_INVALID_ARGUMENT},
                        {"", "a", OVTRACE_E_INVALID_ARGUMENT},
                        {"USER", " a", OVTRACE_E_INVALID_ARGUMENT},
                        {"NODEVICE", "a", OVTRACE_E_FILE_IO}};
  for (const Case& c : cases) {
    Continuous::Settings s;
    s.device = c.device;
    s.baseName = c.base;
    Continuous::Drain drain;
    EXPECT_STATUS(drain.start(s, ring), c.status)
        << (c.device ? c.device : "null") << " " << (c.base ? c.base : "null");
    EXPECT_STATUS(drain.step(), OVTRACE_E_WRONG_STATE);
  }
}

}  // namespace
