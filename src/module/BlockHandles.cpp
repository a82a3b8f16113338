/*
 * Keeps the list of which block instance holds which configuration, searched linearly by instance
 * address and Handle word together. A worker enters a pair through _TakeHolding, later calls look
 * it up, and _DropHolding removes it and hands its reference to the caller. While there is no list
 * object, lookups find nothing and new holdings are refused.
 */
#include "module/BlockHandles.h"

#include <new>
#include <vector>

#include <ovtrace/OvTrace.h>

#include "platform/StaticObject.h"

namespace ovtrace {

namespace {

struct Holding {
  const void* instance;
  TraceConfig* config;
};

// Guarded by the trace mutex. Room for the usual number of blocks is made at load, so that
// letting go from a cyclic task only ever shrinks it.
struct Holdings {
  Holdings() {
    try {
      list.reserve(kReserved);
    } catch (const std::bad_alloc&) {
      // grows on demand instead
    }
  }
  static constexpr size_t kReserved = 64;
  std::vector<Holding> list;
};

constinit KX::Core::StaticObject<Holdings> g_holdings;

// The caller holds the trace mutex. The result points into the vector, so it is good only until
// the next push or pop.
Holding* Find(const void* instance, uint32_t handle) {
  Holdings* holdings = g_holdings.pointer();
  if (holdings == nullptr || instance == nullptr || handle == 0) return nullptr;
  for (Holding& h : holdings->list) {
    if (h.instance == instance && _HandleOf(h.config) == handle) return &h;
  }
  return nullptr;
}

}  // namespace

Status _TakeHolding(const void* instance, TraceConfig* config) {
  TraceMutexLock lock;
  Holdings* holdings = g_holdings.pointer();
  if (holdings == nullptr || config == nullptr) return OVTRACE_E_NO_MEMORY;
  try {
    // No reference is acquired here: the entry takes over the one the caller already owns.
    holdings->list.push_back({instance, config});
  } catch (const std::bad_alloc&) {
    return OVTRACE_E_NO_MEMORY;
  }
  return OVTRACE_S_OK;
}

TraceConfig* _HeldConfig(const void* instance, uint32_t handle) {
  const Holding* h = Find(instance, handle);
  return h != nullptr ? h->config : nullptr;
}

TraceConfig* _AcquireHeld(const void* instance, uint32_t handle) {
  TraceMutexLock lock;
  TraceConfig* config = _HeldConfig(instance, handle);
  // Acquired under the same lock as the lookup, so the holding cannot end in between.
  if (config != nullptr) config->acquire();
  return config;
}

TraceConfig* _DropHolding(const void* instance, uint32_t handle) {
  TraceMutexLock lock;
  Holding* h = Find(instance, handle);
  if (h == nullptr) return nullptr;
  TraceConfig* config = h->config;
  // The last entry fills the gap, so order is not kept; the configuration is copied out first
  // because its entry is overwritten.
  std::vector<Holding>& list = g_holdings.pointer()->list;
  *h = list.back();
  list.pop_back();
  return config;
}

unsigned _HoldingCount() {
  TraceMutexLock lock;
  Holdings* holdings = g_holdings.pointer();
  return holdings != nullptr ? static_cast<unsigned>(holdings->list.size()) : 0;
}

void BlockHandlesStaticConstruct() { g_holdings.construct(); }

void BlockHandlesStaticDestroy() { g_holdings.destroy(); }

}  // namespace ovtrace
