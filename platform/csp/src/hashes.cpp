// Hash objects: digests, HMAC (RFC 2104 with the GOST digests' block sizes,
// RFC 4357 and RFC 7836), the GOST 28147-89 imitation, and the signatures
// made and checked over a hash value.
#include <string.h>

#include <algorithm>

#include "csp/csp_core.h"
#include "engine.h"

namespace csp {

namespace {

// HMAC needs the key padded to exactly one block of the digest, so these sizes must match the ones
// gost_hash_update works with. A pad of one whole block is compressed at once, and the saved start
// states then carry it in compressed form.
unsigned blockOf(int hashAlg) { return hashAlg == GOST_HASH_94 ? 32 : 64; }

}  // namespace

// After HMAC setup, start and outerStart have absorbed the padded key, and imitStart is built
// directly from key material. All the states are therefore overwritten before the memory is
// released.
HashObject::~HashObject() {
    gost89_wipe(&state, sizeof state);
    gost89_wipe(&start, sizeof start);
    gost89_wipe(&imit, sizeof imit);
    gost89_wipe(&imitStart, sizeof imitStart);
    gost89_wipe(&outerStart, sizeof outerStart);
}

std::shared_ptr<HashObject> HashObject::duplicate() const {
    auto c = std::make_shared<HashObject>();
    // Only the HashFields part is assigned. The mutex cannot be copied, so the duplicate keeps the
    // one that make_shared gave it.
    static_cast<HashFields&>(*c) = *this;
    return c;
}

// Gives 4 bytes for an imitation and otherwise 32 or 64 by digest; an HMAC is as long as its
// digest. finish() relies on this never exceeding its 64-byte buffer.
unsigned HashObject::size() const { return kind == HashKind::Imit ? 4 : gost_hash_size(hashAlg); }

void HashObject::absorb(const uint8_t* data, size_t length) {
    if (kind == HashKind::Imit) {
        gost89_imit_update(&imit, data, length);
    } else {
        gost_hash_update(&state, data, length);
    }
}

// The first call computes the value and later calls return the stored one. The flag is essential:
// gost_hash_final zeroes the state, so a second run would write nothing into out. Callers hold the
// object's mutex.
const Bytes& HashObject::finish() {
    if (finished) return value;
    uint8_t out[64];
    switch (kind) {
        case HashKind::Digest: gost_hash_final(&state, out); break;
        case HashKind::Imit: gost89_imit_final(&imit, out, 4); break;
        case HashKind::Hmac: {
            // H((K ^ opad) || H((K ^ ipad) || m)), the outer key block absorbed once at creation.
            uint8_t inner[64];
            gost_hash_final(&state, inner);
            // Works on a copy because gost_hash_final clears its context. outerStart has to
            // survive so that the same HMAC can be restarted for another message without the key.
            gost_hash_t outer = outerStart;
            gost_hash_update(&outer, inner, gost_hash_size(hashAlg));
            gost_hash_final(&outer, out);
            gost89_wipe(&outer, sizeof outer);
            gost89_wipe(inner, sizeof inner);
            break;
        }
    }
    value.assign(out, out + size());
    gost89_wipe(out, sizeof out);
    finished = true;
    return value;
}

// Goes back to the states prepared at creation, which is also how a new object gets its first
// working state. Both pairs are copied whatever the kind, and absorb() and finish() touch only the
// one that applies. outerStart needs no reset because finish() never modifies it.
void HashObject::restart() {
    state = start;
    imit = imitStart;
    wipe(value);
    finished = false;
}

}  // namespace csp

using namespace csp;

// Each case prepares start states rather than working ones, and the restart() at the end copies
// them into use. The handle is added only after everything has succeeded, so a failed call leaves
// nothing in the handle table.
extern "C" DWORD csp_create_hash(HCRYPTPROV prov, ALG_ID algid, HCRYPTKEY key, DWORD flags, HCRYPTHASH* hash) {
    if (DWORD rc = injectedFault("CryptCreateHash", algid)) return rc;
    auto ctx = findContext(prov);
    if (ctx == nullptr) return ERROR_INVALID_HANDLE;
    if (hash == nullptr) return ERROR_INVALID_PARAMETER;
    if (flags != 0) return NTE_BAD_FLAGS;
    auto h = std::make_shared<HashObject>();
    // csp_sign_hash later takes the container from this context, so the hash signs with the
    // provider it was created under.
    h->context = ctx;
    h->alg = algid;
    std::shared_ptr<KeyObject> k;
    if (key != 0) {
        k = findKey(key);
        if (k == nullptr) return ERROR_INVALID_HANDLE;
    }
    switch (algid) {
        case CALG_GR3411:
        case CALG_GR3411_2012_256:
        case CALG_GR3411_2012_512:
            if (k != nullptr) return NTE_BAD_KEY;
            h->kind = HashKind::Digest;
            h->hashAlg = hashOfAlg(algid);
            gost_hash_init(&h->start, h->hashAlg);
            break;
        case CALG_GR3411_HMAC:
        case CALG_GR3411_2012_256_HMAC:
        case CALG_GR3411_2012_512_HMAC: {
            if (k == nullptr) return NTE_NO_KEY;
            std::lock_guard<std::mutex> guard(k->mutex);
            if (k->kind == KeyKind::Asymmetric) return NTE_BAD_KEY;
            // An agreement key has no material until it is resolved, so this must come before
            // material is read, and under the key's lock.
            if (DWORD rc = k->resolve()) return rc;
            h->kind = HashKind::Hmac;
            h->hashAlg = hashOfAlg(algid);
            const unsigned block = blockOf(h->hashAlg);
            // Brings a private copy of the key to exactly one block. With 64-byte blocks a 32-byte
            // key gets 32 zero bytes appended. With 32-byte blocks it is used as it stands, while
            // a 64-byte key would first be hashed down to 32.
            Bytes key = k->material;
            if (key.size() > block) {
                uint8_t digest[64];
                gost_hash_digest(h->hashAlg, key.data(), key.size(), digest);
                key.assign(digest, digest + gost_hash_size(h->hashAlg));
                gost89_wipe(digest, sizeof digest);
            }
            key.resize(block, 0);
            Bytes pad(key);
            for (uint8_t& b : pad) b ^= 0x36;
            gost_hash_init(&h->start, h->hashAlg);
            gost_hash_update(&h->start, pad.data(), pad.size());
            // Starts again from key, not from the pad already XORed with 0x36. A key byte 0x01
            // gives 0x37 in the inner pad and 0x5d in the outer one.
            for (size_t i = 0; i < pad.size(); ++i) pad[i] = uint8_t(key[i] ^ 0x5c);
            gost_hash_init(&h->outerStart, h->hashAlg);
            gost_hash_update(&h->outerStart, pad.data(), pad.size());
            wipe(pad);
            wipe(key);
            break;
        }
        case CALG_G28147_IMIT: {
            if (k == nullptr) return NTE_NO_KEY;
            std::lock_guard<std::mutex> guard(k->mutex);
            if (k->kind == KeyKind::Asymmetric) return NTE_BAD_KEY;
            if (DWORD rc = k->resolve()) return rc;
            h->kind = HashKind::Imit;
            // The imitation keeps its key because setting HP_HASHSTARTVECT rebuilds the start
            // state from it. HMAC needs no such link, as its two start states already contain the
            // key.
            h->key = k;
            gost89_imit_init(&h->imitStart, k->material.data(), k->sbox(), k->mixMode == CRYPT_PROMIX_MODE, nullptr);
            break;
        }
        default: return NTE_BAD_ALGID;
    }
    h->restart();
    *hash = addHash(h);
    return 0;
}

extern "C" DWORD csp_duplicate_hash(HCRYPTHASH hash, DWORD flags, HCRYPTHASH* copy) {
    if (DWORD rc = injectedFault("CryptDuplicateHash", 0)) return rc;
    auto h = findHash(hash);
    if (h == nullptr) return ERROR_INVALID_HANDLE;
    if (copy == nullptr || flags != 0) return ERROR_INVALID_PARAMETER;
    // Holding the lock keeps another thread's csp_hash_data from changing the state halfway
    // through the copy.
    std::lock_guard<std::mutex> guard(h->mutex);
    auto c = h->duplicate();
    *copy = addHash(c);
    return 0;
}

extern "C" DWORD csp_destroy_hash(HCRYPTHASH hash) {
    if (DWORD rc = injectedFault("CryptDestroyHash", 0)) return rc;
    return removeHash(hash) ? 0 : ERROR_INVALID_HANDLE;
}

extern "C" DWORD csp_hash_data(HCRYPTHASH hash, const BYTE* data, DWORD length, DWORD flags) {
    if (DWORD rc = injectedFault("CryptHashData", 0)) return rc;
    auto h = findHash(hash);
    if (h == nullptr) return ERROR_INVALID_HANDLE;
    if (flags != 0) return NTE_BAD_FLAGS;
    // A null pointer is accepted together with a zero length, so hashing an empty message is not
    // an error.
    if (data == nullptr && length > 0) return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> guard(h->mutex);
    // Once the value has been read, signed, verified or set, more data is refused until
    // HP_HASH_RESTART.
    if (h->finished) return NTE_BAD_HASH_STATE;
    h->absorb(data, length);
    return 0;
}

extern "C" DWORD csp_hash_session_key(HCRYPTHASH hash, HCRYPTKEY key, DWORD flags) {
    if (DWORD rc = injectedFault("CryptHashSessionKey", 0)) return rc;
    auto h = findHash(hash);
    auto k = findKey(key);
    if (h == nullptr || k == nullptr) return ERROR_INVALID_HANDLE;
    if (flags & ~CRYPT_LITTLE_ENDIAN) return NTE_BAD_FLAGS;
    // The key is copied out under its own lock, which is released before the hash's lock is taken.
    // The copy also lets the bytes be reversed without altering the key itself: 01 02 03 is hashed
    // as 03 02 01.
    Bytes material;
    {
        std::lock_guard<std::mutex> guard(k->mutex);
        if (k->kind == KeyKind::Asymmetric) return NTE_BAD_KEY;
        if (DWORD rc = k->resolve()) return rc;
        material = k->material;
    }
    // Without CRYPT_LITTLE_ENDIAN the key is hashed in reversed byte order.
    if ((flags & CRYPT_LITTLE_ENDIAN) == 0) std::reverse(material.begin(), material.end());
    std::lock_guard<std::mutex> guard(h->mutex);
    if (h->finished) {
        wipe(material);
        return NTE_BAD_HASH_STATE;
    }
    h->absorb(material.data(), material.size());
    wipe(material);
    return 0;
}

extern "C" DWORD csp_get_hash_param(HCRYPTHASH hash, DWORD param, BYTE* data, DWORD* length, DWORD flags) {
    if (DWORD rc = injectedFault("CryptGetHashParam", param)) return rc;
    auto h = findHash(hash);
    if (h == nullptr) return ERROR_INVALID_HANDLE;
    if (flags != 0) return NTE_BAD_FLAGS;
    std::lock_guard<std::mutex> guard(h->mutex);
    DWORD word = 0;
    switch (param) {
        case HP_ALGID: return putBytes(&h->alg, sizeof h->alg, data, length);
        case HP_HASHSIZE: word = h->size(); return putBytes(&word, sizeof word, data, length);
        case HP_HASHVAL: {
            // A size query answers from size() alone and does not finish the hash, so the caller
            // can still add data afterwards.
            if (data == nullptr) return putBytes(nullptr, h->size(), nullptr, length);
            if (length == nullptr) return ERROR_INVALID_PARAMETER;
            // Checked before finish(), so a buffer that is too small leaves the hash open and the
            // call can be repeated.
            if (*length < h->size()) {
                *length = h->size();
                return ERROR_MORE_DATA;
            }
            // Reading the value closes the hash to further data; reading it again returns the same
            // bytes.
            const Bytes& v = h->finish();
            return putBytes(v.data(), v.size(), data, length);
        }
        case HP_HASHSTARTVECT:
            if (h->kind != HashKind::Imit) return NTE_BAD_TYPE;
            return putBytes(h->startVector, sizeof h->startVector, data, length);
        default: return NTE_BAD_TYPE;
    }
}

extern "C" DWORD csp_set_hash_param(HCRYPTHASH hash, DWORD param, const BYTE* data, DWORD flags) {
    if (DWORD rc = injectedFault("CryptSetHashParam", param)) return rc;
    auto h = findHash(hash);
    if (h == nullptr) return ERROR_INVALID_HANDLE;
    if (flags != 0) return NTE_BAD_FLAGS;
    // Applies to every parameter, so even HP_HASH_RESTART, which reads nothing from data, needs a
    // non-null pointer.
    if (data == nullptr) return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> guard(h->mutex);
    switch (param) {
        case HP_HASHVAL:
            // The caller's value replaces whatever was hashed: signing a hash computed elsewhere.
            h->value.assign(data, data + h->size());
            // Makes finish() return the value just stored and csp_hash_data refuse more input. No
            // length is passed in, so the caller must supply size() bytes: 4, 32 or 64.
            h->finished = true;
            return 0;
        case HP_HASHSTARTVECT: {
            if (h->kind != HashKind::Imit || h->key == nullptr) return NTE_BAD_TYPE;
            memcpy(h->startVector, data, sizeof h->startVector);
            std::lock_guard<std::mutex> k(h->key->mutex);
            // The material was resolved when the hash was created, so it can be used here directly
            // under the key's lock.
            gost89_imit_init(&h->imitStart, h->key->material.data(), h->key->sbox(),
                             h->key->mixMode == CRYPT_PROMIX_MODE, h->startVector);
            // The new vector takes effect from the start of the message: data hashed before this
            // call is dropped, along with any finished value.
            h->restart();
            return 0;
        }
        case HP_HASH_RESTART: h->restart(); return 0;
        default: return NTE_BAD_TYPE;
    }
}

namespace {

// The key's digest algorithm must be the hash's.
bool hashFitsKey(const HashObject& h, const KeyObject& k) {
    const TypeTraits* t = traitsOfKeyAlg(k.alg);
    // An HMAC or imitation value cannot be signed or verified. The curve test comes here because
    // both callers pass k.curve to gost_curve_size straight afterwards.
    return h.kind == HashKind::Digest && t != nullptr && t->hashAlg == h.alg && k.curve != nullptr;
}

}  // namespace

extern "C" DWORD csp_sign_hash(HCRYPTHASH hash, DWORD spec, DWORD flags, BYTE* signature, DWORD* length) {
    if (DWORD rc = injectedFault("CryptSignHashA", spec)) return rc;
    auto h = findHash(hash);
    if (h == nullptr) return ERROR_INVALID_HANDLE;
    if (length == nullptr || (spec != AT_KEYEXCHANGE && spec != AT_SIGNATURE)) return ERROR_INVALID_PARAMETER;
    if (flags != 0) return NTE_BAD_FLAGS;
    std::shared_ptr<Context> ctx = h->context;
    if (ctx->container == nullptr) return NTE_BAD_KEYSET;
    if (!ctx->container->present()) return SCARD_W_REMOVED_CARD;
    // The container's key of that kind signs.
    auto k = std::make_shared<KeyObject>();
    {
        // The stored key's description is copied into a temporary object that never gets a handle.
        // The container's lock is released before the hash is locked and the private key fetched.
        std::lock_guard<std::mutex> guard(ctx->container->mutex);
        const StoredKey& s = ctx->container->keys[spec];
        if (!s.present) return NTE_NO_KEY;
        k->kind = KeyKind::Asymmetric;
        k->context = ctx;
        k->alg = s.alg;
        k->curve = gost_curve_by_oid(s.signOid.c_str());
        k->container = ctx->container;
        k->spec = int(spec);
    }
    std::lock_guard<std::mutex> guard(h->mutex);
    if (!hashFitsKey(*h, *k)) return NTE_BAD_HASH;
    // A signature is two numbers of the curve's size: 64 bytes on a 32-byte curve, 128 on a
    // 64-byte one.
    const size_t size = 2 * gost_curve_size(k->curve);
    // Size queries and short buffers return before privateOf and finish(), so the private key is
    // not fetched and the hash stays open.
    if (signature == nullptr) return putBytes(nullptr, size, nullptr, length);
    if (*length < size) {
        *length = DWORD(size);
        return ERROR_MORE_DATA;
    }
    Bytes d;
    if (DWORD rc = privateOf(*k, d)) return rc;
    const Bytes& digest = h->finish();
    Bytes sig(size);
    const int rc = gost_ec_sign(k->curve, d.data(), digest.data(), digest.size(), nullptr, sig.data());
    // Wiped before the result is checked, so that the failure path clears the private key too.
    wipe(d);
    if (rc != 0) return NTE_FAIL;
    // The CSP's byte order is the reverse of the standard's s || r.
    std::reverse(sig.begin(), sig.end());
    return putBytes(sig.data(), sig.size(), signature, length);
}

extern "C" DWORD csp_verify_signature(HCRYPTHASH hash, const BYTE* signature, DWORD length, HCRYPTKEY pubKey,
                                      DWORD flags) {
    if (DWORD rc = injectedFault("CryptVerifySignatureA", 0)) return rc;
    auto h = findHash(hash);
    auto k = findKey(pubKey);
    if (h == nullptr || k == nullptr) return ERROR_INVALID_HANDLE;
    if (flags != 0) return NTE_BAD_FLAGS;
    if (signature == nullptr) return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> keyGuard(k->mutex);
    std::lock_guard<std::mutex> guard(h->mutex);
    if (k->kind != KeyKind::Asymmetric) return NTE_BAD_KEY;
    if (!hashFitsKey(*h, *k)) return NTE_BAD_HASH;
    // The length must match exactly. The curve is known to be non-null here only because
    // hashFitsKey has already passed.
    if (length != 2 * gost_curve_size(k->curve)) return NTE_BAD_SIGNATURE;
    Bytes sig(signature, signature + length);
    // Undoes the reversal made by csp_sign_hash, on a copy because the caller's buffer is const.
    std::reverse(sig.begin(), sig.end());
    // Verifying finishes the hash just as signing does, so no data can be added after it without a
    // restart.
    const Bytes& digest = h->finish();
    return gost_ec_verify(k->curve, k->q.data(), digest.data(), digest.size(), sig.data()) == 0 ? 0 : NTE_BAD_SIGNATURE;
}
