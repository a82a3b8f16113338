// IEC type codes and the element size a traced value of each code has (from the runtime's type
// table).
#ifndef OVTRACE_ENGINE_IECTYPE_H
#define OVTRACE_ENGINE_IECTYPE_H

#include <stdint.h>

#include <ovtrace/IecType.h>
#include <rtapi/IecTypes.h>

namespace Trace {

// Bytes of one value of the code; 0 for a code that cannot be traced or is unknown.
constexpr uint8_t IecTypeElementSize(uint32_t code) { return rtapi::IecTraceable(code) ? rtapi::IecSize(code) : 0; }

static_assert(IecTypeElementSize(IEC_TYPE_BOOL) == 1 && IecTypeElementSize(IEC_TYPE_LREAL) == 8 &&
              IecTypeElementSize(9) == 0 && IecTypeElementSize(15) == 0 && IecTypeElementSize(21) == 0 &&
              IecTypeElementSize(22) == 0 && IecTypeElementSize(23) == 8 && IecTypeElementSize(24) == 0);
// The library's public codes are the runtime's.
static_assert(rtapi::IecType(IEC_TYPE_LINT).size == 8 && rtapi::IecType(IEC_TYPE_REAL).kind == rtapi::IecKind::Float &&
              rtapi::IecType(IEC_TYPE_STRING).traceable == false && IEC_TYPE_LAST_CODE + 1 == rtapi::kIecTypeCount);

}  // namespace Trace

#endif
