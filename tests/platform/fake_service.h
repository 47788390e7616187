/*
 * A scripted stand-in for the message service: a thread that listens on a
 * Unix socket, reads request frames and lets each test decide what goes back
 * (a proper reply, a broken one, silence, a closed stream).
 */
#ifndef TESTS_PLATFORM_FAKE_SERVICE_H
#define TESTS_PLATFORM_FAKE_SERVICE_H

#include "msg_frame.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct SeenRequest {
    std::vector<unsigned char> raw; /* header and payload as they came */
    msgframe::RequestHeader header;
    std::vector<unsigned char> payload;
    int connection; /* 1 for the first accepted connection, and so on */
};

inline bool write_all(int fd, const void *p, size_t n) {
    const unsigned char *b = static_cast<const unsigned char *>(p);
    while (n) {
        ssize_t w = send(fd, b, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        b += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

inline std::vector<unsigned char> reply_frame(uint32_t seq, int32_t result,
                                              const std::vector<unsigned char> &payload) {
    std::vector<unsigned char> f(MSG_REP_HEADER_LEN);
    msgframe::ReplyHeader h{seq, result, static_cast<uint32_t>(payload.size())};
    msgframe::encode_reply(h, msgframe::span(f.data(), f.size()));
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

class FakeService {
public:
    /* What to do with one request: write whatever the test wants to fd and
     * return false to close the connection afterwards. */
    using Handler = std::function<bool(int fd, const SeenRequest &)>;
    /* Called right after accept, before anything is read; false closes. */
    using OnAccept = std::function<bool(int fd)>;

    explicit FakeService(std::string path) : path_(std::move(path)) {}
    ~FakeService() { stop(); }

    void start(Handler h, OnAccept a = nullptr) {
        handler_ = std::move(h);
        on_accept_ = std::move(a);
        unlink(path_.c_str());
        lfd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un sa;
        memset(&sa, 0, sizeof sa);
        sa.sun_family = AF_UNIX;
        snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path_.c_str());
        if (bind(lfd_, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0 ||
            listen(lfd_, 16) != 0)
            abort();
        if (pipe(stop_) != 0) abort();
        thread_ = std::thread([this] { run(); });
    }

    void stop() {
        if (!thread_.joinable()) return;
        char c = 0;
        (void)!write(stop_[1], &c, 1);
        thread_.join();
        close(lfd_);
        close(stop_[0]);
        close(stop_[1]);
        unlink(path_.c_str());
    }

    std::vector<SeenRequest> seen() {
        std::lock_guard<std::mutex> g(mu_);
        return seen_;
    }
    int connections() const { return connections_.load(); }

private:
    /* Waits for fd to be readable or for stop; false on stop. */
    bool wait(int fd) {
        struct pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        for (;;) {
            int n = poll(p, 2, -1);
            if (n < 0) continue;
            if (p[1].revents) return false;
            if (p[0].revents) return true;
        }
    }
    /* Reads exactly n bytes; false on end of stream or stop. */
    bool read_exact(int fd, unsigned char *b, size_t n) {
        while (n) {
            if (!wait(fd)) return false;
            ssize_t r = read(fd, b, n);
            if (r <= 0) return false;
            b += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }
    void serve(int fd, int conn) {
        for (;;) {
            SeenRequest rq;
            rq.connection = conn;
            unsigned char hdr[MSG_REQ_HEADER_LEN];
            if (!read_exact(fd, hdr, sizeof hdr)) return;
            if (msgframe::decode_request(msgframe::view(hdr), rq.header) != msgframe::Decode::ok)
                return;
            rq.raw.assign(hdr, hdr + sizeof hdr);
            rq.payload.resize(rq.header.payload_len);
            if (rq.header.payload_len && !read_exact(fd, rq.payload.data(), rq.payload.size()))
                return;
            rq.raw.insert(rq.raw.end(), rq.payload.begin(), rq.payload.end());
            {
                std::lock_guard<std::mutex> g(mu_);
                seen_.push_back(rq);
            }
            if (!handler_(fd, rq)) return;
        }
    }
    /* Every connection gets a thread of its own, as a real service serves
     * its clients side by side. */
    void run() {
        std::vector<std::thread> workers;
        while (wait(lfd_)) {
            int fd = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            int conn = ++connections_;
            workers.emplace_back([this, fd, conn] {
                if (!on_accept_ || on_accept_(fd)) serve(fd, conn);
                close(fd);
            });
        }
        for (auto &w : workers) w.join();
    }

    std::string path_;
    Handler handler_;
    OnAccept on_accept_;
    int lfd_ = -1;
    int stop_[2] = {-1, -1};
    std::thread thread_;
    std::mutex mu_;
    std::vector<SeenRequest> seen_;
    std::atomic<int> connections_{0};
};

#endif
