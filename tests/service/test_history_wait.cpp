// The waiting change-log request against the real daemon over raw sockets:
// answered by a commit of another client, by its timeout, at once when
// there is something to answer; a parked wait holds no connection another
// client of its user needs, and one user holds only a few of them.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "daemon.h"
#include "platform/result_codes.h"

using namespace bvtest;

namespace {

const std::string &g_sock = process_socket();

Bytes wait_request(uint32_t after, uint32_t timeout_ms, uint32_t max = 0) {
    return encoded(bootvarHistoryWait{after, max, timeout_ms}, msgframe::encode_history_wait);
}

// A wait's reply: count, newest id, then the records.
struct Waited {
    bool ok = false;
    uint32_t newest = 0;
    std::vector<bootvarHistoryRecord> recs;
};

Waited waited(const RawReply &r) {
    Waited w;
    if (!r.ok || r.hdr.result != 0 || r.payload.size() < 8) return w;
    msgframe::ByteView in = msgframe::view(r.payload.data(), r.payload.size());
    uint32_t count = 0;
    msgframe::decode_u32(in, count);
    msgframe::decode_u32(in.from(4), w.newest);
    if (r.payload.size() != 8 + size_t(count) * sizeof(bootvarHistoryRecord)) return w;
    for (uint32_t i = 0; i < count; i++) {
        bootvarHistoryRecord h;
        msgframe::decode_history_record(in.from(8 + size_t(i) * sizeof h), h);
        w.recs.push_back(h);
    }
    w.ok = true;
    return w;
}

class HistoryWaitTest : public ServiceFixture {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(ServiceFixture::SetUp()); }
    // A connection with a wait for the entries after `after` sent on it.
    int send_wait(uint32_t after, uint32_t timeout_ms, uint32_t seq = 7) {
        int fd = connect_unix(g_sock);
        EXPECT_GE(fd, 0);
        EXPECT_TRUE(send_all(fd, raw_frame(seq, RQX_OPC_BOOTVAR_HISTORY, BOOTVAR_REQ_HISTORY_WAIT,
                                           wait_request(after, timeout_ms))));
        return fd;
    }
    void set_system(uint32_t index, const std::string &value) {
        Result r = transact(RQX_OPC_BOOTVAR_CONFIG, SET_REQ,
                            set_request(index, value, "", "system"), false);
        ASSERT_EQ(r.rc, 0);
    }
    uint32_t newest() {
        int fd = send_wait(0, 0);
        Waited w = waited(read_reply(fd));
        close(fd);
        EXPECT_TRUE(w.ok);
        return w.newest;
    }
    // True when nothing is readable on fd within ms.
    static bool silent(int fd, int ms) {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, ms) == 0;
    }
};

TEST_F(HistoryWaitTest, ACommitOfAnotherClientAnswersTheWait) {
    ASSERT_NO_FATAL_FAILURE(start());
    const uint32_t last = newest();
    int fd = send_wait(last, 20000);
    ASSERT_TRUE(silent(fd, 300)) << "a wait with nothing after its id is held";
    const uint64_t t0 = mono_ms();
    set_system(22, "waited-for.bin");
    RawReply r = read_reply(fd, 5000);
    const uint64_t took = mono_ms() - t0;
    close(fd);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.hdr.seq, 7u);
    Waited w = waited(r);
    ASSERT_TRUE(w.ok);
    ASSERT_EQ(w.recs.size(), 1u);
    EXPECT_EQ(w.recs[0].id, last + 1);
    EXPECT_EQ(w.newest, last + 1);
    EXPECT_EQ(w.recs[0].index, 22u);
    EXPECT_EQ(text_of(w.recs[0].action), "set");
    EXPECT_EQ(text_of(w.recs[0].newValue), "waited-for.bin");
    EXPECT_LT(took, 1000u) << "answered with the commit, not at its timeout";
}

TEST_F(HistoryWaitTest, TheTimeoutAnswersEmpty) {
    ASSERT_NO_FATAL_FAILURE(start());
    const uint32_t last = newest();
    const uint64_t t0 = mono_ms();
    int fd = send_wait(last, 400);
    RawReply r = read_reply(fd, 5000);
    const uint64_t took = mono_ms() - t0;
    close(fd);
    Waited w = waited(r);
    ASSERT_TRUE(w.ok);
    EXPECT_TRUE(w.recs.empty());
    EXPECT_EQ(w.newest, last);
    EXPECT_GE(took, 380u);
    EXPECT_LT(took, 2500u);
}

TEST_F(HistoryWaitTest, EntriesThereOrAnIdAboveTheLogAreAnsweredAtOnce) {
    ASSERT_NO_FATAL_FAILURE(start());
    const uint32_t base = newest();
    for (int i = 0; i < 8; i++) set_system(22, "v" + std::to_string(i));
    struct Case {
        const char *what;
        uint32_t after;
        size_t count;
        uint32_t first;
    } const cases[] = {
        {"behind: the oldest first, one page", base, BOOTVAR_HISTORY_PER_REPLY, base + 1},
        {"one behind", base + 7, 1, base + 8},
        {"above the newest: the log was replaced", base + 100, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const uint64_t t0 = mono_ms();
        int fd = send_wait(c.after, 20000);
        Waited w = waited(read_reply(fd, 5000));
        close(fd);
        ASSERT_TRUE(w.ok);
        EXPECT_LT(mono_ms() - t0, 1000u);
        EXPECT_EQ(w.newest, base + 8);
        ASSERT_EQ(w.recs.size(), c.count);
        for (size_t i = 0; i < w.recs.size(); i++) EXPECT_EQ(w.recs[i].id, c.first + i);
    }
}

TEST_F(HistoryWaitTest, AParkedWaitHoldsNoConnectionItsUserNeeds) {
    // Two connections per user: the wait must not take one of them, and the
    // user's other clients replacing each other must not close it.
    ASSERT_NO_FATAL_FAILURE(start({"BOOTVAR_MAX_CLIENTS_PER_USER=2", "BOOTVAR_MAX_CLIENTS=2"}));
    const uint32_t last = newest();
    int waiter = send_wait(last, 20000);
    ASSERT_TRUE(silent(waiter, 200));
    int a = connect_unix(g_sock), b = connect_unix(g_sock);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    for (int fd : {a, b}) {
        ASSERT_TRUE(send_all(fd, raw_frame(1, RQX_OPC_BOOTVAR_CONFIG, GET_REQ, entry_request(22))));
        ASSERT_TRUE(read_reply(fd).ok);
    }
    // Both held at once beside the wait: neither was given up for the other.
    for (int fd : {a, b}) {
        ASSERT_TRUE(send_all(fd, raw_frame(2, RQX_OPC_BOOTVAR_CONFIG, GET_REQ, entry_request(22))));
        EXPECT_TRUE(read_reply(fd).ok);
    }
    // A third replaces one of the two, never the wait.
    for (int i = 0; i < 3; i++) {
        int c = connect_unix(g_sock);
        ASSERT_TRUE(send_all(c, raw_frame(3, RQX_OPC_BOOTVAR_CONFIG, GET_REQ, entry_request(22))));
        EXPECT_TRUE(read_reply(c).ok);
        close(c);
    }
    close(a);
    close(b);
    set_system(23, "after-the-crowd.bin");
    Waited w = waited(read_reply(waiter, 5000));
    close(waiter);
    ASSERT_TRUE(w.ok) << "the parked wait was closed to make room";
    ASSERT_EQ(w.recs.size(), 1u);
    EXPECT_EQ(text_of(w.recs[0].newValue), "after-the-crowd.bin");
}

TEST_F(HistoryWaitTest, AUserHoldsOnlyAFewWaits) {
    ASSERT_NO_FATAL_FAILURE(start());
    const uint32_t last = newest();
    std::vector<int> fds;
    for (uint32_t i = 0; i < BOOTVAR_WAITS_PER_USER + 1; i++) {
        fds.push_back(send_wait(last, 20000, 10 + i));
        usleep(50 * 1000);  // in order: the first is the one idle longest
    }
    EXPECT_TRUE(closed_within(fds[0], 2000)) << "the oldest wait is closed for the newest";
    set_system(22, "for-the-rest.bin");
    for (size_t i = 1; i < fds.size(); i++) {
        Waited w = waited(read_reply(fds[i], 5000));
        EXPECT_TRUE(w.ok && w.recs.size() == 1) << "wait " << i;
    }
    for (int fd : fds) close(fd);
}

TEST_F(HistoryWaitTest, AClientGoneWhileParkedIsForgotten) {
    ASSERT_NO_FATAL_FAILURE(start());
    const uint32_t last = newest();
    for (int i = 0; i < 20; i++) close(send_wait(last, 20000));
    // The service still serves, and a later wait is answered by a commit.
    int fd = send_wait(last, 20000);
    ASSERT_TRUE(silent(fd, 100));
    set_system(22, "still-here.bin");
    Waited w = waited(read_reply(fd, 5000));
    close(fd);
    ASSERT_TRUE(w.ok);
    EXPECT_EQ(w.recs.size(), 1u);
}

}  // namespace

int main(int argc, char **argv) { return service_test_main(argc, argv); }
