// The token session itself (opening, closing, log lines) and its signature,
// verification, digest and random-number operations.
#include "pkcs11session.h"

#include "dsa_signature.h"
#include "pkcs11provider.h"
#include "pkcs11token.h"
#include "session_internal.h"
#include "strbuf.h"
#include "tokenhub.h"

namespace PKCS11 {

namespace {

// CKA_ID of the temporary public-key objects of Verify and VerifyDecrypt.
const char g_session_key_id[] = "session key";

// RSASSA-PSS needs its parameters: MGF1 with the mechanism's hash and a salt
// as long as the hash. Plain CKM_RSA_PKCS_PSS signs a hash that the caller
// made, known by its length.
struct PssHash {
    pki_alg_t hash;
    CK_RSA_PKCS_MGF_TYPE mgf;
    CK_ULONG length;
};

const PssHash kPssHashes[] = {
    {PKI_HASH_SHA1, CKG_MGF1_SHA1, 20},     {PKI_HASH_SHA224, CKG_MGF1_SHA224, 28},
    {PKI_HASH_SHA256, CKG_MGF1_SHA256, 32}, {PKI_HASH_SHA384, CKG_MGF1_SHA384, 48},
    {PKI_HASH_SHA512, CKG_MGF1_SHA512, 64},
};

bool PssParams(CK_MECHANISM_TYPE mechanism, size_t dataLen, CK_RSA_PKCS_PSS_PARAMS& out) {
    pki_alg_t alg = 0;
    if (!MechanismToAlg(mechanism, alg) || (alg & PKI_ALG_KEY_MASK) != PKI_ALG_RSASSA_PSS) return false;
    const pki_alg_t hash = alg & PKI_ALG_HASH_MASK;
    for (const PssHash& h : kPssHashes) {
        if (hash == 0 ? h.length == dataLen : h.hash == hash) {
            out.hashAlg = DigestMechanism(h.hash);
            out.mgf = h.mgf;
            out.sLen = h.length;
            return true;
        }
    }
    return false;
}

struct Mechanism {
    CK_MECHANISM mech{};
    CK_RSA_PKCS_PSS_PARAMS pss{};

    Mechanism(CK_MECHANISM_TYPE type, size_t dataLen) {
        mech.mechanism = type;
        if (PssParams(type, dataLen, pss)) {
            mech.pParameter = &pss;
            mech.ulParameterLen = sizeof pss;
        }
    }
};

CK_RV CreateRsaPubKey(const TokenSession::PrivateData& d, const asn_pubkey_t& key, const std::string& id, bool onToken,
                      CK_OBJECT_HANDLE& out) {
    asn_rsa_pubkey_t rsa;
    if (!asn_read_rsa_pubkey(key, rsa)) return CKR_FUNCTION_FAILED;
    AttrTemplate t;
    t.Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Ulong(CKA_KEY_TYPE, CKK_RSA).Bool(CKA_TOKEN, onToken).Bool(CKA_PRIVATE, false);
    // CKA_DECRYPT is no attribute of a public key, and standard modules refuse
    // the object with it: the public-key operation is asked for as verify-recover.
    t.Bytes(CKA_ID, id).Bool(CKA_VERIFY_RECOVER, true).Bool(CKA_VERIFY, true).Bool(CKA_ENCRYPT, true);
    t.Bytes(CKA_MODULUS, ToBytes(rsa.modulus)).Bytes(CKA_PUBLIC_EXPONENT, ToBytes(rsa.exponent));
    const CK_RV rv = d.functions->C_CreateObject(d.session, t.data(), t.size(), &out);
    if (rv != CKR_OK) d.LogError("C_CreateObject", rv);
    return rv;
}

CK_RV CreateGostPubKey(const TokenSession::PrivateData& d, const asn_pubkey_t& key, const std::string& id, bool onToken,
                       CK_OBJECT_HANDLE& out, pki_alg_t alg) {
    asn_gost_pubkey_t gost;
    if (!asn_read_gost_pubkey(key, gost)) {
        d.LogError("_create_gost_pubkey: public key structure malformed", CKR_FUNCTION_FAILED);
        return CKR_FUNCTION_FAILED;
    }
    CK_KEY_TYPE type = 0;
    if (!IsGostKey(alg) || !AlgToKeyType(alg, type)) return CKR_FUNCTION_FAILED;
    AttrTemplate t;
    t.Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Ulong(CKA_KEY_TYPE, type).Bool(CKA_TOKEN, onToken).Bool(CKA_PRIVATE, false);
    t.Bytes(CKA_ID, id).Bool(CKA_VERIFY, true).Bytes(CKA_VALUE, ToBytes(gost.public_key));
    t.Bytes(CKA_GOSTR3410_PARAMS, ToBytes(gost.public_key_param_set));
    t.Bytes(CKA_GOSTR3411_PARAMS, ToBytes(gost.digest_param_set));
    const CK_RV rv = d.functions->C_CreateObject(d.session, t.data(), t.size(), &out);
    if (rv != CKR_OK) d.LogError("C_CreateObject", rv);
    return rv;
}

// 00 01 FF..FF 00 data: leaves the data.
bool RemoveBlockType1(std::string& block) {
    if (block.size() < 11 || block[0] != 0 || block[1] != 1) return false;
    size_t i = 2;
    while (i < block.size() && static_cast<uint8_t>(block[i]) == 0xFF) ++i;
    if (i < 10 || i >= block.size() || block[i] != 0) return false;
    block.erase(0, i + 1);
    return true;
}

CK_RV CreateDsaPubKey(const TokenSession::PrivateData& d, const DsaPublicKey& dsa, const std::string& id,
                      CK_OBJECT_HANDLE& out) {
    AttrTemplate t;
    t.Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Ulong(CKA_KEY_TYPE, CKK_DSA).Bool(CKA_TOKEN, false).Bool(CKA_PRIVATE, false);
    t.Bytes(CKA_ID, id).Bool(CKA_VERIFY, true);
    t.Bytes(CKA_PRIME, dsa.prime).Bytes(CKA_SUBPRIME, dsa.subprime).Bytes(CKA_BASE, dsa.base);
    t.Bytes(CKA_VALUE, dsa.value);
    const CK_RV rv = d.functions->C_CreateObject(d.session, t.data(), t.size(), &out);
    if (rv != CKR_OK) d.LogError("C_CreateObject", rv);
    return rv;
}

// The temporary public-key object of a verification; false when it could not be made.
bool CreateTemporaryKey(const TokenSession::PrivateData& d, const asn_pubkey_t& key, pki_alg_t keyPart,
                        CK_OBJECT_HANDLE& out) {
    const std::string id(g_session_key_id, sizeof g_session_key_id - 1);
    if (keyPart == PKI_ALG_RSA || keyPart == PKI_ALG_RSASSA_PSS)
        return CreateRsaPubKey(d, key, id, false, out) == CKR_OK;
    if (keyPart == PKI_ALG_DSA) {
        DsaPublicKey dsa;
        if (!ReadDsaPublicKey(key, dsa)) {
            d.LogError("Verify: DSA public key malformed", CKR_FUNCTION_FAILED);
            return false;
        }
        return CreateDsaPubKey(d, dsa, id, out) == CKR_OK;
    }
    return CreateGostPubKey(d, key, id, false, out, keyPart) == CKR_OK;
}

}  // namespace

std::string TokenSession::PrivateData::Line(const char* text) const {
    strbuf_out_t<512> line;
    const uint32_t handle = static_cast<uint32_t>(session);
    const uint8_t bytes[4] = {uint8_t(handle), uint8_t(handle >> 8), uint8_t(handle >> 16), uint8_t(handle >> 24)};
    line.str(token->info.label).str(" / ").str(token->info.serialNumber).str(" [").hex(bytes, 4).str("] ").str(text);
    return line.c_str();
}

void TokenSession::PrivateData::LogInfo(Logger::Severity_t severity, const char* text) const {
    logger->LogInfo(severity, Line(text).c_str());
}

void TokenSession::PrivateData::LogError(const char* place, unsigned long code) const {
    logger->LogError(Line(place).c_str(), code);
}

TokenSession::TokenSession(const TokenInfo& info, int openType, const secret::String* pin, Logger* logger) {
    d.logger = logger != nullptr ? logger : Manager::GetDefaultLogger();
    Manager& manager = Manager::Instance();
    Token* token = manager.FindToken(info);
    if (token == nullptr) return;
    if (openType == OpenLogin && !token->info.userLoggedIn && token->info.loginRequired) {
        if (!manager.RequestTokenPasswordAndLogin(token, false, pin, *d.logger)) {
            userLoginFailed = true;
            Token::Release(token);
            return;
        }
    }
    const CK_SESSION_HANDLE handle = token->AcquireSessionHandle(d.logger);
    if (handle == CK_INVALID_HANDLE) {
        Token::Release(token);
        return;
    }
    d.session = handle;
    d.functions = token->provider->Functions();
    d.token = token;
    d.tokenLock = &token->loginLock;
    opened = true;
}

TokenSession::~TokenSession() {
    if (d.token == nullptr) return;
    d.token->ReleaseSessionHandle(d.session);
    Token::Release(d.token);
}

CK_OBJECT_HANDLE FindOneObject(const TokenSession::PrivateData& d, AttrTemplate& tmpl) {
    CK_RV rv = d.functions->C_FindObjectsInit(d.session, tmpl.data(), tmpl.size());
    if (rv != CKR_OK) {
        d.LogError("C_FindObjectsInit", rv);
        return CK_INVALID_HANDLE;
    }
    CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
    CK_ULONG count = 0;
    rv = d.functions->C_FindObjects(d.session, &handle, 1, &count);
    if (rv != CKR_OK) d.LogError("C_FindObjects", rv);
    d.functions->C_FindObjectsFinal(d.session);
    return rv == CKR_OK && count == 1 ? handle : CK_INVALID_HANDLE;
}

std::vector<CK_OBJECT_HANDLE> FindAllObjects(const TokenSession::PrivateData& d, AttrTemplate& tmpl, CK_RV& rv) {
    std::vector<CK_OBJECT_HANDLE> found;
    rv = d.functions->C_FindObjectsInit(d.session, tmpl.data(), tmpl.size());
    if (rv != CKR_OK) {
        d.LogError("C_FindObjectsInit", rv);
        return found;
    }
    for (;;) {
        CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
        CK_ULONG count = 0;
        rv = d.functions->C_FindObjects(d.session, &handle, 1, &count);
        if (rv != CKR_OK) {
            d.LogError("C_FindObjects", rv);
            break;
        }
        if (count == 0) break;
        found.push_back(handle);
    }
    d.functions->C_FindObjectsFinal(d.session);
    return found;
}

bool ReadAttribute(const TokenSession::PrivateData& d, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                   std::string& out, CK_RV* failure) {
    CK_ATTRIBUTE attr{type, nullptr, 0};
    CK_RV rv = d.functions->C_GetAttributeValue(d.session, object, &attr, 1);
    if (rv == CKR_OK && attr.ulValueLen != CK_UNAVAILABLE_INFORMATION) {
        std::string value(attr.ulValueLen, '\0');
        attr.pValue = value.empty() ? nullptr : &value[0];
        rv = value.empty() ? CKR_OK : d.functions->C_GetAttributeValue(d.session, object, &attr, 1);
        // What `out` held, or what a failed read left, may be a secret value.
        if (rv == CKR_OK) out.swap(value);
        secret::wipe(value);
        if (rv == CKR_OK) return true;
    } else if (rv == CKR_OK) {
        rv = CKR_ATTRIBUTE_TYPE_INVALID;
    }
    if (failure != nullptr) *failure = rv;
    return false;
}

pki_alg_t pkcs11_get_key_alg_from_object_(const TokenSession::PrivateData& d, CK_OBJECT_HANDLE object) {
    CK_KEY_TYPE type = 0;
    CK_ATTRIBUTE attr{CKA_KEY_TYPE, &type, sizeof type};
    if (d.functions->C_GetAttributeValue(d.session, object, &attr, 1) != CKR_OK) return 0;
    const pki_alg_t alg = KeyTypeToAlg(type);
    if (alg != PKI_ALG_GOST3410_2001) return alg;
    // A 256-bit GOST key hashed with GOST R 34.11-2012 is a 2012 key.
    uint8_t params[10] = {};
    CK_ATTRIBUTE p{CKA_GOSTR3411_PARAMS, params, sizeof params};
    if (d.functions->C_GetAttributeValue(d.session, object, &p, 1) != CKR_OK || p.ulValueLen != sizeof params)
        return alg;
    return memcmp(params, g_id_GostR3411_2012_256_ParamSet, sizeof params) == 0 ? pki_alg_t(PKI_ALG_GOST3410_2012_256)
                                                                                : alg;
}

namespace {

// Whether the object is a private key with this CKA_ID (an id longer than
// ours does not fit its buffer and is not ours).
bool IsPrivateKeyWithId(const TokenSession::PrivateData& d, CK_OBJECT_HANDLE object, const std::string& id) {
    CK_OBJECT_CLASS cls = ~CK_OBJECT_CLASS(0);
    std::string readId(id.size(), '\0');
    CK_ATTRIBUTE attrs[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_ID, readId.empty() ? nullptr : &readId[0], readId.size()}};
    return d.functions->C_GetAttributeValue(d.session, object, attrs, 2) == CKR_OK && cls == CKO_PRIVATE_KEY &&
           attrs[1].ulValueLen == id.size() && readId == id;
}

// The private key of the id: where the token last found it while that
// object still is it, otherwise searched for (a search makes the module
// read every object of the token from its store, SoftHSM2 each one's file,
// and every IKE SA signed with the key would pay for it).
CK_OBJECT_HANDLE FindPrivateKey(const TokenSession::PrivateData& d, const std::string& id) {
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    if (d.token->FindPrivateKeyHint(id, key)) {
        if (IsPrivateKeyWithId(d, key, id)) return key;
        d.token->ForgetPrivateKey(id);
    }
    AttrTemplate t;
    t.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Bytes(CKA_ID, id);
    key = FindOneObject(d, t);
    if (key != CK_INVALID_HANDLE) d.token->RememberPrivateKey(id, key);
    return key;
}

}  // namespace

bool TokenSession::Sign(pki_alg_t alg, const std::string& id, const std::string& data, std::string& signature) {
    SessionOp op(d);
    const CK_OBJECT_HANDLE key = FindPrivateKey(d, id);
    if (key == CK_INVALID_HANDLE) {
        d.LogError("Can't find private key", CKR_KEY_HANDLE_INVALID);
        return false;
    }
    if (alg == 0) alg = pkcs11_get_key_alg_from_object_(d, key);
    const CK_MECHANISM_TYPE type = pki_alg_to_mechanism_sign_(alg);
    if (type == 0) {
        d.LogError("C_SignInit: unsupported algorithm", CKR_MECHANISM_INVALID);
        return false;
    }
    Mechanism mech(type, data.size());
    CK_BYTE_PTR in = reinterpret_cast<CK_BYTE_PTR>(const_cast<char*>(data.data()));
    // GOST modules may leave the size query at 0: the signature is 64 bytes.
    const CK_RV rv = TwoCall(
        d, {"C_SignInit", "C_Sign"}, signature, [&] { return d.functions->C_SignInit(d.session, &mech.mech, key); },
        [&](CK_BYTE_PTR buffer, CK_ULONG_PTR length) {
            return d.functions->C_Sign(d.session, in, data.size(), buffer, length);
        },
        type == CKM_GOSTR3410 ? 64 : 0);
    if (rv != CKR_OK) return false;
    // Modules give DSA signatures as r || s; callers take them in DER.
    if ((type == CKM_DSA || type == CKM_DSA_SHA1) && !DsaRawToDer(std::string(signature), signature)) {
        d.LogError("C_Sign: DSA signature malformed", CKR_FUNCTION_FAILED);
        return false;
    }
    return true;
}

bool TokenSession::Verify(pki_alg_t alg, const std::string& publicKey, const std::string& data,
                          const std::string& signature) {
    SessionOp op(d);
    asn_pubkey_t key;
    if (!asn_read_pubkey(publicKey.data(), static_cast<uint32_t>(publicKey.size()), key)) {
        d.LogError("Verify: public key structure malformed", CKR_FUNCTION_FAILED);
        return false;
    }
    if (alg == 0) alg = PKI_OID_TO_KEY_ALG(key.alg_oid.data, key.alg_oid.length) & PKI_ALG_NO_VARIANT_MASK;
    const pki_alg_t keyPart = alg & PKI_ALG_KEY_MASK;
    if (keyPart != PKI_ALG_RSA && keyPart != PKI_ALG_RSASSA_PSS && keyPart != PKI_ALG_DSA && !IsGostKey(keyPart)) {
        d.LogError("Verify: unsupported algorithm", CKR_MECHANISM_INVALID);
        return false;
    }
    // A DSA signature comes in DER and goes to the module as r || s of q's width.
    std::string raw = signature;
    if (keyPart == PKI_ALG_DSA) {
        DsaPublicKey dsa;
        if (!ReadDsaPublicKey(key, dsa)) {
            d.LogError("Verify: DSA public key malformed", CKR_FUNCTION_FAILED);
            return false;
        }
        if (!DsaDerToRaw(signature, dsa.subprimeBytes, raw)) return false;  // as an invalid signature
    }
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    if (!CreateTemporaryKey(d, key, keyPart, object)) return false;
    Mechanism mech(pki_alg_to_mechanism_sign_(alg), data.size());
    CK_RV rv = d.functions->C_VerifyInit(d.session, &mech.mech, object);
    bool ok = false;
    if (rv != CKR_OK) {
        d.LogError("C_VerifyInit", rv);
    } else {
        rv =
            d.functions->C_Verify(d.session, reinterpret_cast<CK_BYTE_PTR>(const_cast<char*>(data.data())), data.size(),
                                  reinterpret_cast<CK_BYTE_PTR>(const_cast<char*>(raw.data())), raw.size());
        ok = rv == CKR_OK;
        if (!ok && rv != CKR_SIGNATURE_INVALID) d.LogError("C_Verify", rv);
    }
    d.functions->C_DestroyObject(d.session, object);
    return ok;
}

bool TokenSession::VerifyDecrypt(pki_alg_t alg, const std::string& publicKey, const std::string& data,
                                 std::string* decrypted) {
    SessionOp op(d);
    if ((alg & PKI_ALG_KEY_MASK) != PKI_ALG_RSA) {
        d.LogError("VerifyDecrypt: unsupported algorithm", CKR_MECHANISM_INVALID);
        return false;
    }
    asn_pubkey_t key;
    if (!asn_read_pubkey(publicKey.data(), static_cast<uint32_t>(publicKey.size()), key)) {
        d.LogError("VerifyDecrypt: public key structure malformed", CKR_FUNCTION_FAILED);
        return false;
    }
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    if (!CreateTemporaryKey(d, key, PKI_ALG_RSA, object)) return false;
    CK_BYTE_PTR in = reinterpret_cast<CK_BYTE_PTR>(const_cast<char*>(data.data()));
    std::string out;
    CK_RV rv = TwoCall(
        d, {"C_VerifyRecoverInit", "C_VerifyRecover", true}, out,
        [&] {
            CK_MECHANISM mech{CKM_RSA_PKCS, nullptr, 0};
            return d.functions->C_VerifyRecoverInit(d.session, &mech, object);
        },
        [&](CK_BYTE_PTR buffer, CK_ULONG_PTR length) {
            return d.functions->C_VerifyRecover(d.session, in, data.size(), buffer, length);
        });
    if (rv == CKR_FUNCTION_NOT_SUPPORTED || rv == CKR_MECHANISM_INVALID) {
        // Modules without verify-recover: the raw public-key operation, then
        // the block type 1 padding taken off here.
        rv = TwoCall(
            d, {"C_EncryptInit", "C_Encrypt"}, out,
            [&] {
                CK_MECHANISM mech{CKM_RSA_X_509, nullptr, 0};
                return d.functions->C_EncryptInit(d.session, &mech, object);
            },
            [&](CK_BYTE_PTR buffer, CK_ULONG_PTR length) {
                return d.functions->C_Encrypt(d.session, in, data.size(), buffer, length);
            });
        if (rv == CKR_OK && !RemoveBlockType1(out)) {
            d.LogError("VerifyDecrypt: signature block malformed", CKR_SIGNATURE_INVALID);
            rv = CKR_SIGNATURE_INVALID;
        }
    }
    if (rv == CKR_OK && decrypted != nullptr) decrypted->swap(out);
    d.functions->C_DestroyObject(d.session, object);
    return rv == CKR_OK;
}

bool TokenSession::Digest(pki_alg_t alg, const std::string& data, std::string& digest) {
    SessionOp op(d);
    const CK_MECHANISM_TYPE type = DigestMechanism(alg);
    CK_MECHANISM mech{type, nullptr, 0};
    CK_BYTE_PTR in = reinterpret_cast<CK_BYTE_PTR>(const_cast<char*>(data.data()));
    // GOST R 34.11-94 modules may leave the size query at 0: the digest is 32 bytes.
    const CK_RV rv = TwoCall(
        d, {"C_DigestInit", "C_Digest"}, digest, [&] { return d.functions->C_DigestInit(d.session, &mech); },
        [&](CK_BYTE_PTR buffer, CK_ULONG_PTR length) {
            return d.functions->C_Digest(d.session, in, data.size(), buffer, length);
        },
        type == CKM_GOSTR3411 ? 32 : 0);
    return rv == CKR_OK;
}

bool TokenSession::GenerateRandom(std::string& out, unsigned count) {
    SessionOp op(d);
    out.assign(count, '\0');
    const CK_RV rv = d.functions->C_GenerateRandom(d.session, reinterpret_cast<CK_BYTE_PTR>(&out[0]), count);
    if (rv == CKR_OK) return true;
    if (rv == CKR_FUNCTION_NOT_SUPPORTED) {
        d.LogInfo(2, "C_GenerateRandom not supported");
    } else {
        d.LogError("C_GenerateRandom", rv);
    }
    return false;
}

bool TokenSession::SeedRandom(const std::string& seed) {
    SessionOp op(d);
    const CK_RV rv = d.functions->C_SeedRandom(d.session, reinterpret_cast<CK_BYTE_PTR>(const_cast<char*>(seed.data())),
                                               seed.size());
    switch (rv) {
        case CKR_OK: d.token->info.vendorExtFlag = false; return true;
        case CKR_FUNCTION_NOT_SUPPORTED: d.LogInfo(2, "C_SeedRandom function not supported"); return true;
        case CKR_RANDOM_SEED_NOT_SUPPORTED: d.LogInfo(2, "C_SeedRandom random seed not supported"); return true;
        default: d.LogError("C_SeedRandom", rv); return false;
    }
}

bool TokenSession::SetRandomSeed(const std::string& seed) {
    SessionOp op(d);
    const CK_RV rv = d.token->provider->ExtFunctions()->C_SetRandomSeed(
        d.session, reinterpret_cast<unsigned char*>(const_cast<char*>(seed.data())), seed.size());
    if (rv == CKR_OK) {
        d.token->info.vendorExtFlag = false;
        return true;
    }
    if (rv == CKR_FUNCTION_NOT_SUPPORTED) {
        d.LogInfo(2, "C_SetRandomSeed not supported");
        return true;
    }
    d.LogError("C_SetRandomSeed", rv);
    return false;
}

bool TokenSession::GetRandomSeed(std::string& out) {
    SessionOp op(d);
    ProviderFunctionsExt* ext = d.token->provider->ExtFunctions();
    unsigned long length = 0;
    CK_RV rv = ext->C_GetRandomSeed(d.session, nullptr, &length);
    if (rv != CKR_OK) {
        d.LogError("C_GetRandomSeed", rv);
        return false;
    }
    out.assign(length, '\0');
    rv = ext->C_GetRandomSeed(d.session, length ? reinterpret_cast<unsigned char*>(&out[0]) : nullptr, &length);
    if (rv != CKR_OK) return false;
    out.resize(length);
    return true;
}

bool TokenSession::CreatePubKeyObject(const std::string& id, const std::string& publicKey) {
    asn_pubkey_t key;
    if (!asn_read_pubkey(publicKey.data(), static_cast<uint32_t>(publicKey.size()), key)) {
        d.LogError("CreatePubKeyObject: public key structure malformed", CKR_FUNCTION_FAILED);
        return false;
    }
    SessionOp op(d);
    const pki_alg_t alg = PKI_OID_TO_KEY_ALG(key.alg_oid.data, key.alg_oid.length) & PKI_ALG_NO_VARIANT_MASK;
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    if (alg == PKI_ALG_RSA) return CreateRsaPubKey(d, key, id, true, object) == CKR_OK;
    if (IsGostKey(alg)) return CreateGostPubKey(d, key, id, true, object, alg) == CKR_OK;
    d.LogError("CreatePubKeyObject: unsupported algorithm", CKR_MECHANISM_INVALID);
    return false;
}

bool TokenSession::ContainPubKeyObject(const std::string& publicKey, std::string* id) {
    SessionOp op(d);
    asn_pubkey_t key;
    if (!asn_read_pubkey(publicKey.data(), static_cast<uint32_t>(publicKey.size()), key)) {
        d.LogError("ContainPubKeyObject: public key structure malformed", CKR_FUNCTION_FAILED);
        return false;
    }
    const pki_alg_t alg = PKI_OID_TO_KEY_ALG(key.alg_oid.data, key.alg_oid.length) & PKI_ALG_NO_VARIANT_MASK;
    AttrTemplate t;
    CK_KEY_TYPE type = 0;
    if (alg == PKI_ALG_RSA) {
        asn_rsa_pubkey_t rsa;
        if (!asn_read_rsa_pubkey(key, rsa)) {
            d.LogError("ContainPubKeyObject: RSA public key structure malformed", CKR_FUNCTION_FAILED);
            return false;
        }
        t.Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Ulong(CKA_KEY_TYPE, CKK_RSA);
        t.Bytes(CKA_MODULUS, ToBytes(rsa.modulus)).Bytes(CKA_PUBLIC_EXPONENT, ToBytes(rsa.exponent));
    } else if (IsGostKey(alg) && AlgToKeyType(alg, type)) {
        asn_gost_pubkey_t gost;
        if (!asn_read_gost_pubkey(key, gost)) {
            d.LogError("ContainPubKeyObject: GOST public key structure malformed", CKR_FUNCTION_FAILED);
            return false;
        }
        t.Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Ulong(CKA_KEY_TYPE, type);
        t.Bytes(CKA_VALUE, ToBytes(gost.public_key));
    } else if (alg == 3) {
        DsaPublicKey dsa;
        if (!ReadDsaPublicKey(key, dsa)) {
            d.LogError("ContainPubKeyObject: DSA public key structure malformed", CKR_FUNCTION_FAILED);
            return false;
        }
        t.Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Ulong(CKA_KEY_TYPE, CKK_DSA).Bytes(CKA_VALUE, dsa.value);
    } else {
        d.LogError("ContainPubKeyObject: unsupported algorithm", CKR_MECHANISM_INVALID);
        return false;
    }
    const CK_OBJECT_HANDLE object = FindOneObject(d, t);
    if (object == CK_INVALID_HANDLE) return false;
    if (id != nullptr) {
        std::string found;
        if (ReadAttribute(d, object, CKA_ID, found)) id->swap(found);
    }
    return true;
}

}  // namespace PKCS11
