// The carriage: the engine's one management entry, dispatched by the
// operation received, and the start and stop of the management side.
#include "pmp/pmp.h"

#include "ike/ike_init.h"
#include "ike/ike_host.h"
#include "ike/ike_ops.h"
#include "ike/ike_query.h"
#include "pmp/pmp_client.h"
#include "pmp/pmp_tools.h"

namespace PMP {

namespace {

relay_ops_t g_relay;

// No relay in this daemon yet: what reaches it fails its query.
bool refuse_request(IkeQuery& query, void*) {
    query.done(PMP_QUERY_KIND, -1);
    return false;
}
bool refuse_ack(IkeQuery& query) { return refuse_request(query, nullptr); }

relay_ops_t refusing_relay() {
    relay_ops_t ops;
    ops.process_client_request = refuse_request;
    ops.process_client_ack = refuse_ack;
    return ops;
}

// The engine's side of the request frame.
bool engine_initiate(uint64_t ref, IkeSaGoal goal, void* context, const IPSEC_RULE_ID& rule) {
    return IkeInitiatePmpSession(ref, goal, context, rule);
}
bool engine_delete(uint64_t ref) { return IkeDeleteIkeSa(ref); }
bool engine_ike_rule_of(const IPSEC_RULE_ID& rule, IKE_RULE_ID& out) {
    return ikeHost().lpGetIkeRuleAsInitiator(IKE_VERSION_ANY, IKE_GOAL_PMPV2, rule, out);
}
void engine_clear(const IKE_RULE_ID& rule) {
    // False: the engine is not running, so there is nothing to clear.
    (void)IkeClear(IKE_CLEAR_ALL, nullptr, rule);
}
bool engine_pause() { return IkePause(nullptr); }

}  // namespace

void set_relay_ops(const relay_ops_t& ops) {
    g_relay = ops;
    if (g_relay.process_client_request == nullptr) g_relay.process_client_request = refuse_request;
    if (g_relay.process_client_ack == nullptr) g_relay.process_client_ack = refuse_ack;
}

void init() {
    if (g_relay.process_client_request == nullptr) g_relay = refusing_relay();
    client_ops_t ops = client::ops();
    ops.initiate = engine_initiate;
    ops.delete_ike_sa = engine_delete;
    ops.ike_rule_of = engine_ike_rule_of;
    ops.clear = engine_clear;
    ops.pause = engine_pause;
    ops.resume = IkeResume;
    client::set_ops(ops);
    pmp_tools_init();
    if (g_relay.server_init != nullptr) g_relay.server_init();
    client::client_init();
}

void finit() {
    if (g_relay.server_finit != nullptr) g_relay.server_finit();
    client::client_finit();
    pmp_tools_fini();
}

bool process(IkeQuery& query) {
    if (g_relay.process_client_request == nullptr) g_relay = refusing_relay();
    switch (query.numParams(IKE_QP_CFG_TYPE)) {
        case OP_NONE: return client::send_request_to_server(query);
        case OP_REQUEST: return g_relay.process_client_request(query, nullptr);
        case OP_REPLY: return client::process_server_reply(query);
        case OP_ACK: return g_relay.process_client_ack(query);
        default: return false;  // a SET is for version 2 agents, which this one is not
    }
}

void queryProcessPMP(IkeQueryProcessPmp& query) { (void)process(query); }  // the query carries the outcome

void endPmpSession(void* session, const uint64_t& ref, const char* error) {
    (void)client::client_close_session(session, ref, error);  // false: no session to end
}

void deletePmpSessionInfo(void* session, const uint64_t& ref) {
    if (g_relay.server_close_session != nullptr) g_relay.server_close_session(session, ref);
}

}  // namespace PMP
