/* The drive driver's action interface: action numbers, the parameter records of each action, the
 * values the driver writes back into a trace record, and the binary format of the result data
 * module. Little-endian, ILP32 (pointers and handles are 4 bytes). The driver is a module of its
 * own, reached only through its action entry "qvtDvxDrv_action" found by symbol lookup. */
#ifndef OVTRACE_PLATFORM_DVXDRV_H
#define OVTRACE_PLATFORM_DVXDRV_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define DVXDRV_STATIC_ASSERT(condition, text) static_assert(condition, text)
extern "C" {
#else
#define DVXDRV_STATIC_ASSERT(condition, text) _Static_assert(condition, text)
#endif

/* The action entry: action number, parameter record, size of the record in bytes. */
typedef int32_t (*qvtDvxDrv_action_t)(uint32_t action, void* param, uint32_t size);

/* ---- Actions ---------------------------------------------------------------------------- */
#define DVXDRV_ACTION_TRACE_START 30u   /* DVXDRV_PAR_TRACE: hand over and start a drive trace */
#define DVXDRV_ACTION_TRACE_STOP 31u    /* DVXDRV_PAR_TRACE: stop, keep the data (older driver: cancel) */
#define DVXDRV_ACTION_TRACE_TRIGGER 32u /* DVXDRV_PAR_TRACE: trigger now */
#define DVXDRV_ACTION_TRACE_CANCEL 34u  /* DVXDRV_PAR_TRACE: cancel (newer driver only) */
#define DVXDRV_ACTION_FIND_DRIVE 256u   /* DVXDRV_PAR_FIND_DRIVE */
#define DVXDRV_ACTION_VERSION 1031u     /* DVXDRV_VERSION_INFO */

/* ---- Action results ---------------------------------------------------------------------- */
#define DVXDRV_OK 0
/* Positive: the action was not carried out, without an error. */
#define DVXDRV_I_BUSY 1        /* a drive trace runs already */
#define DVXDRV_I_NOT_FOUND 2   /* no drive of that name on the bus */
#define DVXDRV_I_UNSUPPORTED 3 /* an older driver does not know the action */
#define DVXDRV_I_NO_TRACE 4    /* the record is not that of the running drive trace */
/* Negative: errors. */
#define DVXDRV_E_PARAM ((int32_t)0xD0007D01)   /* null record, wrong size, or values the driver cannot take */
#define DVXDRV_E_ACTION ((int32_t)0xD0007D02)  /* unknown action number */
#define DVXDRV_E_VERSION ((int32_t)0xD0007D03) /* the version could not be determined */
#define DVXDRV_E_OFFLINE ((int32_t)0xD0007D04) /* the driver has been stopped */

/* ---- Action 256: find a drive by name (12 bytes) ----------------------------------------- */
typedef struct DVXDRV_PAR_FIND_DRIVE {
  const char* name;     /* in: drive name */
  uint32_t driveHandle; /* out: handle of the drive, 0 when not found */
  uint32_t axisCount;   /* out: number of axes of the drive */
} DVXDRV_PAR_FIND_DRIVE;

/* ---- Action 1031: driver version (12 bytes) ---------------------------------------------- */
typedef struct DVXDRV_VERSION_INFO {
  uint32_t major;
  uint32_t minor;
  uint32_t build;
} DVXDRV_VERSION_INFO;

/* ---- Actions 30, 31, 32, 34: the trace record ------------------------------------------- */
/* A recorded parameter (8 bytes). */
typedef struct DVXDRV_PAR_TRACE_PARID {
  uint32_t driveHandle;
  uint8_t axisIndex; /* axis - 1 */
  uint8_t reserved;  /* 0 */
  uint16_t parId;
} DVXDRV_PAR_TRACE_PARID;

/* A trigger condition (20 bytes). condition is the low byte of the trigger condition code: 20
 * IN_WINDOW, 30 OUT_OF_WINDOW, 40 ABOVE_THRESHOLD, 50 BELOW_THRESHOLD, and their edge forms (+4). */
typedef struct DVXDRV_PAR_TRACE_TRIGGER {
  uint32_t driveHandle;
  uint8_t axisIndex;
  uint8_t reserved; /* 0 */
  uint16_t parId;
  uint8_t condition;
  uint8_t reserved2[3]; /* 0 */
  float threshold;
  float window;
} DVXDRV_PAR_TRACE_TRIGGER;

/* The record the caller hands over with action 30 (40 bytes). The caller writes the first 28
 * bytes; the driver keeps the record's address and writes phase, triggered, status and the error
 * fields until the trace ends (status other than 10), and never afterwards. A cancel ends the
 * trace within the call, so the caller may free the record once the call returns. */
typedef struct DVXDRV_PAR_TRACE {
  float totalTime;     /* s */
  float sampleTime;    /* s */
  float triggerOffset; /* s; negative keeps time before the trigger */
  uint16_t triggerCount;
  uint16_t parIdCount;
  DVXDRV_PAR_TRACE_TRIGGER* triggers;
  DVXDRV_PAR_TRACE_PARID* parIds;
  const char* resultModule; /* name of the result data module */
  uint8_t phase;            /* DVXDRV_PHASE_* */
  uint8_t triggered;        /* not 0 once the drives have seen the trigger */
  uint16_t status;          /* DVXDRV_STATUS_* */
  uint16_t errorParId;
  uint16_t errorNumber; /* DVXDRV_ERR_* */
  uint32_t errorInfo;
} DVXDRV_PAR_TRACE;

#define DVXDRV_PHASE_CONFIG 20u /* the drives configure the trace */
#define DVXDRV_PHASE_ARMED 30u  /* configured: waiting for the trigger or recording */

#define DVXDRV_STATUS_IDLE 0u
#define DVXDRV_STATUS_FINISHED 1u /* the result module is written */
#define DVXDRV_STATUS_ABORTED 2u
#define DVXDRV_STATUS_ERROR 3u /* errorParId, errorNumber and errorInfo tell which */
#define DVXDRV_STATUS_RUNNING 10u

/* errorNumber of a drive trace error; errorInfo holds the axis number it concerns (the drive
 * handle for DVXDRV_ERR_DRIVE, the rows asked for with DVXDRV_ERR_MEMORY). */
#define DVXDRV_ERR_PARID 1u    /* the axis has no such ParID */
#define DVXDRV_ERR_AXIS 2u     /* the drive has no such axis */
#define DVXDRV_ERR_DRIVE 3u    /* unknown drive handle, or the drive left the bus */
#define DVXDRV_ERR_MEMORY 4u   /* the trace needs more memory than the drives have */
#define DVXDRV_ERR_CHANNELS 5u /* more ParIDs on one axis than a channel record holds */
#define DVXDRV_ERR_RESULT 6u   /* the result module could not be written */

/* ---- Drive data types --------------------------------------------------------------------- */
#define DVXDRV_TYPE_BOOL 1u
#define DVXDRV_TYPE_SINT 2u
#define DVXDRV_TYPE_INT 3u
#define DVXDRV_TYPE_DINT 4u
#define DVXDRV_TYPE_USINT 5u
#define DVXDRV_TYPE_UINT 6u
#define DVXDRV_TYPE_UDINT 7u
#define DVXDRV_TYPE_REAL 8u
#define DVXDRV_TYPE_LREAL 17u /* 8 bytes, an 8-byte slot; every other type takes a 4-byte slot */

/* ---- Result data module ("MTrcBinDat01") ------------------------------------------------- */
/* A runtime module of type 70 whose data area (moOffset section 2, index 0) holds the header,
 * the name table from byte 48 (one 48-byte field per channel, "<drive>_Axis<n>"), then from
 * firstRecord one channel record per name, each directly after the previous. */
#define DVXDRV_RESULT_MODULE_TYPE 70u
#define DVXDRV_RESULT_MAGIC "MTrcBinDat01"
#define DVXDRV_RESULT_VERSION 2u
#define DVXDRV_RESULT_NAME_SIZE 48u
#define DVXDRV_RESULT_ENTRIES 10u

typedef struct DVXDRV_RESULT_HEADER {
  char magic[13]; /* DVXDRV_RESULT_MAGIC with its zero */
  uint8_t reserved1[5];
  uint16_t firstRecord;  /* offset of the first channel record; the name table ends there */
  uint16_t channelCount; /* informational */
  uint16_t version;      /* DVXDRV_RESULT_VERSION */
  /* Informational: the trigger's microsecond time stamp (0 without a trigger) and the timing
   * the trace was started with. */
  uint32_t triggerStamp;
  float totalTime;
  float triggerOffset;
  uint8_t reserved2[12];
} DVXDRV_RESULT_HEADER;

typedef struct DVXDRV_RESULT_ENTRY {
  uint16_t parId;   /* 0: unused; after the first used entry the next unused one ends the list */
  uint8_t dataType; /* DVXDRV_TYPE_* */
  uint8_t reserved;
} DVXDRV_RESULT_ENTRY;

/* Followed by count rows of rowSize bytes: per used entry, in entry order, its value in the first
 * bytes of a 4-byte slot (8 bytes for LREAL). */
typedef struct DVXDRV_RESULT_CHANNEL {
  uint32_t count;      /* rows */
  float sampleTime;    /* s between rows */
  float startOffset;   /* s from the trigger to the first row; negative for rows before it */
  uint32_t firstStamp; /* the controller's microsecond time of the first row */
  uint32_t rowSize;    /* informational: bytes per row */
  DVXDRV_RESULT_ENTRY entries[DVXDRV_RESULT_ENTRIES];
} DVXDRV_RESULT_CHANNEL;

DVXDRV_STATIC_ASSERT(sizeof(DVXDRV_PAR_FIND_DRIVE) == 12, "action 256 record");
DVXDRV_STATIC_ASSERT(sizeof(DVXDRV_VERSION_INFO) == 12, "action 1031 record");
DVXDRV_STATIC_ASSERT(sizeof(DVXDRV_PAR_TRACE_PARID) == 8 && offsetof(DVXDRV_PAR_TRACE_PARID, parId) == 6, "ParID item");
DVXDRV_STATIC_ASSERT(sizeof(DVXDRV_PAR_TRACE_TRIGGER) == 20 && offsetof(DVXDRV_PAR_TRACE_TRIGGER, parId) == 6 &&
                         offsetof(DVXDRV_PAR_TRACE_TRIGGER, condition) == 8 &&
                         offsetof(DVXDRV_PAR_TRACE_TRIGGER, threshold) == 12 &&
                         offsetof(DVXDRV_PAR_TRACE_TRIGGER, window) == 16,
                     "trigger item");
DVXDRV_STATIC_ASSERT(sizeof(DVXDRV_PAR_TRACE) == 40 && offsetof(DVXDRV_PAR_TRACE, triggerCount) == 12 &&
                         offsetof(DVXDRV_PAR_TRACE, parIdCount) == 14 && offsetof(DVXDRV_PAR_TRACE, triggers) == 16 &&
                         offsetof(DVXDRV_PAR_TRACE, parIds) == 20 && offsetof(DVXDRV_PAR_TRACE, resultModule) == 24 &&
                         offsetof(DVXDRV_PAR_TRACE, phase) == 28 && offsetof(DVXDRV_PAR_TRACE, triggered) == 29 &&
                         offsetof(DVXDRV_PAR_TRACE, status) == 30 && offsetof(DVXDRV_PAR_TRACE, errorParId) == 32 &&
                         offsetof(DVXDRV_PAR_TRACE, errorNumber) == 34 && offsetof(DVXDRV_PAR_TRACE, errorInfo) == 36,
                     "trace record");
DVXDRV_STATIC_ASSERT(sizeof(DVXDRV_RESULT_HEADER) == 48 && offsetof(DVXDRV_RESULT_HEADER, firstRecord) == 18 &&
                         offsetof(DVXDRV_RESULT_HEADER, version) == 22,
                     "result header");
DVXDRV_STATIC_ASSERT(sizeof(DVXDRV_RESULT_ENTRY) == 4 && offsetof(DVXDRV_RESULT_ENTRY, dataType) == 2, "result entry");
DVXDRV_STATIC_ASSERT(sizeof(DVXDRV_RESULT_CHANNEL) == 60 && offsetof(DVXDRV_RESULT_CHANNEL, firstStamp) == 12 &&
                         offsetof(DVXDRV_RESULT_CHANNEL, entries) == 20,
                     "channel record");

#ifdef __cplusplus
}
#endif

#undef DVXDRV_STATIC_ASSERT

#endif
