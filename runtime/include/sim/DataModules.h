// Data modules of the host controller: named runtime modules with a type and a data area, which
// moFindByName and the other mo* calls serve. A drive driver writes its results here; tests
// create, replace, corrupt, truncate and delete modules by name to see how readers cope.
//
// A module's address holds a 64-byte header (name, type, ident, data offset and length), the
// data area follows it. A module that is replaced or deleted while attached keeps its memory and
// ident until its last detach, but lookups by name no longer find it.
#ifndef OVRT_SIM_DATAMODULES_H
#define OVRT_SIM_DATAMODULES_H

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sim {

struct DataModuleInfo {
  uint32_t ident = 0;
  std::string name;
  uint32_t type = 0;
  uint32_t length = 0;  // of the data area
  int32_t attachCount = 0;
  bool removed = false;  // replaced or deleted, kept for those attached
};

// Calls of the runtime services since boot or resetCounters().
struct DataModuleCounters {
  uint64_t finds = 0;     // moFindByName
  uint64_t attaches = 0;  // moAttach that attached
  uint64_t detaches = 0;  // moDetach that detached
  uint64_t creates = 0;   // create(), a replacement included
  uint64_t removes = 0;   // remove() that removed
};

class DataModules {
 public:
  static constexpr uint32_t kDataModuleType = 70;
  static constexpr uint32_t kHeaderSize = 64;  // offset of the data area
  static constexpr size_t kMaxNameLength = 31;

  // Creates the module, or replaces the one of that name. Returns its ident (never 0). Throws
  // std::invalid_argument for an empty name or one longer than kMaxNameLength.
  uint32_t create(const std::string& name, uint32_t type, const std::vector<uint8_t>& data);
  uint32_t create(const std::string& name, uint32_t type, const void* data, size_t size);
  // Deletes the module; false when there is none.
  bool remove(const std::string& name);
  // Overwrites bytes of the data area in place; false when there is no such module or the bytes
  // do not fit in its data area.
  bool corrupt(const std::string& name, size_t offset, const std::vector<uint8_t>& bytes);
  // Shortens the data area to length bytes (a longer length changes nothing and gives false).
  // Without attaches the module moves to memory of exactly that size, so that a reader that
  // overruns it is caught by the sanitizers; while attached only its length shrinks.
  bool truncate(const std::string& name, size_t length);

  std::optional<DataModuleInfo> info(const std::string& name) const;
  std::vector<uint8_t> data(const std::string& name) const;  // empty when there is none
  std::vector<DataModuleInfo> list() const;                  // by ident, removed but attached ones included
  DataModuleCounters counters() const;
  void resetCounters();
  // Forgets every module (for a controller boot); earlier addresses become invalid.
  void reset();

  // Implementation of the runtime calls (rt_api.h).
  int32_t find(const char* name, uint32_t* ident);
  void* address(uint32_t ident) const;
  uint32_t type(uint32_t ident) const;
  uint32_t offset(uint32_t ident, uint32_t section, uint32_t index, uint32_t* length) const;
  int32_t attach(uint32_t ident);
  int32_t detach(uint32_t ident);

  DataModules() = default;
  DataModules(const DataModules&) = delete;
  DataModules& operator=(const DataModules&) = delete;

 private:
  struct Module {
    std::string name;
    uint32_t type = 0;
    uint32_t length = 0;
    std::unique_ptr<uint8_t[]> image;  // header and data area
    int32_t attach = 0;
    bool removed = false;
  };
  // Under the lock: drops a module from the names; frees it unless attached.
  void retire(uint32_t ident);
  static void writeHeader(Module& m, uint32_t ident);

  mutable std::mutex mutex_;
  std::map<uint32_t, Module> modules_;      // by ident
  std::map<std::string, uint32_t> byName_;  // live modules only
  uint32_t nextIdent_ = 0x100;
  DataModuleCounters counters_;
};

DataModules& dataModules();

}  // namespace sim

#endif
