// The module's operators new and delete, bound to the module heap. The module's link keeps them
// local, so they serve the module's own code and never replace the host's.
#include <stdint.h>
#include <string.h>

#include <new>

#include <rtapi/rt_api.h>
#include "platform/KxCore.h"

namespace KX {
namespace Core {

void* HeapMalloc(size_t size) { return tlsf_malloc(size); }

void HeapFree(void* block) {
  if (block != nullptr) tlsf_free(block);
}

void* HeapRealloc(void* block, size_t size) { return tlsf_realloc(block, size); }

void* HeapCalloc(size_t count, size_t size) { return tlsf_calloc(count, size); }

// Returns null both for a null text and when the heap is exhausted, so a caller that must tell
// them apart has to check its argument.
char* HeapStrdup(const char* text) {
  if (text == nullptr) return nullptr;
  // Counts the terminating zero, so the memcpy below also terminates the copy: "abc" takes 4
  // bytes.
  const size_t size = strlen(text) + 1;
  char* copy = static_cast<char*>(tlsf_malloc(size));
  if (copy != nullptr) memcpy(copy, text, size);
  return copy;
}

}  // namespace Core
}  // namespace KX

namespace {

// A request for 0 bytes asks for 1, since operator new must return a non-null pointer for size 0
// and a null result here counts as out of memory.
void* Allocate(size_t size) noexcept { return tlsf_malloc(size != 0 ? size : 1); }

// Over-aligned blocks: the heap's own block address is kept in the word before the aligned one.
void* AllocateAligned(size_t size, std::align_val_t alignment) noexcept {
  size_t align = static_cast<size_t>(alignment);
  // With at least pointer alignment, the word in front of the aligned address is itself aligned
  // for the pointer stored there.
  if (align < sizeof(void*)) align = sizeof(void*);
  // Keeps the sum below from wrapping. With 32-bit sizes, 0xFFFFFFF0 + 16 + 4 would wrap to 4 and
  // yield a tiny block for a huge request.
  if (size > SIZE_MAX - align - sizeof(void*)) return nullptr;
  void* raw = tlsf_malloc(size + align + sizeof(void*));
  if (raw == nullptr) return nullptr;
  // Skips room for one pointer, then rounds up to the alignment, which must be a power of two for
  // the mask to work. With 4-byte pointers, raw 0x1004 and alignment 32: 0x1004 + 4 + 31 = 0x1027,
  // masked to 0x1020. The word at 0x101C then holds raw and still lies inside the block.
  const uintptr_t aligned = (reinterpret_cast<uintptr_t>(raw) + sizeof(void*) + align - 1) & ~(uintptr_t{align} - 1);
  reinterpret_cast<void**>(aligned)[-1] = raw;
  return reinterpret_cast<void*>(aligned);
}

// Takes only addresses from AllocateAligned: it reads the word before the block to find the
// address the heap knows. A block from the plain operator new has no such word.
void FreeAligned(void* block) noexcept {
  if (block != nullptr) tlsf_free(static_cast<void**>(block)[-1]);
}

}  // namespace

// Unlike the nothrow forms, this one reports an exhausted heap by exception, so callers never see
// null.
void* operator new(size_t size) {
  void* block = Allocate(size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void* operator new[](size_t size) { return ::operator new(size); }

void* operator new(size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }

void* operator new[](size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }

void operator delete(void* block) noexcept {
  if (block != nullptr) tlsf_free(block);
}

void operator delete[](void* block) noexcept { ::operator delete(block); }

// The size is not needed, as the heap frees by address alone.
void operator delete(void* block, size_t) noexcept { ::operator delete(block); }

void operator delete[](void* block, size_t) noexcept { ::operator delete(block); }

void operator delete(void* block, const std::nothrow_t&) noexcept { ::operator delete(block); }

void operator delete[](void* block, const std::nothrow_t&) noexcept { ::operator delete(block); }

void* operator new(size_t size, std::align_val_t alignment) {
  void* block = AllocateAligned(size, alignment);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void* operator new[](size_t size, std::align_val_t alignment) { return ::operator new(size, alignment); }

void* operator new(size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return AllocateAligned(size, alignment);
}

void* operator new[](size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return AllocateAligned(size, alignment);
}

// The aligned deletes must all go through FreeAligned, because the address the caller holds is not
// the one tlsf_malloc returned.
void operator delete(void* block, std::align_val_t) noexcept { FreeAligned(block); }

void operator delete[](void* block, std::align_val_t) noexcept { FreeAligned(block); }

void operator delete(void* block, size_t, std::align_val_t) noexcept { FreeAligned(block); }

void operator delete[](void* block, size_t, std::align_val_t) noexcept { FreeAligned(block); }

void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept { FreeAligned(block); }

void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept { FreeAligned(block); }
