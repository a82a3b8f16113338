// The live object "OvTraceLive" (interface "TraceLiveRecs"): the newest rows of the recording
// that the records object holds, read from its ring while it records, as series by data point
// after a time stamp, with the rows the reads missed. It is published only on request
// (OvTraceLivePublish), so that a controller that does not ask for it shows the same two objects
// as before.
#ifndef OVTRACE_OBJECTS_OVTRACELIVE_H
#define OVTRACE_OBJECTS_OVTRACELIVE_H

#include <stdint.h>

#include <rtapi/ovix.h>

namespace OvTraceLive {
// The one live object, built on the first call; null when it cannot be built.
ovix_instance_base_t* GetSingleton() noexcept;
// Publishes the object (on) or withdraws it (off): 0, 0xC1600001 without memory, 0x8000000F
// without an object host. Publishing twice publishes once. Host or background tasks only.
int32_t Publish(bool on);
bool IsPublished();
}  // namespace OvTraceLive

namespace ovtrace {
// The declaration at load; withdrawal, the object and the declaration at unload.
void OvTraceLiveStaticConstruct();
void OvTraceLiveStaticDestroy();
}  // namespace ovtrace

#endif
