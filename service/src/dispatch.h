/*
 * Decodes one request (its header already checked by the frame codec),
 * runs it against the store and builds the reply, all in fixed buffers.
 */
#ifndef BOOTVARD_DISPATCH_H
#define BOOTVARD_DISPATCH_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "msg_frame.h"
#include "store.h"

namespace bootvard {

struct Reply {
    int32_t result;
    uint32_t len;  // bytes of payload
    // Not 0: nothing to answer yet. The server holds the request for up to
    // this many milliseconds and dispatches it again (with the time left)
    // when a commit may have given it an answer (BOOTVAR_REQ_HISTORY_WAIT).
    uint32_t wait_ms;
    unsigned char payload[MSG_MAX_PAYLOAD];
};

// What a connection carries from one request to the next: the rows of an
// import under way. The server resets it when the connection ends, which
// drops the import; rows held by all sessions together are bounded.
class Session {
public:
    Session() = default;
    ~Session() { reset(); }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
    void reset();

    bool importing = false;
    uint32_t uid = 0;      // whose import: its rows count against this user
    uint64_t began_s = 0;  // monotonic seconds when the import began
    std::vector<ConfigRow> rows;
};

// payload holds hdr.payload_len bytes. peer_uid is the connection's. Without
// a session (nullptr) an import is refused.
void dispatch(Store &store, const msgframe::RequestHeader &hdr, const unsigned char *payload,
              uint32_t peer_uid, Reply &out, Session *session);

// True for a request that may wait (BOOTVAR_REQ_HISTORY_WAIT): its
// connection is counted apart from its user's others.
bool waits(const msgframe::RequestHeader &hdr);

// The same wait with timeout_ms left, encoded into payload (which holds
// sizeof(bootvarHistoryWait) bytes); false when it is not one.
bool rewait(unsigned char *payload, uint32_t len, uint32_t timeout_ms);

/* The (opcode, request type) pairs the router knows, in its table's order,
 * for tools that drive every request (the fuzz target). */
struct RouteKey {
    uint32_t opcode;
    uint32_t type;
};
size_t route_count();
RouteKey route_key(size_t i);  // {0, 0} past the end
void dispatch(Store &store, const msgframe::RequestHeader &hdr, const unsigned char *payload,
              uint32_t peer_uid, Reply &out);

}  // namespace bootvard

#endif
