// The gateway's relay as the rest of the management side reaches it: the
// carriage hands it REQUESTs and ACKs, the direct path hands it the
// agent's requests without IKE. The relay fills the table at start; until
// then the table refuses: a REQUEST or an ACK fails its query.
#pragma once

#include <stdint.h>

class IkeQuery;

namespace PMP {

struct relay_ops_t {
    void (*server_init)() = nullptr;
    void (*server_finit)() = nullptr;
    // Operation 1; session: the relay record a worker completes (none from
    // the carriage). Completes the query with `done`, now or later.
    bool (*process_client_request)(IkeQuery& query, void* session) = nullptr;
    // Operation 4.
    bool (*process_client_ack)(IkeQuery& query) = nullptr;
    // The IKE SA (or direct session) that held the relay record goes.
    void (*server_close_session)(void* session, const uint64_t& ref) = nullptr;
};

// Installs the relay's operations; slots left null refuse as above.
void set_relay_ops(const relay_ops_t& ops);
// The operations in place, never with a null request or ACK slot.
const relay_ops_t& relay_ops();

}  // namespace PMP
