// The SA payload's exchange side: policy, SPIs and results around the
// payload's parse, choice and forming.
#include "ike2/ike2_sa_exchange.h"

#include <string.h>

#include <vector>

#include "ike/ike_host.h"
#include "ike/ike_out_message.h"
#include "ike/ike_sa.h"
#include "ike2/ike2_create_sa.h"
#include "ike2/ike2_exchange.h"
#include "ike2/ike2_id_ke_auth.h"
#include "ike2_row_support.h"

namespace {

Ike2SaPolicy* gPolicy = nullptr;

// Proposals fetched from one rule at most; a policy that never ends its
// list must not hold the exchange.
constexpr unsigned kMaxFetches = 256;

enum : uint32_t { kInteg = 1, kCipher = 2, kPrf = 4, kDh = 5 };

class PolicyRater : public Ike2SaRater {
public:
    // extra: protocol bits rated beside the payload's (IPComp once chosen).
    PolicyRater(Ike2Exchange* x, const IPSEC_RULE_ID* rule, bool noPfs, uint16_t extra)
        : x_(x), rule_(rule), noPfs_(noPfs), extra_(extra) {}
    int32_t rateProtoSet(uint16_t protocols) override {
        return gPolicy != nullptr ? gPolicy->rateProtoSet(x_, rule_, protocols | extra_) : (int32_t)IKE2_RATING_REFUSED;
    }
    int32_t rateTransform(int index, uint16_t protocols, const IkeSaParams& params) override {
        return gPolicy != nullptr ? gPolicy->rateTransform(x_, rule_, index, protocols | extra_, params, noPfs_)
                                  : (int32_t)IKE2_RATING_REFUSED;
    }

private:
    Ike2Exchange* x_;
    const IPSEC_RULE_ID* rule_;
    bool noPfs_;
    uint16_t extra_;
};

enum : unsigned { kMode = 0, kComp = 3 };

IkeSaParams ipcompParams(uint8_t mode, uint32_t algorithm) {
    IkeSaParams p;
    p.protocol = IKE2_PB_IPCOMP;
    p.transform[kMode] = mode;
    p.transform[kComp] = algorithm;
    return p;
}

// Takes an IPComp entry for the child SA: the peer's CPI, the algorithm
// (which marks the slot used) and the parameter words of the rating.
void takeIpComp(Ike2ExchangeCreateSa* cs, const IkeSaParams& params, uint32_t peerCpi) {
    IkeIPsecSa::Slot& slot = cs->entries.slots[IKE_PROTO_IPCOMP];
    slot.spi[0] = peerCpi;
    memcpy(slot.words, params.transform, sizeof slot.words);
    cs->negotiated[IKE_PROTO_IPCOMP] = true;
}

// The IPComp choice before the proposals: the initiator takes the entry the
// responder accepted (its IPCOMP_SUPPORTED filled the slot), the responder
// rates the offered entries and keeps the best. True when IPComp is used.
bool chooseIpComp(Ike2Exchange* x, const IPSEC_RULE_ID* rule, Ike2ExchangeCreateSa* cs, bool noPfs) {
    IkeIPsecSa::Slot& slot = cs->entries.slots[IKE_PROTO_IPCOMP];
    if (!x->isResponder()) {
        if (slot.words[kComp] == 0) return false;
        const IkeSaParams params = ipcompParams(cs->encap.mode, slot.words[kComp]);
        // Only the lookup's parameter word counts here, not its rating.
        if (gPolicy != nullptr) (void)gPolicy->rateTransform(x, rule, -1, 0, params, noPfs);
        takeIpComp(cs, params, slot.spi[0]);
        return true;
    }
    if (cs->encap.mode == 0) cs->encap.mode = 1;  // tunnel
    if (gPolicy == nullptr) return false;
    uint32_t best = IKE2_RATING_REFUSED;
    size_t chosen = cs->ipcomp.size();
    for (size_t i = 0; i < cs->ipcomp.size() && best != 0; ++i) {
        const IkeSaParams params = ipcompParams(cs->encap.mode, cs->ipcomp.at(i).first);
        const int32_t r = gPolicy->rateTransform(x, rule, (int)i, 0, params, noPfs);
        if (r < 0 || (uint32_t)r >= best) continue;
        best = (uint32_t)r;
        chosen = i;
    }
    if (chosen == cs->ipcomp.size()) return false;
    const auto& entry = cs->ipcomp.at(chosen);
    takeIpComp(cs, ipcompParams(cs->encap.mode, entry.first), ike2rows::slotCpi(entry.second));
    return true;
}

// The initiator's IPComp offer: one CPI for the exchange (the rekeyed SA's
// when given) listed with every algorithm of the proposals, all under one
// mode, which becomes the exchange's. 0 or the result to record.
uint32_t offerIpComp(Ike2ExchangeCreateSa* cs, const std::vector<const IkeSaSingleProposal*>& list, uint16_t joined,
                     const unsigned* oldSpis, uint32_t* value) {
    if ((joined & (IKE2_PB_AH | IKE2_PB_ESP)) == 0) {
        *value = IKE2_PB_IPCOMP;
        return IKE2_LP_IPCOMP_PROTOCOLS;
    }
    const uint16_t foreign = joined & ~(IKE2_PB_AH | IKE2_PB_ESP | IKE2_PB_IPCOMP);
    if (foreign != 0) {
        *value = foreign & -foreign;
        return IKE2_LP_IPCOMP_PROTOCOLS;
    }
    uint32_t mode = 0;
    std::vector<uint32_t> algorithms;
    for (const IkeSaSingleProposal* p : list) {
        for (uint32_t set = 0; set < p->numParamSets(IKE2_PB_IPCOMP); ++set) {
            const uint32_t m = p->getParam(IKE2_PB_IPCOMP, kMode, set, 0);
            if (m == 0) return IKE2_LP_IPCOMP_NO_MODE;
            if (mode != 0 && m != mode) {
                *value = m;
                return IKE2_LP_IPCOMP_MODES_DIFFER;
            }
            mode = m;
            bool more = true;
            for (uint32_t n = 0; more; ++n) {
                const uint32_t a = p->getParam(IKE2_PB_IPCOMP, kComp, set, n, &more);
                if (a != 0) algorithms.push_back(a);
            }
        }
    }
    uint32_t& own = cs->entries.slots[IKE_PROTO_IPCOMP].spi[1];
    if (own == 0) {
        cs->cpiBorrowed = oldSpis != nullptr && oldSpis[IKE_PROTO_IPCOMP] != 0;
        own = cs->cpiBorrowed ? oldSpis[IKE_PROTO_IPCOMP] : ikeHost().sadbReserveSPI(IKE_PROTO_IPCOMP);
    }
    for (uint32_t a : algorithms) cs->ipcomp.add(a, ike2rows::wireCpi(own));
    cs->encap.mode = (uint8_t)mode;
    return 0;
}

// The responder's CPI for the chosen IPComp entry: that of an inbound
// IPComp SA already paired with the peer's CPI, else a fresh one, once per
// exchange.
void answerCpi(Ike2Exchange* x, Ike2ExchangeCreateSa* cs) {
    IkeIPsecSa::Slot& slot = cs->entries.slots[IKE_PROTO_IPCOMP];
    if (slot.spi[1] != 0) return;
    IkeSa* s = x->sa();
    if (s != nullptr)
        slot.spi[1] = ikeHost().sadbGetInSa(s->mySpi, ike2rows::ipsecPeer(s), IKE_PROTO_IPCOMP, slot.spi[0]);
    cs->cpiBorrowed = slot.spi[1] != 0;
    if (slot.spi[1] == 0) slot.spi[1] = ikeHost().sadbReserveSPI(IKE_PROTO_IPCOMP);
}

uint64_t readBe(const uint8_t* p, unsigned n) {
    uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i) v = v << 8 | p[i];
    return v;
}
void writeBe(uint8_t* p, uint64_t v, unsigned n) {
    for (unsigned i = n; i-- > 0;) {
        p[i] = (uint8_t)v;
        v >>= 8;
    }
}

// The exchange's inbound SPIs for AH (0) and ESP (1), reserved on first use
// and kept for every later proposal and retransmission of the exchange.
void reserveSpis(Ike2ExchangeCreateSa* cs, uint16_t protocols, uint8_t (&wire)[2][4], Ike2SaFormInput& in) {
    static const IkeProtocolNumber kProto[2] = {IKE_PROTO_AH, IKE_PROTO_ESP};
    static const uint16_t kBit[2] = {IKE2_PB_AH, IKE2_PB_ESP};
    for (int i = 0; i < 2; ++i) {
        if ((protocols & kBit[i]) == 0) continue;
        uint32_t& own = cs->entries.slots[i].spi[1];
        if (own == 0) own = ikeHost().sadbReserveSPI(kProto[i]);
        ikePutChildSpi(wire[i], own);
        in.spi[i] = wire[i];
    }
}

}  // namespace

void ike2SetSaPolicy(Ike2SaPolicy* policy) { gPolicy = policy; }
Ike2SaPolicy* ike2SaPolicy() { return gPolicy; }

uint32_t processPldSA2(Ike2Exchange* x, IkePayload pld, Ike2SaInfo& info, const IPSEC_RULE_ID* rule,
                       Ike2ExchangeCreateSa* cs, IkeKe2* ke, uint64_t* peerSpi, unsigned flags, IkeLogBuffer& log) {
    (void)log;  // the choice writes its own log lines (85, 86, 88, 90, 91)
    Ike2SaParseInput in;
    in.protocols = info.protocols;
    in.dh = ke != nullptr;
    in.rekey = peerSpi != nullptr;
    in.responder = x->isResponder();
    in.flags = flags;
    in.candidates = in.responder && ke != nullptr ? &ke->candidates : nullptr;
    in.ident = x->logIdent();
    in.logLevel = ike2rows::levelOf(x);

    // The initiator of an IKE SA rekey takes only the SA's current algorithms back.
    IkeSaParams current;
    const IkeSaParams* currentPtr = nullptr;
    IkeSa* s = x->sa();
    if (!in.responder && peerSpi != nullptr && cs == nullptr && s != nullptr && s->crypto() != nullptr) {
        const IkeCrypto* c = s->crypto();
        current.transform[kInteg] = c->integrity;
        current.transform[kCipher] = c->cipher;
        current.transform[kPrf] = c->prf;
        current.transform[kDh] = c->dhGroup;
        currentPtr = &current;
    }

    const bool ipcomp = cs != nullptr && chooseIpComp(x, rule, cs, ke == nullptr);
    PolicyRater rater(x, cs != nullptr ? rule : nullptr, ke == nullptr, ipcomp ? IKE2_PB_IPCOMP : 0);
    Ike2SaChoice choice;
    const uint32_t code = ike2ChooseSa(pld, in, rater, choice, currentPtr);
    if (code != 0) return code;
    if (choice.result != 0) {
        x->error(choice.result, 0);
        return 0;
    }
    info.proposalNumber = choice.proposalNumber;
    info.chosen = choice.chosen | (ipcomp ? IKE2_PB_IPCOMP : 0);
    info.params[0] = choice.params[0];
    info.params[1] = choice.params[1];
    info.dhGroup = choice.dhGroup;
    if (cs != nullptr) {
        static const uint16_t kBit[2] = {IKE2_PB_AH, IKE2_PB_ESP};
        for (int i = 0; i < 2; ++i) {
            if ((choice.chosen & kBit[i]) == 0 || choice.peerSpi[i] == nullptr) continue;
            IkeIPsecSa::Slot& e = cs->entries.slots[i];
            e.spi[0] = choice.peerSpiSize[i] == 2 ? ikeCpiAt(choice.peerSpi[i]) : ikeChildSpiAt(choice.peerSpi[i]);
            memcpy(e.words, choice.params[i].transform, sizeof e.words);
            cs->negotiated[i] = true;
            // IKEv2 negotiates no lifetimes: the rule's become the SA's.
            uint32_t seconds = 0;
            uint64_t kbytes = 0;
            if (gPolicy != nullptr && rule != nullptr &&
                gPolicy->childLifetimes(x, *rule, info.chosen, choice.params[i], ke == nullptr, seconds, kbytes)) {
                cs->proposalSeconds[i] = seconds;
                cs->proposalBytes[i] = kbytes;
            }
        }
    } else {
        if (peerSpi != nullptr && choice.peerSpi[0] != nullptr && choice.peerSpiSize[0] == 8)
            *peerSpi = readBe(choice.peerSpi[0], 8);
        // Nor for the IKE SA: its rule's lifetimes go with the chosen
        // transform, which the new SA takes them from.
        uint32_t seconds = 0;
        uint64_t kbytes = 0;
        if (gPolicy != nullptr && gPolicy->ikeLifetimes(x, info.params[0], seconds, kbytes)) {
            info.params[0].transform[6] = seconds;
            info.params[0].transform[7] = (uint32_t)kbytes;
            info.params[0].transform[8] = (uint32_t)(kbytes >> 32);
        }
    }
    x->setAlgs();
    return 0;
}

bool formPldSA2(Ike2Exchange* x, IkeOutMessage* out, Ike2SaInfo& info, const IPSEC_RULE_ID* rule,
                Ike2ExchangeCreateSa* cs, IkeKe2* ke, const unsigned* oldSpis, const uint64_t* newSpi) {
    // A child rekey offers the rule's proposals again; only the IPComp CPI is kept.
    Ike2SaFormInput in;
    in.dh = ke != nullptr;
    IkeSa* s = x->sa();
    in.vids = ike2rows::formVidsOf(x);
    in.ident = x->logIdent();
    in.logLevel = ike2rows::levelOf(x);
    uint8_t ikeSpi[8];
    if (newSpi != nullptr) {
        writeBe(ikeSpi, *newSpi, 8);
        in.ikeSpi = ikeSpi;
    }
    uint8_t spis[2][4];
    std::vector<uint8_t> bytes;
    uint32_t value = 0, result = 0;

    if (x->isResponder()) {
        Ike2SaChoice choice;
        choice.proposalNumber = info.proposalNumber;
        choice.chosen = info.chosen & ~IKE2_PB_IPCOMP;  // IPComp goes in IPCOMP_SUPPORTED
        choice.params[0] = info.params[0];
        choice.params[1] = info.params[1];
        choice.dhGroup = info.dhGroup;
        if (cs != nullptr) {
            reserveSpis(cs, info.chosen, spis, in);
            if ((info.chosen & IKE2_PB_IPCOMP) == 0)
                cs->ipcomp.clear();
            else
                answerCpi(x, cs);
        }
        result = ike2FormSaAnswer(choice, in, bytes, &value);
    } else {
        in.candidates = ke != nullptr ? &ke->candidates : nullptr;
        std::vector<IkeSaSingleProposal*> owned;
        std::vector<const IkeSaSingleProposal*> list;
        if (newSpi != nullptr && cs == nullptr && s != nullptr && s->crypto() != nullptr) {
            const IkeCrypto* c = s->crypto();
            IkeSaSingleProposal* p = new IkeSaSingleProposal;
            owned.push_back(p);
            p->addParam(IKE2_PB_IKE, kCipher, c->cipher, false);
            p->addParam(IKE2_PB_IKE, kPrf, c->prf, false);
            if (c->integrity != 0) p->addParam(IKE2_PB_IKE, kInteg, c->integrity, false);
            if (c->dhGroup != 0 && ke != nullptr) p->addParam(IKE2_PB_IKE, kDh, c->dhGroup, false);
            p->endParamSet(IKE2_PB_IKE);
            list.push_back(p);
        } else {
            const IPSEC_RULE_ID* r = cs != nullptr ? rule : nullptr;
            for (unsigned index = 0; index < kMaxFetches; ++index) {
                IkeSaSingleProposal* p = new IkeSaSingleProposal;
                owned.push_back(p);
                if (gPolicy == nullptr || !gPolicy->getProposal(x, r, index, *p)) {
                    result = IKE2_LP_FETCH_FAILED;
                    value = index;
                    break;
                }
                if (p->protocols() == 0) break;
                list.push_back(p);
            }
        }
        uint16_t joined = 0;
        for (const IkeSaSingleProposal* p : list) joined |= p->protocols();
        if (result == 0 && cs != nullptr && (joined & IKE2_PB_IPCOMP) != 0)
            result = offerIpComp(cs, list, joined, oldSpis, &value);
        if (result == 0 && cs != nullptr) reserveSpis(cs, joined, spis, in);
        if (result == 0) result = ike2FormSaOffer(list, in, bytes, &value);
        if (result == 0) {
            info.chosen = joined;
            info.proposalNumber = 1;
        }
        for (IkeSaSingleProposal* p : owned) delete p;
    }
    if (result != 0) {
        x->error(result, value);
        return true;
    }
    memcpy(ike2rows::appendRaw(out, (uint32_t)bytes.size()), bytes.data(), bytes.size());
    return true;
}
