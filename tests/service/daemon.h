// Starts and stops a real bootvard for the integration tests, and talks to
// it with raw frames where msg_transact would not send what a test needs.
#ifndef BOOTVARD_TEST_DAEMON_H
#define BOOTVARD_TEST_DAEMON_H

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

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
            execv(bin_.c_str(), argv.data());
            _exit(127);
        }
        return pid_ > 0;
    }

    bool start(const std::vector<std::string> &env = {}, const std::vector<std::string> &args = {}) {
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
    pid_t pid() const { return pid_; }
    const std::string &socket() const { return sock_; }
    const std::string &state_dir() const { return dir_; }

private:
    std::string bin_, dir_, sock_, log_;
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

} // namespace bvtest

#endif
