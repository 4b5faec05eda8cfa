// The timer service on a fake clock: keys, equal keys, deletion of a fired
// timer, adjustment into the past, delivery order by set, dead owners,
// delivery to a busy SA and keepalive timers.
#include <gtest/gtest.h>

#include <algorithm>

#include "ike/ike_natka.h"
#include "sa_fixture.h"

using namespace ikt;

namespace {

struct Timers : SaCore {};

TEST_F(Timers, ZeroSecondsFiresAtTheNextTick) {
    FakeSa* sa = add();
    const uint64_t key = timerService.addTimer(0, IKE_TIMER_VERSION, sa);
    EXPECT_NE(0u, key);
    EXPECT_EQ(0u, key & 0x0F) << "the key is the due time times 16";
    timerService.tickTimer();
    EXPECT_EQ(std::vector<unsigned>{IKE_TIMER_VERSION}, sa->timerKinds);
    timerService.tickTimer();
    EXPECT_EQ(1u, sa->timerKinds.size()) << "a timer fires once";
    ikeSaList.releaseSa(sa);
}

TEST_F(Timers, EqualKeysAreBothKeptAndDeletedOneByOne) {
    FakeSa* sa = add();
    uint64_t first = timerService.addTimer(5, IKE_TIMER_VERSION, sa);
    uint64_t second = timerService.addTimer(5, IKE_TIMER_VERSION, sa);
    EXPECT_EQ(first, second);
    EXPECT_EQ(2u, timerService.size(IKE_TIMER_VERSION));
    EXPECT_TRUE(timerService.delTimer(first, IKE_TIMER_VERSION, sa));
    EXPECT_EQ(0u, first);
    EXPECT_EQ(1u, timerService.size(IKE_TIMER_VERSION));
    uint64_t none = 0;
    EXPECT_TRUE(timerService.delTimer(none, IKE_TIMER_VERSION, sa)) << "key 0: nothing armed";
    uint64_t wrongOwner = second;
    EXPECT_FALSE(timerService.delTimer(wrongOwner, IKE_TIMER_VERSION, &first));
    EXPECT_EQ(0u, wrongOwner);
    g_now += 4;
    timerService.tickTimer();
    EXPECT_TRUE(sa->timerKinds.empty());
    g_now += 1;
    timerService.tickTimer();
    EXPECT_EQ(1u, sa->timerKinds.size());
    ikeSaList.releaseSa(sa);
}

TEST_F(Timers, DeletingAFiredTimerRemovesItsQueuedEvent) {
    FakeSa* sa = add();
    setState(sa, IKE_STATE_ESTABLISHED);
    Journal journal;
    {
        SlotHolder busy(sa, &journal);
        sa->addTimer(0);
        timerService.tickTimer();  // the SA is busy: the timer is queued behind its event
        EXPECT_EQ(1u, sa->eventQueue.size());
        EXPECT_EQ(0u, timerService.size(IKE_TIMER_SA));
        sa->delTimer();
        EXPECT_EQ(0u, sa->saTimerKey);
        EXPECT_TRUE(sa->eventQueue.empty()) << "the fired timer's event is gone";
    }
    EXPECT_TRUE(sa->timerKinds.empty());
    EXPECT_TRUE(sa->expiredCalls.empty());
    ikeSaList.releaseSa(sa);
}

TEST_F(Timers, TimerOfABusySaRunsAfterTheCurrentEvent) {
    FakeSa* sa = add();
    Journal journal;
    {
        SlotHolder busy(sa, &journal, 1);
        timerService.addTimer(0, IKE_TIMER_VERSION, sa);
        timerService.tickTimer();  // does not wait for the runner
        EXPECT_TRUE(sa->timerKinds.empty());
    }
    EXPECT_EQ(std::vector<unsigned>{IKE_TIMER_VERSION}, sa->timerKinds);
    ikeSaList.releaseSa(sa);
}

TEST_F(Timers, AdjustmentIntoThePastIsDueAtTheNextTick) {
    FakeSa* sa = add();
    uint64_t key = timerService.addTimer(100, IKE_TIMER_VERSION, sa);
    const uint64_t before = key;
    EXPECT_TRUE(timerService.adjustTimer(key, -100000, IKE_TIMER_VERSION, sa));
    EXPECT_LT(key, before);
    EXPECT_EQ(g_now, timerService.dueTime(key)) << "not earlier than now";
    uint64_t stale = before;
    EXPECT_FALSE(timerService.adjustTimer(stale, 10, IKE_TIMER_VERSION, sa)) << "the old key is gone";
    EXPECT_EQ(before, stale);
    timerService.tickTimer();
    EXPECT_EQ(1u, sa->timerKinds.size());
    ikeSaList.releaseSa(sa);
}

struct OrderedStub : IkeExchangeStub {
    std::vector<std::string>* order = nullptr;
    void processTimerEvent() const override {
        order->push_back("slot");
        timer = 0;
    }
};

struct OrderedSa : FakeSa {
    using FakeSa::FakeSa;
    std::vector<std::string>* order = nullptr;
    void processTimerEvent(unsigned kind) override { order->push_back("sa" + std::to_string(kind)); }
};

TEST_F(Timers, EverySetDeliversItsDueTimersBeforeTheNext) {
    std::vector<std::string> order;
    auto* a = new OrderedSa(IKE_VERSION_2, false, IkeIpPort(0x0A000002, 500));
    auto* b = new OrderedSa(IKE_VERSION_2, false, IkeIpPort(0x0A000003, 500));
    a->order = b->order = &order;
    ikeSaList.addSa(a, nullptr, nullptr);
    ikeSaList.addSa(b, nullptr, nullptr);
    OrderedStub slot;
    slot.order = &order;
    slot.sa = a;
    slot.addTimer(1);  // set 1, due first
    timerService.addTimer(3, IKE_TIMER_VERSION, a);
    timerService.addTimer(2, IKE_TIMER_SA, b);
    timerService.addTimer(3, IKE_TIMER_SA, a);
    g_now += 3;
    timerService.tickTimer();
    EXPECT_EQ((std::vector<std::string>{"sa0", "sa0", "slot", "sa3"}), order);
    ikeSaList.releaseSa(a);
    ikeSaList.releaseSa(b);
}

TEST_F(Timers, DeadOwnersTimerIsDropped) {
    FakeSa* sa = add();
    timerService.addTimer(0, IKE_TIMER_VERSION, sa);
    sa->destroy(ikeReason(IKE_DEL_SYSTEM));
    timerService.tickTimer();
    EXPECT_TRUE(sa->timerKinds.empty());
    EXPECT_EQ(0u, timerService.size(IKE_TIMER_VERSION));
    ikeSaList.releaseSa(sa);
}

TEST_F(Timers, EditMovesATimerToAnotherOwner) {
    FakeSa* sa = add();
    TimerStub from, to;
    from.sa = to.sa = sa;
    from.addTimer(1);
    EXPECT_TRUE(timerService.editTimer(from.timer, IKE_TIMER_SLOT, &from, &to));
    to.timer = from.timer;
    from.timer = 0;
    g_now += 1;
    timerService.tickTimer();
    EXPECT_EQ(0, from.fired);
    EXPECT_EQ(1, to.fired);
    EXPECT_FALSE(timerService.editTimer(99 << 4, IKE_TIMER_SLOT, &from, &to));
    ikeSaList.releaseSa(sa);
}

TEST_F(Timers, KeepaliveTimersAreDeliveredDirectly) {
    struct Keepalive : IkeNatKa {
        int fired = 0;
        void timerEvent() override { ++fired; }
        void release() override {}
    } keepalive;
    timerService.addTimer(0, IKE_TIMER_NATKA, &keepalive);
    timerService.tickTimer();
    EXPECT_EQ(1, keepalive.fired);
}

// Thousands of SAs arm their timers in the same second: the owner's timer of
// a key is found, missed and removed among many of that key, and the others
// still fire in the order they were armed.
TEST_F(Timers, OwnersTimerAmongManyOfOneKey) {
    struct Numbered : IkeNatKa {
        std::vector<int>* order = nullptr;
        int id = 0;
        void timerEvent() override { order->push_back(id); }
        void release() override {}
    };
    constexpr int kCount = 2000;
    std::vector<int> order;
    std::vector<Numbered> owners(kCount + 1);
    std::vector<uint64_t> keys(kCount);
    for (int i = 0; i <= kCount; ++i) owners[i].order = &order, owners[i].id = i;
    for (int i = 0; i < kCount; ++i) keys[i] = timerService.addTimer(1, IKE_TIMER_NATKA, &owners[i]);
    const uint64_t key = keys[0];
    const uint64_t second = timerService.addTimer(1, IKE_TIMER_NATKA, &owners[7]);  // owner 7 twice
    ASSERT_EQ(key, keys[kCount - 1]) << "one key for all";
    ASSERT_EQ(key, second);
    Numbered* const spare = &owners[kCount];
    std::vector<int> expected;
    for (int i = 0; i < kCount; ++i) expected.push_back(i);
    expected.push_back(7);
    const struct {
        const char* what;
        int owner;
        uint64_t key;
        bool found;
        std::vector<int> gone;  // from the expected order
    } deletions[] = {
        {"the last armed", kCount - 1, key, true, {kCount - 1}},
        {"one in the middle", 1000, key, true, {1000}},
        {"the same again", 1000, key, false, {}},
        {"the first armed", 0, key, true, {0}},
        {"an owner's first of two", 7, key, true, {7}},
        {"another key", 8, key + 16, false, {}},
        {"no timer at all", kCount, key, false, {}},
    };
    for (const auto& d : deletions) {
        uint64_t k = d.key;
        EXPECT_EQ(d.found, timerService.delTimer(k, IKE_TIMER_NATKA, &owners[d.owner])) << d.what;
        EXPECT_EQ(0u, k) << d.what;
        for (int id : d.gone) expected.erase(std::find(expected.begin(), expected.end(), id));
    }
    EXPECT_EQ(expected.size(), timerService.size(IKE_TIMER_NATKA));
    // A timer moved to another owner keeps its place; an adjusted one goes
    // behind those of its new key.
    ASSERT_TRUE(timerService.editTimer(key, IKE_TIMER_NATKA, &owners[500], spare));
    std::replace(expected.begin(), expected.end(), 500, kCount);
    EXPECT_FALSE(timerService.editTimer(key, IKE_TIMER_NATKA, &owners[500], spare)) << "500 has none left";
    uint64_t adjusted = key;
    ASSERT_TRUE(timerService.adjustTimer(adjusted, 0, IKE_TIMER_NATKA, &owners[3]));
    EXPECT_EQ(key, adjusted);
    expected.erase(std::find(expected.begin(), expected.end(), 3));
    expected.push_back(3);
    g_now += 1;
    timerService.tickTimer();
    EXPECT_EQ(expected, order);
    EXPECT_EQ(0u, timerService.size(IKE_TIMER_NATKA));
}

}  // namespace
