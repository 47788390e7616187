#include "module_loader.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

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

/*
 * Loading runs the file's code as this agent (often root): only a file no
 * one else could have written. The file is opened once, the descriptor is
 * checked and dlopen is given that descriptor (/proc/self/fd/N), so the
 * file loaded is the file checked even if its name is swapped meanwhile.
 * The descriptor stays open while the module is loaded: glibc knows the
 * module by that name, which must not come to mean another file. A bare
 * name is left to the loader's search of the system's library directories.
 */
bool ModuleLoader::open_checked(LoadedModule &m) {
    if (m.path.find('/') == std::string::npos) {
        m.load_name = m.path;
        return true;
    }
    char why[PATH_MAX + 160];
    m.fd = msgframe::open_trusted_file(m.path.c_str(), why, sizeof why);
    if (m.fd < 0) {
        snmp_log(LOG_ERR, "bootvar-agent: refusing module %s: %s\n", m.path.c_str(), why);
        return false;
    }
    char name[32];
    msgframe::fd_path(m.fd, name);
    m.load_name = name;
    return true;
}

/* What the log names as the loaded file: where the checked descriptor's file
 * is now, and its inode, since the configured name may meanwhile be another. */
static std::string loaded_file(const LoadedModule &m) {
    if (m.fd < 0) return m.path;
    char now[PATH_MAX] = "";
    ssize_t n = readlink(m.load_name.c_str(), now, sizeof now - 1);
    now[n > 0 ? n : 0] = '\0';
    struct stat64 st;
    if (fstat64(m.fd, &st) != 0) return now;
    char id[64];
    snprintf(id, sizeof id, ", inode %llu", static_cast<unsigned long long>(st.st_ino));
    return std::string(now) + id;
}

bool ModuleLoader::load(const std::string &path) {
    auto m = std::make_unique<LoadedModule>();
    m->path = path;
    if (!open_checked(*m)) return false;
    g_loading = m.get();
    dlerror();
    m->handle = dlopen(m->load_name.c_str(), RTLD_NOW | RTLD_LOCAL);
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
        if (m->fd >= 0) close(m->fd);
        return false;
    }
    /* The same library named twice is one mapping: a second entry would
     * unload it early and take the first one's registrations for leftovers. */
    for (const auto &other : modules_) {
        if (other->handle == m->handle) {
            snmp_log(LOG_WARNING, "bootvar-agent: module %s is already loaded\n", path.c_str());
            dlclose(m->handle);
            if (m->fd >= 0) close(m->fd);
            return false;
        }
    }
    /* The message-service library keeps the reply queue; it may have been
     * loaded afresh with the module, so set it after every load. */
    if (void *q = dlsym(m->handle, "agent_reply_queue")) *static_cast<uint32_t *>(q) = reply_queue_;
    snmp_log(LOG_INFO, "bootvar-agent: loaded module %s (file %s; %d registrations)\n",
             path.c_str(), loaded_file(*m).c_str(), m->registrations);
    modules_.push_back(std::move(m));
    return true;
}

int ModuleLoader::unload(LoadedModule &m) {
    if (m.handle != nullptr) {
        dlclose(m.handle);
        m.handle = nullptr;
        /* A library that stays mapped has not run its unload hook. */
        if (void *still = dlopen(m.load_name.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD)) {
            snmp_log(LOG_WARNING, "bootvar-agent: module %s is still mapped after unload\n",
                     m.path.c_str());
            dlclose(still);
            m.fd = -1; /* kept open: its number still names that mapping */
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
    if (m.fd >= 0) close(m.fd);
    m.fd = -1;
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
