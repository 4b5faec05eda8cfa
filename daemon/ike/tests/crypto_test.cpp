// The crypto binding over the real provider and the standard-algorithm
// plug-in: every table id opens at user level with its output length, the
// IKEv2 key schedule through the cryptoKdf steps equals a Python reference,
// Diffie-Hellman agrees with python3-cryptography, preshared keys key HMACs.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <sstream>

#include "std_provider_case.h"
#include "ike/ike_alg.h"
#include "ike/ike_crypto.h"
#include "ike_fakes.h"
#include "kt/support.h"

using namespace ikt;

namespace {

const char* kPython = "/usr/bin/python3";

// The fake host outlives a single test, and the preshared key test writes to host().psks, hence
// the reset before each one.
struct Binding : StdProviderCase {
    void SetUp() override {
        StdProviderCase::SetUp();
        host().reset();
    }
};

// Decides on the provider id derived from the table id, so the values compared here are provider
// ids, not the longer ids found in the table rows.
bool isGost(uint32_t id) {
    const uint32_t a = ikeAlgProviderId(id);
    return a == 0x40 || a == 0x41 || a == 0x32 || a == 0x42 || a == 0x132 || a == 0x133 || a == 0x142 || a == 0x143 ||
           a == 0x200 || a == 0x400;
}

// A Python script's standard output (skipped when python3 or a module is missing).
std::string python(const std::string& script, const std::vector<std::string>& args) {
    // With -c, Python puts "-c" itself in sys.argv[0], so args[0] reaches the scripts as
    // sys.argv[1].
    std::vector<std::string> argv = {kPython, "-c", script};
    argv.insert(argv.end(), args.begin(), args.end());
    kt::CommandResult r = kt::run(argv);
    // ASSERT macros need a function returning void, so a failed script is only recorded here and
    // the output, perhaps empty, still goes back to the caller.
    EXPECT_EQ(r.status, 0) << script;
    // Python's print ends with a newline, and some callers pass the whole string to hex(), so
    // trailing newlines and blanks are cut.
    std::string out = r.output;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// Asks twice: a null buffer with n at 0 yields the length, then the second call fills a buffer of
// that size. The handle stays usable, as the key schedule test mixes in a secret after exporting
// it.
Bytes exported(IkeCryptoHandle h) {
    uint32_t n = 0;
    EXPECT_EQ(cryptoExportKey(h, 0, nullptr, n), 0);
    Bytes b(n);
    EXPECT_EQ(cryptoExportKey(h, 0, b.data(), n), 0);
    return b;
}

// The bytes differ on each run, so expected values have to be computed from the same input by
// OpenSSL or Python and cannot be constants.
Bytes rnd(size_t n) {
    Bytes b(n);
    RAND_bytes(b.data(), (int)n);
    return b;
}

}  // namespace

// Walks the algorithm table, leaves out the rows without a provider here, opens the others in the
// way their class needs, runs a short message through those that produce a digest or MAC, and
// closes them.
TEST_F(Binding, EveryStandardIdOpensAtUserLevelWithItsOutputLength) {
    unsigned n = 0;
    const IkeAlgRow* t = ikeAlgTable(&n);
    unsigned opened = 0;
    for (unsigned i = 0; i < n; ++i) {
        const IkeAlgRow& r = t[i];
        // GOST ids need the GOST plug-in; NULL, compression and the ESP GMAC
        // are the packet module's; Camellia-CCM and the AES-GMAC integrity ids have no
        // provider here.
        if (isGost(r.id) || r.cls == IKE_CLASS_COMPRESSION || r.id == 0x1001A00) continue;
        if (r.id == 0x6C002F00) continue;  // NULL/AES-GMAC: ESP only, in the packet module
        if (r.name == std::string("Camellia-CCM64") || r.name == std::string("Camellia-CCM96") ||
            r.name == std::string("Camellia-CCM128") || (r.cls == IKE_CLASS_INTEGRITY && r.combined))
            continue;
        SCOPED_TRACE(r.name);
        IkeCryptoHandle h = nullptr;
        if (r.cls == IKE_CLASS_DH) {
            ASSERT_EQ(cryptoDhOpen(r.id, 0, h), 0);
        } else {
            // The low bits of a cipher id carry the key length in bytes, which the table id leaves
            // open: 8 for provider id 1, 24 for provider id 3, otherwise 16. The next test opens
            // 0x2002F10 in the same form, 0x10 being its 16-byte key.
            uint32_t id = r.id;
            if (r.cls == IKE_CLASS_CIPHER && r.id != 0x1001A00) {
                const uint32_t a = ikeAlgProviderId(id);
                id |= a == 1 ? 8 : a == 3 ? 24 : 16;
            }
            // The table lists combined ciphers under the cipher class with a flag, while
            // cryptoOpen is given a class of their own.
            const uint32_t cls = r.cls == IKE_CLASS_CIPHER && r.combined ? IKE_CLASS_COMBINED : r.cls;
            if (r.cls == IKE_CLASS_HASH) {
                ASSERT_EQ(cryptoOpen(id, cls, 0, IkeCryptoHandle(nullptr), h), 0);  // no key
            } else {
                // data() of an empty vector may be null, so an id with key length 0 gets a
                // one-byte buffer; the length passed to cryptoOpen is still 0.
                const Bytes key = rnd(ikeCryptoKeyLen(id) ? ikeCryptoKeyLen(id) : 1);
                // The streamed lambda runs only when the assertion fails, and then joins the
                // provider's log lines into the failure message.
                ASSERT_EQ(cryptoOpen(id, cls, 0, key.data(), ikeCryptoKeyLen(id), h), 0) << [] {
                    std::string all;
                    for (const auto& l : cptest::g_log) all += l + "\n";
                    return all;
                }();
            }
            // The handle is in fact a pointer to the provider's instance, which lets the test read
            // the flags it was opened with.
            CP_ALG_INSTANCE* inst = static_cast<CP_ALG_INSTANCE*>(h);
            EXPECT_EQ(inst->info.Flags & CP_FLAG_USER, (uint32_t)CP_FLAG_USER);
            if (r.cls == IKE_CLASS_HASH || r.cls == IKE_CLASS_PRF || r.cls == IKE_CLASS_INTEGRITY) {
                const uint32_t len = ikeCryptoOutLen(id);
                Bytes out(len);
                ASSERT_EQ(cryptoAuth(h, (const uint8_t*)"abc", 3), 0);
                EXPECT_EQ(cryptoFini(h, out.data(), len), 0);
            }
        }
        ASSERT_NE(h, nullptr);
        // cryptoClose takes the handle by reference and clears it, so a closed handle cannot be
        // used again by mistake.
        cryptoClose(h);
        EXPECT_EQ(h, nullptr);
        ++opened;
    }
    // Pins the number of rows that got this far. Without it, a skip condition that matched too
    // much would let the test pass with hardly anything opened. Adding a standard algorithm to the
    // table means raising this number.
    EXPECT_EQ(opened, 57u) << "every standard id of the table";
    // Closing a handle that was never opened must do no harm; the call itself is the check.
    IkeCryptoHandle none = nullptr;
    cryptoClose(none);
}

// One MAC handle computes two messages without being reopened. If cryptoFini kept the old state,
// the second result would cover "firstsecond message" and differ from OpenSSL's. The integrity id
// yields 16 bytes, so only the first half of the 32-byte HMAC-SHA256 is compared.
TEST_F(Binding, FiniRestartsMacsAndLeavesCiphers) {
    const Bytes key = rnd(32);
    IkeCryptoHandle mac = nullptr, cipher = nullptr;
    ASSERT_EQ(cryptoOpen(0x66005000, IKE_CLASS_INTEGRITY, 0, key.data(), 32, mac), 0);
    for (const char* data : {"first", "second message"}) {
        ASSERT_EQ(cryptoAuth(mac, (const uint8_t*)data, (uint32_t)strlen(data)), 0);
        uint8_t out[16];
        ASSERT_EQ(cryptoFini(mac, out, 16), 0);
        uint8_t want[32];
        unsigned n = 0;
        HMAC(EVP_sha256(), key.data(), 32, (const uint8_t*)data, strlen(data), want, &n);
        EXPECT_EQ(memcmp(out, want, 16), 0) << data;
    }
    ASSERT_EQ(cryptoOpen(0x2002F10, IKE_CLASS_CIPHER, 0, key.data(), 16, cipher), 0);
    uint8_t out[16];
    EXPECT_EQ(cryptoFini(cipher, out, 16), 1) << "another class gives 1";
    EXPECT_EQ(cryptoFini(nullptr, out, 16), 1);
    // A CBC round trip through the slots.
    uint8_t plain[32], enc[32], dec[32], iv[16], iv2[16];
    memset(plain, 0x42, 32);
    // Decryption gets a copy of what iv holds after encryption. In CBC a different IV would garble
    // the first 16 bytes, so the round trip holds only if iv is left with the value encryption
    // used.
    ASSERT_EQ(cryptoEncrypt(cipher, plain, enc, 32, iv), 0);
    memcpy(iv2, iv, 16);
    ASSERT_EQ(cryptoDecrypt(cipher, enc, dec, 32, iv2), 0);
    EXPECT_EQ(memcmp(plain, dec, 32), 0);
    cryptoClose(mac);
    cryptoClose(cipher);
}

TEST_F(Binding, Ikev2KeyScheduleEqualsThePythonReference) {
    if (!kt::fileExists(kPython)) GTEST_SKIP() << "needs /usr/bin/python3";
    // Takes the hash name, four hex strings (Ni, Nr, g^ir, both SPIs) and a byte count. Prints two
    // words: SKEYSEED, then the prf+ stream cut to that count.
    const char* script =
        "import hmac,hashlib,sys\n"
        "h={'sha1':hashlib.sha1,'sha256':hashlib.sha256}[sys.argv[1]]\n"
        "ni,nr,gir,spis=(bytes.fromhex(a) for a in sys.argv[2:6]); n=int(sys.argv[6])\n"
        "seed=hmac.new(ni+nr,gir,h).digest()\n"
        "s=ni+nr+spis; out=b''; t=b''; i=1\n"
        "while len(out)<n:\n"
        "  t=hmac.new(seed,t+s+bytes([i]),h).digest(); out+=t; i+=1\n"
        "print(seed.hex(), out[:n].hex())\n";
    struct Case {
        const char* name;
        uint32_t prf;
        // Passes of prf+: 7 of 20 bytes give 140 bytes for SHA-1, 5 of 32 give 160 for SHA-256.
        unsigned rounds;
    } cases[] = {{"sha1", 0x6001400, 7}, {"sha256", 0x6005000, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes ni = rnd(32), nr = rnd(32), spis = rnd(16);
        // The nonces alone key the first PRF; the nonces followed by the SPIs are the S that each
        // prf+ round mixes in.
        Bytes nonces = ni;
        nonces.insert(nonces.end(), nr.begin(), nr.end());
        Bytes seedInput = nonces;
        seedInput.insert(seedInput.end(), spis.begin(), spis.end());

        // SKEYSEED = prf(Ni | Nr, g^ir), with g^ir a key the provider holds.
        // g^ir from a real exchange between two groups: a key object that is
        // mixed in without its bytes leaving the provider.
        IkeCryptoHandle dhi = nullptr, dhr = nullptr, secret = nullptr;
        // Both ends live in this process, but only dhi computes the secret; dhr just supplies a
        // public value.
        ASSERT_EQ(cryptoDhOpen(0x1006300, 0, dhi), 0);
        ASSERT_EQ(cryptoDhOpen(0x1006300, 0, dhr), 0);
        uint8_t pub[256];
        uint32_t pubLen = sizeof pub;
        ASSERT_EQ(cryptoDhExportPubKey(dhr, pub, pubLen), 0);
        ASSERT_EQ(cryptoDhImportPubKey(dhi, pub, pubLen, secret), 0);
        const Bytes gir = exported(secret);
        IkeCryptoHandle prf = nullptr, plus = nullptr, keymat = nullptr;
        ASSERT_EQ(cryptoOpen(c.prf, IKE_CLASS_PRF, 0, nonces.data(), (uint32_t)nonces.size(), prf), 0);
        ASSERT_EQ(cryptoKdfMixKey(prf, secret), 0);
        // prf+ (SKEYSEED, Ni | Nr | SPIi | SPIr): T1 = prf(K, S | 1), Tn = prf(K, Tn-1 | S | n).
        ASSERT_EQ(cryptoOpen(c.prf, IKE_CLASS_PRF, 0, prf, plus), 0);
        // After the mix, prf holds SKEYSEED rather than the nonces it was opened with, so this
        // export is compared with the script's first word.
        Bytes seedBytes = exported(prf);
        for (unsigned i = 1; i <= c.rounds; ++i) {
            // T1 has no block before it. From round 2 on the handle is mixed into itself, which
            // feeds in the previous T, and this must precede S and the counter because the order
            // of the mixes is the order of the hashed bytes.
            if (i > 1) {
                ASSERT_EQ(cryptoKdfMixKey(plus, plus), 0);
            }
            ASSERT_EQ(cryptoKdfMixData(plus, seedInput.data(), (uint32_t)seedInput.size()), 0);
            const uint8_t counter = (uint8_t)i;
            ASSERT_EQ(cryptoKdfMixData(plus, &counter, 1), 0);
            // In round 1 keymat is still null and counts as length 0; with SHA-1 it then grows to
            // 20, 40 and so on up to 140.
            const uint32_t before = cryptoKeymatLen(keymat);
            ASSERT_EQ(cryptoKdfFiniAndExpandKeymat(plus, keymat), 0);
            EXPECT_EQ(cryptoKeymatLen(keymat), before + ikeCryptoOutLen(c.prf)) << "one output longer";
        }
        const unsigned total = c.rounds * ikeCryptoOutLen(c.prf);
        const std::string ref =
            python(script, {c.name, toHex(ni.data(), 32), toHex(nr.data(), 32), toHex(gir.data(), gir.size()),
                            toHex(spis.data(), 16), std::to_string(total)});
        std::istringstream words(ref);
        std::string seedHex, plusHex;
        words >> seedHex >> plusHex;
        // Python prints lower-case hex and toHex writes upper case, so the reference is decoded
        // and encoded again before the strings are compared.
        const Bytes seedRef = hex(seedHex);
        EXPECT_EQ(toHex(seedBytes.data(), seedBytes.size()), toHex(seedRef.data(), seedRef.size()));
        const Bytes km = exported(keymat);
        EXPECT_EQ(toHex(km.data(), km.size()), toHex(hex(plusHex).data(), total));
        // Keys taken from the front of the material: SK_d of the PRF's length.
        IkeCryptoHandle skd = nullptr;
        // Opening a key from keymat removes its bytes from the front, which is why the whole
        // material was exported first. SHA-1 goes from 140 to 120 bytes, SHA-256 from 160 to 128.
        ASSERT_EQ(cryptoOpen(c.prf, IKE_CLASS_PRF, 0, keymat, skd), 0);
        EXPECT_EQ(cryptoKeymatLen(keymat), total - ikeCryptoOutLen(c.prf));
        cryptoClose(skd);
        cryptoClose(prf);
        cryptoClose(secret);
        cryptoClose(dhi);
        cryptoClose(dhr);
        cryptoClose(plus);
        // The key material has a close call of its own, unlike the handles above.
        cp_vpn_app_close_keymat(keymat);
    }
}

// Python runs twice per group and keeps nothing in between, so the same private value is passed
// both times: the first run prints its public value, the second, given ours as a third argument,
// prints the shared secret.
TEST_F(Binding, DiffieHellmanAgreesWithPythonCryptography) {
    if (!kt::fileExists(kPython)) GTEST_SKIP() << "needs /usr/bin/python3";
    if (kt::run({kPython, "-c", "import cryptography"}).status != 0) GTEST_SKIP() << "needs python3-cryptography";
    // Python holds a fixed private key; it prints its public value and, given ours, the shared secret.
    const char* script =
        "import sys\n"
        "from cryptography.hazmat.primitives.asymmetric import dh, ec\n"
        "g,x=sys.argv[1],int(sys.argv[2],16)\n"
        "if g=='modp2048':\n"
        "  p=int('FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD'\n"
        "        'EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED'\n"
        "        'EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F'\n"
        "        '83655D23DCA3AD961C62F356208552BB9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B'\n"
        "        'E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF6955817183995497CEA956AE515D2261898FA0510'\n"
        "        '15728E5A8AACAA68FFFFFFFFFFFFFFFF',16)\n"
        "  pn=dh.DHParameterNumbers(p,2); y=pow(2,x,p)\n"
        "  k=dh.DHPrivateNumbers(x,dh.DHPublicNumbers(y,pn)).private_key()\n"
        "  pub=y.to_bytes(256,'big')\n"
        "  peer=lambda b: dh.DHPublicNumbers(int.from_bytes(b,'big'),pn).public_key()\n"
        "else:\n"
        "  k=ec.derive_private_key(x,ec.SECP256R1()); n=k.public_key().public_numbers()\n"
        "  pub=n.x.to_bytes(32,'big')+n.y.to_bytes(32,'big')\n"
        "  peer=lambda b: "
        "ec.EllipticCurvePublicNumbers(int.from_bytes(b[:32],'big'),int.from_bytes(b[32:],'big'),ec.SECP256R1())."
        "public_key()\n"
        "if len(sys.argv)>3:\n"
        "  o=peer(bytes.fromhex(sys.argv[3]))\n"
        "  print(k.exchange(o).hex() if g=='modp2048' else k.exchange(ec.ECDH(),o).hex())\n"
        "else: print(pub.hex())\n";
    struct Case {
        const char* name;
        uint32_t group;
        // 256 bytes are the 2048 bits of the modulus; 64 are the x and y coordinates of 32 bytes
        // each, with no format byte in front.
        size_t publicLength;
    } cases[] = {{"modp2048", 0x1006300, 256}, {"ecp256", 0x1007400, 64}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 31 bytes keep the number below 2^248, hence under the P-256 group order and the 2048-bit
        // prime, so it is in range as a private value for both groups.
        const Bytes x = rnd(31);
        const std::string xs = toHex(x.data(), x.size());
        const Bytes theirs = hex(python(script, {c.name, xs}));
        // Also stops the case when the script failed, since python() then returns text of the
        // wrong length.
        ASSERT_EQ(theirs.size(), c.publicLength);
        IkeCryptoHandle dh = nullptr, shared = nullptr;
        ASSERT_EQ(cryptoDhOpen(c.group, 0, dh), 0);
        Bytes ours(1024);
        // n goes in as the buffer's capacity and comes back as the length written, to which the
        // buffer is then cut.
        uint32_t n = (uint32_t)ours.size();
        ASSERT_EQ(cryptoDhExportPubKey(dh, ours.data(), n), 0);
        ours.resize(n);
        ASSERT_EQ(ours.size(), c.publicLength);
        ASSERT_EQ(cryptoDhImportPubKey(dh, theirs.data(), (uint32_t)theirs.size(), shared), 0);
        const Bytes secret = exported(shared);
        const std::string ref = python(script, {c.name, xs, toHex(ours.data(), ours.size())});
        // The strings cover the length too, so a leading zero byte dropped on one side only would
        // show up, though just in the rare runs that produce one.
        EXPECT_EQ(toHex(secret.data(), secret.size()), toHex(hex(ref).data(), hex(ref).size()));
        cryptoClose(shared);
        cryptoClose(dh);
    }
}

TEST_F(Binding, PresharedKeysKeyHmacsAndAMissingNameGives12) {
    // The credential carries only the name; the secret is looked up in the host under it. The
    // expected HMAC is keyed with the secret's 12 characters, without the terminating zero, and
    // that 12 has nothing to do with the return code 12 checked below.
    host().psks = {{"office", "s3cret-value"}};
    std::string name = "office";
    CRD_HANDLE crd;
    crd.kind = IKE_CRD_PSK;
    crd.object = &name[0];
    IkeCryptoHandle prf = nullptr;
    ASSERT_EQ(cryptoOpen(0x6005000, IKE_CLASS_PRF, 0, crd, prf), 0);
    ASSERT_EQ(cryptoAuth(prf, (const uint8_t*)"Key Pad for IKEv2", 17), 0);
    uint8_t out[32], want[32];
    ASSERT_EQ(cryptoFini(prf, out, 32), 0);
    unsigned n = 0;
    HMAC(EVP_sha256(), "s3cret-value", 12, (const uint8_t*)"Key Pad for IKEv2", 17, want, &n);
    EXPECT_EQ(memcmp(out, want, 32), 0);
    cryptoClose(prf);
    std::string other = "nowhere";
    crd.object = &other[0];
    IkeCryptoHandle none = nullptr;
    // An unknown name fails with 12 and leaves the handle null, so the same variable can serve the
    // next attempt.
    EXPECT_EQ(cryptoOpen(0x6005000, IKE_CLASS_PRF, 0, crd, none), 12);
    EXPECT_EQ(none, nullptr);
    // A default-made credential, with neither kind nor object set, gives the same code as an
    // unknown name.
    CRD_HANDLE empty;
    EXPECT_EQ(cryptoOpen(0x6005000, IKE_CLASS_PRF, 0, empty, none), 12);
}

TEST_F(Binding, DigestsAndRandomSources) {
    uint8_t sha[20], md[16], ref[20];
    unsigned n = 0;
    EXPECT_EQ(cryptoComputeSHA1((const uint8_t*)"abc", 3, sha), 0);
    EVP_Digest("abc", 3, ref, &n, EVP_sha1(), nullptr);
    EXPECT_EQ(memcmp(sha, ref, 20), 0);
    EXPECT_EQ(cryptoComputeMD5((const uint8_t*)"abc", 3, md), 0);
    EXPECT_EQ(toHex(md, 16), "900150983CD24FB0D6963F7D28E17F72");
    IkeCryptoHandle src = nullptr;
    EXPECT_EQ(cryptoRandomOpen(0, src), 0);
    // Both buffers start as zeros, so a source that reports success without writing leaves them
    // equal and fails the comparison, as does one that repeats its output.
    uint8_t a[32] = {0}, b[32] = {0};
    EXPECT_EQ(cryptoGetRandomData(src, a, 32), 0);
    EXPECT_EQ(cryptoGetRandomData(src, b, 32), 0);
    EXPECT_NE(memcmp(a, b, 32), 0);
    cryptoClose(src);
    EXPECT_NE(cryptoRandomOpen(0x1999900, src), 0) << "no provider offers that generator";
}
