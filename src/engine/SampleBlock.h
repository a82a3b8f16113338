// The one record in which recorded samples travel: a header, equally sized sample rows and the
// data-point table that describes a row, all in one allocation from the module heap. A block
// never changes once it has been handed to its trace configuration.
#ifndef OVTRACE_ENGINE_SAMPLEBLOCK_H
#define OVTRACE_ENGINE_SAMPLEBLOCK_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "engine/ColumnLayout.h"
#include "engine/IecType.h"
#include "engine/TraceConfig.h"

namespace Trace {

struct DataPointEntry {
  const char* name;  // owned by the producing provider; may be null
  uint16_t iecType;  // 0 = unknown type
  uint8_t size;      // element size in bytes; 0 for an unknown type
  uint8_t reserved;
};

// count, then the entries packed from byte 4 on.
struct DataPointTable {
  uint32_t count;

  DataPointEntry* entries() {
    return reinterpret_cast<DataPointEntry*>(reinterpret_cast<uint8_t*>(this) + kEntriesOffset);
  }
  const DataPointEntry* entries() const {
    return reinterpret_cast<const DataPointEntry*>(reinterpret_cast<const uint8_t*>(this) + kEntriesOffset);
  }
  // Null for an index at or above count.
  const DataPointEntry* entry(uint32_t k) const { return k < count ? entries() + k : nullptr; }
  // Offset of value k within a row (ColumnLayout::OffsetOf), unbounded: for the writers of rows.
  uint32_t valueOffset(uint32_t k) const;

  static constexpr uint32_t kEntriesOffset = 4;
  static constexpr uint32_t BytesFor(uint32_t entryCount) { return kEntriesOffset + 8 * entryCount; }
};

// The fixed head of a row; the value slots follow at byte 16.
struct SampleRow {
  uint32_t siosTimeUsec;             // the source's free-running microsecond counter
  const DataPointTable* dataPoints;  // the same in every row of a block
  int64_t epochTime;                 // epoch ticks of the sample

  uint8_t* values() { return reinterpret_cast<uint8_t*>(this) + kValuesOffset; }
  const uint8_t* values() const { return reinterpret_cast<const uint8_t*>(this) + kValuesOffset; }

  static constexpr uint32_t kValuesOffset = 16;
};

struct SampleBlock {
  std::atomic<SampleBlock*> next;  // null at the tail and when the provider hands the block over
  TraceConfig::IProvider* provider;
  uint32_t sampleCount;
  uint32_t rowSize;     // a multiple of 8
  int64_t triggerTime;  // epoch ticks of the start trigger; 0 when none fired
  uint8_t* rows;        // readers use this, never a fixed distance from the header
  uint32_t reserved;

  // How a producer places its blocks (each provider registers its own): the rows start at the
  // first multiple of rowAlignment after the header, and a block asks the heap for rows x
  // rowSize + bytesPerEntry x entries + reserve bytes, rounded down to a multiple of 16.
  struct Placement {
    uint32_t rowAlignment;  // a power of 2, at least 8
    uint32_t bytesPerEntry;
    uint32_t reserve;
  };

  // The column layout's slot rule and row size, under the names the writers know.
  static constexpr uint32_t SlotWidth(uint32_t size) { return ColumnLayout::SlotWidth(size); }
  static uint32_t RowSizeFor(const DataPointEntry* entries, uint32_t count) {
    return ColumnLayout::RowSizeFor(entries, count);
  }
  // Bytes requested from the heap for a block; 0 when the block cannot be represented.
  static uint32_t AllocationSize(const Placement& placement, uint32_t rowCount, uint32_t rowSize, uint32_t entryCount);

  // One heap block for rowCount rows and a table of entryCount entries: the header is cleared
  // except rowSize and rows, the table is placed after the last row with its count set and its
  // entries cleared, and *table receives it. sampleCount stays 0 until rows are written. Null on
  // allocation failure (status 0xC1600001 for the caller) and for a rowSize that is not a
  // non-zero multiple of 8, a block too large to address or a table the placement has no room
  // for. Writers build blocks with Trace::SampleBlockBuilder.
  static SampleBlock* Allocate(const Placement& placement, uint32_t rowCount, uint32_t rowSize, uint32_t entryCount,
                               DataPointTable** table);
  // Releases a block as one heap block; nothing inside it is freed separately.
  static void Free(SampleBlock* block);
  // Releases the block and every block after it along next.
  static void FreeList(SampleBlock* head);
  // How many blocks have been released so far (modulo 2^32), counted before each release: a
  // reader that remembers something about the block at an address, together with this count,
  // can tell a later block at the same address by the count having moved on.
  static uint32_t Releases();

  SampleRow* row(uint32_t i) { return reinterpret_cast<SampleRow*>(rows + static_cast<size_t>(i) * rowSize); }
  const SampleRow* row(uint32_t i) const {
    return reinterpret_cast<const SampleRow*>(rows + static_cast<size_t>(i) * rowSize);
  }
  // The block's data-point table, through its first row; null for a block without rows.
  const DataPointTable* dataPoints() const;
  // The following block, for readers that walk a configuration's list without the trace mutex
  // while a provider may append to it.
  const SampleBlock* nextBlock() const { return next.load(std::memory_order_acquire); }
  // Value k of row i with its entry, or null when the block has no such row, the row has no
  // table, k is not below the table's count or the value's slot lies past the row.
  const uint8_t* value(uint32_t i, uint32_t k, const DataPointEntry** entry = nullptr) const;
};

// Fixed layouts on the 32-bit controller; sample blocks are read byte-wise by the exporters.
static_assert(sizeof(void*) == 4, "sample blocks carry 4-byte pointers");
static_assert(sizeof(std::atomic<SampleBlock*>) == sizeof(void*) && std::atomic<SampleBlock*>::is_always_lock_free,
              "the link is a plain pointer word");
static_assert(sizeof(DataPointEntry) == 8 && offsetof(DataPointEntry, name) == 0 &&
              offsetof(DataPointEntry, iecType) == 4 && offsetof(DataPointEntry, size) == 6 &&
              offsetof(DataPointEntry, reserved) == 7);
static_assert(sizeof(DataPointTable) == DataPointTable::kEntriesOffset && offsetof(DataPointTable, count) == 0);
static_assert(sizeof(SampleRow) == SampleRow::kValuesOffset && offsetof(SampleRow, siosTimeUsec) == 0 &&
              offsetof(SampleRow, dataPoints) == 4 && offsetof(SampleRow, epochTime) == 8);
static_assert(sizeof(SampleBlock) == 32 && offsetof(SampleBlock, next) == 0 && offsetof(SampleBlock, provider) == 4 &&
              offsetof(SampleBlock, sampleCount) == 8 && offsetof(SampleBlock, rowSize) == 12 &&
              offsetof(SampleBlock, triggerTime) == 16 && offsetof(SampleBlock, rows) == 24 &&
              offsetof(SampleBlock, reserved) == 28);
static_assert(SampleBlock::SlotWidth(0) == 4 && SampleBlock::SlotWidth(1) == 4 && SampleBlock::SlotWidth(4) == 4 &&
              SampleBlock::SlotWidth(5) == 8 && SampleBlock::SlotWidth(8) == 8);

}  // namespace Trace

#endif
