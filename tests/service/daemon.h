// Starts and stops a real bootvard for the integration tests, and talks to
// it with raw frames where msg_transact would not send what a test needs.
// The tests that drive it through msg_transact share their set-up here too:
// one socket path a program, a fixture with a daemon on a private state
// directory, and the exchange with its reply.
#ifndef BOOTVARD_TEST_DAEMON_H
#define BOOTVARD_TEST_DAEMON_H

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/msg_service.h"
#include "test_util.h"

namespace bvtest {

inline uint64_t mono_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

// Connects to a Unix socket; -1 on failure.
inline int connect_unix(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof sa.sun_path) {
        close(fd);
        return -1;
    }
    memcpy(sa.sun_path, path.c_str(), path.size());
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

class Daemon {
public:
    Daemon(std::string binary, std::string state_dir, std::string socket)
        : bin_(std::move(binary)), dir_(std::move(state_dir)), sock_(std::move(socket)) {}
    ~Daemon() { kill_now(); }

    // Starts it with extra environment ("NAME=value") and arguments; waits
    // until it answers. false when it exited or did not come up.
    bool spawn(const std::vector<std::string> &env, const std::vector<std::string> &args) {
        pid_ = fork();
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            for (const std::string &e : env) putenv(const_cast<char *>(e.c_str()));
            std::vector<std::string> all = {bin_, "--state-dir", dir_, "--socket", sock_};
            all.insert(all.end(), args.begin(), args.end());
            std::vector<char *> argv;
            for (std::string &a : all) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            if (!log_.empty()) {
                int fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
                if (fd >= 0) dup2(fd, 2);
            }
            if (uid_ != uid_t(-1) &&
                (setgroups(0, nullptr) != 0 || setresgid(uid_, uid_, uid_) != 0 ||
                 setresuid(uid_, uid_, uid_) != 0))
                _exit(125);
            execv(bin_.c_str(), argv.data());
            _exit(127);
        }
        return pid_ > 0;
    }

    bool start(const std::vector<std::string> &env = {},
               const std::vector<std::string> &args = {}) {
        if (!spawn(env, args)) return false;
        for (uint64_t end = mono_ms() + 10000; mono_ms() < end;) {
            int st;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                status_ = st;
                return false;
            }
            int fd = connect_unix(sock_);
            if (fd >= 0) {
                close(fd);
                return true;
            }
            usleep(5000);
        }
        return false;
    }

    // Sends sig and waits (bounded) for the exit; the wait status, or -1.
    int stop(int sig = SIGTERM, int wait_ms = 10000) {
        if (pid_ <= 0) return -1;
        ::kill(pid_, sig);
        for (uint64_t end = mono_ms() + wait_ms; mono_ms() < end;) {
            int st;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                status_ = st;
                return st;
            }
            usleep(2000);
        }
        kill_now();
        return -1;
    }

    void kill_now() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }

    // Runs it to its exit (for start-up refusals); its wait status.
    int run_to_exit(const std::vector<std::string> &args, int wait_ms = 10000) {
        if (!spawn({}, args)) return -1;
        for (uint64_t end = mono_ms() + wait_ms; mono_ms() < end;) {
            int st;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                return st;
            }
            usleep(2000);
        }
        kill_now();
        return -1;
    }

    void log_to(const std::string &path) { log_ = path; }
    // Later starts run as uid (its own gid, no supplementary groups), or
    // as the test's user again with -1: how another user's start is met.
    void run_as(uid_t uid) { uid_ = uid; }
    pid_t pid() const { return pid_; }
    const std::string &socket() const { return sock_; }
    const std::string &state_dir() const { return dir_; }

private:
    std::string bin_, dir_, sock_, log_;
    uid_t uid_ = uid_t(-1);
    pid_t pid_ = -1;
    int status_ = 0;
};

// Reads exactly n bytes within ms; false on timeout or end of stream.
inline bool read_full(int fd, unsigned char *buf, size_t n, int ms) {
    size_t got = 0;
    uint64_t end = mono_ms() + ms;
    while (got < n) {
        int left = int(end - mono_ms());
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0) return false;
        ssize_t r = recv(fd, buf + got, n - got, 0);
        if (r <= 0) return false;
        got += size_t(r);
    }
    return true;
}

// True when the peer closed the stream within ms (nothing more to read).
inline bool closed_within(int fd, int ms) {
    unsigned char b[64];
    uint64_t end = mono_ms() + ms;
    for (;;) {
        int left = int(end - mono_ms());
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0) return false;
        ssize_t r = recv(fd, b, sizeof b, 0);
        if (r == 0 || (r < 0 && errno == ECONNRESET)) return true;
        if (r < 0) return false;
    }
}

struct RawReply {
    bool ok = false;
    msgframe::ReplyHeader hdr{};
    Bytes payload;
};

inline RawReply read_reply(int fd, int ms = 3000) {
    RawReply r;
    unsigned char h[MSG_REP_HEADER_LEN];
    if (!read_full(fd, h, sizeof h, ms)) return r;
    if (msgframe::decode_reply(msgframe::view(h), r.hdr) != msgframe::Decode::ok) return r;
    r.payload.resize(r.hdr.payload_len);
    if (r.hdr.payload_len && !read_full(fd, r.payload.data(), r.hdr.payload_len, ms)) return r;
    r.ok = true;
    return r;
}

inline bool send_all(int fd, const Bytes &b) {
    size_t off = 0;
    while (off < b.size()) {
        ssize_t n = send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += size_t(n);
    }
    return true;
}

// ---- programs that drive the service through msg_transact ----

// msg_transact finds its socket once per process, so every daemon of such a
// program listens on this one path; service_test_main() sets it (and
// BOOTVAR_SOCKET) before the first test.
inline std::string &process_socket() {
    static std::string path;
    return path;
}

// The main() of such a program: the socket in a temporary directory of mode
// dir_mode (0: as made, owner only), SIGPIPE ignored, every test run.
inline int service_test_main(int argc, char **argv, mode_t dir_mode = 0) {
    ::testing::InitGoogleTest(&argc, argv);
    std::unique_ptr<TempDir> dir(new TempDir);
    if (dir_mode != 0) chmod(dir->path().c_str(), dir_mode);
    process_socket() = dir->file("bootvard.sock");
    setenv("BOOTVAR_SOCKET", process_socket().c_str(), 1);
    signal(SIGPIPE, SIG_IGN);
    return RUN_ALL_TESTS();
}

// Waits for every forked worker of a test; each must have exited with 0
// (a fatal failure when one cannot be waited for).
template <class Pids>
void expect_workers_succeed(const Pids &kids) {
    for (pid_t kid : kids) {
        int st = -1;
        ASSERT_EQ(waitpid(kid, &st, 0), kid);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    }
}

// One exchange and what came back.
struct Result {
    int32_t rc;
    bool has_buffer;
    Bytes reply;
};

inline Result transact(uint32_t opcode, uint32_t type, const Bytes &req, bool want_reply = true,
                       uint32_t timeout_s = 5, const char *user = "tester",
                       uint32_t session = 4242) {
    void *reply = nullptr;
    uint32_t len = uint32_t(req.size());
    int32_t rc = msg_transact(opcode, type, req.data(), want_reply ? &reply : nullptr, &len, user,
                              session, 80, 0, timeout_s);
    Result r{rc, reply != nullptr, {}};
    if (reply) {
        r.reply.assign(static_cast<unsigned char *>(reply),
                       static_cast<unsigned char *>(reply) + len);
        free(reply);
    }
    return r;
}

// A test with a bootvard on a state directory of its own (not started: the
// test starts it with its environment and arguments), logging to
// bootvard.log beside it.
class ServiceFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(state.path().empty());
        daemon.reset(new Daemon(BOOTVARD_PATH, state.file("state"), process_socket()));
        daemon->log_to(state.file("bootvard.log"));
    }
    void start(const std::vector<std::string> &env = {},
               const std::vector<std::string> &args = {}) {
        ASSERT_TRUE(daemon->start(env, args)) << log();
    }
    std::string log() {
        std::ifstream f(state.file("bootvard.log"));
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    // A daemon on a store of its own, for one case of a table: no case
    // depends on what an earlier one changed or on how many changes the log
    // holds from before.
    void start_fresh(const std::vector<std::string> &env = {}) {
        if (daemon) daemon->stop();
        const std::string dir = state.path() + "/case-" + std::to_string(++cases_);
        daemon.reset(new Daemon(BOOTVARD_PATH, dir, process_socket()));
        daemon->log_to(state.file("bootvard.log"));
        start(env);
    }
    TempDir state;
    std::unique_ptr<Daemon> daemon;
    int cases_ = 0;
};

}  // namespace bvtest

#endif
