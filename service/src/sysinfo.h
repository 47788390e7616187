/*
 * Live figures of this machine for the processor row that describes it.
 */
#ifndef BOOTVARD_SYSINFO_H
#define BOOTVARD_SYSINFO_H

#include <stdint.h>

namespace bootvard {

// Physical memory in bytes, the MemTotal line of /proc/meminfo (what
// `free -b` shows as total). 0 when it cannot be read.
uint64_t memory_total_bytes();

// Size and use of the file system holding path, in KiB, computed as `df -k`
// computes its "1K-blocks" and "Used" columns. false when statvfs fails.
bool filesystem_kib(const char *path, uint64_t *size_kib, uint64_t *used_kib);

// Parses the MemTotal line out of the text of /proc/meminfo (len bytes).
uint64_t parse_meminfo_total(const char *text, uint32_t len);

}  // namespace bootvard

#endif
