// Key objects: generation, derivation, parameters and encryption.
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <string.h>
#include <time.h>

#include "csp/csp_core.h"
#include "engine.h"

namespace csp {

namespace {

// How long a new container key may be used: fifteen months.
const int64_t kKeyLifetime = 457LL * 24 * 3600;

bool isExportAlg(ALG_ID alg) {
    return alg == CALG_G28147 || alg == CALG_SIMPLE_EXPORT || alg == CALG_PRO_EXPORT || alg == CALG_PRO12_EXPORT;
}

std::shared_ptr<KeyObject> symmetricKey(std::shared_ptr<Context> ctx, const uint8_t* material, size_t length,
                                        bool exportable) {
    auto k = std::make_shared<KeyObject>();
    k->kind = KeyKind::Symmetric;
    k->context = std::move(ctx);
    k->alg = CALG_G28147;
    k->material.assign(material, material + length);
    k->exportable = exportable;
    // Every key starts with an IV of its own; no key without one.
    if (RAND_bytes(k->iv, sizeof k->iv) != 1) return nullptr;
    return k;
}

// A container key as a key object; d stays in the container.
std::shared_ptr<KeyObject> containerKey(std::shared_ptr<Context> ctx, int spec) {
    const StoredKey& s = ctx->container->keys[spec];
    auto k = std::make_shared<KeyObject>();
    k->kind = KeyKind::Asymmetric;
    k->alg = s.alg;
    k->signOid = s.signOid;
    k->hashOid = s.hashOid;
    k->curve = gost_curve_by_oid(s.signOid.c_str());
    k->q.assign(s.publicKey.begin(), s.publicKey.end());
    k->exportable = s.exportable;
    k->container = ctx->container;
    k->spec = spec;
    k->context = std::move(ctx);
    return k;
}

DWORD dwordParam(const BYTE* data, DWORD& out) {
    if (data == nullptr) return ERROR_INVALID_PARAMETER;
    memcpy(&out, data, sizeof out);
    return 0;
}

// FILETIME of a time in seconds since 1970.
void toFileTime(int64_t seconds, FILETIME& ft) {
    const uint64_t t = uint64_t(seconds + 11644473600LL) * 10000000ULL;
    ft.dwLowDateTime = DWORD(t);
    ft.dwHighDateTime = DWORD(t >> 32);
}

// The raw public key inside a certificate's SubjectPublicKeyInfo (the
// OCTET STRING that the BIT STRING holds), or empty.
Bytes certificatePublicKey(const Bytes& der) {
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, long(der.size()));
    Bytes out;
    if (cert == nullptr || p != der.data() + der.size()) {
        X509_free(cert);
        return out;
    }
    const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(cert);
    const unsigned char* q = bits != nullptr ? ASN1_STRING_get0_data(bits) : nullptr;
    const int n = bits != nullptr ? ASN1_STRING_length(bits) : 0;
    if (q != nullptr && n >= 2 && q[0] == 0x04) {
        size_t len = q[1], head = 2;
        if (len == 0x81 && n >= 3) {
            len = q[2];
            head = 3;
        }
        if (head + len == size_t(n)) out.assign(q + head, q + head + len);
    }
    X509_free(cert);
    return out;
}

}  // namespace

DWORD storeContainerKey(const std::shared_ptr<Context>& ctx, int spec, ALG_ID alg, const std::string& signOid,
                        const std::string& hashOid, Bytes q, Bytes d, bool exportable, HCRYPTKEY* key) {
    if (DWORD rc = authenticate(*ctx)) return rc;
    Container& c = *ctx->container;
    {
        std::lock_guard<std::mutex> guard(c.mutex);
        StoredKey& s = c.keys[spec];
        wipe(s.privateKey);
        s = StoredKey();
        s.present = true;
        s.alg = alg;
        s.signOid = signOid;
        s.hashOid = hashOid;
        s.publicKey = std::move(q);
        s.privateKey = std::move(d);
        s.exportable = exportable;
        s.notAfter = int64_t(time(nullptr)) + kKeyLifetime;
        if (DWORD rc = c.storePrivate(spec)) {
            // Not kept: the key that could not be sealed leaves memory wiped.
            wipe(s.privateKey);
            s = StoredKey();
            return rc;
        }
    }
    *key = addKey(containerKey(ctx, spec));
    return 0;
}

KeyObject::~KeyObject() {
    wipe(d);
    wipe(material);
    if (running != nullptr) gost89_wipe(running.get(), sizeof *running);
}

std::shared_ptr<KeyObject> KeyObject::duplicate() const {
    auto c = std::make_shared<KeyObject>();
    static_cast<KeyFields&>(*c) = *this;
    return c;
}

const gost89_sbox_t* KeyObject::sbox() const {
    const gost89_sbox_t* s = gost89_sbox(gost89_paramset_by_oid(cipherOid.c_str()));
    return s != nullptr ? s : gost89_sbox(GOST89_PARAMS_CPRO_A);
}

DWORD privateOf(KeyObject& k, Bytes& d) {
    if (k.kind != KeyKind::Asymmetric || k.curve == nullptr) return NTE_BAD_KEY;
    if (k.container == nullptr) {
        if (k.d.empty()) return NTE_BAD_KEY;
        d = k.d;
        return 0;
    }
    if (DWORD rc = authenticate(*k.context)) return rc;
    std::lock_guard<std::mutex> guard(k.container->mutex);
    const StoredKey& s = k.container->keys[k.spec];
    if (!s.present || s.privateKey.empty()) return NTE_NO_KEY;
    d = s.privateKey;
    return 0;
}

DWORD KeyObject::resolve() {
    if (kind != KeyKind::Agreement) return kind == KeyKind::Symmetric ? 0 : NTE_BAD_KEY;
    Bytes dOwn;
    if (own == nullptr) return NTE_BAD_KEY;
    {
        std::lock_guard<std::mutex> guard(own->mutex);
        if (DWORD rc = privateOf(*own, dOwn)) return rc;
    }
    uint8_t out[64];
    const int rc = gost_ec_vko(curve, dOwn.data(), peer.data(), iv, vkoHash, out);
    wipe(dOwn);
    if (rc != 0) return NTE_BAD_PUBLIC_KEY;
    material.assign(out, out + 32);
    gost89_wipe(out, sizeof out);
    kind = KeyKind::Symmetric;
    own.reset();
    memset(iv, 0, sizeof iv);
    return 0;
}

}  // namespace csp

using namespace csp;

extern "C" DWORD csp_get_user_key(HCRYPTPROV prov, DWORD spec, HCRYPTKEY* key) {
    if (DWORD rc = injectedFault("CryptGetUserKey", spec)) return rc;
    auto ctx = findContext(prov);
    if (ctx == nullptr) return ERROR_INVALID_HANDLE;
    if (key == nullptr || (spec != AT_KEYEXCHANGE && spec != AT_SIGNATURE)) return ERROR_INVALID_PARAMETER;
    if (ctx->container == nullptr) return NTE_BAD_KEYSET;
    if (!ctx->container->present()) return SCARD_W_REMOVED_CARD;
    {
        std::lock_guard<std::mutex> guard(ctx->container->mutex);
        if (!ctx->container->keys[spec].present) return NTE_NO_KEY;
    }
    *key = addKey(containerKey(ctx, int(spec)));
    return 0;
}

extern "C" DWORD csp_gen_key(HCRYPTPROV prov, ALG_ID algid, DWORD flags, HCRYPTKEY* key) {
    if (DWORD rc = injectedFault("CryptGenKey", algid)) return rc;
    auto ctx = findContext(prov);
    if (ctx == nullptr) return ERROR_INVALID_HANDLE;
    if (key == nullptr) return ERROR_INVALID_PARAMETER;
    const bool exportable = (flags & CRYPT_EXPORTABLE) != 0;
    if (isExportAlg(algid)) {
        uint8_t material[32];
        if (DWORD rc = randomBytes(material, sizeof material)) return rc;
        auto k = symmetricKey(ctx, material, sizeof material, exportable);
        gost89_wipe(material, sizeof material);
        if (k == nullptr) return NTE_FAIL;
        k->alg = algid;
        *key = addKey(k);
        return 0;
    }
    // A container key by kind or algorithm, or an ephemeral pair.
    const TypeTraits* own = typeTraits(ctx->type);
    const TypeTraits* t = algid == AT_KEYEXCHANGE || algid == AT_SIGNATURE ? own : traitsOfKeyAlg(algid);
    if (t == nullptr) return NTE_BAD_ALGID;
    const bool ephemeral = algid == t->ephemeralAlg;
    const int spec = algid == AT_SIGNATURE || algid == t->signatureAlg ? AT_SIGNATURE : AT_KEYEXCHANGE;
    const ALG_ID alg = ephemeral ? algid : spec == AT_SIGNATURE ? t->signatureAlg : t->exchangeAlg;
    const char* params = spec == AT_SIGNATURE ? t->signatureParams : t->exchangeParams;
    const gost_curve_t* curve = gost_curve_by_oid(params);
    if (curve == nullptr) return NTE_FAIL;
    if (!rngSeeded()) return NTE_FAIL;
    Bytes d(gost_curve_size(curve)), q(2 * d.size());
    if (gost_ec_generate(curve, d.data(), q.data()) != 0) return NTE_FAIL;
    if (ephemeral) {
        auto k = std::make_shared<KeyObject>();
        k->kind = KeyKind::Asymmetric;
        k->context = ctx;
        k->alg = alg;
        k->signOid = params;
        k->hashOid = t->hashOid;
        k->curve = curve;
        k->d = std::move(d);
        k->q = std::move(q);
        k->exportable = exportable;
        *key = addKey(k);
        return 0;
    }
    return storeContainerKey(ctx, spec, alg, params, t->hashOid, std::move(q), std::move(d), exportable, key);
}

extern "C" DWORD csp_derive_key(HCRYPTPROV prov, ALG_ID algid, HCRYPTHASH hash, DWORD flags, HCRYPTKEY* key) {
    if (DWORD rc = injectedFault("CryptDeriveKey", algid)) return rc;
    auto ctx = findContext(prov);
    auto h = findHash(hash);
    if (ctx == nullptr || h == nullptr) return ERROR_INVALID_HANDLE;
    if (key == nullptr) return ERROR_INVALID_PARAMETER;
    if (!isExportAlg(algid)) return NTE_BAD_ALGID;
    std::lock_guard<std::mutex> guard(h->mutex);
    if (h->kind == HashKind::Imit) return NTE_BAD_HASH;
    // The hash value is the key (32 bytes, or 64 from a 512-bit value).
    const Bytes& value = h->finish();
    auto k = symmetricKey(ctx, value.data(), value.size(), (flags & CRYPT_EXPORTABLE) != 0);
    if (k == nullptr) return NTE_FAIL;
    k->alg = algid;
    *key = addKey(k);
    return 0;
}

extern "C" DWORD csp_duplicate_key(HCRYPTKEY key, DWORD flags, HCRYPTKEY* copy) {
    if (DWORD rc = injectedFault("CryptDuplicateKey", 0)) return rc;
    auto k = findKey(key);
    if (k == nullptr) return ERROR_INVALID_HANDLE;
    if (copy == nullptr || flags != 0) return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> guard(k->mutex);
    auto c = k->duplicate();
    *copy = addKey(c);
    return 0;
}

extern "C" DWORD csp_destroy_key(HCRYPTKEY key) {
    if (DWORD rc = injectedFault("CryptDestroyKey", 0)) return rc;
    return removeKey(key) ? 0 : ERROR_INVALID_HANDLE;
}

extern "C" DWORD csp_get_key_param(HCRYPTKEY key, DWORD param, BYTE* data, DWORD* length, DWORD flags) {
    if (DWORD rc = injectedFault("CryptGetKeyParam", param)) return rc;
    auto k = findKey(key);
    if (k == nullptr) return ERROR_INVALID_HANDLE;
    if (flags != 0) return NTE_BAD_FLAGS;
    std::lock_guard<std::mutex> guard(k->mutex);
    const bool asym = k->kind == KeyKind::Asymmetric;
    DWORD word = 0;
    switch (param) {
        case KP_ALGID: return putBytes(&k->alg, sizeof k->alg, data, length);
        case KP_KEYLEN:
            word = asym ? DWORD(8 * gost_curve_size(k->curve)) : 256;
            return putBytes(&word, sizeof word, data, length);
        case KP_IV:
            if (asym) return NTE_BAD_TYPE;
            return putBytes(k->iv, sizeof k->iv, data, length);
        case KP_PADDING:
        case KP_MODE:
        case KP_MIXMODE:
            if (asym) return NTE_BAD_TYPE;
            word = param == KP_PADDING ? k->padding : param == KP_MODE ? k->mode : k->mixMode;
            return putBytes(&word, sizeof word, data, length);
        case KP_OID:
        case KP_CIPHEROID: return putText(k->cipherOid, data, length);
        case KP_HASHOID:
        case KP_SIGNATUREOID:
            if (!asym) return NTE_BAD_TYPE;
            return putText(param == KP_HASHOID ? k->hashOid : k->signOid, data, length);
        case KP_CERTIFICATE:
        case KP_NOTAFTER: {
            if (!asym || k->container == nullptr)
                return param == KP_CERTIFICATE ? SCARD_E_NO_SUCH_CERTIFICATE : NTE_BAD_TYPE;
            if (!k->container->present()) return SCARD_W_REMOVED_CARD;
            std::lock_guard<std::mutex> c(k->container->mutex);
            const StoredKey& s = k->container->keys[k->spec];
            if (param == KP_CERTIFICATE) {
                if (s.certificate.empty()) return SCARD_E_NO_SUCH_CERTIFICATE;
                return putBytes(s.certificate.data(), s.certificate.size(), data, length);
            }
            FILETIME ft;
            toFileTime(s.notAfter, ft);
            return putBytes(&ft, sizeof ft, data, length);
        }
        default: return NTE_BAD_TYPE;
    }
}

extern "C" DWORD csp_set_key_param(HCRYPTKEY key, DWORD param, const BYTE* data, DWORD flags) {
    if (DWORD rc = injectedFault("CryptSetKeyParam", param)) return rc;
    auto k = findKey(key);
    if (k == nullptr) return ERROR_INVALID_HANDLE;
    if (data == nullptr) return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> guard(k->mutex);
    const bool asym = k->kind == KeyKind::Asymmetric;
    if (param == KP_CERTIFICATE) {
        // flags carry the certificate's length when the caller gives one; the
        // DER itself says where it ends.
        (void)flags;
        if (!asym || k->container == nullptr) return NTE_BAD_TYPE;
        size_t len = 0;
        if (data[0] != 0x30) return NTE_BAD_DATA;
        if (data[1] < 0x80) {
            len = 2 + size_t(data[1]);
        } else if (data[1] == 0x81) {
            len = 3 + size_t(data[2]);
        } else if (data[1] == 0x82) {
            len = 4 + (size_t(data[2]) << 8 | data[3]);
        } else if (data[1] == 0x83) {
            len = 5 + (size_t(data[2]) << 16 | size_t(data[3]) << 8 | data[4]);
        } else {
            return NTE_BAD_DATA;
        }
        const Bytes der(data, data + len);
        if (DWORD rc = authenticate(*k->context)) return rc;
        if (certificatePublicKey(der) != k->q) return NTE_BAD_PUBLIC_KEY;
        std::lock_guard<std::mutex> c(k->container->mutex);
        k->container->keys[k->spec].certificate = der;
        return k->container->save();
    }
    if (asym) return NTE_BAD_TYPE;
    DWORD word = 0;
    switch (param) {
        case KP_IV:
            memcpy(k->iv, data, sizeof k->iv);
            k->ivStale = false;
            break;
        case KP_PADDING:
            dwordParam(data, word);
            if (word != PKCS5_PADDING && word != ZERO_PADDING) return NTE_BAD_DATA;
            k->padding = word;
            break;
        case KP_MODE:
            dwordParam(data, word);
            if (word < CRYPT_MODE_CBC || word > CRYPT_MODE_CFB) return NTE_BAD_DATA;
            k->mode = word;
            break;
        case KP_MIXMODE:
            dwordParam(data, word);
            if (word != CRYPT_SIMPLEMIX_MODE && word != CRYPT_PROMIX_MODE) return NTE_BAD_DATA;
            k->mixMode = word;
            break;
        case KP_OID:
        case KP_CIPHEROID: {
            const char* oid = reinterpret_cast<const char*>(data);
            if (gost89_paramset_by_oid(oid) < 0) return NTE_BAD_DATA;
            k->cipherOid = oid;
            break;
        }
        case KP_ALGID:
            dwordParam(data, word);
            if (!isExportAlg(word)) return NTE_BAD_ALGID;
            if (DWORD rc = k->resolve()) return rc;
            k->alg = word;
            break;
        default: return NTE_BAD_TYPE;
    }
    // A changed key starts its next run afresh.
    k->running.reset();
    return 0;
}

// ---- Encryption ----

namespace {

DWORD runCipher(KeyObject& k, HashObject* h, bool final, BYTE* data, DWORD* length, DWORD capacity, bool encrypt) {
    if (length == nullptr) return ERROR_INVALID_PARAMETER;
    if (k.kind == KeyKind::Asymmetric) return NTE_BAD_KEY;
    if (DWORD rc = k.resolve()) return rc;
    const bool block = k.mode == CRYPT_MODE_ECB || k.mode == CRYPT_MODE_CBC;
    size_t n = *length, out = n;
    if (block) {
        if (encrypt && final) {
            if (k.padding == PKCS5_PADDING) {
                out = n + (8 - n % 8);
            } else {
                out = (n + 7) / 8 * 8;
            }
        } else if (n % 8 != 0) {
            return NTE_BAD_DATA;
        }
    }
    if (data == nullptr) {
        *length = DWORD(out);
        return 0;
    }
    if (encrypt && out > capacity) {
        *length = DWORD(out);
        return ERROR_MORE_DATA;
    }
    if (encrypt) {
        if (h != nullptr) h->absorb(data, n);
        if (out > n) memset(data + n, k.padding == PKCS5_PADDING ? int(out - n) : 0, out - n);
    }
    // An IV that could not be renewed after the last run is never used again.
    if (encrypt && k.ivStale && k.running == nullptr) {
        if (RAND_bytes(k.iv, sizeof k.iv) != 1) return NTE_FAIL;
        k.ivStale = false;
    }
    if (k.running == nullptr || k.runningEncrypts != encrypt) {
        k.running.reset(new gost89_cipher_t);
        gost89_cipher_init(k.running.get(), k.material.data(), k.sbox(), int(k.mode), k.mixMode == CRYPT_PROMIX_MODE,
                           k.iv);
        k.runningEncrypts = encrypt;
    }
    const int rc =
        encrypt ? gost89_encrypt(k.running.get(), data, data, out) : gost89_decrypt(k.running.get(), data, data, out);
    if (rc != 0) return NTE_BAD_DATA;
    if (!encrypt && final && block && k.padding == PKCS5_PADDING) {
        const uint8_t pad = out > 0 ? data[out - 1] : 0;
        if (pad == 0 || pad > 8 || pad > out) return NTE_BAD_DATA;
        for (size_t i = out - pad; i < out; ++i) {
            if (data[i] != pad) return NTE_BAD_DATA;
        }
        out -= pad;
    }
    if (!encrypt && h != nullptr) h->absorb(data, out);
    if (final) {
        gost89_wipe(k.running.get(), sizeof *k.running);
        k.running.reset();
        // The next run of an encrypting key has an IV of its own.
        if (encrypt) k.ivStale = RAND_bytes(k.iv, sizeof k.iv) != 1;
    }
    *length = DWORD(out);
    return 0;
}

}  // namespace

namespace {

// Encryption or decryption in place with the key and, when given, the hash
// object that takes the data as it passes; both locked for the call.
DWORD cipherCall(HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags, BYTE* data, DWORD* length, DWORD capacity,
                 bool encrypt) {
    auto k = findKey(key);
    auto h = hash != 0 ? findHash(hash) : nullptr;
    if (k == nullptr || (hash != 0 && h == nullptr)) return ERROR_INVALID_HANDLE;
    if (flags != 0) return NTE_BAD_FLAGS;
    std::lock_guard<std::mutex> guard(k->mutex);
    std::unique_lock<std::mutex> hashGuard;
    if (h != nullptr) hashGuard = std::unique_lock<std::mutex>(h->mutex);
    return runCipher(*k, h.get(), final != 0, data, length, capacity, encrypt);
}

}  // namespace

extern "C" DWORD csp_encrypt(HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags, BYTE* data, DWORD* length,
                             DWORD capacity) {
    if (DWORD rc = injectedFault("CryptEncrypt", 0)) return rc;
    return cipherCall(key, hash, final, flags, data, length, capacity, true);
}

extern "C" DWORD csp_decrypt(HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags, BYTE* data, DWORD* length) {
    if (DWORD rc = injectedFault("CryptDecrypt", 0)) return rc;
    return cipherCall(key, hash, final, flags, data, length, length != nullptr ? *length : 0, false);
}
