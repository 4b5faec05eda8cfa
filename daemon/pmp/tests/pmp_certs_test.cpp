// The certificate commands on SoftHSM2 tokens (and on the scripted module
// where a token's inside must be seen): each handler runs as the event
// manager would run it, with the command's posting request as its data; the
// request frame has a session configured over a scripted engine, and the
// test plays the engine's queries to read what goes to the server. openssl
// and pkcs11-tool judge the request and the key it left on the token.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ike_fixture.h"
#include "journal/value_text.h"
#include "kt/support.h"
#include "kt/wait.h"
#include "pmp/pmp_client.h"
#include "pmp/pmp_client_commands.h"
#include "pmp/pmp_protocol.h"
#include "pkivault/cert_file.h"
#include "pmp/pmp_tools.h"
#include "reactor.h"
#include "scripted_query.h"

namespace {

using PMP::Request_t;
using PMP::client::PostRequest_t;
using pmpt::Attr;
using pmpt::be16;
using pmpt::ScriptedQuery;

typedef void (*handler_t)(const _em_dest_t*);

// The request that configures the frame's session: done at its first reply.
class OneReply : public Request_t {
public:
    OneReply() : Request_t("session") {}
    int on_process_server_reply(IkeQuery& query) override {
        Request_t::on_process_server_reply(query);
        return RESULT_REPLY;
    }
};

// The engine: it records the sessions the frame starts.
std::mutex g_starts_lock;
std::vector<void*> g_starts;

PMP::client_ops_t scriptedOps() {
    PMP::client_ops_t ops;
    ops.initiate = [](uint64_t, IkeSaGoal, void* context, const IPSEC_RULE_ID&) {
        std::lock_guard<std::mutex> g(g_starts_lock);
        g_starts.push_back(context);
        return true;
    };
    // Timed waits of the frame end at once.
    ops.wait_until = [](basekit::ConditionVariable::Lock&, time_t) { return false; };
    return ops;
}

bool serve(IkeQuery& q) {
    return q.numParams(IKE_QP_CFG_TYPE) == PMP::OP_NONE ? PMP::client::send_request_to_server(q)
                                                        : PMP::client::process_server_reply(q);
}

// What the server received of one posted result.
struct Posted {
    bool sent = false;  // a request was served at all
    std::string body;   // the pieces joined and decompressed
    std::string message;
    std::vector<Attr> last;  // the attributes of the last REQUEST
};

const char* const kSubject = "O=Kormine,CN=agent-1";

std::string Genreq(const std::string& inner, const std::string& root = "cert-genreq", const std::string& seed = "") {
    const std::string seedAttr = seed.empty() ? "" : " seed=\"" + seed + "\"";
    return "<" + root + seedAttr + ">" + inner + "</" + root + ">";
}

class CertCommands : public pkt::IkeStoreTest {
protected:
    void SetUp() override {
        IkeStoreTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        {
            std::lock_guard<std::mutex> g(g_starts_lock);
            g_starts.clear();
        }
        PMP::client::set_ops(scriptedOps());
        PMP::client::client_init();
        ConfigureSession();
    }
    void TearDown() override {
        PMP::client::client_finit();
        PMP::client::set_ops(PMP::client_ops_t());
        IkeStoreTest::TearDown();
    }

    // One session over an IPsec rule: its parameters stay for the requests
    // queued later, as on an agent that fetched its policy.
    void ConfigureSession() {
        OneReply first;
        Request_t::result_t result = Request_t::RESULT_RUNNING;
        std::thread t([&] { result = first.InitiatePmpSession(IPSEC_RULE_ID{7}); });
        const bool started = kt::eventually([] {
            std::lock_guard<std::mutex> g(g_starts_lock);
            return !g_starts.empty();
        });
        if (started) {
            void* cell = g_starts[0];
            ScriptedQuery request(PMP::OP_NONE, cell);
            EXPECT_TRUE(serve(request));
            ScriptedQuery reply(PMP::OP_REPLY, cell);
            reply.received(PMP::ATTR_PMP_VERSION, be16(3));
            EXPECT_TRUE(serve(reply));
        }
        t.join();
        ASSERT_TRUE(started);
        ASSERT_EQ(Request_t::RESULT_REPLY, result);
    }

    // Runs the handler on the command's posting request (flag 1: as run on
    // the caller's thread) and plays the engine until the result is posted.
    Posted Run(handler_t handler, const std::string& body, int32_t flag = 0) {
        const bool genreq = handler == PMP::client::pmp_client_process_command_cert_genreq_async_;
        PostRequest_t* request = PMP::client::create_post_request_(genreq ? "genreq" : "certimport", 4,
                                                                   genreq ? "cert-genreq" : "cert-import", "cmd-7",
                                                                   "agent", "cookie-1", pkt::ExchangeIdent());
        request->body = body;
        _em_dest_t event{};
        event.data = request;
        event.handler = handler;
        event.flag = flag;
        handler(&event);
        return Collect();
    }

    static Posted Collect() {
        Posted p;
        void* cell = nullptr;
        ScriptedQuery first(PMP::OP_NONE, cell);
        p.sent = serve(first);
        if (!p.sent) return p;
        std::string packed;
        std::vector<Attr> sent = first.sent;
        for (int round = 0; round < 1000; ++round) {
            bool done = false;
            for (const Attr& a : sent) {
                if (a.type == PMP::ATTR_LSP_BODY || a.type == PMP::ATTR_LSP_BODY_LAST) packed += a.value;
                if (a.type == PMP::ATTR_LSP_BODY_LAST) done = true;
                if (a.type == PMP::ATTR_LSP_MESSAGE) p.message = a.value;
            }
            if (done) {
                p.last = sent;
                break;
            }
            ScriptedQuery next(PMP::OP_REPLY, cell);
            next.received(PMP::ATTR_PMP_VERSION, be16(4));
            EXPECT_TRUE(serve(next));
            sent = next.sent;
        }
        // The last piece's reply ends the request (it deletes itself).
        ScriptedQuery end(PMP::OP_REPLY, cell);
        end.received(PMP::ATTR_PMP_VERSION, be16(4));
        EXPECT_TRUE(serve(end));
        EXPECT_TRUE(end.sent.empty());
        if (!packed.empty()) {
            EXPECT_TRUE(pmp_tools_uncompress_data(packed, p.body));
        }
        return p;
    }

    // The private RSA keys on the token, as pkcs11-tool lists them.
    std::vector<std::string> PrivateKeys() {
        const kt::CommandResult r = kt::run({"pkcs11-tool", "--module", SOFTHSM_MODULE, "--token-label", "Store",
                                             "--login", "--pin", pin, "--list-objects", "--type", "privkey"});
        EXPECT_EQ(r.status, 0) << r.output;
        std::vector<std::string> keys;
        size_t at = 0;
        while ((at = r.output.find("Private Key Object", at)) != std::string::npos) {
            const size_t end = r.output.find("Private Key Object", at + 1);
            keys.push_back(r.output.substr(at, end == std::string::npos ? std::string::npos : end - at));
            at += 1;
        }
        return keys;
    }
};

TEST(CertParse, ValuesOfTheRequestCommand) {
    const struct {
        const char* text;
        uint32_t alg;
    } algs[] = {
        {"RSA", PKI_ALG_RSA},
        {"rsa", PKI_ALG_RSA},
        {"SHA256", PKI_HASH_SHA256},
        {"sha256rsa", PKI_HASH_SHA256 | PKI_ALG_RSA},
        {"GOST R 34.10-2001", PKI_ALG_GOST3410_2001},
        {"RSA ", 0},
        {"", 0},
        {nullptr, 0},
    };
    for (const auto& c : algs) EXPECT_EQ(c.alg, PMP::client::parse_pki_alg_t(c.text)) << (c.text ? c.text : "null");

    const struct {
        const char* text;
        uint32_t value;
    } numbers[] = {
        {"2048", 2048},
        {"0", 0},
        {"", 0},
        {nullptr, 0},
        {"4294967295", 4294967295u},
        {"4294967296", 0},
        {"99999999999999999999", 0},
        {"512bits", 512},
        {"-1", 0},
    };
    for (const auto& c : numbers) EXPECT_EQ(c.value, PMP::client::parse_uint32_t(c.text)) << (c.text ? c.text : "null");

    const struct {
        const char* text;
        bool value;
    } flags[] = {
        {"1", true},  {"yes", true},   {"on", true},  {"true", true}, {"Yes", false},   {"TRUE", false},
        {"0", false}, {"yes ", false}, {"no", false}, {"", false},    {nullptr, false},
    };
    for (const auto& c : flags) EXPECT_EQ(c.value, PMP::client::parse_bool_t(c.text)) << (c.text ? c.text : "null");
}

TEST_F(CertCommands, GenreqPostsAVerifiableRequestWhoseKeyStaysOnTheToken) {
    KT_REQUIRE_PROGRAM("pkcs11-tool");
    const size_t before = PrivateKeys().size();
    const Posted p = Run(PMP::client::pmp_client_process_command_cert_genreq_async_,
                         Genreq("<key alg=\"rsa\" len=\"2048\" exportable=\"Yes\"/><digest alg=\"SHA256\"/>"
                                "<subject dn=\"" +
                                    std::string(kSubject) +
                                    "\"/><alt-subject ip=\"10.1.2.3\" email=\"agent@example.org\" "
                                    "dns=\"agent.example.org\"/>",
                                "cert-genreq", "c2VlZCBieXRlcw=="));
    ASSERT_TRUE(p.sent);
    EXPECT_EQ("", p.message);
    ASSERT_EQ(0u, p.body.find("-----BEGIN CERTIFICATE REQUEST-----")) << p.body;
    // The result's trailing attributes name the command it answers.
    EXPECT_NE(std::find(p.last.begin(), p.last.end(), Attr{PMP::ATTR_JK_HEADER, "pmp-cmd=cert-genreq"}), p.last.end());
    EXPECT_NE(std::find(p.last.begin(), p.last.end(), Attr{PMP::ATTR_JK_HEADER, "pmp-cmd-id=cmd-7"}), p.last.end());

    File("posted.csr", p.body);
    const std::string text = pki.RunWithErrors("openssl req -in posted.csr -verify -noout -text");
    EXPECT_NE(text.find("verify OK"), std::string::npos) << text;
    EXPECT_NE(text.find("Subject: O = Kormine, CN = agent-1"), std::string::npos) << text;
    EXPECT_NE(text.find("Public-Key: (2048 bit)"), std::string::npos) << text;
    EXPECT_NE(text.find("sha256WithRSAEncryption"), std::string::npos) << text;
    EXPECT_NE(text.find("IP Address:10.1.2.3"), std::string::npos) << text;
    EXPECT_NE(text.find("email:agent@example.org"), std::string::npos) << text;
    EXPECT_NE(text.find("DNS:agent.example.org"), std::string::npos) << text;

    // One new private key, made on the token and not exportable ("Yes" is
    // not one of the true words).
    const std::vector<std::string> keys = PrivateKeys();
    ASSERT_EQ(before + 1, keys.size());
    bool found = false;
    for (const std::string& k : keys) {
        if (k.find("local") == std::string::npos) continue;
        found = true;
        EXPECT_NE(k.find("never extractable"), std::string::npos) << k;
    }
    EXPECT_TRUE(found);
}

TEST_F(CertCommands, GenreqRefusalsPostTheCommandBackWithTheReason) {
    const std::string key = "<key alg=\"RSA\" len=\"1024\"/>";
    const std::string digest = "<digest alg=\"sha256\"/>";
    const std::string subject = "<subject dn=\"CN=agent-1\"/>";
    const struct {
        const char* name;
        std::string body;
        const char* message;
    } cases[] = {
        {"key alg names a hash", Genreq("<key alg=\"SHA256\" len=\"1024\"/>" + digest + subject),
         "Key alg unknown or key len not specified"},
        {"key alg names a signature", Genreq("<key alg=\"sha256RSA\" len=\"1024\"/>" + digest + subject),
         "Key alg unknown or key len not specified"},
        {"unknown key alg", Genreq("<key alg=\"RSA2\" len=\"1024\"/>" + digest + subject),
         "Key alg unknown or key len not specified"},
        {"no len", Genreq("<key alg=\"RSA\"/>" + digest + subject), "Key alg unknown or key len not specified"},
        {"len 0", Genreq("<key alg=\"RSA\" len=\"0\"/>" + digest + subject),
         "Key alg unknown or key len not specified"},
        {"no key element", Genreq(digest + subject), "Key alg unknown or key len not specified"},
        {"digest names a signature", Genreq(key + "<digest alg=\"sha256RSA\"/>" + subject), "Digest alg unknown"},
        {"digest names a key", Genreq(key + "<digest alg=\"RSA\"/>" + subject), "Digest alg unknown"},
        {"no digest", Genreq(key + subject), "Digest alg unknown"},
        {"no dn", Genreq(key + digest + "<subject/>"), "DN not specified"},
        {"no subject", Genreq(key + digest), "DN not specified"},
        {"root certgenreq", Genreq(key + digest + subject, "certgenreq"),
         "Bad xml format: invalid root item: certgenreq"},
    };
    const size_t before = PrivateKeys().size();
    for (const auto& c : cases) {
        const Posted p = Run(PMP::client::pmp_client_process_command_cert_genreq_async_, c.body);
        ASSERT_TRUE(p.sent) << c.name;
        EXPECT_EQ(c.message, p.message) << c.name;
        EXPECT_EQ(c.body, p.body) << c.name;
    }
    EXPECT_EQ(before, PrivateKeys().size());
    EXPECT_EQ(0u, log.Count("Can't parse xml")) << log.Dump();
}

TEST_F(CertCommands, GenreqMalformedXmlIsLoggedAndPostedBack) {
    const std::string bodies[] = {
        "<cert-genreq><key alg=\"RSA\" len=\"1024\"></cert-genreq>",
        "<cert-genreq><key alg=\"RSA\" len=\"1024\"/>",
        "<cert-genreq seed=\"a></cert-genreq>",
        "not xml at all",
        "",
    };
    for (const std::string& body : bodies) {
        log.Clear();
        const Posted p = Run(PMP::client::pmp_client_process_command_cert_genreq_async_, body);
        ASSERT_TRUE(p.sent) << body;
        const std::string prefix = "Bad xml format: ";
        ASSERT_EQ(0u, p.message.find(prefix)) << body << ": " << p.message;
        const std::string why = p.message.substr(prefix.size());
        EXPECT_FALSE(why.empty()) << body;
        EXPECT_EQ(body, p.body);
        // Message 336 with the parser's own text.
        EXPECT_EQ(1u, log.CountAttr("Can't parse xml: " + why)) << body << "\n" << log.Dump();
    }
}

TEST_F(CertCommands, GenreqWithoutASupportingTokenSaysSo) {
    const std::string body =
        Genreq("<key alg=\"RSA\" len=\"1024\"/><digest alg=\"SHA256\"/><subject dn=\"CN=agent-1\"/>");
    PKCS11::Manager::Instance().FreeProviders();
    Posted p = Run(PMP::client::pmp_client_process_command_cert_genreq_async_, body);
    ASSERT_TRUE(p.sent);
    EXPECT_EQ("Token not found", p.message);
    EXPECT_EQ(body, p.body);
    // A mechanism no token offers: a key algorithm SoftHSM2 does not make.
    PKCS11::ProviderInfo info = tokenhub_test::Prov(SOFTHSM_MODULE, "SoftHSM");
    ASSERT_TRUE(PKCS11::Manager::Instance().AddProvider(info, false));
    const std::string dh =
        Genreq("<key alg=\"DHKA\" len=\"1024\"/><digest alg=\"SHA256\"/><subject dn=\"CN=agent-1\"/>");
    p = Run(PMP::client::pmp_client_process_command_cert_genreq_async_, dh);
    EXPECT_EQ("Token not found", p.message);
    EXPECT_EQ(dh, p.body);
}

// A token the user is not logged in to is chosen only when no supporting
// token is logged in; then the certificate manager's failure is posted.
TEST_F(CertCommands, GenreqFailureOfTheTokenPostsItsName) {
    const std::string body =
        Genreq("<key alg=\"RSA\" len=\"1024\"/><digest alg=\"SHA256\"/><subject dn=\"CN=agent-1\"/>");
    PKCS11::Manager::Instance().TokenLogout(token, nullptr);
    const size_t before = PrivateKeys().size();
    const Posted p = Run(PMP::client::pmp_client_process_command_cert_genreq_async_, body);
    ASSERT_TRUE(p.sent);
    EXPECT_EQ("MakeCertRequestErrorLogin", p.message);
    EXPECT_EQ("", p.body);
    EXPECT_EQ(before, PrivateKeys().size());
}

// Two tokens: a personal certificate of the subject draws the request to
// its token while that one is logged in; otherwise the first logged-in
// supporting token takes it, whatever holds certificates.
class CertTokenChoice : public CertCommands {
protected:
    void SetUp() override {
        CertCommands::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_EQ(0, kt::run({"softhsm2-util", "--init-token", "--free", "--label", "Second", "--so-pin", soPin,
                              "--pin", pin})
                         .status);
        PKCS11::Manager::Instance().FreeProviders();
        PKCS11::ProviderInfo info = tokenhub_test::Prov(SOFTHSM_MODULE, "SoftHSM");
        ASSERT_TRUE(PKCS11::Manager::Instance().AddProvider(info, false));
        // The two in the order the token manager lists them (SoftHSM2 fixes
        // none); its free slot's token is never logged in.
        std::vector<PKCS11::TokenInfo> all;
        PKCS11::Manager::Instance().EnumTokens(all, nullptr, PKI_ALG_RSA | PKI_HASH_SHA256);
        for (const PKCS11::TokenInfo& t : all)
            if (t.label == "Store" || t.label == "Second") tokens.push_back(t);
        ASSERT_EQ(2u, tokens.size());
    }
    void Login(size_t i, bool in) {
        if (in) {
            ASSERT_TRUE(PKCS11::Manager::Instance().TokenLogin(tokens[i], false, heldPin, false, nullptr));
        } else {
            PKCS11::Manager::Instance().TokenLogout(tokens[i], nullptr);
        }
    }
    // A personal certificate of the subject whose key pair openssl made
    // and put on token i.
    void PersonalOn(size_t i, const std::string& name, const std::string& subject) {
        pki.Key(name, "rsa:1024");
        ASSERT_EQ(0, kt::run({"softhsm2-util", "--import", pki.path(name + ".key"), "--token", tokens[i].label,
                              "--label", name, "--id", "0d0" + std::to_string(i), "--pin", pin})
                         .status);
        pki.Cert("ca-" + name, "/CN=Issuer of " + name, pkt::Pki::Options());
        pki.Cert(name, subject, pkt::Pki::Issued("ca-" + name, pkt::Pki::EndEntityExt()));
        CM::X509CertFile file(pki.Der(name), "");
        ASSERT_FALSE(file.certs.empty());
        ASSERT_EQ(0u, store.ImportCertificate(tokens[i], file.certs[0], CertImportPersonal, false, &heldPin));
        store.Reload();
    }
    size_t Keys(size_t i) {
        const kt::CommandResult r =
            kt::run({"pkcs11-tool", "--module", SOFTHSM_MODULE, "--token-label", tokens[i].label, "--login", "--pin",
                     pin, "--list-objects", "--type", "privkey"});
        EXPECT_EQ(r.status, 0) << r.output;
        size_t n = 0;
        for (size_t at = r.output.find("Private Key Object"); at != std::string::npos;
             at = r.output.find("Private Key Object", at + 1))
            ++n;
        return n;
    }
    // Runs the request for the subject; the index of the token that got the new key.
    int Requested(const std::string& subject) {
        const size_t before[2] = {Keys(0), Keys(1)};
        const Posted p =
            Run(PMP::client::pmp_client_process_command_cert_genreq_async_,
                Genreq("<key alg=\"RSA\" len=\"1024\"/><digest alg=\"SHA256\"/><subject dn=\"" + subject + "\"/>"));
        EXPECT_EQ("", p.message);
        const size_t after[2] = {Keys(0), Keys(1)};
        int where = -1;
        for (int i = 0; i < 2; ++i)
            if (after[i] == before[i] + 1) where = where == -1 ? i : 2;
        return where;
    }
    std::vector<PKCS11::TokenInfo> tokens;
};

TEST_F(CertTokenChoice, PersonalCertificateOfTheSubjectDrawsItsLoggedInToken) {
    KT_REQUIRE_PROGRAM("pkcs11-tool");
    Login(0, true);
    Login(1, true);
    PersonalOn(1, "held", "/CN=held");
    // Both logged in: the certificate's token, though it is listed second.
    EXPECT_EQ(1, Requested("CN=held"));
    // Another subject: the first logged-in token.
    EXPECT_EQ(0, Requested("CN=other"));
    // The certificate's token logged out: passed over for the logged-in one.
    Login(1, false);
    EXPECT_EQ(0, Requested("CN=held"));
    // Only the second logged in: it is the first logged-in supporting token.
    Login(0, false);
    Login(1, true);
    EXPECT_EQ(1, Requested("CN=other"));
}

TEST_F(CertCommands, SynchronousRunPostsNothing) {
    // The request is deleted (under ASan a leak or a second free shows).
    for (handler_t h : {PMP::client::pmp_client_process_command_cert_genreq_async_,
                        PMP::client::pmp_client_process_command_cert_import_async_}) {
        const Posted p =
            Run(h, Genreq("<key alg=\"RSA\" len=\"1024\"/><digest alg=\"SHA256\"/><subject dn=\"CN=x\"/>"), 1);
        EXPECT_FALSE(p.sent);
    }
}

TEST_F(CertCommands, ImportPutsTheCertificateInTheStoreAndPostsAnEmptyBody) {
    pkt::PinAnswers answers;
    PKCS11::Manager::Instance().SetTokenPasswordHandler(&answers);
    pki.Cert("ca", "/CN=Imported CA", pkt::Pki::Options());
    const Posted p = Run(PMP::client::pmp_client_process_command_cert_import_async_, pki.Pem("ca"));
    PKCS11::Manager::Instance().SetTokenPasswordHandler(nullptr);
    ASSERT_TRUE(p.sent);
    EXPECT_EQ("", p.message);
    EXPECT_EQ("", p.body);
    EXPECT_NE(std::find(p.last.begin(), p.last.end(), Attr{PMP::ATTR_JK_HEADER, "pmp-cmd=cert-import"}), p.last.end());
    store.Reload();
    pkt::Handle imported(Trusted("CN=Imported CA"));
    EXPECT_TRUE(imported);
}

TEST_F(CertCommands, ImportErrorsGoToTheMessage) {
    pki.Cert("root", "/CN=Root CA", pkt::Pki::Options());
    pki.Cert("lone", "/CN=lone", pkt::Pki::Issued("root", pkt::Pki::EndEntityExt()));
    const struct {
        const char* name;
        std::string body;
        const char* message;
    } cases[] = {
        {"not a certificate", "no certificate at all", "can't parse cert data"},
        {"cut short", pki.Pem("root").substr(0, 200), "can't parse cert data"},
        {"no key pair for it", pki.Pem("lone"), "Key Pair not found for cert: CN=lone"},
    };
    for (const auto& c : cases) {
        const Posted p = Run(PMP::client::pmp_client_process_command_cert_import_async_, c.body);
        ASSERT_TRUE(p.sent) << c.name;
        EXPECT_EQ(c.message, p.message) << c.name;
        EXPECT_EQ("", p.body) << c.name;
    }
}

// The seed reaches the token's generator: decoded when it is base64, as
// its text when it is not. The scripted module offers the signature but
// cannot make one, so the request fails after seeding and its error name
// is posted.
class CertSeed : public CertCommands {
protected:
    void SetUp() override {
        CertCommands::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        PKCS11::Manager::Instance().FreeProviders();
        fake = pkt::FreshFake(FAKE_MODULE_A);
        ASSERT_NE(fake, nullptr);
        fake->mechanisms = {{CKM_GOSTR3410_KEY_PAIR_GEN, CKF_GENERATE_KEY_PAIR, 0, 0},
                            {CKM_GOSTR3410, CKF_SIGN, 0, 0},
                            {CKM_GOSTR3411, CKF_DIGEST, 0, 0}};
        PKCS11::ProviderInfo info = tokenhub_test::Prov(FAKE_MODULE_A, "A");
        ASSERT_TRUE(PKCS11::Manager::Instance().AddProvider(info, false));
    }
    void TearDown() override {
        if (fake != nullptr) fake->mechanisms.clear();
        CertCommands::TearDown();
    }
    FakeControl* fake = nullptr;
};

TEST_F(CertSeed, Base64SeedIsDecodedAndAnyOtherPassedAsText) {
    const struct {
        const char* seed;
        const char* given;
    } cases[] = {
        {"ZW50cm9weQ==", "entropy"},
        {"not base64!", "not base64!"},
        {"====", "===="},
    };
    for (const auto& c : cases) {
        fake->seeded.clear();
        const std::string body = Genreq(
            "<key alg=\"GOST R 34.10-2001\" len=\"512\"/><digest alg=\"GOST 34.11-94\"/><subject dn=\"CN=gost\"/>",
            "cert-genreq", c.seed);
        const Posted p = Run(PMP::client::pmp_client_process_command_cert_genreq_async_, body);
        ASSERT_TRUE(p.sent) << c.seed;
        EXPECT_EQ(std::vector<std::string>{c.given}, fake->seeded) << c.seed;
        EXPECT_EQ("MakeCertRequestSignatureError", p.message) << c.seed;
        EXPECT_EQ("", p.body) << c.seed;
    }
}

}  // namespace
