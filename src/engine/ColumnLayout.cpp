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

Column ColumnLayout::Make(const DataPointEntry& e, uint64_t offset, uint32_t rowSize) {
  Column c;
  c.name = e.name;
  c.type = &rtapi::IecType(e.iecType);
  c.offset = offset < rowSize ? static_cast<uint32_t>(offset) : 0;
  c.bytes = offset < rowSize ? rowSize - static_cast<uint32_t>(offset) : 0;
  c.size = e.size;
  c.width = static_cast<uint8_t>(SlotWidth(e.size));
  c.iecType = e.iecType;
  return c;
}

Column ColumnLayout::ColumnAt(const DataPointTable& table, uint32_t rowSize, uint32_t k) {
  if (k >= table.count) return Column{nullptr, &rtapi::IecType(0), 0, 0, 0, 4, 0};
  const DataPointEntry* entries = table.entries();
  uint64_t offset = SampleRow::kValuesOffset;
  for (uint32_t j = 0; j < k; ++j) offset += SlotWidth(entries[j].size);
  return Make(entries[k], offset, rowSize);
}

ColumnLayout::Walk::Walk(const DataPointTable& table, uint32_t rowSize, uint32_t first)
    : entries_(table.entries()),
      count_(table.count),
      rowSize_(rowSize),
      index_(first),
      offset_(SampleRow::kValuesOffset) {
  for (uint32_t j = 0; j < first && j < count_; ++j) offset_ += SlotWidth(entries_[j].size);
  load();
}

ColumnLayout::Walk::Walk(const DataPointTable& table, uint32_t rowSize, uint32_t first, uint64_t offset)
    : entries_(table.entries()), count_(table.count), rowSize_(rowSize), index_(first), offset_(offset) {
  load();
}

ColumnLayout::Walk ColumnLayout::Walk::Resume(const DataPointTable& table, uint32_t rowSize, uint32_t first,
                                              uint32_t offset) {
  return Walk(table, rowSize, first, static_cast<uint64_t>(offset));
}

void ColumnLayout::Walk::next() {
  if (done()) return;
  offset_ += column_.width;
  ++index_;
  load();
}

void ColumnLayout::Walk::load() {
  if (!done()) column_ = Make(entries_[index_], offset_, rowSize_);
}

Status ColumnLayout::prepare(const DataPointTable* table, uint32_t rowSize) {
  const uint32_t count = table != nullptr ? table->count : 0;
  if (count > capacity_) {
    KX::Core::HeapFree(columns_);
    capacity_ = 0;
    count_ = 0;
    table_ = nullptr;
    columns_ = count <= UINT32_MAX / sizeof(Column) ? static_cast<Column*>(KX::Core::HeapMalloc(count * sizeof(Column)))
                                                    : nullptr;
    if (columns_ == nullptr) return OVTRACE_E_NO_MEMORY;
    capacity_ = count;
  }
  uint64_t offset = SampleRow::kValuesOffset;
  for (uint32_t k = 0; k < count; ++k) {
    columns_[k] = Make(table->entries()[k], offset, rowSize);
    offset += columns_[k].width;
  }
  count_ = count;
  rowSize_ = rowSize;
  table_ = table;
  return OVTRACE_S_OK;
}

Status ColumnLayout::prepare(const SampleBlock& block) { return prepare(block.dataPoints(), block.rowSize); }

}  // namespace Trace
