// The checks of a certificate chain that both an operator's verification
// and (later) the IKE peer verification run.
#include "journal/log_ids.h"
#include "pkivault/cert_verify.h"

#include <stdio.h>

#include "pkivault/cert_chain.h"
#include "pkivault/cert_log.h"
#include "pkivault/cert_sign.h"
#include "pkivault/cert_time.h"
#include "settingstore/server.h"

namespace CM {

namespace {

const char kIgnoreKeyUsageSetting[] = "CERT_IGNORE_KEY_USAGE_BITS";
const uint8_t kKeyCertSign = 0x04;

bool Trusted(const X509Cert* cert) { return cert->info.kind == CertKindTrusted; }

bool CurrentlyValid(const X509Cert* cert, cert_time64_t now) {
    if (now != CERT_TIME_NONE && now < cert->info.valid_from) return false;
    return !(cert->info.valid_to < now);
}

}  // namespace

const char* ChainBuildText(uint32_t result) {
    switch (result) {
        case CertChainIncomplete: return "Certificates chain is not complete";
        case CertChainCycle: return "Certificates chain has cycle";
        case CertChainNotTrusted: return "Certificates chain is not trusted";
        default: return "Build certs chain error";
    }
}

namespace {

std::string Numbered(const char* format, unsigned value) {
    char text[160];
    snprintf(text, sizeof text, format, value);
    return text;
}

// The issuer's certificate-signing bit, or the setting that waives it.
bool IssuerMaySign(const X509Cert& issuer, unsigned position, std::string& error, const TLogIdent& ident) {
    if (issuer.extensions.key_usage[0] & kKeyCertSign) return true;
    std::string text;
    ttt_X509CertToLogString(issuer, text);
    if (!LPARAMS::server.IKE.CERT_IGNORE_KEY_USAGE_BITS.getValue()) {
        error = Numbered(
            "Signature cannot be checked. Issuer[%u] does not contain required key usage: "
            "Certificate Signing",
            position);
        TLogMessage(LOG_MSG_CM_CERTIFICATE_DOES_NOT_CONTAIN, ident).addStr("Certificate Signing").addStr(text);
        return false;
    }
    TLogMessage(LOG_MSG_CM_CERTIFICATE_DOES_NOT_CONTAIN_ENABLED_SETTING_ALLOWS, ident)
        .addStr("Certificate Signing")
        .addStr(kIgnoreKeyUsageSetting)
        .addStr(text);
    return true;
}

}  // namespace

bool cm_FindInTrustList(const X509Cert& cert, const LPCFG::cert_list_t& patterns) {
    if (patterns.empty()) return true;
    for (const LPCFG::cert_t& pattern : patterns) {
        if (cert.MatchToPattern(pattern, 0)) return true;
    }
    return false;
}

unsigned cm_VerifyCertChainTask(const X509CertsList& chain, const LPCFG::cert_list_t& trust, bool trustCheck,
                                std::string& error, const TLogIdent& ident) {
    const unsigned n = unsigned(chain.size());
    if (n == 0) return 0;
    const bool verifyTrusted = LPARAMS::server.IKE.CERT_CHAIN_VERIFY_TRUSTED.getValue();
    if (verifyTrusted) {
        if (!chain.back()->selfSigned) {
            error = "Selfsigned certificate not present in chain";
            return n;
        }
        if (!Trusted(chain.back())) {
            error = "Selfsigned certificate is not trusted";
            return n;
        }
    }
    if (trustCheck) {
        const cert_time64_t now = CertTimeNow();
        bool matched = Trusted(chain[0]) ? cm_FindInTrustList(*chain[0], trust) : trust.empty();
        if (n > 1 && !chain[1]->extensions.is_ca) {
            error = "Not CA certificate present in chain: " + chain[1]->info.subject;
            return 2;
        }
        for (unsigned k = 1; k < n; ++k) {
            const X509Cert* ca = chain[k];
            if (ca->extensions.path_len >= 0 && unsigned(ca->extensions.path_len) < k - 1) {
                error =
                    "The number of sub-CAs exceeds Path Length Constraint of the CA certificate: " + ca->info.subject;
                return k + 1;
            }
            if (!CurrentlyValid(ca, now)) {
                error = "Not currently valid certificate(s) present in chain";
                return k + 1;
            }
            if (!matched && Trusted(ca)) matched = cm_FindInTrustList(*ca, trust);
            if (k + 1 < n && !chain[k + 1]->extensions.is_ca) {
                error = "Not CA certificate present in chain: " + chain[k + 1]->info.subject;
                return k + 2;
            }
        }
        if (!matched) {
            error = "No one of the trusted certificates in chain don't matched to the field 'cert_trust' from LSP rule";
            return n;
        }
    }
    for (unsigned i = 0; i < n; ++i) {
        // A trusted certificate ends the walk unless trusted ones are checked too.
        if (!verifyTrusted && Trusted(chain[i])) return 0;
        const X509Cert* issuer = i + 1 < n ? chain[i + 1] : chain[i]->selfSigned ? chain[i] : nullptr;
        if (issuer == nullptr) return 0;
        if (!IssuerMaySign(*issuer, i, error, ident)) return i + 1;
        const int result = chain[i]->CheckSignature(*issuer);
        if (result == VerifyValid) continue;
        error = X509Cert_VerifyFailureText(result);
        if (n >= 3) error += Numbered(" (%u)", i);
        return i + 1;
    }
    return 0;
}

}  // namespace CM

int CMT_VerifyCertChain(const CM::X509Cert* cert, uint32_t crlMode, std::string& error) {
    const cert_time64_t now = CertTimeNow();
    if (now != CERT_TIME_NONE && now < cert->info.valid_from) {
        error = "Certificate will be valid from: ";
        CertTimeToString(cert->info.valid_from, error);
        return 0;
    }
    if (cert->info.valid_to < now) {
        error = "Certificate is not valid after: ";
        CertTimeToString(cert->info.valid_to, error);
        return 0;
    }
    if (cert->PrivateKeyEnd() < now) {
        error = "Private key of the certificate is not valid after: ";
        CertTimeToString(cert->PrivateKeyEnd(), error);
        return 0;
    }
    cert->AddRef();
    CM::X509CertsList chain{const_cast<CM::X509Cert*>(cert)};
    int result = 0;
    const uint32_t built = CMT_BuildCertChain(chain, CM::X509CertsList(), 7);
    if (built != CertChainTrusted && built != CertChainTrustedOpen) {
        error = CM::ChainBuildText(built);
    } else if (CM::cm_VerifyCertChainTask(chain, LPCFG::cert_list_t(), true, error, no_log_ident()) == 0) {
        result = CM::CertChainVerifyRevocation(chain, crlMode, std::string(), error, no_log_ident()) ? 1 : 0;
    }
    CM::X509CertsListClear(chain);
    return result;
}
