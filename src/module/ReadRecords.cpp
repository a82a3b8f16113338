// Read-records function block: walks a configuration's recorded samples in batches of at most ten
// data points, always within the call and in the caller's own task.
//
// Lifetime of what it hands out: the walk holds a sample reader on the configuration, so an
// activation from another task cannot free the blocks while they are being read (it refuses
// instead), and the configuration's destruction waits for the walk to end. The addresses in Value point into the sample
// blocks; the blocks live until the next successful activation or the configuration's end, both of which the PLC
// program controls through its own recorder and create blocks, so the values stay readable after the call until the
// program activates the configuration again or lets it go.
#include <stdint.h>
#include <string.h>

#include <atomic>

#include "engine/ConfigScope.h"
#include "engine/RecordingReader.h"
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
constexpr uint32_t kRecordsPerRequest = sizeof(ReadBlock::Records) / sizeof(ReadBlock::Records[0]);
constexpr size_t kMaxNameLength = sizeof(OvTraceRecordType::Name) - 1;

using Trace::RecordingReader;
using Cursor = RecordingReader::Cursor;

// ---- Where a request left off ---------------------------------------------------------------
// The next request of an instance mostly reads on where the last one stopped. Finding that place
// from the Position alone costs a walk over the blocks before it and over the entries of the row
// before it, so reading a recording would grow with the square of its size; instead the place is
// kept here, per instance, in a few slots that any task may use without a lock (a sequence
// count per slot; a writer that finds its slot taken keeps nothing, a reader that sees it change
// misses).
//
// A kept place is used only while it still describes the instance's request and the recording:
// the instance still holds the Position and the first Value this module gave it, and the
// configuration still has the same head block with the same first row, times included. The
// blocks of a recording stay unchanged and in place until they are all freed together, and a
// later recording, even in the same memory, samples at other times; so a place that passes
// names a live block and the right offsets. Anything else is a miss, which only costs the walk.
struct Place {
  uint32_t instance;
  uint32_t ident;
  uint32_t position;  // the Position the request left in the instance
  uint32_t value;     // the Value of its first record
  uint32_t head;
  uint32_t headRows;
  uint32_t headSamples;
  uint32_t headRowSize;
  uint32_t headTable;
  uint32_t headSios;
  uint32_t headEpochLow;
  uint32_t headEpochHigh;
  uint32_t triggerLow;
  uint32_t triggerHigh;
  uint32_t block;  // the row the request read
  uint32_t row;
  uint32_t sample;
  uint32_t entry;   // the first entry it did not deliver of that row (0 when it read the row to its end)
  uint32_t offset;  // that entry's offset in the row
};
constexpr unsigned kPlaceWords = sizeof(Place) / sizeof(uint32_t);
static_assert(sizeof(Place) == kPlaceWords * sizeof(uint32_t), "a place is a row of words");

struct PlaceSlot {
  std::atomic<uint32_t> sequence;  // odd while written
  std::atomic<uint32_t> words[kPlaceWords];
};
constexpr unsigned kPlaceSlots = 16;
constinit PlaceSlot Places[kPlaceSlots] = {};

PlaceSlot& _SlotOf(const ReadBlock& fb) { return Places[(reinterpret_cast<uintptr_t>(&fb) >> 4) % kPlaceSlots]; }

// The head block and its first row as a place remembers them; false without a head row.
bool _DescribeHead(const Trace::SampleBlock* head, int64_t triggerTime, Place& p) {
  if (head == nullptr || head->rows == nullptr || head->sampleCount == 0) return false;
  const Trace::SampleRow& first = *head->row(0);
  p.head = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(head));
  p.headRows = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(head->rows));
  p.headSamples = head->sampleCount;
  p.headRowSize = head->rowSize;
  p.headTable = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(first.dataPoints));
  p.headSios = first.siosTimeUsec;
  p.headEpochLow = static_cast<uint32_t>(static_cast<uint64_t>(first.epochTime));
  p.headEpochHigh = static_cast<uint32_t>(static_cast<uint64_t>(first.epochTime) >> 32);
  p.triggerLow = static_cast<uint32_t>(static_cast<uint64_t>(triggerTime));
  p.triggerHigh = static_cast<uint32_t>(static_cast<uint64_t>(triggerTime) >> 32);
  return true;
}

bool _SameRecording(const Place& a, const Place& b) {
  return a.head == b.head && a.headRows == b.headRows && a.headSamples == b.headSamples &&
         a.headRowSize == b.headRowSize && a.headTable == b.headTable && a.headSios == b.headSios &&
         a.headEpochLow == b.headEpochLow && a.headEpochHigh == b.headEpochHigh && a.triggerLow == b.triggerLow &&
         a.triggerHigh == b.triggerHigh;
}

// The place kept for this instance's request on this recording; false when there is none.
bool _FindPlace(const ReadBlock& fb, const Place& recording, Place& found) {
  PlaceSlot& slot = _SlotOf(fb);
  const uint32_t before = slot.sequence.load(std::memory_order_acquire);
  if ((before & 1u) != 0) return false;
  uint32_t words[kPlaceWords];
  for (unsigned i = 0; i < kPlaceWords; ++i) words[i] = slot.words[i].load(std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_acquire);
  if (slot.sequence.load(std::memory_order_relaxed) != before) return false;
  memcpy(&found, words, sizeof found);
  return found.instance == static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&fb)) && found.ident == fb.Ident &&
         found.position == fb.Position && found.value == fb.Records[0].Value && _SameRecording(found, recording);
}

void _KeepPlace(const ReadBlock& fb, const Place& place) {
  PlaceSlot& slot = _SlotOf(fb);
  uint32_t sequence = slot.sequence.load(std::memory_order_relaxed);
  if ((sequence & 1u) != 0 || !slot.sequence.compare_exchange_strong(sequence, sequence + 1, std::memory_order_acquire))
    return;
  std::atomic_thread_fence(std::memory_order_release);
  uint32_t words[kPlaceWords];
  memcpy(words, &place, sizeof words);
  for (unsigned i = 0; i < kPlaceWords; ++i) slot.words[i].store(words[i], std::memory_order_relaxed);
  slot.sequence.store(sequence + 2, std::memory_order_release);
}

// Entries a position can address in a row; a block without rows or a row without a table has
// none. Entries past 1023 cannot be addressed, so they are never delivered.
uint32_t _AddressableEntries(const Cursor& c) {
  if (c.block->rows == nullptr) return 0;
  const Trace::DataPointTable* table = c.block->row(c.row)->dataPoints;
  if (table == nullptr) return 0;
  return table->count < kMaxAddressableEntries ? table->count : kMaxAddressableEntries;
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

// Fills the records from the walk's entry on, up to count; returns how many were filled, and
// leaves the walk at the entry after the last one filled. A slot that lies past the row (a table
// that claims more than its row holds) gets no address.
uint32_t _FillRecords(ReadBlock& fb, const Trace::SampleRow& row, Trace::ColumnLayout::Walk& walk, uint32_t count) {
  const uint8_t* base = reinterpret_cast<const uint8_t*>(&row);
  uint32_t filled = 0;
  for (; !walk.done() && walk.index() < count && filled < kRecordsPerRequest; walk.next()) {
    const Trace::Column& c = *walk;
    OvTraceRecordType& r = fb.Records[filled++];
    if (c.name != nullptr) {
      const size_t n = strnlen(c.name, kMaxNameLength);
      memcpy(r.Name, c.name, n);
      r.Name[n] = '\0';
    }
    r.Type = c.iecType;
    r.Value = c.bytes != 0 ? static_cast<uint32_t>(reinterpret_cast<uintptr_t>(base + c.offset)) : 0;
  }
  return filled;
}

// One request on a configuration whose sample blocks are held for reading. The records of the
// last request are still in the instance (they are compared with the kept place).
int32_t _ReadBatch(ReadBlock& fb, const RecordingReader& reader) {
  const Trace::SampleBlock* head = reader.head();
  const int64_t triggerTime = reader.triggerTime();
  if (head == nullptr) {
    memset(fb.Records, 0, sizeof(fb.Records));
    fb.EndOfData = 1;
    return OVTRACE_E_NOT_AVAILABLE;
  }
  Place recording{};
  const bool describable = _DescribeHead(head, triggerTime, recording);
  Place kept{};
  const bool continues = describable && _FindPlace(fb, recording, kept);
  memset(fb.Records, 0, sizeof(fb.Records));

  uint32_t first = fb.Position & kEntryMask;
  uint32_t offset = 0;  // of entry first's slot, when known
  Cursor c;
  if (continues) {
    c = Cursor{reinterpret_cast<const Trace::SampleBlock*>(static_cast<uintptr_t>(kept.block)), kept.row, kept.sample};
    if (kept.entry != 0) {
      offset = kept.offset;                     // the same row, from the entry the last request stopped before
    } else if (!RecordingReader::NextRow(c)) {  // the last request read its row to the end
      fb.EndOfData = 1;
      return OVTRACE_E_BEYOND_LAST_SAMPLE;
    }
  } else if (!reader.seek(fb.Position >> kEntryBits, c)) {
    fb.EndOfData = 1;
    return OVTRACE_E_BEYOND_LAST_SAMPLE;
  }
  uint32_t count = _AddressableEntries(c);
  while (first >= count) {
    if (!RecordingReader::NextRow(c)) {
      fb.EndOfData = 1;
      return OVTRACE_E_BEYOND_LAST_SAMPLE;
    }
    first = 0;
    count = _AddressableEntries(c);
  }

  const Trace::SampleRow& row = *c.block->row(c.row);
  const bool resumes = first != 0 && continues && c.sample == kept.sample;
  Trace::ColumnLayout::Walk walk =
      resumes ? Trace::ColumnLayout::Walk::Resume(*row.dataPoints, c.block->rowSize, first, offset)
              : Trace::ColumnLayout::Walk(*row.dataPoints, c.block->rowSize, first);
  _ReportTime(fb, row, triggerTime);
  const uint32_t next = first + _FillRecords(fb, row, walk, count);
  offset = walk.slotOffset();
  if (next < count) {
    fb.Position = (c.sample << kEntryBits) + next;
    fb.EndOfData = 0;
  } else {
    const bool lastRow = c.row + 1 >= c.block->sampleCount && c.block->nextBlock() == nullptr;
    // A sample number that reaches bit 31 would read as a restart: nothing beyond is addressable.
    const bool lastAddressable = c.sample + 1 >= kAddressableSamples;
    fb.Position = (c.sample + 1) << kEntryBits;
    fb.EndOfData = lastRow || lastAddressable ? 1 : 0;
  }
  if (describable && fb.EndOfData == 0) {
    Place& p = recording;
    p.instance = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&fb));
    p.ident = fb.Ident;
    p.position = fb.Position;
    p.value = fb.Records[0].Value;
    p.block = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(c.block));
    p.row = c.row;
    p.sample = c.sample;
    p.entry = next < count ? next : 0;
    p.offset = offset;
    _KeepPlace(fb, p);
  }
  return 0;
}

}  // namespace

extern "C" void ImplOvTraceReadRecords(void* instance, unsigned long /*programId*/) {
  ReadBlock& fb = *static_cast<ReadBlock*>(instance);
  int32_t result;
  // A sample reader keeps the blocks (and the configuration) while they are read, without a lock.
  const ConfigReader config(fb.Ident);
  if (!config) {
    fb.Position = 0;
    memset(fb.Records, 0, sizeof(fb.Records));
    result = OVTRACE_E_INVALID_IDENT;
  } else {
    if (fb.Restart || (fb.Position & kRestartBit) != 0) fb.Position = 0;
    if (config.readingSamples()) {
      result = _ReadBatch(fb, RecordingReader(config.get()));
    } else {
      // An activation is discarding the blocks at this moment: there is nothing to read.
      memset(fb.Records, 0, sizeof(fb.Records));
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
