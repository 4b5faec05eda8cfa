// The IKEv1 rows of the cluster record: written by the active node, read by
// a passive copy whose key set then protects and derives as the original.
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <map>

#include "std_provider_case.h"
#include "ike/ike1_sa.h"
#include "ike/ike_alg.h"
#include "ike/ike_storage.h"
#include "ike1_fakes.h"
#include "ike_fakes.h"

using namespace ikt;

namespace {

// A record kept as tagged bytes, written and read back.
struct Record : IkeSaStorageExport, IkeSaStorageImport {
    // Keyed by tag: writing a tag twice keeps the last value, and the size of the map is the
    // number of different fields.
    std::map<uint16_t, Bytes> fields;
    void put(uint16_t tag, const void* p, size_t n) {
        const uint8_t* b = static_cast<const uint8_t*>(p);
        fields[tag] = Bytes(b, b + n);
    }
    void setData(uint16_t tag, const uint8_t* data, uint32_t length, const char*) override { put(tag, data, length); }
    // The integer setters keep the value's width as the stored size, which is what get compares
    // against later.
    void setUint(uint16_t tag, uint8_t v, const char*) override { put(tag, &v, 1); }
    void setUint(uint16_t tag, uint16_t v, const char*) override { put(tag, &v, 2); }
    void setUint(uint16_t tag, uint32_t v, const char*) override { put(tag, &v, 4); }
    void setUint(uint16_t tag, uint64_t v, const char*) override { put(tag, &v, 8); }
    void commit(bool) override {}
    uint32_t getSize(uint16_t tag) override { return fields.count(tag) ? (uint32_t)fields[tag].size() : 0; }
    // An absent field gives null and length 0. Otherwise the pointer leads into the map and holds
    // until that field is written again or the record goes away.
    const uint8_t* getData(uint16_t tag, uint32_t& length) override {
        auto it = fields.find(tag);
        length = it == fields.end() ? 0 : (uint32_t)it->second.size();
        return it == fields.end() ? nullptr : it->second.data();
    }
    // An absent field returns false and leaves v and error alone. A field of another width returns
    // true with error set to the tag and v unchanged, so a caller must look at error even after
    // true. Two bytes stored under 0x9001 and read as four give true and error 0x9001.
    template <typename T>
    bool get(uint16_t tag, T& v, uint32_t& error) {
        auto it = fields.find(tag);
        if (it == fields.end()) return false;
        if (it->second.size() != sizeof(T)) {
            error = tag;
            return true;
        }
        memcpy(&v, it->second.data(), sizeof(T));
        return true;
    }
    bool getUint(uint16_t tag, uint8_t& v, uint32_t& e) override { return get(tag, v, e); }
    bool getUint(uint16_t tag, uint16_t& v, uint32_t& e) override { return get(tag, v, e); }
    bool getUint(uint16_t tag, uint32_t& v, uint32_t& e) override { return get(tag, v, e); }
    bool getUint(uint16_t tag, uint64_t& v, uint32_t& e) override { return get(tag, v, e); }
};

struct Cluster1 : StdProviderCase {
    void SetUp() override {
        StdProviderCase::SetUp();
        ike1Host().reset();
        // The credential in the key-set test names its secret "k", so the host must know that name
        // before the SKEYIDs are computed.
        host().psks = {{"k", "secret"}};
    }
};

// Fresh bytes on each call: the tests compare the original with its copy, not with fixed expected
// values.
Bytes rnd(size_t n) {
    Bytes b(n);
    RAND_bytes(b.data(), (int)n);
    return b;
}

}  // namespace

// SKEYID_e is expanded again and the cipher reopened (AES-256 from a
// 20-byte PRF: K1 | K2; AES-128 cut from it), SKEYID_d and SKEYID_a keyed again: the copy
// encrypts, hashes and derives KEYMAT as the original does.
TEST_F(Cluster1, RowsRestoreTheKeySet) {
    for (uint32_t cipher : {0x2002F20u, 0x2002F10u}) {
        SCOPED_TRACE(cipher);
        unsigned words[10] = {0x2000100, 0x1001400, cipher, 0, 0, 0x1006100, 0, 0, 0, 0};
        Ike1Sa active(IKE_GOAL_IPSEC, IKE_XCHG_MAIN, 7, IkeIpPort(1, 500), IkeIpPort(2, 500));
        active.keys.setAlgs(words);
        Ike1CryptoAuth auth;
        auth.setAlgs(words, active.keys);
        std::string name = "k";
        auth.own.kind = IKE_CRD_PSK;
        // This is a plain pointer into name, which must stay alive and unchanged for as long as
        // auth is used.
        auth.own.object = &name[0];
        Ike1KeyContext c;
        c.authClass = 2;
        c.exportKeys = true;
        const Bytes ni = rnd(16), nr = rnd(16), g = rnd(64);
        IkeNonces n;
        n.set(0, ni.data(), 16);
        n.set(1, nr.data(), 16);
        IkeCryptoHandle secret = nullptr;
        // The 64 random bytes stand for the shared secret of the key exchange. The handle is
        // needed only until the SKEYIDs are derived and is closed right after.
        ASSERT_EQ(cryptoOpen(0x6001400, IKE_CLASS_PRF, 0, g.data(), 64, secret), 0);
        ASSERT_EQ(active.keys.computeSKEYIDs(c, auth, secret, n), 0);
        cryptoClose(secret);
        // No phase 1 runs here, so its last cipher block is filled by hand; both phase-2 IVs below
        // start from it.
        active.keys.phase1Block.assign(rnd(16).data(), 16);
        active.dpd.sequence = 0x1234567;
        Record r;
        active.exportFields(1, r);
        // A full record has exactly ten fields; adding or dropping an exported one changes this
        // count.
        EXPECT_EQ(r.fields.size(), 10u);

        Ike1Sa copy(IKE_VERSION_1, active.mySpi, IKE_XCHG_MAIN, 0);
        // The copy gets the algorithm words and block length from the test, ahead of the import
        // that rebuilds its keys.
        copy.keys.setAlgs(words);
        copy.keys.blockLen = 16;
        // The lambda runs only when the assertion fails; it then prints the captured log, which
        // tells the field that was rejected.
        ASSERT_TRUE(copy.importFields(1, r)) << [] {
            std::string all;
            for (const auto& l : cptest::g_log) all += l + "\n";
            return all;
        }();
        EXPECT_EQ(copy.dpd.sequence, 0x1234567u);
        EXPECT_EQ(copy.keys.hashLen, active.keys.hashLen);
        // The same phase-2 IV, encryption and HASH(1).
        Ike1CryptoProtect p1, p2;
        // A phase-2 IV comes from the last phase-1 block and the message ID, so with the same ID
        // the two agree only if the block survived the record.
        ASSERT_EQ(p1.initIV(active.keys, 0x01020304, active.keys.phase1Block), 0);
        ASSERT_EQ(p2.initIV(copy.keys, 0x01020304, copy.keys.phase1Block), 0);
        // Encryption works in place, so the second buffer is copied before the first is encrypted.
        // The 64 bytes are four whole 16-byte blocks.
        Bytes m1 = rnd(64), m2 = m1;
        ASSERT_EQ(p1.encrypt(m1.data(), 64), 0);
        ASSERT_EQ(p2.encrypt(m2.data(), 64), 0);
        EXPECT_EQ(m1, m2);
        uint8_t h1[20], h2[20];
        // Both sides hash m1, by now ciphertext; the content does not matter as long as it is the
        // same, since the keys are what is compared.
        ASSERT_EQ(active.keys.computePh2Hash(1, 7, &n, m1.data(), 64, h1), 0);
        ASSERT_EQ(copy.keys.computePh2Hash(1, 7, &n, m1.data(), 64, h2), 0);
        EXPECT_EQ(memcmp(h1, h2, 20), 0);
        IkeCryptoHandle k1 = nullptr, k2 = nullptr;
        ASSERT_EQ(active.keys.ipsecKeymat(3, 0x11223344, nullptr, n, 36, k1), 0);
        ASSERT_EQ(copy.keys.ipsecKeymat(3, 0x11223344, nullptr, n, 36, k2), 0);
        uint32_t l1 = 0, l2 = 0;
        uint8_t b1[64], b2[64];
        // Two handles say nothing about equal keys, so the key bytes are exported and compared
        // together with their lengths.
        ASSERT_EQ(cryptoExportKey(k1, 0, b1, l1), 0);
        ASSERT_EQ(cryptoExportKey(k2, 0, b2, l2), 0);
        EXPECT_EQ(Bytes(b1, b1 + l1), Bytes(b2, b2 + l2));
        cp_vpn_app_close_keymat(k1);
        cp_vpn_app_close_keymat(k2);

        // An update record carries only the DPD sequence.
        Record u;
        active.exportFields(129, u);
        EXPECT_EQ(u.fields.size(), 1u);
    }
}

TEST_F(Cluster1, BadFieldsFailTheImport) {
    // The capture is set up before the copy is used, so that it holds the messages of all three
    // imports.
    LogCapture log;
    Ike1Sa copy(IKE_VERSION_1, 0x0102030405060708ull, IKE_XCHG_MAIN, 0);
    copy.logger.level = 2;
    Record r;
    r.put(0x9080, "\x14", 1);
    r.put(0x9081, Bytes(17, 1).data(), 17);  // longer than a block
    EXPECT_FALSE(copy.importFields(1, r));
    EXPECT_TRUE(log.has("Invalid sync message (invalid field <Last block>)"));
    Record d;
    const uint16_t wrongWidth = 5;
    // The stored two bytes do not match the width the import reads, so get returns true with the
    // error set: the field counts as invalid, not as missing.
    d.put(0x9001, &wrongWidth, 2);
    EXPECT_FALSE(copy.importFields(129, d));
    EXPECT_TRUE(log.has("Invalid sync message (invalid field <DPD Sequence>)"));
    Record empty;
    // A missing field is only logged: get returns false without an error and the import still
    // succeeds.
    EXPECT_TRUE(copy.importFields(129, empty));
    EXPECT_TRUE(log.has("No field <DPD Sequence> in sync message"));
}
