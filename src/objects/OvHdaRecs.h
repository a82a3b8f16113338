// The trace records object "NewTraceRecord": names, values and series of the last activated
// recording, read through historical-data iterators and GetRecordedDataArray.
#ifndef OVTRACE_OBJECTS_OVHDARECS_H
#define OVTRACE_OBJECTS_OVHDARECS_H

#include <stdint.h>

#include <memory>
#include <vector>

#include <rtapi/ovix.h>
#include "objects/TypeDecl.h"

class TraceConfig;

namespace OvHdaRecs {
// The declaration of GetRecordedDataArray, shared by the objects that hand out series with it so
// that clients call them alike: DataPointName (STRING), MaxReadCount (UINT), AboveTimestamp (LINT)
// in; DataValues (ARRAY OF LREAL) and TimeValues (ARRAY OF ULINT) out.
struct RecordedDataArrayDeclaration {
  static constexpr const char* kName = "GetRecordedDataArray";
  static constexpr uint32_t kArrayElements = 8192;
  static constexpr int64_t kMaxReadCount = 16384;  // the most a call may ask for

  explicit RecordedDataArrayDeclaration(OvixInterfaceType& owner);

  std::unique_ptr<OvixParametrizedMethodType> method;
  std::vector<std::unique_ptr<OvixSimpleArgumentType>> arguments;
  std::vector<std::unique_ptr<OvixSimpleArrayParamType>> arrays;
};

// The one records object, built on the first call; null when it cannot be built.
ovix_instance_base_t* GetSingleton() noexcept;
// The configuration held, with a reference for the caller (who releases it, never in a PLC
// task); null when none is held. Taken as the readers take it, so an exchange never frees it.
TraceConfig* AcquireTraceObject() noexcept;
// Holds configuration (a reference of its own) in place of the one held before; null empties the
// object. Does nothing before the object exists or when configuration is the one held.
//
// Readers (property reads, iterator reads, GetRecordedDataArray; host tasks only) take the held
// configuration with a reference and a sample reader of their own, without a lock. The exchange
// swaps the held pointer, waits until no reader is between loading it and holding its reference
// (a few instructions), and then drops the previous reference, so it never frees blocks that a
// reader reads. May be called with the trace mutex held. Never call it from a PLC task.
void ExchangeTraceObject(TraceConfig* configuration);
// The Ident of the configuration held, 0 when none: only a name, which its user checks as any
// Ident (the configuration may be gone by then).
uint32_t HeldIdent() noexcept;
}  // namespace OvHdaRecs

namespace ovtrace {
// The "TraceHdaRecs" declaration, its name table and the records object's lock at load (a load
// whose heap cannot hold the declaration leaves it unbuilt, and GetSingleton then gives null);
// the object, with its reference on the held configuration, at unload.
void OvHdaRecsStaticConstruct();
void OvHdaRecsStaticDestroy();
}  // namespace ovtrace

#endif
