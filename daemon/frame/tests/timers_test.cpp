// The service timers as the main loop runs them: order, passes, removal and
// the sleep that a pass returns.
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "frame/service_frame.h"
#include "kt/wait.h"

namespace {

// A timer that records its firing under its name.
struct Named {
    service_timer_t timer = SERVICE_TIMER_INIT(&Named::fire);
    std::string name;
    std::vector<std::string>* log = nullptr;
    void (*then)(Named&) = nullptr;

    static void fire(service_timer_t* t) {
        Named& self = *reinterpret_cast<Named*>(t);
        self.log->push_back(self.name);
        if (self.then != nullptr) self.then(self);
    }
};
static_assert(offsetof(Named, timer) == 0, "the record comes first");

uint32_t now() { return static_cast<uint32_t>(time(nullptr)); }

class ServiceTimers : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(1, timers_init()); }
    void TearDown() override {
        for (Named* t : made) del_timer_sync(&t->timer);
        for (Named* t : made) delete t;
        timers_fini();
    }
    Named& timer(const std::string& name) {
        Named* t = new Named;
        t->name = name;
        t->log = &fired;
        made.push_back(t);
        return *t;
    }
    std::vector<std::string> fired;
    std::vector<Named*> made;
};

TEST_F(ServiceTimers, DueTimersFireByExpiryThenQueueOrder) {
    const uint32_t base = now() - 10;
    struct Case {
        const char* name;
        uint32_t due;
    } cases[] = {{"c", base + 2}, {"a1", base}, {"b", base + 1}, {"a2", base}, {"late", base + 100}};
    for (const Case& c : cases) {
        Named& t = timer(c.name);
        t.timer.due = c.due;
        EXPECT_EQ(1, add_timer(&t.timer));
    }
    const int sleep = check_timers();
    EXPECT_EQ((std::vector<std::string>{"a1", "a2", "b", "c"}), fired);
    // The timer that is not due yet decides the sleep (a slow machine may have lost a few seconds).
    EXPECT_GE(sleep, 60);
    EXPECT_LE(sleep, 90);
}

TEST_F(ServiceTimers, QueueingTwiceAndRemovingUnqueuedChangeNothing) {
    Named& t = timer("t");
    EXPECT_EQ(0, del_timer_sync(&t.timer));
    EXPECT_EQ(1, add_delayed_timer(&t.timer, 50));
    const uint32_t due = t.timer.due;
    EXPECT_EQ(0, add_delayed_timer(&t.timer, 0));
    EXPECT_EQ(due, t.timer.due);
    EXPECT_EQ(1, del_timer_sync(&t.timer));
    EXPECT_EQ(-1, t.timer.link);
    EXPECT_EQ(0, del_timer_sync(&t.timer));
    EXPECT_EQ(3600, check_timers());
    EXPECT_TRUE(fired.empty());
}

TEST_F(ServiceTimers, EmptyQueueSleepsAnHourOtherwiseUntilTheFirstExpiry) {
    EXPECT_EQ(3600, check_timers());
    Named& t = timer("t");
    t.timer.due = now() + 300;
    add_timer(&t.timer);
    const int sleep = check_timers();
    EXPECT_GE(sleep, 270);
    EXPECT_LE(sleep, 300);
    EXPECT_TRUE(fired.empty());
}

TEST_F(ServiceTimers, TimerRequeuedByItsCallbackRunsInTheNextPass) {
    Named& t = timer("t");
    t.then = [](Named& self) {
        if (self.log->size() < 3) add_delayed_timer(&self.timer, 0);
    };
    add_delayed_timer(&t.timer, 0);
    EXPECT_EQ(0, check_timers());
    EXPECT_EQ(1u, fired.size());
    check_timers();
    check_timers();
    check_timers();
    EXPECT_EQ(3u, fired.size());
}

TEST_F(ServiceTimers, CallbackRemovesATimerStillWaitingInItsPass) {
    Named& first = timer("first");
    Named& second = timer("second");
    Named& later = timer("later");
    static Named* victims[2];
    victims[0] = &second;
    victims[1] = &later;
    first.then = [](Named&) {
        EXPECT_EQ(1, del_timer_sync(&victims[0]->timer));
        EXPECT_EQ(1, del_timer_sync(&victims[1]->timer));
    };
    first.timer.due = second.timer.due = now() - 1;
    later.timer.due = now() + 30;
    add_timer(&first.timer);
    add_timer(&second.timer);
    add_timer(&later.timer);
    // Nothing is left queued: the pass sleeps about an hour.
    EXPECT_GE(check_timers(), 3599);
    EXPECT_EQ(std::vector<std::string>{"first"}, fired);
    EXPECT_EQ(3600, check_timers());
}

kt::Latch* g_entered;
kt::Latch* g_release;
std::atomic<bool> g_finished{false};

TEST_F(ServiceTimers, RemovalFromAnotherThreadWaitsForTheRunningCallback) {
    kt::Latch entered, release;
    g_entered = &entered;
    g_release = &release;
    g_finished = false;
    Named& t = timer("slow");
    t.then = [](Named&) {
        g_entered->countDown();
        g_release->wait();
        g_finished = true;
    };
    add_delayed_timer(&t.timer, 0);
    // A second timer lets the remover find something queued behind the pass.
    Named& next = timer("next");
    add_delayed_timer(&next.timer, 60);

    std::atomic<bool> removedBeforeEnd{true};
    std::thread pass([] { check_timers(); });
    ASSERT_TRUE(entered.wait());
    std::thread remover([&] {
        del_timer_sync(&next.timer);
        removedBeforeEnd = !g_finished;
    });
    release.countDown();
    remover.join();
    pass.join();
    EXPECT_FALSE(removedBeforeEnd);
    EXPECT_EQ(-1, next.timer.link);
}

}  // namespace
