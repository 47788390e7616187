/*
 * msg_transact against a scripted service on a temporary socket. The socket
 * path is resolved once per process, so every test serves the same path.
 */
#include "platform/msg_service.h"
#include "platform/result_codes.h"

#include "bootvar_records.h"
#include "fake_service.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>
#include "temp_dir.h"

/* The client's sendmsg, held back on request until the service has closed
 * its end, so that a test can put the service's close before the send. */
std::atomic<bool> g_send_after_peer_close{false};

extern "C" ssize_t sendmsg(int fd, const struct msghdr *msg, int flags) {
    using Fn = ssize_t (*)(int, const struct msghdr *, int);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "sendmsg"));
    if (g_send_after_peer_close) {
        struct pollfd p = {fd, POLLRDHUP, 0};
        poll(&p, 1, 2000);
    }
    return real(fd, msg, flags);
}

/* The client's recv, counted: calls that brought bytes, and calls that found
 * none yet (only a spin makes those). */
std::atomic<int> g_recv_data{0};
std::atomic<int> g_recv_empty{0};

extern "C" ssize_t recv(int fd, void *buf, size_t n, int flags) {
    using Fn = ssize_t (*)(int, void *, size_t, int);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "recv"));
    ssize_t r = real(fd, buf, n, flags);
    int e = errno;
    if (r > 0) ++g_recv_data;
    if (r < 0 && e == EAGAIN) ++g_recv_empty;
    errno = e;
    return r;
}

namespace {

std::string g_dir;
std::string g_sock;

using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;

/* Payloads the size of the records the module exchanges. */
constexpr size_t kRowLen = sizeof(oeConfigEntry);
constexpr size_t kSetLen = sizeof(oeConfigSetRequest);

Bytes pattern(size_t n, unsigned char seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(seed + i * 7);
    return b;
}

/* The handler most tests want: answer with `result` and `payload`. */
FakeService::Handler answer(int32_t result, Bytes payload) {
    return [=](int fd, const SeenRequest &rq) {
        Bytes f = reply_frame(rq.header.seq, result, payload);
        return write_all(fd, f.data(), f.size());
    };
}

/* Echoes the request's payload back with result 0. */
bool echo(int fd, const SeenRequest &rq) {
    Bytes f = reply_frame(rq.header.seq, 0, rq.payload);
    return write_all(fd, f.data(), f.size());
}

struct Call {
    int32_t rc;
    void *reply;
    uint32_t length;
};

Call transact(const Bytes &req, bool want_reply, uint32_t timeout_s = 2, uint32_t opcode = 2751) {
    Call c{0, reinterpret_cast<void *>(1), static_cast<uint32_t>(req.size())};
    c.rc = msg_transact(opcode, 1, req.data(), want_reply ? &c.reply : nullptr, &c.length, "public",
                        7, 80, 0, timeout_s);
    if (!want_reply) c.reply = nullptr;
    return c;
}

/* A call that must succeed with the given payload echoed back. */
void expect_echo_works(unsigned char seed) {
    Bytes req = pattern(64, seed);
    Call c = transact(req, true);
    ASSERT_EQ(c.rc, 0);
    ASSERT_NE(c.reply, nullptr);
    ASSERT_EQ(c.length, req.size());
    EXPECT_EQ(0, memcmp(c.reply, req.data(), req.size()));
    free(c.reply);
}

void put_be32(Bytes &b, size_t at, uint32_t v) {
    b[at] = static_cast<unsigned char>(v >> 24);
    b[at + 1] = static_cast<unsigned char>(v >> 16);
    b[at + 2] = static_cast<unsigned char>(v >> 8);
    b[at + 3] = static_cast<unsigned char>(v);
}

TEST(MsgTransact, ReplyQueueIsZeroAtLoad) {
    /* This test runs first, before anything in the process could set it. */
    EXPECT_EQ(agent_reply_queue, 0u);
}

TEST(MsgTransact, RequestFrameIsByteExactAndReplyComesBack) {
    FakeService svc(g_sock);
    Bytes answer_payload = pattern(kRowLen, 0x40);
    svc.start(answer(0, answer_payload));

    Bytes req = pattern(kRowLen, 3);
    void *reply = nullptr;
    uint32_t len = static_cast<uint32_t>(req.size());
    const char *long_user =
        "u123456789012345678901234567890123456789012345678901234567890"; /* 61 */
    int32_t rc = msg_transact(2752, 2, req.data(), &reply, &len, long_user, 0x11223344, 80,
                              0xA1B2C3D4, 5);
    ASSERT_EQ(rc, 0);
    ASSERT_NE(reply, nullptr);
    ASSERT_EQ(len, kRowLen);
    EXPECT_EQ(0, memcmp(reply, answer_payload.data(), kRowLen));
    free(reply);

    len = 4;
    rc = msg_transact(2751, 1, "abcd", &reply, &len, "public", 9, 80, 0, 5);
    ASSERT_EQ(rc, 0);
    free(reply);

    auto seen = svc.seen();
    ASSERT_EQ(seen.size(), 2u);
    uint32_t seq = seen[0].header.seq;
    EXPECT_NE(seq, 0u);
    EXPECT_EQ(seen[1].header.seq, seq + 1);

    /* The expected bytes, written out field by field. */
    Bytes want(MSG_REQ_HEADER_LEN, 0);
    const unsigned char magic[] = {'B', 'V', 'R', 'Q', 0, 1, 0, 96};
    memcpy(want.data(), magic, sizeof magic);
    put_be32(want, 8, seq);
    put_be32(want, 12, 2752);
    put_be32(want, 16, 2);
    put_be32(want, 20, 0x11223344);
    put_be32(want, 24, 80);
    put_be32(want, 28, 0xA1B2C3D4);
    put_be32(want, 32, MSG_FLAG_REPLY_WANTED);
    put_be32(want, 36, kRowLen);
    memcpy(want.data() + 40, long_user, 55); /* cut to 55, then zero */
    want.insert(want.end(), req.begin(), req.end());
    EXPECT_EQ(seen[0].raw, want);

    EXPECT_EQ(std::string(seen[1].header.user), "public");
    EXPECT_EQ(seen[1].connection, 1) << "the connection is kept between calls";
}

/* How each reply shape comes back to the caller. */
struct ShapeCase {
    const char *name;
    bool want_reply;
    int32_t result;
    size_t payload;
    bool expect_buffer;
};

const ShapeCase kShapes[] = {
    {"success with payload", true, 0, 20, true},
    {"success with empty payload", true, 0, 0, true},
    {"success with largest payload", true, 0, MSG_MAX_PAYLOAD, true},
    {"failure with payload", true, static_cast<int32_t>(RESULT_BOOTVAR_INVALID_EP), kRowLen, true},
    {"failure without payload", true, static_cast<int32_t>(RESULT_BOOTVAR_INVALID_EP), 0, false},
    {"negative result", true, -5, 0, false},
    {"no reply wanted, success", false, 0, 0, false},
    {"no reply wanted, failure with payload", false,
     static_cast<int32_t>(RESULT_BOOTVAR_INVALID_TYPE), 300, false},
};

TEST(MsgTransact, ReplyShapes) {
    for (const ShapeCase &c : kShapes) {
        SCOPED_TRACE(c.name);
        FakeService svc(g_sock);
        Bytes payload = pattern(c.payload, 9);
        svc.start(answer(c.result, payload));
        Call r = transact(pattern(kSetLen, 1), c.want_reply);
        EXPECT_EQ(r.rc, c.result);
        if (c.expect_buffer) {
            ASSERT_NE(r.reply, nullptr);
            ASSERT_EQ(r.length, c.payload);
            if (!payload.empty()) EXPECT_EQ(0, memcmp(r.reply, payload.data(), payload.size()));
        } else {
            EXPECT_EQ(r.reply, nullptr);
            EXPECT_EQ(r.length, 0u);
        }
        free(r.reply);
        auto seen = svc.seen();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].header.flags, c.want_reply ? MSG_FLAG_REPLY_WANTED : 0u);
        /* A dropped payload must leave the stream in step for the next call. */
        svc.stop();
        svc.start(echo);
        expect_echo_works(static_cast<unsigned char>(c.payload));
    }
}

TEST(MsgTransact, ArgumentsAndSizeLimit) {
    FakeService svc(g_sock);
    svc.start(echo);
    void *reply = reinterpret_cast<void *>(1);
    EXPECT_EQ(msg_transact(2751, 1, "x", &reply, nullptr, "u", 0, 80, 0, 1),
              static_cast<int32_t>(RESULT_MSG_BAD_ARGUMENT));
    EXPECT_EQ(reply, nullptr);
    uint32_t len = 4;
    EXPECT_EQ(msg_transact(2751, 1, nullptr, &reply, &len, "u", 0, 80, 0, 1),
              static_cast<int32_t>(RESULT_MSG_BAD_ARGUMENT));

    Bytes big = pattern(MSG_MAX_PAYLOAD + 1, 2);
    Call c = transact(big, true);
    EXPECT_EQ(c.rc, static_cast<int32_t>(RESULT_MSG_TOO_LARGE));
    EXPECT_EQ(c.reply, nullptr);
    EXPECT_TRUE(svc.seen().empty()) << "an oversize request is never sent";

    Bytes max = pattern(MSG_MAX_PAYLOAD, 2);
    c = transact(max, true);
    ASSERT_EQ(c.rc, 0);
    ASSERT_EQ(c.length, MSG_MAX_PAYLOAD);
    EXPECT_EQ(0, memcmp(c.reply, max.data(), max.size()));
    free(c.reply);

    /* An empty request, with or without an address, and no user. */
    len = 0;
    reply = nullptr;
    ASSERT_EQ(msg_transact(2751, 1, nullptr, &reply, &len, nullptr, 0, 80, 0, 1), 0);
    EXPECT_NE(reply, nullptr);
    EXPECT_EQ(len, 0u);
    free(reply);
    auto seen = svc.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].header.payload_len, 0u);
    EXPECT_EQ(seen[1].header.user[0], '\0');
}

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

TEST(MsgTransact, TimeoutWithinDeadlineAndLateReplyNotTaken) {
    FakeService svc(g_sock);
    /* The first request is answered only after the caller gave up; the
     * late answer carries a payload the next call must never see. */
    svc.start([](int fd, const SeenRequest &rq) {
        if (rq.connection == 1) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            Bytes f = reply_frame(rq.header.seq + 1, 0, Bytes(64, 0xEE));
            write_all(fd, f.data(), f.size());
            f = reply_frame(rq.header.seq, 0, Bytes(64, 0xEE));
            write_all(fd, f.data(), f.size());
            return true;
        }
        return echo(fd, rq);
    });
    auto t0 = Clock::now();
    Call c = transact(pattern(64, 1), true, 1);
    double took = seconds_since(t0);
    EXPECT_EQ(c.rc, static_cast<int32_t>(RESULT_MSG_TIMEOUT));
    EXPECT_EQ(c.reply, nullptr);
    EXPECT_EQ(c.length, 0u);
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 1.5);
    std::this_thread::sleep_for(std::chrono::milliseconds(700)); /* the late answers are out */
    expect_echo_works(5);
    EXPECT_EQ(svc.seen().back().connection, 2) << "a timed-out connection is not used again";
}

TEST(MsgTransact, TimeoutCoversWaitingForAnotherThread) {
    FakeService svc(g_sock);
    svc.start([](int, const SeenRequest &) { return true; }); /* never answers */
    std::thread slow([] {
        EXPECT_EQ(transact(pattern(8, 1), true, 3).rc, static_cast<int32_t>(RESULT_MSG_TIMEOUT));
    });
    std::this_thread::sleep_for(
        std::chrono::milliseconds(200)); /* the slow call holds the connection */
    auto t0 = Clock::now();
    Call c = transact(pattern(8, 2), true, 1);
    double took = seconds_since(t0);
    slow.join();
    EXPECT_EQ(c.rc, static_cast<int32_t>(RESULT_MSG_TIMEOUT));
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 1.5);
}

TEST(MsgTransact, ZeroTimeoutMeansFiveSeconds) {
    FakeService svc(g_sock);
    svc.start([](int, const SeenRequest &) { return true; }); /* never answers */
    auto t0 = Clock::now();
    Call c = transact(pattern(8, 1), true, 0);
    double took = seconds_since(t0);
    EXPECT_EQ(c.rc, static_cast<int32_t>(RESULT_MSG_TIMEOUT));
    EXPECT_GE(took, 4.9);
    EXPECT_LT(took, 6.0);
}

TEST(MsgTransact, UnreachableService) {
    unlink(g_sock.c_str());
    auto t0 = Clock::now();
    Call c = transact(pattern(8, 1), true, 2);
    EXPECT_EQ(c.rc, static_cast<int32_t>(RESULT_MSG_UNREACHABLE));
    EXPECT_EQ(c.reply, nullptr);
    EXPECT_LT(seconds_since(t0), 0.5) << "nothing listening is reported at once";

    /* A socket file left behind by a service that is gone. */
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un sa;
    memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s", g_sock.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa), 0);
    close(fd);
    c = transact(pattern(8, 1), true, 2);
    EXPECT_EQ(c.rc, static_cast<int32_t>(RESULT_MSG_UNREACHABLE));
    unlink(g_sock.c_str());
}

/* Replies the client must refuse; each is followed by a working call on a
 * new connection. */
struct BadReplyCase {
    const char *name;
    int32_t expect;
    std::function<void(int fd, const SeenRequest &)> send;
};

void send_raw_header(int fd, uint32_t magic, uint16_t version, uint16_t hlen, uint32_t seq,
                     uint32_t plen) {
    unsigned char h[MSG_REP_HEADER_LEN];
    msgframe::put32(h, magic);
    msgframe::put16(h + 4, version);
    msgframe::put16(h + 6, hlen);
    msgframe::put32(h + 8, seq);
    msgframe::put32(h + 12, 0);
    msgframe::put32(h + 16, plen);
    write_all(fd, h, sizeof h);
}

const BadReplyCase kBadReplies[] = {
    {"wrong sequence number", static_cast<int32_t>(RESULT_MSG_PROTOCOL),
     [](int fd, const SeenRequest &rq) {
         Bytes f = reply_frame(rq.header.seq + 1, 0, Bytes(kRowLen, 1));
         write_all(fd, f.data(), f.size());
     }},
    {"bad magic", static_cast<int32_t>(RESULT_MSG_PROTOCOL),
     [](int fd, const SeenRequest &rq) {
         send_raw_header(fd, MSG_REQ_MAGIC, 1, 20, rq.header.seq, 0);
     }},
    {"bad version", static_cast<int32_t>(RESULT_MSG_PROTOCOL),
     [](int fd, const SeenRequest &rq) {
         send_raw_header(fd, MSG_REP_MAGIC, 2, 20, rq.header.seq, 0);
     }},
    {"bad header length", static_cast<int32_t>(RESULT_MSG_PROTOCOL),
     [](int fd, const SeenRequest &rq) {
         send_raw_header(fd, MSG_REP_MAGIC, 1, 24, rq.header.seq, 0);
     }},
    {"payload above the limit", static_cast<int32_t>(RESULT_MSG_PROTOCOL),
     [](int fd, const SeenRequest &rq) {
         send_raw_header(fd, MSG_REP_MAGIC, 1, 20, rq.header.seq, MSG_MAX_PAYLOAD + 1);
         Bytes junk(MSG_MAX_PAYLOAD + 1, 0);
         write_all(fd, junk.data(), junk.size());
     }},
    {"closed inside the header", static_cast<int32_t>(RESULT_MSG_PROTOCOL),
     [](int fd, const SeenRequest &rq) {
         Bytes f = reply_frame(rq.header.seq, 0, Bytes(kRowLen, 1));
         write_all(fd, f.data(), 11);
     }},
    {"closed inside the payload", static_cast<int32_t>(RESULT_MSG_PROTOCOL),
     [](int fd, const SeenRequest &rq) {
         Bytes f = reply_frame(rq.header.seq, 0, Bytes(kRowLen, 1));
         write_all(fd, f.data(), MSG_REP_HEADER_LEN + 100);
     }},
    {"closed without an answer", static_cast<int32_t>(RESULT_MSG_UNREACHABLE),
     [](int, const SeenRequest &) {}},
};

TEST(MsgTransact, BadRepliesCloseTheConnectionAndTheNextCallWorks) {
    for (const BadReplyCase &c : kBadReplies) {
        SCOPED_TRACE(c.name);
        FakeService svc(g_sock);
        svc.start([&c](int fd, const SeenRequest &rq) {
            if (rq.connection == 1) {
                c.send(fd, rq);
                return false; /* close after the broken answer */
            }
            return echo(fd, rq);
        });
        Call r = transact(pattern(kRowLen, 1), true);
        EXPECT_EQ(r.rc, c.expect);
        EXPECT_EQ(r.reply, nullptr);
        EXPECT_EQ(r.length, 0u);
        free(r.reply);
        expect_echo_works(3);
        auto seen = svc.seen();
        ASSERT_EQ(seen.size(), 2u) << "the failed request is never sent again";
        EXPECT_EQ(seen[1].connection, 2);
    }
}

TEST(MsgTransact, MalformedReplyOnKeptConnectionIsNotAcceptedLater) {
    /* The broken reply comes while the connection stays open: the client
     * must still drop it, else the rest of it would poison the next call. */
    FakeService svc(g_sock);
    svc.start([](int fd, const SeenRequest &rq) {
        if (rq.connection == 1) {
            Bytes f = reply_frame(rq.header.seq + 7, 0, Bytes(16, 0xAA));
            write_all(fd, f.data(), f.size());
            return true;
        }
        return echo(fd, rq);
    });
    EXPECT_EQ(transact(pattern(16, 1), true).rc, static_cast<int32_t>(RESULT_MSG_PROTOCOL));
    expect_echo_works(4);
    EXPECT_EQ(svc.seen().back().connection, 2);
}

TEST(MsgTransact, ServiceRestartBetweenCallsIsReconnectedOnce) {
    FakeService first(g_sock);
    first.start(echo);
    expect_echo_works(1);
    first.stop(); /* closes the kept connection from the service's side */

    FakeService second(g_sock);
    second.start(echo);
    expect_echo_works(2);
    auto seen = second.seen();
    ASSERT_EQ(seen.size(), 1u) << "the request went out exactly once";
    EXPECT_EQ(second.connections(), 1);
}

/* How the service turns a peer away: right after accept, before reading.
 * The client may meet that while reading the reply (its request went out
 * first) or already while sending (the service had closed); the send case is
 * forced by holding the client's send until the service has closed. */
struct RefusalCase {
    const char *name;
    bool send_after_close;
    bool with_refusal; /* the service says why before closing */
    int32_t expect;
};

const RefusalCase kRefusals[] = {
    {"refusal read after the request", false, true, static_cast<int32_t>(RESULT_MSG_DENIED)},
    {"refusal met while sending", true, true, static_cast<int32_t>(RESULT_MSG_DENIED)},
    {"closed at once while sending", true, false, static_cast<int32_t>(RESULT_MSG_UNREACHABLE)},
    {"closed at once after the request", false, false,
     static_cast<int32_t>(RESULT_MSG_UNREACHABLE)},
};

TEST(MsgTransact, RefusedPeer) {
    for (const RefusalCase &c : kRefusals) {
        SCOPED_TRACE(c.name);
        FakeService svc(g_sock);
        svc.start(echo, [&c](int fd) {
            if (c.with_refusal) {
                Bytes f = reply_frame(0, static_cast<int32_t>(RESULT_MSG_DENIED), {});
                write_all(fd, f.data(), f.size());
            }
            return false;
        });
        g_send_after_peer_close = c.send_after_close;
        Call r = transact(pattern(kRowLen, 1), true);
        g_send_after_peer_close = false;
        EXPECT_EQ(r.rc, c.expect);
        EXPECT_EQ(r.reply, nullptr);
        EXPECT_TRUE(svc.seen().empty());
        svc.stop();
        svc.start(echo);
        expect_echo_works(6);
    }
}

TEST(MsgTransact, SocketPermissionsRefuse) {
    FakeService svc(g_sock);
    svc.start(echo);
    ASSERT_EQ(chmod(g_sock.c_str(), 0), 0);
    if (geteuid() != 0) {
        EXPECT_EQ(transact(pattern(8, 1), true).rc, static_cast<int32_t>(RESULT_MSG_DENIED));
    } else {
        /* Root passes file permissions: try as an unprivileged user. */
        ASSERT_EQ(chmod(g_dir.c_str(), 0711), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
            _exit(transact(pattern(8, 1), true).rc == static_cast<int32_t>(RESULT_MSG_DENIED) ? 0
                                                                                              : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        chmod(g_dir.c_str(), 0700);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not refused, 2: could not change user";
    }
    EXPECT_TRUE(svc.seen().empty());
    chmod(g_sock.c_str(), 0600);
    expect_echo_works(1);
}

/* A socket in a directory others can write to may be one they planted: no
 * request goes there, whoever listens. Checked at every connect. */
TEST(MsgTransact, SocketInADirectoryOthersCanWriteIsNotUsed) {
    FakeService svc(g_sock);
    svc.start(echo);
    for (mode_t mode : {0777, 0770, 0702}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(chmod(g_dir.c_str(), mode), 0);
        Call c = transact(pattern(8, 1), true);
        ASSERT_EQ(chmod(g_dir.c_str(), 0700), 0);
        EXPECT_EQ(c.rc, static_cast<int32_t>(RESULT_MSG_UNREACHABLE));
        EXPECT_EQ(c.reply, nullptr);
    }
    EXPECT_TRUE(svc.seen().empty());
    EXPECT_EQ(svc.connections(), 0);
    expect_echo_works(3);
}

TEST(MsgTransact, ThreadsEachGetTheirOwnReply) {
    FakeService svc(g_sock);
    svc.start(echo);
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &bad] {
            for (int i = 0; i < 200; ++i) {
                Bytes req = pattern(static_cast<size_t>(1 + (i * 13 + t) % 600),
                                    static_cast<unsigned char>(t * 50 + i));
                Call c = transact(req, true);
                if (c.rc != 0 || c.length != req.size() ||
                    memcmp(c.reply, req.data(), req.size()) != 0)
                    ++bad;
                free(c.reply);
            }
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(svc.connections(), 1);
}

TEST(MsgTransact, ForkedChildOpensItsOwnConnection) {
    FakeService svc(g_sock);
    svc.start(echo);
    expect_echo_works(1);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        Bytes req = pattern(32, 9);
        Call c = transact(req, true);
        _exit(c.rc == 0 && c.length == req.size() && memcmp(c.reply, req.data(), req.size()) == 0
                  ? 0
                  : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    expect_echo_works(2);
    auto seen = svc.seen();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].connection, 2) << "the child used a connection of its own";
    EXPECT_EQ(seen[2].connection, 1) << "the parent kept its connection";
}

TEST(MsgTransact, OneRecvPerReply) {
    FakeService svc(g_sock);
    svc.start(echo);
    for (size_t n : {size_t{0}, size_t{1}, size_t{kRowLen}, size_t{MSG_MAX_PAYLOAD}}) {
        SCOPED_TRACE(n);
        Bytes req = pattern(n, 4);
        g_recv_data = 0;
        Call c = transact(req, true);
        EXPECT_EQ(g_recv_data.load(), 1) << "header and payload in one recv";
        ASSERT_EQ(c.rc, 0);
        ASSERT_EQ(c.length, n);
        if (n) {
            EXPECT_EQ(0, memcmp(c.reply, req.data(), n));
        }
        free(c.reply);
    }
    EXPECT_EQ(svc.connections(), 1);
}

/* A reply that reaches the client in pieces, cut at these offsets, with a
 * pause after each piece so that the client's reads find only part of it. */
struct PiecesCase {
    const char *name;
    std::vector<size_t> cuts;
    size_t payload;
};

const PiecesCase kPieces[] = {
    {"one byte, then the rest", {1}, 300},
    {"header short by one", {MSG_REP_HEADER_LEN - 1}, 300},
    {"header alone, then the payload", {MSG_REP_HEADER_LEN}, 300},
    {"header and one payload byte", {MSG_REP_HEADER_LEN + 1}, 300},
    {"many pieces", {3, 11, 25, 100, 299}, 300},
    {"largest payload, cut inside", {MSG_REP_HEADER_LEN + 2000}, MSG_MAX_PAYLOAD},
    {"empty payload, header in two", {7}, 0},
};

TEST(MsgTransact, ReplyInPiecesIsReadWhole) {
    for (const PiecesCase &c : kPieces) {
        SCOPED_TRACE(c.name);
        FakeService svc(g_sock);
        Bytes payload = pattern(c.payload, 0x21);
        svc.start([&](int fd, const SeenRequest &rq) {
            if (rq.connection == 1 && rq.header.req_type == 1) {
                Bytes f = reply_frame(rq.header.seq, 0, payload);
                size_t at = 0;
                for (size_t cut : c.cuts) {
                    if (!write_all(fd, f.data() + at, cut - at)) return false;
                    at = cut;
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
                return write_all(fd, f.data() + at, f.size() - at);
            }
            return echo(fd, rq);
        });
        g_recv_data = 0;
        Call r = transact(pattern(8, 1), true);
        ASSERT_EQ(r.rc, 0);
        ASSERT_EQ(r.length, c.payload);
        if (c.payload) {
            EXPECT_EQ(0, memcmp(r.reply, payload.data(), c.payload));
        }
        free(r.reply);
        EXPECT_GE(g_recv_data.load(), 2) << "the reply did come in pieces";
        /* The stream is still in step: the next call uses the same connection. */
        Bytes req = pattern(40, 2);
        void *reply = nullptr;
        uint32_t len = static_cast<uint32_t>(req.size());
        ASSERT_EQ(msg_transact(2751, 2, req.data(), &reply, &len, "public", 7, 80, 0, 2), 0);
        ASSERT_EQ(len, req.size());
        EXPECT_EQ(0, memcmp(reply, req.data(), req.size()));
        free(reply);
        EXPECT_EQ(svc.seen().back().connection, 1);
    }
}

TEST(MsgTransact, BytesAfterTheReplyAreNotTakenForTheNextReply) {
    /* A reply and then stray bytes in the same write: the reply stands, the
     * stray bytes must not become (or spoil) the next call's answer. */
    FakeService svc(g_sock);
    svc.start([](int fd, const SeenRequest &rq) {
        if (rq.connection == 1) {
            Bytes f = reply_frame(rq.header.seq, 0, rq.payload);
            Bytes next = reply_frame(rq.header.seq + 1, 0, Bytes(16, 0xEE));
            f.insert(f.end(), next.begin(), next.end());
            return write_all(fd, f.data(), f.size());
        }
        return echo(fd, rq);
    });
    expect_echo_works(7);
    expect_echo_works(8);
    EXPECT_EQ(svc.seen().back().connection, 2);
}

/* The spin setting as the client reads it: 0 off, unset the default. */
bool spin_setting_on() {
    const char *v = getenv("BOOTVAR_SPIN_US");
    return !(v && strcmp(v, "0") == 0);
}

bool one_cpu() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) == 1;
}

TEST(MsgTransact, SpinIsGivenUpWhileRepliesAreSlow) {
    /* Replies that take milliseconds: a spin finds nothing, and the client
     * must then stop spinning for a while rather than burn its budget on
     * every call. Counted in a child, whose spin starts afresh; its answers
     * must be right whatever the spin does. */
    FakeService svc(g_sock);
    svc.start([](int fd, const SeenRequest &rq) {
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        return echo(fd, rq);
    });
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int spun = 0, wrong = 0;
        for (int i = 0; i < 40; ++i) {
            g_recv_empty = 0;
            Bytes req = pattern(16, static_cast<unsigned char>(i));
            Call c = transact(req, true);
            if (c.rc != 0 || c.length != req.size() || memcmp(c.reply, req.data(), req.size()) != 0)
                ++wrong;
            free(c.reply);
            if (g_recv_empty > 0) ++spun;
        }
        int out[2] = {spun, wrong};
        _exit(write(fds[1], out, sizeof out) == sizeof out ? 0 : 1);
    }
    close(fds[1]);
    int got[2] = {-1, -1};
    ASSERT_EQ(read(fds[0], got, sizeof got), static_cast<ssize_t>(sizeof got));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(got[1], 0) << "wrong answers";
    if (!spin_setting_on() || one_cpu()) {
        EXPECT_EQ(got[0], 0) << "no spin when it is off or there is one CPU to run on";
    } else {
        EXPECT_GE(got[0], 1) << "the first call spins";
        EXPECT_LE(got[0], 4) << "of 40 slow calls, only a few spin";
    }
}

/* The client in a host that did not check the settings before it loaded
 * the module (snmpd): a bad BOOTVAR_SPIN_US keeps the default, said once on
 * standard error; a bad BOOTVAR_TRACE_DEBUG_LEVEL turns no spin log on (the
 * trace facility, whose setting it is, says so: test_trace.cpp). Each case
 * is a fresh process (the settings are read once): this program again,
 * running one test of exchanges. */
struct HostCase {
    const char *spin_us, *debug_level; /* nullptr: unset */
    const char *line;                  /* standard error's first line, "": none */
    bool spin_log;
};

const HostCase kHosts[] = {
    {"abc", nullptr,
     "msg_transact: BOOTVAR_SPIN_US=abc is not a number from 0 to 1000; ignored, using the "
     "default 50",
     false},
    {" 50", nullptr,
     "msg_transact: BOOTVAR_SPIN_US= 50 is not a number from 0 to 1000; ignored, using the "
     "default 50",
     false},
    {"1001", "102",
     "msg_transact: BOOTVAR_SPIN_US=1001 is not a number from 0 to 1000; ignored, using the "
     "default 50",
     true},
    {nullptr, "102x", "", false},
    {nullptr, " 102", "", false},
    {nullptr, "1e3", "", false},
    {"0", "102", "", true}, /* good values taken: the log is on */
};

TEST(MsgTransact, BadSettingsInAnotherHostKeepTheDefaults) {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    const std::string err = g_dir + "/host.err";
    for (const HostCase &c : kHosts) {
        SCOPED_TRACE(std::string("BOOTVAR_SPIN_US=") + (c.spin_us ? c.spin_us : "(unset)") +
                     " BOOTVAR_TRACE_DEBUG_LEVEL=" + (c.debug_level ? c.debug_level : "(unset)"));
        fflush(nullptr);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            c.spin_us ? setenv("BOOTVAR_SPIN_US", c.spin_us, 1) : unsetenv("BOOTVAR_SPIN_US");
            c.debug_level ? setenv("BOOTVAR_TRACE_DEBUG_LEVEL", c.debug_level, 1)
                          : unsetenv("BOOTVAR_TRACE_DEBUG_LEVEL");
            const int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int out = open("/dev/null", O_WRONLY);
            dup2(fd, 2);
            dup2(out, 1);
            execl(self, self, "--gtest_filter=MsgTransact.RequestFrameIsByteExactAndReplyComesBack",
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the exchanges worked";
        std::string text;
        if (FILE *f = fopen(err.c_str(), "r")) {
            char buf[4096];
            size_t got;
            while ((got = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, got);
            fclose(f);
        }
        if (*c.line) {
            EXPECT_EQ(text.substr(0, text.find('\n')), c.line);
            EXPECT_EQ(text.find(c.line, 1), std::string::npos) << "said once: " << text;
        } else {
            EXPECT_EQ(text.find("BOOTVAR_"), std::string::npos) << text;
        }
        EXPECT_EQ(text.find("spin client seq ") != std::string::npos, c.spin_log) << text;
    }
}

}  // namespace

int main(int argc, char **argv) {
    return bvtest::main_in_temp_dir(argc, argv, "platmsg", g_dir, [](const std::string &dir) {
        g_sock = dir + "/svc.sock";
        setenv("BOOTVAR_SOCKET", g_sock.c_str(), 1);
    });
}
