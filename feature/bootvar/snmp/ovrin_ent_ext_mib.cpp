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
};

/* ---------------------------------------------------------------- */
/* Module state: zero at load, host byte order between calls        */
/* ---------------------------------------------------------------- */

entPhysicalProcessorEntry processor_row;
struct counter64 processor_counter;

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

/* ---------------------------------------------------------------- */
/* Processor table                                                  */
/* ---------------------------------------------------------------- */

/*
 * A zero result that brought no index is a failed lookup: answering it
 * from the record would give the previous row's values under this name,
 * and a get-next would not advance.
 */
int32_t header_oeExtPhysicalProcessorTable(const struct variable *vp, oid *name, size_t *length,
                                           int exact, entPhysicalProcessorEntry *row)
{
    if (vp->namelen >= MAX_OID_LEN)
        return LOOKUP_REFUSED;
    uint32_t index;
    bool ok = request_index(vp, name, *length, exact, &index);
    row->index = index;
    if (!ok)
        return LOOKUP_REFUSED;

    entPhysicalProcessorEntry_hton(row);
    void *reply;
    uint32_t reply_len;
    int32_t rc = exchange(RQX_OPC_PROCESSOR_ENTRY, exact ? GET_REQ : GETNEXT_REQ, row,
                          sizeof *row, &reply, &reply_len);
    if (rc == 0 && reply != nullptr && reply_len >= sizeof row->index)
        memcpy(row, reply, reply_bytes(reply_len, sizeof *row));
    else if (rc == 0)
        rc = LOOKUP_NO_ROW;
    free(reply);
    entPhysicalProcessorEntry_ntoh(row);
    if (rc != 0)
        return rc;

    rewrite_name(vp, name, length, row->index);
    return 0;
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
    entry->index = htonl(entry->index);
    entry->value1 = htonl(entry->value1);
    entry->value2 = htonl(entry->value2);
    entry->value3 = htonl(entry->value3);
    entry->value4 = htonl(entry->value4);
}

void entPhysicalProcessorEntry_ntoh(entPhysicalProcessorEntry *entry)
{
    entry->index = ntohl(entry->index);
    entry->value1 = ntohl(entry->value1);
    entry->value2 = ntohl(entry->value2);
    entry->value3 = ntohl(entry->value3);
    entry->value4 = ntohl(entry->value4);
}

u_char *get_oeExtPhysicalProcessorTable(struct variable *vp, oid *name, size_t *length, int exact,
                                        size_t *var_len, WriteMethod **write_method)
{
    (void)write_method;
    if (header_oeExtPhysicalProcessorTable(vp, name, length, exact, &processor_row) != 0)
        return nullptr;

    switch (vp->magic) {
    case MAGIC_PROC_VALUE1:
        *var_len = sizeof processor_row.value1;
        return (u_char *)&processor_row.value1;
    case MAGIC_PROC_VALUE2:
        *var_len = sizeof processor_row.value2;
        return (u_char *)&processor_row.value2;
    case MAGIC_PROC_VALUE3:
        *var_len = sizeof processor_row.value3;
        return (u_char *)&processor_row.value3;
    case MAGIC_PROC_VALUE4:
        *var_len = sizeof processor_row.value4;
        return (u_char *)&processor_row.value4;
    case MAGIC_PROC_COUNTER:
        processor_counter.high = processor_row.value4;
        processor_counter.low = processor_row.value1;
        *var_len = sizeof processor_counter;
        return (u_char *)&processor_counter;
    default:
        snmp_set_detail("");
        return nullptr;
    }
}
