/*
 * The parts of bootvarctl shared by its source files: the context every
 * handler gets, the command table's row, and the output, input and
 * exchange helpers. Not for use outside tools/.
 */
#ifndef BOOTVARCTL_CLI_H
#define BOOTVARCTL_CLI_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>

#include "bootvar_admin.h"
#include "bootvar_records.h"
#include "bootvar_codec.h"
#include "msg_frame.h"

namespace cli {

constexpr int kExitOk = 0, kExitService = 1, kExitUsage = 2;
constexpr size_t kMaxList = BOOTVAR_LIST_TEXT_MAX;

/* What one run knows; passed to every handler instead of globals. */
struct Context {
    bool json = false;
    bool socket_refused = false;            // the last request was not sent: no usable socket
    const char *packaged_socket = nullptr;  // the packaged service's, for errors; may be null
    char user[MSG_USER_LEN] = "";
    uint32_t session = 0;
};

/* One command as the dispatcher has checked it. */
struct Call {
    const char *name;
    int argc;  // arguments after the command's name
    char **argv;
    uint32_t index;  // the first argument, with Parse::index
    uint32_t limit;  // --limit N, with Parse::limit (default 20)
};

/* How the dispatcher checks a command's arguments before its handler runs. */
enum class Parse {
    count,  // only their number, min to max
    index,  // their number, and the first is a row index
    limit,  // nothing but --limit N
};

constexpr int kAnyCount = 1 << 30;

struct Arguments {
    const char *synopsis;  // after the name in the usage text; "" for none
    Parse parse;
    int min, max;
    const char *refusal;  // with %s for the name; nullptr: the handler says
};

using Handler = int (*)(Context &, const Call &);

/* One row of the command table (cli_dispatch.cpp). */
struct Command {
    const char *name;
    Arguments arguments;
    const char *usage;  // lines of the usage text, separated by \n
    Handler handler;
};

// ---- cli_output.cpp ----

/* One error, on standard error: a line for people, or under --json one JSON
 * object {"error":TEXT,"exit":N,"result":CODE|null,"resultText":TEXT|null}
 * (CODE as "0x%08x") for scripts. Returns exit. */
int report_error(const Context &ctx, int exit, bool has_result, int32_t rc, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
/* A usage error, then the usage text unless under --json. fmt holds one %s. */
int usage_error(const Context &ctx, const char *fmt, const char *arg = "");
/* A failed exchange, with a hint when the service could not be reached. */
int service_error(const Context &ctx, const char *what, int32_t rc);
/* The usage text, made from the command table. */
std::string usage_text();
/* The command table's names, in its order (for tools that drive the CLI). */
size_t command_count();
const char *command_name(size_t i);  // null past the end

// Text for a terminal: control characters (C0, DEL, C1), bytes that are not
// well-formed UTF-8 and backslashes escaped, nothing else.
std::string printable(const char *s, size_t cap);
// A JSON string of at most cap bytes of s, ending at its zero byte.
std::string json_string(const char *s, size_t cap);
std::string json_string(const std::string &s);

// ---- cli_input.cpp ----

bool parse_u32(const char *s, uint32_t min, uint32_t max, uint32_t *out);
bool parse_index(const char *s, uint32_t *out);
/* "--limit N" or "--limit=N" and nothing else among argv[0..argc). */
bool parse_limit(int argc, char **argv, uint32_t *limit);

/* One row of import's input, INDEX<TAB>SYSTEM[<TAB>KICKSTART]. */
struct ImportLine {
    unsigned no;
    uint32_t index;
    std::string system, kickstart;
    bool has_kickstart;
};
/* Parses line s (its line end already dropped) into l; nullptr, or why it
 * is refused. Duplicates are the caller's to find. */
const char *parse_import_line(const std::string &s, ImportLine &l);

/* The longest line a row can be: the highest index (10 digits), two tabs,
 * two full lists and a carriage return, before its newline. */
constexpr size_t kImportLineMax = 10 + 1 + kMaxList + 1 + kMaxList + 1;
/* What one import reads at most: its most rows, each of the longest line
 * and its newline (comments and blank lines count too). */
constexpr size_t kImportInputMax = BOOTVAR_IMPORT_MAX_ROWS * (kImportLineMax + 1);
/* Bad lines import names before it stops reading. */
constexpr unsigned kImportBadLinesMax = 20;

enum class LineRead { line, end, error, over_budget };
/* Reads one line of import's input, without its newline, into `line`:
 * at most kImportLineMax + 1 bytes of it, so that a longer one shows; the
 * rest of a longer line is read and dropped. `*total` counts every byte
 * read; past kImportInputMax the read stops with over_budget. */
LineRead read_import_line(FILE *in, std::string &line, size_t *total);
/* Why a list cannot go through export and import unchanged, or nullptr. */
const char *export_refusal(const char *list, bool last_field);

// ---- cli_exchange.cpp ----

/* One exchange; the reply, if any, is copied into out (at most cap bytes). */
int32_t transact(Context &ctx, uint32_t opcode, uint32_t type, const void *req, uint32_t len,
                 unsigned char *out, uint32_t cap, uint32_t *out_len);

/* A row as the service serves it; its texts always end within their fields. */
using Row = msgframe::ConfigRow;
using msgframe::row_flags;
using msgframe::row_revision;
using msgframe::takes_kickstart;
/* Reads row `index` (next: the row after it). 0, or the service's result;
 * a sentinel reply counts as RESULT_BOOTVAR_INVALID_EP. */
int32_t read_row(Context &ctx, uint32_t index, bool next, Row &row);
/* The admin record of one row to add; lists cut to kMaxList bytes, the
 * kickstart list empty for a row that takes none. */
bootvarAdminRow admin_row(uint32_t index, const char *system, size_t system_len,
                          const char *kickstart, size_t kickstart_len, bool has_kickstart);
/* The row as `show` prints it, a field to a line, and as one JSON object. */
void print_row_text(const Row &r);
void print_row_json(const Row &r);

// ---- the handlers (cli_commands.cpp, cli_backup.cpp) ----

int cmd_list(Context &, const Call &);
int cmd_show(Context &, const Call &);
int cmd_processors(Context &, const Call &);
int cmd_set(Context &, const Call &);
int cmd_add(Context &, const Call &);
int cmd_remove(Context &, const Call &);
int cmd_import(Context &, const Call &);
int cmd_backup(Context &, const Call &);
int cmd_export(Context &, const Call &);
int cmd_history(Context &, const Call &);
int cmd_trace(Context &, const Call &);

}  // namespace cli

#endif
