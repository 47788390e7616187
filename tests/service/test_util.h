// Helpers shared by the service's tests: the builders of request payloads
// (through the protocol's codec) and the replies' bytes written without it;
// temporary folders are temp_dir.h's.
#ifndef BOOTVARD_TEST_UTIL_H
#define BOOTVARD_TEST_UTIL_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "bootvar_admin.h"
#include "bootvar_codec.h"
#include "bootvar_records.h"
#include "msg_frame.h"
#include "temp_dir.h"

namespace bvtest {

using Bytes = std::vector<unsigned char>;
using msgframe::row_flags;
using msgframe::row_revision;

// The payload builders encode with the protocol's codec, as every client
// does; a test that needs a malformed payload changes bytes of one.
template <class Record, class Encode>
Bytes encoded(const Record &r, Encode encode) {
    Bytes b(sizeof(Record), 0);
    encode(r, msgframe::span(b.data(), b.size()));
    return b;
}

inline void put32(Bytes &b, size_t at, uint32_t v) {
    msgframe::encode_u32(v, msgframe::span(b.data(), b.size()).from(at));
}

inline oeConfigEntry entry_of(uint32_t index, const std::string &system,
                              const std::string &kickstart) {
    oeConfigEntry e{};
    e.index = index;
    msgframe::set_text(e.bootimage, system.data(), system.size());
    msgframe::set_text(e.kickstart, kickstart.data(), kickstart.size());
    return e;
}

// An oeConfigEntry of index and its two lists.
inline Bytes config_entry(uint32_t index, const std::string &system, const std::string &kickstart) {
    return encoded(entry_of(index, system, kickstart), msgframe::encode_config_entry);
}

// An oeConfigEntry read request naming index.
inline Bytes entry_request(uint32_t index) { return config_entry(index, "", ""); }

// An oeConfigSetRequest as the module builds it.
inline Bytes set_request(uint32_t index, const std::string &system, const std::string &kickstart,
                         const std::string &type, uint32_t flag = 1) {
    oeConfigSetRequest r{};
    r.entry = entry_of(index, system, kickstart);
    r.updateFlag = flag;
    msgframe::set_text(r.bootvarType, type.data(), type.size());
    return encoded(r, msgframe::encode_set_request);
}

// An oeConfigRestoreRequest: type names the list, which goes back to
// restore only while it holds expected.
inline Bytes restore_request(uint32_t index, const std::string &type, const std::string &expected,
                             const std::string &restore) {
    oeConfigRestoreRequest r{};
    r.index = index;
    msgframe::set_text(r.bootvarType, type.data(), type.size());
    msgframe::set_text(r.expected, expected.data(), expected.size());
    msgframe::set_text(r.restore, restore.data(), restore.size());
    return encoded(r, msgframe::encode_restore_request);
}

inline Bytes add_request(uint32_t index, uint32_t flags, const std::string &system,
                         const std::string &kickstart) {
    bootvarAdminRow r{};
    r.index = index;
    r.flags = flags;
    msgframe::set_text(r.bootimage, system.data(), system.size());
    msgframe::set_text(r.kickstart, kickstart.data(), kickstart.size());
    return encoded(r, msgframe::encode_admin_row);
}

inline Bytes u32_payload(uint32_t v) {
    Bytes b(4, 0);
    msgframe::encode_u32(v, msgframe::span(b.data(), b.size()));
    return b;
}

inline Bytes processor_request(uint32_t index) {
    entPhysicalProcessorEntry r{};
    r.index = index;
    return encoded(r, msgframe::encode_processor_entry);
}

inline Bytes history_request(uint32_t before, uint32_t max) {
    return encoded(bootvarHistoryQuery{before, max}, msgframe::encode_history_query);
}

// A row as the service holds it, with its own fields.
inline msgframe::ConfigRow row_of(uint32_t index, const std::string &system,
                                  const std::string &kickstart, uint32_t flags = 0,
                                  uint32_t revision = 0) {
    msgframe::ConfigRow r = entry_of(index, system, kickstart);
    msgframe::row_flags(r) = flags;
    msgframe::row_revision(r) = revision;
    return r;
}

// The wire form of a row, written without the codec so that the replies are
// checked against something it did not make: every 4-byte slot outside the
// row's texts is an integer word, most significant byte first. A word left
// out of the codec's list (it then travels in host order) differs here, a
// new integer field included.
inline Bytes row_bytes_by_hand(const oeConfigEntry &e) {
    struct Text {
        size_t at, len;
    };
    const Text texts[] = {
        {offsetof(oeConfigEntry, opaqueBytes), sizeof e.opaqueBytes},
        {offsetof(oeConfigEntry, bootimage), sizeof e.bootimage},
        {offsetof(oeConfigEntry, kickstart), sizeof e.kickstart},
    };
    static_assert(sizeof e % 4 == 0, "a row is whole words and texts");
    Bytes b(sizeof e);
    memcpy(b.data(), &e, sizeof e);
    for (size_t at = 0; at < sizeof e; at += 4) {
        bool text = false;
        for (const Text &t : texts) text = text || (at >= t.at && at < t.at + t.len);
        if (text) continue;
        uint32_t v;
        memcpy(&v, b.data() + at, sizeof v);
        for (int i = 0; i < 4; i++) b[at + i] = static_cast<unsigned char>(v >> (24 - 8 * i));
    }
    return b;
}

// The reply the service gives for a configuration row, byte for byte.
inline Bytes entry_reply(uint32_t index, const std::string &system, const std::string &kickstart,
                         uint32_t flags, uint32_t revision) {
    return row_bytes_by_hand(row_of(index, system, kickstart, flags, revision));
}

// A reply's record, decoded; all zero when the reply is shorter than one.
inline oeConfigEntry entry_in(const Bytes &reply) {
    oeConfigEntry e{};
    msgframe::decode_config_entry(msgframe::view(reply.data(), reply.size()), e);
    return e;
}
inline entPhysicalProcessorEntry processor_in(const Bytes &reply) {
    entPhysicalProcessorEntry e{};
    msgframe::decode_processor_entry(msgframe::view(reply.data(), reply.size()), e);
    return e;
}

// The change-log records of a history reply: its count, then each record.
// Empty when the count names more records than the reply holds.
inline std::vector<bootvarHistoryRecord> history_records(const unsigned char *p, size_t len) {
    std::vector<bootvarHistoryRecord> out;
    msgframe::ByteView in = msgframe::view(p, len);
    uint32_t count = 0;
    if (!msgframe::decode_u32(in, count)) return out;
    for (uint32_t i = 0; i < count; i++) {
        bootvarHistoryRecord r;
        if (!msgframe::decode_history_record(in.from(4 + size_t(i) * sizeof r), r)) return {};
        out.push_back(r);
    }
    return out;
}

// A request frame with its header as a client writes it.
inline Bytes raw_frame(uint32_t seq, uint32_t opcode, uint32_t type, const Bytes &payload,
                       uint32_t flags = MSG_FLAG_REPLY_WANTED) {
    msgframe::RequestHeader h{};
    h.seq = seq;
    h.opcode = opcode;
    h.req_type = type;
    h.flags = flags;
    h.payload_len = uint32_t(payload.size());
    snprintf(h.user, sizeof h.user, "raw");
    Bytes b(MSG_REQ_HEADER_LEN + payload.size());
    msgframe::encode_request(h, msgframe::span(b.data(), b.size()));
    if (!payload.empty()) memcpy(b.data() + MSG_REQ_HEADER_LEN, payload.data(), payload.size());
    return b;
}

inline std::string text_at(const unsigned char *p, size_t cap) {
    return std::string(reinterpret_cast<const char *>(p),
                       strnlen(reinterpret_cast<const char *>(p), cap));
}

// A decoded record's text field, up to its zero byte or its end.
template <size_t N>
std::string text_of(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

}  // namespace bvtest

#endif
