/*
 * bootvarctl's input parsing: numbers and options of the command line and
 * the rows import reads.
 */
#include "cli.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

namespace cli {

bool parse_u32(const char *s, uint32_t min, uint32_t max, uint32_t *out) {
    // strtoull would skip leading blanks and take a sign, turning "-1" into a huge value, so the
    // first character must be a digit.
    if (!s || !*s || *s < '0' || *s > '9') return false;
    char *end = nullptr;
    // strtoull sets errno on overflow but never clears it, so an old error would refuse a good
    // number.
    errno = 0;
    unsigned long long v = strtoull(s, &end, 10);
    // The range is tested on the wide value, before narrowing: 4294967297 is refused rather than
    // becoming 1. On failure *out is untouched.
    if (errno || *end || v < min || v > max) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

bool parse_index(const char *s, uint32_t *out) { return parse_u32(s, 1, 0xFFFFFFFEu, out); }

// A repeated --limit is accepted and the last one wins; one with no value after it is refused.
bool parse_limit(int argc, char **argv, uint32_t *limit) {
    for (int i = 0; i < argc; i++) {
        if (strcmp(argv[i], "--limit") == 0 && i + 1 < argc) {
            if (!parse_u32(argv[++i], 1, 1000000, limit)) return false;
        } else if (strncmp(argv[i], "--limit=", 8) == 0) {
            if (!parse_u32(argv[i] + 8, 1, 1000000, limit)) return false;
        } else {
            return false;
        }
    }
    return true;
}

LineRead read_import_line(FILE *in, std::string &line, size_t *total) {
    line.clear();
    for (;;) {
        int c = getc_unlocked(in);
        if (c == EOF) {
            if (ferror(in)) return LineRead::error;
            // A last line without a newline still counts as a line; end comes only when nothing
            // was read.
            return line.empty() && feof(in) ? LineRead::end : LineRead::line;
        }
        // The total runs on across calls and counts newlines and dropped bytes too, so the caller
        // must not reset it between lines.
        if (++*total > kImportInputMax) return LineRead::over_budget;
        if (c == '\n') return LineRead::line;
        // Keeps one byte more than kImportLineMax and drops the rest, so an overlong line shows by
        // its size without filling memory.
        if (line.size() <= kImportLineMax) line += static_cast<char>(c);
    }
}

const char *parse_import_line(const std::string &s, ImportLine &l) {
    std::vector<std::string> f;
    size_t start = 0;
    for (;;) {
        size_t tab = s.find('\t', start);
        // Empty fields are kept: "7", a tab, "a" and a final tab make three fields, a row with an
        // empty kickstart list.
        f.push_back(s.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) break;
        start = tab + 1;
    }
    if (f.size() < 2 || f.size() > 3) return "needs INDEX<TAB>SYSTEM[<TAB>KICKSTART]";
    if (!parse_index(f[0].c_str(), &l.index)) return "index is not a number from 1 to 4294967294";
    if (f[1].size() > kMaxList || (f.size() == 3 && f[2].size() > kMaxList))
        return "an image list holds at most 255 bytes";
    if (f[1].find('\0') != std::string::npos ||
        (f.size() == 3 && f[2].find('\0') != std::string::npos))
        return "zero byte in a list";
    if (f.size() == 3 && f[2].find(';') != std::string::npos)
        return "a kickstart list must not contain ';' (one kickstart image at a time)";
    l.system = f[1];
    l.has_kickstart = f.size() == 3;
    if (l.has_kickstart) l.kickstart = f[2];
    return nullptr;
}

}  // namespace cli
