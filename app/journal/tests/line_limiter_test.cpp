// The bound on refusal lines: a burst per interval, the events past it
// counted and handed to the next line written.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "journal/line_limiter.h"

namespace {

using elog::LineLimiter;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(LineLimiter, ABurstPerIntervalThenOneLineWithTheCount) {
    LineLimiter limiter(3, seconds(5));
    const LineLimiter::clock::time_point t0{};
    struct Step {
        milliseconds at;
        bool written;
        uint64_t withheld;  // what a written line carries
    } steps[] = {
        {milliseconds(0), true, 0},     {milliseconds(10), true, 0},    {milliseconds(20), true, 0},
        {milliseconds(30), false, 0},   {milliseconds(4999), false, 0}, {milliseconds(5000), true, 2},
        {milliseconds(5001), true, 0},  {milliseconds(5002), true, 0},  {milliseconds(5003), false, 0},
        {milliseconds(60000), true, 1}, {milliseconds(60001), true, 0},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.at.count());
        uint64_t withheld = 99;
        EXPECT_EQ(limiter.admit(t0 + s.at, &withheld), s.written);
        if (s.written) {
            EXPECT_EQ(withheld, s.withheld);
        }
    }
}

// The daemon's refusal sources write 10 lines in 5 seconds.
TEST(LineLimiter, TheDefaultIsTenLinesInFiveSeconds) {
    LineLimiter limiter;
    const LineLimiter::clock::time_point t0{};
    uint64_t withheld = 0;
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(limiter.admit(t0 + milliseconds(i), &withheld)) << i;
    for (int i = 0; i < 1000; ++i) EXPECT_FALSE(limiter.admit(t0 + milliseconds(10 + i), &withheld)) << i;
    EXPECT_TRUE(limiter.admit(t0 + seconds(5), &withheld));
    EXPECT_EQ(withheld, 1000u);
}

// Threads refusing at once: exactly the burst written, every other event counted.
TEST(LineLimiter, ThreadsTogetherGetTheBurstAndTheCount) {
    LineLimiter limiter(10, seconds(3600));
    std::atomic<unsigned> written{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            uint64_t withheld = 0;
            for (int i = 0; i < 1000; ++i)
                if (limiter.admit(&withheld)) ++written;
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(written.load(), 10u);
    LineLimiter::clock::time_point later = LineLimiter::clock::now() + seconds(3600);
    uint64_t withheld = 0;
    EXPECT_TRUE(limiter.admit(later, &withheld));
    EXPECT_EQ(withheld, 3990u);
}

}  // namespace
