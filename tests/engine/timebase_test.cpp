#include "engine/TimeBase.h"

#include <gtest/gtest.h>

#include <optional>

#include <sim/Controller.h>

#include <rtapi/rt_api.h>

namespace {

// Calendar clock service under the test's control: seconds, nanoseconds and the microsecond
// time it pairs with them.
struct FakeClock {
  uint32_t seconds = 0;
  uint32_t nanoseconds = 0;
  uint32_t usec = 0;
  int calls = 0;

  void set(int64_t epochUs, uint32_t counter) {
    seconds = static_cast<uint32_t>(epochUs / 1000000);
    nanoseconds = static_cast<uint32_t>(epochUs % 1000000) * 1000;
    usec = counter;
  }
};
FakeClock fake;

int32_t FakeGetClockAndTimeUsec(uint32_t* seconds, uint32_t* nanoseconds, unsigned long* siosUsec) {
  ++fake.calls;
  *seconds = fake.seconds;
  *nanoseconds = fake.nanoseconds;
  *siosUsec = fake.usec;
  return 0;
}

constexpr int64_t k20241231 = 1735603200000000;  // 2024-12-31 00:00:00

int64_t Ticks(unsigned long* usec = nullptr) { return GetCurrentEpochTicks(usec); }

class TimeBaseTest : public ::testing::Test {
 protected:
  void boot(int64_t calendarStartUs, uint32_t counterStart = 0) {
    sim::Options options;
    options.calendarStartUs = calendarStartUs;
    options.counterStart = counterStart;
    controller_.emplace(options);
    ovtrace::TimeBaseStaticConstruct();
  }
  void useFakeClock() {
    fake = FakeClock{};
    controller_->addSymbol("siosGetClockAndTimeUsec", reinterpret_cast<void*>(&FakeGetClockAndTimeUsec));
  }
  void TearDown() override { ovtrace::TimeBaseStaticConstruct(); }

  std::optional<sim::Controller> controller_;
};

TEST_F(TimeBaseTest, SmoothsAgainstTheCounterUnlessTheClockJumped) {
  boot(k20241231);
  useFakeClock();
  const int64_t t0 = k20241231 + 123456;
  unsigned long usec = 0;

  // First reading: taken as read, with its paired counter value.
  fake.set(t0, 5000);
  const int64_t first = Ticks(&usec);
  EXPECT_EQ(first, t0);
  EXPECT_EQ(usec, 5000u);

  // 10 ms on the counter, 10.04 ms on the calendar: exactly 10 ms.
  fake.set(t0 + 10040, 15000);
  EXPECT_EQ(Ticks(&usec), first + 10000);
  EXPECT_EQ(usec, 15000u);

  // A jump of 0.2 s against the counter is taken as read ...
  fake.set(t0 + 10040 + 10000 + 200000, 25000);
  const int64_t jumped = Ticks();
  EXPECT_EQ(jumped, t0 + 220040);
  // ... and later readings follow the counter from there.
  fake.set(t0 + 220040 + 10030, 35000);
  EXPECT_EQ(Ticks(), jumped + 10000);

  // Disagreement just below 0.1 s is still smoothed; at 0.1 s it is not.
  fake.set(t0 + 230040 + 99999, 35000);
  EXPECT_EQ(Ticks(), jumped + 10000);
  fake.set(t0 + 230040 + 100000, 35000);
  EXPECT_EQ(Ticks(), t0 + 330040);

  // A clock that went backwards is taken as read.
  fake.set(t0 + 330040 - 50, 35010);
  EXPECT_EQ(Ticks(), t0 + 330040 - 50);

  // More than about 1000 s since the last reading: as read even if the counter agrees roughly.
  const int64_t late = t0 + 330040 - 50 + 1000000000;
  fake.set(late + 50000, 35010 + 1000000000u);
  EXPECT_EQ(Ticks(), late + 50000);

  // Null pointer for the counter value is allowed.
  fake.set(late + 60000, 35010 + 1000010000u);
  EXPECT_EQ(GetCurrentEpochTicks(nullptr), late + 60000);
}

TEST_F(TimeBaseTest, SmoothingFollowsTheCounterAcrossItsWrap) {
  boot(k20241231);
  useFakeClock();
  fake.set(k20241231, 0xFFFFF000u);
  const int64_t first = Ticks();
  unsigned long usec = 0;
  fake.set(k20241231 + 10040, 0xFFFFF000u + 10000u);  // wraps to 0x1710
  EXPECT_EQ(Ticks(&usec), first + 10000);
  EXPECT_EQ(usec, 0x1710u);
}

TEST_F(TimeBaseTest, FirstReadingIsNotSmoothedEvenNearTheEpoch) {
  boot(k20241231);
  useFakeClock();
  fake.set(500000, 123);  // 0.5 s after 1970-01-01: close to the "no reading" marker
  EXPECT_EQ(Ticks(), 500000);
}

TEST_F(TimeBaseTest, RealClockServiceAndHarnessCalendarAgree) {
  boot(k20241231, 0xFFFFFF00u);
  unsigned long usec = 0;
  const int64_t first = Ticks(&usec);
  EXPECT_EQ(first, k20241231);
  EXPECT_EQ(usec, 0xFFFFFF00u);
  controller_->advance(10000);
  EXPECT_EQ(Ticks(&usec), k20241231 + 10000);
  EXPECT_EQ(usec, 0xFFFFFF00u + 10000u);
  controller_->jumpCalendar(200000);
  controller_->advance(10000);
  EXPECT_EQ(Ticks(), k20241231 + 220000);
}

TEST_F(TimeBaseTest, WithoutTheClockServiceTheRealTimeClockServesForGood) {
  boot(k20241231 + 7 * 1000000 + 123456);
  ASSERT_TRUE(controller_->removeSymbol("siosGetClockAndTimeUsec"));
  unsigned long usec = 0;
  EXPECT_EQ(Ticks(&usec), k20241231 + 7123456);
  EXPECT_EQ(usec, siosGetTimeUsec());

  // The choice is made once: a service that appears later is not used.
  useFakeClock();
  controller_->advance(10000);
  EXPECT_EQ(Ticks(), k20241231 + 7133456);
  EXPECT_EQ(fake.calls, 0);

  // A reload starts with the lookup again.
  ovtrace::TimeBaseStaticConstruct();
  fake.set(k20241231, 1);
  EXPECT_EQ(Ticks(), k20241231);
  EXPECT_EQ(fake.calls, 1);
}

TEST_F(TimeBaseTest, RealTimeClockCalendarComputation) {
  struct Case {
    int64_t epochUs;
    const char* date;
  };
  // Epoch values computed independently of the formula under test.
  const Case cases[] = {
      {0, "1970-01-01"},
      {951782400000000, "2000-02-29"},
      {951868800000000, "2000-03-01 (day 11017)"},
      {k20241231, "2024-12-31 (day 20088)"},
      {1709164800000000 + 86399999999, "2024-02-29 23:59:59.999999"},
      {4107542400000000, "2100-03-01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.date);
    boot(c.epochUs);
    unsigned long usec = 0;
    EXPECT_EQ(_GetTimeViaRtkRealtimeCalc(usec), c.epochUs);
    controller_.reset();
  }
}

}  // namespace
