// The certificate engine: decoding of X.509v3 extensions into CertExtentions.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <stdio.h>

#include "engine_internal.h"
#include "ip4text.h"
#include "iputils.h"

namespace certengine {

namespace {

// 1.3.6.1.4.1.311.20.2.3, the Microsoft user principal name.
const uint8_t kMsUpn[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x14, 0x02, 0x03};
// 1.3.6.1.5.5.7.3.17, id-kp-ipsecIKE.
const uint8_t kIpsecIke[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x11};

// Compares content octets, without the DER tag and length. The lengths are compared first, which
// keeps memcmp inside both arrays.
template <size_t N>
bool ObjectIs(const ASN1_OBJECT* object, const uint8_t (&oid)[N]) {
    return object != nullptr && size_t(OBJ_length(object)) == N && memcmp(OBJ_get0_data(object), oid, N) == 0;
}

// Copies the raw octets without conversion, so the result may hold NUL characters. Null gives an
// empty string.
std::string Bytes(const ASN1_STRING* s) {
    return s != nullptr
               ? std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), size_t(ASN1_STRING_length(s)))
               : std::string();
}

// A string-typed ASN.1 value as UTF-8; false when it is no string or does not convert.
bool StringToUtf8(const ASN1_TYPE* value, std::string& out) {
    if (value == nullptr) return false;
    // The type is checked before value.asn1_string is touched, because that field shares a union
    // with other types, such as a boolean.
    switch (value->type) {
        case V_ASN1_UTF8STRING:
        case V_ASN1_PRINTABLESTRING:
        case V_ASN1_IA5STRING:
        case V_ASN1_BMPSTRING:
        case V_ASN1_UNIVERSALSTRING:
        case V_ASN1_T61STRING:
        case V_ASN1_VISIBLESTRING:
        case V_ASN1_NUMERICSTRING: break;
        default: return false;
    }
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, value->value.asn1_string);
    if (length < 0) return false;
    // Appended, not assigned; on each false return out is unchanged.
    out.append(reinterpret_cast<const char*>(utf8), size_t(length));
    OPENSSL_free(utf8);
    return true;
}

// Turns the usage bits into two flag bytes and a readable list. A first octet of 0x06 sets
// key_usage[0] to 0x06 and gives "CRL Sign, Certificate Sign". The names follow the table, from
// the lowest bit up.
void KeyUsage(const ASN1_BIT_STRING* bits, CertExtentions& ext) {
    static const struct {
        uint8_t bit;
        const char* text;
    } kFirst[] = {
        {0x01, "Encipher Only, "},   {0x02, "CRL Sign, "},          {0x04, "Certificate Sign, "},
        {0x08, "Key Agreement, "},   {0x10, "Data Encipherment, "}, {0x20, "Key Encipherment, "},
        {0x40, "Non Repudiation, "}, {0x80, "Digital Signature, "},
    };
    ext.key_usage[0] = ext.key_usage[1] = 0;
    const int length = ASN1_STRING_length(bits);
    const unsigned char* data = ASN1_STRING_get0_data(bits);
    // DER drops trailing zero bits, so a usage without bits has no octets at all and a second one
    // appears just for the ninth bit.
    const uint8_t first = length > 0 ? data[0] : 0;
    for (const auto& row : kFirst) {
        if ((first & row.bit) == 0) continue;
        ext.key_usage[0] |= row.bit;
        ext.key_usage_text += row.text;
    }
    if (length > 1 && (data[1] & 0x80) != 0) {
        // The ninth bit is the top bit of the second octet, but it is recorded as 0x01 here.
        // Readers of key_usage[1] must test for that value.
        ext.key_usage[1] = 0x01;
        ext.key_usage_text += "Decipher Only, ";
    }
    // Cuts the last comma and space. Some flag being set guarantees that a name was added, so the
    // size cannot drop below zero.
    if (ext.key_usage[0] != 0 || ext.key_usage[1] != 0) ext.key_usage_text.resize(ext.key_usage_text.size() - 2);
}

// path_len is -1 when no limit is given. A limit that is negative, too large for 32 bits, or
// stated by a certificate that is no CA becomes 0, the tightest one. A CA with limit 2 reads
// "Subject Type=CA, Path Length Constraint=2", one without a limit ends in "None".
void BasicConstraints(const BASIC_CONSTRAINTS* bc, CertExtentions& ext) {
    ext.path_len = -1;
    ext.is_ca = bc->ca != 0;
    if (bc->pathlen != nullptr) {
        const long value = ASN1_INTEGER_get(bc->pathlen);
        // OpenSSL marks negative numbers with a type of their own, so the type test refuses them
        // whatever their size.
        ext.path_len = ext.is_ca && ASN1_STRING_type(bc->pathlen) == V_ASN1_INTEGER && value >= 0 && value <= INT32_MAX
                           ? int32_t(value)
                           : 0;
    }
    if (!ext.is_ca) return;
    ext.basic_constraints_text = "Subject Type=CA, Path Length Constraint=";
    ext.basic_constraints_text += ext.path_len < 0 ? "None" : std::to_string(ext.path_len);
}

// Lists the policy identifiers; qualifiers are not shown. The number is the position in the
// extension, so a skipped entry leaves a gap in the count.
void CertificatePolicies(const CERTIFICATEPOLICIES* policies, std::string& out) {
    for (int i = 0; i < sk_POLICYINFO_num(policies); ++i) {
        const POLICYINFO* info = sk_POLICYINFO_value(policies, i);
        if (info == nullptr || info->policyid == nullptr) continue;
        if (i > 0) out += "\n";
        char head[64];
        snprintf(head, sizeof head, "[%d] Certificate Policy:", i + 1);
        out += head;
        out += "\n    Policy Identifier=";
        // Text only: an unreadable OID shows nothing.
        (void)ASN1_OBJECT_to_std_string(info->policyid, out, StringOidName);
    }
}

// The key identifier goes both to a field of its own and to the text. Issuer and serial go to the
// text alone, so authority_key_id stays purely the identifier.
void AuthorityKeyId(const AUTHORITY_KEYID* akid, CertExtentions& ext) {
    if (akid->keyid != nullptr) {
        TO_HEX_STD_STRING(ASN1_STRING_get0_data(akid->keyid), unsigned(ASN1_STRING_length(akid->keyid)),
                          ext.authority_key_id, ' ');
        TO_HEX_STD_STRING(ASN1_STRING_get0_data(akid->keyid), unsigned(ASN1_STRING_length(akid->keyid)),
                          ext.authority_key_id_text, ' ');
    }
    if (akid->issuer != nullptr) {
        if (!ext.authority_key_id_text.empty()) ext.authority_key_id_text += ", ";
        ext.authority_key_id_text += "authorityCertIssuer: ";
        // The names belong to akid, which the caller frees, hence release is false.
        cert_ext_AlternativeName(akid->issuer, &ext.authority_key_id_text, nullptr, false);
    }
    if (akid->serial != nullptr) {
        if (!ext.authority_key_id_text.empty()) ext.authority_key_id_text += ", ";
        ext.authority_key_id_text += "authorityCertSerialNumber: ";
        // The INTEGER's content octets, sign octet included.
        unsigned char* der = nullptr;
        // Encoded again because OpenSSL's in-memory integer drops the sign octet. Serial 255 is
        // held as FF but encodes as 02 02 00 FF, and the octets shown are 00 FF.
        const int length = i2d_ASN1_INTEGER(akid->serial, &der);
        uint32_t content = 0;
        const uint8_t* octets =
            length > 0 ? asn1_read_tag(asn_tag_t::INTEGER, der, uint32_t(length), &content) : nullptr;
        if (octets != nullptr) TO_HEX_STD_STRING(octets, content, ext.authority_key_id_text, '\0');
        OPENSSL_free(der);
    }
}

// Collects the URIs twice, as a list in crl_dp and as text. Points given by a relative name (type
// other than 0) and names that are no URI are passed over.
void DistributionPoints(const CRL_DIST_POINTS* points, CertExtentions& ext) {
    for (int k = 0; k < sk_DIST_POINT_num(points); ++k) {
        const DIST_POINT* point = sk_DIST_POINT_value(points, k);
        if (point == nullptr || point->distpoint == nullptr || point->distpoint->type != 0 ||
            point->distpoint->name.fullname == nullptr)
            continue;
        char head[64];
        snprintf(head, sizeof head, "%s[%d] CRL Distribution Point", k == 0 ? "" : "\n", k + 1);
        ext.crl_distribution_points_text += head;
        const GENERAL_NAMES* names = point->distpoint->name.fullname;
        for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
            const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
            if (name == nullptr || name->type != GEN_URI) continue;
            const std::string uri = Bytes(name->d.uniformResourceIdentifier);
            ext.crl_dp.uris.push_back(uri);
            ext.crl_distribution_points_text += "\n    URI=" + uri;
        }
    }
}

void ExtKeyUsage(const EXTENDED_KEY_USAGE* eku, CertExtentions& ext) {
    EXTENDED_KEY_USAGE_to_str_(eku, ext.ext_key_usage_oids, StringOidDotted);
    EXTENDED_KEY_USAGE_to_str_(eku, ext.ext_key_usage_text, StringOidNameAndDotted);
    // The flag is cleared first, so it reflects this extension alone. The cast is there because ~
    // widens its operand to int.
    ext.ext_key_usage &= uint8_t(~CertExtentions::ExtKeyUsageIpsecIke);
    for (int i = 0; i < sk_ASN1_OBJECT_num(eku); ++i) {
        if (ObjectIs(sk_ASN1_OBJECT_value(eku, i), kIpsecIke)) ext.ext_key_usage |= CertExtentions::ExtKeyUsageIpsecIke;
    }
}

// Writes the access method and location of each entry, numbered by position from 1.
void AuthorityInfoAccess(const AUTHORITY_INFO_ACCESS* aia, std::string& out) {
    const int count = sk_ACCESS_DESCRIPTION_num(aia);
    for (int i = 0; i < count; ++i) {
        const ACCESS_DESCRIPTION* d = sk_ACCESS_DESCRIPTION_value(aia, i);
        if (d == nullptr) continue;
        char head[64];
        snprintf(head, sizeof head, "[%d] Access Description", i + 1);
        out += head;
        out += "\n   accessMethod: ";
        (void)ASN1_OBJECT_to_std_string(d->method, out, StringOidName);  // text only
        out += "\n   accessLocation: ";
        if (d->location != nullptr) GENERAL_NAME_to_std_string(d->location, out);
        if (i + 1 < count) out += "\n";
    }
}

void NameConstraints(const NAME_CONSTRAINTS* nc, std::string& out) {
    if (nc->permittedSubtrees != nullptr) {
        out += "permittedSubtrees: ";
        GENERAL_SUBTREES_to_std_string(nc->permittedSubtrees, out);
    }
    if (nc->excludedSubtrees != nullptr) {
        out += "excludedSubtrees: ";
        GENERAL_SUBTREES_to_std_string(nc->excludedSubtrees, out);
    }
}

// Both bounds are optional. One that is absent arrives as null and is passed on as CERT_TIME_NONE.
void PrivateKeyUsagePeriod(const PKEY_USAGE_PERIOD* period, std::string& out) {
    std::string text = "notBefore=";
    CertTimeToString(ASN1_TIME_to_time_t(period->notBefore), text);
    text += ", notAfter=";
    CertTimeToString(ASN1_TIME_to_time_t(period->notAfter), text);
    out += text;
}

}  // namespace

void EXTENDED_KEY_USAGE_to_str_(const EXTENDED_KEY_USAGE* eku, std::string& out, StringOidFormat format) {
    for (int i = 0; i < sk_ASN1_OBJECT_num(eku); ++i) {
        const ASN1_OBJECT* object = sk_ASN1_OBJECT_value(eku, i);
        if (object == nullptr) continue;
        if (i > 0) out += ", ";
        (void)ASN1_OBJECT_to_std_string(object, out, format);  // text only
    }
}

// Appends a kind label and the value. X400 and EDIPARTY names get just their label, and an other
// name whose value is no string shows nothing after the colon.
void GENERAL_NAME_to_std_string(const GENERAL_NAME* name, std::string& out) {
    switch (name->type) {
        case GEN_OTHERNAME:
            out += "OTHERNAME=";
            (void)ASN1_OBJECT_to_std_string(name->d.otherName->type_id, out, StringOidName);  // text only
            out += ": ";
            StringToUtf8(name->d.otherName->value, out);
            break;
        case GEN_EMAIL: out += "EMAIL=" + Bytes(name->d.rfc822Name); break;
        case GEN_DNS: out += "DNS=" + Bytes(name->d.dNSName); break;
        case GEN_X400: out += "X400="; break;
        case GEN_DIRNAME:
            out += "DIRNAME=";
            X509_NAME_to_utf8(name->d.directoryName, out);
            break;
        case GEN_EDIPARTY: out += "EDIPARTY="; break;
        case GEN_URI: out += "URI=" + Bytes(name->d.uniformResourceIdentifier); break;
        case GEN_IPADD: {
            out += "IP=";
            const std::string ip = Bytes(name->d.iPAddress);
            // Four octets are an IPv4 address and are written in dotted form. Other sizes go out
            // in hexadecimal, among them the 16 octets of IPv6 and the 8 octets of address and
            // mask that name constraints use.
            if (ip.size() == 4) {
                char text[IPUtils::kIpTextSize];
                out += IPUtils::ip2str(ip4text::fromBytes(reinterpret_cast<const uint8_t*>(ip.data())), text);
            } else {
                TO_HEX_STD_STRING(reinterpret_cast<const unsigned char*>(ip.data()), unsigned(ip.size()), out, ':');
            }
            break;
        }
        case GEN_RID:
            out += "RID=";
            (void)ASN1_OBJECT_to_std_string(name->d.registeredID, out, StringOidName);  // text only
            break;
        default: break;
    }
}

// Walks the names once for two results, either of which may be null: a comma-separated text and
// the fields of alt. When a kind occurs twice, alt keeps the last one. release tells whether names
// is freed here or stays with the caller.
void cert_ext_AlternativeName(GENERAL_NAMES* names, std::string* text, AltSubject* alt, bool release) {
    bool first = true;
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        if (name == nullptr) continue;
        if (text != nullptr) {
            if (!first) *text += ",";
            GENERAL_NAME_to_std_string(name, *text);
        }
        first = false;
        if (alt == nullptr) continue;
        switch (name->type) {
            case GEN_OTHERNAME:
                if (ObjectIs(name->d.otherName->type_id, kMsUpn)) {
                    // StringToUtf8 appends, so a local string keeps two principal names from
                    // running together and leaves alt->upn alone when the conversion fails.
                    std::string upn;
                    if (StringToUtf8(name->d.otherName->value, upn)) alt->upn = upn;
                }
                break;
            case GEN_EMAIL: alt->email = Bytes(name->d.rfc822Name); break;
            case GEN_DNS: alt->dns = Bytes(name->d.dNSName); break;
            // The raw address octets, 4 or 16 of them for a well-formed name, not the printed
            // form.
            case GEN_IPADD: alt->ip = Bytes(name->d.iPAddress); break;
            default: break;
        }
    }
    if (release) GENERAL_NAMES_free(names);
}

// Writes the base name of each subtree; its minimum and maximum distances are not shown.
void GENERAL_SUBTREES_to_std_string(const STACK_OF(GENERAL_SUBTREE) * trees, std::string& out) {
    const int count = sk_GENERAL_SUBTREE_num(trees);
    for (int i = 0; i < count; ++i) {
        const GENERAL_SUBTREE* tree = sk_GENERAL_SUBTREE_value(trees, i);
        if (tree == nullptr || tree->base == nullptr) continue;
        GENERAL_NAME_to_std_string(tree->base, out);
        if (i + 1 < count) out += ", ";
    }
}

// Strips the labels from OpenSSL's structure dump. Each round skips two runs of colons and one
// space, then copies to the start of the next line. "0:d=0 hl=2 l=1 prim: INTEGER :05" becomes
// "INTEGER :05", since the first colon follows the offset and the second follows "prim".
std::string CutPrintedExtension(const std::string& printed) {
    std::string out;
    size_t at = 0;
    while (at < printed.size()) {
        // Past two runs of ':' (the label OpenSSL writes before each value).
        size_t colon = printed.find(':', at);
        if (colon != std::string::npos) colon = printed.find_first_not_of(':', colon);
        if (colon != std::string::npos) colon = printed.find(':', colon);
        if (colon == std::string::npos) {
            // With fewer than two runs left there is no label to cut, so the remainder is copied
            // unchanged.
            out.append(printed, at, std::string::npos);
            break;
        }
        size_t from = printed.find_first_not_of(':', colon);
        if (from == std::string::npos) break;
        if (printed[from] == ' ') ++from;
        size_t newline = printed.find('\n', from);
        if (newline == std::string::npos) {
            out.append(printed, from, std::string::npos);
            break;
        }
        const size_t next = printed.find_first_not_of('\n', newline);
        // The line ends are copied along with the value, which keeps the values on separate lines.
        out.append(printed, from, (next == std::string::npos ? printed.size() : next) - from);
        if (next == std::string::npos) break;
        at = next;
    }
    return out;
}

// Records an extension the engine has no field for, as a pair of name and text. It also receives
// those of a known type whose content did not decode.
void cert_ext_Unknown(X509_EXTENSION* ext, CertExtentions& record) {
    const ASN1_OBJECT* object = X509_EXTENSION_get_object(ext);
    const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(ext);
    if (object == nullptr || value == nullptr) return;
    std::pair<std::string, std::string> entry;
    (void)ASN1_OBJECT_to_std_string(object, entry.first, StringOidName);  // empty is named below
    if (entry.first.empty()) entry.first = "unknown extension";
    if (X509_EXTENSION_get_critical(ext)) {
        // Taken before the suffix is added, so it holds the bare name. Later critical ones do not
        // replace it.
        if (record.first_unknown_critical.empty()) record.first_unknown_critical = entry.first;
        entry.first += "(critical)";
    }
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio != nullptr && X509V3_EXT_print(bio, ext, X509V3_EXT_PARSE_UNKNOWN, 4) == 1) {
        entry.second += CutPrintedExtension(BioText(bio));
    } else {
        // Without a printout, the undecoded content of the extension is shown in hexadecimal.
        TO_HEX_STD_STRING(ASN1_STRING_get0_data(value), unsigned(ASN1_STRING_length(value)), entry.second, '\0');
    }
    BIO_free(bio);
    ERR_clear_error();
    record.unknown_extensions.push_back(std::move(entry));
}

}  // namespace certengine

using namespace certengine;

// Fills ext from a live certificate handle and returns the number of extensions, unknown ones
// included. Many fields are appended to, so ext should come in fresh.
int CertEngine_GetCertExtentions(void* handle, CertExtentions& ext) {
    X509* cert = static_cast<X509*>(handle);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Each fingerprint is written only if its digest could be computed; a failure of one does not
    // stop the rest.
    if (X509_digest(cert, EVP_md5(), digest, &length) == 1) TO_HEX_STD_STRING(digest, length, ext.md5_fingerprint, 0);
    if (X509_digest(cert, EVP_sha1(), digest, &length) == 1) TO_HEX_STD_STRING(digest, length, ext.sha1_fingerprint, 0);
    const int count = X509_get_ext_count(cert);
    for (int i = 0; i < count; ++i) {
        X509_EXTENSION* extension = X509_get_ext(cert, i);
        const X509V3_EXT_METHOD* method = X509V3_EXT_get(extension);
        // Null covers both a type OpenSSL has no decoder for and content that does not decode.
        // Past this test method is not null, which the release at the end of the loop relies on.
        void* decoded = method != nullptr ? X509V3_EXT_d2i(extension) : nullptr;
        if (decoded == nullptr) {
            cert_ext_Unknown(extension, ext);
            continue;
        }
        switch (OBJ_obj2nid(X509_EXTENSION_get_object(extension))) {
            case NID_subject_key_identifier: {
                const auto* id = static_cast<ASN1_OCTET_STRING*>(decoded);
                TO_HEX_STD_STRING(ASN1_STRING_get0_data(id), unsigned(ASN1_STRING_length(id)), ext.subject_key_id_text,
                                  ' ');
                break;
            }
            case NID_key_usage: KeyUsage(static_cast<ASN1_BIT_STRING*>(decoded), ext); break;
            case NID_private_key_usage_period:
                PrivateKeyUsagePeriod(static_cast<PKEY_USAGE_PERIOD*>(decoded), ext.private_key_usage_period_text);
                break;
            case NID_subject_alt_name:
                // release is false here and for the issuer's names, because the decoded value is
                // freed once, at the end of the loop body.
                cert_ext_AlternativeName(static_cast<GENERAL_NAMES*>(decoded), &ext.subject_alt_name_text,
                                         &ext.alt_subject, false);
                break;
            case NID_issuer_alt_name:
                cert_ext_AlternativeName(static_cast<GENERAL_NAMES*>(decoded), &ext.issuer_alt_name_text, nullptr,
                                         false);
                break;
            case NID_basic_constraints: BasicConstraints(static_cast<BASIC_CONSTRAINTS*>(decoded), ext); break;
            case NID_certificate_policies:
                CertificatePolicies(static_cast<CERTIFICATEPOLICIES*>(decoded), ext.certificate_policies_text);
                break;
            case NID_authority_key_identifier: AuthorityKeyId(static_cast<AUTHORITY_KEYID*>(decoded), ext); break;
            case NID_crl_distribution_points: DistributionPoints(static_cast<CRL_DIST_POINTS*>(decoded), ext); break;
            case NID_ext_key_usage: ExtKeyUsage(static_cast<EXTENDED_KEY_USAGE*>(decoded), ext); break;
            case NID_info_access:
                AuthorityInfoAccess(static_cast<AUTHORITY_INFO_ACCESS*>(decoded), ext.authority_info_access_text);
                break;
            case NID_policy_constraints: ext.policy_constraints_text = "TODO"; break;
            case NID_name_constraints:
                NameConstraints(static_cast<NAME_CONSTRAINTS*>(decoded), ext.name_constraints_text);
                break;
            case NID_policy_mappings: ext.policy_mappings_text = "TODO"; break;
            default: cert_ext_Unknown(extension, ext); break;
        }
        // Each decoded value goes with the free function of its own type.
        if (method->it != nullptr) {
            ASN1_item_free(static_cast<ASN1_VALUE*>(decoded), ASN1_ITEM_ptr(method->it));
        } else if (method->ext_free != nullptr) {
            method->ext_free(decoded);
        }
    }
    ERR_clear_error();
    return count < 0 ? 0 : count;
}
