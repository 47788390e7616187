/*
 * The calls a module makes back into its agent: agent_session_id,
 * agent_user_name and agent_log_error (platform/agent_calls.h), and the
 * handler that tells them which request is being served.
 *
 * What they report:
 *   agent_session_id  the request id of the PDU being served (for an AgentX
 *                     subagent, the AgentX packet id the master sent); 0 when
 *                     no request is being served.
 *   agent_user_name   the security name of that PDU: the SNMPv3 user, or for
 *                     SNMPv1/v2c the security name that com2sec maps the
 *                     community and source address to (never the community
 *                     itself); "agentx" in the subagent role, where the master
 *                     has checked access and does not pass the manager's
 *                     identity on; "" when no request is being served.
 *   agent_log_error   one line in the agent's log with the record's code and
 *                     text, the text read no further than its 208 bytes.
 *
 * In the master role the handler also logs one line for each set request
 * it hands to a module: its request id (the session the change log
 * records), the manager's transport address and the security name. The
 * address stays out of the user name: the log's user field is the security
 * name the access check used, and a name with an IPv6 address does not fit
 * it.
 */
#include "request_context.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <net-snmp/library/snmpUDPDomain.h>
#include <net-snmp/library/snmpTCPDomain.h>
#include <net-snmp/library/snmpUDPIPv6Domain.h>
#include <net-snmp/library/snmpTCPIPv6Domain.h>

#include "platform/agent_calls.h"

namespace bootvar_agent {
namespace {

/* The session whose request a module is serving; set only inside the handler. */
netsnmp_agent_session *g_current = nullptr;

char g_user[kUserNameMax + 1];

/* Copies at most n bytes of src, stopping at a zero byte, into g_user. */
const char *set_user(const char *src, size_t n) {
    size_t len = 0;
    if (src != nullptr) {
        if (n > kUserNameMax) n = kUserNameMax;
        while (len < n && src[len] != '\0') len++;
        memcpy(g_user, src, len);
    }
    g_user[len] = '\0';
    return g_user;
}

/*
 * The security name com2sec gives this PDU's community and source: the same
 * lookup the access check made (transports point tDomain at these arrays).
 * nullptr when no com2sec line matches or the transport has no mapping.
 */
const char *community_security_name(netsnmp_pdu *pdu) {
    const char *sec = nullptr;
    const char *ctx = nullptr;
    const char *community = pdu->community ? reinterpret_cast<const char *>(pdu->community) : "";
    if (pdu->tDomain == netsnmpUDPDomain || pdu->tDomain == netsnmp_snmpTCPDomain) {
        if (!netsnmp_udp_getSecName(pdu->transport_data, pdu->transport_data_length, community,
                                    pdu->community_len, &sec, &ctx))
            return nullptr;
    } else if (pdu->tDomain == netsnmp_UDPIPv6Domain || pdu->tDomain == netsnmp_TCPIPv6Domain) {
        if (!netsnmp_udp6_getSecName(pdu->transport_data, pdu->transport_data_length, community,
                                     pdu->community_len, &sec, &ctx))
            return nullptr;
    } else {
        return nullptr;
    }
    return sec;
}

netsnmp_agent_session *current_session() {
    if (g_current != nullptr) return g_current;
    return netsnmp_get_current_agent_session();
}

/*
 * The error status RFC 3416 defines for a set error an old-style module
 * reports in SNMPv1 terms. The agent library hands a module's code on
 * unchanged, and only maps v2 codes down for v1 requests.
 */
int v2_error_status(int status) {
    switch (status) {
    case SNMP_ERR_NOSUCHNAME: return SNMP_ERR_NOCREATION;
    case SNMP_ERR_BADVALUE: return SNMP_ERR_WRONGVALUE;
    case SNMP_ERR_READONLY: return SNMP_ERR_NOTWRITABLE;
    default: return status;
    }
}

/* Every request but SNMPv1's takes v2 error statuses; as AgentX subagent
 * that is the master's PDU, which maps them down for its v1 managers. */
bool takes_v2_errors(const netsnmp_agent_request_info *reqinfo) {
    return reqinfo != nullptr && reqinfo->asp != nullptr && reqinfo->asp->pdu != nullptr &&
           reqinfo->asp->pdu->version != SNMP_VERSION_1;
}

/* The set request last logged: one line per request, however many
 * registrations its variables fall in. */
const netsnmp_agent_session *g_logged_asp = nullptr;
long g_logged_transid = -1;

/* Longest transport address logged; Net-SNMP's texts are far shorter. */
constexpr int kPeerMax = 128;

void log_set_origin(netsnmp_agent_session *asp) {
    netsnmp_pdu *pdu = asp->pdu;
    if (pdu->version != SNMP_VERSION_1 && pdu->version != SNMP_VERSION_2c &&
        pdu->version != SNMP_VERSION_3)
        return; /* AgentX: the master does not say who asked */
    if (asp == g_logged_asp && pdu->transid == g_logged_transid) return;
    g_logged_asp = asp;
    g_logged_transid = pdu->transid;
    char *peer = nullptr;
    netsnmp_transport *t = asp->session ? snmp_sess_transport(snmp_sess_pointer(asp->session))
                                        : nullptr;
    if (t != nullptr && pdu->transport_data != nullptr)
        peer = netsnmp_transport_peer_string(t, pdu->transport_data, pdu->transport_data_length);
    const char *user = agent_user_name(0);
    int peer_len = peer ? static_cast<int>(strnlen(peer, kPeerMax)) : 0;
    snmp_log(LOG_INFO, "bootvar-agent: set request %u from %.*s by %.*s\n",
             static_cast<unsigned>(static_cast<uint32_t>(pdu->reqid)), peer ? peer_len : 7,
             peer ? peer : "unknown", static_cast<int>(kUserNameMax), user);
    free(peer);
}

int context_handler(netsnmp_mib_handler *handler, netsnmp_handler_registration *reginfo,
                    netsnmp_agent_request_info *reqinfo, netsnmp_request_info *requests) {
    if (reqinfo != nullptr && reqinfo->mode == MODE_SET_RESERVE1 && reqinfo->asp != nullptr &&
        reqinfo->asp->pdu != nullptr) {
        netsnmp_agent_session *prev = g_current;
        g_current = reqinfo->asp;
        log_set_origin(reqinfo->asp);
        g_current = prev;
    }
    netsnmp_agent_session *saved = g_current;
    g_current = reqinfo != nullptr ? reqinfo->asp : nullptr;
    int rc = netsnmp_call_next_handler(handler, reginfo, reqinfo, requests);
    g_current = saved;
    /* The statuses are read from the requests once every handler of this
     * registration has returned: this is the last moment to change them. */
    if (takes_v2_errors(reqinfo) && MODE_IS_SET(reqinfo->mode)) {
        for (netsnmp_request_info *r = requests; r != nullptr; r = r->next)
            r->status = v2_error_status(r->status);
        rc = v2_error_status(rc);
    }
    return rc;
}

}  // namespace

bool request_context_inject(netsnmp_handler_registration *reginfo, const void *tag) {
    if (reginfo == nullptr) return false;
    if (netsnmp_find_handler_by_name(reginfo, kContextHandlerName) != nullptr) return true;
    netsnmp_mib_handler *h = netsnmp_create_handler(kContextHandlerName, context_handler);
    if (h == nullptr) return false;
    /* The tag is only compared, never freed or dereferenced. */
    h->myvoid = const_cast<void *>(tag);
    if (netsnmp_inject_handler(reginfo, h) != SNMPERR_SUCCESS) {
        netsnmp_handler_free(h);
        return false;
    }
    return true;
}

const void *request_context_tag(const netsnmp_handler_registration *reginfo) {
    if (reginfo == nullptr) return nullptr;
    for (const netsnmp_mib_handler *h = reginfo->handler; h != nullptr; h = h->next) {
        if (h->handler_name != nullptr && strcmp(h->handler_name, kContextHandlerName) == 0)
            return h->myvoid;
    }
    return nullptr;
}

}  // namespace bootvar_agent

using bootvar_agent::current_session;

extern "C" uint32_t agent_session_id(int /*reserved*/) {
    netsnmp_agent_session *asp = current_session();
    if (asp == nullptr || asp->pdu == nullptr) return 0;
    return static_cast<uint32_t>(asp->pdu->reqid);
}

extern "C" const char *agent_user_name(int /*reserved*/) {
    netsnmp_agent_session *asp = current_session();
    if (asp == nullptr || asp->pdu == nullptr) return bootvar_agent::set_user(nullptr, 0);
    netsnmp_pdu *pdu = asp->pdu;
    switch (pdu->version) {
    case SNMP_VERSION_3: return bootvar_agent::set_user(pdu->securityName, pdu->securityNameLen);
    case SNMP_VERSION_1:
    case SNMP_VERSION_2c: {
        const char *sec = bootvar_agent::community_security_name(pdu);
        return bootvar_agent::set_user(sec, sec ? strlen(sec) : 0);
    }
    default: return bootvar_agent::set_user("agentx", 6);
    }
}

extern "C" void agent_log_error(const agentErrorRecord *record) {
    if (record == nullptr) return;
    size_t len = 0;
    while (len < sizeof record->errorText && record->errorText[len] != '\0') len++;
    int32_t code = record->errorCode;
    snmp_log(LOG_ERR, "module error: code %d (0x%08x): %.*s\n", static_cast<int>(code),
             static_cast<unsigned>(code), static_cast<int>(len), record->errorText);
}
