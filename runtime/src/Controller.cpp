// The harness: boot and shutdown of the runtime's process-wide state, the module loader and the
// harness's view of the runtime.
#include "sim/Controller.h"

#include <dlfcn.h>
#include <stdio.h>

#include <stdexcept>
#include <thread>

#include "kernel.h"
#include "ovix_host.h"
#include "sim/Config.h"
#include "sim/DataModules.h"
#include "sim/DriveBus.h"
#include "sim/FileSystem.h"
#include "sim/Logbooks.h"
#include "sim/ObjectHost.h"
#include "sim/Variables.h"

namespace sim {
namespace {

// Built on first use, so it is ready whatever the order of static initialization. It guards only
// g_current and is held just for the assignment, not for the whole boot, so current() can already
// return a controller whose constructor is still running.
std::mutex& bootMutex() {
  static std::mutex m;
  return m;
}
// Claimed before the boot steps and given back as the last act of the destructor, so a second
// controller is refused while the process-wide state is being set up or torn down.
Controller* g_current = nullptr;

using ModuleEntry = int32_t (*)(uint32_t);

}  // namespace

// A null handle means no module is loaded. error and ctorResults outlive unload() and are cleared
// by the next load(). Each entered pair keeps the address as well as the name, so unload() can
// tell whether the name still leads to this module.
struct Controller::Module {
  void* handle = nullptr;
  ModuleEntry ctor = nullptr;
  ModuleEntry dtor = nullptr;
  std::vector<std::pair<std::string, void*>> entered;  // names put into the symbol table
  std::string error;
  std::vector<int32_t> ctorResults;
};

// action, bus and close are set together with handle once the driver has opened its bus, and
// cleared together on unload; error stays readable after a failed load.
struct Controller::DriveDriver {
  void* handle = nullptr;
  void* action = nullptr;
  DriveBus* bus = nullptr;
  void (*close)() = nullptr;
  std::string error;
};

// The cycle times are checked before the controller slot is claimed, so a rejected option leaves
// no trace and another controller can be booted afterwards.
Controller::Controller(const Options& options)
    : options_(options), module_(std::make_unique<Module>()), drive_(std::make_unique<DriveDriver>()) {
  for (uint32_t c : options.cycleUsec)
    if (c == 0) throw std::invalid_argument("sim::Controller: cycle time 0");
  {
    std::lock_guard lk(bootMutex());
    if (g_current) throw std::logic_error("sim::Controller: a controller is booted already");
    g_current = this;
  }
  const bool stepped = options.clock == ClockMode::Stepped;
  ovrt::setKernelMode(stepped, options.hostPriority);
  ovrt::clockConfigure(stepped, options.counterStart, options.calendarStartUs);
  ovrt::systemBoot(options);
  ovrt::heapResetSwitch();
  fileSystem().reset();
  logbooks().reset();
  // Entries are stamped with the runtime's calendar clock instead of the host's. reset() does not
  // touch this source, so the destructor has to set it back.
  logbooks().setClock([] { return static_cast<uint64_t>(ovrt::clockCalendarUs()); });
  variables().reset();
  sim::dataModules().reset();
  ovrt::objectHostBoot();
  configStore().reset(options.configFolder);
  ovrt::reapTasks();
  ovrt::classesBoot(options.cycleUsec, !stepped, options.settleSliceUs);
}

Controller::~Controller() {
  if (loaded()) unload(0);
  unloadDriveDriver();
  ovrt::objectHostShutdown();
  ovrt::classesShutdown();
  logbooks().setClock({});
  ovrt::setKernelMode(false, Options().hostPriority);
  ovrt::clockReset();
  ovrt::reapTasks();
  configStore().reset({});
  size_t running = 0;
  for (const TaskInfo& t : ovrt::taskList())
    if (!t.ended) ++running;
  if (running != 0) fprintf(stderr, "sim::Controller: %zu runtime task(s) still running at shutdown\n", running);
  std::lock_guard lk(bootMutex());
  g_current = nullptr;
}

Controller* Controller::current() {
  std::lock_guard lk(bootMutex());
  return g_current;
}

const Options& Controller::options() const { return options_; }

// Maps the module, enters its exported functions into the symbol table, then calls module_ctor
// once per phase. True means the module is loaded, not that its constructors succeeded: their
// return values are in ctorResults(). With no phases given, no constructor runs and callCtor() can
// do it later.
bool Controller::load(const std::string& path, const std::vector<uint32_t>& phases) {
  Module& m = *module_;
  m.error.clear();
  m.ctorResults.clear();
  if (m.handle) {
    m.error = "a module is loaded already";
    return false;
  }
  std::vector<std::string> names;
  if (!ovrt::elfExportedFunctions(path, names, m.error)) return false;
  // RTLD_NOW makes an unresolved function fail here rather than at its first call. RTLD_LOCAL
  // keeps the module's names from resolving references of libraries loaded later.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    m.error = why ? why : "dlopen failed";
    return false;
  }
  auto ctor = reinterpret_cast<ModuleEntry>(dlsym(handle, "module_ctor"));
  if (!ctor) {
    m.error = path + " has no module_ctor";
    dlclose(handle);
    return false;
  }
  // Set before the phases run, so a constructor that leads back into the harness finds the module
  // loaded and its names registered.
  m.handle = handle;
  m.ctor = ctor;
  m.dtor = reinterpret_cast<ModuleEntry>(dlsym(handle, "module_dtor"));
  for (const std::string& name : names) {
    void* address = dlsym(handle, name.c_str());
    if (!address) continue;
    ovrt::symbolAdd(name, address);
    m.entered.emplace_back(name, address);
  }
  for (uint32_t phase : phases) m.ctorResults.push_back(m.ctor(phase));
  return true;
}

const std::string& Controller::loadError() const { return module_->error; }

const std::vector<int32_t>& Controller::ctorResults() const { return module_->ctorResults; }

int32_t Controller::callCtor(uint32_t phase) { return module_->handle ? module_->ctor(phase) : -1; }

int32_t Controller::unload(uint32_t phase) {
  Module& m = *module_;
  if (!m.handle) return -1;
  const int32_t result = m.dtor ? m.dtor(phase) : 0;
  // Names a test replaced in the meantime stay.
  for (const auto& [name, address] : m.entered)
    if (ovrt::symbolFind(name) == address) ovrt::symbolRemove(name);
  m.entered.clear();
  // What the module left behind must not call into unmapped code.
  Dl_info info;
  const void* base = dladdr(reinterpret_cast<void*>(m.ctor), &info) != 0 ? info.dli_fbase : nullptr;
  bool unmap = true;
  if (base) {
    if (size_t n = ovrt::removeProgramsOf(base))
      fprintf(stderr, "sim::Controller: unload deleted %zu program(s) the module left\n", n);
    if (!ovrt::waitModuleTasksEnded(base, 2000000)) {
      fprintf(stderr, "sim::Controller: tasks of the module still run; it stays mapped\n");
      unmap = false;
    }
    ovrt::reapTasks();
  }
  if (unmap) dlclose(m.handle);
  m.handle = nullptr;
  m.ctor = m.dtor = nullptr;
  return result;
}

bool Controller::loaded() const { return module_->handle != nullptr; }

void* Controller::moduleSymbol(const char* name) const {
  return module_->handle && name ? dlsym(module_->handle, name) : nullptr;
}

uint32_t Controller::addProgram(uint32_t taskClass, std::function<void()> run, uint32_t priority) {
  if (!run) return 0;
  return ovrt::addProgram(taskClass, priority, nullptr, 0, std::move(run), 0);
}

bool Controller::removeProgram(uint32_t id) { return cypDeleteDynamicProg(id) == 0; }

bool Controller::programExists(uint32_t id) const { return ovrt::programExists(id); }

int32_t Controller::attachCount(uint32_t id) const { return ovrt::programAttachCount(id); }

std::vector<ProgramInfo> Controller::programs() const { return ovrt::programList(); }

uint64_t Controller::cycleCount(uint32_t taskClass) const { return ovrt::classCycles(taskClass); }

void Controller::advance(uint64_t us) {
  if (options_.clock == ClockMode::Stepped)
    ovrt::steppedAdvance(us);
  else
    std::this_thread::sleep_for(std::chrono::microseconds(us));
}

void Controller::runCycles(uint32_t taskClass, uint32_t n) {
  if (options_.clock == ClockMode::Stepped)
    ovrt::steppedRunCycles(taskClass, n);
  else
    ovrt::realRunCycles(taskClass, n);
}

// On the real clock the condition is polled on the calling thread about every millisecond. It is
// tested once more after the deadline, so a condition met between the last poll and the time check
// still counts; with maxUs 0 it is tested up to twice.
bool Controller::runUntil(const std::function<bool()>& cond, uint64_t maxUs) {
  if (options_.clock == ClockMode::Stepped) return ovrt::steppedRunUntil(cond, maxUs);
  const uint64_t end = now() + maxUs;
  for (;;) {
    if (cond()) return true;
    if (now() >= end) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool Controller::settle() { return ovrt::settleTasks(options_.settleSliceUs); }

uint64_t Controller::now() const { return ovrt::clockElapsedUs(); }

void Controller::jumpCalendar(int64_t deltaUs) { ovrt::clockJumpCalendar(deltaUs); }

// The sim:: qualifier is needed: a plain heap() would find this member and call itself without
// end.
Heap& Controller::heap() { return sim::heap(); }

int sectionsHeldByCaller() { return ovrt::sectionsHeldBy(&ovrt::self()); }

// A second call for the same kind replaces the earlier number; other kinds keep theirs.
void Controller::failNextCreate(KernelObject kind, uint32_t nth) {
  ovrt::Kernel& k = ovrt::kernel();
  std::lock_guard lk(k.m);
  k.failCreate[static_cast<int>(kind)] = nth;
}

uint64_t Controller::callsUnderSection(KernelCall call) const {
  ovrt::Kernel& k = ovrt::kernel();
  std::lock_guard lk(k.m);
  return k.callsUnderSection[static_cast<int>(call)];
}

std::vector<ErrorEntry> Controller::errorLog() const { return ovrt::errorLogCopy(); }

void Controller::clearErrorLog() { ovrt::errorLogClear(); }

void Controller::addSymbol(const std::string& name, void* address) { ovrt::symbolAdd(name, address); }

bool Controller::removeSymbol(const std::string& name) { return ovrt::symbolRemove(name); }

void* Controller::findSymbol(const std::string& name) const { return ovrt::symbolFind(name); }

uint8_t* Controller::systemGlobals() { return ovrt::systemGlobalsRecord(); }

// Stored low byte first whatever the host's byte order: 0x1234 puts 0x34 at offset 14 and 0x12 at
// offset 15.
void Controller::setSimulationWord(uint16_t value) {
  uint8_t* r = ovrt::systemGlobalsRecord();
  r[14] = static_cast<uint8_t>(value & 0xFF);
  r[15] = static_cast<uint8_t>(value >> 8);
}

void Controller::setServiceMode(uint8_t value) { ovrt::systemGlobalsRecord()[21] = value; }

void Controller::setWord70(uint16_t value) {
  uint8_t* r = ovrt::systemGlobalsRecord();
  r[70] = static_cast<uint8_t>(value & 0xFF);
  r[71] = static_cast<uint8_t>(value >> 8);
}

void Controller::setAnchorRecord(void* record) { ovrt::setAnchor(record); }

std::vector<TaskInfo> Controller::tasks() const { return ovrt::taskList(); }

FileSystem& Controller::files() { return fileSystem(); }
Logbooks& Controller::logbooks() { return sim::logbooks(); }
Variables& Controller::variables() { return sim::variables(); }
DataModules& Controller::dataModules() { return sim::dataModules(); }
ObjectHost& Controller::objectHost() { return sim::objectHost(); }
ConfigStore& Controller::config() { return configStore(); }

// The driver must export all three entry points and its bus must start; otherwise it is closed
// again, the reason is left in driveDriverError() and nothing is registered.
bool Controller::loadDriveDriver(const std::string& path) {
  DriveDriver& d = *drive_;
  d.error.clear();
  if (d.handle) {
    d.error = "a drive driver is loaded already";
    return false;
  }
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    d.error = why ? why : "dlopen failed";
    return false;
  }
  using Open = DriveBus* (*)(const char**);
  void* action = dlsym(handle, "qvtDvxDrv_action");
  auto open = reinterpret_cast<Open>(dlsym(handle, "ovdrive_open"));
  auto close = reinterpret_cast<void (*)()>(dlsym(handle, "ovdrive_close"));
  if (!action || !open || !close) {
    d.error = path + " is no drive driver";
    dlclose(handle);
    return false;
  }
  // Stays null if the driver fails without giving a reason, hence the fallback text.
  const char* why = nullptr;
  DriveBus* bus = open(&why);
  if (!bus) {
    d.error = std::string("the drive bus did not start: ") + (why ? why : "unknown reason");
    dlclose(handle);
    return false;
  }
  // A driver stays mapped: the library keeps the action entry it once found.
  if (void* pinned = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD | RTLD_NODELETE)) dlclose(pinned);
  d.handle = handle;
  d.action = action;
  d.bus = bus;
  d.close = close;
  ovrt::symbolAdd("qvtDvxDrv_action", action);
  return true;
}

void Controller::unloadDriveDriver() {
  DriveDriver& d = *drive_;
  if (!d.handle) return;
  // An entry registered under this name in the meantime is left alone.
  if (ovrt::symbolFind("qvtDvxDrv_action") == d.action) ovrt::symbolRemove("qvtDvxDrv_action");
  d.close();
  // Gives back the handle only; the code stays mapped because loading pinned it with
  // RTLD_NODELETE.
  dlclose(d.handle);
  d.handle = d.action = nullptr;
  d.bus = nullptr;
  d.close = nullptr;
}

bool Controller::driveDriverLoaded() const { return drive_->handle != nullptr; }

const std::string& Controller::driveDriverError() const { return drive_->error; }

// The reference is good until unloadDriveDriver(), which closes the bus; check driveDriverLoaded()
// first to avoid the exception.
DriveBus& Controller::driveBus() {
  if (!drive_->bus) throw std::logic_error("sim::Controller: no drive driver is loaded");
  return *drive_->bus;
}

}  // namespace sim
