// Tasks, queues, semaphores and sections of the runtime stand-in.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <rtapi/rt_api.h>
#include "sim/Controller.h"

namespace {

// Polls a condition that another thread makes true; false after a generous bound.
template <typename Cond>
bool eventually(Cond cond) {
  // Waits at least 5 seconds in all before giving up. The check after the loop covers a change
  // during the last sleep.
  for (int i = 0; i < 5000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

class Kernel : public ::testing::Test {
 protected:
  sim::Controller ctl;

  // The result points into tasks_, so it is valid only until the next call of task(), which
  // replaces the list. Null means that the runtime no longer lists the handle.
  const sim::TaskInfo* task(RtkHandle h) {
    tasks_ = ctl.tasks();
    for (const auto& t : tasks_)
      if (t.handle == h) return &t;
    return nullptr;
  }

 private:
  std::vector<sim::TaskInfo> tasks_;
};

struct Blocker {
  RtkHandle fifo = 0;
  RtkHandle semaphore = 0;
  int kind = 0;
  // The value -1 marks a wait that has not returned yet. The member is atomic because the task
  // writes it while the test reads it.
  std::atomic<RtkStatus> result{-1};
};

void blockerEntry(void* arg) {
  auto* b = static_cast<Blocker*>(arg);
  uint8_t record[12];
  switch (b->kind) {
    case 0:
      b->result = RtkReadFifo(b->fifo, record, sizeof record, RTK_WAIT_FOREVER);
      break;
    case 1:
      b->result = RtkAcquireSemaphore(b->semaphore, RTK_WAIT_FOREVER);
      break;
    default:
      b->result = RtkSleepTaskUsec(RTK_WAIT_FOREVER);
      break;
  }
}

TEST_F(Kernel, DeletingABlockedTaskEndsItsWaitAndWaitsForTheTask) {
  Blocker b;
  ASSERT_EQ(RtkCreateFifo("q", 120, 0, &b.fifo), 0);
  ASSERT_EQ(RtkCreateSemaphoreEx("s", 0, 1, &b.semaphore), 0);
  for (int kind = 0; kind < 3; ++kind) {
    SCOPED_TRACE(kind);
    // The same Blocker serves all three kinds of wait. Changing it here is sound because
    // RtkDeleteTask returned only after the previous task had ended.
    b.kind = kind;
    b.result = -1;
    RtkHandle h = 0;
    ASSERT_EQ(RtkCreateTask("Blocker", 50, 32768, 0, 0, blockerEntry, &b, &h), 0);
    ASSERT_NE(h, 0u);
    // Lets the task get as far as its wait. Without this the deletion could come before the wait
    // that it is meant to end.
    EXPECT_TRUE(ctl.settle());
    const sim::TaskInfo* info = task(h);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->name, "Blocker");
    EXPECT_EQ(info->priority, 50);
    EXPECT_TRUE(info->idle);
    EXPECT_EQ(b.result.load(), -1);

    EXPECT_EQ(RtkDeleteTask(h), 0);
    EXPECT_EQ(b.result.load(), RTK_ERR_DELETED);  // the deleter waited for the task's end
    EXPECT_EQ(task(h), nullptr);
    EXPECT_EQ(RtkDeleteTask(h), RTK_ERR_HANDLE);
  }
  EXPECT_EQ(RtkDeleteFifo(b.fifo), 0);
  EXPECT_EQ(RtkDeleteSemaphore(b.semaphore), 0);
}

struct SelfDeleter {
  RtkHandle* stored = nullptr;
  std::atomic<RtkHandle> seen{0};
  std::atomic<RtkStatus> result{-1};
  uint16_t priority = 0;
};

void selfDeleterEntry(void* arg) {
  auto* s = static_cast<SelfDeleter*>(arg);
  s->seen = *s->stored;  // the creator has stored the handle before the task runs
  // Handle 0 means the calling task in these calls.
  RtkSetTaskPriority(0, 80);
  RtkGetTaskPriority(0, &s->priority);
  // Deleting itself returns 0 to the task, which can still store the result and ends by leaving
  // its entry function.
  s->result = RtkDeleteTask(0);
}

TEST_F(Kernel, ATaskThatDeletesItselfEndsAndIsReaped) {
  RtkHandle h = 0;
  SelfDeleter s;
  s.stored = &h;
  ASSERT_EQ(RtkCreateTask(nullptr, 70, 32768, 0, 0, selfDeleterEntry, &s, &h), 0);
  EXPECT_TRUE(ctl.settle());
  EXPECT_EQ(s.seen.load(), h);
  EXPECT_EQ(s.result.load(), 0);
  EXPECT_EQ(s.priority, 80);
  // The ended task stays in the list until another task call clears it away, so its handle can
  // still be found here.
  const sim::TaskInfo* info = task(h);
  ASSERT_NE(info, nullptr);
  EXPECT_TRUE(info->ended);

  // The next task call joins the ended thread.
  Blocker b;
  b.kind = 2;
  RtkHandle other = 0;
  ASSERT_EQ(RtkCreateTask("Other", 10, 0, 0, 0, blockerEntry, &b, &other), 0);
  EXPECT_EQ(task(h), nullptr);
  EXPECT_EQ(RtkDeleteTask(other), 0);
  EXPECT_TRUE(ctl.tasks().empty());
}

TEST_F(Kernel, TaskArgumentsPrioritiesAndCreationFailure) {
  Blocker b;
  b.kind = 2;
  RtkHandle h = 0;
  EXPECT_EQ(RtkCreateTask("x", 10, 0, 0, 0, nullptr, nullptr, &h), RTK_ERR_ARGUMENT);
  EXPECT_EQ(RtkCreateTask("x", 256, 0, 0, 0, blockerEntry, &b, &h), RTK_ERR_ARGUMENT);
  // The failure applies to one creation only; the same call succeeds right after it.
  ctl.failNextCreate(sim::KernelObject::Task);
  EXPECT_EQ(RtkCreateTask("x", 10, 0, 0, 0, blockerEntry, &b, &h), RTK_ERR_NO_MEMORY);
  ASSERT_EQ(RtkCreateTask("x", 10, 0, 0, 0, blockerEntry, &b, &h), 0);

  uint16_t p = 0;
  EXPECT_EQ(RtkSetTaskPriority(h, 99), 0);
  EXPECT_EQ(RtkGetTaskPriority(h, &p), 0);
  EXPECT_EQ(p, 99);
  EXPECT_EQ(RtkSetTaskPriority(h, 300), RTK_ERR_ARGUMENT);
  EXPECT_EQ(RtkGetTaskPriority(h, nullptr), RTK_ERR_ARGUMENT);

  // The harness thread is no task: it has the host priority until it sets its own.
  EXPECT_EQ(RtkGetTaskPriority(0, &p), 0);
  EXPECT_EQ(p, ctl.options().hostPriority);
  // A thread of its own, so that priority 19 stays with it. The checks after join() show that the
  // harness thread still has the host priority.
  std::thread([] {
    uint16_t q = 0;
    EXPECT_EQ(RtkSetTaskPriority(0, 19), 0);
    EXPECT_EQ(RtkGetTaskPriority(0, &q), 0);
    EXPECT_EQ(q, 19);
    EXPECT_EQ(RtkDeleteTask(0), RTK_ERR_HANDLE);  // not a task
  }).join();
  EXPECT_EQ(RtkGetTaskPriority(0, &p), 0);
  EXPECT_EQ(p, ctl.options().hostPriority);
  EXPECT_EQ(RtkDeleteTask(h), 0);
}

TEST_F(Kernel, FifoHoldsCapacityBytesOfFixedSizeRecords) {
  RtkHandle f = 0;
  // 384 bytes are exactly 32 records of 12 bytes, so the loop fills the queue to the brim.
  ASSERT_EQ(RtkCreateFifo("q", 384, 0, &f), 0);
  uint32_t rec[3] = {};
  for (uint32_t i = 0; i < 32; ++i) {
    rec[0] = i;
    ASSERT_EQ(RtkWriteFifo(f, rec, 12, 0), 0) << i;
  }
  // Without a wait a full queue reports that it is full; with a wait it reports the timeout.
  // Reading from an empty queue gives the timeout in both cases.
  EXPECT_EQ(RtkWriteFifo(f, rec, 12, 0), RTK_ERR_FIFO_FULL);
  EXPECT_EQ(RtkWriteFifo(f, rec, 12, 1000), RTK_ERR_TIMEOUT);
  // The queue is still full here, so the argument error shows that the size is checked before the
  // space.
  EXPECT_EQ(RtkWriteFifo(f, rec, 8, 0), RTK_ERR_ARGUMENT);  // another record size
  EXPECT_EQ(RtkReadFifo(f, rec, 8, 0), RTK_ERR_ARGUMENT);
  // Around the ring several times, in order.
  for (uint32_t i = 0; i < 200; ++i) {
    ASSERT_EQ(RtkReadFifo(f, rec, 12, 0), 0);
    ASSERT_EQ(rec[0], i);
    // Every round takes record i and adds i + 32, so 32 records stay queued. The 200 rounds pass
    // the end of the ring six times, and the loop below drains the last 32.
    rec[0] = i + 32;
    ASSERT_EQ(RtkWriteFifo(f, rec, 12, 0), 0);
  }
  for (uint32_t i = 0; i < 32; ++i) ASSERT_EQ(RtkReadFifo(f, rec, 12, 0), 0);
  EXPECT_EQ(RtkReadFifo(f, rec, 12, 0), RTK_ERR_TIMEOUT);
  EXPECT_EQ(RtkReadFifo(f, rec, 12, 1000), RTK_ERR_TIMEOUT);
  EXPECT_EQ(RtkWriteFifo(f, rec, 400, 0), RTK_ERR_ARGUMENT);
  EXPECT_EQ(RtkWriteFifo(f, nullptr, 12, 0), RTK_ERR_ARGUMENT);
  EXPECT_EQ(RtkDeleteFifo(f), 0);
  EXPECT_EQ(RtkWriteFifo(f, rec, 12, 0), RTK_ERR_HANDLE);
  EXPECT_EQ(RtkDeleteFifo(f), RTK_ERR_HANDLE);
  EXPECT_EQ(RtkCreateFifo("q", 0, 0, &f), RTK_ERR_ARGUMENT);
  ctl.failNextCreate(sim::KernelObject::Fifo);
  EXPECT_EQ(RtkCreateFifo("q", 48, 0, &f), RTK_ERR_NO_MEMORY);
}

struct Reader {
  RtkHandle fifo = 0;
  uint32_t timeout = 0;
  uint32_t record[3] = {};
  std::atomic<RtkStatus> result{-1};
  std::atomic<uint32_t> at{0};
};

void readerEntry(void* arg) {
  auto* r = static_cast<Reader*>(arg);
  r->result = RtkReadFifo(r->fifo, r->record, 12, r->timeout);
  r->at = RtkReadUsecCounter();
}

TEST_F(Kernel, TimeoutsOfTasksCountOnTheSteppedClock) {
  Reader r;
  ASSERT_EQ(RtkCreateFifo("q", 48, 0, &r.fifo), 0);
  r.timeout = 5000;
  RtkHandle h = 0;
  ASSERT_EQ(RtkCreateTask("Reader", 10, 0, 0, 0, readerEntry, &r, &h), 0);
  // The task's clock moves only through advance(). After 4999 microseconds the wait of 5000 must
  // still hold, and a single one more ends it, at counter value 5000.
  ctl.advance(4999);
  EXPECT_EQ(r.result.load(), -1);
  ctl.advance(1);
  EXPECT_EQ(r.result.load(), RTK_ERR_TIMEOUT);
  EXPECT_EQ(r.at.load(), 5000u);
  EXPECT_EQ(RtkDeleteTask(h), 0);

  // A record written by another thread ends the wait at once.
  r.result = -1;
  r.timeout = RTK_WAIT_FOREVER;
  ASSERT_EQ(RtkCreateTask("Reader", 10, 0, 0, 0, readerEntry, &r, &h), 0);
  EXPECT_TRUE(ctl.settle());
  const uint32_t rec[3] = {7, 8, 9};
  ASSERT_EQ(RtkWriteFifo(r.fifo, rec, 12, 0), 0);
  // The write wakes the task without a step of the clock, but the task runs on its own thread, so
  // the test polls. The record may be read afterwards because the task stores result last.
  EXPECT_TRUE(eventually([&] { return r.result.load() == 0; }));
  EXPECT_EQ(r.record[2], 9u);
  EXPECT_EQ(RtkDeleteTask(h), 0);
  EXPECT_EQ(RtkDeleteFifo(r.fifo), 0);
}

TEST_F(Kernel, SemaphoreCountsUpToItsMaximum) {
  RtkHandle s = 0;
  // An initial count of 3 exceeds the maximum of 2.
  EXPECT_EQ(RtkCreateSemaphoreEx("s", 3, 2, &s), RTK_ERR_ARGUMENT);
  ASSERT_EQ(RtkCreateSemaphoreEx("s", 0, 2, &s), 0);
  EXPECT_EQ(RtkAcquireSemaphore(s, 0), RTK_ERR_TIMEOUT);
  EXPECT_EQ(RtkReleaseSemaphore(s), 0);
  EXPECT_EQ(RtkReleaseSemaphore(s), 0);
  // The third release is refused and not counted: exactly two acquires succeed below before the
  // next one times out.
  EXPECT_EQ(RtkReleaseSemaphore(s), RTK_ERR_ARGUMENT);
  EXPECT_EQ(RtkAcquireSemaphore(s, 0), 0);
  EXPECT_EQ(RtkAcquireSemaphore(s, 1000), 0);
  EXPECT_EQ(RtkAcquireSemaphore(s, 1000), RTK_ERR_TIMEOUT);

  // Hand-over to a task that waits.
  Blocker b;
  b.kind = 1;
  b.semaphore = s;
  RtkHandle h = 0;
  ASSERT_EQ(RtkCreateTask("Waiter", 10, 0, 0, 0, blockerEntry, &b, &h), 0);
  EXPECT_TRUE(ctl.settle());
  EXPECT_EQ(RtkReleaseSemaphore(s), 0);
  EXPECT_TRUE(eventually([&] { return b.result.load() == 0; }));
  EXPECT_EQ(RtkDeleteTask(h), 0);
  EXPECT_EQ(RtkDeleteSemaphore(s), 0);
  EXPECT_EQ(RtkReleaseSemaphore(s), RTK_ERR_HANDLE);
}

struct Enterer {
  RtkHandle section = 0;
  std::atomic<int> state{0};  // 1 trying, 2 inside, 3 left
};

void entererEntry(void* arg) {
  auto* e = static_cast<Enterer*>(arg);
  // Set before the call that blocks, so 1 means that the task is about to enter or already waits.
  // The result of the call is ignored, and the task reaches 3 even if the section is deleted under
  // it.
  e->state = 1;
  if (e->section)
    RtkEnterCriticalSection(e->section);
  else
    RtkDisableInterrupts();
  e->state = 2;
  if (e->section)
    RtkLeaveCriticalSection(e->section);
  else
    RtkEnableInterrupts();
  e->state = 3;
}

TEST_F(Kernel, SectionsAreRecursiveAndExclusive) {
  RtkHandle s = 0;
  ASSERT_EQ(RtkCreateCriticalSection("cs", &s), 0);
  // One body for a section and for the interrupt section (section 0 below).
  for (RtkHandle section : {s, RtkHandle{0}}) {
    SCOPED_TRACE(section);
    auto enter = [section] {
      if (section) {
        EXPECT_EQ(RtkEnterCriticalSection(section), 0);
      } else {
        RtkDisableInterrupts();
      }
    };
    auto leave = [section] {
      if (section) {
        EXPECT_EQ(RtkLeaveCriticalSection(section), 0);
      } else {
        RtkEnableInterrupts();
      }
    };
    // Entered twice, so a single leave() must not let the task in. It stays in state 1 until the
    // second leave().
    enter();
    enter();
    Enterer e;
    e.section = section;
    RtkHandle h = 0;
    ASSERT_EQ(RtkCreateTask("Enterer", 10, 0, 0, 0, entererEntry, &e, &h), 0);
    EXPECT_TRUE(eventually([&] { return e.state.load() == 1; }));
    leave();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(e.state.load(), 1);  // still held once
    leave();
    EXPECT_TRUE(eventually([&] { return e.state.load() == 3; }));
    EXPECT_EQ(RtkDeleteTask(h), 0);
  }
  EXPECT_EQ(RtkLeaveCriticalSection(s), RTK_ERR_ARGUMENT);  // not the owner
  EXPECT_EQ(RtkDeleteCriticalSection(s), 0);
  EXPECT_EQ(RtkEnterCriticalSection(s), RTK_ERR_HANDLE);
  // The 2 picks the second creation from now on, so "a" succeeds and "b" fails.
  ctl.failNextCreate(sim::KernelObject::Section, 2);
  EXPECT_EQ(RtkCreateCriticalSection("a", &s), 0);
  RtkHandle t = 0;
  EXPECT_EQ(RtkCreateCriticalSection("b", &t), RTK_ERR_NO_MEMORY);
  EXPECT_EQ(RtkDeleteCriticalSection(s), 0);
}

TEST_F(Kernel, DeletingASectionReleasesItsWaiters) {
  RtkHandle s = 0;
  ASSERT_EQ(RtkCreateCriticalSection("cs", &s), 0);
  ASSERT_EQ(RtkEnterCriticalSection(s), 0);
  Enterer e;
  e.section = s;
  RtkHandle h = 0;
  ASSERT_EQ(RtkCreateTask("Enterer", 10, 0, 0, 0, entererEntry, &e, &h), 0);
  ASSERT_TRUE(eventually([&] { return e.state.load() == 1; }));
  // The deletion cannot end the task's wait for a section that the deleter holds; deleting the
  // section does.
  std::thread remover([s] {
    // The pause gives the main thread time to get into RtkDeleteTask, which blocks until the task
    // has ended. The section therefore has to be deleted from another thread.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(RtkDeleteCriticalSection(s), 0);
  });
  EXPECT_EQ(RtkDeleteTask(h), 0);
  remover.join();
  EXPECT_EQ(e.state.load(), 3);
  // The test still held the section when it was deleted, so leaving it now finds no such handle.
  EXPECT_EQ(RtkLeaveCriticalSection(s), RTK_ERR_HANDLE);
}

}  // namespace
