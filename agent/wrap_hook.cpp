/*
 * The agent's own hosts_ctl. Net-SNMP's agent library calls hosts_ctl for
 * every packet it receives; this executable comes first in the symbol
 * lookup order, so that call lands here, and the cache (wrap_cache.h)
 * answers it or passes it on to libwrap's hosts_ctl, found as the next
 * definition after this one. BOOTVAR_WRAP_CACHE=0 passes every call on
 * (protocol/settings.h; the agent refuses a bad value at its start).
 */
#include "settings.h"
#include "wrap_cache.h"

#include <dlfcn.h>
#include <tcpd.h>

namespace {

using RealFn = bootvar_agent::WrapCache::RealFn;

RealFn real_hosts_ctl() {
    static RealFn real = reinterpret_cast<RealFn>(dlsym(RTLD_NEXT, "hosts_ctl"));
    return real;
}

bool cache_on() {
    static const bool on = bvsettings::or_default(bvsettings::WRAP_CACHE, "bootvar-agent") != 0;
    return on;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int hosts_ctl(char *daemon, char *name,
                                                                char *addr, char *user) {
    RealFn real = real_hosts_ctl();
    if (!real) return 0; /* no libwrap to ask: refuse, as a failed check would */
    /* Verbose matching logs every match: only libwrap itself can do that. */
    if (!cache_on() || hosts_access_verbose != 0) return real(daemon, name, addr, user);
    static bootvar_agent::WrapCache cache;
    return cache.check(hosts_allow_table, hosts_deny_table, daemon, name, addr, user, real);
}
