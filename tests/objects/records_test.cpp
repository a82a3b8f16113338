// The trace records object "NewTraceRecord" through the object host's plain view: its
// declaration, property reads, historical-data iterators and GetRecordedDataArray over sample
// blocks of a configuration handed over with OvHdaRecs::ExchangeTraceObject, the exchange's
// reference semantics, a read racing an exchange that frees the previous configuration, and heap
// failures. The library's classes are used only to build sample blocks and configurations.
#include <string.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ObjectsFixture.h"
#include "engine/ColumnLayout.h"
#include "engine/SampleBlock.h"
#include "engine/TraceConfig.h"
#include "objects/OvHdaRecs.h"
#include "support/BlockBuilder.h"
#include "support/FaultLoop.h"
#include "support/StatusExpect.h"

namespace {

using objects_test::ObjectsFixture;
using test::BlockBuilder;
using test::DataPoint;
using Trace::SampleBlock;

// Statuses are compared as signed 32-bit integers, so codes with the top bit set are cast and
// become negative. A check for failure must therefore compare with the exact code and not test for
// a positive number.
constexpr int32_t kOk = 0;
// Expected when the point's name is accepted but no row answers the read: nothing recorded, an
// index past the recorded points, or no row beyond the given time.
constexpr int32_t kNoValue = static_cast<int32_t>(0x81600102u);
constexpr int32_t kArguments = static_cast<int32_t>(0x816000CBu);
constexpr int32_t kUnknownMember = static_cast<int32_t>(0x816000FBu);
constexpr int32_t kUnknownMethod = static_cast<int32_t>(0x816000FFu);
constexpr int32_t kNotSupported = static_cast<int32_t>(0x816000D0u);
// Expected when a row does match by time but carries no data point table, so there is no slot to
// take a value from.
constexpr int32_t kNoSlot = static_cast<int32_t>(0xC16000C9u);
constexpr int32_t kHostResult = static_cast<int32_t>(0xC16000CAu);

// Default trigger time of built blocks. Several tests place their rows at small offsets from it,
// so that a trigger time and a row time can be told apart in a result.
constexpr int64_t kTrigger = 1718000000000000;

// One DINT data point whose value is its row number, at the given times.
SampleBlock* CountingBlock(const char* name, const std::vector<int64_t>& times) {
  BlockBuilder b(test::VariableBlocks(), {{name, 4, 4}}, static_cast<uint32_t>(times.size()), kTrigger);
  for (uint32_t i = 0; i < times.size(); ++i) b.row(i, i, times[i]).value(0, static_cast<int32_t>(i));
  return b.release();
}

// Outcome of one array call, copied out of the host's containers. The counts are kept apart from
// the vectors, so a test can check the container's own count even when the call failed.
struct ArrayResult {
  int32_t status = 0;
  std::vector<double> values;
  std::vector<uint64_t> times;
  uint32_t valueCount = 0;
  uint32_t timeCount = 0;
};

// Fixture that wraps the host's calls so that containers and iterators are freed in one place.
// Tests hand over a configuration with Hand() and then look at it only through the object from
// rec().
class RecordsTest : public ObjectsFixture {
 protected:
  void TearDown() override {
    if (started_) {
      // The object's reference is dropped first, then the references the test kept, and only then
      // does the base fixture shut down. A configuration left in place would otherwise outlive the
      // test that made it.
      OvHdaRecs::ExchangeTraceObject(nullptr);
      for (TraceConfig* c : configs_) c->release();
      configs_.clear();
    }
    ObjectsFixture::TearDown();
  }

  // A configuration holding the blocks in order, handed to the records object; the test keeps
  // its creator's reference until teardown.
  TraceConfig* Hand(std::vector<SampleBlock*> blocks, bool exchange = true) {
    TraceConfig* c = TraceConfig::CreateObject("records");
    EXPECT_NE(c, nullptr);
    if (c == nullptr) return nullptr;
    // The blocks belong to the configuration from here on; callers pass released blocks and do not
    // free them.
    for (SampleBlock* b : blocks) c->addSampleBlock(b);
    // Recorded before the exchange, so teardown gives back the creator's reference whatever the
    // test does next.
    configs_.push_back(c);
    if (exchange) OvHdaRecs::ExchangeTraceObject(c);
    return c;
  }

  // A function that returns a value cannot use ASSERT, so a missing object is only reported here.
  // Tests that dereference the result check it again themselves.
  ovix_instance_base_t* rec() {
    ovix_instance_base_t* r = recordsObject();
    EXPECT_NE(r, nullptr);
    return r;
  }

  int32_t GetText(const char* name, std::string& text) {
    ovix_var_container_t out = sim::ObjectHost::empty();
    const int32_t s = sim::ObjectHost::getVal(rec(), name, out);
    // The fallback text keeps a container that holds no string apart from an empty string, which
    // is a valid answer for a point that is not recorded.
    text = sim::ObjectHost::readString(out).value_or("<not a string>");
    host().free(out);
    return s;
  }

  int64_t TriggerTime() {
    ovix_var_container_t out = sim::ObjectHost::empty();
    EXPECT_STATUS(sim::ObjectHost::getVal(rec(), "TriggerTime", out), kOk);
    EXPECT_EQ(out.type, OVIX_TYPE_LINT);
    // The fallback is -1 because 0 is a valid answer: it is what the object gives when it holds no
    // configuration.
    const int64_t t = sim::ObjectHost::readInteger(out).value_or(-1);
    host().free(out);
    return t;
  }

  // One iterator read; value is NaN when the container holds no LREAL.
  int32_t Read(const char* iterName, int32_t action, uint64_t& ts, double& value) {
    // Each call makes and deletes its own iterator, so a result depends only on the action and on
    // ts. On entry ts is the time to search from; on return it is the time of the row found.
    ovix_hda_iter_base_t* it = nullptr;
    EXPECT_STATUS(sim::ObjectHost::createIterator(rec(), iterName, it), kOk);
    if (it == nullptr) return -1;
    ovix_var_container_t out = sim::ObjectHost::empty();
    const int32_t s = sim::ObjectHost::readHda(it, action, ts, out);
    // NaN compares unequal to every number, so a read that delivers no LREAL fails a later value
    // check and cannot pass as 0.
    value = sim::ObjectHost::readLReal(out).value_or(__builtin_nan(""));
    if (s == kNoValue) {
      EXPECT_EQ(out.type, OVIX_TYPE_EMPTY);
    }
    host().free(out);
    sim::ObjectHost::deleteIterator(it);
    return s;
  }

  // Calls the method with arguments that may be deliberately wrong in type, shape or number. It
  // takes over the name and count containers and frees them with the rest, so callers can build
  // them in the call itself.
  ArrayResult GetArray(ovix_var_container_t name, ovix_var_container_t maxReadCount, int64_t above, size_t inCount = 3,
                       size_t outCount = 2, const char* method = "GetRecordedDataArray") {
    std::vector<ovix_var_container_t> in = {name, maxReadCount, host().makeInteger(OVIX_TYPE_LINT, above)};
    // An inCount of 2 drops the time stamp argument, and 4 appends an empty container.
    in.resize(inCount, sim::ObjectHost::empty());
    std::vector<ovix_var_container_t> out;
    ArrayResult r;
    r.status = sim::ObjectHost::invoke(rec(), method, in, out, outCount);
    // The outputs are read only when there are exactly two; for other output counts just the
    // status is reported.
    if (out.size() == 2) {
      r.valueCount = out[0].count;
      r.timeCount = out[1].count;
      if (auto v = sim::ObjectHost::readLRealArray(out[0])) r.values = *v;
      // The elements are reached through an untyped pointer, so type, array flag and pointer are
      // checked before the cast. They are copied because the containers are freed before the
      // return.
      if (out[1].type == OVIX_TYPE_ULINT && (out[1].flags & OVIX_FLAG_ARRAY) != 0 && out[1].value.elements != nullptr) {
        const auto* e = static_cast<const uint64_t*>(out[1].value.elements);
        r.times.assign(e, e + out[1].count);
      }
    }
    host().free(in);
    host().free(out);
    return r;
  }
  // Short form for the ordinary case: a string name, a UINT count and the default numbers of
  // arguments.
  ArrayResult GetArray(const char* name, int64_t maxReadCount, int64_t above) {
    return GetArray(host().makeString(name), host().makeInteger(OVIX_TYPE_UINT, maxReadCount), above);
  }

  // Each entry stands for one creator's reference that TearDown releases.
  std::vector<TraceConfig*> configs_;
};

// ---- Declaration --------------------------------------------------------------------------

TEST_F(RecordsTest, PublishedWithTheTraceHdaRecsDeclarationInOrder) {
  ovix_instance_base_t* r = rec();
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->category, "pavo/Orvane/Trace");
  const ovix_typedecl_base_t* decl = sim::ObjectHost::type(r);
  ASSERT_NE(decl, nullptr);
  EXPECT_STREQ(decl->name, "TraceHdaRecs");
  EXPECT_EQ(sim::ObjectHost::attr(decl, OVIX_ATTR_CLASSIFIER), 32);
  const auto members = sim::ObjectHost::members(decl);
  // 32 pairs of name and value make 64 members; the method at index 64 and the trigger time at 65
  // complete the 66. Within the pairs, number n sits at 2(n-1) and the index after it, so pair 3
  // is at 4 and 5.
  ASSERT_EQ(members.size(), 66u);
  for (int n = 1; n <= 32; ++n) {
    const ovix_typedecl_base_t* name = members[2 * (n - 1)];
    const ovix_typedecl_base_t* value = members[2 * (n - 1) + 1];
    EXPECT_EQ(std::string(name->name), "RecordedDataPointName" + std::to_string(n));
    EXPECT_EQ(std::string(value->name), "RecordedDataPoint" + std::to_string(n));
    EXPECT_EQ(sim::ObjectHost::attr(name, OVIX_ATTR_CLASSIFIER), 40);
    EXPECT_EQ(sim::ObjectHost::attr(name, OVIX_ATTR_HDA), 0);
    // Within a pair only the value member carries the historical-data attribute, which matches how
    // the two are read: names as properties, values through iterators.
    EXPECT_EQ(sim::ObjectHost::attr(value, OVIX_ATTR_HDA), 1);
    // The base field holds the address of the elementary type's declaration as an integer, so this
    // checks identity with the host's own declaration and not just an equal type name.
    EXPECT_EQ(name->base, reinterpret_cast<uintptr_t>(sim::ObjectHost::elementaryDecl(OVIX_TYPE_STRING)));
    EXPECT_EQ(value->base, reinterpret_cast<uintptr_t>(sim::ObjectHost::elementaryDecl(OVIX_TYPE_LREAL)));
    EXPECT_EQ(name->parent, decl);
  }
  const ovix_typedecl_base_t* method = members[64];
  EXPECT_STREQ(method->name, "GetRecordedDataArray");
  EXPECT_EQ(sim::ObjectHost::attr(method, OVIX_ATTR_CLASSIFIER), 33);
  const auto args = sim::ObjectHost::members(method);
  ASSERT_EQ(args.size(), 5u);
  const char* const names[5] = {"DataPointName", "MaxReadCount", "AboveTimestamp", "DataValues", "TimeValues"};
  const uint32_t types[5] = {OVIX_TYPE_STRING, OVIX_TYPE_UINT, OVIX_TYPE_LINT, OVIX_TYPE_LREAL, OVIX_TYPE_ULINT};
  for (int i = 0; i < 5; ++i) {
    EXPECT_STREQ(args[i]->name, names[i]);
    EXPECT_EQ(args[i]->parent, method);
    EXPECT_EQ(args[i]->base, reinterpret_cast<uintptr_t>(sim::ObjectHost::elementaryDecl(types[i]))) << names[i];
    // The first three arguments are inputs and the last two are outputs. The same split decides
    // the classifier and the element count below, where inputs are scalars with count 0.
    EXPECT_EQ(sim::ObjectHost::attr(args[i], OVIX_ATTR_DIRECTION), i < 3 ? 1 : 2) << names[i];
    EXPECT_EQ(sim::ObjectHost::attr(args[i], OVIX_ATTR_CLASSIFIER), i < 3 ? 44 : 46) << names[i];
    EXPECT_EQ(sim::ObjectHost::attr(args[i], OVIX_ATTR_ELEMENT_COUNT), i < 3 ? 0 : 8192) << names[i];
  }
  EXPECT_STREQ(members[65]->name, "TriggerTime");
  EXPECT_EQ(members[65]->base, reinterpret_cast<uintptr_t>(sim::ObjectHost::elementaryDecl(OVIX_TYPE_LINT)));
}

// ---- Before any activation ------------------------------------------------------------------

TEST_F(RecordsTest, BeforeAnyActivationNothingIsRecorded) {
  // Without a configuration the plain properties still answer with kOk and neutral values, 0 and
  // empty text, while reads of values report that there is none.
  EXPECT_EQ(TriggerTime(), 0);
  std::string text;
  EXPECT_STATUS(GetText("RecordedDataPointName1", text), kOk);
  EXPECT_EQ(text, "");
  for (int32_t action = 1; action <= 4; ++action) {
    uint64_t ts = 5;
    double v = 0;
    EXPECT_STATUS(Read("RecordedDataPoint1", action, ts, v), kNoValue) << action;
  }
  const ArrayResult a = GetArray("RecordedDataPoint1", 10, 0);
  EXPECT_STATUS(a.status, kNoValue);
  EXPECT_EQ(a.valueCount, 0u);
  // An indexed name is valid even with nothing recorded, but a name that is no indexed form must
  // match a recorded point, and here there is none.
  EXPECT_STATUS(GetArray("gVar", 10, 0).status, kUnknownMember);
}

// ---- Properties -------------------------------------------------------------------------------

TEST_F(RecordsTest, AbsoluteIndexRunsOverTheCountingBlocksInListOrder) {
  BlockBuilder vars(test::VariableBlocks(), {{"a", 4, 4}, {"b", 8, 4}, {"c", 14, 8}}, 2, kTrigger);
  vars.row(0, 0, kTrigger).value(0, int32_t{1}).value(1, 2.0f).value(2, 3.0);
  vars.row(1, 1, kTrigger + 10).value(0, int32_t{4}).value(1, 5.0f).value(2, 6.0);
  // Blocks that do not count: no rows, and a first row without a table.
  BlockBuilder none(test::VariableBlocks(), {{"x", 4, 4}}, 0, kTrigger);
  BlockBuilder noTable(test::VariableBlocks(), {{"y", 4, 4}}, 1, kTrigger);
  noTable.row(0, 0, kTrigger, false);
  BlockBuilder drive(test::DriveBlocks(), {{"*DVX:1.p1", 4, 4}, {"*DVX:1.p2", 6, 2}}, 3, kTrigger - 5);
  drive.row(0, 0, kTrigger - 100).value(0, int32_t{-7}).value(1, uint16_t{100});
  drive.row(1, 1, kTrigger).value(0, int32_t{-8}).value(1, uint16_t{200});
  drive.row(2, 2, kTrigger + 100).value(0, int32_t{-9}).value(1, uint16_t{300});
  BlockBuilder unnamed(test::DriveBlocks(), {{nullptr, 4, 4}}, 1, kTrigger);
  unnamed.row(0, 0, kTrigger).value(0, int32_t{0});
  Hand({vars.release(), none.release(), noTable.release(), drive.release(), unnamed.release()});

  const char* const expected[7] = {"a", "b", "c", "*DVX:1.p1", "*DVX:1.p2", "", ""};
  for (int n = 1; n <= 7; ++n) {
    std::string text;
    EXPECT_STATUS(GetText(("RecordedDataPointName" + std::to_string(n)).c_str(), text), kOk) << n;
    EXPECT_EQ(text, expected[n - 1]) << n;
  }
  uint64_t ts = 0;
  double v = 0;
  EXPECT_STATUS(Read("RecordedDataPoint5", OVIX_READ_HDA_FIRST, ts, v), kOk);
  EXPECT_EQ(ts, static_cast<uint64_t>(kTrigger - 100));
  EXPECT_EQ(v, 100.0);
  EXPECT_STATUS(Read("RecordedDataPoint5", OVIX_READ_HDA_LAST, ts, v), kOk);
  EXPECT_EQ(v, 300.0);
  EXPECT_STATUS(Read("RecordedDataPoint3", OVIX_READ_HDA_LAST, ts, v), kOk);
  EXPECT_EQ(v, 6.0);
  EXPECT_EQ(ts, static_cast<uint64_t>(kTrigger + 10));
  EXPECT_STATUS(Read("RecordedDataPoint7", OVIX_READ_HDA_FIRST, ts, v), kNoValue);
  // The configuration's trigger time: the earliest non-zero trigger of its blocks.
  EXPECT_EQ(TriggerTime(), kTrigger - 5);
  // Name texts are the recorded names; an unnamed entry is found only by its index.
  EXPECT_STATUS(GetArray("*DVX:1.p2", 10, 0).status, kOk);
}

TEST_F(RecordsTest, PropertyNamesAndWrites) {
  Hand({CountingBlock("a", {1, 2})});
  std::string text;
  // A value member is known to iterators but cannot be read as a property; that gives the same
  // status as an unknown name.
  EXPECT_STATUS(GetText("RecordedDataPoint1", text), kUnknownMember);
  EXPECT_STATUS(GetText("Unknown", text), kUnknownMember);
  EXPECT_STATUS(GetText("RecordedDataPointName0", text), kUnknownMember);
  EXPECT_STATUS(GetText("RecordedDataPointName", text), kUnknownMember);
  // The number is not limited to the 32 declared members: 99 gives an empty text with kOk. Zero or
  // a missing number makes the name unknown, and a leading zero is accepted, so 01 means 1.
  EXPECT_STATUS(GetText("RecordedDataPointName99", text), kOk);
  EXPECT_EQ(text, "");
  EXPECT_STATUS(GetText("RecordedDataPointName01", text), kOk);
  EXPECT_EQ(text, "a");
  ovix_var_container_t v = host().makeInteger(OVIX_TYPE_LINT, 5);
  // Writes are refused with one status for known and unknown names alike, so the name does not
  // matter here. The trigger time read afterwards shows that nothing was changed.
  for (const char* name : {"TriggerTime", "RecordedDataPointName1", "RecordedDataPoint1", "Unknown"})
    EXPECT_STATUS(sim::ObjectHost::setVal(rec(), name, v), kNotSupported) << name;
  host().free(v);
  EXPECT_EQ(TriggerTime(), kTrigger);
}

// ---- Iterators ------------------------------------------------------------------------------

TEST_F(RecordsTest, IteratorNames) {
  // Starts from a non-null dummy value, so the null check after the failed call proves that the
  // call itself cleared the pointer.
  ovix_hda_iter_base_t* it = reinterpret_cast<ovix_hda_iter_base_t*>(1);
  EXPECT_STATUS(sim::ObjectHost::createIterator(rec(), "", it), kArguments);
  EXPECT_EQ(it, nullptr);
  EXPECT_STATUS(sim::ObjectHost::createIterator(rec(), "TriggerTime", it), kUnknownMember);
  EXPECT_STATUS(sim::ObjectHost::createIterator(rec(), "RecordedDataPoint0", it), kUnknownMember);
  EXPECT_STATUS(sim::ObjectHost::createIterator(rec(), "RecordedDataPointName1", it), kUnknownMember);
  EXPECT_EQ(it, nullptr);

  Hand({CountingBlock("a", {1, 2, 3})});
  // Index 40 is beyond both the declaration and the single recorded point. Creating the iterator
  // still works; the absence shows only when it is read.
  EXPECT_STATUS(sim::ObjectHost::createIterator(rec(), "RecordedDataPoint40", it), kOk);
  ASSERT_NE(it, nullptr);
  for (int32_t action = 1; action <= 4; ++action) {
    uint64_t ts = 2;
    // The container starts out holding a value, so the empty type afterwards proves that a read
    // without a result clears what was there.
    ovix_var_container_t out = host().makeLReal(1.0);
    EXPECT_STATUS(sim::ObjectHost::readHda(it, action, ts, out), kNoValue);
    EXPECT_EQ(out.type, OVIX_TYPE_EMPTY);
    host().free(out);
  }
  sim::ObjectHost::deleteIterator(it);
}

TEST_F(RecordsTest, ActionsAtTheEdges) {
  // Equal time stamps at rows 1 and 2.
  Hand({CountingBlock("a", {100, 200, 200, 300, 400})});
  struct Case {
    int32_t action;
    uint64_t from;
    int32_t status;
    uint64_t time;
    double value;
  };
  // Actions 1 and 4 take the first and last row and ignore the start time. Action 2 takes the
  // first row strictly later: from 100 it finds row 1, the first of the equal pair, and from 200
  // it skips both to row 3. Action 3 takes the last row strictly earlier: from 300 it finds row 2.
  // Without a match, or with action 0 or 5, the time stays as it was.
  const Case cases[] = {
      {1, 999, kOk, 100, 0},        {4, 0, kOk, 400, 4},        {2, 0, kOk, 100, 0},        {2, 100, kOk, 200, 1},
      {2, 150, kOk, 200, 1},        {2, 200, kOk, 300, 3},      {2, 399, kOk, 400, 4},      {2, 400, kNoValue, 400, 0},
      {2, 1000, kNoValue, 1000, 0}, {3, 1000, kOk, 400, 4},     {3, 400, kOk, 300, 3},      {3, 300, kOk, 200, 2},
      {3, 200, kOk, 100, 0},        {3, 101, kOk, 100, 0},      {3, 100, kNoValue, 100, 0}, {3, 0, kNoValue, 0, 0},
      {0, 200, kNoValue, 200, 0},   {5, 200, kNoValue, 200, 0},
  };
  for (const Case& c : cases) {
    uint64_t ts = c.from;
    double v = -1;
    EXPECT_STATUS(Read("RecordedDataPoint1", c.action, ts, v), c.status) << c.action << " from " << c.from;
    EXPECT_EQ(ts, c.time) << c.action << " from " << c.from;
    // The value is compared only on success; in the other rows of the table the 0 is just a
    // filler, since Read() returns NaN there.
    if (c.status == kOk) {
      EXPECT_EQ(v, c.value) << c.action << " from " << c.from;
    }
  }
}

TEST_F(RecordsTest, SearchAgreesWithALinearScanOverManyRows) {
  std::vector<int64_t> times;
  for (int i = 0; i < 1001; ++i) times.push_back(1000 + 10 * (i / 3));  // runs of three equal stamps
  Hand({CountingBlock("a", times)});
  ovix_hda_iter_base_t* it = nullptr;
  ASSERT_STATUS(sim::ObjectHost::createIterator(rec(), "RecordedDataPoint1", it), kOk);
  // Starts below the first stamp, 1000, and ends above the last, 4330, so both directions also
  // meet the case without a match. Stamps are multiples of 10 and the step is 3, so start times
  // fall both on stamps and between them.
  for (uint64_t from = 990; from <= 1000 + 10 * 334 + 10; from += 3) {
    for (int32_t action : {OVIX_READ_HDA_NEXT, OVIX_READ_HDA_PREV}) {
      // Stays -1 when no row qualifies. From 1011, for example, the next row is 6, the first one
      // at 1020, and the previous row is 5, the last one at 1010.
      int expect = -1;
      if (action == OVIX_READ_HDA_NEXT) {
        for (int i = 0; i < 1001 && expect < 0; ++i)
          if (static_cast<uint64_t>(times[i]) > from) expect = i;
      } else {
        for (int i = 1000; i >= 0 && expect < 0; --i)
          if (static_cast<uint64_t>(times[i]) < from) expect = i;
      }
      uint64_t ts = from;
      ovix_var_container_t out = sim::ObjectHost::empty();
      const int32_t s = sim::ObjectHost::readHda(it, action, ts, out);
      if (expect < 0) {
        EXPECT_STATUS(s, kNoValue) << action << " from " << from;
      } else {
        EXPECT_STATUS(s, kOk) << action << " from " << from;
        EXPECT_EQ(ts, static_cast<uint64_t>(times[expect]));
        EXPECT_EQ(sim::ObjectHost::readLReal(out).value_or(-1), static_cast<double>(expect))
            << action << " from " << from;
      }
      host().free(out);
    }
  }
  // Without a container only the time stamp is written.
  uint64_t ts = 0;
  // Goes through the function table directly to pass a null container, which must be accepted and
  // still give the last row's time.
  EXPECT_STATUS(it->vtbl->ReadHdaValue(it, OVIX_READ_HDA_LAST, &ts, nullptr), kOk);
  EXPECT_EQ(ts, static_cast<uint64_t>(times.back()));
  sim::ObjectHost::deleteIterator(it);
}

// The blocks of a new recording of the held configuration may lie where the last ones lay; the
// search learns their order afresh: rows out of order get the binary search's row, as before.
TEST_F(RecordsTest, ANewRecordingIsSearchedByItsOwnOrder) {
  std::vector<int64_t> ordered(1000), broken(1000);
  for (int64_t i = 0; i < 1000; ++i) ordered[i] = broken[i] = 1000 + i;
  broken[500] = 9000;  // the first probe of the binary search sees a time above everything
  TraceConfig* c = Hand({CountingBlock("a", ordered)});
  ASSERT_NE(c, nullptr);
  uint64_t ts = 1070;
  double v = 0;
  ASSERT_STATUS(Read("RecordedDataPoint1", OVIX_READ_HDA_NEXT, ts, v), kOk);
  EXPECT_EQ(ts, 1071u);
  EXPECT_EQ(v, 71.0);
  c->removeAllSamples();
  c->addSampleBlock(CountingBlock("a", broken));
  // The binary search's window goes to [0, 501) at once: the first row above 1700 in it is 500.
  ts = 1700;
  ASSERT_STATUS(Read("RecordedDataPoint1", OVIX_READ_HDA_NEXT, ts, v), kOk);
  EXPECT_EQ(ts, 9000u);
  EXPECT_EQ(v, 500.0);
}

TEST_F(RecordsTest, ConversionByIecType) {
  struct Conv {
    DataPoint entry;
    uint64_t raw;  // the slot's bytes, little-endian
    double expected;
  };
  const Conv table[] = {
      {{"bool1", 1, 1}, 1, 1.0},
      {{"bool7", 1, 1}, 7, 1.0},
      {{"bool0", 1, 1}, 0x100, 0.0},  // only its byte counts
      {{"sint", 2, 1}, 0xFB, -5.0},
      {{"int", 3, 2}, 0xFED4, -300.0},
      {{"dint", 4, 4}, 0xFFFEEE90u, -70000.0},
      {{"code12", 12, 4}, 0xFFFFFFFBu, -5.0},
      {{"usint", 5, 1}, 250, 250.0},
      {{"code17", 17, 1}, 200, 200.0},
      {{"uint", 6, 2}, 60000, 60000.0},
      {{"code18", 18, 2}, 65000, 65000.0},
      {{"udint", 7, 4}, 4000000000u, 4000000000.0},
      {{"real", 8, 4}, 0x3FC00000u, 1.5},
      {{"lreal", 14, 8}, 0xBFC0000000000000ull, -0.125},
      {{"ulint", 10, 8}, 0x1122334455667788ull, static_cast<double>(0x55667788u)},
      {{"lint", 23, 8}, 0xFFFFFFFFFFFFFFFEull, 4294967294.0},
      {{"lword", 20, 8}, 0x8000000100000002ull, 2.0},
      {{"code13", 13, 4}, 0xFFFFFFFFu, 4294967295.0},
      {{"unknown", 0, 0}, 0x00000010u, 16.0},
  };
  std::vector<DataPoint> entries;
  for (const Conv& c : table) entries.push_back(c.entry);
  BlockBuilder b(test::VariableBlocks(), entries, 1, kTrigger);
  b.row(0, 0, kTrigger);
  for (uint32_t k = 0; k < entries.size(); ++k) {
    if (Trace::ColumnLayout::SlotWidth(entries[k].size) == 8)
      b.value(k, table[k].raw);
    else
      b.value(k, static_cast<uint32_t>(table[k].raw));
  }
  Hand({b.release()});
  for (uint32_t k = 0; k < entries.size(); ++k) {
    uint64_t ts = 0;
    double v = -1;
    const std::string name = "RecordedDataPoint" + std::to_string(k + 1);
    EXPECT_STATUS(Read(name.c_str(), OVIX_READ_HDA_FIRST, ts, v), kOk) << entries[k].name;
    EXPECT_EQ(v, table[k].expected) << entries[k].name;
  }
}

TEST_F(RecordsTest, BoolSeriesDeliversOneAndZero) {
  BlockBuilder b(test::VariableBlocks(), {{"gFlag", 1, 1}}, 4, kTrigger);
  for (uint32_t i = 0; i < 4; ++i) b.row(i, i, kTrigger + i).value(0, static_cast<uint8_t>(i % 2 == 0 ? 0 : 255));
  Hand({b.release()});
  const ArrayResult a = GetArray("gFlag", 10, 0);
  EXPECT_STATUS(a.status, kOk);
  EXPECT_EQ(a.values, (std::vector<double>{0.0, 1.0, 0.0, 1.0}));
  EXPECT_EQ(a.times.size(), 4u);
}

TEST_F(RecordsTest, RowWithoutTableGivesNoSlotWithItsTimeStamp) {
  BlockBuilder b(test::VariableBlocks(), {{"a", 4, 4}, {"b", 4, 4}}, 3, kTrigger);
  b.row(0, 0, 10).value(0, int32_t{1});
  b.row(1, 1, 20, false);
  b.row(2, 2, 30).value(0, int32_t{3});
  Hand({b.release()});
  uint64_t ts = 10;
  double v = 0;
  EXPECT_STATUS(Read("RecordedDataPoint1", OVIX_READ_HDA_NEXT, ts, v), kNoSlot);
  EXPECT_EQ(ts, 20u);
  const ArrayResult a = GetArray("a", 5, 0);
  EXPECT_STATUS(a.status, kNoSlot);
  EXPECT_EQ(a.valueCount, 5u);  // left at full size
  EXPECT_EQ(a.values[0], 1.0);
  EXPECT_STATUS(GetArray("a", 5, 20).status, kOk);
}

// ---- GetRecordedDataArray -------------------------------------------------------------------

TEST_F(RecordsTest, GetRecordedDataArrayArgumentsAndLimits) {
  Hand({CountingBlock("a", {1, 2, 3})});
  // The count must lie between 1 and 16384, both included; each bound is tried on both sides. A
  // count larger than the number of rows is no error.
  EXPECT_STATUS(GetArray("a", 0, 0).status, kArguments);
  EXPECT_STATUS(GetArray("a", 16385, 0).status, kArguments);
  EXPECT_STATUS(GetArray("a", 1, 0).status, kOk);
  EXPECT_STATUS(GetArray("a", 16384, 0).status, kOk);
  // The next calls keep the values plausible but change the container: an array or empty container
  // for the count, then an empty, non-string or array name. Each is refused as a bad argument
  // before any row matters.
  EXPECT_STATUS(GetArray(host().makeString("a"), host().makeLRealArray({5.0}), 0).status, kArguments);
  EXPECT_STATUS(GetArray(host().makeString("a"), sim::ObjectHost::empty(), 0).status, kArguments);
  EXPECT_STATUS(GetArray(host().makeString(""), host().makeInteger(OVIX_TYPE_UINT, 5), 0).status, kArguments);
  EXPECT_STATUS(GetArray(host().makeDint(1), host().makeInteger(OVIX_TYPE_UINT, 5), 0).status, kArguments);
  EXPECT_STATUS(GetArray(host().makeStringArray({"a"}), host().makeInteger(OVIX_TYPE_UINT, 5), 0).status, kArguments);
  // Fewer than three inputs are refused and the number of outputs must be exactly two, but a
  // surplus fourth input is accepted.
  EXPECT_STATUS(GetArray(host().makeString("a"), host().makeInteger(OVIX_TYPE_UINT, 5), 0, 2).status, kArguments);
  EXPECT_STATUS(GetArray(host().makeString("a"), host().makeInteger(OVIX_TYPE_UINT, 5), 0, 3, 1).status, kArguments);
  EXPECT_STATUS(GetArray(host().makeString("a"), host().makeInteger(OVIX_TYPE_UINT, 5), 0, 3, 3).status, kArguments);
  EXPECT_STATUS(GetArray(host().makeString("a"), host().makeInteger(OVIX_TYPE_UINT, 5), 0, 4).status, kOk);
  EXPECT_STATUS(GetArray(host().makeString("a"), host().makeInteger(OVIX_TYPE_UINT, 5), 0, 3, 2, "Other").status,
                kUnknownMethod);
  EXPECT_STATUS(GetArray("unknown", 5, 0).status, kUnknownMember);
  // A DINT container for the count is accepted (type below 256, scalar).
  EXPECT_STATUS(GetArray(host().makeString("a"), host().makeDint(2), 0).status, kOk);
}

// Long blocks are searched and walked by what is known of their times: rising at every row
// (copied as they stand), with runs of rows of one time (passed over), or out of order. Each
// gives what the rule gives: the next row on whose time is above the one delivered before.
TEST_F(RecordsTest, GetRecordedDataArrayOverLongBlocksFollowsTheTimes) {
  std::vector<int64_t> rising(1000), pairs(1000), broken(1000);
  for (int64_t i = 0; i < 1000; ++i) {
    rising[i] = kTrigger + 10 * i;
    pairs[i] = kTrigger + 10 * (i / 2);
    broken[i] = rising[i];
  }
  broken[700] = kTrigger;  // one row back in time: passed over
  const struct {
    const char* what;
    const std::vector<int64_t>& times;
  } cases[] = {{"rising", rising}, {"pairs", pairs}, {"out of order", broken}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TraceConfig* config = Hand({CountingBlock("a", c.times)});
    ASSERT_NE(config, nullptr);
    for (uint32_t count : {1u, 300u, 2000u}) {
      const int64_t above = c.times[100];
      // The rule, row by row from the first row above the time stamp.
      std::vector<double> values;
      std::vector<uint64_t> times;
      uint64_t last = static_cast<uint64_t>(above);
      uint32_t i = 0;
      while (i < c.times.size() && static_cast<uint64_t>(c.times[i]) <= last) ++i;
      for (; i < c.times.size() && values.size() < count; ++i) {
        if (!times.empty() && static_cast<uint64_t>(c.times[i]) <= last) continue;
        values.push_back(i);
        times.push_back(static_cast<uint64_t>(c.times[i]));
        last = times.back();
      }
      const ArrayResult a = GetArray("a", count, above);
      EXPECT_STATUS(a.status, kOk) << count;  // fewer than asked for is no failure
      EXPECT_EQ(a.values, values) << count;
      EXPECT_EQ(a.times, times) << count;
    }
    config->removeAllSamples();
  }
}

TEST_F(RecordsTest, FortySamplesAfterTheTimeStampThenNone) {
  std::vector<int64_t> times;
  for (int i = 0; i < 60; ++i) times.push_back(kTrigger + 1000 * i);
  Hand({CountingBlock("Task1:x", times)});
  // Row 19's own time is the limit and the comparison is strict, so rows 20 to 59 remain, which
  // are 40 values starting at 20. The same result is expected by index and by recorded name.
  const int64_t above = times[19];
  for (const char* name : {"RecordedDataPoint1", "Task1:x"}) {
    const ArrayResult a = GetArray(name, 100, above);
    EXPECT_STATUS(a.status, kOk) << name;
    ASSERT_EQ(a.valueCount, 40u) << name;
    EXPECT_EQ(a.timeCount, 40u);
    for (uint32_t i = 0; i < 40; ++i) {
      EXPECT_EQ(a.values[i], 20.0 + i);
      EXPECT_EQ(a.times[i], static_cast<uint64_t>(times[20 + i]));
    }
  }
  // With the last row's time as the limit nothing is later. Both outputs are then cut to length 0,
  // unlike the outputs of a call that fails midway.
  const ArrayResult none = GetArray("Task1:x", 100, times.back());
  EXPECT_STATUS(none.status, kNoValue);
  EXPECT_EQ(none.valueCount, 0u);
  EXPECT_EQ(none.timeCount, 0u);
  // Exactly as many as asked for: a full array.
  const ArrayResult full = GetArray("Task1:x", 60, 0);
  EXPECT_STATUS(full.status, kOk);
  EXPECT_EQ(full.valueCount, 60u);
}

TEST_F(RecordsTest, ContinuationRepeatsNothing) {
  std::vector<int64_t> times;
  for (int i = 0; i < 50; ++i) times.push_back(kTrigger + 100 * (i / 2));  // pairs of equal stamps
  // The one-point block in front gives "b" the index 2, so the loop below reaches the same series
  // by number and by name.
  Hand({CountingBlock("a", {1}), CountingBlock("b", times)});
  // The series that repeated action-2 reads deliver: the first row of each stamp.
  std::vector<double> expected;
  for (int i = 0; i < 50; i += 2) expected.push_back(i);
  for (const char* name : {"RecordedDataPoint2", "b"}) {
    std::vector<double> got;
    std::vector<uint64_t> gotTimes;
    int64_t above = 0;
    // The 25 distinct stamps arrive in portions of 7, 7, 7 and 4, and the fifth call finds nothing
    // and ends the loop. The limit of 10 only keeps a series that never ends from hanging the
    // test.
    for (int call = 0; call < 10; ++call) {
      const ArrayResult a = GetArray(name, 7, above);
      if (a.status == kNoValue) break;
      ASSERT_STATUS(a.status, kOk);
      got.insert(got.end(), a.values.begin(), a.values.end());
      gotTimes.insert(gotTimes.end(), a.times.begin(), a.times.end());
      // The last time delivered becomes the next limit. As later means strictly later, the second
      // row of a pair is passed over even where a portion ends between the two.
      above = static_cast<int64_t>(a.times.back());
    }
    EXPECT_EQ(got, expected) << name;
    for (size_t i = 1; i < gotTimes.size(); ++i) EXPECT_LT(gotTimes[i - 1], gotTimes[i]);
  }
  // The iterator reads the same series.
  std::vector<double> iterSeries;
  ovix_hda_iter_base_t* it = nullptr;
  ASSERT_STATUS(sim::ObjectHost::createIterator(rec(), "RecordedDataPoint2", it), kOk);
  uint64_t ts = 0;
  // The time from one read is the start of the next; 0 lies before the first stamp, so the walk
  // covers the whole series until a read gives no value.
  for (;;) {
    ovix_var_container_t out = sim::ObjectHost::empty();
    const int32_t s = sim::ObjectHost::readHda(it, OVIX_READ_HDA_NEXT, ts, out);
    if (s == kOk) iterSeries.push_back(*sim::ObjectHost::readLReal(out));
    host().free(out);
    if (s != kOk) break;
  }
  sim::ObjectHost::deleteIterator(it);
  EXPECT_EQ(iterSeries, expected);
}

TEST_F(RecordsTest, ArraysLongerThanTheDeclaration) {
  std::vector<int64_t> times;
  for (int i = 0; i < 10000; ++i) times.push_back(kTrigger + i);
  Hand({CountingBlock("a", times)});
  // More than the declared 8192 elements may be delivered: this call returns all 10000 rows, and
  // the next one is cut to the 9000 asked for, with row 8999 as its last.
  const ArrayResult a = GetArray("a", 16384, 0);
  EXPECT_STATUS(a.status, kOk);
  EXPECT_EQ(a.valueCount, 10000u);
  const ArrayResult b = GetArray("a", 9000, 0);
  EXPECT_EQ(b.valueCount, 9000u);
  EXPECT_EQ(b.values.back(), 8999.0);
}

// ---- Exchange -------------------------------------------------------------------------------

TEST_F(RecordsTest, ExchangeHoldsItsOwnReference) {
  sim::Heap& heap = ctl().heap();
  // A first configuration of that name, so that what stays once used (its pooled name) is there.
  TraceConfig* warmUp = TraceConfig::CreateObject("mine");
  ASSERT_NE(warmUp, nullptr);
  warmUp->release();
  // Taken after the warm-up, so an equal count later means that the configuration and its block
  // are both gone.
  const int64_t blocksBefore = heap.blocksInUse();
  TraceConfig* c = TraceConfig::CreateObject("mine");
  ASSERT_NE(c, nullptr);
  c->addSampleBlock(CountingBlock("a", {1, 2, 3}));
  // Creation gives one reference and this exchange adds a second; repeating it must add none.
  // After the creator's release one is left, and the exchange with null takes it. If the repeat
  // counted, the configuration would survive and the block count below would not match.
  OvHdaRecs::ExchangeTraceObject(c);
  OvHdaRecs::ExchangeTraceObject(c);  // the one held: nothing happens
  c->release();                       // its creator lets go; the records object keeps it alive
  uint64_t ts = 0;
  double v = 0;
  EXPECT_STATUS(Read("RecordedDataPoint1", OVIX_READ_HDA_LAST, ts, v), kOk);
  EXPECT_EQ(v, 2.0);
  std::string text;
  EXPECT_STATUS(GetText("RecordedDataPointName1", text), kOk);
  EXPECT_EQ(text, "a");
  EXPECT_EQ(TriggerTime(), kTrigger);

  // Null empties the object, and its reference was the last: the configuration is gone.
  OvHdaRecs::ExchangeTraceObject(nullptr);
  EXPECT_EQ(heap.blocksInUse(), blocksBefore);
  EXPECT_STATUS(Read("RecordedDataPoint1", OVIX_READ_HDA_LAST, ts, v), kNoValue);
  EXPECT_EQ(TriggerTime(), 0);
  EXPECT_STATUS(GetText("RecordedDataPointName1", text), kOk);
  EXPECT_EQ(text, "");
  OvHdaRecs::ExchangeTraceObject(nullptr);  // nothing held: nothing happens

  // A second configuration replaces the first; the first goes when its last holder lets go.
  TraceConfig* first = Hand({CountingBlock("first", {1})});
  TraceConfig* second = Hand({CountingBlock("second", {1})});
  (void)first;
  (void)second;
  EXPECT_STATUS(GetText("RecordedDataPointName1", text), kOk);
  EXPECT_EQ(text, "second");
}

TEST_F(RecordsTest, ReadsRacingExchangesThatFreeTheConfiguration) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> reads{0};
  std::atomic<uint64_t> bad{0};
  // Values are a function of the time stamp, so a read from freed or foreign blocks shows.
  auto makeConfig = [](int generation) {
    TraceConfig* c = TraceConfig::CreateObject("race");
    BlockBuilder b(test::VariableBlocks(), {{"v", 14, 8}}, 64, kTrigger);
    for (uint32_t i = 0; i < 64; ++i) b.row(i, i, 1000 + i).value(0, static_cast<double>(1000 + i) * 0.5);
    c->addSampleBlock(b.release());
    (void)generation;
    return c;
  };
  ovix_instance_base_t* r = rec();
  ASSERT_NE(r, nullptr);
  std::thread reader([&] {
    ovix_hda_iter_base_t* it = nullptr;
    if (sim::ObjectHost::createIterator(r, "RecordedDataPoint1", it) != 0) {
      bad.fetch_add(1);
      return;
    }
    uint64_t ts = 0;
    while (!stop.load()) {
      ovix_var_container_t out = sim::ObjectHost::empty();
      const int32_t s = sim::ObjectHost::readHda(it, OVIX_READ_HDA_NEXT, ts, out);
      if (s == 0) {
        if (sim::ObjectHost::readLReal(out).value_or(-1) != static_cast<double>(ts) * 0.5) bad.fetch_add(1);
      } else if (s != kNoValue) {
        bad.fetch_add(1);
      }
      if (s != 0 || ts >= 1063) ts = 0;
      host().free(out);
      std::vector<ovix_var_container_t> in = {host().makeString("v"), host().makeInteger(OVIX_TYPE_UINT, 64),
                                              host().makeInteger(OVIX_TYPE_LINT, 0)};
      std::vector<ovix_var_container_t> outs;
      const int32_t a = sim::ObjectHost::invoke(r, "GetRecordedDataArray", in, outs, 2);
      if (a == 0) {
        const auto values = sim::ObjectHost::readLRealArray(outs[0]);
        if (!values || values->size() != 64 || (*values)[63] != 1063 * 0.5) bad.fetch_add(1);
      } else if (a != kNoValue && a != kUnknownMember) {
        bad.fetch_add(1);
      }
      host().free(in);
      host().free(outs);
      ovix_var_container_t name = sim::ObjectHost::empty();
      if (sim::ObjectHost::getVal(r, "RecordedDataPointName1", name) != 0) bad.fetch_add(1);
      const std::string text = sim::ObjectHost::readString(name).value_or("?");
      if (text != "v" && !text.empty()) bad.fetch_add(1);
      host().free(name);
      ovix_var_container_t trigger = sim::ObjectHost::empty();
      if (sim::ObjectHost::getVal(r, "TriggerTime", trigger) != 0) bad.fetch_add(1);
      const int64_t t = sim::ObjectHost::readInteger(trigger).value_or(-1);
      if (t != 0 && t != kTrigger) bad.fetch_add(1);
      host().free(trigger);
      reads.fetch_add(1);
    }
    sim::ObjectHost::deleteIterator(it);
  });
  // Exchanges until the reader has made enough reads, each dropping the last reference on the
  // previous configuration (or, now and then, emptying the object).
  for (int generation = 0; generation < 200000 && reads.load() < 3000; ++generation) {
    TraceConfig* c = makeConfig(generation);
    EXPECT_NE(c, nullptr);
    if (c == nullptr) break;
    OvHdaRecs::ExchangeTraceObject(c);
    c->release();
    if (generation % 7 == 0) OvHdaRecs::ExchangeTraceObject(nullptr);
  }
  stop.store(true);
  reader.join();
  EXPECT_EQ(bad.load(), 0u);
  EXPECT_GT(reads.load(), 0u);
}

// ---- Heap failures --------------------------------------------------------------------------

TEST_F(RecordsTest, IteratorCreationWithoutMemoryLeaksNothing) {
  ovix_instance_base_t* r = rec();
  ASSERT_NE(r, nullptr);
  test::FaultLoop(
      ctl().heap(), nullptr,
      [&] {
        ovix_hda_iter_base_t* it = nullptr;
        const int32_t s = sim::ObjectHost::createIterator(r, "RecordedDataPoint1", it);
        // Noted before the deletion, since the pointer is not usable afterwards. On a failed run
        // the deletion is called with null.
        const bool made = it != nullptr;
        sim::ObjectHost::deleteIterator(it);
        return std::make_pair(s, made);
      },
      [&](const test::FaultRun& run, std::pair<int32_t, bool> outcome) {
        // A run with an injected failure must give the error and no iterator, and a run without
        // one must give both success and an iterator.
        EXPECT_STATUS(outcome.first, run.injected ? kHostResult : kOk);
        EXPECT_EQ(outcome.second, !run.injected);
      });
  EXPECT_EQ(host().liveStorage(), 0u);
}

// The series needs no module memory at all: with every module-heap allocation failing it still
// fills its outputs, and nothing is left behind. (The host's own storage for the output arrays
// does not come from the module heap, and the host stand-in has no fault injection for it, so
// the 0xC16000CA path of a refused output array is not reachable from here.)
TEST_F(RecordsTest, OutputArraysNeedNoModuleMemory) {
  std::vector<int64_t> times;
  for (int i = 0; i < 20; ++i) times.push_back(kTrigger + i);
  Hand({CountingBlock("a", times)});
  ovix_instance_base_t* r = rec();
  ASSERT_NE(r, nullptr);
  // The inputs are built before the heap is made to fail, so only the two calls under test can
  // meet a failure.
  std::vector<ovix_var_container_t> in = {host().makeString("a"), host().makeInteger(OVIX_TYPE_UINT, 10),
                                          host().makeInteger(OVIX_TYPE_LINT, 0)};
  sim::Heap& heap = ctl().heap();
  const int64_t blocks = heap.blocksInUse();
  const uint64_t failures = heap.failuresInjected();
  std::vector<ovix_var_container_t> out;
  heap.failAll(true);
  const int32_t s = sim::ObjectHost::invoke(r, "GetRecordedDataArray", in, out, 2);
  ovix_hda_iter_base_t* it = nullptr;
  const int32_t iter = sim::ObjectHost::createIterator(r, "RecordedDataPoint1", it);
  // The heap works again before the checks and the frees run, so they cannot add to the failure
  // count compared below.
  heap.failAll(false);
  EXPECT_STATUS(s, kOk);
  EXPECT_STATUS(iter, kHostResult);
  EXPECT_EQ(it, nullptr);
  EXPECT_EQ(heap.failuresInjected(), failures + 1);  // the iterator's, and only that
  ASSERT_EQ(out.size(), 2u);
  // Ten of the 20 rows, because that is the count asked for; the array was filled while the heap
  // was refusing every allocation.
  EXPECT_EQ(out[0].count, 10u);
  EXPECT_EQ(heap.blocksInUse(), blocks);
  host().free(out);
  host().free(in);
}

}  // namespace
