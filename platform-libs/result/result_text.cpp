/*
 * Texts of the platform result codes. One constant table; a code that is not
 * in it gets a text naming its value, built in a per-thread buffer so that
 * two threads never see each other's text.
 */
#include "platform/result_codes.h"

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

// Maps a numeric result code to a text that can be shown to a person. The exported lookup scans a
// read-only table and falls back to a formatted text, so it returns a non-null string for every
// input. No lock is needed, because the only data written belongs to the calling thread.
#define PLAT_EXPORT __attribute__((visibility("default")))

namespace {

struct ResultText {
    int32_t code;
    const char *text;
};

// A code without a row here still works, but its text gives only the number. The casts are
// explicit because brace initialization rejects a constant that does not fit int32_t.
constexpr ResultText kTexts[] = {
    {RESULT_OK, "success"},
    {static_cast<int32_t>(RESULT_BOOTVAR_INVALID_TYPE),
     "boot variable type not taken by this entity"},
    {static_cast<int32_t>(RESULT_BOOTVAR_INVALID_EP), "no such entity"},
    {static_cast<int32_t>(RESULT_BOOTVAR_BAD_REQUEST), "malformed boot variable request"},
    {static_cast<int32_t>(RESULT_BOOTVAR_STORE_FAILED), "boot variable store failed"},
    {static_cast<int32_t>(RESULT_BOOTVAR_NO_MORE_ROWS), "no more processor rows"},
    {static_cast<int32_t>(RESULT_BOOTVAR_ROW_EXISTS), "entity already exists"},
    {static_cast<int32_t>(RESULT_BOOTVAR_BAD_OPCODE),
     "opcode not served by the boot variable service"},
    {static_cast<int32_t>(RESULT_BOOTVAR_KICKSTART_SEMICOLON),
     "a kickstart image list must not contain ';' (one kickstart image at a time)"},
    {static_cast<int32_t>(RESULT_BOOTVAR_IMPORT_REFUSED),
     "import refused: none under way on this connection, a row given twice, too many rows or a row "
     "count that differs"},
    {static_cast<int32_t>(RESULT_BOOTVAR_RESTORE_STALE),
     "restore not applied: the list has changed since"},
    {static_cast<int32_t>(RESULT_BOOTVAR_IMPORT_USER_FULL),
     "import refused: this user's imports under way hold as many rows as one user may"},
    {static_cast<int32_t>(RESULT_BOOTVAR_IMPORT_SHARED_FULL),
     "import refused: imports of other users hold every row the service keeps for users other "
     "than root and its own"},
    {static_cast<int32_t>(RESULT_MSG_UNREACHABLE), "message service unreachable"},
    {static_cast<int32_t>(RESULT_MSG_TIMEOUT), "message service timed out"},
    {static_cast<int32_t>(RESULT_MSG_PROTOCOL), "message service protocol error"},
    {static_cast<int32_t>(RESULT_MSG_TOO_LARGE), "message too large"},
    {static_cast<int32_t>(RESULT_MSG_NO_MEMORY), "out of memory for the reply"},
    {static_cast<int32_t>(RESULT_MSG_DENIED), "message service refused this client"},
    {static_cast<int32_t>(RESULT_MSG_BAD_ARGUMENT), "bad argument to the message service"},
};

// The longest text is 22 characters of prefix, 8 hex digits and the zero byte, 31 bytes in all.
thread_local char t_unknown[40];

}  // namespace

// The caller must not free the result. A table text lasts as long as the library stays loaded; an
// unknown-code text lasts only until this thread's next unknown code, or its end.
PLAT_EXPORT const char *result_text(int32_t code) {
    // The first match wins, so a second row with the same code would never be reached.
    for (const ResultText &t : kTexts)
        if (t.code == code) return t.text;
    // %x takes an unsigned value: -1 prints as 0xffffffff.
    snprintf(t_unknown, sizeof t_unknown, "unknown result code 0x%08x",
             static_cast<uint32_t>(code));
    return t_unknown;
}
