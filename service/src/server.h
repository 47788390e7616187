/*
 * The service's event loop: one thread, poll(), non-blocking sockets.
 * Each turn serves at most one request per connection, starting one
 * connection further each turn, so a busy client cannot starve the others;
 * a frame that stays incomplete past the frame timeout closes its
 * connection, and so does a reply the client does not read (the loop never
 * waits on one client); each user holds at most max_per_user connections;
 * a peer whose uid is not allowed is told RESULT_MSG_DENIED and closed
 * before anything of it is read. Out of descriptors, the loop stops
 * accepting until a connection closes, and serves the ones it has. After
 * a turn that sent a reply the loop may spin briefly before it blocks
 * (spin_us; see server.cpp), which changes timing only, never an answer.
 */
#ifndef BOOTVARD_SERVER_H
#define BOOTVARD_SERVER_H

#include <signal.h>
#include <stdint.h>
#include <sys/types.h>

#include "store.h"

namespace bootvard {

struct ServerOptions {
    const char *socket_path = nullptr;
    const uid_t *allowed = nullptr;  // uids allowed to connect
    uint32_t allowed_count = 0;
    uint32_t max_clients = 64;
    uint32_t max_per_user = 16;  // connections one uid may hold at once
    uint32_t frame_timeout_ms = 2000;
    // Runs before each request is carried out: the seam of the test build
    // of bootvard (main.cpp); null in the installed program.
    void (*before_request)() = nullptr;
    uint32_t spin_us = 0;  // spin budget after a reply; 0: always block (main.cpp reads it)
    // Set by a SIGHUP handler; the loop calls on_hup(hup_arg) between turns
    // and then closes connections of users no longer allowed.
    volatile sig_atomic_t *hup = nullptr;
    void (*on_hup)(void *) = nullptr;
    void *hup_arg = nullptr;
};

// Binds the socket (mode 0660). Refuses when another service answers there.
// Returns the listening fd, or -1 with a line on standard error.
int listen_on(const char *path);

// Serves until *stop becomes non-zero. The stop signals must be blocked on
// entry; the loop lets them in only while it waits, so a request under way
// is always finished and answered first.
int serve(int listen_fd, Store &store, const ServerOptions &opt, volatile sig_atomic_t *stop,
          const sigset_t *wait_mask);

}  // namespace bootvard

#endif
