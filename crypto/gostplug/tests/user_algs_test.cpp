// The user plug-in's algorithms for IKE, through their slots as the
// provider calls them: hashes, HMAC and PRF keys, ciphers, VKO key
// agreement (against the GOST engine and published vectors), and the keys
// that travel between cluster nodes under the cluster key.
#include "csp/blobs.h"
#include "csp/capi.h"
#include "user_fixture.h"

using namespace gptest;

namespace {

// The bytes of a key attribute the plug-in wrote (type 4098).
Bytes ValueOf(const CP_ATTRIBUTE& a) { return Bytes(static_cast<const char*>(a.value), a.len); }

struct UserAlgs : UserPlugin {
    void SetUp() override {
        UserPlugin::SetUp();
        Start();
    }
    unsigned hash94() { return Entry(50, CP_TYPE_HASH, CP_MODE_PLAIN, CP_FLAG_USER); }
    unsigned hash12() { return Entry(306, CP_TYPE_HASH, CP_MODE_PLAIN, CP_FLAG_USER); }
    unsigned hmac(uint32_t id) { return Entry(id, CP_TYPE_MAC, CP_MODE_HMAC, CP_FLAG_USER); }
    unsigned cipher(uint32_t mode) { return Entry(64, CP_TYPE_CIPHER, mode, CP_FLAG_USER); }
    unsigned vko(uint32_t id) { return Entry(id, CP_TYPE_KEYEXCHANGE, CP_MODE_PLAIN, CP_FLAG_USER); }

    Bytes Value(Inst& i, uint32_t len) {
        Bytes out(len, '\0');
        uint32_t n = len;
        EXPECT_EQ(i.Transform(nullptr, 0, B(out), &n, nullptr), CP_OK);
        out.resize(n);
        return out;
    }
    Bytes HmacOf(CP_ATTRIBUTE key, uint32_t id, const Bytes& data) {
        Inst m(algs[hmac(id)]);
        EXPECT_EQ(m.Open(&key, 1), CP_OK);
        EXPECT_EQ(m.Transform(data.data(), uint32_t(data.size()), nullptr, nullptr, nullptr), CP_OK);
        return Value(m, 32);
    }
};

}  // namespace

TEST_F(UserAlgs, HashesEqualTheEngineAndTheStandardsVector) {
    // GOST R 34.11-2012 example 1 (M1, the 63 digits), as the engine prints it too.
    Bytes m1 = "012345678901234567890123456789012345678901234567890123456789012";
    Inst h(algs[hash12()]);
    ASSERT_EQ(h.Open(), CP_OK);
    ASSERT_EQ(h.Transform(m1.data(), uint32_t(m1.size()), nullptr, nullptr, nullptr), CP_OK);
    EXPECT_EQ(ToHex(Value(h, 32)), "9d151eefd8590b89daa6ba6cb74af9275dd051026bb149a452fd84e5e57b5500");

    CSP_REQUIRE_GOST_ENGINE();
    auto& engine = csptest::GostOracle::Instance();
    for (auto [entry, digest] : {std::pair{hash94(), "md_gost94"}, std::pair{hash12(), "md_gost12_256"}}) {
        Inst d(algs[entry]);
        ASSERT_EQ(d.Open(), CP_OK);
        Bytes data = RandomBytes(1000);
        ASSERT_EQ(d.Transform(data.data(), 400, nullptr, nullptr, nullptr), CP_OK);
        ASSERT_EQ(d.Transform(data.data() + 400, 600, nullptr, nullptr, nullptr), CP_OK);
        Bytes want = engine.Digest(digest, data);
        EXPECT_EQ(ToHex(Value(d, 16)), ToHex(want.substr(0, 16))) << "a cell of 16 takes the first 16 bytes";
        // A zero length means a key attribute whose bytes are hashed; reopen starts again.
        ASSERT_EQ(d.p->slots.fn.reopen(d.p, nullptr, 0), CP_OK);
        CP_ATTRIBUTE a = KeyAttr(data);
        ASSERT_EQ(d.Transform(&a, 0, nullptr, nullptr, nullptr), CP_OK);
        CP_ATTRIBUTE out{};
        ASSERT_EQ(d.Transform(nullptr, 0, &out, nullptr, nullptr), CP_OK) << "no cell: a new key attribute";
        EXPECT_EQ(out.type, CP_ATTR_KEY);
        EXPECT_EQ(ToHex(ValueOf(out)), ToHex(want)) << digest;
        free(out.value);
    }
    Inst keyed(algs[hash94()]);
    CP_ATTRIBUTE k = KeyAttr(RandomBytes(32));
    EXPECT_EQ(keyed.Open(&k, 1), CP_INTERNAL_ERROR) << "a hash takes no key";
}

TEST_F(UserAlgs, HmacEqualsTheEngineAndCutsItsValue) {
    CSP_REQUIRE_GOST_ENGINE();
    auto& engine = csptest::GostOracle::Instance();
    for (auto [id, digest] : {std::pair{50u, "md_gost94"}, std::pair{306u, "md_gost12_256"}}) {
        for (size_t keylen : {16u, 32u, 48u, 64u, 100u}) {
            SCOPED_TRACE(std::string(digest) + " key " + std::to_string(keylen));
            Bytes key = RandomBytes(keylen), data = RandomBytes(77);
            Bytes want = engine.Hmac(digest, key, data);
            Inst m(algs[hmac(id)]);
            ASSERT_EQ(m.Open(key), CP_OK);
            ASSERT_EQ(m.Transform(data.data(), uint32_t(data.size()), nullptr, nullptr, nullptr), CP_OK);
            EXPECT_EQ(ToHex(Value(m, 12)), ToHex(want.substr(0, 12)));
            EXPECT_EQ(ToHex(Value(m, 32)), ToHex(want)) << "a cell of 32 reads the value itself";
            ASSERT_EQ(m.p->slots.fn.reopen(m.p, nullptr, 0), CP_OK);
            CP_ATTRIBUTE a = KeyAttr(data);
            ASSERT_EQ(m.Transform(&a, 0, nullptr, nullptr, nullptr), CP_OK);
            EXPECT_EQ(ToHex(Value(m, 32)), ToHex(want)) << "the restart keeps the key";
        }
    }
    Inst wrapped(algs[hmac(50)]);
    CP_ATTRIBUTE w = KeyAttr(RandomBytes(75));
    w.type = CP_ATTR_WRAPPED_KEY;
    EXPECT_EQ(wrapped.Open(&w, 1), CP_INTERNAL_ERROR);
}

TEST_F(UserAlgs, PrfOutputsStayInTheCspAsKeys) {
    CSP_REQUIRE_GOST_ENGINE();
    auto& engine = csptest::GostOracle::Instance();
    Bytes key = RandomBytes(32), seed = RandomBytes(40), data = RandomBytes(50);
    Inst prf(algs[hmac(306)]);
    ASSERT_EQ(prf.Open(key), CP_OK);
    ASSERT_EQ(prf.Transform(seed.data(), uint32_t(seed.size()), nullptr, nullptr, nullptr), CP_OK);
    Bytes value = Value(prf, 32);
    Key out(prf.p->slots.fn.inverse);
    ASSERT_EQ(prf.Transform(nullptr, 0, &out.k.attr, nullptr, nullptr), CP_OK);
    EXPECT_EQ(out.k.attr.type, GOSTPLUG_ATTR_CSP_KEY);
    EXPECT_EQ(out.k.attr.len, 32);
    EXPECT_EQ(out.k.attr.mark, GOSTPLUG_KEY_MARK);
    // The key is the PRF value: an HMAC keyed with it is the engine's HMAC keyed with the value.
    EXPECT_EQ(ToHex(HmacOf(out.k.attr, 50, data)), ToHex(engine.Hmac("md_gost94", value, data)));
    // Hashed as a key attribute, it gives what hashing its bytes gives.
    Inst m(algs[hmac(306)]);
    ASSERT_EQ(m.Open(key), CP_OK);
    ASSERT_EQ(m.Transform(&out.k.attr, 0, nullptr, nullptr, nullptr), CP_OK);
    EXPECT_EQ(ToHex(Value(m, 32)), ToHex(engine.Hmac("md_gost12_256", key, value)));
    // Duplicated, destroyed: the copy lives on.
    Key copy(prf.p->slots.fn.inverse);
    ASSERT_EQ(out.k.transform(&out.k, nullptr, 0, &copy.k.attr, nullptr, nullptr), CP_OK);
    ASSERT_EQ(out.k.transform(&out.k, nullptr, 0, nullptr, nullptr, nullptr), CP_OK);
    EXPECT_EQ(out.k.attr.value, nullptr);
    EXPECT_EQ(ToHex(HmacOf(copy.k.attr, 50, data)), ToHex(engine.Hmac("md_gost94", value, data)));
    CP_KEY bytes{};
    bytes.attr = KeyAttr(key);
    EXPECT_EQ(prf.p->slots.fn.inverse(&bytes, nullptr, 0, nullptr, nullptr, nullptr), CP_NOT_SUPPORTED)
        << "key bytes are not the plug-in's to destroy";
}

TEST_F(UserAlgs, CiphersEqualTheEngineAndDecryptTheirOwnOutput) {
    CSP_REQUIRE_GOST_ENGINE();
    auto& engine = csptest::GostOracle::Instance();
    for (auto [mode, name] :
         {std::pair{uint32_t(CP_MODE_CBC), "gost89-cbc"}, std::pair{uint32_t(CP_MODE_CTR), "gost89-cnt"}}) {
        Bytes key = RandomBytes(32), plain = RandomBytes(512), iv(8, '\0'), out(512, '\0');
        Inst c(algs[cipher(mode)]);
        ASSERT_EQ(c.Open(key), CP_OK);
        uint32_t n = 0;
        ASSERT_EQ(c.Transform(plain.data(), 512, B(out), &n, B(iv)), CP_OK);
        EXPECT_EQ(n, 512u);
        EXPECT_EQ(ToHex(out), ToHex(engine.Cipher(name, "id-Gost28147-89-CryptoPro-A-ParamSet", key, iv, plain, true)));
        Inst d(algs[cipher(mode)]);
        ASSERT_EQ(d.Open(key), CP_OK);
        ASSERT_EQ(d.Inverse(out.data(), 512, B(out), &n, B(iv)), CP_OK);
        EXPECT_EQ(out, plain) << name;
        EXPECT_EQ(d.Inverse(nullptr, 0, nullptr, nullptr, B(iv)), CP_OK);
        EXPECT_EQ(d.p->slots.fn.reopen(d.p, nullptr, 0), CP_NOT_SUPPORTED);
    }
}

TEST_F(UserAlgs, VkoAgreesWithThePeerAndWithTheEngine) {
    for (uint32_t id : {66u, 322u}) {
        SCOPED_TRACE(id);
        Inst a(algs[vko(id)]), b(algs[vko(id)]);
        ASSERT_EQ(a.Open(), CP_OK);
        ASSERT_EQ(b.Open(), CP_OK);
        ASSERT_EQ(a.Transform(nullptr, 0, nullptr, nullptr, nullptr), CP_OK);
        ASSERT_EQ(b.Transform(nullptr, 0, nullptr, nullptr, nullptr), CP_OK);
        EXPECT_EQ(a.Transform(nullptr, 0, nullptr, nullptr, nullptr), CP_INTERNAL_ERROR) << "one own key";
        Bytes pa(256, '\0'), pb(256, '\0'), tiny(10, '\0');
        uint32_t na = 256, nb = 256, nt = 10;
        EXPECT_EQ(a.Transform(nullptr, 0, B(tiny), &nt, nullptr), CP_BUFFER_TOO_SMALL);
        ASSERT_EQ(a.Transform(nullptr, 0, B(pa), &na, nullptr), CP_OK);
        ASSERT_EQ(b.Transform(nullptr, 0, B(pb), &nb, nullptr), CP_OK);
        pa.resize(na);
        pb.resize(nb);
        Key ka(a.p->slots.fn.inverse), kb(b.p->slots.fn.inverse);
        ASSERT_EQ(a.Transform(pb.data(), nb, &ka.k.attr, nullptr, nullptr), CP_OK);
        ASSERT_EQ(b.Transform(pa.data(), na, &kb.k.attr, nullptr, nullptr), CP_OK);
        EXPECT_EQ(ka.k.attr.type, GOSTPLUG_ATTR_CSP_KEY);
        Bytes data = RandomBytes(33);
        EXPECT_EQ(HmacOf(ka.k.attr, 50, data), HmacOf(kb.k.attr, 50, data)) << "both ends hold one key";
        Bytes r(24, '\0');
        uint32_t nr = 24;
        ASSERT_EQ(a.Transform(nullptr, 0, nullptr, &nr, B(r)), CP_OK);
        EXPECT_NE(r, Bytes(24, '\0'));

        CSP_REQUIRE_GOST_ENGINE();
        auto& engine = csptest::GostOracle::Instance();
        EVP_PKEY* theirs = engine.Generate(id == 66 ? "gost2001" : "gost2012_256", "XA");
        ASSERT_NE(theirs, nullptr);
        csp_public_blob_t mine;
        ASSERT_EQ(csp_public_blob_parse(B(pa), pa.size(), &mine), 0);
        EVP_PKEY* ours =
            csptest::GostOracle::PublicLike(theirs, Bytes(reinterpret_cast<const char*>(mine.key), mine.key_length));
        csp_public_blob_t blob{};
        blob.algid = CALG_GR3410EL;
        strcpy(blob.params.sign_oid, "1.2.643.2.2.36.0");
        strcpy(blob.params.hash_oid, "1.2.643.2.2.30.1");
        Bytes q = csptest::GostOracle::PublicOf(theirs);
        blob.key = B(q);
        blob.key_length = q.size();
        Bytes peer(csp_public_blob_build(&blob, nullptr, 0), '\0');
        csp_public_blob_build(&blob, B(peer), peer.size());
        Key kc(a.p->slots.fn.inverse);
        ASSERT_EQ(a.Transform(peer.data(), uint32_t(peer.size()), &kc.k.attr, nullptr, nullptr), CP_OK);
        // The agreement's UKM is zero, which VKO takes as 1.
        Bytes kek = engine.Derive(theirs, ours, Bytes("\x01\0\0\0\0\0\0\0", 8));
        EXPECT_EQ(ToHex(HmacOf(kc.k.attr, 50, data)), ToHex(engine.Hmac("md_gost94", kek, data)));
        EVP_PKEY_free(ours);
        EVP_PKEY_free(theirs);
    }
    Inst bad(algs[vko(66)]);
    bad.p->info.Id = 67;
    EXPECT_EQ(bad.Open(), CP_INTERNAL_ERROR);
}

TEST_F(UserAlgs, KeysTravelBetweenNodesUnderTheClusterKey) {
    unsigned h = hmac(306);
    Inst prf(algs[h]);
    ASSERT_EQ(prf.Open(RandomBytes(32)), CP_OK);
    Key key(prf.p->slots.fn.inverse);
    ASSERT_EQ(prf.Transform(nullptr, 0, &key.k.attr, nullptr, nullptr), CP_OK);
    uint32_t size = 0;
    EXPECT_EQ(key.k.transform(&key.k, nullptr, 0, nullptr, &size, nullptr), CP_INTERNAL_ERROR)
        << "no cluster key text yet";
    const char text[] = "cluster secret";
    ASSERT_EQ(crypt_key(text, sizeof text - 1), CP_OK);
    ASSERT_EQ(key.k.transform(&key.k, nullptr, 0, nullptr, &size, nullptr), CP_OK);
    Bytes blob(size, '\0');
    ASSERT_EQ(key.k.transform(&key.k, nullptr, 0, B(blob), &size, nullptr), CP_OK);
    EXPECT_EQ(size, 75u);

    // Another node with the same text imports it; here: after the key object is remade from the text.
    ASSERT_EQ(crypt_key(text, sizeof text - 1), CP_OK);
    Key back(prf.p->slots.fn.inverse);
    ASSERT_EQ(prf.p->slots.fn.inverse(nullptr, blob.data(), size, &back.k.attr, nullptr, nullptr), CP_OK);
    Bytes data = RandomBytes(20);
    EXPECT_EQ(HmacOf(back.k.attr, 306, data), HmacOf(key.k.attr, 306, data));
    // A cipher opened from the wrapped key.
    Inst c(algs[cipher(CP_MODE_CTR)]);
    CP_ATTRIBUTE w{};
    w.type = CP_ATTR_WRAPPED_KEY;
    w.value = B(blob);
    w.len = uint16_t(size);
    EXPECT_EQ(c.Open(&w, 1), CP_OK);
    // Another text gives another key: the blob no longer imports.
    ASSERT_EQ(crypt_key("other", 5), CP_OK);
    Key refused(prf.p->slots.fn.inverse);
    EXPECT_EQ(prf.p->slots.fn.inverse(nullptr, blob.data(), size, &refused.k.attr, nullptr, nullptr),
              CP_INTERNAL_ERROR);
}

TEST_F(UserAlgs, TheClusterKeyObjectIsRemadeAfter65535Uses) {
    Inst prf(algs[hmac(50)]);
    ASSERT_EQ(prf.Open(RandomBytes(32)), CP_OK);
    Key key(prf.p->slots.fn.inverse);
    ASSERT_EQ(prf.Transform(nullptr, 0, &key.k.attr, nullptr, nullptr), CP_OK);
    ASSERT_EQ(crypt_key("node", 4), CP_OK);
    Bytes blob(75, '\0');
    const std::string made = "ZIVE Cluster Sync Key created: Max Key Usage: 65535";
    for (uint32_t i = 1; i <= 65535; i++) {
        uint32_t n = 75;
        ASSERT_EQ(key.k.transform(&key.k, nullptr, 0, B(blob), &n, nullptr), CP_OK) << i;
    }
    EXPECT_EQ(PluginLog::Count(made), 1);
    uint32_t n = 75;
    ASSERT_EQ(key.k.transform(&key.k, nullptr, 0, B(blob), &n, nullptr), CP_OK);
    EXPECT_EQ(PluginLog::Count(made), 2) << "the 65536th export remade the key object first";
    Key back(prf.p->slots.fn.inverse);
    EXPECT_EQ(prf.p->slots.fn.inverse(nullptr, blob.data(), n, &back.k.attr, nullptr, nullptr), CP_OK)
        << "the same text, the same key";
}
