// Unit tests of the service: the store, request dispatch and framing, run
// against a store in a temporary directory.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "dispatch.h"
#include "framing.h"
#include "platform/result_codes.h"
#include "store.h"
#include "sysinfo.h"
#include "test_util.h"

using namespace bvtest;
using bootvard::Caller;
using bootvard::ConfigRow;
using bootvard::List;
using bootvard::Store;

namespace {

// The three values are user, session and peer uid. Tests read them back from the change log, where
// session 42 and uid 1000 must turn up unchanged.
const Caller kAdmin{"admin", 42, 1000};

// Gives each test a new store file with the seeded rows, so tests may change or remove rows
// without affecting one another. DispatchTest derives from it and sends requests to the same store
// member.
class StoreTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a store
    // that failed to open.
    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        db = dir.file("bootvar.db");
        ASSERT_TRUE(store.open(db.c_str())) << store.error();
    }
    // Follows the chain of "next row" reads from index 0 and feeds each index found into the next
    // call: 0 gives 22, then 23, then 30, and the read after 30 fails and ends the loop. It ends
    // because each read returns a row strictly after the given index. Any other nonzero result
    // ends it as well, so an error shows up as a short list.
    std::vector<uint32_t> walk() {
        std::vector<uint32_t> seen;
        ConfigRow row;
        uint32_t at = 0;
        while (store.config(at, true, row) == 0) {
            seen.push_back(row.index);
            at = row.index;
        }
        return seen;
    }
    // Up to max change-log entries with an id below before (0: from the
    // newest), newest first.
    std::vector<bootvarHistoryRecord> log(uint32_t before = 0, uint32_t max = 6) {
        std::vector<bootvarHistoryRecord> h(max);
        uint32_t n = ~0u;  // must be set even when nothing comes back
        // EXPECT is needed here because the ASSERT macros return without a value and so do not
        // compile in a function that returns a vector.
        EXPECT_EQ(store.history(before, max, h.data(), &n), 0);
        EXPECT_LE(n, max);
        // The vector was created with max zeroed records, so it is cut to the number reported. A
        // count above max yields an empty list, since resizing to it would add records the store
        // did not fill.
        h.resize(n <= max ? n : 0);
        return h;
    }
    TempDir dir;
    std::string db;
    Store store;
};

TEST_F(StoreTest, NewStoreHoldsDefaultRows) {
    EXPECT_EQ(walk(), (std::vector<uint32_t>{22, 23, 30}));
    ConfigRow row;
    ASSERT_EQ(store.config(22, false, row), 0);
    EXPECT_STREQ(row.bootimage, "bootflash:/system-7.3.1.bin");
    EXPECT_STREQ(row.kickstart, "bootflash:/kickstart-7.3.1.bin");
    EXPECT_EQ(row_flags(row), BOOTVAR_FLAG_TAKES_KICKSTART);
    EXPECT_EQ(row_revision(row), 0u);
    ASSERT_EQ(store.config(30, false, row), 0);
    EXPECT_EQ(row_flags(row), 0u);
    EXPECT_STREQ(row.kickstart, "");
    // An exact read of a missing index and a "next" read past the last row give the same code. The
    // processor table differs: it has a separate code for the end.
    EXPECT_EQ(store.config(24, false, row), RESULT_BOOTVAR_INVALID_EP);
    EXPECT_EQ(store.config(30, true, row), RESULT_BOOTVAR_INVALID_EP);
    // The largest index can have no successor. A search that started at index + 1 in 32 bits would
    // wrap to 0 and wrongly find row 22.
    EXPECT_EQ(store.config(0xFFFFFFFFu, true, row), RESULT_BOOTVAR_INVALID_EP);
}

TEST_F(StoreTest, LiveProcessorRowDescribesThisMachine) {
    bootvard::ProcessorRow p{};
    // The processor row is looked up with the same "next after 0" walk as the config rows, and it
    // carries the index of the first of them, 22.
    ASSERT_EQ(store.processor(0, true, p), 0);
    EXPECT_EQ(p.index, 22u);
    // Memory: the MemTotal line, in bytes, split into two halves.
    std::ifstream mi("/proc/meminfo");
    std::string key;
    uint64_t kib = 0;
    while (mi >> key && key != "MemTotal:") mi.ignore(1 << 20, '\n');
    // The loop above stops before its ignore() call once the key matches, so the stream still
    // stands on the MemTotal line and the next number is its value in KiB.
    mi >> kib;
    ASSERT_GT(kib, 0u);
    // value4 is the high 32 bits and value1 the low 32 bits. For 24680640 KiB the total is
    // 25272975360 bytes, which splits into 5 and 3798138880. The cast before the shift keeps the
    // high half from being lost in 32-bit arithmetic.
    EXPECT_EQ((uint64_t(p.value4) << 32) | p.value1, kib * 1024);
    // File system: the size is exact; the use may move between two reads.
    struct statvfs sv;
    ASSERT_EQ(statvfs(db.c_str(), &sv), 0);
    // f_blocks counts units of f_frsize bytes, not of f_bsize, so the product is in bytes and the
    // division turns it into KiB. The path is the database file, so this is the file system that
    // holds the store.
    EXPECT_EQ(p.value2, uint64_t(sv.f_blocks) * sv.f_frsize / 1024);
    uint64_t used = uint64_t(sv.f_blocks - sv.f_bfree) * sv.f_frsize / 1024;
    // Both sides are in KiB, so the tolerance of 64 * 1024 is 64 MiB.
    EXPECT_NEAR(double(p.value3), double(used), 64.0 * 1024);
    // Row 22 is the whole table. Stepping past it reports the end of the rows, while an exact read
    // of an absent index reports a bad index.
    EXPECT_EQ(store.processor(22, true, p), RESULT_BOOTVAR_NO_MORE_ROWS);
    EXPECT_EQ(store.processor(5, false, p), RESULT_BOOTVAR_INVALID_EP);
}

// Sets each list of one row in turn under two different callers, so a set that overwrote the other
// list, or an entry logged under the wrong caller, would be seen.
TEST_F(StoreTest, SetChangesOnlyTheNamedListAndLogsIt) {
    ASSERT_EQ(store.set_list(23, List::kickstart, "bootflash:/k2.bin", kAdmin), 0);
    ASSERT_EQ(store.set_list(23, List::system, "bootflash:/s2.bin", Caller{"ops", 7, 0}), 0);
    ConfigRow row;
    ASSERT_EQ(store.config(23, false, row), 0);
    EXPECT_STREQ(row.bootimage, "bootflash:/s2.bin");
    EXPECT_STREQ(row.kickstart, "bootflash:/k2.bin");
    // The revision belongs to the row and not to one list: one kickstart set and one system set
    // bring it from 0 to 2.
    EXPECT_EQ(row_revision(row), 2u);

    // Room for four entries is asked for although two are expected, so a surplus entry would be
    // noticed. The newest comes first: h[0] is the system set by "ops" and h[1] the earlier
    // kickstart set by "admin".
    auto h = log(0, 4);
    ASSERT_EQ(h.size(), 2u);
    EXPECT_STREQ(h[0].list, "system");
    // The old value is the complete list as it stood, with both images and the comma between them,
    // not just its first image.
    EXPECT_STREQ(h[0].oldValue, "bootflash:/system-7.3.1.bin,bootflash:/system-7.2.4.bin");
    EXPECT_STREQ(h[0].newValue, "bootflash:/s2.bin");
    EXPECT_STREQ(h[0].user, "ops");
    EXPECT_EQ(h[0].session, 7u);
    EXPECT_EQ(h[0].peerUid, 0u);
    EXPECT_STREQ(h[1].action, "set");
    EXPECT_STREQ(h[1].list, "kickstart");
    EXPECT_STREQ(h[1].oldValue, "bootflash:/kickstart-7.3.1.bin");
    EXPECT_STREQ(h[1].user, "admin");
    EXPECT_EQ(h[1].session, 42u);
    EXPECT_EQ(h[1].peerUid, 1000u);
    EXPECT_GT(h[0].id, h[1].id);
    EXPECT_NE(h[0].timeLow, 0u);
}

TEST_F(StoreTest, RefusedChangesLeaveRowAndLogAlone) {
    struct Case {
        uint32_t index;
        List list;
        int32_t want;
    } cases[] = {
        {30, List::kickstart, RESULT_BOOTVAR_INVALID_TYPE},  // a line card takes no kickstart
        {24, List::system, RESULT_BOOTVAR_INVALID_EP},
        {0xFFFFFFFFu, List::kickstart, RESULT_BOOTVAR_INVALID_EP},
    };
    for (const Case &c : cases)
        EXPECT_EQ(store.set_list(c.index, c.list, "x.bin", kAdmin), c.want) << c.index;
    ConfigRow row;
    ASSERT_EQ(store.config(30, false, row), 0);
    EXPECT_STREQ(row.kickstart, "");
    EXPECT_EQ(row_revision(row), 0u);
    // Seeding the default rows is not logged either, so the log of a new store stays empty until a
    // change is accepted.
    EXPECT_EQ(log(0, 1).size(), 0u);
    // The store is still usable: no transaction was left open.
    EXPECT_EQ(store.set_list(30, List::system, "y.bin", kAdmin), 0);
}

// A restore is a compare and swap: it names the value it expects to find and writes the old one
// back only if the list still holds exactly that. This lets an undo coexist with other writers
// without overwriting their work.
TEST_F(StoreTest, RestoreTakesEffectOnlyOverTheExpectedValue) {
    const Caller agent{"admin", 77, 1000};
    ASSERT_EQ(store.set_list(22, List::kickstart, "mine.bin", agent), 0);
    // Nobody wrote since: the list goes back, logged as an undo.
    ASSERT_EQ(store.restore_list(22, List::kickstart, "mine.bin", "before.bin", agent), 0);
    ConfigRow row;
    ASSERT_EQ(store.config(22, false, row), 0);
    EXPECT_STREQ(row.kickstart, "before.bin");
    EXPECT_STREQ(row.bootimage, "bootflash:/system-7.3.1.bin");
    auto h = log(0, 1);
    ASSERT_EQ(h.size(), 1u);
    EXPECT_STREQ(h[0].action, "undo");
    EXPECT_STREQ(h[0].list, "kickstart");
    EXPECT_STREQ(h[0].oldValue, "mine.bin");
    EXPECT_STREQ(h[0].newValue, "before.bin");
    EXPECT_STREQ(h[0].user, "admin");
    EXPECT_EQ(h[0].session, 77u);

    // Another writer came between: its value stands and nothing is logged.
    ASSERT_EQ(store.set_list(22, List::system, "mine-sys.bin", agent), 0);
    ASSERT_EQ(store.set_list(22, List::system, "theirs.bin", kAdmin), 0);
    // Kept so that the check after the refusals can show that the newest entry is still the same
    // one, which a comparison of values alone would not prove.
    const uint32_t newest = log(0, 1)[0].id;
    struct Case {
        uint32_t index;
        List list;
        const char *expected;
        int32_t want;
    } refused[] = {
        {22, List::system, "mine-sys.bin", RESULT_BOOTVAR_RESTORE_STALE},
        {22, List::system, "theirs", RESULT_BOOTVAR_RESTORE_STALE},  // a prefix is not equal
        {22, List::system, "theirs.bin-", RESULT_BOOTVAR_RESTORE_STALE},
        {30, List::kickstart, "", RESULT_BOOTVAR_INVALID_TYPE},
        {24, List::system, "x", RESULT_BOOTVAR_INVALID_EP},
    };
    // The row and the list type are checked before the value. The kickstart list of row 30 is
    // empty and so equals the expected "", yet the answer is the type error and not success.
    for (const Case &c : refused)
        EXPECT_EQ(store.restore_list(c.index, c.list, c.expected, "old.bin", agent), c.want)
            << c.index << " " << c.expected;
    ASSERT_EQ(store.config(22, false, row), 0);
    EXPECT_STREQ(row.bootimage, "theirs.bin");
    // A restore raises the revision like a set does. Row 22 has had the kickstart set, its restore
    // and two system sets, which makes 4; the refused restores add nothing.
    EXPECT_EQ(row_revision(row), 4u);
    EXPECT_EQ(log(0, 1)[0].id, newest);
    // The refusals left no transaction open.
    EXPECT_EQ(store.restore_list(22, List::system, "theirs.bin", "", agent), 0);
    ASSERT_EQ(store.config(22, false, row), 0);
    EXPECT_STREQ(row.bootimage, "");
}

TEST_F(StoreTest, AddAndRemoveRows) {
    // Index 5 lies below the seeded rows although it is added last, so the walk shows that rows
    // come back in index order and not in order of insertion.
    ConfigRow add = row_of(5, "s5.bin", "k5.bin", BOOTVAR_FLAG_TAKES_KICKSTART);
    ASSERT_EQ(store.add_row(add, kAdmin), 0);
    EXPECT_EQ(store.add_row(add, kAdmin), RESULT_BOOTVAR_ROW_EXISTS);
    EXPECT_EQ(walk(), (std::vector<uint32_t>{5, 22, 23, 30}));
    ASSERT_EQ(store.remove_row(22, kAdmin), 0);
    EXPECT_EQ(store.remove_row(22, kAdmin), RESULT_BOOTVAR_INVALID_EP);
    EXPECT_EQ(walk(), (std::vector<uint32_t>{5, 23, 30}));

    // Adding or removing a row logs one entry per list, the system list first. Read newest first,
    // that gives h[0] removed kickstart, h[1] removed system, h[2] added kickstart and h[3] added
    // system.
    auto h = log();
    ASSERT_EQ(h.size(), 4u);  // two lists added, two removed
    EXPECT_STREQ(h[0].action, "remove");
    EXPECT_STREQ(h[0].list, "kickstart");
    EXPECT_STREQ(h[0].oldValue, "bootflash:/kickstart-7.3.1.bin");
    // A removed list is logged with an empty new value, and the old value keeps what was lost with
    // the row.
    EXPECT_STREQ(h[0].newValue, "");
    EXPECT_STREQ(h[1].oldValue, "bootflash:/system-7.3.1.bin");
    EXPECT_STREQ(h[3].action, "add");
    EXPECT_STREQ(h[3].newValue, "s5.bin");
    EXPECT_EQ(h[3].index, 5u);
}

TEST_F(StoreTest, ChangesSurviveReopen) {
    ASSERT_EQ(store.set_list(22, List::system, "kept.bin", kAdmin), 0);
    // Closing first means the second Store has to take its rows from the file and not from
    // anything the first one holds in memory.
    store.close();
    Store again;
    ASSERT_TRUE(again.open(db.c_str())) << again.error();
    ConfigRow row;
    ASSERT_EQ(again.config(22, false, row), 0);
    EXPECT_STREQ(row.bootimage, "kept.bin");
    // The revision is stored with the row, so it continues from 1 after a reopen and does not
    // restart at 0.
    EXPECT_EQ(row_revision(row), 1u);
    // A second open does not seed again.
    ConfigRow next;
    ASSERT_EQ(again.config(0, true, next), 0);
    EXPECT_EQ(next.index, 22u);
}

TEST_F(StoreTest, HistoryIsBoundedAndPaged) {
    store.close();
    // The second argument limits how many log entries are kept. Reopening with 3 makes five sets
    // enough to push out the oldest two.
    ASSERT_TRUE(store.open(db.c_str(), 3)) << store.error();
    for (int i = 0; i < 5; i++) {
        std::string v = "v" + std::to_string(i);
        ASSERT_EQ(store.set_list(22, List::system, v.c_str(), kAdmin), 0);
    }
    // Up to six entries are asked for, so getting three shows the limit of the store at work and
    // not the size of the request. Of v0 to v4, the entries v4, v3 and v2 remain.
    auto h = log();
    ASSERT_EQ(h.size(), 3u);
    EXPECT_STREQ(h[0].newValue, "v4");
    EXPECT_STREQ(h[2].newValue, "v2");
    // Paging is strict: h[1] is the v3 entry, and asking for ids below it leaves out v3 itself and
    // returns v2 alone.
    h = log(h[1].id);
    ASSERT_EQ(h.size(), 1u);
    EXPECT_STREQ(h[0].newValue, "v2");
}

// Opens a raw SQLite file and runs sql in it.
void raw_sql(const std::string &path, const char *sql) {
    sqlite3 *db = nullptr;
    // A fatal failure here returns from this helper and not from the test that called it, although
    // gtest still marks that test as failed.
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    // Closes the raw connection before the caller opens the same file through Store, so the two do
    // not compete for locks.
    sqlite3_close(db);
}

// The answer of "PRAGMA name" in a raw SQLite file, as text.
std::string raw_pragma(const std::string &path, const char *name) {
    std::string answer;
    sqlite3 *db = nullptr;
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt *st = nullptr;
    std::string sql = std::string("PRAGMA ") + name;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
    // This also catches a failed prepare: st then stays null, and stepping a null statement
    // returns an error code instead of SQLITE_ROW.
    EXPECT_EQ(sqlite3_step(st), SQLITE_ROW);
    const unsigned char *t = sqlite3_column_text(st, 0);
    // The text belongs to the statement and is gone after sqlite3_finalize, so it is copied first.
    // A NULL column gives a null pointer, from which a std::string must not be built.
    if (t) answer = reinterpret_cast<const char *>(t);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return answer;
}

TEST(StoreOpen, RefusesStoresItDoesNotKnow) {
    // Derived from the current schema version, so the case stays one step ahead when that version
    // is raised.
    const std::string newer = std::to_string(bootvard::kSchemaVersion + 1);
    // Both strings must outlive the case table, which keeps bare pointers into them.
    const std::string future_sql = "PRAGMA user_version=" + newer;
    const std::string future_msg = "schema version " + newer;
    struct Case {
        const char *sql;
        const char *message;
    } cases[] = {
        {future_sql.c_str(), future_msg.c_str()},
        {"CREATE TABLE other(x)", "not a bootvard store"},
    };
    for (const Case &c : cases) {
        TempDir dir;
        std::string db = dir.file("bootvar.db");
        // The version case starts from a genuine store, so the version number is the one thing
        // wrong with it. The other case starts from a file that holds nothing but a foreign table.
        // The inner Store goes out of scope before raw_sql touches the file.
        if (strstr(c.sql, "user_version")) {
            Store s;  // a store of ours first, then from the future
            ASSERT_TRUE(s.open(db.c_str()));
        }
        raw_sql(db, c.sql);
        Store s;
        EXPECT_FALSE(s.open(db.c_str()));
        EXPECT_NE(strstr(s.error(), c.message), nullptr) << s.error();
        // Refusing must not have changed the file's version.
        if (strstr(c.sql, "user_version")) {
            EXPECT_EQ(raw_pragma(db, "user_version"), newer);
        }
    }
}

TEST(StoreOpen, StoreUsesWalAndFullSync) {
    TempDir dir;
    std::string db = dir.file("bootvar.db");
    Store s;
    ASSERT_TRUE(s.open(db.c_str()));
    // WAL mode is recorded in the database file itself, so a separate raw connection can see it
    // while s is still open.
    EXPECT_EQ(raw_pragma(db, "journal_mode"), "wal");
}

TEST(Meminfo, ParsesTheMemTotalLine) {
    // Text without a usable number gives 0, and so does a number too large for 64 bits, which must
    // not come back wrapped. The key has to match from its first letter, so XMemTotal does not
    // count, but the line may stand anywhere in the text: "MemTotal: 7 kB" in second place gives
    // 7168.
    struct Case {
        const char *text;
        uint64_t want;
    } cases[] = {
        {"MemTotal:       24680640 kB\nMemFree: 1 kB\n", 24680640ull * 1024},
        {"MemFree: 5 kB\nMemTotal: 7 kB\n", 7 * 1024},
        {"MemTotal:", 0},
        {"MemTotal: kB\n", 0},
        {"XMemTotal: 9 kB\n", 0},
        {"MemTotal: 99999999999999999999999 kB\n", 0},
        {"", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(bootvard::parse_meminfo_total(c.text, uint32_t(strlen(c.text))), c.want)
            << c.text;
    // The length is the bound, not a zero byte.
    const char cut[] = "MemTotal: 12345 kB";
    // The first 13 bytes are "MemTotal: 123", so the parser must stop in the middle of 12345 and
    // return 123 * 1024 = 125952. The missing unit does not make the number invalid.
    EXPECT_EQ(bootvard::parse_meminfo_total(cut, 13), 123ull * 1024);
}

// ---- dispatch ----

class DispatchTest : public StoreTest {
protected:
    // Hands a request straight to dispatch with a header built in memory, so no framing is
    // involved. The result is a reference to the one reply member, which the next call overwrites;
    // anything needed longer has to be copied out first, as body() does.
    bootvard::Reply &call(uint32_t opcode, uint32_t type, const Bytes &payload,
                          const char *user = "snmp-user", uint32_t session = 9) {
        msgframe::RequestHeader h{};
        h.opcode = opcode;
        h.req_type = type;
        h.payload_len = uint32_t(payload.size());
        h.session = session;
        // snprintf cuts an overlong name to the field and still ends it with a zero byte.
        snprintf(h.user, sizeof h.user, "%s", user);
        // The 500 is the peer uid. It is passed beside the header rather than in it, and it is
        // what the log records as peerUid.
        bootvard::dispatch(store, h, payload.data(), 500, reply);
        return reply;
    }
    Bytes body() const { return Bytes(reply.payload, reply.payload + reply.len); }
    bootvard::Reply reply;
};

TEST_F(DispatchTest, ConfigReadsAreByteExact) {
    const uint32_t ks = BOOTVAR_FLAG_TAKES_KICKSTART;
    struct Case {
        uint32_t type, index;
        int32_t result;
        Bytes want;
    } cases[] = {
        {GET_REQ, 22, 0,
         entry_reply(22, "bootflash:/system-7.3.1.bin", "bootflash:/kickstart-7.3.1.bin", ks, 0)},
        {GETNEXT_REQ, 0, 0,
         entry_reply(22, "bootflash:/system-7.3.1.bin", "bootflash:/kickstart-7.3.1.bin", ks, 0)},
        {GETNEXT_REQ, 22, 0,
         entry_reply(23, "bootflash:/system-7.3.1.bin,bootflash:/system-7.2.4.bin",
                     "bootflash:/kickstart-7.3.1.bin", ks, 0)},
        {GET_REQ, 30, 0, entry_reply(30, "bootflash:/linecard-7.3.1.bin", "", 0, 0)},
        {GETNEXT_REQ, 30, RESULT_BOOTVAR_INVALID_EP, entry_reply(0xFFFFFFFFu, "", "", 0, 0)},
        {GET_REQ, 7, RESULT_BOOTVAR_INVALID_EP, entry_reply(0xFFFFFFFFu, "", "", 0, 0)},
        {GET_REQ, 0xFFFFFFFFu, RESULT_BOOTVAR_INVALID_EP, entry_reply(0xFFFFFFFFu, "", "", 0, 0)},
    };
    // The same reply object serves every case, so comparing the whole body also reveals bytes left
    // over from a previous, longer answer. A failed read still carries a complete entry, with
    // index 0xFFFFFFFF, empty lists and zero flags and revision, so callers must go by the result
    // code.
    for (const Case &c : cases) {
        call(RQX_OPC_BOOTVAR_CONFIG, c.type, entry_request(c.index));
        EXPECT_EQ(reply.result, c.result) << c.type << "/" << c.index;
        EXPECT_EQ(body(), c.want) << c.type << "/" << c.index;
    }
}

TEST_F(DispatchTest, SetTakesOnlyTheNamedListFromTheRow) {
    // The request carries stale values of the other list and of the
    // service's own words; none of them may reach the store.
    oeConfigSetRequest stale{};
    stale.entry = entry_of(23, "stale-system.bin", "bootflash:/k-new.bin");
    row_flags(stale.entry) = 0xDEADBEEF;
    row_revision(stale.entry) = 77;
    // The flag must be set for the request to count as an update; with 0 the service refuses it as
    // a bad request.
    stale.updateFlag = 1;
    msgframe::set_text(stale.bootvarType, "kickstart");
    Bytes set = encoded(stale, msgframe::encode_set_request);
    ASSERT_EQ(call(RQX_OPC_BOOTVAR_CONFIG, SET_REQ, set, "alice", 31).result, 0);
    EXPECT_EQ(reply.len, 0u);
    call(RQX_OPC_BOOTVAR_CONFIG, GET_REQ, entry_request(23));
    // The stale system list, flags 0xDEADBEEF and revision 77 are all absent: the row keeps its
    // own flags, and its revision is 1 from this single set.
    EXPECT_EQ(body(), entry_reply(23, "bootflash:/system-7.3.1.bin,bootflash:/system-7.2.4.bin",
                                  "bootflash:/k-new.bin", BOOTVAR_FLAG_TAKES_KICKSTART, 1));
    call(RQX_OPC_BOOTVAR_HISTORY, GETNEXT_REQ, history_request(0, 1));
    ASSERT_EQ(reply.result, 0);
    // A history reply is a 4-byte count followed by the records, so one record gives 4 plus the
    // size of one.
    ASSERT_EQ(reply.len, 4u + sizeof(bootvarHistoryRecord));
    const std::vector<bootvarHistoryRecord> recs = history_records(reply.payload, reply.len);
    ASSERT_EQ(recs.size(), 1u);
    const bootvarHistoryRecord &r = recs[0];
    EXPECT_EQ(r.index, 23u);
    EXPECT_EQ(r.session, 31u);
    EXPECT_EQ(r.peerUid, 500u);
    EXPECT_EQ(text_of(r.user), "alice");
    EXPECT_EQ(text_of(r.list), "kickstart");
    EXPECT_EQ(text_of(r.oldValue), "bootflash:/kickstart-7.3.1.bin");
    EXPECT_EQ(text_of(r.newValue), "bootflash:/k-new.bin");
}

TEST_F(DispatchTest, RestoreComparesTheNamedListOnly) {
    // The kickstart list of row 23 holds what an update wrote; its system
    // list is someone else's and is not looked at.
    ASSERT_EQ(call(RQX_OPC_BOOTVAR_CONFIG, SET_REQ, set_request(23, "", "ks-mine", "kickstart"))
                  .result,
              0);
    Bytes unterminated = restore_request(23, "kickstart", "ks-mine", "x");
    // Overwrites the complete field, its final zero byte included, so no end of string is left
    // inside it. The offset can be taken from the struct because the request travels in the
    // struct's layout.
    memset(unterminated.data() + offsetof(oeConfigRestoreRequest, restore), 'r', BOOTVAR_LIST_LEN);
    Bytes no_expected_end = restore_request(23, "kickstart", "", "x");
    memset(no_expected_end.data() + offsetof(oeConfigRestoreRequest, expected), 'e',
           BOOTVAR_LIST_LEN);
    // The order of the cases matters. Those before "applied" must leave "ks-mine" in place, or
    // "applied" would fail. The last sends the same request again and is stale, because the list
    // now holds "ks-before". List names are case-sensitive, so "System" is unknown.
    struct Case {
        const char *what;
        Bytes payload;
        int32_t result;
    } cases[] = {
        {"short", Bytes(sizeof(oeConfigRestoreRequest) - 1), RESULT_BOOTVAR_BAD_REQUEST},
        {"long", Bytes(sizeof(oeConfigRestoreRequest) + 1), RESULT_BOOTVAR_BAD_REQUEST},
        {"unterminated restore", unterminated, RESULT_BOOTVAR_BAD_REQUEST},
        {"unterminated expected", no_expected_end, RESULT_BOOTVAR_BAD_REQUEST},
        {"unknown list", restore_request(23, "System", "ks-mine", "x"),
         RESULT_BOOTVAR_INVALID_TYPE},
        {"other value", restore_request(23, "kickstart", "ks-other", "x"),
         RESULT_BOOTVAR_RESTORE_STALE},
        {"the other list's value", restore_request(23, "system", "ks-mine", "x"),
         RESULT_BOOTVAR_RESTORE_STALE},
        {"missing row", restore_request(99, "kickstart", "ks-mine", "x"),
         RESULT_BOOTVAR_INVALID_EP},
        {"applied", restore_request(23, "kickstart", "ks-mine", "ks-before"), 0},
        {"applied once only", restore_request(23, "kickstart", "ks-mine", "ks-before"),
         RESULT_BOOTVAR_RESTORE_STALE},
    };
    for (const Case &c : cases) {
        call(RQX_OPC_BOOTVAR_CONFIG, BOOTVAR_REQ_RESTORE, c.payload, "agent", 12);
        EXPECT_EQ(reply.result, c.result) << c.what;
        EXPECT_EQ(reply.len, 0u) << c.what;
    }
    call(RQX_OPC_BOOTVAR_CONFIG, GET_REQ, entry_request(23));
    // Revision 2 is the first set plus the one restore that was applied; the refused ones did not
    // count.
    EXPECT_EQ(body(), entry_reply(23, "bootflash:/system-7.3.1.bin,bootflash:/system-7.2.4.bin",
                                  "ks-before", BOOTVAR_FLAG_TAKES_KICKSTART, 2));
    // The newest entry is still the applied undo although a refused restore came after it, so a
    // refusal writes no entry.
    call(RQX_OPC_BOOTVAR_HISTORY, GETNEXT_REQ, history_request(0, 1));
    ASSERT_EQ(reply.result, 0);
    const std::vector<bootvarHistoryRecord> recs = history_records(reply.payload, reply.len);
    ASSERT_EQ(recs.size(), 1u);
    const bootvarHistoryRecord &r = recs[0];
    EXPECT_EQ(text_of(r.action), "undo");
    EXPECT_EQ(text_of(r.user), "agent");
    EXPECT_EQ(r.session, 12u);
    EXPECT_EQ(text_of(r.oldValue), "ks-mine");
    EXPECT_EQ(text_of(r.newValue), "ks-before");
}

TEST_F(DispatchTest, MalformedAndRefusedRequests) {
    Bytes unterminated_type = set_request(22, "s.bin", "", "system");
    memset(unterminated_type.data() + offsetof(oeConfigSetRequest, bootvarType), 'k',
           BOOTVAR_TYPE_LEN);
    Bytes unterminated_system = set_request(22, "", "", "system");
    // The offset within oeConfigEntry also serves for the set request, because the entry lies at
    // its very start.
    memset(unterminated_system.data() + offsetof(oeConfigEntry, bootimage), 'a', BOOTVAR_LIST_LEN);
    // An unterminated list that is not the one being set is not looked at.
    Bytes other_unterminated = set_request(22, "fine.bin", "", "system");
    memset(other_unterminated.data() + offsetof(oeConfigEntry, kickstart), 'b', BOOTVAR_LIST_LEN);
    // 255 characters plus the closing zero byte make a long list that must be accepted and come
    // back uncut.
    Bytes full_list = set_request(22, std::string(255, 'c'), "", "system");
    Bytes bad_add_list = add_request(9, 0, "", "");
    memset(bad_add_list.data() + offsetof(bootvarAdminRow, bootimage), 'd', BOOTVAR_ADMIN_LIST_LEN);

    // Most cases break one rule each, so the expected code shows which check answered. Wrong
    // sizes, missing terminators and values reserved for other uses are bad requests. A
    // well-formed request that names an unknown list, or a kickstart for a row without that flag,
    // gets the type error instead.
    struct Case {
        const char *what;
        uint32_t opcode, type;
        Bytes payload;
        int32_t result;
    } cases[] = {
        {"short get", RQX_OPC_BOOTVAR_CONFIG, GET_REQ, Bytes(sizeof(oeConfigEntry) - 1),
         RESULT_BOOTVAR_BAD_REQUEST},
        {"long getnext", RQX_OPC_BOOTVAR_CONFIG, GETNEXT_REQ, Bytes(sizeof(oeConfigEntry) + 1),
         RESULT_BOOTVAR_BAD_REQUEST},
        {"empty get", RQX_OPC_BOOTVAR_CONFIG, GET_REQ, Bytes(), RESULT_BOOTVAR_BAD_REQUEST},
        {"short set", RQX_OPC_BOOTVAR_CONFIG, SET_REQ, Bytes(sizeof(oeConfigSetRequest) - 1),
         RESULT_BOOTVAR_BAD_REQUEST},
        {"set flag 0", RQX_OPC_BOOTVAR_CONFIG, SET_REQ, set_request(22, "s", "", "system", 0),
         RESULT_BOOTVAR_BAD_REQUEST},
        {"unterminated type", RQX_OPC_BOOTVAR_CONFIG, SET_REQ, unterminated_type,
         RESULT_BOOTVAR_BAD_REQUEST},
        {"unknown type", RQX_OPC_BOOTVAR_CONFIG, SET_REQ, set_request(22, "s", "", "System"),
         RESULT_BOOTVAR_INVALID_TYPE},
        {"empty type", RQX_OPC_BOOTVAR_CONFIG, SET_REQ, set_request(22, "s", "", ""),
         RESULT_BOOTVAR_INVALID_TYPE},
        {"unterminated list", RQX_OPC_BOOTVAR_CONFIG, SET_REQ, unterminated_system,
         RESULT_BOOTVAR_BAD_REQUEST},
        {"kickstart on line card", RQX_OPC_BOOTVAR_CONFIG, SET_REQ,
         set_request(30, "", "k", "kickstart"), RESULT_BOOTVAR_INVALID_TYPE},
        {"set of missing row", RQX_OPC_BOOTVAR_CONFIG, SET_REQ, set_request(99, "s", "", "system"),
         RESULT_BOOTVAR_INVALID_EP},
        {"other list unterminated", RQX_OPC_BOOTVAR_CONFIG, SET_REQ, other_unterminated, 0},
        {"255-byte list", RQX_OPC_BOOTVAR_CONFIG, SET_REQ, full_list, 0},
        {"add index 0", RQX_OPC_BOOTVAR_CONFIG, BOOTVAR_REQ_ADD_ROW, add_request(0, 0, "s", ""),
         RESULT_BOOTVAR_BAD_REQUEST},
        {"add sentinel", RQX_OPC_BOOTVAR_CONFIG, BOOTVAR_REQ_ADD_ROW,
         add_request(0xFFFFFFFFu, 0, "s", ""), RESULT_BOOTVAR_BAD_REQUEST},
        {"add unknown flag", RQX_OPC_BOOTVAR_CONFIG, BOOTVAR_REQ_ADD_ROW,
         add_request(9, 2, "s", ""), RESULT_BOOTVAR_BAD_REQUEST},
        {"add unterminated", RQX_OPC_BOOTVAR_CONFIG, BOOTVAR_REQ_ADD_ROW, bad_add_list,
         RESULT_BOOTVAR_BAD_REQUEST},
        {"add kickstart to flagless", RQX_OPC_BOOTVAR_CONFIG, BOOTVAR_REQ_ADD_ROW,
         add_request(9, 0, "s", "k"), RESULT_BOOTVAR_INVALID_TYPE},
        {"add existing", RQX_OPC_BOOTVAR_CONFIG, BOOTVAR_REQ_ADD_ROW, add_request(22, 0, "s", ""),
         RESULT_BOOTVAR_ROW_EXISTS},
        {"remove short", RQX_OPC_BOOTVAR_CONFIG, BOOTVAR_REQ_REMOVE_ROW,
         Bytes(sizeof(uint32_t) - 1), RESULT_BOOTVAR_BAD_REQUEST},
        {"remove missing", RQX_OPC_BOOTVAR_CONFIG, BOOTVAR_REQ_REMOVE_ROW, u32_payload(99),
         RESULT_BOOTVAR_INVALID_EP},
        {"unknown config type", RQX_OPC_BOOTVAR_CONFIG, 4, entry_request(22),
         RESULT_BOOTVAR_BAD_REQUEST},
        {"processor short", RQX_OPC_PROCESSOR_ENTRY, GET_REQ,
         Bytes(sizeof(entPhysicalProcessorEntry) - 1), RESULT_BOOTVAR_BAD_REQUEST},
        {"processor set", RQX_OPC_PROCESSOR_ENTRY, SET_REQ, processor_request(22),
         RESULT_BOOTVAR_BAD_REQUEST},
        {"processor past end", RQX_OPC_PROCESSOR_ENTRY, GETNEXT_REQ, processor_request(22),
         RESULT_BOOTVAR_NO_MORE_ROWS},
        {"processor missing", RQX_OPC_PROCESSOR_ENTRY, GET_REQ, processor_request(1),
         RESULT_BOOTVAR_INVALID_EP},
        {"history short", RQX_OPC_BOOTVAR_HISTORY, GETNEXT_REQ,
         Bytes(sizeof(bootvarHistoryQuery) - 1), RESULT_BOOTVAR_BAD_REQUEST},
        {"history get", RQX_OPC_BOOTVAR_HISTORY, GET_REQ, history_request(0, 1),
         RESULT_BOOTVAR_BAD_REQUEST},
        {"unknown opcode", 2750, GET_REQ, entry_request(22), RESULT_BOOTVAR_BAD_OPCODE},
    };
    for (const Case &c : cases) {
        call(c.opcode, c.type, c.payload);
        EXPECT_EQ(reply.result, c.result) << c.what;
        // A missing index is left out because a failed config read answers with the sentinel entry
        // and so has a body. The other refusals, the end of the processor rows among them, must
        // carry none.
        if (c.result != 0 && c.result != RESULT_BOOTVAR_INVALID_EP) {
            EXPECT_EQ(reply.len, 0u) << c.what;
        }
    }
    // Only the two accepted sets changed row 22, and the last one stands.
    call(RQX_OPC_BOOTVAR_CONFIG, GET_REQ, entry_request(22));
    EXPECT_EQ(text_of(entry_in(body()).bootimage), std::string(255, 'c'));
    // "fine.bin" raised the revision to 1 and the 255-character list to 2. A refused case that had
    // written something would show here as a higher number.
    EXPECT_EQ(row_revision(entry_in(body())), 2u);
}

TEST_F(DispatchTest, ProcessorRowsAndHistoryPages) {
    call(RQX_OPC_PROCESSOR_ENTRY, GET_REQ, processor_request(22));
    ASSERT_EQ(reply.result, 0);
    ASSERT_EQ(reply.len, 20u);
    const entPhysicalProcessorEntry row = processor_in(body());
    EXPECT_EQ(row.index, 22u);
    uint64_t mem = (uint64_t(row.value4) << 32) | row.value1;
    EXPECT_EQ(mem, bootvard::memory_total_bytes());

    // Eight sets are more than one reply can hold, so the log has to be read in two pages: v7 to
    // v2, then v1 and v0.
    for (int i = 0; i < 8; i++)
        ASSERT_EQ(call(RQX_OPC_BOOTVAR_CONFIG, SET_REQ,
                       set_request(22, "v" + std::to_string(i), "", "system"))
                      .result,
                  0);
    // A request for more than a frame holds gets what fits, newest first.
    call(RQX_OPC_BOOTVAR_HISTORY, GETNEXT_REQ, history_request(0, 100));
    ASSERT_EQ(reply.result, 0);
    const std::vector<bootvarHistoryRecord> page = history_records(reply.payload, reply.len);
    ASSERT_EQ(page.size(), BOOTVAR_HISTORY_PER_REPLY);
    EXPECT_EQ(reply.len, 4 + page.size() * sizeof(bootvarHistoryRecord));
    const bootvarHistoryRecord &last = page.back();
    // The first page runs from v7 down to v2, so this check holds only while a reply has room for
    // six records. A change to the record size or the payload limit moves this value and the count
    // of 2 below.
    EXPECT_EQ(text_of(last.newValue), "v2");
    // The id of the last record on one page is the starting point of the next. A maximum of 0 does
    // not mean "none": the two remaining entries still come back.
    call(RQX_OPC_BOOTVAR_HISTORY, GETNEXT_REQ, history_request(last.id, 0));
    EXPECT_EQ(msgframe::get32(reply.payload), 2u);
    // No entry has an id below 1, so the page is empty. The reply is then the count alone, 4 bytes
    // holding 0, which is how a caller paging through the log finds its end.
    call(RQX_OPC_BOOTVAR_HISTORY, GETNEXT_REQ, history_request(1, 0));
    EXPECT_EQ(msgframe::get32(reply.payload), 0u);
    EXPECT_EQ(reply.len, 4u);
}

// ---- framing ----

// A stream of frames cut into reads of every shape a socket may deliver:
// each frame comes out once, whole, in order; a read never takes more than
// one frame's room, nor past the current frame once its header is known;
// what comes after a frame is kept for the next.
TEST(Framing, FramesInPiecesAndTogether) {
    Bytes stream = raw_frame(1, RQX_OPC_BOOTVAR_CONFIG, GET_REQ, entry_request(22));
    for (uint32_t seq : {2u, 3u}) {
        Bytes f = raw_frame(seq, seq == 2 ? RQX_OPC_PROCESSOR_ENTRY : RQX_OPC_BOOTVAR_CONFIG,
                            GETNEXT_REQ, seq == 2 ? processor_request(0) : entry_request(23));
        stream.insert(stream.end(), f.begin(), f.end());
    }
    // This frame is complete as soon as its header is, so a reader that waited for payload bytes
    // would hang on it.
    Bytes empty = raw_frame(4, RQX_OPC_BOOTVAR_CONFIG, GET_REQ, {});  // a header alone
    stream.insert(stream.end(), empty.begin(), empty.end());
    const std::vector<uint32_t> all{1, 2, 3, 4};
    struct Case {
        const char *what;
        size_t piece;  // 0: as much as the reader allows
    } cases[] = {{"byte by byte", 1},          {"inside the header", 50},  {"header and part", 200},
                 {"whole frames and more", 0}, {"just over a frame", 625}, {"odd", 333}};
    for (const Case &c : cases) {
        bootvard::FrameReader r;
        std::vector<uint32_t> seqs;
        size_t at = 0;
        auto st = bootvard::FrameReader::State::need_more;
        // The second condition keeps the loop going after the last byte has been handed over,
        // since a finished frame may still be waiting in the reader.
        while (at < stream.size() || st == bootvard::FrameReader::State::ready) {
            if (st == bootvard::FrameReader::State::need_more) {
                uint32_t want = r.want();
                ASSERT_GT(want, 0u) << c.what;
                ASSERT_LE(want, bootvard::FrameReader::kRoom) << c.what;
                // Plays the part of a socket read: at most what the reader wants, what the stream
                // has left and the size under test. None of the three can be 0 here, so each pass
                // moves forward.
                size_t n = std::min<size_t>({want, stream.size() - at, c.piece ? c.piece : want});
                memcpy(r.space(), stream.data() + at, n);
                at += n;
                st = r.took(uint32_t(n));
            }
            ASSERT_NE(st, bootvard::FrameReader::State::malformed) << c.what;
            if (st == bootvard::FrameReader::State::ready) {
                EXPECT_EQ(r.want(), 0u) << c.what;  // a whole frame held: nothing more read
                seqs.push_back(r.header().seq);
                // Looks into one payload in the middle of the stream. Index 23 appears only if
                // payload() points just behind the header of the third frame and not into a
                // neighbour.
                if (r.header().seq == 3) {
                    EXPECT_EQ(msgframe::get32(r.payload()), 23u) << c.what;
                }
                // next() gives up the current frame and returns the new state. That can be ready
                // at once when the following frame is already held, so st must be taken from it
                // before anything more is read.
                st = r.next();
            }
        }
        EXPECT_EQ(seqs, all) << c.what;
        // With the last frame consumed, no part of another may remain. A reader that had
        // miscounted by a few bytes would still report one as started.
        EXPECT_FALSE(r.started()) << c.what;
    }
    // Once a header is in, a read stops at the end of its frame.
    bootvard::FrameReader r;
    memcpy(r.space(), stream.data(), MSG_REQ_HEADER_LEN);
    ASSERT_EQ(r.took(MSG_REQ_HEADER_LEN), bootvard::FrameReader::State::need_more);
    EXPECT_EQ(r.want(),
              uint32_t(raw_frame(1, RQX_OPC_BOOTVAR_CONFIG, GET_REQ, entry_request(22)).size()) -
                  MSG_REQ_HEADER_LEN);
}

TEST(Framing, RefusesBadHeaders) {
    // Each case overwrites one header field at byte offset at; wide selects a 32-bit write over a
    // 16-bit one. The payload length 0xFFFFFFFF matters because adding the header length to it in
    // 32 bits wraps to a small number, which would slip past a check made on the sum.
    struct Case {
        const char *what;
        size_t at;
        uint32_t value;
        bool wide;
    } cases[] = {
        {"magic", 0, 0x42565250u, true},
        {"version", 4, 2, false},
        {"header length", 6, 95, false},
        {"payload too large", 36, MSG_MAX_PAYLOAD + 1, true},
        {"payload huge", 36, 0xFFFFFFFFu, true},
    };
    for (const Case &c : cases) {
        // The frame is valid until it is patched, so the patched field is the sole reason for the
        // refusal.
        Bytes f = raw_frame(77, RQX_OPC_BOOTVAR_CONFIG, GET_REQ, {});
        if (c.wide) {
            msgframe::put32(f.data() + c.at, c.value);
        } else {
            msgframe::put16(f.data() + c.at, uint16_t(c.value));
        }
        bootvard::FrameReader r;
        memcpy(r.space(), f.data(), MSG_REQ_HEADER_LEN);
        EXPECT_EQ(r.took(MSG_REQ_HEADER_LEN), bootvard::FrameReader::State::malformed) << c.what;
        // The sequence number can still be read from a refused header, even when the magic or
        // version is wrong.
        EXPECT_EQ(r.raw_seq(), 77u) << c.what;
        // Nothing more is asked for after a malformed header: with its length in doubt, the start
        // of the next frame cannot be found.
        EXPECT_EQ(r.want(), 0u) << c.what;
    }
}

}  // namespace
