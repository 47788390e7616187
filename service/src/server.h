/*
 * The service's event loop: one thread, poll(), non-blocking sockets.
 * Each turn serves at most one request per connection, so a busy client
 * cannot starve the others; a frame that stays incomplete past the frame
 * timeout closes its connection; a peer whose uid is not allowed is told
 * RESULT_MSG_DENIED and closed before anything of it is read.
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
    uint32_t frame_timeout_ms = 2000;
    uint32_t reply_delay_ms = 0;     // test-only slow-down of every reply
};

// Binds the socket (mode 0660). Refuses when another service answers there.
// Returns the listening fd, or -1 with a line on standard error.
int listen_on(const char *path);

// Serves until *stop becomes non-zero. The stop signals must be blocked on
// entry; the loop lets them in only while it waits, so a request under way
// is always finished and answered first.
int serve(int listen_fd, Store &store, const ServerOptions &opt, volatile sig_atomic_t *stop,
          const sigset_t *wait_mask);

} // namespace bootvard

#endif
