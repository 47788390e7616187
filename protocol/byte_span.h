/*
 * Byte spans: a pointer and a length, for the codec's inputs and outputs.
 * Every encoder and decoder takes one and checks its length first, so no
 * record is read or written past what the caller holds.
 */
#ifndef BOOTVAR_BYTE_SPAN_H
#define BOOTVAR_BYTE_SPAN_H

#include <stddef.h>

#ifdef __cplusplus
namespace msgframe {

/* Bytes to write into. */
struct ByteSpan {
    unsigned char *data;
    size_t size;

    /* The bytes from `at` on; empty when `at` is past the end. */
    ByteSpan from(size_t at) const {
        return at <= size ? ByteSpan{data + at, size - at} : ByteSpan{data + size, 0};
    }
};

/* Bytes to read. */
struct ByteView {
    const unsigned char *data;
    size_t size;

    ByteView() : data(nullptr), size(0) {}
    ByteView(const unsigned char *d, size_t n) : data(d), size(n) {}
    ByteView(ByteSpan s) : data(s.data), size(s.size) {}

    ByteView from(size_t at) const {
        return at <= size ? ByteView{data + at, size - at} : ByteView{data + size, 0};
    }
};

inline ByteSpan span(void *data, size_t size) { return {static_cast<unsigned char *>(data), size}; }
inline ByteView view(const void *data, size_t size) {
    return {static_cast<const unsigned char *>(data), size};
}
template <size_t N>
ByteSpan span(unsigned char (&a)[N]) {
    return {a, N};
}
template <size_t N>
ByteView view(const unsigned char (&a)[N]) {
    return {a, N};
}

}  // namespace msgframe
#endif

#endif
