// Datagram buffers for the socket reader, kept for reuse once the handlers
// release them. Fresh memory from malloc now and then grows a malloc arena,
// and that change of the address space (an mprotect) waits for the
// process's memory map lock behind the other threads' changes; the first
// touch of a fresh page waits for the same lock or, on a virtual machine,
// for the host. Under a burst of setups either held the reader off its
// sockets for milliseconds while their receive buffers overflowed. So the
// buffers come from one region of their own, mapped once, never changed and
// with its first pages in memory before the first datagram; a released
// buffer goes on a list of its size class and serves the next datagram of
// that class.
//
// Sizes go up in powers of two from 256 bytes to 64 KiB (a datagram's
// largest). What does not fit the region (a larger size, or the region used
// up by buffers in use) is the heap's. A header in front of each buffer
// names its class and links it while it is kept.
#include "data_cache.h"

#include <cstdint>
#include <cstdlib>
#include <mutex>

#include <sys/mman.h>
#include <unistd.h>

#include "basekit/asan.h"

// A kept buffer is poisoned until it is taken again, and a taken one beyond
// the size asked for: the sanitizer still sees a use after release and an
// overrun past the size.

namespace reactor {
namespace {

constexpr size_t kHeader = 16;  // keeps malloc's alignment for the buffer behind it
constexpr size_t kSmallest = 256;
constexpr unsigned kClasses = 9;                   // 256 B .. 64 KiB
constexpr size_t kRegionBytes = size_t(16) << 20;  // address space: pages come as used
// In memory from the start: a burst of a few thousand setups' datagrams.
constexpr size_t kReadyBytes = size_t(4) << 20;
constexpr unsigned kHeapClass = kClasses;    // from malloc, back to free
constexpr uint32_t kMagic = 0x4B524442;      // a buffer of this cache, taken
constexpr uint32_t kKeptMagic = 0x4B52444B;  // one kept for reuse: releasing it again is a fault

struct Header {
    uint32_t magic;
    uint32_t sizeClass;
    Header* next;  // while kept
};
static_assert(sizeof(Header) == kHeader, "the header keeps the buffer's alignment");

constexpr size_t capacityOf(unsigned sizeClass) { return kSmallest << sizeClass; }

unsigned classFor(size_t size) {
    unsigned c = 0;
    while (c < kClasses && capacityOf(c) < size) ++c;
    return c;
}

struct SizeClass {
    std::mutex lock;
    Header* kept = nullptr;  // the last released first out
};

struct Cache {
    SizeClass classes[kClasses];
    std::mutex carve;
    char* region = nullptr;
    size_t used = 0;
    Cache() {
        void* mapped =
            mmap(nullptr, kRegionBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (mapped == MAP_FAILED) return;
        region = static_cast<char*>(mapped);
#ifdef MADV_POPULATE_WRITE
        if (madvise(region, kReadyBytes, MADV_POPULATE_WRITE) == 0) return;
#endif
        const long page = sysconf(_SC_PAGESIZE);
        for (size_t at = 0; at < kReadyBytes; at += static_cast<size_t>(page > 0 ? page : 4096)) region[at] = 0;
    }
    // A new buffer of class c from the region, or null when it is used up.
    Header* carveOut(unsigned c) {
        const size_t bytes = kHeader + capacityOf(c);
        std::lock_guard<std::mutex> guard(carve);
        if (region == nullptr || kRegionBytes - used < bytes) return nullptr;
        Header* header = reinterpret_cast<Header*>(region + used);
        used += bytes;
        return header;
    }
};

// Never destroyed: handlers may release buffers while the process exits.
Cache& cache() {
    static Cache* const instance = new Cache;
    return *instance;
}

}  // namespace

void* takeData(size_t size) {
    if (size == 0) size = 1;
    unsigned c = classFor(size);
    Header* header = nullptr;
    if (c < kClasses) {
        SizeClass& sc = cache().classes[c];
        {
            std::lock_guard<std::mutex> guard(sc.lock);
            header = sc.kept;
            if (header != nullptr) {
                KORMINE_UNPOISON(header, kHeader);
                sc.kept = header->next;
            }
        }
        if (header == nullptr) {
            header = cache().carveOut(c);
            if (header != nullptr) KORMINE_POISON(reinterpret_cast<char*>(header) + kHeader, capacityOf(c));
        }
    }
    if (header == nullptr) {
        c = kHeapClass;
        if (size > SIZE_MAX - kHeader) return nullptr;
        header = static_cast<Header*>(malloc(kHeader + size));
        if (header == nullptr) return nullptr;
    }
    header->magic = kMagic;
    header->sizeClass = c;
    header->next = nullptr;
    char* data = reinterpret_cast<char*>(header) + kHeader;
    KORMINE_UNPOISON(data, size);
    return data;
}

void giveData(void* data) {
    if (data == nullptr) return;
    Header* header = reinterpret_cast<Header*>(static_cast<char*>(data) - kHeader);
    // Released twice, or never taken here: going on would hand one buffer to
    // two owners or corrupt the heap.
    if (header->magic != kMagic) abort();
    const unsigned c = header->sizeClass;
    if (c == kHeapClass) {
        header->magic = 0;
        free(header);
        return;
    }
    SizeClass& sc = cache().classes[c];
    std::lock_guard<std::mutex> guard(sc.lock);
    header->magic = kKeptMagic;
    header->next = sc.kept;
    sc.kept = header;
    KORMINE_POISON(header, kHeader + capacityOf(c));
}

void prepareData() { (void)cache(); }

}  // namespace reactor
