#include "objects/HostApi.h"

#include <atomic>

#include <rtapi/IecTypes.h>
#include <rtapi/rt_api.h>

namespace {

// Index into kIdentifiers, kNoOps and g_functions alike, so a new function needs its entry at the
// same position in both constant tables. An entry left out at the end of kNoOps would be null, and
// Resolve would then hand out a null pointer to call.
enum Slot : unsigned {
  kInitVariable,
  kInitArgs,
  kFreeVariable,
  kVarSetInt32,
  kVarSetInt64,
  kVarSetFloat,
  kVarSetDouble,
  kVarAttachString,
  kStringSetFromCString,
  kStringAttachCopy,
  kInitTypeArrayVar,
  kTypeGetDeclOfIecType,
  kSlotCount
};

constexpr uint32_t kIdentifiers[kSlotCount] = {
    OVIX_ID_InitVariable,         OVIX_ID_InitArgs,         OVIX_ID_FreeVariable,     OVIX_ID_VarSetInt32,
    OVIX_ID_VarSetInt64,          OVIX_ID_VarSetFloat,      OVIX_ID_VarSetDouble,     OVIX_ID_VarAttachString,
    OVIX_ID_StringSetFromCString, OVIX_ID_StringAttachCopy, OVIX_ID_InitTypeArrayVar, OVIX_ID_TypeGetDeclOfIecType,
};

// The no-ops cached for functions the host lacks; each has its function's signature.
void NoInitVariable(ovix_var_container_t*) {}
void NoInitArgs(int32_t, ovix_var_container_t*) {}
int32_t NoSetInt32(ovix_var_container_t*, uint32_t, int32_t) { return 0; }
int32_t NoSetInt64(ovix_var_container_t*, uint32_t, int64_t) { return 0; }
int32_t NoSetFloat(ovix_var_container_t*, float) { return 0; }
int32_t NoSetDouble(ovix_var_container_t*, double) { return 0; }
int32_t NoAttachString(ovix_var_container_t*, const char*) { return 0; }
void NoStringSet(_ovix_string_impl_t*, const char*) {}
int32_t NoStringAttach(_ovix_string_impl_t*, const char*) { return 0; }
// The 0 makes callers such as PrepareEventArrayData give up before they touch value.elements,
// which this no-op leaves unset.
int32_t NoInitArray(ovix_var_container_t*, uint32_t, uint32_t) { return 0; }
const ovix_typedecl_base_t* NoDecl(uint32_t) { return nullptr; }

// Ordered by Slot. Entry 2, for kFreeVariable, shares NoInitVariable because both functions take
// one container and return nothing.
void* const kNoOps[kSlotCount] = {
    reinterpret_cast<void*>(&NoInitVariable), reinterpret_cast<void*>(&NoInitArgs),
    reinterpret_cast<void*>(&NoInitVariable), reinterpret_cast<void*>(&NoSetInt32),
    reinterpret_cast<void*>(&NoSetInt64),     reinterpret_cast<void*>(&NoSetFloat),
    reinterpret_cast<void*>(&NoSetDouble),    reinterpret_cast<void*>(&NoAttachString),
    reinterpret_cast<void*>(&NoStringSet),    reinterpret_cast<void*>(&NoStringAttach),
    reinterpret_cast<void*>(&NoInitArray),    reinterpret_cast<void*>(&NoDecl),
};

// Host tasks may race on a first use; both find the same address, so a plain atomic store is
// enough.
constinit std::atomic<void*> g_functions[kSlotCount] = {};

// Null in the cache means "not looked up yet", which is why a failed lookup stores the no-op
// instead of null. Without that, each call on a host lacking the function would search again.
void* Resolve(Slot slot) {
  void* fn = g_functions[slot].load(std::memory_order_acquire);
  if (fn != nullptr) return fn;
  void* exportFn = nullptr;
  uint32_t auxiliary = 0;
  if (SystemGotSearch(OVIX_API_EXPORT_NAME, &exportFn, &auxiliary) == 0 && exportFn != nullptr)
    fn = reinterpret_cast<ovix_api_get_export_fn>(exportFn)(kIdentifiers[slot]);
  if (fn == nullptr) fn = kNoOps[slot];
  g_functions[slot].store(fn, std::memory_order_release);
  return fn;
}

template <class Fn>
Fn Get(Slot slot) {
  // The compiler cannot check that Fn belongs to the slot; a wrapper that pairs them wrongly would
  // call the function with the wrong signature.
  return reinterpret_cast<Fn>(Resolve(slot));
}

}  // namespace

namespace OvixApi {

void InitVariable(ovix_var_container_t* var) { Get<ovixInitVariable_fn>(kInitVariable)(var); }
void InitArgs(int32_t count, ovix_var_container_t* vars) { Get<ovixInitArgs_fn>(kInitArgs)(count, vars); }
void FreeVariable(ovix_var_container_t* var) { Get<ovixFreeVariable_fn>(kFreeVariable)(var); }
int32_t VarSetInt32(ovix_var_container_t* var, uint32_t iecType, int32_t value) {
  return Get<ovixVarSetInt32_fn>(kVarSetInt32)(var, iecType, value);
}
int32_t VarSetInt64(ovix_var_container_t* var, uint32_t iecType, int64_t value) {
  return Get<ovixVarSetInt64_fn>(kVarSetInt64)(var, iecType, value);
}
int32_t VarSetFloat(ovix_var_container_t* var, float value) {
  return Get<ovixVarSetFloat_fn>(kVarSetFloat)(var, value);
}
int32_t VarSetDouble(ovix_var_container_t* var, double value) {
  return Get<ovixVarSetDouble_fn>(kVarSetDouble)(var, value);
}
int32_t VarAttachString(ovix_var_container_t* var, const char* text) {
  return Get<ovixVarAttachString_fn>(kVarAttachString)(var, text);
}
void StringSetFromCString(_ovix_string_impl_t* element, const char* text) {
  Get<ovixStringSetFromCString_fn>(kStringSetFromCString)(element, text);
}
int32_t StringAttachCopy(_ovix_string_impl_t* element, const char* text) {
  return Get<ovixStringAttachCopy_fn>(kStringAttachCopy)(element, text);
}
int32_t InitTypeArrayVar(ovix_var_container_t* var, uint32_t iecType, uint32_t count) {
  return Get<ovixInitTypeArrayVar_fn>(kInitTypeArrayVar)(var, iecType, count);
}
const ovix_typedecl_base_t* TypeGetDeclOfIecType(uint32_t iecType) {
  return Get<ovixTypeGetDeclOfIecType_fn>(kTypeGetDeclOfIecType)(iecType);
}

// The array flag is tested besides the type because an array made with element type STRING has its
// data in value.elements, not in value.str. The result is the container's own pointer, not a copy,
// so it must not outlive the container's text.
const char* ArgText(const ovix_var_container_t* var) {
  if (var == nullptr || var->type != OVIX_TYPE_STRING || (var->flags & OVIX_FLAG_ARRAY) != 0) return nullptr;
  return var->value.str;
}

bool ArgReal(const ovix_var_container_t* var, float& value) {
  if (var == nullptr || var->type != OVIX_TYPE_REAL || (var->flags & OVIX_FLAG_ARRAY) != 0) return false;
  value = var->value.r32;
  return true;
}

bool ArgInteger(const ovix_var_container_t* var, int64_t low, int64_t high, int64_t& value) {
  if (var == nullptr || (var->flags & OVIX_FLAG_ARRAY) != 0 || var->type >= rtapi::kIecTypeCount) return false;
  const rtapi::IecTypeInfo& type = rtapi::IecType(var->type);
  const bool isSigned = type.kind == rtapi::IecKind::Signed;
  if (!isSigned && type.kind != rtapi::IecKind::Unsigned) return false;
  int64_t read = 0;
  switch (type.size) {
    case 1:
      read = isSigned ? var->value.i8 : var->value.u8;
      break;
    case 2:
      read = isSigned ? var->value.i16 : var->value.u16;
      break;
    case 4:
      read = isSigned ? int64_t{var->value.i32} : int64_t{var->value.u32};
      break;
    case 8:
      if (!isSigned && var->value.u64 > static_cast<uint64_t>(INT64_MAX)) return false;
      read = var->value.i64;
      break;
    default:
      return false;
  }
  if (read < low || read > high) return false;
  value = read;
  return true;
}

}  // namespace OvixApi

namespace ovtrace {
void HostApiStaticConstruct() {
  // Relaxed order is enough here, since a null pointer publishes no other data.
  for (auto& fn : g_functions) fn.store(nullptr, std::memory_order_relaxed);
}
void HostApiStaticDestroy() { HostApiStaticConstruct(); }
}  // namespace ovtrace
