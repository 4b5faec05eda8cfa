// Bridge module 8 over the real bridge: a running server with the stand-in
// administrator check, the certificate manager started on a SoftHSM2 token
// and the scripted module (which keeps CRLs and preshared keys), and a
// client session of this process.
#include <unistd.h>

#include "cmdlink/client.h"
#include "cmdlink/server_sender.h"
#include "fixture.h"
#include "kt/wait.h"
#include "pkivault/cert_bridge.h"
#include "pkivault/cert_chain.h"
#include "pkivault/cert_request.h"
#include "pkivault/crl_db.h"
#include "pkivault/pkivault.h"
#include "reactor.h"
#include "store_fixture.h"

namespace {

using namespace tokenhub_test;

// Answers every PIN request with the user PIN, as a person at a console would.
class Console : public PKCS11::TokenPasswordHandler {
public:
    bool EnterTokenPassword(const PKCS11::TokenInfo&, bool so, secret::String& pin, bool& save) override {
        pin = so ? "5678" : "1234";
        save = false;
        ++asked;
        return true;
    }
    void SendTokenLoginResult(const PKCS11::TokenInfo&, bool, bool) override {}
    int asked = 0;
};

struct Reply {
    int code = -1;
    std::string payload;
};

class Module8 : public pkt::SoftHsmTest {
protected:
    void SetUp() override {
        pkt::SoftHsmTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        fake = pkt::FreshFake(FAKE_MODULE_A);
        ASSERT_NE(fake, nullptr);
        PKCS11::ProviderInfo info = Prov(FAKE_MODULE_A, "Fake");
        ASSERT_TRUE(PKCS11::Manager::Instance().AddProvider(info, false));
        fakeToken = OnlyToken("Fake");
        PKCS11::Manager::Instance().SetTokenPasswordHandler(&console);
        ASSERT_EQ(InitReactor(), 0);
        AddCommandListener(&auth);
        ASSERT_TRUE(CM::Init());
        EXPECT_FALSE(CM::Init());  // module 8 is taken: nothing else changes
        CM::Reload();
        fixture::startServer();
        session = CommandSender::Instance().OpenNewSession("certificates", RW_MODE_TIMEOUT);
        ASSERT_NE(session, nullptr);
        Admin(true);
    }
    void TearDown() override {
        if (session != nullptr) CommandSender::Instance().CloseSession(session);
        BridgeServerSide_finit();
        CM::Finit();
        FreeReactor();
        PKCS11::Manager::Instance().SetTokenPasswordHandler(nullptr);
        pkt::SoftHsmTest::TearDown();
    }
    void Admin(bool on) {
        std::lock_guard<std::mutex> guard(auth.lock);
        if (on) {
            auth.trustedPids.insert(getpid());
        } else {
            auth.trustedPids.erase(getpid());
        }
    }
    Reply Call(long command, const std::string& payload) {
        Reply r;
        const bool ok = session->__SendCommand(bridge::module::Certificates, command, payload.data(),
                                               unsigned(payload.size()), &r.payload);
        r.code = session->LastResponseCode();
        if (!ok) r.payload.clear();
        return r;
    }
    template <class... Fields>
    static std::string Payload(const Fields&... fields) {
        std::string out;
        CommandStreamOut s(out);
        (void)std::initializer_list<int>{(s << fields, 0)...};
        return out;
    }
    // Parses a file and imports its first certificate.
    uint32_t ImportFile(const std::string& data, const PKCS11::TokenInfo& on, uint32_t mode,
                        const std::string* pin = nullptr, const std::string& password = "") {
        EXPECT_EQ(Call(CM::CertCmdParseCertFile, Payload(data, password)).code, 0);
        std::string payload = Payload(on, uint32_t(0), mode, false);
        if (pin != nullptr) payload += Payload(*pin);
        Reply r = Call(CM::CertCmdImportCertificate, payload);
        EXPECT_EQ(r.code, 0);
        CommandStreamIn in(r.payload);
        uint32_t result = 99;
        in >> result;
        return result;
    }
    std::vector<std::pair<PKCS11::TokenInfo, CertInfo>> List(uint32_t kind) {
        Reply r = Call(CM::CertCmdEnumCertificates, Payload(kind));
        EXPECT_EQ(r.code, 0);
        CommandStreamIn in(r.payload);
        uint32_t n = 0;
        in >> n;
        std::vector<std::pair<PKCS11::TokenInfo, CertInfo>> out(n);
        for (auto& e : out) in >> e.first >> e.second;
        EXPECT_EQ(in.remaining(), 0u);
        return out;
    }
    static std::vector<std::string> Subjects(const std::vector<std::pair<PKCS11::TokenInfo, CertInfo>>& list) {
        std::vector<std::string> out;
        for (const auto& e : list) out.push_back(e.second.subject);
        return out;
    }
    // Waits until the server has a free receive session to send on.
    static bool ReceiverReady() {
        return kt::eventually([] {
            bridge::server::SendSession* s = bridge::server::SendSession::Begin();
            if (s == nullptr) return false;
            bridge::server::SendSession::End(s);
            return true;
        });
    }

    fixture::StandInAuth auth;
    Console console;
    FakeControl* fake = nullptr;
    PKCS11::TokenInfo fakeToken;
    BridgeSession* session = nullptr;
    const std::string soPin = "5678";
};

TEST_F(Module8, ImportListsAndDetails) {
    pki.Cert("root", "/CN=Root", pkt::Pki::Options());
    pki.Cert("sub", "/CN=Sub", pkt::Pki::Issued("root", pkt::Pki::SubCaExt()));
    pki.Cert("gw", "/CN=gw", pkt::Pki::Issued("sub", pkt::Pki::EndEntityExt()));
    pki.SelfSigned("other", "/CN=Other", {"basicConstraints=CA:FALSE"});

    // The file description: tokens, then each certificate's option against them.
    Reply parsed = Call(CM::CertCmdParseCertFile, Payload(pki.Der("root"), std::string()));
    ASSERT_EQ(parsed.code, 0);
    CommandStreamIn in(parsed.payload);
    uint32_t status = 9;
    std::vector<PKCS11::TokenInfo> tokens;
    std::vector<CertImportOption> options;
    std::vector<CRLInfo> crls;
    in >> status >> tokens >> options >> crls;
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(in.remaining(), 0u);
    ASSERT_EQ(options.size(), 1u);
    EXPECT_EQ(options[0].info.subject, "CN=Root");
    EXPECT_EQ(options[0].mode, uint32_t(CertImportTrusted));
    for (uint32_t index : options[0].tokens) EXPECT_TRUE(tokens.at(index).trustCapable);
    EXPECT_EQ(options[0].tokens.size(), tokens.size());  // both modules know PKCS#11 2.20

    EXPECT_EQ(ImportFile(pki.Der("root"), token, CertImportTrusted, &soPin), 0u);
    EXPECT_EQ(ImportFile(pki.Der("sub"), token, 3), 0u);  // stored plainly: an intermediate
    EXPECT_EQ(ImportFile(pki.Der("other"), token, 3), 0u);
    PutPublicKey(pki.Der("gw"), "gw-pair");
    EXPECT_EQ(ImportFile(pki.Der("gw"), token, CertImportPersonal), 0u);
    ASSERT_TRUE(Session()->GenerateKeyPair(PKI_ALG_RSA, 1024, "bare", false));
    EXPECT_EQ(Call(CM::CertCmdReloadAll, "").code, 0);

    EXPECT_EQ(Subjects(List(CM::CertListPersonal)),
              (std::vector<std::string>{"CN=gw", "Key Pair without Certificate"}));
    EXPECT_EQ(Subjects(List(CM::CertListTrusted)), std::vector<std::string>{"CN=Root"});
    EXPECT_EQ(Subjects(List(CM::CertListIntermediate)), std::vector<std::string>{"CN=Sub"});
    EXPECT_EQ(Subjects(List(CM::CertListOther)), std::vector<std::string>{"CN=Other"});
    Reply none = Call(CM::CertCmdEnumCertificates, Payload(uint32_t(4)));
    EXPECT_EQ(none.code, 0);
    EXPECT_TRUE(none.payload.empty());
    const auto personal = List(CM::CertListPersonal);
    EXPECT_EQ(personal[0].first.label, "Store");
    EXPECT_EQ(personal[0].second.kind, uint32_t(CertKindPersonal));
    EXPECT_EQ(personal[1].second.kind, uint32_t(CertKindNoCertificate));

    // Chain, details, verification, export.
    const std::string entry = Payload(personal[0].first, personal[0].second);
    Reply chain = Call(CM::CertCmdGetCertChain, entry);
    CommandStreamIn c(chain.payload);
    uint32_t result = 9, count = 0;
    c >> result >> count;
    EXPECT_EQ(result, uint32_t(CertChainTrusted));
    std::vector<std::string> members;
    for (uint32_t i = 0; i < count; ++i) {
        PKCS11::TokenInfo t;
        CertInfo info;
        c >> t >> info;
        members.push_back(info.subject);
    }
    EXPECT_EQ(members, (std::vector<std::string>{"CN=gw", "CN=Sub", "CN=Root"}));

    Reply details = Call(CM::CertCmdGetCertDetails, entry);
    CommandStreamIn d(details.payload);
    CertInfo info;
    CertExtentions ext;
    std::string publicKey;
    d >> info >> ext >> publicKey;
    EXPECT_EQ(d.remaining(), 0u);
    EXPECT_EQ(info.subject, "CN=gw");
    EXPECT_EQ(ext.key_usage_text, "Key Encipherment, Digital Signature");
    EXPECT_EQ(publicKey, pki.Run("openssl pkey -in gw.key -pubout -outform DER"));

    Reply verified = Call(CM::CertCmdVerifyCert, entry + Payload(uint32_t(0)));
    CommandStreamIn v(verified.payload);
    uint8_t ok = 9;
    std::string text;
    v >> ok >> text;
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(text, "");

    Reply exported =
        Call(CM::CertCmdExportCertificate, entry + Payload(uint32_t(CM::ExportPEM), std::string(), false, false));
    CommandStreamIn e(exported.payload);
    std::string pem;
    e >> result >> pem;
    EXPECT_EQ(result, uint32_t(CertExportOk));
    EXPECT_EQ(pem, pki.Pem("gw"));

    // Unknown certificates.
    CertInfo unknown = personal[0].second;
    unknown.serial = "00";
    const std::string missing = Payload(personal[0].first, unknown);
    EXPECT_TRUE(Call(CM::CertCmdGetCertChain, missing).payload.empty());
    EXPECT_TRUE(Call(CM::CertCmdGetCertDetails, missing).payload.empty());
    Reply notFound = Call(CM::CertCmdVerifyCert, missing + Payload(uint32_t(0)));
    CommandStreamIn n(notFound.payload);
    n >> ok >> text;
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(text, "Certificate not found");

    // Deletion.
    EXPECT_EQ(Call(CM::CertCmdDeleteCertificate, entry).code, 0);
    EXPECT_EQ(Subjects(List(CM::CertListPersonal)), std::vector<std::string>{"Key Pair without Certificate"});
}

TEST_F(Module8, SessionFileAndImportArguments) {
    pki.SelfSigned("a", "/CN=A", {"basicConstraints=CA:FALSE"});
    pki.SelfSigned("b", "/CN=B", {"basicConstraints=CA:FALSE"});
    pki.Cert("ca", "/CN=CA", pkt::Pki::Options());
    // No file yet: no certificate, no CRL at that index.
    Reply r = Call(CM::CertCmdImportCertificate, Payload(token, uint32_t(0), uint32_t(3), false));
    EXPECT_EQ(r.payload, Payload(uint32_t(CM::ImportCertError)));
    r = Call(CM::CertCmdImportCRL, Payload(fakeToken, uint32_t(0)));
    EXPECT_EQ(r.payload, Payload(uint32_t(CM::ImportCRLError)));

    // A second file replaces the first; indexes point into the new one.
    ASSERT_EQ(Call(CM::CertCmdParseCertFile, Payload(pki.Der("a"), std::string())).code, 0);
    ASSERT_EQ(Call(CM::CertCmdParseCertFile, Payload(pki.Der("b"), std::string())).code, 0);
    PKCS11::Manager::Instance().TokenLogout(token, nullptr);
    token = OnlyToken("Store");
    // An empty PIN is a PIN; no PIN at all lets the console answer.
    r = Call(CM::CertCmdImportCertificate, Payload(token, uint32_t(0), uint32_t(3), false, std::string()));
    EXPECT_EQ(r.payload, Payload(uint32_t(CM::ImportCertErrorLogin)));
    EXPECT_EQ(console.asked, 0);
    r = Call(CM::CertCmdImportCertificate, Payload(token, uint32_t(0), uint32_t(3), false));
    EXPECT_EQ(r.payload, Payload(uint32_t(CM::ImportCertOk)));
    EXPECT_EQ(console.asked, 1);
    EXPECT_EQ(Subjects(List(CM::CertListOther)), std::vector<std::string>{"CN=B"});
    r = Call(CM::CertCmdImportCertificate, Payload(token, uint32_t(1), uint32_t(3), false));
    EXPECT_EQ(r.payload, Payload(uint32_t(CM::ImportCertError)));  // index past the file

    // Unreadable files and wrong passwords stay the session's file with their status.
    Reply bad = Call(CM::CertCmdParseCertFile, Payload(std::string("junk"), std::string()));
    EXPECT_EQ(bad.payload, Payload(uint32_t(1)));
    pki.Run("openssl pkcs12 -export -in a.pem -inkey a.key -passout pass:pw -out a.p12");
    bad = Call(CM::CertCmdParseCertFile, Payload(kt::readFile(pki.path("a.p12")), std::string("nope")));
    EXPECT_EQ(bad.payload, Payload(uint32_t(2)));
    r = Call(CM::CertCmdImportCertificate, Payload(token, uint32_t(0), uint32_t(3), false));
    EXPECT_EQ(r.payload, Payload(uint32_t(CM::ImportCertError)));
}

TEST_F(Module8, CrlsAndPresharedKeys) {
    pki.Cert("ca", "/CN=CA", pkt::Pki::Options());
    pki.Crl("ca", "c");
    ASSERT_EQ(Call(CM::CertCmdParseCertFile, Payload(kt::readFile(pki.path("c.crl.pem")), std::string())).code, 0);
    EXPECT_EQ(Call(CM::CertCmdImportCRL, Payload(fakeToken, uint32_t(0))).payload, Payload(uint32_t(0)));
    // Two downloaded CRLs follow the token CRLs without a count.
    for (const char* address : {"http://crl.example/a.crl", "http://crl.example/b.crl"}) {
        const std::string der = kt::readFile(pki.path("c.crl"));
        auto* downloaded = new CM::X509CRL(CertEngine_CreateCRLHandle(der.data(), uint32_t(der.size())), true);
        downloaded->source = address;
        downloaded->token.label = address;
        CM::PutDownloadedCrlDB(downloaded);
    }
    Reply listed = Call(CM::CertCmdEnumCRLs, "");
    CommandStreamIn in(listed.payload);
    uint32_t n = 0;
    in >> n;
    ASSERT_EQ(n, 1u);
    std::vector<std::pair<PKCS11::TokenInfo, CRLInfo>> entries;
    while (in.remaining() > 0) {
        entries.emplace_back();
        in >> entries.back().first >> entries.back().second;
    }
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].first.label, "Fake");
    EXPECT_EQ(entries[1].first.label, "http://crl.example/a.crl");
    EXPECT_EQ(entries[2].first.label, "http://crl.example/b.crl");
    EXPECT_EQ(entries[1].second.crl_number, "1A");
    // Deleting a downloaded one leaves the token's alone, and the other way round.
    EXPECT_EQ(Call(CM::CertCmdDeleteCRL, Payload(entries[1].first, entries[1].second)).code, 0);
    EXPECT_EQ(Call(CM::CertCmdDeleteCRL, Payload(entries[0].first, entries[0].second)).code, 0);
    listed = Call(CM::CertCmdEnumCRLs, "");
    CommandStreamIn after(listed.payload);
    after >> n;
    EXPECT_EQ(n, 0u);
    EXPECT_GT(after.remaining(), 0u);  // b.crl is still downloaded
    CM::ClearDownloadedCrlDB();

    const std::string name = "site-b";
    EXPECT_EQ(Call(CM::CertCmdCreatePresharedKey, Payload(fakeToken, name, std::string("s3cret"))).payload,
              Payload(uint8_t(1)));
    EXPECT_EQ(Call(CM::CertCmdCreatePresharedKey, Payload(fakeToken, name, std::string("again"))).payload,
              Payload(uint8_t(0)));
    Reply keys = Call(CM::CertCmdEnumPresharedKeys, "");
    CommandStreamIn k(keys.payload);
    PKCS11::TokenInfo holder;
    std::string listedName;
    k >> n >> holder >> listedName;
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(holder.label, "Fake");
    EXPECT_EQ(listedName, name);
    EXPECT_EQ(Call(CM::CertCmdDeletePresharedKey, Payload(fakeToken, name)).code, 0);
    EXPECT_EQ(Call(CM::CertCmdEnumPresharedKeys, "").payload, Payload(uint32_t(0)));
}

TEST_F(Module8, RequestsOverTheBridge) {
    Reply offers = Call(CM::CertCmdGetCertRequestKeyInfo, Payload(token));
    CommandStreamIn in(offers.payload);
    std::vector<CertRequestKeyInfo> list;
    in >> list;
    EXPECT_EQ(in.remaining(), 0u);
    auto rsa = std::find_if(list.begin(), list.end(), [](const CertRequestKeyInfo& k) { return k.key_alg == 1; });
    ASSERT_NE(rsa, list.end());
    EXPECT_EQ(rsa->key_sizes.front(), 512u);
    EXPECT_NE(std::find(rsa->hash_algs.begin(), rsa->hash_algs.end(), uint32_t(PKI_HASH_SHA256)), rsa->hash_algs.end());
    CertRequestInfo info;
    info.key_alg = PKI_ALG_RSA;
    info.key_length = 1024;
    info.hash_alg = PKI_HASH_SHA256;
    info.subject = "CN=bridge-request";
    info.ip = "192.0.2.1";
    Reply made = Call(CM::CertCmdMakeCertRequest, Payload(token, info));
    CommandStreamIn m(made.payload);
    uint32_t code = 9;
    std::string pem;
    m >> code >> pem;
    EXPECT_EQ(code, 0u);
    kt::writeFile(pki.path("r.pem"), pem);
    EXPECT_NE(pki.RunWithErrors("openssl req -in r.pem -noout -verify").find("verify OK"), std::string::npos);
}

TEST_F(Module8, ChangesNeedAnAdministrator) {
    pki.SelfSigned("a", "/CN=A", {"basicConstraints=CA:FALSE"});
    ASSERT_EQ(ImportFile(pki.Der("a"), token, 3), 0u);
    const auto other = List(CM::CertListOther);
    ASSERT_EQ(other.size(), 1u);
    const std::string entry = Payload(other[0].first, other[0].second);
    Admin(false);
    CertRequestInfo request;
    struct {
        const char* name;
        long command;
        std::string payload;
        bool refused;
    } cases[] = {
        {"list", CM::CertCmdEnumCertificates, Payload(uint32_t(3)), false},
        {"parse a file", CM::CertCmdParseCertFile, Payload(pki.Der("a"), std::string()), false},
        {"import", CM::CertCmdImportCertificate, Payload(token, uint32_t(0), uint32_t(3), false), true},
        {"import a CRL", CM::CertCmdImportCRL, Payload(fakeToken, uint32_t(0)), true},
        {"delete", CM::CertCmdDeleteCertificate, entry, true},
        {"export without key", CM::CertCmdExportCertificate,
         entry + Payload(uint32_t(CM::ExportPKCS12), std::string("pw"), false, false), false},
        {"export with key", CM::CertCmdExportCertificate,
         entry + Payload(uint32_t(CM::ExportPKCS12), std::string("pw"), false, true), true},
        {"request offers", CM::CertCmdGetCertRequestKeyInfo, Payload(token), false},
        {"make a request", CM::CertCmdMakeCertRequest, Payload(token, request), true},
        {"list preshared keys", CM::CertCmdEnumPresharedKeys, "", false},
        {"create a preshared key", CM::CertCmdCreatePresharedKey,
         Payload(fakeToken, std::string("k"), std::string("v")), true},
        {"delete a preshared key", CM::CertCmdDeletePresharedKey, Payload(fakeToken, std::string("k")), true},
        {"list CRLs", CM::CertCmdEnumCRLs, "", false},
        {"delete a CRL", CM::CertCmdDeleteCRL, Payload(fakeToken, CRLInfo()), true},
        {"chain", CM::CertCmdGetCertChain, entry, false},
        {"details", CM::CertCmdGetCertDetails, entry, false},
        {"verify", CM::CertCmdVerifyCert, entry + Payload(uint32_t(0)), false},
        {"reload", CM::CertCmdReloadAll, "", false},
    };
    for (const auto& c : cases) {
        Reply r = Call(c.command, c.payload);
        EXPECT_EQ(r.code, c.refused ? int(CommandResponse::AuthRequired) : 0) << c.name;
    }
    EXPECT_EQ(Subjects(List(CM::CertListOther)), std::vector<std::string>{"CN=A"});  // nothing was deleted
}

TEST_F(Module8, MalformedRequestsAndFailedDeletions) {
    const std::string ok = Payload(uint32_t(1));
    struct {
        const char* name;
        long command;
        std::string payload;
    } cases[] = {
        {"no list kind", CM::CertCmdEnumCertificates, ""},
        {"token record cut short", CM::CertCmdDeletePresharedKey, Payload(uint32_t(1), std::string("lab"))},
        {"import without its index", CM::CertCmdImportCertificate, Payload(token)},
        {"a string longer than the payload", CM::CertCmdParseCertFile, Payload(uint32_t(1000)) + "abc"},
        {"no such command", 17, ok},
        {"negative command", -1, ok},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Call(c.command, c.payload).code, int(CommandResponse::Refused)) << c.name;
        EXPECT_EQ(Call(CM::CertCmdEnumCertificates, ok).code, 0) << c.name << ": the session still works";
    }

    // A token that refuses to destroy objects: the deletion is answered as failed.
    pki.SelfSigned("a", "/CN=A", {"basicConstraints=CA:FALSE"});
    ASSERT_EQ(ImportFile(pki.Der("a"), fakeToken, 3), 0u);
    ASSERT_EQ(Call(CM::CertCmdCreatePresharedKey, Payload(fakeToken, std::string("k"), std::string("v"))).code, 0);
    const auto other = List(CM::CertListOther);
    ASSERT_EQ(other.size(), 1u);
    fake->destroyResult = CKR_DEVICE_ERROR;
    EXPECT_EQ(Call(CM::CertCmdDeleteCertificate, Payload(other[0].first, other[0].second)).code,
              int(CommandResponse::Refused));
    EXPECT_EQ(Call(CM::CertCmdDeletePresharedKey, Payload(fakeToken, std::string("k"))).code,
              int(CommandResponse::Refused));
    fake->destroyResult = CKR_OK;
    EXPECT_EQ(Call(CM::CertCmdDeleteCertificate, Payload(other[0].first, other[0].second)).code, 0);
    EXPECT_EQ(Call(CM::CertCmdDeletePresharedKey, Payload(fakeToken, std::string("k"))).code, 0);
}

TEST_F(Module8, ClientsHearOfCertificateAndKeyChangesOnly) {
    const int fd = raw::openReceiveSession();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(ReceiverReady());
    pki.Cert("ca", "/CN=CA", pkt::Pki::Options());
    pki.Crl("ca", "c");
    // A CRL alone changes no list the clients show.
    ASSERT_EQ(Call(CM::CertCmdParseCertFile, Payload(kt::readFile(pki.path("c.crl")), std::string())).code, 0);
    ASSERT_EQ(Call(CM::CertCmdImportCRL, Payload(fakeToken, uint32_t(0))).payload, Payload(uint32_t(0)));
    ASSERT_EQ(Call(CM::CertCmdCreatePresharedKey, Payload(fakeToken, std::string("n"), std::string("v"))).code, 0);
    raw::Command note;
    ASSERT_TRUE(raw::readCommand(fd, note));
    EXPECT_EQ(note.module, uint32_t(bridge::module::Notifications));
    EXPECT_EQ(note.command, int32_t(NOTIFY_CERTS_CHANGED));
    EXPECT_TRUE(note.payload.empty());
    ASSERT_TRUE(raw::answer(fd, 0));
    EXPECT_TRUE(raw::silent(fd, 500));  // one notification: the preshared key's

    EXPECT_EQ(Call(CM::CertCmdDeletePresharedKey, Payload(fakeToken, std::string("n"))).code, 0);
    ASSERT_TRUE(raw::readCommand(fd, note));
    EXPECT_EQ(note.command, int32_t(NOTIFY_CERTS_CHANGED));
    raw::answer(fd, 0);
    close(fd);
}

}  // namespace
