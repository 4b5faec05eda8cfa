// The token controller against the stand-in daemon: every payload byte for
// byte, the replies it decodes, the long commands' progress loop and the
// "Tokens" session they lock out of the pool.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "cmdlink/client.h"
#include "consolekit/sessions_pool.h"
#include "consolekit/tokens_controller.h"
#include "kt/fake_daemon.h"
#include "kt/fake_records_clients.h"
#include "kt/wait.h"

namespace {

using kt::FakeAnswer;
namespace rec = kt::rec;

const ModuleIdType kModule = bridge::module::Tokens;

// Counts its idle calls; the first one can run a probe while the command is in flight.
class Controller : public VpnTokensController {
public:
    void OnExecuteCommand(const SendCommandProgress& progress) override {
        ++idleCalls;
        sawInFlight = progress.InFlight();
        if (whileInFlight) whileInFlight();
    }
    std::atomic<int> idleCalls{0};
    bool sawInFlight = false;
    std::function<void()> whileInFlight;
};

rec::Token Token() {
    rec::Token t;
    t.handle = 7;
    t.label = "token one";
    t.model = "SoftToken";
    t.manufacturer = "maker";
    t.serial = "0123abcd";
    t.hardwareVersion = "1.0";
    t.firmwareVersion = "2.3";
    t.loginRequired = true;
    t.cryptoki220 = true;
    t.pinSaved = true;
    return t;
}

rec::Provider Provider() {
    rec::Provider p;
    p.path = "/usr/lib/softhsm/libsofthsm2.so";
    p.name = "soft";
    p.cryptokiVersion = "2.40";
    p.libraryVersion = "2.6";
    p.manufacturer = "maker";
    p.description = "soft token";
    p.loaded = true;
    return p;
}

// The token and provider as the console holds them after reading the records.
PKCS11::TokenInfo TokenRecord() {
    std::string bytes = rec::bytes(Token());
    CommandStreamIn in(bytes);
    PKCS11::TokenInfo token;
    in >> token;
    return token;
}

PKCS11::ProviderInfo ProviderRecord() {
    std::string bytes = rec::bytes(Provider());
    CommandStreamIn in(bytes);
    PKCS11::ProviderInfo provider;
    in >> provider;
    return provider;
}

class TokensTest : public ::testing::Test {
protected:
    void SetUp() override { emptyPool(); }
    void TearDown() override {
        emptyPool();
        daemon.stop();
    }
    static void emptyPool() {
        for (SessionId_t id : {SESSION_LPARAMS, SESSION_CERTIFICATES, SESSION_TOKENS, SESSION_MONITOR})
            SessionsPool::Instance().CloseSession(id);
    }
    // The one request of the command after the `before` earlier ones.
    kt::FakeRequest sent(long command, size_t before) {
        std::vector<kt::FakeRequest> all = daemon.requests();
        EXPECT_EQ(all.size(), before + 1);
        if (all.empty()) return {};
        EXPECT_EQ(all.back().module, kModule);
        EXPECT_EQ(all.back().command, command);
        EXPECT_EQ(all.back().sessionName, "Tokens");
        return all.back();
    }

    kt::FakeDaemon daemon;
    Controller controller;
};

TEST_F(TokensTest, EveryPayloadMatchesTheDaemonsLayout) {
    const PKCS11::TokenInfo token = TokenRecord();
    const std::string t = rec::bytes(Token());
    const std::string p = rec::bytes(Provider());
    const std::string one = rec::fields(uint8_t(1));
    struct Case {
        long command;
        std::string reply;
        std::function<bool(Controller&)> call;
        std::string payload;
    };
    const Case cases[] = {
        {0, rec::word(0),
         [](Controller& c) {
             std::vector<PKCS11::ProviderInfo> l;
             return c.EnumProviders(l);
         },
         ""},
        {1, rec::word(0),
         [](Controller& c) {
             std::vector<PKCS11::TokenInfo> l;
             return c.EnumProviderTokens(nullptr, l);
         },
         ""},
        {1, rec::word(0),
         [](Controller& c) {
             std::vector<PKCS11::TokenInfo> l;
             const PKCS11::ProviderInfo provider = ProviderRecord();
             return c.EnumProviderTokens(&provider, l);
         },
         p},
        {2, one, [&](Controller& c) { return c.TokenLogin(token, "1234", true); }, t + rec::fields("1234", true)},
        {3, "", [&](Controller& c) { return c.TokenLogout(token); }, t},
        {4, one, [&](Controller& c) { return c.TokenInitialize(token, "new label", "so-pin", "user-pin", false); },
         t + rec::fields("new label", "so-pin", "user-pin", false)},
        {5, one, [&](Controller& c) { return c.TokenChangePassword(token, "old", "new", true, true); },
         t + rec::fields("old", "new", true, true)},
        {6, one + p,
         [](Controller& c) {
             PKCS11::ProviderInfo pr = ProviderRecord();
             return c.ProviderLoad(pr);
         },
         p},
        {7, "", [](Controller& c) { return c.ProviderUnload(ProviderRecord()); }, p},
        {8, "", [](Controller& c) { return c.ProviderLevelUp(ProviderRecord()); }, p},
        {14, "", [](Controller& c) { return c.ReloadAll(); }, ""},
        {15, one, [&](Controller& c) { return c.InitTokenRNG(token, "seed text"); }, t + rec::fields("seed text")},
    };
    for (const Case& c : cases) {
        daemon.script(kModule, c.command, {FakeAnswer::reply(c.reply)});
        ASSERT_TRUE(daemon.start());
        const size_t before = daemon.requests().size();
        EXPECT_TRUE(c.call(controller)) << c.command;
        EXPECT_EQ(sent(c.command, before).payload, c.payload) << c.command;
        daemon.stop();
        emptyPool();
    }
}

TEST_F(TokensTest, ListsReplaceTheCallersListsAndRecordsRoundTrip) {
    rec::Provider second = Provider();
    second.name = "other";
    second.initialisedElsewhere = true;
    daemon.script(kModule, 0,
                  {FakeAnswer::reply(rec::list(std::vector<rec::Provider>{Provider(), second})),
                   FakeAnswer::reply(rec::list(std::vector<rec::Provider>{}))});
    daemon.script(kModule, 1, {FakeAnswer::reply(rec::list(std::vector<rec::Token>{Token()}))});
    ASSERT_TRUE(daemon.start());

    std::vector<PKCS11::ProviderInfo> providers(5);
    ASSERT_TRUE(controller.EnumProviders(providers));
    ASSERT_EQ(providers.size(), 2u);
    EXPECT_EQ(providers[0].path, "/usr/lib/softhsm/libsofthsm2.so");
    EXPECT_EQ(providers[0].cryptokiVersion, "2.40");
    EXPECT_TRUE(providers[0].loaded);
    EXPECT_FALSE(providers[0].alreadyInitialized);
    EXPECT_EQ(providers[1].name, "other");
    EXPECT_TRUE(providers[1].alreadyInitialized);
    // Written back, a record is the daemon's bytes again.
    std::string again;
    CommandStreamOut writer(again);
    writer << providers[1];
    EXPECT_EQ(again, rec::bytes(second));

    ASSERT_TRUE(controller.EnumProviders(providers));
    EXPECT_TRUE(providers.empty()) << "a count of 0 empties the list";

    std::vector<PKCS11::TokenInfo> tokens;
    ASSERT_TRUE(controller.EnumProviderTokens(nullptr, tokens));
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens[0].tokenId, 7u);
    EXPECT_EQ(tokens[0].serialNumber, "0123abcd");
    EXPECT_TRUE(tokens[0].pinSaved);
    EXPECT_FALSE(tokens[0].userLoggedIn);
}

TEST_F(TokensTest, OnlyTheByteOneReadsAsSetInAProviderRecord) {
    std::string bytes = rec::bytes(Provider());
    bytes.back() = 2;             // initialised elsewhere
    bytes[bytes.size() - 2] = 2;  // loaded
    CommandStreamIn in(bytes);
    PKCS11::ProviderInfo provider;
    in >> provider;
    EXPECT_FALSE(provider.loaded);
    EXPECT_FALSE(provider.alreadyInitialized);
    EXPECT_EQ(in.remaining(), 0u);
}

TEST_F(TokensTest, TheResultByteDecidesAndAnEmptyReplyThrows) {
    daemon.script(kModule, 2,
                  {FakeAnswer::reply(rec::fields(uint8_t(0))), FakeAnswer::reply(rec::fields(uint8_t(1))),
                   FakeAnswer::reply(rec::fields(uint8_t(2))), FakeAnswer::reply("")});
    ASSERT_TRUE(daemon.start());
    const PKCS11::TokenInfo token = TokenRecord();
    EXPECT_FALSE(controller.TokenLogin(token, "1", false));
    EXPECT_TRUE(controller.TokenLogin(token, "1", false));
    EXPECT_FALSE(controller.TokenLogin(token, "1", false));
    try {
        (void)controller.TokenLogin(token, "1", false);
        ADD_FAILURE() << "an empty reply must throw";
    } catch (const CommandStreamError& error) {
        EXPECT_STREQ(error.what(), "CommandStreamError");
    }
}

TEST_F(TokensTest, ProviderLoadTakesTheDaemonsRecordOrClearsOnlyTheInitialisedFlag) {
    rec::Provider loaded = Provider();
    loaded.description = "as loaded";
    loaded.initialisedElsewhere = true;
    daemon.script(kModule, 6,
                  {FakeAnswer::reply(rec::fields(uint8_t(1)) + rec::bytes(loaded)),
                   FakeAnswer::withCode(CommandResponse::Refused)});
    ASSERT_TRUE(daemon.start());

    PKCS11::ProviderInfo provider = ProviderRecord();
    ASSERT_TRUE(controller.ProviderLoad(provider));
    EXPECT_EQ(provider.libraryDescription, "as loaded");
    EXPECT_TRUE(provider.alreadyInitialized);

    // The payload carries the flag as it was; the failed load leaves everything else.
    const PKCS11::ProviderInfo before = provider;
    EXPECT_FALSE(controller.ProviderLoad(provider));
    EXPECT_EQ(daemon.requests().back().payload.back(), 1) << "sent as it was";
    EXPECT_FALSE(provider.alreadyInitialized);
    EXPECT_EQ(provider.libraryDescription, before.libraryDescription);
    EXPECT_EQ(provider.path, before.path);
    EXPECT_EQ(provider.loaded, before.loaded);
}

TEST_F(TokensTest, WithoutADaemonNothingIsSentAndNoIdleLoopRuns) {
    const PKCS11::TokenInfo token = TokenRecord();
    std::vector<PKCS11::ProviderInfo> providers(1);
    EXPECT_FALSE(controller.EnumProviders(providers));
    EXPECT_EQ(providers.size(), 1u);
    EXPECT_FALSE(controller.TokenLogin(token, "1", false));
    EXPECT_FALSE(controller.ReloadAll());
    EXPECT_FALSE(controller.TokenInitialize(token, "l", "s", "u", false));
    EXPECT_EQ(controller.idleCalls, 0);
}

TEST_F(TokensTest, ALongCommandLocksTheTokensSessionOutSoAnotherCommandOpensASecond) {
    daemon.script(kModule, 4, {FakeAnswer::reply(rec::fields(uint8_t(1))).after(std::chrono::milliseconds(3000))});
    daemon.script(kModule, 3, {FakeAnswer::reply()});
    ASSERT_TRUE(daemon.start());
    const PKCS11::TokenInfo token = TokenRecord();
    ASSERT_NE(SessionsPool::Instance().GetSession(SESSION_TOKENS), nullptr);
    ASSERT_TRUE(kt::eventually([&] { return daemon.countHellos("Tokens") == 1; }));

    bool secondLogout = false;
    controller.whileInFlight = [&] {
        // The command is in flight on the locked session; the slot is empty.
        secondLogout = controller.TokenLogout(token);
    };
    EXPECT_TRUE(controller.TokenInitialize(token, "label", "so", "user", true));
    EXPECT_EQ(controller.idleCalls, 1);
    EXPECT_TRUE(controller.sawInFlight);
    EXPECT_TRUE(secondLogout);
    EXPECT_EQ(daemon.countHellos("Tokens"), 2u);
    // The two travel at once: the logout may reach the daemon first.
    std::vector<kt::FakeRequest> requests = daemon.requests();
    ASSERT_EQ(requests.size(), 2u);
    if (requests[0].command != 4) std::swap(requests[0], requests[1]);
    EXPECT_EQ(requests[0].command, 4);
    EXPECT_EQ(requests[1].command, 3);
    EXPECT_NE(requests[0].session, requests[1].session);
    // The locked session came back to a taken slot and was closed.
    EXPECT_TRUE(kt::eventually([&] { return daemon.countCloses("Tokens") == 1; }));
}

}  // namespace
