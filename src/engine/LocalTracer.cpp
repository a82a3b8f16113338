#include "engine/LocalTracer.h"

#include <math.h>
#include <string.h>

#include <new>

#include <rtapi/rt_api.h>
#include "engine/ColumnLayout.h"
#include "engine/Completeness.h"
#include "engine/IecType.h"
#include "engine/OvTraceDynDpApi.h"
#include "engine/ProviderRegistry.h"
#include "engine/SampleBlock.h"
#include "engine/SampleBlockBuilder.h"
#include "engine/TimeBase.h"
#include "engine/TriggerEval.h"
#include "ovtrace/OvTraceDynDpApi.h"
#include "platform/EventLog.h"
#include "platform/KxCore.h"
#include "rtapi/IecTypes.h"

namespace {

constexpr const char* kObjectName = "LocalTracer";
constexpr uint32_t kRecordBytes = sizeof(LocalTracer::TraceApplyHelper);
// Room for placing descriptors and rows on multiples of 8 whatever the heap's alignment.
constexpr uint32_t kAlignmentSlack = 16;
// Derived types refer to their base; a chain longer than this is taken as a loop.
constexpr unsigned kMaxDerivationDepth = 32;

using Helper = LocalTracer::TraceApplyHelper;

// Rounds up to the next multiple of 8 and leaves exact multiples alone: 13 gives 16, and 8 stays
// 8.
uintptr_t Align8(uintptr_t address) { return (address + 7u) & ~static_cast<uintptr_t>(7u); }

// A double that may lie outside the range of uint32_t, saturated into it.
uint32_t SaturatedU32(double v) {
  // Written as a negated comparison so that NaN, for which every comparison is false, also ends as
  // 0.
  if (!(v > 0.0)) return 0;
  // Converting a double outside the target's range to an integer is undefined in C++, so the upper
  // limit is tested before the cast.
  if (v >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(v);
}

// Rounded to 32-bit float for certain: the x87 unit otherwise may keep the wider value.
float ToFloat(double v) {
  volatile float rounded = static_cast<float>(v);
  return rounded;
}

// The task class the variables are sampled in, and its cycle: never 0, the arithmetic divides by it.
uint32_t TaskClassOf(const TraceConfig& config) {
  float param = 1.0f;
  config.getConfigParam(ovTRACE_PV_TASK_CLASS, param);
  return (param >= 1.0f && param < 9.0f) ? static_cast<uint32_t>(param) : 1;
}

uint32_t CycleUsecOf(uint32_t taskClass) {
  uint32_t cycle = LocalTracer::kDefaultCycleUsec;
  GetTaskclassCycleTime(taskClass, &cycle);
  return cycle != 0 ? cycle : LocalTracer::kDefaultCycleUsec;
}

bool IsTraceableIecType(uint32_t type) { return rtapi::IecTraceable(type); }

bool IsTraceableSize(uint32_t size) { return size == 1 || size == 2 || size == 4 || size == 8; }

// "::speed" becomes "speed". The result points into the argument, so it lives no longer than the
// argument does, and null passes through.
const char* SkipGlobalScope(const char* name) {
  return (name != nullptr && name[0] == ':' && name[1] == ':') ? name + 2 : name;
}

void LogTwoReals(long eventId, float first, float second) {
  const KX::Core::ILogHandler::bdata_t items[2] = {
      {KX::Core::ILogHandler::bdata_t::kFloat, 4, &first},
      {KX::Core::ILogHandler::bdata_t::kFloat, 4, &second},
  };
  LogTraceIssue(eventId, 2, items);
}

void Store32(uint8_t* slot, uint32_t v) { memcpy(slot, &v, 4); }

// Getter values: the slot gets size bytes of the buffer, or 0 when there was no value.
uint8_t* SampleGetter(const LocalTracer::Descriptor& d, uint8_t* slot) {
  // Cleared first, so that bytes a getter leaves unwritten for a short value read as 0.
  uint64_t buffer = 0;
  const DDpValueGetter getter = reinterpret_cast<DDpValueGetter>(const_cast<void*>(d.address));
  if (getter(d.name, static_cast<uint32_t>(d.iecType), &buffer) == 0) buffer = 0;
  if (d.size == 8) {
    memcpy(slot, &buffer, 8);
    return slot + 8;
  }
  // Values below 8 bytes fill a 4-byte slot, extended with zeros. The masks drop what a getter
  // wrote beyond the value's size: a buffer of 0x1234 with size 1 stores 0x34.
  uint32_t v = static_cast<uint32_t>(buffer);
  if (d.size == 1) v &= 0xFFu;
  if (d.size == 2) v &= 0xFFFFu;
  Store32(slot, v);
  return slot + 4;
}

// The extended microsecond time as its two 32-bit halves. The cyclic run reads and writes it half
// by half: written as two halves and read back as one 8-byte load, it would stall every row on
// the two stores it has just made.
struct UsecTime {
  uint32_t low;
  uint32_t high;
};

constexpr size_t kLowHalf = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 0 : 4;
constexpr size_t kHighHalf = 4 - kLowHalf;

UsecTime LoadHalves(const void* at) {
  UsecTime t;
  memcpy(&t.low, static_cast<const uint8_t*>(at) + kLowHalf, 4);
  memcpy(&t.high, static_cast<const uint8_t*>(at) + kHighHalf, 4);
  return t;
}

void StoreHalves(void* at, UsecTime t) {
  memcpy(static_cast<uint8_t*>(at) + kLowHalf, &t.low, 4);
  memcpy(static_cast<uint8_t*>(at) + kHighHalf, &t.high, 4);
}

// Extends the 32-bit reading now: it becomes the low half, and the high half counts one wrap more
// when the reading is below the last one. The same as adding the reading's distance from the
// last, modulo 2^32, to the 64-bit time.
UsecTime AdvanceTime(Helper& record, uint32_t now) {
  UsecTime t = LoadHalves(&record.usecTime);
  t.high += now < t.low ? 1u : 0u;
  t.low = now;
  StoreHalves(&record.usecTime, t);
  return t;
}

}  // namespace

__attribute__((noinline)) int64_t LocalTracer::PairClocks(TraceApplyHelper& record) {
  unsigned long usec = 0;
  const int64_t epoch = GetCurrentEpochTicks(&usec);
  // Signed: a paired counter value a little before the last reading must not add 2^32.
  record.usecTime += static_cast<uint64_t>(
      static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(usec) - static_cast<uint32_t>(record.usecTime))));
  record.epochOffset = epoch - static_cast<int64_t>(record.usecTime);
  return epoch;
}

namespace {

// Writes one ring row of time t at the write index.
void WriteRow(Helper& record, UsecTime t) {
  uint8_t* row = record.row(record.writeIndex);
  Store32(row, t.low);
  Store32(row + 4, 0);
  StoreHalves(row + 8, t);
  uint8_t* slot = row + Trace::SampleRow::kValuesOffset;
  const LocalTracer::Descriptor* d = record.descriptors;
  const LocalTracer::Descriptor* const end = d + record.descriptorCount;
  for (; d != end; ++d) {
    switch (d->copy) {
      case LocalTracer::Descriptor::kFromGetter:
        // Rare, and a call anyway: kept off the short path of the copies.
        [[unlikely]] slot = SampleGetter(*d, slot);
        break;
      case 1:
        Store32(slot, LocalTracer::LoadPlcByte(d->address));
        slot += 4;
        break;
      case 2: {
        uint16_t v;
        memcpy(&v, d->address, 2);
        Store32(slot, v);
        slot += 4;
        break;
      }
      case 8:
        LocalTracer::Copy8(d->address, slot);
        slot += 8;
        break;
      default: {
        uint32_t v;
        memcpy(&v, d->address, 4);
        Store32(slot, v);
        slot += 4;
        break;
      }
    }
  }
  if (++record.writeIndex == record.capacity) record.writeIndex = 0;
}

}  // namespace

// ---- Entries ----------------------------------------------------------------------------------

LocalTracer::PV::PV(const char* n, IEC_TYPE type, unsigned short s, short k, const void* a)
    : name(AddHashedString(n)), active(0), iecType(type), size(s), kind(k), address(a) {}

LocalTracer::PV::~PV() { FreeHashedString(name); }

// ---- Apply record -----------------------------------------------------------------------------

Helper* Helper::Create(const Trace::DataPointEntry* columns, uint32_t descriptorCount, uint32_t capacity) {
  const uint64_t bytes = 16ull * descriptorCount + kRecordBytes + kAlignmentSlack;
  if (bytes > 0x7FFFFFFFull) return nullptr;
  void* memory = KX::Core::HeapMalloc(static_cast<size_t>(bytes));
  if (memory == nullptr) return nullptr;
  memset(memory, 0, kRecordBytes);
  Helper* record = new (memory) Helper();
  if (record->ring.allocate(LocalTracer::kBlockPlacement, columns, descriptorCount, capacity) != OVTRACE_S_OK) {
    record->~TraceApplyHelper();
    KX::Core::HeapFree(memory);
    return nullptr;
  }
  record->program.store(0, std::memory_order_relaxed);
  record->flags.store(0, std::memory_order_relaxed);
  record->requests.store(0, std::memory_order_relaxed);
  record->descriptorCount = descriptorCount;
  record->descriptors = reinterpret_cast<Descriptor*>(Align8(reinterpret_cast<uintptr_t>(memory) + kRecordBytes));
  record->capacity = capacity;
  record->rowSize = record->ring.rowSize();
  record->rows = record->ring.block()->rows;
  return record;
}

void Helper::Destroy(Helper* record) {
  if (record == nullptr) return;
  record->~TraceApplyHelper();  // frees the ring unless it was handed over
  KX::Core::HeapFree(record);
}

// ---- Life -------------------------------------------------------------------------------------

TraceConfig::IProvider* TraceConfig::IProvider::CreateLocalTracer(TraceConfig& owner) {
  return CreateTraceItem<LocalTracer>(owner);
}

namespace {

// PLC variables, and the dynamic data points that other libraries register.
bool TakesVariableName(const char* name) { return name[0] != '*' || TraceConfig::HasDynDpPrefix(name); }

}  // namespace

OVTRACE_REGISTER_PROVIDER("LocalTracer", &TakesVariableName, LocalTracer::kSlot,
                          &TraceConfig::IProvider::CreateLocalTracer, LocalTracer::kBlockPlacement);

LocalTracer::LocalTracer(TraceConfig& owner) : CyclicRecorder(owner, kObjectName) {}

LocalTracer::~LocalTracer() {
  cleanupRecording(false);
  checks_.clear();
  triggers_.clear();
  entries_.clear();
  for (PV* entry : entryOrder_) delete entry;
  entryOrder_.clear();
}

// ---- Names ------------------------------------------------------------------------------------

LocalTracer::PV* LocalTracer::findVarEntry(const char* name) const {
  if (name == nullptr || name[0] == '\0') return nullptr;
  // The map compares keys by address, not by text, so the name must first become its interned
  // pointer. A name the pool does not hold cannot have an entry, since the key of each entry is
  // interned.
  const char* interned = _FindHashedString(name);
  if (interned == nullptr) return nullptr;
  const auto it = entries_.find(interned);
  return it == entries_.end() ? nullptr : it->second;
}

Status LocalTracer::createVarEntry(PV*& out, const char* name, IEC_TYPE type, unsigned short size, short kind,
                                   const void* address) {
  out = nullptr;
  if (name == nullptr || name[0] == '\0' || address == nullptr || size == 0) return OVTRACE_E_INVALID_ARGUMENT;
  if (PV* existing = findVarEntry(name)) {
    out = existing;
    return OVTRACE_I_ALREADY_DONE;
  }
  PV* entry = new (std::nothrow) PV(name, type, size, kind, address);
  if (entry == nullptr) return OVTRACE_E_NO_MEMORY;
  if (entry->name == nullptr) {
    delete entry;
    return OVTRACE_E_NO_MEMORY;
  }
  if (entries_.count(entry->name) != 0) {
    delete entry;
    LogTraceEvent(OVTRACE_E_INTERNAL, "Unexcpected error in 'LocalTracer::createVarEntry'");
    return OVTRACE_E_INTERNAL;
  }
  try {
    if (entryOrder_.size() == entryOrder_.capacity()) entryOrder_.reserve(entryOrder_.size() * 2 + 8);
    entries_.emplace(entry->name, entry);
  } catch (const std::bad_alloc&) {
    delete entry;
    return OVTRACE_E_NO_MEMORY;
  }
  entryOrder_.push_back(entry);  // room reserved above
  out = entry;
  return OVTRACE_S_OK;
}

Status LocalTracer::createVarEntry(PV*& out, const char* name) {
  out = nullptr;
  if (name == nullptr || name[0] == '\0') return OVTRACE_E_INVALID_ARGUMENT;
  // addDataPoint and addStartTrigger already hold this mutex when they call here, so it must allow
  // the same task to lock it again.
  TraceMutexLock lock;
  if (isBusy()) return OVTRACE_E_RECORDER_STATE;
  // Entries are stored without the leading "::", so "::speed" and "speed" share one. The remove
  // methods strip it in the same way.
  return resolveName(out, SkipGlobalScope(name));
}

Status LocalTracer::resolveName(PV*& out, const char* name) {
  if (name[0] == '\0') return OVTRACE_E_INVALID_ARGUMENT;
  IEC_TYPE type = IEC_TYPE_UNKNOWN;
  const void* address = nullptr;
  uint32_t length = 0;
  // Total number of elements behind the name; it stays 1 for names that begin with '*'.
  uint64_t count = 1;
  uint32_t attribute = 0;
  int16_t kind = kReadAddress;

  if (name[0] == '*') {
    unsigned short size = 0;
    // The returned kind is negative for an unknown name; otherwise it is kept in the entry and
    // later decides between reading an address and calling a getter.
    kind = QueryRtvTraceVariable(name, type, address, size);
    if (kind < 0 || size == 0) return OVTRACE_E_UNKNOWN_DATAPOINT;
    length = size;
  } else {
    void* found = nullptr;
    uint32_t elements = 0;
    uint32_t code = 0;
    uint32_t dataType = 0;
    if (PVx_access(name, &found, &length, &elements, &attribute, &code, &dataType) != 0 || found == nullptr ||
        length < 1)
      return OVTRACE_E_UNKNOWN_DATAPOINT;
    address = found;
    count = elements;
    if (code == 0 && dataType != 0) {
      const uint32_t section = dtsGetDtSection();
      // Follows a derived type down to its base and multiplies the element counts on the way. One
      // element of a type with factor 10 ends with count 10 and is refused below as not being a
      // single value.
      for (unsigned depth = 0; dtsDtIsDerived(section, dataType) != 0; ++depth) {
        uint32_t base = 0;
        uint32_t factor = 1;
        if (depth == kMaxDerivationDepth || dtsDerivedDtGetType(section, dataType, &code, &base, &factor) != 0) {
          code = 0;
          break;
        }
        count *= factor;
        // Clamped at each step, so the next product of two 32-bit numbers still fits 64 bits and a
        // huge count cannot wrap round to 1.
        if (count > 0xFFFFFFFFull) count = 0xFFFFFFFFull;
        dataType = base;
      }
      // An enumeration has no elementary code of its own and is recorded as its 4-byte integer.
      if (code == 0 && length == 4 && dataType != 0 && dtsDtIsEnum(section, dataType) != 0) code = IEC_TYPE_DINT;
    }
    type = static_cast<IEC_TYPE>(code);
  }

  // Only single values of a size that WriteRow can copy become entries.
  if (count != 1 || attribute != 0 || !IsTraceableIecType(static_cast<uint32_t>(type)) || !IsTraceableSize(length))
    return OVTRACE_E_TYPE_NOT_SUPPORTED;
  return createVarEntry(out, name, type, static_cast<unsigned short>(length), kind, address);
}

// ---- Data points and triggers -----------------------------------------------------------------

Status LocalTracer::addDataPoint(const char* name) {
  TraceMutexLock lock;
  PV* entry = nullptr;
  const int32_t resolved = createVarEntry(entry, name);
  if (resolved < 0) return resolved;
  // A new entry starts inactive, so an active one was found, not made, and resolved then says it
  // was already there. An entry made earlier for a trigger, or removed since, is switched on below
  // instead.
  if (entry->active != 0) return resolved;
  entry->active = (entry->address != nullptr && entry->size != 0) ? 1 : 0;
  reportState(READY_TO_APPLY);
  return OVTRACE_S_OK;
}

Status LocalTracer::removeDataPoint(const char* name) {
  name = SkipGlobalScope(name != nullptr ? name : "");
  if (name[0] == '\0') return OVTRACE_E_INVALID_ARGUMENT;
  TraceMutexLock lock;
  if (isBusy()) return OVTRACE_E_RECORDER_STATE;
  PV* entry = findVarEntry(name);
  if (entry == nullptr || entry->active == 0) return OVTRACE_E_NOT_FOUND;
  // The entry itself stays, because triggers may point to it. Adding the name again reuses it at
  // its old place in the row order.
  entry->active = 0;
  return OVTRACE_S_OK;
}

Status LocalTracer::addStartTrigger(const char* name, const Trace::Trigger& trigger) {
  TraceMutexLock lock;
  // Not whether the map was empty: an entry made for a trigger that then found no memory must
  // not keep the next trigger from making the tracer ready.
  const bool first = state() == NOT_CONFIGURED;
  PV* entry = nullptr;
  const int32_t resolved = createVarEntry(entry, name);
  if (resolved < 0) return resolved;
  for (const auto& pair : triggers_) {
    if (pair.first == entry && pair.second.sameAs(trigger)) return OVTRACE_I_ALREADY_DONE;
  }
  try {
    checks_.reserve(triggers_.size() + 1);
    triggers_.emplace_back(entry, trigger);
  } catch (const std::bad_alloc&) {
    return OVTRACE_E_NO_MEMORY;
  }
  decodeTriggers();
  if (first) setState(READY_TO_APPLY);
  return OVTRACE_S_OK;
}

Status LocalTracer::removeStartTrigger(const char* name, const Trace::Trigger& trigger) {
  name = SkipGlobalScope(name != nullptr ? name : "");
  if (name[0] == '\0') return OVTRACE_E_INVALID_ARGUMENT;
  TraceMutexLock lock;
  if (isBusy()) return OVTRACE_E_RECORDER_STATE;
  PV* entry = findVarEntry(name);
  if (entry == nullptr || triggers_.empty()) return OVTRACE_E_NOT_FOUND;
  const size_t before = triggers_.size();
  std::erase_if(triggers_, [&](const auto& pair) { return pair.first == entry && pair.second.sameAs(trigger); });
  decodeTriggers();
  return triggers_.size() != before ? OVTRACE_S_OK : OVTRACE_E_NOT_FOUND;
}

// ---- Activation -------------------------------------------------------------------------------

Status LocalTracer::createRecording(Record*& made, CyclicProgram& program) {
  TraceConfig* config = owner();
  float total = 0.0f;
  if (entries_.empty() || config == nullptr || config->getConfigParam(ovTRACE_TOTAL_RECORDING_TIME, total) == 0 ||
      !(total >= 0.001f))
    return OVTRACE_E_NOTHING_TO_RECORD;

  const uint32_t taskClass = TaskClassOf(*config);
  const uint32_t cycle = CycleUsecOf(taskClass);
  const double c = cycle;

  // The block's table: the active entries in the order they were made.
  std::vector<Trace::DataPointEntry> columns;
  try {
    columns.reserve(entryOrder_.size());
  } catch (const std::bad_alloc&) {
    return OVTRACE_E_NO_MEMORY;
  }
  for (const PV* entry : entryOrder_) {
    if (entry->active != 0)
      columns.push_back(Trace::DataPointEntry{entry->name, static_cast<uint16_t>(entry->iecType),
                                              static_cast<uint8_t>(entry->size), 0});
  }
  const uint32_t n = static_cast<uint32_t>(columns.size());
  const uint32_t rowSize = Trace::ColumnLayout::RowSizeFor(columns.data(), n);

  // Timing: the divider keeps the ring within its byte limit and meets the requested sample time
  // where it can.
  const double T = total;
  const uint32_t dMin = SaturatedU32(ceil(T * 1e6 * rowSize / c / kRingLimitBytes));
  const float tc = ToFloat(c * 1e-6);
  float ts = tc;
  const bool sampleTimeSet = config->getConfigParam(ovTRACE_PLC_SAMPLE_TIME, ts) != 0 && ts != 0.0f;
  if (!sampleTimeSet) ts = tc;
  uint32_t divider = dMin;
  bool forced = true;
  if (sampleTimeSet && ts > tc) {
    const uint32_t d2 = SaturatedU32(ceil(static_cast<double>(ts) * 999999.0 / c));
    if (dMin <= d2) {
      divider = d2;
      forced = false;
    }
  }
  if (divider == 0) divider = 1;
  if (forced && divider > 1) {
    LogTwoReals(OVTRACE_E_SAMPLE_TIME, ToFloat(c * divider * 1e-6), tc);
  } else if (ts != tc) {
    const float ta = ToFloat(c * divider * 1e-6);
    const float diff = ToFloat(fabsf(ta - ts));
    if (static_cast<double>(diff) * 2000000.0 > c || ToFloat(diff * 10.0f) > ts)
      LogTwoReals(OVTRACE_I_SAMPLE_TIME_ADJUSTED, ts, ta);
  }
  const uint32_t capacity = SaturatedU32(ceil(T * 1e6 / (c * divider) + 1.5)) & ~1u;

  Helper* record = Helper::Create(columns.data(), n, capacity);
  if (record == nullptr) return OVTRACE_E_NO_MEMORY;
  record->divider = divider;

  float offset = 0.0f;
  config->getConfigParam(ovTRACE_TRIGGER_OFFSET_TIME, offset);
  const double x = (static_cast<double>(offset) * 1e6 - 100.0) / c;
  if (x >= 0.0) {
    record->countdown = SaturatedU32(x);
  } else {
    const uint32_t keep = SaturatedU32(ceil(-x / divider));
    record->preTriggerCount = keep < capacity ? keep : capacity;
  }

  Descriptor* d = record->descriptors;
  for (const PV* entry : entryOrder_) {
    const PV& pv = *entry;
    if (pv.active == 0) continue;
    const uint8_t copy = pv.kind == kCallGetter ? Descriptor::kFromGetter : static_cast<uint8_t>(pv.size);
    *d++ = Descriptor{pv.name, static_cast<uint16_t>(pv.iecType), copy, 0, pv.size, pv.kind, pv.address};
  }
  for (auto& pair : triggers_) pair.second.clearEdgeMemory();
  armLive(record);
  made = record;
  program.entry = &CyclicRecorder::Processor<LocalTracer, &LocalTracer::processTraceHelper>;
  program.taskClass = taskClass;
  program.priority = kProgramPriority;
  program.startFailed = "Starting PV trace-processing failed";
  return OVTRACE_S_OK;
}

// Without a program yet it reports CONFIG_PROCESSING and asks for the program.
Status LocalTracer::firstRun() { return processTraceHelper(); }

// ---- Signals ----------------------------------------------------------------------------------

// ---- The cyclic run ---------------------------------------------------------------------------

// The armed part of a run: the time, the trigger test, the row and the count.
// Inlined into the cyclic run, which it is nearly all of; the rare steps are calls of their own.
inline __attribute__((always_inline)) Status LocalTracer::sampleArmed(TraceApplyHelper* record, uint8_t f,
                                                                      uint8_t requests) {
  UsecTime t = AdvanceTime(*record, static_cast<uint32_t>(siosGetTimeUsec()));
  if (__builtin_expect(live_.continuous(), 0)) {
    if (!continuousTriggers(record, f, requests)) return OVTRACE_S_OK;
    t = LoadHalves(&record->usecTime);
  }

  if ((f & Helper::Triggered) == 0) {
    const TriggerCheck* const checks = checks_.data();
    const bool fires =
        (requests & Helper::StartRequest) != 0 || TriggerEval::FirstFiring(checks, checks + checks_.size()) >= 0;
    if (__builtin_expect(fires, 0)) {
      record->triggerEpochTime = PairClocks(*record);
      f |= Helper::Triggered;
      record->flags.store(f, std::memory_order_release);
      if (!reportFor(record, WAIT_STOP_EVENT)) return OVTRACE_S_OK;
    } else if (record->preTriggerCount == 0) {
      return OVTRACE_E_BUSY;
    }
    // Taken again from the record, half by half as stored: kept in registers through the checks,
    // the time would push the record and the tracer out of them onto the stack.
    t = LoadHalves(&record->usecTime);
  }

  if (record->countdown > 1) {
    --record->countdown;
    return OVTRACE_E_BUSY;
  }

  const bool triggered = (f & Helper::Triggered) != 0;
  if (__builtin_expect(record->sampleCount == 0 && !triggered, 0)) {
    PairClocks(*record);
    t = LoadHalves(&record->usecTime);
  }
  WriteRow(*record, t);
  live_.publishRow();

  if (record->sampleCount < record->capacity && (triggered || record->sampleCount < record->preTriggerCount))
    ++record->sampleCount;
  if (!triggered) {
    if (record->preTriggerCount > 1) record->countdown = record->divider;
    return OVTRACE_E_BUSY;
  }
  record->countdown = record->divider;
  if (record->sampleCount < record->capacity || live_.continuous()) return OVTRACE_E_BUSY;
  f |= Helper::Complete;
  f &= static_cast<uint8_t>(~(Helper::Armed | Helper::Triggered));
  record->flags.store(f, std::memory_order_release);
  return stopRecording(record, f, t.low);
}

Status LocalTracer::processTraceHelper() {
  const Cycle cycle = beginCycle();
  Helper* const record = static_cast<Helper*>(cycle.record);
  if (__builtin_expect(cycle.run == Run::Sample, 1)) return sampleArmed(record, cycle.f, cycle.requests);
  if (cycle.run == Run::Idle) return OVTRACE_S_OK;
  if (cycle.run == Run::Pending) return OVTRACE_E_BUSY;
  return stopRecording(record, cycle.f, AdvanceTime(*record, static_cast<uint32_t>(siosGetTimeUsec())).low);
}

Status LocalTracer::collect(Record* record) { return takeTraceResult(static_cast<Helper*>(record)); }

void LocalTracer::destroyRecord(Record* record) { Helper::Destroy(static_cast<Helper*>(record)); }

// ---- The end of a recording -------------------------------------------------------------------

namespace {

// Swaps two rows word by word: rows are multiples of 8 bytes long and start on multiples of 8.
void SwapRows(uint8_t* a, uint8_t* b, uint32_t rowSize) {
  for (uint32_t i = 0; i < rowSize; i += 8) {
    uint64_t x, y;
    memcpy(&x, a + i, 8);
    memcpy(&y, b + i, 8);
    memcpy(a + i, &y, 8);
    memcpy(b + i, &x, 8);
  }
}

void ReverseRows(uint8_t* rows, uint32_t rowSize, uint32_t from, uint32_t to) {
  // The range excludes to. Comparing from + 1 leaves empty and one-row ranges alone and never
  // takes to below 0.
  while (from + 1 < to) {
    --to;
    SwapRows(rows + static_cast<size_t>(from) * rowSize, rows + static_cast<size_t>(to) * rowSize, rowSize);
    ++from;
  }
}

// Puts the count rows that start at row first of a ring of capacity rows (wrapping at its end)
// at the start of the ring, in order, without a second buffer.
void OrderRing(uint8_t* rows, uint32_t rowSize, uint32_t capacity, uint32_t first, uint32_t count) {
  if (first == 0) return;
  // The rows do not wrap, so one move is enough; memmove because source and target may overlap.
  if (first + count <= capacity) {
    memmove(rows, rows + static_cast<size_t>(first) * rowSize, static_cast<size_t>(count) * rowSize);
    return;
  }
  // Rotating the whole ring left by first.
  ReverseRows(rows, rowSize, 0, first);
  ReverseRows(rows, rowSize, first, capacity);
  // With first 2, rows stored as C D A B are now D C B A, and this last reversal makes them A B C
  // D. Rows that do not count end up behind the first count rows.
  ReverseRows(rows, rowSize, 0, capacity);
}

}  // namespace

Status LocalTracer::takeTraceResult(TraceApplyHelper* record) {
  if (record == nullptr || (record->flags.load(std::memory_order_acquire) & Helper::Complete) == 0) {
    LogTraceEvent(OVTRACE_E_INTERNAL, "There are no recorded PV-values to process");
    return OVTRACE_E_INTERNAL;
  }
  TraceConfig* config = acquireOwner();
  if (config == nullptr) return OVTRACE_E_CONFLICT;
  int32_t result = OVTRACE_S_OK;
  Trace::SampleBlockBuilder& ring = record->ring;
  // The sample time is the divider's cycles; the figures count on the rows' times.
  const uint64_t sampleTime = uint64_t{record->divider} * CycleUsecOf(TaskClassOf(*config));
  Trace::GapCounter gaps(sampleTime > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(sampleTime));
  if (record->rowSize == 0 || record->sampleCount == 0 || !ring.holdsBlock()) {
    // Nothing recorded is a recording too: its figures say so, and nothing was missed.
    if (record->descriptorCount != 0) config->addCompleteness(gaps.figures(name()));
    result = OVTRACE_E_NOT_AVAILABLE;
  } else if (record->descriptorCount != 0) {  // a trigger-only tracer has no values to deliver
    const uint32_t count = record->sampleCount;
    const uint32_t first = (record->writeIndex + record->capacity - count) % record->capacity;
    OrderRing(ring.block()->rows, record->rowSize, record->capacity, first, count);
    // The heads as the cyclic run left them hold the extended microsecond time where the epoch
    // time goes.
    const int64_t offset = record->epochOffset;
    for (uint32_t i = 0; i < count; ++i) {
      const Trace::SampleRow* row = ring.block()->row(i);
      uint64_t usec;
      memcpy(&usec, &row->epochTime, 8);
      ring.head(i, row->siosTimeUsec, static_cast<int64_t>(usec) + offset);
      gaps.add(static_cast<int64_t>(usec));
    }
    const Trace::Completeness figures = gaps.figures(name());
    config->addCompleteness(figures);
    Trace::LogIfIncomplete(figures);
    config->addSampleBlock(ring.finish(this, count, record->triggerEpochTime));
  }
  config->release();
  return result;
}

uint64_t LocalTracer::Load8Unaligned(const void* address) {
  const auto once = [address]() {
    uint64_t v;
#if defined(__i386__)
    // One 8-byte load through the x87 unit, exact for every bit pattern: one 8-byte access, as
    // the compiler's own atomic 8-byte load is.
    long double x;
    __asm__ __volatile__("fildll %1" : "=t"(x) : "m"(*static_cast<const char(*)[8]>(address)));
    __asm__ __volatile__("fistpll %0" : "=m"(v) : "t"(x) : "st");
#else
    memcpy(&v, address, 8);
    // Keeps the compiler from merging successive loads into one, which would make the comparison
    // below meaningless.
    __asm__ __volatile__("" ::: "memory");
#endif
    return v;
  };
  uint64_t previous = once();
  for (int attempt = 0; attempt < 3; ++attempt) {
    const uint64_t v = once();
    if (v == previous) return v;
    previous = v;
  }
  // Without two equal loads in a row the last one is returned, which bounds the time spent in the
  // cyclic run.
  return previous;
}
