/*
 * A small old-style MIB module for the host agent's own tests. It registers
 * from its load hook and unregisters from its unload hook, as real modules
 * do, and reports back what the agent tells it:
 *   .1.0  the agent_user_name of the request (OCTET STRING)
 *   .2.0  the agent_session_id of the request (Gauge32)
 *   .3.0  writable OCTET STRING; a set hands the value to agent_log_error as
 *         an error record's text, unterminated when it fills the field
 *   .4.0  agent_reply_queue as this module sees it (Gauge32)
 *   .5.0  write-only INTEGER: a set's RESERVE1 answers the value (0 to 18)
 *         as the write function's error status, so that the agent's
 *         translation of a module's v1 statuses can be seen
 * under 1.3.6.1.4.1.32473.9.999. With BOOTVAR_TESTMOD_KEEP_REGISTRATION set
 * in the environment its unload hook leaves its registrations behind.
 */
#include <stdlib.h>
#include <string.h>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

#include "platform/agent_calls.h"
#include "platform/msg_service.h"

/* From the agent's MIB library (util_funcs/header_generic.h is not installed). */
int header_generic(struct variable *, oid *, size_t *, int, size_t *, WriteMethod **);

static oid testmod_root[] = {1, 3, 6, 1, 4, 1, 32473, 9, 999};
#define ROOT_LEN (sizeof testmod_root / sizeof testmod_root[0])

static u_char *var_testmod(struct variable *vp, oid *name, size_t *length, int exact,
                           size_t *var_len, WriteMethod **write_method);

static const struct variable2 testmod_vars[] = {
    {1, ASN_OCTET_STR, NETSNMP_OLDAPI_RONLY, var_testmod, 1, {1}},
    {2, ASN_GAUGE, NETSNMP_OLDAPI_RONLY, var_testmod, 1, {2}},
    {3, ASN_OCTET_STR, NETSNMP_OLDAPI_RWRITE, var_testmod, 1, {3}},
    {4, ASN_GAUGE, NETSNMP_OLDAPI_RONLY, var_testmod, 1, {4}},
    {5, ASN_INTEGER, NETSNMP_OLDAPI_RWRITE, var_testmod, 1, {5}},
};
#define TESTMOD_VARS (sizeof testmod_vars / sizeof testmod_vars[0])

static char user_buf[256];
static u_long session_val;
static u_long queue_val;
static char last_text[512];
static size_t last_len;
static agentErrorRecord record;

static int write_text(int action, u_char *var_val, u_char var_val_type, size_t var_val_len,
                      u_char *statP, oid *name, size_t name_len) {
    (void)statP;
    (void)name;
    (void)name_len;
    if (action == RESERVE1) {
        if (var_val_type != ASN_OCTET_STR) return SNMP_ERR_WRONGTYPE;
        if (var_val_len > sizeof last_text) return SNMP_ERR_WRONGLENGTH;
        return SNMP_ERR_NOERROR;
    }
    if (action == ACTION) {
        size_t n = var_val_len < sizeof record.errorText ? var_val_len : sizeof record.errorText;
        memcpy(last_text, var_val, var_val_len);
        last_len = var_val_len;
        record.errorCode = 0x40450005;
        memset(record.errorText, 0, sizeof record.errorText);
        memcpy(record.errorText, var_val, n);
        agent_log_error(&record);
    }
    return SNMP_ERR_NOERROR;
}

static int write_status(int action, u_char *var_val, u_char var_val_type, size_t var_val_len,
                        u_char *statP, oid *name, size_t name_len) {
    long v;
    (void)statP;
    (void)name;
    (void)name_len;
    if (action != RESERVE1) return SNMP_ERR_NOERROR;
    if (var_val_type != ASN_INTEGER || var_val_len != sizeof v) return SNMP_ERR_WRONGTYPE;
    memcpy(&v, var_val, sizeof v);
    return v >= 0 && v <= SNMP_ERR_INCONSISTENTNAME ? (int)v : SNMP_ERR_WRONGVALUE;
}

static u_char *var_testmod(struct variable *vp, oid *name, size_t *length, int exact,
                           size_t *var_len, WriteMethod **write_method) {
    if (header_generic(vp, name, length, exact, var_len, write_method) == MATCH_FAILED) return NULL;
    switch (vp->magic) {
    case 1: {
        const char *u = agent_user_name(0);
        size_t n = strlen(u);
        if (n >= sizeof user_buf) n = sizeof user_buf - 1;
        memcpy(user_buf, u, n);
        *var_len = n;
        return (u_char *)user_buf;
    }
    case 2:
        session_val = agent_session_id(0);
        *var_len = sizeof session_val;
        return (u_char *)&session_val;
    case 4:
        queue_val = agent_reply_queue;
        *var_len = sizeof queue_val;
        return (u_char *)&queue_val;
    case 3:
        *write_method = write_text;
        *var_len = last_len;
        return (u_char *)last_text;
    case 5: *write_method = write_status; return NULL; /* nothing to read */
    }
    return NULL;
}

__attribute__((constructor)) static void testmod_load(void) {
    register_mib("bootvar_testmod", (const struct variable *)testmod_vars, sizeof(struct variable2),
                 TESTMOD_VARS, testmod_root, ROOT_LEN);
}

__attribute__((destructor)) static void testmod_unload(void) {
    oid col[ROOT_LEN + 1];
    size_t i;
    if (getenv("BOOTVAR_TESTMOD_KEEP_REGISTRATION") != NULL) return;
    memcpy(col, testmod_root, sizeof testmod_root);
    for (i = 1; i <= TESTMOD_VARS; i++) {
        col[ROOT_LEN] = i;
        unregister_mib(col, ROOT_LEN + 1);
    }
}
