// The choice of a proposal from a received IKEv1 SA payload (a responder
// chooses by the policy's ratings, an initiator checks the reply against
// its offer).
#include <string.h>

#include "ike/ike1_exchange.h"
#include "ike/ike1_notify.h"
#include "ike/ike1_policy.h"
#include "ike/ike1_sa_payload.h"
#include "ike/ike_in_message.h"
#include "ike/ike_payloads.h"
#include "ike/ike_sa.h"
#include "ike1_sa_walk.h"
#include "journal/log_ids.h"

using namespace ike1sa;

namespace {

// Catalogue ids of the choice's events.
constexpr uint32_t kWorst = 0xFFF, kUnrated = 0x80000000u;

// The readers share this shape so that a slot can hold the one for its protocol. A reader returns
// true and fills the parameters when it accepts a transform. Otherwise the reason is in the
// CrossDeps, which explain() logs.
typedef bool (*TransformReader)(const Ike1PayloadTRANSFORM*, unsigned int, CrossDeps&, IkeSaParams*);

// One protocol of the set being examined.
struct Slot {
    // This points into the received payload, as do firstAt and taken, so a slot is of use only
    // while the message's bytes stay in place.
    const uint8_t* proposal = nullptr;  // null: the protocol is not in the set
    TransformReader read = nullptr;
    uint16_t bit = 0;
    unsigned firstUsable = 0;  // index of the first transform the reader accepts
    const uint8_t* firstAt = nullptr;
    // Null until a transform gets a rating below kWorst. record() reads it without a test, which
    // holds because chooseSlot() returns true only after setting it.
    const uint8_t* taken = nullptr;
    IkeSaParams takenParams;
    uint32_t takenValue = 0;
};

// Carries one SA payload from run() to the result. Each set of equal proposal numbers goes through
// examineSet(), which overwrites the slots and parameters, and record() copies a winning set out
// to info_ and ipsec_. Use an object for one run, as counter_, bestSet_ and the flags are not
// reset.
class Choice {
public:
    Choice(Ike1Exchange* x, IkeInMessage* msg, IkePayload pld, Ike1SaInfo& info, const IPSEC_RULE_ID* rule,
           IkeIPsecSa* ipsec)
        : x_(x),
          msg_(msg),
          pld_(pld),
          info_(info),
          rule_(rule),
          ipsec_(ipsec),
          sa_(x->sa()),
          level_(sa_ != nullptr ? sa_->logLevel() : 0),
          vids_(msg->vids | x->approvedVids),
          initiator_(!x->isResponder()),
          phase1_(info.protocols == IKE1_PB_ISAKMP),
          counter_(initiator_ ? ~0u : 0u) {
        // Stays null without an SA or when its crypto object is of another type. The uses of keys_
        // test for that and then rate with a policy reference of 0 or skip storing one.
        keys_ = sa_ != nullptr ? dynamic_cast<Ike1Crypto*>(sa_->crypto()) : nullptr;
        ident_ = x->logIdent();
    }

    void run();

private:
    bool logs() const { return level_ > 0 && ikeLogger != nullptr; }
    void explain(const uint8_t* proposal, unsigned transform, CrossDeps& deps);
    void examineSet(const uint8_t* first, uint8_t number);
    bool group(const uint8_t* first, uint8_t number);
    bool firstUsable(Slot& s, unsigned index);
    bool chooseSlot(Slot& s, unsigned index);
    void record(uint8_t number, uint32_t setRating);
    void finish();

    Ike1Exchange* x_;
    IkeInMessage* msg_;
    IkePayload pld_;
    Ike1SaInfo& info_;
    const IPSEC_RULE_ID* rule_;
    IkeIPsecSa* ipsec_;
    IkeSa* sa_;
    Ike1Crypto* keys_ = nullptr;
    TLogIdent ident_;
    int level_;
    // The vendor bits of this message together with those the exchange had approved. They steer
    // the readers and the echo decision in record().
    uint32_t vids_;
    bool initiator_, phase1_;
    // Handed to the policy with each rating. It is all ones for an initiator. For a responder it
    // counts the transforms taken so far, across slots and sets, including those of sets that
    // failed later.
    uint32_t counter_;
    Slot slots_[3];
    // The consistency check reads all three entries at once, so an entry has to describe its
    // slot's current candidate while another slot is being rated.
    IkeSaParams params_[3];  // per slot: the transform being examined or taken
    uint16_t setBits_ = 0;
    // Ratings run from 0, the best, to kWorst, a refusal. Starting at kWorst lets the first set
    // that is not refused through.
    uint32_t bestSet_ = kWorst;
    bool chosen_ = false;
    bool stop_ = false;    // an error ended the processing, or a set rated 0 was chosen
    bool failed_ = false;  // a policy lookup failed (recorded on the exchange)
};

// Event 85 with the text of the error recorded in deps (cleared in any case).
void Choice::explain(const uint8_t* proposal, unsigned transform, CrossDeps& deps) {
    Ike1PayloadPROPOSAL p(proposal);
    if (logs() && msg_->log.on() && describeParseError(msg_->log, &p, transform, deps)) {
        ikeLogger->logEvent(ident_, IKE_ARG_STR, LOG_MSG_IKE_WHILE_PARSING_SA_PAYLOAD_IGNORED, msg_->log.c_str());
        msg_->log.clear();
    }
    deps.error = 0;
}

// Step 1: the proposals of one number; false when the set cannot be used.
bool Choice::group(const uint8_t* first, uint8_t number) {
    bool usable = true;
    for (ProposalWalk w = proposalsFrom(first, proposals(pld_).end); !w.done(); w.advance()) {
        Ike1PayloadPROPOSAL p(w.at);
        if (p.number() != number) break;
        if (!usable) continue;
        CrossDeps d;
        unsigned slot = 0;
        uint16_t bit = 0;
        TransformReader read = nullptr;
        unsigned maxSpi = 4;
        switch (p.protocol()) {
            case 1: slot = 0, bit = IKE1_PB_ISAKMP, read = processTransformIKE, maxSpi = 16; break;
            case 2: slot = 0, bit = IKE1_PB_AH, read = processTransformAH; break;
            case 3: slot = 1, bit = IKE1_PB_ESP, read = processTransformESP; break;
            case 4: slot = 2, bit = IKE1_PB_IPCOMP, read = processTransformIPCOMP; break;
            default: d.error = IKE1_PE_PROTOCOL, d.value = p.protocol(); break;
        }
        // The same error covers a protocol the caller did not ask for and one that occurs twice in
        // the set. Two ESP proposals under one number therefore make the whole set unusable.
        if (d.error == 0 && ((info_.protocols & bit) == 0 || (setBits_ & bit) != 0)) d.error = IKE1_PE_DUP_PROTOCOL;
        // IPCOMP is held to exactly 2 or 4 bytes, so a size of 3 or 0 fails although it is within
        // maxSpi. An ESP SPI of 8 bytes fails the first test, with 8 as the reported value.
        if (d.error == 0 && (p.spiSize() > maxSpi || (bit == IKE1_PB_IPCOMP && p.spiSize() != 4 && p.spiSize() != 2)))
            d.error = IKE1_PE_SPI_SIZE, d.value = p.spiSize();
        if (d.error != 0) {
            // Transform 0 is passed because the fault lies in the proposal and no transform has
            // been read yet.
            explain(w.at, 0, d);
            usable = false;
            continue;
        }
        Slot& s = slots_[slot];
        s.proposal = w.at;
        s.read = read;
        s.bit = bit;
        setBits_ |= bit;
    }
    return usable && setBits_ != 0;
}

// Step 3: the first transform of the slot that the reader accepts.
bool Choice::firstUsable(Slot& s, unsigned index) {
    unsigned i = 0;
    for (TransformWalk w = transforms(s.proposal); !w.done(); w.advance(), ++i) {
        Ike1PayloadTRANSFORM tr(w.at);
        CrossDeps d;
        if (s.read(&tr, vids_, d, &params_[index])) {
            params_[index].protocol = s.bit;
            s.firstUsable = i;
            s.firstAt = w.at;
            return true;
        }
        explain(s.proposal, tr.number(), d);
    }
    return false;
}

// Step 4: the best rated transform of the slot from its first usable one;
// false passes the set over (stop_ tells an error).
bool Choice::chooseSlot(Slot& s, unsigned index) {
    Ike1PayloadPROPOSAL p(s.proposal);
    // The first usable transform was already read by firstUsable(), so the loop starts from this
    // copy and does not read it again.
    const IkeSaParams first = params_[index];
    uint32_t best = kUnrated, lastRating = kUnrated;
    unsigned i = s.firstUsable;
    // The count is what remains from the first usable transform on: with 5 transforms and
    // firstUsable 2 the walk covers indexes 2, 3 and 4.
    for (TransformWalk w = transformsFrom(s.proposal, s.firstAt, p.transforms() - s.firstUsable); !w.done();
         w.advance(), ++i) {
        const uint8_t* t = w.at;
        Ike1PayloadTRANSFORM tr(t);
        if (i == s.firstUsable) {
            params_[index] = first;
        } else {
            CrossDeps d;
            if (!s.read(&tr, vids_, d, &params_[index])) {
                explain(s.proposal, tr.number(), d);
                continue;
            }
            params_[index].protocol = s.bit;
        }
        // Slots before this one hold their taken transform by now and later ones their first
        // usable transform, so the candidate is compared with those and not with every
        // combination.
        if (const char* why = x_->saParamsInconsistent(setBits_, params_, msg_)) {
            if (logs())
                ikeLogger->logEvent(ident_, IKE_ARG_U32 | IKE_ARG_U32 << 4 | IKE_ARG_STR << 8 | IKE_ARG_STR << 12,
                                    LOG_MSG_IKE_WHILE_PARSING_SA_PAYLOAD_INCONSISTENT_TRANSFORM_PROPOSAL,
                                    (unsigned)tr.number(), (unsigned)p.number(), protoName(p.protocol()), why);
            continue;
        }
        uint32_t value = 0;
        int rated;
        if (phase1_) {
            rated = ike1Policy().rateIke1SaTransform(sa_->ikeRule, x_->exchangeType(), counter_, setBits_,
                                                     params_[index], value, ident_);
        } else {
            static const IPSEC_RULE_ID kNoRule{};
            rated = ike1Policy().rateIPsecSaTransform(rule_ != nullptr ? *rule_ : kNoRule, counter_, setBits_,
                                                      params_[index], false, keys_ != nullptr ? keys_->policyRef : 0,
                                                      ident_);
        }
        // A negative result is an error of the lookup and not a bad rating. It ends the whole run,
        // and failed_ keeps run() from calling finish().
        if (rated < 0) {
            x_->error(ikeReason(IKE_DEL_POLICY) | 199u, (uint32_t)rated);
            stop_ = failed_ = true;
            return false;
        }
        // The low 12 bits are the rating, so a result of 0x1005 counts as 5.
        lastRating = (uint32_t)rated & kWorst;
        // The comparison is strict, so the earlier of two equal transforms stays. With ratings
        // 4095, 7, 7, 3 the first only lowers best, the second is taken, the third is ignored and
        // the fourth replaces the second.
        if (lastRating < best) {
            best = lastRating;
            if (lastRating != kWorst) {
                s.taken = t;
                s.takenParams = params_[index];
                s.takenValue = value;
                // An initiator validates every protocol of the reply: its
                // counter stays all ones.
                if (!initiator_) ++counter_;
            }
        }
        // No later transform can beat a rating of 0.
        if (lastRating == 0) break;
    }
    // True for kWorst and for kUnrated, the two cases in which nothing was taken. In the kUnrated
    // case no transform reached the policy, and the rejection event is left out because the
    // inconsistencies had their own events.
    if (best > kWorst - 1) {
        if (lastRating == kWorst && logs())
            ikeLogger->logEvent(ident_, IKE_ARG_U32 | IKE_ARG_STR << 4,
                                LOG_MSG_IKE_WHILE_PARSING_SA_PAYLOAD_PROPOSAL_REJECTED_LOCAL, (unsigned)p.number(),
                                protoName(p.protocol()));
        return false;
    }
    // The loop may have ended on a worse transform or one that was not accepted. Without this the
    // next slot would be checked against the wrong parameters.
    params_[index] = s.takenParams;
    return true;
}

// Any return before record() leaves info_ and ipsec_ as they were, so an earlier choice survives a
// later set that fails.
void Choice::examineSet(const uint8_t* first, uint8_t number) {
    for (Slot& s : slots_) s = Slot();
    // Parameters left from the previous set would otherwise reach the consistency check.
    for (IkeSaParams& p : params_) p = IkeSaParams();
    setBits_ = 0;
    if (!group(first, number)) return;

    static const IPSEC_RULE_ID kNoRule{};
    const int rated = phase1_ ? ike1Policy().rateIke1ProtoSet(sa_->ikeRule, x_->exchangeType(), setBits_, ident_)
                              : ike1Policy().rateIPsecProtoSet(rule_ != nullptr ? *rule_ : kNoRule, setBits_, ident_);
    if (rated < 0) {
        x_->error(ikeReason(IKE_DEL_POLICY) | 199u, (uint32_t)rated);
        stop_ = failed_ = true;
        return;
    }
    const uint32_t setRating = (uint32_t)rated & kWorst;
    // A set the policy refuses is never chosen, whatever its transforms.
    if (setRating > bestSet_ || setRating == kWorst) return;

    // All slots need their first usable parameters before any slot is rated, hence two loops. One
    // protocol without a usable transform drops the set.
    for (unsigned i = 0; i < 3; ++i)
        if (slots_[i].proposal != nullptr && !firstUsable(slots_[i], i)) return;
    for (unsigned i = 0; i < 3; ++i)
        if (slots_[i].proposal != nullptr && !chooseSlot(slots_[i], i)) return;
    record(number, setRating);
}

// Step 5: the set is the choice (so far).
void Choice::record(uint8_t number, uint32_t setRating) {
    info_.proposalNumber = number;
    info_.chosen = setBits_;
    // With these vendor bits a responder keeps the chosen transform's bytes as received; otherwise
    // only its number is kept, with an empty body.
    const bool echo = !initiator_ && (vids_ & (IKE1_VB_OWN | IKE1_VB_XAUTH)) != 0;
    for (unsigned i = 0; i < 3; ++i) {
        const Slot& s = slots_[i];
        if (s.proposal == nullptr) {
            // A later set replaced an earlier choice: nothing of it stays.
            info_.params[i] = IkeSaParams();
            info_.transform[i].clear();
            info_.transform[i].setTag(0);
            if (!phase1_ && ipsec_ != nullptr) {
                ipsec_->slots[i].spi[0] = 0;
                memset(ipsec_->slots[i].words, 0, sizeof ipsec_->slots[i].words);
            }
            continue;
        }
        info_.params[i] = s.takenParams;
        Ike1PayloadTRANSFORM tr(s.taken);
        if (echo)
            info_.transform[i].assign(tr.bytes(), tr.length(), 0);
        else
            info_.transform[i].assign(nullptr, 0, tr.number());
        if (!phase1_ && ipsec_ != nullptr) {
            Ike1PayloadPROPOSAL p(s.proposal);
            IkeIPsecSa::Slot& r = ipsec_->slots[i];
            r.spi[0] = 0;
            // At most 4 bytes are copied, and group() has refused longer SPIs for AH, ESP and
            // IPCOMP.
            memcpy(&r.spi[0], p.spi(), p.spiSize() < 4 ? p.spiSize() : 4);
            memcpy(r.words, s.takenParams.transform, sizeof r.words);
        }
        // The value the policy gave with the taken phase 1 transform. chooseSlot() passes it back
        // to the policy when IPsec transforms are rated under the same keys.
        if (phase1_ && keys_ != nullptr) keys_->policyRef = s.takenValue;
    }
    chosen_ = true;
    if (setRating == 0)
        stop_ = true;
    else
        bestSet_ = setRating;
}

// An error already set on the message is kept, so the more exact cause is not replaced by the
// general refusal.
void Choice::finish() {
    if (!chosen_) {
        if (initiator_) {
            if (!msg_->hasError()) msg_->setError(98, IKE1_NTF_NO_PROPOSAL_CHOSEN);
            if (logs()) ikeLogger->logEvent(ident_, IKE_ARG_STR, LOG_MSG_IKE_RETURNED_PARAMETERS_DONT_MATCH, "");
        } else {
            if (!msg_->hasError()) msg_->setError(99, IKE1_NTF_NO_PROPOSAL_CHOSEN);
            if (logs()) {
                IkeLogBuffer dump(msg_->log.level() != 0 ? msg_->log.level() : 1);
                printPldSA1(pld_, dump, vids_, sa_);
                ikeLogger->logEvent(ident_, IKE_ARG_STR, LOG_MSG_IKE_NO_PROPOSAL_CHOSEN_FOLLOWING, dump.c_str());
            }
        }
        return;
    }
    if (info_.chosen == IKE1_PB_ISAKMP) {
        // The chosen authentication method decides the rest of phase 1.
        const uint32_t method = info_.params[0].transform[0];
        const uint32_t low = method & 0xFF;
        msg_->condBytes[1] = (uint8_t)((method >> 24) & 0x1F);
        msg_->condBytes[2] = (uint8_t)low;
        if (sa_ != nullptr) {
            // The low bit of the method tells which side keeps the full value; the other gets it
            // with the low byte cleared. For 0x2100000A the condition bytes are 1 and 0x0A. On a
            // responder the low bit 0 differs from 1, so myAuth becomes 0x21000000 and peerAuth
            // stays 0x2100000A.
            const uint32_t responder = sa_->isResponder() ? 1u : 0u;
            sa_->myAuth = (low & 1u) == responder ? method : method & ~0xFFu;
            sa_->peerAuth = (low & 1u) != responder ? method : method & ~0xFFu;
        }
    }
    x_->setAlgs();
    // The responder keeps the body of the offer it received. For an initiator the payload here is
    // the reply, so it is not stored.
    if (!initiator_) info_.saBody.assign(pld_.body(), (uint16_t)pld_.bodyLength(), 0);
}

void Choice::run() {
    // Read in place: a payload whose proposals or transforms do not fit
    // its length is refused as the structure check refuses it.
    if (!walkable(pld_)) {
        ikeRefusePayload(msg_);
        return;
    }
    ProposalWalk all = proposals(pld_);
    // An empty payload goes straight to finish(), which reports that no proposal was chosen.
    if (all.done()) return finish();
    if (initiator_) {
        // A reply names one proposal with one transform per protocol.
        const uint8_t number = Ike1PayloadPROPOSAL(all.at).number();
        // A reply with ESP and IPCOMP both under number 1, one transform each, passes. Numbers 1
        // and 2 together, or two transforms in one proposal, are malformed.
        for (ProposalWalk w = all; !w.done(); w.advance()) {
            Ike1PayloadPROPOSAL p(w.at);
            if (p.number() != number || p.transforms() != 1) {
                if (!msg_->hasError()) msg_->setError(139, IKE1_NTF_PAYLOAD_MALFORMED);
                return;
            }
        }
    }
    // Proposals numbered 1, 1, 2 make two rounds. examineSet() walks the set on its own, then the
    // inner loop moves past it.
    for (ProposalWalk w = all; !w.done() && !stop_;) {
        const uint8_t* first = w.at;
        const uint8_t number = Ike1PayloadPROPOSAL(first).number();
        examineSet(first, number);
        while (!w.done() && Ike1PayloadPROPOSAL(w.at).number() == number) w.advance();
    }
    // After a failed lookup the exchange already has its error, and a choice recorded from an
    // earlier set must not be completed.
    if (!failed_) finish();
}

}  // namespace

// The result is true in every case, so callers learn the outcome from the error on the message or
// exchange and from info. When no set is chosen, nothing here writes to info.
bool processPldSA1(Ike1Exchange* x, IkeInMessage* msg, IkePayload pld, Ike1SaInfo& info, const IPSEC_RULE_ID* rule,
                   IkeIPsecSa* ipsec) {
    if (x == nullptr || msg == nullptr || !pld) return true;
    Choice(x, msg, pld, info, rule, ipsec).run();
    return true;
}
