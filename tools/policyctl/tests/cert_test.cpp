// The certificate commands, and the certificate forms of the policy
// settings, as a child process against the stand-in daemon: the kinds'
// order, an empty store, the ids of -view cert, the view of one certificate
// with its chain, a certificate file's items and its password answers.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "cmdlink/stream.h"
#include "kt/fake_records_clients.h"
#include "tool_run.h"

namespace {

using namespace std::string_literals;
using namespace polctl_test;
using kt::FakeAnswer;
namespace rec = kt::rec;

const ModuleIdType kCerts = 8;
enum CertCommand : long {
    ENUM_CERTS = 0,
    PARSE_FILE = 2,
    ENUM_KEYS = 8,
    ENUM_CRLS = 11,
    GET_CHAIN = 13,
    GET_DETAILS = 14,
};
// A listing shows such a time as "Error time", so the expected texts hold no date.
const int64_t kUnset = -1;  // a certificate time with all bits set

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

rec::Token token(const std::string& label) {
    rec::Token t;
    t.handle = 7;
    t.label = label;
    return t;
}

// The numbers pick the texts expected later: keyAlg 1 with 2048 bits reads "RSA(2048 Bits)", and
// signAlg 999 has no name and reads "Unknown".
rec::Cert cert(const std::string& subject, const std::string& issuer = "CN=ca") {
    rec::Cert c;
    c.serial = "0A";
    c.subject = subject;
    c.issuer = issuer;
    c.notBefore = c.notAfter = kUnset;
    c.keyAlg = 1;
    c.signAlg = 999;
    c.keyBits = 2048;
    return c;
}

// A 8/14 reply: the certificate again, its extensions and the public key.
std::string details(const rec::Cert& c, const std::string& altNames, const std::string& publicKey = {}) {
    // Slots 0 and 1 hold the MD5 and SHA1 fingerprints, slot 2 the alternative names. The names
    // are also what the listing derives its possible id types from.
    rec::Extensions e;
    e.texts[0] = "MD5:AA";
    e.texts[1] = "SHA1:BB";
    e.texts[2] = altNames;
    e.privateKeyNotAfter = kUnset;
    std::string out = rec::bytes(c) + rec::bytes(e);
    // The key goes last, after the two records, through a stream bound to the same string.
    CommandStreamOut(out) << publicKey;
    return out;
}

// Each test starts with a running daemon and an empty store. Tests that need contents stop it,
// script new answers and start it again.
class Certs : public ::testing::Test {
protected:
    void SetUp() override {
        script({}, {}, {});
        ASSERT_TRUE(daemon.start());
    }
    // Scripts the three lists and the details of a certificate. It does not start the daemon;
    // SetUp(), rescript() or the test does that.
    void script(const std::vector<std::pair<rec::Token, rec::Cert>>& certs,
                const std::vector<std::pair<rec::Token, rec::Crl>>& crls,
                const std::vector<std::pair<rec::Token, std::string>>& keys, const std::string& altNames = {}) {
        daemon.script(kCerts, ENUM_CERTS, {FakeAnswer::reply(rec::pairs(certs))});
        daemon.script(kCerts, ENUM_CRLS, {FakeAnswer::reply(rec::pairs(crls))});
        // Keys are written by hand: a count, then for each a token record and the key's name.
        std::string keyList;
        CommandStreamOut out(keyList);
        out << static_cast<uint32_t>(keys.size());
        for (const auto& key : keys) {
            key.first.write(out);
            out << key.second;
        }
        daemon.script(kCerts, ENUM_KEYS, {FakeAnswer::reply(keyList)});
        // One details answer serves whichever certificate is asked for, and it describes the
        // first. An empty store gets a blank certificate, so that certs[0] is not read from an
        // empty list.
        daemon.script(kCerts, GET_DETAILS,
                      {FakeAnswer::reply(details(certs.empty() ? rec::Cert() : certs[0].second, altNames))});
    }
    // For a test that needs no answers beyond those of script(). One that scripts further commands
    // does the stop and start itself, so that all its answers are in place before the daemon runs.
    void rescript(const std::vector<std::pair<rec::Token, rec::Cert>>& certs,
                  const std::vector<std::pair<rec::Token, rec::Crl>>& crls,
                  const std::vector<std::pair<rec::Token, std::string>>& keys, const std::string& altNames = {}) {
        daemon.stop();
        script(certs, crls, keys, altNames);
        ASSERT_TRUE(daemon.start());
    }
    kt::FakeDaemon daemon;
};

TEST_F(Certs, AnEmptyStoreListsNothing) {
    const kt::CommandResult r = tool({"-list", "cert"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "List is empty.\n");
}

TEST_F(Certs, KindsAreListedInTheirOrderWhateverTheOrderOfTheWords) {
    rec::Crl crl;
    crl.issuer = "CN=ca";
    crl.thisUpdate = crl.nextUpdate = kUnset;
    crl.signAlg = 1;
    rescript({{token("tok"), cert("CN=gw")}}, {{token("tok"), crl}}, {{token("tok"), "psk1"}}, "IP=10.0.0.1");
    kt::CommandResult r = tool({"-list", "cert", "crl", "personal"});
    EXPECT_EQ(r.status, 0);
    // The first figure of an id is the kind and the second the place within it: 0 for personal
    // certificates, 4 for CRLs, 5 for pre-shared keys. "crl" stands before "personal" in the
    // words, yet the certificate is printed first. "DN IP" comes from the subject and the
    // alternative name.
    EXPECT_EQ(r.output,
              "Certificate\n  Id: 0/0\n  Type: personal\n  Subject: CN=gw\n  Issuer: CN=ca\n  Device Name: tok\n"
              "  Expiration Date: Error time\n  Algorithm: RSA\n  Possible Id Types: DN IP\n"
              "CRL\n  Id: 4/0\n  Issuer: CN=ca\n  Device Name: tok\n  Last Update: Error time\n"
              "  Next Update: Error time\n  Algorithm: RSA\n");
    // Kind words may be in any letter case.
    r = tool({"-list", "cert", "PRESHARED"});
    EXPECT_EQ(r.output, "Pre-shared Key\n  Id: 5/0\n  Name: psk1\n  Device Name: tok\n");
    r = tool({"-list", "cert", "foo"});
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(has(r.output, "Unknown option: 'foo'.\nFormat:\n  policyctl -list cert")) << r.output;
    // A certificate without a subject serves for no DN.
    rescript({{token("tok"), cert("")}}, {}, {}, "DNS=gw.example, EMAIL=a@b");
    r = tool({"-list", "cert", "personal"});
    EXPECT_TRUE(has(r.output, "  Possible Id Types: DNS EMail\n")) << r.output;
}

TEST_F(Certs, ViewIds) {
    // Three certificates in one list, with no CRL and no key, so the answers for 4/0 and 5/0 below
    // do not depend on the store holding such an item.
    rescript({{token("t"), cert("CN=a")}, {token("t"), cert("CN=b")}, {token("t"), cert("CN=c")}}, {}, {});
    struct Case {
        const char* id;
        int status;
        std::string output;
    };
    // Kinds 4 and 5 are known but cannot be viewed, which is an execution error, 254. Kind 6 does
    // not exist and is a refused word, 255. 2/7 fails on its second value alone. 99999999999 does
    // not fit 32 bits and gets the format text, not the one about the first value.
    const Case cases[] = {
        {"4/0", 254, "Cannot get options of CRL.\n# Execution error.\n"},
        {"5/0", 254, "Cannot get options of pre-shared key.\n# Execution error.\n"},
        {"6/0", 255, "Bad certificate id (first value).\n"},
        {"x", 255, "Bad certificate id. Use format: 'A/B' for example '2/1'.\n"},
        {"2/7", 255, "Bad certificate id (second value).\n"},
        {"2/-1", 255, "Bad certificate id (second value).\n"},
        {"99999999999/0", 255, "Bad certificate id. Use format"},
    };
    for (const Case& c : cases) {
        const kt::CommandResult r = tool({"-view", "cert", c.id});
        EXPECT_EQ(r.status, c.status) << c.id;
        // Compares the beginning only, as more text may follow a refusal.
        EXPECT_EQ(r.output.compare(0, c.output.size(), c.output), 0) << c.id << "\n" << r.output;
    }
    EXPECT_TRUE(has(tool({"-view", "cert"}).output, "Certificate id is not specified.\n"));
}

TEST_F(Certs, ViewShowsTheCertificateAndItsChain) {
    const rec::Cert leaf = cert("CN=gw");
    daemon.stop();
    script({{token("t"), leaf}}, {}, {});
    std::string chain;
    // The chain reply is a status, 0 here, then token and certificate pairs with the leaf first.
    // The tool prints them the other way round, the root at the top.
    CommandStreamOut(chain) << uint32_t(0);
    chain += rec::pairs(
        std::vector<std::pair<rec::Token, rec::Cert>>{{token("t"), leaf}, {token("t"), cert("CN=ca", "CN=ca")}});
    daemon.script(kCerts, GET_CHAIN, {FakeAnswer::reply(chain)});
    // Takes the place of the details answer that script() set, which has no alternative names and
    // no key, so it has to come after that call. The two key bytes are shown as "01 AB".
    daemon.script(kCerts, GET_DETAILS, {FakeAnswer::reply(details(leaf, "IP=10.0.0.1", "\x01\xab"s))});
    ASSERT_TRUE(daemon.start());
    const kt::CommandResult r = tool({"-view", "cert", "0/0"});
    EXPECT_EQ(r.status, 0);
    // The whole text is compared, so it also proves that the unset times make no line.
    EXPECT_EQ(r.output,
              "Option: Version\nValue: V3\nOption: Serial\nValue: 0A\nOption: Issuer\nValue: CN=ca\n"
              "Option: Subject\nValue: CN=gw\nOption: Sign Algorithm\nValue: Unknown\n"
              "Option: Key Algorithm\nValue: RSA(2048 Bits)\nOption: Public Key\nValue: 01 AB\n"
              "Option: Subject Alt Name\nValue: IP=10.0.0.1\n"
              "Option: Fingerprint MD5\nValue: MD5:AA\nOption: Fingerprint SHA1\nValue: SHA1:BB\n"
              "\nChain:\n.-+- CN=ca\n  .--- CN=gw\n");
    // A refused chain or details are execution errors.
    daemon.stop();
    // Only the chain is refused. The test relies on the other answers staying scripted across the
    // restart, as the id 0/0 has to be found before a chain is asked for.
    daemon.script(kCerts, GET_CHAIN, {FakeAnswer::withCode(4)});
    ASSERT_TRUE(daemon.start());
    EXPECT_EQ(tool({"-view", "cert", "0/0"}).output, "Could not get certificate chain.\n# Execution error.\n");
}

// Builds a PARSE_FILE reply: a status, then three counted lists, the tokens, the certificates with
// their import options and the CRLs.
std::string parsedFile(uint32_t status) {
    std::string out;
    CommandStreamOut stream(out);
    stream << status;
    // A failure reply is the status alone, with no lists after it.
    if (status != 0) return out;
    stream << uint32_t(2);
    token("first").write(stream);
    token("second").write(stream);
    rec::ImportOption personal, ca;
    personal.cert = cert("CN=gw");
    // These are places in the token list above. With 1 alone, token 0 shows "personal no" and
    // token 1 "personal yes|no".
    personal.tokens = {1};
    ca.cert = cert("CN=ca", "CN=ca");
    // Flagged as a CA, with mode 1 and both tokens, it is listed as "CA Certificate" with "trusted
    // yes|no" on each token.
    ca.cert.ca = true;
    ca.mode = 1;
    ca.tokens = {0, 1};
    stream << uint32_t(2);
    personal.write(stream);
    ca.write(stream);
    rec::Crl crl;
    crl.issuer = "CN=ca";
    stream << uint32_t(1);
    crl.write(stream);
    return out;
}

TEST_F(Certs, AFilesItemsAreNumberedCertificatesFirst) {
    const std::string file = kt::makeTempDir("certs") + "/bundle.p12";
    kt::writeFile(file, "bytes of a bundle");
    daemon.stop();
    daemon.script(kCerts, PARSE_FILE, {FakeAnswer::reply(parsedFile(0))});
    ASSERT_TRUE(daemon.start());
    kt::CommandResult r = tool({"-list", "cert", "file", file, "pw"});
    EXPECT_EQ(r.status, 0);
    // Numbering runs on across the kinds: the certificates take 0 and 1, so the CRL is 2.
    EXPECT_EQ(
        r.output,
        "Certificate 0: subject = CN=gw\n  Possible tokens and options:\n"
        "    Token 0: 'first'\n      Options: personal no\n    Token 1: 'second'\n      Options: personal yes|no\n"
        "CA Certificate 1: subject = CN=ca\n  Possible tokens and options:\n"
        "    Token 0: 'first'\n      Options: trusted yes|no\n    Token 1: 'second'\n      Options: trusted yes|no\n"
        "CRL 2: issuer = CN=ca\n  Possible tokens:\n    Token 0: 'first'\n    Token 1: 'second'\n");
    std::string sent;
    for (const kt::FakeRequest& q : daemon.requests())
        if (q.module == kCerts && q.command == PARSE_FILE) sent = q.payload;
    // The tool reads the file itself: the payload is the file's bytes and then the password, and
    // the path is not sent.
    std::string expected;
    CommandStreamOut(expected) << std::string("bytes of a bundle") << std::string("pw");
    EXPECT_EQ(sent, expected);

    struct Case {
        uint32_t status;
        std::vector<std::string> words;
        std::string output;
    };
    // Status 2 gives two texts, depending on whether a password was among the words. In the last
    // row the daemon would answer with success, but the tool cannot open the file and stops there.
    const Case cases[] = {
        {2, {"-list", "cert", "file", file, "pw"}, "Wrong password for file.\n"},
        {2, {"-list", "cert", "file", file}, "Password required for file.\n"},
        {5, {"-list", "cert", "file", file}, "File parse error.\n"},
        {0, {"-list", "cert", "file", "/nonexistent/f"}, "Can't open file for reading: /nonexistent/f\n"},
    };
    for (const Case& c : cases) {
        daemon.stop();
        daemon.script(kCerts, PARSE_FILE, {FakeAnswer::reply(parsedFile(c.status))});
        ASSERT_TRUE(daemon.start());
        r = tool(c.words);
        EXPECT_EQ(r.status, 254) << c.output;
        EXPECT_EQ(r.output, c.output + "# Execution error.\n");
    }
    r = tool({"-list", "cert", "file"});
    // A missing file name is a refused word, 255, unlike the failures above, which end with 254.
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(has(r.output, "File is not specified\n")) << r.output;
}

// The policy's management-protocol login through a certificate or a key.
class PolicyCerts : public Certs {
protected:
    void SetUp() override {
        Certs::SetUp();
        // The base SetUp() has already started the daemon with an empty store; it is stopped here
        // so that the new store and the two policy answers are scripted before it runs again.
        daemon.stop();
        script({{token("t"), cert("CN=gw")}}, {}, {{token("t"), "psk1"}}, "IP=10.0.0.1");
        daemon.script(kPolicy, GET_SETTINGS, {FakeAnswer::reply(rec::bytes(rec::PolicySettings()))});
        daemon.script(kPolicy, SET_SETTINGS, {FakeAnswer::reply(byteReply(1))});
        ASSERT_TRUE(daemon.start());
    }
    // Returns the settings of the last SET_SETTINGS, since each one found overwrites the one
    // before. A test can therefore call it after every command without clearing the records. With
    // none sent it returns the default record.
    rec::PolicySettings written() {
        rec::PolicySettings s;
        for (const kt::FakeRequest& r : daemon.requests()) {
            if (r.module != kPolicy || r.command != SET_SETTINGS) continue;
            // The payload has no field names, so the reads must follow the order in which the
            // fields are written.
            CommandStreamIn in(r.payload);
            in >> s.source >> s.driverMode >> s.path >> s.servers >> s.logLevel >> s.auth >> s.authMode >> s.idType >>
                s.idData >> s.certSubject >> s.pskName >> s.timeout >> s.driverLogLevel;
        }
        return s;
    }
};

TEST_F(PolicyCerts, AKeyIdNeedsAnIdValueACertificateIdDoesNot) {
    kt::CommandResult r = tool({"-set", "lsp", "system", "pmp", "0/0", "DN", "10.0.0.9", "Events"});
    EXPECT_EQ(r.status, 0) << r.output;
    rec::PolicySettings s = written();
    EXPECT_EQ(s.source, 2);
    EXPECT_EQ(s.certSubject, "CN=gw");
    EXPECT_EQ(s.auth, 0);
    EXPECT_EQ(s.idType, 4);
    // The words gave no id value: for DN it is the certificate's subject.
    EXPECT_EQ(s.idData, "CN=gw");
    EXPECT_EQ(s.servers, "10.0.0.9");
    EXPECT_EQ(s.logLevel, 1);
    // The same words with a key id: the server word is taken as the id value.
    r = tool({"-set", "lsp", "system", "pmp", "5/0", "KEYID", "10.0.0.9", "Events"});
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(has(r.output, "Log level is not specified.\n")) << r.output;
    r = tool({"-set", "lsp", "system", "pmp", "5/0", "KEYID", "gw-key", "10.0.0.9", "Events", "30"});
    EXPECT_EQ(r.status, 0) << r.output;
    s = written();
    EXPECT_EQ(s.auth, 1);
    EXPECT_EQ(s.pskName, "psk1");
    EXPECT_EQ(s.certSubject, "");
    EXPECT_EQ(s.idType, 0);
    EXPECT_EQ(s.idData, "gw-key");
    // The last word, 30, is an optional timeout; the first command did without it.
    EXPECT_EQ(s.timeout, 30);
    // Ids the store does not hold.
    EXPECT_TRUE(has(tool({"-set", "lsp", "system", "key", "5/3"}).output, "Preshared key with id 3 is not found\n"));
    // The store holds one certificate and one key, both at place 0, so 5/3 and 0/1 point past the
    // end of their kinds.
    EXPECT_TRUE(
        has(tool({"-set", "lsp", "system", "cert", "0/1"}).output, "Personal certificate with id 1 is not found\n"));
}

TEST_F(PolicyCerts, AnIdentityTypeTheCertificateDoesNotOfferListsThoseItDoes) {
    const kt::CommandResult r = tool({"-set", "lsp", "system", "pmp", "0/0", "EMAIL", "10.0.0.9", "Events"});
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(has(r.output, "Invalid certificate Id Type. Valid types: DN IP.\n")) << r.output;
    // The IP it offers takes its value from the certificate.
    EXPECT_EQ(tool({"-set", "lsp", "system", "pmp", "0/0", "ip", "10.0.0.9", "1"}).status, 0);
    // The id type may be in lower case, and the log level may be a number.
    EXPECT_EQ(written().idType, 1);
    EXPECT_EQ(written().idData, "10.0.0.1");
}

}  // namespace
