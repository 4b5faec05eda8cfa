// The agent's management request frame: requests wait in a pending list
// until a session exists and then run, one at a time in queue order, on the
// one management session (over IKE through an IPsec rule, or straight to the
// relay of this daemon). The engine binds the first running request to each
// management query; the request adds its attributes to the REQUEST and reads
// the REPLY.
#pragma once

#include <stdint.h>
#include <time.h>

#include <string>

#include "basekit/llist.h"
#include "basekit/locks.h"
#include "ike/ike_types.h"
#include "journal/log_message.h"

class IkeQuery;
namespace update {
struct pmp_params_t;
}

namespace PMP {

class Request_t {
public:
    enum result_t : int {
        RESULT_RUNNING = 0,       // queued or running
        RESULT_REPLY = 1,         // the server's reply was processed
        RESULT_STOPPED = 2,       // stopped, or no session to start
        RESULT_UPDATE = 3,        // the reply was a server command, handled by the request
        RESULT_SERVER_ERROR = 4,  // the reply was bad or an error reply
        RESULT_IKE_FAILED = 5,    // the IKE session failed or ended with an error
        RESULT_RELAY_FAILED = 6,  // the direct session to the relay could not be started
    };
    // IKE authentication methods of a direct session.
    enum auth_method_t : int { AUTH_NONE = 0, AUTH_EAP = 1, AUTH_PRESHARED_KEY = 2, AUTH_SIGNATURE = 3 };

    // An idle request; the name (kept by pointer) shows in the counters line.
    explicit Request_t(const char* name);
    virtual ~Request_t() = default;
    Request_t(const Request_t&) = delete;
    Request_t& operator=(const Request_t&) = delete;

    // The result, read under the frame's lock.
    [[nodiscard]] result_t Result() const;
    // Queues the request and returns at once: running when a session is set
    // (started on an event-manager worker when none ran), pending when pend
    // is true; false (nothing queued) without a session and without pend,
    // and while the client is stopped (the result is then RESULT_STOPPED).
    bool SendAsync(bool pend);
    // One session over IKE through the IPsec rule; returns the result when
    // the request has finished.
    [[nodiscard]] virtual result_t InitiatePmpSession(const IPSEC_RULE_ID& rule);
    // One direct session to the relay of this daemon, as the identity
    // (type, data) authenticated with the method; returns when finished.
    [[nodiscard]] virtual result_t InitiateJkSession(uint16_t id_length, uint16_t id_type, const std::string& id_value,
                                                     const IkeIpPort& relay, auth_method_t method);
    // Stops every request and forgets the session (stop_all).
    virtual void StopAll();
    // Deletes the management IKE SA and waits until no request runs (wait_stop_all).
    virtual void WaitStopAll();
    // Stops this request and waits until it has left the lists (Done is not called).
    void WaitStop();
    // Waits until this request has left the lists; its result.
    [[nodiscard]] result_t WaitResult();

    // Adds the common attributes of a REQUEST; a derived request calls it
    // first and then adds its own.
    virtual void on_send_request_to_server(IkeQuery& query);
    // Reads the common attributes of a REPLY and returns 1; a derived request
    // calls it first and returns its own result (0: not finished, it has
    // added its next REQUEST itself).
    virtual int on_process_server_reply(IkeQuery& query);
    // Called once, under the frame's lock, when the request leaves the
    // running or the pending list.
    virtual void Done() {}

    // What the requests and their callers read and leave; the frame's lock
    // guards node and result, the rest belongs to the request's session.
    basekit::llist_node_t<Request_t> node;
    result_t result = RESULT_RUNNING;
    bool send_sysid = true;            // the next REQUEST carries the system identity
    std::string cookie;                // the last JK.Cookie received
    std::string agent;                 // PMP.Agent, sent when not empty
    uint32_t peer_addr = 0;            // first word of the last query's remote address
    TLogIdent ident = no_log_ident();  // the last query's log identity (none yet)
    std::string relay_host;            // direct sessions: the relay's "host:port"
    std::string error_text;            // why the frame ended the request with a failure
    const char* name;

protected:
    // The common body of both session starts: a valid rule for IKE, else
    // the identity, the relay address and the method of a direct session.
    result_t InitiatePmpSession_(const IPSEC_RULE_ID& rule, const IkeIdPtr* id, const IkeIpPort* relay,
                                 auth_method_t method);
};

// What the frame asks of the engine and of the direct path; the daemon's
// come from PMP::init, tests script them. Every slot is called outside the
// frame's lock.
struct client_ops_t {
    // Starts a management session on the IKE SA of ref (0: one made for the
    // rule and the goal); false when the engine does not initiate.
    bool (*initiate)(uint64_t ref, IkeSaGoal goal, void* context, const IPSEC_RULE_ID& rule) = nullptr;
    // Deletes the IKE SA of ref; false when there is none.
    bool (*delete_ike_sa)(uint64_t ref) = nullptr;
    // The IKE rule that the policy names for the IPsec rule; false when the
    // IPsec rule is not known.
    bool (*ike_rule_of)(const IPSEC_RULE_ID& rule, IKE_RULE_ID& out) = nullptr;
    // Clears the IKE SAs of the IKE rule.
    void (*clear)(const IKE_RULE_ID& rule) = nullptr;
    // Pauses new exchanges (true when paused) and resumes them.
    bool (*pause)() = nullptr;
    void (*resume)() = nullptr;
    // Starts a direct session to the relay; false when it cannot.
    bool (*direct_start)(Request_t& request, const IkeIdPtr& id, const IkeIpPort& relay, int method) = nullptr;
    // A direct query's relay host ("host:port"), copied into the request.
    void (*direct_relay_host)(IkeQuery& query, std::string& host) = nullptr;
    // The clock of the frame's timed waits and the wait itself: on the
    // frame's condition (its lock held exactly once) until the deadline;
    // false when it passed. Null: the real clock and condition.
    time_t (*now)() = nullptr;
    bool (*wait_until)(basekit::ConditionVariable::Lock& lock, time_t deadline) = nullptr;
    // The update service's status report (client::send_command_update_status
    // in the daemon), installed as the service's callback by client_init;
    // null: none. A slot, so that the frame links without the commands.
    void (*update_status)(const update::pmp_params_t& params) = nullptr;
};

namespace client {

// The frame's collaborators; slots left null act as "cannot" (no engine,
// no direct path); the clock and the wait fall back to the real ones.
void set_ops(const client_ops_t& ops);
const client_ops_t& ops();

void client_init();
void client_finit();
// Operation 0: binds the first waiting request to the query and lets it
// add its REQUEST; true when a request was served.
bool send_request_to_server(IkeQuery& query);
// Operation 2: the served request reads the REPLY; a finished request makes
// way for the next one, which is sent at once.
bool process_server_reply(IkeQuery& query);
// The end of a management session (error text null on success); false when
// the context is null.
bool client_close_session(void* context, const uint64_t& ref, const char* error);

// Every pending and running request ends with RESULT_STOPPED (the one
// being served when the engine next queries it); the management IKE SA is
// deleted, its rule's IKE SAs cleared.
void stop_all();
// Deletes the management IKE SA, if any, and waits until no request runs.
void wait_stop_all();

// The counters line (VERBOSE_MODE_ON only): message 1 with "PMP::client_finit ".
void PMP_COUNTS_LOG_();

}  // namespace client
}  // namespace PMP
