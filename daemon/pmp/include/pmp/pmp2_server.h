// The gateway's relay: one session record per IKE SA that collects an
// agent's request (it may come in pieces), turns its attributes into the
// query string of a request to the management server, hands the session to
// the worker pool and serves the server's answer, compressed, back to the
// agent in pieces of at most PMP_RELAY_PIECE bytes. Nine canned XML replies
// stand in for the answer when the server cannot be asked.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "basekit/llist.h"
#include "basekit/locks.h"
#include "journal/log_message.h"
#include "pmp/pmp.h"

class IkeQuery;

namespace PMP {
namespace server {

// The largest piece served to an agent over IKE, and over the direct path,
// where a piece is only bounded by the attribute's 16-bit length.
constexpr size_t PMP_RELAY_PIECE = 1020;
constexpr size_t PMP_RELAY_DIRECT_PIECE = 65535;

// The most request body one session collects from LSP.Body pieces: an agent
// cannot make the gateway hold more than this per IKE SA.
constexpr size_t PMP_RELAY_MAX_REQUEST_BODY = size_t(16) << 20;

// Statuses the relay fails a query with (`done` with PMP_QUERY_KIND).
enum relay_status_t : int {
    RELAY_SESSION_BUSY = -111,   // a request while the session is in work
    RELAY_NO_SESSION = -1,       // an ACK on an IKE SA without a session
    RELAY_ACK_BUSY = -222,       // an ACK while the session is in work
    RELAY_BODY_TOO_LONG = -333,  // the collected body would pass the cap
};

// The hash an answer without a Policy-Id (and every canned reply) carries:
// agents never keep it.
constexpr char PMP_RELAY_NO_HASH[] = "00000000000000000000000000000000";

// The management server's answer as either transport fills it.
struct jk_stub_response_t {
    std::string cookie;  // the server's session id ("JSESSIONID=")
    std::string hash;    // the "Policy-Id" header; 32 '0' when substituted
    std::string body;
    bool compressed = false;           // came with content encoding "compress"
    std::vector<std::string> headers;  // "name=value" the agent must see

    void clear();
};

// The canned replies; ERR_XML_COUNT is their number.
enum ErrorXmlId_t : unsigned {
    ERR_XML_JK_CONNECT = 0,
    ERR_XML_COMPRESS = 1,
    ERR_XML_JK_INIT = 2,
    ERR_XML_QUEUE_FULL = 3,
    ERR_XML_POOL_NOT_RUNNING = 4,
    ERR_XML_POOL_EMPTY = 5,
    ERR_XML_HTTP_INIT = 6,
    ERR_XML_HTTP_CONNECT = 7,
    ERR_XML_MANAGEMENT_OFF = 8,
    ERR_XML_COUNT = 9,
};

// The XML texts, each one line: the declaration, <response code="3">, the
// message, </response>.
extern const char* const g_error_xmls[ERR_XML_COUNT];

// Sets response's hash to 32 '0' and compressed to false; returns the
// compressed canned reply of id (compressed once, on first use or at
// server_init). An id out of range gives an empty text.
const std::string& errorToXML(ErrorXmlId_t id, jk_stub_response_t& response);

// The relay state of one IKE SA. Created by the SA's first request, kept in
// the SA's relay cell, destroyed when refs reaches 0. `mutex` guards only
// refs and busy; every other field belongs to the thread that set busy.
struct pmp_server_session_t {
    pmp_server_session_t();
    ~pmp_server_session_t();
    pmp_server_session_t(const pmp_server_session_t&) = delete;
    pmp_server_session_t& operator=(const pmp_server_session_t&) = delete;

    basekit::ObjectLevelLockable mutex;
    int refs = 1;  // the IKE SA's, and one while a request is in work
    bool busy = false;
    std::string reply;         // the compressed answer being served
    std::string request_body;  // collected from LSP.Body pieces
    // The query's asynchronous handle while queued or served by a worker.
    IkeQuery* async_query = nullptr;
    uint32_t agent_addr = 0;  // the agent's IPv4 address
    std::string client_id;    // the agent's identity for the server
    uint16_t version = 0;     // 0 none yet, 2, 3, 4, or 1000 and above
    uint32_t position = 0;    // where in reply the agent wants the next piece
    std::string query;        // the query string built from the request
    std::string agent_hash;
    std::string agent_cookie;
    jk_stub_response_t response;
    TLogIdent ident{};
    bool direct = false;  // came over the direct path (IKE version 0)
    bool host_reported = false;
    basekit::llist_node_t<pmp_server_session_t> queue_link;
};

// Records in existence (the leak checks of the tests).
size_t pmp_server_sessions_live();

// Serialises the creation of records and their destruction when an IKE SA
// goes; taken before a record's mutex, never after.
extern basekit::ObjectLevelLockable g_pmp_ss_lock;

// What the worker pool offers the relay: the submission of a whole request.
enum submit_t {
    SUBMIT_QUEUED,  // the pool holds the session and the query's async handle
    SUBMIT_CANNED,  // a canned reply is in session.reply: the relay serves it now
};
struct pool_ops_t {
    // Either takes query.async() into session.async_query and queues the
    // busy session (a worker later calls process_client_request with the
    // handle and the session), or places a canned reply with errorToXML.
    // A query that gives no handle cannot be completed later: never queued.
    submit_t (*submit)(IkeQuery& query, pmp_server_session_t& session) = nullptr;
    // The pool's start and stop, run by the relay's own (after the canned
    // replies are made, and at its stop). Null: nothing to start or stop.
    bool (*start)() = nullptr;
    void (*stop)() = nullptr;
};
// Filled before the relay starts. The default (and a table without submit)
// answers every request with ERR_XML_POOL_NOT_RUNNING.
void set_pool_ops(const pool_ops_t& ops);

// Operation 1. With no session: the intake of a request from the engine.
// With a session: a worker's call once the answer is in reply; the query is
// then the async handle. Completes the query except when no record could be
// kept (false); false also for a busy session, true otherwise.
bool process_client_request(IkeQuery& query, pmp_server_session_t* session);

// Operation 4, a version 2 agent's acknowledgement of a piece.
bool process_client_ack(IkeQuery& query);

// The IKE SA that held session (its relay cell's value, null for none) goes;
// ref names the SA in the log. The record lives on while a request of it is
// in work and goes with that request's release.
void server_close_session(void* session, const uint64_t& ref);

// Drops the reference of the request in work: clears busy, and destroys the
// record when no reference is left. For the pool, which releases a session
// whose exchange vanished while queued.
void pmp_server_release(pmp_server_session_t* session);

// Appends length bytes of value to out with TAB, LF, CR, space, '#', '%',
// '&', '/' and '?' percent-encoded (upper-case digits); other bytes pass.
void pmp_append_attr_value_(std::string& out, const void* value, size_t length);

// Removes the first parameter name (with its '&' and '=', e.g. "&hash=")
// and its value up to the next '&' from query.
void query_uri_erase_attr_(std::string& query, const char* name);

// The relay as the carriage reaches it (install with PMP::set_relay_ops).
const relay_ops_t& relay_ops();

}  // namespace server
}  // namespace PMP
