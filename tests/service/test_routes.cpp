// The router's answers before any handler runs: an unknown opcode, a
// request type its opcode does not know, a payload of the wrong length, and
// the import requests' own order (a connection, an import under way, then
// the length; a refusal within an import ends it). Every route is here at
// the lengths just beside its own.
#include <gtest/gtest.h>

#include <vector>

#include "bootvar_records.h"
#include "dispatch.h"
#include "platform/result_codes.h"
#include "store.h"
#include "test_util.h"

using namespace bvtest;

namespace {

// Decides which session pointer the test hands to dispatch: none passes a null pointer, idle a
// fresh Session, importing one that a real begin request has already put into an import.
enum class Conn { none, idle, importing };  // no session, a session, one with an import

// One request and its expected outcome. The opcode, type and len go into the header unchanged, so
// len is also the payload length the router judges. With Conn::none, importing_after has to be
// false, because dispatch never gets the test's Session and cannot change it.
struct Case {
    const char *what;
    uint32_t opcode;
    uint32_t type;
    uint32_t len;
    Conn conn;
    uint32_t result;
    bool importing_after;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const Case &c, std::ostream *os) { *os << c.what; }

constexpr uint32_t kCfg = RQX_OPC_BOOTVAR_CONFIG;
constexpr uint32_t kProc = RQX_OPC_PROCESSOR_ENTRY;
constexpr uint32_t kHist = RQX_OPC_BOOTVAR_HISTORY;
constexpr uint32_t kBad = RESULT_BOOTVAR_BAD_REQUEST;
constexpr uint32_t kRefused = RESULT_BOOTVAR_IMPORT_REFUSED;
// A length in bytes, not a row number. One byte either side of it breaks the whole-row rule, while
// (BOOTVAR_IMPORT_ROWS_PER_FRAME + 1) * kRow is a whole number of rows and so can be refused only
// for their count.
constexpr uint32_t kRow = sizeof(bootvarAdminRow);

// The result alone does not tell all the rules apart. A remove of 5 bytes and a rows request of
// kRow + 1 bytes both give kBad during an import, but only the second ends it, which
// importing_after shows. A commit of the wrong length gives kRefused instead, with or without an
// import.
const Case kCases[] = {
    {"unknown opcode", 9999, GET_REQ, 0, Conn::none, RESULT_BOOTVAR_BAD_OPCODE, false},
    {"opcode zero", 0, GET_REQ, sizeof(oeConfigEntry), Conn::none, RESULT_BOOTVAR_BAD_OPCODE,
     false},
    {"config type 4", kCfg, 4, 0, Conn::none, kBad, false},
    {"config type 22", kCfg, 22, 0, Conn::none, kBad, false},
    {"unknown type leaves the import", kCfg, 22, 0, Conn::importing, kBad, true},
    {"processor set", kProc, SET_REQ, sizeof(entPhysicalProcessorEntry), Conn::none, kBad, false},
    {"history get", kHist, GET_REQ, sizeof(bootvarHistoryQuery), Conn::none, kBad, false},
    {"get short", kCfg, GET_REQ, sizeof(oeConfigEntry) - 1, Conn::none, kBad, false},
    {"get long", kCfg, GET_REQ, sizeof(oeConfigEntry) + 1, Conn::none, kBad, false},
    {"get empty", kCfg, GET_REQ, 0, Conn::none, kBad, false},
    {"getnext short", kCfg, GETNEXT_REQ, sizeof(oeConfigEntry) - 1, Conn::none, kBad, false},
    {"set short", kCfg, SET_REQ, sizeof(oeConfigSetRequest) - 1, Conn::none, kBad, false},
    {"set long", kCfg, SET_REQ, sizeof(oeConfigSetRequest) + 1, Conn::none, kBad, false},
    {"add short", kCfg, BOOTVAR_REQ_ADD_ROW, kRow - 1, Conn::none, kBad, false},
    {"add long", kCfg, BOOTVAR_REQ_ADD_ROW, kRow + 1, Conn::none, kBad, false},
    {"remove short", kCfg, BOOTVAR_REQ_REMOVE_ROW, 3, Conn::none, kBad, false},
    {"remove long", kCfg, BOOTVAR_REQ_REMOVE_ROW, 5, Conn::none, kBad, false},
    {"bad length leaves the import", kCfg, BOOTVAR_REQ_REMOVE_ROW, 5, Conn::importing, kBad, true},
    {"restore short", kCfg, BOOTVAR_REQ_RESTORE, sizeof(oeConfigRestoreRequest) - 1, Conn::none,
     kBad, false},
    {"restore long", kCfg, BOOTVAR_REQ_RESTORE, sizeof(oeConfigRestoreRequest) + 1, Conn::none,
     kBad, false},
    {"processor get short", kProc, GET_REQ, sizeof(entPhysicalProcessorEntry) - 1, Conn::none, kBad,
     false},
    {"processor getnext long", kProc, GETNEXT_REQ, sizeof(entPhysicalProcessorEntry) + 1,
     Conn::none, kBad, false},
    {"history short", kHist, GETNEXT_REQ, sizeof(bootvarHistoryQuery) - 1, Conn::none, kBad, false},
    {"history long", kHist, GETNEXT_REQ, sizeof(bootvarHistoryQuery) + 1, Conn::none, kBad, false},
    {"history wait short", kHist, BOOTVAR_REQ_HISTORY_WAIT, sizeof(bootvarHistoryWait) - 1,
     Conn::none, kBad, false},
    {"history wait long", kHist, BOOTVAR_REQ_HISTORY_WAIT, sizeof(bootvarHistoryWait) + 1,
     Conn::none, kBad, false},
    {"history wait on the config opcode", kCfg, BOOTVAR_REQ_HISTORY_WAIT,
     sizeof(bootvarHistoryWait), Conn::none, kBad, false},
    // Imports: the connection first, then an import under way, then the length.
    {"begin without a connection", kCfg, BOOTVAR_REQ_IMPORT_BEGIN, 4, Conn::none, kRefused, false},
    {"begin with a payload ends the import", kCfg, BOOTVAR_REQ_IMPORT_BEGIN, 4, Conn::importing,
     kBad, false},
    {"begin", kCfg, BOOTVAR_REQ_IMPORT_BEGIN, 0, Conn::idle, 0, true},
    {"begin again", kCfg, BOOTVAR_REQ_IMPORT_BEGIN, 0, Conn::importing, 0, true},
    {"rows without a connection", kCfg, BOOTVAR_REQ_IMPORT_ROWS, kRow, Conn::none, kRefused, false},
    {"rows of any length without an import", kCfg, BOOTVAR_REQ_IMPORT_ROWS, kRow - 1, Conn::idle,
     kRefused, false},
    {"rows empty", kCfg, BOOTVAR_REQ_IMPORT_ROWS, 0, Conn::importing, kBad, false},
    {"rows part of a row", kCfg, BOOTVAR_REQ_IMPORT_ROWS, kRow + 1, Conn::importing, kBad, false},
    {"rows short of one", kCfg, BOOTVAR_REQ_IMPORT_ROWS, kRow - 1, Conn::importing, kBad, false},
    {"rows more than a frame", kCfg, BOOTVAR_REQ_IMPORT_ROWS,
     (BOOTVAR_IMPORT_ROWS_PER_FRAME + 1) * kRow, Conn::importing, kBad, false},
    {"commit without a connection", kCfg, BOOTVAR_REQ_IMPORT_COMMIT, 4, Conn::none, kRefused,
     false},
    {"commit without an import", kCfg, BOOTVAR_REQ_IMPORT_COMMIT, 4, Conn::idle, kRefused, false},
    {"commit short", kCfg, BOOTVAR_REQ_IMPORT_COMMIT, 3, Conn::importing, kRefused, false},
    {"commit long", kCfg, BOOTVAR_REQ_IMPORT_COMMIT, 5, Conn::importing, kRefused, false},
    {"commit of nothing", kCfg, BOOTVAR_REQ_IMPORT_COMMIT, 4, Conn::importing, 0, false},
};

// GoogleTest builds a new fixture for each case, so no import or stored row carries over. The
// store is declared after dir and is therefore destroyed first, while the directory object holding
// its file still exists.
class Routes : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        ASSERT_TRUE(store.open(dir.file("bootvar.db").c_str())) << store.error();
    }
    TempDir dir;
    bootvard::Store store;
    bootvard::Reply reply;
};

TEST_P(Routes, AnsweredByTheRouter) {
    const Case &c = GetParam();
    bootvard::Session session;
    bootvard::Session *s = c.conn == Conn::none ? nullptr : &session;
    msgframe::RequestHeader h{};
    h.user[0] = 'u';
    // The import is opened by dispatch itself, not by setting the flag, so the case starts from
    // the state a client would reach. The header is still zeroed here, so payload_len is 0 and the
    // null payload matches it.
    if (c.conn == Conn::importing) {
        h.opcode = kCfg;
        h.req_type = BOOTVAR_REQ_IMPORT_BEGIN;
        bootvard::dispatch(store, h, nullptr, 500, reply, s);
        ASSERT_EQ(reply.result, 0);
        ASSERT_TRUE(session.importing);
    }
    // The extra byte keeps data() a usable pointer when len is 0; payload_len below still says
    // c.len.
    std::vector<unsigned char> payload(c.len + 1, 0);  // zeros: the shortest text of every field
    h.opcode = c.opcode;
    h.req_type = c.type;
    h.payload_len = c.len;
    // A value no case expects, so the check for 0 below proves that dispatch set the length
    // itself.
    reply.len = 12345;
    bootvard::dispatch(store, h, payload.data(), 500, reply, s);
    EXPECT_EQ(uint32_t(reply.result), c.result);
    EXPECT_EQ(reply.len, 0u);
    EXPECT_EQ(session.importing, c.importing_after);
}

// GoogleTest wants unique names without spaces or punctuation: "config type 4" becomes
// "config_type_4". Two labels that differ only in punctuation would collide. The cast is needed
// because isalnum is undefined for negative char values.
std::string case_name(const ::testing::TestParamInfo<Case> &info) {
    std::string n;
    for (const char *p = info.param.what; *p; p++)
        n += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return n;
}

INSTANTIATE_TEST_SUITE_P(Dispatch, Routes, ::testing::ValuesIn(kCases), case_name);

}  // namespace
