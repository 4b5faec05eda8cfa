// Certificate files as the console tools send them: any bytes, every reader
// of the certificate engine in turn. The first byte chooses the password.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "pkivault/cert_engine.h"
#include "pkivault/cert_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = (CertEngine_Init(), true);
    (void)ready;
    if (size == 0) return 0;
    static const char* const passwords[] = {"", "pw", "secret"};
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    CM::X509CertFile file(bytes, passwords[data[0] % 3]);
    for (const CM::X509Cert* cert : file.certs) {
        CertExtentions ext;
        if (cert->certHandle != nullptr) CertEngine_GetCertExtentions(cert->certHandle, ext);
        (void)cert->CanBeUsed();
    }
    return 0;
}
