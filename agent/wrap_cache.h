/*
 * A cache in front of libwrap's hosts_ctl for the agent's per-packet
 * TCP-wrappers check: the same decisions, without opening and reading
 * hosts.allow and hosts.deny for every packet.
 *
 * Net-SNMP asks hosts_ctl(daemon, "unknown", address, "unknown") for each
 * packet. For that shape of call, and for the rules whose outcome can be
 * worked out with certainty from the two files alone, the decision is
 * computed here once per (daemon, address) and kept until either file
 * changes (its device, inode, size, modification or change time). Anything
 * else is left to the real hosts_ctl, every time: rules with options other
 * than a lone allow or deny (spawn, twist, setenv, ... have effects that must
 * happen per packet), patterns that read other files or the network
 * (/file, @netgroup, user@host), wildcards, IPv6 and malformed lines, files
 * that cannot be read or are not root's (or this user's) regular files, and
 * files changed less than a second before they were read (their timestamp
 * could still match a later change's).
 */
#ifndef BOOTVAR_AGENT_WRAP_CACHE_H
#define BOOTVAR_AGENT_WRAP_CACHE_H

#include <pthread.h>
#include <sys/types.h>

#include <string>

namespace bootvar_agent {

enum class WrapVerdict { deny, allow, unsure };

/* One access-control file as read: absent, or its text. */
struct WrapTable {
    bool present = false;
    std::string text;
};

/*
 * The decision libwrap's hosts_access makes for hosts_ctl(daemon, "unknown",
 * addr, "unknown") over these two tables, or unsure where it cannot be known
 * here with certainty (then the real call must decide).
 */
WrapVerdict wrap_evaluate(const WrapTable &allow, const WrapTable &deny, const char *daemon,
                          const char *addr);

class WrapCache {
public:
    using RealFn = int (*)(char *, char *, char *, char *);
    /* Where the last check's answer came from. */
    enum class Source { cached, evaluated, real };

    WrapCache();
    ~WrapCache();
    WrapCache(const WrapCache &) = delete;
    WrapCache &operator=(const WrapCache &) = delete;

    /* hosts_ctl's answer (1 allow, 0 deny); real is called where the cache
     * cannot answer, and its answer returned unchanged. */
    int check(const char *allow_path, const char *deny_path, char *daemon, char *name, char *addr,
              char *user, RealFn real);
    Source last_source() const { return last_; }

private:
    struct FileId {
        bool present;
        dev_t dev;
        ino_t ino;
        off_t size;
        long mtime_s, mtime_ns, ctime_s, ctime_ns;
        bool operator==(const FileId &o) const;
    };
    struct Entry {
        char daemon[64];
        char addr[16];
        WrapVerdict verdict;
    };
    static constexpr int kEntries = 64;

    static bool identify(const char *path, FileId &id);
    static bool read_table(const char *path, const FileId &expect, WrapTable &t);
    bool refresh(const char *allow_path, const char *deny_path);
    int answer(WrapVerdict v, Source s);

    pthread_mutex_t lock_;
    bool valid_ = false; /* the tables below are the files' current contents */
    bool keep_ = false;  /* and may be trusted until the files' identity changes */
    std::string allow_path_, deny_path_;
    FileId allow_id_{}, deny_id_{};
    WrapTable allow_, deny_;
    Entry entries_[kEntries];
    int used_ = 0, next_ = 0;
    Source last_ = Source::real;
};

}  // namespace bootvar_agent

#endif
