// The provider that records the controller's own values: PLC process variables and dynamic data
// points. Names are resolved to an address or a value getter once, when they are added; an
// activation allocates one ring for the whole recording and installs a cyclic program that
// samples every n-th cycle, tests the start triggers and stops when the span after the trigger
// is full. The result becomes one sample block of the configuration.
#ifndef OVTRACE_ENGINE_LOCALTRACER_H
#define OVTRACE_ENGINE_LOCALTRACER_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <atomic>
#include <map>
#include <utility>
#include <vector>

#include "engine/CyclicRecorder.h"
#include "engine/LiveReader.h"
#include "engine/SampleBlock.h"
#include "engine/SampleBlockBuilder.h"
#include "engine/TraceConfig.h"
#include "engine/Trigger.h"
#include "ovtrace/IecType.h"

class LocalTracer : public CyclicRecorder {
 public:
  // The configuration's slot, and the placement of the block: rows after the header on a
  // multiple of 8, the table's room by its entries.
  static constexpr unsigned kSlot = 1;
  static constexpr Trace::SampleBlock::Placement kBlockPlacement = {8, 8, 63};
  static constexpr int16_t kReadAddress = 0;
  static constexpr int16_t kCallGetter = 17;
  static constexpr uint32_t kProgramPriority = 254;
  static constexpr uint32_t kDefaultCycleUsec = 2000;
  // The divider keeps the ring at or below this many bytes.
  static constexpr double kRingLimitBytes = 16000000.0;
  // One resolved name. Entries live as long as the tracer, so the names that sample blocks
  // point to stay valid while the configuration is in use.
  class PV {
   public:
    // Interns name; name() is null when the pool could not store it.
    PV(const char* name, IEC_TYPE type, unsigned short size, short kind, const void* address);
    ~PV();
    PV(const PV&) = delete;
    PV& operator=(const PV&) = delete;

    const char* name;  // interned; the entry holds one reference
    uint8_t active;    // 1 while a data point of the recording; trigger-only entries stay 0
    IEC_TYPE iecType;
    uint16_t size;        // 1, 2, 4 or 8
    int16_t kind;         // kReadAddress or kCallGetter
    const void* address;  // the variable, or the getter
  };

  // What the cyclic run needs of an active entry, copied at activation.
  struct Descriptor {
    // How the cyclic run takes the value, one switch: the size to copy, or kFromGetter.
    static constexpr uint8_t kFromGetter = 0;

    const char* name;
    uint16_t iecType;
    uint8_t copy;  // 1, 2, 4, 8 or kFromGetter
    uint8_t reserved;
    uint16_t size;
    int16_t kind;
    const void* address;
  };

  // A start trigger decoded once, when the trigger list changes, for the evaluation in the
  // cyclic run: the read that its entry's type, size and alignment need, its window, its
  // condition, and where its edge memory lies in the trigger list. Triggers that can never be
  // evaluated (no address, condition not positive) have none, so the cyclic run only loads,
  // compares and keeps the edge state.
  struct TriggerCheck {
    // How the value is read and turned into a float.
    enum Read : uint8_t {
      kBool,
      kSint,
      kUsint,  // and BYTE
      kInt,
      kUint,   // and WORD
      kDint,   // and TIME
      kUdint,  // and DT, DATE, TOD, DWORD
      kReal,
      kLreal,  // 8-byte values at a multiple of 8: one indivisible load
      kLint,
      kUlint,              // and LWORD
      kLrealOffAlignment,  // 8-byte values elsewhere: loads until two agree
      kLintOffAlignment,
      kUlintOffAlignment,
      kGetter,     // a dynamic data point's getter, which may have no value
      kConverted,  // by the buffer, by the entry's size and type (and the log of a type it cannot take)
    };

    const void* address;  // the variable
    const PV* entry;
    uint32_t* state;  // the edge memory of the trigger in the trigger list
    float threshold;
    float window;
    uint32_t condition;  // the condition as a bit of the evaluation's sets; 0 never holds
    int32_t index;       // in the trigger list
    Read read;
    bool edge;  // an edge condition
  };

  // One recording: this record with the descriptors from the first multiple of 8 after it, and
  // the ring of rows, which is a sample block from the start: at the end its rows are put in time
  // order where they are and the block is handed to the configuration, so a recording never needs
  // more memory than its ring. Between activation and the stop the record belongs to the cyclic
  // run; other tasks only set bits in requests.
  class TraceApplyHelper : public CyclicRecorder::Record {
   public:
    // A cleared record with descriptors, ring (a block of capacity rows whose table holds the
    // columns), rows, descriptorCount, capacity and rowSize set; null when the heap has no room
    // or the ring cannot be addressed.
    static TraceApplyHelper* Create(const Trace::DataPointEntry* columns, uint32_t descriptorCount, uint32_t capacity);
    // Frees the record and the ring unless the ring was handed over.
    static void Destroy(TraceApplyHelper* record);

    uint8_t* row(uint32_t index) const { return rows + static_cast<size_t>(index) * rowSize; }

    uint32_t descriptorCount;
    Descriptor* descriptors;
    uint32_t capacity;  // rows in the ring, even
    uint32_t rowSize;
    uint8_t* rows;                   // the ring's rows
    Trace::SampleBlockBuilder ring;  // holds no block once handed over
    uint32_t divider;                // task cycles per sample
    uint32_t countdown;              // cycles until the next sample
    uint32_t preTriggerCount;        // rows kept from before the trigger
    uint32_t writeIndex;
    uint32_t sampleCount;      // rows holding samples
    uint64_t usecTime;         // the system microsecond time extended to 64 bits
    int64_t triggerEpochTime;  // 0 until the trigger
    int64_t epochOffset;       // epoch ticks minus usecTime at the last pairing
  };

  explicit LocalTracer(TraceConfig& owner);
  ~LocalTracer() override;

  Status addDataPoint(const char* name) override;
  Status addStartTrigger(const char* name, const Trace::Trigger& trigger) override;
  Status removeDataPoint(const char* name) override;
  Status removeStartTrigger(const char* name, const Trace::Trigger& trigger) override;

  // Resolves a process-variable or dynamic data-point name into an entry (existing: 0x41600014).
  Status createVarEntry(PV*& out, const char* name);
  Status createVarEntry(PV*& out, const char* name, IEC_TYPE type, unsigned short size, short kind,
                        const void* address);
  PV* findVarEntry(const char* name) const;

  // One run of the cyclic program: 0x9000FFFF while the recording goes on, 0 when it stopped
  // with data, 0xC1600003 when it was aborted.
  Status processTraceHelper();
  // Turns the ring of a stopped recording into a sample block of the configuration. Runs
  // outside the trace mutex on a record that nobody else can reach any more.
  Status takeTraceResult(TraceApplyHelper* record);
  // Index of the first trigger that fires in this evaluation, -1 when none does.
  int32_t testTriggerEvents();

  // Signals from other providers are queued (kept by the provider base).
  bool stateQueueing() const { return isStateQueueing(); }
  const TraceApplyHelper* applyRecord() const { return static_cast<const TraceApplyHelper*>(currentRecord()); }
  size_t triggerCount() const { return triggers_.size(); }
  // What the cyclic run publishes for live readers, and the continuous mode.
  Trace::LiveRing& liveRing() { return live_; }
  const Trace::LiveRing& liveRing() const { return live_; }
  const Trace::Trigger* trigger(size_t index) const {
    return index < triggers_.size() ? &triggers_[index].second : nullptr;
  }

  // The PLC's variables are reached through addresses whose type and alignment are known only
  // at run time, so they are read with the compiler's atomic builtins, which take any address:
  // the one use of the builtins in the library (its own fields are std::atomic, the fields of the
  // PLC's block instances are read through std::atomic_ref).
  static uint8_t LoadPlcByte(const void* address) {
    return __atomic_load_n(static_cast<const uint8_t*>(address), __ATOMIC_RELAXED);
  }
  // Raw bytes of a value of size bytes at address into out (8 bytes, the rest left as is). An
  // 8-byte value is read in one 8-byte access where the address allows it, so that a value
  // written concurrently by another task is never recorded half old, half new.
  static void ReadValue(const void* address, uint16_t size, void* out) {
    switch (size) {
      case 1:
        *static_cast<uint8_t*>(out) = LoadPlcByte(address);
        break;
      case 2:
        memcpy(out, address, 2);  // one 16-bit load
        break;
      case 8:
        Copy8(address, out);
        break;
      default:
        memcpy(out, address, 4);  // one 32-bit load
        break;
    }
  }
  // The 8-byte value at address into out, read as Load8 reads it. Copied as a whole: returned as
  // a uint64_t, an aligned value would go from its 8-byte load through two 32-bit registers and
  // the stack before it is stored.
  static void Copy8(const void* address, void* out) {
    if (__builtin_expect((reinterpret_cast<uintptr_t>(address) & 7u) == 0, 1)) {
#if defined(__i386__) && defined(__SSE2__)
      // The one 8-byte load the compiler's atomic load makes (movq), stored from where it is.
      using Bits = long long __attribute__((vector_size(16)));
      Bits v;
      __asm__ __volatile__("movq %1, %0" : "=x"(v) : "m"(*static_cast<const char(*)[8]>(address)));
      __asm__ __volatile__("movq %1, %0" : "=m"(*static_cast<char(*)[8]>(out)) : "x"(v));
#else
      Word8 v;
      __atomic_load(static_cast<const Word8*>(address), &v, __ATOMIC_RELAXED);
      memcpy(out, &v, 8);
#endif
      return;
    }
    const uint64_t v = Load8Unaligned(address);
    memcpy(out, &v, 8);
  }
  static uint64_t Load8(const void* address) {
    if ((reinterpret_cast<uintptr_t>(address) & 7u) == 0) {
      Word8 v;
      __atomic_load(static_cast<const Word8*>(address), &v, __ATOMIC_RELAXED);
      return v.value;
    }
    return Load8Unaligned(address);
  }
  // The guarantee for 8-byte values (LREAL, LINT, ULINT, LWORD), on both targets: one at an
  // address that is a multiple of 8 is read indivisibly (an atomic 8-byte load: one 8-byte
  // access on i386, an x87 fildll or an SSE movq; ldrexd on ARMv7), so a value that another
  // task writes with one indivisible store is recorded either old or new, never half of each.
  //
  // One at another address is read by the best scheme there is: the load is repeated until two
  // loads in a row agree (at most four loads). On i386 that load is one 8-byte access (fildll),
  // indivisible as long as the 8 bytes lie within one 64-byte cache line; only a value that
  // straddles a cache line can still be torn there. ARMv7 has no indivisible unaligned 8-byte
  // load: the value is read as two 32-bit halves (each indivisible where the address is a
  // multiple of 4, byte by byte otherwise), and a torn value remains possible when the writer
  // changes it between the halves of both loads in the same way (two or more stores within
  // the few nanoseconds of the two loads), or changes it on every load four times in a row.
  static uint64_t Load8Unaligned(const void* address);

 protected:
  Status createRecording(Record*& record, CyclicProgram& program) override REQUIRES(g_traceMutex);
  Status firstRun() override REQUIRES(g_traceMutex);
  Status collect(Record* record) override;
  void destroyRecord(Record* record) override;

 private:
  // A uint64_t is only 4-byte aligned on i386, so an atomic load through a uint64_t pointer may
  // become a call into the atomics library; through this type it is one 8-byte load.
  struct alignas(8) Word8 {
    uint64_t value;
  };

  // Continuous mode: at activation the ring is set to wrap for ever; in every armed cycle all
  // start triggers are evaluated and their firings queued. false when the record was removed
  // meanwhile (the run must not touch it again).
  void armLive(TraceApplyHelper* record) REQUIRES(g_traceMutex);
  bool continuousTriggers(TraceApplyHelper* record, uint8_t& recordFlags, uint8_t requests);
  // What the cyclic run publishes for live readers; the continuous mode.
  Trace::LiveRing live_;

  using EntryMap = std::map<const char*, PV*>;
  using EntryList = std::vector<PV*>;
  using TriggerList = std::vector<std::pair<PV*, Trace::Trigger>>;
  using TriggerCheckList = std::vector<TriggerCheck>;

  // Pairs the record's extended microsecond time with epoch ticks (its epoch offset); returns the
  // ticks. At a trigger and at the first row: once per recording or two, out of the cyclic code.
  static int64_t PairClocks(TraceApplyHelper& record);
  // The armed part of a cyclic run, from the time on.
  Status sampleArmed(TraceApplyHelper* record, uint8_t recordFlags, uint8_t requests);
  Status resolveName(PV*& out, const char* name);
  // Decodes the trigger list into checks_, whose capacity must hold one per trigger. After every
  // change of the list: the checks point into it.
  void decodeTriggers() noexcept;

  EntryMap entries_;
  // The entries in the order they were made: the order of the values in a row.
  EntryList entryOrder_;
  TriggerList triggers_;
  TriggerCheckList checks_;
};

static_assert(sizeof(LocalTracer::Descriptor) == 16, "descriptors are four 32-bit words");
// 84 bytes on i386; 88 where 8-byte members are 8-byte aligned (the ARM EABI), which puts 4 bytes
// of padding before usecTime.
static_assert(sizeof(LocalTracer::TraceApplyHelper) == (alignof(uint64_t) == 8 ? 88 : 84), "apply record layout");
static_assert(sizeof(std::atomic<uint8_t>) == 1 && sizeof(std::atomic<uint32_t>) == 4, "plain layouts");

#endif
