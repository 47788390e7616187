/*
 * Recording doubles of everything the module calls outside the C library:
 * Net-SNMP's registry and debug calls, the message service, the agent's
 * calls, the trace facility and the result-code texts. The test host
 * exports them (-rdynamic), so the loaded module binds to these.
 *
 * Nothing here allocates while the module runs, except the reply buffers
 * handed out by msg_transact, so the heap in use before and after a call
 * tells whether every reply was released.
 */
#ifndef TESTS_MODULE_DOUBLES_H
#define TESTS_MODULE_DOUBLES_H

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
    char order[4];  /* agent calls seen since the previous exchange: 'S', 'U' */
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
    long stdout_pos;  /* bytes written to standard output before the call */
};

struct Debug {
    bool is_token;  /* debugmsgtoken or debugmsg */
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
 * configuration table and no reply for the processor table.
 */
struct Service {
    const entPhysicalProcessorEntry *processors = nullptr;
    size_t n_processors = 0;
    const oeConfigEntry *configs = nullptr;
    size_t n_configs = 0;
};

struct State {
    /* script */
    const Service *service = nullptr;  /* set: exchanges are answered from it, not from replies */
    int register_result = MIB_REGISTERED_OK;
    int debugging = 0;
    int history_skip = 1;     /* non-zero: no history record */
    int debug_on = 0;
    int errno_in_skip = 0;    /* errno the history test leaves behind, 0: untouched */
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
};

extern State st;

/* Clears the script and the record. */
void reset();

/* Appends one scripted answer; bytes may be null for an answer without reply. */
void script(int32_t result, const void *bytes, uint32_t len);

/* Bytes the heap holds right now (the sanitizer's count under ASan). */
size_t heap_in_use();

}  // namespace dbl

#endif
