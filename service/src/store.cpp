#include "store.h"

#include <assert.h>
#include <errno.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <initializer_list>

#include "log.h"
#include "platform/result_codes.h"
#include "sysinfo.h"

/*
 * Invariants of a Store, each checked by an assert in debug builds (the
 * sanitizer build runs them):
 *
 *  (1) No handle, no state: with db_ null, ready_ is false, no read run is
 *      counted (run_reads_ == 0) and wal_suspect_ says nothing.
 *  (2) ready_ means open() passed every check: the handle is open, the file
 *      was read-write, in WAL mode, and dev_/ino_ name the file opened.
 *      Only then may close() checkpoint.
 *  (3) The handle is in one of three transaction states: none (autocommit);
 *      a shared read run, a read transaction that start_read() opens from
 *      the second read since the loop last waited; or a write, opened by
 *      begin() and ended by finish() or abandon().
 *  (4) A write never starts inside a read run: begin() ends the run first,
 *      so its BEGIN IMMEDIATE finds no transaction open.
 *  (5) A read run never outlives a wait: end_reads() (the loop calls it
 *      before it sleeps, begin() before a write) leaves no read transaction
 *      and run_reads_ at 0; a read transaction found open with run_reads_
 *      at 0 would be one that survived a wait.
 *  (6) finish() and abandon() leave no write open, committed or rolled back.
 *  (7) wal_suspect_ is set only by a failed commit, after which the write
 *      was rolled back (no write is open while it is set), and cleared only
 *      by a complete truncating checkpoint or a new open().
 */

namespace bootvard {

namespace {

// The schema's CHECKs spell the list bound out: a stored text, like a
// record's, is at most BOOTVAR_LIST_TEXT_MAX bytes.
static_assert(BOOTVAR_LIST_TEXT_MAX == 255, "the schema's CHECKs say 255");

// Schema steps: entry n brings a store from user_version n to n + 1. A new
// version appends a step; older stores climb the steps in one transaction.
const char *const kMigrations[] = {
    // 0 -> 1
    "CREATE TABLE config ("
    "  idx       INTEGER PRIMARY KEY CHECK (idx BETWEEN 1 AND 4294967294),"
    "  flags     INTEGER NOT NULL DEFAULT 0,"
    "  bootimage TEXT    NOT NULL DEFAULT '' CHECK (length(CAST(bootimage AS BLOB)) <= 255),"
    "  kickstart TEXT    NOT NULL DEFAULT '' CHECK (length(CAST(kickstart AS BLOB)) <= 255),"
    "  revision  INTEGER NOT NULL DEFAULT 0"
    ");"
    "CREATE TABLE processor ("
    "  idx    INTEGER PRIMARY KEY CHECK (idx BETWEEN 0 AND 4294967295),"
    "  value1 INTEGER NOT NULL DEFAULT 0,"
    "  value2 INTEGER NOT NULL DEFAULT 0,"
    "  value3 INTEGER NOT NULL DEFAULT 0,"
    "  value4 INTEGER NOT NULL DEFAULT 0,"
    "  live   INTEGER NOT NULL DEFAULT 0"  // 1: figures of this machine, read at request time
    ");"
    "CREATE TABLE change_log ("
    "  id       INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  at       INTEGER NOT NULL,"  // seconds since 1970
    "  idx      INTEGER NOT NULL,"
    "  action   TEXT    NOT NULL,"  // set, add, remove (undo: a restore)
    "  list     TEXT    NOT NULL,"  // system, kickstart
    "  old      TEXT    NOT NULL,"
    "  new      TEXT    NOT NULL,"
    "  user     TEXT    NOT NULL,"
    "  session  INTEGER NOT NULL,"
    "  peer_uid INTEGER NOT NULL"
    ");",
    // 1 -> 2: the change log without AUTOINCREMENT, so a commit no longer
    // writes SQLite's counter page. Ids still only grow: a new entry takes
    // max(id) + 1, and the trim removes the oldest entries only, never the
    // newest. A counter above the newest entry (entries at the top removed
    // by hand) is kept in change_log_floor, so no id is given twice.
    "CREATE TABLE change_log_v2 ("
    "  id       INTEGER PRIMARY KEY,"
    "  at       INTEGER NOT NULL,"  // seconds since 1970
    "  idx      INTEGER NOT NULL,"
    "  action   TEXT    NOT NULL,"  // set, add, remove (undo: a restore)
    "  list     TEXT    NOT NULL,"  // system, kickstart
    "  old      TEXT    NOT NULL,"
    "  new      TEXT    NOT NULL,"
    "  user     TEXT    NOT NULL,"
    "  session  INTEGER NOT NULL,"
    "  peer_uid INTEGER NOT NULL"
    ");"
    "INSERT INTO change_log_v2 (id, at, idx, action, list, old, new, user, session, peer_uid) "
    "  SELECT id, at, idx, action, list, old, new, user, session, peer_uid FROM change_log;"
    "CREATE TABLE change_log_floor (id INTEGER NOT NULL);"
    "INSERT INTO change_log_floor (id) SELECT seq FROM sqlite_sequence "
    "  WHERE name = 'change_log' AND seq > (SELECT coalesce(max(id), 0) FROM change_log);"
    "DROP TABLE change_log;"
    "DELETE FROM sqlite_sequence WHERE name = 'change_log';"
    "ALTER TABLE change_log_v2 RENAME TO change_log;",
};
// Change-log entries between two trims: the log holds at most
// history_keep + kTrimEvery - 1 entries.
constexpr sqlite3_int64 kTrimEvery = 64;

constexpr int kMigrationCount = sizeof kMigrations / sizeof kMigrations[0];

// Content of a new store: a supervisor pair that boots with a kickstart
// image, and a line card that boots a system image only.
struct SeedRow {
    uint32_t index;
    uint32_t flags;
    const char *bootimage;
    const char *kickstart;
};
const SeedRow kSeedRows[] = {
    {22, BOOTVAR_FLAG_TAKES_KICKSTART, "bootflash:/system-7.3.1.bin",
     "bootflash:/kickstart-7.3.1.bin"},
    {23, BOOTVAR_FLAG_TAKES_KICKSTART, "bootflash:/system-7.3.1.bin,bootflash:/system-7.2.4.bin",
     "bootflash:/kickstart-7.3.1.bin"},
    {30, 0, "bootflash:/linecard-7.3.1.bin", ""},
};
constexpr uint32_t kSeedProcessorIndex = 22;  // the supervisor: this machine

}  // namespace

// The schema version is the number of steps: a new step raises it.
const int kSchemaVersion = kMigrationCount;

// Every statement the store runs once it is open, each id with its text.
constexpr Store::Statement Store::kStatements[Store::kStmtCount] = {
    {Stmt::begin, "BEGIN IMMEDIATE"},
    {Stmt::commit, "COMMIT"},
    {Stmt::rollback, "ROLLBACK"},
    {Stmt::cfg_get, "SELECT idx, flags, revision, bootimage, kickstart FROM config WHERE idx = ?1"},
    {Stmt::cfg_next, "SELECT idx, flags, revision, bootimage, kickstart FROM config WHERE idx > ?1 "
                     "ORDER BY idx LIMIT 1"},
    {Stmt::cfg_set_system,
     "UPDATE config SET bootimage = ?2, revision = revision + 1 WHERE idx = ?1"},
    {Stmt::cfg_set_kickstart,
     "UPDATE config SET kickstart = ?2, revision = revision + 1 WHERE idx = ?1"},
    {Stmt::cfg_add,
     "INSERT INTO config (idx, flags, bootimage, kickstart) VALUES (?1, ?2, ?3, ?4)"},
    {Stmt::cfg_remove, "DELETE FROM config WHERE idx = ?1"},
    {Stmt::proc_get,
     "SELECT idx, value1, value2, value3, value4, live FROM processor WHERE idx = ?1"},
    {Stmt::proc_next,
     "SELECT idx, value1, value2, value3, value4, live FROM processor WHERE idx > ?1 "
     "ORDER BY idx LIMIT 1"},
    {Stmt::proc_add, "INSERT INTO processor (idx, live) VALUES (?1, ?2)"},
    // The next id: above the newest entry and above a counter a migrated
    // store kept (both are single index lookups; nothing extra is written).
    {Stmt::log_add,
     "INSERT INTO change_log (id, at, idx, action, list, old, new, user, session, peer_uid) "
     "VALUES (max(coalesce((SELECT max(id) FROM change_log), 0),"
     "            coalesce((SELECT max(id) FROM change_log_floor), 0)) + 1,"
     "        ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"},
    {Stmt::log_trim, "DELETE FROM change_log WHERE id <= ?1"},
    // Only the newest ?3 entries are history; the trim leaves a few more
    // between its runs.
    {Stmt::log_page,
     "SELECT id, at, idx, action, list, old, new, user, session, peer_uid FROM change_log "
     "WHERE id < ?1 AND id > (SELECT max(id) FROM change_log) - ?3 ORDER BY id DESC LIMIT ?2"},
    // The same entries from the other end: those after ?1, oldest first.
    {Stmt::log_after,
     "SELECT id, at, idx, action, list, old, new, user, session, peer_uid FROM change_log "
     "WHERE id > ?1 AND id > (SELECT max(id) FROM change_log) - ?3 ORDER BY id ASC LIMIT ?2"},
    {Stmt::log_newest, "SELECT coalesce(max(id), 0) FROM change_log"},
};

namespace {

// True when row i of a statement table has id i and a text: a row missing,
// or two in the wrong order, would prepare one statement under another's id.
template <class Row, size_t N>
constexpr bool ids_in_order(const Row (&rows)[N]) {
    for (size_t i = 0; i < N; i++)
        if (static_cast<size_t>(rows[i].id) != i || rows[i].text == nullptr) return false;
    return true;
}

// Copies column col of a row into a field of cap bytes, always terminated.
void copy_text(sqlite3_stmt *st, int col, char *out, size_t cap) {
    const unsigned char *p = sqlite3_column_text(st, col);
    int n = sqlite3_column_bytes(st, col);
    size_t len = (p && n > 0) ? static_cast<size_t>(n) : 0;
    if (len > cap - 1) len = cap - 1;
    if (len) memcpy(out, p, len);
    memset(out + len, 0, cap - len);
}

uint32_t column_u32(sqlite3_stmt *st, int col) {
    sqlite3_int64 v = sqlite3_column_int64(st, col);
    if (v < 0) return 0;
    if (v > 0xFFFFFFFFll) return 0xFFFFFFFFu;
    return static_cast<uint32_t>(v);
}

uint32_t clamp_u32(uint64_t v) {
    return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
}

// Resets a statement when the scope ends, whatever path it leaves by.
struct Reset {
    sqlite3_stmt *st;
    ~Reset() {
        sqlite3_reset(st);
        sqlite3_clear_bindings(st);
    }
};

// One value for a statement parameter: a number, or a text of at most cap
// bytes (the whole string when no cap is given).
struct Param {
    Param(sqlite3_int64 v) : num(v) {}
    Param(const char *s) : text(s), len(-1) {}
    Param(const char *s, size_t cap) : text(s), len(static_cast<int>(strnlen(s, cap))) {}
    sqlite3_int64 num = 0;
    const char *text = nullptr;
    int len = 0;
};

// Binds params to ?1, ?2, ... in order and runs a statement that returns
// no rows; true when it ran to the end. The statement is reset afterwards.
bool step_done(sqlite3_stmt *st, std::initializer_list<Param> params) {
    Reset r{st};
    int pos = 1;
    for (const Param &p : params) {
        if (p.text)
            sqlite3_bind_text(st, pos, p.text, p.len, SQLITE_STATIC);
        else
            sqlite3_bind_int64(st, pos, p.num);
        pos++;
    }
    return sqlite3_step(st) == SQLITE_DONE;
}

// Where SQLite's unix locks live: readers share these bytes, an exclusive
// holder write-locks them.
constexpr off_t kSqliteSharedFirst = 0x40000000 + 2;
constexpr off_t kSqliteSharedSize = 510;

bool has_semicolon(const char *list) {
    return memchr(list, ';', strnlen(list, kListLen)) != nullptr;
}

}  // namespace

Store::~Store() { close(); }

void Store::fail(const char *what) {
    if (!db_) {
        snprintf(err_, sizeof err_, "%s: store %s is not open", what, path_);
        return;
    }
    const int ext = sqlite3_extended_errcode(db_);
    const int sys = sqlite3_system_errno(db_);
    snprintf(err_, sizeof err_, "%s: %s (SQLite extended code %d%s%s) in store %s", what,
             sqlite3_errmsg(db_), ext, sys ? ", " : "", sys ? strerror(sys) : "", path_);
}

bool Store::refuse(const char *fmt, ...) {
    char what[768];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(what, sizeof what, fmt, ap);
    va_end(ap);
    snprintf(err_, sizeof err_, "store %s: %s", path_, what);
    return false;
}

bool Store::exec(const char *sql) {
    char *msg = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
        char what[160];
        snprintf(what, sizeof what, "%.120s", sql);
        sqlite3_free(msg);
        fail(what);
        return false;
    }
    return true;
}

// What is at the path decides what open may do: nothing there, and this
// start creates the file (and only then seeds it); anything else must be a
// store already, and is never re-seeded.
bool Store::check_file(bool *create) {
    *create = false;
    struct stat st;
    if (lstat(path_, &st) != 0) {
        if (errno != ENOENT) return refuse("cannot examine it: %s", strerror(errno));
        *create = true;
        return true;
    }
    if (!S_ISREG(st.st_mode)) return refuse("not a regular file (mode %06o)", st.st_mode);
    if (st.st_uid != geteuid())
        return refuse("belongs to uid %ld, not to this service's uid %ld",
                      static_cast<long>(st.st_uid), static_cast<long>(geteuid()));
    if (st.st_size == 0)
        return refuse("the file is empty (0 bytes), so it holds no rows; it is left as it is. "
                      "Restore a backup there, or remove it to start with the default rows");
    int fd = ::open(path_, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return refuse("cannot be read: %s", strerror(errno));
    unsigned char head[16];
    ssize_t n = read(fd, head, sizeof head);
    int read_errno = errno;
    // A process holding the store in SQLite's exclusive locking mode keeps
    // a write lock on the bytes every reader locks; SQLite itself would
    // retry for seconds before giving up. No lock of this process is on
    // the file yet, so closing this descriptor drops none.
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kSqliteSharedFirst;
    fl.l_len = kSqliteSharedSize;
    const bool held = fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
    ::close(fd);
    if (held)
        return refuse("locked by another process (pid %ld holds it exclusively)",
                      static_cast<long>(fl.l_pid));
    if (n < 0) return refuse("cannot be read: %s", strerror(read_errno));
    if (n != static_cast<ssize_t>(sizeof head) || memcmp(head, "SQLite format 3", 16) != 0)
        return refuse("not an SQLite database (%lld bytes without the SQLite header)",
                      static_cast<long long>(st.st_size));
    // Root passes every permission check; anyone else finds a read-only
    // file or directory here rather than at the first set.
    if (faccessat(AT_FDCWD, path_, W_OK, AT_EACCESS) != 0)
        return refuse("is read-only (mode %04o): no change could be stored", st.st_mode & 07777);
    char dir[sizeof path_];
    memcpy(dir, path_, sizeof dir);
    char *slash = strrchr(dir, '/');
    if (slash == dir)
        slash[1] = '\0';
    else if (slash)
        *slash = '\0';
    else
        snprintf(dir, sizeof dir, ".");
    if (faccessat(AT_FDCWD, dir, W_OK | X_OK, AT_EACCESS) != 0)
        return refuse("its directory %s is not writable (%s): the write-ahead log cannot be kept",
                      dir, strerror(errno));
    return true;
}

// A store we did not just create must pass SQLite's quick check and take
// the write lock now, not fail at the first set.
bool Store::check_content() {
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db_, "PRAGMA quick_check(1)", -1, &st, nullptr) != SQLITE_OK) {
        fail("quick check");
        return false;
    }
    int rc = sqlite3_step(st);
    char answer[256] = "";
    if (rc == SQLITE_ROW) {
        const unsigned char *t = sqlite3_column_text(st, 0);
        snprintf(answer, sizeof answer, "%s", t ? reinterpret_cast<const char *>(t) : "");
    }
    if (rc != SQLITE_ROW) {
        const int ext = sqlite3_extended_errcode(db_);
        if ((ext & 0xff) == SQLITE_BUSY || (ext & 0xff) == SQLITE_LOCKED) {
            refuse("locked by another process (%s, SQLite extended code %d)", sqlite3_errmsg(db_),
                   ext);
        } else {
            fail("quick check");
        }
        sqlite3_finalize(st);
        return false;
    }
    sqlite3_finalize(st);
    if (strcmp(answer, "ok") != 0) return refuse("damaged: quick_check says \"%s\"", answer);
    if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        const int ext = sqlite3_extended_errcode(db_);
        if ((ext & 0xff) == SQLITE_BUSY || (ext & 0xff) == SQLITE_LOCKED)
            return refuse("locked by another process (%s, SQLite extended code %d)",
                          sqlite3_errmsg(db_), ext);
        fail("taking the write lock");
        return false;
    }
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return true;
}

// Makes a new store under a side name and links it into place only once it
// is whole: a start that dies halfway leaves no bootvar.db (which the next
// start would have to refuse), only a side file the next one replaces.
bool Store::create_store() {
    char side[sizeof path_ + 8];
    snprintf(side, sizeof side, "%s.new", path_);
    auto remove_side = [&side]() {
        unlink(side);
        for (const char *suffix : {"-wal", "-shm"}) {
            char f[sizeof side + 8];
            snprintf(f, sizeof f, "%s%s", side, suffix);
            unlink(f);
        }
    };
    remove_side();  // left by a start that died while creating
    int fd = ::open(side, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return refuse("cannot create %s: %s", side, strerror(errno));
    ::close(fd);
    bool ok = sqlite3_open_v2(side, &db_,
                              SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                              nullptr) == SQLITE_OK;
    if (!ok) fail("cannot create store");
    if (ok) sqlite3_extended_result_codes(db_, 1);
    ok = ok && exec("PRAGMA journal_mode=WAL") && exec("PRAGMA synchronous=FULL") &&
         migrate(true) && checkpoint(SQLITE_CHECKPOINT_TRUNCATE) > 0;
    finalize_all();  // the seed's statements belong to the new file's connection
    if (db_ && sqlite3_close(db_) != SQLITE_OK && ok) ok = refuse("cannot close the new store");
    db_ = nullptr;
    // link, not rename: a store that appeared meanwhile is never replaced.
    if (ok && link(side, path_) != 0)
        ok = refuse("cannot put the new store in place: %s", strerror(errno));
    remove_side();
    if (ok) {
        char dir[sizeof path_];
        memcpy(dir, path_, sizeof dir);
        char *slash = strrchr(dir, '/');
        if (slash && slash != dir)
            *slash = '\0';
        else
            snprintf(dir, sizeof dir, slash ? "/" : ".");
        int dfd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd >= 0) {
            fsync(dfd);  // the new name survives a power cut
            ::close(dfd);
        }
    }
    return ok;
}

bool Store::open(const char *path, uint32_t history_keep) {
    close();
    err_[0] = '\0';
    created_ = false;
    wal_suspect_ = false;
    upkeep_failing_ = false;
    unsynced_commits_ = 0;
    history_keep_ = history_keep ? history_keep : 1;
    if (snprintf(path_, sizeof path_, "%s", path) >= static_cast<int>(sizeof path_)) {
        snprintf(err_, sizeof err_, "store path too long");
        return false;
    }
    bool create = false, again = false;
    if (!check_file(&create)) return false;
    // A new store is made whole first, then opened and checked like any other.
    if (create && (!create_store() || !check_file(&again))) return false;
    if (again) return refuse("vanished right after it was created");
    if (sqlite3_open_v2(path, &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                        nullptr) != SQLITE_OK) {
        fail("cannot open store");
        close();
        return false;
    }
    sqlite3_extended_result_codes(db_, 1);
    // Short: the loop serves every client, so a write that waits on a lock
    // held elsewhere would stall them all; it fails instead and says why.
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    // WAL with FULL: every COMMIT syncs the log, so an acknowledged change
    // survives a crash or a power cut. The log is cut back after a
    // checkpoint, so it never holds more than a burst of changes.
    bool ok = check_content() && exec("PRAGMA journal_mode=WAL") &&
              exec("PRAGMA synchronous=FULL") && exec("PRAGMA foreign_keys=ON") &&
              exec("PRAGMA journal_size_limit=1048576") && migrate(false) && prepare_all();
    if (ok && sqlite3_db_readonly(db_, "main") != 0)
        ok = refuse("opened read-only: no change could be stored");
    // journal_mode answers with the mode in effect; make sure it is WAL.
    if (ok) {
        sqlite3_stmt *st = nullptr;
        bool wal = false;
        if (sqlite3_prepare_v2(db_, "PRAGMA journal_mode", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW) {
            const unsigned char *m = sqlite3_column_text(st, 0);
            wal = m && strcmp(reinterpret_cast<const char *>(m), "wal") == 0;
        }
        sqlite3_finalize(st);
        if (!wal) ok = refuse("cannot use write-ahead logging");
    }
    struct stat sb;
    if (ok && stat(path_, &sb) != 0)
        ok = refuse("vanished while it was opened: %s", strerror(errno));
    if (!ok) {
        char keep[sizeof err_];
        memcpy(keep, err_, sizeof keep);
        close();
        memcpy(err_, keep, sizeof err_);
        return false;
    }
    dev_ = sb.st_dev;
    ino_ = sb.st_ino;
    created_ = create;
    ready_ = true;
    assert(db_ && sqlite3_db_readonly(db_, "main") == 0);  // (2)
    return true;
}

int Store::checkpoint(int mode) {
    int log = 0, done = 0;
    if (sqlite3_wal_checkpoint_v2(db_, nullptr, mode, &log, &done) != SQLITE_OK) {
        fail(mode == SQLITE_CHECKPOINT_TRUNCATE ? "truncating checkpoint" : "checkpoint");
        return -1;
    }
    if (log < 0 || done < log) return 0;  // a reader (a backup, say) still needs older frames
    unsynced_commits_ = 0;
    return 1;
}

void Store::idle() {
    if (!db_) return;
    assert(!wal_suspect_ || sqlite3_get_autocommit(db_));  // (7)
    int r;
    if (wal_suspect_) {
        r = checkpoint(SQLITE_CHECKPOINT_TRUNCATE);
        if (r > 0) wal_suspect_ = false;
    } else {
        r = unsynced_commits_ ? checkpoint(SQLITE_CHECKPOINT_PASSIVE) : 1;
        unsynced_commits_ = 0;  // tried; the next commit asks again
    }
    // A disk that keeps failing is said once, not at every quiet moment.
    if (r < 0 && !upkeep_failing_) log_line("%s", err_);
    if (r != 0) upkeep_failing_ = r < 0;
}

long Store::pragma_int(const char *name) {
    if (!db_) return -1;
    char sql[80];
    if (snprintf(sql, sizeof sql, "PRAGMA %s", name) >= static_cast<int>(sizeof sql)) return -1;
    sqlite3_stmt *st = nullptr;
    long v = -1;
    if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) == SQLITE_INTEGER)
        v = static_cast<long>(sqlite3_column_int64(st, 0));
    sqlite3_finalize(st);
    return v;
}

void Store::close() {
    end_reads();
    finalize_all();
    if (db_) {
        // The main file alone then holds everything, and the log is empty.
        if (ready_ && sqlite3_get_autocommit(db_) && checkpoint(SQLITE_CHECKPOINT_TRUNCATE) < 0)
            log_line("at close: %s", err_);
        sqlite3_close(db_);
    }
    db_ = nullptr;
    ready_ = false;
    assert(run_reads_ == 0);  // (1)
}

bool Store::migrate(bool create) {
    sqlite3_stmt *st = nullptr;
    int version = -1;
    if (sqlite3_prepare_v2(db_, "PRAGMA user_version", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
        version = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    if (version < 0) {
        fail("cannot read schema version");
        return false;
    }
    if (version > kSchemaVersion)
        return refuse("has schema version %d; this bootvard knows versions up to %d "
                      "and will not touch it",
                      version, kSchemaVersion);
    if (version == kSchemaVersion) return true;
    if (version == 0) {
        int tables = -1;
        if (sqlite3_prepare_v2(db_, "SELECT count(*) FROM sqlite_master", -1, &st, nullptr) ==
                SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            tables = sqlite3_column_int(st, 0);
        sqlite3_finalize(st);
        if (tables != 0) return refuse("holds tables but no schema version; not a bootvard store");
        // Only a file this start created gets the default rows: an existing
        // one without a schema lost its content (a copy made without its
        // write-ahead log, say), and inventing rows would hide that.
        if (!create)
            return refuse("has no schema (schema version 0, no tables): not a bootvard store, "
                          "or a copy taken without its write-ahead log; it is left as it is. "
                          "Restore a backup there, or remove it to start with the default rows");
    }
    if (!exec("BEGIN IMMEDIATE")) return false;
    for (int v = version; v < kSchemaVersion; v++) {
        if (!exec(kMigrations[v])) {
            exec("ROLLBACK");
            return false;
        }
    }
    char sql[64];
    snprintf(sql, sizeof sql, "PRAGMA user_version=%d", kSchemaVersion);
    if (!exec(sql) || (version == 0 && !seed()) || !exec("COMMIT")) {
        char keep[sizeof err_];
        memcpy(keep, err_, sizeof keep);
        exec("ROLLBACK");
        memcpy(err_, keep, sizeof err_);
        return false;
    }
    return true;
}

// The default rows go in through the store's own statements, prepared on
// the new file once its schema is there.
bool Store::seed() {
    if (!prepare_all()) return false;
    bool ok = true;
    for (const SeedRow &r : kSeedRows)
        ok = ok && step_done(stmt(Stmt::cfg_add), {r.index, r.flags, r.bootimage, r.kickstart});
    ok = ok && step_done(stmt(Stmt::proc_add), {kSeedProcessorIndex, 1});
    if (!ok) fail("cannot seed store");
    return ok;
}

bool Store::prepare_all() {
    static_assert(ids_in_order(kStatements), "each statement's text at its id");
    finalize_all();
    for (size_t i = 0; i < kStmtCount; i++) {
        if (sqlite3_prepare_v3(db_, kStatements[i].text, -1, SQLITE_PREPARE_PERSISTENT, &st_[i],
                               nullptr) != SQLITE_OK) {
            char what[160];
            snprintf(what, sizeof what, "cannot prepare statement %zu (%.100s)", i,
                     kStatements[i].text);
            fail(what);
            return false;
        }
    }
    return true;
}

void Store::finalize_all() {
    for (auto &s : st_) {
        if (s) sqlite3_finalize(s);
        s = nullptr;
    }
}

bool Store::begin() {
    end_reads();
    assert(sqlite3_get_autocommit(db_));  // (4)
    return step_done(stmt(Stmt::begin), {});
}

// From the second read since the loop last waited, opens the read
// transaction the following reads share, unless one (or a write) is open.
// A lone read between two waits stays a transaction of its own, as cheap
// as before.
void Store::start_read() {
    assert(run_reads_ > 0 || sqlite3_txn_state(db_, nullptr) != SQLITE_TXN_READ);  // (5)
    if (run_reads_ < 2) ++run_reads_;
    // Should BEGIN fail, the read goes on in a transaction of its own.
    if (run_reads_ >= 2 && sqlite3_get_autocommit(db_))
        (void)sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr);
}

void Store::end_reads() {
    run_reads_ = 0;
    if (db_ && sqlite3_txn_state(db_, nullptr) == SQLITE_TXN_READ)
        sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    assert(!db_ || sqlite3_txn_state(db_, nullptr) != SQLITE_TXN_READ);  // (5)
}

bool Store::commit() { return step_done(stmt(Stmt::commit), {}); }

void Store::rollback() {
    if (!db_ || sqlite3_get_autocommit(db_)) return;
    step_done(stmt(Stmt::rollback), {});
}

int32_t Store::begin_on(uint32_t index, ConfigRow &cur) {
    if (!db_) {
        fail("begin");
        return RESULT_BOOTVAR_STORE_FAILED;
    }
    if (!begin()) {
        fail("begin write");
        return RESULT_BOOTVAR_STORE_FAILED;
    }
    return config(index, false, cur);
}

int32_t Store::abandon(int32_t rc) {
    rollback();
    assert(!db_ || sqlite3_get_autocommit(db_));  // (6)
    return rc;
}

bool Store::still_in_place() {
    int moved = 0;
    struct stat sb;
    const bool path_ok = stat(path_, &sb) == 0;
    if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK) moved = 0;
    if (!moved && path_ok && sb.st_dev == dev_ && sb.st_ino == ino_) return true;
    snprintf(err_, sizeof err_,
             "store %s was removed or replaced while the service ran (%s); the change is not "
             "stored. Restart the service to open what is there now",
             path_, !path_ok ? "no file at that path" : "the file there is not the one opened");
    return false;
}

int32_t Store::finish(bool ok) {
    if (!ok) {
        fail("write");
    } else if (!still_in_place()) {
        ok = false;  // committing into a file nobody will open again acknowledges nothing
    } else if (!commit()) {
        fail("commit");
        // The log may hold this transaction's frames though it did not
        // commit: cut them off at the next quiet moment.
        wal_suspect_ = true;
        ok = false;
    }
    if (!ok) {
        rollback();
        if (wal_suspect_) {
            // The log is cut back now if the disk lets it, else at the next
            // quiet moment; the failure reported stays the commit's.
            char keep[sizeof err_];
            memcpy(keep, err_, sizeof keep);
            if (checkpoint(SQLITE_CHECKPOINT_TRUNCATE) > 0) wal_suspect_ = false;
            memcpy(err_, keep, sizeof err_);
        }
        assert(sqlite3_get_autocommit(db_));  // (6), (7)
        return RESULT_BOOTVAR_STORE_FAILED;
    }
    ++commits_;
    assert(sqlite3_get_autocommit(db_));  // (6)
    if (++unsynced_commits_ >= kCheckpointEvery) idle();
    return 0;
}

int32_t Store::config(uint32_t index, bool next, ConfigRow &out) {
    if (!db_) {
        fail("read");
        return RESULT_BOOTVAR_STORE_FAILED;
    }
    start_read();
    sqlite3_stmt *st = stmt(next ? Stmt::cfg_next : Stmt::cfg_get);
    Reset r{st};
    sqlite3_bind_int64(st, 1, index);
    int rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) return RESULT_BOOTVAR_INVALID_EP;
    if (rc != SQLITE_ROW) {
        fail("read of a configuration row");
        return RESULT_BOOTVAR_STORE_FAILED;
    }
    out = ConfigRow{};  // the fields the store keeps nothing in are zero
    out.index = column_u32(st, 0);
    row_flags(out) = column_u32(st, 1);
    row_revision(out) = column_u32(st, 2);
    copy_text(st, 3, out.bootimage, sizeof out.bootimage);
    copy_text(st, 4, out.kickstart, sizeof out.kickstart);
    if (!takes_kickstart(out)) memset(out.kickstart, 0, sizeof out.kickstart);
    return 0;
}

bool Store::log_change(uint32_t index, const char *action, const char *list, const char *old_value,
                       const char *new_value, const Caller &who) {
    if (!step_done(stmt(Stmt::log_add), {static_cast<sqlite3_int64>(time(nullptr)),
                                         index,
                                         action,
                                         list,
                                         {old_value, kListLen},
                                         {new_value, kListLen},
                                         {who.user ? who.user : "", MSG_USER_LEN},
                                         who.session,
                                         who.peer_uid}))
        return false;
    // Keep the newest history_keep_ entries, trimmed once every
    // kTrimEvery entries: a commit between trims touches only the log's
    // newest page. The newest entry always stays, so max(id) + 1 only grows.
    sqlite3_int64 last = sqlite3_last_insert_rowid(db_);
    if (last % kTrimEvery == 0 && last > static_cast<sqlite3_int64>(history_keep_))
        return step_done(stmt(Stmt::log_trim), {last - history_keep_});
    return true;
}

int32_t Store::set_list(uint32_t index, List list, const char *value, const Caller &who) {
    if (list == List::kickstart && has_semicolon(value)) return RESULT_BOOTVAR_KICKSTART_SEMICOLON;
    ConfigRow cur;
    int32_t rc = begin_on(index, cur);
    if (rc == 0 && list == List::kickstart && !takes_kickstart(cur))
        rc = RESULT_BOOTVAR_INVALID_TYPE;
    if (rc != 0) return abandon(rc);
    const bool sys = list == List::system;
    bool ok = step_done(stmt(sys ? Stmt::cfg_set_system : Stmt::cfg_set_kickstart),
                        {index, {value, kListLen}});
    ok = ok && log_change(index, "set", sys ? "system" : "kickstart",
                          sys ? cur.bootimage : cur.kickstart, value, who);
    return finish(ok);
}

int32_t Store::restore_list(uint32_t index, List list, const char *expected, const char *restore,
                            const Caller &who) {
    // Every writer keeps ';' out of kickstart lists, the undo too.
    if (list == List::kickstart && has_semicolon(restore))
        return RESULT_BOOTVAR_KICKSTART_SEMICOLON;
    ConfigRow cur;
    int32_t rc = begin_on(index, cur);
    if (rc == 0 && list == List::kickstart && !takes_kickstart(cur))
        rc = RESULT_BOOTVAR_INVALID_TYPE;
    const bool sys = list == List::system;
    const char *now = sys ? cur.bootimage : cur.kickstart;
    // The comparison and the write share the transaction: no writer can
    // come between them.
    if (rc == 0 && strncmp(now, expected, kListLen) != 0) rc = RESULT_BOOTVAR_RESTORE_STALE;
    if (rc != 0) return abandon(rc);
    bool ok = step_done(stmt(sys ? Stmt::cfg_set_system : Stmt::cfg_set_kickstart),
                        {index, {restore, kListLen}});
    ok = ok && log_change(index, "undo", sys ? "system" : "kickstart", now, restore, who);
    return finish(ok);
}

bool Store::insert_row(const ConfigRow &row, const Caller &who) {
    const bool ks = takes_kickstart(row);
    const char *kick = ks ? row.kickstart : "";
    bool ok = step_done(stmt(Stmt::cfg_add),
                        {row.index, row_flags(row), {row.bootimage, kListLen}, {kick, kListLen}});
    ok = ok && log_change(row.index, "add", "system", "", row.bootimage, who);
    if (ks) ok = ok && log_change(row.index, "add", "kickstart", "", kick, who);
    return ok;
}

int32_t Store::add_row(const ConfigRow &row, const Caller &who) {
    if (takes_kickstart(row) && has_semicolon(row.kickstart))
        return RESULT_BOOTVAR_KICKSTART_SEMICOLON;
    ConfigRow cur;
    int32_t rc = begin_on(row.index, cur);
    if (rc != RESULT_BOOTVAR_INVALID_EP) return abandon(rc == 0 ? RESULT_BOOTVAR_ROW_EXISTS : rc);
    return finish(insert_row(row, who));
}

int32_t Store::import_rows(const ConfigRow *rows, uint32_t count, const Caller &who,
                           uint32_t *existing) {
    *existing = 0;
    for (uint32_t i = 0; i < count; i++)
        if (takes_kickstart(rows[i]) && has_semicolon(rows[i].kickstart))
            return RESULT_BOOTVAR_KICKSTART_SEMICOLON;
    if (count == 0) return 0;
    ConfigRow cur;
    int32_t rc = begin_on(rows[0].index, cur);
    bool ok = true;
    for (uint32_t i = 0; ok && i < count; i++) {
        if (i > 0) rc = config(rows[i].index, false, cur);
        if (rc != RESULT_BOOTVAR_INVALID_EP) {
            if (rc == 0) *existing = rows[i].index;
            return abandon(rc == 0 ? RESULT_BOOTVAR_ROW_EXISTS : rc);
        }
        ok = insert_row(rows[i], who);
    }
    return finish(ok);
}

int32_t Store::remove_row(uint32_t index, const Caller &who) {
    ConfigRow cur;
    int32_t rc = begin_on(index, cur);
    if (rc != 0) return abandon(rc);
    bool ok = step_done(stmt(Stmt::cfg_remove), {index});
    // The removed lists stay in the log, so a removal can be undone by hand.
    ok = ok && log_change(index, "remove", "system", cur.bootimage, "", who);
    if (takes_kickstart(cur))
        ok = ok && log_change(index, "remove", "kickstart", cur.kickstart, "", who);
    return finish(ok);
}

int32_t Store::processor(uint32_t index, bool next, ProcessorRow &out) {
    if (!db_) {
        fail("read of a processor row");
        return RESULT_BOOTVAR_STORE_FAILED;
    }
    start_read();
    sqlite3_stmt *st = stmt(next ? Stmt::proc_next : Stmt::proc_get);
    Reset r{st};
    sqlite3_bind_int64(st, 1, index);
    int rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) return next ? RESULT_BOOTVAR_NO_MORE_ROWS : RESULT_BOOTVAR_INVALID_EP;
    if (rc != SQLITE_ROW) {
        fail("read of a processor row");
        return RESULT_BOOTVAR_STORE_FAILED;
    }
    out.index = column_u32(st, 0);
    if (sqlite3_column_int(st, 5)) {
        const uint64_t mem = memory_total_bytes();
        uint64_t size_kib = 0, used_kib = 0;
        filesystem_kib(path_, &size_kib, &used_kib);
        out.value1 = static_cast<uint32_t>(mem);
        out.value4 = static_cast<uint32_t>(mem >> 32);
        out.value2 = clamp_u32(size_kib);
        out.value3 = clamp_u32(used_kib);
    } else {
        out.value1 = column_u32(st, 1);
        out.value2 = column_u32(st, 2);
        out.value3 = column_u32(st, 3);
        out.value4 = column_u32(st, 4);
    }
    return 0;
}

// Reads one change-log entry of a log_page or log_after row.
static void read_log_entry(sqlite3_stmt *st, bootvarHistoryRecord &h) {
    memset(&h, 0, sizeof h);
    h.id = column_u32(st, 0);
    const uint64_t at = static_cast<uint64_t>(sqlite3_column_int64(st, 1));
    h.timeHigh = static_cast<uint32_t>(at >> 32);
    h.timeLow = static_cast<uint32_t>(at);
    h.index = column_u32(st, 2);
    copy_text(st, 3, h.action, sizeof h.action);
    copy_text(st, 4, h.list, sizeof h.list);
    copy_text(st, 5, h.oldValue, sizeof h.oldValue);
    copy_text(st, 6, h.newValue, sizeof h.newValue);
    copy_text(st, 7, h.user, sizeof h.user);
    h.session = column_u32(st, 8);
    h.peerUid = column_u32(st, 9);
}

int32_t Store::log_read(Stmt which, sqlite3_int64 from_id, uint32_t max, bootvarHistoryRecord *out,
                        uint32_t *count) {
    *count = 0;
    if (!db_) {
        fail("read of the change log");
        return RESULT_BOOTVAR_STORE_FAILED;
    }
    start_read();
    sqlite3_stmt *st = stmt(which);
    Reset r{st};
    sqlite3_bind_int64(st, 1, from_id);
    sqlite3_bind_int64(st, 2, max);
    sqlite3_bind_int64(st, 3, history_keep_);
    int rc = SQLITE_DONE;
    while (*count < max && (rc = sqlite3_step(st)) == SQLITE_ROW)
        read_log_entry(st, out[(*count)++]);
    if (*count < max && rc != SQLITE_DONE) {
        fail("read of the change log");
        return RESULT_BOOTVAR_STORE_FAILED;
    }
    return 0;
}

int32_t Store::history(uint32_t before_id, uint32_t max, bootvarHistoryRecord *out,
                       uint32_t *count) {
    return log_read(Stmt::log_page, before_id ? static_cast<sqlite3_int64>(before_id) : INT64_MAX,
                    max, out, count);
}

int32_t Store::history_after(uint32_t after_id, uint32_t max, bootvarHistoryRecord *out,
                             uint32_t *count) {
    return log_read(Stmt::log_after, after_id, max, out, count);
}

int32_t Store::newest_log_id(uint32_t *id) {
    *id = 0;
    if (!db_) {
        fail("read of the change log");
        return RESULT_BOOTVAR_STORE_FAILED;
    }
    start_read();
    sqlite3_stmt *st = stmt(Stmt::log_newest);
    Reset r{st};
    if (sqlite3_step(st) != SQLITE_ROW) {
        fail("read of the change log");
        return RESULT_BOOTVAR_STORE_FAILED;
    }
    *id = column_u32(st, 0);
    return 0;
}

}  // namespace bootvard
