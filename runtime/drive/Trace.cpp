// A drive trace: configuration from the record, the phases of the drive cycle, the trigger test,
// the pre-trigger ring and the result module.
#include <math.h>
#include <string.h>

#include <algorithm>
#include <new>

#include <rtapi/rt_api.h>
#include "Bus.h"
#include "sim/DataModules.h"

namespace ovdrive {
namespace {

constexpr double kMaxRows = 1 << 24;
// Checked in configure against the sum over all channels, ring and later rows together.
constexpr uint64_t kTraceMemory = 64u << 20;  // bytes of rows the drives hold
constexpr uint32_t kWrongModuleType = 71;
constexpr size_t kShortLength = 100;  // the most a reader may refuse as too short
constexpr size_t kRecordHeader = sizeof(DVXDRV_RESULT_CHANNEL);
// The result header stores the offset of the first record in 16 bits, so the header and the name
// table must end within 65535 bytes.
constexpr size_t kMaxChannels = (UINT16_MAX - sizeof(DVXDRV_RESULT_HEADER)) / DVXDRV_RESULT_NAME_SIZE;

// k sample times as the reader takes them apart again: the quotient by the sample time,
// truncated in float arithmetic, gives k back.
float SampleOffset(int64_t k, float sampleTime) {
  float offset = Rounded(static_cast<float>(k) * sampleTime);
  // The rounded product can divide back to just under k, which truncation turns into k - 1. Up to
  // four steps to the next float away from zero repair that; k = 0 passes at once.
  for (int i = 0; i < 4 && static_cast<int64_t>(Rounded(offset / sampleTime)) != k; ++i)
    offset = nextafterf(offset, k < 0 ? -INFINITY : INFINITY);
  return offset;
}

template <class T>
void Put(std::vector<uint8_t>& data, size_t at, T value) {
  // Copied bytewise because records follow rows of arbitrary width and may be unaligned. The
  // caller must keep at plus the size of T within data.
  memcpy(data.data() + at, &value, sizeof value);
}

// Condition codes of the trigger items, as the variable tracer's triggers take them.
enum : uint8_t {
  kInWindow = 20,
  kEnterWindow = 24,
  kOutOfWindow = 30,
  kLeaveWindow = 34,
  kAbove = 40,
  kGoesAbove = 44,
  kBelow = 50,
  kGoesBelow = 54,
};
constexpr uint32_t kHeld = 1;
constexpr uint32_t kSeenFalse = 2;

}  // namespace

// Fills t from the caller's record. A malformed record is refused here with DVXDRV_E_PARAM, while
// unknown drives, axes or ParIDs and exceeded limits are kept in t.error and still return
// DVXDRV_OK; arm reports them once the configuration cycles have passed. t keeps a pointer to the
// record, so the record must outlive the trace.
int32_t Bus::configure(Trace& t, DVXDRV_PAR_TRACE& r) const {
  // The negated comparisons turn away NaN as well as zero and negative times.
  if (!(r.totalTime > 0.0f) || !isfinite(r.totalTime) || !(r.sampleTime > 0.0f) || !isfinite(r.sampleTime) ||
      !isfinite(r.triggerOffset) || r.parIdCount == 0 || !r.parIds || (r.triggerCount != 0 && !r.triggers))
    return DVXDRV_E_PARAM;
  // Sampling happens on whole drive cycles, so the requested time is rounded: 0.001 s at 400 us is
  // 2.5 cycles, which becomes 3 and a sample time of 1200 us. Anything shorter than a cycle
  // becomes one cycle.
  const double decimation = std::max(1.0, round(r.sampleTime * 1e6 / cycleUs_));
  if (decimation * cycleUs_ > UINT32_MAX) return DVXDRV_E_PARAM;
  t.record = &r;
  t.moduleName = r.resultModule && r.resultModule[0] ? std::string(r.resultModule, strnlen(r.resultModule, 256))
                                                     : std::string("invalid");
  t.totalTime = r.totalTime;
  t.triggerOffset = r.triggerOffset;
  t.decimation = static_cast<uint32_t>(decimation);
  t.sampleUsec = t.decimation * cycleUs_;
  t.configLeft = configCycles_;
  const double rows = std::max(1.0, round(r.totalTime * 1e6 / t.sampleUsec));
  const double delay = r.triggerOffset > 0.0f ? round(r.triggerOffset * 1e6 / t.sampleUsec) : 0.0;
  if (delay > INT32_MAX) return DVXDRV_E_PARAM;
  auto fail = [&t](uint16_t parId, uint16_t number, uint32_t info) {
    // The first error wins; later ones are dropped.
    if (!t.error) t.error = TraceError{parId, number, info};
  };
  if (rows > kMaxRows) {
    fail(0, DVXDRV_ERR_MEMORY, UINT32_MAX);
    // A placeholder that keeps the arithmetic below in range. With the error set, arm ends the
    // trace before a row is taken.
    t.rows = 1;
  } else {
    t.rows = static_cast<uint32_t>(rows);
  }
  const double pre = r.triggerOffset < 0.0f ? round(-r.triggerOffset * 1e6 / t.sampleUsec) : 0.0;
  // Limited to the row count so that postRows cannot wrap. With 100 rows of 1200 us, an offset of
  // -0.024 s gives 20 rows before the trigger and 80 from it on; -1 s gives 100 and 0.
  t.preRows = static_cast<uint32_t>(std::min<double>(pre, t.rows));
  t.postRows = t.rows - t.preRows;
  t.delayRows = static_cast<uint32_t>(delay);

  // A drive, axis and ParID that are on the bus; null after recording why not.
  auto resolve = [&](uint32_t handle, uint8_t axisIndex, uint16_t parId, const Drive*& drive) -> const Par* {
    drive = driveByHandle(handle);
    const Par* par = nullptr;
    if (!drive || drive->unknown)
      fail(parId, DVXDRV_ERR_DRIVE, handle);
    else if (axisIndex >= drive->axes.size())
      fail(parId, DVXDRV_ERR_AXIS, axisIndex + 1u);
    else if (!(par = drive->axes[axisIndex].find(parId)))
      fail(parId, DVXDRV_ERR_PARID, axisIndex + 1u);
    return par;
  };
  auto uses = [&t](const Drive* drive) {
    if (std::find(t.drives.begin(), t.drives.end(), drive) == t.drives.end()) t.drives.push_back(drive);
  };
  for (uint32_t i = 0; i < r.parIdCount; ++i) {
    const DVXDRV_PAR_TRACE_PARID& item = r.parIds[i];
    const Drive* drive = nullptr;
    const Par* par = resolve(item.driveHandle, item.axisIndex, item.parId, drive);
    if (!par) continue;
    uses(drive);
    const uint32_t axis = item.axisIndex + 1u;
    // Items of the same drive and axis share a channel even when others stand between them, and
    // their order in the record becomes the order of the values in a row.
    auto ch = std::find_if(t.channels.begin(), t.channels.end(),
                           [&](const Channel& c) { return c.drive == drive && c.axis == axis; });
    if (ch == t.channels.end()) {
      if (t.channels.size() == kMaxChannels) {
        fail(item.parId, DVXDRV_ERR_CHANNELS, axis);
        continue;
      }
      Channel c;
      c.drive = drive;
      c.axis = axis;
      c.name = drive->name + "_Axis" + std::to_string(axis);
      t.channels.push_back(std::move(c));
      // push_back may have moved the channels, so the iterator is taken anew.
      ch = t.channels.end() - 1;
    }
    if (ch->pars.size() == DVXDRV_RESULT_ENTRIES) {
      fail(item.parId, DVXDRV_ERR_CHANNELS, axis);
      continue;
    }
    ch->pars.push_back(par);
    ch->rowSize += SlotWidth(par->type);
  }
  for (uint32_t i = 0; i < r.triggerCount; ++i) {
    const DVXDRV_PAR_TRACE_TRIGGER& item = r.triggers[i];
    const Drive* drive = nullptr;
    const Par* par = resolve(item.driveHandle, item.axisIndex, item.parId, drive);
    if (!par) continue;
    uses(drive);
    t.triggers.push_back({drive, par, item.condition, item.threshold, item.window, 0});
  }
  uint64_t bytes = 0;
  // Widened before multiplying, as the product can exceed 32 bits. Ring and later rows together
  // make up t.rows.
  for (const Channel& c : t.channels) bytes += uint64_t{c.rowSize} * t.rows;
  if (bytes > kTraceMemory) fail(0, DVXDRV_ERR_MEMORY, t.rows);
  return DVXDRV_OK;
}

bool Bus::arm() {
  Trace& t = *trace_;
  if (t.error) {
    end(DVXDRV_STATUS_ERROR, &*t.error);
    return true;
  }
  // All row buffers are sized before sampling begins, so pushRing and takeRow only copy. A failed
  // allocation ends the trace with a memory error.
  try {
    for (Channel& c : t.channels) {
      c.ring.resize(size_t{c.rowSize} * t.preRows);
      c.rows.resize(size_t{c.rowSize} * t.postRows);
    }
    t.ringStamps.resize(t.preRows);
  } catch (const std::bad_alloc&) {
    const TraceError error{0, DVXDRV_ERR_MEMORY, t.rows};
    end(DVXDRV_STATUS_ERROR, &error);
    return true;
  }
  // With no failure seen yet, an edge condition that already holds at arming has to stop holding
  // before it can fire.
  for (TriggerItem& item : t.triggers) item.state = 0;
  t.armed = true;
  __atomic_store_n(&t.record->phase, DVXDRV_PHASE_ARMED, __ATOMIC_RELEASE);
  return false;
}

// Advances the trace by one drive cycle. An abort goes before an immediate error, and that before
// a lost drive. Whenever this returns true, end has destroyed the trace and t must not be used
// again.
bool Bus::traceTick(uint32_t stamp) {
  Trace& t = *trace_;
  if (t.abort) {
    end(DVXDRV_STATUS_ABORTED, nullptr);
    return true;
  }
  if (t.error && t.errorNow) {
    end(DVXDRV_STATUS_ERROR, &*t.error);
    return true;
  }
  // A drive that becomes unknown ends the trace during configuration too, without waiting for arm.
  for (const Drive* d : t.drives) {
    if (!d->unknown) continue;
    const TraceError error{0, DVXDRV_ERR_DRIVE, d->handle};
    end(DVXDRV_STATUS_ERROR, &error);
    return true;
  }
  if (!t.armed) {
    // With configLeft at 3 the third call arms, and the first sample is taken on the call after
    // it. A setting of 0 arms on the first call.
    if (t.configLeft > 0) --t.configLeft;
    return t.configLeft == 0 && arm();
  }
  // Tested before the increment, so the first armed cycle samples: with a decimation of 3, cycles
  // 1, 4 and 7 do.
  if (t.sinceArm++ % t.decimation != 0) return false;
  return sample(stamp);
}

bool Bus::sample(uint32_t stamp) {
  Trace& t = *trace_;
  if (!t.triggered) {
    // The trigger may come before the ring is full; the result then has fewer rows before it than
    // preRows.
    if (!t.forceTrigger && !triggerFires(t)) {
      pushRing(t, stamp);
      return false;
    }
    t.triggered = true;
    t.triggerStamp = stamp;
    t.delayLeft = t.delayRows;
    __atomic_store_n(&t.record->triggered, 1, __ATOMIC_RELEASE);
    // All rows lie before the trigger, and the empty rows buffer has no room for takeRow.
    if (t.postRows == 0) {
      finish();
      return true;
    }
  }
  // The trigger's own sample counts as the first one skipped. With a delay of 2 and the trigger at
  // sample 10, samples 10 and 11 are dropped and 12 becomes the first row, two sample times after
  // the trigger.
  if (t.delayLeft > 0) {
    --t.delayLeft;
    return false;
  }
  takeRow(t, stamp);
  if (t.postCount < t.postRows) return false;
  finish();
  return true;
}

// The items are alternatives: the first that fires ends the test, and those behind it are not
// evaluated. Without items, or with only condition 0, nothing fires here and the trace waits for
// forceTrigger.
bool Bus::triggerFires(Trace& t) const {
  for (TriggerItem& item : t.triggers) {
    if (item.condition == 0) continue;
    // With threshold 10 and window 2, a value of 12 gives 2 and counts as inside, since both
    // comparisons are strict; 12.5 is above and 7.5 below.
    const float d = Rounded(ToFloat(item.par->type, item.par->bytes) - item.threshold);
    const bool above = d > item.window;
    const bool below = -d > item.window;  // neither: inside, also for a value that is not a number
    bool holds = false, edge = false;
    switch (item.condition) {
      case kEnterWindow:
        edge = true;
        [[fallthrough]];
      case kInWindow:
        holds = !above && !below;
        break;
      case kLeaveWindow:
        edge = true;
        [[fallthrough]];
      case kOutOfWindow:
        holds = above || below;
        break;
      case kGoesAbove:
        edge = true;
        [[fallthrough]];
      case kAbove:
        holds = above;
        break;
      case kGoesBelow:
        edge = true;
        [[fallthrough]];
      case kBelow:
        holds = below;
        break;
      default:
        break;  // an unknown condition never holds
    }
    if (!holds) {
      item.state = (item.state & ~kHeld) | kSeenFalse;
      continue;
    }
    if (edge) {
      item.state |= kHeld;
      // An edge needs an earlier failure. For kGoesAbove with threshold 4 and window 0, the values
      // 5, 7, 3, 7 fire only at the last one, whereas kAbove would fire at the first.
      if ((item.state & kSeenFalse) == 0) continue;
    }
    item.state |= kHeld | kSeenFalse;
    return true;
  }
  return false;
}

namespace {

// Packs the values without padding in the order of pars, which is also the order of the entries in
// the result. The row must have room for rowSize bytes.
void CopyRow(const Channel& c, uint8_t* row) {
  for (const Par* p : c.pars) {
    const uint32_t w = SlotWidth(p->type);
    memcpy(row, p->bytes, w);
    row += w;
  }
}

}  // namespace

void Bus::pushRing(Trace& t, uint32_t stamp) const {
  if (t.preRows == 0) return;
  // A full ring makes this the oldest slot. With 3 rows, head 1 and count 3, slot 1 is overwritten
  // and the head moves to 2. The return above keeps the modulus from being 0.
  const uint32_t slot = (t.ringHead + t.ringCount) % t.preRows;
  for (Channel& c : t.channels) CopyRow(c, c.ring.data() + size_t{slot} * c.rowSize);
  t.ringStamps[slot] = stamp;
  if (t.ringCount < t.preRows)
    ++t.ringCount;
  else
    t.ringHead = (t.ringHead + 1) % t.preRows;
}

void Bus::takeRow(Trace& t, uint32_t stamp) const {
  if (t.postCount == 0) t.postFirstStamp = stamp;
  // Needs postCount below postRows, which sample ensures by finishing as soon as they are equal.
  for (Channel& c : t.channels) CopyRow(c, c.rows.data() + size_t{t.postCount} * c.rowSize);
  ++t.postCount;
}

// Builds the module as header, name table and then, for each channel, a record header followed by
// its rows. The size is worked out first, and the vector starts zeroed, so unused entries and the
// ends of names need no writing.
std::vector<uint8_t> Bus::result(const Trace& t) const {
  const size_t names = t.channels.size();
  const size_t first = sizeof(DVXDRV_RESULT_HEADER) + names * DVXDRV_RESULT_NAME_SIZE;
  const uint32_t count = t.ringCount + t.postCount;
  size_t size = first;
  for (const Channel& c : t.channels) size += kRecordHeader + size_t{count} * c.rowSize;
  std::vector<uint8_t> data(size);
  memcpy(data.data(), DVXDRV_RESULT_MAGIC, sizeof DVXDRV_RESULT_MAGIC);
  Put<uint16_t>(data, offsetof(DVXDRV_RESULT_HEADER, firstRecord), static_cast<uint16_t>(first));
  Put<uint16_t>(data, offsetof(DVXDRV_RESULT_HEADER, channelCount), static_cast<uint16_t>(names));
  Put<uint16_t>(data, offsetof(DVXDRV_RESULT_HEADER, version), DVXDRV_RESULT_VERSION);
  Put<uint32_t>(data, offsetof(DVXDRV_RESULT_HEADER, triggerStamp), t.triggered ? t.triggerStamp : 0);
  Put<float>(data, offsetof(DVXDRV_RESULT_HEADER, totalTime), t.totalTime);
  Put<float>(data, offsetof(DVXDRV_RESULT_HEADER, triggerOffset), t.triggerOffset);

  // Rows kept before the trigger lie that many sample times before it; without any, the first
  // row lies the delay after it. A stop before the trigger places it where the next row would be.
  const float sampleTime = static_cast<float>(t.sampleUsec / 1e6);
  // Widened before the sign changes, because negating the unsigned count would wrap. 20 ring rows
  // of 1200 us give k = -20 and a start offset of about -0.024 s.
  const int64_t k = t.ringCount > 0 ? -int64_t{t.ringCount} : (t.postCount > 0 ? int64_t{t.delayRows} : 0);
  const float startOffset = SampleOffset(k, sampleTime);
  const uint32_t firstStamp = t.ringCount > 0 ? t.ringStamps[t.ringHead] : (t.postCount > 0 ? t.postFirstStamp : 0);

  size_t at = first;
  for (size_t n = 0; n < names; ++n) {
    const Channel& c = t.channels[n];
    // One byte less than the field is copied, which leaves a terminating zero after a long name.
    memcpy(data.data() + sizeof(DVXDRV_RESULT_HEADER) + n * DVXDRV_RESULT_NAME_SIZE, c.name.data(),
           std::min<size_t>(c.name.size(), DVXDRV_RESULT_NAME_SIZE - 1));
    Put<uint32_t>(data, at + offsetof(DVXDRV_RESULT_CHANNEL, count), count);
    Put<float>(data, at + offsetof(DVXDRV_RESULT_CHANNEL, sampleTime), sampleTime);
    Put<float>(data, at + offsetof(DVXDRV_RESULT_CHANNEL, startOffset), startOffset);
    Put<uint32_t>(data, at + offsetof(DVXDRV_RESULT_CHANNEL, firstStamp), firstStamp);
    Put<uint32_t>(data, at + offsetof(DVXDRV_RESULT_CHANNEL, rowSize), c.rowSize);
    for (size_t e = 0; e < c.pars.size(); ++e) {
      const size_t entry = at + offsetof(DVXDRV_RESULT_CHANNEL, entries) + e * sizeof(DVXDRV_RESULT_ENTRY);
      Put<uint16_t>(data, entry, c.pars[e]->parId);
      data[entry + offsetof(DVXDRV_RESULT_ENTRY, dataType)] = c.pars[e]->type;
    }
    at += kRecordHeader;
    for (uint32_t i = 0; i < t.ringCount; ++i) {
      // Unrolls the ring from the oldest row: with 3 rows and head 2, the slots are read as 2, 0,
      // 1.
      const size_t slot = (t.ringHead + i) % t.preRows;
      memcpy(data.data() + at, c.ring.data() + slot * c.rowSize, c.rowSize);
      at += c.rowSize;
    }
    if (t.postCount != 0) memcpy(data.data() + at, c.rows.data(), size_t{t.postCount} * c.rowSize);
    at += size_t{t.postCount} * c.rowSize;
  }
  return data;
}

// Damages the finished bytes for the fault a test has set. Missing and WrongType leave them alone
// because finish acts on those when it stores the module.
void Bus::spoil(std::vector<uint8_t>& data, const Trace& t) const {
  switch (resultFault_) {
    case sim::ResultFault::None:
    case sim::ResultFault::Missing:
    case sim::ResultFault::WrongType:
      break;
    case sim::ResultFault::Short:
      data.resize(std::min(data.size(), kShortLength));
      break;
    case sim::ResultFault::Truncated: {
      const size_t samples = t.channels.empty() ? 0 : size_t{t.ringCount + t.postCount} * t.channels.back().rowSize;
      // Keeps half of the last channel's rows: 1000 bytes with 400 of samples are cut to 800.
      // Without samples one byte is removed, so the data still ends early.
      const size_t cut = data.size() - samples + samples / 2;
      data.resize(cut < data.size() ? cut : data.size() - 1);
      break;
    }
    case sim::ResultFault::BadMagic:
      data[11] = '2';
      break;
    case sim::ResultFault::BadVersion:
      Put<uint16_t>(data, offsetof(DVXDRV_RESULT_HEADER, version), 1);
      break;
    case sim::ResultFault::BadFirstRecord:
      // Points at the name table instead of the first record behind it.
      Put<uint16_t>(data, offsetof(DVXDRV_RESULT_HEADER, firstRecord), sizeof(DVXDRV_RESULT_HEADER));
      break;
    case sim::ResultFault::EmptyFirstName:
      if (data.size() >= sizeof(DVXDRV_RESULT_HEADER) + DVXDRV_RESULT_NAME_SIZE)
        memset(data.data() + sizeof(DVXDRV_RESULT_HEADER), 0, DVXDRV_RESULT_NAME_SIZE);
      break;
  }
}

// Stores the result module, then ends the trace, so the module exists before the status announces
// it. An exception from building, editing or storing ends the trace with DVXDRV_ERR_RESULT instead
// of leaving the drive cycle. A Missing fault still counts as a result and reports the trace as
// finished.
void Bus::finish() {
  const Trace& t = *trace_;
  try {
    if (resultFault_ == sim::ResultFault::Missing) {
      sim::dataModules().remove(t.moduleName);
    } else {
      std::vector<uint8_t> data = result(t);
      spoil(data, t);
      if (editor_) editor_(data);
      const uint32_t type = resultFault_ == sim::ResultFault::WrongType ? kWrongModuleType : DVXDRV_RESULT_MODULE_TYPE;
      sim::dataModules().create(t.moduleName, type, data);
    }
  } catch (...) {
    const TraceError error{0, DVXDRV_ERR_RESULT, 0};
    end(DVXDRV_STATUS_ERROR, &error);
    return;
  }
  ++results_;
  end(DVXDRV_STATUS_FINISHED, nullptr);
}

// Publishes the outcome in the caller's record and destroys the trace; references into it are
// invalid afterwards.
void Bus::end(uint16_t status, const TraceError* error) {
  DVXDRV_PAR_TRACE* r = trace_->record;
  if (error) {
    // Relaxed stores suffice, as the release store of the status orders them before it.
    __atomic_store_n(&r->errorParId, error->parId, __ATOMIC_RELAXED);
    __atomic_store_n(&r->errorNumber, error->number, __ATOMIC_RELAXED);
    __atomic_store_n(&r->errorInfo, error->info, __ATOMIC_RELAXED);
  }
  // The status last: whoever sees the trace ended finds the result and the error fields set.
  __atomic_store_n(&r->status, status, __ATOMIC_RELEASE);
  // Comes after the error fields are copied, since error may point into the trace itself. The
  // record is not touched once the status is set.
  trace_.reset();
}

}  // namespace ovdrive
