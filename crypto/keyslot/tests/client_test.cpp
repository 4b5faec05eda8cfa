// The module under real clients: OpenSC's pkcs11-tool in a process of its own
// over the same CSP world, and the token manager, which loads the module from
// pkcs11_providers.cfg, follows a card insertion, logs in with a saved PIN
// and signs through a token session.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "hexcodec.h"
#include "keyslot_fixture.h"
#include "pkcs11session.h"
#include "prodinfo.h"
#include "tokenhub.h"

using kstest::MakeContainer;

namespace {

std::string ToHex(const std::string& b) { return hexcodec::encode(b, hexcodec::Case::Lower); }

class Clients : public ::testing::Test {
protected:
    void SetUp() override {
        csptestbed::Reset();
        etc = systemEtcDir();
        ASSERT_NE(etc.compare(0, 5, "/etc/"), 0) << "no private product root";
        kt::shell("rm -rf '" + etc + "' && mkdir -p '" + etc + "'");
        kt::writeFile(etc + "pkcs11.cfg", "[CryptoPro]\ndelayed=0\nenum_slots_on_init=1\ndebug=0\nread_removable=1\n");
    }
    void TearDown() override { csptestbed::Reset(); }
    std::string etc;
};

// ---- pkcs11-tool ----

class PkcsTool : public Clients {
protected:
    void SetUp() override {
        KT_REQUIRE_PROGRAM("pkcs11-tool");
        Clients::SetUp();
        id = MakeContainer("alpha", PROV_GOST_2012_256, "1111");
    }
    kt::CommandResult Tool(std::vector<std::string> args) {
        args.insert(args.begin(), {"pkcs11-tool", "--module", KEYSLOT_MODULE});
        // In sanitizer builds the tool, which is not instrumented, takes the
        // sanitizer's runtime first, and the library directory by path.
        std::vector<std::string> env;
        if (std::string(KEYSLOT_HOST_RUNTIME) != "")
            env = {"LD_PRELOAD=" KEYSLOT_HOST_RUNTIME, std::string("LD_LIBRARY_PATH=") + KEYSLOT_HOST_LIBRARY_DIR,
                   "ASAN_OPTIONS=detect_leaks=0"};
        return kt::runWithEnv(env, args);
    }
    std::string id;
};

TEST_F(PkcsTool, ListsSlotsMechanismsAndObjects) {
    kt::CommandResult r = Tool({"-L"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("token label        : HDIMAGE keygen"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("token label        : HDIMAGE\\alpha"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("token manufacturer : DUNRO-PLUS"), std::string::npos);
    r = Tool({"-M", "--token-label", "HDIMAGE\\alpha"});
    ASSERT_EQ(r.status, 0) << r.output;
    const std::vector<std::string> mechanisms = {"GOSTR3411, digest",
                                                 "GOSTR3411-12-256, digest",
                                                 "GOSTR3411-12-512, digest",
                                                 "GOSTR3410, sign, verify",
                                                 "GOSTR3410_512, sign, verify",
                                                 "GOSTR3410-KEY-PAIR-GEN, generate_key_pair",
                                                 "GOSTR3410-512-KEY-PAIR-GEN, generate_key_pair"};
    size_t lines = 0;
    for (size_t at = r.output.find("\n  "); at != std::string::npos; at = r.output.find("\n  ", at + 1)) ++lines;
    EXPECT_EQ(lines, mechanisms.size()) << r.output;
    for (const std::string& m : mechanisms) EXPECT_NE(r.output.find("  " + m + "\n"), std::string::npos) << m;
    // Without login the public key only; with the PIN the private key too,
    // both named by the container.
    r = Tool({"-O", "--token-label", "HDIMAGE\\alpha"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("Public Key Object; GOSTR3410"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("Private Key Object"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("ID:         " + ToHex(id)), std::string::npos) << r.output;
    r = Tool({"-O", "--token-label", "HDIMAGE\\alpha", "--login", "--pin", "1111"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("Private Key Object; GOSTR3410"), std::string::npos) << r.output;
    r = Tool({"-O", "--token-label", "HDIMAGE\\alpha", "--login", "--pin", "2222"});
    EXPECT_NE(r.status, 0);
}

TEST_F(PkcsTool, SignsAndVerifies) {
    const std::string dir = kt::makeTempDir("tool");
    const std::string hash(32, '\x5a'), other(32, '\x5b');
    kt::writeFile(dir + "/hash", hash);
    kt::writeFile(dir + "/other", other);
    const std::vector<std::string> key = {"--token-label", "HDIMAGE\\alpha", "--login", "--pin", "1111", "-m",
                                          "GOSTR3410",     "--id",           ToHex(id)};
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = key;
        args.insert(args.end(), extra.begin(), extra.end());
        return Tool(args);
    };
    kt::CommandResult r = with({"--sign", "-i", dir + "/hash", "-o", dir + "/sig"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(kt::readFile(dir + "/sig").size(), 64u);
    r = with({"--verify", "-i", dir + "/hash", "--signature-file", dir + "/sig"});
    EXPECT_NE(r.output.find("Signature is valid"), std::string::npos) << r.output;
    r = with({"--verify", "-i", dir + "/other", "--signature-file", dir + "/sig"});
    EXPECT_NE(r.output.find("Invalid signature"), std::string::npos) << r.output;
}

TEST_F(PkcsTool, GeneratesKeyPairsOnTheKeyGenerationToken) {
    const struct {
        const char* type;
        const char* object;
    } rows[] = {
        {"GOSTR3410:A", "Public Key Object; GOSTR3410\n"},
        {"GOSTR3410-2012-256:A", "Public Key Object; GOSTR3410-2012-256\n"},
        {"GOSTR3410-2012-512:A", "Public Key Object; GOSTR3410-2012-512\n"},
    };
    size_t tokens = 2;
    for (const auto& row : rows) {
        kt::CommandResult r =
            Tool({"--token-label", "HDIMAGE keygen", "--keypairgen", "--key-type", row.type, "--id", "0102"});
        ASSERT_EQ(r.status, 0) << row.type << r.output;
        EXPECT_NE(r.output.find("Key pair generated:"), std::string::npos);
        EXPECT_NE(r.output.find(row.object), std::string::npos) << r.output;
        // The next host finds the new container as a token of its own.
        r = Tool({"-L"});
        size_t count = 0;
        for (size_t at = r.output.find("token label"); at != std::string::npos;
             at = r.output.find("token label", at + 1))
            ++count;
        EXPECT_EQ(count, ++tokens) << r.output;
    }
}

// ---- The token manager ----

class TokenManager : public Clients {
protected:
    void SetUp() override {
        Clients::SetUp();
        kt::writeFile(etc + "pkcs11_providers.cfg",
                      std::string("[PROVIDER]\nname=keyslot\npath=") + KEYSLOT_MODULE + "\n\n");
        ASSERT_TRUE(csptestbed::AddReader("Card Reader 1"));
        PKCS11::Manager::SetDefaultLogger(&logger);
        // The module's event thread blocks and never stops early: no need to
        // wait for the start-up handshake's two seconds.
        PKCS11::Provider::SetSlotEventTimings(0, 5);
    }
    void TearDown() override {
        PKCS11::Manager::Instance().FreeProviders();
        PKCS11::Provider::SetSlotEventTimings(2, 5);
        PKCS11::Manager::SetDefaultLogger(nullptr);
        Clients::TearDown();
    }
    static std::vector<PKCS11::TokenInfo> Tokens() {
        std::vector<PKCS11::TokenInfo> tokens;
        PKCS11::Manager::Instance().EnumTokens(tokens, nullptr, 0);
        return tokens;
    }
    static bool Find(const std::string& label, PKCS11::TokenInfo* out = nullptr) {
        for (const PKCS11::TokenInfo& t : Tokens()) {
            if (t.label != label) continue;
            if (out != nullptr) *out = t;
            return true;
        }
        return false;
    }

    PKCS11::DefaultLogger logger;
};

TEST_F(TokenManager, FollowsACardLogsInWithTheSavedPinAndSigns) {
    // The card is written before the module is there, so that it goes in
    // with its container at once.
    ASSERT_TRUE(csptestbed::InsertMedium("Card Reader 1", "c0ffee"));
    const std::string id = MakeContainer("signer", PROV_GOST_2012_256, "4321", "Card Reader 1");
    csptestbed::RemoveMedium("Card Reader 1");
    PKCS11::Manager& m = PKCS11::Manager::Instance();
    m.LoadProviders();
    ASSERT_TRUE(Find("HDIMAGE keygen"));
    EXPECT_FALSE(Find("card_c0ffee\\signer"));
    // The card goes in; the module's poller reports it.
    ASSERT_TRUE(csptestbed::InsertMedium("Card Reader 1", "c0ffee"));
    m.ReloadTokensContent(PKCS11::Manager::ReloadWait);
    // Taken as the poll first shows it: a second slot event for the same card
    // takes it out and puts it back, so a second look may fall in between.
    PKCS11::TokenInfo card;
    ASSERT_TRUE(kt::eventually([&] { return Find("card_c0ffee\\signer", &card); }));
    EXPECT_EQ(card.serialNumber, "c0ffee");
    EXPECT_EQ(card.manufacturerID, "DUNRO-PLUS");
    // Logged in once with the PIN saved; a fresh start logs in with it.
    EXPECT_FALSE(m.TokenLogin(card, false, secret::String("0000"), true, nullptr));
    // The poller's event of the insertion may still take the token out and
    // back in (a login in that gap finds no token): logged in once it holds.
    ASSERT_TRUE(kt::eventually([&] {
        return Find("card_c0ffee\\signer", &card) && m.TokenLogin(card, false, secret::String("4321"), true, nullptr);
    }));
    EXPECT_NE(kt::readFile(etc + "tokens.cfg").find("serial=c0ffee"), std::string::npos);
    m.FreeProviders();
    m.LoadProviders();
    ASSERT_TRUE(kt::eventually([&] { return Find("card_c0ffee\\signer"); }));
    m.LoginSavedTokens(nullptr);
    // Logged in with the saved PIN, by this call or by the insertion event's.
    ASSERT_TRUE(kt::eventually([&] { return Find("card_c0ffee\\signer", &card) && card.userLoggedIn; }));
    // A signature through a token session, checked by the session's verification.
    PKCS11::TokenSession session(card, PKCS11::TokenSession::OpenLogin, nullptr, nullptr);
    ASSERT_TRUE(session.opened);
    std::vector<PKCS11::CertObject> objects;
    session.EnumCertificates(objects);
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0].id, id);
    EXPECT_EQ(objects[0].category, 333u);  // a key pair without a certificate
    const std::string hash(32, '\x11');
    std::string signature;
    ASSERT_TRUE(session.Sign(0, id, hash, signature));
    EXPECT_EQ(signature.size(), 64u);
    std::string publicKey;
    ASSERT_TRUE(session.GetRawPubKeyObjectData(0, id, publicKey));
    EXPECT_TRUE(session.Verify(0, publicKey, hash, signature));
    std::string flipped = signature;
    flipped[5] ^= 1;
    EXPECT_FALSE(session.Verify(0, publicKey, hash, flipped));
    // The card goes out: its token goes from the list.
    csptestbed::RemoveMedium("Card Reader 1");
    m.ReloadTokensContent(PKCS11::Manager::ReloadWait);
    EXPECT_TRUE(kt::eventually([&] { return !Find("card_c0ffee\\signer"); }));
}

}  // namespace
