// The transaction exchange (exchange type 6): after phase 1, one request
// and its reply, each an Attribute payload protected by a HASH once the
// IKE SA is authenticated. It carries mode config (the peer's inner
// address and the like, which the address server hands out), and the
// management protocol's attributes.
#pragma once

#include <stdint.h>

#include "ike/ike1_exchange.h"
#include "ike/ike_attributes.h"
#include "ike/ike_requests.h"

class Ike1ExchangeTX : public Ike1Exchange {
public:
    Ike1ExchangeTX(IkeRequest* request, IkeSa* sa);
    // Marks the SA configured (or fails its waiting IPsec SA requests) and
    // completes the exchange.
    ~Ike1ExchangeTX() override;

    static const IkeScript xchgScript[];

    uint8_t exchange() const override { return IKE1_TRANSACTION; }
    IkeExchangeType exchangeType() const override { return IKE_XCHG_TRANSACTION; }
    void resetScript() override { script = xchgScript; }
    // Another exchange type under this message ID: INVALID-EXCHANGE-TYPE.
    bool isConsistent(IkeInMessage* msg) override;
    // Class, awaited type and goal by the request; protection once the SA
    // is authenticated.
    void init(IkeSa* sa, IkeRequest* request) override;

    // 19 the received type, 20 the number of accepted attributes.
    unsigned numQueryParams(IkeQueryParam kind, uint16_t slot) override;
    // 1 with 1 the message being formed, 1 with 2 the attribute list, 23
    // the address of the management session cell.
    void* getQueryParam(IkeQueryParam kind, uint16_t index) override;
    // 20 with an index: that accepted attribute.
    void* getQueryParam(IkeQueryParam kind, uint16_t slot, uint32_t index) override;
    // 19 the type to send (once), 10 the user authentication result, 23
    // the management session.
    [[nodiscard]] bool setQueryParam(IkeQueryParam kind, uint16_t slot, const uint8_t* data) override;

    // Opens the second message (a new request of that type) that the next
    // transaction exchange sends: header, HASH still to fill, Attribute
    // header; false when one is open already.
    [[nodiscard]] bool openSecondMessage(uint8_t type);

    IkeAttrList attrs;
    IkeRequestTransaction next;  // carries the second message
    bool secondPending = false;
    uint8_t sentType = 0;  // the type of the Attribute payload this side sent
    uint8_t xauthResult = 0;
    uint32_t attrAt = 0;      // where the Attribute payload being formed starts
    void* context = nullptr;  // the management session's, which its end reports
    void* session = nullptr;  // query parameter 23: first the context, then as the management side sets it
};

// One Attribute payload formed into out (resume 0: a resumed call, after
// the configuration or management query answered): the header with the
// list's identifier, the attributes by the list's class, the type.
[[nodiscard]] bool formAttrPayload(Ike1ExchangeTX* x, IkeOutMessage* out, uint16_t resume, IkeAttrList& list);
