// The Handle word of the create and recorder blocks, and how their workers reach the
// configuration an Ident names.
#ifndef OVTRACE_MODULE_BLOCKHANDLES_H
#define OVTRACE_MODULE_BLOCKHANDLES_H

#include <stdint.h>

#include <atomic>

#include "engine/ITraceItem.h"
#include "engine/TraceConfig.h"

namespace ovtrace {

// Workers store Handle from the background processor while the block runs in the PLC task.
inline uint32_t _LoadHandle(const uint32_t& handle) {
  return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(handle)).load(std::memory_order_acquire);
}
inline void _StoreHandle(uint32_t& handle, uint32_t value) {
  std::atomic_ref<uint32_t>(handle).store(value, std::memory_order_release);
}

inline TraceConfig* _ConfigOf(uint32_t handle) {
  return reinterpret_cast<TraceConfig*>(static_cast<uintptr_t>(handle));
}
inline uint32_t _HandleOf(TraceConfig* config) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(config));
}

// The configuration that ident names, with a reference for the worker's call, or null. Test and
// reference under the trace mutex, under which deferred releases run, so that a create block
// letting go meanwhile cannot delete the configuration under the worker. Only for workers that
// never run in a cyclic task, since the release may delete.
inline TraceConfig* _AcquireConfig(uint32_t ident) {
  TraceMutexLock lock;
  TraceConfig* config = TraceConfig::FromIdent(ident);
  if (config != nullptr) config->acquire();
  return config;
}

}  // namespace ovtrace

#endif
