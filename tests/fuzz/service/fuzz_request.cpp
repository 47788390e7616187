// libFuzzer target: a connection's bytes through the frame reader, and each
// whole frame through request dispatch against a real store.
//
// Input: byte 0 chooses the path. Even: the rest is a raw stream of frames,
// read as the service reads a connection. Odd: byte 1 picks one of the
// router's requests, byte 2 whether its opcode, its type or both are
// swapped for others (unknown ones among them), byte 3 the reply flag; the
// rest is the payload under a valid header, which reaches the decoders
// directly. Requests come from the router's own table, so a new one is
// fuzzed without a change here.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "bootvar_admin.h"
#include "bootvar_codec.h"
#include "bootvar_records.h"
#include "dispatch.h"
#include "framing.h"
#include "platform/result_codes.h"
#include "store.h"

namespace {

bootvard::Store *g_store;
bootvard::Reply g_reply;
bootvard::Session g_session;  // one connection's, for the import requests of an input
char g_dir[256];

// Stand-ins for a swapped opcode or type: unknown ones, and known ones that
// make pairs the router does not have.
const uint32_t kOtherOpcodes[] = {0, 2750, RQX_OPC_BOOTVAR_CONFIG, RQX_OPC_PROCESSOR_ENTRY,
                                  RQX_OPC_BOOTVAR_HISTORY};
const uint32_t kOtherTypes[] = {0, 99, GET_REQ, GETNEXT_REQ, SET_REQ, BOOTVAR_REQ_IMPORT_COMMIT};

template <size_t N>
uint32_t pick(const uint32_t (&from)[N], uint8_t byte) {
    return from[byte % N];
}

// The header of the request bytes 1 and 2 choose.
void choose_request(const uint8_t *data, msgframe::RequestHeader &h) {
    const bootvard::RouteKey r = bootvard::route_key(data[1] % bootvard::route_count());
    const uint8_t swap = data[2];
    h.opcode = (swap & 1) ? pick(kOtherOpcodes, swap >> 2) : r.opcode;
    h.req_type = (swap & 2) ? pick(kOtherTypes, swap >> 5) : r.type;
}

void check_reply(const msgframe::RequestHeader &h) {
    // Every reply fits a frame; a configuration read always answers a row
    // or the sentinel.
    if (g_reply.len > MSG_MAX_PAYLOAD) abort();
    if (h.opcode == RQX_OPC_BOOTVAR_CONFIG &&
        (h.req_type == GET_REQ || h.req_type == GETNEXT_REQ) &&
        h.payload_len == sizeof(oeConfigEntry) && g_reply.result != RESULT_BOOTVAR_STORE_FAILED) {
        oeConfigEntry e;
        if (g_reply.len != sizeof(oeConfigEntry) ||
            !msgframe::decode_config_entry(msgframe::view(g_reply.payload, g_reply.len), e))
            abort();
        bool sentinel = e.index == BOOTVAR_INDEX_SENTINEL;
        if (sentinel != (g_reply.result == RESULT_BOOTVAR_INVALID_EP)) abort();
        // Both lists are zero-terminated within their fields.
        if (!msgframe::terminated(e.bootimage) || !msgframe::terminated(e.kickstart)) abort();
    }
}

void cleanup() {
    delete g_store;
    char cmd[300];
    snprintf(cmd, sizeof cmd, "rm -rf '%s'", g_dir);
    if (system(cmd) != 0) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // A file system in memory when there is one: the store syncs every change.
    const char *base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    snprintf(g_dir, sizeof g_dir, "%s/bootvard-fuzz.XXXXXX", base);
    if (!mkdtemp(g_dir)) abort();
    char db[300];
    snprintf(db, sizeof db, "%s/bootvar.db", g_dir);
    g_store = new bootvard::Store;
    if (!g_store->open(db, 200)) {
        fprintf(stderr, "fuzz: %s\n", g_store->error());
        abort();
    }
    atexit(cleanup);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    g_session.reset();  // each input is a connection of its own
    static bootvard::FrameReader reader;
    if (data[0] & 1) {
        if (size < 4) return 0;
        msgframe::RequestHeader h{};
        choose_request(data, h);
        h.flags = data[3] & 1;
        size_t n = size - 4;
        if (n > MSG_MAX_PAYLOAD) n = MSG_MAX_PAYLOAD;
        h.payload_len = static_cast<uint32_t>(n);
        memcpy(h.user, "fuzz", 5);
        // The payload in a buffer of exactly its size, so ASan sees any overread.
        unsigned char *p = static_cast<unsigned char *>(malloc(n ? n : 1));
        memcpy(p, data + 4, n);
        bootvard::dispatch(*g_store, h, p, 0, g_reply, &g_session);
        check_reply(h);
        free(p);
        return 0;
    }
    reader.reset();
    size_t at = 1;
    // Bytes come in pieces whose sizes the input's second byte picks (0: as
    // large as the reader allows), as a socket may deliver them.
    const size_t piece = size > 1 ? data[1] : 0;
    bootvard::FrameReader::State st = bootvard::FrameReader::State::need_more;
    while (at < size || st == bootvard::FrameReader::State::ready) {
        if (st == bootvard::FrameReader::State::need_more) {
            uint32_t want = reader.want();
            if (want == 0) abort();  // a reader that asks for nothing would stall the connection
            size_t n = size - at < want ? size - at : want;
            if (piece && n > piece) n = piece;
            memcpy(reader.space(), data + at, n);
            at += n;
            st = reader.took(static_cast<uint32_t>(n));
        }
        if (st == bootvard::FrameReader::State::malformed) break;  // the service hangs up
        if (st == bootvard::FrameReader::State::ready) {
            bootvard::dispatch(*g_store, reader.header(), reader.payload(), 0, g_reply, &g_session);
            check_reply(reader.header());
            st = reader.next();
        }
    }
    return 0;
}
