// Time base of the recorders: the system microsecond time paired with smoothed epoch ticks
// (signed 64-bit microseconds since 1970-01-01 00:00:00 of the controller clock).
#ifndef OVTRACE_ENGINE_TIMEBASE_H
#define OVTRACE_ENGINE_TIMEBASE_H

#include <stdint.h>

// Epoch ticks of this instant. siosUsec, if given, receives the system microsecond time that
// belongs to the returned value. The calendar time advances exactly like the microsecond counter
// as long as the two disagree by less than 0.1 s; a real clock jump is taken as read.
extern "C" int64_t GetCurrentEpochTicks(unsigned long* siosUsec);

// Raw getters, called only through the getter pointer and with interrupts disabled.
// Calendar time and microsecond time read together by the runtime's clock service; switches to
// the real-time-clock computation for good when the service does not exist.
int64_t _GetRawTimeAndUsecViaYrApi(unsigned long& siosUsec);
// Calendar time computed from the real-time clock, followed by the microsecond time.
int64_t _GetTimeViaRtkRealtimeCalc(unsigned long& siosUsec);

namespace ovtrace {
// Back to the state after load: clock service not looked up, no previous reading.
void TimeBaseStaticConstruct();
void TimeBaseStaticDestroy();
}  // namespace ovtrace

#endif
