// The read side of a recording: the sample blocks of a trace configuration, their rows, the
// columns of the rows (ColumnLayout) and the values in them (read through the type table's
// rules, rtapi/IecValues.h). Every reader of recorded data reads through it: the CSV and
// chart-data writers, the records object, the read-records block.
//
// The blocks are read without a lock; they are complete and unchanging once appended, and the
// reader holds (or is given) a sample reader on the configuration, so neither a new activation
// nor the configuration's end can free them meanwhile.
#ifndef OVTRACE_ENGINE_RECORDINGREADER_H
#define OVTRACE_ENGINE_RECORDINGREADER_H

#include <stdint.h>

#include <atomic>
#include <optional>

#include <rtapi/IecValues.h>

#include "engine/ColumnLayout.h"
#include "engine/ConfigScope.h"
#include "engine/SampleBlock.h"
#include "engine/TraceConfig.h"

namespace Trace {

class RecordingReader {
 public:
  // Through the configuration guard: a reference and a sample reader for the reader's life. Not
  // for cyclic tasks (the last release deletes).
  explicit RecordingReader(uint32_t ident);
  // On a configuration the caller holds with a sample reader of its own (the records object, a
  // ConfigReader in a cyclic task); null reads as a recording without blocks.
  explicit RecordingReader(const TraceConfig* held);
  RecordingReader(const RecordingReader&) = delete;
  RecordingReader& operator=(const RecordingReader&) = delete;

  // Whether a live configuration was reached.
  bool valid() const { return config_ != nullptr; }
  // Whether its blocks may be read: false while an activation or the destruction discards them.
  bool readable() const { return readable_; }
  const TraceConfig* config() const { return config_; }
  // The first block, null when there is none or the blocks may not be read.
  const SampleBlock* head() const { return readable_ ? config_->samples() : nullptr; }
  // The recording's trigger time, from which relative times are measured; 0 without one.
  int64_t triggerTime() const { return config_ != nullptr ? config_->triggerTime() : 0; }
  static const SampleBlock* Next(const SampleBlock& block) { return block.nextBlock(); }

  // ---- Data points numbered over the blocks ----
  // A block counts for the numbering when it has rows; its data points are those of its first
  // row's table. Null for a block that does not count.
  static const DataPointTable* TableOf(const SampleBlock& block);
  struct Point {
    const SampleBlock* block = nullptr;
    uint32_t index = 0;  // in the block's table
  };
  // The block and index of data point number index over the counting blocks; false when none
  // holds it.
  bool point(uint32_t index, Point& point) const;
  // The number of the first data point named name, byte for byte; false when none is.
  bool pointNamed(const char* name, uint32_t& index) const;
  // The name of data point number index; null without a name or without such a data point.
  const char* nameOf(uint32_t index) const;

  // ---- Rows ----
  // A row over all blocks in list order: the block, the row within it and its number from the
  // first row of the first block on.
  struct Cursor {
    const SampleBlock* block = nullptr;
    uint32_t row = 0;
    uint32_t sample = 0;
  };
  // The row numbered sample; false past the last row.
  bool seek(uint32_t sample, Cursor& cursor) const;
  // The next row, across blocks (empty blocks passed over); false past the last row.
  static bool NextRow(Cursor& cursor);

  // How a row is looked for by time stamp (the historical-data read actions).
  enum class Find : int32_t { First = 1, Above = 2, Below = 3, Last = 4 };
  // The row an action finds in block, whose rows are in time order (time stamps compared as
  // unsigned numbers): the first row, the first above timeStamp, the last below it, the last.
  // Rows above and below are found by binary search over a window [lo, hi) that narrows while it
  // holds more than two rows, then a scan of what is left. False when there is no such row or
  // the action is not one of these.
  static bool FindRow(const SampleBlock& block, int32_t action, uint64_t timeStamp, uint32_t& found);
  static uint64_t TimeOf(const SampleBlock& block, uint32_t i) {
    return static_cast<uint64_t>(block.row(i)->epochTime);
  }
  // Whether the times of block's rows never decrease (compared as unsigned numbers): one pass
  // over all rows.
  static bool RowsInOrder(const SampleBlock& block);
  // What one pass over block's rows tells: kRowsInOrder as RowsInOrder, and kRowsStrict when
  // every time is above the one before and every row has the first row's table, so that the row
  // after a row is the next one above its time.
  static constexpr uint32_t kRowsInOrder = 1;
  static constexpr uint32_t kRowsStrict = 2;
  static uint32_t RowOrder(const SampleBlock& block);
  // FindRow's row for a block whose rows are in order (RowsInOrder). On such rows the binary
  // search finds the first row above, or the last row below, the time stamp, and so does this
  // search, which starts at the row that the first and last time give for an even sampling and
  // widens its steps from there: two or three rows looked at for an evenly sampled block.
  static bool FindRowInOrder(const SampleBlock& block, int32_t action, uint64_t timeStamp, uint32_t& found);

  // ---- Values ----
  // Where column's value lies in row for a load, or null when the row does not hold as many
  // bytes of it as the load reads.
  static const uint8_t* Slot(const SampleRow& row, const Column& column, rtapi::IecLoad load) {
    return column.bytes >= rtapi::IecLoadBytes(load) && load != rtapi::IecLoad::None
               ? reinterpret_cast<const uint8_t*>(&row) + column.offset
               : nullptr;
  }
  // Hands column's value in row to visitor by the reader's Rule (rtapi::IecVisit); a value the
  // row does not hold, or one without a number under the rule, is visitor().
  template <const rtapi::IecReadRule& Rule, class V>
  static decltype(auto) Visit(const SampleRow& row, const Column& column, V&& visitor) {
    const rtapi::IecLoad load = rtapi::IecLoadFor<Rule>(column.iecType);
    const uint8_t* slot = Slot(row, column, load);
    return rtapi::IecVisit(slot != nullptr ? load : rtapi::IecLoad::None, slot, visitor);
  }

  // The row search of FindRow with what is known about the blocks searched before: each block
  // (by address and SampleBlock::Releases) is checked for order once, on its first search, and
  // then searched by FindRowInOrder when in order, by FindRow otherwise. The caller holds a
  // sample reader on the block's configuration. The first search of a large block costs a pass
  // over its rows: host tasks only, never a cyclic task. Safe for concurrent callers.
  class RowSearch {
   public:
    // strict, when given, is set when the block is known to be kRowsStrict (a checked block).
    bool find(const SampleBlock& block, int32_t action, uint64_t timeStamp, uint32_t& found, bool* strict = nullptr);

   private:
    // Blocks with fewer rows are searched by FindRow: their search stays in the cache.
    static constexpr uint32_t kCheckedFrom = 256;
    static constexpr uint32_t kEntries = 16;
    // The releases count in the high word; the block's address in the low word, with its
    // RowOrder in bits 0 and 1. 0 is no entry.
    std::atomic<uint64_t> entries_[kEntries] = {};
    std::atomic<uint32_t> next_{0};
  };

 private:
  std::optional<ConfigRef> guard_;
  const TraceConfig* config_ = nullptr;
  bool readable_ = false;
};

}  // namespace Trace

#endif
