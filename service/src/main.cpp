/*
 * bootvard: the boot-variable service. Runs in the foreground and logs to
 * standard error; see service/README.md for its settings.
 */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "msg_paths.h"
#include "server.h"
#include "spin_rule.h"
#include "state_dir_check.h"
#include "store.h"

namespace {

constexpr const char *kVersion = "1.0.0";
// Sizes both the live list in main and the scratch list in reload; the copy between them relies on
// the two having the same room.
constexpr uint32_t kMaxAllowed = 64;

// The handlers only set these flags, which is all that is safe at any moment of a signal's
// arrival; the server loop tests them between turns.
volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_hup = 0;
void on_stop(int) { g_stop = 1; }
void on_hup(int) { g_hup = 1; }

void usage(FILE *f) {
    fprintf(f,
            "usage: bootvard [--state-dir DIR] [--socket PATH] [--allow-users LIST] [--help] "
            "[--version]\n"
            "  --state-dir DIR     state directory (created 0700) holding the store bootvar.db;\n"
            "                      default $BOOTVAR_STATE_DIR, else "
            "${XDG_STATE_HOME:-~/.local/state}/bootvar\n"
            "  --socket PATH       listening socket (mode 0660); default $BOOTVAR_SOCKET, else\n"
            "                      DIR/bootvard.sock\n"
            "  --allow-users LIST  comma-separated user names or uids that may connect\n"
            "                      (also $BOOTVAR_ALLOWED_USERS); default: this user and root.\n"
            "                      The service's own user is always allowed.\n"
            "  --log-file PATH     append the log here instead of standard error (also\n"
            "                      $BOOTVAR_LOG_FILE); reopened on SIGHUP\n"
            "SIGHUP re-reads the allowed users and reopens the log file; SIGTERM and SIGINT\n"
            "stop the service after the request under way.\n");
}

// Reads a decimal setting from the environment; def when unset or empty.
bool env_u32(const char *name, uint32_t def, uint32_t min, uint32_t max, uint32_t *out) {
    const char *v = getenv(name);
    if (!v || !*v) {
        *out = def;
        return true;
    }
    char *end = nullptr;
    errno = 0;
    unsigned long n = strtoul(v, &end, 10);
    // strtoul accepts a minus sign and wraps the value, so the sign is refused by hand. A tail
    // such as the x in "64x" leaves *end non-zero and is refused too.
    if (errno || *end || v[0] == '-' || n < min || n > max) {
        fprintf(stderr, "bootvard: %s=%s is not a number from %u to %u\n", name, v, min, max);
        return false;
    }
    *out = static_cast<uint32_t>(n);
    return true;
}

// A uid already listed counts as success and takes no second place, so false means only that the
// list is full.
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
    // Each turn takes one item and the comma after it. An empty item is refused, as in "root,,5",
    // but one trailing comma passes, because skipping it lands on the terminator.
    while (*p) {
        const char *comma = strchr(p, ',');
        size_t len = comma ? static_cast<size_t>(comma - p) : strlen(p);
        char item[LOGIN_NAME_MAX + 1];
        if (len == 0 || len >= sizeof item) {
            fprintf(stderr, "bootvard: bad entry in the allowed users: \"%.*s\"\n",
                    static_cast<int>(len > 64 ? 64 : len), p);
            return false;
        }
        memcpy(item, p, len);
        item[len] = '\0';
        char *end = nullptr;
        errno = 0;
        unsigned long n = strtoul(item, &end, 10);
        uid_t uid;
        // Only an item that is a number from end to end is taken as a uid; "12ab" is looked up as
        // a name. UINT32_MAX is kept out because, as a uid_t, it is -1, which system calls read as
        // no user.
        if (item[0] >= '0' && item[0] <= '9' && !errno && *end == '\0' && n < UINT32_MAX) {
            uid = static_cast<uid_t>(n);
        } else {
            struct passwd *pw = getpwnam(item);
            if (!pw) {
                fprintf(stderr, "bootvard: unknown user in the allowed users: %s\n", item);
                return false;
            }
            uid = pw->pw_uid;
        }
        if (!add_uid(list, count, uid)) {
            fprintf(stderr, "bootvard: more than %u allowed users\n", kMaxAllowed);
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
    // Cuts the path at each slash in turn, so "/a/b" makes "/a" and then "/a/b". Starting at 1
    // keeps a leading slash from giving an empty name, and going up to n includes the terminator,
    // which ends the last component.
    for (size_t i = 1; i <= n; i++) {
        if (buf[i] != '/' && buf[i] != '\0') continue;
        char keep = buf[i];
        buf[i] = '\0';
        if (mkdir(buf, 0700) != 0 && errno != EEXIST) return false;
        buf[i] = keep;
    }
    // mkdir also reports EEXIST for a plain file of that name, so the loop alone does not prove
    // that a directory is there.
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Points standard error at the log file: appended to, never through a link,
// a regular file of this user's only. false with a line on the old stderr.
bool open_log(const char *path) {
    char why[PATH_MAX + 128];
    if (!msgframe::check_file_dir(path, why, sizeof why)) {
        fprintf(stderr, "bootvard: not using log file %s: %s\n", path, why);
        return false;
    }
    // O_NONBLOCK keeps the open from hanging when the path is a FIFO without a reader; the type
    // and owner are then checked on the descriptor itself, so the file cannot be swapped between
    // check and use.
    int fd = open(path,
                  O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
                  0600);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        fprintf(stderr, "bootvard: cannot open log file %s: %s\n", path, strerror(errno));
        if (fd >= 0) close(fd);
        return false;
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        fprintf(stderr, "bootvard: not using log file %s: not a regular file of uid %ld\n", path,
                static_cast<long>(geteuid()));
        close(fd);
        return false;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Replacing the descriptor under standard error redirects fprintf and log_line alike. On the
    // failure paths above it is not touched, so a failed reopening goes on logging to the old
    // place.
    dup2(fd, STDERR_FILENO);
    close(fd);
    return true;
}

// What reload needs, all borrowed: main's variables and arguments outlive the server loop. allowed
// is the same array the server options point to.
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
    // The count was just set to 0, so this cannot fail, and the service's own user stays allowed
    // whatever the list says.
    add_uid(allowed, count, geteuid());
    if (users_arg && *users_arg) return parse_users(users_arg, allowed, count);
    add_uid(allowed, count, 0);
    return true;
}

// SIGHUP: a user created or renumbered since the start is seen now; a log
// file moved away by a rotation is replaced by a new one. A list that no
// longer parses keeps the old one.
void reload(void *arg) {
    // The log is reopened first, so the messages about the user list already go to the new file.
    Reload &r = *static_cast<Reload *>(arg);
    if (r.log_file && !open_log(r.log_file))
        fprintf(stderr, "bootvard: keeping the old log file\n");
    // The list is parsed into a scratch array, because parse_users may fail after adding some
    // entries; the live list is overwritten only once the whole text has parsed.
    uid_t fresh[kMaxAllowed];
    uint32_t count = 0;
    if (load_allowed(r.users_arg, fresh, &count)) {
        // The server reads the list and its count through the options it holds by reference, so
        // the change takes effect at once; after this callback it closes connections that are no
        // longer allowed.
        memcpy(r.allowed, fresh, count * sizeof fresh[0]);
        r.opt->allowed_count = count;
        fprintf(stderr, "bootvard: reloaded: %u allowed user(s)\n", count);
    } else {
        fprintf(stderr, "bootvard: reload: keeping the %u allowed user(s) of before\n",
                r.opt->allowed_count);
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
    // nanosleep writes the time left back into ts, so an interrupted delay resumes instead of
    // starting over.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

bool test_seam_settings(bootvard::ServerOptions &opt) {
    if (!env_u32("BOOTVAR_TEST_DELAY_MS", 0, 0, 600000, &g_test_delay_ms)) return false;
    // With no delay the hook stays unset, and the server can then trust the hang-up state its poll
    // reported instead of asking again before each request.
    if (g_test_delay_ms) opt.before_request = test_delay;
    return true;
}
#else
bool test_seam_settings(bootvard::ServerOptions &) { return true; }
#endif

}  // namespace

int main(int argc, char **argv) {
    const char *state_dir_arg = nullptr, *socket_arg = nullptr, *users_arg = nullptr,
               *log_arg = nullptr;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        // Takes both "--socket=PATH" and "--socket PATH"; the second form moves i on, so the loop
        // does not read the value as an option. A name at the end of the line without a value
        // gives nullptr and ends in the error below.
        auto value = [&](const char *name) -> const char * {
            size_t n = strlen(name);
            if (strncmp(a, name, n) == 0 && a[n] == '=') return a + n + 1;
            if (strcmp(a, name) == 0 && i + 1 < argc) return argv[++i];
            return nullptr;
        };
        if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0) {
            usage(stdout);
            return 0;
        }
        if (strcmp(a, "--version") == 0) {
            printf("bootvard %s (store schema version %d)\n", kVersion, bootvard::kSchemaVersion);
            return 0;
        }
        const char *v;
        if ((v = value("--state-dir")))
            state_dir_arg = v;
        else if ((v = value("--socket")))
            socket_arg = v;
        else if ((v = value("--allow-users")))
            users_arg = v;
        else if ((v = value("--log-file")))
            log_arg = v;
        else {
            fprintf(stderr, "bootvard: unknown or incomplete argument: %s\n", a);
            usage(stderr);
            return 2;
        }
    }

    bootvard::ServerOptions opt;
    uint32_t history_keep = 0;
    // Each check prints its own message and the chain stops at the first bad setting. Exit status
    // 2 stands for bad arguments or settings, 1 for a failure while starting or running.
    if (!env_u32("BOOTVAR_MAX_CLIENTS", 64, 1, 1000, &opt.max_clients) ||
        !env_u32("BOOTVAR_FRAME_TIMEOUT_MS", 2000, 10, 600000, &opt.frame_timeout_ms) ||
        !env_u32("BOOTVAR_MAX_CLIENTS_PER_USER", 16, 1, 1000, &opt.max_per_user) ||
        !test_seam_settings(opt) ||
        !env_u32("BOOTVAR_SPIN_US", spinrule::kDefaultBudgetUs, 0, spinrule::kMaxBudgetUs,
                 &opt.spin_us) ||
        !env_u32("BOOTVAR_HISTORY_KEEP", bootvard::kDefaultHistoryKeep, 1, 100000000,
                 &history_keep))
        return 2;

    // The argument wins over the environment, and an empty value means no log file. The log is
    // opened this early so that the errors of the later steps land in it.
    if (!log_arg) log_arg = getenv("BOOTVAR_LOG_FILE");
    if (log_arg && !*log_arg) log_arg = nullptr;
    if (log_arg && !open_log(log_arg)) return 1;

    static uid_t allowed[kMaxAllowed];
    uint32_t allowed_count = 0;
    if (!users_arg) users_arg = getenv("BOOTVAR_ALLOWED_USERS");
    if (!load_allowed(users_arg, allowed, &allowed_count)) return 2;
    opt.allowed = allowed;
    opt.allowed_count = allowed_count;

    char state_dir[512];
    char why[PATH_MAX + 128];
    if (state_dir_arg) {
        // snprintf returns the length it needed, so a result of at least the buffer size means the
        // path was cut; going on would use a different directory.
        if (snprintf(state_dir, sizeof state_dir, "%s", state_dir_arg) >= (int)sizeof state_dir) {
            fprintf(stderr, "bootvard: state directory path too long\n");
            return 2;
        }
    } else if (!msgframe::default_state_dir(state_dir, sizeof state_dir, why, sizeof why)) {
        fprintf(stderr, "bootvard: %s\n", why);
        return 2;
    }
    char socket_path[512];
    // The socket path comes from the argument, else a non-empty environment setting, else the
    // state directory; the one length check below covers all three.
    int n;
    if (socket_arg)
        n = snprintf(socket_path, sizeof socket_path, "%s", socket_arg);
    else if (const char *s = getenv("BOOTVAR_SOCKET"); s && *s)
        n = snprintf(socket_path, sizeof socket_path, "%s", s);
    else
        n = snprintf(socket_path, sizeof socket_path, "%s/%s", state_dir, BOOTVAR_SOCKET_NAME);
    if (n < 0 || n >= (int)sizeof socket_path) {
        fprintf(stderr, "bootvard: socket path too long\n");
        return 2;
    }

    // The store and its WAL files are the owner's only.
    umask(077);
    if (!make_dirs(state_dir)) {
        fprintf(stderr, "bootvard: cannot create state directory %s: %s\n", state_dir,
                strerror(errno));
        return 1;
    }
    // Whoever else could write here could replace the store or plant the socket.
    if (!msgframe::check_state_dir(state_dir, why, sizeof why)) {
        fprintf(stderr, "bootvard: refusing state directory %s: %s\n", state_dir, why);
        return 1;
    }
    // The socket may lie outside the state directory, so the directory it is in gets a check of
    // its own.
    if (!msgframe::check_file_dir(socket_path, why, sizeof why)) {
        fprintf(stderr, "bootvard: refusing socket %s: %s\n", socket_path, why);
        return 1;
    }
    char db_path[600];
    // This always fits: state_dir holds at most 511 characters and the suffix adds 11, well below
    // 600.
    snprintf(db_path, sizeof db_path, "%s/bootvar.db", state_dir);

    // The stop and reload signals reach the loop only while it waits, never
    // mid-request.
    sigset_t block, wait_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGHUP);
    // Blocking comes before the handlers are installed, and the old mask is kept in wait_mask for
    // ppoll to put in place while it waits. A signal that comes after the loop has tested its
    // flags stays pending and interrupts the next ppoll, so it is not slept through.
    sigprocmask(SIG_BLOCK, &block, &wait_mask);
    // The three are removed from the saved mask as well, in case the parent process started the
    // service with them blocked; otherwise it could not be stopped or reloaded by signal.
    sigdelset(&wait_mask, SIGTERM);
    sigdelset(&wait_mask, SIGINT);
    sigdelset(&wait_mask, SIGHUP);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_stop;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sa.sa_handler = on_hup;
    sigaction(SIGHUP, &sa, nullptr);
    // Without this, writing a message to a standard error whose pipe has lost its reader would
    // kill the service; now the write just fails.
    signal(SIGPIPE, SIG_IGN);
    // on_hup only raises g_hup; the loop clears it and calls reload with this struct at the top of
    // a turn, where file and user lookups are allowed, unlike in a signal handler.
    Reload hup{users_arg, log_arg, allowed, &opt};
    opt.hup = &g_hup;
    opt.on_hup = reload;
    opt.hup_arg = &hup;

    bootvard::Store store;
    if (!store.open(db_path, history_keep)) {
        fprintf(stderr, "bootvard: %s\n", store.error());
        return 1;
    }
    // Listening starts only after the store is open, so no client connects to a service that
    // cannot answer. listen_on logs its own failures, hence the silent return.
    int lfd = bootvard::listen_on(socket_path);
    if (lfd < 0) return 1;
    fprintf(stderr, "bootvard: serving %s (store %s, schema version %d, synchronous %ld%s)\n",
            socket_path, db_path, bootvard::kSchemaVersion, store.pragma_int("synchronous"),
            store.created() ? ", new store with the default rows" : "");
    // Returns 0 after a stop signal and 1 when polling fails; either way the steps below run.
    int rc = bootvard::serve(lfd, store, opt, &g_stop, &wait_mask);
    // The server loop has closed its client connections by the time serve returns, so nothing uses
    // the store any more when it is closed.
    close(lfd);
    unlink(socket_path);
    store.close();
    fprintf(stderr, "bootvard: stopped\n");
    return rc;
}
