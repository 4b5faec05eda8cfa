// The SA arena: objects of one size packed in huge-page chunks, each chunk
// starting them at its own cache line, freed ones reused, emptied chunks
// given back but the last with room, SAs of every version taken from it,
// and threads sharing it.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <set>
#include <thread>
#include <vector>

#include "ike/ike_sa_arena.h"
#include "ike_fakes.h"

namespace {

using ikearena::kHugePage;

uintptr_t chunkOf(const void* p) { return reinterpret_cast<uintptr_t>(p) & ~(uintptr_t)(kHugePage - 1); }

// Sizes no SA of the process has, so that their chunks are the tests' own;
// the first is the packing case's alone.
constexpr size_t kPackedSize = 3968;  // 62 lines: 528 to a chunk
constexpr size_t kPerChunk = 528;
constexpr size_t kOddSize = 4000;  // 4032 with its line rounding

uintptr_t offsetInChunk(const void* p) { return reinterpret_cast<uintptr_t>(p) - chunkOf(p); }

TEST(SaArena, ObjectsOfOneSizeArePackedAlignedColouredAndReusedAndChunksGoBack) {
    const ikearena::Usage before = ikearena::usage();
    std::vector<void*> objects;
    for (size_t i = 0; i < kPerChunk + 1; ++i) objects.push_back(ikearena::allocate(kPackedSize));
    ikearena::Usage now = ikearena::usage();
    EXPECT_EQ(now.chunks - before.chunks, 2u);  // one full, one just begun
    EXPECT_EQ(now.objects - before.objects, kPerChunk + 1);

    std::set<uintptr_t> chunks;
    for (size_t i = 0; i < objects.size(); ++i) {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(objects[i]) % 64, 0u) << i;
        chunks.insert(chunkOf(objects[i]));
        memset(objects[i], (int)i, kPackedSize);  // all of it is ours
    }
    EXPECT_EQ(chunks.size(), 2u);
    // One chunk's objects sit side by side, not a page apart.
    EXPECT_EQ(static_cast<char*>(objects[1]) - static_cast<char*>(objects[0]), 3968);
    EXPECT_EQ(chunkOf(objects[kPerChunk - 1]), chunkOf(objects[0]));
    // The second chunk starts its objects a line further on than the first.
    EXPECT_EQ(offsetInChunk(objects[kPerChunk]), offsetInChunk(objects[0]) + 64);

    // The last one freed is the next one given.
    void* middle = objects[7];
    ikearena::release(middle, kPackedSize);
    EXPECT_EQ(ikearena::allocate(kPackedSize), middle);

    for (void* p : objects) ikearena::release(p, kPackedSize);
    now = ikearena::usage();
    EXPECT_EQ(now.objects, before.objects);
    EXPECT_EQ(now.chunks - before.chunks, 1u);  // the last with room stays
    // Taken again, it serves the next object without a new chunk.
    void* again = ikearena::allocate(kPackedSize);
    EXPECT_EQ(ikearena::usage().chunks - before.chunks, 1u);
    ikearena::release(again, kPackedSize);
}

TEST(SaArena, SizesKeepTheirOwnChunksAndLargeOnesComeFromTheHeap) {
    const ikearena::Usage before = ikearena::usage();
    void* small = ikearena::allocate(3900);  // 3904: a class of its own
    void* odd = ikearena::allocate(kOddSize);
    EXPECT_NE(chunkOf(small), chunkOf(odd));
    void* large = ikearena::allocate(ikearena::kLargest + 1);
    memset(large, 0xA5, ikearena::kLargest + 1);
    EXPECT_EQ(ikearena::usage().objects - before.objects, 2u);
    ikearena::release(large, ikearena::kLargest + 1);
    ikearena::release(small, 3900);
    ikearena::release(odd, kOddSize);
    EXPECT_EQ(ikearena::usage().objects, before.objects);
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSasOnTheHeap = true;  // so that the sanitizer sees each one
#else
constexpr bool kSasOnTheHeap = false;
#endif

TEST(SaArena, SasOfEveryKindLiveThere) {
    if (kSasOnTheHeap) GTEST_SKIP() << "under AddressSanitizer SAs come from the heap";
    const size_t before = ikearena::usage().objects;
    auto* sa = new ikt::FakeSa(IKE_VERSION_2);
    auto* v1 = new ikt::FakeSa(IKE_VERSION_1);
    EXPECT_EQ(ikearena::usage().objects - before, 2u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(sa) % 64, 0u);
    delete v1;
    IkeSa* base = sa;
    delete base;  // through the base: the derived size goes back
    EXPECT_EQ(ikearena::usage().objects, before);
}

// Threads taking and giving back objects of two sizes at once: no object
// is given twice (each keeps its owner's pattern) and all come back.
TEST(SaArena, ThreadsShareItWithoutOverlap) {
    const ikearena::Usage before = ikearena::usage();
    std::vector<std::thread> threads;
    std::vector<int> faults(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t, &faults] {
            std::vector<std::pair<void*, size_t>> held;
            for (int round = 0; round < 3; ++round) {
                for (int i = 0; i < 700; ++i) {
                    const size_t bytes = (i & 1) ? kOddSize : 3900;
                    void* p = ikearena::allocate(bytes);
                    memset(p, t + 1, bytes);
                    held.emplace_back(p, bytes);
                }
                for (auto& [p, bytes] : held) {
                    const auto* c = static_cast<const unsigned char*>(p);
                    if (c[0] != t + 1 || c[bytes - 1] != t + 1) ++faults[t];
                    ikearena::release(p, bytes);
                }
                held.clear();
            }
        });
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < 4; ++t) EXPECT_EQ(faults[t], 0) << t;
    EXPECT_EQ(ikearena::usage().objects, before.objects);
}

#if defined(__SANITIZE_ADDRESS__)
TEST(SaArenaDeathTest, AUseAfterReleaseIsStillFound) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto* p = static_cast<volatile char*>(ikearena::allocate(kOddSize));
            p[100] = 1;
            ikearena::release(const_cast<char*>(p), kOddSize);
            p[100] = 2;
        },
        "use-after-poison");
}
#endif

}  // namespace
