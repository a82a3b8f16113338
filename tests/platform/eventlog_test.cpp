#include "platform/EventLog.h"
#include "support/StatusExpect.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include <sim/Controller.h>
#include <sim/Logbooks.h>

namespace {

using Item = KX::Core::ILogHandler::bdata_t;
using Bytes = std::vector<uint8_t>;

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}
// The two extra bytes are the tag in front and the terminating zero behind, so "Act" with tag 1
// gives 01 'A' 'c' 't' 00 and an empty text still takes two bytes.
Bytes TextBytes(uint8_t tag, const std::string& text) {
  Bytes b(text.size() + 2, 0);
  b[0] = tag;
  memcpy(b.data() + 1, text.data(), text.size());
  return b;
}

TEST(EventLogBlobTest, ItemsEncodeToTaggedBytes) {
  const uint32_t u32 = 32;
  const int8_t i8 = -2;
  const uint16_t u16 = 0x1234;
  const int64_t i64 = 0x0102030405060708;
  const uint8_t byte = 0xAB;
  const float f = 1.0f;   // 00 00 80 3F
  const double d = -2.0;  // 00 .. 00 C0
  const uint8_t yes = 7, no = 0;
  const std::string text90(90, 'x');
  const std::string text76(76, 'y');
  const void* word = reinterpret_cast<const void*>(0x12345678);

  struct Case {
    const char* what;
    std::vector<Item> items;
    Bytes expected;
    unsigned invalid;
    unsigned looked;
  };
  const Case cases[] = {
      {"unsigned 32-bit", {{65, 4, &u32}}, {0x45, 0x20, 0, 0, 0}, 0, 1},
      {"text", {{1, 0xFFFF, "Activate"}}, TextBytes(0x01, "Activate"), 0, 1},
      {"text of the second kind, empty", {{17, 0xFFFF, ""}}, {0x11, 0}, 0, 1},
      {"text cut to its size", {{1, 3, "Activate"}}, TextBytes(0x01, "Act"), 0, 1},
      {"text of size 0", {{1, 0, "Activate"}}, {0x01, 0}, 0, 1},
      {"flag set", {{96, 0, &yes}}, {0x61}, 0, 1},
      {"flag clear", {{96, 0, &no}}, {0x60}, 0, 1},
      {"unknown type", {{2, 4, &u32}}, {0x00}, 1, 1},
      {"null data", {{65, 4, nullptr}}, {0x00}, 1, 1},
      {"signed 8-bit", {{64, 1, &i8}}, {0x40, 0xFE}, 0, 1},
      {"unsigned 16-bit", {{65, 2, &u16}}, {0x43, 0x34, 0x12}, 0, 1},
      {"signed 64-bit", {{64, 8, &i64}}, {0x46, 8, 7, 6, 5, 4, 3, 2, 1}, 0, 1},
      {"integer of odd size as 4 bytes", {{65, 3, &u32}}, {0x45, 0x20, 0, 0, 0}, 0, 1},
      {"byte", {{80, 99, &byte}}, {0x50, 0xAB}, 0, 1},
      {"byte of the second kind", {{81, 0, &byte}}, {0x51, 0xAB}, 0, 1},
      {"float", {{94, 4, &f}}, {0x5C, 0, 0, 0x80, 0x3F}, 0, 1},
      {"double", {{94, 8, &d}}, {0x5E, 0, 0, 0, 0, 0, 0, 0, 0xC0}, 0, 1},
      {"word is the pointer itself", {{100, 0, word}}, {0x64, 0x78, 0x56, 0x34, 0x12}, 0, 1},
      {"word of null", {{100, 0, nullptr}}, {0x64, 0, 0, 0, 0}, 0, 1},
      {"text too long is not shortened", {{1, 0xFFFF, text90.c_str()}, {96, 0, &yes}}, {0x00, 0x61}, 1, 2},
      {"items packed without gaps", {{65, 2, &u16}, {1, 0xFFFF, "ab"}}, {0x43, 0x34, 0x12, 0x01, 'a', 'b', 0}, 0, 2},
      // 78 bytes of text leave 2: the integer does not fit, the flag does, then the buffer is
      // full and the last item is not looked at.
      {"buffer fills up",
       {{1, 0xFFFF, text76.c_str()}, {65, 4, &u32}, {96, 0, &yes}, {96, 0, &yes}},
       Concat({TextBytes(0x01, text76), {0x00, 0x61}}),
       1,
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint8_t buffer[kEventLogBlobMax];
    memset(buffer, 0xEE, sizeof(buffer));
    unsigned invalid = 0, looked = 0;
    const unsigned used = _MakeEvLogBlob(buffer, kEventLogBlobMax, static_cast<unsigned>(c.items.size()),
                                         c.items.data(), &invalid, &looked);
    EXPECT_EQ(Bytes(buffer, buffer + used), c.expected);
    EXPECT_EQ(invalid, c.invalid);
    EXPECT_EQ(looked, c.looked);
    // The counters are optional.
    EXPECT_EQ(_MakeEvLogBlob(buffer, kEventLogBlobMax, static_cast<unsigned>(c.items.size()), c.items.data()), used);
  }
}

class EventLogTest : public ::testing::Test {
 protected:
  // The reset clears the creation switch, the logbook handle and the ring. It runs again in
  // TearDown while controller_ still exists, because members are destroyed only after TearDown, so
  // no handle from this controller reaches the next test.
  void SetUp() override { ovtrace::EventLogStaticConstruct(); }
  void TearDown() override { ovtrace::EventLogStaticConstruct(); }

  sim::Logbooks& books() { return controller_.logbooks(); }
  std::vector<sim::LogEntry> diag() { return books().entries("$diag"); }

  sim::Controller controller_;
};

TEST_F(EventLogTest, EntriesCarryStatusObjectNameAndTextOrBlob) {
  EnableOrvaneLogbookCreation = 1;
  const std::string longText(100, 'z');
  EXPECT_EQ(LogTraceEvent(OVTRACE_E_DATAPOINT_ARGUMENT, "%s('%s') failed (see EventID).", "Add", "x"), 0);
  EXPECT_EQ(LogTraceEvent(OVTRACE_I_SUCCEEDED, "%s", longText.c_str()), 0);
  EXPECT_EQ(LogTraceDebug("n=%d", 5), 0);
  EXPECT_EQ(WriteStringIntoEventLogbook(OVTRACE_I_SUCCEEDED, ""), 0);
  const uint32_t value = 32;
  const Item items[] = {{65, 4, &value}, {1, 0xFFFF, "Activate"}};
  EXPECT_EQ(LogTraceIssue(OVTRACE_E_INTERNAL, 2, items), 0);
  EXPECT_EQ(LogTraceIssue(OVTRACE_I_OBJECTS_PUBLISHED, 0, nullptr), 0);

  const auto entries = diag();
  ASSERT_EQ(entries.size(), 6u);
  for (const auto& e : entries) {
    EXPECT_EQ(e.objectName, "OvTrace");
    EXPECT_EQ(e.origin1, 0u);
    EXPECT_EQ(e.origin2, 0u);
  }
  EXPECT_STATUS(entries[0].eventId, OVTRACE_E_DATAPOINT_ARGUMENT);
  EXPECT_EQ(entries[0].severity, 2u);
  EXPECT_EQ(entries[0].dataFormat, 1u);
  EXPECT_EQ(entries[0].text(), "Add('x') failed (see EventID).");
  EXPECT_EQ(entries[0].data.size(), entries[0].text().size() + 1);  // the length counts the zero
  EXPECT_EQ(entries[1].text(), longText.substr(0, 79));
  EXPECT_EQ(entries[2].eventId, 0x01600000);
  EXPECT_EQ(entries[2].text(), "n=5");
  EXPECT_EQ(entries[3].data.size(), 0u);
  EXPECT_STATUS(entries[4].eventId, OVTRACE_E_INTERNAL);
  EXPECT_EQ(entries[4].dataFormat, 2u);
  EXPECT_EQ(entries[4].data, Concat({{0x45, 0x20, 0, 0, 0}, TextBytes(0x01, "Activate")}));
  EXPECT_EQ(entries[5].dataFormat, 2u);
  EXPECT_EQ(entries[5].data.size(), 0u);
}

TEST_F(EventLogTest, LogbookIsCreatedOnlyWhenEnabled) {
  // Disabled and absent: entries go to the system logbook and are not kept in the ring.
  EXPECT_EQ(GetOrvaneEventLogbook(), 0u);
  LogTraceEvent(OVTRACE_I_SUCCEEDED, "early");
  EXPECT_FALSE(books().exists("$diag"));
  EXPECT_EQ(books().texts(sim::Logbooks::kSystemName).back(), "early");
  EXPECT_EQ(GetCountOfOrvaneEventRecords(), 0u);
  EXPECT_EQ(GetNextSlotOfOrvaneEventRecords(), 0u);

  // Enabled, but creation fails: still the fallback, and the next entry tries again.
  EnableOrvaneLogbookCreation = 1;
  books().failCreate(RTK_ERR_NO_MEMORY);
  LogTraceEvent(OVTRACE_I_SUCCEEDED, "still early");
  EXPECT_FALSE(books().exists("$diag"));
  EXPECT_EQ(GetCountOfOrvaneEventRecords(), 0u);

  LogTraceEvent(OVTRACE_I_SUCCEEDED, "first");
  const auto info = books().info("$diag");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->sizeBytes, 204800u);
  EXPECT_EQ(info->options, 3u);
  EXPECT_EQ(GetOrvaneEventLogbook(), info->handle);
  ASSERT_EQ(diag().size(), 1u);
  EXPECT_EQ(GetCountOfOrvaneEventRecords(), 1u);
  EXPECT_EQ(GetOrvaneEventRecordId(0), diag()[0].recordId);
}

TEST_F(EventLogTest, ExistingLogbookIsUsedWithoutCreation) {
  uint32_t handle = 0;
  ASSERT_EQ(eventLogCreate("$diag", 4096, 0, &handle), 0);
  LogTraceEvent(OVTRACE_I_SUCCEEDED, "found");
  EXPECT_EQ(GetOrvaneEventLogbook(), handle);
  EXPECT_EQ(books().info("$diag")->sizeBytes, 4096u);
  EXPECT_EQ(books().texts("$diag"), std::vector<std::string>{"found"});
  EXPECT_EQ(GetCountOfOrvaneEventRecords(), 1u);
}

TEST_F(EventLogTest, RingKeepsTheLastSixteenRecordIds) {
  EnableOrvaneLogbookCreation = 1;
  ASSERT_NE(GetOrvaneEventLogbook(), 0u);
  books().setNextRecordId("$diag", 1000);
  for (int i = 1; i <= 20; ++i) {
    LogTraceEvent(OVTRACE_I_SUCCEEDED, "entry %d", i);
    EXPECT_EQ(GetCountOfOrvaneEventRecords(), i < 16 ? i : 16);
  }
  const auto entries = diag();
  ASSERT_EQ(entries.size(), 20u);
  EXPECT_EQ(GetNextSlotOfOrvaneEventRecords(), 20u);
  EXPECT_EQ(GetOrvaneEventRecordId(3), entries[19].recordId);  // newest at (20 - 1) % 16
  // Going back from the newest: entries 20 down to 5.
  for (uint32_t i = 0; i < 16; ++i) {
    EXPECT_EQ(GetOrvaneEventRecordId((GetNextSlotOfOrvaneEventRecords() - 1 - i) % 16), entries[19 - i].recordId) << i;
  }
}

}  // namespace
