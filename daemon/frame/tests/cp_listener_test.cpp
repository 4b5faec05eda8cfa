// Bridge module 7 and the crypto log hook over the plug-in registry of the
// test process (user plug-ins only, no packet module device), with the
// product's standard plug-in and, for seeding, a test plug-in that takes a
// seed, seeded from a SoftHSM2 token.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "cp/cp_conf.h"
#include "frame/admin_auth.h"
#include "frame/cp_listener.h"
#include "frame/token_wire.h"
#include "frame/tokenhub_listener.h"
#include "frame_fixture.h"
#include "journal/log_catalogue.h"
#include "pktcore/cp_template.h"
#include "reactor.h"

namespace {

std::atomic<int> g_reloads{0};
void count_reload() { ++g_reloads; }

uint32_t u32At(const std::string& bytes, size_t at) {
    uint32_t v = 0;
    if (bytes.size() >= at + 4) memcpy(&v, bytes.data() + at, 4);
    return v;
}

class CryptoListener : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string etc = systemEtcDir();
        kt::shell("mkdir -p '" + etc + "' && rm -f '" + etc + "cpm.cfg' '" + etc + "cpm.bak' '" + etc + "cpm.map' '" +
                  etc + "pkcs11_providers.cfg'");
        ASSERT_TRUE(events.start());
        ASSERT_EQ(0, InitReactor());
        ASSERT_TRUE(AdminAuth_init());
        ASSERT_EQ(CP_OK, CP_Conf_InitLog(x_CP_Log_hook));
        CP_SetLogLevel(3);
        static const unsigned char zero = 0;
        ASSERT_EQ(CP_OK, CP_Conf_Init(2, 0, &zero, 1));
        CPListenerInit();
        g_reloads = 0;
        CPListener_SetReloadHandler(count_reload);
        ASSERT_TRUE(bridge.start());
    }
    void TearDown() override {
        bridge.stop();
        CPListener_SetReloadHandler(nullptr);
        CPListenerFinit();
        CP_Conf_Finit();
        if (tokens) TokenhubListenerFinit();
        AdminAuth_finit();
        FreeReactor();
        events.stop();
    }

    // One command: its crypto status (the answer's first word) and the rest.
    uint32_t command(long id, const std::string& payload, std::string* rest = nullptr) {
        std::string reply;
        EXPECT_EQ(0, bridge.call(7, id, payload, &reply)) << id;
        if (rest != nullptr) *rest = reply.size() > 4 ? reply.substr(4) : std::string();
        return u32At(reply, 0);
    }

    ft::EventLog events;
    ft::Bridge bridge;
    bool tokens = false;
};

TEST_F(CryptoListener, ManagesPluginsOverTheBridge) {
    std::string rest;
    EXPECT_EQ(uint32_t(CP_NOT_FOUND), command(4, ft::payload(uint32_t(0)), &rest));
    EXPECT_TRUE(rest.empty());

    ASSERT_EQ(uint32_t(CP_OK), command(6, ft::payload(std::string(STDPLUG_USER), std::string())));
    EXPECT_TRUE(kt::eventually([] { return g_reloads >= 1; }));
    ASSERT_EQ(uint32_t(CP_OK), command(4, ft::payload(uint32_t(0)), &rest));
    ASSERT_EQ(1156u, rest.size());
    EXPECT_STREQ("stdplug_user", rest.c_str());
    EXPECT_STREQ(STDPLUG_USER, rest.c_str() + 612);
    const uint32_t flags = u32At(rest, 528);
    EXPECT_EQ(CP_FLAG_USER | CP_FLAG_ENABLED, flags & (CP_FLAG_USER | CP_FLAG_ENABLED | CP_FLAG_NOT_LOADED));
    EXPECT_EQ(1u, u32At(rest, 1132));  // loaded, without its address
    EXPECT_EQ(1u, u32At(rest, 1140));
    EXPECT_EQ(uint32_t(CP_NOT_FOUND), command(4, ft::payload(uint32_t(1))));

    std::string record;
    ASSERT_EQ(uint32_t(CP_OK), command(5, ft::payload(uint32_t(0), uint32_t(0)), &record));
    ASSERT_EQ(172u, record.size());
    CP_ALG_INFO alg;
    cp_alg_info_decode(&alg, reinterpret_cast<const uint8_t*>(record.data()));
    EXPECT_NE(0u, alg.Id);
    EXPECT_EQ(std::string(48, '\0'), record.substr(124));  // no function addresses leave the daemon
    EXPECT_EQ(uint32_t(CP_NOT_FOUND), command(5, ft::payload(uint32_t(0), uint32_t(999))));

    // Commands 2 and 3 take the bare name as the whole payload.
    EXPECT_EQ(uint32_t(CP_OK), command(3, "stdplug_user"));
    ASSERT_EQ(uint32_t(CP_OK), command(4, ft::payload(uint32_t(0)), &rest));
    EXPECT_EQ(0u, u32At(rest, 528) & CP_FLAG_ENABLED);
    EXPECT_EQ(uint32_t(CP_NOT_FOUND), command(2, ft::payload(std::string("stdplug_user"))));
    EXPECT_EQ(uint32_t(CP_OK), command(2, "stdplug_user"));

    const std::string algPayload = ft::payload(std::string("stdplug_user")) + record.substr(0, 124);
    std::string echoed;
    EXPECT_EQ(uint32_t(CP_OK), command(1, algPayload, &echoed));
    EXPECT_EQ(record.substr(0, 124), echoed);
    EXPECT_EQ(uint32_t(CP_OK), command(0, algPayload));

    std::string open;
    EXPECT_EQ(uint32_t(CP_OK), command(7, ft::payload(std::string("stdplug_user")), &open));
    EXPECT_EQ(0u, u32At(open, 0));
    EXPECT_EQ(uint32_t(CP_NOT_FOUND), command(4, ft::payload(uint32_t(0))));

    const std::string expected[] = {std::string("CP\tRequest to install CP plugin: ") + STDPLUG_USER + " . STATUS: ",
                                    "CP\tRequest to disable CP plugin: stdplug_user. STATUS: ",
                                    "CP\tRequest to enable CP plugin: stdplug_user. STATUS: ",
                                    "CP\tRequest to disable CP algorithm: stdplug_user. STATUS: ",
                                    "CP\tRequest to enable CP algorithm: stdplug_user. STATUS: ",
                                    "CP\tRequest to uninstall CP plugin: stdplug_user. STATUS: "};
    for (const std::string& line : expected) EXPECT_TRUE(events.waitFor(line)) << line;
    EXPECT_TRUE(events.has(". Not closed algorithms: 0\n"));
}

TEST_F(CryptoListener, ShortRecordsAreRefused) {
    // A descriptor cut short ends the connection without touching the registry.
    std::string reply;
    EXPECT_NE(0, bridge.call(7, 1, ft::payload(std::string("stdplug_user")) + std::string(100, '\0'), &reply));
    bridge.stop();
    ASSERT_TRUE(bridge.start());
    EXPECT_EQ(uint32_t(CP_NOT_FOUND), command(4, ft::payload(uint32_t(0))));
}

#ifdef TESTPLUG_A
TEST_F(CryptoListener, PluginsAreSeededFromTokens) {
    const char* module = "/usr/lib/softhsm/libsofthsm2.so";
    if (!kt::fileExists(module) || !kt::haveProgram("softhsm2-util")) GTEST_SKIP() << "needs softhsm2";
    const std::string hsm = kt::makeTempDir("softhsm");
    kt::writeFile(hsm + "/softhsm2.conf", "directories.tokendir = " + hsm + "\nobjectstore.backend = file\n");
    setenv("SOFTHSM2_CONF", (hsm + "/softhsm2.conf").c_str(), 1);
    ASSERT_EQ(
        0, kt::run({"softhsm2-util", "--init-token", "--free", "--label", "Seed", "--so-pin", "5678", "--pin", "1234"})
               .status);
    kt::writeFile(std::string(systemEtcDir()) + "pkcs11_providers.cfg",
                  "[PROVIDER]\nname=SoftHSM\npath=" + std::string(module) + "\n\n");
    TokenhubListenerInit();
    tokens = true;
    std::vector<PKCS11::TokenInfo> list;
    PKCS11::Manager::Instance().EnumTokens(list, nullptr, 0);
    PKCS11::TokenInfo token;
    for (const PKCS11::TokenInfo& t : list)
        if (t.label == "Seed") token = t;
    ASSERT_TRUE(PKCS11::Manager::Instance().TokenLogin(token, false, secret::String("1234"), false, nullptr));

    ASSERT_EQ(uint32_t(CP_OK), command(6, ft::payload(std::string(TESTPLUG_A), std::string())));
    const std::string seeded = "RNG for Plugin testplug_a successfully initialized from: Seed / " + token.serialNumber;
    EXPECT_TRUE(events.waitFor(seeded));
    // Seeding the token's own generator offers every plug-in fresh bytes again.
    std::string reply;
    ASSERT_EQ(0, bridge.call(6, 15, ft::payload(token, std::string("more entropy")), &reply));
    EXPECT_EQ(std::string(1, '\1'), reply);
    EXPECT_TRUE(kt::eventually([&] {
        const std::string text = events.text();
        const size_t first = text.find(seeded);
        return first != std::string::npos && text.find(seeded, first + 1) != std::string::npos;
    }));
}
#endif

// The crypto log's levels against the system log level and verbose mode.
TEST_F(CryptoListener, CryptoLogLevels) {
    auto& verbose = LPARAMS::server.LOG.VERBOSE_MODE_ON;
    const struct {
        int system;
        bool verbose;
        int level;
        bool shown;
    } cases[] = {{3, false, 3, true}, {3, false, 4, false}, {3, true, 4, true},
                 {1, false, 0, true}, {1, false, 1, true},  {1, false, 2, false}};
    int n = 0;
    for (const auto& c : cases) {
        set_system_log_level(c.system);
        verbose.setValue(c.verbose);
        x_CP_Log_hook(nullptr, 0, c.level, ("case " + std::to_string(n++)).c_str());
    }
    verbose.setValue(false);
    set_system_log_level(3);
    x_CP_Log_hook("task", 0, 0, "end of cases");
    ASSERT_TRUE(events.waitFor("CP\ttaskend of cases"));
    n = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(c.shown, events.has("CP\tcase " + std::to_string(n) + "\n")) << n;
        ++n;
    }
}

}  // namespace
