// The runtime's elementary IEC data types, once: code, name, element size, whether a value of
// the type can be traced, and the kind of number it holds, from which its conversion to REAL,
// LREAL and text follows. Everything that knows a type's size or conversion derives it from here,
// at compile time where it matters.
#ifndef RTAPI_IECTYPES_H
#define RTAPI_IECTYPES_H

#include <stddef.h>
#include <stdint.h>

namespace rtapi {

// What a value of the type is as a number.
enum class IecKind : uint8_t {
  None,      // no number: texts, structures, unknown codes
  Bool,      // one byte, 0 = FALSE, anything else TRUE; as a number 0 or 1
  Signed,    // two's complement integer of the type's size
  Unsigned,  // unsigned integer of the type's size
  Float,     // IEEE float of the type's size (4: REAL, 8: LREAL)
};

// How a value is written as text: integers and BOOL in decimal, REAL with 8 and LREAL with 15
// significant digits; BYTE and WORD in decimal from their whole slot word (the bits of a slot
// beyond the value count, as the type is a bit string); 8-byte integers and the types without a
// number are not written.
enum class IecText : uint8_t { None, Decimal, Word, Real, LReal };

struct IecTypeInfo {
  uint32_t code;
  const char* name;
  uint8_t size;    // bytes of one value; 0 without a fixed size
  bool traceable;  // a single value of the type can be sampled
  IecKind kind;
  IecText text;
};

inline constexpr IecTypeInfo kIecTypes[] = {
    {0, "UNKNOWN", 0, false, IecKind::None, IecText::None},
    {1, "BOOL", 1, true, IecKind::Bool, IecText::Decimal},
    {2, "SINT", 1, true, IecKind::Signed, IecText::Decimal},
    {3, "INT", 2, true, IecKind::Signed, IecText::Decimal},
    {4, "DINT", 4, true, IecKind::Signed, IecText::Decimal},
    {5, "USINT", 1, true, IecKind::Unsigned, IecText::Decimal},
    {6, "UINT", 2, true, IecKind::Unsigned, IecText::Decimal},
    {7, "UDINT", 4, true, IecKind::Unsigned, IecText::Decimal},
    {8, "REAL", 4, true, IecKind::Float, IecText::Real},
    {9, "STRING", 0, false, IecKind::None, IecText::None},
    {10, "ULINT", 8, true, IecKind::Unsigned, IecText::None},
    {11, "DATE_AND_TIME", 4, true, IecKind::Unsigned, IecText::Decimal},
    {12, "TIME", 4, true, IecKind::Signed, IecText::Decimal},
    {13, "DATE", 4, true, IecKind::Unsigned, IecText::Decimal},
    {14, "LREAL", 8, true, IecKind::Float, IecText::LReal},
    {15, "STRUCT", 0, false, IecKind::None, IecText::None},
    {16, "TIME_OF_DAY", 4, true, IecKind::Unsigned, IecText::Decimal},
    {17, "BYTE", 1, true, IecKind::Unsigned, IecText::Word},
    {18, "WORD", 2, true, IecKind::Unsigned, IecText::Word},
    {19, "DWORD", 4, true, IecKind::Unsigned, IecText::Decimal},
    {20, "LWORD", 8, true, IecKind::Unsigned, IecText::None},
    {21, "WSTRING", 0, false, IecKind::None, IecText::None},
    {22, "RESERVED22", 0, false, IecKind::None, IecText::None},
    {23, "LINT", 8, true, IecKind::Signed, IecText::None},
};
inline constexpr uint32_t kIecTypeCount = sizeof kIecTypes / sizeof kIecTypes[0];

// The entry of a code; that of code 0 for a code the table does not know.
constexpr const IecTypeInfo& IecType(uint32_t code) { return code < kIecTypeCount ? kIecTypes[code] : kIecTypes[0]; }
constexpr uint8_t IecSize(uint32_t code) { return IecType(code).size; }
constexpr bool IecTraceable(uint32_t code) { return IecType(code).traceable; }

// The codes of one kind and size as bits (bit n for code n), for tests without a table in memory.
constexpr uint32_t IecCodes(IecKind kind, uint8_t size) {
  uint32_t bits = 0;
  for (const IecTypeInfo& t : kIecTypes)
    if (t.kind == kind && t.size == size) bits |= 1u << t.code;
  return bits;
}

constexpr IecText IecTextOf(uint32_t code) { return IecType(code).text; }

static_assert(kIecTypeCount == 24 && IecType(23).size == 8 && IecType(24).code == 0, "codes 0 to 23");
static_assert(
    [] {
      for (uint32_t i = 0; i < kIecTypeCount; ++i)
        if (kIecTypes[i].code != i) return false;
      return true;
    }(),
    "the table is indexed by code");

}  // namespace rtapi

#endif
