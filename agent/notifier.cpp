#include "notifier.h"

#include <assert.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>
#include <net-snmp/agent/agent_sysORTable.h>

#include "bootvar_codec.h"
#include "changelog_oids.h"
#include "changelog_table.h"
#include "msg_frame.h"
#include "msg_paths.h"
#include "state_dir_check.h"

namespace bootvar_agent {

namespace {

/* The settings, each with its bounds and default (written once, here). */
struct Setting {
    const char *name;
    unsigned long min, max, def;
    const char *help;
    unsigned long value;
};
Setting g_rate{"bootvarNotifyRate", 1, 1000, 10, "N (notifications a second, 1-1000)", 10};
Setting g_backlog{"bootvarNotifyBacklog",
                  0,
                  100000,
                  20,
                  "N (missed changes sent one by one after a restart, 0-100000)",
                  20};
bool g_enabled = true;

constexpr char kStateName[] = "bootvar-notify.state";
constexpr char kStateKey[] = "last-notified-id";
constexpr char kUser[] = "bootvar-agent";
constexpr uint32_t kWaitMs = 30000;   /* the service answers a wait after this at most */
constexpr unsigned kReplyGraceS = 15; /* ... and is given up this long after */
constexpr unsigned kReconnectS = 1;   /* between attempts to reach the service */
constexpr long kMilli = 1000;         /* a notification costs this many milli-tokens */

/* What the notifier knows. */
struct State {
    bool running = false;
    bool sysor = false;
    int fd = -1;
    uint32_t seq = 0;
    unsigned char in[MSG_REP_HEADER_LEN + MSG_MAX_PAYLOAD];
    size_t have = 0;
    unsigned int retry_alarm = 0; /* reconnect, or a reply overdue */
    bool known = false;           /* last is what the state file said (or the log's newest) */
    uint32_t last = 0;            /* the last id notified: what the state file holds */
    uint32_t cursor = 0;          /* the entries after this are asked for next */
    bool caught_up = false;       /* reached the log's newest since the start */
    bool probed = false;          /* the first wait (answered at once) came back */
    unsigned long backlog_left = 0;
    /* The changes to announce in the next summary. */
    uint32_t sum_count = 0, sum_first = 0, sum_last = 0;
    /* The rate: a bucket of milli-tokens, refilled at the rate a second. */
    long tokens = 0;
    struct timespec filled {};
    bool told_unreachable = false;
    bool state_failing = false; /* the last write of the state file failed (and was logged) */
    char state_path[PATH_MAX] = {};
} g;

void parse_count(Setting &s, char *line) {
    char *end = nullptr;
    errno = 0;
    unsigned long v = line ? strtoul(line, &end, 10) : 0;
    if (!line || end == line || errno || (*end && *end != '\n' && *end != ' ') || v < s.min ||
        v > s.max) {
        char msg[200];
        snprintf(msg, sizeof msg, "%s: \"%s\" is not a number from %lu to %lu; keeping %lu", s.name,
                 line ? line : "", s.min, s.max, s.value);
        config_perror(msg);
        return;
    }
    s.value = v;
}

void parse_rate(const char *, char *line) { parse_count(g_rate, line); }
void parse_backlog(const char *, char *line) { parse_count(g_backlog, line); }
void parse_enabled(const char *, char *line) {
    char word[8] = "";
    if (line) sscanf(line, "%7s", word);
    if (strcmp(word, "yes") == 0 || strcmp(word, "on") == 0)
        g_enabled = true;
    else if (strcmp(word, "no") == 0 || strcmp(word, "off") == 0)
        g_enabled = false;
    else
        config_perror("bootvarNotify: yes or no");
}
void reset_settings() {
    g_rate.value = g_rate.def;
    g_backlog.value = g_backlog.def;
    g_enabled = true;
}

/* The state file: "last-notified-id N\n" in Net-SNMP's persistent directory
 * (which the agent checked at its start). Read without following a link;
 * it must be a regular file of this user that no one else can write. */
bool read_state(uint32_t &last) {
    int fd = open(g.state_path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ELOOP) {
        snmp_log(LOG_ERR,
                 "bootvar-agent: ignoring %s: a symbolic link; notifying from the newest "
                 "change\n",
                 g.state_path);
        return false;
    }
    if (fd < 0) {
        if (errno != ENOENT)
            snmp_log(LOG_ERR,
                     "bootvar-agent: cannot read %s: %s; notifying from the newest change\n",
                     g.state_path, strerror(errno));
        return false;
    }
    struct stat st;
    char buf[64] = {};
    ssize_t n = -1;
    const char *bad = nullptr;
    if (fstat(fd, &st) != 0)
        bad = strerror(errno);
    else if (!S_ISREG(st.st_mode))
        bad = "not a regular file";
    else if (st.st_uid != geteuid())
        bad = "owned by another user";
    else if (st.st_mode & (S_IWGRP | S_IWOTH))
        bad = "writable by group or others";
    else if ((n = read(fd, buf, sizeof buf - 1)) < 0)
        bad = strerror(errno);
    close(fd);
    unsigned long v = 0;
    char key[24] = "", extra[2] = "";
    if (!bad && (sscanf(buf, "%23s %lu %1s", key, &v, extra) != 2 || strcmp(key, kStateKey) != 0 ||
                 v > UINT32_MAX))
        bad = "does not hold \"last-notified-id N\"";
    if (bad) {
        snmp_log(LOG_ERR, "bootvar-agent: ignoring %s: %s; notifying from the newest change\n",
                 g.state_path, bad);
        return false;
    }
    last = static_cast<uint32_t>(v);
    return true;
}

/* Written whole or not at all: a fresh temporary file (never one that was
 * there, so no link is followed), synced, renamed over the old one, and
 * the directory synced. */
void write_state(uint32_t last) {
    char tmp[PATH_MAX + 8];
    snprintf(tmp, sizeof tmp, "%s.tmp", g.state_path);
    unlink(tmp);
    int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    char line[48];
    int len = snprintf(line, sizeof line, "%s %u\n", kStateKey, last);
    bool ok = fd >= 0 && write(fd, line, static_cast<size_t>(len)) == len && fsync(fd) == 0;
    int err = errno;
    if (fd >= 0) close(fd);
    if (ok && rename(tmp, g.state_path) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        unlink(tmp);
        /* Once per episode: a full disk would otherwise log every notification. */
        if (!g.state_failing)
            snmp_log(LOG_ERR, "bootvar-agent: cannot write %s: %s; a restart may notify again\n",
                     g.state_path, strerror(err));
        g.state_failing = true;
        return;
    }
    if (g.state_failing) snmp_log(LOG_INFO, "bootvar-agent: %s written again\n", g.state_path);
    g.state_failing = false;
    char dir[PATH_MAX];
    if (msgframe::parent_dir(g.state_path, dir)) {
        int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd >= 0) {
            fsync(dfd);
            close(dfd);
        }
    }
}

long elapsed_ms(const struct timespec &a, const struct timespec &b) {
    return static_cast<long>(b.tv_sec - a.tv_sec) * 1000 + (b.tv_nsec - a.tv_nsec) / 1000000;
}

/* Refills the bucket; true (and one token taken) when a notification may go. */
bool take_token() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long cap = static_cast<long>(g_rate.value) * kMilli;
    long ms = elapsed_ms(g.filled, now);
    if (ms > 0) {
        g.tokens += ms * static_cast<long>(g_rate.value);
        if (g.tokens > cap || g.tokens < 0) g.tokens = cap;
        g.filled = now;
    }
    if (g.tokens < kMilli) return false;
    g.tokens -= kMilli;
    return true;
}

/* Milliseconds until a token is there. */
uint32_t ms_to_token() {
    long missing = kMilli - g.tokens;
    if (missing <= 0) return 1;
    return static_cast<uint32_t>(missing / static_cast<long>(g_rate.value) + 1);
}

void add_trap_oid(netsnmp_variable_list **vars, oid which) {
    static const oid kSnmpTrapOid[] = {1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0};
    oid value[kMibRootLen + 2];
    memcpy(value, kMibRoot, sizeof kMibRoot);
    value[kMibRootLen] = kNotificationsBranch;
    value[kMibRootLen + 1] = which;
    snmp_varlist_add_variable(vars, kSnmpTrapOid, sizeof kSnmpTrapOid / sizeof kSnmpTrapOid[0],
                              ASN_OBJECT_ID, value, sizeof value);
}

/* oeExtBootImageListChanged for one entry: its objects under the entry's
 * id, then the changed list itself under its row. */
void send_changed(const bootvarHistoryRecord &e) {
    static const oid kObjects[] = {COL_REG_INDEX, COL_LIST,   COL_NEW_VALUE,
                                   COL_OLD_VALUE, COL_ACTION, COL_USER};
    netsnmp_variable_list *vars = nullptr;
    add_trap_oid(&vars, kListChanged);
    for (oid col : kObjects) add_column(&vars, e, col);
    oid list[kMibRootLen + 5];
    memcpy(list, kMibRoot, sizeof kMibRoot);
    list[kMibRootLen] = kObjectsBranch;
    list[kMibRootLen + 1] = kConfigTable;
    list[kMibRootLen + 2] = 1;
    list[kMibRootLen + 3] = strcmp(e.list, "kickstart") == 0 ? kKickstartImageList
                                                             : kSysBootImageList;
    list[kMibRootLen + 4] = e.index;
    snmp_varlist_add_variable(&vars, list, kMibRootLen + 5, ASN_OCTET_STR, e.newValue,
                              strnlen(e.newValue, sizeof e.newValue));
    send_v2trap(vars);
    snmp_free_varbind(vars);
}

void send_summary() {
    netsnmp_variable_list *vars = nullptr;
    add_trap_oid(&vars, kChangesSummary);
    const struct {
        oid object;
        uint32_t value;
    } objects[] = {{kSkippedCount, g.sum_count}, {kFirstId, g.sum_first}, {kLastId, g.sum_last}};
    for (const auto &o : objects) {
        oid name[kMibRootLen + 4];
        memcpy(name, kMibRoot, sizeof kMibRoot);
        name[kMibRootLen] = kObjectsBranch;
        name[kMibRootLen + 1] = kNotificationObjects;
        name[kMibRootLen + 2] = o.object;
        name[kMibRootLen + 3] = 0;
        u_long v = o.value;
        snmp_varlist_add_variable(&vars, name, kMibRootLen + 4, ASN_UNSIGNED, &v, sizeof v);
    }
    send_v2trap(vars);
    snmp_free_varbind(vars);
    snmp_log(LOG_INFO, "bootvar-agent: %u change(s) %u to %u notified as one summary\n",
             g.sum_count, g.sum_first, g.sum_last);
    g.last = g.sum_last;
    g.sum_count = g.sum_first = g.sum_last = 0;
    write_state(g.last);
}

/* The changes from id to newest go into the summary, and the wait goes on
 * after newest: an import of thousands of rows is not read entry by entry. */
void summarise(uint32_t id, uint32_t newest) {
    if (!g.sum_count) g.sum_first = id;
    g.sum_count += newest - id + 1;
    g.sum_last = newest;
    g.cursor = newest;
}

/* One page of the log after the cursor. */
void take_page(const LogPage &page) {
    if (page.newest < g.cursor) {
        /* The log holds less than was notified: a store restored from an
         * older copy. Its newest is where the notifications go on from. */
        snmp_log(LOG_WARNING,
                 "bootvar-agent: the change log ends at id %u, below the %u already notified; "
                 "notifying from there\n",
                 page.newest, g.cursor);
        g.cursor = g.last = page.newest;
        g.sum_count = 0;
        write_state(g.last);
        return;
    }
    for (uint32_t i = 0; i < page.count; i++) {
        const bootvarHistoryRecord &e = page.recs[i];
        if (e.id <= g.cursor) continue;  // never twice
        const bool backlog_over = !g.caught_up && g.backlog_left == 0;
        if (g.sum_count && !backlog_over && take_token()) send_summary();
        if (backlog_over || g.sum_count || !take_token()) {
            summarise(e.id, page.newest);
            break;
        }
        send_changed(e);
        if (!g.caught_up) g.backlog_left--;
        g.cursor = g.last = e.id;
        write_state(g.last);
    }
    if (g.cursor >= page.newest) g.caught_up = true;
    if (g.sum_count && g.caught_up && take_token()) send_summary();
}

void close_connection() {
    if (g.fd >= 0) {
        unregister_readfd(g.fd);
        close(g.fd);
    }
    g.fd = -1;
    g.have = 0;
}

void clear_alarm() {
    if (g.retry_alarm) snmp_alarm_unregister(g.retry_alarm);
    g.retry_alarm = 0;
}

void reconnect_later();

void on_overdue(unsigned int, void *) {
    g.retry_alarm = 0;
    snmp_log(LOG_WARNING, "bootvar-agent: the service did not answer the change-log wait; "
                          "connecting again\n");
    close_connection();
    reconnect_later();
}

/* Sends the wait for the entries after the cursor (at once when there is
 * a summary to send and a token missing: the answer is the timer). */
bool send_wait() {
    /* The first wait after a start is answered at once, so that changes
     * made after the start are not counted as missed ones. */
    uint32_t wait_ms = g.known && g.probed ? kWaitMs : 0;
    if (g.sum_count && g.caught_up) {
        uint32_t t = ms_to_token();
        if (t < wait_ms) wait_ms = t;
    }
    unsigned char frame[MSG_REQ_HEADER_LEN + sizeof(bootvarHistoryWait)];
    msgframe::RequestHeader h{};
    h.seq = ++g.seq;
    h.opcode = RQX_OPC_BOOTVAR_HISTORY;
    h.req_type = BOOTVAR_REQ_HISTORY_WAIT;
    h.session = static_cast<uint32_t>(getpid());
    h.priority = 50;
    h.flags = MSG_FLAG_REPLY_WANTED;
    h.payload_len = sizeof(bootvarHistoryWait);
    msgframe::set_text(h.user, kUser);
    msgframe::encode_request(h, msgframe::span(frame));
    msgframe::encode_history_wait(bootvarHistoryWait{g.cursor, 0, wait_ms},
                                  msgframe::ByteSpan{frame + MSG_REQ_HEADER_LEN,
                                                     sizeof(bootvarHistoryWait)});
    ssize_t n = send(g.fd, frame, sizeof frame, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n != static_cast<ssize_t>(sizeof frame)) return false;
    clear_alarm();
    g.retry_alarm = snmp_alarm_register(wait_ms / 1000 + kReplyGraceS, 0, on_overdue, nullptr);
    return true;
}

/* A whole reply: the first (timeout 0) gives the log's newest id when no
 * state file said where to go on from. */
bool take_reply(const msgframe::ReplyHeader &h, const unsigned char *payload) {
    if (h.seq != g.seq || h.result != 0) {
        snmp_log(LOG_ERR, "bootvar-agent: the change-log wait was answered 0x%08x\n",
                 static_cast<unsigned>(h.result));
        return false;
    }
    LogPage page;
    if (!decode_log_page(msgframe::view(payload, h.payload_len), page)) return false;
    g.probed = true;
    if (!g.known) {
        g.known = true;
        g.cursor = g.last = page.newest;
        g.caught_up = true;
        write_state(g.last);
        return true;
    }
    take_page(page);
    return true;
}

void on_readable(int fd, void *) {
    for (;;) {
        ssize_t n = recv(fd, g.in + g.have, sizeof g.in - g.have, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) break;  // the service closed it (a restart, a newer wait of ours)
        g.have += static_cast<size_t>(n);
        if (g.have < MSG_REP_HEADER_LEN) continue;
        msgframe::ReplyHeader h;
        if (msgframe::decode_reply(msgframe::view(g.in, g.have), h) != msgframe::Decode::ok) break;
        if (g.have < MSG_REP_HEADER_LEN + h.payload_len) continue;
        if (g.have != MSG_REP_HEADER_LEN + h.payload_len) break;  // one reply per wait
        g.have = 0;
        if (!take_reply(h, g.in + MSG_REP_HEADER_LEN) || !send_wait()) break;
        return;
    }
    close_connection();
    clear_alarm();
    reconnect_later();
}

/* Connects to the service's socket (after the check msg_transact makes of
 * its directory) and sends the first wait. */
bool connect_service() {
    char path[sizeof(sockaddr_un{}.sun_path)], why[PATH_MAX + 160];
    if (!msgframe::default_socket_path(path, sizeof path, why, sizeof why) ||
        !msgframe::check_file_dir(path, why, sizeof why, true)) {
        if (!g.told_unreachable) snmp_log(LOG_ERR, "bootvar-agent: no notifications: %s\n", why);
        g.told_unreachable = true;
        return false;
    }
    sockaddr_un sa;
    /* default_socket_path made path fit sun_path. */
    const bool fits = msgframe::unix_address(path, &sa);
    assert(fits);
    (void)fits;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        if (!g.told_unreachable)
            snmp_log(LOG_WARNING,
                     "bootvar-agent: cannot reach the service at %s (%s); trying "
                     "again every %u s\n",
                     path, strerror(errno), kReconnectS);
        g.told_unreachable = true;
        if (fd >= 0) close(fd);
        return false;
    }
    g.fd = fd;
    g.have = 0;
    if (!send_wait()) {
        close_connection();
        return false;
    }
    register_readfd(fd, on_readable, nullptr);
    if (g.told_unreachable) snmp_log(LOG_INFO, "bootvar-agent: notifying changes again\n");
    g.told_unreachable = false;
    return true;
}

void on_retry(unsigned int, void *) {
    g.retry_alarm = 0;
    if (g.running && g.fd < 0 && !connect_service()) reconnect_later();
}

void reconnect_later() {
    if (!g.running) return;
    clear_alarm();
    g.retry_alarm = snmp_alarm_register(kReconnectS, 0, on_retry, nullptr);
}

/* True when a loaded module serves OVRIN-ENT-EXT-MIB's configuration table. */
bool mib_served() {
    oid column[kMibRootLen + 4];
    memcpy(column, kMibRoot, sizeof kMibRoot);
    column[kMibRootLen] = kObjectsBranch;
    column[kMibRootLen + 1] = kConfigTable;
    column[kMibRootLen + 2] = 1;
    column[kMibRootLen + 3] = kSysBootImageList;
    netsnmp_subtree *t = netsnmp_subtree_find(column, kMibRootLen + 4, nullptr, "");
    return t && t->reginfo;
}

void start_notifying() {
    const char *dir = get_persistent_directory();
    snprintf(g.state_path, sizeof g.state_path, "%s/%s", dir ? dir : ".", kStateName);
    g.running = true;
    g.known = read_state(g.last);
    g.cursor = g.last;
    g.caught_up = g.probed = false;
    g.backlog_left = g_backlog.value;
    g.sum_count = 0;
    g.tokens = static_cast<long>(g_rate.value) * kMilli;
    clock_gettime(CLOCK_MONOTONIC, &g.filled);
    if (!connect_service()) reconnect_later();
}

void stop_notifying() {
    g.running = false;
    clear_alarm();
    close_connection();
}

}  // namespace

void register_notify_config() {
    register_app_config_handler(g_rate.name, parse_rate, reset_settings, g_rate.help);
    register_app_config_handler(g_backlog.name, parse_backlog, nullptr, g_backlog.help);
    register_app_config_handler("bootvarNotify", parse_enabled, nullptr, "yes|no");
}

void mib_modules_loaded() {
    if (!mib_served()) return;
    /* A subagent's notifications go to the master, which gives a v1 sink
     * its own address. Without v1trapaddress, Net-SNMP would look for this
     * host's address for every notification with a socket of the network
     * family, which a subagent confined to AF_UNIX sockets cannot open. */
    if (netsnmp_ds_get_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_ROLE) &&
        !netsnmp_ds_get_string(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_TRAP_ADDR))
        netsnmp_ds_set_string(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_TRAP_ADDR, "0.0.0.0");
    if (!g.sysor) {
        oid root[kMibRootLen];
        memcpy(root, kMibRoot, sizeof kMibRoot);
        g.sysor = register_sysORTable(root, kMibRootLen,
                                      "OVRIN-ENT-EXT-MIB: processor memory, boot image lists and "
                                      "their change log") == 0;
    }
    register_changelog_table();
    if (g_enabled && !g.running) start_notifying();
}

void mib_modules_unloading() {
    stop_notifying();
    unregister_changelog_table();
    if (g.sysor) {
        oid root[kMibRootLen];
        memcpy(root, kMibRoot, sizeof kMibRoot);
        unregister_sysORTable(root, kMibRootLen);
        g.sysor = false;
    }
}

}  // namespace bootvar_agent
