/*
 * Reads total memory from /proc/meminfo and the size and use of a file system from statvfs. The
 * memory reader takes one bounded chunk of text and passes it with its length to the parser, which
 * needs no terminating zero. Nothing is kept between calls, so each call asks the kernel again.
 */
#include "sysinfo.h"

#include <fcntl.h>
#include <string.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace bootvard {

uint64_t parse_meminfo_total(const char *text, uint32_t len) {
    static const char kMemTotalKey[] = "MemTotal:";
    const uint32_t key_len = sizeof kMemTotalKey - 1;
    uint32_t i = 0;
    while (i < len) {
        // i is at the start of a line.
        if (len - i >= key_len && memcmp(text + i, kMemTotalKey, key_len) == 0) {
            uint32_t p = i + key_len;
            while (p < len && (text[p] == ' ' || text[p] == '\t')) p++;
            uint64_t kib = 0;
            bool digits = false;
            while (p < len && text[p] >= '0' && text[p] <= '9') {
                // Leaves room for the largest digit, so kib * 10 + 9 cannot wrap; a number too
                // long gives 0, like a missing one.
                if (kib > (UINT64_MAX - 9) / 10) return 0;
                kib = kib * 10 + static_cast<uint64_t>(text[p] - '0');
                digits = true;
                p++;
            }
            // The kernel writes "kB" and means KiB.
            if (!digits || kib > UINT64_MAX / 1024) return 0;
            return kib * 1024;
        }
        while (i < len && text[i] != '\n') i++;
        i++;
    }
    return 0;
}

uint64_t memory_total_bytes() {
    char buf[512];  // MemTotal is the first line; no need for the rest
    int fd = ::open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n <= 0) return 0;
    return parse_meminfo_total(buf, static_cast<uint32_t>(n));
}

bool filesystem_kib(const char *path, uint64_t *size_kib, uint64_t *used_kib) {
    struct statvfs sv;
    if (statvfs(path, &sv) != 0) return false;
    // f_blocks and f_bfree count in f_frsize units; f_bsize stands in when that is zero.
    const uint64_t unit = sv.f_frsize ? sv.f_frsize : sv.f_bsize;
    const uint64_t blocks = sv.f_blocks;
    // f_bfree includes the blocks reserved for root, so those count as free.
    const uint64_t used = sv.f_blocks >= sv.f_bfree ? sv.f_blocks - sv.f_bfree : 0;
    // df rounds each figure up to whole KiB.
    *size_kib = (blocks * unit + 1023) / 1024;
    *used_kib = (used * unit + 1023) / 1024;
    return true;
}

}  // namespace bootvard
