// The names of the library's status words, for callers and tools that show them: a name for
// every code that OvTrace.h defines ("OVTRACE_E_BUSY"), and a text for any word, runtime errors
// included. C++ only; everything is inline, so nothing has to be linked.
#ifndef OVTRACE_OVTRACESTATUS_H
#define OVTRACE_OVTRACESTATUS_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <ovtrace/OvTrace.h>

namespace ovtrace {

struct StatusNameEntry {
  int32_t status;
  const char* name;
};

// Each name is the constant's own spelling.
#define OVTRACE_STATUS_NAMED(constant) \
  { constant, #constant }
inline constexpr StatusNameEntry kStatusNames[] = {
    OVTRACE_STATUS_NAMED(OVTRACE_S_OK),
    OVTRACE_STATUS_NAMED(OVTRACE_I_SUCCEEDED),
    OVTRACE_STATUS_NAMED(OVTRACE_I_DATAPOINT_ADDED),
    OVTRACE_STATUS_NAMED(OVTRACE_I_DATAPOINT_LISTED),
    OVTRACE_STATUS_NAMED(OVTRACE_I_DATAPOINT_REMOVED),
    OVTRACE_STATUS_NAMED(OVTRACE_I_TRIGGER_SET),
    OVTRACE_STATUS_NAMED(OVTRACE_I_TRIGGER_ANSWERED),
    OVTRACE_STATUS_NAMED(OVTRACE_I_TRIGGER_REMOVED),
    OVTRACE_STATUS_NAMED(OVTRACE_I_OBJECTS_PUBLISHED),
    OVTRACE_STATUS_NAMED(OVTRACE_I_SAMPLE_TIME_ADJUSTED),
    OVTRACE_STATUS_NAMED(OVTRACE_I_ALREADY_DONE),
    OVTRACE_STATUS_NAMED(OVTRACE_E_LENGTH_ZERO),
    OVTRACE_STATUS_NAMED(OVTRACE_E_NULL_POINTER),
    OVTRACE_STATUS_NAMED(OVTRACE_E_FILE_NOT_OPEN),
    OVTRACE_STATUS_NAMED(OVTRACE_E_PROTOCOL),
    OVTRACE_STATUS_NAMED(OVTRACE_E_WRONG_STATE),
    OVTRACE_STATUS_NAMED(OVTRACE_E_INVALID_ARGUMENT),
    OVTRACE_STATUS_NAMED(OVTRACE_E_CONFLICT),
    OVTRACE_STATUS_NAMED(OVTRACE_E_INVALID_IDENT),
    OVTRACE_STATUS_NAMED(OVTRACE_E_RECORDER_STATE),
    OVTRACE_STATUS_NAMED(OVTRACE_E_UNKNOWN_PREFIX),
    OVTRACE_STATUS_NAMED(OVTRACE_E_UNKNOWN_DATAPOINT),
    OVTRACE_STATUS_NAMED(OVTRACE_E_NO_DRIVE_TRACER),
    OVTRACE_STATUS_NAMED(OVTRACE_E_TYPE_NOT_SUPPORTED),
    OVTRACE_STATUS_NAMED(OVTRACE_E_NOTHING_TO_RECORD),
    OVTRACE_STATUS_NAMED(OVTRACE_E_NOT_FOUND),
    OVTRACE_STATUS_NAMED(OVTRACE_E_NOT_AVAILABLE),
    OVTRACE_STATUS_NAMED(OVTRACE_E_BEYOND_LAST_SAMPLE),
    OVTRACE_STATUS_NAMED(OVTRACE_E_FILE_IO),
    OVTRACE_STATUS_NAMED(OVTRACE_E_LIST_FULL),
    OVTRACE_STATUS_NAMED(OVTRACE_E_NOTHING_TO_REMOVE),
    OVTRACE_STATUS_NAMED(OVTRACE_E_DATAPOINT_ARGUMENT),
    OVTRACE_STATUS_NAMED(OVTRACE_E_TRIGGERS_IN_USE),
    OVTRACE_STATUS_NAMED(OVTRACE_E_NO_TRIGGER_SET),
    OVTRACE_STATUS_NAMED(OVTRACE_E_TRIGGER_NAME_MISSING),
    OVTRACE_STATUS_NAMED(OVTRACE_E_TRIGGER_CONDITION),
    OVTRACE_STATUS_NAMED(OVTRACE_E_SAMPLE_TIME),
    OVTRACE_STATUS_NAMED(OVTRACE_E_HOST_ARGUMENTS),
    OVTRACE_STATUS_NAMED(OVTRACE_E_HOST_MISSING),
    OVTRACE_STATUS_NAMED(OVTRACE_E_HOST_NOT_SUPPORTED),
    OVTRACE_STATUS_NAMED(OVTRACE_E_HOST_UNKNOWN_MEMBER),
    OVTRACE_STATUS_NAMED(OVTRACE_E_HOST_READ_ONLY),
    OVTRACE_STATUS_NAMED(OVTRACE_E_HOST_UNKNOWN_METHOD),
    OVTRACE_STATUS_NAMED(OVTRACE_E_HOST_NO_VALUE),
    OVTRACE_STATUS_NAMED(OVTRACE_E_BUSY),
    OVTRACE_STATUS_NAMED(OVTRACE_E_NO_MEMORY),
    OVTRACE_STATUS_NAMED(OVTRACE_E_INTERNAL),
    OVTRACE_STATUS_NAMED(OVTRACE_E_HOST_NO_INSTANCE),
    OVTRACE_STATUS_NAMED(OVTRACE_E_HOST_RESULT),
};
#undef OVTRACE_STATUS_NAMED

constexpr bool IsRuntimeError(int32_t s) {
  return (static_cast<uint32_t>(s) & 0xFFFF0000u) == static_cast<uint32_t>(OVTRACE_E_RUNTIME_BASE);
}

// The constant's name, or null for a word the library does not define (a runtime error
// included).
constexpr const char* StatusName(int32_t s) {
  for (const StatusNameEntry& n : kStatusNames) {
    if (n.status == s) return n.name;
  }
  return nullptr;
}

// The name, "OVTRACE_E_RUNTIME(0x1234)" for a runtime error, or the word in hex; always
// terminated, cut to size. Returns out.
inline char* FormatStatus(int32_t s, char* out, size_t size) {
  if (out == nullptr || size == 0) return out;
  char text[48];  // the longest name and both number forms fit
  if (const char* name = StatusName(s)) {
    snprintf(text, sizeof text, "%s", name);
  } else if (IsRuntimeError(s)) {
    snprintf(text, sizeof text, "OVTRACE_E_RUNTIME(0x%04X)", static_cast<unsigned>(static_cast<uint32_t>(s) & 0xFFFFu));
  } else {
    snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(static_cast<uint32_t>(s)));
  }
  size_t length = 0;
  while (text[length] != '\0' && length + 1 < size) {
    out[length] = text[length];
    ++length;
  }
  out[length] = '\0';
  return out;
}

}  // namespace ovtrace

#endif
