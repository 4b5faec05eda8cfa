// The relay's side of a scripted engine, for its tests and its fuzz target:
// a management query with the IKE SA's relay cell (parameter 24) and an
// asynchronous handle, and a scripted worker pool behind the pool seam that
// either places a canned reply or queues the session for a scripted answer.
#pragma once

#include <string.h>

#include <deque>
#include <string>
#include <vector>

#include "pmp/pmp2_server.h"
#include "pmp/pmp_tools.h"
#include "scripted_query.h"

namespace pmpt {

// The exchange's cell (parameter 23), which the relay never uses.
inline void* g_exchange_cell = nullptr;

// A management query as the engine hands it to the relay. Its async handle
// is the query itself, so a worker's completion lands in the same record.
class RelayQuery : public ScriptedQuery {
public:
    RelayQuery(uint8_t op, void*& relay) : ScriptedQuery(op, g_exchange_cell), relay_(relay) {}

    RelayQuery& received(uint16_t type, const std::string& value) {
        ScriptedQuery::received(type, value);
        return *this;
    }

    bool refuseStore = false;  // the engine cannot keep a relay session
    bool alive = true;         // the exchange still exists
    bool noAsync = false;      // the exchange cannot be answered later
    uint8_t ikeVersion = 2;    // 0: the direct path
    unsigned peerMethod = 0;
    TLogIdent ident{};

    IkeQuery* async() override { return noAsync ? nullptr : this; }
    bool isAlive() const override { return alive; }
    uint8_t getIkeVersion() const override { return ikeVersion; }
    unsigned getPeerAuthMethod() const override { return peerMethod; }
    const TLogIdent& getLogIdent() const override { return ident; }
    void* getParam(IkeQueryParam kind) override {
        return kind == IKE_QP_PMP_RELAY ? &relay_ : ScriptedQuery::getParam(kind);
    }
    void* getParam(IkeQueryParam kind, uint32_t index) override { return ScriptedQuery::getParam(kind, index); }
    bool setParam(IkeQueryParam kind, const uint8_t* data) override {
        if (kind != IKE_QP_PMP_RELAY) return ScriptedQuery::setParam(kind, data);
        if (refuseStore) return false;
        relay_ = const_cast<uint8_t*>(data);
        return true;
    }

    // The one status the query was completed with; -9999 when it was not,
    // or more than once.
    int status() const { return dones.size() == 1 && dones[0].first == PMP::PMP_QUERY_KIND ? dones[0].second : -9999; }

private:
    void*& relay_;
};

// What one submission carried.
struct Submitted {
    std::string body;
    std::string query;
    uint16_t version;
    uint32_t agent_addr;
    std::string client_id;
    std::string agent_cookie;
    unsigned char ident0;  // the first byte of the session's log identity
};

// The scripted pool. One at a time: install() makes it the relay's pool.
struct ScriptedPool {
    bool queue = true;  // false: every submission gets the canned reply
    PMP::server::ErrorXmlId_t canned = PMP::server::ERR_XML_JK_CONNECT;
    std::vector<Submitted> submitted;
    std::deque<PMP::server::pmp_server_session_t*> queued;

    void install() {
        current() = this;
        PMP::server::pool_ops_t ops;
        ops.submit = submit;
        PMP::server::set_pool_ops(ops);
    }
    static void uninstall() {
        current() = nullptr;
        PMP::server::set_pool_ops(PMP::server::pool_ops_t{});
    }

    // A worker's part once the server answered, as the pool's worker does:
    // the answer becomes the reply (compressed unless it came so; no hash
    // becomes 32 '0'), then the relay serves it. A session whose exchange
    // vanished is only released. False when the relay refused.
    static bool workerStep(PMP::server::pmp_server_session_t* s, const PMP::server::jk_stub_response_t& answer) {
        using namespace PMP::server;
        IkeQuery* q = s->async_query;
        if (!q->isAlive()) {
            s->async_query = nullptr;
            pmp_server_release(s);
            q->done(PMP::PMP_QUERY_KIND, 0);
            return true;
        }
        s->response = answer;
        if (!s->response.body.empty()) {
            if (s->response.hash.empty()) s->response.hash = std::string(32, '0');
            if (s->response.compressed)
                s->reply = s->response.body;
            else if (!pmp_tools_compress_data(s->response.body, s->reply))
                s->reply = errorToXML(ERR_XML_COMPRESS, s->response);
        }
        return process_client_request(*q, s);
    }

private:
    static ScriptedPool*& current() {
        static ScriptedPool* pool = nullptr;
        return pool;
    }
    static PMP::server::submit_t submit(IkeQuery& query, PMP::server::pmp_server_session_t& s) {
        using namespace PMP::server;
        ScriptedPool& p = *current();
        p.submitted.push_back(
            {s.request_body, s.query, s.version, s.agent_addr, s.client_id, s.agent_cookie, s.ident.value[0]});
        if (!p.queue) {
            s.reply = errorToXML(p.canned, s.response);
            return SUBMIT_CANNED;
        }
        s.async_query = query.async();
        if (s.async_query == nullptr) {
            s.reply = errorToXML(ERR_XML_POOL_NOT_RUNNING, s.response);
            return SUBMIT_CANNED;
        }
        p.queued.push_back(&s);
        return SUBMIT_QUEUED;
    }
};

}  // namespace pmpt
