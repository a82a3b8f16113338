// Start-trigger evaluation of the variable tracer, for the cyclic run to inline: the live value of
// every decoded trigger (LocalTracer::TriggerCheck) is read as its decoding says, classified
// against the trigger's window and its edge memory kept, oldest trigger first.
//
// The common path makes no use of data in memory of its own (no table of constants): in this
// position-independent module that would cost every evaluation the set-up of its address base.
#ifndef OVTRACE_ENGINE_TRIGGEREVAL_H
#define OVTRACE_ENGINE_TRIGGEREVAL_H

#include <stdint.h>
#include <string.h>

#include "engine/LocalTracer.h"
#include "engine/Trigger.h"
#include "ovtrace/OvTrace.h"

// Where the x87 unit does the float arithmetic, as on the measured i386 build.
#if defined(__i386__) && !defined(__SSE_MATH__)
#define OVTRACE_X87_FLOAT 1
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#endif

namespace TriggerEval {

// Rounds to 32-bit float. The x87 unit computes in wider precision and the compiler need not
// round on a conversion or between operations; the comparison is defined in float precision.
inline float F32(float x) {
  volatile float rounded = x;
  return rounded;
}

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
constexpr uint32_t ConditionBit(int32_t condition) {
  const uint32_t k = static_cast<uint32_t>(condition) - static_cast<uint32_t>(IN_WINDOW);
  return k <= static_cast<uint32_t>(GOES_BELOW_WINDOW - IN_WINDOW) && (k & 1u) == 0 ? 1u << (k >> 1) : 0;
}

// The conditions that hold for the value v (a float) against the window. Both bounds belong to
// the window; so does a value that is not a number. Without branches: the position of a value
// is as hard to predict as the value.
#if defined(OVTRACE_X87_FLOAT) && defined(__SSE2__)
#define OVTRACE_SSE_COMPARE 1
// On the x87 build the compare runs in an SSE register: its subtraction is rounded to float by
// the instruction itself, where the x87 unit needs a store and a reload for it. The result is the
// same: the x87 difference of two floats, exact to 64 bits and then rounded to float, is the
// correctly rounded float difference (64 >= 2 x 24 + 2 bits, so the second rounding cannot move
// it), which is what the SSE subtraction gives; the comparisons are the same IEEE comparisons,
// false for a value that is not a number.
using Single = __m128;  // a float in the lowest lane
inline Single SingleOf(float v) { return _mm_set_ss(v); }

[[gnu::always_inline]] inline uint32_t ConditionsHolding(Single v, float threshold, float window) {
  const __m128 d = _mm_sub_ss(v, _mm_set_ss(threshold));
  const __m128 w = _mm_set_ss(window);
  const bool above = _mm_comigt_ss(d, w) != 0;
  // -d > window as 0 - window > d, 0 - window being exactly -window: no sign constant in memory.
  // Both compares as "greater": that form is false for a value that is not a number.
  const bool below = _mm_comigt_ss(_mm_sub_ss(_mm_setzero_ps(), w), d) != 0;
  return above ? kAboveTargets : below ? kBelowTargets : kInsideTargets;
}
#else
using Single = float;
inline Single SingleOf(float v) { return v; }

[[gnu::always_inline]] inline uint32_t ConditionsHolding(Single v, float threshold, float window) {
  const float d = F32(v - threshold);
  const bool above = d > window;
  const bool below = -d > window;
  return above ? kAboveTargets : below ? kBelowTargets : kInsideTargets;
}
#endif

// A dynamic data point's value through its getter, which may have none. Returned rather than
// stored through a reference, which would keep every value of the loop in memory.
struct Reading {
  float value;
  bool present;
};

[[gnu::visibility("hidden"), gnu::noinline]] Reading GetterValue(const LocalTracer::PV& entry);
// The value of an entry as the buffer path gives it: read by LocalTracer::ReadValue into a buffer,
// converted by its type, rounded; not a number (which counts as inside) for a type that cannot be
// converted, with the log of it. Taken for entries whose size is not their type's and for unknown
// types; the direct reads below give the same for everything else.
[[gnu::visibility("hidden"), gnu::noinline, gnu::cold]] float ConvertedValue(const LocalTracer::PV& entry);

#ifdef OVTRACE_X87_FLOAT

// One store as float: the one rounding of an exact value that the straight conversion gives.
// (A cast before a volatile store would round through memory twice.)
inline float RoundToFloat(long double x) {
  float f;
  __asm__("fsts %0" : "=m"(f) : "t"(x));
  return f;
}

// Loads straight into the x87 register, one access of the value's size: the compiler's own
// loads take the value through an integer register and the stack first.
inline float LoadReal(const void* address) {
  float v;
  __asm__("flds %1" : "=t"(v) : "m"(*static_cast<const float*>(address)));
  return v;
}

// Exact as a float.
inline float LoadInt16(const void* address) {
  float v;
  __asm__("filds %1" : "=t"(v) : "m"(*static_cast<const int16_t*>(address)));
  return v;
}

inline long double LoadInt32(const void* address) {
  long double v;
  __asm__("fildl %1" : "=t"(v) : "m"(*static_cast<const int32_t*>(address)));
  return v;
}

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

inline long double LoadLIntOffAlignment(const void* address) {
  long double previous = LoadLIntOnce(address);
  for (int attempt = 0; attempt < 3; ++attempt) {
    const long double v = LoadLIntOnce(address);
    if (__builtin_expect(v == previous, 1)) return v;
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

#ifdef OVTRACE_SSE_COMPARE
// Integers of up to 32 bits converted in the SSE register, rounded to float as the x87 unit's
// exact conversion and one rounding store round them.
inline Single SingleOfInt(int32_t v) { return _mm_cvtsi32_ss(_mm_setzero_ps(), v); }

// An unsigned 32-bit value: from 2^31 on, halved with its lowest bit kept as a sticky bit, which
// changes nothing about where it rounds to 24 bits; doubling the float is exact.
inline Single SingleOfUnsigned(uint32_t v) {
  if (static_cast<int32_t>(v) >= 0) return SingleOfInt(static_cast<int32_t>(v));
  const Single half = SingleOfInt(static_cast<int32_t>((v >> 1) | (v & 1u)));
  return _mm_add_ss(half, half);
}

// A REAL straight into the SSE register, one 4-byte load.
inline Single SingleOfReal(const void* address) { return _mm_load_ss(static_cast<const float*>(address)); }

// An aligned LREAL in one 8-byte load (movsd: one indivisible access, as the atomic 8-byte loads
// of this target), rounded to float by the conversion, as the x87 unit's one rounding store.
inline Single SingleOfLReal(const void* address) {
  return _mm_cvtsd_ss(_mm_setzero_ps(), _mm_load_sd(static_cast<const double*>(address)));
}

// The LREAL whose bits the integer holds, stored whole and loaded whole from the same 8 bytes (a
// reload the processor forwards), rounded to float by the conversion.
inline Single SingleOfLRealBits(long double bits) {
  double d;
  __asm__("fistpll %0" : "=m"(d) : "t"(bits) : "st");
  return _mm_cvtsd_ss(_mm_setzero_ps(), _mm_load_sd(&d));
}
#endif

// An unsigned 64-bit value from 2^63 on, read as signed: the constant lives in memory, so it is
// kept off the common path.
[[gnu::visibility("hidden"), gnu::noinline, gnu::cold]] float RoundToFloatPlus2To64(long double v);

// An unsigned 64-bit value read as signed: one from 2^63 on is negative (told against the x87
// unit's own zero, no constant in memory).
inline float RoundUnsigned64(long double v) { return v < 0.0L ? RoundToFloatPlus2To64(v) : RoundToFloat(v); }

#ifdef OVTRACE_SSE_COMPARE
// An x87 value rounded to float by one store and loaded into the SSE register from there, a
// reload the processor forwards (the compiler's own way goes through an integer register).
inline Single SingleOfRounded(long double x) {
  float f;
  __asm__("fsts %0" : "=m"(f) : "t"(x));
  return _mm_load_ss(&f);
}
inline Single SingleOfUnsigned64(long double v) {
  return v < 0.0L ? SingleOf(RoundToFloatPlus2To64(v)) : SingleOfRounded(v);
}
#else
inline Single SingleOfRounded(long double x) { return RoundToFloat(x); }
inline Single SingleOfUnsigned64(long double v) { return RoundUnsigned64(v); }
#endif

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

template <class T>
T Load(const void* address) {
  T v;
  memcpy(&v, address, sizeof v);  // one load of the value's size
  return v;
}

// Whether the condition of check c holds for its live value: 1 or 0, or -1 when a getter has no
// value. The read of code R (a LocalTracer::TriggerCheck::Read) is chosen at compile time; each
// read classifies its own value, so that the values of the reads do not meet in memory first.
template <int R>
[[gnu::always_inline]] inline int Verdict(const LocalTracer::TriggerCheck* c) {
  using Check = LocalTracer::TriggerCheck;
  const auto holds = [c](Single v) {
    return (ConditionsHolding(v, c->threshold, c->window) & c->condition) != 0 ? 1 : 0;
  };
  const void* const a = c->address;
  if constexpr (R == Check::kGetter) {
    const Reading r = GetterValue(*c->entry);
    return r.present ? holds(SingleOf(r.value)) : -1;  // no value: the state stays as it is
  } else if constexpr (R == Check::kConverted) {
    return holds(SingleOf(ConvertedValue(*c->entry)));
#ifdef OVTRACE_SSE_COMPARE
  } else if constexpr (R == Check::kBool) {
    return holds(SingleOfInt(LocalTracer::LoadPlcByte(a) != 0 ? 1 : 0));
  } else if constexpr (R == Check::kSint) {
    return holds(SingleOfInt(static_cast<int8_t>(LocalTracer::LoadPlcByte(a))));
  } else if constexpr (R == Check::kUsint) {
    return holds(SingleOfInt(LocalTracer::LoadPlcByte(a)));
  } else if constexpr (R == Check::kInt) {
    return holds(SingleOfInt(Load<int16_t>(a)));
  } else if constexpr (R == Check::kUint) {
    return holds(SingleOfInt(Load<uint16_t>(a)));
  } else if constexpr (R == Check::kDint) {
    return holds(SingleOfInt(Load<int32_t>(a)));
  } else if constexpr (R == Check::kUdint) {
    return holds(SingleOfUnsigned(Load<uint32_t>(a)));
  } else if constexpr (R == Check::kReal) {
    return holds(SingleOfReal(a));
  } else if constexpr (R == Check::kLreal) {
    return holds(SingleOfLReal(a));
  } else if constexpr (R == Check::kLrealOffAlignment) {
    return holds(SingleOfLRealBits(LoadLIntOffAlignment(a)));
#else
  } else if constexpr (R == Check::kBool) {
    // 0 or 1 by arithmetic: a choice between the two constants would take them from memory.
    return holds(static_cast<float>((LocalTracer::LoadPlcByte(a) + 255) >> 8));
  } else if constexpr (R == Check::kSint) {
    return holds(static_cast<float>(static_cast<int8_t>(LocalTracer::LoadPlcByte(a))));
  } else if constexpr (R == Check::kUsint) {
    return holds(static_cast<float>(LocalTracer::LoadPlcByte(a)));
  } else if constexpr (R == Check::kUint) {
    return holds(static_cast<float>(Load<uint16_t>(a)));
  } else if constexpr (R == Check::kUdint) {
    return holds(RoundToFloat(FromUnsigned32(Load<uint32_t>(a))));
#ifdef OVTRACE_X87_FLOAT
  } else if constexpr (R == Check::kInt) {
    return holds(LoadInt16(a));
  } else if constexpr (R == Check::kDint) {
    return holds(RoundToFloat(LoadInt32(a)));
  } else if constexpr (R == Check::kReal) {
    return holds(LoadReal(a));
  } else if constexpr (R == Check::kLreal) {
    return holds(RoundToFloat(LoadLReal(a)));
  } else if constexpr (R == Check::kLrealOffAlignment) {
    return holds(RoundToFloat(LRealOfBits(LoadLIntOffAlignment(a))));
#else
  } else if constexpr (R == Check::kInt) {
    return holds(static_cast<float>(Load<int16_t>(a)));
  } else if constexpr (R == Check::kDint) {
    return holds(RoundToFloat(Load<int32_t>(a)));
  } else if constexpr (R == Check::kReal) {
    return holds(Load<float>(a));
#endif
#endif
#ifdef OVTRACE_X87_FLOAT
  } else if constexpr (R == Check::kLint) {
    return holds(SingleOfRounded(LoadLInt(a)));
  } else if constexpr (R == Check::kUlint) {
    return holds(SingleOfUnsigned64(LoadLInt(a)));
  } else if constexpr (R == Check::kLintOffAlignment) {
    return holds(SingleOfRounded(LoadLIntOffAlignment(a)));
  } else if constexpr (R == Check::kUlintOffAlignment) {
    return holds(SingleOfUnsigned64(LoadLIntOffAlignment(a)));
#endif
  } else {
    return Verdict<Check::kConverted>(c);  // decoding never chooses these reads here
  }
}

// The verdict of c by its read code, found by halving the range of codes: a few well predicted
// branches, where a switch's table would cost this position-independent code the set-up of its
// address base in every call.
template <int Lo, int Hi>
[[gnu::always_inline]] inline int VerdictOf(const LocalTracer::TriggerCheck* c) {
  if constexpr (Lo == Hi) {
    return Verdict<Lo>(c);
  } else {
    constexpr int kMid = (Lo + Hi) / 2;
    if (c->read <= kMid) return VerdictOf<Lo, kMid>(c);
    return VerdictOf<kMid + 1, Hi>(c);
  }
}

// The index of the first of the checks [c, end) that fires, -1 when none does; the edge memory
// of each check evaluated is kept.
[[gnu::always_inline]] inline int32_t FirstFiring(const LocalTracer::TriggerCheck* c,
                                                  const LocalTracer::TriggerCheck* const end) {
  using Check = LocalTracer::TriggerCheck;
  for (; c != end; ++c) {
    const int verdict = VerdictOf<0, Check::kConverted>(c);
    if (verdict < 0) continue;
    uint32_t state = *c->state;
    if (__builtin_expect(verdict == 0, 1)) {
      *c->state = (state & ~Trace::Trigger::kHeld) | Trace::Trigger::kSeenFalse;
      continue;
    }
    if (c->edge) {
      state |= Trace::Trigger::kHeld;
      if ((state & Trace::Trigger::kSeenFalse) == 0) {
        *c->state = state;
        continue;
      }
    }
    *c->state = state | Trace::Trigger::kEdgeMask;
    return c->index;
  }
  return -1;
}

}  // namespace TriggerEval

#endif
