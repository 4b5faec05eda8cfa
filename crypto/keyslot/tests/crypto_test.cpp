// Digests, signatures (checked by the GOST engine as the other side), key
// pairs, unwrapped keys, object creation and destruction, random numbers.
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>

#include "keyslot_fixture.h"
#include "pkcs8_helper.h"
#include "test_certs.h"

using namespace kstest;
using csptest::GostOracle;

namespace {

// Runs a PKCS#11 module through its function table and compares the results with what the GOST
// engine computes from the same bytes. The fixture makes one container for each provider type in
// the case table. Tests reach a container by its label, open a session on its token, and pass
// digests, signatures and keys through small helpers that wrap the init call and the one that
// follows it. Container listings and direct CryptoAPI calls show what a module call left on the
// medium. Login state belongs to the sequence under test, so the order of calls inside a case
// matters.
const uint8_t kHash94[] = {0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x1e, 0x01};
const uint8_t kHash256[] = {0x06, 0x08, 0x2a, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x02};
const uint8_t kHash512[] = {0x06, 0x08, 0x2a, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x03};

Bytes Random(size_t n) {
    Bytes b(n, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(&b[0]), int(n));
    return b;
}

// Takes a non-const reference, so a temporary cannot be passed. The pointer holds only until the
// string is resized or assigned again. For this reason the helpers below take their data by value:
// a literal such as "message" becomes a local string they can point into.
CK_BYTE_PTR P(Bytes& b) { return reinterpret_cast<CK_BYTE_PTR>(&b[0]); }

// One row ties a provider type to the module's digest mechanism, the engine's name for the same
// digest and the digest length. The type also forms the container label, for example "key75".
struct KeyCase {
    DWORD type;
    CK_MECHANISM_TYPE digest;
    const char* engineDigest;
    // In bytes. The signature is twice this long: 32 gives 64, 64 gives 128. The value 64 also
    // selects the other public key type when an engine key is brought in.
    size_t hashLen;
};
// The order counts: containers are made in this order, so ids[0] belongs to the PROV_GOST_2001_DH
// row, the one labelled "key75".
const KeyCase kCases[] = {
    {PROV_GOST_2001_DH, CKM_GOSTR3411, "md_gost94", 32},
    {PROV_GOST_2012_256, 0xd4321012, "md_gost12_256", 32},
    {PROV_GOST_2012_512, 0xd4321013, "md_gost12_512", 64},
};

class Crypto : public KeyslotTest {
protected:
    void Prepare() override {
        for (const KeyCase& c : kCases) ids.push_back(MakeContainer("key" + std::to_string(c.type), c.type, "1111"));
    }
    // Uses EXPECT and not ASSERT, because a fatal GoogleTest assertion can stand only in a
    // function returning void. With login false the session stays public, and private keys are not
    // to be expected in it.
    CK_SESSION_HANDLE OpenOn(const std::string& label, bool login = true) {
        const long slot = SlotOf(label);
        EXPECT_GE(slot, 0) << label;
        const CK_SESSION_HANDLE s = Open(CK_SLOT_ID(slot));
        if (login) {
            EXPECT_EQ(Login(s, "1111"), CKR_OK);
        }
        return s;
    }
    // One init and one single-part call. The 64-byte buffer fits the longest digest in the table;
    // n goes in as the capacity and comes back as the length written, so a 32-byte digest cuts the
    // result from 64 to 32.
    Bytes Digest(CK_SESSION_HANDLE s, CK_MECHANISM_TYPE mech, Bytes data) {
        CK_MECHANISM m{mech, nullptr, 0};
        EXPECT_EQ(f->C_DigestInit(s, &m), CKR_OK);
        Bytes out(64, '\0');
        CK_ULONG n = out.size();
        EXPECT_EQ(f->C_Digest(s, P(data), data.size(), P(out), &n), CKR_OK);
        out.resize(n);
        return out;
    }
    // Returns an empty string when either step fails, and C_Sign is not called after a failed
    // init. Callers that care about the reason pass rv; the others notice through the later size
    // check or verification. The same mechanism serves both key sizes, hence room for 128 bytes.
    Bytes Sign(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key, Bytes hash, CK_RV* rv = nullptr) {
        CK_MECHANISM m{CKM_GOSTR3410, nullptr, 0};
        CK_RV r = f->C_SignInit(s, &m, key);
        Bytes sig(128, '\0');
        CK_ULONG n = sig.size();
        if (r == CKR_OK) r = f->C_Sign(s, P(hash), hash.size(), P(sig), &n);
        if (rv != nullptr) *rv = r;
        sig.resize(r == CKR_OK ? n : 0);
        return sig;
    }
    // Gives back the first failure, so a refused key and a wrong signature both arrive as the
    // return value, and the caller tells them apart by the code.
    CK_RV Verify(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key, Bytes hash, Bytes sig) {
        CK_MECHANISM m{0xd4321006, nullptr, 0};
        CK_RV rv = f->C_VerifyInit(s, &m, key);
        return rv != CKR_OK ? rv : f->C_Verify(s, P(hash), hash.size(), P(sig), sig.size());
    }
    // Container names in the order of the case table. A name serves both as CKA_ID in a template
    // and as the container argument of CryptAcquireContextA.
    std::vector<std::string> ids;
};

}  // namespace

TEST_F(Crypto, DigestsEqualTheEngine) {
    CSP_REQUIRE_GOST_ENGINE();
    // Digests need no login, and one token computes all three kinds whatever its own key type is.
    const CK_SESSION_HANDLE s = OpenOn("key75", false);
    const Bytes data = Random(1000);
    for (const KeyCase& c : kCases)
        EXPECT_EQ(Digest(s, c.digest, data), GostOracle::Instance().Digest(c.engineDigest, data)) << c.engineDigest;
}

TEST_F(Crypto, DigestArguments) {
    const CK_SESSION_HANDLE s = OpenOn("key75", false);
    Bytes data = "abc", out(64, '\0');
    CK_ULONG n = out.size();
    EXPECT_EQ(f->C_Digest(s, P(data), 3, P(out), &n), CKR_ARGUMENTS_BAD);  // no C_DigestInit
    CK_MECHANISM m{0xd4321013, nullptr, 0};
    ASSERT_EQ(f->C_DigestInit(s, &m), CKR_OK);
    // A null output pointer asks for the length only. The init that follows is accepted although
    // no digest was fetched in between.
    ASSERT_EQ(f->C_Digest(s, P(data), 3, nullptr, &n), CKR_OK);
    EXPECT_EQ(n, 64u);
    m.mechanism = CKM_GOSTR3411;
    ASSERT_EQ(f->C_DigestInit(s, &m), CKR_OK);
    // One byte less than the 32 needed. The call must fail and still correct n to the required
    // size.
    n = 31;
    EXPECT_EQ(f->C_Digest(s, P(data), 3, P(out), &n), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 32u);
    // n is 32 again and the buffer is large enough, so the output size cannot be the reason for
    // this refusal: the input is empty.
    EXPECT_EQ(f->C_Digest(s, P(data), 0, P(out), &n), CKR_ARGUMENTS_BAD);
    m.mechanism = CKM_SHA256;
    EXPECT_EQ(f->C_DigestInit(s, &m), CKR_MECHANISM_INVALID);
}

TEST_F(Crypto, SignaturesVerifyHereAndWithTheEngine) {
    CSP_REQUIRE_GOST_ENGINE();
    GostOracle& o = GostOracle::Instance();
    for (size_t i = 0; i < 3; ++i) {
        const KeyCase& c = kCases[i];
        SCOPED_TRACE(c.type);
        const CK_SESSION_HANDLE s = OpenOn("key" + std::to_string(c.type));
        const auto priv = FindClass(s, CKO_PRIVATE_KEY), pub = FindClass(s, CKO_PUBLIC_KEY);
        ASSERT_EQ(priv.size(), 1u);
        ASSERT_EQ(pub.size(), 1u);
        const Bytes hash = Digest(s, c.digest, "message");
        const Bytes sig = Sign(s, priv[0], hash);
        ASSERT_EQ(sig.size(), c.hashLen == 64 ? 128u : 64u);
        EXPECT_EQ(Verify(s, pub[0], hash, sig), CKR_OK);
        // Guards the byte order: if the module also took the reversed form, a mix-up of the two
        // orders would go unnoticed.
        EXPECT_EQ(Verify(s, pub[0], hash, csptest::Reversed(sig)), CKR_SIGNATURE_INVALID);
        // The engine reads the same bytes as s || r.
        const Bytes raw = Attr(s, pub[0], CKA_VALUE);
        // The length of the raw public key, 64 or 128 bytes, picks the engine key. This key serves
        // twice: as the pattern for rebuilding the token's public key, and as the engine's own
        // signer further down.
        EVP_PKEY* model = EngineModel(raw.size());
        EVP_PKEY* ours = GostOracle::PublicLike(model, raw);
        ASSERT_NE(ours, nullptr);
        EXPECT_TRUE(o.Verify(ours, hash, sig));
        // The engine's signature verifies with a session key made of its public key.
        const Bytes theirRaw = GostOracle::PublicOf(model);
        // Borrowed from the token's key, so that the engine's public key is described to the
        // module with the same parameters.
        const Bytes p3410 = Attr(s, pub[0], CKA_GOSTR3410_PARAMS), p3411 = Attr(s, pub[0], CKA_GOSTR3411_PARAMS);
        CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
        CK_KEY_TYPE kt = c.hashLen == 64 ? 0xD4321003 : CKK_GOSTR3410;
        // A session object: it is made and destroyed without adding anything to the token.
        CK_BBOOL no = CK_FALSE;
        char id[] = "engine";
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_KEY_TYPE, &kt, sizeof kt},
                            {CKA_TOKEN, &no, 1},
                            {CKA_ID, id, 6},
                            {CKA_VALUE, const_cast<char*>(theirRaw.data()), theirRaw.size()},
                            {CKA_GOSTR3410_PARAMS, const_cast<char*>(p3410.data()), p3410.size()},
                            {CKA_GOSTR3411_PARAMS, const_cast<char*>(p3411.data()), p3411.size()}};
        CK_OBJECT_HANDLE theirs = 0;
        ASSERT_EQ(f->C_CreateObject(s, t, 7, &theirs), CKR_OK);
        // The opposite direction: the engine signs with its private key and the module verifies
        // with the object just created.
        EXPECT_EQ(Verify(s, theirs, hash, o.Sign(model, hash)), CKR_OK);
        EXPECT_EQ(f->C_DestroyObject(s, theirs), CKR_OK);
        // Both keys belong to the test and are made anew on each turn of the loop.
        EVP_PKEY_free(ours);
        EVP_PKEY_free(model);
    }
}

TEST_F(Crypto, SignatureRules) {
    // Opened without login so that the wrong kind of key can be tried first; the login comes later
    // in the same session.
    const CK_SESSION_HANDLE s = OpenOn("key75", false);
    const auto pub = FindClass(s, CKO_PUBLIC_KEY);
    CK_RV rv;
    Sign(s, pub[0], Random(32), &rv);
    EXPECT_EQ(rv, CKR_KEY_TYPE_INCONSISTENT);
    ASSERT_EQ(Login(s, "1111"), CKR_OK);
    const auto priv = FindClass(s, CKO_PRIVATE_KEY);
    CK_MECHANISM m{CKM_GOSTR3410, nullptr, 0};
    ASSERT_EQ(f->C_SignInit(s, &m, priv[0]), CKR_OK);
    // One byte over the 32 that this key signs.
    Bytes hash = Random(33);
    CK_ULONG n = 128;
    Bytes sig(128, '\0');
    EXPECT_EQ(f->C_Sign(s, P(hash), 33, P(sig), &n), CKR_ARGUMENTS_BAD);
    hash.resize(32);
    n = 0;
    // No new C_SignInit here: the refused length above did not end the prepared operation. With a
    // null buffer n is output only, so starting from 0 does no harm.
    ASSERT_EQ(f->C_Sign(s, P(hash), 32, nullptr, &n), CKR_OK);
    EXPECT_EQ(n, 64u);
    m.mechanism = CKM_RSA_PKCS;
    EXPECT_EQ(f->C_SignInit(s, &m, priv[0]), CKR_MECHANISM_INVALID);
    // No verification prepared.
    EXPECT_EQ(f->C_Verify(s, P(hash), 32, P(sig), 64), CKR_ARGUMENTS_BAD);
    // The reverse of the first check: a private key is refused for verification just as a public
    // key is for signing.
    EXPECT_EQ(Verify(s, priv[0], hash, sig), CKR_KEY_TYPE_INCONSISTENT);
    // Logged out, nothing signs.
    m.mechanism = CKM_GOSTR3410;
    // Prepared while still logged in, so the refusal has to come from C_Sign itself and not from
    // the init.
    ASSERT_EQ(f->C_SignInit(s, &m, priv[0]), CKR_OK);
    ASSERT_EQ(f->C_Logout(s), CKR_OK);
    // The length query left 64 in n. The full capacity is restored so that a short buffer cannot
    // be the cause of the error.
    n = sig.size();
    EXPECT_EQ(f->C_Sign(s, P(hash), 32, P(sig), &n), CKR_USER_NOT_LOGGED_IN);
}

TEST_F(Crypto, ACertificateSignsWithItsContainersKey) {
    CSP_REQUIRE_GOST_ENGINE();
    const CK_SESSION_HANDLE s = OpenOn("key75");
    const auto pub = FindClass(s, CKO_PUBLIC_KEY);
    Bytes der = CertificateFor(Attr(s, pub[0], CKA_VALUE));
    ASSERT_FALSE(der.empty());
    // Stored through the module: the container's key takes it.
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_BBOOL yes = CK_TRUE;
    // The container's name as CKA_ID tells the module which container the certificate goes to.
    Bytes id = ids[0];
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_TOKEN, &yes, 1},
                        {CKA_VALUE, P(der), der.size()},
                        {CKA_ID, P(id), id.size()}};
    CK_OBJECT_HANDLE none = 0;
    ASSERT_EQ(f->C_CreateObject(s, t, 4, &none), CKR_OK);
    const auto certs = FindClass(s, CKO_CERTIFICATE);
    ASSERT_EQ(certs.size(), 1u);
    EXPECT_EQ(Attr(s, certs[0], CKA_VALUE), der);
    const Bytes hash = Digest(s, CKM_GOSTR3411, "via the certificate");
    // The handle passed to Sign is the certificate's, not the private key's; the container's
    // public key must still accept the result.
    EXPECT_EQ(Verify(s, pub[0], hash, Sign(s, certs[0], hash)), CKR_OK);
    // Destroying the certificate takes the container with it, from the medium too.
    // The token, left without a container, goes at the poller's next pass with
    // its sessions; the first pass runs beside the case from C_Initialize on,
    // so one is waited for here: the next comes only after the poller's wait.
    Rescan();
    ASSERT_EQ(f->C_DestroyObject(s, certs[0]), CKR_OK);
    // An empty template matches every object, so the keys must be gone along with the certificate,
    // while the session itself still answers.
    EXPECT_TRUE(Find(s, {}).empty());
    HCRYPTPROV h = 0;
    // Asks the CSP directly, past the module, so that objects merely hidden from the session would
    // not pass for a deleted container.
    EXPECT_FALSE(CryptAcquireContextA(&h, ids[0].c_str(), nullptr, 75, CRYPT_MACHINE_KEYSET));
    Rescan();
    EXPECT_LT(SlotOf("key75"), 0);
    EXPECT_EQ(f->C_FindObjectsInit(s, nullptr, 0), CKR_SESSION_HANDLE_INVALID);
    Bytes wrongId = "no such key";
    // Only the identifier changes; class, token flag and certificate stay as they were accepted
    // before. A session on another token is used because the first one ended with its token.
    t[3] = {CKA_ID, P(wrongId), wrongId.size()};
    const CK_SESSION_HANDLE other = OpenOn("key80");
    EXPECT_EQ(f->C_CreateObject(other, t, 4, &none), CKR_ATTRIBUTE_VALUE_INVALID);
}

TEST_F(Crypto, KeyPairsComeInNewContainers) {
    const long slot = SlotOf("HDIMAGE keygen");
    ASSERT_GE(slot, 0);
    // No login: key generation, and signing with the new private key, work in this session as it
    // is.
    const CK_SESSION_HANDLE s = Open(CK_SLOT_ID(slot));
    auto containers = [] { return MachineContainers().size(); };
    const size_t before = containers();
    CK_MECHANISM mech{CKM_GOSTR3410_KEY_PAIR_GEN, nullptr, 0};
    char id[] = "pair";
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    CK_ATTRIBUTE bare[] = {{CKA_ID, id, 4}};
    // Neither template carries hash parameters, only an identifier. The call must fail before a
    // container is made, which the unchanged count confirms.
    EXPECT_EQ(f->C_GenerateKeyPair(s, &mech, bare, 1, bare, 1, &pub, &priv), CKR_TEMPLATE_INCONSISTENT);
    EXPECT_EQ(containers(), before);
    // The hash parameters in the private template only, 512 bits: a type-81 container.
    mech.mechanism = 0xd4321005;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE privT[] = {{CKA_ID, id, 4},
                            {CKA_GOSTR3411_PARAMS, const_cast<uint8_t*>(kHash512), sizeof kHash512},
                            {CKA_EXTRACTABLE, &yes, 1}};
    ASSERT_EQ(f->C_GenerateKeyPair(s, &mech, bare, 1, privT, 3, &pub, &priv), CKR_OK);
    EXPECT_EQ(containers(), before + 1);
    EXPECT_EQ(Attr(s, pub, CKA_VALUE).size(), 128u);
    // The parameters were given for the private key alone, yet the public key reports them too:
    // one template supplies them for the pair.
    EXPECT_EQ(Attr(s, pub, CKA_GOSTR3411_PARAMS), Bytes(reinterpret_cast<const char*>(kHash512), sizeof kHash512));
    // It signs at once.
    const Bytes hash = Digest(s, 0xd4321013, "new key");
    EXPECT_EQ(Verify(s, pub, hash, Sign(s, priv, hash)), CKR_OK);
    // The public key named by its identifier is already there; by another it is not.
    CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
    CK_KEY_TYPE kt = CKK_GOSTR3410;
    CK_ATTRIBUTE tok[] = {
        {CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &kt, sizeof kt}, {CKA_TOKEN, &yes, 1}, {CKA_ID, id, 4}};
    CK_OBJECT_HANDLE created = 0;
    // Success here creates nothing: the handle stays 0, because the key is already on the token.
    EXPECT_EQ(f->C_CreateObject(s, tok, 4, &created), CKR_OK);
    EXPECT_EQ(created, 0u);
    // Four characters like the first identifier, so the length in the template still holds when
    // only the pointer is changed.
    char other[] = "none";
    tok[3].pValue = other;
    EXPECT_EQ(f->C_CreateObject(s, tok, 4, &created), CKR_ATTRIBUTE_VALUE_INVALID);
}

TEST_F(Crypto, ANewContainerPassesOverNamesTakenMeanwhile) {
    const CK_SESSION_HANDLE s = Open(CK_SLOT_ID(SlotOf("HDIMAGE keygen")));
    CK_MECHANISM mech{CKM_GOSTR3410_KEY_PAIR_GEN, nullptr, 0};
    char id[] = "pair";
    // Both templates come from this array: the whole of it for the public key, and the part from
    // the second entry on, the identifier alone, for the private key. Here the hash parameters
    // come from the public side.
    CK_ATTRIBUTE pubT[] = {{CKA_GOSTR3411_PARAMS, const_cast<uint8_t*>(kHash94), sizeof kHash94}, {CKA_ID, id, 4}};
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    const std::vector<std::string> before = MachineContainers();
    ASSERT_EQ(f->C_GenerateKeyPair(s, &mech, pubT, 2, pubT + 1, 1, &pub, &priv), CKR_OK);
    // The new name: time, process and counter.
    std::vector<std::string> after = MachineContainers();
    std::vector<std::string> added;
    // std::set_difference needs both lists sorted, and so does the binary search at the end; the
    // test relies on MachineContainers returning them in order.
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
    ASSERT_EQ(added.size(), 1u);
    unsigned t = 0, pid = 0, n = 0;
    ASSERT_EQ(sscanf(added[0].c_str(), "%u-%u-%u", &t, &pid, &n), 3) << added[0];
    EXPECT_EQ(pid, unsigned(getpid()));
    // Another host takes the next names, for this second and the next two.
    std::vector<std::string> taken;
    // Nine names in all. With time 100 and counter 1 they run from 100-pid-2 to 102-pid-4. Three
    // seconds are covered because the clock may move on before the second key pair is made.
    for (unsigned second = t; second < t + 3; ++second) {
        for (unsigned next = n + 1; next <= n + 3; ++next) {
            const std::string name = std::to_string(second) + "-" + std::to_string(pid) + "-" + std::to_string(next);
            HCRYPTPROV h = 0;
            ASSERT_TRUE(CryptAcquireContextA(&h, ("\\\\.\\HDIMAGE\\" + name).c_str(), nullptr, 75,
                                             CRYPT_NEWKEYSET | CRYPT_MACHINE_KEYSET));
            // Releases the handle only; the container stays and keeps its name occupied.
            CryptReleaseContext(h, 0);
            taken.push_back(name);
        }
    }
    // Listed after the nine were made, so that the next difference shows the module's container
    // alone.
    const std::vector<std::string> beforeSecond = MachineContainers();
    ASSERT_EQ(f->C_GenerateKeyPair(s, &mech, pubT, 2, pubT + 1, 1, &pub, &priv), CKR_OK);
    after = MachineContainers();
    added.clear();
    std::set_difference(after.begin(), after.end(), beforeSecond.begin(), beforeSecond.end(),
                        std::back_inserter(added));
    ASSERT_EQ(added.size(), 1u);
    unsigned n2 = 0;
    ASSERT_EQ(sscanf(added[0].c_str(), "%u-%u-%u", &t, &pid, &n2), 3);
    // With first counter 1, the values 2 to 4 are occupied in each covered second, so the second
    // name must carry at least 5.
    EXPECT_GT(n2, n + 3);
    // The other host's containers are all still there.
    for (const std::string& name : taken) EXPECT_TRUE(std::binary_search(after.begin(), after.end(), name)) << name;
}

TEST_F(Crypto, SecretKeysAreSessionObjectsOfThirtyTwoBytes) {
    const CK_SESSION_HANDLE s = OpenOn("key75", false);
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_KEY_TYPE kt = CKK_GOST28147;
    CK_BBOOL yes = CK_TRUE;
    Bytes value = Random(16);
    CK_ATTRIBUTE t[] = {
        {CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &kt, sizeof kt}, {CKA_VALUE, P(value), 16}, {CKA_TOKEN, &yes, 1}};
    CK_OBJECT_HANDLE h = 0;
    // Three entries leave out CKA_TOKEN, so the 16-byte value is what is refused. With the fourth
    // entry the value is still too short but the code differs: the request for a token object is
    // turned down first.
    EXPECT_EQ(f->C_CreateObject(s, t, 3, &h), CKR_GENERAL_ERROR);
    EXPECT_EQ(f->C_CreateObject(s, t, 4, &h), CKR_ATTRIBUTE_VALUE_INVALID);
    value = Random(32);
    // The entry is rebuilt because assigning the new value may move the string's buffer, and the
    // length changes too.
    t[2] = {CKA_VALUE, P(value), 32};
    ASSERT_EQ(f->C_CreateObject(s, t, 3, &h), CKR_OK);
    const Bytes cls4 = Attr(s, h, CKA_CLASS);
    EXPECT_EQ(*reinterpret_cast<const CK_OBJECT_CLASS*>(cls4.data()), CKO_SECRET_KEY);
    EXPECT_EQ(f->C_DestroyObject(s, h), CKR_OK);
    // The handle is dead after the first call, and a second destruction is reported as a bad
    // argument.
    EXPECT_EQ(f->C_DestroyObject(s, h), CKR_ARGUMENTS_BAD);
    // A class attribute of 3 bytes cannot hold a CK_OBJECT_CLASS; it must be refused by its
    // length.
    CK_ATTRIBUTE odd[] = {{CKA_CLASS, &cls, 3}};
    EXPECT_EQ(f->C_CreateObject(s, odd, 1, &h), CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(f->C_CreateObject(s, nullptr, 0, &h), CKR_ATTRIBUTE_VALUE_INVALID);
}

TEST_F(Crypto, WrappedPrivateKeysAreImported) {
    CSP_REQUIRE_GOST_ENGINE();
    GostOracle& o = GostOracle::Instance();
    const long slot = SlotOf("HDIMAGE keygen");
    ASSERT_GE(slot, 0);
    const CK_SESSION_HANDLE s = Open(CK_SLOT_ID(slot));
    // The key-encryption key as a session object.
    Bytes kek = Random(32), iv = Random(8);
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_KEY_TYPE kt = CKK_GOST28147;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &kt, sizeof kt}, {CKA_VALUE, P(kek), 32}};
    CK_OBJECT_HANDLE kekObject = 0;
    ASSERT_EQ(f->C_CreateObject(s, t, 3, &kekObject), CKR_OK);
    // An engine key as PKCS#8, encrypted in CFB as a PKCS#12 file holds it.
    EVP_PKEY* key = o.Generate("gost2001", "A");
    const Bytes d = GostOracle::PrivateOf(key);
    pkcs8_pki_gost_t pki;
    // The blob only points into d, so d has to stay alive and unchanged until the structure is
    // written out.
    pki.private_key = blob_t{uint32_t(d.size()), reinterpret_cast<const uint8_t*>(d.data())};
    std::string info;
    ASSERT_TRUE(asn_write_pkcs8_pki_gost(pki, info));
    Bytes wrapped = o.Cipher("gost89", "id-Gost28147-89-CryptoPro-A-ParamSet", kek, iv, info, true);
    // CFB adds no padding, so the encrypted form is exactly as long as the plain one.
    ASSERT_EQ(wrapped.size(), info.size());
    char id[] = "imported";
    CK_ATTRIBUTE tmpl[] = {{CKA_ID, id, 8}};
    // The IV travels as the mechanism parameter, by pointer; iv must outlive each unwrap call
    // below.
    CK_MECHANISM mech{CKM_GOST28147_KEY_WRAP, P(iv), 8};
    CK_OBJECT_HANDLE priv = 0;
    ASSERT_EQ(f->C_UnwrapKey(s, &mech, kekObject, P(wrapped), wrapped.size(), tmpl, 1, &priv), CKR_OK);
    const auto pub = FindClass(s, CKO_PUBLIC_KEY, "imported");
    ASSERT_EQ(pub.size(), 1u);
    EXPECT_EQ(Attr(s, pub[0], CKA_VALUE), GostOracle::PublicOf(key));
    // Comparing with a one-element list checks two things: the import made a single private key,
    // and the returned handle is that key's.
    EXPECT_EQ(FindClass(s, CKO_PRIVATE_KEY, "imported"), std::vector<CK_OBJECT_HANDLE>{priv});
    // Garbage leaves no container behind; a public key unwraps nothing; a short IV is refused.
    auto count = [] { return MachineContainers().size(); };
    const size_t before = count();
    Bytes junk = Random(80);
    CK_OBJECT_HANDLE none = 0;
    EXPECT_EQ(f->C_UnwrapKey(s, &mech, kekObject, P(junk), junk.size(), tmpl, 1, &none), CKR_GENERAL_ERROR);
    EXPECT_EQ(count(), before);
    // The wrapped data is valid here, so only the kind of the unwrapping key can be at fault.
    EXPECT_EQ(f->C_UnwrapKey(s, &mech, pub[0], P(wrapped), wrapped.size(), tmpl, 1, &none), CKR_GENERAL_ERROR);
    // Same pointer, but a declared length of 4 instead of 8.
    mech.ulParameterLen = 4;
    EXPECT_EQ(f->C_UnwrapKey(s, &mech, kekObject, P(wrapped), wrapped.size(), tmpl, 1, &none),
              CKR_MECHANISM_PARAM_INVALID);
    EVP_PKEY_free(key);
}

TEST_F(Crypto, RandomBytesAndSeeds) {
    const CK_SESSION_HANDLE s = OpenOn("key75", false);
    Bytes a(48, '\0'), b(48, '\0');
    ASSERT_EQ(f->C_GenerateRandom(s, P(a), a.size()), CKR_OK);
    ASSERT_EQ(f->C_GenerateRandom(s, P(b), b.size()), CKR_OK);
    EXPECT_NE(a, b);
    Bytes seed = Random(40);
    // The least length taken is 32: 31 is refused here, and after C_Finalize below 32 gets past
    // the length check.
    EXPECT_EQ(f->C_SeedRandom(s, P(seed), 31), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(f->C_SeedRandom(s, P(seed), 40), CKR_OK);
    ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(f->C_SeedRandom(s, P(seed), 31), CKR_ARGUMENTS_BAD);  // before anything else
    // Long enough, so the call reaches the next check and reports that the module is stopped. With
    // 31 bytes the length error hides that state.
    EXPECT_EQ(f->C_SeedRandom(s, P(seed), 32), CKR_CRYPTOKI_NOT_INITIALIZED);
    // Starts the module again, so that the case leaves it running as it found it.
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
}
