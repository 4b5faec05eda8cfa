// The fixture of the SA-core tests: a fake clock, the timer service based on
// it, IKE on, a single cluster node, and an empty table when the test ends
// (every SA the test added and released is deleted; one still referenced
// fails the test).
#pragma once

#include <gtest/gtest.h>

#include <ctype.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "ike/ike_create.h"
#include "ike/ike_requests.h"
#include "ike/ike_sa_list.h"
#include "ike/ike_timer.h"
#include "ike_fakes.h"
#include "kt/wait.h"
#include "settingstore/server.h"

namespace ikt {

struct SaCore : ::testing::Test {
    void SetUp() override {
        host().reset();
        g_now = 100000;
        ikeSetClock(fakeClock);
        timerService.setBase(g_now - 1);
        ikeSaList.setMode(IKE_MODE_ON);
        ikeSaList.setHaMode(IKE_HA_SINGLE);
        host().ruleLogLevel = 3;
        savedLevel_ = ikeLogger->level;
    }
    void TearDown() override {
        drainTable();
        EXPECT_EQ(0u, ikeSaList.size()) << "an SA is still referenced";
        EXPECT_EQ(0u, createIkeSaReqList.size());
        for (unsigned short set = 0; set < 4; ++set) EXPECT_EQ(0u, timerService.size(set)) << "set " << set;
        ikeSaList.setHaMode(IKE_HA_SINGLE);
        ikeLogger->level = savedLevel_;
        auto& ike = LPARAMS::server.IKE;
        ike.IKE1_STATUS.setValue(2);
        ike.IKE2_STATUS.setValue(2);
        ike.SERVERS_POLICY.setValue(1);
        ike.ERRNTF_POLICY.setValue(100);
        ike.SHORT_EXCHANGE_TIMEOUT.setValue(5);
        ikeSetClock(nullptr);
    }

    // Destroys and drops every SA left in the table.
    static void drainTable() {
        std::vector<uint64_t> refs;
        ikeSaList.getSaList(refs);
        for (uint64_t ref : refs) {
            IkeSa* sa = ikeSaList.getSa(ref);
            if (sa == nullptr) continue;
            sa->destroy(ikeReason(IKE_DEL_CLEARING));
            ikeSaList.releaseSa(sa);
        }
    }

    // A new SA in the table; the test holds the creator's reference.
    static FakeSa* add(uint8_t version = IKE_VERSION_2, bool responder = false,
                       IkeIpPort remote = IkeIpPort(0x0A000002, 500), uint64_t peerSpi = 0,
                       IkeSaGoal goal = IKE_GOAL_IPSEC) {
        // A responder learned the initiator's SPI from the first message.
        static uint64_t nextPeerSpi = 0x1000;
        if (responder && peerSpi == 0) peerSpi = ++nextPeerSpi;
        auto* sa = new FakeSa(version, responder, remote, peerSpi, 7, goal);
        IkeSa* got = ikeSaList.addSa(sa, nullptr, responder ? "first message" : nullptr);
        EXPECT_EQ(static_cast<IkeSa*>(sa), got);
        return sa;
    }
    // An established SA inside its own run: what it schedules is queued.
    static FakeSa* running() {
        FakeSa* sa = add();
        setState(sa, IKE_STATE_ESTABLISHED);
        basekit::ObjectLevelLockable::Lock lock(*sa);
        sa->currentEvent = &IkeSa::dummy;
        return sa;
    }
    // Ends that run, dropping what it queued.
    static void leave(FakeSa* sa) {
        basekit::ObjectLevelLockable::Lock lock(*sa);
        sa->currentEvent = nullptr;
        for (IkeEvent* e : sa->eventQueue) e->delEvent();
        sa->eventQueue.clear();
    }
    // Sets the state under the SA's lock.
    static void setState(IkeSa* sa, uint8_t s) {
        basekit::ObjectLevelLockable::Lock lock(*sa);
        sa->state = s;
    }

    int savedLevel_ = 0;
};

// The event log's lines with the control characters it escapes in string
// arguments (as \xNN) put back, so texts compare with what the SA composed.
inline std::vector<std::string> plainLines(LogCapture& log) {
    std::vector<std::string> out;
    for (const std::string& l : log.lines()) {
        std::string t;
        for (size_t i = 0; i < l.size(); ++i) {
            if (l[i] == '\\' && i + 3 < l.size() + 0 && l[i + 1] == 'x' && isxdigit((unsigned char)l[i + 2]) &&
                isxdigit((unsigned char)l[i + 3])) {
                t.push_back((char)std::stoi(l.substr(i + 2, 2), nullptr, 16));
                i += 3;
            } else {
                t.push_back(l[i]);
            }
        }
        out.push_back(t);
    }
    return out;
}
inline int countPlain(LogCapture& log, const std::string& part) {
    int n = 0;
    for (const std::string& l : plainLines(log))
        if (l.find(part) != std::string::npos) ++n;
    return n;
}

// What the probes below did, in order, from any thread.
struct Journal {
    std::mutex lock;
    std::vector<int> ran;
    std::vector<int> deleted;  // copies deleted after they ran or were dropped
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    void run(int id) {
        std::lock_guard<std::mutex> l(lock);
        ran.push_back(id);
    }
    void gone(int id) {
        std::lock_guard<std::mutex> l(lock);
        deleted.push_back(id);
    }
    size_t ranCount() {
        std::lock_guard<std::mutex> l(lock);
        return ran.size();
    }
};

// An event that records its run; with a gate it holds the run slot until the
// test opens it (entered counts down once it holds it).
struct Probe : IkeEvent {
    Probe(Journal* j, int id, kt::Latch* entered = nullptr, kt::Gate* gate = nullptr)
        : journal(j), id(id), entered(entered), gate(gate) {}
    IkeEvent* clone() override {
        auto* c = new Probe(journal, id);
        c->copy = true;
        c->isCritical = isCritical;
        return c;
    }
    bool isClone() const override { return copy; }
    bool critical() const override { return isCritical; }
    void process(IkeSa*) override {
        if (journal->inside.fetch_add(1) != 0) journal->overlaps.fetch_add(1);
        journal->run(id);
        if (entered != nullptr) entered->countDown();
        if (gate != nullptr) gate->wait();
        journal->inside.fetch_sub(1);
    }
    void delEvent() override {
        if (!copy) return;  // a stack event is never ours to delete
        journal->gone(id);
        delete this;
    }
    Journal* journal;
    int id;
    kt::Latch* entered;
    kt::Gate* gate;
    bool copy = false;
    bool isCritical = false;
};

// A thread that holds an SA's run slot with a gated probe until release().
struct SlotHolder {
    SlotHolder(IkeSa* sa, Journal* j, int id = 0) : probe(j, id, &entered, &gate) {
        thread = std::thread([sa, this] { sa->processEventNR(&probe, false); });
        EXPECT_TRUE(entered.wait());
    }
    ~SlotHolder() { release(); }
    void release() {
        gate.open();
        if (thread.joinable()) thread.join();
    }
    kt::Latch entered;
    kt::Gate gate;
    Probe probe;
    std::thread thread;
};

}  // namespace ikt
