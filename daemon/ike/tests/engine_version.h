// The test version of the exchange engine: an SA that binds test exchanges
// to its slots by message id, an exchange whose protection only writes the
// header length, a request that records how its exchange ended, and the
// message lookup that the versions would do (the fake versions' getSa
// answer the SA the test named).
#pragma once

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "ike/ike_rcvd.h"
#include "ike/ike_requests.h"
#include "ike_fakes.h"

namespace ikt {

struct TestExchange : IkeExchange {
    TestExchange(IkeSa* sa, IkeRequest* r, const IkeScript* first) : IkeExchange(sa, 0, r) { script = first; }
    ~TestExchange() override { completed(); }
    uint8_t exchange() const override { return sa() != nullptr && sa()->majorVersion() == 1 ? 2 : 34; }
    IkeExchangeType exchangeType() const override { return IKE_XCHG_SA_INIT; }
    unsigned exchangeGoal() const override { return 1; }
    bool postform(IkeOutMessage* out) override {
        IkeHeader h = out->header();
        h.setFlags(isResponder() ? 0x20 : 0x08);
        h.setLength(out->size() - IKE_NON_ESP_MARKER_SIZE);
        return true;
    }
    bool processInvMsg(IkeInMessage*) override { return acceptInvalid; }
    bool acceptInvalid = false;
};

struct TestSa : FakeSa {
    TestSa(bool responder, const IkeScript* script, uint64_t peerSpi = 0, uint8_t version = IKE_VERSION_2)
        : FakeSa(version, responder, IkeIpPort(responder ? 0x7F000001 : 0x7F000002, 500), peerSpi), script(script) {
        local = IkeIpPort(responder ? 0x7F000002 : 0x7F000001, 500);
        logger.level = 2;
    }
    ~TestSa() override { clear(); }
    IkeExchange* getExchange(IkeInMessage* m) override;
    IkeExchange* getExchange(IkeRequest* r) override;
    // The exchange of the slot with that message id (host order), or null.
    IkeExchange* byMid(uint32_t mid);

    const IkeScript* script;
    uint32_t nextMid = 0;
};

// A request whose exchange the test watches.
struct TestRequest : IkeRequest {
    explicit TestRequest(int* endings = nullptr, bool* ok = nullptr) : endings(endings), ok(ok) {}
    TestRequest(const TestRequest& o) : IkeRequest(o), endings(o.endings), ok(o.ok) {}
    ~TestRequest() override {
        endings = nullptr;
        ok = nullptr;
    }
    IkeEvent* clone() override { return new TestRequest(*this); }
    unsigned reqType() const override { return IKE_REQ_NOTIFY_PEER; }
    bool saReady(const IkeSa*) const override { return true; }
    bool done(const IkeExchange* x) override {
        if (endings != nullptr) ++*endings;
        if (ok != nullptr) *ok = x != nullptr && x->succeeded();
        return true;
    }
    int* endings;
    bool* ok;
};

// The SA the fake versions' getSa answer (with a reference taken), null for none.
extern IkeSa* g_messageSa;

// The unprotected INVALID_SPI answers the IKEv2 version was asked to send.
struct InvalidSpiNotice {
    IkeIpPort remote, local;
    IkeProtocolNumber protocol;
    uint32_t spi;
};
extern std::vector<InvalidSpiNotice> g_invalidSpiNotices;

// A datagram as the peer receives it: checked, then run on the SA.
// Returns the message's error reason (0 none).
uint32_t deliver(IkeSa* sa, const Bytes& bytes, uint16_t localPort = 500);
// The payload types of a formed datagram's chain, in order.
std::vector<uint8_t> chainOf(const Bytes& datagram);

}  // namespace ikt
