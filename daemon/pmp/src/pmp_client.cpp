// The agent's request frame: the running and pending lists, the one session
// at a time, the binding of the first running request to each management
// query, results, stops and the counters written at shutdown.
#include "pmp/pmp_client.h"

#include <string.h>

#include <string>

#include "ike/ike_query.h"
#include "journal/log_ids.h"
#include "journal/log_message.h"
#include "journal/log_queue.h"
#include "pmp/pmp_protocol.h"
#include "pmp/pmp_tools.h"
#include "reactor.h"
#include "settingstore/server.h"
#include "strbuf.h"
#include "update/update_service.h"

namespace PMP {

namespace {

// The session's parameters. A direct session keeps copies of the identity
// and the relay address: the caller's objects may be gone when a queued
// request starts the next session.
struct session_params_t {
    uint64_t ref = 0;  // the management IKE SA, 0 when unknown
    IPSEC_RULE_ID rule = IPSEC_RULE_ID_INVALID;
    bool has_id = false;  // a direct session's identity was given
    uint16_t id_type = 0;
    std::string id_data;
    IkeIpPort relay;
    int method = 0;

    bool set() const { return rule != IPSEC_RULE_ID_INVALID || has_id; }
    // Without a rule the session goes straight to the relay of this daemon.
    bool direct() const { return rule == IPSEC_RULE_ID_INVALID; }
    bool same(const session_params_t& o) const {
        return rule == o.rule && has_id == o.has_id && id_type == o.id_type && id_data == o.id_data &&
               relay == o.relay && method == o.method;
    }
    void clear() {
        rule = IPSEC_RULE_ID_INVALID;
        has_id = false;
        id_type = 0;
        id_data.clear();
        relay = IkeIpPort();
        method = 0;
    }
};

// The counters of the counters line.
enum counter_t {
    C_SYNC_STARTED = 0,
    C_SYNC_FAILED = 1,
    C_END_ERROR = 2,
    C_END_OK = 3,
    C_NEXT_BOUND = 4,
    C_NONE_BOUND = 5,
    C_STOPPED_DROPPED = 7,
    C_ASYNC_NOTHING = 8,
    C_ASYNC_STARTED = 9,
    C_ASYNC_FAILED = 10,
    C_COUNT = 11,
};

// One lock and one condition guard the lists, the parameters, the counters
// and every request's node and result.
basekit::ConditionVariable g_requests_cv;
basekit::llist_t<Request_t> g_requests;         // running
basekit::llist_t<Request_t> g_requests_pended;  // waiting for a session
session_params_t g_pmp_params;
uint32_t g_counts[C_COUNT];
// IKE sessions starting or started and not yet ended: one that ends without
// error ends the requests it left only when no later session is counted. (A
// direct session ends its requests itself.)
unsigned g_open_sessions = 0;
client_ops_t g_ops;
// Between client_init and client_finit. A request queued once the client
// has stopped would wait for a session that never comes.
bool g_client_running = false;

typedef basekit::ConditionVariable::Lock Guard;
typedef basekit::llist_node_t<Request_t> Node;

// The rounds client_finit waits for running requests before it ends them.
constexpr int kFinitRounds = 3;
constexpr int kFinitRoundSeconds = 20;
// The counters line names at most this many requests.
constexpr int kCountedNames = 10;

time_t now() { return g_ops.now != nullptr ? g_ops.now() : time(nullptr); }

bool wait_until(Guard& lock, time_t deadline) {
    if (g_ops.wait_until != nullptr) return g_ops.wait_until(lock, deadline);
    const time_t left = deadline - time(nullptr);
    return left > 0 && lock.TimedWait((int)left);
}

// Takes every node off the list in order; a request still at 0 gets the
// result and the error text; each leaves through Done.
void end_requests(basekit::llist_t<Request_t>& list, Request_t::result_t result, const char* error) {
    while (Node* n = list.pop_front()) {
        Request_t* r = n->owner;
        if (r->result == Request_t::RESULT_RUNNING) {
            r->result = result;
            r->error_text = error != nullptr ? error : "";
        }
        r->Done();
    }
}

// The node of the list that the request owns: its own (SendAsync) or the
// one of its synchronous start; null when it is in neither.
Node* node_of(basekit::llist_t<Request_t>& list, const Request_t* r) {
    for (Node* n = list.first(); n != nullptr; n = list.after(n))
        if (n->owner == r) return n;
    return nullptr;
}

// The request the query serves: the one it names through parameter 23
// unless that one was stopped (then dropped), else the first running
// request still at 0, dropping the finished ones before it. Under the lock.
Request_t* served_request(IkeQuery& query, bool& from_query) {
    from_query = false;
    g_pmp_params.ref = query.getSaRef();
    void** cell = static_cast<void**>(query.getParam(IKE_QP_PMP_SESSION));
    Request_t* named = cell != nullptr ? static_cast<Request_t*>(*cell) : nullptr;
    if (named != nullptr) {
        if (named->result != Request_t::RESULT_STOPPED) {
            from_query = true;
            return named;
        }
        if (Node* n = node_of(g_requests, named)) g_requests.remove(n);
        named->Done();
        ++g_counts[C_STOPPED_DROPPED];
    }
    return nullptr;
}

// The first running request at 0, after dropping the finished ones before
// it; bound to the query (null when none). Under the lock.
Request_t* bind_next(IkeQuery& query) {
    Request_t* next = nullptr;
    while (Node* n = g_requests.first()) {
        if (n->owner->result == Request_t::RESULT_RUNNING) {
            next = n->owner;
            break;
        }
        g_requests.remove(n);
        n->owner->Done();
    }
    (void)query.setParam(IKE_QP_PMP_SESSION, reinterpret_cast<const uint8_t*>(next));  // false: nothing to bind to
    return next;
}

// Starts the session of the parameters: false when it could not be started.
bool start_session(const session_params_t& params, Request_t* first) {
    if (params.direct()) {
        if (g_ops.direct_start == nullptr || !params.has_id) return false;
        const IkeIdPtr id{(uint16_t)params.id_data.size(), params.id_type,
                          reinterpret_cast<const uint8_t*>(params.id_data.data())};
        return g_ops.direct_start(*first, id, params.relay, params.method);
    }
    if (g_ops.initiate == nullptr) return false;
    return g_ops.initiate(0, IKE_GOAL_PMPV2, first, params.rule);
}

// An IKE session counts from before its start: the start runs outside the
// lock, and the previous session's end arriving meanwhile must see that a
// later session is on its way, or it would end the new session's requests.
// Under the lock.
void count_session_starting(const session_params_t& params) {
    if (!params.direct()) ++g_open_sessions;
}

// Takes back the count of a start that failed. Under the lock.
void uncount_failed_start(const session_params_t& params) {
    if (!params.direct() && g_open_sessions != 0) --g_open_sessions;
}

Request_t::result_t failed_start(const session_params_t& params) {
    return params.direct() ? Request_t::RESULT_RELAY_FAILED : Request_t::RESULT_IKE_FAILED;
}

void initiate_session_async_(const _em_dest_t* event) {
    if (event->flag != 0) return;  // no worker took it: the session is not started here
    session_params_t params;
    Request_t* first = nullptr;
    {
        Guard lock(g_requests_cv);
        if (!g_pmp_params.set()) {
            end_requests(g_requests, Request_t::RESULT_STOPPED, nullptr);
            ++g_counts[C_ASYNC_NOTHING];
            lock.NotifyAll();
            return;
        }
        Node* n = g_requests.first();
        if (n != nullptr && n->owner->result == Request_t::RESULT_STOPPED) {
            g_requests.remove(n);
            n->owner->Done();
            ++g_counts[C_ASYNC_NOTHING];
            lock.NotifyAll();
            n = g_requests.first();
        }
        if (n == nullptr) return;
        first = n->owner;
        params = g_pmp_params;
        count_session_starting(params);
    }
    const bool started = start_session(params, first);
    Guard lock(g_requests_cv);
    if (started) {
        ++g_counts[C_ASYNC_STARTED];
        return;
    }
    uncount_failed_start(params);
    ++g_counts[C_ASYNC_FAILED];
    end_requests(g_requests, failed_start(params), nullptr);
    lock.NotifyAll();
}

}  // namespace

// ---- requests ----

Request_t::Request_t(const char* name) : name(name) { node.owner = this; }

Request_t::result_t Request_t::Result() const {
    Guard lock(g_requests_cv);
    return result;
}

bool Request_t::SendAsync(bool pend) {
    bool start = false;
    {
        Guard lock(g_requests_cv);
        while (node.linked()) lock.Wait();  // queued at most once
        if (!g_client_running) {
            result = RESULT_STOPPED;
            return false;
        }
        result = RESULT_RUNNING;
        if (g_pmp_params.set()) {
            start = g_requests.empty();
            g_requests.push_back(&node);
        } else if (pend) {
            g_requests_pended.push_back(&node);
            return true;
        } else {
            return false;
        }
    }
    if (start) EM_AsyncCall(initiate_session_async_, this);
    return true;
}

Request_t::result_t Request_t::InitiatePmpSession(const IPSEC_RULE_ID& rule) {
    return InitiatePmpSession_(rule, nullptr, nullptr, AUTH_NONE);
}

Request_t::result_t Request_t::InitiateJkSession(uint16_t id_length, uint16_t id_type, const std::string& id_value,
                                                 const IkeIpPort& relay, auth_method_t method) {
    const uint16_t n = id_length <= id_value.size() ? id_length : (uint16_t)id_value.size();
    const IkeIdPtr id{n, id_type, reinterpret_cast<const uint8_t*>(id_value.data())};
    return InitiatePmpSession_(IPSEC_RULE_ID_INVALID, &id, &relay, method);
}

Request_t::result_t Request_t::InitiatePmpSession_(const IPSEC_RULE_ID& rule, const IkeIdPtr* id,
                                                   const IkeIpPort* relay, auth_method_t method) {
    session_params_t given;
    given.rule = rule;
    if (id != nullptr) {
        given.has_id = true;
        given.id_type = id->type;
        given.id_data.assign(reinterpret_cast<const char*>(id->data), id->data != nullptr ? id->length : 0);
        if (relay != nullptr) given.relay = *relay;
        given.method = method;
    }
    Node here;  // this call's own place in the running list
    here.owner = this;
    bool start = false;
    session_params_t params;
    {
        Guard lock(g_requests_cv);
        result = RESULT_RUNNING;
        if (!given.same(g_pmp_params)) {
            // No new request joins the old session; wait until it has drained.
            g_pmp_params.clear();
            while (!g_requests.empty()) {
                lock.Wait();
                if (result == RESULT_STOPPED) return result;
            }
            g_pmp_params = given;
            g_pmp_params.ref = 0;
            start = true;
        } else {
            start = g_requests.empty();
        }
        g_requests.push_back(&here);
        g_requests.splice_back(g_requests_pended);
        params = g_pmp_params;
        if (start) count_session_starting(params);
    }
    const bool started = start && start_session(params, this);
    Guard lock(g_requests_cv);
    if (start && !started) {
        uncount_failed_start(params);
        ++g_counts[C_SYNC_FAILED];
        end_requests(g_requests, failed_start(params), nullptr);
        lock.NotifyAll();
        return result;
    }
    if (start) ++g_counts[C_SYNC_STARTED];
    while (here.linked()) lock.Wait();
    return result;
}

void Request_t::StopAll() { client::stop_all(); }

void Request_t::WaitStopAll() { client::wait_stop_all(); }

void Request_t::WaitStop() {
    Guard lock(g_requests_cv);
    Node* first = g_requests.first();
    if (first != nullptr && first->owner == this) {
        result = RESULT_STOPPED;  // being served: it leaves at the next query
    } else {
        if (Node* n = node_of(g_requests, this))
            g_requests.remove(n);
        else if (Node* p = node_of(g_requests_pended, this))
            g_requests_pended.remove(p);
        if (result == RESULT_RUNNING) result = RESULT_STOPPED;
        lock.NotifyAll();
    }
    while (node.linked()) lock.Wait();
}

Request_t::result_t Request_t::WaitResult() {
    Guard lock(g_requests_cv);
    while (node.linked()) lock.Wait();
    return result;
}

void Request_t::on_send_request_to_server(IkeQuery& query) {
    ident = query.getLogIdent();
    const IkeIpPort* remote = query.getRemoteIpPort();
    peer_addr = remote != nullptr ? remote->address : 0;
    const uint8_t op = OP_REQUEST;
    (void)query.setParam(IKE_QP_CFG_TYPE, &op);  // refused only once a type is set: the engine keeps it
    for (uint16_t v : {PMP_VERSION_3, PMP_VERSION_4}) {
        const uint8_t be[2] = {(uint8_t)(v >> 8), (uint8_t)v};
        query.addParam(IKE_QP_CFG_ATTRIBUTES, ATTR_PMP_VERSION, be, 2);
    }
    if (!agent.empty())
        query.addParam(IKE_QP_CFG_ATTRIBUTES, ATTR_PMP_AGENT, reinterpret_cast<const uint8_t*>(agent.data()),
                       (uint32_t)agent.size());
    if (send_sysid) pmp_tools_add_attr_sysid(query);
    if (!cookie.empty())
        query.addParam(IKE_QP_CFG_ATTRIBUTES, ATTR_JK_COOKIE, reinterpret_cast<const uint8_t*>(cookie.data()),
                       (uint32_t)cookie.size());
}

int Request_t::on_process_server_reply(IkeQuery& query) {
    ident = query.getLogIdent();
    const IkeIpPort* remote = query.getRemoteIpPort();
    peer_addr = remote != nullptr ? remote->address : 0;
    if (query.getIkeVersion() == 0 && relay_host.empty() && g_ops.direct_relay_host != nullptr)
        g_ops.direct_relay_host(query, relay_host);
    const unsigned count = query.numParams(IKE_QP_CFG_ATTRIBUTES);
    for (unsigned i = 0; i < count; ++i) {
        const auto* a = static_cast<const IkeDataPtr*>(query.getParam(IKE_QP_CFG_ATTRIBUTES, i));
        if (a == nullptr || a->type != ATTR_JK_COOKIE) continue;
        const std::string received(reinterpret_cast<const char*>(a->data), a->data != nullptr ? a->length : 0);
        send_sysid = received != cookie;
        if (send_sysid) cookie = received;
        return RESULT_REPLY;
    }
    send_sysid = false;
    return RESULT_REPLY;
}

// ---- the frame ----

namespace client {

void set_ops(const client_ops_t& ops) {
    Guard lock(g_requests_cv);
    g_ops = ops;
}

const client_ops_t& ops() { return g_ops; }

void client_init() {
    Guard lock(g_requests_cv);
    memset(g_counts, 0, sizeof g_counts);
    g_open_sessions = 0;
    g_client_running = true;
    update::on_send_status(g_ops.update_status);
}

void client_finit() {
    update::on_send_status(nullptr);
    Guard lock(g_requests_cv);
    g_client_running = false;
    g_pmp_params.clear();
    if (!g_requests.empty()) {
        PMP_COUNTS_LOG_();
        // A bounded wait: a session that never ends must not hold the stop.
        for (int round = 0; round < kFinitRounds && !g_requests.empty(); ++round) {
            const time_t deadline = now() + kFinitRoundSeconds;
            while (!g_requests.empty())
                if (!wait_until(lock, deadline)) {
                    if (!g_requests.empty()) PMP_COUNTS_LOG_();
                    break;
                }
        }
    }
    g_requests.splice_back(g_requests_pended);
    end_requests(g_requests, Request_t::RESULT_STOPPED, nullptr);
    lock.NotifyAll();
}

bool send_request_to_server(IkeQuery& query) {
    Request_t* served;
    {
        Guard lock(g_requests_cv);
        bool from_query = false;
        served = served_request(query, from_query);
        if (!from_query) {
            served = bind_next(query);
            lock.NotifyAll();
        }
    }
    if (served != nullptr) served->on_send_request_to_server(query);
    query.done(PMP_QUERY_KIND, 0);
    return served != nullptr;
}

bool process_server_reply(IkeQuery& query) {
    Request_t* served = nullptr;
    Request_t* next = nullptr;
    {
        Guard lock(g_requests_cv);
        bool from_query = false;
        served = served_request(query, from_query);
        if (!from_query) {
            next = bind_next(query);
            ++g_counts[next != nullptr ? C_NEXT_BOUND : C_NONE_BOUND];
            lock.NotifyAll();
        }
    }
    if (served != nullptr) {
        const int outcome = served->on_process_server_reply(query);
        if (outcome != Request_t::RESULT_RUNNING) {
            Guard lock(g_requests_cv);
            served->result = (Request_t::result_t)outcome;
            if (Node* n = node_of(g_requests, served)) g_requests.remove(n);  // the first, unless stopped meanwhile
            next = bind_next(query);
            ++g_counts[next != nullptr ? C_NEXT_BOUND : C_NONE_BOUND];
            served->Done();
            lock.NotifyAll();
        }
    }
    if (next != nullptr) next->on_send_request_to_server(query);
    query.done(PMP_QUERY_KIND, 0);
    return true;
}

bool client_close_session(void* context, const uint64_t&, const char* error) {
    if (context == nullptr) return false;
    Guard lock(g_requests_cv);
    if (g_open_sessions != 0) --g_open_sessions;
    if (error != nullptr) {
        ++g_counts[C_END_ERROR];
        end_requests(g_requests, Request_t::RESULT_IKE_FAILED, error);
    } else {
        ++g_counts[C_END_OK];
        // Requests the ended session left behind would wait for ever.
        if (g_open_sessions == 0) end_requests(g_requests, Request_t::RESULT_IKE_FAILED, "");
    }
    lock.NotifyAll();
    return true;
}

void stop_all() {
    uint64_t ref;
    IPSEC_RULE_ID rule;
    {
        Guard lock(g_requests_cv);
        ref = g_pmp_params.ref;
        rule = g_pmp_params.rule;
        g_pmp_params.clear();
        Node* first = g_requests.pop_front();
        if (first != nullptr) {
            first->owner->result = Request_t::RESULT_STOPPED;
            g_requests_pended.splice_back(g_requests);
        }
        end_requests(g_requests_pended, Request_t::RESULT_STOPPED, nullptr);
        // The engine may still hold the first: it leaves at the session's next query or end.
        if (first != nullptr) g_requests.push_front(first);
        lock.NotifyAll();
    }
    if (rule == IPSEC_RULE_ID_INVALID) return;
    const bool deleted = ref != 0 && g_ops.delete_ike_sa != nullptr && g_ops.delete_ike_sa(ref);
    IKE_RULE_ID ike_rule = IKE_RULE_ID_INVALID;
    if (g_ops.ike_rule_of != nullptr && g_ops.ike_rule_of(rule, ike_rule)) {
        if (g_ops.clear != nullptr) g_ops.clear(ike_rule);
    } else if (!deleted && g_ops.pause != nullptr && g_ops.pause()) {
        if (g_ops.resume != nullptr) g_ops.resume();
    }
}

void wait_stop_all() {
    uint64_t ref;
    {
        Guard lock(g_requests_cv);
        ref = g_pmp_params.ref;
    }
    // False: the SA went meanwhile, which is what was asked.
    if (ref != 0 && g_ops.delete_ike_sa != nullptr) (void)g_ops.delete_ike_sa(ref);
    Guard lock(g_requests_cv);
    while (!g_requests.empty()) lock.Wait();
    g_pmp_params.ref = 0;
}

void PMP_COUNTS_LOG_() {
    if (!LPARAMS::server.LOG.VERBOSE_MODE_ON.getValue()) return;
    Guard lock(g_requests_cv);
    strbuf_out_t<512> out;
    out.str("requests: ");
    int named = 0;
    for (Node* n = g_requests.first(); n != nullptr && named < kCountedNames; n = g_requests.after(n), ++named) {
        if (named != 0) out.str(", ");
        out.str(n->owner->name != nullptr ? n->owner->name : "");
    }
    out.str(", counts: ike init: ").u32(g_counts[C_SYNC_STARTED]).str("/").u32(g_counts[C_SYNC_FAILED]);
    out.str(" async: ").u32(g_counts[C_ASYNC_STARTED]).str("/").u32(g_counts[C_ASYNC_FAILED]);
    out.str(" end: ").u32(g_counts[C_END_ERROR]).str("/").u32(g_counts[C_END_OK]);
    out.str(", pmp end: ").u32(g_counts[C_NEXT_BOUND]).str("/").u32(g_counts[C_NONE_BOUND]);
    out.str(" stop: ").u32(g_counts[C_STOPPED_DROPPED]).str("/").u32(g_counts[C_ASYNC_NOTHING]);
    add_log_message(nullptr, LOG_MSG_TODO_INFO_2ARGS, "PMP::client_finit ", out.c_str());
}

}  // namespace client
}  // namespace PMP
