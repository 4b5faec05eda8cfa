// Ike2ExchangeCHILD: the CREATE_CHILD_SA exchange on an established IKEv2
// SA in both roles: a further child SA, the rekey of a child SA (REKEY_SA)
// with or without a new Diffie-Hellman exchange, and the rekey of the IKE
// SA itself, whose heir takes the new keys and, once established, the
// children.
#pragma once

#include <stdint.h>

#include <vector>

#include "ike/ike_sa_state.h"
#include "ike/ike_types.h"
#include "ike2/ike2_cfg_answer.h"
#include "ike2/ike2_create_sa.h"
#include "ike2/ike2_id_ke_auth.h"
#include "ike2/ike2_sa_exchange.h"

class Ike2Sa;

// Exchange goals.
enum : uint8_t { IKE2_GOAL_REKEY_IKE = 4, IKE2_GOAL_CREATE_CHILD = 5, IKE2_GOAL_REKEY_CHILD = 6 };
// Results.
constexpr uint32_t IKE2_CANNOT_CREATE_IKE_SA = 79u << 16;
constexpr uint32_t IKE2_CRYPTO_NEW_KEYS = ikeReason(IKE_DEL_CRYPTO) | 208;
// A later child SA without KE under a rule that requires PFS (NO_PROPOSAL_CHOSEN).
constexpr uint32_t IKE2_PFS_REQUIRED = 98u << 16 | 14;
// The peer asked for another DH group too often for one request.
constexpr uint32_t IKE2_DH_GUESS_FAILED = 97u << 16 | 17;

class Ike2ExchangeCHILD : public Ike2ExchangeCreateSa {
public:
    Ike2ExchangeCHILD(Ike2Sa* sa, IkeRequest* request);
    // A failed IKE SA rekey gives its heir up; a successful one leaves the
    // old SA at 0x40 with the heir as successor (the responder's expires
    // 5 seconds later).
    ~Ike2ExchangeCHILD() override;

    uint8_t exchange() const override { return 36; }
    IkeExchangeType exchangeType() const override { return IKE_XCHG_CHILD; }
    unsigned exchangeGoal() const override { return goal; }
    void resetScript() override;
    void init(Ike2Sa* sa, IkeRequest* request) override;
    // The child SA this exchange rekeys (or creates) has that SPI.
    bool related(unsigned protocol, unsigned spi, bool flag) override;
    void wndResize() override;
    // The configuration query's target while it runs.
    void* getQueryParam(IkeQueryParam kind, uint16_t index) override;

    // The heir's keys: SKEYSEED from the old SA's SK_d, the new shared
    // secret and the nonces, then its SK keys (86/207, 86/208 on failure).
    void rekeyIkeSa();
    void setGoal(uint8_t g);
    Ike2Sa* sa2() const;

    // The ends of a simultaneous rekey and of a deferred one (destructor).
    bool partnerRedundant() const;  // the partner's lowest nonce is not above ours
    void handOver();
    void resolveIkeCollision();
    void resolveChildCollision();
    void takePartnersSa();
    void deferRequest();
    void requeueRequest();
    void restorePhase();

    uint8_t goal = 0;
    IkeKe2 ke;
    std::vector<uint8_t> peerKe;  // the peer's public value (kept past its message)
    Ike2SaInfo proposal;
    std::vector<uint8_t> requestSa;  // the request's child SA payload, negotiated in the step
    bool rekeyingIPsec = false, rekeyingIke = false;
    uint32_t rekeyedSpi[2] = {0, 0};       // AH, ESP: the outbound SPI named by REKEY_SA (responder) or our inbound one
    uint32_t rekeyedInSpi[2] = {0, 0};     // responder: our inbound SPI of the rekeyed pair
    uint64_t peerNewSpi = 0;               // IKE SA rekey: the peer's SPI of the heir
    Ike2Sa* heir = nullptr;                // IKE SA rekey: the new SA (a reference held)
    uint16_t refusal = 0;                  // responder: the notify the answer carries alone
    Ike2CfgAnswer cfg;                     // a configuration request with the child SA and its answer
    bool tempFailure = false;              // initiator: the peer answered TEMPORARY_FAILURE
    uint8_t phaseBefore = IKE_STATE_LIVE;  // responder, IKE SA rekey: the SA's phase before this one ran

    // Both ends rekeying the same SA at once: each end runs its own request
    // and answers the peer's. The two exchanges are partners while both run;
    // the one ending first hands its nonces, its new SA and (an initiator)
    // its request to the other, which then keeps the SA made with the higher
    // nonces.
    Ike2ExchangeCHILD* partner = nullptr;
    bool partnerEnded = false;           // what the partner handed over is below
    std::vector<uint8_t> partnerNonces;  // its Ni then Nr
    uint16_t partnerNiLength = 0;
    Ike2Sa* partnerHeir = nullptr;      // IKE SA rekey: its new SA (a reference held)
    uint32_t partnerChild[2] = {0, 0};  // child SA rekey: our inbound SPIs (AH, ESP) of its new SA
};

// The script of the exchange.
extern const IkeScript ike2ChildScript[];
