/*
 * The durable store of the boot-variable service: one SQLite file in WAL
 * mode with full synchronous commits. Every statement is prepared once at
 * open; a read is one indexed SELECT; a change is one IMMEDIATE transaction
 * that also appends to the change log and trims it, and returns only after
 * COMMIT.
 */
#ifndef BOOTVARD_STORE_H
#define BOOTVARD_STORE_H

#include <stddef.h>
#include <stdint.h>

#include "bootvar_admin.h"

struct sqlite3;
struct sqlite3_stmt;

namespace bootvard {

constexpr int kSchemaVersion = 1;
constexpr size_t kListLen = 256;     // an image list: at most 255 bytes and a zero byte
constexpr uint32_t kDefaultHistoryKeep = 10000;

enum class List { system, kickstart };

struct ConfigRow {
    uint32_t index;
    uint32_t flags;      // BOOTVAR_FLAG_*
    uint32_t revision;   // changes stored since the row was added
    char bootimage[kListLen];
    char kickstart[kListLen];
};

struct ProcessorRow {
    uint32_t index;
    uint32_t value1, value2, value3, value4;
};

// Who asked for a change; recorded in the change log.
struct Caller {
    const char *user;    // zero-terminated, from the request
    uint32_t session;
    uint32_t peer_uid;
};

class Store {
public:
    Store() = default;
    ~Store();
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;

    // Opens or creates the store at path. On failure returns false and
    // leaves a message in error(). A store of a newer schema is refused.
    bool open(const char *path, uint32_t history_keep = kDefaultHistoryKeep);
    void close();
    const char *error() const { return err_; }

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

    // A live row gets its figures from the machine at read time.
    int32_t processor(uint32_t index, bool next, ProcessorRow &out);

    // Fills up to max entries with an id below before_id (0: from the
    // newest), newest first; *count receives how many.
    int32_t history(uint32_t before_id, uint32_t max, bootvarHistoryRecord *out,
                    uint32_t *count);

    // Path of the store file, for the live figures of its file system.
    const char *path() const { return path_; }

private:
    bool exec(const char *sql);
    bool prepare_all();
    bool migrate();
    bool seed();
    bool begin();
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
    bool log_change(uint32_t index, const char *action, const char *list,
                    const char *old_value, const char *new_value, const Caller &who);
    void fail(const char *what);

    sqlite3 *db_ = nullptr;
    uint32_t history_keep_ = kDefaultHistoryKeep;
    char path_[512] = {};
    char err_[1024] = {};

    enum Stmt {
        st_begin, st_commit, st_rollback,
        st_cfg_get, st_cfg_next, st_cfg_set_system, st_cfg_set_kickstart,
        st_cfg_add, st_cfg_remove,
        st_proc_get, st_proc_next,
        st_log_add, st_log_trim, st_log_page,
        st_count
    };
    sqlite3_stmt *st_[st_count] = {};
};

} // namespace bootvard

#endif
