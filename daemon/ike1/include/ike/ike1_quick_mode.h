// Quick Mode (RFC 2409 section 5.5, exchange type 32): a bundle of IPsec
// SAs (AH, ESP, IPComp) negotiated under an established IKEv1 SA, every
// message encrypted and led by its HASH; perfect forward secrecy by a
// Diffie-Hellman exchange of its own, client identities by ID payloads,
// the commit-bit handshake with its fourth message, and the installation
// of the bundle in the SA database.
#pragma once

#include <stdint.h>

#include "ike/ike1_exchange.h"
#include "ike/ike1_id.h"
#include "ike/ike1_ke_hash.h"
#include "ike/ike1_sa_payload.h"
#include "ike/ike_cert.h"
#include "ike/ike_ipsec_encap.h"
#include "ike/ike_ipsec_sa.h"

class Ike1Sa;

class Ike1ExchangeQM : public Ike1Exchange {
public:
    Ike1ExchangeQM(IkeRequest* request, IkeSa* sa);
    // A failed exchange takes back what it installed (its inbound SAs with
    // their partners) or the SPIs it reserved; a successful one is counted.
    ~Ike1ExchangeQM() override;

    static const IkeScript xchgScript[];

    uint8_t exchange() const override { return IKE1_QUICK_MODE; }
    IkeExchangeType exchangeType() const override { return IKE_XCHG_QUICK; }
    unsigned exchangeGoal() const override { return 5; }  // Create new IPsec SA(s)
    void resetScript() override { script = xchgScript; }
    bool isConsistent(IkeInMessage* msg) override;
    bool related(IkeProtocolNumber protocol, uint32_t spi, unsigned flags) override;
    const char* saParamsInconsistent(uint16_t protocols, IkeSaParams* params, IkeInMessage* msg) override;
    void init(IkeSa* sa, IkeRequest* request) override;

    // Installs the negotiated bundle once; false with the result recorded.
    [[nodiscard]] bool loadBundle();
    bool installed() const { return (flags & kInstalled) != 0; }

    // Exchange flags of Quick Mode.
    static constexpr uint32_t kCommit = 0x2, kPfs = 0x8, kNatOa = 0x20, kInstalled = 0x100000;

    IkeKe1 ke;
    IkeNonces nonces;
    IPSEC_RULE_ID ipsecRule = IPSEC_RULE_ID_INVALID;
    FILTER_ID filter = FILTER_ID_INVALID;
    Ike1SaInfo info;
    IkeIPsecSa ipsec;
    Ike1IdQM ids;
    IkeIPsecEncap encap;
    uint32_t pfsGroup = 0xFFFFFFFFu;  // all ones while unknown, 0 no PFS
};
