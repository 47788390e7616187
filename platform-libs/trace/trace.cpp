/*
 * The trace facility: an event history kept in a size-capped text file, one
 * line per record, and debug lines on standard error.
 *
 * Settings are read once, at the first call, from the environment:
 *   BOOTVAR_TRACE_HISTORY_LEVEL  records of level <= N are kept
 *   BOOTVAR_TRACE_DEBUG_LEVEL    debug lines of level <= N are printed
 *   BOOTVAR_TRACE_MAX_BYTES      size cap of the history file
 *   BOOTVAR_TRACE_FILE           the history file (default
 *                                $STATE_DIR/trace-history)
 * The first three, their ranges and defaults are rows of protocol/settings.h:
 * this system's programs refuse to start on a bad value; in another host
 * (the module in snmpd) a bad value keeps the default, said once on
 * standard error.
 *
 * A trace never changes its caller's course: every failure to write is
 * ignored. The history file is written only when it is a regular file of
 * this user's in a directory no one else can write to (state_dir_check.h);
 * otherwise nothing is written and one line says why on standard error.
 * It is opened without following a link and without blocking, so a link
 * planted in its place cannot redirect the history into another file, and
 * a FIFO cannot stall the caller. The history line format is described in
 * platform-libs/README.md.
 */
#include "platform/trace.h"

#include "msg_paths.h"
#include "settings.h"
#include "state_dir_check.h"
#include "trace_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#define PLAT_EXPORT __attribute__((visibility("default")))

PLAT_EXPORT char trace_module_name[TRACE_MODULE_NAME_LEN] = "bootvarsnmp";

namespace {

constexpr size_t kPathMax = plattrace::kPathMax;
constexpr size_t kLineMax = 4096;  /* a history line always fits: see format_line */
constexpr size_t kDebugMax = 4096; /* longer debug lines are cut, still end in \n */

struct Settings {
    int32_t history_level;
    int32_t debug_level;
    uint64_t max_bytes;
    bool path_ok;
    char path[kPathMax];
    char old_path[kPathMax + 2];
    char path_error[160]; /* why there is no path, when path_ok is false */
};

Settings g_set;
pthread_once_t g_once = PTHREAD_ONCE_INIT;
pthread_mutex_t g_file_lock = PTHREAD_MUTEX_INITIALIZER;
int g_fd = -1;
bool g_refused = false; /* the history file or its directory was refused */

/* One line on standard error, the first time only. */
void refuse_once(const char *path, const char *why) {
    if (g_refused) return;
    g_refused = true;
    char line[kPathMax + 256];
    int n = snprintf(line, sizeof line, "%s: trace history not written to %s: %s\n",
                     trace_module_name[0] ? trace_module_name : "trace", path, why);
    if (n <= 0) return;
    size_t len = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
    if (line[len - 1] != '\n') line[len - 1] = '\n';
    ssize_t w = write(STDERR_FILENO, line, len);
    (void)w;
}

/* A setting by the settings' parser; a bad one is said once and leaves
 * the default (the table's rows hold these ranges in 32 bits). */
int64_t setting(bvsettings::Id id) {
    return bvsettings::or_default(id, trace_module_name[0] ? trace_module_name : "trace");
}

void init_once() {
    g_set.history_level = static_cast<int32_t>(setting(bvsettings::TRACE_HISTORY_LEVEL));
    g_set.debug_level = static_cast<int32_t>(setting(bvsettings::TRACE_DEBUG_LEVEL));
    g_set.max_bytes = static_cast<uint64_t>(setting(bvsettings::TRACE_MAX_BYTES));
    g_set.path_ok = plattrace::history_path(g_set.path, sizeof g_set.path, g_set.path_error,
                                            sizeof g_set.path_error);
    if (g_set.path_ok) snprintf(g_set.old_path, sizeof g_set.old_path, "%s.1", g_set.path);
}

const Settings &settings() {
    pthread_once(&g_once, init_once);
    return g_set;
}

/* Creates the directories above `path` that are missing, mode 0700. */
void make_parent_dirs(const char *path) {
    char dir[kPathMax];
    size_t n = strnlen(path, sizeof dir - 1);
    memcpy(dir, path, n);
    dir[n] = '\0';
    char *slash = strrchr(dir, '/');
    if (!slash || slash == dir) return;
    *slash = '\0';
    for (char *p = dir + 1; *p; ++p) {
        if (*p != '/') continue;
        *p = '\0';
        mkdir(dir, 0700);
        *p = '/';
    }
    mkdir(dir, 0700);
}

constexpr int kOpenFlags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC |
                           O_NOCTTY;

/* The history file, or -1: missing directories are made (0700); then the
 * directory and the file itself must be this user's alone. A refusal is
 * final for the process and said once. */
int open_history(const Settings &s) {
    if (g_refused) return -1;
    char why[kPathMax + 128];
    make_parent_dirs(s.path);
    if (!plattrace::history_dir_trusted(s.path, plattrace::Side::kWriter, why, sizeof why)) {
        refuse_once(s.path, why);
        return -1;
    }
    int fd = open(s.path, kOpenFlags, 0600);
    if (fd < 0) {
        /* ELOOP: a symbolic link; ENXIO: a FIFO nobody reads. Anything else
         * (a full disk, a read-only file system) may pass: try next time. */
        if (errno == ELOOP || errno == ENXIO || errno == EISDIR || errno == EACCES) {
            snprintf(why, sizeof why, "%s", errno == ELOOP ? "a symbolic link" : strerror(errno));
            refuse_once(s.path, why);
        }
        return -1;
    }
    const int trusted = plattrace::history_file_trusted(fd, plattrace::Side::kWriter, why,
                                                        sizeof why);
    if (trusted != 1) {
        if (trusted == 0) snprintf(why, sizeof why, "not a regular file");
        close(fd);
        refuse_once(s.path, why);
        return -1;
    }
    return fd;
}

/* Appends `c` escaped; returns the new position. Backslash, tab, newline and
 * carriage return get their C escapes, other control bytes \xHH; a line of
 * the file therefore never holds a tab or newline of its own text. The
 * caller leaves at least 4 bytes of room. */
size_t put_escaped(char *out, size_t pos, unsigned char c) {
    static const char kHexDigits[] = "0123456789abcdef";
    switch (c) {
    case '\\':
        out[pos++] = '\\';
        out[pos++] = '\\';
        return pos;
    case '\n':
        out[pos++] = '\\';
        out[pos++] = 'n';
        return pos;
    case '\t':
        out[pos++] = '\\';
        out[pos++] = 't';
        return pos;
    case '\r':
        out[pos++] = '\\';
        out[pos++] = 'r';
        return pos;
    default: break;
    }
    if (c < 0x20 || c == 0x7f) {
        out[pos++] = '\\';
        out[pos++] = 'x';
        out[pos++] = kHexDigits[c >> 4];
        out[pos++] = kHexDigits[c & 15];
        return pos;
    }
    out[pos++] = static_cast<char>(c);
    return pos;
}

/* Escapes at most `n` bytes of `text`, stopping at a zero byte. */
size_t put_text(char *out, size_t pos, size_t cap, const char *text, size_t n) {
    for (size_t i = 0; i < n && text[i] && pos + 4 < cap; ++i)
        pos = put_escaped(out, pos, static_cast<unsigned char>(text[i]));
    return pos;
}

/* One history line. Worst case: 24 time + 10 type + 11 level + 4 * 29 module
 * + 4 * 512 text + 5 separators, about 2.2 KiB, well inside kLineMax. */
size_t format_line(char *out, size_t cap, uint32_t type, int32_t level, const char *text,
                   size_t text_max) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    gmtime_r(&ts.tv_sec, &tm);
    int n = snprintf(out, cap, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ\t0x%08x\t%d\t",
                     tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                     static_cast<long>(ts.tv_nsec / 1000000), type, level);
    if (n < 0 || static_cast<size_t>(n) >= cap) return 0;
    size_t pos = static_cast<size_t>(n);
    /* cap - 2 leaves room for the tab and the newline after each field */
    pos = put_text(out, pos, cap - 2, trace_module_name, TRACE_MODULE_NAME_LEN - 1);
    out[pos++] = '\t';
    pos = put_text(out, pos, cap - 2, text, text_max);
    out[pos++] = '\n';
    return pos;
}

void append_line(const Settings &s, const char *line, size_t len) {
    pthread_mutex_lock(&g_file_lock);
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (g_fd < 0) g_fd = open_history(s);
        if (g_fd < 0) break;
        struct stat st, named;
        if (fstat(g_fd, &st) != 0) break;
        if (stat(s.path, &named) != 0 || named.st_ino != st.st_ino || named.st_dev != st.st_dev) {
            /* Another writer rotated the file, or it was removed: follow the name. */
            close(g_fd);
            g_fd = -1;
            continue;
        }
        if (st.st_size > 0 && static_cast<uint64_t>(st.st_size) + len > s.max_bytes) {
            /* Keep one old generation and start a new file. */
            rename(s.path, s.old_path);
            close(g_fd);
            g_fd = -1;
            continue;
        }
        ssize_t w = write(g_fd, line, len);
        (void)w; /* a trace that cannot be written is dropped */
        break;
    }
    pthread_mutex_unlock(&g_file_lock);
}

}  // namespace

namespace plattrace {

bool history_path(char *out, size_t cap, char *why, size_t why_cap) {
    static_assert(kPathMax == 1024, "the protocol's trace path is at most 1024 bytes");
    if (why && why_cap) why[0] = '\0';
    return msgframe::default_trace_path(out, cap, why, why_cap);
}

}  // namespace plattrace

PLAT_EXPORT int trace_history_skip(uint32_t type, int32_t level) {
    (void)type; /* every type is kept by the same level setting */
    return level <= settings().history_level ? 0 : 1;
}

PLAT_EXPORT void trace_history_add(uint32_t type, uint32_t len, const void *record) {
    if (!record || len < sizeof(int32_t)) return;
    const Settings &s = settings();
    if (!s.path_ok) {
        pthread_mutex_lock(&g_file_lock);
        refuse_once("(no path)", s.path_error);
        pthread_mutex_unlock(&g_file_lock);
        return;
    }
    const unsigned char *r = static_cast<const unsigned char *>(record);
    int32_t level;
    memcpy(&level, r, sizeof level);
    size_t text_max = len - sizeof(int32_t);
    if (text_max > TRACE_TEXT_LEN) text_max = TRACE_TEXT_LEN;
    char line[kLineMax];
    size_t n = format_line(line, sizeof line, type, level,
                           reinterpret_cast<const char *>(r + sizeof(int32_t)), text_max);
    if (n) append_line(s, line, n);
}

PLAT_EXPORT int trace_debug_on(int32_t level, int facility, int unit, int dest) {
    (void)facility;
    (void)unit;
    (void)dest;
    int32_t on = settings().debug_level;
    return on > 0 && level <= on;
}

PLAT_EXPORT void trace_debug_print(int dest, const char *module, int flags, const char *fmt, ...) {
    (void)dest; /* every destination is standard error here */
    (void)flags;
    if (!fmt) return;
    if (!module) module = trace_module_name;
    char line[kDebugMax];
    size_t mlen = strnlen(module, TRACE_MODULE_NAME_LEN - 1);
    memcpy(line, module, mlen);
    size_t pos = mlen;
    line[pos++] = ':';
    line[pos++] = ' ';
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line + pos, sizeof line - pos - 1, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    size_t room = sizeof line - pos - 2; /* the most vsnprintf could store */
    pos += static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room;
    if (line[pos - 1] != '\n') line[pos++] = '\n';
    ssize_t w = write(STDERR_FILENO, line, pos);
    (void)w;
}
