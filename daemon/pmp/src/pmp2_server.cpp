// The relay's sessions and the serving of the server's answer.
#include "pmp/pmp2_server.h"

#include <stdio.h>
#include <string.h>

#include <atomic>

#include "ike/ike_query.h"
#include "journal/log_ids.h"
#include "pmp/pmp_protocol.h"
#include "pmp/pmp_tools.h"
#include "settingstore/server.h"

namespace PMP {
namespace server {

basekit::ObjectLevelLockable g_pmp_ss_lock;

namespace {

typedef basekit::ObjectLevelLockable::Lock Guard;

std::atomic<size_t> g_live_sessions{0};

// The oldest agents' version: they are pushed the pieces and acknowledge each.
constexpr uint16_t kVersion2 = 2;

// ---- the pool seam ----

submit_t submit_pool_not_running(IkeQuery&, pmp_server_session_t& session) {
    TLogMessage(LOG_MSG_PMP_JK_THREADS_POOL_NOT, session.ident);
    session.reply = errorToXML(ERR_XML_POOL_NOT_RUNNING, session.response);
    return SUBMIT_CANNED;
}

typedef submit_t (*submit_fn)(IkeQuery&, pmp_server_session_t&);
// Atomic: the pool may install itself while engine threads already ask.
std::atomic<submit_fn> g_submit{submit_pool_not_running};
std::atomic<bool (*)()> g_pool_start{nullptr};
std::atomic<void (*)()> g_pool_stop{nullptr};

// ---- reading and adding attributes ----

uint16_t be16_at(const uint8_t* p) { return (uint16_t)(p[0] << 8 | p[1]); }
uint32_t be32_at(const uint8_t* p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }

// The i-th received attribute, copied: the query may reuse its view.
bool attribute_at(IkeQuery& query, unsigned i, IkeDataPtr& out) {
    const IkeDataPtr* a = static_cast<const IkeDataPtr*>(query.getParam(IKE_QP_CFG_ATTRIBUTES, i));
    if (a == nullptr) return false;
    out = *a;
    if (out.data == nullptr) out.length = 0;
    return true;
}

void add_bytes(IkeQuery& query, attribute_t type, const void* data, size_t length) {
    // A refused attribute fails the exchange in the engine; nothing to undo here.
    query.addParam(IKE_QP_CFG_ATTRIBUTES, type, static_cast<const uint8_t*>(data), (uint32_t)length);
}

void add_u16(IkeQuery& query, attribute_t type, uint16_t v) {
    const uint8_t b[2] = {(uint8_t)(v >> 8), (uint8_t)v};
    add_bytes(query, type, b, sizeof b);
}

void add_u32(IkeQuery& query, attribute_t type, uint32_t v) {
    const uint8_t b[4] = {(uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v};
    add_bytes(query, type, b, sizeof b);
}

void add_text(IkeQuery& query, attribute_t type, const std::string& text) {
    add_bytes(query, type, text.data(), text.size());
}

void set_operation(IkeQuery& query, operation_t op) {
    const uint8_t v = op;
    // Only the engine's own queries refuse it, and then it answers with its default.
    (void)query.setParam(IKE_QP_CFG_TYPE, &v);
}

void complete(IkeQuery& query, int status) { query.done(PMP_QUERY_KIND, status); }

// ---- sessions ----

// Marks the session in work; false when another request already is.
bool take(pmp_server_session_t& s) {
    Guard lock(s.mutex);
    if (s.busy) return false;
    s.busy = true;
    ++s.refs;
    return true;
}

// Drops one reference; true when it was the last.
bool unref(pmp_server_session_t& s, bool clear_busy) {
    Guard lock(s.mutex);
    if (clear_busy) s.busy = false;
    return --s.refs == 0;
}

pmp_server_session_t* new_session(IkeQuery& query) {
    pmp_server_session_t* s = new pmp_server_session_t;
    s->direct = query.getIkeVersion() == 0;
    const IkeIpPort* remote = query.getRemoteIpPort();
    if (remote != nullptr) s->agent_addr = remote->address;
    const IkeId* peer = query.getPeerId();
    pmp_tools_form_jk_client_id(peer != nullptr ? peer->view() : IkeIdPtr{}, query.getPeerAuthMethod(), s->client_id);
    s->ident = query.getLogIdent();
    return s;
}

TLogIdent sa_ref_ident(uint64_t ref) {
    TLogIdent ident;
    memset(&ident, 0, sizeof ident);
    memcpy(ident.value, &ref, sizeof ref);
    ident.level = -1;
    ident.kind = 1;
    return ident;
}

// ---- serving ----

void serve(IkeQuery& query, pmp_server_session_t& s) {
    s.request_body.clear();
    const bool plain_for_v4 = s.version == PMP_VERSION_4 && !s.response.compressed && !s.reply.empty();
    // A version 4 agent takes a compressed answer only when the server sent it so.
    add_u16(query, ATTR_PMP_VERSION, plain_for_v4 ? (uint16_t)PMP_VERSION_3 : s.version);
    if (!s.response.cookie.empty() && s.response.cookie != s.agent_cookie)
        add_text(query, ATTR_JK_COOKIE, s.response.cookie);
    if (!s.response.hash.empty() && s.response.hash != s.agent_hash) {
        // A new answer starts over; an answer without a Policy-Id (its hash
        // only '0's, which agents never keep) is asked for again with every
        // piece, so it goes on where the agent is or it would never end.
        if (s.response.hash.find_first_not_of('0') != std::string::npos) s.position = 0;
        add_text(query, ATTR_LSP_HASH, s.response.hash);
    }
    if (s.position >= s.reply.size()) s.position = 0;
    if (!s.reply.empty()) {
        size_t at = s.position;
        if (s.version == kVersion2) {
            // Version 2 is pushed its pieces from the start and acknowledges each.
            set_operation(query, OP_SET);
            add_u16(query, ATTR_PMP_VERSION, kVersion2);
            at = 0;
        }
        add_u32(query, ATTR_LSP_POSITION, (uint32_t)at);
        // A direct session takes as much as one attribute holds at once.
        const size_t piece = s.direct ? PMP_RELAY_DIRECT_PIECE : PMP_RELAY_PIECE;
        const size_t rest = s.reply.size() - at;
        if (rest <= piece)
            add_bytes(query, ATTR_LSP_BODY_LAST, s.reply.data() + at, rest);
        else
            add_bytes(query, ATTR_LSP_BODY, s.reply.data() + at, piece);
    }
    if (s.version > PMP_VERSION_3)
        for (const std::string& h : s.response.headers) add_text(query, ATTR_JK_HEADER, h);
    s.async_query = nullptr;
    pmp_server_release(&s);
    complete(query, 0);
}

// Drops the session's request and completes the query with status.
void finish(IkeQuery& query, pmp_server_session_t& s, int status) {
    pmp_server_release(&s);
    complete(query, status);
}

// Steps 4 and 5 of the intake: collects a body piece. True when the whole
// request is in and goes on to the full parse; otherwise the query is done.
bool collect(IkeQuery& query, pmp_server_session_t& s, unsigned count, uint16_t& agent_version) {
    const IkeDataPtr* piece = nullptr;
    IkeDataPtr last_piece;
    bool last = false;
    for (unsigned i = 0; i < count; ++i) {
        IkeDataPtr a;
        if (!attribute_at(query, i, a)) break;
        if (a.type == ATTR_LSP_BODY || a.type == ATTR_LSP_BODY_LAST) {
            last_piece = a;
            piece = &last_piece;
            if (a.type == ATTR_LSP_BODY_LAST) last = true;
        } else if (a.type == ATTR_PMP_VERSION && a.length == sizeof(uint16_t)) {
            agent_version = be16_at(a.data);
        }
    }
    if (piece == nullptr) {
        s.request_body.clear();
        return true;
    }
    if (piece->length > PMP_RELAY_MAX_REQUEST_BODY - s.request_body.size()) {
        s.request_body.clear();
        finish(query, s, RELAY_BODY_TOO_LONG);
        return false;
    }
    s.request_body.append(reinterpret_cast<const char*>(piece->data), piece->length);
    if (last) return true;
    add_u16(query, ATTR_PMP_VERSION, agent_version);
    finish(query, s, 0);
    return false;
}

// Step 6: the full parse of a whole request into the session.
void parse(IkeQuery& query, pmp_server_session_t& s, unsigned count) {
    s.version = 0;
    s.position = 0;
    s.query.clear();
    s.agent_hash.clear();
    s.agent_cookie.clear();
    for (unsigned i = 0; i < count; ++i) {
        IkeDataPtr a;
        if (!attribute_at(query, i, a)) break;
        const char* text = reinterpret_cast<const char*>(a.data);
        switch (a.type) {
            case ATTR_LSP_POSITION:
                if (a.length == sizeof(uint32_t)) s.position = be32_at(a.data);
                break;
            case ATTR_LSP_HASH:
                if (a.length != 0 && a.data[0] != 0) {
                    s.agent_hash.assign(text, a.length);
                    s.query += "&hash=";
                    pmp_append_attr_value_(s.query, a.data, a.length);
                }
                break;
            case ATTR_LSP_CODE:
                if (a.length == sizeof(uint16_t)) s.query += "&code=" + std::to_string(be16_at(a.data));
                break;
            case ATTR_LSP_MESSAGE:
                s.query += "&msg=";
                pmp_append_attr_value_(s.query, a.data, a.length);
                break;
            case ATTR_JK_COOKIE:
                if (a.length != 0) s.agent_cookie.assign(text, a.length);
                break;
            case ATTR_PMP_VERSION:
                if (a.length != sizeof(uint16_t)) break;
                switch (be16_at(a.data)) {
                    case PMP_VERSION_4: s.version = PMP_VERSION_4; break;
                    case PMP_VERSION_3:
                        if (s.version == 0 || s.version == kVersion2) s.version = PMP_VERSION_3;
                        break;
                    case kVersion2:
                        if (s.version == 0) s.version = kVersion2;
                        break;
                    default: break;
                }
                break;
            case ATTR_PMP_AGENT:
                s.query += "&agent=";
                pmp_append_attr_value_(s.query, a.data, a.length);
                break;
            case ATTR_JK_HEADER:
                s.query += "&";
                pmp_append_attr_value_(s.query, a.data, a.length);
                break;
            default: break;
        }
    }
}

// Versions below this that the relay does not speak are offered version 4;
// from it on the agent's own version is taken as it is.
constexpr uint16_t kFirstAgentVersion = 1000;

bool intake(IkeQuery& query) {
    pmp_server_session_t* s;
    {
        Guard lock(g_pmp_ss_lock);
        void** cell = static_cast<void**>(query.getParam(IKE_QP_PMP_RELAY));
        if (cell == nullptr) return false;
        s = static_cast<pmp_server_session_t*>(*cell);
        if (s == nullptr) {
            s = new_session(query);
            if (!query.setParam(IKE_QP_PMP_RELAY, reinterpret_cast<const uint8_t*>(s))) {
                delete s;
                return false;
            }
        }
        if (!take(*s)) s = nullptr;
    }
    if (s == nullptr) {
        complete(query, RELAY_SESSION_BUSY);
        return false;
    }
    s->ident = query.getLogIdent();
    const unsigned count = query.numParams(IKE_QP_CFG_ATTRIBUTES);
    uint16_t agent_version = 0;
    if (!collect(query, *s, count, agent_version)) return true;
    parse(query, *s, count);
    if (s->version == 0 && agent_version < kFirstAgentVersion) {
        add_u16(query, ATTR_PMP_VERSION, PMP_VERSION_4);
        finish(query, *s, 0);
        return true;
    }
    if (agent_version >= kFirstAgentVersion) s->version = agent_version;
    if (s->position != 0 && !s->agent_hash.empty()) {
        if (!s->reply.empty() && s->agent_hash == s->response.hash) {
            serve(query, *s);
            return true;
        }
        // The stored answer is not the agent's: the server sends it whole again.
        query_uri_erase_attr_(s->query, "&hash=");
    }
    s->reply.clear();
    s->response.clear();
    if (g_submit.load()(query, *s) == SUBMIT_QUEUED) return true;
    serve(query, *s);
    return true;
}

// The escapes of the query value encoding.
struct Escape {
    char byte;
    const char* text;
};
const Escape kEscapes[] = {
    {'\t', "%09"}, {'\n', "%0A"}, {'\r', "%0D"}, {' ', "%20"}, {'#', "%23"},
    {'%', "%25"},  {'&', "%26"},  {'/', "%2F"},  {'?', "%3F"},
};

}  // namespace

#define PMP_XML_HEAD "<?xml version=\"1.0\" encoding=\"UTF-8\"?><response code=\"3\">"
#define PMP_XML_TAIL "</response>"
#define PMP_XML_FAILED "Load configuration from HMC failed. "
const char* const g_error_xmls[ERR_XML_COUNT] = {
    PMP_XML_HEAD PMP_XML_FAILED "JK error while connecting to HMC" PMP_XML_TAIL,
    PMP_XML_HEAD PMP_XML_FAILED "Unexpected compression result" PMP_XML_TAIL,
    PMP_XML_HEAD PMP_XML_FAILED "JK not initialized properly." PMP_XML_TAIL,
    PMP_XML_HEAD PMP_XML_FAILED
    "Exceeded the number of requests simultaneously processed by JK. Retry later." PMP_XML_TAIL,
    PMP_XML_HEAD PMP_XML_FAILED "JK threads pool is not running. Retry later." PMP_XML_TAIL,
    PMP_XML_HEAD PMP_XML_FAILED
    "JK threads pool is empty. JK requests processing is not possible. Retry later." PMP_XML_TAIL,
    PMP_XML_HEAD PMP_XML_FAILED "HTTP not initialized properly." PMP_XML_TAIL,
    PMP_XML_HEAD PMP_XML_FAILED "HTTP error while connecting to HMC" PMP_XML_TAIL,
    PMP_XML_HEAD PMP_XML_FAILED "Management off." PMP_XML_TAIL,
};
#undef PMP_XML_HEAD
#undef PMP_XML_TAIL
#undef PMP_XML_FAILED

namespace {

struct CompressedXmls {
    std::string text[ERR_XML_COUNT];
    CompressedXmls() {
        for (unsigned i = 0; i < ERR_XML_COUNT; ++i)
            // A failed compression leaves that reply empty: the agent gets no body.
            (void)pmp_tools_compress_data(g_error_xmls[i], text[i]);
    }
};

// Made once, on the first use; thread-safe as a function-local static.
const CompressedXmls& compressed_xmls() {
    static const CompressedXmls xmls;
    return xmls;
}

void server_init() {
    (void)compressed_xmls();
    bool (*start)() = g_pool_start.load();
    if (start != nullptr) (void)start();  // a pool that did not start answers ERR_XML_POOL_NOT_RUNNING
}
void server_finit() {
    void (*stop)() = g_pool_stop.load();
    if (stop != nullptr) stop();
}

bool relay_process_client_request(IkeQuery& query, void* session) {
    return process_client_request(query, static_cast<pmp_server_session_t*>(session));
}

}  // namespace

void jk_stub_response_t::clear() {
    cookie.clear();
    hash.clear();
    body.clear();
    compressed = false;
    headers.clear();
}

const std::string& errorToXML(ErrorXmlId_t id, jk_stub_response_t& response) {
    static const std::string none;
    response.hash = PMP_RELAY_NO_HASH;
    response.compressed = false;
    if (id >= ERR_XML_COUNT) return none;
    return compressed_xmls().text[id];
}

pmp_server_session_t::pmp_server_session_t() { ++g_live_sessions; }
pmp_server_session_t::~pmp_server_session_t() { --g_live_sessions; }

size_t pmp_server_sessions_live() { return g_live_sessions.load(); }

void set_pool_ops(const pool_ops_t& ops) {
    g_submit.store(ops.submit != nullptr ? ops.submit : submit_pool_not_running);
    g_pool_start.store(ops.start);
    g_pool_stop.store(ops.stop);
}

bool process_client_request(IkeQuery& query, pmp_server_session_t* session) {
    if (session == nullptr) return intake(query);
    serve(query, *session);
    return true;
}

bool process_client_ack(IkeQuery& query) {
    const unsigned count = query.numParams(IKE_QP_CFG_ATTRIBUTES);
    uint32_t acked = 0;
    for (unsigned i = 0; i < count; ++i) {
        IkeDataPtr a;
        if (!attribute_at(query, i, a)) break;
        // Version 2 agents put the position they acknowledge in a body attribute.
        if (a.type == ATTR_LSP_BODY && a.length == sizeof(uint32_t)) acked = be32_at(a.data);
    }
    if (acked == 0) {
        complete(query, 0);
        return true;
    }
    pmp_server_session_t* s;
    int refused = 0;
    {
        Guard lock(g_pmp_ss_lock);
        void** cell = static_cast<void**>(query.getParam(IKE_QP_PMP_RELAY));
        s = cell != nullptr ? static_cast<pmp_server_session_t*>(*cell) : nullptr;
        if (s == nullptr)
            refused = RELAY_NO_SESSION;
        else if (!take(*s))
            refused = RELAY_ACK_BUSY;
    }
    if (refused != 0) {
        complete(query, refused);
        return false;
    }
    if (acked < s->reply.size()) {
        set_operation(query, OP_SET);
        add_u16(query, ATTR_PMP_VERSION, kVersion2);
        add_u32(query, ATTR_LSP_POSITION, acked);
        const size_t rest = s->reply.size() - acked;
        if (rest <= PMP_RELAY_PIECE) {
            add_bytes(query, ATTR_LSP_BODY_LAST, s->reply.data() + acked, rest);
            s->reply.clear();
        } else {
            add_bytes(query, ATTR_LSP_BODY, s->reply.data() + acked, PMP_RELAY_PIECE);
        }
    }
    finish(query, *s, 0);
    return true;
}

void server_close_session(void* session, const uint64_t& ref) {
    pmp_server_session_t* s = static_cast<pmp_server_session_t*>(session);
    if (LPARAMS::server.LOG.VERBOSE_MODE_ON.getValue()) {
        char text[40];
        snprintf(text, sizeof text, "deletePmpSessionInfo: #%08x", (unsigned)(uintptr_t)s);
        TLogMessage(LOG_MSG_JK_INFO, sa_ref_ident(ref)).addStr(text);
    }
    if (s == nullptr) return;
    Guard lock(g_pmp_ss_lock);
    if (unref(*s, false)) delete s;
}

void pmp_server_release(pmp_server_session_t* session) {
    if (unref(*session, true)) delete session;
}

void pmp_append_attr_value_(std::string& out, const void* value, size_t length) {
    const char* p = static_cast<const char*>(value);
    for (size_t i = 0; i < length; ++i) {
        const Escape* e = nullptr;
        for (const Escape& x : kEscapes)
            if (x.byte == p[i]) e = &x;
        if (e != nullptr)
            out += e->text;
        else
            out += p[i];
    }
}

void query_uri_erase_attr_(std::string& query, const char* name) {
    const size_t at = query.find(name);
    if (at == std::string::npos) return;
    const size_t end = query.find('&', at + strlen(name));
    query.erase(at, end == std::string::npos ? std::string::npos : end - at);
}

const relay_ops_t& relay_ops() {
    static const relay_ops_t ops = [] {
        relay_ops_t o;
        o.server_init = server_init;
        o.server_finit = server_finit;
        o.process_client_request = relay_process_client_request;
        o.process_client_ack = process_client_ack;
        o.server_close_session = server_close_session;
        return o;
    }();
    return ops;
}

}  // namespace server
}  // namespace PMP
