/*
 * Administrative requests of the boot-variable service, beyond the three
 * request types the MIB module uses. The CLI and the tests speak them; the
 * module never does. Integer fields travel big-endian like every record of
 * the service; text fields are bytes, zero-terminated within their field.
 *
 * Opcode RQX_OPC_BOOTVAR_CONFIG (2751), besides GET_REQ/GETNEXT_REQ/SET_REQ:
 *   BOOTVAR_REQ_ADD_ROW     payload bootvarAdminRow; no reply payload.
 *                           RESULT_BOOTVAR_ROW_EXISTS when the index is taken,
 *                           RESULT_BOOTVAR_BAD_REQUEST for index 0 or the
 *                           sentinel, or a list without its zero byte.
 *   BOOTVAR_REQ_REMOVE_ROW  payload one u32 index; no reply payload.
 *                           RESULT_BOOTVAR_INVALID_EP when there is no such row.
 *
 *   An import adds many rows in one transaction: all of them or none.
 *   The service holds the rows of an import per connection and forgets them
 *   when the connection closes, when the import is older than
 *   BOOTVAR_IMPORT_MAX_AGE_S, or on any refusal within it.
 *   BOOTVAR_REQ_IMPORT_BEGIN   no payload; starts an import on this
 *                              connection (one under way is dropped).
 *   BOOTVAR_REQ_IMPORT_ROWS    payload 1 to BOOTVAR_IMPORT_ROWS_PER_FRAME
 *                              bootvarAdminRow, each checked as for
 *                              BOOTVAR_REQ_ADD_ROW; a refused row ends the
 *                              import with that row's result.
 *                              RESULT_BOOTVAR_IMPORT_REFUSED: no import under
 *                              way, an index given twice, or more than
 *                              BOOTVAR_IMPORT_MAX_ROWS rows;
 *                              RESULT_BOOTVAR_IMPORT_USER_FULL and
 *                              RESULT_BOOTVAR_IMPORT_SHARED_FULL: the rows
 *                              held by all imports are at a bound below.
 *   BOOTVAR_REQ_IMPORT_COMMIT  payload one u32, the number of rows sent; the
 *                              rows go to the store in one transaction and
 *                              the import ends. RESULT_BOOTVAR_ROW_EXISTS
 *                              when one exists, with a reply payload of its
 *                              u32 index; RESULT_BOOTVAR_IMPORT_REFUSED when
 *                              no import is under way or the count differs.
 *
 *   A kickstart list holding ';' is refused by every writer (SET_REQ, add,
 *   import) with RESULT_BOOTVAR_KICKSTART_SEMICOLON.
 *
 * Opcode RQX_OPC_BOOTVAR_HISTORY (2753), the change log:
 *   GETNEXT_REQ             payload bootvarHistoryQuery; the reply is a u32
 *                           count followed by that many bootvarHistoryRecord,
 *                           newest first, all with an id below beforeId
 *                           (beforeId 0: from the newest). At most
 *                           BOOTVAR_HISTORY_PER_REPLY records per reply;
 *                           count 0 means no older entries.
 *   BOOTVAR_REQ_HISTORY_WAIT payload bootvarHistoryWait: the entries after
 *                           afterId, oldest first. Answered at once when
 *                           there are some (or timeoutMs is 0, or afterId
 *                           is above the newest id: the log was replaced);
 *                           otherwise the service holds the request until
 *                           a change is committed or timeoutMs (at most
 *                           BOOTVAR_HISTORY_WAIT_MAX_MS) has passed, and
 *                           then answers. The reply is a u32 count, the
 *                           u32 newest id of the log (0: empty), then that
 *                           many bootvarHistoryRecord, at most
 *                           BOOTVAR_HISTORY_PER_REPLY. A connection that
 *                           waits does not count against its user's
 *                           connections (at most BOOTVAR_WAITS_PER_USER
 *                           waiting connections per user).
 *
 * Configuration rows carry the service's own fields (flags, revision) in the
 * words the module passes through unchanged: bootvar_row.h names them.
 */
#ifndef BOOTVAR_ADMIN_H
#define BOOTVAR_ADMIN_H

#include <stdint.h>

#include "bootvar_records.h"
#include "msg_frame.h"

#define RQX_OPC_BOOTVAR_HISTORY 2753u

#define BOOTVAR_REQ_ADD_ROW 16u
#define BOOTVAR_REQ_REMOVE_ROW 17u
#define BOOTVAR_REQ_IMPORT_BEGIN 18u
#define BOOTVAR_REQ_IMPORT_ROWS 19u
#define BOOTVAR_REQ_IMPORT_COMMIT 20u

#define BOOTVAR_REQ_HISTORY_WAIT 22u

#define BOOTVAR_IMPORT_ROWS_PER_FRAME 7u
#define BOOTVAR_IMPORT_MAX_ROWS 10000u
#define BOOTVAR_IMPORT_MAX_AGE_S 120u
/* Rows the imports under way hold. All imports of one user together hold
 * at most BOOTVAR_IMPORT_USER_ROWS (RESULT_BOOTVAR_IMPORT_USER_FULL past
 * it); those of every user but root and the service's own account together
 * at most BOOTVAR_IMPORT_SHARED_ROWS (RESULT_BOOTVAR_IMPORT_SHARED_FULL), so
 * that root and the service's account always have room for an import. */
#define BOOTVAR_IMPORT_USER_ROWS BOOTVAR_IMPORT_MAX_ROWS
#define BOOTVAR_IMPORT_SHARED_ROWS (2u * BOOTVAR_IMPORT_MAX_ROWS)

/* The entity boots with a kickstart image besides its system image. A row
 * without this flag refuses a kickstart update (RESULT_BOOTVAR_INVALID_TYPE)
 * and always reads back an empty kickstart list. */
#define BOOTVAR_FLAG_TAKES_KICKSTART 1u
#define BOOTVAR_FLAGS_KNOWN BOOTVAR_FLAG_TAKES_KICKSTART

/* An image list of an admin record: the same bound as the records'. */
#define BOOTVAR_ADMIN_LIST_LEN BOOTVAR_LIST_LEN

/* A row to add: 520 bytes. */
typedef struct bootvarAdminRow {
    uint32_t index;
    uint32_t flags;
    char bootimage[BOOTVAR_ADMIN_LIST_LEN];
    char kickstart[BOOTVAR_ADMIN_LIST_LEN];
} bootvarAdminRow;

/* Which part of the change log to read: 8 bytes. */
typedef struct bootvarHistoryQuery {
    uint32_t beforeId;
    uint32_t maxCount;
} bootvarHistoryQuery;

/* Wait for the entries after afterId: 12 bytes. */
typedef struct bootvarHistoryWait {
    uint32_t afterId;
    uint32_t maxCount;  /* 0 or above BOOTVAR_HISTORY_PER_REPLY: that many */
    uint32_t timeoutMs; /* 0: answer at once */
} bootvarHistoryWait;

#define BOOTVAR_HISTORY_WAIT_MAX_MS 60000u
#define BOOTVAR_WAITS_PER_USER 2u

/* One change-log entry: 612 bytes. action is "set", "add", "remove" or
 * "undo" (a BOOTVAR_REQ_RESTORE, bootvar_records.h, that took effect);
 * list is "system" or "kickstart". */
typedef struct bootvarHistoryRecord {
    uint32_t id;
    uint32_t timeHigh; /* seconds since 1970, upper and lower halves */
    uint32_t timeLow;
    uint32_t index;
    uint32_t session; /* the session id the request carried */
    uint32_t peerUid; /* uid of the connection that sent it */
    char action[8];
    char list[12];
    char user[MSG_USER_LEN]; /* the user name the request carried */
    char oldValue[BOOTVAR_ADMIN_LIST_LEN];
    char newValue[BOOTVAR_ADMIN_LIST_LEN];
} bootvarHistoryRecord;

#define BOOTVAR_HISTORY_PER_REPLY 6u

#ifdef __cplusplus
static_assert(sizeof(bootvarAdminRow) == 520, "admin row is 520 bytes");
static_assert(offsetof(bootvarAdminRow, flags) == 4, "flags at 4");
static_assert(offsetof(bootvarAdminRow, kickstart) == 264, "admin kickstart at 264");
static_assert(sizeof(bootvarHistoryQuery) == 8, "history query is 8 bytes");
static_assert(offsetof(bootvarHistoryQuery, maxCount) == 4, "maxCount at 4");
static_assert(sizeof(bootvarHistoryRecord) == 612, "history record is 612 bytes");
static_assert(offsetof(bootvarHistoryRecord, peerUid) == 20, "peerUid at 20");
static_assert(offsetof(bootvarHistoryRecord, user) == 44, "user at 44");
static_assert(sizeof(bootvarHistoryWait) == 12, "history wait is 12 bytes");
static_assert(8 + BOOTVAR_HISTORY_PER_REPLY * sizeof(bootvarHistoryRecord) <= MSG_MAX_PAYLOAD,
              "a waited-for page fits one frame");
static_assert(4 + BOOTVAR_HISTORY_PER_REPLY * sizeof(bootvarHistoryRecord) <= MSG_MAX_PAYLOAD,
              "a history reply fits one frame");
static_assert(BOOTVAR_IMPORT_ROWS_PER_FRAME * sizeof(bootvarAdminRow) <= MSG_MAX_PAYLOAD,
              "an import frame fits one frame");
#endif

#endif
