// The drive tracer's conversion of a result data module into sample blocks: 2 axes of 10 ParIDs
// with 1000 and with 100 000 rows each, next to the least the same work can cost, the same row
// bytes copied into buffers of the blocks' size from the same heap with the row heads written.
// The tracer asks for every ParID the module brings, as a recording's own result does, so that
// the conversion names all columns and logs nothing.
#include <benchmark/benchmark.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include <rtapi/DvxDrv.h>
#include <rtapi/rt_api.h>
#include <sim/DataModules.h>
#include <sim/DriveBus.h>
#include <sim/Logbooks.h>

#include "BenchMain.h"
#include "drive/DrivoxTracer.h"
#include "engine/SampleBlock.h"
#include "engine/TraceConfig.h"

namespace {

constexpr uint32_t kAxes = 2;
constexpr uint32_t kSmallRows = 1000;
constexpr uint32_t kLargeRows = 100000;
constexpr float kSampleTime = 0.0004f;  // s, the drives' base cycle
constexpr uint32_t kStepUsec = 400;
constexpr const char* kLogbook = "$diag";

struct Par {
  uint16_t parId;
  uint8_t type;
};
// A servo axis's signals and a few more: 10 ParIDs, two of them in 8-byte slots.
constexpr Par kPars[DVXDRV_RESULT_ENTRIES] = {
    {100, DVXDRV_TYPE_LREAL}, {101, DVXDRV_TYPE_LREAL}, {102, DVXDRV_TYPE_REAL}, {110, DVXDRV_TYPE_REAL},
    {111, DVXDRV_TYPE_REAL},  {120, DVXDRV_TYPE_REAL},  {130, DVXDRV_TYPE_UINT}, {500, DVXDRV_TYPE_UDINT},
    {501, DVXDRV_TYPE_DINT},  {502, DVXDRV_TYPE_BOOL},
};
constexpr uint32_t kRowBytes = 2 * 8 + 8 * 4;  // the slots of kPars
constexpr uint32_t kBlockRowSize = (Trace::SampleRow::kValuesOffset + kRowBytes + 7) & ~7u;

// The data area of a result module as the drives write it: header, name table, then per axis
// its channel record and rows.
std::vector<uint8_t> ResultData(uint32_t rows) {
  const uint16_t firstRecord = static_cast<uint16_t>(sizeof(DVXDRV_RESULT_HEADER) + kAxes * DVXDRV_RESULT_NAME_SIZE);
  std::vector<uint8_t> data(firstRecord, 0);
  DVXDRV_RESULT_HEADER header = {};
  memcpy(header.magic, DVXDRV_RESULT_MAGIC, sizeof DVXDRV_RESULT_MAGIC);
  header.firstRecord = firstRecord;
  header.channelCount = kAxes;
  header.version = DVXDRV_RESULT_VERSION;
  header.totalTime = static_cast<float>(rows) * kSampleTime;
  header.triggerOffset = -1.0f;
  memcpy(data.data(), &header, sizeof header);
  for (uint32_t a = 0; a < kAxes; ++a) {
    char name[DVXDRV_RESULT_NAME_SIZE] = {};
    snprintf(name, sizeof name, "Drive1_Axis%u", static_cast<unsigned>(a + 1));
    memcpy(&data[sizeof header + a * DVXDRV_RESULT_NAME_SIZE], name, sizeof name);
  }
  for (uint32_t a = 0; a < kAxes; ++a) {
    DVXDRV_RESULT_CHANNEL channel = {};
    channel.count = rows;
    channel.sampleTime = kSampleTime;
    channel.startOffset = -1.0f;
    channel.firstStamp = 1000000;
    channel.rowSize = kRowBytes;
    for (uint32_t k = 0; k < DVXDRV_RESULT_ENTRIES; ++k) channel.entries[k] = {kPars[k].parId, kPars[k].type, 0};
    const auto* bytes = reinterpret_cast<const uint8_t*>(&channel);
    data.insert(data.end(), bytes, bytes + sizeof channel);
    const size_t first = data.size();
    data.resize(first + static_cast<size_t>(rows) * kRowBytes);
    for (size_t i = first; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + a);
  }
  return data;
}

// A configuration whose drive tracer has never been applied, so that takeTraceResult reads the
// module "invalid". Its data points are every ParID of both axes, which the drive driver lets it
// add; the driver goes again once they are, so that the other benchmarks run without it. Made
// once and kept; the runtime's teardown in main deletes the configuration.
struct Conversion {
  TraceConfig* config = nullptr;
  DrivoxTracer* tracer = nullptr;
  std::vector<uint8_t> small = ResultData(kSmallRows);
  std::vector<uint8_t> large = ResultData(kLargeRows);
  bool ok = false;

  Conversion() {
    sim::Controller& rt = bench::Runtime();
    if (!rt.loadDriveDriver(OVDRIVE_MODULE_PATH)) return;
    rt.driveBus().addDrive("Drive1", {sim::DriveAxis::servoAxis(), sim::DriveAxis::servoAxis()});
    config = TraceConfig::CreateObject("drive result bench");
    const bool named = nameColumns();
    rt.unloadDriveDriver();
    if (!named) return;
    // One conversion of each size to see that it yields a full block per axis and logs nothing.
    ok = true;
    for (const uint32_t rows : {kSmallRows, kLargeRows}) {
      sim::Logbooks& logbooks = bench::Runtime().logbooks();
      if (logbooks.exists(kLogbook)) logbooks.clear(kLogbook);
      ok = ok && select(rows) && tracer->takeTraceResult() == OVTRACE_S_OK;
      ok = ok && (!logbooks.exists(kLogbook) || logbooks.entries(kLogbook).empty());
      uint32_t blocks = 0;
      for (const Trace::SampleBlock* b = config->samples(); b != nullptr; b = b->next, ++blocks)
        ok = ok && b->sampleCount == rows && b->rowSize == kBlockRowSize;
      ok = ok && blocks == kAxes;
      config->removeAllSamples();
    }
  }

  bool nameColumns() {
    TraceConfig::IProvider* p = nullptr;
    if (config->determineProvider(p, "*DVX:Drive1_Axis1:100") != OVTRACE_S_OK) return false;
    tracer = static_cast<DrivoxTracer*>(p);
    for (uint32_t a = 0; a < kAxes; ++a) {
      for (const Par& par : kPars) {
        char name[40];
        snprintf(name, sizeof name, "*DVX:Drive1_Axis%u:%u", static_cast<unsigned>(a + 1),
                 static_cast<unsigned>(par.parId));
        if (tracer->addDataPoint(name) < 0) return false;
      }
    }
    return true;
  }

  // Makes the result of rows rows per axis the one the tracer reads.
  bool select(uint32_t rows) {
    bench::Runtime().dataModules().create("invalid", DVXDRV_RESULT_MODULE_TYPE, rows == kSmallRows ? small : large);
    return rows == kSmallRows || rows == kLargeRows;
  }
  const std::vector<uint8_t>& data(uint32_t rows) const { return rows == kSmallRows ? small : large; }
};

Conversion& TheConversion() {
  static Conversion* conversion = new Conversion();
  return *conversion;
}

void BM_DriveResultConversion(benchmark::State& state) {
  Conversion& c = TheConversion();
  const auto rows = static_cast<uint32_t>(state.range(0));
  if (!c.ok || !c.select(rows)) {
    state.SkipWithError("drive result not converted");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(c.tracer->takeTraceResult());
    c.config->removeAllSamples();  // the blocks go, as with the next activation
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kAxes * rows);
}

// The same bytes without the conversion: per axis a buffer of the block's size from the module
// heap, each row's head (time stamp, table, epoch time) written and its value bytes copied, and
// the buffer freed again.
void BM_DriveResultCopy(benchmark::State& state) {
  Conversion& c = TheConversion();
  const auto rows = static_cast<uint32_t>(state.range(0));
  if (!c.ok) {
    state.SkipWithError("drive result not converted");
    return;
  }
  const uint32_t bytes =
      Trace::SampleBlock::AllocationSize(DrivoxTracer::kBlockPlacement, rows, kBlockRowSize, DVXDRV_RESULT_ENTRIES);
  const uint8_t* channels = c.data(rows).data() + sizeof(DVXDRV_RESULT_HEADER) + kAxes * DVXDRV_RESULT_NAME_SIZE;
  const int64_t t0 = 1735603200000000;
  for (auto _ : state) {
    const uint8_t* cursor = channels;
    for (uint32_t a = 0; a < kAxes; ++a) {
      DVXDRV_RESULT_CHANNEL record;
      memcpy(&record, cursor, sizeof record);
      cursor += sizeof record;
      auto* buffer = static_cast<uint8_t*>(tlsf_malloc(bytes));
      if (buffer == nullptr) {
        state.SkipWithError("no memory");
        return;
      }
      // Past a block header, aligned to 16 as the drive tracer's rows.
      uint8_t* row = reinterpret_cast<uint8_t*>(
          (reinterpret_cast<uintptr_t>(buffer) + sizeof(Trace::SampleBlock) + 15) & ~uintptr_t{15});
      const void* table = row + static_cast<size_t>(record.count) * kBlockRowSize;
      for (uint32_t i = 0; i < record.count; ++i, row += kBlockRowSize, cursor += kRowBytes) {
        const uint32_t stamp = record.firstStamp + i * kStepUsec;
        const int64_t epoch = t0 + static_cast<int64_t>(i) * kStepUsec;
        memcpy(row, &stamp, 4);
        memcpy(row + 4, &table, 4);
        memcpy(row + 8, &epoch, 8);
        memcpy(row + Trace::SampleRow::kValuesOffset, cursor, kRowBytes);
      }
      benchmark::ClobberMemory();
      tlsf_free(buffer);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kAxes * rows);
}

BENCHMARK(BM_DriveResultConversion)->Arg(kSmallRows)->Arg(kLargeRows)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DriveResultCopy)->Arg(kSmallRows)->Arg(kLargeRows)->Unit(benchmark::kMicrosecond);

// Time per conversion over time per plain copy: 1.0 costs no more than the copy, 2.0 twice as
// much.
const bool kRatioRegistered = bench::AddRatioLine("drive result conversion/copy at 1000 rows",
                                                  "BM_DriveResultConversion/1000", "BM_DriveResultCopy/1000") &&
                              bench::AddRatioLine("drive result conversion/copy at 100000 rows",
                                                  "BM_DriveResultConversion/100000", "BM_DriveResultCopy/100000");

}  // namespace
