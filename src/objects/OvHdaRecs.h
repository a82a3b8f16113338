// The trace records object "NewTraceRecord": names, values and series of the last activated
// recording, read through historical-data iterators and GetRecordedDataArray.
#ifndef OVTRACE_OBJECTS_OVHDARECS_H
#define OVTRACE_OBJECTS_OVHDARECS_H

#include <rtapi/ovix.h>

class TraceConfig;

namespace OvHdaRecs {
// The one records object, built on the first call; null when it cannot be built.
ovix_instance_base_t* GetSingleton() noexcept;
// Holds configuration (a reference of its own) in place of the one held before; null empties the
// object. Does nothing before the object exists or when configuration is the one held.
void ExchangeTraceObject(TraceConfig* configuration);
}  // namespace OvHdaRecs

namespace ovtrace {
void OvHdaRecsStaticConstruct();
void OvHdaRecsStaticDestroy();
}  // namespace ovtrace

#endif
