/*
 * Assembles one request frame from a connection's bytes. The buffer holds
 * exactly one frame at most, and want() never asks for a byte past the end
 * of the current frame, so a pipelining client cannot make the service read
 * (or buffer) its next request before this one is answered.
 */
#ifndef BOOTVARD_FRAMING_H
#define BOOTVARD_FRAMING_H

#include <stdint.h>

#include "msg_frame.h"

namespace bootvard {

class FrameReader {
public:
    enum class State { need_more, ready, malformed };

    // Where the next bytes go, and at most how many.
    unsigned char *space() { return buf_ + have_; }
    uint32_t want() const;

    // Takes n bytes just written at space() (n <= want()).
    State took(uint32_t n);

    bool started() const { return have_ > 0; }
    const msgframe::RequestHeader &header() const { return hdr_; }
    const unsigned char *payload() const { return buf_ + MSG_REQ_HEADER_LEN; }
    // The seq of a header that was readable but refused, for the error reply.
    uint32_t raw_seq() const { return have_ >= 12 ? msgframe::get32(buf_ + 8) : 0; }

    // Forgets the current frame; the next one starts.
    void reset() { have_ = 0; header_ok_ = false; }

private:
    unsigned char buf_[MSG_REQ_HEADER_LEN + MSG_MAX_PAYLOAD];
    uint32_t have_ = 0;
    bool header_ok_ = false;
    msgframe::RequestHeader hdr_{};
};

inline uint32_t FrameReader::want() const {
    if (have_ < MSG_REQ_HEADER_LEN) return MSG_REQ_HEADER_LEN - have_;
    if (!header_ok_) return 0;  // a refused header: nothing more is read
    return MSG_REQ_HEADER_LEN + hdr_.payload_len - have_;
}

inline FrameReader::State FrameReader::took(uint32_t n) {
    if (n > want()) n = want();  // never trust a caller past the frame
    have_ += n;
    if (have_ < MSG_REQ_HEADER_LEN) return State::need_more;
    if (!header_ok_) {
        if (msgframe::decode_request(msgframe::view(buf_, have_), hdr_) != msgframe::Decode::ok)
            return State::malformed;
        header_ok_ = true;
    }
    return have_ == MSG_REQ_HEADER_LEN + hdr_.payload_len ? State::ready : State::need_more;
}

} // namespace bootvard

#endif
