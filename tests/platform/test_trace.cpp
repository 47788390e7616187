/*
 * The trace facility. It reads its settings once per process, so every case
 * runs in a forked child with its own environment; the parent never calls
 * the facility's functions that read settings.
 */
#include "platform/trace.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <regex.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>
#include "temp_dir.h"
#include "text_file.h"

namespace {

constexpr uint32_t kType = 0x730000;

std::string g_dir;

time_t realtime_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec;
}

using Env = std::map<std::string, std::string>;

/* Runs body in a child whose environment holds only the trace settings in
 * env (and BOOTVAR_STATE_DIR, so nothing lands in $HOME); stderr of the
 * child goes to `stderr_file` when given. Returns the child's exit code. */
int in_child(const Env &env, const std::function<int()> &body,
             const std::string &stderr_file = "") {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        for (const char *v :
             {"BOOTVAR_TRACE_HISTORY_LEVEL", "BOOTVAR_TRACE_DEBUG_LEVEL", "BOOTVAR_TRACE_FILE",
              "BOOTVAR_TRACE_MAX_BYTES", "BOOTVAR_STATE_DIR", "XDG_STATE_HOME"})
            unsetenv(v);
        setenv("BOOTVAR_STATE_DIR", (g_dir + "/state").c_str(), 1);
        for (const auto &kv : env) setenv(kv.first.c_str(), kv.second.c_str(), 1);
        if (!stderr_file.empty()) {
            int fd = open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 2);
            close(fd);
        }
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

using bvtest::lines_of;
using bvtest::read_file;

/* The text field of a history line: everything after the fourth tab. */
std::string text_field(const std::string &line) {
    size_t at = 0;
    for (int i = 0; i < 4; ++i) {
        at = line.find('\t', at);
        if (at == std::string::npos) return "<no text field>";
        ++at;
    }
    return line.substr(at);
}

/* A trace point as the module makes it. */
void add_record(int32_t level, const std::string &text) {
    traceHistoryRecord r;
    r.level = level;
    snprintf(r.text, sizeof r.text, "%s", text.c_str());
    trace_history_add(kType, static_cast<uint32_t>(4 + strlen(r.text) + 1), &r);
}

std::string fresh_path(const std::string &name) {
    std::string p = g_dir + "/" + name;
    unlink(p.c_str());
    unlink((p + ".1").c_str());
    return p;
}

struct LevelCase {
    const char *history; /* BOOTVAR_TRACE_HISTORY_LEVEL, nullptr: unset */
    const char *debug;   /* BOOTVAR_TRACE_DEBUG_LEVEL, nullptr: unset */
    int32_t level;
    bool recorded;
    bool printed;
};

const LevelCase kLevels[] = {
    {nullptr, nullptr, 100, true, false},  /* defaults: refusals kept, no debug */
    {nullptr, nullptr, 101, false, false}, /* routine traces not kept */
    {"101", nullptr, 101, true, false},    {"101", nullptr, 102, false, false},
    {"50", nullptr, 50, true, false},      {"50", nullptr, 51, false, false},
    {"-1", nullptr, -1, true, false},      {"-1", nullptr, 0, false, false},
    {"junk", nullptr, 100, true, false}, /* not a number: the default */
    {"12x", nullptr, 101, false, false},   {nullptr, "101", 101, false, true},
    {nullptr, "101", 102, false, false},   {nullptr, "100", 100, true, true},
    {nullptr, "0", 0, true, false}, /* 0 is off, whatever the level */
    {nullptr, "0", -5, true, false},       {nullptr, "junk", 1, true, false},
    {"0", "200", 150, false, true},
};

TEST(Trace, LevelSettings) {
    for (const LevelCase &c : kLevels) {
        SCOPED_TRACE(std::string("history=") + (c.history ? c.history : "unset") + " debug=" +
                     (c.debug ? c.debug : "unset") + " level=" + std::to_string(c.level));
        Env env;
        if (c.history) env["BOOTVAR_TRACE_HISTORY_LEVEL"] = c.history;
        if (c.debug) env["BOOTVAR_TRACE_DEBUG_LEVEL"] = c.debug;
        int got = in_child(env, [&c] {
            int recorded = trace_history_skip(kType, c.level) == 0;
            int printed = trace_debug_on(c.level, 0, 0, 1) != 0;
            return recorded | printed << 1;
        });
        EXPECT_EQ(got, int(c.recorded) | int(c.printed) << 1);
    }
}

TEST(Trace, ModuleNameDefault) { EXPECT_STREQ(trace_module_name, "bootvarsnmp"); }

TEST(Trace, HistoryLineFormatAndEscaping) {
    std::string path = fresh_path("format");
    /* The writer stamps with clock_gettime; time() reads a coarser clock that
     * can lag it by a tick, so the bounds come from the same clock. */
    time_t before = realtime_seconds();
    /* A local zone far from UTC, so that local time cannot pass for UTC. */
    ASSERT_EQ(0, in_child({{"BOOTVAR_TRACE_FILE", path}, {"TZ", "XYZ-05:30"}}, [] {
                  add_record(100,
                             "tab\there nl\nback\\slash cr\r bell\x07 del\x7f caf\xc3\xa9 end");
                  add_record(-7, "");
                  return 0;
              }));
    time_t after = realtime_seconds();

    std::vector<std::string> lines = lines_of(read_file(path));
    ASSERT_EQ(lines.size(), 2u);
    regex_t re;
    ASSERT_EQ(0, regcomp(&re,
                         "^([0-9]{4})-([0-9]{2})-([0-9]{2})T([0-9]{2}):([0-9]{2}):([0-9]{2})\\.[0-"
                         "9]{3}Z\t"
                         "0x00730000\t100\tbootvarsnmp\t",
                         REG_EXTENDED));
    regmatch_t m[7];
    ASSERT_EQ(0, regexec(&re, lines[0].c_str(), 7, m, 0)) << lines[0];
    regfree(&re);
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    auto field = [&](int i) {
        return atoi(lines[0].substr(m[i].rm_so, m[i].rm_eo - m[i].rm_so).c_str());
    };
    tm.tm_year = field(1) - 1900;
    tm.tm_mon = field(2) - 1;
    tm.tm_mday = field(3);
    tm.tm_hour = field(4);
    tm.tm_min = field(5);
    tm.tm_sec = field(6);
    time_t stamp = timegm(&tm);
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after) << "the time is UTC";

    EXPECT_EQ(text_field(lines[0]),
              "tab\\there nl\\nback\\\\slash cr\\r bell\\x07 del\\x7f caf\xc3\xa9 end");
    EXPECT_EQ(lines[1].substr(24), "\t0x00730000\t-7\tbootvarsnmp\t");

    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

/* Records whose length or text bounds what may be read. Each record sits at
 * the very end of a readable page, so reading one byte past `len` faults. */
struct BoundCase {
    const char *name;
    size_t text_bytes;   /* bytes of text put into the record ('a'..'z' repeated) */
    bool terminated;     /* a zero byte after them, inside len */
    uint32_t len;        /* handed to trace_history_add */
    size_t expect_chars; /* characters in the text field; SIZE_MAX: no line */
};

const BoundCase kBounds[] = {
    {"as the module sends it", 20, true, 4 + 20 + 1, 20},
    {"length cuts the text", 20, false, 4 + 10, 10},
    {"only the level", 0, false, 4, 0},
    {"shorter than the level", 0, false, 3, SIZE_MAX},
    {"full text without terminator", 512, false, 4 + 512, 512},
    {"length beyond the record's text", 512, false, 4 + 512 + 64, 512},
    {"511 characters and terminator", 511, true, 4 + 511 + 1, 511},
};

TEST(Trace, HistoryNeverReadsPastLengthOrText) {
    long page = sysconf(_SC_PAGESIZE);
    for (const BoundCase &c : kBounds) {
        SCOPED_TRACE(c.name);
        std::string path = fresh_path("bounds");
        int rc = in_child({{"BOOTVAR_TRACE_FILE", path}}, [&c, page] {
            void *mem = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                             -1, 0);
            if (mem == MAP_FAILED) return 90;
            unsigned char *end = static_cast<unsigned char *>(mem) + page;
            mprotect(end, page, PROT_NONE);
            size_t readable = c.len < 4 + TRACE_TEXT_LEN ? c.len : 4 + TRACE_TEXT_LEN;
            if (c.len < 4) readable = 4;
            unsigned char *rec = end - readable;
            int32_t level = 100;
            memcpy(rec, &level, 4);
            for (size_t i = 0; 4 + i < readable; ++i)
                rec[4 + i] = i < c.text_bytes ? static_cast<unsigned char>('a' + i % 26)
                                              : (i == c.text_bytes && c.terminated ? 0 : 'Z');
            trace_history_add(kType, c.len, rec);
            return 0;
        });
        ASSERT_EQ(rc, 0) << "the child faulted";
        std::string body = read_file(path);
        if (c.expect_chars == SIZE_MAX) {
            EXPECT_EQ(body, "");
            continue;
        }
        std::vector<std::string> lines = lines_of(body);
        ASSERT_EQ(lines.size(), 1u);
        std::string want;
        for (size_t i = 0; i < c.expect_chars; ++i) want += static_cast<char>('a' + i % 26);
        EXPECT_EQ(text_field(lines[0]), want);
    }
    /* No record at all. */
    std::string path = fresh_path("bounds");
    EXPECT_EQ(0, in_child({{"BOOTVAR_TRACE_FILE", path}}, [] {
                  trace_history_add(kType, 100, nullptr);
                  return 0;
              }));
    EXPECT_EQ(read_file(path), "");
}

TEST(Trace, RotationKeepsOneGenerationUnderTheCap) {
    std::string path = fresh_path("rotate");
    const int cap = 1000;
    ASSERT_EQ(0, in_child({{"BOOTVAR_TRACE_FILE", path},
                           {"BOOTVAR_TRACE_MAX_BYTES", std::to_string(cap)}},
                          [&path, cap] {
                              for (int i = 0; i < 40; ++i) {
                                  add_record(100,
                                             "record " + std::to_string(i) + " padding padding");
                                  struct stat st;
                                  if (stat(path.c_str(), &st) != 0 || st.st_size > cap) return 1;
                              }
                              return 0;
                          }))
        << "the file stayed under the cap after every record";
    std::vector<std::string> old_lines = lines_of(read_file(path + ".1"));
    std::vector<std::string> new_lines = lines_of(read_file(path));
    ASSERT_FALSE(old_lines.empty());
    ASSERT_FALSE(new_lines.empty());
    /* The two generations are consecutive and end with the newest record. */
    std::vector<std::string> texts;
    for (auto &l : old_lines) texts.push_back(text_field(l));
    for (auto &l : new_lines) texts.push_back(text_field(l));
    int first = 40 - static_cast<int>(texts.size());
    for (size_t i = 0; i < texts.size(); ++i)
        EXPECT_EQ(texts[i],
                  "record " + std::to_string(first + static_cast<int>(i)) + " padding padding");
    EXPECT_GT(texts.size(), 10u) << "one old generation is kept";
}

/* A cap that is not a plain positive number keeps the default of 1 MiB. */
TEST(Trace, MalformedCapKeepsTheDefault) {
    const uint64_t default_cap = 1024 * 1024;
    for (const char *cap : {" -1", "-1", "0", "12x", " ", "+-5"}) {
        SCOPED_TRACE(std::string("cap='") + cap + "'");
        std::string path = fresh_path("badcap");
        ASSERT_EQ(0, in_child({{"BOOTVAR_TRACE_FILE", path}, {"BOOTVAR_TRACE_MAX_BYTES", cap}},
                              [&path, default_cap] {
                                  const std::string text(400, 'x');
                                  for (int i = 0; i < 3000; ++i) {
                                      add_record(100, text);
                                      struct stat st;
                                      if (stat(path.c_str(), &st) != 0 ||
                                          static_cast<uint64_t>(st.st_size) > default_cap)
                                          return 1;
                                  }
                                  return 0;
                              }))
            << "the file stayed under the default cap";
        struct stat st;
        EXPECT_EQ(0, stat((path + ".1").c_str(), &st)) << "the default cap rotated the file";
    }
}

/* In a host that did not check the settings before it loaded the module
 * (snmpd, which this system cannot stop from starting), a bad value keeps
 * the default and one line on standard error says which value was ignored,
 * why and what was used instead: once, however many trace points follow. */
struct IgnoredCase {
    Env env;
    std::vector<std::string> lines; /* what standard error holds, in order */
};

const std::string kLevelRange = " is not a number from -2147483648 to 2147483647";
const std::string kCapRange = " is not a number from 1 to 1073741824";

std::string ignored(const std::string &setting, const std::string &value, const std::string &why,
                    const std::string &dflt) {
    return "bootvarsnmp: " + setting + "=" + value + why + "; ignored, using the default " + dflt;
}

const IgnoredCase kIgnored[] = {
    {{{"BOOTVAR_TRACE_HISTORY_LEVEL", "abc"}},
     {ignored("BOOTVAR_TRACE_HISTORY_LEVEL", "abc", kLevelRange, "100")}},
    {{{"BOOTVAR_TRACE_HISTORY_LEVEL", " 101"}},
     {ignored("BOOTVAR_TRACE_HISTORY_LEVEL", " 101", kLevelRange, "100")}},
    {{{"BOOTVAR_TRACE_HISTORY_LEVEL", "2147483648"}},
     {ignored("BOOTVAR_TRACE_HISTORY_LEVEL", "2147483648", kLevelRange, "100")}},
    {{{"BOOTVAR_TRACE_DEBUG_LEVEL", "1e3"}},
     {ignored("BOOTVAR_TRACE_DEBUG_LEVEL", "1e3", kLevelRange, "0")}},
    {{{"BOOTVAR_TRACE_DEBUG_LEVEL", "0x10"}},
     {ignored("BOOTVAR_TRACE_DEBUG_LEVEL", "0x10", kLevelRange, "0")}},
    {{{"BOOTVAR_TRACE_DEBUG_LEVEL", "+5"}},
     {ignored("BOOTVAR_TRACE_DEBUG_LEVEL", "+5", kLevelRange, "0")}},
    {{{"BOOTVAR_TRACE_MAX_BYTES", "-1"}},
     {ignored("BOOTVAR_TRACE_MAX_BYTES", "-1", kCapRange, "1048576")}},
    {{{"BOOTVAR_TRACE_MAX_BYTES", "1073741825"}},
     {ignored("BOOTVAR_TRACE_MAX_BYTES", "1073741825", kCapRange, "1048576")}},
    /* Each bad setting its own line; a good one none. */
    {{{"BOOTVAR_TRACE_HISTORY_LEVEL", "101x"},
      {"BOOTVAR_TRACE_DEBUG_LEVEL", "-"},
      {"BOOTVAR_TRACE_MAX_BYTES", "0"}},
     {ignored("BOOTVAR_TRACE_HISTORY_LEVEL", "101x", kLevelRange, "100"),
      ignored("BOOTVAR_TRACE_DEBUG_LEVEL", "-", kLevelRange, "0"),
      ignored("BOOTVAR_TRACE_MAX_BYTES", "0", kCapRange, "1048576")}},
    {{{"BOOTVAR_TRACE_HISTORY_LEVEL", "-2147483648"}, {"BOOTVAR_TRACE_MAX_BYTES", "1073741824"}},
     {}},
};

TEST(Trace, BadSettingInAnotherHostKeepsTheDefaultAndSaysSoOnce) {
    const std::string err = g_dir + "/ignored.err";
    for (const IgnoredCase &c : kIgnored) {
        std::string what;
        for (const auto &kv : c.env) what += kv.first + "='" + kv.second + "' ";
        SCOPED_TRACE(what);
        Env env = c.env;
        const std::string path = fresh_path("ignored");
        env["BOOTVAR_TRACE_FILE"] = path;
        /* Bit 0: a record at 100 kept, bit 1: one at 101 skipped, bit 2: no
         * debug line at 1 (the defaults) -- for the settings left bad. */
        const int got = in_child(
            env,
            [] {
                int kept = 1, skipped = 1, quiet = 1;
                for (int i = 0; i < 1000; ++i) {
                    kept &= trace_history_skip(kType, 100) == 0;
                    skipped &= trace_history_skip(kType, 101) != 0;
                    quiet &= trace_debug_on(1, 0, 0, 1) == 0;
                }
                add_record(100, "a trace point");
                return kept | skipped << 1 | quiet << 2;
            },
            err);
        if (c.env.count("BOOTVAR_TRACE_HISTORY_LEVEL") && !c.lines.empty()) {
            EXPECT_EQ(got & 3, 3) << "the default history level";
        }
        if (c.env.count("BOOTVAR_TRACE_DEBUG_LEVEL")) {
            EXPECT_EQ(got & 4, 4) << "no debug lines";
        }
        EXPECT_EQ(lines_of(read_file(err)), c.lines);
        EXPECT_EQ(lines_of(read_file(path)).size(), 1u) << "the record was written";
    }
}

TEST(Trace, HistorySurvivesRestartsAndFollowsAnotherWritersRotation) {
    std::string path = fresh_path("restart");
    Env env = {{"BOOTVAR_TRACE_FILE", path}};
    ASSERT_EQ(0, in_child(env, [] {
                  add_record(100, "first run");
                  return 0;
              }));
    ASSERT_EQ(0, in_child(env, [] {
                  add_record(100, "second run");
                  return 0;
              }));
    std::vector<std::string> lines = lines_of(read_file(path));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(text_field(lines[0]), "first run");
    EXPECT_EQ(text_field(lines[1]), "second run");

    /* A writer whose file is renamed away under it writes to the name. */
    ASSERT_EQ(0, in_child(env, [&path] {
                  add_record(100, "before");
                  if (rename(path.c_str(), (path + ".1").c_str()) != 0) return 1;
                  add_record(100, "after");
                  return 0;
              }));
    lines = lines_of(read_file(path));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(text_field(lines[0]), "after");
}

TEST(Trace, DefaultFileInStateDirectoryIsCreatedPrivate) {
    std::string state = g_dir + "/new/state";
    ASSERT_EQ(0, in_child({{"BOOTVAR_STATE_DIR", state}}, [] {
                  add_record(100, "x");
                  return 0;
              }));
    struct stat st;
    ASSERT_EQ(0, stat(state.c_str(), &st));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(0, stat((state + "/trace-history").c_str(), &st));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(lines_of(read_file(state + "/trace-history")).size(), 1u);
}

TEST(Trace, WriteFailuresAreHarmless) {
    /* The history path runs through a regular file: nothing can be opened. */
    std::string blocker = g_dir + "/blocker";
    { std::ofstream(blocker) << "x"; }
    EXPECT_EQ(0, in_child({{"BOOTVAR_TRACE_FILE", blocker + "/sub/trace"}}, [] {
                  for (int i = 0; i < 3; ++i) add_record(100, "dropped");
                  return 0;
              }));
    EXPECT_EQ(read_file(blocker), "x");
}

/* What may be found where the history file should be. None of it is
 * written to; the first record says so in one line on standard error and
 * later ones say nothing; and the caller never waits (a FIFO with no reader,
 * or one with a reader that never reads). */
struct PlantedCase {
    const char *name;
    bool needs_root;
    std::function<void(const std::string &path, const std::string &victim)> plant;
    bool fifo_reader = false; /* hold the FIFO open for reading, never read */
};

const PlantedCase kPlanted[] = {
    {"symbolic link to another file", false,
     [](const std::string &p, const std::string &v) {
         ASSERT_EQ(0, symlink(v.c_str(), p.c_str()));
     }},
    {"FIFO nobody reads", false,
     [](const std::string &p, const std::string &) { ASSERT_EQ(0, mkfifo(p.c_str(), 0600)); }},
    {"FIFO with a reader that never reads", false,
     [](const std::string &p, const std::string &) { ASSERT_EQ(0, mkfifo(p.c_str(), 0600)); },
     true},
    {"directory", false,
     [](const std::string &p, const std::string &) { ASSERT_EQ(0, mkdir(p.c_str(), 0700)); }},
    {"another user's file", true,
     [](const std::string &p, const std::string &) {
         int fd = open(p.c_str(), O_CREAT | O_WRONLY, 0666);
         ASSERT_GE(fd, 0);
         close(fd);
         ASSERT_EQ(0, chown(p.c_str(), 65534, 65534));
     }},
};

void run_planted(bool root_cases) {
    std::string err = g_dir + "/stderr";
    for (const PlantedCase &c : kPlanted) {
        if (c.needs_root != root_cases) continue;
        SCOPED_TRACE(c.name);
        std::string dir = g_dir + "/planted";
        ASSERT_TRUE(bvtest::remove_tree(dir));
        ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
        std::string path = dir + "/trace-history", victim = dir + "/victim";
        { std::ofstream(victim) << "precious\n"; }
        c.plant(path, victim);
        struct stat before;
        ASSERT_EQ(0, lstat(path.c_str(), &before));
        uint64_t t0 = 0;
        {
            struct timespec ts;
            clock_gettime(CLOCK_MONOTONIC, &ts);
            t0 = static_cast<uint64_t>(ts.tv_sec) * 1000 +
                 static_cast<uint64_t>(ts.tv_nsec) / 1000000;
        }
        /* A FIFO with a reader that never reads: opens, but is no regular file. */
        int reader = c.fifo_reader ? open(path.c_str(), O_RDONLY | O_NONBLOCK) : -1;
        int rc = in_child(
            {{"BOOTVAR_TRACE_FILE", path}},
            [] {
                alarm(5); /* a blocked write ends the child with SIGALRM */
                for (int i = 0; i < 3; ++i) add_record(100, "must not land");
                return 0;
            },
            err);
        if (reader >= 0) {
            char b[64];
            EXPECT_LT(read(reader, b, sizeof b), 1) << "the FIFO was written to";
            close(reader);
        }
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        uint64_t t1 = static_cast<uint64_t>(ts.tv_sec) * 1000 +
                      static_cast<uint64_t>(ts.tv_nsec) / 1000000;
        EXPECT_EQ(rc, 0) << "the caller was held up or failed";
        EXPECT_LT(t1 - t0, 2000u);
        EXPECT_EQ(read_file(victim), "precious\n");
        struct stat after;
        ASSERT_EQ(0, lstat(path.c_str(), &after));
        EXPECT_EQ(after.st_ino, before.st_ino);
        if (S_ISREG(after.st_mode)) {
            EXPECT_EQ(after.st_size, 0);
        }
        std::vector<std::string> lines = lines_of(read_file(err));
        EXPECT_EQ(lines.size(), 1u) << read_file(err);
        if (!lines.empty()) {
            EXPECT_NE(lines[0].find("trace history not written to " + path), std::string::npos)
                << lines[0];
        }
    }
}

TEST(Trace, PlantedHistoryFileIsNotWritten) { run_planted(false); }

TEST(Trace, AnotherUsersHistoryFileIsNotWritten) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file another owner";
    run_planted(true);
}

TEST(Trace, HistoryDirectoryOthersCanWriteIsRefused) {
    std::string dir = g_dir + "/open-dir";
    std::string err = g_dir + "/stderr";
    mkdir(dir.c_str(), 0700);
    ASSERT_EQ(0, chmod(dir.c_str(), 0777));
    std::string path = dir + "/trace-history";
    unlink(path.c_str());
    ASSERT_EQ(0, in_child(
                     {{"BOOTVAR_TRACE_FILE", path}},
                     [] {
                         add_record(100, "x");
                         return 0;
                     },
                     err));
    struct stat st;
    EXPECT_NE(0, lstat(path.c_str(), &st))
        << "a history file was made in a directory anyone can write";
    EXPECT_NE(read_file(err).find("mode 0777"), std::string::npos) << read_file(err);
}

struct DebugCase {
    const char *name;
    std::function<void()> print;
    std::string expect;
};

char g_unterminated_module[TRACE_MODULE_NAME_LEN];

const DebugCase kDebug[] = {
    {"module's format with newline",
     [] {
         trace_debug_print(1, trace_module_name, 0,
                           "verify_index: returning %d as valid interface\n", 0);
     },
     "bootvarsnmp: verify_index: returning 0 as valid interface\n"},
    {"newline added", [] { trace_debug_print(1, trace_module_name, 0, "x=%s", "y"); },
     "bootvarsnmp: x=y\n"},
    {"empty text", [] { trace_debug_print(1, "m", 0, "%s", ""); }, "m: \n"},
    {"module name without terminator",
     [] {
         memset(g_unterminated_module, 'm', sizeof g_unterminated_module);
         trace_debug_print(1, g_unterminated_module, 0, "t\n");
     },
     std::string(TRACE_MODULE_NAME_LEN - 1, 'm') + ": t\n"},
};

TEST(Trace, DebugLinesOnStandardError) {
    std::string err = g_dir + "/stderr";
    for (const DebugCase &c : kDebug) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(0, in_child(
                         {{"BOOTVAR_TRACE_DEBUG_LEVEL", "101"}},
                         [&c] {
                             c.print();
                             return 0;
                         },
                         err));
        EXPECT_EQ(read_file(err), c.expect);
    }
    /* A very long line is cut but still one whole line. */
    ASSERT_EQ(0, in_child(
                     {},
                     [] {
                         std::string big(10000, 'q');
                         trace_debug_print(1, trace_module_name, 0, "%s\n", big.c_str());
                         return 0;
                     },
                     err));
    std::string out = read_file(err);
    ASSERT_GE(out.size(), 100u);
    EXPECT_LE(out.size(), 4096u);
    EXPECT_EQ(out.compare(0, 13, "bootvarsnmp: "), 0);
    EXPECT_EQ(out.back(), '\n');
    EXPECT_EQ(out.find('\n'), out.size() - 1);
}

}  // namespace

int main(int argc, char **argv) { return bvtest::main_in_temp_dir(argc, argv, "plattrace", g_dir); }
