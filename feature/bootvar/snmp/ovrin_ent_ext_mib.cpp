/*
 * libbootvarsnmp.so: the entity-extension MIB module.
 *
 * The module keeps no table data. Every find-variable call is one exchange
 * with the boot-variable service through msg_transact; replies land in
 * file-level static records that hold host byte order between calls. The
 * module runs on the agent's thread only, allocates nothing, and has no
 * initialisation code besides _init: every static here is constant or
 * zero-initialised.
 *
 * The file reads top to bottom: the header step every table shares, the
 * value functions the tables share, then one section per table (its
 * description, its column rows, its find function and, for the
 * configuration table, its write path), and the variable table with the
 * load and unload entries at the bottom. A new column is its magic, one
 * row in its table's column rows and one in the variable table; a new
 * table is one description, its column rows and a find function of one
 * line.
 */
#include "ovrin_ent_ext_mib.h"

#include <errno.h>
#include <stdarg.h>
#include <stddef.h>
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
constexpr int32_t kTraceLevel = 101;
constexpr int32_t kTraceLevelRefusal = 100;

/* Fixed arguments of every exchange. */
constexpr uint32_t kMsgPriority = 80;
constexpr uint32_t kMsgTimeoutS = 5;

/* Lookup failures that come from no service result. */
constexpr int32_t kLookupRefused = -1; /* exact request with a too long name */
constexpr int32_t kLookupNoRow = -1;   /* zero result without a usable reply */

constexpr size_t kInstanceLen = OVRIN_COLUMN_LEN + 1;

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
constexpr int kBootvarTypeSystem = 1;
constexpr int kBootvarTypeKickstart = 2;

constexpr size_t kListTextMax = BOOTVAR_LIST_TEXT_MAX;
constexpr size_t kNextValueMax = OVRIN_NEXT_VALUE_MAX;

/*
 * One slot per list variable of a set request, taken in RESERVE1 and held
 * until COMMIT, FREE or UNDO of the same variable. When all slots are
 * taken RESERVE1 refuses the variable, so that a request too large to undo
 * is refused before any of it is written.
 */
constexpr size_t kUndoSlots = 128;

/* Every record starts with its row index: the header step reads it there. */
static_assert(offsetof(entPhysicalProcessorEntry, index) == 0, "index leads the record");
static_assert(offsetof(oeConfigEntry, index) == 0, "index leads the record");

/* ---------------------------------------------------------------- */
/* Trace points                                                     */
/* ---------------------------------------------------------------- */

/*
 * The history half of a trace point: the text is cut to what the record
 * holds, and the length handed over counts the level, the text and its
 * terminator.
 */
__attribute__((format(printf, 2, 3))) void trace_record(int32_t level, const char *fmt, ...) {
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

/* A trace point whose text has no conversions: the debug half gets the
 * text itself as its format. */
void trace_plain(int32_t level, const char *text) {
    if (trace_history_skip(TRACE_HISTORY_TYPE, level) == 0) trace_record(level, "%s", text);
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
const char *bounded_list(char (&buf)[BOOTVAR_LIST_LEN + 1], const char (&list)[BOOTVAR_LIST_LEN]) {
    if (memchr(list, '\0', sizeof list) != nullptr) return list;
    memcpy(buf, list, sizeof list);
    buf[sizeof list] = '\0';
    return buf;
}

}  // namespace

/*
 * One trace point. The arguments are written out in each half so that
 * each half evaluates them after its own test, and nothing is formatted
 * when both tests say no.
 */
#define TRACE_POINT(level, ...)                                      \
    do {                                                             \
        if (trace_history_skip(TRACE_HISTORY_TYPE, (level)) == 0)    \
            trace_record((level), __VA_ARGS__);                      \
        if (trace_debug_on((level), 0, 0, 1) != 0)                   \
            trace_debug_print(1, trace_module_name, 0, __VA_ARGS__); \
    } while (0)

namespace {

/* ---------------------------------------------------------------- */
/* What describes a table and its columns                           */
/* ---------------------------------------------------------------- */

struct Column;

/* How a column answers: its value, and its length in `*var_len`. */
using ValueFn = u_char *(*)(const Column &col, size_t *var_len);

/*
 * One column of a table. `at` and `size` are what the value function
 * reads: a field of the table's row record, or a constant.
 */
struct Column {
    u_char magic;
    ValueFn value;
    const void *at;
    size_t size;
    WriteMethod *write; /* handed to the agent before the lookup; null: none */
};

/*
 * The trace points of a table's find function and header step. `exchanged`
 * and `returning` take one int each (the exchange's result, and 0); the
 * others take none.
 */
struct TableTraces {
    const char *find_entering;
    const char *find_failed;
    const char *entering;
    const char *exchanged;
    const char *no_such_row;
    const char *returning;
};

/*
 * One table: the service's opcode for its rows, the static record its
 * replies land in with that record's conversions, and its columns, whose
 * magics follow each other from the first row on.
 */
struct Table {
    uint32_t opcode;
    void *row;
    size_t row_size;
    void (*to_network)(void *row);
    void (*to_host)(void *row);
    bool sentinel; /* an index of all ones in a reply is no row */
    const Column *columns;
    size_t n_columns;
    const TableTraces *traces; /* null: the table leaves no trace */
};

constexpr bool magics_follow(const Column *columns, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (columns[i].magic != columns[0].magic + i) return false;
    return true;
}

/* ---------------------------------------------------------------- */
/* Exchanges and the header step every table shares                 */
/* ---------------------------------------------------------------- */

/*
 * One exchange with the service. `request` is in network order; `reply`
 * is null when no reply is wanted. The caller releases any reply.
 */
int32_t exchange(uint32_t opcode, uint32_t req_type, const void *request, uint32_t request_len,
                 void **reply, uint32_t *reply_len) {
    if (reply != nullptr) *reply = nullptr;
    *reply_len = request_len;
    uint32_t queue = agent_reply_queue;
    uint32_t session = agent_session_id(0);
    const char *user = agent_user_name(0);
    return msg_transact(opcode, req_type, request, reply, reply_len, user, session, kMsgPriority,
                        queue, kMsgTimeoutS);
}

/*
 * What a read's reply brought. The sentinel, where it applies, wins over
 * the result; a zero result without at least an index brought no row.
 */
struct ReplyRead {
    int32_t result;
    bool have_row;
    bool sentinel;
};

/*
 * Decides what a read's reply says, copies the row out of it when it
 * brought one (a reply longer than the record is cut to the record; a
 * shorter one replaces only what it carries), and releases the reply.
 */
ReplyRead read_reply(int32_t rc, void *reply, uint32_t reply_len, bool sentinel_applies, void *row,
                     size_t row_size) {
    uint32_t first = 0;
    bool full_index = reply != nullptr && reply_len >= sizeof first;
    if (full_index) memcpy(&first, reply, sizeof first);
    ReplyRead got = {rc, false, sentinel_applies && full_index && first == BOOTVAR_INDEX_SENTINEL};
    if (got.sentinel)
        got.result = RESULT_BOOTVAR_INVALID_EP;
    else if (rc == 0 && full_index) {
        memcpy(row, reply, reply_len < row_size ? reply_len : row_size);
        got.have_row = true;
    }
    free(reply);
    return got;
}

/*
 * The index a header step asks for: the subidentifier after the column
 * identifier when the request's name lies under the column, else 0.
 * Returns false for an exact request that names more than one
 * subidentifier after the column identifier.
 */
bool request_index(const struct variable *vp, const oid *name, size_t length, int exact,
                   uint32_t *index) {
    *index = 0;
    if (length > vp->namelen) {
        if (exact && length > (size_t)vp->namelen + 1) return false;
        if (snmp_oid_compare(name, vp->namelen, vp->name, vp->namelen) == 0)
            *index = (uint32_t)name[vp->namelen];
    }
    return true;
}

/* Writes the column identifier followed by `index` into the agent's name. */
void rewrite_name(const struct variable *vp, oid *name, size_t *length, uint32_t index) {
    oid newname[MAX_OID_LEN];
    memcpy(newname, vp->name, vp->namelen * sizeof(oid));
    newname[vp->namelen] = index;
    memcpy(name, newname, ((size_t)vp->namelen + 1) * sizeof(oid));
    *length = (size_t)vp->namelen + 1;
}

/*
 * The header step of a table: asks the service for the row the request
 * names (or the one after it) in the table's record, and on success writes
 * the reply's index into the agent's name.
 *
 * A zero result that brought no row (no reply, or less than an index) is a
 * failed lookup: answering it from the record would give the previous
 * row's values under this name, and a get-next would not advance.
 */
int32_t header_step(const Table &table, const struct variable *vp, oid *name, size_t *length,
                    int exact) {
    const TableTraces *traces = table.traces;
    if (traces != nullptr) trace_plain(kTraceLevel, traces->entering);
    if (vp->namelen >= MAX_OID_LEN) return kLookupRefused;
    uint32_t index;
    bool ok = request_index(vp, name, *length, exact, &index);
    memcpy(table.row, &index, sizeof index);
    if (!ok) return kLookupRefused;

    table.to_network(table.row);
    void *reply;
    uint32_t reply_len;
    int32_t rc = exchange(table.opcode, exact ? GET_REQ : GETNEXT_REQ, table.row,
                          (uint32_t)table.row_size, &reply, &reply_len);
    if (traces != nullptr) TRACE_POINT(kTraceLevel, traces->exchanged, rc);
    ReplyRead got = read_reply(rc, reply, reply_len, table.sentinel, table.row, table.row_size);
    table.to_host(table.row);
    if (got.sentinel && traces != nullptr) trace_plain(kTraceLevel, traces->no_such_row);
    if (!got.have_row) return got.result != 0 ? got.result : kLookupNoRow;

    memcpy(&index, table.row, sizeof index);
    rewrite_name(vp, name, length, index);
    if (traces != nullptr) TRACE_POINT(kTraceLevel, traces->returning, 0);
    return 0;
}

/* ---------------------------------------------------------------- */
/* Value functions the tables share, and the find function          */
/* ---------------------------------------------------------------- */

/* The bytes at `at`, all of them: a word of the row, or a constant text. */
u_char *field_value(const Column &col, size_t *var_len) {
    *var_len = col.size;
    return (u_char *)col.at;
}

/* A list of the row: a list without its zero byte is cut at the end of its field. */
u_char *list_value(const Column &col, size_t *var_len) {
    *var_len = strnlen((const char *)col.at, col.size);
    return (u_char *)col.at;
}

/* The column a magic names in `table`; magics below the first wrap past the table. */
const Column *column_of(const Table &table, u_char magic) {
    size_t at = (size_t)magic - table.columns[0].magic;
    return at < table.n_columns ? &table.columns[at] : nullptr;
}

/*
 * The find function of a table: hands out the column's write function,
 * reads the row, and answers the column's value. A magic the table does
 * not know answers nothing once the row is read.
 */
u_char *find_in_table(const Table &table, struct variable *vp, oid *name, size_t *length, int exact,
                      size_t *var_len, WriteMethod **write_method) {
    const TableTraces *traces = table.traces;
    if (traces != nullptr) trace_plain(kTraceLevel, traces->find_entering);
    const Column *col = column_of(table, vp->magic);
    if (col != nullptr && col->write != nullptr) *write_method = col->write;

    if (header_step(table, vp, name, length, exact) != 0) {
        if (traces != nullptr) trace_plain(kTraceLevel, traces->find_failed);
        return nullptr;
    }
    if (col == nullptr) {
        snmp_set_detail("");
        return nullptr;
    }
    return col->value(*col, var_len);
}

}  // namespace

/* ---------------------------------------------------------------- */
/* Processor table                                                  */
/* ---------------------------------------------------------------- */

void entPhysicalProcessorEntry_hton(entPhysicalProcessorEntry *entry) {
    convert_words(entry, entPhysicalProcessorEntry_words, WordOrder::network);
}

void entPhysicalProcessorEntry_ntoh(entPhysicalProcessorEntry *entry) {
    convert_words(entry, entPhysicalProcessorEntry_words, WordOrder::host);
}

namespace {

entPhysicalProcessorEntry processor_row;
struct counter64 processor_counter;

void processor_to_network(void *row) {
    entPhysicalProcessorEntry_hton(static_cast<entPhysicalProcessorEntry *>(row));
}

void processor_to_host(void *row) {
    entPhysicalProcessorEntry_ntoh(static_cast<entPhysicalProcessorEntry *>(row));
}

/* Column 5: value4 is the high word and value1 the low word. */
u_char *counter_value(const Column &col, size_t *var_len) {
    processor_counter.high = processor_row.value4;
    processor_counter.low = processor_row.value1;
    *var_len = col.size;
    return (u_char *)col.at;
}

constexpr Column kProcessorColumns[] = {
    {MAGIC_PROC_VALUE1, field_value, &processor_row.value1, sizeof processor_row.value1, nullptr},
    {MAGIC_PROC_VALUE2, field_value, &processor_row.value2, sizeof processor_row.value2, nullptr},
    {MAGIC_PROC_VALUE3, field_value, &processor_row.value3, sizeof processor_row.value3, nullptr},
    {MAGIC_PROC_VALUE4, field_value, &processor_row.value4, sizeof processor_row.value4, nullptr},
    {MAGIC_PROC_COUNTER, counter_value, &processor_counter, sizeof processor_counter, nullptr},
};
constexpr size_t kProcessorColumnCount = sizeof kProcessorColumns / sizeof kProcessorColumns[0];
static_assert(magics_follow(kProcessorColumns, kProcessorColumnCount),
              "processor magics follow each other");

constexpr Table kProcessorTable = {
    RQX_OPC_PROCESSOR_ENTRY, &processor_row,        sizeof processor_row,
    processor_to_network,    processor_to_host,     false,
    kProcessorColumns,       kProcessorColumnCount, nullptr,
};

}  // namespace

u_char *get_oeExtPhysicalProcessorTable(struct variable *vp, oid *name, size_t *length, int exact,
                                        size_t *var_len, WriteMethod **write_method) {
    return find_in_table(kProcessorTable, vp, name, length, exact, var_len, write_method);
}

/* ---------------------------------------------------------------- */
/* Configuration table                                              */
/* ---------------------------------------------------------------- */

namespace {

oeConfigEntry config_row;
agentErrorRecord error_record;

/* The values of configuration columns 1 and 2. */
const char kConfigEntryText[] = "";
const char kConfigNextText[] = "";

void config_to_network(void *row) { oeConfigEntry_hton(static_cast<oeConfigEntry *>(row)); }

void config_to_host(void *row) { oeConfigEntry_ntoh(static_cast<oeConfigEntry *>(row)); }

/* Column 2 takes no write function from its find function. */
constexpr Column kConfigColumns[] = {
    {MAGIC_CONF_ENTRY, field_value, kConfigEntryText, sizeof kConfigEntryText - 1, nullptr},
    {MAGIC_CONF_NEXT, field_value, kConfigNextText, sizeof kConfigNextText - 1, nullptr},
    {MAGIC_CONF_SYSBOOT, list_value, config_row.bootimage, sizeof config_row.bootimage,
     set_oeExtSysBootImageList},
    {MAGIC_CONF_KICKSTART, list_value, config_row.kickstart, sizeof config_row.kickstart,
     set_oeExtKickstartImageList},
};
constexpr size_t kConfigColumnCount = sizeof kConfigColumns / sizeof kConfigColumns[0];
static_assert(magics_follow(kConfigColumns, kConfigColumnCount),
              "configuration magics follow each other");

constexpr TableTraces kConfigTraces = {
    "Entering get_oeExtConfigRegTable\n",
    "header_oeExtConfigRegTable returned FAILURE\n",
    "Entering header_oeExtConfigRegTable\n",
    "header_oeExtConfigRegTable: RQX_OPC_BOOTVAR_CONFIG ret_code=%d\n",
    "header_oeExtConfigRegTable returning RESULT_BOOTVAR_INVALID_EP\n",
    "header_oeExtConfigRegTable returning ret_code=%d\n",
};

constexpr Table kConfigTable = {
    RQX_OPC_BOOTVAR_CONFIG, &config_row,        sizeof config_row,
    config_to_network,      config_to_host,     true,
    kConfigColumns,         kConfigColumnCount, &kConfigTraces,
};

}  // namespace

u_char *get_oeExtConfigRegTable(struct variable *vp, oid *name, size_t *length, int exact,
                                size_t *var_len, WriteMethod **write_method) {
    return find_in_table(kConfigTable, vp, name, length, exact, var_len, write_method);
}

namespace {

/* The two lists a write changes: which field, its type code and text, its traces. */
struct ImageList {
    int type;
    const char *type_text;
    char (oeConfigEntry::*field)[BOOTVAR_LIST_LEN];
    bool one_image; /* a ';' would name a second image */
    const char *entry_trace;
    const char *action_trace;
    const char *wrong_type;
    const char *bad_length;
    const char *bad_value;
};

constexpr ImageList kSysbootList = {
    kBootvarTypeSystem,
    "system",
    &oeConfigEntry::bootimage,
    false,
    "Entering set_oeExtSysBootImageList\n",
    "calling set_oeConfigEntry for IMAGE\n",
    "write to oeExtSysBootImageList not ASN_OCTET_STR\n",
    "write to oeExtSysBootImageList: bad length\n",
    "write to oeExtSysBootImageList: bad value\n",
};

constexpr ImageList kKickstartList = {
    kBootvarTypeKickstart,
    "kickstart",
    &oeConfigEntry::kickstart,
    true,
    "Entering set_oeExtKickstartImageList\n",
    "calling set_oeConfigEntry for KICKSTART\n",
    "write to oeExtKickstartImageList not ASN_OCTET_STR\n",
    "write to oeExtKickstartImageList: bad length\n",
    "write to oeExtKickstartImageList: bad value\n",
};

constexpr bool type_text_fits(const char *text) {
    size_t n = 0;
    while (text[n] != '\0') n++;
    return n < BOOTVAR_TYPE_LEN;
}
static_assert(type_text_fits(kSysbootList.type_text) && type_text_fits(kKickstartList.type_text),
              "type texts fit their field");

/* Every type code other than the system list's names the kickstart list. */
const ImageList &image_list(int type) {
    return type == kBootvarTypeSystem ? kSysbootList : kKickstartList;
}

/*
 * What an UNDO needs to put one list back, and only while it still holds
 * what this set wrote: the list, its row, that value and the one before.
 * `used` from RESERVE1 on; `written_out` once an ACTION's update went out.
 */
struct UndoSlot {
    bool used;
    bool written_out;
    const ImageList *list;
    uint32_t index; /* row index taken from the variable's name */
    uint32_t row;   /* the row the update went to */
    char written[BOOTVAR_LIST_LEN];
    char before[BOOTVAR_LIST_LEN];
};
UndoSlot undo_slots[kUndoSlots];
int last_action; /* the phase of the previous write call (RESERVE1 is 0) */

inline void empty_lists(oeConfigEntry *row) {
    row->bootimage[0] = '\0';
    row->kickstart[0] = '\0';
}

/* The row index a write names: the 14th subidentifier, or 0 for a shorter name. */
inline uint32_t name_index(const oid *name, size_t name_len) {
    return name_len == kInstanceLen ? (uint32_t)name[kInstanceLen - 1] : 0;
}

/*
 * Reads the row the write names into `row` (host order). `*have_row` says
 * whether a row came back from the service; only then may the update go on.
 */
int32_t verify_index(const oid *name, size_t name_len, oeConfigEntry *row, bool *have_row) {
    *have_row = false;
    if (name_len > kInstanceLen) {
        TRACE_POINT(kTraceLevel, "verify_index: returning RESULT_BOOTVAR_INVALID_EP\n");
        return RESULT_BOOTVAR_INVALID_EP;
    }
    /* A read request carries only the index; the rest is zero rather than
     * whatever the stack held. */
    memset(row, 0, sizeof *row);
    row->index = name_index(name, name_len);
    oeConfigEntry_hton(row);
    TRACE_POINT(kTraceLevel, "verify_index: calling RQX_OPC_BOOTVAR_CONFIG for GET_REQ\n");

    void *reply;
    uint32_t reply_len;
    int32_t rc = exchange(RQX_OPC_BOOTVAR_CONFIG, GET_REQ, row, sizeof *row, &reply, &reply_len);
    TRACE_POINT(kTraceLevel,
                "verify_index: RQX_OPC_BOOTVAR_CONFIG for GET_REQ returned ret_code =%d\n", rc);

    bool replied = reply != nullptr;
    ReplyRead got = read_reply(rc, reply, reply_len, true, row, sizeof *row);
    if (!got.have_row) empty_lists(row);
    oeConfigEntry_ntoh(row);

    if (got.sentinel) {
        TRACE_POINT(kTraceLevel,
                    "verify_index: returning RESULT_BOOTVAR_INVALID_EP as invalid interface\n");
        return RESULT_BOOTVAR_INVALID_EP;
    }
    /* A failed read with a reply leaves no trace of its own. */
    if (got.have_row || !replied)
        TRACE_POINT(kTraceLevel, "verify_index: returning %d as valid interface\n", got.result);
    *have_row = got.have_row;
    return got.result;
}

/* Sends `row` (host order) as the update of `list`. */
int32_t send_update(const oeConfigEntry *row, const ImageList &list, oeConfigSetRequest *req) {
    memcpy(&req->entry, row, sizeof *row);
    req->updateFlag = 1;
    memset(req->bootvarType, 0, sizeof req->bootvarType);
    memcpy(req->bootvarType, list.type_text, strlen(list.type_text) + 1);
    oeConfigSetRequest_hton(req);
    uint32_t len;
    return exchange(RQX_OPC_BOOTVAR_CONFIG, SET_REQ, req, sizeof *req, nullptr, &len);
}

/*
 * Sends the restore of one list: back to `before` only while the list
 * still holds `written`.
 */
int32_t send_restore(const UndoSlot &slot, oeConfigRestoreRequest *req) {
    memset(req, 0, sizeof *req);
    req->index = slot.row;
    memcpy(req->bootvarType, slot.list->type_text, strlen(slot.list->type_text) + 1);
    /* Both hold at most kListTextMax bytes and zeros behind them. */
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
                  const ImageList &target, oeConfigEntry *before) {
    TRACE_POINT(kTraceLevel, "Entering set_oeConfigEntry\n");
    if (value_len > kListTextMax) return SNMP_ERR_GENERR;

    oeConfigEntry row;
    bool have_row;
    int32_t rc = verify_index(name, name_len, &row, &have_row);
    if (rc == RESULT_BOOTVAR_INVALID_EP) {
        TRACE_POINT(kTraceLevel, "verify_index returned  RESULT_BOOTVAR_INVALID_EP\n");
        return SNMP_ERR_NOSUCHNAME;
    }
    if (rc != 0 || !have_row) return SNMP_ERR_GENERR;
    if (before != nullptr) memcpy(before, &row, sizeof row);

    char *list = row.*target.field;
    if (value_len != 0) memcpy(list, value, value_len);
    list[value_len] = '\0';
    if (target.one_image && memchr(list, ';', value_len) != nullptr) {
        TRACE_POINT(kTraceLevelRefusal,
                    "No Semicolons:Only 1 kickstart image at a time can be set.\n");
        return SNMP_ERR_GENERR;
    }

    oeConfigSetRequest req;
    char boot_buf[BOOTVAR_LIST_LEN + 1], kick_buf[BOOTVAR_LIST_LEN + 1];
    TRACE_POINT(kTraceLevel,
                "Calling the SET REQ for RQX_OPC_BOOTVAR_CONFIG with index=%d bootimage=%s and "
                "kickstart=%s bootvar type=%s\n",
                (int)row.index, bounded_list(boot_buf, row.bootimage),
                bounded_list(kick_buf, row.kickstart), target.type_text);
    rc = send_update(&row, target, &req);
    if (rc == 0) return SNMP_ERR_NOERROR;

    TRACE_POINT(kTraceLevel, "SET REQ to RQX_OPC_BOOTVAR_CONFIG returned  ret_code=%d error=%s\n",
                rc, strerror(errno));
    error_record.errorCode = rc;
    const char *text = result_text(rc);
    size_t text_len = strnlen(text, sizeof error_record.errorText - 1);
    memcpy(error_record.errorText, text, text_len);
    error_record.errorText[text_len] = '\0';
    agent_log_error(&error_record);
    if (rc == RESULT_BOOTVAR_INVALID_TYPE || rc == RESULT_BOOTVAR_INVALID_EP)
        return SNMP_ERR_NOSUCHNAME;
    return SNMP_ERR_GENERR;
}

UndoSlot *undo_find(const ImageList &list, uint32_t index) {
    for (UndoSlot &s : undo_slots)
        if (s.used && s.list == &list && s.index == index) return &s;
    return nullptr;
}

UndoSlot *undo_free_slot() {
    for (UndoSlot &s : undo_slots)
        if (!s.used) return &s;
    return nullptr;
}

void undo_forget(const ImageList &list, uint32_t index) {
    UndoSlot *s = undo_find(list, index);
    if (s != nullptr) s->used = false;
}

/*
 * The slot of a variable, taken if it has none yet (a variable named twice
 * shares one); null when every slot is taken.
 */
UndoSlot *undo_take(const ImageList &list, uint32_t index) {
    UndoSlot *s = undo_find(list, index);
    if (s != nullptr) return s;
    s = undo_free_slot();
    if (s == nullptr) return nullptr;
    s->used = true;
    s->written_out = false;
    s->list = &list;
    s->index = index;
    return s;
}

/*
 * The agent serves one set at a time, each phase for every variable before
 * the next, so a RESERVE1 after another phase starts a new request: slots
 * still taken belong to a request that never ended (a master agent gone
 * between its phases) and are dropped.
 */
void undo_new_phase(int action) {
    if (action == RESERVE1 && last_action != RESERVE1)
        for (UndoSlot &s : undo_slots) s.used = false;
    last_action = action;
}

/*
 * ACTION remembers the list as it was before a successful update and the
 * value it wrote, so that UNDO can put the previous list back when another
 * variable of the same request fails, unless someone else has written the
 * list since; COMMIT and FREE forget it.
 */
int image_list_write(const ImageList &col, int action, const u_char *var_val, u_char var_val_type,
                     size_t var_val_len, const oid *name, size_t name_len) {
    trace_plain(kTraceLevel, col.entry_trace);
    uint32_t index = name_index(name, name_len);
    undo_new_phase(action);
    switch (action) {
    case RESERVE1:
        if (var_val_type != ASN_OCTET_STR) {
            fputs(col.wrong_type, stderr);
            return SNMP_ERR_WRONGTYPE;
        }
        if (var_val_len > kListTextMax) {
            fputs(col.bad_length, stderr);
            return SNMP_ERR_WRONGLENGTH;
        }
        /* A list is a zero-terminated text: a zero byte inside the value
         * would cut what is stored short of what was answered. */
        if (var_val_len != 0 && memchr(var_val, '\0', var_val_len) != nullptr) {
            fputs(col.bad_value, stderr);
            return SNMP_ERR_WRONGVALUE;
        }
        return undo_take(col, index) != nullptr ? SNMP_ERR_NOERROR : SNMP_ERR_RESOURCEUNAVAILABLE;
    case ACTION: {
        /* RESERVE1 took the slot; a caller that skipped it gets one here,
         * refused before anything is sent when none is free. The same
         * variable twice in one request restores the oldest list, over the
         * newest value. */
        UndoSlot *slot = undo_take(col, index);
        if (slot == nullptr) return SNMP_ERR_RESOURCEUNAVAILABLE;
        bool fresh = !slot->written_out;
        trace_plain(kTraceLevel, col.action_trace);
        oeConfigEntry read;
        int err = config_update(var_val, var_val_len, name, name_len, col, fresh ? &read : nullptr);
        if (err != SNMP_ERR_NOERROR) return err;
        if (fresh) {
            const char *list = read.*col.field;
            slot->written_out = true;
            slot->row = read.index;
            memset(slot->before, 0, sizeof slot->before);
            memcpy(slot->before, list, strnlen(list, kListTextMax));
        }
        /* config_update took at most kListTextMax bytes. */
        memset(slot->written, 0, sizeof slot->written);
        if (var_val_len != 0) memcpy(slot->written, var_val, var_val_len);
        return err;
    }
    case UNDO: {
        UndoSlot *slot = undo_find(col, index);
        if (slot == nullptr) return SNMP_ERR_NOERROR;
        slot->used = false;
        if (!slot->written_out) return SNMP_ERR_NOERROR; /* its ACTION wrote nothing */
        /* A list that moved on holds another writer's newer value: this
         * set's effect is gone already, so the undo is done. */
        oeConfigRestoreRequest req;
        int32_t rc = send_restore(*slot, &req);
        return rc == 0 || rc == RESULT_BOOTVAR_RESTORE_STALE ? SNMP_ERR_NOERROR
                                                             : SNMP_ERR_UNDOFAILED;
    }
    case COMMIT:
    case FREE: undo_forget(col, index); return SNMP_ERR_NOERROR;
    default: return SNMP_ERR_NOERROR;
    }
}

}  // namespace

int set_oeExtSysBootImageList(int action, u_char *var_val, u_char var_val_type, size_t var_val_len,
                              u_char *statP, oid *name, size_t name_len) {
    (void)statP;
    return image_list_write(kSysbootList, action, var_val, var_val_type, var_val_len, name,
                            name_len);
}

int set_oeExtKickstartImageList(int action, u_char *var_val, u_char var_val_type,
                                size_t var_val_len, u_char *statP, oid *name, size_t name_len) {
    (void)statP;
    return image_list_write(kKickstartList, action, var_val, var_val_type, var_val_len, name,
                            name_len);
}

int set_oeExtConfigRegNext(int action, u_char *var_val, u_char var_val_type, size_t var_val_len,
                           u_char *statP, oid *name, size_t name_len) {
    (void)var_val;
    (void)statP;
    (void)name;
    (void)name_len;
    if (action != RESERVE1) return SNMP_ERR_NOERROR;
    if (var_val_type != ASN_OCTET_STR) {
        fputs("write to oeExtConfigRegNext not ASN_OCTET_STR\n", stderr);
        return SNMP_ERR_WRONGTYPE;
    }
    if (var_val_len > kNextValueMax) {
        fputs("write to oeExtConfigRegNext: bad length\n", stderr);
        return SNMP_ERR_WRONGLENGTH;
    }
    return SNMP_ERR_NOERROR;
}

int set_oeConfigEntry(u_char *value, size_t value_len, oid *name, size_t name_len, int type) {
    return config_update(value, value_len, name, name_len, image_list(type), nullptr);
}

/* ---------------------------------------------------------------- */
/* The variable table, at the bottom                                */
/* ---------------------------------------------------------------- */

constexpr oid kRootOid[] = {OVRIN_ROOT_OID};
static_assert(sizeof kRootOid / sizeof kRootOid[0] == OVRIN_ROOT_LEN,
              "the root is OVRIN_ROOT_LEN long");

const oid ovrin_ent_ext_mib_variables_oid[OVRIN_ROOT_LEN] = {OVRIN_ROOT_OID};
const oid ovrin_ent_ext_mib_variables_oid1[OVRIN_TABLE_LEN] = {OVRIN_ROOT_OID, 1, 1};
const oid ovrin_ent_ext_mib_variables_oid2[OVRIN_TABLE_LEN] = {OVRIN_ROOT_OID, 1, 2};

const struct variable4 ovrin_ent_ext_mib_variables[] = {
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

constexpr size_t kVariableCount = sizeof ovrin_ent_ext_mib_variables /
                                  sizeof ovrin_ent_ext_mib_variables[0];
static_assert(kVariableCount == kProcessorColumnCount + kConfigColumnCount,
              "one variable row for each column row of the tables");

static_assert(sizeof(struct variable4) == 28, "variable rows are 28 bytes on this target");
static_assert(sizeof(oid) == 4, "subidentifiers are 32 bits on this target");

/* ---------------------------------------------------------------- */
/* Load, registration, unload                                       */
/* ---------------------------------------------------------------- */

void _init(void) {
    printf("DEBUG : In %s \n", "_init");
    init_ovrin_ent_ext_mib();
}

void _fini(void) {
    printf("DEBUG : In %s \n", "_fini");
    deinit_ovrin_ent_ext_mib();
}

/* The source path the refused-registration report names. */
static const char kSourcePath[] = "../feature/bootvar/snmp/ovrin_ent_ext_mib";

void init_ovrin_ent_ext_mib(void) {
    static const char kModuleName[] = "ovrin_ent_ext_mib";
    int line = __LINE__ + 1;
    int rc = register_mib(kModuleName, (const struct variable *)ovrin_ent_ext_mib_variables,
                          sizeof(struct variable4), kVariableCount, ovrin_ent_ext_mib_variables_oid,
                          OVRIN_ROOT_LEN);
    if (rc == MIB_REGISTERED_OK) return;
    if (snmp_get_do_debugging() == 0) return;
    debugmsgtoken("trace", "%s(): %s, %d:\n", __func__, kSourcePath, line);
    debugmsg("trace", "%s(): %s, %d:\n", __func__, kSourcePath, line);
    debugmsgtoken("register_mib", "%s registration failed\n", kModuleName);
    debugmsg("register_mib", "%s registration failed\n", kModuleName);
}

/*
 * The registry keys each column's registration by its full identifier, so
 * the two table identifiers release nothing there; the columns are
 * released one by one afterwards so that no request reaches the module
 * once it is gone.
 */
void deinit_ovrin_ent_ext_mib(void) {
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
                              size_t *var_len, WriteMethod **write_method) {
    if (header_generic(vp, name, length, exact, var_len, write_method) != MATCH_FAILED)
        snmp_set_detail("");
    return nullptr;
}
