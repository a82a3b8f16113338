// The continuous drain against the CSV writer alone. The drain reads rows of 32 REAL points at
// 1 ms out of a ring of 2 s, 100 ms at a time as the drain task does, and writes the rotated
// series to a file device in a temporary folder; the writer alone writes the same rows from one
// sample block. Both write one device call per line under the benchmark runtime's stepped clock.
// The drain's rows lost and the heap's peak during a drain (the ring is the source's, so what is
// shown is the fixed amount the drain adds) are printed as counters.
//
// The trigger line runs an hour of rows at 10 ms with a trigger every 0.5 to 5 s (a fixed
// pseudo-random sequence) and a span of 0.4 s around each, and prints how many trigger
// recordings were written per trigger fired.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <sim/Controller.h>
#include <sim/FileSystem.h>

#include "BenchMain.h"
#include "engine/LocalTracer.h"
#include "engine/SampleBlock.h"
#include "engine/SampleBlockBuilder.h"
#include "persistence/ContinuousWriter.h"
#include "persistence/CsvWriter.h"
#include "platform/KxCore.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kPoints = 32;
constexpr uint32_t kRows = 20000;  // 20 s at 1 ms per iteration
constexpr uint32_t kRingRows = 2000;
constexpr uint32_t kChunkRows = 100;  // what the ring gains between two drain passes
constexpr int64_t kEpoch = 1718000000000000;
constexpr const char* kDevice = "CONTBENCH";

// A ring of rows that the benchmark fills as the cyclic run would, kRingRows deep.
class MemoryRing : public Continuous::IRowSource {
 public:
  MemoryRing(uint32_t points, uint32_t period, uint32_t capacity) : period_(period), capacity_(capacity), rowSize_(0) {
    tableBytes_.assign(Trace::DataPointTable::BytesFor(points), 0);
    table_ = reinterpret_cast<Trace::DataPointTable*>(tableBytes_.data());
    table_->count = points;
    names_.resize(points);
    for (uint32_t k = 0; k < points; ++k) {
      names_[k] = "Task1:p" + std::to_string(k);
      table_->entries()[k] = {names_[k].c_str(), IEC_TYPE_REAL, 4, 0};
    }
    rowSize_ = Trace::ColumnLayout::RowSizeFor(table_->entries(), points);
    rows_.assign(static_cast<size_t>(capacity_) * rowSize_, 0);
  }

  // The cyclic run: rows up to number n (exclusive) exist.
  void produceTo(int64_t n) {
    for (; written_ < n; ++written_) fill(row(written_), written_);
  }
  int64_t written() const { return written_; }
  static int64_t TimeOf(int64_t i, uint32_t period) { return kEpoch + i * period; }

  void fill(uint8_t* p, int64_t i) const {
    auto* row = reinterpret_cast<Trace::SampleRow*>(p);
    row->siosTimeUsec = static_cast<uint32_t>(i * period_);
    row->dataPoints = table_;
    row->epochTime = TimeOf(i, period_);
    for (uint32_t k = 0; k < table_->count; ++k) {
      const float v = static_cast<float>(i % 1000) * 0.25f + static_cast<float>(k);
      memcpy(row->values() + 4 * k, &v, 4);
    }
  }

  const Trace::DataPointTable* table() const override { return table_; }
  uint32_t rowSize() const override { return rowSize_; }
  uint32_t read(uint32_t, int64_t after, uint8_t* out, uint32_t max, uint32_t& missed) override {
    missed = 0;
    int64_t i = after < kEpoch ? 0 : (after - kEpoch) / period_ + 1;
    const int64_t oldest = std::max<int64_t>(0, written_ - capacity_);
    if (i < oldest) {
      missed = static_cast<uint32_t>(oldest - i);
      i = oldest;
    }
    uint32_t n = 0;
    for (; i < written_ && n < max; ++i, ++n) memcpy(out + static_cast<size_t>(n) * rowSize_, row(i), rowSize_);
    return n;
  }
  bool takeTrigger(int64_t& time) override {
    const int64_t now = TimeOf(written_ - 1, period_);
    if (triggers_.empty() || triggers_.front() > now) return false;
    time = triggers_.front();
    triggers_.pop_front();
    return true;
  }
  uint32_t triggersDropped() const override { return 0; }

  std::deque<int64_t> triggers_;

 private:
  uint8_t* row(int64_t i) { return rows_.data() + static_cast<size_t>(i % capacity_) * rowSize_; }
  const uint8_t* row(int64_t i) const { return rows_.data() + static_cast<size_t>(i % capacity_) * rowSize_; }

  uint32_t period_;
  uint32_t capacity_;
  uint32_t rowSize_;
  int64_t written_ = 0;
  std::vector<uint8_t> tableBytes_;
  Trace::DataPointTable* table_ = nullptr;
  std::vector<std::string> names_;
  std::vector<uint8_t> rows_;
};

fs::path& Folder() {
  static fs::path folder = [] {
    const fs::path f = fs::temp_directory_path() / ("ovtrace_cont_bench_" + std::to_string(getpid()));
    bench::Runtime().files().addDevice(kDevice, f);
    return f;
  }();
  return folder;
}

struct Cleanup {
  ~Cleanup() {
    std::error_code ignored;
    fs::remove_all(Folder(), ignored);
  }
};

// Drains kRows rows into the series; rows lost and the heap's peak above its level before.
bool DrainOnce(uint64_t& lost, int64_t& peak) {
  sim::Controller& rt = bench::Runtime();
  MemoryRing ring(kPoints, 1000, kRingRows);
  Continuous::Settings s;
  s.device = kDevice;
  s.baseName = "drain";
  s.separator = ';';
  s.decimalMark = ',';
  s.rotateUsec = 10000000;
  const int64_t before = rt.heap().bytesInUse();
  rt.heap().resetPeak();
  Continuous::Drain drain;
  if (drain.start(s, ring) != 0) return false;
  for (int64_t n = kChunkRows; n <= kRows; n += kChunkRows) {
    ring.produceTo(n);
    int32_t status;
    while ((status = drain.step()) == static_cast<int32_t>(0x9000FFFFu)) {
    }
    if (status < 0) return false;
  }
  if (drain.finish() != 0) return false;
  lost = drain.counters().rowsLost;
  peak = rt.heap().peakBytesInUse() - before;
  return drain.counters().rowsWritten == kRows;
}

void BM_ContinuousDrain32(benchmark::State& state) {
  static Cleanup cleanup;
  Folder();
  uint64_t lost = 0;
  int64_t peak = 0;
  for (auto _ : state) {
    if (!DrainOnce(lost, peak)) {
      state.SkipWithError("the drain failed");
      return;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRows);
  state.counters["rows_lost"] = static_cast<double>(lost);
  state.counters["peak_heap_bytes"] = static_cast<double>(peak);
}
BENCHMARK(BM_ContinuousDrain32)->Unit(benchmark::kMillisecond);

// The same rows from one block through the Save-CSV writer's data-file writer.
void BM_ContinuousCsvWriterAlone32(benchmark::State& state) {
  static Cleanup cleanup;
  Folder();
  MemoryRing ring(kPoints, 1000, kRows);
  ring.produceTo(kRows);
  Trace::SampleBlockBuilder builder;
  const Trace::DataPointTable* table = ring.table();
  if (builder.allocate(LocalTracer::kBlockPlacement, table->entries(), table->count, kRows) != 0) {
    state.SkipWithError("no block");
    return;
  }
  std::vector<uint8_t> one(ring.rowSize());
  for (uint32_t i = 0; i < kRows; ++i) {
    ring.fill(one.data(), i);
    const auto* src = reinterpret_cast<const Trace::SampleRow*>(one.data());
    Trace::SampleRow* row = builder.head(i, src->siosTimeUsec, src->epochTime);
    for (uint32_t k = 0; k < table->count; ++k) builder.put(*row, k, src->values() + 4 * k, 4);
  }
  Trace::SampleBlock* block = builder.finish(nullptr, kRows, 0);
  for (auto _ : state) {
    KX::Core::DevFile::DeleteFile(kDevice, "alone.csv");
    KX::Core::DevFile index(kDevice, "alone.csv");
    KX::Core::DevFile data(kDevice, "alone_001.csv");
    if (index.create() != 0) {
      state.SkipWithError("no index");
      break;
    }
    uint32_t lastPause = 0;
    if (WriteDataFile(data, block, kEpoch, index, ';', ',', lastPause) != 0) {
      state.SkipWithError("writing failed");
      break;
    }
  }
  Trace::SampleBlock::Free(block);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRows);
}
BENCHMARK(BM_ContinuousCsvWriterAlone32)->Unit(benchmark::kMillisecond);

const bool kDrainLine = bench::AddRatioLine("continuous drain of 32 points at 1 ms / csv writer alone",
                                            "BM_ContinuousDrain32", "BM_ContinuousCsvWriterAlone32");

// An hour of rows at 10 ms with a trigger every 0.5 to 5 s: the recordings written per trigger.
double g_triggerRatio = -1;

void BM_ContinuousTriggerHour(benchmark::State& state) {
  static Cleanup cleanup;
  Folder();
  constexpr uint32_t kPeriod = 10000;
  constexpr int64_t kHourRows = 360000;
  for (auto _ : state) {
    MemoryRing ring(4, kPeriod, 500);  // 5 s of rows
    std::mt19937 random(20);
    std::uniform_int_distribution<int64_t> gap(500000, 5000000);
    for (int64_t t = kEpoch + gap(random); t < MemoryRing::TimeOf(kHourRows - 100, kPeriod); t += gap(random))
      ring.triggers_.push_back(t - t % kPeriod);
    const size_t fired = ring.triggers_.size();
    Continuous::Settings s;
    s.device = kDevice;
    s.baseName = "trg/hour";
    s.rotateUsec = 600000000;
    s.triggerRecordings = true;
    s.spanOffsetUsec = -200000;
    s.spanTotalUsec = 400000;
    fs::remove_all(Folder() / "trg");
    fs::create_directories(Folder() / "trg");
    Continuous::Drain drain;
    if (drain.start(s, ring) != 0) {
      state.SkipWithError("no drain");
      return;
    }
    for (int64_t n = 10; n <= kHourRows; n += 10) {  // the drain looks every 100 ms
      ring.produceTo(n);
      while (drain.step() == static_cast<int32_t>(0x9000FFFFu)) {
      }
    }
    drain.finish();
    g_triggerRatio = static_cast<double>(drain.counters().triggerRecordings) / static_cast<double>(fired);
    state.counters["triggers_fired"] = static_cast<double>(fired);
    state.counters["recordings"] = drain.counters().triggerRecordings;
  }
}
BENCHMARK(BM_ContinuousTriggerHour)->Unit(benchmark::kMillisecond)->Iterations(1);

// Not a time ratio: printed when the benchmarks are done, after main's lines.
const bool kTriggerLine = [] {
  atexit([] {
    if (g_triggerRatio < 0)
      printf("trigger recordings written / triggers fired, 1 h at a trigger every 0.5 to 5 s: not measured\n");
    else
      printf("trigger recordings written / triggers fired, 1 h at a trigger every 0.5 to 5 s: %.2f\n", g_triggerRatio);
  });
  return true;
}();

}  // namespace
