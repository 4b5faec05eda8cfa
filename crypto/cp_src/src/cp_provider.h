// Provider internals shared by its sources.
#pragma once

#include "cp/cryptofront.h"

namespace cpfront {

// 2 x Blocklen + digest length, the provider HMAC's pad buffer.
uint32_t padSize(const CP_ALG_INSTANCE* inst);
// Keys the provider HMAC (RFC 2104 over the instance's hash).
[[nodiscard]] int hmacInit(CP_ALG_INSTANCE* inst, const CP_ATTRIBUTE* key);
// Restarts it under the same key.
[[nodiscard]] int hmacRestart(CP_ALG_INSTANCE* inst);
// Update without output; with output, H(opad || H(ipad || data)).
[[nodiscard]] int hmacTransform(CP_ALG_INSTANCE* inst, const void* in, uint32_t in_len, void* out, uint32_t* out_len);

void wipeFree(void* p, size_t n);
void freeAttribute(CP_ATTRIBUTE* a);

}  // namespace cpfront
