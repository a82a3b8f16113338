// The providers a configuration can route data-point names to. Each provider registers itself
// where it is defined, with OVTRACE_REGISTER_PROVIDER: which names it takes, its slot, how it is
// created and how it places its sample blocks. The configuration asks the registry which
// provider takes a name and creates it in that provider's slot on first use; the engine names
// no provider. The entries are constant data gathered by the linker, so registering runs no
// code at load.
#ifndef OVTRACE_ENGINE_PROVIDERREGISTRY_H
#define OVTRACE_ENGINE_PROVIDERREGISTRY_H

#include "engine/SampleBlock.h"
#include "engine/TraceConfig.h"

namespace Trace {

struct ProviderKind {
  const char* name;
  // True for the data-point names (syntax already checked) that this provider records.
  bool (*takes)(const char* name);
  // The configuration's slot (below TraceConfig::kSlotCount, one provider each); activation and
  // signals reach the providers in slot order.
  unsigned slot;
  TraceConfig::IProvider* (*create)(TraceConfig& owner);
  // Where the rows of the provider's sample blocks start and how much room a block asks for.
  SampleBlock::Placement blocks;
};

// The registered provider that takes name, or null (an unknown "*" prefix).
const ProviderKind* ProviderFor(const char* name);
// The registered kinds, in no particular order.
const ProviderKind* ProvidersBegin();
const ProviderKind* ProvidersEnd();

}  // namespace Trace

#define OVTRACE_PROVIDER_SECTION ovtrace_providers
#define OVTRACE_REGISTER_PROVIDER_NAME2(a, b) a##b
#define OVTRACE_REGISTER_PROVIDER_NAME(a, b) OVTRACE_REGISTER_PROVIDER_NAME2(a, b)
// Registers a Trace::ProviderKind { name, takes, slot, create, blocks } from namespace scope.
#define OVTRACE_REGISTER_PROVIDER(...)                                                      \
  __attribute__((used, section("ovtrace_providers"))) constinit const ::Trace::ProviderKind \
  OVTRACE_REGISTER_PROVIDER_NAME(kRegisteredProvider, __LINE__) = {__VA_ARGS__}

#endif
