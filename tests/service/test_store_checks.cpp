// Unit tests of the store's own settings, its all-or-nothing import and
// the ';' refusal, and of the per-connection import in dispatch.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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
    int32_t send(uint32_t type, const Bytes &payload, Session *session) {
        msgframe::RequestHeader h{};
        h.opcode = RQX_OPC_BOOTVAR_CONFIG;
        h.req_type = type;
        h.payload_len = uint32_t(payload.size());
        snprintf(h.user, sizeof h.user, "unit");
        bootvard::dispatch(store, h, payload.data(), 500, reply, session);
        return reply.result;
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

}  // namespace
