#include <ovtrace/OvTrace.h>

#include <rtapi/rt_api.h>
#include "platform/KxCore.h"

namespace KX {
namespace Core {

Mutex::Mutex(const char* name) {
  RtkHandle section = 0;
  const RtkStatus status = RtkCreateCriticalSection(name, &section);
  if (status != 0 || section == 0) {
    ThrowRuntimeException(OVTRACE_E_RUNTIME(status), "RtkCreateCriticalSection() <%s> failed (Error %d)",
                          name != nullptr ? name : "", static_cast<int>(status));
  }
  handle_ = section;
}

Mutex::~Mutex() {
  const uint32_t section = handle_;
  handle_ = 0;
  if (section != 0) RtkDeleteCriticalSection(section);
}

// The primitives themselves: the runtime call is what acquires and releases, which the analysis
// cannot see.
Status Mutex::lock() NO_THREAD_SAFETY_ANALYSIS { return RtkEnterCriticalSection(handle_); }

Status Mutex::unlock() NO_THREAD_SAFETY_ANALYSIS { return RtkLeaveCriticalSection(handle_); }

}  // namespace Core
}  // namespace KX
