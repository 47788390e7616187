/*
 * Platform result codes: 0 is success. Texts come from result_text()
 * (libplatresult.so), which knows every code below.
 */
#ifndef PLATFORM_RESULT_CODES_H
#define PLATFORM_RESULT_CODES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One code a line with its comment: the tests read the table so. */
/* clang-format off */
#define RESULT_OK 0

/* Boot-variable service (facility 0x4045). */
#define RESULT_BOOTVAR_INVALID_TYPE   0x40450002 /* the entity does not take this boot variable type */
#define RESULT_BOOTVAR_INVALID_EP     0x40450003 /* no such row (entity) */
#define RESULT_BOOTVAR_BAD_REQUEST    0x40450004 /* malformed request: length, type, text field */
#define RESULT_BOOTVAR_STORE_FAILED   0x40450005 /* the store could not read or commit */
#define RESULT_BOOTVAR_NO_MORE_ROWS   0x40450006 /* processor table: past the last row */
#define RESULT_BOOTVAR_ROW_EXISTS     0x40450007 /* admin: adding a row that exists */
#define RESULT_BOOTVAR_BAD_OPCODE     0x40450008 /* the service does not serve this opcode */
#define RESULT_BOOTVAR_KICKSTART_SEMICOLON 0x40450009 /* a kickstart list holds ';': one image only */
#define RESULT_BOOTVAR_IMPORT_REFUSED 0x4045000A /* import: none begun here, a row repeated, too many rows, count differs */
#define RESULT_BOOTVAR_RESTORE_STALE  0x4045000B /* restore not applied: the list no longer holds the expected value */
#define RESULT_BOOTVAR_IMPORT_USER_FULL 0x4045000C /* import: this user's imports under way hold as many rows as one user may */
#define RESULT_BOOTVAR_IMPORT_SHARED_FULL 0x4045000D /* import: other users' imports hold every row kept for users other than root and the service's */

/* Message-service client (facility 0x4001). */
#define RESULT_MSG_UNREACHABLE        0x40010001 /* no service listening at the socket */
#define RESULT_MSG_TIMEOUT            0x40010002 /* no whole reply within the timeout */
#define RESULT_MSG_PROTOCOL           0x40010003 /* reply not a valid frame */
#define RESULT_MSG_TOO_LARGE          0x40010004 /* request larger than a frame may carry */
#define RESULT_MSG_NO_MEMORY          0x40010005 /* reply buffer could not be allocated */
#define RESULT_MSG_DENIED             0x40010006 /* the service refused this peer */
#define RESULT_MSG_BAD_ARGUMENT       0x40010007 /* null request or length */
/* clang-format on */

/* Text of a result code: never NULL, owned by the library, zero-terminated. */
const char *result_text(int32_t code);

#ifdef __cplusplus
}
#endif

#endif
