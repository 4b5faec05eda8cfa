// The certificate controller against the stand-in daemon: every payload byte
// for byte, the replies it decodes, its own "Certificates" session, the read
// mode of certificate requests and the waiting dots of the console form.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "consolekit/certs_controller.h"
#include "consolekit/sessions_pool.h"
#include "kt/fake_daemon.h"
#include "kt/fake_records_clients.h"
#include "kt/wait.h"

namespace {

using kt::FakeAnswer;
namespace rec = kt::rec;

const ModuleIdType kModule = bridge::module::Certificates;

// A fixed token record in which only the handle varies. Tests that need two tokens tell them apart
// by it: handle 9 here is read back as tokenId 9 in the console's type.
rec::Token Token(uint32_t handle = 3) {
    rec::Token t;
    t.handle = handle;
    t.label = "store";
    t.serial = "5a5a";
    t.hardwareVersion = "0.0";
    t.firmwareVersion = "0.0";
    return t;
}

// The fixed numbers are checked again after decoding: keyBits 2048 comes back as key_length and
// notAfter 1800000000 as valid_to. The subject is the part that varies, so that the order of a
// decoded list can be seen.
rec::Cert Cert(const std::string& subject = "CN=gateway") {
    rec::Cert c;
    c.id = "01ab";
    c.serial = "1F";
    c.subject = subject;
    c.issuer = "CN=root";
    c.notBefore = 1700000000;
    c.notAfter = 1800000000;
    c.keyAlg = 1;
    c.signAlg = 5;
    c.keyBits = 2048;
    c.category = 3;
    return c;
}

// The number "02" is what the parse test expects to find in crl_number.
rec::Crl Crl() {
    rec::Crl c;
    c.id = "crl1";
    c.issuer = "CN=root";
    c.thisUpdate = 1700000000;
    c.nextUpdate = 1700600000;
    c.signAlg = 5;
    c.number = "02";
    return c;
}

// Reads a record of the daemon's writers into the console's type.
template <class T, class R>
T Read(const R& record) {
    // Going through bytes gives a console value equal to the daemon's record. A controller given
    // Read<CertInfo>(Cert()) must therefore send exactly rec::bytes(Cert()), which is what the
    // payload test compares.
    std::string bytes = rec::bytes(record);
    CommandStreamIn in(bytes);
    T value;
    in >> value;
    return value;
}

std::string Status(uint32_t status) { return rec::word(status); }

// The sessions pool belongs to the process while the daemon belongs to one test. The pool is
// emptied before and after each test, so no test starts with a session connected to an earlier
// daemon.
class CertsTest : public ::testing::Test {
protected:
    void SetUp() override { emptyPool(); }
    void TearDown() override {
        // The pool goes first, while the daemon still runs to see its sessions close.
        emptyPool();
        daemon.stop();
    }
    static void emptyPool() {
        for (SessionId_t id : {SESSION_LPARAMS, SESSION_CERTIFICATES, SESSION_TOKENS, SESSION_MONITOR})
            SessionsPool::Instance().CloseSession(id);
    }
    // A file under the test's own product root.
    static std::string TempFile(const std::string& name, const std::string& content) {
        const std::string path = std::string(getenv("TOLVANE_ROOT")) + "/" + name;
        // The temporary stream closes at the end of this statement, so the content is on disk
        // before the path is handed out. Binary mode keeps the bytes as given.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    kt::FakeDaemon daemon;
};

TEST_F(CertsTest, EveryPayloadMatchesTheDaemonsLayout) {
    // The first three values are what the controller is called with; t and c below are the same
    // records as the daemon's writers lay them out, used to build the expected payloads.
    const PKCS11::TokenInfo token = Read<PKCS11::TokenInfo>(Token());
    const CertInfo cert = Read<CertInfo>(Cert());
    const CRLInfo crl = Read<CRLInfo>(Crl());
    const std::string t = rec::bytes(Token());
    const std::string c = rec::bytes(Cert());
    // The length is given because the content holds zero bytes: built from the bare literal, the
    // string would end before the first of them, after two bytes. Ten bytes must arrive in the
    // payload of command 2.
    const std::string file = TempFile("bundle.p12", std::string("\x30\x82\x00\x01\x00 binary", 10));
    rec::Request request;
    request.keyAlg = 1;
    request.keyBits = 2048;
    request.hashAlg = 4;
    request.subject = "CN=req";
    request.ip = "10.0.0.1";
    request.email = "a@b";
    request.dns = "gw.example";
    request.upn = "u@p";
    request.extKeyUsage = "1.3.6.1.5.5.7.3.17";
    request.exportable = true;
    request.seed = "seed";
    CertRequestInfo requestInfo = Read<CertRequestInfo>(request);
    // A pair list of no pairs is just its count, a zero word.
    const std::string emptyPairs = rec::word(0);
    const std::string one = rec::fields(uint8_t(1));
    // One row is one exchange: the reply the daemon is told to give, the single controller call
    // with its own checks, and the payload the daemon must have received.
    struct Case {
        ModuleIdType module;
        long command;
        std::string reply;
        std::function<void(VpnCertsController&)> call;
        std::string payload;
    };
    std::vector<CertInfo> certs;
    std::vector<PKCS11::TokenInfo> tokens;
    std::vector<CertImportOption> options;
    std::vector<CRLInfo> crls;
    std::vector<CertRequestKeyInfo> kinds;
    std::vector<CM::PresharedKeyInfo> keys;
    std::string text;
    CertInfo details = cert;
    CertExtentions extensions;
    // Commands 0 to 16 each have a row, and 3 has two: given true and a text the payload ends in
    // both, given false and a null pointer it ends in false with no text after it. The last row
    // goes to the Tokens module, yet the loop below expects it on the same "Certificates" session.
    const Case cases[] = {
        {kModule, 0, emptyPairs, [&](VpnCertsController& v) { EXPECT_TRUE(v.EnumCertificates(2, certs, tokens)); },
         rec::word(2)},
        {kModule, 1, "", [&](VpnCertsController& v) { EXPECT_TRUE(v.DeleteCertificate(token, cert)); }, t + c},
        {kModule, 2, Status(1),
         [&](VpnCertsController& v) { EXPECT_EQ(v.ParseCertFile(file.c_str(), "pw", tokens, options, crls), 1u); },
         rec::fields(std::string("\x30\x82\x00\x01\x00 binary", 10), "pw")},
        {kModule, 3, Status(0),
         [&](VpnCertsController& v) { EXPECT_EQ(v.ImportCertificate(token, 4, 2, true, "1234"), 0u); },
         t + rec::fields(uint32_t(4), uint32_t(2), true, "1234")},
        {kModule, 3, Status(6),
         [&](VpnCertsController& v) { EXPECT_EQ(v.ImportCertificate(token, 4, 1, false, nullptr), 6u); },
         t + rec::fields(uint32_t(4), uint32_t(1), false)},
        {kModule, 4, Status(0), [&](VpnCertsController& v) { EXPECT_EQ(v.ImportCRL(token, 1), 0u); },
         t + rec::fields(uint32_t(1))},
        {kModule, 5, Status(0) + rec::fields("PEM"),
         [&](VpnCertsController& v) {
             // The reply holds a status word and then the text, so both the returned value and the
             // output string are checked.
             EXPECT_EQ(v.ExportCertificate(token, cert, 1, "pw", true, false, text), 0u);
             EXPECT_EQ(text, "PEM");
         },
         t + c + rec::fields(uint32_t(1), "pw", true, false)},
        {kModule, 6, rec::word(0), [&](VpnCertsController& v) { EXPECT_TRUE(v.GetCertRequestKeyInfo(token, kinds)); },
         t},
        {kModule, 7, Status(0) + rec::fields("REQ"),
         [&](VpnCertsController& v) { EXPECT_EQ(v.MakeCertRequest(token, requestInfo, text), 0u); },
         t + rec::bytes(request)},
        {kModule, 8, emptyPairs, [&](VpnCertsController& v) { EXPECT_TRUE(v.EnumPresharedKeys(keys, tokens)); }, ""},
        {kModule, 9, one, [&](VpnCertsController& v) { EXPECT_TRUE(v.CreatePresharedKey(token, "psk", "secret")); },
         t + rec::fields("psk", "secret")},
        {kModule, 10, "",
         [&](VpnCertsController& v) {
             // Setting the name is enough, as the payload expected below is the token followed by
             // the name alone.
             CM::PresharedKeyInfo key;
             key.name = "psk";
             EXPECT_TRUE(v.DeletePresharedKey(token, key));
         },
         t + rec::fields("psk")},
        {kModule, 11, emptyPairs, [&](VpnCertsController& v) { EXPECT_TRUE(v.EnumCRLs(crls, tokens)); }, ""},
        {kModule, 12, "", [&](VpnCertsController& v) { EXPECT_TRUE(v.DeleteCRL(token, crl)); }, t + rec::bytes(Crl())},
        {kModule, 13, Status(0) + emptyPairs,
         [&](VpnCertsController& v) { EXPECT_TRUE(v.GetCertChain(token, cert, tokens, certs)); }, t + c},
        {kModule, 14, c + rec::bytes(rec::Extensions()) + rec::fields("details"),
         [&](VpnCertsController& v) {
             // The certificate in details is sent as the second part of the payload. The reply
             // brings a certificate, the extensions and the text in that order, so the final text
             // is right only if both records before it were read to their exact end.
             EXPECT_TRUE(v.GetCertDetails(token, details, extensions, text));
             EXPECT_EQ(text, "details");
         },
         t + c},
        {kModule, 15, one + rec::fields("fine"),
         [&](VpnCertsController& v) {
             // The reply's single byte of one becomes the true result, and the text follows it.
             // The 7 travels as a 32-bit value after the two records.
             EXPECT_TRUE(v.VerifyCert(token, cert, 7, text));
             EXPECT_EQ(text, "fine");
         },
         t + c + rec::fields(uint32_t(7))},
        {kModule, 16, "", [&](VpnCertsController& v) { EXPECT_TRUE(v.ReloadAll()); }, ""},
        {bridge::module::Tokens, 1, rec::word(0), [&](VpnCertsController& v) { EXPECT_TRUE(v.GetTokensList(tokens)); },
         ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "module " << k.module << " command " << k.command);
        daemon.script(k.module, k.command, {FakeAnswer::reply(k.reply)});
        ASSERT_TRUE(daemon.start());
        // The check is made against this count, so it holds whether or not the daemon's list of
        // requests outlives a stop. One more request than before means the call sent exactly one
        // command, with no hidden extra.
        const size_t before = daemon.requests().size();
        {
            // The controller ends with this block, before the requests are examined and the daemon
            // is stopped.
            VpnCertsController controller;
            k.call(controller);
        }
        const std::vector<kt::FakeRequest> all = daemon.requests();
        // Asserted rather than expected, because back() below needs at least one request.
        ASSERT_EQ(all.size(), before + 1);
        EXPECT_EQ(all.back().module, k.module);
        EXPECT_EQ(all.back().command, k.command);
        EXPECT_EQ(all.back().sessionName, "Certificates");
        EXPECT_EQ(all.back().payload, k.payload);
        daemon.stop();
        // A session kept in the pool would still belong to the daemon just stopped, and the next
        // row starts it again.
        emptyPool();
    }
}

TEST_F(CertsTest, PairListsFillBothListsAndAnEmptyReplyLeavesThem) {
    rec::Token second = Token(9);
    // The replies are used in order, one for each call: two pairs, a list with a count of zero,
    // and a reply with no bytes at all. The last two differ: the first is a valid empty list, the
    // second is a failure.
    daemon.script(kModule, 0,
                  {FakeAnswer::reply(rec::pairs(
                       std::vector<std::pair<rec::Token, rec::Cert>>{{Token(), Cert("CN=a")}, {second, Cert("CN=b")}})),
                   FakeAnswer::reply(rec::word(0)), FakeAnswer::reply("")});
    daemon.script(kModule, 8,
                  {FakeAnswer::reply(rec::pairs(std::vector<std::pair<rec::Token, rec::Crl>>{})),
                   FakeAnswer::cut(rec::word(1) + rec::bytes(Token()), 1000)});
    ASSERT_TRUE(daemon.start());
    VpnCertsController controller;

    // Starting with four entries and ending with two shows that the old content is replaced and
    // not added to.
    std::vector<CertInfo> certs(4);
    std::vector<PKCS11::TokenInfo> tokens;
    ASSERT_TRUE(controller.EnumCertificates(0, certs, tokens));
    ASSERT_EQ(certs.size(), 2u);
    ASSERT_EQ(tokens.size(), 2u);
    EXPECT_EQ(certs[1].subject, "CN=b");
    EXPECT_EQ(certs[1].key_length, 2048);
    EXPECT_EQ(certs[1].valid_to, 1800000000);
    EXPECT_EQ(tokens[1].tokenId, 9u);

    // A count of zero succeeds and clears both lists.
    ASSERT_TRUE(controller.EnumCertificates(0, certs, tokens));
    EXPECT_TRUE(certs.empty());
    EXPECT_TRUE(tokens.empty());

    // The two sizes are chosen to differ from each other and from zero, so any change made by the
    // failing call would show.
    certs.resize(1);
    tokens.resize(3);
    EXPECT_FALSE(controller.EnumCertificates(0, certs, tokens)) << "an empty reply";
    EXPECT_EQ(certs.size(), 1u);
    EXPECT_EQ(tokens.size(), 3u);

    // The reply scripted for command 8 is a list of no pairs, so the two entries put here must be
    // gone after the call.
    std::vector<CM::PresharedKeyInfo> keys(2);
    ASSERT_TRUE(controller.EnumPresharedKeys(keys, tokens));
    EXPECT_TRUE(keys.empty());
}

// Data that starts but ends too early raises CommandStreamError instead of giving a failure value.
// An empty reply is not treated alike everywhere: EnumCertificates returns false for it, while
// CreatePresharedKey needs its result byte and throws.
TEST_F(CertsTest, AListOrStatusCutShortThrows) {
    const std::string oneToken = rec::word(1) + rec::bytes(Token());  // the pair's certificate is missing
    daemon.script(kModule, 0, {FakeAnswer::reply(oneToken)});
    // Two bytes where the status takes four.
    daemon.script(kModule, 3, {FakeAnswer::reply(rec::fields(uint16_t(0)))});
    daemon.script(kModule, 9, {FakeAnswer::reply("")});
    ASSERT_TRUE(daemon.start());
    VpnCertsController controller;
    const PKCS11::TokenInfo token = Read<PKCS11::TokenInfo>(Token());
    std::vector<CertInfo> certs;
    std::vector<PKCS11::TokenInfo> tokens;
    EXPECT_THROW((void)controller.EnumCertificates(0, certs, tokens), CommandStreamError);
    EXPECT_THROW((void)controller.ImportCertificate(token, 0, 2, false, nullptr), CommandStreamError);
    EXPECT_THROW((void)controller.CreatePresharedKey(token, "k", "v"), CommandStreamError);
}

TEST_F(CertsTest, ParseCertFileReadsTheListsOnlyForStatusZero) {
    rec::ImportOption option;
    option.cert = Cert("CN=in file");
    option.mode = 1;
    option.tokens = {0, 1};
    // The lists must follow the status in this order: tokens, import options, revocation lists.
    const std::string lists = rec::list(std::vector<rec::Token>{Token(), Token(4)}) +
                              rec::list(std::vector<rec::ImportOption>{option}) +
                              rec::list(std::vector<rec::Crl>{Crl()});
    // Three calls use these up: a status other than zero with nothing after it, a zero status with
    // the lists, and a refused command.
    daemon.script(kModule, 2,
                  {FakeAnswer::reply(Status(2)), FakeAnswer::reply(Status(0) + lists),
                   FakeAnswer::withCode(CommandResponse::Refused)});
    ASSERT_TRUE(daemon.start());
    const std::string file = TempFile("one.pem", "-----BEGIN CERTIFICATE-----\n");
    VpnCertsController controller;
    // Sizes 1, 2 and 3 make it visible that status 2 leaves each list as it was. A reader that
    // went on to the lists would also run out of data here, since that reply holds only the
    // status.
    std::vector<PKCS11::TokenInfo> tokens(1);
    std::vector<CertImportOption> options(2);
    std::vector<CRLInfo> crls(3);

    EXPECT_EQ(controller.ParseCertFile(file.c_str(), "", tokens, options, crls), 2u);
    EXPECT_EQ(tokens.size(), 1u);
    EXPECT_EQ(options.size(), 2u);
    EXPECT_EQ(crls.size(), 3u);

    EXPECT_EQ(controller.ParseCertFile(file.c_str(), "", tokens, options, crls), 0u);
    // Asserted before the index below, as are the other sizes.
    ASSERT_EQ(tokens.size(), 2u);
    EXPECT_EQ(tokens[1].tokenId, 4u);
    ASSERT_EQ(options.size(), 1u);
    EXPECT_EQ(options[0].info.subject, "CN=in file");
    EXPECT_EQ(options[0].mode, 1u);
    EXPECT_EQ(options[0].tokens, (std::vector<uint32_t>{0, 1}));
    ASSERT_EQ(crls.size(), 1u);
    EXPECT_EQ(crls[0].crl_number, "02");

    EXPECT_EQ(controller.ParseCertFile(file.c_str(), "", tokens, options, crls), VpnCertsController::ParseFailed);

    // From here the file itself cannot be read. The result is then ParseFileUnreadable, decided
    // before anything is sent, which the unchanged request count proves.
    const size_t before = daemon.requests().size();
    EXPECT_EQ(controller.ParseCertFile((file + ".missing").c_str(), "", tokens, options, crls),
              VpnCertsController::ParseFileUnreadable);
    EXPECT_EQ(controller.ParseCertFile(getenv("TOLVANE_ROOT"), "", tokens, options, crls),
              VpnCertsController::ParseFileUnreadable)
        << "a directory reads as nothing";
    EXPECT_EQ(daemon.requests().size(), before) << "nothing sent";
}

// Unlike EnumCertificates, which keeps the caller's lists when it fails, this operation clears
// them even for an empty reply. A caller must not count on the old chain after false.
TEST_F(CertsTest, GetCertChainEmptiesBothListsFirst) {
    // The first reply has status 5 and the call still returns true with both pairs read, so true
    // does not mean a status of zero.
    daemon.script(kModule, 13,
                  {FakeAnswer::reply(Status(5) + rec::pairs(std::vector<std::pair<rec::Token, rec::Cert>>{
                                                     {Token(), Cert("CN=leaf")}, {Token(), Cert("CN=root")}})),
                   FakeAnswer::reply("")});
    ASSERT_TRUE(daemon.start());
    VpnCertsController controller;
    const PKCS11::TokenInfo token = Read<PKCS11::TokenInfo>(Token());
    const CertInfo cert = Read<CertInfo>(Cert());
    std::vector<PKCS11::TokenInfo> tokens(3);
    std::vector<CertInfo> certs(3);
    ASSERT_TRUE(controller.GetCertChain(token, cert, tokens, certs));
    ASSERT_EQ(certs.size(), 2u);
    EXPECT_EQ(certs[0].subject, "CN=leaf");
    EXPECT_EQ(certs[1].subject, "CN=root");
    EXPECT_EQ(tokens.size(), 2u);
    // The second reply is empty, and the two entries left from the first call must disappear
    // although the result is false.
    EXPECT_FALSE(controller.GetCertChain(token, cert, tokens, certs));
    EXPECT_TRUE(tokens.empty());
    EXPECT_TRUE(certs.empty());
}

TEST_F(CertsTest, MakeCertRequestWaitsWithoutLimitAndPutsTheTimedModeBack) {
    daemon.script(kModule, 7,
                  {FakeAnswer::reply(Status(0) + rec::fields("-----BEGIN CERTIFICATE REQUEST-----")),
                   FakeAnswer::withCode(CommandResponse::Refused)});
    ASSERT_TRUE(daemon.start());
    VpnCertsController controller;
    // Asserted because the next line goes through the pointer.
    ASSERT_NE(controller.Session(), nullptr);
    // The timed mode is the state before the request, and the same value is expected after each of
    // the two requests below.
    ASSERT_EQ(controller.Session()->Mode(), RW_MODE_TIMEOUT);
    std::string text;
    EXPECT_EQ(controller.MakeCertRequest(PKCS11::TokenInfo(), CertRequestInfo(), text), 0u);
    EXPECT_EQ(text, "-----BEGIN CERTIFICATE REQUEST-----");
    EXPECT_EQ(controller.Session()->Mode(), RW_MODE_TIMEOUT);
    // The daemon refuses this one. The mode must be restored on the failing path too, or later
    // commands on this session would go on without a time limit.
    EXPECT_EQ(controller.MakeCertRequest(PKCS11::TokenInfo(), CertRequestInfo(), text),
              VpnCertsController::RequestFailed);
    EXPECT_EQ(controller.Session()->Mode(), RW_MODE_TIMEOUT);
}

// The failure values differ between operations: 2 for a revocation list import, 3 for a
// certificate import or export, 4 for a request, and false for those with a bool result. Callers
// that print or compare these numbers depend on them.
TEST_F(CertsTest, WithoutASessionEachOperationGivesItsFailureValue) {
    VpnCertsController controller;  // no daemon runs
    ASSERT_EQ(controller.Session(), nullptr);
    const PKCS11::TokenInfo token;
    const CertInfo cert;
    std::vector<CertInfo> certs(1);
    std::vector<PKCS11::TokenInfo> tokens(1);
    std::vector<CertImportOption> options;
    std::vector<CRLInfo> crls;
    std::string text;
    // The file has to exist, otherwise ParseCertFile would stop at ParseFileUnreadable and never
    // get as far as the session it lacks.
    const std::string file = TempFile("x.pem", "x");
    EXPECT_FALSE(controller.EnumCertificates(0, certs, tokens));
    // The failed listing has left the caller's single entry in place.
    EXPECT_EQ(certs.size(), 1u);
    EXPECT_EQ(controller.ParseCertFile(file.c_str(), "", tokens, options, crls), 1u);
    EXPECT_EQ(controller.ImportCRL(token, 0), 2u);
    EXPECT_EQ(controller.ImportCertificate(token, 0, 2, false, nullptr), 3u);
    EXPECT_EQ(controller.ExportCertificate(token, cert, 0, "", false, false, text), 3u);
    EXPECT_EQ(controller.MakeCertRequest(token, CertRequestInfo(), text), 4u);
    EXPECT_FALSE(controller.CreatePresharedKey(token, "k", "v"));
    EXPECT_FALSE(controller.ReloadAll());
    EXPECT_FALSE(controller.GetTokensList(tokens));
}

TEST_F(CertsTest, EachControllerHoldsACertificatesSessionOfItsOwn) {
    daemon.script(kModule, 16, {FakeAnswer::reply()});
    ASSERT_TRUE(daemon.start());
    {
        // Locals are destroyed in reverse order, so at the end of the block second gives its
        // session back before first does.
        VpnCertsController first, second;
        ASSERT_NE(first.Session(), nullptr);
        ASSERT_NE(second.Session(), nullptr);
        EXPECT_NE(first.Session(), second.Session());
        EXPECT_TRUE(first.ReloadAll());
        EXPECT_TRUE(second.ReloadAll());
        // Polled, since the daemon may count a hello a little later than the client's call
        // returns.
        EXPECT_TRUE(kt::eventually([&] { return daemon.countHellos("Certificates") == 2; }));
        const std::vector<kt::FakeRequest> all = daemon.requests();
        ASSERT_EQ(all.size(), 2u);
        // Different sessions are seen on the daemon's side as well, not only as two pointers in
        // this process.
        EXPECT_NE(all[0].session, all[1].session);
    }
    // The first given back keeps its slot; the second finds it taken and is closed.
    EXPECT_TRUE(kt::eventually([&] { return daemon.countCloses("Certificates") == 1; }));
}

TEST_F(CertsTest, TheConsoleFormShowsADotForEachSecondInFlight) {
    // The delay of 2.5 s lies midway between the checks at 2 s and 3 s, so a delay of some tenths
    // of a second does not change the number of dots.
    daemon.script(kModule, 16, {FakeAnswer::reply().after(std::chrono::milliseconds(2500))});
    ASSERT_TRUE(daemon.start());
    VpnCertsCLIController controller;
    // Capturing starts after the controller is made and must be ended by GetCapturedStdout before
    // it can start again further down.
    testing::internal::CaptureStdout();
    EXPECT_TRUE(controller.ReloadAll());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n...\n") << "checks at 0, 1 and 2 s; ended by 3 s";

    // A command that has ended before the first check shows nothing.
    SendCommandProgress done(nullptr, kModule, 16);
    testing::internal::CaptureStdout();
    // The hook is called directly with a command that was never sent, so no daemon time is
    // involved and the output must be empty, without even the line ends.
    controller.OnExecuteCommand(done);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
