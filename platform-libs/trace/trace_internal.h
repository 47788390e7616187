/* Shared by the writer and the reader of the history; not exported. */
#ifndef PLATTRACE_TRACE_INTERNAL_H
#define PLATTRACE_TRACE_INTERNAL_H

#include <stddef.h>
#include <sys/stat.h>
#include <unistd.h>

#include "state_dir_check.h"

namespace plattrace {

constexpr size_t kPathMax = 1024;

/* The history file's name from the environment as it is now:
 * BOOTVAR_TRACE_FILE, else $STATE_DIR/trace-history. false (and why) when
 * there is none or it does not fit in cap. */
bool history_path(char *out, size_t cap, char *why, size_t why_cap);

/*
 * The one rule for the history file, applied by the writer before it
 * appends and by the reader before it shows a line, so that no reader
 * shows what the writer would have refused to write into: the file's
 * directory passes the state-directory rule, the file is opened without
 * following a link (the writer never writes through one), and it is a
 * regular file writable by its owner only. The writer's owner is itself;
 * a reader also takes root's and the service account's (root reads the
 * history of the system's daemons), as a client of the service does.
 */
enum class Side { kWriter, kReader };

inline bool history_dir_trusted(const char *path, Side side, char *why, size_t cap) {
    if (side == Side::kWriter) return msgframe::check_file_dir(path, why, cap);
    char dir[PATH_MAX];
    if (!msgframe::parent_dir(path, dir)) {
        if (why && cap) snprintf(why, cap, "path too long or empty");
        return false;
    }
    return msgframe::check_state_dir(dir, why, cap, true);
}

/* What an open history file is: 1 one to use, 0 no regular file (a FIFO,
 * a directory: skipped, never waited on), -1 refused (why says so). */
inline int history_file_trusted(int fd, Side side, char *why, size_t cap) {
    struct stat st = {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    const uid_t me = geteuid();
    uid_t service = me;
    if (side == Side::kReader && !msgframe::detail::service_uid(&service)) service = me;
    const bool owner_ok = st.st_uid == me ||
                          (side == Side::kReader && (st.st_uid == 0 || st.st_uid == service));
    if (owner_ok && !(st.st_mode & (S_IWGRP | S_IWOTH))) return 1;
    if (why && cap)
        snprintf(why, cap, "owned by uid %lu, mode %04lo: %s",
                 static_cast<unsigned long>(st.st_uid),
                 static_cast<unsigned long>(st.st_mode & 07777),
                 owner_ok ? "writable by group or others" : "another user's file");
    return -1;
}

}  // namespace plattrace

#endif
