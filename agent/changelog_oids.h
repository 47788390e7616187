/*
 * Where the agent's own objects of OVRIN-ENT-EXT-MIB live: the change-log
 * table and the notifications (mibs/OVRIN-ENT-EXT-MIB.txt). The module
 * serves the other two tables; the agent serves these beside it.
 */
#ifndef BOOTVAR_AGENT_CHANGELOG_OIDS_H
#define BOOTVAR_AGENT_CHANGELOG_OIDS_H

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

namespace bootvar_agent {

/* ovrinEntExtMIB */
constexpr oid kMibRoot[] = {1, 3, 6, 1, 4, 1, 32473, 9, 195};
constexpr size_t kMibRootLen = sizeof kMibRoot / sizeof kMibRoot[0];

/* Subidentifiers below the root. */
constexpr oid kNotificationsBranch = 0; /* ovrinEntExtNotifications */
constexpr oid kObjectsBranch = 1;       /* ovrinEntExtObjects */
constexpr oid kConfigTable = 2;         /* oeExtConfigRegTable, the module's */
constexpr oid kChangeLogTable = 3;      /* oeExtChangeLogTable */
constexpr oid kNotificationObjects = 4; /* oeExtNotificationObjects */
constexpr oid kListChanged = 1;         /* oeExtBootImageListChanged */
constexpr oid kChangesSummary = 2;      /* oeExtBootImageListChangesSummary */

/* Columns of oeExtChangeLogEntry. */
enum ChangeLogColumn : oid {
    COL_TIME = 2,
    COL_REG_INDEX = 3,
    COL_LIST = 4,
    COL_ACTION = 5,
    COL_USER = 6,
    COL_PEER_UID = 7,
    COL_OLD_VALUE = 8,
    COL_NEW_VALUE = 9,
};
constexpr oid kFirstColumn = COL_TIME;
constexpr oid kLastColumn = COL_NEW_VALUE;

/* Columns of oeExtConfigRegEntry that hold the lists. */
constexpr oid kSysBootImageList = 3;
constexpr oid kKickstartImageList = 4;

/* Objects of the summary notification (scalars, instance 0). */
constexpr oid kSkippedCount = 1;
constexpr oid kFirstId = 2;
constexpr oid kLastId = 3;

}  // namespace bootvar_agent

#endif
