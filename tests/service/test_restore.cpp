// The restore request against the real service: the undo of an update
// takes effect only while the list still holds what the update wrote, so a
// direct set that came between is never lost. Driven through the real
// msg_transact, with several processes racing on one list.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "daemon.h"
#include "platform/msg_service.h"
#include "platform/result_codes.h"

using namespace bvtest;

namespace {

constexpr uint32_t kRow = 22;                          // a seeded row that takes a kickstart list
constexpr const char kBase[] = "bootflash:/base.bin";  // what every undo puts back
constexpr uint32_t kUndoSession = 100;                 // the writer whose sets get undone
constexpr uint32_t kDirectSession = 200;               // direct writers: 200, 201, ...

// An update or a restore of the row's kickstart list, without a reply.
int32_t send_config(uint32_t type, const Bytes &req, uint32_t session) {
    return transact(RQX_OPC_BOOTVAR_CONFIG, type, req, false, 10, "racer", session).rc;
}

int32_t set_kickstart(const std::string &value, uint32_t session) {
    return send_config(SET_REQ, set_request(kRow, "", value, "kickstart"), session);
}

int32_t restore_kickstart(const std::string &expected, const std::string &restore,
                          uint32_t session) {
    return send_config(BOOTVAR_REQ_RESTORE, restore_request(kRow, "kickstart", expected, restore),
                       session);
}

struct LogEntry {
    uint32_t id, index, session;
    std::string action, list, old_value, new_value;
};

// The whole change log, oldest first.
std::vector<LogEntry> read_log() {
    std::vector<LogEntry> out;
    uint32_t before = 0;
    for (;;) {
        Bytes q = history_request(before, BOOTVAR_HISTORY_PER_REPLY);
        void *reply = nullptr;
        uint32_t len = uint32_t(q.size());
        int32_t rc = msg_transact(RQX_OPC_BOOTVAR_HISTORY, GETNEXT_REQ, q.data(), &reply, &len,
                                  "reader", 1, 80, 0, 5);
        EXPECT_EQ(rc, 0);
        if (rc != 0 || reply == nullptr || len < 4) {
            free(reply);
            break;
        }
        const unsigned char *p = static_cast<unsigned char *>(reply);
        uint32_t n = 0;
        msgframe::decode_u32(msgframe::view(p, len), n);
        EXPECT_LE(4 + size_t(n) * sizeof(bootvarHistoryRecord), len);
        const std::vector<bootvarHistoryRecord> recs = history_records(p, len);
        if (recs.size() != n) n = 0;
        for (uint32_t i = 0; i < n; i++) {
            const bootvarHistoryRecord &r = recs[i];
            LogEntry e;
            e.id = r.id;
            e.index = r.index;
            e.session = r.session;
            e.action = text_of(r.action);
            e.list = text_of(r.list);
            e.old_value = text_of(r.oldValue);
            e.new_value = text_of(r.newValue);
            out.push_back(e);
            before = e.id;
        }
        free(reply);
        if (n == 0) break;
    }
    return std::vector<LogEntry>(out.rbegin(), out.rend());
}

std::string kickstart_now() {
    Bytes q = entry_request(kRow);
    void *reply = nullptr;
    uint32_t len = uint32_t(q.size());
    int32_t rc = msg_transact(RQX_OPC_BOOTVAR_CONFIG, GET_REQ, q.data(), &reply, &len, "reader", 1,
                              80, 0, 5);
    std::string v;
    oeConfigEntry e;
    if (rc == 0 && reply != nullptr && len == sizeof(oeConfigEntry) &&
        msgframe::decode_config_entry(msgframe::view(reply, len), e))
        v = text_of(e.kickstart);
    free(reply);
    return v;
}

class RestoreTest : public ServiceFixture {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ServiceFixture::SetUp());
        ASSERT_NO_FATAL_FAILURE(start({"BOOTVAR_HISTORY_KEEP=100000"}));
        ASSERT_EQ(set_kickstart(kBase, 1), 0);
    }
};

TEST_F(RestoreTest, RestoreStepsAsideForANewerWrite) {
    ASSERT_EQ(set_kickstart("mine.bin", kUndoSession), 0);
    ASSERT_EQ(set_kickstart("theirs.bin", kDirectSession), 0);
    EXPECT_EQ(restore_kickstart("mine.bin", kBase, kUndoSession), RESULT_BOOTVAR_RESTORE_STALE);
    EXPECT_EQ(kickstart_now(), "theirs.bin");

    ASSERT_EQ(set_kickstart("mine-2.bin", kUndoSession), 0);
    EXPECT_EQ(restore_kickstart("mine-2.bin", kBase, kUndoSession), 0);
    EXPECT_EQ(kickstart_now(), kBase);
    // Put back once: the same restore again finds the list moved on.
    EXPECT_EQ(restore_kickstart("mine-2.bin", "other.bin", kUndoSession),
              RESULT_BOOTVAR_RESTORE_STALE);
    EXPECT_EQ(kickstart_now(), kBase);

    std::vector<LogEntry> log = read_log();
    ASSERT_FALSE(log.empty());
    const LogEntry &last = log.back();
    EXPECT_EQ(last.action, "undo");
    EXPECT_EQ(last.old_value, "mine-2.bin");
    EXPECT_EQ(last.new_value, kBase);
    EXPECT_EQ(last.session, kUndoSession);
}

// One process sets the list and at once undoes its own set, over and over,
// as the agent does when another variable of a request fails; two others
// set the list directly meanwhile. Every undo that took effect must have
// replaced the undoing writer's own value, never a direct one.
TEST_F(RestoreTest, RestoreRacingDirectSetsNeverLosesADirectSet) {
    constexpr int kRounds = 300;
    constexpr int kDirect = 2;
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<pid_t> kids;
    for (int k = 0; k < 1 + kDirect; k++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            char b;
            close(go[1]);
            if (read(go[0], &b, 1) != 0) _exit(3);  // start together (pipe closed)
            for (int i = 0; i < kRounds; i++) {
                if (k == 0) {
                    std::string mine = "undone-" + std::to_string(i);
                    if (set_kickstart(mine, kUndoSession) != 0) _exit(1);
                    int32_t rc = restore_kickstart(mine, kBase, kUndoSession);
                    if (rc != 0 && rc != RESULT_BOOTVAR_RESTORE_STALE) _exit(2);
                } else {
                    std::string v = "direct-" + std::to_string(k) + "-" + std::to_string(i);
                    if (set_kickstart(v, kDirectSession + k) != 0) _exit(1);
                }
            }
            _exit(0);
        }
        kids.push_back(pid);
    }
    close(go[0]);
    close(go[1]);
    ASSERT_NO_FATAL_FAILURE(expect_workers_succeed(kids));

    std::vector<LogEntry> log = read_log();
    std::string value = kBase;  // the list as the log replays it
    const LogEntry *previous = nullptr;
    int direct_sets = 0, undos = 0, lost = 0;
    for (const LogEntry &e : log) {
        if (e.index != kRow || e.list != "kickstart") continue;
        if (previous != nullptr) {
            EXPECT_EQ(e.old_value, value) << "log entry " << e.id << " does not follow on";
        }
        if (e.session > kDirectSession && e.action == "set") direct_sets++;
        // Anything the undoing writer puts back must go over its own value.
        if (e.session == kUndoSession && e.new_value == kBase) {
            undos++;
            EXPECT_EQ(e.action, "undo");
            bool over_own = previous != nullptr && previous->session == kUndoSession &&
                            previous->action == "set" && previous->new_value == e.old_value;
            if (!over_own) {
                lost++;
                ADD_FAILURE() << "entry " << e.id << " put " << e.new_value << " over "
                              << e.old_value;
            }
        }
        value = e.new_value;
        previous = &e;
    }
    EXPECT_EQ(direct_sets, kDirect * kRounds);
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(kickstart_now(), value);
    printf("race: %d rounds, %d direct sets, %d undos took effect, %d stood aside\n", kRounds,
           direct_sets, undos, kRounds - undos);
}

}  // namespace

int main(int argc, char **argv) { return service_test_main(argc, argv); }
