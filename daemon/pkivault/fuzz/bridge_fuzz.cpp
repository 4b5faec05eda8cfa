// Bridge module 8 requests: the first byte chooses the command, the rest is
// its payload. No token and no administrator listener is there, so changes
// are refused; every request must be answered or refused without harm.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "pkivault/cert_bridge.h"
#include "pkivault/cert_engine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static CM::CertListener* listener = (CertEngine_Init(), new CM::CertListener);
    if (size == 0) return 0;
    BridgeSession session(new BridgeSession::BridgeSessionPrivate(), RW_MODE_WAIT);
    std::string out;
    (void)listener->ExecCommand(session, long(data[0] % 20) - 1,
                                std::string(reinterpret_cast<const char*>(data) + 1, size - 1), out);
    listener->OnCloseSession(&session);
    return 0;
}
