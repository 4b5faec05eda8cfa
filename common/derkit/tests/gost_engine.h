// The GOST password-based crypto of PKCS#12 files, through OpenSSL with the
// GOST engine, as an independent provider for the tests: PBKDF2 with HMAC
// GOST R 34.11-94, GOST 28147-89 CFB with the chosen parameter set, and the
// PKCS#12 MAC key taken from the last 32 of 96 PBKDF2 bytes.
#pragma once

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <string>

#include "pkcs12_helper.h"

namespace dk {

class GostEngine {
public:
    static GostEngine& instance() {
        static GostEngine e;
        return e;
    }
    bool ready() const { return md_ != nullptr && cipher_ != nullptr; }
    const EVP_MD* md() const { return md_; }
    const EVP_CIPHER* cipher() const { return cipher_; }
    // The GOST 28147-89 parameter set that the next cipher operation uses.
    void setParamSet(const char* name) { ENGINE_ctrl_cmd_string(engine_, "CRYPT_PARAMS", name, 0); }

private:
    GostEngine() {
        engine_ = ENGINE_by_id("gost");
        if (engine_ == nullptr || !ENGINE_init(engine_)) return;
        ENGINE_set_default(engine_, ENGINE_METHOD_ALL);
        md_ = EVP_get_digestbyname("md_gost94");
        cipher_ = EVP_get_cipherbyname("gost89");
    }
    ENGINE* engine_ = nullptr;
    const EVP_MD* md_ = nullptr;
    const EVP_CIPHER* cipher_ = nullptr;
};

#define DK_REQUIRE_GOST_ENGINE()                                                            \
    do {                                                                                    \
        if (!::dk::GostEngine::instance().ready()) GTEST_SKIP() << "needs the GOST engine"; \
    } while (0)

inline std::string gostPbkdf2(const std::string& pass, const blob_t& salt, uint32_t iter, int len) {
    std::string key(size_t(len), '\0');
    if (!PKCS5_PBKDF2_HMAC(pass.data(), int(pass.size()), salt.data, int(salt.length), int(iter),
                           GostEngine::instance().md(), len, reinterpret_cast<unsigned char*>(&key[0])))
        return {};
    return key;
}

inline bool gost89(bool enc, const std::string& key, const blob_t& iv, const uint8_t* in, uint32_t len,
                   std::string& out) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    out.assign(len + 16, '\0');
    int n1 = 0, n2 = 0;
    bool ok = iv.length == 8 &&
              EVP_CipherInit_ex(ctx, GostEngine::instance().cipher(), nullptr,
                                reinterpret_cast<const unsigned char*>(key.data()), iv.data, enc ? 1 : 0) &&
              EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(&out[0]), &n1, in, int(len)) &&
              EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char*>(&out[0]) + n1, &n2);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(ok ? size_t(n1 + n2) : 0);
    return ok;
}

// Content of a complete OCTET STRING TLV.
inline bool octetContent(const uint8_t* data, uint32_t len, blob_t& content) {
    uint32_t clen = 0;
    const uint8_t* c = asn1_read_tag(asn_tag_t::OCTET_STRING, data, len, &clen);
    if (c == nullptr) return false;
    content = blob_t{clen, c};
    return true;
}

// Interoperates with standard files: the library's OCTET STRING around each
// plaintext is removed before encryption and put back after decryption.
class GostPbeCrypto : public pbe_crypto_t {
public:
    explicit GostPbeCrypto(std::string password, const char* paramSet = "id-Gost28147-89-CryptoPro-A-ParamSet")
        : pass_(std::move(password)), paramSet_(paramSet) {}

    bool failMac = false, failEncrypt = false;
    int decrypts = 0;

    bool verify_mac(const pkcs12_mac_t& mac, const uint8_t* data, uint32_t len) override {
        blob_t content;
        std::string expect;
        return octetContent(data, len, content) && computeMac(mac.salt, mac.iterations, content, expect) &&
               expect.size() == mac.digest.length && memcmp(expect.data(), mac.digest.data, expect.size()) == 0;
    }
    bool make_mac(const uint8_t* data, uint32_t len, pkcs12_mac_t& mac) override {
        blob_t content;
        if (failMac || !octetContent(data, len, content)) return false;
        macSalt_.assign(8, '\0');
        RAND_bytes(reinterpret_cast<unsigned char*>(&macSalt_[0]), 8);
        mac.salt = view(macSalt_);
        mac.iterations = 2048;
        if (!computeMac(mac.salt, mac.iterations, content, macDigest_)) return false;
        mac.digest = view(macDigest_);
        return true;
    }
    bool decrypt(const pkcs5_pbe_gost_t& pbe, const uint8_t* data, uint32_t len, std::string& plain) override {
        ++decrypts;
        GostEngine::instance().setParamSet(paramSet_);
        std::string key = gostPbkdf2(pass_, pbe.salt, pbe.iterations, 32), raw;
        if (key.empty() || !gost89(false, key, pbe.iv, data, len, raw)) return false;
        asn_tag_t_<0> wrapped(asn_tag_t::OCTET_STRING);
        wrapped.append(raw);
        wrapped.assign_to(plain);
        return true;
    }
    bool encrypt(const uint8_t* data, uint32_t len, pkcs5_pbe_gost_t& pbe, std::string& cipher) override {
        blob_t content;
        if (failEncrypt || !octetContent(data, len, content)) return false;
        GostEngine::instance().setParamSet("id-Gost28147-89-CryptoPro-A-ParamSet");  // the set the writer names
        encSalt_.assign(32, '\0');
        encIv_.assign(8, '\0');
        RAND_bytes(reinterpret_cast<unsigned char*>(&encSalt_[0]), 32);
        RAND_bytes(reinterpret_cast<unsigned char*>(&encIv_[0]), 8);
        pbe.salt = view(encSalt_);
        pbe.iv = view(encIv_);
        pbe.iterations = 2000;
        std::string key = gostPbkdf2(pass_, pbe.salt, pbe.iterations, 32);
        return !key.empty() && gost89(true, key, pbe.iv, content.data, content.length, cipher);
    }

private:
    static blob_t view(const std::string& s) {
        return blob_t{uint32_t(s.size()), reinterpret_cast<const uint8_t*>(s.data())};
    }

    bool computeMac(const blob_t& salt, uint32_t iter, const blob_t& content, std::string& digest) {
        std::string keys = gostPbkdf2(pass_, salt, iter, 96);
        if (keys.empty()) return false;
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        if (!HMAC(GostEngine::instance().md(), keys.data() + 64, 32, content.data, content.length, out, &n))
            return false;
        digest.assign(reinterpret_cast<const char*>(out), n);
        return true;
    }

    std::string pass_;
    const char* paramSet_;
    std::string macSalt_, macDigest_, encSalt_, encIv_;
};

}  // namespace dk
