// Runtime services that the module calls. This header is the whole seam between the module and
// the controller runtime: the module reaches the runtime through these declarations only, and
// runtime/ implements exactly them on the host.
//
// Conventions of the runtime:
// - Status results (RtkStatus) are 0 on success and the runtime's error number otherwise.
// - Timeouts are microseconds; RTK_WAIT_FOREVER waits without limit, 0 does not wait.
// - Handles are 32-bit words; 0 is never a valid handle.
// - File-device calls return a 16-bit status: 0 done, 65535 still running (busy), else the
//   device's error number.
#ifndef OVTRACE_PLATFORM_RT_API_H
#define OVTRACE_PLATFORM_RT_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t RtkHandle;
typedef int32_t RtkStatus;

#define RTK_WAIT_FOREVER 0xFFFFFFFFu

/* Error numbers that callers may test for. */
#define RTK_ERR_TIMEOUT 0x2001   /* a wait ran out */
#define RTK_ERR_FIFO_FULL 0x2002 /* the queue has no room for the record */
#define RTK_ERR_HANDLE 0x2003    /* unknown or deleted handle */
#define RTK_ERR_ARGUMENT 0x2004  /* invalid argument */
#define RTK_ERR_NO_MEMORY 0x2005 /* the runtime could not allocate */
#define RTK_ERR_DELETED 0x2006   /* the object or the waiting task is being deleted */
#define RTK_ERR_NOT_FOUND 0x2007 /* name not found */

/* ---- Tasks ------------------------------------------------------------------------------ */
typedef void (*RtkTaskEntry)(void* argument);

/* Creates and starts a task. reserved1 and reserved2 are passed as 0. */
RtkStatus RtkCreateTask(const char* name, uint16_t priority, uint32_t stackSize, uint32_t reserved1, uint32_t reserved2,
                        RtkTaskEntry entry, void* argument, RtkHandle* task);
/* Deletes a task and waits until it has ended; its blocking waits return RTK_ERR_DELETED so
 * that it can leave. Handle 0 is the calling task: the call returns and the task ends when its
 * entry function returns, so it must be the task's last step. */
RtkStatus RtkDeleteTask(RtkHandle task);
/* Handle 0 is the calling task. */
RtkStatus RtkGetTaskPriority(RtkHandle task, uint16_t* priority);
RtkStatus RtkSetTaskPriority(RtkHandle task, uint16_t priority);
RtkStatus RtkSleepTaskUsec(uint32_t usec);

/* ---- Queues of records (capacity in bytes) ---------------------------------------------- */
RtkStatus RtkCreateFifo(const char* name, uint32_t capacityBytes, uint32_t flags, RtkHandle* fifo);
RtkStatus RtkWriteFifo(RtkHandle fifo, const void* record, uint32_t size, uint32_t timeoutUsec);
RtkStatus RtkReadFifo(RtkHandle fifo, void* record, uint32_t size, uint32_t timeoutUsec);
RtkStatus RtkDeleteFifo(RtkHandle fifo);

/* ---- Counting semaphores ---------------------------------------------------------------- */
RtkStatus RtkCreateSemaphoreEx(const char* name, uint32_t initialCount, uint32_t maxCount, RtkHandle* semaphore);
RtkStatus RtkAcquireSemaphore(RtkHandle semaphore, uint32_t timeoutUsec);
RtkStatus RtkReleaseSemaphore(RtkHandle semaphore);
RtkStatus RtkDeleteSemaphore(RtkHandle semaphore);

/* ---- Recursive critical sections -------------------------------------------------------- */
RtkStatus RtkCreateCriticalSection(const char* name, RtkHandle* section);
RtkStatus RtkEnterCriticalSection(RtkHandle section);
RtkStatus RtkLeaveCriticalSection(RtkHandle section);
RtkStatus RtkDeleteCriticalSection(RtkHandle section);

/* ---- Memory ----------------------------------------------------------------------------- */
RtkStatus RtkAllocateMemory(uint32_t size, uint32_t flags, void** block);
RtkStatus RtkFreeMemory(void* block, uint32_t size);
/* The module heap. Blocks carry no private header: free() may release what tlsf_malloc gave. */
void* tlsf_malloc(size_t size);
void tlsf_free(void* block);
void* tlsf_realloc(void* block, size_t size);
void* tlsf_calloc(size_t count, size_t size);

/* ---- Clocks and interrupts -------------------------------------------------------------- */
/* Free-running 32-bit microsecond counter of the kernel. */
uint32_t RtkReadUsecCounter(void);
/* The system microsecond time (same time base as RtkReadUsecCounter on the host). */
uint32_t siosGetTimeUsec(void);
/* Found by symbol lookup, not linked: calendar time and the matching microsecond time, read
 * together. Returns 0. */
typedef int32_t (*siosGetClockAndTimeUsec_t)(uint32_t* seconds, uint32_t* nanoseconds, unsigned long* siosUsec);

typedef struct RtkDateTime {
  uint16_t year;
  uint8_t month; /* 1 to 12 */
  uint8_t day;   /* 1 to 31 */
  uint8_t weekday;
  uint8_t hour;
  uint8_t minute;
  uint8_t second;
  uint16_t millisecond;
  uint16_t microsecond;
} RtkDateTime;
RtkStatus RtkGetRealTimeClock(RtkDateTime* now);
/* Brief section in which no other task of the controller runs. Nests. */
void RtkDisableInterrupts(void);
void RtkEnableInterrupts(void);

/* ---- Task classes and cyclic programs --------------------------------------------------- */
/* Non-zero when the caller runs in a cyclic program of a task class. The argument is 0. */
int32_t TcIsCyclicContext(uint32_t reserved);
/* Id of the cyclic program that the caller runs in; 0 outside a cyclic program. */
uint32_t TcGetCurrentProgramId(void);
/* Cycle time of a task class (1 to 8) in microseconds. */
RtkStatus GetTaskclassCycleTime(uint32_t taskClass, uint32_t* cycleUsec);

typedef void (*CypEntry)(unsigned long argument);
/* Creates a program that runs entry(argument) once per cycle of the task class, ordered within a
 * cycle by ascending priority number. Returns the program id, 0 on failure. */
uint32_t cypCreateDynamicProgEx(CypEntry entry, void* argument, uint32_t taskClass, uint32_t priority, uint32_t flags);
/* The program runs no more cycles; a cycle already running finishes. */
RtkStatus cypSuspend(uint32_t programId);
/* Deletes a program. A program that is attached is deleted when the last attach is released. */
RtkStatus cypDeleteDynamicProg(uint32_t programId);
RtkStatus cypAttach(uint32_t programId);
RtkStatus cypDetach(uint32_t programId);

/* ---- File devices (16-bit status: 0 done, 65535 busy, else device error) ---------------- */
uint16_t FileCreate(const char* device, const char* name, uint32_t* ident);
/* access: 0 read, 1 write, 2 read and write. */
uint16_t FileOpen(const char* device, const char* name, uint32_t access, uint32_t* ident, uint32_t* length);
uint16_t FileWrite(uint32_t ident, uint32_t offset, const void* data, uint32_t size);
uint16_t FileRead(uint32_t ident, uint32_t offset, void* data, uint32_t size, uint32_t* read);
uint16_t FileClose(uint32_t ident);
/* option 2 overwrites an existing destination. */
uint16_t FileCopy(const char* srcDevice, const char* srcName, const char* dstDevice, const char* dstName,
                  uint32_t option);
uint16_t FileRename(const char* device, const char* oldName, const char* newName);
uint16_t FileDelete(const char* device, const char* name);
uint16_t DirCreate(const char* device, const char* name);
/* option 1 also deletes what the folder holds. */
uint16_t DirDeleteEx(const char* device, const char* name, uint32_t option);
/* Packs the files in srcDevice:srcFolder (not its subfolders) into a gzip-compressed tar archive
 * device:archive, entries named by their file names; an existing archive is replaced. */
uint16_t zipArchive(const char* device, const char* archive, const char* srcDevice, const char* srcFolder);
/* The operating system's error number behind the last device error of the calling task. */
uint32_t FileIoGetSysError(void);

#define FILE_ERR_BUSY 65535u
#define FILE_ERR_DEVICE 20700u       /* device not found */
#define FILE_ERR_NOT_FOUND 20708u    /* file or folder not found */
#define FILE_ERR_EXISTS 20709u       /* file exists */
#define FILE_ERR_ACCESS 20710u       /* access refused */
#define FILE_ERR_NAME 20711u         /* file name not allowed on this device */
#define FILE_ERR_IDENT 20712u        /* file ident not open */
#define FILE_ERR_IO 20713u           /* read or write failed */
#define FILE_ERR_CLOSED_TWICE 20721u /* close of a file that the device closed already */

/* ---- Event logbooks ----------------------------------------------------------------------- */
/* Handle of a logbook by name; 0 when there is none. */
uint32_t eventLogHandleGet(const char* name);
RtkStatus eventLogCreate(const char* name, uint32_t sizeBytes, uint32_t options, uint32_t* handle);
/* dataFormat 1: text (length counts the zero); 2: binary. */
RtkStatus eventLogWrite(uint32_t handle, int32_t eventId, uint32_t origin1, uint32_t origin2, uint32_t dataFormat,
                        uint32_t dataLength, const void* data, const char* objectName, uint32_t* recordId);
/* 0 gives the system logbook, which always exists. */
uint32_t eventLogIdToHandle(uint32_t id);

typedef struct EventLogEntryInfo {
  int32_t eventId;
  uint32_t seconds; /* since 1970 */
  uint32_t nanoseconds;
  uint32_t severity; /* two top bits of the event id */
  uint32_t dataFormat;
  uint32_t dataLength;
  char objectName[36];
} EventLogEntryInfo;
#define EVENTLOG_ERR_NO_ENTRY 31250   /* no entry with that record id (overwritten or never written) */
#define EVENTLOG_WARN_TRUNCATED 31258 /* read, but the entry's data did not fit */
RtkStatus eventLogRead(uint32_t handle, uint32_t recordId, EventLogEntryInfo* info);
RtkStatus eventLogBinaryDataRead(uint32_t handle, uint32_t recordId, void* buffer, uint32_t size, uint32_t* read);

/* ---- Process variables and data types ----------------------------------------------------- */
/* Resolves a variable name ("Task:var", "gVar", "var.member", "var[3]"). type is the IEC type
 * code, 0 for a derived, structured or enumerated type, in which case dataType names it. */
RtkStatus PVx_access(const char* name, void** address, uint32_t* length, uint32_t* count, uint32_t* attribute,
                     uint32_t* type, uint32_t* dataType);
/* The data-type section that dataType references belong to; 0 when there is none. */
uint32_t dtsGetDtSection(void);
int32_t dtsDtIsDerived(uint32_t section, uint32_t dataType);
int32_t dtsDtIsEnum(uint32_t section, uint32_t dataType);
/* Base of a derived type: its IEC type code (0 when the base is itself derived or structured),
 * the base's data-type reference and the element count the derivation adds (1 for an alias). */
RtkStatus dtsDerivedDtGetType(uint32_t section, uint32_t dataType, uint32_t* type, uint32_t* baseDataType,
                              uint32_t* count);

/* ---- System ------------------------------------------------------------------------------- */
/* Pointer to the pointer to the system-globals record. */
void** GetRpsAnchorAddress(void);
/* Looks up an exported name: 0 and the address when found. */
RtkStatus SystemGotSearch(const char* name, void** address, void* auxiliary);
void ER_write_string(uint16_t code, uint32_t reserved1, uint32_t flags, uint32_t reserved2, const char* text);
/* Resets the controller; does not return. */
void SYS_reset(uint32_t reason) __attribute__((noreturn));

/* ---- Data modules ------------------------------------------------------------------------- */
/* Modules that others write (such as a drive driver's results), found by name. A module that is
 * replaced or deleted while attached stays readable under its ident until the last detach. */
#define MO_SECTION_DATA 2u /* moOffset section of the data area (index 0) */
/* Ident of the module of that name: 0 and the ident, else RTK_ERR_NOT_FOUND (ident 0). */
RtkStatus moFindByName(const char* name, uint32_t* ident);
/* Address of the module; null for an unknown ident. */
void* moGetModulePtr(uint32_t ident);
/* Module type (70 for a data module); 0 for an unknown ident. */
uint32_t moGetType(uint32_t ident);
/* Offset of a section's part from the module's address, with its length in bytes; 0 and a length
 * of 0 when the module has no such part. */
uint32_t moOffset(uint32_t ident, uint32_t section, uint32_t index, uint32_t* length);
/* Keeps the module's memory while attached. RTK_ERR_HANDLE for an unknown ident; moDetach gives
 * RTK_ERR_ARGUMENT when the module is not attached. */
RtkStatus moAttach(uint32_t ident);
RtkStatus moDetach(uint32_t ident);

#ifdef __cplusplus
}
#endif

#include "cosy.h"
#include "ovix.h"
#endif
