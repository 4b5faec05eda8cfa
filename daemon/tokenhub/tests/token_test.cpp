// Tokens: description, mechanisms, login state and the session pool.
#include <atomic>
#include <thread>

#include "kt/wait.h"
#include "tokenhub_fixture.h"

using namespace tokenhub_test;

namespace {

// These cases drive single Token objects against the fake PKCS#11 module and check what they
// report, which module calls they make and what they log. A case first sets fields of the fake,
// then calls Load, which adds the provider and returns a reference that the case must give back
// with Token::Release. The order matters because description and mechanisms come from what the
// fake answers; to see changed settings, a case frees the providers and loads again. Sessions are
// borrowed from a pool in the token, directly or through TokenSession.
class Tokens : public FakeModuleTest {
protected:
    // Loads the module and returns its one token (a counted reference).
    PKCS11::Token* Load() {
        PKCS11::ProviderInfo info = Prov(FAKE_MODULE_A, "A");
        EXPECT_TRUE(PKCS11::Manager::Instance().AddProvider(info, false));
        std::vector<PKCS11::TokenInfo> tokens;
        PKCS11::Manager::Instance().EnumTokens(tokens, nullptr, 0);
        EXPECT_EQ(tokens.size(), 1u);
        // Null when the module lists no token; the callers ASSERT on it, since a function that
        // returns a value cannot.
        return tokens.empty() ? nullptr : PKCS11::Manager::Instance().FindToken(tokens[0]);
    }
};

TEST_F(Tokens, DescriptionIsTrimmedAndVersionDecidesTrust) {
    struct Case {
        unsigned char minor;
        bool trust;
    } cases[] = {{11, false}, {20, true}};
    for (const Case& c : cases) {
        fake->cryptokiMinor = c.minor;
        fake->label = std::string(32, ' ');
        fake->serial = "1234";
        PKCS11::Token* t = Load();
        ASSERT_NE(t, nullptr);
        // A label of 32 blanks is cut to a single blank, not to nothing.
        EXPECT_EQ(t->info.label, " ");
        EXPECT_EQ(t->info.serialNumber, "1234");
        EXPECT_EQ(t->info.model, "Model");
        EXPECT_TRUE(t->info.loginRequired);
        EXPECT_EQ(t->info.trustCapable, c.trust);
        EXPECT_NE(t->info.tokenId, 0u);
        PKCS11::Token::Release(t);
        std::vector<PKCS11::TokenInfo> trusted;
        PKCS11::Manager::Instance().EnumTrustedTokens(trusted);
        EXPECT_EQ(trusted.size(), c.trust ? 1u : 0u);
        // Drops the token, so the next round reads the fake's new version.
        PKCS11::Manager::Instance().FreeProviders();
    }
}

TEST_F(Tokens, UnreadableTokenIsListedAsUndefined) {
    fake->getTokenInfoResult = CKR_DEVICE_ERROR;
    fake->mechanisms = {{CKM_SHA256, CKF_DIGEST, 0, 0}};
    PKCS11::Token* t = Load();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->info.label, "undefined");
    // A failed C_GetTokenInfo costs only the description: the token stays listed and its
    // mechanisms are still read.
    EXPECT_EQ(t->digestMechanisms.size(), 1u);
    EXPECT_TRUE(log.Has("E0 C_GetTokenInfo 0x30 provider: A (" + std::string(FAKE_MODULE_A) + "), slot id: 1"));
    PKCS11::Token::Release(t);
}

TEST_F(Tokens, MechanismsMapToSystemAlgorithms) {
    fake->mechanisms = {
        {CKM_RSA_PKCS, CKF_SIGN | CKF_VERIFY, 512, 4096},
        {CKM_SHA1_RSA_PKCS, CKF_SIGN, 512, 4096},
        {CKM_SHA256, CKF_DIGEST, 0, 0},
        {CKM_GOSTR3410, CKF_SIGN, 512, 512},
        {0xD4321012, CKF_DIGEST, 0, 0},
        {CKM_RSA_PKCS_KEY_PAIR_GEN, CKF_GENERATE_KEY_PAIR, 512, 4096},
        {0x7, CKF_SIGN, 1, 2},  // not recognised
    };
    PKCS11::Token* t = Load();
    ASSERT_NE(t, nullptr);
    // Seven are offered and the unrecognised one is dropped, with a log line.
    EXPECT_EQ(t->mechanisms.size(), 6u);
    // The flags are printed as bytes from the lowest up: CKF_SIGN is 0x800, which gives 00 08 00
    // 00.
    EXPECT_TRUE(log.Has("I2 Unknown machanism: 7, flags: 00080000, key len: 1, 2, token: Fake / 0042"));
    // An id joins a digest in its upper half with a key algorithm in its lower: 0x40001 is 0x40000
    // with 0x1, and both are offered. 0x20001 fails although the module signs with
    // CKM_SHA1_RSA_PKCS, because no digest 0x20000 is there. 0x200010E is looked up without its
    // top byte 02, as 0x10E.
    struct Case {
        pki_alg_t alg;
        bool supported;
    } cases[] = {
        {0, true},        {0x1, true},      {0x40001, true},
        {0x40000, true},  {0x20001, false},                     // SHA-1 with RSA needs a SHA-1 digest mechanism
        {0x3, false},     {0xA010F, true},  {0x200010E, true},  // the vendor byte is ignored
        {0x50000, false},
    };
    for (const Case& c : cases) EXPECT_EQ(t->IsAlgSupported(c.alg), c.supported) << std::hex << c.alg;
    // The derived GOST R 34.10-2012 entry ends the key-pair list.
    ASSERT_EQ(t->keyPairGenMechanisms.size(), 2u);
    EXPECT_EQ(t->keyPairGenMechanisms.back().alg, 0x10Fu);
    EXPECT_EQ(t->keyPairGenMechanisms.back().mechanism, 0x1201u);
    EXPECT_EQ(t->keyPairGenMechanisms.back().minKeySize, 512u);
    PKCS11::Token::Release(t);

    std::vector<pki_alg_t> digests = {0x40000};
    // Adds to the caller's list without repeating: 0x40000 is already there and the token has it
    // too, so only 0xA0000 is new.
    PKCS11::Manager::Instance().GetDigestMechanisms(digests);
    EXPECT_EQ(digests, (std::vector<pki_alg_t>{0x40000, 0xA0000}));
}

TEST_F(Tokens, OneSessionModuleMakesTheSecondBorrowerWait) {
    fake->maxSessions = 1;
    PKCS11::Token* t = Load();
    ASSERT_NE(t, nullptr);
    const CK_SESSION_HANDLE first = t->AcquireSessionHandle(nullptr);
    ASSERT_NE(first, CK_INVALID_HANDLE);
    // Atomic because the background thread writes it.
    std::atomic<CK_SESSION_HANDLE> second{CK_INVALID_HANDLE};
    {
        kt::BackgroundCall borrower([&] { second = t->AcquireSessionHandle(nullptr); });
        EXPECT_TRUE(borrower.waitsOnLock()) << "served while the only session was out";
        // Returned while the borrower still waits, which lets it finish within this scope; the
        // handle it got is read only afterwards.
        t->ReleaseSessionHandle(first);
    }
    EXPECT_EQ(second, first);
    t->ReleaseSessionHandle(second);
    // Both borrowers are done, yet the session is still open: a returned handle goes back to the
    // pool and is not closed.
    EXPECT_EQ(fake->openSessions, 1u);
    PKCS11::Token::Release(t);
}

TEST_F(Tokens, LoginStates) {
    PKCS11::Token* t = Load();
    ASSERT_NE(t, nullptr);
    t->Logout(nullptr);  // nobody logged in: no C_Logout
    EXPECT_EQ(fake->logoutCalls, 0u);

    ASSERT_TRUE(t->Login(true, secret::String("5678"), false, nullptr));
    // The count must not move on the next login. The refusal, and its code 0xB8, come from
    // Token::Login without a call to C_Login.
    const unsigned loginsBefore = fake->loginCalls;
    EXPECT_FALSE(t->Login(false, secret::String("1234"), false, nullptr));  // refused while the SO is in
    EXPECT_EQ(fake->loginCalls, loginsBefore);
    EXPECT_TRUE(log.Has("LOGINFAIL Fake user 0xB8"));
    t->Logout(nullptr);
    EXPECT_FALSE(t->soLoggedIn);

    EXPECT_FALSE(t->ChangePassword(secret::String("wrong"), secret::String("new"), false, nullptr));
    EXPECT_FALSE(t->info.userLoggedIn);
    // Changing the user's PIN logs the user in with the old one first and leaves the login in
    // place; the wrong PIN above left nobody logged in.
    EXPECT_TRUE(t->ChangePassword(secret::String("1234"), secret::String("4321"), false, nullptr));
    EXPECT_TRUE(t->info.userLoggedIn);
    EXPECT_EQ(fake->userPin, "4321");
    EXPECT_TRUE(t->ChangePassword(secret::String("5678"), secret::String("8765"), true, nullptr));
    EXPECT_FALSE(t->soLoggedIn);  // the SO does not stay logged in
    PKCS11::Token::Release(t);
}

TEST_F(Tokens, InitializeCutsTheLabelAndLogsOut) {
    PKCS11::Token* t = Load();
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(t->Login(false, secret::String("1234"), false, nullptr));
    const std::string label40 = "0123456789012345678901234567890123456789";
    EXPECT_TRUE(t->Initialize(label40, secret::String("5678"), secret::String("9999"), nullptr));
    // C_InitToken takes a label of exactly 32 characters, padded with blanks. Forty are cut to the
    // first 32, and the five of "short" get 27 blanks.
    EXPECT_EQ(fake->lastLabel, label40.substr(0, 32));
    EXPECT_EQ(fake->userPin, "9999");
    // Initialising ends the user's login made above.
    EXPECT_FALSE(t->info.userLoggedIn);
    EXPECT_TRUE(t->Initialize("short", secret::String("5678"), secret::String("1"), nullptr));
    EXPECT_EQ(fake->lastLabel, "short" + std::string(27, ' '));
    EXPECT_FALSE(t->Initialize("x", secret::String("bad"), secret::String("1"), nullptr));
    EXPECT_TRUE(log.Has("E1 Initialize->C_InitToken 0xA0 token: Fake / 0042"));
    PKCS11::Token::Release(t);
}

// The token of an empty slot (SoftHSM2 keeps one, not initialised): no
// session opens on it and no PIN is asked for it, and neither is an error;
// once initialised it is a token like any other. A token that is
// initialised and still refuses a session is reported.
class CountingHandler : public PKCS11::TokenPasswordHandler {
public:
    // Returns false like a user who cancels, so a prompt that should not come is counted but never
    // supplies a PIN.
    bool EnterTokenPassword(const PKCS11::TokenInfo&, bool, secret::String&, bool&) override {
        ++prompts;
        return false;
    }
    void SendTokenLoginResult(const PKCS11::TokenInfo&, bool, bool) override {}
    std::atomic<int> prompts{0};
};

TEST_F(Tokens, AnEmptySlotsTokenIsNoErrorAndAsksForNoPin) {
    CountingHandler handler;
    PKCS11::Manager::Instance().SetTokenPasswordHandler(&handler);
    // CKF_TOKEN_INITIALIZED is left out, which is what marks the token as not initialised.
    fake->tokenFlags = CKF_LOGIN_REQUIRED;
    PKCS11::Token* t = Load();
    ASSERT_NE(t, nullptr);
    EXPECT_FALSE(t->Initialized());
    // OpenLogin is the type that could prompt, as the token requires a login; OpenNoLogin shows
    // that a plain open fails just as quietly.
    for (int type : {PKCS11::TokenSession::OpenNoLogin, PKCS11::TokenSession::OpenLogin}) {
        PKCS11::TokenSession session(t->info, type, nullptr, nullptr);
        EXPECT_FALSE(session.opened) << type;
    }
    EXPECT_EQ(handler.prompts, 0);
    EXPECT_FALSE(log.Has("C_OpenSession")) << "an empty slot is no failure";
    EXPECT_FALSE(log.Has("CKR_TOKEN_NOT_RECOGNIZED"));

    // The same Token object must notice the change, without a reload.
    ASSERT_TRUE(t->Initialize("fresh", secret::String("5678"), secret::String("4321"), nullptr));
    EXPECT_TRUE(t->Initialized());
    {
        PKCS11::TokenSession session(t->info, PKCS11::TokenSession::OpenNoLogin, nullptr, nullptr);
        EXPECT_TRUE(session.opened);
    }
    // Initialised, and the module still refuses: that is reported.
    fake->openSessionResult = CKR_TOKEN_NOT_RECOGNIZED;
    PKCS11::Token::Release(t);
    // The pool may still hold the session opened above and could serve it without asking the
    // module. Freeing and loading again forces a new C_OpenSession, which now fails.
    PKCS11::Manager::Instance().FreeProviders();
    t = Load();
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(t->Initialized());
    EXPECT_EQ(t->AcquireSessionHandle(nullptr), CK_INVALID_HANDLE);
    EXPECT_TRUE(log.Has("E0 C_OpenSession 0xE1 token: Fake / 0042"));
    PKCS11::Token::Release(t);
    // The handler is local to this test and the fixture has no TearDown of its own to clear the
    // pointer.
    PKCS11::Manager::Instance().SetTokenPasswordHandler(nullptr);
}

}  // namespace
