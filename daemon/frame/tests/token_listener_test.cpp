// Bridge module 6 and the PIN prompter against a SoftHSM2 token, over a
// bridge server of the test process; a receive session of the test plays
// the console tool that answers PIN requests.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "basekit/base64.h"
#include "cmdlink/receiver.h"
#include "cmdlink/server_sender.h"
#include "frame/admin_auth.h"
#include "frame/token_wire.h"
#include "frame/tokenhub_listener.h"
#include "frame_fixture.h"
#include "reactor.h"

namespace {

const char kSoftHsm[] = "/usr/lib/softhsm/libsofthsm2.so";

// The console side of PIN requests: answers notification 1 with what the
// test set, and counts every notification by id.
class Console : public bridge::client::CommandListener {
public:
    Console() : CommandListener(25) {}
    bool ExecServerCommand(bridge::client::RecvSession*, long command, const std::string& in,
                           std::string& out) override {
        std::lock_guard<std::mutex> guard(lock);
        ++seen[command];
        if (command == NOTIFY_PIN_REQUEST) {
            CommandStreamIn request(in);
            PKCS11::TokenInfo token;
            bool so;
            uint32_t timeout;
            request >> token >> so >> timeout;
            askedFor = token.label;
            askedTimeout = timeout;
            out = answer;
        }
        return true;
    }
    void OnServerAttach() override { attached = true; }
    int count(long command) {
        std::lock_guard<std::mutex> guard(lock);
        return seen[command];
    }

    std::mutex lock;
    int seen[16] = {0};
    std::string answer;
    std::string askedFor;
    uint32_t askedTimeout = 0;
    std::atomic<bool> attached{false};
};

class TokenListener : public ::testing::Test {
protected:
    void SetUp() override {
        if (!kt::fileExists(kSoftHsm)) GTEST_SKIP() << "needs softhsm2";
        KT_REQUIRE_PROGRAM("softhsm2-util");
        const std::string hsm = kt::makeTempDir("softhsm");
        kt::writeFile(hsm + "/softhsm2.conf", "directories.tokendir = " + hsm +
                                                  "\nobjectstore.backend = file\n"
                                                  "log.level = ERROR\n");
        setenv("SOFTHSM2_CONF", (hsm + "/softhsm2.conf").c_str(), 1);
        ASSERT_EQ(0, kt::run({"softhsm2-util", "--init-token", "--free", "--label", "Main", "--so-pin", "5678", "--pin",
                              "1234"})
                         .status);
        const std::string etc = systemEtcDir();
        kt::shell("mkdir -p '" + etc + "'");
        kt::writeFile(etc + "pkcs11_providers.cfg", "[PROVIDER]\nname=SoftHSM\npath=" + std::string(kSoftHsm) + "\n\n");
        wallWasOn = LPARAMS::server.LOG.WALL_ON.getValue();
        LPARAMS::server.LOG.WALL_ON.setValue(false);  // never write to this machine's terminals

        ASSERT_TRUE(events.start());
        ASSERT_EQ(0, InitReactor());
        ASSERT_TRUE(AdminAuth_init());
        TokenhubListenerInit();
        ASSERT_TRUE(bridge.start());
        started = true;
    }
    void TearDown() override {
        if (!started) return;
        stopConsole();
        bridge.stop();
        TokenhubListenerFinit();
        AdminAuth_finit();
        FreeReactor();
        events.stop();
        LPARAMS::server.LOG.WALL_ON.setValue(wallWasOn);
        PKCS11::Manager::SetDefaultLogger(nullptr);
    }

    void startConsole() {
        bridge::client::AddCommandListener(&console);
        bridge::client::CommandReceiver_init();
        consoleRunning = true;
        ASSERT_TRUE(kt::eventually([&] { return console.attached.load(); }));
    }
    void stopConsole() {
        if (!consoleRunning) return;
        bridge::client::CommandReceiver_fini();
        bridge::client::DelCommandListener(&console);
        consoleRunning = false;
    }

    std::vector<PKCS11::TokenInfo> tokens(const std::string& filter = "") {
        std::string reply;
        EXPECT_EQ(0, bridge.call(6, 1, filter, &reply));
        std::vector<PKCS11::TokenInfo> list;
        CommandStreamIn in(reply);
        in >> list;
        return list;
    }
    PKCS11::TokenInfo main() {
        for (const PKCS11::TokenInfo& t : tokens())
            if (t.label == "Main") return t;
        ADD_FAILURE() << "no token Main";
        return PKCS11::TokenInfo();
    }
    uint8_t byteAnswer(long command, const std::string& payload) {
        std::string reply;
        EXPECT_EQ(0, bridge.call(6, command, payload, &reply));
        return reply.size() == 1 ? static_cast<uint8_t>(reply[0]) : 0xFF;
    }
    // Command 13: the answer's flag and its text (base64 or the reason).
    std::pair<uint8_t, std::string> seed(const std::string& alg, const uint32_t* count) {
        std::string payload = ft::payload(alg);
        if (count != nullptr) payload += ft::payload(*count);
        std::string reply;
        EXPECT_EQ(0, bridge.call(6, 13, payload, &reply));
        CommandStreamIn in(reply);
        uint8_t ok = 0;
        std::string text;
        in >> ok >> text;
        if (ok == 1) {
            std::string label, serial;
            in >> label >> serial;
            EXPECT_EQ("Main", label);
            EXPECT_EQ(main().serialNumber, serial);
        }
        return {ok, text};
    }

    ft::EventLog events;
    ft::Bridge bridge;
    Console console;
    bool consoleRunning = false;
    bool started = false;
    bool wallWasOn = true;
};

TEST_F(TokenListener, ProvidersAndTokensByProvider) {
    std::string reply;
    ASSERT_EQ(0, bridge.call(6, 0, "", &reply));
    std::vector<PKCS11::ProviderInfo> providers;
    CommandStreamIn in(reply);
    in >> providers;
    ASSERT_EQ(1u, providers.size());
    EXPECT_EQ("SoftHSM", providers[0].name);
    EXPECT_TRUE(providers[0].loaded);
    EXPECT_FALSE(providers[0].cryptokiVersion.empty());

    const size_t all = tokens().size();
    EXPECT_GE(all, 1u);
    EXPECT_EQ(all, tokens(ft::payload(providers[0])).size());
    PKCS11::ProviderInfo other = providers[0];
    other.name = "Other";
    EXPECT_TRUE(tokens(ft::payload(other)).empty());
    EXPECT_TRUE(main().loginRequired);
}

TEST_F(TokenListener, LoginPinChangeAndLogout) {
    const PKCS11::TokenInfo token = main();
    EXPECT_EQ(0, byteAnswer(2, ft::payload(token, std::string("0000"), false)));
    EXPECT_EQ(1, byteAnswer(2, ft::payload(token, std::string("1234"), false)));
    EXPECT_TRUE(main().userLoggedIn);
    EXPECT_EQ(1, byteAnswer(5, ft::payload(token, std::string("1234"), std::string("4321"), false, false)));
    ASSERT_EQ(0, bridge.call(6, 3, ft::payload(token)));
    EXPECT_FALSE(main().userLoggedIn);
    EXPECT_EQ(0, byteAnswer(2, ft::payload(token, std::string("1234"), false)));
    EXPECT_EQ(1, byteAnswer(2, ft::payload(token, std::string("4321"), false)));

    const std::string text = "Main / " + token.serialNumber;
    EXPECT_TRUE(events.waitFor("Request to user login on token: " + text + ". \\\n\tInitiated by: "));
    EXPECT_TRUE(events.has("Failed to login in user mode on token: " + text + ", error code: CKR_PIN_INCORRECT(160)"));
    EXPECT_TRUE(events.has("Request to change user password on token: " + text + ". STATUS: ok."));
    EXPECT_TRUE(events.has("Request to logout from token: " + text));
    EXPECT_TRUE(events.has("Logout from user mode on token: " + text));
}

TEST_F(TokenListener, RandomSeedAnswers) {
    const PKCS11::TokenInfo token = main();
    ASSERT_EQ(1, byteAnswer(2, ft::payload(token, std::string("1234"), false)));
    const uint32_t counts[] = {32, 1, 2, 3};
    for (uint32_t count : counts) {
        auto answer = seed("RSA", &count);
        ASSERT_EQ(1, answer.first) << count;
        EXPECT_EQ(4 * ((count + 2) / 3), answer.second.size()) << count;
        unsigned char bytes[64];
        EXPECT_EQ(static_cast<int>(count), base64_decode(answer.second.c_str(), bytes, sizeof bytes)) << count;
    }
    EXPECT_EQ(std::make_pair(uint8_t(0), std::string("unknown algorithm")), seed("no such algorithm", nullptr));
    EXPECT_EQ(std::make_pair(uint8_t(0), std::string("unsupported algorithm")), seed("RC5", nullptr));
    // Without a count the token's generator state is asked for, which SoftHSM2 cannot give.
    EXPECT_EQ(std::make_pair(uint8_t(0), std::string("no tokens to generate random seed")), seed("RSA", nullptr));
    EXPECT_TRUE(events.waitFor("Request to generate random seed (algorithm: RSA). Done on token: Main / " +
                               token.serialNumber + ", base64 size: 44"));
    EXPECT_TRUE(events.has("Unknown algorithm: no such algorithm"));
    EXPECT_TRUE(events.has("No tokens for algorithm: RC5"));
    EXPECT_TRUE(events.has(": Main / " + token.serialNumber + " - GetRandomSeed unsupported"));

    // Counts up to 1 MiB are drawn; one byte more, or a count near 2^32, is
    // refused before any token is asked (nothing drawn, nothing encoded).
    const struct {
        uint32_t count;
        bool drawn;
    } bounds[] = {{1024 * 1024, true}, {1024 * 1024 + 1, false}, {0xFFFFFFFFu, false}};
    for (const auto& row : bounds) {
        auto answer = seed("RSA", &row.count);
        if (row.drawn) {
            ASSERT_EQ(1, answer.first) << row.count;
            EXPECT_EQ(4 * ((row.count + 2) / 3), answer.second.size()) << row.count;
        } else {
            ASSERT_EQ(0, answer.first) << row.count;
            EXPECT_EQ("random byte count too large", answer.second) << row.count;
        }
    }

    // Seeding the token's generator.
    EXPECT_EQ(1, byteAnswer(15, ft::payload(token, std::string("some seed bytes"))));
    EXPECT_TRUE(
        events.waitFor("Random Number Generator successfully initialized. Token: Main / " + token.serialNumber));
}

TEST_F(TokenListener, PinRequestsGoToTheConsole) {
    startConsole();
    const PKCS11::TokenInfo token = main();
    const uint32_t count = 16;
    const std::string text = "Main / " + token.serialNumber;

    console.answer = ft::payload(uint8_t(1), std::string("1234"), true);
    EXPECT_EQ(1, seed("RSA", &count).first);
    EXPECT_EQ(1, console.count(NOTIFY_PIN_REQUEST));
    EXPECT_EQ("Main", console.askedFor);
    EXPECT_EQ(120u, console.askedTimeout);
    EXPECT_TRUE(main().pinSaved);
    EXPECT_TRUE(events.waitFor("Request for user password on token: " + text + ". Request timeout 120 seconds"));
    EXPECT_TRUE(events.waitFor("User password for token saved in DB. Token: " + text));

    // Cancelled, and answers that are not a PIN: that login fails, nothing else.
    const std::string answers[] = {ft::payload(uint8_t(0)), "", ft::payload(uint8_t(1)),
                                   ft::payload(uint8_t(1), std::string("1234"))};
    for (const std::string& answer : answers) {
        ASSERT_EQ(0, bridge.call(6, 3, ft::payload(token)));
        // Forget the saved PIN, so that the next session asks again.
        ASSERT_EQ(1, byteAnswer(2, ft::payload(token, std::string("1234"), false)));
        ASSERT_EQ(0, bridge.call(6, 3, ft::payload(token)));
        console.answer = answer;
        EXPECT_EQ(std::make_pair(uint8_t(0), std::string("no tokens to generate random seed")), seed("RSA", &count));
    }
    EXPECT_TRUE(events.waitFor("Request for password canceled by user. Token: " + text));
    EXPECT_EQ(0, console.count(NOTIFY_PIN_NOT_ANSWERED));

    // Nobody to ask: every client hears of it and the login fails.
    stopConsole();
    EXPECT_EQ(0, seed("RSA", &count).first);
    EXPECT_TRUE(events.waitFor("Can't get password on token: " + text));
}

}  // namespace
