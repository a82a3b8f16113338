// The whole export against the CSV writing it contains: one iteration of the export writes the
// index and data file of one block of 100 000 rows of 8 REAL and 2 LREAL values into the working
// folder, the chart-data file beside it, packs the folder and deletes it; one iteration of the
// reference writes the same CSV files alone. Both run on a file device in a temporary folder,
// under the benchmark runtime's stepped clock (the writers never pause).
#include <benchmark/benchmark.h>
#include <math.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

#include <rtapi/cosy.h>
#include <sim/Controller.h>
#include <sim/FileSystem.h>

#include "BenchMain.h"
#include "engine/LocalTracer.h"
#include "engine/SampleBlock.h"
#include "engine/SampleBlockBuilder.h"
#include "engine/TraceConfig.h"
#include "ovtrace/OvTrace.h"
#include "persistence/CsvWriter.h"
#include "persistence/Export.h"

namespace {

namespace fs = std::filesystem;
using Trace::SampleBlock;

constexpr uint32_t kRows = 100000;
constexpr uint32_t kReals = 8;
constexpr uint32_t kLReals = 2;
constexpr int64_t kTrigger = 1718000000000000;
constexpr const char* kDevice = "EXPBENCH";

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

class Source final : public Trace::IExportSource {
 public:
  Trace::HeapText recordedDataName() override { return Trace::HeapText("BenchData"); }
  uint32_t availableData() override { return ident; }
  std::atomic<uint8_t>& exportRunning() override { return running; }

  uint32_t ident = 0;
  std::atomic<uint8_t> running{0};
};

// The device, its settings element and a configuration holding the block, made once.
struct Fixture {
  fs::path folder;
  TraceConfig* config = nullptr;
  Source source;
  bool ready = false;

  Fixture() {
    sim::Controller& rt = bench::Runtime();
    folder = fs::temp_directory_path() / ("ovtrace_export_bench_" + std::to_string(getpid()));
    rt.files().addDevice(kDevice, folder);
    const CosyHandle settings = cosyCreateElement("pavoOrvane", "Settings", "ovzsettings", "bench");
    if (settings == 0 || cosySetProperty(settings, "FileDeviceName", "STRING", kDevice, 0) == 0 ||
        cosySaveElement(settings) == 0)
      return;
    cosyCloseElement(settings);
    config = TraceConfig::CreateObject("exportbench");
    SampleBlock* block = config != nullptr ? MakeBlock() : nullptr;
    if (block == nullptr) return;
    config->addSampleBlock(block);
    source.ident = config->ident();
    fs::create_directories(folder / "csv");
    ready = true;
  }
  // The configuration stays: the runtime and its heap are gone by the time static objects end.
  ~Fixture() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
};

Fixture& TheFixture() {
  static Fixture fixture;
  return fixture;
}

void BM_ExportWhole(benchmark::State& state) {
  Fixture& f = TheFixture();
  if (!f.ready) {
    state.SkipWithError("no configuration or device");
    return;
  }
  for (auto _ : state) {
    if (Trace::exportData(f.source, ";", ",") != 0) {
      state.SkipWithError("the export failed");
      return;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRows);
}

void BM_ExportCsvAlone(benchmark::State& state) {
  Fixture& f = TheFixture();
  if (!f.ready) {
    state.SkipWithError("no configuration or device");
    return;
  }
  for (auto _ : state) {
    struct OvTraceDataSaveCsv fb;
    memset(&fb, 0, sizeof fb);
    fb.Ident = f.config->ident();
    strcpy(fb.FileDevice, kDevice);
    strcpy(fb.FileName, "csv/BenchData");
    fb.ColumnSeparator[0] = ';';
    fb.DecimalMark[0] = ',';
    if (WriteCsv(&fb, 0) != 0) {
      state.SkipWithError("writing failed");
      return;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRows);
}

BENCHMARK(BM_ExportWhole)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ExportCsvAlone)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// What packing and the chart-data file add to the CSV files: 2 means the export takes twice
// as long as writing its CSV files.
const bool kExportRegistered =
    bench::AddRatioLine("export of 100 000 rows x 10 points (csv + archive + chart data) / csv alone",
                        "BM_ExportWhole/min_time:2.000", "BM_ExportCsvAlone/min_time:2.000");

}  // namespace
