/*
 * Fuzz target of bootvarctl's input parsing: the command line, the rows
 * that `import` reads from standard input, the trace-history file that
 * `trace` reads, and every reply of the service, all from the fuzzer.
 *
 * It links the CLI's library (bootvarctl_lib, and libplattrace for the
 * history reader), both built from their own sources with this target's
 * instrumentation; msg_transact and result_text are scripted doubles. Besides ASan, UBSan and the
 * leak check, every run is checked for:
 *   - the exit status is 0, 1 or 2, and 2 (bad usage or input) never
 *     follows a request that was sent;
 *   - every request has the length of its record, and every text field in
 *     it holds its zero byte;
 *   - no request names row 0 or the sentinel index.
 */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "bootvar_admin.h"
#include "bootvar_codec.h"
#include "bootvar_records.h"
#include "bootvarctl.h"
#include "cli.h"
#include "msg_frame.h"
#include "platform/msg_service.h"
#include "platform/result_codes.h"

namespace fuzzcli {

#define CHECK(cond, ...)                                                 \
    do {                                                                 \
        if (!(cond)) {                                                   \
            fprintf(real_stderr, "fuzz_cli: check failed: %s: ", #cond); \
            fprintf(real_stderr, __VA_ARGS__);                           \
            fputc('\n', real_stderr);                                    \
            abort();                                                     \
        }                                                                \
    } while (0)

FILE *real_stderr;
FILE *real_stdout;
FILE *real_stdin;
FILE *devnull;
FuzzedDataProvider *in;
size_t n_ex;
constexpr size_t kMaxExchanges = 64;
std::string trace_path;

/* The lengths of every request the CLI may send. */
struct Shape {
    uint32_t opcode, type, len;
};
constexpr Shape kShapes[] = {
    {RQX_OPC_BOOTVAR_CONFIG, GET_REQ, sizeof(oeConfigEntry)},
    {RQX_OPC_BOOTVAR_CONFIG, GETNEXT_REQ, sizeof(oeConfigEntry)},
    {RQX_OPC_BOOTVAR_CONFIG, SET_REQ, sizeof(oeConfigSetRequest)},
    {RQX_OPC_BOOTVAR_CONFIG, BOOTVAR_REQ_ADD_ROW, sizeof(bootvarAdminRow)},
    {RQX_OPC_BOOTVAR_CONFIG, BOOTVAR_REQ_REMOVE_ROW, 4},
    {RQX_OPC_PROCESSOR_ENTRY, GETNEXT_REQ, sizeof(entPhysicalProcessorEntry)},
    {RQX_OPC_BOOTVAR_HISTORY, GETNEXT_REQ, sizeof(bootvarHistoryQuery)},
    {RQX_OPC_BOOTVAR_CONFIG, BOOTVAR_REQ_IMPORT_BEGIN, 0},
    {RQX_OPC_BOOTVAR_CONFIG, BOOTVAR_REQ_IMPORT_COMMIT, 4},
};

using msgframe::terminated;

void check_request(uint32_t opcode, uint32_t type, const uint8_t *req, uint32_t len) {
    if (opcode == RQX_OPC_BOOTVAR_CONFIG && type == BOOTVAR_REQ_IMPORT_ROWS) {
        /* 1 to 7 whole rows, each as an added row must be. */
        CHECK(len > 0 && len % sizeof(bootvarAdminRow) == 0 &&
                  len / sizeof(bootvarAdminRow) <= BOOTVAR_IMPORT_ROWS_PER_FRAME,
              "import rows of %u bytes", len);
        for (uint32_t at = 0; at < len; at += sizeof(bootvarAdminRow))
            check_request(opcode, BOOTVAR_REQ_ADD_ROW, req + at, sizeof(bootvarAdminRow));
        return;
    }
    bool known = false;
    for (const Shape &s : kShapes)
        if (s.opcode == opcode && s.type == type) {
            CHECK(s.len == len, "request %u/%u of %u bytes, want %u", opcode, type, len, s.len);
            known = true;
        }
    CHECK(known, "unknown request %u/%u", opcode, type);
    if (opcode != RQX_OPC_BOOTVAR_CONFIG) return;
    /* Read back as the service reads it, with the protocol's decoders. */
    const msgframe::ByteView got = msgframe::view(req, len);
    if (type == SET_REQ || type == BOOTVAR_REQ_ADD_ROW || type == BOOTVAR_REQ_REMOVE_ROW ||
        type == GET_REQ) {
        uint32_t index = 0;
        CHECK(msgframe::decode_u32(got, index), "request of %u bytes without an index", len);
        CHECK(index != 0 && index != BOOTVAR_INDEX_SENTINEL, "request for row %u", index);
    }
    if (type == SET_REQ) {
        oeConfigSetRequest set;
        CHECK(msgframe::decode_set_request(got, set), "update of %u bytes", len);
        CHECK(terminated(set.entry.bootimage) && terminated(set.entry.kickstart),
              "update with an unterminated list");
        CHECK(terminated(set.bootvarType) && (strcmp(set.bootvarType, "system") == 0 ||
                                              strcmp(set.bootvarType, "kickstart") == 0),
              "update type");
        CHECK(set.updateFlag == 1, "update flag");
    }
    if (type == BOOTVAR_REQ_ADD_ROW) {
        bootvarAdminRow row;
        CHECK(msgframe::decode_admin_row(got, row), "added row of %u bytes", len);
        CHECK(terminated(row.bootimage) && terminated(row.kickstart),
              "added row with an unterminated list");
    }
}

/* Results the scripted service picks from, besides raw ones. */
constexpr int32_t kResults[] = {
    0,
    0,
    0,
    0,
    RESULT_BOOTVAR_INVALID_EP,
    RESULT_BOOTVAR_INVALID_TYPE,
    RESULT_BOOTVAR_NO_MORE_ROWS,
    RESULT_BOOTVAR_ROW_EXISTS,
    RESULT_MSG_UNREACHABLE,
    RESULT_MSG_TIMEOUT,
    RESULT_MSG_DENIED,
    RESULT_MSG_PROTOCOL,
    -1,
};

}  // namespace fuzzcli

extern "C" {

uint32_t agent_reply_queue = 0;

int32_t msg_transact(uint32_t opcode, uint32_t req_type, const void *request, void **reply,
                     uint32_t *length, const char *user, uint32_t, uint32_t, uint32_t, uint32_t) {
    using namespace fuzzcli;
    CHECK(user != nullptr && strlen(user) < MSG_USER_LEN, "user");
    CHECK(reply == nullptr || *reply == nullptr, "reply pointer not null on entry");
    static uint8_t copy[MSG_MAX_PAYLOAD];
    CHECK(*length <= sizeof copy, "request of %u bytes", *length);
    memcpy(copy, request, *length); /* ASan: the request really is that long */
    check_request(opcode, req_type, copy, *length);
    n_ex++;
    if (n_ex > kMaxExchanges || in->remaining_bytes() == 0) return RESULT_MSG_UNREACHABLE;

    uint8_t pick = in->ConsumeIntegral<uint8_t>();
    int32_t rc = (pick & 0x0F) < sizeof kResults / sizeof kResults[0]
                     ? kResults[pick & 0x0F]
                     : in->ConsumeIntegral<int32_t>();
    if (reply != nullptr && (pick & 0x80) == 0) {
        size_t len;
        switch (in->ConsumeIntegralInRange<int>(0, 3)) {
        case 0:
            len = opcode == RQX_OPC_PROCESSOR_ENTRY ? sizeof(entPhysicalProcessorEntry)
                  : opcode == RQX_OPC_BOOTVAR_HISTORY
                      ? 4 + sizeof(bootvarHistoryRecord) * in->ConsumeIntegralInRange<size_t>(0, 6)
                      : sizeof(oeConfigEntry);
            break;
        case 1: len = in->ConsumeIntegralInRange<size_t>(0, 8); break;
        default: len = in->ConsumeIntegralInRange<size_t>(0, MSG_MAX_PAYLOAD); break;
        }
        uint8_t *buf = static_cast<uint8_t *>(malloc(len ? len : 1));
        size_t got = in->ConsumeData(buf, len);
        memset(buf + got, 0, len - got);
        /* Steer the count word of a history reply and the index words. */
        if (len >= 4 && (pick & 0x40)) {
            uint32_t v = in->ConsumeIntegralInRange<uint32_t>(0, 8);
            buf[0] = buf[1] = buf[2] = 0;
            buf[3] = uint8_t(v);
        }
        *reply = buf;
        *length = uint32_t(len);
    }
    return rc;
}

const char *result_text(int32_t) { return "scripted result"; }

}  // extern "C"

namespace fuzzcli {

// Besides the command table's names, the options the CLI knows.
const char *const kOptions[] = {"--json",  "--socket", "--state-dir", "--help",     "--version",
                                "--force", "--limit",  "--system",    "--kickstart"};
constexpr size_t kOptionCount = sizeof kOptions / sizeof kOptions[0];

const char *known_word(size_t i) {
    return i < cli::command_count() ? cli::command_name(i) : kOptions[i - cli::command_count()];
}

void write_file(const std::string &path, const std::string &text) {
    FILE *f = fopen(path.c_str(), "w");
    if (f == nullptr) return;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

std::string trace_dir;

/* The trace files and their folder go when the fuzzer ends. */
void remove_trace_dir() {
    unlink(trace_path.c_str());
    unlink((trace_path + ".1").c_str());
    rmdir(trace_dir.c_str());
}

}  // namespace fuzzcli

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    using namespace fuzzcli;
    real_stderr = stderr;
    real_stdout = stdout;
    real_stdin = stdin;
    devnull = fopen("/dev/null", "w+");
    char dir[] = "/tmp/bootvar-fuzz-cli-XXXXXX";
    if (devnull == nullptr || mkdtemp(dir) == nullptr) {
        perror("fuzz_cli");
        exit(1);
    }
    trace_dir = dir;
    trace_path = trace_dir + "/trace-history";
    atexit(remove_trace_dir);
    setenv("BOOTVAR_TRACE_FILE", trace_path.c_str(), 1);
    /* A state directory without a store: `backup` never finds one to copy. */
    setenv("BOOTVAR_STATE_DIR", trace_dir.c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace fuzzcli;
    FuzzedDataProvider fdp(data, size);
    in = &fdp;
    n_ex = 0;

    /* The command line: known words and fuzzed ones. */
    std::vector<std::string> words = {"bootvarctl"};
    size_t n_args = fdp.ConsumeIntegralInRange<size_t>(0, 8);
    for (size_t i = 0; i < n_args; i++) {
        if (fdp.ConsumeBool())
            words.push_back(known_word(
                fdp.ConsumeIntegralInRange<size_t>(0, cli::command_count() + kOptionCount - 1)));
        else
            words.push_back(fdp.ConsumeRandomLengthString(300));
    }
    std::string input = fdp.ConsumeRandomLengthString(4096);
    bool traces = fdp.ConsumeBool();
    if (traces) {
        /* Room for a line over the reader's bound of 4096 bytes. */
        write_file(trace_path, fdp.ConsumeRandomLengthString(6000));
        write_file(trace_path + ".1", fdp.ConsumeRandomLengthString(1024));
    } else {
        unlink(trace_path.c_str());
        unlink((trace_path + ".1").c_str());
    }

    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);

    FILE *fin = input.empty() ? fopen("/dev/null", "r") : fmemopen(&input[0], input.size(), "r");
    CHECK(fin != nullptr, "stdin");
    stdin = fin;
    stdout = devnull;
    stderr = devnull;
    int rc = bootvarctl_run(int(words.size()), argv.data());
    fflush(stdout);
    stdin = real_stdin;
    stdout = real_stdout;
    stderr = real_stderr;
    fclose(fin);
    unsetenv("BOOTVAR_SOCKET");
    setenv("BOOTVAR_STATE_DIR", trace_dir.c_str(), 1); /* --state-dir may have moved it */

    CHECK(rc == 0 || rc == 1 || rc == 2, "exit status %d", rc);
    CHECK(rc != 2 || n_ex == 0, "bad usage after %zu requests were sent", n_ex);
    return 0;
}
