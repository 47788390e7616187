/*
 * Decodes one request (its header already checked by the frame codec),
 * runs it against the store and builds the reply, all in fixed buffers.
 */
#ifndef BOOTVARD_DISPATCH_H
#define BOOTVARD_DISPATCH_H

#include <stdint.h>

#include "msg_frame.h"
#include "store.h"

namespace bootvard {

struct Reply {
    int32_t result;
    uint32_t len;                          // bytes of payload
    unsigned char payload[MSG_MAX_PAYLOAD];
};

// payload holds hdr.payload_len bytes. peer_uid is the connection's.
void dispatch(Store &store, const msgframe::RequestHeader &hdr, const unsigned char *payload,
              uint32_t peer_uid, Reply &out);

} // namespace bootvard

#endif
