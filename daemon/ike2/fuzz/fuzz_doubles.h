// Doubles of the IKEv2 fuzz targets: a datagram over the input's bytes
// and an SA that only carries state (nothing runs on it).
#pragma once

#include "ike/ike_in_message.h"
#include "ike/ike_sa.h"
#include "ike2/ike2_crypto.h"

namespace {

// Lets the fuzz targets call receive code directly, with an incoming message built over raw bytes
// and an SA whose timer, exchange and traffic hooks do nothing. A target sets up the SA's keys
// member, and code that is given the SA reaches the same object through crypto().
struct Datagram : IkeInMessage {
    Datagram(const uint8_t* d, size_t n, uint16_t port)
        : IkeInMessage(IkeIpPort(0x0A000002, 500), IkeIpPort(0x0A000001, port), d, (uint32_t)n) {}
    IkeEvent* clone() override { return nullptr; }
    void process(IkeSa*) override {}
};

struct QuietSa : IkeSa {
    QuietSa() : IkeSa(0x20, 0, IKE_XCHG_SA_INIT, 0x100) {}
    void expired(bool) override {}
    void setSaTimer() override {}
    bool mayInitExchange(const IkeRequest*, bool) override { return false; }
    IkeExchange* getExchange(IkeInMessage*) override { return nullptr; }
    IkeExchange* getExchange(IkeRequest*) override { return nullptr; }
    bool delExchange(const IkeExchangeStub*) override { return false; }
    uint32_t numExchanges() override { return 0; }
    IkeExchangeStub* getExchangeInfo(unsigned) override { return nullptr; }
    bool checkLivenessInProgress() override { return false; }
    bool operationInProgress(IkeRole, unsigned, unsigned, unsigned, bool) override { return false; }
    // Points into this SA, so the pointer must not outlive it; lengths or algorithms set on keys
    // take effect here at once.
    IkeCrypto* crypto() override { return &keys; }
    void checkTraffic() override {}
    Ike2Crypto keys;
};

}  // namespace
