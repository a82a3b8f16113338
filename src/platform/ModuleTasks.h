// The module's own short-lived tasks: unlock tasks, CSV writers and the export. They run module
// code, so the module's stop tells them to end and waits for every one of them before its code
// and objects go. Starting one allocates nothing, so cyclic tasks may start them.
#ifndef OVTRACE_PLATFORM_MODULETASKS_H
#define OVTRACE_PLATFORM_MODULETASKS_H

#include <stdint.h>

#include <rtapi/rt_api.h>

namespace ovtrace {

class ModuleTasks {
 public:
  // Tasks that can run at once; a start beyond them fails like a task the runtime cannot create.
  static constexpr unsigned kCapacity = 64;

  // Starts a task (no name) that runs entry(argument) and ends itself when entry returns. The
  // runtime's status: 0 when it started, RTK_ERR_NO_MEMORY when all places are taken,
  // RTK_ERR_DELETED while the tasks are stopped and from the unload's stop on.
  static RtkStatus Start(uint16_t priority, uint32_t stack, void (*entry)(void*), void* argument);
  // Tasks started and not yet ended.
  static unsigned Running();
  // True while the module stops: a task that waits or loops gives up.
  static bool Stopping();
  // Tells every task to stop and waits until all have ended (each is also deleted, which ends
  // its waits); at most timeoutUsec. False when some still run.
  static bool StopAll(uint32_t timeoutUsec = 5000000);
};

void ModuleTasksStaticConstruct();
void ModuleTasksStaticDestroy();

}  // namespace ovtrace

#endif
