// Type codes of the runtime's elementary IEC data types, as process-variable access reports them.
#ifndef OVRT_SIM_IECTYPES_H
#define OVRT_SIM_IECTYPES_H

#include <stdint.h>

#include <rtapi/IecTypes.h>

namespace sim {

enum class Iec : uint32_t {
  None = 0,  // derived, structured or enumerated: the data-type reference names the type
  BOOL = 1,
  SINT = 2,
  INT = 3,
  DINT = 4,
  USINT = 5,
  UINT = 6,
  UDINT = 7,
  REAL = 8,
  STRING = 9,
  ULINT = 10,
  DATE_AND_TIME = 11,
  TIME = 12,
  DATE = 13,
  LREAL = 14,
  STRUCT = 15,
  TIME_OF_DAY = 16,
  BYTE = 17,
  WORD = 18,
  DWORD = 19,
  LWORD = 20,
  WSTRING = 21,
  Reserved22 = 22,
  LINT = 23,
};

constexpr uint32_t code(Iec type) { return static_cast<uint32_t>(type); }

// Bytes of one value; 0 for the codes without a fixed size (texts, structures) and unknown codes.
constexpr uint32_t iecSize(Iec type) { return rtapi::IecSize(code(type)); }

static_assert(iecSize(Iec::LINT) == 8 && iecSize(Iec::STRING) == 0 && iecSize(Iec::TIME) == 4);

}  // namespace sim

#endif
