// Certificates an IKE peer sends: the first byte chooses the form (DER
// certificate or PKCS#7 bundle), the rest is what arrived. Whatever is
// accepted joins the list with a usable summary.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "pkivault/cert_engine.h"
#include "pkivault/findpeer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = (CertEngine_Init(), true);
    (void)ready;
    if (size == 0) return 0;
    CM::X509CertsList received;
    const uint8_t* body = data + 1;
    if (data[0] & 1) {
        (void)CM::VCertsListAddRawPKCS7(received, body, size - 1, no_log_ident());  // only a crash counts here
    } else {
        (void)CM::VCertsListAddRawX509(received, body, size - 1, no_log_ident());  // only a crash counts here
    }
    for (const CM::X509Cert* cert : received) {
        if (cert->info.kind != CertKindPeer || cert->info.subject.empty()) abort();
    }
    CM::X509CertsListClear(received);
    return 0;
}
