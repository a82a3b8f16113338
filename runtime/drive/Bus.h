// The drive driver's state: the drives on the bus, the drive cycle, the running drive trace and
// the faults a test has set. Every member is guarded by one mutex; the action entry, the drive
// cycle's program and the harness calls each take it.
#ifndef OVDRIVE_BUS_H
#define OVDRIVE_BUS_H

#include <stdint.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <rtapi/DvxDrv.h>
#include "ServoModel.h"
#include "sim/DriveBus.h"

namespace ovdrive {

struct Par {
  uint16_t parId = 0;
  uint8_t type = 0;  // DVXDRV_TYPE_*
  sim::ValueSource source;
  uint8_t bytes[8] = {};  // the value as its type stores it, the rest of the slot 0
};

struct Axis {
  std::vector<Par> pars;
  ServoModel servo;
  const Par* find(uint16_t parId) const;
};

struct Drive {
  std::string name;
  uint32_t handle = 0;
  bool unknown = false;
  std::vector<Axis> axes;
};

struct TraceError {
  uint16_t parId = 0;
  uint16_t number = 0;
  uint32_t info = 0;
};

// The rows of one drive axis.
struct Channel {
  const Drive* drive = nullptr;
  uint32_t axis = 0;  // 1 to 99
  std::string name;
  std::vector<const Par*> pars;
  uint32_t rowSize = 0;
  std::vector<uint8_t> ring;  // rows before the trigger, preRows of them, oldest at ringHead
  std::vector<uint8_t> rows;  // rows from the trigger on
};

struct TriggerItem {
  const Drive* drive = nullptr;
  const Par* par = nullptr;
  uint8_t condition = 0;
  float threshold = 0.0f;
  float window = 0.0f;
  uint32_t state = 0;  // bit 0: held at the last test, bit 1: seen not holding since arming
};

struct Trace {
  DVXDRV_PAR_TRACE* record = nullptr;
  std::string moduleName;
  float totalTime = 0.0f;
  float triggerOffset = 0.0f;
  uint32_t decimation = 1;  // drive cycles per sample
  uint32_t sampleUsec = 0;
  uint32_t rows = 0;
  uint32_t preRows = 0;
  uint32_t postRows = 0;
  uint32_t delayRows = 0;  // samples skipped after the trigger for a positive offset
  uint32_t configLeft = 0;
  bool armed = false;
  bool triggered = false;
  bool forceTrigger = false;
  bool abort = false;
  std::optional<TraceError> error;  // found while configuring, or set by a test
  bool errorNow = false;            // report error at the next cycle, not at the end of phase 20
  uint32_t sinceArm = 0;
  uint32_t delayLeft = 0;
  uint32_t ringCount = 0;
  uint32_t ringHead = 0;
  std::vector<uint32_t> ringStamps;
  uint32_t postCount = 0;
  uint32_t postFirstStamp = 0;
  uint32_t triggerStamp = 0;
  std::vector<Channel> channels;
  std::vector<TriggerItem> triggers;
  std::vector<const Drive*> drives;  // every drive the trace uses
};

class Bus final : public sim::DriveBus {
 public:
  Bus();
  ~Bus() override;
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Creates the drive cycle's program; false when the runtime refuses it.
  bool start();
  // Deletes the program and lets go of a running trace's record; later actions are refused.
  void stop();
  int32_t action(uint32_t action, void* param, uint32_t size);

  uint32_t addDrive(const std::string& name, const std::vector<sim::DriveAxis>& axes) override;
  void setDriveUnknown(const std::string& name, bool unknown) override;
  uint32_t driveHandle(const std::string& name) const override;
  double value(const std::string& drive, uint32_t axis, uint16_t parId) const override;
  void setVersion(sim::DriverVersion version, uint32_t major, uint32_t minor) override;
  void setCycleUsec(uint32_t usec) override;
  uint32_t cycleUsec() const override;
  void setConfigCycles(uint32_t cycles) override;
  uint64_t cycles() const override;
  void failAction(uint32_t action, int32_t result) override;
  void setFinishAtStart(bool on) override;
  void setResultFault(sim::ResultFault fault) override;
  void setResultEditor(std::function<void(std::vector<uint8_t>& data)> editor) override;
  void clearFaults() override;
  bool abortTrace() override;
  bool failTrace(uint16_t errorParId, uint16_t errorNumber, uint32_t errorInfo) override;
  sim::DriveTraceInfo trace() const override;
  uint32_t actionCount(uint32_t action) const override;
  std::vector<sim::DriveAction> actions() const override;
  void clearActions() override;
  uint32_t resultsWritten() const override;

 private:
  static void cycleEntry(unsigned long argument);
  void cycle();
  void tick(uint32_t stamp);
  void updateValues(Axis& axis);
  void takeCycleTime();
  const Drive* driveByHandle(uint32_t handle) const;

  int32_t dispatch(uint32_t action, void* param, uint32_t size);
  int32_t findDrive(DVXDRV_PAR_FIND_DRIVE& find) const;
  int32_t version(DVXDRV_VERSION_INFO& info) const;
  int32_t startTrace(DVXDRV_PAR_TRACE& record);
  int32_t stopTrace(DVXDRV_PAR_TRACE& record);
  int32_t triggerTrace(DVXDRV_PAR_TRACE& record);
  int32_t cancelTrace(DVXDRV_PAR_TRACE& record);

  // Trace.cpp. Functions that may end the trace return true when they did; trace_ is gone then.
  int32_t configure(Trace& t, DVXDRV_PAR_TRACE& record) const;
  bool arm();
  bool traceTick(uint32_t stamp);
  bool sample(uint32_t stamp);
  bool triggerFires(Trace& t) const;
  void pushRing(Trace& t, uint32_t stamp) const;
  void takeRow(Trace& t, uint32_t stamp) const;
  void finish();
  void end(uint16_t status, const TraceError* error);
  std::vector<uint8_t> result(const Trace& t) const;
  void spoil(std::vector<uint8_t>& data, const Trace& t) const;

  mutable std::mutex m_;
  uint32_t program_ = 0;
  bool stopped_ = false;
  std::vector<std::unique_ptr<Drive>> drives_;
  uint32_t cycleSetting_ = 0;  // 0: as the drive tracer expects
  uint32_t cycleUs_ = 400;
  uint32_t configCycles_ = 3;
  bool ticking_ = false;
  uint32_t nextTick_ = 0;
  uint64_t cycles_ = 0;
  uint64_t timeUs_ = 0;  // drive time of the next tick
  sim::DriverVersion version_ = sim::DriverVersion::Newer;
  uint32_t major_ = 2;
  uint32_t minor_ = 1;
  std::map<uint32_t, int32_t> failActions_;
  bool finishAtStart_ = false;
  sim::ResultFault resultFault_ = sim::ResultFault::None;
  std::function<void(std::vector<uint8_t>& data)> editor_;
  std::unique_ptr<Trace> trace_;
  std::map<uint32_t, uint32_t> actionCounts_;
  std::deque<sim::DriveAction> actionLog_;
  uint32_t results_ = 0;
};

// Bytes of a value's slot in a result row.
uint32_t SlotWidth(uint8_t type);
bool ValidType(uint8_t type);
// The value as the type stores it: integers rounded, keeping their low bits.
void Encode(uint8_t type, double value, uint8_t* bytes);
double Decode(uint8_t type, const uint8_t* bytes);
// As the variable tracer's triggers convert a value: to a 32-bit float.
float ToFloat(uint8_t type, const uint8_t* bytes);
// Rounded to float precision, which the x87 unit keeps more of between operations.
inline float Rounded(float x) {
  volatile float rounded = x;
  return rounded;
}

}  // namespace ovdrive

#endif
