/* Public interface of the trace recorder module: IEC data types, the status words, the common
 * execution record of the function blocks, the enumerations, the function-block instance
 * structures and the module's start and stop functions. Usable from C and C++.
 *
 * The instance structures are the binary interface with separately compiled PLC programs: their
 * byte offsets are fixed and checked below, and the module targets 32-bit controllers only. */
#ifndef OVTRACE_OVTRACE_H
#define OVTRACE_OVTRACE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define OVTRACE_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define OVTRACE_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#if defined(__SIZEOF_POINTER__) && __SIZEOF_POINTER__ != 4
#error "ovtrace: the instance structures have a 32-bit layout; build for an ILP32 target (g++ -m32)"
#endif
OVTRACE_STATIC_ASSERT(sizeof(void*) == 4, "ovtrace targets 32-bit controllers (ILP32)");

#ifdef __cplusplus
extern "C" {
#endif

/* ---- IEC 61131-3 elementary types ------------------------------------------------------- */
typedef uint8_t BOOL; /* 0 = FALSE, any other value = TRUE */
typedef int8_t SINT;
typedef int16_t INT;
typedef int32_t DINT;
typedef int64_t LINT;
typedef uint8_t USINT;
typedef uint16_t UINT;
typedef uint32_t UDINT;
typedef uint64_t ULINT;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef float REAL;
typedef double LREAL;
typedef int32_t TIME; /* milliseconds */
typedef char STRING;  /* STRING[n] is STRING name[n + 1]: n characters and the terminating zero */

OVTRACE_STATIC_ASSERT(sizeof(REAL) == 4 && sizeof(LREAL) == 8, "IEC REAL and LREAL widths");

/* ---- Status words ------------------------------------------------------------------------
 * Signed 32-bit. 0 is success and every negative value is a failure. The two top bits give the
 * severity: 0 success, 1 information (0x4...), 2 warning (0x8..., 0x9...), 3 error (0xC...,
 * 0xD...). The library's own codes carry 0x160 in bits 16 to 27; codes with 0 there come from the
 * execution protocol, the background processor and the platform wrappers.
 *
 * Naming scheme: OVTRACE_S_<what> is success, OVTRACE_I_<what> an information code (not negative,
 * so callers treat it as success), OVTRACE_E_<what> any negative code, whatever its severity
 * (OVTRACE_E_BUSY is negative but means "pending", not failed). OVTRACE_E_RUNTIME(n) carries the
 * error number n of a runtime service or file device. OVTRACE_EV_<what> is an event id of the
 * logbook that is never returned. */
#define OVTRACE_SEVERITY(status) ((uint32_t)(status) >> 30)
#define OVTRACE_FAILED(status) ((DINT)(status) < 0)

#define OVTRACE_S_OK ((DINT)0x00000000)
#define OVTRACE_EV_DEBUG ((DINT)0x01600000) /* event id of debug entries */

#define OVTRACE_I_SUCCEEDED ((DINT)0x41600000)        /* logged after activation, after saving data */
#define OVTRACE_I_DATAPOINT_ADDED ((DINT)0x41600001)  /* added to the trace object's list */
#define OVTRACE_I_DATAPOINT_LISTED ((DINT)0x41600002) /* already in the trace object's list */
#define OVTRACE_I_DATAPOINT_REMOVED ((DINT)0x41600003)
#define OVTRACE_I_TRIGGER_SET ((DINT)0x41600004)
#define OVTRACE_I_TRIGGER_ANSWERED ((DINT)0x41600005) /* the engine answered with information */
#define OVTRACE_I_TRIGGER_REMOVED ((DINT)0x41600006)
#define OVTRACE_I_OBJECTS_PUBLISHED ((DINT)0x41600007)
#define OVTRACE_I_SAMPLE_TIME_ADJUSTED ((DINT)0x41600008) /* to a multiple of the task-class cycle */
#define OVTRACE_I_ALREADY_DONE ((DINT)0x41600014)         /* already present or already active */

#define OVTRACE_E_LENGTH_ZERO ((DINT)0x80000003)
#define OVTRACE_E_NULL_POINTER ((DINT)0x80000005)
#define OVTRACE_E_FILE_NOT_OPEN ((DINT)0x80000006)
#define OVTRACE_E_PROTOCOL ((DINT)0x80000008)    /* inconsistent Internal record, immediate worker did not complete */
#define OVTRACE_E_WRONG_STATE ((DINT)0x8000000F) /* processor not running; file state refuses the operation */

#define OVTRACE_E_INVALID_ARGUMENT ((DINT)0x81600002) /* missing or empty name, out of range, malformed */
#define OVTRACE_E_CONFLICT ((DINT)0x81600004)         /* exists otherwise, registered, applied or busy */
#define OVTRACE_E_INVALID_IDENT ((DINT)0x81600005)    /* Ident fails the validity test, unknown handle */
#define OVTRACE_E_RECORDER_STATE ((DINT)0x81600010)   /* not possible in the current recorder state */
#define OVTRACE_E_UNKNOWN_PREFIX ((DINT)0x81600011)   /* name starts with '*' but has no known prefix */
#define OVTRACE_E_UNKNOWN_DATAPOINT ((DINT)0x81600012)
#define OVTRACE_E_NO_DRIVE_TRACER ((DINT)0x81600013)
#define OVTRACE_E_TYPE_NOT_SUPPORTED ((DINT)0x81600015)
#define OVTRACE_E_NOTHING_TO_RECORD ((DINT)0x81600016) /* no data points, time too short, unusable settings */
#define OVTRACE_E_NOT_FOUND ((DINT)0x81600017)
#define OVTRACE_E_NOT_AVAILABLE ((DINT)0x81600018) /* no data, parameter not settable, drive data unusable */
#define OVTRACE_E_BEYOND_LAST_SAMPLE ((DINT)0x81600019)
#define OVTRACE_E_FILE_IO ((DINT)0x8160001A)
#define OVTRACE_E_LIST_FULL ((DINT)0x8160001E)          /* trace object: 32 data points */
#define OVTRACE_E_NOTHING_TO_REMOVE ((DINT)0x8160001F)  /* trace object: no data point to remove */
#define OVTRACE_E_DATAPOINT_ARGUMENT ((DINT)0x81600020) /* trace object: name missing, not a string, empty */
#define OVTRACE_E_TRIGGERS_IN_USE ((DINT)0x81600021)    /* trace object: both start triggers in use */
#define OVTRACE_E_NO_TRIGGER_SET ((DINT)0x81600022)
#define OVTRACE_E_TRIGGER_NAME_MISSING ((DINT)0x81600023)
#define OVTRACE_E_TRIGGER_CONDITION ((DINT)0x81600024) /* trace object: condition below 1 */
#define OVTRACE_E_SAMPLE_TIME ((DINT)0x81600025)       /* requested sample time not usable */
#define OVTRACE_E_HOST_ARGUMENTS ((DINT)0x816000CB)    /* object host call: invalid arguments */
#define OVTRACE_E_HOST_MISSING ((DINT)0x816000CD)      /* object host call: missing name, container, result */
#define OVTRACE_E_HOST_NOT_SUPPORTED ((DINT)0x816000D0)
#define OVTRACE_E_HOST_UNKNOWN_MEMBER ((DINT)0x816000FB) /* unknown property or data point */
#define OVTRACE_E_HOST_READ_ONLY ((DINT)0x816000FC)
#define OVTRACE_E_HOST_UNKNOWN_METHOD ((DINT)0x816000FF)
#define OVTRACE_E_HOST_NO_VALUE ((DINT)0x81600102) /* recorded data: no (more) value */
#define OVTRACE_E_BUSY ((DINT)0x9000FFFF)          /* pending, device busy, not yet available */
#define OVTRACE_E_NO_MEMORY ((DINT)0xC1600001)
#define OVTRACE_E_INTERNAL ((DINT)0xC1600003)         /* unexpected internal error, processing failed */
#define OVTRACE_E_HOST_NO_INSTANCE ((DINT)0xC16000C9) /* no valid instance or iterator; sample without value */
#define OVTRACE_E_HOST_RESULT ((DINT)0xC16000CA)      /* result value could not be built */
#define OVTRACE_E_RUNTIME_BASE ((DINT)0xD0000000)
#define OVTRACE_E_RUNTIME(error) ((DINT)(0xD0000000u | ((uint32_t)(error)&0xFFFFu)))

/* ---- Execution record of every function block -------------------------------------------
 * Zero in a fresh instance. Sequence: id of the current request, 0 = none. State: protocol
 * state (OVTRACE_FUB_*). Result: the worker's status word, valid once State is
 * OVTRACE_FUB_COMPLETED. */
typedef struct OvTraceExec1InternalType {
  UINT Sequence;
  UINT State;
  DINT Result;
} OvTraceExec1InternalType;

OVTRACE_STATIC_ASSERT(sizeof(OvTraceExec1InternalType) == 8, "OvTraceExec1InternalType is 8 bytes");
OVTRACE_STATIC_ASSERT(offsetof(OvTraceExec1InternalType, Sequence) == 0, "Sequence at 0");
OVTRACE_STATIC_ASSERT(offsetof(OvTraceExec1InternalType, State) == 2, "State at 2");
OVTRACE_STATIC_ASSERT(offsetof(OvTraceExec1InternalType, Result) == 4, "Result at 4");

#define OVTRACE_FUB_INITIAL 0u
#define OVTRACE_FUB_RUNNING 0x4630u   /* request submitted, worker not finished */
#define OVTRACE_FUB_COMPLETED 0x4631u /* worker finished; Result holds its status */
#define OVTRACE_FUB_IDLE 0x4632u      /* no request; Execute was low at the last call */
#define OVTRACE_FUB_DONE_HELD 0x4633u /* result reported; waiting for Execute to fall */

/* ---- Enumerations (32 bits wide in C and C++) -------------------------------------------- */
#ifdef __cplusplus
#define OVTRACE_ENUM_BASE : int32_t
#else
#define OVTRACE_ENUM_BASE
#endif

typedef enum OvTraceRecorderStateEnum OVTRACE_ENUM_BASE {
  DISABLED = 1,           /* no recording configured */
  NOT_CONFIGURED = 2,     /* no data point yet */
  READY_TO_APPLY = 3,     /* data points or triggers changed; can be activated */
  CONFIG_PROCESSING = 10, /* activation in progress */
  CONFIG_APPLIED = 11,
  WAIT_START_TRIGGER = 20, /* recording, waiting for the start trigger */
  WAIT_STOP_EVENT = 21,    /* triggered, recording until the stop */
  PROCESS_DATA = 22,       /* stopped; results being collected */
  DATA_AVAILABLE = 23,     /* results available as sample blocks */
  CONFIGURE_FAILED = 80,
  RECORD_ABORTED = 81,
  RECORD_FAILURE = 82 /* the recording or the collection of its results failed */
} OvTraceRecorderStateEnum;

/* Optional parameters of a configuration; every value is a REAL. Keys 4 and 6 to 9 exist but can
 * never be set. */
typedef enum OvTraceConfigParamEnum OVTRACE_ENUM_BASE {
  ovTRACE_PV_TASK_CLASS = 1,         /* PLC task class of variable sampling, integer 1 to 8 */
  ovTRACE_TOTAL_RECORDING_TIME = 2,  /* seconds */
  ovTRACE_TRIGGER_OFFSET_TIME = 3,   /* seconds from the trigger to the start of the span */
  ovTRACE_PLC_SAMPLE_TIME = 5,       /* seconds; 0 = not set */
  ovTRACE_DRIVOX_SAMPLE_FACTOR = 10, /* integer 1 to 65536 */
  ovTRACE_DRIVOX_SAMPLE_TIME = 11,   /* seconds; 0 = derive it */
  /* Continuous recording to files (12 to 19 stay refused). With ovTRACE_CONTINUOUS 1 the
   * recording runs until ForceStop or the configuration's end, its rows drained into the CSV
   * files named by OvTraceConfigContinuousFiles, and every start-trigger firing cuts the span of
   * the timing parameters around it into a recording of its own. */
  ovTRACE_CONTINUOUS = 20,       /* 0 = off, 1 = on */
  ovTRACE_FILE_ROTATE_SIZE = 21, /* MB per data file; 0 = not by size; else 0.01 to 4000 */
  ovTRACE_FILE_ROTATE_TIME = 22, /* seconds per data file; 0 = not by time; else 1 to 999999 */
  ovTRACE_FILE_KEEP_COUNT = 23,  /* newest data files kept; 0 = all; else an integer to 1000000 */
  ovTRACE_FILE_KEEP_SIZE = 24    /* MB of newest data files kept; 0 = all; else 0.01 to 10000000 */
} OvTraceConfigParamEnum;

/* The edge form of each level condition is its value plus 4. */
typedef enum OvTraceTriggerConditionEnum OVTRACE_ENUM_BASE {
  IN_WINDOW = 20,
  ENTER_WINDOW = 24,
  OUT_OF_WINDOW = 30,
  LEAVE_WINDOW = 34,
  ABOVE_THRESHOLD = 40,
  GOES_ABOVE_WINDOW = 44,
  BELOW_THRESHOLD = 50,
  GOES_BELOW_WINDOW = 54
} OvTraceTriggerConditionEnum;

/* The PLC task classes a variable recording can sample in. */
typedef enum OvTraceTaskClassEnum OVTRACE_ENUM_BASE {
  ovTRACE_TC_1 = 1,
  ovTRACE_TC_2 = 2,
  ovTRACE_TC_3 = 3,
  ovTRACE_TC_4 = 4,
  ovTRACE_TC_5 = 5,
  ovTRACE_TC_6 = 6,
  ovTRACE_TC_7 = 7,
  ovTRACE_TC_8 = 8
} OvTraceTaskClassEnum;

#undef OVTRACE_ENUM_BASE

OVTRACE_STATIC_ASSERT(sizeof(OvTraceRecorderStateEnum) == 4, "32-bit enumeration");
OVTRACE_STATIC_ASSERT(sizeof(OvTraceConfigParamEnum) == 4, "32-bit enumeration");
OVTRACE_STATIC_ASSERT(sizeof(OvTraceTriggerConditionEnum) == 4, "32-bit enumeration");
OVTRACE_STATIC_ASSERT(sizeof(OvTraceTaskClassEnum) == 4, "32-bit enumeration");

/* ---- Module start and stop ----------------------------------------------------------------
 * OvTraceSysInit: called with each start phase; 0 = nothing to report, 1 = the background
 * processor could not be started (a later phase-1 call tries again). OvTraceShutdown withdraws
 * the published objects and ends the background processor; it returns 0. */
DINT OvTraceSysInit(UDINT phase);
DINT OvTraceShutdown(UDINT phase);

/* ---- Function-block instance structures ---------------------------------------------------
 * One structure per block, its tag the block's name, and the block's cyclic function of the same
 * name taking a pointer to it (a null pointer does nothing):
 *     struct OvTraceConfigCreate { ... };
 *     void OvTraceConfigCreate(struct OvTraceConfigCreate* inst);
 * Each structure is followed by static asserts of its size and of its field offsets. In C++ the
 * function hides the structure's implicit constructor, which is meant: the structure is named
 * with its tag. */
#if defined(__cplusplus) && defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
#endif

/* ---- Configuration blocks ---- */

/* Creates a configuration on a rising Execute and holds it while Execute stays TRUE: Ident is
 * its handle exactly while Done is TRUE. When Execute falls the block gives its reference up; the
 * configuration ends once no recorder block holds one either. */
struct OvTraceConfigCreate {
  DINT Status;                       /* out */
  UDINT Ident;                       /* out: the configuration while Done; else 0 */
  OvTraceExec1InternalType Internal; /* internal */
  UDINT Handle;                      /* internal: the configuration that the instance holds */
  BOOL Execute;                      /* in */
  BOOL Done;                         /* out */
  BOOL Busy;                         /* out: request pending or configuration held */
  BOOL Error;                        /* out */
};
void OvTraceConfigCreate(struct OvTraceConfigCreate* inst);

OVTRACE_STATIC_ASSERT(sizeof(struct OvTraceConfigCreate) == 24, "OvTraceConfigCreate is 24 bytes");
OVTRACE_STATIC_ASSERT(
    offsetof(struct OvTraceConfigCreate, Status) == 0 && offsetof(struct OvTraceConfigCreate, Ident) == 4 &&
        offsetof(struct OvTraceConfigCreate, Internal) == 8 && offsetof(struct OvTraceConfigCreate, Handle) == 16 &&
        offsetof(struct OvTraceConfigCreate, Execute) == 20 && offsetof(struct OvTraceConfigCreate, Done) == 21 &&
        offsetof(struct OvTraceConfigCreate, Busy) == 22 && offsetof(struct OvTraceConfigCreate, Error) == 23,
    "OvTraceConfigCreate layout");

/* Sets total recording time and trigger offset (seconds) as one change; runs within the call. */
struct OvTraceConfigSetTiming {
  UDINT Ident;                       /* in */
  REAL TotalRecordingTime;           /* in: seconds */
  REAL TriggerOffsetTime;            /* in: seconds; negative keeps time from before the trigger */
  DINT Status;                       /* out */
  OvTraceExec1InternalType Internal; /* internal */
  BOOL Execute;                      /* in */
  BOOL Done;                         /* out */
  BOOL Busy;                         /* out */
  BOOL Error;                        /* out */
};
void OvTraceConfigSetTiming(struct OvTraceConfigSetTiming* inst);

OVTRACE_STATIC_ASSERT(sizeof(struct OvTraceConfigSetTiming) == 28, "OvTraceConfigSetTiming is 28 bytes");
OVTRACE_STATIC_ASSERT(offsetof(struct OvTraceConfigSetTiming, Ident) == 0 &&
                          offsetof(struct OvTraceConfigSetTiming, TotalRecordingTime) == 4 &&
                          offsetof(struct OvTraceConfigSetTiming, TriggerOffsetTime) == 8 &&
                          offsetof(struct OvTraceConfigSetTiming, Status) == 12 &&
                          offsetof(struct OvTraceConfigSetTiming, Internal) == 16 &&
                          offsetof(struct OvTraceConfigSetTiming, Execute) == 24 &&
                          offsetof(struct OvTraceConfigSetTiming, Done) == 25 &&
                          offsetof(struct OvTraceConfigSetTiming, Busy) == 26 &&
                          offsetof(struct OvTraceConfigSetTiming, Error) == 27,
                      "OvTraceConfigSetTiming layout");

/* Sets one optional parameter; runs within the call. */
struct OvTraceConfigOptionalParameter {
  UDINT Ident;                       /* in */
  OvTraceConfigParamEnum Parameter;  /* in */
  REAL Value;                        /* in */
  DINT Status;                       /* out */
  OvTraceExec1InternalType Internal; /* internal */
  BOOL Execute;                      /* in */
  BOOL Done;                         /* out */
  BOOL Busy;                         /* out */
  BOOL Error;                        /* out */
};
void OvTraceConfigOptionalParameter(struct OvTraceConfigOptionalParameter* inst);

OVTRACE_STATIC_ASSERT(sizeof(struct OvTraceConfigOptionalParameter) == 28,
                      "OvTraceConfigOptionalParameter is 28 bytes");
OVTRACE_STATIC_ASSERT(offsetof(struct OvTraceConfigOptionalParameter, Ident) == 0 &&
                          offsetof(struct OvTraceConfigOptionalParameter, Parameter) == 4 &&
                          offsetof(struct OvTraceConfigOptionalParameter, Value) == 8 &&
                          offsetof(struct OvTraceConfigOptionalParameter, Status) == 12 &&
                          offsetof(struct OvTraceConfigOptionalParameter, Internal) == 16 &&
                          offsetof(struct OvTraceConfigOptionalParameter, Execute) == 24 &&
                          offsetof(struct OvTraceConfigOptionalParameter, Done) == 25 &&
                          offsetof(struct OvTraceConfigOptionalParameter, Busy) == 26 &&
                          offsetof(struct OvTraceConfigOptionalParameter, Error) == 27,
                      "OvTraceConfigOptionalParameter layout");

/* Adds a data point (PLC variable, "*DDP:", "*TRK:" or "*DVX:" name). */
struct OvTraceConfigAddDataPoint {
  UDINT Ident;                       /* in */
  STRING DataPoint[768];             /* in: STRING[767]; the last byte is forced to 0 */
  DINT Status;                       /* out */
  OvTraceExec1InternalType Internal; /* internal */
  BOOL Execute;                      /* in */
  BOOL Done;                         /* out */
  BOOL Busy;                         /* out */
  BOOL Error;                        /* out */
};
void OvTraceConfigAddDataPoint(struct OvTraceConfigAddDataPoint* inst);

OVTRACE_STATIC_ASSERT(sizeof(struct OvTraceConfigAddDataPoint) == 788, "OvTraceConfigAddDataPoint is 788 bytes");
OVTRACE_STATIC_ASSERT(offsetof(struct OvTraceConfigAddDataPoint, Ident) == 0 &&
                          offsetof(struct OvTraceConfigAddDataPoint, DataPoint) == 4 &&
                          offsetof(struct OvTraceConfigAddDataPoint, Status) == 772 &&
                          offsetof(struct OvTraceConfigAddDataPoint, Internal) == 776 &&
                          offsetof(struct OvTraceConfigAddDataPoint, Execute) == 784 &&
                          offsetof(struct OvTraceConfigAddDataPoint, Done) == 785 &&
                          offsetof(struct OvTraceConfigAddDataPoint, Busy) == 786 &&
                          offsetof(struct OvTraceConfigAddDataPoint, Error) == 787,
                      "OvTraceConfigAddDataPoint layout");

/* Adds a start trigger on a data point; Window must not be negative. */
struct OvTraceConfigAddStartTrigger {
  UDINT Ident;                           /* in */
  STRING DataPoint[768];                 /* in: STRING[767]; the last byte is forced to 0 */
  OvTraceTriggerConditionEnum Condition; /* in */
  REAL Threshold;                        /* in */
  REAL Window;                           /* in */
  DINT Status;                           /* out */
  OvTraceExec1InternalType Internal;     /* internal */
  BOOL Execute;                          /* in */
  BOOL Done;                             /* out */
  BOOL Busy;                             /* out */
  BOOL Error;                            /* out */
};
void OvTraceConfigAddStartTrigger(struct OvTraceConfigAddStartTrigger* inst);

OVTRACE_STATIC_ASSERT(sizeof(struct OvTraceConfigAddStartTrigger) == 800, "OvTraceConfigAddStartTrigger is 800 bytes");
OVTRACE_STATIC_ASSERT(offsetof(struct OvTraceConfigAddStartTrigger, Ident) == 0 &&
                          offsetof(struct OvTraceConfigAddStartTrigger, DataPoint) == 4 &&
                          offsetof(struct OvTraceConfigAddStartTrigger, Condition) == 772 &&
                          offsetof(struct OvTraceConfigAddStartTrigger, Threshold) == 776 &&
                          offsetof(struct OvTraceConfigAddStartTrigger, Window) == 780 &&
                          offsetof(struct OvTraceConfigAddStartTrigger, Status) == 784 &&
                          offsetof(struct OvTraceConfigAddStartTrigger, Internal) == 788 &&
                          offsetof(struct OvTraceConfigAddStartTrigger, Execute) == 796 &&
                          offsetof(struct OvTraceConfigAddStartTrigger, Done) == 797 &&
                          offsetof(struct OvTraceConfigAddStartTrigger, Busy) == 798 &&
                          offsetof(struct OvTraceConfigAddStartTrigger, Error) == 799,
                      "OvTraceConfigAddStartTrigger layout");

/* ---- end of configuration blocks ---- */

/* ---- Recorder block ---- */

/* Activates a configuration on a rising Execute and holds it while Execute stays TRUE, showing
 * its recorder state; ForceStart and ForceStop request a forced trigger and a forced stop. When
 * Execute falls the block gives its reference up. */
struct OvTraceRecorder {
  UDINT Ident;                            /* in: configuration from OvTraceConfigCreate */
  DINT Status;                            /* out: of the activation or the last force request */
  UDINT Config;                           /* out: the activated configuration while Done; else 0 */
  OvTraceRecorderStateEnum RecorderState; /* out */
  OvTraceExec1InternalType Internal;      /* internal: shared by activation and force requests */
  UDINT Handle;                           /* internal: the configuration that the instance holds */
  BOOL Execute;                           /* in */
  BOOL ForceStart;                        /* in */
  BOOL ForceStop;                         /* in */
  BOOL Done;                              /* out */
  BOOL Busy;                              /* out: request pending or configuration held */
  BOOL Error;                             /* out */
  BOOL Applying;                          /* out: CONFIG_PROCESSING or CONFIG_APPLIED */
  BOOL WaitTrigger;                       /* out: WAIT_START_TRIGGER */
  BOOL Recording;                         /* out: WAIT_STOP_EVENT */
  BOOL Processing;                        /* out: PROCESS_DATA */
  BOOL DataAvailable;                     /* out: the recorded data can be read */
};
void OvTraceRecorder(struct OvTraceRecorder* inst);

OVTRACE_STATIC_ASSERT(sizeof(struct OvTraceRecorder) == 40, "OvTraceRecorder is 40 bytes");
OVTRACE_STATIC_ASSERT(
    offsetof(struct OvTraceRecorder, Ident) == 0 && offsetof(struct OvTraceRecorder, Status) == 4 &&
        offsetof(struct OvTraceRecorder, Config) == 8 && offsetof(struct OvTraceRecorder, RecorderState) == 12 &&
        offsetof(struct OvTraceRecorder, Internal) == 16 && offsetof(struct OvTraceRecorder, Handle) == 24 &&
        offsetof(struct OvTraceRecorder, Execute) == 28 && offsetof(struct OvTraceRecorder, ForceStart) == 29 &&
        offsetof(struct OvTraceRecorder, ForceStop) == 30 && offsetof(struct OvTraceRecorder, Done) == 31 &&
        offsetof(struct OvTraceRecorder, Busy) == 32 && offsetof(struct OvTraceRecorder, Error) == 33 &&
        offsetof(struct OvTraceRecorder, Applying) == 34 && offsetof(struct OvTraceRecorder, WaitTrigger) == 35 &&
        offsetof(struct OvTraceRecorder, Recording) == 36 && offsetof(struct OvTraceRecorder, Processing) == 37 &&
        offsetof(struct OvTraceRecorder, DataAvailable) == 38,
    "OvTraceRecorder layout");

/* ---- end of recorder block ---- */

/* ---- Read-records block ---- */

/* One data point of a sample as the read-records block delivers it. Value is the address of the
 * value inside the configuration's sample blocks: valid until the configuration is activated
 * again or ends. */
typedef struct OvTraceRecordType {
  STRING Name[768]; /* STRING[767]; empty when the data point has no name */
  UINT Type;        /* IEC type code of the value; 0 = unknown */
  UINT reserved;
  UDINT Value; /* address of the value */
} OvTraceRecordType;

OVTRACE_STATIC_ASSERT(sizeof(OvTraceRecordType) == 776, "OvTraceRecordType is 776 bytes");
OVTRACE_STATIC_ASSERT(offsetof(OvTraceRecordType, Name) == 0 && offsetof(OvTraceRecordType, Type) == 768 &&
                          offsetof(OvTraceRecordType, Value) == 772,
                      "OvTraceRecordType layout");

/* Walks the recorded samples of a configuration, up to 10 data points of one sample per request,
 * within the call. Position: sample number in bits 10 to 31 (over all sample blocks), index of
 * the next data point of that sample in bits 0 to 9; bit 31 set restarts like Restart. */
struct OvTraceDataReadRecords {
  UDINT Ident;                       /* in */
  DINT Status;                       /* out */
  LREAL RelativeTime;                /* out: seconds from the recording's trigger */
  UDINT SiosTimeUsec;                /* out: the sample's microsecond counter */
  UDINT Seconds;                     /* out: epoch seconds of the sample */
  UDINT Nanoseconds;                 /* out: rest below one second, a multiple of 1000 */
  OvTraceRecordType Records[10];     /* out: unused records are all zero */
  OvTraceExec1InternalType Internal; /* internal */
  UDINT Position;                    /* in/out: where the next request reads */
  BOOL Execute;                      /* in */
  BOOL Restart;                      /* in: read again from the first sample */
  BOOL Done;                         /* out */
  BOOL Busy;                         /* out */
  BOOL Error;                        /* out */
  BOOL EndOfData;                    /* out: the last record has been delivered, or nothing to read */
};
void OvTraceDataReadRecords(struct OvTraceDataReadRecords* inst);

OVTRACE_STATIC_ASSERT(sizeof(struct OvTraceDataReadRecords) == 7808, "OvTraceDataReadRecords is 7808 bytes");
OVTRACE_STATIC_ASSERT(offsetof(struct OvTraceDataReadRecords, Ident) == 0 &&
                          offsetof(struct OvTraceDataReadRecords, Status) == 4 &&
                          offsetof(struct OvTraceDataReadRecords, RelativeTime) == 8 &&
                          offsetof(struct OvTraceDataReadRecords, SiosTimeUsec) == 16 &&
                          offsetof(struct OvTraceDataReadRecords, Seconds) == 20 &&
                          offsetof(struct OvTraceDataReadRecords, Nanoseconds) == 24 &&
                          offsetof(struct OvTraceDataReadRecords, Records) == 28 &&
                          offsetof(struct OvTraceDataReadRecords, Internal) == 7788 &&
                          offsetof(struct OvTraceDataReadRecords, Position) == 7796 &&
                          offsetof(struct OvTraceDataReadRecords, Execute) == 7800 &&
                          offsetof(struct OvTraceDataReadRecords, Restart) == 7801 &&
                          offsetof(struct OvTraceDataReadRecords, Done) == 7802 &&
                          offsetof(struct OvTraceDataReadRecords, Busy) == 7803 &&
                          offsetof(struct OvTraceDataReadRecords, Error) == 7804 &&
                          offsetof(struct OvTraceDataReadRecords, EndOfData) == 7805,
                      "OvTraceDataReadRecords layout");

/* ---- end of read-records block ---- */

/* ---- Live-read block ---- */

/* Copies the newest rows of one data point of a running variable recording into the caller's
 * arrays, from arming on (before any trigger too): the rows after AboveTime, oldest first, at
 * most MaxCount, values as LREAL, time stamps as epoch microseconds (those of the recorded data).
 * Passing LastTime as the next request's AboveTime goes on without repeating a row; RowsMissed
 * tells how many rows after the last request's were overwritten before they could be read.
 * Runs in the background processor; the arrays must stay in place until Done or Error. Once the
 * recording has ended the rows come from its result. A drive parameter gives 0x81600018 until the
 * recording has ended. */
struct OvTraceLiveRead {
  UDINT Ident;                       /* in */
  DINT Status;                       /* out */
  ULINT AboveTime;                   /* in: rows after this time stamp */
  ULINT LastTime;                    /* out: time stamp of the last row copied; AboveTime if none */
  UDINT Values;                      /* in: address of an ARRAY OF LREAL of MaxCount elements */
  UDINT Times;                       /* in: address of an ARRAY OF ULINT of MaxCount, or 0 */
  UDINT MaxCount;                    /* in */
  UDINT RowsCopied;                  /* out */
  UDINT RowsMissed;                  /* out */
  UDINT Generation;                  /* internal: the recording LastTime belongs to */
  ULINT NextRow;                     /* internal: the row after the last one copied */
  OvTraceExec1InternalType Internal; /* internal */
  STRING DataPoint[768];             /* in: STRING[767], the name as added */
  BOOL Execute;                      /* in */
  BOOL Done;                         /* out */
  BOOL Busy;                         /* out */
  BOOL Error;                        /* out */
  UDINT reserved;
};
void OvTraceLiveRead(struct OvTraceLiveRead* inst);

OVTRACE_STATIC_ASSERT(sizeof(struct OvTraceLiveRead) == 840, "OvTraceLiveRead is 840 bytes");
OVTRACE_STATIC_ASSERT(
    offsetof(struct OvTraceLiveRead, AboveTime) == 8 && offsetof(struct OvTraceLiveRead, LastTime) == 16 &&
        offsetof(struct OvTraceLiveRead, Values) == 24 && offsetof(struct OvTraceLiveRead, MaxCount) == 32 &&
        offsetof(struct OvTraceLiveRead, RowsMissed) == 40 && offsetof(struct OvTraceLiveRead, NextRow) == 48 &&
        offsetof(struct OvTraceLiveRead, Internal) == 56 && offsetof(struct OvTraceLiveRead, DataPoint) == 64 &&
        offsetof(struct OvTraceLiveRead, Execute) == 832 && offsetof(struct OvTraceLiveRead, Error) == 835,
    "OvTraceLiveRead layout");

/* ---- end of live-read block ---- */

/* Publishes the live object "OvTraceLive" (interface "TraceLiveRecs") to the object host (on
 * TRUE) or withdraws it (FALSE): the newest rows of the recording that "NewTraceRecord" holds,
 * by GetRecordedDataArray as that object declares it, with MissedCount and LastMissedCount.
 * Without the call only the two objects are published. 0, 0xC1600001 or 0x8000000F (no object
 * host, or called from a PLC task, which it refuses). */
DINT OvTraceLivePublish(BOOL on);

/* ---- Configuration-load block ---- */

/* Creates a configuration from a stored element "pavoOrvane/TraceCfg" (instance Name) on a rising
 * Execute: its data points, timing and start triggers. Like OvTraceConfigCreate it holds the
 * configuration while Execute stays TRUE: Ident is its handle exactly while Done is TRUE. After a
 * failure nothing is held. */
struct OvTraceConfigLoad {
  STRING Name[36];                   /* in: STRING[35], instance of the stored element; the last
                                        byte is forced to 0 */
  DINT Status;                       /* out */
  UDINT Ident;                       /* out: the configuration while Done; else 0 */
  OvTraceExec1InternalType Internal; /* internal */
  UDINT Handle;                      /* internal: the configuration that the instance holds */
  BOOL Execute;                      /* in */
  BOOL Done;                         /* out */
  BOOL Busy;                         /* out: request pending or configuration held */
  BOOL Error;                        /* out */
};
void OvTraceConfigLoad(struct OvTraceConfigLoad* inst);

OVTRACE_STATIC_ASSERT(sizeof(struct OvTraceConfigLoad) == 60, "OvTraceConfigLoad is 60 bytes");
OVTRACE_STATIC_ASSERT(
    offsetof(struct OvTraceConfigLoad, Name) == 0 && offsetof(struct OvTraceConfigLoad, Status) == 36 &&
        offsetof(struct OvTraceConfigLoad, Ident) == 40 && offsetof(struct OvTraceConfigLoad, Internal) == 44 &&
        offsetof(struct OvTraceConfigLoad, Handle) == 52 && offsetof(struct OvTraceConfigLoad, Execute) == 56 &&
        offsetof(struct OvTraceConfigLoad, Done) == 57 && offsetof(struct OvTraceConfigLoad, Busy) == 58 &&
        offsetof(struct OvTraceConfigLoad, Error) == 59,
    "OvTraceConfigLoad layout");

/* ---- end of configuration-load block ---- */

/* ---- Save-CSV block ---- */

/* Writes the sample blocks of a configuration to a file device as text files: the index file
 * FileName.csv with one line per data file that received samples (its name and its column
 * names), and one data file per sample block, FileName_001.csv, FileName_002.csv and so on, each
 * with a header line and one line per sample. From a cyclic task the writing runs in a task of
 * its own and the block stays Busy until it is finished. */
struct OvTraceDataSaveCsv {
  UDINT Ident;                       /* in: configuration from OvTraceConfigCreate */
  STRING FileDevice[129];            /* in: STRING[128], file device; the last byte is forced to 0 */
  STRING FileName[129];              /* in: STRING[128], base name without extension, may have a
                                        folder part; the last byte is forced to 0 */
  STRING ColumnSeparator[2];         /* in: STRING[1]; TAB, space , ; : or |, anything else gives , */
  STRING DecimalMark[2];             /* in: STRING[1]; , when the separator is not ,; else . */
  DINT Status;                       /* out */
  OvTraceExec1InternalType Internal; /* internal */
  BOOL Execute;                      /* in */
  BOOL Done;                         /* out */
  BOOL Busy;                         /* out */
  BOOL Error;                        /* out */
};
void OvTraceDataSaveCsv(struct OvTraceDataSaveCsv* inst);

OVTRACE_STATIC_ASSERT(sizeof(struct OvTraceDataSaveCsv) == 284, "OvTraceDataSaveCsv is 284 bytes");
OVTRACE_STATIC_ASSERT(
    offsetof(struct OvTraceDataSaveCsv, Ident) == 0 && offsetof(struct OvTraceDataSaveCsv, FileDevice) == 4 &&
        offsetof(struct OvTraceDataSaveCsv, FileName) == 133 &&
        offsetof(struct OvTraceDataSaveCsv, ColumnSeparator) == 262 &&
        offsetof(struct OvTraceDataSaveCsv, DecimalMark) == 264 && offsetof(struct OvTraceDataSaveCsv, Status) == 268 &&
        offsetof(struct OvTraceDataSaveCsv, Internal) == 272 && offsetof(struct OvTraceDataSaveCsv, Execute) == 280 &&
        offsetof(struct OvTraceDataSaveCsv, Done) == 281 && offsetof(struct OvTraceDataSaveCsv, Busy) == 282 &&
        offsetof(struct OvTraceDataSaveCsv, Error) == 283,
    "OvTraceDataSaveCsv layout");

/* ---- end of save-CSV block ---- */

/* ---- continuous recording blocks ------------------------------------------------------------
 * OvTraceConfigContinuousFiles names the files of a continuous recording (ovTRACE_CONTINUOUS):
 * data files FileName_001.csv, FileName_002.csv ... with the index FileName.csv, and the
 * recording around every trigger as FileName_T001.csv (index) with FileName_T001_001.csv, the
 * same format as OvTraceDataSaveCsv writes. Runs within the call, like the parameter block; it
 * is refused while the configuration is active. */
struct OvTraceConfigContinuousFiles {
  UDINT Ident;                       /* in */
  STRING FileDevice[129];            /* in: STRING[128]; the last byte is forced to 0 */
  STRING FileName[129];              /* in: STRING[128]; base name, may have a folder part */
  STRING ColumnSeparator[2];         /* in: STRING[1], as for OvTraceDataSaveCsv */
  STRING DecimalMark[2];             /* in: STRING[1], as for OvTraceDataSaveCsv */
  DINT Status;                       /* out */
  OvTraceExec1InternalType Internal; /* internal */
  BOOL Execute;                      /* in */
  BOOL Done;                         /* out */
  BOOL Busy;                         /* out */
  BOOL Error;                        /* out */
};
void OvTraceConfigContinuousFiles(struct OvTraceConfigContinuousFiles* inst);

OVTRACE_STATIC_ASSERT(sizeof(struct OvTraceConfigContinuousFiles) == 284, "OvTraceConfigContinuousFiles is 284 bytes");
OVTRACE_STATIC_ASSERT(offsetof(struct OvTraceConfigContinuousFiles, FileDevice) == 4 &&
                          offsetof(struct OvTraceConfigContinuousFiles, FileName) == 133 &&
                          offsetof(struct OvTraceConfigContinuousFiles, Status) == 268 &&
                          offsetof(struct OvTraceConfigContinuousFiles, Internal) == 272 &&
                          offsetof(struct OvTraceConfigContinuousFiles, Execute) == 280,
                      "OvTraceConfigContinuousFiles layout");

/* OvTraceContinuousStatus shows, while Enable is TRUE, the files of the continuous recording of
 * Ident (the running one, or the last one that ended): the trigger recordings written and the
 * name of one of them, chosen by Recording (1 = the first; 0 = the newest). Runs within the call;
 * it takes the trace mutex only to check the Ident. */
struct OvTraceContinuousStatus {
  UDINT Ident;               /* in */
  UDINT Recording;           /* in: which recording's name RecordingName shows; 0 = the newest */
  DINT Status;               /* out: 0 while draining or after a clean end; the failure that ended the
                                recording (0x8160001A: the device failed or is full); 0x81600018 when
                                Ident has no continuous recording */
  UDINT Recordings;          /* out: trigger recordings written */
  UDINT TriggersFired;       /* out */
  UDINT TriggersLost;        /* out: firings whose recording could not be written */
  UDINT RowsLost;            /* out: rows the drain could not write (gaps in the index) */
  UDINT Gaps;                /* out */
  UDINT FilesWritten;        /* out: data files of the stream */
  UDINT FilesPruned;         /* out */
  STRING RecordingName[161]; /* out: STRING[160], index file of the chosen recording; "" when none */
  BOOL Enable;               /* in */
  BOOL Active;               /* out: the drain runs */
  BOOL Valid;                /* out: the outputs show a recording */
};
void OvTraceContinuousStatus(struct OvTraceContinuousStatus* inst);

OVTRACE_STATIC_ASSERT(sizeof(struct OvTraceContinuousStatus) == 204, "OvTraceContinuousStatus is 204 bytes");
OVTRACE_STATIC_ASSERT(offsetof(struct OvTraceContinuousStatus, Recordings) == 12 &&
                          offsetof(struct OvTraceContinuousStatus, FilesPruned) == 36 &&
                          offsetof(struct OvTraceContinuousStatus, RecordingName) == 40 &&
                          offsetof(struct OvTraceContinuousStatus, Enable) == 201 &&
                          offsetof(struct OvTraceContinuousStatus, Valid) == 203,
                      "OvTraceContinuousStatus layout");

/* ---- end of continuous recording blocks ---- */

#if defined(__cplusplus) && defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

#ifdef __cplusplus
}
#endif

#endif
