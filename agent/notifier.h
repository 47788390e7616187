/*
 * Notifications of changed image lists. The service's change log is the one
 * record of every committed change; the notifier keeps one connection
 * parked in a wait for the entries after the last one it notified
 * (BOOTVAR_REQ_HISTORY_WAIT), watched by Net-SNMP's main loop, and sends
 * each entry as oeExtBootImageListChanged through Net-SNMP's own
 * notification machinery (trap2sink, informsink, trapsess, the
 * SNMP-NOTIFICATION-MIB; as a subagent, through the master). At most
 * `bootvarNotifyRate` a second, and after a restart at most
 * `bootvarNotifyBacklog` of the missed ones one by one: the rest go as one
 * oeExtBootImageListChangesSummary. The last id notified is kept in
 * Net-SNMP's persistent directory (bootvar-notify.state), so a restart of
 * the agent, of the service or of both loses nothing.
 */
#ifndef BOOTVAR_AGENT_NOTIFIER_H
#define BOOTVAR_AGENT_NOTIFIER_H

namespace bootvar_agent {

/* The configuration lines (bootvarNotify, bootvarNotifyRate,
 * bootvarNotifyBacklog); before init_snmp. */
void register_notify_config();

/* After the modules are loaded: when one of them serves OVRIN-ENT-EXT-MIB,
 * announce the MIB in sysORTable, serve the change-log table and start
 * notifying. Before they are unloaded: undo all of that. */
void mib_modules_loaded();
void mib_modules_unloading();

}  // namespace bootvar_agent

#endif
