/*
 * libbootvarsnmp.so: the entity-extension MIB module.
 *
 * The module keeps no table data. Every find-variable call is one exchange
 * with the boot-variable service through msg_transact; replies land in
 * file-level static records that hold host byte order between calls. The
 * module runs on the agent's thread only, allocates nothing, and has no
 * initialisation code besides _init: every static here is constant or
 * zero-initialised.
 */
#include "ovrin_ent_ext_mib.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <net-snmp/agent/util_funcs/header_generic.h>

#include "platform/agent_calls.h"
#include "platform/msg_service.h"
#include "platform/result_codes.h"
#include "platform/trace.h"
#include "records/bootvar_records_conv.h"

namespace {

/* ---------------------------------------------------------------- */
/* Constants                                                        */
/* ---------------------------------------------------------------- */

constexpr uint32_t TRACE_HISTORY_TYPE = 0x730000;
constexpr int32_t TRACE_LEVEL = 101;
constexpr int32_t TRACE_LEVEL_REFUSAL = 100;

/* Fixed arguments of every exchange. */
constexpr uint32_t MSG_PRIORITY = 80;
constexpr uint32_t MSG_TIMEOUT_S = 5;

/* Lookup failures that come from no service result. */
constexpr int32_t LOOKUP_REFUSED = -1;   /* exact request with a too long name */
constexpr int32_t LOOKUP_NO_ROW = -1;    /* zero result without a usable reply */

constexpr size_t INSTANCE_LEN = OVRIN_COLUMN_LEN + 1;

/* Column magics, in variable-table order. */
enum : u_char {
    MAGIC_PROC_VALUE1 = 3,
    MAGIC_PROC_VALUE2 = 4,
    MAGIC_PROC_VALUE3 = 5,
    MAGIC_PROC_VALUE4 = 6,
    MAGIC_PROC_COUNTER = 7,
    MAGIC_CONF_ENTRY = 8,
    MAGIC_CONF_NEXT = 9,
    MAGIC_CONF_SYSBOOT = 10,
    MAGIC_CONF_KICKSTART = 11,
};

/* Boot-variable type codes of an update. */
constexpr int BOOTVAR_TYPE_SYSTEM = 1;
constexpr int BOOTVAR_TYPE_KICKSTART = 2;

constexpr int32_t RESULT_BOOTVAR_INVALID_TYPE_CODE = 0x40450002;

constexpr size_t LIST_TEXT_MAX = BOOTVAR_LIST_LEN - 1;
constexpr size_t NEXT_VALUE_MAX = 2560;

/*
 * Lists an ACTION changed, until COMMIT, FREE or UNDO of the same
 * variable: one slot per list variable of a set request. When all slots
 * are taken a further ACTION is refused before it sends anything.
 */
constexpr size_t UNDO_SLOTS = 128;

/* ---------------------------------------------------------------- */
/* Module state: zero at load, host byte order between calls        */
/* ---------------------------------------------------------------- */

entPhysicalProcessorEntry processor_row;
struct counter64 processor_counter;
oeConfigEntry config_row;
agentErrorRecord error_record;

/* The values of configuration columns 1 and 2. */
const char config_entry_text[] = "";
const char config_next_text[] = "";

/*
 * What an UNDO needs to put one list back, and only while it still holds
 * what this set wrote: the list, its row, that value and the one before.
 */
struct UndoSlot {
    bool used;
    int type;            /* BOOTVAR_TYPE_SYSTEM or BOOTVAR_TYPE_KICKSTART */
    uint32_t index;      /* row index taken from the variable's name */
    uint32_t row;        /* the row the update went to */
    char written[BOOTVAR_LIST_LEN];
    char before[BOOTVAR_LIST_LEN];
};
UndoSlot undo_slots[UNDO_SLOTS];

/*
 * The processor columns that are one field of the row each. The entries
 * stand in magic order from the first one on, so that a read finds its
 * field by position.
 */
struct ProcessorColumn {
    u_char magic;
    uint32_t entPhysicalProcessorEntry::*field;
};

constexpr ProcessorColumn processor_columns[] = {
    {MAGIC_PROC_VALUE1, &entPhysicalProcessorEntry::value1},
    {MAGIC_PROC_VALUE2, &entPhysicalProcessorEntry::value2},
    {MAGIC_PROC_VALUE3, &entPhysicalProcessorEntry::value3},
    {MAGIC_PROC_VALUE4, &entPhysicalProcessorEntry::value4},
};
constexpr size_t PROCESSOR_FIELD_COLUMNS = sizeof processor_columns / sizeof processor_columns[0];

constexpr bool processor_columns_in_order()
{
    for (size_t i = 0; i < PROCESSOR_FIELD_COLUMNS; i++)
        if (processor_columns[i].magic != MAGIC_PROC_VALUE1 + i)
            return false;
    return true;
}
static_assert(processor_columns_in_order(), "processor columns stand in magic order");

/* ---------------------------------------------------------------- */
/* Trace points                                                     */
/* ---------------------------------------------------------------- */

/*
 * The history half of a trace point: the text is cut to what the record
 * holds, and the length handed over counts the level, the text and its
 * terminator.
 */
__attribute__((format(printf, 2, 3))) void trace_record(int32_t level, const char *fmt, ...)
{
    traceHistoryRecord rec;
    rec.level = level;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(rec.text, sizeof rec.text, fmt, ap);
    va_end(ap);
    size_t text_len = 0;
    if (n < 0)
        rec.text[0] = '\0';
    else
        text_len = (size_t)n < sizeof rec.text ? (size_t)n : sizeof rec.text - 1;
    trace_history_add(TRACE_HISTORY_TYPE, (uint32_t)(sizeof rec.level + text_len + 1), &rec);
}

/*
 * A trace point whose text has no conversions: the debug half gets the
 * text itself as its format. Inlined, it costs what a trace point written
 * out in place costs.
 */
__attribute__((always_inline)) inline void trace_plain(int32_t level, const char *text)
{
    if (trace_history_skip(TRACE_HISTORY_TYPE, level) == 0)
        trace_record(level, "%s", text);
    if (trace_debug_on(level, 0, 0, 1) != 0) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        trace_debug_print(1, trace_module_name, 0, text);
#pragma GCC diagnostic pop
    }
}

/*
 * A list as a trace argument: the field itself when it holds its zero
 * byte, else a terminated copy in `buf`, so that no format reads past it.
 */
const char *bounded_list(char (&buf)[BOOTVAR_LIST_LEN + 1], const char (&list)[BOOTVAR_LIST_LEN])
{
    if (memchr(list, '\0', sizeof list) != nullptr)
        return list;
    memcpy(buf, list, sizeof list);
    buf[sizeof list] = '\0';
    return buf;
}

} // namespace

/*
 * One trace point. The arguments are written out in each half so that
 * each half evaluates them after its own test, and nothing is formatted
 * when both tests say no.
 */
#define TRACE_POINT(level, ...)                                                  \
    do {                                                                         \
        if (trace_history_skip(TRACE_HISTORY_TYPE, (level)) == 0)               \
            trace_record((level), __VA_ARGS__);                                  \
        if (trace_debug_on((level), 0, 0, 1) != 0)                               \
            trace_debug_print(1, trace_module_name, 0, __VA_ARGS__);             \
    } while (0)

namespace {

/* ---------------------------------------------------------------- */
/* Exchanges                                                        */
/* ---------------------------------------------------------------- */

/*
 * One exchange with the service. `request` is in network order; `reply`
 * is null when no reply is wanted. The caller releases any reply.
 */
int32_t exchange(uint32_t opcode, uint32_t req_type, const void *request, uint32_t request_len,
                 void **reply, uint32_t *reply_len)
{
    if (reply != nullptr)
        *reply = nullptr;
    *reply_len = request_len;
    uint32_t queue = agent_reply_queue;
    uint32_t session = agent_session_id(0);
    const char *user = agent_user_name(0);
    return msg_transact(opcode, req_type, request, reply, reply_len, user, session,
                        MSG_PRIORITY, queue, MSG_TIMEOUT_S);
}

/* Bytes of a reply of `reply_len` that fit a record of `record_len`. */
inline size_t reply_bytes(uint32_t reply_len, size_t record_len)
{
    return reply_len < record_len ? reply_len : record_len;
}

/*
 * The index a header step asks for: the subidentifier after the column
 * identifier when the request's name lies under the column, else 0.
 * Returns false for an exact request that names more than one
 * subidentifier after the column identifier.
 */
bool request_index(const struct variable *vp, const oid *name, size_t length, int exact,
                   uint32_t *index)
{
    *index = 0;
    if (length > vp->namelen) {
        if (exact && length > (size_t)vp->namelen + 1)
            return false;
        if (snmp_oid_compare(name, vp->namelen, vp->name, vp->namelen) == 0)
            *index = (uint32_t)name[vp->namelen];
    }
    return true;
}

/* Writes the column identifier followed by `index` into the agent's name. */
void rewrite_name(const struct variable *vp, oid *name, size_t *length, uint32_t index)
{
    oid newname[MAX_OID_LEN];
    memcpy(newname, vp->name, vp->namelen * sizeof(oid));
    newname[vp->namelen] = index;
    memcpy(name, newname, ((size_t)vp->namelen + 1) * sizeof(oid));
    *length = (size_t)vp->namelen + 1;
}

inline bool is_sentinel(const void *reply)
{
    uint32_t first;
    memcpy(&first, reply, sizeof first);
    return first == BOOTVAR_INDEX_SENTINEL;
}

/* ---------------------------------------------------------------- */
/* Header steps of the two tables                                   */
/* ---------------------------------------------------------------- */

/*
 * The trace points of a header step. `exchanged` and `returning` take one
 * int each (the exchange's result, and 0); the other two take none.
 */
struct HeaderTraces {
    const char *entering;
    const char *exchanged;
    const char *no_such_row;
    const char *returning;
};

/* What tells the header steps of the two tables apart. */
template <class Record> struct TableLookup {
    uint32_t opcode;
    void (*to_network)(Record *);
    void (*to_host)(Record *);
    bool sentinel;                /* an index of all ones in a reply is no row */
    const HeaderTraces *traces;   /* null: the step leaves no trace */
};

constexpr HeaderTraces config_traces = {
    "Entering header_oeExtConfigRegTable\n",
    "header_oeExtConfigRegTable: RQX_OPC_BOOTVAR_CONFIG ret_code=%d\n",
    "header_oeExtConfigRegTable returning RESULT_BOOTVAR_INVALID_EP\n",
    "header_oeExtConfigRegTable returning ret_code=%d\n",
};

constexpr TableLookup<entPhysicalProcessorEntry> processor_lookup = {
    RQX_OPC_PROCESSOR_ENTRY, entPhysicalProcessorEntry_hton, entPhysicalProcessorEntry_ntoh,
    false, nullptr,
};

constexpr TableLookup<oeConfigEntry> config_lookup = {
    RQX_OPC_BOOTVAR_CONFIG, oeConfigEntry_hton, oeConfigEntry_ntoh, true, &config_traces,
};

/*
 * The header step of either table: asks the service for the row the
 * request names (or the one after it) in `row`, and on success writes the
 * reply's index into the agent's name. The description is a template
 * argument, so each table gets its own code with its choices folded in.
 *
 * A zero result that brought no row (no reply, or less than an index) is a
 * failed lookup: answering it from the record would give the previous
 * row's values under this name, and a get-next would not advance. A reply
 * longer than the record is cut to the record.
 */
template <class Record, const TableLookup<Record> &table>
int32_t header_lookup(const struct variable *vp, oid *name, size_t *length, int exact, Record *row)
{
    constexpr const HeaderTraces *traces = table.traces;
    if (traces != nullptr)
        trace_plain(TRACE_LEVEL, traces->entering);
    if (vp->namelen >= MAX_OID_LEN)
        return LOOKUP_REFUSED;
    uint32_t index;
    bool ok = request_index(vp, name, *length, exact, &index);
    row->index = index;
    if (!ok)
        return LOOKUP_REFUSED;

    table.to_network(row);
    void *reply;
    uint32_t reply_len;
    int32_t rc = exchange(table.opcode, exact ? GET_REQ : GETNEXT_REQ, row, sizeof *row, &reply,
                          &reply_len);
    if (traces != nullptr)
        TRACE_POINT(TRACE_LEVEL, traces->exchanged, rc);

    bool full_index = reply != nullptr && reply_len >= sizeof row->index;
    bool sentinel = table.sentinel && full_index && is_sentinel(reply);
    int32_t result;
    if (sentinel)
        result = RESULT_BOOTVAR_INVALID_EP;
    else if (rc != 0)
        result = rc;
    else if (!full_index)
        result = LOOKUP_NO_ROW;
    else {
        memcpy(row, reply, reply_bytes(reply_len, sizeof *row));
        result = 0;
    }
    free(reply);
    table.to_host(row);
    if (sentinel && traces != nullptr)
        trace_plain(TRACE_LEVEL, traces->no_such_row);
    if (result != 0)
        return result;

    rewrite_name(vp, name, length, row->index);
    if (traces != nullptr)
        TRACE_POINT(TRACE_LEVEL, traces->returning, 0);
    return 0;
}

int32_t header_oeExtPhysicalProcessorTable(const struct variable *vp, oid *name, size_t *length,
                                           int exact, entPhysicalProcessorEntry *row)
{
    return header_lookup<entPhysicalProcessorEntry, processor_lookup>(vp, name, length, exact,
                                                                       row);
}

int32_t header_oeExtConfigRegTable(const struct variable *vp, oid *name, size_t *length, int exact,
                                   oeConfigEntry *row)
{
    return header_lookup<oeConfigEntry, config_lookup>(vp, name, length, exact, row);
}

/* ---------------------------------------------------------------- */
/* Configuration table                                              */
/* ---------------------------------------------------------------- */

inline void empty_lists(oeConfigEntry *row)
{
    row->bootimage[0] = '\0';
    row->kickstart[0] = '\0';
}

/* The row index a write names: the 14th subidentifier, or 0 for a shorter name. */
inline uint32_t name_index(const oid *name, size_t name_len)
{
    return name_len == INSTANCE_LEN ? (uint32_t)name[INSTANCE_LEN - 1] : 0;
}

/*
 * Reads the row the write names into `row` (host order). `*have_row` says
 * whether a row came back from the service; only then may the update go on.
 */
int32_t verify_index(const oid *name, size_t name_len, oeConfigEntry *row, bool *have_row)
{
    *have_row = false;
    if (name_len > INSTANCE_LEN) {
        TRACE_POINT(TRACE_LEVEL, "verify_index: returning RESULT_BOOTVAR_INVALID_EP\n");
        return RESULT_BOOTVAR_INVALID_EP;
    }
    /* A read request carries only the index; the rest is zero rather than
     * whatever the stack held. */
    memset(row, 0, sizeof *row);
    row->index = name_index(name, name_len);
    oeConfigEntry_hton(row);
    TRACE_POINT(TRACE_LEVEL, "verify_index: calling RQX_OPC_BOOTVAR_CONFIG for GET_REQ\n");

    void *reply;
    uint32_t reply_len;
    int32_t rc = exchange(RQX_OPC_BOOTVAR_CONFIG, GET_REQ, row, sizeof *row, &reply, &reply_len);
    TRACE_POINT(TRACE_LEVEL,
                "verify_index: RQX_OPC_BOOTVAR_CONFIG for GET_REQ returned ret_code =%d\n", rc);

    if (reply == nullptr) {
        empty_lists(row);
        oeConfigEntry_ntoh(row);
        TRACE_POINT(TRACE_LEVEL, "verify_index: returning %d as valid interface\n", rc);
        return rc;
    }
    if (reply_len < sizeof row->index) {
        /* Not even an index: a failed read. */
        free(reply);
        empty_lists(row);
        oeConfigEntry_ntoh(row);
        return rc;
    }
    if (is_sentinel(reply)) {
        free(reply);
        TRACE_POINT(TRACE_LEVEL, "verify_index: returning RESULT_BOOTVAR_INVALID_EP as invalid interface\n");
        return RESULT_BOOTVAR_INVALID_EP;
    }
    memcpy(row, reply, reply_bytes(reply_len, sizeof *row));
    if (rc == 0) {
        free(reply);
        oeConfigEntry_ntoh(row);
        TRACE_POINT(TRACE_LEVEL, "verify_index: returning %d as valid interface\n", rc);
        *have_row = true;
        return 0;
    }
    empty_lists(row);
    oeConfigEntry_ntoh(row);
    free(reply);
    return rc;
}

/* Sends `row` (host order) as the update of the list named by `type`. */
int32_t send_update(const oeConfigEntry *row, int type, oeConfigSetRequest *req)
{
    static const char system_text[] = "system";
    static const char kickstart_text[] = "kickstart";
    static_assert(sizeof kickstart_text <= BOOTVAR_TYPE_LEN, "type text fits its field");
    memcpy(&req->entry, row, sizeof *row);
    req->updateFlag = 1;
    memset(req->bootvarType, 0, sizeof req->bootvarType);
    if (type == BOOTVAR_TYPE_SYSTEM)
        memcpy(req->bootvarType, system_text, sizeof system_text);
    else
        memcpy(req->bootvarType, kickstart_text, sizeof kickstart_text);
    oeConfigSetRequest_hton(req);
    uint32_t len;
    return exchange(RQX_OPC_BOOTVAR_CONFIG, SET_REQ, req, sizeof *req, nullptr, &len);
}

/*
 * Sends the restore of one list: back to `before` only while the list
 * still holds `written`.
 */
int32_t send_restore(const UndoSlot &slot, oeConfigRestoreRequest *req)
{
    memset(req, 0, sizeof *req);
    req->index = slot.row;
    const char *type_text = slot.type == BOOTVAR_TYPE_SYSTEM ? "system" : "kickstart";
    memcpy(req->bootvarType, type_text, strlen(type_text) + 1);
    /* Both hold at most LIST_TEXT_MAX bytes and zeros behind them. */
    memcpy(req->expected, slot.written, sizeof req->expected);
    memcpy(req->restore, slot.before, sizeof req->restore);
    oeConfigRestoreRequest_hton(req);
    uint32_t len;
    return exchange(RQX_OPC_BOOTVAR_CONFIG, BOOTVAR_REQ_RESTORE, req, sizeof *req, nullptr, &len);
}

/*
 * The read-modify-write of one image list. When `before` is not null it
 * receives the row as read, before the new list went in.
 *
 * A failed read other than "no such row" sends nothing: the update carries
 * the whole row, and sending it with the other list emptied would erase a
 * list that nobody asked to change.
 */
int config_update(const u_char *value, size_t value_len, const oid *name, size_t name_len,
                  int type, oeConfigEntry *before)
{
    TRACE_POINT(TRACE_LEVEL, "Entering set_oeConfigEntry\n");
    if (value_len > LIST_TEXT_MAX)
        return SNMP_ERR_GENERR;

    oeConfigEntry row;
    bool have_row;
    int32_t rc = verify_index(name, name_len, &row, &have_row);
    if (rc == RESULT_BOOTVAR_INVALID_EP) {
        TRACE_POINT(TRACE_LEVEL, "verify_index returned  RESULT_BOOTVAR_INVALID_EP\n");
        return SNMP_ERR_NOSUCHNAME;
    }
    if (rc != 0 || !have_row)
        return SNMP_ERR_GENERR;
    if (before != nullptr)
        memcpy(before, &row, sizeof row);

    char *list = type == BOOTVAR_TYPE_SYSTEM ? row.bootimage : row.kickstart;
    if (value_len != 0)
        memcpy(list, value, value_len);
    list[value_len] = '\0';
    if (type != BOOTVAR_TYPE_SYSTEM && memchr(row.kickstart, ';', value_len) != nullptr) {
        TRACE_POINT(TRACE_LEVEL_REFUSAL,
                    "No Semicolons:Only 1 kickstart image at a time can be set.\n");
        return SNMP_ERR_GENERR;
    }

    oeConfigSetRequest req;
    char boot_buf[BOOTVAR_LIST_LEN + 1], kick_buf[BOOTVAR_LIST_LEN + 1];
    const char *type_text = type == BOOTVAR_TYPE_SYSTEM ? "system" : "kickstart";
    TRACE_POINT(TRACE_LEVEL,
                "Calling the SET REQ for RQX_OPC_BOOTVAR_CONFIG with index=%d bootimage=%s and "
                "kickstart=%s bootvar type=%s\n",
                (int)row.index, bounded_list(boot_buf, row.bootimage),
                bounded_list(kick_buf, row.kickstart), type_text);
    rc = send_update(&row, type, &req);
    if (rc == 0)
        return SNMP_ERR_NOERROR;

    TRACE_POINT(TRACE_LEVEL, "SET REQ to RQX_OPC_BOOTVAR_CONFIG returned  ret_code=%d error=%s\n",
                rc, strerror(errno));
    error_record.errorCode = rc;
    const char *text = result_text(rc);
    size_t text_len = strnlen(text, sizeof error_record.errorText - 1);
    memcpy(error_record.errorText, text, text_len);
    error_record.errorText[text_len] = '\0';
    agent_log_error(&error_record);
    if (rc == RESULT_BOOTVAR_INVALID_TYPE_CODE || rc == RESULT_BOOTVAR_INVALID_EP)
        return SNMP_ERR_NOSUCHNAME;
    return SNMP_ERR_GENERR;
}

/* ---------------------------------------------------------------- */
/* Write handlers                                                   */
/* ---------------------------------------------------------------- */

struct ImageListColumn {
    int type;
    const char *entry_trace;
    const char *action_trace;
    const char *wrong_type;
    const char *bad_length;
    const char *bad_value;
};

constexpr ImageListColumn sysboot_column = {
    BOOTVAR_TYPE_SYSTEM,
    "Entering set_oeExtSysBootImageList\n",
    "calling set_oeConfigEntry for IMAGE\n",
    "write to oeExtSysBootImageList not ASN_OCTET_STR\n",
    "write to oeExtSysBootImageList: bad length\n",
    "write to oeExtSysBootImageList: bad value\n",
};

constexpr ImageListColumn kickstart_column = {
    BOOTVAR_TYPE_KICKSTART,
    "Entering set_oeExtKickstartImageList\n",
    "calling set_oeConfigEntry for KICKSTART\n",
    "write to oeExtKickstartImageList not ASN_OCTET_STR\n",
    "write to oeExtKickstartImageList: bad length\n",
    "write to oeExtKickstartImageList: bad value\n",
};

UndoSlot *undo_find(int type, uint32_t index)
{
    for (UndoSlot &s : undo_slots)
        if (s.used && s.type == type && s.index == index)
            return &s;
    return nullptr;
}

UndoSlot *undo_free_slot()
{
    for (UndoSlot &s : undo_slots)
        if (!s.used)
            return &s;
    return nullptr;
}

void undo_forget(int type, uint32_t index)
{
    UndoSlot *s = undo_find(type, index);
    if (s != nullptr)
        s->used = false;
}

/*
 * ACTION remembers the list as it was before a successful update and the
 * value it wrote, so that UNDO can put the previous list back when another
 * variable of the same request fails, unless someone else has written the
 * list since; COMMIT and FREE forget it.
 */
int image_list_write(const ImageListColumn &col, int action, const u_char *var_val,
                     u_char var_val_type, size_t var_val_len, const oid *name, size_t name_len)
{
    trace_plain(TRACE_LEVEL, col.entry_trace);
    uint32_t index = name_index(name, name_len);
    switch (action) {
    case RESERVE1:
        if (var_val_type != ASN_OCTET_STR) {
            fputs(col.wrong_type, stderr);
            return SNMP_ERR_WRONGTYPE;
        }
        if (var_val_len > LIST_TEXT_MAX) {
            fputs(col.bad_length, stderr);
            return SNMP_ERR_WRONGLENGTH;
        }
        /* A list is a zero-terminated text: a zero byte inside the value
         * would cut what is stored short of what was answered. */
        if (var_val_len != 0 && memchr(var_val, '\0', var_val_len) != nullptr) {
            fputs(col.bad_value, stderr);
            return SNMP_ERR_WRONGVALUE;
        }
        return SNMP_ERR_NOERROR;
    case ACTION: {
        /* The same variable twice in one request restores the oldest list,
         * over the newest value. */
        UndoSlot *slot = undo_find(col.type, index);
        bool fresh = slot == nullptr;
        if (fresh) {
            slot = undo_free_slot();
            if (slot == nullptr)
                return SNMP_ERR_RESOURCEUNAVAILABLE;
        }
        trace_plain(TRACE_LEVEL, col.action_trace);
        oeConfigEntry read;
        int err = config_update(var_val, var_val_len, name, name_len, col.type,
                                fresh ? &read : nullptr);
        if (err != SNMP_ERR_NOERROR)
            return err;
        if (fresh) {
            const char *list = col.type == BOOTVAR_TYPE_SYSTEM ? read.bootimage : read.kickstart;
            slot->used = true;
            slot->type = col.type;
            slot->index = index;
            slot->row = read.index;
            memset(slot->before, 0, sizeof slot->before);
            memcpy(slot->before, list, strnlen(list, LIST_TEXT_MAX));
        }
        /* config_update took at most LIST_TEXT_MAX bytes. */
        memset(slot->written, 0, sizeof slot->written);
        if (var_val_len != 0)
            memcpy(slot->written, var_val, var_val_len);
        return err;
    }
    case UNDO: {
        UndoSlot *slot = undo_find(col.type, index);
        if (slot == nullptr)
            return SNMP_ERR_NOERROR;
        slot->used = false;
        /* A list that moved on holds another writer's newer value: this
         * set's effect is gone already, so the undo is done. */
        oeConfigRestoreRequest req;
        int32_t rc = send_restore(*slot, &req);
        return rc == 0 || rc == RESULT_BOOTVAR_RESTORE_STALE ? SNMP_ERR_NOERROR
                                                            : SNMP_ERR_UNDOFAILED;
    }
    case COMMIT:
    case FREE:
        undo_forget(col.type, index);
        return SNMP_ERR_NOERROR;
    default:
        return SNMP_ERR_NOERROR;
    }
}

} // namespace

/* ---------------------------------------------------------------- */
/* Exported data                                                    */
/* ---------------------------------------------------------------- */

const oid ovrin_ent_ext_mib_variables_oid[OVRIN_ROOT_LEN] = {1, 3, 6, 1, 4, 1, 32473, 9, 195};
const oid ovrin_ent_ext_mib_variables_oid1[OVRIN_TABLE_LEN] = {1, 3, 6, 1, 4, 1, 32473, 9, 195,
                                                               1, 1};
const oid ovrin_ent_ext_mib_variables_oid2[OVRIN_TABLE_LEN] = {1, 3, 6, 1, 4, 1, 32473, 9, 195,
                                                               1, 2};

const struct variable4 ovrin_ent_ext_mib_variables[OVRIN_VARIABLES] = {
    {MAGIC_PROC_VALUE1, ASN_GAUGE, RONLY, get_oeExtPhysicalProcessorTable, 4, {1, 1, 1, 1}},
    {MAGIC_PROC_VALUE2, ASN_GAUGE, RONLY, get_oeExtPhysicalProcessorTable, 4, {1, 1, 1, 2}},
    {MAGIC_PROC_VALUE3, ASN_GAUGE, RONLY, get_oeExtPhysicalProcessorTable, 4, {1, 1, 1, 3}},
    {MAGIC_PROC_VALUE4, ASN_GAUGE, RONLY, get_oeExtPhysicalProcessorTable, 4, {1, 1, 1, 4}},
    {MAGIC_PROC_COUNTER, ASN_COUNTER64, RONLY, get_oeExtPhysicalProcessorTable, 4, {1, 1, 1, 5}},
    {MAGIC_CONF_ENTRY, ASN_OCTET_STR, RONLY, get_oeExtConfigRegTable, 4, {1, 2, 1, 1}},
    {MAGIC_CONF_NEXT, ASN_OCTET_STR, RWRITE, get_oeExtConfigRegTable, 4, {1, 2, 1, 2}},
    {MAGIC_CONF_SYSBOOT, ASN_OCTET_STR, RWRITE, get_oeExtConfigRegTable, 4, {1, 2, 1, 3}},
    {MAGIC_CONF_KICKSTART, ASN_OCTET_STR, RWRITE, get_oeExtConfigRegTable, 4, {1, 2, 1, 4}},
};

static_assert(sizeof(struct variable4) == 28, "variable rows are 28 bytes on this target");
static_assert(sizeof(oid) == 4, "subidentifiers are 32 bits on this target");

/* ---------------------------------------------------------------- */
/* Load, registration, unload                                       */
/* ---------------------------------------------------------------- */

void _init(void)
{
    printf("DEBUG : In %s \n", "_init");
    init_ovrin_ent_ext_mib();
}

void _fini(void)
{
    printf("DEBUG : In %s \n", "_fini");
    deinit_ovrin_ent_ext_mib();
}

/* The source path the refused-registration report names. */
static const char ovrin_source_path[] = "../feature/bootvar/snmp/ovrin_ent_ext_mib";

void init_ovrin_ent_ext_mib(void)
{
    static const char module_name[] = "ovrin_ent_ext_mib";
    int line = __LINE__ + 1;
    int rc = register_mib(module_name, (const struct variable *)ovrin_ent_ext_mib_variables,
                          sizeof(struct variable4), OVRIN_VARIABLES,
                          ovrin_ent_ext_mib_variables_oid, OVRIN_ROOT_LEN);
    if (rc == MIB_REGISTERED_OK)
        return;
    if (snmp_get_do_debugging() == 0)
        return;
    debugmsgtoken("trace", "%s(): %s, %d:\n", __func__, ovrin_source_path, line);
    debugmsg("trace", "%s(): %s, %d:\n", __func__, ovrin_source_path, line);
    debugmsgtoken("register_mib", "%s registration failed\n", module_name);
    debugmsg("register_mib", "%s registration failed\n", module_name);
}

/*
 * The registry keys each column's registration by its full identifier, so
 * the two table identifiers release nothing there; the columns are
 * released one by one afterwards so that no request reaches the module
 * once it is gone.
 */
void deinit_ovrin_ent_ext_mib(void)
{
    printf("DEBUG : ENTER %s \n", "deinit_ovrin_ent_ext_mib");
    unregister_mib(const_cast<oid *>(ovrin_ent_ext_mib_variables_oid1), OVRIN_TABLE_LEN);
    unregister_mib(const_cast<oid *>(ovrin_ent_ext_mib_variables_oid2), OVRIN_TABLE_LEN);
    oid column[OVRIN_COLUMN_LEN];
    memcpy(column, ovrin_ent_ext_mib_variables_oid, sizeof ovrin_ent_ext_mib_variables_oid);
    for (const struct variable4 &v : ovrin_ent_ext_mib_variables) {
        memcpy(column + OVRIN_ROOT_LEN, v.name, sizeof v.name);
        unregister_mib(column, OVRIN_ROOT_LEN + v.namelen);
    }
    printf("DEBUG : EXIT %s \n", "deinit_ovrin_ent_ext_mib");
}

u_char *get_ovrin_ent_ext_mib(struct variable *vp, oid *name, size_t *length, int exact,
                              size_t *var_len, WriteMethod **write_method)
{
    if (header_generic(vp, name, length, exact, var_len, write_method) != MATCH_FAILED)
        snmp_set_detail("");
    return nullptr;
}

/* ---------------------------------------------------------------- */
/* Processor table                                                  */
/* ---------------------------------------------------------------- */

void entPhysicalProcessorEntry_hton(entPhysicalProcessorEntry *entry)
{
    convert_words(entry, entPhysicalProcessorEntry_words, WordOrder::network);
}

void entPhysicalProcessorEntry_ntoh(entPhysicalProcessorEntry *entry)
{
    convert_words(entry, entPhysicalProcessorEntry_words, WordOrder::host);
}

u_char *get_oeExtPhysicalProcessorTable(struct variable *vp, oid *name, size_t *length, int exact,
                                        size_t *var_len, WriteMethod **write_method)
{
    (void)write_method;
    if (header_oeExtPhysicalProcessorTable(vp, name, length, exact, &processor_row) != 0)
        return nullptr;

    /* Magics below the first column wrap around to a position past the table. */
    size_t column = (size_t)vp->magic - MAGIC_PROC_VALUE1;
    if (column < PROCESSOR_FIELD_COLUMNS) {
        uint32_t entPhysicalProcessorEntry::*field = processor_columns[column].field;
        *var_len = sizeof(processor_row.*field);
        return (u_char *)&(processor_row.*field);
    }
    if (vp->magic == MAGIC_PROC_COUNTER) {
        processor_counter.high = processor_row.value4;
        processor_counter.low = processor_row.value1;
        *var_len = sizeof processor_counter;
        return (u_char *)&processor_counter;
    }
    snmp_set_detail("");
    return nullptr;
}

/* ---------------------------------------------------------------- */
/* Configuration table                                              */
/* ---------------------------------------------------------------- */

u_char *get_oeExtConfigRegTable(struct variable *vp, oid *name, size_t *length, int exact,
                                size_t *var_len, WriteMethod **write_method)
{
    TRACE_POINT(TRACE_LEVEL, "Entering get_oeExtConfigRegTable\n");
    if (vp->magic == MAGIC_CONF_SYSBOOT)
        *write_method = set_oeExtSysBootImageList;
    else if (vp->magic == MAGIC_CONF_KICKSTART)
        *write_method = set_oeExtKickstartImageList;

    if (header_oeExtConfigRegTable(vp, name, length, exact, &config_row) != 0) {
        TRACE_POINT(TRACE_LEVEL, "header_oeExtConfigRegTable returned FAILURE\n");
        return nullptr;
    }

    switch (vp->magic) {
    case MAGIC_CONF_ENTRY:
        *var_len = sizeof config_entry_text - 1;
        return (u_char *)config_entry_text;
    case MAGIC_CONF_NEXT:
        *var_len = sizeof config_next_text - 1;
        return (u_char *)config_next_text;
    case MAGIC_CONF_SYSBOOT:
        /* A list without its zero byte is cut at the end of its field. */
        *var_len = strnlen(config_row.bootimage, sizeof config_row.bootimage);
        return (u_char *)config_row.bootimage;
    case MAGIC_CONF_KICKSTART:
        *var_len = strnlen(config_row.kickstart, sizeof config_row.kickstart);
        return (u_char *)config_row.kickstart;
    default:
        snmp_set_detail("");
        return nullptr;
    }
}

/* ---------------------------------------------------------------- */
/* Write handlers and the update                                    */
/* ---------------------------------------------------------------- */

int set_oeExtSysBootImageList(int action, u_char *var_val, u_char var_val_type, size_t var_val_len,
                              u_char *statP, oid *name, size_t name_len)
{
    (void)statP;
    return image_list_write(sysboot_column, action, var_val, var_val_type, var_val_len, name,
                            name_len);
}

int set_oeExtKickstartImageList(int action, u_char *var_val, u_char var_val_type,
                                size_t var_val_len, u_char *statP, oid *name, size_t name_len)
{
    (void)statP;
    return image_list_write(kickstart_column, action, var_val, var_val_type, var_val_len, name,
                            name_len);
}

int set_oeExtConfigRegNext(int action, u_char *var_val, u_char var_val_type, size_t var_val_len,
                           u_char *statP, oid *name, size_t name_len)
{
    (void)var_val;
    (void)statP;
    (void)name;
    (void)name_len;
    if (action != RESERVE1)
        return SNMP_ERR_NOERROR;
    if (var_val_type != ASN_OCTET_STR) {
        fputs("write to oeExtConfigRegNext not ASN_OCTET_STR\n", stderr);
        return SNMP_ERR_WRONGTYPE;
    }
    if (var_val_len > NEXT_VALUE_MAX) {
        fputs("write to oeExtConfigRegNext: bad length\n", stderr);
        return SNMP_ERR_WRONGLENGTH;
    }
    return SNMP_ERR_NOERROR;
}

int set_oeConfigEntry(u_char *value, size_t value_len, oid *name, size_t name_len, int type)
{
    return config_update(value, value_len, name, name_len, type, nullptr);
}
