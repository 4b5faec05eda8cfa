// The server commands on an agent over the real request frame and a
// scripted engine: the header lookup, the dispatch, the posting of results
// in pieces (over IKE and on the direct path), the update commands with the
// update service's stand-in, the agent information report (xmllint, routes
// of a network namespace of the test's own) and the personal certificates
// of a SoftHSM2 store read back by openssl.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "basekit/net_interfaces.h"
#include "ike/ike_query.h"
#include "ike_fixture.h"
#include "journal/log_ids.h"
#include "kern_log.h"
#include "kt/support.h"
#include "kt/wait.h"
#include "netns.h"
#include "pmp/pmp_client.h"
#include "pmp/pmp_client_commands.h"
#include "pmp/pmp_protocol.h"
#include "pmp/pmp_tools.h"
#include "prodinfo.h"
#include "policy/lp_cfg_services.h"
#include "reactor.h"
#include "rri/rri.h"
#include "frame_support.h"
#include "scripted_query.h"
#include "sized_body.h"
#include "settingstore/server.h"
#include "update/update_service.h"

namespace {

using PMP::Request_t;
using pmpt::Attr;
using pmpt::be16;
using pmpt::bodyCompressingTo;
using pmpt::ScriptedQuery;
using pmpt::serve;
using Message = std::vector<Attr>;

const char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
const char kIdleStatus[] = "<update-status state=\"idle\" last-command=\"\" arguments=\"\"/>\n";

// A query of the direct path to the relay of this daemon: no IKE version.
class DirectQuery : public ScriptedQuery {
public:
    using ScriptedQuery::ScriptedQuery;
    uint8_t getIkeVersion() const override { return 0; }
};

// The engine as the frame sees it: every session start is recorded with the
// request it starts for.
struct Engine {
    std::mutex m;
    std::vector<void*> starts;
    bool initiateOk = false;
    size_t count() {
        std::lock_guard<std::mutex> g(m);
        return starts.size();
    }
    void* context(size_t i) {
        std::lock_guard<std::mutex> g(m);
        return starts.at(i);
    }
};
Engine* g_engine = nullptr;

PMP::client_ops_t scriptedOps() {
    PMP::client_ops_t ops;
    ops.initiate = [](uint64_t, IkeSaGoal, void* context, const IPSEC_RULE_ID&) {
        std::lock_guard<std::mutex> g(g_engine->m);
        g_engine->starts.push_back(context);
        return g_engine->initiateOk;
    };
    ops.wait_until = [](basekit::ConditionVariable::Lock&, time_t) { return false; };
    ops.update_status = PMP::client::send_command_update_status;
    return ops;
}

// A server reply that carries the headers (and nothing else that matters).
struct Reply {
    explicit Reply(const std::vector<std::string>& headers) : q(PMP::OP_REPLY, cell) {
        for (const std::string& h : headers) q.received(PMP::ATTR_JK_HEADER, h);
    }
    void* cell = nullptr;
    ScriptedQuery q;
};

// The attributes of one type across messages, in order.
std::string joined(const std::vector<Message>& messages, std::initializer_list<uint16_t> types) {
    std::string s;
    for (const Message& m : messages)
        for (const Attr& a : m)
            for (uint16_t t : types)
                if (a.type == t) s += a.value;
    return s;
}
std::string postedBody(const std::vector<Message>& messages) {
    const std::string packed = joined(messages, {PMP::ATTR_LSP_BODY, PMP::ATTR_LSP_BODY_LAST});
    std::string body;
    if (!packed.empty()) {
        EXPECT_TRUE(pmp_tools_uncompress_data(packed, body));
    }
    return body;
}
std::string headerOf(const Message& m, const std::string& prefix) {
    for (const Attr& a : m)
        if (a.type == PMP::ATTR_JK_HEADER && a.value.compare(0, prefix.size(), prefix) == 0)
            return a.value.substr(prefix.size());
    return "<none>";
}

// The request frame over the scripted engine and the event manager, with
// the test's machine identity and the stand-in's record cleared.
class Frame {
public:
    void open() {
        pmpt::useTestMachineId("pmp-commands");
        g_engine = &engine;
        PMP::client::set_ops(scriptedOps());
        PMP::client::client_init();
        ASSERT_EQ(0, InitReactor());
        reactor = true;
        update::clear_recorded_calls();
    }
    // The session's parameters, from a first session whose one request is
    // answered at once: the messages that followed it in that session
    // (what was pended before it would). Every later request starts a
    // session of its own on a worker.
    std::vector<Message> configure() {
        engine.initiateOk = true;
        Request_t first("first");
        std::thread session([&] { EXPECT_EQ(Request_t::RESULT_REPLY, first.InitiatePmpSession(IPSEC_RULE_ID{7})); });
        std::vector<Message> after;
        if (kt::eventually([&] { return engine.count() > started; })) {
            void* cell = engine.context(started++);
            ScriptedQuery q(PMP::OP_NONE, cell);
            EXPECT_TRUE(serve(q));
            for (int i = 0; cell != nullptr && i < 1000; ++i) {
                ScriptedQuery r(PMP::OP_REPLY, cell);
                r.received(PMP::ATTR_PMP_VERSION, be16(3));
                EXPECT_TRUE(serve(r));
                if (!r.sent.empty()) after.push_back(r.sent);
            }
        } else {
            ADD_FAILURE() << "the first session never started";
        }
        session.join();
        return after;
    }
    void close() {
        PMP::client::client_finit();
        PMP::client::set_ops(PMP::client_ops_t());
        if (reactor) FreeReactor();
        g_engine = nullptr;
        update::clear_recorded_calls();
    }
    // The messages of the next posted request, one session each, the
    // engine's queries played until the request is finished.
    template <class Query = ScriptedQuery>
    std::vector<Message> posted() {
        std::vector<Message> messages;
        if (!kt::eventually([&] { return engine.count() > started; })) {
            ADD_FAILURE() << "nothing was posted";
            return messages;
        }
        void* cell = engine.context(started++);
        Query q(PMP::OP_NONE, cell);
        EXPECT_TRUE(serve(q));
        EXPECT_EQ(PMP::OP_REQUEST, q.sentOp);
        messages.push_back(q.sent);
        for (int i = 0; cell != nullptr && i < 1000; ++i) {
            Query r(PMP::OP_REPLY, cell);
            r.received(PMP::ATTR_PMP_VERSION, be16(3));
            EXPECT_TRUE(serve(r));
            if (!r.sent.empty()) messages.push_back(r.sent);
        }
        EXPECT_EQ(nullptr, cell);
        return messages;
    }
    // Nothing more was started (what a test expected to be dropped).
    bool nothingPosted() {
        // A start goes through a worker: one queued after it has run once
        // the worker ran a call of the test's own.
        std::atomic<bool> ran{false};
        EM_AsyncCall([](const _em_dest_t* e) { *static_cast<std::atomic<bool>*>(e->data) = true; }, &ran);
        EXPECT_TRUE(kt::eventually([&] { return ran.load(); }));
        return engine.count() == started;
    }

    Engine engine;
    size_t started = 0;
    bool reactor = false;
};

class Commands : public ::testing::Test {
protected:
    void SetUp() override { frame.open(); }
    void TearDown() override {
        frame.close();
        SetVNetworkInterfacesManager(nullptr);
    }
    Frame frame;
};

TEST_F(Commands, HeaderLookupIgnoresThePrefixCaseAndTakesTheFirst) {
    const struct {
        std::vector<Attr> received;
        unsigned start;
        unsigned position;  // 0: none
        std::string value;
    } cases[] = {
        {{{PMP::ATTR_JK_HEADER, "PMP-CMD=get-info"}}, 0, 1, "get-info"},
        {{{PMP::ATTR_JK_HEADER, "pmp-cmd="}}, 0, 1, ""},
        {{{PMP::ATTR_JK_HEADER, "pmp-cmd=a"}, {PMP::ATTR_JK_HEADER, "pmp-cmd=b"}}, 0, 1, "a"},
        {{{PMP::ATTR_JK_HEADER, "pmp-cmd=a"}, {PMP::ATTR_JK_HEADER, "pmp-cmd=b"}}, 1, 2, "b"},
        // Other types, shorter texts and empty headers are passed over.
        {{{PMP::ATTR_LSP_MESSAGE, "pmp-cmd=m"},
          {PMP::ATTR_JK_HEADER, "pmp-cmd"},
          {PMP::ATTR_JK_HEADER, ""},
          {PMP::ATTR_JK_HEADER, "pmp-cmd-id=1"},
          {PMP::ATTR_JK_HEADER, "pmp-cmd=x"}},
         0,
         5,
         "x"},
        {{{PMP::ATTR_JK_HEADER, "pmp-cmd"}}, 0, 0, "untouched"},
        {{}, 0, 0, "untouched"},
    };
    for (const auto& c : cases) {
        void* cell = nullptr;
        ScriptedQuery q(PMP::OP_REPLY, cell);
        for (const Attr& a : c.received) q.received(a.type, a.value);
        std::string value = "untouched";
        EXPECT_EQ(c.position, PMP::client::pmp_attrs_find_jk_header__(q, c.start, "pmp-cmd=", value))
            << c.received.size() << " from " << c.start;
        EXPECT_EQ(c.value, value);
    }
}

TEST_F(Commands, DispatchKnowsTheTableByExactName) {
    frame.configure();
    kt45::KernLog log;
    const struct {
        std::vector<std::string> headers;
        bool handled;
        std::string warning;  // "": none
    } cases[] = {
        {{"PMP-CMD=get-info", "PMP-CMD-ID=5"}, true, ""},
        {{"pmp-cmd=Get-Info"}, false, "Unknown command: Get-Info"},
        {{"pmp-cmd="}, false, "Unknown command: "},
        {{"pmp-cmd=get-info", "pmp-cmd=bogus"}, true, ""},
        {{"pmp-cmd=bogus", "pmp-cmd=get-info"}, false, "Unknown command: bogus"},
        // The update commands are the activator's request's alone.
        {{"pmp-cmd=update-status"}, false, "Unknown command: update-status"},
        {{"pmp-cmd-id=5"}, false, ""},
        {{}, false, ""},
    };
    for (const auto& c : cases) {
        const std::string what = c.headers.empty() ? "none" : c.headers[0];
        Reply r(c.headers);
        std::string body = "received";
        EXPECT_EQ(c.handled, PMP::client::process_command(r.q, 3, "agent", "cookie", body, no_log_ident())) << what;
        std::vector<std::string> warnings;
        for (const kt45::Logged& l : log.take())
            if (l.id == LOG_MSG_TODO_WARN) warnings.push_back(l.text.substr(l.text.find('\t') + 1));
        EXPECT_EQ(c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning}, warnings)
            << what;
        if (!c.handled) {
            EXPECT_TRUE(frame.nothingPosted()) << what;
            continue;
        }
        const std::vector<Message> m = frame.posted();
        ASSERT_FALSE(m.empty());
        EXPECT_EQ("get-info", headerOf(m.back(), "pmp-cmd="));
        EXPECT_EQ(c.headers.size() > 1 && c.headers[1] == "PMP-CMD-ID=5" ? "5" : "<none>",
                  headerOf(m.back(), "pmp-cmd-id="));
        EXPECT_EQ(0u, postedBody(m).find(kDeclaration)) << what;
    }
}

TEST_F(Commands, CertificateCommandBodiesGoToAWorkerWithoutCopies) {
    kt45::KernLog log;
    std::string packed;
    ASSERT_TRUE(pmp_tools_compress_data("<cert-genreq/>", packed));
    const struct {
        const char* command;
        std::string body;
        bool inflates;
    } cases[] = {
        {"cert-genreq", packed, true},
        {"cert-genreq", "not zlib", false},
        {"cert-import", packed, true},
        {"cert-import", "not zlib", false},
    };
    for (const auto& c : cases) {
        Reply r({std::string("pmp-cmd=") + c.command});
        std::string body = c.body;
        EXPECT_TRUE(PMP::client::process_command(r.q, 3, "agent", "cookie", body, no_log_ident())) << c.command;
        EXPECT_EQ("", body) << "the request took it";
        unsigned failures = 0;
        for (const kt45::Logged& l : log.take()) failures += l.id == LOG_MSG_PMP_CANT_UNCOMPRESS_DATA_RECEIVED;
        EXPECT_EQ(c.inflates ? 0u : 1u, failures) << c.command;
    }
    // The handlers finish on the workers before the frame stops.
    FreeReactor();
    frame.reactor = false;
    // Seeds and keys never reach the log directory.
    for (const char* suffix : {".genreq.xml", ".genreq.zip", ".certimport.crt", ".certimport.zip"})
        EXPECT_FALSE(kt::fileExists(std::string(systemLogDir()) + "hmcresponse.dat" + suffix)) << suffix;
}

TEST_F(Commands, CertificateCommandFinishingAfterTheClientStoppedIsFreedAndSaysSo) {
    // The handler runs on a worker after PMP's stop: the frame declines the
    // result, which must be deleted (LeakSanitizer sees it otherwise) and
    // reported, not left in no list.
    frame.configure();
    kt45::KernLog log;
    PMP::client::client_finit();
    const struct {
        void (*handler)(const _em_dest_t*);
        const char* command;
    } cases[] = {
        {PMP::client::pmp_client_process_command_cert_genreq_async_, "cert-genreq"},
        {PMP::client::pmp_client_process_command_cert_import_async_, "cert-import"},
    };
    for (const auto& c : cases) {
        PMP::client::PostRequest_t* request =
            PMP::client::create_post_request_(c.command, 4, c.command, "7", "agent", "cookie", no_log_ident());
        request->body = "<not xml";
        _em_dest_t event{};
        event.data = request;
        event.handler = c.handler;
        c.handler(&event);
        std::vector<std::string> warnings;
        for (const kt45::Logged& l : log.take())
            if (l.id == LOG_MSG_TODO_WARN) warnings.push_back(l.text.substr(l.text.find('\t') + 1));
        EXPECT_EQ(std::vector<std::string>{"PMP: the result of server command '" + std::string(c.command) +
                                           "' is not posted: the management client has stopped"},
                  warnings)
            << c.command;
        EXPECT_TRUE(frame.nothingPosted()) << c.command;
    }
    PMP::client::client_init();  // the fixture's close stops it again
}

TEST_F(Commands, ResultsGoInPiecesWithTheTrailingAttributesLast) {
    frame.configure();
    const std::vector<Attr> trailing{
        {PMP::ATTR_JK_COOKIE, "cookie 1"},      {PMP::ATTR_JK_HEADER, "pmp-cmd=get-info"},
        {PMP::ATTR_JK_HEADER, "pmp-cmd-id=42"}, {PMP::ATTR_PMP_AGENT, "agent 1"},
        {PMP::ATTR_LSP_MESSAGE, "a message"},   {PMP::ATTR_JK_HEADER, "pmp-sysid=ID:test"}};
    const struct {
        size_t compressed;
        uint16_t version;
        std::vector<size_t> pieces;  // LSP.Body lengths, then the last one's
        bool direct;
    } cases[] = {
        {1020, 3, {1020}, false},     {1021, 3, {1020, 1}, false},
        {0, 3, {0}, false},           {2041, 0, {1020, 1020, 1}, false},  // version 0 goes as 4
        {3000, 4, {3000}, true},      {65535, 3, {65535}, true},
        {65536, 3, {65535, 1}, true}, {150000, 3, {65535, 65535, 18930}, true},
    };
    for (const auto& c : cases) {
        const std::string body = bodyCompressingTo(c.compressed);
        std::string packed;
        if (!body.empty()) {
            ASSERT_TRUE(pmp_tools_compress_data(body, packed));
        }
        ASSERT_EQ(c.compressed, packed.size());
        auto* request = PMP::client::create_post_request_("getinfo", c.version, "get-info", "42", "agent 1", "cookie 1",
                                                          no_log_ident());
        request->body = body;
        request->message = "a message";
        ASSERT_TRUE(request->SendAsync(true));
        const std::vector<Message> m = c.direct ? frame.posted<DirectQuery>() : frame.posted();
        ASSERT_EQ(c.pieces.size(), m.size()) << c.compressed;
        size_t at = 0;
        for (size_t i = 0; i < m.size(); ++i) {
            const bool last = i + 1 == m.size();
            Message expected{{PMP::ATTR_PMP_VERSION, be16(c.version != 0 ? c.version : 4)},
                             {last ? PMP::ATTR_LSP_BODY_LAST : PMP::ATTR_LSP_BODY, packed.substr(at, c.pieces[i])}};
            if (last) expected.insert(expected.end(), trailing.begin(), trailing.end());
            EXPECT_EQ(expected, m[i]) << c.compressed << " piece " << i;
            at += c.pieces[i];
        }
        EXPECT_EQ(body, postedBody(m));
    }
}

TEST_F(Commands, EmptyFieldsLeaveTheirAttributesOut) {
    frame.configure();
    auto* request = PMP::client::create_post_request_("getinfo", 3, "", "", "", "", no_log_ident());
    ASSERT_TRUE(request->SendAsync(true));
    const std::vector<Message> m = frame.posted();
    EXPECT_EQ((std::vector<Message>{{{PMP::ATTR_PMP_VERSION, be16(3)},
                                     {PMP::ATTR_LSP_BODY_LAST, ""},
                                     {PMP::ATTR_JK_HEADER, "pmp-sysid=ID:test"}}}),
              m);
}

TEST_F(Commands, UpdateCommandsReachTheUpdateService) {
    const struct {
        std::vector<std::string> headers;
        bool handled;
        update::Command command;
        std::vector<std::string> arguments;
        std::string id;
    } cases[] = {
        {{"update_cmd=3"}, true, update::CMD_OTHER, {}, ""},
        {{"update_cmd=0"}, true, update::CMD_CHECK, {}, ""},
        {{"UPDATE_CMD=1"}, true, update::CMD_DOWNLOAD, {}, ""},
        {{"update_cmd=2"}, true, update::CMD_INSTALL, {}, ""},
        {{"update_cmd="}, true, update::CMD_OTHER, {}, ""},
        // The update_cmd= form wins, and carries no identifier.
        {{"pmp-cmd=update-install", "pmp-cmd-id=9", "update_cmd=1"}, true, update::CMD_DOWNLOAD, {}, ""},
        {{"update_cmd=0", "update_uri=a b", "update_uri=c"}, true, update::CMD_CHECK, {"a", "b", "c"}, ""},
        {{"update_cmd=0", "update_uri=a  b"}, true, update::CMD_CHECK, {"a", "", "b"}, ""},
        {{"update_cmd=0", "update_uri="}, true, update::CMD_CHECK, {""}, ""},
        {{"update_cmd=0", "update_uri= a "}, true, update::CMD_CHECK, {"", "a", ""}, ""},
        {{"pmp-cmd=update-check", "pmp-cmd-id=7", "update_uri=x"}, true, update::CMD_CHECK, {"x"}, "7"},
        {{"pmp-cmd=update-download"}, true, update::CMD_DOWNLOAD, {}, ""},
        {{"pmp-cmd-id=1", "pmp-cmd=update-install"}, true, update::CMD_INSTALL, {}, "1"},
        {{"pmp-cmd=Update-Install"}, false, update::CMD_CHECK, {}, ""},
        {{"pmp-cmd=get-info"}, false, update::CMD_CHECK, {}, ""},
        {{}, false, update::CMD_CHECK, {}, ""},
    };
    for (const auto& c : cases) {
        const std::string what = c.headers.empty() ? "none" : c.headers[0];
        update::clear_recorded_calls();
        Reply r(c.headers);
        std::string body = "kept";
        EXPECT_EQ(c.handled, PMP::client::process_update_command(r.q, 4, "agent", "cookie", body, no_log_ident()))
            << what;
        EXPECT_EQ("kept", body);
        const std::vector<update::recorded_call_t> calls = update::recorded_calls();
        if (!c.handled) {
            EXPECT_TRUE(calls.empty()) << what;
            continue;
        }
        ASSERT_EQ(1u, calls.size()) << what;
        EXPECT_EQ("process_async", calls[0].function);
        EXPECT_EQ(c.command, calls[0].command) << what;
        EXPECT_EQ(c.arguments, calls[0].arguments) << what;
        EXPECT_EQ(c.id, calls[0].command_id) << what;
        EXPECT_EQ(4, calls[0].version);
        EXPECT_EQ("agent", calls[0].agent);
        EXPECT_EQ("cookie", calls[0].cookie);
    }
}

TEST_F(Commands, StatusReportsGoOnlyWithAConfiguredSession) {
    // Without a session both the command's report and the service's own
    // are dropped (and freed: the leak check sees it).
    {
        Reply r({"pmp-cmd=update-status"});
        std::string body;
        EXPECT_TRUE(PMP::client::process_update_command(r.q, 3, "agent", "cookie", body, no_log_ident()));
        update::fire_send_status(update::pmp_params_t{4, "agent", "cookie"});
        EXPECT_TRUE(frame.nothingPosted());
    }
    EXPECT_EQ(std::vector<Message>{}, frame.configure()) << "nothing was kept for a session";
    EXPECT_TRUE(frame.nothingPosted());

    Reply r({"pmp-cmd=update-status", "pmp-cmd-id=11"});
    std::string body;
    EXPECT_TRUE(PMP::client::process_update_command(r.q, 3, "agent", "cookie", body, no_log_ident()));
    std::vector<Message> m = frame.posted();
    ASSERT_EQ(1u, m.size());
    EXPECT_EQ(be16(3), m[0][0].value);
    EXPECT_EQ("update-status", headerOf(m[0], "pmp-cmd="));
    EXPECT_EQ("11", headerOf(m[0], "pmp-cmd-id="));
    EXPECT_EQ(std::string(kDeclaration) + kIdleStatus, postedBody(m));

    // The service's own report, after a command whose arguments need escaping.
    update::process_async(update::CMD_INSTALL, {"a\"<&'>", "b"}, "", 3, "", "", no_log_ident());
    update::fire_send_status(update::pmp_params_t{0, "agent 2", "cookie 2"});
    m = frame.posted();
    ASSERT_EQ(1u, m.size());
    EXPECT_EQ((Message{{PMP::ATTR_JK_COOKIE, "cookie 2"},
                       {PMP::ATTR_JK_HEADER, "pmp-cmd=update-status"},
                       {PMP::ATTR_JK_HEADER, "pmp-cmd-id=TODO"},
                       {PMP::ATTR_PMP_AGENT, "agent 2"},
                       {PMP::ATTR_JK_HEADER, "pmp-sysid=ID:test"}}),
              Message(m[0].begin() + 2, m[0].end()));
    EXPECT_EQ(be16(4), m[0][0].value);
    const std::string status = postedBody(m);
    EXPECT_EQ(std::string(kDeclaration) +
                  "<update-status state=\"would-install\" last-command=\"install\" "
                  "arguments=\"a&quot;&lt;&amp;&apos;&gt; b\"/>\n",
              status);
    const std::string file = kt::makeTempDir("status") + "/status.xml";
    kt::writeFile(file, status);
    if (kt::haveProgram("xmllint")) {
        EXPECT_EQ(0, kt::run({"xmllint", "--noout", file}).status);
    }
}

TEST(UpdateStandIn, StatusTextsTellWhatItWouldDo) {
    update::clear_recorded_calls();
    std::string a = "x", b = "y";
    update::get_status(true, a, b);
    EXPECT_EQ("update_status=idle", a);
    EXPECT_EQ(std::string("update_version=") + productVersion(), b);
    update::get_status(false, a, b);
    EXPECT_EQ("update_status=idle", a);
    EXPECT_EQ("", b);
    update::process_async(update::CMD_DOWNLOAD, {}, "id", 4, "", "", no_log_ident());
    update::get_status(false, a, b);
    EXPECT_EQ("update_status=would-download", a);
    std::string xml = "before\n";
    update::get_status_xml(xml);
    EXPECT_EQ("before\n<update-status state=\"would-download\" last-command=\"download\" arguments=\"\"/>\n", xml);
    const std::vector<update::recorded_call_t> calls = update::recorded_calls();
    ASSERT_EQ(5u, calls.size());
    EXPECT_EQ("get_status", calls[0].function);
    EXPECT_TRUE(calls[0].full);
    EXPECT_FALSE(calls[1].full);
    EXPECT_EQ("process_async", calls[2].function);
    EXPECT_EQ("get_status_xml", calls[4].function);
    update::clear_recorded_calls();
    update::get_status(false, a, b);
    EXPECT_EQ("update_status=idle", a) << "the clear forgets the last command";
    // Only the latest calls are kept.
    update::process_async(update::CMD_INSTALL, {}, "oldest", 4, "", "", no_log_ident());
    for (size_t i = 0; i < update::MAX_RECORDED_CALLS; ++i) update::get_status(i == 0, a, b);
    const std::vector<update::recorded_call_t> kept = update::recorded_calls();
    ASSERT_EQ(update::MAX_RECORDED_CALLS, kept.size());
    EXPECT_TRUE(kept.front().full) << "the oldest two went";
    EXPECT_EQ("get_status", kept.back().function);
    update::clear_recorded_calls();
}

// ---- the agent information report ----

// An interfaces manager that lists the test's interfaces.
class Interfaces : public VNetworkInterfacesManager {
public:
    unsigned FindInterfaceByAddr(const std::vector<std::string>& names, uint32_t) override {
        return (unsigned)names.size();
    }
    void GetAllLocalAddresses(std::vector<uint32_t>& addresses) override { addresses.clear(); }
    uint32_t GetAnyLocalIP() override { return 0; }
    void EnumInterfacesInfo(bool (*callback)(const NetInterfaceInfo& info, void* user), void* user) override {
        for (const NetInterfaceInfo& i : list)
            if (callback(i, user)) break;
    }
    std::vector<NetInterfaceInfo> list;
};

NetInterfaceInfo interface(const std::string& name, const std::string& alias, std::vector<const char*> addresses,
                           std::vector<const char*> broadcasts) {
    NetInterfaceInfo i;
    i.name = name;
    i.alias = alias;
    for (const char* a : addresses) i.addresses.push_back(inet_addr(a));  // network order, as the manager holds them
    for (const char* b : broadcasts) i.broadcasts.push_back(inet_addr(b));
    return i;
}

bool wellFormed(const std::string& xml) {
    const std::string file = kt::makeTempDir("report") + "/report.xml";
    kt::writeFile(file, xml);
    return kt::run({"xmllint", "--noout", file}).status == 0;
}

TEST_F(Commands, ReportListsTheInterfacesEscaped) {
    KT_REQUIRE_PROGRAM("xmllint");
    const std::string agent = "Agent \"6.4\" <&'>";
    const std::string head = std::string(kDeclaration) +
                             "<get-info>\n"
                             "<agent version=\"Agent &quot;6.4&quot; &lt;&amp;&apos;&gt;\" />\n" +
                             kIdleStatus;
    const std::string tail = "<route-table>\n</route-table>\n</get-info>\n";

    // No manager, and a manager without interfaces: the table is empty.
    std::string out;
    PMP::client::build_agent_info_(agent, out);
    EXPECT_EQ(head + "<netif-table>\n</netif-table>\n" + tail, out);
    Interfaces interfaces;
    SetVNetworkInterfacesManager(&interfaces);
    out = "kept ";
    PMP::client::build_agent_info_(agent, out);
    EXPECT_EQ("kept " + head + "<netif-table>\n</netif-table>\n" + tail, out);
    EXPECT_TRUE(wellFormed(out.substr(5)));

    interfaces.list = {interface("eth\"0", "out<side", {"10.0.0.1", "10.0.0.2"}, {"10.0.0.255"}),
                       interface("lo", "", {}, {}), interface("e'1&", "", {"192.168.200.1"}, {"0.0.0.0"})};
    out.clear();
    PMP::client::build_agent_info_(agent, out);
    EXPECT_EQ(head +
                  "<netif-table>\n"
                  "<netif-info name=\"eth&quot;0\" alias=\"out&lt;side\" address=\"10.0.0.1, 10.0.0.2\" "
                  "broadcast=\"10.0.0.255\" />\n"
                  "<netif-info name=\"lo\" alias=\"\" address=\"\" broadcast=\"\" />\n"
                  "<netif-info name=\"e&apos;1&amp;\" alias=\"\" address=\"192.168.200.1\" broadcast=\"0.0.0.0\" />\n"
                  "</netif-table>\n" +
                  tail,
              out);
    EXPECT_TRUE(wellFormed(out));
}

TEST_F(Commands, ReportListsInjectedRoutesFirst) {
    KT_REQUIRE_PROGRAM("xmllint");
    rt::TestNetns ns;
    std::string why;
    if (!ns.open(&why)) GTEST_SKIP() << why;
    ns.ip({"route", "add", "172.21.0.0/16", "via", "10.9.0.254", "dev", ns.linkA});
    LPARAMS::server.IKE.RRI_TABLE_ID.setValue(111);
    ASSERT_TRUE(rri::init());
    rri::route_t r;
    r.table = 111;
    r.ifindex = ns.indexA;
    r.ifname = ns.linkA;
    r.dst = rt::ip4("172.30.0.0");
    r.mask = 0xFFFF0000u;
    r.gateway = rt::ip4("10.9.0.254");
    const rri::route_handle_t handle = rri::getRRI()->addRoute(r, no_log_ident());
    EXPECT_NE(rri::ROUTE_HANDLE_INVALID, handle);

    // Through the dispatch, as the server asks for it.
    frame.configure();
    Reply reply({"pmp-cmd=get-info"});
    std::string body;
    EXPECT_TRUE(PMP::client::process_command(reply.q, 3, "agent", "", body, no_log_ident()));
    const std::string report = postedBody(frame.posted());
    if (handle != rri::ROUTE_HANDLE_INVALID) {
        EXPECT_TRUE(rri::getRRI()->delRoute(handle, no_log_ident()));
    }
    rri::fini();

    EXPECT_TRUE(wellFormed(report)) << report;
    const std::string index = std::to_string(ns.indexA);
    const std::string injected =
        "<route-table>\n<route-info dst=\"172.30.0.0\" mask=\"255.255.0.0\" "
        "gate=\"10.9.0.254\" netif-name=\"" +
        ns.linkA + "\" netif-index=\"" + index + "\" />\n";
    EXPECT_NE(std::string::npos, report.find(injected)) << report;
    // The namespace's own routes follow as system routes.
    const std::string system = "<route-info dst=\"172.21.0.0\" mask=\"255.255.0.0\" gate=\"10.9.0.254\" netif-name=\"" +
                               ns.linkA + "\" netif-index=\"" + index + "\" />\n";
    EXPECT_GT(report.find(system), report.find(injected)) << report;
    EXPECT_EQ(report.size() - strlen("</route-table>\n</get-info>\n"), report.rfind("</route-table>\n"));
}

// ---- the personal certificates ----

class PersonalCerts : public pkt::IkeStoreTest {
protected:
    void SetUp() override {
        IkeStoreTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        frame.open();
    }
    void TearDown() override {
        frame.close();
        IkeStoreTest::TearDown();
    }
    Frame frame;
};

TEST_F(PersonalCerts, PostedBundleListsThePersonalCertificates) {
    PersonalOnToken("gw", "/CN=gw", "rsa:1024", "0c02");
    PersonalOnToken("gw2", "/CN=gw two", "rsa:1024", "0c03");
    frame.configure();
    Reply reply({"pmp-cmd=cert-get-personal", "pmp-cmd-id=3"});
    std::string body = "not read";
    ASSERT_TRUE(PMP::client::process_command(reply.q, 4, "agent", "cookie", body, no_log_ident()));
    const std::vector<Message> m = frame.posted();
    ASSERT_FALSE(m.empty());
    EXPECT_EQ("cert-get-personal", headerOf(m.back(), "pmp-cmd="));
    EXPECT_EQ("3", headerOf(m.back(), "pmp-cmd-id="));
    for (const Attr& a : m.back()) EXPECT_NE(PMP::ATTR_LSP_MESSAGE, a.type) << a.value;
    File("bundle.p7", postedBody(m));
    const std::string text = pki.Run("openssl pkcs7 -inform DER -in bundle.p7 -print_certs -noout");
    std::vector<std::string> subjects;
    for (size_t at = text.find("subject="); at != std::string::npos; at = text.find("subject=", at + 1))
        subjects.push_back(text.substr(at + 8, text.find('\n', at) - at - 8));
    EXPECT_EQ((std::vector<std::string>{"CN = gw", "CN = gw two"}), subjects);
}

}  // namespace
