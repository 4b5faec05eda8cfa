// The informational exchange (exchange type 5): one message, sent once and
// never answered, that carries notifications to the peer (errors, liveness
// probes and their acknowledgements) or the deletion of the IKE SA; protected by HASH(1) and encryption
// once the IKE SA is authenticated, in the clear before.
#pragma once

#include <stdint.h>

#include "ike/ike1_exchange.h"

class Ike1ExchangeIX : public Ike1Exchange {
public:
    Ike1ExchangeIX(IkeRequest* request, IkeSa* sa);
    ~Ike1ExchangeIX() override { completed(); }

    static const IkeScript xchgScript[];

    uint8_t exchange() const override { return 5; }
    IkeExchangeType exchangeType() const override { return IKE_XCHG_INFO1; }
    unsigned exchangeGoal() const override { return 12; }  // Notify
    void resetScript() override { script = xchgScript; }
    // An invalid informational message is never answered.
    bool processInvMsg(IkeInMessage*) override { return false; }
    void checkIn(IkeInMessage*) override {}
    // Kind and goal by the request; protection once the SA is authenticated;
    // no retransmission.
    void init(IkeSa* sa, IkeRequest* request) override;

    // Condition byte 4: the message carries notifies (2) or deletions (3).
    static constexpr uint8_t kNotifies = 2, kDeletions = 3;
};
