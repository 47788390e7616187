/*
 * A manager that keeps one SNMP session open, so that what is timed is the
 * agent and not the start of a command-line tool.
 *
 *   bench_snmp set  PEER COMMUNITY OID_PREFIX ROWS COUNT
 *       COUNT sets of one octet-string varbind, OID_PREFIX.<row> for rows
 *       1..ROWS in turn; each timed. Prints median_us/p90_us of a set.
 *   bench_snmp load PEER COMMUNITY OID COUNT
 *       COUNT gets of OID, as fast as the agent answers. Prints the rate.
 *   bench_snmp poll PEER COMMUNITY OID COUNT INTERVAL_MS
 *       COUNT gets of OID, one every INTERVAL_MS (a monitor's polling);
 *       each timed. Prints each get's time in order ("samples_us ..."), then
 *       min/median/p99/max of a get.
 *
 * Exit 1 when any request fails or is answered with an error.
 */
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "bench_time.h"

static netsnmp_session *open_session(const char *peer, const char *community) {
    netsnmp_session s, *ss;
    snmp_sess_init(&s);
    s.version = SNMP_VERSION_2c;
    s.peername = (char *)peer;
    s.community = (u_char *)community;
    s.community_len = strlen(community);
    s.timeout = 5000000;
    s.retries = 0;
    ss = snmp_open(&s);
    if (!ss) snmp_sess_perror("bench_snmp", &s);
    return ss;
}

/* One request; 0 when answered without error. */
static int exchange(netsnmp_session *ss, netsnmp_pdu *pdu) {
    netsnmp_pdu *resp = NULL;
    int st = snmp_synch_response(ss, pdu, &resp);
    int ok = st == STAT_SUCCESS && resp && resp->errstat == SNMP_ERR_NOERROR;
    if (ok && resp->variables &&
        (resp->variables->type == SNMP_NOSUCHOBJECT ||
         resp->variables->type == SNMP_NOSUCHINSTANCE ||
         resp->variables->type == SNMP_ENDOFMIBVIEW))
        ok = 0;
    if (!ok && resp)
        fprintf(stderr, "bench_snmp: error status %ld\n", resp->errstat);
    else if (!ok)
        fprintf(stderr, "bench_snmp: no answer (%d)\n", st);
    if (resp) snmp_free_pdu(resp);
    return ok ? 0 : -1;
}

static int run_set(netsnmp_session *ss, const char *prefix, int rows, int count) {
    oid base[MAX_OID_LEN];
    size_t baselen = MAX_OID_LEN;
    double *t;
    int i;
    if (rows <= 0 || count <= 0) return -1;
    t = calloc((size_t)count, sizeof *t);
    if (!t || !read_objid(prefix, base, &baselen) || baselen + 1 > MAX_OID_LEN) return -1;
    for (i = 0; i < count; i++) {
        netsnmp_pdu *pdu = snmp_pdu_create(SNMP_MSG_SET);
        char val[64];
        double t0;
        int n = snprintf(val, sizeof val, "bootflash:/bench-set-%d.bin", i);
        base[baselen] = (oid)(1 + i % rows);
        snmp_pdu_add_variable(pdu, base, baselen + 1, ASN_OCTET_STR, val, (size_t)n);
        t0 = now_us();
        if (exchange(ss, pdu)) return -1;
        t[i] = now_us() - t0;
    }
    sort_samples(t, (size_t)count);
    printf("sets=%d median_us=%.1f p90_us=%.1f min_us=%.1f\n", count, t[count / 2],
           t[count * 9 / 10], t[0]);
    free(t);
    return 0;
}

static int run_load(netsnmp_session *ss, const char *name, long count) {
    oid o[MAX_OID_LEN];
    size_t len = MAX_OID_LEN;
    double t0;
    long i;
    if (count <= 0) return -1;
    if (!read_objid(name, o, &len)) return -1;
    t0 = now_us();
    for (i = 0; i < count; i++) {
        netsnmp_pdu *pdu = snmp_pdu_create(SNMP_MSG_GET);
        snmp_add_null_var(pdu, o, len);
        if (exchange(ss, pdu)) return -1;
    }
    printf("requests=%ld seconds=%.2f per_request_us=%.1f\n", count, (now_us() - t0) / 1e6,
           (now_us() - t0) / count);
    return 0;
}

static int run_poll(netsnmp_session *ss, const char *name, int count, int interval_ms) {
    oid o[MAX_OID_LEN];
    size_t len = MAX_OID_LEN;
    double *t, start;
    int i;
    if (count <= 0 || interval_ms < 0) return -1;
    t = calloc((size_t)count, sizeof *t);
    if (!t || !read_objid(name, o, &len)) return -1;
    start = now_us();
    for (i = 0; i < count; i++) {
        /* On a fixed schedule, so that a slow answer does not shift the rest. */
        double due = start + (double)i * interval_ms * 1e3, t0 = now_us();
        netsnmp_pdu *pdu;
        if (due > t0) {
            struct timespec d = {(time_t)((due - t0) / 1e6),
                                 (long)((due - t0) * 1e3) % 1000000000L};
            nanosleep(&d, NULL);
        }
        pdu = snmp_pdu_create(SNMP_MSG_GET);
        snmp_add_null_var(pdu, o, len);
        t0 = now_us();
        if (exchange(ss, pdu)) return -1;
        t[i] = now_us() - t0;
    }
    printf("samples_us");
    for (i = 0; i < count; i++) printf(" %.1f", t[i]);
    printf("\n");
    sort_samples(t, (size_t)count);
    printf("gets=%d min_us=%.1f median_us=%.1f p99_us=%.1f max_us=%.1f\n", count, t[0],
           t[count / 2], t[(count * 99) / 100 < count ? (count * 99) / 100 : count - 1],
           t[count - 1]);
    free(t);
    return 0;
}

int main(int argc, char **argv) {
    netsnmp_session *ss;
    int rc;
    if (argc < 6) {
        fprintf(stderr, "usage: bench_snmp set PEER COMMUNITY OID_PREFIX ROWS COUNT\n"
                        "       bench_snmp load PEER COMMUNITY OID COUNT\n"
                        "       bench_snmp poll PEER COMMUNITY OID COUNT INTERVAL_MS\n");
        return 2;
    }
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
    /* Numeric identifiers only: loading MIB files would be noise here. */
    setenv("MIBS", "", 1);
    init_snmp("bench_snmp");
    ss = open_session(argv[2], argv[3]);
    if (!ss) return 1;
    if (strcmp(argv[1], "set") == 0 && argc >= 7)
        rc = run_set(ss, argv[4], atoi(argv[5]), atoi(argv[6]));
    else if (strcmp(argv[1], "load") == 0)
        rc = run_load(ss, argv[4], atol(argv[5]));
    else if (strcmp(argv[1], "poll") == 0 && argc >= 7)
        rc = run_poll(ss, argv[4], atoi(argv[5]), atoi(argv[6]));
    else
        rc = -1;
    snmp_close(ss);
    return rc ? 1 : 0;
}
