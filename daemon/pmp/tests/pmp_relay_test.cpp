// The gateway's relay over scripted management queries: the intake of
// requests in pieces, the version negotiation, the query string, the serving
// of answers in pieces (versions 2 to 4), the failures and the life of the
// session records, with a scripted worker pool behind the pool seam.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "kern_log.h"
#include "journal/log_ids.h"
#include "kt/support.h"
#include "kt/wait.h"
#include "pmp/pmp2_server.h"
#include "pmp/pmp_protocol.h"
#include "pmp/pmp_tools.h"
#include "scripted_relay.h"
#include "settingstore/server.h"

namespace {

using namespace PMP::server;
using pmpt::Attr;
using pmpt::be16;
using pmpt::be32;
using pmpt::RelayQuery;
using pmpt::ScriptedPool;
using pmpt::Submitted;

const char kPython[] = "/usr/bin/python3";
const uint64_t kSaRef = 0x1234;
std::string bytes(size_t n, unsigned seed = 1) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = (char)(i * 31 + seed * 7 + i / 251);
    return s;
}

ScriptedPool g_pool;

// Completes the first queued session on a thread of its own.
void completeNext(const jk_stub_response_t& answer) {
    ASSERT_FALSE(g_pool.queued.empty());
    pmp_server_session_t* s = g_pool.queued.front();
    g_pool.queued.pop_front();
    bool served = false;
    std::thread worker([&] { served = ScriptedPool::workerStep(s, answer); });
    worker.join();
    EXPECT_TRUE(served);
}

jk_stub_response_t answer(const std::string& body, const std::string& hash, bool compressed = true,
                          const std::string& cookie = "", std::vector<std::string> headers = {}) {
    jk_stub_response_t a;
    a.body = body;
    a.hash = hash;
    a.compressed = compressed;
    a.cookie = cookie;
    a.headers = std::move(headers);
    return a;
}

Attr version(uint16_t v) { return {PMP::ATTR_PMP_VERSION, be16(v)}; }
Attr position(uint32_t v) { return {PMP::ATTR_LSP_POSITION, be32(v)}; }
Attr hashAttr(const std::string& h) { return {PMP::ATTR_LSP_HASH, h}; }
Attr body(const std::string& b) { return {PMP::ATTR_LSP_BODY, b}; }
Attr last(const std::string& b) { return {PMP::ATTR_LSP_BODY_LAST, b}; }

class Relay : public ::testing::Test {
protected:
    void SetUp() override {
        g_pool = ScriptedPool{};
        g_pool.install();
    }
    void TearDown() override {
        EXPECT_TRUE(g_pool.queued.empty()) << "a queued session was left";
        if (session() != nullptr) {
            // Every request of the case has ended: only the IKE SA holds the record.
            EXPECT_EQ(1, session()->refs);
            EXPECT_FALSE(session()->busy);
            EXPECT_EQ(nullptr, session()->async_query);
        }
        void* s = cell;
        cell = nullptr;
        server_close_session(s, kSaRef);
        EXPECT_EQ(0u, pmp_server_sessions_live());
        ScriptedPool::uninstall();
    }

    // A request with the version 3 agent's attributes and the given ones.
    RelayQuery& request(std::vector<Attr> attrs) {
        queries.emplace_back(new RelayQuery(PMP::OP_REQUEST, cell));
        for (const Attr& a : attrs) queries.back()->received(a.type, a.value);
        return *queries.back();
    }
    RelayQuery& run(std::vector<Attr> attrs) {
        RelayQuery& q = request(std::move(attrs));
        process_client_request(q, nullptr);
        return q;
    }
    RelayQuery& ack(std::vector<Attr> attrs) {
        queries.emplace_back(new RelayQuery(PMP::OP_ACK, cell));
        for (const Attr& a : attrs) queries.back()->received(a.type, a.value);
        process_client_ack(*queries.back());
        return *queries.back();
    }
    pmp_server_session_t* session() const { return static_cast<pmp_server_session_t*>(cell); }

    void* cell = nullptr;
    std::vector<std::unique_ptr<RelayQuery>> queries;
};

TEST_F(Relay, RequestInThreePiecesIsSubmittedWhole) {
    RelayQuery& p1 = run({version(3), version(4), body("first ")});
    EXPECT_EQ(0, p1.status());
    EXPECT_EQ(std::vector<Attr>{version(4)}, p1.sent);
    RelayQuery& p2 = run({version(4), body("second ")});
    EXPECT_EQ(0, p2.status());
    EXPECT_EQ(std::vector<Attr>{version(4)}, p2.sent);
    EXPECT_TRUE(g_pool.submitted.empty());

    RelayQuery& p3 = run({version(3), version(4), {PMP::ATTR_PMP_AGENT, "A"}, last("third")});
    EXPECT_TRUE(p3.dones.empty()) << "queued: the worker completes it";
    ASSERT_EQ(1u, g_pool.submitted.size());
    EXPECT_EQ("first second third", g_pool.submitted[0].body);
    EXPECT_EQ("&agent=A", g_pool.submitted[0].query);
    completeNext(answer("policy", "h1", true));
    EXPECT_EQ(0, p3.status());
    EXPECT_EQ((std::vector<Attr>{version(4), hashAttr("h1"), position(0), last("policy")}), p3.sent);
    EXPECT_TRUE(session()->request_body.empty());
}

TEST_F(Relay, PieceWithoutVersionEchoesZero) {
    RelayQuery& p = run({body("x")});
    EXPECT_EQ(std::vector<Attr>{version(0)}, p.sent);
}

TEST_F(Relay, RequestWithoutBodyIsSubmittedWithEmptyBody) {
    run({version(3), body("left over")});
    RelayQuery& q = run({version(3), version(4)});
    ASSERT_EQ(1u, g_pool.submitted.size());
    EXPECT_EQ("", g_pool.submitted[0].body);
    completeNext(answer("x", "h"));
    EXPECT_EQ(0, q.status());
}

TEST_F(Relay, VersionNegotiation) {
    struct Case {
        std::vector<uint16_t> offered;
        bool submitted;
        uint16_t version;  // the session's when submitted
    } cases[] = {
        {{}, false, 0},    {{1}, false, 0},   {{2}, true, 2},       {{3}, true, 3},  {{4}, true, 4},
        {{2, 4}, true, 4}, {{3, 2}, true, 3}, {{1000}, true, 1000}, {{5}, false, 0}, {{999}, false, 0},
        {{2, 3}, true, 3}, {{4, 2}, true, 4}, {{4, 3}, true, 4},
    };
    g_pool.queue = false;
    for (const Case& c : cases) {
        g_pool.submitted.clear();
        std::vector<Attr> attrs;
        std::string label;
        for (uint16_t v : c.offered) {
            attrs.push_back(version(v));
            label += std::to_string(v) + " ";
        }
        RelayQuery& q = run(attrs);
        EXPECT_EQ(0, q.status()) << label;
        if (!c.submitted) {
            EXPECT_EQ(std::vector<Attr>{version(4)}, q.sent) << label;
            EXPECT_TRUE(g_pool.submitted.empty()) << label;
            continue;
        }
        ASSERT_EQ(1u, g_pool.submitted.size()) << label;
        EXPECT_EQ(c.version, g_pool.submitted[0].version) << label;
    }
}

TEST_F(Relay, VersionOfAnotherLengthIsNoVersion) {
    RelayQuery& q = run({{PMP::ATTR_PMP_VERSION, std::string("\0\0\3", 3)}});
    EXPECT_EQ(std::vector<Attr>{version(4)}, q.sent);
    EXPECT_TRUE(g_pool.submitted.empty());
}

TEST_F(Relay, QueryStringFromTheAttributes) {
    RelayQuery& q = request({{PMP::ATTR_LSP_HASH, "ab12"},
                             {PMP::ATTR_LSP_CODE, be16(5)},
                             {PMP::ATTR_LSP_MESSAGE, "bad x"},
                             {PMP::ATTR_PMP_AGENT, "A"},
                             {PMP::ATTR_JK_HEADER, "pmp-sysid=ID:7"},
                             {PMP::ATTR_JK_COOKIE, "c1"},
                             {PMP::ATTR_STATUS, "ignored"},
                             version(4)});
    q.peerMethod = 2;
    g_pool.queue = false;
    process_client_request(q, nullptr);
    ASSERT_EQ(1u, g_pool.submitted.size());
    const Submitted& s = g_pool.submitted[0];
    EXPECT_EQ("&hash=ab12&code=5&msg=bad%20x&agent=A&pmp-sysid=ID:7", s.query);
    EXPECT_EQ("c1", s.agent_cookie);
    EXPECT_EQ(0x0A000001u, s.agent_addr);
    EXPECT_EQ("Unknown", s.client_id) << "an exchange without a peer identity";
    EXPECT_EQ(0, q.status());
}

TEST_F(Relay, HashOfZeroByteAndCodeOfAnotherLengthAreLeftOut) {
    g_pool.queue = false;
    run({{PMP::ATTR_LSP_HASH, std::string("\0ab", 3)},
         {PMP::ATTR_LSP_HASH, ""},
         {PMP::ATTR_LSP_CODE, "\5"},
         {PMP::ATTR_JK_COOKIE, ""},
         version(3)});
    ASSERT_EQ(1u, g_pool.submitted.size());
    EXPECT_EQ("", g_pool.submitted[0].query);
    EXPECT_EQ("", g_pool.submitted[0].agent_cookie);
}

TEST(RelayText, ValueEncoding) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"a b&c/d?e#f%", "a%20b%26c%2Fd%3Fe%23f%25"},
        {"\t\n\r", "%09%0A%0D"},
        {"k=v+w", "k=v+w"},
        {"\x80\xff\xd0\xb9", "\x80\xff\xd0\xb9"},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
        {"", ""},
    };
    for (const Case& c : cases) {
        std::string out = "&msg=";
        pmp_append_attr_value_(out, c.in.data(), c.in.size());
        EXPECT_EQ("&msg=" + c.out, out) << c.in;
    }
}

TEST(RelayText, HashParameterRemoval) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"&hash=ab12&code=5", "&code=5"},
        {"&msg=x&hash=ab12", "&msg=x"},
        {"&msg=x&hash=ab12&code=5", "&msg=x&code=5"},
        {"&hash=", ""},
        {"&code=5", "&code=5"},
        {"", ""},
        {"&hash=a&hash=b", "&hash=b"},
    };
    for (const Case& c : cases) {
        std::string q = c.in;
        query_uri_erase_attr_(q, "&hash=");
        EXPECT_EQ(c.out, q) << c.in;
    }
}

TEST_F(Relay, ReplyServedInPiecesFromTheStoredAnswer) {
    const std::string reply = bytes(2500);
    RelayQuery& first = run({version(3)});
    completeNext(answer(reply, "h1", true));
    EXPECT_EQ((std::vector<Attr>{version(3), hashAttr("h1"), position(0), body(reply.substr(0, 1020))}), first.sent);

    struct Case {
        uint32_t at;
        std::vector<Attr> sent;
    } cases[] = {
        {1020, {version(3), position(1020), body(reply.substr(1020, 1020))}},
        {2040, {version(3), position(2040), last(reply.substr(2040))}},
        {2500, {version(3), position(0), body(reply.substr(0, 1020))}},
        {9999, {version(3), position(0), body(reply.substr(0, 1020))}},
        {2499, {version(3), position(2499), last(reply.substr(2499))}},
    };
    for (const Case& c : cases) {
        RelayQuery& q = run({version(3), hashAttr("h1"), position(c.at)});
        EXPECT_EQ(0, q.status()) << c.at;
        EXPECT_EQ(c.sent, q.sent) << c.at;
    }
    EXPECT_EQ(1u, g_pool.submitted.size()) << "no second server request";
}

TEST_F(Relay, DirectSessionTakesWhatOneAttributeHolds) {
    const std::string reply = bytes(2500);
    RelayQuery& q = request({version(3)});
    q.ikeVersion = 0;
    process_client_request(q, nullptr);
    completeNext(answer(reply, "h1", true));
    EXPECT_EQ((std::vector<Attr>{version(3), hashAttr("h1"), position(0), last(reply)}), q.sent);
    EXPECT_TRUE(session()->direct);
    // Past 65535 bytes the remainder goes in pieces of 65535.
    const std::string big = bytes(150000, 3);
    RelayQuery& r = request({version(3)});
    r.ikeVersion = 0;
    process_client_request(r, nullptr);
    completeNext(answer(big, "h2", true));
    EXPECT_EQ((std::vector<Attr>{version(3), hashAttr("h2"), position(0), body(big.substr(0, 65535))}), r.sent);
}

// An answer without a Policy-Id: the agent keeps no hash, so each piece
// asks the server again, and the piece comes from where the agent is (a
// restart at 0 each time would never end).
TEST_F(Relay, AnswerWithoutPolicyIdGoesOnWhereTheAgentIs) {
    const std::string reply = bytes(2500), zeros(32, '0');
    RelayQuery& first = run({version(3)});
    completeNext(answer(reply, "", true));
    EXPECT_EQ((std::vector<Attr>{version(3), hashAttr(zeros), position(0), body(reply.substr(0, 1020))}), first.sent);
    RelayQuery& q = run({version(3), position(1020)});
    ASSERT_EQ(2u, g_pool.submitted.size()) << "asked again";
    completeNext(answer(reply, "", true));
    EXPECT_EQ((std::vector<Attr>{version(3), hashAttr(zeros), position(1020), body(reply.substr(1020, 1020))}), q.sent);
}

TEST_F(Relay, StaleContinuationAsksTheServerAgain) {
    const std::string reply = bytes(2500), fresh = bytes(1500, 2);
    run({version(3)});
    completeNext(answer(reply, "h1", true));

    RelayQuery& q = run({version(3), hashAttr("h0"), {PMP::ATTR_LSP_CODE, be16(5)}, position(1020)});
    ASSERT_EQ(2u, g_pool.submitted.size());
    EXPECT_EQ("&code=5", g_pool.submitted[1].query) << "the whole answer again";
    completeNext(answer(fresh, "h2", true));
    EXPECT_EQ((std::vector<Attr>{version(3), hashAttr("h2"), position(0), body(fresh.substr(0, 1020))}), q.sent);

    // The new answer is the stored one now.
    RelayQuery& r = run({version(3), hashAttr("h2"), position(1020)});
    EXPECT_EQ(0, r.status()) << "served from the stored answer";
    EXPECT_EQ(2u, g_pool.submitted.size());
}

TEST_F(Relay, EmptyAnswerServesNoPieceOfTheOldOne) {
    run({version(3)});
    completeNext(answer(bytes(2500), "h1", true));
    RelayQuery& q = run({version(3)});
    completeNext(answer("", ""));
    EXPECT_EQ(std::vector<Attr>{version(3)}, q.sent);
    EXPECT_TRUE(session()->reply.empty());
}

TEST_F(Relay, EveryRequestTakesItsExchangesLogIdentity) {
    g_pool.queue = false;
    for (unsigned char id : {0x11, 0x22}) {
        RelayQuery& q = request({version(3)});
        q.ident.value[0] = id;
        process_client_request(q, nullptr);
        ASSERT_FALSE(g_pool.submitted.empty());
        EXPECT_EQ(id, g_pool.submitted.back().ident0);
        EXPECT_EQ(id, session()->ident.value[0]);
    }
}

TEST_F(Relay, VersionAttributeAndHeadersByAgentVersion) {
    struct Case {
        uint16_t agent;
        bool compressed;
        uint16_t sentVersion;
        bool headers;
    } cases[] = {
        {4, false, 3, true}, {4, true, 4, true}, {3, false, 3, false}, {3, true, 3, false}, {1000, false, 1000, true},
    };
    for (const Case& c : cases) {
        RelayQuery& q = run({version(c.agent)});
        completeNext(answer("policy", "h", c.compressed, "", {"pmp_timeout=30", "X-Update=1"}));
        ASSERT_FALSE(q.sent.empty());
        EXPECT_EQ(version(c.sentVersion), q.sent[0]) << c.agent << " " << c.compressed;
        std::vector<std::string> headers;
        for (const Attr& a : q.sent)
            if (a.type == PMP::ATTR_JK_HEADER) headers.push_back(a.value);
        EXPECT_EQ(c.headers ? (std::vector<std::string>{"pmp_timeout=30", "X-Update=1"}) : std::vector<std::string>{},
                  headers)
            << c.agent;
        std::string piece;
        for (const Attr& a : q.sent)
            if (a.type == PMP::ATTR_LSP_BODY_LAST) piece = a.value;
        std::string plain = piece;
        if (!c.compressed) {
            ASSERT_TRUE(pmp_tools_uncompress_data(piece, plain)) << "compressed by the worker";
        }
        EXPECT_EQ("policy", plain);
    }
}

TEST_F(Relay, CookieOnlyWhenItDiffers) {
    struct Case {
        std::string agent, server;
        bool sent;
    } cases[] = {
        {"c1", "c1", false},
        {"c1", "c2", true},
        {"", "c2", true},
        {"c1", "", false},
    };
    for (const Case& c : cases) {
        std::vector<Attr> attrs{version(3)};
        if (!c.agent.empty()) attrs.push_back({PMP::ATTR_JK_COOKIE, c.agent});
        RelayQuery& q = run(attrs);
        completeNext(answer("x", "h", true, c.server));
        std::vector<std::string> cookies;
        for (const Attr& a : q.sent)
            if (a.type == PMP::ATTR_JK_COOKIE) cookies.push_back(a.value);
        EXPECT_EQ(c.sent ? std::vector<std::string>{c.server} : std::vector<std::string>{}, cookies)
            << c.agent << "/" << c.server;
    }
}

TEST_F(Relay, Version2IsPushedPiecesItAcknowledges) {
    const std::string reply = bytes(2500);
    RelayQuery& q = run({version(2)});
    completeNext(answer(reply, "h1", true));
    EXPECT_EQ(PMP::OP_SET, q.sentOp);
    EXPECT_EQ((std::vector<Attr>{version(2), hashAttr("h1"), version(2), position(0), body(reply.substr(0, 1020))}),
              q.sent);

    RelayQuery& a1 = ack({{PMP::ATTR_LSP_BODY, be32(1020)}});
    EXPECT_EQ(0, a1.status());
    EXPECT_EQ(PMP::OP_SET, a1.sentOp);
    EXPECT_EQ((std::vector<Attr>{version(2), position(1020), body(reply.substr(1020, 1020))}), a1.sent);

    RelayQuery& a2 = ack({{PMP::ATTR_LSP_BODY, be32(2040)}});
    EXPECT_EQ((std::vector<Attr>{version(2), position(2040), last(reply.substr(2040))}), a2.sent);
    EXPECT_TRUE(session()->reply.empty());

    // Nothing is left to push: the acknowledgement is answered empty.
    RelayQuery& a3 = ack({{PMP::ATTR_LSP_BODY, be32(2040)}});
    EXPECT_EQ(0, a3.status());
    EXPECT_TRUE(a3.sent.empty());
    EXPECT_EQ(-1, a3.sentOp);
}

TEST_F(Relay, Version2ContinuationAndAcknowledgementsAtTheEnd) {
    const std::string reply = bytes(2500);
    run({version(2)});
    completeNext(answer(reply, "h1", true));
    // A continuation from the stored answer still starts version 2 at 0.
    RelayQuery& again = run({version(2), hashAttr("h1"), position(1020)});
    EXPECT_EQ(PMP::OP_SET, again.sentOp);
    EXPECT_EQ((std::vector<Attr>{version(2), version(2), position(0), body(reply.substr(0, 1020))}), again.sent);
    EXPECT_EQ(1u, g_pool.submitted.size());

    for (uint32_t at : {2500u, 2501u, 0xFFFFFFFFu}) {
        RelayQuery& a = ack({{PMP::ATTR_LSP_BODY, be32(at)}});
        EXPECT_EQ(0, a.status()) << at;
        EXPECT_TRUE(a.sent.empty()) << at;
        EXPECT_EQ(-1, a.sentOp) << at;
    }
    EXPECT_EQ(reply, session()->reply) << "kept for the pieces not yet acknowledged";
}

TEST_F(Relay, AcknowledgementOfNothing) {
    const std::vector<Attr> cases[] = {
        {},
        {{PMP::ATTR_LSP_BODY, be32(0)}},
        {{PMP::ATTR_LSP_BODY, std::string("\0\0\4", 3)}},
        {{PMP::ATTR_LSP_POSITION, be32(1020)}},
        {{PMP::ATTR_LSP_BODY, be32(1020)}, {PMP::ATTR_LSP_BODY, be32(0)}},
    };
    for (const std::vector<Attr>& c : cases) {
        RelayQuery& q = ack(c);
        EXPECT_EQ(0, q.status()) << c.size();
        EXPECT_TRUE(q.sent.empty()) << c.size();
        EXPECT_EQ(-1, q.sentOp) << c.size();
    }
    EXPECT_EQ(nullptr, cell) << "no session is made by an acknowledgement";
}

TEST_F(Relay, Failures) {
    RelayQuery& none = ack({{PMP::ATTR_LSP_BODY, be32(1020)}});
    EXPECT_EQ(RELAY_NO_SESSION, none.status());

    RelayQuery& queued = run({version(3)});
    ASSERT_EQ(1u, g_pool.queued.size());
    RelayQuery& again = run({version(3)});
    EXPECT_EQ(RELAY_SESSION_BUSY, again.status());
    EXPECT_TRUE(again.sent.empty());
    RelayQuery& acked = ack({{PMP::ATTR_LSP_BODY, be32(1020)}});
    EXPECT_EQ(RELAY_ACK_BUSY, acked.status());
    EXPECT_EQ(1u, g_pool.submitted.size());

    completeNext(answer("x", "h"));
    EXPECT_EQ(0, queued.status());
    RelayQuery& after = run({version(3)});
    EXPECT_EQ(2u, g_pool.submitted.size()) << "the session serves again";
    completeNext(answer("x", "h"));
    EXPECT_EQ(0, after.status());
}

TEST_F(Relay, RequestBodyPastTheCapIsDropped) {
    const std::string piece = bytes(65535);
    const size_t fit = PMP_RELAY_MAX_REQUEST_BODY / piece.size();
    for (size_t i = 0; i < fit; ++i) {
        RelayQuery& q = run({version(3), body(piece)});
        ASSERT_EQ(0, q.status()) << i;
        queries.clear();
    }
    ASSERT_GT(fit * piece.size() + piece.size(), PMP_RELAY_MAX_REQUEST_BODY);
    RelayQuery& over = run({version(3), last(piece)});
    EXPECT_EQ(RELAY_BODY_TOO_LONG, over.status());
    EXPECT_TRUE(over.sent.empty());
    EXPECT_TRUE(g_pool.submitted.empty());
    EXPECT_TRUE(session()->request_body.empty());

    RelayQuery& next = run({version(3), last("z")});
    ASSERT_EQ(1u, g_pool.submitted.size());
    EXPECT_EQ("z", g_pool.submitted[0].body);
    completeNext(answer("x", "h"));
    EXPECT_EQ(0, next.status());
}

TEST_F(Relay, SessionStoreRefused) {
    RelayQuery& q = request({version(3)});
    q.refuseStore = true;
    EXPECT_FALSE(process_client_request(q, nullptr));
    EXPECT_TRUE(q.dones.empty()) << "not completed";
    EXPECT_EQ(nullptr, cell);
    EXPECT_EQ(0u, pmp_server_sessions_live());
}

TEST_F(Relay, DefaultPoolServesPoolNotRunning) {
    set_pool_ops(pool_ops_t{});
    RelayQuery& q = run({version(3), hashAttr("h0")});
    EXPECT_EQ(0, q.status());
    jk_stub_response_t r;
    const std::string canned = errorToXML(ERR_XML_POOL_NOT_RUNNING, r);
    EXPECT_EQ((std::vector<Attr>{version(3), hashAttr(std::string(32, '0')), position(0), last(canned)}), q.sent);
}

TEST_F(Relay, CannedReplyToVersion4ComesAsVersion3) {
    g_pool.queue = false;
    g_pool.canned = ERR_XML_MANAGEMENT_OFF;
    RelayQuery& q = run({version(3), version(4), hashAttr(std::string(32, '0'))});
    jk_stub_response_t r;
    EXPECT_EQ((std::vector<Attr>{version(3), position(0), last(errorToXML(ERR_XML_MANAGEMENT_OFF, r))}), q.sent)
        << "the agent's hash already is the substitute: none is sent";
}

TEST_F(Relay, RelayTableReachesTheRelay) {
    const PMP::relay_ops_t& ops = relay_ops();
    ASSERT_NE(nullptr, ops.server_init);
    ASSERT_NE(nullptr, ops.server_finit);
    ASSERT_NE(nullptr, ops.process_client_request);
    ASSERT_NE(nullptr, ops.process_client_ack);
    ASSERT_NE(nullptr, ops.server_close_session);
    ops.server_init();
    g_pool.queue = false;
    RelayQuery& q = request({version(3)});
    EXPECT_TRUE(ops.process_client_request(q, nullptr));
    EXPECT_EQ(0, q.status());
    RelayQuery& a = *new RelayQuery(PMP::OP_ACK, cell);
    queries.emplace_back(&a);
    a.received(PMP::ATTR_LSP_BODY, be32(5000));
    EXPECT_TRUE(ops.process_client_ack(a));
    EXPECT_EQ(0, a.status());
    void* s = cell;
    cell = nullptr;
    ops.server_close_session(s, kSaRef);
    EXPECT_EQ(0u, pmp_server_sessions_live());
    ops.server_finit();
}

TEST(RelayCanned, RepliesInflateToTheirTexts) {
    if (!kt::fileExists(kPython)) GTEST_SKIP() << "needs " << kPython;
    const char* messages[ERR_XML_COUNT] = {
        "Load configuration from HMC failed. JK error while connecting to HMC",
        "Load configuration from HMC failed. Unexpected compression result",
        "Load configuration from HMC failed. JK not initialized properly.",
        "Load configuration from HMC failed. Exceeded the number of requests simultaneously processed by JK. Retry "
        "later.",
        "Load configuration from HMC failed. JK threads pool is not running. Retry later.",
        "Load configuration from HMC failed. JK threads pool is empty. JK requests processing is not possible. Retry "
        "later.",
        "Load configuration from HMC failed. HTTP not initialized properly.",
        "Load configuration from HMC failed. HTTP error while connecting to HMC",
        "Load configuration from HMC failed. Management off.",
    };
    for (unsigned id = 0; id < ERR_XML_COUNT; ++id) {
        jk_stub_response_t r = answer("body", "hash", true);
        const std::string& z = errorToXML((ErrorXmlId_t)id, r);
        EXPECT_EQ(std::string(32, '0'), r.hash) << id;
        EXPECT_FALSE(r.compressed) << id;
        const kt::CommandResult py = kt::run(
            {kPython, "-c", "import sys,zlib; sys.stdout.buffer.write(zlib.decompress(sys.stdin.buffer.read()))"}, z);
        EXPECT_EQ(0, py.status) << id;
        EXPECT_EQ(std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><response code=\"3\">") + messages[id] +
                      "</response>",
                  py.output)
            << id;
        EXPECT_EQ(g_error_xmls[id], py.output) << id;
    }
    jk_stub_response_t r;
    EXPECT_EQ("", errorToXML(ERR_XML_COUNT, r));
}

TEST_F(Relay, SaRemovedWhileQueuedLivesUntilTheRelease) {
    for (bool alive : {true, false}) {
        RelayQuery& q = run({version(3)});
        ASSERT_EQ(1u, g_pool.queued.size());
        ASSERT_EQ(1u, pmp_server_sessions_live());
        // The engine clears the IKE SA: its cell is emptied, then the relay is told.
        void* s = cell;
        cell = nullptr;
        server_close_session(s, kSaRef);
        EXPECT_EQ(1u, pmp_server_sessions_live()) << "the queued request holds it";
        q.alive = alive;
        completeNext(answer("policy", "h1", true));
        EXPECT_EQ(0u, pmp_server_sessions_live()) << alive;
        EXPECT_EQ(0, q.status()) << alive;
        const std::vector<Attr> served{version(3), hashAttr("h1"), position(0), last("policy")};
        EXPECT_EQ(alive ? served : std::vector<Attr>{}, q.sent);
    }
}

// The engine clears the IKE SA on its own thread while a worker serves the
// session: whichever lets go last destroys the record, exactly once.
TEST_F(Relay, CloseRacesTheWorkersRelease) {
    for (int round = 0; round < 200; ++round) {
        RelayQuery& q = run({version(3)});
        ASSERT_EQ(1u, g_pool.queued.size());
        pmp_server_session_t* s = g_pool.queued.front();
        g_pool.queued.pop_front();
        void* held = cell;
        cell = nullptr;
        kt::Gate go;
        bool served = false;
        std::thread worker([&] {
            go.wait();
            served = ScriptedPool::workerStep(s, answer("policy", "h1", true));
        });
        std::thread engine([&] {
            go.wait();
            server_close_session(held, kSaRef);
        });
        go.open();
        worker.join();
        engine.join();
        EXPECT_TRUE(served);
        ASSERT_EQ(0u, pmp_server_sessions_live()) << round;
        EXPECT_EQ(0, q.status()) << round;
        queries.clear();
    }
}

TEST_F(Relay, NoAsyncHandleIsServedACannedReply) {
    RelayQuery& q = request({version(3)});
    q.noAsync = true;
    process_client_request(q, nullptr);
    EXPECT_EQ(0, q.status());
    EXPECT_TRUE(g_pool.queued.empty());
}

TEST_F(Relay, VerboseCloseNamesTheRecord) {
    g_pool.queue = false;
    for (bool verbose : {true, false}) {
        LPARAMS::server.LOG.VERBOSE_MODE_ON.setValue(verbose);
        kt45::KernLog log;
        run({version(3)});
        void* s = cell;
        cell = nullptr;
        server_close_session(s, kSaRef);
        const std::vector<std::string> texts = log.textsOf(LOG_MSG_JK_INFO);
        if (!verbose) {
            EXPECT_TRUE(texts.empty());
            continue;
        }
        ASSERT_EQ(1u, texts.size());
        EXPECT_TRUE(std::regex_search(texts[0], std::regex("deletePmpSessionInfo: #[0-9a-f]{8}$"))) << texts[0];
    }
    LPARAMS::server.LOG.VERBOSE_MODE_ON.setValue(false);
}

}  // namespace
