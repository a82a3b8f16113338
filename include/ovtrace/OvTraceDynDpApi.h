/* Dynamic data points: other libraries register values under names beginning with "*DDP:" or
 * "*TRK:" (prefix letters after the first one in either case, e.g. "*DDp:" or "*Trk:"), followed
 * by a letter; trace configurations can then record them like PLC variables.
 *
 * A library registers once and passes the ident it receives to every later call. Each value is
 * registered with the address it is read from, or with a getter that produces it on request. The
 * registering library keeps the storage and the getter valid for as long as a trace may hold a
 * data point of that name, also after unregistering it.
 *
 * Status words returned:
 *   0x00000000  done
 *   0x41600014  the same name, address and type are registered already in this library
 *   0x81600002  null output pointer, bad library name, null address or getter, malformed name
 *   0x81600004  library name already registered (letter case not regarded); data-point name
 *               registered elsewhere or with another address or type
 *   0x81600005  null or unknown library ident
 *   0x81600015  IEC type not supported (logged)
 *   0x81600017  unregistering a name that is not registered
 *   0xC1600001  out of memory
 * A failed call changes nothing. Getters run in the sampling task: they must not block and must
 * not call these functions from there. */
#ifndef OVTRACE_OVTRACEDYNDPAPI_H
#define OVTRACE_OVTRACEDYNDPAPI_H

#include <stdint.h>

#include <ovtrace/IecType.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Address of the library record; valid while the library is registered. */
typedef struct __ovtrace_dyndp_lib* OvTraceDDpLibIdent;

/* Writes the value of the named data point (at least the element size of its type, in the
 * controller's byte order) into the 8-byte buffer and returns non-zero, or returns 0 when no
 * value is available. */
typedef int32_t (*DDpValueGetter)(const char* name, uint32_t iecType, void* buffer);

int32_t _im_RegisterDDpTraceLibrary(OvTraceDDpLibIdent* out, const char* libraryName);
int32_t _im_UnregisterDDpTraceLibrary(OvTraceDDpLibIdent lib);
int32_t _im_RegisterDDpTraceVariable(OvTraceDDpLibIdent lib, const char* name, IEC_TYPE type, const void* address);
int32_t _im_RegisterDDpValueGetter(OvTraceDDpLibIdent lib, const char* name, IEC_TYPE type, DDpValueGetter getter);
int32_t _im_UnregisterDDpTraceVariable(OvTraceDDpLibIdent lib, const char* name);

#ifdef __cplusplus
}
#endif

#endif
