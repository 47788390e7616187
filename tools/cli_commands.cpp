/*
 * bootvarctl's commands, one handler each; the dispatcher has checked the
 * number of arguments, the index and --limit as the command table says.
 * backup is in cli_backup.cpp.
 */
#include "cli.h"

#include <algorithm>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <deque>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "bootvar_admin.h"
#include "trace_history.h"
#include "platform/msg_service.h"
#include "platform/result_codes.h"

namespace cli {

// Walks the table from index 0, asking read_row for the row that follows at. The rows are gathered
// first and printed only once the walk has ended well, so a failure midway prints an error and no
// partial list.
int cmd_list(Context &ctx, const Call &) {
    std::vector<Row> rows;
    Row r;
    uint32_t at = 0;
    int32_t rc;
    while ((rc = read_row(ctx, at, true, r)) == 0) {
        // As at starts at 0, a row of index 0 is refused here too. Answers 3, 7, 7 would stop at
        // the second 7, because each index must be above the one before it.
        if (r.index <= at) return service_error(ctx, "list", RESULT_MSG_PROTOCOL);  // never loop
        rows.push_back(r);
        at = r.index;
    }
    // The walk leaves its loop only on a non-zero result. RESULT_BOOTVAR_INVALID_EP then means
    // that no row follows at, which is the normal end; another code is a failure, and the rows
    // gathered so far are dropped.
    if (rc != RESULT_BOOTVAR_INVALID_EP) return service_error(ctx, "list", rc);
    if (ctx.json) {
        printf("[");
        for (size_t i = 0; i < rows.size(); i++) {
            if (i) printf(",");
            print_row_json(rows[i]);
        }
        printf("]\n");
        return kExitOk;
    }
    printf("%-10s %-4s %-9s %-40s %s\n", "INDEX", "REV", "KICKSTART", "SYSTEM IMAGES",
           "KICKSTART IMAGES");
    for (const Row &x : rows)
        printf("%-10u %-4u %-9s %-40s %s\n", x.index, row_revision(x),
               takes_kickstart(x) ? "yes" : "no",
               printable(x.bootimage, sizeof x.bootimage).c_str(),
               takes_kickstart(x) ? printable(x.kickstart, sizeof x.kickstart).c_str() : "-");
    return kExitOk;
}

// Asks for exactly this index (false to read_row, where list and export pass true). The code that
// ends their walk therefore means here that the row does not exist.
int cmd_show(Context &ctx, const Call &call) {
    const uint32_t index = call.index;
    Row r;
    int32_t rc = read_row(ctx, index, false, r);
    if (rc == RESULT_BOOTVAR_INVALID_EP)
        return report_error(ctx, kExitService, true, rc, "no configuration row %u", index);
    if (rc) return service_error(ctx, "show", rc);
    if (ctx.json) {
        print_row_json(r);
        printf("\n");
        return kExitOk;
    }
    print_row_text(r);
    return kExitOk;
}

// Makes the same kind of walk as cmd_list, but builds each request itself: an entry that is zero
// except for the last index seen goes out, and the entry after it comes back.
// RESULT_BOOTVAR_NO_MORE_ROWS ends it, a different code from the one that ends the walk over
// configuration rows.
int cmd_processors(Context &ctx, const Call &) {
    struct P {
        uint32_t v[5];
    };
    std::vector<P> rows;
    uint32_t at = 0;
    for (;;) {
        entPhysicalProcessorEntry asked{};
        asked.index = at;
        unsigned char req[sizeof(entPhysicalProcessorEntry)];
        msgframe::encode_processor_entry(asked, msgframe::span(req));
        unsigned char rep[sizeof(entPhysicalProcessorEntry)];
        uint32_t n = 0;
        int32_t rc = transact(ctx, RQX_OPC_PROCESSOR_ENTRY, GETNEXT_REQ, req, sizeof req, rep,
                              sizeof rep, &n);
        if (rc == RESULT_BOOTVAR_NO_MORE_ROWS) break;
        if (rc) return service_error(ctx, "processors", rc);
        entPhysicalProcessorEntry e;
        // The length is tested before the decode: rep is not initialised, so a shorter reply would
        // leave undefined bytes in the entry.
        if (n != sizeof rep || !msgframe::decode_processor_entry(msgframe::view(rep, n), e))
            return service_error(ctx, "processors", RESULT_MSG_PROTOCOL);
        const P p{{e.index, e.value1, e.value2, e.value3, e.value4}};
        if (p.v[0] <= at)
            return service_error(ctx, "processors", RESULT_MSG_PROTOCOL);  // never loop
        rows.push_back(p);
        // No 32-bit index can follow this one, so the walk ends here without another request.
        if (p.v[0] == 0xFFFFFFFFu) break;
        at = p.v[0];
    }
    if (ctx.json) {
        printf("[");
        for (size_t i = 0; i < rows.size(); i++) {
            const uint32_t *v = rows[i].v;
            // value64 joins two 32-bit halves, value4 high and value1 low: value4 = 1 and value1 =
            // 5 give 4294967296 + 5 = 4294967301. The cast must come before the shift, since
            // shifting a 32-bit value by 32 is undefined.
            printf("%s{\"index\":%u,\"value1\":%u,\"value2\":%u,\"value3\":%u,\"value4\":%u,"
                   "\"value64\":%llu}",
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

// Sends one list of one row. argv[0] is the index, already parsed into call.index, so the list's
// name and value are argv[1] and argv[2]. The name must match one of two words exactly, which is
// why the JSON answer can print it without escaping.
int cmd_set(Context &ctx, const Call &call) {
    const uint32_t index = call.index;
    const char *type = call.argv[1], *value = call.argv[2];
    const bool system = strcmp(type, "system") == 0;
    if (!system && strcmp(type, "kickstart") != 0)
        return usage_error(ctx, "list must be \"system\" or \"kickstart\", not \"%s\"", type);
    size_t len = strlen(value);
    // A longer list is refused before the request is built, so the user gets an error and not a
    // shortened list. An empty value passes, with length 0.
    if (len > kMaxList) return usage_error(ctx, "an image list holds at most 255 bytes%s");
    // The braces zero the whole request. Only the chosen list is filled in, the other goes out
    // empty, and bootvarType tells the service which of the two is meant.
    oeConfigSetRequest set{};
    set.entry.index = index;
    msgframe::set_text(system ? set.entry.bootimage : set.entry.kickstart, value, len);
    set.updateFlag = 1;
    msgframe::set_text(set.bootvarType, type);
    unsigned char req[sizeof(oeConfigSetRequest)];
    msgframe::encode_set_request(set, msgframe::span(req));
    int32_t rc = transact(ctx, RQX_OPC_BOOTVAR_CONFIG, SET_REQ, req, sizeof req, nullptr, 0,
                          nullptr);
    // The refusals a user can act on get a message of their own, naming the row or the list; other
    // codes go to service_error with the command's name.
    if (rc == RESULT_BOOTVAR_INVALID_EP)
        return report_error(ctx, kExitService, true, rc, "no configuration row %u", index);
    if (rc == RESULT_BOOTVAR_INVALID_TYPE)
        return report_error(ctx, kExitService, true, rc, "row %u takes no %s list", index, type);
    if (rc == RESULT_BOOTVAR_KICKSTART_SEMICOLON)
        return report_error(ctx, kExitService, true, rc,
                            "a kickstart list must not contain ';': one kickstart image at a time; "
                            "row %u unchanged",
                            index);
    if (rc) return service_error(ctx, "set", rc);
    if (ctx.json)
        printf("{\"index\":%u,\"list\":\"%s\",\"value\":%s}\n", index, type,
               json_string(value, len + 1).c_str());
    else
        printf("row %u: %s list set\n", index, type);
    return kExitOk;
}

// Builds a whole row from the options. kickstart starts as null and not as "", because a row
// without a kickstart list differs from one whose list is empty: --kickstart "" sends length 0
// with the last argument of admin_row true, while leaving the option out sends it false.
int cmd_add(Context &ctx, const Call &call) {
    const uint32_t index = call.index;
    const char *system = "", *kickstart = nullptr;
    // Starts at 1, after the index. The word following an option is its value whatever it looks
    // like, so "--system --kickstart" gives a system list of "--kickstart". A repeated option
    // keeps its last value, and an option at the very end has no value and is reported as
    // unexpected.
    for (int k = 1; k < call.argc; k++) {
        if (strcmp(call.argv[k], "--system") == 0 && k + 1 < call.argc)
            system = call.argv[++k];
        else if (strcmp(call.argv[k], "--kickstart") == 0 && k + 1 < call.argc)
            kickstart = call.argv[++k];
        else
            return usage_error(ctx, "add: unexpected argument %s", call.argv[k]);
    }
    if (strlen(system) > kMaxList || (kickstart && strlen(kickstart) > kMaxList))
        return usage_error(ctx, "an image list holds at most 255 bytes%s");
    unsigned char row[sizeof(bootvarAdminRow)];
    msgframe::encode_admin_row(admin_row(index, system, strlen(system), kickstart,
                                         kickstart ? strlen(kickstart) : 0, kickstart != nullptr),
                               msgframe::span(row));
    int32_t rc = transact(ctx, RQX_OPC_BOOTVAR_CONFIG, BOOTVAR_REQ_ADD_ROW, row, sizeof row,
                          nullptr, 0, nullptr);
    if (rc == RESULT_BOOTVAR_ROW_EXISTS)
        return report_error(ctx, kExitService, true, rc, "configuration row %u exists already",
                            index);
    if (rc == RESULT_BOOTVAR_KICKSTART_SEMICOLON)
        return report_error(ctx, kExitService, true, rc,
                            "a kickstart list must not contain ';': one kickstart image at a time; "
                            "row %u not added",
                            index);
    if (rc) return service_error(ctx, "add", rc);
    if (ctx.json)
        printf("{\"index\":%u,\"added\":true}\n", index);
    else
        printf("row %u added\n", index);
    return kExitOk;
}

// The request is just the index, encoded in four bytes. A row that does not exist is an error and
// not a silent success, so a script removing the same row twice sees the second call fail.
int cmd_remove(Context &ctx, const Call &call) {
    const uint32_t index = call.index;
    unsigned char req[4];
    msgframe::encode_u32(index, msgframe::span(req));
    int32_t rc = transact(ctx, RQX_OPC_BOOTVAR_CONFIG, BOOTVAR_REQ_REMOVE_ROW, req, sizeof req,
                          nullptr, 0, nullptr);
    if (rc == RESULT_BOOTVAR_INVALID_EP)
        return report_error(ctx, kExitService, true, rc, "no configuration row %u", index);
    if (rc) return service_error(ctx, "remove", rc);
    if (ctx.json)
        printf("{\"index\":%u,\"removed\":true}\n", index);
    else
        printf("row %u removed\n", index);
    return kExitOk;
}

// Every line is checked before anything is sent, so a bad file adds
// nothing; then the rows go to the service as one import, stored in one
// transaction or not at all.
int cmd_import(Context &ctx, const Call &) {
    // Holds the accepted rows in input order, each with its line number, so that a refusal by the
    // service can still be reported by line after all the reading is done.
    std::vector<ImportLine> lines;
    int bad = 0;
    struct stat in_st;
    const int in_fd = fileno(stdin);
    if (in_fd >= 0 && fstat(in_fd, &in_st) != 0) {
        return report_error(ctx, kExitUsage, false, 0,
                            "import: cannot examine standard input: %s; nothing imported",
                            strerror(errno));
    }
    // in_st is filled only when in_fd is valid, so the descriptor is tested again before the mode
    // is looked at.
    if (in_fd >= 0 && S_ISDIR(in_st.st_mode)) {
        return report_error(ctx, kExitUsage, false, 0,
                            "import: standard input is a directory; nothing imported");
    }
    // The set, the string and the vector can all run out of memory as the input grows. Nothing has
    // been sent at this point, so the handler can truthfully say that nothing was imported.
    try {
        std::set<uint32_t> seen;
        std::string s;
        size_t total = 0;
        unsigned no = 0;
        for (;;) {
            // Cleared before each read so that an error report cannot show a code left by an
            // earlier call. If the read fails without setting errno, the message falls back to
            // EIO.
            errno = 0;
            const LineRead got = read_import_line(stdin, s, &total);
            if (got == LineRead::end) break;
            // An end of the input is the whole file; a failed read is not.
            if (got == LineRead::error)
                return report_error(ctx, kExitUsage, false, 0,
                                    "import: cannot read standard input after line %u: %s; "
                                    "nothing imported",
                                    no, strerror(errno ? errno : EIO));
            if (got == LineRead::over_budget)
                return report_error(ctx, kExitUsage, false, 0,
                                    "import: standard input runs past %zu bytes (in line %u), "
                                    "more than %u rows of the longest line take; nothing imported",
                                    kImportInputMax, no + 1, BOOTVAR_IMPORT_MAX_ROWS);
            no++;
            // The length is taken before carriage returns are stripped, and an overlong line skips
            // both the stripping and the comment test, so it counts as bad even when it starts
            // with '#'. Among lines that fit, a lone "\r" from a CRLF file becomes empty and is
            // skipped.
            const bool too_long = s.size() > kImportLineMax;
            while (!too_long && !s.empty() && s.back() == '\r') s.pop_back();
            if (!too_long && (s.empty() || s[0] == '#')) continue;
            ImportLine l{no, 0, "", "", false};
            const char *why = too_long ? "longer than any row can be" : parse_import_line(s, l);
            if (!why && !seen.insert(l.index).second) why = "index given on an earlier line too";
            if (why) {
                fprintf(stderr, "bootvarctl: import: line %u: %s\n", no, why);
                // Below the cap, reading goes on so that one run shows several mistakes. At the
                // cap it stops, so a wrong file does not flood the terminal.
                if (++bad < static_cast<int>(kImportBadLinesMax)) continue;
                return report_error(ctx, kExitUsage, false, 0,
                                    "import: %d bad lines by line %u, stopped reading; nothing "
                                    "imported",
                                    bad, no);
            }
            // Tested just before the push, so only valid rows count towards the limit, not
            // comments, blank lines or bad lines. A full vector means this line is row
            // BOOTVAR_IMPORT_MAX_ROWS + 1.
            if (lines.size() == BOOTVAR_IMPORT_MAX_ROWS)
                return report_error(ctx, kExitUsage, false, 0,
                                    "import: line %u is row %u; one import holds at most %u; "
                                    "nothing imported",
                                    no, BOOTVAR_IMPORT_MAX_ROWS + 1, BOOTVAR_IMPORT_MAX_ROWS);
            lines.push_back(l);
        }
    } catch (const std::bad_alloc &) {
        return report_error(ctx, kExitUsage, false, 0,
                            "import: out of memory reading the rows; nothing imported");
    }
    if (bad) {
        return report_error(ctx, kExitUsage, false, 0, "import: %d bad line%s, nothing imported",
                            bad, bad == 1 ? "" : "s");
    }
    // Shared by the begin, rows and commit steps: what names the step, and the result is shown
    // both as text and in hexadecimal. The hint stays empty except for the three codes below,
    // where the user can learn why and whether to retry.
    auto failed = [&ctx](const char *what, int32_t rc) {
        // What the refusals of an import mean, beyond their result text.
        char hint[200] = "";
        if (rc == RESULT_BOOTVAR_IMPORT_USER_FULL)
            snprintf(hint, sizeof hint,
                     " (other imports of this user, on other connections, hold up to %u rows "
                     "between them: the most one user's imports may; retry when they end)",
                     BOOTVAR_IMPORT_USER_ROWS);
        else if (rc == RESULT_BOOTVAR_IMPORT_SHARED_FULL)
            snprintf(hint, sizeof hint,
                     " (imports of other users hold the %u rows kept for users other than root "
                     "and the service's account; retry when they end)",
                     BOOTVAR_IMPORT_SHARED_ROWS);
        else if (rc == RESULT_BOOTVAR_IMPORT_REFUSED)
            snprintf(hint, sizeof hint,
                     " (the service no longer held this import: its connection was closed or "
                     "the import took too long)");
        return report_error(ctx, kExitService, true, rc,
                            "import: %s: %s (0x%08x); nothing imported%s", what, result_text(rc),
                            static_cast<uint32_t>(rc), hint);
    };
    unsigned char rep[8];
    uint32_t n = 0;
    // The import is a fixed sequence on one connection: begin, then frames of rows, then commit.
    // Input without any rows still goes through begin and commit, with no frame between them and a
    // count of 0.
    int32_t rc = transact(ctx, RQX_OPC_BOOTVAR_CONFIG, BOOTVAR_REQ_IMPORT_BEGIN, "", 0, rep,
                          sizeof rep, &n);
    // When the service cannot be reached or denies access, the import has not started, so this is
    // reported as in the other commands. From here on, failures name the step that met them.
    if (rc)
        return rc == RESULT_MSG_UNREACHABLE || rc == RESULT_MSG_DENIED
                   ? service_error(ctx, "import", rc)
                   : failed("begin", rc);
    unsigned char frame[BOOTVAR_IMPORT_ROWS_PER_FRAME * sizeof(bootvarAdminRow)];
    // at runs over all lines while k counts the rows of the current frame. If a frame held 4 rows,
    // 10 lines would go out as 4, 4 and 2, and the last request would be only 2 rows long.
    for (size_t at = 0; at < lines.size();) {
        uint32_t k = 0;
        memset(frame, 0, sizeof frame);
        for (; k < BOOTVAR_IMPORT_ROWS_PER_FRAME && at < lines.size(); k++, at++) {
            const ImportLine &l = lines[at];
            const bootvarAdminRow row = admin_row(l.index, l.system.data(), l.system.size(),
                                                  l.kickstart.data(), l.kickstart.size(),
                                                  l.has_kickstart);
            msgframe::encode_admin_row(row, msgframe::span(frame).from(k * sizeof row));
        }
        rc = transact(ctx, RQX_OPC_BOOTVAR_CONFIG, BOOTVAR_REQ_IMPORT_ROWS, frame,
                      k * static_cast<uint32_t>(sizeof(bootvarAdminRow)), rep, sizeof rep, &n);
        if (rc) {
            char what[64];
            // k and at advanced together, so the frame covers lines[at - k] to lines[at - 1]. The
            // numbers printed are those of the input, which can be further apart than the row
            // count when comments lie between.
            snprintf(what, sizeof what, "rows of lines %u to %u", lines[at - k].no,
                     lines[at - 1].no);
            return failed(what, rc);
        }
    }
    // The commit carries the total number of rows sent in the frames. The cast cannot lose
    // anything, because reading stopped at BOOTVAR_IMPORT_MAX_ROWS.
    unsigned char count[4];
    msgframe::encode_u32(static_cast<uint32_t>(lines.size()), msgframe::span(count));
    rc = transact(ctx, RQX_OPC_BOOTVAR_CONFIG, BOOTVAR_REQ_IMPORT_COMMIT, count, sizeof count, rep,
                  sizeof rep, &n);
    uint32_t row = 0;
    // For an existing row the reply can carry its index in exactly 4 bytes, which is turned back
    // into a line number below. Indexes were checked to be unique in the input, so at most one
    // line matches. A reply of another length falls through to the general report.
    if (rc == RESULT_BOOTVAR_ROW_EXISTS && n == 4 &&
        msgframe::decode_u32(msgframe::view(rep, n), row)) {
        unsigned no = 0;
        for (const ImportLine &l : lines)
            if (l.index == row) no = l.no;
        return report_error(ctx, kExitService, true, rc,
                            "import: line %u: configuration row %u exists already; nothing "
                            "imported",
                            no, row);
    }
    if (rc) return failed("commit", rc);
    if (ctx.json)
        printf("{\"added\":%zu}\n", lines.size());
    else
        printf("%zu row%s added\n", lines.size(), lines.size() == 1 ? "" : "s");
    return kExitOk;
}

// Every row in import's format: INDEX<TAB>SYSTEM, and <TAB>KICKSTART for a
// row that takes a kickstart list (even an empty one). Nothing is written
// when a row cannot be, so a partial export is never taken for a whole one.
int cmd_export(Context &ctx, const Call &) {
    // The heading starts with '#', so import skips it as a comment. The whole text is built in
    // memory and written only after the last row has been read and checked.
    std::string out =
        "# bootvarctl export: INDEX<TAB>SYSTEM[<TAB>KICKSTART]; read by bootvarctl import\n";
    Row r;
    uint32_t at = 0;
    int32_t rc;
    while ((rc = read_row(ctx, at, true, r)) == 0) {
        if (r.index <= at) return service_error(ctx, "export", RESULT_MSG_PROTOCOL);  // never loop
        // The second pointer is null for a row that takes no kickstart list, and the loop then
        // leaves it unchecked.
        const char *lists[2] = {r.bootimage, takes_kickstart(r) ? r.kickstart : nullptr};
        for (const char *l : lists) {
            // The second argument is true for the list that ends the line: the kickstart list
            // where there is one, otherwise the system list. l == r.kickstart compares addresses,
            // not text, so two lists of equal content are still told apart.
            const char *why = l ? export_refusal(l, l == r.kickstart || !takes_kickstart(r))
                                : nullptr;
            if (why)
                return report_error(ctx, kExitService, false, 0,
                                    "export: row %u: a list holds %s, which import cannot read "
                                    "back; "
                                    "nothing exported",
                                    r.index, why);
        }
        // A row 3 with system list "a" becomes "3<TAB>a" when it takes no kickstart list and
        // "3<TAB>a<TAB>" when that list is empty. The trailing tab is what keeps the two cases
        // apart on import.
        out += std::to_string(r.index) + "\t" + r.bootimage;
        if (takes_kickstart(r)) out += std::string("\t") + r.kickstart;
        out += "\n";
        at = r.index;
    }
    if (rc != RESULT_BOOTVAR_INVALID_EP) return service_error(ctx, "export", rc);
    // stdout is buffered, so a full disk may show only when the buffer is flushed. Without the
    // fflush test such an export could end with success.
    if (fwrite(out.data(), 1, out.size(), stdout) != out.size() || fflush(stdout) != 0)
        return report_error(ctx, kExitService, false, 0, "export: cannot write: %s",
                            strerror(errno));
    return kExitOk;
}

namespace {

// 0 gives "1970-01-01T00:00:00Z". A time that gmtime_r cannot convert, or whose text does not fit
// b, is returned as its plain number of seconds, so the caller has something to print either way.
std::string utc(uint64_t t) {
    time_t tt = static_cast<time_t>(t);
    struct tm tm;
    char b[32];
    if (!gmtime_r(&tt, &tm) || !strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%SZ", &tm))
        return std::to_string(t);
    return b;
}

}  // namespace

// Reads backwards in pages: before holds the lowest id received so far, and each query asks for
// records older than it, until limit is reached or the service has no more. As in cmd_list,
// printing waits until all pages are in.
int cmd_history(Context &ctx, const Call &call) {
    const uint32_t limit = call.limit;
    std::vector<bootvarHistoryRecord> recs;
    uint32_t before = 0;
    while (recs.size() < limit) {
        unsigned char req[sizeof(bootvarHistoryQuery)];
        uint32_t want = limit - static_cast<uint32_t>(recs.size());
        // Asks for no more than is still wanted and no more than one reply can hold. If a reply
        // held 10 records, a limit of 25 would be asked for as 10, 10 and 5.
        const uint32_t page = want < BOOTVAR_HISTORY_PER_REPLY ? want : BOOTVAR_HISTORY_PER_REPLY;
        const bootvarHistoryQuery q{before, page};
        msgframe::encode_history_query(q, msgframe::span(req));
        unsigned char rep[MSG_MAX_PAYLOAD];
        uint32_t n = 0;
        int32_t rc = transact(ctx, RQX_OPC_BOOTVAR_HISTORY, GETNEXT_REQ, req, sizeof req, rep,
                              sizeof rep, &n);
        if (rc) return service_error(ctx, "history", rc);
        const msgframe::ByteView got = msgframe::view(rep, n);
        uint32_t count = 0;
        if (!msgframe::decode_u32(got, count))
            return service_error(ctx, "history", RESULT_MSG_PROTOCOL);
        // count comes from the reply, so it is bounded before it is multiplied; the length must
        // then match exactly. This is what makes the offsets in the loop below stay inside the
        // received bytes. A count of 0 with 4 bytes passes and ends the paging.
        if (count > BOOTVAR_HISTORY_PER_REPLY || n != 4 + count * sizeof(bootvarHistoryRecord))
            return service_error(ctx, "history", RESULT_MSG_PROTOCOL);
        if (count == 0) break;
        // The second condition drops surplus records should a reply hold more than were asked for,
        // so the result does not exceed limit.
        for (uint32_t i = 0; i < count && recs.size() < limit; i++) {
            bootvarHistoryRecord h;
            if (!msgframe::decode_history_record(got.from(4 + i * sizeof h), h))
                return service_error(ctx, "history", RESULT_MSG_PROTOCOL);
            // The text fields come from the reply and may fill their arrays completely. Ending
            // each one here guarantees a terminator before they are used as strings.
            h.action[sizeof h.action - 1] = h.list[sizeof h.list - 1] = h.user[sizeof h.user - 1] =
                '\0';
            h.oldValue[sizeof h.oldValue - 1] = h.newValue[sizeof h.newValue - 1] = '\0';
            // Ids must fall strictly, within a page and from page to page: 9, 8, 8 is refused at
            // the second 8. The first record has nothing to be compared with, as before is still
            // 0. Without this rule a repeated page would show records twice.
            if (before && h.id >= before) return service_error(ctx, "history", RESULT_MSG_PROTOCOL);
            recs.push_back(h);
            before = h.id;
        }
        // No older record can follow id 1. A further query would be pointless, and one with before
        // at 0 would look like the very first query and start again from the beginning.
        if (before <= 1) break;
    }
    if (ctx.json) {
        printf("[");
        for (size_t i = 0; i < recs.size(); i++) {
            const bootvarHistoryRecord &h = recs[i];
            // The seconds travel as two 32-bit halves: timeHigh = 1 and timeLow = 0 make
            // 4294967296, shown as 2106-02-07T06:28:16Z.
            uint64_t t = (static_cast<uint64_t>(h.timeHigh) << 32) | h.timeLow;
            printf("%s{\"id\":%u,\"time\":%s,\"index\":%u,\"action\":%s,\"list\":%s,\"old\":%s,"
                   "\"new\":%s,"
                   "\"user\":%s,\"session\":%u,\"uid\":%u}",
                   i ? "," : "", h.id, json_string(utc(t)).c_str(), h.index,
                   json_string(h.action, sizeof h.action).c_str(),
                   json_string(h.list, sizeof h.list).c_str(),
                   json_string(h.oldValue, sizeof h.oldValue).c_str(),
                   json_string(h.newValue, sizeof h.newValue).c_str(),
                   json_string(h.user, sizeof h.user).c_str(), h.session, h.peerUid);
        }
        printf("]\n");
        return kExitOk;
    }
    // The USER column as wide as its longest name (an SNMPv3 user such as
    // bootvar-admin, up to the field's 55 bytes), so the columns after it line up.
    int user_width = 12;
    // Measures the printable form, which is what gets printed, not the raw field. The cast is
    // needed because the * in a printf width takes an int.
    for (const bootvarHistoryRecord &h : recs)
        user_width = std::max(user_width,
                              static_cast<int>(printable(h.user, sizeof h.user).size()));
    printf("%-6s %-20s %-10s %-6s %-9s %-*s %-10s %-6s %s\n", "ID", "TIME (UTC)", "INDEX", "ACTION",
           "LIST", user_width, "USER", "SESSION", "UID", "OLD -> NEW");
    for (const bootvarHistoryRecord &h : recs) {
        uint64_t t = (static_cast<uint64_t>(h.timeHigh) << 32) | h.timeLow;
        printf("%-6u %-20s %-10u %-6s %-9s %-*s %-10u %-6u \"%s\" -> \"%s\"\n", h.id,
               utc(t).c_str(), h.index, printable(h.action, sizeof h.action).c_str(),
               printable(h.list, sizeof h.list).c_str(), user_width,
               printable(h.user, sizeof h.user).c_str(), h.session, h.peerUid,
               printable(h.oldValue, sizeof h.oldValue).c_str(),
               printable(h.newValue, sizeof h.newValue).c_str());
    }
    return kExitOk;
}

namespace {

/* One line of the trace history, kept past the reader's next call. */
struct TraceLine {
    // record is false for a line that could not be read as a record. numeric says that level holds
    // a number; otherwise only level_text is meaningful.
    bool record, numeric;
    int32_t level;
    std::string time, type, level_text, module, text;  // as in the file
    std::string module_bytes, text_bytes;              // the escapes undone
};

// Copies by length, so the span needs no terminating NUL.
std::string str(const traceHistorySpan &s) { return std::string(s.data, s.len); }

}  // namespace

// The last `limit` lines of the history, both generations, oldest first;
// lines that hold no record count towards the limit but are not shown.
int cmd_trace(Context &ctx, const Call &call) {
    // Opens both generations together, 0 being the file itself and 1 the one with ".1" added, and
    // keeps a sliding window of lines while reading. After a successful open, each way out closes
    // the reader.
    char file[TRACE_HISTORY_PATH_MAX], why[160];
    if (trace_history_file(file, sizeof file, why, sizeof why) != 0) {
        fprintf(stderr, "bootvarctl: %s\n", why);
        return kExitService;
    }
    uint32_t state[2];
    traceHistoryReader *reader = trace_history_open(file, state);
    if (!reader)
        return report_error(ctx, kExitService, false, 0, "trace: out of memory for reading %s",
                            file);
    // A forged history must not be shown as the writer's: a refusal ends it.
    for (uint32_t gen : {0u, 1u}) {
        if (state[gen] != TRACE_GEN_REFUSED) continue;
        // The reason is held in a string of its own before the reader is closed, because the
        // report uses it afterwards.
        std::string why = trace_history_refusal(reader, gen);
        trace_history_close(reader);
        return report_error(ctx, kExitService, false, 0, "trace: not reading %s%s: %s", file,
                            gen ? ".1" : "", why.c_str());
    }
    // A generation that is not a regular file only draws a warning. The command fails below only
    // if neither generation can be read, so one readable generation is enough.
    for (uint32_t gen : {1u, 0u})
        if (state[gen] == TRACE_GEN_NOT_REGULAR)
            fprintf(stderr, "bootvarctl: %s%s is not a regular file\n", file, gen ? ".1" : "");
    if (state[0] != TRACE_GEN_READ && state[1] != TRACE_GEN_READ) {
        trace_history_close(reader);
        return report_error(ctx, kExitService, false, 0, "no trace history at %s", file);
    }
    std::deque<TraceLine> lines;
    traceHistoryEntry e;
    int got;
    // 0 is the end of the history, a negative value a read error, and a positive one an entry.
    while ((got = trace_history_next(reader, &e)) != 0) {
        if (got < 0) continue;  // a read error ends that generation only
        const bool record = e.flags & TRACE_ENTRY_RECORD;
        lines.push_back(TraceLine{record, (e.flags & TRACE_ENTRY_LEVEL) != 0, e.level, str(e.time),
                                  str(e.type), str(e.level_text), str(e.module), str(e.text),
                                  str(e.module_bytes), str(e.text_bytes)});
        if (lines.size() > call.limit) lines.pop_front();
    }
    trace_history_close(reader);
    if (ctx.json)
        printf("[");
    else
        printf("%-24s %-10s %-6s %-12s %s\n", "TIME (UTC)", "TYPE", "LEVEL", "MODULE", "TEXT");
    // The comma depends on whether something has been printed, not on the position in the queue:
    // if the first line kept holds no record, the second is the first to be printed and must have
    // no comma before it.
    bool first = true;
    for (const TraceLine &l : lines) {
        if (!l.record) continue;
        if (ctx.json) {
            printf("%s{\"time\":%s,\"type\":%s,\"level\":%s,\"module\":%s,\"text\":%s}",
                   first ? "" : ",", json_string(l.time).c_str(), json_string(l.type).c_str(),
                   l.numeric ? std::to_string(l.level).c_str() : json_string(l.level_text).c_str(),
                   json_string(l.module_bytes).c_str(), json_string(l.text_bytes).c_str());
        } else {
            // The file's escapes keep control bytes off the terminal.
            printf("%-24s %-10s %-6s %-12s %s\n", l.time.c_str(), l.type.c_str(),
                   l.level_text.c_str(), l.module.c_str(), l.text.c_str());
        }
        first = false;
    }
    if (ctx.json) printf("]\n");
    return kExitOk;
}

}  // namespace cli
