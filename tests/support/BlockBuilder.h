// Sample blocks built by hand for the tests of their readers, through the engine's block
// builder: a table of data points, rows with their heads, values at the slots the column layout
// gives, and the placement of the provider whose blocks a test stands for.
#ifndef OVTRACE_TESTS_SUPPORT_BLOCKBUILDER_H
#define OVTRACE_TESTS_SUPPORT_BLOCKBUILDER_H

#include <stdint.h>

#include <vector>

#include <gtest/gtest.h>

#include "engine/ProviderRegistry.h"
#include "engine/SampleBlock.h"
#include "engine/SampleBlockBuilder.h"

namespace test {

// One data point of a hand-built block: what its table entry says.
struct DataPoint {
  const char* name;  // may be null
  uint16_t type;     // IEC type code; 0 for an unknown type
  uint8_t size;      // element size; 0 for an unknown type
};

// The placement of the blocks of the provider that records dataPoint.
inline const Trace::SampleBlock::Placement& PlacementFor(const char* dataPoint) {
  const Trace::ProviderKind* kind = Trace::ProviderFor(dataPoint);
  static const Trace::SampleBlock::Placement kNone = {8, 8, 63};
  EXPECT_NE(kind, nullptr) << "no provider registered for " << dataPoint;
  return kind != nullptr ? kind->blocks : kNone;
}
// Blocks as the variable tracer places them, and as the drive tracer does.
inline const Trace::SampleBlock::Placement& VariableBlocks() { return PlacementFor("Task1:x"); }
inline const Trace::SampleBlock::Placement& DriveBlocks() { return PlacementFor("*DVX:Drive1:1"); }

// A block of rows rows of the data points; rows get their heads with row() and their values with
// value(), and sampleCount is all of them. Freed with the builder unless released.
class BlockBuilder {
 public:
  BlockBuilder(const Trace::SampleBlock::Placement& placement, const std::vector<DataPoint>& points, uint32_t rows,
               int64_t triggerTime = 0)
      : rows_(rows), triggerTime_(triggerTime) {
    std::vector<Trace::DataPointEntry> entries;
    for (const DataPoint& p : points) entries.push_back({p.name, p.type, p.size, 0});
    EXPECT_EQ(builder_.allocate(placement, entries.data(), static_cast<uint32_t>(entries.size()), rows), 0);
  }

  // Row i with its head; its values follow with value(). withTable false: the row points to no
  // table, as readers must skip.
  BlockBuilder& row(uint32_t i, uint32_t sios, int64_t epoch, bool withTable = true) {
    current_ = builder_.head(i, sios, epoch);
    if (!withTable) current_->dataPoints = nullptr;
    return *this;
  }
  // The value of data point k in the current row, its bytes as T holds them.
  template <typename T>
  BlockBuilder& value(uint32_t k, T v) {
    builder_.put(*current_, k, &v, sizeof v);
    return *this;
  }
  // The block with all its rows, for the configuration to take.
  Trace::SampleBlock* release() { return builder_.finish(nullptr, rows_, triggerTime_); }

 private:
  Trace::SampleBlockBuilder builder_;
  Trace::SampleRow* current_ = nullptr;
  uint32_t rows_;
  int64_t triggerTime_;
};

}  // namespace test

#endif
