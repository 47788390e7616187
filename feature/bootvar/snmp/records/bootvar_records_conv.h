/*
 * Byte-order conversions of the records. Only the integer fields are
 * converted; texts and opaque bytes travel as they are. Each record has a
 * constant list of the offsets of its 32-bit integer fields (beside the
 * record, in bootvar_records.h), and every conversion is the one helper
 * below over that list, in place.
 */
#ifndef BOOTVAR_RECORDS_CONV_H
#define BOOTVAR_RECORDS_CONV_H

#include <arpa/inet.h>
#include <string.h>

#include "bootvar_records.h"

static_assert(sizeof(entPhysicalProcessorEntry) == 5 * sizeof(uint32_t),
              "processor record is five words");

enum class WordOrder { network, host };

/* True when every word named by `offsets` lies wholly inside a `Record`. */
template <class Record, size_t N>
constexpr bool words_inside(const size_t (&offsets)[N]) {
    for (size_t at : offsets)
        if (at > sizeof(Record) - sizeof(uint32_t)) return false;
    return true;
}

/*
 * Converts the words of `record` at `offsets` to `order`. Each word is read
 * and written back with memcpy, so no field needs any alignment and no
 * object is reached through a pointer of another type.
 */
template <class Record, size_t N>
static inline void convert_words(Record *record, const size_t (&offsets)[N], WordOrder order) {
    static_assert(sizeof(Record) >= sizeof(uint32_t), "a record holds a word");
    unsigned char *bytes = reinterpret_cast<unsigned char *>(record);
    /* Unrolled, each word becomes one load, swap and store at a fixed offset. */
#pragma GCC unroll 16
    for (size_t at : offsets) {
        uint32_t word;
        memcpy(&word, bytes + at, sizeof word);
        word = order == WordOrder::network ? htonl(word) : ntohl(word);
        memcpy(bytes + at, &word, sizeof word);
    }
}

/* The words of a record held at `base` inside another, then that one's own. */
template <size_t N, size_t M>
struct WordList {
    size_t at[N + M];
};
template <size_t N, size_t M>
constexpr WordList<N, M> nested_words(size_t base, const size_t (&inner)[N],
                                      const size_t (&own)[M]) {
    WordList<N, M> list{};
    for (size_t i = 0; i < N; i++) list.at[i] = base + inner[i];
    for (size_t i = 0; i < M; i++) list.at[N + i] = own[i];
    return list;
}

/* The row inside the request (its words are the row's), then the flag word; a
 * reference has external linkage unless it is static. */
constexpr size_t oeConfigSetRequest_ownWords[] = {offsetof(oeConfigSetRequest, updateFlag)};
constexpr auto oeConfigSetRequest_wordList = nested_words(offsetof(oeConfigSetRequest, entry),
                                                          oeConfigEntry_words,
                                                          oeConfigSetRequest_ownWords);
static constexpr auto &oeConfigSetRequest_words = oeConfigSetRequest_wordList.at;

static_assert(words_inside<entPhysicalProcessorEntry>(entPhysicalProcessorEntry_words),
              "processor words inside the record");
static_assert(words_inside<oeConfigEntry>(oeConfigEntry_words), "row words inside the row");
static_assert(words_inside<oeConfigSetRequest>(oeConfigSetRequest_words),
              "request words inside the request");
static_assert(words_inside<oeConfigRestoreRequest>(oeConfigRestoreRequest_words),
              "restore words inside the restore");

static inline void oeConfigEntry_hton(oeConfigEntry *row) {
    convert_words(row, oeConfigEntry_words, WordOrder::network);
}

static inline void oeConfigEntry_ntoh(oeConfigEntry *row) {
    convert_words(row, oeConfigEntry_words, WordOrder::host);
}

static inline void oeConfigSetRequest_hton(oeConfigSetRequest *req) {
    convert_words(req, oeConfigSetRequest_words, WordOrder::network);
}

static inline void oeConfigRestoreRequest_hton(oeConfigRestoreRequest *req) {
    convert_words(req, oeConfigRestoreRequest_words, WordOrder::network);
}

#endif
