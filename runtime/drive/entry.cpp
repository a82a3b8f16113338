// The driver module's exported functions: the action entry that the runtime's symbol table
// offers, and the start and stop of the bus for the harness that loads the module.
#include <memory>
#include <mutex>

#include "Bus.h"

namespace {

// Never destroyed: the module stays mapped once loaded, and a caller that kept the action entry
// may still call it after the bus stopped.
std::mutex& busMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

std::shared_ptr<ovdrive::Bus>& busSlot() {
  static auto* bus = new std::shared_ptr<ovdrive::Bus>;
  return *bus;
}

std::shared_ptr<ovdrive::Bus> currentBus() {
  std::lock_guard lk(busMutex());
  return busSlot();
}

}  // namespace

extern "C" {

int32_t qvtDvxDrv_action(uint32_t action, void* param, uint32_t size) {
  const std::shared_ptr<ovdrive::Bus> bus = currentBus();
  return bus ? bus->action(action, param, size) : DVXDRV_E_OFFLINE;
}

// Starts the bus and its drive cycle; null with the reason when it cannot.
sim::DriveBus* ovdrive_open(const char** error) {
  const char* why = nullptr;
  sim::DriveBus* opened = nullptr;
  try {
    std::lock_guard lk(busMutex());
    if (busSlot()) {
      why = "the drive bus runs already";
    } else {
      auto bus = std::make_shared<ovdrive::Bus>();
      if (bus->start()) {
        busSlot() = bus;
        opened = bus.get();
      } else {
        why = "the runtime refused the drive cycle's program";
      }
    }
  } catch (...) {
    why = "out of memory";
  }
  if (error) *error = why;
  return opened;
}

void ovdrive_close(void) {
  std::shared_ptr<ovdrive::Bus> bus;
  {
    std::lock_guard lk(busMutex());
    bus.swap(busSlot());
  }
  if (bus) bus->stop();
}

}  // extern "C"
