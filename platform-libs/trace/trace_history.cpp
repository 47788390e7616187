/*
 * Reading the history file back: both generations, oldest first, one entry
 * per line, split and unescaped here so that no reader depends on the
 * file's format (platform-libs/README.md). Every line is bounded by
 * TRACE_HISTORY_LINE_MAX; a longer one is skipped to its newline and
 * reported as such, never taken apart.
 */
#include "trace_history.h"

#include "trace_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define PLAT_EXPORT __attribute__((visibility("default")))

static_assert(TRACE_HISTORY_PATH_MAX == plattrace::kPathMax, "the reader names the writer's file");

struct traceHistoryReader {
    int fd[2];                                     /* by generation; -1 when not open */
    char refusal[2][TRACE_HISTORY_PATH_MAX + 192]; /* why a generation was refused */
    int at; /* the generation being read: 1, then 0; -1 when done */
    uint32_t line_no;
    size_t in_pos, in_len;
    unsigned char in[8192];
    char line[TRACE_HISTORY_LINE_MAX + 1];
    char plain[TRACE_HISTORY_LINE_MAX + 2]; /* module, zero, text, zero */
};

namespace {

constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW;

/* One generation, under the writer's rule (plattrace::history_file_trusted):
 * only a regular file is read (a FIFO must not hang the reader), and only
 * one the writer could have written, never through a link. */
int open_generation(const char *path, uint32_t *state, char *why, size_t cap) {
    int fd = open(path, kReadFlags);
    if (fd < 0) {
        *state = errno == ELOOP ? TRACE_GEN_REFUSED : TRACE_GEN_ABSENT;
        if (errno == ELOOP) snprintf(why, cap, "%s: a symbolic link", path);
        return -1;
    }
    char reason[TRACE_HISTORY_PATH_MAX];
    const int trusted = plattrace::history_file_trusted(fd, plattrace::Side::kReader, reason,
                                                        sizeof reason);
    if (trusted != 1) {
        close(fd);
        *state = trusted == 0 ? TRACE_GEN_NOT_REGULAR : TRACE_GEN_REFUSED;
        if (trusted < 0) snprintf(why, cap, "%s is %s", path, reason);
        return -1;
    }
    *state = TRACE_GEN_READ;
    return fd;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* Undoes the writer's escapes (\\ \t \n \r \xHH) of n bytes at s into out,
 * which has room for n bytes: the result is never longer. Any other
 * backslash pair stands for its second byte; a backslash at the end stays. */
size_t unescape(const char *s, size_t n, char *out) {
    size_t o = 0;
    for (size_t i = 0; i < n; i++) {
        if (s[i] != '\\' || i + 1 >= n) {
            out[o++] = s[i];
            continue;
        }
        char c = s[++i];
        int hi, lo;
        if (c == 't')
            out[o++] = '\t';
        else if (c == 'n')
            out[o++] = '\n';
        else if (c == 'r')
            out[o++] = '\r';
        else if (c == 'x' && i + 2 < n && (hi = hex_value(s[i + 1])) >= 0 &&
                 (lo = hex_value(s[i + 2])) >= 0) {
            out[o++] = static_cast<char>(hi << 4 | lo);
            i += 2;
        } else
            out[o++] = c;
    }
    return o;
}

/* Reads one line of fd into r->line. 1: a line (*len bytes kept, *cut when
 * the file ended before its newline, *over when it was longer than the
 * buffer); 0: the file ended; -1: a read error. */
int read_line(traceHistoryReader *r, int fd, size_t *len, bool *cut, bool *over) {
    size_t n = 0;
    bool any = false;
    *cut = *over = false;
    for (;;) {
        if (r->in_pos == r->in_len) {
            ssize_t got = read(fd, r->in, sizeof r->in);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return -1;
            if (got == 0) {
                if (!any) return 0;
                *cut = true;
                break;
            }
            r->in_pos = 0;
            r->in_len = static_cast<size_t>(got);
        }
        any = true;
        const unsigned char *start = r->in + r->in_pos;
        size_t avail = r->in_len - r->in_pos;
        const void *nl = memchr(start, '\n', avail);
        size_t take = nl ? static_cast<size_t>(static_cast<const unsigned char *>(nl) - start)
                         : avail;
        size_t room = TRACE_HISTORY_LINE_MAX - n;
        if (take > room) *over = true;
        size_t copy = take < room ? take : room;
        memcpy(r->line + n, start, copy);
        n += copy;
        r->in_pos += take + (nl ? 1 : 0);
        if (nl) break;
    }
    r->line[n] = '\0';
    *len = n;
    return 1;
}

traceHistorySpan span(const char *p, size_t n) {
    return traceHistorySpan{p, static_cast<uint32_t>(n)};
}

/* Splits r->line (n bytes) into e's fields. */
void split(traceHistoryReader *r, size_t n, traceHistoryEntry *e) {
    char *field[5];
    size_t flen[5];
    size_t start = 0;
    int k = 0;
    for (; k < 4; k++) {
        void *tab = memchr(r->line + start, '\t', n - start);
        if (!tab) return; /* not a record line */
        size_t at = static_cast<size_t>(static_cast<char *>(tab) - r->line);
        field[k] = r->line + start;
        flen[k] = at - start;
        r->line[at] = '\0'; /* each field's span ends in a zero byte */
        start = at + 1;
    }
    field[4] = r->line + start;
    flen[4] = n - start;
    e->flags |= TRACE_ENTRY_RECORD;
    e->time = span(field[0], flen[0]);
    e->type = span(field[1], flen[1]);
    e->level_text = span(field[2], flen[2]);
    e->module = span(field[3], flen[3]);
    e->text = span(field[4], flen[4]);
    /* A number as strtol reads one, up to the field's end. */
    if (flen[2]) {
        char *end = nullptr;
        errno = 0;
        long v = strtol(field[2], &end, 10);
        if (!errno && *end == '\0' && v >= INT32_MIN && v <= INT32_MAX) {
            e->flags |= TRACE_ENTRY_LEVEL;
            e->level = static_cast<int32_t>(v);
        }
    }
    size_t m = unescape(field[3], flen[3], r->plain);
    r->plain[m] = '\0';
    size_t t = unescape(field[4], flen[4], r->plain + m + 1);
    r->plain[m + 1 + t] = '\0';
    e->module_bytes = span(r->plain, m);
    e->text_bytes = span(r->plain + m + 1, t);
}

}  // namespace

PLAT_EXPORT int trace_history_file(char *path, uint32_t cap, char *why, uint32_t why_cap) {
    char full[plattrace::kPathMax];
    char reason[160];
    if (!path || cap == 0) {
        if (why && why_cap) snprintf(why, why_cap, "no room for the path");
        return -1;
    }
    path[0] = '\0';
    if (!plattrace::history_path(full, sizeof full, reason, sizeof reason)) {
        if (why && why_cap) snprintf(why, why_cap, "%s", reason);
        return -1;
    }
    size_t n = strlen(full);
    if (n >= cap) {
        if (why && why_cap) snprintf(why, why_cap, "path too long");
        return -1;
    }
    memcpy(path, full, n + 1);
    return 0;
}

PLAT_EXPORT traceHistoryReader *trace_history_open(const char *path, uint32_t state[2]) {
    uint32_t ignored[2];
    if (!state) state = ignored;
    state[0] = state[1] = TRACE_GEN_ABSENT;
    if (!path) return nullptr;
    size_t n = strnlen(path, TRACE_HISTORY_PATH_MAX);
    if (n >= TRACE_HISTORY_PATH_MAX) return nullptr;
    traceHistoryReader *r = static_cast<traceHistoryReader *>(calloc(1, sizeof *r));
    if (!r) return nullptr;
    char older[TRACE_HISTORY_PATH_MAX + 2]; /* the name and ".1" */
    memcpy(older, path, n);
    memcpy(older + n, ".1", 3);
    r->fd[0] = r->fd[1] = -1;
    char why[sizeof r->refusal[0]];
    if (!plattrace::history_dir_trusted(path, plattrace::Side::kReader, why, sizeof why)) {
        state[0] = state[1] = TRACE_GEN_REFUSED;
        for (int g = 0; g < 2; g++) snprintf(r->refusal[g], sizeof r->refusal[g], "%s", why);
    } else {
        r->fd[1] = open_generation(older, &state[1], r->refusal[1], sizeof r->refusal[1]);
        r->fd[0] = open_generation(path, &state[0], r->refusal[0], sizeof r->refusal[0]);
    }
    r->at = 1;
    return r;
}

PLAT_EXPORT const char *trace_history_refusal(const traceHistoryReader *r, uint32_t generation) {
    if (!r || generation > 1 || !r->refusal[generation][0]) return nullptr;
    return r->refusal[generation];
}

PLAT_EXPORT int trace_history_next(traceHistoryReader *r, traceHistoryEntry *e) {
    if (!r || !e) return 0;
    while (r->at >= 0) {
        int fd = r->fd[r->at];
        size_t n = 0;
        bool cut = false, over = false;
        int got = fd >= 0 ? read_line(r, fd, &n, &cut, &over) : 0;
        if (got == 1) {
            memset(e, 0, sizeof *e);
            static const char kEmpty[1] = "";
            e->time = e->type = e->level_text = e->module = e->text = span(kEmpty, 0);
            e->module_bytes = e->text_bytes = span(kEmpty, 0);
            e->generation = static_cast<uint32_t>(r->at);
            e->line = ++r->line_no;
            if (cut) e->flags |= TRACE_ENTRY_CUT;
            if (over)
                e->flags |= TRACE_ENTRY_LONG;
            else
                split(r, n, e);
            return 1;
        }
        int saved = errno;
        if (fd >= 0) close(fd);
        r->fd[r->at] = -1;
        r->at--;
        r->line_no = 0;
        r->in_pos = r->in_len = 0;
        if (got < 0) {
            errno = saved;
            return -1;
        }
    }
    return 0;
}

PLAT_EXPORT void trace_history_close(traceHistoryReader *r) {
    if (!r) return;
    for (int g = 0; g < 2; g++)
        if (r->fd[g] >= 0) close(r->fd[g]);
    free(r);
}
