// The Handle word of the create and recorder blocks, and how workers reach the configuration
// that a Handle names (an Ident is reached through the guards of engine/ConfigScope.h).
//
// A block instance that holds a reference records it in the holdings: (instance, configuration).
// PLC code can copy an instance by assignment, and the copy carries the same Handle word; it is
// not in the holdings, so it can neither use nor give up what the original holds. A Handle is
// therefore trusted only together with the address of the instance it is read from.
#ifndef OVTRACE_MODULE_BLOCKHANDLES_H
#define OVTRACE_MODULE_BLOCKHANDLES_H

#include <stdint.h>

#include <atomic>

#include "engine/ITraceItem.h"
#include "engine/TraceConfig.h"
#include "module/FubExecute.h"

namespace ovtrace {

// Workers store Handle from the background processor while the block runs in the PLC task.
inline uint32_t _LoadHandle(const uint32_t& handle) {
  return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(handle)).load(std::memory_order_acquire);
}
inline void _StoreHandle(uint32_t& handle, uint32_t value) {
  std::atomic_ref<uint32_t>(handle).store(value, std::memory_order_release);
}

inline uint32_t _HandleOf(TraceConfig* config) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(config)); }

// Records that instance holds one reference on config (which it then stores as its Handle).
// 0, or 0xC1600001 when the holdings cannot grow: the caller then gives the reference back.
Status _TakeHolding(const void* instance, TraceConfig* config);
// The configuration that instance holds as handle, or null when it holds none: a copied instance,
// a stray word. The caller holds the trace mutex; the result stays alive while the holding does.
TraceConfig* _HeldConfig(const void* instance, uint32_t handle);
// The same with a reference for the caller, which gives it back (a force worker).
TraceConfig* _AcquireHeld(const void* instance, uint32_t handle);
// Ends the holding; the configuration, whose reference now belongs to the caller, or null when
// instance did not hold handle (nothing is to be released then).
TraceConfig* _DropHolding(const void* instance, uint32_t handle);
// An instance whose Handle names no configuration it holds itself (a copy of one that held it):
// the word is dropped without releasing anything, and the call reports the invalid Ident until
// Execute falls.
template <class Block>
void _RefuseCopy(Block& fb) {
  _StoreHandle(fb.Handle, 0);
  fb.Done = 0;
  fb.Busy = 0;
  fb.Error = 1;
  fb.Status = OVTRACE_E_INVALID_IDENT;
  fb.Internal.Result = OVTRACE_E_INVALID_IDENT;
  FubExecute::SetState(fb.Internal, fb.Execute ? FubExecute::kDoneHeld : FubExecute::kIdle);
}

// The outputs of a block that holds the configuration its worker made (the create and the
// configuration-load block), after FubExecute has run: Ident and Done while it holds one and
// Execute stays high; once Execute falls (and no worker is pending) the holding ends and the
// configuration is released. keepFailed is false for a block whose failed request holds nothing.
template <class Block>
void _ReportHolding(Block& fb, bool keepFailed) {
  const bool pending = fb.Busy != 0;
  const uint32_t handle = _LoadHandle(fb.Handle);
  const bool held = handle != 0;
  if (held) {
    bool mine;
    {
      TraceMutexLock lock;
      mine = _HeldConfig(&fb, handle) != nullptr;
    }
    if (!mine) {
      // A copy of an instance that held a configuration: it hands out and releases nothing.
      _RefuseCopy(fb);
      fb.Ident = 0;
      return;
    }
  }
  const bool busy = (keepFailed || fb.Error == 0) && (held || pending);
  fb.Busy = busy;
  if (fb.Execute && busy) {
    fb.Ident = handle;
    fb.Done = held;
    return;
  }
  fb.Ident = 0;
  fb.Done = 0;
  // While the worker is pending it may still store Handle; the reference it creates is given up
  // by the first call that finds the request finished.
  if (pending) return;
  _StoreHandle(fb.Handle, 0);
  if (TraceConfig* released = held ? _DropHolding(&fb, handle) : nullptr) released->triggerUnlock(0, false);
}

// Number of holdings (tests).
unsigned _HoldingCount();

void BlockHandlesStaticConstruct();
void BlockHandlesStaticDestroy();

}  // namespace ovtrace

#endif
