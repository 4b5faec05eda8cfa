// The run slot with real threads: one event at a time per SA, work queued
// by other threads picked up by the runner, copies deleted and stack events
// not, the queue limit, marker bits and a waiting SA. These cases also run
// under ThreadSanitizer (tests/tsan_build.sh).
#include <gtest/gtest.h>

#include <algorithm>

#include "sa_fixture.h"

using namespace ikt;

namespace {

struct RunSlot : SaCore {};

TEST_F(RunSlot, StackEventRunsInPlaceQueuedCopyRunsNextAndIsDeleted) {
    FakeSa* sa = add();
    Journal journal;
    {
        SlotHolder holder(sa, &journal, 1);
        Probe second(&journal, 2);
        sa->processEventNR(&second, false);  // another thread holds the slot: a copy waits
        EXPECT_EQ(1u, journal.ranCount());
        EXPECT_EQ(1u, sa->eventQueue.size());
        holder.release();
    }
    EXPECT_EQ((std::vector<int>{1, 2}), journal.ran);
    EXPECT_EQ((std::vector<int>{2}), journal.deleted) << "the copy is deleted, the stack event is not";
    EXPECT_EQ(nullptr, sa->currentEvent);
    EXPECT_TRUE(sa->eventQueue.empty());
    ikeSaList.releaseSa(sa);
}

// A caller's event that ends its own life in its run, as a creation request
// does when its first exchange fails at once and it leaves its list.
struct SelfEnding : IkeEvent {
    explicit SelfEnding(Journal* j) : journal(j) {}
    IkeEvent* clone() override { return new SelfEnding(journal); }
    void process(IkeSa*) override {
        journal->run(7);
        delete this;
    }
    Journal* journal;
};

TEST_F(RunSlot, ACallersEventMayEndInItsRun) {
    FakeSa* sa = add();
    Journal journal;
    sa->processEventNR(new SelfEnding(&journal), false);  // the slot reads nothing of it afterwards
    EXPECT_EQ((std::vector<int>{7}), journal.ran);
    EXPECT_EQ(nullptr, sa->currentEvent);
    ikeSaList.releaseSa(sa);
}

TEST_F(RunSlot, QueueLimitRefusesOrdinaryEventsNotTimers) {
    FakeSa* sa = add();
    setState(sa, IKE_STATE_ESTABLISHED);
    Journal journal;
    SlotHolder holder(sa, &journal, 0);
    for (int i = 1; i <= 1024; ++i) {
        Probe p(&journal, i);
        sa->processEventNR(&p, false);
    }
    Probe refused(&journal, 1025);
    sa->processEventNR(&refused, false);
    EXPECT_EQ((std::vector<int>{1025}), journal.deleted) << "the 1025th copy is killed at once";

    IkeTimer timer(IKE_TIMER_VERSION);
    sa->processEventNR(&timer, false);
    EXPECT_EQ(1025u, sa->eventQueue.size()) << "a timer is queued past the limit";

    IkeRequestCreateIPsecSa request;
    request.filter = 42;
    sa->processEventNR(&request, false);
    ASSERT_EQ(1u, host().bundleErrors.size()) << "the dropped request tells the SA database";
    EXPECT_EQ(42u, host().bundleErrors[0].filter);
    EXPECT_TRUE(host().bundleErrors[0].final);

    holder.release();
    EXPECT_EQ(1025u, journal.ranCount());  // the holder's and 1024 queued
    EXPECT_EQ(std::vector<unsigned>{IKE_TIMER_VERSION}, sa->timerKinds);
    EXPECT_EQ(0, journal.overlaps.load());
    ikeSaList.releaseSa(sa);
}

TEST_F(RunSlot, ExportMarkerCarriesTheCounters) {
    ikeSaList.setHaMode(IKE_HA_ACTIVE);
    FakeSa* sa = add();  // made on an active node: meant for the cluster
    ASSERT_TRUE(sa->constFlags & IKE_SA_HA_ACTIVE);
    setState(sa, IKE_STATE_ESTABLISHED);
    host().clusterWriter = true;
    Journal journal;
    {
        SlotHolder holder(sa, &journal);
        sa->processEventNR(&reqExportSa, false);
        sa->processEventNR(&reqUpdateCounters, false);
        sa->processEventNR(&reqExportSa, false);
        EXPECT_EQ(IKE_MARK_EXPORT | IKE_MARK_UPDATE_COUNTERS, sa->markerBits);
        EXPECT_TRUE(sa->eventQueue.empty()) << "markers cost a bit, not a queue entry";
    }
    EXPECT_EQ(std::vector<unsigned>{1}, host().clusterRecords);
    EXPECT_EQ(std::vector<bool>{true}, host().commits) << "the full record is written and sent";
    ikeSaList.releaseSa(sa);
}

TEST_F(RunSlot, WaitingSaRunsMarkersButNotQueuedEvents) {
    FakeSa* sa = add();
    setState(sa, IKE_STATE_WAITING);
    auto* slot = new TimerStub;
    auto* x = new FakeExchange;
    slot->sa = sa;
    slot->exchange = x;
    x->stub = slot;
    x->result = 0;
    x->deadline = g_now + 60;
    sa->slots.emplace_back(slot);
    Journal journal;
    {
        SlotHolder holder(sa, &journal, 1);
        Probe queued(&journal, 2);
        sa->processEventNR(&queued, false);
        sa->processEventNR(&reqPause, false);
    }
    EXPECT_EQ(g_now + 5, x->deadline) << "the pause marker ran";
    EXPECT_EQ(std::vector<int>{1}, journal.ran);
    EXPECT_EQ(1u, sa->eventQueue.size()) << "the queued event waits for the heir to go live";
    EXPECT_EQ(nullptr, sa->currentEvent);
    sa->destroy(ikeReason(IKE_DEL_SYSTEM));
    ikeSaList.releaseSa(sa);  // deleting it kills the queued copy
    EXPECT_EQ(std::vector<int>{2}, journal.deleted);
}

TEST_F(RunSlot, TwoPostingThreadsLeaveNothingBehind) {
    FakeSa* sa = add();
    // 500 each: the runner can never fall 1024 behind, so nothing is refused.
    constexpr int kEach = 500, kRounds = 10;
    for (int round = 0; round < kRounds; ++round) {
        Journal journal;
        kt::Latch go(1);
        auto post = [&](int first) {
            go.wait();
            for (int i = 0; i < kEach; ++i) {
                Probe p(&journal, first + i);
                sa->processEventNR(&p, false);
            }
        };
        std::thread a(post, 0), b(post, kEach);
        go.countDown();
        a.join();
        b.join();
        // Once both posters returned every event ran: a runner never leaves queued work.
        EXPECT_EQ((size_t)(2 * kEach), journal.ranCount());
        EXPECT_EQ(0, journal.overlaps.load()) << "two events ran at once";
        std::vector<int> ran = journal.ran;
        std::sort(ran.begin(), ran.end());
        EXPECT_TRUE(std::adjacent_find(ran.begin(), ran.end()) == ran.end()) << "an event ran twice";
        EXPECT_EQ(nullptr, sa->currentEvent);
        EXPECT_TRUE(sa->eventQueue.empty());
    }
    ikeSaList.releaseSa(sa);
}

TEST_F(RunSlot, DeadSaCancelsInsteadOfQueuing) {
    struct Cancelled : IkeRequest {
        int* cancels;
        explicit Cancelled(int* c) : cancels(c) {}
        IkeEvent* clone() override { return nullptr; }
        void cancel(IkeSa*) override { ++*cancels; }
    };
    FakeSa* sa = add();
    sa->destroy(ikeReason(IKE_DEL_SYSTEM));
    int cancels = 0;
    Cancelled request(&cancels);
    sa->processEventNR(&request, false);
    EXPECT_EQ(1, cancels);
    EXPECT_TRUE(sa->requests.empty());
    ikeSaList.releaseSa(sa);
}

}  // namespace
