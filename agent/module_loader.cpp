#include "module_loader.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>

#include "request_context.h"
#include "state_dir_check.h"

namespace bootvar_agent {
namespace {

/* The module being loaded right now; registrations seen meanwhile are its. */
LoadedModule *g_loading = nullptr;

int on_register(int /*major*/, int /*minor*/, void *serverarg, void * /*clientarg*/) {
    if (g_loading == nullptr || serverarg == nullptr) return SNMPERR_SUCCESS;
    auto *parms = static_cast<struct register_parameters *>(serverarg);
    g_loading->registrations++;
    if (!request_context_inject(parms->reginfo, g_loading))
        snmp_log(LOG_WARNING, "bootvar-agent: %s: a registration has no request context\n",
                 g_loading->path.c_str());
    return SNMPERR_SUCCESS;
}

struct Leftover {
    std::vector<oid> name;
    int priority;
    int range_subid;
    oid range_ubound;
};

/* Registrations in the default context whose chain carries `tag`. */
std::vector<Leftover> find_leftovers(const void *tag) {
    std::vector<Leftover> found;
    for (netsnmp_subtree *s = netsnmp_subtree_find_first(""); s != nullptr; s = s->next) {
        for (netsnmp_subtree *c = s; c != nullptr; c = c->children) {
            if (request_context_tag(c->reginfo) != tag || c->name_a == nullptr) continue;
            Leftover l{std::vector<oid>(c->name_a, c->name_a + c->namelen), c->priority,
                       c->range_subid, c->range_ubound};
            /* A split registration shows up once per slice; remove it once. */
            bool dup = std::any_of(found.begin(), found.end(), [&](const Leftover &o) {
                return o.name == l.name && o.priority == l.priority;
            });
            if (!dup) found.push_back(std::move(l));
        }
    }
    return found;
}

}  // namespace

void ModuleLoader::install_callbacks() {
    snmp_register_callback(SNMP_CALLBACK_APPLICATION, SNMPD_CALLBACK_REGISTER_OID, on_register,
                           nullptr);
}

bool ModuleLoader::load(const std::string &path) {
    /* Loading runs the file's code as this agent (often root): only a file
     * no one else could have written or swapped. A bare name is left to the
     * loader's search of the system's library directories. */
    char why[PATH_MAX + 160];
    if (path.find('/') != std::string::npos &&
        !msgframe::check_trusted_file(path.c_str(), why, sizeof why)) {
        snmp_log(LOG_ERR, "bootvar-agent: refusing module %s: %s\n", path.c_str(), why);
        return false;
    }
    auto m = std::make_unique<LoadedModule>();
    m->path = path;
    g_loading = m.get();
    dlerror();
    m->handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    g_loading = nullptr;
    if (m->handle == nullptr) {
        const char *err = dlerror();
        snmp_log(LOG_ERR, "bootvar-agent: cannot load module %s: %s\n", path.c_str(),
                 err ? err : "unknown error");
        /* A load that failed after registering something must not leave it. */
        for (const Leftover &l : find_leftovers(m.get())) {
            std::vector<oid> name = l.name;
            unregister_mib_context(name.data(), name.size(), l.priority, l.range_subid,
                                   l.range_ubound, "");
        }
        return false;
    }
    /* The same library named twice is one mapping: a second entry would
     * unload it early and take the first one's registrations for leftovers. */
    for (const auto &other : modules_) {
        if (other->handle == m->handle) {
            snmp_log(LOG_WARNING, "bootvar-agent: module %s is already loaded\n", path.c_str());
            dlclose(m->handle);
            return false;
        }
    }
    /* The message-service library keeps the reply queue; it may have been
     * loaded afresh with the module, so set it after every load. */
    if (void *q = dlsym(m->handle, "agent_reply_queue")) *static_cast<uint32_t *>(q) = reply_queue_;
    snmp_log(LOG_INFO, "bootvar-agent: loaded module %s (%d registrations)\n", path.c_str(),
             m->registrations);
    modules_.push_back(std::move(m));
    return true;
}

int ModuleLoader::unload(LoadedModule &m) {
    if (m.handle != nullptr) {
        dlclose(m.handle);
        m.handle = nullptr;
        /* A library that stays mapped has not run its unload hook. */
        if (void *still = dlopen(m.path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD)) {
            snmp_log(LOG_WARNING, "bootvar-agent: module %s is still mapped after unload\n",
                     m.path.c_str());
            dlclose(still);
        }
    }
    std::vector<Leftover> left = find_leftovers(&m);
    for (Leftover &l : left) {
        char buf[512];
        snprint_objid(buf, sizeof buf, l.name.data(), l.name.size());
        snmp_log(LOG_ERR, "bootvar-agent: module %s left registration %s behind; removing it\n",
                 m.path.c_str(), buf);
        unregister_mib_context(l.name.data(), l.name.size(), l.priority, l.range_subid,
                               l.range_ubound, "");
    }
    snmp_log(LOG_INFO, "bootvar-agent: unloaded module %s\n", m.path.c_str());
    return static_cast<int>(left.size());
}

int ModuleLoader::unload_all() {
    int left = 0;
    while (!modules_.empty()) {
        left += unload(*modules_.back());
        modules_.pop_back();
    }
    return left;
}

}  // namespace bootvar_agent
