// Harness of the host controller: boots the runtime stand-in with a set of options, loads and
// unloads the module, adds PLC programs to the task classes and moves the clock. The runtime is
// process-wide state, so only one Controller exists at a time.
//
// Clock modes:
// - Stepped: a virtual clock that only advance(), runCycles() and runUntil() move (and a sleep
//   of a thread that is not a runtime task, which advances the clock by its duration). Every
//   cycle that falls due runs in time order on the advancing thread; background tasks are real
//   threads and are let settle before each step; a wait of theirs that a cycle satisfies ends
//   once the cycle is over. Sleeps and timeouts of runtime tasks count on the virtual clock;
//   those of other threads count in real time.
// - Real: one scheduler thread per task class, the host's monotonic clock for the counter and
//   the host's calendar clock (UTC).
// Without a Controller the runtime's services work with the default options in real time, but
// no task class runs cycles. Programs may not move the clock: advance(), runCycles() and
// runUntil() called from inside a step throw std::logic_error.
#ifndef OVRT_SIM_CONTROLLER_H
#define OVRT_SIM_CONTROLLER_H

#include <stdint.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sim {

class ConfigStore;
class DataModules;
class DriveBus;
class FileSystem;
class Logbooks;
class ObjectHost;
class Variables;

enum class ClockMode { Stepped, Real };

constexpr uint32_t kTaskClasses = 8;
// Exit code of the process after SYS_reset (64 + 13); the line "SYS_reset(<reason>)" goes to
// stderr first.
constexpr int kResetExitCode = 77;
// calendarStartUs value that takes the host's calendar clock at boot.
constexpr int64_t kHostCalendar = INT64_MIN;

struct Options {
  ClockMode clock = ClockMode::Stepped;
  // Cycle time of task classes 1 to 8 (index 0 is class 1), microseconds, each above 0.
  std::array<uint32_t, kTaskClasses> cycleUsec = {1000, 10000, 100000, 10000, 20000, 50000, 100000, 200000};
  // First value of the 32-bit microsecond counter (a value just below 2^32 tests wrap-around).
  uint32_t counterStart = 0;
  // Calendar at boot, microseconds since 1970-01-01 UTC. In stepped mode the calendar then
  // follows the virtual clock; in real mode the host's monotonic clock.
  int64_t calendarStartUs = kHostCalendar;
  // System-globals record.
  uint16_t simulationWord = 3;  // 16-bit word at byte 14; 3 means a simulated target
  uint8_t serviceMode = 0;      // byte 21
  uint16_t word70 = 0;          // 16-bit word at byte 70
  // Priority that RtkGetTaskPriority(0) reports for threads that are not runtime tasks (the
  // harness thread that loads the module), until such a thread sets its own.
  uint16_t hostPriority = 30;
  // Real-time bound of one settle: how long a step waits for background tasks that are busy.
  uint32_t settleSliceUs = 100000;
  // Folder of the configuration system's elements (sim/Config.h); empty: a fresh temporary
  // folder, made at first use and deleted at shutdown.
  std::string configFolder;
};

struct ErrorEntry {
  uint16_t code = 0;
  uint32_t flags = 0;
  std::string text;
};

struct TaskInfo {
  uint32_t handle = 0;
  std::string name;
  uint16_t priority = 0;
  bool idle = false;   // blocked in a runtime wait that nothing has satisfied yet
  bool ended = false;  // entry returned; the thread is reaped by the next task call
};

struct ProgramInfo {
  uint32_t id = 0;
  uint32_t taskClass = 0;
  uint32_t priority = 0;
  bool suspended = false;
  bool deletePending = false;  // deleted while attached: goes with the last detach
  int32_t attachCount = 0;
};

// Kernel objects whose creation can be made to fail.
enum class KernelObject { Task, Fifo, Semaphore, Section };

// Kernel calls that can take long (starting a task, suspending a program), counted by
// Controller::callsUnderSection when the caller held a critical section at the time.
enum class KernelCall { CreateTask, SuspendProgram };

// Accounting of the module heap (tlsf_*) and of kernel blocks (RtkAllocateMemory), and the
// allocation failure switch. Blocks carry no header: the heap keeps a table of the blocks it
// handed out. A block that tlsf_free gets but did not hand out (one from malloc) is released
// with free() and not counted; a block of the heap released with free() elsewhere stays
// counted as in use.
class Heap {
 public:
  int64_t bytesInUse() const;  // requested sizes of the live module blocks
  int64_t blocksInUse() const;
  int64_t kernelBytesInUse() const;  // sizes requested from RtkAllocateMemory
  int64_t kernelBlocksInUse() const;
  uint64_t allocations() const;  // allocation requests so far, module heap and kernel blocks
  uint64_t failuresInjected() const;
  // The n-th allocation request from now fails, once (1: the next one); 0 cancels. Counts
  // tlsf_malloc, tlsf_calloc, a growing tlsf_realloc and RtkAllocateMemory alike.
  void failNth(uint32_t n);
  // The n-th allocation request from now and every one after it fail, until failFrom(0); a new
  // call starts counting again. Independent of failNth and failAll.
  void failFrom(uint32_t n);
  // Every allocation request fails while set.
  void failAll(bool on);
  // Highest bytesInUse() since boot or the last resetPeak().
  int64_t peakBytesInUse() const;
  void resetPeak();
  // Called after every module-heap allocation or release of a block of at least minBytes, on the
  // thread that made it and outside the heap's lock; an empty function removes it.
  void observeLarge(size_t minBytes, std::function<void(bool allocated, size_t bytes)> observer);
};
Heap& heap();

// Critical sections (the interrupt section included) that the calling thread holds.
int sectionsHeldByCaller();

class Controller {
 public:
  // Boots the runtime; throws std::logic_error while another Controller exists and
  // std::invalid_argument for a cycle time of 0.
  explicit Controller(const Options& options = Options());
  // Unloads a loaded module, stops the task classes, deletes the remaining programs, reaps
  // ended tasks and restores the default runtime (real time, no task classes running).
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  static Controller* current();
  const Options& options() const;

  // ---- Module ----
  // dlopen(RTLD_NOW | RTLD_LOCAL), enter the module's exported functions into the symbol
  // table, then module_ctor(phase) for each phase. False when the file cannot be opened, has no
  // module_ctor or a module is loaded already (loadError() says why).
  bool load(const std::string& path, const std::vector<uint32_t>& phases = {0, 1});
  const std::string& loadError() const;
  const std::vector<int32_t>& ctorResults() const;  // module_ctor results of the last load
  int32_t callCtor(uint32_t phase);                 // module_ctor(phase) again; -1 without a module
  // module_dtor(phase), then removes the module's names from the symbol table and dlclose;
  // returns module_dtor's result, -1 without a module. Programs whose entry lies in the module
  // are deleted first; if tasks of the module still run 2 s later, the module stays mapped
  // (both are reported on stderr) so that nothing calls into unmapped code.
  int32_t unload(uint32_t phase = 0);
  bool loaded() const;
  void* moduleSymbol(const char* name) const;  // dlsym in the loaded module; null without

  // ---- Task classes and programs ----
  // A PLC program: run() once per cycle of the task class, ordered within the cycle by
  // ascending priority number (then by creation). Returns the program id, 0 for a bad class.
  uint32_t addProgram(uint32_t taskClass, std::function<void()> run, uint32_t priority = 128);
  // cypDeleteDynamicProg: deferred while attached.
  bool removeProgram(uint32_t id);
  bool programExists(uint32_t id) const;   // also while its deletion is pending
  int32_t attachCount(uint32_t id) const;  // -1 for no such program
  std::vector<ProgramInfo> programs() const;
  uint64_t cycleCount(uint32_t taskClass) const;  // cycles run since boot
  // The nth cypCreateDynamicProgEx from now returns 0 (the program is not created), once; 0
  // cancels. Programs added with addProgram do not count.
  void failNextProgramStart(uint32_t nth = 1);
  // The next n cycles of the task class that fall due are overrun: their time passes but no
  // program of the class runs and cycleCount() does not count them (the drive cycle, which
  // works through its ticks by the clock, catches up in the next cycle that runs). 0 cancels.
  void skipCycles(uint32_t taskClass, uint32_t n);

  // ---- Time ----
  // Stepped: moves the clock by us, running every cycle that falls due in time order and
  // waking timed waits at their times; settles before each step and at the end. Real: sleeps.
  void advance(uint64_t us);
  // Until the task class has run n more cycles (other classes run as they fall due).
  void runCycles(uint32_t taskClass, uint32_t n);
  // Steps (stepped) or polls (real, every ~1 ms) until cond() holds or maxUs have passed on the
  // controller's clock; cond() is tested after each settled step. Returns cond()'s last result.
  bool runUntil(const std::function<bool()>& cond, uint64_t maxUs);
  // Waits until every runtime task is idle (blocked in a fifo, semaphore or sleep wait that
  // nothing has satisfied) or options().settleSliceUs of real time have passed; true if idle.
  bool settle();
  uint64_t now() const;  // microseconds since boot on the controller's clock
  // The calendar jumps by deltaUs against the microsecond counter.
  void jumpCalendar(int64_t deltaUs);

  // ---- Heap, kernel faults ----
  Heap& heap();
  // The nth creation of that kind from now fails with RTK_ERR_NO_MEMORY, once; 0 cancels.
  void failNextCreate(KernelObject kind, uint32_t nth = 1);
  // Calls of that kind made since boot by a thread that held a critical section: whoever else
  // wants the section waits for the whole call.
  uint64_t callsUnderSection(KernelCall call) const;

  // ---- Error log (ER_write_string) ----
  std::vector<ErrorEntry> errorLog() const;
  void clearErrorLog();

  // ---- Symbol table (SystemGotSearch) ----
  void addSymbol(const std::string& name, void* address);  // adds or replaces
  bool removeSymbol(const std::string& name);
  void* findSymbol(const std::string& name) const;  // null when absent

  // ---- System globals (GetRpsAnchorAddress) ----
  static constexpr uint32_t kSystemGlobalsSize = 256;
  uint8_t* systemGlobals();  // the record, kSystemGlobalsSize bytes
  void setSimulationWord(uint16_t value);
  void setServiceMode(uint8_t value);
  void setWord70(uint16_t value);
  // What the anchor points to; null makes the runtime give no record;
  // setAnchorRecord(systemGlobals()) restores it.
  void setAnchorRecord(void* record);

  // ---- Tasks ----
  std::vector<TaskInfo> tasks() const;  // runtime tasks by handle, ended ones included

  // ---- Services of the other runtime parts, reset at boot ----
  FileSystem& files();
  Logbooks& logbooks();
  Variables& variables();
  DataModules& dataModules();
  // The object host (sim/ObjectHost.h): emptied at boot; leaks are reported at shutdown.
  ObjectHost& objectHost();
  // The configuration system (sim/Config.h): its handles are closed at boot and shutdown.
  ConfigStore& config();

  // ---- Drive driver (sim/DriveBus.h) ----
  // dlopen the driver module, start its bus and enter "qvtDvxDrv_action" in the symbol table.
  // A driver stays mapped once loaded (RTLD_NODELETE), so that a caller that kept its action
  // entry never calls into unmapped code. False when the file is no drive driver, its bus does
  // not start or a driver is loaded already (driveDriverError() says why).
  bool loadDriveDriver(const std::string& path);
  // Stops the bus (the action entry answers DVXDRV_E_OFFLINE from then on) and removes the
  // name from the symbol table unless a test replaced it. Also done by the destructor, after
  // the module is unloaded.
  void unloadDriveDriver();
  bool driveDriverLoaded() const;
  const std::string& driveDriverError() const;
  // The loaded driver's bus; throws std::logic_error without one.
  DriveBus& driveBus();

 private:
  struct Module;
  struct DriveDriver;
  Options options_;
  std::unique_ptr<Module> module_;
  std::unique_ptr<DriveDriver> drive_;
};

}  // namespace sim

#endif
