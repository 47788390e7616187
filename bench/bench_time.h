/*
 * Timing helpers shared by the bench programs: a monotonic clock in
 * microseconds and the sort of a sample before its quantiles are read.
 */
#ifndef BENCH_TIME_H
#define BENCH_TIME_H

#include <stdlib.h>
#include <time.h>

static inline double now_us(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

static inline int cmp_double(const void *a, const void *b) {
    double x = *(const double *)a, y = *(const double *)b;
    return (x > y) - (x < y);
}

/* Sorts the n samples of t in place, ready for t[n / 2] and t[n * 9 / 10]. */
static inline void sort_samples(double *t, size_t n) { qsort(t, n, sizeof *t, cmp_double); }

#endif
