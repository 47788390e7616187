/*
 * Unit tests of the configuration table: reads and their traces, the row
 * update and its traces, the write handlers and the trace-point mechanism.
 */
#include "fixture.h"

namespace {

// Drives the configuration table of the agent module against a scripted service and checks what
// goes in and out at each border: the bytes sent, the value and name handed back, the trace texts,
// the logged errors and the heap balance. A test first queues replies with dbl::script, then calls
// a read, the row update or a write handler, and last reads the recorded calls in dbl::st. Replies
// are used up in the order they were queued, so the read's reply has to be scripted before the
// update's. The doubles and the module each keep state between calls: dbl::reset() clears the
// recorded calls, while lists the module remembers for UNDO outlive it, which the undo tests rely
// on.
constexpr uint32_t kTraceType = 0x730000;
constexpr int32_t kNoSuchRow = RESULT_BOOTVAR_INVALID_EP;
constexpr int32_t kInvalidType = RESULT_BOOTVAR_INVALID_TYPE;

/* Where the fields of the records lie: from the records themselves, so the
 * codec test alone states the layout as numbers. */
constexpr size_t kRowLen = sizeof(oeConfigEntry);
constexpr size_t kOpaqueAt = offsetof(oeConfigEntry, opaqueBytes);
constexpr size_t kSystemAt = offsetof(oeConfigEntry, bootimage);
constexpr size_t kKickAt = offsetof(oeConfigEntry, kickstart);
constexpr size_t kWord1At = offsetof(oeConfigEntry, opaqueWord1);
constexpr size_t kWord2At = offsetof(oeConfigEntry, opaqueWord2);
constexpr size_t kWordsLen = kRowLen - kWord1At; /* the two words at the end */
// The length counts the zero byte: the tests accept a text of 255 characters and refuse one of
// 256.
constexpr size_t kListLen = BOOTVAR_LIST_LEN;
// An update request begins with a whole row, so the row's offsets hold inside it as well. The flag
// and the type are the fields with offsets taken from the request record itself.
constexpr size_t kSetLen = sizeof(oeConfigSetRequest);
constexpr size_t kFlagAt = offsetof(oeConfigSetRequest, updateFlag);
constexpr size_t kTypeAt = offsetof(oeConfigSetRequest, bootvarType);

/* A configuration row as the service sends it (network order). */
struct WireRow {
    uint8_t b[kRowLen];
};

// Builds the row in a zeroed buffer, so each text ends in a zero byte without one being copied.
// The texts must fit: nothing here checks them against kListLen, and one of exactly that length
// leaves its field unterminated. With the 19 characters of kBoot the zero byte is at position 19
// of the field and the 0xEE marker at 20.
WireRow wire_row(uint32_t index, const std::string &boot, const std::string &kick) {
    WireRow w;
    memset(w.b, 0, sizeof w.b);
    put_be32(w.b, index);
    const uint8_t opaque[4] = {0xA1, 0xB2, 0xC3, 0xD4};
    memcpy(w.b + kOpaqueAt, opaque, 4);
    memcpy(w.b + kSystemAt, boot.data(), boot.size());
    memcpy(w.b + kKickAt, kick.data(), kick.size());
    /* Bytes behind the zero byte of each list travel back unchanged. */
    if (boot.size() + 2 < kListLen) w.b[kSystemAt + boot.size() + 1] = 0xEE;
    // The marker needs room behind the zero byte. A text of 255 characters gets none, since its
    // zero byte is the last byte of the field.
    if (kick.size() + 2 < kListLen) w.b[kKickAt + kick.size() + 1] = 0xEF;
    // Two words with four different bytes each: a missing or doubled byte swap in the module then
    // changes what comes back, which a symmetric value would hide.
    put_be32(w.b + kWord1At, 0x11223344);
    put_be32(w.b + kWord2At, 0x55667788);
    return w;
}

// Common ground of the tests below: access to the table's variables by column, and calls into the
// module that also measure the heap.
class Config : public Module {
protected:
    void SetUp() override {
        Module::SetUp();
        // Has to follow Module::SetUp(). The tests that call dbl::reset() themselves and then
        // compare traces set this again after it.
        dbl::st.history_skip = 0; /* every trace point makes a record */
    }

    /* The texts of the history records so far, checked for type, length and level. */
    std::vector<std::string> traces(int32_t level = 101) {
        // A record is the level as four bytes in host order, then the text with its zero byte,
        // hence the expected length of 4 + strlen + 1. A record of another level than the expected
        // one is not dropped but gets a "[level N] " prefix, so a wrong level shows up as a
        // differing text. S8 carries that prefix on purpose, as its trace point uses level 100.
        std::vector<std::string> out;
        for (size_t i = 0; i < dbl::st.n_adds; i++) {
            const dbl::HistoryAdd &a = dbl::st.adds[i];
            int32_t lv;
            // Copied instead of read through a cast pointer, because the record is plain bytes
            // with no promise of alignment.
            memcpy(&lv, a.record, 4);
            const char *text = reinterpret_cast<const char *>(a.record + 4);
            EXPECT_EQ(a.type, kTraceType);
            EXPECT_EQ(a.len, 4 + strlen(text) + 1) << text;
            if (lv != level)
                out.push_back("[level " + std::to_string(lv) + "] " + text);
            else
                out.push_back(text);
        }
        return out;
    }

    // Columns count from 1 and their entries follow one another in the agent's variable table, so
    // column 1 is entry 5 and column 4 is entry 8. Entries added or moved ahead of them change the
    // 4 here and in config_column.
    struct variable config_variable(int column) {
        return agent_variable(table()[4 + column]);
    }
    OidVec config_column(int column) { return column_id(table()[4 + column]); }

    // Calls the row update directly, without a write handler around it. The list to change is
    // chosen by `type` (1 system, 2 kickstart) and not by the column in `name`: the cases pass a
    // name of column 4 for both. The heap difference goes to the caller, which expects 0 on
    // success and on failure alike.
    int call_update(const std::string &value, const OidVec &name, int type, long *heap_delta) {
        auto *set = sym<int(u_char *, size_t, oid *, size_t, int)>("set_oeConfigEntry");
        std::vector<u_char> v(value.begin(), value.end());
        v.push_back(0x5A); /* a byte behind the value that must not be copied */
        // The update takes a plain array of subidentifiers. The rest of it stays zero, and the
        // name must not be longer than MAX_OID_LEN.
        oid n[MAX_OID_LEN] = {};
        memcpy(n, name.data(), name.size() * sizeof(oid));
        // Measured after the buffers above exist and read again while they still do, so the
        // difference holds just what the call itself left behind.
        size_t before = dbl::heap_in_use();
        int rc = set(v.data(), value.size(), n, name.size(), type);
        *heap_delta = long(dbl::heap_in_use()) - long(before);
        return rc;
    }

    // Runs one phase of a write handler found by its name. The heap check covers ACTION too, so it
    // also demands that remembering a list for UNDO leaves the counted heap as it was. The check
    // is an EXPECT because a fatal assertion can only stand in a function returning void.
    int call_write(const char *fn, int action, u_char type, const std::string &value,
                   const OidVec &name) {
        auto *w = sym<WriteMethod>(fn);
        std::vector<u_char> v(value.begin(), value.end());
        // A zero byte behind the value keeps the buffer from being empty for an empty value. It is
        // not part of the length passed on.
        v.push_back(0);
        oid n[MAX_OID_LEN] = {};
        memcpy(n, name.data(), name.size() * sizeof(oid));
        size_t before = dbl::heap_in_use();
        int rc = w(action, v.data(), type, value.size(), nullptr, n, name.size());
        EXPECT_EQ(long(dbl::heap_in_use()) - long(before), 0) << "reply buffer not released";
        return rc;
    }

    /* The update request of call `i`, checked for its fixed parts. */
    const uint8_t *update_request(size_t i) {
        // The caller has to make sure that call `i` was made; most tests assert n_calls first. The
        // request is returned even when one of these checks fails, so the caller's own comparisons
        // still run and show more of the difference.
        const dbl::Transact &t = dbl::st.calls[i];
        EXPECT_EQ(t.opcode, RQX_OPC_BOOTVAR_CONFIG);
        EXPECT_EQ(t.req_type, SET_REQ);
        EXPECT_EQ(t.request_len, kSetLen);
        // An update asks for no reply: its outcome is the result code alone. That is why the tests
        // script it with a null reply of length 0.
        EXPECT_FALSE(t.wants_reply);
        EXPECT_EQ(t.priority, 80u);
        EXPECT_EQ(t.timeout, 5u);
        EXPECT_STREQ(t.order, "SU");
        EXPECT_EQ(get_be32(t.request + kFlagAt), 1u);
        return t.request;
    }
};

// Stops at the first zero byte or after `cap` bytes, whichever comes first, so a list without a
// zero byte does not run into the next field.
std::string field_text(const uint8_t *p, size_t cap) {
    return std::string(reinterpret_cast<const char *>(p),
                       strnlen(reinterpret_cast<const char *>(p), cap));
}

/* ------------------------------------------------------------------ */
/* Reads                                                              */
/* ------------------------------------------------------------------ */

enum ReplyKind { NONE, ROW, SENTINEL, SHORT2, LONGER, UNTERMINATED };

// The texts of a table read in the order they appear. T5 closes a lookup that found a row and T6
// one that did not; T4 comes before T6 only when the service answered with the sentinel row. The
// sequence thus tells which way the code went, even where two cases end in the same result.
const char *const T1 = "Entering get_oeExtConfigRegTable\n";
const char *const T2 = "Entering header_oeExtConfigRegTable\n";
const char *const T4 = "header_oeExtConfigRegTable returning RESULT_BOOTVAR_INVALID_EP\n";
const char *const T5 = "header_oeExtConfigRegTable returning ret_code=0\n";
const char *const T6 = "header_oeExtConfigRegTable returned FAILURE\n";
std::string T3(int32_t rc) {
    return "header_oeExtConfigRegTable: RQX_OPC_BOOTVAR_CONFIG ret_code=" + std::to_string(rc) +
           "\n";
}

// Nineteen characters, with a comma between two images. The list travels as one text, and the
// reads expect it back whole.
const std::string kBoot = "sys-7.bin,sys-8.bin";
const std::string kKick = "kick-12.bin!"; /* 12 characters */

// One read with its scripted answer and its expected outcome. `suffix` is what follows the
// column's identifier in the request. `req_index` is the row number the module has to send, and
// `reply_index` the one the service puts in its row, which then ends the name handed back. For a
// request that is not sent, `req_index` is not looked at.
struct ReadCase {
    const char *what;
    int column; /* 1..4 */
    int exact;
    OidVec suffix;
    int32_t result = 0;
    ReplyKind reply = ROW;
    uint32_t reply_index;
    bool sent = true;
    uint32_t req_index;
    bool value;
    std::string expect;
    std::vector<std::string> traces;
};

/* Laid out a case to a few lines: clang-format gives each field a line of its own. */
// clang-format off
const ReadCase kReadCases[] = {
    {.what = "get of column 4 gives the kickstart list", .column = 4, .exact = 1, .suffix = {7},
     .reply_index = 7, .req_index = 7, .value = true, .expect = kKick,
     .traces = {T1, T2, T3(0), T5}},
    {.what = "get of column 3 gives the system list", .column = 3, .exact = 1, .suffix = {7},
     .reply_index = 7, .req_index = 7, .value = true, .expect = kBoot,
     .traces = {T1, T2, T3(0), T5}},
    {.what = "get-next of bare column 1 gives an empty text", .column = 1, .exact = 0, .suffix = {},
     .reply_index = 3, .req_index = 0, .value = true, .expect = "", .traces = {T1, T2, T3(0), T5}},
    {.what = "get of column 2 gives an empty text", .column = 2, .exact = 1, .suffix = {7},
     .reply_index = 7, .req_index = 7, .value = true, .expect = "", .traces = {T1, T2, T3(0), T5}},
    {.what = "get-next ignores further subidentifiers", .column = 4, .exact = 0, .suffix = {3, 9},
     .reply_index = 4, .req_index = 3, .value = true, .expect = kKick,
     .traces = {T1, T2, T3(0), T5}},
    {.what = "reply longer than the row is cut", .column = 3, .exact = 1, .suffix = {7},
     .reply = LONGER, .reply_index = 7, .req_index = 7, .value = true, .expect = kBoot,
     .traces = {T1, T2, T3(0), T5}},
    {.what = "list without a zero byte ends at its field", .column = 3, .exact = 1, .suffix = {7},
     .reply = UNTERMINATED, .reply_index = 7, .req_index = 7, .value = true,
     .expect = std::string(kListLen, 'u'), .traces = {T1, T2, T3(0), T5}},
    {.what = "sentinel with a zero result", .column = 4, .exact = 0, .suffix = {7},
     .reply = SENTINEL, .reply_index = 0, .req_index = 7, .value = false, .expect = "",
     .traces = {T1, T2, T3(0), T4, T6}},
    {.what = "sentinel with a non-zero result", .column = 3, .exact = 1, .suffix = {7},
     .result = kNoSuchRow, .reply = SENTINEL, .reply_index = 0, .req_index = 7, .value = false,
     .expect = "", .traces = {T1, T2, T3(kNoSuchRow), T4, T6}},
    {.what = "non-zero result with a reply", .column = 4, .exact = 1, .suffix = {7},
     .result = RESULT_BOOTVAR_STORE_FAILED, .reply_index = 7, .req_index = 7, .value = false,
     .expect = "", .traces = {T1, T2, T3(RESULT_BOOTVAR_STORE_FAILED), T6}},
    {.what = "non-zero result without a reply", .column = 4, .exact = 0, .suffix = {7},
     .result = RESULT_MSG_TIMEOUT, .reply = NONE, .reply_index = 0, .req_index = 7, .value = false,
     .expect = "", .traces = {T1, T2, T3(RESULT_MSG_TIMEOUT), T6}},
    {.what = "zero result without a reply is no value", .column = 4, .exact = 0, .suffix = {7},
     .reply = NONE, .reply_index = 0, .req_index = 7, .value = false, .expect = "",
     .traces = {T1, T2, T3(0), T6}},
    {.what = "reply shorter than an index is no value", .column = 3, .exact = 0, .suffix = {7},
     .reply = SHORT2, .reply_index = 0, .req_index = 7, .value = false, .expect = "",
     .traces = {T1, T2, T3(0), T6}},
    {.what = "get with two subidentifiers is refused unsent", .column = 3, .exact = 1,
     .suffix = {7, 1}, .reply_index = 7, .sent = false, .req_index = 0, .value = false,
     .expect = "", .traces = {T1, T2, T6}},
};
// clang-format on

class ConfigRead : public Config, public ::testing::WithParamInterface<ReadCase> {};

// Takes each read through one lookup and checks the outcome from the outside in: heap, traces,
// write function, the exchange, then value and name. A lookup without a value must still have
// released the reply, so the heap is checked before the cases part.
TEST_P(ConfigRead, AnswersFromOneTracedExchange) {
    const ReadCase &c = GetParam();
    struct variable v = config_variable(c.column);
    OidVec col = config_column(c.column);
    OidVec request = cat(col, c.suffix);

    WireRow w = wire_row(c.reply_index, kBoot, kKick);
    switch (c.reply) {
    case NONE: dbl::script(c.result, nullptr, 0); break;
    case ROW: dbl::script(c.result, w.b, kRowLen); break;
    case SENTINEL:
        // Overwrites the index put in by wire_row, so the `reply_index` of a sentinel case has no
        // effect. The rest of the row stays filled: the index alone must be enough to recognize
        // the sentinel.
        put_be32(w.b, 0xFFFFFFFF);
        dbl::script(c.result, w.b, kRowLen);
        break;
    case SHORT2: dbl::script(c.result, w.b, 2); break;
    case LONGER: {
        // Four bytes more than a row. The case expects the normal list, so the surplus has to be
        // ignored and must not make the reply invalid.
        uint8_t longer[kRowLen + 4];
        memcpy(longer, w.b, kRowLen);
        memset(longer + kRowLen, 0x77, 4);
        dbl::script(c.result, longer, sizeof longer);
        break;
    }
    case UNTERMINATED:
        // Fills the whole field, its zero byte and marker included. The expected value is then
        // kListLen characters long: the field's end bounds the text when no zero byte does.
        memset(w.b + kSystemAt, 'u', kListLen);
        dbl::script(c.result, w.b, kRowLen);
        break;
    }

    Found f = find(v, request, c.exact);
    EXPECT_EQ(f.heap_delta, 0) << "reply buffer not released";
    EXPECT_EQ(traces(), c.traces);
    EXPECT_EQ(dbl::st.n_detail, 0u);

    /* Columns 3 and 4 hand out their write function whatever the lookup gives. */
    const char *wm = c.column == 3   ? "set_oeExtSysBootImageList"
                     : c.column == 4 ? "set_oeExtKickstartImageList"
                                     : nullptr;
    // Compares addresses, so a handler with the same behaviour under another name would fail.
    // Columns 1 and 2 expect no write function from the lookup.
    EXPECT_EQ(reinterpret_cast<void *>(f.write_method), wm ? dlsym(handle_, wm) : nullptr);

    // Fatal on a mismatch, because the lines below read calls[0], which holds nothing of this case
    // when no request was sent.
    ASSERT_EQ(dbl::st.n_calls, c.sent ? 1u : 0u);
    if (c.sent) {
        const dbl::Transact &t = dbl::st.calls[0];
        expect_read_exchange(t, RQX_OPC_BOOTVAR_CONFIG, c.exact ? GET_REQ : GETNEXT_REQ, kRowLen,
                             c.req_index);
    }
    if (!c.value) {
        expect_no_value(f, request);
        return;
    }
    ASSERT_NE(f.value, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(f.value), f.var_len), c.expect);
    // The name ends in the row the service answered with, not the one asked for. For the get-next
    // of {3, 9} the request carries index 3, the reply index 4, and the name must be the column
    // followed by 4 alone.
    EXPECT_EQ(f.name, cat(col, {c.reply_index})) << oid_text(f.name);
}

INSTANTIATE_TEST_SUITE_P(Cases, ConfigRead, ::testing::ValuesIn(kReadCases), NameByWhat());

// The module keeps one row between reads: a reply is copied over it, and the next request is sent
// from it. Three reads show this: a full reply for row 3, a failure for row 5, then a reply that
// ends where the system list begins. The third still yields kKick, which only the first reply
// carried.
TEST_F(Config, ShortReplyReplacesOnlyWhatItCarries) {
    struct variable col4 = config_variable(4);
    WireRow first = wire_row(3, kBoot, kKick);
    dbl::script(0, first.b, kRowLen);
    ASSERT_NE(find(col4, cat(config_column(4), {3}), 1).value, nullptr);

    /* A failed read leaves the row as it was sent, in host order again. */
    dbl::script(RESULT_MSG_TIMEOUT, nullptr, 0);
    EXPECT_EQ(find(col4, cat(config_column(4), {5}), 1).value, nullptr);

    /* A new index and the opaque bytes only; the lists stay. */
    uint8_t shortr[kSystemAt];
    put_be32(shortr, 4);
    memset(shortr + 4, 0x99, 4);
    dbl::script(0, shortr, sizeof shortr);
    Found f = find(col4, cat(config_column(4), {3}), 0);
    ASSERT_NE(f.value, nullptr);
    EXPECT_EQ(f.heap_delta, 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(f.value), f.var_len), kKick);
    EXPECT_EQ(f.name, cat(config_column(4), {4}));

    /* Every request carried the row in network order: the asked index,
     * then what the first reply left, words included. */
    ASSERT_EQ(dbl::st.n_calls, 3u);
    // Starts at the second call, since the first was sent before any reply of this test had filled
    // the row. The third request is also compared with the first reply: it went out before the
    // short reply brought its 0x99 bytes. If the failed read had left the words in network order,
    // the next send would swap them again and the comparison would fail here.
    for (size_t i = 1; i < 3; i++) {
        const uint8_t *req = dbl::st.calls[i].request;
        EXPECT_EQ(get_be32(req), i == 1 ? 5u : 3u);
        EXPECT_EQ(memcmp(req + kOpaqueAt, first.b + kOpaqueAt, kRowLen - kOpaqueAt), 0)
            << "request " << i;
    }
}

// A magic number that belongs to no column is noticed only after the exchange, so the traces are
// those of a successful read. What sets it apart from other reads is the missing value and the one
// call that sets a detail text, which is empty.
TEST_F(Config, UnknownMagicExchangesThenSetsAnEmptyDetail) {
    struct variable v = config_variable(1);
    v.magic = 42;
    WireRow w = wire_row(2, kBoot, kKick);
    dbl::script(0, w.b, kRowLen);
    Found f = find(v, cat(config_column(1), {2}), 1);
    EXPECT_EQ(f.value, nullptr);
    EXPECT_EQ(dbl::st.n_calls, 1u);
    EXPECT_EQ(traces(), (std::vector<std::string>{T1, T2, T3(0), T5}));
    EXPECT_EQ(dbl::st.n_detail, 1u);
    EXPECT_STREQ(dbl::st.detail, "");
}

/* ------------------------------------------------------------------ */
/* Update                                                             */
/* ------------------------------------------------------------------ */

const char *const S1 = "Entering set_oeConfigEntry\n";
// S2 to S6 come from the check of the row before the update. S2 is the refusal of a name with too
// many parts, before anything is sent; S3 announces the read; S5 reports the sentinel. S7 follows
// whenever that check ends in "no such row", whichever way it got there. The doubled blank in S7
// and S10 is part of the text and compared as such.
const char *const S2 = "verify_index: returning RESULT_BOOTVAR_INVALID_EP\n";
const char *const S3 = "verify_index: calling RQX_OPC_BOOTVAR_CONFIG for GET_REQ\n";
const char *const S5 = "verify_index: returning RESULT_BOOTVAR_INVALID_EP as invalid interface\n";
const char *const S7 = "verify_index returned  RESULT_BOOTVAR_INVALID_EP\n";
const char *const S8 = "[level 100] No Semicolons:Only 1 kickstart image at a time can be set.\n";
std::string S4(int32_t rc) {
    return "verify_index: RQX_OPC_BOOTVAR_CONFIG for GET_REQ returned ret_code =" +
           std::to_string(rc) + "\n";
}
// This text also appears with a failure code. A read that brought no reply at all passes through
// it with its own result, so "no such row, without a reply" expects S6 and then S7, while the same
// code with a reply goes from S4 straight to S7.
std::string S6(int32_t rc) {
    return "verify_index: returning " + std::to_string(rc) + " as valid interface\n";
}
// The index shown is that of the row read back. The bare column asks for row 0, the scripted reply
// is row 7, and the trace must say index=7.
std::string S9(uint32_t index, const std::string &boot, const std::string &kick, const char *type) {
    return "Calling the SET REQ for RQX_OPC_BOOTVAR_CONFIG with index=" + std::to_string(index) +
           " bootimage=" + boot + " and kickstart=" + kick + " bootvar type=" + type + "\n";
}
// The error text does not come from the service: it is strerror of the errno in force at the trace
// point, which the tests set to EIO through the double for the history test.
std::string S10(int32_t rc) {
    return "SET REQ to RQX_OPC_BOOTVAR_CONFIG returned  ret_code=" + std::to_string(rc) +
           " error=" + strerror(EIO) + "\n";
}

// One call of the row update. `exchanges` tells how far it got: 0 refused before the read, 1
// stopped after the read, 2 update sent. `update_result` matters for the last kind only. The
// read's result and its reply vary apart from each other, since a failure code may come with a row
// and a zero code without one.
struct UpdateCase {
    const char *what;
    OidVec suffix = {7}; /* after column 4's identifier */
    int32_t read_result = 0;
    ReplyKind read_reply = ROW;
    std::string value;
    int type;
    int32_t update_result = 0; /* when an update goes out */
    size_t exchanges;
    int expect;
    std::vector<std::string> traces;
};

// Shorter than the 12 characters of kKick. If the update did not write a zero byte behind the new
// text, the tail of the old one would show and the trace would read "ks-new.binn!".
const std::string kNewKick = "ks-new.bin";

/* Laid out a case to a few lines: clang-format gives each field a line of its own. */
// clang-format off
const UpdateCase kUpdateCases[] = {
    {.what = "name longer than an instance", .suffix = {7, 1}, .value = kNewKick, .type = 2,
     .exchanges = 0, .expect = SNMP_ERR_NOSUCHNAME, .traces = {S1, S2, S7}},
    {.what = "sentinel with a zero read result", .read_reply = SENTINEL, .value = kNewKick,
     .type = 2, .exchanges = 1, .expect = SNMP_ERR_NOSUCHNAME, .traces = {S1, S3, S4(0), S5, S7}},
    {.what = "sentinel with a failed read", .read_result = RESULT_MSG_TIMEOUT,
     .read_reply = SENTINEL, .value = kNewKick, .type = 2, .exchanges = 1,
     .expect = SNMP_ERR_NOSUCHNAME, .traces = {S1, S3, S4(RESULT_MSG_TIMEOUT), S5, S7}},
    {.what = "no such row, with a reply", .read_result = kNoSuchRow, .value = kNewKick, .type = 2,
     .exchanges = 1, .expect = SNMP_ERR_NOSUCHNAME, .traces = {S1, S3, S4(kNoSuchRow), S7}},
    {.what = "no such row, without a reply", .read_result = kNoSuchRow, .read_reply = NONE,
     .value = kNewKick, .type = 2, .exchanges = 1, .expect = SNMP_ERR_NOSUCHNAME,
     .traces = {S1, S3, S4(kNoSuchRow), S6(kNoSuchRow), S7}},
    {.what = "kickstart with a semicolon", .value = "a.bin;b.bin", .type = 2, .exchanges = 1,
     .expect = SNMP_ERR_GENERR, .traces = {S1, S3, S4(0), S6(0), S8}},
    {.what = "semicolon behind a zero byte", .value = std::string("a.bin\0;b", 8), .type = 2,
     .exchanges = 1, .expect = SNMP_ERR_GENERR, .traces = {S1, S3, S4(0), S6(0), S8}},
    {.what = "system list may hold a semicolon", .value = "a.bin;b.bin", .type = 1, .exchanges = 2,
     .expect = SNMP_ERR_NOERROR,
     .traces = {S1, S3, S4(0), S6(0), S9(7, "a.bin;b.bin", kKick, "system")}},
    {.what = "kickstart accepted", .value = kNewKick, .type = 2, .exchanges = 2,
     .expect = SNMP_ERR_NOERROR,
     .traces = {S1, S3, S4(0), S6(0), S9(7, kBoot, kNewKick, "kickstart")}},
    {.what = "bare column reads row 0", .suffix = {}, .value = kNewKick, .type = 2, .exchanges = 2,
     .expect = SNMP_ERR_NOERROR,
     .traces = {S1, S3, S4(0), S6(0), S9(7, kBoot, kNewKick, "kickstart")}},
    {.what = "failed read with a reply sends nothing", .read_result = RESULT_BOOTVAR_STORE_FAILED,
     .value = kNewKick, .type = 2, .exchanges = 1, .expect = SNMP_ERR_GENERR,
     .traces = {S1, S3, S4(RESULT_BOOTVAR_STORE_FAILED)}},
    {.what = "failed read without a reply sends nothing", .read_result = RESULT_MSG_UNREACHABLE,
     .read_reply = NONE, .value = kNewKick, .type = 1, .exchanges = 1, .expect = SNMP_ERR_GENERR,
     .traces = {S1, S3, S4(RESULT_MSG_UNREACHABLE), S6(RESULT_MSG_UNREACHABLE)}},
    {.what = "zero read result without a reply sends nothing", .read_reply = NONE,
     .value = kNewKick, .type = 2, .exchanges = 1, .expect = SNMP_ERR_GENERR,
     .traces = {S1, S3, S4(0), S6(0)}},
    {.what = "read reply shorter than an index sends nothing", .read_reply = SHORT2,
     .value = kNewKick, .type = 2, .exchanges = 1, .expect = SNMP_ERR_GENERR,
     .traces = {S1, S3, S4(0)}},
    {.what = "update refused with 0x40450002", .value = kNewKick, .type = 2,
     .update_result = kInvalidType, .exchanges = 2, .expect = SNMP_ERR_NOSUCHNAME,
     .traces = {S1, S3, S4(0), S6(0), S9(7, kBoot, kNewKick, "kickstart"), S10(kInvalidType)}},
    {.what = "update refused with no such row", .value = kNewKick, .type = 2,
     .update_result = kNoSuchRow, .exchanges = 2, .expect = SNMP_ERR_NOSUCHNAME,
     .traces = {S1, S3, S4(0), S6(0), S9(7, kBoot, kNewKick, "kickstart"), S10(kNoSuchRow)}},
    {.what = "update refused with another code", .value = kNewKick, .type = 1,
     .update_result = RESULT_BOOTVAR_STORE_FAILED, .exchanges = 2, .expect = SNMP_ERR_GENERR,
     .traces = {S1, S3, S4(0), S6(0), S9(7, kNewKick, kKick, "system"),
                S10(RESULT_BOOTVAR_STORE_FAILED)}},
    {.what = "update refused with a negative code", .value = kNewKick, .type = 2,
     .update_result = -7, .exchanges = 2, .expect = SNMP_ERR_GENERR,
     .traces = {S1, S3, S4(0), S6(0), S9(7, kBoot, kNewKick, "kickstart"), S10(-7)}},
    {.what = "value longer than a list is refused unsent", .value = std::string(256, 'x'),
     .type = 2, .exchanges = 0, .expect = SNMP_ERR_GENERR, .traces = {S1}},
};
// clang-format on

class ConfigUpdate : public Config, public ::testing::WithParamInterface<UpdateCase> {};

// Runs one update against a scripted read and checks result, traces, requests and error log. The
// return value alone would not do: several causes share SNMP_ERR_GENERR or SNMP_ERR_NOSUCHNAME,
// and the traces and the number of exchanges tell them apart.
TEST_P(ConfigUpdate, FollowsItsTracedCourse) {
    const UpdateCase &c = GetParam();
    dbl::st.errno_in_skip = EIO; /* what strerror shows in a history record */
    WireRow w = wire_row(7, kBoot, kKick);
    switch (c.read_reply) {
    case NONE: dbl::script(c.read_result, nullptr, 0); break;
    case SENTINEL:
        put_be32(w.b, 0xFFFFFFFF);
        dbl::script(c.read_result, w.b, kRowLen);
        break;
    case SHORT2: dbl::script(c.read_result, w.b, 2); break;
    default: dbl::script(c.read_result, w.b, kRowLen); break;
    }
    // Scripted for every case. Where the update is refused earlier, this reply is simply left
    // over, and n_calls below shows that nothing asked for it.
    dbl::script(c.update_result, nullptr, 0);

    long heap_delta;
    int rc = call_update(c.value, cat(config_column(4), c.suffix), c.type, &heap_delta);
    EXPECT_EQ(rc, c.expect);
    EXPECT_EQ(heap_delta, 0) << "reply buffer not released";
    EXPECT_EQ(traces(), c.traces);
    ASSERT_EQ(dbl::st.n_calls, c.exchanges);
    if (c.exchanges >= 1) {
        const dbl::Transact &read = dbl::st.calls[0];
        EXPECT_EQ(read.opcode, RQX_OPC_BOOTVAR_CONFIG);
        EXPECT_EQ(read.req_type, GET_REQ);
        EXPECT_EQ(read.request_len, kRowLen);
        EXPECT_TRUE(read.wants_reply);
        // An empty suffix means row 0. A suffix of two parts never gets here, as its case expects
        // no exchange.
        EXPECT_EQ(get_be32(read.request), c.suffix.empty() ? 0u : c.suffix[0]);
    }
    if (c.exchanges == 2) {
        const uint8_t *u = update_request(1);
        EXPECT_STREQ(reinterpret_cast<const char *>(u + kTypeAt),
                     c.type == 1 ? "system" : "kickstart");
    }
    // The error log belongs to refused updates only. A read that failed with
    // RESULT_BOOTVAR_STORE_FAILED ends in an error as well, yet must log nothing.
    bool failed_update = c.exchanges == 2 && c.update_result != 0;
    ASSERT_EQ(dbl::st.n_logged, failed_update ? 1u : 0u);
    if (failed_update) {
        EXPECT_EQ(dbl::st.logged[0].errorCode, c.update_result);
        ASSERT_EQ(dbl::st.n_result_text, 1u);
        EXPECT_EQ(dbl::st.result_text_codes[0], c.update_result);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ConfigUpdate, ::testing::ValuesIn(kUpdateCases), NameByWhat());

// Compares both requests byte by byte, which the table of cases above does not. The new list is
// shorter than the old one so that the bytes left behind its end can be seen.
TEST_F(Config, UpdateRequestOfRowSevenOnTheWire) {
    WireRow w = wire_row(7, kBoot, "old-kick.bin");
    dbl::script(0, w.b, kRowLen);
    dbl::script(0, nullptr, 0);
    long heap_delta;
    ASSERT_EQ(call_update("a.bin", cat(config_column(4), {7}), 2, &heap_delta), SNMP_ERR_NOERROR);
    EXPECT_EQ(heap_delta, 0);
    ASSERT_EQ(dbl::st.n_calls, 2u);

    /* The read: index 7 and nothing else. */
    uint8_t read[kRowLen] = {};
    // The update starts from a zeroed row, unlike the table reads, which send what the last reply
    // left.
    put_be32(read, 7);
    EXPECT_EQ(memcmp(dbl::st.calls[0].request, read, kRowLen), 0);

    /* The update: the row as read, opaque fields and bytes behind the zero
     * bytes unchanged, the new list, the flag and the type. */
    uint8_t want[kSetLen] = {};
    memcpy(want, w.b, kRowLen);
    // Six bytes: the text and its zero byte. The old list "old-kick.bin" keeps its last six
    // characters, "ck.bin", behind them, and the request must carry them. The 0x5A that
    // call_update puts behind the value would turn up at position 5 if one byte too many were
    // copied.
    memcpy(want + kKickAt, "a.bin", 6);
    put_be32(want + kFlagAt, 1);
    memcpy(want + kTypeAt, "kickstart", 10);
    const uint8_t *got = update_request(1);
    for (size_t i = 0; i < kSetLen; i++) ASSERT_EQ(got[i], want[i]) << "offset " << i;
    EXPECT_EQ(get_be32(got), 7u);
    EXPECT_EQ(get_be32(got + kWord1At), 0x11223344u);
}

// A value of 255 characters leaves room for just the zero byte. The other list and the two words
// at the end are compared as well, because a byte written past the field would land outside the
// list being set.
TEST_F(Config, ValueOfFullLengthFillsItsListExactly) {
    for (int type : {1, 2}) {
        SCOPED_TRACE("type " + std::to_string(type));
        // The checks below count calls from 0, so the second type needs a clean record of calls.
        dbl::reset();
        WireRow w = wire_row(7, kBoot, kKick);
        dbl::script(0, w.b, kRowLen);
        dbl::script(0, nullptr, 0);
        long heap_delta;
        std::string value(255, 'v');
        ASSERT_EQ(call_update(value, cat(config_column(4), {7}), type, &heap_delta), 0);
        ASSERT_EQ(dbl::st.n_calls, 2u);
        const uint8_t *got = update_request(1);
        size_t at = type == 1 ? kSystemAt : kKickAt, other = type == 1 ? kKickAt : kSystemAt;
        EXPECT_EQ(memcmp(got + at, value.data(), 255), 0);
        EXPECT_EQ(got[at + 255], 0);
        EXPECT_EQ(memcmp(got + other, w.b + other, kListLen), 0);
        EXPECT_EQ(memcmp(got + kWord1At, w.b + kWord1At, kWordsLen), 0);
    }
}

// An empty value is a valid update and not a missing one: it is sent, and its zero byte lands on
// the first byte of the list.
TEST_F(Config, EmptyValueEmptiesTheList) {
    WireRow w = wire_row(7, kBoot, kKick);
    dbl::script(0, w.b, kRowLen);
    dbl::script(0, nullptr, 0);
    long heap_delta;
    ASSERT_EQ(call_update("", cat(config_column(3), {7}), 1, &heap_delta), 0);
    const uint8_t *got = update_request(1);
    EXPECT_EQ(got[kSystemAt], 0);
    EXPECT_EQ(field_text(got + kKickAt, kListLen), kKick);
}

// A refused update hands a record to the error log. Three failures in a row use the same record,
// with a long text between two short ones: 300 characters must be cut to 207, and "short" after
// them must end at its own zero byte and not show the rest of the long text.
TEST_F(Config, FailedUpdatesFillTheErrorRecord) {
    struct {
        int32_t code;
        std::string text;
        std::string expect;
    } cases[] = {
        {RESULT_BOOTVAR_STORE_FAILED, "store failed", "store failed"},
        {-3, std::string(300, 't'), std::string(207, 't')},
        {kInvalidType, "short", "short"},
    };
    const agentErrorRecord *record = nullptr;
    for (auto &c : cases) {
        SCOPED_TRACE(c.code);
        WireRow w = wire_row(7, kBoot, kKick);
        dbl::script(0, w.b, kRowLen);
        dbl::script(c.code, nullptr, 0);
        dbl::st.result_text = c.text.c_str();
        // The doubles are not reset in this loop, so the new entry is found by the count before
        // the call.
        size_t logged = dbl::st.n_logged;
        long heap_delta;
        call_update(kNewKick, cat(config_column(4), {7}), 2, &heap_delta);
        ASSERT_EQ(dbl::st.n_logged, logged + 1);
        const agentErrorRecord &r = dbl::st.logged[logged];
        // logged_at gives the address the module passed, logged the contents as they were at that
        // call. The first address is kept and must come back each time.
        if (record == nullptr) record = dbl::st.logged_at[logged];
        EXPECT_EQ(dbl::st.logged_at[logged], record) << "one static record";
        const uint8_t *b = reinterpret_cast<const uint8_t *>(&r);
        for (size_t i = 0; i < 260; i++) ASSERT_EQ(b[i], 0) << "opaqueHead written at " << i;
        int32_t code;
        memcpy(&code, b + 260, 4);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(b + kKickAt)), c.expect);
    }

    /* A successful update leaves the record as the last failure left it. */
    agentErrorRecord kept;
    // A copy of the module's own record, taken before the next call. Comparing through the pointer
    // alone would compare the record with itself.
    memcpy(&kept, record, sizeof kept);
    WireRow w = wire_row(7, kBoot, kKick);
    dbl::script(0, w.b, kRowLen);
    dbl::script(0, nullptr, 0);
    long heap_delta;
    EXPECT_EQ(call_update(kNewKick, cat(config_column(4), {7}), 2, &heap_delta), 0);
    EXPECT_EQ(memcmp(&kept, record, sizeof kept), 0);
}

/* ------------------------------------------------------------------ */
/* Trace points                                                       */
/* ------------------------------------------------------------------ */

TEST_F(Config, LongTraceTextIsCutInTheRecordOnly) {
    // Turns on the debug half of the trace points as well, as the test compares what each half
    // makes of the same text.
    dbl::st.debug_on = 1;
    std::string boot(255, 'b');
    WireRow w = wire_row(7, boot, kKick);
    dbl::script(0, w.b, kRowLen);
    dbl::script(0, nullptr, 0);
    long heap_delta;
    std::string kick(255, 'k');
    ASSERT_EQ(call_update(kick, cat(config_column(4), {7}), 2, &heap_delta), 0);

    std::string full = S9(7, boot, kick, "kickstart");
    // Guards the test itself: the two lists alone make 510 characters and the words around them
    // push the text over the limit. With a shorter text nothing would be cut and the checks below
    // would prove nothing.
    ASSERT_GT(full.size(), 511u);
    // The update succeeds, so S9 is the last trace point reached and the last record added. A
    // trace point added behind it would move this index and the one into the prints.
    size_t s9 = dbl::st.n_adds - 1;
    const dbl::HistoryAdd &a = dbl::st.adds[s9];
    // 516 is 4 bytes of level, 511 characters and the zero byte.
    EXPECT_EQ(a.len, 516u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(a.record + 4)), full.substr(0, 511));

    const dbl::DebugPrint &p = dbl::st.prints[dbl::st.n_prints - 1];
    EXPECT_STREQ(p.fmt, "Calling the SET REQ for RQX_OPC_BOOTVAR_CONFIG with index=%d "
                        "bootimage=%s and kickstart=%s bootvar type=%s\n");
    EXPECT_EQ(std::string(p.text), full);
    EXPECT_EQ(p.dest, 1);
    EXPECT_EQ(p.flags, 0);
    // An address comparison: the debug output must be given the module's own trace_module_name,
    // not an equal text from elsewhere.
    EXPECT_EQ(p.module, static_cast<const char *>(dlsym(RTLD_DEFAULT, "trace_module_name")));
}

// The system list fills its field with no zero byte, and the trace prints it with the rest of the
// row. The text must stop after kListLen characters; a plain string print would read on behind the
// field.
TEST_F(Config, UnterminatedListIsBoundedInATrace) {
    dbl::st.debug_on = 1;
    WireRow w = wire_row(7, kBoot, kKick);
    memset(w.b + kSystemAt, 'u', kListLen); /* no zero byte in the system list */
    dbl::script(0, w.b, kRowLen);
    dbl::script(0, nullptr, 0);
    long heap_delta;
    ASSERT_EQ(call_update("k", cat(config_column(4), {7}), 2, &heap_delta), 0);
    EXPECT_EQ(std::string(dbl::st.prints[dbl::st.n_prints - 1].text),
              S9(7, std::string(kListLen, 'u'), "k", "kickstart"));
}

// A trace point has two halves, the history record and the debug print, each with its own switch.
// All four settings run the same two updates, and both questions must be asked every time,
// whatever the other half answered. The two doubles set different errno values while being asked,
// which makes visible when each half fetches its error text: EIO in the record, ENOENT in the
// print.
TEST_F(Config, EachHalfOfATracePointTestsItselfFirst) {
    struct {
        int skip, debug;
    } cases[] = {{1, 0}, {0, 0}, {1, 1}, {0, 1}};
    for (auto c : cases) {
        SCOPED_TRACE("skip " + std::to_string(c.skip) + " debug " + std::to_string(c.debug));
        dbl::reset();
        dbl::st.history_skip = c.skip;
        dbl::st.debug_on = c.debug;
        dbl::st.errno_in_skip = EIO;
        dbl::st.errno_in_debug_on = ENOENT;
        WireRow w = wire_row(7, kBoot, kKick);
        // Only the read is scripted, since "a;b" is refused before an update goes out. A second
        // reply here would be left over and answer the read of the next call.
        dbl::script(0, w.b, kRowLen);
        long heap_delta;
        call_update("a;b", cat(config_column(4), {7}), 2, &heap_delta); /* S1 .. S8 */
        dbl::script(0, w.b, kRowLen);
        dbl::script(-7, nullptr, 0);
        call_update("a", cat(config_column(4), {7}), 2, &heap_delta); /* S1 .. S10 */

        /* Every trace point asks both questions, with the fixed arguments. */
        ASSERT_EQ(dbl::st.n_skips, dbl::st.n_debug_ons);
        // The refused update passes S1, S3, S4, S6 and S8, the failed one S1, S3, S4, S6, S9 and
        // S10. That makes 11 points, with S8 at position 4 and S10 at position 10, the two
        // positions used below.
        ASSERT_EQ(dbl::st.n_skips, 5u + 6u);
        for (size_t i = 0; i < dbl::st.n_skips; i++) {
            int32_t level = i == 4 ? 100 : 101;
            EXPECT_EQ(dbl::st.skips[i].type, kTraceType);
            EXPECT_EQ(dbl::st.skips[i].level, level) << i;
            EXPECT_EQ(dbl::st.debug_ons[i].level, level) << i;
            EXPECT_EQ(dbl::st.debug_ons[i].a, 0);
            EXPECT_EQ(dbl::st.debug_ons[i].b, 0);
            EXPECT_EQ(dbl::st.debug_ons[i].c, 1);
        }
        EXPECT_EQ(dbl::st.n_adds, c.skip ? 0u : 11u);
        EXPECT_EQ(dbl::st.n_prints, c.debug ? 11u : 0u);
        if (!c.skip) {
            int32_t level;
            memcpy(&level, dbl::st.adds[4].record, 4);
            EXPECT_EQ(level, 100);
            /* The error text is fetched after each half's own test. */
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(dbl::st.adds[10].record + 4)),
                      "SET REQ to RQX_OPC_BOOTVAR_CONFIG returned  ret_code=-7 error=" +
                          std::string(strerror(EIO)) + "\n");
        }
        if (c.debug) {
            EXPECT_EQ(std::string(dbl::st.prints[10].text),
                      "SET REQ to RQX_OPC_BOOTVAR_CONFIG returned  ret_code=-7 error=" +
                          std::string(strerror(ENOENT)) + "\n");
        }
    }
}

/* ------------------------------------------------------------------ */
/* Write handlers                                                     */
/* ------------------------------------------------------------------ */

const char *const kSys = "set_oeExtSysBootImageList";
const char *const kKickFn = "set_oeExtKickstartImageList";
// The tests tell the handlers apart by comparing these pointers, not the texts, so a case has to
// name the constant and not repeat the string. This handler differs from the other two: it makes
// no "Entering" trace, and its ACTION sends nothing.
const char *const kNext = "set_oeExtConfigRegNext";

// One RESERVE1 call of a handler. The value is `len` letters, with a zero byte put at `zero_at`
// when that is not negative. `stderr_line` is the whole output expected on stderr, empty for an
// accepted value.
struct ReserveCase {
    const char *what;
    const char *fn;
    u_char type = ASN_OCTET_STR;
    size_t len;
    int expect = SNMP_ERR_NOERROR;
    const char *stderr_line = "";
    long zero_at = -1; /* a zero byte at this position of the value */
};

const char *const kSysLength = "write to oeExtSysBootImageList: bad length\n";
const char *const kSysType = "write to oeExtSysBootImageList not ASN_OCTET_STR\n";
const char *const kSysValue = "write to oeExtSysBootImageList: bad value\n";
const char *const kKickLength = "write to oeExtKickstartImageList: bad length\n";
const char *const kKickType = "write to oeExtKickstartImageList not ASN_OCTET_STR\n";
const char *const kKickValue = "write to oeExtKickstartImageList: bad value\n";

/* Laid out a case to a few lines: clang-format gives each field a line of its own. */
// clang-format off
const ReserveCase kReserveCases[] = {
    /* A list is a text: a zero byte inside is refused, after type and length. */
    {.what = "system list with a zero byte inside", .fn = kSys, .len = 7,
     .expect = SNMP_ERR_WRONGVALUE, .stderr_line = kSysValue, .zero_at = 3},
    {.what = "system list of one zero byte", .fn = kSys, .len = 1, .expect = SNMP_ERR_WRONGVALUE,
     .stderr_line = kSysValue, .zero_at = 0},
    {.what = "kickstart list of 255 ending in a zero byte", .fn = kKickFn, .len = 255,
     .expect = SNMP_ERR_WRONGVALUE, .stderr_line = kKickValue, .zero_at = 254},
    {.what = "kickstart length before a zero byte", .fn = kKickFn, .len = 256,
     .expect = SNMP_ERR_WRONGLENGTH, .stderr_line = kKickLength, .zero_at = 3},
    {.what = "kickstart type before a zero byte", .fn = kKickFn, .type = ASN_INTEGER, .len = 4,
     .expect = SNMP_ERR_WRONGTYPE, .stderr_line = kKickType, .zero_at = 0},
    /* column 2 is an OCTET STRING */
    {.what = "column 2 takes a zero byte", .fn = kNext, .len = 7, .zero_at = 3},
    {.what = "system list of 255", .fn = kSys, .len = 255},
    {.what = "empty system list", .fn = kSys, .len = 0},
    {.what = "system list of 256", .fn = kSys, .len = 256, .expect = SNMP_ERR_WRONGLENGTH,
     .stderr_line = kSysLength},
    {.what = "system list as an integer", .fn = kSys, .type = ASN_INTEGER, .len = 300,
     .expect = SNMP_ERR_WRONGTYPE, .stderr_line = kSysType},
    {.what = "kickstart list of 255", .fn = kKickFn, .len = 255},
    {.what = "kickstart list of 256", .fn = kKickFn, .len = 256, .expect = SNMP_ERR_WRONGLENGTH,
     .stderr_line = kKickLength},
    {.what = "kickstart list as an integer", .fn = kKickFn, .type = ASN_INTEGER, .len = 4,
     .expect = SNMP_ERR_WRONGTYPE, .stderr_line = kKickType},
    {.what = "column 2 of 2560", .fn = kNext, .len = 2560},
    {.what = "column 2 of 2561", .fn = kNext, .len = 2561, .expect = SNMP_ERR_WRONGLENGTH,
     .stderr_line = "write to oeExtConfigRegNext: bad length\n"},
    {.what = "column 2 as an integer", .fn = kNext, .type = ASN_INTEGER, .len = 3000,
     .expect = SNMP_ERR_WRONGTYPE,
     .stderr_line = "write to oeExtConfigRegNext not ASN_OCTET_STR\n"},
};
// clang-format on

class Reserve : public Config, public ::testing::WithParamInterface<ReserveCase> {};

// Also fixes which complaint wins when a value is wrong in more than one way. An integer of 300
// bytes is reported for its type, and a text of 256 bytes with a zero byte at 3 for its length.
// Each handler is called with the same column 3 name, so these checks cannot depend on the column
// in the name.
TEST_P(Reserve, ChecksTypeThenLength) {
    const ReserveCase &c = GetParam();
    ::testing::internal::CaptureStderr();
    std::string value(c.len, 'x');
    if (c.zero_at >= 0) value[size_t(c.zero_at)] = '\0';
    int rc = call_write(c.fn, RESERVE1, c.type, value, cat(config_column(3), {7}));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.stderr_line);
    EXPECT_EQ(rc, c.expect);
    EXPECT_EQ(dbl::st.n_calls, 0u);
    std::vector<std::string> want;
    if (c.fn != kNext) want.push_back(std::string("Entering ") + c.fn + "\n");
    EXPECT_EQ(traces(), want);
}

INSTANTIATE_TEST_SUITE_P(Cases, Reserve, ::testing::ValuesIn(kReserveCases), NameByWhat());

// The phases that have nothing to do must accept even a value that RESERVE1 would refuse, here an
// integer of 3000 bytes. COMMIT, FREE and UNDO run without an ACTION before them, so they must
// also cope with nothing being remembered.
TEST_F(Config, OtherPhasesDoNothing) {
    for (const char *fn : {kSys, kKickFn, kNext}) {
        for (int action : {RESERVE2, COMMIT, FREE, UNDO, ACTION}) {
            // ACTION on the two lists carries out an update, which has its own test below. For
            // column 2 it is one more phase without effect.
            if (action == ACTION && fn != kNext) continue;
            SCOPED_TRACE(std::string(fn) + " action " + std::to_string(action));
            dbl::reset();
            dbl::st.history_skip = 0;
            ::testing::internal::CaptureStderr();
            EXPECT_EQ(call_write(fn, action, ASN_INTEGER, std::string(3000, 'x'),
                                 cat(config_column(4), {7})),
                      SNMP_ERR_NOERROR);
            EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
            EXPECT_EQ(dbl::st.n_calls, 0u);
            std::vector<std::string> want;
            if (fn != kNext) want.push_back(std::string("Entering ") + fn + "\n");
            EXPECT_EQ(traces(), want);
        }
    }
}

// Takes the update through the handlers: each picks its list and type, and the update's error must
// come back unchanged as the result of ACTION. The sentinel and the semicolon cases stop before
// the update, leaving the second scripted reply unused.
TEST_F(Config, ActionCarriesOutTheUpdate) {
    struct {
        const char *fn;
        const char *action_trace;
        const char *type_text;
        ReplyKind read;
        std::string value;
        int expect;
    } cases[] = {
        {kSys, "calling set_oeConfigEntry for IMAGE\n", "system", ROW, "s.bin", 0},
        {kKickFn, "calling set_oeConfigEntry for KICKSTART\n", "kickstart", ROW, "k.bin", 0},
        {kKickFn, "calling set_oeConfigEntry for KICKSTART\n", "kickstart", SENTINEL, "k.bin",
         SNMP_ERR_NOSUCHNAME},
        {kKickFn, "calling set_oeConfigEntry for KICKSTART\n", "kickstart", ROW, "a;b",
         SNMP_ERR_GENERR},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.fn) + " " + c.value);
        dbl::reset();
        dbl::st.history_skip = 0;
        WireRow w = wire_row(7, kBoot, kKick);
        if (c.read == SENTINEL) put_be32(w.b, 0xFFFFFFFF);
        dbl::script(0, w.b, kRowLen);
        dbl::script(0, nullptr, 0);
        /* ACTION does not look at type or length again. */
        EXPECT_EQ(call_write(c.fn, ACTION, ASN_INTEGER, c.value, cat(config_column(4), {7})),
                  c.expect);
        std::vector<std::string> t = traces();
        // Fatal when too short, as the next lines read the first three entries. Their order
        // matters: the handler announces itself, then the update it is about to call, then the
        // update speaks.
        ASSERT_GE(t.size(), 3u);
        EXPECT_EQ(t[0], std::string("Entering ") + c.fn + "\n");
        EXPECT_EQ(t[1], c.action_trace);
        EXPECT_EQ(t[2], S1);
        if (c.expect == 0) {
            ASSERT_EQ(dbl::st.n_calls, 2u);
            const uint8_t *u = update_request(1);
            EXPECT_STREQ(reinterpret_cast<const char *>(u + kTypeAt), c.type_text);
            EXPECT_EQ(field_text(u + (c.fn == kSys ? kSystemAt : kKickAt), kListLen), c.value);
        }
    }
}

/* The restore UNDO sends: one list of one row, back to what ACTION read,
 * only while it holds what ACTION wrote. */
void expect_restore(const dbl::Transact &t, uint32_t row, const char *type,
                    const std::string &expected, const std::string &restore) {
    // Checks a restore request completely. `expected` is the text the service must still find in
    // the list, `restore` the text to put back. No reply is asked for, so the result code alone
    // tells whether the restore worked.
    EXPECT_EQ(t.opcode, RQX_OPC_BOOTVAR_CONFIG);
    EXPECT_EQ(t.req_type, 21u);
    EXPECT_EQ(t.request_len, sizeof(oeConfigRestoreRequest));
    EXPECT_FALSE(t.wants_reply);
    EXPECT_EQ(t.priority, 80u);
    EXPECT_EQ(t.timeout, 5u);
    EXPECT_STREQ(t.order, "SU");
    // Zeroed first, so the texts can be copied without their zero bytes. The comparison runs over
    // the whole request, which means the bytes behind each text have to be zero and nothing of an
    // earlier request may remain there.
    uint8_t want[sizeof(oeConfigRestoreRequest)] = {};
    put_be32(want, row);
    memcpy(want + offsetof(oeConfigRestoreRequest, bootvarType), type, strlen(type));
    memcpy(want + offsetof(oeConfigRestoreRequest, expected), expected.data(), expected.size());
    memcpy(want + offsetof(oeConfigRestoreRequest, restore), restore.data(), restore.size());
    for (size_t i = 0; i < sizeof want; i++)
        ASSERT_EQ(t.request[i], want[i]) << "byte " << i << " of the restore";
}

// Both lists of a row are set and then taken back, each by its own handler. A list that someone
// else has changed since counts as undone, while other failure codes must reach the agent as
// SNMP_ERR_UNDOFAILED. The loop goes through the same steps for each result the service can give
// in this table.
TEST_F(Config, UndoRestoresTheListOnlyOverWhatTheSetWrote) {
    OidVec sys7 = cat(config_column(3), {7}), kick7 = cat(config_column(4), {7});
    struct {
        int32_t result;
        int expect;
    } cases[] = {
        {0, SNMP_ERR_NOERROR},
        /* Someone wrote the list since: the newer value stands, and this
         * set's effect is gone already. */
        {RESULT_BOOTVAR_RESTORE_STALE, SNMP_ERR_NOERROR},
        {RESULT_MSG_TIMEOUT, SNMP_ERR_UNDOFAILED},
        {RESULT_BOOTVAR_STORE_FAILED, SNMP_ERR_UNDOFAILED},
        {kNoSuchRow, SNMP_ERR_UNDOFAILED},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.result);
        dbl::reset();
        /* One request sets both lists of row 7; another variable then fails. */
        WireRow w = wire_row(7, kBoot, kKick);
        dbl::script(0, w.b, kRowLen);
        dbl::script(0, nullptr, 0);
        ASSERT_EQ(call_write(kSys, ACTION, ASN_OCTET_STR, "new-sys", sys7), 0);
        WireRow w2 = wire_row(7, "new-sys", kKick);
        dbl::script(0, w2.b, kRowLen);
        dbl::script(0, nullptr, 0);
        ASSERT_EQ(call_write(kKickFn, ACTION, ASN_OCTET_STR, "new-kick", kick7), 0);
        // A read and an update for each of the two lists. The restores therefore start at call 4.
        ASSERT_EQ(dbl::st.n_calls, 4u);

        dbl::script(c.result, nullptr, 0);
        dbl::script(c.result, nullptr, 0);
        EXPECT_EQ(call_write(kSys, UNDO, ASN_OCTET_STR, "new-sys", sys7), c.expect);
        EXPECT_EQ(call_write(kKickFn, UNDO, ASN_OCTET_STR, "new-kick", kick7), c.expect);
        ASSERT_EQ(dbl::st.n_calls, 6u);
        expect_restore(dbl::st.calls[4], 7, "system", "new-sys", kBoot);
        expect_restore(dbl::st.calls[5], 7, "kickstart", "new-kick", kKick);

        /* Each remembered list is used once. */
        EXPECT_EQ(call_write(kSys, UNDO, ASN_OCTET_STR, "new-sys", sys7), SNMP_ERR_NOERROR);
        // Holds for the failure results too: a restore that timed out is not tried again by a
        // second UNDO, which sends nothing and reports no error.
        EXPECT_EQ(dbl::st.n_calls, 6u);
    }
}

// Two writes to one variable share one remembered entry. It keeps the list from before the first
// write, kKick, and takes over the value of the last write as the text to expect. After
// "first.bin" and "second.bin" the first UNDO must send "second.bin" to kKick; if it expected
// "first.bin", the service would find a newer value and keep it.
TEST_F(Config, SameVariableTwiceRestoresTheOldestListOverTheNewestValue) {
    OidVec kick9 = cat(config_column(4), {9});
    WireRow w = wire_row(9, kBoot, kKick);
    dbl::script(0, w.b, kRowLen);
    dbl::script(0, nullptr, 0);
    ASSERT_EQ(call_write(kKickFn, ACTION, ASN_OCTET_STR, "first.bin", kick9), 0);
    WireRow w2 = wire_row(9, kBoot, "first.bin");
    dbl::script(0, w2.b, kRowLen);
    dbl::script(0, nullptr, 0);
    ASSERT_EQ(call_write(kKickFn, ACTION, ASN_OCTET_STR, "second.bin", kick9), 0);
    dbl::script(0, nullptr, 0);
    EXPECT_EQ(call_write(kKickFn, UNDO, ASN_OCTET_STR, "first.bin", kick9), 0);
    ASSERT_EQ(dbl::st.n_calls, 5u);
    expect_restore(dbl::st.calls[4], 9, "kickstart", "second.bin", kKick);
    EXPECT_EQ(call_write(kKickFn, UNDO, ASN_OCTET_STR, "second.bin", kick9), 0);
    // Still five: two for each ACTION and one restore. The second UNDO finds the entry used up.
    EXPECT_EQ(dbl::st.n_calls, 5u);
}

// What ACTION remembers must not survive the end of its request. Otherwise an UNDO belonging to a
// later request could put back a list that was long since confirmed.
TEST_F(Config, CommitFreeAndFailedActionsLeaveNothingToUndo) {
    WireRow w = wire_row(7, kBoot, kKick);
    OidVec kick7 = cat(config_column(4), {7});
    for (int end : {COMMIT, FREE}) {
        dbl::script(0, w.b, kRowLen);
        dbl::script(0, nullptr, 0);
        ASSERT_EQ(call_write(kKickFn, ACTION, ASN_OCTET_STR, "k", kick7), 0);
        EXPECT_EQ(call_write(kKickFn, end, ASN_OCTET_STR, "k", kick7), 0);
        // Counted just before the UNDO, because the doubles are not reset between the rounds and
        // earlier calls remain in the count.
        size_t n = dbl::st.n_calls;
        EXPECT_EQ(call_write(kKickFn, UNDO, ASN_OCTET_STR, "k", kick7), 0);
        EXPECT_EQ(dbl::st.n_calls, n) << "undo after " << end;
    }
    /* An ACTION whose update failed has nothing to take back. */
    dbl::script(0, w.b, kRowLen);
    dbl::script(RESULT_BOOTVAR_STORE_FAILED, nullptr, 0);
    EXPECT_EQ(call_write(kKickFn, ACTION, ASN_OCTET_STR, "k", kick7), SNMP_ERR_GENERR);
    size_t n = dbl::st.n_calls;
    EXPECT_EQ(call_write(kKickFn, UNDO, ASN_OCTET_STR, "k", kick7), 0);
    EXPECT_EQ(dbl::st.n_calls, n);
}

/* A set of 128 list variables is carried out and undone whole; the 129th
 * is refused before it sends anything. */
TEST_F(Config, UndoTableHoldsOneHundredTwentyEightVariables) {
    constexpr uint32_t kBound = 128;
    // Variable 0 is the system list of row 1, variable 1 the kickstart list of row 1, and variable
    // 127 the kickstart list of row 64. Variable 128, the first one too many, is the system list
    // of row 65.
    auto variable = [&](uint32_t n) {
        /* Both lists of rows 1, 2, ...: variable n is list n % 2 of row n / 2 + 1. */
        return std::make_pair(n % 2 ? kKickFn : kSys,
                              cat(config_column(n % 2 ? 4 : 3), {n / 2 + 1}));
    };
    // Runs ACTION without a RESERVE1 before it, so the bound must also hold in ACTION itself. The
    // loop goes one past the bound on purpose.
    for (uint32_t n = 0; n <= kBound; n++) {
        SCOPED_TRACE(n);
        // Clears the calls of the double only. The module goes on remembering the variables of
        // earlier rounds, which is what fills its table.
        dbl::reset();
        auto [fn, name] = variable(n);
        WireRow w = wire_row(n / 2 + 1, kBoot, kKick);
        dbl::script(0, w.b, kRowLen);
        dbl::script(0, nullptr, 0);
        int rc = call_write(fn, ACTION, ASN_OCTET_STR, "v" + std::to_string(n), name);
        if (n < kBound) {
            ASSERT_EQ(rc, SNMP_ERR_NOERROR);
            ASSERT_EQ(dbl::st.n_calls, 2u);
        } else {
            // The table has to be looked at before the read. An update sent without a free slot
            // could not be taken back.
            EXPECT_EQ(rc, SNMP_ERR_RESOURCEUNAVAILABLE);
            EXPECT_EQ(dbl::st.n_calls, 0u) << "refused action sent something";
        }
    }
    /* The agent undoes every variable: each of the 128 is restored. */
    for (uint32_t n = 0; n <= kBound; n++) {
        SCOPED_TRACE(n);
        dbl::reset();
        auto [fn, name] = variable(n);
        dbl::script(0, nullptr, 0);
        ASSERT_EQ(call_write(fn, UNDO, ASN_OCTET_STR, "v" + std::to_string(n), name), 0);
        if (n < kBound) {
            ASSERT_EQ(dbl::st.n_calls, 1u);
            expect_restore(dbl::st.calls[0], n / 2 + 1, n % 2 ? "kickstart" : "system",
                           "v" + std::to_string(n), n % 2 ? kKick : kBoot);
        } else {
            // The refused variable was not remembered, so its UNDO is accepted and sends nothing.
            EXPECT_EQ(dbl::st.n_calls, 0u);
        }
    }
    /* All slots are free again: a further set of 128 goes through. */
    for (uint32_t n = 0; n < kBound; n++) {
        dbl::reset();
        auto [fn, name] = variable(n);
        WireRow w = wire_row(n / 2 + 1, kBoot, kKick);
        dbl::script(0, w.b, kRowLen);
        dbl::script(0, nullptr, 0);
        ASSERT_EQ(call_write(fn, ACTION, ASN_OCTET_STR, "w", name), 0) << n;
        // COMMIT gives the slot back at once, so this loop leaves no list remembered.
        ASSERT_EQ(call_write(fn, COMMIT, ASN_OCTET_STR, "w", name), 0) << n;
    }
}

/* What a set driven through its phases sent to the service, by kind. */
struct Sent {
    size_t reads, updates, restores;
};
// Counted here because answer_set is a free function and has nowhere else to keep it. The test
// clears it before each request it drives.
Sent g_sent;

/* The service of a driven set: every row exists and every update is taken. */
int32_t answer_set(uint32_t, uint32_t req_type, const void *request, uint32_t, void **reply,
                   uint32_t *reply_len) {
    *reply_len = 0;
    // Updates and restores ask for no reply and may pass no place for one, so the pointer is
    // tested before it is cleared.
    if (reply != nullptr) *reply = nullptr;
    if (req_type == GET_REQ) {
        g_sent.reads++;
        // Answers with the row number found in the request, so one function can serve any number
        // of variables, where scripted replies would have to be queued for each.
        WireRow w = wire_row(get_be32(static_cast<const uint8_t *>(request)), kBoot, kKick);
        *reply = malloc(sizeof w.b);
        // The buffer passes to the caller, which has to release it; call_write checks the heap
        // balance after each phase.
        memcpy(*reply, w.b, sizeof w.b);
        *reply_len = sizeof w.b;
        return 0;
    }
    (req_type == SET_REQ ? g_sent.updates : g_sent.restores)++;
    return 0;
}

// clang-format off
struct CapacityCase {
    const char *what;
    uint32_t distinct;  /* list variables 0 .. distinct-1 */
    // Each repetition is one more write but no further slot: 128 distinct variables and 2 repeats
    // make 130 updates.
    uint32_t repeated = 0;   /* then variable 0 again this many times */
    bool abandoned = false;  /* the request stops after RESERVE2, as a master that went away */
    int expect = SNMP_ERR_NOERROR; /* the first error of the request */
    // Counted from 0, so 128 stands for the 129th variable.
    size_t refused_at = 0;   /* the variable that error belongs to */
};
const CapacityCase kCapacityCases[] = {
    {.what = "128 variables are written", .distinct = 128, .expect = SNMP_ERR_NOERROR},
    {.what = "129 variables are refused before any is written", .distinct = 129,
     .expect = SNMP_ERR_RESOURCEUNAVAILABLE, .refused_at = 128},
    {.what = "200 variables are refused at the 129th", .distinct = 200,
     .expect = SNMP_ERR_RESOURCEUNAVAILABLE, .refused_at = 128},
    {.what = "a variable named twice counts once", .distinct = 128, .repeated = 2,
     .expect = SNMP_ERR_NOERROR},
    {.what = "a request that never ended leaves no slot taken", .distinct = 128,
     .abandoned = true, .expect = SNMP_ERR_NOERROR},
};
// clang-format on

class Capacity : public Config, public ::testing::WithParamInterface<CapacityCase> {
protected:
    /* Variable n is list n % 2 of row n / 2 + 1. */
    std::pair<const char *, OidVec> variable(uint32_t n) {
        return {n % 2 ? kKickFn : kSys, cat(config_column(n % 2 ? 4 : 3), {n / 2 + 1})};
    }

    /* One request as the agent drives it: RESERVE1 of every variable, FREE
     * of every one after a refusal, else RESERVE2, ACTION, and COMMIT or
     * UNDO. Returns the first error and sets the variable it came from. */
    int drive(const std::vector<uint32_t> &vars, bool abandoned, size_t *at) {
        // Runs one phase over all variables and goes on after an error, as FREE and UNDO have to
        // reach each of them. It returns the first error and stores its position in *at; without
        // an error *at keeps what it had.
        auto phase = [&](int action) {
            int first = SNMP_ERR_NOERROR;
            for (size_t i = 0; i < vars.size(); i++) {
                auto [fn, name] = variable(vars[i]);
                // The value carries the position in the request and not the variable's number, so
                // a variable named twice is written with two different values.
                int rc = call_write(fn, action, ASN_OCTET_STR, "v" + std::to_string(i), name);
                if (rc != SNMP_ERR_NOERROR && first == SNMP_ERR_NOERROR) first = rc, *at = i;
            }
            return first;
        };
        int err = phase(RESERVE1);
        if (err != SNMP_ERR_NOERROR) {
            // The variables accepted before the refusal hold slots already, and FREE gives them
            // back. The next request in the test would run out of slots otherwise.
            phase(FREE);
            return err;
        }
        err = phase(RESERVE2);
        // Leaves the slots of RESERVE1 taken, with neither FREE nor COMMIT to release them.
        if (abandoned) return err;
        if (err == SNMP_ERR_NOERROR) err = phase(ACTION);
        // UNDO follows an error in RESERVE2 as well, where ACTION has not run and nothing has been
        // written.
        phase(err == SNMP_ERR_NOERROR ? COMMIT : UNDO);
        return err;
    }
};

// Drives whole requests to show that the number of list variables is judged in RESERVE1, before
// the service hears of any. ACTION alone would refuse the 129th variable only after 128 had been
// written. A second request then checks that the first, however it ended, holds no slot any more.
TEST_P(Capacity, RefusedRequestWritesNothing) {
    const CapacityCase &c = GetParam();
    // No trace is compared in this test, so the history half stays off for the many calls it
    // makes.
    dbl::st.history_skip = 1;
    dbl::st.responder = answer_set;
    g_sent = {};
    std::vector<uint32_t> vars;
    for (uint32_t n = 0; n < c.distinct; n++) vars.push_back(n);
    for (uint32_t k = 0; k < c.repeated; k++) vars.push_back(0);
    // Starts one behind the last variable, a position no variable has, so it cannot be mistaken
    // for a reported one.
    size_t at = vars.size();
    EXPECT_EQ(drive(vars, c.abandoned, &at), c.expect);
    if (c.expect != SNMP_ERR_NOERROR) {
        EXPECT_EQ(at, c.refused_at);
        // Reads count too: a refused request must not exchange anything, not even to look at a
        // row.
        EXPECT_EQ(g_sent.reads + g_sent.updates + g_sent.restores, 0u)
            << "a refused request exchanged with the service";
    } else {
        EXPECT_EQ(g_sent.updates, c.abandoned ? 0u : vars.size());
        EXPECT_EQ(g_sent.restores, 0u);
    }
    /* Whatever the request did, the next one has every slot. */
    g_sent = {};
    std::vector<uint32_t> next;
    // Variables 1000 to 1127 are the lists of rows 501 to 564 and share none with the first
    // request, whose numbers stay below 200. All 128 therefore need slots of their own, and a
    // single one still taken would make this request fail. After the abandoned request this means
    // the module has to drop the old reservations by itself once a new request begins.
    for (uint32_t n = 0; n < 128; n++) next.push_back(n + 1000);
    at = next.size();
    EXPECT_EQ(drive(next, false, &at), SNMP_ERR_NOERROR) << "variable " << at;
    EXPECT_EQ(g_sent.updates, 128u);
}

INSTANTIATE_TEST_SUITE_P(Cases, Capacity, ::testing::ValuesIn(kCapacityCases), NameByWhat());

}  // namespace
