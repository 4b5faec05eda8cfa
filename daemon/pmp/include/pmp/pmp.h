// The management protocol's carriage: every message is the attribute list
// of one IKE configuration payload, handed over by the engine's management
// query. The operation received chooses the side: nothing or a REPLY go to
// the agent's request frame, a REQUEST or an ACK to the gateway's relay.
#pragma once

#include <stdint.h>

#include "pmp/pmp_protocol.h"

class IkeQuery;
struct IkeQueryProcessPmp;

namespace PMP {

// The gateway's relay as the carriage reaches it. Until a relay joins, the
// default refuses: a REQUEST or an ACK fails its query, nothing is kept.
struct relay_ops_t {
    void (*server_init)() = nullptr;
    void (*server_finit)() = nullptr;
    // Operation 1; session: the relay record of the exchange (none here).
    bool (*process_client_request)(IkeQuery& query, void* session) = nullptr;
    // Operation 4.
    bool (*process_client_ack)(IkeQuery& query) = nullptr;
    // The IKE SA that held the relay session goes.
    void (*server_close_session)(void* session, const uint64_t& ref) = nullptr;
};
void set_relay_ops(const relay_ops_t& ops);

// Start (tools, relay, client) and stop (relay, client, tools) with the IKE
// stage; init also puts the engine's operations in the frame.
void init();
void finit();

// The engine's entry: dispatches by the received operation and returns what
// the handler returns (false for an operation nobody serves).
bool process(IkeQuery& query);
void queryProcessPMP(IkeQueryProcessPmp& query);
// The IKE request that carried a management session ended (error null on success).
void endPmpSession(void* session, const uint64_t& ref, const char* error);
// An IKE SA that held a relay session goes.
void deletePmpSessionInfo(void* session, const uint64_t& ref);

}  // namespace PMP
