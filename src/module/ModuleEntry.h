// Services of the module frame for the rest of the module: exit handlers run at unload, and the
// fatal stop.
#ifndef OVTRACE_MODULE_MODULEENTRY_H
#define OVTRACE_MODULE_MODULEENTRY_H

#include <stddef.h>
#include <stdint.h>

extern "C" {
// The loader's entry points. The constructor entry builds the module's static objects on its
// first call and passes every phase to OvTraceSysInit; the stand-alone form passes phase 32768.
// The destructor entry stops the module and destroys the static objects.
int32_t module_ctor(uint32_t phase) noexcept;
int32_t module_ctor_standalone(void) noexcept;
int32_t module_dtor(uint32_t phase) noexcept;
}

namespace ovtrace {

constexpr uint32_t kStandalonePhase = 32768;

// Glue states of the module.
enum GlueState : uint8_t {
  kGlueUnloaded = 0,
  kGlueConstructing = 1,
  kGlueConstructed = 16,
  kGlueDestructing = 17,
};
uint8_t GetGlueState();

typedef void (*ExitHandler)();
constexpr unsigned kMaxExitHandlers = 16;
// Registers a function that the unload runs after OvTraceShutdown and before the static objects
// are destroyed, the last registered first. A handler that is registered already is not added
// again. Returns 0, or -1 when the table is full or handler is null.
int RegisterExitHandler(ExitHandler handler);

// ---- Fatal stop ------------------------------------------------------------------------------
constexpr uint16_t kFatalUnhandledException = 25206;
constexpr uint16_t kFatalImmediateExit = 25205;
constexpr size_t kUnhandledMessageSize = 104;

// Writes the text to the runtime's error log and resets the controller.
[[noreturn]] void FatalStop(uint16_t code, const char* text) noexcept;
// The path that the module's immediate program exit (_Exit) takes.
[[noreturn]] void ImmediateExit(int status) noexcept;
// The module's terminate handler.
[[noreturn]] void OvTraceTerminateHandler() noexcept;
// "unhandled exception: '<at most 77 characters of typeName>'" into buffer; typeName is taken
// without a leading '*', null gives "<null>". Returns the length written.
size_t FormattedUnhandledMessage(char* buffer, size_t size, const char* typeName) noexcept;
// Installed while the module is loaded; the previous handler is restored at unload.
void InstallTerminateHandler() noexcept;
void RestoreTerminateHandler() noexcept;

}  // namespace ovtrace

#endif
