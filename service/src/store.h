/*
 * The durable store of the boot-variable service: one SQLite file in WAL
 * mode with full synchronous commits. Every statement is prepared once at
 * open; a read is one indexed SELECT; a change is one IMMEDIATE transaction
 * that also appends to the change log and trims it, and returns only after
 * COMMIT. The default rows are written only into a file this open created;
 * an existing file must already be a sound, writable store of ours.
 */
#ifndef BOOTVARD_STORE_H
#define BOOTVARD_STORE_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "bootvar_admin.h"
#include "bootvar_row.h"
#include "settings.h"

struct sqlite3;
struct sqlite3_stmt;

namespace bootvard {

extern const int kSchemaVersion;  // the store's schema steps, counted where they are (store.cpp)
constexpr size_t kListLen = BOOTVAR_LIST_LEN;  // an image list: at most 255 bytes and a zero byte
constexpr uint32_t kDefaultHistoryKeep = bvsettings::kTable[bvsettings::HISTORY_KEEP].def;
constexpr int kBusyTimeoutMs = 250;        // waiting on a lock held by another process
constexpr uint32_t kCheckpointEvery = 64;  // commits between passive checkpoints under load

enum class List { system, kickstart };

using msgframe::ConfigRow;  // flags and revision through row_flags() and row_revision()
using msgframe::row_flags;
using msgframe::row_revision;
using msgframe::takes_kickstart;

struct ProcessorRow {
    uint32_t index;
    uint32_t value1, value2, value3, value4;
};

// Who asked for a change; recorded in the change log.
struct Caller {
    const char *user;  // zero-terminated, from the request
    uint32_t session;
    uint32_t peer_uid;
};

class Store {
public:
    Store() = default;
    ~Store();
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;

    // Opens the store at path, or creates and seeds it when nothing is
    // there. On failure returns false and leaves a message naming the file
    // and the fault in error(): not a regular file or not ours, empty, not
    // SQLite, damaged, without our schema or of a newer one, read-only (or
    // in a read-only directory), locked by another process.
    bool open(const char *path, uint32_t history_keep = kDefaultHistoryKeep);
    // Checkpoints the write-ahead log into the main file and truncates it.
    void close();
    // The last failure: what failed, SQLite's message and extended code, the
    // file. Set by every call that answers RESULT_BOOTVAR_STORE_FAILED.
    const char *error() const { return err_; }
    // True when this open created the file (and wrote the default rows).
    bool created() const { return created_; }

    // Maintenance for a moment without requests: a passive checkpoint when
    // commits wait in the log (a truncating one after a failed commit, so
    // its frames can never come back). idle_due() says whether it has work.
    bool idle_due() const { return db_ && (unsynced_commits_ > 0 || wal_suspect_); }
    void idle();
    // Reads between two waits of the loop share one read transaction (one
    // lock pair on the shared-memory index instead of one per read); the
    // loop ends it before it blocks, and every write ends it first. Other
    // connections read the store as before meanwhile.
    void end_reads();

    // The integer answer of "PRAGMA name" on the store's own connection;
    // -1 when it has none. For checks of the settings in force.
    long pragma_int(const char *name);

    // Results are platform result codes: 0, RESULT_BOOTVAR_INVALID_EP (no
    // such row), RESULT_BOOTVAR_STORE_FAILED, and for the changes below
    // RESULT_BOOTVAR_INVALID_TYPE / RESULT_BOOTVAR_ROW_EXISTS.
    int32_t config(uint32_t index, bool next, ConfigRow &out);
    int32_t set_list(uint32_t index, List list, const char *value, const Caller &who);
    // Compare-and-set of one list: it becomes restore only while it holds
    // expected, else RESULT_BOOTVAR_RESTORE_STALE and nothing changes.
    // Logged as "undo".
    int32_t restore_list(uint32_t index, List list, const char *expected, const char *restore,
                         const Caller &who);
    int32_t add_row(const ConfigRow &row, const Caller &who);
    int32_t remove_row(uint32_t index, const Caller &who);
    // Adds count rows in one transaction: all or none. A row that exists
    // already gives RESULT_BOOTVAR_ROW_EXISTS with its index in *existing.
    int32_t import_rows(const ConfigRow *rows, uint32_t count, const Caller &who,
                        uint32_t *existing);

    // A live row gets its figures from the machine at read time.
    int32_t processor(uint32_t index, bool next, ProcessorRow &out);

    // Fills up to max entries with an id below before_id (0: from the
    // newest), newest first; *count receives how many.
    int32_t history(uint32_t before_id, uint32_t max, bootvarHistoryRecord *out, uint32_t *count);
    // Fills up to max entries with an id above after_id, oldest first.
    int32_t history_after(uint32_t after_id, uint32_t max, bootvarHistoryRecord *out,
                          uint32_t *count);
    // The newest entry's id; 0 for an empty log.
    int32_t newest_log_id(uint32_t *id);
    // Commits made since the open: a waiting reader looks at the log again
    // only when this has moved.
    uint64_t commits() const { return commits_; }

    // Path of the store file, for the live figures of its file system.
    const char *path() const { return path_; }

private:
    bool exec(const char *sql);
    bool prepare_all();
    bool migrate(bool create);
    bool seed();
    bool begin();
    void start_read();
    bool commit();
    void rollback();
    // Starts a write transaction and reads row index into cur; the result
    // is the lookup's (or a store failure). Either way the caller ends the
    // transaction, with abandon or finish.
    int32_t begin_on(uint32_t index, ConfigRow &cur);
    // Undoes the open write and hands rc back.
    int32_t abandon(int32_t rc);
    // Commits the open write when every step of it succeeded (ok), else
    // undoes it; 0 on commit.
    int32_t finish(bool ok);
    bool insert_row(const ConfigRow &row, const Caller &who);
    bool log_change(uint32_t index, const char *action, const char *list, const char *old_value,
                    const char *new_value, const Caller &who);
    // Leaves "what: message (extended code N, errno) in store PATH" in err_.
    void fail(const char *what);
    // True when the open file is still the one at path_: not unlinked, not
    // renamed, not replaced (err_ says which otherwise).
    bool still_in_place();
    bool check_file(bool *create);
    bool create_store();
    bool check_content();
    // 1 complete, 0 incomplete (a reader needs older frames), -1 failed (err_ set).
    int checkpoint(int mode);
    bool refuse(const char *fmt, ...) __attribute__((format(printf, 2, 3)));

    sqlite3 *db_ = nullptr;
    bool created_ = false;
    bool ready_ = false;           // opened and checked: close may checkpoint
    bool wal_suspect_ = false;     // a commit failed: its frames may sit in the log
    bool upkeep_failing_ = false;  // the last checkpoint at a quiet moment failed (and was logged)
    uint32_t unsynced_commits_ = 0;  // commits since the last complete checkpoint
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    uint32_t history_keep_ = kDefaultHistoryKeep;
    uint64_t commits_ = 0;
    uint32_t run_reads_ = 0;  // reads since the loop last waited (counted to 2)
    char path_[512] = {};
    char err_[1400] = {};

    // The prepared statements; store.cpp gives each id its text, in this
    // order (checked when the code is compiled).
    enum class Stmt {
        begin,
        commit,
        rollback,
        cfg_get,
        cfg_next,
        cfg_set_system,
        cfg_set_kickstart,
        cfg_add,
        cfg_remove,
        proc_get,
        proc_next,
        proc_add,
        log_add,
        log_trim,
        log_page,
        log_after,
        log_newest,
        count
    };
    static constexpr size_t kStmtCount = static_cast<size_t>(Stmt::count);
    struct Statement {
        Stmt id;
        const char *text;
    };
    static const Statement kStatements[kStmtCount];
    void finalize_all();
    int32_t log_read(Stmt which, long long from_id, uint32_t max, bootvarHistoryRecord *out,
                     uint32_t *count);
    sqlite3_stmt *st_[kStmtCount] = {};
    sqlite3_stmt *stmt(Stmt id) const { return st_[static_cast<size_t>(id)]; }
};

}  // namespace bootvard

#endif
