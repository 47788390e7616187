/* Shared by the writer and the reader of the history; not exported. */
#ifndef PLATTRACE_TRACE_INTERNAL_H
#define PLATTRACE_TRACE_INTERNAL_H

#include <stddef.h>

namespace plattrace {

constexpr size_t kPathMax = 1024;

/* The history file's name from the environment as it is now:
 * BOOTVAR_TRACE_FILE, else $STATE_DIR/trace-history. false (and why) when
 * there is none or it does not fit in cap. */
bool history_path(char *out, size_t cap, char *why, size_t why_cap);

}  // namespace plattrace

#endif
