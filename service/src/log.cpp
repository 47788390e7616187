/*
 * Builds a log line in a stack buffer behind a fixed prefix, cuts what does not fit and sends it
 * with raw writes, giving up silently on failure.
 */
#include "log.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace bootvard {

namespace {
constexpr char kPrefix[] = "bootvard: ";
// A path can be PATH_MAX long and a line names at most two.
constexpr size_t kLineMax = 2 * 4096 + 512;
}  // namespace

void log_line(const char *fmt, ...) {
    char line[kLineMax];
    size_t n = sizeof kPrefix - 1;
    memcpy(line, kPrefix, n);
    va_list ap;
    va_start(ap, fmt);
    int m = vsnprintf(line + n, sizeof line - n - 1, fmt, ap);
    va_end(ap);
    if (m < 0) return;
    // vsnprintf returns the full length wanted, so a cut message counts as the room less its
    // terminator, which leaves a byte for the newline.
    n += static_cast<size_t>(m) < sizeof line - n - 1 ? static_cast<size_t>(m)
                                                      : sizeof line - n - 2;
    line[n++] = '\n';
    for (size_t off = 0; off < n;) {
        ssize_t w = write(STDERR_FILENO, line + off, n - off);
        if (w > 0)
            off += static_cast<size_t>(w);
        else if (w < 0 && errno == EINTR)
            continue;
        else
            return;
    }
}

}  // namespace bootvard
