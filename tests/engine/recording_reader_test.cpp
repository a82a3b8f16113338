#include "engine/RecordingReader.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include <sim/Controller.h>

#include "engine/ColumnLayout.h"
#include "persistence/CsvWriter.h"
#include "support/BlockBuilder.h"

namespace {

using rtapi::IecLoad;
using Trace::Column;
using Trace::ColumnLayout;
using Trace::DataPointEntry;
using Trace::DataPointTable;
using Trace::RecordingReader;
using Trace::SampleBlock;

class RecordingReaderTest : public ::testing::Test {
 protected:
  // One block of rows with the given times and entries; the values are left cleared.
  SampleBlock* Block(const std::vector<DataPointEntry>& entries, const std::vector<int64_t>& times,
                     uint32_t rowSize = 0) {
    const uint32_t count = static_cast<uint32_t>(entries.size());
    if (rowSize == 0) rowSize = ColumnLayout::RowSizeFor(entries.data(), count);
    DataPointTable* table = nullptr;
    SampleBlock* b =
        SampleBlock::Allocate(test::VariableBlocks(), static_cast<uint32_t>(times.size()), rowSize, count, &table);
    if (b == nullptr) return nullptr;
    if (count != 0) memcpy(table->entries(), entries.data(), count * sizeof(DataPointEntry));
    for (uint32_t i = 0; i < times.size(); ++i) {
      memset(b->row(i), 0, rowSize);
      b->row(i)->dataPoints = table;
      b->row(i)->epochTime = times[i];
    }
    b->sampleCount = static_cast<uint32_t>(times.size());
    blocks_.push_back(b);
    return b;
  }
  void TearDown() override {
    for (SampleBlock* b : blocks_) SampleBlock::Free(b);
  }

  sim::Controller controller_;
  std::vector<SampleBlock*> blocks_;
};

DataPointEntry Entry(const char* name, uint16_t type) { return {name, type, Trace::IecTypeElementSize(type), 0}; }

// 1 for a value handed over, 0 for none.
struct Seen {
  int operator()() const { return 0; }
  template <class T>
  int operator()(T) const {
    return 1;
  }
};

// Every way of reaching a column gives the same one, and none reaches past the row: a table that
// claims more entries than its rows hold gets columns without bytes from the first slot that
// does not fit on.
TEST_F(RecordingReaderTest, LayoutColumnAtAndWalkAgreeAndStopAtTheRow) {
  struct Case {
    const char* what;
    std::vector<DataPointEntry> entries;
    uint32_t rowSize;  // 0: the size the entries need
    std::vector<uint32_t> offsets;
    std::vector<uint32_t> bytes;
  };
  const Case cases[] = {
      {"BOOL and LREAL", {Entry("b", IEC_TYPE_BOOL), Entry("x", IEC_TYPE_LREAL)}, 0, {16, 20}, {16, 12}},
      {"unknown type keeps its slot", {Entry("u", 0), Entry("i", IEC_TYPE_INT)}, 0, {16, 20}, {8, 4}},
      {"table larger than the row",
       {Entry("a", IEC_TYPE_LREAL), Entry("b", IEC_TYPE_DINT), Entry("c", IEC_TYPE_LREAL), Entry("d", IEC_TYPE_BOOL)},
       32,
       {16, 24, 28, 0},
       {16, 8, 4, 0}},  // the third LREAL has only 4 of its 8 bytes in the row
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint32_t n = static_cast<uint32_t>(c.entries.size());
    std::vector<uint8_t> raw(DataPointTable::BytesFor(n));
    auto* table = reinterpret_cast<DataPointTable*>(raw.data());
    table->count = n;
    memcpy(table->entries(), c.entries.data(), n * sizeof(DataPointEntry));
    const uint32_t rowSize = c.rowSize != 0 ? c.rowSize : ColumnLayout::RowSizeFor(c.entries.data(), n);
    ColumnLayout layout;
    ASSERT_EQ(layout.prepare(table, rowSize), 0);
    ColumnLayout::Walk walk(*table, rowSize);
    for (uint32_t k = 0; k < n; ++k, walk.next()) {
      const Column at = ColumnLayout::ColumnAt(*table, rowSize, k);
      EXPECT_EQ(layout[k].offset, c.offsets[k]) << k;
      EXPECT_EQ(layout[k].bytes, c.bytes[k]) << k;
      EXPECT_EQ(at.offset, layout[k].offset) << k;
      EXPECT_EQ(at.bytes, layout[k].bytes) << k;
      ASSERT_FALSE(walk.done());
      EXPECT_EQ(walk->offset, layout[k].offset) << k;
      EXPECT_EQ(walk->bytes, layout[k].bytes) << k;
      // A walk resumed where this one stands goes on the same way.
      ColumnLayout::Walk resumed = ColumnLayout::Walk::Resume(*table, rowSize, k, walk.slotOffset());
      EXPECT_EQ(resumed->offset, walk->offset) << k;
      EXPECT_EQ(resumed->bytes, walk->bytes) << k;
    }
    EXPECT_TRUE(walk.done());
    EXPECT_EQ(ColumnLayout::ColumnAt(*table, rowSize, n).bytes, 0u) << "no column past the table";
  }
}

// Each reader's rule over the whole type table, on one slot whose bytes are all set: what the
// records object delivers as LREAL and what the CSV and chart-data writers write.
TEST_F(RecordingReaderTest, EveryTypeCodeReadsByEachReadersRule) {
  struct Case {
    uint32_t code;
    double lreal;
    const char* text;
  };
  const Case cases[] = {
      {0, 4294967295.0, ""},
      {1, 1.0, "1"},
      {2, -1.0, "-1"},
      {3, -1.0, "-1"},
      {4, -1.0, "-1"},
      {5, 255.0, "255"},
      {6, 65535.0, "65535"},
      {7, 4294967295.0, "4294967295"},
      {9, 4294967295.0, ""},
      {10, 4294967295.0, ""},
      {11, 4294967295.0, "4294967295"},
      {12, -1.0, "-1"},
      {13, 4294967295.0, "4294967295"},
      {15, 4294967295.0, ""},
      {16, 4294967295.0, "4294967295"},
      // BYTE and WORD: by their size as LREAL, from the whole slot word as text.
      {17, 255.0, "4294967295"},
      {18, 65535.0, "4294967295"},
      {19, 4294967295.0, "4294967295"},
      {20, 4294967295.0, ""},
      {21, 4294967295.0, ""},
      {22, 4294967295.0, ""},
      {23, 4294967295.0, ""},
      {24, 4294967295.0, ""},
      {999, 4294967295.0, ""},
  };
  uint8_t slot[8];
  memset(slot, 0xFF, sizeof slot);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(rtapi::IecValueAsLReal(c.code, slot), c.lreal);
    char text[Csv::kValueMax];
    EXPECT_EQ(std::string(text, Csv::FormatValue(text, slot, 8, c.code, '.')), c.text);
  }
  // The floats, with a value of their own.
  const float real = 1.5f;
  const double lreal = -2.25;
  memcpy(slot, &real, 4);
  EXPECT_EQ(rtapi::IecValueAsLReal(IEC_TYPE_REAL, slot), 1.5);
  memcpy(slot, &lreal, 8);
  EXPECT_EQ(rtapi::IecValueAsLReal(IEC_TYPE_LREAL, slot), -2.25);
}

// A value the row does not hold, because its table claims more than the row has, is read by no
// rule: the visitor gets nothing, and SampleBlock::value gives no address.
TEST_F(RecordingReaderTest, AValuePastTheRowIsNotRead) {
  SampleBlock* b =
      Block({Entry("a", IEC_TYPE_LREAL), Entry("b", IEC_TYPE_LREAL), Entry("c", IEC_TYPE_LREAL)}, {100, 200}, 32);
  ASSERT_NE(b, nullptr);
  const DataPointTable& table = *b->row(0)->dataPoints;
  const Column inside = ColumnLayout::ColumnAt(table, b->rowSize, 1);
  const Column past = ColumnLayout::ColumnAt(table, b->rowSize, 2);
  EXPECT_EQ(RecordingReader::Visit<rtapi::kRuleAsLReal>(*b->row(0), inside, Seen{}), 1);
  EXPECT_EQ(RecordingReader::Visit<rtapi::kRuleAsLReal>(*b->row(0), past, Seen{}), 0);
  EXPECT_NE(b->value(0, 1), nullptr);
  EXPECT_EQ(b->value(0, 2), nullptr);
}

// The row search finds what its definition says on rows in time order, equal times included,
// from every time stamp around and between the rows, for every read action; the guess that
// speeds it up never changes the row.
TEST_F(RecordingReaderTest, FindRowFindsTheDefinedRowForEveryTimeStamp) {
  std::vector<int64_t> times;
  for (int64_t i = 0; i < 300; ++i) times.push_back(1000 + 10 * i + i % 3);
  times[150] = times[149];  // an equal time
  times[151] = times[149];
  for (size_t i = 1; i < times.size(); ++i) ASSERT_LE(times[i - 1], times[i]);
  SampleBlock* b = Block({Entry("x", IEC_TYPE_DINT)}, times);
  ASSERT_NE(b, nullptr);
  for (uint64_t ts = 900; ts < 4200; ++ts) {
    int64_t above = -1, below = -1;
    for (size_t i = 0; i < times.size(); ++i) {
      if (above < 0 && static_cast<uint64_t>(times[i]) > ts) above = static_cast<int64_t>(i);
      if (static_cast<uint64_t>(times[i]) < ts) below = static_cast<int64_t>(i);
    }
    uint32_t found = 0;
    EXPECT_EQ(RecordingReader::FindRow(*b, 2, ts, found), above >= 0) << ts;
    if (above >= 0) {
      EXPECT_EQ(found, static_cast<uint32_t>(above)) << ts;
    }
    EXPECT_EQ(RecordingReader::FindRow(*b, 3, ts, found), below >= 0) << ts;
    if (below >= 0) {
      EXPECT_EQ(found, static_cast<uint32_t>(below)) << ts;
    }
  }
  uint32_t found = 7;
  EXPECT_TRUE(RecordingReader::FindRow(*b, 1, 0, found));
  EXPECT_EQ(found, 0u);
  EXPECT_TRUE(RecordingReader::FindRow(*b, 4, 0, found));
  EXPECT_EQ(found, 299u);
  EXPECT_FALSE(RecordingReader::FindRow(*b, 5, 0, found));
}

// Rows out of time order (a broken block) get the row that the binary search's window gives,
// whatever the guess from the first and last time would say.
TEST_F(RecordingReaderTest, FindRowKeepsTheBinarySearchOnRowsOutOfOrder) {
  std::vector<int64_t> times(100);
  for (size_t i = 0; i < times.size(); ++i) times[i] = 1000 + static_cast<int64_t>(i);
  times[50] = 5000;  // the first probe of the search sees a time above everything
  SampleBlock* b = Block({Entry("x", IEC_TYPE_DINT)}, times);
  ASSERT_NE(b, nullptr);
  uint32_t found = 0;
  // The window goes to [0, 51) at once: the first row above 1070 in it is row 50.
  ASSERT_TRUE(RecordingReader::FindRow(*b, 2, 1070, found));
  EXPECT_EQ(found, 50u);
}

// The search for rows in order finds FindRow's row on every kind of ordered rows (an even step,
// an uneven one, runs of equal times, one large gap, all times equal, times that are negative as
// signed numbers and so above all others unsigned), for every action and time stamp around them.
TEST_F(RecordingReaderTest, FindRowInOrderFindsWhatTheBinarySearchFinds) {
  struct Case {
    const char* what;
    std::vector<int64_t> times;
  };
  std::vector<Case> cases(7);
  cases[0].what = "even step";
  cases[1].what = "uneven step";
  cases[2].what = "runs of equal times";
  cases[3].what = "one gap";
  cases[4].what = "all equal";
  cases[5].what = "negative last";
  cases[6].what = "one row";
  for (int64_t i = 0; i < 400; ++i) {
    cases[0].times.push_back(1000 + 10 * i);
    cases[1].times.push_back(1000 + 10 * i + (i * i) % 9);
    cases[2].times.push_back(1000 + 10 * (i / 7));
    cases[3].times.push_back(i < 390 ? 1000 + i : 3000 + i);
    cases[4].times.push_back(2000);
    cases[5].times.push_back(i < 399 ? 1000 + 10 * i : -5);
  }
  cases[6].times = {1500};
  for (const Case& c : cases) {
    SampleBlock* b = Block({Entry("x", IEC_TYPE_DINT)}, c.times);
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(RecordingReader::RowsInOrder(*b)) << c.what;
    std::vector<uint64_t> stamps = {0, UINT64_MAX, static_cast<uint64_t>(-5), static_cast<uint64_t>(-6),
                                    static_cast<uint64_t>(-4)};
    for (uint64_t ts = 980; ts < 4420; ++ts) stamps.push_back(ts);
    for (uint64_t ts : stamps) {
      for (int32_t action = 0; action <= 5; ++action) {
        uint32_t binary = 7, inOrder = 7;
        const bool hasBinary = RecordingReader::FindRow(*b, action, ts, binary);
        EXPECT_EQ(RecordingReader::FindRowInOrder(*b, action, ts, inOrder), hasBinary) << c.what << " " << ts;
        if (hasBinary) {
          EXPECT_EQ(inOrder, binary) << c.what << " action " << action << " from " << ts;
        }
      }
    }
  }
}

// The search that remembers blocks: rows out of order keep the binary search's row, and a block
// released and followed by another at the same address (an activation's next recording) is
// checked again: the one in order before does not make the one out of order after searched as
// if it were in order.
TEST_F(RecordingReaderTest, RowSearchChecksEachBlockForOrder) {
  const uint32_t n = 1000;
  std::vector<int64_t> ordered(n), broken(n);
  for (uint32_t i = 0; i < n; ++i) ordered[i] = broken[i] = 1000 + i;
  broken[n / 2] = 9000;  // the first probe of the binary search sees a time above everything
  RecordingReader::RowSearch search;
  auto agree = [&](const SampleBlock& b, const char* what) {
    for (uint64_t ts = 990; ts < 2010; ++ts) {
      for (int32_t action : {1, 2, 3, 4}) {
        uint32_t expect = 7, found = 7;
        const bool has = RecordingReader::FindRow(b, action, ts, expect);
        ASSERT_EQ(search.find(b, action, ts, found), has) << what << " " << ts;
        if (has) {
          ASSERT_EQ(found, expect) << what << " action " << action << " from " << ts;
        }
      }
    }
  };
  SampleBlock* first = Block({Entry("x", IEC_TYPE_DINT)}, ordered);
  ASSERT_NE(first, nullptr);
  agree(*first, "in order");
  const void* address = first;
  blocks_.pop_back();
  SampleBlock::Free(first);
  SampleBlock* second = Block({Entry("x", IEC_TYPE_DINT)}, broken);
  ASSERT_NE(second, nullptr);
  ASSERT_FALSE(RecordingReader::RowsInOrder(*second));
  agree(*second, second == address ? "out of order, at the same address" : "out of order");
  uint32_t found = 0;
  // The window goes to [0, 501) at once: the first row above 1700 in it is row 500.
  ASSERT_TRUE(search.find(*second, 2, 1700, found));
  EXPECT_EQ(found, n / 2);
}

}  // namespace
