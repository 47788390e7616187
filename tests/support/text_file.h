// Reading what a program under test wrote: a whole file, and its lines.
#ifndef BOOTVAR_TEST_TEXT_FILE_H
#define BOOTVAR_TEST_TEXT_FILE_H

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace bvtest {

// The file's bytes; empty when it cannot be read (the caller's checks of
// the content then fail with what it expected).
inline std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Lines without their '\n'; a last line without one is a line too.
inline std::vector<std::string> lines_of(const std::string &s) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < s.size()) {
        size_t nl = s.find('\n', at);
        if (nl == std::string::npos) nl = s.size();
        out.push_back(s.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

}  // namespace bvtest

#endif
