#include "engine/OvTraceDynDpApi.h"

#include <new>
#include <vector>

#include <ovtrace/OvTrace.h>
#include "engine/ITraceItem.h"
#include "engine/IecType.h"
#include "platform/EventLog.h"
#include "platform/StaticObject.h"

namespace {

using Lib = __ovtrace_dyndp_lib;
using LibraryTable = std::vector<Lib*>;

// Built by the static construction of the module and destroyed at unload; library records in
// the order of registration.
KX::Core::StaticObject<LibraryTable> RtvLibraryTableObject;
LibraryTable* RtvLibraryTable = nullptr;

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

char ToLowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The last comparison is true only when both strings ended together: "Axis" against "AXIS2" stops
// at the terminator and compares it with '2'.
bool EqualIgnoringCase(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    if (ToLowerAscii(*a) != ToLowerAscii(*b)) return false;
  }
  return *a == *b;
}

// The map holds bare pointers to interned names, so each key is given back here before the record
// goes.
void DestroyLibrary(Lib* lib) {
  for (auto& entry : lib->items) FreeHashedString(entry.first);
  FreeHashedString(lib->name);
  delete lib;
}

// Registering the same name, address and type again in the same library changes nothing and
// reports already done; another address, type or library for a known name is a conflict.
int32_t _DoRegisterVar(Lib* lib, const char* name, IEC_TYPE type, int16_t kind, const void* address) {
  TraceMutexLock guard;
  if (!IsRegisteredIdent(lib)) return OVTRACE_E_INVALID_IDENT;
  if (address == nullptr || !MayValidVarName(name)) return OVTRACE_E_INVALID_ARGUMENT;
  const int32_t code = static_cast<int32_t>(type);
  // Negative codes and 0 are refused before the cast to unsigned; a code within the range still
  // fails when it has no element size.
  if (code < 1 || code > IEC_TYPE_LAST_CODE || Trace::IecTypeElementSize(static_cast<uint32_t>(code)) == 0) {
    LogTraceEvent(OVTRACE_E_TYPE_NOT_SUPPORTED, "IEC-type #%d isn't supported", static_cast<int>(code));
    return OVTRACE_E_TYPE_NOT_SUPPORTED;
  }
  Lib* owner = nullptr;
  if (const Lib::Item* found = Lib::FindVariable(owner, name)) {
    if (owner != lib || found->address != address) return OVTRACE_E_CONFLICT;
    return found->iecType == static_cast<uint16_t>(code) ? OVTRACE_I_ALREADY_DONE : OVTRACE_E_CONFLICT;
  }
  const char* key = AddHashedString(name);
  if (key == nullptr) return OVTRACE_E_NO_MEMORY;
  try {
    // The item takes over the interned key; when the map cannot allocate its node, the key is
    // given back at once.
    lib->items.emplace(key, Lib::Item{static_cast<uint16_t>(code), kind, address});
  } catch (const std::bad_alloc&) {
    FreeHashedString(key);
    return OVTRACE_E_NO_MEMORY;
  }
  return OVTRACE_S_OK;
}

}  // namespace

const Lib::Item* Lib::FindVariable(Lib*& out, const char* name) {
  out = nullptr;
  if (name == nullptr || name[0] == '\0' || RtvLibraryTable == nullptr) return nullptr;
  // Searches the interned names without adding one: a name that is not interned cannot be a key in
  // any library.
  const char* key = _FindHashedString(name);
  if (key == nullptr) return nullptr;
  for (Lib* lib : *RtvLibraryTable) {
    auto it = lib->items.find(key);
    if (it != lib->items.end()) {
      out = lib;
      return &it->second;
    }
  }
  return nullptr;
}

// Compares pointers only and does not read through lib, so a caller may pass an ident that was
// already unregistered.
bool IsRegisteredIdent(const Lib* lib) {
  if (lib == nullptr || RtvLibraryTable == nullptr) return false;
  for (const Lib* registered : *RtvLibraryTable) {
    if (registered == lib) return true;
  }
  return false;
}

// The tests run left to right and stop at the first mismatch, so a short name is not read past its
// terminator. "*DDp:Speed" passes; "*ddp:Speed" and "*TRK:1" do not.
bool MayValidVarName(const char* name) {
  if (name == nullptr || name[0] != '*') return false;
  const char* p = name + 1;
  if (p[0] == 'D' && p[1] == 'D' && (p[2] == 'P' || p[2] == 'p')) {
    p += 3;
  } else if (p[0] == 'T' && (p[1] == 'R' || p[1] == 'r') && (p[2] == 'K' || p[2] == 'k')) {
    p += 3;
  } else {
    return false;
  }
  return p[0] == ':' && IsAsciiLetter(p[1]);
}

int16_t QueryRtvTraceVariable(const char* name, IEC_TYPE& type, const void*& address, unsigned short& size) {
  TraceMutexLock guard;
  Lib* owner = nullptr;
  const Lib::Item* item = Lib::FindVariable(owner, name);
  if (item == nullptr || item->address == nullptr) {
    type = IEC_TYPE_UNKNOWN;
    address = nullptr;
    size = 0;
    return -1;
  }
  type = static_cast<IEC_TYPE>(static_cast<int16_t>(item->iecType));
  address = item->address;
  size = Trace::IecTypeElementSize(item->iecType);
  return item->kind;
}

extern "C" int32_t _im_RegisterDDpTraceLibrary(OvTraceDDpLibIdent* out, const char* libraryName) {
  if (out == nullptr) return OVTRACE_E_INVALID_ARGUMENT;
  *out = nullptr;
  if (libraryName == nullptr || !IsAsciiLetter(libraryName[0])) return OVTRACE_E_INVALID_ARGUMENT;
  TraceMutexLock guard;
  if (RtvLibraryTable == nullptr) return OVTRACE_E_NO_MEMORY;
  for (const Lib* lib : *RtvLibraryTable) {
    // Names must differ by more than case: with "Axis" registered, "AXIS" is a conflict.
    if (EqualIgnoringCase(lib->name, libraryName)) return OVTRACE_E_CONFLICT;
  }
  Lib* lib = new (std::nothrow) Lib{nullptr, {}};
  if (lib == nullptr) return OVTRACE_E_NO_MEMORY;
  lib->name = AddHashedString(libraryName);
  if (lib->name == nullptr) {
    delete lib;
    return OVTRACE_E_NO_MEMORY;
  }
  try {
    RtvLibraryTable->push_back(lib);
  } catch (const std::bad_alloc&) {
    DestroyLibrary(lib);
    return OVTRACE_E_NO_MEMORY;
  }
  *out = lib;
  return OVTRACE_S_OK;
}

extern "C" int32_t _im_UnregisterDDpTraceLibrary(OvTraceDDpLibIdent lib) {
  TraceMutexLock guard;
  if (!IsRegisteredIdent(lib)) return OVTRACE_E_INVALID_IDENT;
  for (auto it = RtvLibraryTable->begin(); it != RtvLibraryTable->end(); ++it) {
    if (*it == lib) {
      RtvLibraryTable->erase(it);
      break;
    }
  }
  DestroyLibrary(lib);
  return OVTRACE_S_OK;
}

extern "C" int32_t _im_RegisterDDpTraceVariable(OvTraceDDpLibIdent lib, const char* name, IEC_TYPE type,
                                                const void* address) {
  return _DoRegisterVar(lib, name, type, Lib::kReadAddress, address);
}

extern "C" int32_t _im_RegisterDDpValueGetter(OvTraceDDpLibIdent lib, const char* name, IEC_TYPE type,
                                              DDpValueGetter getter) {
  return _DoRegisterVar(lib, name, type, Lib::kCallGetter, reinterpret_cast<const void*>(getter));
}

// Tries the removal first and sorts out the reason only on failure: a malformed name, a name that
// another library owns, or an unknown one.
extern "C" int32_t _im_UnregisterDDpTraceVariable(OvTraceDDpLibIdent lib, const char* name) {
  TraceMutexLock guard;
  if (!IsRegisteredIdent(lib)) return OVTRACE_E_INVALID_IDENT;
  if (name != nullptr && name[0] != '\0') {
    if (const char* key = _FindHashedString(name)) {
      if (lib->items.erase(key) != 0) {
        FreeHashedString(key);
        return OVTRACE_S_OK;
      }
    }
  }
  if (!MayValidVarName(name)) return OVTRACE_E_INVALID_ARGUMENT;
  Lib* owner = nullptr;
  if (Lib::FindVariable(owner, name) != nullptr) return OVTRACE_E_CONFLICT;
  return OVTRACE_E_NOT_FOUND;
}

namespace ovtrace {

void DynDpRegistryStaticConstruct() {
  if (RtvLibraryTable == nullptr) RtvLibraryTable = &RtvLibraryTableObject.construct();
}

void DynDpRegistryStaticDestroy() {
  if (RtvLibraryTable == nullptr) return;
  TraceMutexLock guard;
  // The vector holds plain pointers, so its own destruction would not free the records.
  for (Lib* lib : *RtvLibraryTable) DestroyLibrary(lib);
  // From here on lookups find nothing and registering a library fails with the no-memory status.
  RtvLibraryTable = nullptr;
  RtvLibraryTableObject.destroy();
}

}  // namespace ovtrace
