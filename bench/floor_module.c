/*
 * The floor: a bench-only old-style module that serves the configuration
 * table's shape (columns 1.2.1.1 to 1.2.1.4 under the same root, octet
 * strings, one row per index) from a static array in the agent's own
 * memory. Loaded into bootvar-agent instead of the real module, a walk of it
 * costs what the agent costs per varbind and nothing else; the difference to
 * a walk of the real module is the exchange with the service and its store.
 *
 * Rows come from the file named by BENCH_FLOOR_ROWS_FILE, lines
 * INDEX<TAB>SYSTEM<TAB>KICKSTART sorted by index, the same file the benchmark
 * loads into the service. It is read once at load.
 */
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define FLOOR_MAX_ROWS 20000
#define FLOOR_LIST_LEN 256

struct floor_row {
    unsigned long index;
    char bootimage[FLOOR_LIST_LEN];
    char kickstart[FLOOR_LIST_LEN];
};

static struct floor_row floor_rows[FLOOR_MAX_ROWS];
static size_t floor_nrows;
static const char floor_empty[1] = "";

static oid floor_root[] = {1, 3, 6, 1, 4, 1, 32473, 9, 195};
#define FLOOR_ROOT_LEN 9
#define FLOOR_COLUMN_LEN 13

static u_char *floor_find(struct variable *vp, oid *name, size_t *length, int exact,
                          size_t *var_len, WriteMethod **write_method);

static struct variable4 floor_variables[] = {
    {1, ASN_OCTET_STR, NETSNMP_OLDAPI_RONLY, floor_find, 4, {1, 2, 1, 1}},
    {2, ASN_OCTET_STR, NETSNMP_OLDAPI_RONLY, floor_find, 4, {1, 2, 1, 2}},
    {3, ASN_OCTET_STR, NETSNMP_OLDAPI_RONLY, floor_find, 4, {1, 2, 1, 3}},
    {4, ASN_OCTET_STR, NETSNMP_OLDAPI_RONLY, floor_find, 4, {1, 2, 1, 4}},
};
#define FLOOR_NVARS (sizeof floor_variables / sizeof floor_variables[0])

/* Copies src up to a tab or the end of the line into a list, bounded. */
static const char *take_field(const char *src, char *dst, size_t cap) {
    size_t n = 0;
    while (*src && *src != '\t' && *src != '\n' && *src != '\r') {
        if (n + 1 < cap) dst[n++] = *src;
        src++;
    }
    dst[n] = '\0';
    return *src == '\t' ? src + 1 : src;
}

static void floor_load(void) {
    const char *path = getenv("BENCH_FLOOR_ROWS_FILE");
    FILE *f;
    char line[1024];
    floor_nrows = 0;
    if (!path || !(f = fopen(path, "r"))) {
        fprintf(stderr, "benchfloor: no rows (BENCH_FLOOR_ROWS_FILE unset or unreadable)\n");
        return;
    }
    while (floor_nrows < FLOOR_MAX_ROWS && fgets(line, sizeof line, f)) {
        char *end;
        unsigned long idx = strtoul(line, &end, 10);
        struct floor_row *r;
        if (end == line || *end != '\t') continue;
        /* Keep the array sorted: the lookup below bisects it. */
        if (floor_nrows && idx <= floor_rows[floor_nrows - 1].index) continue;
        r = &floor_rows[floor_nrows++];
        r->index = idx;
        end = (char *)take_field(end + 1, r->bootimage, sizeof r->bootimage);
        take_field(end, r->kickstart, sizeof r->kickstart);
    }
    fclose(f);
}

/* First row whose index is >= idx (exact) or > idx (next); NULL past the end. */
static struct floor_row *floor_lookup(unsigned long idx, int exact) {
    size_t lo = 0, hi = floor_nrows;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (exact ? floor_rows[mid].index < idx : floor_rows[mid].index <= idx)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo == floor_nrows) return NULL;
    if (exact && floor_rows[lo].index != idx) return NULL;
    return &floor_rows[lo];
}

static u_char *floor_find(struct variable *vp, oid *name, size_t *length, int exact,
                          size_t *var_len, WriteMethod **write_method) {
    unsigned long idx = 0;
    struct floor_row *r;
    (void)write_method;
    if (vp->namelen != FLOOR_COLUMN_LEN) return NULL;
    if (*length > FLOOR_COLUMN_LEN) {
        if (exact && *length > FLOOR_COLUMN_LEN + 1) return NULL;
        if (snmp_oid_compare(name, FLOOR_COLUMN_LEN, vp->name, FLOOR_COLUMN_LEN) == 0)
            idx = name[FLOOR_COLUMN_LEN];
    } else if (exact) {
        return NULL;
    }
    r = floor_lookup(idx, exact);
    if (!r) return NULL;
    memcpy(name, vp->name, FLOOR_COLUMN_LEN * sizeof(oid));
    name[FLOOR_COLUMN_LEN] = r->index;
    *length = FLOOR_COLUMN_LEN + 1;
    switch (vp->magic) {
    case 3: *var_len = strnlen(r->bootimage, sizeof r->bootimage); return (u_char *)r->bootimage;
    case 4: *var_len = strnlen(r->kickstart, sizeof r->kickstart); return (u_char *)r->kickstart;
    default: *var_len = 0; return (u_char *)floor_empty;
    }
}

__attribute__((constructor)) static void floor_init(void) {
    floor_load();
    if (register_mib("benchfloor", (struct variable *)floor_variables, sizeof(struct variable4),
                     FLOOR_NVARS, floor_root, FLOOR_ROOT_LEN) != MIB_REGISTERED_OK)
        fprintf(stderr, "benchfloor: registration failed\n");
}

/* Each row of the table was registered under its full column identifier;
 * release exactly those, so nothing points into this library once it is
 * unloaded. */
__attribute__((destructor)) static void floor_fini(void) {
    size_t i;
    for (i = 0; i < FLOOR_NVARS; i++) {
        oid col[FLOOR_COLUMN_LEN];
        memcpy(col, floor_root, sizeof floor_root);
        memcpy(col + FLOOR_ROOT_LEN, floor_variables[i].name, 4 * sizeof(oid));
        unregister_mib(col, FLOOR_COLUMN_LEN);
    }
}
