// Export and import of keys as blobs: public keys, key agreement, wrapped
// session keys, wrapped private keys and diversified keys.
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <string.h>
#include <time.h>

#include <algorithm>

#include "csp/blobs.h"
#include "csp/csp_core.h"
#include "engine.h"

namespace csp {

namespace {

// The KEK for one UKM: the CryptoPro wraps diversify it first.
void wrappingKey(const KeyObject& kek, const uint8_t ukm[8], uint8_t out[32]) {
    // The choice follows the KEK's own algorithm on import as well as on export. Both sides must
    // therefore set the same one, or they derive different keys and the MAC check in unwrap
    // rejects the blob.
    if (kek.alg == CALG_PRO_EXPORT || kek.alg == CALG_PRO12_EXPORT) {
        gost89_kek_diversify(kek.material.data(), kek.sbox(), ukm, out);
    } else {
        // Takes only the first 32 bytes; kekOf has already refused anything shorter.
        memcpy(out, kek.material.data(), 32);
    }
}

// ECB over whole blocks and the MAC of the plain bytes (RFC 4357 6.1,
// generalised to the 64-byte keys of GOST R 34.10-2012 512).
void wrap(const uint8_t kek[32], const gost89_sbox_t* sbox, const uint8_t ukm[8], const uint8_t* plain, size_t n,
          uint8_t* enc, uint8_t mac[4]) {
    // The MAC is computed over the plain key with the UKM as its start vector, so a changed UKM is
    // noticed on import even when the KEK is not diversified by it.
    gost89_imit_t m;
    gost89_imit_init(&m, kek, sbox, 0, ukm);
    gost89_imit_update(&m, plain, n);
    gost89_imit_final(&m, mac, 4);
    gost89_wipe(&m, sizeof m);
    gost89_cipher_t c;
    // ECB has no chaining or padding, so n must be a multiple of the 8-byte block: a 32-byte key
    // is 4 blocks, a 64-byte key 8. The output is as long as the input.
    gost89_cipher_init(&c, kek, sbox, GOST89_MODE_ECB, 0, nullptr);
    gost89_encrypt(&c, plain, enc, n);
    gost89_wipe(&c, sizeof c);
}

bool unwrap(const uint8_t kek[32], const gost89_sbox_t* sbox, const uint8_t ukm[8], const uint8_t* enc, size_t n,
            const uint8_t mac[4], uint8_t* plain) {
    // Decryption has to come first because the MAC covers the plain bytes. The steps otherwise
    // mirror wrap and must stay in line with it.
    gost89_cipher_t c;
    gost89_cipher_init(&c, kek, sbox, GOST89_MODE_ECB, 0, nullptr);
    gost89_decrypt(&c, enc, plain, n);
    gost89_wipe(&c, sizeof c);
    uint8_t check[4];
    gost89_imit_t m;
    gost89_imit_init(&m, kek, sbox, 0, ukm);
    gost89_imit_update(&m, plain, n);
    gost89_imit_final(&m, check, 4);
    gost89_wipe(&m, sizeof m);
    // CRYPTO_memcmp takes the same time wherever the bytes differ. On a mismatch the decrypted
    // bytes are erased, so the caller's buffer never keeps a rejected key.
    if (CRYPTO_memcmp(check, mac, 4) != 0) {
        gost89_wipe(plain, n);
        return false;
    }
    return true;
}

// The key-encryption key of an import or export: a symmetric key or a
// resolved agreement. Locks it for the caller.
DWORD kekOf(HCRYPTKEY h, std::shared_ptr<KeyObject>& out, std::unique_lock<std::mutex>& guard) {
    if (h == 0) return NTE_NO_KEY;
    out = findKey(h);
    if (out == nullptr) return ERROR_INVALID_HANDLE;
    // The lock is moved into the caller's guard and so outlives this function. It has to last
    // while the caller uses material, sbox() and alg, and it is released when the guard goes out
    // of scope, on error returns too.
    guard = std::unique_lock<std::mutex>(out->mutex);
    if (out->kind == KeyKind::Asymmetric) return NTE_BAD_KEY;
    if (DWORD rc = out->resolve()) return rc;
    // wrappingKey and the diversification read 32 bytes without checking, so this is where the
    // minimum length is enforced.
    return out->material.size() >= 32 ? 0 : NTE_BAD_KEY;
}

DWORD exportPublic(KeyObject& k, BYTE* data, DWORD* length) {
    if (k.kind != KeyKind::Asymmetric) return NTE_BAD_KEY;
    csp_public_blob_t blob{};
    blob.algid = k.alg;
    snprintf(blob.params.sign_oid, sizeof blob.params.sign_oid, "%s", k.signOid.c_str());
    snprintf(blob.params.hash_oid, sizeof blob.params.hash_oid, "%s", k.hashOid.c_str());
    // Points into the key object rather than copying. That holds because csp_export_key keeps the
    // key locked until the blob is built.
    blob.key = k.q.data();
    blob.key_length = k.q.size();
    // The builder is called twice, first without a buffer to learn the size and then to fill one
    // of that size. A size of zero means the blob could not be built.
    Bytes out(csp_public_blob_build(&blob, nullptr, 0));
    if (out.empty()) return NTE_FAIL;
    csp_public_blob_build(&blob, out.data(), out.size());
    return putBytes(out.data(), out.size(), data, length);
}

DWORD exportSimple(KeyObject& k, HCRYPTKEY expKey, BYTE* data, DWORD* length) {
    if (k.kind == KeyKind::Asymmetric) return NTE_BAD_KEY;
    // An agreement can be exported as well, so its material is computed before the length is
    // checked.
    if (DWORD rc = k.resolve()) return rc;
    if (!k.exportable) return NTE_BAD_KEY_STATE;
    if (k.material.size() != 32) return NTE_BAD_KEY;
    csp_simple_blob_t blob{};
    blob.key_algid = CALG_G28147;
    snprintf(blob.cipher_oid, sizeof blob.cipher_oid, "%s", k.cipherOid.c_str());
    const size_t size = csp_simple_blob_build(&blob, 4, nullptr, 0);
    // The size does not depend on the wrapping key, so it can be asked for before expKey is looked
    // at, even with expKey zero.
    if (data == nullptr) return putBytes(nullptr, size, nullptr, length);
    std::shared_ptr<KeyObject> kek;
    std::unique_lock<std::mutex> guard;
    if (expKey == 0) return NTE_NO_KEY;
    // csp_export_key already holds this key's mutex, and kekOf would lock it a second time.
    // std::mutex is not recursive, so a key wrapping itself must be refused first.
    if (findKey(expKey).get() == &k) return NTE_BAD_KEY;
    if (DWORD rc = kekOf(expKey, kek, guard)) return rc;
    blob.wrap_algid = kek->alg;
    // A fresh UKM for each export means that two exports of the same key differ.
    if (RAND_bytes(blob.ukm, sizeof blob.ukm) != 1) return NTE_FAIL;
    uint8_t w[32];
    wrappingKey(*kek, blob.ukm, w);
    wrap(w, kek->sbox(), blob.ukm, k.material.data(), 32, blob.encrypted, blob.mac);
    gost89_wipe(w, sizeof w);
    Bytes out(size);
    csp_simple_blob_build(&blob, 4, out.data(), out.size());
    return putBytes(out.data(), out.size(), data, length);
}

DWORD exportPrivate(KeyObject& k, HCRYPTKEY expKey, BYTE* data, DWORD* length) {
    if (k.kind != KeyKind::Asymmetric) return NTE_BAD_KEY;
    if (!k.exportable) return NTE_BAD_KEY_STATE;
    Bytes d;
    // d holds the plain private key from here on, so each later exit has to wipe it, including the
    // ones for a bad KEK or a failed random generator.
    if (DWORD rc = privateOf(k, d)) return rc;
    std::shared_ptr<KeyObject> kek;
    std::unique_lock<std::mutex> guard;
    if (DWORD rc = kekOf(expKey, kek, guard)) {
        wipe(d);
        return rc;
    }
    csp_private_blob_t blob{};
    blob.algid = k.alg;
    blob.wrap_algid = kek->alg;
    snprintf(blob.params.sign_oid, sizeof blob.params.sign_oid, "%s", k.signOid.c_str());
    snprintf(blob.params.hash_oid, sizeof blob.params.hash_oid, "%s", k.hashOid.c_str());
    if (RAND_bytes(blob.ukm, sizeof blob.ukm) != 1) {
        wipe(d);
        return NTE_FAIL;
    }
    // Encryption keeps the length, so the encrypted key is as long as d. Unlike exportSimple, this
    // function does the whole wrap for a size query too, which therefore needs a valid expKey.
    Bytes enc(d.size());
    uint8_t w[32];
    wrappingKey(*kek, blob.ukm, w);
    wrap(w, kek->sbox(), blob.ukm, d.data(), d.size(), enc.data(), blob.mac);
    gost89_wipe(w, sizeof w);
    wipe(d);
    blob.key = enc.data();
    blob.key_length = enc.size();
    Bytes out(csp_private_blob_build(&blob, nullptr, 0));
    csp_private_blob_build(&blob, out.data(), out.size());
    return putBytes(out.data(), out.size(), data, length);
}

// ---- Import ----

DWORD importPublic(std::shared_ptr<Context> ctx, const BYTE* data, DWORD length, HCRYPTKEY pubKey, DWORD flags,
                   HCRYPTKEY* key) {
    csp_public_blob_t blob;
    if (csp_public_blob_parse(data, length, &blob) != 0) return NTE_BAD_DATA;
    const gost_curve_t* curve = gost_curve_by_oid(blob.params.sign_oid);
    // The length is checked before the point itself is examined: a 32-byte curve needs exactly 64
    // bytes of key, a 64-byte curve 128.
    if (curve == nullptr || blob.key_length != 2 * gost_curve_size(curve)) return NTE_BAD_PUBLIC_KEY;
    // Done for both uses of the blob, so a point that fails the check reaches neither a public key
    // object nor an agreement.
    if (gost_ec_check_public(curve, blob.key) != 0) return NTE_BAD_PUBLIC_KEY;
    if (pubKey == 0) {
        const TypeTraits* t = traitsOfKeyAlg(blob.algid);
        if (t == nullptr) return NTE_BAD_ALGID;
        auto k = std::make_shared<KeyObject>();
        k->kind = KeyKind::Asymmetric;
        k->context = ctx;
        k->alg = blob.algid;
        k->signOid = blob.params.sign_oid;
        k->hashOid = blob.params.hash_oid;
        k->curve = curve;
        k->q.assign(blob.key, blob.key + blob.key_length);
        *key = addKey(k);
        return 0;
    }
    // With an own key: the agreement, computed when the key is first used so
    // that the caller can set the UKM (KP_IV) before.
    auto own = findKey(pubKey);
    if (own == nullptr) return ERROR_INVALID_HANDLE;
    std::lock_guard<std::mutex> guard(own->mutex);
    // An agreement needs the private half, held either in the object itself or in a container. A
    // key imported from a public blob has neither and is refused.
    if (own->kind != KeyKind::Asymmetric || (own->d.empty() && own->container == nullptr)) return NTE_BAD_KEY;
    // Both sides must work on the same curve. The comparison is of pointers, so it relies on
    // gost_curve_by_oid giving one object per curve.
    if (own->curve != curve) return NTE_BAD_PUBLIC_KEY;
    const TypeTraits* t = traitsOfKeyAlg(own->alg);
    if (t == nullptr) return NTE_BAD_KEY;
    auto k = std::make_shared<KeyObject>();
    // No material is set here: resolve() computes it later from peer and own. The result is used
    // as a GOST 28147-89 key, hence the algorithm below, while the agreement's hash comes from the
    // own key's type and not from the blob.
    k->kind = KeyKind::Agreement;
    k->context = ctx;
    k->alg = CALG_G28147;
    k->exportable = (flags & CRYPT_EXPORTABLE) != 0;
    k->curve = curve;
    k->vkoHash = t->vkoHash;
    k->peer.assign(blob.key, blob.key + blob.key_length);
    k->own = own;
    *key = addKey(k);
    return 0;
}

DWORD importSimple(std::shared_ptr<Context> ctx, const BYTE* data, DWORD length, HCRYPTKEY pubKey, DWORD flags,
                   HCRYPTKEY* key) {
    csp_simple_blob_t blob;
    // The cipher OID must name a known parameter set; a negative index means that it does not.
    // Checking it now keeps an unusable OID out of the new key.
    if (csp_simple_blob_parse(data, length, &blob) != 0 || blob.key_algid != CALG_G28147 ||
        gost89_paramset_by_oid(blob.cipher_oid) < 0)
        return NTE_BAD_DATA;
    std::shared_ptr<KeyObject> kek;
    std::unique_lock<std::mutex> guard;
    if (DWORD rc = kekOf(pubKey, kek, guard)) return rc;
    uint8_t w[32], cek[32];
    wrappingKey(*kek, blob.ukm, w);
    // A wrong KEK shows up here as a MAC mismatch and is reported as NTE_BAD_DATA, the same as a
    // malformed blob.
    const bool ok = unwrap(w, kek->sbox(), blob.ukm, blob.encrypted, 32, blob.mac, cek);
    gost89_wipe(w, sizeof w);
    if (!ok) return NTE_BAD_DATA;
    auto k = std::make_shared<KeyObject>();
    k->kind = KeyKind::Symmetric;
    k->context = ctx;
    k->alg = CALG_G28147;
    k->material.assign(cek, cek + 32);
    gost89_wipe(cek, sizeof cek);
    k->exportable = (flags & CRYPT_EXPORTABLE) != 0;
    k->cipherOid = blob.cipher_oid;
    // The new key starts with a random IV, so to decrypt existing data the caller has to set the
    // sender's IV first.
    if (RAND_bytes(k->iv, sizeof k->iv) != 1) return NTE_FAIL;
    *key = addKey(k);
    return 0;
}

// A private key into the context's container, as its exchange key.
DWORD storeImported(std::shared_ptr<Context> ctx, ALG_ID alg, const std::string& signOid, const std::string& hashOid,
                    Bytes& d, DWORD flags, HCRYPTKEY* key) {
    const gost_curve_t* curve = gost_curve_by_oid(signOid.c_str());
    if (curve == nullptr || d.size() != gost_curve_size(curve)) return NTE_BAD_DATA;
    Bytes q(2 * d.size());
    // The public key is computed from d instead of being taken from the import, so the stored pair
    // always matches. This also rejects a d that the curve code does not accept.
    if (gost_ec_public_key(curve, d.data(), q.data()) != 0) return NTE_BAD_DATA;
    // The slot follows the class of the algorithm: a signature algorithm goes to AT_SIGNATURE and
    // anything else to AT_KEYEXCHANGE.
    const int spec = (alg & ALG_CLASS_MASK) == ALG_CLASS_SIGNATURE ? AT_SIGNATURE : AT_KEYEXCHANGE;
    return storeContainerKey(ctx, spec, alg, signOid, hashOid, std::move(q), std::move(d),
                             (flags & CRYPT_EXPORTABLE) != 0, key);
}

DWORD importPrivate(std::shared_ptr<Context> ctx, const BYTE* data, DWORD length, HCRYPTKEY pubKey, DWORD flags,
                    HCRYPTKEY* key) {
    if (ctx->container == nullptr) return NTE_BAD_KEYSET;
    csp_private_blob_t blob;
    if (csp_private_blob_parse(data, length, &blob) != 0 || traitsOfKeyAlg(blob.algid) == nullptr) return NTE_BAD_DATA;
    Bytes d(blob.key_length);
    // A zero wrapping algorithm marks a key stored unencrypted. Passing a KEK with such a blob is
    // a contradiction and is refused.
    if (blob.wrap_algid == 0) {
        if (pubKey != 0) return NTE_BAD_DATA;
        memcpy(d.data(), blob.key, d.size());
    } else {
        std::shared_ptr<KeyObject> kek;
        std::unique_lock<std::mutex> guard;
        if (DWORD rc = kekOf(pubKey, kek, guard)) return rc;
        uint8_t w[32];
        wrappingKey(*kek, blob.ukm, w);
        const bool ok = unwrap(w, kek->sbox(), blob.ukm, blob.key, d.size(), blob.mac, d.data());
        gost89_wipe(w, sizeof w);
        if (!ok) return NTE_BAD_DATA;
    }
    const DWORD rc = storeImported(ctx, blob.algid, blob.params.sign_oid, blob.params.hash_oid, d, flags, key);
    // storeImported may return before it has moved d away, and d then still holds the private key.
    wipe(d);
    return rc;
}

// A bare DER private key, as the PKCS#8 of a standard GOST PKCS#12 file holds
// it once decrypted: OCTET STRING of d (little-endian) or INTEGER (big-endian).
// It carries no parameters: the provider type's exchange parameters apply.
DWORD importBare(std::shared_ptr<Context> ctx, const BYTE* data, DWORD length, DWORD flags, HCRYPTKEY* key) {
    if (ctx->container == nullptr) return NTE_BAD_KEYSET;
    // Accepts only the short DER form, with a single length byte below 0x80, and the value must
    // fill the input exactly: 04 20 and 32 bytes make 34. Testing length first keeps data[1]
    // within the buffer.
    if (length < 2 || data[1] >= 0x80 || size_t(data[1]) + 2 != length) return NTE_BAD_DATA;
    const uint8_t* v = data + 2;
    size_t n = data[1];
    Bytes d;
    if (data[0] == 0x04) {
        d.assign(v, v + n);
    } else if (data[0] == 0x02) {
        // DER puts a zero byte before a positive INTEGER whose top bit is set, so a 32-byte key
        // can arrive as 33 bytes. Leading zeros are dropped so that the size check below counts
        // only significant bytes.
        while (n > 0 && *v == 0) {
            ++v;
            --n;
        }
        d.assign(v, v + n);
        std::reverse(d.begin(), d.end());
    } else {
        return NTE_BAD_TYPE;
    }
    const TypeTraits* t = typeTraits(ctx->type);
    const gost_curve_t* curve = gost_curve_by_oid(t->exchangeParams);
    if (d.size() > gost_curve_size(curve)) {
        wipe(d);
        return NTE_BAD_DATA;
    }
    // d is little-endian by now, so zeros added at the end are the high bytes and leave the number
    // unchanged. An INTEGER of 31 significant bytes gets one such zero on a 32-byte curve.
    d.resize(gost_curve_size(curve), 0);
    const DWORD rc = storeImported(ctx, t->exchangeAlg, t->exchangeParams, t->hashOid, d, flags, key);
    wipe(d);
    return rc;
}

DWORD importDivers(std::shared_ptr<Context> ctx, const BYTE* data, DWORD length, HCRYPTKEY pubKey, HCRYPTKEY* key) {
    csp_divers_blob_t blob;
    if (csp_divers_blob_parse(data, length, &blob) != 0 || blob.key_algid != CALG_G28147 ||
        blob.divers_algid != CALG_PRO_DIVERS)
        return NTE_BAD_DATA;
    std::shared_ptr<KeyObject> parent;
    std::unique_lock<std::mutex> guard;
    if (DWORD rc = kekOf(pubKey, parent, guard)) return rc;
    // The diversification data as the UKM: its first eight bytes, zero-filled.
    uint8_t ukm[8] = {0}, out[32];
    // Five bytes of data leave the last three UKM bytes zero; anything beyond the eighth byte is
    // ignored.
    memcpy(ukm, blob.data, std::min<size_t>(8, blob.data_length));
    gost89_kek_diversify(parent->material.data(), parent->sbox(), ukm, out);
    auto k = std::make_shared<KeyObject>();
    k->kind = KeyKind::Symmetric;
    k->context = ctx;
    k->alg = CALG_G28147;
    k->material.assign(out, out + 32);
    gost89_wipe(out, sizeof out);
    // The derived key takes its parameter set, mode and mixing from the parent, whose lock is
    // still held through guard.
    k->cipherOid = parent->cipherOid;
    k->mode = parent->mode;
    k->mixMode = parent->mixMode;
    if (RAND_bytes(k->iv, sizeof k->iv) != 1) return NTE_FAIL;
    *key = addKey(k);
    return 0;
}

}  // namespace

}  // namespace csp

using namespace csp;

extern "C" DWORD csp_export_key(HCRYPTKEY key, HCRYPTKEY expKey, DWORD blobType, DWORD flags, BYTE* data,
                                DWORD* length) {
    if (DWORD rc = injectedFault("CryptExportKey", blobType)) return rc;
    auto k = findKey(key);
    if (k == nullptr) return ERROR_INVALID_HANDLE;
    if (length == nullptr) return ERROR_INVALID_PARAMETER;
    if (flags != 0) return NTE_BAD_FLAGS;
    // Held until the export is complete. The helpers below read the key without locking it
    // themselves.
    std::lock_guard<std::mutex> guard(k->mutex);
    switch (blobType) {
        case PUBLICKEYBLOB: return expKey != 0 ? NTE_BAD_KEY : exportPublic(*k, data, length);
        case SIMPLEBLOB: return exportSimple(*k, expKey, data, length);
        case PRIVATEKEYBLOB: return exportPrivate(*k, expKey, data, length);
        default: return NTE_BAD_TYPE;
    }
}

extern "C" DWORD csp_import_key(HCRYPTPROV prov, const BYTE* data, DWORD length, HCRYPTKEY pubKey, DWORD flags,
                                HCRYPTKEY* key) {
    // Runs before the arguments are checked, so the first byte is read only when there is one.
    if (DWORD rc = injectedFault("CryptImportKey", length > 0 && data != nullptr ? data[0] : 0)) return rc;
    auto ctx = findContext(prov);
    if (ctx == nullptr) return ERROR_INVALID_HANDLE;
    if (data == nullptr || length == 0 || key == nullptr) return ERROR_INVALID_PARAMETER;
    if (flags & ~(CRYPT_EXPORTABLE | CRYPT_PUBLICCOMPRESS)) return NTE_BAD_FLAGS;
    // The first byte is either a blob type or a DER tag. The tags 0x04 and 0x02 mark a bare
    // private key, which has no blob header and is imported without regard to pubKey.
    switch (data[0]) {
        case PUBLICKEYBLOB: return importPublic(ctx, data, length, pubKey, flags, key);
        case SIMPLEBLOB: return importSimple(ctx, data, length, pubKey, flags, key);
        case PRIVATEKEYBLOB: return importPrivate(ctx, data, length, pubKey, flags, key);
        case DIVERSKEYBLOB: return importDivers(ctx, data, length, pubKey, key);
        case 0x04:
        case 0x02: return importBare(ctx, data, length, flags, key);
        default: return NTE_BAD_TYPE;
    }
}
