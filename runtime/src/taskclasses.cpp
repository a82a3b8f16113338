// Task classes 1 to 8 and their cyclic programs: a scheduler thread per class in real time, or
// the cycles that fall due on the stepped clock, run on the thread that advances it.
#include <dlfcn.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "kernel.h"

namespace ovrt {
namespace {

using SteadyClock = std::chrono::steady_clock;

struct Program {
  uint32_t id = 0;
  uint32_t taskClass = 0;  // 1 to 8
  uint32_t priority = 0;
  uint64_t seq = 0;  // creation order, second key of the order within a cycle
  CypEntry entry = nullptr;
  unsigned long argument = 0;
  std::function<void()> fn;
  uint32_t flags = 0;
  bool suspended = false;
  bool deletePending = false;  // deleted while attached
  int32_t attach = 0;
  const ThreadCtx* runner = nullptr;  // thread in a call of the program, null between calls
};
using ProgramPtr = std::shared_ptr<Program>;

bool runsBefore(const ProgramPtr& a, const ProgramPtr& b) {
  return a->priority != b->priority ? a->priority < b->priority : a->seq < b->seq;
}

struct Classes {
  std::mutex m;
  std::condition_variable cv;  // a program call ended, a cycle ended, the schedulers stop
  std::map<uint32_t, ProgramPtr> byId;
  std::array<std::vector<ProgramPtr>, sim::kTaskClasses> lists;  // in cycle order
  std::array<uint32_t, sim::kTaskClasses> cycleUs = sim::Options().cycleUsec;
  std::array<uint64_t, sim::kTaskClasses> cycles{};
  std::array<uint64_t, sim::kTaskClasses> due{};  // stepped: virtual time of the next cycle
  uint64_t seq = 0;
  uint32_t nextId = 1;
  uint32_t settleSliceUs = 100000;
  // Countdown to a cypCreateDynamicProgEx that fails (Controller::failNextProgramStart); 0: none.
  uint32_t failProgramStart = 0;
  // Cycles of each class still to be skipped (Controller::skipCycles).
  std::array<uint32_t, sim::kTaskClasses> skip{};
  bool stop = false;
  std::vector<std::thread> schedulers;
};

Classes& classes() {
  static Classes* c = new Classes;
  return *c;
}

std::mutex& advanceMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

ProgramPtr findProgram(Classes& c, uint32_t id) {
  auto it = c.byId.find(id);
  return it == c.byId.end() ? nullptr : it->second;
}

// Under the classes lock: takes the program out of its class. A call of it that runs on another
// thread is waited for, so that its argument may be freed afterwards, unless that call waits for
// a section that the caller holds (it then finishes once the caller lets go). Returns the
// program, to be dropped once the lock is released.
ProgramPtr erase(std::unique_lock<std::mutex>& lk, Classes& c, ProgramPtr p) {
  c.byId.erase(p->id);
  auto& list = c.lists[p->taskClass - 1];
  list.erase(std::remove(list.begin(), list.end(), p), list.end());
  const ThreadCtx* me = &self();
  while (p->runner && p->runner != me) {
    if (sectionOwnedBy(p->runner->waitingSection.load(), me)) break;
    c.cv.wait_for(lk, std::chrono::milliseconds(1));
  }
  return p;
}

// Restores the caller's context after a program call, also when the program throws.
struct CallScope {
  ThreadCtx& ctx;
  Classes& c;
  Program& p;
  bool wasCyclic;
  uint32_t wasId;
  CallScope(ThreadCtx& context, Classes& cls, Program& program)
      : ctx(context), c(cls), p(program), wasCyclic(context.cyclic), wasId(context.programId) {
    ctx.cyclic = true;
    ctx.programId = p.id;
  }
  ~CallScope() {
    ctx.cyclic = wasCyclic;
    ctx.programId = wasId;
    std::lock_guard lk(c.m);
    p.runner = nullptr;
    c.cv.notify_all();
  }
};

// One cycle of a class (index 0 to 7) on the calling thread. Programs are found one by one by
// their place in the order, so that programs may be created, suspended and deleted meanwhile,
// also by the program that runs.
void runCycle(uint32_t index) {
  Classes& c = classes();
  ThreadCtx& ctx = self();
  {
    // An overrun: the cycle falls due and passes without running anything.
    std::lock_guard lk(c.m);
    if (c.skip[index] != 0) {
      --c.skip[index];
      return;
    }
  }
  ProgramPtr last;
  for (;;) {
    ProgramPtr p;
    {
      std::lock_guard lk(c.m);
      auto& list = c.lists[index];
      auto it = last ? std::upper_bound(list.begin(), list.end(), last, runsBefore) : list.begin();
      while (it != list.end() && ((*it)->suspended || (*it)->deletePending)) ++it;
      if (it == list.end()) break;
      p = *it;
      p->runner = &ctx;
    }
    {
      CallScope scope(ctx, c, *p);
      if (p->entry)
        p->entry(p->argument);
      else if (p->fn)
        p->fn();
    }
    last = std::move(p);  // the key stays valid even when the program is gone
  }
  last.reset();
  std::lock_guard lk(c.m);
  ++c.cycles[index];
  c.cv.notify_all();
}

void schedulerMain(uint32_t index) {
  Classes& c = classes();
  const auto cycle = std::chrono::microseconds(c.cycleUs[index]);
  auto next = SteadyClock::now() + cycle;
  std::unique_lock lk(c.m);
  while (!c.stop) {
    if (c.cv.wait_until(lk, next, [&c] { return c.stop; })) break;
    lk.unlock();
    runCycle(index);
    lk.lock();
    next += cycle;
    const auto now = SteadyClock::now();
    if (next < now) next += ((now - next) / cycle + 1) * cycle;  // overrun: skip missed cycles
  }
}

void stopSchedulers(Classes& c) {
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(c.m);
    c.stop = true;
    threads.swap(c.schedulers);
    c.cv.notify_all();
  }
  for (auto& t : threads) t.join();
  std::lock_guard lk(c.m);
  c.stop = false;
}

void eraseAll(Classes& c) {
  std::vector<ProgramPtr> doomed;
  std::unique_lock lk(c.m);
  while (!c.byId.empty()) doomed.push_back(erase(lk, c, c.byId.begin()->second));
  lk.unlock();
}

// One thread moves the stepped clock at a time; a program cannot move it from inside a step.
struct AdvanceScope {
  ThreadCtx& ctx = self();
  std::unique_lock<std::mutex> guard;
  AdvanceScope() {
    if (ctx.advancing) throw std::logic_error("sim::Controller: clock moved from inside a step");
    guard = std::unique_lock<std::mutex>(advanceMutex());
    ctx.advancing = true;
  }
  ~AdvanceScope() { ctx.advancing = false; }
};

uint32_t slice() {
  Classes& c = classes();
  std::lock_guard lk(c.m);
  return c.settleSliceUs;
}

}  // namespace

void classesBoot(const std::array<uint32_t, sim::kTaskClasses>& cycleUsec, bool realTime, uint32_t settleSliceUs) {
  Classes& c = classes();
  stopSchedulers(c);
  eraseAll(c);
  std::lock_guard lk(c.m);
  c.cycleUs = cycleUsec;
  c.settleSliceUs = settleSliceUs;
  c.failProgramStart = 0;
  c.skip = {};
  for (uint32_t i = 0; i < sim::kTaskClasses; ++i) {
    c.cycles[i] = 0;
    c.due[i] = cycleUsec[i];
  }
  if (realTime)
    for (uint32_t i = 0; i < sim::kTaskClasses; ++i) c.schedulers.emplace_back(schedulerMain, i);
}

void classesShutdown() {
  Classes& c = classes();
  stopSchedulers(c);
  eraseAll(c);
}

uint32_t addProgram(uint32_t taskClass, uint32_t priority, CypEntry entry, unsigned long argument,
                    std::function<void()> fn, uint32_t flags) {
  if (taskClass < 1 || taskClass > sim::kTaskClasses || (!entry && !fn)) return 0;
  Classes& c = classes();
  try {
    auto p = std::make_shared<Program>();
    p->taskClass = taskClass;
    p->priority = priority;
    p->entry = entry;
    p->argument = argument;
    p->fn = std::move(fn);
    p->flags = flags;
    std::lock_guard lk(c.m);
    p->id = c.nextId++;
    if (c.nextId == 0) c.nextId = 1;
    p->seq = c.seq++;
    auto& list = c.lists[taskClass - 1];
    list.insert(std::upper_bound(list.begin(), list.end(), p, runsBefore), p);
    try {
      c.byId.emplace(p->id, p);
    } catch (const std::bad_alloc&) {
      list.erase(std::remove(list.begin(), list.end(), p), list.end());
      return 0;
    }
    return p->id;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

bool programExists(uint32_t id) {
  Classes& c = classes();
  std::lock_guard lk(c.m);
  return findProgram(c, id) != nullptr;
}

int32_t programAttachCount(uint32_t id) {
  Classes& c = classes();
  std::lock_guard lk(c.m);
  auto p = findProgram(c, id);
  return p ? p->attach : -1;
}

std::vector<sim::ProgramInfo> programList() {
  Classes& c = classes();
  std::lock_guard lk(c.m);
  std::vector<sim::ProgramInfo> list;
  for (const auto& [id, p] : c.byId) {
    sim::ProgramInfo info;
    info.id = id;
    info.taskClass = p->taskClass;
    info.priority = p->priority;
    info.suspended = p->suspended;
    info.deletePending = p->deletePending;
    info.attachCount = p->attach;
    list.push_back(info);
  }
  return list;
}

uint64_t classCycles(uint32_t taskClass) {
  if (taskClass < 1 || taskClass > sim::kTaskClasses) return 0;
  Classes& c = classes();
  std::lock_guard lk(c.m);
  return c.cycles[taskClass - 1];
}

size_t removeProgramsOf(const void* moduleBase) {
  Classes& c = classes();
  std::vector<ProgramPtr> doomed;
  std::unique_lock lk(c.m);
  std::vector<ProgramPtr> found;
  for (const auto& [id, p] : c.byId) {
    Dl_info info;
    if (p->entry && dladdr(reinterpret_cast<void*>(p->entry), &info) && info.dli_fbase == moduleBase)
      found.push_back(p);
  }
  for (const auto& p : found) doomed.push_back(erase(lk, c, p));
  lk.unlock();
  return found.size();
}

uint64_t nextDue(uint32_t taskClass) {
  Classes& c = classes();
  std::lock_guard lk(c.m);
  return c.due[taskClass - 1];
}

bool stepOnce(uint64_t limit, uint32_t settleSliceUs) {
  settleTasks(settleSliceUs);
  Classes& c = classes();
  uint64_t cycleAt;
  {
    std::lock_guard lk(c.m);
    cycleAt = *std::min_element(c.due.begin(), c.due.end());
  }
  const uint64_t t = std::min(cycleAt, nextWaitDeadline());
  if (t > limit) {
    clockSetVirtual(limit);
    setWakeTime(limit);
    return false;
  }
  clockSetVirtual(t);
  if (cycleAt == t) {
    setCycleActive(true);
    for (uint32_t i = 0; i < sim::kTaskClasses; ++i) {
      if (nextDue(i + 1) != t) continue;
      runCycle(i);
      std::lock_guard lk(c.m);
      c.due[i] += c.cycleUs[i];
    }
    setCycleActive(false);
  }
  setWakeTime(t);
  return true;
}

void steppedAdvance(uint64_t us) {
  AdvanceScope scope;
  const uint32_t s = slice();
  const uint64_t target = clockElapsedUs() + us;
  while (stepOnce(target, s)) {
  }
  settleTasks(s);
}

void steppedRunCycles(uint32_t taskClass, uint32_t n) {
  if (taskClass < 1 || taskClass > sim::kTaskClasses) return;
  AdvanceScope scope;
  const uint32_t s = slice();
  for (uint32_t k = 0; k < n; ++k) {
    const uint64_t target = nextDue(taskClass);
    while (stepOnce(target, s)) {
    }
  }
  settleTasks(s);
}

bool steppedRunUntil(const std::function<bool()>& cond, uint64_t maxUs) {
  AdvanceScope scope;
  const uint32_t s = slice();
  const uint64_t end = clockElapsedUs() + maxUs;
  settleTasks(s);
  if (cond()) return true;
  while (stepOnce(end, s)) {
    settleTasks(s);
    if (cond()) return true;
  }
  settleTasks(s);
  return cond();
}

void hostSleepAdvance(uint64_t us) {
  AdvanceScope scope;
  const uint32_t s = slice();
  const uint64_t target = clockElapsedUs() + us;
  while (stepOnce(target, s)) {
  }
}

// Real time: waits until the class has run n more cycles.
void realRunCycles(uint32_t taskClass, uint32_t n) {
  if (taskClass < 1 || taskClass > sim::kTaskClasses) return;
  Classes& c = classes();
  std::unique_lock lk(c.m);
  const uint64_t until = c.cycles[taskClass - 1] + n;
  c.cv.wait(lk, [&] { return c.cycles[taskClass - 1] >= until || c.schedulers.empty(); });
}

}  // namespace ovrt

void sim::Controller::failNextProgramStart(uint32_t nth) {
  ovrt::Classes& c = ovrt::classes();
  std::lock_guard lk(c.m);
  c.failProgramStart = nth;
}

void sim::Controller::skipCycles(uint32_t taskClass, uint32_t n) {
  if (taskClass < 1 || taskClass > sim::kTaskClasses) return;
  ovrt::Classes& c = ovrt::classes();
  std::lock_guard lk(c.m);
  c.skip[taskClass - 1] = n;
}

using namespace ovrt;

extern "C" {

int32_t TcIsCyclicContext(uint32_t) { return self().cyclic ? 1 : 0; }

uint32_t TcGetCurrentProgramId(void) {
  const ThreadCtx& ctx = self();
  return ctx.cyclic ? ctx.programId : 0;
}

RtkStatus GetTaskclassCycleTime(uint32_t taskClass, uint32_t* cycleUsec) {
  if (!cycleUsec) return RTK_ERR_ARGUMENT;
  if (taskClass < 1 || taskClass > sim::kTaskClasses) return RTK_ERR_ARGUMENT;
  Classes& c = classes();
  std::lock_guard lk(c.m);
  *cycleUsec = c.cycleUs[taskClass - 1];
  return 0;
}

uint32_t cypCreateDynamicProgEx(CypEntry entry, void* argument, uint32_t taskClass, uint32_t priority, uint32_t flags) {
  if (!entry) return 0;
  {
    Classes& c = classes();
    std::lock_guard lk(c.m);
    if (c.failProgramStart != 0 && --c.failProgramStart == 0) return 0;
  }
  return addProgram(taskClass, priority, entry, reinterpret_cast<unsigned long>(argument), {}, flags);
}

RtkStatus cypSuspend(uint32_t programId) {
  noteCallUnderSection(sim::KernelCall::SuspendProgram);
  Classes& c = classes();
  std::lock_guard lk(c.m);
  auto p = findProgram(c, programId);
  if (!p) return RTK_ERR_HANDLE;
  p->suspended = true;
  return 0;
}

RtkStatus cypDeleteDynamicProg(uint32_t programId) {
  Classes& c = classes();
  ProgramPtr doomed;
  std::unique_lock lk(c.m);
  auto p = findProgram(c, programId);
  if (!p || p->deletePending) return RTK_ERR_HANDLE;
  if (p->attach > 0) {
    p->deletePending = true;  // runs no more; goes with the last detach
    return 0;
  }
  doomed = erase(lk, c, p);
  lk.unlock();
  return 0;
}

RtkStatus cypAttach(uint32_t programId) {
  Classes& c = classes();
  std::lock_guard lk(c.m);
  auto p = findProgram(c, programId);
  if (!p || p->deletePending) return RTK_ERR_HANDLE;
  ++p->attach;
  return 0;
}

RtkStatus cypDetach(uint32_t programId) {
  Classes& c = classes();
  ProgramPtr doomed;
  std::unique_lock lk(c.m);
  auto p = findProgram(c, programId);
  if (!p) return RTK_ERR_HANDLE;
  if (p->attach == 0) return RTK_ERR_ARGUMENT;
  if (--p->attach == 0 && p->deletePending) doomed = erase(lk, c, p);
  lk.unlock();
  return 0;
}

}  // extern "C"
