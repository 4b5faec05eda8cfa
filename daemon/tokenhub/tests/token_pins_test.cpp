// Saved PINs in tokens.cfg, logins with them and the shared PIN prompt.
#include <sys/stat.h>
#include <unistd.h>

#include <string.h>

#include <condition_variable>
#include <thread>

#include "hexcodec.h"
#include "kt/wait.h"
#include "tokenhub_fixture.h"
#include "tokenhub_internal.h"

using namespace tokenhub_test;

namespace {

// These cases save, read back and erase token PINs through the one process-wide Manager and check
// the result in tokens.cfg, the log and the token state. The fixture only writes the provider
// list; a case that needs a token calls LoadProviders itself, so it can first put its own
// tokens.cfg or link in place. PINs enter either directly through TokenLogin and
// TokenChangePassword or through a registered password handler, and are read back with
// TokenPasswordFindInDB or from the file. Handlers live on the stack of a case, so TearDown clears
// the Manager's pointer before the base class cleans up.
class Pins : public FakeModuleTest {
protected:
    void SetUp() override {
        FakeModuleTest::SetUp();
        WriteProviders({{"A", FAKE_MODULE_A}});
    }
    // GivenPinNeverPrompts leaves its handler registered, and a failed ASSERT can end a case
    // before its own reset, so the pointer is cleared here for every case.
    void TearDown() override {
        PKCS11::Manager::Instance().SetTokenPasswordHandler(nullptr);
        FakeModuleTest::TearDown();
    }
    // Enumerates afresh on every call, so the result is a snapshot of the login state at that
    // moment. The size check is an EXPECT because ASSERT cannot return from a function with a
    // value; with no token the caller gets a default TokenInfo.
    PKCS11::TokenInfo Token() {
        std::vector<PKCS11::TokenInfo> tokens;
        PKCS11::Manager::Instance().EnumTokens(tokens, nullptr, 0);
        EXPECT_EQ(tokens.size(), 1u);
        return tokens.empty() ? PKCS11::TokenInfo() : tokens[0];
    }
    std::string TokensFile() { return kt::readFile(EtcDir() + "tokens.cfg"); }
    // Counts log lines, not occurrences: a line holding the text twice adds one.
    size_t Count(const std::string& part) {
        size_t n = 0;
        for (const std::string& l : log.Lines()) n += l.find(part) != std::string::npos;
        return n;
    }
};

TEST_F(Pins, SavedPinIsMaskedPrivateAndLogsInAtStart) {
    PKCS11::Manager& m = PKCS11::Manager::Instance();
    m.LoadProviders();
    // After the token come the officer flag, the PIN and the save flag; here a user logs in and
    // asks for the PIN to be kept.
    ASSERT_TRUE(m.TokenLogin(Token(), false, secret::String("1234"), true, nullptr));
    const std::string file = TokensFile();
    // The whole file is compared, so key order and the blank line that closes a record are part of
    // the format.
    EXPECT_EQ(file, "[TOKEN]\nname=Fake\nmanufacturer=Fake Maker\nmodel=Model\nserial=0042\nPIN=" +
                        PKCS11::MaskPin("1234") + "\n\n");
    EXPECT_EQ(file.find("1234"), std::string::npos);
    struct stat st;
    ASSERT_EQ(stat((EtcDir() + "tokens.cfg").c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: only the owner may read or
    // write.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The same PIN again changes nothing.
    m.TokenLogout(Token(), nullptr);
    ASSERT_TRUE(m.TokenLogin(Token(), false, secret::String("1234"), true, nullptr));
    // The log is not cleared between the two logins, so one PINSAVE line covers both. The logout
    // before the second matters, since a login on a token already logged in does not store its
    // PIN.
    EXPECT_EQ(Count("PINSAVE"), 1u);

    std::vector<PKCS11::TokenInfo> tokens = {Token()};
    // The saved mark is set in the caller's list only. A new enumeration, as in the last check,
    // comes back without it.
    m.GetTokensPasswordSaved(tokens);
    EXPECT_TRUE(tokens[0].pinSaved);
    EXPECT_FALSE(Token().pinSaved);

    // A fresh start logs the token in with the saved PIN.
    m.FreeProviders();
    m.LoadProviders();
    // No PIN is passed and no handler is registered, so the PIN can come only from tokens.cfg.
    m.LoginSavedTokens(nullptr);
    EXPECT_TRUE(Token().userLoggedIn);
    EXPECT_TRUE(log.Has("LOGIN Fake saved"));
}

// A link planted at the backup name must not carry the saved PINs elsewhere.
TEST_F(Pins, ALinkAtTheBackupNameIsNotWrittenThrough) {
    const std::string victim = EtcDir() + "elsewhere";
    kt::writeFile(victim, "keep");
    ASSERT_EQ(symlink(victim.c_str(), (EtcDir() + "tokens.cfg.bak").c_str()), 0);
    PKCS11::Manager& m = PKCS11::Manager::Instance();
    m.LoadProviders();
    ASSERT_TRUE(m.TokenLogin(Token(), false, secret::String("1234"), true, nullptr));
    EXPECT_EQ(kt::readFile(victim), "keep");
    // The save itself must still succeed with the link in the way; an untouched victim alone would
    // also fit a save that was given up.
    EXPECT_NE(TokensFile().find("PIN=" + PKCS11::MaskPin("1234")), std::string::npos);
    struct stat st;
    // lstat looks at the name itself and not at a link's target, so its failure means that neither
    // a file nor a link remains there.
    EXPECT_NE(lstat((EtcDir() + "tokens.cfg.bak").c_str(), &st), 0) << "the backup name is left behind";
}

TEST_F(Pins, MaskIsASetting) {
    // The mask in force, read back through a PIN of 32 zero bytes, is put
    // back at the end: later cases expect the built-in one.
    const std::string zeros = PKCS11::MaskPin(std::string(32, '\0'));
    // Each of the 32 bytes becomes two hex digits, 64 in all, between a leading and a trailing XX.
    // The copy below relies on this length to fill its 32 bytes.
    ASSERT_EQ(zeros.size(), 2u + 64u + 2u);
    std::string bytes;
    ASSERT_TRUE(hexcodec::decode(zeros.substr(2, 64), bytes));
    uint8_t saved[32];
    memcpy(saved, bytes.data(), sizeof saved);
    // A destructor puts the mask back even when an ASSERT leaves the test early. It holds a
    // reference, so the saved bytes must be declared before it and outlive it.
    struct Restore {
        const uint8_t (&mask)[32];
        ~Restore() { PKCS11::Manager::SetPinMask(mask); }
    } restore{saved};

    uint8_t mask[32] = {};
    PKCS11::Manager::SetPinMask(mask);
    EXPECT_EQ(PKCS11::MaskPin("AB"), "XX4142XX");  // a zero mask leaves the bytes as they are
}

TEST_F(Pins, FileRecordsAreReadLiterallyWhenNotMasked) {
    // A value that does not decode is kept as the PIN just as written, apart from surrounding
    // quotes, and is noted in the log. XXXX has no digits between its marks and so counts as a
    // decoded PIN of length zero.
    struct Case {
        std::string written;
        std::string pin;
        bool decrypted;
    } cases[] = {
        {PKCS11::MaskPin("1234"), "1234", true},
        {"XXXX", "", true},
        {"XX4a42XX", "XX4a42XX", false},  // lower-case digits are no mask
        {"\"plain\"", "plain", false},
        {"XX414XX", "XX414XX", false},  // odd length
        {"plain", "plain", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written);
        kt::writeFile(EtcDir() + "tokens.cfg",
                      "[TOKEN]\nname=L\nmanufacturer=M\nmodel=D\nserial=S\nPIN=" + c.written + "\n");
        // Without this, the "not decrypted" line of the third case would satisfy the log check of
        // the cases after it.
        log.Clear();
        std::vector<PKCS11::TokenPassword> list;
        PKCS11::LoadTokensPasswordsCfg(list, log);
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].pin, c.pin);
        EXPECT_EQ(list[0].token.label, "L");
        EXPECT_EQ(log.Has("password for token: L - not decrypted"), !c.decrypted);
    }
}

TEST_F(Pins, MalformedRecordsStopTheReading) {
    // The first text has nothing after PIN=, the second swaps model and manufacturer: keys are
    // accepted in one order only.
    const char* bad[] = {
        "[TOKEN]\nname=L\nmanufacturer=M\nmodel=D\nserial=S\nPIN=\n",
        "[TOKEN]\nname=L\nmodel=D\nmanufacturer=M\nserial=S\nPIN=XXXX\n",
    };
    const std::string good = "[TOKEN]\nname=G\nmanufacturer=M\nmodel=D\nserial=S\nPIN=XXXX\n\n";
    for (const char* text : bad) {
        kt::writeFile(EtcDir() + "tokens.cfg", good + text);
        log.Clear();
        std::vector<PKCS11::TokenPassword> list;
        PKCS11::LoadTokensPasswordsCfg(list, log);
        // The good record in front is kept and the broken one adds nothing, so an error does not
        // discard what was already read.
        EXPECT_EQ(list.size(), 1u);
        EXPECT_TRUE(log.Has("E0 LoadTokensPasswordsCfg 0x6 " + EtcDir() + "tokens.cfg parse error: ReadStringParam"));
    }
}

TEST_F(Pins, StoreKeepsOneRecordPerToken) {
    const std::string rec = "[TOKEN]\nname=Fake\nmanufacturer=Fake Maker\nmodel=Model\nserial=0042\nPIN=";
    // Two records for the same token with different PINs. One save must replace both, and the
    // rewritten file gains the closing blank line that this input lacks.
    kt::writeFile(EtcDir() + "tokens.cfg", rec + PKCS11::MaskPin("1") + "\n" + rec + PKCS11::MaskPin("2") + "\n");
    PKCS11::Manager& m = PKCS11::Manager::Instance();
    m.LoadProviders();
    ASSERT_TRUE(m.TokenLogin(Token(), false, secret::String("1234"), true, nullptr));
    EXPECT_EQ(TokensFile(), rec + PKCS11::MaskPin("1234") + "\n\n");
}

TEST_F(Pins, LoginOutcomesAndTheStore) {
    PKCS11::Manager& m = PKCS11::Manager::Instance();
    m.LoadProviders();
    // The security officer's PIN is never stored.
    ASSERT_TRUE(m.TokenLogin(Token(), true, secret::String("5678"), true, nullptr));
    EXPECT_FALSE(kt::fileExists(EtcDir() + "tokens.cfg")) << kt::readFile(EtcDir() + "tokens.cfg");
    // The officer has to leave first, as a user login is refused while the officer is logged in.
    m.TokenLogout(Token(), nullptr);

    ASSERT_TRUE(m.TokenLogin(Token(), false, secret::String("1234"), true, nullptr));
    // Already logged in: true, but an unverified PIN is not stored over the good one.
    EXPECT_TRUE(m.TokenLogin(Token(), false, secret::String("other"), true, nullptr));
    secret::String saved;
    ASSERT_TRUE(PKCS11::TokenPasswordFindInDB(Token(), &saved));
    EXPECT_EQ(saved.view(), "1234");

    m.TokenLogout(Token(), nullptr);
    EXPECT_FALSE(m.TokenLogin(Token(), false, secret::String("wrong"), true, nullptr));  // a refused PIN erases
    EXPECT_FALSE(PKCS11::TokenPasswordFindInDB(Token(), nullptr));
    EXPECT_TRUE(log.Has("LOGINFAIL Fake user 0xA0"));

    // Saved again because the refused login erased the record; otherwise the last check would hold
    // with nothing to erase.
    ASSERT_TRUE(m.TokenLogin(Token(), false, secret::String("1234"), true, nullptr));
    // The copy is taken while the token can still be enumerated; after FreeProviders, Token()
    // would find none. Records in tokens.cfg have no id field, so a zero id takes nothing from
    // what the file knows of the token.
    PKCS11::TokenInfo gone = Token();
    gone.tokenId = 0;
    m.FreeProviders();
    EXPECT_FALSE(m.TokenLogin(gone, false, secret::String("1234"), true, nullptr));  // absent token: erased too
    EXPECT_FALSE(PKCS11::TokenPasswordFindInDB(gone, nullptr));
}

// Answers a prompt only when the test lets it, and counts prompts.
class GatedHandler : public PKCS11::TokenPasswordHandler {
public:
    // Waiting releases the mutex, which lets the test see the prompt and call Open. If Open never
    // comes, the wait ends at the deadline and the prompt is answered anyway, so a failing test
    // does not hang. The PIN and the save flag are filled in even on cancel; the return value
    // alone tells the two apart.
    bool EnterTokenPassword(const PKCS11::TokenInfo&, bool, secret::String& pin, bool& save) override {
        std::unique_lock<std::mutex> lock(mutex);
        ++prompts;
        cond.notify_all();
        cond.wait_for(lock, kt::kWaitDeadline, [&] { return open; });
        pin = answer;
        save = true;
        return !cancel;
    }
    void SendTokenLoginResult(const PKCS11::TokenInfo&, bool, bool ok) override {
        std::lock_guard<std::mutex> lock(mutex);
        results.push_back(ok);
    }
    // The prompt count never goes down, so a prompt that came before this call is seen at once.
    // False means the deadline passed.
    bool WaitForPrompt() {
        std::unique_lock<std::mutex> lock(mutex);
        return cond.wait_for(lock, kt::kWaitDeadline, [&] { return prompts > 0; });
    }
    // The gate stays open: later prompts on the same handler are answered without a wait.
    void Open() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        cond.notify_all();
    }

    // Guards prompts, open and results while request threads run; cancel is set before they start.
    std::mutex mutex;
    std::condition_variable cond;
    int prompts = 0;
    bool open = false;
    bool cancel = false;
    std::string answer = "1234";
    std::vector<bool> results;
};

TEST_F(Pins, ConcurrentRequestsShareOnePrompt) {
    // The cancelled round must come first. The other round leaves a saved PIN in tokens.cfg, and
    // the check that a cancelled prompt stores nothing would then find it.
    for (bool cancel : {true, false}) {
        SCOPED_TRACE(cancel);
        PKCS11::Manager& m = PKCS11::Manager::Instance();
        m.LoadProviders();
        GatedHandler handler;
        handler.cancel = cancel;
        m.SetTokenPasswordHandler(&handler);
        PKCS11::Token* token = m.FindToken(Token());
        ASSERT_NE(token, nullptr);
        bool first = !cancel, second = !cancel;
        std::thread t1([&] { first = m.RequestTokenPasswordAndLogin(token, false, nullptr, log); });
        // The first request must be holding the prompt before the second starts.
        EXPECT_TRUE(handler.WaitForPrompt());
        std::thread t2([&] { second = m.RequestTokenPasswordAndLogin(token, false, nullptr, log); });
        // The second request registers itself before the prompt is answered.
        EXPECT_TRUE(kt::eventually([&] {
            // The request threads change the count, so it is read under the token's lock. If the
            // gate opened before it reached 2, the second request might arrive after the login and
            // never share the prompt.
            basekit::ObjectLevelLockable::Lock guard(token->mutex);
            return token->pendingCount[0] == 2;
        }));
        handler.Open();
        t1.join();
        t2.join();
        // Both threads are joined, so the handler's fields can be read without its mutex.
        EXPECT_EQ(handler.prompts, 1);
        EXPECT_EQ(first, !cancel);
        EXPECT_EQ(second, !cancel);
        // Two requests, one login result: it is reported once for the shared prompt, and not at
        // all after a cancel.
        EXPECT_EQ(handler.results, cancel ? std::vector<bool>{} : std::vector<bool>{true});
        EXPECT_EQ(PKCS11::TokenPasswordFindInDB(Token(), nullptr), !cancel);
        EXPECT_EQ(token->pendingCount[0], 0u);
        PKCS11::Token::Release(token);
        m.SetTokenPasswordHandler(nullptr);
        m.FreeProviders();
    }
}

TEST_F(Pins, GivenPinNeverPrompts) {
    PKCS11::Manager& m = PKCS11::Manager::Instance();
    m.LoadProviders();
    GatedHandler handler;
    m.SetTokenPasswordHandler(&handler);
    PKCS11::Token* token = m.FindToken(Token());
    ASSERT_NE(token, nullptr);
    const secret::String wrong("wrong");
    // A refused PIN ends the request with false and does not fall back to the handler, whose
    // closed gate would hold a prompt until the deadline.
    EXPECT_FALSE(m.RequestTokenPasswordAndLogin(token, false, &wrong, log));
    const secret::String right("1234");
    EXPECT_TRUE(m.RequestTokenPasswordAndLogin(token, false, &right, log));
    EXPECT_EQ(handler.prompts, 0);
    EXPECT_FALSE(kt::fileExists(EtcDir() + "tokens.cfg"));
    PKCS11::Token::Release(token);
}

TEST_F(Pins, PinChangesUpdateOnlyTheUsersSavedPin) {
    PKCS11::Manager& m = PKCS11::Manager::Instance();
    m.LoadProviders();
    // The callback lambda captures nothing and can reach the list only because it is static. Being
    // static it also outlives one run, hence the clear.
    static std::vector<std::string> logins;
    logins.clear();
    PKCS11::Callbacks.OnTokenLogin = [](const PKCS11::TokenInfo& t, bool so) {
        logins.push_back(t.label + (so ? " so" : " user"));
    };
    ASSERT_TRUE(m.TokenLogin(Token(), false, secret::String("1234"), true, nullptr));
    EXPECT_EQ(logins, std::vector<std::string>{"Fake user"});
    for (bool save : {true, false}) {
        // Old and new officer PIN are equal, so both rounds and the refused change further down
        // can use 5678. The save flag must not matter for the officer: the user's 1234 stays
        // stored.
        ASSERT_TRUE(
            m.TokenChangePassword(Token(), secret::String("5678"), secret::String("5678"), save, true, nullptr));
        secret::String saved;
        ASSERT_TRUE(PKCS11::TokenPasswordFindInDB(Token(), &saved));
        EXPECT_EQ(saved.view(), "1234");
    }
    ASSERT_TRUE(m.TokenChangePassword(Token(), secret::String("1234"), secret::String("2468"), true, false, nullptr));
    secret::String saved;
    ASSERT_TRUE(PKCS11::TokenPasswordFindInDB(Token(), &saved));
    EXPECT_EQ(saved.view(), "2468");

    // A refused officer's change does not leave the officer logged in.
    fake->setPinResult = CKR_PIN_INVALID;
    EXPECT_FALSE(m.TokenChangePassword(Token(), secret::String("5678"), secret::String("x"), false, true, nullptr));
    PKCS11::Token* token = m.FindToken(Token());
    EXPECT_FALSE(token->soLoggedIn);
    PKCS11::Token::Release(token);
    EXPECT_TRUE(log.Has("E1 ChangePassword->C_SetPIN 0xA1 token: Fake / 0042"));
    // Callbacks is global; left set, it would also run on logins in later tests.
    PKCS11::Callbacks.OnTokenLogin = nullptr;
}

}  // namespace
