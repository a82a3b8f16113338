#include "objects/EventList.h"

#include <inttypes.h>
#include <stdio.h>

#include <new>

#include <ovtrace/OvTrace.h>

#include <rtapi/evdesc.h>
#include <rtapi/rt_api.h>

#include "objects/HostApi.h"
#include "platform/EventLog.h"

namespace OvTrace2 {

namespace {

constexpr uint32_t kMaxEvents = 10;
constexpr uint32_t kFormatText = 1;
constexpr uint32_t kFormatCoded = 2;
constexpr uint32_t kDescriptionRoom = 81;  // 80 characters and the zero
constexpr const char* kEmpty = "";
constexpr const char* kSeverityNames[] = {"Success", "Information", "Warning", "Error", "Debug"};

// The logbook reports a cut object name with 31258; the entry itself was read.
bool ReadEntry(uint32_t logbook, uint32_t recordId, EventLogEntryInfo* info) {
  const RtkStatus status = eventLogRead(logbook, recordId, info);
  return status == 0 || status == EVENTLOG_WARN_TRUNCATED;
}

int32_t SetEmpty(_ovix_string_impl_t* element, int32_t result) {
  OvixApi::StringSetFromCString(element, kEmpty);
  return result;
}

int32_t SetCopy(_ovix_string_impl_t* element, const char* text) {
  return OvixApi::StringAttachCopy(element, text) != 0 ? 1 : OVTRACE_E_HOST_RESULT;
}

struct CivilTime {
  uint32_t year, month, day, hour, minute, second;
};

// Calendar time in UTC by days-from-civil arithmetic (proleptic Gregorian): no shared result, so
// no lock, and correct for the whole unsigned 32-bit range of the logbook's seconds.
CivilTime ToCivil(uint64_t seconds) {
  const uint64_t days = seconds / 86400;
  const uint32_t inDay = static_cast<uint32_t>(seconds % 86400);
  const uint64_t z = days + 719468;  // days since 0000-03-01
  const uint64_t era = z / 146097;
  const uint32_t dayOfEra = static_cast<uint32_t>(z - era * 146097);
  const uint32_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const uint32_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const uint32_t mp = (5 * dayOfYear + 2) / 153;  // month from March
  CivilTime t;
  t.day = dayOfYear - (153 * mp + 2) / 5 + 1;
  t.month = mp < 10 ? mp + 3 : mp - 9;
  t.year = static_cast<uint32_t>(era * 400 + yearOfEra) + (t.month <= 2 ? 1 : 0);
  t.hour = inDay / 3600;
  t.minute = inDay / 60 % 60;
  t.second = inDay % 60;
  return t;
}

}  // namespace

const char* EventSeverityName(uint32_t severity) {
  return severity < sizeof kSeverityNames / sizeof kSeverityNames[0] ? kSeverityNames[severity] : kEmpty;
}

// A rounding up to a whole second carries into the seconds rather than showing seven digits.
void FormatEventTime(uint32_t seconds, uint32_t nanoseconds, char (&text)[kEventTimeRoom]) {
  const uint64_t micros = (uint64_t{nanoseconds} + 500) / 1000;
  const CivilTime t = ToCivil(uint64_t{seconds} + micros / 1000000);
  // 26 characters: the year has 4 digits up to 2106, the end of the unsigned 32-bit seconds.
  if (snprintf(text, sizeof text, "%4u-%02u-%02u %02u:%02u:%02u.%06u", t.year, t.month, t.day, t.hour, t.minute,
               t.second, static_cast<unsigned>(micros % 1000000)) < 0)
    text[0] = '\0';
}

int32_t FillEventSeverity(_ovix_string_impl_t* element, uint32_t logbook, uint32_t recordId, uint32_t) {
  EventLogEntryInfo info;
  if (!ReadEntry(logbook, recordId, &info)) return SetEmpty(element, 0);
  OvixApi::StringSetFromCString(element, EventSeverityName(info.severity));
  return 1;
}

int32_t FillEventID(_ovix_string_impl_t* element, uint32_t logbook, uint32_t recordId, uint32_t) {
  EventLogEntryInfo info;
  if (!ReadEntry(logbook, recordId, &info)) return SetEmpty(element, 0);
  // Signed, so that the library's failure codes show as the negative numbers they are.
  char text[12];
  snprintf(text, sizeof text, "%" PRId32, info.eventId);
  return SetCopy(element, text);
}

int32_t FillEventTime(_ovix_string_impl_t* element, uint32_t logbook, uint32_t recordId, uint32_t) {
  EventLogEntryInfo info;
  if (!ReadEntry(logbook, recordId, &info)) return SetEmpty(element, 0);
  char text[kEventTimeRoom];
  FormatEventTime(info.seconds, info.nanoseconds, text);
  return SetCopy(element, text);
}

int32_t FillEventText(_ovix_string_impl_t* element, uint32_t logbook, uint32_t recordId, uint32_t) {
  EventLogEntryInfo info;
  if (!ReadEntry(logbook, recordId, &info)) return SetEmpty(element, 0);
  if (info.dataFormat != kFormatText && info.dataFormat != kFormatCoded) return SetEmpty(element, 1);

  char* data = nullptr;
  uint32_t read = 0;
  if (info.dataLength != 0) {
    // One byte more than the entry holds, for the zero that ends a text.
    if (info.dataLength == UINT32_MAX) return OVTRACE_E_HOST_RESULT;
    data = new (std::nothrow) char[info.dataLength + 1];
    if (data == nullptr) return OVTRACE_E_HOST_RESULT;
    const RtkStatus status = eventLogBinaryDataRead(logbook, recordId, data, info.dataLength + 1, &read);
    if (status != 0 && status != EVENTLOG_WARN_TRUNCATED) {
      // Overwritten since its head was read: the entry is gone, like one that cannot be read.
      delete[] data;
      return SetEmpty(element, 0);
    }
    if (read > info.dataLength) read = info.dataLength;
    data[read] = '\0';
  }

  int32_t result;
  if (info.dataFormat == kFormatCoded) {
    char text[kDescriptionRoom] = {};
    int32_t length = 0;
    evdesc_provider_h provider = nullptr;
    if (evdescInitializeProvider(&textSysFetchText, &provider) == 0 && provider != nullptr) {
      length = evdescGetFromEventId(provider, info.eventId, data, read, kFormatCoded, text, sizeof text);
      evdescDeInitializeProvider(provider);
    }
    text[kDescriptionRoom - 1] = '\0';
    result = length >= 1 ? SetCopy(element, text) : SetEmpty(element, 1);
  } else {
    result = (data != nullptr && data[0] != '\0') ? SetCopy(element, data) : SetEmpty(element, 1);
  }
  delete[] data;
  return result;
}

int32_t PrepareEventArrayData(ovix_var_container_t* value, EventFill fill) {
  if (value == nullptr || fill == nullptr) return OVTRACE_E_HOST_RESULT;
  const uint32_t count = GetCountOfOrvaneEventRecords();
  const uint32_t n = count < kMaxEvents ? count : kMaxEvents;
  // An empty list still shows one (empty) element.
  if (OvixApi::InitTypeArrayVar(value, OVIX_TYPE_STRING, n == 0 ? 1 : n) == 0) return OVTRACE_E_HOST_RESULT;
  auto* elements = static_cast<_ovix_string_impl_t*>(value->value.elements);
  if (elements == nullptr) {
    OvixApi::FreeVariable(value);
    return OVTRACE_E_HOST_RESULT;
  }

  uint32_t filled = 0;
  if (n != 0) {
    const uint32_t logbook = GetOrvaneEventLogbook();
    const uint32_t next = GetNextSlotOfOrvaneEventRecords();
    for (uint32_t i = 0; i < n; ++i) {
      // Unsigned wrap-around keeps the modulo right: 2^32 is a multiple of the 16 slots.
      const uint32_t slot = (next - 1 - i) % kOrvaneEventRecordSlots;
      const int32_t r = fill(&elements[filled], logbook, GetOrvaneEventRecordId(slot), slot);
      if (r < 0) {
        OvixApi::FreeVariable(value);
        return r;
      }
      // An entry that could not be read leaves its element to the next one.
      if (r > 0) ++filled;
    }
  }
  if (value->type != 0 && (value->flags & OVIX_FLAG_ARRAY) != 0) {
    for (uint32_t j = filled; j < value->count; ++j) OvixApi::StringSetFromCString(&elements[j], kEmpty);
  }
  return 0;
}

}  // namespace OvTrace2
