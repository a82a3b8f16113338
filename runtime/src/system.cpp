// System globals, the symbol table, the error log and the reset.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "kernel.h"
#include "ovix_host.h"

namespace ovrt {
namespace {

// The mutex covers access through the functions below. The record is aligned to 8 so that wider
// fields can be read from it in place.
struct SystemState {
  std::mutex m;
  alignas(8) uint8_t record[sim::Controller::kSystemGlobalsSize] = {};
  void* anchor = nullptr;
  std::map<std::string, void*> symbols;
  std::vector<sim::ErrorEntry> errors;
};

// Writes the low byte first on whatever host: 0x1234 is stored as 34 12.
void put16(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value & 0xFF);
  at[1] = static_cast<uint8_t>(value >> 8);
}

// The caller holds s.m, except in state(), where no other thread can see the object yet.
void writeDefaults(SystemState& s, const sim::Options& options) {
  memset(s.record, 0, sizeof s.record);
  put16(s.record + 14, options.simulationWord);
  s.record[21] = options.serviceMode;
  put16(s.record + 70, options.word70);
  // Undoes an earlier setAnchor.
  s.anchor = s.record;
  // Entries from symbolAdd are lost here, and the two built-in symbols are entered again.
  s.symbols.clear();
  s.symbols["siosGetClockAndTimeUsec"] = clockAndTimeEntry();
  s.symbols["_im_ovixApiGetExport"] = ovixExportEntry();
  s.errors.clear();
}

// The defaults are written on first use, so lookups work before systemBoot. The object is never
// deleted.
SystemState& state() {
  static SystemState* s = [] {
    auto* st = new SystemState;
    writeDefaults(*st, sim::Options());
    return st;
  }();
  return *s;
}

}  // namespace

void systemBoot(const sim::Options& options) {
  SystemState& s = state();
  std::lock_guard lk(s.m);
  writeDefaults(s, options);
}

void symbolAdd(const std::string& name, void* address) {
  SystemState& s = state();
  std::lock_guard lk(s.m);
  s.symbols[name] = address;
}

bool symbolRemove(const std::string& name) {
  SystemState& s = state();
  std::lock_guard lk(s.m);
  return s.symbols.erase(name) != 0;
}

// Null means an unknown name or a symbol stored with a null address; SystemGotSearch tells the two
// apart.
void* symbolFind(const std::string& name) {
  SystemState& s = state();
  std::lock_guard lk(s.m);
  auto it = s.symbols.find(name);
  return it == s.symbols.end() ? nullptr : it->second;
}

void errorLogClear() {
  SystemState& s = state();
  std::lock_guard lk(s.m);
  s.errors.clear();
}

std::vector<sim::ErrorEntry> errorLogCopy() {
  SystemState& s = state();
  std::lock_guard lk(s.m);
  return s.errors;
}

uint8_t* systemGlobalsRecord() { return state().record; }

void setAnchor(void* record) {
  SystemState& s = state();
  std::lock_guard lk(s.m);
  s.anchor = record;
}

}  // namespace ovrt

using namespace ovrt;

extern "C" {

// Hands out the address of the anchor slot, not its content, so a later setAnchor is seen through
// the same pointer.
void** GetRpsAnchorAddress(void) { return &state().anchor; }

RtkStatus SystemGotSearch(const char* name, void** address, void*) {
  if (!address) return RTK_ERR_ARGUMENT;
  *address = nullptr;
  // The output was nulled just before, so a failed search leaves no stale address behind.
  if (!name) return RTK_ERR_ARGUMENT;
  SystemState& s = state();
  std::lock_guard lk(s.m);
  auto it = s.symbols.find(name);
  if (it == s.symbols.end()) return RTK_ERR_NOT_FOUND;
  *address = it->second;
  return 0;
}

void ER_write_string(uint16_t code, uint32_t, uint32_t flags, uint32_t, const char* text) {
  if (!text) text = "";
  fprintf(stderr, "ER_write_string(%u, flags %u): %s\n", static_cast<unsigned>(code), static_cast<unsigned>(flags),
          text);
  SystemState& s = state();
  std::lock_guard lk(s.m);
  try {
    s.errors.push_back(sim::ErrorEntry{code, flags, text});
  } catch (const std::bad_alloc&) {
    // The line on stderr stays the record.
  }
}

void SYS_reset(uint32_t reason) {
  fprintf(stderr, "SYS_reset(%u)\n", static_cast<unsigned>(reason));
  // _exit runs no exit handlers or static destructors and need not flush stdio, so the message is
  // flushed here.
  fflush(stderr);
  _exit(sim::kResetExitCode);
}

}  // extern "C"
