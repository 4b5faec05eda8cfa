// The texts of local certificate selection: they name the policy's own
// fields (cert_local, id_local, no_map_id_local) and each candidate's
// reason, so an administrator sees why a negotiation found no certificate.
#include "findlocal_log.h"

#include "journal/log_ids.h"
#include "pkivault/cert_log.h"
#include "pkivault/cert_storage.h"
#include "settingstore/server.h"

namespace CM {

namespace {

const char kItem[] = " \\\n\t  ";  // starts each listed certificate

std::string Number(unsigned n) { return std::to_string(n); }

// Gives "subject / serial / algorithm"; the candidate lists leave the serial out.
void cmprint_Cert(std::string& out, const X509Cert& cert, bool withSerial) {
    out += cert.info.subject;
    if (withSerial) out += " / " + cert.info.serial;
    out += " / ";
    out += ttt_pki_alg_to_str(cert.info.key_alg);
}

// How the patterns are shown depends on their number: none is said outright, a single one is
// spelled out, and one of several is given by its 1-based index, such as "'rule'->cert_local[2]".
// An index of 0 means no particular pattern, and then nothing is added for several.
void cmprint_SearchParams(std::string& out, const LPCFG::auth_ike_t& auth, bool withRulePrefix,
                          const char* excludeSubject, unsigned patternIndex) {
    if (withRulePrefix) out += " \\\n\t  LSP rule: ";
    out += "'" + auth.name + "'";
    if (auth.key_alg != 0) out += std::string(" (") + ttt_pki_alg_to_str(auth.key_alg) + ")";
    if (auth.cert_local.empty()) {
        out += " - 'cert_local' is empty";
    } else if (auth.cert_local.size() == 1) {
        const LPCFG::cert_t& p = auth.cert_local.front();
        out += ", cert subject: " + (p.subject.empty() ? std::string("<any>") : p.subject);
        if (p.key_alg != 0) out += std::string(", key alg: ") + ttt_pki_alg_to_str(p.key_alg);
    } else if (patternIndex != 0) {
        out += "->cert_local[" + Number(patternIndex) + "]";
    }
    if (excludeSubject != nullptr) out += std::string(", exclude subject name: ") + excludeSubject;
}

// ": cert_local[i]" when the section has patterns.
void PatternPiece(std::string& out, const LocalCertLog& record, size_t patternCount) {
    if (patternCount != 0) out += ": cert_local[" + Number(record.pattern_index) + "]";
}

// The entry's own number and the pattern's index are separate counts: the second entry, found by
// the third pattern, starts "2: cert_local[3]: ".
void cmprint_NotMatchedCert(std::string& out, const LocalCertLog& record, size_t patternCount, unsigned number) {
    out += kItem + Number(number);
    PatternPiece(out, record, patternCount);
    out += ": \t";
    const X509Cert& cert = *record.cert;
    switch (record.status) {
        // The += yields out itself and is evaluated before the call, so the label stands ahead of
        // the date that CertTimeToString writes.
        case LocalCertNotYetValid: CertTimeToString(cert.info.valid_from, out += "Will be valid from: "); break;
        case LocalCertExpired: CertTimeToString(cert.info.valid_to, out += "Not valid after: "); break;
        case LocalCertPrivKeyExpired:
            CertTimeToString(cert.PrivateKeyEnd(), out += "Prvate Key not valid after: ");
            break;
        case LocalCertIdNotMatched: out += "Not matched to 'id_local'"; break;
        case LocalCertNoIkeExtKeyUsage: out += "Missing IKE/IPsec Extended Key Usage"; break;
        case LocalCertNotMatchedToCR: out += "Not matched to CR"; break;
        // Other states have no text, which leaves the reason blank.
        default: break;
    }
    out += ": \t";
    cmprint_Cert(out, cert, false);
}

std::string IdentityText(const LocalCertLog& record, const LPCFG::auth_ike_t& auth, const LPCFG::ipsecid_t& id) {
    if (id.value.empty()) return "empty - any local IP address will be used";
    std::string out;
    // The position is shown only when it tells something: with two entries in id_local and the
    // second matched, the text begins "[2] "; with a single entry it is left out.
    if (record.id_index != 0 && auth.id_local.size() != 1) out += "[" + Number(record.id_index) + "] ";
    // In this branch the identity was copied from the policy, so a DN is printed in full too;
    // below it was taken from the certificate.
    if (auth.no_map_id_local) {
        switch (id.kind) {
            case LPCFG::ipsecid_t::NAME_IP: out += "IP: " + ttt_ipv4_identity_to_str(id.value); break;
            case LPCFG::ipsecid_t::NAME_HOST: out += "DNS: " + id.value; break;
            case LPCFG::ipsecid_t::NAME_USER: out += "E-Mail: " + id.value; break;
            case LPCFG::ipsecid_t::NAME_DN: out += "DN: " + id.text; break;
            default: break;
        }
        return out + " (explicit - 'no_map_id_local' is set in LSP rule)";
    }
    switch (id.kind) {
        case LPCFG::ipsecid_t::NAME_IP:
            out += "IP - alt-subject from certificate: " + ttt_ipv4_identity_to_str(id.value);
            break;
        case LPCFG::ipsecid_t::NAME_HOST: out += "DNS - alt-subject from certificate: " + id.value; break;
        case LPCFG::ipsecid_t::NAME_USER: out += "E-Mail - alt-subject from certificate: " + id.value; break;
        // The name itself is not repeated, since the certificate's subject already stands in the
        // same message.
        case LPCFG::ipsecid_t::NAME_DN: out += "DN from certificate"; break;
        default: break;
    }
    return out;
}

uint32_t LocalCertificateCount() {
    // Counted under a fresh read lock after the search has released its own, so the number may
    // differ from the store that was searched.
    CertStorage& store = CertStorage::Instance();
    CertStorage::ReadLock lock(store);
    return uint32_t(store.personal_certs.size());
}

void AddU32(TLogMessage& message, uint32_t value) {
    message.append_attr(elog::message_t::attr_t::u32, &value, sizeof value);
}

}  // namespace

void CMLog_LocalCertificate_Found_(const LocalCertLog& record, const LPCFG::auth_ike_t& auth,
                                   const LPCFG::ipsecid_t& localId, const char* excludeSubject,
                                   const TLogIdent& ident) {
    std::string cert, search;
    cmprint_Cert(cert, *record.cert, true);
    // A certificate used although it failed the peer's requests is marked, so the log does not
    // read as a full match.
    if (record.status == LocalCertNotMatchedToCR) cert += " (Not matched to CR)";
    cmprint_SearchParams(search, auth, false, excludeSubject, record.pattern_index);
    TLogMessage(LOG_MSG_CM_LOCAL_CERTIFICATE_SELECTED_LSP, ident)
        .addStr(cert)
        .addStr(search)
        .addStr(IdentityText(record, auth, localId));
}

// Adds the search text, the number of candidates, the number of personal certificates in the store
// and the candidate list, in that order. With two candidates among five personal certificates the
// numbers are 2, then 5.
void CMLog_NotFound__(TLogMessage& message, const LocalCertLogs& records, const LPCFG::auth_ike_t& auth,
                      const char* excludeSubject) {
    std::string search, lines;
    // Index 0, because the candidates may come from different patterns; each line of the list
    // names its own.
    cmprint_SearchParams(search, auth, true, excludeSubject, 0);
    unsigned number = 0;
    for (const LocalCertLog& r : records) cmprint_NotMatchedCert(lines, r, auth.cert_local.size(), ++number);
    message.addStr(search);
    AddU32(message, uint32_t(records.size()));
    AddU32(message, LocalCertificateCount());
    message.addStr(lines);
}

void CMLog_LocalCertificateAlgs_Found_(const LocalCertLogs& records, const std::vector<pki_alg_t>& algs,
                                       const LPCFG::auth_ike_t& auth, const TLogIdent& ident) {
    std::string names, search, lines;
    for (size_t i = 0; i < algs.size(); ++i) {
        if (i != 0) names += ", ";
        names += ttt_pki_alg_to_str(algs[i]);
    }
    cmprint_SearchParams(search, auth, false, nullptr, 0);
    unsigned number = 0;
    bool rejected = false;
    for (const LocalCertLog& r : records) {
        if (r.status != LocalCertSelected) {
            rejected = true;
            continue;
        }
        lines += kItem + Number(++number);
        PatternPiece(lines, r, auth.cert_local.size());
        lines += ": \t";
        cmprint_Cert(lines, *r.cert, false);
    }
    // Fixed before the rejected ones continue the numbering: with two usable and one rejected
    // record it stays 2, while the rejected one is listed as 3.
    const uint32_t usable = number;
    // Needs a rejected record as well as verbose mode, so the heading is not printed above an
    // empty list.
    if (rejected && LPARAMS::server.LOG.VERBOSE_MODE_ON.getValue()) {
        lines += "\\\n\tNot matched:";
        for (const LocalCertLog& r : records) {
            if (r.status != LocalCertSelected) cmprint_NotMatchedCert(lines, r, auth.cert_local.size(), ++number);
        }
    }
    TLogMessage message(LOG_MSG_CM_FORM_IKE_PROPOSALS_USED, ident);
    message.addStr(names).addStr(search);
    AddU32(message, usable);
    AddU32(message, LocalCertificateCount());
    message.addStr(lines);
}

}  // namespace CM
