// The microsecond counter and the calendar clock, in real time or on the stepped clock.
#include <atomic>

#include "kernel.h"

namespace ovrt {
namespace {

using SteadyClock = std::chrono::steady_clock;

struct ClockState {
  std::mutex m;
  bool stepped = false;
  uint32_t counterStart = 0;
  uint64_t virtualNow = 0;
  int64_t bootUs = 0;         // host monotonic microseconds at boot
  bool hostCalendar = true;   // real time: the host's calendar as it goes
  int64_t calendarStart = 0;  // otherwise the calendar at boot, then moving with the counter
  int64_t jump = 0;           // calendar jumps against the counter
};

ClockState& state() {
  static ClockState* s = new ClockState;
  return *s;
}

// What a counter read needs, in one word so that it takes one load and no lock, as on a
// controller: with kSteppedBit the low half is the counter itself; without it the low half is
// added to the host's monotonic microseconds. Written under the clock lock whenever the mode,
// the start or the stepped time changes.
constexpr uint64_t kSteppedBit = 1ull << 32;
constinit std::atomic<uint64_t> counterWord{0};
static_assert(__atomic_always_lock_free(sizeof(uint64_t), &counterWord), "the counter is read without a lock");

int64_t hostMonotonicUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now().time_since_epoch()).count();
}

int64_t hostCalendarUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Under the clock lock.
uint64_t elapsed(const ClockState& c) {
  if (c.stepped) return c.virtualNow;
  return static_cast<uint64_t>(hostMonotonicUs() - c.bootUs);
}

uint32_t readCounter() {
  const uint64_t word = counterWord.load(std::memory_order_acquire);
  if ((word & kSteppedBit) != 0) return static_cast<uint32_t>(word);
  return static_cast<uint32_t>(word) + static_cast<uint32_t>(hostMonotonicUs());
}

// Under the clock lock.
void publishCounter(const ClockState& c) {
  if (c.stepped) {
    counterWord.store(kSteppedBit | (c.counterStart + static_cast<uint32_t>(c.virtualNow)), std::memory_order_release);
  } else {
    const uint32_t base = c.counterStart - static_cast<uint32_t>(c.bootUs);
    counterWord.store(base, std::memory_order_release);
  }
}

int64_t calendar(const ClockState& c, uint64_t elapsedUs) {
  if (c.hostCalendar) return hostCalendarUs() + c.jump;
  return c.calendarStart + static_cast<int64_t>(elapsedUs) + c.jump;
}

int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

int32_t clockAndTime(uint32_t* seconds, uint32_t* nanoseconds, unsigned long* siosUsec) {
  int64_t cal;
  uint32_t counter;
  clockReadBoth(&cal, &counter);
  const int64_t secs = floorDiv(cal, 1000000);
  if (seconds) *seconds = static_cast<uint32_t>(secs);
  if (nanoseconds) *nanoseconds = static_cast<uint32_t>((cal - secs * 1000000) * 1000);
  if (siosUsec) *siosUsec = counter;
  return 0;
}

// Checked against the form in which the module calls it after the symbol lookup.
constexpr siosGetClockAndTimeUsec_t kClockAndTime = clockAndTime;

}  // namespace

void* clockAndTimeEntry() { return reinterpret_cast<void*>(kClockAndTime); }

void clockConfigure(bool stepped, uint32_t counterStart, int64_t calendarStartUs) {
  ClockState& c = state();
  std::lock_guard lk(c.m);
  c.stepped = stepped;
  c.counterStart = counterStart;
  c.virtualNow = 0;
  c.bootUs = hostMonotonicUs();
  c.jump = 0;
  if (calendarStartUs == sim::kHostCalendar) {
    c.hostCalendar = !stepped;
    c.calendarStart = hostCalendarUs();
  } else {
    c.hostCalendar = false;
    c.calendarStart = calendarStartUs;
  }
  publishCounter(c);
}

void clockReset() { clockConfigure(false, 0, sim::kHostCalendar); }

uint64_t clockElapsedUs() {
  ClockState& c = state();
  std::lock_guard lk(c.m);
  return elapsed(c);
}

void clockSetVirtual(uint64_t t) {
  ClockState& c = state();
  std::lock_guard lk(c.m);
  c.virtualNow = t;
  publishCounter(c);
}

bool clockStepped() {
  ClockState& c = state();
  std::lock_guard lk(c.m);
  return c.stepped;
}

uint32_t clockCounter() { return readCounter(); }

int64_t clockCalendarUs() {
  ClockState& c = state();
  std::lock_guard lk(c.m);
  return calendar(c, elapsed(c));
}

void clockReadBoth(int64_t* calendarUs, uint32_t* counter) {
  ClockState& c = state();
  std::lock_guard lk(c.m);
  const uint64_t e = elapsed(c);
  *calendarUs = calendar(c, e);
  *counter = c.counterStart + static_cast<uint32_t>(e);
}

void clockJumpCalendar(int64_t deltaUs) {
  ClockState& c = state();
  std::lock_guard lk(c.m);
  c.jump += deltaUs;
}

}  // namespace ovrt

using namespace ovrt;

extern "C" {

uint32_t RtkReadUsecCounter(void) { return readCounter(); }

uint32_t siosGetTimeUsec(void) { return readCounter(); }

// The calendar in UTC.
RtkStatus RtkGetRealTimeClock(RtkDateTime* now) {
  if (!now) return RTK_ERR_ARGUMENT;
  const int64_t us = clockCalendarUs();
  const int64_t days = floorDiv(us, 86400LL * 1000000);
  int64_t rest = us - days * 86400LL * 1000000;
  // Civil date from the day number (proleptic Gregorian calendar).
  const int64_t z = days + 719468;
  const int64_t era = floorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  now->year = static_cast<uint16_t>(year);
  now->month = static_cast<uint8_t>(month);
  now->day = static_cast<uint8_t>(day);
  now->weekday = static_cast<uint8_t>((days % 7 + 11) % 7);  // 0 = Sunday; 1970-01-01 = Thursday
  now->hour = static_cast<uint8_t>(rest / 3600000000LL);
  rest %= 3600000000LL;
  now->minute = static_cast<uint8_t>(rest / 60000000);
  rest %= 60000000;
  now->second = static_cast<uint8_t>(rest / 1000000);
  rest %= 1000000;
  now->millisecond = static_cast<uint16_t>(rest / 1000);
  now->microsecond = static_cast<uint16_t>(rest % 1000);
  return 0;
}

}  // extern "C"
