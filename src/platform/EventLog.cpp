#include "platform/EventLog.h"

#include <stdio.h>
#include <string.h>

#include <atomic>

#include <ovtrace/OvTrace.h>

#include <rtapi/rt_api.h>

using KX::Core::ILogHandler;

// While this is 0, a missing logbook is not created and entries go to the fallback handle.
uint8_t EnableOrvaneLogbookCreation = 0;

namespace {

constexpr const char* kLogbookName = "$diag";
constexpr const char* kObjectName = "OvTrace";
constexpr uint32_t kLogbookBytes = 204800;
constexpr uint32_t kLogbookOptions = 3;
constexpr uint32_t kFormatText = 1;
constexpr uint32_t kFormatBinary = 2;

// Written once with the same value by whichever task finds the logbook first.
std::atomic<uint32_t> hOrvaneLogbook{0};
// Running number of entries added, not reduced to the table size; users apply the modulo
// themselves.
std::atomic<uint32_t> NextSlotOfOrvaneEventRecords{0};
std::atomic<uint32_t> OrvaneEventRecordIdTable[kOrvaneEventRecordSlots];
std::atomic<uint16_t> CountOfOrvaneEventRecords{0};

uint32_t LogbookForWriting() {
  const uint32_t handle = GetOrvaneEventLogbook();
  return handle != 0 ? handle : eventLogIdToHandle(0);
}

long WriteEntry(long eventId, uint32_t format, uint32_t length, const void* data) {
  const uint32_t handle = LogbookForWriting();
  uint32_t recordId = 0;
  const RtkStatus status =
      eventLogWrite(handle, static_cast<int32_t>(eventId), 0, 0, format, length, data, kObjectName, &recordId);
  // Only entries of the library's own logbook can be shown again; fallback entries are not kept.
  if (status == 0 && handle != 0 && handle == hOrvaneLogbook.load(std::memory_order_relaxed) && recordId != 0) {
    AddEventRecordIdToTable(recordId);
  }
  return status;
}

// Tag and payload of one item; tag 0 with no payload stands for an item that cannot be shown.
struct Encoded {
  uint8_t tag;
  uint32_t length;
  const void* payload;
};

Encoded Encode(const ILogHandler::bdata_t& item, const void** wordStorage) {
  using B = ILogHandler::bdata_t;
  if (item.type == B::kWord) {
    *wordStorage = item.data;
    return {static_cast<uint8_t>(B::kWord), 4, wordStorage};
  }
  if (item.data == nullptr) return {0, 0, nullptr};
  switch (item.type) {
    case B::kText:
    case B::kTextAlt: {
      const char* text = static_cast<const char*>(item.data);
      // The zero after the text is part of the payload: the text's own or the one added.
      return {static_cast<uint8_t>(item.type), static_cast<uint32_t>(strnlen(text, item.size)) + 1, text};
    }
    case B::kSigned:
    case B::kUnsigned:
      switch (item.size) {
        case 1:
          return {static_cast<uint8_t>(item.type), 1, item.data};
        case 2:
          return {static_cast<uint8_t>(item.type | 2), 2, item.data};
        case 4:
          return {static_cast<uint8_t>(item.type | 4), 4, item.data};
        case 8:
          return {static_cast<uint8_t>(item.type | 6), 8, item.data};
        default:
          return {static_cast<uint8_t>(item.type | 4), 4, item.data};
      }
    case B::kByte:
    case B::kByteAlt:
      return {static_cast<uint8_t>(item.type), 1, item.data};
    case B::kFloat:
      return item.size == 4 ? Encoded{92, 4, item.data} : Encoded{static_cast<uint8_t>(B::kFloat), 8, item.data};
    case B::kFlag:
      return {static_cast<uint8_t>(*static_cast<const uint8_t*>(item.data) != 0 ? 97 : 96), 0, nullptr};
    default:
      return {0, 0, nullptr};
  }
}

}  // namespace

uint32_t GetOrvaneEventLogbook() {
  const uint32_t known = hOrvaneLogbook.load(std::memory_order_relaxed);
  if (known != 0) return known;
  uint32_t handle = eventLogHandleGet(kLogbookName);
  if (handle == 0) {
    // A zero result is not cached, so a logbook that appears later, or a switch set later, takes
    // effect on the next call.
    if (EnableOrvaneLogbookCreation == 0) return 0;
    if (eventLogCreate(kLogbookName, kLogbookBytes, kLogbookOptions, &handle) != 0 || handle == 0) return 0;
  }
  hOrvaneLogbook.store(handle, std::memory_order_relaxed);
  return handle;
}

long WriteStringIntoEventLogbook(long eventId, const char* text) {
  // The terminating zero is counted: "abc" is written with length 4. A null or empty text gives
  // length 0, and the entry is still written.
  const uint32_t length = (text == nullptr || text[0] == '\0') ? 0 : static_cast<uint32_t>(strlen(text)) + 1;
  return WriteEntry(eventId, kFormatText, length, text);
}

long logmsgf(long eventId, const char* format, va_list args) {
  if (format == nullptr || format[0] == '\0') return WriteStringIntoEventLogbook(eventId, format);
  char text[kEventLogTextMax + 1];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  // Longer output is cut to kEventLogTextMax characters and stays zero-terminated. On a formatting
  // error the entry is written with an empty text, so the event id is not lost.
  const int n = vsnprintf(text, sizeof(text), format, args);
#pragma GCC diagnostic pop
  if (n < 0) text[0] = '\0';
  return WriteStringIntoEventLogbook(eventId, text);
}

long LogTraceEvent(long eventId, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const long status = logmsgf(eventId, format, args);
  va_end(args);
  return status;
}

long LogTraceDebug(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const long status = logmsgf(OVTRACE_EV_DEBUG, format, args);
  va_end(args);
  return status;
}

long LogTraceIssue(long eventId, unsigned int count, const ILogHandler::bdata_t* items) {
  // The extra byte leaves room for a zero behind a full blob; that zero is not counted in the
  // length written.
  uint8_t blob[kEventLogBlobMax + 1];
  unsigned int length = 0;
  if (count != 0 && items != nullptr) length = _MakeEvLogBlob(blob, kEventLogBlobMax, count, items);
  blob[length] = 0;
  return WriteEntry(eventId, kFormatBinary, length, blob);
}

// Packs each item as a tag byte followed by its payload and returns the bytes used. The two
// counters are added to, not reset, so the caller sets their start values; items not reached
// because the buffer is full are not counted.
unsigned int _MakeEvLogBlob(uint8_t* buffer, unsigned int bufferSize, unsigned int count,
                            const ILogHandler::bdata_t* items, unsigned int* invalidCount, unsigned int* itemCount) {
  if (buffer == nullptr || items == nullptr) return 0;
  unsigned int used = 0;
  for (unsigned int i = 0; i < count && used < bufferSize; ++i) {
    if (itemCount != nullptr) ++*itemCount;
    const void* word = nullptr;
    const Encoded e = Encode(items[i], &word);
    const bool representable = e.tag != 0;
    // The loop condition leaves at least one free byte, so the subtraction cannot wrap and the 0
    // marker fits. Packing goes on after a marker: with 10 bytes, the text "abc" takes 5, an
    // 8-byte number needs 9 and becomes one 0, and a 2-byte number still fits, giving 9 used.
    if (!representable || 1 + e.length > bufferSize - used) {
      buffer[used++] = 0;
      if (invalidCount != nullptr) ++*invalidCount;
      continue;
    }
    buffer[used++] = e.tag;
    if (e.length == 0) continue;
    const bool isText = items[i].type == ILogHandler::bdata_t::kText || items[i].type == ILogHandler::bdata_t::kTextAlt;
    if (isText) {
      // The source may have no zero within its stated size, so only the characters are copied and
      // the zero is set here.
      memcpy(buffer + used, e.payload, e.length - 1);
      buffer[used + e.length - 1] = 0;
    } else {
      memcpy(buffer + used, e.payload, e.length);
    }
    used += e.length;
  }
  return used;
}

void AddEventRecordIdToTable(uint32_t recordId) {
  // Each writer gets its own n, starting at 1, so two writers do not share a slot until the ring
  // wraps. With 16 slots, n = 1 goes to slot 0 and n = 17 overwrites it.
  const uint32_t n = NextSlotOfOrvaneEventRecords.fetch_add(1, std::memory_order_relaxed) + 1;
  OrvaneEventRecordIdTable[(n - 1) % kOrvaneEventRecordSlots].store(recordId, std::memory_order_relaxed);
  const uint16_t count = CountOfOrvaneEventRecords.load(std::memory_order_relaxed);
  // Capped: with concurrent writers a later slot number can arrive while the count is still low.
  if (count < kOrvaneEventRecordSlots && n > count) {
    CountOfOrvaneEventRecords.store(static_cast<uint16_t>(n < kOrvaneEventRecordSlots ? n : kOrvaneEventRecordSlots),
                                    std::memory_order_relaxed);
  }
}

uint32_t GetNextSlotOfOrvaneEventRecords() { return NextSlotOfOrvaneEventRecords.load(std::memory_order_relaxed); }

uint16_t GetCountOfOrvaneEventRecords() { return CountOfOrvaneEventRecords.load(std::memory_order_relaxed); }

// Accepts a running number as well as a table index. The latest number handed out is
// GetNextSlotOfOrvaneEventRecords() minus one.
uint32_t GetOrvaneEventRecordId(uint32_t slot) {
  return OrvaneEventRecordIdTable[slot % kOrvaneEventRecordSlots].load(std::memory_order_relaxed);
}

namespace ovtrace {

// Clearing the handle makes the next write look the logbook up again. The creation switch is
// cleared too, so it has to be set after this call to have an effect.
void EventLogStaticConstruct() {
  hOrvaneLogbook.store(0, std::memory_order_relaxed);
  NextSlotOfOrvaneEventRecords.store(0, std::memory_order_relaxed);
  for (auto& slot : OrvaneEventRecordIdTable) slot.store(0, std::memory_order_relaxed);
  CountOfOrvaneEventRecords.store(0, std::memory_order_relaxed);
  EnableOrvaneLogbookCreation = 0;
}

// Only the state held here is reset; the logbook and its entries stay.
void EventLogStaticDestroy() { EventLogStaticConstruct(); }

}  // namespace ovtrace
