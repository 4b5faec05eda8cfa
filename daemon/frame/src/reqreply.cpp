// The reply-buffer reallocator of the module-link serialiser: a block with a
// 12-byte head (first word unused, then the requested size and the capacity).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "frame/service_frame.h"

namespace {
const size_t kHead = 12;
const size_t kMinBlock = 4;
}  // namespace

void* reqreply_reallocator(void*, void* old, unsigned, unsigned size) {
    if (old != nullptr) free(static_cast<uint8_t*>(old) - kHead);
    if (size == 0) return nullptr;
    size_t total = static_cast<size_t>(size) + kHead;
    if (total < kMinBlock) total = kMinBlock;
    uint8_t* block = static_cast<uint8_t*>(malloc(total));
    if (block == nullptr) return nullptr;
    const uint32_t value = size;
    memset(block, 0, 4);
    memcpy(block + 4, &value, 4);
    memcpy(block + 8, &value, 4);
    return block + kHead;
}
