// Placeholder until the object is built.
#include "objects/OvTrace2.h"

ovix_instance_base_t* OvTrace2::GetSingleton() noexcept { return nullptr; }
namespace ovtrace {
void OvTrace2StaticConstruct() {}
void OvTrace2StaticDestroy() {}
}  // namespace ovtrace
