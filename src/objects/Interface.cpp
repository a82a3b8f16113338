#include "objects/Interface.h"

#include <stdio.h>

#include <new>
#include <vector>

#include "objects/OvHdaRecs.h"
#include "objects/OvTrace2.h"
#include "ovtrace/OvTrace.h"
#include "platform/EventLog.h"
#include "platform/KxCore.h"
#include "platform/StaticObject.h"

namespace KX {

OvixIfWrapper::OvixIfWrapper(ovix_instance_base_t* instance) : instance_(instance), name_(nullptr) {
  char text[32];
  snprintf(text, sizeof text, "Ovix@%p", static_cast<void*>(instance));
  name_ = Core::HeapStrdup(text);
}

OvixIfWrapper::~OvixIfWrapper() {
  // Removal comes before the name is freed, since the registry can reach the name through
  // getInstanceName. This also runs for wrappers that _RemoveOvixInstance has just removed.
  if (IServiceRegistry* registry = GetServiceRegistry()) registry->removeService(*this);
  Core::HeapFree(name_);
}

}  // namespace KX

namespace {

using WrapperList = std::vector<KX::OvixIfWrapper*>;

// Publishing (background task) and withdrawal (cleanup or exit handler) never overlap, so the
// list takes no lock.
constinit KX::Core::StaticObject<WrapperList> g_wrappers;

WrapperList& Wrappers() {
  if (!g_wrappers.constructed()) g_wrappers.construct();
  return g_wrappers.get();
}

}  // namespace

KX::OvixIfWrapper* CreateIfWrapperInstance(ovix_instance_base_t* (*getter)() noexcept) {
  ovix_instance_base_t* instance = getter();
  if (instance == nullptr) return nullptr;
  KX::OvixIfWrapper* wrapper = new (std::nothrow) KX::OvixIfWrapper(instance);
  // A service without its name would be registered half-made; it is not made at all.
  if (wrapper != nullptr && wrapper->getInstanceName() == nullptr) {
    delete wrapper;
    wrapper = nullptr;
  }
  return wrapper;
}

namespace {

bool IsPublished(const WrapperList& list, const ovix_instance_base_t* instance) {
  for (const KX::OvixIfWrapper* wrapper : list)
    if (wrapper != nullptr && wrapper->instance() == instance) return true;
  return false;
}

}  // namespace

int32_t _SetupOvixInstance() {
  using Getter = ovix_instance_base_t* (*)() noexcept;
  static constexpr Getter kGetters[] = {&OvTrace2::GetSingleton, &OvHdaRecs::GetSingleton};
  constexpr size_t kObjectCount = sizeof(kGetters) / sizeof(kGetters[0]);

  KX::IServiceRegistry* registry = GetServiceRegistry();
  // Publishing happens once; only a call that could not publish every object (memory ran out, an
  // object could not be built) leaves room for a later call to publish the rest.
  if (registry == nullptr || Wrappers().size() >= kObjectCount) return 0;
  try {
    Wrappers().reserve(4);
  } catch (const std::bad_alloc&) {
    LogTraceEvent(OVTRACE_E_NO_MEMORY, "Publishing the trace objects failed: no memory");
    return OVTRACE_E_NO_MEMORY;
  }
  int32_t result = 0;
  for (Getter getter : kGetters) {
    ovix_instance_base_t* instance = getter();
    if (instance == nullptr || IsPublished(Wrappers(), instance)) continue;
    KX::OvixIfWrapper* wrapper = CreateIfWrapperInstance(getter);
    if (wrapper == nullptr) {
      result = OVTRACE_E_NO_MEMORY;
      continue;
    }
    Wrappers().push_back(wrapper);  // within the reserved room
    wrapper->acquire();
    registry->addService(*wrapper, 0);
    wrapper->release();
  }
  if (result != 0) LogTraceEvent(result, "Publishing the trace objects failed: no memory");

  static constexpr int32_t kValues[4] = {5, 5, 0, 660};
  KX::Core::ILogHandler::bdata_t items[4];
  for (unsigned i = 0; i < 4; ++i) items[i] = {KX::Core::ILogHandler::bdata_t::kSigned, 4, &kValues[i]};
  LogTraceIssue(OVTRACE_I_OBJECTS_PUBLISHED, 4, items);
  return result;
}

void _RemoveOvixInstance() {
  KX::IServiceRegistry* registry = GetServiceRegistry();
  if (!g_wrappers.constructed()) return;
  WrapperList taken;
  // Emptying the shared list first means that a second call finds nothing, and no wrapper is
  // deleted twice.
  taken.swap(g_wrappers.get());
  // Last published, first withdrawn.
  for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
    KX::OvixIfWrapper* wrapper = *it;
    if (wrapper == nullptr) continue;
    if (registry != nullptr) {
      wrapper->acquire();
      registry->removeService(*wrapper);
      wrapper->release();
    }
    delete wrapper;
  }
}

namespace ovtrace {
size_t PublishedWrapperCount() { return g_wrappers.constructed() ? g_wrappers.get().size() : 0; }
// Destroying the list frees only its pointers, not the wrappers, which is why
// InterfaceStaticDestroy withdraws them first.
void InterfaceStaticConstruct() { g_wrappers.destroy(); }
void InterfaceStaticDestroy() {
  _RemoveOvixInstance();
  g_wrappers.destroy();
}
}  // namespace ovtrace
