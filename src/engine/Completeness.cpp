#include "engine/Completeness.h"

#include <string.h>

#include "ovtrace/OvTrace.h"
#include "platform/EventLog.h"

namespace Trace {

namespace {

uint32_t Saturated(uint64_t v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(v); }

// v / s rounded to the nearest whole number, halves down: an interval of exactly 1.5 sample
// times is one slot late, not a slot missed.
uint64_t RoundedQuotient(uint64_t v, uint64_t s) { return v / s + ((v % s) * 2 > s ? 1 : 0); }

}  // namespace

void Completeness::setProvider(const char* name) {
  size_t n = 0;
  if (name != nullptr) {
    while (n < kProviderMax && name[n] != '\0') ++n;
    memcpy(provider, name, n);
  }
  provider[n] = '\0';
}

void GapCounter::add(int64_t t) {
  if (rows_++ == 0) {
    last_ = t;
    return;
  }
  // Times never go back within a block; a row that claims to is taken as no interval.
  const uint64_t gap = t > last_ ? static_cast<uint64_t>(t - last_) : 0;
  last_ = t > last_ ? t : last_;
  if (gap > largest_) largest_ = gap;
  // An interval of up to 1.5 sample times (2g <= 3s) is one slot: the rule for nearly every row,
  // decided without the 64-bit division that a 32-bit target makes a library call.
  if (sampleTime_ == 0 || gap <= (uint64_t{3} * sampleTime_) / 2) return;
  const uint64_t slots = RoundedQuotient(gap, sampleTime_);
  if (slots > 1) missed_ += slots - 1;  // so only intervals above 1.5 sample times count
}

Completeness GapCounter::figures(const char* provider) const {
  Completeness c{};
  c.setProvider(provider);
  c.recordedRows = rows_;
  c.sampleTimeUsec = sampleTime_;
  c.largestGapUsec = largest_;
  c.missedCycles = Saturated(missed_);
  // Every interval holds one slot at least, a gap as many as it spans.
  c.expectedRows = Saturated(uint64_t{rows_} + missed_);
  return c;
}

Completeness MeasureEven(uint32_t rows, uint32_t sampleTimeUsec, const char* provider) {
  Completeness c{};
  c.setProvider(provider);
  c.recordedRows = rows;
  c.expectedRows = rows;
  c.sampleTimeUsec = sampleTimeUsec;
  c.largestGapUsec = rows > 1 ? sampleTimeUsec : 0;
  return c;
}

void LogIfIncomplete(const Completeness& c) {
  if (!c.missedAny()) return;
  LogTraceEvent(OVTRACE_E_NOT_AVAILABLE, "'%s' missed %lu cycle(s) of %lu us, largest gap %llu us", c.provider,
                static_cast<unsigned long>(c.missedCycles), static_cast<unsigned long>(c.sampleTimeUsec),
                static_cast<unsigned long long>(c.largestGapUsec));
}

}  // namespace Trace
