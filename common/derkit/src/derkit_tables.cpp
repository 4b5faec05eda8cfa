// The algorithm tables: display names, OIDs of hashes and keys, and the one
// signature table of certificate OIDs and IKEv2 AUTH AlgorithmIdentifiers.
#include "derkit.h"

#include <string>

namespace {

// OID content octets.
const uint8_t kMD2[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x02};               // 1.2.840.113549.2.2
const uint8_t kMD5[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x05};               // 1.2.840.113549.2.5
const uint8_t kSHA[] = {0x2B, 0x0E, 0x03, 0x02, 0x12};                                 // 1.3.14.3.2.18
const uint8_t kSHA1[] = {0x2B, 0x0E, 0x03, 0x02, 0x1A};                                // 1.3.14.3.2.26
const uint8_t kSHA224[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x04};      // 2.16.840.1.101.3.4.2.4
const uint8_t kSHA256[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};      // 2.16.840.1.101.3.4.2.1
const uint8_t kSHA384[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02};      // 2.16.840.1.101.3.4.2.2
const uint8_t kSHA512[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03};      // 2.16.840.1.101.3.4.2.3
const uint8_t kGOST94[] = {0x2A, 0x85, 0x03, 0x02, 0x02, 0x09};                        // 1.2.643.2.2.9
const uint8_t kGOST94_TIK[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x9C, 0x56, 0x01, 0x05};  // 1.3.6.1.4.1.3670.1.5
const uint8_t kGOST12_256[] = {0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x02};        // 1.2.643.7.1.1.2.2
const uint8_t kGOST12_512[] = {0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x03};        // 1.2.643.7.1.1.2.3

const uint8_t kRSA[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};              // 1.2.840.113549.1.1.1
const uint8_t kDSA[] = {0x2A, 0x86, 0x48, 0xCE, 0x38, 0x04, 0x01};                          // 1.2.840.10040.4.1
const uint8_t kGOST3410_94[] = {0x2A, 0x85, 0x03, 0x02, 0x02, 0x14};                        // 1.2.643.2.2.20
const uint8_t kGOST3410_94_TIK[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x9C, 0x56, 0x01, 0x0A};  // 1.3.6.1.4.1.3670.1.10
const uint8_t kGOST3410_94_SC[] = {0x2B, 0x06, 0x01, 0x04, 0x01,
                                   0xAD, 0x59, 0x01, 0x01, 0x05};     // 1.3.6.1.4.1.5849.1.1.5
const uint8_t kGOST3410_01[] = {0x2A, 0x85, 0x03, 0x02, 0x02, 0x13};  // 1.2.643.2.2.19
const uint8_t kGOST3410_01_SC[] = {0x2B, 0x06, 0x01, 0x04, 0x01,
                                   0xAD, 0x59, 0x01, 0x06, 0x02};                     // 1.3.6.1.4.1.5849.1.6.2
const uint8_t kGOST3410_12_256[] = {0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x01, 0x01};  // 1.2.643.7.1.1.1.1
const uint8_t kGOST3410_12_512[] = {0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x01, 0x02};  // 1.2.643.7.1.1.1.2

const uint8_t kSHA1RSA[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x05};         // 1.2.840.113549.1.1.5
const uint8_t kSHA1RSA_OIW[] = {0x2B, 0x0E, 0x03, 0x02, 0x1D};                             // 1.3.14.3.2.29
const uint8_t kSHA224RSA[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0E};       // 1.2.840.113549.1.1.14
const uint8_t kSHA256RSA[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B};       // 1.2.840.113549.1.1.11
const uint8_t kSHA384RSA[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0C};       // 1.2.840.113549.1.1.12
const uint8_t kSHA512RSA[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0D};       // 1.2.840.113549.1.1.13
const uint8_t kMD2RSA[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x02};          // 1.2.840.113549.1.1.2
const uint8_t kMD5RSA[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x04};          // 1.2.840.113549.1.1.4
const uint8_t kSHA1DSA[] = {0x2A, 0x86, 0x48, 0xCE, 0x38, 0x04, 0x03};                     // 1.2.840.10040.4.3
const uint8_t kRSAPSS[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0A};          // 1.2.840.113549.1.1.10
const uint8_t kSIG_GOST94[] = {0x2A, 0x85, 0x03, 0x02, 0x02, 0x04};                        // 1.2.643.2.2.4
const uint8_t kSIG_GOST94_TIK[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x9C, 0x56, 0x01, 0x06};  // 1.3.6.1.4.1.3670.1.6
const uint8_t kSIG_GOST94_SC[] = {0x2B, 0x06, 0x01, 0x04, 0x01,
                                  0xAD, 0x59, 0x01, 0x03, 0x01};     // 1.3.6.1.4.1.5849.1.3.1
const uint8_t kSIG_GOST01[] = {0x2A, 0x85, 0x03, 0x02, 0x02, 0x03};  // 1.2.643.2.2.3
const uint8_t kSIG_GOST01_SC[] = {0x2B, 0x06, 0x01, 0x04, 0x01,
                                  0xAD, 0x59, 0x01, 0x03, 0x02};                     // 1.3.6.1.4.1.5849.1.3.2
const uint8_t kSIG_GOST12_256[] = {0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x03, 0x02};  // 1.2.643.7.1.1.3.2
const uint8_t kSIG_GOST12_512[] = {0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x03, 0x03};  // 1.2.643.7.1.1.3.3

struct AlgRow {
    pki_alg_t value;
    asn_const_bytes_t bytes;
};

#define ROW(value, arr)            \
    {                              \
        value, { arr, sizeof arr } \
    }

const AlgRow kHashTable[] = {
    ROW(0x70000, kMD2),        ROW(0x80000, kMD5),      ROW(0x10000, kSHA),          ROW(0x20000, kSHA1),
    ROW(0x30000, kSHA224),     ROW(0x40000, kSHA256),   ROW(0x50000, kSHA384),       ROW(0x60000, kSHA512),
    ROW(0x90000, kGOST94),     ROW(0x2090000, kGOST94), ROW(0x1090000, kGOST94_TIK), ROW(0xA0000, kGOST12_256),
    ROW(0xB0000, kGOST12_512),
};

const AlgRow kKeyTable[] = {
    ROW(0x1, kRSA),
    ROW(0x3, kDSA),
    ROW(0xE, kGOST3410_94),
    ROW(0x200000E, kGOST3410_94),
    ROW(0x100000E, kGOST3410_94_TIK),
    ROW(0x400000E, kGOST3410_94_SC),
    ROW(0x10E, kGOST3410_01),
    ROW(0x200010E, kGOST3410_01),
    ROW(0x400010E, kGOST3410_01_SC),
    ROW(0x10F, kGOST3410_12_256),
    ROW(0x110, kGOST3410_12_512),
};

// One table for the signature algorithms: the OID that certificates carry and
// the parameters of the AlgorithmIdentifier sent in IKEv2 AUTH payloads, which
// is that OID followed by them.
enum class IkeParams {
    Null,      // NULL (the RSA rows)
    None,      // absent (DSA, GOST, RSASSA-PSS with every default)
    EmptyPss,  // an empty RSASSA-PSS-params SEQUENCE: SHA-1
    PssHash,   // RSASSA-PSS-params holding only the hashAlgorithm [0], the row's hash
};

struct SignRow {
    pki_alg_t value;
    asn_const_bytes_t oid;
    IkeParams params;
};

#define SIGN(value, arr, params) \
    { value, {arr, sizeof arr}, IkeParams::params }

const SignRow kSignTable[] = {
    SIGN(0x20001, kSHA1RSA, Null),         SIGN(0x20001, kSHA1RSA_OIW, Null),
    SIGN(0x30001, kSHA224RSA, Null),       SIGN(0x40001, kSHA256RSA, Null),
    SIGN(0x50001, kSHA384RSA, Null),       SIGN(0x60001, kSHA512RSA, Null),
    SIGN(0x70001, kMD2RSA, Null),          SIGN(0x80001, kMD5RSA, Null),
    SIGN(0x20003, kSHA1DSA, None),         SIGN(0x2, kRSAPSS, None),
    SIGN(0x20002, kRSAPSS, EmptyPss),      SIGN(0x30002, kRSAPSS, PssHash),
    SIGN(0x40002, kRSAPSS, PssHash),       SIGN(0x50002, kRSAPSS, PssHash),
    SIGN(0x60002, kRSAPSS, PssHash),       SIGN(0x9000E, kSIG_GOST94, None),
    SIGN(0x209000E, kSIG_GOST94, None),    SIGN(0x109000E, kSIG_GOST94_TIK, None),
    SIGN(0x409000E, kSIG_GOST94_SC, None), SIGN(0x9010E, kSIG_GOST01, None),
    SIGN(0x209010E, kSIG_GOST01, None),    SIGN(0x409010E, kSIG_GOST01_SC, None),
    SIGN(0xA010F, kSIG_GOST12_256, None),  SIGN(0xB0110, kSIG_GOST12_512, None),
};

#undef SIGN
constexpr size_t kSignRows = sizeof kSignTable / sizeof kSignTable[0];

#undef ROW

}  // namespace

const derkit::IntToString derkit::I2S_PKI_ALG_T[] = {
#define PKI_ALG_NAME(value, name) {value, name},
#include "pki_alg_names.def"
#undef PKI_ALG_NAME
    {0, nullptr},
};

namespace {

template <size_t N>
asn_const_bytes_t find_by_value(const AlgRow (&table)[N], pki_alg_t value) {
    for (const AlgRow& row : table)
        if (row.value == value) return row.bytes;
    return {nullptr, 0};
}

template <size_t N>
pki_alg_t find_by_oid(const AlgRow (&table)[N], const uint8_t* oid, uint32_t len) {
    if (oid == nullptr) return 0;
    for (const AlgRow& row : table)
        if (row.bytes.size == len && memcmp(row.bytes.data, oid, len) == 0) return row.value;
    return 0;
}

}  // namespace

asn_const_bytes_t PKI_HASH_ALG_TO_OID(pki_alg_t alg) { return find_by_value(kHashTable, alg); }
asn_const_bytes_t PKI_KEY_ALG_TO_OID(pki_alg_t alg) { return find_by_value(kKeyTable, alg); }
asn_const_bytes_t PKI_CERT_SIGN_ALG_TO_OID(pki_alg_t alg) {
    for (const SignRow& row : kSignTable)
        if (row.value == alg) return row.oid;
    return {nullptr, 0};
}

namespace {

// The AlgorithmIdentifier of one row: SEQUENCE { OID, parameters }.
std::string form_ike_signalg(const SignRow& row) {
    asn_tag_t_<16> oid(asn_tag_t::OBJECT_IDENTIFIER);
    oid.append(row.oid.data, row.oid.size);
    asn_tag_t_<48> algid(asn_tag_t::SEQUENCE);
    algid.append(oid);
    switch (row.params) {
        case IkeParams::Null: algid.append(asn_tag_t_<0>(asn_tag_t::NULL_)); break;
        case IkeParams::None: break;
        case IkeParams::EmptyPss: algid.append(asn_tag_t_<0>(asn_tag_t::SEQUENCE)); break;
        case IkeParams::PssHash: {
            const asn_const_bytes_t hash = PKI_HASH_ALG_TO_OID(row.value & PKI_ALG_HASH_MASK);
            asn_tag_t_<16> hash_oid(asn_tag_t::OBJECT_IDENTIFIER);
            hash_oid.append(hash.data, hash.size);
            asn_tag_t_<24> hash_algid(asn_tag_t::SEQUENCE);
            hash_algid.append(hash_oid);
            hash_algid.append(asn_tag_t_<0>(asn_tag_t::NULL_));
            asn_tag_t_<24> field(asn_tag_t::CONTEXT_0);
            field.append(hash_algid);
            asn_tag_t_<32> pss(asn_tag_t::SEQUENCE);
            pss.append(field);
            algid.append(pss);
            break;
        }
    }
    std::string der;
    algid.assign_to(der);
    return der;
}

// Built once, on first use; the texts live as long as the library.
const std::string* ike_signalg_forms() {
    static const std::string* forms = [] {
        static std::string built[kSignRows];
        for (size_t i = 0; i < kSignRows; ++i) built[i] = form_ike_signalg(kSignTable[i]);
        return built;
    }();
    return forms;
}

}  // namespace

asn_const_bytes_t asn_form_ike_signalg(pki_alg_t alg) {
    const std::string* forms = ike_signalg_forms();
    for (size_t i = 0; i < kSignRows; ++i) {
        if (kSignTable[i].value == alg)
            return {reinterpret_cast<const uint8_t*>(forms[i].data()), static_cast<uint32_t>(forms[i].size())};
    }
    return {nullptr, 0};
}

pki_alg_t PKI_OID_TO_HASH_ALG(const uint8_t* oid, uint32_t len) { return find_by_oid(kHashTable, oid, len); }
pki_alg_t PKI_OID_TO_KEY_ALG(const uint8_t* oid, uint32_t len) { return find_by_oid(kKeyTable, oid, len); }
pki_alg_t PKI_OID_TO_CERT_SIGN_ALG(const uint8_t* oid, uint32_t len) {
    if (oid == nullptr) return 0;
    for (const SignRow& row : kSignTable)
        if (row.oid.size == len && memcmp(row.oid.data, oid, len) == 0) return row.value;
    return 0;
}

pki_alg_t PKI_OID_TO_ALG(const uint8_t* oid, uint32_t len) {
    if (pki_alg_t a = PKI_OID_TO_HASH_ALG(oid, len)) return a;
    if (pki_alg_t a = PKI_OID_TO_KEY_ALG(oid, len)) return a;
    return PKI_OID_TO_CERT_SIGN_ALG(oid, len);
}
