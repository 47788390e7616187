#include "server.h"

#include "log.h"

#include <assert.h>
#include <errno.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <memory>

#include "bootvar_admin.h"
#include "dispatch.h"
#include "framing.h"
#include "msg_frame.h"
#include "msg_paths.h"
#include "platform/result_codes.h"
#include "spin_log.h"
#include "spin_rule.h"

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
    bool member = false;  // let in as a member of the allowed group
    FrameReader in;
    unsigned char out[MSG_REP_HEADER_LEN + MSG_MAX_PAYLOAD];
    uint32_t out_len = 0, out_off = 0;
    bool close_after_write = false;
    uint64_t frame_start = 0;  // when the first byte of the current frame (or reply) came
    uint64_t last_active = 0;
    Session session;  // an import under way; dropped with the connection
    // A connection whose last request was a wait is a waiter: it does not
    // count against its user's connections or the service's, and no other
    // client's connection gives it up (it has a bound of its own).
    bool waiter = false;
    // A wait held until a commit or its end: its request, kept whole.
    bool parked = false;
    uint64_t park_until = 0;    // ms, monotonic
    uint64_t park_commits = 0;  // the store's commits when last looked at
    msgframe::RequestHeader park_hdr{};
    unsigned char park_payload[sizeof(bootvarHistoryWait)] = {};

    bool busy() const { return in.started() || out_off < out_len; }
};

// The most supplementary groups of a peer looked at; a peer in more is
// judged by its uid and primary group only.
constexpr socklen_t kMaxPeerGroups = 256;

// Whether the peer of fd was in group when it connected: its primary gid
// (SO_PEERCRED), else its supplementary groups (SO_PEERGROUPS).
bool peer_in_group(int fd, gid_t primary, gid_t group) {
    if (primary == group) return true;
    gid_t groups[kMaxPeerGroups];
    socklen_t len = sizeof groups;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups, &len) != 0) return false;
    for (socklen_t i = 0; i < len / sizeof groups[0]; i++)
        if (groups[i] == group) return true;
    return false;
}

// Waiting connections the service holds in all, beside max_clients.
constexpr uint32_t kWaitersMax = 8;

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

void queue_reply(Conn &c, uint32_t seq, int32_t result, const unsigned char *payload,
                 uint32_t len) {
    // Cannot happen: replies are built in a frame-sized buffer. A release
    // build answers without the payload rather than overrun the frame.
    assert(len <= MSG_MAX_PAYLOAD);
    if (len > MSG_MAX_PAYLOAD) len = 0;
    msgframe::ReplyHeader h{seq, result, len};
    msgframe::encode_reply(h, msgframe::span(c.out));
    if (len) memcpy(c.out + MSG_REP_HEADER_LEN, payload, len);
    c.out_len = MSG_REP_HEADER_LEN + len;
    c.out_off = 0;
}

// True when the client has closed its end. msg_transact closes the
// connection when its timeout ends, so a request still unserved by then is
// one whose failure the client has already reported: carrying it out would
// change the store behind that failure. The loop's poll asks for the same
// events, so a request it found ready is checked by its revents; this call
// is for requests served without a fresh poll (at accept, before a
// connection is given up, after the test-only delay, from bytes kept).
bool peer_gone(int fd) {
    struct pollfd p = {fd, POLLRDHUP, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

constexpr short kHangup = POLLRDHUP | POLLHUP | POLLERR;

// What is known of a peer when its request is served.
enum class Peer { unknown, here, gone };

uint64_t now_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// Spin-then-block, as msg_transact does it: after a turn that sent a reply,
// the loop may poll without sleeping for a while before it blocks, so a
// client that sends its next request at once (a bulk walk) is served
// without the wake-up of a sleeping process. How long and whether follow
// the recent gaps between a reply and the next request (spin_rule.h). A
// process that may run on one CPU only never spins.
class Spin {
public:
    explicit Spin(uint32_t budget_us) : rule_(spinrule::make(single_cpu() ? 0 : budget_us)) {
        log_.start("service");
    }
    ~Spin() { log_.flush(); }
    bool on() const { return rule_.budget_ns != 0; }
    // Whether the CPU of this wait's block is to be measured.
    bool measure() const { return spinrule::measure_now(rule_, seq_); }
    // Whether the wait after this turn's reply may spin.
    // next_seq: the sequence number the next request of the client last
    // answered will carry.
    bool now(uint32_t next_seq) {
        seq_ = next_seq;
        return spinrule::spin_now(rule_, next_seq);
    }
    uint64_t window_ns() const { return spinrule::window_ns(rule_); }
    // The next request came gap_ns after the last reply (UINT64_MAX: a
    // spin found nothing), spun for or not; block_cpu_ns: the CPU this
    // thread took in the blocking part of the wait (0: none).
    void result(bool spun, uint64_t gap_ns, uint32_t block_cpu_ns = 0) {
        const uint64_t window = spinrule::window_ns(rule_);
        spinrule::record(rule_, gap_ns, spun, block_cpu_ns);
        log_.add(seq_, spun, static_cast<uint32_t>(window), gap_ns, block_cpu_ns);
    }

private:
    static bool single_cpu() {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof set, &set) != 0) return true;
        return CPU_COUNT(&set) < 2;
    }
    spinrule::State rule_;
    spinrule::Log log_;  // the decisions, when BOOTVAR_TRACE_DEBUG_LEVEL asks
    uint32_t seq_ = 0;
};

// CPU time of this thread, ns (a system call: only around a blocking wait
// while the spin is on).
uint64_t thread_cpu_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// New connections taken per turn: clients that reconnect at once cannot
// crowd out the requests of the connections there are.
constexpr int kAcceptsPerTurn = 8;

// Unread reply bytes past which a client counts as one that does not read
// (the kernel's count includes its buffer overhead, so this is at most two
// replies): msg_transact never has more than one outstanding.
constexpr int kMaxUnread = 2 * (MSG_REP_HEADER_LEN + MSG_MAX_PAYLOAD);

// Bytes sent on fd that the peer has not read yet.
int unread_bytes(int fd) {
    int q = 0;
    return ioctl(fd, SIOCOUTQ, &q) == 0 ? q : 0;
}

class Loop {
public:
    Loop(int lfd, Store &store, const ServerOptions &opt)
        : lfd_(lfd), store_(store), opt_(opt), slots_(opt.max_clients + kWaitersMax),
          conns_(new Conn[slots_]), fds_(new pollfd[slots_ + 1]), slot_(new uint32_t[slots_ + 1]),
          reply_(new Reply), spin_(opt.spin_us) {}
    ~Loop() {
        for (uint32_t i = 0; i < slots_; i++) drop(conns_[i]);
    }

    int run(volatile sig_atomic_t *stop, const sigset_t *wait_mask);

private:
    uint32_t open_count() const {
        uint32_t n = 0;
        for (uint32_t i = 0; i < slots_; i++) n += conns_[i].fd >= 0;
        return n;
    }
    bool allowed(uid_t uid) const {
        for (uint32_t i = 0; i < opt_.allowed_count; i++)
            if (opt_.allowed[i] == uid) return true;
        return false;
    }
    void drop(Conn &c) {
        if (c.fd >= 0) {
            ::close(c.fd);
            accept_paused_ = false;  // a descriptor is free again
        }
        c.fd = -1;
        c.in.reset();
        c.out_len = c.out_off = 0;
        c.close_after_write = false;
        c.session.reset();
        c.waiter = c.parked = false;
    }
    void accept_all(uint64_t now);
    void become_waiter(Conn &c);
    void park(Conn &c, const msgframe::RequestHeader &h, const unsigned char *payload,
              uint32_t wait_ms, uint64_t now);
    void wake_parked(uint64_t now);
    bool answer(Conn &c, const msgframe::RequestHeader &h, const unsigned char *payload,
                uint64_t now);
    Conn *free_slot(uid_t uid, uint64_t now);
    void give_up(Conn &c, uint64_t now);
    void pause_accept(int err, uint64_t now);
    void after_hup();
    void serve_input(Conn &c, uint64_t now, Peer peer = Peer::unknown);
    int wait(nfds_t n, const struct timespec *tsp, const sigset_t *wait_mask, bool after_reply,
             bool spin);
    int next_timeout(uint64_t now) const;
    void expire(uint64_t now);

    int lfd_;
    Store &store_;
    const ServerOptions &opt_;
    const uint32_t slots_;  // max_clients, and room for the waiters
    std::unique_ptr<Conn[]> conns_;
    std::unique_ptr<pollfd[]> fds_;
    std::unique_ptr<uint32_t[]> slot_;  // slot of the connection behind fds_[k]
    std::unique_ptr<Reply> reply_;
    uint32_t rr_ = 0;             // where this turn's round starts
    bool accept_paused_ = false;  // out of descriptors: listener not polled
    uint64_t accept_retry_ = 0;   // ... until a connection closes or then
    uint64_t last_fd_log_ = 0;
    bool fd_logged_ = false;
    Spin spin_;
    bool replied_ = false;      // this turn sent a reply
    uint64_t replied_ns_ = 0;   // when the last reply went out
    uint32_t replied_seq_ = 0;  // the sequence number it answered
};

// What giving up a connection would cost its client, least first:
// 0 it holds half a frame; 1 it has not read the replies it was sent;
// 2 it is idle (its client reconnects on its next request without loss);
// 3 a whole request of it waits to be read.
int cost(const Conn &c) {
    if (c.in.ready()) return 3;  // kept from an earlier read
    if (c.in.started()) return 0;
    int q = 0;
    if (ioctl(c.fd, SIOCOUTQ, &q) == 0 && q > 0) return 1;
    if (ioctl(c.fd, FIONREAD, &q) == 0 && q > 0) return 3;
    return 2;
}

// The connection among those match() accepts to give up first: least cost,
// then the half frame held longest or the one idle longest.
template <typename Match>
Conn *victim_among(Conn *conns, uint32_t n, Match match) {
    Conn *best = nullptr;
    int best_cost = 4;
    for (uint32_t i = 0; i < n; i++) {
        Conn &c = conns[i];
        if (c.fd < 0 || !match(c)) continue;
        int k = cost(c);
        uint64_t t = k == 0 ? c.frame_start : c.last_active;
        uint64_t bt = best ? (best_cost == 0 ? best->frame_start : best->last_active) : 0;
        if (!best || k < best_cost || (k == best_cost && t < bt)) {
            best = &c;
            best_cost = k;
        }
    }
    return best;
}

// A slot for a new connection of uid. A user at its bound gives up one of
// its own connections; when every slot is taken, the user holding the most
// gives one up. So no user, however it behaves, keeps another out.
// Waiters are neither counted nor given up here (become_waiter bounds them).
Conn *Loop::free_slot(uid_t uid, uint64_t now) {
    uint32_t mine = 0, counted = 0;
    Conn *free = nullptr;
    for (uint32_t i = 0; i < slots_; i++) {
        Conn &c = conns_[i];
        if (c.fd < 0) {
            if (!free) free = &c;
        } else if (!c.waiter) {
            counted++;
            mine += c.uid == uid;
        }
    }
    if (mine >= opt_.max_per_user) {
        Conn *v = victim_among(conns_.get(), slots_,
                               [uid](const Conn &c) { return c.uid == uid && !c.waiter; });
        if (v) {
            give_up(*v, now);
            return v;
        }
    }
    if (free && counted < opt_.max_clients) return free;
    // Full: the user with the most connections (ties: the stalest one).
    uid_t most = uid;
    uint32_t most_n = mine;
    for (uint32_t i = 0; i < slots_; i++) {
        uid_t u = conns_[i].uid;
        if (u == most) continue;
        uint32_t n = 0;
        for (uint32_t j = 0; j < slots_; j++)
            if (conns_[j].fd >= 0 && !conns_[j].waiter && conns_[j].uid == u) n++;
        if (n > most_n) {
            most = u;
            most_n = n;
        }
    }
    Conn *victim = victim_among(conns_.get(), slots_,
                                [most](const Conn &c) { return c.uid == most && !c.waiter; });
    if (victim) give_up(*victim, now);
    return victim;
}

// Closes a connection to make room. A whole request waiting on it is served
// first: its reply stays readable after the close, and the client's next
// request finds the connection closed before sending and reconnects.
void Loop::give_up(Conn &c, uint64_t now) {
    if (c.fd >= 0 && cost(c) == 3) serve_input(c, now);
    drop(c);
}

// Out of descriptors (EMFILE, ENFILE) or kernel memory: the pending
// connection stays in the backlog and the listener would be ready again at
// once, so stop polling it until a connection closes (drop) or a second
// passes (the shortage may be another process's). One line per episode, at
// most one a minute.
void Loop::pause_accept(int err, uint64_t now) {
    accept_paused_ = true;
    accept_retry_ = now + 1000;
    if (!fd_logged_ || now - last_fd_log_ >= 60000) {
        log_line("cannot accept a connection: %s; serving the %u open ones and "
                 "accepting again when one closes",
                 strerror(err), open_count());
        last_fd_log_ = now;
        fd_logged_ = true;
    }
}

void Loop::after_hup() {
    if (opt_.on_hup) opt_.on_hup(opt_.hup_arg);
    for (uint32_t i = 0; i < slots_; i++)
        if (conns_[i].fd >= 0 && !conns_[i].member && !allowed(conns_[i].uid)) {
            log_line("closing a connection of uid %ld, no longer allowed",
                     static_cast<long>(conns_[i].uid));
            drop(conns_[i]);
        }
}

void Loop::accept_all(uint64_t now) {
    for (int k = 0; k < kAcceptsPerTurn; k++) {
        int fd = accept4(lfd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                pause_accept(errno, now);
            return;  // EAGAIN, or a transient failure: try again next turn
        }
        struct ucred cred;
        socklen_t clen = sizeof cred;
        const bool known = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &clen) == 0 &&
                           clen == sizeof cred;
        const bool member = known && opt_.group_allowed &&
                            peer_in_group(fd, cred.gid, opt_.allowed_gid);
        if (!known || (!member && !allowed(cred.uid))) {
            unsigned char rep[MSG_REP_HEADER_LEN];
            msgframe::ReplyHeader h{0, RESULT_MSG_DENIED, 0};
            msgframe::encode_reply(h, msgframe::span(rep));
            ssize_t ignored = send(fd, rep, sizeof rep, MSG_NOSIGNAL | MSG_DONTWAIT);
            (void)ignored;
            log_line("refused a client of uid %ld (pid %ld)",
                     clen == sizeof cred ? static_cast<long>(cred.uid) : -1L,
                     clen == sizeof cred ? static_cast<long>(cred.pid) : -1L);
            ::close(fd);
            continue;
        }
        Conn *c = free_slot(cred.uid, now);
        if (!c) {
            ::close(fd);  // cannot happen: some user always holds a slot to give up
            continue;
        }
        c->fd = fd;
        c->uid = cred.uid;
        c->member = member;
        c->in.reset();
        c->out_len = c->out_off = 0;
        c->close_after_write = false;
        c->waiter = c->parked = false;
        c->last_active = now;
        c->frame_start = now;
        // A request sent with the connect is served now: a new connection
        // is not the first to be given up for the next one.
        serve_input(*c, now);
    }
}

void Loop::serve_input(Conn &c, uint64_t now, Peer peer) {
    // One recv normally brings the whole frame: the reader asks for a
    // frame's room until the header is in, then for no more than the rest.
    // A read that leaves the frame short drained the socket: the rest comes
    // later, within the frame timeout.
    FrameReader::State st = c.in.state();
    while (st == FrameReader::State::need_more) {
        uint32_t want = c.in.want();
        ssize_t n = recv(c.fd, c.in.space(), want, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            drop(c);
            return;
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (!c.in.started()) c.frame_start = now;
        c.last_active = now;
        st = c.in.took(static_cast<uint32_t>(n));
        if (st == FrameReader::State::need_more && static_cast<uint32_t>(n) < want) return;
    }
    if (st == FrameReader::State::malformed) {
        // The header was readable but is not ours: answer and hang up, the
        // rest of the stream cannot be trusted to be framed.
        queue_reply(c, c.in.raw_seq(), RESULT_BOOTVAR_BAD_REQUEST, nullptr, 0);
        c.close_after_write = true;
        c.in.reset();
        c.frame_start = now;
        if (!flush(c) || c.out_len == 0 || c.out_off < c.out_len) drop(c);
        return;
    }
    // A test build's delay stands for a service slow at its work, so it
    // comes before the work: a client that gives up meanwhile finds its
    // request not carried out.
    if (opt_.before_request) {
        opt_.before_request();
        peer = Peer::unknown;
    }
    if (peer == Peer::gone || (peer == Peer::unknown && peer_gone(c.fd))) {
        drop(c);
        return;
    }
    const msgframe::RequestHeader &h = c.in.header();
    if (waits(h) != c.waiter) {
        if (!c.waiter) become_waiter(c);
        c.waiter = waits(h);
    }
    if (answer(c, h, c.in.payload(), now)) c.in.next();  // bytes of a next request wait
}

// Carries out one request and sends its reply, or parks it (a wait with
// nothing to answer yet). False when the connection was dropped.
bool Loop::answer(Conn &c, const msgframe::RequestHeader &h, const unsigned char *payload,
                  uint64_t now) {
    Reply &r = *reply_;
    dispatch(store_, h, payload, static_cast<uint32_t>(c.uid), r, &c.session);
    if (r.result == RESULT_BOOTVAR_STORE_FAILED)
        log_line("store failure on opcode %u request %u: %s", h.opcode, h.req_type, store_.error());
    c.frame_start = now;
    if (r.wait_ms) {
        park(c, h, payload, r.wait_ms, now);
        return true;
    }
    c.parked = false;
    const bool with_payload = h.flags & MSG_FLAG_REPLY_WANTED;
    // The next request's gap counts from before the send: a send to a
    // client that sleeps includes its wake-up (see Spin).
    const uint64_t sending_ns = now_ns();
    queue_reply(c, h.seq, r.result, r.payload, with_payload ? r.len : 0);
    // A client that sends without reading its replies (msg_transact reads
    // each reply before it sends again) is hung up on: when a reply does not
    // fit the socket now (waiting would hold a slot), and already when more
    // than two replies lie unread, so that a client that reconnects at once
    // is given a few replies per connection, not a socket buffer's worth.
    if (!flush(c) || c.out_off < c.out_len || unread_bytes(c.fd) > kMaxUnread) {
        drop(c);
        return false;
    }
    replied_ = true;
    replied_ns_ = sending_ns;
    replied_seq_ = h.seq;
    return true;
}

// A connection turning waiter: its user holds at most
// BOOTVAR_WAITS_PER_USER of them and the service kWaitersMax; past either,
// the waiter idle longest of that user (or of the user holding the most)
// is closed, and its client connects again.
void Loop::become_waiter(Conn &c) {
    uint32_t mine = 0, all = 0;
    for (uint32_t i = 0; i < slots_; i++) {
        const Conn &o = conns_[i];
        if (o.fd < 0 || !o.waiter || &o == &c) continue;
        all++;
        mine += o.uid == c.uid;
    }
    uid_t whose = c.uid;
    if (mine < BOOTVAR_WAITS_PER_USER) {
        if (all < kWaitersMax) return;
        uint32_t most_n = 0;
        for (uint32_t i = 0; i < slots_; i++) {
            uint32_t n = 0;
            for (uint32_t j = 0; j < slots_; j++)
                n += conns_[j].fd >= 0 && conns_[j].waiter && conns_[j].uid == conns_[i].uid;
            if (conns_[i].fd >= 0 && conns_[i].waiter && n > most_n) {
                most_n = n;
                whose = conns_[i].uid;
            }
        }
    }
    Conn *oldest = nullptr;
    for (uint32_t i = 0; i < slots_; i++) {
        Conn &o = conns_[i];
        if (o.fd >= 0 && o.waiter && &o != &c && o.uid == whose &&
            (!oldest || o.last_active < oldest->last_active))
            oldest = &o;
    }
    if (oldest) drop(*oldest);
}

// Holds a wait: its connection is polled for a hang-up only (a request
// sent meanwhile waits in the socket), and wake_parked looks again after
// every turn in which the store committed, and at the wait's end.
void Loop::park(Conn &c, const msgframe::RequestHeader &h, const unsigned char *payload,
                uint32_t wait_ms, uint64_t now) {
    c.parked = true;
    c.park_until = now + wait_ms;
    c.park_commits = store_.commits();
    c.park_hdr = h;
    static_assert(sizeof c.park_payload == sizeof(bootvarHistoryWait), "a wait's payload");
    memmove(c.park_payload, payload, sizeof c.park_payload);  // payload may be park_payload
}

void Loop::wake_parked(uint64_t now) {
    for (uint32_t i = 0; i < slots_; i++) {
        Conn &c = conns_[i];
        if (c.fd < 0 || !c.parked) continue;
        if (c.park_commits == store_.commits() && now < c.park_until) continue;
        const uint32_t left = now < c.park_until ? static_cast<uint32_t>(c.park_until - now) : 0;
        if (!rewait(c.park_payload, sizeof c.park_payload, left)) {
            drop(c);
            continue;
        }
        const msgframe::RequestHeader h = c.park_hdr;
        answer(c, h, c.park_payload, now);
    }
}

int Loop::next_timeout(uint64_t now) const {
    uint64_t soonest = UINT64_MAX;
    for (uint32_t i = 0; i < slots_; i++) {
        const Conn &c = conns_[i];
        if (c.fd >= 0 && c.busy()) {
            uint64_t end = c.frame_start + opt_.frame_timeout_ms;
            if (end < soonest) soonest = end;
        }
        if (c.fd >= 0 && c.parked && c.park_until < soonest) soonest = c.park_until;
    }
    if (accept_paused_ && accept_retry_ < soonest) soonest = accept_retry_;
    for (uint32_t i = 0; i < slots_; i++) {
        const Conn &c = conns_[i];
        if (c.fd >= 0 && !c.parked && c.in.ready() && c.out_off == c.out_len)
            return 0;  // a request kept
    }
    if (soonest == UINT64_MAX) return -1;
    return soonest <= now ? 0 : static_cast<int>(soonest - now);
}

void Loop::expire(uint64_t now) {
    for (uint32_t i = 0; i < slots_; i++) {
        Conn &c = conns_[i];
        if (c.fd >= 0 && c.busy() && now >= c.frame_start + opt_.frame_timeout_ms) drop(c);
    }
}

// Waits for the next turn's events: after a turn that sent a reply, first
// without sleeping for up to the spin budget (see Spin), then blocking.
int Loop::wait(nfds_t n, const struct timespec *tsp, const sigset_t *wait_mask, bool after_reply,
               bool spin) {
    if (spin) {
        const struct timespec zero { 0, 0 };
        const uint64_t end = replied_ns_ + spin_.window_ns();
        for (;;) {
            int ready = ppoll(fds_.get(), n, &zero, wait_mask);  // signals get in here too
            if (ready != 0) {
                if (ready > 0) spin_.result(true, now_ns() - replied_ns_);
                return ready;
            }
            if (now_ns() >= end) break;
#if defined(__i386__) || defined(__x86_64__)
            __builtin_ia32_pause();
#endif
        }
    }
    if (!tsp || tsp->tv_sec || tsp->tv_nsec) store_.end_reads();  // before sleeping
    const bool measure = after_reply && spin_.measure();
    const uint64_t before = measure ? thread_cpu_ns() : 0;
    int ready = ppoll(fds_.get(), n, tsp, wait_mask);
    if (after_reply && spin_.on()) {
        const uint32_t cpu = measure ? static_cast<uint32_t>(thread_cpu_ns() - before) : 0;
        spin_.result(spin, ready > 0 ? now_ns() - replied_ns_ : spinrule::kNone, cpu);
    }
    return ready;
}

int Loop::run(volatile sig_atomic_t *stop, const sigset_t *wait_mask) {
    while (!*stop) {
        if (opt_.hup && *opt_.hup) {
            *opt_.hup = 0;
            after_hup();
        }
        uint64_t now = now_ms();
        if (accept_paused_ && now >= accept_retry_) accept_paused_ = false;
        nfds_t n = 0;
        // fd -1 is skipped by poll: the listener is left out while paused.
        fds_[n++] = {accept_paused_ ? -1 : lfd_, POLLIN, 0};
        for (uint32_t i = 0; i < slots_; i++) {
            Conn &c = conns_[i];
            if (c.fd < 0) continue;
            slot_[n] = i;
            // POLLRDHUP: a request found ready is known to come from a
            // client still there, without a call of its own. A parked wait
            // is polled for its client's hang-up only.
            const short ev = c.out_off < c.out_len ? POLLOUT
                             : c.parked            ? POLLRDHUP
                                                   : (POLLIN | POLLRDHUP);
            fds_[n++] = {c.fd, ev, 0};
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
        const bool after_reply = replied_ && tmo != 0;
        const bool spin = after_reply && spin_.now(replied_seq_ + 1);
        replied_ = false;
        int ready = wait(n, tsp, wait_mask, after_reply, spin);
        if (ready < 0) {
            if (errno == EINTR) continue;
            log_line("poll: %s", strerror(errno));
            return 1;
        }
        if (ready == 0 && store_.idle_due()) store_.idle();
        now = now_ms();
        // Connections first, one request each, the round starting one further
        // every turn; then new ones.
        const nfds_t conns = n - 1;
        const nfds_t start = conns ? rr_++ % conns : 0;
        for (nfds_t j = 0; j < conns; j++) {
            const nfds_t k = 1 + (start + j) % conns;
            Conn *c = &conns_[slot_[k]];
            if (c->fd != fds_[k].fd) continue;
            const short ev = fds_[k].revents;
            if (c->out_off < c->out_len) {
                if (!ev) continue;
                if (!flush(*c)) {
                    drop(*c);
                    continue;
                }
                if (c->out_len == 0 && c->close_after_write) drop(*c);
                continue;
            }
            if (c->parked) {
                if (ev & kHangup) drop(*c);
                continue;
            }
            if (ev & (POLLIN | POLLHUP | POLLERR | POLLRDHUP))
                serve_input(*c, now, (ev & kHangup) ? Peer::gone : Peer::here);
            else if (c->in.ready())
                serve_input(*c, now);  // a request kept from an earlier read
        }
        if (fds_[0].fd >= 0 && (fds_[0].revents & POLLIN)) accept_all(now);
        wake_parked(now_ms());
        expire(now_ms());
    }
    return 0;
}

}  // namespace

int listen_on(const char *path) {
    sockaddr_un sa;
    if (!msgframe::unix_address(path, &sa)) {
        log_line("socket path too long or empty: %s", path);
        return -1;
    }
    // A socket file that nobody answers on is left over from a crash.
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe >= 0) {
        if (connect(probe, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0) {
            ::close(probe);
            log_line("another service is already listening on %s", path);
            return -1;
        }
        ::close(probe);
    }
    struct stat stt;
    if (lstat(path, &stt) == 0) {
        if (!S_ISSOCK(stt.st_mode)) {
            log_line("%s exists and is not a socket", path);
            return -1;
        }
        unlink(path);
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        log_line("socket: %s", strerror(errno));
        return -1;
    }
    // Bind under a umask that leaves no window with wider permissions.
    mode_t old = umask(0117);
    int rc = bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    umask(old);
    if (rc != 0 || chmod(path, 0660) != 0 || listen(fd, 128) != 0) {
        log_line("cannot listen on %s: %s", path, strerror(errno));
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

}  // namespace bootvard
