// Certificate requests read back from any bytes, PEM or DER.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "pkivault/cert_engine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = (CertEngine_Init(), true);
    (void)ready;
    CertRequestInfo info;
    std::string key;
    (void)CertEngine_ReadP10CertReqInfo(data, uint32_t(size), info, &key);  // only a crash counts here
    return 0;
}
