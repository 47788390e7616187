/*
 * Where the boot-variable service's state and socket live. The service, the
 * message-service client, the trace library, the agent and the CLI all find
 * them the same way:
 *   BOOTVAR_SOCKET     the socket itself, if set;
 *   BOOTVAR_STATE_DIR  else the state directory, socket "bootvard.sock" in it;
 *   otherwise          $XDG_STATE_HOME/bootvar, else $HOME/.local/state/bootvar,
 *                      else /var/lib/bootvar when running as root.
 * The trace history is BOOTVAR_TRACE_FILE if set, else "trace-history" in
 * the state directory.
 * A process with none of these and not root has no state directory: there
 * is no shared fallback such as /tmp, where another user could have made the
 * directory first. Before a directory found here is used, state_dir_check.h
 * checks who can write to it.
 */
#ifndef BOOTVAR_MSG_PATHS_H
#define BOOTVAR_MSG_PATHS_H

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#define BOOTVAR_SOCKET_NAME "bootvard.sock"
#define BOOTVAR_ROOT_STATE_DIR "/var/lib/bootvar"
#define BOOTVAR_TRACE_FILE_NAME "trace-history"

#ifdef __cplusplus
namespace msgframe {

/* path as a Unix socket's address, and the address's length: false for an
 * empty path or one sun_path cannot hold whole (never cut short: a shorter
 * path names another socket). */
inline bool unix_address(const char *path, sockaddr_un *sa, socklen_t *len = nullptr) {
    memset(sa, 0, sizeof *sa);
    sa->sun_family = AF_UNIX;
    const size_t n = strnlen(path, sizeof sa->sun_path);
    if (n == 0 || n >= sizeof sa->sun_path) return false;
    memcpy(sa->sun_path, path, n);
    if (len) *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n + 1);
    return true;
}

/* Writes the state directory into out. false when it does not fit, or when
 * there is none (no setting, no HOME, not root); then err (if given) holds
 * a line saying why, for the caller to print. */
inline bool default_state_dir(char *out, size_t cap, char *err = nullptr, size_t err_cap = 0) {
    const char *dir = getenv("BOOTVAR_STATE_DIR");
    const char *xdg = getenv("XDG_STATE_HOME");
    const char *home = getenv("HOME");
    int n;
    if (dir && *dir) {
        n = snprintf(out, cap, "%s", dir);
    } else if (xdg && *xdg) {
        n = snprintf(out, cap, "%s/bootvar", xdg);
    } else if (home && *home) {
        n = snprintf(out, cap, "%s/.local/state/bootvar", home);
    } else if (geteuid() == 0) {
        n = snprintf(out, cap, "%s", BOOTVAR_ROOT_STATE_DIR);
    } else {
        if (err && err_cap)
            snprintf(err, err_cap,
                     "no state directory: set BOOTVAR_STATE_DIR, XDG_STATE_HOME or HOME "
                     "(only root has a default, " BOOTVAR_ROOT_STATE_DIR ")");
        if (cap) out[0] = '\0';
        return false;
    }
    if (n > 0 && static_cast<size_t>(n) < cap) return true;
    if (err && err_cap) snprintf(err, err_cap, "state directory path too long");
    if (cap) out[0] = '\0';
    return false;
}

/* Writes the socket path into out; false (and err as above) when there is
 * none or it does not fit. */
inline bool default_socket_path(char *out, size_t cap, char *err = nullptr, size_t err_cap = 0) {
    if (const char *s = getenv("BOOTVAR_SOCKET"); s && *s) {
        int n = snprintf(out, cap, "%s", s);
        if (n > 0 && static_cast<size_t>(n) < cap) return true;
        if (err && err_cap) snprintf(err, err_cap, "socket path too long");
        return false;
    }
    char dir[512];
    if (!default_state_dir(dir, sizeof dir, err, err_cap)) return false;
    int n = snprintf(out, cap, "%s/%s", dir, BOOTVAR_SOCKET_NAME);
    if (n > 0 && static_cast<size_t>(n) < cap) return true;
    if (err && err_cap) snprintf(err, err_cap, "socket path too long");
    return false;
}

/* Writes the trace history's path into out; false (and err as above, or
 * "path too long") when there is none or it does not fit. */
inline bool default_trace_path(char *out, size_t cap, char *err = nullptr, size_t err_cap = 0) {
    int n;
    if (const char *file = getenv("BOOTVAR_TRACE_FILE"); file && *file) {
        n = snprintf(out, cap, "%s", file);
    } else {
        char dir[1024 - 16];  // a state directory leaves room for the name in a 1024-byte path
        if (!default_state_dir(dir, sizeof dir, err, err_cap)) return false;
        n = snprintf(out, cap, "%s/%s", dir, BOOTVAR_TRACE_FILE_NAME);
    }
    if (n > 0 && static_cast<size_t>(n) < cap) return true;
    if (err && err_cap) snprintf(err, err_cap, "path too long");
    return false;
}

}  // namespace msgframe
#endif

#endif
