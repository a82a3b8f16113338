#include "engine/RecordingReader.h"

#include <string.h>

namespace Trace {

namespace {

// Touches the rows that the binary search of FindRow will look at, guessed from the block's
// first and last time as if the rows were sampled evenly: the loads do not depend on each other,
// so the processor waits for them together, and the search then finds them in the cache,
// waiting for memory about once instead of once per level. Only a guess: the search itself
// decides, so a wrong guess costs time, never a different row. (Loads, not prefetch hints, which
// the 32-bit target may not have.)
void _PrefetchSearch(const SampleBlock& block, bool above, uint64_t timeStamp) {
  const uint32_t n = block.sampleCount;
  if (n < 64) return;
  const uint64_t first = RecordingReader::TimeOf(block, 0);
  const uint64_t last = RecordingReader::TimeOf(block, n - 1);
  if (last <= first) return;
  uint32_t guess;  // the last row at or below timeStamp, as far as an even sampling tells
  if (timeStamp < first)
    guess = 0;
  else if (timeStamp >= last)
    guess = n - 1;
  else
    guess = static_cast<uint32_t>(static_cast<double>(timeStamp - first) / static_cast<double>(last - first) * (n - 1));
  uint32_t lo = 0, hi = n;
  uint32_t touched = 0;
  while (hi - lo > 2) {
    const uint32_t m = lo + (hi - lo) / 2;
    touched ^= block.row(m)->siosTimeUsec;
    if (above) {
      if (m <= guess)
        lo = m + 1;
      else
        hi = m + 1;
    } else {
      if (m > guess)
        hi = m;
      else
        lo = m;
    }
  }
  touched ^= block.row(lo)->siosTimeUsec;
  __asm__ volatile("" : : "r"(touched));
}

// The first row i of block for which past(i) holds, or the row count when none does, for a past
// that is false up to some row and true from there on; guess is where to start looking.
template <class Past>
uint32_t FirstPast(const SampleBlock& block, uint32_t guess, Past past) {
  const uint32_t n = block.sampleCount;
  uint32_t lo = 0, hi = n;  // the row lies in [lo, hi]
  uint32_t step = 1;
  if (past(guess)) {
    hi = guess;
    while (hi > 0) {
      const uint32_t m = hi > step ? hi - step : 0;
      if (!past(m)) {
        lo = m + 1;
        break;
      }
      hi = m;
      if (step < 0x80000000u) step *= 2;
    }
  } else {
    lo = guess + 1;
    while (lo < n) {
      const uint32_t m = n - lo > step ? lo + step - 1 : n - 1;
      if (past(m)) {
        hi = m;
        break;
      }
      lo = m + 1;
      if (step < 0x80000000u) step *= 2;
    }
  }
  while (lo < hi) {
    const uint32_t m = lo + (hi - lo) / 2;
    if (past(m))
      hi = m;
    else
      lo = m + 1;
  }
  return lo;
}

// The row at or below timeStamp for rows sampled evenly from the first time to the last.
uint32_t GuessRow(const SampleBlock& block, uint64_t timeStamp) {
  const uint32_t n = block.sampleCount;
  const uint64_t first = RecordingReader::TimeOf(block, 0);
  const uint64_t last = RecordingReader::TimeOf(block, n - 1);
  if (timeStamp <= first || last <= first) return 0;
  if (timeStamp >= last) return n - 1;
  const double at = static_cast<double>(timeStamp - first) / static_cast<double>(last - first) * (n - 1);
  return at < static_cast<double>(n - 1) ? static_cast<uint32_t>(at) : n - 1;
}

}  // namespace

RecordingReader::RecordingReader(uint32_t ident) : guard_(std::in_place, ident) {
  if (!*guard_) return;
  config_ = guard_->get();
  readable_ = guard_->readSamples();
}

RecordingReader::RecordingReader(const TraceConfig* held) : config_(held), readable_(held != nullptr) {}

const DataPointTable* RecordingReader::TableOf(const SampleBlock& block) {
  if (block.rows == nullptr || block.sampleCount == 0) return nullptr;
  return block.row(0)->dataPoints;
}

bool RecordingReader::point(uint32_t index, Point& point) const {
  for (const SampleBlock* block = head(); block != nullptr; block = Next(*block)) {
    const DataPointTable* table = TableOf(*block);
    if (table == nullptr) continue;
    if (index < table->count) {
      point.block = block;
      point.index = index;
      return true;
    }
    index -= table->count;
  }
  return false;
}

bool RecordingReader::pointNamed(const char* name, uint32_t& index) const {
  uint32_t base = 0;
  for (const SampleBlock* block = head(); block != nullptr; block = Next(*block)) {
    const DataPointTable* table = TableOf(*block);
    if (table == nullptr) continue;
    const DataPointEntry* entries = table->entries();
    for (uint32_t k = 0; k < table->count; ++k) {
      if (entries[k].name != nullptr && strcmp(entries[k].name, name) == 0) {
        index = base + k;
        return true;
      }
    }
    base += table->count;
  }
  return false;
}

const char* RecordingReader::nameOf(uint32_t index) const {
  Point p;
  if (!point(index, p)) return nullptr;
  return TableOf(*p.block)->entries()[p.index].name;
}

bool RecordingReader::seek(uint32_t sample, Cursor& cursor) const {
  uint32_t rest = sample;
  const SampleBlock* b = head();
  while (b != nullptr && rest >= b->sampleCount) {
    rest -= b->sampleCount;
    b = Next(*b);
  }
  if (b == nullptr) return false;
  cursor = Cursor{b, rest, sample};
  return true;
}

bool RecordingReader::NextRow(Cursor& c) {
  ++c.sample;
  if (++c.row < c.block->sampleCount) return true;
  c.row = 0;
  do {
    c.block = Next(*c.block);
  } while (c.block != nullptr && c.block->sampleCount == 0);
  return c.block != nullptr;
}

bool RecordingReader::FindRow(const SampleBlock& block, int32_t action, uint64_t timeStamp, uint32_t& found) {
  const uint32_t n = block.sampleCount;
  if (n == 0 || block.rows == nullptr) return false;
  switch (static_cast<Find>(action)) {
    case Find::First:
      found = 0;
      return true;
    case Find::Last:
      found = n - 1;
      return true;
    case Find::Above: {
      _PrefetchSearch(block, true, timeStamp);
      uint32_t lo = 0, hi = n;
      while (hi - lo > 2) {
        const uint32_t m = lo + (hi - lo) / 2;  // (lo + hi) / 2 without overflow
        if (TimeOf(block, m) <= timeStamp)
          lo = m + 1;
        else
          hi = m + 1;
      }
      for (uint32_t i = lo; i < hi; ++i) {
        if (TimeOf(block, i) > timeStamp) {
          found = i;
          return true;
        }
      }
      return false;
    }
    case Find::Below: {
      _PrefetchSearch(block, false, timeStamp);
      uint32_t lo = 0, hi = n;
      while (hi - lo > 2) {
        const uint32_t m = lo + (hi - lo) / 2;
        if (TimeOf(block, m) >= timeStamp)
          hi = m;
        else
          lo = m;
      }
      for (uint32_t i = hi; i-- > lo;) {
        if (TimeOf(block, i) < timeStamp) {
          found = i;
          return true;
        }
      }
      return false;
    }
  }
  return false;
}

bool RecordingReader::RowsInOrder(const SampleBlock& block) { return (RowOrder(block) & kRowsInOrder) != 0; }

uint32_t RecordingReader::RowOrder(const SampleBlock& block) {
  const uint32_t n = block.sampleCount;
  if (n == 0 || block.rows == nullptr) return kRowsInOrder | kRowsStrict;
  const uint8_t* p = block.rows;
  const uint8_t* const end = p + static_cast<size_t>(n) * block.rowSize;
  const DataPointTable* const table = reinterpret_cast<const SampleRow*>(p)->dataPoints;
  uint32_t order = kRowsInOrder | kRowsStrict;
  uint64_t t = static_cast<uint64_t>(reinterpret_cast<const SampleRow*>(p)->epochTime);
  for (p += block.rowSize; p != end; p += block.rowSize) {
    const SampleRow* row = reinterpret_cast<const SampleRow*>(p);
    const uint64_t next = static_cast<uint64_t>(row->epochTime);
    if (next < t) return 0;
    if (next == t || row->dataPoints != table) order = kRowsInOrder;
    t = next;
  }
  return order;
}

bool RecordingReader::FindRowInOrder(const SampleBlock& block, int32_t action, uint64_t timeStamp, uint32_t& found) {
  const uint32_t n = block.sampleCount;
  if (n == 0 || block.rows == nullptr) return false;
  switch (static_cast<Find>(action)) {
    case Find::Above: {
      const uint32_t i =
          FirstPast(block, GuessRow(block, timeStamp), [&](uint32_t k) { return TimeOf(block, k) > timeStamp; });
      if (i == n) return false;
      found = i;
      return true;
    }
    case Find::Below: {
      const uint32_t i =
          FirstPast(block, GuessRow(block, timeStamp), [&](uint32_t k) { return TimeOf(block, k) >= timeStamp; });
      if (i == 0) return false;
      found = i - 1;
      return true;
    }
    case Find::First:
    case Find::Last:
      break;
  }
  return FindRow(block, action, timeStamp, found);
}

bool RecordingReader::RowSearch::find(const SampleBlock& block, int32_t action, uint64_t timeStamp, uint32_t& found,
                                      bool* strict) {
  if (strict != nullptr) *strict = false;
  const Find how = static_cast<Find>(action);
  if ((how != Find::Above && how != Find::Below) || block.sampleCount < kCheckedFrom || block.rows == nullptr)
    return FindRow(block, action, timeStamp, found);
  static_assert(sizeof(void*) == 4 && alignof(SampleBlock) >= 4, "an address and two flags in one word");
  constexpr uint32_t kFlags = kRowsInOrder | kRowsStrict;
  const uint32_t releases = SampleBlock::Releases();
  const uint32_t address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&block));
  uint32_t order = 0;
  bool known = false;
  for (const std::atomic<uint64_t>& entry : entries_) {
    const uint64_t e = entry.load(std::memory_order_acquire);
    if (static_cast<uint32_t>(e >> 32) == releases && (static_cast<uint32_t>(e) & ~kFlags) == address) {
      order = static_cast<uint32_t>(e) & kFlags;
      known = true;
      break;
    }
  }
  if (!known) {
    order = RowOrder(block);
    const uint32_t slot = next_.fetch_add(1, std::memory_order_relaxed) % kEntries;
    entries_[slot].store(static_cast<uint64_t>(releases) << 32 | address | order, std::memory_order_release);
  }
  if (strict != nullptr) *strict = (order & kRowsStrict) != 0;
  return (order & kRowsInOrder) != 0 ? FindRowInOrder(block, action, timeStamp, found)
                                     : FindRow(block, action, timeStamp, found);
}

}  // namespace Trace
