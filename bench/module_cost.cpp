/*
 * How many instructions the module itself spends on a get and on a set,
 * outside the exchange. This host dlopens the real libbootvarsnmp.so (so the
 * loader runs its load hook), stands in for the agent's registry and calls,
 * and answers msg_transact from memory. Run under
 *   valgrind --tool=callgrind --collect-atstart=no
 * each measured loop is collected on its own and dumped under its name; the
 * inclusive cost of the msg_transact double in each dump is what to subtract.
 * Outside valgrind the client requests do nothing and the host only checks
 * that the calls succeed.
 *
 * Usage: bench_module_cost PATH/libbootvarsnmp.so [ITERATIONS]
 */
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

#include <valgrind/callgrind.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform/agent_calls.h"
#include "bootvar_records.h"
#include "platform/msg_service.h"

namespace {

constexpr unsigned kRows = 10000;
constexpr unsigned kColumnLen = 13;
constexpr oid kRoot[] = {1, 3, 6, 1, 4, 1, 32473, 9, 195};

// What the module registered: its variable table, as the agent keeps it.
const struct variable4 *g_vars;
size_t g_nvars;

unsigned g_exchanges;
oeConfigEntry g_row;  // the reply template, network order but for the index

void make_row() {
    memset(&g_row, 0, sizeof g_row);
    snprintf(g_row.bootimage, sizeof g_row.bootimage, "bootflash:/sys-image-1.bin");
    snprintf(g_row.kickstart, sizeof g_row.kickstart, "bootflash:/ks-image-1.bin");
}

// The agent hands a find-variable function a struct variable built from the
// registered row, its name extended to the full column identifier.
bool make_variable(unsigned magic, struct variable &out) {
    for (size_t i = 0; i < g_nvars; i++) {
        const struct variable4 &v = g_vars[i];
        if (v.magic != magic) continue;
        memset(&out, 0, sizeof out);
        out.magic = v.magic;
        out.type = v.type;
        out.acl = v.acl;
        out.findVar = v.findVar;
        memcpy(out.name, kRoot, sizeof kRoot);
        memcpy(out.name + 9, v.name, v.namelen * sizeof(oid));
        out.namelen = static_cast<u_char>(9 + v.namelen);
        return out.namelen == kColumnLen;
    }
    return false;
}

}  // namespace

extern "C" {

// The agent's registry, as far as the module's load and unload hooks use it.
int register_mib(const char *, const struct variable *vars, size_t varsize, size_t numvars,
                 const oid *, size_t) {
    if (varsize != sizeof(struct variable4)) return MIB_REGISTRATION_FAILED;
    g_vars = reinterpret_cast<const struct variable4 *>(vars);
    g_nvars = numvars;
    return MIB_REGISTERED_OK;
}
int unregister_mib(oid *, size_t) { return MIB_UNREGISTERED_OK; }

// The agent's calls.
uint32_t agent_session_id(int) { return 1; }
const char *agent_user_name(int) { return "bench"; }
void agent_log_error(const agentErrorRecord *) {}

// The exchange, answered from memory: a read gets the requested row (or the
// next one), an update is accepted.
int32_t msg_transact(uint32_t opcode, uint32_t req_type, const void *request, void **reply,
                     uint32_t *length, const char *, uint32_t, uint32_t, uint32_t, uint32_t) {
    g_exchanges++;
    if (opcode != RQX_OPC_BOOTVAR_CONFIG || !request || !length) return -1;
    if (req_type == SET_REQ) {
        if (reply) *reply = nullptr;
        return 0;
    }
    uint32_t idx = ntohl(static_cast<const oeConfigEntry *>(request)->index);
    if (req_type == GETNEXT_REQ) idx++;
    if (idx == 0 || idx > kRows) idx = BOOTVAR_INDEX_SENTINEL;
    if (!reply) return 0;
    auto *r = static_cast<oeConfigEntry *>(malloc(sizeof(oeConfigEntry)));
    if (!r) return -1;
    memcpy(r, &g_row, sizeof g_row);
    r->index = htonl(idx);
    *reply = r;
    *length = sizeof *r;
    return idx == BOOTVAR_INDEX_SENTINEL ? 0x40450003 : 0;
}

}  // extern "C"

namespace {

using SetFn = int (*)(int, u_char *, u_char, size_t, u_char *, oid *, size_t);

// One get-next step of a walk of column 4, as the agent makes it.
bool one_getnext(struct variable &v, unsigned idx) {
    oid name[MAX_OID_LEN];
    memcpy(name, v.name, kColumnLen * sizeof(oid));
    name[kColumnLen] = idx;
    size_t len = kColumnLen + 1, vlen = 0;
    WriteMethod *wm = nullptr;
    u_char *val = v.findVar(&v, name, &len, 0, &vlen, &wm);
    return val && len == kColumnLen + 1 && name[kColumnLen] == idx + 1;
}

bool one_get(struct variable &v, unsigned idx) {
    oid name[MAX_OID_LEN];
    memcpy(name, v.name, kColumnLen * sizeof(oid));
    name[kColumnLen] = idx;
    size_t len = kColumnLen + 1, vlen = 0;
    WriteMethod *wm = nullptr;
    return v.findVar(&v, name, &len, 1, &vlen, &wm) != nullptr && vlen > 0;
}

// One varbind of a set request, every phase the agent runs for it.
bool one_set(struct variable &v, unsigned idx, u_char *value, size_t vlen) {
    oid name[MAX_OID_LEN];
    memcpy(name, v.name, kColumnLen * sizeof(oid));
    name[kColumnLen] = idx;
    size_t len = kColumnLen + 1, cur_len = 0;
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
    make_row();
    void *lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "bench_module_cost: %s\n", dlerror());
        return 1;
    }
    struct variable col4;
    if (!g_vars || !make_variable(11, col4)) {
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
        unsigned before = g_exchanges;
        CALLGRIND_TOGGLE_COLLECT;
        for (unsigned i = 1; i <= iters; i++) ok = call(i) && ok;
        CALLGRIND_TOGGLE_COLLECT;
        CALLGRIND_DUMP_STATS_AT(dump);
        return g_exchanges - before;
    };
    CALLGRIND_ZERO_STATS;
    unsigned ex_getnext = measure("getnext", [&](unsigned i) { return one_getnext(col4, i); });
    unsigned ex_get = measure("get", [&](unsigned i) { return one_get(col4, i); });
    unsigned ex_set = measure("set", [&](unsigned i) { return one_set(col4, i, value, vlen); });

    dlclose(lib);
    printf("iterations=%u exchanges_per_getnext=%.2f exchanges_per_get=%.2f "
           "exchanges_per_set=%.2f ok=%d\n",
           iters, double(ex_getnext) / iters, double(ex_get) / iters, double(ex_set) / iters,
           ok ? 1 : 0);
    return ok ? 0 : 1;
}
