/*
 * Stands in for the agent, Net-SNMP and the message service around the loaded module, noting its
 * calls in one global state that a test reads afterwards. A host sets the script part of that
 * state first, then runs the module; the C functions below record into fixed arrays, and calls
 * past an array's end go unrecorded but are still answered. msg_transact ties it together: it
 * records the exchange with the agent calls that led up to it, checks the call contract, then asks
 * the responder, the in-memory service or the scripted replies, in that order. The state has no
 * lock, so calls must come from one thread at a time.
 */
#include "module_host.h"

#include <errno.h>
#include <malloc.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <new>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) && !defined(__SANITIZE_ADDRESS__)
// GCC defines this macro itself, while Clang reports the sanitizer through __has_feature; setting
// it here lets one test serve both compilers below.
#define __SANITIZE_ADDRESS__ 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
/* From the sanitizer runtime's allocator interface. */
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

#include "platform/msg_service.h"
#include "platform/result_codes.h"
#include "platform/trace.h"
#include "bootvar_records_conv.h"

namespace dbl {

State st;

void copy_text(char *dst, size_t cap, const char *src) {
    snprintf(dst, cap, "%s", src ? src : "(null)");
}

// Rebuilds the state in place, so references to st stay good. The parentheses in State() matter:
// they zero the members that have no initializer, such as pending_order and the record arrays.
void reset() {
    st.~State();
    new (&st) State();
}

// Only the counts go back to zero; old entries stay in the arrays beyond them. replies_given is
// left alone, so a script carries on with its next unused answer.
void clear_record() {
    st.n_regs = st.n_unregs = st.n_detail = st.n_debugs = 0;
    st.n_calls = st.n_pending = 0;
    st.bad_agent_args = 0;
    st.n_skips = st.n_debug_ons = st.n_adds = st.n_prints = 0;
    st.n_logged = st.n_result_text = 0;
    st.n_violations = 0;
}

void violation(const char *what) {
    // Only the first broken rule keeps its text, since later ones often follow from it; the count
    // still rises for each.
    if (st.n_violations++ == 0) copy_text(st.first_violation, sizeof st.first_violation, what);
    if (st.abort_on_violation) {
        fprintf(stderr, "module host: call contract broken: %s\n", what);
        abort();
    }
}

struct variable agent_variable(const struct variable4 &row) {
    struct variable v;
    memset(&v, 0, sizeof v);
    v.magic = row.magic;
    v.type = row.type;
    v.acl = row.acl;
    v.findVar = row.findVar;
    // The root's 9 numbers come first, then the row's own: a row name of 2 numbers gives a length
    // of 11.
    v.namelen = u_char(kRootLen + row.namelen);
    memcpy(v.name, kRoot, sizeof kRoot);
    memcpy(v.name + kRootLen, row.name, row.namelen * sizeof(oid));
    return v;
}

void script(int32_t result, const void *bytes, uint32_t len) {
    // A script that does not fit stops the host at once, as a dropped or cut answer would make a
    // test check the wrong thing.
    if (st.n_replies >= kMaxCalls) abort();
    Reply &r = st.replies[st.n_replies++];
    r.result = result;
    r.has_reply = bytes != nullptr;
    if (len > sizeof r.bytes) abort();
    if (bytes) memcpy(r.bytes, bytes, len);
    r.len = len;
}

size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    struct mallinfo2 mi = mallinfo2();
    // glibc counts large blocks that it maps directly in hblkhd, apart from uordblks, so both are
    // needed.
    return mi.uordblks + mi.hblkhd;
#endif
}

static long stdout_position() {
    // Text still in the stdio buffer has not moved the file offset, so it is flushed first. On a
    // pipe lseek fails and the position is -1.
    fflush(stdout);
    return (long)lseek(STDOUT_FILENO, 0, SEEK_CUR);
}

/* The row of `rows` at `index`, or the first one after it when `next`;
 * a binary search, so that a table of the bench's size costs little. */
template <class Record>
static const Record *service_row(const Record *rows, size_t n, uint32_t index, bool next) {
    size_t lo = 0, hi = n; /* the first row past `index` (next) or at it lies in [lo, hi) */
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        // With rows 10, 20, 30 and index 20, get-next passes over 20 and ends at 30, while an
        // exact read stops at 20.
        if (next ? rows[mid].index <= index : rows[mid].index < index)
            lo = mid + 1;
        else
            hi = mid;
    }
    // An exact read of 25 in those rows ends at 30 and is refused here; a get-next would take that
    // row.
    if (lo == n || (!next && rows[lo].index != index)) return nullptr;
    return &rows[lo];
}

/* A read answered from the in-memory service; `reply` is null or a buffer of kMaxBytes. */
static int32_t service_answer(const Service &svc, uint32_t opcode, uint32_t req_type,
                              const void *request, uint32_t request_len, uint8_t *reply,
                              uint32_t *reply_len) {
    *reply_len = 0;
    if (req_type == SET_REQ && svc.accept_sets && opcode == RQX_OPC_BOOTVAR_CONFIG &&
        request_len == sizeof(oeConfigSetRequest))
        return 0;
    if (req_type != GET_REQ && req_type != GETNEXT_REQ) return RESULT_BOOTVAR_BAD_REQUEST;
    bool next = req_type == GETNEXT_REQ;
    uint32_t index;
    if (request_len < sizeof index) return RESULT_BOOTVAR_BAD_REQUEST;
    // Both record kinds are looked up by the request's first four bytes, in network order; copying
    // them out asks no alignment of the request.
    memcpy(&index, request, sizeof index);
    index = ntohl(index);
    if (opcode == RQX_OPC_BOOTVAR_CONFIG && request_len == sizeof(oeConfigEntry)) {
        oeConfigEntry row;
        const oeConfigEntry *found = service_row(svc.configs, svc.n_configs, index, next);
        if (found != nullptr)
            row = *found;
        else {
            memset(&row, 0, sizeof row);
            row.index = BOOTVAR_INDEX_SENTINEL;
        }
        // The conversion works on a copy, because the service's rows must stay in host order for
        // the next lookup. The sentinel row is converted as well.
        oeConfigEntry_hton(&row);
        memcpy(reply, &row, sizeof row);
        *reply_len = sizeof row;
        return found != nullptr ? 0 : RESULT_BOOTVAR_INVALID_EP;
    }
    if (opcode == RQX_OPC_PROCESSOR_ENTRY && request_len == sizeof(entPhysicalProcessorEntry)) {
        const entPhysicalProcessorEntry *found = service_row(svc.processors, svc.n_processors,
                                                             index, next);
        if (found == nullptr) return RESULT_BOOTVAR_INVALID_EP;
        entPhysicalProcessorEntry row = *found;
        convert_words(&row, entPhysicalProcessorEntry_words, WordOrder::network);
        memcpy(reply, &row, sizeof row);
        *reply_len = sizeof row;
        return 0;
    }
    return RESULT_BOOTVAR_BAD_OPCODE;
}

}  // namespace dbl

using dbl::st;

extern "C" {

/* ---- Net-SNMP ---- */

int register_mib(const char *name, const struct variable *vars, size_t varsize, size_t numvars,
                 const oid *root, size_t rootlen) {
    if (st.n_regs < 4) {
        dbl::Registration &r = st.regs[st.n_regs++];
        dbl::copy_text(r.name, sizeof r.name, name);
        r.vars = vars;
        r.varsize = varsize;
        r.numvars = numvars;
        r.rootlen = rootlen;
        if (rootlen <= MAX_OID_LEN) memcpy(r.root, root, rootlen * sizeof(oid));
    }
    return st.register_result;
}

int unregister_mib(oid *name, size_t len) {
    // The breach is noted first; below, an overlong name leaves only its length, so the copy
    // cannot overrun the field.
    if (len > MAX_OID_LEN) dbl::violation("unregister_mib: name longer than MAX_OID_LEN");
    if (st.n_unregs < 32) {
        dbl::Oid &o = st.unregs[st.n_unregs++];
        o.len = len;
        if (len <= MAX_OID_LEN) memcpy(o.id, name, len * sizeof(oid));
        // Lets a test place this call before or after text the module printed.
        o.stdout_pos = dbl::stdout_position();
    }
    return MIB_UNREGISTERED_OK;
}

void snmp_set_detail(const char *text) {
    if (text == nullptr) dbl::violation("snmp_set_detail: null text");
    dbl::copy_text(st.detail, sizeof st.detail, text);
    st.n_detail++;
}

int snmp_get_do_debugging(void) { return st.debugging; }

static void record_debug(bool is_token, const char *token, const char *fmt, va_list ap) {
    if (st.n_debugs >= 8) return;
    dbl::Debug &d = st.debugs[st.n_debugs++];
    d.is_token = is_token;
    dbl::copy_text(d.token, sizeof d.token, token);
    // The format is kept beside the expanded text, so a test can check either one.
    dbl::copy_text(d.fmt, sizeof d.fmt, fmt);
    vsnprintf(d.text, sizeof d.text, fmt, ap);
}

void debugmsgtoken(const char *token, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    record_debug(true, token, fmt, ap);
    va_end(ap);
}

void debugmsg(const char *token, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    record_debug(false, token, fmt, ap);
    va_end(ap);
}

/* ---- agent ---- */

uint32_t agent_reply_queue = 0x51;

uint32_t agent_session_id(int reserved) {
    if (reserved != 0) st.bad_agent_args++;
    // At most three letters are kept, leaving the fourth byte for the terminator that msg_transact
    // writes.
    if (st.n_pending < 3) st.pending_order[st.n_pending++] = 'S';
    return 0x1234;
}

const char *agent_user_name(int reserved) {
    if (reserved != 0) st.bad_agent_args++;
    if (st.n_pending < 3) st.pending_order[st.n_pending++] = 'U';
    return "public";
}

void agent_log_error(const agentErrorRecord *record) {
    if (memchr(record->errorText, '\0', sizeof record->errorText) == nullptr)
        dbl::violation("agent_log_error: error text not terminated in its field");
    if (st.n_logged < 4) {
        // The address is kept along with a copy: the copy can still be read once the caller's
        // record is gone.
        st.logged_at[st.n_logged] = record;
        memcpy(&st.logged[st.n_logged], record, sizeof *record);
        st.n_logged++;
    }
}

/* ---- message service ---- */

int32_t msg_transact(uint32_t opcode, uint32_t req_type, const void *request, void **reply,
                     uint32_t *length, const char *user, uint32_t session, uint32_t priority,
                     uint32_t reply_queue, uint32_t timeout_s) {
    st.n_transacts++;
    if (st.n_calls < dbl::kMaxCalls) {
        dbl::Transact &t = st.calls[st.n_calls++];
        t.opcode = opcode;
        t.req_type = req_type;
        // *length carries the request's length in and the reply's length out, so it must be
        // recorded before an answer overwrites it.
        t.request_len = *length;
        if (*length <= sizeof t.request) memcpy(t.request, request, *length);
        t.wants_reply = reply != nullptr;
        dbl::copy_text(t.user, sizeof t.user, user);
        t.session = session;
        t.priority = priority;
        t.queue = reply_queue;
        t.timeout = timeout_s;
        memcpy(t.order, st.pending_order, sizeof t.order);
        // A session call followed by a user call gives "SU"; the terminator cuts off letters left
        // from earlier.
        t.order[st.n_pending < 3 ? st.n_pending : 3] = '\0';
    }
    // Done even when the record is full, so that the next exchange starts with no letters of this
    // one.
    st.n_pending = 0;
    memset(st.pending_order, 0, sizeof st.pending_order);

    if (user == nullptr || strnlen(user, 64) == 64)
        dbl::violation("msg_transact: user not a text of under 64 bytes");
    if (*length > dbl::kMaxBytes) dbl::violation("msg_transact: request longer than any record");
    if (reply != nullptr && *reply != nullptr) {
        st.bad_agent_args++; /* the reply pointer must be null on entry */
        dbl::violation("msg_transact: reply pointer not null on entry");
    }
    if (st.responder != nullptr) {
        uint32_t len = 0;
        int32_t rc = st.responder(opcode, req_type, request, *length, reply, &len);
        // A non-null *reply is the sign that the responder made a reply, which is why it must be
        // null on entry. Otherwise *length keeps the request's length.
        if (reply != nullptr && *reply != nullptr) *length = len;
        return rc;
    }
    if (st.service != nullptr) {
        uint8_t bytes[dbl::kMaxBytes];
        uint32_t len;
        int32_t rc = dbl::service_answer(*st.service, opcode, req_type, request, *length, bytes,
                                         &len);
        if (len != 0 && reply != nullptr) {
            // The caller gets a heap block of exactly the reply's size and has to free it; none is
            // made when it wants no reply.
            void *buf = malloc(len);
            memcpy(buf, bytes, len);
            *reply = buf;
            *length = len;
        }
        return rc;
    }
    // Once the script is used up, each further exchange fails as if the service could not be
    // reached.
    if (st.replies_given >= st.n_replies) return RESULT_MSG_UNREACHABLE;
    const dbl::Reply &r = st.replies[st.replies_given++];
    if (r.has_reply && reply != nullptr) {
        // malloc(0) may return null, which would look like no reply at all; one byte keeps an
        // empty reply distinct from a missing one.
        void *buf = malloc(r.len ? r.len : 1);
        memcpy(buf, r.bytes, r.len);
        *reply = buf;
        *length = r.len;
    }
    return r.result;
}

}  // extern "C"
