/*
 * result_text: a known text for every code of the platform's header, and a
 * text naming the value for any other code.
 */
#include "platform/result_codes.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>

namespace {

struct Known {
    int32_t code;
    const char *text;
};

// Inside braces, a constant above INT32_MAX would be a narrowing error, hence the casts to
// int32_t.
const Known kKnown[] = {
    {RESULT_OK, "success"},
    {static_cast<int32_t>(RESULT_BOOTVAR_INVALID_EP), "no such entity"},
    {static_cast<int32_t>(RESULT_MSG_UNREACHABLE), "message service unreachable"},
    {static_cast<int32_t>(RESULT_MSG_TIMEOUT), "message service timed out"},
    {static_cast<int32_t>(RESULT_MSG_DENIED), "message service refused this client"},
};

TEST(ResultText, KnownTexts) {
    for (const Known &k : kKnown) EXPECT_STREQ(result_text(k.code), k.text) << std::hex << k.code;
}

/* Every code the header defines has its own text: a code added to the
 * header without a text fails here. */
TEST(ResultText, EveryCodeOfTheHeaderHasADistinctText) {
    std::ifstream f(RESULT_CODES_HEADER);
    ASSERT_TRUE(f.good()) << RESULT_CODES_HEADER;
    // Group 1 is the name and group 2 the value. Only plain hex or decimal literals match, so a
    // define whose value is in parentheses, or that has no value, is skipped.
    std::regex def(R"(^\s*#\s*define\s+(RESULT_\w+)\s+(0x[0-9A-Fa-f]+|\d+)\b)");
    std::set<std::string> texts;
    int codes = 0;
    for (std::string line; std::getline(f, line);) {
        std::smatch m;
        if (!std::regex_search(line, m, def)) continue;
        ++codes;
        // Base 0 lets the prefix pick the radix. Parsing as unsigned and then casting keeps the
        // bit pattern: 0xFFFFFFFF becomes -1.
        int32_t code = static_cast<int32_t>(strtoul(m[2].str().c_str(), nullptr, 0));
        std::string text = result_text(code);
        SCOPED_TRACE(m[1].str());
        EXPECT_EQ(text.find("unknown"), std::string::npos);
        EXPECT_FALSE(text.empty());
        // insert reports false for a text already in the set, so two names defined with the same
        // value fail here too.
        EXPECT_TRUE(texts.insert(text).second) << "text shared with another code: " << text;
    }
    // Without this, a pattern that matched nothing would let the test pass with no code checked.
    EXPECT_GT(codes, 0) << "the header was read";
}

struct Unknown {
    int32_t code;
    const char *text;
};

// The value is expected as eight zero-padded hex digits of its 32-bit pattern, so -1 reads
// 0xffffffff.
const Unknown kUnknown[] = {
    {1, "unknown result code 0x00000001"},
    {-1, "unknown result code 0xffffffff"},
    {static_cast<int32_t>(0x40459999), "unknown result code 0x40459999"},
    {INT32_MIN, "unknown result code 0x80000000"},
};

TEST(ResultText, UnknownCodesNameTheirValue) {
    for (const Unknown &u : kUnknown) EXPECT_STREQ(result_text(u.code), u.text);
}

// If the threads shared one text buffer, one could overwrite it between the other's call and its
// strcmp.
TEST(ResultText, UnknownTextsOfThreadsDoNotMix) {
    std::atomic<int> bad{0};
    auto run = [&bad](int32_t code, const char *want) {
        for (int i = 0; i < 20000; ++i)
            if (strcmp(result_text(code), want) != 0) ++bad;
    };
    std::thread a(run, 0x11111111, "unknown result code 0x11111111");
    std::thread b(run, 0x22222222, "unknown result code 0x22222222");
    // Both joins must come before bad is read, and before it goes out of scope, since the threads
    // hold a reference to it.
    a.join();
    b.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
