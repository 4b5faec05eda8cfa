// The direct path's pair of queries and the handover between them. One
// direct session serves every running request in turn; a long reply goes
// back and forth once per piece, so the handover runs as a loop on the pair
// instead of the halves calling each other.
#include "pmp/pmp_direct.h"

#include <string.h>

#include "ike/ike_print.h"
#include "journal/log_ids.h"
#include "journal/log_message.h"
#include "pmp/pmp_protocol.h"
#include "pmp/pmp_relay_ops.h"

namespace PMP {

namespace {
constexpr const char* kInternalError = "IkeQueryWrapJkClient internal error";
}  // namespace

bool isDirectAccess(IkeQuery& query) { return query.getIkeVersion() == 0; }

void directAccessQuerySetJkHost(IkeQuery& query, const char* host, unsigned port) {
    auto& q = static_cast<direct::IkeQueryWrapJk&>(query);
    q.relay_host.append(host != nullptr ? host : "").append(":").append(std::to_string(port));
}

void directAccessQueryGetJkHost(IkeQuery& query, std::string& host) {
    host = static_cast<direct::IkeQueryWrapJk&>(query).relay_host;
}

void printAttributes(const std::vector<IkeDataPtr>& attributes, std::string& out) {
    IkeLogBuffer log(1);
    for (size_t i = 0; i < attributes.size(); ++i) {
        if (i != 0) log << ", ";
        IkePrintPmpAttribute(attributes[i], log);
    }
    out.append(log.text());
}

namespace direct {

// What the halves hand each other next. Only one thread works on a pair at
// a time; a done that arrives while the loop runs (the relay completing on
// its worker before the loop has unwound) is left here for the loop.
enum action_t { ACT_NONE, ACT_TO_RELAY, ACT_TO_CLIENT, ACT_END };

struct pair_t {
    IkeQueryWrapJkClient client;
    IkeQueryWrapJkServer server;
    std::mutex mutex;
    bool running = false;
    action_t pending = ACT_NONE;
};

namespace {

void logMessage(log_msg_id id, const IkeQueryWrapJk& half, const char* what) {
    std::string list;
    printAttributes(half.sent, list);
    TLogMessage(id, half.ident).addStr(what).addStr(list);
}

// The sent attributes become the other half's received ones; the value
// buffers change places with them.
void handOver(IkeQueryWrapJk& from, IkeQueryWrapJk& to) {
    to.received.clear();
    to.received.swap(from.sent);
    std::swap(from.values, to.values);
}

// Ends the session: a request still bound ends with the internal error;
// then both halves go, the relay half first.
void endSession(pair_t* p) {
    IkeQueryWrapJkClient& c = p->client;
    c.operation = 0;
    if (c.request_context != nullptr) {
        (void)client::client_close_session(c.request_context, 0, kInternalError);  // the context is not null
        c.request_context = nullptr;
    }
    delete p;
}

void perform(pair_t* p, action_t action) {
    switch (action) {
        case ACT_TO_RELAY:
            p->client.operation = 0;
            logMessage(LOG_MSG_PMP_SENT_MESSAGE, p->client, "REQUEST");
            handOver(p->client, p->server);
            (void)relay_ops().process_client_request(p->server, nullptr);  // it completes the relay half
            break;
        case ACT_TO_CLIENT:
            logMessage(LOG_MSG_PMP_RCVD_MESSAGE, p->server, "REPLY");
            handOver(p->server, p->client);
            (void)client::process_server_reply(p->client);  // it completes the client half
            break;
        default: break;
    }
}

void run(pair_t* p, action_t action) {
    {
        std::lock_guard<std::mutex> lock(p->mutex);
        if (p->running) {
            p->pending = action;
            return;
        }
        p->running = true;
    }
    for (;;) {
        if (action == ACT_END) {
            endSession(p);  // nothing can be pending once the client half ends
            return;
        }
        perform(p, action);
        std::lock_guard<std::mutex> lock(p->mutex);
        action = p->pending;
        p->pending = ACT_NONE;
        if (action == ACT_NONE) {
            p->running = false;
            return;
        }
    }
}

}  // namespace

IkeQueryWrapJk::~IkeQueryWrapJk() { delete values; }

IkeQuery* IkeQueryWrapJk::async() {
    // The relay keeps this half: what it received is read, so the buffer
    // is free for the answer.
    if (values == nullptr)
        values = new strbuf_t<1024>();
    else
        values->resize(0);
    return this;
}

const IkeId* IkeQueryWrapJk::getPeerId() const { return &peer; }

unsigned IkeQueryWrapJk::numParams(IkeQueryParam kind) {
    return kind == IKE_QP_CFG_ATTRIBUTES ? (unsigned)received.size() : 0;
}

void* IkeQueryWrapJk::getParam(IkeQueryParam kind) {
    if (kind == IKE_QP_PMP_SESSION) return &request_context;
    if (kind == IKE_QP_PMP_RELAY) return &relay_session;
    return nullptr;
}

void* IkeQueryWrapJk::getParam(IkeQueryParam kind, uint32_t index) {
    if (kind != IKE_QP_CFG_ATTRIBUTES || index >= received.size()) return nullptr;
    return &received[index];
}

bool IkeQueryWrapJk::setParam(IkeQueryParam kind, const uint8_t* data) {
    if (kind == IKE_QP_PMP_SESSION) request_context = const_cast<uint8_t*>(data);
    if (kind == IKE_QP_PMP_RELAY) relay_session = const_cast<uint8_t*>(data);
    if (kind == IKE_QP_CFG_TYPE && data != nullptr) operation = *data;
    return true;
}

void IkeQueryWrapJk::grow(uint32_t more) {
    if (values == nullptr) values = new strbuf_t<1024>();
    const char* before = values->data();
    const uint32_t used = values->size();
    values->resize(used + more);
    const char* after = values->data();
    if (after == before) return;
    for (std::vector<IkeDataPtr>* list : {&received, &sent})
        for (IkeDataPtr& a : *list) {
            const char* at = reinterpret_cast<const char*>(a.data);
            if (at >= before && at < before + used) a.data = reinterpret_cast<const uint8_t*>(after + (at - before));
        }
}

bool IkeQueryWrapJk::addParam(IkeQueryParam kind, int item, const uint8_t* data, uint32_t length) {
    if (kind != IKE_QP_CFG_ATTRIBUTES || length > 0xFFFF) return false;  // an attribute's length is 16 bits
    const uint16_t type = (uint16_t)item;
    if (type == ATTR_LSP_BODY || type == ATTR_LSP_BODY_LAST || type == ATTR_LSP_HASH || type == ATTR_JK_COOKIE) {
        // The caller keeps these until the query is done.
        sent.push_back(IkeDataPtr{(uint16_t)length, type, data});
        return true;
    }
    // The value may itself lie in the buffer (a received value sent back).
    const char* source = reinterpret_cast<const char*>(data);
    const char* base = values != nullptr ? values->data() : nullptr;
    const uint32_t used = values != nullptr ? values->size() : 0;
    const bool inside = base != nullptr && source >= base && source < base + used;
    const uint32_t offset = inside ? (uint32_t)(source - base) : 0;
    grow(length);
    char* at = values->data() + used;
    if (length != 0) memmove(at, inside ? values->data() + offset : source, length);
    sent.push_back(IkeDataPtr{(uint16_t)length, type, reinterpret_cast<const uint8_t*>(at)});
    return true;
}

void IkeQueryWrapJkClient::done(uint16_t, int error) {
    run(pair, error == 0 && operation == OP_REQUEST ? ACT_TO_RELAY : ACT_END);
}

IkeQueryWrapJkServer::~IkeQueryWrapJkServer() {
    if (relay_session != nullptr && relay_ops().server_close_session != nullptr)
        relay_ops().server_close_session(relay_session, 0);
}

void IkeQueryWrapJkServer::done(uint16_t, int error) {
    if (pair->client.relay_host.empty()) pair->client.relay_host = relay_host;
    // A failed relay ends the session: every running request gets the internal error.
    run(pair, error == 0 ? ACT_TO_CLIENT : ACT_END);
}

bool JkInitiatePmpSession(Request_t& request, const IkeIdPtr& id, const IkeIpPort& relay, int method) {
    auto* p = new pair_t;
    for (IkeQueryWrapJk* half : {static_cast<IkeQueryWrapJk*>(&p->client), static_cast<IkeQueryWrapJk*>(&p->server)}) {
        half->ident = request.ident;
        half->relay = relay;
        half->peer.set((IkeIdentityType)id.type, id.data, id.data != nullptr ? id.length : 0);
        half->method = method;
        half->pair = p;
    }
    p->client.values = new strbuf_t<1024>();
    p->client.request_context = &request;
    // The whole exchange may run (and the pair go) inside this call.
    return client::send_request_to_server(p->client);
}

}  // namespace direct
}  // namespace PMP
