/*
 * The history reader of the trace facility: files of known lines (both
 * generations, escapes, cut and overlong lines, things that are no file),
 * and records written by the facility itself read back byte for byte.
 * Writing reads the settings once per process, so that case runs in a
 * forked child.
 */
#include "platform/trace.h"
#include "trace_history.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>
#include "temp_dir.h"

namespace {

// Root of the paths the tests build through fresh(). It is passed to main_in_temp_dir by main and
// must hold the folder's path before the first test runs.
std::string g_dir;

// Replaces the whole file. Binary mode keeps carriage returns and a missing last newline as given,
// and the stream closes on return, so a reader opened afterwards sees the full body. A new file
// gets the mode the umask leaves, so tests that expect it to be read need a umask such as 022,
// which clears write for group and others.
void write_file(const std::string &path, const std::string &body) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << body;
}

// Clears the name for both generations and creates nothing. Both unlink and rmdir are tried
// because a test may have left a file, a FIFO or a folder there; their errors are ignored. rmdir
// removes empty folders only, so a filled one has to be emptied by whoever filled it.
std::string fresh(const std::string &name) {
    std::string p = g_dir + "/" + name;
    unlink(p.c_str());
    unlink((p + ".1").c_str());
    rmdir(p.c_str());
    rmdir((p + ".1").c_str());
    return p;
}

// Copies by length instead of stopping at a zero byte, so the three bytes of "a\0b" stay three.
std::string str(const traceHistorySpan &s) { return std::string(s.data, s.len); }

/* What the reader made of one line. */
struct Got {
    uint32_t generation, line, flags;
    int32_t level;
    std::string time, type, level_text, module, text, module_bytes, text_bytes;
};

// Opens, reads to the end and closes, returning the entries in the order the reader gave them. A
// failed open is recorded and gives an empty list; EXPECT is used because ASSERT cannot return
// from a function that has a result. The caller's state array is filled by the open: index 0 is
// the current file, index 1 the older one.
std::vector<Got> read_all(const std::string &path, uint32_t state[2]) {
    std::vector<Got> out;
    traceHistoryReader *r = trace_history_open(path.c_str(), state);
    EXPECT_NE(r, nullptr);
    if (!r) return out;
    traceHistoryEntry e;
    int rc;
    while ((rc = trace_history_next(r, &e)) == 1) {
        // This holds for entries that are no record too: their empty spans must still point at a
        // readable zero byte, not at null.
        for (const traceHistorySpan *s :
             {&e.time, &e.type, &e.level_text, &e.module, &e.text, &e.module_bytes, &e.text_bytes})
            EXPECT_EQ(s->data[s->len], '\0') << "a span ends in a zero byte";
        out.push_back(Got{e.generation, e.line, e.flags, e.level, str(e.time), str(e.type),
                          str(e.level_text), str(e.module), str(e.text), str(e.module_bytes),
                          str(e.text_bytes)});
    }
    // The loop stops on any result but 1, so this tells a proper end from an error.
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(trace_history_next(r, &e), 0) << "the end stays the end";
    trace_history_close(r);
    return out;
}

// The line table compares flags as a whole, so an unexpected extra bit fails there, while the
// generation table looks at the cut bit alone.
constexpr uint32_t kRecord = TRACE_ENTRY_RECORD, kLevel = TRACE_ENTRY_LEVEL, kCut = TRACE_ENTRY_CUT,
                   kOverlong = TRACE_ENTRY_LONG;
/* A line of the five fields whose level is a number: what the writer writes. */
constexpr uint32_t kRecordAndLevel = kRecord | kLevel;

// Four fields, each closed by its tab, 52 bytes in all; whatever is appended becomes the text
// field. It must stay defined above kLines, whose initializers use its value and its size.
const std::string kHead = "2026-12-24T10:00:00.000Z\t0x00730000\t100\tbootvarsnmp\t";

/* One line of a file and what the reader must make of it. */
struct LineCase {
    const char *what;
    std::string line; /* without its newline */
    uint32_t flags;
    // Expected to be 0 whenever the level flag is missing, as with 99999999999, which does not fit
    // in 32 bits.
    int32_t level;
    // The fields after unescaping; both are empty when the line is no record.
    std::string module_bytes, text_bytes;
    std::string text; /* the text field as written */
};

// The cases fix how escapes are undone. Two hex digits after \x make one byte, so a\x00b gives
// three bytes, and the expected string needs an explicit length because a plain literal would end
// at the zero. A backslash before anything unknown is dropped and the rest kept: \q gives q, \x4
// gives x4. A lone backslash at the end stays. The length limit excludes the newline:
// TRACE_HISTORY_LINE_MAX bytes are still a record, one more is not.
const LineCase kLines[] = {
    {"plain record", kHead + "set refused", kRecordAndLevel, 100, "bootvarsnmp", "set refused",
     "set refused"},
    {"each escape the writer makes",
     kHead + "tab\\there nl\\nbs\\\\ cr\\r bell\\x07 del\\x7f hi\\xC3\\xa9", kRecordAndLevel, 100,
     "bootvarsnmp", "tab\there nl\nbs\\ cr\r bell\x07 del\x7f hi\xc3\xa9",
     "tab\\there nl\\nbs\\\\ cr\\r bell\\x07 del\\x7f hi\\xC3\\xa9"},
    {"escapes the writer never makes", kHead + "\\q \\x4 \\xZZ end\\", kRecordAndLevel, 100,
     "bootvarsnmp", "q x4 xZZ end\\", "\\q \\x4 \\xZZ end\\"},
    {"escaped zero byte is kept as a byte", kHead + "a\\x00b", kRecordAndLevel, 100, "bootvarsnmp",
     std::string("a\0b", 3), "a\\x00b"},
    {"escaped module", "t\t0x1\t5\tmo\\tdule\tx", kRecordAndLevel, 5, "mo\tdule", "x", "x"},
    {"text holds the rest, tabs too", "t\t0x1\t5\tm\ta\tb\tc", kRecordAndLevel, 5, "m", "a\tb\tc",
     "a\tb\tc"},
    {"empty text", "t\t0x1\t5\tm\t", kRecordAndLevel, 5, "m", "", ""},
    {"negative level", "t\t0x1\t-7\tm\tx", kRecordAndLevel, -7, "m", "x", "x"},
    {"level not a number", "t\t0x1\tlow\tm\tx", kRecord, 0, "m", "x", "x"},
    {"level out of range", "t\t0x1\t99999999999\tm\tx", kRecord, 0, "m", "x", "x"},
    {"empty level", "t\t0x1\t\tm\tx", kRecord, 0, "m", "x", "x"},
    {"three tabs: no record", "t\t0x1\t5\tm", 0, 0, "", "", ""},
    {"empty line", "", 0, 0, "", "", ""},
    {"carriage return stays in the text", kHead + "x\r", kRecordAndLevel, 100, "bootvarsnmp", "x\r",
     "x\r"},
    {"longest line taken whole", kHead + std::string(TRACE_HISTORY_LINE_MAX - kHead.size(), 'w'),
     kRecordAndLevel, 100, "bootvarsnmp", std::string(TRACE_HISTORY_LINE_MAX - kHead.size(), 'w'),
     std::string(TRACE_HISTORY_LINE_MAX - kHead.size(), 'w')},
    {"one byte longer: never a record",
     kHead + std::string(TRACE_HISTORY_LINE_MAX - kHead.size() + 1, 'w'), kOverlong, 0, "", "", ""},
    {"far longer than the read buffer", kHead + std::string(20000, 'v'), kOverlong, 0, "", "", ""},
};

TEST(TraceHistory, LinesOfTheCurrentFile) {
    std::string path = fresh("lines");
    std::string body;
    // Every line gets its newline, the last one too, so no entry may carry the cut flag. All cases
    // share one file, which also checks that a line leaves nothing behind that disturbs the next.
    for (const LineCase &c : kLines) body += c.line + "\n";
    write_file(path, body);
    uint32_t state[2];
    std::vector<Got> got = read_all(path, state);
    EXPECT_EQ(state[0], TRACE_GEN_READ);
    EXPECT_EQ(state[1], TRACE_GEN_ABSENT);
    // Fatal, because the loop below pairs entry i with case i and would otherwise index past the
    // table or compare the wrong lines.
    ASSERT_EQ(got.size(), sizeof kLines / sizeof kLines[0]);
    for (size_t i = 0; i < got.size(); i++) {
        const LineCase &c = kLines[i];
        const Got &g = got[i];
        SCOPED_TRACE(c.what);
        EXPECT_EQ(g.generation, 0u);
        EXPECT_EQ(g.line, i + 1) << "lines after an overlong one are found again";
        EXPECT_EQ(g.flags, c.flags);
        EXPECT_EQ(g.level, c.level);
        EXPECT_EQ(g.module_bytes, c.module_bytes);
        EXPECT_EQ(g.text_bytes, c.text_bytes);
        EXPECT_EQ(g.text, c.text);
        if (c.flags & kRecord) {
            // Time is what stands before the first tab, type what stands between the first and the
            // second. For kHead the tabs are at 24 and 35, so the type has 35 - 24 - 1 = 10
            // characters, "0x00730000".
            size_t tab = c.line.find('\t');
            EXPECT_EQ(g.time, c.line.substr(0, tab));
            EXPECT_EQ(g.type, c.line.substr(tab + 1, c.line.find('\t', tab + 1) - tab - 1));
        } else {
            // A line that is no record still yields an entry with its number, but its fields are
            // empty.
            EXPECT_EQ(g.time, "");
            EXPECT_EQ(g.module, "");
        }
    }
}

/* Both generations, the older first; a line the file ends inside (a write
 * that was cut short) is the last entry of its generation and says so. */
struct GenCase {
    const char *what;
    const char *older;                                  /* "<path>.1"; nullptr: absent */
    const char *current;                                /* "<path>"; nullptr: absent */
    std::vector<std::pair<uint32_t, std::string>> want; /* generation, text of each entry */
    // Counted over the whole of want, not within a generation: in the case where the older file is
    // cut, index 1 is that file's last entry and index 2 already belongs to the current file.
    std::vector<uint32_t> cut;                          /* indexes of entries flagged as cut */
};

// The cut flag does not depend on the line being a record. "t\t0\t1" has just two tabs, so it
// comes back with empty text but is still an entry flagged as cut.
const GenCase kGens[] = {
    {"both",
     "t\t0\t1\tm\ta\nt\t0\t1\tm\tb\n",
     "t\t0\t1\tm\tc\n",
     {{1, "a"}, {1, "b"}, {0, "c"}},
     {}},
    {"only the older", "t\t0\t1\tm\ta\n", nullptr, {{1, "a"}}, {}},
    {"only the current", nullptr, "t\t0\t1\tm\tc\n", {{0, "c"}}, {}},
    {"neither", nullptr, nullptr, {}, {}},
    {"cut record at the current file's end",
     "t\t0\t1\tm\ta\n",
     "t\t0\t1\tm\tc\nt\t0\t1\tm\tcu",
     {{1, "a"}, {0, "c"}, {0, "cu"}},
     {2}},
    {"cut record at the older file's end does not run into the current",
     "t\t0\t1\tm\ta\nt\t0\t1\tm\tcu",
     "t\t0\t1\tm\tc\n",
     {{1, "a"}, {1, "cu"}, {0, "c"}},
     {1}},
    {"cut inside the fields", nullptr, "t\t0\t1\tm\tc\nt\t0\t1", {{0, "c"}, {0, ""}}, {1}},
    {"empty files", "", "", {}, {}},
};

TEST(TraceHistory, BothGenerationsOldestFirst) {
    for (const GenCase &c : kGens) {
        SCOPED_TRACE(c.what);
        // Cleared for each case, since all share one name and a file from the case before would
        // otherwise count as present.
        std::string path = fresh("gens");
        if (c.older) write_file(path + ".1", c.older);
        if (c.current) write_file(path, c.current);
        uint32_t state[2];
        std::vector<Got> got = read_all(path, state);
        EXPECT_EQ(state[1], c.older ? TRACE_GEN_READ : TRACE_GEN_ABSENT);
        EXPECT_EQ(state[0], c.current ? TRACE_GEN_READ : TRACE_GEN_ABSENT);
        ASSERT_EQ(got.size(), c.want.size());
        // One counter per generation, indexed by generation number, so numbering starts again at 1
        // in the current file. The case "both" expects 1, 2 for the older file and then 1.
        uint32_t line[2] = {0, 0};
        for (size_t i = 0; i < got.size(); i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(got[i].generation, c.want[i].first);
            EXPECT_EQ(got[i].line, ++line[c.want[i].first]) << "numbered within its generation";
            EXPECT_EQ(got[i].text_bytes, c.want[i].second);
            bool cut = false;
            for (uint32_t k : c.cut) cut |= k == i;
            EXPECT_EQ((got[i].flags & kCut) != 0, cut);
        }
    }
}

/* Something other than a regular file is not read, and never waited on. */
TEST(TraceHistory, OnlyRegularFilesAreRead) {
    std::string path = fresh("odd");
    // The FIFO stands in the current file's place and the folder in the older one's, so one open
    // covers both kinds.
    ASSERT_EQ(0, mkfifo(path.c_str(), 0600));
    ASSERT_EQ(0, mkdir((path + ".1").c_str(), 0700));
    // Opening a FIFO for reading normally blocks until a writer comes. SIGALRM's default action
    // then ends the process, and the alarm(0) after the read cancels it so that later tests are
    // not hit.
    alarm(5); /* a reader that waits on the FIFO ends the test */
    uint32_t state[2];
    std::vector<Got> got = read_all(path, state);
    alarm(0);
    EXPECT_EQ(state[0], TRACE_GEN_NOT_REGULAR);
    EXPECT_EQ(state[1], TRACE_GEN_NOT_REGULAR);
    EXPECT_TRUE(got.empty());
    unlink(path.c_str());
    rmdir((path + ".1").c_str());
}

/* The reader applies the writer's rule: what the writer would have refused
 * to write into is not shown as its history, and the refusal says why.
 * (what, root only, builds the file in a folder of its own and returns the
 * path to read, what the refusal names) */
struct TrustCase {
    const char *name;
    bool needs_root;
    std::string (*build)(const std::string &dir);
    // Matched as a part of the refusal, so the message may say more around it.
    const char *reason;
};

// Must differ from the uid running the tests. The last case's expected reason spells the number
// out, so the two change together.
constexpr uid_t kOther = 65534;
// A complete, valid record: if a refused file were read after all, the reader would return an
// entry and the test would notice.
constexpr const char kForged[] = "t\t0\t1\tm\tforged\n";

// Where two things are wrong, the expected reason fixes which is named: for another user's link in
// a 0777 folder it is the folder's mode, not the link.
const TrustCase kTrustCases[] = {
    {"a folder others may write", false,
     [](const std::string &d) {
         // Set by chmod because the umask would take bits away from a mode given to mkdir.
         EXPECT_EQ(0, chmod(d.c_str(), 0777));
         write_file(d + "/h", kForged);
         return d + "/h";
     },
     "mode 0777: writable by group or others"},
    {"a link, even this user's own", false,
     [](const std::string &d) {
         write_file(d + "/elsewhere", kForged);
         EXPECT_EQ(0, symlink("elsewhere", (d + "/h").c_str()));
         return d + "/h";
     },
     "/h: a symbolic link"},
    {"a file others may write", false,
     [](const std::string &d) {
         write_file(d + "/h", kForged);
         // 0646 gives write to others but not to the group, so one of the two must be enough for a
         // refusal.
         EXPECT_EQ(0, chmod((d + "/h").c_str(), 0646));
         return d + "/h";
     },
     "mode 0646: writable by group or others"},
    {"another user's link in a world-writable folder", true,
     [](const std::string &d) {
         write_file(d + "/elsewhere", kForged);
         EXPECT_EQ(0, symlink("elsewhere", (d + "/h").c_str()));
         // lchown changes the owner of the link itself; chown would follow it and change the
         // target instead.
         EXPECT_EQ(0, lchown((d + "/h").c_str(), kOther, kOther));
         EXPECT_EQ(0, chmod(d.c_str(), 0777));
         return d + "/h";
     },
     "mode 0777: writable by group or others"},
    {"another user's link in this user's folder", true,
     [](const std::string &d) {
         write_file(d + "/elsewhere", kForged);
         EXPECT_EQ(0, symlink("elsewhere", (d + "/h").c_str()));
         EXPECT_EQ(0, lchown((d + "/h").c_str(), kOther, kOther));
         return d + "/h";
     },
     "/h: a symbolic link"},
    {"another user's file", true,
     [](const std::string &d) {
         write_file(d + "/h", kForged);
         // With no write bits for group or others, ownership is the one thing left to refuse.
         EXPECT_EQ(0, chmod((d + "/h").c_str(), 0600));
         EXPECT_EQ(0, chown((d + "/h").c_str(), kOther, kOther));
         return d + "/h";
     },
     "owned by uid 65534, mode 0600: another user's file"},
};

// Runs the half of the table that matches root_cases, so that the cases needing root can be
// skipped as a test of their own.
void run_trust_cases(bool root_cases) {
    for (const TrustCase &c : kTrustCases) {
        if (c.needs_root != root_cases) continue;
        SCOPED_TRACE(c.name);
        // The index comes from the element's address, so c has to stay a reference into the table;
        // a copy would make the subtraction meaningless.
        std::string dir = fresh(std::string("trust-") + std::to_string(&c - kTrustCases));
        // Starts out private, so that a refusal comes from what build changes.
        ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
        const std::string path = c.build(dir);
        uint32_t state[2];
        traceHistoryReader *r = trace_history_open(path.c_str(), state);
        // A refusal is not a failed open: there is still a reader, which carries the reason and
        // has to be closed.
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(state[0], TRACE_GEN_REFUSED);
        const char *why = trace_history_refusal(r, 0);
        ASSERT_NE(why, nullptr);
        EXPECT_NE(std::string(why).find(c.reason), std::string::npos) << why;
        traceHistoryEntry e;
        EXPECT_EQ(trace_history_next(r, &e), 0) << "a refused file was read";
        trace_history_close(r);
        // The folder has files in it by now, which fresh() could not remove with rmdir.
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(0, system(cmd.c_str()));
    }
}

TEST(TraceHistory, RefusesWhatTheWriterWouldRefuse) { run_trust_cases(false); }

TEST(TraceHistory, RefusesAnotherUsersFileOrLink) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file or link another owner";
    run_trust_cases(true);
}

/* A private file of this user's is read, and nothing is said against it. */
TEST(TraceHistory, APrivateFileIsRead) {
    std::string path = fresh("private");
    write_file(path, kForged);
    uint32_t state[2];
    std::vector<Got> got = read_all(path, state);
    EXPECT_EQ(state[0], TRACE_GEN_READ);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text_bytes, "forged");
}

/* The generations are held from the open: a rotation while reading neither
 * loses the older generation nor reads a line twice. */
TEST(TraceHistory, RotationWhileReadingKeepsWhatWasOpened) {
    std::string path = fresh("rot");
    write_file(path + ".1", "t\t0\t1\tm\told\n");
    write_file(path, "t\t0\t1\tm\tnew\n");
    // The state argument may be null when the caller does not need it.
    traceHistoryReader *r = trace_history_open(path.c_str(), nullptr);
    ASSERT_NE(r, nullptr);
    // The rename replaces the older file's name, so "old" can now be reached through the reader's
    // open file alone. A reader that opened each name when it got there would return "new" and
    // "newest" instead.
    ASSERT_EQ(0, rename(path.c_str(), (path + ".1").c_str()));
    write_file(path, "t\t0\t1\tm\tnewest\n");
    std::vector<std::string> texts;
    traceHistoryEntry e;
    while (trace_history_next(r, &e) == 1) texts.push_back(str(e.text_bytes));
    trace_history_close(r);
    EXPECT_EQ(texts, (std::vector<std::string>{"old", "new"}));
}

TEST(TraceHistory, OpenRefusesWhatItCannotName) {
    // Preset to a value that is not expected back, so the check below shows that state is written
    // even when the open returns null.
    uint32_t state[2] = {7, 7};
    EXPECT_EQ(trace_history_open(nullptr, state), nullptr);
    EXPECT_EQ(state[0], TRACE_GEN_ABSENT);
    // The slash and TRACE_HISTORY_PATH_MAX - 2 letters make TRACE_HISTORY_PATH_MAX - 1 characters,
    // which with the closing zero fills the limit exactly. One more letter must be refused. No
    // such file is created, so a missing file is no reason for a null reader.
    std::string longest = "/" + std::string(TRACE_HISTORY_PATH_MAX - 2, 'p');
    traceHistoryReader *r = trace_history_open(longest.c_str(), state);
    EXPECT_NE(r, nullptr) << "every name trace_history_file gives can be opened";
    trace_history_close(r);
    EXPECT_EQ(trace_history_open((longest + "p").c_str(), state), nullptr);
    std::string unterminated(TRACE_HISTORY_PATH_MAX + 100, 'p');
    EXPECT_EQ(trace_history_open(unterminated.c_str(), state), nullptr);
    // Closing a null reader must do nothing; the check is that the call returns.
    trace_history_close(nullptr);
}

/* The file's name as the writer finds it, from the environment now. */
struct FileCase {
    const char *what;
    // Null means the variable is unset, an empty string that it is set to nothing; the reader
    // treats both as not given.
    const char *trace_file, *state_dir, *xdg, *home;
    // Includes the closing zero. "/s/trace-history" has 16 characters, so 16 bytes are too few and
    // 17 just fit.
    uint32_t cap;
    const char *want; /* nullptr: none */
    const char *why;  /* part of the reason when there is none */
};

// The first rows also set variables of lower rank, which fixes the order: trace file, state
// directory, XDG state home, HOME.
const FileCase kFiles[] = {
    {"the setting wins", "/x/hist", "/s", nullptr, "/h", 256, "/x/hist", nullptr},
    {"in the state directory", nullptr, "/s", "/xdg", "/h", 256, "/s/trace-history", nullptr},
    {"XDG state home", nullptr, nullptr, "/xdg", "/h", 256, "/xdg/bootvar/trace-history", nullptr},
    {"HOME", nullptr, nullptr, nullptr, "/h", 256, "/h/.local/state/bootvar/trace-history",
     nullptr},
    {"empty setting is no setting", "", "/s", nullptr, nullptr, 256, "/s/trace-history", nullptr},
    {"does not fit", nullptr, "/s", nullptr, nullptr, 16, nullptr, "too long"},
    {"just fits", nullptr, "/s", nullptr, nullptr, 17, "/s/trace-history", nullptr},
};

TEST(TraceHistory, FileNamedAsTheWriterNamesIt) {
    for (const FileCase &c : kFiles) {
        SCOPED_TRACE(c.what);
        const char *names[] = {"BOOTVAR_TRACE_FILE", "BOOTVAR_STATE_DIR", "XDG_STATE_HOME", "HOME"};
        const char *values[] = {c.trace_file, c.state_dir, c.xdg, c.home};
        // Each variable is set or removed for every case, so nothing carries over from the case
        // before or from the environment the tests were started in.
        for (int i = 0; i < 4; i++) {
            if (values[i])
                setenv(names[i], values[i], 1);
            else
                unsetenv(names[i]);
        }
        // Exactly cap bytes and filled with a letter, so the closing zero that the comparison
        // below relies on must come from the call.
        std::vector<char> path(c.cap, 'Z');
        char why[160] = "";
        int rc = trace_history_file(path.data(), c.cap, why, sizeof why);
        if (c.want) {
            EXPECT_EQ(rc, 0) << why;
            EXPECT_EQ(std::string(path.data()), c.want);
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_NE(std::string(why).find(c.why), std::string::npos) << why;
        }
    }
    // With all four variables gone, a missing state directory is expected for ordinary users;
    // nothing is asserted for root.
    if (geteuid() != 0) {
        for (const char *v : {"BOOTVAR_TRACE_FILE", "BOOTVAR_STATE_DIR", "XDG_STATE_HOME", "HOME"})
            unsetenv(v);
        char path[64], why[160] = "";
        EXPECT_EQ(trace_history_file(path, sizeof path, why, sizeof why), -1);
        EXPECT_NE(std::string(why).find("no state directory"), std::string::npos) << why;
    }
}

/* Records written by the facility, every byte value from 1 to 255 among
 * them, come back as they were traced; enough of them to rotate, so the
 * entries cross from one generation to the other. */
TEST(TraceHistory, ReadsBackWhatTheFacilityWrote) {
    std::string path = fresh("round");
    std::vector<std::string> texts;
    for (int i = 0; i < 60; i++) {
        std::string t = "record " + std::to_string(i) + ":";
        // Each record takes every fifth byte value, shifted by i, so any five records in a row
        // cover 1 to 255. Backslash, tab and newline go into all of them, as they have escapes of
        // their own.
        for (int b = 1; b < 256; b++)
            if ((b + i) % 5 == 0 || b == '\\' || b == '\t' || b == '\n') t += static_cast<char>(b);
        texts.push_back(t);
    }
    // Output still buffered at the fork would exist in both processes and could be printed twice.
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Set in the child before its first trace call, because the settings are read once per
        // process. The small size limit forces rotation within 60 records.
        setenv("BOOTVAR_TRACE_FILE", path.c_str(), 1);
        setenv("BOOTVAR_TRACE_MAX_BYTES", "5000", 1);
        for (size_t i = 0; i < texts.size(); i++) {
            traceHistoryRecord rec{};
            // The negated index doubles as the record's identity when it is read back, and tests
            // negative levels on the way.
            rec.level = -static_cast<int32_t>(i);
            memcpy(rec.text, texts[i].data(), texts[i].size());
            // The length is 4 bytes of level, the text and its closing zero, which the zeroed rec
            // supplies. Record 0 has 62 bytes of text, so 67 is passed.
            trace_history_add(0x00730000u, static_cast<uint32_t>(4 + texts[i].size() + 1), &rec);
        }
        // Leaves without running the parent's exit handlers or flushing its streams a second time.
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    uint32_t state[2];
    std::vector<Got> got = read_all(path, state);
    ASSERT_EQ(state[1], TRACE_GEN_READ) << "the file was rotated";
    ASSERT_GE(got.size(), 20u);
    ASSERT_LE(got.size(), texts.size());
    // Rotation may have dropped the oldest records, but what remains must be the unbroken end of
    // the sequence. With 40 entries read, first is 20, and entry 0 must be record 20 with level
    // -20.
    size_t first = texts.size() - got.size();
    bool both = false;
    for (size_t i = 0; i < got.size(); i++) {
        SCOPED_TRACE(i);
        // Compared whole, so a record cut short by a rotation would fail here.
        EXPECT_EQ(got[i].flags, kRecordAndLevel);
        EXPECT_EQ(got[i].text_bytes, texts[first + i]);
        EXPECT_EQ(got[i].level, -static_cast<int32_t>(first + i));
        EXPECT_EQ(got[i].module_bytes, "bootvarsnmp");
        EXPECT_EQ(got[i].type, "0x00730000");
        // The text as stored has its tabs escaped, even though every record was traced with one.
        EXPECT_EQ(got[i].text.find('\t'), std::string::npos);
        both |= i > 0 && got[i].generation != got[i - 1].generation;
    }
    EXPECT_TRUE(both) << "entries of both generations";
}

}  // namespace

int main(int argc, char **argv) {
    return bvtest::main_in_temp_dir(argc, argv, "plattrace-read", g_dir);
}
