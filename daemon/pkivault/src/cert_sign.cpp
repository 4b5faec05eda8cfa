// Signatures on tokens: the two primitives and the IKEv1 and IKEv2
// operations of the daemon with their signature formats and log texts.
#include "journal/log_ids.h"
#include "pkivault/cert_sign.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "asn_oidmap.h"
#include "dsa_signature.h"
#include "pkivault/cert_log.h"
#include "pkivault/pkivault.h"
#include "pkivault/x509cert.h"
#include "settingstore/server.h"
#include "tokenhub.h"

namespace CM {

namespace {

const pki_alg_t kHashPart = 0xFFFF0000u;
const pki_alg_t kKeyPart = 0xFF00FFFFu;

// The generic catalogue entries these texts go out with.
// Continues a log text on the next line before each bracketed tag.
const char kSep[] = "\\\n\t";

// IKEv1 and Ike2Sign texts name an unnamed code in lower case, as the
// signature table does; Ike2Verify texts use the log's own "Unknown".
const char* AlgName(pki_alg_t alg) { return I2S_PKI_ALG_T->getString(alg, "unknown"); }

std::string Tag(const char* tag) { return std::string(kSep) + tag; }

bool Verbose() { return LPARAMS::server.LOG.VERBOSE_MODE_ON.getValue(); }

// The first of the listed tokens that opens a public session (its place in
// `opened`), or null; with `ident`, each token that does not open is logged.
std::unique_ptr<PKCS11::TokenSession> FirstOpenSession(const std::vector<PKCS11::TokenInfo>& tokens,
                                                       const TLogIdent* ident, size_t* opened = nullptr) {
    for (size_t i = 0; i < tokens.size(); ++i) {
        const PKCS11::TokenInfo& token = tokens[i];
        auto session =
            std::make_unique<PKCS11::TokenSession>(token, PKCS11::TokenSession::OpenNoLogin, nullptr, nullptr);
        if (session->opened) {
            if (opened != nullptr) *opened = i;
            return session;
        }
        if (ident != nullptr)
            TLogMessage(LOG_MSG_TODO_INFO_5ARGS, *ident)
                .addStr("Can't open public session on token")
                .addStr(Tag("[token] "))
                .addStr(token.label);
    }
    return nullptr;
}

// GOST R 34.10-2001 signatures travel in IKEv1 with their bytes reversed.
void Reverse(std::string& signature) { std::reverse(signature.begin(), signature.end()); }

// The token's DER signature as IKEv1 carries it: r || s, each unsigned and
// left-padded to the octets of the key's q, so that the peer splits it at the
// half. The INTEGERs' own contents vary in length (a sign octet, a dropped
// leading zero) and would move the split.
bool DsaFixedHalves(const X509Cert& cert, std::string& signature) {
    asn_pubkey_t key;
    PKCS11::DsaPublicKey dsa;
    if (!asn_read_pubkey(cert.publicKey.data(), uint32_t(cert.publicKey.size()), key) ||
        !PKCS11::ReadDsaPublicKey(key, dsa))
        return false;
    std::string raw;
    if (!PKCS11::DsaDerToRaw(signature, dsa.subprimeBytes, raw)) return false;
    signature.swap(raw);
    return true;
}

// r || s as received (each half the INTEGER contents as they stand) into
// SEQUENCE { INTEGER r, INTEGER s }; a trailing odd byte is dropped.
std::string DsaToDer(const std::string& signature) {
    const size_t half = signature.size() / 2;
    asn_tag_t_<72> r(asn_tag_t::INTEGER), s(asn_tag_t::INTEGER);
    r.append(signature.substr(0, half));
    s.append(signature.substr(half, half));
    asn_tag_t_<160> sequence(asn_tag_t::SEQUENCE);
    sequence.append(r);
    sequence.append(s);
    std::string der;
    sequence.assign_to(der);
    return der;
}

// The hash named inside an RSA signature's DigestInfo; 0 (with a warning)
// when no token recovers the block or it names no known hash.
pki_alg_t RecoveredRsaHash(const X509Cert& peer, pki_alg_t alg, const std::string& signature, const TLogIdent& ident) {
    std::vector<PKCS11::TokenInfo> tokens;
    PKCS11::Manager::Instance().EnumTokens(tokens, nullptr, alg);
    std::string block;
    bool recovered = false;
    for (const PKCS11::TokenInfo& token : tokens) {
        PKCS11::TokenSession session(token, PKCS11::TokenSession::OpenNoLogin, nullptr, nullptr);
        if (session.opened && session.VerifyDecrypt(alg, peer.publicKey, signature, &block)) {
            recovered = true;
            break;
        }
    }
    asn_algorid_t algorithm;
    if (!recovered || !asn_read_alg_from_digest(algorithm, block)) {
        TLogMessage(LOG_MSG_TODO_WARN, ident)
            .addStr("CM::Ike2Verify: can't parse rsa sign buffer, peer cert: " + peer.info.subject +
                    ", key alg: " + ttt_pki_alg_to_str(peer.info.key_alg) + ", auth alg: " + ttt_pki_alg_to_str(alg));
        return 0;
    }
    const pki_alg_t hash = PKI_OID_TO_HASH_ALG(algorithm.oid.data, algorithm.oid.length);
    if (hash == 0) {
        std::string dotted;
        oid_asn_to_str_(algorithm.oid.data, algorithm.oid.data + algorithm.oid.length, dotted);
        TLogMessage(LOG_MSG_TODO_WARN, ident)
            .addStr("CM::Ike2Verify: undefined digest oid: " + dotted + ", peer cert: " + peer.info.subject +
                    ", key alg: " + ttt_pki_alg_to_str(peer.info.key_alg) + ", auth alg: " + ttt_pki_alg_to_str(alg));
    }
    return hash & PKI_ALG_NO_VARIANT_MASK;
}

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
    std::unique_ptr<PKCS11::TokenSession> session = FirstOpenSession(tokens, nullptr);
    if (!session) return VerifyNoSession;
    std::string digest;
    if (!session->Digest(alg & kHashPart, data, digest)) return VerifyDigestFailed;
    if ((alg & kKeyPart) == PKI_ALG_RSA) asn_add_alg_to_digest(digest, alg & kHashPart);
    return session->Verify(alg, publicKey, digest, signature) ? VerifyValid : VerifyInvalid;
}

const char* X509Cert_VerifyFailureText(int result) {
    switch (result) {
        case VerifyDigestFailed: return "Digest error";
        case VerifyInvalid: return "Invalid signature";
        case VerifyNoToken: return "No token to verify signature";
        case VerifyNoSession: return "Can't open token to verify signature";
        default: return "Can't verify signature";
    }
}

bool IkeSign(const X509Cert* cert, const std::string& data, std::string& signature, const TLogIdent& ident) {
    PKCS11::TokenSession session(cert->token, PKCS11::TokenSession::OpenLogin, nullptr, nullptr);
    if (!session.opened) {
        TLogMessage(LOG_MSG_TODO_ERROR_5ARGS, ident)
            .addStr("Can't open private session on token")
            .addStr(Tag("[token] "))
            .addStr(cert->token.label)
            .addStr(Tag("[cert] "))
            .addStr(cert->info.subject);
        return false;
    }
    const pki_alg_t key = cert->info.key_alg;
    const bool dsa = (key & PKI_ALG_NO_VARIANT_MASK) == PKI_ALG_DSA;
    if (!session.Sign(key, cert->info.id, data, signature) || (dsa && !DsaFixedHalves(*cert, signature))) {
        TLogMessage(LOG_MSG_TODO_ERROR_5ARGS, ident)
            .addStr("Can't ike sign on token")
            .addStr(Tag("[token] "))
            .addStr(cert->token.label)
            .addStr(Tag("[private key] "))
            .addStr(AlgName(key));
        return false;
    }
    if ((key & PKI_ALG_NO_VARIANT_MASK) == PKI_ALG_GOST3410_2001) Reverse(signature);
    return true;
}

bool IkeVerify(const X509Cert* cert, const std::string& data, std::string& signature, const TLogIdent& ident) {
    const pki_alg_t key = cert->info.key_alg;
    std::vector<PKCS11::TokenInfo> tokens;
    PKCS11::Manager::Instance().EnumTokens(tokens, nullptr, key);
    if (tokens.empty()) {
        TLogMessage(LOG_MSG_TODO_ERROR_5ARGS, ident)
            .addStr("Can't find tokens for ike verify")
            .addStr(Tag("[peer cert key alg] "))
            .addStr(AlgName(key));
        return false;
    }
    switch (key & PKI_ALG_NO_VARIANT_MASK) {
        case PKI_ALG_DSA: signature = DsaToDer(signature); break;
        case PKI_ALG_GOST3410_2001: Reverse(signature); break;
        default: break;
    }
    size_t used = 0;
    std::unique_ptr<PKCS11::TokenSession> session = FirstOpenSession(tokens, &ident, &used);
    if (!session) {
        TLogMessage(LOG_MSG_TODO_ERROR_5ARGS, ident)
            .addStr("Can't open public session for ike verify")
            .addStr(Tag("[peer cert key alg] "))
            .addStr(AlgName(key));
        return false;
    }
    if (!session->Verify(key, cert->publicKey, data, signature)) {
        TLogMessage(LOG_MSG_TODO_ERROR_5ARGS, ident)
            .addStr("Can't ike verify on token")
            .addStr(Tag("[token] "))
            .addStr(tokens[used].label)
            .addStr(Tag("[public key] "))
            .append_attr(elog::message_t::attr_t::pki_alg, &key, sizeof key);
        return false;
    }
    return true;
}

bool Ike2Sign(const X509Cert* cert, pki_alg_t alg, const std::string& data, std::string& signature,
              const TLogIdent& ident) {
    const std::string where = Tag("[token] ") + cert->token.label + Tag("[cert] ") + cert->info.subject;
    PKCS11::TokenSession session(cert->token, PKCS11::TokenSession::OpenLogin, nullptr, nullptr);
    if (!session.opened) {
        TLogMessage(LOG_MSG_TODO_ERROR_1ARG, ident)
            .addStr("Ike2Sign: Can't open private session on token" + where + Tag("[key alg] ") +
                    AlgName(cert->info.key_alg));
        return false;
    }
    const int result = X509Cert_Sign(session, cert->info.id, alg & kKeyPart, alg & kHashPart, data, signature);
    if (result == SignOk) return true;
    TLogMessage(LOG_MSG_TODO_ERROR_1ARG, ident)
        .addStr(std::string(result == SignDigestFailed ? "Ike2Sign: can't form digest" : "Ike2Sign: can't form sign") +
                where + Tag("[sign alg] ") + AlgName(alg) + Tag("[digest alg] ") + AlgName(alg & kHashPart));
    return false;
}

bool Ike2Verify(const X509Cert* cert, pki_alg_t alg, const std::string& data, const std::string& signature,
                const TLogIdent& ident) {
    const std::string peer =
        ", peer cert: " + cert->info.subject + ", key alg: " + ttt_pki_alg_to_str(cert->info.key_alg);
    if ((alg & kHashPart) == 0) {
        pki_alg_t hash = Ike2DefaultHash(alg);
        if (hash == 0 && (alg & PKI_ALG_NO_VARIANT_MASK) == PKI_ALG_RSA)
            hash = RecoveredRsaHash(*cert, alg, signature, ident);
        if (hash == 0) hash = cert->info.sign_alg & PKI_ALG_HASH_MASK;
        alg |= hash;
    }
    if ((alg & 0xFF) == 0 || (alg & PKI_ALG_HASH_MASK) == 0)
        TLogMessage(LOG_MSG_TODO_WARN, ident)
            .addStr(std::string("CM::Ike2Verify: not sign alg:") + ttt_pki_alg_to_str(alg) + peer);
    pki_alg_t keyPart = alg & kKeyPart;
    if ((keyPart & PKI_ALG_NO_VARIANT_MASK) == PKI_ALG_RSASSA_PSS)
        keyPart = (keyPart & ~PKI_ALG_NO_VARIANT_MASK) | PKI_ALG_RSA;
    if ((keyPart & PKI_ALG_NO_VARIANT_MASK) != (cert->info.key_alg & PKI_ALG_NO_VARIANT_MASK))
        TLogMessage(LOG_MSG_TODO_WARN, ident)
            .addStr(std::string("CM::Ike2Verify: incompatible sign alg:") + ttt_pki_alg_to_str(keyPart) + peer +
                    ", auth alg: " + ttt_pki_alg_to_str(alg));
    const int result = X509Cert_Verify(alg, cert->publicKey, data, signature);
    if (result == VerifyValid) {
        if (Verbose())
            TLogMessage(LOG_MSG_TODO_INFO_1ARG, ident)
                .addStr("CM::Ike2Verify ok" + peer + ", sign alg: " + ttt_pki_alg_to_str(alg));
        return true;
    }
    TLogMessage(LOG_MSG_TODO_ERROR_1ARG, ident)
        .addStr(std::string("CM::Ike2Verify failed: ") + X509Cert_VerifyFailureText(result) + peer +
                ", sign alg: " + ttt_pki_alg_to_str(alg));
    return false;
}

}  // namespace CM
