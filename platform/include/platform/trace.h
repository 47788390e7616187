/*
 * The platform trace facility (libplattrace.so): an event history of
 * records and, independently, debug lines.
 */
#ifndef PLATFORM_TRACE_H
#define PLATFORM_TRACE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TRACE_TEXT_LEN 512
#define TRACE_MODULE_NAME_LEN 30

/* One event-history record: the level, then a zero-terminated text. The
 * length handed to trace_history_add is 4 + text length + 1. */
typedef struct traceHistoryRecord {
    int32_t level;
    char text[TRACE_TEXT_LEN];
} traceHistoryRecord;

/* 0: a record of this type and level is to be made; non-zero: skip it. */
int trace_history_skip(uint32_t type, int32_t level);

/* Appends `len` bytes of `record` (a traceHistoryRecord) to the history. */
void trace_history_add(uint32_t type, uint32_t len, const void *record);

/* Non-zero when debug lines of `level` are printed. The other arguments
 * select sub-facility, unit and destination; modules pass 0, 0, 1. */
int trace_debug_on(int32_t level, int facility, int unit, int dest);

/* Prints one debug line for `module` (destination `dest`, flags `flags`). */
void trace_debug_print(int dest, const char *module, int flags, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

/* Name of the module the facility reports for; owned by the facility. */
extern char trace_module_name[TRACE_MODULE_NAME_LEN];

#ifdef __cplusplus
}
#endif

#endif
