// Base of the trace engine's long-lived objects (trace configurations and their providers): a
// class-id test, a pooled name, a place in the module-wide tracker, and deferred release, which
// lets a cyclic task give up a reference without running a destructor there. The unit also owns
// the trace mutex of the whole engine and the pool of hashed strings in which names are interned
// and then compared by pointer.
#ifndef OVTRACE_ENGINE_ITRACEITEM_H
#define OVTRACE_ENGINE_ITRACEITEM_H

#include <stdint.h>

#include <atomic>
#include <new>
#include <utility>
#include <vector>

#include "platform/KxCore.h"
#include "platform/Status.h"
#include "platform/ThreadSafety.h"

class ITraceItem {
 public:
  // Class id 0 matches every trace item.
  static constexpr unsigned int kAnyClassId = 0;
  // An Ident is the item's address as a UDINT; no value within 4096 of 0 on either side is one.
  static constexpr uint32_t kIdentMin = 4096;
  static constexpr uint32_t kIdentMax = 0xFFFFEFFFu;

  struct Tracker {
    struct object_item_t {
      ITraceItem* item;
    };
    struct unlock_item_t {
      ITraceItem* item;
      unsigned long arg;
    };

    Tracker();
    ~Tracker();
    Tracker(const Tracker&) = delete;
    Tracker& operator=(const Tracker&) = delete;

    KX::Core::Mutex mutex;                                 // the trace mutex
    std::vector<object_item_t> objects GUARDED_BY(mutex);  // every item alive, in creation order
    std::vector<unlock_item_t> unlocks GUARDED_BY(mutex);  // pending deferred actions, oldest first
  };

  // Takes a pooled copy of name (null or empty: no name) and enters the item into the tracker.
  // Throws std::bad_alloc when the name cannot be pooled or the tracker cannot grow; nothing is
  // kept then. Factories of derived classes turn that into 0xC1600001.
  explicit ITraceItem(const char* name);

  virtual bool isClassOrDerived(unsigned int classId) const = 0;
  virtual ~ITraceItem();
  // The base counts nothing and returns -1.
  virtual long acquire();
  virtual long release();
  // The deferred action; the base gives up a reference and ignores arg. Runs in a task that
  // holds a reference of its own on the item but not the trace mutex: an action takes the mutex
  // for what it changes and does work that grows with the data outside it.
  virtual void do_unlock(unsigned long arg);

  // Queues do_unlock(arg) for this item. From a cyclic context, or with forceTask, an unlock task
  // (priority 78) runs it; otherwise the pending actions run at once in the caller. When no
  // unlock task can be started, the background processor takes the action over (with a logbook
  // entry). Returns 0 once the action will run; 0xC1600001 when it could not be queued, and, for
  // forceTask only, the runtime's error when neither a task nor the processor can take it: the
  // action is then not queued and the caller tries again. A plain release that nothing can run
  // now stays queued for the next unlock task, non-cyclic release or the unload.
  Status triggerUnlock(unsigned long arg, bool forceTask);

  // Runs the pending actions in the caller, which must not be a cyclic task.
  static void ProcessPendingUnlocks();
  // Hands the pending actions to a non-cyclic task that runs ProcessPendingUnlocks() soon;
  // returns true when it took them.
  using UnlockFallback = bool (*)();
  static void SetUnlockFallback(UnlockFallback fallback);

  ITraceItem(const ITraceItem&) = delete;
  ITraceItem& operator=(const ITraceItem&) = delete;

  const char* name() const { return name_; }
  uint32_t ident() const { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this)); }

  static bool IsIdentInRange(uint32_t ident) { return ident >= kIdentMin && ident <= kIdentMax; }
  // The live item that ident denotes if it is of the class classId (or derived from it), else
  // null. An ident that is no live item is never dereferenced. The item may be released by its
  // holders after the call; the caller keeps it alive by the reference it holds.
  static ITraceItem* FromIdent(uint32_t ident, unsigned int classId);
  // True while item is alive (in the tracker).
  static bool IsTracked(const ITraceItem* item);
  // Number of items alive.
  static unsigned int TrackedCount();
  // Number of pending deferred actions.
  static unsigned int PendingUnlockCount();

 protected:
  const char* name_;
};

// Reference count for derived items: atomic, set to 0xC0000000 when the owner is destroyed so
// that a stray acquire or release on a dying item never brings it back to 0.
class TraceItemRefCount {
 public:
  static constexpr int32_t kPoisoned = static_cast<int32_t>(0xC0000000u);

  explicit constexpr TraceItemRefCount(int32_t initial = 1) noexcept : count_(initial) {}

  // Returns the new count.
  long acquire() noexcept { return count_.fetch_add(1, std::memory_order_relaxed) + 1; }
  // Returns the new count; at 0, deletes owner under the trace mutex.
  long release(ITraceItem* owner);
  void poison() noexcept { count_.store(kPoisoned, std::memory_order_release); }
  long value() const noexcept { return count_.load(std::memory_order_acquire); }

 private:
  std::atomic<int32_t> count_;
};

// The trace mutex as the thread-safety analysis sees it: the name that REQUIRES and GUARDED_BY
// use for the tracker's mutex. Only named in annotations, so it has no definition.
class CAPABILITY("mutex") TraceMutexCapability {};
extern TraceMutexCapability g_traceMutex;

// The trace mutex (recursive). Available from module construction until unload.
void EnterTraceMutex() ACQUIRE(g_traceMutex);
void LeaveTraceMutex() RELEASE(g_traceMutex);

class SCOPED_CAPABILITY TraceMutexLock {
 public:
  TraceMutexLock() ACQUIRE(g_traceMutex) { EnterTraceMutex(); }
  ~TraceMutexLock() RELEASE() { LeaveTraceMutex(); }
  TraceMutexLock(const TraceMutexLock&) = delete;
  TraceMutexLock& operator=(const TraceMutexLock&) = delete;
};

// Makes a trace item; null when memory is short. The item joins the tracker in its base
// constructor, so it is built under the trace mutex: an Ident test, which runs under it, never
// meets a half-built item.
template <class Item, class... Args>
Item* CreateTraceItem(Args&&... args) {
  TraceMutexLock lock;
  try {
    return new Item(std::forward<Args>(args)...);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// ---- Hashed string pool -------------------------------------------------------------------
// Each distinct text is stored once; callers keep the returned pointer and compare by pointer.
// Entries are never unlinked while the module is loaded: a count of 0 keeps the text so that the
// next add of it reuses the same pointer. Adding and looking up take the trace mutex; giving a
// text back takes no lock (one atomic count change).
constexpr unsigned int kStrBucketCount = 31;

// Pooled copy of text with its count raised; null for a null or empty text or no memory.
const char* AddHashedString(const char* text);
// The pooled text if present and referenced (or permanent), else null.
const char* _FindHashedString(const char* text);
// Gives up one reference of a pooled text; a pointer that is not the pool's own text is ignored.
void FreeHashedString(const char* pooledText);
uint32_t _CalculateHashValue(const char* text);
// Reference count of the entry of text (0 when there is none).
uint32_t _HashedStringRefCount(const char* text);

// Signature of the unlock tasks' entry; argument is the module's tracker manager.
void _BkgndUnlockResources(void* resources) noexcept;

namespace ovtrace {
// Builds the tracker with the trace mutex; unloading deletes the items still alive (newest first),
// drops pending actions and frees the string pool.
void TraceItemStaticConstruct();
void TraceItemStaticDestroy();
}  // namespace ovtrace

#endif
