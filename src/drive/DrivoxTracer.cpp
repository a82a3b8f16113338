#include "drive/DrivoxTracer.h"

#include <new>

#include "engine/ProviderRegistry.h"
#include "platform/rt_api.h"

namespace {

qvtDvxDrv_action_t pfn_qvtDvxDrv_action = nullptr;

}  // namespace

int32_t InitDvxDrvWrapper() {
  void* address = nullptr;
  void* unused = nullptr;
  if (SystemGotSearch("qvtDvxDrv_action", &address, &unused) == 0 && address != nullptr) {
    pfn_qvtDvxDrv_action = reinterpret_cast<qvtDvxDrv_action_t>(address);
    return OVTRACE_S_OK;
  }
  pfn_qvtDvxDrv_action = nullptr;
  return OVTRACE_E_NO_DRIVE_TRACER;
}

qvtDvxDrv_action_t DvxDrvActionEntry() { return pfn_qvtDvxDrv_action; }

TraceConfig::IProvider* TraceConfig::IProvider::CreateDrivoxTracer(TraceConfig& owner) {
  return CreateTraceItem<DrivoxTracer>(owner);
}

namespace {

// "*DVX:" names, whatever follows.
bool TakesDriveName(const char* name) { return TraceConfig::HasDrivoxPrefix(name); }

}  // namespace

OVTRACE_REGISTER_PROVIDER("DrivoxTracer", &TakesDriveName, TraceConfig::kDriveSlot,
                          &TraceConfig::IProvider::CreateDrivoxTracer);

DrivoxTracer::DrivoxTracer(TraceConfig& owner)
    : IProvider(owner, "DrivoxTracer"), flags_(InitDvxDrvWrapper() == OVTRACE_S_OK ? kDriverPresent : 0) {}

DrivoxTracer::~DrivoxTracer() = default;

int32_t DrivoxTracer::checkDataPointRequest(const char* name) const {
  if (name == nullptr || name[0] == '\0') return OVTRACE_E_INVALID_ARGUMENT;
  // Drive channels are not handled, so a present driver offers no data points either; the
  // status tells the user that drive tracing is not available.
  return OVTRACE_E_NO_DRIVE_TRACER;
}

int32_t DrivoxTracer::addDataPoint(const char* name) { return checkDataPointRequest(name); }

int32_t DrivoxTracer::addStartTrigger(const char* name, const Trace::Trigger&) {
  return checkDataPointRequest(name);
}

int32_t DrivoxTracer::removeDataPoint(const char* name) { return checkDataPointRequest(name); }

int32_t DrivoxTracer::removeStartTrigger(const char* name, const Trace::Trigger&) {
  return checkDataPointRequest(name);
}

int32_t DrivoxTracer::applyConfig() {
  if (!driverPresent()) return OVTRACE_E_CONFLICT;
  // No ParID item can have been added.
  return OVTRACE_E_NOTHING_TO_RECORD;
}

int32_t DrivoxTracer::checkTrace() const {
  // No trace record was handed to a driver.
  return OVTRACE_E_INTERNAL;
}
