// The IKEv1 key schedule over the real provider and the standard plug-in,
// compared with an independent RFC 2409 computation in Python
// (rfc2409_ref.py over python3-cryptography).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <map>
#include <sstream>

#include "std_provider_case.h"
#include "ike/ike1_crypto.h"
#include "ike/ike_alg.h"
#include "ike1_fakes.h"
#include "ike_fakes.h"
#include "kt/support.h"
#include "prodinfo.h"

using namespace ikt;

namespace {

const char* kPython = "/usr/bin/python3";

struct Ike1Keys : StdProviderCase {
    void SetUp() override {
        StdProviderCase::SetUp();
        host().reset();
        ike1Host().reset();
    }
};

bool havePythonCryptography() {
    return kt::fileExists(kPython) && kt::run({kPython, "-c", "import cryptography"}).status == 0;
}

Bytes rnd(size_t n) {
    Bytes b(n);
    RAND_bytes(b.data(), (int)n);
    return b;
}

std::string hx(const Bytes& b) { return toHex(b.data(), b.size()); }
std::string hx(const uint8_t* p, size_t n) { return toHex(p, n); }

Bytes exported(IkeCryptoHandle h) {
    uint32_t n = 0;
    EXPECT_EQ(cryptoExportKey(h, 0, nullptr, n), 0);
    Bytes b(n);
    EXPECT_EQ(cryptoExportKey(h, 0, b.data(), n), 0);
    return b;
}

// The reference's answers by name (hex in upper case, as toHex writes).
std::map<std::string, std::string> reference(const std::map<std::string, std::string>& in) {
    std::string json = "{";
    for (const auto& kv : in) {
        if (json.size() > 1) json += ",";
        const bool number = !kv.second.empty() && kv.second[0] == '#';
        json += "\"" + kv.first + "\":" + (number ? kv.second.substr(1) : "\"" + kv.second + "\"");
    }
    json += "}";
    kt::CommandResult r = kt::run({kPython, RFC2409_REF, json});
    EXPECT_EQ(r.status, 0) << r.output;
    std::map<std::string, std::string> out;
    std::istringstream lines(r.output);
    std::string name, value;
    while (lines >> name >> value) {
        for (char& c : value) c = (char)toupper((unsigned char)c);
        out[name] = value;
    }
    return out;
}

// One Diffie-Hellman agreement in the provider: the public values and the
// shared secret as a key object (its bytes exported for the reference).
struct Agreement {
    IkeCryptoHandle dhi = nullptr, dhr = nullptr, secret = nullptr;
    Bytes gxi, gxr, g;
    explicit Agreement(uint32_t group) {
        EXPECT_EQ(cryptoDhOpen(group, 0, dhi), 0);
        EXPECT_EQ(cryptoDhOpen(group, 0, dhr), 0);
        gxi = pub(dhi);
        gxr = pub(dhr);
        EXPECT_EQ(cryptoDhImportPubKey(dhi, gxr.data(), (uint32_t)gxr.size(), secret), 0);
        g = exported(secret);
    }
    ~Agreement() {
        cryptoClose(secret);
        cryptoClose(dhi);
        cryptoClose(dhr);
    }
    static Bytes pub(IkeCryptoHandle dh) {
        Bytes b(1024);
        uint32_t n = (uint32_t)b.size();
        EXPECT_EQ(cryptoDhExportPubKey(dh, b.data(), n), 0);
        b.resize(n);
        return b;
    }
};

IkeNonces nonces(const Bytes& ni, const Bytes& nr) {
    IkeNonces n;
    n.set(0, ni.data(), (uint16_t)ni.size());
    n.set(1, nr.data(), (uint16_t)nr.size());
    return n;
}

// An authentication method word: class in bits 24-28, algorithm in 8-23.
constexpr uint32_t method(uint32_t cls, uint32_t alg) { return cls << 24 | alg << 8; }

}  // namespace

// The whole phase-1 and phase-2 schedule for a table of transforms, both
// roles: SKEYID (preshared key and signatures), SKEYID_d/a/e, the cipher key
// (cut from SKEYID_e, or expanded as K1 | K2 when the PRF is shorter than
// the key), the phase-1 IV and the chain over two messages, HASH_I and
// HASH_R (SHA1-HMAC for DSA whatever the transform's PRF), the phase-2 IV,
// HASH(1), (2), (3) and the Quick Mode KEYMAT per direction, with and
// without PFS.
TEST_F(Ike1Keys, ScheduleEqualsTheRfc2409Reference) {
    if (!havePythonCryptography()) GTEST_SKIP() << "needs /usr/bin/python3 with python3-cryptography";
    struct Case {
        const char* name;
        uint32_t auth;     // word 0
        uint32_t hash;     // word 1
        uint32_t cipher;   // word 2
        uint32_t prfWord;  // word 4 (0: the hash's HMAC)
        const char* prf;   // the reference's names
        const char* authPrf;
        const char* refHash;
        const char* refCipher;
        unsigned keyLen;
        unsigned block;
    } cases[] = {
        {"psk sha1 aes128", method(2, 1), 0x1001400, 0x2002F10, 0, "sha1", "sha1", "sha1", "aes", 16, 16},
        {"psk sha1 aes256 expanded", method(2, 1), 0x1001400, 0x2002F20, 0, "sha1", "sha1", "sha1", "aes", 32, 16},
        {"rsa sha256 3des", method(3, 2), 0x1005000, 0x2000318, 0, "sha256", "sha256", "sha256", "3des", 24, 8},
        {"dsa md5 3des expanded", method(3, 3), 0x1001200, 0x2000318, 0, "md5", "sha1", "md5", "3des", 24, 8},
        {"psk sha1 with sha256 prf", method(2, 1), 0x1001400, 0x2002F20, 0x6005000, "sha256", "sha256", "sha1", "aes",
         32, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host().psks = {{"peer-a", "shared secret 1"}};
        std::string pskName = "peer-a";
        Agreement dh(0x1006100);
        Agreement qm(0x1006100);
        const Bytes ni = rnd(20), nr = rnd(32), cki = rnd(8), ckr = rnd(8);
        const Bytes sai = rnd(52), idi = {192, 0, 2, 1}, idr = {198, 51, 100, 7};
        const Bytes m1 = rnd(c.block * 3), m2 = rnd(c.block * 2);
        const Bytes n2i = rnd(16), n2r = rnd(24), data = rnd(40);
        const uint8_t idHead[4] = {1, 17, 0x01, 0xF4};
        uint32_t idHeader;
        memcpy(&idHeader, idHead, 4);
        const uint32_t mid = htonl(0x5A17C0DE);
        const uint32_t spiOut = htonl(0x0BADF00D), spiIn = htonl(0xC0FFEE01);
        Bytes midb(4), spiOutb(4), spiInb(4);
        memcpy(midb.data(), &mid, 4);
        memcpy(spiOutb.data(), &spiOut, 4);
        memcpy(spiInb.data(), &spiIn, 4);
        const unsigned kmLen = 16 + 20;  // AES-128 then SHA1-HMAC96's key
        Bytes idiFull(idHead, idHead + 4), idrFull(idHead, idHead + 4);
        idiFull.insert(idiFull.end(), idi.begin(), idi.end());
        idrFull.insert(idrFull.end(), idr.begin(), idr.end());

        auto ref = reference({{"prf", c.prf},
                              {"authprf", c.authPrf},
                              {"hash", c.refHash},
                              {"auth", ((c.auth >> 24) == 2) ? "psk" : "sig"},
                              {"cipher", c.refCipher},
                              {"keylen", "#" + std::to_string(c.keyLen)},
                              {"block", "#" + std::to_string(c.block)},
                              {"kmlen", "#" + std::to_string(kmLen)},
                              {"psk_", hx((const uint8_t*)"shared secret 1", 15)},
                              {"ni_", hx(ni)},
                              {"nr_", hx(nr)},
                              {"g_", hx(dh.g)},
                              {"cki_", hx(cki)},
                              {"ckr_", hx(ckr)},
                              {"gxi_", hx(dh.gxi)},
                              {"gxr_", hx(dh.gxr)},
                              {"m1_", hx(m1)},
                              {"m2_", hx(m2)},
                              {"sai_", hx(sai)},
                              {"idi_", hx(idiFull)},
                              {"idr_", hx(idrFull)},
                              {"mid_", hx(midb)},
                              {"n2i_", hx(n2i)},
                              {"n2r_", hx(n2r)},
                              {"data_", hx(data)},
                              {"spi_out_", hx(spiOutb)},
                              {"spi_in_", hx(spiInb)},
                              {"gqm_", hx(qm.g)}});
        ASSERT_FALSE(ref["key"].empty());

        std::string hashI[2], hashR[2], ivs[2];
        for (int role = 0; role < 2; ++role) {
            SCOPED_TRACE(role ? "responder" : "initiator");
            unsigned words[10] = {c.auth, c.hash, c.cipher, 0, c.prfWord, 0x1006100, 3600, 0, 0, 0};
            Ike1Crypto keys;
            EXPECT_EQ(keys.setAlgs(words), ikeCryptoOutLen(c.hash));
            Ike1CryptoAuth auth;
            auth.setAlgs(words, keys);
            auth.own.kind = IKE_CRD_PSK;
            auth.own.object = &pskName[0];
            Ike1KeyContext x;
            x.responder = role == 1;
            memcpy(x.ownSpi, (role ? ckr : cki).data(), 8);
            memcpy(x.peerSpi, (role ? cki : ckr).data(), 8);
            x.authClass = (uint8_t)(c.auth >> 24);
            x.exportKeys = true;
            const IkeNonces n = nonces(ni, nr);
#ifdef KORMINE_KEYFILE
            const std::string keyFile = std::string(systemLogDir()) + "ike_sa";
            ASSERT_EQ(kt::run({"mkdir", "-p", systemLogDir()}).status, 0);
            unlink(keyFile.c_str());
#endif
            ASSERT_EQ(keys.computeSKEYIDs(x, auth, dh.secret, n), 0) << [] {
                std::string all;
                for (const auto& l : cptest::g_log) all += l + "\n";
                return all;
            }();
#ifdef KORMINE_KEYFILE
            // The test key file's line: the cookies, the algorithms and the
            // keys of the reference.
            char ids[128];
            snprintf(ids, sizeof ids, " cipher=0x%x integrity=0x%x prf=0x%x", c.cipher, c.hash, keys.prf);
            auto upper = [](std::string text) {
                for (char& ch : text) ch = (char)toupper((unsigned char)ch);
                return text;
            };
            EXPECT_EQ(upper(kt::readFile(keyFile)),
                      upper("IKEv1 spi_i=" + hx(cki) + " spi_r=" + hx(ckr) + ids + " SKEYID_d=" + ref["d"] +
                            " SKEYID_a=" + ref["a"] + " SKEYID_e=" + ref["e"] + " SKEYID=" + ref["skeyid"] +
                            " cipher_key=" + ref["key"] + "\n"));
            unlink(keyFile.c_str());
#endif
            EXPECT_EQ(keys.blockLen, c.block);
            EXPECT_EQ(exported(auth.skeyid).size(), ikeCryptoOutLen(keys.prf));
            EXPECT_EQ(hx(exported(auth.skeyid)), ref["skeyid"]);
            EXPECT_EQ(hx(keys.exported[0].data(), keys.exported[0].size()), ref["d"]);
            EXPECT_EQ(hx(keys.exported[1].data(), keys.exported[1].size()), ref["a"]);
            EXPECT_EQ(hx(keys.exported[2].data(), keys.exported[2].size()), ref["e"]);
            EXPECT_EQ(hx(keys.phase1Block.data(), keys.phase1Block.size()), std::string(c.block * 2, '0'));

            // Phase-1 IV and the chain: the second message continues from the first.
            IkeDataPtr ke[2] = {{(uint16_t)dh.gxi.size(), 0, dh.gxi.data()},
                                {(uint16_t)dh.gxr.size(), 0, dh.gxr.data()}};
            Ike1CryptoProtect p;
            ASSERT_EQ(p.initIV(keys, ke), 0);
            EXPECT_EQ(hx(p.iv.data(), p.iv.size()), ref["iv"]);
            Bytes c1 = m1, c2 = m2;
            ASSERT_EQ(p.encrypt(c1.data(), (uint32_t)c1.size()), 0);
            ASSERT_EQ(p.encrypt(c2.data(), (uint32_t)c2.size()), 0);
            EXPECT_EQ(hx(c1), ref["c1"]) << "the key derived from SKEYID_e and the IV from the public values";
            EXPECT_EQ(hx(c2), ref["c2"]) << "the second message's IV is the first's last block";
            keys.saveLastBlock(p);
            ivs[role] = hx(p.lastBlock.data(), p.lastBlock.size());

            // HASH_I and HASH_R: the own one with side = role, the peer's with the other.
            IkeDataPtr body{(uint16_t)sai.size(), 0, sai.data()};
            IkeIdPtr idI{(uint16_t)idi.size(), IKE_ID_IPV4, idi.data()},
                idR{(uint16_t)idr.size(), IKE_ID_IPV4, idr.data()};
            uint8_t out[64];
            ASSERT_EQ(auth.computePh1Hash(x, 0, ke, body, idHeader, idI, out), 0);
            hashI[role] = hx(out, auth.outLen);
            IkeData<32u> sized;
            ASSERT_EQ(auth.computePh1Hash(x, 1, ke, body, idHeader, idR, sized), 0);
            EXPECT_EQ(sized.size(), auth.outLen);
            hashR[role] = hx(sized.data(), sized.size());
            EXPECT_EQ(hashI[role], ref["hash_i"]);
            EXPECT_EQ(hashR[role], ref["hash_r"]);

            // Phase 2. Its hashes are as long as the transform's hash,
            // also under a longer PRF.
            Ike1CryptoProtect q;
            ASSERT_EQ(q.initIV(keys, mid, keys.phase1Block), 0);
            EXPECT_EQ(hx(q.iv.data(), q.iv.size()), ref["iv2"]);
            IkeNonces qn = nonces(n2i, n2r);
            Bytes d = data;
            uint8_t h[64];
            ASSERT_EQ(keys.computePh2Hash(1, mid, &qn, d.data(), (uint32_t)d.size(), h), 0);
            EXPECT_EQ(hx(h, keys.hashLen), ref["h1"].substr(0, keys.hashLen * 2u));
            ASSERT_EQ(keys.computePh2Hash(2, mid, &qn, d.data(), (uint32_t)d.size(), h), 0);
            EXPECT_EQ(hx(h, keys.hashLen), ref["h2"].substr(0, keys.hashLen * 2u));
            ASSERT_EQ(keys.computePh2Hash(3, mid, &qn, d.data(), (uint32_t)d.size(), h), 0);
            EXPECT_EQ(hx(h, keys.hashLen), ref["h3"].substr(0, keys.hashLen * 2u))
                << "a zero byte, M-ID and both nonces, no data";

            // KEYMAT per direction (only the SPI differs) and with PFS.
            for (const auto& k : std::vector<std::pair<const char*, std::pair<uint32_t, void*>>>{
                     {"km_out", {spiOut, nullptr}}, {"km_in", {spiIn, nullptr}}, {"km_pfs", {spiOut, qm.secret}}}) {
                IkeCryptoHandle km = nullptr;
                ASSERT_EQ(keys.ipsecKeymat(3, k.second.first, k.second.second, qn, kmLen, km), 0);
                const Bytes got = exported(km);
                ASSERT_GE(got.size(), kmLen);
                EXPECT_EQ(hx(got.data(), kmLen), ref[k.first]) << k.first;
                cp_vpn_app_close_keymat(km);
            }
        }
        EXPECT_EQ(ivs[0], ivs[1]);
    }
}

namespace {

// A preshared-key SA of SHA1 and the cipher, keyed over MODP-1024.
struct Phase1 {
    Ike1Crypto keys;
    Ike1CryptoAuth auth;
    Ike1KeyContext x;
    std::string pskName = "peer-a";
    int status = -99;
    Phase1(uint32_t cipher, void* secret) {
        host().psks = {{"peer-a", "shared secret 1"}};
        unsigned words[10] = {method(2, 1), 0x1001400, cipher, 0, 0, 0x1006100, 0, 0, 0, 0};
        keys.setAlgs(words);
        auth.setAlgs(words, keys);
        auth.own.kind = IKE_CRD_PSK;
        auth.own.object = &pskName[0];
        x.authClass = 2;
        const Bytes ni = rnd(16), nr = rnd(16);
        status = keys.computeSKEYIDs(x, auth, secret, nonces(ni, nr));
    }
};

}  // namespace

// A received message whose HASH does not verify moves nothing: the next
// good message still decrypts; after one that verified the chain goes on.
TEST_F(Ike1Keys, DecryptionMovesTheChainOnlyForAnAuthenticatedMessage) {
    Agreement dh(0x1006100);
    Phase1 sender(0x2002F10, dh.secret), receiver(0x2002F10, dh.secret);
    ASSERT_EQ(sender.status, 0);
    ASSERT_EQ(receiver.status, 0);
    // The receiver shares the sender's keys: both sides of one SA.
    Ike1Crypto& keys = sender.keys;
    const Bytes gi = rnd(128), gr = rnd(128);
    IkeDataPtr ke[2] = {{128, 0, gi.data()}, {128, 0, gr.data()}};
    Ike1CryptoProtect out, in;
    ASSERT_EQ(out.initIV(keys, ke), 0);
    ASSERT_EQ(in.initIV(keys, ke), 0);
    const Bytes m1 = rnd(48), m2 = rnd(32);
    Bytes c1 = m1, c2 = m2;
    ASSERT_EQ(out.encrypt(c1.data(), 48), 0);
    ASSERT_EQ(out.encrypt(c2.data(), 32), 0);

    Bytes forged = c1;
    forged[20] ^= 0x40;
    Bytes plain(48);
    ASSERT_EQ(in.decrypt(forged.data(), plain.data(), 48), 0);
    EXPECT_NE(plain, m1);
    // Its HASH failed: no acceptLastBlock. The genuine copy decrypts.
    ASSERT_EQ(in.decrypt(c1.data(), plain.data(), 48), 0);
    EXPECT_EQ(plain, m1);
    in.acceptLastBlock();
    Bytes plain2(32);
    ASSERT_EQ(in.decrypt(c2.data(), plain2.data(), 32), 0);
    EXPECT_EQ(plain2, m2);

    // In place, and the refused lengths.
    Bytes again = c2;
    Ike1CryptoProtect in2;
    in2.crypto = &keys;
    in2.iv.assign(c1.data() + 32, 16);
    ASSERT_EQ(in2.decrypt(again.data(), again.data(), 32), 0);
    EXPECT_EQ(again, m2);
    EXPECT_EQ(in2.decrypt(again.data(), again.data(), 0), 1);
    EXPECT_EQ(in2.decrypt(again.data(), again.data(), 20), 1) << "not a multiple of the block";
    EXPECT_EQ(out.encrypt(again.data(), 0), 1);
    const Bytes ivBefore(out.iv.data(), out.iv.data() + out.iv.size());
    EXPECT_EQ(out.encrypt(again.data(), 20), 1);
    EXPECT_EQ(Bytes(out.iv.data(), out.iv.data() + out.iv.size()), ivBefore) << "a refused message leaves the IV";
}

TEST_F(Ike1Keys, RefusedDerivationsLeaveNoKeys) {
    Agreement dh(0x1006100);
    // An authentication class without key derivation (public-key encryption).
    Phase1 p(0x2002F10, dh.secret);
    ASSERT_EQ(p.status, 0);
    Ike1Crypto keys;
    Ike1CryptoAuth auth;
    unsigned words[10] = {method(4, 2), 0x1001400, 0x2002F10, 0, 0, 0x1006100, 0, 0, 0, 0};
    keys.setAlgs(words);
    Ike1KeyContext x;
    x.authClass = 4;
    const Bytes n1 = rnd(16);
    EXPECT_EQ(keys.computeSKEYIDs(x, auth, dh.secret, nonces(n1, n1)), 404);
    EXPECT_EQ(auth.skeyid, nullptr);
    EXPECT_EQ(keys.skeyidA, nullptr);
    // A missing preshared key: the provider's status, nothing kept.
    p.auth.own.object = const_cast<char*>("nobody");
    Ike1Crypto k2;
    k2.setAlgs(words);
    x.authClass = 2;
    EXPECT_NE(k2.computeSKEYIDs(x, p.auth, dh.secret, nonces(n1, n1)), 0);
    EXPECT_EQ(k2.skeyidA, nullptr);
    // A block longer than the hash cannot take its IV from it.
    Ike1Crypto odd;
    odd.blockLen = 16;
    odd.hashLen = 12;
    Ike1CryptoProtect c;
    IkeDataPtr ke[2] = {{16, 0, n1.data()}, {16, 0, n1.data()}};
    EXPECT_EQ(c.initIV(odd, ke), -1);
    EXPECT_EQ(c.crypto, nullptr);
}

// Quick Mode keys of an AH and ESP bundle: every used slot opens an
// outbound and an inbound instance (ESP also its integrity pair), the
// policy is asked about multi-core per protocol, a slot without both SPIs
// gets nothing; a failure closes every instance of the record.
TEST_F(Ike1Keys, IPsecKeysOpenPerSlotAndCloseOnFailure) {
    Agreement dh(0x1006100);
    Phase1 p(0x2002F10, dh.secret);
    ASSERT_EQ(p.status, 0);
    const Bytes ni = rnd(16), nr = rnd(16);
    const IkeNonces n = nonces(ni, nr);
    IkeIPsecSa sa;
    sa.slots[IKE_PROTO_AH].spi[0] = htonl(0x1001);
    sa.slots[IKE_PROTO_AH].spi[1] = htonl(0x1002);
    sa.slots[IKE_PROTO_AH].words[1] = 0x46001400;  // SHA1-HMAC96
    sa.slots[IKE_PROTO_ESP].spi[0] = htonl(0x2001);
    sa.slots[IKE_PROTO_ESP].spi[1] = htonl(0x2002);
    sa.slots[IKE_PROTO_ESP].words[2] = 0x2002F20;     // AES-256
    sa.slots[IKE_PROTO_ESP].words[1] = 0x66005000;    // SHA2.256-HMAC128
    sa.slots[IKE_PROTO_IPCOMP].words[3] = 0x1100100;  // negotiated, but no SPIs
    ike1Host().multicore = 2;                         // ESP on several cores
    const int status = p.keys.openIPsecCrypto(&sa, nullptr, n, IPSEC_RULE_ID{7});
    if (status != 0 && cptest::logged("can't find")) {
        // IPsec keys are opened at kernel level; without the packet
        // module's plug-ins the first open fails, and nothing stays open.
        for (const IkeIPsecSa::Slot& s : sa.slots)
            for (IkeCryptoHandle h : s.crypto) EXPECT_EQ(h, nullptr);
        GTEST_SKIP() << "kernel-level instances need the packet module's plug-ins";
    }
    ASSERT_EQ(status, 0) << [] {
        std::string all;
        for (const auto& l : cptest::g_log) all += l + "\n";
        return all;
    }();
    for (int i = 0; i < 2; ++i) {
        EXPECT_NE(sa.slots[IKE_PROTO_AH].crypto[i], nullptr);
        EXPECT_EQ(sa.slots[IKE_PROTO_AH].crypto[2 + i], nullptr);
        EXPECT_NE(sa.slots[IKE_PROTO_ESP].crypto[i], nullptr);
        EXPECT_NE(sa.slots[IKE_PROTO_ESP].crypto[2 + i], nullptr);
        EXPECT_EQ(sa.slots[IKE_PROTO_IPCOMP].crypto[i], nullptr);
    }
    // Two passes over AH then ESP, each asked with the set of both.
    const std::vector<std::pair<unsigned, unsigned>> asked = {{3, 1}, {3, 2}, {3, 1}, {3, 2}};
    EXPECT_EQ(ike1Host().multicoreAsked, asked);
    closeIPsecCrypto(&sa);
    EXPECT_EQ(sa.slots[IKE_PROTO_ESP].crypto[0], nullptr);

    // ESP's cipher unknown to the provider: AH's keys, opened first, go too.
    sa.slots[IKE_PROTO_ESP].words[2] = 0x2777710;
    EXPECT_NE(p.keys.openIPsecCrypto(&sa, nullptr, n, IPSEC_RULE_ID{7}), 0);
    for (const IkeIPsecSa::Slot& s : sa.slots)
        for (IkeCryptoHandle h : s.crypto) EXPECT_EQ(h, nullptr);
}

TEST_F(Ike1Keys, SignatureAlgorithmsFixThePhase1Prf) {
    unsigned words[10] = {0, 0x1005000, 0x2002F10, 0, 0, 0x1006100, 0, 0, 0, 0};
    struct Case {
        uint32_t auth;
        uint32_t prf;
    } cases[] = {
        {method(3, 3), 0x6001400},  // DSA: SHA1-HMAC
        {method(3, 2), 0x6005000},  // RSA: the transform's
        {method(3, 5), 0x6003200}, {method(3, 6), 0x6003200}, {method(3, 7), 0x6013200},
        {method(3, 8), 0x6013300}, {method(2, 3), 0x6005000},  // a preshared key never
    };
    for (const Case& c : cases) {
        words[0] = c.auth;
        Ike1Crypto keys;
        keys.setAlgs(words);
        Ike1CryptoAuth auth;
        auth.setAlgs(words, keys);
        EXPECT_EQ(auth.prf, c.prf) << std::hex << c.auth;
        EXPECT_EQ(auth.outLen, ikeCryptoOutLen(c.prf));
    }
    EXPECT_EQ(IkeGetAssociatedHash(3, 3), 0x1001400u);
    EXPECT_EQ(IkeGetAssociatedHash(3, 6), 0x1003200u);
    EXPECT_EQ(IkeGetAssociatedHash(3, 8), 0x1013300u);
    EXPECT_EQ(IkeGetAssociatedHash(3, 2), 0u);
    EXPECT_EQ(IkeGetAssociatedHash(2, 3), 0u);
}
