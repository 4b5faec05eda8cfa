// The packet module's kernel plug-in is not loaded in the policy peer tests
// (the binaries that link this file are linked with --wrap of the two
// calls below).
#include "cp/cp_conf.h"
#include "cp/cryptofront.h"

// Kernel-level algorithms (the policy's ESP ones, the child SAs' instances)
// are served by the user-level plug-in, so the IKE side negotiates and keys
// its child SAs (the stand-in SA database installs none).
namespace {
bool toUserLevel(CP_ALG_INFO& request) {
    if (!(request.Flags & CP_FLAG_KERNEL)) return false;
    request.Flags = (request.Flags & ~CP_FLAG_KERNEL) | CP_FLAG_USER;
    request.BlocklenMin = 0;
    return true;
}
}  // namespace

extern "C" int __real_CP_Conf_GetAlg(CP_ALG_INFO* request, CP_PLUGIN_INFO* info, CP_ALG_INSTANCE** out);
extern "C" int __wrap_CP_Conf_GetAlg(CP_ALG_INFO* request, CP_PLUGIN_INFO* info, CP_ALG_INSTANCE** out) {
    CP_ALG_INFO user = *request;
    if (!toUserLevel(user)) return __real_CP_Conf_GetAlg(request, info, out);
    const int status = __real_CP_Conf_GetAlg(&user, info, out);
    if (status == CP_OK) *request = user;
    return status;
}
extern "C" int __real_cp_vpn_app_open_h(CP_ALG_INFO* request, CP_HANDLE key, uint32_t flags, CP_HANDLE* out);
extern "C" int __wrap_cp_vpn_app_open_h(CP_ALG_INFO* request, CP_HANDLE key, uint32_t flags, CP_HANDLE* out) {
    toUserLevel(*request);
    return __real_cp_vpn_app_open_h(request, key, flags, out);
}
