/*
 * The smallest durable SQLite commit: one transaction that rewrites one
 * small row, in a WAL database with full synchronous commits (the service's
 * settings), on the file system given. This is the floor for a durable set.
 * The statements are prepared once; only the commit's own work is timed.
 *
 * Usage: bench_sqlite_commit DIR [COMMITS]
 * Prints: commits=<n> median_us=<m> p90_us=<p> min_us=<x>
 */
#include <sqlite3.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "bench_time.h"

static int exec(sqlite3 *db, const char *sql) {
    char *err = NULL;
    if (sqlite3_exec(db, sql, NULL, NULL, &err) != SQLITE_OK) {
        fprintf(stderr, "bench_sqlite_commit: %s: %s\n", sql, err ? err : "?");
        sqlite3_free(err);
        return -1;
    }
    return 0;
}

/* One durable transaction rewriting the row; 0 on success. */
static int commit_one(sqlite3_stmt *begin, sqlite3_stmt *upd, sqlite3_stmt *commit, int serial) {
    char val[32];
    int ok;
    snprintf(val, sizeof val, "v%d", serial);
    ok = sqlite3_step(begin) == SQLITE_DONE;
    sqlite3_reset(begin);
    sqlite3_bind_text(upd, 1, val, -1, SQLITE_TRANSIENT);
    ok = ok && sqlite3_step(upd) == SQLITE_DONE;
    sqlite3_reset(upd);
    ok = ok && sqlite3_step(commit) == SQLITE_DONE;
    sqlite3_reset(commit);
    return ok ? 0 : -1;
}

int main(int argc, char **argv) {
    char path[4096];
    sqlite3 *db;
    sqlite3_stmt *begin, *upd, *commit;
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
    if (sqlite3_prepare_v2(db, "BEGIN IMMEDIATE", -1, &begin, NULL) != SQLITE_OK ||
        sqlite3_prepare_v2(db, "UPDATE t SET v=?1 WHERE k=1", -1, &upd, NULL) != SQLITE_OK ||
        sqlite3_prepare_v2(db, "COMMIT", -1, &commit, NULL) != SQLITE_OK)
        return 1;
    t = calloc((size_t)n, sizeof *t);
    if (!t) return 1;
    /* Steady state, as in a service that has run for a while: commits that
     * overwrite WAL frames already on disk, not ones that grow the file
     * (growing makes every sync also commit the file's new size). Fill the
     * WAL as far as the measured commits will reach, then restart it. */
    for (i = 0; i < n + 20; i++)
        if (commit_one(begin, upd, commit, i)) return 1;
    if (exec(db, "PRAGMA wal_checkpoint(RESTART)")) return 1;
    for (i = -5; i < n; i++) {
        double t0 = now_us();
        if (commit_one(begin, upd, commit, i)) return 1;
        if (i >= 0) t[i] = now_us() - t0;
    }
    sqlite3_finalize(begin);
    sqlite3_finalize(upd);
    sqlite3_finalize(commit);
    sqlite3_close(db);
    remove(path);
    {
        char aux[4200];
        snprintf(aux, sizeof aux, "%s-wal", path);
        remove(aux);
        snprintf(aux, sizeof aux, "%s-shm", path);
        remove(aux);
    }
    sort_samples(t, (size_t)n);
    printf("commits=%d median_us=%.1f p90_us=%.1f min_us=%.1f\n", n, t[n / 2], t[n * 9 / 10], t[0]);
    free(t);
    return 0;
}
