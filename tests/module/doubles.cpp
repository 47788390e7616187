/*
 * Answers the module's outside calls from one global State and records them there. A test resets
 * that state, queues replies or points `service` at a set of tables, and lets the module run;
 * msg_transact then answers from the tables if they are set and from the queue otherwise. The
 * agent calls leave letters in a pending buffer, which the next msg_transact moves into its own
 * record, tying them to that exchange. Recording stops quietly once an array is full, while the
 * answers go on unchanged.
 */
#include "doubles.h"

#include <errno.h>
#include <malloc.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <new>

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

void reset()
{
    // Rebuilding in place avoids a temporary State, which is large, on the stack. The parentheses
    // in `State()` matter too: they zero the arrays that have no initialiser, such as `calls` and
    // `detail`, before the member defaults are applied.
    st.~State();
    new (&st) State();
}

void script(int32_t result, const void *bytes, uint32_t len)
{
    if (st.n_replies >= kMaxCalls)
        abort();
    Reply &r = st.replies[st.n_replies++];
    r.result = result;
    // Keeps an empty reply apart from none: non-null bytes with length 0 still make msg_transact
    // hand out a buffer, while null bytes make it leave the caller's pointer alone.
    r.has_reply = bytes != nullptr;
    if (len > sizeof r.bytes)
        abort();
    if (bytes)
        memcpy(r.bytes, bytes, len);
    r.len = len;
}

size_t heap_in_use()
{
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    struct mallinfo2 mi = mallinfo2();
    // Large blocks that malloc maps directly are counted in hblkhd and not in uordblks, so the sum
    // is needed to see both kinds.
    return mi.uordblks + mi.hblkhd;
#endif
}

static void copy_text(char *dst, size_t cap, const char *src)
{
    snprintf(dst, cap, "%s", src ? src : "(null)");
}

static long stdout_position()
{
    // The file offset moves only when buffered text is written out, so the flush comes first. The
    // offset is meaningful when standard output is a file; on a pipe lseek fails and gives -1.
    fflush(stdout);
    return (long)lseek(STDOUT_FILENO, 0, SEEK_CUR);
}

/* The row of `rows` at `index`, or the first one after it when `next`. */
template <class Record>
static const Record *service_row(const Record *rows, size_t n, uint32_t index, bool next)
{
    // Relies on the rising index order: the first larger index is then the successor. With rows 1
    // and 4, a get-next of 1 finds 4, a get of 2 finds nothing, and a get-next of 4 runs off the
    // end.
    for (size_t i = 0; i < n; i++)
        if (next ? rows[i].index > index : rows[i].index == index)
            return &rows[i];
    return nullptr;
}

/* A read answered from the in-memory service; `reply` is null or a buffer of kMaxBytes. */
static int32_t service_answer(const Service &svc, uint32_t opcode, uint32_t req_type,
                              const void *request, uint32_t request_len, uint8_t *reply,
                              uint32_t *reply_len)
{
    *reply_len = 0;
    if (req_type != GET_REQ && req_type != GETNEXT_REQ)
        return RESULT_BOOTVAR_BAD_REQUEST;
    bool next = req_type == GETNEXT_REQ;
    uint32_t index;
    if (request_len < sizeof index)
        return RESULT_BOOTVAR_BAD_REQUEST;
    memcpy(&index, request, sizeof index);
    index = ntohl(index);
    if (opcode == RQX_OPC_BOOTVAR_CONFIG && request_len == sizeof(oeConfigEntry)) {
        oeConfigEntry row;
        const oeConfigEntry *found = service_row(svc.configs, svc.n_configs, index, next);
        if (found != nullptr)
            row = *found;
        else {
            // A miss still yields a full row here, converted and copied like a found one, so the
            // caller receives both a non-zero result and a buffer it has to free.
            memset(&row, 0, sizeof row);
            row.index = BOOTVAR_INDEX_SENTINEL;
        }
        oeConfigEntry_hton(&row);
        memcpy(reply, &row, sizeof row);
        *reply_len = sizeof row;
        return found != nullptr ? 0 : RESULT_BOOTVAR_INVALID_EP;
    }
    if (opcode == RQX_OPC_PROCESSOR_ENTRY && request_len == sizeof(entPhysicalProcessorEntry)) {
        const entPhysicalProcessorEntry *found =
            service_row(svc.processors, svc.n_processors, index, next);
        if (found == nullptr)
            return RESULT_BOOTVAR_INVALID_EP;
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
                 const oid *root, size_t rootlen)
{
    if (st.n_regs < 4) {
        dbl::Registration &r = st.regs[st.n_regs++];
        dbl::copy_text(r.name, sizeof r.name, name);
        r.vars = vars;
        r.varsize = varsize;
        r.numvars = numvars;
        r.rootlen = rootlen;
        if (rootlen <= MAX_OID_LEN)
            memcpy(r.root, root, rootlen * sizeof(oid));
    }
    return st.register_result;
}

int unregister_mib(oid *name, size_t len)
{
    if (st.n_unregs < 32) {
        dbl::Oid &o = st.unregs[st.n_unregs++];
        o.len = len;
        if (len <= MAX_OID_LEN)
            memcpy(o.id, name, len * sizeof(oid));
        o.stdout_pos = dbl::stdout_position();
    }
    return MIB_UNREGISTERED_OK;
}

void snmp_set_detail(const char *text)
{
    // Only the latest text is kept, while the counter goes on rising, so a test can tell a detail
    // that was set to nothing from one that was not set at all.
    dbl::copy_text(st.detail, sizeof st.detail, text);
    st.n_detail++;
}

int snmp_get_do_debugging(void)
{
    return st.debugging;
}

static void record_debug(bool is_token, const char *token, const char *fmt, va_list ap)
{
    if (st.n_debugs >= 8)
        return;
    dbl::Debug &d = st.debugs[st.n_debugs++];
    d.is_token = is_token;
    dbl::copy_text(d.token, sizeof d.token, token);
    dbl::copy_text(d.fmt, sizeof d.fmt, fmt);
    vsnprintf(d.text, sizeof d.text, fmt, ap);
}

void debugmsgtoken(const char *token, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    record_debug(true, token, fmt, ap);
    va_end(ap);
}

void debugmsg(const char *token, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    record_debug(false, token, fmt, ap);
    va_end(ap);
}

/* ---- agent ---- */

uint32_t agent_reply_queue = 0x51;

uint32_t agent_session_id(int reserved)
{
    if (reserved != 0)
        st.bad_agent_args++;
    if (st.n_pending < 3)
        st.pending_order[st.n_pending++] = 'S';
    return 0x1234;
}

const char *agent_user_name(int reserved)
{
    if (reserved != 0)
        st.bad_agent_args++;
    if (st.n_pending < 3)
        st.pending_order[st.n_pending++] = 'U';
    return "public";
}

void agent_log_error(const agentErrorRecord *record)
{
    if (st.n_logged < 4) {
        st.logged_at[st.n_logged] = record;
        memcpy(&st.logged[st.n_logged], record, sizeof *record);
        st.n_logged++;
    }
}

/* ---- message service ---- */

int32_t msg_transact(uint32_t opcode, uint32_t req_type, const void *request, void **reply,
                     uint32_t *length, const char *user, uint32_t session, uint32_t priority,
                     uint32_t reply_queue, uint32_t timeout_s)
{
    if (st.n_calls < dbl::kMaxCalls) {
        dbl::Transact &t = st.calls[st.n_calls++];
        t.opcode = opcode;
        t.req_type = req_type;
        t.request_len = *length;
        if (*length <= sizeof t.request)
            memcpy(t.request, request, *length);
        t.wants_reply = reply != nullptr;
        dbl::copy_text(t.user, sizeof t.user, user);
        t.session = session;
        t.priority = priority;
        t.queue = reply_queue;
        t.timeout = timeout_s;
        memcpy(t.order, st.pending_order, sizeof t.order);
        // n_pending is the number of letters noted, at most three. A session call followed by a
        // user call puts the terminator at position 2, and the record reads "SU".
        t.order[st.n_pending < 3 ? st.n_pending : 3] = '\0';
    }
    // Cleared even when the call itself was not recorded, otherwise letters from this exchange
    // would show up in the next.
    st.n_pending = 0;
    memset(st.pending_order, 0, sizeof st.pending_order);

    if (reply != nullptr && *reply != nullptr)
        st.bad_agent_args++;  /* the reply pointer must be null on entry */
    if (st.service != nullptr) {
        uint8_t bytes[dbl::kMaxBytes];
        uint32_t len;
        int32_t rc = dbl::service_answer(*st.service, opcode, req_type, request, *length, bytes,
                                         &len);
        // The length decides, not the result code: a configuration read past the last row fails
        // and still carries the sentinel row. The caller owns the buffer.
        if (len != 0 && reply != nullptr) {
            void *buf = malloc(len);
            memcpy(buf, bytes, len);
            *reply = buf;
            *length = len;
        }
        return rc;
    }
    // Running out of script counts as an unreachable service; the reply pointer and the length
    // stay as the caller set them.
    if (st.replies_given >= st.n_replies)
        return RESULT_MSG_UNREACHABLE;
    const dbl::Reply &r = st.replies[st.replies_given++];
    if (r.has_reply && reply != nullptr) {
        // malloc(0) may return null, which the caller could not tell from no reply, so at least
        // one byte is asked for.
        void *buf = malloc(r.len ? r.len : 1);
        memcpy(buf, r.bytes, r.len);
        *reply = buf;
        *length = r.len;
    }
    return r.result;
}

/* ---- trace facility ---- */

char trace_module_name[TRACE_MODULE_NAME_LEN] = "bootvarsnmp";

int trace_history_skip(uint32_t type, int32_t level)
{
    if (st.n_skips < dbl::kMaxCalls * 2)
        st.skips[st.n_skips++] = {type, level};
    // Left behind on return, so that a test can see whether the module depends on errno surviving
    // this call.
    if (st.errno_in_skip)
        errno = st.errno_in_skip;
    return st.history_skip;
}

void trace_history_add(uint32_t type, uint32_t len, const void *record)
{
    if (st.n_adds >= dbl::kMaxCalls)
        return;
    dbl::HistoryAdd &a = st.adds[st.n_adds++];
    a.type = type;
    a.len = len;
    memcpy(a.record, record, len <= sizeof a.record ? len : sizeof a.record);
}

int trace_debug_on(int32_t level, int a, int b, int c)
{
    if (st.n_debug_ons < dbl::kMaxCalls * 2)
        st.debug_ons[st.n_debug_ons++] = {level, a, b, c};
    if (st.errno_in_debug_on)
        errno = st.errno_in_debug_on;
    return st.debug_on;
}

void trace_debug_print(int dest, const char *module, int flags, const char *fmt, ...)
{
    if (st.n_prints >= dbl::kMaxCalls)
        return;
    dbl::DebugPrint &p = st.prints[st.n_prints++];
    p.dest = dest;
    // Stores the pointer, not the text, so it may be read only while the caller's string exists.
    p.module = module;
    p.flags = flags;
    dbl::copy_text(p.fmt, sizeof p.fmt, fmt);
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(p.text, sizeof p.text, fmt, ap);
    va_end(ap);
}

/* ---- result texts ---- */

const char *result_text(int32_t code)
{
    if (st.n_result_text < 4)
        st.result_text_codes[st.n_result_text++] = code;
    return st.result_text;
}

}  // extern "C"
