#include "module/ContinuousDrain.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <atomic>
#include <new>

#include <rtapi/rt_api.h>

#include "engine/ConfigScope.h"
#include "engine/ITraceItem.h"
#include "engine/LiveReader.h"
#include "engine/SampleBlock.h"
#include "module/FubExecute.h"
#include "ovtrace/OvTrace.h"
#include "persistence/ContinuousWriter.h"
#include "platform/EventLog.h"
#include "platform/KxCore.h"
#include "platform/ModuleTasks.h"

namespace ovtrace {

namespace {

constexpr uint16_t kDrainPriority = 60;
constexpr uint32_t kDrainStack = 32768;
// Once it has caught up, the drain looks at the ring again after an eighth of the time the ring
// holds (the total recording time), within these bounds.
constexpr uint32_t kMinPollUsec = 1000;
constexpr uint32_t kMaxPollUsec = 100000;
constexpr unsigned kSlotCount = 8;
// How long an activation waits for the drain of the configuration's last recording to end.
constexpr uint32_t kDrainEndWaitUsec = 5000000;
constexpr uint32_t kDrainEndPollUsec = 1000;

// What the status block shows of one continuous recording; written by its drain task, read by
// PLC tasks without a lock, kept after the end until the slot is taken by another recording.
struct DrainSlot {
  std::atomic<const TraceConfig*> config;  // which configuration's recording; compared, never used
  std::atomic<bool> active;
  std::atomic<int32_t> status;
  std::atomic<uint32_t> recordings;
  std::atomic<uint32_t> started;
  std::atomic<uint32_t> fired;
  std::atomic<uint32_t> lost;
  std::atomic<uint32_t> rowsLost;
  std::atomic<uint32_t> gaps;
  std::atomic<uint32_t> files;
  std::atomic<uint32_t> pruned;
  char base[129];  // written before active is set, unchanged while the slot shows the recording
  // The files the drain writes, for the check that no two drains write the same ones: written
  // under the trace mutex when the slot is claimed, valid while active.
  char claimDevice[129];
  char claimBase[129];
};

constinit DrainSlot g_slots[kSlotCount] = {};

uint32_t Clamp32(uint64_t v) { return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(v); }

void Publish(DrainSlot& slot, const Continuous::Drain& drain) {
  const Continuous::Counters& c = drain.counters();
  slot.recordings.store(c.triggerRecordings, std::memory_order_relaxed);
  slot.started.store(drain.recordingsStarted(), std::memory_order_relaxed);
  slot.fired.store(c.triggersFired, std::memory_order_relaxed);
  slot.lost.store(c.triggersLost, std::memory_order_relaxed);
  slot.rowsLost.store(Clamp32(c.rowsLost), std::memory_order_relaxed);
  slot.gaps.store(c.gaps, std::memory_order_relaxed);
  slot.files.store(c.filesWritten, std::memory_order_relaxed);
  slot.pruned.store(c.filesPruned, std::memory_order_release);
}

// A base name with '\\' as '/', and without empty and "." components: "cont/./plant" and
// "cont//plant" name the files of "cont/plant".
void NormalName(const char* name, char (&out)[129]) {
  size_t n = 0;
  const char* p = name;
  while (*p != 0) {
    while (*p == '/' || *p == '\\') ++p;
    size_t length = 0;
    while (p[length] != 0 && p[length] != '/' && p[length] != '\\') ++length;
    if (length != 0 && !(length == 1 && p[0] == '.')) {
      if (n != 0 && n < sizeof out - 1) out[n++] = '/';
      for (size_t i = 0; i < length && n < sizeof out - 1; ++i) out[n++] = p[i];
    }
    p += length;
  }
  out[n] = 0;
}

// Whether two drains with these base names would write a file of the same name: the same base,
// or one base that is the other's followed by '_' ("plant_T001" is a trigger recording of "plant").
bool FilesOverlap(const char* a, const char* b) {
  char na[129];
  char nb[129];
  NormalName(a, na);
  NormalName(b, nb);
  const size_t la = strlen(na);
  const size_t lb = strlen(nb);
  const char* longer = la >= lb ? na : nb;
  const char* shorter = la >= lb ? nb : na;
  const size_t ls = la >= lb ? lb : la;
  return strncmp(longer, shorter, ls) == 0 && (longer[ls] == 0 || longer[ls] == '_');
}

// A running drain that writes the files of this target.
bool FilesInUse(const TraceConfig::FileTarget& target) REQUIRES(g_traceMutex) {
  for (const DrainSlot& slot : g_slots) {
    if (slot.active.load(std::memory_order_acquire) && strcasecmp(slot.claimDevice, target.device) == 0 &&
        FilesOverlap(slot.claimBase, target.baseName))
      return true;
  }
  return false;
}

// The recording is over or being collected: its drain is writing its end.
bool Ending(OvTraceRecorderStateEnum s) {
  return s == PROCESS_DATA || s == DATA_AVAILABLE || s == RECORD_ABORTED || s == RECORD_FAILURE || s <= READY_TO_APPLY;
}

// Whether the drain of the configuration's last recording still runs.
bool DrainRunning(const TraceConfig& config) {
  for (const DrainSlot& slot : g_slots) {
    if (slot.active.load(std::memory_order_acquire) && slot.config.load(std::memory_order_acquire) == &config)
      return true;
  }
  return false;
}

// A free slot, the one that showed this configuration's last recording first.
DrainSlot* ClaimSlot(const TraceConfig& config) {
  for (int pass = 0; pass < 2; ++pass) {
    for (DrainSlot& slot : g_slots) {
      if (pass == 0 && slot.config.load(std::memory_order_acquire) != &config) continue;
      bool idle = false;
      if (slot.active.compare_exchange_strong(idle, true, std::memory_order_acq_rel)) return &slot;
    }
  }
  return nullptr;
}

// The rows of the running variable recording, through the live reader; once the recording has
// ended, the rest from its sample block.
class LiveSource : public Continuous::IRowSource {
 public:
  explicit LiveSource(TraceConfig& config) : config_(config) {}
  ~LiveSource() override { KX::Core::HeapFree(table_); }
  LiveSource(const LiveSource&) = delete;
  LiveSource& operator=(const LiveSource&) = delete;

  // 0, 0x81600018 when no variable recording runs, 0xC1600001.
  Status init() {
    uint32_t count = 0;
    Status status = Trace::LiveReader::Columns(config_, rowSize_, count, nullptr, nullptr, nullptr, 0);
    if (status < 0) return status;
    table_ = static_cast<Trace::DataPointTable*>(KX::Core::HeapCalloc(1, Trace::DataPointTable::BytesFor(count)));
    if (table_ == nullptr) return OVTRACE_E_NO_MEMORY;
    const char** names = static_cast<const char**>(KX::Core::HeapCalloc(count + 1, sizeof(const char*)));
    uint16_t* types = static_cast<uint16_t*>(KX::Core::HeapCalloc(count + 1, sizeof(uint16_t)));
    uint8_t* sizes = static_cast<uint8_t*>(KX::Core::HeapCalloc(count + 1, 1));
    status = names != nullptr && types != nullptr && sizes != nullptr ? OVTRACE_S_OK : OVTRACE_E_NO_MEMORY;
    uint32_t again = 0;
    if (status >= 0) status = Trace::LiveReader::Columns(config_, rowSize_, again, names, types, sizes, count);
    if (status >= 0 && again != count) status = OVTRACE_E_NOT_AVAILABLE;
    if (status >= 0) {
      // The names are the tracer's, which lives as long as the configuration the drain holds.
      table_->count = count;
      for (uint32_t k = 0; k < count; ++k) table_->entries()[k] = {names[k], types[k], sizes[k], 0};
    }
    KX::Core::HeapFree(names);
    KX::Core::HeapFree(types);
    KX::Core::HeapFree(sizes);
    return status;
  }

  const Trace::DataPointTable* table() const override { return table_; }
  uint32_t rowSize() const override { return rowSize_; }

  uint32_t read(uint32_t reader, int64_t after, uint8_t* out, uint32_t max, uint32_t& missed) override {
    missed = 0;
    const uint64_t above = after < 0 ? 0 : static_cast<uint64_t>(after);
    if (!ringGone_) {
      Trace::LiveResult result;
      // The stream reads on with its cursor, so that rows overwritten between two reads are
      // counted; a span's first read starts at its own time.
      const Status status = Trace::LiveReader::ReadRows(config_, above, max, out, static_cast<size_t>(max) * rowSize_,
                                                        result, reader == kStreamReader ? &cursor_ : nullptr);
      if (status >= 0) {
        missed = Clamp32(result.missed);
        return withTable(out, result.rows);
      }
      ringGone_ = true;
    }
    return fromBlocks(above, out, max);
  }

  bool takeTrigger(int64_t& time) override {
    Trace::TriggerFiring firing{};
    if (!Trace::LiveReader::PopFiring(config_, firing)) return false;
    time = firing.epochTime;
    return true;
  }
  uint32_t triggersDropped() const override { return Trace::LiveReader::LostFirings(config_); }

  // No more rows will come: the recording has ended and its block is there (or it failed).
  bool ended() const {
    if (!ringGone_) return false;
    const OvTraceRecorderStateEnum s = config_.state();
    return s == DATA_AVAILABLE || s == RECORD_ABORTED || s == RECORD_FAILURE || s <= READY_TO_APPLY;
  }

 private:
  uint32_t withTable(uint8_t* out, uint32_t rows) const {
    for (uint32_t i = 0; i < rows; ++i)
      reinterpret_cast<Trace::SampleRow*>(out + static_cast<size_t>(i) * rowSize_)->dataPoints = table_;
    return rows;
  }

  // The rows after the time stamp from the recording's sample blocks of this row size.
  uint32_t fromBlocks(uint64_t above, uint8_t* out, uint32_t max) {
    if (config_.state() != DATA_AVAILABLE || !config_.acquireSampleReader()) return 0;
    uint32_t n = 0;
    for (const Trace::SampleBlock* b = config_.samples(); b != nullptr && n < max; b = b->nextBlock()) {
      if (b->rowSize != rowSize_ || b->rows == nullptr) continue;
      for (uint32_t i = 0; i < b->sampleCount && n < max; ++i) {
        const Trace::SampleRow* row = b->row(i);
        if (row->epochTime <= static_cast<int64_t>(above)) continue;
        memcpy(out + static_cast<size_t>(n) * rowSize_, row, rowSize_);
        ++n;
      }
    }
    config_.releaseSampleReader();
    return withTable(out, n);
  }

  TraceConfig& config_;
  uint32_t rowSize_ = 0;
  Trace::DataPointTable* table_ = nullptr;
  Trace::LiveCursor cursor_{};
  bool ringGone_ = false;
};

struct DrainContext {
  explicit DrainContext(TraceConfig& c) : config(c), source(c) {}
  TraceConfig& config;  // the drain's reference
  DrainSlot* slot = nullptr;
  uint32_t pollUsec = kMinPollUsec;
  TraceConfig::FileTarget target{};
  LiveSource source;
  Continuous::Drain drain;
};

float Param(const TraceConfig& config, OvTraceConfigParamEnum p) {
  float v = 0.0f;
  return config.getConfigParam(p, v) != 0 ? v : 0.0f;
}

// Ends a recording the drain cannot go on with, through the forces a recorder block would use.
void EndRecording(TraceConfig& config) {
  if (config.state() == WAIT_START_TRIGGER) config.forceStart();
  if (config.state() == WAIT_STOP_EVENT) config.forceStop();
}

void _DrainTask(void* argument) {
  DrainContext* ctx = static_cast<DrainContext*>(argument);
  TraceConfig& config = ctx->config;
  DrainSlot& slot = *ctx->slot;
  Status failure = 0;
  bool ending = false;
  while (!ModuleTasks::Stopping()) {
    const Status s = ctx->drain.step();
    Publish(slot, ctx->drain);
    if (s == OVTRACE_E_BUSY) continue;
    if (s < 0) {
      failure = s;
      EndRecording(config);
      break;
    }
    if (ctx->source.ended()) break;
    // The configuration's end: no block and no front end holds it any more, only the drain.
    if (!ending && config.references() <= 1) {
      ending = true;
      EndRecording(config);
    }
    if (RtkSleepTaskUsec(ctx->pollUsec) != 0 && ModuleTasks::Stopping()) break;
  }
  const Status finished = ctx->drain.finish();
  if (failure >= 0) failure = finished;
  Publish(slot, ctx->drain);
  const Continuous::Counters& c = ctx->drain.counters();
  LogTraceEvent(failure < 0 ? failure : OVTRACE_I_SUCCEEDED, "Continuous '%.24s' ended: %u recordings, %u rows lost",
                slot.base, static_cast<unsigned>(c.triggerRecordings), static_cast<unsigned>(Clamp32(c.rowsLost)));
  slot.status.store(failure, std::memory_order_relaxed);
  slot.active.store(false, std::memory_order_release);
  delete ctx;
  config.release();
}

}  // namespace

Status PrepareContinuous(TraceConfig& config, bool& continuous) {
  continuous = false;
  float on = 0.0f;
  if (config.getConfigParam(ovTRACE_CONTINUOUS, on) == 0) return OVTRACE_S_OK;
  continuous = on == 1.0f;
  const Status status = Trace::LiveReader::SetContinuous(config, continuous);
  if (!continuous) return OVTRACE_S_OK;
  if (status < 0) return OVTRACE_E_NOTHING_TO_RECORD;
  TraceConfig::FileTarget target;
  if (!config.fileTarget(target) || static_cast<signed char>(target.device[0]) <= 32 ||
      static_cast<signed char>(target.baseName[0]) <= 32)
    return OVTRACE_E_INVALID_ARGUMENT;
  // The drain of a recording that has ended writes its end until it sees the state show that:
  // the new one starts after it, so that it never reads the new recording nor writes into the
  // files the new drain opens again. A recording that still runs is the activation's to refuse.
  for (uint32_t waited = 0; DrainRunning(config) && Ending(config.state()); waited += kDrainEndPollUsec) {
    if (waited >= kDrainEndWaitUsec || ModuleTasks::Stopping()) return OVTRACE_E_CONFLICT;
    RtkSleepTaskUsec(kDrainEndPollUsec);
  }
  TraceMutexLock lock;
  return FilesInUse(target) ? OVTRACE_E_CONFLICT : OVTRACE_S_OK;
}

Status StartContinuousDrain(TraceConfig& config) {
  DrainContext* ctx = new (std::nothrow) DrainContext(config);
  Status status = ctx != nullptr ? OVTRACE_S_OK : OVTRACE_E_NO_MEMORY;
  if (status >= 0 && !config.fileTarget(ctx->target)) status = OVTRACE_E_INVALID_ARGUMENT;
  if (status >= 0) {
    // Claimed with its files before the index is created, which would empty another drain's.
    TraceMutexLock lock;
    if (FilesInUse(ctx->target)) {
      status = OVTRACE_E_CONFLICT;
    } else if ((ctx->slot = ClaimSlot(config)) == nullptr) {
      status = OVTRACE_E_LIST_FULL;
    } else {
      snprintf(ctx->slot->claimDevice, sizeof ctx->slot->claimDevice, "%s", ctx->target.device);
      snprintf(ctx->slot->claimBase, sizeof ctx->slot->claimBase, "%s", ctx->target.baseName);
    }
  }
  if (status >= 0) status = ctx->source.init();
  if (status >= 0) {
    Continuous::Settings s;
    s.device = ctx->target.device;
    s.baseName = ctx->target.baseName;
    s.separator = Csv::EffectiveSeparator(ctx->target.separator);
    s.decimalMark = Csv::EffectiveDecimalMark(ctx->target.decimalMark, s.separator);
    s.rotateBytes = static_cast<uint64_t>(static_cast<double>(Param(config, ovTRACE_FILE_ROTATE_SIZE)) * 1e6);
    s.rotateUsec = static_cast<int64_t>(static_cast<double>(Param(config, ovTRACE_FILE_ROTATE_TIME)) * 1e6);
    s.keepFiles = static_cast<uint32_t>(Param(config, ovTRACE_FILE_KEEP_COUNT));
    s.keepBytes = static_cast<uint64_t>(static_cast<double>(Param(config, ovTRACE_FILE_KEEP_SIZE)) * 1e6);
    // The span of every trigger is the one-shot recording's: total time and trigger offset.
    const double total = Param(config, ovTRACE_TOTAL_RECORDING_TIME);
    s.triggerRecordings = total > 0.0;
    s.spanTotalUsec = static_cast<int64_t>(total * 1e6);
    s.spanOffsetUsec = static_cast<int64_t>(static_cast<double>(Param(config, ovTRACE_TRIGGER_OFFSET_TIME)) * 1e6);
    const double poll = total * 1e6 / 8;
    ctx->pollUsec = poll < kMinPollUsec   ? kMinPollUsec
                    : poll > kMaxPollUsec ? kMaxPollUsec
                                          : static_cast<uint32_t>(poll);
    status = ctx->drain.start(s, ctx->source);
  }
  if (status >= 0) {
    DrainSlot& slot = *ctx->slot;
    snprintf(slot.base, sizeof slot.base, "%s", ctx->target.baseName);
    slot.status.store(0, std::memory_order_relaxed);
    Publish(slot, ctx->drain);
    slot.config.store(&config, std::memory_order_release);
    config.acquire();
    if (ModuleTasks::Start(kDrainPriority, kDrainStack, &_DrainTask, ctx) != 0) {
      config.release();
      status = OVTRACE_E_INTERNAL;
      LogTraceEvent(status, "Unexpected error in 'StartContinuousDrain'");
    } else {
      // Recording from now on; the start triggers cut their spans out of it.
      if (config.state() == WAIT_START_TRIGGER) config.forceStart();
      return OVTRACE_S_OK;
    }
  }
  // The slot and its files are free once the files are closed.
  DrainSlot* slot = ctx != nullptr ? ctx->slot : nullptr;
  delete ctx;
  if (slot != nullptr) slot->active.store(false, std::memory_order_release);
  EndRecording(config);
  return status;
}

void ContinuousDrainStaticConstruct() {
  for (DrainSlot& slot : g_slots) {
    slot.config.store(nullptr);
    slot.active.store(false);
  }
}

// The drains have ended with the module's tasks, which stop first.
void ContinuousDrainStaticDestroy() { ContinuousDrainStaticConstruct(); }

unsigned ContinuousDrainsRunning() {
  unsigned n = 0;
  for (const DrainSlot& slot : g_slots) n += slot.active.load(std::memory_order_acquire) ? 1 : 0;
  return n;
}

}  // namespace ovtrace

extern "C" void ImplOvTraceConfigContinuousFiles(void* instance, unsigned long /*programId*/) {
  auto& fb = *static_cast<struct OvTraceConfigContinuousFiles*>(instance);
  fb.FileDevice[sizeof fb.FileDevice - 1] = 0;
  fb.FileName[sizeof fb.FileName - 1] = 0;
  int32_t result = OVTRACE_E_INVALID_IDENT;
  {
    ConfigLock config(fb.Ident);
    if (!config) {
    } else if (static_cast<signed char>(fb.FileDevice[0]) <= 32 || static_cast<signed char>(fb.FileName[0]) <= 32) {
      result = OVTRACE_E_INVALID_ARGUMENT;
    } else {
      result = config->setFileTarget(fb.FileDevice, fb.FileName, fb.ColumnSeparator[0], fb.DecimalMark[0]);
    }
  }
  FubExecute::Complete(fb.Internal, result);
}

extern "C" void OvTraceConfigContinuousFiles(struct OvTraceConfigContinuousFiles* inst) {
  if (inst == nullptr) return;
  inst->Status = FubExecute::Exec(inst->Internal, inst->Execute ? FubExecute::kImmediate : 0,
                                  ImplOvTraceConfigContinuousFiles, inst, inst->Done, inst->Busy, inst->Error);
}

extern "C" void OvTraceContinuousStatus(struct OvTraceContinuousStatus* inst) {
  if (inst == nullptr) return;
  struct OvTraceContinuousStatus& fb = *inst;
  const bool enabled = fb.Enable != 0;
  const ovtrace::DrainSlot* found = nullptr;
  if (enabled && fb.Ident != 0) {
    // A slot keeps the figures after its configuration has gone; a configuration that is there
    // but does not record continuously may have the address of one that has gone, and shows none.
    bool other = false;
    {
      ConfigLock config(fb.Ident);
      other = config && !Trace::LiveReader::IsContinuousLocked(*config.get());
    }
    for (const ovtrace::DrainSlot& slot : ovtrace::g_slots) {
      if (!other && reinterpret_cast<uintptr_t>(slot.config.load(std::memory_order_acquire)) == fb.Ident) found = &slot;
    }
  }
  fb.Valid = found != nullptr;
  fb.Active = found != nullptr && found->active.load(std::memory_order_acquire);
  fb.RecordingName[0] = 0;
  if (found == nullptr) {
    fb.Status = enabled ? OVTRACE_E_NOT_AVAILABLE : 0;
    fb.Recordings = fb.TriggersFired = fb.TriggersLost = fb.RowsLost = fb.Gaps = fb.FilesWritten = fb.FilesPruned = 0;
    return;
  }
  fb.Status = found->status.load(std::memory_order_relaxed);
  fb.Recordings = found->recordings.load(std::memory_order_acquire);
  fb.TriggersFired = found->fired.load(std::memory_order_relaxed);
  fb.TriggersLost = found->lost.load(std::memory_order_relaxed);
  fb.RowsLost = found->rowsLost.load(std::memory_order_relaxed);
  fb.Gaps = found->gaps.load(std::memory_order_relaxed);
  fb.FilesWritten = found->files.load(std::memory_order_relaxed);
  fb.FilesPruned = found->pruned.load(std::memory_order_relaxed);
  const uint32_t started = found->started.load(std::memory_order_relaxed);
  const uint32_t n = fb.Recording == 0 ? started : fb.Recording;
  if (n != 0 && n <= started)
    snprintf(fb.RecordingName, sizeof fb.RecordingName, "%.128s_T%03u.csv", found->base, static_cast<unsigned>(n));
}
