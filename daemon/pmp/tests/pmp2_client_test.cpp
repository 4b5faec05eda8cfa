// The policy request through the request frame over a scripted engine: the
// test plays the engine's management queries (the first of a session, then
// each REPLY) and reads what the request sends, its result, code, message,
// body, the event log and the copies it leaves in the log directory.
#include <gtest/gtest.h>

// The policy types come before the event log's SNMP writer, which the
// recorder brings in.
#include "lsp/lsp_pmp.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frame/alg_listeners.h"
#include "frame_fixture.h"
#include "ike/ike_query.h"
#include "journal/log_ids.h"
#include "kern_log.h"
#include "kt/support.h"
#include "kt/wait.h"
#include "lsp/lsp_configdb.h"
#include "pmp/pmp.h"
#include "pmp/pmp2_client.h"
#include "pmp/pmp_client.h"
#include "pmp/pmp_protocol.h"
#include "pmp/pmp_tools.h"
#include "prodinfo.h"
#include "reactor.h"
#include "scripted_query.h"
#include "settingstore/server.h"

namespace {

using PMP::LspRequest_t;
using PMP::Request_t;
using PMP::UpLspRequest_t;
using pmpt::Attr;
using pmpt::be16;
using pmpt::ScriptedQuery;

std::string be32(uint32_t v) { return std::string{(char)(v >> 24), (char)(v >> 16), (char)(v >> 8), (char)v}; }

std::string packed(const std::string& text) {
    std::string out;
    EXPECT_TRUE(pmp_tools_compress_data(text, out));
    return out;
}

// Bytes that do not compress, so that a policy of them stays about as long.
std::string noise(size_t n, unsigned seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (char& c : s) {
        x = x * 1103515245u + 12345u;
        c = char(' ' + (x >> 16) % 94);
    }
    return s;
}

// The engine as the frame sees it: the sessions it was asked to start.
std::mutex g_m;
std::vector<void*> g_starts;

size_t startCount() {
    std::lock_guard<std::mutex> g(g_m);
    return g_starts.size();
}

PMP::client_ops_t scriptedOps() {
    PMP::client_ops_t ops;
    ops.initiate = [](uint64_t, IkeSaGoal, void* context, const IPSEC_RULE_ID&) {
        std::lock_guard<std::mutex> g(g_m);
        g_starts.push_back(context);
        return true;
    };
    ops.delete_ike_sa = [](uint64_t) { return true; };
    ops.wait_until = [](basekit::ConditionVariable::Lock&, time_t) { return false; };
    return ops;
}

// A REPLY as the gateway sends it.
struct Reply {
    std::vector<Attr> attrs;
    Reply& add(uint16_t type, const std::string& value) {
        attrs.push_back({type, value});
        return *this;
    }
    Reply& version(uint16_t v) { return add(PMP::ATTR_PMP_VERSION, be16(v)); }
};

// The identity the engine's queries name (an IKE SA's SPI at the system
// log level), which the request's log messages carry.
TLogIdent saIdent() {
    TLogIdent ident{};
    for (unsigned i = 0; i < 8; ++i) ident.value[i] = uint8_t(i + 1);
    ident.level = -1;
    ident.kind = 1;
    return ident;
}

class Query : public ScriptedQuery {
public:
    using ScriptedQuery::ScriptedQuery;
    const TLogIdent& getLogIdent() const override { return ident_; }

private:
    TLogIdent ident_ = saIdent();
};

// The engine's first query of a session: the served request's REQUEST.
std::vector<Attr> firstQuery(void*& cell) {
    Query q(PMP::OP_NONE, cell);
    EXPECT_TRUE(PMP::client::send_request_to_server(q));
    EXPECT_EQ(PMP::OP_REQUEST, q.sentOp);
    return q.sent;
}

// A REPLY; what the request sent back in the same exchange (a further
// REQUEST when it is not finished).
std::vector<Attr> replyQuery(void*& cell, const Reply& r, int* op = nullptr) {
    Query q(PMP::OP_REPLY, cell);
    for (const Attr& a : r.attrs) q.received(a.type, a.value);
    EXPECT_TRUE(PMP::client::process_server_reply(q));
    if (op != nullptr) *op = q.sentOp;
    return q.sent;
}

// One session of one request over the scripted engine: the synchronous
// start runs on a thread of its own, the test plays the queries.
class Session {
public:
    explicit Session(Request_t& r) : request_(r) {
        const size_t before = startCount();
        thread_ = std::thread([this] { result_ = request_.InitiatePmpSession(IPSEC_RULE_ID{7}); });
        EXPECT_TRUE(kt::eventually([&] { return startCount() == before + 1; }));
        std::lock_guard<std::mutex> g(g_m);
        cell_ = g_starts.back();
    }
    ~Session() {
        if (!thread_.joinable()) return;
        if (result_.load() == -1) cut("test ended");
        thread_.join();
    }
    std::vector<Attr> first() { return firstQuery(cell_); }
    std::vector<Attr> reply(const Reply& r, int* op = nullptr) { return replyQuery(cell_, r, op); }
    // The session ends with an error: a request still running fails.
    void cut(const char* why) { (void)PMP::client::client_close_session(cell_ != nullptr ? cell_ : this, 0, why); }
    int result() {
        EXPECT_TRUE(kt::eventually([&] { return result_.load() != -1; }));
        if (thread_.joinable()) thread_.join();
        return result_;
    }

private:
    Request_t& request_;
    std::thread thread_;
    std::atomic<int> result_{-1};
    void* cell_ = nullptr;
};

// The attributes after the common ones (versions, agent, system identity,
// cookie) of a request's first message.
std::vector<Attr> own(const std::vector<Attr>& sent) {
    std::vector<Attr> v;
    for (const Attr& a : sent) {
        if (a.type == PMP::ATTR_PMP_VERSION || a.type == PMP::ATTR_PMP_AGENT || a.type == PMP::ATTR_JK_COOKIE) continue;
        if (a.type == PMP::ATTR_JK_HEADER && a.value.compare(0, 10, "pmp-sysid=") == 0) continue;
        v.push_back(a);
    }
    return v;
}

bool hasHeader(const std::vector<Attr>& sent, const std::string& prefix) {
    for (const Attr& a : sent)
        if (a.type == PMP::ATTR_JK_HEADER && a.value.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
}

class PolicyRequest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string dir = kt::makeTempDir("pmp2-client");
        std::ofstream(dir + "/machine-id") << "test\n";
        LPARAMS::server.UPDATE.MACHINE_ID_FILE.setValue(dir + "/machine-id");
        LPARAMS::server.UPDATE.MACHINE_ID_TYPE.setValue("ID");
        pmp_tools_apply_lparams_(false);
        savedTimeout_ = LPARAMS::server.POLICY.PMP_TIMEOUT.getValue();
        LPARAMS::server.POLICY.PMP_TIMEOUT.setValue(10);
        logDir_ = systemLogDir();
        ASSERT_EQ(kt::shell("mkdir -p '" + logDir_ + "' && rm -f '" + logDir_ + "'hmcresponse.dat*").status, 0);
        PMP::client::set_ops(scriptedOps());
        PMP::client::client_init();
    }
    void TearDown() override {
        PMP::client::client_finit();
        PMP::client::set_ops(PMP::client_ops_t());
        LPARAMS::server.POLICY.PMP_TIMEOUT.setValue(savedTimeout_);
    }
    // The copies in the log directory by suffix ("" for the plain one).
    std::map<std::string, std::string> copies() const {
        std::map<std::string, std::string> out;
        for (const char* suffix : {"", ".zip", ".lsp"}) {
            const std::string path = logDir_ + "hmcresponse.dat" + suffix;
            if (kt::fileExists(path)) out[suffix] = kt::readFile(path);
        }
        return out;
    }
    void clearCopies() { kt::shell("rm -f '" + logDir_ + "'hmcresponse.dat*"); }

    std::string logDir_;
    uint32_t savedTimeout_ = 10;
};

// ---- the reply checks ----

TEST_F(PolicyRequest, ReplyChecks) {
    const std::string policy = "[policy]\nrule = 1\n";
    const std::string digest = LPSADB::calc_lsp_hash(policy);
    const std::string xmlOk = "<?xml version=\"1.0\"?><response code=\"0\">" + policy + "</response>";
    const std::string xmlError = "<?xml version=\"1.0\"?><response code=\"17\">no policy for you</response>";
    const std::string xmlOther = "<?xml version=\"1.0\"?><certificate>x</certificate>";
    const std::string xmlBroken = "<?XML version=\"1.0\"?><response code=\"0\">";
    const std::string alg = "<?xml version=\"1.0\"?><algpolicy mode=\"on\"/>";
    const std::string algDigest = LPSADB::calc_lsp_hash(alg);
    const std::string zeros(32, '0');
    const std::string other = LPSADB::calc_lsp_hash("another policy");
    struct Case {
        const char* name;
        std::string version;  // the PMP.Version value; empty: none
        const char* hash;     // the reply's LSP.Hash; null: none
        bool chunk;           // an LSP.Body.Last with the body
        std::string body;     // as it travels
        std::string held;     // the request's body before the reply
        std::string heldHash;
        int result;
        uint16_t code;
        std::string message;
        unsigned logId;  // 0: none of 334 to 339
        std::string logPart;
        std::string bodyAfter;
        std::string hashAfter;
        std::map<std::string, std::string> copies;
    } cases[] = {
        {"plain policy",
         be16(4),
         digest.c_str(),
         true,
         packed(policy),
         "",
         "",
         1,
         0,
         "",
         0,
         "",
         policy,
         digest,
         {{".lsp", policy}}},
        {"version 3",
         be16(3),
         digest.c_str(),
         true,
         packed(policy),
         "",
         "",
         1,
         0,
         "",
         0,
         "",
         policy,
         digest,
         {{".lsp", policy}}},
        {"version 2",
         be16(2),
         digest.c_str(),
         true,
         packed(policy),
         "held",
         "",
         4,
         2,
         "received_bad_pmp_version_attribute",
         LOG_MSG_PMP_UNSUPPORTED_PMP_VERSION_RECEIVED,
         "Unsupported PMP version '2'",
         "held",
         "",
         {}},
        {"3-byte version",
         std::string("\0\0\4", 3),
         digest.c_str(),
         true,
         packed(policy),
         "",
         "",
         4,
         2,
         "received_bad_pmp_version_attribute",
         LOG_MSG_PMP_UNSUPPORTED_PMP_VERSION_RECEIVED,
         "Unsupported PMP version '0'",
         "",
         "",
         {}},
        {"response code 0",
         be16(4),
         digest.c_str(),
         true,
         packed(xmlOk),
         "",
         "",
         1,
         0,
         "",
         0,
         "",
         policy,
         digest,
         {{".lsp", policy}}},
        {"algpolicy root",
         be16(4),
         algDigest.c_str(),
         true,
         packed(alg),
         "",
         "",
         1,
         0,
         "",
         0,
         "",
         alg,
         algDigest,
         {{".lsp", alg}}},
        {"response with an error code",
         be16(4),
         digest.c_str(),
         true,
         packed(xmlError),
         "",
         "",
         4,
         2,
         "received_error_response_from_server: no policy for you",
         LOG_MSG_PMP_SERVER_RESPONSE_RECEIVED,
         "Server response received: 'no policy for you'",
         "",
         digest,
         {{"", xmlError}}},
        {"other root",
         be16(4),
         digest.c_str(),
         true,
         packed(xmlOther),
         "",
         "",
         4,
         2,
         "received_bad_response_from_server",
         LOG_MSG_PMP_RESPONSE_MANAGEMENT_SERVER_MALFORMED_ROOT_XML_ELEMENT,
         "but 'certificate' received",
         "",
         digest,
         {{"", xmlOther}}},
        {"malformed XML",
         be16(4),
         digest.c_str(),
         true,
         packed(xmlBroken),
         "",
         "",
         4,
         2,
         "received_bad_response_from_server",
         LOG_MSG_PMP_RESPONSE_MANAGEMENT_SERVER_MALFORMED_CANT_PARSE_XML,
         "Can't parse xml: ",
         "",
         digest,
         {{"", xmlBroken}}},
        {"digest mismatch",
         be16(4),
         other.c_str(),
         true,
         packed(policy),
         "",
         "",
         4,
         2,
         "received_bad_response_from_server",
         LOG_MSG_PMP_COMPARE_POLICY_HASH_FAILED,
         "Received hash: " + other + ", calculated hash: " + digest,
         "",
         other,
         {{"", policy}}},
        {"body that does not decompress",
         be16(4),
         digest.c_str(),
         true,
         policy,
         "",
         "",
         1,
         0,
         "",
         LOG_MSG_PMP_CANT_UNCOMPRESS_DATA_RECEIVED,
         "Can't uncompress data received from server",
         policy,
         digest,
         {{".zip", policy}, {".lsp", policy}}},
        {"hash of zeros keeps the held one",
         be16(4),
         zeros.c_str(),
         true,
         packed(policy),
         "",
         digest,
         1,
         0,
         "",
         0,
         "",
         policy,
         digest,
         {{".lsp", policy}}},
        {"no hash checks against the held one",
         be16(4),
         nullptr,
         true,
         packed(policy),
         "",
         other,
         4,
         2,
         "received_bad_response_from_server",
         LOG_MSG_PMP_COMPARE_POLICY_HASH_FAILED,
         "Received hash: " + other,
         "",
         other,
         {{"", policy}}},
        {"no chunk, no command", be16(4), digest.c_str(), false, "", "held", "", 1, 0, "", 0, "", "held", digest, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clearCopies();
        kt45::KernLog log;
        LspRequest_t r("lsp");
        r.received_text = c.held;
        r.hash_to_send = c.heldHash;
        Session run(r);
        run.first();
        Reply reply;
        if (!c.version.empty()) reply.add(PMP::ATTR_PMP_VERSION, c.version);
        if (c.hash != nullptr) reply.add(PMP::ATTR_LSP_HASH, c.hash);
        if (c.chunk) reply.add(PMP::ATTR_LSP_BODY_LAST, c.body);
        EXPECT_TRUE(run.reply(reply).empty());  // finished: nothing more sent
        EXPECT_EQ(c.result, run.result());
        EXPECT_EQ(c.code, r.report_code);
        EXPECT_EQ(c.message, r.report_message);
        EXPECT_EQ(c.bodyAfter, r.received_text);
        EXPECT_EQ(c.hashAfter, r.hash_to_send);
        EXPECT_EQ(c.copies, copies());
        std::vector<std::string> checks;
        for (const kt45::Logged& l : log.take())
            if (l.id >= LOG_MSG_PMP_CANT_UNCOMPRESS_DATA_RECEIVED && l.id <= LOG_MSG_PMP_SERVER_RESPONSE_RECEIVED) {
                checks.push_back(l.text);
                EXPECT_EQ(c.logId, l.id) << l.text;
                EXPECT_NE(std::string::npos, l.text.find(c.logPart)) << l.text;
                EXPECT_EQ("0102030405060708", l.source) << l.text;
            }
        EXPECT_EQ(c.logId != 0 ? 1u : 0u, checks.size());
    }
}

// The status of a refused reply goes with the next request that starts
// afresh; a kept body makes the next one resume with its position only.
TEST_F(PolicyRequest, RefusalIsReportedWithTheNextFreshRequest) {
    const std::string policy = "policy text";
    LspRequest_t r("lsp");
    {
        Session run(r);
        run.first();
        run.reply(Reply()
                      .version(4)
                      .add(PMP::ATTR_LSP_HASH, LPSADB::calc_lsp_hash("other"))
                      .add(PMP::ATTR_LSP_BODY_LAST, packed(policy)));
        ASSERT_EQ(Request_t::RESULT_SERVER_ERROR, run.result());
    }
    {
        Session run(r);
        const std::vector<Attr> expected{{PMP::ATTR_LSP_HASH, LPSADB::calc_lsp_hash("other")},
                                         {PMP::ATTR_LSP_CODE, be16(2)},
                                         {PMP::ATTR_LSP_MESSAGE, "received_bad_response_from_server"}};
        EXPECT_EQ(expected, own(run.first()));
        // Version 2 refuses the reply but keeps the body.
        r.received_text = "partial";
        run.reply(Reply().version(2).add(PMP::ATTR_LSP_BODY_LAST, packed(policy)));
        ASSERT_EQ(Request_t::RESULT_SERVER_ERROR, run.result());
        EXPECT_EQ("partial", r.received_text);
    }
    Session run(r);
    const std::vector<Attr> expected{{PMP::ATTR_LSP_HASH, LPSADB::calc_lsp_hash("other")},
                                     {PMP::ATTR_LSP_POSITION, be32(7)}};
    EXPECT_EQ(expected, own(run.first()));
}

// ---- pieces ----

// A body of three pieces: the request asks for each further one with the
// position it holds and finishes with the third.
TEST_F(PolicyRequest, ThreePiecesAskForPositions1020And2040) {
    const std::string policy = noise(2500, 1);
    const std::string body = packed(policy);
    ASSERT_GT(body.size(), 2040u);
    ASSERT_LE(body.size(), 3060u);
    const std::string digest = LPSADB::calc_lsp_hash(policy);
    LspRequest_t r("lsp");
    r.cookie = "c1";
    Session run(r);
    run.first();
    for (uint32_t at : {0u, 1020u}) {
        int op = -1;
        const std::vector<Attr> next = run.reply(Reply()
                                                     .version(4)
                                                     .add(PMP::ATTR_LSP_HASH, digest)
                                                     .add(PMP::ATTR_JK_COOKIE, "c1")
                                                     .add(PMP::ATTR_LSP_POSITION, be32(at))
                                                     .add(PMP::ATTR_LSP_BODY, body.substr(at, 1020)),
                                                 &op);
        EXPECT_EQ(PMP::OP_REQUEST, op);
        const std::vector<Attr> expected{{PMP::ATTR_PMP_VERSION, be16(4)},
                                         {PMP::ATTR_LSP_HASH, digest},
                                         {PMP::ATTR_JK_COOKIE, "c1"},
                                         {PMP::ATTR_LSP_POSITION, be32(at + 1020)}};
        EXPECT_EQ(expected, next);
        EXPECT_EQ(Request_t::RESULT_RUNNING, r.Result());
    }
    run.reply(Reply()
                  .version(4)
                  .add(PMP::ATTR_LSP_HASH, digest)
                  .add(PMP::ATTR_LSP_POSITION, be32(2040))
                  .add(PMP::ATTR_LSP_BODY_LAST, body.substr(2040)));
    EXPECT_EQ(Request_t::RESULT_REPLY, run.result());
    EXPECT_EQ(policy, r.received_text);
    EXPECT_EQ(policy, copies()[".lsp"]);
}

// A run cut after one piece leaves the piece; the next run resumes with
// LSP.Position alone (no status, no time-out) and a piece at 0 starts over.
TEST_F(PolicyRequest, CutRunResumesWithThePositionOnly) {
    const std::string policy = noise(2500, 2);
    const std::string body = packed(policy);
    const std::string digest = LPSADB::calc_lsp_hash(policy);
    LspRequest_t r("lsp");
    r.report_code = 2;
    r.report_message = "earlier failure";
    {
        Session run(r);
        run.first();
        run.reply(Reply().version(4).add(PMP::ATTR_LSP_HASH, digest).add(PMP::ATTR_LSP_BODY, body.substr(0, 1020)));
        run.cut("session lost");
        EXPECT_EQ(Request_t::RESULT_IKE_FAILED, run.result());
    }
    EXPECT_EQ(body.substr(0, 1020), r.received_text);
    Session run(r);
    const std::vector<Attr> expected{{PMP::ATTR_LSP_HASH, digest}, {PMP::ATTR_LSP_POSITION, be32(1020)}};
    EXPECT_EQ(expected, own(run.first()));
    run.reply(
        Reply().version(4).add(PMP::ATTR_LSP_POSITION, be32(1020)).add(PMP::ATTR_LSP_BODY_LAST, body.substr(1020)));
    EXPECT_EQ(Request_t::RESULT_REPLY, run.result());
    EXPECT_EQ(policy, r.received_text);
    EXPECT_EQ(0, r.report_code);
    EXPECT_EQ("", r.report_message);
}

// The collected body is capped: a piece that reaches the cap is taken, one
// that would pass it fails the request and empties the body.
TEST_F(PolicyRequest, BodyIsCappedAt16MiB) {
    LspRequest_t r("lsp");
    r.received_text.assign(PMP::PMP_CLIENT_MAX_BODY - 10, 'x');
    Session run(r);
    run.first();
    const std::vector<Attr> next =
        run.reply(Reply().version(4).add(PMP::ATTR_LSP_POSITION, be32(1)).add(PMP::ATTR_LSP_BODY, "0123456789"));
    ASSERT_FALSE(next.empty());
    EXPECT_EQ((Attr{PMP::ATTR_LSP_POSITION, be32((uint32_t)PMP::PMP_CLIENT_MAX_BODY)}), next.back());
    EXPECT_EQ(PMP::PMP_CLIENT_MAX_BODY, r.received_text.size());
    run.reply(Reply().version(4).add(PMP::ATTR_LSP_POSITION, be32(1)).add(PMP::ATTR_LSP_BODY_LAST, "!"));
    EXPECT_EQ(Request_t::RESULT_SERVER_ERROR, run.result());
    EXPECT_EQ(2, r.report_code);
    EXPECT_EQ("received_bad_response_from_server", r.report_message);
    EXPECT_TRUE(r.received_text.empty());
    EXPECT_TRUE(copies().empty());
}

// ---- the time-out ----

// "pmp_timeout=" goes with the first request, then only when PMP_TIMEOUT
// changed or the reply brought a new cookie.
TEST_F(PolicyRequest, TimeoutIsSentFirstThenOnChangeOrNewCookie) {
    LspRequest_t r("lsp");
    r.cookie = "c1";
    struct Step {
        const char* name;
        uint32_t timeout;      // PMP_TIMEOUT before the request
        const char* cookie;    // the reply's cookie
        const char* expected;  // the header sent; null: none
    } steps[] = {
        {"first request", 10, "c1", "pmp_timeout=10"},
        {"nothing changed", 10, "c1", nullptr},
        {"changed time-out", 20, "c1", "pmp_timeout=20"},
        {"unchanged again", 20, "c1", nullptr},
        {"new cookie", 20, "c2", nullptr},  // the cookie comes with this reply: the next request has it
        {"after the new cookie", 20, "c2", "pmp_timeout=20"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        LPARAMS::server.POLICY.PMP_TIMEOUT.setValue(s.timeout);
        Session run(r);
        const std::vector<Attr> sent = run.first();
        std::vector<std::string> headers;
        for (const Attr& a : sent)
            if (a.type == PMP::ATTR_JK_HEADER && a.value.compare(0, 12, "pmp_timeout=") == 0)
                headers.push_back(a.value);
        EXPECT_EQ(s.expected != nullptr ? std::vector<std::string>{s.expected} : std::vector<std::string>{}, headers);
        run.reply(Reply().version(4).add(PMP::ATTR_JK_COOKIE, s.cookie));
        EXPECT_EQ(Request_t::RESULT_REPLY, run.result());
    }
}

// A reply's "pmp_timeout=" of 5 or more seconds (name in any case) becomes
// PMP_TIMEOUT; anything else leaves it.
TEST_F(PolicyRequest, ReplyTimeoutHeaderSetsTheParameter) {
    const struct {
        const char* header;
        uint32_t after;
    } cases[] = {
        {"Pmp_Timeout=30", 30},  {"PMP_TIMEOUT=4", 10},           {"pmp_timeout=5", 5}, {"pmp_timeout=", 10},
        {"pmp_timeout=12x", 10}, {"pmp_timeout=99999999999", 10}, {"pmp_timeout", 10},  {"pmp_timeouts=40", 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        LPARAMS::server.POLICY.PMP_TIMEOUT.setValue(10);
        LspRequest_t r("lsp");
        Session run(r);
        run.first();
        run.reply(Reply().version(4).add(PMP::ATTR_JK_HEADER, c.header));
        EXPECT_EQ(Request_t::RESULT_REPLY, run.result());
        EXPECT_EQ(c.after, LPARAMS::server.POLICY.PMP_TIMEOUT.getValue());
    }
}

// ---- the activator's request ----

// The update service's status texts follow the policy request's own, the
// full pair only with a connection's first request; each reply names the
// server and why it was refused.
TEST_F(PolicyRequest, ActivatorRequestAddsStatusAndNamesTheServer) {
    UpLspRequest_t r;
    r.cookie = "c1";
    EXPECT_EQ(std::string(productSpecs()), r.agent);
    EXPECT_STREQ("uplsp", r.name);
    {
        Session run(r);
        const std::vector<Attr> expected{{PMP::ATTR_JK_HEADER, "pmp_timeout=10"},
                                         {PMP::ATTR_JK_HEADER, "update_status=idle"},
                                         {PMP::ATTR_JK_HEADER, std::string("update_version=") + productVersion()}};
        EXPECT_EQ(expected, own(run.first()));
        EXPECT_FALSE(r.first_request);
        run.reply(Reply().version(4).add(PMP::ATTR_JK_COOKIE, "c1").add(PMP::ATTR_LSP_BODY_LAST, packed("p")));
        EXPECT_EQ(Request_t::RESULT_SERVER_ERROR, run.result());
        EXPECT_EQ(0x0A000001u, r.server_addr);
        EXPECT_EQ("received_bad_response_from_server", r.server_message);
    }
    {
        // Same cookie: no identity, no time-out, and the short status.
        Session run(r);
        const std::vector<Attr> sent = run.first();
        EXPECT_FALSE(hasHeader(sent, "pmp-sysid="));
        const std::vector<Attr> expected{{PMP::ATTR_LSP_CODE, be16(2)},
                                         {PMP::ATTR_LSP_MESSAGE, "received_bad_response_from_server"},
                                         {PMP::ATTR_JK_HEADER, "update_status=idle"}};
        EXPECT_EQ(expected, own(sent));
        run.reply(Reply().version(4).add(PMP::ATTR_JK_COOKIE, "c1"));
        EXPECT_EQ(Request_t::RESULT_REPLY, run.result());
        EXPECT_EQ("", r.server_message);
    }
    // A new connection: the identity and the full status again.
    r.first_request = true;
    Session run(r);
    const std::vector<Attr> sent = run.first();
    EXPECT_TRUE(hasHeader(sent, "pmp-sysid="));
    EXPECT_TRUE(hasHeader(sent, "pmp_timeout=10"));
    EXPECT_TRUE(hasHeader(sent, "update_version="));
}

// ---- the ALG proxy's fetch through module 20 ----

// Module 20 over the bridge of the test process, with the client's fetch
// installed; the management exchange is the frame's over the scripted engine.
class AlgBridge : public PolicyRequest {
protected:
    void SetUp() override {
        PolicyRequest::SetUp();
        ASSERT_EQ(0, InitReactor());
        ALGCmdListener_init();
        ASSERT_TRUE(bridge.start());
    }
    void TearDown() override {
        bridge.stop();
        ALGCmdListener_finit();
        ALGCmdListener_SetFetch(nullptr);
        PolicyRequest::TearDown();
        FreeReactor();
    }
    // Module 20's answer to a poll: its state and text (none while running).
    uint32_t poll(std::string& text) {
        std::string reply;
        BridgeSession* s = bridge.session();
        s->__SendCommand(20, 4, nullptr, 0, &reply);
        EXPECT_EQ(0, s->LastResponseCode());
        CommandStreamIn in(reply);
        uint32_t state = 0;
        in >> state;
        if (state != 3) in >> text;
        return state;
    }
    bool request(const std::string& description, const std::string& error) {
        const std::string p = ft::payload(description, error);
        return bridge.session()->__SendCommand(20, 3, p.data(), static_cast<unsigned>(p.size()), nullptr);
    }

    ft::Bridge bridge;
};

class AlgFetch : public AlgBridge {
protected:
    void SetUp() override {
        AlgBridge::SetUp();
        ALGCmdListener_SetFetch(PMP::client::alg_policy_fetch);
        // A first session leaves the frame's session set, so that the proxy's
        // request starts one of its own on a worker.
        LspRequest_t first("first");
        Session run(first);
        run.first();
        run.reply(Reply().version(4));
        ASSERT_EQ(Request_t::RESULT_REPLY, run.result());
    }
};

// A proxy's request is a policy request with the proxy's description as its
// agent and its error text as LSP.Message under code 101; the proxy gets the
// policy, or why there is none.
TEST_F(AlgFetch, ProxyGetsThePolicyOrWhyNot) {
    const std::string policy = "<?xml version=\"1.0\"?><algpolicy proxy=\"ftp\"/>";
    const std::string digest = LPSADB::calc_lsp_hash(policy);
    enum Ending { POLICY, REFUSED, CUT };
    const struct {
        const char* name;
        const char* error;  // the proxy's own error text
        Ending ending;
        uint32_t state;  // module 20's: 1 done, 2 failed
        const char* text;
    } cases[] = {
        {"policy", "", POLICY, 1, nullptr},
        {"policy after an error", "disk full", POLICY, 1, nullptr},
        {"refused reply", "", REFUSED, 2, "received_bad_response_from_server"},
        {"session lost", "disk full", CUT, 2, "session lost"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = startCount();
        ASSERT_TRUE(request("proxy 1", c.error));
        ASSERT_TRUE(kt::eventually([&] { return startCount() == before + 1; }));
        void* cell;
        {
            std::lock_guard<std::mutex> g(g_m);
            cell = g_starts.back();
        }
        const std::vector<Attr> sent = firstQuery(cell);
        std::vector<Attr> expected;
        if (*c.error != 0) expected = {{PMP::ATTR_LSP_CODE, be16(101)}, {PMP::ATTR_LSP_MESSAGE, c.error}};
        expected.push_back({PMP::ATTR_JK_HEADER, "pmp_timeout=10"});
        EXPECT_EQ(expected, own(sent));
        EXPECT_NE(sent.end(), std::find(sent.begin(), sent.end(), Attr{PMP::ATTR_PMP_AGENT, "proxy 1"}));
        std::string text;
        EXPECT_EQ(3u, poll(text));
        if (c.ending == CUT)
            (void)PMP::client::client_close_session(cell, 0, "session lost");
        else
            replyQuery(cell, Reply()
                                 .version(4)
                                 .add(PMP::ATTR_LSP_HASH, c.ending == POLICY ? digest : LPSADB::calc_lsp_hash("x"))
                                 .add(PMP::ATTR_LSP_BODY_LAST, packed(policy)));
        ASSERT_TRUE(kt::eventually([&] { return poll(text) != 3; }));
        EXPECT_EQ(c.state, poll(text));
        EXPECT_EQ(c.text != nullptr ? std::string(c.text) : policy, text);
    }
}

// The management side's start registers the activator's request and
// installs the fetch; its stop takes both back, ending a proxy's request
// still waiting for a session.
TEST_F(AlgBridge, ManagementStartAndStopInstallAndRemoveBoth) {
    std::string text;
    ASSERT_TRUE(request("proxy", ""));
    ASSERT_TRUE(kt::eventually([&] { return poll(text) != 3; }));
    EXPECT_EQ("management protocol is not available", text);

    PMP::init();
    PMP::UpLspRequest_t* registered = lsp_pmp_request();
    ASSERT_NE(nullptr, registered);
    EXPECT_STREQ("uplsp", registered->name);
    EXPECT_EQ(std::string(productSpecs()), registered->agent);
    // No session yet: the proxy's request waits for one.
    ASSERT_TRUE(request("proxy", ""));
    EXPECT_EQ(3u, poll(text));
    PMP::finit();
    EXPECT_EQ(nullptr, lsp_pmp_request());
    // Stopped while waiting, or (when its fetch had not yet queued it)
    // refused by the stopped client.
    ASSERT_TRUE(kt::eventually([&] { return poll(text) != 3; }));
    EXPECT_EQ("the management request was stopped", text);
    LspRequest_t late("late");
    EXPECT_FALSE(late.SendAsync(true));
    EXPECT_EQ(Request_t::RESULT_STOPPED, late.Result());
    ASSERT_TRUE(request("proxy", ""));
    ASSERT_TRUE(kt::eventually([&] { return poll(text) != 3; }));
    EXPECT_EQ("management protocol is not available", text);

    // Started again, the same request is registered.
    PMP::init();
    EXPECT_EQ(registered, lsp_pmp_request());
    PMP::finit();
}

}  // namespace
