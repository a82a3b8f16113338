// Reading a variable recording while it records. The cyclic run of the variable tracer publishes
// one counter per row (the rows written since the activation, stored once after the row is
// complete); a reader in a non-cyclic task finds the rows it wants by that counter, copies them
// and looks at the counter again: rows that the writer may have overwritten meanwhile are dropped
// and counted as missed, so a reader never hands out a torn row. The ring itself is reached only
// under the trace mutex and only while it is still the tracer's current recording, in short
// stretches of rows, so that it can never be reordered or freed under a reader and the cyclic
// run never waits on a reader for longer than one stretch.
//
// Also here: the continuous mode of a recording (the ring wraps for ever, the start triggers
// re-arm after every firing) and the queue of trigger firings that the cyclic run fills for a
// drain in another task.
#ifndef OVTRACE_ENGINE_LIVEREADER_H
#define OVTRACE_ENGINE_LIVEREADER_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "engine/TraceConfig.h"
#include "platform/Status.h"

namespace Trace {

// One firing of a start trigger in continuous mode.
struct TriggerFiring {
  int64_t epochTime;  // epoch ticks of the cycle it fired in, on the time axis of the rows
  uint32_t trigger;   // index of the trigger in the order the triggers were added
  uint32_t reserved;  // 0
};

// Fixed-size queue of firings: one producer (the cyclic run), one consumer (the drain). Nothing
// blocks, nothing allocates; a firing that finds the queue full is counted as lost.
class TriggerFiringQueue {
 public:
  static constexpr uint32_t kCapacity = 64;

  // Producer: false (and one more lost) when full.
  bool push(const TriggerFiring& firing) noexcept;
  // Consumer: the oldest firing; false when there is none.
  bool pop(TriggerFiring& firing) noexcept;
  // Firings waiting.
  uint32_t size() const noexcept;
  // Firings that found the queue full since the activation.
  uint32_t lost() const noexcept { return lost_.load(std::memory_order_acquire); }
  // Empties the queue and the lost count; only while no producer runs (the activation).
  void reset() noexcept;

 private:
  std::atomic<uint32_t> head_{0};  // next to pop; written by the consumer
  std::atomic<uint32_t> tail_{0};  // next to push; written by the producer
  std::atomic<uint32_t> lost_{0};
  TriggerFiring slots_[kCapacity] = {};
};

// What the variable tracer's cyclic run publishes for readers, kept in the tracer (the apply
// record's layout stays as it is).
class LiveRing {
 public:
  // The one store of a row: the rows written so far, after the row is complete. Only the cyclic
  // run calls it. A 32-bit count (a 64-bit one is no single store on every target), which goes
  // back by a multiple of the ring's rows before it would overflow: the row it counts keeps its
  // place in the ring, and a count below the ring's rows still means the ring was never full.
  void publishRow() noexcept {
    uint32_t n = rows_.load(std::memory_order_relaxed) + 1;
    if (n == wrapAt_) n = capacity_;
    rows_.store(n, std::memory_order_release);
  }
  // The count as published; rowsWritten() extends it to 64 bits.
  uint32_t published() const noexcept { return rows_.load(std::memory_order_acquire); }
  // The rows written since the activation, as readers see it: the published count extended to 64
  // bits by what readers saw before (right unless no reader looked for about 2^32 rows; the
  // place of a row in the ring is right whatever the extension).
  uint64_t extend(uint32_t published) REQUIRES(g_traceMutex);
  uint64_t rowsWritten();
  uint32_t capacity() const noexcept { return capacity_; }
  // Test seam: the published count as if that many rows had been written.
  void startAt(uint32_t published) REQUIRES(g_traceMutex) {
    rows_.store(published, std::memory_order_release);
    extend(published);
  }
  // Counts the recordings of the tracer: a reader's cursor of an earlier recording is stale.
  uint32_t generation() const noexcept { return generation_.load(std::memory_order_acquire); }

  // Continuous mode of the current recording; fixed from the activation to the end.
  bool continuous() const noexcept { return continuous_; }
  // The setting for the next activation (off by default).
  bool continuousRequested() const noexcept { return requested_.load(std::memory_order_acquire); }
  void requestContinuous(bool on) noexcept { requested_.store(on, std::memory_order_release); }

  TriggerFiringQueue& firings() noexcept { return firings_; }
  const TriggerFiringQueue& firings() const noexcept { return firings_; }

  // At activation, before the program exists: a new generation with no rows in a ring of
  // capacity rows, the mode taken from the setting, the firing queue emptied.
  void arm(uint32_t capacity) noexcept REQUIRES(g_traceMutex);

 private:
  std::atomic<uint32_t> rows_{0};
  uint32_t capacity_ = 0;
  uint32_t wrapAt_ = 0;  // a multiple of capacity_ below 2^32
  uint64_t seenRows_ GUARDED_BY(g_traceMutex) = 0;
  uint32_t seenPublished_ GUARDED_BY(g_traceMutex) = 0;
  std::atomic<uint32_t> generation_{0};
  std::atomic<bool> requested_{false};
  bool continuous_ = false;
  TriggerFiringQueue firings_;
};

static_assert(std::atomic<uint32_t>::is_always_lock_free, "the row counter is one store");

// Where a reader stands in one data point's series: kept by the caller between reads, so that
// rows that left the ring between two reads are counted. A cursor of another recording (or a
// fresh one) counts from the recording's first row.
struct LiveCursor {
  uint64_t nextRow = 0;     // number of the row after the last one delivered
  uint64_t lastTime = 0;    // its time stamp; a read above another time stamp starts afresh
  uint32_t generation = 0;  // the recording the cursor belongs to (0: none yet)
  uint32_t reserved = 0;
};

// What a read asks for.
struct LiveRequest {
  const char* dataPoint = nullptr;  // the name as the data point was added; null: by index
  uint32_t index = 0;               // column of the recording when dataPoint is null (from 0)
  uint64_t aboveTime = 0;           // rows with a later time stamp (epoch ticks)
  uint32_t maxCount = 0;            // at most this many (values and times hold as many)
};

// What a read delivered.
struct LiveResult {
  uint32_t rows = 0;      // copied, oldest first
  uint64_t lastTime = 0;  // time stamp of the last row copied; aboveTime when none
  uint64_t missed = 0;    // rows after the cursor that were overwritten before they could be read
  uint32_t iecType = 0;   // type code of the data point
  uint32_t reserved = 0;
};

class LiveReader {
 public:
  // Rows read under the trace mutex in one go; the cyclic run waits at most this long for it at
  // the few steps where it takes the mutex (trigger report, stop).
  static constexpr uint32_t kStretchRows = 128;

  // Copies the rows of one data point after request.aboveTime (values as LREAL by the records
  // object's rule, times as epoch ticks), oldest first, at most request.maxCount. The caller
  // holds a reference on config and runs in a non-cyclic task. Status:
  // - 0 with rows copied (possibly 0 when nothing is newer);
  // - 0x81600018 when the data point is a drive parameter and the recording has not ended (the
  //   drives deliver their values only then), or when there is no recording to read;
  // - 0x81600017 for a data point the recording does not have;
  // - 0x81600002 for maxCount 0 or null arrays.
  // - 0x9000FFFF while the ended recording's result is being collected.
  // While the recording runs the rows come from its ring; once it has ended they come from the
  // configuration's sample blocks, with the same time stamps, by the names the blocks give
  // (a drive parameter's is its channel's, as the records object shows it). cursor may be null.
  static Status Read(TraceConfig& config, const LiveRequest& request, double* values, uint64_t* times,
                     LiveResult& result, LiveCursor* cursor = nullptr);

  // The rows of a running variable recording whole, as sample rows with their time stamp in
  // epoch ticks and no table pointer, after aboveTime, at most maxRows into buffer (rowSize bytes
  // each, as Columns gives it). For a drain that writes every column. Status as Read; 0x81600018
  // once the recording has ended (its rows are then in the sample blocks).
  static Status ReadRows(TraceConfig& config, uint64_t aboveTime, uint32_t maxRows, void* buffer, size_t bytes,
                         LiveResult& result, LiveCursor* cursor = nullptr);
  // The row size and the columns of the running variable recording (names, types and sizes in
  // row order, at most maxEntries); 0x81600018 when none runs.
  static Status Columns(TraceConfig& config, uint32_t& rowSize, uint32_t& count, const char** names, uint16_t* iecTypes,
                        uint8_t* sizes, uint32_t maxEntries);

  // Continuous mode for the configuration's next activation (off by default): the ring wraps for
  // ever and the recording ends only by a forced stop or the configuration's end; the start
  // triggers stay armed after they fire, each firing queued. 0x81600017 when the configuration
  // has no variable tracer.
  static Status SetContinuous(TraceConfig& config, bool on);
  static bool IsContinuous(const TraceConfig& config);
  // The same for a caller that holds the trace mutex.
  static bool IsContinuousLocked(const TraceConfig& config) REQUIRES(g_traceMutex);
  // The drain's end of the firing queue (one consumer only); false when empty.
  static bool PopFiring(TraceConfig& config, TriggerFiring& firing);
  // Firings lost to a full queue since the activation.
  static uint32_t LostFirings(const TraceConfig& config);

  // Test seam: called after a stretch is copied and before the counter is looked at again.
  using CopyHook = void (*)(void* context);
  static void SetCopyHook(CopyHook hook, void* context);
};

}  // namespace Trace

#endif
