// PKCS#12 files with GOST-encrypted keys, read without decrypting a key:
// the MAC is checked and the encrypted certificate containers opened with
// libcrypto, every shrouded key stays ciphertext, and its key-encryption key
// is derived on a token that computes GOST R 34.11-94.
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <string.h>

#include <memory>

#include "asn_oidmap.h"
#include "engine_internal.h"
#include "pkcs11session.h"
#include "pkivault/p11_names.h"
#include "pkivault/cert_engine.h"
#include "pkivault/cert_pfx.h"
#include "secret_wipe.h"
#include "tokenhub.h"

namespace {

// 1.2.840.113549.1.12.1.80
const uint8_t kGostPbeScheme[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x01, 0x50};

struct PKCS12_PBE_info_t {
    uint32_t alg = PKCS12_PBE_GOST_SCHEME;
    int32_t iterations = 1;
    std::string salt;
    std::string enc_data;
    std::string local_key_id;
    std::string friendly_name;
};

struct PKCS12_info_t {
    const char* pass = nullptr;
    int pass_len = 0;
    std::vector<std::string> plain_keys;
    std::vector<PKCS12_PBE_info_t> pbe_keys;
    std::vector<X509*> certs;  // always handed on or freed by the reader

    ~PKCS12_info_t() {
        for (std::string& key : plain_keys) secret::wipe(&key[0], key.size());
    }
};

std::string Octets(const ASN1_STRING* s) {
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), size_t(ASN1_STRING_length(s)));
}

bool PKCS12_bag_localKeyID_(const PKCS12_SAFEBAG* bag, std::string& out) {
    const ASN1_TYPE* value = PKCS12_SAFEBAG_get0_attr(bag, NID_localKeyID);
    if (value == nullptr || value->type != V_ASN1_OCTET_STRING) return false;
    out = Octets(value->value.octet_string);
    return true;
}

bool PKCS12_bag_friendlyName_(const PKCS12_SAFEBAG* bag, std::string& out) {
    char* name = PKCS12_get_friendlyname(const_cast<PKCS12_SAFEBAG*>(bag));
    if (name == nullptr) return false;
    out = name;
    OPENSSL_free(name);
    return true;
}

// PBEParameter { salt OCTET STRING, iterations INTEGER }, either part absent.
bool ReadPbeParameter(const ASN1_STRING* sequence, std::string& salt, int32_t& iterations) {
    const uint8_t* der = ASN1_STRING_get0_data(sequence);
    const uint32_t length = uint32_t(ASN1_STRING_length(sequence));
    uint32_t content = 0;
    const uint8_t* at = asn1_read_tag(asn_tag_t::SEQUENCE, der, length, &content);
    if (at == nullptr || at + content != der + length) return false;
    const uint8_t* end = at + content;
    uint32_t n = 0;
    if (at < end && *at == asn_tag_t::OCTET_STRING) {
        const uint8_t* value = asn1_read_tag(asn_tag_t::OCTET_STRING, at, uint32_t(end - at), &n);
        if (value == nullptr) return false;
        salt.assign(reinterpret_cast<const char*>(value), n);
        at = value + n;
    }
    iterations = 1;
    if (at < end) {
        const uint8_t* value = asn1_read_tag(asn_tag_t::INTEGER, at, uint32_t(end - at), &n);
        uint32_t count = 1;
        if (value == nullptr || !asn_read_INTEGER(value, n, count, INT32_MAX)) return false;
        iterations = int32_t(count);
        at = value + n;
    }
    return at == end;
}

bool ShroudedKey(const PKCS12_SAFEBAG* bag, PKCS12_info_t& info) {
    const X509_SIG* sig = PKCS12_SAFEBAG_get0_pkcs8(bag);
    if (sig == nullptr) return false;
    const X509_ALGOR* alg = nullptr;
    const ASN1_OCTET_STRING* encrypted = nullptr;
    X509_SIG_get0(sig, &alg, &encrypted);
    const ASN1_OBJECT* object = nullptr;
    int paramType = V_ASN1_UNDEF;
    const void* param = nullptr;
    X509_ALGOR_get0(&object, &paramType, &param, alg);
    if (object == nullptr || OBJ_length(object) != int(sizeof kGostPbeScheme) ||
        memcmp(OBJ_get0_data(object), kGostPbeScheme, sizeof kGostPbeScheme) != 0)
        return false;
    if (paramType != V_ASN1_SEQUENCE || param == nullptr) return false;
    PKCS12_PBE_info_t key;
    // The parameter's DER is kept whole, tag included, in the ASN1_STRING.
    if (!ReadPbeParameter(static_cast<const ASN1_STRING*>(param), key.salt, key.iterations)) return false;
    if (encrypted != nullptr) key.enc_data = Octets(encrypted);
    PKCS12_bag_localKeyID_(bag, key.local_key_id);
    PKCS12_bag_friendlyName_(bag, key.friendly_name);
    info.pbe_keys.push_back(std::move(key));
    return true;
}

bool parse_bags_(const STACK_OF(PKCS12_SAFEBAG) * bags, PKCS12_info_t& info) {
    for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
        const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
        switch (PKCS12_SAFEBAG_get_nid(bag)) {
            case NID_keyBag: {
                unsigned char* der = nullptr;
                const int length = i2d_PKCS8_PRIV_KEY_INFO(PKCS12_SAFEBAG_get0_p8inf(bag), &der);
                if (length <= 0) return false;
                info.plain_keys.emplace_back(reinterpret_cast<const char*>(der), size_t(length));
                OPENSSL_clear_free(der, size_t(length));
                break;
            }
            case NID_pkcs8ShroudedKeyBag:
                if (!ShroudedKey(bag, info)) return false;
                break;
            case NID_certBag: {
                if (PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate) break;
                X509* cert = PKCS12_SAFEBAG_get1_cert(bag);
                if (cert == nullptr) return false;
                std::string id, alias;
                if (PKCS12_bag_localKeyID_(bag, id))
                    X509_keyid_set1(cert, reinterpret_cast<const unsigned char*>(id.data()), int(id.size()));
                if (PKCS12_bag_friendlyName_(bag, alias))
                    X509_alias_set1(cert, reinterpret_cast<const unsigned char*>(alias.data()), int(alias.size()));
                info.certs.push_back(cert);
                break;
            }
            case NID_safeContentsBag:
                if (!parse_bags_(PKCS12_SAFEBAG_get0_safes(bag), info)) return false;
                break;
            default: break;  // CRLs and secrets are not this reader's
        }
    }
    return true;
}

bool PKCS12_parse_no_decrypt_keys_(PKCS12* p12, PKCS12_info_t& info) {
    STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12);
    if (safes == nullptr) return false;
    bool ok = true;
    for (int i = 0; ok && i < sk_PKCS7_num(safes); ++i) {
        PKCS7* p7 = sk_PKCS7_value(safes, i);
        STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
        const int type = OBJ_obj2nid(p7->type);
        if (type == NID_pkcs7_data) {
            bags = PKCS12_unpack_p7data(p7);
        } else if (type == NID_pkcs7_encrypted) {
            // libcrypto wipes the decrypted plaintext before it frees it.
            bags = PKCS12_unpack_p7encdata(p7, info.pass, info.pass_len);
        } else {
            continue;
        }
        ok = bags != nullptr && parse_bags_(bags, info);
        sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    }
    sk_PKCS7_pop_free(safes, PKCS7_free);
    return ok;
}

// H1 = digest(password16 || salt || 00 01), Hi = digest(Hi-1 || salt || i),
// i as 16 bits big-endian; one digest below two iterations.
// Every input and digest on the way is the password or a step towards the key:
// each is wiped on every path out.
bool DeriveOnToken(PKCS11::TokenSession& session, const std::string& password16, const PKCS12_PBE_info_t& key,
                   std::string& out) {
    std::string input, digest;
    const secret::WipeOnExit wipedInput(input), wipedDigest(digest);
    input.reserve(password16.size() + key.salt.size() + 2);
    input.append(password16).append(key.salt).append("\0\1", 2);
    if (!session.Digest(PKI_HASH_GOST3411_94, input, digest)) return false;
    for (int64_t i = 2; i <= key.iterations; ++i) {
        secret::wipe(input);
        input.append(digest).append(key.salt);
        input.push_back(char((i >> 8) & 0xFF));
        input.push_back(char(i & 0xFF));
        if (!session.Digest(PKI_HASH_GOST3411_94, input, digest)) return false;
    }
    secret::wipe(out);
    out.assign(digest);
    out.resize(32, '\0');
    return true;
}

bool DeriveKey(const PKCS12_info_t& info, const PKCS12_PBE_info_t& key, std::string& kek) {
    std::vector<PKCS11::TokenInfo> tokens;
    PKCS11::Manager::Instance().EnumTokens(tokens, nullptr, PKI_HASH_GOST3411_94);
    std::string password16;
    password16.reserve(2 * size_t(info.pass_len > 0 ? info.pass_len : 0));  // no grown-out-of buffer keeps a part
    for (int i = 0; i < info.pass_len; ++i) {
        password16.push_back(info.pass[i]);
        password16.push_back('\0');
    }
    bool done = false;
    for (const PKCS11::TokenInfo& token : tokens) {
        PKCS11::TokenSession session(token, PKCS11::TokenSession::OpenNoLogin, nullptr, nullptr);
        if (session.opened && DeriveOnToken(session, password16, key, kek)) {
            done = true;
            break;
        }
    }
    secret::wipe(&password16[0], password16.size());
    return done;
}

X509* TakeCertificateOfKey(std::vector<X509*>& certs, const std::string& keyId) {
    for (auto it = certs.begin(); it != certs.end(); ++it) {
        int length = 0;
        const unsigned char* id = X509_keyid_get0(*it, &length);
        if (id != nullptr && size_t(length) == keyId.size() && memcmp(id, keyId.data(), keyId.size()) == 0) {
            X509* cert = *it;
            certs.erase(it);
            return cert;
        }
    }
    return nullptr;
}

}  // namespace

int CertEngine_ReadP12CertData_XXX(const std::string& data, const char* password,
                                   std::vector<PBEPrivKeyHandle>* handles, std::vector<void*>& certs) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data());
    std::unique_ptr<PKCS12, decltype(&PKCS12_free)> p12(
        data.empty() ? nullptr : d2i_PKCS12(nullptr, &p, long(data.size())), PKCS12_free);
    if (!p12) {
        ERR_clear_error();
        return 1;
    }
    PKCS12_info_t info;
    info.pass = password;
    info.pass_len = password != nullptr ? int(strlen(password)) : 0;
    int status = 0;
    {
        const certengine::LegacyAlgorithms legacy;  // older certificate containers
        if (PKCS12_verify_mac(p12.get(), info.pass, info.pass_len) != 1) {
            // A MAC made over no password at all: the contents are protected the same way.
            const bool absent =
                password != nullptr && *password == '\0' && PKCS12_verify_mac(p12.get(), nullptr, 0) == 1;
            if (absent) {
                info.pass = nullptr;
            } else {
                status = 2;
            }
        }
        if (status == 0 && !PKCS12_parse_no_decrypt_keys_(p12.get(), info)) status = 1;
    }
    if (status != 0) {
        for (X509* cert : info.certs) X509_free(cert);
        ERR_clear_error();
        return status;
    }
    ERR_clear_error();
    if (handles != nullptr) {
        for (PKCS12_PBE_info_t& key : info.pbe_keys) {
            if (key.alg != PKCS12_PBE_GOST_SCHEME || key.salt.size() < 8) continue;
            std::string kek;
            if (!DeriveKey(info, key, kek)) continue;
            auto* record = new PKCS12_PBE_key_iv_t;
            record->alg = key.alg;
            record->enc_data.swap(key.enc_data);
            record->key.swap(kek);
            record->iv = key.salt.substr(0, 8);
            handles->push_back({TakeCertificateOfKey(info.certs, key.local_key_id), record});
        }
    }
    for (X509* cert : info.certs) certs.push_back(cert);
    return 0;
}

void CertEngine_ClosePrivKeyHandlePBE(PKCS12_PBE_key_iv_t* key) {
    if (key == nullptr) return;
    secret::wipe(&key->key[0], key->key.size());
    secret::wipe(&key->enc_data[0], key->enc_data.size());
    delete key;
}
