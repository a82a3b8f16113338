// `ovtrace convert` against the CSV reading it contains: one iteration of the conversion reads
// a data file of 100 000 rows x 10 data points (8 REAL, 2 LREAL, typed through a symbol table, as
// the demo's Save-CSV block writes them) from memory and writes the HDF5 file; one iteration of
// the reference reads the same text alone. The ratio shows how much writing HDF5 adds.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "BenchMain.h"
#include "convert.h"
#include "recording_reader.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kRows = 100000;
constexpr uint32_t kPoints = 10;

struct Input {
  std::string text;
  recording::Symbols symbols;
};

const Input& input() {
  static const Input in = [] {
    Input i;
    std::string header = "EpochTimestamp;SiosTimeUsec;RelativeTime";
    for (uint32_t k = 0; k < kPoints; ++k) {
      const std::string name = "Task1:p" + std::to_string(k);
      header += ";" + name;
      i.symbols[name] = {k < 8 ? "REAL" : "LREAL", "m", "a value"};
    }
    i.text = header + "\r\n";
    char line[512];
    for (uint32_t r = 0; r < kRows; ++r) {
      const long long t = 1718000000000000LL + 10000LL * r;
      int n = std::snprintf(line, sizeof line, "%lld.%06lld;%u;%lld.%06lld", t / 1000000, t % 1000000, 10000u * r,
                            (10000LL * r) / 1000000, (10000LL * r) % 1000000);
      for (uint32_t k = 0; k < kPoints; ++k)
        n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n), k < 8 ? ";%.8g" : ";%.15g",
                           k < 8 ? static_cast<double>(static_cast<float>(r * 0.001 + k)) : r * 1e-7 + k);
      i.text.append(line, static_cast<size_t>(n));
      i.text += "\r\n";
    }
    return i;
  }();
  return in;
}

void BM_ConvertCsvRead(benchmark::State& state) {
  const Input& in = input();
  for (auto _ : state) {
    recording::Block block;
    std::string error;
    if (!recording::parseDataFile(in.text, "bench_001.csv", in.symbols, block, error))
      state.SkipWithError(error.c_str());
    benchmark::DoNotOptimize(block.time.data());
  }
}
BENCHMARK(BM_ConvertCsvRead)->Unit(benchmark::kMillisecond);

void BM_ConvertToHdf5(benchmark::State& state) {
  const Input& in = input();
  if (!convert::haveHdf5()) {
    state.SkipWithError("built without libhdf5");
    return;
  }
  std::string folder = (fs::temp_directory_path() / "ovtrace-convert-bench-XXXXXX").string();
  if (!::mkdtemp(folder.data())) {
    state.SkipWithError("cannot make a temporary folder");
    return;
  }
  const std::string file = folder + "/bench.h5";
  for (auto _ : state) {
    recording::Recording rec;
    rec.blocks.emplace_back();
    std::string error;
    if (!recording::parseDataFile(in.text, "bench_001.csv", in.symbols, rec.blocks.back(), error))
      state.SkipWithError(error.c_str());
    rec.triggerUs = rec.blocks.back().triggerUs;
    error = convert::writeHdf5(rec, file);
    if (!error.empty()) state.SkipWithError(error.c_str());
  }
  fs::remove_all(folder);
}
BENCHMARK(BM_ConvertToHdf5)->Unit(benchmark::kMillisecond);

const bool registered = bench::AddRatioLine("convert 100 000 rows x 10 points to HDF5 / csv reading alone",
                                            "BM_ConvertToHdf5", "BM_ConvertCsvRead");

}  // namespace
