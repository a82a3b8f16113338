// The trace object "NewTraceConfig": the diagnostics front end's handle on one trace recording.
#ifndef OVTRACE_OBJECTS_OVTRACE2_H
#define OVTRACE_OBJECTS_OVTRACE2_H

#include <rtapi/ovix.h>

namespace OvTrace2 {
// The one trace object, built on the first call (which loads the stored settings and applies
// them to the engine); null when it cannot be built (no declaration, no memory), in which case a
// later call tries again.
ovix_instance_base_t* GetSingleton() noexcept;
}  // namespace OvTrace2

namespace ovtrace {
// The "OvTrace2" declaration and name tables at load; the object itself at unload.
void OvTrace2StaticConstruct();
void OvTrace2StaticDestroy();
}  // namespace ovtrace

#endif
