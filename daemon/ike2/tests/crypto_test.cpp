// The IKEv2 key set over the real provider and the standard user plug-in,
// against an RFC 7296 reference computation in Python: SKEYSEED and the
// seven SK keys of both roles for a table of proposals, the AUTH MAC of
// both shared-key classes, child key material with and without a new
// Diffie-Hellman secret, and the keys of a rekeyed SA's heir.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <unistd.h>

#include <sstream>

#include "ike/ike_alg.h"
#include "ike2/ike2_crypto.h"
#include "ike/ike_ipsec_sa.h"
#include "kt/support.h"
#include "prodinfo.h"
#include "v2_support.h"

using namespace ikt;

namespace {

// Run as a script with a command word and hex arguments. `plus` is prf+: each block MACs the
// previous block, the seed and a counter from 1, and the output is cut to n bytes. With SHA-256, a
// 32-byte integrity key and a 16-byte cipher key, `sks` needs 3*32 + 2*32 + 2*16 = 192 bytes, six
// blocks. It prints SKEYSEED first and writes an empty key as "-", so the line holds eight words
// for a combined-mode cipher too.
const char* kReference = R"(
import hmac, hashlib, sys
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
a = sys.argv[1:]
H = {'sha1': hashlib.sha1, 'sha256': hashlib.sha256}
prf = lambda h, k, d: hmac.new(k, d, H[h]).digest()
def plus(h, k, s, n):
    out, t, i = b'', b'', 1
    while len(out) < n:
        t = prf(h, k, t + s + bytes([i])); out += t; i += 1
    return out[:n]
x = lambda s: bytes.fromhex(s)
cmd = a[0]
if cmd == 'sks':
    # prf, ni, nr, g^ir, spii, spir, integrity key length, cipher key length
    h, ni, nr, gir, si, sr, ia, ea = a[1], x(a[2]), x(a[3]), x(a[4]), x(a[5]), x(a[6]), int(a[7]), int(a[8])
    L = H[h]().digest_size
    seed = prf(h, ni + nr, gir)
    ks = plus(h, seed, ni + nr + si + sr, 3 * L + 2 * ia + 2 * ea)
    parts, o = [], 0
    for n in (L, ia, ia, ea, ea, L, L):
        parts.append(ks[o:o + n].hex()); o += n
    print(seed.hex(), ' '.join(p or '-' for p in parts))
elif cmd == 'auth':
    # prf, key (SK_p or preshared key), SK_p, message, nonce, ID header | data
    h, key, skp, msg, nonce, idp = a[1], x(a[2]), x(a[3]), x(a[4]), x(a[5]), x(a[6])
    macid = prf(h, skp, idp)
    print(prf(h, prf(h, key, b'Key Pad for IKEv2'), msg + nonce + macid).hex())
elif cmd == 'child':
    # prf, SK_d, [g^ir or -], ni | nr, length
    h, skd, gir, nonces, n = a[1], x(a[2]), (b'' if a[3] == '-' else x(a[3])), x(a[4]), int(a[5])
    print(plus(h, skd, gir + nonces, n).hex())
elif cmd == 'rekey':
    # old prf, old SK_d, new g^ir, ni | nr
    print(prf(a[1], x(a[2]), x(a[3]) + x(a[4])).hex())
elif cmd == 'cbc':
    k, iv, d = x(a[1]), x(a[2]), x(a[3])
    e = Cipher(algorithms.AES(k) if len(k) in (16, 24, 32) and a[4] == 'aes' else algorithms.TripleDES(k), modes.CBC(iv)).encryptor()
    print((e.update(d) + e.finalize()).hex())
)";

// Skips the test where the reference cannot run, since without Python there is nothing to compare
// with. The interpreter's presence is tested first, so the trial import is not started without it.
struct Keys : ProviderCase {
    void SetUp() override {
        ProviderCase::SetUp();
        if (!kt::fileExists(kPython) || kt::run({kPython, "-c", "import cryptography"}).status != 0)
            GTEST_SKIP() << "needs /usr/bin/python3 with python3-cryptography";
    }
};

// Fresh bytes on each call, so no expected value can be a constant: the reference has to be given
// the very bytes the key set got.
Bytes rnd(size_t n) {
    Bytes b(n);
    RAND_bytes(b.data(), (int)n);
    return b;
}
std::string hx(const Bytes& b) { return toHex(b.data(), b.size()); }
// A key copy without bytes gives an empty string, which is what words() makes of the reference's
// "-".
std::string hx(const Ike2KeyCopy& k) { return toHex(k.bytes.data(), k.bytes.size()); }
// Splits the reference's output at white space. "-" becomes an empty string and hex is raised to
// upper case, the case toHex is compared in, so ref[k] can be compared directly with hx() of a key
// copy.
std::vector<std::string> words(const std::string& s) {
    std::istringstream in(s);
    std::vector<std::string> w;
    for (std::string t; in >> t;) w.push_back(upper(t == "-" ? "" : t));
    return w;
}

// A Diffie-Hellman secret between two fresh MODP-2048 key pairs, and its bytes.
struct Secret {
    // The struct owns all three handles and its destructor closes them. It must not be copied: the
    // copy's destructor would close the same handles again.
    IkeCryptoHandle a = nullptr, b = nullptr, key = nullptr;
    Bytes bytes;
    // Combines the private half of a with the public value of b; the opposite direction is not
    // computed, as both sides of a test share this one secret. The checks are EXPECT because
    // ASSERT cannot return from a constructor, so a failure here does not stop the test by itself.
    Secret() {
        EXPECT_EQ(cryptoDhOpen(0x1006300, 0, a), 0);
        EXPECT_EQ(cryptoDhOpen(0x1006300, 0, b), 0);
        // A public value of a 2048-bit group takes 2048 / 8 = 256 bytes.
        uint8_t pub[256];
        uint32_t n = sizeof pub;
        EXPECT_EQ(cryptoDhExportPubKey(b, pub, n), 0);
        EXPECT_EQ(cryptoDhImportPubKey(a, pub, n, key), 0);
        uint32_t len = 0;
        (void)cryptoExportKey(key, 0, nullptr, len);  // the size query
        // The length comes from the call before, which has no buffer; the second call then fills
        // exactly that many bytes. The raw secret is needed because the Python side cannot use a
        // provider handle.
        bytes.resize(len);
        EXPECT_EQ(cryptoExportKey(key, 0, bytes.data(), len), 0);
    }
    ~Secret() {
        cryptoClose(key);
        cryptoClose(a);
        cryptoClose(b);
    }
};

// An integrity of 0 marks a combined-mode cipher, which has no SK_a keys. pyPrf must be one of the
// names in the script's table H and must match prf, or the reference computes with another hash.
struct Proposal {
    const char* name;
    uint32_t integrity, cipher, prf;
    const char* pyPrf;
};
// The rows differ in what shapes the key stream: separate integrity, none at all, and a 20-byte
// prf in place of a 32-byte one. Tests pick rows by index, and those passing the lengths "32" and
// "16" to the script rely on row 0 staying as it is.
const Proposal kProposals[] = {
    {"AES-CBC-128/HMAC-SHA2-256-128", 0x66005000, 0x2002F10, 0x6005000, "sha256"},
    {"AES-GCM-16-128 (salt)", 0, 0x6A002F10, 0x6005000, "sha256"},
    {"3DES/HMAC-SHA1-96", 0x46001400, 0x2000318, 0x6001400, "sha1"},
};

// The index in the array is the kind of algorithm: 1 integrity, 2 cipher, 4 prf, 5 the
// Diffie-Hellman group. The group is the one Secret uses, and the remaining entries stay 0.
void setAlgs(Ike2Crypto& k, const Proposal& p) {
    uint32_t w[10] = {0};
    w[1] = p.integrity;
    w[2] = p.cipher;
    w[4] = p.prf;
    w[5] = 0x1006300;
    k.setAlgs(w);
}

// One side of an IKE SA whose keys are exported (an active cluster node,
// unless other flags are given).
struct Side {
    // The SPIs are passed as initiator's and responder's for either role, and the role decides
    // which becomes mySpi. Eight raw bytes are copied, so both arguments must hold at least eight
    // and keep the byte order the reference hashes.
    Side(bool responder, const Bytes& spii, const Bytes& spir, uint16_t flags = IKE_SA_HA_ACTIVE)
        : sa(IKE_VERSION_2, flags), responder(responder) {
        memcpy(&sa.mySpi, (responder ? spir : spii).data(), 8);
        memcpy(&sa.peerSpi, (responder ? spii : spir).data(), 8);
    }
    FakeSa sa;
    bool responder;
    Ike2Crypto keys;
    // Index 0 is the side's own AUTH and index 1 the peer's, whatever the role. Thus SK_pi belongs
    // to part 0 of the initiator and part 1 of the responder.
    Ike2CryptoAuth parts[2];
    // Filled by computeSKEYSEED or computeNewSKEYSEED and owned here: the destructor closes it.
    IkeCryptoHandle seed = nullptr;
    ~Side() { cryptoClose(seed); }
};

// Slot 0 is the initiator's nonce and slot 1 the responder's, for both roles. Swapping them by
// role would give the two sides different keys.
IkeNonces nonces(const Bytes& ni, const Bytes& nr) {
    IkeNonces n;
    n.set(0, ni.data(), (uint16_t)ni.size());
    n.set(1, nr.data(), (uint16_t)nr.size());
    return n;
}

// Both roles of one IKE SA keyed under a proposal from one random exchange,
// with the reference's SKEYSEED and seven keys for it (ref[1..7]).
struct BothRoles {
    // Both sides get the same secret and nonces but derive separately, each with its own SKEYSEED
    // handle. The nonces are of unequal length, 32 and 24 bytes, so a derivation that assumes
    // equal lengths does not match.
    BothRoles(const Proposal& p, uint16_t flags)
        : ni(rnd(32)),
          nr(rnd(24)),
          spii(rnd(8)),
          spir(rnd(8)),
          n(nonces(ni, nr)),
          init(false, spii, spir, flags),
          resp(true, spii, spir, flags) {
        for (Side* s : {&init, &resp}) {
            setAlgs(s->keys, p);
            EXPECT_EQ(s->keys.computeSKEYSEED(dh.key, n, s->seed), 0);
            // SK_pi and SK_pr go to the parts rather than into the raw copies the tests read, so
            // they can be checked only through the MACs made with them.
            EXPECT_EQ(s->keys.computeSKs(s->seed, &s->sa, s->responder, s->parts, n), 0);
        }
        // Without integrity the length is 0 and no key length is asked for; the script then cuts
        // two empty keys and the cipher keys follow SK_d directly.
        const uint32_t ia = p.integrity ? ikeCryptoKeyLen(p.integrity) : 0, ea = ikeCryptoKeyLen(p.cipher);
        ref = words(python(kReference, {"sks", p.pyPrf, hx(ni), hx(nr), hx(dh.bytes), hx(spii), hx(spir),
                                        std::to_string(ia), std::to_string(ea)}));
    }
    // Members are initialised in this order, not in that of the initialiser list: n is built from
    // ni and nr, and both sides from the SPIs, so these have to stay in front.
    Bytes ni, nr, spii, spir;
    IkeNonces n;
    Secret dh;
    Side init, resp;
    std::vector<std::string> ref;
};

// One CBC block of a cipher instance under a given IV.
std::string cbcBlock(IkeCryptoHandle h, const Bytes& iv, const Bytes& data) {
    // The calls take the IV through a writable pointer, so they get a copy and the caller can use
    // the same IV for the next instance. There is no padding: the data must be a whole number of
    // cipher blocks.
    Bytes ivc = iv, out(data.size());
    EXPECT_EQ(cryptoSetIV(h, ivc.data()), 0);
    EXPECT_EQ(cryptoEncrypt(h, data.data(), out.data(), (uint32_t)data.size(), ivc.data()), 0);
    return hx(out);
}
// n is the length of the truncated MAC, 16 bytes for HMAC-SHA2-256-128, not the 32 of the full
// hash.
std::string macOf(IkeCryptoHandle h, const std::string& text, uint32_t n) {
    Bytes out(n);
    EXPECT_EQ(cryptoAuth(h, (const uint8_t*)text.data(), (uint32_t)text.size()), 0);
    EXPECT_EQ(cryptoFini(h, out.data(), n), 0);
    return hx(out);
}

}  // namespace

// Compares SK_d, SK_a and SK_e byte by byte, then SK_p through an AUTH that one role creates and
// the other verifies. Each proposal gets fresh inputs.
TEST_F(Keys, SkeyseedAndTheSevenKeysEqualTheReferenceInBothRoles) {
    for (const Proposal& p : kProposals) {
        SCOPED_TRACE(p.name);
        BothRoles roles(p, IKE_SA_HA_ACTIVE);
        // The constructor can only record failures, so they are turned into a stop here.
        // HasFailure covers the whole test, so a mismatch under an earlier proposal ends the loop
        // as well.
        ASSERT_FALSE(HasFailure());
        Side &init = roles.init, &resp = roles.resp;
        const Bytes& nr = roles.nr;
        const std::vector<std::string>& ref = roles.ref;
        // SKEYSEED and seven keys. The check also guards the fixed indices below when the script
        // printed less.
        ASSERT_EQ(ref.size(), 8u);
        // SK_d and each side's pairs: index 0 what it sends.
        EXPECT_EQ(hx(init.keys.rawD), ref[1]);
        EXPECT_EQ(hx(resp.keys.rawD), ref[1]);
        EXPECT_EQ(hx(init.keys.rawA[0]), ref[2]);
        EXPECT_EQ(hx(init.keys.rawA[1]), ref[3]);
        EXPECT_EQ(hx(init.keys.rawE[0]), ref[4]);
        EXPECT_EQ(hx(init.keys.rawE[1]), ref[5]);
        // The mirror of the initiator: what the responder sends is protected with SK_ar and SK_er,
        // so ref[3] and ref[5] are at its index 0. Under GCM both SK_a entries are empty on either
        // side.
        EXPECT_EQ(hx(resp.keys.rawA[0]), ref[3]);
        EXPECT_EQ(hx(resp.keys.rawA[1]), ref[2]);
        EXPECT_EQ(hx(resp.keys.rawE[0]), ref[5]);
        EXPECT_EQ(hx(resp.keys.rawE[1]), ref[4]);
        // The standard plug-in's keys leave as their bytes, and the record says so.
        for (const Ike2KeyCopy* copy : {&init.keys.rawD, &init.keys.rawA[0], &init.keys.rawE[1]}) {
            if (!copy->bytes.empty()) {
                EXPECT_EQ(copy->attribute, CP_ATTR_KEY);
            }
        }
        // A combined-mode cipher has no integrity algorithm to ask, so its 16-byte tag is expected
        // instead.
        EXPECT_EQ(init.keys.icvLen, p.integrity ? ikeCryptoOutLen(p.integrity) : 16u);
        EXPECT_NE(init.keys.blockLen, 0);

        // SK_p through the AUTH MAC: the initiator's own part is SK_pi, the
        // responder's part 1 (the peer's) too.
        const Bytes first = rnd(300), idData = {'g', 'w', '.', 'e', 'x'};
        // macId takes the ID payload in two pieces, the four header bytes as a number with the ID
        // type on top, and the data. The reference gets the same bytes joined, so idPayload must
        // start with the bytes 02 00 00 00.
        const uint32_t idHeader = 0x02000000;  // FQDN
        Bytes idPayload = {0x02, 0, 0, 0};
        idPayload.insert(idPayload.end(), idData.begin(), idData.end());
        // Both parts describe the initiator's AUTH, so they need the same message and the same
        // nonce, the responder's. Only a pointer to the nonce is set, hence nr has to outlive the
        // parts' use.
        for (Ike2CryptoAuth* a : {&init.parts[0], &resp.parts[1]}) {
            a->firstMessage = first;
            a->nonce = nr.data();
            a->nonceLength = (uint32_t)nr.size();
        }
        // The MAC of the ID is part of what AUTH covers, so it is made on both sides before the
        // AUTH is created or verified.
        init.parts[0].macId(init.keys, idHeader, idData.data(), (uint32_t)idData.size());
        resp.parts[1].macId(resp.keys, idHeader, idData.data(), (uint32_t)idData.size());
        Bytes auth(ikeCryptoOutLen(p.prf));
        ASSERT_EQ(init.parts[0].createAuthSK(init.keys, auth.data(), (uint32_t)auth.size(), 1u << 24), 0);
        // SK_pi is passed twice: in this class it is both the key that goes through the key pad
        // and the key of the ID's MAC.
        const std::string want =
            upper(python(kReference, {"auth", p.pyPrf, ref[6], ref[6], hx(first), hx(nr), hx(idPayload)}));
        EXPECT_EQ(hx(auth), want);
        bool ok = false;
        EXPECT_EQ(resp.parts[1].verifyAuthSK(resp.keys, auth.data(), (uint32_t)auth.size(), 1u << 24, &ok), 0);
        EXPECT_TRUE(ok) << "the responder's copy of SK_pi checks it";
        auth[3] ^= 1;
        // A wrong AUTH is no error of the call: it still returns 0 and only ok becomes false. A
        // caller has to look at both.
        EXPECT_EQ(resp.parts[1].verifyAuthSK(resp.keys, auth.data(), (uint32_t)auth.size(), 1u << 24, &ok), 0);
        EXPECT_FALSE(ok);
        // The responder's own SK_pr is the initiator's peer part.
        init.parts[1].firstMessage = resp.parts[0].firstMessage = first;
        init.parts[1].macId(init.keys, idHeader, idData.data(), 5);
        resp.parts[0].macId(resp.keys, idHeader, idData.data(), 5);
        EXPECT_EQ(hx(Bytes(init.parts[1].macedId)), hx(Bytes(resp.parts[0].macedId)));
        EXPECT_NE(hx(Bytes(init.parts[0].macedId)), hx(Bytes(init.parts[1].macedId)));
    }
}

#ifdef KORMINE_KEYFILE
// The test key file: each role notes one line of the SA, with the SPIs, the
// algorithms and the seven keys of the reference, whether or not the node
// exports its keys to a cluster.
TEST_F(Keys, TheKeyFileNotesTheSevenKeysOfTheReferenceInBothRoles) {
    const std::string path = std::string(systemLogDir()) + "ike_sa";
    ASSERT_EQ(kt::run({"mkdir", "-p", systemLogDir()}).status, 0);
    for (const Proposal& p : kProposals) {
        SCOPED_TRACE(p.name);
        // Each key derivation adds a line to the file, so it is removed before each proposal;
        // otherwise the lines of the one before would come first.
        unlink(path.c_str());
        // Flags 0 in place of the cluster flag: the lines must appear for a node that does not
        // export its keys.
        BothRoles roles(p, 0);
        ASSERT_FALSE(HasFailure());
        const Side& init = roles.init;
        const Bytes &spii = roles.spii, &spir = roles.spir;
        const std::vector<std::string>& ref = roles.ref;
        ASSERT_EQ(ref.size(), 8u);
        char ids[128];
        snprintf(ids, sizeof ids, " cipher=0x%x integrity=0x%x prf=0x%x iv=%u icv=%u", p.cipher, p.integrity, p.prf,
                 init.keys.ivLen, init.keys.icvLen);
        std::string want = "IKEv2 spi_i=" + hx(spii) + " spi_r=" + hx(spir) + ids;
        // The names follow the reference's order. Index 0 is SKEYSEED, which the file does not
        // note, so the loop starts at 1.
        const char* names[8] = {"", "SK_d", "SK_ai", "SK_ar", "SK_ei", "SK_er", "SK_pi", "SK_pr"};
        for (int k = 1; k < 8; ++k) {
            // A key of no length has no entry at all, not an empty one: the GCM line goes from
            // SK_d straight to SK_ei.
            if (!ref[k].empty()) want += std::string(" ") + names[k] + "=" + ref[k];
        }
        want += "\n";
        // Both roles' lines, the same (hex compared in one case).
        EXPECT_EQ(upper(kt::readFile(path)), upper(want + want));
    }
    unlink(path.c_str());
}
#endif

TEST_F(Keys, PresharedKeyAuthAndUnsupportedClass) {
    host().psks = {{"branch", "a long preshared secret"}};
    const Proposal& p = kProposals[0];
    const Bytes ni = rnd(32), nr = rnd(32), spii = rnd(8), spir = rnd(8);
    const IkeNonces n = nonces(ni, nr);
    Secret dh;
    Side init(false, spii, spir);
    setAlgs(init.keys, p);
    ASSERT_EQ(init.keys.computeSKEYSEED(dh.key, n, init.seed), 0);
    ASSERT_EQ(init.keys.computeSKs(init.seed, &init.sa, false, init.parts, n), 0);
    const std::vector<std::string> ref =
        words(python(kReference, {"sks", p.pyPrf, hx(ni), hx(nr), hx(dh.bytes), hx(spii), hx(spir), "32", "16"}));
    std::string name = "branch";
    Ike2CryptoAuth& a = init.parts[0];
    a.credential.kind = IKE_CRD_PSK;
    // The credential points into the string's own buffer, so the string must stay alive and
    // unchanged while the part is used.
    a.credential.object = &name[0];
    a.firstMessage = rnd(120);
    a.nonce = nr.data();
    a.nonceLength = 32;
    const Bytes idPayload = {0x01, 0, 0, 0, 10, 0, 0, 1};
    a.macId(init.keys, 0x01000000, idPayload.data() + 4, 4);
    Bytes auth(32);
    ASSERT_EQ(a.createAuthSK(init.keys, auth.data(), 32, 2u << 24), 0);
    const std::string psk = "a long preshared secret";
    // Here the two keys differ: the preshared key goes through the key pad, while the ID is still
    // MACed with SK_pi, ref[6].
    EXPECT_EQ(hx(auth), upper(python(kReference, {"auth", p.pyPrf, toHex((const uint8_t*)psk.data(), psk.size()),
                                                  ref[6], hx(a.firstMessage), hx(nr), hx(idPayload)})));
    // The valid preshared key is still in place, so the class alone causes the refusal.
    EXPECT_EQ(a.createAuthSK(init.keys, auth.data(), 32, 7u << 24), IKE2_AUTH_UNSUPPORTED);
    std::string missing = "nowhere";
    a.credential.object = &missing[0];
    EXPECT_EQ(a.createAuthSK(init.keys, auth.data(), 32, 2u << 24), 12) << "no preshared key of that name";
}

namespace {
int g_pskReads = 0;
// Stands in for the key store. It counts before it looks the name up, so a name it does not know
// is counted too.
bool countingReader(const std::string& name, secret::String& value) {
    ++g_pskReads;
    if (name == "branch")
        value = "a long preshared secret";
    else if (name == "other")
        value = "another secret";
    else
        return false;
    return true;
}
}  // namespace

// An exchange's two AUTHs under one padded key: each equals the reference
// computation, the key is read from the store once while name and prf
// stay, and again when either changes.
TEST_F(Keys, PresharedKeyAuthsOfOneExchangeReadTheKeyOnce) {
    host().pskReader = countingReader;
    g_pskReads = 0;
    const Bytes ni = rnd(32), nr = rnd(32), spii = rnd(8), spir = rnd(8);
    const IkeNonces n = nonces(ni, nr);
    Secret dh;
    Side init(false, spii, spir);
    setAlgs(init.keys, kProposals[0]);
    ASSERT_EQ(init.keys.computeSKEYSEED(dh.key, n, init.seed), 0);
    ASSERT_EQ(init.keys.computeSKs(init.seed, &init.sa, false, init.parts, n), 0);
    const std::vector<std::string> ref = words(
        python(kReference, {"sks", kProposals[0].pyPrf, hx(ni), hx(nr), hx(dh.bytes), hx(spii), hx(spir), "32", "16"}));
    // Shared by both parts through padKey. It keeps the padded key in keyed form, so the second
    // AUTH of an exchange need not read the store again.
    Ike2PadKey kept;
    std::string branch = "branch", other = "other";
    for (int side = 0; side < 2; ++side) {
        Ike2CryptoAuth& a = init.parts[side];
        a.padKey = &kept;
        a.credential.kind = IKE_CRD_PSK;
        a.credential.object = &branch[0];
        a.firstMessage = rnd(100 + 20 * side);
        // Each AUTH covers the nonce of the other side: the initiator's part takes nr, the
        // responder's ni. Both are const Bytes, so the conditional yields the object itself and
        // not a temporary, and the pointer stays valid.
        a.nonce = (side == 0 ? nr : ni).data();
        a.nonceLength = 32;
    }
    const Bytes idPayload = {0x01, 0, 0, 0, 10, 0, 0, 1};
    for (Ike2CryptoAuth& a : init.parts) a.macId(init.keys, 0x01000000, idPayload.data() + 4, 4);
    // Chooses SK_pi or SK_pr by the address of the part, so it has to be called with an element of
    // init.parts; a copy would be taken for the responder's.
    auto reference = [&](const Ike2CryptoAuth& a, const std::string& secret) {
        return upper(
            python(kReference, {"auth", kProposals[0].pyPrf, toHex((const uint8_t*)secret.data(), secret.size()),
                                ref[&a == &init.parts[0] ? 6 : 7],  // SK_pi, SK_pr
                                hx(a.firstMessage), toHex(a.nonce, a.nonceLength), hx(idPayload)}));
    };
    Bytes auth(32);
    ASSERT_EQ(init.parts[0].createAuthSK(init.keys, auth.data(), 32, 2u << 24), 0);
    EXPECT_EQ(hx(auth), reference(init.parts[0], "a long preshared secret"));
    bool ok = false;
    // The peer's AUTH comes from the reference and not from createAuthSK, so an error common to
    // creating and verifying cannot hide.
    const std::string want = reference(init.parts[1], "a long preshared secret");
    Bytes peerAuth = hex(want);
    EXPECT_EQ(init.parts[1].verifyAuthSK(init.keys, peerAuth.data(), 32, 2u << 24, &ok), 0);
    EXPECT_TRUE(ok) << "the other side's AUTH under the kept key";
    ASSERT_EQ(init.parts[0].createAuthSK(init.keys, auth.data(), 32, 2u << 24), 0);
    EXPECT_EQ(hx(auth), reference(init.parts[0], "a long preshared secret")) << "a repeat starts afresh";
    // Create, verify and create again have used the same name and prf: three AUTHs, one read.
    EXPECT_EQ(g_pskReads, 1);

    init.parts[1].credential.object = &other[0];
    ASSERT_EQ(init.parts[1].createAuthSK(init.keys, auth.data(), 32, 2u << 24), 0);
    EXPECT_EQ(hx(auth), reference(init.parts[1], "another secret")) << "another key name";
    EXPECT_EQ(g_pskReads, 2);
    // Only the record of the kept key is altered, not the SA's prf. The mismatch must force a new
    // read, and the result is still the reference's under SHA-256.
    kept.prf = 0x6001400;  // as if kept under another prf
    ASSERT_EQ(init.parts[1].createAuthSK(init.keys, auth.data(), 32, 2u << 24), 0);
    EXPECT_EQ(hx(auth), reference(init.parts[1], "another secret"));
    EXPECT_EQ(g_pskReads, 3) << "another prf";

    std::string missing = "nowhere";
    init.parts[0].credential.object = &missing[0];
    EXPECT_EQ(init.parts[0].createAuthSK(init.keys, auth.data(), 32, 2u << 24), 12);
    // The failed lookup must not have cleared the shared key, which the other part may still use.
    EXPECT_NE(kept.mac, nullptr) << "a key not found leaves the kept one";
    host().pskReader = nullptr;
}

// With a prf of fixed key size the SKEYSEED key is 8 bytes of each nonce, 16 together. The limit
// holds for each nonce separately: 7 and 32 bytes are refused although they are 39 in sum, while 8
// and 8 are just enough.
TEST_F(Keys, FixedKeyPrfTakesHalfOfEachNonceAndRefusesShortOnes) {
    Secret dh;
    Ike2Crypto k;
    uint32_t w[10] = {0, 0x66005000, 0x2002F10, 0, 0x7002F10, 0x1006300};  // PRF AES128-XCBC
    k.setAlgs(w);
    IkeCryptoHandle seed = nullptr;
    const Bytes eight = rnd(8), seven = rnd(7), long1 = rnd(32), long2 = rnd(32);
    EXPECT_EQ(k.computeSKEYSEED(dh.key, nonces(seven, long1), seed), IKE2_SHORT_NONCE);
    EXPECT_EQ(seed, nullptr);
    ASSERT_EQ(k.computeSKEYSEED(dh.key, nonces(eight, eight), seed), 0);
    cryptoClose(seed);
    // Only the first 8 bytes of each count.
    Bytes a = long1, b = long2;
    IkeCryptoHandle s1 = nullptr, s2 = nullptr;
    ASSERT_EQ(k.computeSKEYSEED(dh.key, nonces(a, b), s1), 0);
    // Cutting the nonces to 8 bytes must not change the SKEYSEED, which shows that the other 24
    // bytes of each were ignored.
    a.resize(8);
    b.resize(8);
    ASSERT_EQ(k.computeSKEYSEED(dh.key, nonces(a, b), s2), 0);
    uint32_t n1 = 0, n2 = 0;
    Bytes k1(16), k2(16);
    EXPECT_EQ(cryptoExportKey(s1, 16, k1.data(), n1), 0);
    EXPECT_EQ(cryptoExportKey(s2, 16, k2.data(), n2), 0);
    EXPECT_EQ(hx(k1), hx(k2));
    cryptoClose(s1);
    cryptoClose(s2);
}

TEST_F(Keys, ChildKeyMaterialWithAndWithoutPfs) {
    const Proposal& p = kProposals[0];
    const Bytes ni = rnd(32), nr = rnd(32), spii = rnd(8), spir = rnd(8);
    const IkeNonces n = nonces(ni, nr);
    Secret dh;
    Side init(false, spii, spir), resp(true, spii, spir);
    for (Side* s : {&init, &resp}) {
        setAlgs(s->keys, p);
        s->keys.childFlagMask = 0x7FFFFFFF;  // user-level instances
        ASSERT_EQ(s->keys.computeSKEYSEED(dh.key, n, s->seed), 0);
        // No parts are passed, as no AUTH is made here; the test needs SK_d alone.
        ASSERT_EQ(s->keys.computeSKs(s->seed, &s->sa, s->responder, nullptr, n), 0);
    }
    const std::string skd = hx(init.keys.rawD);
    const Bytes cn = rnd(32), cr = rnd(32);
    const IkeNonces child = nonces(cn, cr);
    Bytes both = cn;
    // Initiator's nonce first, as in the script's `child` input, whichever role derives.
    both.insert(both.end(), cr.begin(), cr.end());
    const Bytes iv = rnd(16), block = rnd(32);
    // Both rounds start from the same SK_d, so the second also relies on the first having left
    // that key usable.
    for (bool pfs : {false, true}) {
        SCOPED_TRACE(pfs ? "with a new DH secret" : "without");
        Secret fresh;
        // ESP AES-CBC-128 with HMAC-SHA2-256-128: encr_i, integ_i, encr_r, integ_r.
        IkeIPsecSa ours, theirs;
        for (IkeIPsecSa* e : {&ours, &theirs}) {
            e->slots[1].words[1] = 0x66005000;
            e->slots[1].words[2] = 0x2002F10;
        }
        // The last argument is the role, 0 for the initiator and 1 for the responder. It decides
        // which half of the key material becomes the sending half.
        ASSERT_EQ(init.keys.openIPsecCrypto(&ours, pfs ? fresh.key : nullptr, child, 0), 0);
        ASSERT_EQ(resp.keys.openIPsecCrypto(&theirs, pfs ? fresh.key : nullptr, child, 1), 0);
        const std::string km =
            upper(python(kReference, {"child", p.pyPrf, skd, pfs ? hx(fresh.bytes) : "-", hx(both), "96"}));
        const Bytes keymat = hex(km);
        // The 96 bytes are two halves of 16 + 32: encr_i at 0, integ_i at 16, encr_r at 48,
        // integ_r at 64.
        const Bytes ei(keymat.begin(), keymat.begin() + 16), er(keymat.begin() + 48, keymat.begin() + 64);
        const Bytes ai(keymat.begin() + 16, keymat.begin() + 48), ar(keymat.begin() + 64, keymat.end());
        const IkeIPsecSa::Slot& o = ours.slots[1];
        const IkeIPsecSa::Slot& t = theirs.slots[1];
        // Of the four instances, 0 and 1 are the ciphers for sending and receiving, 2 and 3 the
        // MACs in the same order. Receiving ciphers are made to encrypt as well, merely to show
        // which key they hold.
        EXPECT_EQ(cbcBlock(o.crypto[0], iv, block),
                  upper(python(kReference, {"cbc", hx(ei), hx(iv), hx(block), "aes"})));
        EXPECT_EQ(cbcBlock(o.crypto[1], iv, block),
                  upper(python(kReference, {"cbc", hx(er), hx(iv), hx(block), "aes"})));
        EXPECT_EQ(cbcBlock(t.crypto[1], iv, block), cbcBlock(o.crypto[0], iv, block)) << "mirrored";
        EXPECT_EQ(cbcBlock(t.crypto[0], iv, block), cbcBlock(o.crypto[1], iv, block));
        uint8_t want[32];
        unsigned len = 0;
        // OpenSSL's HMAC gives all 32 bytes; the negotiated algorithm keeps the first 16, so only
        // these are compared.
        HMAC(EVP_sha256(), ai.data(), 32, (const uint8_t*)"abc", 3, want, &len);
        EXPECT_EQ(macOf(o.crypto[2], "abc", 16), toHex(want, 16));
        HMAC(EVP_sha256(), ar.data(), 32, (const uint8_t*)"abc", 3, want, &len);
        EXPECT_EQ(macOf(o.crypto[3], "abc", 16), toHex(want, 16));
        // want now holds the MAC under integ_r, which the responder sends with and the initiator
        // receives with.
        EXPECT_EQ(macOf(t.crypto[2], "abc", 16), toHex(want, 16));
        EXPECT_EQ(ours.slots[0].crypto[0], nullptr) << "AH was not negotiated";
        closeIPsecCrypto(&ours);
        closeIPsecCrypto(&theirs);
        EXPECT_EQ(ours.slots[1].crypto[0], nullptr);
    }
}

// A rekey mixes two prfs: the old SA's makes the new SKEYSEED from the old SK_d, and the heir's
// own expands it. The loop runs with equal prfs first and then with SHA-1 after SHA-256, where
// confusing the two would show.
TEST_F(Keys, RekeyHeirTakesSkeyseedFromTheOldPrfAndExpandsWithItsOwn) {
    const Proposal& old = kProposals[0];   // PRF SHA2-256
    const Proposal& heir = kProposals[2];  // PRF SHA1
    const Bytes ni = rnd(32), nr = rnd(32), spii = rnd(8), spir = rnd(8);
    Secret dh;
    Side parent(false, spii, spir);
    setAlgs(parent.keys, old);
    ASSERT_EQ(parent.keys.computeSKEYSEED(dh.key, nonces(ni, nr), parent.seed), 0);
    ASSERT_EQ(parent.keys.computeSKs(parent.seed, &parent.sa, false, nullptr, nonces(ni, nr)), 0);

    const Bytes ni2 = rnd(32), nr2 = rnd(32), si2 = rnd(8), sr2 = rnd(8);
    Bytes both = ni2;
    both.insert(both.end(), nr2.begin(), nr2.end());
    Secret dh2;
    for (const Proposal* p : {&old, &heir}) {
        SCOPED_TRACE(p->name);
        Side next(false, si2, sr2);
        setAlgs(next.keys, *p);
        // Called on the parent, which holds the old SK_d, but the handle goes to the heir,
        // together with the id of the prf it will be used with.
        ASSERT_EQ(parent.keys.computeNewSKEYSEED(dh2.key, nonces(ni2, nr2), next.seed, p->prf), 0);
        ASSERT_EQ(next.keys.computeSKs(next.seed, &next.sa, false, nullptr, nonces(ni2, nr2)), 0);
        const std::string seed =
            python(kReference, {"rekey", old.pyPrf, hx(parent.keys.rawD), hx(dh2.bytes), hx(both)});
        // The heir's keys: prf+ of its own PRF keyed with that SKEYSEED.
        const uint32_t ia = ikeCryptoKeyLen(p->integrity), ea = ikeCryptoKeyLen(p->cipher);
        const unsigned L = ikeCryptoOutLen(p->prf);
        // The `child` command serves as plain prf+ here, with the SPIs appended to the nonces.
        // SK_pi and SK_pr are left out of the length: they come last, and a shorter prf+ output is
        // a prefix of the longer one.
        const std::string ks = upper(python(kReference, {"child", p->pyPrf, seed, "-", hx(both) + hx(si2) + hx(sr2),
                                                         std::to_string(L + 2 * ia + 2 * ea)}));
        EXPECT_EQ(hx(next.keys.rawD), ks.substr(0, 2 * L));
        // SK_er follows SK_d, both SK_a and SK_ei. For the first proposal that is byte 32 + 64 +
        // 16 = 112, hex digit 224, and 32 digits long.
        EXPECT_EQ(hx(next.keys.rawE[1]), ks.substr(2 * (L + 2 * ia + ea), 2 * ea));
    }
    // The parent's SK_d is back in its keyed state: child keys still derive.
    IkeIPsecSa e;
    // A cipher without integrity is enough, as only the success of the derivation is checked.
    e.slots[1].words[2] = 0x2002F10;
    parent.keys.childFlagMask = 0x7FFFFFFF;
    EXPECT_EQ(parent.keys.openIPsecCrypto(&e, nullptr, nonces(ni2, nr2), 0), 0);
    closeIPsecCrypto(&e);
}
