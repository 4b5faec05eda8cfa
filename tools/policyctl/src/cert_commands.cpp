// The certificate listing and viewing commands over the console library's
// certificate controller (module 8 on the "Certificates" session).
#include "policyctl/cert_commands.h"

#include <strings.h>

#include <string>
#include <vector>

#include "asn_printable.h"
#include "consolekit/certs_controller.h"
#include "consolekit/cliconv.h"
#include "derkit.h"
#include "hexcodec.h"
#include "policyctl/cert_id.h"
#include "policyctl/cert_lookup.h"
#include "policyctl/front.h"
#include "policyctl/messages.h"

namespace {

// The controller whose idle callback prints nothing while a command runs.
class VpnCertsSilentController : public VpnCertsController {};

const char* const kKindWords[] = {"personal", "trusted", "intermediate", "other", "crl", "preshared"};
const int kKinds = sizeof kKindWords / sizeof kKindWords[0];

// The daemon's answer to a file it cannot read without the right password.
const uint32_t kParseNeedsPassword = 2;

const char* algName(uint32_t alg, const char* fallback) { return derkit::I2S_PKI_ALG_T[0].getString(alg, fallback); }

bool hasAttr(const std::string& name, const char* attr) {
    std::string value;
    return get_dn_attr(name, attr, value);
}

// " DN IP DNS EMail" as far as the certificate can serve for them.
std::string idTypes(const std::string& subject, const std::string& altNames) {
    std::string types;
    if (!subject.empty()) types += " DN";
    if (hasAttr(altNames, "IP")) types += " IP";
    if (hasAttr(altNames, "HOST") || hasAttr(altNames, "DNS")) types += " DNS";
    if (hasAttr(altNames, "EMAIL")) types += " EMail";
    return types;
}

int certNormalShow(VpnCertsController& ctl, int kind) {
    std::vector<CertInfo> certs;
    std::vector<PKCS11::TokenInfo> tokens;
    if (!ctl.EnumCertificates(static_cast<uint32_t>(kind), certs, tokens)) {
        cli_printf("%s", LCL__Could_not_get_certificates_list);
        return -1;
    }
    for (size_t i = 0; i < certs.size(); ++i) {
        CertInfo& cert = certs[i];
        const PKCS11::TokenInfo& token = tokens[i];
        cli_printf(LCL__Certificate_Id_d_d, kind, static_cast<int>(i));
        cli_printf(LCL__Type_s, kKindWords[kind]);
        cli_printf(LCL__Subject_s, cert.subject.c_str());
        cli_printf(LCL__Issuer_s, cert.issuer.c_str());
        cli_printf(LCL__Device_Name_s, token.label.c_str());
        cli_printf(LCL__Expiration_Date_s, certTimeToString(cert.valid_to));
        cli_printf(LCL__Algorithm_s, algName(cert.key_alg, "unknown"));
        CertExtentions ext;
        std::string publicKey;
        if (!ctl.GetCertDetails(token, cert, ext, publicKey)) {
            cli_printf("%s", LCL__Could_not_get_certificate);
            return -2;
        }
        cli_printf("%s%s\n", LCL__Possible_Id_Types, idTypes(cert.subject, ext.subject_alt_name_text).c_str());
    }
    return static_cast<int>(certs.size());
}

int certCRLShow(VpnCertsController& ctl) {
    std::vector<CRLInfo> crls;
    std::vector<PKCS11::TokenInfo> tokens;
    if (!ctl.EnumCRLs(crls, tokens)) {
        cli_printf("%s", LCL__Could_not_get_CRL_list);
        return -1;
    }
    for (size_t i = 0; i < crls.size(); ++i) {
        cli_printf(LCL__CRL_Id_d_d, CERT_CRL, static_cast<int>(i));
        cli_printf(LCL__Issuer_s, crls[i].issuer.c_str());
        cli_printf(LCL__Device_Name_s, tokens[i].label.c_str());
        cli_printf(LCL__Last_Update_s, certTimeToString(crls[i].this_update));
        cli_printf(LCL__Next_Update_s, certTimeToString(crls[i].next_update));
        cli_printf(LCL__Algorithm_s, algName(crls[i].sign_alg, "unknown"));
    }
    return static_cast<int>(crls.size());
}

int certPresharedShow(VpnCertsController& ctl) {
    std::vector<CM::PresharedKeyInfo> keys;
    std::vector<PKCS11::TokenInfo> tokens;
    if (!ctl.EnumPresharedKeys(keys, tokens)) {
        cli_printf("%s", LCL__Could_not_get_pre_shared_keys);
        return -1;
    }
    for (size_t i = 0; i < keys.size(); ++i) {
        cli_printf(LCL__Pre_shared_Key_Id_d_d, CERT_PRESHARED, static_cast<int>(i));
        cli_printf(LCL__Name_s, keys[i].name.c_str());
        cli_printf(LCL__Device_Name_s, tokens[i].label.c_str());
    }
    return static_cast<int>(keys.size());
}

int32_t listFile(const char** args) {
    if (args[0] == nullptr || args[0][0] == '-') {
        cli_printf("%s", LCL__File_is_not_specified);
        return HANDLER_SYNTAX;
    }
    const char* password = args[1] != nullptr && args[1][0] != '-' ? args[1] : nullptr;
    if (!check_command_end(password != nullptr ? args[2] : args[1])) return HANDLER_SYNTAX;
    VpnCertsSilentController ctl;
    std::vector<PKCS11::TokenInfo> tokens;
    std::vector<CertImportOption> certs;
    std::vector<CRLInfo> crls;
    const int32_t parsed = parse_cert_file(ctl, args[0], password, tokens, certs, crls);
    if (parsed != HANDLER_OK) return parsed;
    if (certs.empty() && crls.empty()) {
        cli_printf("%s", LCL__File_does_not_contain);
        return HANDLER_EXECUTION;
    }
    int number = 0;
    for (const CertImportOption& cert : certs) {
        cli_printf(LCL__sCertificate_d_subject_s, cert.info.is_ca ? "CA " : "", number++, cert.info.subject.c_str());
        cli_printf("%s", LCL__Possible_tokens_and_options);
        for (size_t j = 0; j < tokens.size(); ++j) {
            bool possible = false;
            for (uint32_t t : cert.tokens) possible = possible || t == j;
            // Fixed English words: the import command takes them as typed.
            const char* option = cert.info.is_ca ? (possible ? "trusted yes|no" : "trusted no")
                                 : possible && cert.mode == CertImportPersonal ? "personal yes|no"
                                                                               : "personal no";
            cli_printf(LCL__Token_d_s, static_cast<int>(j), tokens[j].label.c_str());
            cli_printf(LCL__Options_s, option);
        }
    }
    for (const CRLInfo& crl : crls) {
        cli_printf(LCL__CRL_d_issuer_s, number++, crl.issuer.c_str());
        cli_printf("%s", LCL__Possible_tokens);
        for (size_t j = 0; j < tokens.size(); ++j)
            cli_printf(LCL__Token_d_s, static_cast<int>(j), tokens[j].label.c_str());
    }
    return HANDLER_OK;
}

}  // namespace

int32_t parse_cert_file(VpnCertsController& ctl, const char* typedPath, const char* password,
                        std::vector<PKCS11::TokenInfo>& tokens, std::vector<CertImportOption>& certs,
                        std::vector<CRLInfo>& crls) {
    std::string path;
    convert_argv_to_utf8(typedPath, path);
    const uint32_t result = ctl.ParseCertFile(path.c_str(), password != nullptr ? password : "", tokens, certs, crls);
    if (result == kParseNeedsPassword) {
        cli_printf("%s", password != nullptr ? LCL__Wrong_password_for_file : LCL__Password_required_for_file);
        return HANDLER_EXECUTION;
    }
    if (result == VpnCertsController::ParseFileUnreadable) {
        cli_printf(LCL__Can_t_open_file_for_reading_s, path.c_str());
        return HANDLER_EXECUTION;
    }
    if (result != 0) {
        cli_printf("%s", LCL__File_parse_error);
        return HANDLER_EXECUTION;
    }
    return HANDLER_OK;
}

bool get_dn_attr(const std::string& name, const char* attr, std::string& value) {
    value.clear();
    if (printable_dn_get_attr(name.c_str(), attr, value, PrintableDnGetAttrValue)) return true;
    value.clear();
    return false;
}

const char* certTimeToString(cert_time64_t value) {
    static std::string text;
    text.clear();
    CertTimeToString(value, text);
    return text.c_str();
}

int32_t config_list_cert(const char** args) {
    bool wanted[kKinds] = {};
    if (args[0] == nullptr || args[0][0] == '-') {
        for (bool& w : wanted) w = true;
    } else if (strcasecmp(args[0], "file") == 0) {
        return listFile(args + 1);
    } else {
        for (const char** word = args; *word != nullptr && (*word)[0] != '-'; ++word) {
            int kind = 0;
            while (kind < kKinds && strcasecmp(*word, kKindWords[kind]) != 0) ++kind;
            if (kind == kKinds) {
                cli_printf(LCL__Unknown_option_s, *word);
                return HANDLER_SYNTAX;
            }
            wanted[kind] = true;
        }
    }
    VpnCertsSilentController ctl;
    int total = 0;
    for (int kind = 0; kind < kKinds; ++kind) {
        if (!wanted[kind]) continue;
        const int shown = kind == CERT_CRL         ? certCRLShow(ctl)
                          : kind == CERT_PRESHARED ? certPresharedShow(ctl)
                                                   : certNormalShow(ctl, kind);
        if (shown < 0) return HANDLER_EXECUTION;
        total += shown;
    }
    if (total == 0) cli_printf("%s", LCL__List_is_empty);
    return HANDLER_OK;
}

namespace {

void option(const char* label, const std::string& value) { cli_printf(LCL__Option_s_Value_s, label, value.c_str()); }
void optionIfSet(const char* label, const std::string& value) {
    if (!value.empty()) option(label, value);
}
void timeIfSet(const char* label, cert_time64_t value) {
    if (value != CERT_TIME_NONE) option(label, certTimeToString(value));
}

std::string hexPairs(const std::string& bytes) {
    std::string text;
    for (const char c : bytes) {
        if (!text.empty()) text += ' ';
        text += hexcodec::encode(&c, 1);
    }
    return text;
}

}  // namespace

int32_t config_view_cert(const char** args) {
    if (args[0] == nullptr || args[0][0] == '-') {
        cli_printf("%s", LCL__Certificate_id_is_not_specified);
        return HANDLER_SYNTAX;
    }
    int kind = 0, index = 0;
    if (!parse_cert_id(args[0], &kind, &index)) return HANDLER_SYNTAX;
    if (kind == CERT_PRESHARED) {
        cli_printf("%s", LCL__Cannot_get_options_of_pre);
        return HANDLER_EXECUTION;
    }
    if (kind == CERT_CRL) {
        cli_printf("%s", LCL__Cannot_get_options_of_CRL);
        return HANDLER_EXECUTION;
    }
    if (!check_command_end(args[1])) return HANDLER_SYNTAX;
    VpnCertsSilentController ctl;
    std::vector<CertInfo> certs;
    std::vector<PKCS11::TokenInfo> tokens;
    if (!ctl.EnumCertificates(static_cast<uint32_t>(kind), certs, tokens)) {
        cli_printf("%s", LCL__Could_not_get_certificates_list);
        return HANDLER_EXECUTION;
    }
    if (static_cast<size_t>(index) >= certs.size()) {
        cli_printf("%s", LCL__Bad_certificate_id_second_value);
        return HANDLER_SYNTAX;
    }
    CertInfo cert = certs[static_cast<size_t>(index)];
    const PKCS11::TokenInfo& token = tokens[static_cast<size_t>(index)];
    std::vector<PKCS11::TokenInfo> chainTokens;
    std::vector<CertInfo> chain;
    if (!ctl.GetCertChain(token, cert, chainTokens, chain)) {
        cli_printf("%s", LCL__Could_not_get_certificate_chain);
        return HANDLER_EXECUTION;
    }
    CertExtentions ext;
    std::string publicKey;
    if (!ctl.GetCertDetails(token, cert, ext, publicKey)) {
        cli_printf("%s", LCL__Could_not_get_certificate);
        return HANDLER_EXECUTION;
    }
    option("Version", "V" + std::to_string(cert.version));
    option("Serial", cert.serial);
    option("Issuer", cert.issuer);
    option("Subject", cert.subject);
    option("Sign Algorithm", algName(cert.sign_alg, "Unknown"));
    std::string keyAlg = algName(cert.key_alg, "Unknown");
    if (cert.key_length != 0) keyAlg += "(" + std::to_string(cert.key_length) + " Bits)";
    option("Key Algorithm", keyAlg);
    if (!publicKey.empty()) option("Public Key", hexPairs(publicKey));
    timeIfSet("Valid From", cert.valid_from);
    timeIfSet("Valid To", cert.valid_to);
    timeIfSet("Private Key Valid To", ext.private_key_valid_to);
    optionIfSet("Authority Key Identifier", ext.authority_key_id_text);
    optionIfSet("Subject Key Identifier", ext.subject_key_id_text);
    optionIfSet("Key Usage", ext.key_usage_text);
    optionIfSet("Private Key Usage Period", ext.private_key_usage_period_text);
    optionIfSet("Certificate Policies", ext.certificate_policies_text);
    optionIfSet("Policy Mappings", ext.policy_mappings_text);
    optionIfSet("Subject Alt Name", ext.subject_alt_name_text);
    optionIfSet("Issuer Alt Name", ext.issuer_alt_name_text);
    optionIfSet("Basic Constraints", ext.basic_constraints_text);
    optionIfSet("Name Constraints", ext.name_constraints_text);
    optionIfSet("Policy Constraints", ext.policy_constraints_text);
    optionIfSet("Ext. Key Usage", ext.ext_key_usage_text);
    optionIfSet("CRL Distribution Points", ext.crl_distribution_points_text);
    optionIfSet("Authority Info Access", ext.authority_info_access_text);
    for (const auto& other : ext.unknown_extensions) option(other.first.c_str(), other.second);
    option("Fingerprint MD5", ext.md5_fingerprint);
    option("Fingerprint SHA1", ext.sha1_fingerprint);
    cli_printf("%s", LCL__Chain);
    std::string indent;
    for (size_t i = chain.size(); i-- > 0;) {
        cli_printf("%s.-%c- %s\n", indent.c_str(), i == 0 ? '-' : '+', chain[i].subject.c_str());
        indent += "  ";
    }
    return HANDLER_OK;
}
