// The informational exchange (exchange type 5): one message, sent once and
// never answered, that carries notifications to the peer (errors, liveness
// probes and their acknowledgements) or deletions (of the IKE SA or of IPsec
// SAs); protected by HASH(1) and encryption once the IKE SA is
// authenticated, in the clear before. The Delete payload (type 12) lives here too.
#pragma once

#include <stdint.h>

#include "ike/ike1_exchange.h"
#include "ike/ike_host.h"
#include "ike/ike_requests.h"

class IkeLogBuffer;

// The Delete payload's structure check (DOI above 1: DOI-NOT-SUPPORTED) and dump.
[[nodiscard]] bool checkPldDEL1(IkeInMessage* msg, IkePayload pld);
void printPldDEL1(IkePayload pld, IkeLogBuffer& out, uint32_t vids, IkeSa* sa);
void ike1SetDeleteHandlers();

class Ike1ExchangeIX : public Ike1Exchange {
public:
    Ike1ExchangeIX(IkeRequest* request, IkeSa* sa);
    ~Ike1ExchangeIX() override { completed(); }

    static const IkeScript xchgScript[];

    uint8_t exchange() const override { return IKE1_INFORMATIONAL; }
    IkeExchangeType exchangeType() const override { return IKE_XCHG_INFO1; }
    unsigned exchangeGoal() const override { return 12; }  // Notify
    void resetScript() override { script = xchgScript; }
    // An invalid informational message is never answered.
    [[nodiscard]] bool processInvMsg(IkeInMessage*) override { return false; }
    void checkIn(IkeInMessage*) override {}
    // Kind and goal by the request; protection once the SA is authenticated;
    // no retransmission.
    void init(IkeSa* sa, IkeRequest* request) override;

    // Condition byte 4: the message carries notifies (2) or deletions (3).
    static constexpr uint8_t kNotifies = 2, kDeletions = 3;

    // Received: the inbound partners of the outbound SAs the peer deleted,
    // deleted in turn once the message is processed; and whether the peer
    // deleted the IKE SA that carries the message.
    IkeRequestDeleteIPsecSa deletes{IKE_DELSA_BY_PEER};
    bool deleteSelf = false;
};

// Carries out one received Delete payload: the outbound SAs it names are
// deleted and their inbound partners added to deletes; the carrying IKE SA
// only sets deleteSelf. Only an authenticated message deletes anything.
[[nodiscard]] bool processPldDEL1(Ike1Exchange* x, IkeInMessage* msg, IkePayload pld, IkeRequestDeleteIPsecSa& deletes,
                                  bool& deleteSelf);
