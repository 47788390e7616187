// The protocol codec: each record's words land big-endian where the wire
// has them, texts travel unchanged, and no encoder or decoder goes past the
// span it is given.
#include <gtest/gtest.h>

#include <stddef.h>
#include <string.h>

#include <string>
#include <vector>

#include "bootvar_codec.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Builds the word by shifts, so the checks on the wire give the same answer whatever the host's
// byte order. Each byte is cast before it is shifted: 0xA0 left as an int and shifted by 24 would
// not fit a signed 32-bit int. The index is not checked, so at + 3 must lie inside b.
uint32_t be32_at(const Bytes &b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// One record through its codec: its size on the wire, where two words land, where one
// text lands. The wire's numbers are written once, in the size and offset checks beside
// each record (bootvar_records.h, bootvar_admin.h), which fail the build when a layout
// moves; here they are taken from the records, so the cases check the codec itself.
struct Case {
    const char *what;
    size_t size;
    // A record with a single word gives the same offset twice; the test then skips the second look
    // at the wire.
    size_t word_a, word_b;  // wire offsets of two words the record sets to 0x01020304, 0xA0B0C0D0
    // SIZE_MAX marks a record without a text to check.
    size_t text_at;         // wire offset of a text the record sets to "abc"
    // Encodes the record into out (0 when it does not fit) and decodes in
    // back into words a and b and the text; false when in is too short.
    size_t (*encode)(msgframe::ByteSpan out);
    // A record that lacks a second word or a text fills in the expected constant itself, so one
    // set of round-trip checks serves every row.
    bool (*decode)(msgframe::ByteView in, uint32_t &a, uint32_t &b, std::string &text);
};

// Takes the field by reference to keep its array type: sizeof f is then the size of the field, and
// strnlen stops there even when no zero byte is found. A decayed pointer would give the size of a
// pointer instead.
template <class R>
std::string text(const R &f) {
    return std::string(f, strnlen(f, sizeof f));
}

// The lambdas capture nothing, which is what lets them convert to the plain function pointers in
// Case. Each encoder starts from a zeroed record and sets just the fields its row names, so a
// value that turns up at another offset is a codec error and not leftover data.
const Case kCases[] = {
    {"configuration row", sizeof(oeConfigEntry), offsetof(oeConfigEntry, index),
     offsetof(oeConfigEntry, opaqueWord2), offsetof(oeConfigEntry, kickstart),
     [](msgframe::ByteSpan out) {
         oeConfigEntry r{};
         r.index = 0x01020304;
         r.opaqueWord2 = 0xA0B0C0D0;
         msgframe::set_text(r.kickstart, "abc");
         return msgframe::encode_config_entry(r, out);
     },
     [](msgframe::ByteView in, uint32_t &a, uint32_t &b, std::string &t) {
         oeConfigEntry r{};
         if (!msgframe::decode_config_entry(in, r)) return false;
         a = r.index, b = r.opaqueWord2, t = text(r.kickstart);
         return true;
     }},
    {"update request", sizeof(oeConfigSetRequest),
     offsetof(oeConfigSetRequest, entry) + offsetof(oeConfigEntry, opaqueWord1),
     offsetof(oeConfigSetRequest, updateFlag), offsetof(oeConfigSetRequest, bootvarType),
     [](msgframe::ByteSpan out) {
         oeConfigSetRequest r{};
         // This word sits in the nested entry, so its wire offset in the row is the entry's offset
         // plus the word's own offset within the entry.
         r.entry.opaqueWord1 = 0x01020304;
         r.updateFlag = 0xA0B0C0D0;
         msgframe::set_text(r.bootvarType, "abc");
         return msgframe::encode_set_request(r, out);
     },
     [](msgframe::ByteView in, uint32_t &a, uint32_t &b, std::string &t) {
         oeConfigSetRequest r{};
         if (!msgframe::decode_set_request(in, r)) return false;
         a = r.entry.opaqueWord1, b = r.updateFlag, t = text(r.bootvarType);
         return true;
     }},
    {"restore request", sizeof(oeConfigRestoreRequest), offsetof(oeConfigRestoreRequest, index),
     offsetof(oeConfigRestoreRequest, index), offsetof(oeConfigRestoreRequest, restore),
     [](msgframe::ByteSpan out) {
         oeConfigRestoreRequest r{};
         r.index = 0x01020304;
         msgframe::set_text(r.restore, "abc");
         return msgframe::encode_restore_request(r, out);
     },
     [](msgframe::ByteView in, uint32_t &a, uint32_t &b, std::string &t) {
         oeConfigRestoreRequest r{};
         if (!msgframe::decode_restore_request(in, r)) return false;
         // The record carries one word; b gets the constant that the shared check expects.
         a = r.index, b = 0xA0B0C0D0, t = text(r.restore);
         return true;
     }},
    {"processor row", sizeof(entPhysicalProcessorEntry),
     offsetof(entPhysicalProcessorEntry, value1), offsetof(entPhysicalProcessorEntry, value4),
     SIZE_MAX,
     [](msgframe::ByteSpan out) {
         entPhysicalProcessorEntry r{};
         r.value1 = 0x01020304;
         r.value4 = 0xA0B0C0D0;
         return msgframe::encode_processor_entry(r, out);
     },
     [](msgframe::ByteView in, uint32_t &a, uint32_t &b, std::string &t) {
         entPhysicalProcessorEntry r{};
         if (!msgframe::decode_processor_entry(in, r)) return false;
         // No text travels in this record, so t is given the expected value directly.
         a = r.value1, b = r.value4, t = "abc";
         return true;
     }},
    {"admin row", sizeof(bootvarAdminRow), offsetof(bootvarAdminRow, index),
     offsetof(bootvarAdminRow, flags), offsetof(bootvarAdminRow, kickstart),
     [](msgframe::ByteSpan out) {
         bootvarAdminRow r{};
         r.index = 0x01020304;
         r.flags = 0xA0B0C0D0;
         msgframe::set_text(r.kickstart, "abc");
         return msgframe::encode_admin_row(r, out);
     },
     [](msgframe::ByteView in, uint32_t &a, uint32_t &b, std::string &t) {
         bootvarAdminRow r{};
         if (!msgframe::decode_admin_row(in, r)) return false;
         a = r.index, b = r.flags, t = text(r.kickstart);
         return true;
     }},
    {"history query", sizeof(bootvarHistoryQuery), offsetof(bootvarHistoryQuery, beforeId),
     offsetof(bootvarHistoryQuery, maxCount), SIZE_MAX,
     [](msgframe::ByteSpan out) {
         // The braces fill the members by position: beforeId must stay declared ahead of maxCount,
         // or the two words swap.
         return msgframe::encode_history_query(bootvarHistoryQuery{0x01020304, 0xA0B0C0D0}, out);
     },
     [](msgframe::ByteView in, uint32_t &a, uint32_t &b, std::string &t) {
         bootvarHistoryQuery r{};
         if (!msgframe::decode_history_query(in, r)) return false;
         a = r.beforeId, b = r.maxCount, t = "abc";
         return true;
     }},
    {"history record", sizeof(bootvarHistoryRecord), offsetof(bootvarHistoryRecord, id),
     offsetof(bootvarHistoryRecord, peerUid), offsetof(bootvarHistoryRecord, user),
     [](msgframe::ByteSpan out) {
         bootvarHistoryRecord r{};
         r.id = 0x01020304;
         r.peerUid = 0xA0B0C0D0;
         msgframe::set_text(r.user, "abc");
         return msgframe::encode_history_record(r, out);
     },
     [](msgframe::ByteView in, uint32_t &a, uint32_t &b, std::string &t) {
         bootvarHistoryRecord r{};
         if (!msgframe::decode_history_record(in, r)) return false;
         a = r.id, b = r.peerUid, t = text(r.user);
         return true;
     }},
};

TEST(Codec, WordsBigEndianAtTheirWireOffsets) {
    for (const Case &c : kCases) {
        // Eight spare bytes hold a known pattern, so an encoder that runs past the record changes
        // them while still inside the vector.
        Bytes b(c.size + 8, 0xEE);
        // The span is larger than the record, so the result has to be the record's size and not
        // the span's. A failure ends the test, since the checks below read what was encoded.
        ASSERT_EQ(c.encode(msgframe::span(b.data(), b.size())), c.size) << c.what;
        EXPECT_EQ(be32_at(b, c.word_a), 0x01020304u) << c.what;
        if (c.word_b != c.word_a) {
            EXPECT_EQ(be32_at(b, c.word_b), 0xA0B0C0D0u) << c.what;
        }
        if (c.text_at != SIZE_MAX) {
            // Compares four bytes, the three letters and the zero after them; the buffer held
            // 0xEE, so that zero must have been written.
            EXPECT_EQ(memcmp(b.data() + c.text_at, "abc", 4), 0) << c.what;
        }
        for (size_t i = c.size; i < b.size(); i++)
            ASSERT_EQ(b[i], 0xEE) << c.what << ": wrote past the record";
        uint32_t a = 0, w = 0;
        std::string t;
        // The view is exactly the record's size, the shortest input a decoder has to accept.
        ASSERT_TRUE(c.decode(msgframe::view(b.data(), c.size), a, w, t)) << c.what;
        EXPECT_EQ(a, 0x01020304u) << c.what;
        EXPECT_EQ(w, 0xA0B0C0D0u) << c.what;
        EXPECT_EQ(t, "abc") << c.what;
    }
}

TEST(Codec, ShortSpansAreRefusedUntouched) {
    for (const Case &c : kCases) {
        // One byte short is the closest case to a fit, so a length check that is off by one shows
        // up here.
        Bytes b(c.size - 1, 0xEE);
        EXPECT_EQ(c.encode(msgframe::span(b.data(), b.size())), 0u) << c.what;
        // The length has to be checked before the first write; an encoder that wrote until it ran
        // out of room would leave part of a record behind.
        for (unsigned char x : b) ASSERT_EQ(x, 0xEE) << c.what << ": wrote into a short span";
        uint32_t a = 7, w = 7;
        std::string t = "untouched";
        EXPECT_FALSE(c.decode(msgframe::view(b.data(), b.size()), a, w, t)) << c.what;
        EXPECT_EQ(t, "untouched") << c.what;
    }
}

TEST(Codec, FramesAndWordsCheckTheirSpans) {
    msgframe::RequestHeader rq{};
    rq.seq = 9;
    rq.payload_len = 4;
    snprintf(rq.user, sizeof rq.user, "%s", std::string(80, 'u').c_str());  // cut to 55 bytes
    // The extra byte stays 0xEE and shows whether the encoder went past the header.
    unsigned char hdr[MSG_REQ_HEADER_LEN + 1];
    memset(hdr, 0xEE, sizeof hdr);
    EXPECT_EQ(msgframe::encode_request(rq, msgframe::span(hdr, MSG_REQ_HEADER_LEN - 1)), 0u);
    EXPECT_EQ(hdr[0], 0xEE);
    // The whole array is passed, one byte more than a header, and the returned length must still
    // be the header's.
    ASSERT_EQ(msgframe::encode_request(rq, msgframe::span(hdr)), MSG_REQ_HEADER_LEN);
    EXPECT_EQ(hdr[MSG_REQ_HEADER_LEN], 0xEE);
    // The user field starts at byte 40 of the header, so this is its last byte. The name was
    // longer than the field, which makes this the byte a full copy would have overwritten.
    EXPECT_EQ(hdr[40 + MSG_USER_LEN - 1], 0);  // the user field keeps its zero byte
    msgframe::RequestHeader back{};
    EXPECT_EQ(msgframe::decode_request(msgframe::view(hdr, MSG_REQ_HEADER_LEN - 1), back),
              msgframe::Decode::bad_length);
    ASSERT_EQ(msgframe::decode_request(msgframe::view(hdr, MSG_REQ_HEADER_LEN), back),
              msgframe::Decode::ok);
    EXPECT_EQ(back.seq, 9u);
    EXPECT_EQ(strlen(back.user), MSG_USER_LEN - 1);

    unsigned char rep[MSG_REP_HEADER_LEN];
    EXPECT_EQ(msgframe::encode_reply(msgframe::ReplyHeader{1, -2, 3},
                                     msgframe::span(rep, sizeof rep - 1)),
              0u);
    ASSERT_EQ(msgframe::encode_reply(msgframe::ReplyHeader{1, -2, 3}, msgframe::span(rep)),
              MSG_REP_HEADER_LEN);
    msgframe::ReplyHeader h{};
    EXPECT_EQ(msgframe::decode_reply(msgframe::view(rep, sizeof rep - 1), h),
              msgframe::Decode::bad_length);
    ASSERT_EQ(msgframe::decode_reply(msgframe::view(rep), h), msgframe::Decode::ok);
    // A negative result has to keep its sign through an unsigned word on the wire.
    EXPECT_EQ(h.result, -2);

    unsigned char word[4];
    uint32_t v = 5;
    EXPECT_EQ(msgframe::encode_u32(1, msgframe::span(word, 3)), 0u);
    EXPECT_FALSE(msgframe::decode_u32(msgframe::view(word, 3), v));
    // A refused decode leaves the caller's value as it was.
    EXPECT_EQ(v, 5u);
}

TEST(Codec, TextsAreCutToTheirFieldAndZeroFilled) {
    char field[8];
    memset(field, 'x', sizeof field);
    msgframe::set_text(field, "abcdefghij");
    // Eight bytes hold seven letters and the zero.
    EXPECT_EQ(std::string(field), "abcdefg");
    msgframe::set_text(field, "ab");
    // The field still held "abcdefg", so the bytes after "ab" are zero only if the rest was
    // cleared. memcmp looks past the first zero, where a string comparison would stop.
    EXPECT_EQ(memcmp(field, "ab\0\0\0\0\0\0", 8), 0);
    // The third argument limits how much of the source is taken: three of its ten letters.
    msgframe::set_text(field, "abcdefghij", 3);
    EXPECT_EQ(memcmp(field, "abc\0\0\0\0\0", 8), 0);
    EXPECT_TRUE(msgframe::terminated(field));
    memset(field, 'x', sizeof field);
    // With all eight bytes set to 'x' there is no zero to find, and the search has to end at the
    // field's edge.
    EXPECT_FALSE(msgframe::terminated(field));
}

}  // namespace
