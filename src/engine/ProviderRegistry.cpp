/*
 * Walks the array of provider entries gathered by the linker and returns the first one whose takes
 * function accepts a name.
 */
#include "engine/ProviderRegistry.h"

// Bounds of the section that the linker gathers from every OVTRACE_REGISTER_PROVIDER.
extern "C" {
// Weak, so with no entry linked in both bounds are null and the loop in ProviderFor runs zero
// times.
extern const Trace::ProviderKind __start_ovtrace_providers[] __attribute__((weak, visibility("hidden")));
extern const Trace::ProviderKind __stop_ovtrace_providers[] __attribute__((weak, visibility("hidden")));
}

namespace Trace {

const ProviderKind* ProvidersBegin() { return __start_ovtrace_providers; }
const ProviderKind* ProvidersEnd() { return __stop_ovtrace_providers; }

const ProviderKind* ProviderFor(const char* name) {
  for (const ProviderKind* kind = ProvidersBegin(); kind != ProvidersEnd(); ++kind) {
    if (kind->takes(name)) return kind;
  }
  return nullptr;
}

}  // namespace Trace
