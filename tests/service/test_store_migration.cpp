// A store of schema version 1, made by that version's own SQL, opened by
// this bootvard: it is migrated, rows and change-log entries keep their
// values and ids, and new entries get ids above every id ever given.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "store.h"
#include "test_util.h"

using namespace bootvard;
using namespace bvtest;

namespace {

const Caller kAdmin{"admin", 42, 1000};

// Schema version 1 exactly as that version created it.
const char kVersion1[] =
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
    "  live   INTEGER NOT NULL DEFAULT 0"
    ");"
    "CREATE TABLE change_log ("
    "  id       INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  at       INTEGER NOT NULL,"
    "  idx      INTEGER NOT NULL,"
    "  action   TEXT    NOT NULL,"
    "  list     TEXT    NOT NULL,"
    "  old      TEXT    NOT NULL,"
    "  new      TEXT    NOT NULL,"
    "  user     TEXT    NOT NULL,"
    "  session  INTEGER NOT NULL,"
    "  peer_uid INTEGER NOT NULL"
    ");"
    "PRAGMA user_version=1;";

void raw_sql(const std::string &path, const std::string &sql) {
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char *err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
}

// The first column of the first row of sql, as text ("" for none).
std::string sql1(const std::string &path, const std::string &sql) {
    sqlite3 *db = nullptr;
    std::string out;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0))
            out = reinterpret_cast<const char *>(sqlite3_column_text(st, 0));
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
}

// The whole history through the store, newest first: (id, new value).
std::vector<std::pair<uint32_t, std::string>> history(Store &s) {
    std::vector<std::pair<uint32_t, std::string>> out;
    uint32_t before = 0;
    for (;;) {
        bootvarHistoryRecord h[8];
        uint32_t n = 0;
        EXPECT_EQ(s.history(before, 8, h, &n), 0);
        for (uint32_t i = 0; i < n && i < 8; i++) out.emplace_back(h[i].id, h[i].newValue);
        if (n == 0) break;
        before = h[n - 1].id;
    }
    return out;
}

// A version-1 store with rows 22 and 40, and ten change-log entries of
// which a trim removed ids 1-4; then extra, what else happened to it.
std::string make_version1(const TempDir &dir, const std::string &extra) {
    std::string path = dir.file("bootvar.db");
    std::string sql = std::string(kVersion1) +
                      "PRAGMA journal_mode=WAL;"
                      "INSERT INTO config (idx, flags, bootimage, kickstart, revision) VALUES "
                      "  (22, 1, 'bootflash:/sys-a.bin', 'bootflash:/ks-a.bin', 7),"
                      "  (40, 0, 'bootflash:/lc.bin', '', 2);"
                      "INSERT INTO processor (idx, live) VALUES (22, 1);";
    for (int i = 1; i <= 10; i++)
        sql += "INSERT INTO change_log (at, idx, action, list, old, new, user, session, peer_uid) "
               "VALUES (1700000000, 22, 'set', 'system', 'o', 'v" +
               std::to_string(i) + "', 'admin', 3, 1000);";
    sql += "DELETE FROM change_log WHERE id <= 4;" + extra;
    raw_sql(path, sql);
    return path;
}

TEST(StoreMigration, Version1StoreKeepsRowsLogAndIds) {
    struct Case {
        const char *what;
        const char *extra;          // done to the version-1 store before the migration
        std::vector<uint32_t> ids;  // the entries kept, newest first
        uint32_t next;              // the id of the first entry after the migration
    } cases[] = {
        {"as the service left it", "", {10, 9, 8, 7, 6, 5}, 11},
        {"its newest entries removed by hand",
         "DELETE FROM change_log WHERE id >= 9;",
         {8, 7, 6, 5},
         11},
        {"its log emptied by hand", "DELETE FROM change_log;", {}, 11},
        {"a log never written", "DELETE FROM change_log; DELETE FROM sqlite_sequence;", {}, 1},
    };
    for (const Case &c : cases) {
        TempDir dir;
        std::string path = make_version1(dir, c.extra);
        {
            Store s;
            ASSERT_TRUE(s.open(path.c_str(), 1000)) << c.what << ": " << s.error();
            ConfigRow row;
            ASSERT_EQ(s.config(22, false, row), 0) << c.what;
            EXPECT_STREQ(row.bootimage, "bootflash:/sys-a.bin") << c.what;
            EXPECT_STREQ(row.kickstart, "bootflash:/ks-a.bin") << c.what;
            EXPECT_EQ(row_revision(row), 7u) << c.what;
            ASSERT_EQ(s.config(22, true, row), 0) << c.what;
            EXPECT_EQ(row.index, 40u) << c.what;
            EXPECT_STREQ(row.bootimage, "bootflash:/lc.bin") << c.what;

            auto h = history(s);
            std::vector<uint32_t> ids;
            for (auto &e : h) {
                ids.push_back(e.first);
                EXPECT_EQ(e.second, "v" + std::to_string(e.first))
                    << c.what;  // each entry with its id
            }
            EXPECT_EQ(ids, c.ids) << c.what;

            ASSERT_EQ(s.set_list(22, List::system, "after.bin", kAdmin), 0) << c.what;
            h = history(s);
            ASSERT_FALSE(h.empty()) << c.what;
            EXPECT_EQ(h[0], std::make_pair(c.next, std::string("after.bin"))) << c.what;
        }
        EXPECT_EQ(sql1(path, "PRAGMA user_version"), std::to_string(bootvard::kSchemaVersion))
            << c.what;  // the newest
        const std::string table = sql1(path,
                                       "SELECT sql FROM sqlite_master WHERE name = 'change_log'");
        EXPECT_NE(table.find("id       INTEGER PRIMARY KEY,"), std::string::npos)
            << c.what << ": " << table;
        EXPECT_EQ(table.find("AUTOINCREMENT"), std::string::npos) << c.what;
        EXPECT_EQ(sql1(path, "SELECT count(*) FROM sqlite_sequence WHERE name = 'change_log'"), "0")
            << c.what;
        EXPECT_EQ(sql1(path, "PRAGMA integrity_check"), "ok") << c.what;
        // Opened again: nothing migrates twice, ids go on from there.
        Store s;
        ASSERT_TRUE(s.open(path.c_str(), 1000)) << c.what << ": " << s.error();
        ASSERT_EQ(s.set_list(40, List::system, "again.bin", kAdmin), 0) << c.what;
        auto h = history(s);
        ASSERT_GE(h.size(), 2u) << c.what;
        EXPECT_EQ(h[0], std::make_pair(c.next + 1, std::string("again.bin"))) << c.what;
        EXPECT_EQ(h[1].first, c.next) << c.what;
    }
}

// The trim runs once every few entries, not at every commit: the table may
// hold a few more than kept, the history shows exactly the newest ones, and
// ids only grow, also with a single entry kept.
TEST(StoreMigration, TrimKeepsTheNewestAndIdsOnlyGrow) {
    for (uint32_t keep : {1u, 3u, 100u}) {
        TempDir dir;
        std::string path = dir.file("bootvar.db");
        Store s;
        ASSERT_TRUE(s.open(path.c_str(), keep)) << s.error();
        uint32_t last = 0;
        for (int i = 1; i <= 300; i++) {
            std::string v = "v" + std::to_string(i);
            ASSERT_EQ(s.set_list(30, List::system, v.c_str(), kAdmin), 0);
            bootvarHistoryRecord h[1];
            uint32_t n = 0;
            ASSERT_EQ(s.history(0, 1, h, &n), 0);
            ASSERT_EQ(n, 1u);
            EXPECT_EQ(h[0].id, last + 1) << keep << " " << i;
            EXPECT_STREQ(h[0].newValue, v.c_str());
            last = h[0].id;
        }
        auto h = history(s);
        ASSERT_EQ(h.size(), std::min<size_t>(keep, 300)) << keep;
        EXPECT_EQ(h.front().second, "v300");
        s.close();
        const long rows = std::stol(sql1(path, "SELECT count(*) FROM change_log"));
        EXPECT_GE(rows, long(keep)) << keep;
        EXPECT_LT(rows, long(keep) + 64) << keep;  // trimmed, at most every 64 entries
        EXPECT_EQ(sql1(path, "SELECT max(id) FROM change_log"), std::to_string(last)) << keep;
    }
}

// Past 2^32 ids (a counter carried over from an old store, or years of
// changes) the trim still keeps the log at its bound, and the newest
// entries are the ones kept: no 32-bit arithmetic on ids anywhere.
TEST(StoreMigration, TrimPast2To32Ids) {
    const uint32_t keep = 3;
    for (sqlite3_int64 floor : {(1ll << 32) - 100, 3 * (1ll << 32) + 5}) {
        SCOPED_TRACE(floor);
        TempDir dir;
        std::string path = dir.file("bootvar.db");
        {
            Store s;
            ASSERT_TRUE(s.open(path.c_str(), keep)) << s.error();
        }
        raw_sql(path, "INSERT INTO change_log_floor (id) VALUES (" + std::to_string(floor) + ");");
        Store s;
        ASSERT_TRUE(s.open(path.c_str(), keep)) << s.error();
        for (int i = 1; i <= 300; i++) {
            std::string v = "v" + std::to_string(i);
            ASSERT_EQ(s.set_list(30, List::system, v.c_str(), kAdmin), 0);
        }
        auto h = history(s);
        ASSERT_FALSE(h.empty());
        EXPECT_EQ(h.front().second, "v300");
        s.close();
        const sqlite3_int64 last = floor + 300;
        EXPECT_EQ(sql1(path, "SELECT max(id) FROM change_log"), std::to_string(last));
        const long rows = std::stol(sql1(path, "SELECT count(*) FROM change_log"));
        EXPECT_GE(rows, long(keep));
        EXPECT_LT(rows, long(keep) + 64) << "the trim did not run past 2^32";
        EXPECT_GT(std::stoll(sql1(path, "SELECT min(id) FROM change_log")), last - keep - 64);
    }
}

}  // namespace
