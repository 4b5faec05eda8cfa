// Arbitrary agent messages through the relay on one IKE SA's session record:
// requests and acknowledgements with any attributes, scripted server
// answers, canned replies and exchanges that vanish while queued. Every
// query ends exactly once, every piece served is the stored reply's bytes at
// the position it names, and the record goes when the IKE SA does.
#include <stdlib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pmp/pmp2_server.h"
#include "fuzz_reader.h"
#include "scripted_relay.h"

namespace {

using namespace PMP::server;
using pmpt::RelayQuery;
using pmpt::ScriptedPool;

using pmpfuzz::check;
using pmpfuzz::Reader;

uint32_t be32_of(const std::string& v) {
    return (uint32_t)(uint8_t)v[0] << 24 | (uint32_t)(uint8_t)v[1] << 16 | (uint32_t)(uint8_t)v[2] << 8 | (uint8_t)v[3];
}

// The pieces a message carries are the reply's bytes at the position before them.
void check_pieces(const RelayQuery& q, const std::string& reply, bool direct) {
    bool have_position = false;
    uint32_t position = 0;
    for (const pmpt::Attr& a : q.sent) {
        if (a.type == PMP::ATTR_PMP_VERSION) check(a.value.size() == 2);
        if (a.type == PMP::ATTR_LSP_POSITION) {
            check(a.value.size() == 4);
            have_position = true;
            position = be32_of(a.value);
        }
        if (a.type != PMP::ATTR_LSP_BODY && a.type != PMP::ATTR_LSP_BODY_LAST) continue;
        check(have_position);
        check(direct || a.value.size() <= PMP_RELAY_PIECE);
        check(position < reply.size() && reply.compare(position, a.value.size(), a.value) == 0);
        if (a.type == PMP::ATTR_LSP_BODY_LAST) check(position + a.value.size() == reply.size());
    }
}

std::unique_ptr<RelayQuery> message(Reader& in, uint8_t op, void*& cell, uint8_t ike_version) {
    std::unique_ptr<RelayQuery> q(new RelayQuery(op, cell));
    q->ikeVersion = ike_version;
    const unsigned count = in.byte() % 8;
    for (unsigned i = 0; i < count; ++i) {
        const uint16_t type = in.byte() % 13;
        // Mostly the lengths the relay checks for, sometimes any.
        const uint8_t form = in.byte();
        size_t length = form & 7;
        if (form & 0x80) length = in.u16();
        q->received(type, in.take(length));
    }
    return q;
}

jk_stub_response_t answer(Reader& in) {
    static const char* const hashes[] = {"", "h1", "h2", "00000000000000000000000000000000"};
    jk_stub_response_t a;
    const uint8_t flags = in.byte();
    const size_t length = in.u16() % 5000;
    a.body.resize(length);
    for (size_t i = 0; i < length; ++i) a.body[i] = (char)(i * 13 + flags);
    a.hash = hashes[flags & 3];
    a.compressed = (flags & 4) != 0;
    if (flags & 8) a.cookie = (flags & 16) ? "c1" : "c2";
    for (unsigned i = 0; i < (unsigned)(flags >> 6); ++i) a.headers.push_back("h" + std::to_string(i) + "=v");
    return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in{data, size};
    ScriptedPool pool;
    pool.install();
    void* cell = nullptr;
    // The first byte picks the path: the direct path serves whole remainders.
    const uint8_t ike_version = in.byte() & 1 ? 0 : 2;
    std::vector<std::unique_ptr<RelayQuery>> queries;
    while (in.n > 0) {
        const uint8_t step = in.byte();
        switch (step % 5) {
            case 0: {
                const size_t queued = pool.queued.size();
                queries.push_back(message(in, PMP::OP_REQUEST, cell, ike_version));
                RelayQuery& q = *queries.back();
                process_client_request(q, nullptr);
                const pmp_server_session_t* s = static_cast<pmp_server_session_t*>(cell);
                check(s != nullptr);
                if (pool.queued.size() > queued)
                    check(q.dones.empty() && q.sent.empty());
                else
                    check(q.dones.size() == 1);
                if (!q.dones.empty() && q.dones[0].second == 0) check_pieces(q, s->reply, s->direct);
                break;
            }
            case 1: {
                queries.push_back(message(in, PMP::OP_ACK, cell, ike_version));
                RelayQuery& q = *queries.back();
                const pmp_server_session_t* s = static_cast<pmp_server_session_t*>(cell);
                const std::string reply = s != nullptr ? s->reply : std::string();
                process_client_ack(q);
                check(q.dones.size() == 1);
                check_pieces(q, reply, false);
                break;
            }
            case 2: {
                const jk_stub_response_t a = answer(in);
                if (pool.queued.empty()) break;
                pmp_server_session_t* s = pool.queued.front();
                pool.queued.pop_front();
                RelayQuery* q = static_cast<RelayQuery*>(s->async_query);
                const bool direct = s->direct;
                check(ScriptedPool::workerStep(s, a));
                check(q->dones.size() == 1);
                if (cell != nullptr) check_pieces(*q, static_cast<pmp_server_session_t*>(cell)->reply, direct);
                break;
            }
            case 3:
                pool.queue = (step & 8) != 0;
                pool.canned = (ErrorXmlId_t)((step >> 4) % ERR_XML_COUNT);
                break;
            case 4:
                // The exchange of the first queued request goes away.
                if (!pool.queued.empty()) static_cast<RelayQuery*>(pool.queued.front()->async_query)->alive = false;
                break;
        }
        check(pmp_server_sessions_live() <= 1);
    }
    // The IKE SA goes while requests may still be queued; the workers finish them.
    void* s = cell;
    cell = nullptr;
    server_close_session(s, 0x1234);
    while (!pool.queued.empty()) {
        pmp_server_session_t* q = pool.queued.front();
        pool.queued.pop_front();
        check(ScriptedPool::workerStep(q, jk_stub_response_t{}));
    }
    check(pmp_server_sessions_live() == 0);
    ScriptedPool::uninstall();
    return 0;
}
