/*
 * The change log of the boot-variable service as oeExtChangeLogTable,
 * served by the agent beside the module (read-only, under the agent's
 * access control), and what the notifications take from it.
 */
#ifndef BOOTVAR_AGENT_CHANGELOG_TABLE_H
#define BOOTVAR_AGENT_CHANGELOG_TABLE_H

#include <cstddef>
#include <cstdint>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include "bootvar_admin.h"
#include "byte_span.h"

namespace bootvar_agent {

/* One answer to BOOTVAR_REQ_HISTORY_WAIT: the newest id and the entries. */
struct LogPage {
    uint32_t newest = 0;
    uint32_t count = 0;
    bootvarHistoryRecord recs[BOOTVAR_HISTORY_PER_REPLY];
};

/* Decodes a reply payload; false when it is not a well-formed page (texts
 * are cut to their fields either way). */
bool decode_log_page(msgframe::ByteView in, LogPage &page);

/* Sets vb's value to column col of rec; false for a column the table does
 * not have. */
bool set_column_value(netsnmp_variable_list *vb, const bootvarHistoryRecord &rec, oid col);

/* Adds column col of rec, under its instance (the id), to *vars. */
bool add_column(netsnmp_variable_list **vars, const bootvarHistoryRecord &rec, oid col);

/* Registers and unregisters the table (idempotent). */
void register_changelog_table();
void unregister_changelog_table();

}  // namespace bootvar_agent

#endif
