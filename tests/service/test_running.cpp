// The service as a running process: the directories it refuses, its
// signals, running out of descriptors, and times past 2038.
#include <gtest/gtest.h>

#include <limits.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "daemon.h"
#include "platform/result_codes.h"

using namespace bvtest;

namespace {

std::string slurp(const std::string &path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// One read of row 22 on fd; true when it is answered with success.
bool served(int fd, uint32_t seq, int ms = 3000) {
    if (!send_all(fd, raw_frame(seq, RQX_OPC_BOOTVAR_CONFIG, GET_REQ, entry_request(22))))
        return false;
    RawReply r = read_reply(fd, ms);
    return r.ok && r.hdr.seq == seq && r.hdr.result == 0;
}

// Runs a program to its end with extra environment; its exit code, and
// what it printed on standard output and standard error.
int run(const std::vector<std::string> &argv, const std::vector<std::string> &env, std::string *out,
        const std::string &tmp) {
    std::string file = tmp + "/run.out";
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        for (const std::string &e : env) putenv(const_cast<char *>(e.c_str()));
        int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        dup2(fd, 2);
        std::vector<char *> a;
        for (const std::string &s : argv) a.push_back(const_cast<char *>(s.c_str()));
        a.push_back(nullptr);
        execv(a[0], a.data());
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    *out = slurp(file);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// ---- directories someone else could write to ----

struct DirCase {
    const char *name;
    mode_t state_mode;   // of the state directory
    mode_t parent_mode;  // of the directory above it
    const char *named;   // which one the refusal names: "state" or "parent"
    const char *mode_text;
};

TEST(Running, RefusesDirectoriesOthersCanWrite) {
    const DirCase cases[] = {
        {"group-writable state directory", 0770, 0700, "state", "mode 0770"},
        {"world-writable state directory", 0777, 0700, "state", "mode 0777"},
        {"world-writable parent, not sticky", 0700, 0777, "parent", "mode 0777"},
    };
    for (const DirCase &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        std::string parent = tmp.file("p"), state = parent + "/state";
        ASSERT_EQ(0, mkdir(parent.c_str(), 0700));
        ASSERT_EQ(0, mkdir(state.c_str(), 0700));
        ASSERT_EQ(0, chmod(state.c_str(), c.state_mode));
        ASSERT_EQ(0, chmod(parent.c_str(), c.parent_mode));
        Daemon d(BOOTVARD_PATH, state, state + "/bootvard.sock");
        d.log_to(tmp.file("log"));
        int st = d.run_to_exit({});
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
        std::string log = slurp(tmp.file("log"));
        const std::string &who = strcmp(c.named, "state") == 0 ? state : parent;
        EXPECT_NE(log.find("refusing state directory " + state + ": " + who + " is owned by uid " +
                           std::to_string(geteuid()) + ", " + c.mode_text),
                  std::string::npos)
            << log;
        struct stat sb;
        EXPECT_NE(0, stat((state + "/bootvar.db").c_str(), &sb)) << "a store was made there";
        EXPECT_NE(0, stat((state + "/bootvard.sock").c_str(), &sb)) << "a socket was made there";
    }
    // A socket elsewhere, in a directory anyone may write to, is refused too.
    TempDir tmp;
    std::string state = tmp.file("state"), open_dir = tmp.file("open");
    ASSERT_EQ(0, mkdir(open_dir.c_str(), 0700));
    ASSERT_EQ(0, chmod(open_dir.c_str(), 0777));
    Daemon d(BOOTVARD_PATH, state, open_dir + "/bootvard.sock");
    d.log_to(tmp.file("log"));
    int st = d.run_to_exit({});
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
    EXPECT_NE(slurp(tmp.file("log"))
                  .find("refusing socket " + open_dir + "/bootvard.sock: " + open_dir +
                        " is owned by uid"),
              std::string::npos)
        << slurp(tmp.file("log"));
}

// A state directory reached through a link of this user or root passes the
// directory rule, but the store is opened without following links: the
// start is refused naming the link, its target and where it leads (before,
// "cannot create store: unable to open database file (... No such file or
// directory)").
TEST(Running, StateDirectoryThroughALinkNamesTheLink) {
    struct LinkCase {
        const char *name;
        const char *link;    // made under the temporary directory
        const char *target;  // what it says
        const char *state;   // the state directory named, under the temporary directory
        const char *real;    // where it leads
    };
    const LinkCase cases[] = {
        {"the state directory is a link", "link", "real", "link", "real"},
        {"a directory above it is a link", "up", "real", "up/state", "real"},
    };
    for (const LinkCase &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        char base[PATH_MAX];
        ASSERT_TRUE(realpath(tmp.path().c_str(), base));
        const std::string b = base, real = b + "/" + c.real, state = b + "/" + c.state;
        ASSERT_EQ(0, mkdir(real.c_str(), 0700));
        ASSERT_EQ(0, mkdir((real + "/state").c_str(), 0700));
        ASSERT_EQ(0, symlink(c.target, (b + "/" + c.link).c_str()));
        Daemon d(BOOTVARD_PATH, state, tmp.file("bootvard.sock"));
        d.log_to(tmp.file("log"));
        int st = d.run_to_exit({});
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
        const std::string log = slurp(tmp.file("log"));
        EXPECT_NE(log.find("refusing state directory " + state + ": " + b + "/" + c.link +
                           " is a symbolic link to " + c.target + ", "),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("SQLITE_OPEN_NOFOLLOW): name the directory it leads to, " + real),
                  std::string::npos)
            << log;
        EXPECT_EQ(log.find("unable to open database file"), std::string::npos) << log;
    }
}

TEST(Running, CliRefusesASocketOthersCouldHavePlanted) {
    TempDir tmp;
    std::string open_dir = tmp.file("open");
    ASSERT_EQ(0, mkdir(open_dir.c_str(), 0700));
    ASSERT_EQ(0, chmod(open_dir.c_str(), 0777));
    // Someone listens there, as a planted socket would.
    std::string sock = open_dir + "/bootvard.sock";
    int lfd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    memcpy(sa.sun_path, sock.c_str(), sock.size());
    ASSERT_EQ(0, bind(lfd, reinterpret_cast<sockaddr *>(&sa), sizeof sa));
    ASSERT_EQ(0, listen(lfd, 8));
    std::string out;
    int rc = run({BOOTVARCTL_PATH, "--socket", sock, "list"}, {}, &out, tmp.path());
    EXPECT_EQ(rc, 1) << out;
    EXPECT_NE(out.find("not using the socket " + sock + ": " + open_dir + " is owned by uid"),
              std::string::npos)
        << out;
    // Nothing was sent: no connection is waiting.
    pollfd p{lfd, POLLIN, 0};
    EXPECT_EQ(0, poll(&p, 1, 100));
    close(lfd);
}

TEST(Running, AgentRefusesAPersistentDirectoryOthersCanWrite) {
    // The agent reads configuration (module lines too) from there.
    TempDir tmp;
    std::string snmp = tmp.file("snmp");
    ASSERT_EQ(0, mkdir(snmp.c_str(), 0700));
    ASSERT_EQ(0, chmod(snmp.c_str(), 0777));
    std::string out;
    // (bounded: an agent that accepted the directory would run on)
    int rc = run({"/usr/bin/timeout", "10", BOOTVAR_AGENT_PATH, "-f", "-C", "-Le",
                  "udp:127.0.0.1:0"},
                 {"SNMP_PERSISTENT_DIR=" + snmp, "BOOTVAR_STATE_DIR=" + tmp.file("state")}, &out,
                 tmp.path());
    EXPECT_EQ(rc, 1) << out;
    EXPECT_NE(out.find("refusing the persistent directory " + snmp + ": " + snmp +
                       " is owned by uid " + std::to_string(geteuid()) + ", mode 0777"),
              std::string::npos)
        << out;
}

// ---- signals ----

TEST(Running, HangupReloadsAndKeepsServingTermStopsCleanly) {
    for (int stop_sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(stop_sig == SIGTERM ? "SIGTERM" : "SIGINT");
        TempDir tmp;
        std::string log = tmp.file("bootvard.log");
        Daemon d(BOOTVARD_PATH, tmp.file("state"), tmp.file("state/bootvard.sock"));
        ASSERT_TRUE(d.start({}, {"--log-file", log}));
        int kept = connect_unix(d.socket());
        ASSERT_GE(kept, 0);
        ASSERT_TRUE(served(kept, 1));
        // A rotation moves the log away; SIGHUP opens a new one.
        ASSERT_EQ(0, rename(log.c_str(), (log + ".1").c_str()));
        for (int i = 0; i < 3; i++) {
            ASSERT_EQ(0, kill(d.pid(), SIGHUP));
            usleep(100 * 1000);
        }
        EXPECT_TRUE(served(kept, 2)) << "a connection did not survive the reload";
        int fresh = connect_unix(d.socket());
        ASSERT_GE(fresh, 0);
        EXPECT_TRUE(served(fresh, 3));
        EXPECT_EQ(count_of(slurp(log), "bootvard: reloaded"), 3u) << slurp(log);
        EXPECT_NE(slurp(log + ".1").find("serving"), std::string::npos);
        close(kept);
        close(fresh);
        int st = d.stop(stop_sig);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "wait status " << st;
        struct stat sb;
        EXPECT_NE(0, lstat(d.socket().c_str(), &sb)) << "the socket was left behind";
        EXPECT_NE(slurp(log).find("bootvard: stopped"), std::string::npos);
    }
}

// ---- connections per user ----

// A user holds at most BOOTVAR_MAX_CLIENTS_PER_USER connections: up to the
// bound every one is kept; one more takes the place of the one of that
// user idle longest, which is closed, and the rest stay served.
TEST(Running, EachUserHoldsUpToItsBoundOfConnections) {
    for (int bound : {1, 3}) {
        SCOPED_TRACE("bound " + std::to_string(bound));
        TempDir tmp;
        Daemon d(BOOTVARD_PATH, tmp.file("state"), tmp.file("state/bootvard.sock"));
        d.log_to(tmp.file("log"));
        ASSERT_TRUE(d.start({"BOOTVAR_MAX_CLIENTS_PER_USER=" + std::to_string(bound)}));
        uint32_t seq = 0;
        std::vector<int> fds;
        for (int i = 0; i < bound; i++) {
            fds.push_back(connect_unix(d.socket()));
            ASSERT_GE(fds.back(), 0);
            ASSERT_TRUE(served(fds.back(), ++seq)) << "connection " << i << " of " << bound;
        }
        // All of them, up to the bound, are still there (served oldest first,
        // so the first stays the one idle longest).
        for (int i = 0; i < bound; i++)
            EXPECT_TRUE(served(fds[i], ++seq, 1000)) << "connection " << i << " within the bound";
        int extra = connect_unix(d.socket());
        ASSERT_GE(extra, 0);
        EXPECT_TRUE(served(extra, ++seq)) << "the connection past the bound";
        EXPECT_FALSE(served(fds[0], ++seq, 500)) << "the connection idle longest was kept";
        for (int i = 1; i < bound; i++)
            EXPECT_TRUE(served(fds[i], ++seq, 1000)) << "connection " << i << " was closed";
        for (int fd : fds) close(fd);
        close(extra);
        d.stop();
    }
}

// ---- a reload that drops a user ----

// A connection to the service made as uid (and gid): the peer credentials
// are the effective ids at connect(); -1 when it could not connect.
int connect_as(const std::string &sock, uid_t uid, gid_t gid) {
    if (setegid(gid) != 0 || seteuid(uid) != 0) return -1;
    int fd = connect_unix(sock);
    if (seteuid(0) != 0 || setegid(0) != 0) abort();  // the test must not go on as another user
    return fd;
}

// The allowed users name an account; a reload re-reads what the name means.
// When it no longer means the uid of a connected client, that client's
// connections are closed and new ones refused; the service's own user keeps
// its connection; a reload that changes nothing keeps every connection.
TEST(Running, ReloadThatDropsAUserClosesItsConnections) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    const uid_t peer = 65534;
    struct Case {
        const char *name;
        uid_t renumbered;  // what the name means after the reload
        bool kept;
    } cases[] = {
        {"name unchanged", peer, true},
        {"name renumbered", peer - 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
        const std::string passwd = tmp.file("passwd"), log = tmp.file("bootvard.log");
        auto names = [&](uid_t uid) { std::ofstream(passwd) << "bvtest-peer:" << uid << "\n"; };
        names(peer);
        Daemon d(BOOTVARD_PATH, tmp.file("state"), tmp.file("bootvard.sock"));
        d.log_to(log);
        ASSERT_TRUE(d.start({"LD_PRELOAD=" PASSWD_SHIM_PATH, "BOOTVAR_TEST_PASSWD=" + passwd,
                             "BOOTVAR_ALLOWED_USERS=bvtest-peer"}));
        // The socket's mode would keep the peer out before the service's own check.
        ASSERT_EQ(chmod(d.socket().c_str(), 0666), 0);
        int other = connect_as(d.socket(), peer, peer);
        ASSERT_GE(other, 0) << strerror(errno);
        ASSERT_TRUE(served(other, 1)) << slurp(log);
        int own = connect_unix(d.socket());
        ASSERT_TRUE(served(own, 2));

        names(c.renumbered);
        ASSERT_EQ(0, kill(d.pid(), SIGHUP));
        for (uint64_t end = mono_ms() + 3000;
             mono_ms() < end && count_of(slurp(log), "bootvard: reloaded") == 0;)
            usleep(10 * 1000);
        ASSERT_EQ(count_of(slurp(log), "bootvard: reloaded"), 1u) << slurp(log);

        EXPECT_EQ(served(other, 3, 1000), c.kept) << slurp(log);
        EXPECT_TRUE(served(own, 4)) << "the service's own user lost its connection";
        int again = connect_as(d.socket(), peer, peer);
        ASSERT_GE(again, 0);
        EXPECT_EQ(served(again, 5, 1000), c.kept);
        EXPECT_EQ(count_of(slurp(log), "no longer allowed"), c.kept ? 0u : 1u) << slurp(log);
        close(other);
        close(own);
        close(again);
        d.stop();
    }
}

// ---- out of descriptors ----

long cpu_ticks(pid_t pid) {
    std::string s = slurp("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = s.rfind(')');
    if (paren == std::string::npos) return -1;
    std::istringstream in(s.substr(paren + 2));
    std::string field;
    long utime = 0, stime = 0;
    // Fields 3.. after the name; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && in >> field; i++) {
        if (i == 14) utime = atol(field.c_str());
        if (i == 15) stime = atol(field.c_str());
    }
    return utime + stime;
}

TEST(Running, OutOfDescriptorsNeitherSpinsNorStopsServing) {
    TempDir tmp;
    std::string log = tmp.file("bootvard.log");
    Daemon d(BOOTVARD_PATH, tmp.file("state"), tmp.file("state/bootvard.sock"));
    d.log_to(log);
    ASSERT_TRUE(d.start());
    // A low limit on the running service: room for a handful of connections.
    struct rlimit lim {
        20, 20
    };
    ASSERT_EQ(0, prlimit(d.pid(), RLIMIT_NOFILE, &lim, nullptr)) << strerror(errno);

    std::vector<int> fds;
    for (int i = 0; i < 30; i++) {
        int fd = connect_unix(d.socket());
        ASSERT_GE(fd, 0) << "connection " << i;
        fds.push_back(fd);
    }
    // Each sends a request: the accepted ones answer, the others wait.
    std::vector<int> accepted, waiting;
    for (size_t i = 0; i < fds.size(); i++)
        ASSERT_TRUE(send_all(fds[i], raw_frame(uint32_t(i + 1), RQX_OPC_BOOTVAR_CONFIG, GET_REQ,
                                               entry_request(22))));
    for (size_t i = 0; i < fds.size(); i++) {
        RawReply r = read_reply(fds[i], i < 5 ? 1000 : 100);
        (r.ok && r.hdr.result == 0 ? accepted : waiting).push_back(fds[i]);
    }
    ASSERT_GE(accepted.size(), 3u);
    ASSERT_GE(waiting.size(), 5u);

    long before = cpu_ticks(d.pid());
    usleep(1000 * 1000);
    long used = cpu_ticks(d.pid()) - before;
    long hz = sysconf(_SC_CLK_TCK);
    EXPECT_LE(used, hz / 10) << "the service used " << used << " of " << hz << " ticks in 1 s";

    // The connections it has are still served.
    EXPECT_TRUE(served(accepted[0], 100));
    EXPECT_TRUE(served(accepted[1], 101));
    // One closes: the next waiting one is taken and answered.
    close(accepted[0]);
    accepted.erase(accepted.begin());
    bool one = false;
    uint64_t end = mono_ms() + 3000;
    while (!one && mono_ms() < end) {
        for (int fd : waiting) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 0) > 0) {
                RawReply r = read_reply(fd, 500);
                one = r.ok && r.hdr.result == 0;
                break;
            }
        }
        usleep(10 * 1000);
    }
    EXPECT_TRUE(one) << "no waiting connection was served after one closed";
    EXPECT_EQ(d.pid() > 0 && kill(d.pid(), 0) == 0, true);
    std::string text = slurp(log);
    EXPECT_EQ(count_of(text, "cannot accept a connection"), 1u) << text;
    for (int fd : accepted) close(fd);
    for (int fd : waiting) close(fd);
    int st = d.stop();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

// ---- past 2038 and past 2106 ----

// The change log's time through the service and the CLI, under a clock
// shim: past 2038 (the sign of a 32-bit time_t) and past 2106 (where the
// time's upper 32 bits are no longer 0).
TEST(Running, ChangeLogKeepsTimesPast2038And2106) {
    struct Case {
        const char *clock;  // seconds since 1970
        const char *utc;    // what history shows
    } cases[] = {
        {"2222164800", "2040-06-01T12:00:"},
        {"4360024800", "2108-03-01T06:00:"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.utc);
        TempDir tmp;
        std::string state = tmp.file("state"), sock = state + "/bootvard.sock";
        Daemon d(BOOTVARD_PATH, state, sock);
        d.log_to(tmp.file("log"));
        ASSERT_TRUE(d.start(
            {"LD_PRELOAD=" CLOCK_SHIM_PATH, std::string("BOOTVAR_TEST_SHIM_TIME=") + c.clock}));
        std::string out;
        ASSERT_EQ(0, run({BOOTVARCTL_PATH, "--socket", sock, "set", "22", "system", "later"}, {},
                         &out, tmp.path()))
            << out;
        ASSERT_EQ(0, run({BOOTVARCTL_PATH, "--socket", sock, "--json", "history", "--limit", "1"},
                         {}, &out, tmp.path()))
            << out;
        EXPECT_NE(out.find(std::string("\"time\":\"") + c.utc), std::string::npos) << out;
        EXPECT_NE(out.find("\"new\":\"later\""), std::string::npos) << out;
        ASSERT_EQ(0, run({BOOTVARCTL_PATH, "--socket", sock, "history", "--limit", "1"}, {}, &out,
                         tmp.path()))
            << out;
        std::string shown = std::string(c.utc).substr(0, 10);
        EXPECT_NE(out.find(shown), std::string::npos) << out;
        d.stop();
    }
}

// ---- the spin after a reply ----

bool one_cpu() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) == 1;
}

// The spin is on by default, BOOTVAR_SPIN_US=0 keeps the blocking exchange,
// and the decision log (debug level 102) says which; without the level it
// prints nothing.
TEST(Running, SpinsByDefaultAndLogsItsDecisionsOnlyWhenAsked) {
    if (one_cpu()) GTEST_SKIP() << "one CPU to run on: the service never spins there";
    unsetenv("BOOTVAR_SPIN_US");
    unsetenv("BOOTVAR_TRACE_DEBUG_LEVEL");
    struct Case {
        const char *name;
        std::vector<std::string> env;
        size_t min_spun, max_spun, max_lines;
    };
    const Case cases[] = {
        {"default", {"BOOTVAR_TRACE_DEBUG_LEVEL=102"}, 1, 200, 200},
        {"spin off", {"BOOTVAR_TRACE_DEBUG_LEVEL=102", "BOOTVAR_SPIN_US=0"}, 0, 0, 0},
        {"no debug level", {}, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        std::string log = tmp.file("bootvard.log");
        Daemon d(BOOTVARD_PATH, tmp.file("state"), tmp.file("state/bootvard.sock"));
        d.log_to(log);
        ASSERT_TRUE(d.start(c.env));
        int fd = connect_unix(d.socket());
        ASSERT_GE(fd, 0);
        for (uint32_t seq = 1; seq <= 200; seq++) ASSERT_TRUE(served(fd, seq));
        close(fd);
        EXPECT_EQ(0, d.stop());
        const std::string text = slurp(log);
        const size_t spun = count_of(text, " spun window ");
        EXPECT_GE(spun, c.min_spun) << text.substr(0, 2000);
        EXPECT_LE(spun, c.max_spun);
        EXPECT_LE(count_of(text, "spin service seq "), c.max_lines);
    }
}

}  // namespace
