// Bridge module 5 over a running bridge server with the real administrator
// check (module 21) and the activator thread over scripted source routines.
// The test runs as root, so a bridge client is an administrator; a session
// without a socket stands for a console the check refuses.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "frame/admin_auth.h"
#include "frame_fixture.h"
#include "lsp/lsp_activator.h"
#include "lsp/lsp_listener.h"
#include "lsp/lsp_request.h"
#include "lsp/lsp_sources.h"
#include "reactor.h"

namespace {

using LPARAMS::Server::SOURCE_FILE;
using LPARAMS::Server::SOURCE_HMC;
using LPARAMS::Server::SOURCE_PMP;

// The source routines the activator called, in order.
struct Calls {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> seen;

    void add(const std::string& call) {
        std::lock_guard<std::mutex> guard(m);
        seen.push_back(call);
        cv.notify_all();
    }
    bool waitFor(size_t n) {
        std::unique_lock<std::mutex> guard(m);
        return cv.wait_for(guard, std::chrono::seconds(20), [&] { return seen.size() >= n; });
    }
    std::vector<std::string> taken() {
        std::lock_guard<std::mutex> guard(m);
        return seen;
    }
};
Calls* g_calls = nullptr;

LSPsource_routines_t recorded() {
    LSPsource_routines_t r;
    r.activate_file = [](LSPactivator_t&, const std::string& path, const std::string& text, std::string&) {
        g_calls->add("file " + path + " " + text);
        return true;
    };
    r.activate_file_from_db = [](LSPactivator_t&, std::string&) {
        g_calls->add("file_from_db");
        return true;
    };
    r.activate_ddp = [](LSPactivator_t&, int mode, std::string*) {
        g_calls->add("ddp " + std::to_string(mode));
        return true;
    };
    r.activate_hmc = [](LSPactivator_t&, const std::string& text, std::string&) {
        g_calls->add("hmc " + text);
        return true;
    };
    r.activate_hmc_from_db = [](LSPactivator_t&, bool, std::string*) {
        g_calls->add("hmc_from_db");
        return true;
    };
    return r;
}

// The kernel's default-policy mode, and what was set in it.
bool g_kernelAnswers = true;
uint32_t g_kernelMode = LSP_DDP_DROP_ALL;
std::vector<uint32_t> g_kernelSets;
bool kernelGet(uint32_t* code) {
    if (!g_kernelAnswers) return false;
    *code = g_kernelMode;
    return true;
}
bool kernelSet(uint32_t code) {
    g_kernelSets.push_back(code);
    g_kernelMode = code;
    return true;
}

LSPcmd::LSPsettings_t someSettings() {
    LSPcmd::LSPsettings_t s;
    s.source = SOURCE_FILE;
    s.ddp = LSP_DDP_DROP_ALL;
    s.ddp_loglevel = _LL_DETAILS;
    s.path = "/etc/gw/policy.txt";
    s.pmp.servers = "10.1.1.1:4500,10.1.1.2";
    s.pmp.loglevel = _LL_EVENTS;
    s.pmp.auth = PMPAUTH_PSK;
    s.pmp.auth_mode = PMPAUTH_AM;
    s.pmp.idtype = PMPID_EMAIL;
    s.pmp.iddata = "gw@example.org";
    s.pmp.cert_subject = "CN=gw";
    s.pmp.psk_name = "mgmt key";
    s.pmp.timeout = 30;
    return s;
}

std::string encoded(const LSPcmd::LSPsettings_t& s) { return ft::payload(s); }

class PolicyListener : public ::testing::Test {
protected:
    void SetUp() override {
        g_calls = &calls_;
        auto& policy = LPARAMS::server.POLICY;
        saved_ = readSettings();
        policy.SYSTEM_LSP_SOURCE.setValue(SOURCE_FILE);
        policy.SYSTEM_LSP_FROM_FILE.setValue("/p");
        savedSources_ = g_lsp_sources;
        savedGet_ = g_lsp_ldef_get;
        savedSet_ = g_lsp_ldef_set;
        g_lsp_sources = recorded();
        g_lsp_ldef_get = kernelGet;
        g_lsp_ldef_set = kernelSet;
        g_kernelAnswers = true;
        g_kernelMode = LSP_DDP_DROP_ALL;
        g_kernelSets.clear();
        ASSERT_TRUE(events_.start());
        ASSERT_EQ(0, InitReactor());
        ASSERT_TRUE(AdminAuth_init());
        ASSERT_TRUE(lp_sadb_activator_init());
        ASSERT_TRUE(LSPCmdListener_init());
        ASSERT_TRUE(bridge_.start());
    }
    void TearDown() override {
        bridge_.stop();
        LSPCmdListener_finit();
        lp_sadb_activator_finit();
        AdminAuth_finit();
        FreeReactor();
        events_.stop();
        g_lsp_sources = savedSources_;
        g_lsp_ldef_get = savedGet_;
        g_lsp_ldef_set = savedSet_;
        writeSettings(saved_);
        g_calls = nullptr;
    }

    static LSPcmd::LSPsettings_t readSettings() {
        LSPcmd::LSPsettings_t s;
        lsp_settings_read(s);
        return s;
    }
    static void writeSettings(const LSPcmd::LSPsettings_t& s) { lsp_settings_store(s); }
    static bool same(const LSPcmd::LSPsettings_t& a, const LSPcmd::LSPsettings_t& b) {
        return ft::payload(a).substr(8) == ft::payload(b).substr(8);  // all but source and ddp
    }

    int call(long command, const std::string& payload, std::string* reply = nullptr) {
        return bridge_.call(5, command, payload, reply);
    }
    // A console the administrator check refuses: no socket, no login.
    bool refusedCall(long command, const std::string& payload) {
        BridgeSession session(new BridgeSession::BridgeSessionPrivate(), RW_MODE_WAIT);
        std::string out;
        return LSPCmdListener_get()->ExecCommand(session, command, payload, out);
    }

    Calls calls_;
    ft::EventLog events_;
    ft::Bridge bridge_;
    LSPcmd::LSPsettings_t saved_;
    LSPsource_routines_t savedSources_;
    bool (*savedGet_)(uint32_t*) = nullptr;
    bool (*savedSet_)(uint32_t) = nullptr;
};

TEST_F(PolicyListener, ActivationsOfAnAdministratorAreQueued) {
    std::string reply;
    ASSERT_EQ(0, call(7, ft::payload(std::string("console"), std::string("FILTER T")), &reply));
    EXPECT_EQ(reply, ft::payload(uint8_t(1), std::string()));
    ASSERT_TRUE(calls_.waitFor(1));

    // Command 2 shows the request handed over, never its text.
    ASSERT_EQ(0, call(2, "", &reply));
    LSPrequest_t shown;
    LSPinfo_t info;
    CommandStreamIn in(reply);
    in >> shown >> info;
    EXPECT_EQ(in.remaining(), 0u);
    EXPECT_EQ(shown.type, LSP_TYPE_FILE);
    EXPECT_EQ(shown.path, "/p");
    EXPECT_EQ(reply.find("FILTER T"), std::string::npos);

    ASSERT_EQ(0, call(7, ft::payload(std::string("console")), &reply));  // no text: the stored copy
    ASSERT_TRUE(calls_.waitFor(2));
    ASSERT_EQ(0, call(6, ft::payload(std::string("drop all")), &reply));
    EXPECT_TRUE(reply.empty());
    ASSERT_TRUE(calls_.waitFor(3));
    ASSERT_EQ(0, call(5, ft::payload(std::string("again")), &reply));
    ASSERT_TRUE(calls_.waitFor(4));

    // A local management-server program: the whole payload is the text.
    ASSERT_EQ(0, call(1, "FILTER H", &reply));
    EXPECT_EQ(reply, std::string("\0\1", 2));
    ASSERT_TRUE(calls_.waitFor(5));
    EXPECT_EQ(LPARAMS::server.POLICY.SYSTEM_LSP_SOURCE.getValue(), SOURCE_HMC);
    ASSERT_EQ(0, call(1, "", &reply));
    ASSERT_TRUE(calls_.waitFor(6));

    // The current policy after the default driver policy is the default driver policy again.
    EXPECT_EQ(calls_.taken(), (std::vector<std::string>{"file /p FILTER T", "file_from_db", "ddp 0", "ddp 0",
                                                        "hmc FILTER H", "hmc_from_db"}));
    EXPECT_TRUE(events_.waitFor("console"));
}

TEST_F(PolicyListener, RefusedOrMalformedCommandsChangeNothing) {
    const LSPcmd::LSPsettings_t before = readSettings();
    const std::string reason = ft::payload(std::string("console"));
    struct Case {
        long command;
        std::string payload;
    } refused[] = {{1, "FILTER H"}, {4, encoded(someSettings())},
                   {5, reason},     {6, reason},
                   {7, reason},     {7, ft::payload(std::string("console"), std::string("FILTER T"))}};
    for (const Case& c : refused) EXPECT_FALSE(refusedCall(c.command, c.payload)) << c.command;

    // Short payloads, and a text whose length runs past the end, over the bridge.
    const std::string cut = reason.substr(0, reason.size() - 1);
    const std::string badText = reason + std::string("\x09\0\0\0ab", 6);
    const std::string settings = encoded(someSettings());
    const Case shortOnes[] = {
        {4, settings.substr(0, settings.size() - 1)}, {4, ""}, {5, cut}, {6, ""}, {7, cut}, {7, badText}};
    for (const Case& c : shortOnes) EXPECT_NE(0, call(c.command, c.payload)) << c.command;

    // Then one accepted request: it is the first the activator saw.
    ASSERT_EQ(0, call(6, reason));
    ASSERT_TRUE(calls_.waitFor(1));
    EXPECT_EQ(calls_.taken(), std::vector<std::string>{"ddp 0"});
    EXPECT_TRUE(same(readSettings(), before));
    EXPECT_EQ(LPARAMS::server.POLICY.SYSTEM_LSP_SOURCE.getValue(), SOURCE_FILE);
    EXPECT_TRUE(g_kernelSets.empty());
}

TEST_F(PolicyListener, ReadingCommandsAndUnknownIds) {
    writeSettings(someSettings());
    std::string reply;
    ASSERT_EQ(0, call(3, "", &reply));
    LSPcmd::LSPsettings_t read;
    CommandStreamIn(reply) >> read;
    EXPECT_TRUE(same(read, someSettings()));
    EXPECT_EQ(read.source, SOURCE_FILE);
    EXPECT_EQ(read.ddp, LSP_DDP_DROP_ALL);
    g_kernelAnswers = false;
    ASSERT_EQ(0, call(3, "", &reply));
    CommandStreamIn(reply) >> read;
    EXPECT_EQ(read.ddp, LSP_DDP_DROP_ALL_EXCEPT_DHCP) << "the safe mode when the kernel cannot be asked";

    ASSERT_EQ(0, call(8, "x", &reply));
    EXPECT_TRUE(reply.empty());
    ASSERT_EQ(0, call(9, "", &reply));
    std::string view;
    lp_sadb_view_current_lsp(view);
    EXPECT_FALSE(reply.empty());
    EXPECT_EQ(reply, view);

    for (long id : {0L, -1L, 10L}) EXPECT_NE(0, call(id, "", &reply)) << id;
}

TEST_F(PolicyListener, WritingTheSettings) {
    std::string reply;
    LSPcmd::LSPsettings_t wanted = someSettings();
    wanted.source = SOURCE_PMP;
    wanted.ddp = LSP_DDP_PASS_ALL;
    ASSERT_EQ(0, call(4, encoded(wanted), &reply));
    uint8_t saved = 0;
    std::string text;
    CommandStreamIn(reply) >> saved >> text;
    EXPECT_EQ(saved, 1u);
    EXPECT_TRUE(same(readSettings(), wanted));
    auto& policy = LPARAMS::server.POLICY;
    EXPECT_EQ(policy.PMP_IDTYPE.getValue(), PMPID_EMAIL);
    EXPECT_EQ(policy.PSK_NAME.getValue(), "mgmt key");
    EXPECT_EQ(policy.PMP_TIMEOUT.getValue(), 30u);
    EXPECT_EQ(policy.DDP_LOGLEVEL.getValue(), _LL_DETAILS);
    EXPECT_EQ(LPARAMS::server.POLICY.SYSTEM_LSP_SOURCE.getValue(), SOURCE_PMP);
    EXPECT_EQ(g_kernelSets, std::vector<uint32_t>{LSP_DDP_PASS_ALL});
    EXPECT_TRUE(events_.waitFor("LSPcmd::SetSettings"));

    // The same again: the kernel mode is not written when it already holds it.
    ASSERT_EQ(0, call(4, encoded(wanted), &reply));
    CommandStreamIn(reply) >> saved >> text;
    EXPECT_EQ(saved, 1u);
    EXPECT_EQ(g_kernelSets.size(), 1u);
    EXPECT_TRUE(events_.waitFor("Local settings not changed [LSPcmd::SetSettings]"));

    // Values the settings refuse, and a kernel that cannot be asked: nothing stored.
    struct Bad {
        const char* what;
        void (*spoil)(LSPcmd::LSPsettings_t&);
    } bad[] = {
        {"timeout 0", [](LSPcmd::LSPsettings_t& s) { s.pmp.timeout = 0; }},
        {"ddp 3", [](LSPcmd::LSPsettings_t& s) { s.ddp = 3; }},
        {"ddp -1", [](LSPcmd::LSPsettings_t& s) { s.ddp = -1; }},
        {"ddp log level 4", [](LSPcmd::LSPsettings_t& s) { s.ddp_loglevel = 4; }},
        {"pmp log level -1", [](LSPcmd::LSPsettings_t& s) { s.pmp.loglevel = -1; }},
        // Saved, it would turn into the default driver policy without a word.
        {"source 7", [](LSPcmd::LSPsettings_t& s) { s.source = 7; }},
        {"source -1", [](LSPcmd::LSPsettings_t& s) { s.source = -1; }},
    };
    for (const Bad& b : bad) {
        LSPcmd::LSPsettings_t s = someSettings();
        s.path = "/elsewhere";
        b.spoil(s);
        EXPECT_NE(0, call(4, encoded(s))) << b.what;
    }
    EXPECT_EQ(readSettings().path, wanted.path);
    g_kernelAnswers = false;
    LSPcmd::LSPsettings_t other = someSettings();
    other.path = "/elsewhere";
    ASSERT_EQ(0, call(4, encoded(other), &reply));
    CommandStreamIn(reply) >> saved >> text;
    EXPECT_EQ(saved, 0u);
    EXPECT_EQ(text, "can't get the default driver policy mode from the kernel");
    EXPECT_EQ(readSettings().path, wanted.path);
    EXPECT_EQ(g_kernelSets.size(), 1u);
}

TEST_F(PolicyListener, ASecondListenerIsRefused) {
    EXPECT_FALSE(LSPCmdListener_init());
    std::string reply;
    EXPECT_EQ(0, call(8, "", &reply)) << "the first one still answers";
}

}  // namespace
