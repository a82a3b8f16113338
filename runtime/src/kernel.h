// Internal state of the runtime stand-in shared by its units. Everything here is process-wide and
// never destroyed (threads may still run while the process exits).
#ifndef OVRT_KERNEL_H
#define OVRT_KERNEL_H

#include <pthread.h>
#include <stdint.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <rtapi/rt_api.h>
#include "sim/Controller.h"

namespace ovrt {

struct Task;

// Handle of the section behind RtkDisableInterrupts, for the deadlock test of program deletion.
constexpr uint32_t kInterruptSection = 1;

// What the runtime knows about the calling thread.
struct ThreadCtx {
  Task* task = nullptr;      // the runtime task this thread runs, null for other threads
  bool cyclic = false;       // inside a program call of a task class
  uint32_t programId = 0;    // the running program while cyclic
  bool advancing = false;    // inside a stepped advance of the clock
  bool hasPriority = false;  // a thread that is no task set its own priority
  uint16_t priority = 0;
  // Section this thread is blocked on (handle), 0 when none.
  std::atomic<uint32_t> waitingSection{0};
};
ThreadCtx& self();

enum class WaitKind { None, FifoRead, FifoWrite, Semaphore, Sleep };

// A wait that settle() can test: the task is idle while its condition is false, its time has not
// come and nobody deletes it.
struct WaitInfo {
  WaitKind kind = WaitKind::None;
  bool (*ready)(const void*) = nullptr;
  const void* readyArg = nullptr;
  bool hasDeadline = false;
  bool virtualDeadline = false;
  uint64_t deadlineVirtual = 0;  // on the stepped clock's wake time
  std::chrono::steady_clock::time_point deadlineReal;
};

struct Task {
  uint32_t handle = 0;
  std::string name;
  uint16_t priority = 0;
  RtkTaskEntry entry = nullptr;
  void* argument = nullptr;
  pthread_t thread{};
  const ThreadCtx* ctx = nullptr;  // the task's thread context while its entry runs
  bool gateOpen = false;           // the handle has been stored for the creator
  bool ended = false;              // entry returned
  bool joinClaimed = false;        // one thread joins it
  bool deleteRequested = false;    // blocking waits return RTK_ERR_DELETED from now on
  WaitInfo wait;
};

enum class WaitResult { Ready, Timeout, Deleted };

struct Kernel {
  std::mutex m;
  std::condition_variable cv;  // every change a wait or settle() may be waiting for
  std::map<uint32_t, std::shared_ptr<Task>> tasks;
  uint32_t nextHandle = 0x10000;
  uint32_t failCreate[4] = {};         // countdown per sim::KernelObject
  uint64_t callsUnderSection[2] = {};  // per sim::KernelCall
  uint16_t hostPriority = 30;
  // Stepped clock, as the waits see it.
  bool stepped = false;
  uint64_t wakeTime = 0;     // virtual time up to which timed waits have been released
  uint32_t generation = 0;   // changes with every boot and shutdown
  bool cycleActive = false;  // stepped: a cycle runs; task waits do not complete meanwhile
};
Kernel& kernel();

// Under the kernel lock: a fresh handle; true if the next creation of that kind is to fail.
uint32_t newHandle(Kernel& k);
bool takeCreateFailure(Kernel& k, sim::KernelObject kind);

// Blocks the caller (kernel lock held in lk) until ready(arg) holds, the timeout passes or the
// calling task is being deleted. Timeouts of runtime tasks count on the stepped clock in stepped
// mode; a timeout of 0 never blocks.
WaitResult waitFor(std::unique_lock<std::mutex>& lk, WaitKind kind, uint32_t timeoutUsec, bool (*ready)(const void*),
                   const void* arg);

// True when every task is idle, or false after sliceUs of real time.
bool settleTasks(uint32_t sliceUs);
// Under no lock: earliest virtual deadline of a waiting task after the wake time; UINT64_MAX if
// none.
uint64_t nextWaitDeadline();
void setWakeTime(uint64_t t);
void setCycleActive(bool active);
void setKernelMode(bool stepped, uint16_t hostPriority);
// Joins tasks whose entry has returned and that nobody deletes.
void reapTasks();
std::vector<sim::TaskInfo> taskList();
// Waits up to timeoutUs (real time) until no task whose entry lies in the loaded object at
// moduleBase runs; true when none does.
bool waitModuleTasksEnded(const void* moduleBase, uint32_t timeoutUs);
// Owner of a section (by handle) is ctx.
bool sectionOwnedBy(uint32_t section, const ThreadCtx* ctx);
int sectionsHeldBy(const ThreadCtx* ctx);
// Counts call when the calling thread holds a critical section.
void noteCallUnderSection(sim::KernelCall call);

// ---- Clock ----
void clockConfigure(bool stepped, uint32_t counterStart, int64_t calendarStartUs);
void clockReset();          // back to real time
uint64_t clockElapsedUs();  // since boot
void clockSetVirtual(uint64_t t);
uint32_t clockCounter();
int64_t clockCalendarUs();
void clockReadBoth(int64_t* calendarUs, uint32_t* counter);
void clockJumpCalendar(int64_t deltaUs);
bool clockStepped();
// siosGetClockAndTimeUsec, entered in the symbol table under that name.
void* clockAndTimeEntry();

// ---- Task classes ----
void classesBoot(const std::array<uint32_t, sim::kTaskClasses>& cycleUsec, bool realTime, uint32_t settleSliceUs);
void classesShutdown();
uint32_t addProgram(uint32_t taskClass, uint32_t priority, CypEntry entry, unsigned long argument,
                    std::function<void()> fn, uint32_t flags);
bool programExists(uint32_t id);
int32_t programAttachCount(uint32_t id);
std::vector<sim::ProgramInfo> programList();
uint64_t classCycles(uint32_t taskClass);
// Deletes the programs whose entry lies in the loaded object at moduleBase; returns how many.
size_t removeProgramsOf(const void* moduleBase);
uint64_t nextDue(uint32_t taskClass);
// Stepped clock: runs the earliest event (due cycles or a wait deadline) at or before limit and
// returns true, or moves the clock to limit and returns false.
bool stepOnce(uint64_t limit, uint32_t settleSliceUs);
void steppedAdvance(uint64_t us);
void steppedRunCycles(uint32_t taskClass, uint32_t n);
bool steppedRunUntil(const std::function<bool()>& cond, uint64_t maxUs);
void realRunCycles(uint32_t taskClass, uint32_t n);
// A thread that is no task sleeps in stepped mode: the clock advances by the sleep.
void hostSleepAdvance(uint64_t us);

// ---- System ----
void systemBoot(const sim::Options& options);
void symbolAdd(const std::string& name, void* address);
bool symbolRemove(const std::string& name);
void* symbolFind(const std::string& name);
void errorLogClear();
std::vector<sim::ErrorEntry> errorLogCopy();
uint8_t* systemGlobalsRecord();
void setAnchor(void* record);
void heapResetSwitch();
// Names of the defined global functions in the dynamic symbol table of a shared object; false
// with a reason when the file is no ELF object this loader understands.
bool elfExportedFunctions(const std::string& path, std::vector<std::string>& names, std::string& error);

}  // namespace ovrt

#endif
