// The certificate store as the policy commands see it, through the
// certificate controller.
#include "policyctl/cert_lookup.h"

#include "consolekit/certs_controller.h"

bool personal_cert_subjects(std::vector<std::string>& out) {
    out.clear();
    VpnCertsController ctl;
    std::vector<CertInfo> certs;
    std::vector<PKCS11::TokenInfo> tokens;
    if (!ctl.EnumCertificates(VpnCertsController::ListPersonal, certs, tokens)) return false;
    for (const CertInfo& cert : certs) out.push_back(cert.subject);
    return true;
}

bool preshared_key_names(std::vector<std::string>& out) {
    out.clear();
    VpnCertsController ctl;
    std::vector<CM::PresharedKeyInfo> keys;
    std::vector<PKCS11::TokenInfo> tokens;
    if (!ctl.EnumPresharedKeys(keys, tokens)) return false;
    for (const CM::PresharedKeyInfo& key : keys) out.push_back(key.name);
    return true;
}

bool personal_cert_alt_names(int index, std::string& out) {
    out.clear();
    VpnCertsController ctl;
    std::vector<CertInfo> certs;
    std::vector<PKCS11::TokenInfo> tokens;
    if (!ctl.EnumCertificates(VpnCertsController::ListPersonal, certs, tokens) || index < 0 ||
        static_cast<size_t>(index) >= certs.size())
        return false;
    CertExtentions extensions;
    std::string publicKey;
    if (!ctl.GetCertDetails(tokens[static_cast<size_t>(index)], certs[static_cast<size_t>(index)], extensions,
                            publicKey))
        return false;
    out = extensions.subject_alt_name_text;
    return true;
}
