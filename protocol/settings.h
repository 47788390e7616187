/*
 * The environment settings that are numbers or name an account, each with
 * what it allows, in one table; every program and library reads them
 * through the parsers below, so a value is taken or refused alike
 * everywhere. Each program checks, before it starts, every setting it (or a
 * library it runs) reads, and refuses to start on a bad one with the line
 * check() writes: the setting, the value and what is allowed.
 *
 * Numbers are plain decimal: digits only, no sign, blank, base prefix or
 * exponent. Unset or empty is the default. An account is a name the system
 * knows or a number below 2^32 - 1.
 */
#ifndef BOOTVAR_SETTINGS_H
#define BOOTVAR_SETTINGS_H

#include <grp.h>
#include <pwd.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/types.h>

#include "spin_rule.h"

namespace bvsettings {

/* Who reads a setting (a bit each). */
enum Reader : unsigned {
    kService = 1u, /* bootvard */
    kAgent = 2u,   /* bootvar-agent, with the module's libraries */
    kCli = 4u,     /* bootvarctl */
};

enum class Kind { number, group, user };

struct Setting {
    const char *name;
    Kind kind;
    uint32_t min, max, def; /* numbers only */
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
    kCount
};

/* The platform libraries (the message-service client's spin, the
 * directory checks) run in all three programs. */
constexpr unsigned kAll = kService | kAgent | kCli;

constexpr Setting kTable[kCount] = {
    {"BOOTVAR_SPIN_US", Kind::number, 0, spinrule::kMaxBudgetUs, spinrule::kDefaultBudgetUs, kAll},
    {"BOOTVAR_MAX_CLIENTS", Kind::number, 1, 1000, 64, kService},
    {"BOOTVAR_MAX_CLIENTS_PER_USER", Kind::number, 1, 1000, 16, kService},
    {"BOOTVAR_FRAME_TIMEOUT_MS", Kind::number, 10, 600000, 2000, kService},
    {"BOOTVAR_HISTORY_KEEP", Kind::number, 1, 100000000, 10000, kService},
    {"BOOTVAR_STATE_GROUP", Kind::group, 0, 0, 0, kAll},
    {"BOOTVAR_SERVICE_USER", Kind::user, 0, 0, 0, kAll},
};

/* A row left out would be zero: every row has its name. */
static_assert(kTable[kCount - 1].name != nullptr, "one row per setting");

/* Longest value a message quotes. */
constexpr int kQuoteMax = 200;

namespace detail {

inline const char *value_of(const Setting &s) {
    const char *v = getenv(s.name);
    return v && *v ? v : nullptr;
}

/* Digits only, at most max; no overflow on the way. */
inline bool decimal(const char *v, uint32_t max, uint32_t *out) {
    uint64_t n = 0;
    if (!*v) return false;
    for (const char *c = v; *c; ++c) {
        if (*c < '0' || *c > '9') return false;
        n = n * 10 + static_cast<uint64_t>(*c - '0');
        if (n > max) return false;
    }
    *out = static_cast<uint32_t>(n);
    return true;
}

inline bool refuse(const Setting &s, const char *v, char *why, size_t cap) {
    if (!why || !cap) return false;
    switch (s.kind) {
    case Kind::number:
        snprintf(why, cap, "%s=%.*s is not a number from %u to %u", s.name, kQuoteMax, v, s.min,
                 s.max);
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
inline bool account_number(const char *v, uint32_t *id) { return decimal(v, 0xFFFFFFFEu, id); }

}  // namespace detail

/* A number setting: true with *out (the default when unset or empty);
 * false with the refusal in why. A row of its own (not in the table) is for
 * a setting only some builds have. */
inline bool number(const Setting &s, uint32_t *out, char *why, size_t cap) {
    const char *v = detail::value_of(s);
    if (!v) {
        *out = s.def;
        return true;
    }
    uint32_t n = 0;
    if (!detail::decimal(v, s.max, &n) || n < s.min) return detail::refuse(s, v, why, cap);
    *out = n;
    return true;
}

inline bool number(Id id, uint32_t *out, char *why, size_t cap) {
    return number(kTable[id], out, why, cap);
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
        uint32_t n;
        gid_t g;
        uid_t u;
        bool ok = true;
        switch (kTable[id].kind) {
        case Kind::number: ok = number(id, &n, why, cap); break;
        case Kind::group: ok = group(&g, why, cap) >= 0; break;
        case Kind::user: ok = user(&u, why, cap) >= 0; break;
        }
        if (!ok) return false;
    }
    return true;
}

}  // namespace bvsettings

#endif
