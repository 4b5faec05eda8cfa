// Algorithm instances opened by the crypto provider inside the packet
// module; what SA contexts name as their cipher, integrity or compression.
#pragma once

#include <string.h>

#include "cp/cryptofront.h"

namespace st {

// The module's handle of a fresh instance of the module's own algorithm id
// (NULL, deflate, LZS), 0 when it could not be opened. The provider's handle
// goes to *opened: the caller closes it once the kernel SA that names the
// instance holds its own reference.
inline uint64_t instance_handle(uint32_t id, uint32_t type, CP_HANDLE* opened) {
    CP_ALG_INFO r;
    memset(&r, 0, sizeof r);
    r.Id = id;
    r.Type = type;
    r.Mode = CP_MODE_PLAIN;
    r.Flags = CP_FLAG_KERNEL;
    CP_HANDLE h = nullptr;
    if (cp_vpn_app_open_s(&r, "", 0, 0, &h) != CP_OK || h == nullptr) return 0;
    *opened = h;
    return static_cast<CP_ALG_INSTANCE*>(h)->khandle;
}

// What an ESP context without encryption names as its cipher.
inline uint64_t null_cipher_handle(CP_HANDLE* opened) { return instance_handle(CP_ALG_NULL, CP_TYPE_CIPHER, opened); }

}  // namespace st
