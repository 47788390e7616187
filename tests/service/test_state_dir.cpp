// Where state lives and who may write there (msg_paths.h, state_dir_check.h),
// the rules every component applies before it uses a state directory, a
// socket's directory or the agent's persistent directory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "msg_paths.h"
#include "state_dir_check.h"
#include "test_util.h"

namespace {

// The cases expect this number as text, "owned by uid 65534", and one service-account row spells
// it as a name, so a change here has to be carried into those strings.
constexpr uid_t kOther = 65534;  // nobody
constexpr gid_t kOtherGroup = 65534;

// Passes the verdict out through ok, which must not be null, and returns the refusal's text so
// that callers can print it when an expectation fails.
std::string why_of(const std::string &dir, bool *ok) {
    // Room for the longest path plus the words around it; starting empty keeps the returned string
    // well defined if the check writes nothing.
    char why[PATH_MAX + 160] = "";
    *ok = msgframe::check_state_dir(dir.c_str(), why, sizeof why);
    return why;
}

// Returns void because gtest's ASSERT_ macros need it. A failed ASSERT_ leaves only this helper:
// the calling case goes on and then fails on its own expectations.
void make(const std::string &path, mode_t mode) {
    ASSERT_EQ(0, mkdir(path.c_str(), 0700)) << path;
    // mkdir's mode is cut by the umask (with 022, 0777 becomes 0755), so chmod sets the exact bits
    // that the refusal is expected to show.
    ASSERT_EQ(0, chmod(path.c_str(), mode)) << path;
}

struct Case {
    const char *name;
    bool needs_root;            // chown or lchown to another user
    // run_cases only looks at whether this is empty: any other text sets the variable to
    // kOtherGroup's number.
    const char *group_setting;  // BOOTVAR_STATE_GROUP: "other" for kOtherGroup, "" unset
    // Builds the directory under base and returns the path to check.
    std::function<std::string(const std::string &base)> build;
    bool accepted;
    const char *refused_path;  // which path the refusal names, relative to base
    // Searched for anywhere in the refusal, so some cases put an owner or a file type here instead
    // of a mode. Null, like refused_path, when the case is accepted.
    const char *mode_text;     // and the mode it shows
};

const Case kCases[] = {
    {"private directory", false, "",
     [](const std::string &b) {
         make(b + "/s", 0700);
         return b + "/s";
     },
     true, nullptr, nullptr},
    {"group-writable", false, "",
     [](const std::string &b) {
         make(b + "/s", 0770);
         return b + "/s";
     },
     false, "/s", "mode 0770"},
    {"world-writable", false, "",
     [](const std::string &b) {
         make(b + "/s", 0777);
         return b + "/s";
     },
     false, "/s", "mode 0777"},
    {"sticky world-writable itself", false, "",
     [](const std::string &b) {
         // The sticky bit keeps others from removing names that are not theirs, but they can still
         // add some, so it does not excuse the state directory itself. The next case accepts the
         // same mode on a parent.
         make(b + "/s", 01777);
         return b + "/s";
     },
     false, "/s", "mode 1777"},
    {"below a sticky world-writable directory (like /tmp)", false, "",
     [](const std::string &b) {
         make(b + "/t", 01777);
         make(b + "/t/s", 0700);
         return b + "/t/s";
     },
     true, nullptr, nullptr},
    {"below a world-writable directory", false, "",
     [](const std::string &b) {
         // The directory itself is private, but whoever can write to its parent could rename it
         // and put another in its place. The refusal therefore names /t, not /t/s.
         make(b + "/t", 0777);
         make(b + "/t/s", 0700);
         return b + "/t/s";
     },
     false, "/t", "mode 0777"},
    {"not a directory", false, "",
     [](const std::string &b) {
         // Mode 0600 and the test's own user leave the file type as the only ground for refusal.
         int fd = open((b + "/f").c_str(), O_CREAT | O_WRONLY, 0600);
         close(fd);
         return b + "/f";
     },
     false, "/f", "not a directory"},
    {"own symbolic link to a private directory", false, "",
     [](const std::string &b) {
         make(b + "/real", 0700);
         EXPECT_EQ(0, symlink((b + "/real").c_str(), (b + "/s").c_str()));
         return b + "/s";
     },
     true, nullptr, nullptr},
    {"symbolic link to another user's directory", true, "",
     [](const std::string &b) {
         make(b + "/real", 0700);
         // The link stays the test's own; only its target changes hands. The refusal has to name
         // /real, which shows that the link was followed.
         EXPECT_EQ(0, chown((b + "/real").c_str(), kOther, kOtherGroup));
         EXPECT_EQ(0, symlink((b + "/real").c_str(), (b + "/s").c_str()));
         return b + "/s";
     },
     false, "/real", "owned by uid 65534"},
    {"another user's symbolic link to a private directory", true, "",
     [](const std::string &b) {
         make(b + "/real", 0700);
         EXPECT_EQ(0, symlink((b + "/real").c_str(), (b + "/s").c_str()));
         // lchown changes the link itself, where chown would follow it and give away /real. The
         // target stays acceptable, so the refusal must name the link.
         EXPECT_EQ(0, lchown((b + "/s").c_str(), kOther, kOtherGroup));
         return b + "/s";
     },
     false, "/s", "symbolic link"},
    {"another user's directory", true, "",
     [](const std::string &b) {
         make(b + "/s", 0700);
         EXPECT_EQ(0, chown((b + "/s").c_str(), kOther, kOtherGroup));
         return b + "/s";
     },
     false, "/s", "owned by uid 65534"},
    {"below another user's directory", true, "",
     [](const std::string &b) {
         make(b + "/u", 0755);
         make(b + "/u/s", 0700);
         // 0755 gives group and others no write permission, so the parent's owner is the only
         // thing wrong here.
         EXPECT_EQ(0, chown((b + "/u").c_str(), kOther, kOtherGroup));
         return b + "/u/s";
     },
     false, "/u", "owned by uid 65534"},
    {"group-writable, the group allowed", true, "other",
     [](const std::string &b) {
         make(b + "/s", 0770);
         // Owner unchanged, group set to the one BOOTVAR_STATE_GROUP names: the two together make
         // 0770 acceptable. The next case keeps this and adds write permission for others, which
         // the setting does not cover.
         EXPECT_EQ(0, chown((b + "/s").c_str(), geteuid(), kOtherGroup));
         return b + "/s";
     },
     true, nullptr, nullptr},
    {"group- and world-writable, the group allowed", true, "other",
     [](const std::string &b) {
         make(b + "/s", 0777);
         EXPECT_EQ(0, chown((b + "/s").c_str(), geteuid(), kOtherGroup));
         return b + "/s";
     },
     false, "/s", "mode 0777"},
    {"group-writable, another group allowed", true, "other",
     [](const std::string &b) {
         // No chown here: the directory keeps the group it was created with while the setting
         // names kOtherGroup, so the group's write bit still counts against it.
         make(b + "/s", 0770);
         return b + "/s";
     },
     false, "/s", "mode 0770"},
};

// Runs the half of kCases whose needs_root equals root_cases, so the two tests split the table
// without overlap and the half without chown runs for any user.
void run_cases(bool root_cases) {
    for (const Case &c : kCases) {
        if (c.needs_root != root_cases) continue;
        SCOPED_TRACE(c.name);
        // A new base for each case, which is why the cases can all use names such as /s and /t.
        bvtest::TempDir base;
        ASSERT_FALSE(base.path().empty());
        std::string dir = c.build(base.path());
        // Set or cleared before every check: a value inherited from the environment the tests were
        // started in could otherwise change the verdict on the group-writable cases.
        if (*c.group_setting)
            setenv("BOOTVAR_STATE_GROUP", std::to_string(kOtherGroup).c_str(), 1);
        else
            unsetenv("BOOTVAR_STATE_GROUP");
        bool ok = false;
        std::string why = why_of(dir, &ok);
        // Cleared at once, since the environment belongs to the whole process and later tests
        // would see it.
        unsetenv("BOOTVAR_STATE_GROUP");
        EXPECT_EQ(ok, c.accepted) << why;
        if (!c.accepted) {
            // The refusal names the path (its real one), the owner and the mode.
            char real_base[PATH_MAX];
            // The temporary directory may itself be reached through a link; the refusal shows the
            // resolved path, so the expected prefix has to be resolved too.
            ASSERT_TRUE(realpath(base.path().c_str(), real_base));
            // rfind with position 0 only matches at the start, so this asks whether the text
            // begins with the refused path.
            EXPECT_EQ(why.rfind(std::string(real_base) + c.refused_path, 0), 0u) << why;
            EXPECT_NE(why.find(c.mode_text), std::string::npos) << why;
            // Apart from the wrong file type, each refusal must show both owner and mode,
            // whichever of them mode_text looked for. The "symbolic link" case, for one, is held
            // to this as well.
            if (strcmp(c.mode_text, "not a directory") != 0) {
                EXPECT_NE(why.find("owned by uid"), std::string::npos) << why;
                EXPECT_NE(why.find("mode "), std::string::npos) << why;
            }
        }
    }
}

TEST(StateDirCheck, Cases) { run_cases(false); }

TEST(StateDirCheck, CasesWithAnotherOwner) {
    // GTEST_SKIP returns from the function it stands in, so it has to be in the test body to keep
    // run_cases from starting.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file another owner";
    run_cases(true);
}

TEST(StateDirCheck, MissingDirectoryAndFileDirectory) {
    bvtest::TempDir base;
    // Starts true so that the expectation below fails unless the check really stores false.
    bool ok = true;
    std::string why = why_of(base.path() + "/nothing", &ok);
    EXPECT_FALSE(ok);
    EXPECT_NE(why.find("No such file or directory"), std::string::npos) << why;

    // A socket's directory is checked, not the socket's name itself.
    char buf[PATH_MAX + 160];
    // No such socket exists in base, and the check still passes.
    EXPECT_TRUE(msgframe::check_file_dir((base.path() + "/bootvard.sock").c_str(), buf, sizeof buf))
        << buf;
    // A client that only connects may find the directory missing, as long
    // as no one else could make it: below a private directory, yes; below a
    // sticky shared one (where anyone may add a name), no.
    ASSERT_EQ(0, mkdir((base.path() + "/shared").c_str(), 0700));
    ASSERT_EQ(0, chmod((base.path() + "/shared").c_str(), 01777));
    // The last argument marks a client that only connects. Two levels are missing here, gone and
    // deeper, and the nearest directory that exists is the private base.
    EXPECT_TRUE(msgframe::check_file_dir((base.path() + "/gone/deeper/s.sock").c_str(), buf,
                                         sizeof buf, true))
        << buf;
    // Without that argument a missing directory is refused, even below the private base.
    EXPECT_FALSE(msgframe::check_file_dir((base.path() + "/gone/s.sock").c_str(), buf, sizeof buf));
    EXPECT_FALSE(msgframe::check_file_dir((base.path() + "/shared/gone/s.sock").c_str(), buf,
                                          sizeof buf, true));
    EXPECT_NE(std::string(buf).find("mode 1777"), std::string::npos) << buf;

    // Comes last because it spoils base for everything below it; the checks above rely on base
    // being private.
    ASSERT_EQ(0, chmod(base.path().c_str(), 0777));
    EXPECT_FALSE(
        msgframe::check_file_dir((base.path() + "/bootvard.sock").c_str(), buf, sizeof buf));
    EXPECT_NE(std::string(buf).find("mode 0777"), std::string::npos) << buf;
}

// A module to load or a configuration file that can name one: what another
// user could have written or swapped is refused, naming the path that
// failed and why.
struct FileCase {
    const char *name;
    bool needs_root;
    std::function<std::string(const std::string &base)> build;  // returns the file to check
    const char *refused_path;  // relative to base; null when accepted
    const char *reason;
};

// Returns the path so that a case can build its file and hand it back in one expression. O_EXCL
// makes a name already in use an error, and the umask cannot alter the mode because chmod sets it.
// EXPECT_ is used since ASSERT_ does not work in a function returning a value.
std::string put_file(const std::string &path, mode_t mode) {
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_EXCL, 0600);
    EXPECT_GE(fd, 0) << path;
    close(fd);
    EXPECT_EQ(0, chmod(path.c_str(), mode)) << path;
    return path;
}

const FileCase kFileCases[] = {
    {"own file in a private directory", false,
     [](const std::string &b) { return put_file(b + "/m.so", 0644); }, nullptr, nullptr},
    {"own file in a sticky world-writable directory (like /tmp)", false,
     [](const std::string &b) {
         // Accepted even as the file's own directory, unlike a state directory with this mode:
         // others cannot remove or replace a name that belongs to the test's user.
         make(b + "/t", 01777);
         return put_file(b + "/t/m.so", 0644);
     },
     nullptr, nullptr},
    {"own link to own file", false,
     [](const std::string &b) {
         put_file(b + "/real.so", 0644);
         // The relative target is resolved from the link's own directory, so both ends stay inside
         // base.
         EXPECT_EQ(0, symlink("real.so", (b + "/m.so").c_str()));
         return b + "/m.so";
     },
     nullptr, nullptr},
    {"group-writable file", false, [](const std::string &b) { return put_file(b + "/m.so", 0664); },
     "/m.so", "writable by group or others"},
    {"world-writable file", false, [](const std::string &b) { return put_file(b + "/m.so", 0646); },
     "/m.so", "writable by group or others"},
    {"in a world-writable directory", false,
     [](const std::string &b) {
         make(b + "/w", 0777);
         return put_file(b + "/w/m.so", 0644);
     },
     "/w", "writable by group or others"},
    {"below a world-writable directory", false,
     [](const std::string &b) {
         // The file and its directory /w/d are both fine; the refusal comes from one level further
         // up, so the whole way to the file is judged.
         make(b + "/w", 0777);
         make(b + "/w/d", 0755);
         return put_file(b + "/w/d/m.so", 0644);
     },
     "/w", "not sticky"},
    {"own link into a world-writable directory", false,
     [](const std::string &b) {
         make(b + "/w", 0777);
         put_file(b + "/w/real.so", 0644);
         // The link sits in the private base, yet the refusal names /w: the directories on the
         // target's path count as well as those on the link's.
         EXPECT_EQ(0, symlink((b + "/w/real.so").c_str(), (b + "/m.so").c_str()));
         return b + "/m.so";
     },
     "/w", "writable by group or others"},
    {"a directory", false,
     [](const std::string &b) {
         make(b + "/m.so", 0755);
         return b + "/m.so";
     },
     "/m.so", "not a regular file"},
    {"a FIFO", false,
     [](const std::string &b) {
         // A plain blocking open for reading would wait for a writer that never comes.
         // run_file_cases also passes this path to open_trusted_file, so that call must refuse a
         // FIFO without waiting, or the test hangs.
         EXPECT_EQ(0, mkfifo((b + "/m.so").c_str(), 0644));
         return b + "/m.so";
     },
     "/m.so", "not a regular file"},
    {"missing", false, [](const std::string &b) { return b + "/m.so"; }, "/m.so", "No such file"},
    {"another user's file", true,
     [](const std::string &b) {
         put_file(b + "/m.so", 0644);
         EXPECT_EQ(0, chown((b + "/m.so").c_str(), kOther, kOtherGroup));
         return b + "/m.so";
     },
     "/m.so", "owned by uid 65534"},
    {"another user's link to own file", true,
     [](const std::string &b) {
         put_file(b + "/real.so", 0644);
         EXPECT_EQ(0, symlink("real.so", (b + "/m.so").c_str()));
         // Only the link changes owner, and the refusal names it rather than real.so: whoever owns
         // the link could point it elsewhere.
         EXPECT_EQ(0, lchown((b + "/m.so").c_str(), kOther, kOtherGroup));
         return b + "/m.so";
     },
     "/m.so", "a symbolic link another user controls"},
    {"in another user's directory", true,
     [](const std::string &b) {
         make(b + "/u", 0755);
         put_file(b + "/u/m.so", 0644);
         // The file stays the test's own, but the owner of its directory could replace it, so the
         // refusal names /u.
         EXPECT_EQ(0, chown((b + "/u").c_str(), kOther, kOtherGroup));
         return b + "/u/m.so";
     },
     "/u", "owned by uid 65534"},
};

void run_file_cases(bool root_cases) {
    for (const FileCase &c : kFileCases) {
        if (c.needs_root != root_cases) continue;
        SCOPED_TRACE(c.name);
        bvtest::TempDir base;
        ASSERT_FALSE(base.path().empty());
        char real_base[PATH_MAX];
        ASSERT_TRUE(realpath(base.path().c_str(), real_base));
        // Built from the resolved base, so the paths in the refusals can be compared with the same
        // prefix.
        const std::string file = c.build(real_base);
        char why[PATH_MAX + 160] = "";
        const bool ok = msgframe::check_trusted_file(file.c_str(), why, sizeof why);
        EXPECT_EQ(ok, c.refused_path == nullptr) << why;
        // What is loaded or read is opened once and checked again: the same verdict.
        char open_why[PATH_MAX + 160] = "";
        // A descriptor of 0 or more belongs to the caller and is closed below; a negative one
        // means refused. Only the verdict is compared with the first check, and open_why just
        // explains a failure.
        const int fd = msgframe::open_trusted_file(file.c_str(), open_why, sizeof open_why);
        EXPECT_EQ(fd >= 0, ok) << open_why;
        if (fd >= 0) close(fd);
        if (c.refused_path) {
            EXPECT_EQ(std::string(why).rfind(std::string(real_base) + c.refused_path, 0), 0u)
                << why;
            EXPECT_NE(std::string(why).find(c.reason), std::string::npos) << why;
        }
    }
}

TEST(TrustedFile, Cases) { run_file_cases(false); }

// The open descriptor is judged itself: a file with a second name (which
// keeps its owner and mode wherever the name is made) is not opened.
TEST(TrustedFile, OpenRefusesAFileWithASecondName) {
    bvtest::TempDir base;
    char real_base[PATH_MAX];
    ASSERT_TRUE(realpath(base.path().c_str(), real_base));
    const std::string file = std::string(real_base) + "/m.so", other = file + ".2";
    put_file(file, 0644);
    char why[PATH_MAX + 160] = "";
    // Succeeds while the file has one name, so the refusal further down can only come from the
    // link made in between.
    int fd = msgframe::open_trusted_file(file.c_str(), why, sizeof why);
    EXPECT_GE(fd, 0) << why;
    if (fd >= 0) close(fd);
    // The new name shares the inode: owner and mode stay the same and the link count goes from 1
    // to 2.
    ASSERT_EQ(0, link(file.c_str(), other.c_str()));
    fd = msgframe::open_trusted_file(file.c_str(), why, sizeof why);
    EXPECT_LT(fd, 0);
    if (fd >= 0) close(fd);
    // Compared whole, not by prefix, so any change to the wording of this refusal has to be made
    // here too.
    EXPECT_EQ(std::string(why), file + " is owned by uid " + std::to_string(geteuid()) +
                                    ", mode 0644: it has 2 hard links");
}

TEST(TrustedFile, CasesWithAnotherOwner) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file another owner";
    run_file_cases(true);
}

// Root's CLI reaches a service running as its own account: a client that
// only connects trusts the directory of the account BOOTVAR_SERVICE_USER
// names; nothing that keeps state there does, and no other account counts.
TEST(StateDirCheck, ClientsTrustTheServiceAccountOnly) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a directory another owner";
    bvtest::TempDir base;
    const std::string dir = base.path() + "/svc";
    make(dir, 0700);
    // The mode stays 0700, so ownership alone decides the rows below.
    ASSERT_EQ(0, chown(dir.c_str(), kOther, kOtherGroup));
    const std::string sock = dir + "/bootvard.sock";
    char why[PATH_MAX + 160] = "";
    // The setting is taken as a number or as a name. The first two rows both mean kOther, provided
    // the host's nobody is uid 65534; the third is a different uid and the last resolves to no
    // account.
    struct Row {
        const char *service_user;
        bool client_ok;
    } rows[] = {{"65534", true},
                {"nobody", true},
                {"12345", false},
                {"no-such-account-here", false}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.service_user);
        setenv("BOOTVAR_SERVICE_USER", r.service_user, 1);
        EXPECT_EQ(msgframe::check_file_dir(sock.c_str(), why, sizeof why, true), r.client_ok)
            << why;
        // The same path without the client argument is refused in each row, even where the setting
        // names the owner. It also refills why, which the next expectation reads.
        EXPECT_FALSE(msgframe::check_file_dir(sock.c_str(), why, sizeof why));
        EXPECT_NE(std::string(why).find("owned by uid 65534"), std::string::npos) << why;
        EXPECT_FALSE(msgframe::check_state_dir(dir.c_str(), why, sizeof why));
    }
    // Group- or world-writable stays refused, the service's account or not.
    setenv("BOOTVAR_SERVICE_USER", "65534", 1);
    ASSERT_EQ(0, chmod(dir.c_str(), 0770));
    EXPECT_FALSE(msgframe::check_file_dir(sock.c_str(), why, sizeof why, true));
    EXPECT_NE(std::string(why).find("mode 0770"), std::string::npos) << why;
    unsetenv("BOOTVAR_SERVICE_USER");
}

// Runs body in a child with exactly the given environment (and, when uid is
// not -1, as that user); returns what it printed, and its exit code.
std::string in_child(const std::vector<std::string> &env, long uid,
                     const std::function<int()> &body, int *code) {
    // If pipe fails, code is left untouched; callers start it at -1, which matches no expected
    // exit code.
    int p[2];
    if (pipe(p) != 0) return "pipe failed";
    // Empties the stdio buffers before fork. Otherwise the child would inherit pending test output
    // and its own fflush would send that into the pipe, ahead of what body prints.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        dup2(p[1], 1);
        clearenv();
        // putenv keeps the pointer instead of copying, so the strings must outlive their use; env
        // lasts until the child's _exit. The group is then changed before the user, because setgid
        // would fail once root is given up.
        for (const std::string &e : env) putenv(const_cast<char *>(e.c_str()));
        if (uid >= 0 &&
            (setgid(static_cast<gid_t>(uid)) != 0 || setuid(static_cast<uid_t>(uid)) != 0))
            _exit(99);
        int rc = body();
        // _exit does not flush stdio, so body's output has to be pushed out first. _exit is still
        // needed: a normal exit would run the test program's cleanup in the child.
        fflush(stdout);
        _exit(rc);
    }
    // The parent must drop its copy of the write end, or the read loop would never see end of
    // file.
    close(p[1]);
    std::string out;
    char b[512];
    ssize_t n;
    while ((n = read(p[0], b, sizeof b)) > 0) out.append(b, static_cast<size_t>(n));
    close(p[0]);
    int st = 0;
    // Waiting comes after reading to the end: a child blocked on a full pipe could not exit. A
    // child ended by a signal is reported as 128.
    waitpid(pid, &st, 0);
    *code = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
    return out;
}

// Body for in_child: prints the directory or the reason there is none, and the exit code, 0 or 1,
// tells the parent which it was.
int print_state_dir() {
    char dir[512], err[200] = "";
    bool ok = msgframe::default_state_dir(dir, sizeof dir, err, sizeof err);
    printf("%s", ok ? dir : err);
    return ok ? 0 : 1;
}

struct PathCase {
    const char *name;
    std::vector<std::string> env;
    bool as_other;  // run as uid nobody
    int code;
    // Only the start of the output is compared, so a case can give just the first words of a
    // message.
    const char *printed;
};

TEST(StateDirDefault, NeverFallsBackToASharedDirectory) {
    // Root's default and another user's refusal both need root to observe.
    if (geteuid() != 0) GTEST_SKIP() << "needs root (as root and as another user)";
    // The rows spell out the order of choice: BOOTVAR_STATE_DIR as it stands, then XDG_STATE_HOME
    // plus /bootvar, then HOME plus /.local/state/bootvar, and /var/lib/bootvar for root alone.
    // Anyone else gets an error.
    const PathCase cases[] = {
        {"explicit", {"BOOTVAR_STATE_DIR=/srv/bv", "HOME=/h"}, false, 0, "/srv/bv"},
        {"XDG", {"XDG_STATE_HOME=/x", "HOME=/h"}, false, 0, "/x/bootvar"},
        {"HOME", {"HOME=/h"}, false, 0, "/h/.local/state/bootvar"},
        {"empty settings are unset",
         {"BOOTVAR_STATE_DIR=", "XDG_STATE_HOME=", "HOME=/h"},
         false,
         0,
         "/h/.local/state/bootvar"},
        {"nothing, as root", {}, false, 0, "/var/lib/bootvar"},
        {"nothing, as another user", {}, true, 1, "no state directory: set BOOTVAR_STATE_DIR"},
        {"empty HOME, as another user", {"HOME="}, true, 1, "no state directory"},
    };
    for (const PathCase &c : cases) {
        SCOPED_TRACE(c.name);
        int code = -1;
        std::string out = in_child(c.env, c.as_other ? kOther : -1, print_state_dir, &code);
        EXPECT_EQ(code, c.code) << out;
        EXPECT_EQ(out.rfind(c.printed, 0), 0u) << out;
        EXPECT_EQ(out.find("/tmp"), std::string::npos) << out;
    }
    // The socket follows the state directory, and has no path either without one.
    int code = -1;
    {
        std::string out = in_child(
            {}, kOther,
            [] {
                char s[512], err[200] = "";
                bool ok = msgframe::default_socket_path(s, sizeof s, err, sizeof err);
                printf("%s", ok ? s : err);
                return ok ? 0 : 1;
            },
            &code);
        EXPECT_EQ(code, 1) << out;
        EXPECT_NE(out.find("no state directory"), std::string::npos) << out;
    }
}

// A socket path is taken whole or refused: a path cut to fit sun_path would
// name another socket.
TEST(UnixAddress, WholeOrRefused) {
    // The array's size includes the terminating zero, so the longest path taken is kCap - 1
    // characters; with the 108 bytes of Linux that is 107.
    constexpr size_t kCap = sizeof(sockaddr_un{}.sun_path);
    const struct {
        size_t length;
        bool taken;
    } cases[] = {{0, false}, {1, true}, {kCap - 1, true}, {kCap, false}, {kCap + 40, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.length);
        // Builds a path of exactly c.length characters, the slash included: length 1 gives "/"
        // alone. Length 0 would give "/" too, which is why the call below passes "" for it.
        const std::string path = "/" + std::string(c.length ? c.length - 1 : 0, 'p');
        sockaddr_un sa;
        socklen_t len = 0;
        ASSERT_EQ(msgframe::unix_address(c.length ? path.c_str() : "", &sa, &len), c.taken);
        if (!c.taken) continue;
        EXPECT_EQ(sa.sun_family, AF_UNIX);
        EXPECT_EQ(std::string(sa.sun_path), path);
        // The length covers the bytes before sun_path, the path and its terminating zero. For "/"
        // that is the offset plus 2.
        EXPECT_EQ(len, offsetof(sockaddr_un, sun_path) + c.length + 1);
    }
}

}  // namespace
