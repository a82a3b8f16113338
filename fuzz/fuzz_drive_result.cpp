// The drive tracer's reader of the drives' result data module, fed arbitrary module bytes: it must
// stay within the data length the runtime reports, and every block it appends must be whole (its
// rows inside the block, their values inside the rows).
//
// The input's first byte selects a module-heap failure (HeapFault.h), armed while the module is
// read: the reader then answers 0xC1600001 (and only when a failure was met) or delivers whole
// blocks all the same, and once the configuration is gone no heap block is left.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <sim/Controller.h>
#include <sim/DataModules.h>

#include "drive/DrivoxTracer.h"
#include "engine/SampleBlock.h"
#include "engine/TraceConfig.h"
#include "module/ModuleEntry.h"

#include "HeapFault.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  fprintf(stderr, "fuzz_drive_result: %s\n", what);
  abort();
}

// The tracer for a fresh configuration of the name "fuzz".
DrivoxTracer* NewTracer(TraceConfig*& config) {
  config = TraceConfig::CreateObject("fuzz");
  if (config == nullptr) Fail("no configuration");
  TraceConfig::IProvider* provider = nullptr;
  if (config->determineProvider(provider, "*DVX:Drive1:1") != 0 || provider == nullptr) Fail("no drive tracer");
  return static_cast<DrivoxTracer*>(provider);
}

sim::Controller& Runtime() {
  static sim::Controller* controller = [] {
    auto* c = new sim::Controller();
    module_ctor(0);
    // What stays for good once used (the names in the string pool) is there before any input.
    TraceConfig* config = nullptr;
    NewTracer(config);
    config->release();
    return c;
  }();
  return *controller;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sim::Controller& rt = Runtime();
  fuzz::HeapFault fault = fuzz::HeapFault::FromInput(data, size);
  // A tracer that never applied reads the module of the name "invalid".
  rt.dataModules().create("invalid", DVXDRV_RESULT_MODULE_TYPE, data, size);
  const int64_t blocks = rt.heap().blocksInUse();
  TraceConfig* config = nullptr;
  DrivoxTracer* tracer = NewTracer(config);
  fault.arm(rt.heap());
  const int32_t result = tracer->takeTraceResult();
  const bool injected = fault.disarm(rt.heap());
  if (result == OVTRACE_E_NO_MEMORY && !injected) Fail("out of memory without a failure");
  for (const Trace::SampleBlock* b = config->samples(); b != nullptr; b = b->next) {
    if (result == OVTRACE_E_INTERNAL) Fail("blocks from a module that was refused");
    if (b->sampleCount == 0 || b->rowSize % 8 != 0) Fail("malformed block");
    const Trace::DataPointTable* table = b->dataPoints();
    if (table == nullptr || table->count == 0 || table->count > DVXDRV_RESULT_ENTRIES) Fail("malformed table");
    volatile uint32_t sum = 0;
    for (uint32_t i = 0; i < b->sampleCount; ++i) {
      for (uint32_t k = 0; k < table->count; ++k) {
        const uint8_t* v = b->value(i, k);
        if (v == nullptr) Fail("value outside its row");
        sum = sum + v[0];
      }
    }
  }
  config->release();
  rt.dataModules().remove("invalid");
  if (rt.heap().blocksInUse() != blocks) Fail("heap blocks left behind");
  return 0;
}
