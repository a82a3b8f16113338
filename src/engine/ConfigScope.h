// A trace configuration that an Ident names, kept for a scope: the one way blocks, workers and
// writers reach a configuration. The Ident's validity rule lives here, once: in range, a live item
// of the configuration class, not already on its way out (its count has reached 0).
#ifndef OVTRACE_ENGINE_CONFIGSCOPE_H
#define OVTRACE_ENGINE_CONFIGSCOPE_H

#include <stdint.h>

#include "engine/TraceConfig.h"

class ConfigScope {
 public:
  enum class Hold : uint8_t {
    // The trace mutex for the scope and no reference: short work, also in a cyclic task, where
    // giving a reference back could delete.
    Lock,
    // A reference for the scope: work outside cyclic tasks (the last release deletes).
    Reference,
    // A sample reader for the scope and nothing else: reading the blocks without a lock, also in a
    // cyclic task. The configuration's destruction waits for its readers.
    Reader,
  };

  ConfigScope(uint32_t ident, Hold hold);
  ~ConfigScope();
  ConfigScope(const ConfigScope&) = delete;
  ConfigScope& operator=(const ConfigScope&) = delete;

  explicit operator bool() const { return config_ != nullptr; }
  TraceConfig* get() const { return config_; }
  TraceConfig* operator->() const { return config_; }

  // With Reference: takes a sample reader as well; false while an activation or the destruction
  // discards the blocks. With Reader: whether the reader was had (the blocks may be read).
  bool readSamples();
  bool readingSamples() const { return reading_; }
  // Hands the reference over to the caller, who gives it back later (a block that keeps the
  // configuration); the scope ends without releasing it. Reference scopes only.
  TraceConfig* keep();

 private:
  TraceConfig* config_ = nullptr;
  Hold hold_;
  bool reading_ = false;
};

#endif
