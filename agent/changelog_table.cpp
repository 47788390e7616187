#include "changelog_table.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include <net-snmp/agent/net-snmp-agent-includes.h>

#include "bootvar_codec.h"
#include "changelog_oids.h"
#include "platform/msg_service.h"

namespace bootvar_agent {

namespace {

constexpr char kUser[] = "bootvar-agent";
constexpr uint32_t kTimeoutS = 2;
/* A page read for one walk step serves the next steps of the walk: the
 * entries between two ids never change (the log only grows at its top and
 * loses its oldest), so a page is only ever stale by a trim. */
constexpr int kPageMaxAgeS = 2;

/* The entry table: root.1.3.1 */
constexpr oid kEntry[] = {1, 3, 6, 1, 4, 1, 32473, 9, 195, kObjectsBranch, kChangeLogTable, 1};
constexpr size_t kEntryLen = sizeof kEntry / sizeof kEntry[0];
static_assert(kEntryLen == kMibRootLen + 3, "the entry is root.1.3.1");

netsnmp_handler_registration *g_reg = nullptr;

/* The last page read: all entries with from < id <= page.recs[count-1].id. */
struct Cache {
    bool valid = false;
    uint32_t from = 0;
    time_t at = 0;
    LogPage page;
} g_cache;

/* Reads the entries after `after` from the service; false when it cannot. */
bool read_page(uint32_t after) {
    unsigned char req[sizeof(bootvarHistoryWait)];
    msgframe::encode_history_wait(bootvarHistoryWait{after, 0, 0}, msgframe::span(req));
    void *reply = nullptr;
    uint32_t len = sizeof req;
    int32_t rc = msg_transact(RQX_OPC_BOOTVAR_HISTORY, BOOTVAR_REQ_HISTORY_WAIT, req, &reply, &len,
                              kUser, static_cast<uint32_t>(getpid()), 50, 0, kTimeoutS);
    bool ok = rc == 0 && reply &&
              decode_log_page(msgframe::view(static_cast<unsigned char *>(reply), len),
                              g_cache.page);
    free(reply);
    g_cache.valid = ok;
    g_cache.from = after;
    g_cache.at = time(nullptr);
    return ok;
}

/* The first entry with an id above `after`; null when there is none (or
 * the service cannot say). */
const bootvarHistoryRecord *entry_after(uint32_t after) {
    const time_t now = time(nullptr);
    if (g_cache.valid && now - g_cache.at <= kPageMaxAgeS && g_cache.from <= after) {
        const LogPage &p = g_cache.page;
        for (uint32_t i = 0; i < p.count; i++)
            if (p.recs[i].id > after) return &p.recs[i];
    }
    if (!read_page(after) || g_cache.page.count == 0) return nullptr;
    return &g_cache.page.recs[0];
}

/* The part of name after the entry: column and id, as far as present. */
struct Place {
    oid col = 0;
    uint32_t after = 0; /* the next entry is above this id */
};

/* Where a get-next starting at name goes first: below the first column,
 * the first entry of the first column; within a column, the entry after
 * the id named (a longer name counts as that id). */
Place next_place(const oid *name, size_t len) {
    int cmp = snmp_oid_compare(name, len < kEntryLen ? len : kEntryLen, kEntry, kEntryLen);
    if (cmp > 0) return Place{kLastColumn + 1, 0};  // past the entry: nothing here
    if (cmp < 0 || len <= kEntryLen) return Place{kFirstColumn, 0};
    Place p;
    p.col = name[kEntryLen];
    if (p.col < kFirstColumn) return Place{kFirstColumn, 0};
    if (len > kEntryLen + 1)
        p.after = name[kEntryLen + 1] > UINT32_MAX ? UINT32_MAX
                                                   : static_cast<uint32_t>(name[kEntryLen + 1]);
    return p;
}

void set_name(netsnmp_variable_list *vb, oid col, uint32_t id) {
    oid name[kEntryLen + 2];
    memcpy(name, kEntry, sizeof kEntry);
    name[kEntryLen] = col;
    name[kEntryLen + 1] = id;
    snmp_set_var_objid(vb, name, kEntryLen + 2);
}

void answer_get(netsnmp_request_info *r) {
    netsnmp_variable_list *vb = r->requestvb;
    if (vb->name_length != kEntryLen + 2 || vb->name[kEntryLen] < kFirstColumn ||
        vb->name[kEntryLen] > kLastColumn) {
        netsnmp_set_request_error(nullptr, r, SNMP_NOSUCHOBJECT);
        return;
    }
    const oid id = vb->name[kEntryLen + 1];
    const bootvarHistoryRecord *e = id >= 1 && id <= UINT32_MAX
                                        ? entry_after(static_cast<uint32_t>(id - 1))
                                        : nullptr;
    if (!e || e->id != id || !set_column_value(vb, *e, vb->name[kEntryLen]))
        netsnmp_set_request_error(nullptr, r, SNMP_NOSUCHINSTANCE);
}

void answer_next(netsnmp_request_info *r) {
    netsnmp_variable_list *vb = r->requestvb;
    Place p = next_place(vb->name, vb->name_length);
    for (; p.col <= kLastColumn; p = Place{static_cast<oid>(p.col + 1), 0}) {
        if (p.after == UINT32_MAX) continue;
        const bootvarHistoryRecord *e = entry_after(p.after);
        if (!e) continue;
        set_name(vb, p.col, e->id);
        set_column_value(vb, *e, p.col);
        return;
    }
    /* Past the table: the agent goes on to the next registration. */
}

int handle(netsnmp_mib_handler *, netsnmp_handler_registration *, netsnmp_agent_request_info *info,
           netsnmp_request_info *requests) {
    for (netsnmp_request_info *r = requests; r; r = r->next) {
        if (r->processed) continue;
        switch (info->mode) {
        case MODE_GET: answer_get(r); break;
        case MODE_GETNEXT: answer_next(r); break;
        default: netsnmp_set_request_error(info, r, SNMP_ERR_NOTWRITABLE); break;
        }
    }
    return SNMP_ERR_NOERROR;
}

/* DateAndTime of a time in seconds since 1970, UTC, the eight-byte form. */
size_t date_and_time(uint64_t t, unsigned char (&out)[8]) {
    time_t tt = static_cast<time_t>(t);
    struct tm tm;
    if (static_cast<uint64_t>(tt) != t || !gmtime_r(&tt, &tm)) {
        memset(out, 0, sizeof out);
        return sizeof out;
    }
    const unsigned year = static_cast<unsigned>(tm.tm_year + 1900);
    out[0] = static_cast<unsigned char>(year >> 8);
    out[1] = static_cast<unsigned char>(year);
    out[2] = static_cast<unsigned char>(tm.tm_mon + 1);
    out[3] = static_cast<unsigned char>(tm.tm_mday);
    out[4] = static_cast<unsigned char>(tm.tm_hour);
    out[5] = static_cast<unsigned char>(tm.tm_min);
    out[6] = static_cast<unsigned char>(tm.tm_sec > 59 ? 59 : tm.tm_sec);
    out[7] = 0;
    return sizeof out;
}

template <size_t N>
size_t text_len(const char (&field)[N]) {
    return strnlen(field, N);
}

}  // namespace

bool decode_log_page(msgframe::ByteView in, LogPage &page) {
    uint32_t count = 0;
    if (!msgframe::decode_u32(in, count) || !msgframe::decode_u32(in.from(4), page.newest))
        return false;
    if (count > BOOTVAR_HISTORY_PER_REPLY || in.size != 8 + count * sizeof(bootvarHistoryRecord))
        return false;
    for (uint32_t i = 0; i < count; i++) {
        bootvarHistoryRecord &h = page.recs[i];
        if (!msgframe::decode_history_record(in.from(8 + i * sizeof h), h)) return false;
        h.action[sizeof h.action - 1] = h.list[sizeof h.list - 1] = h.user[sizeof h.user - 1] = 0;
        h.oldValue[sizeof h.oldValue - 1] = h.newValue[sizeof h.newValue - 1] = 0;
        if (i > 0 && h.id <= page.recs[i - 1].id) return false;  // oldest first, each once
    }
    page.count = count;
    return true;
}

bool set_column_value(netsnmp_variable_list *vb, const bootvarHistoryRecord &rec, oid col) {
    auto text = [vb](const char *s, size_t n) {
        return snmp_set_var_typed_value(vb, ASN_OCTET_STR, s, n) == 0;
    };
    auto unsigned32 = [vb](uint32_t v) {
        u_long u = v;
        return snmp_set_var_typed_value(vb, ASN_UNSIGNED, &u, sizeof u) == 0;
    };
    switch (col) {
    case COL_TIME: {
        unsigned char dt[8];
        size_t n = date_and_time((static_cast<uint64_t>(rec.timeHigh) << 32) | rec.timeLow, dt);
        return snmp_set_var_typed_value(vb, ASN_OCTET_STR, dt, n) == 0;
    }
    case COL_REG_INDEX: return unsigned32(rec.index);
    case COL_LIST: return text(rec.list, text_len(rec.list));
    case COL_ACTION: return text(rec.action, text_len(rec.action));
    case COL_USER: return text(rec.user, text_len(rec.user));
    case COL_PEER_UID: return unsigned32(rec.peerUid);
    case COL_OLD_VALUE: return text(rec.oldValue, text_len(rec.oldValue));
    case COL_NEW_VALUE: return text(rec.newValue, text_len(rec.newValue));
    default: return false;
    }
}

bool add_column(netsnmp_variable_list **vars, const bootvarHistoryRecord &rec, oid col) {
    netsnmp_variable_list *vb = SNMP_MALLOC_TYPEDEF(netsnmp_variable_list);
    if (!vb) return false;
    set_name(vb, col, rec.id);
    if (!set_column_value(vb, rec, col)) {
        snmp_free_var(vb);
        return false;
    }
    netsnmp_variable_list **tail = vars;
    while (*tail) tail = &(*tail)->next_variable;
    *tail = vb;
    return true;
}

void register_changelog_table() {
    if (g_reg) return;
    const oid *root = kEntry;
    g_reg = netsnmp_create_handler_registration("oeExtChangeLogTable", handle, root, kEntryLen - 1,
                                                HANDLER_CAN_RONLY);
    if (!g_reg || netsnmp_register_handler(g_reg) != MIB_REGISTERED_OK) {
        snmp_log(LOG_ERR, "bootvar-agent: cannot register oeExtChangeLogTable\n");
        g_reg = nullptr;  // netsnmp_register_handler frees it on failure
    }
    g_cache.valid = false;
}

void unregister_changelog_table() {
    if (!g_reg) return;
    netsnmp_unregister_handler(g_reg);
    g_reg = nullptr;
    g_cache.valid = false;
}

}  // namespace bootvar_agent
