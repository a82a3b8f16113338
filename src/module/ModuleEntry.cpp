// The glue that the runtime's loader calls. The module's static objects live in static storage
// and are built here, in a fixed order, rather than by the host's load-time initialisers, so that
// a module that is unloaded and loaded again in one process starts from the state after load.
#include "module/ModuleEntry.h"

#include <ovtrace/OvTrace.h>

#include "engine/ITraceItem.h"
#include "engine/OvTraceDynDpApi.h"
#include "engine/TimeBase.h"
#include "engine/TraceConfig.h"
#include "module/BkgndProcessor.h"
#include "module/BlockHandles.h"
#include "module/ContinuousDrain.h"
#include "module/FubExecute.h"
#include "objects/HostApi.h"
#include "objects/Interface.h"
#include "objects/OvHdaRecs.h"
#include "objects/OvTrace2.h"
#include "objects/OvTraceLive.h"
#include "objects/TypeDecl.h"
#include "platform/EventLog.h"
#include "platform/KxCore.h"
#include "platform/ModuleTasks.h"

namespace {

struct StaticUnit {
  void (*construct)();
  void (*destroy)();
};

void KxCoreStaticConstruct() { KX::Core::SysQueriesReset(); }

// The processor's set-up publishes the objects and its stop withdraws them; what was published
// is also withdrawn by an exit handler, should the unload find it still there.
void PublishObjects() {
  _SetupOvixInstance();
  if (ovtrace::PublishedWrapperCount() != 0) ovtrace::RegisterExitHandler(&_RemoveOvixInstance);
}
void PublishingHooksConstruct() { SetProcessorHooks({&PublishObjects, &_RemoveOvixInstance}); }
void PublishingHooksDestroy() { SetProcessorHooks({}); }
void KxCoreStaticDestroy() {
  KX::Core::AlignedMemReset();
  KX::Core::SysQueriesReset();
}

// Built in this order at load, destroyed in the reverse order at unload. A unit with static
// objects adds one line with its ovtrace::<Unit>StaticConstruct / <Unit>StaticDestroy.
constexpr StaticUnit kStaticUnits[] = {
    {&KxCoreStaticConstruct, &KxCoreStaticDestroy},
    {&ovtrace::EventLogStaticConstruct, &ovtrace::EventLogStaticDestroy},
    {&ovtrace::TimeBaseStaticConstruct, &ovtrace::TimeBaseStaticDestroy},
    {&ovtrace::BkgndProcessorStaticConstruct, &ovtrace::BkgndProcessorStaticDestroy},
    {&ovtrace::FubExecuteStaticConstruct, &ovtrace::FubExecuteStaticDestroy},
    // Trace-item tracker with the trace mutex, and the string pool.
    {&ovtrace::TraceItemStaticConstruct, &ovtrace::TraceItemStaticDestroy},
    {&ovtrace::DynDpRegistryStaticConstruct, &ovtrace::DynDpRegistryStaticDestroy},
    // Which block instances hold which configuration.
    {&ovtrace::BlockHandlesStaticConstruct, &ovtrace::BlockHandlesStaticDestroy},
    // The lower bound of the trigger offset.
    {&ovtrace::TraceParamsStaticConstruct, &ovtrace::TraceParamsStaticDestroy},
    // The object host's functions, the declarations, the two published objects and their
    // publication; withdrawn before the objects end.
    {&ovtrace::HostApiStaticConstruct, &ovtrace::HostApiStaticDestroy},
    {&ovtrace::TypeDeclStaticConstruct, &ovtrace::TypeDeclStaticDestroy},
    {&ovtrace::OvHdaRecsStaticConstruct, &ovtrace::OvHdaRecsStaticDestroy},
    {&ovtrace::OvTrace2StaticConstruct, &ovtrace::OvTrace2StaticDestroy},
    {&ovtrace::OvTraceLiveStaticConstruct, &ovtrace::OvTraceLiveStaticDestroy},
    {&ovtrace::InterfaceStaticConstruct, &ovtrace::InterfaceStaticDestroy},
    {&PublishingHooksConstruct, &PublishingHooksDestroy},
    {&ovtrace::ContinuousDrainStaticConstruct, &ovtrace::ContinuousDrainStaticDestroy},
    // The module's own tasks: last, so that their stop comes first and nothing they use is gone.
    {&ovtrace::ModuleTasksStaticConstruct, &ovtrace::ModuleTasksStaticDestroy},
};

constinit uint8_t g_glueState = ovtrace::kGlueUnloaded;
constinit unsigned g_constructedUnits = 0;
constinit ovtrace::ExitHandler g_exitHandlers[ovtrace::kMaxExitHandlers] = {};
constinit unsigned g_exitHandlerCount = 0;

void ConstructStaticObjects() {
  g_constructedUnits = 0;
  for (const StaticUnit& unit : kStaticUnits) {
    unit.construct();
    ++g_constructedUnits;
  }
}

void DestroyStaticObjects() {
  while (g_constructedUnits > 0) {
    --g_constructedUnits;
    kStaticUnits[g_constructedUnits].destroy();
  }
}

void RunExitHandlers() {
  while (g_exitHandlerCount > 0) {
    --g_exitHandlerCount;
    ovtrace::ExitHandler handler = g_exitHandlers[g_exitHandlerCount];
    g_exitHandlers[g_exitHandlerCount] = nullptr;
    if (handler != nullptr) handler();
  }
}

}  // namespace

namespace ovtrace {

uint8_t GetGlueState() { return g_glueState; }

int RegisterExitHandler(ExitHandler handler) {
  if (handler == nullptr) return -1;
  for (unsigned i = 0; i < g_exitHandlerCount; ++i) {
    if (g_exitHandlers[i] == handler) return 0;
  }
  if (g_exitHandlerCount >= kMaxExitHandlers) return -1;
  g_exitHandlers[g_exitHandlerCount++] = handler;
  return 0;
}

}  // namespace ovtrace

extern "C" int32_t module_ctor(uint32_t phase) noexcept {
  if (g_glueState == ovtrace::kGlueUnloaded) {
    g_glueState = ovtrace::kGlueConstructing;
    g_exitHandlerCount = 0;
    ovtrace::InstallTerminateHandler();
    // A unit that cannot build its objects throws; that ends in the fatal stop.
    ConstructStaticObjects();
    g_glueState = ovtrace::kGlueConstructed;
  }
  if (g_glueState != ovtrace::kGlueConstructed) return 0;
  return OvTraceSysInit(phase);
}

extern "C" int32_t module_ctor_standalone(void) noexcept { return module_ctor(ovtrace::kStandalonePhase); }

extern "C" int32_t module_dtor(uint32_t phase) noexcept {
  if (g_glueState != ovtrace::kGlueConstructed) return 0;
  g_glueState = ovtrace::kGlueDestructing;
  const int32_t result = OvTraceShutdown(phase);
  RunExitHandlers();
  DestroyStaticObjects();
  ovtrace::RestoreTerminateHandler();
  g_glueState = ovtrace::kGlueUnloaded;
  return result;
}
