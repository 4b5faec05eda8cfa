// Recording doubles of the neighbours the IKEv1 units declare.
#pragma once

#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "ike/ike1_exchange.h"
#include "ike/ike1_neighbours.h"
#include "ike/ike_ipsec_encap.h"
#include "ike/ike_ipsec_sa.h"

struct IkeQueryOpenPeerCredential;
struct IkeQueryVerifyAuth;

struct Ike1Host {
    unsigned multicore = 0;                                     // protocol bits the policy runs on several cores
    std::vector<std::pair<unsigned, unsigned>> multicoreAsked;  // (negotiated set, protocol)
    // The exchange factories: made exchanges by kind ('M', 'A', 'Q', 'I', 'T').
    bool makeExchanges = true;
    std::vector<char> made;
    std::vector<uint32_t> livenessSequences;  // of the liveness requests the exchanges serve
    uint32_t exchangeResult = 0;              // not 0: the made exchanges fail with it
    // The policy's ratings and the phase-1 permissions.
    unsigned rateMM = 10, rateAM = 10;
    bool allowMM = true, allowAM = true;
    // The SA database: the protocols SPIs were reserved for.
    std::vector<IkeProtocolNumber> reservedSpis;
    // Outbound SAs deleted: (ref, peer, protocol, SPI, pair, reason).
    struct DeletedOut {
        uint64_t ref;
        IkeIpPort peer;
        IkeProtocolNumber protocol;
        uint32_t spi;
        bool pair;
        unsigned reason;
    };
    std::vector<DeletedOut> deletedOut;
    // Quick Mode's side of the SA database and the policy: the bundles
    // installed (taken unless bundleTaken is false), the SPIs given back,
    // the inbound SAs deleted (protocol, SPI, reason) and the answer of the
    // negotiated selectors' check.
    struct Bundle {
        IkeIPsecEncap encap;
        IkeTrSel selector;
        IkeIPsecSa sa;
        uint64_t ref;
    };
    std::vector<Bundle> bundles;
    bool bundleTaken = true;
    // Called with each bundle while its crypto instances are still open.
    std::function<void(const IkeIPsecSa&)> onBundle;
    std::vector<std::pair<IkeProtocolNumber, uint32_t>> releasedSpis;
    std::vector<std::tuple<IkeProtocolNumber, uint32_t, unsigned>> deletedIn;
    bool trSelAccepted = true;
    // The phase-1 factories make the real exchanges.
    bool realPhase1 = false;
    // The Quick Mode factory makes the real exchange (still recorded as 'Q').
    bool realQuickMode = false;
    // The informational factory makes the real exchange (still recorded as 'I').
    bool realInformational = false;
    // The transaction factory makes the real exchange (still recorded as 'T').
    bool realTransaction = false;
    // The credential service: the preshared key's name by role (initiator,
    // responder; empty: none), the own identity given to an SA without one
    // (the local address when empty), the opened and closed credentials.
    std::string pskName[2] = {"psk", "psk"};
    std::vector<uint8_t> ownIdentity;
    unsigned opened = 0, closed = 0, peerOpened = 0, verifications = 0;
    // Signatures: without a preshared key name the own credential is a
    // certificate record; the peer's credential and the verification are
    // the test's (unset: no peer credential, nothing verified).
    std::function<void(IkeQueryOpenPeerCredential&)> openPeer;
    std::function<void(IkeQueryVerifyAuth&)> verify;
    // Also resets the engine's fake host.
    void reset();
};
Ike1Host& ike1Host();

// The exchange the factories make: a two-message script, completed when deleted.
struct FakeExchange1 : Ike1Exchange {
    FakeExchange1(IkeSa* sa, IkeRequest* request, char kind);
    ~FakeExchange1() override { completed(); }
    uint8_t exchange() const override { return type; }
    IkeExchangeType exchangeType() const override { return cls; }
    uint8_t type;
    IkeExchangeType cls;
};
