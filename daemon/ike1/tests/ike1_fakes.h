// Recording doubles of the neighbours the IKEv1 units declare.
#pragma once

#include <utility>
#include <vector>

#include "ike/ike1_exchange.h"
#include "ike/ike1_neighbours.h"

struct Ike1Host {
    unsigned multicore = 0;  // protocol bits the policy runs on several cores
    std::vector<std::pair<unsigned, unsigned>> multicoreAsked;  // (negotiated set, protocol)
    // The exchange factories: made exchanges by kind ('M', 'A', 'Q', 'I', 'T').
    bool makeExchanges = true;
    std::vector<char> made;
    std::vector<uint32_t> livenessSequences;  // of the liveness requests the exchanges serve
    uint32_t exchangeResult = 0;  // not 0: the made exchanges fail with it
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
