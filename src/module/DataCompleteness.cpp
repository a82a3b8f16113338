// OvTraceDataCompleteness: the completeness figures of a configuration's last recording, one
// provider per call, for PLC programs and for the front end's tools. Within the call, in the
// caller's task: the figures are copied under the trace mutex and nothing else is taken.
#include <string.h>

#include <rtapi/rt_api.h>
#include "engine/Completeness.h"
#include "engine/ConfigScope.h"
#include "engine/TraceConfig.h"
#include "objects/OvHdaRecs.h"
#include "ovtrace/OvTraceCompleteness.h"

namespace {

void Fill(OvTraceCompletenessType& out, size_t providers, const Trace::Completeness* figures) {
  memset(&out, 0, sizeof out);
  out.Providers = static_cast<UDINT>(providers);
  if (figures == nullptr) return;
  out.ExpectedRows = figures->expectedRows;
  out.RecordedRows = figures->recordedRows;
  out.MissedCycles = figures->missedCycles;
  out.LargestGapUsec =
      figures->largestGapUsec > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<UDINT>(figures->largestGapUsec);
  out.SampleTimeUsec = figures->sampleTimeUsec;
  static_assert(sizeof out.Provider > Trace::Completeness::kProviderMax, "the name fits with its zero");
  memcpy(out.Provider, figures->provider, strlen(figures->provider) + 1);
}

}  // namespace

extern "C" DINT OvTraceDataCompleteness(UDINT ident, UDINT index, OvTraceCompletenessType* out) {
  if (out == nullptr) return OVTRACE_E_NULL_POINTER;
  // The front end's recording is looked up under the records object's lock, which a cyclic task
  // must not take.
  const bool frontEnd = ident == 0 && TcIsCyclicContext(0) == 0;
  if (frontEnd) ident = OvHdaRecs::HeldIdent();
  ConfigLock config(ident);
  if (!config) {
    Fill(*out, 0, nullptr);
    // The front end before its first activation: a recording without figures, not a fault.
    return frontEnd && ident == 0 ? OVTRACE_E_NOT_AVAILABLE : OVTRACE_E_INVALID_IDENT;
  }
  const size_t count = config->completenessCount();
  Trace::Completeness figures;
  if (count == 0 || !config->completeness(index, figures)) {
    Fill(*out, count, nullptr);
    return count == 0 ? OVTRACE_E_NOT_AVAILABLE : OVTRACE_E_NOT_FOUND;
  }
  Fill(*out, count, &figures);
  return OVTRACE_S_OK;
}
