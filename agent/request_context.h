/*
 * Which request the agent is serving right now, as the calls of
 * platform/agent_calls.h report it to a module.
 *
 * Every registration a module makes while it is being loaded gets one extra
 * handler at the top of its chain (request_context_inject). That handler
 * publishes the request's agent session for exactly as long as the module's
 * code runs under it, for reads and for every phase of a set alike, and in
 * both roles of the agent (master and AgentX subagent). For requests other
 * than SNMPv1 it also turns the v1 error statuses a module's write function
 * returns into their RFC 3416 counterparts (noSuchName -> noCreation,
 * badValue -> wrongValue, readOnly -> notWritable).
 */
#ifndef BOOTVAR_AGENT_REQUEST_CONTEXT_H
#define BOOTVAR_AGENT_REQUEST_CONTEXT_H

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>
#include <net-snmp/agent/agent_callbacks.h>

namespace bootvar_agent {

/* Name of the injected handler; also how a leftover registration is found. */
constexpr const char kContextHandlerName[] = "bootvar_request_context";

/*
 * Puts the context handler at the top of reginfo's chain, tagged with `tag`
 * (the loaded module it belongs to). Does nothing when the chain already has
 * one. Returns false when the handler could not be made.
 */
bool request_context_inject(netsnmp_handler_registration *reginfo, const void *tag);

/* The tag of the context handler in reginfo's chain, or nullptr. */
const void *request_context_tag(const netsnmp_handler_registration *reginfo);

/* Longest security name agent_user_name returns (longer ones are cut). */
constexpr size_t kUserNameMax = 64;

}  // namespace bootvar_agent

#endif
