/*
 * The environment settings that are numbers, levels, switches or name an
 * account, each with what it allows and its default, in one table; every
 * program and library reads them through the parsers below, so a value is
 * taken or refused alike everywhere. Each program checks, before it
 * starts, every setting it (or a library it runs) reads, and refuses to
 * start on a bad one with the line check() writes: the setting, the value
 * and what is allowed. A library in a host that did not check (the module
 * in snmpd) keeps the default and says so in one line (or_default()).
 *
 * Numbers are plain decimal: digits only, no sign, blank, base prefix or
 * exponent; a level may start with a minus sign. A switch is 0 or 1.
 * Unset or empty is the default. An account is a name the system knows or
 * a number below 2^32 - 1.
 */
#ifndef BOOTVAR_SETTINGS_H
#define BOOTVAR_SETTINGS_H

#include <grp.h>
#include <pwd.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include "spin_rule.h"

namespace bvsettings {

/* Who reads a setting (a bit each). */
enum Reader : unsigned {
    kService = 1u, /* bootvard */
    kAgent = 2u,   /* bootvar-agent, with the module's libraries */
    kCli = 4u,     /* bootvarctl */
};

/* number: unsigned, within 32 bits; level: signed, within 32 bits; flag:
 * 0 (off) or 1 (on). */
enum class Kind { number, level, flag, group, user };

struct Setting {
    const char *name;
    Kind kind;
    int64_t min, max, def; /* numbers, levels and switches only */
    unsigned readers;
};

enum Id {
    SPIN_US,
    MAX_CLIENTS,
    MAX_CLIENTS_PER_USER,
    FRAME_TIMEOUT_MS,
    HISTORY_KEEP,
    STATE_GROUP,
    SERVICE_USER,
    TRACE_HISTORY_LEVEL,
    TRACE_DEBUG_LEVEL,
    TRACE_MAX_BYTES,
    WRAP_CACHE,
    kCount
};

/* The platform libraries (the message-service client's spin and its log,
 * the directory checks) run in all three programs; the trace facility
 * writes only in the agent (the module's traces). */
constexpr unsigned kAll = kService | kAgent | kCli;

constexpr int64_t kLevelMin = INT32_MIN, kLevelMax = INT32_MAX;

constexpr Setting kTable[kCount] = {
    {"BOOTVAR_SPIN_US", Kind::number, 0, spinrule::kMaxBudgetUs, spinrule::kDefaultBudgetUs, kAll},
    {"BOOTVAR_MAX_CLIENTS", Kind::number, 1, 1000, 64, kService},
    {"BOOTVAR_MAX_CLIENTS_PER_USER", Kind::number, 1, 1000, 16, kService},
    {"BOOTVAR_FRAME_TIMEOUT_MS", Kind::number, 10, 600000, 2000, kService},
    {"BOOTVAR_HISTORY_KEEP", Kind::number, 1, 100000000, 10000, kService},
    {"BOOTVAR_STATE_GROUP", Kind::group, 0, 0, 0, kAll},
    {"BOOTVAR_SERVICE_USER", Kind::user, 0, 0, 0, kAll},
    /* Records of level <= N are kept: 100 keeps the module's refusals, not
     * its routine traces at 101. */
    {"BOOTVAR_TRACE_HISTORY_LEVEL", Kind::level, kLevelMin, kLevelMax, 100, kAgent},
    /* Debug lines of level <= N; 0 none; from 102 on also the spin log. */
    {"BOOTVAR_TRACE_DEBUG_LEVEL", Kind::level, kLevelMin, kLevelMax, 0, kAll},
    /* The history file's cap: two generations of at most 1 GiB each. */
    {"BOOTVAR_TRACE_MAX_BYTES", Kind::number, 1, 1024 * 1024 * 1024, 1024 * 1024, kAgent},
    /* The agent's TCP-wrappers cache; 0 asks libwrap for every packet. */
    {"BOOTVAR_WRAP_CACHE", Kind::flag, 0, 1, 1, kAgent},
};

/* Every row has its name, its default in its range, and a range its
 * readers' types hold (uint32_t for numbers and switches, int32_t for
 * levels). */
constexpr bool rows_sound() {
    for (const Setting &s : kTable) {
        if (!s.name) return false;
        if (s.kind == Kind::group || s.kind == Kind::user) continue;
        const int64_t lo = s.kind == Kind::level ? kLevelMin : 0;
        const int64_t hi = s.kind == Kind::level  ? kLevelMax
                           : s.kind == Kind::flag ? 1
                                                  : int64_t{UINT32_MAX};
        if (s.min < lo || s.max > hi || s.def < s.min || s.def > s.max) return false;
    }
    return true;
}
static_assert(rows_sound(), "every row named, its default in its range, its range in its type");

/* Longest value a message quotes. */
constexpr int kQuoteMax = 200;

namespace detail {

inline const char *value_of(const Setting &s) {
    const char *v = getenv(s.name);
    return v && *v ? v : nullptr;
}

/* Digits only, at most max; no overflow on the way. */
inline bool decimal(const char *v, uint64_t max, uint64_t *out) {
    uint64_t n = 0;
    if (!*v) return false;
    for (const char *c = v; *c; ++c) {
        if (*c < '0' || *c > '9') return false;
        n = n * 10 + static_cast<uint64_t>(*c - '0');
        if (n > max) return false;
    }
    *out = n;
    return true;
}

/* The one parser of numbers, levels and switches: digits, after a minus
 * sign only for a level, from min to max. */
inline bool parse(const Setting &s, const char *v, int64_t *out) {
    const bool negative = s.kind == Kind::level && *v == '-';
    /* Past the widest range of any kind: refused whatever the row says. */
    uint64_t n = 0;
    if (!decimal(negative ? v + 1 : v, uint64_t{1} << 32, &n)) return false;
    const int64_t x = negative ? -static_cast<int64_t>(n) : static_cast<int64_t>(n);
    if (x < s.min || x > s.max) return false;
    *out = x;
    return true;
}

inline bool refuse(const Setting &s, const char *v, char *why, size_t cap) {
    if (!why || !cap) return false;
    switch (s.kind) {
    case Kind::number:
    case Kind::level:
        snprintf(why, cap, "%s=%.*s is not a number from %lld to %lld", s.name, kQuoteMax, v,
                 static_cast<long long>(s.min), static_cast<long long>(s.max));
        break;
    case Kind::flag:
        snprintf(why, cap, "%s=%.*s is not 0 (off) or 1 (on)", s.name, kQuoteMax, v);
        break;
    case Kind::group:
        snprintf(why, cap, "%s=%.*s is not a group of this system (a group name or gid)", s.name,
                 kQuoteMax, v);
        break;
    case Kind::user:
        snprintf(why, cap, "%s=%.*s is not a user of this system (a user name or uid)", s.name,
                 kQuoteMax, v);
        break;
    }
    return false;
}

/* An account by number: any whole number below 2^32 - 1 (the system may
 * not list it; a directory can still be owned by it). */
inline bool account_number(const char *v, uint32_t *id) {
    uint64_t n = 0;
    if (!decimal(v, 0xFFFFFFFEu, &n)) return false;
    *id = static_cast<uint32_t>(n);
    return true;
}

}  // namespace detail

/* A number, level or switch: true with *out (the default when unset or
 * empty); false with the refusal in why. */
inline bool value(const Setting &s, int64_t *out, char *why, size_t cap) {
    const char *v = detail::value_of(s);
    if (!v) {
        *out = s.def;
        return true;
    }
    return detail::parse(s, v, out) || detail::refuse(s, v, why, cap);
}

/* A number or switch setting (uint32_t holds its range: rows_sound). A
 * row of its own (not in the table) is for a setting only some builds
 * have. */
inline bool number(const Setting &s, uint32_t *out, char *why, size_t cap) {
    int64_t x = 0;
    if (!value(s, &x, why, cap)) return false;
    *out = static_cast<uint32_t>(x);
    return true;
}

inline bool number(Id id, uint32_t *out, char *why, size_t cap) {
    return number(kTable[id], out, why, cap);
}

/* A level setting (int32_t holds its range: rows_sound). */
inline bool level(Id id, int32_t *out, char *why, size_t cap) {
    int64_t x = 0;
    if (!value(kTable[id], &x, why, cap)) return false;
    *out = static_cast<int32_t>(x);
    return true;
}

/*
 * A setting as a library reads it in a host that may not have checked it
 * first (the module in snmpd, which this system cannot stop from
 * starting): the value, or on a bad one the default, and one line on
 * standard error, "who: the refusal; ignored, using the default N". The
 * caller reads each setting once per process, so the line comes once. No
 * heap: the line is built on the stack and written with write(2).
 */
inline int64_t or_default(Id id, const char *who) {
    const Setting &s = kTable[id];
    int64_t x = 0;
    char why[kQuoteMax + 160];
    if (value(s, &x, why, sizeof why)) return x;
    char line[sizeof why + 96];
    const int n = snprintf(line, sizeof line, "%s: %s; ignored, using the default %lld\n", who, why,
                           static_cast<long long>(s.def));
    if (n > 0) {
        const size_t len = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n)
                                                                : sizeof line - 1;
        line[len - 1] = '\n';
        const ssize_t w = write(STDERR_FILENO, line, len);
        (void)w;
    }
    return s.def;
}

namespace detail {
/* An account setting (a name, or a number below 2^32 - 1): 1 with *id, 0
 * when unset or empty, -1 with the refusal in why; a name goes through
 * lookup(name, &id). */
template <class Lookup>
inline int account(Id which, uint32_t *id, Lookup lookup, char *why, size_t cap) {
    const char *v = value_of(kTable[which]);
    if (!v) return 0;
    const bool ok = *v >= '0' && *v <= '9' ? account_number(v, id) : lookup(v, id);
    return ok ? 1 : (refuse(kTable[which], v, why, cap), -1);
}
}  // namespace detail

/* The gid BOOTVAR_STATE_GROUP names: 1 with *gid, 0 when unset or empty,
 * -1 with the refusal in why. */
inline int group(gid_t *gid, char *why, size_t cap) {
    uint32_t id = 0;
    const int r = detail::account(
        STATE_GROUP, &id,
        [](const char *name, uint32_t *out) {
            struct group gr, *res = nullptr;
            char buf[4096];
            if (getgrnam_r(name, &gr, buf, sizeof buf, &res) != 0 || !res) return false;
            *out = gr.gr_gid;
            return true;
        },
        why, cap);
    if (r == 1) *gid = static_cast<gid_t>(id);
    return r;
}

/* The uid BOOTVAR_SERVICE_USER names: 1 with *uid, 0 when unset or empty,
 * -1 with the refusal in why. */
inline int user(uid_t *uid, char *why, size_t cap) {
    uint32_t id = 0;
    const int r = detail::account(
        SERVICE_USER, &id,
        [](const char *name, uint32_t *out) {
            struct passwd pw, *res = nullptr;
            char buf[4096];
            if (getpwnam_r(name, &pw, buf, sizeof buf, &res) != 0 || !res) return false;
            *out = pw.pw_uid;
            return true;
        },
        why, cap);
    if (r == 1) *uid = static_cast<uid_t>(id);
    return r;
}

/* Every setting `reader` reads: true when all are good, else false with
 * the first bad one's refusal in why. */
inline bool check(unsigned reader, char *why, size_t cap) {
    for (unsigned i = 0; i < kCount; i++) {
        const Id id = static_cast<Id>(i);
        if (!(kTable[id].readers & reader)) continue;
        int64_t x;
        gid_t g;
        uid_t u;
        bool ok = true;
        switch (kTable[id].kind) {
        case Kind::number:
        case Kind::level:
        case Kind::flag: ok = value(kTable[id], &x, why, cap); break;
        case Kind::group: ok = group(&g, why, cap) >= 0; break;
        case Kind::user: ok = user(&u, why, cap) >= 0; break;
        }
        if (!ok) return false;
    }
    return true;
}

}  // namespace bvsettings

#endif
