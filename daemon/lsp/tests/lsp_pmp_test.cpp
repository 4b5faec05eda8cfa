// Activation over the management protocol with a scripted management request
// (session results 1 to 6), scripted rules, pass filter, name resolution and
// credentials, and a fake clock whose waits end at once; the stored-policy
// database is the real one.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <string>
#include <vector>

// The policy types come before the event log's copy of them.
#include "lsp/lsp_apply.h"
#include "kern_log.h"
#include "ip4text.h"
#include "kt/support.h"
#include "kt/wait.h"
#include "lsp/lsp_configdb.h"
#include "lsp/lsp_pmp.h"
#include "lsp/lsp_pmp_params.h"
#include "lsp/lsp_request.h"
#include "lsp/lsp_sources.h"
#include "lsp_fake_policy.h"
#include "prodinfo.h"
#include "settingstore/server.h"

namespace {

using lsptest::g_calls;
using lsptest::rec;

time_t g_now = 1700000000;
bool g_pskPresent = true;
std::vector<LPCFG::netpeer_t> g_servers;
bool g_ruleBuilt = true;
// The local certificate selections' codes, in order (1: selected).
std::deque<unsigned> g_certCodes;
// Runs inside a wait with the activator lock held: a credential hook firing.
std::function<void(LSPactivator_t&)> g_onWait;

std::string dotted(uint32_t a) { return ip4text::format(a); }

LSPpmp_ops_t scriptedOps() {
    LSPpmp_ops_t o;
    o.rule_create = [](const std::vector<LPCFG::netpeer_t>&, const LPCFG::auth_ike_t& auth, bool, int32_t,
                       const TLogIdent&) {
        rec(auth.secret.empty() ? "rule alg " + std::to_string(auth.key_alg) : "rule " + auth.secret);
        return g_ruleBuilt ? IPSEC_RULE_ID_PMP : IPSEC_RULE_ID_INVALID;
    };
    o.rule_set_tunnel = [](const IPSEC_RULE_ID&, uint32_t address, uint16_t) { rec("tunnel " + dotted(address)); };
    o.rule_delete = [] { rec("rule_delete"); };
    o.pass_filter_reload = [](const std::vector<LPCFG::netpeer_t>& s, int32_t) {
        rec("filter " + std::to_string(s.size()));
    };
    o.pass_filter_kill = [] { rec("filter_kill"); };
    o.resolve = [](std::vector<LPCFG::netpeer_t>& out, const std::string&, int32_t, const TLogIdent&,
                   std::string* error) {
        rec("resolve");
        out = g_servers;
        if (out.empty() && error != nullptr) *error = "no address";
        return !out.empty();
    };
    o.local_addresses = [](std::vector<uint32_t>& out) { out = {0x0A000005}; };
    o.psk_valid = [](const std::string&, const TLogIdent*) { return g_pskPresent; };
    o.cert_select = [](const LPCFG::auth_ike_t&, const TLogIdent&, LSPpmp_cert_t& cert, std::string& status) {
        const unsigned code = g_certCodes.empty() ? 8u : g_certCodes.front();
        if (!g_certCodes.empty()) g_certCodes.pop_front();
        rec("select " + std::to_string(code));
        if (code != 1) {
            status = "2026.01.01";
            return code;
        }
        static const int handle = 0;
        cert.handle = &handle;
        cert.subject = "CN=gw";
        cert.key_alg = 0x7F000042;
        return code;
    };
    o.cert_valid = [](const void* handle) { return handle != nullptr; };
    o.ike_clear = [] { rec("ike_clear"); };
    o.wait = [](LSPactivator_t& self, std::unique_lock<std::recursive_mutex>&, time_t deadline) {
        rec(deadline == 0 ? std::string("wait") : "wait " + std::to_string(deadline - g_now));
        if (g_onWait) {
            auto hook = g_onWait;
            g_onWait = nullptr;
            hook(self);
            return true;
        }
        if (deadline != 0) g_now = deadline;
        return false;
    };
    return o;
}

// One scripted session: its result and what the request carries after it.
struct Session {
    PMP::Request_t::result_t result;
    std::string received;                         // a policy text from the server
    std::string message;                          // the server's message
    std::function<void(LSPactivator_t&)> during;  // e.g. a new request arriving
};

class ScriptedRequest : public PMP::UpLspRequest_t {
public:
    explicit ScriptedRequest(LSPactivator_t& activator) : activator_(activator) {}
    result_t InitiatePmpSession(const IPSEC_RULE_ID&) override {
        rec("pmp");
        return next();
    }
    result_t InitiateJkSession(uint16_t, uint16_t, const std::string&, const IkeIpPort& relay,
                               auth_method_t method) override {
        rec("jk " + dotted(relay.address) + (method == AUTH_PRESHARED_KEY ? " psk" : " sig"));
        server_text = "relay";
        return next();
    }
    void StopAll() override { rec("stop"); }
    void WaitStopAll() override {}

    std::deque<Session> script;

private:
    // The end of the script is a new command, which stops the session.
    result_t next() {
        if (script.empty()) {
            std::lock_guard<std::recursive_mutex> guard(activator_.lock);
            activator_.command = 1;
            return RESULT_STOPPED;
        }
        Session s = script.front();
        script.pop_front();
        if (s.during) s.during(activator_);
        received_text = s.received;
        server_message = s.message;
        if (!s.received.empty()) hash_to_send = LPSADB::calc_lsp_hash(s.received);
        server_addr = 0x0A000001;
        return s.result;
    }
    LSPactivator_t& activator_;
};

class LspPmp : public ::testing::Test {
protected:
    void SetUp() override {
        kt::shell("rm -rf '" + etc() + "' && mkdir -p '" + etc() + "'");
        savedApply_ = g_lsp_apply_ops;
        g_lsp_apply_ops = lsptest::scriptedApply();
        savedPmp_ = g_lsp_pmp_ops;
        g_lsp_pmp_ops = scriptedOps();
        savedLdef_ = g_lsp_ldef_get;
        lsptest::g_ldefCode = LSP_DDP_PASS_ALL;
        g_lsp_ldef_get = lsptest::fakeLdef;
        savedNow_ = g_lsp_now;
        g_lsp_now = [] { return g_now; };
        g_lsp_get_title = lsptest::fakeTitle;
        g_lsp_activator = &activator_;
        lsp_pmp_register_request(&request_);
        g_calls.clear();
        g_pskPresent = true;
        g_servers = {{0x0A000001, 0, 0}};
        g_onWait = nullptr;
        g_ruleBuilt = true;
        g_certCodes.clear();
        savedTimeout_ = LPARAMS::server.POLICY.PMP_TIMEOUT.getValue();
        LPARAMS::server.POLICY.PMP_TIMEOUT.setValue(10);
        LPARAMS::server.HA.ON_ACTIVATE_LSP.setValue("notify");
        params_.servers = "gw.example";
        params_.auth = PMPAUTH_PSK;
        params_.psk_name = "key1";
        log_.take();
    }
    void TearDown() override {
        lsp_pmp_register_request(nullptr);
        g_lsp_activator = nullptr;
        g_lsp_apply_ops = savedApply_;
        g_lsp_pmp_ops = savedPmp_;
        g_lsp_ldef_get = savedLdef_;
        g_lsp_now = savedNow_;
        LPARAMS::server.POLICY.PMP_TIMEOUT.setValue(savedTimeout_);
        LPARAMS::server.HA.ON_ACTIVATE_LSP.setValue("");
        kt::shell("rm -rf '" + etc() + "'");
    }
    static std::string etc() { return systemVarEtcDir(); }

    // One activation of kind 3 until the script ends.
    std::string run() {
        std::string result;
        (void)lsp_system_start_pmp(activator_, params_, result);  // the callers check result
        activator_.command = 0;
        return result;
    }
    // The management-protocol messages logged since the last look.
    std::vector<unsigned> ids() {
        std::vector<unsigned> out;
        for (const kt45::Logged& l : log_.take())
            if ((l.id >= 478 && l.id <= 509) || l.id == 541 || l.id == 542) out.push_back(l.id);
        return out;
    }
    // The calls the session loop made, without those of the activations.
    std::vector<std::string> loopCalls() {
        std::vector<std::string> out;
        for (const std::string& c : g_calls)
            if (c.rfind("parse", 0) != 0 && c.rfind("shell", 0) != 0 && c != "ddp") out.push_back(c);
        return out;
    }

    kt45::KernLog log_;
    LSPactivator_t activator_;
    ScriptedRequest request_{activator_};
    LSPpmp_params_t params_;
    LSPapply_ops_t savedApply_;
    LSPpmp_ops_t savedPmp_;
    bool (*savedLdef_)(uint32_t*) = nullptr;
    time_t (*savedNow_)() = nullptr;
    uint32_t savedTimeout_ = 10;
};

TEST_F(LspPmp, LocalhostGoesToTheRelayWithoutRulesFilterOrResolution) {
    params_.servers = "localhost";
    request_.script = {{PMP::Request_t::RESULT_REPLY, "", "", nullptr},
                       {PMP::Request_t::RESULT_SERVER_ERROR, "", "busy", nullptr},
                       {PMP::Request_t::RESULT_RELAY_FAILED, "", "", nullptr}};
    const std::string result = run();
    // The stored copy is missing: the default driver policy while the relay is asked.
    // A server error leads straight to a wait; the end deletes whatever rules there are.
    EXPECT_EQ(loopCalls(), (std::vector<std::string>{"jk 127.0.0.1 psk", "wait 10", "jk 127.0.0.1 psk", "wait 10",
                                                     "jk 127.0.0.1 psk", "wait 10", "jk 127.0.0.1 psk", "rule_delete",
                                                     "filter_kill"}));
    EXPECT_EQ(ids(), (std::vector<unsigned>{509, 478, 541, 496, 542}));
    EXPECT_EQ(result, "PMP_JK_ERROR");
    EXPECT_EQ(activator_.info.pmp_session, "relay");
    EXPECT_FALSE(activator_.info.connected);
}

TEST_F(LspPmp, OneFailingServerIsTriedAgainAfterAPeriod) {
    request_.script = {{PMP::Request_t::RESULT_IKE_FAILED, "", "", nullptr}};
    request_.error_text = "NO_PROPOSAL_CHOSEN";
    const std::string result = run();
    EXPECT_EQ(loopCalls(), (std::vector<std::string>{"rule key1", "resolve", "filter 1", "stop", "tunnel 10.0.0.1",
                                                     "pmp", "wait 10", "pmp", "rule_delete", "filter_kill"}));
    EXPECT_EQ(result, "NO_PROPOSAL_CHOSEN");
}

TEST_F(LspPmp, OfTwoServersTheSecondComesAtOnceTheFirstAfterAPeriod) {
    g_servers = {{0x0A000001, 0, 0}, {0x0A000002, 0, 0}};
    request_.script = {{PMP::Request_t::RESULT_IKE_FAILED, "", "", nullptr},
                       {PMP::Request_t::RESULT_IKE_FAILED, "", "", nullptr}};
    run();
    EXPECT_EQ(loopCalls(), (std::vector<std::string>{"rule key1", "resolve", "filter 2", "stop", "tunnel 10.0.0.1",
                                                     "pmp", "stop", "tunnel 10.0.0.2", "pmp", "stop", "tunnel 10.0.0.1",
                                                     "wait 10", "pmp", "rule_delete", "filter_kill"}));
}

TEST_F(LspPmp, AnUnresolvableListIsRetriedAfterAPeriod) {
    g_servers.clear();
    // A new command arrives during the second period.
    g_onWait = [](LSPactivator_t&) { g_onWait = [](LSPactivator_t& self) { self.command = 1; }; };
    run();
    EXPECT_EQ(loopCalls(), (std::vector<std::string>{"rule key1", "resolve", "wait 10", "resolve", "wait 10",
                                                     "rule_delete", "filter_kill"}));
    EXPECT_EQ(ids(), (std::vector<unsigned>{509, 478, 503, 503}));
    EXPECT_EQ(activator_.info.last_error, "no address");
}

TEST_F(LspPmp, AKeyDeletedDuringAWaitPausesUntilItComesBack) {
    request_.script = {{PMP::Request_t::RESULT_REPLY, "", "", nullptr}};
    g_onWait = [](LSPactivator_t& self) {
        // The key disappears during the poll period ...
        g_pskPresent = false;
        self.cred_disappeared = true;
        // ... and, at the next wait (the pause), appears again.
        g_onWait = [](LSPactivator_t& s) {
            g_pskPresent = true;
            s.cred_appeared = true;
        };
    };
    run();
    EXPECT_EQ(loopCalls(),
              (std::vector<std::string>{"rule key1", "resolve", "filter 1", "stop", "tunnel 10.0.0.1", "pmp", "wait 10",
                                        "stop", "rule_delete", "filter_kill", "ike_clear", "wait",
                                        // The rules are built for the known server at once.
                                        "rule key1", "filter 1", "resolve", "pmp", "rule_delete", "filter_kill"}));
    const std::vector<unsigned> logged = ids();
    EXPECT_EQ(logged, (std::vector<unsigned>{509, 478, 541, 496, 542, 505, 507}));
    EXPECT_TRUE(activator_.info.cred_present);
}

TEST_F(LspPmp, ANewRequestDuringASessionStopsItAndRemovesRulesAndFilter) {
    request_.script = {{PMP::Request_t::RESULT_REPLY, "good from server", "", nullptr},
                       {PMP::Request_t::RESULT_STOPPED, "", "", [](LSPactivator_t& self) {
                            // The request is queued and its 0-second timer fires.
                            LSPrequest_t next;
                            next.type = LSP_TYPE_DDP;
                            self.queue(next, nullptr, "test");
                            lp_activator_pmp_stop_async_(nullptr);
                        }}};
    run();
    // A received policy: the next session follows at once, without a wait.
    EXPECT_EQ(loopCalls(), (std::vector<std::string>{"rule key1", "resolve", "filter 1", "stop", "tunnel 10.0.0.1",
                                                     "pmp", "pmp", "stop", "rule_delete", "filter_kill"}));
    EXPECT_EQ(ids(), (std::vector<unsigned>{509, 478, 541, 494, 542}));
    EXPECT_FALSE(activator_.info.connected);
    EXPECT_EQ(activator_.info.type, LSP_TYPE_PMP);
    EXPECT_EQ(activator_.info.hash, LPSADB::calc_lsp_hash("good from server"));
}

TEST_F(LspPmp, ServerErrorsUpdatesAndRulesThatCannotBeBuilt) {
    // An update command waits a period with the activation still shown busy;
    // a server error is recorded and, with one server, waits too.
    request_.script = {{PMP::Request_t::RESULT_UPDATE, "", "", nullptr},
                       {PMP::Request_t::RESULT_SERVER_ERROR, "", "busy", [](LSPactivator_t& self) {
                            EXPECT_TRUE(self.info.in_progress) << "kept through the update's wait";
                        }}};
    activator_.info.in_progress = true;
    const std::string result = run();
    EXPECT_EQ(loopCalls(),
              (std::vector<std::string>{"rule key1", "resolve", "filter 1", "stop", "tunnel 10.0.0.1", "pmp", "wait 10",
                                        "pmp", "wait 10", "pmp", "rule_delete", "filter_kill"}));
    EXPECT_EQ(result, "PMP_ERROR: busy");
    EXPECT_EQ(ids(), (std::vector<unsigned>{509, 478, 541, 542})) << "connected by the update, until the end";
    EXPECT_FALSE(activator_.info.in_progress) << "cleared by the server error's wait";

    g_calls.clear();
    log_.take();
    g_ruleBuilt = false;
    EXPECT_EQ(run(), "Can't create PMP rule");
    EXPECT_EQ(loopCalls(), (std::vector<std::string>{"rule key1", "rule_delete", "filter_kill"}));
    const std::vector<unsigned> logged = ids();
    EXPECT_EQ(std::count(logged.begin(), logged.end(), 499u), 1);
}

TEST_F(LspPmp, ACertificateNotUsableIsWaitedForAndTheRulesTakeItsKeyAlgorithm) {
    params_.auth = PMPAUTH_SIG;
    params_.psk_name.clear();
    params_.cert_subject = "CN=gw";
    g_certCodes = {3, 1};
    g_onWait = [](LSPactivator_t& self) {
        EXPECT_EQ(self.info.cert_status, 3);
        EXPECT_EQ(self.info.cert_status_text, "2026.01.01");
        EXPECT_FALSE(self.info.cred_present);
        self.cred_appeared = true;
    };
    request_.script = {{PMP::Request_t::RESULT_REPLY, "", "", nullptr}};
    run();
    EXPECT_EQ(loopCalls(),
              (std::vector<std::string>{"select 3", "ike_clear", "wait", "select 1", "rule alg " + std::to_string(0x42),
                                        "resolve", "filter 1", "stop", "tunnel 10.0.0.1", "pmp", "wait 10", "pmp",
                                        "rule_delete", "filter_kill"}));
    EXPECT_EQ(ids(), (std::vector<unsigned>{509, 478, 504, 506, 541, 496, 542}));
    EXPECT_EQ(activator_.info.pmp_cert_subject, "CN=gw") << "recorded by the new session";
}

TEST_F(LspPmp, AServerListNamingThisMachineGoesToTheRelayThere) {
    params_.servers = "10.0.0.5";  // one of the local addresses
    run();
    EXPECT_EQ(loopCalls(), (std::vector<std::string>{"jk 10.0.0.5 psk", "rule_delete", "filter_kill"}));
}

// On the activator's own thread with the real wait: a poll period of an
// hour ends as soon as a new request is queued.
TEST_F(LspPmp, ANewRequestEndsAPollPeriodOnTheActivatorThread) {
    g_lsp_pmp_ops.wait = nullptr;
    g_lsp_now = [] { return time(nullptr); };
    LPARAMS::server.POLICY.PMP_TIMEOUT.setValue(3600);
    request_.script = {{PMP::Request_t::RESULT_REPLY, "", "", nullptr}};
    const LSPsource_routines_t savedSources = g_lsp_sources;
    g_lsp_sources = lsp_source_routines();
    activator_.running = true;
    ASSERT_TRUE(activator_.start());
    LSPrequest_t request;
    request.type = LSP_TYPE_PMP;
    request.pmp = params_;
    activator_.queue(request, nullptr, "test");
    auto status = [&](bool (*test)(const LSPinfo_t&)) {
        return kt::eventually([&] {
            std::lock_guard<std::recursive_mutex> guard(activator_.lock);
            return test(activator_.info);
        });
    };
    // Shown idle only inside the period's wait.
    EXPECT_TRUE(status([](const LSPinfo_t& i) { return i.connected && !i.in_progress; }));
    LSPrequest_t ddp;
    ddp.type = LSP_TYPE_DDP;
    activator_.queue(ddp, nullptr, "test");
    EXPECT_TRUE(status([](const LSPinfo_t& i) { return !i.connected && !i.in_progress && i.type == LSP_TYPE_DDP; }));
    activator_.stop();
    g_lsp_sources = savedSources;
}

// One exchange's outcome: received texts applied and stored, confirmations,
// and a text that does not apply reported with the next request.
TEST_F(LspPmp, OneExchange) {
    std::string id;
    lp_activate_form_pmp_ikeid_(params_, id);
    LSPpmp_cert_t cert;
    std::string result;
    request_.server_addr = 0x0A000001;
    request_.ident.level = _LL_VERBOSE;

    request_.received_text = "good pmp";
    request_.hash_to_send = LPSADB::calc_lsp_hash("good pmp");
    lsp_system_activate_pmp(activator_, request_, params_, id, cert, true, &result);
    EXPECT_EQ(ids(), std::vector<unsigned>{494});
    EXPECT_EQ(activator_.info.type, LSP_TYPE_PMP);
    EXPECT_EQ(activator_.info.pmp.servers, "10.0.0.1");
    EXPECT_EQ(g_calls, (std::vector<std::string>{"parse good pmp", "shell notify"}));
    CONFIGDB::FROM_PMP_t entry;
    entry.pmp_id = id;
    ASSERT_TRUE(entry.load());
    EXPECT_EQ(entry.server, "10.0.0.1");
    EXPECT_EQ(entry.hash, LPSADB::calc_lsp_hash("good pmp"));

    // Nothing received, the digests agree, a new session: the record is
    // refreshed, nothing applied, stored or run.
    g_calls.clear();
    request_.received_text.clear();
    lsp_system_activate_pmp(activator_, request_, params_, id, cert, true, &result);
    EXPECT_EQ(ids(), std::vector<unsigned>{496});
    EXPECT_TRUE(g_calls.empty());
    // The digests differ: nothing at all.
    request_.hash_to_send = "other";
    lsp_system_activate_pmp(activator_, request_, params_, id, cert, true, &result);
    EXPECT_TRUE(ids().empty());

    // A text that does not apply: 497, the stored copy (495), and the next
    // request reports the parse error.
    g_calls.clear();
    request_.received_text = "bad";
    request_.hash_to_send = LPSADB::calc_lsp_hash("bad");
    result.clear();
    lsp_system_activate_pmp(activator_, request_, params_, id, cert, false, &result);
    EXPECT_EQ(ids(), (std::vector<unsigned>{497, 495}));
    EXPECT_EQ(request_.report_code, 1u);
    EXPECT_EQ(request_.report_message, "lsp_parse_error: bad policy");
    EXPECT_EQ(activator_.info.hash, LPSADB::calc_lsp_hash("good pmp"));
    EXPECT_TRUE(activator_.info.from_db);
}

}  // namespace
