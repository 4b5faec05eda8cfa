#include "pkivault/cert_request.h"

#include <memory>

#include "pkcs11session.h"
#include "pkivault/p11_names.h"
#include "pkivault/cert_engine.h"
#include "pkivault/cert_sign.h"
#include "pkivault/cert_storage.h"
#include "tokenhub.h"

namespace {

struct ResultText {
    int code;
    const char* text;
};
const ResultText kResultTexts[] = {
    {CertRequestKeyPairError, "GenerateKeyPairError"},
    {CertRequestDigestError, "MakeCertRequestDigestError"},
    {CertRequestSignatureError, "MakeCertRequestSignatureError"},
    {CertRequestError, "MakeCertRequestError"},
    {CertRequestLoginError, "MakeCertRequestErrorLogin"},
    {CertRequestSeedError, "SetRandomSeedError"},
};

bool IsGostDigest(pki_alg_t alg) {
    const pki_alg_t hash = alg & PKI_ALG_NO_VARIANT_MASK;
    return hash == PKI_HASH_GOST3411_94 || hash == PKI_HASH_GOST3411_2012_256 || hash == PKI_HASH_GOST3411_2012_512;
}

// The one digest of a GOST or DSA key, when the token has it.
void OnlyDigest(const std::vector<PKCS11::MechanismInfo>& digests, pki_alg_t wanted, std::vector<uint32_t>& out) {
    for (const PKCS11::MechanismInfo& m : digests) {
        if (m.alg == wanted) {
            out.push_back(wanted);
            return;
        }
    }
}

int SignRequest(PKCS11::TokenSession& session, void* req, const CertRequestInfo& info, const std::string& id,
                std::string& out) {
    if (!info.random_seed.empty() && !session.SeedRandom(info.random_seed)) return CertRequestSeedError;
    if (!session.GenerateKeyPair(info.key_alg, info.key_length, id, info.exportable)) return CertRequestKeyPairError;
    std::string publicKey, body, signature;
    if (!session.GetRawPubKeyObjectData(info.key_alg, id, publicKey)) return CertRequestKeyPairError;
    if (!CertEngine_CertReqSetPubKey(req, publicKey.data(), uint32_t(publicKey.size())) ||
        !CertEngine_CertReqInfoToRaw(req, body))
        return CertRequestError;
    const int signed_ = CM::X509Cert_Sign(session, id, info.key_alg, info.hash_alg, body, signature);
    if (signed_ == CM::SignDigestFailed) return CertRequestDigestError;
    if (signed_ != CM::SignOk ||
        !CertEngine_CertReqSetSignature(req, info.key_alg, info.hash_alg, signature.data(), uint32_t(signature.size())))
        return CertRequestSignatureError;
    return CertEngine_CertReqToPem(req, out) ? CertRequestOk : CertRequestError;
}

}  // namespace

int CMT_MakeCertRequest(const PKCS11::TokenInfo& token, const CertRequestInfo& info, std::string& out) {
    void* req = CertEngine_CreateCertReqHandle(info);
    if (req == nullptr) return CertRequestError;
    int code;
    {
        PKCS11::TokenSession session(token, PKCS11::TokenSession::OpenLogin, nullptr, nullptr);
        if (!session.opened) {
            code = session.userLoginFailed ? CertRequestLoginError : CertRequestError;
        } else {
            std::string id;
            CM::CertStorage::GenNewCertObjectId(id);
            code = SignRequest(session, req, info, id, out);
            // Whatever step failed, no key object of this request stays behind.
            if (code != CertRequestOk) {
                (void)session.DeletePrivKeyObject(id);  // cleaning up: a key not made is not found
                (void)session.DeletePubKeyObject(id);
            }
        }
    }
    CertEngine_CloseCertReqHandle(req);
    // The new key pair joins the store's key-pair entries.
    if (code == CertRequestOk) CM::CertStorage::Instance().ReloadCertificates();
    return code;
}

void CMT_EnumCertRequestMechanisms(const PKCS11::TokenInfo& token, std::vector<CertRequestKeyInfo>& list) {
    std::vector<PKCS11::MechanismInfo> keyGen, digests;
    PKCS11::Manager::Instance().GetKeyPairGenMechanisms(token, keyGen, digests);
    for (const PKCS11::MechanismInfo& m : keyGen) {
        CertRequestKeyInfo entry;
        entry.key_alg = m.alg;
        switch (m.alg & PKI_ALG_NO_VARIANT_MASK) {
            case PKI_ALG_RSA:
            case PKI_ALG_DSA:
                if (m.maxKeySize >= 512) {
                    for (uint64_t size = 512; size <= m.maxKeySize; size *= 2)
                        entry.key_sizes.push_back(uint32_t(size));
                } else {
                    entry.key_sizes = {m.minKeySize, m.maxKeySize};
                }
                break;
            case PKI_ALG_GOST3410_2001:
            case PKI_ALG_GOST3410_2012_256: entry.key_sizes = {512}; break;
            case PKI_ALG_GOST3410_2012_512: entry.key_sizes = {1024}; break;
            default: entry.key_sizes = {m.minKeySize, m.maxKeySize}; break;
        }
        switch (m.alg & PKI_ALG_NO_VARIANT_MASK) {
            case PKI_ALG_DSA: OnlyDigest(digests, PKI_HASH_SHA1, entry.hash_algs); break;
            case PKI_ALG_GOST3410_2001: OnlyDigest(digests, PKI_HASH_GOST3411_94, entry.hash_algs); break;
            case PKI_ALG_GOST3410_2012_256: OnlyDigest(digests, PKI_HASH_GOST3411_2012_256, entry.hash_algs); break;
            case PKI_ALG_GOST3410_2012_512: OnlyDigest(digests, PKI_HASH_GOST3411_2012_512, entry.hash_algs); break;
            default:
                for (const PKCS11::MechanismInfo& d : digests) {
                    if (!IsGostDigest(d.alg)) entry.hash_algs.push_back(d.alg);
                }
                break;
        }
        list.push_back(std::move(entry));
    }
}

namespace CM {

const char* CertRequestResultText(int code) {
    for (const ResultText& row : kResultTexts) {
        if (row.code == code) return row.text;
    }
    return "Internal error";
}

bool MakeCertRequest(const PKCS11::TokenInfo& token, const CertRequestInfo& info, std::string& out) {
    const int code = CMT_MakeCertRequest(token, info, out);
    if (code != CertRequestOk) out = CertRequestResultText(code);
    return code == CertRequestOk;
}

}  // namespace CM
