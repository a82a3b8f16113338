// The registry of the module's own tasks: it counts them, refuses starts beyond its places, and
// the module's stop ends every one (also one that waits) before the module goes.
#include <gtest/gtest.h>

#include <atomic>

#include <sim/Controller.h>

#include <rtapi/rt_api.h>
#include "engine/ITraceItem.h"
#include "module/ModuleEntry.h"
#include "platform/ModuleTasks.h"

namespace {

using ovtrace::ModuleTasks;

struct Waiter {
  RtkHandle semaphore = 0;
  std::atomic<int> ended{0};
  std::atomic<int> sawStopping{0};
};

void WaitForever(void* argument) {
  auto* w = static_cast<Waiter*>(argument);
  RtkAcquireSemaphore(w->semaphore, RTK_WAIT_FOREVER);
  if (ModuleTasks::Stopping()) ++w->sawStopping;
  ++w->ended;
}

TEST(ModuleTasks, CountedRefusedBeyondTheirPlacesAndEndedAtTheStop) {
  sim::Controller rt;
  ASSERT_EQ(module_ctor(0), 0);
  Waiter w;
  ASSERT_EQ(RtkCreateSemaphoreEx("w", 0, ModuleTasks::kCapacity, &w.semaphore), 0);
  for (unsigned i = 0; i < ModuleTasks::kCapacity; ++i) ASSERT_EQ(ModuleTasks::Start(60, 16384, &WaitForever, &w), 0);
  EXPECT_EQ(ModuleTasks::Running(), ModuleTasks::kCapacity);
  EXPECT_EQ(ModuleTasks::Start(60, 16384, &WaitForever, &w), static_cast<RtkStatus>(RTK_ERR_NO_MEMORY));

  // One ends normally and frees its place.
  RtkReleaseSemaphore(w.semaphore);
  ASSERT_TRUE(rt.runUntil([&] { return w.ended == 1; }, 100000));
  ASSERT_TRUE(rt.runUntil([&] { return ModuleTasks::Running() == ModuleTasks::kCapacity - 1; }, 100000));
  EXPECT_EQ(ModuleTasks::Start(60, 16384, &WaitForever, &w), 0);

  // A task that cannot start leaves no count behind.
  RtkReleaseSemaphore(w.semaphore);
  ASSERT_TRUE(rt.runUntil([&] { return w.ended == 2; }, 100000));
  ASSERT_TRUE(rt.runUntil([&] { return ModuleTasks::Running() == ModuleTasks::kCapacity - 1; }, 100000));
  rt.failNextCreate(sim::KernelObject::Task);
  EXPECT_NE(ModuleTasks::Start(60, 16384, &WaitForever, &w), 0);
  EXPECT_EQ(ModuleTasks::Running(), ModuleTasks::kCapacity - 1);

  // The module's stop ends the rest, which were still waiting.
  module_dtor(0);
  EXPECT_EQ(ModuleTasks::Running(), 0u);
  EXPECT_EQ(w.ended, static_cast<int>(ModuleTasks::kCapacity) + 1);
  EXPECT_EQ(w.sawStopping, static_cast<int>(ModuleTasks::kCapacity) - 1);
  RtkDeleteSemaphore(w.semaphore);
}

}  // namespace

namespace {

// An item that the unload deletes with the rest (after the stop of the module's tasks) and
// whose end asks for a task, as the abort of a recording that a cycle ends meanwhile does.
std::atomic<int> g_lateRuns{0};
RtkStatus g_lateStart = 0;
void LateTask(void*) { ++g_lateRuns; }

class StartsATaskAtItsEnd : public ITraceItem {
 public:
  StartsATaskAtItsEnd() : ITraceItem("late") {}
  ~StartsATaskAtItsEnd() override { g_lateStart = ModuleTasks::Start(60, 16384, &LateTask, nullptr); }
  bool isClassOrDerived(unsigned int id) const override { return id == 0; }
};

// Once the stop has waited for the module's tasks, the rest of the unload starts none: nothing
// would wait for it, and it would run module code on objects that are going away.
TEST(ModuleTasks, NoneStartsOnceTheStopHasPassed) {
  sim::Controller rt;
  ASSERT_EQ(module_ctor(0), 0);
  g_lateRuns = 0;
  g_lateStart = 0;
  new StartsATaskAtItsEnd;
  module_dtor(0);
  EXPECT_NE(g_lateStart, 0) << "a start during the unload is refused";
  rt.settle();
  EXPECT_EQ(g_lateRuns, 0);
  EXPECT_EQ(ModuleTasks::Running(), 0u);

  // The next load starts tasks again.
  g_lateRuns = 0;
  ASSERT_EQ(module_ctor(0), 0);
  EXPECT_EQ(ModuleTasks::Start(60, 16384, &LateTask, nullptr), 0);
  ASSERT_TRUE(rt.runUntil([] { return g_lateRuns == 1; }, 100000));
  module_dtor(0);
}

}  // namespace
