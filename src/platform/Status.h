// The library's status words as one type (their names are public: ovtrace/OvTraceStatus.h).
// Every layer returns and passes Status: 0 success, information codes (0x4160xxxx) count as success, 0x9000FFFF means
// pending, other negative values are failures; runtime and device errors are carried as 0xD000xxxx.
#ifndef OVTRACE_PLATFORM_STATUS_H
#define OVTRACE_PLATFORM_STATUS_H

#include <stddef.h>
#include <stdint.h>

#include <ovtrace/OvTrace.h>
#include <ovtrace/OvTraceStatus.h>

namespace ovtrace {

using Status = int32_t;

constexpr bool IsSuccess(Status s) { return s >= 0; }
constexpr bool IsPending(Status s) { return s == OVTRACE_E_BUSY; }

}  // namespace ovtrace

// The module's own code uses the name unqualified.
using Status = ovtrace::Status;

#endif
