// Two of our IKEv2 ends in one process, A (127.0.0.1) and B (127.0.0.2):
// both ends' IKE SAs live in the one table and both ends' bundles in the
// fake SA database (its SPIs are unique, so each end finds only its own);
// every datagram an end sends is recorded and handed to the other end by
// the test, in the order the test chooses. The clock is the fake one, so
// timers fire when the test moves it. The nonces the engine draws can be
// scripted. With major 1 the ends speak IKEv1 instead: Main Mode with the
// preshared key, the one ISAKMP proposal of the fixture's policy.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "host_services.h"
#include "ike/ike_requests.h"
#include "ike/ike_sa.h"
#include "ike_fakes.h"
#include "std_provider_case.h"

namespace ikt {

// The next nonce the engine draws is 32 bytes of that value (scripted
// nonces are taken in the order given, then random ones again).
void scriptNonce(uint8_t fill);
void clearScriptedNonces();
// The live IKE SAs (rekeying ones too) toward that peer address (0: any).
std::vector<IkeSa*> liveIkeSas(uint32_t peer);

struct Ike2TwoHosts : StdProviderCase {
    static constexpr uint32_t kA = 0x7F000001, kB = 0x7F000002;
    // The IPsec rule of A's management sessions to B (goal 3 IKE SAs); the
    // fixed rule set gives it the one IKE rule of the version.
    static IPSEC_RULE_ID managementRule() { return IPSEC_RULE_ID{2}; }
    explicit Ike2TwoHosts(unsigned major = 2) : major(major) {}
    const unsigned major;  // the IKE version both ends speak
    IkeSa* a = nullptr;    // A's first IKE SA (initiator), a reference held
    IkeSa* b = nullptr;    // B's (responder)
    size_t delivered = 0;  // host().sent handed over so far
    // Received datagrams run as their SA's events, as the daemon's receive
    // path runs them, for tests whose exchanges also start on another
    // thread; single-threaded tests hand them to the SA directly, which
    // the collision tests need to interleave the two ends' exchanges.
    bool serializeDelivery = false;

    void SetUp() override;
    void TearDown() override;

    // A asks for a child SA to B; the four IKE_SA_INIT and IKE_AUTH
    // messages go across.
    void establish();
    // The recorded datagram handed to the end it was sent to: the SA that
    // took it, null when none did (the pointer only to compare).
    IkeSa* deliver(size_t index);
    // The recorded datagram never arrives.
    void drop(size_t index);
    // A datagram (one the test formed) as its receiver takes it.
    IkeSa* receive(const Datagram& d);
    // Everything recorded from index on handed over, and what the answers
    // cause, until nothing is left (the record read under its lock, so
    // another thread's exchanges may send meanwhile).
    void pump(size_t from);
    void pump() { pump(delivered); }
    // The fake clock moved on; due timers fire.
    void advance(unsigned seconds);

    // The end's live IKE SAs (toward the other end's address).
    std::vector<IkeSa*> liveSas(uint32_t peer) const;
    // The bundles under an IKE SA's reference.
    static std::vector<khost::Bundle> bundlesOf(const IkeSa* sa);
    // A rekey request of the ESP child SA with our inbound SPI in.
    static void fillRekey(IkeRequestRekeyIPsecSa& r, const IkeSa* sa, uint32_t in);
};

}  // namespace ikt
