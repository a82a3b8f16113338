// Event logbooks of the host runtime: creation, entries and their read-back, the byte bound
// with its record ids, the system logbook and injected creation failures.
#include <string.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <rtapi/rt_api.h>
#include "sim/Logbooks.h"
#include "support/StatusExpect.h"

namespace {

class LogbookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::logbooks().reset();
    sim::logbooks().setClock([this] { return clockUs_; });
  }
  void TearDown() override {
    sim::logbooks().setClock({});
    sim::logbooks().reset();
  }
  uint32_t writeText(uint32_t handle, int32_t eventId, const std::string& text) {
    uint32_t recordId = 0;
    EXPECT_EQ(eventLogWrite(handle, eventId, 0, 0, 1, static_cast<uint32_t>(text.size() + 1), text.c_str(), "OvTrace",
                            &recordId),
              0);
    return recordId;
  }
  uint64_t clockUs_ = 1500000000123456ull;
};

TEST_F(LogbookTest, EntriesReadBackAsWritten) {
  EXPECT_EQ(eventLogHandleGet("$diag"), 0u);
  uint32_t handle = 0, again = 0;
  ASSERT_EQ(eventLogCreate("$diag", 204800, 3, &handle), 0);
  EXPECT_NE(handle, 0u);
  EXPECT_EQ(eventLogHandleGet("$diag"), handle);
  EXPECT_EQ(eventLogCreate("$diag", 1000, 0, &again), 0);
  EXPECT_EQ(again, handle);
  const auto info = sim::logbooks().info("$diag");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->sizeBytes, 204800u);
  EXPECT_EQ(info->options, 3u);

  const uint32_t first = writeText(handle, OVTRACE_E_DATAPOINT_ARGUMENT, "Activate failed");
  EXPECT_NE(first, 0u);
  const uint8_t blob[] = {0x45, 0x20, 0x00, 0x00, 0x00, 0x00};
  uint32_t second = 0;
  const std::string longName(40, 'N');
  ASSERT_EQ(eventLogWrite(handle, OVTRACE_E_NO_MEMORY, 7, 8, 2, sizeof blob, blob, longName.c_str(), &second), 0);
  EXPECT_GT(second, first);

  EventLogEntryInfo entry{};
  ASSERT_EQ(eventLogRead(handle, first, &entry), 0);
  EXPECT_STATUS(entry.eventId, OVTRACE_E_DATAPOINT_ARGUMENT);
  EXPECT_EQ(entry.severity, 2u);
  EXPECT_EQ(entry.seconds, 1500000000u);
  EXPECT_EQ(entry.nanoseconds, 123456000u);
  EXPECT_EQ(entry.dataFormat, 1u);
  EXPECT_EQ(entry.dataLength, 16u);
  EXPECT_STREQ(entry.objectName, "OvTrace");
  // An object name longer than the record holds is cut and reported as truncated.
  ASSERT_EQ(eventLogRead(handle, second, &entry), EVENTLOG_WARN_TRUNCATED);
  EXPECT_EQ(entry.severity, 3u);
  EXPECT_EQ(strlen(entry.objectName), sizeof entry.objectName - 1);

  uint8_t data[32] = {};
  uint32_t read = 0;
  EXPECT_EQ(eventLogBinaryDataRead(handle, second, data, sizeof data, &read), 0);
  EXPECT_EQ(read, sizeof blob);
  EXPECT_EQ(memcmp(data, blob, sizeof blob), 0);
  memset(data, 0xEE, sizeof data);
  EXPECT_EQ(eventLogBinaryDataRead(handle, first, data, 4, &read), EVENTLOG_WARN_TRUNCATED);
  EXPECT_EQ(read, 4u);
  EXPECT_EQ(memcmp(data, "Acti\xEE", 5), 0);
  EXPECT_EQ(eventLogRead(handle, second + 1, &entry), EVENTLOG_ERR_NO_ENTRY);
  EXPECT_EQ(eventLogRead(0x1234, first, &entry), RTK_ERR_HANDLE);
  // Data of an entry that is not there: nothing read, and the caller learns why.
  const struct {
    uint32_t handle, recordId;
    void* buffer;
    uint32_t size;
    int32_t status;
  } failing[] = {
      {handle, second + 1, data, sizeof data, EVENTLOG_ERR_NO_ENTRY},
      {0x1234, first, data, sizeof data, RTK_ERR_HANDLE},
      {handle, first, nullptr, 4, RTK_ERR_ARGUMENT},
  };
  for (const auto& f : failing) {
    read = 99;
    EXPECT_EQ(eventLogBinaryDataRead(f.handle, f.recordId, f.buffer, f.size, &read), f.status);
    EXPECT_EQ(read, 0u);
  }

  const std::vector<sim::LogEntry> entries = sim::logbooks().entries("$diag");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].recordId, first);
  EXPECT_EQ(entries[0].text(), "Activate failed");
  EXPECT_EQ(entries[1].objectName, longName);
  EXPECT_EQ(entries[1].origin1, 7u);
  EXPECT_EQ(entries[1].data, std::vector<uint8_t>(blob, blob + sizeof blob));
  EXPECT_EQ(entries[1].text(), "");
  EXPECT_EQ(sim::logbooks().texts("$diag"), std::vector<std::string>{"Activate failed"});
}

TEST_F(LogbookTest, OldestEntriesGoFirstAndRecordIdsKeepRising) {
  constexpr uint32_t kEntry = 10 + sim::Logbooks::kEntryOverhead;
  uint32_t handle = 0;
  ASSERT_EQ(eventLogCreate("small", 3 * kEntry + kEntry / 2, 0, &handle), 0);
  std::vector<uint32_t> ids;
  for (int i = 0; i < 5; ++i)
    ids.push_back(writeText(handle, OVTRACE_I_SUCCEEDED + i, "entry " + std::to_string(i) + "xx"));
  for (size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(ids[i], ids[i - 1] + 1);
  EventLogEntryInfo entry{};
  EXPECT_EQ(eventLogRead(handle, ids[0], &entry), EVENTLOG_ERR_NO_ENTRY);
  EXPECT_EQ(eventLogRead(handle, ids[1], &entry), EVENTLOG_ERR_NO_ENTRY);
  ASSERT_EQ(eventLogRead(handle, ids[2], &entry), 0);
  EXPECT_STATUS(entry.eventId, OVTRACE_I_DATAPOINT_LISTED);
  EXPECT_EQ(sim::logbooks().texts("small"), (std::vector<std::string>{"entry 2xx", "entry 3xx", "entry 4xx"}));
  EXPECT_EQ(sim::logbooks().info("small")->usedBytes, 3 * kEntry);

  // An entry that can never fit is refused and nothing is lost.
  const std::vector<uint8_t> huge(4 * kEntry, 1);
  uint32_t id = 0;
  EXPECT_NE(eventLogWrite(handle, 1, 0, 0, 2, static_cast<uint32_t>(huge.size()), huge.data(), "x", &id), 0);
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(sim::logbooks().entries("small").size(), 3u);

  // Record ids wrap past 2^32 without ever being 0; clearing keeps counting.
  sim::logbooks().setNextRecordId("small", 0xFFFFFFFFu);
  EXPECT_EQ(writeText(handle, 1, "last"), 0xFFFFFFFFu);
  EXPECT_EQ(writeText(handle, 1, "wrapped"), 1u);
  EXPECT_EQ(eventLogRead(handle, 0xFFFFFFFFu, &entry), 0);
  EXPECT_EQ(eventLogRead(handle, 1, &entry), 0);
  sim::logbooks().clear("small");
  EXPECT_EQ(eventLogRead(handle, 1, &entry), EVENTLOG_ERR_NO_ENTRY);
  EXPECT_EQ(writeText(handle, 1, "after clear"), 2u);
}

TEST_F(LogbookTest, SystemLogbookAndCreationFailures) {
  // Id 0 stands for the system logbook, which exists without being created. An unknown id yields
  // handle 0.
  const uint32_t system = eventLogIdToHandle(0);
  ASSERT_NE(system, 0u);
  EXPECT_EQ(eventLogHandleGet(sim::Logbooks::kSystemName), system);
  EXPECT_EQ(eventLogIdToHandle(0x7777), 0u);
  EXPECT_EQ(writeText(system, 1, "fallback"), 1u);
  EXPECT_EQ(sim::logbooks().texts(sim::Logbooks::kSystemName), std::vector<std::string>{"fallback"});

  uint32_t handle = 55;
  // The next two creations fail with this status and the third works again. A failed creation sets
  // the handle to 0, overwriting the 55, and leaves no logbook behind.
  sim::logbooks().failCreate(RTK_ERR_NO_MEMORY, 2);
  EXPECT_EQ(eventLogCreate("$diag", 204800, 3, &handle), RTK_ERR_NO_MEMORY);
  EXPECT_EQ(handle, 0u);
  EXPECT_EQ(eventLogCreate("$diag", 204800, 3, &handle), RTK_ERR_NO_MEMORY);
  EXPECT_FALSE(sim::logbooks().exists("$diag"));
  ASSERT_EQ(eventLogCreate("$diag", 204800, 3, &handle), 0);
  EXPECT_EQ(eventLogIdToHandle(handle), handle);
  EXPECT_EQ(eventLogCreate("", 1000, 0, &handle), RTK_ERR_ARGUMENT);
  EXPECT_EQ(eventLogCreate("x", 1000, 0, nullptr), RTK_ERR_ARGUMENT);
  uint32_t id = 9;
  EXPECT_EQ(eventLogWrite(0x4242, 1, 0, 0, 1, 2, "x", "o", &id), RTK_ERR_HANDLE);
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(eventLogWrite(system, 1, 0, 0, 2, 5, nullptr, "o", &id), RTK_ERR_ARGUMENT);

  // A boot forgets the logbooks; old handles are no longer valid.
  const uint32_t diag = eventLogHandleGet("$diag");
  sim::logbooks().reset();
  EXPECT_EQ(eventLogHandleGet("$diag"), 0u);
  EXPECT_EQ(eventLogWrite(diag, 1, 0, 0, 1, 2, "x", "o", &id), RTK_ERR_HANDLE);
  // The system logbook is there again right after the reset, but without the "fallback" entry.
  EXPECT_NE(eventLogIdToHandle(0), 0u);
  EXPECT_TRUE(sim::logbooks().entries(sim::Logbooks::kSystemName).empty());
}

TEST_F(LogbookTest, ConcurrentWritersGetDistinctRecordIds) {
  const uint32_t system = eventLogIdToHandle(0);
  std::vector<std::vector<uint32_t>> ids(4);
  std::vector<std::thread> threads;
  // Each thread appends only to its own vector, so the test needs no lock. The outer vector has
  // its four elements from the start and is not resized, which keeps the references valid.
  for (auto& mine : ids) {
    threads.emplace_back([&mine, system] {
      for (int i = 0; i < 200; ++i) {
        uint32_t id = 0;
        // A failed write adds no id, so it shows up in the size check after the join.
        if (eventLogWrite(system, 1, 0, 0, 1, 2, "x", "t", &id) == 0) mine.push_back(id);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<uint32_t> all;
  for (const auto& mine : ids) {
    ASSERT_EQ(mine.size(), 200u);
    // Ids rise within one thread but may have gaps there, because the other threads take numbers
    // in between. The set then shows that no two threads got the same id: 4 times 200 gives 800.
    for (size_t i = 1; i < mine.size(); ++i) EXPECT_LT(mine[i - 1], mine[i]);
    all.insert(mine.begin(), mine.end());
  }
  EXPECT_EQ(all.size(), 800u);
  EXPECT_EQ(all.count(0), 0u);
}

}  // namespace
