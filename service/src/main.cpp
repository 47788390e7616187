/*
 * bootvard: the boot-variable service. Runs in the foreground and logs to
 * standard error; see service/README.md for its settings.
 */
#include <errno.h>
#include <getopt.h>
#include <fcntl.h>
#include <limits.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <systemd/sd-daemon.h>

#include "log.h"
#include "msg_paths.h"
#include "server.h"
#include "settings.h"
#include "state_dir_check.h"
#include "store.h"

namespace {

using bootvard::log_line;

constexpr const char *kVersion = "1.0.0";
constexpr uint32_t kMaxAllowed = 64;

volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_hup = 0;
void on_stop(int) { g_stop = 1; }
void on_hup(int) { g_hup = 1; }

void usage(FILE *f) {
    fprintf(f,
            "usage: bootvard [--state-dir DIR] [--socket PATH] [--allow-users LIST]\n"
            "                [--allow-group GROUP] [--log-file PATH] [--help] [--version]\n"
            "  --state-dir DIR     state directory (created 0700) holding the store bootvar.db;\n"
            "                      default $BOOTVAR_STATE_DIR, else "
            "${XDG_STATE_HOME:-~/.local/state}/bootvar\n"
            "  --socket PATH       listening socket (mode 0660); default $BOOTVAR_SOCKET, else\n"
            "                      DIR/bootvard.sock\n"
            "  --allow-users LIST  comma-separated user names or uids that may connect\n"
            "                      (also $BOOTVAR_ALLOWED_USERS); default: this user and root.\n"
            "                      The service's own user is always allowed.\n"
            "  --allow-group GROUP members of this group (name or gid) may connect too (also\n"
            "                      $BOOTVAR_ALLOWED_GROUP); default: none\n"
            "  --log-file PATH     append the log here instead of standard error (also\n"
            "                      $BOOTVAR_LOG_FILE); reopened on SIGHUP\n"
            "SIGHUP re-reads the allowed users and reopens the log file; SIGTERM and SIGINT\n"
            "stop the service after the request under way.\n");
}

// The gid of the allowed group (a name or a number); false with a line
// when it names no group.
bool load_group(const char *text, gid_t *gid) {
    char *end = nullptr;
    errno = 0;
    unsigned long n = strtoul(text, &end, 10);
    if (text[0] >= '0' && text[0] <= '9' && !errno && *end == '\0' && n < UINT32_MAX) {
        *gid = static_cast<gid_t>(n);
        return true;
    }
    const struct group *gr = getgrnam(text);
    if (!gr) {
        log_line("unknown group in the allowed group: %s", text);
        return false;
    }
    *gid = gr->gr_gid;
    return true;
}

// A number setting (protocol/settings.h); false with a line on a bad one.
bool setting(const bvsettings::Setting &row, uint32_t *out) {
    char why[512];
    if (bvsettings::number(row, out, why, sizeof why)) return true;
    log_line("%s", why);
    return false;
}

bool setting(bvsettings::Id id, uint32_t *out) { return setting(bvsettings::kTable[id], out); }

bool add_uid(uid_t *list, uint32_t *count, uid_t uid) {
    for (uint32_t i = 0; i < *count; i++)
        if (list[i] == uid) return true;
    if (*count >= kMaxAllowed) return false;
    list[(*count)++] = uid;
    return true;
}

// Parses "name,123,other" into uids; false with a message on a bad entry.
bool parse_users(const char *text, uid_t *list, uint32_t *count) {
    const char *p = text;
    while (*p) {
        const char *comma = strchr(p, ',');
        size_t len = comma ? static_cast<size_t>(comma - p) : strlen(p);
        char item[LOGIN_NAME_MAX + 1];
        if (len == 0 || len >= sizeof item) {
            log_line("bad entry in the allowed users: \"%.*s\"",
                     static_cast<int>(len > 64 ? 64 : len), p);
            return false;
        }
        memcpy(item, p, len);
        item[len] = '\0';
        char *end = nullptr;
        errno = 0;
        unsigned long n = strtoul(item, &end, 10);
        uid_t uid;
        if (item[0] >= '0' && item[0] <= '9' && !errno && *end == '\0' && n < UINT32_MAX) {
            uid = static_cast<uid_t>(n);
        } else {
            struct passwd *pw = getpwnam(item);
            if (!pw) {
                log_line("unknown user in the allowed users: %s", item);
                return false;
            }
            uid = pw->pw_uid;
        }
        if (!add_uid(list, count, uid)) {
            log_line("more than %u allowed users", kMaxAllowed);
            return false;
        }
        p += len;
        if (*p == ',') p++;
    }
    return true;
}

// mkdir -p with mode 0700 for every directory it creates.
bool make_dirs(const char *path) {
    char buf[PATH_MAX];
    size_t n = strlen(path);
    if (n == 0 || n >= sizeof buf) return false;
    memcpy(buf, path, n + 1);
    for (size_t i = 1; i <= n; i++) {
        if (buf[i] != '/' && buf[i] != '\0') continue;
        char keep = buf[i];
        buf[i] = '\0';
        if (mkdir(buf, 0700) != 0 && errno != EEXIST) return false;
        buf[i] = keep;
    }
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Points standard error at the log file: appended to, never through a link,
// a regular file of this user's only. false with a line on the old stderr.
bool open_log(const char *path) {
    char why[PATH_MAX + 128];
    if (!msgframe::check_file_dir(path, why, sizeof why)) {
        log_line("not using log file %s: %s", path, why);
        return false;
    }
    int fd = open(path,
                  O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
                  0600);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        log_line("cannot open log file %s: %s", path, strerror(errno));
        if (fd >= 0) close(fd);
        return false;
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        log_line("not using log file %s: not a regular file of uid %ld", path,
                 static_cast<long>(geteuid()));
        close(fd);
        return false;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    dup2(fd, STDERR_FILENO);
    close(fd);
    return true;
}

struct Reload {
    const char *users_arg;
    const char *log_file;
    uid_t *allowed;
    bootvard::ServerOptions *opt;
};

// The allowed users from their names or numbers: the service's own uid,
// then the list, or root when there is no list.
bool load_allowed(const char *users_arg, uid_t *allowed, uint32_t *count) {
    *count = 0;
    add_uid(allowed, count, geteuid());
    if (users_arg && *users_arg) return parse_users(users_arg, allowed, count);
    add_uid(allowed, count, 0);
    return true;
}

// SIGHUP: a user created or renumbered since the start is seen now; a log
// file moved away by a rotation is replaced by a new one. A list that no
// longer parses keeps the old one.
void reload(void *arg) {
    Reload &r = *static_cast<Reload *>(arg);
    if (r.log_file && !open_log(r.log_file)) log_line("keeping the old log file");
    uid_t fresh[kMaxAllowed];
    uint32_t count = 0;
    if (load_allowed(r.users_arg, fresh, &count)) {
        memcpy(r.allowed, fresh, count * sizeof fresh[0]);
        r.opt->allowed_count = count;
        log_line("reloaded: %u allowed user(s)", count);
    } else {
        log_line("reload: keeping the %u allowed user(s) of before", r.opt->allowed_count);
    }
}

#if BOOTVAR_TEST_SEAMS
// Only in the test build (bin/bootvard of a build tree), never in the
// installed program: BOOTVAR_TEST_DELAY_MS stalls the whole loop before
// each request, so the tests can make a service that is slow at its work.
uint32_t g_test_delay_ms = 0;

void test_delay() {
    struct timespec ts {
        static_cast<time_t>(g_test_delay_ms / 1000),
            static_cast<long>(g_test_delay_ms % 1000) * 1000000L
    };
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

bool test_seam_settings(bootvard::ServerOptions &opt) {
    // Its name is in this build only: the installed program does not know it.
    static constexpr bvsettings::Setting kTestDelay =
        {"BOOTVAR_TEST_DELAY_MS", bvsettings::Kind::number, 0, 600000, 0, 0};
    if (!setting(kTestDelay, &g_test_delay_ms)) return false;
    if (g_test_delay_ms) opt.before_request = test_delay;
    return true;
}
#else
bool test_seam_settings(bootvard::ServerOptions &) { return true; }
#endif

// What the command line gives; each null when not given.
struct Args {
    const char *state_dir = nullptr;
    const char *socket = nullptr;
    const char *users = nullptr;
    const char *group = nullptr;
    const char *log_file = nullptr;
};

// parse_argv's result when the service is to start.
constexpr int kStart = -1;

// Reads the command line into args. Returns kStart, or the exit status when
// the service is not to start: 0 after --help or --version, 2 for an
// argument it cannot take.
int parse_argv(int argc, char **argv, Args &args) {
    enum {
        ARG_STATE_DIR = 0x100,
        ARG_SOCKET,
        ARG_ALLOW_USERS,
        ARG_ALLOW_GROUP,
        ARG_LOG_FILE,
        ARG_VERSION,
    };
    static const struct option options[] = {
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, ARG_VERSION},
        {"state-dir", required_argument, nullptr, ARG_STATE_DIR},
        {"socket", required_argument, nullptr, ARG_SOCKET},
        {"allow-users", required_argument, nullptr, ARG_ALLOW_USERS},
        {"allow-group", required_argument, nullptr, ARG_ALLOW_GROUP},
        {"log-file", required_argument, nullptr, ARG_LOG_FILE},
        {},
    };
    opterr = 0;
    // "+": stop at the first argument that is not an option (none is taken).
    int c;
    while ((c = getopt_long(argc, argv, "+h", options, nullptr)) >= 0) {
        switch (c) {
        case 'h': usage(stdout); return 0;
        case ARG_VERSION:
            printf("bootvard %s (store schema version %d)\n", kVersion, bootvard::kSchemaVersion);
            return 0;
        case ARG_STATE_DIR: args.state_dir = optarg; break;
        case ARG_SOCKET: args.socket = optarg; break;
        case ARG_ALLOW_USERS: args.users = optarg; break;
        case ARG_ALLOW_GROUP: args.group = optarg; break;
        case ARG_LOG_FILE: args.log_file = optarg; break;
        default:
            log_line("unknown or incomplete argument: %s", argv[optind - 1]);
            usage(stderr);
            return 2;
        }
    }
    if (optind < argc) {
        log_line("unknown or incomplete argument: %s", argv[optind]);
        usage(stderr);
        return 2;
    }
    return kStart;
}

// The settings from the environment; false (with a line) on a bad one.
bool read_settings(bootvard::ServerOptions &opt, uint32_t &history_keep) {
    char why[512];
    if (!bvsettings::check(bvsettings::kService, why, sizeof why)) {
        log_line("%s", why);
        return false;
    }
    return setting(bvsettings::MAX_CLIENTS, &opt.max_clients) &&
           setting(bvsettings::FRAME_TIMEOUT_MS, &opt.frame_timeout_ms) &&
           setting(bvsettings::MAX_CLIENTS_PER_USER, &opt.max_per_user) &&
           test_seam_settings(opt) && setting(bvsettings::SPIN_US, &opt.spin_us) &&
           setting(bvsettings::HISTORY_KEEP, &history_keep);
}

// Where the service keeps its files.
struct Paths {
    char state_dir[512];
    char socket[512];
    char db[600];
};

// The state directory and socket from the arguments, the environment or the
// defaults; 0, or the exit status with a line.
int resolve_paths(const Args &args, Paths &p) {
    char why[PATH_MAX + 128];
    if (args.state_dir) {
        if (snprintf(p.state_dir, sizeof p.state_dir, "%s", args.state_dir) >=
            (int)sizeof p.state_dir) {
            log_line("state directory path too long");
            return 2;
        }
    } else if (!msgframe::default_state_dir(p.state_dir, sizeof p.state_dir, why, sizeof why)) {
        log_line("%s", why);
        return 2;
    }
    int n;
    if (args.socket)
        n = snprintf(p.socket, sizeof p.socket, "%s", args.socket);
    else if (const char *s = getenv("BOOTVAR_SOCKET"); s && *s)
        n = snprintf(p.socket, sizeof p.socket, "%s", s);
    else
        n = snprintf(p.socket, sizeof p.socket, "%s/%s", p.state_dir, BOOTVAR_SOCKET_NAME);
    if (n < 0 || n >= (int)sizeof p.socket) {
        log_line("socket path too long");
        return 2;
    }
    snprintf(p.db, sizeof p.db, "%s/bootvar.db", p.state_dir);
    return 0;
}

// Creates the state directory and checks it and the socket's directory; 0,
// or the exit status with a line.
int prepare_dirs(const Paths &p) {
    char why[PATH_MAX + 128];
    // The store and its WAL files are the owner's only.
    umask(077);
    if (!make_dirs(p.state_dir)) {
        log_line("cannot create state directory %s: %s", p.state_dir, strerror(errno));
        return 1;
    }
    // Whoever else could write here could replace the store or plant the socket.
    if (!msgframe::check_state_dir(p.state_dir, why, sizeof why)) {
        log_line("refusing state directory %s: %s", p.state_dir, why);
        return 1;
    }
    if (!msgframe::check_file_dir(p.socket, why, sizeof why)) {
        log_line("refusing socket %s: %s", p.socket, why);
        return 1;
    }
    if (msgframe::store_path_has_link(p.state_dir, why, sizeof why)) {
        log_line("refusing state directory %s: %s", p.state_dir, why);
        return 1;
    }
    return 0;
}

// The stop and reload signals reach the loop only while it waits, never
// mid-request: they are blocked here and wait_mask lets them in.
void install_signals(sigset_t *wait_mask) {
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGHUP);
    sigprocmask(SIG_BLOCK, &block, wait_mask);
    sigdelset(wait_mask, SIGTERM);
    sigdelset(wait_mask, SIGINT);
    sigdelset(wait_mask, SIGHUP);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_stop;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sa.sa_handler = on_hup;
    sigaction(SIGHUP, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

// Opens the store and the socket and serves until SIGTERM or SIGINT.
int serve_store(const Paths &p, bootvard::ServerOptions &opt, uint32_t history_keep,
                const sigset_t *wait_mask) {
    bootvard::Store store;
    if (!store.open(p.db, history_keep)) {
        log_line("%s", store.error());
        return 1;
    }
    int lfd = bootvard::listen_on(p.socket);
    if (lfd < 0) return 1;
    log_line("serving %s (store %s, schema version %d, synchronous %ld%s)", p.socket, p.db,
             bootvard::kSchemaVersion, store.pragma_int("synchronous"),
             store.created() ? ", new store with the default rows" : "");
    // Type=notify: ready once the socket takes connections, so the agents'
    // After=bootvard.service means a socket to connect to. Without
    // NOTIFY_SOCKET nothing is sent.
    sd_notifyf(0, "READY=1\nSTATUS=serving %s", p.socket);
    int rc = bootvard::serve(lfd, store, opt, &g_stop, wait_mask);
    sd_notify(0, "STOPPING=1");
    close(lfd);
    unlink(p.socket);
    store.close();
    log_line("stopped");
    return rc;
}

int run(Args args) {
    bootvard::ServerOptions opt;
    uint32_t history_keep = 0;
    if (!read_settings(opt, history_keep)) return 2;

    if (!args.log_file) args.log_file = getenv("BOOTVAR_LOG_FILE");
    if (args.log_file && !*args.log_file) args.log_file = nullptr;
    if (args.log_file && !open_log(args.log_file)) return 1;

    static uid_t allowed[kMaxAllowed];
    uint32_t allowed_count = 0;
    if (!args.users) args.users = getenv("BOOTVAR_ALLOWED_USERS");
    if (!load_allowed(args.users, allowed, &allowed_count)) return 2;
    opt.allowed = allowed;
    opt.allowed_count = allowed_count;
    if (!args.group) args.group = getenv("BOOTVAR_ALLOWED_GROUP");
    if (args.group && *args.group) {
        if (!load_group(args.group, &opt.allowed_gid)) return 2;
        opt.group_allowed = true;
    }

    static Paths paths;
    if (int rc = resolve_paths(args, paths)) return rc;
    if (int rc = prepare_dirs(paths)) return rc;

    sigset_t wait_mask;
    install_signals(&wait_mask);
    static Reload hup;
    hup = Reload{args.users, args.log_file, allowed, &opt};
    opt.hup = &g_hup;
    opt.on_hup = reload;
    opt.hup_arg = &hup;
    return serve_store(paths, opt, history_keep, &wait_mask);
}

}  // namespace

int main(int argc, char **argv) {
    Args args;
    if (int rc = parse_argv(argc, argv, args); rc != kStart) return rc;
    return run(args);
}
