// The host's fixed services: unique SPIs, bundles recorded with each key
// proven inside the provider (checked against OpenSSL), deletions, the
// address pool and the ratings by list position.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <deque>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "derkit.h"
#include "host_credentials.h"
#include "host_services.h"
#include "ike/ike_wire.h"
#include "ike2/ike2_id_ke_auth.h"
#include "ike2/ike2_sa_exchange.h"
#include "ike2/ike2_sa_payload.h"
#include "kt/support.h"
#include "ike/ike_alg.h"
#include "ike/ike_crypto.h"
#include "std_provider_case.h"

namespace {

using khost::FakeSadb;

// Feeds FakeSadb a scripted list of draws. The queue sits behind a shared_ptr because
// std::function copies its callable, and the copies must advance one queue. Once it is empty the
// function gives 0, which reserve rejects until its tries run out, so a test that draws too often
// sees 0 as the SPI.
std::function<uint32_t()> sequence(std::deque<uint32_t> values) {
    auto q = std::make_shared<std::deque<uint32_t>>(std::move(values));
    return [q] {
        if (q->empty()) return 0u;
        const uint32_t v = q->front();
        q->pop_front();
        return v;
    };
}

TEST(HostSadb, SpisAreUniquePerProtocolAndNeverBelow256) {
    // 5 is too small, 300 repeats for ESP, IPComp keeps the low 16 bits.
    FakeSadb db(sequence({5, 300, 300, 301, 0x1012C, 0x2012C, 302, 300}));
    EXPECT_EQ(300u, db.reserve(IKE_PROTO_ESP));
    EXPECT_EQ(301u, db.reserve(IKE_PROTO_ESP)) << "a reserved SPI is not handed out again";
    // 0x1012C masked to 16 bits is 0x012C, or 300. ESP holds 300 as well, but the reservations are
    // keyed by protocol.
    EXPECT_EQ(300u, db.reserve(IKE_PROTO_IPCOMP)) << "another protocol's SPI space";
    // 0x2012C is masked to 300 too, now taken for IPComp, so the draw after it is used.
    EXPECT_EQ(302u, db.reserve(IKE_PROTO_IPCOMP));
    // Refused before drawing, which leaves the last 300 in the queue for the final check.
    EXPECT_EQ(0u, db.reserve(IKE_PROTO_IKE));
    db.release(IKE_PROTO_ESP, 300);
    EXPECT_FALSE(db.reserved(IKE_PROTO_ESP, 300));
    EXPECT_EQ(300u, db.reserve(IKE_PROTO_ESP)) << "a released SPI is free again";
}

// Holds the SA entry whose crypto handles the tests open. create only borrows these handles, so
// the fixture closes them, and does so before the base fixture's own teardown.
struct HostSadbKeys : ikt::StdProviderCase {
    void TearDown() override {
        closeIPsecCrypto(&entry);
        ikt::StdProviderCase::TearDown();
    }
    IkeIPsecSa entry;
};

TEST_F(HostSadbKeys, BundleRecordsEverythingAndProvesEachKeyWithoutExportingIt) {
    // The checks below tie these ids to algorithms: results under kCbc are compared with AES-128
    // in CBC mode and those under kHmac with HMAC-SHA-256.
    const uint32_t kCbc = 0x2002F10, kHmac = 0x66005000;
    uint8_t cipherKey[16], macKey[32];
    for (unsigned i = 0; i < sizeof cipherKey; ++i) cipherKey[i] = (uint8_t)(0xA0 + i);
    for (unsigned i = 0; i < sizeof macKey; ++i) macKey[i] = (uint8_t)(0x30 + i);
    IkeIPsecSa::Slot& esp = entry.slots[1];
    esp.words[1] = kHmac;
    esp.words[2] = kCbc;
    // The index picks how create runs the handle: in an ESP slot, 0 is run as a cipher and 2 as a
    // MAC. The two handles here therefore give two proofs, in that order.
    ASSERT_EQ(0, cryptoOpen(kCbc, IKE_CLASS_CIPHER, 0, cipherKey, 16, esp.crypto[0]));
    ASSERT_EQ(0, cryptoOpen(kHmac, IKE_CLASS_INTEGRITY, 0, macKey, 32, esp.crypto[2]));
    esp.spi[0] = 0xC0FFEE01;
    esp.hard.seconds = 3600;
    esp.soft.seconds = 3000;
    esp.hard.bytes = 100000;

    FakeSadb db(sequence({0x5000, 0x5001}));
    IkeIPsecEncap encap;
    encap.mode = 17;
    encap.localPort = 4500;
    encap.remote = IkeIpPort(0x0A000002, 4500);
    IkeTrSel selector;
    selector.first[0].kind = IkeSingleTrSel::SUBNET;
    selector.first[0].first = 0x0A010000;
    selector.first[0].second = 0xFFFF0000;

    esp.spi[1] = 0x4FFF;  // never reserved
    EXPECT_FALSE(db.create(FILTER_ID{3}, IPSEC_RULE_ID{4}, 77, encap, selector, {entry}));
    EXPECT_TRUE(db.bundles().empty()) << "a refused bundle leaves nothing";

    esp.spi[1] = db.reserve(IKE_PROTO_ESP);
    ASSERT_TRUE(db.create(FILTER_ID{3}, IPSEC_RULE_ID{4}, 77, encap, selector, {entry}));
    EXPECT_FALSE(db.reserved(IKE_PROTO_ESP, 0x5000)) << "installed, no longer merely reserved";
    EXPECT_EQ(0x5001u, db.reserve(IKE_PROTO_ESP)) << "an installed SPI is not handed out";

    const auto bundles = db.bundles();
    ASSERT_EQ(1u, bundles.size());
    const khost::Bundle& b = bundles[0];
    EXPECT_EQ(77u, b.ref);
    EXPECT_EQ(3u, b.filter);
    EXPECT_EQ(4u, b.rule);
    EXPECT_EQ(17, b.encap.mode);
    EXPECT_EQ(0x0A010000u, b.selector.first[0].first);
    ASSERT_EQ(1u, b.sas.size());
    const khost::InstalledSa& sa = b.sas[0];
    EXPECT_EQ(2u, sa.cls);
    EXPECT_EQ(0xC0FFEE01u, sa.spi[0]);
    EXPECT_EQ(0x5000u, sa.spi[1]);
    EXPECT_EQ(3600u, sa.hard.seconds);
    EXPECT_EQ(3000u, sa.soft.seconds);
    EXPECT_EQ(100000u, sa.hard.bytes);

    // Each proof equals what OpenSSL computes with the key the test opened.
    ASSERT_EQ(2u, sa.proofs.size());
    const khost::KeyProof& c = sa.proofs[0];
    ASSERT_TRUE(c.cipher);
    uint8_t want[80];
    int n = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // The IV comes from the proof, since it was chosen on the provider's side; with another IV the
    // first block would differ.
    ASSERT_EQ(1, EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, cipherKey, c.iv.data()));
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    ASSERT_EQ(1, EVP_EncryptUpdate(ctx, want, &n, khost::kProofBlock, sizeof khost::kProofBlock));
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_EQ(std::vector<uint8_t>(want, want + 16), c.output);
    const khost::KeyProof& m = sa.proofs[1];
    ASSERT_FALSE(m.cipher);
    EXPECT_EQ(2u, m.index);
    unsigned mn = 0;
    HMAC(EVP_sha256(), macKey, 32, khost::kProofBlock, sizeof khost::kProofBlock, want, &mn);
    EXPECT_EQ(0, memcmp(want, m.output.data(), 12));

    const std::string j = khost::json(b);
    // JSON shows the SPIs in decimal: 0xC0FFEE01 is 3237998081 and 0x5000 is 20480. The peer's SPI
    // is "out", the own one "in".
    EXPECT_NE(std::string::npos, j.find("\"protocol\":\"esp\",\"out\":3237998081,\"in\":20480")) << j;
    EXPECT_NE(std::string::npos, j.find("\"kind\":\"mac\"")) << j;

    EXPECT_EQ(0x5000u, db.inOf(77, IKE_PROTO_ESP, 0xC0FFEE01)) << "the pair under its IKE SA";
    EXPECT_EQ(0u, db.inOf(78, IKE_PROTO_ESP, 0xC0FFEE01));
    EXPECT_EQ(0u, db.inOf(77, IKE_PROTO_AH, 0xC0FFEE01));
    // Deleting the outbound SA with its pair answers the inbound SPI and frees it.
    EXPECT_EQ(0u, db.deleteOut(78, IKE_PROTO_ESP, 0xC0FFEE01, true, IKE_DELSA_BY_PEER)) << "another IKE SA's";
    // pair is true, so the whole record goes, and the two lookups that follow find nothing. The
    // bundle itself stays, empty, until deleteGroup removes it.
    EXPECT_EQ(0x5000u, db.deleteOut(77, IKE_PROTO_ESP, 0xC0FFEE01, true, IKE_DELSA_BY_PEER));
    EXPECT_EQ(0u, db.outOf(IKE_PROTO_ESP, 0x5000));
    EXPECT_EQ(0u, db.deleteIn(IKE_PROTO_ESP, 0x5000, true, IKE_DELSA_FORCED)) << "already gone";
    db.deleteGroup(77, IKE_DELSA_IKE_SA_DELETED);
    EXPECT_TRUE(db.bundles().empty());
    const auto d = db.deletions();
    // Requests are counted, not removals: the two deleteOut calls, the deleteIn and the
    // deleteGroup. The ones that found nothing are logged as well, while the inner erase of the
    // pair adds no record. So d[1] is the successful deleteOut and d[3] the group.
    ASSERT_EQ(4u, d.size());
    EXPECT_EQ("out", d[1].kind);
    EXPECT_EQ((uint32_t)IKE_DELSA_BY_PEER, d[1].reason);
    EXPECT_EQ("group", d[3].kind);
    EXPECT_EQ(77u, d[3].ref);
    // Pins the exact text, including field order. A group deletion names no protocol or SPI, so
    // both print as 0, and deleteGroup sets pair to true itself.
    EXPECT_EQ(
        "{\"record\":\"delete\",\"kind\":\"group\",\"protocol\":0,\"spi\":0,\"ref\":77,\"pair\":true,\"reason\":7}",
        khost::json(d[3]));
}

TEST_F(HostSadbKeys, AKeyThatDoesNotRunRefusesTheBundle) {
    // A cipher where ESP's MAC belongs: its digest does not run.
    IkeIPsecSa::Slot& esp = entry.slots[1];
    esp.words[1] = 0x66005000;
    esp.words[2] = 0x2002F10;
    uint8_t key[16] = {1, 2, 3};
    ASSERT_EQ(0, cryptoOpen(0x2002F10, IKE_CLASS_CIPHER, 0, key, 16, esp.crypto[0]));
    // Index 2 is run as a MAC whatever the handle was opened as, so this cipher handle gives a
    // nonzero status and create stops there. The valid cipher at index 0 was proven first and is
    // dropped with the local bundle.
    ASSERT_EQ(0, cryptoOpen(0x2002F10, IKE_CLASS_CIPHER, 0, key, 16, esp.crypto[2]));
    FakeSadb db(sequence({0x7000}));
    esp.spi[1] = db.reserve(IKE_PROTO_ESP);
    EXPECT_FALSE(db.create(FILTER_ID{1}, IPSEC_RULE_ID{1}, 1, IkeIPsecEncap(), IkeTrSel(), {entry}));
    EXPECT_TRUE(db.bundles().empty());
    // create failed before touching the sets, so the reservation outlives it and its owner has to
    // call release.
    EXPECT_TRUE(db.reserved(IKE_PROTO_ESP, 0x7000)) << "still the exchange's to release";
}

TEST(HostPool, SameIdentitySameAddressUntilSpentAndReleasedAddressesReturn) {
    khost::FixedPool pool(0x0A4D0001, 3);
    EXPECT_EQ(0x0A4D0001u, pool.provide(11));
    EXPECT_EQ(0x0A4D0002u, pool.provide(12));
    EXPECT_EQ(0x0A4D0001u, pool.provide(11)) << "a peer keeps its lease";
    EXPECT_EQ(0x0A4D0003u, pool.provide(13));
    EXPECT_EQ(0u, pool.provide(14)) << "spent";
    EXPECT_TRUE(pool.release(11));
    EXPECT_FALSE(pool.release(11));
    EXPECT_EQ(0x0A4D0001u, pool.provide(14)) << "the lowest free address";
    // Identities 12, 13 and 14 hold leases; 11 gave its own up.
    EXPECT_EQ(3u, pool.leased());
}

TEST(HostPolicy, RatingsByListPositionAndPresharedKeysByName) {
    khost::FixedPolicy p;
    p.ikeList = {{2, 0x2002F10}, {2, 0x2002F20}, {4, 0x3002A00}};
    EXPECT_EQ(0u, khost::FixedPolicy::rate(p.ikeList, 0x2002F10));
    // The result is the index in the whole list, not among transforms of one kind: the PRF stands
    // third and rates 2.
    EXPECT_EQ(2u, khost::FixedPolicy::rate(p.ikeList, 0x3002A00));
    EXPECT_EQ(khost::kRefused, khost::FixedPolicy::rate(p.ikeList, 0x1234));
    EXPECT_EQ(khost::kRefused, khost::FixedPolicy::rate(p.ipsecList, 0x2002F10)) << "an empty list refuses";
    p.psks["gw"] = "secret";
    secret::String v;
    EXPECT_TRUE(p.presharedKey("gw", v));
    EXPECT_EQ("secret", v.view());
    EXPECT_FALSE(p.presharedKey("other", v));
}

// The policy binding as the IKEv2 SA payload uses it: the host's own offer,
// read back by a responder rating with the same lists, gives the best
// listed transform of each kind; a set naming anything unlisted is refused.
enum : uint32_t { kInteg = 1, kCipher = 2, kPrf = 4, kDh = 5 };
// The policy compares these ids for equality and nothing else, so the order in the lists decides
// preference, not the numbers.
constexpr uint32_t kAes128 = 0x2002f10, kAes256 = 0x2002f20, kSha256 = 0x6005000, kSha256Mac = 0x66005000,
                   kModp2048 = 0x1006300, kModp3072 = 0x1006400, kSha1Mac = 0x46001400;

// Lets ike2ChooseSa rate through the host's policy binding, as a responder would. The rule pointer
// is kept without copying the rule, so the rule must outlive the rater; null selects the IKE list.
struct PolicyRater : Ike2SaRater {
    const IPSEC_RULE_ID* rule;
    explicit PolicyRater(const IPSEC_RULE_ID* r) : rule(r) {}
    int32_t rateProtoSet(uint16_t protocols) override {
        return khost::ike2Policy()->rateProtoSet(nullptr, rule, protocols);
    }
    int32_t rateTransform(int index, uint16_t protocols, const IkeSaParams& params) override {
        return khost::ike2Policy()->rateTransform(nullptr, rule, index, protocols, params, false);
    }
};

TEST(HostPolicy, OffersItsListsAndChoosesTheBestListedTransforms) {
    khost::FixedPolicy& p = khost::policy();
    // Positions matter below: AES-256 is 0, AES-128 1, the PRF 2, the MAC 3 and the DH groups 4
    // and 5.
    p.ikeList = {{kCipher, kAes256},   {kCipher, kAes128}, {kPrf, kSha256},
                 {kInteg, kSha256Mac}, {kDh, kModp3072},   {kDh, kModp2048}};
    p.ipsecList = {{kCipher, kAes128}, {kInteg, kSha1Mac}};
    const IPSEC_RULE_ID child{1};
    // The expected values are the first listed of their kind. The child list names no DH group,
    // hence 0.
    struct Case {
        const char* name;
        const IPSEC_RULE_ID* rule;
        uint16_t protocols;
        uint32_t cipher, integ, dh;
    } cases[] = {
        {"IKE SA", nullptr, IKE2_PB_IKE, kAes256, kSha256Mac, kModp3072},
        {"child SA", &child, IKE2_PB_ESP, kAes128, kSha1Mac, 0},
    };
    for (const Case& c : cases) {
        IkeSaSingleProposal offer;
        ASSERT_TRUE(khost::ike2Policy()->getProposal(nullptr, c.rule, 0, offer)) << c.name;
        EXPECT_EQ(c.protocols, offer.protocols()) << c.name;
        IkeSaSingleProposal end;
        // Index 1 lies past the one proposal: the call still succeeds but adds nothing, and
        // protocols() of 0 marks the end.
        ASSERT_TRUE(khost::ike2Policy()->getProposal(nullptr, c.rule, 1, end)) << c.name;
        EXPECT_EQ(0, end.protocols()) << c.name << ": one proposal";
        const uint8_t spi[4] = {0, 0, 1, 0};
        Ike2SaFormInput in;
        in.dh = c.rule == nullptr;
        in.spi[1] = spi;
        std::vector<uint8_t> sa;
        uint32_t value = 0;
        ASSERT_EQ(0u, ike2FormSaOffer({&offer}, in, sa, &value)) << c.name;
        Ike2SaParseInput parse;
        // The child parser admits AH as well, so the narrowing to ESP rests on the offer and on
        // rateProtoSet.
        parse.protocols = c.rule == nullptr ? IKE2_PB_IKE : IKE2_PB_AH | IKE2_PB_ESP;
        parse.dh = in.dh;
        PolicyRater rater(c.rule);
        Ike2SaChoice choice;
        ASSERT_EQ(0u, ike2ChooseSa(IkePayload(sa.data()), parse, rater, choice)) << c.name;
        ASSERT_EQ(0u, choice.result) << c.name;
        const IkeSaParams& chosen = choice.params[c.rule == nullptr ? 0 : 1];
        EXPECT_EQ(c.cipher, chosen.transform[kCipher]) << c.name;
        EXPECT_EQ(c.integ, chosen.transform[kInteg]) << c.name;
        EXPECT_EQ(c.dh, choice.dhGroup) << c.name;
    }
    // Ratings: the worst position among the set's words; unlisted or of another kind refused.
    IkeSaParams set;
    set.transform[kCipher] = kAes128;
    set.transform[kPrf] = kSha256;
    set.transform[kDh] = kModp2048;
    // AES-128 is at 1, the PRF at 2 and the 2048-bit group at 5, so the maximum is 5. No MAC is
    // set, and a zero word is skipped.
    EXPECT_EQ(5, khost::ike2Policy()->rateTransform(nullptr, nullptr, 0, IKE2_PB_IKE, set, false));
    set.transform[kDh] = kModp3072;
    EXPECT_EQ(4, khost::ike2Policy()->rateTransform(nullptr, nullptr, 0, IKE2_PB_IKE, set, false));
    // This MAC stands in the IPsec list but not in the IKE list, so one foreign word refuses the
    // set.
    set.transform[kInteg] = kSha1Mac;
    EXPECT_EQ((int32_t)khost::kRefused,
              khost::ike2Policy()->rateTransform(nullptr, nullptr, 0, IKE2_PB_IKE, set, false));
    IkeSaParams esp;
    esp.transform[kCipher] = kAes128;
    esp.transform[kPrf] = 1;  // no ESN
    // The child list has no entry of kind 4, yet the value 1 passes by the exemption in rateSet,
    // leaving the cipher at position 0.
    EXPECT_EQ(0, khost::ike2Policy()->rateTransform(nullptr, &child, 0, IKE2_PB_ESP, esp, false));
    esp.transform[kPrf] = 2;  // ESN, not listed
    EXPECT_EQ((int32_t)khost::kRefused,
              khost::ike2Policy()->rateTransform(nullptr, &child, 0, IKE2_PB_ESP, esp, false));
    EXPECT_EQ((int32_t)khost::kRefused, khost::ike2Policy()->rateProtoSet(nullptr, &child, IKE2_PB_AH | IKE2_PB_ESP));
    EXPECT_EQ(0, khost::ike2Policy()->rateProtoSet(nullptr, nullptr, IKE2_PB_IKE));
    // policy() is one object for the whole process, so the lists are emptied for whatever test
    // runs next.
    p.ikeList.clear();
    p.ipsecList.clear();
}

// The RSA credentials: the own key on the SoftHSM2 token signs (OpenSSL
// checks the signature with the certificate), a peer certificate of the same
// CA checks OpenSSL's signature, a foreign one does not.
bool opensslVerifies(const std::string& der, const std::string& octets, const std::string& signature) {
    const unsigned char* d = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &d, (long)der.size());
    if (cert == nullptr) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Both calls must return exactly 1, as OpenSSL can also report errors with negative values.
    // The public key is borrowed from cert, so cert is freed last and the key not at all.
    const bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, X509_get0_pubkey(cert)) == 1 &&
                    EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                     reinterpret_cast<const unsigned char*>(octets.data()), octets.size()) == 1;
    EVP_MD_CTX_free(ctx);
    X509_free(cert);
    return ok;
}
// Returns an empty string when opening the file, reading the key or signing fails, so the caller
// has to check for that before using the result.
std::string opensslSigns(const std::string& keyPem, const std::string& octets) {
    FILE* f = fopen(keyPem.c_str(), "r");
    if (f == nullptr) return "";
    EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    fclose(f);
    // 512 bytes hold an RSA signature of up to 4096 bits; n goes in as the capacity and comes back
    // as the length used by resize.
    std::string sig(512, '\0');
    size_t n = sig.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok = key != nullptr && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(&sig[0]), &n,
                                   reinterpret_cast<const unsigned char*>(octets.data()), octets.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    sig.resize(ok ? n : 0);
    return sig;
}
std::string pemToDer(const std::string& pem) {
    FILE* f = fopen(pem.c_str(), "r");
    if (f == nullptr) return "";
    X509* c = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    unsigned char* out = nullptr;
    // With out null, i2d_X509 allocates the buffer itself, which is why OPENSSL_free releases it
    // after the copy.
    const int n = c != nullptr ? i2d_X509(c, &out) : 0;
    std::string der(reinterpret_cast<char*>(out), n > 0 ? (size_t)n : 0);
    OPENSSL_free(out);
    X509_free(c);
    return der;
}

TEST(HostCredentials, SignsOnTheTokenAndChecksPeersOfItsCa) {
    KT_REQUIRE_PROGRAM("softhsm2-util");
    KT_REQUIRE_PROGRAM("openssl");
    if (!kt::fileExists("/usr/lib/softhsm/libsofthsm2.so")) GTEST_SKIP() << "needs SoftHSM2 (Debian package softhsm2)";
    khost::FixedCredentials& c = khost::credentials();
    std::string why;
    const std::string dir = kt::makeTempDir("hostcred");
    ASSERT_TRUE(c.open(dir, "gw.kormine.test", why)) << why;
    const std::string octets = "the IKE_AUTH octets of the host";
    std::string signature;
    ASSERT_TRUE(c.sign(PKI_HASH_SHA256, octets, signature));
    EXPECT_EQ(256u, signature.size());
    EXPECT_TRUE(opensslVerifies(c.certificate(), octets, signature));
    EXPECT_FALSE(opensslVerifies(c.certificate(), octets + ".", signature));
    EXPECT_FALSE(kt::fileExists(dir + "/gw.kormine.test.key")) << "only the token holds the key";

    std::string peerPem, peerKey;
    ASSERT_TRUE(c.issue("peer.kormine.test", peerPem, peerKey));
    const std::string peerDer = pemToDer(peerPem);
    const std::string theirs = opensslSigns(peerKey, octets);
    // An empty signature would make the negative checks below pass for the wrong reason.
    ASSERT_FALSE(theirs.empty());
    EXPECT_TRUE(c.verify(peerDer, PKI_HASH_SHA256, octets, theirs));
    EXPECT_FALSE(c.verify(peerDer, PKI_HASH_SHA256, octets + ".", theirs));
    // A certificate of the same key from another CA is not accepted.
    ASSERT_EQ(0, kt::run({"openssl", "req", "-x509", "-key", peerKey, "-out", dir + "/foreign.pem", "-days", "1",
                          "-subj", "/CN=peer.kormine.test"})
                     .status);
    // The signature still fits the key in this certificate, so the key is not what gets it
    // refused; the self-signed certificate is.
    EXPECT_FALSE(c.verify(pemToDer(dir + "/foreign.pem"), PKI_HASH_SHA256, octets, theirs));
    // The token's digest mechanisms give the own hash list: SHA-1 and the three SHA-2 hashes.
    std::vector<uint16_t> numbers;
    for (uint32_t alg : c.digests()) {
        const uint16_t n = ike2HashNumber(alg, 0);
        // Digests without an IKEv2 hash number come back as 0 and are left out.
        if (n != 0) numbers.push_back(n);
    }
    std::sort(numbers.begin(), numbers.end());
    // In the IKEv2 hash registry 1 is SHA-1, and 2, 3 and 4 are SHA-256, SHA-384 and SHA-512.
    EXPECT_EQ(std::vector<uint16_t>({1, 2, 3, 4}), numbers);
    c.close();
    EXPECT_FALSE(c.opened());
    EXPECT_FALSE(c.sign(PKI_HASH_SHA256, octets, signature));
}
}  // namespace
