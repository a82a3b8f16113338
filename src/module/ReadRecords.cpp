// Read-records function block: walks a configuration's recorded samples in batches of at most ten
// data points, always within the call and in the caller's own task.
//
// Lifetime of what it hands out: the walk holds a sample reader on the configuration, so an
// activation from another task cannot free the blocks while they are being read (it refuses
// instead), and the configuration's destruction waits for the walk to end. The addresses in Value point into the sample blocks; the blocks live until the next
// successful activation or the configuration's end, both of which the PLC program controls
// through its own recorder and create blocks, so the values stay readable after the call until
// the program activates the configuration again or lets it go.
#include <stdint.h>
#include <string.h>

#include "engine/SampleBlock.h"
#include "engine/TraceConfig.h"
#include "module/FubExecute.h"
#include "ovtrace/OvTrace.h"

namespace {

// The block function hides the structure name of the same spelling.
using ReadBlock = struct OvTraceDataReadRecords;

// Position: sample number in bits 10 to 31, first data-point entry in bits 0 to 9.
constexpr uint32_t kEntryBits = 10;
constexpr uint32_t kEntryMask = (1u << kEntryBits) - 1;
constexpr uint32_t kMaxAddressableEntries = 1u << kEntryBits;
constexpr uint32_t kRestartBit = 0x80000000u;
constexpr uint32_t kAddressableSamples = kRestartBit >> kEntryBits;
constexpr uint32_t kRecordsPerRequest = sizeof(ReadBlock::Records) /
                                        sizeof(ReadBlock::Records[0]);
constexpr size_t kMaxNameLength = sizeof(OvTraceRecordType::Name) - 1;

struct Cursor {
  const Trace::SampleBlock* block;
  uint32_t row;     // within block
  uint32_t sample;  // over all blocks
};

// Entries a position can address in a row; a block without rows or a row without a table has
// none. Entries past 1023 cannot be addressed, so they are never delivered.
uint32_t _AddressableEntries(const Cursor& c) {
  if (c.block->rows == nullptr) return 0;
  const Trace::DataPointTable* table = c.block->row(c.row)->dataPoints;
  if (table == nullptr) return 0;
  return table->count < kMaxAddressableEntries ? table->count : kMaxAddressableEntries;
}

bool _Seek(const Trace::SampleBlock* head, uint32_t sample, Cursor& c) {
  uint32_t rest = sample;
  const Trace::SampleBlock* b = head;
  while (b != nullptr && rest >= b->sampleCount) {
    rest -= b->sampleCount;
    b = b->next;
  }
  if (b == nullptr) return false;
  c = Cursor{b, rest, sample};
  return true;
}

bool _NextRow(Cursor& c) {
  ++c.sample;
  if (++c.row < c.block->sampleCount) return true;
  c.row = 0;
  do {
    c.block = c.block->next;
  } while (c.block != nullptr && c.block->sampleCount == 0);
  return c.block != nullptr;
}

void _ReportTime(ReadBlock& fb, const Trace::SampleRow& row, int64_t triggerTime) {
  const int64_t t = row.epochTime;
  fb.SiosTimeUsec = row.siosTimeUsec;
  // Wrapping difference: a block with a broken time stamp gives a wrong time, not undefined code.
  const int64_t relative = static_cast<int64_t>(static_cast<uint64_t>(t) - static_cast<uint64_t>(triggerTime));
  fb.RelativeTime = static_cast<double>(relative) / 1000000.0;
  int64_t rest = t % 1000000;
  if (rest < 0) rest += 1000000;
  fb.Nanoseconds = static_cast<uint32_t>(rest * 1000);
  fb.Seconds = static_cast<uint32_t>((t - rest) / 1000000);
}

// Fills the records from entry first on; returns how many were filled.
uint32_t _FillRecords(ReadBlock& fb, const Trace::SampleRow& row, uint32_t first, uint32_t count) {
  const Trace::DataPointEntry* entries = row.dataPoints->entries();
  const uint8_t* base = reinterpret_cast<const uint8_t*>(&row);
  uint32_t offset = Trace::SampleRow::kValuesOffset;
  uint32_t filled = 0;
  for (uint32_t k = 0; k < count && filled < kRecordsPerRequest; ++k) {
    const Trace::DataPointEntry& e = entries[k];
    if (k >= first) {
      OvTraceRecordType& r = fb.Records[filled++];
      if (e.name != nullptr) {
        const size_t n = strnlen(e.name, kMaxNameLength);
        memcpy(r.Name, e.name, n);
        r.Name[n] = '\0';
      }
      r.Type = e.iecType;
      r.Value = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(base + offset));
    }
    offset += Trace::SampleBlock::SlotWidth(e.size);
  }
  return filled;
}

// One request on a configuration whose sample blocks are held for reading.
int32_t _ReadBatch(ReadBlock& fb, const TraceConfig& config) {
  const Trace::SampleBlock* head = config.samples();
  const int64_t triggerTime = config.triggerTime();
  if (head == nullptr) {
    fb.EndOfData = 1;
    return OVTRACE_E_NOT_AVAILABLE;
  }
  uint32_t first = fb.Position & kEntryMask;
  Cursor c;
  if (!_Seek(head, fb.Position >> kEntryBits, c)) {
    fb.EndOfData = 1;
    return OVTRACE_E_BEYOND_LAST_SAMPLE;
  }
  uint32_t count = _AddressableEntries(c);
  while (first >= count) {
    if (!_NextRow(c)) {
      fb.EndOfData = 1;
      return OVTRACE_E_BEYOND_LAST_SAMPLE;
    }
    first = 0;
    count = _AddressableEntries(c);
  }

  const Trace::SampleRow& row = *c.block->row(c.row);
  _ReportTime(fb, row, triggerTime);
  const uint32_t next = first + _FillRecords(fb, row, first, count);
  if (next < count) {
    fb.Position = (c.sample << kEntryBits) + next;
    fb.EndOfData = 0;
  } else {
    const bool lastRow = c.row + 1 >= c.block->sampleCount && c.block->next == nullptr;
    // A sample number that reaches bit 31 would read as a restart: nothing beyond is addressable.
    const bool lastAddressable = c.sample + 1 >= kAddressableSamples;
    fb.Position = (c.sample + 1) << kEntryBits;
    fb.EndOfData = lastRow || lastAddressable ? 1 : 0;
  }
  return 0;
}

// The configuration that ident names with a sample reader taken, or null for an invalid ident.
// Both under the trace mutex, so that the configuration cannot end between the two: its
// destruction closes the reader gate under that mutex before the configuration leaves the
// tracker. reading is false when the blocks are being discarded at this moment.
TraceConfig* _AcquireReader(uint32_t ident, bool& reading) {
  TraceMutexLock lock;
  TraceConfig* config = TraceConfig::FromIdent(ident);
  reading = config != nullptr && config->acquireSampleReader();
  return config;
}

}  // namespace

extern "C" void ImplOvTraceReadRecords(void* instance, unsigned long /*programId*/) {
  ReadBlock& fb = *static_cast<ReadBlock*>(instance);
  int32_t result;
  bool reading = false;
  TraceConfig* config = _AcquireReader(fb.Ident, reading);
  if (config == nullptr) {
    fb.Position = 0;
    memset(fb.Records, 0, sizeof(fb.Records));
    result = OVTRACE_E_INVALID_IDENT;
  } else {
    if (fb.Restart || (fb.Position & kRestartBit) != 0) fb.Position = 0;
    memset(fb.Records, 0, sizeof(fb.Records));
    if (reading) {
      result = _ReadBatch(fb, *config);
      config->releaseSampleReader();
    } else {
      // An activation is discarding the blocks at this moment: there is nothing to read.
      fb.EndOfData = 1;
      result = OVTRACE_E_NOT_AVAILABLE;
    }
  }
  FubExecute::Complete(fb.Internal, result);
}

extern "C" void OvTraceDataReadRecords(struct OvTraceDataReadRecords* inst) {
  if (inst == nullptr) return;
  inst->Status = FubExecute::Exec(inst->Internal, inst->Execute ? FubExecute::kImmediate : 0, ImplOvTraceReadRecords,
                                  inst, inst->Done, inst->Busy, inst->Error);
}
