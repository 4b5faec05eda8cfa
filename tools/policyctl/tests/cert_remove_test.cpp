// -remove cert against the stand-in daemon: each kind deletes through its
// own command with its token, and an accepted deletion counts only when the
// second listing of the kind is shorter.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "cmdlink/stream.h"
#include "kt/fake_records_clients.h"
#include "tool_run.h"

namespace {

using namespace polctl_test;
using kt::FakeAnswer;
namespace rec = kt::rec;

const ModuleIdType kCerts = 8;
// Each kind of object has its own pair of listing and deleting commands; personal and trusted
// certificates share one pair.
enum CertCommand : long {
    ENUM_CERTS = 0,
    DELETE_CERT = 1,
    ENUM_KEYS = 8,
    DELETE_KEY = 10,
    ENUM_CRLS = 11,
    DELETE_CRL = 12,
};

rec::Token token() {
    rec::Token t;
    t.handle = 5;
    t.label = "tok";
    return t;
}

rec::Cert cert() {
    rec::Cert c;
    c.subject = "CN=gw";
    c.issuer = "CN=ca";
    return c;
}

rec::Crl crl() {
    rec::Crl c;
    c.issuer = "CN=ca";
    return c;
}

// Builds the key listing by hand as a 32-bit count followed by a token and a name for each key.
// keys(0) is therefore just the zero count, a valid empty list.
std::string keys(size_t count) {
    std::string out;
    CommandStreamOut s(out);
    s << static_cast<uint32_t>(count);
    for (size_t i = 0; i < count; ++i) {
        token().write(s);
        s << std::string("psk1");
    }
    return out;
}

// Takes the daemon as an argument because each case below has its own.
std::vector<std::string> payloadsOf(const kt::FakeDaemon& daemon, long command) {
    std::vector<std::string> out;
    for (const kt::FakeRequest& r : daemon.requests())
        if (r.module == kCerts && r.command == command) out.push_back(r.payload);
    return out;
}

struct Case {
    const char* name;
    const char* id;
    // The command that lists the kind, and the one that deletes from it.
    long list, remove;
    std::vector<FakeAnswer> lists;  // the listings before and after the deletion
    FakeAnswer deletion;
    int status;
    std::string output;
    std::string payload;  // what the deletion sends, empty when none is sent
};

TEST(RemoveCert, EachKindIsDeletedOnlyWhenItsListGotShorter) {
    // Listings before and after a deletion: one entry against none.
    const std::string one = rec::pairs(std::vector<std::pair<rec::Token, rec::Cert>>{{token(), cert()}});
    const std::string none = rec::pairs(std::vector<std::pair<rec::Token, rec::Cert>>{});
    const std::string oneCrl = rec::pairs(std::vector<std::pair<rec::Token, rec::Crl>>{{token(), crl()}});
    const std::string noCrl = rec::pairs(std::vector<std::pair<rec::Token, rec::Crl>>{});
    const std::string certPayload = rec::bytes(token()) + rec::bytes(cert());
    const std::string refusedTail = "# Execution error.\n";
    // A lone listing answer is repeated, so 'still listed' compares 1 with 1 and fails although
    // the deletion was accepted. In 'refused' the second listing would be shorter, but the refusal
    // already decides. A second listing that fails confirms nothing and counts as a failure. '0/0'
    // and '1/0' send the same payload, so the leading number chooses the kind without being sent.
    // '0/1' finds no entry, hence status 255 and no deletion.
    const std::vector<Case> cases = {
        {"personal",
         "0/0",
         ENUM_CERTS,
         DELETE_CERT,
         {FakeAnswer::reply(one), FakeAnswer::reply(none)},
         FakeAnswer::reply(),
         0,
         "Certificate was deleted.\n",
         certPayload},
        {"trusted, accepted but still listed",
         "1/0",
         ENUM_CERTS,
         DELETE_CERT,
         {FakeAnswer::reply(one)},
         FakeAnswer::reply(),
         254,
         "Cannot delete certificate.\n" + refusedTail,
         certPayload},
        {"refused",
         "0/0",
         ENUM_CERTS,
         DELETE_CERT,
         {FakeAnswer::reply(one), FakeAnswer::reply(none)},
         FakeAnswer::withCode(4),
         254,
         "Cannot delete certificate.\n" + refusedTail,
         certPayload},
        {"second listing failed",
         "0/0",
         ENUM_CERTS,
         DELETE_CERT,
         {FakeAnswer::reply(one), FakeAnswer::withCode(4)},
         FakeAnswer::reply(),
         254,
         "Cannot delete certificate.\n" + refusedTail,
         certPayload},
        {"crl",
         "4/0",
         ENUM_CRLS,
         DELETE_CRL,
         {FakeAnswer::reply(oneCrl), FakeAnswer::reply(noCrl)},
         FakeAnswer::reply(),
         0,
         "CRL was deleted.\n",
         rec::bytes(token()) + rec::bytes(crl())},
        {"crl kept",
         "4/0",
         ENUM_CRLS,
         DELETE_CRL,
         {FakeAnswer::reply(oneCrl)},
         FakeAnswer::reply(),
         254,
         "Cannot delete CRL.\n" + refusedTail,
         rec::bytes(token()) + rec::bytes(crl())},
        {"preshared",
         "5/0",
         ENUM_KEYS,
         DELETE_KEY,
         {FakeAnswer::reply(keys(1)), FakeAnswer::reply(keys(0))},
         FakeAnswer::reply(),
         0,
         "Pre-shared key was deleted.\n",
         rec::bytes(token()) + rec::fields(std::string("psk1"))},
        {"preshared kept",
         "5/0",
         ENUM_KEYS,
         DELETE_KEY,
         {FakeAnswer::reply(keys(1))},
         FakeAnswer::reply(),
         254,
         "Cannot delete pre-shared key.\n" + refusedTail,
         rec::bytes(token()) + rec::fields(std::string("psk1"))},
        {"index past the list",
         "0/1",
         ENUM_CERTS,
         DELETE_CERT,
         {FakeAnswer::reply(one)},
         FakeAnswer::reply(),
         255,
         "Bad certificate id (second value).\n",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new daemon for each case starts its listing answers from the first one and has empty
        // records, so the count of deletions below belongs to this case alone.
        kt::FakeDaemon daemon;
        daemon.script(kCerts, c.list, c.lists);
        daemon.script(kCerts, c.remove, {c.deletion});
        ASSERT_TRUE(daemon.start());
        const kt::CommandResult r = tool({"-remove", "cert", c.id});
        EXPECT_EQ(r.status, c.status);
        // Compares the beginning only, because the error about a bad index may be followed by more
        // text.
        EXPECT_EQ(r.output.rfind(c.output, 0), 0u) << r.output;
        const std::vector<std::string> deletions = payloadsOf(daemon, c.remove);
        // An empty payload marks a case that must stop before deleting, so the absence of a
        // request is what gets checked.
        if (c.payload.empty()) {
            EXPECT_TRUE(deletions.empty());
        } else {
            // Must be an assertion that stops the test, since the next line reads element 0. It
            // also rules out a repeated deletion after the second listing.
            ASSERT_EQ(deletions.size(), 1u);
            EXPECT_EQ(deletions[0], c.payload);
        }
    }
}

TEST(RemoveCert, AMissingIdIsASyntaxError) {
    kt::FakeDaemon daemon;
    // The daemon runs although nothing should be asked of it; otherwise a deletion sent by mistake
    // could not be recorded and the last check would prove nothing.
    ASSERT_TRUE(daemon.start());
    const kt::CommandResult r = tool({"-remove", "cert"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.output.rfind("Certificate id is not specified.\n", 0), 0u) << r.output;
    EXPECT_TRUE(payloadsOf(daemon, DELETE_CERT).empty());
}

}  // namespace
