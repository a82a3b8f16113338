// The simulated drive bus: servo drives with named axes and parameters (ParIDs), and the drive
// driver that records them. The driver is a module of its own (ovdrive.so) that
// Controller::loadDriveDriver loads next to the library; the library reaches it only through
// its action entry "qvtDvxDrv_action", found by symbol lookup (the records are in DvxDrv.h).
// Controller::driveBus() is this interface to the loaded driver, for setting up drives and
// injecting faults.
//
// The drive cycle runs in a program of task class 1 that runs first in each cycle. It works
// through the drive ticks that have fallen due on the controller's microsecond counter, each
// stamped with its own time: every cycleUsec() the axis models advance, every ParID takes its
// next value and a running drive trace samples. On the stepped clock this is deterministic.
//
// A drive trace (action 30 with a DVXDRV_PAR_TRACE): the driver copies the record's settings,
// sets status 10 and phase 20 before it returns and configures for setConfigCycles() drive
// cycles; then it reports a configuration error (status 3), or sets phase 30 and samples every
// sampleTime (rounded to a multiple of the drive cycle, at least one). Sample ticks test the
// trigger items in order with the variable tracer's rules (level and edge conditions, window
// around the threshold, the edge memory cleared at arming), or take a trigger of action 32.
// Rows from before the trigger are kept in a ring of -triggerOffset; a positive offset delays
// the first row after the trigger. totalTime / sampleTime rows in all (at least one); when the
// last is taken the driver writes the result module, then sets status 1. A stop (action 31 of
// a newer driver) ends within the call with the rows so far (before the trigger: those of the
// ring, `triggered` left 0, placed as if the trigger came next), a cancel with status 2. The
// driver writes the record only while the trace runs. One drive trace runs at a time.
#ifndef OVRT_SIM_DRIVEBUS_H
#define OVRT_SIM_DRIVEBUS_H

#include <stdint.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace sim {

// Drive data types (DVXDRV_TYPE_*).
enum class DriveType : uint8_t {
  Bool = 1,
  Sint = 2,
  Int = 3,
  Dint = 4,
  Usint = 5,
  Uint = 6,
  Udint = 7,
  Real = 8,
  Lreal = 17
};

// Signals of an axis's servo model.
enum class ServoSignal : uint8_t { SetPosition, Position, LagError, SetSpeed, Speed, Current, StatusWord };

// Status-word bits of the servo model.
constexpr uint16_t kServoReady = 0x0001;
constexpr uint16_t kServoEnabled = 0x0002;
constexpr uint16_t kServoMoving = 0x0004;
constexpr uint16_t kServoInPosition = 0x0008;

// ParIDs of DriveAxis::servoAxis().
constexpr uint16_t kParSetPosition = 100;  // LREAL, units
constexpr uint16_t kParPosition = 101;     // LREAL, units
constexpr uint16_t kParLagError = 102;     // REAL, units
constexpr uint16_t kParSetSpeed = 110;     // REAL, units/s
constexpr uint16_t kParSpeed = 111;        // REAL, units/s
constexpr uint16_t kParCurrent = 120;      // REAL, A
constexpr uint16_t kParStatusWord = 130;   // UINT, kServo* bits
// Every axis has ParID 292 as a UINT that stays 0; it cannot be set up, so a trigger that waits
// for it to exceed 2.0 never fires.
constexpr uint16_t kParAlwaysZero = 292;

// Where a ParID's values come from. The value is stored as the ParID's type holds it: integers
// rounded and keeping their low bits (a counter wraps), BOOL not 0.
struct ValueSource {
  enum class Kind : uint8_t { Constant, Counter, Sine, Servo };
  Kind kind = Kind::Constant;
  double a = 0.0;  // constant: the value; counter: the first value; sine: the amplitude
  double b = 0.0;  // counter: the step per drive cycle; sine: the period in seconds
  double c = 0.0;  // sine: the offset
  ServoSignal signal = ServoSignal::Position;

  static ValueSource constant(double value) { return {Kind::Constant, value, 0.0, 0.0, ServoSignal::Position}; }
  // start + step per drive cycle since the driver was loaded.
  static ValueSource counter(double start = 0.0, double step = 1.0) {
    return {Kind::Counter, start, step, 0.0, ServoSignal::Position};
  }
  // offset + amplitude * sin(2 pi t / period), t the drive's time since it was loaded.
  static ValueSource sine(double amplitude, double periodSeconds, double offset = 0.0) {
    return {Kind::Sine, amplitude, periodSeconds, offset, ServoSignal::Position};
  }
  static ValueSource servo(ServoSignal signal) { return {Kind::Servo, 0.0, 0.0, 0.0, signal}; }
};

struct DrivePar {
  uint16_t parId = 0;
  DriveType type = DriveType::Real;
  ValueSource source;
};

// The setpoint profile of an axis's servo model: moves from 0 to distance and back, each with a
// trapezoidal speed profile, resting dwell seconds at each end. The actual position follows the
// setpoint with speed feed-forward and a position loop of gain 1/s; the current is
// currentPerAccel times the acceleration plus frictionCurrent while moving.
struct ServoProfile {
  double distance = 100.0;       // units
  double speed = 500.0;          // units/s
  double acceleration = 5000.0;  // units/s^2
  double dwell = 0.1;            // s
  double gain = 30.0;            // 1/s
  double currentPerAccel = 0.0005;
  double frictionCurrent = 0.3;
  double inPositionWindow = 0.05;  // units of lag error at rest
  bool enabled = true;             // a disabled axis stands still and reports only kServoReady
};

struct DriveAxis {
  std::vector<DrivePar> pars;
  ServoProfile servo;

  DriveAxis& add(uint16_t parId, DriveType type, ValueSource source) {
    pars.push_back({parId, type, source});
    return *this;
  }
  // An axis with the servo model's signals on kParSetPosition to kParStatusWord.
  static DriveAxis servoAxis(const ServoProfile& profile = ServoProfile()) {
    DriveAxis axis;
    axis.servo = profile;
    axis.add(kParSetPosition, DriveType::Lreal, ValueSource::servo(ServoSignal::SetPosition))
        .add(kParPosition, DriveType::Lreal, ValueSource::servo(ServoSignal::Position))
        .add(kParLagError, DriveType::Real, ValueSource::servo(ServoSignal::LagError))
        .add(kParSetSpeed, DriveType::Real, ValueSource::servo(ServoSignal::SetSpeed))
        .add(kParSpeed, DriveType::Real, ValueSource::servo(ServoSignal::Speed))
        .add(kParCurrent, DriveType::Real, ValueSource::servo(ServoSignal::Current))
        .add(kParStatusWord, DriveType::Uint, ValueSource::servo(ServoSignal::StatusWord));
    return axis;
  }
};

// How the driver answers the version action 1031 and which stop and cancel actions it knows.
enum class DriverVersion : uint8_t {
  Newer,    // 0 with the version set; 31 stops and keeps the data, 34 cancels
  Older,    // DVXDRV_I_UNSUPPORTED for 1031 and 34; 31 cancels
  Failing,  // DVXDRV_E_VERSION for 1031; otherwise as Newer
};

// What becomes of the result module of a finished trace (status 1 is reported all the same).
enum class ResultFault : uint8_t {
  None,
  Missing,         // not written; an older module of that name is deleted
  WrongType,       // written with type 71
  Short,           // only the first 100 bytes of the data
  Truncated,       // ends in the middle of the last channel's rows
  BadMagic,        // "MTrcBinDat02"
  BadVersion,      // version 1
  BadFirstRecord,  // firstRecord 48: no name table
  EmptyFirstName,  // the first name field cleared
};

struct DriveAction {
  uint32_t action = 0;
  uint32_t size = 0;
  int32_t result = 0;
};

struct DriveTraceInfo {
  bool active = false;  // a trace runs
  uint8_t phase = 0;
  bool triggered = false;
  uint32_t sampleUsec = 0;  // the drive's sample time
  uint32_t rows = 0;        // rows in all
  uint32_t preRows = 0;     // of which before the trigger at most
  uint32_t kept = 0;        // rows taken so far (those of the ring included)
};

class DriveBus {
 public:
  // ---- Drives ----
  // Adds a drive with axes 1 to axes.size() (at most 99) and returns its handle. The name may
  // not be empty, hold ':' or be longer than 40 characters, or be on the bus already; a ParID
  // may not be 0, 292 or twice on an axis: std::invalid_argument.
  virtual uint32_t addDrive(const std::string& name, const std::vector<DriveAxis>& axes) = 0;
  // An unknown drive is not found by action 256; a trace on it fails with DVXDRV_ERR_DRIVE, a
  // running one at its next cycle.
  virtual void setDriveUnknown(const std::string& name, bool unknown = true) = 0;
  virtual uint32_t driveHandle(const std::string& name) const = 0;  // 0 when there is none
  // The value a ParID holds now, as its type stores it; NaN when there is no such ParID.
  virtual double value(const std::string& drive, uint32_t axis, uint16_t parId) const = 0;

  // ---- Driver ----
  virtual void setVersion(DriverVersion version, uint32_t major = 2, uint32_t minor = 1) = 0;
  // The drive cycle in microseconds; 0 (the default) takes 400 us, on a simulated target the
  // cycle of task class 1, as the drive tracer computes its sample times. Taken when no trace
  // runs.
  virtual void setCycleUsec(uint32_t usec) = 0;
  virtual uint32_t cycleUsec() const = 0;             // the drive cycle in use
  virtual void setConfigCycles(uint32_t cycles) = 0;  // drive cycles in phase 20 (default 3)
  virtual uint64_t cycles() const = 0;                // drive cycles since the driver was loaded

  // ---- Faults, until clearFaults() ----
  // The action answers result without effect (0 restores it). Stop and cancel (31, 34) take
  // effect all the same, since their caller may free the record once the call returns.
  virtual void failAction(uint32_t action, int32_t result) = 0;
  // Action 30 ends the trace within the call: one row sampled at once, the result module
  // written, status 1 (status 3 for a configuration error).
  virtual void setFinishAtStart(bool on) = 0;
  virtual void setResultFault(ResultFault fault) = 0;
  // Edits the data area of every result module before it is written (after the fault above).
  // Runs inside the driver: it may not call the bus.
  virtual void setResultEditor(std::function<void(std::vector<uint8_t>& data)> editor) = 0;
  virtual void clearFaults() = 0;

  // ---- Faults of the running trace, at the next drive cycle; false when none runs ----
  virtual bool abortTrace() = 0;                                                              // status 2
  virtual bool failTrace(uint16_t errorParId, uint16_t errorNumber, uint32_t errorInfo) = 0;  // status 3

  // ---- Observation ----
  virtual DriveTraceInfo trace() const = 0;
  virtual uint32_t actionCount(uint32_t action) const = 0;  // calls since load or clearActions()
  virtual std::vector<DriveAction> actions() const = 0;     // the last 1000 calls, oldest first
  virtual void clearActions() = 0;
  virtual uint32_t resultsWritten() const = 0;  // result modules written since load

 protected:
  virtual ~DriveBus() = default;
};

}  // namespace sim

#endif
