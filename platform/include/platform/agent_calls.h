/*
 * Calls that the host SNMP agent offers the modules it loads. The agent
 * process defines them (exported from its executable).
 */
#ifndef PLATFORM_AGENT_CALLS_H
#define PLATFORM_AGENT_CALLS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The error record a module hands to the agent after a failed update. */
#define AGENT_ERROR_HEAD_LEN 260
#define AGENT_ERROR_TEXT_LEN 208
typedef struct agentErrorRecord {
    unsigned char opaqueHead[AGENT_ERROR_HEAD_LEN]; /* the agent's; modules never write it */
    int32_t errorCode;                              /* platform result code, host order */
    char errorText[AGENT_ERROR_TEXT_LEN];           /* its text, zero-terminated */
} agentErrorRecord;

/* Session id of the request being served; the argument is reserved (0). */
uint32_t agent_session_id(int reserved);

/* Security name of the request being served (community or SNMPv3 user);
 * never NULL. The argument is reserved (0). */
const char *agent_user_name(int reserved);

/* Records a module's error record in the agent's log. */
void agent_log_error(const agentErrorRecord *record);

#ifdef __cplusplus
}
#endif

#endif
