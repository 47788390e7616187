#include "dispatch.h"

#include <string.h>
#include <time.h>

#include <new>

#include "bootvar_records.h"
#include "platform/result_codes.h"

namespace bootvard {

namespace {

using msgframe::get32;
using msgframe::put32;

constexpr uint32_t kEntryLen = sizeof(oeConfigEntry);
constexpr uint32_t kSetLen = sizeof(oeConfigSetRequest);
constexpr uint32_t kProcLen = sizeof(entPhysicalProcessorEntry);

// True when field (cap bytes) holds a zero byte: a well-formed text.
bool terminated(const unsigned char *field, uint32_t cap) {
    return memchr(field, 0, cap) != nullptr;
}

void copy_field(unsigned char *dst, const char *src, uint32_t cap) {
    size_t n = strnlen(src, cap - 1);
    memcpy(dst, src, n);
    memset(dst + n, 0, cap - n);
}

void put_entry(Reply &out, const ConfigRow &row) {
    unsigned char *p = out.payload;
    put32(p + offsetof(oeConfigEntry, index), row.index);
    memset(p + offsetof(oeConfigEntry, opaqueBytes), 0, 4);
    copy_field(p + offsetof(oeConfigEntry, bootimage), row.bootimage, BOOTVAR_LIST_LEN);
    copy_field(p + offsetof(oeConfigEntry, kickstart), row.kickstart, BOOTVAR_LIST_LEN);
    put32(p + offsetof(oeConfigEntry, opaqueWord1), row.flags);
    put32(p + offsetof(oeConfigEntry, opaqueWord2), row.revision);
    out.len = kEntryLen;
}

// No such row: the sentinel index, everything else zero.
void put_sentinel(Reply &out) {
    memset(out.payload, 0, kEntryLen);
    put32(out.payload, BOOTVAR_INDEX_SENTINEL);
    out.len = kEntryLen;
    out.result = RESULT_BOOTVAR_INVALID_EP;
}

void config_read(Store &store, bool next, const unsigned char *payload, uint32_t len, Reply &out) {
    if (len != kEntryLen) {
        out.result = RESULT_BOOTVAR_BAD_REQUEST;
        return;
    }
    ConfigRow row;
    int32_t rc = store.config(get32(payload), next, row);
    if (rc == RESULT_BOOTVAR_INVALID_EP) return put_sentinel(out);
    out.result = rc;
    if (rc == 0) put_entry(out, row);
}

void config_set(Store &store, const unsigned char *p, uint32_t len, const Caller &who, Reply &out) {
    if (len != kSetLen || get32(p + offsetof(oeConfigSetRequest, updateFlag)) != 1 ||
        !terminated(p + offsetof(oeConfigSetRequest, bootvarType), BOOTVAR_TYPE_LEN)) {
        out.result = RESULT_BOOTVAR_BAD_REQUEST;
        return;
    }
    const char *type = reinterpret_cast<const char *>(p + offsetof(oeConfigSetRequest, bootvarType));
    List list;
    uint32_t at;
    if (strcmp(type, "system") == 0) {
        list = List::system;
        at = offsetof(oeConfigEntry, bootimage);
    } else if (strcmp(type, "kickstart") == 0) {
        list = List::kickstart;
        at = offsetof(oeConfigEntry, kickstart);
    } else {
        out.result = RESULT_BOOTVAR_INVALID_TYPE;
        return;
    }
    // Only the named list is taken; every other field of the row is the
    // store's own, so two updates of the two lists of a row both stand.
    if (!terminated(p + at, BOOTVAR_LIST_LEN)) {
        out.result = RESULT_BOOTVAR_BAD_REQUEST;
        return;
    }
    out.result = store.set_list(get32(p), list, reinterpret_cast<const char *>(p + at), who);
}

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

void config_restore(Store &store, const unsigned char *p, uint32_t len, const Caller &who,
                    Reply &out) {
    if (len != sizeof(oeConfigRestoreRequest)) {
        out.result = RESULT_BOOTVAR_BAD_REQUEST;
        return;
    }
    const unsigned char *type = p + offsetof(oeConfigRestoreRequest, bootvarType);
    const unsigned char *expected = p + offsetof(oeConfigRestoreRequest, expected);
    const unsigned char *restore = p + offsetof(oeConfigRestoreRequest, restore);
    if (!terminated(type, BOOTVAR_TYPE_LEN) || !terminated(expected, BOOTVAR_LIST_LEN) ||
        !terminated(restore, BOOTVAR_LIST_LEN)) {
        out.result = RESULT_BOOTVAR_BAD_REQUEST;
        return;
    }
    List list;
    if (!list_named(reinterpret_cast<const char *>(type), list)) {
        out.result = RESULT_BOOTVAR_INVALID_TYPE;
        return;
    }
    out.result = store.restore_list(get32(p), list, reinterpret_cast<const char *>(expected),
                                    reinterpret_cast<const char *>(restore), who);
}

// Checks and decodes one bootvarAdminRow (p holds its 520 bytes); 0 or the
// result that refuses it.
int32_t decode_row(const unsigned char *p, ConfigRow &row) {
    row.index = get32(p + offsetof(bootvarAdminRow, index));
    row.flags = get32(p + offsetof(bootvarAdminRow, flags));
    row.revision = 0;
    const unsigned char *sys = p + offsetof(bootvarAdminRow, bootimage);
    const unsigned char *ks = p + offsetof(bootvarAdminRow, kickstart);
    if (row.index == 0 || row.index == BOOTVAR_INDEX_SENTINEL || (row.flags & ~BOOTVAR_FLAGS_KNOWN) ||
        !terminated(sys, BOOTVAR_ADMIN_LIST_LEN) || !terminated(ks, BOOTVAR_ADMIN_LIST_LEN))
        return RESULT_BOOTVAR_BAD_REQUEST;
    if (!(row.flags & BOOTVAR_FLAG_TAKES_KICKSTART) && ks[0] != 0) return RESULT_BOOTVAR_INVALID_TYPE;
    if (memchr(ks, ';', strlen(reinterpret_cast<const char *>(ks)))) return RESULT_BOOTVAR_KICKSTART_SEMICOLON;
    memcpy(row.bootimage, sys, sizeof row.bootimage);
    memcpy(row.kickstart, ks, sizeof row.kickstart);
    return 0;
}

void config_add(Store &store, const unsigned char *p, uint32_t len, const Caller &who, Reply &out) {
    if (len != sizeof(bootvarAdminRow)) {
        out.result = RESULT_BOOTVAR_BAD_REQUEST;
        return;
    }
    ConfigRow row;
    out.result = decode_row(p, row);
    if (out.result == 0) out.result = store.add_row(row, who);
}

// Rows held by every session together: an import is bounded, and so is
// what all connections may make the service hold at once.
constexpr uint32_t kHeldRowsMax = 2 * BOOTVAR_IMPORT_MAX_ROWS;
uint32_t g_held_rows = 0;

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

void import_request(Store &store, uint32_t type, const unsigned char *p, uint32_t len,
                    const Caller &who, Session *session, Reply &out) {
    if (!session) {
        out.result = RESULT_BOOTVAR_IMPORT_REFUSED;
        return;
    }
    Session &s = *session;
    if (s.importing && mono_s() - s.began_s > BOOTVAR_IMPORT_MAX_AGE_S) s.reset();
    if (type == BOOTVAR_REQ_IMPORT_BEGIN) {
        s.reset();
        if (len != 0) {
            out.result = RESULT_BOOTVAR_BAD_REQUEST;
            return;
        }
        s.importing = true;
        s.began_s = mono_s();
        return;
    }
    if (!s.importing) {
        out.result = RESULT_BOOTVAR_IMPORT_REFUSED;
        return;
    }
    if (type == BOOTVAR_REQ_IMPORT_ROWS) {
        const uint32_t n = len / sizeof(bootvarAdminRow);
        if (len == 0 || len % sizeof(bootvarAdminRow) != 0 || n > BOOTVAR_IMPORT_ROWS_PER_FRAME)
            return import_refuse(s, out, RESULT_BOOTVAR_BAD_REQUEST);
        if (s.rows.size() + n > BOOTVAR_IMPORT_MAX_ROWS || g_held_rows + n > kHeldRowsMax)
            return import_refuse(s, out, RESULT_BOOTVAR_IMPORT_REFUSED);
        for (uint32_t i = 0; i < n; i++) {
            ConfigRow row;
            int32_t rc = decode_row(p + i * sizeof(bootvarAdminRow), row);
            if (rc != 0) return import_refuse(s, out, rc);
            for (const ConfigRow &held : s.rows)
                if (held.index == row.index) return import_refuse(s, out, RESULT_BOOTVAR_IMPORT_REFUSED);
            try {
                s.rows.push_back(row);
            } catch (const std::bad_alloc &) {
                return import_refuse(s, out, RESULT_BOOTVAR_IMPORT_REFUSED);
            }
            g_held_rows++;
        }
        return;
    }
    // BOOTVAR_REQ_IMPORT_COMMIT: the count guards against a frame lost on the way.
    if (len != 4 || get32(p) != s.rows.size()) return import_refuse(s, out, RESULT_BOOTVAR_IMPORT_REFUSED);
    uint32_t existing = 0;
    out.result = store.import_rows(s.rows.data(), static_cast<uint32_t>(s.rows.size()), who, &existing);
    if (out.result == RESULT_BOOTVAR_ROW_EXISTS) {
        put32(out.payload, existing);
        out.len = 4;
    }
    s.reset();
}

void processor_read(Store &store, bool next, const unsigned char *p, uint32_t len, Reply &out) {
    if (len != kProcLen) {
        out.result = RESULT_BOOTVAR_BAD_REQUEST;
        return;
    }
    ProcessorRow row;
    out.result = store.processor(get32(p), next, row);
    if (out.result != 0) return;
    put32(out.payload + 0, row.index);
    put32(out.payload + 4, row.value1);
    put32(out.payload + 8, row.value2);
    put32(out.payload + 12, row.value3);
    put32(out.payload + 16, row.value4);
    out.len = kProcLen;
}

void put_text(unsigned char *&p, const char *s, uint32_t cap) {
    copy_field(p, s, cap);
    p += cap;
}

void history_read(Store &store, const unsigned char *p, uint32_t len, Reply &out) {
    if (len != sizeof(bootvarHistoryQuery)) {
        out.result = RESULT_BOOTVAR_BAD_REQUEST;
        return;
    }
    uint32_t max = get32(p + 4);
    if (max == 0 || max > BOOTVAR_HISTORY_PER_REPLY) max = BOOTVAR_HISTORY_PER_REPLY;
    bootvarHistoryRecord recs[BOOTVAR_HISTORY_PER_REPLY];
    uint32_t count = 0;
    out.result = store.history(get32(p), max, recs, &count);
    if (out.result != 0) return;
    unsigned char *w = out.payload;
    put32(w, count);
    w += 4;
    for (uint32_t i = 0; i < count; i++) {
        const bootvarHistoryRecord &h = recs[i];
        const uint32_t words[] = {h.id, h.timeHigh, h.timeLow, h.index, h.session, h.peerUid};
        for (uint32_t v : words) {
            put32(w, v);
            w += 4;
        }
        put_text(w, h.action, sizeof h.action);
        put_text(w, h.list, sizeof h.list);
        put_text(w, h.user, sizeof h.user);
        put_text(w, h.oldValue, sizeof h.oldValue);
        put_text(w, h.newValue, sizeof h.newValue);
    }
    out.len = static_cast<uint32_t>(w - out.payload);
}

} // namespace

void Session::reset() {
    g_held_rows -= static_cast<uint32_t>(rows.size()) <= g_held_rows ? static_cast<uint32_t>(rows.size())
                                                                      : g_held_rows;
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
    const Caller who{hdr.user, hdr.session, peer_uid};
    const uint32_t len = hdr.payload_len;
    switch (hdr.opcode) {
    case RQX_OPC_BOOTVAR_CONFIG:
        switch (hdr.req_type) {
        case GET_REQ: return config_read(store, false, payload, len, out);
        case GETNEXT_REQ: return config_read(store, true, payload, len, out);
        case SET_REQ: return config_set(store, payload, len, who, out);
        case BOOTVAR_REQ_ADD_ROW: return config_add(store, payload, len, who, out);
        case BOOTVAR_REQ_RESTORE: return config_restore(store, payload, len, who, out);
        case BOOTVAR_REQ_REMOVE_ROW:
            out.result = len == 4 ? store.remove_row(get32(payload), who) : RESULT_BOOTVAR_BAD_REQUEST;
            return;
        case BOOTVAR_REQ_IMPORT_BEGIN:
        case BOOTVAR_REQ_IMPORT_ROWS:
        case BOOTVAR_REQ_IMPORT_COMMIT:
            return import_request(store, hdr.req_type, payload, len, who, session, out);
        }
        break;
    case RQX_OPC_PROCESSOR_ENTRY:
        switch (hdr.req_type) {
        case GET_REQ: return processor_read(store, false, payload, len, out);
        case GETNEXT_REQ: return processor_read(store, true, payload, len, out);
        }
        break;
    case RQX_OPC_BOOTVAR_HISTORY:
        if (hdr.req_type == GETNEXT_REQ) return history_read(store, payload, len, out);
        break;
    default:
        out.result = RESULT_BOOTVAR_BAD_OPCODE;
        return;
    }
    out.result = RESULT_BOOTVAR_BAD_REQUEST;  // a request type the opcode does not know
}

} // namespace bootvard
