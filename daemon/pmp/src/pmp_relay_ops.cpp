// The relay's table of operations, refusing until the relay fills it.
#include "pmp/pmp_relay_ops.h"

#include "ike/ike_query.h"
#include "pmp/pmp_protocol.h"

namespace PMP {

namespace {

// No relay in this daemon: what reaches it fails its query.
bool refuse_request(IkeQuery& query, void*) {
    query.done(PMP_QUERY_KIND, -1);
    return false;
}
bool refuse_ack(IkeQuery& query) { return refuse_request(query, nullptr); }

relay_ops_t refusing() {
    relay_ops_t ops;
    ops.process_client_request = refuse_request;
    ops.process_client_ack = refuse_ack;
    return ops;
}

relay_ops_t g_relay = refusing();

}  // namespace

void set_relay_ops(const relay_ops_t& ops) {
    g_relay = ops;
    if (g_relay.process_client_request == nullptr) g_relay.process_client_request = refuse_request;
    if (g_relay.process_client_ack == nullptr) g_relay.process_client_ack = refuse_ack;
}

const relay_ops_t& relay_ops() { return g_relay; }

}  // namespace PMP
