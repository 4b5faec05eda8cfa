// Helpers of the certificate engine shared by its units (and its tests).
#pragma once

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>

#include "pkivault/cert_engine.h"

namespace certengine {

// Two decimal digits not above `max`; -1 otherwise.
int charpair_to_int_(const char* pair, int max);
// MMDDHHMMSS followed by 'Z' into the fields; false on any bad field.
[[nodiscard]] bool ASN1_TIME_parse_MMDDHHMMSSZ(const char* text, int length, int year, cert_time64_t& out);
// UTCTime or GeneralizedTime to the packed form; all ones when unreadable.
cert_time64_t ASN1_TIME_to_time_t(const ASN1_TIME* time);

pki_alg_t X509_ALGOR_to_pki_alg_t(const X509_ALGOR* alg);
[[nodiscard]] bool X509_ALGOR_to_std_string_(const X509_ALGOR* alg, std::string& out);
// Replaces the identifier's OID and parameters; false (OID left empty) when unknown.
[[nodiscard]] bool X509_ALGOR_from_pki_alg_t(X509_ALGOR* alg, pki_alg_t value);
[[nodiscard]] bool ASN1_INTEGER_to_std_string(const ASN1_INTEGER* value, std::string& out);
// Appends the text of a name in stored order; nothing for null or on failure.
void X509_NAME_to_utf8(const X509_NAME* name, std::string& out);
[[nodiscard]] bool ASN1_OBJECT_to_std_string(const ASN1_OBJECT* object, std::string& out, StringOidFormat format);
// The key-size rule: by algorithm, or from the decoded key.
int KeyBitLength(pki_alg_t alg, EVP_PKEY* key);

// For the life of the object the calling thread's default library context
// is one that also holds the legacy algorithms (RC2, RC4, DES), which older
// PKCS#12 files use; no other thread and nothing after it sees them.
class LegacyAlgorithms {
public:
    LegacyAlgorithms();
    ~LegacyAlgorithms();
    LegacyAlgorithms(const LegacyAlgorithms&) = delete;
    LegacyAlgorithms& operator=(const LegacyAlgorithms&) = delete;

private:
    static OSSL_LIB_CTX* Context();
    OSSL_LIB_CTX* previous_;
};

// Extensions.
void EXTENDED_KEY_USAGE_to_str_(const EXTENDED_KEY_USAGE* eku, std::string& out, StringOidFormat format);
void GENERAL_NAME_to_std_string(const GENERAL_NAME* name, std::string& out);
void cert_ext_AlternativeName(GENERAL_NAMES* names, std::string* text, AltSubject* alt, bool release);
void GENERAL_SUBTREES_to_std_string(const STACK_OF(GENERAL_SUBTREE) * trees, std::string& out);
void cert_ext_Unknown(X509_EXTENSION* ext, CertExtentions& record);
// The printed text of an extension as the unknown-extension step cuts it.
std::string CutPrintedExtension(const std::string& printed);

// Whole memory BIO contents.
std::string BioText(BIO* bio);

}  // namespace certengine
