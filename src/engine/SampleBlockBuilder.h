// The write side of sample blocks: every producer of a block (the providers' collection, the
// tests' and benchmarks' hand-made recordings) allocates, fills and hands it over through this
// builder, so that the row size, the table and the value offsets come from the column layout
// and nowhere else. A block that is not handed over is freed with its builder.
#ifndef OVTRACE_ENGINE_SAMPLEBLOCKBUILDER_H
#define OVTRACE_ENGINE_SAMPLEBLOCKBUILDER_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <type_traits>
#include <utility>

#include "engine/ColumnLayout.h"
#include "engine/SampleBlock.h"
#include "platform/Status.h"

namespace Trace {

class SampleBlockBuilder {
 public:
  SampleBlockBuilder() = default;
  ~SampleBlockBuilder() { discard(); }
  SampleBlockBuilder(const SampleBlockBuilder&) = delete;
  SampleBlockBuilder& operator=(const SampleBlockBuilder&) = delete;

  // A block in the producer's placement with room for rowCount rows of the count entries, which
  // become its table (in this order); the rows are sized by the slot rule. 0xC1600001 when the
  // heap has no room or the block cannot be represented; the builder then holds no block. A
  // block held before is freed.
  Status allocate(const SampleBlock::Placement& placement, const DataPointEntry* entries, uint32_t count,
                  uint32_t rowCount);
  // Frees the block that was not handed over.
  void discard();

  bool holdsBlock() const { return block_ != nullptr; }
  SampleBlock* block() const { return block_; }
  const DataPointTable* table() const { return table_; }
  uint32_t rowSize() const { return block_ != nullptr ? block_->rowSize : 0; }

  // Writes the head of row i (below the rowCount allocated) with the block's table and returns the row,
  // whose values follow at valueAt.
  SampleRow* head(uint32_t i, uint32_t siosTimeUsec, int64_t epochTime) {
    SampleRow* row = block_->row(i);
    row->siosTimeUsec = siosTimeUsec;
    row->dataPoints = table_;
    row->epochTime = epochTime;
    return row;
  }
  // Rows 0 to count-1 (at most the rowCount allocated) in order, for producers that write a whole
  // block at once: each row gets the block's table, and fill(i, row) writes its times and values.
  template <class Fill>
  void writeRows(uint32_t count, Fill&& fill) {
    uint8_t* at = block_->rows;
    const uint32_t size = block_->rowSize;
    const DataPointTable* const table = table_;
    for (uint32_t i = 0; i < count; ++i, at += size) {
      SampleRow& row = *reinterpret_cast<SampleRow*>(at);
      row.dataPoints = table;
      fill(i, row);
    }
  }
  // As writeRows, each row's values being the next valueBytes bytes from values, copied as they
  // are; head(i, row) writes the times, called in row order on a copy of head. Returns the byte after the last row
  // copied. The copy is made for each row width up to kMaxCopiedRow (in 4-byte steps) with the width known, so that a
  // row is a few moves rather than a call of memcpy.
  static constexpr uint32_t kMaxCopiedRow = 80;
  template <class Head>
  const uint8_t* copyRows(uint32_t count, const uint8_t* values, uint32_t valueBytes, Head&& head) {
    if (valueBytes % 4 == 0 && valueBytes != 0 && valueBytes <= kMaxCopiedRow)
      return CopyRowsBy<Head>(valueBytes / 4 - 1, *this, count, values, head,
                              std::make_index_sequence<kMaxCopiedRow / 4>{});
    writeRows(count, [&](uint32_t i, SampleRow& row) {
      head(i, row);
      memcpy(row.values(), values, valueBytes);
      values += valueBytes;
    });
    return values;
  }
  // Where the value of entry k lies in row (k below the table's count).
  uint8_t* valueAt(SampleRow& row, uint32_t k) const {
    return reinterpret_cast<uint8_t*>(&row) + ColumnLayout::OffsetOf(table_->entries(), table_->count, k);
  }
  // The size bytes of value into the slot of entry k of row.
  void put(SampleRow& row, uint32_t k, const void* value, size_t size) const { memcpy(valueAt(row, k), value, size); }

  // Hands the block over with its first sampleCount rows (at most the rowCount allocated)
  // written: the header gets the producer
  // and the trigger time, and the builder holds no block any more. Null when it holds none.
  SampleBlock* finish(TraceConfig::IProvider* provider, uint32_t sampleCount, int64_t triggerTime);

 private:
  template <uint32_t Bytes, class Head>
  static const uint8_t* CopyRowsOf(SampleBlockBuilder& builder, uint32_t count, const uint8_t* values, Head& head) {
    // A copy of its own, which the rows' stores cannot alias: its state stays in registers.
    std::remove_reference_t<Head> own = head;
    builder.writeRows(count, [&](uint32_t i, SampleRow& row) {
      own(i, row);
      memcpy(row.values(), values, Bytes);
      values += Bytes;
    });
    return values;
  }
  template <class Head, size_t... Words>
  static const uint8_t* CopyRowsBy(uint32_t index, SampleBlockBuilder& builder, uint32_t count, const uint8_t* values,
                                   Head& head, std::index_sequence<Words...>) {
    using Copy = const uint8_t* (*)(SampleBlockBuilder&, uint32_t, const uint8_t*, Head&);
    static constexpr Copy kCopies[] = {&CopyRowsOf<static_cast<uint32_t>((Words + 1) * 4), Head>...};
    return kCopies[index](builder, count, values, head);
  }

  SampleBlock* block_ = nullptr;
  DataPointTable* table_ = nullptr;
};

}  // namespace Trace

#endif
