/*
 * The spin rule's decision log (BOOTVAR_TRACE_DEBUG_LEVEL at kSpinDebugLevel
 * or above): one line per wait, "spin SIDE seq N spun|blocked window NS gap
 * NS cpu NS" (gap -1: none came), on standard error. Lines are kept in a
 * buffer and written when it fills, after a gap that found the peer idle
 * and at the end, so that the log does not lengthen the gaps it records.
 * The unit test of the rule replays such lines (tests/protocol/).
 */
#ifndef BOOTVAR_SPIN_LOG_H
#define BOOTVAR_SPIN_LOG_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "settings.h"
#include "spin_rule.h"

namespace spinrule {

// Above the module's own trace levels (100 and 101).
constexpr long kSpinDebugLevel = 102;

// Whether the environment asks for the log. A bad value asks for none: the
// programs refuse it at their start, and in another host the trace
// facility, whose setting it is, says so.
inline bool log_wanted() {
    int32_t level = 0;
    return bvsettings::level(bvsettings::TRACE_DEBUG_LEVEL, &level, nullptr, 0) &&
           level >= kSpinDebugLevel;
}

class Log {
public:
    void start(const char *side) {
        side_ = side;
        on_ = log_wanted();
    }
    bool on() const { return on_; }
    void add(uint32_t seq, bool spun, uint32_t window, uint64_t gap, uint32_t cpu) {
        if (!on_) return;
        if (sizeof buf_ - len_ < kLine) flush();
        const int n = snprintf(buf_ + len_, sizeof buf_ - len_,
                               "spin %s seq %u %s window %u gap %lld cpu %u\n", side_, seq,
                               spun ? "spun" : "blocked", window,
                               gap == kNone ? -1LL : static_cast<long long>(gap), cpu);
        if (n > 0 && static_cast<size_t>(n) < sizeof buf_ - len_) len_ += static_cast<size_t>(n);
        if (gap > kIdleGapNs) flush();  // the peer is idle: no gap to lengthen now
    }
    void flush() {
        size_t off = 0;
        while (off < len_) {
            const ssize_t w = write(STDERR_FILENO, buf_ + off, len_ - off);
            if (w <= 0) break;
            off += static_cast<size_t>(w);
        }
        len_ = 0;
    }

private:
    static constexpr size_t kLine = 128;  // the longest line fits
    const char *side_ = "";
    bool on_ = false;
    size_t len_ = 0;
    char buf_[32768] = {};
};

}  // namespace spinrule

#endif
