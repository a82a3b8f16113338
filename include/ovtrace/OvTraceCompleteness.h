/* How complete a recording is: the function that PLC programs and the front end's tools call to
 * read the figures of a configuration's last recording, one provider at a time (the variable
 * tracer, then each drive axis, in the order their results were taken). Usable from C and C++.
 *
 * For the rows of one provider, with time stamps t[0] < ... < t[n-1] at sample time s, each
 * interval between consecutive rows spans round(interval / s) sample slots (halves down), at
 * least one: MissedCycles = the slots beyond the first of every interval (so only intervals above
 * 1.5 s count, a row late by up to half a sample time is no loss), RecordedRows = n,
 * ExpectedRows = n + MissedCycles (round((t[n-1] - t[0]) / s) + 1 when the rows keep to the
 * sample time; 0 without rows),
 * LargestGapUsec = the longest interval between consecutive rows. A recording with MissedCycles
 * above 0 has also written a warning to the logbook. */
#ifndef OVTRACE_OVTRACECOMPLETENESS_H
#define OVTRACE_OVTRACECOMPLETENESS_H

#include <ovtrace/OvTrace.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct OvTraceCompletenessType {
  UDINT Providers;      /* providers with figures in the recording */
  UDINT ExpectedRows;   /* sample slots of the span from the first row to the last */
  UDINT RecordedRows;   /* rows in the provider's sample block */
  UDINT MissedCycles;   /* sample slots without a row */
  UDINT LargestGapUsec; /* longest interval between two rows, microseconds; at most 4294967295 */
  UDINT SampleTimeUsec; /* the provider's sample time, microseconds */
  STRING Provider[49];  /* STRING[48]: "LocalTracer" for the variables, the axis ("Drive1_Axis1") */
} OvTraceCompletenessType;

/* Figures of provider Index (from 0) of the configuration Ident's last recording; Ident 0 names
 * the recording of the front end's trace object (the one the records object holds; outside
 * cyclic tasks only, in a cyclic task it is an invalid Ident). Returns 0,
 * 0x81600005 for an invalid Ident, 0x80000005 for a null Figures, 0x81600018 while the recording
 * has no figures (none taken yet; Providers is then 0), 0x81600017 for an Index beyond them
 * (Providers says how many there are). Runs within the call; usable from cyclic tasks. */
DINT OvTraceDataCompleteness(UDINT Ident, UDINT Index, OvTraceCompletenessType* Figures);

OVTRACE_STATIC_ASSERT(sizeof(OvTraceCompletenessType) == 76, "OvTraceCompletenessType is 76 bytes");
OVTRACE_STATIC_ASSERT(offsetof(OvTraceCompletenessType, SampleTimeUsec) == 20 &&
                          offsetof(OvTraceCompletenessType, Provider) == 24,
                      "OvTraceCompletenessType layout");

#ifdef __cplusplus
}
#endif

#endif
