/*
 * The decision rules below follow libwrap's hosts_access as Debian builds it
 * (language extensions on, IPv6 on): tables read line by line, the first
 * rule whose daemon list and client list both match decides, hosts.allow
 * before hosts.deny, no match at all allows. Where that logic depends on
 * anything but the text of the two files and the call's strings, or where a
 * line is one libwrap would complain about (it logs, so the call must be
 * made), the answer is unsure and the real call decides.
 */
#include "wrap_cache.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <vector>

namespace bootvar_agent {

namespace {

enum class Tri { no, yes, unsure };

/* libwrap's list separators. */
constexpr char kSep[] = ", \t\r\n";
/* libwrap reads a line into 2048 bytes; longer ones it refuses. */
constexpr size_t kMaxLine = 2000;
/* Access files larger than this are left to libwrap. */
constexpr off_t kMaxFile = 64 * 1024;
/* A file changed this recently may change again within the same timestamp
 * tick without its identity changing: not trusted beyond one use. */
constexpr long kSettleS = 1;

bool eq(const std::string &a, const char *b) { return strcasecmp(a.c_str(), b) == 0; }

/* A dotted quad in its plain form (no leading zeros, each part <= 255), the
 * only address form the cache decides for. */
bool parse_quad(const char *s, uint32_t &out) {
    uint32_t v = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (*s != '.') return false;
            ++s;
        }
        if (*s < '0' || *s > '9') return false;
        if (*s == '0' && s[1] >= '0' && s[1] <= '9') return false;
        uint32_t n = 0;
        int digits = 0;
        while (*s >= '0' && *s <= '9') {
            if (++digits > 3) return false;
            n = n * 10 + static_cast<uint32_t>(*s - '0');
            ++s;
        }
        if (n > 255) return false;
        v = (v << 8) | n;
    }
    if (*s != '\0') return false;
    out = v;
    return true;
}

std::vector<std::string> tokens(const std::string &list) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < list.size()) {
        i = list.find_first_not_of(kSep, i);
        if (i == std::string::npos) break;
        size_t j = list.find_first_of(kSep, i);
        if (j == std::string::npos) j = list.size();
        out.emplace_back(list, i, j - i);
        i = j;
    }
    return out;
}

/* A daemon-list token against the daemon name. */
Tri daemon_token(const std::string &t, const char *daemon) {
    if (t.find('@') != std::string::npos) return Tri::unsure; /* daemon@host */
    char c = t[0];
    if ((c >= '0' && c <= '9') || c == '+' || c == '-') return Tri::unsure; /* maybe a port */
    if (t.find_first_of("*?[]") != std::string::npos) return Tri::unsure;
    if (c == '.' || t.back() == '.') return Tri::unsure;
    if (eq(t, "ALL")) return Tri::yes;
    if (eq(t, "KNOWN")) return Tri::unsure;
    return eq(t, daemon) ? Tri::yes : Tri::no;
}

/* libwrap's string_match for a token without wildcards or brackets. */
bool string_match(const std::string &t, const char *s) {
    size_t sl = strlen(s);
    if (t[0] == '.') return sl > t.size() && strcasecmp(t.c_str(), s + (sl - t.size())) == 0;
    if (eq(t, "ALL")) return true;
    if (eq(t, "KNOWN")) return strcasecmp(s, "unknown") != 0;
    if (t.back() == '.') return strncasecmp(t.c_str(), s, t.size()) == 0;
    return strcasecmp(t.c_str(), s) == 0;
}

bool not_inaddr(const std::string &t) {
    return t.find_first_not_of("01234567890./") != std::string::npos;
}

/* A client-list token against a client whose name is "unknown" and whose
 * address is addr (a plain dotted quad, value a). */
Tri client_token(const std::string &t, const char *addr, uint32_t a) {
    if (t.find('@') != std::string::npos) return Tri::unsure; /* user@host, @netgroup */
    if (t[0] == '/') return Tri::unsure;                      /* patterns from a file */
    if (t.find_first_of("*?[]") != std::string::npos) return Tri::unsure;
    /* KNOWN wants address and name known, LOCAL a known name: never here. */
    if (eq(t, "KNOWN") || eq(t, "LOCAL")) return Tri::no;
    size_t slash = t.find('/');
    if (slash != std::string::npos) {
        std::string net_s = t.substr(0, slash), mask_s = t.substr(slash + 1);
        uint32_t net, mask;
        if (!parse_quad(net_s.c_str(), net) || net == 0xFFFFFFFFu) return Tri::unsure;
        if (parse_quad(mask_s.c_str(), mask)) {
            if (mask == 0xFFFFFFFFu) return Tri::unsure; /* libwrap reads that as an error */
        } else {
            if (mask_s.empty() || mask_s.size() > 2 ||
                mask_s.find_first_not_of("0123456789") != std::string::npos)
                return Tri::unsure;
            int bits = atoi(mask_s.c_str());
            if (bits < 1 || bits > 32) return Tri::unsure;
            mask = bits == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> bits);
        }
        return (a & mask) == net ? Tri::yes : Tri::no;
    }
    if (string_match(t, addr)) return Tri::yes;
    return not_inaddr(t) && string_match(t, "unknown") ? Tri::yes : Tri::no;
}

/* libwrap's list_match: the first matching token decides, unless a later
 * EXCEPT list matches too. */
template <typename Match>
Tri list_match(const std::vector<std::string> &toks, size_t from, Match match) {
    for (size_t i = from; i < toks.size(); ++i) {
        if (eq(toks[i], "EXCEPT")) return Tri::no;
        Tri m = match(toks[i]);
        if (m == Tri::unsure) return Tri::unsure;
        if (m == Tri::yes) {
            size_t j = i + 1;
            while (j < toks.size() && !eq(toks[j], "EXCEPT")) ++j;
            if (j == toks.size()) return Tri::yes;
            Tri rest = list_match(toks, j + 1, match);
            if (rest == Tri::unsure) return Tri::unsure;
            return rest == Tri::yes ? Tri::no : Tri::yes;
        }
    }
    return Tri::no;
}

/* One table: no match, a decision, or unsure. */
enum class TableResult { no_match, allow, deny, unsure };

TableResult table_match(const WrapTable &t, bool is_allow, const char *daemon, const char *addr,
                        uint32_t a) {
    if (!t.present) return TableResult::no_match;
    const std::string &s = t.text;
    if (s.find('\0') != std::string::npos) return TableResult::unsure;
    size_t pos = 0;
    while (pos < s.size()) {
        size_t nl = s.find('\n', pos);
        if (nl == std::string::npos) return TableResult::unsure; /* libwrap: missing newline */
        std::string line = s.substr(pos, nl - pos);
        pos = nl + 1;
        if (line.size() >= kMaxLine) return TableResult::unsure;
        if (!line.empty() && line.back() == '\\') return TableResult::unsure; /* continued */
        if (!line.empty() && line[0] == '#') continue;
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        if (line.find_first_of("[]") != std::string::npos) return TableResult::unsure;
        size_t c1 = line.find(':');
        if (c1 == std::string::npos) return TableResult::unsure; /* libwrap logs a warning */
        size_t c2 = line.find(':', c1 + 1);
        std::string daemons = line.substr(0, c1);
        std::string clients = line.substr(c1 + 1, c2 == std::string::npos ? std::string::npos
                                                                          : c2 - c1 - 1);

        Tri d = list_match(tokens(daemons), 0,
                           [&](const std::string &tok) { return daemon_token(tok, daemon); });
        if (d == Tri::unsure) return TableResult::unsure;
        if (d == Tri::no) continue;
        Tri c = list_match(tokens(clients), 0,
                           [&](const std::string &tok) { return client_token(tok, addr, a); });
        if (c == Tri::unsure) return TableResult::unsure;
        if (c == Tri::no) continue;

        if (c2 == std::string::npos) return is_allow ? TableResult::allow : TableResult::deny;
        /* Options: only a lone allow or deny is without effects of its own. */
        std::string opt = line.substr(c2 + 1);
        size_t b = opt.find_first_not_of(" \t\r");
        size_t e = opt.find_last_not_of(" \t\r");
        opt = b == std::string::npos ? std::string() : opt.substr(b, e - b + 1);
        if (eq(opt, "allow")) return TableResult::allow;
        if (eq(opt, "deny")) return TableResult::deny;
        return TableResult::unsure;
    }
    return TableResult::no_match;
}

bool daemon_ok(const char *d) {
    size_t n = strnlen(d, 64);
    if (n == 0 || n >= 64) return false;
    for (size_t i = 0; i < n; ++i) {
        char c = d[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_'))
            return false;
    }
    return true;
}

}  // namespace

WrapVerdict wrap_evaluate(const WrapTable &allow, const WrapTable &deny, const char *daemon,
                          const char *addr) {
    uint32_t a;
    if (!daemon_ok(daemon) || strnlen(addr, 16) >= 16 || !parse_quad(addr, a))
        return WrapVerdict::unsure;
    for (int i = 0; i < 2; ++i) {
        switch (table_match(i == 0 ? allow : deny, i == 0, daemon, addr, a)) {
        case TableResult::allow: return WrapVerdict::allow;
        case TableResult::deny: return WrapVerdict::deny;
        case TableResult::unsure: return WrapVerdict::unsure;
        case TableResult::no_match: break;
        }
    }
    return WrapVerdict::allow;
}

bool WrapCache::FileId::operator==(const FileId &o) const {
    if (present != o.present) return false;
    if (!present) return true;
    return dev == o.dev && ino == o.ino && size == o.size && mtime_s == o.mtime_s &&
           mtime_ns == o.mtime_ns && ctime_s == o.ctime_s && ctime_ns == o.ctime_ns;
}

WrapCache::WrapCache() { pthread_mutex_init(&lock_, nullptr); }
WrapCache::~WrapCache() { pthread_mutex_destroy(&lock_); }

namespace {
void fill_id(const struct stat &st, bool &present, dev_t &dev, ino_t &ino, off_t &size, long &ms,
             long &mns, long &cs, long &cns) {
    present = true;
    dev = st.st_dev;
    ino = st.st_ino;
    size = st.st_size;
    ms = static_cast<long>(st.st_mtim.tv_sec);
    mns = st.st_mtim.tv_nsec;
    cs = static_cast<long>(st.st_ctim.tv_sec);
    cns = st.st_ctim.tv_nsec;
}
}  // namespace

/* The file's identity; an absent file (ENOENT, as libwrap counts it) is one
 * too. false for anything else that is not a regular file. */
bool WrapCache::identify(const char *path, FileId &id) {
    memset(&id, 0, sizeof id);
    struct stat st;
    if (stat(path, &st) != 0) {
        if (errno == ENOENT) return true;
        return false;
    }
    if (!S_ISREG(st.st_mode)) return false;
    fill_id(st, id.present, id.dev, id.ino, id.size, id.mtime_s, id.mtime_ns, id.ctime_s,
            id.ctime_ns);
    return true;
}

/* Reads the file whose identity was just taken; false unless it is still
 * that file, a regular one of root's or this user's that nobody else may
 * write, small enough, and read whole without changing meanwhile. */
bool WrapCache::read_table(const char *path, const FileId &expect, WrapTable &t) {
    t.present = false;
    t.text.clear();
    if (!expect.present) return true;
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    bool ok = false;
    struct stat st;
    FileId now;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_uid == 0 || st.st_uid == geteuid()) &&
        (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && st.st_size <= kMaxFile) {
        memset(&now, 0, sizeof now);
        fill_id(st, now.present, now.dev, now.ino, now.size, now.mtime_s, now.mtime_ns, now.ctime_s,
                now.ctime_ns);
        if (now == expect) {
            size_t want = static_cast<size_t>(st.st_size);
            t.text.resize(want + 1);
            size_t got = 0;
            for (;;) {
                ssize_t r = read(fd, &t.text[got], want + 1 - got);
                if (r < 0 && errno == EINTR) continue;
                if (r <= 0) {
                    ok = r == 0;
                    break;
                }
                got += static_cast<size_t>(r);
                if (got > want) break; /* grew while read */
            }
            t.text.resize(got);
            ok = ok && got == want && fstat(fd, &st) == 0;
            if (ok) {
                fill_id(st, now.present, now.dev, now.ino, now.size, now.mtime_s, now.mtime_ns,
                        now.ctime_s, now.ctime_ns);
                ok = now == expect;
            }
        }
    }
    close(fd);
    t.present = ok;
    return ok;
}

bool WrapCache::refresh(const char *allow_path, const char *deny_path) {
    valid_ = keep_ = false;
    used_ = next_ = 0;
    struct timespec before;
    clock_gettime(CLOCK_REALTIME, &before);
    FileId a, d;
    if (!identify(allow_path, a) || !identify(deny_path, d)) return false;
    if (!read_table(allow_path, a, allow_) || !read_table(deny_path, d, deny_)) return false;
    allow_path_ = allow_path;
    deny_path_ = deny_path;
    allow_id_ = a;
    deny_id_ = d;
    valid_ = true;
    /* Settled: both timestamps at least kSettleS before this read began. */
    auto recent = [&](long s, long ns) {
        long limit = static_cast<long>(before.tv_sec) - kSettleS;
        return s > limit || (s == limit && ns > before.tv_nsec);
    };
    keep_ = true;
    for (const FileId *id : {&a, &d})
        if (id->present && (recent(id->mtime_s, id->mtime_ns) || recent(id->ctime_s, id->ctime_ns)))
            keep_ = false;
    return true;
}

int WrapCache::answer(WrapVerdict v, Source s) {
    last_ = s;
    return v == WrapVerdict::allow ? 1 : 0;
}

int WrapCache::check(const char *allow_path, const char *deny_path, char *daemon, char *name,
                     char *addr, char *user, RealFn real) {
    if (!real) return 0;
    /* Only the shape of call Net-SNMP makes: no client name, no user. */
    if (!allow_path || !deny_path || !daemon || !name || !addr || !user ||
        strcmp(name, "unknown") != 0 || strcmp(user, "unknown") != 0 || !daemon_ok(daemon) ||
        strnlen(addr, 16) >= 16) {
        last_ = Source::real;
        return real(daemon, name, addr, user);
    }
    pthread_mutex_lock(&lock_);
    int rc;
    FileId a, d;
    bool same = valid_ && keep_ && allow_path_ == allow_path && deny_path_ == deny_path &&
                identify(allow_path, a) && identify(deny_path, d) && a == allow_id_ &&
                d == deny_id_;
    if (same) {
        for (int i = 0; i < used_; ++i) {
            const Entry &e = entries_[i];
            if (strcmp(e.daemon, daemon) == 0 && strcmp(e.addr, addr) == 0) {
                rc = answer(e.verdict, Source::cached);
                pthread_mutex_unlock(&lock_);
                return rc;
            }
        }
    } else if (!refresh(allow_path, deny_path)) {
        last_ = Source::real;
        rc = real(daemon, name, addr, user);
        pthread_mutex_unlock(&lock_);
        return rc;
    }
    WrapVerdict v = wrap_evaluate(allow_, deny_, daemon, addr);
    if (v == WrapVerdict::unsure) {
        last_ = Source::real;
        rc = real(daemon, name, addr, user);
    } else {
        if (keep_) {
            Entry *e;
            if (used_ < kEntries) {
                e = &entries_[used_++];
            } else {
                e = &entries_[next_]; /* full: replace the oldest */
                next_ = (next_ + 1) % kEntries;
            }
            /* Both fit: daemon_ok and the length check above bound them. */
            memcpy(e->daemon, daemon, strlen(daemon) + 1);
            memcpy(e->addr, addr, strlen(addr) + 1);
            e->verdict = v;
        }
        rc = answer(v, Source::evaluated);
    }
    pthread_mutex_unlock(&lock_);
    return rc;
}

}  // namespace bootvar_agent
