// The library's latest logbook entries as the trace object's four string arrays
// (strArraySeverity, strArrayEventID, strArrayDescription, strArrayTime), newest first.
#ifndef OVTRACE_OBJECTS_EVENTLIST_H
#define OVTRACE_OBJECTS_EVENTLIST_H

#include <stddef.h>
#include <stdint.h>

#include <rtapi/ovix.h>

namespace OvTrace2 {

// Fills one element from the entry recordId of the logbook (ring slot slot): 1 when filled, 0
// when the entry could not be read (the element is left empty and used for the next entry), a
// negative status to abort the read.
using EventFill = int32_t (*)(_ovix_string_impl_t* element, uint32_t logbook, uint32_t recordId, uint32_t slot);

int32_t FillEventSeverity(_ovix_string_impl_t* element, uint32_t logbook, uint32_t recordId, uint32_t slot);
int32_t FillEventID(_ovix_string_impl_t* element, uint32_t logbook, uint32_t recordId, uint32_t slot);
int32_t FillEventText(_ovix_string_impl_t* element, uint32_t logbook, uint32_t recordId, uint32_t slot);
int32_t FillEventTime(_ovix_string_impl_t* element, uint32_t logbook, uint32_t recordId, uint32_t slot);

// Name of a severity that the logbook reports: "Success", "Information", "Warning", "Error",
// "Debug" for 0 to 4; the empty text for any other.
const char* EventSeverityName(uint32_t severity);

// A logbook time stamp as "YYYY-MM-DD hh:mm:ss.uuuuuu" in UTC, the microseconds rounded from the
// nanoseconds, into text (room for kEventTimeRoom characters with the zero).
constexpr size_t kEventTimeRoom = 30;
void FormatEventTime(uint32_t seconds, uint32_t nanoseconds, char (&text)[kEventTimeRoom]);

// Makes value an array of the latest (at most 10) entries, one element per entry through fill:
// 0, 0xC16000CA when the host cannot make the array, or the negative result of fill.
int32_t PrepareEventArrayData(ovix_var_container_t* value, EventFill fill);

}  // namespace OvTrace2

#endif
