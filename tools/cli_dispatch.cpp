/*
 * bootvarctl's command table and dispatch. One row per command: its name,
 * what it takes, its lines of the usage text and its handler. The usage
 * text and the dispatch both come from the table, so adding a command is
 * adding a row and a handler (and its entry in man/bootvarctl.1).
 */
#include "bootvarctl.h"
#include "cli.h"
#include "settings.h"

#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#ifndef BOOTVAR_VERSION
// Stands in when the build defines no version. It must stay a string literal, since --version
// prints it with %s.
#define BOOTVAR_VERSION "0"
#endif

namespace cli {
namespace {

// Each refusal is a format whose one %s check_arguments fills with the command's name. The null
// refusal of backup works only because its range, 0 to kAnyCount, gives the count check nothing to
// refuse, so its arguments reach the handler unjudged. A newline in a description starts a further
// indented line in usage_text.
const Command kCommands[] = {
    {"list", {"", Parse::count, 0, 0, "%s takes no arguments"}, "configuration rows", cmd_list},
    {"show",
     {"INDEX", Parse::index, 1, 1, "%s needs exactly one INDEX"},
     "one configuration row",
     cmd_show},
    {"processors",
     {"", Parse::count, 0, 0, "%s takes no arguments"},
     "processor rows",
     cmd_processors},
    {"set",
     {"INDEX system|kickstart VALUE", Parse::index, 3, 3, "%s needs INDEX system|kickstart VALUE"},
     "replace one image list of a row",
     cmd_set},
    {"add",
     {"INDEX [--system LIST] [--kickstart LIST]", Parse::index, 1, kAnyCount, "%s needs an INDEX"},
     "add a row; --kickstart makes it take a kickstart list",
     cmd_add},
    {"remove",
     {"INDEX", Parse::index, 1, 1, "%s needs exactly one INDEX"},
     "remove a row",
     cmd_remove},
    {"import",
     {"", Parse::count, 0, 0, "%s takes no arguments; rows come on standard input"},
     "add rows from standard input, one per line:\n"
     "INDEX<TAB>SYSTEM[<TAB>KICKSTART]; all or none",
     cmd_import},
    {"backup",
     {"[--force] FILE", Parse::count, 0, kAnyCount, nullptr},
     "write a consistent copy of the store to FILE\n"
     "(this user's store, or any as root)",
     cmd_backup},
    {"export",
     {"", Parse::count, 0, 0, "%s takes no arguments; rows go to standard output"},
     "every row on standard output, as import reads them",
     cmd_export},
    {"history",
     {"[--limit N]", Parse::limit, 0, kAnyCount, "%s takes only --limit N (1 to 1000000)"},
     "the service's change log, newest first",
     cmd_history},
    {"trace",
     {"[--limit N]", Parse::limit, 0, kAnyCount, "%s takes only --limit N (1 to 1000000)"},
     "the trace facility's event history, newest last",
     cmd_trace},
};

constexpr size_t kUsageColumn = 41;  // where each command's description starts

const char kUsageHead[] =
    "usage: bootvarctl [--socket PATH] [--state-dir DIR] [--json] COMMAND ...\n"
    "commands:\n";
const char kUsageTail[] =
    "options: --socket PATH, --state-dir DIR, --json (JSON output; errors as JSON on\n"
    "         standard error), --help, --version\n";

// Matches the whole name, with no abbreviations. The result points into the static table, so it
// stays valid for the whole run.
const Command *find_command(const char *name) {
    for (const Command &c : kCommands)
        if (strcmp(c.name, name) == 0) return &c;
    return nullptr;
}

/* Checks what the row says the command takes; 0 and call filled, or the
 * usage error's exit status. */
int check_arguments(const Context &ctx, const Command &c, Call &call) {
    const Arguments &a = c.arguments;
    // Limit rows never reach the count check below: parse_limit walks all the arguments and
    // refuses whatever is not a --limit, so min and max go unread for them.
    if (a.parse == Parse::limit) {
        // Set before parsing, because parse_limit leaves the value alone when no --limit is given.
        call.limit = 20;
        if (!parse_limit(call.argc, call.argv, &call.limit))
            return usage_error(ctx, a.refusal, c.name);
        return 0;
    }
    // The count is checked first so that argv[0] exists when parse_index reads it: every index row
    // has a min of at least 1. Arguments after the index are left to the handler.
    if (call.argc < a.min || call.argc > a.max) return usage_error(ctx, a.refusal, c.name);
    if (a.parse == Parse::index && !parse_index(call.argv[0], &call.index))
        return usage_error(ctx, "bad index \"%s\": a number from 1 to 4294967294", call.argv[0]);
    return 0;
}

}  // namespace

size_t command_count() { return sizeof kCommands / sizeof kCommands[0]; }

const char *command_name(size_t i) { return i < command_count() ? kCommands[i].name : nullptr; }

std::string usage_text() {
    std::string out = kUsageHead;
    for (const Command &c : kCommands) {
        std::string head = std::string("  ") + c.name;
        if (c.arguments.synopsis[0]) head += std::string(" ") + c.arguments.synopsis;
        const char *line = c.usage;
        bool first = true;
        for (;;) {
            const char *nl = strchr(line, '\n');
            std::string text(line, nl ? static_cast<size_t>(nl - line) : strlen(line));
            // A head of up to 39 characters shares its line with the description, with at least
            // two spaces between. The head of set is 34 long and gets 7 spaces; that of add is 46,
            // so it takes a line of its own and its description starts on the next, at the same
            // column.
            if (first && head.size() < kUsageColumn - 1) {
                out += head + std::string(kUsageColumn - head.size(), ' ') + text + "\n";
            } else {
                if (first) out += head + "\n";
                out += std::string(kUsageColumn, ' ') + text + "\n";
            }
            first = false;
            if (!nl) break;
            line = nl + 1;
        }
    }
    return out + kUsageTail;
}

}  // namespace cli

// With no packaged socket, service_error leaves out its hint about where the packaged service
// listens.
int bootvarctl_run(int argc, char **argv) { return bootvarctl_run_packaged(argc, argv, nullptr); }

int bootvarctl_run_packaged(int argc, char **argv, const char *packaged_socket) {
    using namespace cli;
    Context ctx;
    ctx.packaged_socket = packaged_socket;
    int i = 1;
    // Stops at the first word without a leading dash, the command. Options after it, such as the
    // --limit of history, stay among the command's own arguments.
    for (; i < argc && argv[i][0] == '-'; i++) {
        if (strcmp(argv[i], "--json") == 0) {
            // Takes effect from here on: an option refused, or a --version given, before --json
            // still gets plain text.
            ctx.json = true;
        } else if (strcmp(argv[i], "--socket") == 0 && i + 1 < argc) {
            setenv("BOOTVAR_SOCKET", argv[++i], 1);  // read by msg_transact at its first call
        } else if (strncmp(argv[i], "--socket=", 9) == 0) {
            setenv("BOOTVAR_SOCKET", argv[i] + 9, 1);
        } else if (strcmp(argv[i], "--state-dir") == 0 && i + 1 < argc) {
            setenv("BOOTVAR_STATE_DIR", argv[++i], 1);
        } else if (strncmp(argv[i], "--state-dir=", 12) == 0) {
            setenv("BOOTVAR_STATE_DIR", argv[i] + 12, 1);
        } else if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            fputs(usage_text().c_str(), stdout);
            return kExitOk;
        } else if (strcmp(argv[i], "--version") == 0) {
            if (ctx.json)
                printf("{\"program\":\"bootvarctl\",\"version\":\"%s\"}\n", BOOTVAR_VERSION);
            else
                printf("bootvarctl %s\n", BOOTVAR_VERSION);
            return kExitOk;
        } else {
            return usage_error(ctx, "unknown option %s", argv[i]);
        }
    }
    // Runs after the loop, so the variables set there are already in place. --help and --version
    // have returned by now and work whatever this check finds.
    if (char why[512]; !bvsettings::check(bvsettings::kCli, why, sizeof why))
        return report_error(ctx, kExitUsage, false, 0, "%s", why);
    if (i >= argc) return usage_error(ctx, "no command given%s");
    const char *name = argv[i++];

    // The password database may have no entry for the effective user; the program's name then
    // stands in. transact sends this name and the session number with each request.
    const struct passwd *pw = getpwuid(geteuid());
    snprintf(ctx.user, sizeof ctx.user, "%s", pw && pw->pw_name ? pw->pw_name : "bootvarctl");
    ctx.session = static_cast<uint32_t>(getpid());

    const Command *c = find_command(name);
    if (!c) return usage_error(ctx, "unknown command %s", name);
    // For "bootvarctl --json show 3", i is now 3, so the handler's argc is 1 and its argv[0] is
    // "3". The index and limit start at 0 until check_arguments fills the one its row calls for.
    Call call{c->name, argc - i, argv + i, 0, 0};
    if (int rc = check_arguments(ctx, *c, call)) return rc;
    return c->handler(ctx, call);
}
