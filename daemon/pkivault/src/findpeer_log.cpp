// The texts of peer certificate verification: what was searched for (the
// identity, the rule, the CRL mode) and each chain with its kinds, dates
// and algorithms, so an administrator sees why a peer was or was not taken.
#include "findpeer_log.h"

#include "journal/log_ids.h"
#include "pkivault/cert_chain.h"
#include "pkivault/cert_log.h"
#include "pkivault/cert_time.h"
#include "settingstore/server.h"

namespace CM {

namespace {

const char* KindName(uint32_t kind) {
    // Indexed by the kind's number, so the order must follow the kind constants. 4 gives "income";
    // 7 is past the seven names and gives "undefined".
    static const char* const kNames[] = {"", "other", "trusted", "personal", "income", "underdone", "malformed"};
    return kind < sizeof kNames / sizeof kNames[0] ? kNames[kind] : "undefined";
}

// A pattern of 0 means no single pattern is meant. The index is shown only when there is a choice:
// 2 of three patterns gives "->cert_remote[2]", while a rule with one pattern is named alone.
void cmprint_SearchParams(std::string& out, const LPCFG::auth_ike_t& auth, const LPCFG::ipsecid_t& expected,
                          uint32_t crlMode, const std::string& prefix, unsigned pattern) {
    out += " \\\n\t  id_remote:\t ";
    if (auth.no_map_id_remote) {
        out += "ignored, 'no_map_id_remote' is set in LSP rule";
    } else {
        switch (expected.kind) {
            case LPCFG::ipsecid_t::NAME_IP: out += "(IP4) " + ttt_ipv4_identity_to_str(expected.value); break;
            case LPCFG::ipsecid_t::NAME_HOST: out += "(FQDN) " + expected.value; break;
            case LPCFG::ipsecid_t::NAME_USER: out += "(E-Mail) " + expected.value; break;
            case LPCFG::ipsecid_t::NAME_DN: out += "(DN) " + expected.text; break;
            default: break;
        }
    }
    out += " \\\n\t  LSP rule:\t '" + auth.name + "'";
    if (auth.cert_remote.empty()) {
        out += " - 'cert_remote' is empty";
    } else if (pattern != 0 && auth.cert_remote.size() >= 2) {
        out += "->cert_remote[" + std::to_string(pattern) + "]";
    }
    out += ",\t CRL processing: ";
    // The prefix is left out when CRLs are off, since no revocation check used it.
    if (crlMode == LPARAMS::CRL_DISABLE) {
        out += "disabled";
        return;
    }
    out += crlMode == LPARAMS::CRL_ENABLE_SOFT ? "enabled(soft)" : "enabled";
    if (!prefix.empty()) out += ": " + prefix;
}

// Prints one certificate per line, starting with the candidate and going two spaces deeper each
// time, so the third gets four spaces after linePrefix. An empty chain prints nothing.
void cmprint_Chain(std::string& out, const X509CertsList& chain, bool serial, const char* linePrefix) {
    const cert_time64_t now = CertTimeNow();
    for (size_t i = 0; i < chain.size(); ++i) {
        const X509Cert& c = *chain[i];
        out += linePrefix;
        out.append(2 * i, ' ');
        out += "[";
        if (c.info.is_ca) {
            out += c.selfSigned ? "Root CA, " : "CA, ";
        } else if (c.selfSigned) {
            out += "self-signed, ";
        }
        out += std::string(KindName(c.info.kind)) + "] " + c.info.subject;
        if (serial && i == 0) out += " / " + c.info.serial;
        // Later certificates show their algorithm only when it differs from the first one's, so
        // RSA, RSA, EC prints it on the first and third.
        if (i == 0 || c.info.key_alg != chain[0]->info.key_alg)
            out += std::string(" / ") + ttt_pki_alg_to_str(c.info.key_alg);
        // The first certificate's dates are left to the candidate's status, where the search
        // writes them when they fail.
        if (i >= 1) {
            if (now != CERT_TIME_NONE && now < c.info.valid_from) {
                CertTimeToString(c.info.valid_from, out += " - will be valid from: ");
            } else if (c.info.valid_to < now) {
                CertTimeToString(c.info.valid_to, out += " - not valid after: ");
            }
        }
        // When the chain stops at a certificate that is not self-signed, its issuer is the name
        // that would come next.
        if (i + 1 == chain.size() && !c.selfSigned) out += "\t (issuer: " + c.info.issuer + ")";
    }
}

}  // namespace

void CMLog_PeerCertificate_Selected(const PeerCertStatus& chosen, const LPCFG::auth_ike_t& auth,
                                    const LPCFG::ipsecid_t& expected, uint32_t crlMode, const std::string& prefix,
                                    const TLogIdent& ident) {
    std::string chain, search;
    // The serial is asked for here only, and cmprint_Chain gives it for the first certificate.
    cmprint_Chain(chain, chosen.chain, true, " \\\n\t  ");
    cmprint_SearchParams(search, auth, expected, crlMode, prefix, chosen.pattern_number);
    TLogMessage(LOG_MSG_CM_PEER_CERTIFICATE_SELECTED_SEARCH, ident).addStr(chain).addStr(search);
}

// The candidates were matched against identity, while expected only feeds the search text; the two
// differ when no_map_id_remote is set.
void CMLog_PeerCertificate_NotSelected(const PeerCertStatusList& candidates, const X509CertsList& received,
                                       const LPCFG::ipsecid_t& identity, const LPCFG::auth_ike_t& auth,
                                       const LPCFG::ipsecid_t& expected, uint32_t crlMode, const std::string& prefix,
                                       const TLogIdent& ident) {
    std::string search, text;
    cmprint_SearchParams(search, auth, expected, crlMode, prefix, 0);
    unsigned number = 0;
    for (const PeerCertStatus& c : candidates) {
        text += " \\\n\t  " + std::to_string(++number) + ": \t";
        if (!auth.cert_remote.empty()) text += "cert_remote[" + std::to_string(c.pattern_number) + "]: \t";
        text += c.status;
        cmprint_Chain(text, c.chain, false, " \\\n\t    ");
    }
    // What the peer sent for itself and no candidate stands for: without it
    // a refusal for a wrong name reads as if the peer had sent nothing.
    for (X509Cert* cert : received) {
        if (cert->info.is_ca || Listed(candidates, cert)) continue;
        // The name test is repeated to tell the two causes apart. Key usage and date failures
        // leave a candidate, so an unlisted certificate with a fitting name failed on the pattern
        // or the key algorithm.
        const bool named = identity.any || cert_map_to_lp_cfg_ipsecid(*cert, identity) != nullptr;
        text += " \\\n\t  received: \t";
        text += named ? "Does not match the rule's certificate patterns or key algorithm" : "Not issued for id_remote";
        const std::string& names = cert->extensions.subject_alt_name_text;
        text += ", alternative names: " + (names.empty() ? std::string("none") : names);
        // A list of one lets the chain printer show the certificate, with its issuer unless it is
        // self-signed.
        X509CertsList alone(1, cert);
        cmprint_Chain(text, alone, false, " \\\n\t    ");
    }
    // Counts candidates only; the "received:" entries are not included, so 0 can go with a text
    // that lists certificates.
    const uint32_t count = uint32_t(candidates.size());
    TLogMessage(LOG_MSG_CM_PEER_CERTIFICATE_NOT_SELECTED, ident)
        .addStr(search)
        .append_attr(elog::message_t::attr_t::u32, &count, sizeof count)
        .addStr(text);
}

}  // namespace CM
