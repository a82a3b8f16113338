// Where each value of a sample row lies. The slot rule (the fixed row head, then a slot per
// entry: 4 bytes for values of up to 4 bytes, else the size rounded up to a multiple of 4) and
// the bound by the row size are applied here and nowhere else, so that every writer and reader
// of sample blocks agrees on every offset. A layout is computed once per data-point table.
#ifndef OVTRACE_ENGINE_COLUMNLAYOUT_H
#define OVTRACE_ENGINE_COLUMNLAYOUT_H

#include <stdint.h>

#include <rtapi/IecTypes.h>

#include "platform/Status.h"

namespace Trace {

struct DataPointEntry;
struct DataPointTable;
struct SampleBlock;
struct SampleRow;

struct Column {
  const char* name;                // the entry's name; may be null
  const rtapi::IecTypeInfo* type;  // the entry's code in the type table (code 0 for an unknown one)
  uint32_t offset;                 // from the start of the row; 0 when the slot lies past the row
  uint32_t bytes;                  // bytes of the row from offset on (0 past the row): never read more
  uint8_t size;                    // the entry's element size; 0 for an unknown type
  uint8_t width;                   // the slot's width
  uint16_t iecType;                // the entry's code as the table holds it

  // The value in row, or null when the row cannot hold a whole value of the entry's size.
  const uint8_t* in(const SampleRow& row) const {
    return size != 0 && bytes >= size ? reinterpret_cast<const uint8_t*>(&row) + offset : nullptr;
  }
  uint8_t* in(SampleRow& row) const {
    return size != 0 && bytes >= size ? reinterpret_cast<uint8_t*>(&row) + offset : nullptr;
  }
};

class ColumnLayout {
 public:
  ColumnLayout() = default;
  ~ColumnLayout();
  ColumnLayout(const ColumnLayout&) = delete;
  ColumnLayout& operator=(const ColumnLayout&) = delete;

  // The slot width of a value of size bytes.
  static constexpr uint32_t SlotWidth(uint32_t size) { return size <= 4 ? 4 : (size + 3) & ~3u; }
  // The row size the entries need: the row head and their slots, rounded up to a multiple of 8.
  static uint32_t RowSizeFor(const DataPointEntry* entries, uint32_t count);
  // Offset of value k in a row of the entries (the head and the slots of entries 0 to k-1),
  // unbounded: for writers that size the row by RowSizeFor.
  static uint32_t OffsetOf(const DataPointEntry* entries, uint32_t count, uint32_t k);

  // Column k of table in rows of rowSize bytes, bounded as prepare bounds it, worked out without
  // storage (a walk over the entries before it): for a reader of one value. A k at or above the
  // table's count gives a column with no bytes.
  static Column ColumnAt(const DataPointTable& table, uint32_t rowSize, uint32_t k);

  // The columns of a table one after the other from entry first on, without storage: for
  // readers that may not allocate (a cyclic task).
  class Walk {
   public:
    Walk(const DataPointTable& table, uint32_t rowSize, uint32_t first = 0);
    // Goes on at entry first of the same table, whose slot starts at offset, as an earlier walk's
    // slotOffset gave it: no walk over the entries before it.
    static Walk Resume(const DataPointTable& table, uint32_t rowSize, uint32_t first, uint32_t offset);
    bool done() const { return index_ >= count_; }
    // Where the slot of the current entry starts, unbounded by the row (for Resume).
    uint32_t slotOffset() const { return static_cast<uint32_t>(offset_); }
    uint32_t index() const { return index_; }
    const Column& operator*() const { return column_; }
    const Column* operator->() const { return &column_; }
    void next();

   private:
    Walk(const DataPointTable& table, uint32_t rowSize, uint32_t first, uint64_t offset);
    void load();

    const DataPointEntry* entries_;
    uint32_t count_;
    uint32_t rowSize_;
    uint32_t index_;
    uint64_t offset_;
    Column column_{};
  };

  // Lays out the entries of table for rows of rowSize bytes; a table that claims more than the
  // row holds gets columns with no bytes, never an offset past the row. Keeps its storage for a
  // later table that is not larger. OVTRACE_E_NO_MEMORY when the columns cannot be held (the
  // layout is then empty).
  Status prepare(const DataPointTable* table, uint32_t rowSize);
  // As prepare, for the table of block's rows (an empty layout for a block without rows).
  Status prepare(const SampleBlock& block);

  const DataPointTable* table() const { return table_; }
  uint32_t rowSize() const { return rowSize_; }
  uint32_t count() const { return count_; }
  const Column& operator[](uint32_t k) const { return columns_[k]; }
  const Column* begin() const { return columns_; }
  const Column* end() const { return columns_ + count_; }

 private:
  friend class Walk;
  // The column of entry e whose slot starts offset bytes into rows of rowSize bytes.
  static Column Make(const DataPointEntry& e, uint64_t offset, uint32_t rowSize);

  Column* columns_ = nullptr;
  uint32_t capacity_ = 0;
  uint32_t count_ = 0;
  uint32_t rowSize_ = 0;
  const DataPointTable* table_ = nullptr;
};

static_assert(ColumnLayout::SlotWidth(0) == 4 && ColumnLayout::SlotWidth(1) == 4 && ColumnLayout::SlotWidth(4) == 4 &&
              ColumnLayout::SlotWidth(5) == 8 && ColumnLayout::SlotWidth(8) == 8);

}  // namespace Trace

// The block format after the layout: its slot rule and row size are the layout's.
#include "engine/SampleBlock.h"

#endif
