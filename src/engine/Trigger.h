// A start trigger: a condition on one data point's value against a window around a threshold,
// with the edge memory that the evaluating provider keeps between evaluations.
#ifndef OVTRACE_ENGINE_TRIGGER_H
#define OVTRACE_ENGINE_TRIGGER_H

#include <stdint.h>

#include "ovtrace/OvTrace.h"

namespace Trace {

// Four 32-bit words in this order; the layout is handed on unchanged to other providers.
class Trigger {
 public:
  // Bits of state.
  static constexpr uint32_t kHeld = 0x01;       // the condition held at the last evaluation
  static constexpr uint32_t kSeenFalse = 0x02;  // the condition was seen not holding since arming
  static constexpr uint32_t kEdgeMask = kHeld | kSeenFalse;
  // An edge condition is its level condition plus this.
  static constexpr int32_t kEdgeOffset = 4;

  constexpr Trigger() noexcept : condition(0), threshold(0.0f), window(0.0f), state(0) {}
  constexpr Trigger(OvTraceTriggerConditionEnum c, float t, float w) noexcept
      : condition(static_cast<int32_t>(c)), threshold(t), window(w), state(0) {}

  // Same data point aside, two triggers are the same when condition and threshold are equal
  // (exact float comparison); the window does not count.
  bool sameAs(const Trigger& other) const noexcept {
    return condition == other.condition && threshold == other.threshold;
  }
  OvTraceTriggerConditionEnum conditionEnum() const noexcept {
    return static_cast<OvTraceTriggerConditionEnum>(condition);
  }
  // Forget what earlier evaluations saw; done at arming.
  void clearEdgeMemory() noexcept { state &= ~kEdgeMask; }

  int32_t condition;  // an OvTraceTriggerConditionEnum value; 0 or negative never fires
  float threshold;    // centre of the window, or the threshold
  float window;       // half-width of the window, >= 0 (callers check)
  uint32_t state;     // edge memory, 0 when handed in
};

static_assert(sizeof(Trigger) == 16, "four 32-bit words");

}  // namespace Trace

#endif
