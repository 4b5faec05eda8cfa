// The management protocol's carriage: every message is the attribute list
// of one IKE configuration payload, handed over by the engine's management
// query. The operation received chooses the side: nothing or a REPLY go to
// the agent's request frame, a REQUEST or an ACK to the gateway's relay.
#pragma once

#include <stdint.h>

#include "pmp/pmp_protocol.h"
#include "pmp/pmp_relay_ops.h"

class IkeQuery;
struct IkeQueryProcessPmp;

namespace PMP {

// Start (tools, relay, client) and stop (relay, client, tools) with the IKE
// stage; init also puts the engine's operations and the direct path in the
// frame.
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
