#include "engine/SampleBlock.h"

#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include <sim/Controller.h>

#include "engine/SampleBlockBuilder.h"
#include "support/BlockBuilder.h"
#include "support/StatusExpect.h"

namespace {

using Trace::DataPointEntry;
using Trace::DataPointTable;
using Trace::SampleBlock;
using Placement = SampleBlock::Placement;

DataPointEntry Entry(const char* name, uint16_t type) { return {name, type, Trace::IecTypeElementSize(type), 0}; }

// A row is 16 bytes plus its slots, rounded up to a multiple of 8; a slot has 4 bytes, or 8 for
// the 8-byte types. BOOL and LREAL give 16 + 4 + 8 = 28, so 32. The LREAL then sits at 20, which
// is not 8-byte aligned, so a value must not be read through a double pointer.
TEST(SampleBlockTest, SlotRuleGivesRowSizesAndValueOffsets) {
  struct Case {
    std::vector<DataPointEntry> entries;
    uint32_t rowSize;
    std::vector<uint32_t> offsets;
  };
  const Case cases[] = {
      {{}, 16, {}},
      {{Entry("b", IEC_TYPE_BOOL)}, 24, {16}},
      {{Entry("b", IEC_TYPE_BOOL), Entry("x", IEC_TYPE_LREAL)}, 32, {16, 20}},
      // An unknown type still takes a 4-byte slot.
      {{Entry("u", IEC_TYPE_UNKNOWN), Entry("i", IEC_TYPE_INT), Entry("l", IEC_TYPE_LINT)}, 32, {16, 20, 24}},
      {{Entry("s", IEC_TYPE_SINT), Entry("w", IEC_TYPE_WORD), Entry("d", IEC_TYPE_DINT)}, 32, {16, 20, 24}},
      {{Entry(nullptr, IEC_TYPE_REAL)}, 24, {16}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entries.size());
    EXPECT_EQ(SampleBlock::RowSizeFor(c.entries.data(), static_cast<uint32_t>(c.entries.size())), c.rowSize);
    std::vector<uint8_t> raw(DataPointTable::BytesFor(static_cast<uint32_t>(c.entries.size())));
    auto* table = reinterpret_cast<DataPointTable*>(raw.data());
    table->count = static_cast<uint32_t>(c.entries.size());
    // data() of an empty vector may be null, which memcpy must not get even for zero bytes.
    if (!c.entries.empty()) memcpy(table->entries(), c.entries.data(), c.entries.size() * sizeof(DataPointEntry));
    for (uint32_t k = 0; k < c.offsets.size(); ++k) EXPECT_EQ(table->valueOffset(k), c.offsets[k]) << k;
    // The index one past the last entry yields null, also for the table with no entries.
    EXPECT_EQ(table->entry(table->count), nullptr);
  }
}

TEST(SampleBlockTest, ElementSizesPerIecCode) {
  // The index is the type code; 0 is the answer for a code without a size, as for the huge code
  // below.
  const uint8_t expected[25] = {0, 1, 1, 2, 4, 1, 2, 4, 4, 0, 8, 4, 4, 4, 8, 0, 4, 1, 2, 4, 8, 0, 0, 8, 0};
  for (uint32_t code = 0; code < 25; ++code) EXPECT_EQ(Trace::IecTypeElementSize(code), expected[code]) << code;
  EXPECT_EQ(Trace::IecTypeElementSize(0xFFFFFFFFu), 0);
}

class SampleBlockHeapTest : public ::testing::Test {
 protected:
  sim::Controller controller_;
};

TEST_F(SampleBlockHeapTest, AllocationSizesAndPlacement) {
  // As the providers register them: the variable tracer's rows on multiples of 8 with room by
  // the table's entries, the drive tracer's on multiples of 16 with a fixed room.
  const Placement& variables = test::VariableBlocks();
  const Placement& drive = test::DriveBlocks();
  EXPECT_EQ(SampleBlock::AllocationSize(variables, 10, 32, 2), (320u + 16 + 63) & ~15u);
  EXPECT_EQ(SampleBlock::AllocationSize(drive, 10, 32, 10), (320u + 142) & ~15u);
  EXPECT_EQ(SampleBlock::AllocationSize(variables, 0x10000000, 64, 1), 0u);  // beyond 2 GiB

  for (const Placement* placement : {&variables, &drive}) {
    const Placement& layout = *placement;
    const uint32_t align = placement == &variables ? 8 : 16;
    const uint32_t entries = placement == &variables ? 3 : 10;
    DataPointTable* table = nullptr;
    SampleBlock* block = SampleBlock::Allocate(layout, 7, 32, entries, &table);
    ASSERT_NE(block, nullptr);
    const auto base = reinterpret_cast<uintptr_t>(block);
    const auto rows = reinterpret_cast<uintptr_t>(block->rows);
    EXPECT_GE(rows, base + sizeof(SampleBlock));
    EXPECT_LT(rows, base + sizeof(SampleBlock) + align);
    EXPECT_EQ(rows % align, 0u);
    EXPECT_EQ(block->next, nullptr);
    EXPECT_EQ(block->provider, nullptr);
    EXPECT_EQ(block->sampleCount, 0u);
    EXPECT_EQ(block->rowSize, 32u);
    EXPECT_EQ(block->triggerTime, 0);
    EXPECT_EQ(block->reserved, 0u);
    ASSERT_EQ(reinterpret_cast<uint8_t*>(table), block->rows + 7 * 32);
    EXPECT_EQ(table->count, entries);
    for (uint32_t k = 0; k < entries; ++k) EXPECT_EQ(table->entries()[k].name, nullptr);
    const auto end = reinterpret_cast<uintptr_t>(table) + DataPointTable::BytesFor(entries);
    EXPECT_LE(end, base + SampleBlock::AllocationSize(layout, 7, 32, entries));
    SampleBlock::Free(block);
  }

  // A table larger than the drive tracer's reserve is refused, not written past the block; row
  // sizes must be multiples of 8.
  EXPECT_EQ(SampleBlock::Allocate(drive, 7, 32, 12, nullptr), nullptr);
  EXPECT_EQ(SampleBlock::Allocate(variables, 1, 20, 1, nullptr), nullptr);
  EXPECT_EQ(SampleBlock::Allocate(variables, 1, 0, 1, nullptr), nullptr);
  // Rows aligned to less than 8, or to no power of 2, cannot hold their 8-byte fields.
  EXPECT_EQ(SampleBlock::Allocate(Placement{4, 8, 63}, 1, 24, 1, nullptr), nullptr);
  EXPECT_EQ(SampleBlock::Allocate(Placement{24, 8, 63}, 1, 24, 1, nullptr), nullptr);

  controller_.heap().failNth(1);
  DataPointTable* table = reinterpret_cast<DataPointTable*>(1);
  EXPECT_EQ(SampleBlock::Allocate(variables, 4, 24, 1, &table), nullptr);
  EXPECT_EQ(table, nullptr);
}

TEST_F(SampleBlockHeapTest, ReaderFindsValuesAndRefusesWhatIsNotThere) {
  test::BlockBuilder built(test::VariableBlocks(),
                           {{"flag", IEC_TYPE_BOOL, 1}, {nullptr, IEC_TYPE_UNKNOWN, 0}, {"pos", IEC_TYPE_LREAL, 8}}, 3);
  for (uint32_t i = 0; i < 3; ++i) {
    built.row(i, 1000 * i, 5000000 + 1000 * i)
        .value(0, static_cast<uint8_t>(i & 1))
        .value(1, 0xA0A0A0A0u + i)
        .value(2, 1.5 * i);
  }
  SampleBlock* block = built.release();
  ASSERT_NE(block, nullptr);
  ASSERT_EQ(block->rowSize, 32u);
  const DataPointTable* table = block->row(0)->dataPoints;
  ASSERT_NE(table, nullptr);

  EXPECT_EQ(block->dataPoints(), table);
  const DataPointEntry* entry = nullptr;
  const uint8_t* v = block->value(2, 2, &entry);
  ASSERT_NE(v, nullptr);
  ASSERT_NE(entry, nullptr);
  EXPECT_STREQ(entry->name, "pos");
  EXPECT_EQ(entry->iecType, IEC_TYPE_LREAL);
  double pos = 0;
  memcpy(&pos, v, 8);
  EXPECT_EQ(pos, 3.0);
  v = block->value(1, 1, &entry);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(entry->name, nullptr);
  uint32_t unknown = 0;
  memcpy(&unknown, v, 4);
  EXPECT_EQ(unknown, 0xA0A0A0A1u);

  EXPECT_EQ(block->value(0, 3, &entry), nullptr);  // index at the table's count
  EXPECT_EQ(entry, nullptr);
  EXPECT_EQ(block->value(3, 0), nullptr);  // beyond the rows
  block->row(1)->dataPoints = nullptr;
  EXPECT_EQ(block->value(1, 0), nullptr);  // a row without table
  block->sampleCount = 0;
  EXPECT_EQ(block->dataPoints(), nullptr);
  EXPECT_EQ(block->value(0, 0), nullptr);
  SampleBlock::Free(block);
}

TEST_F(SampleBlockHeapTest, FreeListReleasesEveryBlock) {
  const int64_t before = controller_.heap().blocksInUse();
  SampleBlock* head = nullptr;
  for (int i = 0; i < 3; ++i) {
    SampleBlock* block = SampleBlock::Allocate(test::DriveBlocks(), 2, 24, 2, nullptr);
    ASSERT_NE(block, nullptr);
    block->next = head;
    head = block;
  }
  EXPECT_EQ(controller_.heap().blocksInUse(), before + 3);
  SampleBlock::FreeList(head);
  SampleBlock::FreeList(nullptr);
  EXPECT_EQ(controller_.heap().blocksInUse(), before);
}

// The write side: the table as given, the rows sized and the values placed by the slot rule,
// the header filled when the block is handed over, and a block not handed over freed.
TEST_F(SampleBlockHeapTest, BuilderPlacesTableRowsAndValuesByTheSlotRule) {
  const int64_t before = controller_.heap().blocksInUse();
  const DataPointEntry entries[] = {Entry("flag", IEC_TYPE_BOOL), Entry(nullptr, IEC_TYPE_UNKNOWN),
                                    Entry("pos", IEC_TYPE_LREAL), Entry("count", IEC_TYPE_INT)};
  for (const Placement* placement : {&test::VariableBlocks(), &test::DriveBlocks()}) {
    Trace::SampleBlockBuilder builder;
    ASSERT_EQ(builder.allocate(*placement, entries, 4, 5), 0);
    ASSERT_TRUE(builder.holdsBlock());
    EXPECT_EQ(builder.rowSize(), 40u);  // 16 + 4 + 4 + 8 + 4, rounded up to 8
    EXPECT_EQ(builder.block()->rows + 5 * 40, reinterpret_cast<const uint8_t*>(builder.table()));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(builder.block()->rows) % placement->rowAlignment, 0u);
    ASSERT_EQ(builder.table()->count, 4u);
    EXPECT_EQ(memcmp(builder.table()->entries(), entries, sizeof entries), 0);
    for (uint32_t i = 0; i < 3; ++i) {
      Trace::SampleRow* row = builder.head(i, 7 + i, 1000 + i);
      const int16_t count = static_cast<int16_t>(-1 - static_cast<int>(i));
      const double pos = 0.5 * i;
      builder.put(*row, 3, &count, sizeof count);
      builder.put(*row, 2, &pos, sizeof pos);
      EXPECT_EQ(builder.valueAt(*row, 0) - reinterpret_cast<uint8_t*>(row), 16);
      EXPECT_EQ(builder.valueAt(*row, 3) - reinterpret_cast<uint8_t*>(row), 32);
    }
    SampleBlock* block = builder.finish(nullptr, 3, 1001);
    EXPECT_FALSE(builder.holdsBlock());
    EXPECT_EQ(builder.finish(nullptr, 3, 0), nullptr);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->sampleCount, 3u);
    EXPECT_EQ(block->triggerTime, 1001);
    EXPECT_EQ(block->next, nullptr);
    for (uint32_t i = 0; i < 3; ++i) {
      EXPECT_EQ(block->row(i)->siosTimeUsec, 7 + i);
      EXPECT_EQ(block->row(i)->epochTime, 1000 + i);
      int16_t count = 0;
      double pos = -1;
      memcpy(&count, block->value(i, 3), sizeof count);
      memcpy(&pos, block->value(i, 2), sizeof pos);
      EXPECT_EQ(count, -1 - static_cast<int>(i));
      EXPECT_EQ(pos, 0.5 * i);
    }
    SampleBlock::Free(block);

    ASSERT_EQ(builder.allocate(*placement, entries, 4, 2), 0);  // dropped with the builder
  }
  {
    Trace::SampleBlockBuilder builder;
    controller_.heap().failNth(1);
    EXPECT_STATUS(builder.allocate(test::VariableBlocks(), entries, 4, 2), OVTRACE_E_NO_MEMORY);
    EXPECT_FALSE(builder.holdsBlock());
    EXPECT_EQ(builder.finish(nullptr, 2, 0), nullptr);
    // The drive tracer's fixed room holds the 10 entries a drive channel has, not 20.
    std::vector<DataPointEntry> many(20, Entry("x", IEC_TYPE_DINT));
    EXPECT_EQ(builder.allocate(test::DriveBlocks(), many.data(), 10, 1), 0);
    EXPECT_STATUS(builder.allocate(test::DriveBlocks(), many.data(), 20, 1), OVTRACE_E_NO_MEMORY);
  }
  EXPECT_EQ(controller_.heap().blocksInUse(), before);
}

// Whole rows copied from a source in one pass, for every width the specialised copies cover and
// for one past them (the general copy): each row's values are the next bytes of the source,
// its head what the head function wrote, in row order, and nothing beyond the block is touched.
TEST_F(SampleBlockHeapTest, BuilderCopiesWholeRowsOfEveryWidth) {
  constexpr uint32_t kRows = 7;
  for (uint32_t width = 4; width <= Trace::SampleBlockBuilder::kMaxCopiedRow + 4; width += 4) {
    SCOPED_TRACE(width);
    std::vector<DataPointEntry> entries(width / 8, Entry("lreal", IEC_TYPE_LREAL));
    if (width % 8 != 0) entries.push_back(Entry("dint", IEC_TYPE_DINT));
    std::vector<uint8_t> source(kRows * width + 1);
    for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 13 + width);
    Trace::SampleBlockBuilder builder;
    ASSERT_EQ(builder.allocate(test::VariableBlocks(), entries.data(), static_cast<uint32_t>(entries.size()), kRows),
              0);
    const uint8_t* end =
        builder.copyRows(kRows, source.data() + 1, width, [next = 0u](uint32_t i, Trace::SampleRow& row) mutable {
          row.siosTimeUsec = 100 + i;
          row.epochTime = 1000 + next++;
        });
    EXPECT_EQ(end, source.data() + 1 + kRows * width);
    const DataPointTable* table = builder.table();
    SampleBlock* block = builder.finish(nullptr, kRows, 0);
    ASSERT_NE(block, nullptr);
    for (uint32_t i = 0; i < kRows; ++i) {
      EXPECT_EQ(block->row(i)->siosTimeUsec, 100 + i);
      EXPECT_EQ(block->row(i)->epochTime, 1000 + i);
      EXPECT_EQ(block->row(i)->dataPoints, table);
      EXPECT_EQ(memcmp(block->row(i)->values(), source.data() + 1 + i * width, width), 0) << "row " << i;
    }
    SampleBlock::Free(block);
  }
}

}  // namespace
