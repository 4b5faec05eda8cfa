// The kernel plug-in inside the module host: its device requests, its
// algorithms opened through the packet module's crypto provider by entry
// ids, known answers (RFC 3602, RFC 4231/4868, RFC 3566, RFC 4493) and
// libcrypto as the oracle for the combined modes (RFC 4106, 4309, 4543).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "../../../kernel/pktcore/src/cpm_internal.h"
#include "cp/cp_plugin.h"
#include "../../cp_src/tests/cp_bytes.h"
#include "kdev/kdev.h"
#include "pktcore/cp_template.h"
#include "stdplug/stdplug.h"

// Loads the packet module and the plug-in in one process and drives the plug-in both ways it can
// be reached: by ioctl on its device and by opening algorithms through the module's open command.
// The fixture reads the algorithm records at set-up, and open() turns one record and a key into an
// instance whose function pointers the tests call directly. Results are compared with published
// vectors or with libcrypto fed the same inputs. An instance returned by open() holds one
// reference, which the test must put back, because the plug-in refuses to unload while any is out.
extern "C" int kmod_init(void);
extern "C" int kmod_exit(void);

namespace {

using cptest::Bytes;
using cptest::hex;
using cptest::randomBytes;

using AlgKey = std::tuple<uint32_t, uint32_t, uint32_t>;

// Every test gets a freshly loaded module and plug-in, and the unload result is itself checked
// after each one. A test that ends early on an ASSERT may leave instances open; TearDown copes
// with that.
struct KernelPlugin : ::testing::Test {
    // Stays -1 until the device opens, so TearDown, which gtest runs even when SetUp fails
    // fatally, knows whether there is anything to close.
    int fd = -1;
    // Records by (id, type, mode). The key is only a lookup handle: open() sends the info stored
    // in the record, so a test may file an altered record under a key of its own.
    std::map<AlgKey, ALGCFG> algs;
    CP_PLUGIN_DESC desc{};

    void SetUp() override {
        // The packet module comes up before the plug-in, and the two report success differently: 1
        // here, 0 from kmod_init.
        ASSERT_EQ(cpm_drv_init(), 1);
        ASSERT_EQ(kmod_init(), 0);
        char path[4096];
        ASSERT_TRUE(kdev_device_path(STDPLUG_KERNEL_NAME, path, sizeof path));
        fd = kdev_open(path, 2);
        ASSERT_GE(fd, 0);
        uint8_t start[12] = {0};
        ASSERT_EQ(kdev_ioctl(fd, IOCTL_CP_LOAD_PLUGIN, (unsigned long)start), 0);
        // The configuration is fetched twice because its size depends on the number of algorithms.
        // This first buffer has room for an 8-byte header and the 536-byte descriptor alone, which
        // is enough to learn desc.Algs.
        Bytes head(544);
        Serialize3(head.data(), 4, 536, 0);
        ASSERT_EQ(kdev_ioctl(fd, IOCTL_CP_GETPLUGINCONF, (unsigned long)head.data()), 0);
        cp_plugin_desc_decode(&desc, head.data() + 8);
        Bytes all(544 + 172 * desc.Algs);
        // The second word is the room after the 8-byte header, and the last word is 1 this time,
        // where the first request had 0, to get the records as well. With 2 algorithms the buffer
        // is 544 + 344 = 888 bytes and the room is 880.
        Serialize3(all.data(), 4, (uint32_t)all.size() - 8, 1);
        ASSERT_EQ(kdev_ioctl(fd, IOCTL_CP_GETPLUGINCONF, (unsigned long)all.data()), 0);
        uint32_t bytes, status;
        DeSerialize2(all.data(), &bytes, &status);
        // The returned count leaves out its own 4 bytes but includes the status word: 4 + 536 +
        // 172 per record. For 2 algorithms that is 884 of the 888 bytes.
        ASSERT_EQ(bytes, 540 + 172 * desc.Algs);
        ASSERT_EQ(status, (uint32_t)CP_OK);
        for (uint32_t i = 0; i < desc.Algs; i++) {
            ALGCFG rec;
            // Records are packed one after another behind the header and the descriptor, so record
            // i starts at 544 + 172 * i; the third one is at 888.
            cp_kalg_record_decode(&rec, all.data() + 8 + 536 + 172 * i);
            algs[{rec.info.Id, rec.info.Type, rec.info.Mode}] = rec;
        }
    }
    // The order matters: the module has to drop leftover instances before kmod_exit, which answers
    // -EBUSY while one is still open.
    void TearDown() override {
        if (fd >= 0) kdev_close(fd);
        cpm_drv_fini();  // closes what a failing case left open
        EXPECT_EQ(kmod_exit(), 0);
    }

    // Opens through the open command, as user space does; the test holds the
    // SA context's reference and drops the user handle's.
    CP_KALG* open(uint32_t id, uint32_t type, uint32_t mode, const Bytes& key, uint32_t flags = 0) {
        // A key that is not in the map fails the test through EXPECT and also yields null, whereas
        // a refused open yields null without a failure. That lets the wrong-length test expect
        // null.
        auto it = algs.find({id, type, mode});
        EXPECT_NE(it, algs.end()) << id << "/" << type << "/" << mode;
        if (it == algs.end()) return nullptr;
        CP_ALG_INFO info = it->second.info;
        info.Flags |= flags;
        CP_ATTRIBUTE a{};
        a.type = CP_ATTR_KEY;
        a.value = (void*)key.data();
        a.len = (uint16_t)key.size();
        a.flags = CP_ATTR_FLAG_MULTICORE;
        // Size of the serialized key attribute, padded to 8 bytes. An empty key sends no attribute
        // at all, and the request then ends at byte 180.
        uint32_t t = key.empty() ? 0 : GetTemplateSizeWithAlignment(&a, 1, 8);
        Bytes buf(180 + t);
        // Request layout: 8 bytes of header, the algorithm info from 8, six 8-byte slot ids from
        // 132 to 180, then the key template. Both header words come to 172 + t, since 180 - 8 =
        // 172.
        Serialize2(buf.data(), 172 + t, (uint32_t)buf.size() - 8);
        cp_alg_info_encode(buf.data() + 8, &info);
        // Each id goes out as a low word and a zero high word, which loses nothing only because
        // the ids fit in 32 bits; the first test checks that they do.
        for (int i = 0; i < 6; i++) Serialize2(buf.data() + 132 + 8 * i, (uint32_t)it->second.slots.id[i], 0);
        if (t) {
            uint32_t cap = t;
            EXPECT_EQ(SerializeTemplate(buf.data() + 180, &cap, &a, 1), CP_OK);
        }
        if (cpm_drv_process_command(CP_K2U_OPEN, buf.data()) != 1) return nullptr;
        uint32_t lo, hi;
        // The reply overwrites the request buffer, and the 64-bit handle sits at offset 10 in it,
        // low word first.
        DeSerialize2(buf.data() + 10, &lo, &hi);
        // Take the new reference before closing the user handle. In the opposite order the
        // handle's reference could be the last one, and the instance would be gone before the
        // lookup.
        CP_KALG* alg = cpm_instance_get(lo | (uint64_t)hi << 32);
        EXPECT_EQ(cpm_instance_close_user(lo | (uint64_t)hi << 32), CP_OK);
        return alg;
    }
};

// libcrypto's AEAD as the oracle: nonce = salt || IV.
Bytes oracleAead(const char* cipher, const Bytes& key, const Bytes& nonce, const Bytes& aad, const Bytes& pt,
                 size_t icv, bool ccm) {
    // Returns ciphertext followed by the tag, so 45 bytes with a 16-byte ICV give 61. With empty
    // plaintext only the tag comes back, which is what the GMAC case needs.
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    // The cipher is set first without key or nonce, because the nonce and tag lengths have to be
    // fixed before those are loaded in the second init.
    EVP_EncryptInit_ex(c, EVP_get_cipherbyname(cipher), nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_IVLEN, (int)nonce.size(), nullptr);
    // CCM encodes the tag length and the message length in its first authenticated block, so both
    // must be known before any data. The update with null input and output further down announces
    // the message length.
    if (ccm) EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, (int)icv, nullptr);
    EVP_EncryptInit_ex(c, nullptr, nullptr, key.data(), nonce.data());
    int n = 0;
    if (ccm) EVP_EncryptUpdate(c, nullptr, &n, nullptr, (int)pt.size());
    if (!aad.empty()) EVP_EncryptUpdate(c, nullptr, &n, aad.data(), (int)aad.size());
    Bytes out(pt.size() + icv);
    if (!pt.empty()) EVP_EncryptUpdate(c, out.data(), &n, pt.data(), (int)pt.size());
    EVP_EncryptFinal_ex(c, out.data() + pt.size(), &n);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, (int)icv, out.data() + pt.size());
    EVP_CIPHER_CTX_free(c);
    return out;
}

}  // namespace

TEST_F(KernelPlugin, DescribesItselfAndRefusesRemovalWhileInUse) {
    EXPECT_STREQ(desc.Name, "stdplug");
    EXPECT_EQ(desc.Flags & CP_FLAG_KERNEL, (uint32_t)CP_FLAG_KERNEL);
    // Every algorithm must carry both flags, as the tests open them all inside the module and one
    // instance may be used by several workers at once.
    for (const auto& [k, rec] : algs) {
        EXPECT_TRUE(rec.info.Flags & CP_FLAG_KERNEL) << rec.info.Name;
        EXPECT_TRUE(rec.info.Flags & CP_FLAG_MULTICORE) << rec.info.Name;
        for (int i = 0; i < 6; i++) EXPECT_LE(rec.slots.id[i], 0xFFFFFFFFull) << "ids, never addresses";
    }
    // Single DES comes from libcrypto's legacy provider and still works after the fetch.
    const AlgKey des_key{CP_ALG_DES, CP_TYPE_CIPHER, CP_MODE_CBC};
    ASSERT_TRUE(algs[des_key].info.Flags & CP_FLAG_AVAILABLE);
    CP_KALG* des = open(CP_ALG_DES, CP_TYPE_CIPHER, CP_MODE_CBC, hex("0123456789abcdef"));
    ASSERT_NE(des, nullptr);
    Bytes pt = randomBytes(16), d = pt, iv(8);
    uint32_t dl = 16;
    // Runs in place. The encrypting call writes the IV it made into the last argument, and the
    // inverse call reads the same buffer back.
    ASSERT_EQ(des->fn.transform(des, d.data(), 16, d.data(), &dl, iv.data()), CP_OK);
    EXPECT_NE(d, pt);
    ASSERT_EQ(des->fn.inverse(des, d.data(), 16, d.data(), &dl, iv.data()), CP_OK);
    EXPECT_EQ(d, pt);
    // Must be released here, or the count of instances checked below would be 2 instead of 1.
    cpm_instance_put(des);

    CP_KALG* alg = open(CP_ALG_AES, CP_TYPE_CIPHER, CP_MODE_CBC, Bytes(16, 1));
    ASSERT_NE(alg, nullptr);
    uint8_t rm[12] = {0};
    // The removal request itself succeeds even when the plug-in is busy; the answer is the number
    // of instances still open, at offset 4. It is 1 here and 0 once the instance has been put
    // back.
    ASSERT_EQ(kdev_ioctl(fd, IOCTL_CP_REMOVE_PLUGIN, (unsigned long)rm), 0);
    uint32_t left;
    DeSerialize1(rm + 4, &left);
    EXPECT_EQ(left, 1u);
    EXPECT_EQ(kmod_exit(), -EBUSY);
    cpm_instance_put(alg);
    ASSERT_EQ(kdev_ioctl(fd, IOCTL_CP_REMOVE_PLUGIN, (unsigned long)rm), 0);
    DeSerialize1(rm + 4, &left);
    EXPECT_EQ(left, 0u);
}

TEST_F(KernelPlugin, AesCbcDecryptsTheRfc3602CasesAndRoundTrips) {
    struct Case {
        const char *key, *iv, *pt, *ct;
    } cases[] = {
        {"06a9214036b8a15b512e03d534120006", "3dafba429d9eb430b422da802c9fac41", "53696e676c6520626c6f636b206d7367",
         "e353779c1079aeb82708942dbe77181a"},
        {"c286696d887c9aa0611bbb3e2025a45a", "562e17996d093d28ddb3ba695a2e6f58",
         "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "d296cd94c2cccf8a3a863028b5e1dc0a7586602d253cfff91b8266bea6d61ab1"},
    };
    // The published ciphertext is decrypted rather than produced, since encryption picks its own
    // IV and could not be made to repeat the vector.
    for (const Case& c : cases) {
        CP_KALG* alg = open(CP_ALG_AES, CP_TYPE_CIPHER, CP_MODE_CBC, hex(c.key));
        ASSERT_NE(alg, nullptr);
        Bytes data = hex(c.ct), iv = hex(c.iv);
        uint32_t n = (uint32_t)data.size();
        // The length goes in by value and again by pointer, and the same buffer serves as input
        // and output, as for a packet handled in place.
        ASSERT_EQ(alg->fn.inverse(alg, data.data(), n, data.data(), &n, iv.data()), CP_OK);
        EXPECT_EQ(data, hex(c.pt));
        // Encrypting makes its own IV and writes it where the packet keeps it.
        Bytes fresh(16, 0);
        ASSERT_EQ(alg->fn.transform(alg, data.data(), n, data.data(), &n, fresh.data()), CP_OK);
        EXPECT_NE(fresh, Bytes(16, 0));
        ASSERT_EQ(alg->fn.inverse(alg, data.data(), n, data.data(), &n, fresh.data()), CP_OK);
        EXPECT_EQ(data, hex(c.pt));
        cpm_instance_put(alg);
    }
}

// The plug-in encrypts under an IV of its choosing, then libcrypto decrypts with an IV block
// rebuilt from what the plug-in wrote. This proves interoperability, which a round trip through
// the plug-in alone would not.
TEST_F(KernelPlugin, CiphersMatchLibcrypto) {
    struct Case {
        uint32_t id, mode;
        size_t key, salt, iv;
        const char* evp;
    } cases[] = {
        {CP_ALG_DES3, CP_MODE_CBC, 24, 0, 8, "DES-EDE3-CBC"},
        {CP_ALG_AES, CP_MODE_CBC, 32, 0, 16, "AES-256-CBC"},
        {CP_ALG_CAMELLIA, CP_MODE_CBC, 16, 0, 16, "CAMELLIA-128-CBC"},
        {CP_ALG_AES, CP_MODE_CTR, 16, 4, 8, "AES-128-CTR"},
        {CP_ALG_CAMELLIA, CP_MODE_CTR, 32, 4, 8, "CAMELLIA-256-CTR"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.evp);
        // The salt travels as the tail of the key. For AES-128-CTR the 20 bytes are 16 of key and
        // 4 of salt; the CBC rows have no salt.
        Bytes key = randomBytes(c.key + c.salt), pt = randomBytes(64);
        CP_KALG* alg = open(c.id, CP_TYPE_CIPHER, c.mode, key);
        ASSERT_NE(alg, nullptr);
        Bytes data = pt, iv(16);
        uint32_t n = (uint32_t)data.size();
        ASSERT_EQ(alg->fn.transform(alg, data.data(), n, data.data(), &n, iv.data()), CP_OK);
        Bytes block(16, 0);
        if (c.mode == CP_MODE_CTR) {  // RFC 3686 counter block
            // The block is salt in bytes 0 to 3, IV in 4 to 11 and a big-endian counter in 12 to
            // 15 that starts at 1. The 64 bytes of data therefore use counters 1 to 4.
            memcpy(block.data(), key.data() + c.key, 4);
            memcpy(block.data() + 4, iv.data(), 8);
            block[15] = 1;
        } else {
            memcpy(block.data(), iv.data(), c.iv);
        }
        EVP_CIPHER_CTX* x = EVP_CIPHER_CTX_new();
        // Passing the whole key buffer is fine for the salted modes: libcrypto reads only as many
        // bytes as the cipher's key length and never reaches the salt.
        EVP_DecryptInit_ex(x, EVP_get_cipherbyname(c.evp), nullptr, key.data(), block.data());
        // With padding on, the CBC update would hold back the last block for a final call, and the
        // comparison of all 64 bytes would fail.
        EVP_CIPHER_CTX_set_padding(x, 0);
        Bytes back(64);
        int m = 0;
        EVP_DecryptUpdate(x, back.data(), &m, data.data(), 64);
        EVP_CIPHER_CTX_free(x);
        EXPECT_EQ(back, pt);
        cpm_instance_put(alg);
    }
}

TEST_F(KernelPlugin, MacsGiveTheirKnownAnswersAndVerify) {
    struct Case {
        uint32_t id, mode;
        const char *key, *data, *mac;
    } cases[] = {
        // RFC 4231 / RFC 4868 test case 1
        {CP_ALG_SHA2_256, CP_MODE_HMAC, "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "4869205468657265",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {CP_ALG_SHA2_384, CP_MODE_HMAC, "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "4869205468657265",
         "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6"},
        {CP_ALG_SHA2_512, CP_MODE_HMAC, "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "4869205468657265",
         "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f"
         "1702e696c203a126854"},
        // RFC 3566 test cases 1 to 3
        {CP_ALG_AES, CP_MODE_XCBC, "000102030405060708090a0b0c0d0e0f", "", "75f0251d528ac01c4573dfd584d79f29"},
        {CP_ALG_AES, CP_MODE_XCBC, "000102030405060708090a0b0c0d0e0f", "000102", "5b376580ae2f19afe7219ceef172756f"},
        {CP_ALG_AES, CP_MODE_XCBC, "000102030405060708090a0b0c0d0e0f", "000102030405060708090a0b0c0d0e0f",
         "d2a246fa349b68a79998a4394ff7a263"},
        // RFC 4493 example 1
        {CP_ALG_AES, CP_MODE_CMAC, "2b7e151628aed2a6abf7158809cf4f3c", "", "bb1d6929e95937287fa37d129b756746"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mac);
        CP_KALG* alg = open(c.id, CP_TYPE_MAC, c.mode, hex(c.key));
        ASSERT_NE(alg, nullptr);
        Bytes data = hex(c.data), want = hex(c.mac);
        for (int round = 0; round < 2; round++) {  // it restarts itself under the same key
            Bytes mac(64);
            uint32_t n = 0;
            ASSERT_EQ(alg->fn.transform(alg, data.data(), (uint32_t)data.size(), mac.data(), &n, nullptr), CP_OK);
            mac.resize(n);
            EXPECT_EQ(mac, want);
        }
        // With no output buffer and a MAC in the last argument the same call verifies instead of
        // producing, over the first icv bytes only. Here 12 bytes of a longer MAC are compared, as
        // a truncated ICV is in a packet.
        uint32_t icv = 12;
        EXPECT_EQ(alg->fn.transform(alg, data.data(), (uint32_t)data.size(), nullptr, &icv, want.data()), CP_OK);
        // Byte 11 is the last of the 12 compared, so this catches a comparison that stops short;
        // flipping byte 12 afterwards catches one that runs too far.
        want[11] ^= 0x80;
        EXPECT_EQ(alg->fn.transform(alg, data.data(), (uint32_t)data.size(), nullptr, &icv, want.data()), CP_NOT_EQUAL);
        want[11] ^= 0x80;
        want[12] ^= 0x80;  // beyond the ICV length: not compared
        EXPECT_EQ(alg->fn.transform(alg, data.data(), (uint32_t)data.size(), nullptr, &icv, want.data()), CP_OK);
        cpm_instance_put(alg);
    }
}

TEST_F(KernelPlugin, HmacKeysShorterEqualAndLongerThanTheBlockMatchOpenssl) {
    const struct {
        uint32_t id;
        const EVP_MD* md;
    } mds[] = {{CP_ALG_MD5, EVP_md5()},
               {CP_ALG_SHA1, EVP_sha1()},
               {CP_ALG_SHA2_512, EVP_sha512()},
               {CP_ALG_SHA3_256, EVP_sha3_256()}};
    // The three lengths take HMAC's different paths: a short key is zero-padded, one of exactly
    // the block size is used as it is, and a longer one is hashed first. The block is 64 bytes for
    // MD5 and SHA-1, 128 for SHA-512 and 136 for SHA3-256, so the long keys are 81, 145 and 153
    // bytes.
    for (auto m : mds) {
        int block = EVP_MD_get_block_size(m.md);
        for (int klen : {5, block, block + 17}) {
            Bytes key = randomBytes((size_t)klen), data = randomBytes(100);
            CP_KALG* alg = open(m.id, CP_TYPE_MAC, CP_MODE_HMAC, key);
            ASSERT_NE(alg, nullptr);
            Bytes mac(64), want(64);
            uint32_t n = 0;
            unsigned wn = 0;
            ASSERT_EQ(alg->fn.transform(alg, data.data(), 100, mac.data(), &n, nullptr), CP_OK);
            HMAC(m.md, key.data(), klen, data.data(), 100, want.data(), &wn);
            mac.resize(n);
            want.resize(wn);
            EXPECT_EQ(mac, want) << m.id << " key " << klen;
            cpm_instance_put(alg);
        }
    }
}

// One packet is a sequence of calls on the instance: reopen with no key to start afresh,
// associated data, payload, then an empty call that yields or checks the ICV. The calls are told
// apart by which pointers are null, so neither their order nor their nulls can be changed freely.
TEST_F(KernelPlugin, CombinedModesMatchLibcryptoAndRefuseForgeries) {
    struct Case {
        uint32_t mode;
        size_t key, salt, icv;
        const char* evp;
    } cases[] = {
        {CP_MODE_GCM, 16, 4, 16, "AES-128-GCM"}, {CP_MODE_GCM, 32, 4, 8, "AES-256-GCM"},
        {CP_MODE_GCM, 24, 4, 12, "AES-192-GCM"}, {CP_MODE_CCM, 16, 3, 16, "AES-128-CCM"},
        {CP_MODE_CCM, 32, 3, 8, "AES-256-CCM"},  {CP_MODE_GMAC, 16, 4, 16, "AES-128-GCM"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.evp) + " icv " + std::to_string(c.icv) + " mode " + std::to_string(c.mode));
        Bytes key = randomBytes(c.key + c.salt), aad = randomBytes(8), pt = randomBytes(45);
        CP_KALG* alg = open(CP_ALG_AES, CP_TYPE_AEAD, c.mode, key);
        ASSERT_NE(alg, nullptr);
        // Encrypt as ESP does: restart, associated data (the cipher writes the IV), data, ICV.
        Bytes iv(8), data = pt, icv(32);
        uint32_t icv_len = (uint32_t)c.icv, n = (uint32_t)data.size();
        ASSERT_EQ(alg->fn.reopen(alg, nullptr, 0), CP_OK);
        ASSERT_EQ(alg->fn.transform(alg, aad.data(), 8, nullptr, &icv_len, iv.data()), CP_OK);
        ASSERT_EQ(alg->fn.transform(alg, data.data(), n, data.data(), &n, nullptr), CP_OK);
        ASSERT_EQ(alg->fn.transform(alg, nullptr, 0, icv.data(), &icv_len, nullptr), CP_OK);
        EXPECT_EQ(icv_len, c.icv);
        icv.resize(c.icv);

        // The salt is cut from the end of the key and put before the IV the cipher wrote. GCM gets
        // 4 + 8 = 12 bytes of nonce and CCM 3 + 8 = 11.
        Bytes nonce(key.end() - (long)c.salt, key.end());
        nonce.insert(nonce.end(), iv.begin(), iv.end());
        Bytes k(key.begin(), key.end() - (long)c.salt);
        Bytes expect;
        if (c.mode == CP_MODE_GMAC) {  // RFC 4543: everything authenticated, the IV included
            Bytes all = aad;
            all.insert(all.end(), iv.begin(), iv.end());
            all.insert(all.end(), pt.begin(), pt.end());
            // GMAC encrypts nothing, so the payload must come out unchanged, followed by a tag
            // over 8 + 8 + 45 = 61 bytes of associated data, IV and payload in that order.
            expect = pt;
            Bytes tag = oracleAead(c.evp, k, nonce, all, {}, c.icv, false);
            expect.insert(expect.end(), tag.begin(), tag.end());
        } else {
            expect = oracleAead(c.evp, k, nonce, aad, pt, c.icv, c.mode == CP_MODE_CCM);
        }
        Bytes got = data;
        got.insert(got.end(), icv.begin(), icv.end());
        EXPECT_EQ(got, expect);

        // Decrypt: the received ICV is compared; a changed one is refused.
        for (int forge = 0; forge < 2; forge++) {
            // Works on copies, so that the forged pass starts from the same ciphertext and ICV as
            // the genuine one.
            Bytes d = data, want_icv = icv;
            if (forge) want_icv[0] ^= 1;
            uint32_t dl = (uint32_t)d.size(), il = (uint32_t)c.icv;
            Bytes out_icv(32);
            ASSERT_EQ(alg->fn.reopen(alg, nullptr, 0), CP_OK);
            ASSERT_EQ(alg->fn.inverse(alg, aad.data(), 8, nullptr, &il, iv.data()), CP_OK);
            ASSERT_EQ(alg->fn.inverse(alg, d.data(), dl, d.data(), &dl, nullptr), CP_OK);
            // The payload has already been decrypted into d by now, so this return code alone says
            // whether it may be used. That is why d is compared only in the genuine pass.
            int rc = alg->fn.inverse(alg, nullptr, 0, out_icv.data(), &il, want_icv.data());
            if (forge) {
                EXPECT_EQ(rc, CP_NOT_EQUAL);
            } else {
                EXPECT_EQ(rc, CP_OK);
                EXPECT_EQ(d, pt);
                // A successful check also hands back the computed ICV, in an output buffer
                // separate from the received one.
                EXPECT_EQ(Bytes(out_icv.begin(), out_icv.begin() + (long)c.icv), icv);
            }
        }
        cpm_instance_put(alg);
    }
}

TEST_F(KernelPlugin, KeysOfAWrongLengthAreRefusedAtOpen) {
    // The key is checked when the instance opens, not at its first packet;
    // a length once accepted is not checked again, and that must not let a
    // wrong length through after it.
    const struct {
        uint32_t type, mode;
        // Each length is one byte over a valid one, so key - 1 is accepted: 16 for CBC, 16 + 4 =
        // 20 for CTR and GCM, and 16 + 3 = 19 for CCM.
        size_t key;
    } cases[] = {{CP_TYPE_CIPHER, CP_MODE_CBC, 17},
                 {CP_TYPE_CIPHER, CP_MODE_CTR, 21},
                 {CP_TYPE_AEAD, CP_MODE_GCM, 21},
                 {CP_TYPE_AEAD, CP_MODE_CCM, 20}};
    for (const auto& c : cases) {
        EXPECT_EQ(open(CP_ALG_AES, c.type, c.mode, randomBytes(c.key)), nullptr) << c.mode << " key " << c.key;
        CP_KALG* right = open(CP_ALG_AES, c.type, c.mode, randomBytes(c.key - 1));
        EXPECT_NE(right, nullptr) << c.mode << " key " << c.key - 1;
        if (right) cpm_instance_put(right);
        // The repeat of the wrong length after an accepted one is the point of the sequence: a
        // remembered success must belong to that length and not to the algorithm as a whole.
        EXPECT_EQ(open(CP_ALG_AES, c.type, c.mode, randomBytes(c.key)), nullptr) << c.mode << " key " << c.key;
        right = open(CP_ALG_AES, c.type, c.mode, randomBytes(c.key - 1));
        EXPECT_NE(right, nullptr) << c.mode << " key " << c.key - 1 << ", again";
        if (right) cpm_instance_put(right);
    }
}

// Four threads interleave whole packets on one shared instance. As a packet takes several calls,
// the running state between them must be kept apart for each worker; if it were mixed, the ICV
// check or the plaintext would come out wrong.
TEST_F(KernelPlugin, OneInstanceServesSeveralWorkersAtOnce) {
    Bytes key = randomBytes(20);
    CP_KALG* alg = open(CP_ALG_AES, CP_TYPE_AEAD, CP_MODE_GCM, key);
    ASSERT_NE(alg, nullptr);
    EXPECT_TRUE(alg->info.Flags & CP_FLAG_MULTICORE);
    std::vector<std::thread> workers;
    // Each worker writes only its own element, which needs no lock, and the vector is read after
    // all threads have joined.
    std::vector<int> failures(4, 0);
    for (int w = 0; w < 4; w++) {
        workers.emplace_back([&, w] {
            for (int i = 0; i < 300; i++) {
                // The associated data differs by worker and the payload by round, so state leaking
                // between workers does not go unnoticed through identical input. The fill byte
                // wraps, round 256 using 0 again.
                Bytes aad(8, (uint8_t)w), pt(100, (uint8_t)i), iv(8), icv(16);
                Bytes d = pt;
                uint32_t il = 16, n = 100;
                alg->fn.reopen(alg, nullptr, 0);
                alg->fn.transform(alg, aad.data(), 8, nullptr, &il, iv.data());
                alg->fn.transform(alg, d.data(), n, d.data(), &n, nullptr);
                alg->fn.transform(alg, nullptr, 0, icv.data(), &il, nullptr);
                alg->fn.reopen(alg, nullptr, 0);
                alg->fn.inverse(alg, aad.data(), 8, nullptr, &il, iv.data());
                alg->fn.inverse(alg, d.data(), n, d.data(), &n, nullptr);
                if (alg->fn.inverse(alg, nullptr, 0, nullptr, &il, icv.data()) != CP_OK || d != pt) failures[w]++;
            }
        });
    }
    for (auto& t : workers) t.join();
    EXPECT_EQ(failures, std::vector<int>(4, 0));
    // Put back only after the joins, since the workers use the instance without taking references
    // of their own.
    cpm_instance_put(alg);
}

TEST_F(KernelPlugin, ProviderHmacOverTheKernelHashes) {
    // The module builds an HMAC from a hash when the descriptor asks for it.
    auto it = algs.find({CP_ALG_SHA2_256, CP_TYPE_HASH, CP_MODE_PLAIN});
    ASSERT_NE(it, algs.end());
    // A copy of the plain hash record is relabelled as an HMAC, while its slot ids still name the
    // hash's functions. The MAC therefore has to be built by the module on top of them.
    ALGCFG rec = it->second;
    rec.info.Type = CP_TYPE_MAC;
    rec.info.Mode = CP_MODE_HMAC;
    rec.info.Noncelen = rec.info.Outlen;
    rec.info.Flags |= CP_FLAG_PROVIDER_HMAC;
    // 77 is just a free map key that keeps the plug-in's own HMAC record from being overwritten.
    // The module never sees it, because open() sends the record's info, where the mode is
    // CP_MODE_HMAC.
    algs[{CP_ALG_SHA2_256, CP_TYPE_MAC, 77}] = rec;
    // 80 bytes exceed SHA-256's 64-byte block, so the key must itself be hashed before it is
    // padded.
    Bytes key = randomBytes(80), data = randomBytes(33);
    CP_KALG* alg = open(CP_ALG_SHA2_256, CP_TYPE_MAC, 77, key);
    ASSERT_NE(alg, nullptr);
    Bytes mac(32), want(32);
    uint32_t n = 32;
    unsigned wn = 0;
    // Goes through the module's CP_Transform, not alg->fn as in the other tests, because the HMAC
    // construction under test is the module's and not the plug-in's.
    ASSERT_EQ(CP_Transform(alg, data.data(), 33, mac.data(), &n, nullptr), CP_OK);
    HMAC(EVP_sha256(), key.data(), 80, data.data(), 33, want.data(), &wn);
    EXPECT_EQ(mac, want);
    cpm_instance_put(alg);
}
