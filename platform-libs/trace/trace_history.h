/*
 * Reading the trace facility's history back (libplattrace.so). The file's
 * format belongs to the facility; readers get records, not lines to split.
 * Described in platform-libs/README.md ("Reading the history").
 */
#ifndef PLATFORM_TRACE_HISTORY_H
#define PLATFORM_TRACE_HISTORY_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bound of a history file name with its zero byte; the writer's too. */
#define TRACE_HISTORY_PATH_MAX 1024
/* Longest line taken whole (its newline not counted). The writer's lines
 * are shorter; a longer line is an entry flagged TRACE_ENTRY_LONG. */
#define TRACE_HISTORY_LINE_MAX 4096

/* Writes the name of the history file the facility writes, resolved from
 * the environment now (BOOTVAR_TRACE_FILE, else $STATE_DIR/trace-history),
 * into path (cap bytes). 0 on success; -1 when there is none or it does
 * not fit, and then why (why_cap bytes, if given) says which. */
int trace_history_file(char *path, uint32_t cap, char *why, uint32_t why_cap);

/* What opening one generation found. */
#define TRACE_GEN_READ 0u        /* opened: a regular file */
#define TRACE_GEN_ABSENT 1u      /* could not be opened (missing, no access) */
#define TRACE_GEN_NOT_REGULAR 2u /* a FIFO, directory, device: not read */
/* not read: a file the writer would not have written to (a symbolic link,
 * another user's file, one others may write, in a directory others may
 * write): trace_history_refusal says why */
#define TRACE_GEN_REFUSED 3u

typedef struct traceHistoryReader traceHistoryReader;

/* Opens both generations of the history file `path`: generation 1 is
 * "<path>.1" (the older), generation 0 is "<path>"; state[g] says what was
 * found for generation g. Both are opened now, so a rotation while reading
 * neither loses nor repeats a generation. NULL when path is NULL or not
 * shorter than TRACE_HISTORY_PATH_MAX, or out of memory. */
traceHistoryReader *trace_history_open(const char *path, uint32_t state[2]);

/* One span of the reader's line buffer; data[len] is always a zero byte
 * (the span itself may hold zero bytes too). */
typedef struct traceHistorySpan {
    const char *data;
    uint32_t len;
} traceHistorySpan;

#define TRACE_ENTRY_RECORD 0x1u /* the line holds the five fields */
#define TRACE_ENTRY_CUT 0x2u    /* the file ends inside this line (no newline) */
#define TRACE_ENTRY_LONG 0x4u   /* over TRACE_HISTORY_LINE_MAX bytes: never a record */
#define TRACE_ENTRY_LEVEL 0x8u  /* the level field is a decimal number: see level */

/* One line of the history. The fields are split on the line's first four
 * tabs, so the text is the rest of the line. */
typedef struct traceHistoryEntry {
    uint32_t generation; /* 1: "<path>.1", 0: "<path>" */
    uint32_t line;       /* its line number in that generation, from 1 */
    uint32_t flags;      /* TRACE_ENTRY_* */
    int32_t level;       /* with TRACE_ENTRY_LEVEL; else 0 */
    /* With TRACE_ENTRY_RECORD, each field as written (escapes kept, so no
     * control byte the facility wrote); otherwise all empty. */
    traceHistorySpan time, type, level_text, module, text;
    /* module and text with the escapes undone: the bytes that were traced. */
    traceHistorySpan module_bytes, text_bytes;
} traceHistoryEntry;

/* The next line, oldest first (all of generation 1, then generation 0).
 * 1: *entry holds it, valid until the next call; 0: no more lines; -1: a
 * read error (errno) ended the generation being read, and the next call
 * goes on with the following one. */
int trace_history_next(traceHistoryReader *reader, traceHistoryEntry *entry);

/* Why generation (0 or 1) was refused (TRACE_GEN_REFUSED): a line naming
 * the path, its owner and mode and the reason, valid until the reader is
 * closed; NULL when it was not refused. */
const char *trace_history_refusal(const traceHistoryReader *reader, uint32_t generation);

/* Closes both files and frees the reader; NULL is ignored. */
void trace_history_close(traceHistoryReader *reader);

#ifdef __cplusplus
}
#endif

#endif
