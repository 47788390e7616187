/*
 * The platform's request/reply message service, as a MIB module sees it.
 * Implemented by the general utility library (libplatutil.so).
 */
#ifndef PLATFORM_MSG_SERVICE_H
#define PLATFORM_MSG_SERVICE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Reply queue of the agent process; the host agent sets it, modules only read it. */
extern uint32_t agent_reply_queue;

/*
 * One synchronous exchange with the service that owns `opcode`.
 *
 *   req_type    request type of the service (GET_REQ 1, GETNEXT_REQ 2, SET_REQ 3)
 *   request     the request record, *length bytes, already in network byte order
 *   reply       address of the reply pointer, or NULL when no reply is wanted.
 *               On return *reply is NULL or a buffer that the caller releases
 *               with free(); *length then holds its size in bytes.
 *   length      on entry the request's length, on return the reply's length
 *   user        who asked (the SNMP security name); recorded by the service
 *   session     the agent's session id; recorded by the service
 *   priority    request class; carried to the service (80 for SNMP requests)
 *   reply_queue the caller's reply queue (agent_reply_queue)
 *   timeout_s   seconds to wait for the whole exchange; 0 means the default
 *
 * Returns 0 on success, a service result code, or one of the client's own
 * RESULT_MSG_* codes (platform/result_codes.h).
 */
int32_t msg_transact(uint32_t opcode, uint32_t req_type, const void *request, void **reply,
                     uint32_t *length, const char *user, uint32_t session, uint32_t priority,
                     uint32_t reply_queue, uint32_t timeout_s);

#ifdef __cplusplus
}
#endif

#endif
