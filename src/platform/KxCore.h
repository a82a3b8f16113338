// Thin wrappers over the runtime: files on file devices with an explicit state, a recursive mutex,
// exceptions that carry a status word, the module heap, aligned blocks and a few system queries.
// The rest of the module reaches the runtime through these and the calls of rt_api.h.
#ifndef OVTRACE_PLATFORM_KXCORE_H
#define OVTRACE_PLATFORM_KXCORE_H

#include <stddef.h>
#include <stdint.h>

#include <stdexcept>

#include "platform/Status.h"
#include "platform/ThreadSafety.h"

namespace KX {

// ---- Exceptions -------------------------------------------------------------------------------
// The text is the message (what()); status is a status word of the library.
class Exception : public std::runtime_error {
 public:
  Exception(long status, const char* text);
  long status() const noexcept { return status_; }

 private:
  long status_;
};

// A null or empty text becomes "<KX::ArgumentError>".
class ArgumentException : public Exception {
 public:
  ArgumentException(long status, const char* text);
  [[noreturn]] static void Throw(long status, const char* text);
};

// A null or empty text becomes "<KX::RuntimeError>".
class RuntimeException : public Exception {
 public:
  RuntimeException(long status, const char* text);
  [[noreturn]] static void Throw(long status, const char* text);
};

// Format the text into 80 bytes (at most 79 characters) and throw.
[[noreturn]] void ThrowArgumentException(long status, const char* format, ...) __attribute__((format(printf, 2, 3)));
[[noreturn]] void ThrowRuntimeException(long status, const char* format, ...) __attribute__((format(printf, 2, 3)));

namespace Core {

// ---- Files on file devices ------------------------------------------------------------------
// Device and file name, each a copy on the module heap (null for a null name).
class DevBase {
 public:
  DevBase(const char* device, const char* name);
  virtual ~DevBase();
  DevBase(const DevBase&) = delete;
  DevBase& operator=(const DevBase&) = delete;

  const char* device() const { return device_; }
  const char* name() const { return name_; }

 protected:
  char* device_;
  char* name_;
};

// A file with an explicit state. Every operation issues at most one call of the runtime's file
// service and returns a status word: 0 done, 0x9000FFFF device busy (call the same operation again
// to continue it), 0xD000nnnn device error nnnn, 0x8000000F not allowed in the current state.
// A name that was null gives 0x80000005, a name that could not be copied 0xC1600001. Belongs to
// one task at a time.
class DevFile : public DevBase {
 public:
  // Bits 0 and 1 select the access: 0 and 1 read, 2 write, 3 read and write. kAppend places the
  // write position at the end of the file.
  enum OpenMode : uint32_t {
    kRead = 0,
    kWrite = 2,
    kReadWrite = 3,
    kAppend = 8,
  };

  enum State : int32_t {
    kConstructed = 0,
    kWritten = 1,     // last write completed
    kFailed = 2,      // last write or close failed
    kWriting = 3,     // write in progress (device busy)
    kCreated = 256,   // created and open for writing
    kCreating = 257,  // creation in progress (device busy)
    kCreateFailed = 258,
    kOpened = 260,
    kOpening = 261,  // opening in progress (device busy)
    kOpenFailed = 262,
    kClosed = 264,
    kClosing = 265,  // closing in progress (device busy)
  };

  // The third argument is not used.
  DevFile(const char* device, const char* name, unsigned int reserved = 0);
  // Closes an open file; a device that stays busy is asked again for a bounded time.
  ~DevFile() override;

  Status create();
  // In state 257 (creation busy) continues create() when continueCreate is set.
  Status open(uint32_t mode, bool continueCreate);
  // written, if given, receives size when the write completed and 0 otherwise.
  Status write(const void* data, unsigned int size, unsigned int* written);
  Status close(bool reserved = false);
  Status flush(bool reserved = false);

  static Status CopyFile(const char* srcDevice, const char* srcName, const char* dstDevice, const char* dstName,
                         bool overwrite);
  static Status RenameFile(const char* device, const char* oldName, const char* newName);
  static Status DeleteFile(const char* device, const char* name);
  static uint32_t GetSysError();

  // 0 done, 65535 busy, n device error: as a status word.
  static long TranslateStatus(uint16_t status);

  int32_t state() const { return state_; }
  uint32_t ident() const { return ident_; }
  int32_t length() const { return length_; }
  int32_t position() const { return position_; }
  uint32_t mode() const { return mode_; }

 private:
  Status createStep();
  long namesStatus() const;

  int32_t state_ = kConstructed;
  uint32_t ident_ = 0;
  int32_t length_ = -1;
  int32_t position_ = -1;
  uint32_t mode_ = kReadWrite;
  bool namesLost_ = false;
};

// ---- Mutex ------------------------------------------------------------------------------------
// A runtime critical section: recursive for the task that holds it. Creation failure throws
// KX::RuntimeException with 0xD000nnnn. The analysis does not know recursion: code that may
// already hold the mutex calls functions that take it rather than taking it twice in one body.
class CAPABILITY("mutex") Mutex {
 public:
  explicit Mutex(const char* name);
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  Status lock() ACQUIRE();
  Status unlock() RELEASE();
  uint32_t handle() const { return handle_; }

 private:
  uint32_t handle_ = 0;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

// ---- Module heap ------------------------------------------------------------------------------
// Every allocation of the module goes to the runtime's module heap: the operators new and delete
// of the module (all forms) and these functions. The C library's malloc family is not replaced:
// on this host a module that defined malloc would take over the allocations of the whole process.
// Module code therefore never calls malloc/free/realloc/calloc and uses these instead.
void* HeapMalloc(size_t size);
void HeapFree(void* block);
void* HeapRealloc(void* block, size_t size);
void* HeapCalloc(size_t count, size_t size);

// Copy of a text on the module heap (free with HeapFree); null for a null text or no memory.
char* HeapStrdup(const char* text);

// A 16-byte aligned block from the runtime's memory (not the module heap); null when the runtime
// gives none.
void* AllocateAlignedMem(uint32_t size);
// Ignores null, addresses that are no live block (unaligned ones among them) and a second free of
// the same block.
void FreeAlignedMem(void* block);
// Frees the blocks still live (module unload).
void AlignedMemReset();

// ---- System queries ---------------------------------------------------------------------------
// The runtime's system-globals record; the anchor is read once per module load and kept.
void* _GetSysGlobalsPtr();
bool IsServiceMode();
// True on a simulated target: answered by the runtime's "targetIsYrSim" when it has one, else by
// the legacy system-globals word at byte 14 being 3.
bool IsYrSim();
void* GetAddressOfSymbol(const char* name);
void SleepUsecs(uint32_t usec);
// Atomic exchange of a 32-bit word; returns the old value.
long _InterlockedExchange(volatile long* target, long value);

// Back to the state after load: no anchor kept, the simulation test not chosen yet.
void SysQueriesReset();

// Signature of the runtime's "targetIsYrSim".
typedef int32_t (*TargetIsYrSimFn)(void);

// ---- Tasks ------------------------------------------------------------------------------------
class Runnable {
 public:
  virtual ~Runnable() = default;
  virtual void run() = 0;
};

class Task : public Runnable {
 public:
  // Yields the processor.
  void run() override;
};

}  // namespace Core
}  // namespace KX

#endif
