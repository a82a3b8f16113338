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

// The hold is a run-time value, so the lock it may take is one the analysis cannot follow.
ConfigScope::ConfigScope(uint32_t ident, Hold hold) NO_THREAD_SAFETY_ANALYSIS {
  switch (hold) {
    case Hold::Lock:
      config_ = lock_.emplace(ident).get();
      break;
    case Hold::Reference:
      config_ = ref_.emplace(ident).get();
      break;
    case Hold::Reader:
      config_ = const_cast<TraceConfig*>(reader_.emplace(ident).get());
      break;
  }
}

ConfigScope::~ConfigScope() NO_THREAD_SAFETY_ANALYSIS {}

bool ConfigScope::readSamples() {
  if (ref_) return ref_->readSamples();
  return reader_ && reader_->readingSamples();
}

bool ConfigScope::readingSamples() const {
  return (ref_ && ref_->readingSamples()) || (reader_ && reader_->readingSamples());
}

TraceConfig* ConfigScope::keep() {
  if (!ref_) return nullptr;
  config_ = nullptr;
  return ref_->keep();
}
