// How a recorded value of an IEC type is read as a number, derived from the type table: every
// reader of recorded values loads a slot through one rule (a few facts as data: what it does
// with bit strings, 8-byte integers and codes without a number) and hands the loaded value to a
// visitor. The records object's LREAL series, the CSV and chart-data texts and the tools' own
// figures all go through here, so no reader keeps a switch over type codes of its own.
#ifndef RTAPI_IECVALUES_H
#define RTAPI_IECVALUES_H

#include <stdint.h>
#include <string.h>

#include <array>

#include "rtapi/IecTypes.h"

namespace rtapi {

// What is loaded from a slot, and as what it reaches a visitor: BOOL as bool, integers of up to
// 4 bytes as int32_t or uint32_t, REAL as float, LREAL as double, None as nothing.
enum class IecLoad : uint8_t { None, Bool, Int8, Int16, Int32, UInt8, UInt16, UInt32, Real, LReal };

// Bytes a load reads from the start of the slot.
constexpr uint32_t IecLoadBytes(IecLoad load) {
  constexpr uint8_t kBytes[] = {0, 1, 1, 2, 4, 1, 2, 4, 4, 8};
  return kBytes[static_cast<uint8_t>(load)];
}

// A reader's conversion rule.
struct IecReadRule {
  bool bitStringsWhole;  // BYTE and WORD read as the whole 32-bit slot word, not by their size
  IecLoad wideInteger;   // what 8-byte integers (ULINT, LWORD, LINT) are read as
  IecLoad noNumber;      // what codes without a number (texts, structures, unknown codes) are read as
};

// The records object: LREAL numbers; BYTE and WORD by their size; 8-byte integers and every code
// without a number as the slot's first four bytes, unsigned (so 64-bit integers give their low
// word).
inline constexpr IecReadRule kRuleAsLReal{false, IecLoad::UInt32, IecLoad::UInt32};
// The CSV and chart-data texts: BYTE and WORD from their whole slot word; 8-byte integers and
// codes without a number give no text.
inline constexpr IecReadRule kRuleAsText{true, IecLoad::None, IecLoad::None};

constexpr IecLoad IecLoadOf(const IecTypeInfo& t, const IecReadRule& rule) {
  const uint8_t size = t.size;
  switch (t.kind) {
    case IecKind::Bool:
      return IecLoad::Bool;
    case IecKind::Signed:
      return size == 1 ? IecLoad::Int8 : size == 2 ? IecLoad::Int16 : size == 4 ? IecLoad::Int32 : rule.wideInteger;
    case IecKind::Unsigned:
      if (size == 8) return rule.wideInteger;
      if (rule.bitStringsWhole && t.text == IecText::Word) return IecLoad::UInt32;
      return size == 1 ? IecLoad::UInt8 : size == 2 ? IecLoad::UInt16 : IecLoad::UInt32;
    case IecKind::Float:
      return size == 4 ? IecLoad::Real : IecLoad::LReal;
    case IecKind::None:
      break;
  }
  return rule.noNumber;
}

// The loads of every code under one rule, worked out at compile time.
template <const IecReadRule& Rule>
inline constexpr std::array<IecLoad, kIecTypeCount> kIecLoads = [] {
  std::array<IecLoad, kIecTypeCount> loads{};
  for (uint32_t code = 0; code < kIecTypeCount; ++code) loads[code] = IecLoadOf(kIecTypes[code], Rule);
  return loads;
}();

// The load of a code under a rule; an unknown code is read as code 0 is.
template <const IecReadRule& Rule>
constexpr IecLoad IecLoadFor(uint32_t code) {
  return kIecLoads<Rule>[code < kIecTypeCount ? code : 0];
}

// The value of one load from a slot.
template <IecLoad L>
auto IecFetch(const uint8_t* slot) {
  auto load = [slot]<class T>(T) {
    T v;
    memcpy(&v, slot, sizeof v);
    return v;
  };
  if constexpr (L == IecLoad::Bool)
    return slot[0] != 0;
  else if constexpr (L == IecLoad::Int8)
    return static_cast<int32_t>(load(int8_t{}));
  else if constexpr (L == IecLoad::Int16)
    return static_cast<int32_t>(load(int16_t{}));
  else if constexpr (L == IecLoad::Int32)
    return load(int32_t{});
  else if constexpr (L == IecLoad::UInt8)
    return static_cast<uint32_t>(load(uint8_t{}));
  else if constexpr (L == IecLoad::UInt16)
    return static_cast<uint32_t>(load(uint16_t{}));
  else if constexpr (L == IecLoad::UInt32)
    return load(uint32_t{});
  else if constexpr (L == IecLoad::Real)
    return load(float{});
  else if constexpr (L == IecLoad::LReal)
    return load(double{});
}

// Calls f.template operator()<L>() for the load: the one place a load becomes code. Loops over
// many values of one load go inside f, so that the choice is made once.
template <class F>
decltype(auto) IecWithLoad(IecLoad load, F&& f) {
  switch (load) {
    case IecLoad::Bool:
      return f.template operator()<IecLoad::Bool>();
    case IecLoad::Int8:
      return f.template operator()<IecLoad::Int8>();
    case IecLoad::Int16:
      return f.template operator()<IecLoad::Int16>();
    case IecLoad::Int32:
      return f.template operator()<IecLoad::Int32>();
    case IecLoad::UInt8:
      return f.template operator()<IecLoad::UInt8>();
    case IecLoad::UInt16:
      return f.template operator()<IecLoad::UInt16>();
    case IecLoad::UInt32:
      return f.template operator()<IecLoad::UInt32>();
    case IecLoad::Real:
      return f.template operator()<IecLoad::Real>();
    case IecLoad::LReal:
      return f.template operator()<IecLoad::LReal>();
    case IecLoad::None:
      break;
  }
  return f.template operator()<IecLoad::None>();
}

// Hands the loaded value to visitor: visitor(bool), (int32_t), (uint32_t), (float), (double),
// or visitor() for None.
template <class V>
decltype(auto) IecVisit(IecLoad load, const uint8_t* slot, V&& visitor) {
  return IecWithLoad(load, [&]<IecLoad L>() -> decltype(auto) {
    if constexpr (L == IecLoad::None)
      return visitor();
    else
      return visitor(IecFetch<L>(slot));
  });
}

// The visitors that give a number: BOOL as 0 or 1, nothing as 0.
struct IecAsLReal {
  double operator()() const { return 0.0; }
  template <class T>
  double operator()(T v) const {
    return static_cast<double>(v);
  }
};
struct IecAsReal {
  float operator()() const { return 0.0f; }
  template <class T>
  float operator()(T v) const {
    return static_cast<float>(v);
  }
};

// A slot of a code as LREAL by the records object's rule.
inline double IecValueAsLReal(uint32_t code, const uint8_t* slot) {
  return IecVisit(IecLoadFor<kRuleAsLReal>(code), slot, IecAsLReal{});
}

static_assert(IecLoadFor<kRuleAsLReal>(17) == IecLoad::UInt8 && IecLoadFor<kRuleAsText>(17) == IecLoad::UInt32 &&
              IecLoadFor<kRuleAsLReal>(23) == IecLoad::UInt32 && IecLoadFor<kRuleAsText>(23) == IecLoad::None &&
              IecLoadFor<kRuleAsLReal>(99) == IecLoad::UInt32 && IecLoadFor<kRuleAsText>(14) == IecLoad::LReal &&
              IecLoadFor<kRuleAsText>(12) == IecLoad::Int32 && IecLoadFor<kRuleAsText>(9) == IecLoad::None);

}  // namespace rtapi

#endif
