// The drives, the drive cycle and the driver's actions.
#include "Bus.h"

#include <math.h>
#include <string.h>

#include <algorithm>
#include <set>
#include <stdexcept>

#include <rtapi/rt_api.h>

namespace ovdrive {
namespace {

// The first drive added gets 0x0D000001 and the next 0x0D000002, so a handle is never 0, which
// driveHandle() and findDrive() use for a drive that is not there.
constexpr uint32_t kFirstHandle = 0x0D000001;
constexpr uint32_t kProgramPriority = 1;  // before the programs that read what the drives did
// At the default cycle of 400 microseconds this is a backlog of 4 seconds.
constexpr uint32_t kMaxCatchUp = 10000;   // drive cycles worked off in one call at most
constexpr size_t kActionLogSize = 1000;
// 40 characters plus the 7 of "_Axis99" plus the closing zero make exactly 48.
constexpr size_t kMaxDriveName = 40;  // "<name>_Axis99" fits a 48-byte name field
constexpr uint32_t kDefaultCycleUsec = 400;

// The looked-up function decides alone when it exists. Only without it is the 16-bit little-endian
// word at byte 14 of the system globals compared, and a missing record counts as not simulated.
bool SimulatedTarget() {
  void* test = nullptr;
  if (SystemGotSearch("targetIsYrSim", &test, nullptr) == 0 && test != nullptr)
    return reinterpret_cast<int32_t (*)(void)>(test)() != 0;
  void** anchor = GetRpsAnchorAddress();
  const auto* globals = anchor != nullptr ? static_cast<const uint8_t*>(*anchor) : nullptr;
  return globals != nullptr && (globals[14] | globals[15] << 8) == 3;
}

// Copies instead of casting the pointer, because the byte buffer need not be aligned for T.
template <class T>
void Put(uint8_t* bytes, T value) {
  memcpy(bytes, &value, sizeof value);
}

template <class T>
T Get(const uint8_t* bytes) {
  T value;
  memcpy(&value, bytes, sizeof value);
  return value;
}

// Rounded to an integer that keeps its low bits in the type; not a number gives 0.
uint64_t Integer(double value) {
  if (isnan(value)) return 0;
  // The limits lie just inside the 64-bit range (about 9.22e18), since llround has no defined
  // result beyond it. Callers then cut the result to their width, so out-of-range values wrap: 300
  // becomes 44 in a USINT and -1 becomes 255.
  if (value >= 9.2e18) return static_cast<uint64_t>(INT64_MAX);
  if (value <= -9.2e18) return static_cast<uint64_t>(INT64_MIN);
  return static_cast<uint64_t>(llround(value));
}

}  // namespace

uint32_t SlotWidth(uint8_t type) { return type == DVXDRV_TYPE_LREAL ? 8 : 4; }

bool ValidType(uint8_t type) {
  return (type >= DVXDRV_TYPE_BOOL && type <= DVXDRV_TYPE_REAL) || type == DVXDRV_TYPE_LREAL;
}

// Always writes 8 bytes, whatever the type, so the buffer must have that room. Clearing it first
// leaves zeros behind a narrow value. Decode() is the reverse.
void Encode(uint8_t type, double value, uint8_t* bytes) {
  memset(bytes, 0, 8);
  switch (type) {
    case DVXDRV_TYPE_BOOL:
      // Not a number compares unequal to 0 and would count as true without the second test.
      bytes[0] = value != 0.0 && !isnan(value) ? 1 : 0;
      break;
    case DVXDRV_TYPE_SINT:
    case DVXDRV_TYPE_USINT:
      // One unsigned cast serves both signs, as the bit pattern is the same: -1 is stored as 0xFF,
      // which Decode() reads back as -1 for SINT and 255 for USINT.
      Put(bytes, static_cast<uint8_t>(Integer(value)));
      break;
    case DVXDRV_TYPE_INT:
    case DVXDRV_TYPE_UINT:
      Put(bytes, static_cast<uint16_t>(Integer(value)));
      break;
    case DVXDRV_TYPE_DINT:
    case DVXDRV_TYPE_UDINT:
      Put(bytes, static_cast<uint32_t>(Integer(value)));
      break;
    case DVXDRV_TYPE_REAL:
      Put(bytes, static_cast<float>(value));
      break;
    case DVXDRV_TYPE_LREAL:
      Put(bytes, value);
      break;
    default:
      break;
  }
}

double Decode(uint8_t type, const uint8_t* bytes) {
  switch (type) {
    case DVXDRV_TYPE_BOOL:
      return bytes[0] != 0 ? 1.0 : 0.0;
    case DVXDRV_TYPE_SINT:
      return Get<int8_t>(bytes);
    case DVXDRV_TYPE_INT:
      return Get<int16_t>(bytes);
    case DVXDRV_TYPE_DINT:
      return Get<int32_t>(bytes);
    case DVXDRV_TYPE_USINT:
      return Get<uint8_t>(bytes);
    case DVXDRV_TYPE_UINT:
      return Get<uint16_t>(bytes);
    case DVXDRV_TYPE_UDINT:
      return Get<uint32_t>(bytes);
    case DVXDRV_TYPE_REAL:
      return Get<float>(bytes);
    case DVXDRV_TYPE_LREAL:
      return Get<double>(bytes);
    default:
      return NAN;
  }
}

// A float holds 24 significant bits, so DINT, UDINT and LREAL can lose digits in the conversion
// (16777217 has no exact float) and go through Rounded(). The types left to the default case have
// at most 16 bits, and an unknown type gives not a number.
float ToFloat(uint8_t type, const uint8_t* bytes) {
  switch (type) {
    case DVXDRV_TYPE_DINT:
      return Rounded(static_cast<float>(Get<int32_t>(bytes)));
    case DVXDRV_TYPE_UDINT:
      return Rounded(static_cast<float>(Get<uint32_t>(bytes)));
    case DVXDRV_TYPE_REAL:
      return Get<float>(bytes);
    case DVXDRV_TYPE_LREAL:
      return Rounded(static_cast<float>(Get<double>(bytes)));
    default:
      return static_cast<float>(Decode(type, bytes));  // exact in a float
  }
}

// The pointer leads into the pars vector and is good only while that vector does not change.
const Par* Axis::find(uint16_t parId) const {
  for (const Par& p : pars)
    if (p.parId == parId) return &p;
  return nullptr;
}

Bus::Bus() { takeCycleTime(); }

Bus::~Bus() = default;

// The program is created without holding the lock. Its first cycle may run before program_ is set,
// which does no harm because cycle() does not read program_.
bool Bus::start() {
  const uint32_t id = cypCreateDynamicProgEx(&Bus::cycleEntry, this, 1, kProgramPriority, 0);
  std::lock_guard lk(m_);
  program_ = id;
  return id != 0;
}

void Bus::stop() {
  uint32_t program;
  {
    std::lock_guard lk(m_);
    // From here a new cycle returns at once and action() answers DVXDRV_E_OFFLINE. Taking program_
    // out under the same lock keeps a second stop() from deleting the program twice.
    stopped_ = true;
    program = program_;
    program_ = 0;
  }
  // Waits for a cycle that runs, which takes the lock: not held here.
  if (program != 0) cypDeleteDynamicProg(program);
  std::lock_guard lk(m_);
  trace_.reset();
}

// The argument is the Bus pointer that start() handed over. Exceptions end here because the caller
// is the runtime's C interface; the lock taken in cycle() is released as they unwind.
void Bus::cycleEntry(unsigned long argument) {
  try {
    reinterpret_cast<Bus*>(argument)->cycle();
  } catch (...) {
    // A cycle that cannot finish is dropped; the next one starts afresh.
  }
}

void Bus::cycle() {
  std::lock_guard lk(m_);
  if (stopped_) return;
  const uint32_t now = siosGetTimeUsec();
  // The first call sets the schedule to the present time, so exactly one drive cycle is due in it.
  if (!ticking_) {
    nextTick_ = now;
    ticking_ = true;
  }
  // Runs as many drive cycles as the clock says are due, not one per call: with a 400 microsecond
  // cycle and a call 1000 late, the cycles at 0, 400 and 800 run and the next is due at 1200. The
  // signed difference survives the wrap of the 32-bit counter: now 5 and nextTick_ 0xFFFFFFFB give
  // 10, which is due.
  for (uint32_t n = 0; static_cast<int32_t>(now - nextTick_) >= 0; ++n) {
    if (n == kMaxCatchUp) {  // a stall far longer than a cycle: the drives resume from now
      nextTick_ = now + cycleUs_;
      break;
    }
    // The cycle is stamped with its planned time, so cycles that are caught up stay evenly spaced.
    // nextTick_ moves on before the work, so a cycle that throws is not repeated.
    const uint32_t stamp = nextTick_;
    nextTick_ += cycleUs_;
    tick(stamp);
  }
}

// The order matters: the servo steps first so that the values show its new state, and the trace
// comes last so that it sees every drive in the same cycle. cycles_ and timeUs_ advance after the
// values, which are therefore computed from the count and time before this cycle.
void Bus::tick(uint32_t stamp) {
  const double dt = cycleUs_ / 1e6;
  for (auto& drive : drives_)
    for (Axis& axis : drive->axes) {
      axis.servo.step(dt);
      updateValues(axis);
    }
  ++cycles_;
  // Simulated time grows only with cycles that ran, so a stall that cycle() skips causes no jump
  // in the sine values.
  timeUs_ += cycleUs_;
  if (trace_) traceTick(stamp);
}

void Bus::updateValues(Axis& axis) {
  const double t = static_cast<double>(timeUs_) / 1e6;
  for (Par& p : axis.pars) {
    const sim::ValueSource& s = p.source;
    double v = 0.0;
    switch (s.kind) {
      case sim::ValueSource::Kind::Constant:
        v = s.a;
        break;
      case sim::ValueSource::Kind::Counter:
        // With a = 100 and b = 2 the value after 3 counted cycles is 106.
        v = s.a + s.b * static_cast<double>(cycles_);
        break;
      case sim::ValueSource::Kind::Sine:
        // b is the period in seconds, a the amplitude and c the offset: a = 10, b = 2, c = 5 gives
        // 15 at t = 0.5. A period of 0 or less yields the plain offset and avoids the division.
        v = s.c + (s.b > 0.0 ? s.a * sin(2.0 * M_PI * t / s.b) : 0.0);
        break;
      case sim::ValueSource::Kind::Servo:
        v = axis.servo.signal(s.signal);
        break;
    }
    // Storing in the parameter's own type rounds and wraps it, so a counter in a UINT goes from
    // 65535 back to 0.
    Encode(p.type, v, p.bytes);
  }
}

// An explicit setting wins, then the cycle of task class 1 on a simulated target, then the
// default. A cycle time of 0 from the runtime is refused, because nextTick_ would never advance
// with it. Apart from the constructor, callers hold m_.
void Bus::takeCycleTime() {
  if (cycleSetting_ != 0) {
    cycleUs_ = cycleSetting_;
    return;
  }
  uint32_t c = 0;
  cycleUs_ = SimulatedTarget() && GetTaskclassCycleTime(1, &c) == 0 && c != 0 ? c : kDefaultCycleUsec;
}

// The caller must hold m_, and the drive stays owned by drives_. A drive marked unknown is still
// found here.
const Drive* Bus::driveByHandle(uint32_t handle) const {
  for (const auto& d : drives_)
    if (d->handle == handle) return d.get();
  return nullptr;
}

// ---- Harness ----------------------------------------------------------------------------

uint32_t Bus::addDrive(const std::string& name, const std::vector<sim::DriveAxis>& axes) {
  if (name.empty() || name.size() > kMaxDriveName || name.find(':') != std::string::npos)
    throw std::invalid_argument("drive name '" + name + "': empty, too long or with ':'");
  if (axes.empty() || axes.size() > 99) throw std::invalid_argument("drive '" + name + "': 1 to 99 axes");
  auto drive = std::make_unique<Drive>();
  drive->name = name;
  for (size_t i = 0; i < axes.size(); ++i) {
    Axis axis{{}, ServoModel(axes[i].servo)};
    std::set<uint16_t> seen;
    for (const sim::DrivePar& p : axes[i].pars) {
      const auto type = static_cast<uint8_t>(p.type);
      // insert() reports false for a ParID already seen on this axis. The same ParID on another
      // axis is fine, as the set is made anew for each.
      if (p.parId == 0 || p.parId == sim::kParAlwaysZero || !seen.insert(p.parId).second || !ValidType(type))
        throw std::invalid_argument("drive '" + name + "' axis " + std::to_string(i + 1) + ": ParID " +
                                    std::to_string(p.parId) + " is reserved, twice or of no drive type");
      axis.pars.push_back({p.parId, type, p.source, {}});
    }
    // Each axis gets this parameter in addition to the listed ones, which is why the check above
    // refuses its ParID.
    axis.pars.push_back({sim::kParAlwaysZero, DVXDRV_TYPE_UINT, sim::ValueSource::constant(0.0), {}});
    drive->axes.push_back(std::move(axis));
  }
  // Building and checking the axes needs no shared state, so the lock starts here. The test for a
  // duplicate name and the insertion must share one lock, or two callers could add the same name.
  std::lock_guard lk(m_);
  for (const auto& d : drives_)
    if (d->name == name) throw std::invalid_argument("drive '" + name + "' is on the bus already");
  drive->handle = kFirstHandle + static_cast<uint32_t>(drives_.size());
  // Fills the values now, so that a read before the first cycle does not see the empty bytes.
  for (Axis& axis : drive->axes) updateValues(axis);
  drives_.push_back(std::move(drive));
  return drives_.back()->handle;
}

// Only findDrive() skips a marked drive; driveHandle() and value() still answer for it. A name not
// on the bus is ignored.
void Bus::setDriveUnknown(const std::string& name, bool unknown) {
  std::lock_guard lk(m_);
  for (auto& d : drives_)
    if (d->name == name) d->unknown = unknown;
}

uint32_t Bus::driveHandle(const std::string& name) const {
  std::lock_guard lk(m_);
  for (const auto& d : drives_)
    if (d->name == name) return d->handle;
  return 0;
}

// Axes count from 1. A missing drive, axis or parameter gives not a number.
double Bus::value(const std::string& drive, uint32_t axis, uint16_t parId) const {
  std::lock_guard lk(m_);
  for (const auto& d : drives_) {
    if (d->name != drive || axis < 1 || axis > d->axes.size()) continue;
    const Par* p = d->axes[axis - 1].find(parId);
    if (p) return Decode(p->type, p->bytes);
  }
  return NAN;
}

void Bus::setVersion(sim::DriverVersion version, uint32_t major, uint32_t minor) {
  std::lock_guard lk(m_);
  version_ = version;
  major_ = major;
  minor_ = minor;
}

void Bus::setCycleUsec(uint32_t usec) {
  std::lock_guard lk(m_);
  cycleSetting_ = usec;
  // A running trace keeps its cycle time; startTrace() picks up the new setting for the next one.
  // Setting 0 returns to the automatic choice.
  if (!trace_) takeCycleTime();
}

uint32_t Bus::cycleUsec() const {
  std::lock_guard lk(m_);
  return cycleUs_;
}

void Bus::setConfigCycles(uint32_t cycles) {
  std::lock_guard lk(m_);
  configCycles_ = cycles;
}

uint64_t Bus::cycles() const {
  std::lock_guard lk(m_);
  return cycles_;
}

// The result is returned for every later call of that action until it is set to 0 or clearFaults()
// runs.
void Bus::failAction(uint32_t action, int32_t result) {
  std::lock_guard lk(m_);
  if (result == 0)
    failActions_.erase(action);
  else
    failActions_[action] = result;
}

void Bus::setFinishAtStart(bool on) {
  std::lock_guard lk(m_);
  finishAtStart_ = on;
}

void Bus::setResultFault(sim::ResultFault fault) {
  std::lock_guard lk(m_);
  resultFault_ = fault;
}

void Bus::setResultEditor(std::function<void(std::vector<uint8_t>& data)> editor) {
  std::lock_guard lk(m_);
  editor_ = std::move(editor);
}

void Bus::clearFaults() {
  std::lock_guard lk(m_);
  failActions_.clear();
  finishAtStart_ = false;
  resultFault_ = sim::ResultFault::None;
  editor_ = nullptr;
}

bool Bus::abortTrace() {
  std::lock_guard lk(m_);
  if (!trace_) return false;
  trace_->abort = true;
  return true;
}

bool Bus::failTrace(uint16_t errorParId, uint16_t errorNumber, uint32_t errorInfo) {
  std::lock_guard lk(m_);
  if (!trace_) return false;
  // The error stays with the trace, so a stopTrace() that comes first also ends it with this
  // error.
  trace_->error = TraceError{errorParId, errorNumber, errorInfo};
  trace_->errorNow = true;
  return true;
}

sim::DriveTraceInfo Bus::trace() const {
  std::lock_guard lk(m_);
  sim::DriveTraceInfo info;
  if (!trace_) return info;
  const Trace& t = *trace_;
  info.active = true;
  info.phase = t.armed ? DVXDRV_PHASE_ARMED : DVXDRV_PHASE_CONFIG;
  info.triggered = t.triggered;
  info.sampleUsec = t.sampleUsec;
  info.rows = t.rows;
  info.preRows = t.preRows;
  // Rows held in the ring and rows taken after them are counted separately; the sum is what the
  // trace holds now.
  info.kept = t.ringCount + t.postCount;
  return info;
}

uint32_t Bus::actionCount(uint32_t action) const {
  std::lock_guard lk(m_);
  auto it = actionCounts_.find(action);
  return it == actionCounts_.end() ? 0 : it->second;
}

std::vector<sim::DriveAction> Bus::actions() const {
  std::lock_guard lk(m_);
  return {actionLog_.begin(), actionLog_.end()};
}

void Bus::clearActions() {
  std::lock_guard lk(m_);
  actionCounts_.clear();
  actionLog_.clear();
}

uint32_t Bus::resultsWritten() const {
  std::lock_guard lk(m_);
  return results_;
}

// ---- Actions ----------------------------------------------------------------------------

int32_t Bus::action(uint32_t action, void* param, uint32_t size) {
  // Held for the whole action, so a drive cycle never sees a half-done start or stop.
  std::lock_guard lk(m_);
  int32_t result;
  try {
    result = stopped_ ? DVXDRV_E_OFFLINE : dispatch(action, param, size);
  } catch (...) {
    result = DVXDRV_E_PARAM;
  }
  // Refused, failed and offline calls are counted and logged too. The log drops its oldest entry,
  // while the counts go on until clearActions().
  ++actionCounts_[action];
  actionLog_.push_back({action, size, result});
  if (actionLog_.size() > kActionLogSize) actionLog_.pop_front();
  return result;
}

int32_t Bus::dispatch(uint32_t action, void* param, uint32_t size) {
  // Stop and cancel take effect even when failed: the caller may free the record afterwards.
  auto fail = failActions_.find(action);
  const bool endsTrace = action == DVXDRV_ACTION_TRACE_STOP || action == DVXDRV_ACTION_TRACE_CANCEL;
  // Other actions with a set failure return before anything is done, leaving the caller's record
  // untouched.
  if (fail != failActions_.end() && !endsTrace) return fail->second;
  // The size must match exactly, as it is the only check that the untyped pointer leads to the
  // expected record.
  const bool traceRecord = param != nullptr && size == sizeof(DVXDRV_PAR_TRACE);
  int32_t result;
  switch (action) {
    case DVXDRV_ACTION_FIND_DRIVE:
      if (!param || size != sizeof(DVXDRV_PAR_FIND_DRIVE)) return DVXDRV_E_PARAM;
      return findDrive(*static_cast<DVXDRV_PAR_FIND_DRIVE*>(param));
    case DVXDRV_ACTION_VERSION:
      if (!param || size != sizeof(DVXDRV_VERSION_INFO)) return DVXDRV_E_PARAM;
      return version(*static_cast<DVXDRV_VERSION_INFO*>(param));
    case DVXDRV_ACTION_TRACE_START:
      return traceRecord ? startTrace(*static_cast<DVXDRV_PAR_TRACE*>(param)) : DVXDRV_E_PARAM;
    case DVXDRV_ACTION_TRACE_TRIGGER:
      return traceRecord ? triggerTrace(*static_cast<DVXDRV_PAR_TRACE*>(param)) : DVXDRV_E_PARAM;
    case DVXDRV_ACTION_TRACE_STOP:
      result = traceRecord ? stopTrace(*static_cast<DVXDRV_PAR_TRACE*>(param)) : DVXDRV_E_PARAM;
      break;
    case DVXDRV_ACTION_TRACE_CANCEL:
      result = traceRecord ? cancelTrace(*static_cast<DVXDRV_PAR_TRACE*>(param)) : DVXDRV_E_PARAM;
      break;
    default:
      return DVXDRV_E_ACTION;
  }
  // Reached only by stop and cancel, which have done their work by now; a set failure replaces
  // just the result.
  return fail != failActions_.end() ? fail->second : result;
}

int32_t Bus::findDrive(DVXDRV_PAR_FIND_DRIVE& find) const {
  // Cleared first, so that a failed search leaves no old handle in the caller's record.
  find.driveHandle = 0;
  find.axisCount = 0;
  if (!find.name) return DVXDRV_E_PARAM;
  for (const auto& d : drives_) {
    if (d->unknown || d->name != find.name) continue;
    find.driveHandle = d->handle;
    find.axisCount = static_cast<uint32_t>(d->axes.size());
    return DVXDRV_OK;
  }
  return DVXDRV_I_NOT_FOUND;
}

int32_t Bus::version(DVXDRV_VERSION_INFO& info) const {
  switch (version_) {
    case sim::DriverVersion::Older:
      return DVXDRV_I_UNSUPPORTED;
    case sim::DriverVersion::Failing:
      return DVXDRV_E_VERSION;
    case sim::DriverVersion::Newer:
      break;
  }
  info.major = major_;
  info.minor = minor_;
  info.build = 0;
  return DVXDRV_OK;
}

int32_t Bus::startTrace(DVXDRV_PAR_TRACE& record) {
  if (trace_) return DVXDRV_I_BUSY;
  takeCycleTime();
  auto t = std::make_unique<Trace>();
  // On refusal the new trace is dropped with t, and trace_ stays empty for another start.
  if (int32_t refused = configure(*t, record)) return refused;
  if (finishAtStart_) {  // the whole trace is one row taken now, at its trigger
    t->rows = t->postRows = 1;
    t->preRows = t->delayRows = 0;
    t->forceTrigger = true;
  }
  trace_ = std::move(t);
  __atomic_store_n(&record.errorParId, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&record.errorNumber, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&record.errorInfo, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&record.triggered, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&record.phase, DVXDRV_PHASE_CONFIG, __ATOMIC_RELAXED);
  // The status is stored last and with release order: a reader that loads it with acquire order
  // and sees RUNNING also sees the cleared error fields and the phase.
  __atomic_store_n(&record.status, DVXDRV_STATUS_RUNNING, __ATOMIC_RELEASE);
  // A trace without configuration cycles is armed within the start call itself. finishAtStart_
  // does so whatever number is left, and then takes its single row at the present time unless
  // arm() returned true.
  if (finishAtStart_ || trace_->configLeft == 0) {
    if (arm()) return DVXDRV_OK;
    if (finishAtStart_) sample(siosGetTimeUsec());
  }
  return DVXDRV_OK;
}

int32_t Bus::stopTrace(DVXDRV_PAR_TRACE& record) {
  // The record's address identifies the trace, so another record with equal contents is refused.
  if (!trace_ || trace_->record != &record) return DVXDRV_I_NO_TRACE;
  if (version_ == sim::DriverVersion::Older) {
    end(DVXDRV_STATUS_ABORTED, nullptr);
  } else if (trace_->error) {
    end(DVXDRV_STATUS_ERROR, &*trace_->error);
  } else {
    finish();  // with the rows so far; none while still configuring
  }
  return DVXDRV_OK;
}

int32_t Bus::triggerTrace(DVXDRV_PAR_TRACE& record) {
  if (!trace_ || trace_->record != &record) return DVXDRV_I_NO_TRACE;
  // Only sets the flag, which has no effect until the trace is next sampled or checked.
  trace_->forceTrigger = true;
  return DVXDRV_OK;
}

int32_t Bus::cancelTrace(DVXDRV_PAR_TRACE& record) {
  // Tested before the trace is looked up, so an older driver refuses even its own record and the
  // trace goes on; stopTrace() is the way to end it there.
  if (version_ == sim::DriverVersion::Older) return DVXDRV_I_UNSUPPORTED;
  if (!trace_ || trace_->record != &record) return DVXDRV_I_NO_TRACE;
  end(DVXDRV_STATUS_ABORTED, nullptr);
  return DVXDRV_OK;
}

}  // namespace ovdrive
