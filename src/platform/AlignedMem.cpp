#include <stdint.h>

#include "platform/KxCore.h"
#include "platform/rt_api.h"

namespace KX {
namespace Core {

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
  return reinterpret_cast<void*>(aligned);
}

void FreeAlignedMem(void* aligned) {
  if (aligned == nullptr || (reinterpret_cast<uintptr_t>(aligned) & 15u) != 0) return;
  void** slot = static_cast<void**>(aligned) - 1;
  void* block = *slot;
  if (block == nullptr) return;
  *slot = nullptr;
  RtkFreeMemory(block, static_cast<uint32_t*>(block)[0]);
}

}  // namespace Core
}  // namespace KX
