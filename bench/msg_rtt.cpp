/*
 * The bare exchange: a loop of msg_transact calls against the running
 * service, through the platform's client library, exactly as the module makes
 * them. Each call is timed on its own.
 *
 * Usage: bench_msg_rtt get|set CALLS ROWS [GAP_US]
 *   get     GET_REQ of configuration rows 1..ROWS in turn
 *   set     SET_REQ of the kickstart list of rows 1..ROWS in turn: one
 *           durable update in the service, no SNMP around it
 *   GAP_US  sleep between calls (not timed), so that both sides go idle as
 *           they do when each varbind is its own SNMP request
 * The socket is found as the client library finds it.
 * Prints: calls=<n> median_us=<m> p90_us=<p> mean_us=<a> failures=<f>
 */
#include "platform/msg_service.h"
#include "bootvar_codec.h"
#include "bootvar_records.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "bench_time.h"

/* One exchange; 0 when it succeeded. The records go out in the codec's
 * byte order, as the module's own conversions put them. */
static int one_call(int set, uint32_t idx, int serial) {
    int32_t rc;
    if (set) {
        oeConfigSetRequest req;
        memset(&req, 0, sizeof req);
        req.entry.index = idx;
        snprintf(req.entry.kickstart, sizeof req.entry.kickstart, "bootflash:/ks-rtt-%d.bin",
                 serial);
        req.updateFlag = 1;
        msgframe::set_text(req.bootvarType, "kickstart");
        unsigned char wire[sizeof req];
        uint32_t len = static_cast<uint32_t>(
            msgframe::encode_set_request(req, msgframe::span(wire)));
        if (len != sizeof wire) return 1;
        rc = msg_transact(RQX_OPC_BOOTVAR_CONFIG, SET_REQ, wire, NULL, &len, "bench", 1, 80,
                          agent_reply_queue, 5);
        if (rc != 0)
            fprintf(stderr, "bench_msg_rtt: update of row %u: result 0x%08x\n", idx, (unsigned)rc);
        return rc != 0;
    } else {
        oeConfigEntry req;
        void *reply = NULL;
        memset(&req, 0, sizeof req);
        req.index = idx;
        unsigned char wire[sizeof req];
        uint32_t len = static_cast<uint32_t>(
            msgframe::encode_config_entry(req, msgframe::span(wire)));
        if (len != sizeof wire) return 1;
        rc = msg_transact(RQX_OPC_BOOTVAR_CONFIG, GET_REQ, wire, &reply, &len, "bench", 1, 80,
                          agent_reply_queue, 5);
        free(reply);
        if (rc != 0 || !reply)
            fprintf(stderr, "bench_msg_rtt: read of row %u: result 0x%08x\n", idx, (unsigned)rc);
        return rc != 0 || !reply;
    }
}

int main(int argc, char **argv) {
    int set = argc > 1 && strcmp(argv[1], "set") == 0;
    int calls = argc > 2 ? atoi(argv[2]) : 0;
    int rows = argc > 3 ? atoi(argv[3]) : 0;
    long gap_us = argc > 4 ? atol(argv[4]) : 0;
    double *t, sum = 0;
    int i, failures = 0, warm = set ? 5 : 200;
    if (argc < 4 || (!set && strcmp(argv[1], "get") != 0) || calls <= 0 || rows <= 0 ||
        gap_us < 0) {
        fprintf(stderr, "usage: bench_msg_rtt get|set CALLS ROWS [GAP_US]\n");
        return 2;
    }
    t = static_cast<double *>(calloc((size_t)calls, sizeof *t));
    if (!t) return 1;
    for (i = -warm; i < calls; i++) { /* the first calls open the connection */
        uint32_t idx = (uint32_t)(1 + (i < 0 ? -i : i) % rows);
        double t0;
        int bad;
        if (gap_us > 0) {
            struct timespec gap = {gap_us / 1000000, (gap_us % 1000000) * 1000};
            nanosleep(&gap, NULL);
        }
        t0 = now_us();
        bad = one_call(set, idx, i);
        if (i >= 0) {
            t[i] = now_us() - t0;
            sum += t[i];
            failures += bad;
        }
    }
    sort_samples(t, (size_t)calls);
    printf("calls=%d median_us=%.2f p90_us=%.2f mean_us=%.2f failures=%d\n", calls, t[calls / 2],
           t[calls * 9 / 10], sum / calls, failures);
    free(t);
    return failures ? 1 : 0;
}
