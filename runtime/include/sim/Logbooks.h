// Event logbooks of the host controller: named, bounded by their byte size, entries with
// increasing record ids. The eventLog* runtime calls are served here.
#ifndef OVRT_SIM_LOGBOOKS_H
#define OVRT_SIM_LOGBOOKS_H

#include <stdint.h>

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <rtapi/rt_api.h>

namespace sim {

struct LogEntry {
  uint32_t recordId = 0;
  int32_t eventId = 0;
  uint32_t severity = 0;  // two top bits of the event id
  uint32_t seconds = 0;   // since 1970
  uint32_t nanoseconds = 0;
  uint32_t origin1 = 0;
  uint32_t origin2 = 0;
  std::string objectName;
  uint32_t dataFormat = 0;  // 1 text, 2 binary, else as written
  std::vector<uint8_t> data;
  // The data as text up to its first zero byte; empty for entries that are not texts.
  std::string text() const;
};

struct LogbookInfo {
  uint32_t handle = 0;
  uint32_t sizeBytes = 0;
  uint32_t options = 0;
  uint32_t usedBytes = 0;  // data lengths plus kEntryOverhead per entry
  uint32_t entryCount = 0;
};

class Logbooks {
 public:
  // Bytes an entry takes besides its data, for the bound of a logbook.
  static constexpr uint32_t kEntryOverhead = 64;
  // Name of the system logbook that eventLogIdToHandle(0) gives; it always exists.
  static constexpr const char* kSystemName = "$sys";
  static constexpr uint32_t kSystemSize = 1024 * 1024;

  Logbooks();

  // Source of the calendar time stamps, microseconds since 1970; an empty function restores
  // the host clock. Not changed by reset(); an owner that goes away must set it back.
  void setClock(std::function<uint64_t()> epochUsec);

  // Harness view. Names are compared exactly.
  bool exists(const std::string& name) const;
  std::optional<LogbookInfo> info(const std::string& name) const;
  // Entries of a logbook, oldest first; empty when there is no such logbook.
  std::vector<LogEntry> entries(const std::string& name) const;
  // Texts of the text entries (data format 1), oldest first.
  std::vector<std::string> texts(const std::string& name) const;
  // Drops all entries; record ids go on counting.
  void clear(const std::string& name);
  // The next entry written into the logbook gets this record id (0 is skipped).
  void setNextRecordId(const std::string& name, uint32_t recordId);
  // The next `calls` calls of eventLogCreate fail with `status` (non-zero).
  void failCreate(int32_t status, uint32_t calls = 1);

  // Forgets every logbook and fault and recreates an empty system logbook (for a controller
  // boot). Handles from before are no longer valid.
  void reset();

  // Implementation of the runtime calls (rt_api.h).
  uint32_t handleGet(const char* name) const;
  int32_t create(const char* name, uint32_t sizeBytes, uint32_t options, uint32_t* handle);
  int32_t write(uint32_t handle, int32_t eventId, uint32_t origin1, uint32_t origin2, uint32_t dataFormat,
                uint32_t dataLength, const void* data, const char* objectName, uint32_t* recordId);
  // 0 gives the system logbook; any other id is a logbook's handle.
  uint32_t idToHandle(uint32_t id) const;
  int32_t read(uint32_t handle, uint32_t recordId, EventLogEntryInfo* info) const;
  int32_t readData(uint32_t handle, uint32_t recordId, void* buffer, uint32_t size, uint32_t* done) const;

 private:
  struct Book {
    std::string name;
    uint32_t sizeBytes = 0;
    uint32_t options = 0;
    uint32_t usedBytes = 0;
    uint32_t nextRecordId = 1;
    uint64_t frontSeq = 0;  // sequence number of entries.front()
    std::deque<LogEntry> entries;
    std::unordered_map<uint32_t, uint64_t> seqOfRecord;
  };
  Book* find(uint32_t handle);
  const Book* find(uint32_t handle) const;
  const Book* findByName(const std::string& name) const;
  const LogEntry* findEntry(const Book& book, uint32_t recordId) const;
  uint32_t addBook(const std::string& name, uint32_t sizeBytes, uint32_t options);
  uint64_t now() const;

  mutable std::mutex mutex_;
  mutable std::mutex clockMutex_;  // separate: the clock is read outside mutex_
  std::function<uint64_t()> clock_;
  std::map<uint32_t, Book> books_;    // by handle
  uint32_t nextHandle_ = 0x1B000001;  // never restarts, so stale handles stay invalid
  uint32_t systemHandle_ = 0;
  int32_t createFailure_ = 0;
  uint32_t createFailures_ = 0;
};

Logbooks& logbooks();

}  // namespace sim

#endif
