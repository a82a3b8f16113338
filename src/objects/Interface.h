// Publication of the library's objects to the runtime's object host.
#ifndef OVTRACE_OBJECTS_INTERFACE_H
#define OVTRACE_OBJECTS_INTERFACE_H

#include <stdint.h>

// Publishes the trace object and the records object (at most once per load); the background
// processor calls it in its set-up, before it serves requests. Returns 0.
int32_t _SetupOvixInstance();
// Withdraws what _SetupOvixInstance published; a second call finds nothing to withdraw.
void _RemoveOvixInstance();

#endif
