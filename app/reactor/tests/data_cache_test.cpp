// EM_AllocateData buffers: released ones serve the next of their size class,
// each has one owner at a time, and a second release stops the process.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "reactor.h"

namespace {

TEST(DataCache, AReleasedBufferServesTheNextOfItsSizeClass) {
    struct Case {
        int first, second;  // sizes within one class
    };
    const Case cases[] = {{0, 1}, {1, 256}, {300, 512}, {1500, 2048}, {40000, 65536}};
    for (const Case& c : cases) {
        auto* a = static_cast<unsigned char*>(EM_AllocateData(c.first));
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % alignof(std::max_align_t), 0u);
        memset(a, 0xA5, static_cast<size_t>(c.first));
        EM_FreeData(a);
        auto* b = static_cast<unsigned char*>(EM_AllocateData(c.second));
        EXPECT_EQ(b, a) << c.first << " then " << c.second;
        memset(b, 0x5A, static_cast<size_t>(c.second));  // the whole size is the new owner's
        EM_FreeData(b);
    }
    // Beyond the largest datagram: the heap's, and still whole.
    auto* big = static_cast<unsigned char*>(EM_AllocateData(100000));
    ASSERT_NE(big, nullptr);
    memset(big, 1, 100000);
    EXPECT_EQ(big[99999], 1);
    EM_FreeData(big);
    EXPECT_EQ(EM_AllocateData(-1), nullptr);
}

// Readers take, handlers on other threads release: no buffer is ever
// handed to two owners at once.
TEST(DataCache, BuffersPassedBetweenThreadsHaveOneOwnerAtATime) {
    struct Held {
        unsigned char* data;
        int size;
        unsigned char mark;
    };
    constexpr int kThreads = 8, kRounds = 4000;
    std::mutex lock;
    std::deque<Held> passed;  // taken by one thread, released by another
    std::atomic<int> faults{0};
    auto check = [&faults](const Held& h) {
        for (int i = 0; i < h.size; ++i)
            if (h.data[i] != h.mark) {
                ++faults;
                break;
            }
        EM_FreeData(h.data);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t) + 1);
            for (int round = 0; round < kRounds; ++round) {
                const int size = 1 + static_cast<int>(random() % 3000);
                Held h{static_cast<unsigned char*>(EM_AllocateData(size)), size,
                       static_cast<unsigned char>(t * 31 + round)};
                memset(h.data, h.mark, static_cast<size_t>(size));
                Held other{nullptr, 0, 0};
                {
                    std::lock_guard<std::mutex> guard(lock);
                    passed.push_back(h);
                    if (passed.size() > 64) {
                        other = passed.front();
                        passed.pop_front();
                    }
                }
                if (other.data != nullptr) check(other);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (const Held& h : passed) check(h);
    EXPECT_EQ(faults.load(), 0);
}

TEST(DataCacheDeathTest, ASecondReleaseStopsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            void* p = EM_AllocateData(700);
            EM_FreeData(p);
            EM_FreeData(p);
        },
        "");
}

}  // namespace
