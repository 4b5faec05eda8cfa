// A certificate file of any accepted format, read into certificate and CRL
// objects, and the import option of each certificate: stored as trusted or
// as personal, and on which of the present tokens.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "pkivault/x509cert.h"

namespace CM {

class PKIVAULT_API X509CertFile {
public:
    enum Status { Read = 0, Unreadable = 1, WrongPassword = 2 };

    // Tries DER and PEM certificates, DER and PEM CRLs, PKCS#7, PKCS#12 with
    // its keys decrypted, then PKCS#12 with GOST keys left encrypted; the
    // first reader that succeeds decides. Never fails: see status.
    X509CertFile(const std::string& data, const std::string& password);
    ~X509CertFile();
    X509CertFile(const X509CertFile&) = delete;
    X509CertFile& operator=(const X509CertFile&) = delete;

    int status = Unreadable;
    std::vector<X509Cert*> certs;  // one reference each
    std::vector<X509CRL*> crls;    // owned
};

// Fills the option of one certificate against the present tokens.
PKIVAULT_API void GetCertImportOption(const std::vector<PKCS11::TokenInfo>& tokens, const X509Cert& cert,
                                      CertImportOption& option);

}  // namespace CM
