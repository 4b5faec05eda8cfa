// Peer certificate verification: received certificates, candidate
// collection per cert_remote pattern, chain building and checks.
#include "journal/log_ids.h"
#include "pkivault/findpeer.h"

#include "findpeer_log.h"
#include "pkivault/cert_chain.h"
#include "pkivault/cert_engine.h"
#include "pkivault/cert_log.h"
#include "pkivault/cert_time.h"
#include "pkivault/cert_verify.h"
#include "pkivault/pkivault.h"
#include "settingstore/server.h"

namespace CM {

namespace {

// The X.509 digitalSignature usage is bit 0, which DER puts at the top of the first byte.
const uint8_t kDigitalSignature = 0x80;
const char kIgnoreKeyUsageSetting[] = "CERT_IGNORE_KEY_USAGE_BITS";

std::string LogText(const X509Cert& cert) {
    std::string text;
    return ttt_X509CertToLogString(cert, text);
}

void cm_PeerCertPushBack(X509Cert* cert, PeerCertStatusList& candidates, unsigned pattern, const std::string& text) {
    candidates.emplace_back(cert, pattern, text);
}

// A certificate with the wrong identity, one that does not fit the pattern or one already listed
// is passed over without a record. One that fails on key usage or dates is listed with the reason
// as its status, and one listed with an empty status still awaits its chain checks.
void cm_SearchValidCertsInList(PeerCertStatusList& candidates, const X509CertsList& source, unsigned pattern,
                               const LPCFG::cert_t& filter, pki_alg_t alg, const LPCFG::ipsecid_t& expected,
                               const TLogIdent& ident) {
    for (X509Cert* cert : source) {
        if (!expected.any && cert_map_to_lp_cfg_ipsecid(*cert, expected) == nullptr) continue;
        if (!cert->MatchToPattern(filter, alg) || Listed(candidates, cert)) continue;
        if (!(cert->extensions.key_usage[0] & kDigitalSignature)) {
            // With the setting on, the missing usage is only logged and the dates are still
            // checked.
            if (!LPARAMS::server.IKE.CERT_IGNORE_KEY_USAGE_BITS.getValue()) {
                cm_PeerCertPushBack(cert, candidates, pattern,
                                    "Does not contain required key usage: Digital Signature");
                TLogMessage(LOG_MSG_CM_CERTIFICATE_DOES_NOT_CONTAIN, ident)
                    .addStr("Digital Signature")
                    .addStr(LogText(*cert));
                continue;
            }
            TLogMessage(LOG_MSG_CM_CERTIFICATE_DOES_NOT_CONTAIN_ENABLED_SETTING_ALLOWS, ident)
                .addStr("Digital Signature")
                .addStr(kIgnoreKeyUsageSetting)
                .addStr(LogText(*cert));
        }
        const cert_time64_t now = CertTimeNow();
        std::string status;
        if (now != CERT_TIME_NONE && now < cert->info.valid_from) {
            CertTimeToString(cert->info.valid_from, status = "Will be valid from: ");
        } else if (cert->info.valid_to < now) {
            CertTimeToString(cert->info.valid_to, status = "Not valid after: ");
        }
        cm_PeerCertPushBack(cert, candidates, pattern, status);
    }
}

// Chain building and checks of one candidate; its status stays empty when it passes.
void VerifyCandidate(PeerCertStatus& candidate, const LPCFG::auth_ike_t& auth, const X509CertsList& received,
                     uint32_t crlMode, const std::string& prefix, const TLogIdent& ident) {
    const uint32_t built = CMT_BuildCertChain(candidate.chain, received, ChainSearchTrusted | ChainSearchOther);
    // Only these two outcomes go on; for any other the chain text becomes the status, which marks
    // the candidate as refused.
    if (built != CertChainTrusted && built != CertChainTrustedOpen) {
        candidate.status = ChainBuildText(built);
        return;
    }
    // The revocation check runs only on a chain that passed here, so it adds nothing to one
    // already refused.
    if (cm_VerifyCertChainTask(candidate.chain, auth.cert_trust, true, candidate.status, ident) != 0) return;
    // Its verdict is in candidate.status, which the caller reads.
    if (crlMode != LPARAMS::CRL_DISABLE)
        (void)CertChainVerifyRevocation(candidate.chain, crlMode, prefix, candidate.status, ident);
}

// A usable received certificate into the list; the list takes the reference.
bool Receive(X509CertsList& received, X509Cert* cert, log_msg_id logged, const TLogIdent& ident) {
    // Callers hand over the certificate in both outcomes: an unusable one is closed here, so they
    // must not use it after false.
    if (cert->CanBeUsed() != CertUsable) {
        VCertHandleClose(cert);
        return false;
    }
    cert->info.kind = CertKindPeer;
    received.push_back(cert);
    TLogMessage(logged, ident).addStr(LogText(*cert));
    return true;
}

}  // namespace

bool VCertsListAddRawX509(X509CertsList& received, const void* der, size_t length, const TLogIdent& ident) {
    void* handle = CertEngine_CreateCertHandle(der, uint32_t(length));
    if (handle == nullptr) {
        TLogMessage(LOG_MSG_CM_FAILED_PARSE_RECEIVED_X509, ident);
        return false;
    }
    return Receive(received, new X509Cert(handle, nullptr), LOG_MSG_CM_RECEIVED_CERTIFICATE_X509, ident);
}

bool VCertsListAddRawPKCS7(X509CertsList& received, const void* data, size_t length, const TLogIdent& ident) {
    std::vector<void*> handles;
    if (CertEngine_ReadP7CCertData(data, uint32_t(length), handles, nullptr) != 0) {
        // The call may have produced some handles before failing. No X509Cert holds them yet, so
        // they are closed here, and nothing from the bundle is added.
        for (void* h : handles) CertEngine_CloseCertHandle(h);
        TLogMessage(LOG_MSG_CM_FAILED_PARSE_RECEIVED_CERTIFICATES, ident);
        return false;
    }
    // The engine hands them out last first; the peer's order is kept.
    for (auto it = handles.rbegin(); it != handles.rend(); ++it)
        Receive(received, new X509Cert(*it, nullptr), LOG_MSG_CM_RECEIVED_CERTIFICATE_PKCS7, ident);
    // True means the bundle was read; single certificates in it may still have been refused by
    // Receive.
    return true;
}

// Patterns are tried in order and the first candidate to pass wins, so later patterns are not even
// searched. What the peer sent is listed before the store's certificates and so preferred. The
// caller gets its own reference to release, or null after the refusal is logged.
const X509Cert* IkeVerifyPeerCertificate(const LPCFG::auth_ike_t& auth, const LPCFG::ipsecid_t& expected,
                                         const X509CertsList& received, uint32_t crlMode, const std::string& crlPrefix,
                                         const TLogIdent& ident) {
    LPCFG::ipsecid_t anyDn;
    anyDn.kind = LPCFG::ipsecid_t::NAME_DN;
    anyDn.any = true;
    // With no_map_id_remote an any-name identity takes the place of the expected one, which then
    // serves only for the log.
    const LPCFG::ipsecid_t& identity = auth.no_map_id_remote ? anyDn : expected;
    const bool anyPattern = auth.cert_remote.empty();
    const LPCFG::cert_list_t& patterns = anyPattern ? *CM_GetAnyCertPatternList() : auth.cert_remote;
    const pki_alg_t alg = anyPattern ? auth.key_alg : 0;

    CertStorage& store = CertStorage::Instance();
    PeerCertStatusList candidates;
    unsigned number = 0;
    for (const LPCFG::cert_t& pattern : patterns) {
        ++number;
        // Marks where this pattern's candidates begin, so earlier ones are not verified again. If
        // pattern 1 left three and pattern 2 adds two, checking starts at the fourth.
        const size_t before = candidates.size();
        cm_SearchValidCertsInList(candidates, received, number, pattern, alg, identity, ident);
        {
            // Held only while listing; chains are built and checked outside this lock.
            CertStorage::ReadLock lock(store);
            cm_SearchValidCertsInList(candidates, store.untrusted_certs, number, pattern, alg, identity, ident);
        }
        // With an any-name identity, trusted certificates that fit the pattern would become
        // candidates without any link to the peer, so they are searched only for a definite name.
        if (!identity.any) {
            CertStorage::ReadLock lock(store);
            cm_SearchValidCertsInList(candidates, store.trusted_certs, number, pattern, alg, identity, ident);
        }
        auto it = candidates.begin();
        std::advance(it, before);
        for (; it != candidates.end(); ++it) {
            // A status set during the search means the certificate is already refused; an empty
            // one after VerifyCandidate means it passed.
            if (!it->status.empty()) continue;
            VerifyCandidate(*it, auth, received, crlMode, crlPrefix, ident);
            if (!it->status.empty()) continue;
            // The first certificate of the chain is the candidate itself. Its added reference
            // keeps it alive when candidates is destroyed on return.
            X509Cert* chosen = it->chain[0];
            chosen->AddRef();
            CMLog_PeerCertificate_Selected(*it, auth, expected, crlMode, crlPrefix, ident);
            return chosen;
        }
    }
    CMLog_PeerCertificate_NotSelected(candidates, received, identity, auth, expected, crlMode, crlPrefix, ident);
    return nullptr;
}

}  // namespace CM
