/*
 * The message-service client: one framed request and its reply over the
 * service's Unix-domain stream socket (frames: protocol/msg_frame.h).
 *
 * One persistent connection per process, opened on the first call and kept
 * until an exchange fails in a way that leaves the stream in doubt (timeout,
 * malformed reply, lost peer); the next call then opens a new one. A mutex
 * serialises exchanges, so a reply is always read by the caller whose request
 * it answers, and the echoed sequence number is checked as well.
 *
 * The cost of a successful exchange is one sendmsg (header and payload
 * together), one recv (header and payload together) and, unless a short
 * spin caught the reply, one poll; nothing is allocated but the reply buffer
 * and nothing is logged.
 */
#include "platform/msg_service.h"
#include "platform/result_codes.h"

#include "bootvar_codec.h"
#include "msg_frame.h"
#include "msg_paths.h"
#include "settings.h"
#include "spin_log.h"
#include "spin_rule.h"
#include "state_dir_check.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#define PLAT_EXPORT __attribute__((visibility("default")))

/* The host agent sets this; 0 until it does. */
PLAT_EXPORT uint32_t agent_reply_queue = 0;

namespace {

constexpr uint32_t kDefaultTimeoutS = 5;

/* Internal outcome of a send: the peer had gone before any byte was written,
 * so the request certainly never reached the service. Not a platform code. */
constexpr int32_t kPeerGone = 1;

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_once_t g_once = PTHREAD_ONCE_INIT;
int g_fd = -1;          /* the connection, -1 when there is none */
uint32_t g_seq = 0;     /* last sequence number sent */
bool g_path_ok = false; /* the socket path was resolved and fits */
struct sockaddr_un g_addr;
socklen_t g_addr_len = 0;

/*
 * Spin-then-block. A reply that comes within a few microseconds is cheaper
 * to catch by polling the socket than by sleeping in poll(), whose wake-up
 * (often an interrupt to another CPU) costs more than the spin. How long to
 * spin and whether to spin at all follow the recent replies (spin_rule.h);
 * a process that may run on one CPU only never spins (the peer could not
 * run while it does). On by default (BOOTVAR_SPIN_US=0 blocks at once); its
 * budget and default: BOOTVAR_SPIN_US in protocol/settings.h, from
 * spin_rule.h.
 */
spinrule::State g_spin; /* budget 0: never spin */

/* The rule's decisions, when BOOTVAR_TRACE_DEBUG_LEVEL asks for them. */
spinrule::Log g_spin_log;

/* CPU time of this thread, ns (a system call: only around a blocking wait
 * while the spin is on). */
uint64_t thread_cpu_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

/* A forked child must not share its parent's stream: replies would go to
 * whichever process reads first. The child drops its copy. */
void atfork_prepare() { pthread_mutex_lock(&g_lock); }
void atfork_parent() { pthread_mutex_unlock(&g_lock); }
void atfork_child() {
    if (g_fd >= 0) close(g_fd);
    g_fd = -1;
    /* The child's connection is a new one: what the parent's replies
     * taught the spin does not carry over. */
    g_spin = spinrule::make(g_spin.budget_ns / 1000u);
    pthread_mutex_unlock(&g_lock);
}

/* A host that unloads this library must not keep its connection open. */
__attribute__((destructor)) void close_at_unload() {
    g_spin_log.flush();
    if (g_fd >= 0) close(g_fd);
    g_fd = -1;
}

/* BOOTVAR_SPIN_US by the settings' parser. The programs of this system
 * refuse to start on a bad value; another host gets one line and the
 * default. */
uint32_t spin_setting() {
    return static_cast<uint32_t>(bvsettings::or_default(bvsettings::SPIN_US, "msg_transact"));
}

bool single_cpu() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return true;
    return CPU_COUNT(&set) < 2;
}

/* Nanoseconds from a to b, saturated at 2^31 - 1 (32-bit arithmetic). */
int32_t ns_between(const struct timespec &a, const struct timespec &b) {
    time_t sec = b.tv_sec - a.tv_sec;
    if (sec > 1) return INT32_MAX;
    if (sec < -1) return 0;
    long ns = static_cast<long>(sec) * 1000000000L + (b.tv_nsec - a.tv_nsec);
    return ns < 0 ? 0 : static_cast<int32_t>(ns);
}

/* Resolved once per process; a later change of the environment is not seen. */
void init_once() {
    char path[sizeof g_addr.sun_path];
    char why[160];
    if (!msgframe::default_socket_path(path, sizeof path, why, sizeof why))
        fprintf(stderr, "msg_transact: %s\n", why);
    else
        g_path_ok = msgframe::unix_address(path, &g_addr, &g_addr_len);
    /* Read even where it is not used (one CPU), so a bad value is said. */
    const uint32_t budget = spin_setting();
    g_spin = spinrule::make(single_cpu() ? 0 : budget);
    g_spin_log.start("client");
    pthread_atfork(atfork_prepare, atfork_parent, atfork_child);
}

/* Longer timeouts are cut to this (about three years), so the deadline fits
 * a 32-bit time_t. */
constexpr uint32_t kMaxTimeoutS = 100000000;

struct timespec mono_deadline(uint32_t timeout_s) {
    if (timeout_s > kMaxTimeoutS) timeout_s = kMaxTimeoutS;
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += static_cast<time_t>(timeout_s);
    return ts;
}

/* Milliseconds left until the deadline, rounded up, 0 when past it. */
int ms_left(const struct timespec &deadline) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    /* 32-bit arithmetic only: i386 has no 64-bit division instruction. */
    time_t sec = deadline.tv_sec - now.tv_sec;
    long nsec = deadline.tv_nsec - now.tv_nsec; /* -999999999 .. 999999999 */
    if (sec >= INT_MAX / 1000 - 1) return INT_MAX;
    long ms = static_cast<long>(sec) * 1000 + (nsec + 999999) / 1000000;
    return ms <= 0 ? 0 : static_cast<int>(ms);
}

/* Waits until fd is ready for `events`; 0 or RESULT_MSG_TIMEOUT. A hang-up
 * or error counts as ready: the following call reports it. */
int32_t wait_fd(int fd, short events, const struct timespec &deadline) {
    for (;;) {
        int left = ms_left(deadline);
        if (left == 0) return RESULT_MSG_TIMEOUT;
        struct pollfd p = {fd, events, 0};
        int n = poll(&p, 1, left);
        if (n > 0) return 0;
        if (n == 0) return RESULT_MSG_TIMEOUT;
        if (errno != EINTR) return RESULT_MSG_UNREACHABLE;
    }
}

void drop_connection() {
    if (g_fd >= 0) close(g_fd);
    g_fd = -1;
}

/* A socket in a directory another user can write to may be theirs: the
 * request (and the user name in it) would go to them. Checked before every
 * connect, since the directory can change; said once on standard error. */
bool socket_dir_safe() {
    static bool told = false;
    char why[PATH_MAX + 128];
    if (msgframe::check_file_dir(g_addr.sun_path, why, sizeof why, true)) return true;
    if (!told) {
        told = true;
        fprintf(stderr, "msg_transact: not connecting to %s: %s\n", g_addr.sun_path, why);
    }
    return false;
}

int32_t open_connection(const struct timespec &deadline) {
    if (!socket_dir_safe()) return RESULT_MSG_UNREACHABLE;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return RESULT_MSG_UNREACHABLE;
    for (;;) {
        if (connect(fd, reinterpret_cast<const struct sockaddr *>(&g_addr), g_addr_len) == 0) break;
        int e = errno;
        if (e == EINTR) continue;
        if (e == EAGAIN) {
            /* The listen backlog is full; a Unix socket cannot be polled
             * for that, so retry shortly until the deadline. */
            if (ms_left(deadline) == 0) {
                close(fd);
                return RESULT_MSG_TIMEOUT;
            }
            poll(nullptr, 0, 2);
            continue;
        }
        if (e == EINPROGRESS) {
            int32_t rc = wait_fd(fd, POLLOUT, deadline);
            int err = 0;
            socklen_t len = sizeof err;
            if (rc == 0 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) break;
            close(fd);
            return rc ? rc : RESULT_MSG_UNREACHABLE;
        }
        close(fd);
        return (e == EACCES || e == EPERM) ? RESULT_MSG_DENIED : RESULT_MSG_UNREACHABLE;
    }
    g_fd = fd;
    return 0;
}

/* Writes the whole frame. kPeerGone when the peer had closed before any
 * byte went out; RESULT_MSG_UNREACHABLE when it went away part way. */
int32_t send_frame(struct iovec *iov, int iovcnt, const struct timespec &deadline) {
    bool any = false;
    while (iovcnt > 0) {
        struct msghdr m;
        memset(&m, 0, sizeof m);
        m.msg_iov = iov;
        m.msg_iovlen = static_cast<size_t>(iovcnt);
        ssize_t n = sendmsg(g_fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            int e = errno;
            if (e == EINTR) continue;
            if (e == EAGAIN) {
                int32_t rc = wait_fd(g_fd, POLLOUT, deadline);
                if (rc) return rc;
                continue;
            }
            if (!any && (e == EPIPE || e == ECONNRESET || e == ENOTCONN)) return kPeerGone;
            return RESULT_MSG_UNREACHABLE;
        }
        any = true;
        size_t left = static_cast<size_t>(n);
        while (iovcnt > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            ++iov;
            --iovcnt;
        }
        if (iovcnt > 0) {
            iov->iov_base = static_cast<char *>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
    }
    return 0;
}

/*
 * Reads one reply frame into frame (room for the largest one): the whole
 * frame normally comes in one recv, header and payload together; a frame
 * delivered in pieces is read on until complete, asking each time for no
 * more than the rest of this frame once its header is known. A stream that
 * ends before the first byte is RESULT_MSG_UNREACHABLE (the service went
 * away without answering), one that ends inside is RESULT_MSG_PROTOCOL.
 * On success h is the decoded header and *extra tells whether bytes beyond
 * the frame came with it (never from a working service).
 */
int32_t recv_reply(unsigned char *frame, msgframe::ReplyHeader &h, bool *extra,
                   const struct timespec &sent, const struct timespec &deadline, uint32_t seq) {
    constexpr size_t kRoom = MSG_REP_HEADER_LEN + MSG_MAX_PAYLOAD;
    size_t got = 0;
    size_t need = 0; /* the frame's length, 0 until its header is in */
    const bool spun = spinrule::spin_now(g_spin, seq);
    const uint32_t window = spinrule::window_ns(g_spin);
    const bool measure = spinrule::measure_now(g_spin, seq);
    uint32_t block_cpu = 0;
    bool spinning = spun;
    struct timespec spin_end = sent;
    if (spinning) {
        spin_end.tv_nsec += static_cast<long>(window);
        while (spin_end.tv_nsec >= 1000000000L) {
            spin_end.tv_nsec -= 1000000000L;
            ++spin_end.tv_sec;
        }
    }
    *extra = false;
    int32_t rc;
    for (;;) {
        if (!spinning) {
            const uint64_t before = measure && got == 0 ? thread_cpu_ns() : 0;
            rc = wait_fd(g_fd, POLLIN, deadline);
            if (before) block_cpu = static_cast<uint32_t>(thread_cpu_ns() - before);
            if (rc) break;
        }
        ssize_t r = recv(g_fd, frame + got, (need ? need : kRoom) - got, MSG_DONTWAIT);
        if (r > 0) {
            if (got == 0) {
                struct timespec now;
                clock_gettime(CLOCK_MONOTONIC, &now);
                const uint64_t gap = static_cast<uint64_t>(ns_between(sent, now));
                spinrule::record(g_spin, gap, spun, block_cpu);
                g_spin_log.add(seq, spun, window, gap, block_cpu);
                spinning = false;
            }
            got += static_cast<size_t>(r);
            if (need == 0 && got >= MSG_REP_HEADER_LEN) {
                if (msgframe::decode_reply(msgframe::view(frame, got), h) != msgframe::Decode::ok)
                    return RESULT_MSG_PROTOCOL;
                need = MSG_REP_HEADER_LEN + h.payload_len;
            }
            if (need && got >= need) {
                *extra = got > need;
                return 0;
            }
            continue;
        }
        if (r < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (spinning) {
                struct timespec now;
                clock_gettime(CLOCK_MONOTONIC, &now);
                if (now.tv_sec > spin_end.tv_sec ||
                    (now.tv_sec == spin_end.tv_sec && now.tv_nsec >= spin_end.tv_nsec))
                    spinning = false; /* found nothing: block from here on */
                else
                    __builtin_ia32_pause();
            }
            continue;
        }
        /* End of stream, or the peer reset it. */
        rc = got == 0 ? RESULT_MSG_UNREACHABLE : RESULT_MSG_PROTOCOL;
        break;
    }
    if (got == 0) {
        spinrule::record(g_spin, spinrule::kNone, spun, block_cpu);
        g_spin_log.add(seq, spun, window, spinrule::kNone, block_cpu);
    }
    return rc;
}

/* After the service closed a fresh connection before it read the request:
 * a refusal may be waiting in the receive queue. */
int32_t refusal_or_unreachable() {
    unsigned char hdr[MSG_REP_HEADER_LEN];
    ssize_t r = recv(g_fd, hdr, sizeof hdr, MSG_DONTWAIT | MSG_WAITALL);
    msgframe::ReplyHeader h;
    if (r == static_cast<ssize_t>(sizeof hdr) &&
        msgframe::decode_reply(msgframe::view(hdr), h) == msgframe::Decode::ok &&
        h.result == static_cast<int32_t>(RESULT_MSG_DENIED))
        return RESULT_MSG_DENIED;
    return RESULT_MSG_UNREACHABLE;
}

int32_t exchange(const msgframe::RequestHeader &rq, const void *request, void **reply,
                 uint32_t *length, const struct timespec &deadline) {
    unsigned char hdr[MSG_REQ_HEADER_LEN];
    msgframe::encode_request(rq, msgframe::span(hdr));

    bool fresh = false;
    if (g_fd < 0) {
        int32_t rc = open_connection(deadline);
        if (rc) return rc;
        fresh = true;
    }

    struct iovec iov[2];
    int32_t rc;
    /* The reply's gap counts from before the send: sending to a service
     * that sleeps includes its wake-up, so a gap taken after the send would
     * make a woken service look like one that was spinning. */
    struct timespec sent;
    for (;;) {
        clock_gettime(CLOCK_MONOTONIC, &sent);
        iov[0].iov_base = hdr;
        iov[0].iov_len = sizeof hdr;
        iov[1].iov_base = const_cast<void *>(request);
        iov[1].iov_len = rq.payload_len;
        rc = send_frame(iov, rq.payload_len ? 2 : 1, deadline);
        if (rc != kPeerGone) break;
        if (fresh) {
            rc = refusal_or_unreachable();
            drop_connection();
            return rc;
        }
        /* The kept connection had been closed by the service (restart, idle
         * close). Nothing of this request was written: open anew, send once more. */
        drop_connection();
        rc = open_connection(deadline);
        if (rc) return rc;
        fresh = true;
    }
    if (rc) {
        drop_connection();
        return rc;
    }

    unsigned char frame[MSG_REP_HEADER_LEN + MSG_MAX_PAYLOAD];
    msgframe::ReplyHeader h;
    bool extra = false;
    rc = recv_reply(frame, h, &extra, sent, deadline, rq.seq);
    if (rc) {
        drop_connection();
        return rc;
    }
    if (h.result == static_cast<int32_t>(RESULT_MSG_DENIED) && h.payload_len == 0) {
        /* The service refuses a peer before reading its request, so the
         * refusal cannot echo our sequence number; it closes the stream. */
        drop_connection();
        return RESULT_MSG_DENIED;
    }
    if (h.seq != rq.seq) {
        drop_connection();
        return RESULT_MSG_PROTOCOL;
    }
    /* Bytes after the reply answer nothing that was asked: the stream is
     * out of step, so it is not used again (the reply itself stands). */
    if (extra) drop_connection();

    /* A success always comes with a buffer when a reply was asked for, even
     * an empty one; a failure comes with one only when it carries a payload. */
    if (reply && (h.payload_len > 0 || h.result == 0)) {
        unsigned char *buf = static_cast<unsigned char *>(
            malloc(h.payload_len ? h.payload_len : 1));
        if (!buf) return RESULT_MSG_NO_MEMORY; /* the frame was read whole: the stream is in step */
        buf[0] = 0;
        if (h.payload_len) memcpy(buf, frame + MSG_REP_HEADER_LEN, h.payload_len);
        *reply = buf;
        *length = h.payload_len;
    }
    return h.result;
}

}  // namespace

PLAT_EXPORT int32_t msg_transact(uint32_t opcode, uint32_t req_type, const void *request,
                                 void **reply, uint32_t *length, const char *user, uint32_t session,
                                 uint32_t priority, uint32_t reply_queue, uint32_t timeout_s) {
    if (reply) *reply = nullptr;
    if (!length) return RESULT_MSG_BAD_ARGUMENT;
    uint32_t req_len = *length;
    *length = 0;
    if (!request && req_len) return RESULT_MSG_BAD_ARGUMENT;
    if (req_len > MSG_MAX_PAYLOAD) return RESULT_MSG_TOO_LARGE;

    struct timespec deadline = mono_deadline(timeout_s ? timeout_s : kDefaultTimeoutS);
    pthread_once(&g_once, init_once);
    if (pthread_mutex_clocklock(&g_lock, CLOCK_MONOTONIC, &deadline) != 0)
        return RESULT_MSG_TIMEOUT;
    if (!g_path_ok) {
        pthread_mutex_unlock(&g_lock);
        return RESULT_MSG_UNREACHABLE;
    }

    msgframe::RequestHeader rq;
    memset(&rq, 0, sizeof rq);
    if (++g_seq == 0) g_seq = 1; /* 0 is never a request's */
    rq.seq = g_seq;
    rq.opcode = opcode;
    rq.req_type = req_type;
    rq.session = session;
    rq.priority = priority;
    rq.reply_queue = reply_queue;
    rq.flags = reply ? MSG_FLAG_REPLY_WANTED : 0;
    rq.payload_len = req_len;
    if (user) msgframe::set_text(rq.user, user);

    int32_t rc = exchange(rq, request, reply, length, deadline);
    pthread_mutex_unlock(&g_lock);
    return rc;
}
