/*
 * Records exchanged with the boot-variable service. Integer fields travel
 * big-endian; text fields are bytes and are never converted. Each field
 * follows the previous one directly: the layouts are exact.
 */
#ifndef BOOTVAR_RECORDS_H
#define BOOTVAR_RECORDS_H

#include <stdint.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RQX_OPC_BOOTVAR_CONFIG 2751u
#define RQX_OPC_PROCESSOR_ENTRY 2752u

#define GET_REQ 1u
#define GETNEXT_REQ 2u
#define SET_REQ 3u

/* The undo of an update, on RQX_OPC_BOOTVAR_CONFIG: the list goes back to
 * `restore` only while it still holds `expected`, the value the update
 * wrote; a newer value of another writer stands
 * (RESULT_BOOTVAR_RESTORE_STALE). No reply payload. */
#define BOOTVAR_REQ_RESTORE 21u

/* A configuration reply whose index has all bits set: no such row. */
#define BOOTVAR_INDEX_SENTINEL 0xFFFFFFFFu

#define BOOTVAR_LIST_LEN 256 /* an image list: at most 255 bytes and a zero byte */
#define BOOTVAR_LIST_TEXT_MAX (BOOTVAR_LIST_LEN - 1)
#define BOOTVAR_TYPE_LEN 64 /* bootvarType: "system" or "kickstart" and zeros */

/* One processor row: 20 bytes. */
typedef struct entPhysicalProcessorEntry {
    uint32_t index;
    uint32_t value1; /* column 1; low half of column 5 */
    uint32_t value2;
    uint32_t value3;
    uint32_t value4; /* column 4; high half of column 5 */
} entPhysicalProcessorEntry;

/* One configuration row: 528 bytes. */
typedef struct oeConfigEntry {
    uint32_t index;
    unsigned char opaqueBytes[4];
    char bootimage[BOOTVAR_LIST_LEN];
    char kickstart[BOOTVAR_LIST_LEN];
    uint32_t opaqueWord1;
    uint32_t opaqueWord2;
} oeConfigEntry;

/* The update of one configuration row: 596 bytes. */
typedef struct oeConfigSetRequest {
    oeConfigEntry entry;
    uint32_t updateFlag;                /* always 1 */
    char bootvarType[BOOTVAR_TYPE_LEN]; /* "system" or "kickstart" */
} oeConfigSetRequest;

/* The restore of one list: 580 bytes. */
typedef struct oeConfigRestoreRequest {
    uint32_t index;
    char bootvarType[BOOTVAR_TYPE_LEN]; /* "system" or "kickstart" */
    char expected[BOOTVAR_LIST_LEN];    /* what the list must hold now */
    char restore[BOOTVAR_LIST_LEN];     /* what it then holds */
} oeConfigRestoreRequest;

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
/* The offsets of each record's 32-bit integer words, the fields that travel
 * big-endian (bootvar_records_conv.h converts them); kept beside the layouts,
 * so that a field and its word are one change. The update request's words
 * are the row's (bootvar_records_conv.h). */
constexpr size_t entPhysicalProcessorEntry_words[] = {
    offsetof(entPhysicalProcessorEntry, index),  offsetof(entPhysicalProcessorEntry, value1),
    offsetof(entPhysicalProcessorEntry, value2), offsetof(entPhysicalProcessorEntry, value3),
    offsetof(entPhysicalProcessorEntry, value4),
};

constexpr size_t oeConfigEntry_words[] = {
    offsetof(oeConfigEntry, index),
    offsetof(oeConfigEntry, opaqueWord1),
    offsetof(oeConfigEntry, opaqueWord2),
};

constexpr size_t oeConfigRestoreRequest_words[] = {
    offsetof(oeConfigRestoreRequest, index),
};

static_assert(sizeof(entPhysicalProcessorEntry) == 20, "processor record is 20 bytes");
static_assert(offsetof(entPhysicalProcessorEntry, value1) == 4, "value1 at 4");
static_assert(offsetof(entPhysicalProcessorEntry, value4) == 16, "value4 at 16");
static_assert(sizeof(oeConfigEntry) == 528, "configuration row is 528 bytes");
static_assert(offsetof(oeConfigEntry, opaqueBytes) == 4, "opaqueBytes at 4");
static_assert(offsetof(oeConfigEntry, bootimage) == 8, "bootimage at 8");
static_assert(offsetof(oeConfigEntry, kickstart) == 264, "kickstart at 264");
static_assert(offsetof(oeConfigEntry, opaqueWord1) == 520, "opaqueWord1 at 520");
static_assert(offsetof(oeConfigEntry, opaqueWord2) == 524, "opaqueWord2 at 524");
static_assert(sizeof(oeConfigSetRequest) == 596, "update request is 596 bytes");
static_assert(offsetof(oeConfigSetRequest, updateFlag) == 528, "updateFlag at 528");
static_assert(offsetof(oeConfigSetRequest, bootvarType) == 532, "bootvarType at 532");
static_assert(sizeof(oeConfigRestoreRequest) == 580, "restore request is 580 bytes");
static_assert(offsetof(oeConfigRestoreRequest, bootvarType) == 4, "restore type at 4");
static_assert(offsetof(oeConfigRestoreRequest, expected) == 68, "expected at 68");
static_assert(offsetof(oeConfigRestoreRequest, restore) == 324, "restore at 324");
#endif

#endif
