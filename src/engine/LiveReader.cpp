#include "engine/LiveReader.h"

#include <math.h>
#include <string.h>

#include <rtapi/IecTypes.h>
#include <rtapi/IecValues.h>
#include "engine/ColumnLayout.h"
#include "engine/ITraceItem.h"
#include "engine/LocalTracer.h"
#include "engine/RecordingReader.h"
#include "engine/SampleBlock.h"
#include "engine/TimeBase.h"
#include "ovtrace/OvTraceDynDpApi.h"

namespace Trace {

// ---- The firing queue -------------------------------------------------------------------------

bool TriggerFiringQueue::push(const TriggerFiring& firing) noexcept {
  const uint32_t tail = tail_.load(std::memory_order_relaxed);
  if (tail - head_.load(std::memory_order_acquire) >= kCapacity) {
    lost_.fetch_add(1, std::memory_order_acq_rel);
    return false;
  }
  slots_[tail % kCapacity] = firing;
  tail_.store(tail + 1, std::memory_order_release);
  return true;
}

bool TriggerFiringQueue::pop(TriggerFiring& firing) noexcept {
  const uint32_t head = head_.load(std::memory_order_relaxed);
  if (head == tail_.load(std::memory_order_acquire)) return false;
  firing = slots_[head % kCapacity];
  head_.store(head + 1, std::memory_order_release);
  return true;
}

uint32_t TriggerFiringQueue::size() const noexcept {
  return tail_.load(std::memory_order_acquire) - head_.load(std::memory_order_acquire);
}

void TriggerFiringQueue::reset() noexcept {
  head_.store(0, std::memory_order_relaxed);
  tail_.store(0, std::memory_order_relaxed);
  lost_.store(0, std::memory_order_release);
}

void LiveRing::arm(uint32_t capacity) noexcept {
  capacity_ = capacity;
  wrapAt_ = capacity != 0 ? capacity * (0xFFFFFFFFu / capacity) : 0;
  seenRows_ = 0;
  seenPublished_ = 0;
  rows_.store(0, std::memory_order_relaxed);
  continuous_ = requested_.load(std::memory_order_acquire);
  firings_.reset();
  generation_.store(generation_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

uint64_t LiveRing::extend(uint32_t published) {
  if (published < capacity_ || capacity_ == 0) {
    seenRows_ = published;
    seenPublished_ = published;
    return published;
  }
  // Once full the count runs from capacity_ up to wrapAt_ and starts over at capacity_.
  uint64_t ahead;
  if (seenPublished_ < capacity_)
    ahead = published - seenPublished_;
  else if (published >= seenPublished_)
    ahead = published - seenPublished_;
  else
    ahead = static_cast<uint64_t>(wrapAt_ - seenPublished_) + (published - capacity_);
  seenRows_ += ahead;
  seenPublished_ = published;
  return seenRows_;
}

uint64_t LiveRing::rowsWritten() {
  TraceMutexLock lock;
  return extend(published());
}

}  // namespace Trace

// ---- Continuous mode in the cyclic run --------------------------------------------------------

namespace {

using Helper = LocalTracer::TraceApplyHelper;

// Trigger state bit of continuous mode: the trigger has fired since arming, so a level
// condition too must be seen not holding before it fires again.
constexpr uint32_t kFiredOnce = 0x04;
// Firings of the triggers after these are not queued (a configuration has two).
constexpr size_t kQueuedTriggers = 32;

template <class T>
T As(const uint8_t* bytes) {
  T v;
  memcpy(&v, bytes, sizeof v);
  return v;
}

// The value as a 32-bit float by its IEC type, as the one-shot evaluation converts it; not a
// number (inside every window) for a type without a number.
float TriggerValue(uint32_t type, const uint8_t* bytes) {
  const rtapi::IecTypeInfo& t = rtapi::IecType(type);
  switch (t.kind) {
    case rtapi::IecKind::Bool:
      return bytes[0] != 0 ? 1.0f : 0.0f;
    case rtapi::IecKind::Signed:
      return t.size == 1   ? static_cast<float>(As<int8_t>(bytes))
             : t.size == 2 ? static_cast<float>(As<int16_t>(bytes))
             : t.size == 4 ? static_cast<float>(As<int32_t>(bytes))
                           : static_cast<float>(As<int64_t>(bytes));
    case rtapi::IecKind::Unsigned:
      return t.size == 1   ? static_cast<float>(As<uint8_t>(bytes))
             : t.size == 2 ? static_cast<float>(As<uint16_t>(bytes))
             : t.size == 4 ? static_cast<float>(As<uint32_t>(bytes))
                           : static_cast<float>(As<uint64_t>(bytes));
    case rtapi::IecKind::Float:
      return t.size == 4 ? As<float>(bytes) : static_cast<float>(As<double>(bytes));
    default:
      return NAN;
  }
}

// Whether the condition holds for v against the trigger's window (in float precision).
bool Holds(float v, const Trace::Trigger& t) {
  volatile float rounded = v - t.threshold;
  const float d = rounded;
  const bool above = d > t.window;
  const bool below = -d > t.window;
  switch (t.condition) {
    case IN_WINDOW:
    case ENTER_WINDOW:
      return !above && !below;
    case OUT_OF_WINDOW:
    case LEAVE_WINDOW:
      return above || below;
    case ABOVE_THRESHOLD:
    case GOES_ABOVE_WINDOW:
      return above;
    case BELOW_THRESHOLD:
    case GOES_BELOW_WINDOW:
      return below;
    default:
      return false;
  }
}

bool IsEdge(int32_t condition) {
  return condition == ENTER_WINDOW || condition == LEAVE_WINDOW || condition == GOES_ABOVE_WINDOW ||
         condition == GOES_BELOW_WINDOW;
}

}  // namespace

void LocalTracer::armLive(TraceApplyHelper* record) {
  live_.arm(record->capacity);
  if (!live_.continuous()) return;
  // Every cycle's row from arming on, none held back by the trigger offset: the span around a
  // firing is cut out of the stream by whoever drains it.
  record->countdown = 0;
  record->preTriggerCount = record->capacity;
  for (auto& pair : triggers_) pair.second.state &= ~kFiredOnce;
}

bool LocalTracer::continuousTriggers(TraceApplyHelper* record, uint8_t& f, uint8_t requests) {
  uint32_t fired = 0;
  for (size_t i = 0; i < triggers_.size(); ++i) {
    auto& [entry, trigger] = triggers_[i];
    if (entry == nullptr || entry->address == nullptr || trigger.condition <= 0) continue;
    uint8_t value[8] = {};
    const uint32_t type = static_cast<uint32_t>(entry->iecType);
    if (entry->kind == kCallGetter) {
      const DDpValueGetter getter = reinterpret_cast<DDpValueGetter>(const_cast<void*>(entry->address));
      if (getter(entry->name, type, value) == 0) continue;
    } else {
      ReadValue(entry->address, entry->size, value);
    }
    uint32_t& state = trigger.state;
    if (!Holds(TriggerValue(type, value), trigger)) {
      state = (state & ~Trace::Trigger::kHeld) | Trace::Trigger::kSeenFalse;
      continue;
    }
    // Re-armed after a firing: it fires again once it has been seen not holding, the level
    // conditions as the edges (a level that goes on holding is one firing, not one per cycle).
    const bool seenFalse = (state & Trace::Trigger::kSeenFalse) != 0;
    const bool fires = IsEdge(trigger.condition) ? seenFalse : ((state & kFiredOnce) == 0 || seenFalse);
    state |= Trace::Trigger::kHeld;
    if (!fires) continue;
    state = (state & ~Trace::Trigger::kSeenFalse) | kFiredOnce;
    if (i < kQueuedTriggers) fired |= 1u << i;
  }
  const bool starts = (f & Helper::Triggered) == 0 && (fired != 0 || (requests & Helper::StartRequest) != 0);
  if (starts) {
    record->triggerEpochTime = PairClocks(*record);
    f |= Helper::Triggered;
    record->flags.store(f, std::memory_order_release);
  }
  if (fired != 0) {
    // On the rows' time axis: the extended time of this cycle and the last pairing.
    const int64_t at = static_cast<int64_t>(record->usecTime) + record->epochOffset;
    for (uint32_t i = 0; i < kQueuedTriggers; ++i)
      if ((fired & (1u << i)) != 0) live_.firings().push(Trace::TriggerFiring{at, i, 0});
  }
  return !starts || reportFor(record, WAIT_STOP_EVENT);
}

// ---- The reader -------------------------------------------------------------------------------

namespace Trace {

namespace {

std::atomic<LiveReader::CopyHook> g_copyHook{nullptr};
std::atomic<void*> g_copyHookContext{nullptr};

// Rows at the oldest end of the ring that the writer may be overwriting: the row being written
// replaces the oldest one, and the stores of the row after the last one published may become
// visible before its counter does.
constexpr uint64_t kUnsafeRows = 2;
// Stretches that the writer overtook wholly after which a read ends with what it has.
constexpr uint32_t kFruitlessStretches = 4;

LocalTracer* TracerOf(const TraceConfig& config) {
  return dynamic_cast<LocalTracer*>(config.provider(LocalTracer::kSlot));
}

const char* SkipGlobalScope(const char* name) {
  return (name != nullptr && name[0] == ':' && name[1] == ':') ? name + 2 : name;
}

bool SameName(const char* a, const char* b) { return a != nullptr && b != nullptr && strcmp(a, b) == 0; }

uint64_t RowUsec(const uint8_t* row) {
  // The cyclic run stores the extended time half by half; a torn time belongs to a row that the
  // counter check drops.
  uint64_t v;
  memcpy(&v, row + 8, 8);
  return v;
}

// Element i of a program's array, which may lie at any address (inside a packed structure).
template <class T>
void StoreAt(T* array, uint32_t i, T value) {
  memcpy(reinterpret_cast<uint8_t*>(array) + static_cast<size_t>(i) * sizeof(T), &value, sizeof(T));
}
template <class T>
T LoadAt(const T* array, uint32_t i) {
  T value;
  memcpy(&value, reinterpret_cast<const uint8_t*>(array) + static_cast<size_t>(i) * sizeof(T), sizeof(T));
  return value;
}

// What a read of the ring copies per row.
struct ValueSink {
  double* values;
  uint64_t* times;
  uint32_t offset;   // of the column in a row
  uint32_t iecType;  // of the column
  void copy(uint32_t i, const uint8_t* row, uint64_t time) const {
    StoreAt(times, i, time);
    StoreAt(values, i, rtapi::IecValueAsLReal(iecType, row + offset));
  }
  void move(uint32_t to, uint32_t from, uint32_t count) const {
    memmove(reinterpret_cast<uint8_t*>(times + to), reinterpret_cast<const uint8_t*>(times + from),
            count * sizeof(uint64_t));
    memmove(reinterpret_cast<uint8_t*>(values + to), reinterpret_cast<const uint8_t*>(values + from),
            count * sizeof(double));
  }
  uint64_t timeOf(uint32_t i) const { return LoadAt(times, i); }
};

struct RowSink {
  uint8_t* buffer;
  uint32_t rowSize;
  void copy(uint32_t i, const uint8_t* row, uint64_t time) const {
    uint8_t* to = buffer + static_cast<size_t>(i) * rowSize;
    memcpy(to, row, rowSize);
    SampleRow head;
    memcpy(&head.siosTimeUsec, row, 4);
    head.dataPoints = nullptr;
    head.epochTime = static_cast<int64_t>(time);
    memcpy(to, &head, sizeof head);
  }
  void move(uint32_t to, uint32_t from, uint32_t count) const {
    memmove(buffer + static_cast<size_t>(to) * rowSize, buffer + static_cast<size_t>(from) * rowSize,
            static_cast<size_t>(count) * rowSize);
  }
  uint64_t timeOf(uint32_t i) const {
    int64_t t;
    memcpy(&t, buffer + static_cast<size_t>(i) * rowSize + 8, 8);
    return static_cast<uint64_t>(t);
  }
};

bool Continuing(const LiveCursor* cursor, uint32_t generation, uint64_t aboveTime) {
  return cursor != nullptr && cursor->generation == generation && cursor->lastTime == aboveTime;
}

// The missed rows before row first, and the cursor moved past row next - 1.
uint64_t MissedBefore(const LiveCursor* cursor, uint32_t generation, uint64_t aboveTime, uint64_t first,
                      uint64_t oldest) {
  const bool continuing = Continuing(cursor, generation, aboveTime);
  // Without a cursor that goes on from this time stamp, rows count as missed only when even the
  // oldest row still held is after it: those that left the ring may have been too.
  const uint64_t from = continuing ? cursor->nextRow : (first == oldest ? 0 : first);
  return first > from ? first - from : 0;
}

void MoveCursor(LiveCursor* cursor, uint32_t generation, uint64_t next, uint64_t lastTime) {
  if (cursor == nullptr) return;
  cursor->generation = generation;
  cursor->nextRow = next;
  cursor->lastTime = lastTime;
}

enum class RingRead { Done, NoRecord };

// The rows of the current recording's ring after aboveTime into sink, at most maxCount. The
// column is looked up by column(record) under the mutex, which sets the sink up for it. NoRecord
// when the tracer has no recording (its rows, if any, are then in the sample blocks).
template <class Sink, class FindColumn>
RingRead ReadRing(LocalTracer& tracer, uint64_t aboveTime, uint32_t maxCount, Sink& sink, LiveResult& result,
                  LiveCursor* cursor, Status& status, FindColumn&& column) {
  LiveRing& live = tracer.liveRing();
  const LocalTracer::TraceApplyHelper* record = nullptr;
  uint32_t generation = 0;
  uint64_t next = 0;  // number of the next row to copy
  int64_t offset = 0;
  uint32_t capacity = 0;
  uint32_t rowSize = 0;
  const uint8_t* rows = nullptr;
  result = LiveResult{};
  result.lastTime = aboveTime;
  {
    TraceMutexLock lock;
    record = tracer.applyRecord();
    if (record == nullptr) return RingRead::NoRecord;
    status = column(*record);
    if (status < 0) return RingRead::Done;
    generation = live.generation();
    capacity = record->capacity;
    rowSize = record->rowSize;
    rows = record->rows;
    const uint64_t written = live.extend(live.published());
    // The pairing with the epoch time changes only before a row is published, and at most
    // twice per recording: read as a whole once the row count is known.
    memcpy(&offset, &record->epochOffset, 8);
    const uint64_t oldest = written + kUnsafeRows > capacity ? written + kUnsafeRows - capacity : 0;
    // The first row after the time stamp, by binary search over the rows held.
    uint64_t lo = oldest;
    uint64_t hi = written;
    while (lo < hi) {
      const uint64_t mid = lo + (hi - lo) / 2;
      const uint64_t t = RowUsec(rows + static_cast<size_t>(mid % capacity) * rowSize) + static_cast<uint64_t>(offset);
      if (t > aboveTime)
        hi = mid;
      else
        lo = mid + 1;
    }
    next = lo;
    result.missed = MissedBefore(cursor, generation, aboveTime, next, oldest);
    // The search may have read a slot that the writer was filling with a newer row and stopped
    // short: rows before a continuing cursor were delivered or counted already.
    if (Continuing(cursor, generation, aboveTime) && next < cursor->nextRow) next = cursor->nextRow;
  }
  uint32_t filled = 0;
  uint32_t fruitless = 0;
  while (filled < maxCount) {
    TraceMutexLock lock;
    // Only while the record is still the tracer's current one is the ring its own: the end of a
    // recording takes the record away under this mutex before it reorders or frees the ring.
    if (tracer.applyRecord() != record || live.generation() != generation) break;
    const uint64_t written = live.extend(live.published());
    if (next >= written) break;
    const uint64_t available = written - next;
    uint32_t count = maxCount - filled;
    if (count > LiveReader::kStretchRows) count = LiveReader::kStretchRows;
    if (available < count) count = static_cast<uint32_t>(available);
    for (uint32_t k = 0; k < count; ++k) {
      const uint64_t n = next + k;
      const uint8_t* row = rows + static_cast<size_t>(n % capacity) * rowSize;
      sink.copy(filled + k, row, RowUsec(row) + static_cast<uint64_t>(offset));
    }
    if (const LiveReader::CopyHook hook = g_copyHook.load(std::memory_order_acquire))
      hook(g_copyHookContext.load(std::memory_order_acquire));
    // Rows that the writer reached while they were copied are dropped.
    std::atomic_thread_fence(std::memory_order_acquire);
    const uint64_t after = live.extend(live.published());
    const uint64_t intact = after + kUnsafeRows > capacity ? after + kUnsafeRows - capacity : 0;
    uint32_t dropped = 0;
    if (intact > next) dropped = intact - next >= count ? count : static_cast<uint32_t>(intact - next);
    if (dropped != 0) {
      result.missed += dropped;
      sink.move(filled, filled + dropped, count - dropped);
    }
    filled += count - dropped;
    next += count;
    // For the same reason a kept row may be one the caller has: its time is not above aboveTime.
    uint32_t seen = 0;
    while (seen < filled && sink.timeOf(seen) <= aboveTime) ++seen;
    if (seen != 0) {
      sink.move(0, seen, filled - seen);
      filled -= seen;
    }
    // Rows after the stretch that are gone already are missed too; go on from the oldest intact.
    if (intact > next) {
      result.missed += intact - next;
      next = intact;
    }
    // A writer that overtakes every stretch would keep the reader for as long as it writes.
    if (dropped == count && ++fruitless == kFruitlessStretches) break;
  }
  // A row whose time is not above the time stamp cannot be among them (the search found the
  // first one above it in rows that were intact, and later rows are later).
  result.rows = filled;
  if (filled != 0) result.lastTime = sink.timeOf(filled - 1);
  MoveCursor(cursor, generation, next, result.lastTime);
  status = OVTRACE_S_OK;
  return RingRead::Done;
}

// The rows of a data point from the configuration's sample blocks (the recording has ended).
Status ReadBlocks(TraceConfig& config, LocalTracer* tracer, const LiveRequest& request, double* values, uint64_t* times,
                  LiveResult& result, LiveCursor* cursor) {
  if (!config.acquireSampleReader()) return OVTRACE_E_BUSY;
  const char* name = SkipGlobalScope(request.dataPoint);
  const SampleBlock* found = nullptr;
  uint32_t column = 0;
  for (const SampleBlock* b = config.samples(); b != nullptr && found == nullptr; b = b->nextBlock()) {
    const DataPointTable* table = RecordingReader::TableOf(*b);
    if (table == nullptr) continue;
    const bool ours = tracer != nullptr && b->provider == tracer;
    for (uint32_t k = 0; k < table->count; ++k) {
      if (name != nullptr ? SameName(table->entry(k)->name, name) : (ours && k == request.index)) {
        found = b;
        column = k;
        break;
      }
    }
  }
  Status status = OVTRACE_S_OK;
  if (found == nullptr) {
    status = OVTRACE_E_NOT_AVAILABLE;
  } else {
    const Column c = ColumnLayout::ColumnAt(*RecordingReader::TableOf(*found), found->rowSize, column);
    result.iecType = c.iecType;
    // The variable tracer's block is its ring's last rows, so a cursor of the same recording
    // goes on into it.
    const bool ours = tracer != nullptr && found->provider == tracer;
    const uint32_t generation = ours ? tracer->liveRing().generation() : 0;
    const uint64_t written = ours ? tracer->liveRing().rowsWritten() : found->sampleCount;
    const uint64_t base = written - found->sampleCount;
    uint32_t i = 0;
    if (!RecordingReader::FindRow(*found, static_cast<int32_t>(RecordingReader::Find::Above), request.aboveTime, i))
      i = found->sampleCount;
    if (ours) result.missed = MissedBefore(cursor, generation, request.aboveTime, base + i, base);
    uint32_t filled = 0;
    for (; i < found->sampleCount && filled < request.maxCount; ++i, ++filled) {
      const SampleRow* row = found->row(i);
      StoreAt(times, filled, static_cast<uint64_t>(row->epochTime));
      const uint8_t* slot = c.in(*row);
      StoreAt(values, filled, slot != nullptr ? rtapi::IecValueAsLReal(c.iecType, slot) : 0.0);
    }
    result.rows = filled;
    if (filled != 0) result.lastTime = LoadAt(times, filled - 1);
    if (ours) MoveCursor(cursor, generation, base + i, result.lastTime);
  }
  config.releaseSampleReader();
  return status;
}

}  // namespace

Status LiveReader::Read(TraceConfig& config, const LiveRequest& request, double* values, uint64_t* times,
                        LiveResult& result, LiveCursor* cursor) {
  result = LiveResult{};
  result.lastTime = request.aboveTime;
  if (request.maxCount == 0 || values == nullptr || times == nullptr) return OVTRACE_E_INVALID_ARGUMENT;
  const char* name = SkipGlobalScope(request.dataPoint);
  if (name != nullptr && name[0] == '\0') return OVTRACE_E_INVALID_ARGUMENT;
  LocalTracer* tracer = TracerOf(config);
  const bool drive = name != nullptr && TraceConfig::HasDrivoxPrefix(name);
  if (tracer != nullptr && !drive) {
    Status status = OVTRACE_S_OK;
    ValueSink sink{values, times, 0, 0};
    const auto column = [&](const LocalTracer::TraceApplyHelper& record) -> Status {
      for (uint32_t k = 0; k < record.descriptorCount; ++k) {
        if (name != nullptr ? SameName(record.descriptors[k].name, name) : k == request.index) {
          sink.offset = record.ring.table()->valueOffset(k);
          sink.iecType = record.descriptors[k].iecType;
          result.iecType = sink.iecType;
          return OVTRACE_S_OK;
        }
      }
      return OVTRACE_E_NOT_FOUND;
    };
    if (ReadRing(*tracer, request.aboveTime, request.maxCount, sink, result, cursor, status, column) == RingRead::Done)
      return status;
  }
  // No recording runs: its rows (and the drives') are in the sample blocks once it has ended.
  const OvTraceRecorderStateEnum s = config.state();
  if (drive && s != DATA_AVAILABLE) return OVTRACE_E_NOT_AVAILABLE;
  if (s == PROCESS_DATA) return OVTRACE_E_BUSY;
  const Status status = ReadBlocks(config, tracer, request, values, times, result, cursor);
  if (status == OVTRACE_E_NOT_AVAILABLE && config.samples() != nullptr) return OVTRACE_E_NOT_FOUND;
  return status;
}

Status LiveReader::ReadRows(TraceConfig& config, uint64_t aboveTime, uint32_t maxRows, void* buffer, size_t bytes,
                            LiveResult& result, LiveCursor* cursor) {
  result = LiveResult{};
  result.lastTime = aboveTime;
  LocalTracer* tracer = TracerOf(config);
  if (maxRows == 0 || buffer == nullptr) return OVTRACE_E_INVALID_ARGUMENT;
  if (tracer == nullptr) return OVTRACE_E_NOT_AVAILABLE;
  uint32_t rowSize = 0;
  {
    TraceMutexLock lock;
    const LocalTracer::TraceApplyHelper* record = tracer->applyRecord();
    if (record == nullptr) return OVTRACE_E_NOT_AVAILABLE;
    rowSize = record->rowSize;
  }
  if (rowSize == 0) return OVTRACE_E_NOT_AVAILABLE;
  if (bytes / rowSize < maxRows) maxRows = static_cast<uint32_t>(bytes / rowSize);
  if (maxRows == 0) return OVTRACE_E_INVALID_ARGUMENT;
  Status status = OVTRACE_S_OK;
  RowSink sink{static_cast<uint8_t*>(buffer), rowSize};
  const auto whole = [rowSize](const LocalTracer::TraceApplyHelper& record) -> Status {
    // A new recording with other rows since the size was taken is not this one.
    return record.rowSize == rowSize ? OVTRACE_S_OK : OVTRACE_E_NOT_AVAILABLE;
  };
  if (ReadRing(*tracer, aboveTime, maxRows, sink, result, cursor, status, whole) == RingRead::NoRecord)
    return OVTRACE_E_NOT_AVAILABLE;
  return status;
}

Status LiveReader::Columns(TraceConfig& config, uint32_t& rowSize, uint32_t& count, const char** names,
                           uint16_t* iecTypes, uint8_t* sizes, uint32_t maxEntries) {
  rowSize = 0;
  count = 0;
  LocalTracer* tracer = TracerOf(config);
  if (tracer == nullptr) return OVTRACE_E_NOT_AVAILABLE;
  TraceMutexLock lock;
  const LocalTracer::TraceApplyHelper* record = tracer->applyRecord();
  if (record == nullptr) return OVTRACE_E_NOT_AVAILABLE;
  rowSize = record->rowSize;
  count = record->descriptorCount;
  for (uint32_t k = 0; k < count && k < maxEntries; ++k) {
    const LocalTracer::Descriptor& d = record->descriptors[k];
    if (names != nullptr) names[k] = d.name;
    if (iecTypes != nullptr) iecTypes[k] = d.iecType;
    if (sizes != nullptr) sizes[k] = static_cast<uint8_t>(d.size);
  }
  return OVTRACE_S_OK;
}

Status LiveReader::SetContinuous(TraceConfig& config, bool on) {
  TraceMutexLock lock;
  LocalTracer* tracer = TracerOf(config);
  if (tracer == nullptr) return OVTRACE_E_NOT_FOUND;
  tracer->liveRing().requestContinuous(on);
  return OVTRACE_S_OK;
}

bool LiveReader::IsContinuous(const TraceConfig& config) {
  TraceMutexLock lock;
  return IsContinuousLocked(config);
}

bool LiveReader::IsContinuousLocked(const TraceConfig& config) {
  const LocalTracer* tracer = TracerOf(config);
  if (tracer == nullptr) return false;
  return tracer->applyRecord() != nullptr ? tracer->liveRing().continuous() : tracer->liveRing().continuousRequested();
}

bool LiveReader::PopFiring(TraceConfig& config, TriggerFiring& firing) {
  LocalTracer* tracer = TracerOf(config);
  return tracer != nullptr && tracer->liveRing().firings().pop(firing);
}

uint32_t LiveReader::LostFirings(const TraceConfig& config) {
  const LocalTracer* tracer = TracerOf(config);
  return tracer != nullptr ? tracer->liveRing().firings().lost() : 0;
}

void LiveReader::SetCopyHook(CopyHook hook, void* context) {
  g_copyHookContext.store(context, std::memory_order_release);
  g_copyHook.store(hook, std::memory_order_release);
}

}  // namespace Trace
