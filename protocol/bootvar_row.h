/*
 * The configuration row as the service stores and serves it, the CLI shows
 * it and the tests expect it: the module's record itself, so a field added
 * to the record reaches every one of them without another struct to
 * follow. The module passes the record's two opaque words through
 * unchanged; the service keeps its own fields in them, named here and
 * nowhere else:
 *   opaqueWord1  the row's flags (BOOTVAR_FLAG_*, bootvar_admin.h)
 *   opaqueWord2  its revision, the number of changes stored for it since it
 *                was added
 * opaqueBytes are zero.
 */
#ifndef BOOTVAR_ROW_H
#define BOOTVAR_ROW_H

#include <stdint.h>

#include "bootvar_admin.h"
#include "bootvar_records.h"

#ifdef __cplusplus
namespace msgframe {

using ConfigRow = oeConfigEntry;

inline uint32_t &row_flags(ConfigRow &r) { return r.opaqueWord1; }
inline uint32_t row_flags(const ConfigRow &r) { return r.opaqueWord1; }
inline uint32_t &row_revision(ConfigRow &r) { return r.opaqueWord2; }
inline uint32_t row_revision(const ConfigRow &r) { return r.opaqueWord2; }

/* The row boots with a kickstart image besides its system image. */
inline bool takes_kickstart(const ConfigRow &r) {
    return (row_flags(r) & BOOTVAR_FLAG_TAKES_KICKSTART) != 0;
}

}  // namespace msgframe
#endif

#endif
