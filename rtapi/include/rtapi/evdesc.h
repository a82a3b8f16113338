// Event descriptions of the runtime: the readable text of a logbook entry, made from the text
// that the runtime's text system keeps for the entry's event id and the items of the entry's
// coded data.
//
// Texts of the text system carry placeholders {1} to {9} for the items of the coded data, in
// their order ({{ is a literal brace). Items are shown as: texts as they are; integers in
// decimal; bytes as unsigned numbers; REAL values with up to 7 and LREAL values with up to 15
// significant digits; flags as FALSE or TRUE; 4-byte words as 0x and 8 hexadecimal digits; an item that was written
// as a single zero byte, and a placeholder without an item, as "?".
#ifndef OVTRACE_PLATFORM_EVDESC_H
#define OVTRACE_PLATFORM_EVDESC_H

#include <stdint.h>

#include "rt_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A provider of event descriptions; opaque. */
typedef struct evdesc_provider_t* evdesc_provider_h;

/* Where a provider takes its texts from: the text under key (zero-terminated, at most size - 1
 * characters and a zero) into buffer. 0 and the characters written in *length when found;
 * TEXTSYS_ERR_NO_TEXT when there is no text for the key; RTK_ERR_ARGUMENT for a null key or
 * buffer, or a size of 0. */
typedef RtkStatus (*evdesc_fetch_text_fn)(const char* key, char* buffer, uint32_t size, uint32_t* length);

#define TEXTSYS_ERR_NO_TEXT 31601 /* the text system has no text for the key */

/* The runtime's text system, usable as a provider's text source. The texts of event ids are
 * keyed by the event id in eight upper-case hexadecimal digits ("81600020"). */
RtkStatus textSysFetchText(const char* key, char* buffer, uint32_t size, uint32_t* length);

/* 0 and a provider over fetch in *provider; RTK_ERR_ARGUMENT for a null fetch or provider,
 * RTK_ERR_NO_MEMORY (with *provider 0) when it cannot be made. */
RtkStatus evdescInitializeProvider(evdesc_fetch_text_fn fetch, evdesc_provider_h* provider);

/* Data format of coded data: items, each a tag byte and its payload, as the logbook's writers
 * code them. */
#define EVDESC_FORMAT_CODED 2u

/* The description of eventId with the items of data (length bytes, coded in dataFormat) into
 * buffer: at most size - 1 characters and a zero; a longer text is cut.
 * Result: the characters written (1 or more); 0 (an empty buffer) when the text system has no
 * text for the event id or the text is empty; a negative value for a null provider, a null
 * buffer, a size of 0, null data with a non-zero length, or a data format other than 2. */
int32_t evdescGetFromEventId(evdesc_provider_h provider, int32_t eventId, const void* data, uint32_t length,
                             uint32_t dataFormat, char* buffer, uint32_t size);

#define EVDESC_ERR_ARGUMENT (-1)
#define EVDESC_ERR_FORMAT (-2)

/* Releases the provider; 0, or RTK_ERR_ARGUMENT for null. */
RtkStatus evdescDeInitializeProvider(evdesc_provider_h provider);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif
