#include "engine_version.h"

#include <string.h>

#include "ike/ike_sa_list.h"
#include "ike/ike_version.h"

namespace ikt {

IkeSa* g_messageSa = nullptr;
std::vector<InvalidSpiNotice> g_invalidSpiNotices;

IkeExchange* TestSa::byMid(uint32_t mid) {
    for (auto& slot : slots)
        if (slot->exchange != nullptr && ntohl(slot->mid) == mid) return slot->exchange;
    return nullptr;
}

IkeExchange* TestSa::getExchange(IkeInMessage* m) {
    const uint32_t mid = m->header().messageId();
    if (IkeExchange* x = byMid(mid)) return x;
    // A request of the peer opens a responder exchange.
    if (m->header().flags() & 0x20) return nullptr;
    auto slot = std::unique_ptr<IkeExchangeStub>(new IkeExchangeStub);
    slot->sa = this;
    auto* x = new TestExchange(this, nullptr, script);
    slot->tieExchange(htonl(mid), x, 0);
    slots.push_back(std::move(slot));
    return x;
}

IkeExchange* TestSa::getExchange(IkeRequest* r) {
    requests.push_back(r != nullptr ? r->reqType() : 0);
    if (r == nullptr || !makeExchanges) return nullptr;
    auto slot = std::unique_ptr<IkeExchangeStub>(new IkeExchangeStub);
    slot->sa = this;
    auto* x = new TestExchange(this, r, script);
    slot->tieExchange(htonl(nextMid++), x, 0);
    slots.push_back(std::move(slot));
    return x;
}

uint32_t deliver(IkeSa* sa, const Bytes& bytes, uint16_t localPort) {
    IkeIpPort from, to;
    {
        basekit::ObjectLevelLockable::Lock lock(*sa);
        from = sa->remote;
        to = sa->local;
    }
    to.port = localPort;
    IkeRcvdMessage m(from, to, bytes.data(), (uint32_t)bytes.size());
    (void)m.checkReceived(sa);  // the SA reads the outcome from the message
    sa->processEventNR(&m, false);
    return m.errorReason();
}

std::vector<uint8_t> chainOf(const Bytes& d) {
    std::vector<uint8_t> out;
    if (d.size() < IKE_HEADER_SIZE) return out;
    IkeHeader h(d.data());
    uint8_t t = h.nextPayload();
    size_t o = IKE_HEADER_SIZE;
    while (t != 0 && o + 4 <= d.size()) {
        out.push_back(t);
        IkePayload p(d.data() + o);
        if (p.length() < 4) break;
        t = p.next();
        o += p.length();
    }
    return out;
}

}  // namespace ikt

namespace {
void noteInvalidSpi(const IkeIpPort& remote, const IkeIpPort& local, IkeProtocolNumber protocol, uint32_t spi) {
    ikt::g_invalidSpiNotices.push_back({remote, local, protocol, spi});
}
// IKEv2's INVALID_SPI answers outside an SA are noted.
const bool g_noticesSet = (ikt::fakeVersion2.notifyPeerInvalidSpi = noteInvalidSpi, true);
}  // namespace
