// The registry of the module's own tasks: it counts them, refuses starts beyond its places, and
// the module's stop ends every one (also one that waits) before the module goes.
#include <gtest/gtest.h>

#include <atomic>

#include <sim/Controller.h>

#include <rtapi/rt_api.h>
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
