#include "pkivault/cert_sign.h"

#include <memory>
#include <vector>

#include "tokenhub.h"

namespace CM {

namespace {

const pki_alg_t kHashPart = 0xFFFF0000u;
const pki_alg_t kKeyPart = 0xFF00FFFFu;

}  // namespace

int X509Cert_Sign(PKCS11::TokenSession& session, const std::string& keyId, pki_alg_t key, pki_alg_t hash,
                  const std::string& data, std::string& signature) {
    std::string digest;
    if (!session.Digest(hash, data, digest)) return SignDigestFailed;
    if (key == PKI_ALG_RSA) asn_add_alg_to_digest(digest, hash);
    if (!session.Sign(key | (hash & PKI_ALG_NO_VARIANT_MASK), keyId, digest, signature)) return SignFailed;
    return SignOk;
}

int X509Cert_Verify(pki_alg_t alg, const std::string& publicKey, const std::string& data,
                    const std::string& signature) {
    std::vector<PKCS11::TokenInfo> tokens;
    PKCS11::Manager::Instance().EnumTokens(tokens, nullptr, alg);
    if (tokens.empty()) return VerifyNoToken;
    std::unique_ptr<PKCS11::TokenSession> session;
    for (const PKCS11::TokenInfo& token : tokens) {
        session.reset(new PKCS11::TokenSession(token, PKCS11::TokenSession::OpenNoLogin, nullptr, nullptr));
        if (session->opened) break;
        session.reset();
    }
    if (!session) return VerifyNoSession;
    std::string digest;
    if (!session->Digest(alg & kHashPart, data, digest)) return VerifyDigestFailed;
    if ((alg & kKeyPart) == PKI_ALG_RSA) asn_add_alg_to_digest(digest, alg & kHashPart);
    return session->Verify(alg, publicKey, digest, signature) ? VerifyValid : VerifyInvalid;
}

}  // namespace CM
