// IEC type codes and the element size a traced value of each code has.
#ifndef OVTRACE_ENGINE_IECTYPE_H
#define OVTRACE_ENGINE_IECTYPE_H

#include <stdint.h>

#include <ovtrace/IecType.h>

namespace Trace {

// Bytes of one value of the code; 0 for a code that cannot be traced or is unknown.
constexpr uint8_t IecTypeElementSize(uint32_t code) {
  constexpr uint8_t kSizes[IEC_TYPE_LAST_CODE + 1] = {
      0,                       // 0
      1, 1, 2, 4, 1, 2, 4, 4,  // 1 to 8
      0, 8, 4, 4, 4, 8, 0,     // 9 to 15
      4, 1, 2, 4, 8, 0, 0, 8,  // 16 to 23
  };
  return code <= static_cast<uint32_t>(IEC_TYPE_LAST_CODE) ? kSizes[code] : 0;
}

static_assert(IecTypeElementSize(IEC_TYPE_BOOL) == 1 && IecTypeElementSize(IEC_TYPE_LREAL) == 8 &&
              IecTypeElementSize(9) == 0 && IecTypeElementSize(15) == 0 && IecTypeElementSize(21) == 0 &&
              IecTypeElementSize(22) == 0 && IecTypeElementSize(23) == 8 && IecTypeElementSize(24) == 0);

}  // namespace Trace

#endif
