#include <stdint.h>

#include <atomic>

#include <rtapi/rt_api.h>
#include "platform/KxCore.h"

namespace KX {
namespace Core {

namespace {

constinit std::atomic<void**> g_anchor{nullptr};
// Kept apart from the anchor because null is also a possible result of reading it.
constinit std::atomic<bool> g_anchorRead{false};
// Chosen on the first IsYrSim call: the runtime's own answer, or the legacy test.
constinit std::atomic<TargetIsYrSimFn> g_simulationTest{nullptr};

constexpr uint32_t kOffsetSimulationWord = 14;
constexpr uint32_t kOffsetServiceMode = 21;
constexpr uint16_t kSimulationTarget = 3;

int32_t _LegacyIsYrSim() {
  const auto* globals = static_cast<const uint8_t*>(_GetSysGlobalsPtr());
  if (globals == nullptr) return 0;
  const uint16_t word =
      static_cast<uint16_t>(globals[kOffsetSimulationWord] | (globals[kOffsetSimulationWord + 1] << 8));
  return word == kSimulationTarget ? 1 : 0;
}

}  // namespace

void* _GetSysGlobalsPtr() {
  if (!g_anchorRead.load(std::memory_order_acquire)) {
    g_anchor.store(GetRpsAnchorAddress(), std::memory_order_relaxed);
    // Stored after the anchor with release order, so a task that sees the flag set also sees the
    // anchor.
    g_anchorRead.store(true, std::memory_order_release);
  }
  void** anchor = g_anchor.load(std::memory_order_relaxed);
  // Only the anchor is kept; the record's address is read through it on each call.
  return anchor != nullptr ? *anchor : nullptr;
}

bool IsServiceMode() {
  const auto* globals = static_cast<const uint8_t*>(_GetSysGlobalsPtr());
  return globals != nullptr && globals[kOffsetServiceMode] != 0;
}

bool IsYrSim() {
  TargetIsYrSimFn test = g_simulationTest.load(std::memory_order_acquire);
  if (test == nullptr) {
    void* symbol = GetAddressOfSymbol("targetIsYrSim");
    // The legacy test stands in when the symbol is not found, so the stored pointer is never null
    // and the lookup is not repeated.
    test = symbol != nullptr ? reinterpret_cast<TargetIsYrSimFn>(symbol) : &_LegacyIsYrSim;
    g_simulationTest.store(test, std::memory_order_release);
  }
  return test() != 0;
}

void* GetAddressOfSymbol(const char* name) {
  if (name == nullptr) return nullptr;
  void* address = nullptr;
  return SystemGotSearch(name, &address, nullptr) == 0 ? address : nullptr;
}

void SleepUsecs(uint32_t usec) { RtkSleepTaskUsec(usec); }

long _InterlockedExchange(volatile long* target, long value) {
  return std::atomic_ref<long>(const_cast<long&>(*target)).exchange(value);
}

void SysQueriesReset() {
  g_anchor.store(nullptr, std::memory_order_relaxed);
  g_anchorRead.store(false, std::memory_order_release);
  g_simulationTest.store(nullptr, std::memory_order_release);
}

void Task::run() { SleepUsecs(0); }

}  // namespace Core
}  // namespace KX
