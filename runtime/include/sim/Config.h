// Configuration system of the host controller: the store behind the cosy* runtime calls
// (rtapi/cosy.h, which also shows the XML form of an element). Each element is one file in the
// store's folder, named after its fqn: letters, digits, "_" and "-" stay, "/" becomes "+",
// every other byte "%XX", then "." + instance the same way + ".xml"; so the instance
// "NewTraceConfig" of "pavoOrvane/TraceCfg" is "pavoOrvane+TraceCfg.NewTraceConfig.xml". The
// attributes inside the file, not its name, say which element it holds; a file whose name does
// not match them is malformed.
//
// The folder is Options::configFolder or, when that is empty, a fresh temporary folder made at
// the store's first use and deleted at the Controller's shutdown (each Controller gets its own).
// Without a Controller the store works the same way with a temporary folder of its own.
#ifndef OVRT_SIM_CONFIG_H
#define OVRT_SIM_CONFIG_H

#include <stdint.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <rtapi/rt_api.h>

namespace sim {

struct ConfigElementInfo {
  std::string name;
  std::string instance;
  std::string type;
  std::string owner;
  std::string version;
  std::filesystem::path file;
};

// Calls of the runtime services since boot or resetCounters(), failed ones included.
struct ConfigCounters {
  uint64_t opens = 0;  // cosyOpenElement, cosyOpenElementByFqn and the opens of cosyIterateElements
  uint64_t creates = 0;
  uint64_t saves = 0;
  uint64_t closes = 0;
  uint64_t failedOpens = 0;  // opens that gave 0, injected ones included
  uint64_t failedSaves = 0;
  // Paths compared to find members, in open elements and in element files read: what finding
  // members costs, so that a test sees it grow with the element's size and not faster.
  uint64_t pathCompares = 0;
};

class ConfigStore {
 public:
  static constexpr uint32_t kForever = 0xFFFFFFFFu;
  static constexpr uint32_t kMaxOpen = 256;  // open elements at a time

  // Folder of the stored elements, created (with its parents) if needed; a temporary folder in
  // use goes. Open handles stay valid and save to the new folder. Throws
  // std::filesystem::filesystem_error when the folder cannot be created.
  void setFolder(const std::filesystem::path& folder);
  std::filesystem::path folder() const;  // empty only when no temporary folder could be made
  // File an element is stored in (whether or not it exists).
  std::filesystem::path elementFile(const std::string& name, const std::string& instance) const;
  static std::string fileName(const std::string& name, const std::string& instance);

  // Copies an element from a file (or from XML text) into the store, replacing a stored element
  // of the same fqn. False with the reason in lastError() when it is not a well-formed element.
  // loadElement is the controller's load from outside: once stored, it calls the hooks of kind
  // YRNOT_KIND_CONFIG_LOAD (yrnotHookAdd) with the element's fqn, in the calling thread.
  bool loadElement(const std::filesystem::path& file);
  bool putElementText(const std::string& xml);
  bool removeElement(const std::string& name, const std::string& instance);
  // Stored elements ordered by fqn; malformed files are left out.
  std::vector<ConfigElementInfo> elements() const;
  // Text of the stored file; nullopt when there is none.
  std::optional<std::string> elementText(const std::string& name, const std::string& instance) const;
  // Why the last refused open, save or load failed ("" when none failed yet).
  std::string lastError() const;
  uint32_t openHandles() const;

  // Faults. The nth save from now (1: the next) fails after it wrote part of the temporary
  // file, as a full disk does; the old file stays and the temporary file is removed. 0 cancels.
  void failNthSave(uint32_t nth = 1);
  // The next count opens fail (kForever: until cleared); 0 cancels.
  void failOpens(uint32_t count = 1);
  void clearFaults();
  ConfigCounters counters() const;
  void resetCounters();

  // Closes every handle and forgets faults and counts; the folder becomes folder (empty: a
  // fresh temporary one at first use) and a temporary folder in use is deleted (for a
  // controller's boot and shutdown).
  void reset(const std::filesystem::path& folder);

  // Implementation of the runtime calls.
  CosyHandle open(const char* name, const char* instance);
  CosyHandle openByFqn(const char* fqn);
  CosyHandle create(const char* name, const char* instance, const char* type, const char* owner);
  int32_t getType(CosyHandle h, uint32_t size, char* buffer);
  int32_t getVersion(CosyHandle h, uint32_t size, char* buffer);
  int32_t setVersion(CosyHandle h, const char* version);
  int32_t save(CosyHandle h);
  int32_t close(CosyHandle h);
  int32_t addGroup(CosyHandle h, const char* path, const char* value);
  int32_t setGroupValue(CosyHandle h, const char* path, const char* value);
  int32_t getGroupValue(CosyHandle h, const char* path, uint32_t size, char* buffer, uint32_t* length);
  int32_t setProperty(CosyHandle h, const char* path, const char* type, const char* value);
  uint32_t propertySize(CosyHandle h, const char* path);
  int32_t getProperty(CosyHandle h, const char* path, const char* type, uint32_t size, char* buffer, uint32_t* length);
  int32_t propertyType(CosyHandle h, const char* path, uint32_t size, char* buffer);
  int32_t iterateMembers(CosyHandle h, const char* path, uint32_t recursive, CosyMemberVisitor visitor, void* context);
  int32_t iterateElements(const char* type, CosyElementVisitor visitor, void* context);

  // Configuration-change hooks (yrnotHookAdd and friends).
  uint32_t addHook(uint32_t kind, yrnot_hook_fn hook, void* context);
  int32_t removeHook(uint32_t handle);
  size_t hookCount() const;
  // Calls the hooks of a kind with the fqn, as a load does; the hooks' results, in order.
  std::vector<int32_t> notify(uint32_t kind, const std::string& fqn);

  ConfigStore();
  ~ConfigStore();
  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  struct Element;

 private:
  std::filesystem::path folderLocked() const;
  std::filesystem::path fileLocked(const std::string& name, const std::string& instance);
  void dropOwnedFolderLocked();
  CosyHandle openLocked(const std::string& name, const std::string& instance);
  Element* find(CosyHandle h);

  mutable std::mutex mutex_;
  mutable std::filesystem::path folder_;  // made at first use when empty
  mutable bool ownsFolder_ = false;       // folder_ is a temporary folder of the store
  std::map<CosyHandle, std::unique_ptr<Element>> open_;
  CosyHandle lastHandle_ = 0;
  uint32_t failSaveIn_ = 0;
  uint32_t failOpens_ = 0;
  ConfigCounters counters_;
  std::string lastError_;
  struct Hook {
    uint32_t kind;
    yrnot_hook_fn fn;
    void* context;
  };
  std::map<uint32_t, Hook> hooks_;  // by handle, in order of adding
  uint32_t lastHook_ = 0;
};

ConfigStore& configStore();

}  // namespace sim

#endif
