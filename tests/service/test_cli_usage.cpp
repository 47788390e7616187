/*
 * bootvarctl's command table, through the library's entry point: every
 * command refuses wrong arguments with its own line (as JSON under --json)
 * before anything is sent, and --help lists every command of the table.
 * The socket named is in a folder that does not exist, so a request that
 * was tried would end in exit 1, not the 2 of bad usage.
 */
#include "bootvarctl.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

struct CliRun {
    int status;
    std::string out, err;
};

// Rewinds first because the output was written through a duplicate of this file's descriptor,
// which shares its offset: without it the read would start at the end and return nothing.
std::string slurp(FILE *f) {
    std::string s;
    rewind(f);
    char b[4096];
    size_t n;
    while ((n = fread(b, 1, sizeof b, f)) > 0) s.append(b, n);
    return s;
}

/* Runs one command line in this process, its standard output and error
 * caught in files. */
CliRun run(std::vector<std::string> words) {
    words.insert(words.begin(), "bootvarctl");
    std::vector<char *> argv;
    // The pointers are taken only after the program name is in place, since inserting may move the
    // strings. words must not change again until the call returns.
    for (std::string &w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    FILE *out = tmpfile(), *err = tmpfile();
    // Empties the test's own buffered output to its real destination; left in the buffer, it would
    // land in the capture files.
    fflush(stdout);
    fflush(stderr);
    int saved_out = dup(1), saved_err = dup(2);
    dup2(fileno(out), 1);
    dup2(fileno(err), 2);
    int status = bootvarctl_run(static_cast<int>(words.size()), argv.data());
    // Must come before descriptors 1 and 2 are restored: text still buffered would otherwise go to
    // the test's output and be missing from the capture.
    fflush(stdout);
    fflush(stderr);
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    close(saved_out);
    close(saved_err);
    CliRun r{status, slurp(out), slurp(err)};
    fclose(out);
    fclose(err);
    return r;
}

struct RefusalCase {
    std::vector<std::string> args;
    std::string line; /* the error's text */
};

// Several rows sit just outside an accepted range: 0 and 4294967295 for an index, 256 bytes for a
// list, 0 and 1000001 for a limit.
const RefusalCase kRefusals[] = {
    {{}, "no command given"},
    {{"nosuch"}, "unknown command nosuch"},
    {{"--nosuch", "list"}, "unknown option --nosuch"},
    {{"list", "x"}, "list takes no arguments"},
    {{"processors", "x"}, "processors takes no arguments"},
    {{"show"}, "show needs exactly one INDEX"},
    {{"show", "1", "2"}, "show needs exactly one INDEX"},
    {{"show", "0"}, "bad index \"0\": a number from 1 to 4294967294"},
    {{"remove", "4294967295"}, "bad index \"4294967295\": a number from 1 to 4294967294"},
    {{"set", "1", "system"}, "set needs INDEX system|kickstart VALUE"},
    {{"set", "x", "system", "a"}, "bad index \"x\": a number from 1 to 4294967294"},
    {{"set", "1", "other", "a"}, "list must be \"system\" or \"kickstart\", not \"other\""},
    {{"set", "1", "system", std::string(256, 'a')}, "an image list holds at most 255 bytes"},
    {{"add"}, "add needs an INDEX"},
    {{"add", "1", "--system"}, "add: unexpected argument --system"},
    {{"add", "1", "--kickstart", std::string(256, 'k')}, "an image list holds at most 255 bytes"},
    {{"import", "x"}, "import takes no arguments; rows come on standard input"},
    {{"export", "x"}, "export takes no arguments; rows go to standard output"},
    {{"backup"}, "backup needs a FILE to write"},
    {{"backup", "a", "b"}, "backup takes [--force] FILE"},
    {{"history", "--limit", "0"}, "history takes only --limit N (1 to 1000000)"},
    {{"history", "--limit=1000001"}, "history takes only --limit N (1 to 1000000)"},
    {{"trace", "x"}, "trace takes only --limit N (1 to 1000000)"},
};

TEST(CliUsage, WrongArgumentsAreRefusedBeforeAnythingIsSent) {
    for (const RefusalCase &c : kRefusals) {
        std::string what;
        for (const std::string &a : c.args)
            what += (a.size() > 20 ? a.substr(0, 20) + "..." : a) + " ";
        SCOPED_TRACE(what);
        CliRun plain = run(c.args);
        EXPECT_EQ(plain.status, 2) << plain.err;
        EXPECT_EQ(plain.out, "");
        EXPECT_EQ(plain.err.substr(0, plain.err.find('\n')), "bootvarctl: " + c.line);
        EXPECT_NE(plain.err.find("\nusage: bootvarctl "), std::string::npos) << "the usage follows";

        std::vector<std::string> json_args = c.args;
        json_args.insert(json_args.begin(), "--json");
        CliRun json = run(json_args);
        EXPECT_EQ(json.status, 2);
        std::string quoted;
        // Only the quotation mark needs a JSON escape here, as no line in the table holds a
        // backslash or control character.
        for (char ch : c.line) quoted += ch == '"' ? std::string("\\\"") : std::string(1, ch);
        // The whole of standard error is compared, so usage text after the JSON object would fail.
        EXPECT_EQ(json.err, "{\"error\":\"" + quoted +
                                "\",\"exit\":2,\"result\":null,\"resultText\":null}\n");
    }
}

TEST(CliUsage, HelpListsEveryCommandOnce) {
    CliRun help = run({"--help"});
    ASSERT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    // Searching backwards from position 0 can match only there, so this tests that the output
    // starts with the usage line.
    EXPECT_EQ(help.out.rfind(
                  "usage: bootvarctl [--socket PATH] [--state-dir DIR] [--json] COMMAND ...\n", 0),
              0u);
    for (const char *cmd : {"list", "show", "processors", "set", "add", "remove", "import",
                            "backup", "export", "history", "trace"}) {
        SCOPED_TRACE(cmd);
        // The newline, two spaces and closing blank tie the match to the start of a command's
        // line, so the word set inside a description does not count.
        std::string at = std::string("\n  ") + cmd + " ";
        size_t first = help.out.find(at);
        EXPECT_NE(first, std::string::npos);
        EXPECT_EQ(help.out.find(at, first + 1), std::string::npos);
    }
    /* Each description starts in one column, after the command or below it. */
    size_t from = help.out.find("\ncommands:\n"), to = help.out.find("\noptions: ");
    ASSERT_TRUE(from != std::string::npos && to != std::string::npos && from < to);
    // The heading is 11 characters long with its newlines; skipping 10 keeps the last one, so the
    // first command also matches the search below. The length keeps the newline before the
    // options, so the last line has an end to find.
    const std::string commands = help.out.substr(from + 10, to - from - 9);
    size_t lines = 0;
    for (size_t at = commands.find("\n  "); at != std::string::npos;
         at = commands.find("\n  ", at + 1)) {
        size_t end = commands.find('\n', at + 1);
        std::string line = commands.substr(at + 1, end - at - 1);
        // Blanks at columns 39 and 40 and text at 41 mark a description in its place. A
        // description line below a long command passes too, so lines can exceed the number of
        // commands.
        if (line.size() > 41 && line[39] == ' ' && line[40] == ' ' && line[41] != ' ') {
            lines++;
            continue;
        }
        /* A command too long for its column: its description is below it. */
        EXPECT_EQ(commands.substr(end + 1, 41), std::string(41, ' ')) << line;
        // end is the newline, so end + 42 is column 41 of the next line, where the description
        // must begin.
        EXPECT_NE(commands[end + 42], ' ') << line;
    }
    EXPECT_GE(lines, 13u);
    EXPECT_EQ(run({"-h"}).out, help.out);
}

}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    char dir[] = "/tmp/bootvarctl-usage-XXXXXX";
    if (!mkdtemp(dir)) return 2;
    // The absent folder is never created, so no connection to this path can succeed.
    std::string sock = std::string(dir) + "/absent/bootvard.sock";
    setenv("BOOTVAR_SOCKET", sock.c_str(), 1);
    setenv("BOOTVAR_STATE_DIR", dir, 1);
    int rc = RUN_ALL_TESTS();
    rmdir(dir);
    return rc;
}
