// Helpers shared by the service's tests: temporary directories and the
// big-endian builders of request payloads.
#ifndef BOOTVARD_TEST_UTIL_H
#define BOOTVARD_TEST_UTIL_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "bootvar_admin.h"
#include "bootvar_records.h"
#include "msg_frame.h"

namespace bvtest {

using Bytes = std::vector<unsigned char>;

// A directory under $TMPDIR removed with its content at the end of scope.
class TempDir {
public:
    TempDir() {
        const char *base = getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/bootvard-test.XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data())) path_ = buf.data();
    }
    ~TempDir() {
        if (!path_.empty()) {
            std::string cmd = "rm -rf '" + path_ + "'";
            if (system(cmd.c_str()) != 0) {
            }
        }
    }
    const std::string &path() const { return path_; }
    std::string file(const char *name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline void put32(Bytes &b, size_t at, uint32_t v) { msgframe::put32(b.data() + at, v); }

inline void put_text(Bytes &b, size_t at, const std::string &s) {
    memcpy(b.data() + at, s.data(), s.size());
}

// size zero bytes that start with an oeConfigEntry of index and its two
// lists (a set request begins with one).
inline Bytes config_entry(uint32_t index, const std::string &system, const std::string &kickstart,
                          size_t size = sizeof(oeConfigEntry)) {
    Bytes b(size, 0);
    put32(b, 0, index);
    put_text(b, offsetof(oeConfigEntry, bootimage), system);
    put_text(b, offsetof(oeConfigEntry, kickstart), kickstart);
    return b;
}

// An oeConfigEntry read request naming index.
inline Bytes entry_request(uint32_t index) { return config_entry(index, "", ""); }

// An oeConfigSetRequest as the module builds it.
inline Bytes set_request(uint32_t index, const std::string &system, const std::string &kickstart,
                         const std::string &type, uint32_t flag = 1) {
    Bytes b = config_entry(index, system, kickstart, sizeof(oeConfigSetRequest));
    put32(b, offsetof(oeConfigSetRequest, updateFlag), flag);
    put_text(b, offsetof(oeConfigSetRequest, bootvarType), type);
    return b;
}

// An oeConfigRestoreRequest: type names the list, which goes back to
// restore only while it holds expected.
inline Bytes restore_request(uint32_t index, const std::string &type, const std::string &expected,
                             const std::string &restore) {
    Bytes b(sizeof(oeConfigRestoreRequest), 0);
    put32(b, 0, index);
    put_text(b, offsetof(oeConfigRestoreRequest, bootvarType), type);
    put_text(b, offsetof(oeConfigRestoreRequest, expected), expected);
    put_text(b, offsetof(oeConfigRestoreRequest, restore), restore);
    return b;
}

inline Bytes add_request(uint32_t index, uint32_t flags, const std::string &system,
                         const std::string &kickstart) {
    Bytes b(sizeof(bootvarAdminRow), 0);
    put32(b, 0, index);
    put32(b, 4, flags);
    put_text(b, offsetof(bootvarAdminRow, bootimage), system);
    put_text(b, offsetof(bootvarAdminRow, kickstart), kickstart);
    return b;
}

inline Bytes u32_payload(uint32_t v) {
    Bytes b(4, 0);
    put32(b, 0, v);
    return b;
}

inline Bytes processor_request(uint32_t index) {
    Bytes b(sizeof(entPhysicalProcessorEntry), 0);
    put32(b, 0, index);
    return b;
}

inline Bytes history_request(uint32_t before, uint32_t max) {
    Bytes b(8, 0);
    put32(b, 0, before);
    put32(b, 4, max);
    return b;
}

// The reply the service gives for a configuration row, byte for byte.
inline Bytes entry_reply(uint32_t index, const std::string &system, const std::string &kickstart,
                         uint32_t flags, uint32_t revision) {
    Bytes b = config_entry(index, system, kickstart);
    put32(b, offsetof(oeConfigEntry, opaqueWord1), flags);
    put32(b, offsetof(oeConfigEntry, opaqueWord2), revision);
    return b;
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
    msgframe::encode_request(h, b.data());
    if (!payload.empty()) memcpy(b.data() + MSG_REQ_HEADER_LEN, payload.data(), payload.size());
    return b;
}

inline std::string text_at(const unsigned char *p, size_t cap) {
    return std::string(reinterpret_cast<const char *>(p), strnlen(reinterpret_cast<const char *>(p), cap));
}

} // namespace bvtest

#endif
