// The trace records object's read paths over a configuration of 1 000 000 samples (one variable
// block of one LREAL data point), through the object host's client calls as the front end makes
// them:
// - an iterator read with action 2 (first sample above a time stamp) from random time stamps:
//   one walk of the block list and a binary search over the million rows; reported as an
//   absolute figure, "records read, 1M samples: N" with N in nanoseconds per read (the ratio
//   over a benchmark that takes 1 ns by definition);
// - one GetRecordedDataArray call reading 8192 values, the host's output arrays included, against
//   a reference loop that converts the same 8192 values from the same rows into two plain
//   8192-element arrays.
#include <benchmark/benchmark.h>
#include <string.h>

#include <vector>

#include <sim/Controller.h>
#include <sim/ObjectHost.h>

#include "BenchMain.h"
#include "engine/LocalTracer.h"
#include "engine/RecordingReader.h"
#include "engine/SampleBlock.h"
#include "engine/SampleBlockBuilder.h"
#include "engine/TraceConfig.h"
#include "objects/HostApi.h"
#include "objects/OvHdaRecs.h"

namespace {

using Trace::SampleBlock;

constexpr uint32_t kRows = 1000000;
constexpr uint32_t kSeries = 8192;
constexpr int64_t kStart = 1718000000000000;
constexpr int64_t kStep = 100;  // 10 kHz sampling
constexpr uint32_t kStamps = 1u << 16;

struct Recording {
  TraceConfig* config = nullptr;
  ovix_instance_base_t* records = nullptr;
  const SampleBlock* block = nullptr;
  std::vector<uint64_t> stamps;  // random time stamps over the recording

  Recording() {
    bench::Runtime();
    const Trace::DataPointEntry entry = {"Task1:pos", 14, 8, 0};
    Trace::SampleBlockBuilder builder;
    const bool made = builder.allocate(LocalTracer::kBlockPlacement, &entry, 1, kRows) == 0;
    config = TraceConfig::CreateObject("bench");
    records = OvHdaRecs::GetSingleton();
    if (!made || config == nullptr || records == nullptr) {
      if (config != nullptr) config->release();
      config = nullptr;
      return;
    }
    for (uint32_t i = 0; i < kRows; ++i) {
      const double v = 0.001 * i;
      builder.put(*builder.head(i, i * 100u, kStart + kStep * i), 0, &v, sizeof v);
    }
    SampleBlock* b = builder.finish(nullptr, kRows, kStart + kStep * (kRows / 2));
    config->addSampleBlock(b);
    block = b;
    OvHdaRecs::ExchangeTraceObject(config);
    config->release();  // the records object holds it from here on
    config = nullptr;
    uint32_t x = 12345;
    stamps.resize(kStamps);
    for (uint64_t& s : stamps) {
      x = x * 1664525u + 1013904223u;
      s = static_cast<uint64_t>(kStart) + static_cast<uint64_t>(x % (kRows - 1)) * kStep + (x >> 28);
    }
  }
};

Recording& Data() {
  static Recording r;
  return r;
}

// Iterator reads of the records object at the benchmark's time stamps, in the given read mode.
void IteratorReads(benchmark::State& state, int32_t mode) {
  Recording& r = Data();
  if (r.block == nullptr) return state.SkipWithError("no recording");
  ovix_hda_iter_base_t* it = nullptr;
  if (sim::ObjectHost::createIterator(r.records, "RecordedDataPoint1", it) != 0)
    return state.SkipWithError("no iterator");
  ovix_var_container_t out = sim::ObjectHost::empty();
  uint32_t k = 0;
  double sum = 0;
  for (auto _ : state) {
    uint64_t ts = r.stamps[k++ & (kStamps - 1)];
    if (sim::ObjectHost::readHda(it, mode, ts, out) != 0) {
      state.SkipWithError("read failed");
      break;
    }
    sum += out.value.r64;
  }
  benchmark::DoNotOptimize(sum);
  sim::ObjectHost::deleteIterator(it);
}

void BM_RecordsIteratorRead(benchmark::State& state) { IteratorReads(state, OVIX_READ_HDA_NEXT); }

// Where the time of a read goes: the same read path on the first sample (no search, a row in the
// cache), the row search alone over the same time stamps, and one load of the row that the time
// stamp falls on (its index worked out, no search): the least that the memory costs.
void BM_RecordsIteratorReadFirst(benchmark::State& state) { IteratorReads(state, OVIX_READ_HDA_FIRST); }

void BM_RecordsRowSearch(benchmark::State& state) {
  Recording& r = Data();
  if (r.block == nullptr) return state.SkipWithError("no recording");
  Trace::RecordingReader::RowSearch search;
  uint32_t k = 0, sum = 0;
  for (auto _ : state) {
    uint32_t found = 0;
    search.find(*r.block, OVIX_READ_HDA_NEXT, r.stamps[k++ & (kStamps - 1)], found);
    sum += found;
  }
  benchmark::DoNotOptimize(sum);
}

void BM_RecordsRowLoad(benchmark::State& state) {
  Recording& r = Data();
  if (r.block == nullptr) return state.SkipWithError("no recording");
  uint32_t k = 0;
  int64_t sum = 0;
  for (auto _ : state) {
    const uint32_t i = static_cast<uint32_t>((r.stamps[k++ & (kStamps - 1)] - kStart) / kStep) + 1;
    sum += r.block->row(i < kRows ? i : kRows - 1)->epochTime;
  }
  benchmark::DoNotOptimize(sum);
}

void BM_RecordsGetRecordedDataArray(benchmark::State& state) {
  Recording& r = Data();
  if (r.block == nullptr) return state.SkipWithError("no recording");
  sim::ObjectHost& host = bench::Runtime().objectHost();
  std::vector<ovix_var_container_t> in = {host.makeString("Task1:pos"), host.makeInteger(OVIX_TYPE_UINT, kSeries),
                                          host.makeInteger(OVIX_TYPE_LINT, kStart + kStep * 400000)};
  for (auto _ : state) {
    std::vector<ovix_var_container_t> out;
    if (sim::ObjectHost::invoke(r.records, "GetRecordedDataArray", in, out, 2) != 0 || out[0].count != kSeries) {
      state.SkipWithError("GetRecordedDataArray failed");
      host.free(out);
      break;
    }
    benchmark::DoNotOptimize(out[0].value.elements);
    host.free(out);
  }
  host.free(in);
}

// The same 8192 rows (those after the same time stamp), converted plainly into two arrays that
// the host makes for each call and frees after it, as it does for GetRecordedDataArray's outputs.
void BM_RecordsCopyReference(benchmark::State& state) {
  Recording& r = Data();
  if (r.block == nullptr) return state.SkipWithError("no recording");
  sim::ObjectHost& host = bench::Runtime().objectHost();
  const uint32_t first = 400001;
  const Trace::DataPointTable* table = r.block->row(first)->dataPoints;
  const uint32_t offset = table->valueOffset(0);
  for (auto _ : state) {
    std::vector<ovix_var_container_t> out(2, sim::ObjectHost::empty());
    if (OvixApi::InitTypeArrayVar(&out[0], OVIX_TYPE_LREAL, kSeries) == 0 ||
        OvixApi::InitTypeArrayVar(&out[1], OVIX_TYPE_ULINT, kSeries) == 0) {
      state.SkipWithError("no arrays");
      host.free(out);
      break;
    }
    double* values = static_cast<double*>(out[0].value.elements);
    uint64_t* times = static_cast<uint64_t*>(out[1].value.elements);
    for (uint32_t i = 0; i < kSeries; ++i) {
      const uint8_t* row = reinterpret_cast<const uint8_t*>(r.block->row(first + i));
      double v;
      memcpy(&v, row + offset, sizeof v);
      values[i] = v;
      times[i] = static_cast<uint64_t>(reinterpret_cast<const Trace::SampleRow*>(row)->epochTime);
    }
    benchmark::DoNotOptimize(values);
    benchmark::DoNotOptimize(times);
    benchmark::ClobberMemory();
    host.free(out);
  }
}

// The host's part alone: making the two output arrays and freeing them.
void BM_RecordsHostArrays(benchmark::State& state) {
  sim::ObjectHost& host = bench::Runtime().objectHost();
  for (auto _ : state) {
    std::vector<ovix_var_container_t> out(2, sim::ObjectHost::empty());
    if (OvixApi::InitTypeArrayVar(&out[0], OVIX_TYPE_LREAL, kSeries) == 0 ||
        OvixApi::InitTypeArrayVar(&out[1], OVIX_TYPE_ULINT, kSeries) == 0) {
      state.SkipWithError("no arrays");
      host.free(out);
      break;
    }
    benchmark::DoNotOptimize(out[0].value.elements);
    host.free(out);
  }
}

BENCHMARK(BM_RecordsIteratorRead);
BENCHMARK(BM_RecordsIteratorReadFirst);
BENCHMARK(BM_RecordsRowSearch);
BENCHMARK(BM_RecordsRowLoad);
BENCHMARK(BM_RecordsGetRecordedDataArray)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RecordsCopyReference)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RecordsHostArrays)->Unit(benchmark::kMicrosecond);

const bool kReadRegistered = bench::AddTimeLine("records read, 1M samples", "BM_RecordsIteratorRead", "ns per read");
const bool kArrayRegistered = bench::AddRatioLine("GetRecordedDataArray 8192 values / copy",
                                                  "BM_RecordsGetRecordedDataArray", "BM_RecordsCopyReference");

}  // namespace
