// The trace records object "NewTraceRecord" (interface "TraceHdaRecs"): the recorded data of the
// configuration that the trace object hands over at activation, read straight from its sample
// blocks.
//
// Serialising readers against the exchange: the iterators hold no reference, and an exchange that
// drops the last reference frees the blocks.
// Every read (host tasks only; PLC tasks never come here) therefore takes the held configuration
// with a reference of its own and, where it reads blocks, a sample reader (which also keeps an
// activation of that same configuration from freeing the blocks meanwhile), and gives both back
// when done. It takes them without a lock, inside a window that it announces in a counter: the
// load of the pointer and the two atomic operations. The exchange swaps the pointer (exchanges
// among themselves under the records lock), then waits until no reader is inside the window
// before it drops the old reference: a reader that loaded the old pointer holds its own
// reference by then, and one that starts later loads the new pointer. The window holds no lock
// and calls nothing, so the exchange waits at most that long; the sample reader is held for one
// host call.
#include "objects/OvHdaRecs.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <functional>
#include <memory>
#include <new>
#include <unordered_map>
#include <vector>

#include "engine/ConfigScope.h"
#include "engine/RecordingReader.h"
#include "engine/SampleBlock.h"
#include "engine/TraceConfig.h"
#include "objects/HostApi.h"
#include "objects/OvixObject.h"
#include "objects/TypeDecl.h"
#include "ovtrace/OvTrace.h"
#include "platform/KxCore.h"
#include "platform/StaticObject.h"

namespace OvHdaRecs {

class OvixImpl : public AbstractBaseOvixInstance {
 public:
  static constexpr const char* kCategory = "pavo/Orvane/Trace";
  static constexpr const char* kInstanceName = "NewTraceRecord";

  class Iterator : public AbstractBaseHdaIterator {
   public:
    Iterator(ovix_instance_base_t* records, uint32_t index) : records_(records), reserved_(0), index_(index) {}
    int32_t do_ReadHdaValue(int32_t action, uint64_t& timeStamp, ovix_var_container_t* value) override;

   private:
    ovix_instance_base_t* records_;
    [[maybe_unused]] uint32_t reserved_;  // always 0
    uint32_t index_;
  };

  explicit OvixImpl(const ovix_typedecl_base_t* declaration);
  ~OvixImpl() override;

  int32_t do_Invoke(const char* name, int32_t inCount, const ovix_var_container_t* in, int32_t outCount,
                    ovix_var_container_t* out) override;
  int32_t do_GetVal(const char* name, ovix_var_container_t* value) override;
  int32_t createHdaIterator(const char* name, ovix_hda_iter_base_t*& iterator) override;

  void exchange(TraceConfig* configuration);

  // One iterator read on a held configuration.
  int32_t readHda(const TraceConfig* configuration, uint32_t index, int32_t action, uint64_t& timeStamp,
                  ovix_var_container_t* value);
  // Fills values and times (count elements each) with the samples of the data point after
  // aboveTimestamp, as repeated action-2 reads would; filled receives the number written.
  int32_t getRecordedData(const Trace::RecordingReader& recording, uint32_t index, uint32_t count,
                          uint64_t aboveTimestamp, double* values, uint64_t* times, uint32_t& filled);

  int32_t getTriggerTime(ovix_var_container_t* value);
  int32_t setVarIsDenied(const ovix_var_container_t* value);

 private:
  friend class HeldConfiguration;
  friend uint32_t HeldIdent() noexcept;
  int32_t invokeGetRecordedDataArray(int32_t inCount, const ovix_var_container_t* in, int32_t outCount,
                                     ovix_var_container_t* out);

  std::atomic<TraceConfig*> configuration_;  // holds a reference; changed under the records lock only
  std::atomic<uint32_t> entering_;           // readers taking their hold on configuration_
  // What the row searches learnt about the blocks they searched.
  Trace::RecordingReader::RowSearch rowSearch_;
};

}  // namespace OvHdaRecs

namespace {

using OvHdaRecs::OvixImpl;

// ---- Declaration and name table ------------------------------------------------------------

constexpr uint32_t kValuePairs = 32;

#define OVHDARECS_PAIR(n) "RecordedDataPointName" #n, "RecordedDataPoint" #n
// The member names, constant texts for the declarations' records: name and value, pair by pair.
constexpr const char* kMemberNames[2 * kValuePairs] = {
    OVHDARECS_PAIR(1),  OVHDARECS_PAIR(2),  OVHDARECS_PAIR(3),  OVHDARECS_PAIR(4),  OVHDARECS_PAIR(5),
    OVHDARECS_PAIR(6),  OVHDARECS_PAIR(7),  OVHDARECS_PAIR(8),  OVHDARECS_PAIR(9),  OVHDARECS_PAIR(10),
    OVHDARECS_PAIR(11), OVHDARECS_PAIR(12), OVHDARECS_PAIR(13), OVHDARECS_PAIR(14), OVHDARECS_PAIR(15),
    OVHDARECS_PAIR(16), OVHDARECS_PAIR(17), OVHDARECS_PAIR(18), OVHDARECS_PAIR(19), OVHDARECS_PAIR(20),
    OVHDARECS_PAIR(21), OVHDARECS_PAIR(22), OVHDARECS_PAIR(23), OVHDARECS_PAIR(24), OVHDARECS_PAIR(25),
    OVHDARECS_PAIR(26), OVHDARECS_PAIR(27), OVHDARECS_PAIR(28), OVHDARECS_PAIR(29), OVHDARECS_PAIR(30),
    OVHDARECS_PAIR(31), OVHDARECS_PAIR(32)};
#undef OVHDARECS_PAIR

constexpr const char* kInterfaceName = "TraceHdaRecs";
constexpr const char* kGetRecordedDataArray = OvHdaRecs::RecordedDataArrayDeclaration::kName;
constexpr const char* kTriggerTime = "TriggerTime";
constexpr const char* kNamePrefix = "RecordedDataPointName";  // 21 characters
constexpr const char* kValuePrefix = "RecordedDataPoint";     // 17 characters
constexpr size_t kNamePrefixLength = 21;
constexpr size_t kValuePrefixLength = 17;
constexpr int64_t kMaxReadCountLimit = OvHdaRecs::RecordedDataArrayDeclaration::kMaxReadCount;
// Rounds in which an exchange that waits for a reader's window only yields the processor.
constexpr uint32_t kYieldRounds = 64;

struct RecordsDeclaration {
  OvixInterfaceType interface_{kInterfaceName};
  std::vector<std::unique_ptr<OvixSimpleVariableType>> variables_;
  std::unique_ptr<OvHdaRecs::RecordedDataArrayDeclaration> getArray_;  // after the variables
  std::unique_ptr<OvixSimpleVariableType> triggerTime_;

  RecordsDeclaration() {
    variables_.reserve(2 * kValuePairs);
    for (uint32_t i = 0; i < 2 * kValuePairs; ++i) {
      const bool isValue = (i & 1u) != 0;
      variables_.push_back(std::make_unique<OvixSimpleVariableType>(&interface_, kMemberNames[i],
                                                                    isValue ? OVIX_TYPE_LREAL : OVIX_TYPE_STRING));
      if (isValue) variables_.back()->setHdaAccess();
    }
    getArray_ = std::make_unique<OvHdaRecs::RecordedDataArrayDeclaration>(interface_);
    triggerTime_ = std::make_unique<OvixSimpleVariableType>(&interface_, kTriggerTime, OVIX_TYPE_LINT);
  }
};

struct PropertyEntry {
  int32_t (OvixImpl::*get)(ovix_var_container_t*);
  int32_t (OvixImpl::*set)(const ovix_var_container_t*);
};

// The module heap through the module's operator new, as std::allocator does, but as a type of
// this unit: the standard allocator's instantiations are weak symbols that the test builds
// export, and a runtime library that instantiates the same one (the simulated heap's own table
// does, for its hash buckets) would bind to this unit's copy and allocate from the module heap
// inside its own lock.
template <class T>
struct NameTableAllocator {
  using value_type = T;
  NameTableAllocator() noexcept = default;
  template <class U>
  NameTableAllocator(const NameTableAllocator<U>&) noexcept {}
  // The elements may be pointers: n of them take n * sizeof(T).
  // NOLINTNEXTLINE(bugprone-sizeof-expression)
  T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, size_t) noexcept { ::operator delete(p); }
  template <class U>
  bool operator==(const NameTableAllocator<U>&) const noexcept {
    return true;
  }
};

using NameTable =
    std::unordered_map<OvixRawStringWrapper, PropertyEntry, OvixRawStringHash, std::equal_to<OvixRawStringWrapper>,
                       NameTableAllocator<std::pair<const OvixRawStringWrapper, PropertyEntry>>>;

constinit KX::Core::StaticObject<RecordsDeclaration> g_declaration;
constinit KX::Core::StaticObject<NameTable> g_names;
constinit KX::Core::StaticObject<KX::Core::Mutex> g_lock;
constinit KX::Core::StaticObject<OvixImpl> g_records;

// ---- Taking the held configuration -------------------------------------------------------------

// The number after a prefix as atoi reads it.
int32_t NumberAfter(const char* name, size_t prefixLength) { return atoi(name + prefixLength); }

bool StartsWith(const char* name, const char* prefix, size_t length) { return strncmp(name, prefix, length) == 0; }

}  // namespace

namespace OvHdaRecs {

// The records object's configuration for the span of one host call: a reference of the reader's
// own (the configuration guard's) and, when asked for, a sample reader, taken under the records
// lock and given back without it. Null when none is held, or when samples are wanted while an
// activation or the destruction discards them.
class HeldConfiguration {
 public:
  HeldConfiguration(OvixImpl* records, bool readSamples)
      : ref_(Take(records, readSamples)), usable_(ref_ && (!readSamples || ref_.readingSamples())) {}
  HeldConfiguration(const HeldConfiguration&) = delete;
  HeldConfiguration& operator=(const HeldConfiguration&) = delete;

  const TraceConfig* get() const { return usable_ ? ref_.get() : nullptr; }
  // The held configuration with a reference for the caller to keep.
  static TraceConfig* Keep(OvixImpl* records) { return Take(records, false).keep(); }

 private:
  static ConfigRef Take(OvixImpl* records, bool readSamples) {
    if (records == nullptr || !g_lock.constructed()) return ConfigRef::Adopt(nullptr);
    // The window that the exchange waits for: sequentially consistent with its swap and its
    // look at the counter, so that either it sees this reader or this reader sees its pointer.
    records->entering_.fetch_add(1, std::memory_order_seq_cst);
    ConfigRef ref = ConfigRef::Adopt(records->configuration_.load(std::memory_order_seq_cst));
    if (readSamples) ref.readSamples();
    records->entering_.fetch_sub(1, std::memory_order_release);
    return ref;
  }
  ConfigRef ref_;
  const bool usable_;
};

}  // namespace OvHdaRecs

namespace {

using OvHdaRecs::HeldConfiguration;

// ---- Values --------------------------------------------------------------------------------

using Trace::RecordingReader;
// Values leave the records object as LREAL by its rule: BOOL 0 or 1, integers by their size,
// REAL and LREAL as they are, every other code the slot's first four bytes as UDINT.
constexpr const rtapi::IecReadRule& kRule = rtapi::kRuleAsLReal;

// Status of WalkSeries: row i has another table than the one walked with.
constexpr int32_t kTableChanged = 1;

// Delivers the series from row i on into values and times, filled counting on, as long as the
// rows have table: 0 when count are filled, 0x81600102 at the end of the rows, kTableChanged
// (with i at the row) otherwise.
template <rtapi::IecLoad L>
int32_t WalkSeries(const Trace::SampleBlock& block, const Trace::DataPointTable* table, uint32_t offset, uint32_t count,
                   double* values, uint64_t* times, uint32_t& i, uint32_t& filled) {
  using Trace::SampleRow;
  const size_t rowSize = block.rowSize;
  const uint8_t* const first = block.rows;
  const uint8_t* const end = first + static_cast<size_t>(block.sampleCount) * rowSize;
  auto timeAt = [](const uint8_t* row) {
    return static_cast<uint64_t>(reinterpret_cast<const SampleRow*>(row)->epochTime);
  };
  // The loop carries only the row and the count (in registers: with the arrays' stores in
  // between, a count kept in filled, or a time kept across rows, would go through memory).
  const uint8_t* p = first + static_cast<size_t>(i) * rowSize;
  uint32_t k = filled;
  int32_t status = OVTRACE_S_OK;
  for (;;) {
    if (reinterpret_cast<const SampleRow*>(p)->dataPoints != table) {
      status = kTableChanged;
      break;
    }
    if constexpr (L == rtapi::IecLoad::LReal) {
      // An LREAL is handed out as it lies: its bits are the value (a load through the x87 unit
      // would quieten a signalling NaN on i386 alone and costs a pass through the stack).
      memcpy(&values[k], p + offset, sizeof(double));
    } else {
      values[k] = rtapi::IecAsLReal{}(rtapi::IecFetch<L>(p + offset));
    }
    times[k] = timeAt(p);
    if (++k == count) break;
    const uint8_t* q = p + rowSize;
    while (q != end && timeAt(q) <= timeAt(p)) q += rowSize;
    if (q == end) {
      status = OVTRACE_E_HOST_NO_VALUE;
      break;
    }
    p = q;
  }
  filled = k;
  i = static_cast<uint32_t>((p - first) / rowSize);
  return status;
}

// WalkSeries for a block whose times rise from row to row under one table
// (RecordingReader::kRowsStrict): the row after a delivered one is the next above its time, so
// the rows are copied as they stand.
template <rtapi::IecLoad L>
int32_t WalkStrictSeries(const Trace::SampleBlock& block, uint32_t offset, uint32_t count, double* values,
                         uint64_t* times, uint32_t& i, uint32_t& filled) {
  const uint32_t rows = block.sampleCount - i;
  const uint32_t wanted = count - filled;
  const uint32_t n = rows < wanted ? rows : wanted;
  if (n == 0) return filled == count ? OVTRACE_S_OK : OVTRACE_E_HOST_NO_VALUE;
  const size_t rowSize = block.rowSize;
  const uint8_t* p = block.rows + static_cast<size_t>(i) * rowSize;
  double* v = values + filled;
  uint64_t* t = times + filled;
  for (uint32_t j = 0; j < n; ++j, p += rowSize) {
    if constexpr (L == rtapi::IecLoad::LReal)
      memcpy(&v[j], p + offset, sizeof(double));
    else
      v[j] = rtapi::IecAsLReal{}(rtapi::IecFetch<L>(p + offset));
    t[j] = static_cast<uint64_t>(reinterpret_cast<const Trace::SampleRow*>(p)->epochTime);
  }
  filled += n;
  i += n - 1;
  return filled == count ? OVTRACE_S_OK : OVTRACE_E_HOST_NO_VALUE;
}

}  // namespace

namespace OvHdaRecs {

RecordedDataArrayDeclaration::RecordedDataArrayDeclaration(OvixInterfaceType& owner)
    : method(std::make_unique<OvixParametrizedMethodType>(&owner, kName)) {
  arguments.reserve(3);
  arguments.push_back(
      std::make_unique<OvixSimpleArgumentType>(method.get(), "DataPointName", OVIX_TYPE_STRING, OVIX_DIRECTION_IN));
  arguments.push_back(
      std::make_unique<OvixSimpleArgumentType>(method.get(), "MaxReadCount", OVIX_TYPE_UINT, OVIX_DIRECTION_IN));
  arguments.push_back(
      std::make_unique<OvixSimpleArgumentType>(method.get(), "AboveTimestamp", OVIX_TYPE_LINT, OVIX_DIRECTION_IN));
  arrays.reserve(2);
  arrays.push_back(std::make_unique<OvixSimpleArrayParamType>(method.get(), "DataValues", OVIX_TYPE_LREAL,
                                                              kArrayElements, OVIX_DIRECTION_OUT));
  arrays.push_back(std::make_unique<OvixSimpleArrayParamType>(method.get(), "TimeValues", OVIX_TYPE_ULINT,
                                                              kArrayElements, OVIX_DIRECTION_OUT));
}

// ---- Object --------------------------------------------------------------------------------

OvixImpl::OvixImpl(const ovix_typedecl_base_t* declaration)
    : AbstractBaseOvixInstance(kCategory, kInstanceName, declaration), configuration_(nullptr), entering_(0) {}

OvixImpl::~OvixImpl() {
  TraceConfig* previous = configuration_.exchange(nullptr);
  if (previous != nullptr) previous->release();
}

void OvixImpl::exchange(TraceConfig* configuration) {
  TraceConfig* previous = nullptr;
  {
    KX::Core::MutexLock lock(g_lock.get());
    if (configuration == configuration_.load(std::memory_order_relaxed)) return;
    if (configuration != nullptr) configuration->acquire();
    previous = configuration_.exchange(configuration, std::memory_order_seq_cst);
  }
  if (previous == nullptr) return;
  // A reader that loaded the previous pointer is inside its window until it holds a reference.
  // The window runs a few instructions; a reader put aside inside it gets the processor when this
  // task yields it, or sleeps.
  for (uint32_t round = 0; entering_.load(std::memory_order_seq_cst) != 0; ++round)
    KX::Core::SleepUsecs(round < kYieldRounds ? 0 : 1);
  // Outside the lock: the last reference frees the configuration, which takes the trace mutex.
  previous->release();
}

int32_t OvixImpl::readHda(const TraceConfig* configuration, uint32_t index, int32_t action, uint64_t& timeStamp,
                          ovix_var_container_t* value) {
  const RecordingReader recording(configuration);
  RecordingReader::Point point;
  uint32_t i = 0;
  if (!recording.point(index, point) || !rowSearch_.find(*point.block, action, timeStamp, i)) {
    if (value != nullptr) OvixApi::InitVariable(value);
    return OVTRACE_E_HOST_NO_VALUE;
  }
  const Trace::SampleBlock& block = *point.block;
  const Trace::SampleRow* row = block.row(i);
  timeStamp = static_cast<uint64_t>(row->epochTime);
  if (value == nullptr) return OVTRACE_S_OK;
  const Trace::DataPointTable* table = row->dataPoints;
  if (table == nullptr || point.index >= table->count) return OVTRACE_E_HOST_NO_INSTANCE;
  const Trace::Column column = Trace::ColumnLayout::ColumnAt(*table, block.rowSize, point.index);
  // A table that claims more than its row holds has no value there.
  const rtapi::IecLoad load = rtapi::IecLoadFor<kRule>(column.iecType);
  const uint8_t* slot = RecordingReader::Slot(*row, column, load);
  if (slot == nullptr) return OVTRACE_E_HOST_NO_INSTANCE;
  OvixApi::VarSetDouble(value, rtapi::IecVisit(load, slot, rtapi::IecAsLReal{}));
  return OVTRACE_S_OK;
}

int32_t OvixImpl::getRecordedData(const RecordingReader& recording, uint32_t index, uint32_t count,
                                  uint64_t aboveTimestamp, double* values, uint64_t* times, uint32_t& filled) {
  filled = 0;
  RecordingReader::Point point;
  uint32_t i = 0;
  bool strict = false;
  if (!recording.point(index, point) || !rowSearch_.find(*point.block, OVIX_READ_HDA_NEXT, aboveTimestamp, i, &strict))
    return OVTRACE_E_HOST_NO_VALUE;
  // The first row by the search; each following read of action 2 from the time just delivered
  // finds the next row whose time is above it. The rows are in time order, so that is the next
  // row on with a greater time: rows of an equal time are passed over as the search would.
  const Trace::SampleBlock& block = *point.block;
  for (;;) {
    // Every row of a block has the same table; should one differ, the walk stops there and goes
    // on with that row's table.
    const Trace::DataPointTable* table = block.row(i)->dataPoints;
    if (table == nullptr || point.index >= table->count) return OVTRACE_E_HOST_NO_INSTANCE;
    const Trace::Column column = Trace::ColumnLayout::ColumnAt(*table, block.rowSize, point.index);
    const rtapi::IecLoad load = rtapi::IecLoadFor<kRule>(column.iecType);
    if (RecordingReader::Slot(*block.row(i), column, load) == nullptr) return OVTRACE_E_HOST_NO_INSTANCE;
    const int32_t status = rtapi::IecWithLoad(load, [&]<rtapi::IecLoad L>() {
      if constexpr (L == rtapi::IecLoad::None)
        return OVTRACE_E_HOST_NO_INSTANCE;  // never: the rule reads every code as a number
      else if (strict)
        return WalkStrictSeries<L>(block, column.offset, count, values, times, i, filled);
      else
        return WalkSeries<L>(block, table, column.offset, count, values, times, i, filled);
    });
    if (status != kTableChanged) return status;
  }
}

int32_t OvixImpl::Iterator::do_ReadHdaValue(int32_t action, uint64_t& timeStamp, ovix_var_container_t* value) {
  OvixImpl* records = records_ != nullptr ? static_cast<OvixImpl*>(FromRecord(records_)) : nullptr;
  HeldConfiguration held(records, true);
  if (records == nullptr) {
    if (value != nullptr) OvixApi::InitVariable(value);
    return OVTRACE_E_HOST_NO_VALUE;
  }
  return records->readHda(held.get(), index_, action, timeStamp, value);
}

int32_t OvixImpl::getTriggerTime(ovix_var_container_t* value) {
  HeldConfiguration held(this, false);
  const int64_t t = held.get() != nullptr ? held.get()->triggerTime() : 0;
  OvixApi::VarSetInt64(value, OVIX_TYPE_LINT, t);
  return OVTRACE_S_OK;
}

int32_t OvixImpl::setVarIsDenied(const ovix_var_container_t*) { return OVTRACE_E_HOST_READ_ONLY; }

int32_t OvixImpl::do_GetVal(const char* member, ovix_var_container_t* value) {
  if (g_names.constructed()) {
    const auto it = g_names.get().find(OvixRawStringWrapper{member});
    if (it != g_names.get().end()) return (this->*(it->second.get))(value);
  }
  if (StartsWith(member, kNamePrefix, kNamePrefixLength)) {
    const int32_t n = NumberAfter(member, kNamePrefixLength);
    if (n >= 1) {
      const char* text = nullptr;
      HeldConfiguration held(this, true);
      text = RecordingReader(held.get()).nameOf(static_cast<uint32_t>(n - 1));
      // The host copies the text while the reference keeps the provider's string alive.
      return OvixApi::VarAttachString(value, text != nullptr ? text : "") != 0 ? OVTRACE_S_OK : OVTRACE_E_HOST_RESULT;
    }
  }
  OvixApi::InitVariable(value);
  return OVTRACE_E_HOST_UNKNOWN_MEMBER;
}

int32_t OvixImpl::createHdaIterator(const char* member, ovix_hda_iter_base_t*& iterator) {
  iterator = nullptr;
  if (member == nullptr || member[0] == '\0') return OVTRACE_E_HOST_ARGUMENTS;
  if (!StartsWith(member, kValuePrefix, kValuePrefixLength)) return OVTRACE_E_HOST_UNKNOWN_MEMBER;
  const int32_t n = NumberAfter(member, kValuePrefixLength);
  if (n < 1) return OVTRACE_E_HOST_UNKNOWN_MEMBER;
  Iterator* created = new (std::nothrow) Iterator(record(), static_cast<uint32_t>(n - 1));
  if (created == nullptr) return OVTRACE_E_HOST_RESULT;
  iterator = created->record();
  return OVTRACE_S_OK;
}

int32_t OvixImpl::do_Invoke(const char* method, int32_t inCount, const ovix_var_container_t* in, int32_t outCount,
                            ovix_var_container_t* out) {
  const int32_t check = CheckInvokeArgs(method, inCount, in, outCount, out);
  if (check != 0) return check;
  if (strcmp(method, kGetRecordedDataArray) != 0) return OVTRACE_E_HOST_UNKNOWN_METHOD;
  return invokeGetRecordedDataArray(inCount, in, outCount, out);
}

int32_t OvixImpl::invokeGetRecordedDataArray(int32_t inCount, const ovix_var_container_t* in, int32_t outCount,
                                             ovix_var_container_t* out) {
  if (outCount != 2 || inCount < 3) return OVTRACE_E_HOST_ARGUMENTS;
  const ovix_var_container_t& maxReadCount = in[1];
  if (maxReadCount.type >= 256 || (maxReadCount.flags & OVIX_FLAG_ARRAY) != 0) return OVTRACE_E_HOST_ARGUMENTS;
  const int64_t requested = maxReadCount.value.i64;
  if (requested < 1 || requested > kMaxReadCountLimit) return OVTRACE_E_HOST_ARGUMENTS;
  const uint32_t count = static_cast<uint32_t>(requested);
  const char* dataPointName = OvixApi::ArgText(&in[0]);
  const uint64_t aboveTimestamp = in[2].value.u64;
  if (dataPointName == nullptr || dataPointName[0] == '\0') return OVTRACE_E_HOST_ARGUMENTS;

  // One hold for the whole series: the configuration with a reference and a sample reader.
  HeldConfiguration held(this, true);
  const RecordingReader recording(held.get());
  uint32_t index = 0;
  const int32_t n =
      StartsWith(dataPointName, kValuePrefix, kValuePrefixLength) ? NumberAfter(dataPointName, kValuePrefixLength) : 0;
  if (n >= 1) {
    index = static_cast<uint32_t>(n - 1);
  } else if (!recording.pointNamed(dataPointName, index)) {
    return OVTRACE_E_HOST_UNKNOWN_MEMBER;
  }

  ovix_var_container_t& dataValues = out[0];
  ovix_var_container_t& timeValues = out[1];
  if (OvixApi::InitTypeArrayVar(&dataValues, OVIX_TYPE_LREAL, count) == 0 ||
      OvixApi::InitTypeArrayVar(&timeValues, OVIX_TYPE_ULINT, count) == 0 || dataValues.value.elements == nullptr ||
      timeValues.value.elements == nullptr) {
    // Nothing half-made stays with the caller.
    OvixApi::FreeVariable(&dataValues);
    OvixApi::FreeVariable(&timeValues);
    return OVTRACE_E_HOST_RESULT;
  }
  uint32_t filled = 0;
  const int32_t status =
      getRecordedData(recording, index, count, aboveTimestamp, static_cast<double*>(dataValues.value.elements),
                      static_cast<uint64_t*>(timeValues.value.elements), filled);
  if (status == OVTRACE_E_HOST_NO_VALUE) {
    dataValues.count = static_cast<uint16_t>(filled);
    timeValues.count = static_cast<uint16_t>(filled);
    return filled > 0 ? OVTRACE_S_OK : OVTRACE_E_HOST_NO_VALUE;
  }
  return status;
}

ovix_instance_base_t* GetSingleton() noexcept {
  if (!g_declaration.constructed() || !g_lock.constructed()) return nullptr;
  KX::Core::MutexLock lock(g_lock.get());
  if (!g_records.constructed()) g_records.construct(g_declaration.get().interface_.record());
  return g_records.get().record();
}

void ExchangeTraceObject(TraceConfig* configuration) {
  if (!g_lock.constructed()) return;
  OvixImpl* records = nullptr;
  {
    KX::Core::MutexLock lock(g_lock.get());
    records = g_records.pointer();
  }
  if (records != nullptr) records->exchange(configuration);
}

uint32_t HeldIdent() noexcept {
  if (!g_lock.constructed()) return 0;
  KX::Core::MutexLock lock(g_lock.get());
  OvixImpl* records = g_records.pointer();
  return records != nullptr ? static_cast<uint32_t>(
                                  reinterpret_cast<uintptr_t>(records->configuration_.load(std::memory_order_acquire)))
                            : 0;
}

TraceConfig* AcquireTraceObject() noexcept {
  if (!g_lock.constructed()) return nullptr;
  OvixImpl* records = nullptr;
  {
    KX::Core::MutexLock lock(g_lock.get());
    records = g_records.pointer();
  }
  return HeldConfiguration::Keep(records);
}

}  // namespace OvHdaRecs

namespace ovtrace {

void OvHdaRecsStaticConstruct() {
  g_records.destroy();
  g_names.destroy();
  g_declaration.destroy();
  if (!g_lock.constructed()) g_lock.construct("OvHdaRecs");
  try {
    g_declaration.construct();
    NameTable& names = g_names.construct();
    names.emplace(OvixRawStringWrapper{kTriggerTime},
                  PropertyEntry{&OvixImpl::getTriggerTime, &OvixImpl::setVarIsDenied});
  } catch (const std::bad_alloc&) {
    g_names.destroy();
    g_declaration.destroy();
  }
}

void OvHdaRecsStaticDestroy() {
  g_records.destroy();  // drops the reference on the held configuration
  g_names.destroy();
  g_declaration.destroy();
  g_lock.destroy();
}

}  // namespace ovtrace
