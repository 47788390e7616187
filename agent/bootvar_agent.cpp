/*
 * bootvar-agent: an SNMP agent on the Net-SNMP agent library that loads MIB
 * modules with dlopen, the way the platform's own agent does.
 *
 *   bootvar-agent [-f] [-c FILE] [-C] [-m MODULE.so]... [-X] [-x AGENTX-ADDRESS]
 *                 [-D TOKENS] [-L[efo]...] [ADDRESS...]
 *
 * Configuration is Net-SNMP's own (snmpd.conf syntax, read as the
 * application "bootvar-agent") plus two directives of its own: `module PATH`
 * (load this module; repeatable) and `role master|subagent` (the role, which
 * must be known before Net-SNMP starts, so it is read only from the files
 * given with -c; -X overrides it). It always
 * runs in the foreground as the invoking user; -f is accepted for snmpd
 * command lines. SIGHUP unloads every module, re-reads the configuration and
 * loads the modules again; SIGTERM and SIGINT unload them and stop.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>
#include <vector>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>
#include <systemd/sd-daemon.h>

#include "module_loader.h"
#include "notifier.h"
#include "msg_paths.h"
#include "settings.h"
#include "state_dir_check.h"
#include "platform/msg_service.h"

/* Standard MIB groups from libnetsnmpmibs that a master serves beside the
 * modules: system and SNMP counters, and what SNMPv3 discovery reads. */
extern "C" {
void init_system_mib(void);
void init_sysORTable(void);
void init_snmp_mib(void);
void init_snmpEngine(void);
void init_snmpMPDStats(void);
void init_usmStats(void);
void init_vacm_context(void);
void init_setSerialNo(void);
/* The subagent's session with its master, NULL while there is none
 * (agentx/subagent.c; not in an installed header). */
extern netsnmp_session *main_session;
}

namespace {

constexpr const char kApp[] = "bootvar-agent";
constexpr const char kDefaultAddress[] = "udp:127.0.0.1:10161";
constexpr const char kVersion[] = "1.0";
/* Values of NETSNMP_DS_AGENT_ROLE (snmpd.h, which is not installed). */
constexpr int kMasterAgent = 0;
constexpr int kSubAgent = 1;

int g_wake[2] = {-1, -1};
volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_reload = 0;

/* Modules named by `module` lines; rebuilt on every configuration read. */
std::vector<std::string> g_config_modules;

void on_signal(int sig) {
    if (sig == SIGHUP)
        g_reload = 1;
    else
        g_stop = 1;
    int saved = errno;
    if (g_wake[1] >= 0) {
        char c = 0;
        ssize_t n = write(g_wake[1], &c, 1);
        (void)n;
    }
    errno = saved;
}

void drain_wake(int fd, void * /*data*/) {
    char buf[64];
    while (read(fd, buf, sizeof buf) > 0) {
    }
}

void parse_module_line(const char * /*token*/, char *line) {
    if (line == nullptr) return;
    while (*line == ' ' || *line == '\t') line++;
    size_t n = strlen(line);
    while (n > 0 && (line[n - 1] == ' ' || line[n - 1] == '\t' || line[n - 1] == '\n')) n--;
    if (n == 0) {
        config_perror("module needs the path of a shared library");
        return;
    }
    g_config_modules.emplace_back(line, n);
}

void free_module_lines() { g_config_modules.clear(); }

/* `role` is acted on before the configuration is read; here it is only accepted. */
void parse_role_line(const char * /*token*/, char * /*line*/) {}

/* The -c files as given; Net-SNMP itself is handed the checked descriptors. */
std::string g_config_paths;
bool g_config_paths_kept = false;
/* The descriptors of the files read last, open until the next read replaces
 * them: Net-SNMP's list names them, and that name must not come to mean
 * another file. */
std::vector<int> g_config_fds;

/* Calls fn(path) for each name of the comma-separated list. */
template <typename Fn>
void each_path(const std::string &list, Fn fn) {
    size_t start = 0;
    while (start < list.size()) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        if (comma > start) fn(list.substr(start, comma - start));
        start = comma + 1;
    }
}

/*
 * One -c file, opened and checked (msgframe::open_trusted_file): its
 * descriptor; kMissing when it does not exist and no one else could make
 * it meanwhile either (its directory, if there is one, passes the
 * state-directory rule), so it is skipped as Net-SNMP skips it; kRefused,
 * with why, when it must not be read.
 */
constexpr int kMissing = -2;
constexpr int kRefused = -1;
int open_config_file(const std::string &path, char *why, size_t cap) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
        char dir[PATH_MAX];
        if (!msgframe::parent_dir(path.c_str(), dir) || stat(dir, &st) != 0) return kMissing;
        return msgframe::check_state_dir(dir, why, cap) ? kMissing : kRefused;
    }
    const int fd = msgframe::open_trusted_file(path.c_str(), why, cap);
    return fd >= 0 ? fd : kRefused;
}

/*
 * The value of the last `role` line in the comma-separated files: 1 for
 * subagent, 0 for master, -1 when none says.
 */
int scan_role(const char *files) {
    int role = -1;
    each_path(files ? files : "", [&](const std::string &path) {
        /* Only a file that passes the checks is looked into; a refused one
         * stops the start later, with the reason. */
        char why[PATH_MAX + 160];
        const int fd = open_config_file(path, why, sizeof why);
        FILE *f = fd >= 0 ? fdopen(fd, "r") : nullptr;
        if (f == nullptr) {
            if (fd >= 0) close(fd);
            return;
        }
        char line[1024];
        while (fgets(line, sizeof line, f) != nullptr) {
            char key[16], value[32];
            if (sscanf(line, " %15s %31s", key, value) != 2 || strcasecmp(key, "role") != 0)
                continue;
            if (strcasecmp(value, "subagent") == 0 || strcasecmp(value, "agentx") == 0)
                role = 1;
            else if (strcasecmp(value, "master") == 0)
                role = 0;
            else
                fprintf(stderr, "%s: %s: unknown role %s (master or subagent)\n", kApp,
                        path.c_str(), value);
        }
        fclose(f);
    });
    return role;
}

void usage(FILE *to) {
    fprintf(to,
            "usage: %s [-f] [-c FILE] [-C] [-m MODULE.so]... [-X] [-x AGENTX-ADDRESS]\n"
            "       %*s [-D TOKENS] [-L[efo]...] [ADDRESS...]\n"
            "  -c FILE     read this configuration file (snmpd.conf syntax, plus `module PATH`)\n"
            "  -C          do not read the default configuration files\n"
            "  -m MODULE   load this module (repeatable)\n"
            "  -X          run as an AgentX subagent (or `role subagent` in FILE)\n"
            "  -x ADDRESS  AgentX master address\n"
            "  -D TOKENS   debug tokens (ALL for everything)\n"
            "  -L...       logging, as for snmpd (default: standard error)\n"
            "  ADDRESS     listening addresses, as for snmpd (default %s)\n",
            kApp, static_cast<int>(strlen(kApp)), "", kDefaultAddress);
}

/* Where Net-SNMP keeps its persistent state (SNMP_PERSISTENT_DIR, else
 * snmp/ in the state directory). The agent reads configuration from there,
 * `module` lines included, so it must be a directory no one else can write
 * to: false, with the reason logged, when it is not. */
bool set_persistent_dir() {
    std::string path;
    if (const char *env = getenv("SNMP_PERSISTENT_DIR"); env && *env) {
        path = env;
    } else {
        char dir[512], why[160];
        if (!msgframe::default_state_dir(dir, sizeof dir, why, sizeof why)) {
            snmp_log(LOG_ERR, "bootvar-agent: %s\n", why);
            return false;
        }
        path = std::string(dir) + "/snmp";
        netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_PERSISTENT_DIR, path.c_str());
    }
    mkdirhier(path.c_str(), S_IRWXU, 0);
    char why[PATH_MAX + 160];
    if (!msgframe::check_state_dir(path.c_str(), why, sizeof why)) {
        snmp_log(LOG_ERR, "bootvar-agent: refusing the persistent directory %s: %s\n", path.c_str(),
                 why);
        return false;
    }
    return true;
}

/*
 * The -c files can name modules to load and set who may write, so at the
 * start and at every reload each one is opened and checked, and Net-SNMP
 * reads the descriptors that were checked (/proc/self/fd/N), never the
 * names again. False, with the reason logged, when a file is refused: then
 * nothing changes (the running configuration stays).
 */
bool open_config_files() {
    if (!g_config_paths_kept) {
        const char *files = netsnmp_ds_get_string(NETSNMP_DS_LIBRARY_ID,
                                                  NETSNMP_DS_LIB_OPTIONALCONFIG);
        g_config_paths = files ? files : "";
        g_config_paths_kept = true;
    }
    std::vector<int> fds;
    std::vector<std::string> opened; /* the name of each of fds */
    std::string names;
    bool ok = true;
    each_path(g_config_paths, [&](const std::string &path) {
        if (!ok) return;
        char why[PATH_MAX + 160];
        const int fd = open_config_file(path, why, sizeof why);
        if (fd == kRefused) {
            snmp_log(LOG_ERR, "bootvar-agent: refusing the configuration file %s: %s\n",
                     path.c_str(), why);
            ok = false;
        } else if (fd >= 0) {
            char name[32];
            msgframe::fd_path(fd, name);
            names += (names.empty() ? "" : ",") + std::string(name);
            fds.push_back(fd);
            opened.push_back(path);
        }
    });
    if (!ok) {
        for (int fd : fds) close(fd);
        return false;
    }
    netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_OPTIONALCONFIG,
                          names.empty() ? nullptr : names.c_str());
    for (int fd : g_config_fds) close(fd);
    g_config_fds = std::move(fds);
    /* Net-SNMP's own messages name the descriptor: say which file it is. */
    for (size_t k = 0; k < g_config_fds.size(); k++)
        snmp_log(LOG_INFO, "bootvar-agent: reading the configuration file %s as /proc/self/fd/%d\n",
                 opened[k].c_str(), g_config_fds[k]);
    return true;
}

void add_listen_address(const char *addr) {
    const char *old = netsnmp_ds_get_string(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_PORTS);
    std::string all = old ? std::string(old) + "," + addr : std::string(addr);
    netsnmp_ds_set_string(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_PORTS, all.c_str());
}

void load_all(bootvar_agent::ModuleLoader &loader, const std::vector<std::string> &cmdline) {
    for (const std::string &p : cmdline) loader.load(p);
    /* Copy: a module's load may not touch the list, but be safe against it. */
    std::vector<std::string> conf = g_config_modules;
    for (const std::string &p : conf) loader.load(p);
}

/* A reload: the -c files checked again first; one refused keeps everything
 * that runs (configuration and modules) and says so. */
void reload(bootvar_agent::ModuleLoader &loader, const std::vector<std::string> &modules) {
    snmp_log(LOG_INFO, "bootvar-agent: reloading\n");
    if (!open_config_files()) {
        snmp_log(LOG_ERR,
                 "bootvar-agent: not reloaded: keeping the running configuration, %zu module(s)\n",
                 loader.loaded());
        return;
    }
    bootvar_agent::mib_modules_unloading();
    loader.unload_all();
    update_config();
    load_all(loader, modules);
    bootvar_agent::mib_modules_loaded();
    snmp_log(LOG_INFO, "bootvar-agent: reloaded, %zu module(s)\n", loader.loaded());
}

/* What the command line asks for beyond the settings it hands to Net-SNMP. */
struct Options {
    std::vector<std::string> modules; /* -m, in the order given */
    bool subagent = false;            /* -X, or `role subagent` in a -c file */
};

/* parse_options's result when the agent is to start. */
constexpr int kStart = -1;

/* --help and --version, wherever they are on the line: true (with the
 * text printed) when one is there. */
bool info_option(int argc, char **argv) {
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            usage(stdout);
            return true;
        }
        if (strcmp(argv[i], "--version") == 0) {
            printf("%s %s (Net-SNMP %s)\n", kApp, kVersion, netsnmp_get_version());
            return true;
        }
    }
    return false;
}

/* Net-SNMP's settings that hold unless the command line or the
 * configuration says otherwise. */
void set_defaults() {
    /* A module's own standard-output lines should appear as they happen. */
    setvbuf(stdout, nullptr, _IOLBF, 0);

    netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_APPTYPE, kApp);
    /* The agent serves numbers and needs no MIB files: load none unless the
     * environment asks for some (as Debian's snmpd does). */
    setenv("MIBS", "", 0);
    /* One log line per packet drowns everything else; the configuration
     * can turn it back on (dontLogTCPWrappersConnects no). */
    netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID,
                           NETSNMP_DS_AGENT_DONT_LOG_TCPWRAPPERS_CONNECTS, 1);
}

/* The role: -X, else the last `role` line of the -c files, else master. */
void settle_role(Options &opts) {
    if (!opts.subagent) {
        const char *files = netsnmp_ds_get_string(NETSNMP_DS_LIBRARY_ID,
                                                  NETSNMP_DS_LIB_OPTIONALCONFIG);
        opts.subagent = scan_role(files) == 1;
    }

    /* Like snmpd: -x in the master role also makes it an AgentX master. */
    if (!opts.subagent &&
        netsnmp_ds_get_string(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_X_SOCKET))
        netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_AGENTX_MASTER, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_ROLE,
                           opts.subagent ? kSubAgent : kMasterAgent);
}

/*
 * Reads the command line into `opts` and into Net-SNMP's settings (files,
 * logging, debug tokens, role, listening addresses). Returns kStart, or the
 * exit status when the agent is not to start: 0 after --help or --version,
 * 2 for an option it cannot take (with the usage on standard error).
 */
int parse_options(int argc, char **argv, Options &opts) {
    if (info_option(argc, argv)) return 0;
    set_defaults();

    bool log_set = false;
    int opt;
    opterr = 0;
    while ((opt = getopt(argc, argv, "fc:Cm:Xx:D:L:")) != -1) {
        switch (opt) {
        case 'f': break;
        case 'c':
            netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_OPTIONALCONFIG, optarg);
            break;
        case 'C':
            netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
            break;
        case 'm': opts.modules.emplace_back(optarg); break;
        case 'X': opts.subagent = true; break;
        case 'x':
            netsnmp_ds_set_string(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_X_SOCKET, optarg);
            break;
        case 'D':
            debug_register_tokens(optarg);
            snmp_set_do_debugging(1);
            break;
        case 'L':
            if (snmp_log_options(optarg, argc, argv) < 0) {
                usage(stderr);
                return 2;
            }
            log_set = true;
            break;
        default: usage(stderr); return 2;
        }
    }
    if (!log_set) snmp_enable_stderrlog();
    settle_role(opts);
    for (int i = optind; i < argc; i++) add_listen_address(argv[i]);
    return kStart;
}

/*
 * Net-SNMP's set-up: the persistent directory, the agent library, the
 * standard MIB groups of a master, the configuration (with `module` and
 * `role` lines) and the listening addresses. False, with the reason logged,
 * when the agent cannot run.
 */
bool start_agent(const Options &opts) {
    if (!set_persistent_dir() || !open_config_files()) return false;
    /* No SMUX peers here; its listener would want the privileged port 199. */
    static char no_smux[] = "-smux";
    add_to_init_list(no_smux);

    if (init_agent(kApp) != 0) {
        snmp_log(LOG_ERR, "bootvar-agent: agent initialisation failed\n");
        return false;
    }
    if (!opts.subagent) {
        init_system_mib();
        init_sysORTable();
        init_snmp_mib();
        init_snmpEngine();
        init_snmpMPDStats();
        init_usmStats();
        init_vacm_context();
        init_setSerialNo();
    }
    register_app_config_handler("module", parse_module_line, free_module_lines, "PATH");
    register_app_config_handler("role", parse_role_line, nullptr, "master|subagent");
    bootvar_agent::register_notify_config();
    bootvar_agent::ModuleLoader::install_callbacks();

    init_snmp(kApp);

    if (!opts.subagent &&
        netsnmp_ds_get_string(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_PORTS) == nullptr)
        add_listen_address(kDefaultAddress);
    if (init_master_agent() != 0) {
        snmp_log(LOG_ERR, "bootvar-agent: cannot open the listening addresses %s\n",
                 netsnmp_ds_get_string(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_PORTS));
        snmp_shutdown(kApp);
        return false;
    }
    snmp_store(kApp);
    return true;
}

/*
 * SIGHUP, SIGTERM and SIGINT only set a flag and write a byte to a pipe
 * whose read end is in Net-SNMP's select set, so the loop wakes at once and
 * acts on the flag outside the handler. False, with the reason logged, when
 * that cannot be set up.
 */
bool install_signals() {
    if (pipe(g_wake) != 0) {
        snmp_log(LOG_ERR, "bootvar-agent: cannot set up signal handling: %s\n", strerror(errno));
        return false;
    }
    for (int fd : g_wake) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGHUP, SIGTERM, SIGINT}) sigaction(sig, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    register_readfd(g_wake[0], drain_wake, nullptr);
    return true;
}

void log_started(const bootvar_agent::ModuleLoader &loader, bool subagent) {
    if (subagent) {
        const char *master = netsnmp_ds_get_string(NETSNMP_DS_APPLICATION_ID,
                                                   NETSNMP_DS_AGENT_X_SOCKET);
        snmp_log(LOG_INFO, "bootvar-agent: AgentX subagent (pid %d, master %s), %zu module(s)\n",
                 static_cast<int>(getpid()), master ? master : "default", loader.loaded());
    } else {
        snmp_log(LOG_INFO, "bootvar-agent: listening on %s (pid %d), %zu module(s)\n",
                 netsnmp_ds_get_string(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_PORTS),
                 static_cast<int>(getpid()), loader.loaded());
    }
}

/*
 * What systemd is told (Type=notify; nothing without NOTIFY_SOCKET): READY=1
 * once the agent serves, which for a subagent is once its master has taken
 * the session and the modules' registrations, and a STATUS= line that names
 * the master's socket and why it is not reached while it waits. A subagent
 * without its master serves nothing, so it must not look started.
 */
struct Readiness {
    bool subagent = false;
    bool ready = false;
    char status[320] = "";
};

/* The master's address as configured (-x, agentXSocket), else the default. */
const char *master_address() {
    const char *m = netsnmp_ds_get_string(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_X_SOCKET);
    return m && *m ? m : NETSNMP_AGENTX_SOCKET;
}

/* Why the master's Unix socket takes no connection now (a connect of our
 * own: Net-SNMP logs the failure but keeps its errno); "" when it does or
 * when the address is not a Unix socket. */
void master_error(const char *address, char *out, size_t cap) {
    out[0] = '\0';
    const char *path = strncmp(address, "unix:", 5) == 0 ? address + 5 : address;
    sockaddr_un sa;
    if (path[0] != '/' || !msgframe::unix_address(path, &sa)) return;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        snprintf(out, cap, "%s", strerror(errno));
        return;
    }
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0)
        snprintf(out, cap, "%s", strerror(errno));
    close(fd);
}

/* Sends STATUS= (only when it changed) and, the first time the agent
 * serves, READY=1. */
void tell_systemd(Readiness &r) {
    char status[sizeof r.status];
    bool serving = true;
    if (r.subagent) {
        serving = main_session != nullptr;
        const char *master = master_address();
        if (serving) {
            snprintf(status, sizeof status, "registered with the AgentX master at %s", master);
        } else {
            char why[160];
            master_error(master, why, sizeof why);
            snprintf(status, sizeof status, "waiting for the AgentX master at %s: %s", master,
                     *why ? why : "not connected");
        }
    } else {
        snprintf(status, sizeof status, "listening on %s",
                 netsnmp_ds_get_string(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_PORTS));
    }
    const bool changed = strcmp(status, r.status) != 0;
    if (changed) memcpy(r.status, status, sizeof status);
    if (serving && !r.ready) {
        r.ready = true;
        sd_notifyf(0, "READY=1\nSTATUS=%s", r.status);
    } else if (changed) {
        sd_notifyf(0, "STATUS=%s", r.status);
    }
}

/* Serves requests until SIGTERM or SIGINT; SIGHUP reloads every module. */
void serve(bootvar_agent::ModuleLoader &loader, const std::vector<std::string> &modules,
           Readiness &readiness) {
    while (!g_stop) {
        /* After each wake: a request, a signal, or Net-SNMP's timer that
         * pings the master or tries it again (agentxPingInterval). */
        tell_systemd(readiness);
        if (g_reload) {
            g_reload = 0;
            reload(loader, modules);
            continue;
        }
        agent_check_and_process(1);
    }
}

void stop_agent(bootvar_agent::ModuleLoader &loader) {
    snmp_log(LOG_INFO, "bootvar-agent: stopping\n");
    sd_notify(0, "STOPPING=1");
    bootvar_agent::mib_modules_unloading();
    loader.unload_all();
    unregister_readfd(g_wake[0]);
    snmp_shutdown(kApp);
    shutdown_master_agent();
    shutdown_agent();
}

}  // namespace

int main(int argc, char **argv) {
    Options opts;
    if (int status = parse_options(argc, argv, opts); status != kStart) return status;
    if (char why[512]; !bvsettings::check(bvsettings::kAgent, why, sizeof why)) {
        snmp_log(LOG_ERR, "bootvar-agent: %s\n", why);
        return 2;
    }
    if (!start_agent(opts) || !install_signals()) return 1;

    /* The reply queue of this process, for the message service. */
    const uint32_t reply_queue = static_cast<uint32_t>(getpid());
    agent_reply_queue = reply_queue;

    bootvar_agent::ModuleLoader loader(reply_queue);
    load_all(loader, opts.modules);
    bootvar_agent::mib_modules_loaded();
    log_started(loader, opts.subagent);
    Readiness readiness;
    readiness.subagent = opts.subagent;
    serve(loader, opts.modules, readiness);
    stop_agent(loader);
    return 0;
}
