/*
 * Who may write where the boot-variable components keep their state, in the
 * manner of OpenSSH's StrictModes: a directory is used only when it and
 * every directory above it are owned by this user or root and writable by
 * no one else. The exceptions:
 *   - a directory above it may be world-writable when it is sticky (/tmp):
 *     others can add names there but cannot touch our entry;
 *   - a directory may be group-writable when its group is the one named by
 *     BOOTVAR_STATE_GROUP (a group name or gid), and not world-writable.
 * A symbolic link on the way counts only when this user or root owns it
 * (another user could point it elsewhere at any time).
 *
 * A client that only connects to the service's socket also trusts the
 * service's own account (BOOTVAR_SERVICE_USER, a name or uid; default the
 * system account "bootvar" when it exists): root's CLI must reach a
 * service that runs as "bootvar" in /var/lib/bootvar. Nothing that reads
 * configuration or writes files trusts it.
 *
 * Shared by the service, the message-service client, the trace library,
 * the agent and the CLI, so each refuses the same directories with the same
 * words: the path, its owner and its mode.
 */
#ifndef BOOTVAR_STATE_DIR_CHECK_H
#define BOOTVAR_STATE_DIR_CHECK_H

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#ifdef __cplusplus
#include "settings.h"

namespace msgframe {

namespace detail {

/* The gid BOOTVAR_STATE_GROUP names, or false when unset or refused.
 * A bad value (which every program refuses before it starts) counts as
 * none: the stricter rule. */
inline bool allowed_group(gid_t *gid) { return bvsettings::group(gid, nullptr, 0) > 0; }

/* The uid of the service's account, or false when there is none. */
inline bool service_uid(uid_t *uid) {
    switch (bvsettings::user(uid, nullptr, 0)) {
    case 1: return true;
    case -1: return false;
    }
    struct passwd pw, *res = nullptr;
    char buf[4096];
    if (getpwnam_r("bootvar", &pw, buf, sizeof buf, &res) != 0 || !res) return false;
    *uid = pw.pw_uid;
    return true;
}

inline bool refuse(char *why, size_t cap, const char *path, const struct stat64 &st,
                   const char *what) {
    if (why && cap)
        snprintf(why, cap, "%s is owned by uid %lu, mode %04lo: %s", path,
                 static_cast<unsigned long>(st.st_uid),
                 static_cast<unsigned long>(st.st_mode & 07777), what);
    return false;
}

inline bool fail_errno(char *why, size_t cap, const char *path) {
    if (why && cap) snprintf(why, cap, "%s: %s", path, strerror(errno));
    return false;
}

/* What a file read as code or configuration must be, by name or by
 * descriptor alike: regular, owned by this user or root, writable by no one
 * else. */
inline bool trusted_status(const struct stat64 &st, const char *path, char *why, size_t cap) {
    const uid_t me = geteuid();
    if (!S_ISREG(st.st_mode)) return refuse(why, cap, path, st, "not a regular file");
    if (st.st_uid != 0 && st.st_uid != me)
        return refuse(why, cap, path, st,
                      me == 0 ? "not owned by root" : "not owned by this user or root");
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return refuse(why, cap, path, st, "writable by group or others");
    return true;
}

/* check_state_dir's rule; with sticky_leaf_ok dir itself may also be a
 * sticky world-writable directory (/tmp), where another user can add names
 * but cannot rename or replace ours. */
inline bool check_dir(const char *dir, char *why, size_t cap, bool trust_service,
                      bool sticky_leaf_ok);
}  // namespace detail

/* true when dir may hold this process's state; else false with a line in
 * why (path, owner, mode and the reason). dir must exist. With
 * trust_service, directories of the service's account count as this
 * user's (for connecting only). */
inline bool check_state_dir(const char *dir, char *why, size_t cap, bool trust_service = false) {
    return detail::check_dir(dir, why, cap, trust_service, false);
}

namespace detail {
inline bool check_dir(const char *dir, char *why, size_t cap, bool trust_service,
                      bool sticky_leaf_ok) {
    const uid_t me = geteuid();
    uid_t service = me;
    if (trust_service && !detail::service_uid(&service)) service = me;
    auto trusted = [&](uid_t owner) { return owner == 0 || owner == me || owner == service; };
    char abs[PATH_MAX];
    if (!dir || !*dir) {
        if (why && cap) snprintf(why, cap, "empty directory name");
        return false;
    }
    int n;
    if (dir[0] == '/') {
        n = snprintf(abs, sizeof abs, "%s", dir);
    } else {
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof cwd)) return detail::fail_errno(why, cap, ".");
        n = snprintf(abs, sizeof abs, "%s/%s", cwd, dir);
    }
    if (n <= 0 || static_cast<size_t>(n) >= sizeof abs) {
        if (why && cap) snprintf(why, cap, "path too long: %.200s", dir);
        return false;
    }
    /* Links on the way as it was written: only ours or root's. */
    /* The 64-bit calls: a program built with a 32-bit off_t (the agent, for
     * Net-SNMP's ABI) would otherwise fail on large inode numbers. */
    struct stat64 st;
    for (size_t i = 1, len = static_cast<size_t>(n); i <= len; i++) {
        if (abs[i] != '/' && abs[i] != '\0') continue;
        char keep = abs[i];
        abs[i] = '\0';
        if (lstat64(abs, &st) != 0) return detail::fail_errno(why, cap, abs);
        if (S_ISLNK(st.st_mode) && !trusted(st.st_uid))
            return detail::refuse(why, cap, abs, st, "a symbolic link another user controls");
        abs[i] = keep;
    }
    /* Then the directories themselves, from the real path up to /. */
    char real[PATH_MAX];
    if (!realpath(abs, real)) return detail::fail_errno(why, cap, abs);
    gid_t group = 0;
    const bool have_group = detail::allowed_group(&group);
    bool leaf = true;
    for (;;) {
        if (stat64(real, &st) != 0) return detail::fail_errno(why, cap, real);
        if (!S_ISDIR(st.st_mode)) return detail::refuse(why, cap, real, st, "not a directory");
        if (!trusted(st.st_uid))
            return detail::refuse(why, cap, real, st,
                                  me == 0 ? "not owned by root" : "not owned by this user or root");
        if (st.st_mode & (S_IWGRP | S_IWOTH)) {
            const bool group_ok = have_group && st.st_gid == group && !(st.st_mode & S_IWOTH);
            const bool sticky_ok = (!leaf || sticky_leaf_ok) && (st.st_mode & S_ISVTX);
            if (!group_ok && !sticky_ok)
                return detail::refuse(why, cap, real, st,
                                      leaf ? "writable by group or others"
                                           : "a directory above it is writable by group or "
                                             "others and not sticky");
        }
        leaf = false;
        char *slash = strrchr(real, '/');
        if (!slash) break;
        if (slash == real) {
            if (real[1] == '\0') break; /* "/" checked */
            real[1] = '\0';
        } else {
            *slash = '\0';
        }
    }
    return true;
}
}  // namespace detail

/* The directory that holds path ("." for a bare name, "/" for one at the
 * root) into dir; false when path is empty or does not fit. */
inline bool parent_dir(const char *path, char (&dir)[PATH_MAX]) {
    int n = snprintf(dir, sizeof dir, "%s", path ? path : "");
    if (n <= 0 || static_cast<size_t>(n) >= sizeof dir) return false;
    char *slash = strrchr(dir, '/');
    if (!slash)
        snprintf(dir, sizeof dir, ".");
    else if (slash == dir)
        dir[1] = '\0';
    else
        *slash = '\0';
    return true;
}

/* The same for the directory that holds file (a socket, a trace file).
 * A client that only connects passes missing_ok: when the directory does
 * not exist there is nothing to connect to, and it is enough that the
 * deepest directory that does exist is one no one else can write to (so no
 * one else can make the rest before the connect). Such a client also
 * trusts the service's account. */
inline bool check_file_dir(const char *file, char *why, size_t cap, bool missing_ok = false) {
    char dir[PATH_MAX];
    if (!parent_dir(file, dir)) {
        if (why && cap) snprintf(why, cap, "path too long or empty");
        return false;
    }
    if (!missing_ok) return check_state_dir(dir, why, cap);
    struct stat64 st;
    while (lstat64(dir, &st) != 0 && errno == ENOENT) {
        char *up = strrchr(dir, '/');
        if (!up) {
            snprintf(dir, sizeof dir, ".");
            break;
        }
        if (up == dir)
            up[1] = '\0';
        else
            *up = '\0';
    }
    return check_state_dir(dir, why, cap, true);
}

/*
 * true when file may be read as this process's code or configuration (a
 * module to load, a configuration file that can name one): a regular file
 * owned by this user or root and writable by no one else, reached only
 * through links this user or root owns, in a directory that passes
 * check_state_dir (or is sticky, like /tmp) both as written and where the
 * links lead. Else false, with the path, owner and mode in why.
 */
inline bool check_trusted_file(const char *file, char *why, size_t cap) {
    const uid_t me = geteuid();
    char dir[PATH_MAX];
    if (!parent_dir(file, dir)) {
        if (why && cap) snprintf(why, cap, "path too long or empty");
        return false;
    }
    if (!detail::check_dir(dir, why, cap, false, true)) return false;
    struct stat64 st;
    if (lstat64(file, &st) != 0) return detail::fail_errno(why, cap, file);
    if (S_ISLNK(st.st_mode) && st.st_uid != 0 && st.st_uid != me)
        return detail::refuse(why, cap, file, st, "a symbolic link another user controls");
    char real[PATH_MAX];
    if (!realpath(file, real)) return detail::fail_errno(why, cap, file);
    if (strcmp(real, file) != 0) {
        if (!parent_dir(real, dir)) {
            if (why && cap) snprintf(why, cap, "path too long: %.200s", real);
            return false;
        }
        if (!detail::check_dir(dir, why, cap, false, true)) return false;
    }
    if (stat64(real, &st) != 0) return detail::fail_errno(why, cap, real);
    return detail::trusted_status(st, real, why, cap);
}

/*
 * The checks check_trusted_file makes of the file itself, made of an open
 * descriptor (what is read or loaded afterwards is this file, whatever
 * happens to its name meanwhile): a regular file owned by this user or
 * root, writable by no one else, with no second name (a hard link keeps a
 * file's owner and mode wherever it is made). name is only for why.
 */
inline bool check_trusted_fd(int fd, const char *name, char *why, size_t cap) {
    struct stat64 st;
    if (fstat64(fd, &st) != 0) return detail::fail_errno(why, cap, name);
    if (!detail::trusted_status(st, name, why, cap)) return false;
    if (st.st_nlink != 1) {
        if (why && cap)
            snprintf(why, cap, "%s is owned by uid %lu, mode %04lo: it has %lu hard links", name,
                     static_cast<unsigned long>(st.st_uid),
                     static_cast<unsigned long>(st.st_mode & 07777),
                     static_cast<unsigned long>(st.st_nlink));
        return false;
    }
    return true;
}

/*
 * check_trusted_file, then the file opened once (read-only, close-on-exec,
 * never blocking on a FIFO, the last step never through a link: the links
 * were judged by the path check) and the descriptor checked again with
 * check_trusted_fd. The descriptor, or -1 with why. Read or load only
 * through it (/proc/self/fd/N), never by the name again: between a check
 * by name and a use by name, a member of an allowed group could swap the
 * name (rename(2) needs only the directory).
 */
inline int open_trusted_file(const char *file, char *why, size_t cap) {
    if (!check_trusted_file(file, why, cap)) return -1;
    char real[PATH_MAX];
    if (!realpath(file, real)) return detail::fail_errno(why, cap, file), -1;
    const int fd = open(real, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (why && cap)
            snprintf(why, cap, "%s: %s", real,
                     errno == ELOOP ? "became a symbolic link after the check" : strerror(errno));
        return -1;
    }
    if (!check_trusted_fd(fd, real, why, cap)) {
        close(fd);
        return -1;
    }
    return fd;
}

/* The name under which the checked descriptor fd is read or loaded. */
inline void fd_path(int fd, char (&out)[32]) { snprintf(out, sizeof out, "/proc/self/fd/%d", fd); }

/*
 * The first symbolic link on the way to path, as it is written: true with
 * its name in link and what it points to in target; false when there is
 * none (or the path cannot be walked: the caller's own open says why).
 * For a store that SQLite opens with SQLITE_OPEN_NOFOLLOW, which refuses a
 * link anywhere in the path with only "unable to open database file".
 */
inline bool first_link(const char *path, char (&link)[PATH_MAX], char (&target)[PATH_MAX]) {
    int n = snprintf(link, sizeof link, "%s", path ? path : "");
    if (n <= 0 || static_cast<size_t>(n) >= sizeof link) return false;
    for (size_t i = 1, len = static_cast<size_t>(n); i <= len; i++) {
        if (link[i] != '/' && link[i] != '\0') continue;
        const char keep = link[i];
        link[i] = '\0';
        struct stat64 st;
        if (lstat64(link, &st) != 0) return false;
        if (S_ISLNK(st.st_mode)) {
            const ssize_t t = readlink(link, target, sizeof target - 1);
            if (t < 0) return false;
            target[t] = '\0';
            return true;
        }
        link[i] = keep;
    }
    return false;
}

/*
 * true when the way to the store at path holds a symbolic link, with why
 * naming the link, its target and where it leads: the store is opened
 * with SQLITE_OPEN_NOFOLLOW (a link could point it elsewhere), which
 * refuses a link anywhere in the path, so the directory must be named as
 * it is.
 */
inline bool store_path_has_link(const char *path, char *why, size_t cap) {
    char link[PATH_MAX], target[PATH_MAX], real[PATH_MAX];
    if (!first_link(path, link, target)) return false;
    if (!realpath(link, real)) snprintf(real, sizeof real, "(%s)", strerror(errno));
    /* Each name bounded, so that the three fit in a line of a few KiB. */
    if (why && cap)
        snprintf(why, cap,
                 "%.1024s is a symbolic link to %.1024s, and the store is opened only by a path "
                 "without links (SQLITE_OPEN_NOFOLLOW): name the directory it leads to, %.1024s",
                 link, target, real);
    return true;
}

/*
 * A descriptor of the directory that holds file, for creating or replacing
 * file in it with openat: the directory passes the rule check_trusted_file
 * applies to a file's directory (this user's or root's, writable by no one
 * else, a sticky one like /tmp allowed; links only of this user or root),
 * and the descriptor is of the directory that was checked (same device and
 * inode). The base name goes to base. -1 with why when refused.
 */
inline int open_checked_parent(const char *file, char (&base)[PATH_MAX], char *why, size_t cap) {
    char dir[PATH_MAX];
    if (!parent_dir(file, dir)) {
        if (why && cap) snprintf(why, cap, "path too long or empty");
        return -1;
    }
    const char *slash = strrchr(file, '/');
    snprintf(base, sizeof base, "%s", slash ? slash + 1 : file);
    if (!base[0] || strcmp(base, ".") == 0 || strcmp(base, "..") == 0) {
        if (why && cap) snprintf(why, cap, "%s: not a file name", file);
        return -1;
    }
    if (!detail::check_dir(dir, why, cap, false, true)) return -1;
    char real[PATH_MAX];
    struct stat64 checked, got;
    if (!realpath(dir, real) || stat64(real, &checked) != 0)
        return detail::fail_errno(why, cap, dir), -1;
    const int fd = open(real, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return detail::fail_errno(why, cap, real), -1;
    if (fstat64(fd, &got) != 0 || got.st_dev != checked.st_dev || got.st_ino != checked.st_ino) {
        close(fd);
        if (why && cap) snprintf(why, cap, "%s: replaced while it was checked", real);
        return -1;
    }
    return fd;
}

}  // namespace msgframe
#endif

#endif
