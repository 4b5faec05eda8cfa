// A NULL cipher instance opened by the crypto provider inside the packet
// module; what an ESP context without encryption names as its cipher.
#pragma once

#include <string.h>

#include "cp/cryptofront.h"

namespace st {

// The module's handle of a fresh instance, 0 when it could not be opened.
// The provider's handle goes to *opened: the caller closes it once the
// kernel SA that names the instance holds its own reference.
inline uint64_t null_cipher_handle(CP_HANDLE* opened) {
    CP_ALG_INFO r;
    memset(&r, 0, sizeof r);
    r.Id = CP_ALG_NULL;
    r.Type = CP_TYPE_CIPHER;
    r.Mode = CP_MODE_PLAIN;
    r.Flags = CP_FLAG_KERNEL;
    CP_HANDLE h = nullptr;
    if (cp_vpn_app_open_s(&r, "", 0, 0, &h) != CP_OK || h == nullptr) return 0;
    *opened = h;
    return static_cast<CP_ALG_INSTANCE*>(h)->khandle;
}

}  // namespace st
