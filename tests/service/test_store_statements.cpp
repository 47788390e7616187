// The store's statements and its seed: a store whose tables do not take a
// statement is refused at open with that statement named; a new store's
// default rows, written through the prepared statements, leave no change-log
// entry behind.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "platform/result_codes.h"
#include "store.h"
#include "test_util.h"

using namespace bvtest;

namespace {

void raw_sql(const std::string &path, const std::string &sql) {
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
}

long raw_count(const std::string &path, const char *sql) {
    sqlite3 *db = nullptr;
    long n = -1;
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
        n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return n;
}

struct Broken {
    const char *what;
    const char *sql;        // run on a store of ours
    const char *statement;  // part of the statement that no longer prepares
    const char *cause;      // SQLite's word for it
};

const Broken kBroken[] = {
    {"config without revision",
     "DROP TABLE config; CREATE TABLE config (idx INTEGER PRIMARY KEY, flags INTEGER, "
     "bootimage TEXT, kickstart TEXT);",
     "SELECT idx, flags, revision, bootimage, kickstart", "no such column: revision"},
    {"processor without live",
     "DROP TABLE processor; CREATE TABLE processor (idx INTEGER PRIMARY KEY, value1 INTEGER, "
     "value2 INTEGER, value3 INTEGER, value4 INTEGER);",
     "live FROM processor WHERE idx = ?1", "no such column: live"},
};

TEST(StoreStatements, OneThatDoesNotPrepareIsNamed) {
    for (const Broken &b : kBroken) {
        SCOPED_TRACE(b.what);
        TempDir dir;
        const std::string db = dir.file("bootvar.db");
        {
            bootvard::Store s;
            ASSERT_TRUE(s.open(db.c_str())) << s.error();
        }
        // Still at this service's schema version, so no migration step runs first.
        raw_sql(db, std::string(b.sql) +
                        "PRAGMA user_version=" + std::to_string(bootvard::kSchemaVersion));
        bootvard::Store s;
        EXPECT_FALSE(s.open(db.c_str()));
        EXPECT_NE(strstr(s.error(), "cannot prepare statement"), nullptr) << s.error();
        EXPECT_NE(strstr(s.error(), b.statement), nullptr) << s.error();
        EXPECT_NE(strstr(s.error(), b.cause), nullptr) << s.error();
        EXPECT_NE(strstr(s.error(), db.c_str()), nullptr) << s.error();
    }
}

TEST(StoreSeed, DefaultRowsOnlyAndNoChangeLogEntry) {
    TempDir dir;
    const std::string db = dir.file("bootvar.db");
    {
        bootvard::Store s;
        ASSERT_TRUE(s.open(db.c_str())) << s.error();
        ASSERT_TRUE(s.created());
        bootvarHistoryRecord recs[BOOTVAR_HISTORY_PER_REPLY];
        uint32_t count = 99;
        ASSERT_EQ(s.history(0, BOOTVAR_HISTORY_PER_REPLY, recs, &count), 0);
        EXPECT_EQ(count, 0u);
        // The seed's statements were those of the new file's connection;
        // the store opened at the path prepares its own and serves.
        bootvard::ConfigRow row;
        EXPECT_EQ(s.config(23, false, row), 0);
        EXPECT_EQ(s.set_list(30, bootvard::List::system, "x", bootvard::Caller{"u", 1, 2}), 0);
    }
    EXPECT_EQ(raw_count(db.c_str(), "SELECT count(*) FROM config"), 3);
    EXPECT_EQ(raw_count(db.c_str(), "SELECT count(*) FROM config WHERE revision = 0"), 2);
    EXPECT_EQ(raw_count(db.c_str(),
                        "SELECT count(*) FROM processor WHERE idx = 22 AND live = 1 AND "
                        "value1 + value2 + value3 + value4 = 0"),
              1);
    EXPECT_EQ(raw_count(db.c_str(), "SELECT count(*) FROM processor"), 1);
    EXPECT_EQ(raw_count(db.c_str(), "SELECT count(*) FROM change_log"), 1);
    EXPECT_FALSE(access((db + ".new").c_str(), F_OK) == 0);  // no side file left
}

}  // namespace
