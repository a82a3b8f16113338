// Queues of records, counting semaphores, recursive critical sections and the interrupt section.
#include <string.h>

#include "kernel.h"

namespace ovrt {
namespace {

// A ring of capacity bytes holding records of one size, fixed by the first write.
struct Fifo {
  std::string name;
  uint32_t capacity = 0;
  // 0 until the first write. From then on reads and writes of any other size are refused, even
  // after the ring has been drained.
  uint32_t recordSize = 0;
  std::vector<uint8_t> ring;
  uint32_t head = 0;
  // Counted in bytes. A write adds and a read removes one whole recordSize, so used > 0 means that
  // at least one complete record is there.
  uint32_t used = 0;
  bool deleted = false;
};

struct Semaphore {
  std::string name;
  uint32_t count = 0;
  uint32_t max = 0;
  bool deleted = false;
};

// Recursive lock with an owner, so that a blocked thread can tell whom it waits for.
struct Section {
  uint32_t handle = 0;
  std::string name;
  std::mutex m;
  std::condition_variable cv;
  // Changed only with m held, yet atomic because sectionOwnedBy() and sectionsHeldBy() read it
  // without taking m.
  std::atomic<const ThreadCtx*> owner{nullptr};
  uint32_t depth = 0;  // guarded by m
  bool deleted = false;
};

struct Tables {
  std::map<uint32_t, std::shared_ptr<Fifo>> fifos;
  std::map<uint32_t, std::shared_ptr<Semaphore>> semaphores;
  std::map<uint32_t, std::shared_ptr<Section>> sections;
};

// Guarded by the kernel lock.
Tables& tables() {
  static Tables* t = new Tables;
  return *t;
}

// Kept outside the tables, so find() does not return it for handle 1 and it cannot be entered,
// left or deleted through the critical section calls. sectionOwnedBy() and sectionsHeldBy()
// therefore treat it separately.
Section& interruptSection() {
  static Section* s = [] {
    auto* section = new Section;
    section->handle = kInterruptSection;
    section->name = "interrupts";
    return section;
  }();
  return *s;
}

template <typename T>
std::shared_ptr<T> find(const std::map<uint32_t, std::shared_ptr<T>>& table, RtkHandle h) {
  auto it = table.find(h);
  return it == table.end() ? nullptr : it->second;
}

template <typename T>
RtkStatus create(std::map<uint32_t, std::shared_ptr<T>>& table, sim::KernelObject kind, std::shared_ptr<T> object,
                 RtkHandle* out) {
  Kernel& k = kernel();
  std::lock_guard lk(k.m);
  if (takeCreateFailure(k, kind)) return RTK_ERR_NO_MEMORY;
  const uint32_t h = newHandle(k);
  try {
    table.emplace(h, std::move(object));
  } catch (const std::bad_alloc&) {
    return RTK_ERR_NO_MEMORY;
  }
  *out = h;
  return 0;
}

// Argument of fifoWritable(): the queue and the bytes the new record needs. It lives on the stack
// of RtkWriteFifo() for the duration of the wait.
struct FifoRoom {
  const Fifo* fifo;
  uint32_t size;
};

// Also true for a deleted queue, because the wait has to end then too. The caller must test
// deleted before it touches the ring; the same holds for the next two conditions.
bool fifoReadable(const void* p) {
  const auto* f = static_cast<const Fifo*>(p);
  return f->deleted || f->used > 0;
}

bool fifoWritable(const void* p) {
  const auto* r = static_cast<const FifoRoom*>(p);
  return r->fifo->deleted || r->fifo->used + r->size <= r->fifo->capacity;
}

bool semaphoreAvailable(const void* p) {
  const auto* s = static_cast<const Semaphore*>(p);
  return s->deleted || s->count > 0;
}

// Takes the section, or only counts up when the caller owns it already. A section deleted before
// the caller got here gives RTK_ERR_HANDLE, one deleted during the wait RTK_ERR_DELETED.
RtkStatus enter(Section& s) {
  ThreadCtx& ctx = self();
  std::unique_lock lk(s.m);
  if (s.deleted) return RTK_ERR_HANDLE;
  if (s.owner.load() == &ctx) {
    ++s.depth;
    return 0;
  }
  if (s.owner.load()) {
    // Published so that RtkDeleteTask() can find out which section keeps a task from ending. It
    // must go back to 0 on both ways out of the wait.
    ctx.waitingSection = s.handle;
    s.cv.wait(lk, [&s] { return !s.owner.load() || s.deleted; });
    ctx.waitingSection = 0;
    if (s.deleted) return RTK_ERR_DELETED;
  }
  s.owner = &ctx;
  s.depth = 1;
  return 0;
}

RtkStatus leave(Section& s) {
  std::lock_guard lk(s.m);
  if (s.owner.load() != &self()) return RTK_ERR_ARGUMENT;
  // Two enters need two leaves: depth goes 2, 1, 0, and the owner is cleared only at 0.
  if (--s.depth == 0) {
    s.owner = nullptr;
    // Waking one thread is enough: the waiters on this cv share one condition, and a thread that
    // gets in first notifies again when it leaves.
    s.cv.notify_one();
  }
  return 0;
}

// Returns a shared_ptr, so the section outlives a concurrent deletion while the caller is still
// inside enter() or leave(). The kernel lock is released before the section's own lock is taken.
std::shared_ptr<Section> findSection(RtkHandle h) {
  Kernel& k = kernel();
  std::lock_guard lk(k.m);
  return find(tables().sections, h);
}

}  // namespace

// Counts sections, not nesting: a section entered three times adds 1. Takes the kernel lock, so
// the caller must not hold it.
int sectionsHeldBy(const ThreadCtx* ctx) {
  int held = interruptSection().owner.load() == ctx ? 1 : 0;
  Kernel& k = kernel();
  std::lock_guard lk(k.m);
  for (const auto& entry : tables().sections)
    if (entry.second->owner.load() == ctx) ++held;
  return held;
}

void noteCallUnderSection(sim::KernelCall call) {
  if (sectionsHeldBy(&self()) == 0) return;
  Kernel& k = kernel();
  std::lock_guard lk(k.m);
  ++k.callsUnderSection[static_cast<int>(call)];
}

// Takes the kernel lock for handles other than 0 and kInterruptSection, so it must be called
// without that lock.
bool sectionOwnedBy(uint32_t section, const ThreadCtx* ctx) {
  if (section == 0) return false;
  if (section == kInterruptSection) return interruptSection().owner.load() == ctx;
  auto s = findSection(section);
  return s && s->owner.load() == ctx;
}

}  // namespace ovrt

using namespace ovrt;

extern "C" {

RtkStatus RtkCreateFifo(const char* name, uint32_t capacityBytes, uint32_t, RtkHandle* fifo) {
  if (!fifo || capacityBytes == 0) return RTK_ERR_ARGUMENT;
  std::shared_ptr<Fifo> f;
  try {
    f = std::make_shared<Fifo>();
    f->name = name ? name : "";
    f->ring.resize(capacityBytes);
  } catch (const std::bad_alloc&) {
    return RTK_ERR_NO_MEMORY;
  }
  f->capacity = capacityBytes;
  return create(tables().fifos, sim::KernelObject::Fifo, std::move(f), fifo);
}

RtkStatus RtkWriteFifo(RtkHandle fifo, const void* record, uint32_t size, uint32_t timeoutUsec) {
  if (!record || size == 0) return RTK_ERR_ARGUMENT;
  Kernel& k = kernel();
  std::unique_lock lk(k.m);
  auto f = find(tables().fifos, fifo);
  if (!f) return RTK_ERR_HANDLE;
  // While recordSize is 0 the ring is empty, so a first record that passes this test fits at once.
  // The wait below then returns without blocking, and no other writer can fix a different size in
  // between.
  if (size > f->capacity || (f->recordSize != 0 && size != f->recordSize)) return RTK_ERR_ARGUMENT;
  FifoRoom room{f.get(), size};
  const WaitResult r = waitFor(lk, WaitKind::FifoWrite, timeoutUsec, fifoWritable, &room);
  if (f->deleted || r == WaitResult::Deleted) return RTK_ERR_DELETED;
  // A poll on a full queue has its own status; only a real wait reports RTK_ERR_TIMEOUT.
  if (r == WaitResult::Timeout) return timeoutUsec == 0 ? RTK_ERR_FIFO_FULL : RTK_ERR_TIMEOUT;
  const auto* bytes = static_cast<const uint8_t*>(record);
  // First free byte. With capacity 10 and records of 4, two writes leave used at 8 and a third has
  // to wait. After one read head is 4 and used is 4, so the next record starts at 8 and fills
  // bytes 8, 9, 0 and 1.
  uint32_t at = (f->head + f->used) % f->capacity;
  for (uint32_t i = 0; i < size; ++i) {
    f->ring[at] = bytes[i];
    at = at + 1 == f->capacity ? 0 : at + 1;
  }
  f->used += size;
  f->recordSize = size;
  // Readers, writers, semaphore waiters and settleTasks() share this cv, so notify_one could wake
  // a thread whose condition has not changed.
  k.cv.notify_all();
  return 0;
}

RtkStatus RtkReadFifo(RtkHandle fifo, void* record, uint32_t size, uint32_t timeoutUsec) {
  if (!record || size == 0) return RTK_ERR_ARGUMENT;
  Kernel& k = kernel();
  std::unique_lock lk(k.m);
  auto f = find(tables().fifos, fifo);
  if (!f) return RTK_ERR_HANDLE;
  if (size > f->capacity || (f->recordSize != 0 && size != f->recordSize)) return RTK_ERR_ARGUMENT;
  const WaitResult r = waitFor(lk, WaitKind::FifoRead, timeoutUsec, fifoReadable, f.get());
  if (f->deleted || r == WaitResult::Deleted) return RTK_ERR_DELETED;
  if (r == WaitResult::Timeout) return RTK_ERR_TIMEOUT;
  // Tested again because recordSize may still have been 0 at the first test and been fixed by a
  // write during the wait. The record stays in the queue on a mismatch.
  if (size != f->recordSize) return RTK_ERR_ARGUMENT;
  auto* bytes = static_cast<uint8_t*>(record);
  for (uint32_t i = 0; i < size; ++i) {
    bytes[i] = f->ring[f->head];
    f->head = f->head + 1 == f->capacity ? 0 : f->head + 1;
  }
  f->used -= size;
  k.cv.notify_all();
  return 0;
}

RtkStatus RtkDeleteFifo(RtkHandle fifo) {
  Kernel& k = kernel();
  std::lock_guard lk(k.m);
  auto f = find(tables().fifos, fifo);
  if (!f) return RTK_ERR_HANDLE;
  f->deleted = true;  // waiters still hold the object and leave with RTK_ERR_DELETED
  tables().fifos.erase(fifo);
  k.cv.notify_all();
  return 0;
}

RtkStatus RtkCreateSemaphoreEx(const char* name, uint32_t initialCount, uint32_t maxCount, RtkHandle* semaphore) {
  if (!semaphore || maxCount == 0 || initialCount > maxCount) return RTK_ERR_ARGUMENT;
  std::shared_ptr<Semaphore> s;
  try {
    s = std::make_shared<Semaphore>();
    s->name = name ? name : "";
  } catch (const std::bad_alloc&) {
    return RTK_ERR_NO_MEMORY;
  }
  s->count = initialCount;
  s->max = maxCount;
  return create(tables().semaphores, sim::KernelObject::Semaphore, std::move(s), semaphore);
}

RtkStatus RtkAcquireSemaphore(RtkHandle semaphore, uint32_t timeoutUsec) {
  Kernel& k = kernel();
  std::unique_lock lk(k.m);
  auto s = find(tables().semaphores, semaphore);
  if (!s) return RTK_ERR_HANDLE;
  const WaitResult r = waitFor(lk, WaitKind::Semaphore, timeoutUsec, semaphoreAvailable, s.get());
  if (s->deleted || r == WaitResult::Deleted) return RTK_ERR_DELETED;
  if (r == WaitResult::Timeout) return RTK_ERR_TIMEOUT;
  // The kernel lock is held again since the condition was found true, so no other thread can have
  // taken this count and it cannot drop below 0.
  --s->count;
  return 0;
}

RtkStatus RtkReleaseSemaphore(RtkHandle semaphore) {
  Kernel& k = kernel();
  std::lock_guard lk(k.m);
  auto s = find(tables().semaphores, semaphore);
  if (!s) return RTK_ERR_HANDLE;
  // A release beyond the maximum is refused and leaves the count as it is.
  if (s->count >= s->max) return RTK_ERR_ARGUMENT;
  ++s->count;
  k.cv.notify_all();
  return 0;
}

RtkStatus RtkDeleteSemaphore(RtkHandle semaphore) {
  Kernel& k = kernel();
  std::lock_guard lk(k.m);
  auto s = find(tables().semaphores, semaphore);
  if (!s) return RTK_ERR_HANDLE;
  // Waiters keep the object through their shared_ptr; semaphoreAvailable() now holds for them and
  // they return RTK_ERR_DELETED without taking a count.
  s->deleted = true;
  tables().semaphores.erase(semaphore);
  k.cv.notify_all();
  return 0;
}

RtkStatus RtkCreateCriticalSection(const char* name, RtkHandle* section) {
  if (!section) return RTK_ERR_ARGUMENT;
  std::shared_ptr<Section> s;
  try {
    s = std::make_shared<Section>();
    s->name = name ? name : "";
  } catch (const std::bad_alloc&) {
    return RTK_ERR_NO_MEMORY;
  }
  Kernel& k = kernel();
  std::lock_guard lk(k.m);
  if (takeCreateFailure(k, sim::KernelObject::Section)) return RTK_ERR_NO_MEMORY;
  // The section carries its own handle because enter() publishes it in waitingSection. It has to
  // be set before the section becomes visible in the table.
  s->handle = newHandle(k);
  try {
    tables().sections.emplace(s->handle, s);
  } catch (const std::bad_alloc&) {
    return RTK_ERR_NO_MEMORY;
  }
  *section = s->handle;
  return 0;
}

// Waiting for a section is not cut short by deleting the waiting task: a section is held
// briefly, and a task that leaves without it could not tell.
RtkStatus RtkEnterCriticalSection(RtkHandle section) {
  auto s = findSection(section);
  return s ? enter(*s) : RTK_ERR_HANDLE;
}

RtkStatus RtkLeaveCriticalSection(RtkHandle section) {
  auto s = findSection(section);
  return s ? leave(*s) : RTK_ERR_HANDLE;
}

// First removes the handle, so that new callers get RTK_ERR_HANDLE, then wakes the blocked ones.
// The two locks are taken one after the other, never nested, and s keeps the section alive in
// between.
RtkStatus RtkDeleteCriticalSection(RtkHandle section) {
  std::shared_ptr<Section> s;
  {
    Kernel& k = kernel();
    std::lock_guard lk(k.m);
    s = find(tables().sections, section);
    if (!s) return RTK_ERR_HANDLE;
    tables().sections.erase(section);
  }
  std::lock_guard lk(s->m);
  s->deleted = true;
  s->cv.notify_all();
  return 0;
}

// Mutual exclusion among the callers only: other threads of the host keep running.
void RtkDisableInterrupts(void) { enter(interruptSection()); }

// Calls nest, so the section is free only after as many enables as disables. From a thread that
// does not own it, leave() changes nothing and its status is dropped.
void RtkEnableInterrupts(void) { leave(interruptSection()); }

}  // extern "C"
