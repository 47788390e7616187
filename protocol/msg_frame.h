/*
 * Frames of the message service on its Unix-domain stream socket.
 *
 * Every integer is big-endian. A request is a 96-byte header and its
 * payload; a reply a 20-byte header and its payload. A peer that sends a
 * frame the codec refuses gets an error reply (when the header could be
 * read) and its connection is closed.
 *
 * Request header (MSG_REQ_HEADER_LEN bytes):
 *   0  u32 magic        MSG_REQ_MAGIC ("BVRQ")
 *   4  u16 version      MSG_VERSION
 *   6  u16 header_len   MSG_REQ_HEADER_LEN
 *   8  u32 seq          the client's sequence number, echoed in the reply
 *  12  u32 opcode
 *  16  u32 req_type
 *  20  u32 session      the agent's session id
 *  24  u32 priority
 *  28  u32 reply_queue
 *  32  u32 flags        MSG_FLAG_REPLY_WANTED
 *  36  u32 payload_len  at most MSG_MAX_PAYLOAD
 *  40  u8  user[56]     user name, zero-padded, at most 55 bytes
 *
 * Reply header (MSG_REP_HEADER_LEN bytes):
 *   0  u32 magic        MSG_REP_MAGIC ("BVRP")
 *   4  u16 version
 *   6  u16 header_len   MSG_REP_HEADER_LEN
 *   8  u32 seq          the request's
 *  12  i32 result       0 or a platform result code
 *  16  u32 payload_len  at most MSG_MAX_PAYLOAD
 */
#ifndef BOOTVAR_MSG_FRAME_H
#define BOOTVAR_MSG_FRAME_H

#include <stdint.h>
#include <stddef.h>
#include <string.h>

#include "byte_span.h"

#define MSG_REQ_MAGIC 0x42565251u /* "BVRQ" */
#define MSG_REP_MAGIC 0x42565250u /* "BVRP" */
#define MSG_VERSION 1u
#define MSG_REQ_HEADER_LEN 96u
#define MSG_REP_HEADER_LEN 20u
#define MSG_USER_LEN 56u /* the user field: at most 55 bytes and a zero byte */
#define MSG_MAX_PAYLOAD 4096u
#define MSG_FLAG_REPLY_WANTED 1u

#ifdef __cplusplus
namespace msgframe {

struct RequestHeader {
    uint32_t seq;
    uint32_t opcode;
    uint32_t req_type;
    uint32_t session;
    uint32_t priority;
    uint32_t reply_queue;
    uint32_t flags;
    uint32_t payload_len;
    char user[MSG_USER_LEN]; /* always zero-terminated after decode */
};

struct ReplyHeader {
    uint32_t seq;
    int32_t result;
    uint32_t payload_len;
};

enum class Decode { ok, bad_magic, bad_version, bad_length, too_large };

/* The big-endian words every encoder and decoder of the protocol is made of
 * (bootvar_codec.h); callers outside the protocol use the codec. */
inline void put32(unsigned char *p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}
inline void put16(unsigned char *p, uint16_t v) {
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}
inline uint32_t get32(const unsigned char *p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline uint16_t get16(const unsigned char *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

/* Writes MSG_REQ_HEADER_LEN bytes and returns that many; 0 (nothing
 * written) when out is shorter. The user name is cut to fit. */
inline size_t encode_request(const RequestHeader &h, ByteSpan span) {
    if (span.size < MSG_REQ_HEADER_LEN) return 0;
    unsigned char *out = span.data;
    memset(out, 0, MSG_REQ_HEADER_LEN);
    put32(out + 0, MSG_REQ_MAGIC);
    put16(out + 4, MSG_VERSION);
    put16(out + 6, MSG_REQ_HEADER_LEN);
    put32(out + 8, h.seq);
    put32(out + 12, h.opcode);
    put32(out + 16, h.req_type);
    put32(out + 20, h.session);
    put32(out + 24, h.priority);
    put32(out + 28, h.reply_queue);
    put32(out + 32, h.flags);
    put32(out + 36, h.payload_len);
    size_t n = strnlen(h.user, MSG_USER_LEN - 1);
    memcpy(out + 40, h.user, n);
    return MSG_REQ_HEADER_LEN;
}

/* Reads the header at the start of in; bad_length when in holds less. */
inline Decode decode_request(ByteView span, RequestHeader &h) {
    if (span.size < MSG_REQ_HEADER_LEN) return Decode::bad_length;
    const unsigned char *in = span.data;
    if (get32(in) != MSG_REQ_MAGIC) return Decode::bad_magic;
    if (get16(in + 4) != MSG_VERSION) return Decode::bad_version;
    if (get16(in + 6) != MSG_REQ_HEADER_LEN) return Decode::bad_length;
    h.seq = get32(in + 8);
    h.opcode = get32(in + 12);
    h.req_type = get32(in + 16);
    h.session = get32(in + 20);
    h.priority = get32(in + 24);
    h.reply_queue = get32(in + 28);
    h.flags = get32(in + 32);
    h.payload_len = get32(in + 36);
    memcpy(h.user, in + 40, MSG_USER_LEN);
    h.user[MSG_USER_LEN - 1] = '\0';
    if (h.payload_len > MSG_MAX_PAYLOAD) return Decode::too_large;
    return Decode::ok;
}

/* Writes MSG_REP_HEADER_LEN bytes and returns that many; 0 when out is shorter. */
inline size_t encode_reply(const ReplyHeader &h, ByteSpan span) {
    if (span.size < MSG_REP_HEADER_LEN) return 0;
    unsigned char *out = span.data;
    put32(out + 0, MSG_REP_MAGIC);
    put16(out + 4, MSG_VERSION);
    put16(out + 6, MSG_REP_HEADER_LEN);
    put32(out + 8, h.seq);
    put32(out + 12, static_cast<uint32_t>(h.result));
    put32(out + 16, h.payload_len);
    return MSG_REP_HEADER_LEN;
}

/* Reads the header at the start of in; bad_length when in holds less. */
inline Decode decode_reply(ByteView span, ReplyHeader &h) {
    if (span.size < MSG_REP_HEADER_LEN) return Decode::bad_length;
    const unsigned char *in = span.data;
    if (get32(in) != MSG_REP_MAGIC) return Decode::bad_magic;
    if (get16(in + 4) != MSG_VERSION) return Decode::bad_version;
    if (get16(in + 6) != MSG_REP_HEADER_LEN) return Decode::bad_length;
    h.seq = get32(in + 8);
    h.result = static_cast<int32_t>(get32(in + 12));
    h.payload_len = get32(in + 16);
    if (h.payload_len > MSG_MAX_PAYLOAD) return Decode::too_large;
    return Decode::ok;
}

}  // namespace msgframe
#endif

#endif
