// The binaries that link this file (with --wrap=cp_vpn_app_open_h) have the
// packet module host behind the provider but not its kernel plug-in: the
// child SAs' kernel-level instances are served by the user-level plug-in,
// except the module's own compressors, which open inside the module as the
// daemon's do.
#include "cp/cryptofront.h"

extern "C" int __real_cp_vpn_app_open_h(CP_ALG_INFO* request, CP_HANDLE key, uint32_t flags, CP_HANDLE* out);
extern "C" int __wrap_cp_vpn_app_open_h(CP_ALG_INFO* request, CP_HANDLE key, uint32_t flags, CP_HANDLE* out) {
    const bool compressor = request->Id == CP_ALG_DEFLATE || request->Id == CP_ALG_LZS;
    if ((request->Flags & CP_FLAG_KERNEL) && !compressor) {
        request->Flags = (request->Flags & ~CP_FLAG_KERNEL) | CP_FLAG_USER;
        request->BlocklenMin = 0;  // the kernel cipher's limit on failed checks
    }
    return __real_cp_vpn_app_open_h(request, key, flags, out);
}
