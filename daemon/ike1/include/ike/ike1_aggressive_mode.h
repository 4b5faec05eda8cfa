// Aggressive Mode (RFC 2409 phase 1 without identity protection, exchange
// type 4): three messages, the first already carrying the initiator's
// Diffie-Hellman value, nonce and identity, authenticated like Main Mode.
#pragma once

#include <stdint.h>

#include "ike/ike1_main_mode.h"

class Ike1ExchangeAM : public Ike1ExchangePh1 {
public:
    Ike1ExchangeAM(IkeRequest* request, IkeSa* sa);
    ~Ike1ExchangeAM() override { completed(); }

    static const IkeScript xchgScript[];

    uint8_t exchange() const override { return IKE1_AGGRESSIVE; }
    IkeExchangeType exchangeType() const override { return IKE_XCHG_AGGRESSIVE; }
    void resetScript() override { script = xchgScript; }
    // Both roles resend their message (the responder message 2 until
    // message 3 arrives).
    void init(IkeSa* sa, IkeRequest* request) override;
    // Until a transform is chosen the credential queries see the first one's method.
    unsigned numQueryParams(IkeQueryParam kind, uint16_t slot) override;
    // The same for the authentication word the credential query offers.
    [[nodiscard]] bool setQueryParam(IkeQueryParam kind, uint16_t slot, const uint8_t* data) override;
    // One Diffie-Hellman group for all transforms, and preshared key and
    // signature classes only (mixed is admitted).
    const char* saParamsInconsistent(uint16_t protocols, IkeSaParams* params, IkeInMessage* msg) override;

    // The first transform's method word (0xFF000000 once both classes were
    // seen) and its group.
    uint32_t firstMethod = 0;
    uint32_t firstGroup = 0;
};
