#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "kt/wait.h"
#include "time_service.h"

namespace {

std::atomic<time_t> g_now{1000};
time_t fakeClock() { return g_now; }

struct Fired {
    char name;
    time_t at;
    intptr_t value;
};
std::vector<Fired> g_fired;
int g_workSeconds = 0;  // how long each callback "takes" on the fake clock

void record(char name, const _em_dest_t* e) {
    EXPECT_EQ(e->source, 0);
    EXPECT_EQ(e->destination, 0);
    EXPECT_EQ(e->value, 0);
    EXPECT_EQ(e->flag, 0);
    g_fired.push_back({name, g_now, reinterpret_cast<intptr_t>(e->data)});
    g_now += g_workSeconds;
}
void cbA(const _em_dest_t* e) { record('a', e); }
void cbB(const _em_dest_t* e) { record('b', e); }

class TimeServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_now = 1000;
        g_fired.clear();
        g_workSeconds = 0;
        svc.setClock(&fakeClock);
    }
    // Runs one due timer as a worker would; false when none is due.
    bool runDue() {
        _em_dest_t rec{};
        if (!svc.query(&rec)) return false;
        rec.handler(&rec);
        return true;
    }
    // Runs every due timer until the fake clock passes `until`.
    void runUntil(time_t until) {
        while (g_now <= until)
            if (!runDue()) ++g_now;
    }
    std::vector<time_t> timesOf(char name) {
        std::vector<time_t> out;
        for (const Fired& f : g_fired)
            if (f.name == name) out.push_back(f.at - 1000);
        return out;
    }
    TimeService_t svc;
};

}  // namespace

TEST_F(TimeServiceTest, ImmediateOneShotFiresOnceAndStaysListed) {
    svc.set(0, 0, cbA, 7);
    EXPECT_TRUE(runDue());
    EXPECT_FALSE(runDue());
    g_now += 100;
    EXPECT_FALSE(runDue());
    ASSERT_EQ(g_fired.size(), 1u);
    EXPECT_EQ(g_fired[0].value, 7);
    EXPECT_EQ(svc.count(), 1u);
}

TEST_F(TimeServiceTest, SettingAgainReplacesModeTimeAndValue) {
    svc.set(0, 10, cbA, 1);
    svc.set(1, 3, cbA, 2);
    EXPECT_EQ(svc.count(), 1u);
    runUntil(1010);
    EXPECT_EQ(timesOf('a'), (std::vector<time_t>{3, 6, 9}));
    EXPECT_EQ(g_fired[0].value, 2);
}

TEST_F(TimeServiceTest, PeriodicCadencesWithASlowCallback) {
    // A callback that takes 3 s: mode 1 counts the period from its return, mode 2 from its dispatch.
    struct Case {
        int mode;
        std::vector<time_t> expected;
    } cases[] = {
        {1, {5, 13, 21, 29, 37}},
        {2, {5, 10, 15, 20, 25, 30, 35, 40}},
    };
    for (const Case& c : cases) {
        SetUp();
        g_workSeconds = 3;
        svc.set(c.mode, 5, cbA, 0);
        runUntil(1040);
        EXPECT_EQ(timesOf('a'), c.expected) << "mode " << c.mode;
        svc.del(cbA);
    }
}

TEST_F(TimeServiceTest, LaterCreatedTimerWinsATieEarlierFireTimeWinsOtherwise) {
    svc.set(0, 5, cbA, 0);
    svc.set(0, 5, cbB, 0);
    g_now += 5;
    ASSERT_TRUE(runDue());
    ASSERT_TRUE(runDue());
    ASSERT_EQ(g_fired.size(), 2u);
    EXPECT_EQ(g_fired[0].name, 'b');
    EXPECT_EQ(g_fired[1].name, 'a');

    g_fired.clear();
    svc.set(0, 4, cbA, 0);
    svc.set(0, 5, cbB, 0);
    g_now += 10;
    runDue();
    runDue();
    ASSERT_EQ(g_fired.size(), 2u);
    EXPECT_EQ(g_fired[0].name, 'a');
}

namespace {
TimeService_t* g_svc = nullptr;
bool g_dueWhileRunning = true;
int g_rearmMode = 0;
void selfRearming(const _em_dest_t*) {
    g_fired.push_back({'s', g_now, 0});
    if (g_fired.size() > 1) return;
    g_svc->set(g_rearmMode, 5, selfRearming, 0);
    g_now += 7;  // past the new fire time while still running
    _em_dest_t probe{};
    g_dueWhileRunning = g_svc->query(&probe);
}
}  // namespace

TEST_F(TimeServiceTest, TimerSetFromItsOwnCallbackWaitsForItToReturn) {
    // Mode 0 keeps the fire time of the call; mode 1 counts the new period from the return.
    struct Case {
        int mode;
        time_t second;
    } cases[] = {{0, 5}, {1, 12}};
    for (const Case& c : cases) {
        SetUp();
        g_svc = &svc;
        g_rearmMode = c.mode;
        svc.set(0, 0, selfRearming, 0);
        ASSERT_TRUE(runDue());
        EXPECT_FALSE(g_dueWhileRunning) << "mode " << c.mode;
        g_now = 1000;
        runUntil(1015);
        EXPECT_EQ(timesOf('s'), (std::vector<time_t>{0, c.second})) << "mode " << c.mode;
        svc.del(selfRearming);
    }
}

TEST_F(TimeServiceTest, PausedTimersAreNotDispatchedAndOverdueOnesFireOnResume) {
    svc.set(2, 2, cbA, 0);
    svc.pause(cbA);
    runUntil(1010);
    EXPECT_TRUE(g_fired.empty());
    svc.resume(cbA);
    EXPECT_TRUE(runDue());
    EXPECT_EQ(g_fired.size(), 1u);
}

TEST_F(TimeServiceTest, UnknownCallbacksAndBadArgumentsChangeNothing) {
    svc.del(cbB);
    svc.pause(cbB);
    svc.resume(cbB);
    svc.set(3, 1, cbB, 0);
    svc.set(0, 1, nullptr, 0);
    EXPECT_EQ(svc.count(), 0u);
    EXPECT_FALSE(runDue());
}

namespace {
// The blocking callback holds its worker until the test opens the gate.
kt::Gate g_gate;
std::atomic<bool> g_inside{false};
std::atomic<int> g_blockingRuns{0};
void blocking(const _em_dest_t*) {
    ++g_blockingRuns;
    g_inside = true;
    g_gate.wait();
    g_inside = false;
}
}  // namespace

class RunningTimerTest : public TimeServiceTest {
protected:
    void TearDown() override {
        g_gate.open();  // no callback stays held, whatever failed
        TimeServiceTest::TearDown();
    }
    // Dispatches the blocking timer on a thread of its own and returns once it runs.
    std::thread dispatchBlocking() {
        g_gate.close();
        g_blockingRuns = 0;
        _em_dest_t rec{};
        EXPECT_TRUE(svc.query(&rec));
        std::thread worker([rec] { rec.handler(&rec); });
        EXPECT_TRUE(kt::eventually([] { return g_inside.load(); }));
        return worker;
    }
    // Runs `op` on another thread and checks it returns only after the callback did.
    void expectWaitsForCallback(std::function<void()> op) {
        std::thread worker = dispatchBlocking();
        {
            kt::BackgroundCall caller(op);
            EXPECT_TRUE(caller.waitsOnLock()) << "returned while the callback still ran";
            g_gate.open();
        }
        EXPECT_FALSE(g_inside);
        worker.join();
    }
};

TEST_F(RunningTimerTest, DeleteWaitsForTheRunningCallbackAndEndsTheTimer) {
    svc.set(2, 1, blocking, 0);
    g_now += 1;
    expectWaitsForCallback([this] { svc.del(blocking); });
    EXPECT_EQ(svc.count(), 0u);
    runUntil(1010);
    EXPECT_EQ(g_blockingRuns, 1);
}

TEST_F(RunningTimerTest, PausingARunningTimerDisarmsItUnlessItIsPeriodicOnDispatch) {
    struct Case {
        int mode;
        bool firesAfterResume;
    } cases[] = {{0, false}, {1, false}, {2, true}};
    for (const Case& c : cases) {
        SetUp();
        svc.set(c.mode, 1, blocking, 0);
        g_now += 1;
        expectWaitsForCallback([this] { svc.pause(blocking); });
        svc.resume(blocking);
        g_now += 10;
        _em_dest_t rec{};
        EXPECT_EQ(svc.query(&rec), c.firesAfterResume) << "mode " << c.mode;
        if (c.firesAfterResume) {
            g_gate.open();
            rec.handler(&rec);
        }
        // A new setting arms it again.
        svc.set(c.mode, 0, blocking, 0);
        EXPECT_TRUE(svc.query(&rec)) << "mode " << c.mode;
        g_gate.open();
        rec.handler(&rec);
        svc.del(blocking);
    }
}

namespace {
void exitingProcessHandler(const _em_dest_t*) {}
}  // namespace

// A thread still setting and deleting its timer while the process exits
// (a command handler at the daemon's stop) meets no freed timer: under the
// sanitizers a use after free makes the child fail.
TEST(TimeServiceExit, TimersStayUsableWhileTheProcessExits) {
    for (int round = 0; round < 5; ++round) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::atomic<bool> started{false};
            std::thread([&started] {
                for (;;) {
                    TimeService_t::Instance().set(0, 60, exitingProcessHandler, 0);
                    started = true;
                    TimeService_t::Instance().del(exitingProcessHandler);
                }
            }).detach();
            while (!started) std::this_thread::yield();
            exit(0);
        }
        int status = 0;
        // A freed timer may also leave the child waiting on a destroyed condition.
        if (!kt::eventually([&] { return waitpid(child, &status, WNOHANG) == child; })) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            FAIL() << "the exiting process hung";
        }
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
}
