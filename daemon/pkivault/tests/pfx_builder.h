// PKCS#12 files with GOST-encrypted keys, built bag by bag with libcrypto:
// shrouded keys under 1.2.840.113549.1.12.1.80 whose ciphertext is whatever
// the test gives, certificates in an encrypted or a plain container.
#pragma once

#include <openssl/pkcs12.h>

#include <string>
#include <vector>

namespace pkt {

// One shrouded key bag as the file holds it.
struct ShroudedKey {
    // Links the key to a certificate: a CertBag with the same bytes belongs to it. Empty adds no
    // attribute.
    std::string localKeyId;
    std::string salt = std::string("saltsalt-1234", 13);
    int iterations = 3;  // < 0: the INTEGER is absent
    // Stored exactly as given. Nothing here encrypts it, so a test that needs a decryptable key
    // must supply real ciphertext.
    std::string encrypted = "ciphertext of a GOST PrivateKeyInfo";
    const char* scheme = "1.2.840.113549.1.12.1.80";
    // False writes a NULL in place of the salt and iteration parameters, and both of those fields
    // are then ignored.
    bool sequenceParams = true;
};

struct CertBag {
    std::string der;
    std::string localKeyId;  // empty: no attribute
    std::string friendlyName;
};

// The certificates go into one container and the keys into a second, which is always plain because
// shrouded keys carry their own encryption.
struct PfxLayout {
    std::vector<ShroudedKey> keys;
    std::vector<CertBag> certs;
    std::string plainKey;         // PKCS#8 for a keyBag, empty for none
    const char* password = "pw";  // null: a MAC over no password at all
    bool certsEncrypted = true;
};

// The parameters are assembled by hand so that a test can leave out the iteration count. The
// caller owns the returned bag.
inline PKCS12_SAFEBAG* ShroudedBag(const ShroudedKey& k) {
    // PBEParameter { salt, iterations }
    std::string params;
    {
        ASN1_OCTET_STRING* salt = ASN1_OCTET_STRING_new();
        ASN1_OCTET_STRING_set(salt, reinterpret_cast<const unsigned char*>(k.salt.data()), int(k.salt.size()));
        unsigned char* der = nullptr;
        int n = i2d_ASN1_OCTET_STRING(salt, &der);
        std::string content(reinterpret_cast<char*>(der), size_t(n));
        OPENSSL_free(der);
        ASN1_OCTET_STRING_free(salt);
        if (k.iterations >= 0) {
            ASN1_INTEGER* iter = ASN1_INTEGER_new();
            ASN1_INTEGER_set(iter, k.iterations);
            // The pointer has to be null again: i2d allocates only for a null pointer and would
            // otherwise write into the buffer just freed.
            der = nullptr;
            n = i2d_ASN1_INTEGER(iter, &der);
            content.append(reinterpret_cast<char*>(der), size_t(n));
            OPENSSL_free(der);
            ASN1_INTEGER_free(iter);
        }
        // The length is a single byte, so the content must stay below 128 bytes. The default salt
        // takes 2 + 13 bytes and the count 3 takes 3, which gives 18 and the header 30 12.
        params = std::string("\x30", 1) + char(content.size()) + content;
    }
    ASN1_STRING* seq = ASN1_STRING_new();
    ASN1_STRING_set(seq, params.data(), int(params.size()));
    X509_SIG* sig = X509_SIG_new();
    X509_ALGOR* alg = nullptr;
    ASN1_OCTET_STRING* digest = nullptr;
    X509_SIG_getm(sig, &alg, &digest);
    if (k.sequenceParams) {
        // The algorithm takes over `seq`, so it is freed by hand in the other branch only.
        X509_ALGOR_set0(alg, OBJ_txt2obj(k.scheme, 1), V_ASN1_SEQUENCE, seq);
    } else {
        ASN1_STRING_free(seq);
        X509_ALGOR_set0(alg, OBJ_txt2obj(k.scheme, 1), V_ASN1_NULL, nullptr);
    }
    ASN1_OCTET_STRING_set(digest, reinterpret_cast<const unsigned char*>(k.encrypted.data()), int(k.encrypted.size()));
    // The bag takes over `sig`, which must not be freed here.
    PKCS12_SAFEBAG* bag = PKCS12_SAFEBAG_create0_pkcs8(sig);
    if (!k.localKeyId.empty())
        PKCS12_add_localkeyid(bag, reinterpret_cast<unsigned char*>(const_cast<char*>(k.localKeyId.data())),
                              int(k.localKeyId.size()));
    return bag;
}

inline std::string BuildPfx(const PfxLayout& layout) {
    STACK_OF(PKCS12_SAFEBAG)* keyBags = sk_PKCS12_SAFEBAG_new_null();
    for (const ShroudedKey& k : layout.keys) sk_PKCS12_SAFEBAG_push(keyBags, ShroudedBag(k));
    if (!layout.plainKey.empty()) {
        // d2i advances the pointer it is given, hence a separate variable.
        const unsigned char* p = reinterpret_cast<const unsigned char*>(layout.plainKey.data());
        PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, long(layout.plainKey.size()));
        sk_PKCS12_SAFEBAG_push(keyBags, PKCS12_SAFEBAG_create0_p8inf(info));
    }
    STACK_OF(PKCS12_SAFEBAG)* certBags = sk_PKCS12_SAFEBAG_new_null();
    for (const CertBag& c : layout.certs) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(c.der.data());
        X509* x = d2i_X509(nullptr, &p, long(c.der.size()));
        PKCS12_SAFEBAG* bag = PKCS12_SAFEBAG_create_cert(x);
        // The bag holds its own encoding of the certificate, so the parsed one can go at once.
        X509_free(x);
        if (!c.localKeyId.empty())
            PKCS12_add_localkeyid(bag, reinterpret_cast<unsigned char*>(const_cast<char*>(c.localKeyId.data())),
                                  int(c.localKeyId.size()));
        if (!c.friendlyName.empty()) PKCS12_add_friendlyname(bag, c.friendlyName.c_str(), -1);
        sk_PKCS12_SAFEBAG_push(certBags, bag);
    }
    STACK_OF(PKCS7)* safes = sk_PKCS7_new_null();
    sk_PKCS7_push(safes, layout.certsEncrypted ? PKCS12_pack_p7encdata(NID_pbe_WithSHA1And3_Key_TripleDES_CBC,
                                                                       layout.password, -1, nullptr, 0, 1000, certBags)
                                               : PKCS12_pack_p7data(certBags));
    sk_PKCS7_push(safes, PKCS12_pack_p7data(keyBags));
    PKCS12* p12 = PKCS12_add_safes(safes, NID_pkcs7_data);
    // The MAC covers the packed containers, so it is set after they have been added. A length of
    // -1 means a terminated text, and a null password goes with length 0.
    PKCS12_set_mac(p12, layout.password, layout.password != nullptr ? -1 : 0, nullptr, 0, 1000, EVP_sha1());
    unsigned char* der = nullptr;
    const int n = i2d_PKCS12(p12, &der);
    std::string out(reinterpret_cast<char*>(der), size_t(n));
    OPENSSL_free(der);
    PKCS12_free(p12);
    // Packing encoded the bags and containers into new structures, so these stacks still belong to
    // this function.
    sk_PKCS7_pop_free(safes, PKCS7_free);
    sk_PKCS12_SAFEBAG_pop_free(keyBags, PKCS12_SAFEBAG_free);
    sk_PKCS12_SAFEBAG_pop_free(certBags, PKCS12_SAFEBAG_free);
    return out;
}

}  // namespace pkt
