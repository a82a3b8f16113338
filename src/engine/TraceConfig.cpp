#include "engine/TraceConfig.h"

#include "engine/ProviderRegistry.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <new>

#include <rtapi/rt_api.h>
#include "engine/SampleBlock.h"
#include "platform/EventLog.h"

namespace {

// Seconds. Kept as a module-wide value so that the module's static construction sets it.
constexpr float kLowerTriggerOffsetBound = -1000000.0f;
float LowerOffsetBound = kLowerTriggerOffsetBound;

std::atomic<uint32_t> ApplyWaitLimitUsec{TraceConfig::kApplyWaitLimitUsec};

constexpr const char* kDrivoxPrefix = "*DVX:";
constexpr const char* kDynDpPrefix = "*DDP:";
constexpr const char* kTrackPrefix = "*TRK:";
constexpr const char* kDefaultName = "TraceConfig";

// Relies on the failure states being contiguous in the enumeration.
bool IsFailureState(int s) { return s >= CONFIGURE_FAILED && s <= RECORD_FAILURE; }

char ToLowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsPartChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '[' || c == ']';
}

// Length of the separator at s: "::" before ':', so that three colons leave an empty part.
unsigned SeparatorLength(const char* s) {
  if (s[0] == '.') return 1;
  if (s[0] == ':') return s[1] == ':' ? 2 : 1;
  return 0;
}

// v in [low, high], integral; the truncation is safe once the range holds.
bool IsIntegralIn(float v, float low, float high) {
  // Written as a negated test so that NaN, for which both comparisons are false, is refused before
  // the cast.
  if (!(v >= low && v <= high)) return false;
  return static_cast<float>(static_cast<int32_t>(v)) == v;
}

int32_t ValidateSampleTime(float v, float& stored) {
  if (v == 0.0f) {
    stored = v;
    return OVTRACE_S_OK;
  }
  if (!(v >= 0.00005f && v <= 100000.0f)) return OVTRACE_E_INVALID_ARGUMENT;
  stored = static_cast<float>(floor(0.5 + static_cast<double>(v) * 200000.0) / 200000.0);
  return OVTRACE_S_OK;
}

}  // namespace

// ---- TraceParams ----------------------------------------------------------------------------

float TraceParams::LowerTriggerOffsetBound() { return LowerOffsetBound; }

Status TraceParams::Validate(OvTraceConfigParamEnum p, float v, float& stored) {
  switch (static_cast<int32_t>(p)) {
    case ovTRACE_PV_TASK_CLASS:
      if (!IsIntegralIn(v, 1.0f, 8.0f)) return OVTRACE_E_INVALID_ARGUMENT;
      break;
    case ovTRACE_DRIVOX_SAMPLE_FACTOR:
      if (!IsIntegralIn(v, 1.0f, 65536.0f)) return OVTRACE_E_INVALID_ARGUMENT;
      break;
    case ovTRACE_TOTAL_RECORDING_TIME:
      if (!(v >= 0.001f && v < 1000000.0f)) return OVTRACE_E_INVALID_ARGUMENT;
      break;
    case ovTRACE_TRIGGER_OFFSET_TIME:
      if (!(v > LowerOffsetBound && v < 1000000.0f)) return OVTRACE_E_INVALID_ARGUMENT;
      break;
    case ovTRACE_PLC_SAMPLE_TIME:
    case ovTRACE_DRIVOX_SAMPLE_TIME:
      return ValidateSampleTime(v, stored);
    // Continuous recording: 0 switches each setting off.
    case ovTRACE_CONTINUOUS:
      if (v != 0.0f && v != 1.0f) return OVTRACE_E_INVALID_ARGUMENT;
      break;
    case ovTRACE_FILE_ROTATE_SIZE:
      if (v != 0.0f && !(v >= 0.01f && v <= 4000.0f)) return OVTRACE_E_INVALID_ARGUMENT;
      break;
    case ovTRACE_FILE_ROTATE_TIME:
      if (v != 0.0f && !(v >= 1.0f && v <= 999999.0f)) return OVTRACE_E_INVALID_ARGUMENT;
      break;
    case ovTRACE_FILE_KEEP_COUNT:
      if (!IsIntegralIn(v, 0.0f, 1000000.0f)) return OVTRACE_E_INVALID_ARGUMENT;
      break;
    case ovTRACE_FILE_KEEP_SIZE:
      if (v != 0.0f && !(v >= 0.01f && v <= 10000000.0f)) return OVTRACE_E_INVALID_ARGUMENT;
      break;
    default:
      return OVTRACE_E_NOT_AVAILABLE;
  }
  stored = v;
  return OVTRACE_S_OK;
}

void ovtrace::TraceParamsStaticConstruct() { LowerOffsetBound = kLowerTriggerOffsetBound; }

void ovtrace::TraceParamsStaticDestroy() {}

// ---- TraceConfig: life --------------------------------------------------------------------

TraceConfig* TraceConfig::CreateObject(const char* name) {
  if (name == nullptr || name[0] == '\0') name = kDefaultName;
  return CreateTraceItem<TraceConfig>(name);
}

Status TraceConfig::setFileTarget(const char* device, const char* baseName, char separator, char decimalMark) {
  TraceMutexLock lock;
  if (isActivated()) return OVTRACE_E_RECORDER_STATE;
  if (fileTarget_ == nullptr) {
    fileTarget_ = new (std::nothrow) FileTarget();
    if (fileTarget_ == nullptr) return OVTRACE_E_NO_MEMORY;
  }
  snprintf(fileTarget_->device, sizeof fileTarget_->device, "%s", device != nullptr ? device : "");
  snprintf(fileTarget_->baseName, sizeof fileTarget_->baseName, "%s", baseName != nullptr ? baseName : "");
  fileTarget_->separator = separator;
  fileTarget_->decimalMark = decimalMark;
  return OVTRACE_S_OK;
}

bool TraceConfig::fileTarget(FileTarget& out) const {
  TraceMutexLock lock;
  if (fileTarget_ == nullptr) return false;
  out = *fileTarget_;
  return true;
}

TraceConfig* TraceConfig::FromIdent(uint32_t ident) {
  return static_cast<TraceConfig*>(ITraceItem::FromIdent(ident, kClassId));
}

TraceConfig::TraceConfig(const char* name)
    : ITraceItem(name),
      refCount_(1),
      state_(NOT_CONFIGURED),
      flags_(0),
      providers_{},
      samples_(nullptr),
      lastSample_(nullptr),
      triggerTime_(0),
      sampleReaders_(0),
      completeness_{},
      completenessCount_(0) {
  if (resetParameterList() != OVTRACE_S_OK) throw std::bad_alloc();
}

TraceConfig::~TraceConfig() {
  refCount_.poison();
  // Held for the detach only, so that a provider that reports meanwhile sees either its owner
  // alive or no owner. A provider whose last reference goes with it is destroyed after, without
  // the mutex: with its entries, and a ring it may still hold.
  IProvider* detached[kSlotCount] = {};
  {
    TraceMutexLock lock;
    delete fileTarget_;
    fileTarget_ = nullptr;
    for (unsigned slot = kSlotCount; slot-- > 0;) {
      IProvider* p = providers_[slot];
      providers_[slot] = nullptr;
      if (p == nullptr || p->owner() != this) continue;
      // A provider already on its way out (no count left) is only detached.
      const bool alive = p->acquire() > 1;
      if (alive) detached[slot] = p;
      p->shutdownChild(alive);
    }
  }
  for (unsigned slot = kSlotCount; slot-- > 0;) {
    if (detached[slot] != nullptr) detached[slot]->release();
  }
  // Readers without a reference (the read-records block, within one call) take their reader
  // under the trace mutex while the configuration is still tracked; once the gate is closed
  // here none can start.
  for (;;) {
    {
      TraceMutexLock lock;
      int32_t idle = 0;
      if (sampleReaders_.compare_exchange_strong(idle, kSamplesDiscarding)) break;
    }
    RtkSleepTaskUsec(kApplyPollUsec);
  }
  removeAllSamples();
}

bool TraceConfig::isClassOrDerived(unsigned int classId) const { return classId == 0 || classId == kClassId; }

long TraceConfig::acquire() { return refCount_.acquire(); }

long TraceConfig::release() { return refCount_.release(this); }

// ---- Parameters -----------------------------------------------------------------------------

int TraceConfig::getConfigParam(OvTraceConfigParamEnum p, float& value) const {
  TraceMutexLock lock;
  const auto it = params_.find(p);
  // A parameter that was not set leaves value untouched, so callers have to test the result first.
  if (it == params_.end()) return 0;
  value = it->second;
  return 1;
}

Status TraceConfig::storeParam(OvTraceConfigParamEnum p, float value) {
  try {
    params_[p] = value;
  } catch (const std::bad_alloc&) {
    return OVTRACE_E_NO_MEMORY;
  }
  return OVTRACE_S_OK;
}

Status TraceConfig::setConfigParam(OvTraceConfigParamEnum p, float value) {
  // The timing and parameter blocks write from the PLC task while the background task may be
  // reading the map for an activation.
  TraceMutexLock lock;
  if (isActivated()) return OVTRACE_E_RECORDER_STATE;
  const int32_t key = static_cast<int32_t>(p);
  if (key < 1 || (key > 11 && key < ovTRACE_CONTINUOUS) || key > ovTRACE_FILE_KEEP_SIZE) return OVTRACE_E_NOT_AVAILABLE;
  float stored = value;
  const int32_t checked = TraceParams::Validate(p, value, stored);
  if (checked != OVTRACE_S_OK) return checked;
  float other = 0.0f;
  if (p == ovTRACE_TOTAL_RECORDING_TIME) {
    if (getConfigParam(ovTRACE_TRIGGER_OFFSET_TIME, other) && other < 0.0f && -other > value)
      return OVTRACE_E_INVALID_ARGUMENT;
  } else if (p == ovTRACE_TRIGGER_OFFSET_TIME) {
    if (value < 0.0f && getConfigParam(ovTRACE_TOTAL_RECORDING_TIME, other) && -value > other)
      return OVTRACE_E_INVALID_ARGUMENT;
  }
  return storeParam(p, stored);
}

Status TraceConfig::setRecordTiming(float totalTime, float triggerOffset) {
  TraceMutexLock lock;
  if (isActivated()) return OVTRACE_E_RECORDER_STATE;
  ParamMap saved;
  try {
    saved = params_;
  } catch (const std::bad_alloc&) {
    return OVTRACE_E_NO_MEMORY;
  }
  // The offset goes in unchecked first, so that the total time is checked against the new one.
  int32_t result = storeParam(ovTRACE_TRIGGER_OFFSET_TIME, triggerOffset);
  // Going from 10 s and -8 s to 5 s and -3 s, the total of 5 would fail against the old -8. The
  // call after this one puts the offset through its own checks.
  if (result >= 0) result = setConfigParam(ovTRACE_TOTAL_RECORDING_TIME, totalTime);
  if (result >= 0) result = setConfigParam(ovTRACE_TRIGGER_OFFSET_TIME, triggerOffset);
  // Swapping back needs no memory, so either both values change or neither does.
  if (result < 0) params_.swap(saved);
  return result;
}

Status TraceConfig::resetParameterList() {
  TraceMutexLock lock;
  try {
    // Built aside and swapped in, so that running out of memory leaves the old parameters in
    // place. Parameters other than these two are unset afterwards.
    ParamMap fresh;
    fresh.emplace(ovTRACE_PV_TASK_CLASS, 1.0f);
    fresh.emplace(ovTRACE_DRIVOX_SAMPLE_FACTOR, 32.0f);
    params_.swap(fresh);
  } catch (const std::bad_alloc&) {
    return OVTRACE_E_NO_MEMORY;
  }
  return OVTRACE_S_OK;
}

// ---- Data-point names and providers ---------------------------------------------------------

bool TraceConfig::HasEqualExternPrefix(const char* name, const char* prefix) {
  if (name == nullptr || prefix == nullptr || name[0] != '*' || prefix[0] == '\0' || name[1] != prefix[1]) return false;
  for (size_t i = 0; prefix[i] != '\0'; ++i) {
    if (ToLowerAscii(name[i]) != ToLowerAscii(prefix[i])) return false;
  }
  return true;
}

bool TraceConfig::HasDrivoxPrefix(const char* name) { return HasEqualExternPrefix(name, kDrivoxPrefix); }

bool TraceConfig::HasDynDpPrefix(const char* name) {
  return HasEqualExternPrefix(name, kDynDpPrefix) || HasEqualExternPrefix(name, kTrackPrefix);
}

// Accepts parts joined by separators: "*DDP:Axis.Pos[3]" has the parts DDP, Axis and Pos[3]. An
// unknown prefix still passes here; the provider registry decides about that.
Status TraceConfig::CheckDataPointSyntax(const char* name) {
  if (name == nullptr) return OVTRACE_E_INVALID_ARGUMENT;
  const char* s = name;
  if (*s == '*') ++s;
  s += SeparatorLength(s);  // a leading "::" names the global scope
  for (;;) {
    const char* part = s;
    while (IsPartChar(*s)) ++s;
    // An empty part: "", "a..b" and "a." all end here.
    if (s == part) return OVTRACE_E_UNKNOWN_DATAPOINT;
    if (*s == '\0') return OVTRACE_S_OK;
    const unsigned separator = SeparatorLength(s);
    if (separator == 0) return OVTRACE_E_UNKNOWN_DATAPOINT;
    s += separator;
  }
}

// On success the slot keeps the caller's reference to the provider, which shutdownChild gives back
// later; on failure the caller still has it.
bool TraceConfig::attachProvider(unsigned slot, IProvider* provider) {
  if (slot >= kSlotCount || provider == nullptr) return false;
  TraceMutexLock lock;
  if (providers_[slot] != nullptr) return false;
  providers_[slot] = provider;
  return true;
}

Status TraceConfig::providerFor(const Trace::ProviderKind& kind, IProvider*& provider) {
  if (kind.slot >= kSlotCount) return OVTRACE_E_INTERNAL;
  if (providers_[kind.slot] == nullptr) {
    IProvider* created = kind.create(*this);
    if (created == nullptr) return OVTRACE_E_NO_MEMORY;
    // Another task may have filled the slot meanwhile: its provider is kept, this one goes.
    if (!attachProvider(kind.slot, created)) created->shutdownChild(true);
  }
  provider = providers_[kind.slot];
  return OVTRACE_S_OK;
}

Status TraceConfig::determineProvider(IProvider*& provider, const char* name) {
  provider = nullptr;
  const int32_t syntax = CheckDataPointSyntax(name);
  if (syntax != OVTRACE_S_OK) return syntax;
  const Trace::ProviderKind* kind = Trace::ProviderFor(name);
  if (kind == nullptr) return OVTRACE_E_UNKNOWN_PREFIX;
  return providerFor(*kind, provider);
}

// ---- Sample blocks --------------------------------------------------------------------------

void TraceConfig::addSampleBlock(Trace::SampleBlock* block) {
  TraceMutexLock lock;
  if (block == nullptr) return;
  block->next.store(nullptr, std::memory_order_relaxed);
  // Readers walk the list without the mutex: a block is complete before it becomes reachable.
  const int64_t trigger = triggerTime_.load(std::memory_order_relaxed);
  if (trigger == 0 || (block->triggerTime != 0 && block->triggerTime < trigger))
    triggerTime_.store(block->triggerTime, std::memory_order_relaxed);
  if (samples_.load(std::memory_order_relaxed) == nullptr)
    samples_.store(block, std::memory_order_release);
  else
    lastSample_->next.store(block, std::memory_order_release);
  lastSample_ = block;
}

bool TraceConfig::acquireSampleReader() {
  int32_t n = sampleReaders_.load(std::memory_order_relaxed);
  do {
    // A failed exchange reloads n, so a gate that was closed in between is noticed on the next
    // round.
    if (n < 0) return false;
  } while (!sampleReaders_.compare_exchange_weak(n, n + 1, std::memory_order_acquire, std::memory_order_relaxed));
  return true;
}

// Release order pairs with the acquire in activateTrace: the reader's accesses are finished before
// blocks are freed.
void TraceConfig::releaseSampleReader() { sampleReaders_.fetch_sub(1, std::memory_order_release); }

void TraceConfig::removeAllSamples() {
  Trace::SampleBlock* head;
  {
    TraceMutexLock lock;
    head = samples_.exchange(nullptr, std::memory_order_acq_rel);
    lastSample_ = nullptr;
    completenessCount_ = 0;
  }
  Trace::SampleBlock::FreeList(head);
}

void TraceConfig::addCompleteness(const Trace::Completeness& figures) {
  TraceMutexLock lock;
  if (completenessCount_ < kCompletenessMax) completeness_[completenessCount_++] = figures;
}

size_t TraceConfig::completenessCount() const {
  TraceMutexLock lock;
  return completenessCount_;
}

bool TraceConfig::completeness(size_t i, Trace::Completeness& out) const {
  TraceMutexLock lock;
  if (i >= completenessCount_) return false;
  out = completeness_[i];
  return true;
}

// ---- Recording ------------------------------------------------------------------------------

void TraceConfig::SetApplyWaitLimitUsec(uint32_t usec) {
  ApplyWaitLimitUsec.store(usec != 0 ? usec : kApplyWaitLimitUsec);
}

Status TraceConfig::activateTrace() {
  // A failure state is final: its reports are ignored, so a new recording would run unseen.
  if (IsFailureState(state())) return OVTRACE_E_RECORDER_STATE;

  bool marked[kSlotCount] = {};
  bool anyMarked = false;
  for (unsigned slot = 0; slot < kSlotCount; ++slot) {
    IProvider* p = providers_[slot];
    if (p == nullptr) continue;
    const OvTraceRecorderStateEnum s = p->state();
    // Providers ready for a new run are marked and unconfigured ones are left out; one in any
    // later state refuses the activation before anything has changed.
    if (s == READY_TO_APPLY || s == DATA_AVAILABLE || s == RECORD_ABORTED) {
      marked[slot] = anyMarked = true;
    } else if (s > NOT_CONFIGURED) {
      return OVTRACE_E_RECORDER_STATE;
    }
  }

  // Blocks are never freed under a reader: with one held the activation is refused, and none can
  // start while the gate is closed.
  int32_t idle = 0;
  if (!sampleReaders_.compare_exchange_strong(idle, kSamplesDiscarding, std::memory_order_acquire))
    return OVTRACE_E_RECORDER_STATE;
  removeAllSamples();
  triggerTime_.store(0, std::memory_order_relaxed);
  sampleReaders_.store(0, std::memory_order_release);
  // The dropped blocks were the data that the flag announced.
  changeFlags(0, kDataAvailable);
  for (unsigned slot = 0; slot < kSlotCount; ++slot) {
    // Queueing starts for every marked provider before the first one applies, so that a signal
    // caused by one does not reach another halfway through.
    if (marked[slot]) providers_[slot]->enterStateQueueing();
  }

  int32_t result = OVTRACE_E_NOTHING_TO_RECORD;
  bool busy[kSlotCount] = {};
  bool anyBusy = false;
  if (anyMarked) {
    for (unsigned slot = 0; slot < kSlotCount; ++slot) {
      if (!marked[slot]) continue;
      result = providers_[slot]->applyConfig();
      // Busy means not finished yet and is polled below. A real failure keeps the remaining
      // providers from applying, but those already busy are still waited for.
      if (result == OVTRACE_E_BUSY) {
        busy[slot] = anyBusy = true;
      } else if (result < 0) {
        break;
      }
    }
  }

  // Bounded, so that a provider that never finishes does not hold the caller for ever.
  const uint32_t polls = ApplyWaitLimitUsec.load() / kApplyPollUsec;
  bool timedOut = false;
  for (uint32_t n = 0; anyBusy; ++n) {
    if (n >= polls) {
      timedOut = true;
      break;
    }
    RtkSleepTaskUsec(kApplyPollUsec);
    anyBusy = false;
    for (unsigned slot = 0; slot < kSlotCount; ++slot) {
      if (!busy[slot]) continue;
      const int32_t r = providers_[slot]->checkTrace();
      if (r == OVTRACE_E_BUSY) {
        anyBusy = true;
      } else {
        busy[slot] = false;
      }
      // The first real failure is kept; a success or a busy status is replaced by the newest
      // answer.
      if (result >= 0 || result == OVTRACE_E_BUSY) result = r;
    }
  }

  if (timedOut) {
    LogTraceEvent(OVTRACE_E_INTERNAL, "Applying trace-configuration timed out after %lu ms",
                  static_cast<unsigned long>(ApplyWaitLimitUsec.load() / 1000));
    // Queued now, acted on when queueing ends below.
    for (unsigned slot = 0; slot < kSlotCount; ++slot) {
      if (busy[slot]) providers_[slot]->signalState(nullptr, RECORD_ABORTED);
    }
    result = OVTRACE_E_INTERNAL;
  }

  for (unsigned slot = 0; slot < kSlotCount; ++slot) {
    // Runs after success and failure alike, since a provider left in queueing would hold back its
    // later signals.
    if (providers_[slot] != nullptr) providers_[slot]->leaveStateQueueing();
  }

  if (timedOut) {
    TraceMutexLock lock;
    // Comes after the queues are emptied, so the busy providers act on the abort first; it does
    // nothing if a failure state was already reached by then.
    updateState(nullptr, CONFIGURE_FAILED);
  } else if (result >= 0) {
    changeFlags(kActivated, 0);
  }
  return result;
}

Status TraceConfig::forceStart() {
  TraceMutexLock lock;
  if (!isActivated() || state() != WAIT_START_TRIGGER) return OVTRACE_E_RECORDER_STATE;
  updateState(nullptr, WAIT_STOP_EVENT);
  return OVTRACE_S_OK;
}

Status TraceConfig::forceStop() {
  TraceMutexLock lock;
  if (!isActivated() || state() != WAIT_STOP_EVENT) return OVTRACE_E_RECORDER_STATE;
  // The null sender matters: signalState drops a PROCESS_DATA that comes from another provider.
  // The configuration's own state moves only once no provider is still recording.
  updateState(nullptr, PROCESS_DATA);
  return OVTRACE_S_OK;
}

void TraceConfig::changeFlags(uint8_t set, uint8_t clear) {
  uint8_t old = flags_.load();
  // Repeats until no other task changed the flags in between; a bit in both masks ends up set.
  while (!flags_.compare_exchange_weak(old, static_cast<uint8_t>((old & ~clear) | set))) {
  }
}

void TraceConfig::updateState(IProvider* sender, OvTraceRecorderStateEnum s) {
  const OvTraceRecorderStateEnum cs = state();
  // A repeated state and anything after a failure stop here and are not passed on to the providers
  // either.
  if (s == cs || IsFailureState(cs)) return;

  switch (s) {
    case PROCESS_DATA:
    case DATA_AVAILABLE: {
      // With one provider at DATA_AVAILABLE and another still at WAIT_STOP_EVENT, nothing changes
      // here. When the second reaches PROCESS_DATA the configuration follows, and it becomes
      // DATA_AVAILABLE when the second does. Providers not beyond READY_TO_APPLY do not hold this
      // up.
      bool over = true;
      bool anyProcessing = false;
      for (IProvider* p : providers_) {
        if (p == nullptr) continue;
        const OvTraceRecorderStateEnum ps = p->state();
        if (ps == PROCESS_DATA) anyProcessing = true;
        if (!(ps <= READY_TO_APPLY || ps == PROCESS_DATA || ps == DATA_AVAILABLE)) over = false;
      }
      if (over) {
        const bool available = s == DATA_AVAILABLE && !anyProcessing;
        setState(available ? DATA_AVAILABLE : PROCESS_DATA);
        changeFlags(static_cast<uint8_t>(kTriggered | kEnded | (available ? kDataAvailable : 0)),
                    available ? 0 : kDataAvailable);
      }
      break;
    }
    case WAIT_STOP_EVENT:
      setState(WAIT_STOP_EVENT);
      changeFlags(kTriggered, kEnded | kDataAvailable);
      break;
    case READY_TO_APPLY:
    case CONFIG_PROCESSING:
      if (s > cs) setState(s);
      break;
    case CONFIG_APPLIED:
    case WAIT_START_TRIGGER: {
      // Only as far as the slowest active provider, and never back.
      OvTraceRecorderStateEnum lowest = s;
      for (IProvider* p : providers_) {
        if (p == nullptr || p == sender) continue;
        const OvTraceRecorderStateEnum ps = p->state();
        // Depends on the numeric order of the states. Providers not beyond READY_TO_APPLY take no
        // part in this recording and hold nothing back.
        if (ps > READY_TO_APPLY && ps < lowest) lowest = ps;
      }
      if (lowest > cs) setState(lowest);
      break;
    }
    case CONFIGURE_FAILED:
    case RECORD_ABORTED:
    case RECORD_FAILURE:
      // No agreement is needed: one provider's failure ends the recording for the whole
      // configuration and withdraws the data flag.
      setState(s);
      changeFlags(kEnded, kDataAvailable | kActivated);
      break;
    default:
      break;
  }

  // Runs even when the configuration's own state did not move, so the others still learn of the
  // report.
  for (IProvider* p : providers_) {
    if (p != nullptr && p != sender) p->signalState(sender, s);
  }
}

// ---- TraceConfig::IProvider -----------------------------------------------------------------

TraceConfig::IProvider::IProvider(TraceConfig& owner, const char* name)
    : ITraceItem(name),
      owner_(&owner),
      refCount_(1),
      state_(NOT_CONFIGURED),
      lastReported_(NOT_CONFIGURED),
      queueing_(false),
      queue_{},
      queueHead_(0),
      queueCount_(0) {}

TraceConfig::IProvider::~IProvider() {
  refCount_.poison();
  // A provider can go before its configuration (module unload deletes the newest items first):
  // the configuration must not keep a pointer to it.
  TraceMutexLock lock;
  // Null when shutdownChild already cut the link, and then no slot is searched.
  TraceConfig* previous = owner_.exchange(nullptr);
  if (previous != nullptr) {
    for (IProvider*& slot : previous->providers_)
      if (slot == this) slot = nullptr;
  }
}

bool TraceConfig::IProvider::isClassOrDerived(unsigned int classId) const {
  return classId == 0 || classId == kClassId;
}

long TraceConfig::IProvider::acquire() { return refCount_.acquire(); }

long TraceConfig::IProvider::release() { return refCount_.release(this); }

void TraceConfig::IProvider::shutdownChild(bool releaseReference) {
  // The exchange lets only one caller see the owner, so the configuration's reference is given
  // back once at most. release may delete this object, so nothing may follow it.
  TraceConfig* previous = owner_.exchange(nullptr);
  if (previous != nullptr && releaseReference && refCount_.value() >= 1) release();
}

TraceConfig* TraceConfig::IProvider::acquireOwner() const {
  // A configuration is deleted under the trace mutex once its count has reached 0; a count that
  // was 0 must not be revived (nor given back, which would delete it twice).
  TraceMutexLock lock;
  TraceConfig* o = owner();
  // acquire returns the new count: 1 means it was 0 and the configuration is already going away. A
  // caller that gets a pointer has to release it.
  return o != nullptr && o->acquire() > 1 ? o : nullptr;
}

void TraceConfig::IProvider::reportState(OvTraceRecorderStateEnum s) {
  TraceMutexLock lock;
  // Set before the owner is told, because updateState reads the state back from the providers.
  setState(s);
  TraceConfig* o = owner();
  if (s != lastReported() && o != nullptr) {
    // Noted before the call, so that a report of the same state during it is not passed on twice.
    lastReported_.store(s);
    o->updateState(this, s);
  }
}

void TraceConfig::IProvider::signalState(IProvider* sender, OvTraceRecorderStateEnum s) {
  // Another provider's end does not end this recording.
  if (sender != nullptr && (s == PROCESS_DATA || s == DATA_AVAILABLE)) return;
  {
    TraceMutexLock lock;
    if (queueing_.load() && queueCount_ < kStateQueueCapacity) {
      // A ring: with a capacity of 4, head 3 and count 2, the signal would go to index 1.
      queue_[(queueHead_ + queueCount_) % kStateQueueCapacity] = QueuedSignal{sender, s};
      ++queueCount_;
      return;
    }
  }
  // Also the rare signal that finds the queue full: acted on early rather than lost.
  do_signalState(sender, s);
}

void TraceConfig::IProvider::enterStateQueueing() {
  TraceMutexLock lock;
  queueing_.store(true);
}

void TraceConfig::IProvider::leaveStateQueueing() {
  for (;;) {
    QueuedSignal next;
    {
      TraceMutexLock lock;
      if (queueCount_ == 0) {
        // Cleared under the same lock that found the queue empty; otherwise a signal could be
        // queued in between and stay there.
        queueing_.store(false);
        return;
      }
      next = queue_[queueHead_];
      queueHead_ = (queueHead_ + 1) % kStateQueueCapacity;
      --queueCount_;
    }
    do_signalState(next.sender, next.state);
  }
}

// The base provider does nothing on a signal.
void TraceConfig::IProvider::do_signalState(IProvider*, OvTraceRecorderStateEnum) {}
