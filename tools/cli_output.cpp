/*
 * bootvarctl's output: errors for people or as JSON (report_error), and the
 * escapes that keep control bytes off a terminal and make JSON strings.
 */
#include "cli.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "msg_paths.h"
#include "platform/msg_service.h"
#include "platform/result_codes.h"

namespace cli {

int report_error(const Context &ctx, int exit, bool has_result, int32_t rc, const char *fmt, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (!ctx.json) {
        fprintf(stderr, "bootvarctl: %s\n", text);
        return exit;
    }
    std::string out = "{\"error\":" + json_string(text, sizeof text) +
                      ",\"exit\":" + std::to_string(exit);
    if (has_result) {
        char code[16];
        snprintf(code, sizeof code, "0x%08x", static_cast<uint32_t>(rc));
        out += std::string(",\"result\":\"") + code +
               "\",\"resultText\":" + json_string(result_text(rc), 256);
    } else {
        out += ",\"result\":null,\"resultText\":null";
    }
    fprintf(stderr, "%s}\n", out.c_str());
    return exit;
}

int usage_error(const Context &ctx, const char *fmt, const char *arg) {
    char text[768];
    snprintf(text, sizeof text, fmt, arg);
    report_error(ctx, kExitUsage, false, 0, "%s", text);
    if (!ctx.json) fputs(usage_text().c_str(), stderr);
    return kExitUsage;
}

namespace {

bool is_socket(const char *path, int *err) {
    struct stat st;
    *err = lstat(path, &st) == 0 ? 0 : errno;
    return *err == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

int service_error(const Context &ctx, const char *what, int32_t rc) {
    char path[512];
    int err = 0;
    // No socket where this user looked (root's ~/.local/state/bootvar) but
    // the packaged service's is there: name it rather than guess.
    if (rc == RESULT_MSG_UNREACHABLE && !ctx.socket_refused && ctx.packaged_socket &&
        msgframe::default_socket_path(path, sizeof path) &&
        strcmp(path, ctx.packaged_socket) != 0 && !is_socket(path, &err) && err == ENOENT &&
        is_socket(ctx.packaged_socket, &err))
        return report_error(ctx, kExitService, true, rc,
                            "%s: %s (0x%08x): no socket at %s; the packaged service listens at "
                            "%s: use --socket %s (or BOOTVAR_SOCKET)",
                            what, result_text(rc), static_cast<uint32_t>(rc), path,
                            ctx.packaged_socket, ctx.packaged_socket);
    if ((rc == RESULT_MSG_UNREACHABLE || rc == RESULT_MSG_DENIED) && !ctx.socket_refused &&
        msgframe::default_socket_path(path, sizeof path))
        return report_error(ctx, kExitService, true, rc,
                            "%s: %s (0x%08x); is bootvard running and may this user use %s?", what,
                            result_text(rc), static_cast<uint32_t>(rc), path);
    return report_error(ctx, kExitService, true, rc, "%s: %s (0x%08x)", what, result_text(rc),
                        static_cast<uint32_t>(rc));
}

namespace {

// The length of the well-formed UTF-8 sequence at s (1 to 4 bytes of the n
// there), its code point in *cp; 0 when the bytes there are not one: a
// stray continuation byte, an overlong form, a surrogate, past U+10FFFF, or
// cut short.
size_t utf8_sequence(const unsigned char *s, size_t n, uint32_t *cp) {
    struct Lead {
        unsigned char mask, bits;
        size_t len;
        uint32_t min;
    };
    static constexpr Lead kLeads[] = {{0x80, 0x00, 1, 0},
                                      {0xE0, 0xC0, 2, 0x80},
                                      {0xF0, 0xE0, 3, 0x800},
                                      {0xF8, 0xF0, 4, 0x10000}};
    for (const Lead &l : kLeads) {
        if ((s[0] & l.mask) != l.bits) continue;
        if (l.len > n) return 0;
        uint32_t v = s[0] & static_cast<unsigned char>(~l.mask);
        for (size_t i = 1; i < l.len; i++) {
            if ((s[i] & 0xC0) != 0x80) return 0;
            v = v << 6 | (s[i] & 0x3F);
        }
        if (v < l.min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
        *cp = v;
        return l.len;
    }
    return 0;
}

bool is_control(uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

void escape_bytes(std::string &out, const unsigned char *s, size_t n) {
    for (size_t i = 0; i < n; i++) {
        char b[8];
        snprintf(b, sizeof b, "\\x%02x", s[i]);
        out += b;
    }
}

}  // namespace

// A terminal acts on C0 and C1 controls (0x9b, or its UTF-8 form C2 9B, is
// CSI, as ESC [ is) and may take a byte of broken UTF-8 as one: each is
// written as \xNN, byte by byte; a backslash as two, so the escapes stay
// unambiguous.
std::string printable(const char *s, size_t cap) {
    const unsigned char *u = reinterpret_cast<const unsigned char *>(s);
    const size_t n = strnlen(s, cap);
    std::string out;
    for (size_t i = 0; i < n;) {
        uint32_t cp = 0;
        size_t len = utf8_sequence(u + i, n - i, &cp);
        if (len == 0)
            escape_bytes(out, u + i, len = 1);
        else if (is_control(cp))
            escape_bytes(out, u + i, len);
        else if (cp == '\\')
            out += "\\\\";
        else
            out.append(s + i, len);
        i += len;
    }
    return out;
}

std::string json_string(const char *s, size_t cap) {
    std::string out = "\"";
    for (size_t i = 0; i < cap && s[i]; i++) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c < 0x20 || c >= 0x7f) {
                // Bytes are not promised to be UTF-8: keep each one as a code point.
                char b[8];
                snprintf(b, sizeof b, "\\u%04x", c);
                out += b;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

std::string json_string(const std::string &s) { return json_string(s.c_str(), s.size()); }

namespace {

// A row's fields in the order `show` prints them and its JSON holds them:
// show's label, the JSON member, and each one's value. A new field of the
// row is one line here.
struct RowField {
    const char *label;
    const char *key;
    std::string (*text)(const Row &);
    std::string (*json)(const Row &);
};

std::string index_of(const Row &r) { return std::to_string(r.index); }
std::string revision_of(const Row &r) { return std::to_string(row_revision(r)); }
std::string yes_no(const Row &r) { return takes_kickstart(r) ? "yes" : "no"; }
std::string true_false(const Row &r) { return takes_kickstart(r) ? "true" : "false"; }
std::string system_text(const Row &r) { return printable(r.bootimage, sizeof r.bootimage); }
std::string system_json(const Row &r) { return json_string(r.bootimage, sizeof r.bootimage); }
std::string kickstart_text(const Row &r) {
    return takes_kickstart(r) ? printable(r.kickstart, sizeof r.kickstart) : "-";
}
std::string kickstart_json(const Row &r) { return json_string(r.kickstart, sizeof r.kickstart); }

const RowField kRowFields[] = {
    {"index", "index", index_of, index_of},
    {"takes kickstart", "takesKickstart", yes_no, true_false},
    {"revision", "revision", revision_of, revision_of},
    {"system images", "system", system_text, system_json},
    {"kickstart images", "kickstart", kickstart_text, kickstart_json},
};

}  // namespace

void print_row_text(const Row &r) {
    for (const RowField &f : kRowFields)
        printf("%-18s%s\n", (std::string(f.label) + ":").c_str(), f.text(r).c_str());
}

void print_row_json(const Row &r) {
    std::string out = "{";
    for (const RowField &f : kRowFields)
        out += (out.size() > 1 ? ",\"" : "\"") + std::string(f.key) + "\":" + f.json(r);
    printf("%s}", out.c_str());
}

// A list that import would read back as the same bytes: no tab (the field
// separator), no newline, and no carriage return at its end (import drops
// those).
const char *export_refusal(const char *list, bool last_field) {
    size_t n = strnlen(list, BOOTVAR_LIST_LEN);
    if (memchr(list, '\t', n)) return "a tab";
    if (memchr(list, '\n', n)) return "a newline";
    if (last_field && n > 0 && list[n - 1] == '\r') return "a carriage return at its end";
    return nullptr;
}

}  // namespace cli
