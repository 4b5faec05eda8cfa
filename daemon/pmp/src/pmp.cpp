// The carriage: the engine's one management entry, dispatched by the
// operation received, and the start and stop of the management side.
#include "pmp/pmp.h"

#include "ike/ike_init.h"
#include "ike/ike_host.h"
#include "ike/ike_ops.h"
#include "frame/alg_listeners.h"
#include "ike/ike_query.h"
#include "lsp/lsp_pmp.h"
#include "pmp/pmp2_client.h"
#include "pmp/pmp_client.h"
#include "pmp/pmp_client_commands.h"
#include "pmp/pmp_direct.h"
#include "pmp/pmp2_pool.h"
#include "pmp/pmp2_server.h"
#include "pmp/pmp_tools.h"

namespace PMP {

namespace {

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

// The activator's policy request. It lives as long as the program: the
// activator may still be running a session with it when the client stops.
UpLspRequest_t& policy_request() {
    static UpLspRequest_t* request = new UpLspRequest_t;
    return *request;
}

}  // namespace

void init() {
    // The gateway's relay, its worker pool and the pool's transports to the
    // management server, unless a test put its own in place.
    if (!relay_ops_installed()) {
        set_relay_ops(server::relay_ops());
        server::set_pool_ops(server::pool_ops());
        server::set_transport_ops(server::default_transport_ops());
    }
    client_ops_t ops = client::ops();
    ops.initiate = engine_initiate;
    ops.delete_ike_sa = engine_delete;
    ops.ike_rule_of = engine_ike_rule_of;
    ops.clear = engine_clear;
    ops.pause = engine_pause;
    ops.resume = IkeResume;
    ops.direct_start = direct::JkInitiatePmpSession;
    ops.direct_relay_host = directAccessQueryGetJkHost;
    ops.update_status = client::send_command_update_status;
    client::set_ops(ops);
    pmp_tools_init();
    if (relay_ops().server_init != nullptr) relay_ops().server_init();
    client::client_init();
    lsp_pmp_register_request(&policy_request());
    ALGCmdListener_SetFetch(client::alg_policy_fetch);
}

void finit() {
    if (relay_ops().server_finit != nullptr) relay_ops().server_finit();
    lsp_pmp_register_request(nullptr);
    ALGCmdListener_SetFetch(nullptr);
    client::client_finit();
    pmp_tools_fini();
}

bool process(IkeQuery& query) {
    switch (query.numParams(IKE_QP_CFG_TYPE)) {
        case OP_NONE: return client::send_request_to_server(query);
        case OP_REQUEST: return relay_ops().process_client_request(query, nullptr);
        case OP_REPLY: return client::process_server_reply(query);
        case OP_ACK: return relay_ops().process_client_ack(query);
        default: return false;  // a SET is for version 2 agents, which this one is not
    }
}

void queryProcessPMP(IkeQueryProcessPmp& query) { (void)process(query); }  // the query carries the outcome

void endPmpSession(void* session, const uint64_t& ref, const char* error) {
    (void)client::client_close_session(session, ref, error);  // false: no session to end
}

void deletePmpSessionInfo(void* session, const uint64_t& ref) {
    if (relay_ops().server_close_session != nullptr) relay_ops().server_close_session(session, ref);
}

}  // namespace PMP
