// Chunks of one object size each, found from an object by aligning its
// address down; a chunk's header links its freed objects and, while it has
// room, the chunk into its size's list. New objects are carved from the
// chunk's end only when none was freed, so that on small pages a chunk's
// memory comes into use as it fills.
#include "ike/ike_sa_arena.h"

#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>

#include <mutex>
#include <new>

#include "basekit/asan.h"

namespace ikearena {
namespace {

constexpr size_t kLine = 64;
constexpr size_t kClasses = kLargest / kLine;

struct Chunk {
    Chunk* prev;  // in its class's list of chunks with room
    Chunk* next;
    void* freed;  // freed objects, each linking the next through its first word
    uint32_t objectBytes;
    uint32_t first;  // offset of the first object: the header and the chunk's colour
    uint32_t capacity;
    uint32_t carved;  // objects ever handed out from the end
    uint32_t live;
};
constexpr size_t kHeader = (sizeof(Chunk) + kLine - 1) & ~(kLine - 1);

struct SizeClass {
    Chunk* room = nullptr;  // chunks with room, the one to take from first
    uint32_t colours = 0;   // chunks made, for the next one's colour
};

class Arena {
public:
    void* allocate(size_t bytes) {
        const size_t index = (bytes + kLine - 1) / kLine - 1;
        std::lock_guard<std::mutex> hold(lock_);
        SizeClass& sizeClass = classes_[index];
        Chunk* chunk = sizeClass.room;
        if (chunk == nullptr) {
            chunk = makeChunk(sizeClass, (index + 1) * kLine);
            if (chunk == nullptr) throw std::bad_alloc();
            link(sizeClass, chunk);
        }
        void* p;
        if (chunk->freed != nullptr) {
            p = chunk->freed;
            KORMINE_UNPOISON(p, chunk->objectBytes);
            chunk->freed = *static_cast<void**>(p);
        } else {
            p = reinterpret_cast<char*>(chunk) + chunk->first + (size_t)chunk->carved++ * chunk->objectBytes;
            KORMINE_UNPOISON(p, chunk->objectBytes);
        }
        if (++chunk->live == chunk->capacity) unlink(sizeClass, chunk);
        ++objects_;
        return p;
    }

    void release(void* p) {
        Chunk* chunk = reinterpret_cast<Chunk*>(reinterpret_cast<uintptr_t>(p) & ~(uintptr_t)(kHugePage - 1));
        std::lock_guard<std::mutex> hold(lock_);
        SizeClass& sizeClass = classes_[chunk->objectBytes / kLine - 1];
        *static_cast<void**>(p) = chunk->freed;
        chunk->freed = p;
        KORMINE_POISON(p, chunk->objectBytes);
        --objects_;
        if (chunk->live-- == chunk->capacity) link(sizeClass, chunk);
        if (chunk->live == 0 && (sizeClass.room != chunk || chunk->next != nullptr)) {
            unlink(sizeClass, chunk);
            hugeFree(chunk);
            --chunks_;
        }
    }

    Usage usage() {
        std::lock_guard<std::mutex> hold(lock_);
        return {chunks_, objects_};
    }

private:
    // Chunks are aligned alike, so without a colour the same object of every
    // chunk would fall in the same cache sets, and with objects several lines
    // long the lines an SA's lookup reads would crowd a fraction of the
    // cache: each chunk starts its objects a line further on, in turn.
    Chunk* makeChunk(SizeClass& sizeClass, size_t objectBytes) {
        void* memory = hugeAllocate(kHugePage);
        if (memory == nullptr) return nullptr;
        const size_t first = kHeader + (sizeClass.colours++ % (objectBytes / kLine)) * kLine;
        Chunk* chunk = static_cast<Chunk*>(memory);
        *chunk = Chunk{nullptr,
                       nullptr,
                       nullptr,
                       (uint32_t)objectBytes,
                       (uint32_t)first,
                       (uint32_t)((kHugePage - first) / objectBytes),
                       0,
                       0};
        KORMINE_POISON(static_cast<char*>(memory) + kHeader, kHugePage - kHeader);
        ++chunks_;
        return chunk;
    }
    static void link(SizeClass& sizeClass, Chunk* chunk) {
        chunk->prev = nullptr;
        chunk->next = sizeClass.room;
        if (sizeClass.room != nullptr) sizeClass.room->prev = chunk;
        sizeClass.room = chunk;
    }
    static void unlink(SizeClass& sizeClass, Chunk* chunk) {
        if (chunk->prev != nullptr)
            chunk->prev->next = chunk->next;
        else
            sizeClass.room = chunk->next;
        if (chunk->next != nullptr) chunk->next->prev = chunk->prev;
        chunk->prev = chunk->next = nullptr;
    }

    std::mutex lock_;
    SizeClass classes_[kClasses];
    size_t chunks_ = 0;
    size_t objects_ = 0;
};

// Never destroyed: SAs may still be deleted while statics go.
Arena& arena() {
    static Arena* const instance = new Arena;
    return *instance;
}

}  // namespace

void* hugeAllocate(size_t bytes) {
    const size_t rounded = (bytes + kHugePage - 1) & ~(kHugePage - 1);
    void* p = aligned_alloc(kHugePage, rounded);
    if (p != nullptr) (void)madvise(p, rounded, MADV_HUGEPAGE);
    return p;
}

void hugeFree(void* p) { free(p); }

void* allocate(size_t bytes) {
    if (bytes == 0 || bytes > kLargest) return ::operator new(bytes);
    return arena().allocate(bytes);
}

void release(void* p, size_t bytes) noexcept {
    if (p == nullptr) return;
    if (bytes == 0 || bytes > kLargest) {
        ::operator delete(p);
        return;
    }
    arena().release(p);
}

void* saStorage(size_t bytes) {
#ifdef KORMINE_ASAN
    return ::operator new(bytes);
#else
    return allocate(bytes);
#endif
}

void freeSaStorage(void* p, size_t bytes) noexcept {
#ifdef KORMINE_ASAN
    (void)bytes;
    ::operator delete(p);
#else
    release(p, bytes);
#endif
}

Usage usage() { return arena().usage(); }

}  // namespace ikearena
