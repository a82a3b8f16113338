// The provider for servo-drive parameters ("*DVX:" names). The drives record these parameters
// themselves: the tracer turns the configuration's drive data points and triggers into one trace
// record for the drive driver, hands it over with a driver action, follows from a program in task
// class 1 the status that the driver writes back into that record, relays start, stop and abort
// between the drives and the other providers, and finally turns the drives' result data module
// into one sample block per drive axis. The driver is a module of its own, reached only through
// its action entry found by name.
#ifndef OVTRACE_DRIVE_DRIVOXTRACER_H
#define OVTRACE_DRIVE_DRIVOXTRACER_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <map>

#include <rtapi/DvxDrv.h>
#include "engine/CyclicRecorder.h"
#include "engine/SampleBlock.h"
#include "engine/TraceConfig.h"
#include "platform/Status.h"

// Looks the action entry up: 0 when found, else 0x81600013 with the entry cleared.
Status InitDvxDrvWrapper();
// The entry found by the last lookup; null when none.
qvtDvxDrv_action_t DvxDrvActionEntry();
// Calls the driver (looking its entry up first when unknown); the driver's result unchanged.
int32_t CallDvxDrvAction(uint32_t action, void* param, uint32_t size);
// The driver's version, cached: above 0 for a newer driver, 0 for an older one or an unknown
// version (-1 until asked). out receives the version record when given.
int32_t GetDvxDrvVersion(DVXDRV_VERSION_INFO* out);

class DrivoxTracer : public CyclicRecorder {
 public:
  // The configuration's slot, and the placement of the blocks: rows after the header on a
  // multiple of 16, a fixed room for the table of at most 10 entries.
  static constexpr unsigned kSlot = 0;
  static constexpr Trace::SampleBlock::Placement kBlockPlacement = {16, 0, 142};
  static constexpr uint32_t kProgramPriority = 250;
  static constexpr uint32_t kTaskClass = 1;
  // The drives' base cycle, on a controller; a simulated one uses the cycle of task class 1.
  static constexpr uint32_t kBaseCycleUsec = 400;
  // Never above 2.0 in a drive: a trigger above 1.0 on it waits until the drives are told to
  // trigger.
  static constexpr uint16_t kWaitForeverParId = 292;
  static constexpr size_t kNameMax = 100;
  static constexpr const char* kResultModule = "DvxTrcDat";

  // One drive axis, with the data-point names of the ParIDs used on it.
  class Channel {
   public:
    // Interns name; name is null when the pool could not store it.
    Channel(const char* name, uint32_t driveHandle, int axis);
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // The interned data-point name of a ParID of this axis, or null.
    const char* findParIdEntry(unsigned short parId) const;
    // 0, 0x41600014 when present, 0xC1600001 when the name cannot be stored.
    Status addParIdToList(unsigned short parId);

    const char* name;  // "<drive>_Axis<n>", interned
    uint32_t driveHandle;
    int axis;  // 1 to 99
    std::map<unsigned short, const char*> parIdNames;
  };

  explicit DrivoxTracer(TraceConfig& owner);
  ~DrivoxTracer() override;

  void shutdownChild(bool releaseReference) override;
  Status addDataPoint(const char* name) override;
  Status addStartTrigger(const char* name, const Trace::Trigger& trigger) override;
  Status checkTrace() const override;
  Status removeDataPoint(const char* name) override;
  Status removeStartTrigger(const char* name, const Trace::Trigger& trigger) override;

  // "*DVX:<drive>[_<axis>]:<ParID>" into its channel (found or created) and ParID.
  Status splitDataPoint(const char* name, Channel*& channel, unsigned short& parId);
  Status determineChannel(Channel*& channel, const char* drive, int axis);
  Channel* findChannel(const char* name) const;
  // A trigger on ParID 292 of the first recorded axis that lets the drives wait for action 32.
  Status addWaitForEverTrigger();
  // Ends what the driver still runs and removes the recording; gives up the self-reference when
  // asked to.
  void cleanupTraceHelper(bool release) override;
  // One run of the cyclic program: follows the driver's status.
  Status processTraceHelper();
  // Turns the result module into sample blocks of the configuration.
  Status takeTraceResult();
  // Converts the channel record at cursor (ending at end) and moves cursor past it. Columns of
  // ParIDs the recording did not ask for, and all of an axis it does not record (channel null),
  // stay without a name; that and a start offset out of range are logged, naming channelName.
  Status takeTraceResult(Channel* channel, const uint8_t*& cursor, const uint8_t* end,
                         const char* channelName = nullptr);

  bool driverPresent() const { return (driveFlags() & kDriverPresent) != 0; }
  bool driveRunning() const { return (driveFlags() & kDriveRunning) != 0; }
  bool driveConfigured() const { return (driveFlags() & kDriveConfigured) != 0; }
  const DVXDRV_PAR_TRACE& traceRecord() const { return trace_; }
  uint32_t siosRef() const { return siosRef_; }
  int64_t epochRef() const { return epochRef_; }
  size_t channelCount() const { return channels_.size(); }
  // Data points, triggers and activation are refused meanwhile.
  bool recording() const { return holdsSelfReference() || driveRunning() || driveConfigured(); }

 protected:
  Status createRecording(Record*& record, CyclicProgram& program) override REQUIRES(g_traceMutex);
  Status firstRun() override REQUIRES(g_traceMutex);
  Status collect(Record* record) override;
  void destroyRecord(Record* record) override;
  void do_signalState(IProvider* sender, OvTraceRecorderStateEnum state) override;

 private:
  static constexpr uint8_t kDriverPresent = 0x01;    // the action entry was found at construction
  static constexpr uint8_t kDriveRunning = 0x04;     // status 10 at the last look
  static constexpr uint8_t kDriveConfigured = 0x08;  // the drives have left their configuration phase

  using ChannelMap = std::map<const char*, Channel*>;

  uint8_t driveFlags() const { return driveFlags_.load(std::memory_order_acquire); }
  void setDriveFlags(uint8_t bits, bool on) {
    if (on) {
      driveFlags_.fetch_or(bits, std::memory_order_acq_rel);
    } else {
      driveFlags_.fetch_and(static_cast<uint8_t>(~bits), std::memory_order_acq_rel);
    }
  }
  // The fields the driver writes, each read whole.
  uint8_t phase() const;
  uint8_t triggered() const;
  uint16_t status() const;
  void takeReferencePair();
  // Reports the state the drives have reached; states only move forward.
  void evaluateDriveState(const Record* record);
  // Cancel for a newer driver, stop (which cancels there) for an older one.
  uint32_t cancelAction() const;
  void sendCancel();
  float deriveSampleTime(const TraceConfig& config, float total) const;

  ChannelMap channels_;
  // Written by the tracer before each hand-over, then by the driver until the trace ends; its
  // address stays fixed.
  DVXDRV_PAR_TRACE trace_;
  uint32_t siosRef_;
  int64_t epochRef_;
  std::atomic<uint8_t> driveFlags_;
};

#endif
