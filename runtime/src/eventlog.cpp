// Event logbooks of the host controller and the eventLog* runtime calls.
#include "sim/Logbooks.h"

#include <string.h>

#include <chrono>

namespace sim {

namespace {

// Stores event entries in named logbooks of limited size and reads them back by handle and record
// id. A write stamps the entry, drops the oldest ones until it fits and files it at the end; read
// and readData then find it through the record's sequence number. One mutex guards the books, and
// a second one guards just the clock, so that time is taken outside the main lock. The private
// helpers expect the main lock to be held, and the pointers they return are good only that long.
// One logbook, the system one, exists from construction and again after a reset.
constexpr size_t kMaxLogbookName = 32;
// Includes the terminator, so a stored object name can be read back with one character less than
// this.
constexpr size_t kObjectNameRoom = sizeof(EventLogEntryInfo{}.objectName);

}  // namespace

std::string LogEntry::text() const {
  // Only format 1 is treated as text. The data need not end in a zero byte, so the scan is bounded
  // by its size.
  if (dataFormat != 1) return std::string();
  const auto* begin = reinterpret_cast<const char*>(data.data());
  return std::string(begin, strnlen(begin, data.size()));
}

Logbooks::Logbooks() { systemHandle_ = addBook(kSystemName, kSystemSize, 0); }

void Logbooks::setClock(std::function<uint64_t()> epochUsec) {
  std::lock_guard<std::mutex> lock(clockMutex_);
  clock_ = std::move(epochUsec);
}

// Gives microseconds since the epoch. The clock is copied and called without the lock, so it may
// itself call setClock; an empty function means the system clock.
uint64_t Logbooks::now() const {
  std::function<uint64_t()> clock;
  {
    std::lock_guard<std::mutex> lock(clockMutex_);
    clock = clock_;
  }
  if (clock) return clock();
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since).count());
}

uint32_t Logbooks::addBook(const std::string& name, uint32_t sizeBytes, uint32_t options) {
  // Handle 0 means "no logbook", and after a wrap the counter may meet handles still in use, so
  // both are passed over.
  uint32_t handle = nextHandle_++;
  while (handle == 0 || books_.count(handle) != 0) handle = nextHandle_++;
  Book& book = books_[handle];
  book.name = name;
  book.sizeBytes = sizeBytes;
  book.options = options;
  return handle;
}

Logbooks::Book* Logbooks::find(uint32_t handle) {
  auto it = books_.find(handle);
  return it == books_.end() ? nullptr : &it->second;
}

const Logbooks::Book* Logbooks::find(uint32_t handle) const {
  auto it = books_.find(handle);
  return it == books_.end() ? nullptr : &it->second;
}

const Logbooks::Book* Logbooks::findByName(const std::string& name) const {
  for (const auto& [handle, book] : books_) {
    if (book.name == name) return &book;
  }
  return nullptr;
}

const LogEntry* Logbooks::findEntry(const Book& book, uint32_t recordId) const {
  auto it = book.seqOfRecord.find(recordId);
  if (it == book.seqOfRecord.end()) return nullptr;
  // Sequence numbers count on while entries leave at the front, so the difference is the place in
  // the queue: with frontSeq 5, sequence 7 is at index 2. A number below frontSeq wraps to a huge
  // value and fails the size check.
  const uint64_t index = it->second - book.frontSeq;
  return index < book.entries.size() ? &book.entries[static_cast<size_t>(index)] : nullptr;
}

bool Logbooks::exists(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return findByName(name) != nullptr;
}

std::optional<LogbookInfo> Logbooks::info(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [handle, book] : books_) {
    if (book.name == name)
      return LogbookInfo{handle, book.sizeBytes, book.options, book.usedBytes,
                         static_cast<uint32_t>(book.entries.size())};
  }
  return std::nullopt;
}

std::vector<LogEntry> Logbooks::entries(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Book* book = findByName(name);
  return book ? std::vector<LogEntry>(book->entries.begin(), book->entries.end()) : std::vector<LogEntry>();
}

std::vector<std::string> Logbooks::texts(const std::string& name) const {
  std::vector<std::string> out;
  // Works on a copy from entries, which takes the lock itself; locking here as well would
  // deadlock.
  for (const LogEntry& e : entries(name)) {
    if (e.dataFormat == 1) out.push_back(e.text());
  }
  return out;
}

void Logbooks::clear(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [handle, book] : books_) {
    if (book.name != name) continue;
    // Moves past the removed entries so that sequence numbers are not used again. Record ids also
    // go on from where they were.
    book.frontSeq += book.entries.size();
    book.entries.clear();
    book.seqOfRecord.clear();
    book.usedBytes = 0;
  }
}

void Logbooks::setNextRecordId(const std::string& name, uint32_t recordId) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [handle, book] : books_) {
    // Record id 0 is what write reports when nothing was stored, so it is replaced by 1.
    if (book.name == name) book.nextRecordId = recordId == 0 ? 1 : recordId;
  }
}

void Logbooks::failCreate(int32_t status, uint32_t calls) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A status of 0 would read as success without a handle, so it is turned into a real error.
  createFailure_ = status == 0 ? RTK_ERR_NO_MEMORY : status;
  createFailures_ = calls;
}

// Puts back a lone, empty system logbook under a new handle. A clock that was set stays in use.
void Logbooks::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  books_.clear();
  createFailures_ = 0;
  createFailure_ = 0;
  systemHandle_ = addBook(kSystemName, kSystemSize, 0);
}

uint32_t Logbooks::handleGet(const char* name) const {
  if (!name) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [handle, book] : books_) {
    if (book.name == name) return handle;
  }
  return 0;
}

// Creating a logbook that exists already gives its handle, so tasks that race to create the
// same logbook all end up writing into it.
int32_t Logbooks::create(const char* name, uint32_t sizeBytes, uint32_t options, uint32_t* handle) {
  if (handle) *handle = 0;
  if (!name || !*name || strlen(name) > kMaxLogbookName || !handle) return RTK_ERR_ARGUMENT;
  std::lock_guard<std::mutex> lock(mutex_);
  // Planned failures come after the check of name and handle but before the size check, so calls
  // with a bad name do not use them up.
  if (createFailures_ > 0) {
    --createFailures_;
    return createFailure_;
  }
  if (sizeBytes < kEntryOverhead) return RTK_ERR_ARGUMENT;
  for (const auto& [h, book] : books_) {
    // The stored size and options stay as they were; those of the second call are ignored.
    if (book.name == name) {
      *handle = h;
      return 0;
    }
  }
  *handle = addBook(name, sizeBytes, options);
  return 0;
}

int32_t Logbooks::write(uint32_t handle, int32_t eventId, uint32_t origin1, uint32_t origin2, uint32_t dataFormat,
                        uint32_t dataLength, const void* data, const char* objectName, uint32_t* recordId) {
  if (recordId) *recordId = 0;
  if (dataLength > 0 && !data) return RTK_ERR_ARGUMENT;
  const uint64_t stamp = now();
  std::lock_guard<std::mutex> lock(mutex_);
  Book* book = find(handle);
  if (!book) return RTK_ERR_HANDLE;
  if (uint64_t{dataLength} + kEntryOverhead > book->sizeBytes) return RTK_ERR_ARGUMENT;
  const uint32_t needed = dataLength + kEntryOverhead;
  while (book->usedBytes + needed > book->sizeBytes) {
    const LogEntry& oldest = book->entries.front();
    auto it = book->seqOfRecord.find(oldest.recordId);
    if (it != book->seqOfRecord.end() && it->second == book->frontSeq) book->seqOfRecord.erase(it);
    book->usedBytes -= static_cast<uint32_t>(oldest.data.size()) + kEntryOverhead;
    book->entries.pop_front();
    ++book->frontSeq;
  }
  LogEntry entry;
  entry.recordId = book->nextRecordId;
  book->nextRecordId = entry.recordId + 1 == 0 ? 1 : entry.recordId + 1;
  entry.eventId = eventId;
  entry.severity = static_cast<uint32_t>(eventId) >> 30;
  entry.seconds = static_cast<uint32_t>(stamp / 1000000);
  entry.nanoseconds = static_cast<uint32_t>(stamp % 1000000) * 1000;
  entry.origin1 = origin1;
  entry.origin2 = origin2;
  entry.objectName = objectName ? objectName : "";
  entry.dataFormat = dataFormat;
  const auto* bytes = static_cast<const uint8_t*>(data);
  entry.data.assign(bytes, bytes + dataLength);
  book->seqOfRecord[entry.recordId] = book->frontSeq + book->entries.size();
  book->entries.push_back(std::move(entry));
  book->usedBytes += needed;
  if (recordId) *recordId = book->entries.back().recordId;
  return 0;
}

uint32_t Logbooks::idToHandle(uint32_t id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Id 0 names the system logbook; any other id is itself a handle and comes back unchanged if it
  // exists.
  if (id == 0) return systemHandle_;
  return books_.count(id) != 0 ? id : 0;
}

int32_t Logbooks::read(uint32_t handle, uint32_t recordId, EventLogEntryInfo* info) const {
  if (!info) return RTK_ERR_ARGUMENT;
  memset(info, 0, sizeof *info);
  std::lock_guard<std::mutex> lock(mutex_);
  const Book* book = find(handle);
  if (!book) return RTK_ERR_HANDLE;
  const LogEntry* entry = findEntry(*book, recordId);
  if (!entry) return EVENTLOG_ERR_NO_ENTRY;
  info->eventId = entry->eventId;
  info->seconds = entry->seconds;
  info->nanoseconds = entry->nanoseconds;
  info->severity = entry->severity;
  info->dataFormat = entry->dataFormat;
  info->dataLength = static_cast<uint32_t>(entry->data.size());
  const size_t n = entry->objectName.size() < kObjectNameRoom ? entry->objectName.size() : kObjectNameRoom - 1;
  memcpy(info->objectName, entry->objectName.data(), n);
  return n < entry->objectName.size() ? EVENTLOG_WARN_TRUNCATED : 0;
}

int32_t Logbooks::readData(uint32_t handle, uint32_t recordId, void* buffer, uint32_t size, uint32_t* done) const {
  if (done) *done = 0;
  if (!buffer && size > 0) return RTK_ERR_ARGUMENT;
  std::lock_guard<std::mutex> lock(mutex_);
  const Book* book = find(handle);
  if (!book) return RTK_ERR_HANDLE;
  const LogEntry* entry = findEntry(*book, recordId);
  if (!entry) return EVENTLOG_ERR_NO_ENTRY;
  const size_t n = entry->data.size() < size ? entry->data.size() : size;
  if (n > 0) memcpy(buffer, entry->data.data(), n);
  if (done) *done = static_cast<uint32_t>(n);
  return n < entry->data.size() ? EVENTLOG_WARN_TRUNCATED : 0;
}

Logbooks& logbooks() {
  static Logbooks instance;
  return instance;
}

}  // namespace sim

extern "C" {

uint32_t eventLogHandleGet(const char* name) { return sim::logbooks().handleGet(name); }

RtkStatus eventLogCreate(const char* name, uint32_t sizeBytes, uint32_t options, uint32_t* handle) {
  return sim::logbooks().create(name, sizeBytes, options, handle);
}

RtkStatus eventLogWrite(uint32_t handle, int32_t eventId, uint32_t origin1, uint32_t origin2, uint32_t dataFormat,
                        uint32_t dataLength, const void* data, const char* objectName, uint32_t* recordId) {
  return sim::logbooks().write(handle, eventId, origin1, origin2, dataFormat, dataLength, data, objectName, recordId);
}

uint32_t eventLogIdToHandle(uint32_t id) { return sim::logbooks().idToHandle(id); }

RtkStatus eventLogRead(uint32_t handle, uint32_t recordId, EventLogEntryInfo* info) {
  return sim::logbooks().read(handle, recordId, info);
}

RtkStatus eventLogBinaryDataRead(uint32_t handle, uint32_t recordId, void* buffer, uint32_t size, uint32_t* read) {
  return sim::logbooks().readData(handle, recordId, buffer, size, read);
}

}  // extern "C"
