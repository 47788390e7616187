/*
 * The module in another agent (a stock snmpd), which checks none of this
 * system's settings before it loads the module and cannot be stopped by
 * it: this host links the doubles of Net-SNMP's registry, the agent calls
 * and the message service (tests/support/module_host), but not those of the
 * trace facility, so the module traces through the real libplattrace.so.
 * A bad trace setting keeps the default, one line on standard error says
 * so once however many requests follow, and the module serves as ever.
 * Each case is a child of its own: the facility reads its settings once.
 */
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "module_host.h"
#include "platform/result_codes.h"
#include "temp_dir.h"
#include "text_file.h"

namespace {

std::string g_dir;

using Env = std::map<std::string, std::string>;

using bvtest::lines_of;
using bvtest::read_file;

constexpr int kRequests = 20;
/* The first column of the boot-variable table, whose lookups trace. */
constexpr int kConfigColumn = 5;

/* In a child with env: loads the module, sends kRequests get-nexts of the
 * boot-variable table (the service unreachable), unloads it. Exit 0 when each
 * request got its answer (none: the service is unreachable). */
int serve_in_child(const Env &env, const std::string &err) {
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        for (const char *v : {"BOOTVAR_TRACE_HISTORY_LEVEL", "BOOTVAR_TRACE_DEBUG_LEVEL",
                              "BOOTVAR_TRACE_MAX_BYTES"})
            unsetenv(v);
        for (const auto &kv : env) setenv(kv.first.c_str(), kv.second.c_str(), 1);
        const int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int null = open("/dev/null", O_WRONLY);
        if (fd < 0 || null < 0 || dup2(fd, 2) < 0 || dup2(null, 1) < 0) _exit(90);
        dbl::reset();
        void *h = dlopen(BOOTVAR_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
        if (!h) _exit(91);
        const auto *table = static_cast<const struct variable4 *>(
            dlsym(h, "ovrin_ent_ext_mib_variables"));
        if (!table) _exit(92);
        int wrong = 0;
        for (int i = 0; i < kRequests; ++i) {
            dbl::reset(); /* a script and a record per request */
            dbl::script(static_cast<int32_t>(RESULT_MSG_UNREACHABLE), nullptr, 0);
            struct variable v = dbl::agent_variable(table[kConfigColumn]);
            oid name[MAX_OID_LEN] = {};
            memcpy(name, v.name, v.namelen * sizeof(oid));
            size_t length = v.namelen;
            size_t var_len = 0;
            WriteMethod *wm = nullptr;
            if (v.findVar(&v, name, &length, 0, &var_len, &wm) != nullptr) ++wrong;
            if (dbl::st.n_calls != 1 || dbl::st.n_violations != 0) ++wrong;
        }
        dlclose(h);
        _exit(wrong == 0 ? 0 : 93);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct HostCase {
    const char *what;
    Env env;
    const char *ignored; /* the line about the bad value, nullptr: none */
    bool history;        /* the routine traces (level 101) were kept */
    bool debug;          /* debug lines were printed */
};

const HostCase kCases[] = {
    {"bad history level keeps 100: routine traces not kept",
     {{"BOOTVAR_TRACE_HISTORY_LEVEL", "101x"}},
     "bootvarsnmp: BOOTVAR_TRACE_HISTORY_LEVEL=101x is not a number from -2147483648 to "
     "2147483647; ignored, using the default 100",
     false,
     false},
    {"good history level taken", {{"BOOTVAR_TRACE_HISTORY_LEVEL", "101"}}, nullptr, true, false},
    {"bad debug level keeps 0: no debug lines",
     {{"BOOTVAR_TRACE_DEBUG_LEVEL", " 101"}},
     "bootvarsnmp: BOOTVAR_TRACE_DEBUG_LEVEL= 101 is not a number from -2147483648 to "
     "2147483647; ignored, using the default 0",
     false,
     false},
    {"good debug level taken", {{"BOOTVAR_TRACE_DEBUG_LEVEL", "101"}}, nullptr, false, true},
    {"bad cap keeps 1 MiB, the traces go on",
     {{"BOOTVAR_TRACE_HISTORY_LEVEL", "101"}, {"BOOTVAR_TRACE_MAX_BYTES", "0x10000"}},
     "bootvarsnmp: BOOTVAR_TRACE_MAX_BYTES=0x10000 is not a number from 1 to 1073741824; "
     "ignored, using the default 1048576",
     true,
     false},
};

TEST(ForeignHost, BadTraceSettingKeepsTheDefaultSaidOnceAndTheModuleServes) {
    const std::string err = g_dir + "/host.err";
    for (const HostCase &c : kCases) {
        SCOPED_TRACE(c.what);
        const std::string history = g_dir + "/history";
        unlink(history.c_str());
        Env env = c.env;
        env["BOOTVAR_TRACE_FILE"] = history;
        ASSERT_EQ(serve_in_child(env, err), 0) << "every request answered: " << read_file(err);
        const std::vector<std::string> lines = lines_of(read_file(err));
        std::vector<std::string> about;  // lines that name a setting
        for (const std::string &l : lines)
            if (l.find("BOOTVAR_TRACE_") != std::string::npos) about.push_back(l);
        EXPECT_EQ(about,
                  c.ignored ? std::vector<std::string>{c.ignored} : std::vector<std::string>{});
        EXPECT_EQ(!lines_of(read_file(history)).empty(), c.history);
        size_t debug = 0;
        for (const std::string &l : lines) debug += l.rfind("bootvarsnmp: Entering ", 0) == 0;
        EXPECT_EQ(debug > 0, c.debug) << read_file(err);
        if (c.debug) {
            EXPECT_GE(debug, size_t{kRequests});
        }
    }
}

}  // namespace

int main(int argc, char **argv) { return bvtest::main_in_temp_dir(argc, argv, "bvforeign", g_dir); }
