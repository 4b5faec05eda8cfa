// Certificates, CRLs and preshared keys stored on tokens.
#include <functional>
#include <map>

#include "pkcs11session.h"
#include "tokenhub_fixture.h"

using namespace tokenhub_test;

namespace {

// Fixture for the tests that run against a real SoftHSM module. Each test starts with a freshly
// initialised token labelled Store, the module registered with the manager, and the token's
// description in the token field. The tests then reach the token through sessions made by Open.
class StoredObjects : public ::testing::Test {
protected:
    // An unmet requirement or a failed assertion ends SetUp early, and GoogleTest then does not
    // run the test body. The logger is set before AddProvider, so that it is already in place
    // while the module is loaded.
    void SetUp() override {
        ResetEtc();
        TOKENHUB_REQUIRE_SOFTHSM();
        KT_REQUIRE_PROGRAM("openssl");
        ASSERT_TRUE(InitSoftHsm("Store"));
        PKCS11::Manager::SetDefaultLogger(&log);
        PKCS11::ProviderInfo info = Prov(SOFTHSM_MODULE, "SoftHSM");
        ASSERT_TRUE(PKCS11::Manager::Instance().AddProvider(info, false));
        token = OnlyToken("Store");
    }
    // Runs after the test body has returned, so the sessions a test holds as locals are destroyed
    // before the manager is reset.
    void TearDown() override { ResetManager(); }
    std::unique_ptr<PKCS11::TokenSession> Open(bool login = true) {
        const secret::String pin("1234");
        auto s = std::make_unique<PKCS11::TokenSession>(
            token, login ? PKCS11::TokenSession::OpenLogin : PKCS11::TokenSession::OpenNoLogin, &pin, nullptr);
        // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function with
        // a result cannot do.
        EXPECT_TRUE(s->opened);
        return s;
    }
    // Returns the DER bytes of a new self-signed certificate. -nodes leaves the key file
    // unencrypted, so openssl does not stop to ask for a passphrase. The key stays in the
    // temporary directory and has nothing to do with the key pairs that tests generate on the
    // token.
    std::string Certificate() {
        const std::string dir = kt::makeTempDir("cert");
        kt::shell("cd '" + dir +
                  "' && openssl req -x509 -newkey rsa:1024 -nodes -keyout k.pem -subj /CN=Store "
                  "-outform DER -out c.der 2>/dev/null");
        return kt::readFile(dir + "/c.der");
    }

    RecordingLogger log;
    // The description as it was in SetUp. A test that needs the current login state asks OnlyToken
    // again.
    PKCS11::TokenInfo token;
};

// The id alone ties a certificate to a key pair: the certificate made here belongs to a different
// key than the pair stored as with-cert. Three objects under that id must give one entry, and a
// pair without a certificate must give an entry of its own.
TEST_F(StoredObjects, CertificatesAndKeyPairsAreListedOncePerId) {
    auto s = Open();
    ASSERT_TRUE(s->GenerateKeyPair(PKI_ALG_RSA, 1024, "with-cert", false));
    ASSERT_TRUE(s->GenerateKeyPair(PKI_ALG_RSA, 1024, "bare", false));
    PKCS11::CertObject cert;
    cert.id = "with-cert";
    cert.value = Certificate();
    cert.category = 1;
    ASSERT_TRUE(s->CreateCertObject(cert, "subject-der", nullptr));
    std::vector<PKCS11::CertObject> list;
    s->EnumCertificates(list);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, "with-cert");
    EXPECT_EQ(list[0].value, cert.value);
    EXPECT_EQ(list[0].category, 1u);
    EXPECT_FALSE(list[0].trusted);
    // The test sets no such date on the certificate, and the entry reads back with all 64 bits
    // set, the largest value.
    EXPECT_EQ(list[0].privateKeyNotAfter, ~uint64_t(0));
    EXPECT_EQ(list[1].id, "bare");
    // A key pair without a certificate shows up as category 333 with an empty value, and its
    // algorithm is still filled in.
    EXPECT_EQ(list[1].category, 333u);
    EXPECT_EQ(list[1].keyAlg, static_cast<pki_alg_t>(PKI_ALG_RSA));
    EXPECT_TRUE(list[1].value.empty());

    // Certificate, public key and private key are separate objects, so clearing an id takes three
    // deletions. A key left behind could keep the id in the list, as the keys of bare do.
    ASSERT_TRUE(s->DeleteCertObject("with-cert"));
    ASSERT_TRUE(s->DeletePubKeyObject("with-cert"));
    ASSERT_TRUE(s->DeletePrivKeyObject("with-cert"));
    list.clear();
    s->EnumCertificates(list);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].id, "bare");
}

TEST_F(StoredObjects, TrustedCertificateNeedsTheSecurityOfficer) {
    ASSERT_TRUE(token.trustCapable);
    auto s = Open();
    PKCS11::CertObject cert;
    cert.id = "ca";
    cert.value = Certificate();
    cert.category = 2;
    cert.trusted = true;
    // With a wrong officer PIN the call must fail and also raise soLoginFailed, which tells the
    // caller that the PIN was the cause.
    const secret::String wrong("0000");
    EXPECT_FALSE(s->CreateCertObject(cert, "subject", &wrong));
    EXPECT_TRUE(s->soLoginFailed);
    // Lowered by hand, so that the second attempt does not start with the mark of the first.
    s->soLoginFailed = false;
    const secret::String so("5678");
    ASSERT_TRUE(s->CreateCertObject(cert, "subject", &so));
    // The officer's login ended the user's, and the officer is logged out again.
    EXPECT_FALSE(OnlyToken("Store").userLoggedIn);
    // PKCS#11 shares one login state among all sessions an application has on a token, so s has
    // lost its user login too. A new session logs the user in again before the listing.
    auto reader = Open();
    std::vector<PKCS11::CertObject> list;
    reader->EnumCertificates(list);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(list[0].trusted);
    EXPECT_EQ(list[0].category, 2u);
}

// SoftHSM2 refuses CKA_ID on a data object: the key is kept under its name in
// the label, and read, listed, refused twice and deleted like the id form.
TEST_F(StoredObjects, PresharedKeyWithoutDataObjectIdIsKeptByName) {
    auto s = Open();
    ASSERT_TRUE(s->CreatePresharedKeyObject({"gw-psk", secret::String("s3cret")}));
    EXPECT_FALSE(s->CreatePresharedKeyObject({"gw-psk", secret::String("other")}));  // the name is taken
    // The names are chosen as prefixes of one another: gw-ps, gw-psk, gw-psk2. A lookup or
    // deletion that compared only the beginning of the label would hit the wrong key in the checks
    // below.
    ASSERT_TRUE(s->CreatePresharedKeyObject({"gw-psk2", secret::String("second")}));
    std::vector<PKCS11::PresharedKeyObject> keys;
    Open(false)->EnumPresharedKeys(keys);  // listed without a login
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].id + " " + keys[1].id, "gw-psk gw-psk2");
    secret::String value;
    ASSERT_TRUE(s->GetPresharedKeyPrivateData("gw-psk", value));
    // Still the first value: the refused second creation has not overwritten it.
    EXPECT_EQ(value.view(), "s3cret");
    EXPECT_FALSE(s->GetPresharedKeyPrivateData("gw-ps", value));
    ASSERT_TRUE(s->DeletePresharedKeyObject("gw-psk"));
    EXPECT_FALSE(s->GetPresharedKeyPrivateData("gw-psk", value));
    keys.clear();
    s->EnumPresharedKeys(keys);
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].id, "gw-psk2");
    // pkcs11-tool lists both parts with the name in the label.
    const std::string listed = kt::shell("pkcs11-tool --module " + std::string(SOFTHSM_MODULE) +
                                         " --token-label Store --login --pin 1234 -O --type data 2>&1")
                                   .output;
    // The label is the fixed text "preshared key:" followed by the name. The run of spaces copies
    // the column layout of pkcs11-tool's output, so the search depends on it.
    EXPECT_NE(listed.find("label:          'preshared key:gw-psk2'"), std::string::npos) << listed;
}

// A read after the first goes through the handle the token remembered, and
// still follows the token: the key replaced or removed by us or by another
// program, and a remembered handle that names another object.
TEST_F(StoredObjects, PresharedKeyReadsFollowTheKeysOnTheToken) {
    KT_REQUIRE_PROGRAM("pkcs11-tool");
    auto s = Open();
    ASSERT_TRUE(s->CreatePresharedKeyObject({"gw-psk", secret::String("first")}));
    // A neighbour whose value contains its own name, so a read that lands on the wrong object is
    // recognised by what it returns.
    ASSERT_TRUE(s->CreatePresharedKeyObject({"gw-pss", secret::String("gw-pss value")}));
    const std::string tool =
        "pkcs11-tool --module " + std::string(SOFTHSM_MODULE) + " --token-label Store --login --pin 1234 ";
    // Another program takes the key's parts and writes a private part of its own.
    auto outside = [&](int parts, const std::string* value) {
        // Each run of the tool is expected to remove one object. A key made by the session has two
        // parts under the same label and needs parts = 2; a key written by this lambda has only
        // the private part and needs parts = 1.
        for (int part = 0; part < parts; ++part)
            ASSERT_EQ(kt::shell(tool + "--delete-object --type data --label 'preshared key:gw-psk' 2>&1").status, 0);
        // Without a value the key is only taken away, which is the removal case.
        if (value == nullptr) return;
        const std::string file = kt::makeTempDir("psk") + "/value";
        kt::writeFile(file, *value);
        ASSERT_EQ(kt::shell(tool + "--write-object " + file +
                            " --type data --label 'preshared key:gw-psk' "
                            "--private 2>&1")
                      .status,
                  0);
    };
    // These strings must outlive the table: the lambdas capture them by reference, and the last
    // found case keeps a pointer into longValue.
    const std::string second = "second", third = "third", longValue(700, 'k');
    // The cases run in order on one token, and each starts from the state the one before it left.
    // The removal by another program, for instance, deletes one part because the replacement two
    // cases earlier wrote only one. Moving or inserting a case means checking its neighbours.
    const struct {
        const char* change;
        std::function<void()> apply;
        bool found;
        const char* value;
    } cases[] = {
        {"none", [] {}, true, "first"},
        {"replaced by us",
         [&] {
             ASSERT_TRUE(s->DeletePresharedKeyObject("gw-psk"));
             ASSERT_TRUE(s->CreatePresharedKeyObject({"gw-psk", secret::String(second)}));
         },
         true, "second"},
        {"replaced by another program", [&] { outside(2, &third); }, true, "third"},
        {"the remembered handle names another key",
         [&] {
             // Reading gw-pss makes the token remember its handle, and that hint is then filed
             // under gw-psk. The next read of gw-psk must notice that the object has another name
             // and search again: it returns "third", not "gw-pss value".
             secret::String value;
             ASSERT_TRUE(s->GetPresharedKeyPrivateData("gw-pss", value));
             PKCS11::Token::PresharedKeyHint hint;
             ASSERT_TRUE(s->d.token->FindPresharedKeyHint("gw-pss", hint));
             s->d.token->RememberPresharedKey("gw-psk", hint);
         },
         true, "third"},
        {"removed by another program", [&] { outside(1, nullptr); }, false, ""},
        {"created again by us",
         [&] {
             ASSERT_TRUE(s->CreatePresharedKeyObject({"gw-psk", secret::String("fourth")}));
         },
         true, "fourth"},
        {"replaced by a long one",
         [&] {
             // 700 characters where the earlier values had at most six, so the read has to return
             // far more than it did for the same name before.
             ASSERT_TRUE(s->DeletePresharedKeyObject("gw-psk"));
             ASSERT_TRUE(s->CreatePresharedKeyObject({"gw-psk", secret::String(longValue)}));
         },
         true, longValue.c_str()},
        {"removed by us", [&] { ASSERT_TRUE(s->DeletePresharedKeyObject("gw-psk")); }, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        c.apply();
        for (int read = 0; read < 2; ++read) {  // the search, then the remembered handle
            // Filled beforehand to show that a failed read leaves the caller's value as it was.
            secret::String value("unchanged");
            EXPECT_EQ(s->GetPresharedKeyPrivateData("gw-psk", value), c.found);
            EXPECT_EQ(value.view(), c.found ? c.value : "unchanged");
        }
    }
    // The neighbour has come through all the changes to gw-psk, including the case that borrowed
    // its handle.
    secret::String value;
    ASSERT_TRUE(s->GetPresharedKeyPrivateData("gw-pss", value));
    EXPECT_EQ(value.view(), "gw-pss value");
    // After a logout the private part is not to be read, remembered or not.
    s->d.token->Logout(nullptr);
    // The logout goes to the token, not to one session, and Open(false) does not log in again.
    EXPECT_FALSE(Open(false)->GetPresharedKeyPrivateData("gw-pss", value));
}

// The same refusal for CRLs: a CRL is kept with its id in hexadecimal behind
// the label, listed without a login with its id and DER, and deleted by id.
TEST_F(StoredObjects, CrlWithoutDataObjectIdIsKeptUnderItsIdInTheLabel) {
    // The lengths are given because the id contains a zero byte, at which a plain literal would
    // end: "\x01\xFF\x00\x7A" would become two bytes instead of four.
    const std::string id("\x01\xFF\x00\x7A", 4), other("\x02", 1);
    auto s = Open();
    ASSERT_TRUE(s->CreateCRLObject({id, "crl-der"}));
    ASSERT_TRUE(s->CreateCRLObject({other, "second"}));
    std::vector<PKCS11::CRLObject> crls;
    Open(false)->EnumCRLs(crls);
    ASSERT_EQ(crls.size(), 2u);
    // Compared through a map, so the order of the listing does not matter.
    std::map<std::string, std::string> byId;
    for (const auto& c : crls) byId[c.id] = c.value;
    EXPECT_EQ(byId, (std::map<std::string, std::string>{{id, "crl-der"}, {other, "second"}}));
    const std::string listed =
        kt::shell("pkcs11-tool --module " + std::string(SOFTHSM_MODULE) + " --token-label Store -O --type data 2>&1")
            .output;
    // Each id byte becomes two upper-case hexadecimal digits: 01 FF 00 7A gives 01FF007A, with the
    // zero byte kept.
    EXPECT_NE(listed.find("label:          'CRL object:01FF007A'"), std::string::npos) << listed;
    // Deleting an id that is not there counts as success, since nothing is left under it.
    EXPECT_TRUE(s->DeleteCRLObject("unknown"));
    ASSERT_TRUE(s->DeleteCRLObject(id));
    crls.clear();
    s->EnumCRLs(crls);
    ASSERT_EQ(crls.size(), 1u);
    EXPECT_EQ(crls[0].id, other);
}

// The tests below use a scripted module in place of SoftHSM. Fields of fake set what its calls
// return, which allows failures and vendor extensions that a test could not easily get from a real
// module.
class FakeObjects : public FakeSessionTest {};

TEST_F(FakeObjects, FailedDeletionsAreFailures) {
    ASSERT_TRUE(session->CreateCRLObject({"\x01\xFF", "crl"}));
    fake->destroyResult = CKR_DEVICE_ERROR;
    EXPECT_FALSE(session->DeleteCRLObject("\x01\xFF"));
    // 0x30 is the value of CKR_DEVICE_ERROR. The log names the object that could not be destroyed,
    // with its id in hexadecimal.
    EXPECT_TRUE(log.Has("E0 Fake / 0042 [1A000000] C_DestroyObject 0x30 object label: CRL object, id: 01FF"));
    fake->destroyResult = CKR_OK;
    // A search that fails must not pass for one that finds nothing: the latter makes a deletion
    // succeed, the former must make it fail.
    fake->findInitResult = CKR_DEVICE_ERROR;
    EXPECT_FALSE(session->DeleteCRLObject("\x01\xFF"));
    EXPECT_TRUE(log.Has("E Fake / 0042 [1A000000] C_FindObjectsInit 0x30"));
    fake->findInitResult = CKR_OK;
    EXPECT_TRUE(session->DeleteCRLObject("\x01\xFF"));
}

TEST_F(FakeObjects, PresharedKeyNeedsAFreeName) {
    // A module without the vendor flags can hold preshared keys.
    EXPECT_TRUE(session->TestCreatePresharedKeyObject());
    ASSERT_TRUE(session->CreatePresharedKeyObject({"k", secret::String("v")}));
    fake->findInitResult = CKR_DEVICE_ERROR;  // the name cannot be checked: nothing is made
    // This name is free, so the refusal can only come from the failed search.
    EXPECT_FALSE(session->CreatePresharedKeyObject({"other", secret::String("v")}));
}

// SoftHSM2 refuses CKA_ID on data objects, so CRLs and preshared keys are kept
// on the scripted module here.
TEST_F(FakeObjects, CrlsAreListedAndDeletedById) {
    auto& s = session;
    ASSERT_TRUE(s->CreateCRLObject({"\x01\xFF", "crl-der"}));
    std::vector<PKCS11::CRLObject> crls;
    s->EnumCRLs(crls);
    ASSERT_EQ(crls.size(), 1u);
    EXPECT_EQ(crls[0].id, "\x01\xFF");
    EXPECT_EQ(crls[0].value, "crl-der");
    EXPECT_TRUE(s->DeleteCRLObject("unknown"));
    ASSERT_TRUE(s->DeleteCRLObject("\x01\xFF"));
    crls.clear();
    s->EnumCRLs(crls);
    EXPECT_TRUE(crls.empty());
}

TEST_F(FakeObjects, PresharedKeyIsTwoObjectsListedOnce) {
    auto& s = session;
    ASSERT_TRUE(s->CreatePresharedKeyObject({"gw-east", secret::String("s3cret")}));
    EXPECT_FALSE(s->CreatePresharedKeyObject({"gw-east", secret::String("other")}));  // the name is taken
    std::vector<PKCS11::PresharedKeyObject> keys;
    s->EnumPresharedKeys(keys);
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].id, "gw-east");
    // The listing gives names only. The secret has to be asked for with
    // GetPresharedKeyPrivateData.
    EXPECT_TRUE(keys[0].value.empty());
    secret::String value;
    ASSERT_TRUE(s->GetPresharedKeyPrivateData("gw-east", value));
    EXPECT_EQ(value.view(), "s3cret");
    ASSERT_TRUE(s->DeletePresharedKeyObject("gw-east"));
    EXPECT_FALSE(s->GetPresharedKeyPrivateData("gw-east", value));
    keys.clear();
    s->EnumPresharedKeys(keys);
    EXPECT_TRUE(keys.empty());
}

// GOST key pairs carry their parameter sets; the public key reads back as a
// SubjectPublicKeyInfo of the algorithm's OID with those sets.
TEST_F(FakeObjects, GostKeyPairsReadBackWithTheirParameters) {
    const std::string value = "\x04\x40" + std::string(64, '\x11');
    // The length bytes must fit the parts. Here 0x43 is 67: the zero byte and the 66 bytes of
    // value. That makes bits 69 bytes long, and in the first case the outer length 0x63 is 99: the
    // 32-byte prefix without its first two bytes, plus 69. The explicit 3 keeps the zero byte in
    // the string.
    const std::string bits = std::string("\x03\x43\x00", 3) + value;
    // With emptyDigestParams the module reports CKA_GOSTR3411_PARAMS as empty. The last case
    // expects the same bytes as the first, because the default put in equals the set that case
    // reads back.
    struct Case {
        pki_alg_t alg;
        std::string expected;
        bool emptyDigestParams;
    } cases[] = {
        {270,
         std::string("\x30\x63\x30\x1c\x06\x06\x2a\x85\x03\x02\x02\x13\x30\x12\x06\x07\x2a\x85\x03\x02\x02\x23"
                     "\x01\x06\x07\x2a\x85\x03\x02\x02\x1e\x01",
                     32) +
             bits,
         false},
        {271,
         std::string("\x30\x66\x30\x1f\x06\x08\x2a\x85\x03\x07\x01\x01\x01\x01\x30\x13\x06\x07\x2a\x85\x03\x02"
                     "\x02\x23\x01\x06\x08\x2a\x85\x03\x07\x01\x01\x02\x02",
                     35) +
             bits,
         false},
        {272,
         std::string("\x30\x68\x30\x21\x06\x08\x2a\x85\x03\x07\x01\x01\x01\x02\x30\x15\x06\x09\x2a\x85\x03\x07"
                     "\x01\x02\x01\x02\x01\x06\x08\x2a\x85\x03\x07\x01\x01\x02\x03",
                     37) +
             bits,
         false},
        // A module that reports no digest set: the 2001 default is put in.
        {270,
         std::string("\x30\x63\x30\x1c\x06\x06\x2a\x85\x03\x02\x02\x13\x30\x12\x06\x07\x2a\x85\x03\x02\x02\x23"
                     "\x01\x06\x07\x2a\x85\x03\x02\x02\x1e\x01",
                     32) +
             bits,
         true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.alg);
        // The list stays on the fake between cases, so an entry from an earlier case would affect
        // this one.
        fake->emptyAttributes.clear();
        if (c.emptyDigestParams) fake->emptyAttributes.push_back(CKA_GOSTR3411_PARAMS);
        // A new id for each case, gost0 to gost3. Algorithm 270 occurs twice, and with a shared id
        // the read could find the earlier pair.
        const std::string id = "gost" + std::to_string(n++);
        ASSERT_TRUE(session->GenerateKeyPair(c.alg, 0, id, false));
        std::string der;
        ASSERT_TRUE(session->GetRawPubKeyObjectData(0, id, der));
        EXPECT_EQ(der, c.expected);
    }
    // 0x10E is 270, so this is the first case's number with 0x2000000 added. It must be refused,
    // not treated as plain 270.
    EXPECT_FALSE(session->GenerateKeyPair(0x200010E, 0, "variant", false));
}

TEST_F(FakeObjects, VendorEntriesAreUsedWhenTheModuleHasThem) {
    // Seeds pass through the module's extension; a successful seeding clears the flag.
    ASSERT_TRUE(session->SetRandomSeed("abc"));
    EXPECT_EQ(fake->seed, "abc");
    std::string seed;
    ASSERT_TRUE(session->GetRandomSeed(seed));
    EXPECT_EQ(seed, "SEED");

    PKCS11::Manager::Instance().ReloadTokensContent(PKCS11::Manager::ReloadWait);
    PKCS11::Manager::Instance().ReloadTokensContent(PKCS11::Manager::ReloadNoWait);
    // ReloadWait reaches the module as 0 and ReloadNoWait as 1, in the order of the calls.
    EXPECT_EQ(fake->reloadRequests, (std::vector<unsigned long>{0, 1}));

    // The module's own log lines reach the logger, kinds and levels mapped.
    ASSERT_NE(fake->logCallback, nullptr);
    fake->logCallback(3, 20, "module", "a warning");
    // Kind 3 comes out as the letter W and level 20 as 2, followed by the module's name and its
    // text.
    EXPECT_TRUE(log.Has("W2 module a warning"));
}

TEST_F(FakeObjects, VendorFlagsDescribeTheToken) {
    // The session goes first, because it uses the provider that FreeProviders is about to drop.
    // The provider is then added anew, so that the token is described with the flags set here.
    session.reset();
    PKCS11::Manager::Instance().FreeProviders();
    // 0x6 has bits 1 and 2 set.
    fake->extFlags = 0x6;
    PKCS11::ProviderInfo info = Prov(FAKE_MODULE_A, "A");
    ASSERT_TRUE(PKCS11::Manager::Instance().AddProvider(info, false));
    PKCS11::TokenInfo token = OnlyToken("Fake");
    EXPECT_TRUE(token.vendorExtFlag);
    session = std::make_unique<PKCS11::TokenSession>(token, PKCS11::TokenSession::OpenNoLogin, nullptr, nullptr);
    EXPECT_FALSE(session->TestCreatePresharedKeyObject());  // bit 1: no preshared keys here
    ASSERT_TRUE(session->SetRandomSeed("x"));
    // Looked up in the session's own token, where the seeding clears the flag. The local token was
    // filled before that.
    EXPECT_FALSE(session->d.token->info.vendorExtFlag);
}

}  // namespace
