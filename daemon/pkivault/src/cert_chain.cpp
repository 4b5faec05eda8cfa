// Issuer search, chain building, the local chain check for IKE certificate
// requests and the mapping of certificates to policy identities.
#include "pkivault/cert_chain.h"

namespace {

using CM::X509Cert;
using CM::X509CertsList;

typedef bool (*IssuerMatch)(const X509Cert& cert, const X509Cert& candidate);

bool subject_keyid_equal_(const X509Cert& cert, const X509Cert& candidate) {
    return cert.extensions.authority_key_id == candidate.extensions.subject_key_id_text;
}

bool subject_name_equal_(const X509Cert& cert, const X509Cert& candidate) {
    return cert.info.issuer == candidate.info.subject;
}

// The candidate's key must be of the kind that signed the certificate; a
// PSS signature counts as RSA.
bool KeyFitsSignature(const X509Cert& cert, const X509Cert& candidate) {
    pki_alg_t signer = cert.info.sign_alg & PKI_ALG_KEY_MASK;
    if (signer == PKI_ALG_RSASSA_PSS) signer = PKI_ALG_RSA;
    return (candidate.info.key_alg & PKI_ALG_NO_VARIANT_MASK) == signer;
}

// Among the candidates of one list: the latest-starting one whose validity
// covers the certificate's start, else the first one found.
struct MoreActualIssuerFinder {
    X509Cert* operator()(const X509CertsList& list, const X509Cert& cert, IssuerMatch match) const {
        X509Cert* fallback = nullptr;
        X509Cert* best = nullptr;
        for (X509Cert* candidate : list) {
            if (!KeyFitsSignature(cert, *candidate) || !match(cert, *candidate)) continue;
            if (fallback == nullptr) fallback = candidate;
            const CertInfo& c = candidate->info;
            const bool valid = c.valid_from <= cert.info.valid_from && cert.info.valid_from <= c.valid_to;
            if (valid && (best == nullptr || c.valid_from > best->info.valid_from)) best = candidate;
        }
        X509Cert* found = best != nullptr ? best : fallback;
        if (found != nullptr) found->AddRef();
        return found;
    }
};

// The caller holds the store's read lock.
X509Cert* FindIssuer_(const MoreActualIssuerFinder& finder, IssuerMatch match, const X509Cert& cert,
                      const X509CertsList& extra, uint32_t flags) {
    CM::CertStorage& store = CM::CertStorage::Instance();
    X509Cert* found = nullptr;
    if (flags & ChainSearchTrusted) found = finder(store.trusted_certs, cert, match);
    if (found == nullptr) found = finder(extra, cert, match);
    if (found == nullptr && (flags & ChainSearchOther)) found = finder(store.untrusted_certs, cert, match);
    if (found == nullptr && (flags & ChainSearchPersonal)) found = finder(store.personal_certs, cert, match);
    return found;
}

// By authority key identifier first when the certificate has one, then by
// name; with `lock`, the store's read lock is taken around each search.
X509Cert* FindIssuerOf(const X509Cert& cert, const X509CertsList& extra, uint32_t flags, bool lock) {
    const MoreActualIssuerFinder finder;
    auto search = [&](IssuerMatch match) {
        if (!lock) return FindIssuer_(finder, match, cert, extra, flags);
        CM::CertStorage::ReadLock guard(CM::CertStorage::Instance());
        return FindIssuer_(finder, match, cert, extra, flags);
    };
    X509Cert* issuer = nullptr;
    if (!cert.extensions.authority_key_id.empty()) issuer = search(subject_keyid_equal_);
    if (issuer == nullptr) issuer = search(subject_name_equal_);
    return issuer;
}

bool Trusted(const X509Cert* cert) { return cert->info.kind == CertKindTrusted; }

}  // namespace

uint32_t CMT_BuildCertChain(X509CertsList& chain, const X509CertsList& extra, uint32_t flags) {
    if (chain.empty()) return CertChainIncomplete;
    const X509Cert* current = chain.front();
    while (!current->selfSigned && !((flags & ChainStopAtTrusted) && Trusted(current))) {
        X509Cert* issuer = FindIssuerOf(*current, extra, flags, true);
        if (issuer == nullptr) return Trusted(current) ? CertChainTrustedOpen : CertChainIncomplete;
        chain.push_back(issuer);
        if (chain.size() > 2) {
            for (size_t i = 0; i + 1 < chain.size(); ++i) {
                if (chain[i] == issuer || chain[i]->der == issuer->der) return CertChainCycle;
            }
        }
        current = issuer;
    }
    size_t first = 0;
    while (first < chain.size() && !Trusted(chain[first])) ++first;
    if (first == chain.size()) return CertChainNotTrusted;
    for (size_t i = first; i < chain.size(); ++i) {
        if (!Trusted(chain[i])) return CertChainNotTrusted;
    }
    return CertChainTrusted;
}

namespace CM {

bool CheckLocalChainUnlocked(const X509Cert* cert, const IkeCertRequestIter& requests) {
    const X509CertsList none;
    cert->AddRef();
    const X509Cert* current = cert;
    for (;;) {
        const std::string& id = requests.format == 1 ? current->publicKeyHash : current->subjectDer;
        if (requests.match(id, requests.context)) break;
        X509Cert* issuer = current->selfSigned ? nullptr : FindIssuerOf(*current, none, 7, false);
        VCertHandleClose(current);
        if (issuer == nullptr) return false;
        current = issuer;
    }
    VCertHandleClose(current);
    return true;
}

}  // namespace CM

const std::string* cert_map_to_lp_cfg_ipsecid(const CM::X509Cert& cert, const LPCFG::ipsecid_t& id) {
    const std::string* value = nullptr;
    switch (id.kind) {
        case LPCFG::ipsecid_t::NAME_IP: value = &cert.extensions.alt_subject.ip; break;
        case LPCFG::ipsecid_t::NAME_HOST: value = &cert.extensions.alt_subject.dns; break;
        case LPCFG::ipsecid_t::NAME_USER: value = &cert.extensions.alt_subject.email; break;
        case LPCFG::ipsecid_t::NAME_DN: value = &cert.subjectDer; break;
        default: return nullptr;
    }
    if (value->empty()) return nullptr;
    if (id.any) return value;
    if (id.kind == LPCFG::ipsecid_t::NAME_DN) return id.text == cert.info.subject ? value : nullptr;
    return id.value == *value ? value : nullptr;
}

unsigned cert_map_to_lp_cfg_ipsecid_list(LPCFG::ipsecid_t* out, const CM::X509Cert& cert,
                                         const LPCFG::ipsecid_list_t& ids) {
    unsigned position = 0;
    for (const LPCFG::ipsecid_t& id : ids) {
        ++position;
        const std::string* value = cert_map_to_lp_cfg_ipsecid(cert, id);
        if (value == nullptr) continue;
        if (out != nullptr) {
            out->kind = id.kind;
            out->value = *value;
        }
        return position;
    }
    return 0;
}
