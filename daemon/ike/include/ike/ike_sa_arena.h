// Storage of IKE SA objects: chunks of 2 MiB advised onto huge pages, each
// holding SAs of one size. Every received message's lookup touches the SA
// it finds; from the heap, with 100,000 SAs, the ones a gateway is busy
// with sit on as many small pages, and their TLB misses made the lookup
// grow with the count. Each chunk starts its objects a cache line further
// on than the one made before it, so that the SAs of many chunks do not
// crowd the same cache sets. IkeSa's own operator new and delete come here
// (saStorage).
#pragma once

#include <stddef.h>

namespace ikearena {

constexpr size_t kHugePage = 2u << 20;
// Objects above this come from the heap as usual.
constexpr size_t kLargest = 4096;

// Memory of at least bytes, aligned to and advised onto huge pages (only
// advice: where the system gives none, small pages work as well); null when
// there is no memory. Given back with hugeFree.
void* hugeAllocate(size_t bytes);
void hugeFree(void* p);

// Room for one object of bytes, aligned to a cache line; throws
// std::bad_alloc when there is no memory.
void* allocate(size_t bytes);
// Gives back p, allocated with the same bytes. A chunk left empty goes back
// unless it is the last with room for its size, so that one SA coming and
// going does not map and unmap a chunk each time. Objects given back stay
// poisoned under AddressSanitizer until they are given again.
void release(void* p, size_t bytes) noexcept;

// Storage of an IkeSa (its operator new and delete): the arena's, but under
// AddressSanitizer the heap's, so that every SA's use after delete and
// every SA leaked is still found.
void* saStorage(size_t bytes);
void freeSaStorage(void* p, size_t bytes) noexcept;

// Chunks held and objects in them (for the tests).
struct Usage {
    size_t chunks;
    size_t objects;
};
Usage usage();

}  // namespace ikearena
