// Trace items: Ident validity, deferred release from cyclic and non-cyclic callers, the
// tracker's unload, the string pool and the module heap behind them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <rtapi/rt_api.h>
#include "engine/ITraceItem.h"
#include "module/ModuleEntry.h"
#include "sim/Controller.h"

namespace {

// Two different class ids, so that a lookup can find an item of the wrong class.
constexpr unsigned kConfigClass = 0x193F0446;
constexpr unsigned kProviderClass = 0x5E26084E;

// What happened to the items of one test.
struct ItemLog {
  std::vector<int> destroyed;           // tags, in destruction order
  std::vector<unsigned long> unlocked;  // do_unlock arguments
  std::vector<int> destroyedInCyclic;   // TcIsCyclicContext in the destructor
};

// An item that records its unlocks and its destruction. It keeps a reference to the log, and items
// still alive at the end of a test write to it during the unload in TearDown, so the log has to
// outlive the module.
class TestItem : public ITraceItem {
 public:
  TestItem(ItemLog& log, int tag, unsigned classId = kConfigClass, const char* name = nullptr)
      : ITraceItem(name), log_(log), tag_(tag), classId_(classId) {}
  ~TestItem() override {
    // From here on an acquire and release pair made during destruction cannot bring the count to
    // zero and delete the item a second time.
    refs_.poison();
    log_.destroyed.push_back(tag_);
    log_.destroyedInCyclic.push_back(TcIsCyclicContext(0));
  }
  // Id 0 matches an item of either class.
  bool isClassOrDerived(unsigned int id) const override { return id == 0 || id == classId_; }
  long acquire() override { return refs_.acquire(); }
  long release() override { return refs_.release(this); }
  void do_unlock(unsigned long arg) override {
    // Logged before the throw, so a failing action is recorded too. The base call may drop the
    // last reference and destroy this item, so no member may be touched after it.
    log_.unlocked.push_back(arg);
    if (throwInUnlock) throw std::logic_error("do_unlock");
    ITraceItem::do_unlock(arg);
  }
  bool throwInUnlock = false;

 private:
  ItemLog& log_;
  int tag_;
  unsigned classId_;
  // The creator owns the first reference, so one release() without an earlier acquire() destroys
  // the item.
  TraceItemRefCount refs_{1};
};

// Loads the module on a fresh simulated controller for each test and unloads it afterwards. The
// controller is created first and destroyed last, because the module takes its heap, tasks and
// mutex from it.
class TraceItemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctl_ = std::make_unique<sim::Controller>();
    ASSERT_EQ(module_ctor(0), 0);
  }
  void TearDown() override {
    // Also deletes the items a test left alive. A test that unloads the module itself must load it
    // again, so that this call finds it loaded.
    module_dtor(0);
    ctl_.reset();
  }
  sim::Controller& ctl() { return *ctl_; }
  // Runs body once in a cyclic program of task class 1.
  void inCycle(const std::function<void()>& body) {
    // Removing the program after its single cycle keeps later cycles from running the body again.
    const uint32_t id = ctl().addProgram(1, body);
    ctl().runCycles(1, 1);
    ctl().removeProgram(id);
  }

  std::unique_ptr<sim::Controller> ctl_;
  ItemLog log;
};

TEST_F(TraceItemTest, IdentValidity) {
  auto* config = new TestItem(log, 1, kConfigClass);
  auto* provider = new TestItem(log, 2, kProviderClass);
  auto* gone = new TestItem(log, 3, kConfigClass);
  // Read while the item still exists; the release below destroys it and leaves a number that once
  // was valid.
  const uint32_t dangling = gone->ident();
  gone->release();
  ASSERT_EQ(log.destroyed, std::vector<int>{3});

  const struct {
    const char* what;
    uint32_t ident;
    unsigned classId;
    ITraceItem* want;
  } rows[] = {
      {"0", 0, kConfigClass, nullptr},
      {"4095", 4095, kConfigClass, nullptr},
      {"0xFFFFF000", 0xFFFFF000u, kConfigClass, nullptr},
      {"0xFFFFFFFF", 0xFFFFFFFFu, kConfigClass, nullptr},
      {"4096, no item", 4096, kConfigClass, nullptr},
      {"0xFFFFEFFF, no item", 0xFFFFEFFFu, kConfigClass, nullptr},
      {"dangling", dangling, kConfigClass, nullptr},
      {"inside an item", config->ident() + 4, kConfigClass, nullptr},
      {"provider as configuration", provider->ident(), kConfigClass, nullptr},
      {"configuration", config->ident(), kConfigClass, config},
      {"any class", provider->ident(), ITraceItem::kAnyClassId, provider},
  };
  // An ident in range proves nothing yet: 4096, the dangling one and the one 4 bytes into an item
  // must all give null, so the lookup has to match a tracked item exactly and then its class.
  for (const auto& row : rows) EXPECT_EQ(ITraceItem::FromIdent(row.ident, row.classId), row.want) << row.what;
  // The lowest and the highest 4096 values are excluded, so valid idents run from 4096 to
  // 0xFFFFEFFF.
  EXPECT_FALSE(ITraceItem::IsIdentInRange(4095));
  EXPECT_TRUE(ITraceItem::IsIdentInRange(4096));
  EXPECT_TRUE(ITraceItem::IsIdentInRange(0xFFFFEFFFu));
  EXPECT_FALSE(ITraceItem::IsIdentInRange(0xFFFFF000u));
  config->release();
  provider->release();
}

TEST_F(TraceItemTest, NonCyclicUnlockReleasesBeforeTheReturn) {
  auto* item = new TestItem(log, 1);
  EXPECT_EQ(ITraceItem::TrackedCount(), 1u);
  // The argument reaches do_unlock unchanged. The item held one reference, so it is gone when the
  // call returns and the pointer is dead.
  EXPECT_EQ(item->triggerUnlock(7, false), 0);
  EXPECT_EQ(log.unlocked, std::vector<unsigned long>{7});
  EXPECT_EQ(log.destroyed, std::vector<int>{1});
  EXPECT_EQ(ITraceItem::TrackedCount(), 0u);
  EXPECT_EQ(ITraceItem::PendingUnlockCount(), 0u);
}

TEST_F(TraceItemTest, CyclicUnlockRunsInAnUnlockTask) {
  auto* item = new TestItem(log, 1);
  item->acquire();  // a second holder: the first unlock only counts down
  std::vector<bool> aliveAfterCall;
  int calls = 0;
  ctl().addProgram(1, [&] {
    // The program stays installed while runUntil goes on running cycles; after two calls the item
    // may be destroyed and must not be touched.
    if (calls == 2) return;
    ++calls;
    EXPECT_EQ(item->triggerUnlock(0, false), 0);
    aliveAfterCall.push_back(ITraceItem::IsTracked(item));
  });
  ctl().runCycles(1, 1);
  // Lets the first unlock finish, so the check below sees its result and not just a task that has
  // yet to run.
  ctl().settle();
  EXPECT_TRUE(ITraceItem::IsTracked(item));
  ctl().runCycles(1, 1);
  ASSERT_TRUE(ctl().runUntil([&] { return !log.destroyed.empty(); }, 100000));
  // After the second call the unlock task may already have run: on this host it is a thread
  // beside the cycle, not a task below the PLC's priority. What counts is where it ran.
  ASSERT_EQ(aliveAfterCall.size(), 2u);
  EXPECT_TRUE(aliveAfterCall[0]) << "the first unlock only counts down";
  EXPECT_EQ(log.destroyedInCyclic, std::vector<int>{0}) << "no destructor in the PLC cycle";
  ctl().settle();
  // An unlock task must end once its work is done; one that stayed would still be running module
  // code at the unload.
  for (const auto& t : ctl().tasks()) EXPECT_TRUE(t.ended) << "unlock task " << t.handle << " still runs";
}

TEST_F(TraceItemTest, PendingUnlocksVanishWithAnItemDestroyedOtherwise) {
  auto* item = new TestItem(log, 1);
  auto* other = new TestItem(log, 2);
  // Releases from a cyclic task that finds no unlock task (and no background processor) stay
  // queued.
  inCycle([&] {
    // Every triggerUnlock tries to create a task again, so the failure is armed before each call.
    // The result is still 0, because the action is queued.
    ctl().failNextCreate(sim::KernelObject::Task);
    EXPECT_EQ(item->triggerUnlock(1, false), 0);
    ctl().failNextCreate(sim::KernelObject::Task);
    EXPECT_EQ(item->triggerUnlock(2, false), 0);
  });
  EXPECT_EQ(ITraceItem::PendingUnlockCount(), 2u);
  // Drops the only reference directly. The destruction has to take both queued actions with it, or
  // they would later run on freed memory.
  EXPECT_EQ(item->release(), 0);
  EXPECT_EQ(ITraceItem::PendingUnlockCount(), 0u);
  EXPECT_TRUE(log.unlocked.empty());
  // A non-cyclic unlock also works off the queue, so the lone 3 in the log proves that 1 and 2
  // were removed.
  other->triggerUnlock(3, false);
  EXPECT_EQ(log.unlocked, std::vector<unsigned long>{3});
  EXPECT_EQ(log.destroyed, (std::vector<int>{1, 2}));
}

TEST_F(TraceItemTest, QueuedActionRunsWithTheNextNonCyclicUnlock) {
  auto* first = new TestItem(log, 1);
  auto* second = new TestItem(log, 2);
  inCycle([&] {
    ctl().failNextCreate(sim::KernelObject::Task);
    first->triggerUnlock(10, false);
  });
  EXPECT_TRUE(log.unlocked.empty());
  // Runs in the caller's context and takes the waiting action first, so 10 comes before 20 and
  // both items are destroyed by the time it returns.
  second->triggerUnlock(20, false);
  EXPECT_EQ(log.unlocked, (std::vector<unsigned long>{10, 20})) << "oldest first";
  EXPECT_EQ(ITraceItem::TrackedCount(), 0u);
}

// A caller that asks for a task of its own and gets none (no background processor either) is
// told so, and its action is not left behind to run twice when it tries again.
TEST_F(TraceItemTest, ForcedTaskThatCannotStartIsReportedAndNotQueued) {
  auto* item = new TestItem(log, 1);
  ctl().failNextCreate(sim::KernelObject::Task);
  // Unlike the cyclic case, where the action waits in the queue and the call returns 0, a forced
  // task that fails gives a negative result.
  EXPECT_LT(item->triggerUnlock(7, true), 0);
  EXPECT_EQ(ITraceItem::PendingUnlockCount(), 0u);
  // The item survived the failed attempt with its reference intact, so the caller can simply try
  // again.
  EXPECT_EQ(item->triggerUnlock(7, true), 0);
  ctl().runUntil([&] { return !log.unlocked.empty(); }, 100000);
  EXPECT_EQ(log.unlocked, std::vector<unsigned long>{7});
}

TEST_F(TraceItemTest, UnloadDeletesLiveItemsNewestFirstAndDropsPendingActions) {
  new TestItem(log, 1);
  auto* second = new TestItem(log, 2);
  // With a count of 2, a single release would not destroy this item; the unload deletes it all the
  // same.
  second->acquire();  // counts do not keep an item alive at unload
  auto* third = new TestItem(log, 3);
  ctl().failNextCreate(sim::KernelObject::Task);
  third->triggerUnlock(5, true);
  module_dtor(0);
  EXPECT_EQ(log.destroyed, (std::vector<int>{3, 2, 1}));
  EXPECT_TRUE(log.unlocked.empty());
  // Loads the module again, both to see an empty tracker and to give TearDown something to unload.
  ASSERT_EQ(module_ctor(0), 0);
  EXPECT_EQ(ITraceItem::TrackedCount(), 0u);
}

TEST_F(TraceItemTest, RefCountOfADyingItemNeverReachesZeroAgain) {
  TraceItemRefCount count(1);
  EXPECT_EQ(count.acquire(), 2);
  count.poison();
  EXPECT_EQ(count.value(), TraceItemRefCount::kPoisoned);
  // No item is behind this count. Null can be passed because a poisoned count does not reach zero,
  // where release would delete the item.
  EXPECT_EQ(count.release(nullptr), TraceItemRefCount::kPoisoned - 1);
  EXPECT_NE(count.acquire(), 0);
}

TEST_F(TraceItemTest, NamesArePooled) {
  auto* a = new TestItem(log, 1, kConfigClass, "Trace");
  auto* b = new TestItem(log, 2, kConfigClass, "Trace");
  auto* nameless = new TestItem(log, 3, kConfigClass, nullptr);
  EXPECT_STREQ(a->name(), "Trace");
  // Equal names share one pooled text, so the pointers themselves are equal and the pool counts
  // two users. Once both items are released the text can no longer be found.
  EXPECT_EQ(a->name(), b->name());
  EXPECT_EQ(nameless->name(), nullptr);
  EXPECT_EQ(_HashedStringRefCount("Trace"), 2u);
  a->release();
  b->release();
  nameless->release();
  EXPECT_EQ(_FindHashedString("Trace"), nullptr);
}

TEST_F(TraceItemTest, NameThatCannotBeStoredThrowsAndKeepsNothing) {
  const int64_t blocks = ctl().heap().blocksInUse();
  // The next allocation from the module heap fails, and the constructor throws. Nothing may remain
  // of the attempt: no tracked item, no heap block and no pool entry.
  ctl().heap().failNth(1);
  EXPECT_THROW(new TestItem(log, 1, kConfigClass, "NoRoom"), std::bad_alloc);
  EXPECT_EQ(ITraceItem::TrackedCount(), 0u);
  EXPECT_EQ(ctl().heap().blocksInUse(), blocks);
  EXPECT_EQ(_FindHashedString("NoRoom"), nullptr);
}

TEST_F(TraceItemTest, StringPool) {
  EXPECT_EQ(AddHashedString(nullptr), nullptr);
  EXPECT_EQ(AddHashedString(""), nullptr);
  EXPECT_EQ(_FindHashedString(nullptr), nullptr);

  const char* first = AddHashedString("gMotor.speed");
  ASSERT_NE(first, nullptr);
  // The same text returns the same address and raises its count to 2, so it takes two calls of
  // FreeHashedString to give it up.
  EXPECT_EQ(AddHashedString("gMotor.speed"), first);
  EXPECT_EQ(_HashedStringRefCount("gMotor.speed"), 2u);
  const char* upper = AddHashedString("GMOTOR.SPEED");
  EXPECT_NE(upper, first) << "case-sensitive";

  const std::string copy = "gMotor.speed";
  // Freeing goes by address, not by text, so a string that did not come from the pool leaves the
  // count alone.
  FreeHashedString(copy.c_str());  // an equal text at another address
  EXPECT_EQ(_HashedStringRefCount("gMotor.speed"), 2u);

  FreeHashedString(first);
  EXPECT_EQ(_FindHashedString("gMotor.speed"), first);
  FreeHashedString(first);
  EXPECT_EQ(_FindHashedString("gMotor.speed"), nullptr);
  FreeHashedString(first);  // no count below zero
  EXPECT_EQ(_HashedStringRefCount("gMotor.speed"), 0u);
  // At count zero the entry is hidden from lookups but its memory stays, so the old pointer can be
  // revived by adding the text again.
  EXPECT_EQ(AddHashedString("gMotor.speed"), first) << "an unused entry is reused";
  EXPECT_EQ(_HashedStringRefCount("gMotor.speed"), 1u);
  FreeHashedString(upper);
  FreeHashedString(first);
}

// Giving a name back takes no lock: a task that holds the trace mutex does not keep a tracer that
// goes with its data points waiting, nor the other way round. Names added and given back by
// several tasks at once keep their counts.
TEST_F(TraceItemTest, NamesAreGivenBackWithoutTheTraceMutex) {
  const char* name = AddHashedString("gAxis.position");
  ASSERT_NE(name, nullptr);
  EnterTraceMutex();
  std::atomic<bool> done{false};
  std::thread other([&] {
    FreeHashedString(name);
    done = true;
  });
  for (int n = 0; n < 2000 && !done; ++n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(done) << "the release waited for the trace mutex";
  LeaveTraceMutex();
  other.join();
  EXPECT_EQ(_HashedStringRefCount("gAxis.position"), 0u);

  constexpr int kTasks = 4;
  constexpr int kRounds = 2000;
  const char* shared = AddHashedString("gAxis.speed");
  std::vector<std::thread> tasks;
  for (int k = 0; k < kTasks; ++k) {
    tasks.emplace_back([&, k] {
      const std::string own = "gAxis.own" + std::to_string(k);
      for (int n = 0; n < kRounds; ++n) {
        FreeHashedString(AddHashedString("gAxis.speed"));
        const char* mine = AddHashedString(own.c_str());
        FreeHashedString(mine);
      }
    });
  }
  for (std::thread& t : tasks) t.join();
  EXPECT_EQ(_HashedStringRefCount("gAxis.speed"), 1u);
  for (int k = 0; k < kTasks; ++k) EXPECT_EQ(_HashedStringRefCount(("gAxis.own" + std::to_string(k)).c_str()), 0u);
  FreeHashedString(shared);
}

TEST(StringPoolHash, ValuesAndBuckets) {
  // n XOR ((h mod 65536) << 16), h = 5381 + n, then h * 31 + byte for every byte.
  EXPECT_EQ(_CalculateHashValue(""), (5381u % 65536u) << 16);
  // For "A", n is 1 and h starts at 5382; 5382 * 31 + 65 = 166907, modulo 65536 that is 0x8BFB.
  // Shifted up and combined with the length 1 it gives 0x8BFB0001.
  EXPECT_EQ(_CalculateHashValue("A"), 0x8BFB0001u);
  uint32_t h = 5381u + 2u;
  // As a signed char 0xC3 would add -61 instead of 195 and give another hash on platforms where
  // char is signed.
  h = h * 31u + 0xC3u;
  h = h * 31u + 0xA4u;
  EXPECT_EQ(_CalculateHashValue("\xC3\xA4"), 2u ^ ((h % 65536u) << 16)) << "bytes are unsigned";
}

TEST_F(TraceItemTest, EntriesCollidingInABucketStayApart) {
  // Enough texts to share buckets.
  std::vector<const char*> pooled;
  // The temporary string dies at the end of the statement, so the pool must keep a copy of the
  // text and not the pointer it was given.
  for (int i = 0; i < 100; ++i) pooled.push_back(AddHashedString(("v" + std::to_string(i)).c_str()));
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(_FindHashedString(("v" + std::to_string(i)).c_str()), pooled[i]);
    EXPECT_STREQ(pooled[i], ("v" + std::to_string(i)).c_str());
  }
}

TEST_F(TraceItemTest, ReloadFreesEverythingTheModuleHeld) {
  // The baseline is taken with the module unloaded, so what it allocates while loading is part of
  // the comparison too.
  module_dtor(0);
  const int64_t blocks = ctl().heap().blocksInUse();
  ASSERT_EQ(module_ctor(0), 0);
  for (int i = 0; i < 50; ++i) AddHashedString(("name" + std::to_string(i)).c_str());
  // Neither the strings nor the items are released here; the unload has to free them. The items
  // share the one pooled name "item".
  for (int i = 0; i < 100; ++i) new TestItem(log, i, kConfigClass, "item");
  module_dtor(0);
  EXPECT_EQ(ctl().heap().blocksInUse(), blocks);
  EXPECT_EQ(log.destroyed.size(), 100u);
  ASSERT_EQ(module_ctor(0), 0);
  EXPECT_EQ(_FindHashedString("name1"), nullptr);
}

#if defined(__clang__)
// The analysis knows no recursive mutex; this test takes one twice on purpose.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#endif
// Two enters need two leaves: after the first leave the other thread must still be shut out. The
// flag is atomic because both threads use it.
TEST_F(TraceItemTest, TraceMutexIsRecursiveAndExcludesOtherTasks) {
  EnterTraceMutex();
  EnterTraceMutex();
  std::atomic<bool> entered{false};
  std::thread other([&] {
    TraceMutexLock lock;
    entered = true;
  });
  // Gives the other thread time to reach the mutex. If it starts late the check still passes, so a
  // slow host causes no false failure.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(entered);
  LeaveTraceMutex();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(entered);
  LeaveTraceMutex();
  // The join makes sure the other thread has passed the mutex before the flag is read for the last
  // time.
  other.join();
  EXPECT_TRUE(entered);
}
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

class TraceItemDeathTest : public TraceItemTest {
 protected:
  void SetUp() override {
    // The threadsafe style runs the test program anew for the child instead of continuing after a
    // plain fork, which matters because the unlock tasks are threads on this host. It must be set
    // before the death test statement runs.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TraceItemTest::SetUp();
  }
};

// The statement runs in a child process. The forced unlock throws in a task of its own, where no
// caller can catch it, and the simulated controller then ends the process with its reset code. The
// sleep keeps the child alive until that happens; if it ran out, the child would not have exited
// as expected and the test would fail. The text in quotes is the mangled type name of
// std::logic_error.
TEST_F(TraceItemDeathTest, ExceptionFromADeferredActionStopsTheController) {
  EXPECT_EXIT(
      {
        auto* item = new TestItem(log, 1);
        item->throwInUnlock = true;
        item->triggerUnlock(0, true);
        std::this_thread::sleep_for(std::chrono::seconds(10));
      },
      ::testing::ExitedWithCode(sim::kResetExitCode), "unhandled exception: 'St11logic_error'");
}

}  // namespace
