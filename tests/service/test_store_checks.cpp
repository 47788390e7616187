// Unit tests of the store's own settings, its all-or-nothing import and
// the ';' refusal, and of the per-connection import in dispatch.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "dispatch.h"
#include "platform/result_codes.h"
#include "store.h"
#include "test_util.h"

using namespace bvtest;
using bootvard::Caller;
using bootvard::ConfigRow;
using bootvard::List;
using bootvard::Reply;
using bootvard::Session;
using bootvard::Store;

namespace {

const Caller kAdmin{"admin", 7, 1000};

ConfigRow row(uint32_t index, const char *system, const char *kickstart) {
    ConfigRow r{};
    r.index = index;
    row_flags(r) = kickstart ? BOOTVAR_FLAG_TAKES_KICKSTART : 0;
    snprintf(r.bootimage, sizeof r.bootimage, "%s", system);
    if (kickstart) snprintf(r.kickstart, sizeof r.kickstart, "%s", kickstart);
    return r;
}

uint32_t rows_between(Store &s, uint32_t first, uint32_t last) {
    uint32_t n = 0;
    ConfigRow r;
    for (uint32_t at = first - 1; s.config(at, true, r) == 0 && r.index <= last; at = r.index) n++;
    return n;
}

// The connection that commits is the one asked: FULL (2) makes every
// COMMIT sync the log; NORMAL (1) would lose acknowledged sets on power loss.
TEST(StoreSettings, OwnConnectionSyncsEveryCommitInWal) {
    TempDir dir;
    Store s;
    ASSERT_TRUE(s.open(dir.file("bootvar.db").c_str())) << s.error();
    EXPECT_TRUE(s.created());
    EXPECT_EQ(s.pragma_int("synchronous"), 2);
    EXPECT_EQ(s.pragma_int("busy_timeout"), bootvard::kBusyTimeoutMs);
    s.close();
    ASSERT_TRUE(s.open(dir.file("bootvar.db").c_str())) << s.error();
    EXPECT_FALSE(s.created());
    EXPECT_EQ(s.pragma_int("synchronous"), 2);
}

// A start that died while creating the store left its side file behind:
// the next start replaces it and creates the store whole; nothing of the
// side file stays.
TEST(StoreCreate, MadeWholeUnderASideNameThenPutInPlace) {
    TempDir dir;
    const std::string db = dir.file("bootvar.db");
    for (const char *left : {"bootvar.db.new", "bootvar.db.new-wal"}) {
        FILE *f = fopen(dir.file(left).c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs("half made", f);
        fclose(f);
    }
    Store s;
    ASSERT_TRUE(s.open(db.c_str())) << s.error();
    EXPECT_TRUE(s.created());
    ConfigRow r;
    EXPECT_EQ(s.config(30, false, r), 0);
    for (const char *gone : {"bootvar.db.new", "bootvar.db.new-wal", "bootvar.db.new-shm"})
        EXPECT_NE(access(dir.file(gone).c_str(), F_OK), 0) << gone;
    struct stat sb;
    ASSERT_EQ(stat(db.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_nlink, 1u);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
}

TEST(StoreImport, AllRowsOrNone) {
    TempDir dir;
    Store s;
    ASSERT_TRUE(s.open(dir.file("bootvar.db").c_str())) << s.error();
    const ConfigRow ok[] = {row(100, "a", "ka"), row(101, "b", nullptr), row(102, "c", "kc")};
    uint32_t existing = 99;
    ASSERT_EQ(s.import_rows(ok, 3, kAdmin, &existing), 0);
    EXPECT_EQ(rows_between(s, 100, 102), 3u);
    // One row that exists, last: none of the others is stored.
    const ConfigRow clash[] = {row(200, "a", nullptr), row(201, "b", nullptr),
                               row(101, "again", nullptr)};
    EXPECT_EQ(s.import_rows(clash, 3, kAdmin, &existing), int32_t(RESULT_BOOTVAR_ROW_EXISTS));
    EXPECT_EQ(existing, 101u);
    EXPECT_EQ(rows_between(s, 200, 201), 0u);
    // A ';' in any kickstart list refuses the whole import.
    const ConfigRow semi[] = {row(300, "a", "k"), row(301, "b", "k1;k2")};
    EXPECT_EQ(s.import_rows(semi, 2, kAdmin, &existing),
              int32_t(RESULT_BOOTVAR_KICKSTART_SEMICOLON));
    EXPECT_EQ(rows_between(s, 300, 301), 0u);
    // The log holds the first import's entries only: 3 system, 2 kickstart.
    bootvarHistoryRecord h[6];
    uint32_t n = 0;
    ASSERT_EQ(s.history(0, 6, h, &n), 0);
    EXPECT_EQ(n, 5u);
}

TEST(StoreSemicolon, EveryWriterRefusesItInAKickstartList) {
    TempDir dir;
    Store s;
    ASSERT_TRUE(s.open(dir.file("bootvar.db").c_str())) << s.error();
    const int32_t refused = int32_t(RESULT_BOOTVAR_KICKSTART_SEMICOLON);
    EXPECT_EQ(s.set_list(22, List::kickstart, "a;b", kAdmin), refused);
    EXPECT_EQ(s.add_row(row(50, "s", ";"), kAdmin), refused);
    // The undo's restore too, even when the list holds what it expects.
    EXPECT_EQ(s.restore_list(22, List::kickstart, "bootflash:/kickstart-7.3.1.bin", "x;y", kAdmin),
              refused);
    ConfigRow r;
    ASSERT_EQ(s.config(22, false, r), 0);
    EXPECT_STREQ(r.kickstart, "bootflash:/kickstart-7.3.1.bin");
    EXPECT_EQ(s.config(50, false, r), int32_t(RESULT_BOOTVAR_INVALID_EP));
    EXPECT_EQ(s.set_list(22, List::system, "a;b", kAdmin), 0);  // system lists may
}

class ImportDispatch : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(store.open(dir.file("bootvar.db").c_str())) << store.error();
    }
    int32_t send(uint32_t type, const Bytes &payload, Session *session, uint32_t uid = 500) {
        msgframe::RequestHeader h{};
        h.opcode = RQX_OPC_BOOTVAR_CONFIG;
        h.req_type = type;
        h.payload_len = uint32_t(payload.size());
        snprintf(h.user, sizeof h.user, "unit");
        bootvard::dispatch(store, h, payload.data(), uid, reply, session);
        return reply.result;
    }
    /* Begins an import of uid on s and sends it n rows from index first, a
     * frame at a time: the first refusal, or 0. */
    int32_t hold(Session &s, uint32_t uid, uint32_t first, uint32_t n) {
        int32_t rc = send(BOOTVAR_REQ_IMPORT_BEGIN, {}, &s, uid);
        for (uint32_t at = 0; rc == 0 && at < n; at += BOOTVAR_IMPORT_ROWS_PER_FRAME) {
            uint32_t k = std::min(BOOTVAR_IMPORT_ROWS_PER_FRAME, n - at);
            rc = send(BOOTVAR_REQ_IMPORT_ROWS, rows(first + at, k), &s, uid);
        }
        return rc;
    }
    static Bytes rows(uint32_t first, uint32_t n) {
        Bytes b;
        for (uint32_t i = 0; i < n; i++) {
            Bytes r = add_request(first + i, 0, "s", "");
            b.insert(b.end(), r.begin(), r.end());
        }
        return b;
    }
    TempDir dir;
    Store store;
    Reply reply;
};

TEST_F(ImportDispatch, HeldPerSessionAndBounded) {
    const int32_t refused = int32_t(RESULT_BOOTVAR_IMPORT_REFUSED);
    // Without a session (a caller that keeps none) nothing is held.
    EXPECT_EQ(send(BOOTVAR_REQ_IMPORT_BEGIN, {}, nullptr), refused);
    Session a, b;
    ASSERT_EQ(send(BOOTVAR_REQ_IMPORT_BEGIN, {}, &a), 0);
    ASSERT_EQ(send(BOOTVAR_REQ_IMPORT_ROWS, rows(400, 7), &a), 0);
    EXPECT_EQ(a.rows.size(), 7u);
    // Frame shapes: none, a part of a row, more than a frame's worth.
    EXPECT_EQ(send(BOOTVAR_REQ_IMPORT_ROWS, rows(500, 8), &b), refused);  // b has no import
    ASSERT_EQ(send(BOOTVAR_REQ_IMPORT_BEGIN, {}, &b), 0);
    EXPECT_EQ(send(BOOTVAR_REQ_IMPORT_ROWS, rows(500, 8), &b), int32_t(RESULT_BOOTVAR_BAD_REQUEST));
    EXPECT_FALSE(b.importing);  // a refusal ends the import
    // The connection ends: the rows go with it.
    a.reset();
    EXPECT_TRUE(a.rows.empty());
    EXPECT_EQ(send(BOOTVAR_REQ_IMPORT_COMMIT, u32_payload(7), &a), refused);
    EXPECT_EQ(rows_between(store, 400, 406), 0u);
    // No more rows than an import may hold.
    ASSERT_EQ(send(BOOTVAR_REQ_IMPORT_BEGIN, {}, &a), 0);
    uint32_t sent = 0;
    int32_t rc = 0;
    while (rc == 0 && sent <= BOOTVAR_IMPORT_MAX_ROWS) {
        rc = send(BOOTVAR_REQ_IMPORT_ROWS, rows(1000 + sent, 7), &a);
        sent += 7;
    }
    EXPECT_EQ(rc, refused);
    EXPECT_GT(sent, BOOTVAR_IMPORT_MAX_ROWS);
    EXPECT_FALSE(a.importing);
    // And a whole one commits.
    ASSERT_EQ(send(BOOTVAR_REQ_IMPORT_BEGIN, {}, &a), 0);
    ASSERT_EQ(send(BOOTVAR_REQ_IMPORT_ROWS, rows(400, 7), &a), 0);
    ASSERT_EQ(send(BOOTVAR_REQ_IMPORT_ROWS, rows(407, 2), &a), 0);
    EXPECT_EQ(send(BOOTVAR_REQ_IMPORT_COMMIT, u32_payload(9), &a), 0);
    EXPECT_EQ(rows_between(store, 400, 408), 9u);
    EXPECT_FALSE(a.importing);
}

/* A user of neither kind that keeps its own share: not root, not this process's. */
uint32_t plain_user(uint32_t k) {
    uint32_t u = 50000 + k;
    return u == geteuid() ? u + 100 : u;
}

// clang-format off
struct StarveCase {
    const char *what;
    std::vector<uint32_t> holders;  /* users holding a full import each, one connection apiece */
    uint32_t uid;                   /* then this user imports */
    uint32_t rows;
    int32_t expect;                 /* the rows' result; 0: the import commits */
};
const uint32_t kFull = BOOTVAR_IMPORT_MAX_ROWS;
const StarveCase kStarveCases[] = {
    {"a user's second import past one import's worth", {plain_user(1)}, plain_user(1), 1,
     int32_t(RESULT_BOOTVAR_IMPORT_USER_FULL)},
    {"root beside two imports of one user", {plain_user(1), plain_user(1)}, 0, 1, 0},
    {"another user beside two imports of one user", {plain_user(1), plain_user(1)}, plain_user(2),
     kFull, 0},
    {"two users fill the shared rows: a third is refused, naming them", {plain_user(1),
     plain_user(2)}, plain_user(3), 1, int32_t(RESULT_BOOTVAR_IMPORT_SHARED_FULL)},
    {"root keeps a whole import beside a full shared pool", {plain_user(1), plain_user(2)}, 0,
     kFull, 0},
    {"the service's account keeps a whole import beside a full shared pool", {plain_user(1),
     plain_user(2)}, uint32_t(geteuid()), kFull, 0},
    /* Run as root, the service's account is root: its one import's worth is taken. */
    {"root beside the service's account and a full pool", {plain_user(1), plain_user(2),
     uint32_t(geteuid())}, 0, kFull, geteuid() == 0 ? int32_t(RESULT_BOOTVAR_IMPORT_USER_FULL) : 0},
};
// clang-format on

TEST_F(ImportDispatch, NoUserStarvesAnother) {
    uint32_t base = 1000000; /* each case's rows apart from every other's */
    for (const StarveCase &c : kStarveCases) {
        SCOPED_TRACE(c.what);
        std::vector<std::unique_ptr<Session>> held;
        for (size_t h = 0; h < c.holders.size(); h++) {
            const uint32_t uid = c.holders[h];
            held.push_back(std::make_unique<Session>());
            // A second import of one user is refused; the others hold theirs.
            bool again = std::find(c.holders.begin(), c.holders.begin() + h, uid) !=
                         c.holders.begin() + h;
            ASSERT_EQ(hold(*held.back(), uid, base + uint32_t(h + 1) * kFull, kFull),
                      again ? int32_t(RESULT_BOOTVAR_IMPORT_USER_FULL) : 0)
                << "holder " << h;
        }
        Session s;
        EXPECT_EQ(hold(s, c.uid, base, c.rows), c.expect);
        if (c.expect == 0) {
            EXPECT_EQ(send(BOOTVAR_REQ_IMPORT_COMMIT, u32_payload(c.rows), &s, c.uid), 0);
            EXPECT_EQ(rows_between(store, base, base + c.rows - 1), c.rows);
        } else {
            EXPECT_FALSE(s.importing) << "a refusal ends the import";
        }
        base += 100000;
    }
}

/* What a connection held comes back when it ends or its import is refused,
 * to its user and to the shared rows: rounds of it never drift. */
TEST_F(ImportDispatch, RowsComeBackWhenTheConnectionEnds) {
    const int32_t user_full = int32_t(RESULT_BOOTVAR_IMPORT_USER_FULL);
    const int32_t shared_full = int32_t(RESULT_BOOTVAR_IMPORT_SHARED_FULL);
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        Session a, b, c, d;
        ASSERT_EQ(hold(a, plain_user(1), 100000, kFull), 0);
        ASSERT_EQ(hold(b, plain_user(2), 200000, kFull), 0);
        EXPECT_EQ(hold(c, plain_user(1), 300000, 1), user_full);
        EXPECT_EQ(hold(d, plain_user(3), 400000, 1), shared_full);
        a.reset();  // its connection ends
        ASSERT_EQ(hold(c, plain_user(1), 300000, kFull), 0);
        EXPECT_EQ(hold(d, plain_user(3), 400000, 1), shared_full);
        // A row given twice refuses c's import, and gives its rows back.
        EXPECT_EQ(send(BOOTVAR_REQ_IMPORT_ROWS, rows(300000, 1), &c, plain_user(1)),
                  int32_t(RESULT_BOOTVAR_IMPORT_REFUSED));
        ASSERT_EQ(hold(d, plain_user(3), 400000, kFull), 0);
    }
}

}  // namespace
