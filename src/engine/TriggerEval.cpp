// Start-trigger evaluation of the variable tracer: each cycle while armed, the live value of every
// trigger's data point is classified against the trigger's window, oldest trigger first.
#include <math.h>
#include <string.h>

#include "engine/LocalTracer.h"
#include "ovtrace/OvTraceDynDpApi.h"
#include "platform/EventLog.h"

namespace {

template <class T>
T As(const uint8_t* bytes) {
  T v;
  memcpy(&v, bytes, sizeof v);
  return v;
}

// The value as a 32-bit float by its IEC type; not a number (which counts as inside) for a type
// that cannot be converted.
float ToFloat(uint32_t type, const uint8_t* bytes) {
  switch (type) {
    case IEC_TYPE_BOOL:
      return bytes[0] != 0 ? 1.0f : 0.0f;
    case IEC_TYPE_SINT:
      return static_cast<float>(As<int8_t>(bytes));
    case IEC_TYPE_INT:
      return static_cast<float>(As<int16_t>(bytes));
    case IEC_TYPE_DINT:
    case IEC_TYPE_TIME:
      return static_cast<float>(As<int32_t>(bytes));
    case IEC_TYPE_USINT:
    case IEC_TYPE_BYTE:
      return static_cast<float>(As<uint8_t>(bytes));
    case IEC_TYPE_UINT:
    case IEC_TYPE_WORD:
      return static_cast<float>(As<uint16_t>(bytes));
    case IEC_TYPE_UDINT:
    case IEC_TYPE_DATE_AND_TIME:
    case IEC_TYPE_DATE:
    case IEC_TYPE_TIME_OF_DAY:
    case IEC_TYPE_DWORD:
      return static_cast<float>(As<uint32_t>(bytes));
    case IEC_TYPE_REAL:
      return As<float>(bytes);
    case IEC_TYPE_LREAL:
      return static_cast<float>(As<double>(bytes));
    case IEC_TYPE_ULINT:
    case IEC_TYPE_LWORD:
      return static_cast<float>(As<uint64_t>(bytes));
    case IEC_TYPE_LINT:
      return static_cast<float>(As<int64_t>(bytes));
    default:
      LogTraceEvent(OVTRACE_E_TYPE_NOT_SUPPORTED, "Could not convert IEC-type %d", static_cast<int>(type));
      return NAN;
  }
}

// Rounds to 32-bit float. The x87 unit computes in wider precision and the compiler need not
// round on a conversion or between operations; the comparison is defined in float precision.
inline float F32(float x) {
  volatile float rounded = x;
  return rounded;
}

enum Position { kInside, kAbove, kBelow };

Position Classify(float v, const Trace::Trigger& t) {
  const float d = F32(F32(v) - t.threshold);
  if (d > t.window) return kAbove;
  if (-d > t.window) return kBelow;
  return kInside;  // both bounds belong to the window; so does a value that is not a number
}

// Whether the condition's target position holds; false for an unknown condition.
bool Holds(int32_t condition, Position p) {
  switch (condition) {
    case IN_WINDOW:
    case ENTER_WINDOW:
      return p == kInside;
    case OUT_OF_WINDOW:
    case LEAVE_WINDOW:
      return p != kInside;
    case ABOVE_THRESHOLD:
    case GOES_ABOVE_WINDOW:
      return p == kAbove;
    case BELOW_THRESHOLD:
    case GOES_BELOW_WINDOW:
      return p == kBelow;
    default:
      return false;
  }
}

bool IsEdge(int32_t condition) {
  return condition == ENTER_WINDOW || condition == LEAVE_WINDOW || condition == GOES_ABOVE_WINDOW ||
         condition == GOES_BELOW_WINDOW;
}

}  // namespace

int32_t LocalTracer::testTriggerEvents() {
  int32_t index = 0;
  for (auto& [entry, trigger] : triggers_) {
    const int32_t current = index++;
    if (entry == nullptr || entry->address == nullptr || trigger.condition <= 0) continue;
    uint8_t value[8] = {};
    if (entry->kind == kCallGetter) {
      const DDpValueGetter getter = reinterpret_cast<DDpValueGetter>(const_cast<void*>(entry->address));
      if (getter(entry->name, static_cast<uint32_t>(entry->iecType), value) == 0) continue;
    } else {
      ReadValue(entry->address, entry->size, value);
    }
    const Position position = Classify(ToFloat(static_cast<uint32_t>(entry->iecType), value), trigger);
    if (!Holds(trigger.condition, position)) {
      trigger.state = (trigger.state & ~Trace::Trigger::kHeld) | Trace::Trigger::kSeenFalse;
      continue;
    }
    if (IsEdge(trigger.condition)) {
      trigger.state |= Trace::Trigger::kHeld;
      if ((trigger.state & Trace::Trigger::kSeenFalse) == 0) continue;
    }
    trigger.state |= Trace::Trigger::kEdgeMask;
    return current;
  }
  return -1;
}
