// Buffers of EM_AllocateData, kept for reuse once released (see data_cache.cpp).
#pragma once

#include <cstddef>

namespace reactor {

// At least `size` bytes (one for 0), aligned as malloc aligns; null when
// memory is short.
void* takeData(size_t size);
// A buffer of takeData back; null is ignored.
void giveData(void* data);
// Maps the buffers' region with its first pages in memory, once: a process
// that reads datagrams calls it before the first one comes.
void prepareData();

}  // namespace reactor
