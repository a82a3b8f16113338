#include <stdint.h>

#include <atomic>

#include <rtapi/rt_api.h>
#include "platform/KxCore.h"

namespace KX {
namespace Core {

namespace {

// Blocks handed out and not freed yet. A free is honoured only for an address in this list, so
// that a second free, or one of an address that never was a block, touches no memory.
struct LiveBlocks {
  void** addresses;
  uint32_t count;
  uint32_t capacity;
};

constinit LiveBlocks g_live = {nullptr, 0, 0};
constinit std::atomic_flag g_liveLock = ATOMIC_FLAG_INIT;

class LiveLock {
 public:
  LiveLock() {
    while (g_liveLock.test_and_set(std::memory_order_acquire)) RtkSleepTaskUsec(0);
  }
  ~LiveLock() { g_liveLock.clear(std::memory_order_release); }
  LiveLock(const LiveLock&) = delete;
  LiveLock& operator=(const LiveLock&) = delete;
};

bool AddLive(void* aligned) {
  LiveLock lock;
  if (g_live.count == g_live.capacity) {
    const uint32_t capacity = g_live.capacity == 0 ? 16 : g_live.capacity * 2;
    void* grown = HeapRealloc(g_live.addresses, capacity * sizeof(void*));
    if (grown == nullptr) return false;
    g_live.addresses = static_cast<void**>(grown);
    g_live.capacity = capacity;
  }
  g_live.addresses[g_live.count++] = aligned;
  return true;
}

bool TakeLive(void* aligned) {
  LiveLock lock;
  for (uint32_t i = 0; i < g_live.count; ++i) {
    if (g_live.addresses[i] == aligned) {
      g_live.addresses[i] = g_live.addresses[--g_live.count];
      return true;
    }
  }
  return false;
}

void Release(void* aligned) {
  void** slot = static_cast<void**>(aligned) - 1;
  void* block = *slot;
  *slot = nullptr;
  if (block != nullptr) RtkFreeMemory(block, static_cast<uint32_t*>(block)[0]);
}

}  // namespace

// Layout of a block: its total size in the first word, the runtime's block address in the word
// just before the aligned address that the caller gets.
void* AllocateAlignedMem(uint32_t size) {
  if (size > UINT32_MAX - 35u) return nullptr;
  const uint32_t total = (size + 35u) & ~15u;
  void* block = nullptr;
  if (RtkAllocateMemory(total, 0, &block) != 0 || block == nullptr) return nullptr;
  static_cast<uint32_t*>(block)[0] = total;
  const uintptr_t aligned = (reinterpret_cast<uintptr_t>(block) + 20u) & ~uintptr_t{15};
  reinterpret_cast<void**>(aligned)[-1] = block;
  if (!AddLive(reinterpret_cast<void*>(aligned))) {
    RtkFreeMemory(block, total);
    return nullptr;
  }
  return reinterpret_cast<void*>(aligned);
}

void FreeAlignedMem(void* aligned) {
  if (aligned == nullptr || (reinterpret_cast<uintptr_t>(aligned) & 15u) != 0) return;
  if (TakeLive(aligned)) Release(aligned);
}

void AlignedMemReset() {
  LiveBlocks live;
  {
    LiveLock lock;
    live = g_live;
    g_live = {nullptr, 0, 0};
  }
  for (uint32_t i = 0; i < live.count; ++i) Release(live.addresses[i]);
  HeapFree(live.addresses);
}

}  // namespace Core
}  // namespace KX
