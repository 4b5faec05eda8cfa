// Duplicating keys and hashes: a duplicate carries every field of its
// original, has buffers of its own, and changes to either leave the other
// alone; what each object has of its own (its lock, an unfinished run) is
// not carried.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "csp/csp_core.h"
#include "csp/gost_ec.h"
#include "engine.h"

namespace {

// Consecutive bytes differ, so a partial or shifted copy fails the later memcmp; from 1 the buffer
// begins 1, 2, 3. The cast wraps the count at 256, which keeps buffers longer than that valid.
void fill(void* p, size_t n, uint8_t from) {
    auto* b = static_cast<uint8_t*>(p);
    for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(from + i);
}

}  // namespace

using namespace csp;

// The byte fields hold different values (d 0x11, q 0x22, material 0x33, peer 0x44), so a copy into
// the wrong field shows as well as a missing one.
TEST(Duplicate, AKeyCarriesEveryFieldWithBuffersOfItsOwn) {
    auto k = std::make_shared<KeyObject>();
    k->kind = KeyKind::Agreement;
    k->context = std::make_shared<Context>();
    k->alg = CALG_G28147;
    k->exportable = true;
    k->signOid = "1.2.643.2.2.35.1";
    k->hashOid = "1.2.643.2.2.30.1";
    k->curve = gost_curve_by_oid("1.2.643.2.2.35.1");
    // Without this check two null curves would compare equal below and prove nothing.
    ASSERT_NE(k->curve, nullptr);
    k->d = Bytes(32, 0x11);
    k->q = Bytes(64, 0x22);
    k->container = std::make_shared<Container>();
    k->spec = 2;
    k->material = Bytes(32, 0x33);
    k->mode = CRYPT_MODE_CBC;
    k->padding = PKCS5_PADDING;
    k->mixMode = CRYPT_SIMPLEMIX_MODE;
    fill(k->iv, sizeof k->iv, 1);
    k->ivStale = true;
    k->cipherOid = "1.2.643.2.2.31.2";
    k->vkoHash = 7;
    k->peer = Bytes(64, 0x44);
    k->own = std::make_shared<KeyObject>();
    // Only a non-null pointer matters here: the cipher is never set up with a key or used. The
    // flag beside it is true so that a duplicate which copied it would be caught.
    k->running = std::make_unique<gost89_cipher_t>();
    k->runningEncrypts = true;
    const HCRYPTKEY handle = addKey(k);

    HCRYPTKEY copy = 0;
    ASSERT_EQ(csp_duplicate_key(handle, 0, &copy), 0u);
    auto c = findKey(copy);
    ASSERT_NE(c, nullptr);
    // Compares the objects' addresses. A second handle to the same object would pass every field
    // check that follows.
    ASSERT_NE(c, k);
    EXPECT_EQ(c->kind, KeyKind::Agreement);
    // Pointer equality: both keys refer to one context, and further down to one container, rather
    // than to clones.
    EXPECT_EQ(c->context, k->context);
    EXPECT_EQ(c->alg, ALG_ID(CALG_G28147));
    EXPECT_TRUE(c->exportable);
    EXPECT_EQ(c->signOid, "1.2.643.2.2.35.1");
    EXPECT_EQ(c->hashOid, "1.2.643.2.2.30.1");
    EXPECT_EQ(c->curve, k->curve);
    EXPECT_EQ(c->d, Bytes(32, 0x11));
    EXPECT_EQ(c->q, Bytes(64, 0x22));
    EXPECT_EQ(c->container, k->container);
    EXPECT_EQ(c->spec, 2);
    EXPECT_EQ(c->material, Bytes(32, 0x33));
    EXPECT_EQ(c->mode, DWORD(CRYPT_MODE_CBC));
    EXPECT_EQ(c->padding, DWORD(PKCS5_PADDING));
    EXPECT_EQ(c->mixMode, DWORD(CRYPT_SIMPLEMIX_MODE));
    EXPECT_EQ(0, memcmp(c->iv, k->iv, sizeof c->iv));
    EXPECT_TRUE(c->ivStale);
    EXPECT_EQ(c->cipherOid, "1.2.643.2.2.31.2");
    EXPECT_EQ(c->vkoHash, 7);
    EXPECT_EQ(c->peer, Bytes(64, 0x44));
    EXPECT_EQ(c->own, k->own) << "the agreement's own key is shared";
    EXPECT_EQ(c->running, nullptr) << "an unfinished run stays with its key";
    EXPECT_FALSE(c->runningEncrypts);

    // Buffers of its own: changing either key leaves the other as it was.
    EXPECT_NE(c->material.data(), k->material.data());
    // Changes go both ways: material, d and mode in the original, iv and peer in the duplicate,
    // and each is then read from the other side. For example, k's material starts with 0xcc after
    // the flip while c's must still start with 0x33.
    k->material[0] ^= 0xff;
    k->d[0] ^= 0xff;
    k->mode = CRYPT_MODE_ECB;
    c->iv[0] ^= 0xff;
    c->peer[0] ^= 0xff;
    EXPECT_EQ(c->material, Bytes(32, 0x33));
    EXPECT_EQ(c->d, Bytes(32, 0x11));
    EXPECT_EQ(c->mode, DWORD(CRYPT_MODE_CBC));
    EXPECT_EQ(k->iv[0], 1);
    EXPECT_EQ(k->peer, Bytes(64, 0x44));
    // A lock of its own: the duplicate can be locked while the original is.
    std::lock_guard<std::mutex> held(k->mutex);
    // This thread already holds k's mutex, and trying a std::mutex one already owns is undefined,
    // so the check relies on c and k being different objects, asserted above.
    EXPECT_TRUE(c->mutex.try_lock());
    c->mutex.unlock();
    EXPECT_EQ(csp_destroy_key(copy), 0u);
    // This runs while held still owns k's mutex, so destroying a key must not wait for its lock.
    // The local k keeps the object alive until held has unlocked it at the end of the scope.
    EXPECT_EQ(csp_destroy_key(handle), 0u);
}

// Every field is set whatever the kind, so a duplicate that copied only what an Imit hash uses
// would fail.
TEST(Duplicate, AHashCarriesEveryFieldWithBuffersOfItsOwn) {
    auto h = std::make_shared<HashObject>();
    h->kind = HashKind::Imit;
    h->context = std::make_shared<Context>();
    h->alg = CALG_G28147_IMIT;
    h->hashAlg = 3;
    // The states are raw patterns, compared but never run. Starting values 1 to 6 tell the six
    // buffers apart, so start copied into outerStart would show.
    fill(&h->state, sizeof h->state, 1);
    fill(&h->start, sizeof h->start, 2);
    fill(&h->outerStart, sizeof h->outerStart, 3);
    fill(&h->imit, sizeof h->imit, 4);
    fill(&h->imitStart, sizeof h->imitStart, 5);
    fill(h->startVector, sizeof h->startVector, 6);
    h->key = std::make_shared<KeyObject>();
    h->value = Bytes(4, 0x55);
    h->finished = true;
    const HCRYPTHASH handle = addHash(h);

    HCRYPTHASH copy = 0;
    ASSERT_EQ(csp_duplicate_hash(handle, 0, &copy), 0u);
    auto c = findHash(copy);
    ASSERT_NE(c, nullptr);
    ASSERT_NE(c, h);
    EXPECT_EQ(c->kind, HashKind::Imit);
    EXPECT_EQ(c->context, h->context);
    EXPECT_EQ(c->alg, ALG_ID(CALG_G28147_IMIT));
    EXPECT_EQ(c->hashAlg, 3);
    EXPECT_EQ(0, memcmp(&c->state, &h->state, sizeof c->state));
    EXPECT_EQ(0, memcmp(&c->start, &h->start, sizeof c->start));
    EXPECT_EQ(0, memcmp(&c->outerStart, &h->outerStart, sizeof c->outerStart));
    EXPECT_EQ(0, memcmp(&c->imit, &h->imit, sizeof c->imit));
    EXPECT_EQ(0, memcmp(&c->imitStart, &h->imitStart, sizeof c->imitStart));
    EXPECT_EQ(0, memcmp(c->startVector, h->startVector, sizeof c->startVector));
    EXPECT_EQ(c->key, h->key) << "the MAC key is shared";
    EXPECT_EQ(c->value, Bytes(4, 0x55));
    EXPECT_TRUE(c->finished);

    EXPECT_NE(c->value.data(), h->value.data());
    h->value[0] ^= 0xff;
    // The states were equal a moment ago, so the later memcmp must now find a difference; if it
    // found none, both hashes would be using one state.
    h->state.opaque[0] ^= 1;
    c->startVector[0] ^= 0xff;
    c->finished = false;
    EXPECT_EQ(c->value, Bytes(4, 0x55));
    EXPECT_NE(0, memcmp(&c->state, &h->state, sizeof c->state));
    EXPECT_EQ(h->startVector[0], 6);
    EXPECT_TRUE(h->finished);
    std::lock_guard<std::mutex> held(h->mutex);
    EXPECT_TRUE(c->mutex.try_lock());
    c->mutex.unlock();
    EXPECT_EQ(csp_destroy_hash(copy), 0u);
    EXPECT_EQ(csp_destroy_hash(handle), 0u);
}
