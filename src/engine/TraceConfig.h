// One trace recording's configuration and result holder: its optional parameters, the providers
// that record its data points, the recorder state derived from what they report, and the sample
// blocks of its last recording.
#ifndef OVTRACE_ENGINE_TRACECONFIG_H
#define OVTRACE_ENGINE_TRACECONFIG_H

#include <stdint.h>

#include <stddef.h>

#include <atomic>
#include <map>

#include "engine/Completeness.h"
#include "engine/ITraceItem.h"
#include "ovtrace/OvTrace.h"

namespace Trace {
class Trigger;
struct SampleBlock;
struct ProviderKind;
}  // namespace Trace

// Range checks of the optional parameters, independent of any configuration.
namespace TraceParams {

// Seconds; a trigger offset must lie above it.
float LowerTriggerOffsetBound();

// Checks v for parameter p on its own and gives the value to store: 0, or 0x81600002 for a value
// out of range, 0x81600018 for a parameter that cannot be set. Sample times come back rounded to
// a multiple of 5 us. The checks that relate total time and trigger offset are TraceConfig's.
Status Validate(OvTraceConfigParamEnum p, float v, float& stored);

}  // namespace TraceParams

namespace ovtrace {
// The lower trigger-offset bound, set up with the module's static objects.
void TraceParamsStaticConstruct();
void TraceParamsStaticDestroy();
}  // namespace ovtrace

class TraceConfig : public ITraceItem {
 public:
  class IProvider;

  static constexpr unsigned int kClassId = 0x193F0446u;

  // Bits of flags().
  static constexpr uint8_t kActivated = 0x01;  // a recording was started by activateTrace
  static constexpr uint8_t kTriggered = 0x02;
  static constexpr uint8_t kEnded = 0x04;
  static constexpr uint8_t kDataAvailable = 0x08;

  // Provider slots; which provider has which comes from its registration.
  static constexpr unsigned kSlotCount = 4;

  // activateTrace polls busy providers at this interval, for at most the wait limit.
  static constexpr uint32_t kApplyPollUsec = 200;
  static constexpr uint32_t kApplyWaitLimitUsec = 10000000;

  // A new configuration with count 1, or null when memory is short. A null or empty name
  // becomes "TraceConfig".
  static TraceConfig* CreateObject(const char* name);
  // The live configuration that an Ident names, or null when the Ident fails the validity test.
  // Takes no reference.
  static TraceConfig* FromIdent(uint32_t ident);

  bool isClassOrDerived(unsigned int classId) const override;
  long acquire() override;
  long release() override;
  // The count of references; 0 or below once the configuration is on its way out.
  long references() const { return refCount_.value(); }

  // The parameter operations take the trace mutex: PLC tasks change parameters while the
  // background task reads them for an activation.
  // 1 and the value when p is set, else 0 with value unchanged.
  int getConfigParam(OvTraceConfigParamEnum p, float& value) const;
  Status setConfigParam(OvTraceConfigParamEnum p, float value);
  // Total recording time and trigger offset as one change: both or neither.
  Status setRecordTiming(float totalTime, float triggerOffset);
  // Back to task class 1 and drive sample factor 32; 0xC1600001 leaves the map as it was.
  Status resetParameterList();

  // The provider that handles a data-point name, created on first use.
  Status determineProvider(IProvider*& provider, const char* name);
  static bool HasDrivoxPrefix(const char* name);
  static bool HasDynDpPrefix(const char* name);
  // The name starts with '*', its second character equals the prefix's exactly and its first
  // strlen(prefix) characters equal the prefix ignoring case.
  static bool HasEqualExternPrefix(const char* name, const char* prefix);
  // 0 when the name has the data-point syntax, else 0x81600002 (null) or 0x81600012.
  static Status CheckDataPointSyntax(const char* name);

  // Takes ownership of the block and appends it; the trace mutex is taken here.
  void addSampleBlock(Trace::SampleBlock* block);
  // Also drops the completeness figures.
  void removeAllSamples();

  // The completeness figures of the last recording, one per provider (the variable tracer, each
  // drive axis), in the order their results were taken. A provider adds its figures before it
  // reports its data available. They are kept in the configuration itself, so that taking a
  // result allocates nothing more; figures beyond kCompletenessMax are left out.
  static constexpr size_t kCompletenessMax = 16;
  void addCompleteness(const Trace::Completeness& figures);
  size_t completenessCount() const;
  // Figures i into out; false when there are none.
  bool completeness(size_t i, Trace::Completeness& out) const;

  Status activateTrace();
  Status forceStart();
  Status forceStop();

  // Combines a provider's report (sender null: the configuration itself) into the recorder
  // state and passes it on to the other providers. The caller holds the trace mutex.
  void updateState(IProvider* sender, OvTraceRecorderStateEnum state) REQUIRES(g_traceMutex);

  OvTraceRecorderStateEnum state() const { return state_.load(std::memory_order_acquire); }
  uint8_t flags() const { return flags_.load(std::memory_order_acquire); }
  bool isActivated() const { return (flags() & kActivated) != 0; }
  bool isTriggered() const { return (flags() & kTriggered) != 0; }
  bool isEnded() const { return (flags() & kEnded) != 0; }
  bool isDataAvailable() const { return (flags() & kDataAvailable) != 0; }
  // Head of the sample-block list; the blocks stay until the next activation or destruction.
  // Readers outside the trace mutex walk it with SampleBlock::nextBlock().
  const Trace::SampleBlock* samples() const { return samples_.load(std::memory_order_acquire); }
  // Epoch ticks of the recording's trigger as taken from its blocks; 0 when none.
  int64_t triggerTime() const { return triggerTime_.load(std::memory_order_relaxed); }

  // Sample readers: a task that reads the sample blocks outside the trace mutex holds a reader
  // for as long as it reads them (the read-records block within one call, the CSV writer task
  // for a whole request, with a reference on the configuration besides). While a reader is held,
  // activateTrace refuses with 0x81600010 instead of freeing the blocks, and the destruction
  // waits for the reader to leave. acquireSampleReader is false only while an activation or the
  // destruction discards the blocks. Lock-free, usable from cyclic tasks.
  bool acquireSampleReader();
  void releaseSampleReader();
  int32_t sampleReaderCount() const { return sampleReaders_.load(std::memory_order_acquire); }
  IProvider* provider(unsigned slot) const { return slot < kSlotCount ? providers_[slot] : nullptr; }

  // Test hook: shortens the activation wait limit; 0 restores kApplyWaitLimitUsec.
  static void SetApplyWaitLimitUsec(uint32_t usec);

 protected:
  template <class Item, class... Args>
  friend Item* CreateTraceItem(Args&&... args);
  explicit TraceConfig(const char* name);
  ~TraceConfig() override;

  // Puts a provider into an empty slot; the configuration takes over its reference. Used by
  // determineProvider and by test doubles.
  bool attachProvider(unsigned slot, IProvider* provider);
  void setState(OvTraceRecorderStateEnum s) { state_.store(s, std::memory_order_release); }
  // One atomic change of the flags byte.
  void changeFlags(uint8_t set, uint8_t clear);

 private:
  using ParamMap = std::map<OvTraceConfigParamEnum, float>;

  Status storeParam(OvTraceConfigParamEnum p, float value) REQUIRES(g_traceMutex);
  Status providerFor(const Trace::ProviderKind& kind, IProvider*& provider);

  TraceItemRefCount refCount_;
  std::atomic<OvTraceRecorderStateEnum> state_;
  std::atomic<uint8_t> flags_;
  ParamMap params_ GUARDED_BY(g_traceMutex);
  IProvider* providers_[kSlotCount];
  std::atomic<Trace::SampleBlock*> samples_;
  Trace::SampleBlock* lastSample_;    // the list's tail, so that appending does not walk it
  std::atomic<int64_t> triggerTime_;  // read without the mutex: one indivisible 8-byte access
  static_assert(alignof(std::atomic<int64_t>) == 8, "aligned, so one locked instruction reads it");
  // Number of sample readers; kSamplesDiscarding while the blocks are being freed.
  std::atomic<int32_t> sampleReaders_;
  static constexpr int32_t kSamplesDiscarding = INT32_MIN;
  Trace::Completeness completeness_[kCompletenessMax] GUARDED_BY(g_traceMutex);
  size_t completenessCount_ GUARDED_BY(g_traceMutex);
};

// Common base of the providers that record a configuration's data points. A provider reports its
// progress through reportState; the configuration passes every report to the other providers
// through signalState. While state queueing is on (during activation) the base keeps incoming
// signals in a fixed-size queue and hands them to do_signalState, oldest first, when queueing
// ends; outside queueing they go to do_signalState at once.
class TraceConfig::IProvider : public ITraceItem {
 public:
  static constexpr unsigned int kClassId = 0x5E26084Eu;
  // More signals than can arrive during one activation.
  static constexpr unsigned kStateQueueCapacity = 32;

  // A new provider owned by the configuration (count 1), or null.
  static IProvider* CreateLocalTracer(TraceConfig& owner);
  static IProvider* CreateDrivoxTracer(TraceConfig& owner);

  bool isClassOrDerived(unsigned int classId) const override;
  long acquire() override;
  long release() override;

  // Detaches the provider from its owner; gives up the owner's reference when asked to.
  virtual void shutdownChild(bool releaseReference);
  // Another provider's (or, for a null sender, the configuration's) state. The base ignores
  // PROCESS_DATA and DATA_AVAILABLE of another provider, queues while queueing is on, and
  // otherwise calls do_signalState.
  virtual void signalState(IProvider* sender, OvTraceRecorderStateEnum state);
  // 0, 0x41600014 when the data point is already there, or a failure.
  virtual Status addDataPoint(const char* name) = 0;
  virtual Status addStartTrigger(const char* name, const Trace::Trigger& trigger) = 0;
  // 0 when applied at once, 0x9000FFFF when applying goes on, negative on failure.
  virtual Status applyConfig() = 0;
  // After 0x9000FFFF from applyConfig: 0x9000FFFF while still applying, 0 when done, negative
  // on failure.
  virtual Status checkTrace() const = 0;
  // 0x81600017 when the data point is not there.
  virtual Status removeDataPoint(const char* name) = 0;
  virtual Status removeStartTrigger(const char* name, const Trace::Trigger& trigger) = 0;
  virtual void enterStateQueueing();
  // Acts on the queued signals, oldest first, then stops queueing.
  virtual void leaveStateQueueing();

  OvTraceRecorderStateEnum state() const { return state_.load(std::memory_order_acquire); }
  OvTraceRecorderStateEnum lastReported() const { return lastReported_.load(std::memory_order_acquire); }
  TraceConfig* owner() const { return owner_.load(std::memory_order_acquire); }
  bool isStateQueueing() const { return queueing_.load(std::memory_order_acquire); }

 protected:
  IProvider(TraceConfig& owner, const char* name);
  ~IProvider() override;

  // Sets the own state and, when it differs from the last reported one and an owner is
  // attached, passes it to the owner. Takes the trace mutex.
  void reportState(OvTraceRecorderStateEnum state);
  // The owner with a reference for the caller (who releases it), or null when there is none or
  // it is being destroyed.
  TraceConfig* acquireOwner() const;
  // Sets the own state without telling the owner.
  void setState(OvTraceRecorderStateEnum state) { state_.store(state, std::memory_order_release); }
  // The provider's reaction to a signal; the base does nothing.
  virtual void do_signalState(IProvider* sender, OvTraceRecorderStateEnum state);

 private:
  struct QueuedSignal {
    IProvider* sender;
    OvTraceRecorderStateEnum state;
  };

  std::atomic<TraceConfig*> owner_;
  TraceItemRefCount refCount_;
  std::atomic<OvTraceRecorderStateEnum> state_;
  std::atomic<OvTraceRecorderStateEnum> lastReported_;
  // Queue state is changed under the trace mutex only; the cyclic reporters append to it.
  std::atomic<bool> queueing_;
  QueuedSignal queue_[kStateQueueCapacity] GUARDED_BY(g_traceMutex);
  unsigned queueHead_ GUARDED_BY(g_traceMutex);
  unsigned queueCount_ GUARDED_BY(g_traceMutex);
};

#endif
