#include "engine/TimeBase.h"

#include <rtapi/rt_api.h>

namespace {

using RawTimeGetter = int64_t (*)(unsigned long& siosUsec);

constexpr int64_t kNoReading = -1;  // all bits set

// All four are read and written with interrupts disabled only.
RawTimeGetter fn_GetRawTimeAndUsec = &_GetRawTimeAndUsecViaYrApi;
siosGetClockAndTimeUsec_t fn_siosGetClockAndTimeUsec = nullptr;
int64_t LastSavedEpochTime = kNoReading;
uint32_t LastSavedSiosTime = 0;

}  // namespace

extern "C" int64_t GetCurrentEpochTicks(unsigned long* siosUsec) {
  unsigned long usec = LastSavedSiosTime;
  RtkDisableInterrupts();
  int64_t now = fn_GetRawTimeAndUsec(usec);
  // A clock at or just after 1970 would otherwise be smoothed against the "no reading" marker.
  if (LastSavedEpochTime != kNoReading) {
    // Unsigned, so a clock that was set back gives a huge difference, fails the limit below and is
    // taken as read.
    const uint64_t d = static_cast<uint64_t>(now) - static_cast<uint64_t>(LastSavedEpochTime);
    if (d <= 999999999u) {
      const uint32_t counterAdvance = static_cast<uint32_t>(usec) - LastSavedSiosTime;
      // With 1000200 us of calendar time against 1000000 us of counter, e is -200 and the result
      // keeps the counter's pace. The unsigned subtraction above also holds when the counter
      // wraps.
      const int32_t e = static_cast<int32_t>(counterAdvance - static_cast<uint32_t>(d));
      if (e >= -99999 && e <= 99999) now += e;
    }
  }
  LastSavedSiosTime = static_cast<uint32_t>(usec);
  LastSavedEpochTime = now;
  RtkEnableInterrupts();
  if (siosUsec != nullptr) *siosUsec = usec;
  return now;
}

int64_t _GetRawTimeAndUsecViaYrApi(unsigned long& siosUsec) {
  if (fn_siosGetClockAndTimeUsec == nullptr) {
    void* address = nullptr;
    if (SystemGotSearch("siosGetClockAndTimeUsec", &address, nullptr) == 0 && address != nullptr) {
      fn_siosGetClockAndTimeUsec = reinterpret_cast<siosGetClockAndTimeUsec_t>(address);
    } else {
      fn_GetRawTimeAndUsec = &_GetTimeViaRtkRealtimeCalc;
      return _GetTimeViaRtkRealtimeCalc(siosUsec);
    }
  }
  uint32_t seconds = 0;
  uint32_t nanoseconds = 0;
  fn_siosGetClockAndTimeUsec(&seconds, &nanoseconds, &siosUsec);
  // Rounds to the nearest microsecond, halves down: 1500 ns gives 1, 1501 ns gives 2.
  return static_cast<int64_t>(static_cast<uint64_t>(seconds) * 1000000u +
                              (static_cast<uint64_t>(nanoseconds) + 499u) / 1000u);
}

int64_t _GetTimeViaRtkRealtimeCalc(unsigned long& siosUsec) {
  RtkDateTime dt{};
  const RtkStatus status = RtkGetRealTimeClock(&dt);
  siosUsec = siosGetTimeUsec();
  if (status != 0) {
    // No calendar reading: continue from the last one along the counter rather than stamping
    // samples with a date computed from an empty record.
    if (LastSavedEpochTime == kNoReading) return 0;
    return LastSavedEpochTime + static_cast<uint32_t>(static_cast<uint32_t>(siosUsec) - LastSavedSiosTime);
  }
  int64_t y = dt.year;
  int64_t m = dt.month;
  if (m <= 2) {
    y -= 1;
    m += 13;
  } else {
    m += 1;
  }
  const int64_t days = (36525 * y) / 100 - (3 * (y / 100 + 1)) / 4 + (1959 * m) / 64 + dt.day - 719591;
  return ((((days * 24 + dt.hour) * 60 + dt.minute) * 60 + dt.second) * 1000 + dt.millisecond) * 1000 + dt.microsecond;
}

namespace ovtrace {

void TimeBaseStaticConstruct() {
  RtkDisableInterrupts();
  fn_GetRawTimeAndUsec = &_GetRawTimeAndUsecViaYrApi;
  fn_siosGetClockAndTimeUsec = nullptr;
  LastSavedEpochTime = kNoReading;
  LastSavedSiosTime = 0;
  RtkEnableInterrupts();
}

void TimeBaseStaticDestroy() { TimeBaseStaticConstruct(); }

}  // namespace ovtrace
