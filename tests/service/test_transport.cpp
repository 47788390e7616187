// The service's transport against the real daemon over raw sockets: frames
// that arrive in pieces or several in one write get the same answers as
// whole ones, and a request whose client hung up before it was read is not
// carried out. ctest runs this with the spin off and with a long spin: the
// spin changes timing only, never an answer.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/socket.h>

#include <fstream>
#include <memory>

#include "daemon.h"
#include "platform/result_codes.h"

using namespace bvtest;

namespace {

const std::string &g_sock = process_socket();

class TransportTest : public ServiceFixture {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ServiceFixture::SetUp());
        ASSERT_NO_FATAL_FAILURE(start());
    }
    // The system list of a row, read on a connection of its own.
    std::string system_list(uint32_t index) {
        int fd = connect_unix(g_sock);
        EXPECT_GE(fd, 0);
        if (fd < 0) return "<no connection>";
        EXPECT_TRUE(
            send_all(fd, raw_frame(9, RQX_OPC_BOOTVAR_CONFIG, GET_REQ, entry_request(index))));
        RawReply r = read_reply(fd);
        close(fd);
        if (!r.ok || r.hdr.result != 0 || r.payload.size() != sizeof(oeConfigEntry))
            return "<no reply>";
        return text_of(entry_in(r.payload).bootimage);
    }
};

// Stops pid and waits until it is stopped: SIGSTOP takes effect
// asynchronously, and a service still running would read what comes next.
bool stop_and_wait(pid_t pid) {
    if (kill(pid, SIGSTOP) != 0) return false;
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    for (uint64_t end = mono_ms() + 5000; mono_ms() < end;) {
        std::ifstream f(path);
        std::string all((std::istreambuf_iterator<char>(f)), {});
        size_t p = all.rfind(')');  // the state follows the command name
        if (p != std::string::npos && p + 2 < all.size() && all[p + 2] == 'T') return true;
        usleep(1000);
    }
    return false;
}

// Sends b in the pieces given by cuts (offsets into b), pausing between
// them so that each piece arrives on its own.
bool send_in_pieces(int fd, const Bytes &b, const std::vector<size_t> &cuts) {
    size_t at = 0;
    for (size_t i = 0; i <= cuts.size(); i++) {
        size_t end = i < cuts.size() ? std::min(cuts[i], b.size()) : b.size();
        if (end > at && !send_all(fd, Bytes(b.begin() + long(at), b.begin() + long(end))))
            return false;
        at = end;
        if (i < cuts.size()) usleep(20 * 1000);
    }
    return true;
}

TEST_F(TransportTest, FramesInPiecesOrTogetherGetTheAnswersOfWholeOnes) {
    const Bytes get22 = raw_frame(1, RQX_OPC_BOOTVAR_CONFIG, GET_REQ, entry_request(22));
    const Bytes next22 = raw_frame(2, RQX_OPC_BOOTVAR_CONFIG, GETNEXT_REQ, entry_request(22));
    // Past the last processor row: a refusal (the live row's figures change).
    const Bytes proc = raw_frame(3, RQX_OPC_PROCESSOR_ENTRY, GETNEXT_REQ, processor_request(22));
    const Bytes bare = raw_frame(4, RQX_OPC_BOOTVAR_CONFIG, GET_REQ, entry_request(30), 0);
    Bytes stream;
    for (const Bytes *f : {&get22, &next22, &proc, &bare})
        stream.insert(stream.end(), f->begin(), f->end());
    const size_t f1 = get22.size(), f2 = f1 + next22.size(), f3 = f2 + proc.size();

    // The answers to each frame sent whole, one at a time.
    std::vector<RawReply> want;
    {
        int fd = connect_unix(g_sock);
        ASSERT_GE(fd, 0);
        for (const Bytes *f : {&get22, &next22, &proc, &bare}) {
            ASSERT_TRUE(send_all(fd, *f));
            want.push_back(read_reply(fd));
            ASSERT_TRUE(want.back().ok);
        }
        close(fd);
    }
    EXPECT_EQ(want[0].hdr.result, 0);
    EXPECT_EQ(want[1].payload.size(), sizeof(oeConfigEntry));
    EXPECT_EQ(want[2].hdr.result, int32_t(RESULT_BOOTVAR_NO_MORE_ROWS));
    EXPECT_EQ(want[3].payload.size(), 0u);  // no reply wanted: the result alone

    struct Case {
        const char *what;
        std::vector<size_t> cuts;
    } cases[] = {
        {"all in one write", {}},
        {"inside the first header", {40}},
        {"header, then its payload", {MSG_REQ_HEADER_LEN}},
        {"header and part of its payload", {MSG_REQ_HEADER_LEN + 100}},
        {"a frame and part of the next header", {f1 + 10}},
        {"a frame and part of the next payload", {f1 + MSG_REQ_HEADER_LEN + 7}},
        {"two frames together, then two", {f2}},
        {"many pieces", {1, 95, 96, 97, f1 - 1, f1 + 1, f2 + 50, f3 - 3, f3 + 90}},
    };
    for (const Case &c : cases) {
        int fd = connect_unix(g_sock);
        ASSERT_GE(fd, 0) << c.what;
        ASSERT_TRUE(send_in_pieces(fd, stream, c.cuts)) << c.what;
        for (size_t i = 0; i < want.size(); i++) {
            RawReply got = read_reply(fd);
            ASSERT_TRUE(got.ok) << c.what << ", reply " << i;
            EXPECT_EQ(got.hdr.seq, want[i].hdr.seq) << c.what;
            EXPECT_EQ(got.hdr.result, want[i].hdr.result) << c.what;
            EXPECT_EQ(got.payload, want[i].payload) << c.what << ", reply " << i;
        }
        close(fd);
    }
}

// A client that sent a set and hung up before the service read it (it gave
// up: its caller has been told the set failed) must find the row unchanged.
// The service is stopped meanwhile, so it sees request and hang-up at once.
TEST_F(TransportTest, ARequestWhoseClientHungUpIsNotCarriedOut) {
    const std::string before = system_list(22);
    ASSERT_NE(before, "gone.bin");
    struct Case {
        const char *what;
        bool half_close;  // shutdown(SHUT_WR) and wait, or close
    } cases[] = {{"closed", false}, {"shut for writing", true}};
    for (const Case &c : cases) {
        int fd = connect_unix(g_sock);
        ASSERT_GE(fd, 0);
        // The connection is taken first, so the request is read by the loop.
        ASSERT_TRUE(send_all(fd, raw_frame(1, RQX_OPC_BOOTVAR_CONFIG, GET_REQ, entry_request(22))));
        ASSERT_TRUE(read_reply(fd).ok);
        ASSERT_TRUE(stop_and_wait(daemon->pid()));
        ASSERT_TRUE(send_all(fd, raw_frame(2, RQX_OPC_BOOTVAR_CONFIG, SET_REQ,
                                           set_request(22, "gone.bin", "", "system"))));
        if (c.half_close) {
            shutdown(fd, SHUT_WR);
        } else {
            close(fd);
        }
        ASSERT_EQ(kill(daemon->pid(), SIGCONT), 0);
        if (c.half_close) {
            EXPECT_TRUE(closed_within(fd, 3000)) << c.what;  // hung up on, no reply
            close(fd);
        }
        EXPECT_EQ(system_list(22), before) << c.what;
    }
    // A client that stays gets its set carried out.
    int fd = connect_unix(g_sock);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, raw_frame(3, RQX_OPC_BOOTVAR_CONFIG, SET_REQ,
                                       set_request(22, "kept.bin", "", "system"))));
    RawReply r = read_reply(fd);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.hdr.result, 0);
    close(fd);
    EXPECT_EQ(system_list(22), "kept.bin");
}

// Reads between two waits of the service share one read transaction. A
// write among them is seen by the next read, and meanwhile the store stays
// readable by another connection and by the CLI's backup. The test-only
// delay holds the service inside such a run of requests: three frames sent
// together are served in three turns without a wait between them.
TEST(StoreReads, AReadRunSeesItsWritesAndLeavesTheStoreReadable) {
    TempDir state;
    Daemon d(BOOTVARD_PATH, state.file("state"), g_sock);
    d.log_to(state.file("bootvard.log"));
    ASSERT_TRUE(d.start({"BOOTVAR_TEST_DELAY_MS=700"}));
    int fd = connect_unix(g_sock);
    ASSERT_GE(fd, 0);
    // A read and a write first: a lock either leaves held would show below.
    for (const Bytes &f :
         {raw_frame(8, RQX_OPC_BOOTVAR_CONFIG, GET_REQ, entry_request(30)),
          raw_frame(9, RQX_OPC_BOOTVAR_CONFIG, SET_REQ, set_request(30, "lc.bin", "", "system"))}) {
        ASSERT_TRUE(send_all(fd, f));
        RawReply pre = read_reply(fd, 5000);
        ASSERT_TRUE(pre.ok);
        ASSERT_EQ(pre.hdr.result, 0);
    }
    Bytes three = raw_frame(1, RQX_OPC_BOOTVAR_CONFIG, GET_REQ, entry_request(22));
    for (const Bytes &f :
         {raw_frame(2, RQX_OPC_BOOTVAR_CONFIG, SET_REQ, set_request(22, "run.bin", "", "system")),
          raw_frame(3, RQX_OPC_BOOTVAR_CONFIG, GET_REQ, entry_request(22))})
        three.insert(three.end(), f.begin(), f.end());
    ASSERT_TRUE(send_all(fd, three));
    RawReply first = read_reply(fd, 5000);  // the service now delays the set, its read open
    ASSERT_TRUE(first.ok);
    EXPECT_EQ(text_of(entry_in(first.payload).bootimage), "bootflash:/system-7.3.1.bin");

    const std::string db = state.file("state") + "/bootvar.db";
    sqlite3 *other = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db.c_str(), &other, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(other, 0);  // a lock in the way shows at once
    sqlite3_stmt *st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(other, "SELECT count(*) FROM config", -1, &st, nullptr),
              SQLITE_OK);
    EXPECT_EQ(sqlite3_step(st), SQLITE_ROW) << sqlite3_errmsg(other);
    EXPECT_EQ(sqlite3_column_int(st, 0), 3);
    sqlite3_finalize(st);
    sqlite3_close(other);
    const std::string copy = state.file("copy.db");
    std::string cmd = std::string(BOOTVARCTL_PATH) + " --socket '" + g_sock + "' --state-dir '" +
                      state.file("state") + "' backup '" + copy + "' >/dev/null 2>&1";
    EXPECT_EQ(system(cmd.c_str()), 0);

    RawReply set = read_reply(fd, 5000);
    ASSERT_TRUE(set.ok);
    EXPECT_EQ(set.hdr.result, 0);
    RawReply after = read_reply(fd, 5000);
    ASSERT_TRUE(after.ok);
    EXPECT_EQ(after.hdr.seq, 3u);
    EXPECT_EQ(text_of(entry_in(after.payload).bootimage), "run.bin");
    close(fd);
    EXPECT_EQ(d.stop(), 0);
}

}  // namespace

int main(int argc, char **argv) { return service_test_main(argc, argv); }
