// Integration tests: a real bootvard in a temporary state directory, driven
// through the real msg_transact of libplatutil, raw frames and the CLI.
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <vector>

#include "daemon.h"
#include "platform/msg_service.h"
#include "platform/result_codes.h"
#include "platform/trace.h"
#include "store.h"

using namespace bvtest;

namespace {

// The raw-frame tests, the CLI runs and the second services of StartupRefusals use this one socket
// path. A test that leaves its service running on it would get in the way of the next one that
// starts.
const std::string &g_sock = process_socket();

class ServiceTest : public ServiceFixture {
protected:
    // Reads row index back through an ordinary get. A reply of another size than one entry becomes
    // "<no row>", so a failed comparison prints something readable. The sentinel has the full size
    // of an entry, so a row that is missing gives an empty string here, not "<no row>".
    std::string system_list(uint32_t index) {
        Result r = transact(RQX_OPC_BOOTVAR_CONFIG, GET_REQ, entry_request(index));
        if (r.reply.size() != sizeof(oeConfigEntry)) return "<no row>";
        return text_of(entry_in(r.reply).bootimage);
    }
    // Same reading as system_list for the other list; a row that takes no kickstart list gives an
    // empty string.
    std::string kickstart_list(uint32_t index) {
        Result r = transact(RQX_OPC_BOOTVAR_CONFIG, GET_REQ, entry_request(index));
        if (r.reply.size() != sizeof(oeConfigEntry)) return "<no row>";
        return text_of(entry_in(r.reply).kickstart);
    }
};

const uint32_t kTakesKickstart = BOOTVAR_FLAG_TAKES_KICKSTART;
// These lists are what a fresh store answers with: row 22 has kSys22 and kKick, row 23 has kSys23
// and kKick, and row 30 has kLc alone, without the kickstart flag. If the initial rows change,
// these values and the indexes 22, 23 and 30 in the cases must change with them.
const std::string kSys22 = "bootflash:/system-7.3.1.bin";
const std::string kKick = "bootflash:/kickstart-7.3.1.bin";
const std::string kSys23 = "bootflash:/system-7.3.1.bin,bootflash:/system-7.2.4.bin";
const std::string kLc = "bootflash:/linecard-7.3.1.bin";

// One request: what a case sends before the one it checks, or that one.
struct Step {
    uint32_t opcode, type;
    Bytes request;
    // Handed on to transact. With false no reply buffer is expected even on success, which is how
    // the set requests here are sent.
    bool want_reply;
};

// Fills in the configuration opcode, so a case that needs another opcode writes its Step out in
// full.
Step config(uint32_t type, Bytes request, bool want_reply = true) {
    return {RQX_OPC_BOOTVAR_CONFIG, type, std::move(request), want_reply};
}

// Each case on a fresh store: the requests it needs first, then the one whose
// reply must be exactly this.
TEST_F(ServiceTest, RepliesAreByteExactForEveryRequestType) {
    // The answer to a read or walk that finds no row: an index of all ones, empty lists, no flags,
    // revision 0. It comes together with RESULT_BOOTVAR_INVALID_EP, so it is an error that still
    // carries a buffer, unlike the other refusals in the table.
    const Bytes sentinel = entry_reply(0xFFFFFFFFu, "", "", 0, 0);
    // The system list is sent empty on purpose. The later case "get 23 after set" expects kSys23
    // to be still there, which shows that a set touches only the list it names.
    const Step set23 = config(SET_REQ, set_request(23, "", "k.bin", "kickstart"), false);
    // Index 5 lies below the initial rows, so a getnext from 0 must now find 5 where it found 22
    // before. The flags are 0, so the row takes no kickstart list.
    const Step add5 = config(BOOTVAR_REQ_ADD_ROW, add_request(5, 0, "five.bin", ""));
    const Step remove5 = config(BOOTVAR_REQ_REMOVE_ROW, u32_payload(5));
    struct Case {
        const char *what;
        std::vector<Step> before;
        Step ask;
        int32_t rc;
        // Checked apart from reply, because no buffer and an empty buffer are different answers: a
        // successful add or remove returns a buffer of no bytes, a successful set returns none.
        bool buffer;
        Bytes reply;
    } cases[] = {
        {"get 22",
         {},
         config(GET_REQ, entry_request(22)),
         0,
         true,
         entry_reply(22, kSys22, kKick, kTakesKickstart, 0)},
        {"getnext 0",
         {},
         config(GETNEXT_REQ, entry_request(0)),
         0,
         true,
         entry_reply(22, kSys22, kKick, kTakesKickstart, 0)},
        {"getnext 22",
         {},
         config(GETNEXT_REQ, entry_request(22)),
         0,
         true,
         entry_reply(23, kSys23, kKick, kTakesKickstart, 0)},
        {"getnext 23",
         {},
         config(GETNEXT_REQ, entry_request(23)),
         0,
         true,
         entry_reply(30, kLc, "", 0, 0)},
        {"getnext 30: sentinel",
         {},
         config(GETNEXT_REQ, entry_request(30)),
         RESULT_BOOTVAR_INVALID_EP,
         true,
         sentinel},
        {"get 24: sentinel",
         {},
         config(GET_REQ, entry_request(24)),
         RESULT_BOOTVAR_INVALID_EP,
         true,
         sentinel},
        {"set kickstart 23", {}, set23, 0, false, {}},
        {"get 23 after set",
         {set23},
         config(GET_REQ, entry_request(23)),
         0,
         true,
         entry_reply(23, kSys23, "k.bin", kTakesKickstart, 1)},
        {"set kickstart of line card",
         {},
         config(SET_REQ, set_request(30, "", "k.bin", "kickstart"), false),
         RESULT_BOOTVAR_INVALID_TYPE,
         false,
         {}},
        {"set missing row",
         {},
         config(SET_REQ, set_request(31, "s", "", "system"), false),
         RESULT_BOOTVAR_INVALID_EP,
         false,
         {}},
        {"add 5", {}, add5, 0, true, {}},
        {"getnext 0 finds 5",
         {add5},
         config(GETNEXT_REQ, entry_request(0)),
         0,
         true,
         entry_reply(5, "five.bin", "", 0, 0)},
        {"add 5 again",
         {add5},
         config(BOOTVAR_REQ_ADD_ROW, add_request(5, 0, "x", "")),
         RESULT_BOOTVAR_ROW_EXISTS,
         false,
         {}},
        {"remove 5", {add5}, remove5, 0, true, {}},
        {"get 5 removed",
         {add5, remove5},
         config(GET_REQ, entry_request(5)),
         RESULT_BOOTVAR_INVALID_EP,
         true,
         sentinel},
        {"remove 5 never added", {}, remove5, RESULT_BOOTVAR_INVALID_EP, false, {}},
        {"processor past end",
         {},
         {RQX_OPC_PROCESSOR_ENTRY, GETNEXT_REQ, processor_request(22), true},
         RESULT_BOOTVAR_NO_MORE_ROWS,
         false,
         {}},
        {"processor missing",
         {},
         {RQX_OPC_PROCESSOR_ENTRY, GET_REQ, processor_request(21), true},
         RESULT_BOOTVAR_INVALID_EP,
         false,
         {}},
        {"short config read",
         {},
         config(GET_REQ, Bytes(20)),
         RESULT_BOOTVAR_BAD_REQUEST,
         false,
         {}},
        {"unknown opcode",
         {},
         {2799, GET_REQ, entry_request(22), true},
         RESULT_BOOTVAR_BAD_OPCODE,
         false,
         {}},
    };
    // The cases run in one test, so their checks are EXPECT: a case that fails is reported under
    // its own name and the rest still run.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Without a new store a case would see the rows and revisions left by the one before; "add
        // 5", for example, would answer that the row exists.
        start_fresh();
        bool ready = true;
        for (const Step &b : c.before) {
            Result r = transact(b.opcode, b.type, b.request, b.want_reply);
            EXPECT_EQ(r.rc, 0) << "a request before the checked one";
            ready = ready && r.rc == 0;
        }
        // If the preparation failed, the checked reply would differ for that reason alone, so the
        // case ends with the failure already reported.
        if (!ready) continue;
        Result r = transact(c.ask.opcode, c.ask.type, c.ask.request, c.ask.want_reply);
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_EQ(r.has_buffer, c.buffer);
        // The whole reply is compared, not single fields, so a stray flag, a wrong revision or
        // leftover bytes behind a text fail as well. After set23, for instance, the revision must
        // be exactly 1.
        EXPECT_EQ(r.reply, c.reply);
    }
}

// The processor row of this machine, checked against what free -b and df -k
// would print.
TEST_F(ServiceTest, ProcessorRowIsThisMachine) {
    start();
    // A getnext from 0 returns the first processor row, which must be 22. The table above shows
    // that it is also the last one, since a getnext from 22 finds no more rows.
    Result p = transact(RQX_OPC_PROCESSOR_ENTRY, GETNEXT_REQ, processor_request(0));
    ASSERT_EQ(p.rc, 0);
    ASSERT_EQ(p.reply.size(), 20u);
    const entPhysicalProcessorEntry row = processor_in(p.reply);
    EXPECT_EQ(row.index, 22u);
    std::ifstream mi("/proc/meminfo");
    std::string key;
    uint64_t kib = 0;
    // The first line of /proc/meminfo reads "MemTotal:" and then a number in KiB, so two
    // extractions are enough. The key is checked next, in case the first line is something else.
    mi >> key >> kib;
    ASSERT_EQ(key, "MemTotal:");
    // The memory size in bytes does not fit 32 bits on larger machines, so the row splits it:
    // value4 has the high half and value1 the low half. For 8 GiB, which is 8589934592 bytes,
    // value4 is 2 and value1 is 0.
    uint64_t mem = (uint64_t(row.value4) << 32) | row.value1;
    EXPECT_EQ(mem, kib * 1024);
    struct statvfs sv;
    ASSERT_EQ(statvfs(daemon->state_dir().c_str(), &sv), 0);
    // f_blocks counts units of f_frsize bytes, and the size is given in KiB, rounded up. Five
    // blocks of 512 bytes are 2560 bytes, and (2560 + 1023) / 1024 gives 3.
    EXPECT_EQ(row.value2, (uint64_t(sv.f_blocks) * sv.f_frsize + 1023) / 1024);
    // Others write to this file system meanwhile: near, not equal.
    double used = double(uint64_t(sv.f_blocks - sv.f_bfree) * sv.f_frsize / 1024);
    // The values are in KiB, so the tolerance is 64 MiB.
    EXPECT_NEAR(double(row.value3), used, 64.0 * 1024);
}

// The change log holds the accepted changes, newest first, with who made
// them; only the changes of this test are in it.
TEST_F(ServiceTest, ChangeLogRecordsEachChangeAndWhoMadeIt) {
    start();
    ASSERT_EQ(transact(RQX_OPC_BOOTVAR_CONFIG, SET_REQ, set_request(23, "", "k.bin", "kickstart"),
                       false)
                  .rc,
              0);
    ASSERT_EQ(transact(RQX_OPC_BOOTVAR_CONFIG, BOOTVAR_REQ_ADD_ROW,
                       add_request(5, 0, "five.bin", ""))
                  .rc,
              0);
    ASSERT_EQ(transact(RQX_OPC_BOOTVAR_CONFIG, BOOTVAR_REQ_REMOVE_ROW, u32_payload(5)).rc, 0);
    // A refused change is no change.
    ASSERT_EQ(transact(RQX_OPC_BOOTVAR_CONFIG, SET_REQ, set_request(31, "s", "", "system"), false)
                  .rc,
              RESULT_BOOTVAR_INVALID_EP);
    // Asks for up to six records while three changes were accepted. A record for the refused set,
    // or one left from another test, would therefore show up in the reply instead of being cut
    // off.
    Result h = transact(RQX_OPC_BOOTVAR_HISTORY, GETNEXT_REQ, history_request(0, 6));
    ASSERT_EQ(h.rc, 0);
    ASSERT_GE(h.reply.size(), 4u);
    // The reply is a head of four bytes followed by whole records. The exact size is asserted
    // before the records are taken apart and indexed below.
    ASSERT_EQ(h.reply.size(), 4 + 3 * sizeof(bootvarHistoryRecord));
    const std::vector<bootvarHistoryRecord> recs = history_records(h.reply.data(), h.reply.size());
    ASSERT_EQ(recs.size(), 3u);
    // Newest first is the reverse of the order in which the requests were sent.
    const char *actions[] = {"remove", "add", "set"};
    for (int i = 0; i < 3; i++) EXPECT_EQ(text_of(recs[i].action), actions[i]) << i;
    // The set was sent first, so it is the last of the three records.
    const bootvarHistoryRecord &set = recs[2];
    EXPECT_EQ(text_of(set.user), "tester");
    EXPECT_EQ(set.session, 4242u);
    // The client is this very process, so the logged uid must be its effective one.
    EXPECT_EQ(set.peerUid, uint32_t(geteuid()));
    // The request named the kickstart list, so the old and new value are those of that list,
    // although the request carried a system field too.
    EXPECT_EQ(text_of(set.oldValue), kKick);
    EXPECT_EQ(text_of(set.newValue), "k.bin");
}

// Walks the table the way a manager does: each answer's index becomes the start of the next
// getnext, until the sentinel comes.
TEST_F(ServiceTest, WalkEndsAtTheSentinel) {
    start();
    std::vector<uint32_t> seen;
    uint32_t at = 0;
    // The bound ends the walk even if the service never sends the sentinel; the comparison after
    // the loop then fails instead of the test hanging.
    for (int guard = 0; guard < 100; guard++) {
        Result r = transact(RQX_OPC_BOOTVAR_CONFIG, GETNEXT_REQ, entry_request(at));
        ASSERT_TRUE(r.has_buffer);
        ASSERT_EQ(r.reply.size(), sizeof(oeConfigEntry));
        uint32_t idx = entry_in(r.reply).index;
        // Must be looked at before the result code, because the sentinel comes with an error code
        // and would fail the assertion meant for ordinary rows.
        if (idx == BOOTVAR_INDEX_SENTINEL) {
            EXPECT_EQ(r.rc, RESULT_BOOTVAR_INVALID_EP);
            break;
        }
        ASSERT_EQ(r.rc, 0);
        // Indexes must rise strictly. Without that a walk could circle between rows.
        ASSERT_GT(idx, at);
        seen.push_back(idx);
        at = idx;
    }
    EXPECT_EQ(seen, (std::vector<uint32_t>{22, 23, 30}));
}

// Two managers set the two lists of one row at the same moment, many times:
// each list ends with its own manager's last value.
TEST_F(ServiceTest, TwoClientsSettingTheTwoListsOfARowBothWin) {
    start();
    constexpr int kRounds = 150;
    // The pipe is the starting gate. Nothing is ever written to it; both children block in read
    // until the last write end is closed, and then start together.
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t kids[2];
    for (int k = 0; k < 2; k++) {
        kids[k] = fork();
        ASSERT_GE(kids[k], 0);
        if (kids[k] == 0) {
            char b;
            // The child has to give up its inherited copy of the write end. As long as it held
            // one, its own read would never see the end of the pipe.
            close(go[1]);
            if (read(go[0], &b, 1) != 0) _exit(3);  // wait for the start (pipe closed)
            // Each sends the whole row as the module does, with a stale copy
            // of the other list: the service must take only its own list.
            for (int i = 0; i < kRounds; i++) {
                // The round is part of the value, so the final lists show whether the last update
                // of each manager is the one that stayed: sys-149.bin and kick-149.bin after 150
                // rounds.
                std::string v = (k == 0 ? "sys-" : "kick-") + std::to_string(i) + ".bin";
                Bytes req = k == 0 ? set_request(23, v, "stale-kick", "system")
                                   : set_request(23, "stale-sys", v, "kickstart");
                if (transact(RQX_OPC_BOOTVAR_CONFIG, SET_REQ, req, false, 10, k ? "mgr-b" : "mgr-a")
                        .rc != 0)
                    _exit(1);
            }
            // The children leave with _exit, so they do not run the test framework's cleanup or
            // flush output buffers copied from the parent. The exit code tells the parent how it
            // went: 0 done, 1 a set was refused, 3 the gate failed.
            _exit(0);
        }
    }
    close(go[0]);
    // Closing the parent's write end opens the gate, so it has to come after both forks.
    close(go[1]);
    ASSERT_NO_FATAL_FAILURE(expect_workers_succeed(kids));
    EXPECT_EQ(system_list(23), "sys-" + std::to_string(kRounds - 1) + ".bin");
    EXPECT_EQ(kickstart_list(23), "kick-" + std::to_string(kRounds - 1) + ".bin");
    Result r = transact(RQX_OPC_BOOTVAR_CONFIG, GET_REQ, entry_request(23));
    ASSERT_EQ(r.reply.size(), sizeof(oeConfigEntry));
    // Each accepted set raises the row's revision by one, whichever list it names. Two managers
    // with 150 rounds each give exactly 300; a smaller number would mean that one update overwrote
    // another unnoticed.
    EXPECT_EQ(row_revision(entry_in(r.reply)), uint32_t(2 * kRounds));
}

TEST_F(ServiceTest, AcknowledgedUpdatesSurviveKill9) {
    start();
    // The sets go out one after another, each acknowledged before the next, so the last value, the
    // revision and the history id can all be predicted from this count.
    constexpr int kSets = 40;
    for (int i = 0; i < kSets; i++) {
        std::string v = "durable-" + std::to_string(i);
        ASSERT_EQ(transact(RQX_OPC_BOOTVAR_CONFIG, SET_REQ, set_request(22, v, "", "system"), false)
                      .rc,
                  0);
    }
    // Kill the moment the last acknowledgment is in: nothing may be lost.
    int st = daemon->stop(SIGKILL);
    // Makes sure the process really died from the signal. A normal exit would have had the chance
    // to write things out and would prove nothing here.
    ASSERT_TRUE(WIFSIGNALED(st)) << st;
    // A plain start, not start_fresh: the new process must find the state directory as the killed
    // one left it.
    start();
    EXPECT_EQ(system_list(22), "durable-" + std::to_string(kSets - 1));
    Result r = transact(RQX_OPC_BOOTVAR_CONFIG, GET_REQ, entry_request(22));
    ASSERT_EQ(r.reply.size(), sizeof(oeConfigEntry));
    // Forty sets on a row that began at revision 0 give 40, so no set was lost and none was
    // applied twice during recovery.
    EXPECT_EQ(row_revision(entry_in(r.reply)), uint32_t(kSets));
    Result h = transact(RQX_OPC_BOOTVAR_HISTORY, GETNEXT_REQ, history_request(0, 1));
    ASSERT_EQ(h.rc, 0);
    ASSERT_EQ(h.reply.size(), 4 + sizeof(bootvarHistoryRecord));
    const std::vector<bootvarHistoryRecord> newest = history_records(h.reply.data(),
                                                                     h.reply.size());
    ASSERT_EQ(newest.size(), 1u);
    // The log must agree with the row. Each set adds one entry, so after 40 sets the newest entry
    // has id 40.
    EXPECT_EQ(newest[0].id, uint32_t(kSets));  // id of the newest entry
}

TEST_F(ServiceTest, DownOrStoppedServiceGivesTheClientsOwnResults) {
    // Down: nothing listens.
    uint64_t t0 = mono_ms();
    EXPECT_EQ(transact(RQX_OPC_BOOTVAR_CONFIG, GET_REQ, entry_request(22), true, 2).rc,
              RESULT_MSG_UNREACHABLE);
    // The limit handed to transact was two seconds. An answer within one shows that a missing
    // service is reported at once and not after waiting out the limit.
    EXPECT_LT(mono_ms() - t0, 1000u);

    start();
    EXPECT_EQ(transact(RQX_OPC_BOOTVAR_CONFIG, GET_REQ, entry_request(22)).rc, 0);

    // Stopped: the connection is there, the answer never comes.
    ASSERT_EQ(kill(daemon->pid(), SIGSTOP), 0);
    t0 = mono_ms();
    Result r = transact(RQX_OPC_BOOTVAR_CONFIG, GET_REQ, entry_request(22), true, 1);
    uint64_t took = mono_ms() - t0;
    // These checks are EXPECT and not ASSERT, so that the SIGCONT below is reached even when one
    // fails and the service is not left suspended.
    EXPECT_EQ(r.rc, RESULT_MSG_TIMEOUT);
    EXPECT_FALSE(r.has_buffer);
    // The window around the one-second limit: a little under it for clock rounding, and well over
    // it for a loaded machine.
    EXPECT_GE(took, 900u);
    EXPECT_LT(took, 2500u);
    ASSERT_EQ(kill(daemon->pid(), SIGCONT), 0);
    // Back: the late reply to the timed-out request is never taken for this one.
    Result again = transact(RQX_OPC_BOOTVAR_CONFIG, GET_REQ, entry_request(23));
    EXPECT_EQ(again.rc, 0);
    ASSERT_EQ(again.reply.size(), sizeof(oeConfigEntry));
    // The timed-out request asked for row 22 and this one for row 23, so a late reply handed to
    // the wrong request would show as index 22.
    EXPECT_EQ(entry_in(again.reply).index, 23u);

    // Restarted: the client reconnects by itself.
    ASSERT_TRUE(WIFEXITED(daemon->stop()));
    // The client may still hold a connection from before the stop. It must notice that this is
    // dead and report the service as unreachable, not time out.
    EXPECT_EQ(transact(RQX_OPC_BOOTVAR_CONFIG, GET_REQ, entry_request(22), true, 2).rc,
              RESULT_MSG_UNREACHABLE);
    start();
    EXPECT_EQ(transact(RQX_OPC_BOOTVAR_CONFIG, GET_REQ, entry_request(22)).rc, 0);
}

// Runs fn in a child as uid/gid; the child's exit code is fn's result.
int as_user(uid_t uid, gid_t gid, int (*fn)(), std::vector<gid_t> groups = {}) {
    pid_t kid = fork();
    if (kid < 0) return -1;
    if (kid == 0) {
        // The order matters: once setuid has given up root, the process may no longer change its
        // groups. The setgroups call is needed for an empty list too, since the child would
        // otherwise keep root's supplementary groups and might be let in by one of them.
        if (setgroups(groups.size(), groups.data()) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
            _exit(100);
        _exit(fn());
    }
    int st = -1;
    waitpid(kid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// An exit status keeps only eight bits, so the result code cannot travel out of the child as it
// is. It is folded into 0 for served, 1 for denied and 2 for everything else, which keeps a
// timeout from passing as a refusal.
int get_row_22() {
    int32_t rc = transact(RQX_OPC_BOOTVAR_CONFIG, GET_REQ, entry_request(22), true, 3).rc;
    if (rc == 0) return 0;
    if (rc == RESULT_MSG_DENIED) return 1;
    return 2;
}

TEST_F(ServiceTest, PeerOfAUserNotAllowedIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    const struct passwd *pw = getpwnam("nobody");
    if (!pw) GTEST_SKIP() << "no user nobody on this machine";
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    const gid_t other = 4242;  // a group the peer is given as a supplementary one
    // The cases cover each way in: by user name, by primary group and by supplementary group. The
    // last one allows a group the peer does not belong to, so it shows that naming some group does
    // not let everybody in.
    struct Case {
        std::vector<std::string> args;
        std::vector<gid_t> groups;  // the peer's supplementary groups
        bool allowed;
    };
    const Case cases[] = {
        {{}, {}, false},
        {{"--allow-users", "root,nobody"}, {}, true},
        {{"--allow-group", std::to_string(gid)}, {}, true},  // its primary group
        {{"--allow-group", std::to_string(other)}, {gid, other}, true},
        {{"--allow-group", std::to_string(other)}, {}, false},
    };
    for (const Case &c : cases) {
        const bool allowed = c.allowed;
        SCOPED_TRACE((c.args.empty() ? std::string("defaults") : c.args[0] + " " + c.args[1]) +
                     ", " + std::to_string(c.groups.size()) + " supplementary group(s)");
        start({}, c.args);
        // Let the socket's group in, so that only the service's own check
        // can refuse the peer.
        ASSERT_EQ(chown(g_sock.c_str(), uid_t(-1), gid), 0);
        EXPECT_EQ(as_user(uid, gid, get_row_22, c.groups), allowed ? 0 : 1);
        // Checked after each attempt from the test's own process, whose user is served under all
        // of these options.
        EXPECT_EQ(get_row_22(), 0);  // the service goes on serving its own user
        if (!allowed) {
            EXPECT_NE(log().find("refused a client of uid " + std::to_string(uid)),
                      std::string::npos);
        }
        // The options are read at start, so the service has to stop before the next case can start
        // it with others.
        daemon->stop();
    }
}

TEST_F(ServiceTest, MalformedFramesAreAnsweredWithoutHarm) {
    // Shortens the time the service waits for the rest of a frame, so that the two incomplete
    // frames below are given up after 300 ms.
    start({"BOOTVAR_FRAME_TIMEOUT_MS=300"});
    // A frame that would be served as it stands. Each damaged one is a copy with a single field
    // changed or its end cut off, so the answer can be put down to that one defect. Its sequence
    // number 9 is what the error replies must echo.
    Bytes good = raw_frame(9, RQX_OPC_BOOTVAR_CONFIG, GET_REQ, entry_request(22));
    // Overwrites the 32-bit field at byte offset at in a copy of the good frame; with16 does the
    // same for 16-bit fields. The offsets in the table depend on the header layout and must follow
    // it if it changes.
    auto with32 = [&](size_t at, uint32_t v) {
        Bytes b = good;
        msgframe::put32(b.data() + at, v);
        return b;
    };
    auto with16 = [&](size_t at, uint16_t v) {
        Bytes b = good;
        msgframe::put16(b.data() + at, v);
        return b;
    };
    Bytes garbage(1000);
    // A fixed pattern (3, 10, 17 and so on, modulo 256) rather than random bytes, so a failure can
    // be repeated.
    for (size_t i = 0; i < garbage.size(); i++) garbage[i] = uint8_t(i * 7 + 3);
    // Offset 8 is where the sequence number sits. Writing 9 there lets the garbage case share the
    // check of the echoed number with the others.
    msgframe::put32(garbage.data() + 8, 9);
    struct Case {
        const char *what;
        Bytes bytes;
        // False for the two frames cut short: the service is still waiting for bytes and has no
        // complete request to answer, so it hangs up without a word when the time is over.
        bool error_reply;  // BAD_REQUEST echoing seq 9, then closed
        bool closed;       // the service hangs up (within the frame timeout)
    } cases[] = {
        {"bad magic", with32(0, 0x12345678), true, true},
        {"bad version", with16(4, 7), true, true},
        {"bad header length", with16(6, 100), true, true},
        {"payload over a frame", with32(36, MSG_MAX_PAYLOAD + 1), true, true},
        {"payload length all ones", with32(36, 0xFFFFFFFFu), true, true},
        {"garbage", garbage, true, true},
        {"half a header", Bytes(good.begin(), good.begin() + 50), false, true},
        {"header without its payload", Bytes(good.begin(), good.begin() + 200), false, true},
    };
    for (const Case &c : cases) {
        int fd = connect_unix(g_sock);
        ASSERT_GE(fd, 0) << c.what;
        ASSERT_TRUE(send_all(fd, c.bytes)) << c.what;
        if (c.error_reply) {
            RawReply r = read_reply(fd);
            ASSERT_TRUE(r.ok) << c.what;
            EXPECT_EQ(r.hdr.seq, 9u) << c.what;
            EXPECT_EQ(r.hdr.result, RESULT_BOOTVAR_BAD_REQUEST) << c.what;
            EXPECT_EQ(r.hdr.payload_len, 0u) << c.what;
        }
        // Three seconds is ten times the frame timeout set above, so a slow machine does not fail
        // the test, while a connection kept open does.
        EXPECT_TRUE(closed_within(fd, 3000)) << c.what;
        close(fd);
    }
    // A well-framed request with the wrong payload is refused, and the
    // connection goes on serving.
    int fd = connect_unix(g_sock);
    ASSERT_GE(fd, 0);
    // Here the header is right and only the payload has an impossible size. The service knows
    // where the frame ends, so it can answer and stay in step with the stream, which is why this
    // connection is not closed.
    ASSERT_TRUE(send_all(fd, raw_frame(1, RQX_OPC_BOOTVAR_CONFIG, SET_REQ, Bytes(17))));
    RawReply bad = read_reply(fd);
    ASSERT_TRUE(bad.ok);
    EXPECT_EQ(bad.hdr.result, RESULT_BOOTVAR_BAD_REQUEST);
    ASSERT_TRUE(send_all(fd, raw_frame(2, RQX_OPC_BOOTVAR_CONFIG, GET_REQ, entry_request(22))));
    RawReply ok = read_reply(fd);
    ASSERT_TRUE(ok.ok);
    // The number of the second request, so this is not a repeat of the reply to the refused one.
    EXPECT_EQ(ok.hdr.seq, 2u);
    EXPECT_EQ(ok.payload, entry_reply(22, kSys22, kKick, kTakesKickstart, 0));
    // Without the reply flag the result comes alone.
    ASSERT_TRUE(send_all(fd, raw_frame(3, RQX_OPC_BOOTVAR_CONFIG, GET_REQ, entry_request(22), 0)));
    RawReply bare = read_reply(fd);
    ASSERT_TRUE(bare.ok);
    EXPECT_EQ(bare.hdr.result, 0);
    EXPECT_EQ(bare.hdr.payload_len, 0u);
    close(fd);
    EXPECT_EQ(transact(RQX_OPC_BOOTVAR_CONFIG, GET_REQ, entry_request(22)).rc, 0);
    EXPECT_EQ(daemon->stop(), 0);  // exited normally, status 0
}

// A client that sends half a frame, or floods requests and never reads its
// replies, does not hold up anybody else.
TEST_F(ServiceTest, StuckAndGreedyClientsDoNotStallOthers) {
    start();
    int stuck = connect_unix(g_sock);
    ASSERT_GE(stuck, 0);
    Bytes half = raw_frame(1, RQX_OPC_BOOTVAR_CONFIG, GET_REQ, entry_request(22));
    // Sixty bytes are less than the frame, so the service is left waiting for the rest while the
    // checks below run. This client stays connected until the end of the test.
    half.resize(60);
    ASSERT_TRUE(send_all(stuck, half));

    int greedy = connect_unix(g_sock);
    ASSERT_GE(greedy, 0);
    int flags = fcntl(greedy, F_GETFL);
    // With a blocking socket the flood would hang in send once the buffers are full, since this
    // client never reads. Non-blocking, send fails instead and the loop ends.
    fcntl(greedy, F_SETFL, flags | O_NONBLOCK);
    Bytes one = raw_frame(5, RQX_OPC_BOOTVAR_CONFIG, GETNEXT_REQ, entry_request(0));
    size_t sent = 0;
    for (int i = 0; i < 2000; i++) {
        // The service may have dropped the connection by now. MSG_NOSIGNAL turns that into an
        // error return, where SIGPIPE would end the whole test program.
        ssize_t n = send(greedy, one.data(), one.size(), MSG_NOSIGNAL);
        if (n != ssize_t(one.size())) break;  // its buffers are full, or the service dropped it
        sent++;
    }
    // The service drops a client with more than two replies unread, so a
    // flood may end after three frames or after its buffers filled.
    EXPECT_GT(sent, 2u);

    // Both bad clients are still connected. Twenty quick requests in a row, each well below its
    // limit of two seconds, show that the service does not wait for either of them between serving
    // others.
    for (int i = 0; i < 20; i++) {
        uint64_t t0 = mono_ms();
        Result r = transact(RQX_OPC_BOOTVAR_CONFIG, GET_REQ, entry_request(23), true, 2);
        EXPECT_EQ(r.rc, 0);
        EXPECT_LT(mono_ms() - t0, 200u);
    }
    close(stuck);
    close(greedy);
}

TEST_F(ServiceTest, SigtermFinishesTheRequestUnderWayAndClosesCleanly) {
    // Holds each request for 400 ms inside the service, which leaves time to send the signal while
    // one is being worked on.
    start({"BOOTVAR_TEST_DELAY_MS=400"});
    int fd = connect_unix(g_sock);
    ASSERT_GE(fd, 0);
    // Sent as a raw frame because transact would not return before the reply, and the signal has
    // to fall between the two.
    ASSERT_TRUE(send_all(fd, raw_frame(4, RQX_OPC_BOOTVAR_CONFIG, SET_REQ,
                                       set_request(22, "last.bin", "", "system"))));
    usleep(100 * 1000);  // the service is inside the delay now
    // About 100 ms into a delay of 400 ms: the request has been taken up but not yet answered.
    ASSERT_EQ(kill(daemon->pid(), SIGTERM), 0);
    RawReply r = read_reply(fd, 3000);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.hdr.seq, 4u);
    // The client must be told that its change went through, although the service was already asked
    // to stop.
    EXPECT_EQ(r.hdr.result, 0);
    close(fd);
    int st = daemon->stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    struct stat sb;
    EXPECT_NE(lstat(g_sock.c_str(), &sb), 0);  // socket removed
    // A clean close checkpoints the log into the store.
    EXPECT_NE(stat((daemon->state_dir() + "/bootvar.db-wal").c_str(), &sb), 0);
    EXPECT_NE(log().find("bootvard: stopped"), std::string::npos);
    start();
    // Read from a new process, so the change that was acknowledged during shutdown had really
    // reached the store.
    EXPECT_EQ(system_list(22), "last.bin");
}

TEST_F(ServiceTest, FilesAreOwnerOnlyAndTheSocketOwnerAndGroup) {
    start();
    struct Case {
        std::string path;
        mode_t mode;
    } cases[] = {
        {daemon->state_dir(), 0700},
        {daemon->state_dir() + "/bootvar.db", 0600},
        {g_sock, 0660},
    };
    for (const Case &c : cases) {
        struct stat sb;
        ASSERT_EQ(stat(c.path.c_str(), &sb), 0) << c.path;
        // The mask drops the file type bits of st_mode and keeps the permission bits along with
        // setuid, setgid and sticky, so an extra one of those fails the comparison too.
        EXPECT_EQ(sb.st_mode & 07777, c.mode) << c.path;
    }
}

TEST_F(ServiceTest, StartupRefusals) {
    // Another service on the socket.
    start();
    // It has a state directory of its own, so the occupied socket is the only thing that can make
    // it refuse.
    Daemon second(BOOTVARD_PATH, state.file("other"), g_sock);
    int st = second.run_to_exit({});
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
    // Frees the socket for the runs below and closes the store before the sqlite3 command changes
    // it.
    daemon->stop();

    // A store from a newer bootvard is left alone.
    const std::string newer = std::to_string(bootvard::kSchemaVersion + 1);
    // The stored schema version is SQLite's user_version, changed here with the sqlite3 command
    // line tool, which must be installed where the tests run.
    std::string cmd = "sqlite3 '" + daemon->state_dir() +
                      "/bootvar.db' 'PRAGMA user_version=" + newer + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    st = daemon->run_to_exit({});
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
    // The exit status 1 is shared with other refusals, so the log has to name the version to show
    // that this was the reason.
    EXPECT_NE(log().find("schema version " + newer), std::string::npos) << log();

    // A user that does not exist is a usage error.
    Daemon third(BOOTVARD_PATH, state.file("third"), g_sock);
    // The socket is free by now and the state directory is new, so only the option can be at
    // fault. Status 2 sets a wrong command line apart from status 1, a service that could not
    // start.
    st = third.run_to_exit({"--allow-users", "no-such-user-here"});
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 2) << st;
    // So is a group that does not exist.
    Daemon fourth(BOOTVARD_PATH, state.file("fourth"), g_sock);
    st = fourth.run_to_exit({"--allow-group", "no-such-group-here"});
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 2) << st;
}

// ---- the CLI against the real service ----

struct CliRun {
    // -1 when the command could not be started or was ended by a signal, which no expected status
    // in these tests matches.
    int status;
    std::string out, err;
};

// Runs a shell command; its exit status, standard output and standard error,
// each apart.
CliRun shell(const std::string &cmd) {
    CliRun r{-1, "", ""};
    TempDir tmp;
    const std::string err = tmp.file("stderr");
    // popen hands back standard output only, so standard error goes to a temporary file. The
    // redirection is put at the very end and so applies to the last command of a pipeline.
    FILE *p = popen((cmd + " 2>'" + err + "'").c_str(), "r");
    if (!p) return r;
    // Standard output is read to its end before pclose, so a command with much output does not
    // block on a full pipe while being waited for.
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    // Opened after pclose, when the command has ended and its error output is complete.
    std::ifstream f(err);
    r.err.assign(std::istreambuf_iterator<char>(f), {});
    return r;
}

// Runs the CLI against the test's service, input (printf escapes) on its
// standard input.
CliRun cli(const std::string &args, const std::string &input = "") {
    std::string cmd = "{ " + std::string(BOOTVARCTL_PATH) + " --socket '" + g_sock + "' " + args +
                      "; }";
    // The input is the format string of printf between single quotes. That turns \t and \n into
    // tabs and line ends, but a percent sign or a single quote in a test's input would break the
    // command.
    if (!input.empty()) cmd = "printf '" + input + "' | " + cmd;
    return shell(cmd);
}

enum Stream { OUT, ERR };

struct CliStep {
    std::string args, input;
    // The exact status the CLI must end with: 0 for success, 1 when the request could not be
    // carried out, 2 for a wrong command line or a malformed import file.
    int status;
};

// Each case on a fresh store: the commands it needs first (each must end
// with its status), then the one checked, with a piece of the stream it
// writes to.
TEST_F(ServiceTest, CliCommandsAndTheirExitCodes) {
    const CliStep set22{"set 22 kickstart k9.bin", "", 0};
    const CliStep add7{"add 7 --system s7.bin --kickstart k7.bin", "", 0};
    const CliStep import40{"import", "40\\ts40.bin\\tk40.bin\\n41\\ts41.bin\\n", 0};
    const CliStep remove41{"remove 41", "", 0};
    // The first line is a good row and the second is not. A following "show 42" then tells whether
    // the file was checked as a whole before anything was added.
    const CliStep bad_import{"import", "42\\ts42.bin\\nnot-a-row\\n", 2};
    // Here the file is well formed, but row 40 exists already when import40 has run. Row 43 comes
    // after it and must not appear either, and the status is 1 because the store refuses it, not
    // the file format.
    const CliStep again40{"import", "40\\tagain.bin\\n43\\ts43.bin\\n", 1};
    struct Case {
        std::vector<CliStep> before;
        CliStep run;
        Stream stream;
        // A piece that must occur somewhere in the chosen stream, so the rest of the output, such
        // as table layout or times, may change without touching the test.
        std::string expect;
    } cases[] = {
        {{}, {"list", "", 0}, OUT, "bootflash:/system-7.3.1.bin,bootflash:/system-7.2.4.bin"},
        {{},
         {"--json show 30", "", 0},
         OUT,
         "{\"index\":30,\"takesKickstart\":false,\"revision\":0,\"system\":\"bootflash:/"
         "linecard-7.3.1.bin\",\"kickstart\":\"\"}"},
        {{}, set22, OUT, "row 22: kickstart list set"},
        {{set22},
         {"--json show 22", "", 0},
         OUT,
         "\"revision\":1,\"system\":\"bootflash:/system-7.3.1.bin\",\"kickstart\":\"k9.bin\""},
        {{}, {"set 30 kickstart k.bin", "", 1}, ERR, "row 30 takes no kickstart list"},
        {{}, {"set 99 system s.bin", "", 1}, ERR, "no configuration row 99"},
        {{}, {"set 22 boot s.bin", "", 2}, ERR, "\"system\" or \"kickstart\""},
        {{}, {"set 22 system " + std::string(256, 'x'), "", 2}, ERR, "at most 255 bytes"},
        {{}, {"show 0", "", 2}, ERR, "bad index"},
        {{}, {"show 4294967295", "", 2}, ERR, "bad index"},
        {{}, {"show 12abc", "", 2}, ERR, "bad index"},
        {{}, add7, OUT, "row 7 added"},
        {{add7}, {"add 7", "", 1}, ERR, "exists already"},
        {{}, {"remove 8", "", 1}, ERR, "no configuration row 8"},
        {{},
         {"import", "40\\ts40.bin\\tk40.bin\\n# comment\\n\\n41\\ts41.bin\\n", 0},
         OUT,
         "2 rows added"},
        {{}, bad_import, ERR, "line 2"},
        {{bad_import},
         {"--json show 42", "", 1},
         ERR,
         "no configuration row 42"},  // the bad file added nothing
        {{import40}, again40, ERR, "row 40 exists already; nothing imported"},
        {{import40, again40},
         {"show 43", "", 1},
         ERR,
         "no configuration row 43"},  // all or nothing
        {{import40},
         {"--json list", "", 0},
         OUT,
         "{\"index\":41,\"takesKickstart\":false,\"revision\":0,\"system\":\"s41.bin\","
         "\"kickstart\":\"\"}"},
        {{import40}, remove41, OUT, "row 41 removed"},
        {{import40, remove41},
         {"--json history --limit 1", "", 0},
         OUT,
         "\"action\":\"remove\",\"list\":\"system\",\"old\":\"s41.bin\",\"new\":\"\""},
        {{set22},
         {"history --limit 100", "", 0},
         OUT,
         "\"bootflash:/kickstart-7.3.1.bin\" -> \"k9.bin\""},
        {{}, {"history --limit 0", "", 2}, ERR, "--limit"},
        {{}, {"--json processors", "", 0}, OUT, "{\"index\":22,"},
        {{}, {"frobnicate", "", 2}, ERR, "unknown command"},
        {{}, {"", "", 2}, ERR, "no command"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.run.args);
        start_fresh();
        bool ready = true;
        for (const CliStep &b : c.before) {
            CliRun r = cli(b.args, b.input);
            EXPECT_EQ(r.status, b.status) << "before: " << b.args << "\n" << r.out << r.err;
            // Compared with the step's own status, not with 0, since bad_import and again40 are
            // preparations that have to fail.
            ready = ready && r.status == b.status;
        }
        if (!ready) continue;
        CliRun r = cli(c.run.args, c.run.input);
        EXPECT_EQ(r.status, c.run.status) << r.out << r.err;
        const std::string &got = c.stream == OUT ? r.out : r.err;
        EXPECT_NE(got.find(c.expect), std::string::npos) << "stdout:\n"
                                                         << r.out << "stderr:\n"
                                                         << r.err;
        // Results go to standard output, complaints to standard error.
        if (c.run.status == 0) {
            EXPECT_EQ(r.err, "");
        } else if (c.stream == ERR) {
            EXPECT_EQ(r.out, "");
        }
    }
}

// More entries than one reply carries come back newest first, none twice,
// cut at the limit; judged against the log's own ids, not a count.
TEST_F(ServiceTest, CliHistoryPagesNewestFirst) {
    start();
    // Enough for three full replies and a partial one, so the CLI has to ask at least four times.
    // If a reply carried 8 entries, this would be 26 changes, the last reply having 2.
    constexpr unsigned kChanges = 3 * BOOTVAR_HISTORY_PER_REPLY + 2;
    for (unsigned i = 0; i < kChanges; i++)
        ASSERT_EQ(cli("set 22 system page-" + std::to_string(i) + ".bin").status, 0);
    // Picks the ids out of the JSON text without parsing it: each find stops at "id": with its
    // quotes, and the number begins five characters further on. The at++ moves off the match so
    // the next search does not find it again.
    auto ids_of = [](const std::string &json) {
        std::vector<long> ids;
        for (size_t at = 0; (at = json.find("\"id\":", at)) != std::string::npos; at++)
            ids.push_back(atol(json.c_str() + at + 5));
        return ids;
    };
    // The limit is far above the number of changes, so this run gives the whole log as the
    // reference for the limited runs below.
    CliRun all = cli("--json history --limit 100000");
    ASSERT_EQ(all.status, 0) << all.err;
    std::vector<long> every = ids_of(all.out);
    ASSERT_GE(every.size(), size_t(kChanges));
    // Strictly falling ids prove both the order and that no entry was repeated where one reply
    // ends and the next begins.
    for (size_t i = 1; i < every.size(); i++) EXPECT_GT(every[i - 1], every[i]) << all.out;
    EXPECT_NE(all.out.find("page-" + std::to_string(kChanges - 1) + ".bin"), std::string::npos);
    // The limits sit where paging can go wrong: a single entry, exactly one full reply, one entry
    // more, just under the number of changes, and more than the log holds.
    for (size_t limit :
         {size_t(1), size_t(BOOTVAR_HISTORY_PER_REPLY), size_t(BOOTVAR_HISTORY_PER_REPLY + 1),
          size_t(kChanges - 1), every.size() + 10}) {
        SCOPED_TRACE(limit);
        CliRun h = cli("--json history --limit " + std::to_string(limit));
        EXPECT_EQ(h.status, 0) << h.err;
        // A limited run must return the first entries of the full one. The min keeps the range
        // inside the vector for the last limit, which is ten above its size.
        std::vector<long> want(every.begin(), every.begin() + long(std::min(limit, every.size())));
        EXPECT_EQ(ids_of(h.out), want) << h.out;
    }
}

TEST_F(ServiceTest, CliSaysWhenTheServiceIsDown) {
    start();
    // Shows first that the command works, so its failure after the stop can only come from the
    // missing service.
    ASSERT_EQ(cli("list").status, 0);
    daemon->stop();
    CliRun down = cli("list");
    EXPECT_EQ(down.status, 1);
    EXPECT_NE(down.err.find("unreachable"), std::string::npos) << down.err;
    EXPECT_EQ(down.out, "");
}

// The trace facility's own records, both generations of its file, read
// back by the CLI.
TEST_F(ServiceTest, CliShowsTheTraceHistoryOfTheFacility) {
    // The records are written by this process through the trace facility and read by the CLI as a
    // separate process; this file is all they share.
    const std::string file = state.file("trace-history");
    setenv("BOOTVAR_TRACE_FILE", file.c_str(), 1);  // read once, at the first trace call
    setenv("BOOTVAR_TRACE_MAX_BYTES", "150", 1);    // two lines per generation
    setenv("BOOTVAR_TRACE_HISTORY_LEVEL", "101", 1);
    // Four records at two lines per generation leave "first" and "second" in the rotated file and
    // the other two in the current one. The control byte and the tab are there to be escaped,
    // since the file separates its fields by tabs.
    const char *texts[] = {"first", "second\x01", "third\tx", "fourth"};
    for (const char *t : texts) {
        traceHistoryRecord rec{};
        rec.level = 101;
        snprintf(rec.text, sizeof rec.text, "%s", t);
        // The length covers the four bytes of the level, the text and its closing zero: 4 + 5 + 1
        // = 10 for "first".
        trace_history_add(0x00730000u, uint32_t(4 + strlen(t) + 1), &rec);
    }
    struct stat sb;
    ASSERT_EQ(stat((file + ".1").c_str(), &sb), 0) << "the facility did not rotate its file";
    const std::string ctl = "BOOTVAR_TRACE_FILE='" + file + "' " + BOOTVARCTL_PATH;

    // The newest three of four records need both generations: "second" comes from the rotated
    // file, and "first" is the one left out.
    CliRun table = shell(ctl + " trace --limit 3");
    ASSERT_EQ(table.status, 0);
    EXPECT_EQ(table.out.find("first"), std::string::npos) << table.out;
    // Records are shown oldest first, the other way round than the change history. The control
    // characters must appear as visible escapes, not as raw bytes sent to the terminal.
    size_t a = table.out.find("second\\x01"), b = table.out.find("third\\tx"),
           c = table.out.find("fourth");
    EXPECT_TRUE(a != std::string::npos && b != std::string::npos && c != std::string::npos &&
                a < b && b < c)
        << table.out;
    // The records were added with the number 0x00730000; the output shows the module by name.
    EXPECT_NE(table.out.find("bootvarsnmp"), std::string::npos) << table.out;

    CliRun json = shell(ctl + " --json trace --limit 3");
    ASSERT_EQ(json.status, 0);
    // The closing bracket is part of the expected text, so "fourth" must be the last element of
    // the array.
    EXPECT_NE(json.out.find("\"level\":101,\"module\":\"bootvarsnmp\",\"text\":\"fourth\"}]"),
              std::string::npos)
        << json.out;
    EXPECT_NE(json.out.find("\"text\":\"second\\u0001\""), std::string::npos) << json.out;
    EXPECT_NE(json.out.find("\"text\":\"third\\tx\""), std::string::npos) << json.out;

    CliRun none = shell("BOOTVAR_TRACE_FILE='" + state.file("absent") + "' " + BOOTVARCTL_PATH +
                        " trace");
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("no trace history"), std::string::npos) << none.err;

    // A history in a folder anyone may write is not shown as the facility's.
    const std::string open_dir = state.file("open");
    ASSERT_EQ(mkdir(open_dir.c_str(), 0700), 0);
    // The mode given to mkdir is reduced by the umask, so the folder is opened to everyone in a
    // separate step.
    ASSERT_EQ(chmod(open_dir.c_str(), 0777), 0);
    {
        // The line has the form of a real record. If the CLI read the file at all it would print
        // it, so its absence from the output is due to the folder and not to a parse error.
        std::ofstream forged(open_dir + "/h");
        forged << "2099-01-01T00:00:00Z\t0x00730000\t101\tbootvarsnmp\tforged\n";
    }
    CliRun refused = shell("BOOTVAR_TRACE_FILE='" + open_dir + "/h' " + BOOTVARCTL_PATH + " trace");
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("trace: not reading " + open_dir + "/h: " + open_dir +
                               " is owned by uid"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(refused.out.find("forged"), std::string::npos) << refused.out;
}

}  // namespace

int main(int argc, char **argv) {
    // Reachable by other users, so that only the service's own check refuses.
    return service_test_main(argc, argv, 0755);
}
