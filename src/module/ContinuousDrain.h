// The drain task of a continuous recording: created when a configuration with the parameter
// ovTRACE_CONTINUOUS set to 1 is activated, it reads the variable recording's ring through the
// live reader and writes the rotated CSV series and the recordings around the trigger firings,
// until ForceStop, the configuration's end (no one but the drain holds it any more) or unload.
#ifndef OVTRACE_MODULE_CONTINUOUSDRAIN_H
#define OVTRACE_MODULE_CONTINUOUSDRAIN_H

#include "engine/TraceConfig.h"
#include "platform/Status.h"

namespace ovtrace {

// Before the activation: when the parameter is set, puts the variable tracer into the mode it
// asks for; continuous tells whether the recording will be continuous. 0, 0x81600002 when the
// files have not been named, 0x81600016 when there is no variable data point to drain. A
// configuration that never had the parameter is left exactly as it is.
Status PrepareContinuous(TraceConfig& config, bool& continuous);

// After a successful activation of a continuous configuration: sets up the drain (its memory,
// the index file) and starts its task, which holds a reference on the configuration, then starts
// the recording so that the recorder shows it recording until ForceStop. On failure the recording
// is ended again and the failure returned (0xC1600001, 0xC1600003 when the task cannot be
// created, 0x8160001A when the index cannot be created).
Status StartContinuousDrain(TraceConfig& config);

// Drains running (for tests).
unsigned ContinuousDrainsRunning();

// The status slots start empty at every load: none shows a recording of an earlier one.
void ContinuousDrainStaticConstruct();
void ContinuousDrainStaticDestroy();

}  // namespace ovtrace

#endif
