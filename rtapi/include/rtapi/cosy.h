/* Configuration system: named, typed settings that the runtime keeps across restarts.
 *
 * An element is identified by a name and an instance; its fully qualified name (fqn) is
 * name + "/" + instance, split at the last "/" (so "pavoOrvane/TraceCfg/NewTraceConfig" is the
 * instance "NewTraceConfig" of the element "pavoOrvane/TraceCfg"). An element has a type, an
 * owner (the fourth argument of cosyCreateElement, kept and not interpreted), a version text and
 * an ordered list of members. A member is a group (which may carry a text value) or a typed
 * property; its path is relative to the element, components separated by "/". A member's
 * parent groups need not exist. Members keep the order in which they were first added;
 * setting an existing member changes it in place.
 *
 * Handles are small numbers from a table of open elements, never addresses, and are not reused
 * while the runtime runs; 0 is never a handle. An open element is a private copy: changes reach
 * the stored element only with cosySaveElement, and cosyCloseElement drops unsaved changes.
 *
 * Results: a result of zero means failure throughout (unknown or closed handle, null or empty
 * name or path, member missing or of the other kind, buffer too small where stated). Texts are
 * zero-terminated.
 *
 * Stored form: one pretty-printed XML file per element in the controller's configuration
 * folder (sim/Config.h), written atomically by cosySaveElement:
 *
 *   <?xml version="1.0"?>
 *   <element name="pavoOrvane/TraceCfg" instance="NewTraceConfig" type="tracecfg"
 *            owner="pavoOrvane" version="5.5.0">
 *     <property path="pavoOrvaneTypeID" type="STRING">TraceCfg</property>
 *     <group path="TrcDataPointList" />
 *     <property path="TrcDataPointList/TrcDataPoint[1]" type="STRING">Task:var</property>
 *     <group path="TrcTimingSettings/TrcPVTaskClass" value="TrcCyclic_1" />
 *     <property path="TrcTimingSettings/TrcTotalRecordingTime" type="REAL">5</property>
 *   </element>
 *
 * A group without the value attribute has no value (cosyGetGroupValue fails); value="" is an
 * empty value. A property's value is the text between its tags exactly, blanks and line breaks
 * included. Values are checked against their type when set, not when a file is read, so a
 * hand-edited value reads back as written.
 */
#ifndef OVTRACE_PLATFORM_COSY_H
#define OVTRACE_PLATFORM_COSY_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t CosyHandle;

/* Visitor of cosyIterateMembers: path is the member's full path relative to the element (as
 * stored, whatever path the visit started from), text its property type ("STRING", "REAL", ...)
 * or "GROUP" for a group, never empty. Returns 1 to continue, 0 to stop. The visitor may call
 * the cosy functions on the element, also to change it; the visit goes over the members as they
 * were when it started. */
typedef int32_t (*CosyMemberVisitor)(void* context, CosyHandle element, const char* path, const char* text);
/* Visitor of cosyIterateElements: element is open for the call only (closed afterwards, unsaved
 * changes dropped); fqn is its fully qualified name. Returns 1 to continue, 0 to stop. */
typedef int32_t (*CosyElementVisitor)(void* context, CosyHandle element, const char* fqn);

/* ---- Elements ----------------------------------------------------------------------------- */
/* Opens the stored element; 0 when it does not exist or its file is malformed (left as it is). */
CosyHandle cosyOpenElement(const char* name, const char* instance);
CosyHandle cosyOpenElementByFqn(const char* fqn);
/* Creates an element that is stored at its first save, with version "" and no members; 0 when
 * the element is stored already, type or owner is null or empty. */
CosyHandle cosyCreateElement(const char* name, const char* instance, const char* type, const char* owner);
/* Copies the type (as created) or the version into buffer; 0 when it does not fit. */
int32_t cosyGetElementType(CosyHandle element, uint32_t bufferSize, char* buffer);
int32_t cosyGetElementVersion(CosyHandle element, uint32_t bufferSize, char* buffer);
int32_t cosySetElementVersion(CosyHandle element, const char* version);
/* Writes the element to its file, replacing the old file only once the new one is complete. */
int32_t cosySaveElement(CosyHandle element);
/* Releases the handle; unsaved changes are dropped. */
int32_t cosyCloseElement(CosyHandle element);

/* ---- Groups ------------------------------------------------------------------------------- */
/* Adds the group with value (null: no value); for an existing group only a non-null value is
 * set. 0 when the path is a property. */
int32_t cosyAddGroup(CosyHandle element, const char* path, const char* value);
/* Sets the value of an existing group; null removes it. */
int32_t cosySetGroupValue(CosyHandle element, const char* path, const char* value);
/* Copies the group's value into buffer; *length (may be null) gets its length without the zero.
 * 0 when the group does not exist, has no value or the value does not fit. */
int32_t cosyGetGroupValue(CosyHandle element, const char* path, uint32_t bufferSize, char* buffer, uint32_t* length);

/* ---- Properties --------------------------------------------------------------------------- */
/* Property types (case ignored, stored in upper case): STRING, REAL, LREAL, BOOL (TRUE, FALSE,
 * 1, 0), SINT, INT, DINT, USINT, UINT, UDINT. The value text must be a complete number in the
 * type's range for the numeric types. Adds the property or replaces type and value of an
 * existing one; 0 when the path is a group. flags is 0. */
int32_t cosySetProperty(CosyHandle element, const char* path, const char* type, const char* value, uint32_t flags);
/* Bytes the value takes with its terminating zero (1 for an empty text); 0 when there is no
 * such property. */
uint32_t cosyGetPropertySize(CosyHandle element, const char* path);
/* Copies the value as text into buffer: at most bufferSize - 1 characters and a zero, so a
 * longer value is cut (cosyGetPropertySize tells the size needed). *length (may be null) gets the
 * characters copied. type must be the property's type (case ignored) or "STRING", which reads
 * any property as its text. */
int32_t cosyGetPropertyValue(CosyHandle element, const char* path, const char* type, uint32_t bufferSize, char* buffer,
                             uint32_t* length);
/* Copies the property's type into buffer; 0 for a group or a missing member. */
int32_t cosyGetPropertyType(CosyHandle element, const char* path, uint32_t bufferSize, char* buffer);

/* ---- Iteration ---------------------------------------------------------------------------- */
/* Visits the members below path (null or "" is the element's root) in the element's order:
 * with recursive 1 all of them at any depth, with 0 only the direct children. Returns 1 when
 * every member was visited (also when there is none) and 0 when the visitor stopped the visit or
 * the call failed. */
int32_t cosyIterateMembers(CosyHandle element, const char* path, uint32_t recursive, CosyMemberVisitor visitor,
                           void* context);
/* Visits the stored elements of a type (case ignored; null or "" visits all), ordered by fqn;
 * malformed files are skipped. Returns as cosyIterateMembers does. */
int32_t cosyIterateElements(const char* type, CosyElementVisitor visitor, void* context);

/* ---- Configuration-change notifications ----
 * A hook of kind YRNOT_KIND_CONFIG_LOAD is called, in the task that loaded it, each time an
 * element is loaded into the configuration system from outside (a file put in by an engineer or
 * a tool). */
#define YRNOT_KIND_CONFIG_LOAD 15u
typedef struct yrnot_info_t yrnot_info_t;
typedef int32_t (*yrnot_hook_fn)(const yrnot_info_t* info, void* context);
/* A handle (never 0), or 0 when the hook could not be added. */
uint32_t yrnotHookAdd(uint32_t kind, yrnot_hook_fn hook, void* context);
/* 0 when removed; a handle that is not (or no longer) registered gives a non-zero status. */
int32_t yrnotHookRemove(uint32_t handle);
/* The fully qualified name ("name/instance") of the notification's element, or null when the
 * notification names none. Valid during the hook's call. */
const char* yrnotInfoGetSysEFQName(const yrnot_info_t* info);

#ifdef __cplusplus
}
#endif

#endif
