// The drive tracer's reader of the drives' result data module, fed arbitrary module bytes: it must
// stay within the data length the runtime reports, and every block it appends must be whole (its
// rows inside the block, their values inside the rows).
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

namespace {

[[noreturn]] void Fail(const char* what) {
  fprintf(stderr, "fuzz_drive_result: %s\n", what);
  abort();
}

sim::Controller& Runtime() {
  static sim::Controller* controller = [] {
    auto* c = new sim::Controller();
    module_ctor(0);
    return c;
  }();
  return *controller;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sim::Controller& rt = Runtime();
  // A tracer that never applied reads the module of the name "invalid".
  rt.dataModules().create("invalid", DVXDRV_RESULT_MODULE_TYPE, data, size);
  TraceConfig* config = TraceConfig::CreateObject("fuzz");
  if (config == nullptr) Fail("no configuration");
  TraceConfig::IProvider* provider = nullptr;
  if (config->determineProvider(provider, "*DVX:Drive1:1") != 0 || provider == nullptr) Fail("no drive tracer");
  auto* tracer = static_cast<DrivoxTracer*>(provider);
  const int32_t result = tracer->takeTraceResult();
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
  return 0;
}
