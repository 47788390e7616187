#include "dispatch.h"

#include <assert.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <new>

#include "bootvar_codec.h"
#include "bootvar_records.h"
#include "platform/result_codes.h"

namespace bootvard {

namespace {

using msgframe::ByteSpan;
using msgframe::ByteView;
using msgframe::set_text;
using msgframe::terminated;

constexpr uint32_t kEntryLen = sizeof(oeConfigEntry);
constexpr uint32_t kSetLen = sizeof(oeConfigSetRequest);
constexpr uint32_t kProcLen = sizeof(entPhysicalProcessorEntry);

ByteSpan payload(Reply &out) { return msgframe::span(out.payload); }

void put_entry(Reply &out, const ConfigRow &row) {
    out.len = static_cast<uint32_t>(msgframe::encode_config_entry(row, payload(out)));
}

// No such row: the sentinel index, everything else zero.
void put_sentinel(Reply &out) {
    oeConfigEntry e{};
    e.index = BOOTVAR_INDEX_SENTINEL;
    out.len = static_cast<uint32_t>(msgframe::encode_config_entry(e, payload(out)));
    out.result = RESULT_BOOTVAR_INVALID_EP;
}

// What a handler gets: the request's payload (its length already checked
// against the route, so every decode below succeeds), the store and who is
// asking.
struct Request {
    Store &store;
    ByteView in;
    const Caller &who;
    Session *session;  // null without a connection (an import is refused)
};

using Handler = void (*)(const Request &rq, Reply &out);

// A payload shorter than its record. The router's length check makes this
// unreachable (asserted in debug builds); a release build refuses the
// request rather than read past it.
void refuse(Reply &out) {
    assert(!"a payload shorter than its route's length reached a handler");
    out.result = RESULT_BOOTVAR_BAD_REQUEST;
}

void config_read(const Request &rq, bool next, Reply &out) {
    oeConfigEntry asked{};
    if (!msgframe::decode_config_entry(rq.in, asked)) return refuse(out);
    ConfigRow row;
    int32_t rc = rq.store.config(asked.index, next, row);
    if (rc == RESULT_BOOTVAR_INVALID_EP) return put_sentinel(out);
    out.result = rc;
    if (rc == 0) put_entry(out, row);
}

void config_get(const Request &rq, Reply &out) { config_read(rq, false, out); }
void config_next(const Request &rq, Reply &out) { config_read(rq, true, out); }

// The list a bootvarType text names; false for any other text.
bool list_named(const char *type, List &list) {
    if (strcmp(type, "system") == 0)
        list = List::system;
    else if (strcmp(type, "kickstart") == 0)
        list = List::kickstart;
    else
        return false;
    return true;
}

void config_set(const Request &rq, Reply &out) {
    oeConfigSetRequest req{};
    if (!msgframe::decode_set_request(rq.in, req)) return refuse(out);
    if (req.updateFlag != 1 || !terminated(req.bootvarType)) {
        out.result = RESULT_BOOTVAR_BAD_REQUEST;
        return;
    }
    List list;
    if (!list_named(req.bootvarType, list)) {
        out.result = RESULT_BOOTVAR_INVALID_TYPE;
        return;
    }
    // Only the named list is taken; every other field of the row is the
    // store's own, so two updates of the two lists of a row both stand.
    const char(&value)[BOOTVAR_LIST_LEN] = list == List::system ? req.entry.bootimage
                                                                : req.entry.kickstart;
    if (!terminated(value)) {
        out.result = RESULT_BOOTVAR_BAD_REQUEST;
        return;
    }
    out.result = rq.store.set_list(req.entry.index, list, value, rq.who);
}

void config_restore(const Request &rq, Reply &out) {
    oeConfigRestoreRequest req{};
    if (!msgframe::decode_restore_request(rq.in, req)) return refuse(out);
    if (!terminated(req.bootvarType) || !terminated(req.expected) || !terminated(req.restore)) {
        out.result = RESULT_BOOTVAR_BAD_REQUEST;
        return;
    }
    List list;
    if (!list_named(req.bootvarType, list)) {
        out.result = RESULT_BOOTVAR_INVALID_TYPE;
        return;
    }
    out.result = rq.store.restore_list(req.index, list, req.expected, req.restore, rq.who);
}

// Checks and decodes one bootvarAdminRow at the start of in; 0 or the
// result that refuses it.
int32_t decode_row(ByteView in, ConfigRow &row) {
    static_assert(sizeof row.bootimage == BOOTVAR_ADMIN_LIST_LEN &&
                      sizeof row.kickstart == BOOTVAR_ADMIN_LIST_LEN,
                  "a stored list is an admin row's list");
    bootvarAdminRow a{};
    if (!msgframe::decode_admin_row(in, a)) return RESULT_BOOTVAR_BAD_REQUEST;
    row = ConfigRow{};
    row.index = a.index;
    row_flags(row) = a.flags;
    if (row.index == 0 || row.index == BOOTVAR_INDEX_SENTINEL || (a.flags & ~BOOTVAR_FLAGS_KNOWN) ||
        !terminated(a.bootimage) || !terminated(a.kickstart))
        return RESULT_BOOTVAR_BAD_REQUEST;
    if (!takes_kickstart(row) && a.kickstart[0] != 0) return RESULT_BOOTVAR_INVALID_TYPE;
    if (strchr(a.kickstart, ';')) return RESULT_BOOTVAR_KICKSTART_SEMICOLON;
    memcpy(row.bootimage, a.bootimage, sizeof row.bootimage);
    memcpy(row.kickstart, a.kickstart, sizeof row.kickstart);
    return 0;
}

void config_add(const Request &rq, Reply &out) {
    ConfigRow row;
    out.result = decode_row(rq.in, row);
    if (out.result == 0) out.result = rq.store.add_row(row, rq.who);
}

void config_remove(const Request &rq, Reply &out) {
    uint32_t index = 0;
    if (!msgframe::decode_u32(rq.in, index)) return refuse(out);
    out.result = rq.store.remove_row(index, rq.who);
}

// Rows the sessions hold, per user and for the users who share a pool
// (all but root and the service's own account). One user's imports cannot
// take more than one import's worth, the shared pool cannot take root's or
// the service's room; together the service holds at most
// BOOTVAR_IMPORT_SHARED_ROWS + 2 * BOOTVAR_IMPORT_USER_ROWS rows.
std::map<uint32_t, uint32_t> g_held_by_user;  // no entry: none held
uint32_t g_shared_rows = 0;

bool keeps_own_share(uint32_t uid) { return uid == 0 || uid == static_cast<uint32_t>(geteuid()); }

uint32_t held_by(uint32_t uid) {
    auto it = g_held_by_user.find(uid);
    return it == g_held_by_user.end() ? 0 : it->second;
}

// Whether n more rows fit the session's import and the bounds of what its
// user and the shared pool hold; the refusal names the bound.
int32_t import_room(const Session &s, uint32_t n) {
    if (s.rows.size() + n > BOOTVAR_IMPORT_MAX_ROWS) return RESULT_BOOTVAR_IMPORT_REFUSED;
    if (held_by(s.uid) + n > BOOTVAR_IMPORT_USER_ROWS) return RESULT_BOOTVAR_IMPORT_USER_FULL;
    if (!keeps_own_share(s.uid) && g_shared_rows + n > BOOTVAR_IMPORT_SHARED_ROWS)
        return RESULT_BOOTVAR_IMPORT_SHARED_FULL;
    return 0;
}

// Counts rows a session takes (n > 0) or gives back (n <= 0) in its user's
// entry, which import_rows made, so counting allocates nothing; the entry
// of a user holding none goes, so the map holds only users with rows.
void count_held(uint32_t uid, int64_t n) {
    auto it = g_held_by_user.find(uid);
    if (it == g_held_by_user.end()) return;
    it->second = static_cast<uint32_t>(static_cast<int64_t>(it->second) + n);
    if (!keeps_own_share(uid)) g_shared_rows = static_cast<uint32_t>(g_shared_rows + n);
    if (it->second == 0) g_held_by_user.erase(it);
}

uint64_t mono_s() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec);
}

// An import is refused as a whole: whatever it held is dropped.
void import_refuse(Session &s, Reply &out, int32_t rc) {
    s.reset();
    out.result = rc;
}

// The import handlers run with a session (the router sees to it); rows and
// commit only with an import under way.
void import_begin(const Request &rq, Reply &) {
    Session &s = *rq.session;
    s.reset();
    s.importing = true;
    s.uid = rq.who.peer_uid;
    s.began_s = mono_s();
}

void import_rows(const Request &rq, Reply &out) {
    Session &s = *rq.session;
    const uint32_t n = static_cast<uint32_t>(rq.in.size / sizeof(bootvarAdminRow));
    if (int32_t rc = import_room(s, n); rc != 0) return import_refuse(s, out, rc);
    try {
        g_held_by_user.try_emplace(s.uid, 0);
    } catch (const std::bad_alloc &) {
        return import_refuse(s, out, RESULT_BOOTVAR_IMPORT_REFUSED);
    }
    for (uint32_t i = 0; i < n; i++) {
        ConfigRow row;
        int32_t rc = decode_row(rq.in.from(i * sizeof(bootvarAdminRow)), row);
        if (rc != 0) return import_refuse(s, out, rc);
        for (const ConfigRow &held : s.rows)
            if (held.index == row.index)
                return import_refuse(s, out, RESULT_BOOTVAR_IMPORT_REFUSED);
        try {
            s.rows.push_back(row);
        } catch (const std::bad_alloc &) {
            return import_refuse(s, out, RESULT_BOOTVAR_IMPORT_REFUSED);
        }
        count_held(s.uid, 1);
    }
}

void import_commit(const Request &rq, Reply &out) {
    Session &s = *rq.session;
    // The count guards against a frame lost on the way.
    uint32_t count = 0;
    if (!msgframe::decode_u32(rq.in, count) || count != s.rows.size())
        return import_refuse(s, out, RESULT_BOOTVAR_IMPORT_REFUSED);
    uint32_t existing = 0;
    out.result = rq.store.import_rows(s.rows.data(), static_cast<uint32_t>(s.rows.size()), rq.who,
                                      &existing);
    if (out.result == RESULT_BOOTVAR_ROW_EXISTS)
        out.len = static_cast<uint32_t>(msgframe::encode_u32(existing, payload(out)));
    s.reset();
}

void processor_read(const Request &rq, bool next, Reply &out) {
    entPhysicalProcessorEntry asked{};
    if (!msgframe::decode_processor_entry(rq.in, asked)) return refuse(out);
    ProcessorRow row;
    out.result = rq.store.processor(asked.index, next, row);
    if (out.result != 0) return;
    const entPhysicalProcessorEntry e{row.index, row.value1, row.value2, row.value3, row.value4};
    out.len = static_cast<uint32_t>(msgframe::encode_processor_entry(e, payload(out)));
}

void processor_get(const Request &rq, Reply &out) { processor_read(rq, false, out); }
void processor_next(const Request &rq, Reply &out) { processor_read(rq, true, out); }

// Writes count records after the first at bytes of the reply, each text as a
// text: its bytes up to the zero, then zeros.
size_t put_history(ByteSpan w, size_t at, const bootvarHistoryRecord *recs, uint32_t count) {
    for (uint32_t i = 0; i < count; i++) {
        bootvarHistoryRecord h = recs[i];
        set_text(h.action, recs[i].action);
        set_text(h.list, recs[i].list);
        set_text(h.user, recs[i].user);
        set_text(h.oldValue, recs[i].oldValue);
        set_text(h.newValue, recs[i].newValue);
        at += msgframe::encode_history_record(h, w.from(at));
    }
    return at;
}

void history_read(const Request &rq, Reply &out) {
    bootvarHistoryQuery q{};
    if (!msgframe::decode_history_query(rq.in, q)) return refuse(out);
    uint32_t max = q.maxCount;
    if (max == 0 || max > BOOTVAR_HISTORY_PER_REPLY) max = BOOTVAR_HISTORY_PER_REPLY;
    bootvarHistoryRecord recs[BOOTVAR_HISTORY_PER_REPLY];
    uint32_t count = 0;
    out.result = rq.store.history(q.beforeId, max, recs, &count);
    if (out.result != 0) return;
    ByteSpan w = payload(out);
    out.len = static_cast<uint32_t>(put_history(w, msgframe::encode_u32(count, w), recs, count));
}

// The entries after an id; with none yet, the server holds the request.
void history_wait(const Request &rq, Reply &out) {
    bootvarHistoryWait q{};
    if (!msgframe::decode_history_wait(rq.in, q)) return refuse(out);
    uint32_t max = q.maxCount;
    if (max == 0 || max > BOOTVAR_HISTORY_PER_REPLY) max = BOOTVAR_HISTORY_PER_REPLY;
    uint32_t newest = 0;
    out.result = rq.store.newest_log_id(&newest);
    if (out.result != 0) return;
    bootvarHistoryRecord recs[BOOTVAR_HISTORY_PER_REPLY];
    uint32_t count = 0;
    if (newest > q.afterId) {
        out.result = rq.store.history_after(q.afterId, max, recs, &count);
        if (out.result != 0) return;
    }
    // Nothing after the id, and the id not above the log (a log that lost
    // its newest entries, a store restored from a backup, answers at once:
    // the waiter starts again from the newest id).
    if (count == 0 && newest == q.afterId && q.timeoutMs > 0) {
        out.wait_ms = q.timeoutMs < BOOTVAR_HISTORY_WAIT_MAX_MS ? q.timeoutMs
                                                                : BOOTVAR_HISTORY_WAIT_MAX_MS;
        return;
    }
    ByteSpan w = payload(out);
    size_t at = msgframe::encode_u32(count, w);
    at += msgframe::encode_u32(newest, w.from(at));
    out.len = static_cast<uint32_t>(put_history(w, at, recs, count));
}

// The payload lengths a route takes: min to max bytes in steps of unit.
struct Length {
    uint32_t min, max, unit;
    bool fits(uint32_t len) const { return len >= min && len <= max && (len - min) % unit == 0; }
};
constexpr Length exactly(uint32_t n) { return {n, n, 1}; }
constexpr Length records(uint32_t size, uint32_t lo, uint32_t hi) {
    return {lo * size, hi * size, size};
}

// What a request needs besides its payload. An import request is answered
// within its import: without a connection it is refused, an import older
// than its age limit is dropped first, and a bad length drops the import.
enum class Scope {
    any,
    session,  // a connection: starts an import
    import,   // an import under way on the connection
};

struct Route {
    uint32_t opcode;
    uint32_t type;
    Length length;
    Scope scope;
    int32_t bad_length;  // the answer to a payload of another length
    Handler handler;
};

// Every request the service answers. A new request is one row here and its
// handler above; the router checks the length, so handlers never do.
constexpr int32_t kBad = RESULT_BOOTVAR_BAD_REQUEST;
constexpr Route kRoutes[] = {
    {RQX_OPC_BOOTVAR_CONFIG, GET_REQ, exactly(kEntryLen), Scope::any, kBad, config_get},
    {RQX_OPC_BOOTVAR_CONFIG, GETNEXT_REQ, exactly(kEntryLen), Scope::any, kBad, config_next},
    {RQX_OPC_BOOTVAR_CONFIG, SET_REQ, exactly(kSetLen), Scope::any, kBad, config_set},
    {RQX_OPC_BOOTVAR_CONFIG, BOOTVAR_REQ_ADD_ROW, exactly(sizeof(bootvarAdminRow)), Scope::any,
     kBad, config_add},
    {RQX_OPC_BOOTVAR_CONFIG, BOOTVAR_REQ_REMOVE_ROW, exactly(4), Scope::any, kBad, config_remove},
    {RQX_OPC_BOOTVAR_CONFIG, BOOTVAR_REQ_IMPORT_BEGIN, exactly(0), Scope::session, kBad,
     import_begin},
    {RQX_OPC_BOOTVAR_CONFIG, BOOTVAR_REQ_IMPORT_ROWS,
     records(sizeof(bootvarAdminRow), 1, BOOTVAR_IMPORT_ROWS_PER_FRAME), Scope::import, kBad,
     import_rows},
    {RQX_OPC_BOOTVAR_CONFIG, BOOTVAR_REQ_IMPORT_COMMIT, exactly(4), Scope::import,
     RESULT_BOOTVAR_IMPORT_REFUSED, import_commit},
    {RQX_OPC_BOOTVAR_CONFIG, BOOTVAR_REQ_RESTORE, exactly(sizeof(oeConfigRestoreRequest)),
     Scope::any, kBad, config_restore},
    {RQX_OPC_PROCESSOR_ENTRY, GET_REQ, exactly(kProcLen), Scope::any, kBad, processor_get},
    {RQX_OPC_PROCESSOR_ENTRY, GETNEXT_REQ, exactly(kProcLen), Scope::any, kBad, processor_next},
    {RQX_OPC_BOOTVAR_HISTORY, GETNEXT_REQ, exactly(sizeof(bootvarHistoryQuery)), Scope::any, kBad,
     history_read},
    {RQX_OPC_BOOTVAR_HISTORY, BOOTVAR_REQ_HISTORY_WAIT, exactly(sizeof(bootvarHistoryWait)),
     Scope::any, kBad, history_wait},
};

// Every route's replies fit a reply payload.
static_assert(kEntryLen <= MSG_MAX_PAYLOAD && kProcLen <= MSG_MAX_PAYLOAD, "a row fits a reply");
static_assert(8 + BOOTVAR_HISTORY_PER_REPLY * sizeof(bootvarHistoryRecord) <= MSG_MAX_PAYLOAD,
              "a page of the change log fits a reply");

// One route per opcode and request type, each taking payloads a frame can
// carry, in steps of at least one byte.
constexpr bool routes_sound() {
    constexpr size_t kRouteCount = sizeof kRoutes / sizeof kRoutes[0];
    for (size_t i = 0; i < kRouteCount; i++) {
        const Length &l = kRoutes[i].length;
        if (l.unit == 0 || l.min > l.max || l.max > MSG_MAX_PAYLOAD || !kRoutes[i].handler)
            return false;
        for (size_t j = i + 1; j < kRouteCount; j++)
            if (kRoutes[i].opcode == kRoutes[j].opcode && kRoutes[i].type == kRoutes[j].type)
                return false;
    }
    return true;
}
static_assert(routes_sound(), "one route per request, each within a frame");

// The route of (opcode, type); null when there is none, and *opcode_known
// says whether the opcode has any.
const Route *route_of(uint32_t opcode, uint32_t type, bool *opcode_known) {
    *opcode_known = false;
    for (const Route &r : kRoutes) {
        if (r.opcode != opcode) continue;
        *opcode_known = true;
        if (r.type == type) return &r;
    }
    return nullptr;
}

}  // namespace

size_t route_count() { return sizeof kRoutes / sizeof kRoutes[0]; }

RouteKey route_key(size_t i) {
    if (i >= route_count()) return {0, 0};
    return {kRoutes[i].opcode, kRoutes[i].type};
}

bool waits(const msgframe::RequestHeader &hdr) {
    return hdr.opcode == RQX_OPC_BOOTVAR_HISTORY && hdr.req_type == BOOTVAR_REQ_HISTORY_WAIT;
}

bool rewait(unsigned char *payload, uint32_t len, uint32_t timeout_ms) {
    bootvarHistoryWait q{};
    if (!msgframe::decode_history_wait(msgframe::view(payload, len), q)) return false;
    q.timeoutMs = timeout_ms;
    return msgframe::encode_history_wait(q, msgframe::ByteSpan{payload, len}) != 0;
}

void Session::reset() {
    count_held(uid, -static_cast<int64_t>(rows.size()));
    std::vector<ConfigRow>().swap(rows);  // give the memory back, not only the count
    importing = false;
    began_s = 0;
}

void dispatch(Store &store, const msgframe::RequestHeader &hdr, const unsigned char *payload,
              uint32_t peer_uid, Reply &out) {
    dispatch(store, hdr, payload, peer_uid, out, nullptr);
}

void dispatch(Store &store, const msgframe::RequestHeader &hdr, const unsigned char *payload,
              uint32_t peer_uid, Reply &out, Session *session) {
    out.result = 0;
    out.len = 0;
    out.wait_ms = 0;
    bool opcode_known;
    const Route *r = route_of(hdr.opcode, hdr.req_type, &opcode_known);
    if (!r) {
        // An unknown opcode, or a request type the opcode does not know.
        out.result = opcode_known ? RESULT_BOOTVAR_BAD_REQUEST : RESULT_BOOTVAR_BAD_OPCODE;
        return;
    }
    const uint32_t len = hdr.payload_len;
    if (r->scope != Scope::any) {
        if (!session) {
            out.result = RESULT_BOOTVAR_IMPORT_REFUSED;
            return;
        }
        if (session->importing && mono_s() - session->began_s > BOOTVAR_IMPORT_MAX_AGE_S)
            session->reset();
        if (r->scope == Scope::import && !session->importing) {
            out.result = RESULT_BOOTVAR_IMPORT_REFUSED;
            return;
        }
    }
    if (!r->length.fits(len)) {
        if (r->scope != Scope::any) session->reset();  // a refusal within an import ends it
        out.result = r->bad_length;
        return;
    }
    const Caller who{hdr.user, hdr.session, peer_uid};
    r->handler(Request{store, msgframe::view(payload, len), who, session}, out);
}

}  // namespace bootvard
