#include "server.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <memory>

#include "dispatch.h"
#include "framing.h"
#include "msg_frame.h"
#include "platform/result_codes.h"

namespace bootvard {

namespace {

constexpr int kIdleMs = 200;  // without a request this long, the store does its upkeep

uint64_t now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

struct Conn {
    int fd = -1;
    uid_t uid = 0;
    FrameReader in;
    unsigned char out[MSG_REP_HEADER_LEN + MSG_MAX_PAYLOAD];
    uint32_t out_len = 0, out_off = 0;
    bool close_after_write = false;
    uint64_t frame_start = 0;  // when the first byte of the current frame (or reply) came
    uint64_t last_active = 0;
    Session session;           // an import under way; dropped with the connection

    bool busy() const { return in.started() || out_off < out_len; }
};

bool fill_sockaddr(const char *path, sockaddr_un &sa) {
    memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    size_t n = strlen(path);
    if (n == 0 || n >= sizeof sa.sun_path) return false;
    memcpy(sa.sun_path, path, n);
    return true;
}

// Writes what can go now; false when the connection is broken.
bool flush(Conn &c) {
    while (c.out_off < c.out_len) {
        ssize_t n = send(c.fd, c.out + c.out_off, c.out_len - c.out_off, MSG_NOSIGNAL);
        if (n > 0) {
            c.out_off += static_cast<uint32_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        return false;
    }
    c.out_off = c.out_len = 0;
    return true;
}

void queue_reply(Conn &c, uint32_t seq, int32_t result, const unsigned char *payload, uint32_t len) {
    if (len > MSG_MAX_PAYLOAD) len = 0;  // cannot happen: replies are built in a frame-sized buffer
    msgframe::ReplyHeader h{seq, result, len};
    msgframe::encode_reply(h, c.out);
    if (len) memcpy(c.out + MSG_REP_HEADER_LEN, payload, len);
    c.out_len = MSG_REP_HEADER_LEN + len;
    c.out_off = 0;
}

// True when the client has closed its end. msg_transact closes the
// connection when its timeout ends, so a request still unserved by then is
// one whose failure the client has already reported: carrying it out would
// change the store behind that failure.
bool peer_gone(int fd) {
    struct pollfd p = {fd, POLLRDHUP, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

void sleep_ms(uint32_t ms) {
    struct timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

class Loop {
public:
    Loop(int lfd, Store &store, const ServerOptions &opt)
        : lfd_(lfd), store_(store), opt_(opt),
          conns_(new Conn[opt.max_clients]), fds_(new pollfd[opt.max_clients + 1]),
          slot_(new uint32_t[opt.max_clients + 1]), reply_(new Reply) {}
    ~Loop() {
        for (uint32_t i = 0; i < opt_.max_clients; i++) drop(conns_[i]);
    }

    int run(volatile sig_atomic_t *stop, const sigset_t *wait_mask);

private:
    bool allowed(uid_t uid) const {
        for (uint32_t i = 0; i < opt_.allowed_count; i++)
            if (opt_.allowed[i] == uid) return true;
        return false;
    }
    void drop(Conn &c) {
        if (c.fd >= 0) ::close(c.fd);
        c.fd = -1;
        c.in.reset();
        c.out_len = c.out_off = 0;
        c.close_after_write = false;
        c.session.reset();
    }
    void accept_all(uint64_t now);
    Conn *free_slot();
    void serve_input(Conn &c, uint64_t now);
    int next_timeout(uint64_t now) const;
    void expire(uint64_t now);

    int lfd_;
    Store &store_;
    const ServerOptions &opt_;
    std::unique_ptr<Conn[]> conns_;
    std::unique_ptr<pollfd[]> fds_;
    std::unique_ptr<uint32_t[]> slot_;  // slot of the connection behind fds_[k]
    std::unique_ptr<Reply> reply_;
};

// A free slot, or the slot of the connection idle longest (its client will
// reconnect on its next request). nullptr when every connection is busy.
Conn *Loop::free_slot() {
    Conn *idle = nullptr;
    for (uint32_t i = 0; i < opt_.max_clients; i++) {
        Conn &c = conns_[i];
        if (c.fd < 0) return &c;
        if (!c.busy() && (!idle || c.last_active < idle->last_active)) idle = &c;
    }
    if (idle) drop(*idle);
    return idle;
}

void Loop::accept_all(uint64_t now) {
    for (int k = 0; k < 64; k++) {
        int fd = accept4(lfd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;  // EAGAIN, or a transient failure: try again next turn
        struct ucred cred;
        socklen_t clen = sizeof cred;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &clen) != 0 || clen != sizeof cred ||
            !allowed(cred.uid)) {
            unsigned char rep[MSG_REP_HEADER_LEN];
            msgframe::ReplyHeader h{0, RESULT_MSG_DENIED, 0};
            msgframe::encode_reply(h, rep);
            ssize_t ignored = send(fd, rep, sizeof rep, MSG_NOSIGNAL | MSG_DONTWAIT);
            (void)ignored;
            fprintf(stderr, "bootvard: refused a client of uid %ld (pid %ld)\n",
                    clen == sizeof cred ? static_cast<long>(cred.uid) : -1L,
                    clen == sizeof cred ? static_cast<long>(cred.pid) : -1L);
            ::close(fd);
            continue;
        }
        Conn *c = free_slot();
        if (!c) {
            ::close(fd);  // every slot is mid-request; the client sees a closed connection
            continue;
        }
        c->fd = fd;
        c->uid = cred.uid;
        c->in.reset();
        c->out_len = c->out_off = 0;
        c->close_after_write = false;
        c->last_active = now;
        c->frame_start = now;
    }
}

void Loop::serve_input(Conn &c, uint64_t now) {
    // Read no more than the rest of the current frame.
    FrameReader::State st = FrameReader::State::need_more;
    while (st == FrameReader::State::need_more) {
        uint32_t want = c.in.want();
        ssize_t n = recv(c.fd, c.in.space(), want, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            drop(c);
            return;
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // the rest comes later, within the frame timeout
        }
        if (!c.in.started()) c.frame_start = now;
        c.last_active = now;
        st = c.in.took(static_cast<uint32_t>(n));
    }
    if (st == FrameReader::State::malformed) {
        // The header was readable but is not ours: answer and hang up, the
        // rest of the stream cannot be trusted to be framed.
        queue_reply(c, c.in.raw_seq(), RESULT_BOOTVAR_BAD_REQUEST, nullptr, 0);
        c.close_after_write = true;
        c.in.reset();
        c.frame_start = now;
        if (!flush(c) || c.out_len == 0) drop(c);
        return;
    }
    // The test-only delay stands for a service slow at its work, so it
    // comes before the work: a client that gives up meanwhile finds its
    // request not carried out.
    if (opt_.reply_delay_ms) sleep_ms(opt_.reply_delay_ms);
    if (peer_gone(c.fd)) {
        drop(c);
        return;
    }
    const msgframe::RequestHeader &h = c.in.header();
    Reply &r = *reply_;
    dispatch(store_, h, c.in.payload(), static_cast<uint32_t>(c.uid), r, &c.session);
    if (r.result == RESULT_BOOTVAR_STORE_FAILED)
        fprintf(stderr, "bootvard: store failure on opcode %u request %u: %s\n", h.opcode,
                h.req_type, store_.error());
    const bool with_payload = h.flags & MSG_FLAG_REPLY_WANTED;
    queue_reply(c, h.seq, r.result, r.payload, with_payload ? r.len : 0);
    c.in.reset();
    c.frame_start = now;
    if (!flush(c)) drop(c);
}

int Loop::next_timeout(uint64_t now) const {
    uint64_t soonest = UINT64_MAX;
    for (uint32_t i = 0; i < opt_.max_clients; i++) {
        const Conn &c = conns_[i];
        if (c.fd >= 0 && c.busy()) {
            uint64_t end = c.frame_start + opt_.frame_timeout_ms;
            if (end < soonest) soonest = end;
        }
    }
    if (soonest == UINT64_MAX) return -1;
    return soonest <= now ? 0 : static_cast<int>(soonest - now);
}

void Loop::expire(uint64_t now) {
    for (uint32_t i = 0; i < opt_.max_clients; i++) {
        Conn &c = conns_[i];
        if (c.fd >= 0 && c.busy() && now >= c.frame_start + opt_.frame_timeout_ms) drop(c);
    }
}

int Loop::run(volatile sig_atomic_t *stop, const sigset_t *wait_mask) {
    while (!*stop) {
        uint64_t now = now_ms();
        nfds_t n = 0;
        fds_[n++] = {lfd_, POLLIN, 0};
        for (uint32_t i = 0; i < opt_.max_clients; i++) {
            Conn &c = conns_[i];
            if (c.fd < 0) continue;
            slot_[n] = i;
            fds_[n++] = {c.fd, static_cast<short>(c.out_off < c.out_len ? POLLOUT : POLLIN), 0};
        }
        int tmo = next_timeout(now);
        // A quiet moment lets the store checkpoint what it committed.
        if (store_.idle_due() && (tmo < 0 || tmo > kIdleMs)) tmo = kIdleMs;
        struct timespec ts, *tsp = nullptr;
        if (tmo >= 0) {
            ts.tv_sec = tmo / 1000;
            ts.tv_nsec = static_cast<long>(tmo % 1000) * 1000000L;
            tsp = &ts;
        }
        int ready = ppoll(fds_.get(), n, tsp, wait_mask);
        if (ready < 0) {
            if (errno == EINTR) continue;
            fprintf(stderr, "bootvard: poll: %s\n", strerror(errno));
            return 1;
        }
        if (ready == 0 && store_.idle_due()) store_.idle();
        now = now_ms();
        // Connections first, in slot order, one request each; then new ones.
        for (nfds_t k = 1; k < n; k++) {
            if (!fds_[k].revents) continue;
            Conn *c = &conns_[slot_[k]];
            if (c->fd != fds_[k].fd) continue;
            if (c->out_off < c->out_len) {
                if (!flush(*c)) {
                    drop(*c);
                    continue;
                }
                if (c->out_len == 0 && c->close_after_write) drop(*c);
                continue;
            }
            if (fds_[k].revents & (POLLIN | POLLHUP | POLLERR)) serve_input(*c, now);
        }
        if (fds_[0].revents & POLLIN) accept_all(now);
        expire(now_ms());
    }
    return 0;
}

} // namespace

int listen_on(const char *path) {
    sockaddr_un sa;
    if (!fill_sockaddr(path, sa)) {
        fprintf(stderr, "bootvard: socket path too long or empty: %s\n", path);
        return -1;
    }
    // A socket file that nobody answers on is left over from a crash.
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe >= 0) {
        if (connect(probe, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0) {
            ::close(probe);
            fprintf(stderr, "bootvard: another service is already listening on %s\n", path);
            return -1;
        }
        ::close(probe);
    }
    struct stat stt;
    if (lstat(path, &stt) == 0) {
        if (!S_ISSOCK(stt.st_mode)) {
            fprintf(stderr, "bootvard: %s exists and is not a socket\n", path);
            return -1;
        }
        unlink(path);
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fprintf(stderr, "bootvard: socket: %s\n", strerror(errno));
        return -1;
    }
    // Bind under a umask that leaves no window with wider permissions.
    mode_t old = umask(0117);
    int rc = bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    umask(old);
    if (rc != 0 || chmod(path, 0660) != 0 || listen(fd, 128) != 0) {
        fprintf(stderr, "bootvard: cannot listen on %s: %s\n", path, strerror(errno));
        ::close(fd);
        return -1;
    }
    return fd;
}

int serve(int listen_fd, Store &store, const ServerOptions &opt, volatile sig_atomic_t *stop,
          const sigset_t *wait_mask) {
    Loop loop(listen_fd, store, opt);
    return loop.run(stop, wait_mask);
}

} // namespace bootvard
