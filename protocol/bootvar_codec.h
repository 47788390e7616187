/*
 * One encoder and one decoder per record of the protocol, over byte spans.
 *
 * An encoder writes the record's wire form (integer words big-endian, texts
 * and opaque bytes as they are) at the start of `out` and returns its size,
 * or 0 and writes nothing when `out` is shorter. A decoder reads the first
 * sizeof(record) bytes of `in` into host order and returns true, or false
 * and leaves the record as it was when `in` is shorter. Neither judges the
 * content (a text without its zero byte, an unknown type): that is the
 * receiver's, which knows what to answer.
 *
 * The words of each record are the lists of bootvar_records_conv.h (the
 * module's records) and of this file (the admin records): the layout is
 * written once, in the record's struct and its list.
 */
#ifndef BOOTVAR_CODEC_H
#define BOOTVAR_CODEC_H

#include <stdint.h>
#include <string.h>

#include "bootvar_admin.h"
#include "bootvar_records.h"
#include "bootvar_records_conv.h"
#include "bootvar_row.h"
#include "byte_span.h"
#include "msg_frame.h"

namespace msgframe {

constexpr size_t bootvarAdminRow_words[] = {
    offsetof(bootvarAdminRow, index),
    offsetof(bootvarAdminRow, flags),
};
constexpr size_t bootvarHistoryQuery_words[] = {
    offsetof(bootvarHistoryQuery, beforeId),
    offsetof(bootvarHistoryQuery, maxCount),
};
constexpr size_t bootvarHistoryWait_words[] = {
    offsetof(bootvarHistoryWait, afterId),
    offsetof(bootvarHistoryWait, maxCount),
    offsetof(bootvarHistoryWait, timeoutMs),
};
constexpr size_t bootvarHistoryRecord_words[] = {
    offsetof(bootvarHistoryRecord, id),      offsetof(bootvarHistoryRecord, timeHigh),
    offsetof(bootvarHistoryRecord, timeLow), offsetof(bootvarHistoryRecord, index),
    offsetof(bootvarHistoryRecord, session), offsetof(bootvarHistoryRecord, peerUid),
};
static_assert(words_inside<bootvarAdminRow>(bootvarAdminRow_words), "admin row words inside");
static_assert(words_inside<bootvarHistoryQuery>(bootvarHistoryQuery_words), "query words inside");
static_assert(words_inside<bootvarHistoryWait>(bootvarHistoryWait_words), "wait words inside");
static_assert(words_inside<bootvarHistoryRecord>(bootvarHistoryRecord_words),
              "history words inside");
static_assert(offsetof(bootvarHistoryRecord, action) == 6 * sizeof(uint32_t),
              "the history record's words come first, then its texts");

namespace detail {

template <class Record, size_t N>
inline size_t encode_words(const Record &record, const size_t (&words)[N], ByteSpan out) {
    if (out.size < sizeof(Record)) return 0;
    Record wire = record;
    convert_words(&wire, words, WordOrder::network);
    memcpy(out.data, &wire, sizeof wire);
    return sizeof wire;
}

template <class Record, size_t N>
inline bool decode_words(ByteView in, const size_t (&words)[N], Record &record) {
    if (in.size < sizeof(Record)) return false;
    memcpy(&record, in.data, sizeof record);
    convert_words(&record, words, WordOrder::host);
    return true;
}

}  // namespace detail

/* One word: a row index, a count. */
inline size_t encode_u32(uint32_t v, ByteSpan out) {
    if (out.size < 4) return 0;
    put32(out.data, v);
    return 4;
}
inline bool decode_u32(ByteView in, uint32_t &v) {
    if (in.size < 4) return false;
    v = get32(in.data);
    return true;
}

/* GET_REQ and GETNEXT_REQ of a configuration row, and their reply */
inline size_t encode_config_entry(const oeConfigEntry &r, ByteSpan out) {
    return detail::encode_words(r, oeConfigEntry_words, out);
}
inline bool decode_config_entry(ByteView in, oeConfigEntry &r) {
    return detail::decode_words(in, oeConfigEntry_words, r);
}

/* SET_REQ: the update of one list */
inline size_t encode_set_request(const oeConfigSetRequest &r, ByteSpan out) {
    return detail::encode_words(r, oeConfigSetRequest_words, out);
}
inline bool decode_set_request(ByteView in, oeConfigSetRequest &r) {
    return detail::decode_words(in, oeConfigSetRequest_words, r);
}

/* BOOTVAR_REQ_RESTORE: the undo of an update */
inline size_t encode_restore_request(const oeConfigRestoreRequest &r, ByteSpan out) {
    return detail::encode_words(r, oeConfigRestoreRequest_words, out);
}
inline bool decode_restore_request(ByteView in, oeConfigRestoreRequest &r) {
    return detail::decode_words(in, oeConfigRestoreRequest_words, r);
}

/* a processor row, asked for and answered */
inline size_t encode_processor_entry(const entPhysicalProcessorEntry &r, ByteSpan out) {
    return detail::encode_words(r, entPhysicalProcessorEntry_words, out);
}
inline bool decode_processor_entry(ByteView in, entPhysicalProcessorEntry &r) {
    return detail::decode_words(in, entPhysicalProcessorEntry_words, r);
}

/* a row to add (BOOTVAR_REQ_ADD_ROW, BOOTVAR_REQ_IMPORT_ROWS) */
inline size_t encode_admin_row(const bootvarAdminRow &r, ByteSpan out) {
    return detail::encode_words(r, bootvarAdminRow_words, out);
}
inline bool decode_admin_row(ByteView in, bootvarAdminRow &r) {
    return detail::decode_words(in, bootvarAdminRow_words, r);
}

/* which page of the change log */
inline size_t encode_history_query(const bootvarHistoryQuery &r, ByteSpan out) {
    return detail::encode_words(r, bootvarHistoryQuery_words, out);
}
inline bool decode_history_query(ByteView in, bootvarHistoryQuery &r) {
    return detail::decode_words(in, bootvarHistoryQuery_words, r);
}

/* the entries after an id, waited for */
inline size_t encode_history_wait(const bootvarHistoryWait &r, ByteSpan out) {
    return detail::encode_words(r, bootvarHistoryWait_words, out);
}
inline bool decode_history_wait(ByteView in, bootvarHistoryWait &r) {
    return detail::decode_words(in, bootvarHistoryWait_words, r);
}

/* one entry of the change log */
inline size_t encode_history_record(const bootvarHistoryRecord &r, ByteSpan out) {
    return detail::encode_words(r, bootvarHistoryRecord_words, out);
}
inline bool decode_history_record(ByteView in, bootvarHistoryRecord &r) {
    return detail::decode_words(in, bootvarHistoryRecord_words, r);
}

/* Sets a text field: at most N-1 bytes of s, the rest zero. */
template <size_t N>
inline void set_text(char (&field)[N], const char *s) {
    size_t n = strnlen(s, N - 1);
    memmove(field, s, n);
    memset(field + n, 0, N - n);
}
/* Sets a text field from len bytes at s, cut to N-1, the rest zero. */
template <size_t N>
inline void set_text(char (&field)[N], const char *s, size_t len) {
    size_t n = len < N - 1 ? len : N - 1;
    memmove(field, s, n);
    memset(field + n, 0, N - n);
}

/* True when a text field holds its zero byte. */
template <size_t N>
inline bool terminated(const char (&field)[N]) {
    return memchr(field, 0, N) != nullptr;
}

}  // namespace msgframe

#endif
