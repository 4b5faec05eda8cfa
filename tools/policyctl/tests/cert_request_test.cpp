// -add request against the stand-in daemon: the request record the words
// make (key usage OIDs, alternative names, the exportable flag), the words it
// refuses with the token's algorithm list after the key words, and the
// daemon's results.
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
const long kEnumTokens = 1;
const ModuleIdType kCerts = 8;
enum CertCommand : long { KEY_INFO = 6, MAKE_REQUEST = 7 };
// Used on both sides: keyInfo() lists them as what the device can do, and request() expects them
// in the record the tool sends.
const uint32_t kRsa = 1, kSha1 = 0x20000, kSha256 = 0x40000;
// The daemon's reply carries this text and the tool has to print it unchanged, the final newline
// included.
const char* const kRequestText = "-----BEGIN CERTIFICATE REQUEST-----\nMIIB\n-----END CERTIFICATE REQUEST-----\n";

// The handle is the same for each label, so "a" and "gw" differ in the label bytes alone. That is
// what tells a request sent for the wrong token from a right one.
rec::Token token(const std::string& label) {
    rec::Token t;
    t.handle = 2;
    t.label = label;
    return t;
}

// RSA with 1024 and 2048 bits over SHA1 and SHA256, and a nameless kind.
std::string keyInfo() {
    // The nameless kind has an algorithm number the tool has no name for. kAlgList holds no trace
    // of it, so the listing has to pass over it without a blank or numbered row.
    rec::RequestKeyKind rsa, nameless;
    rsa.keyAlg = kRsa;
    rsa.keyBits = {1024, 2048};
    rsa.hashAlgs = {kSha1, kSha256};
    nameless.keyAlg = 0x7777;
    nameless.keyBits = {1};
    return rec::list(std::vector<rec::RequestKeyKind>{rsa, nameless});
}

// The text the tool makes of keyInfo(). Line ends are mixed, a bare \n after the heading and \r\n
// after the rest, and an empty line closes it.
const std::string kAlgList =
    "  Algorithms: \n    RSA\r\n      Key Length: 1024, 2048\r\n      Hash Algorithms: SHA1, SHA256\r\n\r\n";

class AddRequest : public ::testing::Test {
protected:
    void SetUp() override {
        // The order gives the token numbers: "a" is 0 and "gw" is 1, which is why the word "1"
        // below selects "gw".
        daemon.script(kTokens, kEnumTokens,
                      {FakeAnswer::reply(rec::list(std::vector<rec::Token>{token("a"), token("gw")}))});
        daemon.script(kCerts, KEY_INFO, {FakeAnswer::reply(keyInfo())});
        // The reply is a result word, 0 for success, and then the request text as a field.
        daemon.script(kCerts, MAKE_REQUEST, {FakeAnswer::reply(rec::word(0) + rec::fields(std::string(kRequestText)))});
        ASSERT_TRUE(daemon.start());
    }
    // Payloads in order of arrival. Comparing the result with a list of one also proves that no
    // second request was sent.
    std::vector<std::string> requests() const {
        std::vector<std::string> out;
        for (const kt::FakeRequest& r : daemon.requests())
            if (r.module == kCerts && r.command == MAKE_REQUEST) out.push_back(r.payload);
        return out;
    }
    static std::vector<std::string> words(const std::vector<std::string>& options) {
        std::vector<std::string> out = {"-add", "request", "gw", "rsa", "2048", "sha256", "CN=gw1"};
        out.insert(out.end(), options.begin(), options.end());
        return out;
    }
    kt::FakeDaemon daemon;
};

// The record that words({}) has to produce. The exportable flag is set by default; the word
// NoExport clears it.
rec::Request request() {
    rec::Request r;
    r.keyAlg = kRsa;
    r.keyBits = 2048;
    r.hashAlg = kSha256;
    r.subject = "CN=gw1";
    r.exportable = true;
    return r;
}

TEST_F(AddRequest, TheWordsMakeTheRequestRecord) {
    struct Case {
        std::vector<std::string> options;
        rec::Request request;
    };
    // Each record starts as the plain one and changes just the fields its words should touch, so
    // an option that leaks into another field fails the comparison.
    rec::Request ipsec = request(), sclogin = request(), names = request(), fixed = request();
    ipsec.extKeyUsage = "1.3.6.1.5.5.7.3.17";
    sclogin.extKeyUsage = "1.3.6.1.4.1.311.20.2.2";
    sclogin.exportable = false;
    names.ip = "1.2.3.4";
    names.dns = "gw1.example";
    names.email = "a@example";
    names.upn = "gw1@example";
    const std::vector<Case> cases = {
        {{}, request()},
        {{"eku=ipsec"}, ipsec},
        {{"NoExport", "eku=sclogin"}, sclogin},
        {{"ip=1.2.3.4", "dns=gw1.example", "email=a@example", "upn=gw1@example"}, names},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(joined(c.options));
        // Without this, requests() would still return the payloads of earlier rows, and the
        // comparison with a single payload would fail from the second row on.
        daemon.clearRecords();
        const kt::CommandResult r = tool(words(c.options));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.output, kRequestText);
        // The payload is the token's record followed directly by the request's.
        EXPECT_EQ(requests(), std::vector<std::string>{rec::bytes(token("gw")) + rec::bytes(c.request)});
    }
    // The key words are names of any letter case; the token a number as well.
    daemon.clearRecords();
    EXPECT_EQ(tool({"-add", "request", "1", "RSA", "2048", "SHA256", "CN=gw1"}).status, 0);
    EXPECT_EQ(requests(), std::vector<std::string>{rec::bytes(token("gw")) + rec::bytes(fixed)});
}

TEST_F(AddRequest, RefusedWordsSendNoRequest) {
    struct Case {
        std::vector<std::string> words;
        std::string output;  // the whole output
    };
    const std::string add = "-add", req = "request";
    // The first rows add one word at a time, so each stops at the next check. "rsb" is no known
    // name, while "DSA" is known but absent from keyInfo(), hence the two texts. Option names,
    // unlike algorithm names, depend on letter case: "IP=" is refused.
    const std::vector<Case> cases = {
        {{add, req, "gw"}, "Algorithm was not found.\n" + kAlgList},
        {{add, req, "gw", "rsb"}, "Unknown key algorithm 'rsb'.\n" + kAlgList},
        {{add, req, "gw", "DSA"}, "Algorithm 'DSA' is not supported by specified security device.\n" + kAlgList},
        {{add, req, "gw", "rsa"}, "Key length was not found.\n" + kAlgList},
        {{add, req, "gw", "rsa", "2048b"}, "Bad key length.\n" + kAlgList},
        {{add, req, "gw", "rsa", "4096"},
         "Key length '4096' is not supported by specified security device.\n" + kAlgList},
        {{add, req, "gw", "rsa", "2048"}, "Hash algorithm was not found.\n" + kAlgList},
        {{add, req, "gw", "rsa", "2048", "sha-256"}, "Unknown hash algorithm 'sha-256'.\n" + kAlgList},
        {{add, req, "gw", "rsa", "2048", "MD5"},
         "Hash algorithm 'MD5' is not supported by specified security device.\n" + kAlgList},
        {{add, req, "gw", "rsa", "2048", "sha256"}, "Subject was not found.\n"},
        {words({"IP=1.2.3.4"}), "Unexpected option: 'IP=1.2.3.4'.\n"},
        {words({"ip="}), "Unexpected option: 'ip='.\n"},
        {words({"eku=other"}), "Unexpected option: 'eku=other'.\n"},
        {{add, req, "zz"}, "Bad token name: zz\n"},
        {{add, req}, "Token index or name is not specified\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(joined(c.words));
        const kt::CommandResult r = tool(c.words);
        EXPECT_EQ(r.status, 255);
        // Just the head is compared, since the help text comes after it.
        EXPECT_EQ(r.output.substr(0, c.output.size()), c.output);
        // The front's help of the row follows.
        EXPECT_NE(r.output.find("policyctl -add request"), std::string::npos) << r.output;
    }
    // The loop clears no records, so this one check covers all the rows.
    EXPECT_TRUE(requests().empty());
}

TEST_F(AddRequest, TheDaemonsFailuresAreExecutionErrors) {
    struct Case {
        uint32_t result;
        // Results 4 and 6 share the general text, though 5 between them has its own.
        const char* output;
    } const cases[] = {
        {1, "Pair key generation error.\n"},
        {2, "Digest error.\n"},
        {3, "Signature error.\n"},
        {4, "Unknown error.\n"},
        {5, "Failed to login on token, wrong user password or operation was canceled.\n"},
        {6, "Unknown error.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        // The reply still carries a text field, "x". The whole output is compared below, so the
        // tool must not print it after a failure.
        daemon.script(kCerts, MAKE_REQUEST, {FakeAnswer::reply(rec::word(c.result) + rec::fields(std::string("x")))});
        const kt::CommandResult r = tool(words({}));
        // Failures reported by the daemon end with 254, refused words with 255.
        EXPECT_EQ(r.status, 254);
        EXPECT_EQ(r.output, std::string(c.output) + "# Execution error.\n");
    }
}

}  // namespace
