// Ike2Exchange: the base of every IKEv2 exchange. It adds to the engine's
// exchange the message id the exchange owns (which may run ahead of its
// slot's until the request is approved), the window sizes announced in the
// exchange, and the addresses of the request a responder exchange serves.
#pragma once

#include <stdint.h>

#include "ike/ike_exchange.h"
#include "ike2/ike2_fragments.h"

// Status codes (high half of the result word) the IKEv2 base uses.
enum : uint32_t {
    IKE2_STATUS_CREATED = 0x4D0000,
    IKE2_STATUS_TIMEOUT = ikeReason(IKE_DEL_TIMEOUT),
    IKE2_STATUS_MID_SYNC = 92u << 16,
};

class Ike2Exchanges;
class Ike2Sa;

class Ike2Exchange : public IkeExchange {
public:
    Ike2Exchange() = default;
    Ike2Exchange(IkeSa* sa, uint32_t extra, IkeRequest* request) : IkeExchange(sa, extra, request) {}
    // The end of a tied exchange: a success proves the peer alive (told to
    // the packet module unless its record of the SA began alive within
    // the last second, in this exchange) and grows the SA's initiator
    // window to the peer's announced size; some failures end the IKE SA.
    ~Ike2Exchange() override;

    // The exchange's own message id, in network order as the engine forms it.
    uint32_t MID() const override { return __builtin_bswap32(messageId); }
    // The header's exchange type must be the exchange's (else reason 121).
    bool isConsistent(IkeInMessage* msg) override;
    // A running or created exchange times out with status 88; a set status stays.
    void expired() override;
    bool aborted() const override;
    // The header's I flag (this side began the SA), R flag (a responder
    // exchange) and length.
    [[nodiscard]] bool postform(IkeOutMessage* out) override;
    // A received message was found invalid: whether an error notification
    // goes to the peer. An authenticated invalid response ends the IKE SA;
    // an unauthenticated request is answered only while the rate allows.
    [[nodiscard]] bool processInvMsg(IkeInMessage* msg) override;
    // Before a received message's payloads: an unprotected INVALID_IKE_SPI
    // answer to this side is dropped (with a valid QCD token it ends the
    // SA); a fragment waiting for the others stops here; false for a
    // message with an error.
    [[nodiscard]] bool preprocess(IkeInMessage* msg) override;
    // A responder exchange's addresses are those of its request.
    IkeIpPort localIpPort() const override;
    IkeIpPort remoteIpPort() const override;
    unsigned numQueryParams(IkeQueryParam kind, uint16_t slot) override;
    // The product's own vendor ID, and the PMPv2 one for a PMPv2 session.
    void offerVids() override;
    // The peer's vendor IDs join the SA's; the own, PMPv2 (the SA becomes a
    // PMPv2 session) and, with ANYCONNECT on, the remote-access client IDs
    // are approved.
    void selectVids(IkeInMessage* msg) override;
    // Starts the exchange's script (each exchange class its own).
    virtual void init(Ike2Sa* sa, IkeRequest* request) {
        (void)sa;
        (void)request;
    }
    // Whether the message continues this exchange under the next message id.
    [[nodiscard]] virtual bool nextMID(IkeInMessage* msg) {
        (void)msg;
        return false;
    }
    // Whether the exchange works on the IPsec SA of that protocol and SPI.
    virtual bool related(unsigned protocol, unsigned spi, bool flag) {
        (void)protocol;
        (void)spi;
        (void)flag;
        return false;
    }
    // Records an error to report to the peer (status code << 16 | notify type).
    void reportError(uint32_t code, uint32_t detail);
    // Still open: not yet at its end row (a finished responder IKE_SA_INIT
    // stays in its slot only to answer retransmissions).
    bool open() const { return !scriptDone(); }

    uint32_t messageId = 0;                 // host order
    uint32_t peerWndSize = 0;               // announced by the peer in this exchange (0 none)
    uint32_t localWndSize = 0;              // announced to the peer, applied when the exchange ends
    IkeIpPort requestLocal, requestRemote;  // a responder exchange: where its request came
    Ike2Exchanges* window = nullptr;        // the window it is tied into
    Ike2Fragments fragments;                // fragments of the message being received
    // When this exchange loaded the IKE SA's first child SAs: the packet
    // module's record of the SA began then with the peer counted alive
    // (0: it did not).
    time_t freshRecordAt = 0;
};

// The first Notify payload of that type in the message's unprotected
// payload chain (the walk stops at a malformed length); none: empty.
IkePayload ike2FindNotify(IkeInMessage* msg, uint16_t type);
