// Task classes, cyclic programs and the clocks of the runtime stand-in.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <rtapi/rt_api.h>
#include "sim/Controller.h"

namespace {

// Runs cyclic programs and tasks on a simulated controller and checks their order, timing and
// lifetime. On the stepped clock, time moves through runCycles, advance, runUntil or a sleep of a
// thread that is no task, so exact microsecond values can be compared; in real time only bounds
// are checked. Programs and tasks report through captured variables or a struct passed as
// argument, with atomics where another thread may be involved. Results that another thread brings
// about in wall time are awaited by polling up to 5000 times, one millisecond apart.
template <typename Cond>
bool eventually(Cond cond) {
  for (int i = 0; i < 5000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // One last look after the final sleep, so that a condition met during it still counts.
  return cond();
}

void appendMark(unsigned long arg) { static_cast<std::string*>(reinterpret_cast<void*>(arg))->push_back('d'); }

TEST(TaskClasses, ProgramsRunByPriorityNumberWithinACycle) {
  sim::Controller ctl;
  std::string order;
  ctl.addProgram(
      1, [&] { order += 'e'; }, 254);
  ctl.addProgram(1, [&] { order += 'a'; });  // default 128
  ASSERT_NE(cypCreateDynamicProgEx(appendMark, &order, 1, 250, 0), 0u);
  ctl.addProgram(
      1, [&] { order += 'b'; }, 128);  // same number: after the older one
  ctl.addProgram(
      1, [&] { order += 'c'; }, 200);
  ctl.runCycles(1, 2);
  EXPECT_EQ(order, "abcdeabcde");
  EXPECT_EQ(ctl.cycleCount(1), 2u);
}

// The program only stores what it sees; the test compares after the cycle and checks that the
// thread outside has no context before and after it.
TEST(TaskClasses, CallerContextIsKnownExactlyInsideProgramCalls) {
  sim::Controller ctl;
  int32_t cyclic = 0;
  uint32_t seenId = 0;
  const uint32_t id = ctl.addProgram(2, [&] {
    cyclic = TcIsCyclicContext(0);
    seenId = TcGetCurrentProgramId();
  });
  ASSERT_NE(id, 0u);
  EXPECT_EQ(TcIsCyclicContext(0), 0);
  ctl.runCycles(2, 1);
  EXPECT_NE(cyclic, 0);
  EXPECT_EQ(seenId, id);
  EXPECT_EQ(TcIsCyclicContext(0), 0);
  EXPECT_EQ(TcGetCurrentProgramId(), 0u);

  uint32_t c = 0;
  EXPECT_EQ(GetTaskclassCycleTime(2, &c), 0);
  EXPECT_EQ(c, 10000u);
  // A marker value: the two refused classes, 9 and 0, must leave the output untouched.
  c = 77;
  EXPECT_EQ(GetTaskclassCycleTime(9, &c), RTK_ERR_ARGUMENT);
  EXPECT_EQ(GetTaskclassCycleTime(0, &c), RTK_ERR_ARGUMENT);
  EXPECT_EQ(c, 77u);
  EXPECT_EQ(ctl.addProgram(0, [] {}), 0u);
  EXPECT_EQ(cypCreateDynamicProgEx(appendMark, nullptr, 9, 1, 0), 0u);
  EXPECT_EQ(cypCreateDynamicProgEx(nullptr, nullptr, 1, 1, 0), 0u);
}

TEST(TaskClasses, DueCyclesRunInTimeOrderOnTheSteppedClock) {
  sim::Options o;
  o.cycleUsec[0] = 1000;
  o.cycleUsec[1] = 2500;
  sim::Controller ctl(o);
  std::vector<std::pair<int, uint32_t>> runs;
  ctl.addProgram(2, [&] { runs.emplace_back(2, siosGetTimeUsec()); });
  ctl.addProgram(1, [&] { runs.emplace_back(1, RtkReadUsecCounter()); });
  ctl.advance(5000);
  const std::vector<std::pair<int, uint32_t>> expected = {{1, 1000}, {1, 2000}, {2, 2500}, {1, 3000},
                                                          {1, 4000}, {1, 5000}, {2, 5000}};
  EXPECT_EQ(runs, expected);
  EXPECT_EQ(ctl.now(), 5000u);

  // A sleep of a thread that is no task moves the clock.
  runs.clear();
  EXPECT_EQ(RtkSleepTaskUsec(1000), 0);
  EXPECT_EQ(ctl.now(), 6000u);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0], std::make_pair(1, 6000u));
}

struct Sleeper {
  std::vector<uint32_t> wakes;
  // Set after the last entry in wakes, so a test that has seen it true may read the vector without
  // a lock.
  std::atomic<bool> done{false};
};

void sleeperEntry(void* arg) {
  auto* s = static_cast<Sleeper*>(arg);
  for (int i = 0; i < 4; ++i) {
    if (RtkSleepTaskUsec(400) != 0) break;
    s->wakes.push_back(siosGetTimeUsec());
  }
  s->done = true;
}

TEST(TaskClasses, TasksSleepOnTheSteppedClockAndWakeAtTheirTime) {
  sim::Controller ctl;
  Sleeper s;
  RtkHandle h = 0;
  ASSERT_EQ(RtkCreateTask("Sleeper", 10, 0, 0, 0, sleeperEntry, &s, &h), 0);
  // Four sleeps of 400 end at 1600, and runUntil stops there instead of using up its 10000.
  EXPECT_TRUE(ctl.runUntil([&] { return s.done.load(); }, 10000));
  EXPECT_EQ(s.wakes, (std::vector<uint32_t>{400, 800, 1200, 1600}));
  EXPECT_EQ(ctl.now(), 1600u);
  // A condition that stays false uses the whole 500, taking the clock from 1600 to 2100.
  EXPECT_FALSE(ctl.runUntil([] { return false; }, 500));
  EXPECT_EQ(ctl.now(), 2100u);
  EXPECT_EQ(RtkDeleteTask(h), 0);
}

TEST(TaskClasses, ProgramsMayBeCreatedSuspendedAndDeletedWithinACycle) {
  sim::Controller ctl;
  int runsA = 0, runsB = 0, runsC = 0, runsE = 0;
  uint32_t a = 0, e = 0;
  a = ctl.addProgram(
      1,
      [&] {
        ++runsA;
        EXPECT_EQ(cypDeleteDynamicProg(a), 0);  // deletes itself
      },
      10);
  ctl.addProgram(
      1,
      [&] {
        if (runsB++ == 0) {
          EXPECT_NE(ctl.addProgram(
                        1, [&] { ++runsC; }, 30),
                    0u);
          EXPECT_EQ(cypSuspend(e), 0);
        }
      },
      20);
  e = ctl.addProgram(
      1, [&] { ++runsE; }, 40);
  ctl.runCycles(1, 3);
  EXPECT_EQ(runsA, 1);
  EXPECT_FALSE(ctl.programExists(a));
  EXPECT_EQ(runsB, 3);
  EXPECT_EQ(runsC, 3);  // created after B in the first cycle, so it runs in that cycle already
  EXPECT_EQ(runsE, 0);
  EXPECT_EQ(cypSuspend(a), RTK_ERR_HANDLE);
  EXPECT_EQ(ctl.programs().size(), 3u);
}

TEST(TaskClasses, TheStartOfAProgramCanBeMadeToFailOnce) {
  sim::Controller ctl;
  std::string marks;
  ctl.failNextProgramStart(2);
  EXPECT_NE(ctl.addProgram(1, [] {}), 0u);  // not counted
  EXPECT_NE(cypCreateDynamicProgEx(appendMark, &marks, 1, 250, 0), 0u);
  EXPECT_EQ(cypCreateDynamicProgEx(appendMark, &marks, 1, 250, 0), 0u);  // the second one
  EXPECT_EQ(ctl.programs().size(), 2u);
  ctl.runCycles(1, 1);
  EXPECT_EQ(marks, "d");
  EXPECT_NE(cypCreateDynamicProgEx(appendMark, &marks, 1, 250, 0), 0u);  // once only

  ctl.failNextProgramStart(1);
  ctl.failNextProgramStart(0);  // cancelled
  EXPECT_NE(cypCreateDynamicProgEx(appendMark, &marks, 1, 250, 0), 0u);
}

TEST(TaskClasses, AProgramStartFailureDoesNotOutliveTheController) {
  {
    sim::Controller ctl;
    ctl.failNextProgramStart(1);
  }
  sim::Controller ctl;
  std::string marks;
  EXPECT_NE(cypCreateDynamicProgEx(appendMark, &marks, 1, 250, 0), 0u);
}

// With two attachments the deletion is only noted. The program then runs no more and refuses new
// attachments, but stays listed until the second detach removes it.
TEST(TaskClasses, AnAttachedProgramIsDeletedWithItsLastDetach) {
  sim::Controller ctl;
  int runs = 0;
  const uint32_t id = ctl.addProgram(1, [&] { ++runs; });
  EXPECT_EQ(cypDetach(id), RTK_ERR_ARGUMENT);  // not attached
  EXPECT_EQ(cypAttach(id), 0);
  EXPECT_EQ(cypAttach(id), 0);
  EXPECT_EQ(ctl.attachCount(id), 2);
  EXPECT_EQ(cypDeleteDynamicProg(id), 0);
  EXPECT_TRUE(ctl.programExists(id));
  ASSERT_EQ(ctl.programs().size(), 1u);
  EXPECT_TRUE(ctl.programs()[0].deletePending);
  ctl.runCycles(1, 2);
  EXPECT_EQ(runs, 0);  // a deleted program runs no more
  EXPECT_EQ(cypAttach(id), RTK_ERR_HANDLE);
  EXPECT_EQ(cypDeleteDynamicProg(id), RTK_ERR_HANDLE);
  EXPECT_EQ(cypDetach(id), 0);
  EXPECT_EQ(ctl.attachCount(id), 1);
  EXPECT_EQ(cypDetach(id), 0);
  EXPECT_FALSE(ctl.programExists(id));
  // An unknown program gives -1, which tells it apart from one that has no attachments.
  EXPECT_EQ(ctl.attachCount(id), -1);
  EXPECT_EQ(cypDetach(id), RTK_ERR_HANDLE);
}

// The program publishes its id here from inside its call, which tells the task that the call is
// running. The result starts at -1, so 0 means that the deletion has returned successfully.
struct Deleter {
  std::atomic<uint32_t> program{0};
  RtkHandle section = 0;
  std::atomic<bool> holding{false};
  std::atomic<bool> deleting{false};
  std::atomic<RtkStatus> result{-1};
};

void deleterEntry(void* arg) {
  auto* d = static_cast<Deleter*>(arg);
  if (d->section) RtkEnterCriticalSection(d->section);
  d->holding = true;
  while (d->program.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the program block
  d->deleting = true;
  d->result = cypDeleteDynamicProg(d->program);
  // Left only after the deletion has returned. If that waited for a program blocked on this
  // section, neither side could go on.
  if (d->section) RtkLeaveCriticalSection(d->section);
}

// Without the section the deletion must outlast the call. With it the program waits for the
// deleter, so the deletion must return first.
TEST(TaskClasses, DeletingARunningProgramWaitsForItsCallUnlessItWaitsForTheDeleter) {
  sim::Controller ctl;
  for (bool viaSection : {false, true}) {
    SCOPED_TRACE(viaSection);
    Deleter d;
    if (viaSection) {
      ASSERT_EQ(RtkCreateCriticalSection("cs", &d.section), 0);
    }
    std::atomic<bool> returned{false};
    std::atomic<bool> deletedBeforeReturn{false};
    uint32_t id = 0;
    id = ctl.addProgram(1, [&] {
      d.program = id;
      if (viaSection) {
        // Blocked on the deleter's section: the deletion must not wait for this call.
        while (!d.holding.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Entering succeeds only after the task has left the section, and by then it has stored
        // its result.
        RtkEnterCriticalSection(d.section);
        RtkLeaveCriticalSection(d.section);
      } else {
        while (!d.deleting.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Gives a deletion that wrongly does not wait the time to finish and be noticed by the
        // next line.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      deletedBeforeReturn = d.result.load() == 0;
      returned = true;
    });
    RtkHandle h = 0;
    ASSERT_EQ(RtkCreateTask("Deleter", 10, 0, 0, 0, deleterEntry, &d, &h), 0);
    ctl.runCycles(1, 1);
    EXPECT_TRUE(returned.load());
    // Without the section the deletion may end only after the cycle has, so its result is awaited.
    EXPECT_TRUE(eventually([&] { return d.result.load() == 0; }));
    EXPECT_EQ(deletedBeforeReturn.load(), viaSection);
    EXPECT_FALSE(ctl.programExists(id));
    // The task works on d, a local of this round, so it is deleted before d and its section go.
    EXPECT_EQ(RtkDeleteTask(h), 0);
    if (viaSection) {
      EXPECT_EQ(RtkDeleteCriticalSection(d.section), 0);
    }
  }
}

TEST(Clocks, TheMicrosecondCounterWrapsAround) {
  sim::Options o;
  o.counterStart = 0xFFFFF000u;
  sim::Controller ctl(o);
  std::vector<uint32_t> stamps;
  ctl.addProgram(1, [&] { stamps.push_back(siosGetTimeUsec()); });
  EXPECT_EQ(RtkReadUsecCounter(), 0xFFFFF000u);
  // Stamps come each 1000 us: the fourth is 0xFFFFF000 + 4000 = 0xFFFFFFA0, and the fifth passes
  // 2^32 and leaves 904, which is 0x388.
  ctl.advance(6000);
  ASSERT_EQ(stamps.size(), 6u);
  EXPECT_EQ(stamps[3], 0xFFFFFFA0u);
  EXPECT_EQ(stamps[4], 0x00000388u);  // wrapped
  // The unsigned difference stays 1000 across the wrap as well.
  for (size_t i = 1; i < stamps.size(); ++i) EXPECT_EQ(uint32_t(stamps[i] - stamps[i - 1]), 1000u);
}

TEST(Clocks, TheCalendarFollowsTheSteppedClockAndCanJump) {
  sim::Options o;
  o.calendarStartUs = 1735603200000000LL;  // 2024-12-31 00:00:00 UTC, a Tuesday
  o.counterStart = 100;
  o.cycleUsec.fill(600000000);  // few cycles in the hour stepped below
  sim::Controller ctl(o);
  RtkDateTime t{};
  ASSERT_EQ(RtkGetRealTimeClock(&t), 0);
  EXPECT_EQ(t.year, 2024);
  EXPECT_EQ(t.month, 12);
  EXPECT_EQ(t.day, 31);
  EXPECT_EQ(t.weekday, 2);
  EXPECT_EQ(t.hour + t.minute + t.second + t.millisecond + t.microsecond, 0);

  // The sum is 3600 + 120 + 3 seconds and 1501 us, which the clock splits into 1 millisecond and
  // 501 microseconds.
  ctl.advance(3723001501ULL);  // 1 h 2 min 3.001501 s
  ASSERT_EQ(RtkGetRealTimeClock(&t), 0);
  EXPECT_EQ(t.day, 31);
  EXPECT_EQ(t.hour, 1);
  EXPECT_EQ(t.minute, 2);
  EXPECT_EQ(t.second, 3);
  EXPECT_EQ(t.millisecond, 1);
  EXPECT_EQ(t.microsecond, 501);

  void* fn = nullptr;
  ASSERT_EQ(SystemGotSearch("siosGetClockAndTimeUsec", &fn, nullptr), 0);
  auto clockAndTime = reinterpret_cast<siosGetClockAndTimeUsec_t>(fn);
  uint32_t s = 0, ns = 0;
  unsigned long us = 0;
  EXPECT_EQ(clockAndTime(&s, &ns, &us), 0);
  EXPECT_EQ(s, 1735603200u + 3723u);
  EXPECT_EQ(ns, 1501000u);
  // The counter begins at 100 and the sum is still below 2^32, so no wrap is involved.
  EXPECT_EQ(us, 100u + 3723001501u);

  // Going back 0.2 s from 3723.001501 borrows a second: 3722 s and 801501000 ns.
  ctl.jumpCalendar(-200000);  // the calendar jumps, the counter does not
  EXPECT_EQ(clockAndTime(&s, &ns, &us), 0);
  EXPECT_EQ(s, 1735603200u + 3722u);
  EXPECT_EQ(ns, 801501000u);
  EXPECT_EQ(us, 100u + 3723001501u);
}

// In real time the counter starts at its configured start and wraps from there, and its plain
// read agrees with the read that pairs it with the calendar.
TEST(Clocks, RealTimeCounterStartsAtItsStartAndAgreesWithTheCombinedRead) {
  sim::Options o;
  o.clock = sim::ClockMode::Real;
  o.counterStart = 0xFFFFFFF0u;
  sim::Controller ctl(o);
  // The distance from the start is taken unsigned, so the check holds before and after the wrap.
  // The start lies 16 us below 2^32, so the wrap comes almost at once.
  EXPECT_LT(uint32_t(RtkReadUsecCounter() - o.counterStart), 10000000u);
  EXPECT_TRUE(eventually([&] { return RtkReadUsecCounter() < o.counterStart; })) << "wrapped";

  void* fn = nullptr;
  ASSERT_EQ(SystemGotSearch("siosGetClockAndTimeUsec", &fn, nullptr), 0);
  auto clockAndTime = reinterpret_cast<siosGetClockAndTimeUsec_t>(fn);
  for (int i = 0; i < 100; ++i) {
    unsigned long before = 0, after = 0;
    clockAndTime(nullptr, nullptr, &before);
    const uint32_t plain = siosGetTimeUsec();
    clockAndTime(nullptr, nullptr, &after);
    // Both values are distances from the first read, so the order check also holds when the
    // counter wraps between the reads.
    ASSERT_LE(uint32_t(plain - before), uint32_t(after - before)) << i;
  }
}

TEST(Clocks, RealTimeModeRunsTheClassesOnTheirOwn) {
  sim::Options o;
  o.clock = sim::ClockMode::Real;
  sim::Controller ctl(o);
  std::atomic<int> runs{0};
  // Starts true and can only fall, so a single call outside the cyclic context is remembered.
  std::atomic<bool> cyclic{true};
  ctl.addProgram(1, [&] {
    if (!TcIsCyclicContext(0)) cyclic = false;
    ++runs;
  });
  ctl.runCycles(1, 3);
  // More cycles may pass before this line runs, so the count is a lower bound.
  EXPECT_GE(runs.load(), 3);
  EXPECT_TRUE(ctl.runUntil([&] { return runs.load() >= 10; }, 10000000));
  EXPECT_TRUE(cyclic.load());
  const uint32_t a = RtkReadUsecCounter();
  EXPECT_TRUE(eventually([&] { return RtkReadUsecCounter() != a; }));
}

}  // namespace

namespace {

// Overrun cycles: their time passes, their programs do not run and they are not counted; the
// other classes run on, and 0 cancels what is left.
TEST(TaskClasses, SkippedCyclesPassWithoutRunning) {
  sim::Options options;
  options.clock = sim::ClockMode::Stepped;
  sim::Controller ctl(options);
  std::vector<uint64_t> ranAt;
  int second = 0;
  ctl.addProgram(1, [&] { ranAt.push_back(ctl.now()); });
  ctl.addProgram(2, [&] { ++second; });
  ctl.runCycles(1, 2);
  ctl.skipCycles(1, 3);
  ctl.skipCycles(9, 3);  // no such class: nothing
  ctl.runCycles(1, 6);
  EXPECT_EQ(ranAt, (std::vector<uint64_t>{1000, 2000, 6000, 7000, 8000}));
  EXPECT_EQ(ctl.cycleCount(1), 5u);
  EXPECT_EQ(ctl.now(), 8000u);
  ctl.skipCycles(1, 2);
  ctl.skipCycles(1, 0);
  ctl.runCycles(1, 1);
  EXPECT_EQ(ranAt.back(), 9000u);
  ctl.advance(100000);
  EXPECT_EQ(second, 10) << "task class 2 ran all its cycles";
}

}  // namespace
