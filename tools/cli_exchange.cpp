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

}  // namespace

int32_t transact(Context &ctx, uint32_t opcode, uint32_t type, const void *req, uint32_t len,
                 unsigned char *out, uint32_t cap, uint32_t *out_len) {
    if (!socket_usable(ctx)) return RESULT_MSG_UNREACHABLE;
    void *reply = nullptr;
    uint32_t length = len;
    int32_t rc = msg_transact(opcode, type, req, out ? &reply : nullptr, &length, ctx.user,
                              ctx.session, kPriority, agent_reply_queue, kTimeoutS);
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
    oeConfigEntry asked{};
    asked.index = index;
    unsigned char req[sizeof(oeConfigEntry)];
    msgframe::encode_config_entry(asked, msgframe::span(req));
    unsigned char rep[sizeof(oeConfigEntry)];
    uint32_t n = 0;
    int32_t rc = transact(ctx, RQX_OPC_BOOTVAR_CONFIG, next ? GETNEXT_REQ : GET_REQ, req,
                          sizeof req, rep, sizeof rep, &n);
    uint32_t first = 0;
    if (msgframe::decode_u32(msgframe::view(rep, n), first) && first == BOOTVAR_INDEX_SENTINEL)
        return RESULT_BOOTVAR_INVALID_EP;
    if (rc != 0) return rc;
    if (n != sizeof rep || !msgframe::decode_config_entry(msgframe::view(rep, n), row))
        return RESULT_MSG_PROTOCOL;
    row.bootimage[sizeof row.bootimage - 1] = row.kickstart[sizeof row.kickstart - 1] = '\0';
    return 0;
}

bootvarAdminRow admin_row(uint32_t index, const char *system, size_t system_len,
                          const char *kickstart, size_t kickstart_len, bool has_kickstart) {
    bootvarAdminRow r{};
    r.index = index;
    r.flags = has_kickstart ? BOOTVAR_FLAG_TAKES_KICKSTART : 0;
    msgframe::set_text(r.bootimage, system, system_len);
    if (has_kickstart) msgframe::set_text(r.kickstart, kickstart, kickstart_len);
    return r;
}

}  // namespace cli
