/*
 * Assembles request frames from a connection's bytes. A frame normally
 * comes whole in one read: while its header is not in, a read may take the
 * whole buffer (one frame's room); once the header is known, no more than
 * the rest of that frame. Bytes of a next frame that came with a read (only
 * a client that pipelines sends them) are kept for the next turn, so the
 * buffer never holds more than one frame's room and each turn still serves
 * one request per connection.
 */
#ifndef BOOTVARD_FRAMING_H
#define BOOTVARD_FRAMING_H

#include <stdint.h>
#include <string.h>

#include "msg_frame.h"

namespace bootvard {

class FrameReader {
public:
    enum class State { need_more, ready, malformed };
    static constexpr uint32_t kRoom = MSG_REQ_HEADER_LEN + MSG_MAX_PAYLOAD;

    // Where the next bytes go, and at most how many (0: a whole frame or a
    // refused header is held; read nothing).
    unsigned char *space() { return buf_ + have_; }
    uint32_t want() const;

    // Takes n bytes just written at space() (n <= want()).
    State took(uint32_t n);
    // What the bytes held make: a whole frame, a refused header, or not yet.
    State state();

    bool started() const { return have_ > 0; }
    bool ready() const { return header_ok_ && have_ >= frame_len(); }
    const msgframe::RequestHeader &header() const { return hdr_; }
    const unsigned char *payload() const { return buf_ + MSG_REQ_HEADER_LEN; }
    // The seq of a header that was readable but refused, for the error reply.
    uint32_t raw_seq() const { return have_ >= 12 ? msgframe::get32(buf_ + 8) : 0; }

    // Drops the frame just served and keeps what came after it; tells what
    // the kept bytes make.
    State next();
    // Forgets everything held.
    void reset() {
        have_ = 0;
        header_ok_ = false;
    }

private:
    uint32_t frame_len() const { return MSG_REQ_HEADER_LEN + hdr_.payload_len; }

    unsigned char buf_[kRoom];
    uint32_t have_ = 0;
    bool header_ok_ = false;
    msgframe::RequestHeader hdr_{};
};

inline uint32_t FrameReader::want() const {
    if (!header_ok_) return have_ >= MSG_REQ_HEADER_LEN ? 0 : kRoom - have_;  // 0: a refused header
    return have_ >= frame_len() ? 0 : frame_len() - have_;
}

inline FrameReader::State FrameReader::state() {
    if (have_ < MSG_REQ_HEADER_LEN) return State::need_more;
    if (!header_ok_) {
        if (msgframe::decode_request(msgframe::view(buf_, have_), hdr_) != msgframe::Decode::ok)
            return State::malformed;
        header_ok_ = true;  // payload_len <= MSG_MAX_PAYLOAD: the frame fits the buffer
    }
    return have_ >= frame_len() ? State::ready : State::need_more;
}

inline FrameReader::State FrameReader::took(uint32_t n) {
    if (n > want()) n = want();  // never trust a caller past the room
    have_ += n;
    return state();
}

inline FrameReader::State FrameReader::next() {
    if (!ready()) {
        reset();
        return State::need_more;
    }
    const uint32_t len = frame_len();
    const uint32_t rest = have_ - len;  // <= kRoom - len
    if (rest) memmove(buf_, buf_ + len, rest);
    have_ = rest;
    header_ok_ = false;
    return state();
}

}  // namespace bootvard

#endif
