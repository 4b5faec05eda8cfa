// The SA payload as the exchanges use it: the received payload negotiated
// against the policy with the results written into the exchange (chosen
// proposal, peer SPIs, child parameters, the IKE SA's algorithms), and the
// outgoing payload formed from the policy's proposals or the choice, with
// the inbound SPIs reserved once per exchange.
#pragma once

#include <stdint.h>

#include "ike/ike_proposal.h"
#include "ike/ike_types.h"
#include "ike2/ike2_sa_payload.h"

class Ike2Exchange;
class Ike2ExchangeCreateSa;
class IkeOutMessage;
struct IkeKe2;

// The negotiation record of one SA payload of an exchange.
struct Ike2SaInfo {
    uint16_t protocols = IKE2_PB_IKE;  // what a received payload may carry: IKE, or AH | ESP for a child SA
    uint16_t chosen = 0;               // protocol bits formed or chosen
    uint8_t proposalNumber = 0;
    IkeSaParams params[2];  // slot 0 IKE or AH, slot 1 ESP
    uint32_t dhGroup = 0;   // engine id, 0 none
};

// The policy side of the SA payload: the rule's proposals and its ratings.
// rule null: the IKE SA's own rule (an IKE SA proposal), else the IPsec
// rule of the child SA. Ratings as Ike2SaRater's (negative: the rule is
// gone). The binding to the policy lookups installs one; with none, nothing
// is offered and every received proposal is refused.
class Ike2SaPolicy {
public:
    virtual ~Ike2SaPolicy() = default;
    virtual int32_t rateProtoSet(Ike2Exchange* x, const IPSEC_RULE_ID* rule, uint16_t protocols) = 0;
    virtual int32_t rateTransform(Ike2Exchange* x, const IPSEC_RULE_ID* rule, int index, uint16_t protocols,
                                  const IkeSaParams& params, bool noPfs) = 0;
    // The index-th proposal of the rule; an empty protocol set ends the list.
    [[nodiscard]] virtual bool getProposal(Ike2Exchange* x, const IPSEC_RULE_ID* rule, unsigned index,
                                           IkeSaSingleProposal& proposal) = 0;
    // The lifetimes the rule agrees for a chosen child transform (seconds,
    // kilobytes; 0 none); false leaves the child SA's defaults.
    virtual bool childLifetimes(Ike2Exchange* x, const IPSEC_RULE_ID& rule, uint16_t protocols,
                                const IkeSaParams& params, bool noPfs, uint32_t& seconds, uint64_t& kbytes) {
        (void)x, (void)rule, (void)protocols, (void)params, (void)noPfs, (void)seconds, (void)kbytes;
        return false;
    }
    // The same for a chosen IKE SA transform under the SA's own rule; false
    // leaves the IKE SA without lifetimes.
    virtual bool ikeLifetimes(Ike2Exchange* x, const IkeSaParams& params, uint32_t& seconds, uint64_t& kbytes) {
        (void)x, (void)params, (void)seconds, (void)kbytes;
        return false;
    }
};
void ike2SetSaPolicy(Ike2SaPolicy* policy);
Ike2SaPolicy* ike2SaPolicy();

// Negotiates a received SA payload. cs: the create-SA exchange of a child
// SA (null for an IKE SA); ke: the exchange's DH state (null without KE);
// peerSpi: given when an IKE SA is rekeyed, receives the peer's new SPI;
// flags bit 0: the private extension. Returns 0 (chosen, or a result
// recorded on the exchange) or a message error (reason << 16 | notify).
uint32_t processPldSA2(Ike2Exchange* x, IkePayload pld, Ike2SaInfo& info, const IPSEC_RULE_ID* rule,
                       Ike2ExchangeCreateSa* cs, IkeKe2* ke, uint64_t* peerSpi, unsigned flags, IkeLogBuffer& log);
// Forms the SA payload at the end of out: the initiator's offer (newSpi:
// this side's new IKE SPI when an IKE SA is rekeyed, which offers the SA's
// current algorithms) or the responder's answer from info. Always true;
// a failure is recorded as the exchange's result.
[[nodiscard]] bool formPldSA2(Ike2Exchange* x, IkeOutMessage* out, Ike2SaInfo& info, const IPSEC_RULE_ID* rule,
                              Ike2ExchangeCreateSa* cs, IkeKe2* ke, const unsigned* oldSpis, const uint64_t* newSpi);

// Results the wrappers record (reason 82 << 16 | code).
constexpr uint32_t IKE2_LP_FETCH_FAILED = ikeReason(IKE_DEL_POLICY) | 314;
constexpr uint32_t IKE2_LP_IPCOMP_NO_MODE = ikeReason(IKE_DEL_POLICY) | 100;    // an IPComp set without mode
constexpr uint32_t IKE2_LP_IPCOMP_PROTOCOLS = ikeReason(IKE_DEL_POLICY) | 403;  // IPComp alone, or beside a foreign bit
constexpr uint32_t IKE2_LP_IPCOMP_MODES_DIFFER = ikeReason(IKE_DEL_POLICY) | 407;
