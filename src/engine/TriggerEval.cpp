// Start-trigger evaluation of the variable tracer: each cycle while armed, the live value of every
// trigger's data point is classified against the trigger's window, oldest trigger first.
//
// The evaluation makes no use of data in memory of its own on its common path (no jump table, no
// table of constants): in this position-independent module that would cost every call the set-up
// of its address base, about as much as evaluating a trigger.
#include <math.h>
#include <string.h>

#include <initializer_list>

#include "engine/LocalTracer.h"
#include "ovtrace/OvTraceDynDpApi.h"
#include "platform/EventLog.h"
#include "rtapi/IecTypes.h"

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
  const rtapi::IecTypeInfo& t = rtapi::IecType(type);
  switch (t.kind) {
    case rtapi::IecKind::Bool:
      return bytes[0] != 0 ? 1.0f : 0.0f;
    case rtapi::IecKind::Signed:
      switch (t.size) {
        case 1:
          return static_cast<float>(As<int8_t>(bytes));
        case 2:
          return static_cast<float>(As<int16_t>(bytes));
        case 4:
          return static_cast<float>(As<int32_t>(bytes));
        default:
          return static_cast<float>(As<int64_t>(bytes));
      }
    case rtapi::IecKind::Unsigned:
      switch (t.size) {
        case 1:
          return static_cast<float>(As<uint8_t>(bytes));
        case 2:
          return static_cast<float>(As<uint16_t>(bytes));
        case 4:
          return static_cast<float>(As<uint32_t>(bytes));
        default:
          return static_cast<float>(As<uint64_t>(bytes));
      }
    case rtapi::IecKind::Float:
      return t.size == 4 ? As<float>(bytes) : static_cast<float>(As<double>(bytes));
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

// The value of a data point as the buffer path gives it: read by LocalTracer::ReadValue into a
// buffer, converted by ToFloat, rounded. Taken for getters, for entries whose size is not their
// type's and for unknown types; the direct reads below give the same for everything else.
float BufferedValue(const uint8_t* value, uint32_t type) { return F32(ToFloat(type, value)); }

[[gnu::noinline, gnu::cold]] float BufferedValue(const void* address, uint32_t type, uint16_t size) {
  uint8_t value[8] = {};
  LocalTracer::ReadValue(address, size, value);
  return BufferedValue(value, type);
}

// A dynamic data point's value through its getter, which may have none. Returned rather than
// stored through a reference, which would keep every value of the loop in memory.
struct Reading {
  float value;
  bool present;
};

[[gnu::noinline]] Reading GetterValue(const LocalTracer::PV& entry) {
  uint8_t value[8] = {};
  const uint32_t type = static_cast<uint32_t>(entry.iecType);
  const DDpValueGetter getter = reinterpret_cast<DDpValueGetter>(const_cast<void*>(entry.address));
  if (getter(entry.name, type, value) == 0) return {0.0f, false};
  return {BufferedValue(value, type), true};
}

template <class T>
T Load(const void* address) {
  T v;
  memcpy(&v, address, sizeof v);  // one load of the value's size
  return v;
}

uint8_t LoadByte(const void* address) { return LocalTracer::LoadPlcByte(address); }

// Where the x87 unit does the float arithmetic, as on this target.
#if defined(__i386__) && !defined(__SSE_MATH__)
#define OVTRACE_X87_FLOAT 1

// One store as float: the one rounding of an exact value that the straight conversion gives.
// (A cast before a volatile store would round through memory twice.)
inline float RoundToFloat(long double x) {
  float f;
  __asm__("fsts %0" : "=m"(f) : "t"(x));
  return f;
}
#else
inline float RoundToFloat(long double x) {
  volatile float rounded = static_cast<float>(x);
  return rounded;
}
#endif

// An unsigned 32-bit value exactly, without the straight conversion, which builds a 64-bit
// integer in two halves in memory and reloads it whole, a reload the processor cannot forward.
// From 2^31 on, the value is halved with its lowest bit kept as a sticky bit: that changes
// nothing about where it rounds to 24 bits, and doubling is exact, so its rounding gives what
// the straight conversion gives.
inline long double FromUnsigned32(uint32_t v) {
  if (static_cast<int32_t>(v) >= 0) return static_cast<int32_t>(v);
  const long double half = static_cast<int32_t>((v >> 1) | (v & 1u));
  return half + half;
}

#ifdef OVTRACE_X87_FLOAT

// An fld or fild of an aligned quadword is one indivisible 8-byte access, as the atomic 8-byte
// loads of this target are, and it converts into the x87 register on the way, where
// LocalTracer::Load8 goes through memory and a reload first. The value is exact there.
inline long double LoadLReal(const void* address) {
  long double v;
  __asm__("fldl %1" : "=t"(v) : "m"(*static_cast<const double*>(address)));
  return v;
}

inline long double LoadLInt(const void* address) {
  long double v;
  __asm__("fildll %1" : "=t"(v) : "m"(*static_cast<const int64_t*>(address)));
  return v;
}

// An 8-byte value at an address that is not a multiple of 8, by the rule of
// LocalTracer::Load8Unaligned: fildll loads, one 8-byte access each, until two in a row agree (at
// most four). fildll is exact for every bit pattern, so two loads agree as numbers exactly when
// their bits agree; the value stays in the x87 register, where the buffer path stores it as two
// halves and reloads it whole, a reload the processor cannot forward.
inline long double LoadLIntOnce(const void* address) {
  long double v;
  __asm__ __volatile__("fildll %1" : "=t"(v) : "m"(*static_cast<const char(*)[8]>(address)));
  return v;
}

[[gnu::noinline]] long double LoadLIntUnaligned(const void* address) {
  long double previous = LoadLIntOnce(address);
  for (int attempt = 0; attempt < 3; ++attempt) {
    const long double v = LoadLIntOnce(address);
    if (v == previous) return v;
    previous = v;
  }
  return previous;
}

// The LREAL whose bits the integer holds: stored whole and loaded whole from the same 8 bytes, a
// reload the processor forwards.
inline long double LRealOfBits(long double bits) {
  double d;
  __asm__("fistpll %0" : "=m"(d) : "t"(bits) : "st");
  long double v;
  __asm__("fldl %1" : "=t"(v) : "m"(d));
  return v;
}

// An unsigned 64-bit value from 2^63 on, read as signed: the constant lives in memory, so it is
// kept off the common path.
[[gnu::noinline, gnu::cold]] float RoundToFloatPlus2To64(long double v) {
  return RoundToFloat(v + 18446744073709551616.0L);
}
#endif

// Type codes as bits, from the runtime's type table at compile time, for tests of a type against
// a set of codes without a table in memory.
using rtapi::IecCodes;
using rtapi::IecKind;
constexpr uint32_t kSigned32 = IecCodes(IecKind::Signed, 4);
constexpr uint32_t kUnsigned32 = IecCodes(IecKind::Unsigned, 4);
constexpr uint32_t kUnsigned16 = IecCodes(IecKind::Unsigned, 2);
constexpr uint32_t kUnsigned8 = IecCodes(IecKind::Unsigned, 1);
[[maybe_unused]] constexpr uint32_t kUnsigned64 = IecCodes(IecKind::Unsigned, 8);
static_assert(kSigned32 == ((1u << IEC_TYPE_DINT) | (1u << IEC_TYPE_TIME)) &&
                  kUnsigned8 == ((1u << IEC_TYPE_USINT) | (1u << IEC_TYPE_BYTE)) &&
                  IecCodes(IecKind::Signed, 8) == (1u << IEC_TYPE_LINT) &&
                  IecCodes(IecKind::Float, 8) == (1u << IEC_TYPE_LREAL),
              "the sets the evaluation reads straight from the address");
static_assert(IEC_TYPE_LAST_CODE < 32, "every type code has a bit");

// Conditions as bits: bit (code - IN_WINDOW) / 2 stands for a condition code. Per position of
// the value, the conditions whose target it is; and the edge conditions.
constexpr uint32_t Bit(int32_t code) { return 1u << ((code - IN_WINDOW) / 2); }
constexpr uint32_t kInsideTargets = Bit(IN_WINDOW) | Bit(ENTER_WINDOW);
constexpr uint32_t kAboveTargets =
    Bit(OUT_OF_WINDOW) | Bit(LEAVE_WINDOW) | Bit(ABOVE_THRESHOLD) | Bit(GOES_ABOVE_WINDOW);
constexpr uint32_t kBelowTargets =
    Bit(OUT_OF_WINDOW) | Bit(LEAVE_WINDOW) | Bit(BELOW_THRESHOLD) | Bit(GOES_BELOW_WINDOW);
constexpr uint32_t kEdges = Bit(ENTER_WINDOW) | Bit(LEAVE_WINDOW) | Bit(GOES_ABOVE_WINDOW) | Bit(GOES_BELOW_WINDOW);
constexpr bool OnItsOwnBit(int32_t code) {
  return code >= IN_WINDOW && (code - IN_WINDOW) % 2 == 0 && (code - IN_WINDOW) / 2 < 32;
}
static_assert(OnItsOwnBit(IN_WINDOW) && OnItsOwnBit(ENTER_WINDOW) && OnItsOwnBit(OUT_OF_WINDOW) &&
                  OnItsOwnBit(LEAVE_WINDOW) && OnItsOwnBit(ABOVE_THRESHOLD) && OnItsOwnBit(GOES_ABOVE_WINDOW) &&
                  OnItsOwnBit(BELOW_THRESHOLD) && OnItsOwnBit(GOES_BELOW_WINDOW) && GOES_BELOW_WINDOW - IN_WINDOW <= 62,
              "each condition code has a bit of its own");

// The bit of a condition code; 0 for a code that is no condition, which never holds.
uint32_t ConditionBit(int32_t condition) {
  const uint32_t k = static_cast<uint32_t>(condition) - static_cast<uint32_t>(IN_WINDOW);
  return k <= static_cast<uint32_t>(GOES_BELOW_WINDOW - IN_WINDOW) && (k & 1u) == 0 ? 1u << (k >> 1) : 0;
}

// The conditions that hold for the value v (a float) against t's window. Both bounds belong to
// the window; so does a value that is not a number. Without branches: the position of a value
// is as hard to predict as the value.
[[gnu::always_inline]] inline uint32_t ConditionsHolding(float v, const Trace::Trigger& t) {
  const float d = F32(v - t.threshold);
  const bool above = d > t.window;
  const bool below = -d > t.window;
  return above ? kAboveTargets : below ? kBelowTargets : kInsideTargets;
}

// The conditions that hold for the live value at address against t's window. The value is read
// by type straight from the address with one load of its size and rounded to float as
// BufferedValue rounds it (values of up to 16 bits and REAL values are floats already): the
// buffer would cost a reload that the processor cannot forward for 8-byte values. Each type
// classifies its own value, so that the values of the types do not meet in memory first.
uint32_t LiveConditions(const void* address, uint32_t type, uint16_t size, const Trace::Trigger& t) {
  const auto holding = [&t](float v) { return ConditionsHolding(v, t); };
  const uint32_t code = type < 32 ? 1u << type : 0;
  if (size == 4) {
    if (type == IEC_TYPE_REAL) return holding(Load<float>(address));
    if ((code & kSigned32) != 0) return holding(RoundToFloat(Load<int32_t>(address)));
    if ((code & kUnsigned32) != 0) return holding(RoundToFloat(FromUnsigned32(Load<uint32_t>(address))));
  } else if (size == 8) {
#ifdef OVTRACE_X87_FLOAT
    const bool aligned = (reinterpret_cast<uintptr_t>(address) & 7u) == 0;
    if (type == IEC_TYPE_LREAL)
      return holding(RoundToFloat(aligned ? LoadLReal(address) : LRealOfBits(LoadLIntUnaligned(address))));
    if (type == IEC_TYPE_LINT) return holding(RoundToFloat(aligned ? LoadLInt(address) : LoadLIntUnaligned(address)));
    if ((code & kUnsigned64) != 0) {
      // Read as signed: a value from 2^63 on is negative (told without a constant in memory).
      const long double v = aligned ? LoadLInt(address) : LoadLIntUnaligned(address);
      return holding(v < -v ? RoundToFloatPlus2To64(v) : RoundToFloat(v));
    }
#endif
  } else if (size == 1) {
    const uint8_t b = LoadByte(address);
    // 0 or 1 by arithmetic: a choice between the two constants would take them from memory.
    if (type == IEC_TYPE_BOOL) return holding(static_cast<float>((b + 255) >> 8));
    if (type == IEC_TYPE_SINT) return holding(static_cast<float>(static_cast<int8_t>(b)));
    if ((code & kUnsigned8) != 0) return holding(static_cast<float>(b));
  } else if (size == 2) {
    if (type == IEC_TYPE_INT) return holding(static_cast<float>(Load<int16_t>(address)));
    if ((code & kUnsigned16) != 0) return holding(static_cast<float>(Load<uint16_t>(address)));
  }
  return holding(BufferedValue(address, type, size));
}

}  // namespace

int32_t LocalTracer::testTriggerEvents() {
  for (auto it = triggers_.begin(); it != triggers_.end(); ++it) {
    auto& [entry, trigger] = *it;
    if (entry == nullptr || entry->address == nullptr || trigger.condition <= 0) continue;
    uint32_t holding;
    if (entry->kind != kCallGetter) {
      holding = LiveConditions(entry->address, static_cast<uint32_t>(entry->iecType), entry->size, trigger);
    } else {
      const Reading r = GetterValue(*entry);
      if (!r.present) continue;
      holding = ConditionsHolding(r.value, trigger);
    }
    const uint32_t condition = ConditionBit(trigger.condition);
    if (__builtin_expect((holding & condition) == 0, 1)) {
      trigger.state = (trigger.state & ~Trace::Trigger::kHeld) | Trace::Trigger::kSeenFalse;
      continue;
    }
    if ((condition & kEdges) != 0) {
      trigger.state |= Trace::Trigger::kHeld;
      if ((trigger.state & Trace::Trigger::kSeenFalse) == 0) continue;
    }
    trigger.state |= Trace::Trigger::kEdgeMask;
    return static_cast<int32_t>(it - triggers_.begin());
  }
  return -1;
}
