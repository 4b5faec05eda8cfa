// Two of our engines, one process each, for the cases no charon can make:
// shared by the phase-1 and the Quick Mode tests.
#pragma once

#include <poll.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <vector>

#include "ike/ike1_sa.h"
#include "ike1_fakes.h"
#include "main_mode1_fixture.h"
#include "peer_process.h"

namespace {

// What our responder's process reports when it ends.
struct ResponderEnd {
    bool found = false;
    uint8_t state = 0, nattKind = 0;
    bool behindNat = false, event64 = false;
    // Quick Mode: the bundles installed, the first one's ESP hard seconds,
    // and the header flags of each Quick Mode message sent (at most 4).
    unsigned bundles = 0;
    uint32_t espHardSeconds = 0;
    unsigned qmSent = 0;
    uint8_t qmFlags[4] = {0, 0, 0, 0};
    // The first bundle's encapsulation and each slot's SPIs (peer's, own).
    IkeIPsecEncap encap;
    uint32_t spis[3][2] = {{0, 0}, {0, 0}, {0, 0}};
    // The inbound SAs deleted (at most 3): protocol, SPI, reason.
    unsigned deleted = 0;
    uint32_t deletedIn[3][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
};

// Two of our engines, one process each (an engine keeps one SA list): our
// initiator at A in this process, our responder at B in a child, their
// datagrams through a socket pair from the send binding of one to the
// receiving of the other. No sockets of their own, no charon.
struct OwnPeers : StdProviderCase {
    static constexpr uint32_t kA = 0x7F000001, kB = 0x7F000002;
    void SetUp() override {
        StdProviderCase::SetUp();
        realPhaseOne(&policy);
        savedNattPolicy = LPARAMS::server.IKE.NATT_POLICY.getValue();
    }
    void TearDown() override {
        LPARAMS::server.IKE.NATT_POLICY.setValue(savedNattPolicy);
        dropInitiator();
        ike1SetPolicy(nullptr);
        ike1Host().reset();
        StdProviderCase::TearDown();
    }
    // Hands this process's new datagrams to the other; false when the
    // other end is gone.
    // change, when given, may rewrite each datagram (by its index) first.
    static bool forward(int fd, size_t& sent, const std::function<void(size_t, Bytes&)>& change = nullptr) {
        for (; sent < host().sent.size(); ++sent) {
            Datagram& g = host().sent[sent];
            if (change) change(sent, g.bytes);
            if (!sendHop(fd, g)) return false;
        }
        return true;
    }
    // The next datagram of the other process within ms to this engine; an
    // empty one (or none) ends the run.
    static bool receive(int fd, int ms, std::vector<Datagram>& wire) {
        Datagram g;
        if (!receiveHop(fd, ms, g.local, g.remote, g.bytes)) return false;  // sender first, as kept in wire
        wire.push_back(g);
        IkeProcessInMessage(g.remote, g.local, g.bytes.data(), (uint32_t)g.bytes.size());
        return true;
    }
    // Our initiator at A (its trial's NAT traversal policy) makes Main or
    // Aggressive Mode with our responder at B; wire gets every datagram
    // either sent; change may rewrite the initiator's datagrams.
    // afterPhase1, when given, runs once both ends are established (to
    // start more exchanges) and the run goes on until until() holds.
    void run(uint8_t trialNattPolicy, ResponderEnd& end, IkeExchangeType type = IKE_XCHG_MAIN,
             const std::function<void(size_t, Bytes&)>& change = nullptr,
             const std::function<void()>& afterPhase1 = nullptr, const std::function<bool()>& until = nullptr) {
        int fds[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds));
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Our responder: serves until the initiator is done, then
            // reports and ends without the test's teardown.
            close(fds[0]);
            LogCapture logs(3);
            size_t sent = 0;
            IkeSa* responder = nullptr;
            std::vector<Datagram> got;
            while (receive(fds[1], 10000, got)) {
                if (responder == nullptr) {
                    responder =
                        ikeSaList.getSa(got[0].local, 0, IkeHeader(got[0].bytes.data()).initiatorSpi64(), false);
                    // User-level instances for the bundles' keys (unless a case has a module).
                    if (responder != nullptr) static_cast<Ike1Sa*>(responder)->keys.childFlagMask = childFlagMask;
                }
                if (!forward(fds[1], sent)) break;
            }
            ResponderEnd r;
            if (responder != nullptr) {
                r.found = true;
                r.state = responder->getState();
                r.nattKind = responder->conditions[3];
                r.behindNat = (responder->flags & 0x4000) != 0;
            }
            const std::vector<unsigned> ids = logs.ids();
            r.event64 = std::find(ids.begin(), ids.end(), 64u) != ids.end();
            r.bundles = (unsigned)ike1Host().bundles.size();
            if (r.bundles != 0) {
                const auto& b = ike1Host().bundles[0];
                r.espHardSeconds = b.sa.slots[IKE_PROTO_ESP].hard.seconds;
                r.encap = b.encap;
                for (int p = 0; p < 3; ++p)
                    for (int i = 0; i < 2; ++i) r.spis[p][i] = b.sa.slots[p].spi[i];
            }
            for (const auto& d : ike1Host().deletedIn)
                if (r.deleted < 3) {
                    uint32_t* e = r.deletedIn[r.deleted++];
                    e[0] = (uint32_t)std::get<0>(d), e[1] = std::get<1>(d), e[2] = std::get<2>(d);
                }
            for (const Datagram& g : host().sent)
                if (g.bytes.size() >= 28 && g.bytes[18] == 32 && r.qmSent < 4) r.qmFlags[r.qmSent++] = g.bytes[19];
            (void)!write(fds[1], &r, sizeof r);
            _exit(0);
        }
        close(fds[1]);
        const IkeIpPort a(kA, 500), b(kB, 500);
        initiator = startInitiator(type, a, b, trialNattPolicy, create);
        size_t sent = 0;
        bool more = afterPhase1 != nullptr;
        auto done = [&] {
            if (initiator->dead()) return true;
            if (!initiator->reached(IKE_STATE_ESTABLISHED)) return false;
            if (!more) return until == nullptr || until();
            more = false;
            static_cast<Ike1Sa*>(initiator)->keys.childFlagMask = childFlagMask;
            afterPhase1();
            // What it made goes out before the next wait.
            return !forward(fds[0], sent, change);
        };
        while (forward(fds[0], sent, change) && !done())
            if (!receive(fds[0], 10000, wire)) break;
        for (size_t i = 0; i < host().sent.size(); ++i) wire.push_back(host().sent[i]);
        // The end: an empty message; the responder's report comes back.
        endPeerRun(fds[0], child, end);
    }
    // Both ends established by the run.
    void bothEstablished(const ResponderEnd& end, LogCapture& logs) {
        ASSERT_NE(nullptr, initiator);
        EXPECT_EQ(IKE_STATE_ESTABLISHED, initiator->getState()) << ::testing::PrintToString(logs.lines());
        EXPECT_TRUE(end.found);
        EXPECT_EQ(IKE_STATE_ESTABLISHED, end.state);
    }
    // Our initiator's SA and every datagram gone, for the next run.
    void dropInitiator() {
        dropSa(initiator);
        wire.clear();
    }
    OnePolicy policy;
    std::unique_ptr<IkeRequestCreateIkeSa> create;
    IkeSa* initiator = nullptr;
    std::vector<Datagram> wire;  // received by the initiator, then what it sent
    uint32_t savedNattPolicy = 1;
    uint32_t childFlagMask = 0x7FFFFFFF;  // both ends' child SA open flags: user level
};

}  // namespace
