#include "engine/ConfigScope.h"

namespace {

// Under the trace mutex, under which configurations are deleted.
TraceConfig* _LiveConfig(uint32_t ident) REQUIRES(g_traceMutex) {
  TraceConfig* config = TraceConfig::FromIdent(ident);
  return config != nullptr && config->references() > 0 ? config : nullptr;
}

}  // namespace

ConfigLock::ConfigLock(uint32_t ident) {
  EnterTraceMutex();
  config_ = _LiveConfig(ident);
}

ConfigLock::~ConfigLock() { LeaveTraceMutex(); }

ConfigRef::ConfigRef(uint32_t ident) {
  TraceMutexLock lock;
  TraceConfig* config = _LiveConfig(ident);
  // A count that was 0 is not revived (nor given back, which would delete twice).
  if (config != nullptr && config->acquire() > 1) config_ = config;
}

ConfigRef ConfigRef::Adopt(TraceConfig* config) {
  ConfigRef ref;
  if (config != nullptr && config->acquire() > 1) ref.config_ = config;
  return ref;
}

ConfigRef::~ConfigRef() {
  if (config_ == nullptr) return;
  if (reading_) config_->releaseSampleReader();
  config_->release();
}

bool ConfigRef::readSamples() {
  if (config_ != nullptr && !reading_) reading_ = config_->acquireSampleReader();
  return reading_;
}

TraceConfig* ConfigRef::keep() {
  if (reading_) config_->releaseSampleReader();
  reading_ = false;
  TraceConfig* config = config_;
  config_ = nullptr;
  return config;
}

ConfigReader::ConfigReader(uint32_t ident) {
  TraceMutexLock lock;
  config_ = _LiveConfig(ident);
  if (config_ != nullptr) reading_ = config_->acquireSampleReader();
}

ConfigReader::~ConfigReader() {
  if (reading_) config_->releaseSampleReader();
}
