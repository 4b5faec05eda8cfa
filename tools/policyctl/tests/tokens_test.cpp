// The token and provider commands as a child process against the stand-in
// daemon: how a token word is resolved, the list forms with their request
// algorithms, the payloads of logins, PIN changes and provider loads, and
// the daemon's refusals, which end the run with an execution error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmdlink/stream.h"
#include "kt/fake_records_clients.h"
#include "tool_run.h"

namespace {

using namespace polctl_test;
using kt::FakeAnswer;
namespace rec = kt::rec;

const ModuleIdType kTokens = 6;
// These numbers are compared with the command codes in the recorded requests, so they must not be
// renumbered. The underlying type matches the long parameter of payloadsOf.
enum TokenCommand : long {
    ENUM_PROVIDERS = 0,
    ENUM_TOKENS = 1,
    LOGIN = 2,
    LOGOUT = 3,
    CHANGE_PIN = 5,
    PROVIDER_LOAD = 6,
    PROVIDER_UNLOAD = 7,
};
const ModuleIdType kCerts = 8;
const long kRequestKeyInfo = 6;
// Ends a run whose words are missing or do not fit, including a token number or name that is not
// in the list.
const int kSyntax = 255;
// Ends a run whose words were understood but whose action failed, whether the daemon refused it or
// the tool itself did, as for a token that is already logged in.
const int kRefused = 254;

// What a refused command prints: its message, then the front's line.
std::string refused(const std::string& message) { return message + "# Execution error.\n"; }

// The last value has no name in the tool; the token list test uses it both as an algorithm and as
// a hash to show that such entries are left out.
const uint32_t kRsa = 1, kSha1 = 0x20000, kSha256 = 0x40000, kNameless = 0x7777;

// Builds the same record for the same arguments, so a test can call it again to get the payload it
// expects. All tokens share one handle; the label, and the serial derived from it, tell them
// apart. They are logged in by default, which a logout needs.
rec::Token token(const std::string& label, bool loggedIn = true, bool loginRequired = true) {
    rec::Token t;
    t.handle = 9;
    t.label = label;
    t.serial = "SN-" + label;
    t.userLoggedIn = loggedIn;
    t.loginRequired = loginRequired;
    return t;
}

// The payloads of the commands of module 6 the tool sent.
std::vector<std::string> payloadsOf(const kt::FakeDaemon& daemon, long command) {
    std::vector<std::string> out;
    // The module has to be compared too, because command numbers repeat between modules: 6 is a
    // provider load here and the key information request in module 8.
    for (const kt::FakeRequest& r : daemon.requests())
        if (r.module == kTokens && r.command == command) out.push_back(r.payload);
    return out;
}

// Unlike a fixture that starts its daemon in SetUp, this one leaves the start to the test, since
// the token list differs from test to test and the other answers are scripted before the start.
class Tokens : public ::testing::Test {
protected:
    // The daemon's token list; a test scripts what else it needs, then starts.
    void start(const std::vector<rec::Token>& tokens) {
        // The same list is returned whichever provider the request names.
        daemon.script(kTokens, ENUM_TOKENS, {FakeAnswer::reply(rec::list(tokens))});
        ASSERT_TRUE(daemon.start());
    }
    kt::FakeDaemon daemon;
};

// A word that begins with a digit is a position, so 1x means 1 and picks the second token, and 2
// is one past the end of a list of two. Other words must match a whole label once its outer blanks
// are removed: key finds the first token, Ke does not. The twenty-digit number does not fit in 64
// bits and must be refused, not wrapped to a valid position.
TEST_F(Tokens, ATokenWordIsAPositionOrATrimmedLabelIgnoringCase) {
    struct Case {
        const char* word;
        int status;
        const char* output;     // what the output begins with
        const char* loggedOut;  // the label of the token logged out, or null
    } const cases[] = {
        {"key", 0, "Logout OK.\n", "  Key  "},
        {"KEY", 0, "Logout OK.\n", "  Key  "},
        {"1x", 0, "Logout OK.\n", "second"},
        {"0", 0, "Logout OK.\n", "  Key  "},
        {"2", kSyntax, "Bad token number\n", nullptr},
        {"99999999999999999999", kSyntax, "Bad token number\n", nullptr},
        {"zz", kSyntax, "Bad token name: zz\n", nullptr},
        {"Ke", kSyntax, "Bad token name: Ke\n", nullptr},
    };
    daemon.script(kTokens, LOGOUT, {FakeAnswer::reply()});
    start({token("  Key  "), token("second")});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        // Without this the logouts of earlier cases would still be counted, and the second
        // successful case would find two instead of one.
        daemon.clearRecords();
        const kt::CommandResult r = tool({"-logout", "token", c.word});
        EXPECT_EQ(r.status, c.status);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test; a syntax error may print more after its message.
        EXPECT_EQ(r.output.rfind(c.output, 0), 0u) << r.output;
        const std::vector<std::string> logouts = payloadsOf(daemon, LOGOUT);
        if (c.loggedOut == nullptr) {
            EXPECT_TRUE(logouts.empty());
        } else {
            // Stops the test here if nothing was sent, before the first element is used.
            ASSERT_EQ(logouts.size(), 1u);
            // The record goes back as the daemon gave it, with the blanks still in the label;
            // trimming serves the comparison alone.
            EXPECT_EQ(logouts[0], rec::bytes(token(c.loggedOut)));
        }
    }
}

// The empty list is noticed before the token word is judged, so the number 0 and the name x get
// the same message. For the list command an empty result is no error, and its status is 0.
TEST_F(Tokens, NoTokensAtAllIsSaidForEveryTokenCommand) {
    start({});
    for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
             {"-login", "token", "0", "1234"}, {"-logout", "token", "x"}, {"-password", "token", "0", "a", "b"}}) {
        SCOPED_TRACE(joined(words));
        const kt::CommandResult r = tool(words);
        EXPECT_EQ(r.status, kSyntax);
        EXPECT_EQ(r.output.rfind("There are no appropriate tokens.\n", 0), 0u) << r.output;
    }
    const kt::CommandResult r = tool({"-list", "token"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "No tokens installed.\n");
}

TEST_F(Tokens, LoginSendsThePinAndTheSaveFlagAndRefusesNeedlessOrRepeatedLogins) {
    // The byte in the reply is the verdict: 1 means logged in, and 0, used in the next test, means
    // the login failed although the request itself was answered.
    daemon.script(kTokens, LOGIN, {FakeAnswer::reply(rec::fields(uint8_t(1)))});
    // One token for each state the command tells apart: it needs a login, has one already, or does
    // not require one.
    start({token("out", false), token("in", true), token("free", false, false)});
    kt::CommandResult r = tool({"-login", "token", "out", "1234", "SAVE"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "Login OK.\n");
    ASSERT_EQ(payloadsOf(daemon, LOGIN).size(), 1u);
    // The payload is the token's record, then the PIN, then the save flag, which the upper-case
    // SAVE has set.
    EXPECT_EQ(payloadsOf(daemon, LOGIN)[0], rec::bytes(token("out", false)) + rec::fields(std::string("1234"), true));

    r = tool({"-login", "token", "in", "1234"});
    EXPECT_EQ(r.status, kRefused);
    EXPECT_EQ(r.output, refused("Already logged in.\n"));
    r = tool({"-login", "token", "free", "1234"});
    EXPECT_EQ(r.status, kRefused);
    EXPECT_EQ(r.output, refused("Login with password is not required for this token.\n"));
    // Off a terminal a missing PIN word stays a syntax error.
    r = tool({"-login", "token", "out"});
    EXPECT_EQ(r.status, kSyntax);
    EXPECT_EQ(r.output.rfind("Token pin not found.\n", 0), 0u) << r.output;
    // Still the one request from the first run: the needless, repeated and incomplete logins are
    // stopped in the tool and never reach the daemon.
    EXPECT_EQ(payloadsOf(daemon, LOGIN).size(), 1u);
}

TEST_F(Tokens, ARefusedLoginIsAnExecutionError) {
    daemon.script(kTokens, LOGIN, {FakeAnswer::reply(rec::fields(uint8_t(0)))});
    start({token("out", false)});
    const kt::CommandResult r = tool({"-login", "token", "0", "bad"});
    EXPECT_EQ(r.status, kRefused);
    EXPECT_EQ(r.output, refused("Login failed.\n"));
}

TEST_F(Tokens, PinChangeSendsBothFlagsAndReportsARefusal) {
    // The two answers are used in order, so the first change succeeds and the second is refused; a
    // run that sends nothing uses up neither.
    daemon.script(kTokens, CHANGE_PIN,
                  {FakeAnswer::reply(rec::fields(uint8_t(1))), FakeAnswer::reply(rec::fields(uint8_t(0)))});
    start({token("t")});
    kt::CommandResult r = tool({"-password", "token", "0", "a", "b", "save", "admin"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "PIN changed.\n");
    const std::vector<std::string> changes = payloadsOf(daemon, CHANGE_PIN);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0], rec::bytes(token("t")) + rec::fields(std::string("a"), std::string("b"), true, true));

    r = tool({"-password", "token", "0", "a", "b"});
    EXPECT_EQ(r.status, kRefused);
    EXPECT_EQ(r.output, refused("PIN change failed.\n"));
    r = tool({"-password", "token", "0", "a"});
    EXPECT_EQ(r.status, kSyntax);
    EXPECT_EQ(r.output.rfind("New token pin not found.\n", 0), 0u) << r.output;
    r = tool({"-password", "token", "0", "a", "b", "extra"});
    EXPECT_EQ(r.status, kSyntax);
    // Four runs, two requests: the missing new PIN and the unknown extra word are both found
    // before anything is sent.
    EXPECT_EQ(payloadsOf(daemon, CHANGE_PIN).size(), 2u);
}

TEST_F(Tokens, RefusedLogoutAndUnloadAreNotReportedAsDone) {
    rec::Provider provider;
    provider.name = "soft";
    provider.path = "/lib/soft.so";
    daemon.script(kTokens, ENUM_PROVIDERS, {FakeAnswer::reply(rec::list(std::vector<rec::Provider>{provider}))});
    // Here the refusal is the response code itself, not a verdict byte in the body, and it too
    // must end in a failure message.
    daemon.script(kTokens, LOGOUT, {FakeAnswer::withCode(4)});
    daemon.script(kTokens, PROVIDER_UNLOAD, {FakeAnswer::withCode(4)});
    start({token("in", true), token("out", false)});
    kt::CommandResult r = tool({"-logout", "token", "in"});
    EXPECT_EQ(r.status, kRefused);
    EXPECT_EQ(r.output, refused("Logout failed.\n"));
    r = tool({"-logout", "token", "out"});
    EXPECT_EQ(r.status, kRefused);
    EXPECT_EQ(r.output, refused("Already logged out.\n"));
    // The name is matched ignoring case, and the request then carries the full record from the
    // provider list, not the word as typed.
    r = tool({"-remove", "provider", "SOFT"});
    EXPECT_EQ(r.status, kRefused);
    EXPECT_EQ(r.output, refused("Module unloading failed.\n"));
    ASSERT_EQ(payloadsOf(daemon, PROVIDER_UNLOAD).size(), 1u);
    EXPECT_EQ(payloadsOf(daemon, PROVIDER_UNLOAD)[0], rec::bytes(provider));
    // An unknown provider name ends with the refusal status, whereas an unknown token name is a
    // syntax error.
    r = tool({"-remove", "provider", "other"});
    EXPECT_EQ(r.status, kRefused);
    EXPECT_EQ(r.output, refused("Specified module was not found.\n"));
    EXPECT_EQ(payloadsOf(daemon, PROVIDER_UNLOAD).size(), 1u);
}

TEST_F(Tokens, ProvidersAreListedWithTheirTokensAndLoadedByNameAndPath) {
    rec::Provider provider;
    provider.name = "soft";
    provider.path = "/lib/soft.so";
    provider.cryptokiVersion = "2.40";
    provider.libraryVersion = "2.6";
    provider.manufacturer = "Maker";
    provider.description = "Soft token";
    daemon.script(kTokens, ENUM_PROVIDERS, {FakeAnswer::reply(rec::list(std::vector<rec::Provider>{provider}))});
    // Each answer is a verdict byte followed by a provider record; the record is there even when
    // the byte is 0, so success has to be judged by the byte.
    daemon.script(kTokens, PROVIDER_LOAD,
                  {FakeAnswer::reply(rec::fields(uint8_t(1)) + rec::bytes(provider)),
                   FakeAnswer::reply(rec::fields(uint8_t(0)) + rec::bytes(provider))});
    start({token("a"), token("b")});
    kt::CommandResult r = tool({"-list", "provider"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output,
              "Provider\n  Name: soft\n  Path: /lib/soft.so\n  Cryptoki Version: 2.40\n  Library Version: 2.6\n"
              "  Manufacturer: Maker\n  Description: Soft token\n  Tokens: 2\n    Token: a\n    Token: b\n");
    const std::vector<std::string> listed = payloadsOf(daemon, ENUM_TOKENS);
    ASSERT_EQ(listed.size(), 1u);
    // Tokens are asked for per provider, with that provider's record as the payload.
    EXPECT_EQ(listed[0], rec::bytes(provider));

    r = tool({"-add", "provider", "m", "/x/m.so"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "Module loaded.\n");
    // A load request carries the two words of the command; the remaining fields stay at their
    // defaults.
    rec::Provider asked;
    asked.name = "m";
    asked.path = "/x/m.so";
    ASSERT_EQ(payloadsOf(daemon, PROVIDER_LOAD).size(), 1u);
    EXPECT_EQ(payloadsOf(daemon, PROVIDER_LOAD)[0], rec::bytes(asked));
    r = tool({"-add", "provider", "m", "/x/m.so"});
    EXPECT_EQ(r.status, kRefused);
    EXPECT_EQ(r.output, refused("Module loading failed.\n"));
    r = tool({"-add", "provider", "m"});
    EXPECT_EQ(r.status, kSyntax);
    EXPECT_EQ(r.output.rfind("Module file is not specified.\n", 0), 0u) << r.output;
}

TEST_F(Tokens, TheTokenListShowsEveryFieldAndTheNamedRequestAlgorithms) {
    std::string kinds;
    {
        CommandStreamOut out(kinds);
        // The number of entries that follow, to be changed together with them. Each entry is an
        // algorithm, its key lengths and its hash algorithms.
        out << uint32_t(3);
        // An algorithm without a name is dropped as a whole, even though its hash has one.
        out << kNameless << std::vector<uint32_t>{1024} << std::vector<uint32_t>{kSha1};
        // Just the nameless hash in the middle is skipped, giving SHA1, SHA256 with no gap or
        // stray comma.
        out << kRsa << std::vector<uint32_t>{1024, 2048} << std::vector<uint32_t>{kSha1, kNameless, kSha256};
        // No key lengths and no hash with a name: the algorithm's own line is still printed, but
        // neither of the two detail lines.
        out << kRsa << std::vector<uint32_t>{} << std::vector<uint32_t>{kNameless};
    }
    daemon.script(kCerts, kRequestKeyInfo, {FakeAnswer::reply(kinds)});
    rec::Token t = token("tok");
    t.model = "M1";
    t.manufacturer = "Maker";
    t.hardwareVersion = "1.0";
    t.firmwareVersion = "2.0";
    t.pinSaved = true;
    t.cryptoki220 = true;
    start({t});
    const kt::CommandResult r = tool({"-list", "token"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output,
              "Token\n  Id: 0\n  Label: tok\n  Model: M1\n  Manufacturer: Maker\n  Serial Number: SN-tok\n"
              "  Hardware Version: 1.0\n  Firmware Version: 2.0\n  Logged In: Yes, Password saved\n"
              "  Trusted: Yes\n  Login required: Yes\n  RNG: Not initialized\n"
              "  Algorithms: \n    RSA\r\n      Key Length: 1024, 2048\r\n      Hash Algorithms: SHA1, SHA256\r\n"
              "    RSA\r\n\r\n");
}

}  // namespace
