// The service's log: one line per event, "bootvard: " and the message, on
// standard error (which --log-file points at the log file).
#pragma once

namespace bootvard {

// Writes one line; the newline is added. The line goes out in one write(2),
// so lines of a log file opened for appending never interleave.
void log_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace bootvard
