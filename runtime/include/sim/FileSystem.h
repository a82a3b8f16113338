// File devices of the host controller: each device name maps to a host folder, and every file
// name is confined to its device's folder. The File* and Dir* runtime calls and the archive
// packer are served here.
#ifndef OVRT_SIM_FILESYSTEM_H
#define OVRT_SIM_FILESYSTEM_H

#include <errno.h>
#include <stdint.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <rtapi/rt_api.h>

namespace sim {

// Kinds of file-device calls, for fault injection and call counts.
enum class FileOp : uint32_t {
  Create,
  Open,
  Write,
  Read,
  Close,
  Copy,
  Rename,
  Delete,
  DirCreate,
  DirDelete,
  Zip,  // zipArchive: counted once, faults of the archive's device first, then the source's
  Any,  // matches every kind (in faults only)
};

// One injected fault: the next matching calls report `status` instead of doing their work.
struct FileFault {
  std::string device;  // "" = every device
  FileOp op = FileOp::Any;
  uint16_t status = FILE_ERR_IO;  // FILE_ERR_BUSY makes the device report busy
  uint32_t after = 0;             // matching calls that still succeed before the fault starts
  uint32_t count = 1;             // matching calls that fail; kForever = from then on
  int sysError = EIO;             // what FileIoGetSysError reports afterwards (not for busy)
  static constexpr uint32_t kForever = 0xFFFFFFFFu;
};

class FileSystem {
 public:
  // Maps a device to a host folder, creating the folder (and its parents) if needed. A device
  // added again is moved to the new folder. Throws std::filesystem::filesystem_error when the
  // folder cannot be created, std::invalid_argument for an empty device name.
  void addDevice(const std::string& device, const std::filesystem::path& hostFolder);
  void removeDevice(const std::string& device);
  // Host folder of a device; empty when the device is unknown.
  std::filesystem::path deviceFolder(const std::string& device) const;

  // Host path of a file of a device after the same confinement checks as the runtime calls
  // (no absolute name, no "..", no symbolic link on the way); nullopt when refused.
  std::optional<std::filesystem::path> hostPath(const std::string& device, const std::string& name) const;
  // Whole content of a file of a device, read through the same confinement; nullopt when the
  // file cannot be read.
  std::optional<std::string> readFile(const std::string& device, const std::string& name) const;
  bool exists(const std::string& device, const std::string& name) const;

  // Fault injection. Faults are matched in the order they were added; a matching call is
  // counted against the first fault that applies.
  void inject(const FileFault& fault);
  void injectBusy(const std::string& device, uint32_t calls, FileOp op = FileOp::Any);
  void injectError(const std::string& device, uint16_t status, uint32_t calls, FileOp op = FileOp::Any);
  void clearFaults();
  // The device forgets all files of the device that are open (as a removed medium does): later
  // calls with their idents give FILE_ERR_IDENT, a close gives FILE_ERR_CLOSED_TWICE.
  void dropOpenFiles(const std::string& device);

  // Number of calls of a kind made since the last reset (Any: all calls), including refused,
  // busy and failed ones.
  uint32_t calls(FileOp op) const;
  uint32_t openFileCount() const;
  // Files of one device that the device holds open; a close that failed or was busy leaves its
  // file open.
  uint32_t openFileCount(const std::string& device) const;

  // Closes all open files and forgets devices, faults and counts (for a controller boot).
  void reset();

  // Implementation of the runtime calls (rt_api.h); status words as there.
  uint16_t create(const char* device, const char* name, uint32_t* ident);
  uint16_t open(const char* device, const char* name, uint32_t access, uint32_t* ident, uint32_t* length);
  uint16_t write(uint32_t ident, uint32_t offset, const void* data, uint32_t size);
  uint16_t read(uint32_t ident, uint32_t offset, void* data, uint32_t size, uint32_t* done);
  uint16_t close(uint32_t ident);
  uint16_t copy(const char* srcDevice, const char* srcName, const char* dstDevice, const char* dstName,
                uint32_t option);
  uint16_t rename(const char* device, const char* oldName, const char* newName);
  uint16_t remove(const char* device, const char* name);
  uint16_t dirCreate(const char* device, const char* name);
  uint16_t dirDelete(const char* device, const char* name, uint32_t option);
  // Written under a temporary name beside the archive and renamed over it once complete, so a
  // failure leaves any earlier archive as it was and no partial one.
  uint16_t zip(const char* device, const char* archive, const char* srcDevice, const char* srcFolder);
  // errno behind the last failure of the calling thread; 0 when none.
  static uint32_t lastSysError();

  FileSystem() = default;
  ~FileSystem();
  FileSystem(const FileSystem&) = delete;
  FileSystem& operator=(const FileSystem&) = delete;

 private:
  struct OpenFile {
    int fd = -1;
    std::string device;
  };
  // An injected fault with its progress.
  struct ArmedFault {
    FileFault fault;
    uint32_t skipped = 0;
    uint32_t fired = 0;
  };
  std::optional<uint16_t> takeFault(const std::string& device, FileOp op);
  void countCall(FileOp op);
  uint32_t newIdent();

  mutable std::mutex mutex_;
  std::map<std::string, std::filesystem::path> devices_;
  std::map<uint32_t, OpenFile> files_;
  std::map<uint32_t, std::string> dropped_;  // idents the device forgot, until they are closed
  std::vector<ArmedFault> faults_;
  uint32_t calls_[static_cast<uint32_t>(FileOp::Any) + 1] = {};
  uint32_t lastIdent_ = 0;
};

FileSystem& fileSystem();

}  // namespace sim

#endif
