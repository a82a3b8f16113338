// The module heap and kernel blocks: the C heap with accounting and a failure switch. Blocks
// carry no header of their own, so code built elsewhere may free() them; the heap keeps a table
// of what it handed out instead.
#include <malloc.h>
#include <stdlib.h>

#include <functional>
#include <mutex>
#include <unordered_map>

#include "kernel.h"

namespace ovrt {
namespace {

struct HeapState {
  std::mutex m;
  std::unordered_map<void*, size_t> blocks;  // module blocks and their requested sizes
  int64_t bytes = 0;
  std::unordered_map<void*, uint32_t> kernelBlocks;  // kernel blocks and their requested sizes
  int64_t kernelBytes = 0;
  uint64_t allocations = 0;
  uint64_t failures = 0;
  uint32_t failCountdown = 0;
  uint32_t failFromCountdown = 0;
  bool failingFrom = false;  // the request that failFrom named has come: every one fails
  bool failAll = false;
  int64_t peak = 0;
  size_t observeMin = 0;
  std::function<void(bool, size_t)> observer;
};

HeapState& state() {
  static HeapState* s = new HeapState;  // never destroyed: blocks may be freed during exit
  return *s;
}

// Under the heap lock: counts a request and tells whether it is to fail.
bool takeFailure(HeapState& h) {
  ++h.allocations;
  bool fail = h.failAll;
  if (h.failCountdown != 0 && --h.failCountdown == 0) fail = true;
  if (h.failFromCountdown != 0 && --h.failFromCountdown == 0) h.failingFrom = true;
  fail = fail || h.failingFrom;
  if (fail) ++h.failures;
  return fail;
}

// Under the heap lock. False when the table cannot grow; the caller then gives the block back.
// The requested size is counted, not malloc's usable size: malloc may hand out a chunk a few
// bytes larger depending on what was freed before (on armhf), and a count that depends on the
// heap's history would make leak checks fail for a block that was merely allocated again.
bool record(HeapState& h, void* block, size_t size) {
  try {
    h.blocks.emplace(block, size);
    h.bytes += static_cast<int64_t>(size);
    if (h.bytes > h.peak) h.peak = h.bytes;
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void forget(HeapState& h, void* block) {
  auto it = h.blocks.find(block);
  if (it == h.blocks.end()) return;
  h.bytes -= static_cast<int64_t>(it->second);
  h.blocks.erase(it);
}

}  // namespace

void notifyLarge(bool allocated, size_t size);

void heapResetSwitch() {
  HeapState& h = state();
  std::lock_guard lk(h.m);
  h.failCountdown = 0;
  h.failFromCountdown = 0;
  h.failingFrom = false;
  h.failAll = false;
  h.peak = h.bytes;
  h.observer = nullptr;
}

// Tells the observer of a large block, outside the heap lock.
void notifyLarge(bool allocated, size_t size) {
  HeapState& h = state();
  std::function<void(bool, size_t)> observer;
  {
    std::lock_guard lk(h.m);
    if (!h.observer || size < h.observeMin) return;
    observer = h.observer;
  }
  observer(allocated, size);
}

}  // namespace ovrt

namespace sim {

using ovrt::state;

int64_t Heap::bytesInUse() const {
  std::lock_guard lk(state().m);
  return state().bytes;
}
int64_t Heap::blocksInUse() const {
  std::lock_guard lk(state().m);
  return static_cast<int64_t>(state().blocks.size());
}
int64_t Heap::kernelBytesInUse() const {
  std::lock_guard lk(state().m);
  return state().kernelBytes;
}
int64_t Heap::kernelBlocksInUse() const {
  std::lock_guard lk(state().m);
  return static_cast<int64_t>(state().kernelBlocks.size());
}
uint64_t Heap::allocations() const {
  std::lock_guard lk(state().m);
  return state().allocations;
}
uint64_t Heap::failuresInjected() const {
  std::lock_guard lk(state().m);
  return state().failures;
}
void Heap::failNth(uint32_t n) {
  std::lock_guard lk(state().m);
  state().failCountdown = n;
}
void Heap::failFrom(uint32_t n) {
  std::lock_guard lk(state().m);
  state().failFromCountdown = n;
  state().failingFrom = false;
}
void Heap::failAll(bool on) {
  std::lock_guard lk(state().m);
  state().failAll = on;
}
int64_t Heap::peakBytesInUse() const {
  std::lock_guard lk(state().m);
  return state().peak;
}
void Heap::resetPeak() {
  std::lock_guard lk(state().m);
  state().peak = state().bytes;
}
void Heap::observeLarge(size_t minBytes, std::function<void(bool allocated, size_t bytes)> observer) {
  std::lock_guard lk(state().m);
  state().observeMin = minBytes;
  state().observer = std::move(observer);
}

Heap& heap() {
  static Heap h;
  return h;
}

}  // namespace sim

using namespace ovrt;

extern "C" {

void* tlsf_malloc(size_t size) {
  HeapState& h = state();
  {
    std::lock_guard lk(h.m);
    if (takeFailure(h)) return nullptr;
  }
  void* block = malloc(size);
  if (!block) return nullptr;
  {
    std::lock_guard lk(h.m);
    if (!record(h, block, size)) {
      free(block);
      return nullptr;
    }
  }
  notifyLarge(true, size);
  return block;
}

void* tlsf_calloc(size_t count, size_t size) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  HeapState& h = state();
  {
    std::lock_guard lk(h.m);
    if (takeFailure(h)) return nullptr;
  }
  void* block = calloc(count, size);
  if (!block) return nullptr;
  {
    std::lock_guard lk(h.m);
    if (!record(h, block, count * size)) {
      free(block);
      return nullptr;
    }
  }
  notifyLarge(true, count * size);
  return block;
}

// A block that this heap did not hand out is released all the same and leaves the counts alone.
void tlsf_free(void* block) {
  if (!block) return;
  HeapState& h = state();
  const size_t size = malloc_usable_size(block);
  {
    std::lock_guard lk(h.m);
    forget(h, block);
  }
  free(block);
  notifyLarge(false, size);
}

// Size 0 frees the block and gives null; a failing growth leaves the block as it was.
void* tlsf_realloc(void* block, size_t size) {
  if (!block) return tlsf_malloc(size);
  if (size == 0) {
    tlsf_free(block);
    return nullptr;
  }
  HeapState& h = state();
  size_t old = 0;
  {
    std::lock_guard lk(h.m);
    if (size > malloc_usable_size(block) && takeFailure(h)) return nullptr;
    const auto it = h.blocks.find(block);
    if (it != h.blocks.end()) old = it->second;
    forget(h, block);
  }
  void* moved = realloc(block, size);
  std::lock_guard lk(h.m);
  if (!moved) {
    record(h, block, old);  // still valid: count it again
    return nullptr;
  }
  // A block the table cannot take is handed out all the same rather than lose the data; the
  // counts then miss it.
  record(h, moved, size);
  return moved;
}

RtkStatus RtkAllocateMemory(uint32_t size, uint32_t, void** block) {
  if (!block) return RTK_ERR_ARGUMENT;
  *block = nullptr;
  if (size == 0) return RTK_ERR_ARGUMENT;
  if (size > UINT32_MAX - 15u) return RTK_ERR_NO_MEMORY;
  HeapState& h = state();
  {
    std::lock_guard lk(h.m);
    if (takeFailure(h)) return RTK_ERR_NO_MEMORY;
  }
  void* p = aligned_alloc(16, (size + 15u) & ~15u);
  if (!p) return RTK_ERR_NO_MEMORY;
  std::lock_guard lk(h.m);
  try {
    h.kernelBlocks.emplace(p, size);
  } catch (const std::bad_alloc&) {
    free(p);
    return RTK_ERR_NO_MEMORY;
  }
  h.kernelBytes += size;
  *block = p;
  return 0;
}

// The size must be the one allocated; a block the kernel did not hand out is left alone.
RtkStatus RtkFreeMemory(void* block, uint32_t size) {
  if (!block) return RTK_ERR_ARGUMENT;
  HeapState& h = state();
  {
    std::lock_guard lk(h.m);
    auto it = h.kernelBlocks.find(block);
    if (it == h.kernelBlocks.end()) return RTK_ERR_HANDLE;
    if (it->second != size) return RTK_ERR_ARGUMENT;
    h.kernelBytes -= size;
    h.kernelBlocks.erase(it);
  }
  free(block);
  return 0;
}

}  // extern "C"
