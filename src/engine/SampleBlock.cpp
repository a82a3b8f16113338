#include "engine/SampleBlock.h"

#include <string.h>

#include <atomic>

#include <rtapi/rt_api.h>

namespace Trace {

namespace {
std::atomic<uint32_t> g_releases{0};
}  // namespace

uint32_t DataPointTable::valueOffset(uint32_t k) const { return ColumnLayout::OffsetOf(entries(), count, k); }

uint32_t SampleBlock::AllocationSize(Layout layout, uint32_t rowCount, uint32_t rowSize, uint32_t entryCount) {
  const uint64_t rowBytes = static_cast<uint64_t>(rowCount) * rowSize;
  const uint64_t total = layout == Layout::VariableTracer ? (rowBytes + 8ull * entryCount + 63) & ~15ull
                                                          : (rowBytes + 142) & ~15ull;
  if (total > 0x7FFFFFFFull) return 0;
  return static_cast<uint32_t>(total);
}

SampleBlock* SampleBlock::Allocate(Layout layout, uint32_t rowCount, uint32_t rowSize, uint32_t entryCount,
                                   DataPointTable** table) {
  if (table != nullptr) *table = nullptr;
  if (rowSize == 0 || rowSize % 8 != 0) return nullptr;
  const uint32_t bytes = AllocationSize(layout, rowCount, rowSize, entryCount);
  if (bytes == 0) return nullptr;
  uint8_t* memory = static_cast<uint8_t*>(tlsf_malloc(bytes));
  if (memory == nullptr) return nullptr;
  const uintptr_t align = layout == Layout::VariableTracer ? 8 : 16;
  const uintptr_t first = (reinterpret_cast<uintptr_t>(memory) + sizeof(SampleBlock) + align - 1) & ~(align - 1);
  const uintptr_t end = first + static_cast<uintptr_t>(rowCount) * rowSize + DataPointTable::BytesFor(entryCount);
  // The drive tracer's fixed reserve holds at most 10 entries; a larger table would overrun it.
  if (end > reinterpret_cast<uintptr_t>(memory) + bytes) {
    tlsf_free(memory);
    return nullptr;
  }
  SampleBlock* block = reinterpret_cast<SampleBlock*>(memory);
  memset(block, 0, sizeof(SampleBlock));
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
    SampleBlock* next = head->next;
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
