/*
 * Fuzz target of libbootvarsnmp.so: drives the find-variable functions of
 * both tables, the image-list write functions through whole set requests,
 * and the update and column 2's write function directly, with every reply, result and length coming
 * from the fuzzer through a scripted message service.
 *
 * The host loads an instrumented build of the module with dlopen; the
 * module host (tests/support/module_host, built here with clang) exports
 * every call the module makes outside the C library, so the module binds
 * to these, and aborts on a broken call contract (an error text or a trace
 * record not terminated in its length, a name past MAX_OID_LEN, a reply
 * pointer not null on entry). msg_transact is answered by the fuzzer
 * through the host's responder. Besides ASan and UBSan catching any read
 * or write past a record, a reply or a field, each call is checked for:
 *   - every reply buffer handed out is freed before the call returns;
 *   - the number and shape of the exchanges (request type, length, index);
 *   - the name and value handed back to the agent;
 *   - an update carries exactly the row read, with one list replaced;
 *   - a failed update is never reported as success, and every failure
 *     is logged to the agent with a terminated text;
 *   - UNDO sends one restore of the list: back to what the first ACTION
 *     read, only over what the last ACTION wrote; a list that moved on
 *     counts as undone;
 *   - RESERVE1 refuses a value with a zero byte, after type and length;
 *   - every trace record's length matches its terminated text.
 * A broken check aborts with a message naming it.
 */
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

#include "module_host.h"
#include "platform/agent_calls.h"
#include "platform/msg_service.h"
#include "platform/result_codes.h"
#include "platform/trace.h"
#include "bootvar_records.h"

/* From the sanitizer runtime: non-zero while p is allocated and not freed. */
extern "C" int __sanitizer_get_ownership(const volatile void *p);

namespace {

#define CHECK(cond, ...)                                               \
    do {                                                               \
        if (!(cond)) {                                                 \
            fprintf(stderr, "fuzz_module: check failed: %s: ", #cond); \
            fprintf(stderr, __VA_ARGS__);                              \
            fputc('\n', stderr);                                       \
            abort();                                                   \
        }                                                              \
    } while (0)

constexpr size_t kColumnLen = 13;
constexpr size_t kInstanceLen = 14;
constexpr size_t kConfigLen = sizeof(oeConfigEntry);
constexpr size_t kSetLen = sizeof(oeConfigSetRequest);
constexpr size_t kRestoreLen = sizeof(oeConfigRestoreRequest);
constexpr size_t kUndoSlots = 128; /* list variables one set may change */
static_assert(kRestoreLen <= kSetLen, "an exchange record holds a restore");
constexpr size_t kProcLen = sizeof(entPhysicalProcessorEntry);
constexpr size_t kMaxExchanges = 8;
constexpr size_t kMaxReply = 4096; /* the largest payload a frame carries */

/* Results the scripted service picks from, besides raw ones. */
constexpr int32_t kResults[] = {
    0,
    0,
    0,
    0,
    RESULT_BOOTVAR_INVALID_TYPE,
    RESULT_BOOTVAR_INVALID_EP,
    RESULT_BOOTVAR_BAD_REQUEST,
    RESULT_BOOTVAR_STORE_FAILED,
    RESULT_BOOTVAR_NO_MORE_ROWS,
    RESULT_MSG_UNREACHABLE,
    RESULT_MSG_TIMEOUT,
    RESULT_MSG_PROTOCOL,
    -1,
    INT32_MIN,
    RESULT_BOOTVAR_RESTORE_STALE,
};
static_assert(sizeof kResults / sizeof kResults[0] <= 16, "picked by four bits");

/* errno values the service leaves behind; one the C library has no text for. */
constexpr int kErrnos[] = {0, EIO, ETIMEDOUT, ECONNREFUSED, 9999};

/* One exchange as the module made it, with what the script answered. */
struct Exchange {
    uint32_t opcode, req_type, request_len;
    uint8_t request[kSetLen];
    bool wants_reply;
    int32_t result;
    bool replied;
    uint32_t reply_len;
    uint8_t reply[kConfigLen]; /* the first bytes of the reply */
};

/* What the fuzzer's side of the host keeps; the module host's record
 * (dbl::st) holds the calls of the other doubles. */
struct Host {
    FuzzedDataProvider *in = nullptr;
    Exchange ex[kMaxExchanges];
    size_t n_ex = 0;
    char *result_text = nullptr; /* exact-size heap copy, so an over-read shows */
    size_t result_text_len = 0;
    size_t n_stderr = 0;
    void *replies[kMaxExchanges]; /* reply buffers handed out in this call */
    size_t n_replies = 0;
};

Host host;

uint32_t be32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

/* Starts a call into the module. */
void begin_call() {
    host.n_ex = 0;
    host.n_replies = 0;
    dbl::clear_record();
}

/* Ends it: every reply buffer must be back with the allocator. The
 * sanitizer's quarantine keeps a freed address from being handed out again
 * within one call, so ownership says exactly whether the module freed it. */
void end_call(const char *what) {
    for (size_t i = 0; i < host.n_replies; i++)
        CHECK(!__sanitizer_get_ownership(host.replies[i]), "%s kept reply buffer %zu of %zu", what,
              i + 1, host.n_replies);
}

/* ---- the message service's answers come from the fuzzer ---- */

int32_t fuzzed_answer(uint32_t opcode, uint32_t req_type, const void *request, uint32_t request_len,
                      void **reply, uint32_t *reply_len) {
    CHECK(host.n_ex < kMaxExchanges, "more than %zu exchanges in one call", kMaxExchanges);
    Exchange &e = host.ex[host.n_ex++];
    memset(&e, 0, sizeof e);
    e.opcode = opcode;
    e.req_type = req_type;
    e.request_len = request_len;
    CHECK(request_len <= sizeof e.request, "request of %u bytes", request_len);
    memcpy(e.request, request, request_len); /* ASan: the request really is that long */
    e.wants_reply = reply != nullptr;

    FuzzedDataProvider &in = *host.in;
    uint8_t pick = in.ConsumeIntegral<uint8_t>();
    e.result = (pick & 0x0F) < sizeof kResults / sizeof kResults[0] ? kResults[pick & 0x0F]
                                                                    : in.ConsumeIntegral<int32_t>();
    errno = kErrnos[(pick >> 4) % (sizeof kErrnos / sizeof kErrnos[0])];
    if (reply != nullptr && (pick & 0x80) == 0) {
        /* Mostly the record's own size, sometimes any length up to a frame. */
        size_t len;
        switch (in.ConsumeIntegralInRange<int>(0, 3)) {
        case 0: len = opcode == RQX_OPC_PROCESSOR_ENTRY ? kProcLen : kConfigLen; break;
        case 1: len = in.ConsumeIntegralInRange<size_t>(0, 8); break;
        case 2: len = in.ConsumeIntegralInRange<size_t>(0, kConfigLen + 8); break;
        default: len = in.ConsumeIntegralInRange<size_t>(0, kMaxReply); break;
        }
        /* Exactly len bytes, so that ASan sees any read past the reply. */
        uint8_t *buf = static_cast<uint8_t *>(malloc(len ? len : 1));
        CHECK(buf != nullptr, "malloc");
        /* Bytes past the row come as zeros, so that a long reply does not
         * use up the input. */
        size_t got = in.ConsumeData(buf, len < kConfigLen + 8 ? len : kConfigLen + 8);
        memset(buf + got, 0, len - got);
        if (len >= 4 && (pick & 0x40)) memset(buf, 0xFF, 4); /* the sentinel index */
        e.replied = true;
        e.reply_len = uint32_t(len);
        memcpy(e.reply, buf, len < sizeof e.reply ? len : sizeof e.reply);
        *reply = buf;
        *reply_len = uint32_t(len);
        host.replies[host.n_replies++] = buf;
    }
    return e.result;
}

}  // namespace

extern "C" {

/* The module's refusal lines go to standard error; count them, keep the
 * fuzzer's output readable. */
int fputs(const char *s, FILE *stream) {
    static const char kRefusalStart[] = "write to oeExt";
    if (stream == stderr && strncmp(s, kRefusalStart, sizeof kRefusalStart - 1) == 0) {
        host.n_stderr++;
        return 1;
    }
    size_t n = strlen(s);
    return fwrite(s, 1, n, stream) == n ? 1 : EOF;
}

}  // extern "C"

namespace {

using FindFn = u_char *(*)(struct variable *, oid *, size_t *, int, size_t *, WriteMethod **);

struct Module {
    void *handle;
    const struct variable4 *vars;
    WriteMethod *set_sysboot, *set_kickstart, *set_next;
    int (*update)(u_char *, size_t, oid *, size_t, int);
} mod;

struct variable agent_variable(size_t row) {
    return dbl::agent_variable(mod.vars[row]);
}

/* A request name: mostly under the column, sometimes anything. */
size_t make_name(FuzzedDataProvider &in, const struct variable &v, oid *name, size_t cap) {
    size_t len;
    uint8_t shape = in.ConsumeIntegral<uint8_t>();
    switch (shape & 3) {
    case 0: len = kInstanceLen; break;
    case 1: len = kColumnLen; break;
    case 2: len = in.ConsumeIntegralInRange<size_t>(kColumnLen, kInstanceLen + 3); break;
    default: len = in.ConsumeIntegralInRange<size_t>(0, cap); break;
    }
    size_t keep = (shape & 4) ? in.ConsumeIntegralInRange<size_t>(0, kColumnLen) : kColumnLen;
    for (size_t i = 0; i < len; i++) {
        if (i < keep && i < kColumnLen)
            name[i] = v.name[i];
        else
            name[i] = (shape & 8) ? in.ConsumeIntegralInRange<oid>(0, 20)
                                  : in.ConsumeIntegral<uint32_t>();
    }
    return len;
}

/* A value length: often one at an edge of a limit, else any up to max. */
size_t value_length(FuzzedDataProvider &in, size_t max) {
    static const size_t kEdges[] = {0, 1, 254, 255, 256, 257, 2559, 2560, 2561};
    if (in.ConsumeBool()) {
        size_t n = kEdges[in.ConsumeIntegralInRange<size_t>(0, 8)];
        if (n <= max) return n;
    }
    return in.ConsumeIntegralInRange<size_t>(0, max);
}

/* Fills a value: a few bytes from the fuzzer, repeated to its length, so
 * that a long value does not use up the input the later choices come from. */
void fill_value(FuzzedDataProvider &in, u_char *value, size_t len) {
    u_char head[48];
    size_t n = in.ConsumeData(head, len < sizeof head ? len : sizeof head);
    for (size_t i = 0; i < len; i++) value[i] = n ? head[i % n] : 'a';
}

bool under_column(const struct variable &v, const oid *name, size_t len) {
    return len > kColumnLen && memcmp(name, v.name, kColumnLen * sizeof(oid)) == 0;
}

/* ---- reads ---- */

void one_read(FuzzedDataProvider &in) {
    size_t row = in.ConsumeIntegralInRange<size_t>(0, 8);
    bool processor = row < 5;
    struct variable v = agent_variable(row);
    int exact = in.ConsumeBool();

    /* The agent's name buffer: MAX_OID_LEN subidentifiers on the heap. */
    oid *name = static_cast<oid *>(calloc(MAX_OID_LEN, sizeof(oid)));
    size_t req_len = make_name(in, v, name, MAX_OID_LEN);
    oid req[MAX_OID_LEN];
    memcpy(req, name, req_len * sizeof(oid));
    uint32_t want_index = under_column(v, req, req_len) ? uint32_t(req[kColumnLen]) : 0;

    size_t length = req_len, var_len = 0xDEAD;
    WriteMethod *wm = nullptr;
    begin_call();
    u_char *value = v.findVar(&v, name, &length, exact, &var_len, &wm);
    end_call("find-variable");

    /* Only columns 3 and 4 hand out a write function. */
    WriteMethod *want_wm = v.magic == 10   ? mod.set_sysboot
                           : v.magic == 11 ? mod.set_kickstart
                                           : nullptr;
    CHECK(wm == want_wm, "write function of magic %d", v.magic);

    bool refused = exact && req_len > kInstanceLen;
    CHECK(host.n_ex == (refused ? 0u : 1u), "%zu exchanges for one lookup", host.n_ex);
    if (refused) {
        CHECK(value == nullptr, "value for a refused name");
        free(name);
        return;
    }
    const Exchange &e = host.ex[0];
    CHECK(e.opcode == (processor ? RQX_OPC_PROCESSOR_ENTRY : RQX_OPC_BOOTVAR_CONFIG), "opcode");
    CHECK(e.req_type == (exact ? GET_REQ : GETNEXT_REQ), "request type %u", e.req_type);
    CHECK(e.request_len == (processor ? kProcLen : kConfigLen), "request length %u", e.request_len);
    CHECK(be32(e.request) == want_index, "request index %u, want %u", be32(e.request), want_index);
    CHECK(e.wants_reply, "lookup without reply");

    bool has_row = e.result == 0 && e.replied && e.reply_len >= 4;
    bool sentinel = !processor && e.replied && e.reply_len >= 4 && be32(e.reply) == 0xFFFFFFFFu;
    if (!has_row || sentinel) {
        CHECK(value == nullptr, "value after a failed lookup (result %d, reply %u bytes)", e.result,
              e.reply_len);
        CHECK(length == req_len && memcmp(name, req, req_len * sizeof(oid)) == 0,
              "name changed by a failed lookup");
        free(name);
        return;
    }
    CHECK(value != nullptr, "no value for a row");
    CHECK(length == kInstanceLen, "name length %zu", length);
    CHECK(memcmp(name, v.name, kColumnLen * sizeof(oid)) == 0, "name left the column");
    CHECK(name[kColumnLen] == be32(e.reply), "name index %lu, reply index %u",
          (unsigned long)name[kColumnLen], be32(e.reply));

    static uint8_t copy[kConfigLen];
    CHECK(var_len <= sizeof copy, "value of %zu bytes", var_len);
    memcpy(copy, value, var_len); /* ASan: the value lies inside a live object */

    if (processor) {
        CHECK(var_len == (v.magic == 7 ? sizeof(struct counter64) : 4u), "processor length");
        /* A field the reply covered has the reply's value in host order. */
        size_t field = v.magic == 7 ? 1 : size_t(v.magic - 3 + 1);
        if (e.reply_len >= 4 * (field + 1)) {
            uint32_t got;
            memcpy(&got, v.magic == 7 ? value + 4 : value, 4);
            CHECK(got == be32(e.reply + 4 * field), "processor value");
        }
        if (v.magic == 7 && e.reply_len >= kProcLen) {
            uint32_t high;
            memcpy(&high, value, 4);
            CHECK(high == be32(e.reply + 16), "counter high half");
        }
    } else if (v.magic == 8 || v.magic == 9) {
        CHECK(var_len == 0, "columns 1 and 2 are empty texts");
    } else {
        size_t off = v.magic == 10 ? offsetof(oeConfigEntry, bootimage)
                                   : offsetof(oeConfigEntry, kickstart);
        CHECK(var_len < BOOTVAR_LIST_LEN + 1, "list of %zu bytes", var_len);
        if (e.reply_len >= off + BOOTVAR_LIST_LEN) {
            size_t want = strnlen(reinterpret_cast<const char *>(e.reply + off), BOOTVAR_LIST_LEN);
            CHECK(var_len == want && memcmp(value, e.reply + off, want) == 0,
                  "list differs from the reply");
        }
    }
    free(name);
}

/* ---- sets ---- */

constexpr size_t kMaxVarbinds = 10;

struct Varbind {
    size_t row;
    struct variable v;
    oid *name; /* exactly name_len subidentifiers */
    size_t name_len;
    u_char type;
    u_char *value; /* exactly value_len bytes */
    size_t value_len;
    WriteMethod *wm;
    int reserve, action;
    bool undo_owner; /* this varbind's ACTION recorded the row UNDO restores */
    uint8_t before[kConfigLen];
    const u_char *written; /* owner: the value the variable's last good ACTION wrote */
    size_t written_len;
};

int list_type(const Varbind &b) { return b.v.magic == 10 ? 1 : 2; }

uint32_t write_index(const Varbind &b) {
    return b.name_len == kInstanceLen ? uint32_t(b.name[kInstanceLen - 1]) : 0;
}

/* The row the module holds after a read whose reply was `e`: zero, the
 * index asked for, then the reply's bytes. */
void row_as_read(const Exchange &e, uint8_t *row) {
    memcpy(row, e.request, kConfigLen);
    size_t n = e.reply_len < kConfigLen ? e.reply_len : kConfigLen;
    memcpy(row, e.reply, n);
}

/* Checks an update request against the row it must carry. */
void check_update(const Exchange &e, const uint8_t *want_row, int type, const char *what) {
    CHECK(e.opcode == RQX_OPC_BOOTVAR_CONFIG && e.req_type == SET_REQ, "%s: not an update", what);
    CHECK(e.request_len == kSetLen, "%s: update of %u bytes", what, e.request_len);
    CHECK(!e.wants_reply, "%s: update asks for a reply", what);
    CHECK(memcmp(e.request, want_row, kConfigLen) == 0, "%s: update row differs", what);
    CHECK(be32(e.request + offsetof(oeConfigSetRequest, updateFlag)) == 1, "%s: flag", what);
    char want_type[BOOTVAR_TYPE_LEN] = {};
    strcpy(want_type, type == 1 ? "system" : "kickstart");
    CHECK(memcmp(e.request + offsetof(oeConfigSetRequest, bootvarType), want_type,
                 sizeof want_type) == 0,
          "%s: type text", what);
}

/* Checks a restore request: the list of the row `before` (as the first
 * ACTION read it) goes back to its old text, only over `written`. */
void check_restore(const Exchange &e, const uint8_t *before, const u_char *written,
                   size_t written_len, int type) {
    CHECK(e.opcode == RQX_OPC_BOOTVAR_CONFIG && e.req_type == BOOTVAR_REQ_RESTORE,
          "UNDO: not a restore (type %u)", e.req_type);
    CHECK(e.request_len == kRestoreLen, "UNDO: restore of %u bytes", e.request_len);
    CHECK(!e.wants_reply, "UNDO: restore asks for a reply");
    CHECK(written_len < BOOTVAR_LIST_LEN, "written value of %zu bytes", written_len);
    uint8_t want[kRestoreLen] = {};
    memcpy(want, before, 4); /* the row's index, as read */
    strcpy(reinterpret_cast<char *>(want) + offsetof(oeConfigRestoreRequest, bootvarType),
           type == 1 ? "system" : "kickstart");
    memcpy(want + offsetof(oeConfigRestoreRequest, expected), written, written_len);
    size_t off = type == 1 ? offsetof(oeConfigEntry, bootimage)
                           : offsetof(oeConfigEntry, kickstart);
    size_t n = strnlen(reinterpret_cast<const char *>(before + off), BOOTVAR_LIST_LEN - 1);
    memcpy(want + offsetof(oeConfigRestoreRequest, restore), before + off, n);
    CHECK(memcmp(e.request, want, kRestoreLen) == 0, "UNDO: restore differs");
}

int mapped(int32_t rc) {
    if (rc == 0) return SNMP_ERR_NOERROR;
    if (rc == RESULT_BOOTVAR_INVALID_TYPE || rc == RESULT_BOOTVAR_INVALID_EP)
        return SNMP_ERR_NOSUCHNAME;
    return SNMP_ERR_GENERR;
}

int call_write(Varbind &b, int action) {
    begin_call();
    int err = b.wm(action, b.value, b.type, b.value_len, nullptr, b.name, b.name_len);
    end_call(action == ACTION ? "ACTION" : action == UNDO ? "UNDO" : "write phase");
    CHECK(err >= SNMP_ERR_NOERROR && err <= SNMP_ERR_INCONSISTENTNAME, "error code %d", err);
    return err;
}

/* ACTION of one varbind, with every outcome checked against the exchanges. */
void check_action(Varbind &b, int err, bool slot_taken, bool slots_full) {
    int type = list_type(b);
    if (!slot_taken && slots_full) {
        CHECK(err == SNMP_ERR_RESOURCEUNAVAILABLE && host.n_ex == 0, "full undo slots");
        return;
    }
    if (b.name_len > kInstanceLen) {
        CHECK(err == SNMP_ERR_NOSUCHNAME && host.n_ex == 0, "long name: err %d, %zu exchanges", err,
              host.n_ex);
        return;
    }
    CHECK(host.n_ex >= 1 && host.n_ex <= 2, "%zu exchanges in ACTION", host.n_ex);
    const Exchange &rd = host.ex[0];
    CHECK(rd.opcode == RQX_OPC_BOOTVAR_CONFIG && rd.req_type == GET_REQ && rd.wants_reply,
          "ACTION does not read first");
    CHECK(rd.request_len == kConfigLen, "read of %u bytes", rd.request_len);
    uint8_t zero_row[kConfigLen] = {};
    uint32_t idx = write_index(b);
    zero_row[0] = uint8_t(idx >> 24), zero_row[1] = uint8_t(idx >> 16);
    zero_row[2] = uint8_t(idx >> 8), zero_row[3] = uint8_t(idx);
    CHECK(memcmp(rd.request, zero_row, kConfigLen) == 0, "read request is not index and zeros");

    bool sentinel = rd.replied && rd.reply_len >= 4 && be32(rd.reply) == 0xFFFFFFFFu;
    bool no_row = sentinel || rd.result == RESULT_BOOTVAR_INVALID_EP;
    bool got_row = rd.result == 0 && rd.replied && rd.reply_len >= 4 && !sentinel;
    if (!got_row) {
        /* Nothing may be written without the row it replaces. */
        CHECK(host.n_ex == 1, "update sent after a failed read (result %d)", rd.result);
        CHECK(err == (no_row ? SNMP_ERR_NOSUCHNAME : SNMP_ERR_GENERR),
              "failed read gave %d (result %d)", err, rd.result);
        return;
    }
    uint8_t want[kConfigLen];
    row_as_read(rd, want);
    if (!slot_taken) memcpy(b.before, want, kConfigLen);
    size_t off = type == 1 ? offsetof(oeConfigEntry, bootimage)
                           : offsetof(oeConfigEntry, kickstart);
    memcpy(want + off, b.value, b.value_len);
    want[off + b.value_len] = '\0';
    if (type == 2 && memchr(b.value, ';', b.value_len) != nullptr) {
        CHECK(host.n_ex == 1 && err == SNMP_ERR_GENERR, "kickstart list with ';' not refused");
        return;
    }
    CHECK(host.n_ex == 2, "no update after a good read");
    const Exchange &up = host.ex[1];
    check_update(up, want, type, "ACTION");
    CHECK(err == mapped(up.result), "update result %d gave %d", up.result, err);
    if (up.result != 0) {
        const agentErrorRecord &logged = dbl::st.logged[0];
        CHECK(dbl::st.n_logged == 1 && logged.errorCode == up.result,
              "failed update not logged to the agent");
        size_t want_len = host.result_text_len < AGENT_ERROR_TEXT_LEN - 1
                              ? host.result_text_len
                              : AGENT_ERROR_TEXT_LEN - 1;
        CHECK(strlen(logged.errorText) == want_len &&
                  memcmp(logged.errorText, host.result_text, want_len) == 0,
              "error text");
    } else {
        CHECK(dbl::st.n_logged == 0, "success logged as an error");
    }
}

bool same_variable(const Varbind &a, const Varbind &b) {
    return list_type(a) == list_type(b) && write_index(a) == write_index(b);
}

void one_set(FuzzedDataProvider &in) {
    size_t n = in.ConsumeIntegralInRange<size_t>(1, kMaxVarbinds);
    Varbind vb[kMaxVarbinds];
    size_t used = 0;
    for (size_t i = 0; i < n; i++) {
        Varbind &b = vb[used];
        memset(&b, 0, sizeof b);
        b.row = in.ConsumeBool() ? 7 : 8; /* the two list columns */
        b.v = agent_variable(b.row);
        oid tmp[MAX_OID_LEN];
        b.name_len = make_name(in, b.v, tmp, MAX_OID_LEN);
        b.name = static_cast<oid *>(malloc((b.name_len ? b.name_len : 1) * sizeof(oid)));
        memcpy(b.name, tmp, b.name_len * sizeof(oid));
        uint8_t t = in.ConsumeIntegral<uint8_t>();
        b.type = t < 224 ? ASN_OCTET_STR : t;
        b.value_len = value_length(in, (t & 1) ? 300 : 40);
        b.value = static_cast<u_char *>(malloc(b.value_len ? b.value_len : 1));
        fill_value(in, b.value, b.value_len);

        /* RESERVE1 begins with the lookup that hands out the write function. */
        oid *agent_name = static_cast<oid *>(calloc(MAX_OID_LEN, sizeof(oid)));
        memcpy(agent_name, b.name, b.name_len * sizeof(oid));
        size_t length = b.name_len, var_len = 0;
        begin_call();
        b.v.findVar(&b.v, agent_name, &length, 1, &var_len, &b.wm);
        end_call("set lookup");
        free(agent_name);
        CHECK(b.wm == (b.v.magic == 10 ? mod.set_sysboot : mod.set_kickstart), "write function");
        used++;
    }

    bool reserve_ok = true;
    for (size_t i = 0; i < used; i++) {
        Varbind &b = vb[i];
        b.reserve = call_write(b, RESERVE1);
        CHECK(host.n_ex == 0, "RESERVE1 exchanged");
        int want = b.type != ASN_OCTET_STR                      ? SNMP_ERR_WRONGTYPE
                   : b.value_len > BOOTVAR_LIST_LEN - 1         ? SNMP_ERR_WRONGLENGTH
                   : memchr(b.value, 0, b.value_len) != nullptr ? SNMP_ERR_WRONGVALUE
                                                                : SNMP_ERR_NOERROR;
        CHECK(b.reserve == want, "RESERVE1 gave %d, want %d", b.reserve, want);
        reserve_ok = reserve_ok && b.reserve == SNMP_ERR_NOERROR;
    }
    if (!reserve_ok) {
        for (size_t i = 0; i < used; i++) {
            CHECK(call_write(vb[i], FREE) == SNMP_ERR_NOERROR && host.n_ex == 0, "FREE");
        }
    } else {
        for (size_t i = 0; i < used; i++)
            CHECK(call_write(vb[i], RESERVE2) == SNMP_ERR_NOERROR && host.n_ex == 0, "RESERVE2");
        bool action_ok = true;
        size_t owners = 0;
        for (size_t i = 0; i < used; i++) {
            Varbind &b = vb[i];
            Varbind *owner = nullptr;
            for (size_t j = 0; j < i && owner == nullptr; j++)
                if (vb[j].undo_owner && same_variable(vb[j], b)) owner = &vb[j];
            b.action = call_write(b, ACTION);
            check_action(b, b.action, owner != nullptr, owners >= kUndoSlots);
            if (b.action == SNMP_ERR_NOERROR) {
                if (owner == nullptr) {
                    b.undo_owner = true;
                    owners++;
                    owner = &b;
                }
                owner->written = b.value;
                owner->written_len = b.value_len;
            }
            action_ok = action_ok && b.action == SNMP_ERR_NOERROR;
        }
        /* A set that failed anywhere is undone everywhere; the agent may
         * also be told to undo by a failure outside this module. */
        bool undo = !action_ok || in.ConsumeBool();
        bool restored[kMaxVarbinds] = {};
        for (size_t i = 0; i < used; i++) {
            Varbind &b = vb[i];
            int err = call_write(b, undo ? UNDO : COMMIT);
            /* The first UNDO of a variable puts back the row its first
             * successful ACTION read; COMMIT and later UNDOs send nothing. */
            size_t owner = used;
            for (size_t j = 0; undo && j < used && owner == used; j++)
                if (vb[j].undo_owner && !restored[j] && same_variable(vb[j], b)) owner = j;
            if (owner == used) {
                CHECK(err == SNMP_ERR_NOERROR && host.n_ex == 0, "phase sent %zu exchanges",
                      host.n_ex);
                continue;
            }
            restored[owner] = true;
            CHECK(host.n_ex == 1, "UNDO of a changed row sent %zu exchanges", host.n_ex);
            const Varbind &o = vb[owner];
            check_restore(host.ex[0], o.before, o.written, o.written_len, list_type(b));
            /* A list that moved on holds a newer value: nothing to undo. */
            int32_t rc = host.ex[0].result;
            CHECK(err == (rc == 0 || rc == RESULT_BOOTVAR_RESTORE_STALE ? SNMP_ERR_NOERROR
                                                                        : SNMP_ERR_UNDOFAILED),
                  "UNDO result %d gave %d", rc, err);
        }
    }
    for (size_t i = 0; i < used; i++) {
        free(vb[i].name);
        free(vb[i].value);
    }
}

/* The update called directly, as the write functions' ACTION does, with any
 * type code and any length; and the write function of column 2. */
void one_direct(FuzzedDataProvider &in) {
    Varbind b;
    memset(&b, 0, sizeof b);
    static const int kTypes[] = {1, 2, 0, 3, -1};
    int type = kTypes[in.ConsumeIntegralInRange<size_t>(0, 4)];
    b.row = type == 1 ? 7 : 8; /* every type but 1 replaces the kickstart list */
    b.v = agent_variable(b.row);
    oid tmp[MAX_OID_LEN];
    b.name_len = make_name(in, b.v, tmp, MAX_OID_LEN);
    b.name = static_cast<oid *>(malloc((b.name_len ? b.name_len : 1) * sizeof(oid)));
    memcpy(b.name, tmp, b.name_len * sizeof(oid));
    b.value_len = value_length(in, 2600);
    b.value = static_cast<u_char *>(malloc(b.value_len ? b.value_len : 1));
    fill_value(in, b.value, b.value_len);

    if (in.ConsumeBool()) {
        b.wm = mod.set_next;
        b.type = in.ConsumeBool() ? ASN_OCTET_STR : in.ConsumeIntegral<u_char>();
        static const int kActions[] = {RESERVE1, RESERVE2, ACTION, COMMIT, FREE, UNDO};
        int action = kActions[in.ConsumeIntegralInRange<size_t>(0, 5)];
        int err = call_write(b, action);
        int want = action != RESERVE1        ? SNMP_ERR_NOERROR
                   : b.type != ASN_OCTET_STR ? SNMP_ERR_WRONGTYPE
                   : b.value_len > 2560      ? SNMP_ERR_WRONGLENGTH
                                             : SNMP_ERR_NOERROR;
        CHECK(err == want && host.n_ex == 0, "column 2 write gave %d, want %d", err, want);
    } else {
        begin_call();
        int err = mod.update(b.value, b.value_len, b.name, b.name_len, type);
        end_call("update");
        if (b.value_len > BOOTVAR_LIST_LEN - 1)
            CHECK(err == SNMP_ERR_GENERR && host.n_ex == 0, "list of %zu bytes not refused",
                  b.value_len);
        else
            check_action(b, err, true, false);
    }
    free(b.name);
    free(b.value);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    /* The C library keeps a buffer for the text of an unknown errno on
     * first use; take it now so it is not counted as the module's. */
    (void)strerror(9999);
    dbl::reset();
    dbl::st.responder = fuzzed_answer;
    dbl::st.abort_on_violation = true;
    const char *path = getenv("BOOTVAR_FUZZ_MODULE");
    if (path == nullptr) path = BOOTVAR_FUZZ_MODULE_PATH;
    mod.handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (mod.handle == nullptr) {
        fprintf(stderr, "fuzz_module: %s\n", dlerror());
        exit(1);
    }
    mod.vars = static_cast<const struct variable4 *>(
        dlsym(mod.handle, "ovrin_ent_ext_mib_variables"));
    mod.set_sysboot = reinterpret_cast<WriteMethod *>(
        dlsym(mod.handle, "set_oeExtSysBootImageList"));
    mod.set_kickstart = reinterpret_cast<WriteMethod *>(
        dlsym(mod.handle, "set_oeExtKickstartImageList"));
    mod.set_next = reinterpret_cast<WriteMethod *>(dlsym(mod.handle, "set_oeExtConfigRegNext"));
    mod.update = reinterpret_cast<int (*)(u_char *, size_t, oid *, size_t, int)>(
        dlsym(mod.handle, "set_oeConfigEntry"));
    if (!mod.vars || !mod.set_sysboot || !mod.set_kickstart || !mod.set_next || !mod.update) {
        fprintf(stderr, "fuzz_module: module lacks its exports\n");
        exit(1);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    host.in = &in;
    uint8_t flags = in.ConsumeIntegral<uint8_t>();
    dbl::st.history_skip = flags & 1;
    dbl::st.debug_on = (flags >> 1) & 1;
    host.result_text_len = in.ConsumeIntegralInRange<size_t>(0, 300);
    host.result_text = static_cast<char *>(malloc(host.result_text_len + 1));
    memset(host.result_text, 'r', host.result_text_len);
    host.result_text[host.result_text_len] = '\0';
    dbl::st.result_text = host.result_text;

    for (int step = 0; step < 16 && in.remaining_bytes() > 0; step++) {
        switch (in.ConsumeIntegralInRange<int>(0, 4)) {
        case 0:
        case 1: one_read(in); break;
        case 2:
        case 3: one_set(in); break;
        default: one_direct(in); break;
        }
    }
    free(host.result_text);
    host.result_text = nullptr;
    return 0;
}
