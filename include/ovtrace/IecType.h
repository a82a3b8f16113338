/* Type codes of the runtime's IEC data types, as they appear in sample blocks and in the
 * registration of dynamic data points. Usable from C and C++. */
#ifndef OVTRACE_IECTYPE_H
#define OVTRACE_IECTYPE_H

#include <stdint.h>

#ifdef __cplusplus
#define OVTRACE_IEC_TYPE_BASE : int32_t
#else
#define OVTRACE_IEC_TYPE_BASE
#endif

/* 32 bits wide in C and C++, so that any code a caller passes is representable. */
typedef enum IEC_TYPE OVTRACE_IEC_TYPE_BASE {
  IEC_TYPE_UNKNOWN = 0,        /* derived, structured or unknown */
  IEC_TYPE_BOOL = 1,           /* one byte, 0 = FALSE, any other value = TRUE */
  IEC_TYPE_SINT = 2,           /* signed 8-bit */
  IEC_TYPE_INT = 3,            /* signed 16-bit */
  IEC_TYPE_DINT = 4,           /* signed 32-bit */
  IEC_TYPE_USINT = 5,          /* unsigned 8-bit */
  IEC_TYPE_UINT = 6,           /* unsigned 16-bit */
  IEC_TYPE_UDINT = 7,          /* unsigned 32-bit */
  IEC_TYPE_REAL = 8,           /* 32-bit IEEE float */
  IEC_TYPE_STRING = 9,         /* text: not traceable */
  IEC_TYPE_ULINT = 10,         /* 8 bytes */
  IEC_TYPE_DATE_AND_TIME = 11, /* unsigned 32-bit */
  IEC_TYPE_TIME = 12,          /* signed 32-bit */
  IEC_TYPE_DATE = 13,          /* unsigned 32-bit */
  IEC_TYPE_LREAL = 14,         /* 64-bit IEEE float */
  IEC_TYPE_STRUCT = 15,        /* structure: not traceable */
  IEC_TYPE_TIME_OF_DAY = 16,   /* unsigned 32-bit */
  IEC_TYPE_BYTE = 17,          /* unsigned 8-bit */
  IEC_TYPE_WORD = 18,          /* unsigned 16-bit */
  IEC_TYPE_DWORD = 19,         /* unsigned 32-bit */
  IEC_TYPE_LWORD = 20,         /* 8 bytes */
  IEC_TYPE_WSTRING = 21,       /* wide text: not traceable */
  IEC_TYPE_RESERVED22 = 22,    /* not traceable */
  IEC_TYPE_LINT = 23,          /* 8 bytes */
  IEC_TYPE_LAST_CODE = 23
} IEC_TYPE;

#undef OVTRACE_IEC_TYPE_BASE

#endif
