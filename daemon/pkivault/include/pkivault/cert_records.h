// The plain records of the certificate manager: certificate and CRL
// summaries, revoked entries, decoded extensions, request parameters, import
// options and preshared key names. Each record lists its bridge fields once
// in a sync member, in wire order. The console clients share them, so this
// header stays free of the engine's own headers.
#pragma once

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "derkit.h"
#include "journal/value_text.h"  // cert_time64_t, CERT_TIME_NONE

#define PKIVAULT_API __attribute__((visibility("default")))

// The category the certificate storage assigns to a certificate.
enum CertKind : uint32_t {
    CertKindNone = 0,  // not taken from a token
    CertKindUntrusted = 1,
    CertKindTrusted = 2,
    CertKindPersonal = 3,
    CertKindPeer = 4,           // received from an IKE peer
    CertKindNoCertificate = 5,  // key pair or object without a usable certificate
};

struct CertInfo {
    std::string id;       // object identifier on its token
    std::string serial;   // upper-case hexadecimal
    std::string subject;  // UTF-8 text of the name
    std::string issuer;
    cert_time64_t valid_from = CERT_TIME_NONE;
    cert_time64_t valid_to = CERT_TIME_NONE;
    pki_alg_t key_alg = 0;
    pki_alg_t sign_alg = 0;
    bool is_ca = false;
    int32_t version = 0;     // as people count it: 1, 2 or 3
    int32_t key_length = 0;  // bits
    uint32_t kind = CertKindNone;

    template <class S>
    void sync(S& s) {
        s& id& serial& subject& issuer& valid_from& valid_to& key_alg& sign_alg& is_ca& version& key_length& kind;
    }
};

struct CRLInfo {
    std::string id;
    std::string issuer;
    cert_time64_t this_update = CERT_TIME_NONE;
    cert_time64_t next_update = CERT_TIME_NONE;
    pki_alg_t sign_alg = 0;
    std::string crl_number;  // hexadecimal, empty when absent
    std::string delta_crl;   // number of the base CRL, empty when absent

    template <class S>
    void sync(S& s) {
        s& id& issuer& this_update& next_update& sign_alg& crl_number& delta_crl;
    }
};

struct RevokedCertInfo {
    std::string serial;
    std::string aux_text;
    cert_time64_t revocation_date = CERT_TIME_NONE;
    int32_t aux_value = -1;  // the entry's CRLReason code, -1 without one
};

struct RevokedCertInfoList {
    std::vector<RevokedCertInfo>& items;  // appended to, never cleared
};

// The names of a subjectAltName; each kind keeps its last occurrence.
struct AltSubject {
    std::string ip;  // raw octets: 4 for IPv4, 16 for IPv6
    std::string dns;
    std::string email;
    std::string upn;  // Microsoft UPN otherName, UTF-8
};

struct CRLDistributionPoint {
    std::vector<std::string> aux_list;
    std::vector<std::string> uris;  // every URI of every full-name point, in order
};

struct CertExtentions {
    typedef uint8_t ExtendedKeyUsage;
    enum : uint8_t { ExtKeyUsageIpsecIke = 0x01 };  // lists id-kp-ipsecIKE

    AltSubject alt_subject;
    std::string md5_fingerprint;  // of the certificate's DER, upper-case hex
    std::string sha1_fingerprint;
    CRLDistributionPoint crl_dp;
    uint8_t key_usage[2] = {0, 0};  // first octet of the bit string; decipherOnly as 0x01 of the second
    bool is_ca = false;             // cA of basicConstraints
    int32_t path_len = -1;          // -1: no pathLenConstraint
    ExtendedKeyUsage ext_key_usage = 0;
    std::string subject_alt_name_text;
    std::string issuer_alt_name_text;
    std::string key_usage_text;
    std::string authority_key_id_text;
    std::string authority_key_id;  // keyIdentifier as blank-separated hex; not shown
    std::string subject_key_id_text;
    std::string private_key_usage_period_text;
    std::string certificate_policies_text;
    std::string policy_mappings_text;
    std::string name_constraints_text;
    std::string policy_constraints_text;
    std::string ext_key_usage_text;
    std::string ext_key_usage_oids;
    std::string basic_constraints_text;
    std::string authority_info_access_text;
    std::string crl_distribution_points_text;
    std::vector<std::pair<std::string, std::string>> unknown_extensions;  // (name, text)
    std::string first_unknown_critical;
    cert_time64_t private_key_valid_to = CERT_TIME_NONE;  // set by the certificate object only

    template <class S>
    void sync(S& s) {
        s& md5_fingerprint& sha1_fingerprint& subject_alt_name_text& issuer_alt_name_text& key_usage_text&
            authority_key_id_text& subject_key_id_text& private_key_usage_period_text& certificate_policies_text&
                policy_mappings_text& name_constraints_text& policy_constraints_text& ext_key_usage_text&
                    basic_constraints_text& authority_info_access_text& crl_distribution_points_text&
                        unknown_extensions& private_key_valid_to& ext_key_usage_oids;
    }
};

struct CertRequestInfo {
    pki_alg_t key_alg = 0;
    uint32_t key_length = 0;
    pki_alg_t hash_alg = 0;  // only its low 24 bits join the key algorithm
    bool exportable = false;
    std::string subject;  // distinguished name as text
    std::string ip;       // text when building; raw octets when read from a request
    std::string email;
    std::string dns;
    std::string upn;
    std::string ext_key_usage_value;  // OpenSSL extension syntax, e.g. "1.3.6.1.5.5.7.3.17"
    std::string random_seed;          // for the token's generator; empty for none

    // The flag travels after the strings.
    template <class S>
    void sync(S& s) {
        s& key_alg& key_length& hash_alg& subject& ip& email& dns& upn& ext_key_usage_value& exportable& random_seed;
    }
};

enum CertImportMode : uint32_t {
    CertImportTrusted = 1,   // a trusted certificate without key
    CertImportPersonal = 2,  // belongs to a key pair on the token
};

struct CertImportOption {
    CertInfo info;
    uint32_t mode = CertImportPersonal;
    std::vector<uint32_t> tokens;  // indexes into the caller's token list, ascending

    template <class S>
    void sync(S& s) {
        s& info& mode& tokens;
    }
};

struct CertRequestKeyInfo {
    pki_alg_t key_alg = 0;
    std::vector<uint32_t> key_sizes;  // bits
    std::vector<uint32_t> hash_algs;  // pki_alg_t digests that may sign the request

    template <class S>
    void sync(S& s) {
        s& key_alg& key_sizes& hash_algs;
    }
};

namespace CM {

// A preshared key as it is listed: its name alone.
struct PresharedKeyInfo {
    std::string name;

    template <class S>
    void sync(S& s) {
        s& name;
    }
};

enum CertExportFormat : uint32_t { ExportDER = 0, ExportPEM = 1, ExportPKCS7 = 2, ExportPKCS12 = 3 };

}  // namespace CM
