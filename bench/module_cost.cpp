/*
 * How many instructions the module itself spends on a get and on a set,
 * outside the exchange. This host dlopens the real libbootvarsnmp.so (so the
 * loader runs its load hook) in the module host of tests/support/module_host,
 * whose doubles stand in for the agent's registry and calls and answer
 * msg_transact from an in-memory table; the trace facility and the
 * result texts are the real platform libraries, as in the agent. Run under
 *   valgrind --tool=callgrind --collect-atstart=no
 * each measured loop is collected on its own and dumped under its name; the
 * inclusive cost of the host's doubles in each dump (msg_transact, the
 * agent's calls) is what to subtract.
 * Outside valgrind the client requests do nothing and the host only checks
 * that the calls succeed.
 *
 * Usage: bench_module_cost PATH/libbootvarsnmp.so [ITERATIONS]
 */
#include <valgrind/callgrind.h>

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "module_host.h"

namespace {

constexpr unsigned kRows = 10000;
constexpr unsigned kColumnLen = 13;

// The table the in-memory service answers from: rows 1..kRows, each with
// the same two lists; an update is accepted and changes nothing.
std::vector<oeConfigEntry> make_rows() {
    std::vector<oeConfigEntry> rows(kRows);
    for (unsigned i = 0; i < kRows; i++) {
        memset(&rows[i], 0, sizeof rows[i]);
        rows[i].index = i + 1;
        snprintf(rows[i].bootimage, sizeof rows[i].bootimage, "bootflash:/sys-image-1.bin");
        snprintf(rows[i].kickstart, sizeof rows[i].kickstart, "bootflash:/ks-image-1.bin");
    }
    return rows;
}

// The agent hands a find-variable function a struct variable built from the
// registered row, its name extended to the full column identifier.
bool make_variable(unsigned magic, struct variable &out) {
    if (dbl::st.n_regs == 0 || dbl::st.regs[0].varsize != sizeof(struct variable4)) return false;
    const auto *vars = static_cast<const struct variable4 *>(dbl::st.regs[0].vars);
    for (size_t i = 0; i < dbl::st.regs[0].numvars; i++) {
        if (vars[i].magic != magic) continue;
        out = dbl::agent_variable(vars[i]);
        return out.namelen == kColumnLen;
    }
    return false;
}

using SetFn = int (*)(int, u_char *, u_char, size_t, u_char *, oid *, size_t);

// The name of row idx in column v, as the agent hands it over; its length.
size_t instance_name(const struct variable &v, unsigned idx, oid *name) {
    memcpy(name, v.name, kColumnLen * sizeof(oid));
    name[kColumnLen] = idx;
    return kColumnLen + 1;
}

// One get-next step of a walk of column 4, as the agent makes it.
bool one_getnext(struct variable &v, unsigned idx) {
    oid name[MAX_OID_LEN];
    size_t len = instance_name(v, idx, name), vlen = 0;
    WriteMethod *wm = nullptr;
    u_char *val = v.findVar(&v, name, &len, 0, &vlen, &wm);
    return val && len == kColumnLen + 1 && name[kColumnLen] == idx + 1;
}

bool one_get(struct variable &v, unsigned idx) {
    oid name[MAX_OID_LEN];
    size_t len = instance_name(v, idx, name), vlen = 0;
    WriteMethod *wm = nullptr;
    return v.findVar(&v, name, &len, 1, &vlen, &wm) != nullptr && vlen > 0;
}

// One varbind of a set request, every phase the agent runs for it.
bool one_set(struct variable &v, unsigned idx, u_char *value, size_t vlen) {
    oid name[MAX_OID_LEN];
    size_t len = instance_name(v, idx, name), cur_len = 0;
    WriteMethod *wm = nullptr;
    v.findVar(&v, name, &len, 1, &cur_len, &wm);
    if (!wm) return false;
    auto set = reinterpret_cast<SetFn>(wm);
    static constexpr int kPhases[] = {RESERVE1, RESERVE2, ACTION, COMMIT};
    for (int action : kPhases) {
        if (set(action, value, ASN_OCTET_STR, vlen, nullptr, name, len) != SNMP_ERR_NOERROR)
            return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: bench_module_cost PATH/libbootvarsnmp.so [ITERATIONS]\n");
        return 2;
    }
    const unsigned iters = argc > 2 ? static_cast<unsigned>(atoi(argv[2])) : 1000;
    if (iters == 0 || iters >= kRows) {
        fprintf(stderr, "bench_module_cost: ITERATIONS must be 1..%u\n", kRows - 1);
        return 2;
    }
    const std::vector<oeConfigEntry> rows = make_rows();
    dbl::Service service;
    service.configs = rows.data();
    service.n_configs = rows.size();
    service.accept_sets = true;
    dbl::reset();
    dbl::st.service = &service;

    void *lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "bench_module_cost: %s\n", dlerror());
        return 1;
    }
    struct variable col4;
    if (!make_variable(11, col4)) {
        fprintf(stderr, "bench_module_cost: the module registered no column with magic 11\n");
        return 1;
    }
    u_char value[] = "bootflash:/ks-bench.bin";
    const size_t vlen = sizeof value - 1;

    // Warm up: the first calls resolve symbols lazily and read settings.
    bool ok = true;
    for (unsigned i = 1; i < 50; i++) {
        ok = ok && one_getnext(col4, i) && one_get(col4, i) && one_set(col4, i, value, vlen);
    }
    if (!ok) {
        fprintf(stderr, "bench_module_cost: a warm-up call failed\n");
        return 1;
    }

    // Each kind of call is collected and dumped on its own; returns the
    // exchanges it made.
    auto measure = [&](const char *dump, auto call) {
        size_t before = dbl::st.n_transacts;
        CALLGRIND_TOGGLE_COLLECT;
        for (unsigned i = 1; i <= iters; i++) ok = call(i) && ok;
        CALLGRIND_TOGGLE_COLLECT;
        CALLGRIND_DUMP_STATS_AT(dump);
        return dbl::st.n_transacts - before;
    };
    CALLGRIND_ZERO_STATS;
    size_t ex_getnext = measure("getnext", [&](unsigned i) { return one_getnext(col4, i); });
    size_t ex_get = measure("get", [&](unsigned i) { return one_get(col4, i); });
    size_t ex_set = measure("set", [&](unsigned i) { return one_set(col4, i, value, vlen); });

    dlclose(lib);
    ok = ok && dbl::st.n_violations == 0;
    printf("iterations=%u exchanges_per_getnext=%.2f exchanges_per_get=%.2f "
           "exchanges_per_set=%.2f ok=%d\n",
           iters, double(ex_getnext) / iters, double(ex_get) / iters, double(ex_set) / iters,
           ok ? 1 : 0);
    return ok ? 0 : 1;
}
