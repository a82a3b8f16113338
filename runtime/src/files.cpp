// File devices of the host controller, the File* / Dir* runtime calls and the archive packer
// (libarchive: a gzip-compressed tar). Every name is walked
// component by component from the device folder with *at() calls that never follow a symbolic
// link, so neither "..", absolute names nor links placed inside the folder reach outside it.
#define _FILE_OFFSET_BITS 64

#include "sim/FileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include <archive.h>
#include <archive_entry.h>

#include <rtapi/rt_api.h>

namespace sim {

namespace {

// Offers file and folder operations on named devices, each backed by a host folder, and packs
// folders into archives. Most calls run the same way: take the one mutex, count the call, look up
// the device or open file, let an injected fault answer instead, then check the name and walk to
// its parent folder. Open files live in files_ under an ident that stands for a host descriptor.
// Failures return a status and leave the system error in this per-thread variable, which a later
// success does not clear.
thread_local uint32_t tLastSysError = 0;

constexpr size_t kMaxNameLength = 1024;
constexpr size_t kMaxComponentLength = 255;

// Lets a caller record the system error and return the status in one statement.
uint16_t failWith(uint16_t status, int sysError) {
  tLastSysError = static_cast<uint32_t>(sysError);
  return status;
}

// Folds host errors into the few statuses of the runtime. ENOTDIR counts as "not found", because a
// file in the middle of a path means that the path does not exist.
uint16_t statusOfErrno(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return FILE_ERR_NOT_FOUND;
    case EEXIST:
      return FILE_ERR_EXISTS;
    case EACCES:
    case EPERM:
    case ELOOP:
    case EISDIR:
    case EROFS:
    case ENOTEMPTY:
    case EBUSY:
    case ETXTBSY:
    case EBADF:
      return FILE_ERR_ACCESS;
    case ENAMETOOLONG:
    case EINVAL:
    case EILSEQ:
      return FILE_ERR_NAME;
    default:
      return FILE_ERR_IO;
  }
}

uint16_t failErrno(int err) { return failWith(statusOfErrno(err), err); }

// Owns one descriptor and closes it on destruction, so early returns do not leak. It can be moved
// but not copied; -1 means empty.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  // Gives up ownership without closing; whoever takes the number has to close it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// A file name of a device, checked and split into its components.
struct Name {
  std::vector<std::string> parts;
  const std::string& leaf() const { return parts.back(); }
};

// Refuses what could leave the device folder or names nothing: absolute names, "..", empty.
uint16_t parseName(const char* text, Name& out) {
  if (!text || !*text) return failWith(FILE_ERR_NAME, EINVAL);
  const std::string name(text);
  if (name.size() > kMaxNameLength) return failWith(FILE_ERR_NAME, ENAMETOOLONG);
  if (name[0] == '/' || name[0] == '\\') return failWith(FILE_ERR_NAME, EACCES);
  size_t start = 0;
  // The "<=" lets the empty piece after a trailing slash be handled too; "a/" gives "a" and an
  // empty part that is dropped.
  while (start <= name.size()) {
    size_t stop = name.find_first_of("/\\", start);
    if (stop == std::string::npos) stop = name.size();
    const std::string part = name.substr(start, stop - start);
    // Refused even where it would stay inside the folder, as in "a/../b".
    if (part == "..") return failWith(FILE_ERR_NAME, EACCES);
    if (part.size() > kMaxComponentLength) return failWith(FILE_ERR_NAME, ENAMETOOLONG);
    if (!part.empty() && part != ".") out.parts.push_back(part);
    start = stop + 1;
  }
  if (out.parts.empty()) return failWith(FILE_ERR_NAME, EINVAL);
  return 0;
}

// False also when nothing exists at that place or it cannot be examined. After a failed open it
// tells a link from other causes.
bool isLink(int dir, const std::string& leaf) {
  struct stat st {};
  return fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Opens the folder that holds the name's last component.
uint16_t openParent(const std::filesystem::path& root, const Name& name, Fd& out) {
  Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return failWith(FILE_ERR_DEVICE, errno);
  for (size_t i = 0; i + 1 < name.parts.size(); ++i) {
    const std::string& part = name.parts[i];
    Fd next(openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      // Saved first because isLink makes a system call that can overwrite errno. A link opened
      // with O_DIRECTORY may be reported as ENOTDIR, which would come out as "not found" without
      // this extra look.
      const int err = errno;
      return isLink(dir.get(), part) ? failWith(FILE_ERR_ACCESS, ELOOP) : failErrno(err);
    }
    dir = std::move(next);
  }
  out = std::move(dir);
  return 0;
}

// Opens a file for reading or writing without following a link at its place.
uint16_t openLeaf(int dir, const std::string& leaf, int flags, Fd& out) {
  // The mode matters only when O_CREAT makes a new file.
  Fd fd(openat(dir, leaf.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) {
    const int err = errno;
    return isLink(dir, leaf) ? failWith(FILE_ERR_ACCESS, ELOOP) : failErrno(err);
  }
  struct stat st {};
  // The type is checked on the open descriptor, so the answer is about the very file that was
  // opened. Only regular files pass.
  if (fstat(fd.get(), &st) != 0) return failErrno(errno);
  if (!S_ISREG(st.st_mode)) return failWith(FILE_ERR_ACCESS, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  out = std::move(fd);
  return 0;
}

// Repeats because pwrite may write less than asked or be interrupted by a signal. Returns 0 or an
// errno, which the caller turns into a status.
int writeAll(int fd, const uint8_t* data, size_t size, off_t offset) {
  while (size > 0) {
    const ssize_t n = pwrite(fd, data, size, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return 0;
}

// Deletes a folder with its content; links inside are removed, never followed.
int removeTree(int parent, const std::string& leaf) {
  const int fd = openat(parent, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return isLink(parent, leaf) ? ELOOP : errno;
  // From here the directory stream owns fd and closedir closes it; it is closed by hand only if
  // this call fails.
  DIR* d = fdopendir(fd);
  if (!d) {
    const int err = errno;
    ::close(fd);
    return err;
  }
  // Names are collected before anything is deleted, because changing a folder during readdir may
  // or may not show up in the listing.
  std::vector<std::string> names;
  while (const dirent* e = readdir(d)) {
    const std::string entry = e->d_name;
    if (entry != "." && entry != "..") names.push_back(entry);
  }
  int err = 0;
  for (const std::string& entry : names) {
    struct stat st {};
    if (fstatat(dirfd(d), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      err = errno;
    } else if (S_ISDIR(st.st_mode)) {
      err = removeTree(dirfd(d), entry);
    } else if (unlinkat(dirfd(d), entry.c_str(), 0) != 0) {
      err = errno;
    }
    if (err != 0) break;
  }
  closedir(d);
  // The folder itself can go only once it is empty, so this comes last and only without an error.
  if (err == 0 && unlinkat(parent, leaf.c_str(), AT_REMOVEDIR) != 0) err = errno;
  return err;
}

// The regular files directly in a folder (no links, no subfolders), sorted so that an archive
// lists them in a stable order.
int listRegularFiles(int folder, std::vector<std::string>& names) {
  // closedir closes the descriptor it was given, so it gets a duplicate and folder stays open for
  // packFiles. Both share one read position, so folder must be freshly opened.
  const int fd = dup(folder);
  if (fd < 0) return errno;
  DIR* d = fdopendir(fd);
  if (!d) {
    const int err = errno;
    ::close(fd);
    return err;
  }
  while (const dirent* e = readdir(d)) {
    struct stat st {};
    if (fstatat(folder, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) names.push_back(e->d_name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return 0;
}

// libarchive also reports codes of its own that are not positive errno values; these become EIO.
int archiveErrno(struct archive* a) {
  const int err = archive_errno(a);
  return err > 0 ? err : EIO;
}

// Writes the named files of folder into out as a gzip-compressed tar, entries named by their
// file names. 0 or an errno.
int packFiles(int folder, const std::vector<std::string>& names, int out) {
  struct archive* a = archive_write_new();
  struct archive_entry* entry = archive_entry_new();
  if (!a || !entry) {
    if (entry) archive_entry_free(entry);
    if (a) archive_write_free(a);
    return ENOMEM;
  }
  int err = 0;
  // The fastest level: on the host, packing should not outweigh the writing it follows.
  if (archive_write_add_filter_gzip(a) != ARCHIVE_OK ||
      archive_write_set_filter_option(a, "gzip", "compression-level", "1") != ARCHIVE_OK ||
      archive_write_set_format_pax_restricted(a) != ARCHIVE_OK || archive_write_open_fd(a, out) != ARCHIVE_OK)
    err = archiveErrno(a);
  for (size_t i = 0; err == 0 && i < names.size(); ++i) {
    // Opened again by name, and again without following links, since the file may have been
    // swapped after the listing.
    Fd in(openat(folder, names[i].c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (in.get() < 0 || fstat(in.get(), &st) != 0) {
      err = errno;
      break;
    }
    archive_entry_clear(entry);
    archive_entry_set_pathname(entry, names[i].c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    // The tar header comes before the data and has to state the size up front, so the size is
    // taken from the open file.
    archive_entry_set_size(entry, st.st_size);
    archive_entry_set_mtime(entry, st.st_mtime, 0);
    if (archive_write_header(a, entry) != ARCHIVE_OK) {
      err = archiveErrno(a);
      break;
    }
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) err = errno;
      // Leaves the inner loop at the end of the file or on an error; err then decides whether the
      // entry is finished and the outer loop goes on.
      if (n <= 0) break;
      if (archive_write_data(a, buffer, static_cast<size_t>(n)) != n) {
        err = archiveErrno(a);
        break;
      }
    }
    if (err == 0 && archive_write_finish_entry(a) != ARCHIVE_OK) err = archiveErrno(a);
  }
  // Closing flushes the compressor and the tar trailer: only then is the archive complete.
  if (archive_write_close(a) != ARCHIVE_OK && err == 0) err = archiveErrno(a);
  archive_entry_free(entry);
  archive_write_free(a);
  return err;
}

}  // namespace

FileSystem::~FileSystem() {
  for (auto& [ident, file] : files_) ::close(file.fd);
}

// Adding a known device again points it to the new folder. Files already open keep their
// descriptors and so stay with the old one.
void FileSystem::addDevice(const std::string& device, const std::filesystem::path& hostFolder) {
  if (device.empty()) throw std::invalid_argument("empty device name");
  std::filesystem::create_directories(hostFolder);
  std::lock_guard<std::mutex> lock(mutex_);
  // Stored as an absolute path, so a later change of the working directory does not move the
  // device.
  devices_[device] = std::filesystem::absolute(hostFolder);
}

// Files opened on the device stay open; dropOpenFiles closes those.
void FileSystem::removeDevice(const std::string& device) {
  std::lock_guard<std::mutex> lock(mutex_);
  devices_.erase(device);
}

std::filesystem::path FileSystem::deviceFolder(const std::string& device) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = devices_.find(device);
  return it == devices_.end() ? std::filesystem::path() : it->second;
}

std::optional<std::filesystem::path> FileSystem::hostPath(const std::string& device, const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = devices_.find(device);
  Name parsed;
  Fd dir;
  if (it == devices_.end() || parseName(name.c_str(), parsed) != 0 || openParent(it->second, parsed, dir) != 0 ||
      isLink(dir.get(), parsed.leaf()))
    return std::nullopt;
  std::filesystem::path path = it->second;
  for (const std::string& part : parsed.parts) path /= part;
  return path;
}

std::optional<std::string> FileSystem::readFile(const std::string& device, const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = devices_.find(device);
  Name parsed;
  Fd dir, fd;
  if (it == devices_.end() || parseName(name.c_str(), parsed) != 0 || openParent(it->second, parsed, dir) != 0 ||
      openLeaf(dir.get(), parsed.leaf(), O_RDONLY, fd) != 0)
    return std::nullopt;
  std::string content;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return content;
    content.append(buffer, static_cast<size_t>(n));
  }
}

bool FileSystem::exists(const std::string& device, const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = devices_.find(device);
  Name parsed;
  Fd dir;
  if (it == devices_.end() || parseName(name.c_str(), parsed) != 0 || openParent(it->second, parsed, dir) != 0)
    return false;
  struct stat st {};
  return fstatat(dir.get(), parsed.leaf().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

void FileSystem::inject(const FileFault& fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.push_back(ArmedFault{fault});
}

void FileSystem::injectBusy(const std::string& device, uint32_t calls, FileOp op) {
  FileFault fault;
  fault.device = device;
  fault.op = op;
  fault.status = FILE_ERR_BUSY;
  fault.count = calls;
  fault.sysError = 0;
  // inject takes the lock, so it must not be held here.
  inject(fault);
}

// The system error stays at the default of FileFault; use inject to choose another.
void FileSystem::injectError(const std::string& device, uint16_t status, uint32_t calls, FileOp op) {
  FileFault fault;
  fault.device = device;
  fault.op = op;
  fault.status = status;
  fault.count = calls;
  inject(fault);
}

void FileSystem::clearFaults() {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.clear();
}

void FileSystem::dropOpenFiles(const std::string& device) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = files_.begin(); it != files_.end();) {
    if (it->second.device == device) {
      ::close(it->second.fd);
      // Remembers the ident, so that a later close can report "closed twice" and newIdent does not
      // hand it out again.
      dropped_[it->first] = device;
      it = files_.erase(it);
    } else {
      ++it;
    }
  }
}

// FileOp::Any gives the sum over all operations, since countCall adds each call there too.
uint32_t FileSystem::calls(FileOp op) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_[static_cast<uint32_t>(op)];
}

uint32_t FileSystem::openFileCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<uint32_t>(files_.size());
}

uint32_t FileSystem::openFileCount(const std::string& device) const {
  std::lock_guard<std::mutex> lock(mutex_);
  uint32_t n = 0;
  for (const auto& [ident, file] : files_) n += file.device == device ? 1 : 0;
  return n;
}

// The ident counter runs on, so an ident from before the reset does not soon name a new file.
void FileSystem::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [ident, file] : files_) ::close(file.fd);
  files_.clear();
  dropped_.clear();
  devices_.clear();
  faults_.clear();
  for (uint32_t& n : calls_) n = 0;
}

uint32_t FileSystem::lastSysError() { return tLastSysError; }

void FileSystem::countCall(FileOp op) {
  ++calls_[static_cast<uint32_t>(op)];
  ++calls_[static_cast<uint32_t>(FileOp::Any)];
}

std::optional<uint16_t> FileSystem::takeFault(const std::string& device, FileOp op) {
  for (ArmedFault& f : faults_) {
    if (!f.fault.device.empty() && f.fault.device != device) continue;
    if (f.fault.op != FileOp::Any && f.fault.op != op) continue;
    if (f.fault.count != FileFault::kForever && f.fired >= f.fault.count) continue;
    if (f.skipped < f.fault.after) {
      ++f.skipped;
      return std::nullopt;
    }
    if (f.fault.count != FileFault::kForever) ++f.fired;
    if (f.fault.status != FILE_ERR_BUSY) tLastSysError = static_cast<uint32_t>(f.fault.sysError);
    return f.fault.status;
  }
  return std::nullopt;
}

// Idents are never 0 and never reused while the device might still know them.
uint32_t FileSystem::newIdent() {
  do {
    ++lastIdent_;
  } while (lastIdent_ == 0 || files_.count(lastIdent_) != 0 || dropped_.count(lastIdent_) != 0);
  return lastIdent_;
}

uint16_t FileSystem::create(const char* device, const char* name, uint32_t* ident) {
  std::lock_guard<std::mutex> lock(mutex_);
  countCall(FileOp::Create);
  if (ident) *ident = 0;
  // A null device is looked up as an empty name, which addDevice refuses, so it ends as an unknown
  // device.
  auto dev = devices_.find(device ? device : "");
  if (dev == devices_.end()) return failWith(FILE_ERR_DEVICE, ENODEV);
  // Faults answer before the other arguments are checked, so even a call with a bad name can use
  // one up.
  if (auto fault = takeFault(dev->first, FileOp::Create)) return *fault;
  if (!ident) return failWith(FILE_ERR_IDENT, EINVAL);
  Name parsed;
  Fd dir, fd;
  if (uint16_t s = parseName(name, parsed)) return s;
  if (uint16_t s = openParent(dev->second, parsed, dir)) return s;
  // An existing file is truncated: a writer that creates a file means to write it anew.
  if (uint16_t s = openLeaf(dir.get(), parsed.leaf(), O_RDWR | O_CREAT | O_TRUNC, fd)) return s;
  const uint32_t id = newIdent();
  // Only here does the descriptor pass to files_; until then any return closes it through Fd.
  files_[id] = OpenFile{fd.release(), dev->first};
  *ident = id;
  return 0;
}

uint16_t FileSystem::open(const char* device, const char* name, uint32_t access, uint32_t* ident, uint32_t* length) {
  std::lock_guard<std::mutex> lock(mutex_);
  countCall(FileOp::Open);
  if (ident) *ident = 0;
  if (length) *length = 0;
  auto dev = devices_.find(device ? device : "");
  if (dev == devices_.end()) return failWith(FILE_ERR_DEVICE, ENODEV);
  if (auto fault = takeFault(dev->first, FileOp::Open)) return *fault;
  if (!ident) return failWith(FILE_ERR_IDENT, EINVAL);
  static constexpr int kFlags[] = {O_RDONLY, O_WRONLY, O_RDWR};
  if (access > 2) return failWith(FILE_ERR_ACCESS, EINVAL);
  Name parsed;
  Fd dir, fd;
  if (uint16_t s = parseName(name, parsed)) return s;
  if (uint16_t s = openParent(dev->second, parsed, dir)) return s;
  if (uint16_t s = openLeaf(dir.get(), parsed.leaf(), kFlags[access], fd)) return s;
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return failErrno(errno);
  if (st.st_size > 0xFFFFFFFF) return failWith(FILE_ERR_IO, EFBIG);
  const uint32_t id = newIdent();
  files_[id] = OpenFile{fd.release(), dev->first};
  *ident = id;
  if (length) *length = static_cast<uint32_t>(st.st_size);
  return 0;
}

uint16_t FileSystem::write(uint32_t ident, uint32_t offset, const void* data, uint32_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  countCall(FileOp::Write);
  auto file = files_.find(ident);
  if (file == files_.end()) return failWith(FILE_ERR_IDENT, EBADF);
  if (auto fault = takeFault(file->second.device, FileOp::Write)) return *fault;
  if (size == 0) return 0;
  if (!data) return failWith(FILE_ERR_IO, EFAULT);
  if (int err = writeAll(file->second.fd, static_cast<const uint8_t*>(data), size, offset)) return failErrno(err);
  return 0;
}

uint16_t FileSystem::read(uint32_t ident, uint32_t offset, void* data, uint32_t size, uint32_t* done) {
  std::lock_guard<std::mutex> lock(mutex_);
  countCall(FileOp::Read);
  if (done) *done = 0;
  auto file = files_.find(ident);
  if (file == files_.end()) return failWith(FILE_ERR_IDENT, EBADF);
  if (auto fault = takeFault(file->second.device, FileOp::Read)) return *fault;
  if (size == 0) return 0;
  if (!data) return failWith(FILE_ERR_IO, EFAULT);
  auto* out = static_cast<uint8_t*>(data);
  uint32_t total = 0;
  while (total < size) {
    const ssize_t n = pread(file->second.fd, out + total, size - total, off_t{offset} + total);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failErrno(errno);
    if (n == 0) break;
    total += static_cast<uint32_t>(n);
  }
  if (done) *done = total;
  return 0;
}

uint16_t FileSystem::close(uint32_t ident) {
  std::lock_guard<std::mutex> lock(mutex_);
  countCall(FileOp::Close);
  auto file = files_.find(ident);
  if (file == files_.end()) {
    // The ident is forgotten with this answer, so closing it once more gives FILE_ERR_IDENT.
    if (dropped_.erase(ident) != 0) return failWith(FILE_ERR_CLOSED_TWICE, EBADF);
    return failWith(FILE_ERR_IDENT, EBADF);
  }
  if (auto fault = takeFault(file->second.device, FileOp::Close)) {
    // The device reports that it has closed the file already: then it is closed.
    if (*fault == FILE_ERR_CLOSED_TWICE) {
      ::close(file->second.fd);
      files_.erase(file);
    }
    // With any other fault the file stays open, and the caller can try to close it again.
    return *fault;
  }
  const int fd = file->second.fd;
  // The ident is gone even if the host's close reports an error. EINTR counts as closed, because
  // Linux has released the descriptor by then and a second close could hit another file.
  files_.erase(file);
  if (::close(fd) != 0 && errno != EINTR) return failErrno(errno);
  return 0;
}

uint16_t FileSystem::copy(const char* srcDevice, const char* srcName, const char* dstDevice, const char* dstName,
                          uint32_t option) {
  std::lock_guard<std::mutex> lock(mutex_);
  countCall(FileOp::Copy);
  auto src = devices_.find(srcDevice ? srcDevice : "");
  auto dst = devices_.find(dstDevice ? dstDevice : "");
  if (src == devices_.end() || dst == devices_.end()) return failWith(FILE_ERR_DEVICE, ENODEV);
  if (auto fault = takeFault(src->first, FileOp::Copy)) return *fault;
  if (dst->first != src->first) {
    if (auto fault = takeFault(dst->first, FileOp::Copy)) return *fault;
  }
  Name srcParsed, dstParsed;
  Fd srcDir, dstDir, in, out;
  if (uint16_t s = parseName(srcName, srcParsed)) return s;
  if (uint16_t s = parseName(dstName, dstParsed)) return s;
  if (uint16_t s = openParent(src->second, srcParsed, srcDir)) return s;
  if (uint16_t s = openLeaf(srcDir.get(), srcParsed.leaf(), O_RDONLY, in)) return s;
  if (uint16_t s = openParent(dst->second, dstParsed, dstDir)) return s;
  const bool overwrite = option == 2;
  if (uint16_t s = openLeaf(dstDir.get(), dstParsed.leaf(), O_WRONLY | O_CREAT | (overwrite ? 0 : O_EXCL), out))
    return s;
  struct stat inStat {
  }, outStat{};
  if (fstat(in.get(), &inStat) != 0 || fstat(out.get(), &outStat) != 0) return failErrno(errno);
  // Copying a file onto itself leaves it as it is (truncating first would lose it).
  if (inStat.st_dev == outStat.st_dev && inStat.st_ino == outStat.st_ino) return 0;
  if (ftruncate(out.get(), 0) != 0) return failErrno(errno);
  uint8_t buffer[16384];
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failErrno(errno);
    if (n == 0) return 0;
    if (int err = writeAll(out.get(), buffer, static_cast<size_t>(n), offset)) return failErrno(err);
    offset += n;
  }
}

uint16_t FileSystem::rename(const char* device, const char* oldName, const char* newName) {
  std::lock_guard<std::mutex> lock(mutex_);
  countCall(FileOp::Rename);
  auto dev = devices_.find(device ? device : "");
  if (dev == devices_.end()) return failWith(FILE_ERR_DEVICE, ENODEV);
  if (auto fault = takeFault(dev->first, FileOp::Rename)) return *fault;
  Name from, to;
  Fd fromDir, toDir;
  if (uint16_t s = parseName(oldName, from)) return s;
  if (uint16_t s = parseName(newName, to)) return s;
  if (uint16_t s = openParent(dev->second, from, fromDir)) return s;
  if (uint16_t s = openParent(dev->second, to, toDir)) return s;
  struct stat st {};
  // Checked first, so a missing source is reported as such even if the new name is taken.
  if (fstatat(fromDir.get(), from.leaf().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return failErrno(errno);
  // renameat would silently replace an existing target. Renaming something to its own name also
  // ends here.
  if (fstatat(toDir.get(), to.leaf().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return failWith(FILE_ERR_EXISTS, EEXIST);
  if (renameat(fromDir.get(), from.leaf().c_str(), toDir.get(), to.leaf().c_str()) != 0) return failErrno(errno);
  return 0;
}

uint16_t FileSystem::remove(const char* device, const char* name) {
  std::lock_guard<std::mutex> lock(mutex_);
  countCall(FileOp::Delete);
  auto dev = devices_.find(device ? device : "");
  if (dev == devices_.end()) return failWith(FILE_ERR_DEVICE, ENODEV);
  if (auto fault = takeFault(dev->first, FileOp::Delete)) return *fault;
  Name parsed;
  Fd dir;
  if (uint16_t s = parseName(name, parsed)) return s;
  if (uint16_t s = openParent(dev->second, parsed, dir)) return s;
  // A link is removed itself; what it points to stays untouched.
  if (unlinkat(dir.get(), parsed.leaf().c_str(), 0) != 0) return failErrno(errno);
  return 0;
}

// Creates only the last folder of the name; those above it must exist, and an existing folder
// gives FILE_ERR_EXISTS.
uint16_t FileSystem::dirCreate(const char* device, const char* name) {
  std::lock_guard<std::mutex> lock(mutex_);
  countCall(FileOp::DirCreate);
  auto dev = devices_.find(device ? device : "");
  if (dev == devices_.end()) return failWith(FILE_ERR_DEVICE, ENODEV);
  if (auto fault = takeFault(dev->first, FileOp::DirCreate)) return *fault;
  Name parsed;
  Fd dir;
  if (uint16_t s = parseName(name, parsed)) return s;
  if (uint16_t s = openParent(dev->second, parsed, dir)) return s;
  if (mkdirat(dir.get(), parsed.leaf().c_str(), 0755) != 0) return failErrno(errno);
  return 0;
}

uint16_t FileSystem::dirDelete(const char* device, const char* name, uint32_t option) {
  std::lock_guard<std::mutex> lock(mutex_);
  countCall(FileOp::DirDelete);
  auto dev = devices_.find(device ? device : "");
  if (dev == devices_.end()) return failWith(FILE_ERR_DEVICE, ENODEV);
  if (auto fault = takeFault(dev->first, FileOp::DirDelete)) return *fault;
  Name parsed;
  Fd dir;
  if (uint16_t s = parseName(name, parsed)) return s;
  if (uint16_t s = openParent(dev->second, parsed, dir)) return s;
  // A link to a folder is refused here for both options, before anything is deleted.
  if (isLink(dir.get(), parsed.leaf())) return failWith(FILE_ERR_ACCESS, ELOOP);
  if (option == 1) {
    if (int err = removeTree(dir.get(), parsed.leaf())) return failErrno(err);
    return 0;
  }
  // Without option 1 the folder must be empty; ENOTEMPTY comes back as FILE_ERR_ACCESS.
  if (unlinkat(dir.get(), parsed.leaf().c_str(), AT_REMOVEDIR) != 0) return failErrno(errno);
  return 0;
}

// Packs the regular files of one folder into a temporary file next to the target and renames it
// when complete, so a failed run leaves an earlier archive of that name untouched.
uint16_t FileSystem::zip(const char* device, const char* archive, const char* srcDevice, const char* srcFolder) {
  std::lock_guard<std::mutex> lock(mutex_);
  countCall(FileOp::Zip);
  auto dst = devices_.find(device ? device : "");
  auto src = devices_.find(srcDevice ? srcDevice : "");
  if (dst == devices_.end() || src == devices_.end()) return failWith(FILE_ERR_DEVICE, ENODEV);
  if (auto fault = takeFault(dst->first, FileOp::Zip)) return *fault;
  if (src->first != dst->first) {
    if (auto fault = takeFault(src->first, FileOp::Zip)) return *fault;
  }
  Name archiveName, folderName;
  Fd srcParent, dstDir;
  if (uint16_t s = parseName(archive, archiveName)) return s;
  if (uint16_t s = parseName(srcFolder, folderName)) return s;
  if (uint16_t s = openParent(src->second, folderName, srcParent)) return s;
  Fd folder(openat(srcParent.get(), folderName.leaf().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.get() < 0) {
    const int err = errno;
    return isLink(srcParent.get(), folderName.leaf()) ? failWith(FILE_ERR_ACCESS, ELOOP) : failErrno(err);
  }
  std::vector<std::string> names;
  // Listed before the temporary file is created, so packing into the source folder does not
  // include it. An earlier archive lying there is packed like any other file.
  if (int err = listRegularFiles(folder.get(), names)) return failErrno(err);
  if (uint16_t s = openParent(dst->second, archiveName, dstDir)) return s;
  struct stat st {};
  // The final rename would replace a link, so anything but a regular file at the target is refused
  // up front.
  if (fstatat(dstDir.get(), archiveName.leaf().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode))
    return failWith(FILE_ERR_ACCESS, S_ISDIR(st.st_mode) ? EISDIR : ELOOP);
  // The temporary name is hidden and unique, so a failure leaves nothing a listing would show as
  // an archive.
  std::string base(".");
  // Cut to 200 characters so that the dot, ".part" and the number still fit a 255-character file
  // name. "log.tgz" becomes ".log.tgz.part0".
  base.append(archiveName.leaf(), 0, 200);
  base.append(".part");
  std::string partName;
  Fd out;
  for (uint32_t n = 0; out.get() < 0; ++n) {
    partName = base;
    partName.append(std::to_string(n));
    out.reset(openat(dstDir.get(), partName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    // A leftover with the same name moves on to the next number, up to 100; any other error ends
    // the attempt at once.
    if (out.get() < 0 && (errno != EEXIST || n >= 100)) return failErrno(errno);
  }
  int err = packFiles(folder.get(), names, out.get());
  // Closed before the rename, because a host may report a failed write only now. release keeps Fd
  // from closing the number a second time.
  if (::close(out.release()) != 0 && err == 0 && errno != EINTR) err = errno;
  // Both names are in the same folder, so the rename swaps the archive in one step and readers
  // find either the old or the new one.
  if (err == 0 && renameat(dstDir.get(), partName.c_str(), dstDir.get(), archiveName.leaf().c_str()) != 0) err = errno;
  if (err != 0) {
    unlinkat(dstDir.get(), partName.c_str(), 0);
    return failErrno(err);
  }
  return 0;
}

FileSystem& fileSystem() {
  // Created at the first call and destroyed at exit, when the destructor closes the files still
  // open.
  static FileSystem instance;
  return instance;
}

}  // namespace sim

extern "C" {

uint16_t FileCreate(const char* device, const char* name, uint32_t* ident) {
  return sim::fileSystem().create(device, name, ident);
}

uint16_t FileOpen(const char* device, const char* name, uint32_t access, uint32_t* ident, uint32_t* length) {
  return sim::fileSystem().open(device, name, access, ident, length);
}

uint16_t FileWrite(uint32_t ident, uint32_t offset, const void* data, uint32_t size) {
  return sim::fileSystem().write(ident, offset, data, size);
}

uint16_t FileRead(uint32_t ident, uint32_t offset, void* data, uint32_t size, uint32_t* read) {
  return sim::fileSystem().read(ident, offset, data, size, read);
}

uint16_t FileClose(uint32_t ident) { return sim::fileSystem().close(ident); }

uint16_t FileCopy(const char* srcDevice, const char* srcName, const char* dstDevice, const char* dstName,
                  uint32_t option) {
  return sim::fileSystem().copy(srcDevice, srcName, dstDevice, dstName, option);
}

uint16_t FileRename(const char* device, const char* oldName, const char* newName) {
  return sim::fileSystem().rename(device, oldName, newName);
}

uint16_t FileDelete(const char* device, const char* name) { return sim::fileSystem().remove(device, name); }

uint16_t DirCreate(const char* device, const char* name) { return sim::fileSystem().dirCreate(device, name); }

uint16_t DirDeleteEx(const char* device, const char* name, uint32_t option) {
  return sim::fileSystem().dirDelete(device, name, option);
}

uint16_t zipArchive(const char* device, const char* archive, const char* srcDevice, const char* srcFolder) {
  return sim::fileSystem().zip(device, archive, srcDevice, srcFolder);
}

// Meaningful right after a failed call on the same thread, since successful calls leave the old
// value in place.
uint32_t FileIoGetSysError(void) { return sim::FileSystem::lastSysError(); }

}  // extern "C"
