#include "engine/CyclicRecorder.h"

#include <rtapi/rt_api.h>
#include "platform/EventLog.h"

using Record = CyclicRecorder::Record;

CyclicRecorder::CyclicRecorder(TraceConfig& owner, const char* name)
    : IProvider(owner, name), record_(nullptr), flags_(0) {}

// A provider's destructor removes its record with cleanupRecording(false): the record's type is
// the provider's.
CyclicRecorder::~CyclicRecorder() = default;

void CyclicRecorder::installRecord(Record* record) {
  record->cycleHolds.store(0, std::memory_order_relaxed);
  if (acquire() > 1) setFlags(kHoldsSelfReference);
  record_.store(record, std::memory_order_release);
}

uint32_t CyclicRecorder::startProgram(void (*entry)(unsigned long), uint32_t taskClass, uint32_t priority) {
  TraceMutexLock lock;
  Record* record = currentRecord();
  if (record == nullptr) return 0;
  const uint32_t program = cypCreateDynamicProgEx(entry, this, taskClass, priority, 0);
  if (program != 0) record->program.store(program, std::memory_order_release);
  return program;
}

Status CyclicRecorder::applyConfig() {
  // Held throughout, so that the end of a previous recording (which runs under it) is either
  // complete or not begun.
  TraceMutexLock lock;
  if (isBusy() || currentRecord() != nullptr) return OVTRACE_E_CONFLICT;
  Record* record = nullptr;
  CyclicProgram program;
  const Status created = createRecording(record, program);
  if (created < 0) return created;
  if (record == nullptr) return OVTRACE_E_INTERNAL;
  installRecord(record);

  const Status first = firstRun();
  if (first != OVTRACE_E_BUSY) {
    if (first < 0) cleanupTraceHelper(true);
    return first;
  }
  if (startProgram(program.entry, program.taskClass, program.priority) == 0) {
    LogTraceEvent(OVTRACE_E_INTERNAL, "%s", program.startFailed);
    cleanupTraceHelper(true);
    // The first run reported progress; without this the configuration would wait for ever.
    reportState(CONFIGURE_FAILED);
    return OVTRACE_E_INTERNAL;
  }
  return OVTRACE_E_BUSY;
}

bool CyclicRecorder::reportFor(const Record* record, OvTraceRecorderStateEnum state) {
  TraceMutexLock lock;
  if (currentRecord() != record) return false;
  reportState(state);
  return true;
}

CyclicRecorder::Cycle CyclicRecorder::beginCycleSlow() {
  Record* const record = currentRecord();
  uint8_t f = record != nullptr ? record->flags.load(std::memory_order_relaxed) : 0;
  if (record == nullptr || (f & Record::Finished) != 0) {
    if ((flags() & kProcessingActive) != 0) clearFlags(kProcessingActive);
    return {record, f, 0, Run::Idle};
  }
  uint8_t requests = record->requests.load(std::memory_order_acquire);
  // Once its end is queued the program is suspended; a run that still sees an abort found no
  // room for the end last time and tries again.
  if ((f & Record::Aborted) != 0) return {record, f, requests, Run::Stop};
  if ((flags() & kProcessingActive) == 0) setFlags(kProcessingActive);
  if ((f & Record::Running) == 0) {
    if (record->program.load(std::memory_order_acquire) == 0) {
      if (state() != CONFIG_PROCESSING && !reportFor(record, CONFIG_PROCESSING))
        return {record, f, requests, Run::Idle};
      return {record, f, requests, Run::Pending};
    }
    f |= Record::Running;
    record->flags.store(f, std::memory_order_release);
    setFlags(kRecordingBusy);
  }
  if (isStateQueueing()) leaveStateQueueing();

  bool active = (flags() & kProcessingActive) != 0;
  if (active && (f & Record::Applied) == 0) {
    if (!reportFor(record, CONFIG_APPLIED)) return {record, f, requests, Run::Idle};
    f |= Record::Applied;
    record->flags.store(f, std::memory_order_release);
    if (!reportFor(record, WAIT_START_TRIGGER)) return {record, f, requests, Run::Idle};
    f |= Record::Armed;
    record->flags.store(f, std::memory_order_release);
    active = (flags() & kProcessingActive) != 0;
  }
  requests = record->requests.load(std::memory_order_acquire);
  if (active && (f & Record::Armed) != 0 && (requests & (Record::AbortRequest | Record::StopRequest)) != 0) {
    f |= (requests & Record::AbortRequest) != 0 ? Record::Aborted : Record::Complete;
    f &= static_cast<uint8_t>(~(Record::Armed | Record::Triggered));
    record->flags.store(f, std::memory_order_release);
  }
  if (!active || (f & Record::Armed) == 0) return {record, f, requests, Run::Stop};
  return {record, f, requests, Run::Sample};
}

Status CyclicRecorder::stopRecording(Record* record, uint8_t f, uint32_t now) {
  const bool aborted = (f & Record::Aborted) != 0;
  return endRecording(record, f, now, aborted ? RECORD_ABORTED : PROCESS_DATA, aborted ? 0 : kResultCode);
}

Status CyclicRecorder::endRecording(Record* record, uint8_t f, uint32_t now, OvTraceRecorderStateEnum report,
                                    unsigned long code) {
  const bool collecting = code == kResultCode;
  {
    // The report and the flags are what other tasks look at; nothing else of the stop needs
    // the trace mutex.
    TraceMutexLock lock;
    if (currentRecord() != record) return OVTRACE_S_OK;
    if (report != NOT_CONFIGURED) reportState(report);
    if (collecting) {
      setFlags(kRecordingBusy);
    } else {
      clearFlags(kRecordingBusy);
    }
    record->cycleHolds.store(1, std::memory_order_relaxed);
  }
  // Always in a task of its own, so that it never runs inside this call. From the moment it is
  // queued another task may take it; it waits for cycleHolds to clear before it touches the
  // record, the program or the provider's reference.
  const Status queued = triggerUnlock(code, true);
  if (queued == 0) {
    cypSuspend(record->program.load(std::memory_order_acquire));
    f |= Record::Finished;
    f &= static_cast<uint8_t>(~Record::Triggered);
    record->flags.store(f, std::memory_order_release);
    // The last access to the record by this run.
    record->cycleHolds.store(0, std::memory_order_release);
    return collecting ? OVTRACE_S_OK : OVTRACE_E_INTERNAL;
  }

  // Not queued: the record is still this run's alone. The program stays and the next cycles try
  // again for a while.
  record->cycleHolds.store(0, std::memory_order_release);
  {
    TraceMutexLock lock;
    if (record->stopRetrying == 0) {
      record->stopRetrying = 1;
      record->stopRetryStart = now;
      LogTraceEvent(OVTRACE_E_INTERNAL, "Ending the recording of '%s' failed: no task could take it, retrying",
                    name() != nullptr ? name() : "");
    }
    if (now - record->stopRetryStart < kStopRetryUsec) return OVTRACE_E_BUSY;
    // Nothing can collect this recording: it fails rather than waiting for ever. The record and
    // its program go when the provider is detached from its configuration.
    LogTraceEvent(OVTRACE_E_INTERNAL, "Ending the recording of '%s' failed: no task could take it",
                  name() != nullptr ? name() : "");
    reportState(collecting ? RECORD_FAILURE : (report != NOT_CONFIGURED ? report : RECORD_ABORTED));
    clearFlags(kRecordingBusy);
    f |= Record::Finished | Record::Aborted | Record::Abandoned;
    f &= static_cast<uint8_t>(~Record::Triggered);
    // Still under the mutex: once Abandoned shows, the detach may free the record. This rare
    // end is the only one that suspends the program under it.
    cypSuspend(record->program.load(std::memory_order_acquire));
    record->flags.store(f, std::memory_order_release);
  }
  return OVTRACE_E_INTERNAL;
}

void CyclicRecorder::WaitForCycle(const Record* record) {
  // The stopping run has at most a suspend and two stores left: a few yields almost always
  // cover it; a run that the scheduler took away meanwhile is waited for in short sleeps.
  for (unsigned n = 0; record->cycleHolds.load(std::memory_order_acquire) != 0; ++n)
    RtkSleepTaskUsec(n < kHandOverYields ? 0 : kHandOverPollUsec);
}

void CyclicRecorder::do_unlock(unsigned long code) {
  Record* record;
  {
    // Under the trace mutex, so that no signal is setting a request bit in it meanwhile.
    TraceMutexLock lock;
    record = record_.exchange(nullptr, std::memory_order_acq_rel);
  }
  int32_t result = OVTRACE_S_OK;
  if (record != nullptr) {
    WaitForCycle(record);
    const uint32_t program = record->program.load(std::memory_order_acquire);
    if (program != 0) cypDeleteDynamicProg(program);
    if (code == kResultCode) result = collect(record);
    destroyRecord(record);
  }
  bool self;
  {
    // The report and the idle flags in one step: whoever sees the result may activate again.
    TraceMutexLock lock;
    if (record != nullptr && code == kResultCode) reportState(result >= 0 ? DATA_AVAILABLE : RECORD_FAILURE);
    clearFlags(kProcessingActive | kRecordingBusy);
    self = takeSelfReference();
  }
  if (self) release();
}

void CyclicRecorder::cleanupRecording(bool releaseSelf) {
  Record* record;
  {
    TraceMutexLock lock;
    record = record_.exchange(nullptr, std::memory_order_acq_rel);
    if (record != nullptr && (flags() & kHoldsSelfReference) != 0)
      record->requests.fetch_or(Record::AbortRequest, std::memory_order_acq_rel);
  }
  if (record != nullptr) {
    const uint32_t program = record->program.load(std::memory_order_acquire);
    if (program != 0) cypDeleteDynamicProg(program);
    destroyRecord(record);
  }
  clearFlags(kProcessingActive | kRecordingBusy);
  if (releaseSelf && takeSelfReference()) release();
}

void CyclicRecorder::shutdownChild(bool releaseReference) {
  bool abandoned = false;
  {
    TraceMutexLock lock;
    Record* record = currentRecord();
    if (record != nullptr && (flags() & kHoldsSelfReference) != 0)
      record->requests.fetch_or(Record::AbortRequest, std::memory_order_acq_rel);
    abandoned = record != nullptr && (record->flags.load(std::memory_order_acquire) & Record::Abandoned) != 0;
  }
  if (!abandoned) {
    IProvider::shutdownChild(releaseReference);
    return;
  }
  // No cycle runs for an abandoned recording any more: its record and self-reference go here.
  acquire();
  IProvider::shutdownChild(releaseReference);
  cleanupRecording(true);
  release();
}

Status CyclicRecorder::checkTrace() const {
  TraceMutexLock lock;
  const Record* record = currentRecord();
  if (record == nullptr) {
    // A short recording may be over and collected before the activation looks again: it ran,
    // so applying succeeded.
    const OvTraceRecorderStateEnum s = state();
    return (s >= CONFIG_APPLIED && s <= DATA_AVAILABLE) ? OVTRACE_S_OK : OVTRACE_E_INTERNAL;
  }
  const uint8_t f = record->flags.load(std::memory_order_acquire);
  if ((f & Record::Aborted) != 0) return OVTRACE_E_INTERNAL;
  return (f & Record::Running) != 0 ? OVTRACE_S_OK : OVTRACE_E_BUSY;
}

void CyclicRecorder::do_signalState(IProvider* sender, OvTraceRecorderStateEnum state) {
  if (sender == this) return;
  uint8_t request = 0;
  switch (state) {
    case PROCESS_DATA:
    case DATA_AVAILABLE:
      request = Record::StopRequest;
      break;
    case WAIT_STOP_EVENT:
      request = Record::StartRequest;
      break;
    case CONFIGURE_FAILED:  // the configuration is dead; nobody would take the result
    case RECORD_ABORTED:
    case RECORD_FAILURE:
      request = Record::AbortRequest;
      break;
    default:
      return;
  }
  // Under the trace mutex the record cannot be freed meanwhile.
  TraceMutexLock lock;
  if ((flags() & kHoldsSelfReference) == 0) return;
  Record* record = currentRecord();
  if (record != nullptr) record->requests.fetch_or(request, std::memory_order_acq_rel);
}
