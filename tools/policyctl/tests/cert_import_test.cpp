// -add cert against the stand-in daemon: which items of a parsed file the
// option words select, the token, mode, flag and PIN each import sends, every
// import result's text (the loop going on after a failure) and the daemon's
// parse answers. The PIN prompt during an import: cert_pin_tmux_test.cpp.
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

const ModuleIdType kCerts = 8;
// One parse request carries the whole file; after it, each selected item goes out in an import
// request of its own.
enum CertCommand : long { PARSE_FILE = 2, IMPORT_CERT = 3, IMPORT_CRL = 4 };

// The handle is the same for all tokens, so two tokens in one answer differ only by label and
// serial. That is enough for a payload comparison to show which one was chosen.
rec::Token token(const std::string& label) {
    rec::Token t;
    t.handle = 9;
    t.label = label;
    t.serial = "S-" + label;
    return t;
}

// 'tokens' holds positions in the token list of the same parse answer, not handles: {1} means the
// second token. Mode 2 is what a personal certificate carries.
rec::ImportOption option(const std::string& subject, const std::string& issuer, std::vector<uint32_t> tokens,
                         uint32_t mode = 2, bool ca = false) {
    rec::ImportOption o;
    o.cert.subject = subject;
    o.cert.issuer = issuer;
    o.cert.ca = ca;
    o.mode = mode;
    o.tokens = std::move(tokens);
    return o;
}

rec::Crl crl(const std::string& issuer) {
    rec::Crl c;
    c.issuer = issuer;
    return c;
}

// A parse answer of 8/2: status 0, the tokens, the certificates, the CRLs.
std::string parsed(const std::vector<rec::Token>& tokens, const std::vector<rec::ImportOption>& certs,
                   const std::vector<rec::Crl>& crls) {
    return rec::word(0) + rec::list(tokens) + rec::list(certs) + rec::list(crls);
}

// What one 8/3 sends: the token, the position, the mode, the flag, the PIN.
std::string certImport(const std::string& label, uint32_t index, uint32_t mode, bool exportable,
                       const char* pin = nullptr) {
    // The token travels whole, not as a position. 'index' is the certificate's place among the
    // certificates of the parse answer.
    std::string out = rec::bytes(token(label)) + rec::fields(index, mode, exportable);
    // Without a PIN the request simply ends after the flag; no empty field is sent in its place.
    if (pin != nullptr) out += rec::fields(std::string(pin));
    return out;
}
// CRLs are counted apart from certificates, so in a bundle of one each both have index 0. No mode,
// flag or PIN goes with them.
std::string crlImport(const std::string& label, uint32_t index) {
    return rec::bytes(token(label)) + rec::fields(index);
}

class AddCert : public ::testing::Test {
protected:
    void SetUp() override {
        // The content need not be a real container: the scripted answer decides what was parsed,
        // and the tool only passes the bytes on. The daemon is left stopped because each test
        // first has to choose that answer.
        path = kt::makeTempDir("addcert") + "/bundle.p12";
        kt::writeFile(path, "the file's bytes");
    }
    // The daemon parses the file into `answer` and takes every import.
    void start(const std::string& answer, std::vector<FakeAnswer> certResults = {FakeAnswer::reply(rec::word(0))}) {
        // All three answers are set before the daemon starts, so the tool cannot reach it while
        // one is missing. A test that calls this again stops the daemon first.
        daemon.script(kCerts, PARSE_FILE, {FakeAnswer::reply(answer)});
        daemon.script(kCerts, IMPORT_CERT, std::move(certResults));
        daemon.script(kCerts, IMPORT_CRL, {FakeAnswer::reply(rec::word(0))});
        // A failed assertion here leaves only this helper; the calling test goes on and fails at
        // its own checks.
        ASSERT_TRUE(daemon.start());
    }
    // One certificate (mode 2, may go to the second token) and one CRL, on two tokens.
    void startBundle() {
        // The certificate names token 1 and so goes to 'second' by default, while the CRL has no
        // token list and goes to 'first'. The difference shows whether a token word overrode the
        // default.
        start(parsed({token("first"), token("second")}, {option("CN=Test gw", "CN=Root", {1})}, {crl("CN=Root")}));
    }
    // Payloads of one import command in order of arrival, so comparing the whole list checks
    // number and order as well as content.
    std::vector<std::string> payloads(long command) const {
        std::vector<std::string> out;
        for (const kt::FakeRequest& r : daemon.requests())
            if (r.module == kCerts && r.command == command) out.push_back(r.payload);
        return out;
    }
    // Puts the command and this fixture's file in front, so a case lists only the words it is
    // about.
    std::vector<std::string> addCert(const std::vector<std::string>& options) const {
        std::vector<std::string> words = {"-add", "cert", path};
        words.insert(words.end(), options.begin(), options.end());
        return words;
    }

    kt::FakeDaemon daemon;
    std::string path;
};

TEST_F(AddCert, OptionWordsSelectTheItemsAndShapeEachImport) {
    startBundle();
    const std::string certLine = "Import certificate 'CN=Test gw'\n  to token 'second'...\nCertificate is imported.\n";
    const std::string crlLine = "Import CRL 'CN=Root'\n  to token 'first'...\nCRL is imported.\n";
    const std::string none = "Warning: certificates not found for specified condition.\n";
    // What the certificate sends when no word changes it: second token, position 0, mode 2,
    // exportable.
    const std::string toSecond = certImport("second", 0, 2, true);
    struct Case {
        std::vector<std::string> options;
        std::vector<std::string> certs, crls;  // the 8/3 and 8/4 payloads
        std::string output;
    };
    // A number after 'cert' counts certificates first and then CRLs, so 0 is the certificate and 1
    // the CRL; other text is searched for in names. 'ca' filters certificates only, so the CRL
    // remains, and two 'not' words cancel out. A token may be named in any case or by position,
    // and then replaces the certificate's own choice: 'FIRST' sends it to token 0 although its
    // list is {1}. The PIN goes with the certificate import, while the 'password' value appears in
    // neither import.
    const std::vector<Case> cases = {
        {{}, {toSecond}, {crlImport("first", 0)}, certLine + crlLine},
        {{"cert", "1"}, {}, {crlImport("first", 0)}, crlLine},
        {{"cert", "0"}, {toSecond}, {}, certLine},
        {{"not", "crl"}, {toSecond}, {}, certLine},
        {{"crl"}, {}, {crlImport("first", 0)}, crlLine},
        {{"CA"}, {}, {crlImport("first", 0)}, crlLine},
        {{"not", "not", "ca"}, {}, {crlImport("first", 0)}, crlLine},
        {{"not", "ca", "not", "crl"}, {toSecond}, {}, certLine},
        // "not" before a value option is spent on it: crl stands alone.
        {{"not", "cert", "0", "crl"}, {}, {}, none},
        // Subjects of certificates, issuers of CRLs: the certificate's issuer
        // holds Root too, yet only the CRL is taken.
        {{"cert", "Test"}, {toSecond}, {}, certLine},
        {{"cert", "Root"}, {}, {crlImport("first", 0)}, crlLine},
        {{"cert", "Nobody"}, {}, {}, none},
        {{"selfsigned", "not", "crl"}, {}, {}, none},
        {{"not", "selfsigned", "not", "crl"}, {toSecond}, {}, certLine},
        {{"privkey", "not", "crl"}, {toSecond}, {}, certLine},
        {{"not", "privkey", "not", "crl"}, {}, {}, none},
        // Switched off as personal: mode 0, and the first token of the file's list.
        {{"not", "personal", "not", "crl"},
         {certImport("first", 0, 0, true)},
         {},
         "Import certificate 'CN=Test gw'\n  to token 'first'...\nCertificate is imported.\n"},
        {{"not", "trusted", "not", "exportable", "not", "crl"}, {certImport("second", 0, 2, false)}, {}, certLine},
        {{"t", "FIRST", "pin", "1234", "password", "pw"},
         {certImport("first", 0, 2, true, "1234")},
         {crlImport("first", 0)},
         "Import certificate 'CN=Test gw'\n  to token 'first'...\nCertificate is imported.\n" + crlLine},
        {{"token", "1"},
         {toSecond},
         {crlImport("second", 0)},
         certLine + "Import CRL 'CN=Root'\n  to token 'second'...\nCRL is imported.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(joined(c.options));
        // The daemon keeps running through all cases, so its records are emptied to leave only
        // this run's imports.
        daemon.clearRecords();
        const kt::CommandResult r = tool(addCert(c.options));
        // A selection that matches nothing is a warning, not an error, so the status is 0 in those
        // cases too.
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.output, c.output);
        EXPECT_EQ(payloads(IMPORT_CERT), c.certs);
        EXPECT_EQ(payloads(IMPORT_CRL), c.crls);
    }
}

TEST_F(AddCert, WrongWordsImportNothing) {
    startBundle();
    struct Case {
        std::vector<std::string> words;
        int status;
        std::string output;  // what the output begins with
    };
    // The bundle has two items and two tokens, so 2 is the first number past the end for both.
    // '-1' is read as a number and refused as a bad one, whereas '-list' is treated as if no value
    // had been given. 'pin' and 'password' share one message.
    const std::vector<Case> cases = {
        {{"-add", "cert"}, 255, "File path is not specified.\n"},
        {{"-add", "cert", "-list"}, 255, "File path is not specified.\n"},
        {addCert({"cert", "2"}), 255, "Bad certificate number\n"},
        {addCert({"cert", "-1"}), 255, "Bad certificate number\n"},
        {addCert({"cert"}), 255, "Certificate number not found\n"},
        {addCert({"cert", "-list"}), 255, "Certificate number not found\n"},
        {addCert({"password"}), 255, "Password is not specified.\n"},
        {addCert({"pin"}), 255, "Password is not specified.\n"},
        {addCert({"token"}), 255, "Token index or name is not specified\n"},
        {addCert({"t", "2"}), 255, "Bad token number\n"},
        {addCert({"token", "third"}), 255, "Bad token name: third\n"},
        {addCert({"colour"}), 255, "Bad import option: 'colour'\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(joined(c.words));
        const kt::CommandResult r = tool(c.words);
        EXPECT_EQ(r.status, c.status);
        // Only the beginning is compared, since a syntax error may print more after its first
        // line.
        EXPECT_EQ(r.output.rfind(c.output, 0), 0u) << r.output;
    }
    // No case clears the records, so one check after the loop holds for all of them. Parse
    // requests are not checked, as some of these words can be judged only against the parsed file.
    EXPECT_TRUE(payloads(IMPORT_CERT).empty());
    EXPECT_TRUE(payloads(IMPORT_CRL).empty());
}

TEST_F(AddCert, EachResultPrintsItsTextAndTheLoopGoesOn) {
    struct Result {
        uint32_t code;
        // Codes 17 and 20 print the same text as 2; the others in the table have their own.
        const char* text;
    } const results[] = {
        {0, "Certificate is imported.\n"},
        {1, "Certificate already exists.\n"},
        {2, "Certificate import error.\n"},
        {3, "Can't create certificate object on token.\n"},
        {4, "Can't create private key object on token.\n"},
        {5, "Can't create public key object on token.\n"},
        {6, "Failed to login on token, wrong user password or operation was canceled.\n"},
        {7, "Failed to login on token as SO, wrong SO password or operation was canceled.\n"},
        {8, "Fail to open token session.\n"},
        {9, "Can't import certificate as Personal.\n"},
        {10, "Can't import certificate as Trusted.\n"},
        {11, "Certificate contain unknown critical extension.\n"},
        {12, "Unknown Public Key algorithm.\n"},
        {13, "Unknown Signature algorithm.\n"},
        {14, "Invalid validity time format\n"},
        {15, "Invalid 'valid from' format\n"},
        {16, "Invalid 'valid to' format\n"},
        {17, "Certificate import error.\n"},
        {19, "Not CA certificate imported as Trusted.\n"},
        {20, "Certificate import error.\n"},
    };
    // Filled in step: the certificate at a position, the answer at that position and the expected
    // text belong together, because the daemon gives out a list of answers one per request, in
    // order.
    std::vector<rec::ImportOption> certs;
    std::vector<FakeAnswer> answers;
    std::string expected;
    for (const Result& result : results) {
        // The subject carries the code, for example 'CN=c7' for result 7, so a mismatch in the
        // output shows which result went wrong.
        const std::string subject = "CN=c" + std::to_string(result.code);
        certs.push_back(option(subject, "CN=ca", {0}));
        answers.push_back(FakeAnswer::reply(rec::word(result.code)));
        expected += "Import certificate '" + subject + "'\n  to token 'only'...\n" + result.text;
    }
    start(parsed({token("only")}, certs, {}), answers);
    const kt::CommandResult r = tool(addCert({}));
    // Failed imports do not change the exit status; they are only reported.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, expected);
    // As many requests as certificates: no failure ended the loop early.
    EXPECT_EQ(payloads(IMPORT_CERT).size(), certs.size());

    // CRLs: imported, already there, login failed, any other.
    daemon.stop();
    // The parse answer now holds no certificates, so the certificate answers left from the first
    // half are not asked for.
    daemon.script(
        kCerts, PARSE_FILE,
        {FakeAnswer::reply(parsed({token("only")}, {}, {crl("CN=a"), crl("CN=b"), crl("CN=c"), crl("CN=d")}))});
    // CRL results have their own numbering: 3 is a failed login here, but for a certificate it
    // means that the certificate object could not be created. The answers go to a, b, c and d in
    // this order.
    daemon.script(kCerts, IMPORT_CRL,
                  {FakeAnswer::reply(rec::word(0)), FakeAnswer::reply(rec::word(1)), FakeAnswer::reply(rec::word(3)),
                   FakeAnswer::reply(rec::word(2))});
    ASSERT_TRUE(daemon.start());
    const std::string head = "\n  to token 'only'...\n";
    // One comparison of the whole output also fixes the order of the CRLs and shows that the loop
    // continues past 'already exists' and the failed login.
    EXPECT_EQ(tool(addCert({})).output, "Import CRL 'CN=a'" + head + "CRL is imported.\nImport CRL 'CN=b'" + head +
                                            "CRL already exists.\nImport CRL 'CN=c'" + head +
                                            "Failed to login on token, wrong user password or operation was "
                                            "canceled.\nImport CRL 'CN=d'" +
                                            head + "CRL import error.\n");
}

TEST_F(AddCert, TheDaemonsParseAnswersEndTheCommand) {
    // The same answer, a bare status 2, serves two cases; the text depends on whether the command
    // line gave a password.
    const std::string needsPassword = rec::word(2);
    // A parse answer that would lead to an import, used where the failure must come from the
    // tool's own reading of the file.
    const std::string oneCert = parsed({token("t")}, {option("CN=x", "CN=ca", {0})}, {});
    struct Case {
        const char* name;
        std::string answer;
        std::vector<std::string> words;
        std::string output;
    };
    // The answers come down in steps: a refusing status, then an accepted parse without items or
    // without tokens, then one item that fits no token. The last step needs a bounds check, as {1}
    // with a single token points one past the end.
    const std::vector<Case> cases = {
        {"password wanted", needsPassword, addCert({}), "Password required for file.\n"},
        {"wrong password", needsPassword, addCert({"pass", "pw"}), "Wrong password for file.\n"},
        {"parse error", rec::word(5), addCert({}), "File parse error.\n"},
        {"nothing in it", parsed({token("t")}, {}, {}), addCert({}), "Nothing to import.\n"},
        {"no token", parsed({}, {option("CN=x", "CN=ca", {})}, {}), addCert({}), "There are no appropriate tokens.\n"},
        {"unreadable",
         oneCert,
         {"-add", "cert", "/nonexistent/f.p12"},
         "Can't open file for reading: /nonexistent/f.p12\n"},
        // A personal certificate whose token list is empty, or names a token
        // past the daemon's own list, has nowhere to go.
        {"no token for it", parsed({token("t")}, {option("CN=x", "CN=ca", {})}, {}), addCert({}),
         "There are no appropriate tokens.\n"},
        {"its token past the list", parsed({token("t")}, {option("CN=x", "CN=ca", {1})}, {}), addCert({}),
         "There are no appropriate tokens.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        daemon.stop();
        // Scripts the case's parse answer anew. The import answers are successes, so a wrongly
        // sent import would be accepted and show up in the payload check.
        start(c.answer);
        const kt::CommandResult r = tool(c.words);
        EXPECT_EQ(r.status, 254);
        // Unlike a failed import, these outcomes end the whole command, with status 254 and the
        // closing error line.
        EXPECT_EQ(r.output, c.output + "# Execution error.\n");
        EXPECT_TRUE(payloads(IMPORT_CERT).empty());
    }
    // The password travels with the file's bytes.
    std::string sent;
    // The loop keeps the last match, so the request compared is the final case's. It gave no
    // password, yet the field is sent, unlike the PIN of an import, which is left out.
    for (const kt::FakeRequest& q : daemon.requests())
        if (q.module == kCerts && q.command == PARSE_FILE) sent = q.payload;
    EXPECT_EQ(sent, rec::fields(std::string("the file's bytes"), std::string("")));
}

}  // namespace
