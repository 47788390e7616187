/*
 * bootvarctl's exchanges with the service: the socket check before each
 * request, one request and its reply, and the records it reads and writes.
 */
#include "cli.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "bootvar_admin.h"
#include "msg_paths.h"
#include "state_dir_check.h"
#include "platform/msg_service.h"
#include "platform/result_codes.h"

namespace cli {
namespace {

constexpr uint32_t kTimeoutS = 5;
constexpr uint32_t kPriority = 50;  // administrative requests: below the agent's 80

// Before the first request: a socket where another user could have put it
// may be theirs, and would receive this user's requests. false (with the
// reason) when there is no socket or it is refused: nothing is sent.
bool socket_usable(Context &ctx) {
    ctx.socket_refused = false;
    char path[512], why[PATH_MAX + 160];
    if (!msgframe::default_socket_path(path, sizeof path, why, sizeof why)) {
        fprintf(stderr, "bootvarctl: %s\n", why);
        ctx.socket_refused = true;
    } else if (!msgframe::check_file_dir(path, why, sizeof why, true)) {
        fprintf(stderr, "bootvarctl: not using the socket %s: %s\n", path, why);
        ctx.socket_refused = true;
    }
    return !ctx.socket_refused;
}

} // namespace

int32_t transact(Context &ctx, uint32_t opcode, uint32_t type, const void *req, uint32_t len,
                 unsigned char *out, uint32_t cap, uint32_t *out_len) {
    if (!socket_usable(ctx)) return RESULT_MSG_UNREACHABLE;
    void *reply = nullptr;
    uint32_t length = len;
    int32_t rc = msg_transact(opcode, type, req, out ? &reply : nullptr, &length, ctx.user, ctx.session,
                              kPriority, agent_reply_queue, kTimeoutS);
    if (out_len) *out_len = 0;
    if (reply) {
        uint32_t n = length < cap ? length : cap;
        memcpy(out, reply, n);
        if (out_len) *out_len = n;
        free(reply);
    }
    return rc;
}

int32_t read_row(Context &ctx, uint32_t index, bool next, Row &row) {
    unsigned char req[sizeof(oeConfigEntry)] = {};
    msgframe::put32(req, index);
    unsigned char rep[sizeof(oeConfigEntry)];
    uint32_t n = 0;
    int32_t rc = transact(ctx, RQX_OPC_BOOTVAR_CONFIG, next ? GETNEXT_REQ : GET_REQ, req, sizeof req, rep,
                          sizeof rep, &n);
    if (n >= 4 && msgframe::get32(rep) == BOOTVAR_INDEX_SENTINEL) return RESULT_BOOTVAR_INVALID_EP;
    if (rc != 0) return rc;
    if (n != sizeof rep) return RESULT_MSG_PROTOCOL;
    row.index = msgframe::get32(rep + offsetof(oeConfigEntry, index));
    row.flags = msgframe::get32(rep + offsetof(oeConfigEntry, opaqueWord1));
    row.revision = msgframe::get32(rep + offsetof(oeConfigEntry, opaqueWord2));
    memcpy(row.system, rep + offsetof(oeConfigEntry, bootimage), BOOTVAR_LIST_LEN);
    memcpy(row.kickstart, rep + offsetof(oeConfigEntry, kickstart), BOOTVAR_LIST_LEN);
    row.system[BOOTVAR_LIST_LEN - 1] = row.kickstart[BOOTVAR_LIST_LEN - 1] = '\0';
    return 0;
}

void encode_admin_row(unsigned char *p, uint32_t index, const char *system, size_t system_len,
                      const char *kickstart, size_t kickstart_len, bool has_kickstart) {
    memset(p, 0, sizeof(bootvarAdminRow));
    if (system_len > kMaxList) system_len = kMaxList;
    if (kickstart_len > kMaxList) kickstart_len = kMaxList;
    msgframe::put32(p + offsetof(bootvarAdminRow, index), index);
    msgframe::put32(p + offsetof(bootvarAdminRow, flags), has_kickstart ? BOOTVAR_FLAG_TAKES_KICKSTART : 0);
    memcpy(p + offsetof(bootvarAdminRow, bootimage), system, system_len);
    if (has_kickstart) memcpy(p + offsetof(bootvarAdminRow, kickstart), kickstart, kickstart_len);
}

} // namespace cli
