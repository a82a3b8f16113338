#include "engine/SampleBlock.h"

#include <string.h>

#include <atomic>
#include <new>

#include <rtapi/rt_api.h>

namespace Trace {

namespace {
std::atomic<uint32_t> g_releases{0};
}  // namespace

uint32_t DataPointTable::valueOffset(uint32_t k) const { return ColumnLayout::OffsetOf(entries(), count, k); }

uint32_t SampleBlock::AllocationSize(const Placement& placement, uint32_t rowCount, uint32_t rowSize,
                                     uint32_t entryCount) {
  const uint64_t rowBytes = static_cast<uint64_t>(rowCount) * rowSize;
  const uint64_t total =
      (rowBytes + static_cast<uint64_t>(placement.bytesPerEntry) * entryCount + placement.reserve) & ~15ull;
  if (total > 0x7FFFFFFFull) return 0;
  return static_cast<uint32_t>(total);
}

SampleBlock* SampleBlock::Allocate(const Placement& placement, uint32_t rowCount, uint32_t rowSize, uint32_t entryCount,
                                   DataPointTable** table) {
  if (table != nullptr) *table = nullptr;
  const uintptr_t align = placement.rowAlignment;
  if (rowSize == 0 || rowSize % 8 != 0 || align < 8 || (align & (align - 1)) != 0) return nullptr;
  const uint32_t bytes = AllocationSize(placement, rowCount, rowSize, entryCount);
  if (bytes == 0) return nullptr;
  uint8_t* memory = static_cast<uint8_t*>(tlsf_malloc(bytes));
  if (memory == nullptr) return nullptr;
  const uintptr_t first = (reinterpret_cast<uintptr_t>(memory) + sizeof(SampleBlock) + align - 1) & ~(align - 1);
  const uintptr_t end = first + static_cast<uintptr_t>(rowCount) * rowSize + DataPointTable::BytesFor(entryCount);
  // A fixed reserve holds a bounded table (the drive tracer's at most 10 entries); a larger one
  // would overrun it.
  if (end > reinterpret_cast<uintptr_t>(memory) + bytes) {
    tlsf_free(memory);
    return nullptr;
  }
  SampleBlock* block = new (memory) SampleBlock{};  // all clear
  block->rows = reinterpret_cast<uint8_t*>(first);
  block->rowSize = rowSize;
  DataPointTable* t = reinterpret_cast<DataPointTable*>(block->rows + static_cast<size_t>(rowCount) * rowSize);
  memset(t, 0, DataPointTable::BytesFor(entryCount));
  t->count = entryCount;
  if (table != nullptr) *table = t;
  return block;
}

void SampleBlock::Free(SampleBlock* block) {
  if (block == nullptr) return;
  g_releases.fetch_add(1, std::memory_order_release);
  tlsf_free(block);
}

void SampleBlock::FreeList(SampleBlock* head) {
  while (head != nullptr) {
    SampleBlock* next = head->next.load(std::memory_order_relaxed);
    Free(head);
    head = next;
  }
}

uint32_t SampleBlock::Releases() { return g_releases.load(std::memory_order_acquire); }

const DataPointTable* SampleBlock::dataPoints() const {
  if (sampleCount == 0 || rows == nullptr) return nullptr;
  return row(0)->dataPoints;
}

const uint8_t* SampleBlock::value(uint32_t i, uint32_t k, const DataPointEntry** entry) const {
  if (entry != nullptr) *entry = nullptr;
  if (rows == nullptr || i >= sampleCount) return nullptr;
  const SampleRow* r = row(i);
  const DataPointTable* t = r->dataPoints;
  if (t == nullptr || k >= t->count) return nullptr;
  const Column column = ColumnLayout::ColumnAt(*t, rowSize, k);
  if (column.bytes == 0) return nullptr;
  if (entry != nullptr) *entry = t->entry(k);
  return reinterpret_cast<const uint8_t*>(r) + column.offset;
}

}  // namespace Trace
