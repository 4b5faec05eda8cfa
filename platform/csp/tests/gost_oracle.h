// Debian's GOST engine for OpenSSL as an independent oracle for the CSP
// stand-in's results: ciphers, digests, the MAC, signatures and VKO. Used by
// the tests only; the product never loads the engine.
#pragma once

#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/objects.h>

#include <string>

#include "hexcodec.h"

namespace csptest {

using Bytes = std::string;

// Produces reference results by running OpenSSL calls against one engine handle shared by the
// whole process. Binary values travel as std::string, and Hex and ToHex convert them at the edges.
// The first call of Instance loads the engine and Ready tells whether that worked; the macro at
// the end turns a missing engine into a skipped test, so it belongs before the first operation.
// Operations that make a context free it on success and failure alike, and report failure as an
// empty string, false or null.
inline const unsigned char* U(const Bytes& b) { return reinterpret_cast<const unsigned char*>(b.data()); }

// Published vectors are written with blanks between groups of digits.
inline Bytes Hex(const char* text) {
    // Whatever is not a hex digit is dropped before decoding, line breaks included: "01 23 45"
    // becomes "012345" and then three bytes.
    std::string digits;
    for (const char* p = text; *p != '\0'; ++p) {
        if (hexcodec::digitValue(*p) >= 0) digits.push_back(*p);
    }
    Bytes out;
    hexcodec::decode(digits, out);
    return out;
}

inline std::string ToHex(const Bytes& b) { return hexcodec::encode(b, hexcodec::Case::Lower); }

inline Bytes Reversed(Bytes b) { return Bytes(b.rbegin(), b.rend()); }

class GostOracle {
public:
    static GostOracle& Instance() {
        static GostOracle o;
        return o;
    }
    bool Ready() const { return engine_ != nullptr; }

    // The engine's GOST 28147-89 ciphers ("gost89" CFB, "gost89-cnt", "gost89-cbc")
    // under a parameter-set name such as "id-Gost28147-89-CryptoPro-A-ParamSet".
    Bytes Cipher(const char* name, const char* paramset, const Bytes& key, const Bytes& iv, const Bytes& data,
                 bool encrypt) {
        // The parameter set is a setting of the engine, not of this context, so it outlasts the
        // call. Each call therefore sets its own before the cipher is initialised.
        ENGINE_ctrl_cmd_string(engine_, "CRYPT_PARAMS", paramset, 0);
        const EVP_CIPHER* cipher = EVP_get_cipherbyname(name);
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        // The 16 spare bytes leave room for a final block and keep &out[0] usable when data is
        // empty.
        Bytes out(data.size() + 16, '\0');
        int n1 = 0, n2 = 0;
        // The steps stop at the first failure. With padding off the output is as long as the
        // input, so CBC data has to be whole blocks or the final step fails.
        bool ok = cipher != nullptr && EVP_CipherInit_ex(ctx, cipher, engine_, U(key), U(iv), encrypt ? 1 : 0) &&
                  EVP_CIPHER_CTX_set_padding(ctx, 0) &&
                  EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(&out[0]), &n1, U(data), int(data.size())) &&
                  EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char*>(&out[0]) + n1, &n2);
        EVP_CIPHER_CTX_free(ctx);
        // A failure gives an empty result, which looks the same as the result for empty data.
        out.resize(ok ? size_t(n1 + n2) : 0);
        return out;
    }

    // "md_gost94", "md_gost12_256", "md_gost12_512".
    Bytes Digest(const char* name, const Bytes& data) {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        const EVP_MD* md = EVP_get_digestbyname(name);
        if (md == nullptr || !EVP_Digest(data.data(), data.size(), out, &n, md, engine_)) return {};
        return Bytes(reinterpret_cast<char*>(out), n);
    }

    // The GOST 28147-89 MAC (4 bytes): "gost-mac" (parameter set A) or
    // "gost-mac-12" (set Z), both with key meshing.
    Bytes Mac(const char* name, const Bytes& key, const Bytes& data) {
        // The same name is used twice: its NID selects the kind of MAC key here, and below it
        // finds the digest that computes the MAC.
        EVP_PKEY* pkey = EVP_PKEY_new_mac_key(OBJ_sn2nid(name), engine_, U(key), int(key.size()));
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        unsigned char out[8];
        // n goes in as the capacity of out and comes back as the number of bytes written, here 8
        // and then 4.
        size_t n = sizeof out;
        bool ok = pkey != nullptr && EVP_DigestSignInit(ctx, nullptr, EVP_get_digestbyname(name), engine_, pkey) &&
                  EVP_DigestSignUpdate(ctx, data.data(), data.size()) && EVP_DigestSignFinal(ctx, out, &n);
        // Both free functions accept null, so the failure paths need no branches of their own.
        EVP_MD_CTX_free(ctx);
        EVP_PKEY_free(pkey);
        return ok ? Bytes(reinterpret_cast<char*>(out), n) : Bytes();
    }

    // HMAC over an engine digest ("md_gost94", "md_gost12_256", "md_gost12_512").
    Bytes Hmac(const char* digest, const Bytes& key, const Bytes& data) {
        const EVP_MD* md = EVP_get_digestbyname(digest);
        HMAC_CTX* ctx = HMAC_CTX_new();
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        bool ok = md != nullptr && ctx != nullptr && HMAC_Init_ex(ctx, key.data(), int(key.size()), md, engine_) &&
                  HMAC_Update(ctx, U(data), data.size()) && HMAC_Final(ctx, out, &n);
        HMAC_CTX_free(ctx);
        return ok ? Bytes(reinterpret_cast<char*>(out), n) : Bytes();
    }

    // A key pair of the engine: alg "gost2001", "gost2012_256" or "gost2012_512",
    // paramset the engine's short name ("A", "XA", "TCA" ...). Caller frees.
    EVP_PKEY* Generate(const char* alg, const char* paramset) {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(OBJ_txt2nid(alg), engine_);
        // Key generation allocates a new key only when this pointer starts out null.
        EVP_PKEY* key = nullptr;
        if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) <= 0 || EVP_PKEY_CTX_ctrl_str(ctx, "paramset", paramset) <= 0 ||
            EVP_PKEY_keygen(ctx, &key) <= 0)
            key = nullptr;
        EVP_PKEY_CTX_free(ctx);
        return key;
    }

    // The raw forms of an engine key: d little-endian, Q as x || y little-endian.
    static Bytes PrivateOf(EVP_PKEY* key) {
        // get0 lends the EC_KEY without adding a reference, so it must not be freed here and is
        // valid only while key is.
        const EC_KEY* ec = static_cast<const EC_KEY*>(EVP_PKEY_get0(key));
        const int size = EVP_PKEY_bits(key) > 256 ? 64 : 32;
        Bytes d(size, '\0');
        // The padded form always fills size bytes, with the zeros at the high end: a private value
        // of 1 becomes 01 followed by 31 zero bytes for a 256-bit key.
        BN_bn2lebinpad(EC_KEY_get0_private_key(ec), reinterpret_cast<unsigned char*>(&d[0]), size);
        return d;
    }
    static Bytes PublicOf(EVP_PKEY* key) {
        const EC_KEY* ec = static_cast<const EC_KEY*>(EVP_PKEY_get0(key));
        const int size = EVP_PKEY_bits(key) > 256 ? 64 : 32;
        BIGNUM* x = BN_new();
        BIGNUM* y = BN_new();
        EC_POINT_get_affine_coordinates(EC_KEY_get0_group(ec), EC_KEY_get0_public_key(ec), x, y, nullptr);
        // Each coordinate has a fixed width, so y always starts at size and q is 64 or 128 bytes
        // long.
        Bytes q(2 * size, '\0');
        BN_bn2lebinpad(x, reinterpret_cast<unsigned char*>(&q[0]), size);
        BN_bn2lebinpad(y, reinterpret_cast<unsigned char*>(&q[size]), size);
        BN_free(x);
        BN_free(y);
        return q;
    }

    // A public key for the engine from x || y: same algorithm and curve as `like`.
    static EVP_PKEY* PublicLike(EVP_PKEY* like, const Bytes& q) {
        const EC_KEY* model = static_cast<const EC_KEY*>(EVP_PKEY_get0(like));
        // q is split in the middle: 128 bytes give two coordinates of 64.
        const int size = int(q.size() / 2);
        EC_KEY* ec = EC_KEY_new();
        BIGNUM* x = BN_lebin2bn(U(q), size, nullptr);
        BIGNUM* y = BN_lebin2bn(U(q) + size, size, nullptr);
        EVP_PKEY* key = EVP_PKEY_new();
        // The group comes first because setting the coordinates checks the point against its
        // curve; a q off the curve ends in null. The assignment comes last because it hands ec
        // over to key. Until it succeeds both are still owned here, which is why the failure
        // branch frees each of them.
        bool ok = ec != nullptr && EC_KEY_set_group(ec, EC_KEY_get0_group(model)) &&
                  EC_KEY_set_public_key_affine_coordinates(ec, x, y) && EVP_PKEY_set_type(key, EVP_PKEY_id(like)) &&
                  EVP_PKEY_assign(key, EVP_PKEY_id(like), ec);
        BN_free(x);
        BN_free(y);
        if (!ok) {
            EC_KEY_free(ec);
            EVP_PKEY_free(key);
            return nullptr;
        }
        return key;
    }

    // The signature s || r (big-endian) of a digest.
    Bytes Sign(EVP_PKEY* key, const Bytes& digest) {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, engine_);
        // Enough for the largest signature, two halves of 64 bytes from a 512-bit key; a 256-bit
        // key fills 64 bytes in all.
        unsigned char out[128];
        size_t n = sizeof out;
        bool ok =
            ctx != nullptr && EVP_PKEY_sign_init(ctx) > 0 && EVP_PKEY_sign(ctx, out, &n, U(digest), digest.size()) > 0;
        EVP_PKEY_CTX_free(ctx);
        return ok ? Bytes(reinterpret_cast<char*>(out), n) : Bytes();
    }
    bool Verify(EVP_PKEY* key, const Bytes& digest, const Bytes& signature) {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, engine_);
        // EVP_PKEY_verify returns 1 for a match, 0 for a mismatch and a negative number for an
        // error. Comparing with 1 keeps an error from counting as a match, but false does not tell
        // the other two apart.
        bool ok = ctx != nullptr && EVP_PKEY_verify_init(ctx) > 0 &&
                  EVP_PKEY_verify(ctx, U(signature), signature.size(), U(digest), digest.size()) == 1;
        EVP_PKEY_CTX_free(ctx);
        return ok;
    }
    // VKO with an 8-byte UKM: 32 bytes (34.11-94 for 2001 keys, 34.11-2012-256 for 2012 keys).
    Bytes Derive(EVP_PKEY* own, EVP_PKEY* peer, const Bytes& ukm) {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(own, engine_);
        unsigned char out[64];
        size_t n = sizeof out;
        // The peer and the UKM can be set only after derive_init and must be in place before the
        // derivation. The control takes the UKM as hex text, so 8 bytes are passed as 16 digits.
        bool ok = ctx != nullptr && EVP_PKEY_derive_init(ctx) > 0 && EVP_PKEY_derive_set_peer(ctx, peer) > 0 &&
                  EVP_PKEY_CTX_ctrl_str(ctx, "ukmhex", ToHex(ukm).c_str()) > 0 && EVP_PKEY_derive(ctx, out, &n) > 0;
        EVP_PKEY_CTX_free(ctx);
        return ok ? Bytes(reinterpret_cast<char*>(out), n) : Bytes();
    }

private:
    GostOracle() {
        ENGINE* e = ENGINE_by_id("gost");
        if (e == nullptr) return;
        // ENGINE_by_id gives a structural reference and ENGINE_init adds a functional one. When
        // the second fails the first is released and engine_ stays null. On success both are held
        // until the process ends.
        if (!ENGINE_init(e)) {
            ENGINE_free(e);
            return;
        }
        // This registration is process-wide. PublicLike relies on it, since it sets the key type
        // without naming an engine.
        ENGINE_set_default(e, ENGINE_METHOD_ALL);
        engine_ = e;
    }
    ENGINE* engine_ = nullptr;
};

}  // namespace csptest

// A macro rather than a function, because GTEST_SKIP returns from the function it is expanded in,
// which has to be the test body itself.
#define CSP_REQUIRE_GOST_ENGINE()                                                                            \
    do {                                                                                                     \
        if (!::csptest::GostOracle::Instance().Ready()) GTEST_SKIP() << "needs the GOST engine for OpenSSL"; \
    } while (0)
