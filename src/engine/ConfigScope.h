// A trace configuration that an Ident names, kept for a scope: the one way blocks, workers,
// writers and the published objects reach a configuration. The Ident's validity rule lives here,
// once: in range, a live item of the configuration class, not already on its way out (its count
// has reached 0). Three guards, by what the scope may do:
// - ConfigLock: the trace mutex for the scope and no reference: short work, also in a cyclic
//   task, where giving a reference back could delete.
// - ConfigRef: a reference for the scope, and on request a sample reader: work outside cyclic
//   tasks (the last release deletes).
// - ConfigReader: a sample reader for the scope and nothing else: reading the blocks without a
//   lock, also in a cyclic task. The configuration's destruction waits for its readers.
#ifndef OVTRACE_ENGINE_CONFIGSCOPE_H
#define OVTRACE_ENGINE_CONFIGSCOPE_H

#include <stdint.h>

#include "engine/ITraceItem.h"
#include "engine/TraceConfig.h"
#include "platform/ThreadSafety.h"

class SCOPED_CAPABILITY ConfigLock {
 public:
  explicit ConfigLock(uint32_t ident) ACQUIRE(g_traceMutex);
  ~ConfigLock() RELEASE();
  ConfigLock(const ConfigLock&) = delete;
  ConfigLock& operator=(const ConfigLock&) = delete;

  explicit operator bool() const { return config_ != nullptr; }
  TraceConfig* get() const { return config_; }
  TraceConfig* operator->() const { return config_; }

 private:
  TraceConfig* config_;
};

class ConfigRef {
 public:
  explicit ConfigRef(uint32_t ident);
  // A reference of the scope's own on a configuration the caller keeps alive meanwhile (it holds
  // a reference itself, under a lock of its own); empty for null.
  static ConfigRef Adopt(TraceConfig* config);
  ~ConfigRef();
  ConfigRef(ConfigRef&& other) noexcept : config_(other.config_), reading_(other.reading_) {
    other.config_ = nullptr;
    other.reading_ = false;
  }
  ConfigRef(const ConfigRef&) = delete;
  ConfigRef& operator=(const ConfigRef&) = delete;
  ConfigRef& operator=(ConfigRef&&) = delete;

  explicit operator bool() const { return config_ != nullptr; }
  TraceConfig* get() const { return config_; }
  TraceConfig* operator->() const { return config_; }

  // Takes a sample reader as well; false while an activation or the destruction discards the
  // blocks.
  bool readSamples();
  bool readingSamples() const { return reading_; }
  // Hands the reference over to the caller, who gives it back later (a block that keeps the
  // configuration); the scope ends without releasing it.
  TraceConfig* keep();

 private:
  ConfigRef() = default;

  TraceConfig* config_ = nullptr;
  bool reading_ = false;
};

class ConfigReader {
 public:
  explicit ConfigReader(uint32_t ident);
  ~ConfigReader();
  ConfigReader(const ConfigReader&) = delete;
  ConfigReader& operator=(const ConfigReader&) = delete;

  explicit operator bool() const { return config_ != nullptr; }
  const TraceConfig* get() const { return config_; }
  const TraceConfig* operator->() const { return config_; }
  // Whether the reader was had: the blocks may be read. False while an activation or the
  // destruction discards them.
  bool readingSamples() const { return reading_; }

 private:
  TraceConfig* config_ = nullptr;
  bool reading_ = false;
};

#endif
