/*
 * The one host of libbootvarsnmp.so outside the agent: recording doubles of
 * everything the module calls outside the C library (Net-SNMP's registry
 * and debug calls, the message service, the agent's calls; the trace
 * facility and the result-code texts in module_host_platform), and the
 * agent's view of the module's variable table. The unit tests, the fuzz
 * target and the bench's cost host link it and export it (-rdynamic), so
 * the module they load with dlopen binds to these.
 *
 * msg_transact answers from a script of replies, from an in-memory service
 * or from a host's own function (the fuzzer's).
 *
 * Nothing here allocates while the module runs, except the reply buffers
 * handed out by msg_transact, so the heap in use before and after a call
 * tells whether every reply was released.
 */
#ifndef TESTS_SUPPORT_MODULE_HOST_H
#define TESTS_SUPPORT_MODULE_HOST_H

#include <stddef.h>
#include <stdint.h>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

#include "platform/agent_calls.h"
#include "bootvar_records.h"

namespace dbl {

constexpr size_t kMaxCalls = 16;
constexpr size_t kMaxBytes = 1024;
constexpr size_t kMaxText = 1200;

/* One msg_transact call as the module made it. */
struct Transact {
    uint32_t opcode, req_type;
    uint8_t request[kMaxBytes];
    uint32_t request_len;
    bool wants_reply;
    char user[64];
    uint32_t session, priority, queue, timeout;
    char order[4]; /* agent calls seen since the previous exchange: 'S', 'U' */
};

/* One scripted answer of msg_transact. */
struct Reply {
    int32_t result = 0;
    bool has_reply = false;
    uint8_t bytes[kMaxBytes] = {};
    uint32_t len = 0;
};

struct Registration {
    char name[64];
    const void *vars;
    size_t varsize, numvars;
    oid root[MAX_OID_LEN];
    size_t rootlen;
};

struct Oid {
    oid id[MAX_OID_LEN];
    size_t len;
    long stdout_pos; /* bytes written to standard output before the call */
};

struct Debug {
    bool is_token; /* debugmsgtoken or debugmsg */
    char token[64];
    char fmt[128];
    char text[256];
};

struct HistoryAdd {
    uint32_t type, len;
    uint8_t record[kMaxBytes];
};

struct DebugPrint {
    int dest, flags;
    const char *module;
    char fmt[256];
    char text[kMaxText];
};

struct SkipCall {
    uint32_t type;
    int32_t level;
};

struct DebugOnCall {
    int32_t level;
    int a, b, c;
};

/*
 * An in-memory service: rows in rising index order, host byte order.
 * msg_transact answers a read of either table from them as the service
 * answers it: the row asked for, or the first one after it for a get-next;
 * no such row is RESULT_BOOTVAR_INVALID_EP, with the sentinel row for the
 * configuration table and no reply for the processor table. An update of
 * the configuration table is refused as a bad request unless accept_sets
 * is set; then it is accepted without a reply and the rows stay as they are.
 */
struct Service {
    const entPhysicalProcessorEntry *processors = nullptr;
    size_t n_processors = 0;
    const oeConfigEntry *configs = nullptr;
    size_t n_configs = 0;
    bool accept_sets = false;
};

/*
 * A host's own answer to msg_transact, after the call is recorded: it sets
 * *reply to a malloc'd buffer (when reply is not null) and *reply_len to
 * its length, and returns the result.
 */
using Responder = int32_t (*)(uint32_t opcode, uint32_t req_type, const void *request,
                              uint32_t request_len, void **reply, uint32_t *reply_len);

struct State {
    /* script */
    Responder responder = nullptr;    /* set: exchanges are answered by it */
    const Service *service = nullptr; /* else set: answered from it, not from replies */
    bool abort_on_violation = false;  /* a broken call contract aborts the host */
    int register_result = MIB_REGISTERED_OK;
    int debugging = 0;
    int history_skip = 1; /* non-zero: no history record */
    int debug_on = 0;
    int errno_in_skip = 0; /* errno the history test leaves behind, 0: untouched */
    int errno_in_debug_on = 0;
    const char *result_text = "scripted result text";
    Reply replies[kMaxCalls];
    size_t n_replies = 0;

    /* record */
    Registration regs[4];
    size_t n_regs = 0;
    Oid unregs[32];
    size_t n_unregs = 0;
    char detail[64];
    size_t n_detail = 0;
    Debug debugs[8];
    size_t n_debugs = 0;
    Transact calls[kMaxCalls];
    size_t n_calls = 0;
    size_t n_transacts = 0; /* msg_transact calls since reset(), past the record too */
    size_t replies_given = 0;
    char pending_order[4];
    size_t n_pending = 0;
    int bad_agent_args = 0;
    SkipCall skips[kMaxCalls * 2];
    size_t n_skips = 0;
    DebugOnCall debug_ons[kMaxCalls * 2];
    size_t n_debug_ons = 0;
    HistoryAdd adds[kMaxCalls];
    size_t n_adds = 0;
    DebugPrint prints[kMaxCalls];
    size_t n_prints = 0;
    agentErrorRecord logged[4];
    const agentErrorRecord *logged_at[4];
    size_t n_logged = 0;
    int32_t result_text_codes[4];
    size_t n_result_text = 0;
    size_t n_violations = 0; /* broken call contracts, see violation() */
    char first_violation[128];
};

extern State st;

/* Clears the script and the record. */
void reset();

/* Clears the record of calls, keeping the script: a host that makes many
 * calls (the fuzzer) starts each one from an empty record. */
void clear_record();

/*
 * A call the module made against its contract (a name longer than an OID,
 * an error text not terminated in its field, a history record whose length
 * does not match its text, a reply pointer not null on entry): counted, and
 * with abort_on_violation printed and aborted on.
 */
void violation(const char *what);

/* Appends one scripted answer; bytes may be null for an answer without reply. */
void script(int32_t result, const void *bytes, uint32_t len);

/* Copies a text into a record field, "(null)" for none, cut to the field. */
void copy_text(char *dst, size_t cap, const char *src);

/* Bytes the heap holds right now (the sanitizer's count under ASan). */
size_t heap_in_use();

/* The module's root, where it registers its variable table. */
constexpr oid kRoot[] = {1, 3, 6, 1, 4, 1, 32473, 9, 195};
constexpr size_t kRootLen = sizeof kRoot / sizeof kRoot[0];

/* The variable record the agent builds for a row of the variable table:
 * the row's name extended to the full column identifier. */
struct variable agent_variable(const struct variable4 &row);

}  // namespace dbl

#endif
