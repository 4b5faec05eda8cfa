// The "certificates manager" stage: the certificate engine and manager
// around the token listener, whose providers the first reload reads.
#include "frame/stages.h"
#include "frame/tokenhub_listener.h"
#include "pkivault/pkivault.h"

MRV_STATUS x_CertManagerInit() {
    CM::CertEngine_Init();
    // Only a second registration of bridge module 8 makes this fail.
    if (!CM::Init()) {
        CM::CertEngine_Finit();
        return MRV_START_FAILED;
    }
    TokenhubListenerInit();
    CM::Reload();
    return MRV_OK;
}

void x_CertManagerFinit() {
    CM::Finit();
    TokenhubListenerFinit();
    CM::CertEngine_Finit();
}
