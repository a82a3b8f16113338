// The life that every provider recording in a cyclic program shares: one apply record per
// recording, owned by the cyclic run between activation and the stop; the program in its task
// class; a reference the provider holds on itself while it records; start, stop and abort as
// request bits that other tasks set; reports that count only while their record is still the
// current one; the stop, which queues the deferred collection with the result code; and the
// collection, which delivers the result and makes the provider idle again. A provider adds what
// is its own: what its record holds, what a cycle samples or watches, and how its result
// becomes sample blocks.
#ifndef OVTRACE_ENGINE_CYCLICRECORDER_H
#define OVTRACE_ENGINE_CYCLICRECORDER_H

#include <stdint.h>

#include <atomic>

#include "engine/TraceConfig.h"

class CyclicRecorder : public TraceConfig::IProvider {
 public:
  // do_unlock code that asks for the result to be collected.
  static constexpr unsigned long kResultCode = 0xFEBD5AC5ul;
  // When the end of a recording cannot be queued, the cyclic run tries again for this long.
  static constexpr uint32_t kStopRetryUsec = 2000000;
  // The end of a recording waits for the stopping cycle to let go of its record: this many
  // yields, then sleeps of this many microseconds.
  static constexpr unsigned kHandOverYields = 64;
  static constexpr uint32_t kHandOverPollUsec = 50;

  // Bits of flags().
  static constexpr uint8_t kHoldsSelfReference = 0x01;  // a running recording holds a reference
  static constexpr uint8_t kProcessingActive = 0x02;    // the cyclic run found a live record
  static constexpr uint8_t kRecordingBusy = 0x04;       // program running or result pending
  static constexpr uint8_t kBusyMask = kHoldsSelfReference | kProcessingActive | kRecordingBusy;

  // The head of every provider's apply record.
  struct Record {
    // flags, written by the cyclic run (and by the activation before the program exists).
    enum : uint8_t {
      Running = 0x01,  // the program has run
      Applied = 0x02,  // CONFIG_APPLIED reported
      Armed = 0x04,    // waiting for the trigger or recording
      Triggered = 0x08,
      Complete = 0x10,  // done recording, or stopped with data
      Aborted = 0x20,
      Finished = 0x40,   // stop processed
      Abandoned = 0x80,  // its end could not be queued for good: freed when the provider is detached
    };
    // requests, set by other tasks.
    enum : uint8_t {
      StartRequest = 0x01,
      StopRequest = 0x02,
      AbortRequest = 0x04,
    };

    std::atomic<uint32_t> program;  // 0 until the program exists
    std::atomic<uint8_t> flags;
    std::atomic<uint8_t> requests;
    uint8_t stopRetrying GUARDED_BY(g_traceMutex);  // queueing the end failed at stopRetryStart
    // Set by the stop of a cycle before it queues the end, cleared by its last access to the
    // record: the queued end waits for it, so that the stop can suspend the program and start
    // the task without the trace mutex and the record is never freed under it.
    std::atomic<uint8_t> cycleHolds;
    uint32_t stopRetryStart GUARDED_BY(g_traceMutex);  // microsecond time of that first failure
  };

  // Entry of the cyclic program: runs Run on the provider passed as arg (nothing for 0).
  template <class Provider, int32_t (Provider::*Run)()>
  static void Processor(unsigned long arg) {
    if (arg != 0) (reinterpret_cast<Provider*>(arg)->*Run)();
  }

  // The activation every cyclic recorder shares, under the trace mutex: refused while a
  // recording exists; the provider makes its record (createRecording); the record becomes
  // current with the reference the recording holds on the provider; the provider's first run;
  // the program in its task class. A program that cannot start fails the configuration
  // (CONFIGURE_FAILED), which would otherwise wait for a program that never runs.
  Status applyConfig() final;
  // Removes the recording's record and program; gives up the self-reference when asked to. A
  // provider whose recording holds more (the drives' trace) ends that first.
  virtual void cleanupTraceHelper(bool release) { cleanupRecording(release); }

  void do_unlock(unsigned long code) override;
  // Also ends a recording that is still running: without an owner nobody can take its result.
  void shutdownChild(bool releaseReference) override;
  Status checkTrace() const override;

  uint8_t flags() const { return flags_.load(std::memory_order_acquire); }
  bool holdsSelfReference() const { return (flags() & kHoldsSelfReference) != 0; }
  bool processingActive() const { return (flags() & kProcessingActive) != 0; }
  bool recordingBusy() const { return (flags() & kRecordingBusy) != 0; }
  // Data points, triggers and the recording cannot be changed meanwhile.
  bool isBusy() const { return (flags() & kBusyMask) != 0; }

 protected:
  CyclicRecorder(TraceConfig& owner, const char* name);
  ~CyclicRecorder() override;

  // What a cycle's prologue decided.
  enum class Run : uint8_t { Idle, Pending, Sample, Stop };

  // The cyclic program a recording runs in.
  struct CyclicProgram {
    void (*entry)(unsigned long) = nullptr;
    uint32_t taskClass = 0;
    uint32_t priority = 0;
    const char* startFailed = "";  // logged when the runtime does not create it
  };

  // The provider's part of the activation: its own checks, the record (with what the recording
  // needs besides, such as the hand-over to a driver) and the program to run. A failure leaves
  // nothing behind and no record.
  virtual Status createRecording(Record*& record, CyclicProgram& program) REQUIRES(g_traceMutex) = 0;
  // The run right after the record became current: 0x9000FFFF when the program is to start;
  // any other result ends the activation with it, after cleanupTraceHelper(true) when negative.
  virtual Status firstRun() REQUIRES(g_traceMutex) = 0;

  // The provider's own part of the end: turn a stopped record into the configuration's sample
  // blocks (outside the trace mutex; the record is nobody else's any more), and free a record.
  virtual Status collect(Record* record) = 0;
  virtual void destroyRecord(Record* record) = 0;

  Record* currentRecord() const { return record_.load(std::memory_order_acquire); }
  // Takes the reference on itself that a running recording holds, and makes record current.
  void installRecord(Record* record);
  // Creates the cyclic program for the current record under the trace mutex; 0 when it fails.
  uint32_t startProgram(void (*entry)(unsigned long), uint32_t taskClass, uint32_t priority);

  // What the start of a cycle decided, with the record and its flags and requests as it read
  // them. Handed back by value: kept in registers through the steady run, where references to
  // the caller's variables would keep them on the stack and store and reload them every cycle.
  struct Cycle {
    Record* record;
    uint8_t f;
    uint8_t requests;
    Run run;
  };

  // The shared start of a cycle: the first run reports CONFIG_APPLIED and WAIT_START_TRIGGER,
  // requests turn into the stop or the abort. Idle: no record; Pending: the program does not
  // exist yet; Sample: armed, the provider samples; Stop: the provider ends the cycle with
  // stopRecording.
  Cycle beginCycle() {
    Record* const record = currentRecord();
    if (__builtin_expect(record != nullptr, 1)) {
      const uint8_t f = record->flags.load(std::memory_order_relaxed);
      const uint8_t requests = record->requests.load(std::memory_order_acquire);
      // The steady run, armed and with nothing to act on: straight to the provider's work.
      constexpr uint8_t kSteady = Record::Running | Record::Applied | Record::Armed;
      if (__builtin_expect((f & (kSteady | Record::Complete | Record::Aborted | Record::Finished)) == kSteady &&
                               (requests & (Record::AbortRequest | Record::StopRequest)) == 0 &&
                               ((f & Record::Triggered) != 0 || requests == 0) && (flags() & kProcessingActive) != 0 &&
                               !isStateQueueing(),
                           1))
        return {record, f, requests, Run::Sample};
    }
    return beginCycleSlow();
  }
  // Reports state for the recording of record; false (nothing reported) when that record was
  // removed meanwhile, in which case the run must not touch it again.
  bool reportFor(const Record* record, OvTraceRecorderStateEnum state);
  // The stop step of a cycle: reports PROCESS_DATA (or RECORD_ABORTED) and queues the
  // collection, retrying for a while when it cannot be queued. nowUsec is the run's time.
  Status stopRecording(Record* record, uint8_t recordFlags, uint32_t nowUsec);
  // The same with the state to report (NOT_CONFIGURED: none) and the deferred code chosen by the
  // caller: kResultCode collects, 0 only ends. 0 when the collection was queued. The trace mutex
  // is held only for the report and the flags; the task start and the suspend of the program
  // run without it, and the queued end waits until this run has let go of the record.
  Status endRecording(Record* record, uint8_t recordFlags, uint32_t nowUsec, OvTraceRecorderStateEnum report,
                      unsigned long code);
  // Removes the current record and its program; gives up the self-reference when asked to.
  void cleanupRecording(bool releaseSelf);

  void do_signalState(IProvider* sender, OvTraceRecorderStateEnum state) override;

 private:
  static void WaitForCycle(const Record* record);
  // Everything but the steady run; out of line, so that the steady run stays small.
  Cycle beginCycleSlow();
  void setFlags(uint8_t bits) { flags_.fetch_or(bits, std::memory_order_acq_rel); }
  void clearFlags(uint8_t bits) { flags_.fetch_and(static_cast<uint8_t>(~bits), std::memory_order_acq_rel); }
  // Clears the self-reference flag; true when it was set.
  bool takeSelfReference() {
    return (flags_.fetch_and(static_cast<uint8_t>(~kHoldsSelfReference), std::memory_order_acq_rel) &
            kHoldsSelfReference) != 0;
  }

  std::atomic<Record*> record_;
  std::atomic<uint8_t> flags_;
};

static_assert(sizeof(CyclicRecorder::Record) == 12, "record head: three 32-bit words");

#endif
