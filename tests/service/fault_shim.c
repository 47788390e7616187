/*
 * Fault injection for the store tests, loaded into bootvard with
 * LD_PRELOAD. While the file named by BOOTVAR_FAULT_FILE exists, calls on
 * the store's files (a path holding "bootvar.db") fail:
 *   content "sync":    fsync and fdatasync fail with EIO;
 *   content "nospace": write, pwrite and pwrite64 fail with ENOSPC.
 * Every other call, and every call while the file is absent, goes through.
 */
/* The shim defines both pwrite and pwrite64 itself: keep the plain names. */
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

enum fault { FAULT_NONE, FAULT_SYNC, FAULT_NOSPACE };

static ssize_t (*real_read)(int, void *, size_t);

/* The fault asked for now; the switch file is read with the real read so
 * that the shim never calls itself. */
static enum fault current(void) {
    const char *path = getenv("BOOTVAR_FAULT_FILE");
    if (!path || !*path) return FAULT_NONE;
    int saved = errno;
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        errno = saved;
        return FAULT_NONE;
    }
    if (!real_read) real_read = (ssize_t(*)(int, void *, size_t))dlsym(RTLD_NEXT, "read");
    char buf[16] = {0};
    ssize_t n = real_read(fd, buf, sizeof buf - 1);
    close(fd);
    errno = saved;
    if (n <= 0) return FAULT_NONE;
    if (strncmp(buf, "sync", 4) == 0) return FAULT_SYNC;
    if (strncmp(buf, "nospace", 7) == 0) return FAULT_NOSPACE;
    return FAULT_NONE;
}

/* True when fd is one of the store's files. */
static int store_fd(int fd) {
    char link[64], target[512];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    int saved = errno;
    ssize_t n = readlink(link, target, sizeof target - 1);
    errno = saved;
    if (n <= 0) return 0;
    target[n] = '\0';
    return strstr(target, "bootvar.db") != NULL;
}

static int fails(int fd, enum fault want) { return store_fd(fd) && current() == want; }

typedef int (*sync_fn)(int);
typedef ssize_t (*write_fn)(int, const void *, size_t);
typedef ssize_t (*pwrite_fn)(int, const void *, size_t, off_t);
typedef ssize_t (*pwrite64_fn)(int, const void *, size_t, off64_t);

#define REAL(name, type) \
    static type real;    \
    if (!real) real = (type)dlsym(RTLD_NEXT, name)

int fsync(int fd) {
    REAL("fsync", sync_fn);
    if (fails(fd, FAULT_SYNC)) {
        errno = EIO;
        return -1;
    }
    return real(fd);
}

int fdatasync(int fd) {
    REAL("fdatasync", sync_fn);
    if (fails(fd, FAULT_SYNC)) {
        errno = EIO;
        return -1;
    }
    return real(fd);
}

ssize_t write(int fd, const void *buf, size_t n) {
    REAL("write", write_fn);
    if (fails(fd, FAULT_NOSPACE)) {
        errno = ENOSPC;
        return -1;
    }
    return real(fd, buf, n);
}

ssize_t pwrite(int fd, const void *buf, size_t n, off_t off) {
    REAL("pwrite", pwrite_fn);
    if (fails(fd, FAULT_NOSPACE)) {
        errno = ENOSPC;
        return -1;
    }
    return real(fd, buf, n, off);
}

ssize_t pwrite64(int fd, const void *buf, size_t n, off64_t off) {
    REAL("pwrite64", pwrite64_fn);
    if (fails(fd, FAULT_NOSPACE)) {
        errno = ENOSPC;
        return -1;
    }
    return real(fd, buf, n, off);
}
