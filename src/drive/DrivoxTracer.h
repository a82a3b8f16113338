// The provider for servo-drive parameters ("*DVX:" names). It looks the drive driver's action
// entry up by name when it is made, but handles no drive channels: with or without the driver,
// adding or removing a drive data point or trigger is refused with 0x81600013 (0x81600002 for an
// empty name), so the tracer never takes part in a recording.
#ifndef OVTRACE_DRIVE_DRIVOXTRACER_H
#define OVTRACE_DRIVE_DRIVOXTRACER_H

#include <stdint.h>

#include "engine/TraceConfig.h"

// The driver's action entry: action number, parameter record and its size in bytes.
typedef int32_t (*qvtDvxDrv_action_t)(uint32_t action, void* param, uint32_t size);

// Looks the action entry up: 0 when found, else 0x81600013 with the entry cleared.
int32_t InitDvxDrvWrapper();
// The entry found by the last lookup; null when none.
qvtDvxDrv_action_t DvxDrvActionEntry();

class DrivoxTracer : public TraceConfig::IProvider {
 public:
  explicit DrivoxTracer(TraceConfig& owner);
  ~DrivoxTracer() override;

  int32_t addDataPoint(const char* name) override;
  int32_t addStartTrigger(const char* name, const Trace::Trigger& trigger) override;
  int32_t applyConfig() override;
  int32_t checkTrace() const override;
  int32_t removeDataPoint(const char* name) override;
  int32_t removeStartTrigger(const char* name, const Trace::Trigger& trigger) override;

  bool driverPresent() const { return (flags_ & kDriverPresent) != 0; }

 private:
  static constexpr uint8_t kDriverPresent = 0x01;  // the action entry was found at construction

  // The checks that come before a drive name is split into drive, axis and ParID.
  int32_t checkDataPointRequest(const char* name) const;

  uint8_t flags_;
};

#endif
