// How complete a recording is, per provider (the variable tracer; each drive axis): the rows its
// span should hold at its sample time against the rows it holds, the sample slots that have no
// row and the longest interval between two rows. Worked out from the rows' time stamps when a
// provider's result is taken, kept with the configuration's sample blocks, and logged when
// anything was missed.
//
// For rows with time stamps t[0] < ... < t[n-1] (microseconds) at sample time s, round() taking
// halves down:
// - each interval g = t[i+1] - t[i] spans round(g / s) sample slots, at least one: a row late by
//   up to half a sample time (the jitter of a task cycle on the real clock) is no loss, and two
//   rows within one slot (the row kept from the cycle right before the trigger) are no surplus;
// - missed cycles: the sum of the slots beyond the first of every interval, so only intervals
//   above 1.5 s count;
// - expected rows: the slots from the first row to the last, both included: n + missed, which
//   is round((t[n-1] - t[0]) / s) + 1 when the rows keep to the sample time (0 without rows);
// - recorded rows: n;
// - largest gap: the largest g (0 with fewer than two rows).
#ifndef OVTRACE_ENGINE_COMPLETENESS_H
#define OVTRACE_ENGINE_COMPLETENESS_H

#include <stddef.h>
#include <stdint.h>

namespace Trace {

struct Completeness {
  static constexpr size_t kProviderMax = 48;  // characters of the provider's name kept

  char provider[kProviderMax + 1];  // "LocalTracer" for the variables, the axis ("Drive1_Axis1")
  uint32_t expectedRows;
  uint32_t recordedRows;
  uint32_t missedCycles;
  uint32_t sampleTimeUsec;
  uint64_t largestGapUsec;

  bool missedAny() const { return missedCycles != 0; }
  // Sets the provider's name, cut to kProviderMax characters; null gives "".
  void setProvider(const char* name);
};

// Counts the figures over rows given one by one in time order; allocates nothing, so a provider
// can count while it puts its rows in place.
class GapCounter {
 public:
  // s of 0 (unknown) counts rows only: the expected rows are the recorded ones, nothing missed.
  explicit GapCounter(uint32_t sampleTimeUsec) : sampleTime_(sampleTimeUsec) {}
  void add(int64_t timeUsec);
  Completeness figures(const char* provider) const;

 private:
  uint32_t sampleTime_;
  uint32_t rows_ = 0;
  int64_t last_ = 0;
  uint64_t missed_ = 0;
  uint64_t largest_ = 0;
};

// The figures of rows that lie exactly one sample time apart by construction (a drive delivers
// no time per row: its rows are placed step by step), without walking them.
Completeness MeasureEven(uint32_t rows, uint32_t sampleTimeUsec, const char* provider);

// A warning entry in the logbook when the figures missed anything; nothing otherwise.
void LogIfIncomplete(const Completeness& figures);

}  // namespace Trace

#endif
