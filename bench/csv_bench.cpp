// CSV writer against a reference writer that builds the same lines with snprintf. Both write one
// device call per line to a file device in a temporary folder, under the benchmark runtime's
// stepped clock, which does not move, so the writer never pauses: what differs is the cost of
// building the lines. The two outputs are compared byte for byte before anything is timed. One
// iteration writes one data file of 100 000 rows of 8 REAL and 2 LREAL values. The same rows are
// also formatted without the device, by the writer's formatter and by snprintf, line for line
// the same text.
#include <benchmark/benchmark.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include <sim/Controller.h>
#include <sim/FileSystem.h>

#include "BenchMain.h"
#include "engine/LocalTracer.h"
#include "engine/SampleBlock.h"
#include "engine/SampleBlockBuilder.h"
#include "persistence/CsvWriter.h"
#include "platform/KxCore.h"

namespace {

namespace fs = std::filesystem;
using Trace::SampleBlock;

constexpr uint32_t kRows = 100000;
constexpr uint32_t kReals = 8;
constexpr uint32_t kLReals = 2;
constexpr int64_t kTrigger = 1718000000000000;
constexpr char kSeparator = ';';
constexpr char kDecimalMark = ',';
constexpr const char* kDevice = "BENCH";

const char* const kNames[kReals + kLReals] = {"Task1:r0", "Task1:r1", "Task1:r2", "Task1:r3", "Task1:r4",
                                              "Task1:r5", "Task1:r6", "Task1:r7", "Task1:l0", "Task1:l1"};

SampleBlock* MakeBlock() {
  Trace::DataPointEntry entries[kReals + kLReals];
  for (uint32_t k = 0; k < kReals + kLReals; ++k)
    entries[k] = {kNames[k], static_cast<uint16_t>(k < kReals ? IEC_TYPE_REAL : IEC_TYPE_LREAL),
                  static_cast<uint8_t>(k < kReals ? 4 : 8), 0};
  Trace::SampleBlockBuilder builder;
  if (builder.allocate(LocalTracer::kBlockPlacement, entries, kReals + kLReals, kRows) != 0) return nullptr;
  for (uint32_t i = 0; i < kRows; ++i) {
    Trace::SampleRow* row =
        builder.head(i, 3000000000u + i * 1000u, kTrigger - 20000000 + static_cast<int64_t>(i) * 1000);
    for (uint32_t k = 0; k < kReals; ++k) {
      const float f = static_cast<float>(sin(i * 0.001 + k) * pow(10.0, static_cast<double>(k) - 3));
      builder.put(*row, k, &f, sizeof f);
    }
    for (uint32_t k = 0; k < kLReals; ++k) {
      const double d = i * 0.000123456789 + k * 1e6 - 3.25;
      builder.put(*row, kReals + k, &d, sizeof d);
    }
  }
  return builder.finish(nullptr, kRows, kTrigger);
}

bool WriteLine(KX::Core::DevFile& file, char* line, size_t length) {
  line[length] = '\r';
  line[length + 1] = '\n';
  long status;
  while ((status = file.write(line, static_cast<unsigned>(length + 2), nullptr)) == static_cast<long>(0x9000FFFFu))
    KX::Core::SleepUsecs(400);
  return status >= 0;
}

size_t Substitute(char* field, int n) {
  if (kDecimalMark != '.') {
    for (int i = 0; i < n; ++i) {
      if (field[i] == '.') field[i] = kDecimalMark;
    }
  }
  return static_cast<size_t>(n);
}

// The data line of a row built with snprintf, into line (1024 bytes); returns its length.
size_t SnprintfLine(const Trace::SampleRow& row, char* line) {
  const size_t size = 1024;
  const int64_t t = row.epochTime;
  const int64_t rest = t % 1000000;
  size_t n = static_cast<size_t>(snprintf(line, size, "%ld%c%06u%c%lu%c", static_cast<long>(t / 1000000), kDecimalMark,
                                          static_cast<unsigned>(rest < 0 ? -rest : rest), kSeparator,
                                          static_cast<unsigned long>(row.siosTimeUsec), kSeparator));
  n += Substitute(line + n, snprintf(line + n, size - n, "%f", static_cast<double>(t - kTrigger) / 1000000.0));
  const uint8_t* v = row.values();
  for (uint32_t k = 0; k < kReals; ++k) {
    float f;
    memcpy(&f, v + 4 * k, 4);
    line[n++] = kSeparator;
    n += Substitute(line + n, snprintf(line + n, size - n, "%.8g", static_cast<double>(f)));
  }
  for (uint32_t k = 0; k < kLReals; ++k) {
    double d;
    memcpy(&d, v + 4 * kReals + 8 * k, 8);
    line[n++] = kSeparator;
    n += Substitute(line + n, snprintf(line + n, size - n, "%.15g", d));
  }
  return n;
}

// The same files built with snprintf: header, data lines and the index line.
bool ReferenceWrite(const SampleBlock& block, const char* dataName, const char* indexName) {
  KX::Core::DevFile::DeleteFile(kDevice, dataName);
  KX::Core::DevFile::DeleteFile(kDevice, indexName);
  KX::Core::DevFile data(kDevice, dataName);
  KX::Core::DevFile index(kDevice, indexName);
  if (data.create() != 0 || index.create() != 0) return false;
  char header[1024];
  int h = snprintf(header, sizeof header, "%s%cEpochTimestamp%cSiosTimeUsec%cRelativeTime", dataName, kSeparator,
                   kSeparator, kSeparator);
  const size_t prefix = strlen(dataName) + 1;
  for (const char* name : kNames)
    h += snprintf(header + h, sizeof header - static_cast<size_t>(h), "%c%s", kSeparator, name);
  if (!WriteLine(data, header + prefix, static_cast<size_t>(h) - prefix)) return false;
  char line[1024 + 2];
  for (uint32_t i = 0; i < block.sampleCount; ++i) {
    if (!WriteLine(data, line, SnprintfLine(*block.row(i), line))) return false;
  }
  return WriteLine(index, header, static_cast<size_t>(h));
}

bool WriterWrite(const SampleBlock& block, const char* dataName, const char* indexName) {
  KX::Core::DevFile::DeleteFile(kDevice, indexName);
  KX::Core::DevFile data(kDevice, dataName);
  KX::Core::DevFile index(kDevice, indexName);
  if (index.create() != 0) return false;
  uint32_t lastPause = 0;
  return WriteDataFile(data, &block, kTrigger, index, kSeparator, kDecimalMark, lastPause) == 0;
}

// The device folder and the block, set up once on the benchmark runtime; the folder is removed at
// exit.
struct Fixture {
  fs::path folder;
  SampleBlock* block = nullptr;
  bool identical = false;
  bool linesIdentical = false;
  double fileBytes = 0;
  Csv::RowFormatter formatter;

  Fixture() {
    sim::Controller& rt = bench::Runtime();
    folder = fs::temp_directory_path() / ("ovtrace_csv_bench_" + std::to_string(getpid()));
    rt.files().addDevice(kDevice, folder);
    block = MakeBlock();
    if (block == nullptr) return;
    std::optional<std::string> written, writtenIndex;
    if (WriterWrite(*block, "b.csv", "b_index.csv")) {
      written = rt.files().readFile(kDevice, "b.csv");
      writtenIndex = rt.files().readFile(kDevice, "b_index.csv");
    }
    if (ReferenceWrite(*block, "b.csv", "b_index.csv")) {
      identical = written && writtenIndex && written == rt.files().readFile(kDevice, "b.csv") &&
                  writtenIndex == rt.files().readFile(kDevice, "b_index.csv");
    }
    if (written) fileBytes = static_cast<double>(written->size());
    linesIdentical = formatter.prepare(block->row(0)->dataPoints, block->rowSize) == 0;
    char reference[1024];
    for (uint32_t i = 0; linesIdentical && i < kRows; ++i) {
      const size_t n = formatter.format(*block->row(i), kTrigger, kSeparator, kDecimalMark);
      linesIdentical = n == SnprintfLine(*block->row(i), reference) && memcmp(formatter.line(), reference, n) == 0;
    }
  }
  // The block stays: the runtime and its heap are gone by the time static objects end.
  ~Fixture() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
};

Fixture& TheFixture() {
  static Fixture fixture;
  return fixture;
}

template <typename Write>
void RunWrites(benchmark::State& state, Write write, const char* dataName, const char* indexName) {
  Fixture& f = TheFixture();
  if (!f.identical) {
    state.SkipWithError("the writer's output differs from the snprintf reference");
    return;
  }
  for (auto _ : state) {
    if (!write(*f.block, dataName, indexName)) {
      state.SkipWithError("writing failed");
      return;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRows);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.fileBytes));
}

void BM_CsvWriter(benchmark::State& state) { RunWrites(state, WriterWrite, "w.csv", "w_index.csv"); }
void BM_CsvSnprintfReference(benchmark::State& state) { RunWrites(state, ReferenceWrite, "r.csv", "r_index.csv"); }

// The data lines alone, without the device: the writer's formatter against snprintf building
// the same text, checked line by line before anything is timed.
template <typename Format>
void RunFormatting(benchmark::State& state, Format format) {
  Fixture& f = TheFixture();
  if (!f.linesIdentical) {
    state.SkipWithError("the formatter's lines differ from the snprintf reference");
    return;
  }
  for (auto _ : state) {
    size_t bytes = 0;
    for (uint32_t i = 0; i < kRows; ++i) bytes += format(*f.block->row(i));
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRows);
}

void BM_CsvFormatting(benchmark::State& state) {
  Csv::RowFormatter& formatter = TheFixture().formatter;
  RunFormatting(state, [&formatter](const Trace::SampleRow& row) {
    const size_t n = formatter.format(row, kTrigger, kSeparator, kDecimalMark);
    benchmark::DoNotOptimize(formatter.line());
    return n;
  });
}

void BM_SnprintfFormatting(benchmark::State& state) {
  char line[1024];
  RunFormatting(state, [&line](const Trace::SampleRow& row) {
    const size_t n = SnprintfLine(row, line);
    benchmark::DoNotOptimize(line);
    return n;
  });
}

BENCHMARK(BM_CsvFormatting)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SnprintfFormatting)->Unit(benchmark::kMillisecond);

// The formatter's time per row over snprintf's: below 1 the formatter is faster, 0.33 three
// times as fast.
const bool kFormattingRegistered =
    bench::AddRatioLine("csv formatting/snprintf formatting", "BM_CsvFormatting", "BM_SnprintfFormatting");

// An iteration takes a good part of a second: a few of them make the time steady.
BENCHMARK(BM_CsvWriter)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CsvSnprintfReference)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Rows per second of the writer over those of the reference: the reference's time per file over
// the writer's.
const bool kRatioRegistered =
    bench::AddRatioLine("csv writer/snprintf reference rows per second", "BM_CsvSnprintfReference/min_time:2.000",
                        "BM_CsvWriter/min_time:2.000");

}  // namespace
