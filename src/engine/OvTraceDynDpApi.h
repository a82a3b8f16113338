// Registry of dynamic data points: library records in registration order, each mapping interned
// data-point names to the address or getter of a value. Serialised by the trace mutex.
#ifndef OVTRACE_ENGINE_OVTRACEDYNDPAPI_H
#define OVTRACE_ENGINE_OVTRACEDYNDPAPI_H

#include <stdint.h>

#include <map>

#include <ovtrace/OvTraceDynDpApi.h>

struct __ovtrace_dyndp_lib {
  struct Item {
    uint16_t iecType;
    int16_t kind;         // kReadAddress or kCallGetter
    const void* address;  // the value, or the getter
  };
  static constexpr int16_t kReadAddress = 0;
  static constexpr int16_t kCallGetter = 17;

  const char* name;  // interned
  // Keyed by the interned full name, so keys compare by identity.
  std::map<const char*, Item> items;

  // The item registered under name in any library, its library through out; null when none.
  static const Item* FindVariable(__ovtrace_dyndp_lib*& out, const char* name);
};

// True when lib is one of the registered library records.
bool IsRegisteredIdent(const __ovtrace_dyndp_lib* lib);
// "*", then "DD" and "P"/"p", or "T", "R"/"r" and "K"/"k", then ":" and an ASCII letter.
bool MayValidVarName(const char* name);

// Resolves a registered name for the variable tracer: the item's kind (0 read from address, 17
// call the getter at address) with its type, address and element size, or -1 with all three 0.
int16_t QueryRtvTraceVariable(const char* name, IEC_TYPE& type, const void*& address, unsigned short& size);

namespace ovtrace {
void DynDpRegistryStaticConstruct();
// Destroys every library still registered.
void DynDpRegistryStaticDestroy();
}  // namespace ovtrace

#endif
