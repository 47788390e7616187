/*
 * Power loss for the hardening tests, loaded with LD_PRELOAD into bootvard
 * and bootvarctl. Every change to a watched file (a path holding one of the
 * colon-separated texts of BVCUT_MATCH; never a -shm file, which a cut
 * removes) is recorded in BVCUT_DIR/PID.log before it is made: its offset,
 * the bytes it replaces, the file's size before and the new bytes. A sync
 * that succeeded is recorded after it returns, a file this process created
 * when its open returns, a sync of a directory too. powercut.py reads the
 * records after kill -9 and puts back what a disk could hold after losing
 * power at that instant. Each record is one write(2), so a kill leaves
 * whole records only. With BVCUT_HALT_AT=N the process stops itself
 * (SIGSTOP) once its Nth record is written, before the change it records
 * is made: a cut can then fall between any two writes of a commit, not
 * only where a timer happens to land.
 *
 * A record: "BVCR", kind, path length (u16), offset (u64), file size
 * before (u64), length of the old bytes (u32), length of the new bytes or
 * the size a truncate sets (u64), then the path, the old bytes and the new
 * bytes; all in the host's byte order.
 */
/* The shim defines the 32- and the 64-bit entry points itself. */
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

enum kind { K_WRITE = 1, K_TRUNCATE = 2, K_SYNC = 3, K_CREATE = 4 };

typedef ssize_t (*write_fn)(int, const void *, size_t);
typedef ssize_t (*pwrite64_fn)(int, const void *, size_t, off64_t);
typedef ssize_t (*pread64_fn)(int, void *, size_t, off64_t);
typedef int (*sync_fn)(int);
typedef int (*ftruncate64_fn)(int, off64_t);
typedef int (*open_fn)(const char *, int, ...);
typedef int (*openat_fn)(int, const char *, int, ...);

static write_fn real_write;
static pwrite64_fn real_pwrite64;
static pread64_fn real_pread64;

static void *next(const char *name) { return dlsym(RTLD_NEXT, name); }

static void init(void) {
    if (!real_write) real_write = (write_fn)next("write");
    if (!real_pwrite64) real_pwrite64 = (pwrite64_fn)next("pwrite64");
    if (!real_pread64) real_pread64 = (pread64_fn)next("pread64");
}

/* The path of fd into out; 0 when it has none. */
static int fd_path(int fd, char *out, size_t size) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, out, size - 1);
    if (n <= 0) return 0;
    out[n] = '\0';
    return 1;
}

static int watched_path(const char *path) {
    const char *match = getenv("BVCUT_MATCH");
    if (!match || !*match) return 0;
    size_t n = strlen(path);
    if (n >= 4 && strcmp(path + n - 4, "-shm") == 0) return 0;
    char buf[256];
    for (const char *p = match; *p;) {
        const char *colon = strchr(p, ':');
        size_t len = colon ? (size_t)(colon - p) : strlen(p);
        if (len > 0 && len < sizeof buf) {
            memcpy(buf, p, len);
            buf[len] = '\0';
            if (strstr(path, buf)) return 1;
        }
        p += len;
        if (*p == ':') p++;
    }
    return 0;
}

static int is_dir(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

/* The log of this process, opened at its first record (again after a fork). */
static int log_fd = -1;
static pid_t log_pid;

static int log_open(void) {
    if (log_fd >= 0 && log_pid == getpid()) return log_fd;
    const char *dir = getenv("BVCUT_DIR");
    if (!dir || !*dir) return -1;
    char path[PATH_MAX];
    snprintf(path, sizeof path, "%s/%ld.log", dir, (long)getpid());
    open_fn real_open = (open_fn)next("open64");
    log_fd = real_open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    log_pid = getpid();
    return log_fd;
}

static unsigned long records;

static void halt_if_due(void) {
    const char *at = getenv("BVCUT_HALT_AT");
    if (at && *at && ++records == strtoul(at, NULL, 10)) kill(getpid(), SIGSTOP);
}

#pragma pack(push, 1)
struct head {
    char magic[4];
    uint8_t kind;
    uint16_t path_len;
    uint64_t offset;
    uint64_t old_size;
    uint32_t old_len;
    uint64_t new_len;
};
#pragma pack(pop)

/* One record; the old bytes are read from fd at offset (at most old_len of
 * them, within the file). A record that cannot be made stops the process:
 * a change the test does not know of would make its verdict worthless. */
static void record(int kind, int fd, const char *path, uint64_t offset, uint64_t old_size,
                   uint32_t old_len, const void *data, uint64_t new_len) {
    init();
    int lfd = log_open();
    if (lfd < 0) return;
    size_t plen = strlen(path);
    uint32_t data_len = kind == K_WRITE ? (uint32_t)new_len : 0;
    size_t total = sizeof(struct head) + plen + old_len + data_len;
    char *buf = malloc(total);
    if (!buf) abort();
    struct head h;
    memcpy(h.magic, "BVCR", 4);
    h.kind = (uint8_t)kind;
    h.path_len = (uint16_t)plen;
    h.offset = offset;
    h.old_size = old_size;
    h.new_len = new_len;
    char *old = buf + sizeof h + plen;
    uint32_t got = 0;
    while (got < old_len) {
        ssize_t n = real_pread64(fd, old + got, old_len - got, (off64_t)(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += (uint32_t)n;
    }
    h.old_len = got;
    memcpy(buf, &h, sizeof h);
    memcpy(buf + sizeof h, path, plen);
    if (data_len) memmove(old + got, data, data_len);
    size_t len = sizeof h + plen + got + data_len;
    if (real_write(lfd, buf, len) != (ssize_t)len) abort();
    free(buf);
    halt_if_due();
}

/* A change of n bytes at offset of fd (offset -1: at the file position). */
static void before_write(int fd, const void *data, size_t n, int64_t offset) {
    char path[PATH_MAX];
    int saved = errno;
    if (fd_path(fd, path, sizeof path) && watched_path(path)) {
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            if (offset < 0)
                offset = (fcntl(fd, F_GETFL) & O_APPEND) ? st.st_size : lseek64(fd, 0, SEEK_CUR);
            uint64_t size = (uint64_t)st.st_size;
            uint64_t within = (uint64_t)offset < size ? size - (uint64_t)offset : 0;
            record(K_WRITE, fd, path, (uint64_t)offset, size, (uint32_t)(within < n ? within : n),
                   data, n);
        }
    }
    errno = saved;
}

static void before_truncate(int fd, int64_t length) {
    char path[PATH_MAX];
    int saved = errno;
    struct stat st;
    if (fd_path(fd, path, sizeof path) && watched_path(path) && fstat(fd, &st) == 0) {
        uint64_t size = (uint64_t)st.st_size;
        uint64_t cut = (uint64_t)length < size ? size - (uint64_t)length : 0;
        if (cut > 0xFFFFFFFFu) abort();
        record(K_TRUNCATE, fd, path, (uint64_t)length, size, (uint32_t)cut, NULL, (uint64_t)length);
    }
    errno = saved;
}

/* A sync that succeeded: of a watched file, or of a directory (the names
 * in it are then durable). */
static void after_sync(int fd) {
    char path[PATH_MAX];
    int saved = errno;
    if (fd_path(fd, path, sizeof path) && (watched_path(path) || is_dir(fd)))
        record(K_SYNC, fd, path, 0, 0, 0, NULL, 0);
    errno = saved;
}

/* An open that may create: whether the watched file was absent before. */
static int absent(int dirfd, const char *path, int flags) {
    if (!(flags & O_CREAT)) return 0;
    struct stat st;
    int saved = errno;
    int gone = fstatat(dirfd, path, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
    errno = saved;
    return gone;
}

static void after_open(int fd, int was_absent) {
    char path[PATH_MAX];
    int saved = errno;
    if (fd >= 0 && was_absent && fd_path(fd, path, sizeof path) && watched_path(path))
        record(K_CREATE, fd, path, 0, 0, 0, NULL, 0);
    errno = saved;
}

ssize_t write(int fd, const void *buf, size_t n) {
    init();
    before_write(fd, buf, n, -1);
    return real_write(fd, buf, n);
}

ssize_t pwrite64(int fd, const void *buf, size_t n, off64_t off) {
    init();
    before_write(fd, buf, n, off);
    return real_pwrite64(fd, buf, n, off);
}

ssize_t pwrite(int fd, const void *buf, size_t n, off_t off) {
    init();
    before_write(fd, buf, n, off);
    return real_pwrite64(fd, buf, n, off);
}

int ftruncate64(int fd, off64_t length) {
    static ftruncate64_fn real;
    if (!real) real = (ftruncate64_fn)next("ftruncate64");
    before_truncate(fd, length);
    return real(fd, length);
}

int ftruncate(int fd, off_t length) { return ftruncate64(fd, length); }

#define SYNC_WRAPPER(name)                      \
    int name(int fd) {                          \
        static sync_fn real;                    \
        if (!real) real = (sync_fn)next(#name); \
        int r = real(fd);                       \
        if (r == 0) after_sync(fd);             \
        return r;                               \
    }

SYNC_WRAPPER(fsync)
SYNC_WRAPPER(fdatasync)

/* Every open is an openat: open(path) is openat(AT_FDCWD, path). */
static int opened_at(openat_fn real, int dirfd, const char *path, int flags, mode_t mode) {
    int was_absent = absent(dirfd, path, flags);
    int fd = real(dirfd, path, flags, mode);
    after_open(fd, was_absent);
    return fd;
}

/* The mode argument, present only when the flags create a file. */
#define CREATE_MODE(flags, mode)             \
    mode_t mode = 0;                         \
    if ((flags) & (O_CREAT | __O_TMPFILE)) { \
        va_list ap;                          \
        va_start(ap, flags);                 \
        mode = va_arg(ap, mode_t);           \
        va_end(ap);                          \
    }

#define OPEN_WRAPPER(name, at)                               \
    int name(const char *path, int flags, ...) {             \
        static openat_fn real;                               \
        if (!real) real = (openat_fn)next(#at);              \
        CREATE_MODE(flags, mode)                             \
        return opened_at(real, AT_FDCWD, path, flags, mode); \
    }

#define OPENAT_WRAPPER(name)                                \
    int name(int dirfd, const char *path, int flags, ...) { \
        static openat_fn real;                              \
        if (!real) real = (openat_fn)next(#name);           \
        CREATE_MODE(flags, mode)                            \
        return opened_at(real, dirfd, path, flags, mode);   \
    }

OPEN_WRAPPER(open, openat)
OPEN_WRAPPER(open64, openat64)
OPENAT_WRAPPER(openat)
OPENAT_WRAPPER(openat64)
