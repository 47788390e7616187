/*
 * The bare exchange: a loop of msg_transact GET_REQ calls for configuration
 * rows against the running service, through the platform's client library,
 * exactly as the module makes them. Each call is timed on its own.
 *
 * Usage: bench_msg_rtt CALLS ROWS   (socket found as the client finds it)
 * Prints: calls=<n> median_us=<m> p90_us=<p> mean_us=<a> failures=<f>
 */
#include "platform/msg_service.h"
#include "feature/bootvar/snmp/records/bootvar_records.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static double now_us(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

static int cmp_double(const void *a, const void *b) {
    double x = *(const double *)a, y = *(const double *)b;
    return (x > y) - (x < y);
}

int main(int argc, char **argv) {
    int calls = argc > 1 ? atoi(argv[1]) : 20000;
    int rows = argc > 2 ? atoi(argv[2]) : 1000;
    double *t, sum = 0;
    int i, failures = 0;
    if (calls <= 0 || rows <= 0) {
        fprintf(stderr, "usage: bench_msg_rtt CALLS ROWS\n");
        return 2;
    }
    t = calloc((size_t)calls, sizeof *t);
    if (!t) return 1;
    for (i = -200; i < calls; i++) { /* the first calls open the connection */
        oeConfigEntry req;
        void *reply = NULL;
        uint32_t len = sizeof req;
        int32_t rc;
        double t0;
        memset(&req, 0, sizeof req);
        req.index = htonl((uint32_t)(1 + (i < 0 ? -i : i) % rows));
        t0 = now_us();
        rc = msg_transact(RQX_OPC_BOOTVAR_CONFIG, GET_REQ, &req, &reply, &len,
                          "bench", 1, 80, agent_reply_queue, 5);
        free(reply);
        if (i >= 0) {
            t[i] = now_us() - t0;
            sum += t[i];
            if (rc != 0 || !reply) failures++;
        }
    }
    qsort(t, (size_t)calls, sizeof *t, cmp_double);
    printf("calls=%d median_us=%.2f p90_us=%.2f mean_us=%.2f failures=%d\n", calls,
           t[calls / 2], t[calls * 9 / 10], sum / calls, failures);
    free(t);
    return failures ? 1 : 0;
}
