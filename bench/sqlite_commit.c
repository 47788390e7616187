/*
 * The smallest durable SQLite commit: one transaction that rewrites one
 * small row, in a WAL database with full synchronous commits (the service's
 * settings), on the file system given. This is the floor for a durable set.
 *
 * Usage: bench_sqlite_commit DIR [COMMITS]
 * Prints: commits=<n> median_us=<m> p90_us=<p> min_us=<x>
 */
#include <sqlite3.h>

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

static int exec(sqlite3 *db, const char *sql) {
    char *err = NULL;
    if (sqlite3_exec(db, sql, NULL, NULL, &err) != SQLITE_OK) {
        fprintf(stderr, "bench_sqlite_commit: %s: %s\n", sql, err ? err : "?");
        sqlite3_free(err);
        return -1;
    }
    return 0;
}

int main(int argc, char **argv) {
    char path[4096];
    sqlite3 *db;
    sqlite3_stmt *st;
    int n = argc > 2 ? atoi(argv[2]) : 500;
    double *t;
    int i;
    if (argc < 2 || n <= 0) {
        fprintf(stderr, "usage: bench_sqlite_commit DIR [COMMITS]\n");
        return 2;
    }
    if (snprintf(path, sizeof path, "%s/commit-bench.db", argv[1]) >= (int)sizeof path) return 2;
    remove(path);
    if (sqlite3_open(path, &db) != SQLITE_OK) {
        fprintf(stderr, "bench_sqlite_commit: cannot open %s\n", path);
        return 1;
    }
    if (exec(db, "PRAGMA journal_mode=WAL") || exec(db, "PRAGMA synchronous=FULL") ||
        exec(db, "CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT)") ||
        exec(db, "INSERT INTO t VALUES(1, 'x')"))
        return 1;
    if (sqlite3_prepare_v2(db, "UPDATE t SET v=?1 WHERE k=1", -1, &st, NULL) != SQLITE_OK) return 1;
    t = calloc((size_t)n, sizeof *t);
    if (!t) return 1;
    for (i = -20; i < n; i++) { /* the first commits warm the WAL file up */
        char val[32];
        double t0 = now_us();
        snprintf(val, sizeof val, "v%d", i);
        if (exec(db, "BEGIN IMMEDIATE")) return 1;
        sqlite3_bind_text(st, 1, val, -1, SQLITE_TRANSIENT);
        if (sqlite3_step(st) != SQLITE_DONE) return 1;
        sqlite3_reset(st);
        if (exec(db, "COMMIT")) return 1;
        if (i >= 0) t[i] = now_us() - t0;
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    remove(path);
    {
        char aux[4200];
        snprintf(aux, sizeof aux, "%s-wal", path); remove(aux);
        snprintf(aux, sizeof aux, "%s-shm", path); remove(aux);
    }
    qsort(t, (size_t)n, sizeof *t, cmp_double);
    printf("commits=%d median_us=%.1f p90_us=%.1f min_us=%.1f\n", n, t[n / 2], t[n * 9 / 10], t[0]);
    free(t);
    return 0;
}
