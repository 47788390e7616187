/* Test-only: a wall clock that reads BOOTVAR_TEST_SHIM_TIME (seconds since
 * 1970), loaded with LD_PRELOAD into the service. Both time() of a 32-bit
 * time_t build and __time64() of a 64-bit one answer, so the test shows
 * what each build makes of a time past 2038. Never built into a program. */
#include <stdint.h>
#include <stdlib.h>

static int64_t shim_now(void) {
    const char *s = getenv("BOOTVAR_TEST_SHIM_TIME");
    return s ? strtoll(s, NULL, 10) : 0;
}

/* The 32-bit time_t entry point (glibc's time@GLIBC_2.0 on i386). */
int32_t time(int32_t *out) {
    int32_t t = (int32_t)shim_now(); /* what a 32-bit time_t holds of it */
    if (out) *out = t;
    return t;
}

/* The 64-bit time_t entry point (-D_TIME_BITS=64). */
int64_t __time64(int64_t *out) {
    int64_t t = shim_now();
    if (out) *out = t;
    return t;
}
