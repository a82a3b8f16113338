// Runtime-internal entry points of the object host (ovix.cpp).
#ifndef OVRT_OVIX_HOST_H
#define OVRT_OVIX_HOST_H

#include <stddef.h>

namespace ovrt {

// The address entered in the symbol table as "_im_ovixApiGetExport".
void* ovixExportEntry();
// Empty host at boot: storage, registry and counters from before are dropped without report.
void objectHostBoot();
// At shutdown: releases live storage, counted as leaks and reported on stderr.
void objectHostShutdown();

}  // namespace ovrt

#endif
