/*
 * What this machine charges for a round trip between two processes over a
 * Unix-domain stream socket, with nothing else in it: a request of the
 * exchange's size (a request header and a configuration row) one way, a reply
 * of its size (a reply header and a row) back, both sides blocking in poll
 * (or, with SPIN_US, first polling the socket without sleeping for up to
 * that long, as the client library and the service do by default). The part of the bare exchange
 * that no code of the system can remove.
 *
 * Usage: bench_pingpong ROUNDS [SPIN_US]
 * Prints: rounds=<n> median_us=<m> p90_us=<p>
 */
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "bench_time.h"
#include "bootvar_records.h"
#include "msg_frame.h"

#define REQ_LEN ((ssize_t)(MSG_REQ_HEADER_LEN + sizeof(oeConfigEntry)))
#define REP_LEN ((ssize_t)(MSG_REP_HEADER_LEN + sizeof(oeConfigEntry)))

static double spin_us = 0;

/* Reads exactly n bytes, spinning first for up to spin_us, then waiting in
 * poll; -1 at the end of the stream. */
static int read_all(int fd, char *buf, size_t n) {
    size_t got = 0;
    double end = spin_us > 0 ? now_us() + spin_us : 0;
    while (got < n) {
        struct pollfd p = {fd, POLLIN, 0};
        ssize_t r = recv(fd, buf + got, n - got, MSG_DONTWAIT);
        if (r > 0) {
            got += (size_t)r;
            continue;
        }
        if (r == 0) return -1;
        if (end > 0 && now_us() < end) continue;
        end = 0;
        if (poll(&p, 1, 5000) <= 0) return -1;
    }
    return 0;
}

int main(int argc, char **argv) {
    int rounds = argc > 1 ? atoi(argv[1]) : 20000;
    int sv[2], i;
    char buf[REQ_LEN] = {0};
    double *t;
    pid_t child;
    if (argc > 2) spin_us = atof(argv[2]);
    if (rounds <= 0 || socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 2;
    t = calloc((size_t)rounds, sizeof *t);
    if (!t) return 1;
    child = fork();
    if (child < 0) return 1;
    if (child == 0) {
        char in[REQ_LEN];
        close(sv[0]);
        while (read_all(sv[1], in, REQ_LEN) == 0)
            if (send(sv[1], in, REP_LEN, MSG_NOSIGNAL) != REP_LEN) break;
        _exit(0);
    }
    close(sv[1]);
    for (i = -200; i < rounds; i++) {
        double t0 = now_us();
        if (send(sv[0], buf, REQ_LEN, MSG_NOSIGNAL) != REQ_LEN ||
            read_all(sv[0], buf, REP_LEN) != 0)
            return 1;
        if (i >= 0) t[i] = now_us() - t0;
    }
    close(sv[0]);
    waitpid(child, NULL, 0);
    sort_samples(t, (size_t)rounds);
    printf("rounds=%d median_us=%.2f p90_us=%.2f\n", rounds, t[rounds / 2], t[rounds * 9 / 10]);
    free(t);
    return 0;
}
