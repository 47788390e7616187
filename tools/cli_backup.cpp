/*
 * bootvarctl backup: a copy of the store through SQLite's online backup.
 * The only part of the CLI that opens the store itself.
 */
#include "cli.h"

#include <errno.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "msg_paths.h"
#include "state_dir_check.h"

namespace cli {

namespace {

// A descriptor closed on every way out.
struct OwnedFd {
    int fd = -1;
    ~OwnedFd() {
        if (fd >= 0) close(fd);
    }
};

// Why an existing file may not be replaced by a forced backup, or null.
const char *replace_refusal(const struct stat &ds, char *links, size_t cap) {
    if (S_ISLNK(ds.st_mode)) return "a symbolic link";
    if (!S_ISREG(ds.st_mode)) return "not a regular file";
    if (ds.st_uid != geteuid()) return "it belongs to another user";
    if (ds.st_nlink > 1) {
        // Another name of the same file may be in a folder of another user's.
        snprintf(links, cap, "it has %lu hard links", static_cast<unsigned long>(ds.st_nlink));
        return links;
    }
    return nullptr;
}

// A new file beside base in the folder dfd, named .BASE.NNNNNN (its name
// in name); -1 with errno set when none could be made.
int open_beside(int dfd, const char *base, char *name, size_t cap) {
    for (unsigned k = 0; k < 100; k++) {
        snprintf(name, cap, ".%s.%06u", base,
                 (static_cast<unsigned>(getpid()) * 7919u + k) % 1000000u);
        const int fd = openat(dfd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              0600);
        if (fd >= 0 || errno != EEXIST) {
            if (fd < 0) name[0] = '\0';
            return fd;
        }
    }
    name[0] = '\0';
    errno = EEXIST;
    return -1;
}

}  // namespace

// Writes a consistent copy of the store to dest through SQLite's online
// backup: the store is opened read-only (this user's own, or root), copied
// within one read transaction into memory, checked, and only then written
// to a file created here (never through a link, never over a file unless
// forced, never over a file with a second name). dest's folder and every
// folder above it must pass the rule of a trusted file's folder (this
// user's or root's, writable by no one else, a sticky one like /tmp
// allowed, links only of this user or root), and the file is made in the
// descriptor of the folder that was checked: another user's link or
// folder on the way could otherwise lead root's copy over any file.
int cmd_backup(Context &ctx, const Call &call) {
    bool force = false;
    const char *dest = nullptr;
    for (int k = 0; k < call.argc; k++) {
        if (strcmp(call.argv[k], "--force") == 0)
            force = true;
        else if (!dest && call.argv[k][0])
            dest = call.argv[k];
        else
            return usage_error(ctx, "backup takes [--force] FILE%s");
    }
    if (!dest) return usage_error(ctx, "backup needs a FILE to write%s");
    OwnedFd dest_dir;
    char base[PATH_MAX], dir_why[PATH_MAX + 160];
    dest_dir.fd = msgframe::open_checked_parent(dest, base, dir_why, sizeof dir_why);
    if (dest_dir.fd < 0)
        return report_error(ctx, kExitService, false, 0, "backup: refusing %s: %s; nothing written",
                            dest, dir_why);
    char dir[512], store[600];
    if (!msgframe::default_state_dir(dir, sizeof dir))
        return usage_error(ctx, "state directory path too long%s");
    snprintf(store, sizeof store, "%s/bootvar.db", dir);
    struct stat st;
    if (lstat(store, &st) != 0) {
        return report_error(ctx, kExitService, false, 0, "backup: no store at %s: %s", store,
                            strerror(errno));
    }
    if (!S_ISREG(st.st_mode)) {
        return report_error(ctx, kExitService, false, 0, "backup: %s is not a regular file", store);
    }
    if (st.st_uid != geteuid() && geteuid() != 0) {
        return report_error(ctx, kExitService, false, 0,
                            "backup: %s belongs to uid %ld; run the backup as that user or as root",
                            store, static_cast<long>(st.st_uid));
    }
    char link_why[3 * 1024 + 160];
    if (msgframe::store_path_has_link(store, link_why, sizeof link_why))
        return report_error(ctx, kExitService, false, 0, "backup: cannot open the store %s: %s",
                            store, link_why);
    sqlite3 *src = nullptr, *mem = nullptr;
    auto sql_fail = [&](const char *what, sqlite3 *db) {
        const int code = db ? sqlite3_extended_errcode(db) : 0;
        char text[512];
        snprintf(text, sizeof text, "%s", db ? sqlite3_errmsg(db) : "out of memory");
        sqlite3_close(src);
        sqlite3_close(mem);
        return report_error(ctx, kExitService, false, 0,
                            "backup: %s: %s (SQLite extended code %d) for %s; nothing written",
                            what, text, code, store);
    };
    if (sqlite3_open_v2(store, &src, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr) !=
        SQLITE_OK)
        return sql_fail("cannot open the store", src);
    sqlite3_busy_timeout(src, 2000);
    if (sqlite3_open_v2(":memory:", &mem, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
        return sql_fail("cannot open a copy in memory", mem);
    sqlite3_backup *b = sqlite3_backup_init(mem, "main", src, "main");
    if (!b) return sql_fail("cannot start the backup", mem);
    int rc = sqlite3_backup_step(b, -1);  // every page within one read transaction
    sqlite3_backup_finish(b);
    if (rc != SQLITE_DONE) return sql_fail("copy", src);
    // The copy must be a whole, sound store before it is written anywhere.
    sqlite3_stmt *q = nullptr;
    std::string check;
    int version = -1;
    if (sqlite3_prepare_v2(mem, "PRAGMA integrity_check(1)", -1, &q, nullptr) == SQLITE_OK &&
        sqlite3_step(q) == SQLITE_ROW)
        check = reinterpret_cast<const char *>(sqlite3_column_text(q, 0)
                                                   ? sqlite3_column_text(q, 0)
                                                   : reinterpret_cast<const unsigned char *>(""));
    sqlite3_finalize(q);
    if (sqlite3_prepare_v2(mem, "PRAGMA user_version", -1, &q, nullptr) == SQLITE_OK &&
        sqlite3_step(q) == SQLITE_ROW)
        version = sqlite3_column_int(q, 0);
    sqlite3_finalize(q);
    if (check != "ok" || version < 1) {
        sqlite3_close(src);
        sqlite3_close(mem);
        return report_error(ctx, kExitService, false, 0,
                            "backup: the store %s is not sound (integrity check \"%s\", schema "
                            "version %d); "
                            "nothing written",
                            store, check.c_str(), version);
    }
    sqlite3_int64 size = 0;
    unsigned char *image = sqlite3_serialize(mem, "main", &size, 0);
    sqlite3_close(src);
    src = nullptr;
    if (!image || size <= 0) return sql_fail("cannot serialize the copy", mem);
    // A new file is made in place; a forced backup over an existing one is
    // written to a new file beside it that then takes its name, so that a
    // failure or a crash midway leaves the old backup whole.
    int fd = openat(dest_dir.fd, base,
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    const bool made = fd >= 0;
    char beside[PATH_MAX + 32] = "";  // the new file's name while it replaces base
    const char *why = nullptr;
    char links[64];
    if (fd < 0 && errno == EEXIST && force) {
        struct stat ds;
        why = fstatat(dest_dir.fd, base, &ds, AT_SYMLINK_NOFOLLOW) != 0
                  ? strerror(errno)
                  : replace_refusal(ds, links, sizeof links);
        if (!why) {
            fd = open_beside(dest_dir.fd, base, beside, sizeof beside);
            if (fd < 0) why = strerror(errno);
        }
    } else if (fd < 0) {
        why = errno == EEXIST  ? "it exists (--force replaces it)"
              : errno == ELOOP ? "a symbolic link"
                               : strerror(errno);
    }
    for (sqlite3_int64 off = 0; !why && off < size;) {
        ssize_t w = write(fd, image + off, static_cast<size_t>(size - off));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0)
            why = strerror(w < 0 ? errno : EIO);
        else
            off += w;
    }
    if (!why && fsync(fd) != 0) why = strerror(errno);
    if (fd >= 0 && close(fd) != 0 && !why) why = strerror(errno);
    if (!why && beside[0] && renameat(dest_dir.fd, beside, dest_dir.fd, base) != 0)
        why = strerror(errno);
    // A new file's name is durable only once its folder is synced: without
    // it, a power loss after "written" could leave no backup at all.
    char folder_why[160];
    if (!why && fsync(dest_dir.fd) != 0) {
        snprintf(folder_why, sizeof folder_why, "sync of its folder: %s", strerror(errno));
        why = folder_why;
    }
    sqlite3_free(image);
    sqlite3_close(mem);
    if (why) {
        if (made) unlinkat(dest_dir.fd, base, 0);  // only a file this run created
        if (beside[0]) unlinkat(dest_dir.fd, beside, 0);
        return report_error(ctx, kExitService, false, 0, "backup: cannot write %s: %s", dest, why);
    }
    if (ctx.json)
        printf("{\"backup\":%s,\"bytes\":%lld,\"store\":%s}\n",
               json_string(dest, strlen(dest) + 1).c_str(), static_cast<long long>(size),
               json_string(store, sizeof store).c_str());
    else
        printf("backup of %s written to %s (%lld bytes)\n", store, dest,
               static_cast<long long>(size));
    return kExitOk;
}

}  // namespace cli
