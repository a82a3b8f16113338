#include "engine/ColumnLayout.h"

#include "platform/KxCore.h"

namespace Trace {

ColumnLayout::~ColumnLayout() { KX::Core::HeapFree(columns_); }

uint32_t ColumnLayout::RowSizeFor(const DataPointEntry* entries, uint32_t count) {
  uint32_t size = SampleRow::kValuesOffset;
  for (uint32_t j = 0; j < count; ++j) size += SlotWidth(entries[j].size);
  return (size + 7) & ~7u;
}

uint32_t ColumnLayout::OffsetOf(const DataPointEntry* entries, uint32_t count, uint32_t k) {
  uint32_t offset = SampleRow::kValuesOffset;
  for (uint32_t j = 0; j < k && j < count; ++j) offset += SlotWidth(entries[j].size);
  return offset;
}

Status ColumnLayout::prepare(const DataPointTable* table, uint32_t rowSize) {
  const uint32_t count = table != nullptr ? table->count : 0;
  if (count > capacity_) {
    KX::Core::HeapFree(columns_);
    capacity_ = 0;
    count_ = 0;
    table_ = nullptr;
    columns_ = count <= UINT32_MAX / sizeof(Column)
                   ? static_cast<Column*>(KX::Core::HeapMalloc(count * sizeof(Column)))
                   : nullptr;
    if (columns_ == nullptr) return OVTRACE_E_NO_MEMORY;
    capacity_ = count;
  }
  uint64_t offset = SampleRow::kValuesOffset;
  for (uint32_t k = 0; k < count; ++k) {
    const DataPointEntry& e = table->entries()[k];
    Column& c = columns_[k];
    c.name = e.name;
    c.type = &rtapi::IecType(e.iecType);
    c.offset = offset < rowSize ? static_cast<uint32_t>(offset) : 0;
    c.bytes = offset < rowSize ? rowSize - static_cast<uint32_t>(offset) : 0;
    c.size = e.size;
    c.width = static_cast<uint8_t>(SlotWidth(e.size));
    c.iecType = e.iecType;
    offset += c.width;
  }
  count_ = count;
  rowSize_ = rowSize;
  table_ = table;
  return OVTRACE_S_OK;
}

Status ColumnLayout::prepare(const SampleBlock& block) { return prepare(block.dataPoints(), block.rowSize); }

}  // namespace Trace
