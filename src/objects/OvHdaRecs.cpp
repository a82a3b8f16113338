// Placeholder until the object is built.
#include "objects/OvHdaRecs.h"

ovix_instance_base_t* OvHdaRecs::GetSingleton() noexcept { return nullptr; }
namespace ovtrace {
void OvHdaRecsStaticConstruct() {}
void OvHdaRecsStaticDestroy() {}
}  // namespace ovtrace
void OvHdaRecs::ExchangeTraceObject(TraceConfig*) {}
