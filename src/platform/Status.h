// The library's status words as one type, with a name for each. Every layer returns and passes
// Status: 0 success, information codes (0x4160xxxx) count as success, 0x9000FFFF means pending,
// other negative values are failures; runtime and device errors are carried as 0xD000xxxx.
#ifndef OVTRACE_PLATFORM_STATUS_H
#define OVTRACE_PLATFORM_STATUS_H

#include <stddef.h>
#include <stdint.h>

#include <ovtrace/OvTrace.h>

namespace ovtrace {

using Status = int32_t;

constexpr bool IsSuccess(Status s) { return s >= 0; }
constexpr bool IsPending(Status s) { return s == OVTRACE_E_BUSY; }
constexpr bool IsRuntimeError(Status s) {
  return (static_cast<uint32_t>(s) & 0xFFFF0000u) == static_cast<uint32_t>(OVTRACE_E_RUNTIME_BASE);
}

// The constant's name ("OVTRACE_E_BUSY"), or null for a word the library does not define (a
// runtime error included).
const char* StatusName(Status s);
// The name, "OVTRACE_E_RUNTIME(0x1234)" for a runtime error, or the word in hex; always
// terminated, cut to size. Returns out.
char* FormatStatus(Status s, char* out, size_t size);

}  // namespace ovtrace

// The module's own code uses the name unqualified.
using Status = ovtrace::Status;

#endif
