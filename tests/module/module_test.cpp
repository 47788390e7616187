/*
 * Unit tests of the module frame and the processor table.
 */
#include <fstream>

#include "fixture.h"

namespace {

/* The heap count that every find-variable and write call is checked with
 * must see a reply buffer that is not released. */
TEST(HeapCount, SeesABufferThatIsKept) {
    // Under glibc a freed small block parked in the thread cache still counts as in use, so a
    // 20-byte malloc served from there would not move the count. The tunable named in the message
    // switches that cache off.
    size_t before = dbl::heap_in_use();
    // The volatile pointer keeps the compiler from dropping the malloc and free pair, which has no
    // other visible use.
    void *volatile p = malloc(20);
    size_t during = dbl::heap_in_use();
    free(p);
    EXPECT_GT(during, before) << "run with GLIBC_TUNABLES=glibc.malloc.tcache_count=0";
    EXPECT_EQ(dbl::heap_in_use(), before);
}

/* ------------------------------------------------------------------ */
/* Load, registration and unload                                      */
/* ------------------------------------------------------------------ */

struct Row {
    u_char magic, type;
    u_short acl;
    const char *find;
    OidVec name;
};

// Order is part of the expectation: entry i is compared with the module's row i, and the processor
// tests pick column n as row n - 1. Magics run on across both tables, 3 to 7 for the processor
// columns and 8 to 11 for the configuration columns.
const Row kTable[] = {
    {3, ASN_GAUGE, RONLY, "get_oeExtPhysicalProcessorTable", {1, 1, 1, 1}},
    {4, ASN_GAUGE, RONLY, "get_oeExtPhysicalProcessorTable", {1, 1, 1, 2}},
    {5, ASN_GAUGE, RONLY, "get_oeExtPhysicalProcessorTable", {1, 1, 1, 3}},
    {6, ASN_GAUGE, RONLY, "get_oeExtPhysicalProcessorTable", {1, 1, 1, 4}},
    {7, ASN_COUNTER64, RONLY, "get_oeExtPhysicalProcessorTable", {1, 1, 1, 5}},
    {8, ASN_OCTET_STR, RONLY, "get_oeExtConfigRegTable", {1, 2, 1, 1}},
    {9, ASN_OCTET_STR, RWRITE, "get_oeExtConfigRegTable", {1, 2, 1, 2}},
    {10, ASN_OCTET_STR, RWRITE, "get_oeExtConfigRegTable", {1, 2, 1, 3}},
    {11, ASN_OCTET_STR, RWRITE, "get_oeExtConfigRegTable", {1, 2, 1, 4}},
};
constexpr size_t kRows = sizeof kTable / sizeof kTable[0];

TEST_F(Module, LoadPrintsOneLineAndRegistersTheVariableTable) {
    // SetUp has already loaded the library, with its output uncaptured and its registration
    // recorded. Unloading and resetting first makes the load below the only one that counts.
    unload();
    dbl::reset();
    ::testing::internal::CaptureStdout();
    load();
    EXPECT_EQ(read_stdout_capture(), "DEBUG : In _init \n");

    ASSERT_EQ(dbl::st.n_regs, 1u);
    const dbl::Registration &r = dbl::st.regs[0];
    EXPECT_STREQ(r.name, "ovrin_ent_ext_mib");
    EXPECT_EQ(r.vars, table());
    EXPECT_EQ(r.varsize, 28u);
    EXPECT_EQ(r.numvars, kRows);
    EXPECT_EQ(OidVec(r.root, r.root + r.rootlen), kRoot);
    EXPECT_EQ(dbl::st.n_debugs, 0u);

    const struct variable4 *t = table();
    for (size_t i = 0; i < kRows; i++) {
        SCOPED_TRACE("row " + std::to_string(i));
        EXPECT_EQ(t[i].magic, kTable[i].magic);
        EXPECT_EQ(t[i].type, kTable[i].type);
        EXPECT_EQ(t[i].acl, kTable[i].acl);
        EXPECT_EQ(reinterpret_cast<void *>(t[i].findVar), dlsym(handle_, kTable[i].find));
        EXPECT_EQ(t[i].namelen, 4);
        EXPECT_EQ(OidVec(t[i].name, t[i].name + 4), kTable[i].name);
    }

    EXPECT_EQ(OidVec(sym<oid>("ovrin_ent_ext_mib_variables_oid"),
                     sym<oid>("ovrin_ent_ext_mib_variables_oid") + 9),
              kRoot);
    EXPECT_EQ(OidVec(sym<oid>("ovrin_ent_ext_mib_variables_oid1"),
                     sym<oid>("ovrin_ent_ext_mib_variables_oid1") + 11),
              cat(kRoot, {1, 1}));
    EXPECT_EQ(OidVec(sym<oid>("ovrin_ent_ext_mib_variables_oid2"),
                     sym<oid>("ovrin_ent_ext_mib_variables_oid2") + 11),
              cat(kRoot, {1, 2}));
}

TEST_F(Module, UnloadPrintsItsLinesAndReleasesEveryRegistration) {
    std::vector<OidVec> registered;
    // table() points into the library's memory, which dlclose may unmap, so the identifiers are
    // copied out before the unload.
    for (size_t i = 0; i < kRows; i++) registered.push_back(column_id(table()[i]));

    ::testing::internal::CaptureStdout();
    unload();
    std::string out = read_stdout_capture();
    const std::string l1 = "DEBUG : In _fini \n", l2 = "DEBUG : ENTER deinit_ovrin_ent_ext_mib \n",
                      l3 = "DEBUG : EXIT deinit_ovrin_ent_ext_mib \n";
    EXPECT_EQ(out, l1 + l2 + l3);

    /* The two table subtrees first, then each column the registration made. */
    ASSERT_EQ(dbl::st.n_unregs, 2 + kRows);
    EXPECT_EQ(OidVec(dbl::st.unregs[0].id, dbl::st.unregs[0].id + dbl::st.unregs[0].len),
              cat(kRoot, {1, 1}));
    EXPECT_EQ(OidVec(dbl::st.unregs[1].id, dbl::st.unregs[1].id + dbl::st.unregs[1].len),
              cat(kRoot, {1, 2}));
    // Each record holds the amount of standard output at the time of the release. Equal positions
    // mean that nothing was printed between releases, and the check after the loop puts that
    // common position right behind the first two lines.
    long first_pos = dbl::st.unregs[0].stdout_pos;
    for (size_t i = 0; i < dbl::st.n_unregs; i++) {
        const dbl::Oid &u = dbl::st.unregs[i];
        /* Every release comes between the ENTER and the EXIT line. */
        EXPECT_EQ(u.stdout_pos, first_pos);
        if (i >= 2) {
            // Releases 0 and 1 are the subtrees, so release 2 belongs to row 0 and release 10 to
            // row 8.
            EXPECT_EQ(OidVec(u.id, u.id + u.len), registered[i - 2]);
        }
    }
    EXPECT_EQ(first_pos, long((l1 + l2).size())) << "stdout bytes before the first release";
}

TEST_F(Module, RefusedRegistrationIsReportedOnlyWhileDebugging) {
    /* The line of the registration call in the source unit. */
    std::ifstream src(BOOTVAR_MODULE_SOURCE);
    ASSERT_TRUE(src.good());
    int call_line = 0, n = 0;
    for (std::string line; std::getline(src, line);) {
        // n rises before the line is searched, so the number counts from 1 as __LINE__ does.
        // Taking it from the source keeps the expected trace text right when lines are added above
        // the call.
        n++;
        if (line.find("int rc = register_mib(") != std::string::npos) call_line = n;
    }
    ASSERT_GT(call_line, 0);

    for (int debugging : {0, 1}) {
        SCOPED_TRACE("debugging " + std::to_string(debugging));
        unload();
        dbl::reset();
        // The refusal has to be scripted between reset and load: reset would wipe it, and
        // registration happens while the library is being loaded.
        dbl::st.register_result = MIB_DUPLICATE_REGISTRATION;
        dbl::st.debugging = debugging;
        ::testing::internal::CaptureStdout();
        load();
        EXPECT_EQ(read_stdout_capture(), "DEBUG : In _init \n");
        EXPECT_EQ(dbl::st.n_regs, 1u);
        if (!debugging) {
            EXPECT_EQ(dbl::st.n_debugs, 0u);
            continue;
        }
        const std::string trace_text = "init_ovrin_ent_ext_mib(): ../feature/bootvar/snmp/"
                                       "ovrin_ent_ext_mib, " +
                                       std::to_string(call_line) + ":\n";
        // Each message is expected twice, first through debugmsgtoken and then through debugmsg,
        // with the same token, format and arguments. Comparing the unexpanded format too catches a
        // text that was put together beforehand.
        struct {
            bool is_token;
            const char *token, *fmt;
            std::string text;
        } want[] = {
            {true, "trace", "%s(): %s, %d:\n", trace_text},
            {false, "trace", "%s(): %s, %d:\n", trace_text},
            {true, "register_mib", "%s registration failed\n",
             "ovrin_ent_ext_mib registration failed\n"},
            {false, "register_mib", "%s registration failed\n",
             "ovrin_ent_ext_mib registration failed\n"},
        };
        ASSERT_EQ(dbl::st.n_debugs, 4u);
        for (size_t i = 0; i < 4; i++) {
            EXPECT_EQ(dbl::st.debugs[i].is_token, want[i].is_token) << i;
            EXPECT_STREQ(dbl::st.debugs[i].token, want[i].token) << i;
            EXPECT_STREQ(dbl::st.debugs[i].fmt, want[i].fmt) << i;
            EXPECT_EQ(dbl::st.debugs[i].text, want[i].text) << i;
        }
    }
}

TEST_F(Module, ScalarGroupNeverYieldsAValue) {
    auto *get = sym<FindVarMethod>("get_ovrin_ent_ext_mib");
    struct variable v;
    memset(&v, 0, sizeof v);
    v.findVar = get;
    v.type = ASN_INTEGER;
    OidVec scalar = cat(kRoot, {2, 1});
    v.namelen = u_char(scalar.size());
    memcpy(v.name, scalar.data(), scalar.size() * sizeof(oid));

    /* header_generic (Net-SNMP's own) matches scalar.0 exactly and fails
     * on another name. */
    Found hit = find(v, cat(scalar, {0}), 1);
    EXPECT_EQ(hit.value, nullptr);
    // The matching name gets as far as setting an empty detail and still returns no value. The
    // second lookup leaves the count at 1, so a name that does not match returns without that
    // step.
    EXPECT_EQ(dbl::st.n_detail, 1u);
    EXPECT_STREQ(dbl::st.detail, "");

    Found miss = find(v, cat(scalar, {5}), 1);
    EXPECT_EQ(miss.value, nullptr);
    EXPECT_EQ(dbl::st.n_detail, 1u);
    EXPECT_EQ(dbl::st.n_calls, 0u);
}

/* ------------------------------------------------------------------ */
/* Processor table                                                    */
/* ------------------------------------------------------------------ */

constexpr uint32_t kV1 = 5, kV2 = 22, kV3 = 33, kV4 = 1;
constexpr int kNoReply = -1;

/* A processor reply of `len` bytes (at most 24: four bytes beyond the record). */
std::vector<uint8_t> processor_reply(uint32_t index, size_t len) {
    uint8_t b[24];
    put_be32(b, index);
    put_be32(b + 4, kV1);
    put_be32(b + 8, kV2);
    put_be32(b + 12, kV3);
    put_be32(b + 16, kV4);
    // Filler behind the 20-byte record, with a pattern that would stand out if a 24-byte reply
    // were copied too far. Shorter lengths cut from the end: a length of 2 leaves half an index.
    put_be32(b + 20, 0xAAAAAAAA);
    return std::vector<uint8_t>(b, b + len);
}

// One request and its scripted answer. The defaults describe the ordinary exchange, a zero result
// with a full 20-byte record, so a case may leave those fields out. reply_index and req_index are
// separate because the returned name must follow the reply, not the request.
struct ProcCase {
    const char *what;
    int column; /* 1..5 */
    int exact;
    OidVec suffix; /* after the column identifier */
    bool other_column_prefix = false;
    int32_t result = 0;
    int reply_len = 20; /* kNoReply: none */
    uint32_t reply_index;
    bool sent = true;
    uint32_t req_index;
    bool value;
    // In host order; column 5 joins two fields as (value4 << 32) | value1, here (1 << 32) | 5 =
    // 4294967301.
    uint64_t expect;
    size_t expect_len;
};

/* Laid out a case to a few lines: clang-format gives each field a line of its own. */
// clang-format off
const ProcCase kProcCases[] = {
    {.what = "get column 1", .column = 1, .exact = 1, .suffix = {2}, .reply_index = 2,
     .req_index = 2, .value = true, .expect = kV1, .expect_len = 4},
    {.what = "get column 2", .column = 2, .exact = 1, .suffix = {2}, .reply_index = 2,
     .req_index = 2, .value = true, .expect = kV2, .expect_len = 4},
    {.what = "get column 3", .column = 3, .exact = 1, .suffix = {2}, .reply_index = 2,
     .req_index = 2, .value = true, .expect = kV3, .expect_len = 4},
    {.what = "get column 4", .column = 4, .exact = 1, .suffix = {2}, .reply_index = 2,
     .req_index = 2, .value = true, .expect = kV4, .expect_len = 4},
    {.what = "get column 5: value4 high, value1 low", .column = 5, .exact = 1, .suffix = {2},
     .reply_index = 2, .req_index = 2, .value = true, .expect = (uint64_t(kV4) << 32) | kV1,
     .expect_len = 8},
    {.what = "get of the bare column asks for index 0", .column = 1, .exact = 1, .suffix = {},
     .reply_index = 0, .req_index = 0, .value = true, .expect = kV1, .expect_len = 4},
    {.what = "get whose reply names another row", .column = 1, .exact = 1, .suffix = {2},
     .reply_index = 9, .req_index = 2, .value = true, .expect = kV1, .expect_len = 4},
    {.what = "reply index of all ones", .column = 2, .exact = 0, .suffix = {7},
     .reply_index = 0xFFFFFFFF, .req_index = 7, .value = true, .expect = kV2, .expect_len = 4},
    {.what = "get-next of the bare column", .column = 1, .exact = 0, .suffix = {}, .reply_index = 4,
     .req_index = 0, .value = true, .expect = kV1, .expect_len = 4},
    {.what = "get-next ignores further subidentifiers", .column = 3, .exact = 0, .suffix = {3, 9},
     .reply_index = 4, .req_index = 3, .value = true, .expect = kV3, .expect_len = 4},
    {.what = "get-next under another column asks for index 0", .column = 1, .exact = 0,
     .suffix = {6}, .other_column_prefix = true, .reply_index = 1, .req_index = 0, .value = true,
     .expect = kV1, .expect_len = 4},
    {.what = "reply longer than the record is cut", .column = 5, .exact = 0, .suffix = {1},
     .reply_len = 24, .reply_index = 2, .req_index = 1, .value = true,
     .expect = (uint64_t(kV4) << 32) | kV1, .expect_len = 8},
    {.what = "get with two subidentifiers is refused unsent", .column = 1, .exact = 1,
     .suffix = {3, 9}, .reply_index = 3, .sent = false, .req_index = 0, .value = false, .expect = 0,
     .expect_len = 0},
    {.what = "non-zero result with a reply", .column = 1, .exact = 1, .suffix = {2},
     .result = RESULT_BOOTVAR_NO_MORE_ROWS, .reply_index = 2, .req_index = 2, .value = false,
     .expect = 0, .expect_len = 0},
    {.what = "non-zero result without a reply", .column = 1, .exact = 0, .suffix = {2},
     .result = RESULT_MSG_TIMEOUT, .reply_len = kNoReply, .reply_index = 0, .req_index = 2,
     .value = false, .expect = 0, .expect_len = 0},
    {.what = "zero result without a reply is no value", .column = 2, .exact = 0, .suffix = {2},
     .reply_len = kNoReply, .reply_index = 0, .req_index = 2, .value = false, .expect = 0,
     .expect_len = 0},
    {.what = "reply shorter than an index is no value", .column = 2, .exact = 0, .suffix = {2},
     .reply_len = 2, .reply_index = 3, .req_index = 2, .value = false, .expect = 0,
     .expect_len = 0},
    {.what = "get-next that ends the walk", .column = 4, .exact = 0, .suffix = {8},
     .result = RESULT_BOOTVAR_NO_MORE_ROWS, .reply_len = kNoReply, .reply_index = 0, .req_index = 8,
     .value = false, .expect = 0, .expect_len = 0},
};
// clang-format on

class ProcessorTable : public Module, public ::testing::WithParamInterface<ProcCase> {};

// Runs one lookup through the module and checks both ends: the request that reached the message
// service and the answer that came back to the agent. The answer is scripted even for a case
// refused unsent, so that an exchange made by mistake would get a good reply and show in n_calls.
TEST_P(ProcessorTable, AnswersFromOneExchange) {
    const ProcCase &c = GetParam();
    const struct variable4 &row = table()[c.column - 1];
    struct variable v = agent_variable(row);
    OidVec col = column_id(row);
    OidVec prefix = col;
    // For column 1 this turns the last subidentifier from 1 to 0, so the request, ending in 1, 1,
    // 1, 0, 6, sorts before the column. The 6 is then no row of this column, and the module has to
    // start from index 0.
    if (c.other_column_prefix) prefix.back() -= 1;
    OidVec request = cat(prefix, c.suffix);

    if (c.reply_len == kNoReply) {
        dbl::script(c.result, nullptr, 0);
    } else {
        std::vector<uint8_t> bytes = processor_reply(c.reply_index, size_t(c.reply_len));
        dbl::script(c.result, bytes.data(), uint32_t(bytes.size()));
    }

    Found f = find(v, request, c.exact);
    EXPECT_EQ(f.heap_delta, 0) << "reply buffer not released";
    EXPECT_EQ(f.write_method, nullptr);
    EXPECT_EQ(dbl::st.n_detail, 0u);

    ASSERT_EQ(dbl::st.n_calls, c.sent ? 1u : 0u);
    if (c.sent) {
        const dbl::Transact &t = dbl::st.calls[0];
        expect_read_exchange(t, RQX_OPC_PROCESSOR_ENTRY, c.exact ? GET_REQ : GETNEXT_REQ, 20u,
                             c.req_index);
        EXPECT_EQ(dbl::st.bad_agent_args, 0);
    }

    if (!c.value) {
        // A failed lookup must leave the agent's name and length untouched, even when a complete
        // record came along with the non-zero result.
        expect_no_value(f, request);
        return;
    }
    ASSERT_NE(f.value, nullptr);
    ASSERT_EQ(f.var_len, c.expect_len);
    if (c.expect_len == 8) {
        const struct counter64 *cv = reinterpret_cast<const struct counter64 *>(f.value);
        EXPECT_EQ((uint64_t(cv->high) << 32) | cv->low, c.expect);
    } else {
        uint32_t got;
        memcpy(&got, f.value, 4);
        EXPECT_EQ(got, c.expect);
    }
    // The row part of the name comes from the reply: the case that asks for 2 and is answered with
    // 9 expects a name ending in 9, and an index of all ones is taken like any other.
    EXPECT_EQ(f.name, cat(col, {c.reply_index})) << oid_text(f.name);
}

// The generated names must be unique, as gtest rejects duplicates, so two `what` texts have to
// differ in more than punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, ProcessorTable, ::testing::ValuesIn(kProcCases), NameByWhat());

// The module keeps its processor record between calls and overlays it with as many bytes as a
// reply brings. Three lookups show it: a full reply fills the record, a short one replaces only
// index and value1, and a column behind the cut still gives the earlier value.
TEST_F(Module, ProcessorShortReplyKeepsTheFieldsBehindIt) {
    const struct variable4 *t = table();
    struct variable col1 = agent_variable(t[0]);
    struct variable col2 = agent_variable(t[1]);
    OidVec c1 = column_id(t[0]);

    std::vector<uint8_t> full = processor_reply(2, 20);
    dbl::script(0, full.data(), 20);
    ASSERT_NE(find(col1, cat(c1, {2}), 1).value, nullptr);

    /* 8 bytes: a new index and value1 only. */
    uint8_t shortr[8];
    put_be32(shortr, 3);
    put_be32(shortr + 4, 77);
    dbl::script(0, shortr, 8);
    // Column 2 lies at offset 8, just behind the short reply, so the expected value is 22 from the
    // first lookup, while the name already carries the new index 3.
    Found f = find(col2, cat(column_id(t[1]), {2}), 0);
    ASSERT_NE(f.value, nullptr);
    EXPECT_EQ(f.heap_delta, 0);
    uint32_t got;
    memcpy(&got, f.value, 4);
    EXPECT_EQ(got, kV2);
    EXPECT_EQ(f.name, cat(column_id(t[1]), {3}));

    /* The second request carried the record in network order: the asked
     * index, then what the first reply left. */
    ASSERT_EQ(dbl::st.n_calls, 2u);
    const uint8_t *req = dbl::st.calls[1].request;
    EXPECT_EQ(get_be32(req), 2u);
    EXPECT_EQ(get_be32(req + 4), kV1);
    EXPECT_EQ(get_be32(req + 8), kV2);
    EXPECT_EQ(get_be32(req + 12), kV3);
    EXPECT_EQ(get_be32(req + 16), kV4);

    // The same short reply read through column 1 gives 77, which shows that its bytes were taken
    // and not skipped as a whole.
    dbl::script(0, shortr, 8);
    f = find(col1, cat(c1, {2}), 1);
    ASSERT_NE(f.value, nullptr);
    memcpy(&got, f.value, 4);
    EXPECT_EQ(got, 77u);
}

TEST_F(Module, ProcessorUnknownMagicSetsAnEmptyDetail) {
    struct variable v = agent_variable(table()[0]);
    // No column has this magic. The exchange is still expected, and its buffer must be released on
    // this path as well.
    v.magic = 99;
    std::vector<uint8_t> full = processor_reply(2, 20);
    dbl::script(0, full.data(), 20);
    Found f = find(v, cat(column_id(table()[0]), {2}), 1);
    EXPECT_EQ(f.value, nullptr);
    EXPECT_EQ(f.heap_delta, 0);
    EXPECT_EQ(dbl::st.n_calls, 1u);
    EXPECT_EQ(dbl::st.n_detail, 1u);
    EXPECT_STREQ(dbl::st.detail, "");
}

/* Magics just outside the five columns, and the ends of the range. */
TEST_F(Module, ProcessorMagicsBesideTheColumnsGiveNoValue) {
    // Processor columns use 3 to 7: 2 and 8 are the nearest values outside, 8 being the first
    // configuration column, and 0 and 255 are the ends of a u_char.
    const u_char magics[] = {0, 2, 8, 255};
    std::vector<uint8_t> full = processor_reply(2, 20);
    for (u_char magic : magics) {
        SCOPED_TRACE("magic " + std::to_string(magic));
        struct variable v = agent_variable(table()[0]);
        v.magic = magic;
        // Nothing is reset between passes, so the counters are compared with their values from
        // before the call.
        size_t calls = dbl::st.n_calls, details = dbl::st.n_detail;
        dbl::script(0, full.data(), 20);
        OidVec request = cat(column_id(table()[0]), {2});
        Found f = find(v, request, 1);
        EXPECT_EQ(f.name, request) << oid_text(f.name);
        EXPECT_EQ(f.value, nullptr);
        EXPECT_EQ(f.var_len, 0xDEADu);
        EXPECT_EQ(f.heap_delta, 0);
        EXPECT_EQ(dbl::st.n_calls, calls + 1);
        EXPECT_EQ(dbl::st.n_detail, details + 1);
        EXPECT_STREQ(dbl::st.detail, "");
    }
}

TEST_F(Module, ProcessorConversionsSwapEveryField) {
    auto *hton = sym<void(entPhysicalProcessorEntry *)>("entPhysicalProcessorEntry_hton");
    auto *ntoh = sym<void(entPhysicalProcessorEntry *)>("entPhysicalProcessorEntry_ntoh");
    // The values are chosen so that their big-endian bytes count from 1 to 20, which exposes a
    // field left in the wrong order. 0x01020304, for example, must be stored as 01 02 03 04.
    entPhysicalProcessorEntry e = {0x01020304, 0x05060708, 0x090A0B0C, 0x0D0E0F10, 0x11121314};
    entPhysicalProcessorEntry orig = e;
    hton(&e);
    const uint8_t *b = reinterpret_cast<const uint8_t *>(&e);
    for (int i = 0; i < 20; i++) EXPECT_EQ(b[i], i + 1) << i;
    // Going back must restore the original. An error in ntoh can't hide behind a matching one in
    // hton, because the bytes were checked in between.
    ntoh(&e);
    EXPECT_EQ(memcmp(&e, &orig, sizeof e), 0);
}

}  // namespace
