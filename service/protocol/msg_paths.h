/*
 * Where the boot-variable service's state and socket live. The service, the
 * message-service client and the CLI all find them the same way:
 *   BOOTVAR_SOCKET     the socket itself, if set;
 *   BOOTVAR_STATE_DIR  else the state directory, socket "bootvard.sock" in it;
 *   otherwise          ${XDG_STATE_HOME:-$HOME/.local/state}/bootvar.
 */
#ifndef BOOTVAR_MSG_PATHS_H
#define BOOTVAR_MSG_PATHS_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define BOOTVAR_SOCKET_NAME "bootvard.sock"

#ifdef __cplusplus
namespace msgframe {

/* Writes the state directory into out; false when it does not fit. */
inline bool default_state_dir(char *out, size_t cap) {
    const char *dir = getenv("BOOTVAR_STATE_DIR");
    int n;
    if (dir && *dir) {
        n = snprintf(out, cap, "%s", dir);
    } else if (const char *xdg = getenv("XDG_STATE_HOME"); xdg && *xdg) {
        n = snprintf(out, cap, "%s/bootvar", xdg);
    } else {
        const char *home = getenv("HOME");
        n = snprintf(out, cap, "%s/.local/state/bootvar", home && *home ? home : "/tmp");
    }
    return n > 0 && static_cast<size_t>(n) < cap;
}

/* Writes the socket path into out; false when it does not fit. */
inline bool default_socket_path(char *out, size_t cap) {
    if (const char *s = getenv("BOOTVAR_SOCKET"); s && *s) {
        int n = snprintf(out, cap, "%s", s);
        return n > 0 && static_cast<size_t>(n) < cap;
    }
    char dir[512];
    if (!default_state_dir(dir, sizeof dir)) return false;
    int n = snprintf(out, cap, "%s/%s", dir, BOOTVAR_SOCKET_NAME);
    return n > 0 && static_cast<size_t>(n) < cap;
}

} // namespace msgframe
#endif

#endif
