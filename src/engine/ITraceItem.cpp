#include "engine/ITraceItem.h"

#include <string.h>

#include <new>

#include <ovtrace/OvTrace.h>

#include <rtapi/rt_api.h>
#include "platform/EventLog.h"
#include "platform/ModuleTasks.h"
#include "platform/StaticObject.h"

namespace {

constexpr uint16_t kUnlockTaskPriority = 78;
constexpr uint32_t kUnlockTaskStack = 32768;
// Room reserved at construction, so that queueing an action from a cyclic task rarely grows a list.
constexpr size_t kReservedEntries = 64;

class CManager {
 public:
  CManager() = default;
  ~CManager();

  ITraceItem::Tracker tracker;
};

constinit KX::Core::StaticObject<CManager> Resources;

// ---- String pool ----
// Entries are linked at the head of their bucket under the trace mutex, fully made before the
// head points to them, and never unlinked while the module is loaded; their count word changes
// by single atomic operations. So giving a name back walks a bucket and counts down without the
// trace mutex: a tracer that goes with a thousand data points does not take it a thousand times.
struct StrEntry {
  StrEntry* next;
  std::atomic<uint32_t> flagsAndCount;  // bits 0 to 11 flags, 12 to 31 reference count
  uint32_t hash;
  // the text with its zero follows

  char* text() { return reinterpret_cast<char*>(this + 1); }
};
static_assert(sizeof(StrEntry) == 12, "a pool entry has a 12-byte header");

constexpr uint32_t kStrPermanent = 1u << 0;
constexpr uint32_t kStrAllocated = 1u << 1;
constexpr uint32_t kStrFlagMask = 0xFFFu;
constexpr uint32_t kStrCountShift = 12;
constexpr uint32_t kStrCountMax = 0xFFFFFu;

constinit std::atomic<StrEntry*> StrBucketTable[kStrBucketCount] = {};

uint32_t StrFlags(const StrEntry* entry) { return entry->flagsAndCount.load(std::memory_order_relaxed) & kStrFlagMask; }

uint32_t StrCount(const StrEntry* entry) {
  return entry->flagsAndCount.load(std::memory_order_relaxed) >> kStrCountShift;
}

// Adds delta (+1 or -1) to the count unless it is 0 (for -1) or saturated; a saturated count
// keeps the text for the module's life.
void StrChangeCount(StrEntry* entry, int delta) {
  uint32_t word = entry->flagsAndCount.load(std::memory_order_relaxed);
  for (;;) {
    const uint32_t count = word >> kStrCountShift;
    if (count == kStrCountMax || (delta < 0 && count == 0)) return;
    const uint32_t next = (word & kStrFlagMask) | ((delta < 0 ? count - 1 : count + 1) << kStrCountShift);
    if (entry->flagsAndCount.compare_exchange_weak(word, next, std::memory_order_relaxed)) return;
  }
}

StrEntry* _LookupHashedString(const char* text, uint32_t hash) {
  for (StrEntry* entry = StrBucketTable[hash % kStrBucketCount].load(std::memory_order_acquire); entry != nullptr;
       entry = entry->next) {
    if (entry->hash == hash && strcmp(entry->text(), text) == 0) return entry;
  }
  return nullptr;
}

void _FreeStringPool() {
  for (std::atomic<StrEntry*>& head : StrBucketTable) {
    StrEntry* entry = head.exchange(nullptr);
    while (entry != nullptr) {
      StrEntry* next = entry->next;
      if ((StrFlags(entry) & kStrAllocated) != 0) KX::Core::HeapFree(entry);
      entry = next;
    }
  }
}

// Lock of the trace mutex that tolerates a module that is not constructed (then nothing can run
// concurrently with the caller anyway).
class SCOPED_CAPABILITY PoolLock {
 public:
  PoolLock() ACQUIRE(g_traceMutex) : manager_(Resources.pointer()) {
    if (manager_ != nullptr) manager_->tracker.mutex.lock();
  }
  ~PoolLock() RELEASE() {
    if (manager_ != nullptr) manager_->tracker.mutex.unlock();
  }
  PoolLock(const PoolLock&) = delete;
  PoolLock& operator=(const PoolLock&) = delete;

 private:
  CManager* manager_;
};

// Runs the pending actions, oldest first. Each is taken off the list under the trace mutex and
// run outside it with a reference of its own on the item, so that an action whose work grows with
// the data (collecting a recording) never keeps a cyclic program waiting for the mutex. Items are
// only destroyed under the trace mutex, so an item still in the list has a count above 0. An item
// that counts no references runs its action under the mutex instead.
void _ProcessUnlocks(ITraceItem::Tracker& tracker) {
  for (;;) {
    ITraceItem* item = nullptr;
    unsigned long arg = 0;
    {
      KX::Core::MutexLock lock(tracker.mutex);
      while (item == nullptr) {
        if (tracker.unlocks.empty()) return;
        item = tracker.unlocks.front().item;
        arg = tracker.unlocks.front().arg;
        tracker.unlocks.erase(tracker.unlocks.begin());
      }
      if (item->acquire() < 0) {
        item->do_unlock(arg);
        continue;
      }
    }
    item->do_unlock(arg);
    item->release();
  }
}

// Takes item off the tracker's lists: its pending actions and its entry among the live items.
void _Untrack(const ITraceItem* item) {
  CManager* manager = Resources.pointer();
  if (manager == nullptr) return;
  KX::Core::MutexLock lock(manager->tracker.mutex);
  auto& unlocks = manager->tracker.unlocks;
  size_t kept = 0;
  for (const auto& entry : unlocks) {
    if (entry.item != nullptr && entry.item != item) unlocks[kept++] = entry;
  }
  unlocks.resize(kept);
  auto& objects = manager->tracker.objects;
  kept = 0;
  for (const auto& entry : objects) {
    if (entry.item != nullptr && entry.item != item) objects[kept++] = entry;
  }
  objects.resize(kept);
}

// Who runs the pending actions when no unlock task can be started; null until the module's
// background processor registers itself.
constinit std::atomic<ITraceItem::UnlockFallback> g_unlockFallback{nullptr};

CManager::~CManager() {
  // The module's tasks (unlock tasks among them) have ended: their registry stops first.
  // Newest first; an item's destructor takes itself (and whatever it deletes) off the list.
  for (;;) {
    KX::Core::MutexLock lock(tracker.mutex);
    auto& objects = tracker.objects;
    while (!objects.empty() && objects.back().item == nullptr) objects.pop_back();
    if (objects.empty()) break;
    ITraceItem* item = objects.back().item;
    delete item;
    if (!objects.empty() && objects.back().item == item) objects.pop_back();
  }
  tracker.unlocks.clear();
}

}  // namespace

// ---- Tracker ----

ITraceItem::Tracker::Tracker() : mutex(nullptr) {
  try {
    objects.reserve(kReservedEntries);
    unlocks.reserve(kReservedEntries);
  } catch (const std::bad_alloc&) {
    // The lists grow on demand instead.
  }
}

ITraceItem::Tracker::~Tracker() = default;

// ---- ITraceItem ----

ITraceItem::ITraceItem(const char* name) : name_(nullptr) {
  if (name != nullptr && name[0] != '\0') {
    name_ = AddHashedString(name);
    if (name_ == nullptr) throw std::bad_alloc();
  }
  CManager* manager = Resources.pointer();
  if (manager == nullptr) return;
  try {
    KX::Core::MutexLock lock(manager->tracker.mutex);
    manager->tracker.objects.push_back({this});
  } catch (const std::bad_alloc&) {
    FreeHashedString(name_);
    name_ = nullptr;
    throw;
  }
}

ITraceItem::~ITraceItem() {
  const char* name = name_;
  name_ = nullptr;
  _Untrack(this);
  FreeHashedString(name);
}

long ITraceItem::acquire() { return -1; }

long ITraceItem::release() { return -1; }

void ITraceItem::do_unlock(unsigned long /*arg*/) { release(); }

Status ITraceItem::triggerUnlock(unsigned long arg, bool forceTask) {
  CManager* manager = Resources.pointer();
  if (manager == nullptr) return OVTRACE_E_WRONG_STATE;
  Tracker& tracker = manager->tracker;
  const bool deferred = forceTask || TcIsCyclicContext(0) != 0;
  bool queued = true;
  {
    KX::Core::MutexLock lock(tracker.mutex);
    try {
      tracker.unlocks.push_back({this, arg});
    } catch (const std::bad_alloc&) {
      queued = false;
    }
  }
  if (deferred) {
    if (!queued) return OVTRACE_E_NO_MEMORY;
    const RtkStatus created =
        ovtrace::ModuleTasks::Start(kUnlockTaskPriority, kUnlockTaskStack, &_BkgndUnlockResources, manager);
    if (created == 0) return 0;
    // Without a task nothing would run the action: a release would keep its configuration alive
    // and a finished recording would never be collected.
    const UnlockFallback fallback = g_unlockFallback.load(std::memory_order_acquire);
    const bool taken = fallback != nullptr && fallback();
    // A caller that tries again reports its own failure, once.
    if (taken || !forceTask) {
      LogTraceEvent(OVTRACE_E_RUNTIME(created), taken ? "Starting an unlock task failed; the background task takes over"
                                                      : "Starting an unlock task failed");
    }
    if (taken) return 0;
    if (forceTask) {
      // The caller tries again; its entry must not run a second time meanwhile. The entry was
      // queued without the caller holding the trace mutex: an unlock task that was running
      // already may have taken it, and then the action runs after all.
      KX::Core::MutexLock lock(tracker.mutex);
      auto& unlocks = tracker.unlocks;
      for (size_t i = unlocks.size(); i-- > 0;) {
        if (unlocks[i].item == this && unlocks[i].arg == arg) {
          unlocks.erase(unlocks.begin() + static_cast<ptrdiff_t>(i));
          return OVTRACE_E_RUNTIME(created);
        }
      }
      return 0;
    }
    // A plain release stays queued: the next unlock task, non-cyclic release or unload runs it.
    return 0;
  }
  if (!queued) {
    // No room in the list: run this action at once, as the list would have.
    if (acquire() < 0) {
      KX::Core::MutexLock lock(tracker.mutex);
      do_unlock(arg);
    } else {
      do_unlock(arg);
      release();
    }
  }
  _ProcessUnlocks(tracker);
  return 0;
}

void ITraceItem::SetUnlockFallback(UnlockFallback fallback) {
  g_unlockFallback.store(fallback, std::memory_order_release);
}

void ITraceItem::ProcessPendingUnlocks() {
  if (CManager* manager = Resources.pointer()) _ProcessUnlocks(manager->tracker);
}

ITraceItem* ITraceItem::FromIdent(uint32_t ident, unsigned int classId) {
  if (!IsIdentInRange(ident)) return nullptr;
  CManager* manager = Resources.pointer();
  if (manager == nullptr) return nullptr;
  KX::Core::MutexLock lock(manager->tracker.mutex);
  for (const auto& entry : manager->tracker.objects) {
    if (entry.item != nullptr && entry.item->ident() == ident) {
      return entry.item->isClassOrDerived(classId) ? entry.item : nullptr;
    }
  }
  return nullptr;
}

bool ITraceItem::IsTracked(const ITraceItem* item) {
  CManager* manager = Resources.pointer();
  if (item == nullptr || manager == nullptr) return false;
  KX::Core::MutexLock lock(manager->tracker.mutex);
  for (const auto& entry : manager->tracker.objects) {
    if (entry.item == item) return true;
  }
  return false;
}

unsigned int ITraceItem::TrackedCount() {
  CManager* manager = Resources.pointer();
  if (manager == nullptr) return 0;
  KX::Core::MutexLock lock(manager->tracker.mutex);
  return static_cast<unsigned int>(manager->tracker.objects.size());
}

unsigned int ITraceItem::PendingUnlockCount() {
  CManager* manager = Resources.pointer();
  if (manager == nullptr) return 0;
  KX::Core::MutexLock lock(manager->tracker.mutex);
  return static_cast<unsigned int>(manager->tracker.unlocks.size());
}

// ---- Reference count ----

long TraceItemRefCount::release(ITraceItem* owner) {
  const long count = count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (count == 0) {
    // Out of the tracker under the trace mutex, so that no Ident test finds the item any more;
    // then destroyed without it (a destructor takes it for what it changes), so that freeing
    // what the item holds, such as a recording's blocks, keeps no cyclic program waiting.
    _Untrack(owner);
    delete owner;
  }
  return count;
}

// ---- Trace mutex ----

// Not analysed: they lock the tracker's mutex under the name g_traceMutex, and only when the
// module is constructed.
void EnterTraceMutex() NO_THREAD_SAFETY_ANALYSIS {
  if (CManager* manager = Resources.pointer()) manager->tracker.mutex.lock();
}

void LeaveTraceMutex() NO_THREAD_SAFETY_ANALYSIS {
  if (CManager* manager = Resources.pointer()) manager->tracker.mutex.unlock();
}

// ---- Unlock task ----

void _BkgndUnlockResources(void* resources) noexcept {
  if (resources != nullptr) _ProcessUnlocks(static_cast<CManager*>(resources)->tracker);
}

// ---- String pool ----

uint32_t _CalculateHashValue(const char* text) {
  if (text == nullptr) return 0;
  const uint32_t length = static_cast<uint32_t>(strlen(text));
  uint32_t h = 5381u + length;
  for (const unsigned char* c = reinterpret_cast<const unsigned char*>(text); *c != 0; ++c) h = h * 31u + *c;
  return length ^ ((h % 65536u) << 16);
}

const char* AddHashedString(const char* text) {
  if (text == nullptr) return nullptr;
  PoolLock lock;
  const uint32_t hash = _CalculateHashValue(text);
  if (StrEntry* entry = _LookupHashedString(text, hash)) {
    StrChangeCount(entry, +1);
    return entry->text();
  }
  const size_t length = strlen(text);
  if (length == 0) return nullptr;
  auto* entry = static_cast<StrEntry*>(KX::Core::HeapMalloc(sizeof(StrEntry) + length + 1));
  if (entry == nullptr) return nullptr;
  new (entry) StrEntry{nullptr, {kStrAllocated | (1u << kStrCountShift)}, hash};
  memcpy(entry->text(), text, length + 1);
  std::atomic<StrEntry*>& head = StrBucketTable[hash % kStrBucketCount];
  entry->next = head.load(std::memory_order_relaxed);
  // Complete before it can be found.
  head.store(entry, std::memory_order_release);
  return entry->text();
}

const char* _FindHashedString(const char* text) {
  if (text == nullptr) return nullptr;
  PoolLock lock;
  StrEntry* entry = _LookupHashedString(text, _CalculateHashValue(text));
  if (entry == nullptr) return nullptr;
  return (StrFlags(entry) & kStrPermanent) != 0 || StrCount(entry) != 0 ? entry->text() : nullptr;
}

void FreeHashedString(const char* pooledText) {
  if (pooledText == nullptr) return;
  // No lock: see the pool's entries above.
  StrEntry* entry = _LookupHashedString(pooledText, _CalculateHashValue(pooledText));
  if (entry == nullptr || entry->text() != pooledText || (StrFlags(entry) & kStrPermanent) != 0) return;
  StrChangeCount(entry, -1);
}

uint32_t _HashedStringRefCount(const char* text) {
  if (text == nullptr) return 0;
  PoolLock lock;
  StrEntry* entry = _LookupHashedString(text, _CalculateHashValue(text));
  return entry != nullptr ? StrCount(entry) : 0;
}

// ---- Module frame ----

namespace ovtrace {

void TraceItemStaticConstruct() {
  g_unlockFallback.store(nullptr);
  Resources.construct();
}

void TraceItemStaticDestroy() {
  Resources.destroy();
  _FreeStringPool();
}

}  // namespace ovtrace
