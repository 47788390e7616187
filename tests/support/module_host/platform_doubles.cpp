/*
 * The platform half of the module host: recording doubles of the trace
 * facility and of the result-code texts. A host that measures the module
 * with the real platform libraries (the bench) leaves this out.
 */
#include "module_host.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "platform/trace.h"

using dbl::st;

extern "C" {

/* ---- trace facility ---- */

char trace_module_name[TRACE_MODULE_NAME_LEN] = "bootvarsnmp";

int trace_history_skip(uint32_t type, int32_t level) {
    if (st.n_skips < dbl::kMaxCalls * 2) st.skips[st.n_skips++] = {type, level};
    if (st.errno_in_skip) errno = st.errno_in_skip;
    return st.history_skip;
}

void trace_history_add(uint32_t type, uint32_t len, const void *record) {
    /* A record is the level and a terminated text, its length exactly that. */
    if (len < sizeof(int32_t) + 1 || len > sizeof(traceHistoryRecord)) {
        dbl::violation("trace_history_add: record length out of its bounds");
    } else {
        const char *text = static_cast<const char *>(record) + sizeof(int32_t);
        size_t text_len = len - sizeof(int32_t) - 1;
        if (text[text_len] != '\0' || strnlen(text, text_len) != text_len)
            dbl::violation("trace_history_add: length does not match its text");
    }
    if (st.n_adds >= dbl::kMaxCalls) return;
    dbl::HistoryAdd &a = st.adds[st.n_adds++];
    a.type = type;
    a.len = len;
    memcpy(a.record, record, len <= sizeof a.record ? len : sizeof a.record);
}

int trace_debug_on(int32_t level, int a, int b, int c) {
    if (st.n_debug_ons < dbl::kMaxCalls * 2) st.debug_ons[st.n_debug_ons++] = {level, a, b, c};
    if (st.errno_in_debug_on) errno = st.errno_in_debug_on;
    return st.debug_on;
}

void trace_debug_print(int dest, const char *module, int flags, const char *fmt, ...) {
    if (module == nullptr || memchr(module, '\0', TRACE_MODULE_NAME_LEN) == nullptr)
        dbl::violation("trace_debug_print: module name not terminated");
    /* Formatted even when the record is full, so that every argument is read. */
    static dbl::DebugPrint spare;
    dbl::DebugPrint &p = st.n_prints < dbl::kMaxCalls ? st.prints[st.n_prints++] : spare;
    p.dest = dest;
    p.module = module;
    p.flags = flags;
    dbl::copy_text(p.fmt, sizeof p.fmt, fmt);
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(p.text, sizeof p.text, fmt, ap);
    va_end(ap);
}

/* ---- result texts ---- */

const char *result_text(int32_t code) {
    if (st.n_result_text < 4) st.result_text_codes[st.n_result_text++] = code;
    return st.result_text;
}

}  // extern "C"
