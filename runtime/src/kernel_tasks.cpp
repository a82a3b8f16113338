// Tasks of the runtime as host threads, the common wait that fifos, semaphores and sleeps use,
// and the settle test of the harness.
#include <dlfcn.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>

#include <algorithm>
#include <thread>

#include "kernel.h"

namespace ovrt {

using SteadyClock = std::chrono::steady_clock;

ThreadCtx& self() {
  thread_local ThreadCtx ctx;
  return ctx;
}

Kernel& kernel() {
  static Kernel* k = new Kernel;  // never destroyed: tasks may still run at exit
  return *k;
}

uint32_t newHandle(Kernel& k) {
  // After handle 0xFFFFFFFF the counter wraps to 0 and is put back to 0x10000, which keeps 0 free
  // for "none" or "the caller" and 1 for kInterruptSection.
  uint32_t h = k.nextHandle++;
  if (k.nextHandle < 0x10000) k.nextHandle = 0x10000;  // never 0 or the reserved low range
  return h;
}

bool takeCreateFailure(Kernel& k, sim::KernelObject kind) {
  // Countdown to one failure: with 3 the next two creations succeed (3 to 2, 2 to 1), the third
  // fails (1 to 0), and later ones succeed again.
  uint32_t& n = k.failCreate[static_cast<int>(kind)];
  if (n == 0) return false;
  return --n == 0;
}

namespace {

// Virtual deadlines are compared with the wake time, not with the clock itself, because the wake
// time is what releases stepped waits.
bool deadlinePassed(const Kernel& k, const WaitInfo& w) {
  if (!w.hasDeadline) return false;
  if (w.virtualDeadline) return k.wakeTime >= w.deadlineVirtual;
  return SteadyClock::now() >= w.deadlineReal;
}

// Under the kernel lock: the task cannot go on before something else happens.
bool taskIdle(const Kernel& k, const Task& t) {
  // A task whose condition already holds, whose time has come or that is being deleted is about to
  // run, so it does not count as idle even though its thread may still be blocked.
  if (t.ended) return true;
  const WaitInfo& w = t.wait;
  if (w.kind == WaitKind::None || t.deleteRequested) return false;
  if (w.ready(w.readyArg)) return false;
  return !deadlinePassed(k, w);
}

// Condition of a sleep: it can end only by its deadline or by deletion.
bool neverReady(const void*) { return false; }

// Thread body of a task. The raw pointer stays valid because the task table keeps its shared_ptr
// until the thread has been joined.
void* taskMain(void* p) {
  Task* t = static_cast<Task*>(p);
  Kernel& k = kernel();
  self().task = t;
  // Short sleeps (a writer pausing 50 us) must not be stretched by the default 50 us slack.
  prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
  {
    std::unique_lock lk(k.m);
    t->ctx = &self();
    // Until the gate opens the creator may still be storing the handle. The gate also ensures that
    // t->thread has been filled in before the task can be marked ended and joined.
    k.cv.wait(lk, [t] { return t->gateOpen; });
  }
  t->entry(t->argument);
  std::lock_guard lk(k.m);
  // Set under the lock together with clearing ctx, which points into this thread's local storage:
  // RtkDeleteTask() may follow ctx only under the lock, while it is not null.
  t->ended = true;
  t->ctx = nullptr;
  self().task = nullptr;
  k.cv.notify_all();
  return nullptr;
}

std::shared_ptr<Task> findTask(Kernel& k, RtkHandle handle) {
  auto it = k.tasks.find(handle);
  return it == k.tasks.end() ? nullptr : it->second;
}

}  // namespace

WaitResult waitFor(std::unique_lock<std::mutex>& lk, WaitKind kind, uint32_t timeoutUsec, bool (*ready)(const void*),
                   const void* arg) {
  ThreadCtx& ctx = self();
  Task* task = ctx.task;
  Kernel& k = kernel();
  if (ready(arg)) return WaitResult::Ready;
  if (timeoutUsec == 0) return WaitResult::Timeout;
  if (task && task->deleteRequested) return WaitResult::Deleted;

  WaitInfo w;
  w.kind = kind;
  w.ready = ready;
  w.readyArg = arg;
  const bool virtualTime = task && k.stepped && !ctx.cyclic;
  const uint32_t generation = k.generation;
  if (timeoutUsec != RTK_WAIT_FOREVER) {
    w.hasDeadline = true;
    w.virtualDeadline = virtualTime;
    if (virtualTime)
      w.deadlineVirtual = k.wakeTime + timeoutUsec;
    else
      w.deadlineReal = SteadyClock::now() + std::chrono::microseconds(timeoutUsec);
  }
  if (task) {
    task->wait = w;
    k.cv.notify_all();  // settle() may be waiting for this task to block
  }
  WaitResult result;
  for (;;) {
    if (task && task->deleteRequested) {
      result = WaitResult::Deleted;
      break;
    }
    // Tasks see what a stepped cycle did only once the cycle is over.
    const bool gated = task && k.stepped && k.cycleActive;
    if (!gated && ready(arg)) {
      result = WaitResult::Ready;
      break;
    }
    if (w.hasDeadline) {
      if (w.virtualDeadline) {
        // A stepped clock that went away (shutdown, new boot) ends the wait as timed out.
        if (k.generation != generation || (!gated && k.wakeTime >= w.deadlineVirtual)) {
          result = WaitResult::Timeout;
          break;
        }
        k.cv.wait(lk);
      } else {
        if (SteadyClock::now() >= w.deadlineReal) {
          result = WaitResult::Timeout;
          break;
        }
        k.cv.wait_until(lk, w.deadlineReal);
      }
    } else {
      k.cv.wait(lk);
    }
  }
  if (task) task->wait = WaitInfo{};
  return result;
}

bool settleTasks(uint32_t sliceUs) {
  Kernel& k = kernel();
  std::unique_lock lk(k.m);
  const auto until = SteadyClock::now() + std::chrono::microseconds(sliceUs);
  return k.cv.wait_until(lk, until, [&k] {
    return std::all_of(k.tasks.begin(), k.tasks.end(), [&k](const auto& e) { return taskIdle(k, *e.second); });
  });
}

uint64_t nextWaitDeadline() {
  Kernel& k = kernel();
  std::lock_guard lk(k.m);
  uint64_t next = UINT64_MAX;
  for (const auto& [h, t] : k.tasks) {
    const WaitInfo& w = t->wait;
    if (!t->ended && w.kind != WaitKind::None && w.hasDeadline && w.virtualDeadline && w.deadlineVirtual > k.wakeTime)
      next = std::min(next, w.deadlineVirtual);
  }
  return next;
}

void setWakeTime(uint64_t t) {
  Kernel& k = kernel();
  std::lock_guard lk(k.m);
  k.wakeTime = t;
  k.cv.notify_all();
}

void setCycleActive(bool active) {
  Kernel& k = kernel();
  std::lock_guard lk(k.m);
  k.cycleActive = active;
  // Starting a cycle only holds tasks back, so there is nobody to wake. At its end, waits that
  // became ready meanwhile must test their condition again.
  if (!active) k.cv.notify_all();
}

void setKernelMode(bool stepped, uint16_t hostPriority) {
  Kernel& k = kernel();
  std::lock_guard lk(k.m);
  k.stepped = stepped;
  k.wakeTime = 0;
  k.cycleActive = false;
  ++k.generation;
  k.hostPriority = hostPriority;
  for (uint32_t& n : k.failCreate) n = 0;
  for (uint64_t& n : k.callsUnderSection) n = 0;
  k.cv.notify_all();
}

// The threads are claimed under the lock, joined without it and then erased. joinClaimed keeps a
// second caller or RtkDeleteTask() from joining the same thread, and taskMain() needs the lock to
// finish.
void reapTasks() {
  Kernel& k = kernel();
  std::vector<std::shared_ptr<Task>> ended;
  {
    std::lock_guard lk(k.m);
    for (const auto& [h, t] : k.tasks) {
      if (t->ended && !t->joinClaimed && t.get() != self().task) {
        t->joinClaimed = true;
        ended.push_back(t);
      }
    }
  }
  for (const auto& t : ended) pthread_join(t->thread, nullptr);
  std::lock_guard lk(k.m);
  for (const auto& t : ended) k.tasks.erase(t->handle);
  if (!ended.empty()) k.cv.notify_all();
}

std::vector<sim::TaskInfo> taskList() {
  Kernel& k = kernel();
  std::lock_guard lk(k.m);
  std::vector<sim::TaskInfo> list;
  for (const auto& [h, t] : k.tasks) {
    sim::TaskInfo info;
    info.handle = h;
    info.name = t->name;
    info.priority = t->priority;
    info.ended = t->ended;
    info.idle = !t->ended && taskIdle(k, *t);
    list.push_back(std::move(info));
  }
  return list;
}

bool waitModuleTasksEnded(const void* moduleBase, uint32_t timeoutUs) {
  Kernel& k = kernel();
  std::unique_lock lk(k.m);
  auto none = [&k, moduleBase] {
    for (const auto& [h, t] : k.tasks) {
      Dl_info info;
      if (!t->ended && dladdr(reinterpret_cast<void*>(t->entry), &info) && info.dli_fbase == moduleBase) return false;
    }
    return true;
  };
  return k.cv.wait_until(lk, SteadyClock::now() + std::chrono::microseconds(timeoutUs), none);
}

}  // namespace ovrt

using namespace ovrt;

extern "C" {

RtkStatus RtkCreateTask(const char* name, uint16_t priority, uint32_t stackSize, uint32_t, uint32_t, RtkTaskEntry entry,
                        void* argument, RtkHandle* task) {
  if (!entry || priority > 255) return RTK_ERR_ARGUMENT;
  noteCallUnderSection(sim::KernelCall::CreateTask);
  reapTasks();
  Kernel& k = kernel();
  std::shared_ptr<Task> t;
  try {
    t = std::make_shared<Task>();
    t->name = name ? name : "";
  } catch (const std::bad_alloc&) {
    return RTK_ERR_NO_MEMORY;
  }
  t->priority = priority;
  t->entry = entry;
  t->argument = argument;
  {
    std::lock_guard lk(k.m);
    if (takeCreateFailure(k, sim::KernelObject::Task)) return RTK_ERR_NO_MEMORY;
    t->handle = newHandle(k);
    try {
      k.tasks.emplace(t->handle, t);
    } catch (const std::bad_alloc&) {
      return RTK_ERR_NO_MEMORY;
    }
  }
  // Host stacks are larger than asked: host code (and the sanitizers) need more.
  const size_t stack = std::max<size_t>(static_cast<size_t>(stackSize) * 4, 1024 * 1024);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack);
  const int rc = pthread_create(&t->thread, &attr, taskMain, t.get());
  pthread_attr_destroy(&attr);
  std::lock_guard lk(k.m);
  if (rc != 0) {
    k.tasks.erase(t->handle);
    return RTK_ERR_NO_MEMORY;
  }
  char threadName[16] = {};
  strncpy(threadName, t->name.empty() ? "rtk-task" : t->name.c_str(), sizeof threadName - 1);
  pthread_setname_np(t->thread, threadName);
  // The task runs only once its creator has the handle, so a task may test the handle it is
  // stored under.
  if (task) *task = t->handle;
  t->gateOpen = true;
  k.cv.notify_all();
  return 0;
}

RtkStatus RtkDeleteTask(RtkHandle handle) {
  ThreadCtx& ctx = self();
  Kernel& k = kernel();
  if (handle == 0 || (ctx.task && ctx.task->handle == handle)) {
    // Deleting oneself: the task ends when its entry returns; the thread is reaped later.
    if (!ctx.task) return RTK_ERR_HANDLE;
    std::lock_guard lk(k.m);
    ctx.task->deleteRequested = true;
    return 0;
  }
  std::shared_ptr<Task> t;
  {
    std::unique_lock lk(k.m);
    t = findTask(k, handle);
    if (!t) return RTK_ERR_HANDLE;
    t->deleteRequested = true;
    k.cv.notify_all();
    bool told = false;
    while (!k.cv.wait_for(lk, std::chrono::milliseconds(100), [&t] { return t->ended; })) {
      // Waiting for a section is not cut short by the deletion: say why this does not end.
      const uint32_t section = !told && t->ctx ? t->ctx->waitingSection.load() : 0;
      if (section == 0) continue;
      lk.unlock();
      const bool mine = sectionOwnedBy(section, &ctx);
      lk.lock();
      if (mine) {
        fprintf(stderr, "RtkDeleteTask: task '%s' waits for a section that its deleter holds\n", t->name.c_str());
        told = true;
      }
    }
    if (t->joinClaimed) {
      k.cv.wait(lk, [&k, handle] { return k.tasks.count(handle) == 0; });
      return 0;
    }
    t->joinClaimed = true;
  }
  pthread_join(t->thread, nullptr);
  {
    std::lock_guard lk(k.m);
    k.tasks.erase(handle);
    k.cv.notify_all();
  }
  reapTasks();
  return 0;
}

RtkStatus RtkGetTaskPriority(RtkHandle handle, uint16_t* priority) {
  if (!priority) return RTK_ERR_ARGUMENT;
  ThreadCtx& ctx = self();
  Kernel& k = kernel();
  std::lock_guard lk(k.m);
  // A thread that is no task has no table entry; it reports the priority it set for itself, or
  // else the default given to setKernelMode().
  if (handle == 0 && !ctx.task) {
    *priority = ctx.hasPriority ? ctx.priority : k.hostPriority;
    return 0;
  }
  auto t = handle == 0 ? findTask(k, ctx.task->handle) : findTask(k, handle);
  if (!t || t->ended) return RTK_ERR_HANDLE;
  *priority = t->priority;
  return 0;
}

RtkStatus RtkSetTaskPriority(RtkHandle handle, uint16_t priority) {
  if (priority > 255) return RTK_ERR_ARGUMENT;
  ThreadCtx& ctx = self();
  Kernel& k = kernel();
  std::lock_guard lk(k.m);
  if (handle == 0 && !ctx.task) {
    ctx.hasPriority = true;
    ctx.priority = priority;
    return 0;
  }
  auto t = handle == 0 ? findTask(k, ctx.task->handle) : findTask(k, handle);
  if (!t || t->ended) return RTK_ERR_HANDLE;
  // Only recorded for queries and task lists; the scheduling of the host thread is not changed.
  t->priority = priority;
  return 0;
}

RtkStatus RtkSleepTaskUsec(uint32_t usec) {
  ThreadCtx& ctx = self();
  Kernel& k = kernel();
  if (!ctx.task) {
    bool stepped;
    {
      std::lock_guard lk(k.m);
      stepped = k.stepped;
    }
    if (stepped && !ctx.cyclic && !ctx.advancing) {
      hostSleepAdvance(usec);
    } else if (usec == 0) {
      sched_yield();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(usec));
    }
    return 0;
  }
  std::unique_lock lk(k.m);
  if (ctx.task->deleteRequested) return RTK_ERR_DELETED;
  if (usec == 0) {
    lk.unlock();
    sched_yield();
    return 0;
  }
  return waitFor(lk, WaitKind::Sleep, usec, neverReady, nullptr) == WaitResult::Deleted ? RTK_ERR_DELETED : 0;
}

}  // extern "C"
