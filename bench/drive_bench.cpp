// The drive tracer's conversion of a result data module into sample blocks: 2 axes of 10 ParIDs
// with 100 000 rows each, next to the least the same work can cost, the same row bytes copied
// into buffers of the blocks' size from the same heap with the row heads written.
#include <benchmark/benchmark.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include <rtapi/DvxDrv.h>
#include <rtapi/rt_api.h>
#include <sim/DataModules.h>

#include "BenchMain.h"
#include "drive/DrivoxTracer.h"
#include "engine/SampleBlock.h"
#include "engine/TraceConfig.h"

namespace {

constexpr uint32_t kAxes = 2;
constexpr uint32_t kRows = 100000;
constexpr float kSampleTime = 0.0004f;  // s, the drives' base cycle
constexpr uint32_t kStepUsec = 400;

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
std::vector<uint8_t> ResultData() {
  const uint16_t firstRecord = static_cast<uint16_t>(sizeof(DVXDRV_RESULT_HEADER) + kAxes * DVXDRV_RESULT_NAME_SIZE);
  std::vector<uint8_t> data(firstRecord, 0);
  DVXDRV_RESULT_HEADER header = {};
  memcpy(header.magic, DVXDRV_RESULT_MAGIC, sizeof DVXDRV_RESULT_MAGIC);
  header.firstRecord = firstRecord;
  header.channelCount = kAxes;
  header.version = DVXDRV_RESULT_VERSION;
  header.totalTime = kRows * kSampleTime;
  header.triggerOffset = -1.0f;
  memcpy(data.data(), &header, sizeof header);
  for (uint32_t a = 0; a < kAxes; ++a) {
    char name[DVXDRV_RESULT_NAME_SIZE] = {};
    snprintf(name, sizeof name, "Drive1_Axis%u", static_cast<unsigned>(a + 1));
    memcpy(&data[sizeof header + a * DVXDRV_RESULT_NAME_SIZE], name, sizeof name);
  }
  for (uint32_t a = 0; a < kAxes; ++a) {
    DVXDRV_RESULT_CHANNEL channel = {};
    channel.count = kRows;
    channel.sampleTime = kSampleTime;
    channel.startOffset = -1.0f;
    channel.firstStamp = 1000000;
    channel.rowSize = kRowBytes;
    for (uint32_t k = 0; k < DVXDRV_RESULT_ENTRIES; ++k) channel.entries[k] = {kPars[k].parId, kPars[k].type, 0};
    const auto* bytes = reinterpret_cast<const uint8_t*>(&channel);
    data.insert(data.end(), bytes, bytes + sizeof channel);
    const size_t rows = data.size();
    data.resize(rows + static_cast<size_t>(kRows) * kRowBytes);
    for (size_t i = rows; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + a);
  }
  return data;
}

// A configuration whose drive tracer has never been applied, so that takeTraceResult reads the
// module "invalid"; no drive driver is needed for that. Made once and kept; the runtime's
// teardown in main deletes the configuration.
struct Conversion {
  TraceConfig* config = nullptr;
  DrivoxTracer* tracer = nullptr;
  std::vector<uint8_t> data;
  bool ok = false;

  Conversion() {
    sim::Controller& rt = bench::Runtime();
    data = ResultData();
    rt.dataModules().create("invalid", DVXDRV_RESULT_MODULE_TYPE, data);
    config = TraceConfig::CreateObject("drive result bench");
    TraceConfig::IProvider* p = nullptr;
    if (config->determineProvider(p, "*DVX:Drive1:100") != OVTRACE_S_OK) return;
    tracer = static_cast<DrivoxTracer*>(p);
    // One conversion to see that it yields a full block per axis.
    ok = tracer->takeTraceResult() == OVTRACE_S_OK;
    uint32_t blocks = 0;
    for (const Trace::SampleBlock* b = config->samples(); b != nullptr; b = b->next, ++blocks)
      ok = ok && b->sampleCount == kRows && b->rowSize == kBlockRowSize;
    ok = ok && blocks == kAxes;
    config->removeAllSamples();
  }
};

Conversion& TheConversion() {
  static Conversion* conversion = new Conversion();
  return *conversion;
}

void BM_DriveResultConversion(benchmark::State& state) {
  Conversion& c = TheConversion();
  if (!c.ok) {
    state.SkipWithError("drive result not converted");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(c.tracer->takeTraceResult());
    c.config->removeAllSamples();  // the blocks go, as with the next activation
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kAxes * kRows);
}

// The same bytes without the conversion: per axis a buffer of the block's size from the module
// heap, each row's head (time stamp, table, epoch time) written and its value bytes copied, and
// the buffer freed again.
void BM_DriveResultCopy(benchmark::State& state) {
  Conversion& c = TheConversion();
  if (!c.ok) {
    state.SkipWithError("drive result not converted");
    return;
  }
  const uint32_t bytes =
      Trace::SampleBlock::AllocationSize(DrivoxTracer::kBlockPlacement, kRows, kBlockRowSize, DVXDRV_RESULT_ENTRIES);
  const uint8_t* channels = c.data.data() + sizeof(DVXDRV_RESULT_HEADER) + kAxes * DVXDRV_RESULT_NAME_SIZE;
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
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kAxes * kRows);
}

BENCHMARK(BM_DriveResultConversion)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DriveResultCopy)->Unit(benchmark::kMillisecond);

// Time per conversion over time per plain copy: 1.0 costs no more than the copy, 2.0 twice as
// much.
const bool kRatioRegistered =
    bench::AddRatioLine("drive result conversion/copy", "BM_DriveResultConversion", "BM_DriveResultCopy");

}  // namespace
