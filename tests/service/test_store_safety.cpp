// The store under bad luck and misuse, through a real bootvard: what it
// refuses at start, its checkpoints, a store removed under it, failed
// syncs and writes, a lock held elsewhere, backups, imports that are all or
// nothing, and the ';' that no kickstart list may hold.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>

#include "daemon.h"
#include "platform/msg_service.h"
#include "platform/result_codes.h"

using namespace bvtest;

namespace {

const uid_t kNobody = 65534;

// The bytes of a regular file; "" for anything else.
std::string slurp(const std::string &path) {
    struct stat sb;
    if (stat(path.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) return "";
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

void spit(const std::string &path, const std::string &data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << data;
}

off_t file_size(const std::string &path) {
    struct stat sb;
    return stat(path.c_str(), &sb) == 0 ? sb.st_size : -1;
}

// Runs a client (the CLI) to its end with stdin from in_fd (-1: /dev/null),
// standard output and error to out_path; the service itself starts through
// Daemon. The wait status, or -1 when it did not end within wait_ms (then
// killed).
int run(const std::vector<std::string> &argv, const std::string &out_path, int in_fd = -1,
        const std::vector<std::string> &env = {}, int wait_ms = 20000,
        const std::function<void(pid_t)> &meanwhile = nullptr) {
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        int in = in_fd >= 0 ? in_fd : open("/dev/null", O_RDONLY);
        if (out < 0 || in < 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        for (const std::string &e : env) putenv(const_cast<char *>(e.c_str()));
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    if (meanwhile) meanwhile(pid);
    for (uint64_t end = mono_ms() + wait_ms; mono_ms() < end;) {
        int st;
        if (waitpid(pid, &st, WNOHANG) == pid) return st;
        usleep(2000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

bool exited_with(int st, int code) { return st >= 0 && WIFEXITED(st) && WEXITSTATUS(st) == code; }

// The first column of the first row of sql in a raw SQLite file; "<error: ...>"
// when it fails.
std::string sql1(const std::string &path, const std::string &sql,
                 int flags = SQLITE_OPEN_READONLY) {
    sqlite3 *db = nullptr;
    std::string answer;
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        answer = std::string("<error: ") + sqlite3_errmsg(db) + ">";
        sqlite3_close(db);
        return answer;
    }
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        answer = std::string("<error: ") + sqlite3_errmsg(db) + ">";
    } else if (sqlite3_step(st) == SQLITE_ROW) {
        const unsigned char *t = sqlite3_column_text(st, 0);
        answer = t ? reinterpret_cast<const char *>(t) : "";
    } else {
        answer = "<no row>";
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return answer;
}

// One connection to the service, for requests that belong together.
class Conn {
public:
    explicit Conn(const std::string &sock) : fd_(connect_unix(sock)) {}
    ~Conn() { close_now(); }
    bool ok() const { return fd_ >= 0; }
    void close_now() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // The result; -1 when no reply came within ms.
    int32_t call(uint32_t opcode, uint32_t type, const Bytes &payload, Bytes *reply = nullptr,
                 int ms = 5000) {
        if (fd_ < 0 || !send_all(fd_, raw_frame(++seq_, opcode, type, payload))) return -1;
        RawReply r = read_reply(fd_, ms);
        if (!r.ok || r.hdr.seq != seq_) return -1;
        if (reply) *reply = r.payload;
        return r.hdr.result;
    }

private:
    int fd_;
    uint32_t seq_ = 0;
};

// A bootvard of its own: state directory, socket and log in a temporary
// directory that uid nobody may enter too.
class Service {
public:
    Service()
        : dir_(tmp_.file("state")), sock_(tmp_.file("bootvard.sock")),
          log_(tmp_.file("bootvard.log")), d_(BOOTVARD_PATH, dir_, sock_) {
        chmod(tmp_.path().c_str(), 0755);
        mkdir(dir_.c_str(), 0700);
        d_.log_to(log_);
    }
    bool start(const std::vector<std::string> &env = {}) { return d_.start(env, {}); }
    int stop(int sig = SIGTERM) { return d_.stop(sig); }
    void kill9() { d_.kill_now(); }
    pid_t pid() const { return d_.pid(); }
    // Runs the service to its exit (a refusal at start), as uid if given.
    int run_to_exit(uid_t uid = uid_t(-1)) {
        d_.run_as(uid);
        int st = d_.run_to_exit({}, 15000);
        d_.run_as(uid_t(-1));
        return st;
    }
    int32_t call(uint32_t opcode, uint32_t type, const Bytes &payload, Bytes *reply = nullptr) {
        Conn c(sock_);
        return c.call(opcode, type, payload, reply);
    }
    int32_t set(uint32_t index, const std::string &list, const std::string &value) {
        return call(RQX_OPC_BOOTVAR_CONFIG, SET_REQ,
                    set_request(index, list == "system" ? value : "",
                                list == "kickstart" ? value : "", list));
    }
    // The system (or kickstart) list of a row, "<none>" without one.
    std::string list(uint32_t index, bool kickstart = false) {
        Bytes r;
        if (call(RQX_OPC_BOOTVAR_CONFIG, GET_REQ, entry_request(index), &r) != 0 ||
            r.size() != sizeof(oeConfigEntry))
            return "<none>";
        const oeConfigEntry e = entry_in(r);
        return kickstart ? text_of(e.kickstart) : text_of(e.bootimage);
    }
    // bootvarctl against this service; its wait status, output in *out.
    int ctl(const std::vector<std::string> &args, std::string *out, int in_fd = -1,
            const std::function<void(pid_t)> &meanwhile = nullptr,
            const std::vector<std::string> &prefix = {}) {
        std::vector<std::string> argv = prefix;
        for (const std::string &a : {std::string(BOOTVARCTL_PATH), std::string("--socket"), sock_,
                                     std::string("--state-dir"), dir_})
            argv.push_back(a);
        argv.insert(argv.end(), args.begin(), args.end());
        std::string path = tmp_.file("ctl.out");
        unlink(path.c_str());
        int st = run(argv, path, in_fd, {}, 20000, meanwhile);
        if (out) *out = slurp(path);
        return st;
    }
    int ctl_text(const std::vector<std::string> &args, const std::string &input, std::string *out,
                 const std::function<void(pid_t)> &meanwhile = nullptr) {
        std::string in_path = tmp_.file("ctl.in");
        spit(in_path, input);
        int fd = open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
        int st = ctl(args, out, fd, meanwhile);
        if (fd >= 0) close(fd);
        return st;
    }
    std::string log() const { return slurp(log_); }
    const std::string &dir() const { return dir_; }
    std::string db() const { return dir_ + "/bootvar.db"; }
    std::string file(const char *name) const { return tmp_.file(name); }

private:
    TempDir tmp_;
    std::string dir_, sock_, log_;
    Daemon d_;
};

// ---- refusals at start ----

// A store made by the service and stopped cleanly.
void make_store(Service &s) {
    ASSERT_TRUE(s.start()) << s.log();
    ASSERT_EQ(s.set(22, "system", "made-before"), 0);
    ASSERT_EQ(s.stop(), 0);
}

// SQLite's header page and nothing else: what bootvar.db was while every
// change still sat in its write-ahead log, copied without it.
void no_schema_fixture(const std::string &path) {
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    ASSERT_EQ(file_size(path), 4096);
    ASSERT_EQ(sql1(path, "PRAGMA user_version"), "0");
    ASSERT_EQ(sql1(path, "SELECT count(*) FROM sqlite_master"), "0");
}

// Overwrites the page of the config table's root with bytes no b-tree
// page has, keeping the header page intact.
void damage_config_page(const std::string &path) {
    std::string root = sql1(path, "SELECT rootpage FROM sqlite_master WHERE name = 'config'");
    ASSERT_EQ(root, "2");
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string junk(4096, '\x5a');
    ASSERT_EQ(pwrite(fd, junk.data(), junk.size(), 4096), 4096);
    close(fd);
}

// Another process that runs sql on the store and then holds on to it (and
// its locks) until killed; its pid, -1 when it could not.
pid_t hold_lock(const std::string &db, const char *sql) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        sqlite3 *h = nullptr;
        if (sqlite3_open(db.c_str(), &h) != SQLITE_OK ||
            sqlite3_exec(h, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
            _exit(1);
        if (write(ready[1], "k", 1) != 1) _exit(1);
        for (;;) pause();
    }
    close(ready[1]);
    char c = 0;
    bool ok = pid > 0 && read(ready[0], &c, 1) == 1;
    close(ready[0]);
    if (!ok && pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

TEST(StoreStart, RefusesWhatIsNotASoundWritableStore) {
    struct Case {
        const char *name;
        std::function<void(Service &)> setup;
        const char *reason;  // in the log line, with the file's name
        bool as_other_user;  // permissions bind only a user who is not root
    };
    pid_t holder = -1;
    const Case cases[] = {
        {"empty file", [](Service &s) { spit(s.db(), ""); }, "empty (0 bytes)", false},
        {"copy without its log", [](Service &s) { no_schema_fixture(s.db()); }, "has no schema",
         false},
        {"not SQLite", [](Service &s) { spit(s.db(), std::string(8192, 'x')); },
         "not an SQLite database", false},
        {"a directory", [](Service &s) { mkdir(s.db().c_str(), 0700); }, "not a regular file",
         false},
        {"damaged page",
         [](Service &s) {
             make_store(s);
             damage_config_page(s.db());
         },
         "damaged", false},
        {"locked by another process",
         [&holder](Service &s) {
             make_store(s);
             holder = hold_lock(s.db(), "BEGIN EXCLUSIVE");
             ASSERT_GT(holder, 0);
         },
         "locked by another process", false},
        {"held in exclusive locking mode",
         [&holder](Service &s) {
             make_store(s);
             holder = hold_lock(s.db(), "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; "
                                        "UPDATE config SET revision = revision WHERE idx = 22");
             ASSERT_GT(holder, 0);
         },
         "locked by another process", false},
        {"unreadable file",
         [](Service &s) {
             make_store(s);
             chmod(s.db().c_str(), 0200);
         },
         "cannot be read", true},
        {"read-only file",
         [](Service &s) {
             make_store(s);
             chmod(s.db().c_str(), 0400);
         },
         "read-only", true},
        {"read-only directory",
         [](Service &s) {
             make_store(s);
             chmod(s.dir().c_str(), 0500);
         },
         "is not writable", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Service s;
        uid_t as = uid_t(-1);
        if (c.as_other_user) {
            if (geteuid() != 0) {
                as = uid_t(-1);  // the test's own user is bound by the modes already
            } else {
                as = kNobody;
            }
        }
        c.setup(s);
        if (as != uid_t(-1)) {
            // The files become nobody's, as they would be a service user's.
            ASSERT_EQ(chown(s.dir().c_str(), as, as), 0);
            ASSERT_EQ(chown(s.db().c_str(), as, as), 0);
        }
        const std::string before = slurp(s.db());
        int st = s.run_to_exit(as);
        EXPECT_TRUE(exited_with(st, 1)) << st << "\n" << s.log();
        const std::string log = s.log();
        EXPECT_NE(log.find(s.db()), std::string::npos) << log;
        EXPECT_NE(log.find(c.reason), std::string::npos) << log;
        EXPECT_EQ(log.find("serving"), log.rfind("serving")) << "served after a refusal:\n" << log;
        // Refused means untouched: never re-seeded, never checkpointed.
        EXPECT_EQ(slurp(s.db()), before);
        if (holder > 0) {
            kill(holder, SIGKILL);
            waitpid(holder, nullptr, 0);
            holder = -1;
        }
        chmod(s.dir().c_str(), 0700);
    }
}

TEST(StoreStart, SeedsOnlyAStoreItCreates) {
    Service s;
    ASSERT_TRUE(s.start()) << s.log();
    EXPECT_NE(s.log().find("new store with the default rows"), std::string::npos) << s.log();
    EXPECT_EQ(s.list(30), "bootflash:/linecard-7.3.1.bin");
    Bytes r;
    ASSERT_EQ(s.call(RQX_OPC_BOOTVAR_CONFIG, BOOTVAR_REQ_REMOVE_ROW, u32_payload(30)), 0);
    ASSERT_EQ(s.stop(), 0);
    ASSERT_TRUE(s.start()) << s.log();
    // A second start finds the store and keeps it as it is.
    EXPECT_EQ(s.log().find("new store"), s.log().rfind("new store")) << s.log();
    EXPECT_EQ(s.list(30), "<none>");
}

// ---- checkpoints ----

TEST(Checkpoint, MainFileAloneHoldsTheRowsAfterAQuietMoment) {
    Service s;
    ASSERT_TRUE(s.start()) << s.log();
    for (int i = 0; i < 20; i++) ASSERT_EQ(s.set(22, "system", "cp-" + std::to_string(i)), 0);
    usleep(800 * 1000);
    // bootvar.db copied without its log: what a file copy or a lost -wal leaves.
    const std::string copy = s.file("copy.db");
    spit(copy, slurp(s.db()));
    EXPECT_EQ(sql1(copy, "SELECT bootimage FROM config WHERE idx = 22"), "cp-19");
    EXPECT_EQ(sql1(copy, "SELECT count(*) FROM change_log WHERE new LIKE 'cp-%'"), "20");
    EXPECT_EQ(sql1(copy, "PRAGMA integrity_check"), "ok");
    // The log is reused, not grown, by the next burst.
    const off_t wal = file_size(s.db() + "-wal");
    for (int i = 0; i < 20; i++) ASSERT_EQ(s.set(23, "system", "cq-" + std::to_string(i)), 0);
    usleep(800 * 1000);
    EXPECT_LE(file_size(s.db() + "-wal"), wal + 4096) << "log grew from " << wal;

    ASSERT_EQ(s.stop(), 0);
    const off_t after = file_size(s.db() + "-wal");
    EXPECT_TRUE(after <= 0) << "write-ahead log of " << after << " bytes after a clean stop";
    spit(copy, slurp(s.db()));
    EXPECT_EQ(sql1(copy, "SELECT bootimage FROM config WHERE idx = 23"), "cq-19");
}

// ---- a store removed or replaced under the service ----

TEST(RemovedStore, SetFailsAndIsLogged) {
    struct Case {
        const char *name;
        std::function<void(Service &)> act;
    };
    const Case cases[] = {
        {"state directory removed", [](Service &s) { ASSERT_TRUE(bvtest::remove_tree(s.dir())); }},
        {"store renamed",
         [](Service &s) { ASSERT_EQ(rename(s.db().c_str(), (s.db() + ".old").c_str()), 0); }},
        {"store replaced by a copy",
         [](Service &s) {
             spit(s.db() + ".new", slurp(s.db()));
             ASSERT_EQ(rename((s.db() + ".new").c_str(), s.db().c_str()), 0);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Service s;
        ASSERT_TRUE(s.start()) << s.log();
        ASSERT_EQ(s.set(22, "system", "kept"), 0);
        c.act(s);
        EXPECT_EQ(s.set(22, "system", "gone"), int32_t(RESULT_BOOTVAR_STORE_FAILED));
        EXPECT_EQ(s.call(RQX_OPC_BOOTVAR_CONFIG, BOOTVAR_REQ_ADD_ROW, add_request(60, 0, "x", "")),
                  int32_t(RESULT_BOOTVAR_STORE_FAILED));
        const std::string log = s.log();
        EXPECT_NE(log.find("removed or replaced"), std::string::npos) << log;
        EXPECT_NE(log.find(s.db()), std::string::npos) << log;
        EXPECT_EQ(s.list(22), "kept");  // reads still answer from the open file
        s.stop();
    }
}

// ---- failed syncs and writes, a lock held elsewhere ----

TEST(Faults, StoreOwnConnectionSyncsEveryCommit) {
    Service s;
    ASSERT_TRUE(s.start()) << s.log();
    // The service reports the setting its own connection has.
    EXPECT_NE(s.log().find("synchronous 2"), std::string::npos) << s.log();
}

TEST(Faults, FailedSyncOrWriteAtCommitIsAStoreFailureAndNothingIsLost) {
    struct Case {
        const char *fault;
        const char *reason;  // in the log
    } cases[] = {
        {"sync", "disk I/O error"},
        {"nospace", "database or disk is full"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault);
        Service s;
        const std::string trigger = s.file("fault");
        ASSERT_TRUE(s.start({"LD_PRELOAD=" FAULT_SHIM_PATH, "BOOTVAR_FAULT_FILE=" + trigger}))
            << s.log();
        ASSERT_EQ(s.set(22, "system", "acknowledged"), 0);
        spit(trigger, c.fault);
        EXPECT_EQ(s.set(22, "system", "refused"), int32_t(RESULT_BOOTVAR_STORE_FAILED));
        EXPECT_EQ(s.set(23, "kickstart", "refused-too"), int32_t(RESULT_BOOTVAR_STORE_FAILED));
        const std::string log = s.log();
        EXPECT_NE(log.find(c.reason), std::string::npos) << log;
        EXPECT_NE(log.find(s.db()), std::string::npos) << log;
        EXPECT_NE(log.find("extended code"), std::string::npos) << log;
        unlink(trigger.c_str());
        EXPECT_EQ(s.list(22), "acknowledged");
        usleep(800 * 1000);  // a quiet moment: the service cuts the log back
        s.kill9();           // no clean stop: only what is on disk counts
        ASSERT_TRUE(s.start()) << s.log();
        EXPECT_EQ(s.list(22), "acknowledged");
        EXPECT_EQ(s.list(23, true), "bootflash:/kickstart-7.3.1.bin");
        // The disk is back: so are the sets.
        EXPECT_EQ(s.set(30, "system", "after-the-fault"), 0);
        EXPECT_EQ(s.list(30), "after-the-fault");
        ASSERT_EQ(s.stop(), 0);
        EXPECT_EQ(sql1(s.db(), "SELECT group_concat(new, ',') FROM change_log"),
                  "acknowledged,after-the-fault");
        EXPECT_EQ(sql1(s.db(), "PRAGMA integrity_check"), "ok");
    }
}

TEST(Faults, WriteLockHeldElsewhereFailsSetsFastAndNeverStallsReads) {
    Service s;
    ASSERT_TRUE(s.start()) << s.log();
    sqlite3 *holder = nullptr;
    ASSERT_EQ(sqlite3_open(s.db().c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    // Bounds well below the 5 s a client waits for an answer; a machine
    // under load still meets them.
    uint64_t t0 = mono_ms();
    EXPECT_EQ(s.list(22), "bootflash:/system-7.3.1.bin");
    EXPECT_LT(mono_ms() - t0, 1000u) << "a read waited on the write lock";
    t0 = mono_ms();
    EXPECT_EQ(s.set(22, "system", "while-locked"), int32_t(RESULT_BOOTVAR_STORE_FAILED));
    EXPECT_LT(mono_ms() - t0, 2500u) << "a set waited long on the lock, and every client with it";
    t0 = mono_ms();
    EXPECT_EQ(s.list(23), "bootflash:/system-7.3.1.bin,bootflash:/system-7.2.4.bin");
    EXPECT_LT(mono_ms() - t0, 1000u);
    const std::string log = s.log();
    EXPECT_NE(log.find("database is locked"), std::string::npos) << log;
    EXPECT_NE(log.find(s.db()), std::string::npos) << log;
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    EXPECT_EQ(s.set(22, "system", "after-lock"), 0);
    EXPECT_EQ(s.list(22), "after-lock");
}

// ---- backup and restore ----

TEST(Backup, DuringAStormRestoresEverySetAcknowledgedBeforeIt) {
    Service s;
    ASSERT_TRUE(s.start()) << s.log();
    int ack[2];
    ASSERT_EQ(pipe(ack), 0);
    const std::string sock = s.file("bootvard.sock");
    pid_t storm = fork();
    ASSERT_GE(storm, 0);
    if (storm == 0) {
        close(ack[0]);
        Conn c(sock);
        for (uint32_t i = 1;; i++) {
            if (c.call(RQX_OPC_BOOTVAR_CONFIG, SET_REQ,
                       set_request(23, "storm-" + std::to_string(i), "", "system")) != 0)
                _exit(3);
            if (write(ack[1], &i, sizeof i) != sizeof i) _exit(0);  // told after the answer came
        }
    }
    close(ack[1]);
    auto acked_until = [&](uint32_t want) {
        uint32_t last = 0;
        while (last < want && read(ack[0], &last, sizeof last) == sizeof last) {
        }
        return last;
    };
    const uint32_t before = acked_until(50);
    ASSERT_GE(before, 50u);
    const std::string copy = s.file("backup.db");
    std::string out;
    int st = s.ctl({"backup", copy}, &out);
    EXPECT_TRUE(exited_with(st, 0)) << out;
    EXPECT_GE(acked_until(before + 50), before + 50) << "the storm went on during the backup";
    kill(storm, SIGKILL);
    waitpid(storm, nullptr, 0);
    close(ack[0]);

    struct stat sb;
    ASSERT_EQ(lstat(copy.c_str(), &sb), 0);
    EXPECT_TRUE(S_ISREG(sb.st_mode));
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    EXPECT_EQ(sql1(copy, "PRAGMA integrity_check"), "ok");

    // Never over a file, nor through a link, unless forced (and a link never).
    std::string keep = slurp(copy);
    EXPECT_TRUE(exited_with(s.ctl({"backup", copy}, &out), 1)) << out;
    EXPECT_NE(out.find("exists"), std::string::npos) << out;
    EXPECT_EQ(slurp(copy), keep);
    const std::string victim = s.file("victim"), link = s.file("link.db");
    spit(victim, "precious");
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    EXPECT_TRUE(exited_with(s.ctl({"backup", "--force", link}, &out), 1)) << out;
    EXPECT_EQ(slurp(victim), "precious");
    ASSERT_EQ(s.stop(), 0);

    // Restore: the copy becomes bootvar.db of a service of its own.
    Service r;
    spit(r.db(), slurp(copy));
    chmod(r.db().c_str(), 0600);
    ASSERT_TRUE(r.start()) << r.log();
    const std::string value = r.list(23);
    ASSERT_EQ(value.rfind("storm-", 0), 0u) << value;
    EXPECT_GE(std::stoul(value.substr(6)), before);
    ASSERT_EQ(r.stop(), 0);
    // Every set acknowledged before the backup began is in its change log, in order.
    EXPECT_EQ(sql1(r.db(),
                   "SELECT count(*) FROM change_log WHERE idx = 23 AND new LIKE 'storm-%' AND "
                   "CAST(substr(new, 7) AS INTEGER) <= " +
                       std::to_string(before)),
              std::to_string(before));
    EXPECT_EQ(sql1(r.db(), "PRAGMA integrity_check"), "ok");
}

// Where a backup may be written: dest's folders are walked as the state
// rule walks them (no folder others may write or of another user, no link
// of another user's), --force never writes over a file with a second name,
// and the file is made in the folder that was checked. A refused backup
// writes nothing anywhere. (what, root only, --force, builds the case in
// the private folder b and returns the destination and a file that must
// keep "precious", the reason of a refusal or nullptr)
struct DestCase {
    const char *name;
    bool needs_root;
    bool force;
    std::pair<std::string, std::string> (*build)(const std::string &b);
    const char *refusal;
};

const DestCase kDestCases[] = {
    {"a new file in a private folder", false, false,
     [](const std::string &b) { return std::make_pair(b + "/copy.db", std::string()); }, nullptr},
    {"a new file in a sticky folder others may write, like /tmp", false, false,
     [](const std::string &b) {
         EXPECT_EQ(0, chmod(b.c_str(), 01777));
         return std::make_pair(b + "/copy.db", std::string());
     },
     nullptr},
    {"through this user's own link to a private folder", false, false,
     [](const std::string &b) {
         EXPECT_EQ(0, mkdir((b + "/real").c_str(), 0700));
         EXPECT_EQ(0, symlink("real", (b + "/d").c_str()));
         return std::make_pair(b + "/d/copy.db", std::string());
     },
     nullptr},
    {"a folder others may write", false, false,
     [](const std::string &b) {
         EXPECT_EQ(0, mkdir((b + "/open").c_str(), 0700));
         EXPECT_EQ(0, chmod((b + "/open").c_str(), 0777));
         return std::make_pair(b + "/open/copy.db", std::string());
     },
     "mode 0777: writable by group or others"},
    {"--force over a file with a second name", false, true,
     [](const std::string &b) {
         spit(b + "/victim", "precious");
         chmod((b + "/victim").c_str(), 0600);
         EXPECT_EQ(0, link((b + "/victim").c_str(), (b + "/copy.db").c_str()));
         return std::make_pair(b + "/copy.db", b + "/victim");
     },
     "it has 2 hard links"},
    {"--force through a link as the file", false, true,
     [](const std::string &b) {
         spit(b + "/victim", "precious");
         EXPECT_EQ(0, symlink("victim", (b + "/copy.db").c_str()));
         return std::make_pair(b + "/copy.db", b + "/victim");
     },
     "a symbolic link"},
    {"--force through another user's link to this user's folder", true, true,
     [](const std::string &b) {
         EXPECT_EQ(0, mkdir((b + "/mine").c_str(), 0700));
         spit(b + "/mine/victim.conf", "precious");
         EXPECT_EQ(0, symlink("mine", (b + "/d").c_str()));
         EXPECT_EQ(0, lchown((b + "/d").c_str(), kNobody, kNobody));
         return std::make_pair(b + "/d/victim.conf", b + "/mine/victim.conf");
     },
     "a symbolic link another user controls"},
    {"a new file through another user's link", true, false,
     [](const std::string &b) {
         EXPECT_EQ(0, mkdir((b + "/mine").c_str(), 0700));
         EXPECT_EQ(0, symlink("mine", (b + "/d").c_str()));
         EXPECT_EQ(0, lchown((b + "/d").c_str(), kNobody, kNobody));
         return std::make_pair(b + "/d/copy.db", std::string());
     },
     "a symbolic link another user controls"},
    {"a folder of another user's", true, false,
     [](const std::string &b) {
         EXPECT_EQ(0, mkdir((b + "/theirs").c_str(), 0755));
         EXPECT_EQ(0, chown((b + "/theirs").c_str(), kNobody, kNobody));
         return std::make_pair(b + "/theirs/copy.db", std::string());
     },
     "is owned by uid 65534"},
};

void run_dest_cases(bool root_cases) {
    Service s;
    ASSERT_TRUE(s.start()) << s.log();
    ASSERT_EQ(s.set(23, "system", "backup-me"), 0);
    int k = 0;
    for (const DestCase &c : kDestCases) {
        if (c.needs_root != root_cases) continue;
        SCOPED_TRACE(c.name);
        const std::string b = s.file(("dest" + std::to_string(k++)).c_str());
        ASSERT_EQ(0, mkdir(b.c_str(), 0700));
        const auto [dest, victim] = c.build(b);
        std::vector<std::string> args = {"backup"};
        if (c.force) args.push_back("--force");
        args.push_back(dest);
        std::string out;
        const int st = s.ctl(args, &out);
        if (!victim.empty()) {
            EXPECT_EQ(slurp(victim), "precious") << out;
        }
        if (!c.refusal) {
            EXPECT_TRUE(exited_with(st, 0)) << out;
            EXPECT_EQ(sql1(dest, "PRAGMA integrity_check"), "ok");
            continue;
        }
        EXPECT_TRUE(exited_with(st, 1)) << out;
        EXPECT_NE(out.find(c.refusal), std::string::npos) << out;
        EXPECT_NE(out.find(dest), std::string::npos) << out;
        struct stat sb;
        if (victim.empty()) {
            EXPECT_NE(lstat(dest.c_str(), &sb), 0) << "a file was made";
        }
        if (victim.empty() && lstat((b + "/mine/copy.db").c_str(), &sb) == 0)
            ADD_FAILURE() << "a file appeared where the link points";
    }
    ASSERT_EQ(s.stop(), 0);
}

TEST(Backup, DestinationFoldersFollowTheStateRule) { run_dest_cases(false); }

// A store reached through a link is named with the link, its target and
// where it leads (SQLite's own word was only "unable to open database file").
// A forced backup that fails midway (the disk full) leaves the backup it
// was to replace as it was, and no file of its own beside it; once the
// disk has room the same command replaces it.
TEST(Backup, AForcedBackupThatFailsKeepsTheOldOne) {
    Service s;
    ASSERT_TRUE(s.start()) << s.log();
    ASSERT_EQ(s.set(23, "system", "in-the-old-backup"), 0);
    const std::string folder = s.file("kept");
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    // The fault shim fails writes to files whose path holds "bootvar.db".
    const std::string kept = folder + "/kept-bootvar.db";
    std::string out;
    ASSERT_TRUE(exited_with(s.ctl({"backup", kept}, &out), 0)) << out;
    const std::string before = slurp(kept);
    ASSERT_EQ(s.set(23, "system", "in-the-new-backup"), 0);
    const std::string trigger = s.file("fault");
    spit(trigger, "nospace");
    const std::vector<std::string> faulty = {"/usr/bin/env", "LD_PRELOAD=" FAULT_SHIM_PATH,
                                             "BOOTVAR_FAULT_FILE=" + trigger};
    EXPECT_TRUE(exited_with(s.ctl({"backup", "--force", kept}, &out, -1, nullptr, faulty), 1))
        << out;
    EXPECT_NE(out.find("No space left on device"), std::string::npos) << out;
    EXPECT_EQ(slurp(kept), before) << "the old backup was changed";
    std::set<std::string> names;
    if (DIR *d = opendir(folder.c_str())) {
        while (const dirent *e = readdir(d))
            if (e->d_name[0] != '.' || (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")))
                names.insert(e->d_name);
        closedir(d);
    }
    EXPECT_EQ(names, std::set<std::string>{"kept-bootvar.db"});
    unlink(trigger.c_str());
    EXPECT_TRUE(exited_with(s.ctl({"backup", "--force", kept}, &out), 0)) << out;
    EXPECT_NE(slurp(kept).find("in-the-new-backup"), std::string::npos);
    EXPECT_EQ(sql1(kept, "PRAGMA integrity_check"), "ok");
    ASSERT_EQ(s.stop(), 0);
}

TEST(Backup, StoreThroughALinkNamesTheLink) {
    Service s;
    ASSERT_TRUE(s.start()) << s.log();
    const std::string via = s.file("via");
    ASSERT_EQ(0, symlink(s.dir().c_str(), via.c_str()));
    const std::string out_path = s.file("via.out");
    const int st = run({BOOTVARCTL_PATH, "--state-dir", via, "backup", s.file("copy.db")},
                       out_path);
    const std::string out = slurp(out_path);
    EXPECT_TRUE(exited_with(st, 1)) << out;
    EXPECT_NE(out.find(via + " is a symbolic link to " + s.dir() +
                       ", and the store is opened only"),
              std::string::npos)
        << out;
    struct stat sb;
    EXPECT_NE(lstat(s.file("copy.db").c_str(), &sb), 0) << "a copy was written";
    ASSERT_EQ(s.stop(), 0);
}

TEST(Backup, DestinationThroughAnotherUsersLinkOrFolder) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a link or folder another owner";
    run_dest_cases(true);
}

// A store that is not sound gives no backup: nothing is written, and a
// file there already (--force) keeps its bytes. The CLI reads the store
// itself, so no service runs (it would refuse such a store anyway).
TEST(Backup, OfAStoreThatIsNotSoundWritesNothing) {
    struct Case {
        const char *name;
        std::function<void(Service &)> setup;
        const char *message;
    };
    const Case cases[] = {
        {"damaged page",
         [](Service &s) {
             make_store(s);
             damage_config_page(s.db());
         },
         "is not sound"},
        {"copy without its log", [](Service &s) { no_schema_fixture(s.db()); }, "schema version 0"},
        {"not SQLite", [](Service &s) { spit(s.db(), std::string(8192, 'x')); }, "nothing written"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Service s;
        c.setup(s);
        const std::string fresh = s.file("fresh.db"), kept = s.file("kept.db");
        spit(kept, "an earlier backup");
        chmod(kept.c_str(), 0600);
        std::string out;
        EXPECT_TRUE(exited_with(s.ctl({"backup", fresh}, &out), 1)) << out;
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        EXPECT_NE(out.find(s.db()), std::string::npos) << out;
        struct stat sb;
        EXPECT_NE(lstat(fresh.c_str(), &sb), 0) << "a backup was written: " << out;
        EXPECT_TRUE(exited_with(s.ctl({"backup", "--force", kept}, &out), 1)) << out;
        EXPECT_EQ(slurp(kept), "an earlier backup") << out;
    }
}

// ---- import: all or nothing ----

std::string rows_text(uint32_t first, uint32_t count) {
    std::string t;
    for (uint32_t i = 0; i < count; i++)
        t += std::to_string(first + i) + "\tsys-" + std::to_string(first + i) + "\tks-" +
             std::to_string(first + i) + "\n";
    return t;
}

// How many rows of [first, first + count) the store holds.
uint32_t rows_present(Service &s, uint32_t first, uint32_t count) {
    std::string n = sql1(s.db(),
                         "SELECT count(*) FROM config WHERE idx >= " + std::to_string(first) +
                             " AND idx < " + std::to_string(first + count));
    return n.empty() || n[0] == '<' ? ~0u : uint32_t(std::stoul(n));
}

TEST(Import, EveryLineIsCheckedAndTheRowsGoInOneTransaction) {
    Service s;
    ASSERT_TRUE(s.start()) << s.log();
    struct Case {
        const char *name;
        std::string input;
        int status;
        const char *message;
        uint32_t first, count;  // rows the input names
        bool stored;
    } cases[] = {
        {"many frames", rows_text(1000, 100), 0, "100 rows added", 1000, 100, true},
        {"one row exists", rows_text(2000, 30) + "22\tagain\n", 1, "row 22 exists already", 2000,
         30, false},
        {"index twice", rows_text(3000, 10) + "3005\tagain\n", 2,
         "line 11: index given on an earlier line", 3000, 10, false},
        {"';' in a kickstart list", rows_text(4000, 10) + "4010\ts\tk1;k2\n", 2,
         "must not contain ';'", 4000, 11, false},
        {"bad line", rows_text(5000, 10) + "5010\n", 2, "line 11", 5000, 10, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        int st = s.ctl_text({"import"}, c.input, &out);
        EXPECT_TRUE(exited_with(st, c.status)) << st << "\n" << out;
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        EXPECT_EQ(rows_present(s, c.first, c.count), c.stored ? c.count : 0);
    }
    EXPECT_EQ(s.list(22), "bootflash:/system-7.3.1.bin");
    EXPECT_EQ(s.list(1050, true), "ks-1050");
}

TEST(Import, InputThatCannotBeReadSendsNothing) {
    Service s;
    ASSERT_TRUE(s.start()) << s.log();
    const std::string file = s.file("rows.txt");
    spit(file, rows_text(6000, 5));
    // One line of 64 MiB and an address space of 40 MB: import stops at its
    // bound long before memory runs out.
    const std::string huge = s.file("huge.txt");
    spit(huge, "6010\t" + std::string(64u << 20, 'a'));
    struct Case {
        const char *name;
        std::function<int()> open_input;
        const char *message;
        std::vector<std::string> prefix;
    } cases[] = {
        {"a directory",
         [&] { return open(s.dir().c_str(), O_RDONLY | O_CLOEXEC); },
         "directory",
         {}},
        // Opened for writing only: every read fails (EBADF) after no line.
        {"read error",
         [&] { return open(file.c_str(), O_WRONLY | O_CLOEXEC); },
         "cannot read standard input",
         {}},
        {"a line past the input bound",
         [&] { return open(huge.c_str(), O_RDONLY | O_CLOEXEC); },
         "standard input runs past",
         {"/usr/bin/prlimit", "--as=40000000"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
#ifdef BOOTVAR_SANITIZED
        if (!c.prefix.empty()) continue;  // ASan's shadow memory needs more than the cap
#endif
        int fd = c.open_input();
        ASSERT_GE(fd, 0);
        std::string out;
        int st = s.ctl({"import"}, &out, fd, nullptr, c.prefix);
        close(fd);
        EXPECT_TRUE(exited_with(st, 2)) << st << "\n" << out;
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        EXPECT_NE(out.find("nothing imported"), std::string::npos) << out;
    }
    EXPECT_EQ(rows_present(s, 6000, 11), 0u);
    unlink(huge.c_str());
}

TEST(Import, AConnectionThatEndsTakesItsImportAlong) {
    Service s;
    ASSERT_TRUE(s.start()) << s.log();
    const std::string sock = s.file("bootvard.sock");
    auto rows = [](uint32_t first, uint32_t n) {
        Bytes b;
        for (uint32_t i = 0; i < n; i++) {
            Bytes r = add_request(first + i, BOOTVAR_FLAG_TAKES_KICKSTART, "s", "k");
            b.insert(b.end(), r.begin(), r.end());
        }
        return b;
    };
    {
        Conn a(sock);
        ASSERT_EQ(a.call(RQX_OPC_BOOTVAR_CONFIG, BOOTVAR_REQ_IMPORT_BEGIN, {}), 0);
        ASSERT_EQ(a.call(RQX_OPC_BOOTVAR_CONFIG, BOOTVAR_REQ_IMPORT_ROWS, rows(7000, 7)), 0);
        a.close_now();
    }
    Conn b(sock);
    // Another connection cannot finish it, nor send rows without a begin.
    EXPECT_EQ(b.call(RQX_OPC_BOOTVAR_CONFIG, BOOTVAR_REQ_IMPORT_COMMIT, u32_payload(7)),
              int32_t(RESULT_BOOTVAR_IMPORT_REFUSED));
    EXPECT_EQ(b.call(RQX_OPC_BOOTVAR_CONFIG, BOOTVAR_REQ_IMPORT_ROWS, rows(7000, 1)),
              int32_t(RESULT_BOOTVAR_IMPORT_REFUSED));
    EXPECT_EQ(rows_present(s, 7000, 7), 0u);
    // A count that differs from the rows held refuses the whole import.
    ASSERT_EQ(b.call(RQX_OPC_BOOTVAR_CONFIG, BOOTVAR_REQ_IMPORT_BEGIN, {}), 0);
    ASSERT_EQ(b.call(RQX_OPC_BOOTVAR_CONFIG, BOOTVAR_REQ_IMPORT_ROWS, rows(7000, 7)), 0);
    ASSERT_EQ(b.call(RQX_OPC_BOOTVAR_CONFIG, BOOTVAR_REQ_IMPORT_ROWS, rows(7007, 3)), 0);
    EXPECT_EQ(b.call(RQX_OPC_BOOTVAR_CONFIG, BOOTVAR_REQ_IMPORT_COMMIT, u32_payload(9)),
              int32_t(RESULT_BOOTVAR_IMPORT_REFUSED));
    EXPECT_EQ(b.call(RQX_OPC_BOOTVAR_CONFIG, BOOTVAR_REQ_IMPORT_COMMIT, u32_payload(10)),
              int32_t(RESULT_BOOTVAR_IMPORT_REFUSED));
    EXPECT_EQ(rows_present(s, 7000, 10), 0u);
    // A row given twice within one import.
    ASSERT_EQ(b.call(RQX_OPC_BOOTVAR_CONFIG, BOOTVAR_REQ_IMPORT_BEGIN, {}), 0);
    ASSERT_EQ(b.call(RQX_OPC_BOOTVAR_CONFIG, BOOTVAR_REQ_IMPORT_ROWS, rows(7000, 2)), 0);
    EXPECT_EQ(b.call(RQX_OPC_BOOTVAR_CONFIG, BOOTVAR_REQ_IMPORT_ROWS, rows(7001, 2)),
              int32_t(RESULT_BOOTVAR_IMPORT_REFUSED));
    // And one that goes through, with a row that exists: none stored, its index named.
    ASSERT_EQ(b.call(RQX_OPC_BOOTVAR_CONFIG, BOOTVAR_REQ_IMPORT_BEGIN, {}), 0);
    Bytes both = rows(7000, 3);
    Bytes r23 = add_request(23, 0, "again", "");
    both.insert(both.end(), r23.begin(), r23.end());
    ASSERT_EQ(b.call(RQX_OPC_BOOTVAR_CONFIG, BOOTVAR_REQ_IMPORT_ROWS, both), 0);
    Bytes reply;
    EXPECT_EQ(b.call(RQX_OPC_BOOTVAR_CONFIG, BOOTVAR_REQ_IMPORT_COMMIT, u32_payload(4), &reply),
              int32_t(RESULT_BOOTVAR_ROW_EXISTS));
    ASSERT_EQ(reply.size(), 4u);
    EXPECT_EQ(msgframe::get32(reply.data()), 23u);
    EXPECT_EQ(rows_present(s, 7000, 3), 0u);
}

// The service answers slowly, so the CLI is certainly mid-import when the
// kill comes: 700 rows are 100 frames of 7.
TEST(Import, KillOfTheCliOrTheServiceMidImportLeavesNothing) {
    for (bool kill_service : {false, true}) {
        SCOPED_TRACE(kill_service ? "service killed" : "CLI killed");
        Service s;
        ASSERT_TRUE(s.start({"BOOTVAR_TEST_DELAY_MS=20"})) << s.log();
        bool killed_mid = false;
        std::string out;
        int st = s.ctl_text({"import"}, rows_text(8000, 700), &out, [&](pid_t cli) {
            usleep(700 * 1000);
            int ws;
            killed_mid = waitpid(cli, &ws, WNOHANG) == 0;  // still under way
            if (kill_service)
                s.kill9();
            else
                kill(cli, SIGKILL);
        });
        EXPECT_TRUE(killed_mid) << "the import ended before the kill: " << out;
        if (kill_service) {
            EXPECT_FALSE(exited_with(st, 0)) << out;
            ASSERT_TRUE(s.start()) << s.log();
        } else {
            EXPECT_TRUE(WIFSIGNALED(st)) << st;
        }
        usleep(100 * 1000);
        EXPECT_EQ(rows_present(s, 8000, 700), 0u);
        EXPECT_EQ(sql1(s.db(), "SELECT count(*) FROM change_log WHERE idx >= 8000"), "0");
    }
}

// ---- ';' in a kickstart list ----

TEST(Semicolon, RefusedInAKickstartListFromEveryWriter) {
    Service s;
    ASSERT_TRUE(s.start()) << s.log();
    const int32_t kRefused = int32_t(RESULT_BOOTVAR_KICKSTART_SEMICOLON);
    EXPECT_EQ(s.set(22, "kickstart", "bootflash:/a.bin;bootflash:/b.bin"), kRefused);
    EXPECT_EQ(s.set(22, "kickstart", ";"), kRefused);
    EXPECT_EQ(s.call(RQX_OPC_BOOTVAR_CONFIG, BOOTVAR_REQ_ADD_ROW,
                     add_request(61, BOOTVAR_FLAG_TAKES_KICKSTART, "s", "k1;k2")),
              kRefused);
    Conn c(s.file("bootvard.sock"));
    ASSERT_EQ(c.call(RQX_OPC_BOOTVAR_CONFIG, BOOTVAR_REQ_IMPORT_BEGIN, {}), 0);
    EXPECT_EQ(c.call(RQX_OPC_BOOTVAR_CONFIG, BOOTVAR_REQ_IMPORT_ROWS,
                     add_request(62, BOOTVAR_FLAG_TAKES_KICKSTART, "s", "k;")),
              kRefused);
    std::string out;
    EXPECT_TRUE(exited_with(s.ctl({"set", "23", "kickstart", "x.bin;y.bin"}, &out), 1)) << out;
    EXPECT_NE(out.find("must not contain ';'"), std::string::npos) << out;
    EXPECT_TRUE(exited_with(s.ctl({"add", "63", "--kickstart", "x;y"}, &out), 1)) << out;
    EXPECT_NE(out.find("must not contain ';'"), std::string::npos) << out;
    // Nothing of it was stored.
    EXPECT_EQ(s.list(22, true), "bootflash:/kickstart-7.3.1.bin");
    EXPECT_EQ(s.list(23, true), "bootflash:/kickstart-7.3.1.bin");
    for (uint32_t i : {61u, 62u, 63u}) EXPECT_EQ(s.list(i), "<none>") << i;
    // A system list may hold one, as over SNMP.
    EXPECT_EQ(s.set(22, "system", "a.bin;b.bin"), 0);
    EXPECT_EQ(s.list(22), "a.bin;b.bin");
}

}  // namespace
