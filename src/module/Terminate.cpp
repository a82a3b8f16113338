#include <stdio.h>

#include <cxxabi.h>
#include <atomic>
#include <exception>
#include <typeinfo>

#include <rtapi/rt_api.h>
#include "module/ModuleEntry.h"

namespace ovtrace {

namespace {

constinit std::atomic<bool> g_terminating{false};
constinit std::terminate_handler g_previousHandler = nullptr;
constinit bool g_installed = false;

constexpr uint32_t kResetReason = 64;

}  // namespace

void FatalStop(uint16_t code, const char* text) noexcept {
  ER_write_string(code, 0, 1, 0, text);
  SYS_reset(kResetReason);
}

void ImmediateExit(int /*status*/) noexcept { FatalStop(kFatalImmediateExit, "abort (I.e. _exit) called!"); }

size_t FormattedUnhandledMessage(char* buffer, size_t size, const char* typeName) noexcept {
  if (buffer == nullptr || size == 0) return 0;
  if (typeName == nullptr) {
    typeName = "<null>";
  } else if (typeName[0] == '*') {
    ++typeName;
  }
  // The fixed text takes 23 characters and the name at most 77, so the longest message is 100
  // characters and the zero.
  const int length = snprintf(buffer, size, "unhandled exception: '%.77s'", typeName);
  if (length < 0) {
    buffer[0] = '\0';
    return 0;
  }
  // snprintf returns the wanted length: with size 10 and 30 wanted, the result is 9.
  return static_cast<size_t>(length) < size ? static_cast<size_t>(length) : size - 1;
}

void OvTraceTerminateHandler() noexcept {
  if (g_terminating.exchange(true)) FatalStop(kFatalUnhandledException, "terminate called recursively");
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) FatalStop(kFatalUnhandledException, "terminate without an exception");
  char message[kUnhandledMessageSize];
  FormattedUnhandledMessage(message, sizeof message, type->name());
  FatalStop(kFatalUnhandledException, message);
}

void InstallTerminateHandler() noexcept {
  g_terminating.store(false);
  std::terminate_handler previous = std::set_terminate(&OvTraceTerminateHandler);
  // On a repeated install, previous is this handler itself; saving it would lose the one to
  // restore.
  if (!g_installed) {
    g_previousHandler = previous;
    g_installed = true;
  }
}

void RestoreTerminateHandler() noexcept {
  if (!g_installed) return;
  std::set_terminate(g_previousHandler);
  g_previousHandler = nullptr;
  g_installed = false;
}

}  // namespace ovtrace
