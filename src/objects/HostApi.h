// The object host's functions as the library calls them. Each is looked up through the host's
// export "_im_ovixApiGetExport" at its first use and kept for the rest of the module's life; a
// host without the export or without the function gets a no-op that answers 0 (failure where a
// result counts), and is not asked again.
#ifndef OVTRACE_OBJECTS_HOSTAPI_H
#define OVTRACE_OBJECTS_HOSTAPI_H

#include <stdint.h>

#include <rtapi/ovix.h>

namespace OvixApi {

void InitVariable(ovix_var_container_t* var);
void InitArgs(int32_t count, ovix_var_container_t* vars);
void FreeVariable(ovix_var_container_t* var);
int32_t VarSetInt32(ovix_var_container_t* var, uint32_t iecType, int32_t value);
int32_t VarSetInt64(ovix_var_container_t* var, uint32_t iecType, int64_t value);
int32_t VarSetFloat(ovix_var_container_t* var, float value);
int32_t VarSetDouble(ovix_var_container_t* var, double value);
int32_t VarAttachString(ovix_var_container_t* var, const char* text);
void StringSetFromCString(_ovix_string_impl_t* element, const char* text);
int32_t StringAttachCopy(_ovix_string_impl_t* element, const char* text);
int32_t InitTypeArrayVar(ovix_var_container_t* var, uint32_t iecType, uint32_t count);
const ovix_typedecl_base_t* TypeGetDeclOfIecType(uint32_t iecType);

// The text an argument container carries: only a scalar STRING (type 9, no array flag) has one;
// every other container, and null, gives null.
const char* ArgText(const ovix_var_container_t* var);
// The value of a scalar REAL container; false (value unchanged) for every other container.
bool ArgReal(const ovix_var_container_t* var, float& value);
// The value of a scalar integer container (any signed or unsigned code of 1 to 8 bytes) when it
// lies in [low, high]; false (value unchanged) for every other container.
bool ArgInteger(const ovix_var_container_t* var, int64_t low, int64_t high, int64_t& value);

}  // namespace OvixApi

namespace ovtrace {
// Forgets the looked-up functions (module load and unload), so a reloaded module asks again.
void HostApiStaticConstruct();
void HostApiStaticDestroy();
}  // namespace ovtrace

#endif
