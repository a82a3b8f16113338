// The live-read block: the newest rows of one data point of a running recording, copied into the
// PLC program's arrays by the background processor (a non-cyclic task, as the live reader
// requires). The instance keeps the reader's place, so that rows lost between two requests are
// counted.
#include <stdint.h>
#include <string.h>

#include "engine/ConfigScope.h"
#include "engine/LiveReader.h"
#include "module/FubExecute.h"
#include "ovtrace/OvTrace.h"

namespace {

using LiveBlock = struct OvTraceLiveRead;

// Rows per read when the program gives no array for the times.
constexpr uint32_t kScratchRows = 64;
// Addresses this close to 0 are no arrays.
constexpr uint32_t kLowestAddress = 4096;

template <class T>
T* _ArrayAt(UDINT address) {
  return reinterpret_cast<T*>(static_cast<uintptr_t>(address));
}

int32_t _ReadInto(TraceConfig& config, LiveBlock& fb) {
  Trace::LiveCursor cursor;
  cursor.generation = fb.Generation;
  cursor.nextRow = fb.NextRow;
  cursor.lastTime = fb.LastTime;
  double* values = _ArrayAt<double>(fb.Values);
  uint64_t* times = fb.Times != 0 ? _ArrayAt<uint64_t>(fb.Times) : nullptr;
  Trace::LiveRequest request;
  request.dataPoint = fb.DataPoint;
  request.aboveTime = fb.AboveTime;
  uint32_t copied = 0;
  uint64_t missed = 0;
  uint64_t last = fb.AboveTime;
  int32_t status = OVTRACE_S_OK;
  // Without an array for the times, in parts through one of its own; each part goes on from the
  // last, so the cursor counts across them.
  uint64_t scratch[kScratchRows];
  while (copied < fb.MaxCount) {
    const uint32_t left = fb.MaxCount - copied;
    request.maxCount = times != nullptr ? left : (left < kScratchRows ? left : kScratchRows);
    Trace::LiveResult result;
    status = Trace::LiveReader::Read(config, request, values + copied, times != nullptr ? times + copied : scratch,
                                     result, &cursor);
    if (status < 0) break;
    copied += result.rows;
    missed += result.missed;
    last = result.lastTime;
    if (times != nullptr || result.rows < request.maxCount) break;
    request.aboveTime = last;
  }
  fb.RowsCopied = copied;
  fb.RowsMissed = missed > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<UDINT>(missed);
  if (status >= 0) {
    fb.LastTime = last;
    fb.NextRow = cursor.nextRow;
    fb.Generation = cursor.generation;
  }
  return status;
}

}  // namespace

extern "C" void ImplOvTraceLiveRead(void* instance, unsigned long /*programId*/) {
  LiveBlock& fb = *static_cast<LiveBlock*>(instance);
  fb.DataPoint[sizeof(fb.DataPoint) - 1] = '\0';
  fb.RowsCopied = 0;
  fb.RowsMissed = 0;
  int32_t result = OVTRACE_E_INVALID_IDENT;
  ConfigRef config(fb.Ident);
  if (config) {
    if (fb.Values < kLowestAddress || fb.MaxCount == 0 || (fb.Times != 0 && fb.Times < kLowestAddress) ||
        fb.DataPoint[0] == '\0') {
      result = OVTRACE_E_INVALID_ARGUMENT;
    } else {
      result = _ReadInto(*config.get(), fb);
    }
  }
  FubExecute::Complete(fb.Internal, result);
}

extern "C" void OvTraceLiveRead(struct OvTraceLiveRead* inst) {
  if (inst == nullptr) return;
  // Any TRUE byte is TRUE: no value may ask for the immediate mode, which would run the reader
  // in the PLC task.
  inst->Status = FubExecute::Exec(inst->Internal, inst->Execute ? 1 : 0, ImplOvTraceLiveRead, inst, inst->Done,
                                  inst->Busy, inst->Error);
}
