#include "platform/ModuleTasks.h"

#include <atomic>

namespace ovtrace {

namespace {

constexpr uint32_t kFree = 0;
constexpr uint32_t kClaimed = 0xFFFFFFFFu;  // taken, task not created yet
constexpr uint32_t kWaitStepUsec = 1000;

struct Slot {
  std::atomic<uint32_t> task;  // kFree, kClaimed or the task's handle
  void (*entry)(void*);
  void* argument;
};

constinit Slot g_slots[ModuleTasks::kCapacity] = {};
constinit std::atomic<unsigned> g_running{0};
constinit std::atomic<bool> g_stopping{false};
// Set once the unload has stopped the tasks: what the rest of the unload still does (deleting the
// configurations, whose cycles may end a recording meanwhile) starts none that nothing would wait for.
constinit std::atomic<bool> g_closed{false};

void _ModuleTask(void* argument) noexcept {
  Slot& slot = *static_cast<Slot*>(argument);
  // The slot's task word is set by the starter after creation; entry and argument were set before.
  slot.entry(slot.argument);
  slot.task.store(kFree, std::memory_order_release);
  RtkDeleteTask(0);
  g_running.fetch_sub(1, std::memory_order_acq_rel);
}

}  // namespace

RtkStatus ModuleTasks::Start(uint16_t priority, uint32_t stack, void (*entry)(void*), void* argument) {
  if (entry == nullptr) return RTK_ERR_ARGUMENT;
  if (g_stopping.load(std::memory_order_acquire) || g_closed.load(std::memory_order_acquire)) return RTK_ERR_DELETED;
  for (Slot& slot : g_slots) {
    uint32_t expected = kFree;
    if (!slot.task.compare_exchange_strong(expected, kClaimed, std::memory_order_acq_rel)) continue;
    slot.entry = entry;
    slot.argument = argument;
    g_running.fetch_add(1, std::memory_order_acq_rel);
    RtkHandle task = 0;
    const RtkStatus status = RtkCreateTask(nullptr, priority, stack, 0, 0, &_ModuleTask, &slot, &task);
    if (status != 0) {
      g_running.fetch_sub(1, std::memory_order_acq_rel);
      slot.task.store(kFree, std::memory_order_release);
      return status;
    }
    // The task may have ended already and freed its slot; only a still-claimed slot is updated.
    uint32_t claimed = kClaimed;
    slot.task.compare_exchange_strong(claimed, task, std::memory_order_acq_rel);
    return 0;
  }
  return RTK_ERR_NO_MEMORY;
}

unsigned ModuleTasks::Running() { return g_running.load(std::memory_order_acquire); }

bool ModuleTasks::Stopping() { return g_stopping.load(std::memory_order_acquire); }

bool ModuleTasks::StopAll(uint32_t timeoutUsec) {
  g_stopping.store(true, std::memory_order_release);
  for (Slot& slot : g_slots) {
    const uint32_t task = slot.task.load(std::memory_order_acquire);
    // Deleting waits until the task has left its entry; it also ends its sleeps and waits.
    if (task != kFree && task != kClaimed) RtkDeleteTask(task);
  }
  for (uint32_t waited = 0; Running() > 0 && waited < timeoutUsec; waited += kWaitStepUsec)
    RtkSleepTaskUsec(kWaitStepUsec);
  const bool ended = Running() == 0;
  g_stopping.store(false, std::memory_order_release);
  return ended;
}

void ModuleTasksStaticConstruct() {
  for (Slot& slot : g_slots) slot.task.store(kFree);
  g_running.store(0);
  g_stopping.store(false);
  g_closed.store(false);
}

void ModuleTasksStaticDestroy() {
  g_closed.store(true, std::memory_order_release);
  ModuleTasks::StopAll();
}

}  // namespace ovtrace
