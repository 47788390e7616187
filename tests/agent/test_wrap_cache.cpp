/*
 * The agent's TCP-wrappers cache against libwrap itself: for every rule set
 * and client below, a decision the cache makes must be the one libwrap's
 * hosts_ctl makes over the same files, and the rules with effects or
 * outside input must be left to libwrap. libwrap reads the files named by
 * hosts_allow_table and hosts_deny_table, pointed here at temporary files.
 */
#include "wrap_cache.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <tcpd.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "temp_dir.h"

using bootvar_agent::WrapCache;
using bootvar_agent::WrapTable;
using bootvar_agent::WrapVerdict;

namespace {

std::string g_dir;
// Set in main. libwrap holds pointers into both strings, so a test may rewrite the files but must
// not assign to these.
std::string g_allow, g_deny;

// Marks a missing file and is recognised by its address, not its content, so pass this constant
// and never a copy of the text. The literal is in two pieces because a hex escape takes every hex
// digit after it and would swallow the "ab" of "absent".
constexpr const char *kAbsent = "\x01"
                                "absent";

// Unlinks first, so the new file does not inherit the mode of the old one, and kAbsent needs no
// more than that. The chmod sets the mode whatever the umask is, which matters because a file
// writable by others is not decided by the cache.
void put(const std::string &path, const char *text) {
    unlink(path.c_str());
    if (text == kAbsent) return;
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    f.close();
    chmod(path.c_str(), 0644);
}

// The in-memory twin of put: an empty text is a present file without rules, while kAbsent leaves
// the table as constructed.
WrapTable table(const char *text) {
    WrapTable t;
    if (text != kAbsent) {
        t.present = true;
        t.text = text;
    }
    return t;
}

// Asks libwrap directly, past counting_real, so these calls do not show in g_real_calls. The casts
// are there because hosts_ctl takes plain char pointers.
int real_ctl(const char *daemon, const char *addr) {
    return hosts_ctl(const_cast<char *>(daemon), const_cast<char *>("unknown"),
                     const_cast<char *>(addr), const_cast<char *>("unknown"));
}

/* Rule sets: hosts.allow, hosts.deny, and whether every (daemon, IPv4
 * client) pair below is decided without libwrap. */
struct RuleCase {
    const char *name;
    const char *allow;
    const char *deny;
    // True demands a verdict for all 15 pairs, 3 daemons by 5 clients. False demands only that at
    // least one pair is unsure, so a rule that matches one client may still leave the others
    // decided.
    bool all_certain;
};

const RuleCase kRules[] = {
    {"no files", kAbsent, kAbsent, true},
    {"empty files", "", "", true},
    {"deny all", "", "ALL: ALL\n", true},
    {"allow one address, deny the rest", "bootvar-agent: 127.0.0.1\n", "ALL: ALL\n", true},
    {"daemon names ignore case", "", "Bootvar-Agent: 127.0.0.1\n", true},
    {"address prefix", "bootvar-agent: 127.0.0.\n", "ALL: ALL\n", true},
    {"net/mask and prefix length", "bootvar-agent: 10.0.0.0/255.0.0.0, 192.168.1.0/24\n",
     "ALL:ALL\n", true},
    {"net not on its mask never matches", "ALL: 127.0.0.5/255.0.0.0 127.0.0.1/32\n", "ALL: ALL\n",
     true},
    {"EXCEPT in both lists", "ALL EXCEPT snmpd: ALL EXCEPT 127.0.0.2\n", "ALL: ALL\n", true},
    {"nested EXCEPT", "", "ALL: ALL EXCEPT 127.0.0.0/8 EXCEPT 127.0.0.1\n", true},
    {"deny option in hosts.allow, allow option in hosts.deny", "bootvar-agent: 127.0.0.1: deny\n",
     "bootvar-agent: 10.1.2.3 : ALLOW \nALL: ALL\n", true},
    {"UNKNOWN matches a client without a name", "",
     "bootvar-agent: localhost, .example.com, UNKNOWN\n", true},
    {"host names never match a client without a name", "bootvar-agent: localhost\n", "ALL: ALL\n",
     true},
    {"KNOWN, LOCAL, PARANOID", "", "bootvar-agent: KNOWN LOCAL PARANOID\n", true},
    {"suffix matches the address's tail", "", "ALL: .0.0.1\n", true},
    {"comments, blank lines, CRLF, an empty EXCEPT",
     "# allow nothing here: ALL\n\n \t\nbootvar-agent: 127.0.0.1 EXCEPT 127.0.0.1\r\n",
     "ALL: .2\r\n", true},
    {"daemon EXCEPT", "", "ALL EXCEPT bootvar-agent: ALL\n", true},
    {"a rule for another daemon with options is never reached", "sshd: ALL: spawn /bin/false\n",
     "ntpd: ALL: severity auth.info\n", true},
    {"zero mask, names, several lists", "ALL: 0.0.0.0/0.0.0.0: deny\n", "", true},
    {"unknown as a host name, first match wins",
     "snmpd: 8.8.4.4, 10.1.2.3 EXCEPT 10.1.2.3\nbootvar-agent: unknown: deny\n", "ALL: ALL\n",
     true},
    /* Left to libwrap, at least for some pairs. */
    {"spawn", "bootvar-agent: 127.0.0.1: spawn /bin/true\n", "ALL: ALL\n", false},
    {"severity option", "", "bootvar-agent: ALL: severity auth.info\n", false},
    {"empty option field", "", "bootvar-agent: ALL:\n", false},
    {"patterns from a file", "bootvar-agent: /nonexistent/patterns\n", "ALL: ALL\n", false},
    {"netgroup", "", "bootvar-agent: @nosuchgroup\n", false},
    {"user@host", "bootvar-agent: nobody@127.0.0.1\n", "ALL: ALL\n", false},
    {"wildcard", "bootvar-agent: 127.0.0.*\n", "ALL: ALL\n", false},
    {"IPv6 pattern", "bootvar-agent: [::1]\n", "ALL: ALL\n", false},
    {"port number as daemon", "", "161: ALL\n", false},
    {"mask of all ones", "ALL: 127.0.0.1/255.255.255.255\n", "ALL: ALL\n", false},
    {"octal net", "ALL: 0177.0.0.1/8\n", "ALL: ALL\n", false},
    {"missing newline at the end", "bootvar-agent: 127.0.0.1", "ALL: ALL\n", false},
    {"missing colon", "bootvar-agent 127.0.0.1\n", "ALL: ALL\n", false},
    {"continued line", "bootvar-agent: \\\n 127.0.0.1\n", "ALL: ALL\n", false},
};

// The third name differs from the first only in case, so each rule set also tests that daemon
// names match without regard to case.
const char *const kDaemons[] = {"bootvar-agent", "snmpd", "BOOTVAR-AGENT"};
const char *const kClients[] = {"127.0.0.1", "127.0.0.2", "10.1.2.3", "192.168.1.77", "8.8.4.4"};

TEST(WrapCache, SameDecisionsAsLibwrap) {
    for (const RuleCase &c : kRules) {
        SCOPED_TRACE(c.name);
        put(g_allow, c.allow);
        put(g_deny, c.deny);
        WrapTable allow = table(c.allow), deny = table(c.deny);
        int certain = 0, total = 0;
        for (const char *d : kDaemons) {
            for (const char *a : kClients) {
                SCOPED_TRACE(std::string(d) + " " + a);
                WrapVerdict v = bootvar_agent::wrap_evaluate(allow, deny, d, a);
                // Runs for unsure pairs too, so the options in kRules really take effect here: the
                // spawn rule starts /bin/true. A rule that replaces or ends the process must not
                // go into that table.
                int real = real_ctl(d, a);
                ++total;
                // Unsure is not a disagreement, only a pair handed on; the counts after the loops
                // catch a cache that hands on too much or too little.
                if (v == WrapVerdict::unsure) continue;
                ++certain;
                EXPECT_EQ(v == WrapVerdict::allow ? 1 : 0, real)
                    << "the cache disagrees with libwrap";
            }
        }
        if (c.all_certain)
            EXPECT_EQ(certain, total) << "decidable rules left to libwrap";
        else
            EXPECT_LT(certain, total) << "a rule that must go to libwrap was decided here";
    }
}

// "ALL: ALL" would match each of these clients, so an unsure verdict must come from the form of
// the address or the daemon name and not from the rules.
TEST(WrapCache, ClientsOtherThanPlainIPv4AreLeftToLibwrap) {
    WrapTable allow = table(""), deny = table("ALL: ALL\n");
    for (const char *a :
         {"::1", "::ffff:127.0.0.1", "unknown", "127.0.0.01", "127.1", "", "1.2.3.4.5"})
        EXPECT_EQ(bootvar_agent::wrap_evaluate(allow, deny, "bootvar-agent", a),
                  WrapVerdict::unsure)
            << a;
    for (const char *d : {"", "snmp.d", "a b", "::ffff:x"})
        EXPECT_EQ(bootvar_agent::wrap_evaluate(allow, deny, d, "127.0.0.1"), WrapVerdict::unsure)
            << d;
}

TEST(WrapCache, TwistIsNeverDecidedHere) {
    /* twist replaces the calling process: not something to try on libwrap
     * here, only to see that the cache leaves it alone. */
    WrapTable allow = table("bootvar-agent: ALL: twist /bin/echo no\n"), deny = table("");
    EXPECT_EQ(bootvar_agent::wrap_evaluate(allow, deny, "bootvar-agent", "127.0.0.1"),
              WrapVerdict::unsure);
}

/* The real call, counted. */
int g_real_calls = 0;
// Passed to the cache as its way to libwrap. It reads the same two files, because main points
// libwrap's table names at them, and the count proves independently of last_source whether libwrap
// was asked.
int counting_real(char *d, char *n, char *a, char *u) {
    ++g_real_calls;
    return hosts_ctl(d, n, a, u);
}

// Gives "unknown" for both the client's name and the user, the only form of call these tests
// expect the cache to decide itself. The result is 1 for allowed and 0 for denied, as from
// hosts_ctl.
int check(WrapCache &cache, const char *addr, const char *daemon = "bootvar-agent") {
    return cache.check(g_allow.c_str(), g_deny.c_str(), const_cast<char *>(daemon),
                       const_cast<char *>("unknown"), const_cast<char *>(addr),
                       const_cast<char *>("unknown"), counting_real);
}

/* Files are trusted for caching once their timestamps are a second old. */
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); }

TEST(WrapCache, RepeatsComeFromTheCacheAndAChangeIsSeenAtOnce) {
    put(g_allow, "bootvar-agent: 127.0.0.1\n");
    put(g_deny, "ALL: ALL\n");
    // Without this wait the files would still count as freshly changed, and the second call would
    // be evaluated again instead of cached.
    settle();
    WrapCache cache;
    g_real_calls = 0;
    EXPECT_EQ(check(cache, "127.0.0.1"), 1);
    EXPECT_EQ(cache.last_source(), WrapCache::Source::evaluated);
    EXPECT_EQ(check(cache, "127.0.0.1"), 1);
    EXPECT_EQ(cache.last_source(), WrapCache::Source::cached);
    EXPECT_EQ(check(cache, "127.0.0.2"), 0);
    EXPECT_EQ(check(cache, "127.0.0.2"), 0);
    EXPECT_EQ(cache.last_source(), WrapCache::Source::cached);
    EXPECT_EQ(g_real_calls, 0);

    /* Same size, same inode, new content: the next call must see it. */
    int fd = open(g_allow.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    // One digit differs from the old text, so neither size nor inode gives the change away. The
    // length written leaves out the terminating zero.
    const char text[] = "bootvar-agent: 127.0.0.2\n";
    ASSERT_EQ(write(fd, text, sizeof text - 1), static_cast<ssize_t>(sizeof text - 1));
    close(fd);
    EXPECT_EQ(check(cache, "127.0.0.1"), 0);
    EXPECT_EQ(check(cache, "127.0.0.2"), 1);
    /* Freshly changed: read again for each call, not cached, until settled. */
    EXPECT_EQ(cache.last_source(), WrapCache::Source::evaluated);
    settle();
    // The source is not checked here, because the first call after the wait may still have to read
    // the files; the second must be cached.
    EXPECT_EQ(check(cache, "127.0.0.2"), 1);
    EXPECT_EQ(check(cache, "127.0.0.2"), 1);
    EXPECT_EQ(cache.last_source(), WrapCache::Source::cached);

    /* A file replaced by another (new inode), and one removed. */
    put(g_deny, kAbsent);
    EXPECT_EQ(check(cache, "127.0.0.1"), 1);
    put(g_deny, "bootvar-agent: 127.0.0.2\n");
    EXPECT_EQ(check(cache, "127.0.0.2"), 1) << "hosts.allow still allows it";
    put(g_allow, "");
    EXPECT_EQ(check(cache, "127.0.0.2"), 0);
    EXPECT_EQ(check(cache, "127.0.0.1"), 1);
    EXPECT_EQ(g_real_calls, 0);
}

TEST(WrapCache, SpawnGoesToLibwrapEveryTime) {
    std::string out = g_dir + "/spawned";
    unlink(out.c_str());
    // Each run of the rule appends one line to the file, so the number of lines is the number of
    // times the command really ran.
    std::string rule = "bootvar-agent: 127.0.0.1: spawn /bin/sh -c 'echo x >> " + out + "'\n";
    put(g_allow, rule.c_str());
    put(g_deny, "ALL: ALL\n");
    settle();
    WrapCache cache;
    g_real_calls = 0;
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(check(cache, "127.0.0.1"), 1);
        EXPECT_EQ(cache.last_source(), WrapCache::Source::real);
    }
    EXPECT_EQ(g_real_calls, 5);
    // Read straight after the last call, so this relies on each spawned shell having finished
    // before hosts_ctl returns.
    std::ifstream f(out);
    std::stringstream ss;
    ss << f.rdbuf();
    EXPECT_EQ(ss.str(), "x\nx\nx\nx\nx\n") << "the side effect happens for every call";
    /* Another client, not matched by the spawn rule, is decided here. */
    EXPECT_EQ(check(cache, "127.0.0.2"), 0);
    // The first call for this client evaluates and the second is cached, so a rule that must go to
    // libwrap for one client does not keep others out of the cache.
    EXPECT_EQ(check(cache, "127.0.0.2"), 0);
    EXPECT_EQ(cache.last_source(), WrapCache::Source::cached);
    EXPECT_EQ(g_real_calls, 5);
}

TEST(WrapCache, FilesNotToTrustGoToLibwrap) {
    WrapCache cache;
    /* Writable by others. */
    put(g_allow, "");
    put(g_deny, "ALL: ALL\n");
    // Must follow put, which sets the mode to 0644.
    chmod(g_deny.c_str(), 0666);
    settle();
    g_real_calls = 0;
    EXPECT_EQ(check(cache, "127.0.0.1"), 0);
    EXPECT_EQ(cache.last_source(), WrapCache::Source::real);
    /* A directory in place of a file. */
    put(g_deny, kAbsent);
    ASSERT_EQ(mkdir(g_deny.c_str(), 0755), 0);
    // The expected value is asked of libwrap rather than written down, since only agreement
    // matters for a directory. This direct call is not counted.
    EXPECT_EQ(check(cache, "127.0.0.1"), real_ctl("bootvar-agent", "127.0.0.1"));
    EXPECT_EQ(cache.last_source(), WrapCache::Source::real);
    // put only unlinks, which does not remove a directory, so it has to go before the file can be
    // written again.
    rmdir(g_deny.c_str());
    /* A call that names the client or the user is not Net-SNMP's. */
    put(g_deny, "ALL: ALL\n");
    settle();
    EXPECT_EQ(cache.check(g_allow.c_str(), g_deny.c_str(), const_cast<char *>("bootvar-agent"),
                          const_cast<char *>("localhost"), const_cast<char *>("127.0.0.1"),
                          const_cast<char *>("unknown"), counting_real),
              0);
    EXPECT_EQ(cache.last_source(), WrapCache::Source::real);
    // One call each for the writable file, the directory and the named client.
    EXPECT_EQ(g_real_calls, 3);
    // The same files with an unnamed client are decided here, so it was the name alone that sent
    // the call before to libwrap. Evaluated and not cached shows that call left no stored
    // decision.
    EXPECT_EQ(check(cache, "127.0.0.1"), 0);
    EXPECT_EQ(cache.last_source(), WrapCache::Source::evaluated);
}

}  // namespace

int main(int argc, char **argv) {
    return bvtest::main_in_temp_dir(argc, argv, "wrapcache", g_dir, [](const std::string &dir) {
        g_allow = dir + "/hosts.allow";
        g_deny = dir + "/hosts.deny";
        // libwrap keeps the bare pointer, so the paths must be complete before this line.
        hosts_allow_table = const_cast<char *>(g_allow.c_str());
        hosts_deny_table = const_cast<char *>(g_deny.c_str());
    });
}
