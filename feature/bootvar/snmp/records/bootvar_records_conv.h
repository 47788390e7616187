/*
 * Byte-order conversions of the configuration records. Only the integer
 * fields are converted; texts and opaque bytes travel as they are. Each
 * conversion works in place.
 */
#ifndef BOOTVAR_RECORDS_CONV_H
#define BOOTVAR_RECORDS_CONV_H

#include <arpa/inet.h>

#include "bootvar_records.h"

#ifdef __cplusplus
static_assert(sizeof(entPhysicalProcessorEntry) == 5 * sizeof(uint32_t),
              "processor record is five words");
#endif

static inline void oeConfigEntry_hton(oeConfigEntry *row)
{
    row->index = htonl(row->index);
    row->opaqueWord1 = htonl(row->opaqueWord1);
    row->opaqueWord2 = htonl(row->opaqueWord2);
}

static inline void oeConfigEntry_ntoh(oeConfigEntry *row)
{
    row->index = ntohl(row->index);
    row->opaqueWord1 = ntohl(row->opaqueWord1);
    row->opaqueWord2 = ntohl(row->opaqueWord2);
}

static inline void oeConfigSetRequest_hton(oeConfigSetRequest *req)
{
    oeConfigEntry_hton(&req->entry);
    req->updateFlag = htonl(req->updateFlag);
}

#endif
