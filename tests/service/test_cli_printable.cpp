/*
 * bootvarctl's escape for the terminal (show, list, history): every control
 * character a terminal acts on, and every byte that is not part of
 * well-formed UTF-8, comes out as \xNN; all other text as it is.
 */
#include "cli.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One input and the exact text expected for it. A broken sequence is escaped byte by byte, so the
// two bytes c2 9b come out as eight characters, and a backslash is doubled so that typed text
// cannot pass for an escape.
struct Case {
    const char *what;
    std::string in;
    std::string out;
};

// clang-format off
const Case kCases[] = {
    {"plain text", "sys-1.bin;sys-2.bin", "sys-1.bin;sys-2.bin"},
    {"ESC", "\x1b[31mred", "\\x1b[31mred"},
    {"C0 controls", std::string("\x01\t\n\r\x1f", 5), "\\x01\\x09\\x0a\\x0d\\x1f"},
    {"DEL", "a\x7f" "b", "a\\x7fb"},
    {"raw C1 byte CSI", "\x9b" "31m", "\\x9b31m"},
    {"C1 CSI as UTF-8", "\xc2\x9b" "31m", "\\xc2\\x9b31m"},
    {"first and last C1 as UTF-8", "\xc2\x80\xc2\x9f", "\\xc2\\x80\\xc2\\x9f"},
    {"first character past C1", "\xc2\xa0", "\xc2\xa0"},
    {"two, three and four byte characters", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
     "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
    {"backslash", "a\\x1b", "a\\\\x1b"},
    {"stray continuation byte", "a\x80" "b", "a\\x80b"},
    {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
    {"overlong three byte", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
    {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
    {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
    {"lead byte F8", "\xf8\x88\x80\x80\x80", "\\xf8\\x88\\x80\\x80\\x80"},
    {"sequence cut by the end", "ok\xe2\x82", "ok\\xe2\\x82"},
    {"sequence cut by an ASCII byte", "\xe2\x82" "a", "\\xe2\\x82a"},
    {"lead byte before a control", "\xc2\x1b", "\\xc2\\x1b"},
};
// clang-format on

TEST(CliPrintable, EscapesEveryControlAndEveryBrokenByte) {
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(cli::printable(c.in.c_str(), c.in.size()), c.out);
    }
}

TEST(CliPrintable, EndsAtTheZeroByteOrTheField) {
    const char field[4] = {'a', '\xc3', '\xa9', 'z'}; /* no zero byte: the field ends it */
    EXPECT_EQ(cli::printable(field, sizeof field), "a\xc3\xa9z");
    EXPECT_EQ(cli::printable(field, 2), "a\\xc3") << "a character cut by the field's end";
    // The literal holds a, b, a zero and ESC, and the length of 4 covers them all. Getting ab back
    // shows that the zero byte ends the text before the length does.
    EXPECT_EQ(cli::printable("ab\0\x1b", 4), "ab");
}

TEST(CliPrintable, EveryByteAloneIsTextOrEscaped) {
    // Starts at 1 because a zero byte ends the text and would give an empty string.
    for (int b = 1; b < 256; b++) {
        char in[2] = {static_cast<char>(b), 0};
        std::string got = cli::printable(in, 1);
        // From 0x80 up a byte alone is never well-formed UTF-8, so the kept range stops at 0x7e;
        // the backslash lies inside it but is doubled. For example 0x41 stays A and 0x9b becomes
        // \x9b.
        bool kept = b >= 0x20 && b < 0x7f && b != '\\';
        EXPECT_EQ(got, kept ? std::string(in) : b == '\\' ? "\\\\" : [b] {
            char e[8];
            snprintf(e, sizeof e, "\\x%02x", b);
            return std::string(e);
        }()) << "byte " << b;
    }
}

}  // namespace
