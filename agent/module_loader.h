/*
 * Loading and unloading MIB modules with dlopen/dlclose. A module registers
 * itself from its own load hook and unregisters from its unload hook; the
 * host never calls into it. What the host adds: every registration made
 * during a load is tagged (and given the request-context handler), and after
 * an unload the host checks that the module left nothing behind.
 */
#ifndef BOOTVAR_AGENT_MODULE_LOADER_H
#define BOOTVAR_AGENT_MODULE_LOADER_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace bootvar_agent {

struct LoadedModule {
    std::string path;      /* as configured, for the log */
    std::string load_name; /* what dlopen was given: /proc/self/fd/N, or a bare name */
    int fd = -1;           /* the checked file, open while it is loaded (its N) */
    void *handle = nullptr;
    int registrations = 0; /* registrations seen during its last load */
};

class ModuleLoader {
public:
    /* Registers the registration callback; call once after init_agent. */
    static void install_callbacks();

    /* Value written into the module's agent_reply_queue after each load. */
    explicit ModuleLoader(uint32_t reply_queue) : reply_queue_(reply_queue) {}

    /* Loads one module; false (and a log line) when it is refused or dlopen fails. */
    bool load(const std::string &path);

    /*
     * Unloads every module, last loaded first. Returns the number of
     * registrations that were still there afterwards (each one is logged
     * and removed so that no request can reach unmapped code).
     */
    int unload_all();

    size_t loaded() const { return modules_.size(); }

private:
    int unload(LoadedModule &m);
    bool open_checked(LoadedModule &m);

    uint32_t reply_queue_;
    std::vector<std::unique_ptr<LoadedModule>> modules_;
};

}  // namespace bootvar_agent

#endif
