// Entries of the library in the diagnostics logbook "$diag": a status word as event id, object
// name "OvTrace", and a short text or a small coded blob. The record ids of the last 16 entries
// written into that logbook are kept in a ring for the trace object's event list.
#ifndef OVTRACE_PLATFORM_EVENTLOG_H
#define OVTRACE_PLATFORM_EVENTLOG_H

#include <stdarg.h>
#include <stdint.h>

namespace KX {
namespace Core {

struct ILogHandler {
  // One coded argument of a blob entry.
  struct bdata_t {
    uint16_t type;     // one of the codes below
    uint16_t size;     // texts: maximum length (0xFFFF: up to the zero); integers: 1, 2, 4 or 8
    const void* data;  // what the item shows; for kWord the pointer value itself

    static constexpr uint16_t kText = 1;       // zero-terminated text
    static constexpr uint16_t kTextAlt = 17;   // zero-terminated text, second kind
    static constexpr uint16_t kSigned = 64;    // integer of size bytes
    static constexpr uint16_t kUnsigned = 65;  // integer of size bytes
    static constexpr uint16_t kByte = 80;      // one byte
    static constexpr uint16_t kByteAlt = 81;   // one byte, second kind
    static constexpr uint16_t kFloat = 94;     // size 4: float, else double
    static constexpr uint16_t kFlag = 96;      // one byte read as false or true
    static constexpr uint16_t kWord = 100;     // the 4 bytes of data itself
  };
};

static_assert(sizeof(ILogHandler::bdata_t) == 8, "coded arguments are { u16, u16, 32-bit pointer }");

}  // namespace Core
}  // namespace KX

// Set by the module start: 1 when "$diag" may be created if it does not exist. Once 1 it stays 1.
extern uint8_t EnableOrvaneLogbookCreation;

constexpr unsigned kOrvaneEventRecordSlots = 16;
constexpr unsigned kEventLogTextMax = 79;  // characters of a formatted text
constexpr unsigned kEventLogBlobMax = 80;  // bytes of a coded blob

// Handle of "$diag", found or (when enabled) created on first use and then kept; 0 when there is
// none yet.
uint32_t GetOrvaneEventLogbook();
// Writes a text entry, to the system logbook while "$diag" is not available. Returns the
// logbook's status (0 = written).
long WriteStringIntoEventLogbook(long eventId, const char* text);
// Writes the formatted text, cut to 79 characters; a null or empty format is written as it is.
long logmsgf(long eventId, const char* format, va_list args);
long LogTraceEvent(long eventId, const char* format, ...) __attribute__((format(printf, 2, 3)));
long LogTraceDebug(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Writes an entry whose data is the coded blob of the items (at most 80 bytes).
long LogTraceIssue(long eventId, unsigned int count, const KX::Core::ILogHandler::bdata_t* items);

// Encodes the items into buffer and returns the bytes used. invalidCount and itemCount, when
// given, are increased by the items written as a single zero byte and by the items looked at.
unsigned int _MakeEvLogBlob(uint8_t* buffer, unsigned int bufferSize, unsigned int count,
                            const KX::Core::ILogHandler::bdata_t* items, unsigned int* invalidCount = nullptr,
                            unsigned int* itemCount = nullptr);
void AddEventRecordIdToTable(uint32_t recordId);

// Read side of the ring, without a lock: the newest record id is in slot
// (GetNextSlotOfOrvaneEventRecords() - 1) % 16, older ones before it, going round; the count of
// valid slots is 0 to 16. An entry may be overwritten while it is read.
uint32_t GetNextSlotOfOrvaneEventRecords();
uint16_t GetCountOfOrvaneEventRecords();
uint32_t GetOrvaneEventRecordId(uint32_t slot);  // slot taken modulo 16

namespace ovtrace {
// Back to the state after load: no logbook handle, empty ring, creation not enabled.
void EventLogStaticConstruct();
void EventLogStaticDestroy();
}  // namespace ovtrace

#endif
