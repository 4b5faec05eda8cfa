// Periodic timers on the test clock and the tick arithmetic.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "ki/ki.h"
#include "kt/wait.h"

using kt::eventually;

namespace {

// Every timer has seen the last clock change and gone back to sleep: a call
// that was due would have been made by now (for "nothing happens").
bool settled() { return eventually(ki_clock_timers_settled); }

struct Recorder {
    std::atomic<int> calls{0};
    std::vector<uint32_t> at;
    uint32_t run_ticks = 0;  // the callback's own run time, on the test clock
};

void record(unsigned long data) {
    auto* r = reinterpret_cast<Recorder*>(data);
    r->at.push_back(ki_jiffies());
    if (r->run_ticks) ki_clock_advance(r->run_ticks);
    r->calls++;
}

}  // namespace

TEST(KiTicks, MicrosecondsToTicksRoundsDownIn32Bits) {
    struct {
        uint32_t usec, ticks;
    } cases[] = {{1000000, 1000}, {999, 0}, {1000, 1}, {1999, 1}, {4294967, 4294}};
    for (auto c : cases) EXPECT_EQ(ki_usecs_to_ticks(c.usec), c.ticks) << c.usec;
}

TEST(KiTicks, SecondsGoOnWhereTheTickCounterWraps) {
    ki_clock_use_fake(0xFFFFFFFFu - 499);
    EXPECT_EQ(ki_kgetmilliseconds(), 0xFFFFFFFFu - 499);
    const uint32_t before = ki_kgetseconds();
    EXPECT_EQ(before, (0xFFFFFFFFu - 499) / 1000);
    ki_clock_advance(1000);
    EXPECT_EQ(ki_jiffies(), 500u) << "the 32-bit counter wraps";
    EXPECT_EQ(ki_kgetmilliseconds(), 500u);
    // The seconds do not fall back with it: an expiry second set before the
    // wrap still comes.
    EXPECT_EQ(ki_kgetseconds(), (0x100000000ull + 500) / 1000);
    EXPECT_EQ(ki_kgetseconds() - before, 1u);
    ki_clock_use_real();
}

TEST(KiTimer, FirstCallAfterOnePeriodThenPeriodPlusRunTime) {
    ki_clock_use_fake(0xFFFFFF00u);  // the cadence holds across the wrap
    Recorder r;
    r.run_ticks = 7;
    ki_timer_t* t = _ki_user_timer_start(1000000, record, reinterpret_cast<unsigned long>(&r));
    ASSERT_NE(t, nullptr);
    ki_clock_advance(999);
    ASSERT_TRUE(settled());
    EXPECT_EQ(r.calls.load(), 0);
    ki_clock_advance(1);
    ASSERT_TRUE(eventually([&] { return r.calls.load() == 1; }));
    EXPECT_EQ(r.at[0], 0xFFFFFF00u + 1000);
    // The callback moved the clock on by 7: the next call is 1000 after that.
    ki_clock_advance(999);
    ASSERT_TRUE(settled());
    EXPECT_EQ(r.calls.load(), 1);
    ki_clock_advance(1);
    ASSERT_TRUE(eventually([&] { return r.calls.load() == 2; }));
    EXPECT_EQ(r.at[1], 0xFFFFFF00u + 1000 + 7 + 1000);
    ki_user_timer_stop(t);
    ki_clock_use_real();
}

TEST(KiTimer, PeriodBelowOneTickRunsAtEveryTick) {
    ki_clock_use_fake(100);
    Recorder r;
    ki_timer_t* t = _ki_irq_timer_start(500, record, reinterpret_cast<unsigned long>(&r), 1);
    ASSERT_NE(t, nullptr);
    for (int i = 1; i <= 3; i++) {
        ki_clock_advance(1);
        ASSERT_TRUE(eventually([&] { return r.calls.load() == i; }));
    }
    ki_irq_timer_stop(t);
    EXPECT_EQ(r.at, (std::vector<uint32_t>{101, 102, 103}));
    ki_clock_use_real();
}

namespace {
std::atomic<int> g_in_callback{0};
std::atomic<ki_timer_t*> g_slow_timer{nullptr};
std::atomic<int> g_stopped{0};
std::atomic<int> g_stopped_before_end{-1};
// Runs until its timer is asked to stop, then notes whether the stop had
// already returned: it must not have.
void slowCallback(unsigned long) {
    g_in_callback = 1;
    eventually([] { return g_slow_timer.load() && ki_timer_stop_requested(g_slow_timer.load()); });
    g_stopped_before_end = g_stopped.load();
}
}  // namespace

TEST(KiTimer, StopWaitsForTheRunningCallback) {
    ki_clock_use_fake(0);
    ki_timer_t* t = _ki_user_timer_start(1000, slowCallback, 0);
    ASSERT_NE(t, nullptr);
    g_slow_timer = t;
    ki_clock_advance(1);
    ASSERT_TRUE(eventually([] { return g_in_callback.load() == 1; }));
    std::thread stopper([&] {
        ki_user_timer_stop(t);
        g_stopped = 1;
    });
    stopper.join();
    EXPECT_EQ(g_stopped_before_end.load(), 0) << "stop returned under a running callback";
    ki_clock_use_real();
}

TEST(KiTimer, TickTimerCallbacksRunInHookContext) {
    static std::atomic<int> seen{-1};
    ki_clock_use_fake(0);
    ki_timer_t* t = _ki_irq_timer_start(
        1000, [](unsigned long) { seen = ki_in_softirq(); }, 0, 1);
    ki_clock_advance(1);
    ASSERT_TRUE(eventually([] { return seen.load() != -1; }));
    ki_irq_timer_stop(t);
    EXPECT_NE(seen.load(), 0);
    ki_clock_use_real();
}
