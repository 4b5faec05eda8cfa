#include "pkivault/cert_log.h"

#include "iputils.h"
#include "pkivault/x509cert.h"

namespace {

const char kLine[] = " \\\n\t\t";

void AppendCertInfo(const CertInfo& info, std::string& out) {
    out += kLine;
    out += "Subject: " + info.subject;
    out += kLine;
    out += "Issuer: " + info.issuer;
    out += kLine;
    out += "Sn: " + info.serial;
    out += kLine;
    out += "KeyAlg: ";
    out += ttt_pki_alg_to_str(info.key_alg);
    out += ", \tValid from: ";
    CertTimeToString(info.valid_from, out);
    out += " to: ";
    CertTimeToString(info.valid_to, out);
}

void AppendCRLInfo(const CRLInfo& info, std::string& out) {
    out += kLine;
    out += "Issuer: " + info.issuer;
    out += kLine;
    out += "Number: " + info.crl_number;
    out += kLine;
    out += "SignAlg: ";
    out += ttt_pki_alg_to_str(info.sign_alg);
}

void AppendField(const char* label, const std::string& value, std::string& out) {
    out += kLine;
    out += label;
    out += value;
}

}  // namespace

std::string ttt_ipv4_identity_to_str(const std::string& value) {
    uint32_t address = 0;
    for (size_t i = 0; i < 4 && i < value.size(); ++i) address = address << 8 | uint8_t(value[i]);
    char text[IPUtils::kIpTextSize];
    return IPUtils::ip2str(address, text);
}

const char* ttt_pki_alg_to_str(pki_alg_t alg) { return I2S_PKI_ALG_T->getString(alg, "Unknown"); }

std::string& ttt_X509CertToLogString(const CM::X509Cert& cert, std::string& out) {
    AppendCertInfo(cert.info, out);
    return out;
}

std::string& ttt_CertInfoToLogString(const CertInfo& info, std::string& out) {
    out.clear();
    AppendCertInfo(info, out);
    return out;
}

std::string& ttt_X509CRLToLogString(const CM::X509CRL& crl, std::string& out) {
    out.clear();
    AppendCRLInfo(crl.info, out);
    return out;
}

std::string& ttt_CRLInfoToLogString(const CRLInfo& info, std::string& out) {
    out.clear();
    AppendCRLInfo(info, out);
    return out;
}

std::string& ttt_TokenInfoToLogString(const PKCS11::TokenInfo* token, std::string& out) {
    out.clear();
    if (token == nullptr) return out;
    out += kLine;
    out += "label: " + token->label + ",\t serial: " + token->serialNumber;
    return out;
}

std::string& ttt_CertPatternToLogString(const LPCFG::cert_t& pattern, std::string& out) {
    const size_t start = out.size();
    if (!pattern.subject.empty())
        AppendField(pattern.subject_exact ? "Subject: " : "Subject attrs: ", pattern.subject, out);
    if (!pattern.issuer.empty()) AppendField(pattern.issuer_exact ? "Issuer: " : "Issuer attrs: ", pattern.issuer, out);
    if (pattern.key_alg != 0) AppendField("KeyAlg: ", ttt_pki_alg_to_str(pattern.key_alg), out);
    if (!pattern.cert_sn.empty()) AppendField("Sn: ", pattern.cert_sn, out);
    if (!pattern.cert_md5.empty()) AppendField("MD5: ", pattern.cert_md5, out);
    if (!pattern.cert_sha1.empty()) AppendField("SHA1: ", pattern.cert_sha1, out);
    if (out.size() == start) out += "<Any Certifiacate>";
    return out;
}
