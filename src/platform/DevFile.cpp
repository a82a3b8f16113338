#include <ovtrace/OvTrace.h>

#include <rtapi/rt_api.h>
#include "platform/KxCore.h"

namespace KX {
namespace Core {

namespace {

// A device that reports busy while the destructor closes its file is asked again for this long.
constexpr unsigned kCloseRetries = 2500;
constexpr uint32_t kCloseRetryWaitUsec = 400;

// Looks at the low two bits alone: 2 gives 1, 3 gives 2, and 0 or 1 gives 0. Mode 6 therefore
// gives 1, the same as mode 2.
uint32_t AccessCode(uint32_t mode) {
  switch (mode & 3u) {
    case 2:
      return 1;
    case 3:
      return 2;
    default:
      return 0;
  }
}

}  // namespace

DevBase::DevBase(const char* device, const char* name) : device_(HeapStrdup(device)), name_(HeapStrdup(name)) {}

DevBase::~DevBase() {
  HeapFree(device_);
  HeapFree(name_);
  device_ = nullptr;
  name_ = nullptr;
}

DevFile::DevFile(const char* device, const char* name, unsigned int /*reserved*/) : DevBase(device, name) {
  // A name that was given but could not be copied: operations report out of memory.
  if ((device != nullptr && device_ == nullptr) || (name != nullptr && name_ == nullptr)) {
    // Drops the name that was copied, so that both are held or neither. Without namesLost_ a
    // failed copy would look like a name passed as null, which namesStatus reports with a
    // different code.
    HeapFree(device_);
    HeapFree(name_);
    device_ = nullptr;
    name_ = nullptr;
    namesLost_ = true;
  }
}

DevFile::~DevFile() {
  if (ident_ == 0) return;
  long status = close();
  // 2500 repeats with 400 microseconds before each add up to about one second of waiting. Any
  // status other than busy ends the loop at once.
  for (unsigned i = 0; status == OVTRACE_E_BUSY && i < kCloseRetries; ++i) {
    SleepUsecs(kCloseRetryWaitUsec);
    status = close();
  }
}

long DevFile::TranslateStatus(uint16_t status) {
  if (status == 0) return 0;
  if (status == FILE_ERR_BUSY) return OVTRACE_E_BUSY;
  return OVTRACE_E_RUNTIME(status);
}

long DevFile::namesStatus() const {
  if (namesLost_) return OVTRACE_E_NO_MEMORY;
  if (device_ == nullptr || name_ == nullptr) return OVTRACE_E_NULL_POINTER;
  return 0;
}

Status DevFile::createStep() {
  const long names = namesStatus();
  if (names != 0) return names;
  uint32_t ident = 0;
  const uint16_t status = FileCreate(device_, name_, &ident);
  if (status == 0) {
    // The handle and counters change only on success. After busy the state is kCreating, and the
    // next create() simply issues FileCreate again with the same names.
    ident_ = ident;
    length_ = 0;
    position_ = 0;
    mode_ = kReadWrite;
    state_ = kCreated;
  } else {
    state_ = status == FILE_ERR_BUSY ? kCreating : kCreateFailed;
  }
  return TranslateStatus(status);
}

Status DevFile::create() {
  switch (state_) {
    case kCreating:
    case kCreateFailed:
    case kOpenFailed:
    case kClosed:
      break;
    default:
      if (state_ > 0) return OVTRACE_E_WRONG_STATE;
  }
  return createStep();
}

Status DevFile::open(uint32_t mode, bool continueCreate) {
  switch (state_) {
    case kCreating:
      // Continues the pending creation instead of opening: success ends in kCreated, and the mode
      // argument is not used.
      return continueCreate ? createStep() : OVTRACE_E_WRONG_STATE;
    case kOpening:
      if (mode != mode_) return OVTRACE_E_WRONG_STATE;
      break;
    case kCreateFailed:
    case kOpenFailed:
    case kClosed:
      break;
    default:
      if (state_ > 0) return OVTRACE_E_WRONG_STATE;
  }
  const long names = namesStatus();
  if (names != 0) return names;
  // Stored before the call because a repeat after busy is checked against it: in kOpening a
  // different mode is refused.
  mode_ = mode;
  uint32_t ident = 0;
  uint32_t length = 0;
  const uint16_t status = FileOpen(device_, name_, AccessCode(mode), &ident, &length);
  if (status == 0) {
    ident_ = ident;
    length_ = static_cast<int32_t>(length);
    // Appending starts at the end of the existing data, otherwise writing starts at offset 0.
    position_ = (mode & kAppend) != 0 ? length_ : 0;
    state_ = kOpened;
  } else {
    state_ = status == FILE_ERR_BUSY ? kOpening : kOpenFailed;
  }
  return TranslateStatus(status);
}

Status DevFile::write(const void* data, unsigned int size, unsigned int* written) {
  if (data == nullptr) return OVTRACE_E_NULL_POINTER;
  if (size == 0) return OVTRACE_E_LENGTH_ZERO;
  switch (state_) {
    case kWritten:
    case kFailed:
    case kWriting:
    case kCreated:
    case kOpened:
      break;
    default:
      return OVTRACE_E_WRONG_STATE;
  }
  // Cleared only after the arguments and state have passed; the earlier returns leave the caller's
  // value alone.
  if (written != nullptr) *written = 0;
  const uint16_t status = FileWrite(ident_, static_cast<uint32_t>(position_), data, size);
  if (status == 0) {
    // The position moves only on success, so a repeat after busy writes to the same offset.
    // Writing 100 bytes at position 50 of a 120-byte file gives position 150 and length 150;
    // writing 20 there leaves the length at 120.
    position_ = static_cast<int32_t>(static_cast<uint32_t>(position_) + size);
    if (position_ > length_) length_ = position_;
    if (written != nullptr) *written = size;
    state_ = kWritten;
  } else {
    state_ = status == FILE_ERR_BUSY ? kWriting : kFailed;
  }
  return TranslateStatus(status);
}

Status DevFile::close(bool /*reserved*/) {
  if (ident_ == 0) {
    length_ = -1;
    position_ = -1;
    // An object that was never used stays kConstructed.
    if (state_ != kConstructed) state_ = kClosed;
    return OVTRACE_E_FILE_NOT_OPEN;
  }
  const uint16_t status = FileClose(ident_);
  // A handle the runtime reports as already closed is dropped too, although its code is still
  // returned. Other failures keep ident_, so that close() can be called again.
  if (status == 0 || status == FILE_ERR_CLOSED_TWICE) {
    ident_ = 0;
    length_ = -1;
    position_ = -1;
    state_ = kClosed;
  } else {
    state_ = status == FILE_ERR_BUSY ? kClosing : kFailed;
  }
  return TranslateStatus(status);
}

// Nothing is buffered in this class: write() passes the data straight to FileWrite.
Status DevFile::flush(bool /*reserved*/) { return 0; }

Status DevFile::CopyFile(const char* srcDevice, const char* srcName, const char* dstDevice, const char* dstName,
                         bool overwrite) {
  if (srcDevice == nullptr || srcName == nullptr || dstDevice == nullptr || dstName == nullptr) {
    return OVTRACE_E_NULL_POINTER;
  }
  return TranslateStatus(FileCopy(srcDevice, srcName, dstDevice, dstName, overwrite ? 2u : 0u));
}

Status DevFile::RenameFile(const char* device, const char* oldName, const char* newName) {
  if (device == nullptr || oldName == nullptr || newName == nullptr) return OVTRACE_E_NULL_POINTER;
  return TranslateStatus(FileRename(device, oldName, newName));
}

Status DevFile::DeleteFile(const char* device, const char* name) {
  if (device == nullptr || name == nullptr) return OVTRACE_E_NULL_POINTER;
  return TranslateStatus(FileDelete(device, name));
}

uint32_t DevFile::GetSysError() { return FileIoGetSysError(); }

}  // namespace Core
}  // namespace KX
