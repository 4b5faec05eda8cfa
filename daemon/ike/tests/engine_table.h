// The test version over the real SA table, for the host program and the
// benchmark: a two-message script (request: NONCE, VID, a notify row and a
// deferred order-3 row; reply: NONCE, VID), SAs of that script registered in
// the table, and the fake versions' getSa finding a received message's SA
// by SPI or making the responder SA for an initiator's first message.
#pragma once

#include "engine_version.h"

namespace ikt {

extern const IkeScript kTableScript[];

// A new SA of the test version in the table, with the creator's reference
// (the caller gives it back); null when the table refused it. SAs
// on the NAT traversal port join the keepalive list when one is installed.
IkeSa* newTableSa(bool responder, const IkeIpPort& local, const IkeIpPort& remote, uint64_t peerSpi);

// A request that starts one exchange of the script and reports how it ended.
struct TableRequest : IkeRequest {
    explicit TableRequest(void (*ended)(bool ok)) : ended(ended) {}
    TableRequest(const TableRequest& o) = default;
    IkeEvent* clone() override { return new TableRequest(*this); }
    unsigned reqType() const override { return IKE_REQ_NOTIFY_PEER; }
    bool saReady(const IkeSa*) const override { return true; }
    bool done(const IkeExchange* x) override {
        ended(x != nullptr && x->succeeded());
        return true;
    }
    void (*ended)(bool ok);
};

// The SA of a received message as the fake versions' getSa find it
// (with a reference taken), or null.
IkeSa* lookupTableSa(IkeInMessage* m);

// Destroys every SA of the table (the test version has no delete exchange).
void destroyTableSas();

}  // namespace ikt
