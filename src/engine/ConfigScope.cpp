#include "engine/ConfigScope.h"

namespace {

// Under the trace mutex, under which configurations are deleted.
TraceConfig* _LiveConfig(uint32_t ident) {
  TraceConfig* config = TraceConfig::FromIdent(ident);
  return config != nullptr && config->references() > 0 ? config : nullptr;
}

}  // namespace

ConfigScope::ConfigScope(uint32_t ident, Hold hold) : hold_(hold) {
  EnterTraceMutex();
  TraceConfig* config = _LiveConfig(ident);
  switch (hold) {
    case Hold::Lock:
      config_ = config;
      return;  // the mutex stays taken until the scope ends
    case Hold::Reference:
      // A count that was 0 is not revived (nor given back, which would delete twice).
      if (config != nullptr && config->acquire() > 1) config_ = config;
      break;
    case Hold::Reader:
      if (config != nullptr) {
        config_ = config;
        reading_ = config->acquireSampleReader();
      }
      break;
  }
  LeaveTraceMutex();
}

ConfigScope::~ConfigScope() {
  if (hold_ == Hold::Lock) {
    LeaveTraceMutex();
    return;
  }
  if (config_ == nullptr) return;
  if (reading_) config_->releaseSampleReader();
  if (hold_ == Hold::Reference) config_->release();
}

bool ConfigScope::readSamples() {
  if (hold_ == Hold::Reference && config_ != nullptr && !reading_) reading_ = config_->acquireSampleReader();
  return reading_;
}

TraceConfig* ConfigScope::keep() {
  if (hold_ != Hold::Reference) return nullptr;
  if (reading_) config_->releaseSampleReader();
  reading_ = false;
  TraceConfig* config = config_;
  config_ = nullptr;
  return config;
}
