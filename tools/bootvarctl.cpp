/*
 * bootvarctl: the administrator's client of the boot-variable service. It
 * speaks the service's own protocol through msg_transact, like the MIB
 * module, and prints tables for people or JSON for scripts.
 *
 * Exit status: 0 success, 1 the service refused or could not be reached,
 * 2 bad usage or bad input (nothing was sent).
 */
#include <ctype.h>
#include <stdarg.h>
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <new>
#include <set>
#include <string>
#include <vector>

#include "bootvar_admin.h"
#include "bootvar_records.h"
#include "msg_frame.h"
#include "msg_paths.h"
#include "state_dir_check.h"
#include "platform/msg_service.h"
#include "platform/result_codes.h"

namespace {

// Turns one command line into a few request and reply exchanges, or into a direct read of the
// store or trace file for backup and trace. main reads the options into globals and environment
// variables first, then fills in the user and session sent with requests, and hands over to one
// cmd_ function whose return value is the exit status. Commands that use the service go through
// transact, which checks the socket and then calls msg_transact; read_row is the step that list,
// show and export share. Listings are collected completely before anything is printed, and
// failures mostly pass through report_error, which picks text or JSON from g_json.
constexpr int kExitOk = 0, kExitService = 1, kExitUsage = 2;
constexpr uint32_t kTimeoutS = 5;
constexpr uint32_t kPriority = 50;  // administrative requests: below the agent's 80
// One byte less than the field, so a list of the greatest length still leaves a zero byte at its
// end.
constexpr size_t kMaxList = BOOTVAR_LIST_LEN - 1;

bool g_json = false;
bool g_socket_refused = false;  // the last request was not sent: no usable socket
// Both are filled in by main before a command runs and go out with every request that transact
// sends.
char g_user[MSG_USER_LEN];
uint32_t g_session;

const char kUsage[] =
    "usage: bootvarctl [--socket PATH] [--state-dir DIR] [--json] COMMAND ...\n"
    "commands:\n"
    "  list                                   configuration rows\n"
    "  show INDEX                             one configuration row\n"
    "  processors                             processor rows\n"
    "  set INDEX system|kickstart VALUE       replace one image list of a row\n"
    "  add INDEX [--system LIST] [--kickstart LIST]\n"
    "                                         add a row; --kickstart makes it take a kickstart list\n"
    "  remove INDEX                           remove a row\n"
    "  import                                 add rows from standard input, one per line:\n"
    "                                         INDEX<TAB>SYSTEM[<TAB>KICKSTART]; all or none\n"
    "  backup [--force] FILE                  write a consistent copy of the store to FILE\n"
    "                                         (this user's store, or any as root)\n"
    "  export                                 every row on standard output, as import reads them\n"
    "  history [--limit N]                    the service's change log, newest first\n"
    "  trace [--limit N]                      the trace facility's event history, newest last\n"
    "options: --socket PATH, --state-dir DIR, --json (JSON output; errors as JSON on\n"
    "         standard error), --help, --version\n";

#ifndef BOOTVAR_VERSION
#define BOOTVAR_VERSION "0"
#endif

// Declared early because report_error, which comes before the output helpers, quotes its text with
// it.
std::string json_string(const char *s, size_t cap);

/* One error, on standard error: a line for people, or under --json one JSON
 * object {"error":TEXT,"exit":N,"result":CODE|null,"resultText":TEXT|null}
 * (CODE as "0x%08x") for scripts. Returns exit. */
int report_error(int exit, bool has_result, int32_t rc, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
// The message is formatted into a fixed buffer first, so text past 1023 bytes is cut off, never
// written beyond it. has_result decides whether rc is used at all: local failures such as bad
// input pass false, and then rc is ignored and the JSON holds null for both result fields. Callers
// return this function's value directly, so the message and the exit status stay together.
int report_error(int exit, bool has_result, int32_t rc, const char *fmt, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (!g_json) {
        fprintf(stderr, "bootvarctl: %s\n", text);
        return exit;
    }
    std::string out = "{\"error\":" + json_string(text, sizeof text) + ",\"exit\":" + std::to_string(exit);
    if (has_result) {
        char code[16];
        // The cast to unsigned makes a negative code print as its 32-bit pattern: -1 becomes
        // 0xffffffff.
        snprintf(code, sizeof code, "0x%08x", static_cast<uint32_t>(rc));
        out += std::string(",\"result\":\"") + code + "\",\"resultText\":" +
               json_string(result_text(rc), 256);
    } else {
        out += ",\"result\":null,\"resultText\":null";
    }
    fprintf(stderr, "%s}\n", out.c_str());
    return exit;
}

// fmt may use one string, arg, and no other conversion. Messages with nothing to insert end in %s,
// which takes the default argument. The finished text is passed on as data through "%s", so a
// percent sign typed by the user is not read as a format again. The usage text follows only in the
// plain mode, which keeps standard error a single JSON object under --json.
int usage_error(const char *fmt, const char *arg = "") {
    char text[768];
    snprintf(text, sizeof text, fmt, arg);
    report_error(kExitUsage, false, 0, "%s", text);
    if (!g_json) fputs(kUsage, stderr);
    return kExitUsage;
}

// Adds the hint about the daemon and the socket path only when the request was tried and got no
// service. When socket_usable refused the socket, its reason is on standard error already and the
// hint would mislead, so the plain form is used. That form also serves when no default path can be
// worked out.
int service_error(const char *what, int32_t rc) {
    char path[512];
    if ((rc == RESULT_MSG_UNREACHABLE || rc == RESULT_MSG_DENIED) && !g_socket_refused &&
        msgframe::default_socket_path(path, sizeof path))
        return report_error(kExitService, true, rc,
                            "%s: %s (0x%08x); is bootvard running and may this user use %s?", what,
                            result_text(rc), static_cast<uint32_t>(rc), path);
    return report_error(kExitService, true, rc, "%s: %s (0x%08x)", what, result_text(rc),
                        static_cast<uint32_t>(rc));
}

// Accepts plain decimal digits only, and writes out only on success. min and max are both allowed
// values.
bool parse_u32(const char *s, uint32_t min, uint32_t max, uint32_t *out) {
    // strtoull by itself would skip leading blanks and accept a sign, turning "-1" into a huge
    // number, so the first character must be a digit.
    if (!s || !*s || *s < '0' || *s > '9') return false;
    char *end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(s, &end, 10);
    // errno catches numbers too large for strtoull, and *end catches trailing text: "12x" stops at
    // the x and is refused. The range check runs on the wide value, before the cast to 32 bits
    // could wrap it: 4294967297 is refused, not read as 1.
    if (errno || *end || v < min || v > max) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// 0 is left out because the walks over rows use it as the place before the first row; the largest
// 32-bit value is left out too.
bool parse_index(const char *s, uint32_t *out) { return parse_u32(s, 1, 0xFFFFFFFEu, out); }

// ---- output helpers ----

// Text for a terminal: control bytes and backslashes escaped, nothing else.
std::string printable(const char *s, size_t cap) {
    // Reading stops at a zero byte or after cap bytes, whichever comes first, so a full field
    // without a terminator is handled. Doubling the backslash keeps the result unambiguous: a real
    // escape byte shows as \x1b, while the four typed characters \x1b show as \\x1b. Bytes from
    // 0x80 up pass through unchanged, so UTF-8 names stay readable.
    std::string out;
    for (size_t i = 0; i < cap && s[i]; i++) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '\\') out += "\\\\";
        else if (c < 0x20 || c == 0x7f) {
            char b[8];
            snprintf(b, sizeof b, "\\x%02x", c);
            out += b;
        } else out += static_cast<char>(c);
    }
    return out;
}

// Returns the text with its surrounding quotes, ready to be placed in a JSON document. Like
// printable it ends at a zero byte or at cap, so fixed-size fields can be passed with their
// sizeof.
std::string json_string(const char *s, size_t cap) {
    std::string out = "\"";
    for (size_t i = 0; i < cap && s[i]; i++) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c < 0x20 || c >= 0x7f) {
                // Bytes are not promised to be UTF-8: keep each one as a code point.
                char b[8];
                snprintf(b, sizeof b, "\\u%04x", c);
                out += b;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

// The size is only an upper bound here: a zero byte inside the string still ends the output.
std::string json_string(const std::string &s) { return json_string(s.c_str(), s.size()); }

// ---- exchanges ----

// Before the first request: a socket where another user could have put it
// may be theirs, and would receive this user's requests. false (with the
// reason) when there is no socket or it is refused: nothing is sent.
bool socket_usable() {
    // transact runs this check before each exchange, so the flag is cleared first and always
    // speaks of the latest request. service_error reads it later to choose its message.
    g_socket_refused = false;
    char path[512], why[PATH_MAX + 160];
    if (!msgframe::default_socket_path(path, sizeof path, why, sizeof why)) {
        fprintf(stderr, "bootvarctl: %s\n", why);
        g_socket_refused = true;
    } else if (!msgframe::check_file_dir(path, why, sizeof why, true)) {
        fprintf(stderr, "bootvarctl: not using the socket %s: %s\n", path, why);
        g_socket_refused = true;
    }
    return !g_socket_refused;
}

// One exchange; the reply, if any, is copied into out (at most cap bytes).
int32_t transact(uint32_t opcode, uint32_t type, const void *req, uint32_t len, unsigned char *out,
                 uint32_t cap, uint32_t *out_len) {
    // This return leaves out_len as it was, so a caller must set its count beforehand or look at
    // the result before trusting the count.
    if (!socket_usable()) return RESULT_MSG_UNREACHABLE;
    void *reply = nullptr;
    // length goes both ways: the request's size on the way in, the reply's size on the way out.
    // Passing a null reply pointer when out is null tells msg_transact that the caller wants no
    // reply body.
    uint32_t length = len;
    int32_t rc = msg_transact(opcode, type, req, out ? &reply : nullptr, &length, g_user, g_session,
                              kPriority, agent_reply_queue, kTimeoutS);
    if (out_len) *out_len = 0;
    // A reply is copied even when rc reports a failure, because some refusals carry data: the
    // import commit names the row that exists already. The buffer belongs to this function once
    // the call returns and is freed here; bytes beyond cap are dropped, and out_len gives the
    // number copied.
    if (reply) {
        uint32_t n = length < cap ? length : cap;
        memcpy(out, reply, n);
        if (out_len) *out_len = n;
        free(reply);
    }
    return rc;
}

// A configuration row in host byte order, with both lists zero-terminated by read_row, so the
// commands can treat them as C strings.
struct Row {
    uint32_t index, flags, revision;
    char system[BOOTVAR_LIST_LEN];
    char kickstart[BOOTVAR_LIST_LEN];
};

// Reads row `index` (next: the row after it). 0, or the service's result;
// a sentinel reply counts as RESULT_BOOTVAR_INVALID_EP.
int32_t read_row(uint32_t index, bool next, Row &row) {
    // A request is a whole row of zeros with only the index set. For a walk, index 0 asks for the
    // first row.
    unsigned char req[sizeof(oeConfigEntry)] = {};
    msgframe::put32(req, index);
    unsigned char rep[sizeof(oeConfigEntry)];
    uint32_t n = 0;
    int32_t rc = transact(RQX_OPC_BOOTVAR_CONFIG, next ? GETNEXT_REQ : GET_REQ, req, sizeof req, rep,
                          sizeof rep, &n);
    // Tested before rc, so the end of the table gives the same result whatever code came with the
    // sentinel. At least four bytes must have arrived, or the index would be read from an unset
    // buffer.
    if (n >= 4 && msgframe::get32(rep) == BOOTVAR_INDEX_SENTINEL) return RESULT_BOOTVAR_INVALID_EP;
    if (rc != 0) return rc;
    // A short reply would leave part of rep unset, so anything but a full row is a protocol error.
    if (n != sizeof rep) return RESULT_MSG_PROTOCOL;
    row.index = msgframe::get32(rep + offsetof(oeConfigEntry, index));
    // The flags and the revision travel in the row's two opaque words.
    row.flags = msgframe::get32(rep + offsetof(oeConfigEntry, opaqueWord1));
    row.revision = msgframe::get32(rep + offsetof(oeConfigEntry, opaqueWord2));
    memcpy(row.system, rep + offsetof(oeConfigEntry, bootimage), BOOTVAR_LIST_LEN);
    memcpy(row.kickstart, rep + offsetof(oeConfigEntry, kickstart), BOOTVAR_LIST_LEN);
    // The lists come from outside this process; forcing the last byte to zero keeps every later
    // use as a string inside the array.
    row.system[BOOTVAR_LIST_LEN - 1] = row.kickstart[BOOTVAR_LIST_LEN - 1] = '\0';
    return 0;
}

bool takes_kickstart(const Row &r) { return r.flags & BOOTVAR_FLAG_TAKES_KICKSTART; }

// Prints no newline, so that list can put commas between the objects while show ends its single
// one itself.
void print_row_json(const Row &r) {
    printf("{\"index\":%u,\"takesKickstart\":%s,\"revision\":%u,\"system\":%s,\"kickstart\":%s}",
           r.index, takes_kickstart(r) ? "true" : "false", r.revision,
           json_string(r.system, sizeof r.system).c_str(),
           json_string(r.kickstart, sizeof r.kickstart).c_str());
}

// ---- commands ----

int cmd_list() {
    std::vector<Row> rows;
    Row r;
    // The walk asks for the row after at until read_row reports RESULT_BOOTVAR_INVALID_EP, which
    // here means the end and not an error. Rows are kept until then, so a failure halfway prints
    // no partial table or unfinished JSON array.
    uint32_t at = 0;
    int32_t rc;
    while ((rc = read_row(at, true, r)) == 0) {
        // Indexes must rise strictly. If the reply to "after 7" is row 7 or lower, asking again
        // could go round forever.
        if (r.index <= at) return service_error("list", RESULT_MSG_PROTOCOL);  // never loop
        rows.push_back(r);
        at = r.index;
    }
    if (rc != RESULT_BOOTVAR_INVALID_EP) return service_error("list", rc);
    if (g_json) {
        printf("[");
        for (size_t i = 0; i < rows.size(); i++) {
            if (i) printf(",");
            print_row_json(rows[i]);
        }
        printf("]\n");
        return kExitOk;
    }
    printf("%-10s %-4s %-9s %-40s %s\n", "INDEX", "REV", "KICKSTART", "SYSTEM IMAGES", "KICKSTART IMAGES");
    // The strings made by printable are temporaries, but they live until the whole printf call is
    // done, so their c_str pointers are valid for it.
    for (const Row &x : rows)
        printf("%-10u %-4u %-9s %-40s %s\n", x.index, x.revision, takes_kickstart(x) ? "yes" : "no",
               printable(x.system, sizeof x.system).c_str(),
               takes_kickstart(x) ? printable(x.kickstart, sizeof x.kickstart).c_str() : "-");
    return kExitOk;
}

int cmd_show(uint32_t index) {
    Row r;
    int32_t rc = read_row(index, false, r);
    // For an exact read the same result code means that the row does not exist, so it gets its own
    // message with the index.
    if (rc == RESULT_BOOTVAR_INVALID_EP)
        return report_error(kExitService, true, rc, "no configuration row %u", index);
    if (rc) return service_error("show", rc);
    if (g_json) {
        print_row_json(r);
        printf("\n");
        return kExitOk;
    }
    printf("index:            %u\n", r.index);
    printf("takes kickstart:  %s\n", takes_kickstart(r) ? "yes" : "no");
    printf("revision:         %u\n", r.revision);
    printf("system images:    %s\n", printable(r.system, sizeof r.system).c_str());
    printf("kickstart images: %s\n", takes_kickstart(r) ? printable(r.kickstart, sizeof r.kickstart).c_str() : "-");
    return kExitOk;
}

// Walks the processor rows as cmd_list walks the configuration rows, but with a different end
// signal: RESULT_BOOTVAR_NO_MORE_ROWS as the result, with no sentinel row to look for.
int cmd_processors() {
    struct P {
        uint32_t v[5];
    };
    std::vector<P> rows;
    uint32_t at = 0;
    for (;;) {
        unsigned char req[sizeof(entPhysicalProcessorEntry)] = {};
        msgframe::put32(req, at);
        unsigned char rep[sizeof(entPhysicalProcessorEntry)];
        uint32_t n = 0;
        int32_t rc = transact(RQX_OPC_PROCESSOR_ENTRY, GETNEXT_REQ, req, sizeof req, rep, sizeof rep, &n);
        if (rc == RESULT_BOOTVAR_NO_MORE_ROWS) break;
        if (rc) return service_error("processors", rc);
        if (n != sizeof rep) return service_error("processors", RESULT_MSG_PROTOCOL);
        P p;
        // A row is read as five 32-bit words at offsets 0, 4, 8, 12 and 16; word 0 is the index
        // and the others are value1 to value4.
        for (int i = 0; i < 5; i++) p.v[i] = msgframe::get32(rep + 4 * i);
        if (p.v[0] <= at) return service_error("processors", RESULT_MSG_PROTOCOL);  // never loop
        rows.push_back(p);
        // No index can follow the largest one, so the walk ends without another request.
        if (p.v[0] == 0xFFFFFFFFu) break;
        at = p.v[0];
    }
    if (g_json) {
        printf("[");
        for (size_t i = 0; i < rows.size(); i++) {
            const uint32_t *v = rows[i].v;
            // The 64-bit figure takes value4 as its upper half and value1 as its lower: value4 = 1
            // and value1 = 5 give 4294967301. value4 must be widened before the shift, since
            // shifting a 32-bit number by 32 is undefined.
            printf("%s{\"index\":%u,\"value1\":%u,\"value2\":%u,\"value3\":%u,\"value4\":%u,\"value64\":%llu}",
                   i ? "," : "", v[0], v[1], v[2], v[3], v[4],
                   (static_cast<unsigned long long>(v[4]) << 32) | v[1]);
        }
        printf("]\n");
        return kExitOk;
    }
    // The service's own row of this machine: memory in value1/value4, its
    // store's file system in value2/value3.
    printf("%-10s %-10s %-12s %-12s %-10s %s\n", "INDEX", "VALUE1", "VALUE2", "VALUE3", "VALUE4",
           "VALUE4:VALUE1 (64-bit)");
    for (const P &p : rows)
        printf("%-10u %-10u %-12u %-12u %-10u %llu\n", p.v[0], p.v[1], p.v[2], p.v[3], p.v[4],
               (static_cast<unsigned long long>(p.v[4]) << 32) | p.v[1]);
    return kExitOk;
}

// Replaces one list of an existing row. type is compared with the two exact words before use,
// because it is later copied into the request and printed inside JSON without escaping.
int cmd_set(uint32_t index, const char *type, const char *value) {
    const bool system = strcmp(type, "system") == 0;
    if (!system && strcmp(type, "kickstart") != 0)
        return usage_error("list must be \"system\" or \"kickstart\", not \"%s\"", type);
    size_t len = strlen(value);
    if (len > kMaxList) return usage_error("an image list holds at most 255 bytes%s");
    oeConfigSetRequest req;
    // Zeroing the request ends both strings: the copies below carry no terminator. An empty value
    // is allowed and sends an empty list.
    memset(&req, 0, sizeof req);
    unsigned char *p = reinterpret_cast<unsigned char *>(&req);
    // Offsets within oeConfigEntry are applied to the start of the set request, so this relies on
    // the entry being its first member.
    msgframe::put32(p + offsetof(oeConfigEntry, index), index);
    memcpy(p + (system ? offsetof(oeConfigEntry, bootimage) : offsetof(oeConfigEntry, kickstart)), value, len);
    msgframe::put32(p + offsetof(oeConfigSetRequest, updateFlag), 1);
    memcpy(req.bootvarType, type, strlen(type));
    int32_t rc = transact(RQX_OPC_BOOTVAR_CONFIG, SET_REQ, &req, sizeof req, nullptr, 0, nullptr);
    // Refusals with a plain cause get a message naming the row or list; other results fall through
    // to service_error.
    if (rc == RESULT_BOOTVAR_INVALID_EP)
        return report_error(kExitService, true, rc, "no configuration row %u", index);
    if (rc == RESULT_BOOTVAR_INVALID_TYPE)
        return report_error(kExitService, true, rc, "row %u takes no %s list", index, type);
    if (rc == RESULT_BOOTVAR_KICKSTART_SEMICOLON)
        return report_error(kExitService, true, rc,
                            "a kickstart list must not contain ';': one kickstart image at a time; row %u unchanged",
                            index);
    if (rc) return service_error("set", rc);
    // The cap of len + 1 covers the whole value; json_string stops at its terminator.
    if (g_json) printf("{\"index\":%u,\"list\":\"%s\",\"value\":%s}\n", index, type, json_string(value, len + 1).c_str());
    else printf("row %u: %s list set\n", index, type);
    return kExitOk;
}

// Sends one row to be added. A null kickstart and an empty one differ: null leaves the flag clear,
// while an empty string sets it and so adds a row that takes a kickstart list but has none yet.
int32_t add_row(uint32_t index, const char *system, const char *kickstart) {
    bootvarAdminRow row;
    memset(&row, 0, sizeof row);
    unsigned char *p = reinterpret_cast<unsigned char *>(&row);
    msgframe::put32(p + offsetof(bootvarAdminRow, index), index);
    msgframe::put32(p + offsetof(bootvarAdminRow, flags), kickstart ? BOOTVAR_FLAG_TAKES_KICKSTART : 0);
    // strnlen limits the copy to the field less one byte, so the zeroed last byte stays as
    // terminator. A longer list would be shortened silently, which is why cmd_add refuses it
    // first.
    memcpy(row.bootimage, system, strnlen(system, kMaxList));
    if (kickstart) memcpy(row.kickstart, kickstart, strnlen(kickstart, kMaxList));
    return transact(RQX_OPC_BOOTVAR_CONFIG, BOOTVAR_REQ_ADD_ROW, &row, sizeof row, nullptr, 0, nullptr);
}

int cmd_add(uint32_t index, const char *system, const char *kickstart) {
    if (strlen(system) > kMaxList || (kickstart && strlen(kickstart) > kMaxList))
        return usage_error("an image list holds at most 255 bytes%s");
    int32_t rc = add_row(index, system, kickstart);
    if (rc == RESULT_BOOTVAR_ROW_EXISTS)
        return report_error(kExitService, true, rc, "configuration row %u exists already", index);
    if (rc == RESULT_BOOTVAR_KICKSTART_SEMICOLON)
        return report_error(kExitService, true, rc,
                            "a kickstart list must not contain ';': one kickstart image at a time; row %u not added",
                            index);
    if (rc) return service_error("add", rc);
    if (g_json) printf("{\"index\":%u,\"added\":true}\n", index);
    else printf("row %u added\n", index);
    return kExitOk;
}

int cmd_remove(uint32_t index) {
    // The request body is the index alone, four bytes, not a whole row.
    unsigned char req[4];
    msgframe::put32(req, index);
    int32_t rc = transact(RQX_OPC_BOOTVAR_CONFIG, BOOTVAR_REQ_REMOVE_ROW, req, sizeof req, nullptr, 0, nullptr);
    if (rc == RESULT_BOOTVAR_INVALID_EP)
        return report_error(kExitService, true, rc, "no configuration row %u", index);
    if (rc) return service_error("remove", rc);
    if (g_json) printf("{\"index\":%u,\"removed\":true}\n", index);
    else printf("row %u removed\n", index);
    return kExitOk;
}

// Every line is checked before anything is sent, so a bad file adds
// nothing; then the rows go to the service as one import, stored in one
// transaction or not at all.
int cmd_import() {
    // One accepted input line. no is its number in the input, kept so that a refusal by the
    // service can be traced back to the line; has_kickstart tells an empty third field from a
    // missing one.
    struct Line {
        unsigned no;
        uint32_t index;
        std::string system, kickstart;
        bool has_kickstart;
    };
    std::vector<Line> lines;
    int bad = 0;
    struct stat in_st;
    const int in_fd = fileno(stdin);
    if (in_fd >= 0 && fstat(in_fd, &in_st) != 0) {
        // Failures of the input count as bad usage, exit status 2, because no request has been
        // sent at this point.
        return report_error(kExitUsage, false, 0, "import: cannot examine standard input: %s; nothing imported", strerror(errno));
    }
    if (in_fd >= 0 && S_ISDIR(in_st.st_mode)) {
        return report_error(kExitUsage, false, 0, "import: standard input is a directory; nothing imported");
    }
    // Declared outside the try block so that the handler for bad_alloc can free it as well.
    char *buf = nullptr;
    try {
        std::set<uint32_t> seen;
        size_t cap = 0;
        ssize_t n;
        unsigned no = 0;
        for (;;) {
            // getline returns -1 both at the end and on an error and does not clear errno, so it
            // must be zero before each call for the test after the loop to mean anything.
            errno = 0;
            n = getline(&buf, &cap, stdin);
            if (n < 0) break;
            // Counted before comments and empty lines are skipped, so the messages give the line
            // numbers an editor shows.
            no++;
            // Built from the length, not as a C string, so a zero byte within the line survives to
            // be refused below.
            std::string s(buf, static_cast<size_t>(n));
            while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
            if (s.empty() || s[0] == '#') continue;
            std::vector<std::string> f;
            size_t start = 0;
            // Splits at each tab and keeps empty fields. "7<TAB>a" gives two fields and a row
            // without a kickstart list; "7<TAB>a<TAB>" gives three, the last empty, and a row that
            // takes one.
            for (;;) {
                size_t tab = s.find('\t', start);
                f.push_back(s.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
                if (tab == std::string::npos) break;
                start = tab + 1;
            }
            Line l{no, 0, "", "", false};
            const char *why = nullptr;
            // The order of this chain matters. The number of fields is settled before f[1] or f[2]
            // is touched, and the index is entered in seen only when all the other checks have
            // passed, so a line refused for another reason does not make a later line with its
            // index a duplicate.
            if (f.size() < 2 || f.size() > 3) why = "needs INDEX<TAB>SYSTEM[<TAB>KICKSTART]";
            else if (!parse_index(f[0].c_str(), &l.index)) why = "index is not a number from 1 to 4294967294";
            else if (f[1].size() > kMaxList || (f.size() == 3 && f[2].size() > kMaxList)) why = "an image list holds at most 255 bytes";
            else if (f[1].find('\0') != std::string::npos || (f.size() == 3 && f[2].find('\0') != std::string::npos)) why = "zero byte in a list";
            else if (f.size() == 3 && f[2].find(';') != std::string::npos) why = "a kickstart list must not contain ';' (one kickstart image at a time)";
            else if (!seen.insert(l.index).second) why = "index given on an earlier line too";
            if (why) {
                fprintf(stderr, "bootvarctl: import: line %u: %s\n", no, why);
                // Reading goes on after a bad line, so that one run reports all of them.
                bad++;
                continue;
            }
            l.system = f[1];
            l.has_kickstart = f.size() == 3;
            if (l.has_kickstart) l.kickstart = f[2];
            lines.push_back(l);
        }
        // getline ends with -1 at the end of the input and on an error
        // (EIO, ENOMEM, EISDIR, ...); only the first is the whole file.
        const int read_errno = errno;
        // A read error is reported ahead of any bad lines, since the input seen so far may be only
        // a part of it.
        if (ferror(stdin) || read_errno != 0) {
            free(buf);
            return report_error(kExitUsage, false, 0,
                                "import: cannot read standard input after line %u: %s; nothing imported", no,
                                strerror(read_errno ? read_errno : EIO));
        }
    } catch (const std::bad_alloc &) {
        free(buf);
        return report_error(kExitUsage, false, 0, "import: out of memory reading the rows; nothing imported");
    }
    free(buf);
    if (bad) {
        return report_error(kExitUsage, false, 0, "import: %d bad line%s, nothing imported", bad, bad == 1 ? "" : "s");
    }
    // Rows are counted after parsing, so comments and empty lines do not use up the limit.
    if (lines.size() > BOOTVAR_IMPORT_MAX_ROWS) {
        return report_error(kExitUsage, false, 0, "import: %zu rows; one import holds at most %u; nothing imported",
                lines.size(), BOOTVAR_IMPORT_MAX_ROWS);
    }
    // Shared by the steps of the exchange. The extra words for IMPORT_REFUSED are there because
    // the bare result would not tell the user that the import itself had been dropped, not its
    // rows.
    auto failed = [](const char *what, int32_t rc) {
        if (rc == RESULT_BOOTVAR_IMPORT_REFUSED)
            return report_error(kExitService, true, rc,
                                "import: %s: %s (0x%08x); nothing imported (the service no longer held this "
                                "import: its connection was closed or the import took too long)",
                                what, result_text(rc), static_cast<uint32_t>(rc));
        return report_error(kExitService, true, rc, "import: %s: %s (0x%08x); nothing imported", what,
                            result_text(rc), static_cast<uint32_t>(rc));
    };
    unsigned char rep[8];
    uint32_t n = 0;
    // The exchange has a fixed order: begin, then the rows in as many frames as needed, then a
    // commit with the total. Input without rows still sends begin and a commit with count 0.
    int32_t rc = transact(RQX_OPC_BOOTVAR_CONFIG, BOOTVAR_REQ_IMPORT_BEGIN, "", 0, rep, sizeof rep, &n);
    // Without a connection the useful message is service_error's hint about the daemon and the
    // socket; other results are described as a failed step.
    if (rc) return rc == RESULT_MSG_UNREACHABLE || rc == RESULT_MSG_DENIED ? service_error("import", rc)
                                                                           : failed("begin", rc);
    static unsigned char frame[BOOTVAR_IMPORT_ROWS_PER_FRAME * sizeof(bootvarAdminRow)];
    // The inner loop advances at, so each pass takes up where the last frame ended. The final
    // frame may be partly filled, and only its k rows are sent.
    for (size_t at = 0; at < lines.size();) {
        uint32_t k = 0;
        // Cleared for each frame, because the copies below write no terminators: a short list
        // would otherwise keep the tail of a longer one from the frame before.
        memset(frame, 0, sizeof frame);
        for (; k < BOOTVAR_IMPORT_ROWS_PER_FRAME && at < lines.size(); k++, at++) {
            const Line &l = lines[at];
            unsigned char *p = frame + k * sizeof(bootvarAdminRow);
            msgframe::put32(p + offsetof(bootvarAdminRow, index), l.index);
            msgframe::put32(p + offsetof(bootvarAdminRow, flags), l.has_kickstart ? BOOTVAR_FLAG_TAKES_KICKSTART : 0);
            memcpy(p + offsetof(bootvarAdminRow, bootimage), l.system.data(), l.system.size());
            memcpy(p + offsetof(bootvarAdminRow, kickstart), l.kickstart.data(), l.kickstart.size());
        }
        rc = transact(RQX_OPC_BOOTVAR_CONFIG, BOOTVAR_REQ_IMPORT_ROWS, frame,
                      k * static_cast<uint32_t>(sizeof(bootvarAdminRow)), rep, sizeof rep, &n);
        if (rc) {
            char what[64];
            // at has moved past the frame by now: with at = 10 and k = 4 the rows sent were
            // lines[6] to lines[9]. Their line numbers may span more than four lines where
            // comments lie between.
            snprintf(what, sizeof what, "rows of lines %u to %u", lines[at - k].no, lines[at - 1].no);
            return failed(what, rc);
        }
    }
    unsigned char count[4];
    msgframe::put32(count, static_cast<uint32_t>(lines.size()));
    rc = transact(RQX_OPC_BOOTVAR_CONFIG, BOOTVAR_REQ_IMPORT_COMMIT, count, sizeof count, rep, sizeof rep, &n);
    // With this result a four-byte reply holds the index of the row in the way. Indexes are unique
    // within the input, so at most one line matches it. A reply of another size falls through to
    // the general message.
    if (rc == RESULT_BOOTVAR_ROW_EXISTS && n == 4) {
        const uint32_t row = msgframe::get32(rep);
        unsigned no = 0;
        for (const Line &l : lines)
            if (l.index == row) no = l.no;
        return report_error(kExitService, true, rc, "import: line %u: configuration row %u exists already; nothing imported",
                no, row);
    }
    if (rc) return failed("commit", rc);
    if (g_json) printf("{\"added\":%zu}\n", lines.size());
    else printf("%zu row%s added\n", lines.size(), lines.size() == 1 ? "" : "s");
    return kExitOk;
}

// Writes a consistent copy of the store to dest through SQLite's online
// backup: the store is opened read-only (this user's own, or root), copied
// within one read transaction into memory, checked, and only then written
// to a file created here (never through a link, never over a file unless
// forced).
int cmd_backup(const char *dest, bool force) {
    char dir[512], store[600];
    if (!msgframe::default_state_dir(dir, sizeof dir)) return usage_error("state directory path too long%s");
    snprintf(store, sizeof store, "%s/bootvar.db", dir);
    struct stat st;
    // lstat looks at the name itself, so a symbolic link in the store's place fails the test for a
    // regular file.
    if (lstat(store, &st) != 0) {
        return report_error(kExitService, false, 0, "backup: no store at %s: %s", store, strerror(errno));
    }
    if (!S_ISREG(st.st_mode)) {
        return report_error(kExitService, false, 0, "backup: %s is not a regular file", store);
    }
    if (st.st_uid != geteuid() && geteuid() != 0) {
        return report_error(kExitService, false, 0, "backup: %s belongs to uid %ld; run the backup as that user or as root", store,
                static_cast<long>(st.st_uid));
    }
    sqlite3 *src = nullptr, *mem = nullptr;
    // Copies the code and text before closing anything, because the message belongs to the
    // connection. Both handles are captured by reference and start as null, which sqlite3_close
    // accepts, so this works at every stage; a handle closed elsewhere must be set to null before
    // calling it.
    auto sql_fail = [&](const char *what, sqlite3 *db) {
        const int code = db ? sqlite3_extended_errcode(db) : 0;
        char text[512];
        snprintf(text, sizeof text, "%s", db ? sqlite3_errmsg(db) : "out of memory");
        sqlite3_close(src);
        sqlite3_close(mem);
        return report_error(kExitService, false, 0,
                            "backup: %s: %s (SQLite extended code %d) for %s; nothing written", what, text, code,
                            store);
    };
    if (sqlite3_open_v2(store, &src, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr) != SQLITE_OK)
        return sql_fail("cannot open the store", src);
    // Waits up to two seconds for a lock held by another process before giving up.
    sqlite3_busy_timeout(src, 2000);
    if (sqlite3_open_v2(":memory:", &mem, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
        return sql_fail("cannot open a copy in memory", mem);
    sqlite3_backup *b = sqlite3_backup_init(mem, "main", src, "main");
    // SQLite leaves an error from backup_init in the destination connection, hence mem and not
    // src.
    if (!b) return sql_fail("cannot start the backup", mem);
    int rc = sqlite3_backup_step(b, -1);  // every page within one read transaction
    // Finished before the result is looked at: a connection with a live backup cannot be closed,
    // and the failure path closes both.
    sqlite3_backup_finish(b);
    if (rc != SQLITE_DONE) return sql_fail("copy", src);
    // The copy must be a whole, sound store before it is written anywhere.
    sqlite3_stmt *q = nullptr;
    // Both start at values that fail the test below, so a query that cannot be prepared or returns
    // no row counts as an unsound store.
    std::string check;
    int version = -1;
    if (sqlite3_prepare_v2(mem, "PRAGMA integrity_check(1)", -1, &q, nullptr) == SQLITE_OK && sqlite3_step(q) == SQLITE_ROW)
        check = reinterpret_cast<const char *>(sqlite3_column_text(q, 0) ? sqlite3_column_text(q, 0) : reinterpret_cast<const unsigned char *>(""));
    sqlite3_finalize(q);
    if (sqlite3_prepare_v2(mem, "PRAGMA user_version", -1, &q, nullptr) == SQLITE_OK && sqlite3_step(q) == SQLITE_ROW)
        version = sqlite3_column_int(q, 0);
    sqlite3_finalize(q);
    // The integrity check answers "ok" for a sound database. user_version is 0 in a database where
    // it was never set, so a value below 1 refuses an empty or foreign file even when its pages
    // are in order.
    if (check != "ok" || version < 1) {
        sqlite3_close(src);
        sqlite3_close(mem);
        return report_error(kExitService, false, 0,
                            "backup: the store %s is not sound (integrity check \"%s\", schema version %d); "
                            "nothing written",
                            store, check.c_str(), version);
    }
    sqlite3_int64 size = 0;
    // The image is a separate allocation, which sqlite3_free releases below. From here on the
    // store itself is no longer needed and is closed before the output is written.
    unsigned char *image = sqlite3_serialize(mem, "main", &size, 0);
    sqlite3_close(src);
    // Set to null because sql_fail on the next line would otherwise close it a second time.
    src = nullptr;
    if (!image || size <= 0) return sql_fail("cannot serialize the copy", mem);
    // Without --force, O_EXCL makes creating the file and checking that it is new one step.
    // O_NONBLOCK keeps a FIFO from blocking the open. O_TRUNC is left out on purpose of order:
    // with --force an existing file is emptied only after the checks below have accepted it.
    int fd = open(dest, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (force ? 0 : O_EXCL), 0600);
    bool made = fd >= 0;
    struct stat ds;
    const char *why = nullptr;
    // why holds the first failure and every later step is skipped once it is set. The type and
    // owner are checked on the open descriptor, so they describe the very file that will be
    // written. fchmod is needed because the mode given to open applies only to a new file, and a
    // forced one may have been readable by others.
    if (fd < 0) why = errno == EEXIST ? "it exists (--force replaces it)" : strerror(errno);
    else if (fstat(fd, &ds) != 0) why = strerror(errno);
    else if (!S_ISREG(ds.st_mode)) why = "not a regular file";
    else if (ds.st_uid != geteuid()) why = "it belongs to another user";
    else if (ftruncate(fd, 0) != 0 || fchmod(fd, 0600) != 0) why = strerror(errno);
    // write may take only part of the data, so off advances by what was written. An interrupted
    // call is repeated, and a result of 0 counts as an I/O error so that the loop cannot spin.
    for (sqlite3_int64 off = 0; !why && off < size;) {
        ssize_t w = write(fd, image + off, static_cast<size_t>(size - off));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) why = strerror(w < 0 ? errno : EIO);
        else off += w;
    }
    // Success is reported only after the data has been flushed and the descriptor closed without
    // error. close runs even after a failure, but then does not replace the first reason.
    if (!why && fsync(fd) != 0) why = strerror(errno);
    if (fd >= 0 && close(fd) != 0 && !why) why = strerror(errno);
    sqlite3_free(image);
    sqlite3_close(mem);
    if (why) {
        // Without --force, an open descriptor means that O_EXCL created the file. With --force it
        // may have been there before, so it is left in place.
        if (made && !force) unlink(dest);  // only a file this run created
        return report_error(kExitService, false, 0, "backup: cannot write %s: %s", dest, why);
    }
    if (g_json) printf("{\"backup\":%s,\"bytes\":%lld,\"store\":%s}\n", json_string(dest, strlen(dest) + 1).c_str(),
                       static_cast<long long>(size), json_string(store, sizeof store).c_str());
    else printf("backup of %s written to %s (%lld bytes)\n", store, dest, static_cast<long long>(size));
    return kExitOk;
}

// A list that import would read back as the same bytes: no tab (the field
// separator), no newline, and no carriage return at its end (import drops
// those).
const char *export_refusal(const char *list, bool last_field) {
    size_t n = strnlen(list, BOOTVAR_LIST_LEN);
    if (memchr(list, '\t', n)) return "a tab";
    if (memchr(list, '\n', n)) return "a newline";
    // import strips carriage returns only at the end of a line, so one at the end of the system
    // list matters only when no kickstart field follows it.
    if (last_field && n > 0 && list[n - 1] == '\r') return "a carriage return at its end";
    return nullptr;
}

// Every row in import's format: INDEX<TAB>SYSTEM, and <TAB>KICKSTART for a
// row that takes a kickstart list (even an empty one). Nothing is written
// when a row cannot be, so a partial export is never taken for a whole one.
int cmd_export() {
    // import skips lines that start with '#', so this heading does no harm when the output is read
    // back.
    std::string out = "# bootvarctl export: INDEX<TAB>SYSTEM[<TAB>KICKSTART]; read by bootvarctl import\n";
    Row r;
    uint32_t at = 0;
    int32_t rc;
    while ((rc = read_row(at, true, r)) == 0) {
        if (r.index <= at) return service_error("export", RESULT_MSG_PROTOCOL);  // never loop
        // The second entry is null for a row without a kickstart list, and the loop then skips its
        // check.
        const char *lists[2] = {r.system, takes_kickstart(r) ? r.kickstart : nullptr};
        for (const char *l : lists) {
            // The address tells which list is being checked: the kickstart list is always last on
            // its line, and the system list is last only when the row takes no kickstart.
            const char *why = l ? export_refusal(l, l == r.kickstart || !takes_kickstart(r)) : nullptr;
            if (why)
                return report_error(kExitService, false, 0,
                                    "export: row %u: a list holds %s, which import cannot read back; "
                                    "nothing exported", r.index, why);
        }
        out += std::to_string(r.index) + "\t" + r.system;
        if (takes_kickstart(r)) out += std::string("\t") + r.kickstart;
        out += "\n";
        at = r.index;
    }
    if (rc != RESULT_BOOTVAR_INVALID_EP) return service_error("export", rc);
    // stdout is buffered, so a full disk may show only at the flush; without it an incomplete
    // export could end with status 0.
    if (fwrite(out.data(), 1, out.size(), stdout) != out.size() || fflush(stdout) != 0)
        return report_error(kExitService, false, 0, "export: cannot write: %s", strerror(errno));
    return kExitOk;
}

std::string utc(uint64_t t) {
    time_t tt = static_cast<time_t>(t);
    struct tm tm;
    char b[32];
    // A time that cannot be converted is shown as its plain number of seconds. Otherwise the text
    // is 20 characters for a four-digit year, such as 1970-01-01T00:00:00Z for 0, which fits the
    // column in history.
    if (!gmtime_r(&tt, &tm) || !strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%SZ", &tm)) return std::to_string(t);
    return b;
}

int cmd_history(uint32_t limit) {
    std::vector<bootvarHistoryRecord> recs;
    // Each request asks for records older than before; 0 asks for the newest. It then follows the
    // id of the last record taken.
    uint32_t before = 0;
    while (recs.size() < limit) {
        unsigned char req[sizeof(bootvarHistoryQuery)];
        uint32_t want = limit - static_cast<uint32_t>(recs.size());
        msgframe::put32(req, before);
        // Asks for no more than is still missing: with a limit of 20 and 12 records held, want is
        // 8, reduced further if one reply cannot hold that many.
        msgframe::put32(req + 4, want < BOOTVAR_HISTORY_PER_REPLY ? want : BOOTVAR_HISTORY_PER_REPLY);
        static unsigned char rep[MSG_MAX_PAYLOAD];
        uint32_t n = 0;
        int32_t rc = transact(RQX_OPC_BOOTVAR_HISTORY, GETNEXT_REQ, req, sizeof req, rep, sizeof rep, &n);
        if (rc) return service_error("history", rc);
        if (n < 4) return service_error("history", RESULT_MSG_PROTOCOL);
        uint32_t count = msgframe::get32(rep);
        // The count is bounded before it is multiplied, so the product cannot overflow, and the
        // length must match it exactly, so every record read below lies within the reply.
        if (count > BOOTVAR_HISTORY_PER_REPLY || n != 4 + count * sizeof(bootvarHistoryRecord))
            return service_error("history", RESULT_MSG_PROTOCOL);
        if (count == 0) break;
        for (uint32_t i = 0; i < count && recs.size() < limit; i++) {
            const unsigned char *p = rep + 4 + i * sizeof(bootvarHistoryRecord);
            bootvarHistoryRecord h;
            memcpy(&h, p, sizeof h);
            uint32_t *words[] = {&h.id, &h.timeHigh, &h.timeLow, &h.index, &h.session, &h.peerUid};
            // The copied record still has its numbers in wire order. These six lie at the start as
            // consecutive words, so word w is read again from offset 4 * w into host order.
            for (int w = 0; w < 6; w++) *words[w] = msgframe::get32(p + 4 * w);
            h.action[sizeof h.action - 1] = h.list[sizeof h.list - 1] = h.user[sizeof h.user - 1] = '\0';
            h.oldValue[sizeof h.oldValue - 1] = h.newValue[sizeof h.newValue - 1] = '\0';
            // Ids must fall strictly, within a reply and from one to the next, or the paging might
            // never end. The first record has nothing to be compared with.
            if (before && h.id >= before) return service_error("history", RESULT_MSG_PROTOCOL);
            recs.push_back(h);
            before = h.id;
        }
        // Nothing older than id 1 is to be expected, and a before of 0 would start again at the
        // newest record.
        if (before <= 1) break;
    }
    if (g_json) {
        printf("[");
        for (size_t i = 0; i < recs.size(); i++) {
            const bootvarHistoryRecord &h = recs[i];
            uint64_t t = (static_cast<uint64_t>(h.timeHigh) << 32) | h.timeLow;
            printf("%s{\"id\":%u,\"time\":%s,\"index\":%u,\"action\":%s,\"list\":%s,\"old\":%s,\"new\":%s,"
                   "\"user\":%s,\"session\":%u,\"uid\":%u}",
                   i ? "," : "", h.id, json_string(utc(t)).c_str(), h.index,
                   json_string(h.action, sizeof h.action).c_str(), json_string(h.list, sizeof h.list).c_str(),
                   json_string(h.oldValue, sizeof h.oldValue).c_str(),
                   json_string(h.newValue, sizeof h.newValue).c_str(),
                   json_string(h.user, sizeof h.user).c_str(), h.session, h.peerUid);
        }
        printf("]\n");
        return kExitOk;
    }
    printf("%-6s %-20s %-10s %-6s %-9s %-12s %-10s %-6s %s\n", "ID", "TIME (UTC)", "INDEX", "ACTION",
           "LIST", "USER", "SESSION", "UID", "OLD -> NEW");
    for (const bootvarHistoryRecord &h : recs) {
        uint64_t t = (static_cast<uint64_t>(h.timeHigh) << 32) | h.timeLow;
        printf("%-6u %-20s %-10u %-6s %-9s %-12s %-10u %-6u \"%s\" -> \"%s\"\n", h.id, utc(t).c_str(), h.index,
               printable(h.action, sizeof h.action).c_str(), printable(h.list, sizeof h.list).c_str(),
               printable(h.user, sizeof h.user).c_str(), h.session, h.peerUid,
               printable(h.oldValue, sizeof h.oldValue).c_str(), printable(h.newValue, sizeof h.newValue).c_str());
    }
    return kExitOk;
}

// Undoes the history file's escapes (\\ \t \n \r \xHH).
std::string unescape(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        // A backslash that ends the text has nothing to escape and is kept as it is.
        if (s[i] != '\\' || i + 1 >= s.size()) {
            out += s[i];
            continue;
        }
        char c = s[++i];
        if (c == 't') out += '\t';
        else if (c == 'n') out += '\n';
        else if (c == 'r') out += '\r';
        else if (c == 'x' && i + 2 < s.size() && isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                 isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(strtoul(s.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else out += c;
    }
    return out;
}

int cmd_trace(uint32_t limit) {
    std::string file;
    // A path in the environment takes precedence over the state directory; an empty one counts as
    // not set.
    if (const char *f = getenv("BOOTVAR_TRACE_FILE"); f && *f) {
        file = f;
    } else {
        char dir[512], why[160];
        if (!msgframe::default_state_dir(dir, sizeof dir, why, sizeof why)) {
            fprintf(stderr, "bootvarctl: %s\n", why);
            return kExitService;
        }
        file = std::string(dir) + "/trace-history";
    }
    // The older generation first, then the current file: oldest to newest.
    std::vector<std::string> lines;
    // Tells "no file could be opened" from files that are empty: only the first is an error, while
    // the second prints just the heading or an empty array.
    bool any = false;
    for (const std::string &path : {file + ".1", file}) {
        // Only a regular file: a FIFO must not hang the command.
        int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        struct stat st;
        // A missing generation is normal, so it is passed over without a message.
        if (fd < 0) continue;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            fprintf(stderr, "bootvarctl: %s is not a regular file\n", path.c_str());
            close(fd);
            continue;
        }
        // After this succeeds the stream owns the descriptor and fclose closes it; only the
        // failure path closes fd directly.
        FILE *f = fdopen(fd, "r");
        if (!f) {
            close(fd);
            continue;
        }
        any = true;
        char *buf = nullptr;
        size_t cap = 0;
        ssize_t n;
        while ((n = getline(&buf, &cap, f)) >= 0) {
            std::string s(buf, static_cast<size_t>(n));
            if (!s.empty() && s.back() == '\n') s.pop_back();
            lines.push_back(s);
            // Keeps the newest limit lines across both files by dropping the oldest. With a limit
            // of 2, lines a, b, c leave b and c, in that order.
            if (lines.size() > limit) lines.erase(lines.begin());
        }
        free(buf);
        fclose(f);
    }
    if (!any) return report_error(kExitService, false, 0, "no trace history at %s", file.c_str());
    if (g_json) printf("[");
    else printf("%-24s %-10s %-6s %-12s %s\n", "TIME (UTC)", "TYPE", "LEVEL", "MODULE", "TEXT");
    bool first = true;
    for (const std::string &l : lines) {
        std::string f[5];
        size_t start = 0;
        int k = 0;
        // Only the first four tabs separate fields; whatever follows, further tabs included, is
        // the text.
        for (; k < 4; k++) {
            size_t tab = l.find('\t', start);
            if (tab == std::string::npos) break;
            f[k] = l.substr(start, tab - start);
            start = tab + 1;
        }
        if (k < 4) continue;  // not a record line
        f[4] = l.substr(start);
        if (g_json) {
            // Unescaping comes after the split, since it can produce tabs that would otherwise
            // look like separators.
            std::string text = unescape(f[4]), module = unescape(f[3]);
            // The level is a number when the line holds one.
            char *end = nullptr;
            errno = 0;
            long level = strtol(f[2].c_str(), &end, 10);
            // The whole field must be a number: "7" is printed as 7, while "7x" becomes a quoted
            // string. Printing the parsed value also keeps the JSON valid for "007", since JSON
            // allows no leading zeros.
            bool numeric = !f[2].empty() && !errno && *end == '\0';
            printf("%s{\"time\":%s,\"type\":%s,\"level\":%s,\"module\":%s,\"text\":%s}", first ? "" : ",",
                   json_string(f[0]).c_str(), json_string(f[1]).c_str(),
                   numeric ? std::to_string(level).c_str() : json_string(f[2]).c_str(),
                   json_string(module).c_str(),
                   json_string(text.c_str(), text.size()).c_str());
        } else {
            // The file's escapes keep control bytes off the terminal.
            printf("%-24s %-10s %-6s %-12s %s\n", f[0].c_str(), f[1].c_str(), f[2].c_str(), f[3].c_str(), f[4].c_str());
        }
        // Set only after a record has been printed. Skipped lines pass over it, so the comma does
        // not depend on the position in lines.
        first = false;
    }
    if (g_json) printf("]\n");
    return kExitOk;
}

// Parses "--limit N" out of the arguments after a command.
bool parse_limit(int argc, char **argv, int i, uint32_t *limit) {
    for (; i < argc; i++) {
        if (strcmp(argv[i], "--limit") == 0 && i + 1 < argc) {
            if (!parse_u32(argv[++i], 1, 1000000, limit)) return false;
        } else if (strncmp(argv[i], "--limit=", 8) == 0) {
            if (!parse_u32(argv[i] + 8, 1, 1000000, limit)) return false;
        } else {
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    int i = 1;
    // Options count only before the command: the loop stops at the first argument without a
    // leading '-'. They take effect in order, so --json must come before --version, or before a
    // faulty option, to shape that output. An option that lacks its value falls through to the
    // unknown-option error.
    for (; i < argc && argv[i][0] == '-'; i++) {
        if (strcmp(argv[i], "--json") == 0) {
            g_json = true;
        } else if (strcmp(argv[i], "--socket") == 0 && i + 1 < argc) {
            setenv("BOOTVAR_SOCKET", argv[++i], 1);  // read by msg_transact at its first call
        } else if (strncmp(argv[i], "--socket=", 9) == 0) {
            setenv("BOOTVAR_SOCKET", argv[i] + 9, 1);
        } else if (strcmp(argv[i], "--state-dir") == 0 && i + 1 < argc) {
            // Passed on through the environment as well, for the lookups of the state directory
            // made later in the run.
            setenv("BOOTVAR_STATE_DIR", argv[++i], 1);
        } else if (strncmp(argv[i], "--state-dir=", 12) == 0) {
            setenv("BOOTVAR_STATE_DIR", argv[i] + 12, 1);
        } else if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            fputs(kUsage, stdout);
            return kExitOk;
        } else if (strcmp(argv[i], "--version") == 0) {
            if (g_json) printf("{\"program\":\"bootvarctl\",\"version\":\"%s\"}\n", BOOTVAR_VERSION);
            else printf("bootvarctl %s\n", BOOTVAR_VERSION);
            return kExitOk;
        } else {
            return usage_error("unknown option %s", argv[i]);
        }
    }
    if (i >= argc) return usage_error("no command given%s");
    const char *cmd = argv[i++];
    const int rest = argc - i;
    char **args = argv + i;

    const struct passwd *pw = getpwuid(geteuid());
    // snprintf cuts a long name to the field and always terminates it. A uid without a passwd
    // entry still gets a name to send.
    snprintf(g_user, sizeof g_user, "%s", pw && pw->pw_name ? pw->pw_name : "bootvarctl");
    // The process id serves as the session number, so requests from one run share it.
    g_session = static_cast<uint32_t>(getpid());

    uint32_t index = 0;
    if (strcmp(cmd, "list") == 0 || strcmp(cmd, "processors") == 0) {
        if (rest) return usage_error("%s takes no arguments", cmd);
        // The first letter is enough here, and in the similar branches below, because strcmp has
        // already limited cmd to two words that begin differently.
        return cmd[0] == 'l' ? cmd_list() : cmd_processors();
    }
    if (strcmp(cmd, "show") == 0 || strcmp(cmd, "remove") == 0) {
        if (rest != 1) return usage_error("%s needs exactly one INDEX", cmd);
        if (!parse_index(args[0], &index)) return usage_error("bad index \"%s\": a number from 1 to 4294967294", args[0]);
        return cmd[0] == 's' ? cmd_show(index) : cmd_remove(index);
    }
    if (strcmp(cmd, "set") == 0) {
        if (rest != 3) return usage_error("set needs INDEX system|kickstart VALUE%s");
        if (!parse_index(args[0], &index)) return usage_error("bad index \"%s\": a number from 1 to 4294967294", args[0]);
        return cmd_set(index, args[1], args[2]);
    }
    if (strcmp(cmd, "add") == 0) {
        if (rest < 1) return usage_error("add needs an INDEX%s");
        if (!parse_index(args[0], &index)) return usage_error("bad index \"%s\": a number from 1 to 4294967294", args[0]);
        // kickstart stays null unless the option is given, which is how add_row knows whether the
        // row takes a kickstart list.
        const char *system = "", *kickstart = nullptr;
        for (int k = 1; k < rest; k++) {
            // The argument after an option is taken as its value even when it starts with '-', and
            // a repeated option replaces the earlier value.
            if (strcmp(args[k], "--system") == 0 && k + 1 < rest) system = args[++k];
            else if (strcmp(args[k], "--kickstart") == 0 && k + 1 < rest) kickstart = args[++k];
            else return usage_error("add: unexpected argument %s", args[k]);
        }
        return cmd_add(index, system, kickstart);
    }
    if (strcmp(cmd, "import") == 0) {
        if (rest) return usage_error("import takes no arguments; rows come on standard input%s");
        return cmd_import();
    }
    if (strcmp(cmd, "export") == 0) {
        if (rest) return usage_error("export takes no arguments; rows go to standard output%s");
        return cmd_export();
    }
    if (strcmp(cmd, "backup") == 0) {
        bool force = false;
        const char *file = nullptr;
        for (int k = 0; k < rest; k++) {
            // --force may stand before or after the file name. A second name or an empty argument
            // is refused, and a file really called --force has to be given as ./--force.
            if (strcmp(args[k], "--force") == 0) force = true;
            else if (!file && args[k][0]) file = args[k];
            else return usage_error("backup takes [--force] FILE%s");
        }
        if (!file) return usage_error("backup needs a FILE to write%s");
        return cmd_backup(file, force);
    }
    if (strcmp(cmd, "history") == 0 || strcmp(cmd, "trace") == 0) {
        uint32_t limit = 20;
        if (!parse_limit(argc, argv, i, &limit)) return usage_error("%s takes only --limit N (1 to 1000000)", cmd);
        return cmd[0] == 'h' ? cmd_history(limit) : cmd_trace(limit);
    }
    return usage_error("unknown command %s", cmd);
}
