// Forming the IKEv1 SA payload: the initiator's offer from the policy's
// proposals (every combination of their values, numbered), the
// responder's answer from its choice, with the inbound SPIs reserved once
// per exchange.
#include <stdio.h>
#include <string.h>

#include "ike/ike1_exchange.h"
#include "ike/ike1_policy.h"
#include "ike/ike1_sa_payload.h"
#include "ike/ike_alg.h"
#include "ike/ike_out_message.h"
#include "ike/ike_query.h"
#include "ike/ike_sa.h"
#include "journal/log_ids.h"

namespace {

constexpr uint32_t kReason82 = ikeReason(IKE_DEL_POLICY), kCannotCreate = ikeReason(IKE_DEL_CANNOT_PROPOSE);

typedef bool (*TransformWriter)(IkeExchange*, IkeSaParams*, unsigned int, CrossDeps&);

struct ProtocolRow {
    uint16_t bit;
    uint8_t slot, id, spiSize;
    IkeProtocolNumber number;
    TransformWriter write;
};
const ProtocolRow kProtocols[] = {
    {IKE1_PB_AH, 0, 2, 4, IKE_PROTO_AH, formTransformAH},
    {IKE1_PB_ESP, 1, 3, 4, IKE_PROTO_ESP, formTransformESP},
    {IKE1_PB_IPCOMP, 2, 4, 2, IKE_PROTO_IPCOMP, formTransformIPCOMP},
    {IKE1_PB_ISAKMP, 0, 1, 0, IKE_PROTO_IKE, formTransformIKE},
};

class Former {
public:
    Former(Ike1Exchange* x, Ike1SaInfo& info, const IPSEC_RULE_ID* rule, IkeIPsecSa* ipsec)
        : x_(x),
          info_(info),
          rule_(rule),
          ipsec_(ipsec),
          sa_(x->sa()),
          out_(static_cast<IkeOutMessage*>(x->getQueryParam(IKE_QP_OUT_MESSAGE, 1))),
          level_(sa_ != nullptr ? sa_->logLevel() : 0),
          initiator_(!x->isResponder()),
          phase1_(info.protocols == IKE1_PB_ISAKMP) {
        keys_ = sa_ != nullptr ? dynamic_cast<Ike1Crypto*>(sa_->crypto()) : nullptr;
        ident_ = x->logIdent();
    }
    void run();

private:
    void fail(uint32_t detail, uint32_t value) {
        x_->error(kReason82 | detail, value);
        failed_ = true;
    }
    bool lookup(uint32_t index, IkeSaSingleProposal& proposal);
    // The proposal payloads of one protocol set under one number.
    void formSet(uint16_t bits, uint8_t number, const IkeSaSingleProposal* proposal);
    void formProposal(const ProtocolRow& row, uint8_t number, const IkeSaSingleProposal* proposal);
    bool spi(const ProtocolRow& row, uint8_t* into);
    // Checks and forms one candidate; true when a transform was appended.
    bool candidate(const ProtocolRow& row, IkeSaParams& params, unsigned number, uint32_t set);
    void logRefusal(const CrossDeps& d, uint32_t set);

    Ike1Exchange* x_;
    Ike1SaInfo& info_;
    const IPSEC_RULE_ID* rule_;
    IkeIPsecSa* ipsec_;
    IkeSa* sa_;
    Ike1Crypto* keys_ = nullptr;
    IkeOutMessage* out_;
    TLogIdent ident_;
    int level_;
    bool initiator_, phase1_;
    bool failed_ = false;
    uint32_t lastProposal_ = 0;   // offset of the last proposal payload formed
    uint32_t prevTransform_ = 0;  // offset of the proposal's last transform
    uint32_t lastLoggedSet_ = ~0u;
};

bool Former::lookup(uint32_t index, IkeSaSingleProposal& proposal) {
    proposal.clear();
    if (phase1_)
        return sa_ != nullptr &&
               ike1Policy().getIke1Proposal(sa_->ikeRule, x_->exchangeType(), index, proposal, ident_);
    return rule_ != nullptr &&
           ike1Policy().getIPsecProposal(*rule_, index, proposal, keys_ != nullptr ? keys_->policyRef : 0, ident_);
}

// The slot's inbound SPI, reserved once and used again by every later form.
bool Former::spi(const ProtocolRow& row, uint8_t* into) {
    if (row.spiSize == 0) return true;
    if (ipsec_ == nullptr) return false;
    uint32_t& stored = ipsec_->slots[row.slot].spi[1];
    // The SA database hands out SPIs (and CPIs) as their wire bytes lie:
    // they go into the payload unconverted.
    if (stored == 0) stored = ike1Policy().reserveSpi(row.number);
    if (stored == 0) return false;
    if (row.spiSize == 2)
        ikePutCpi(into, stored);
    else
        ikePutChildSpi(into, stored);
    return true;
}

void Former::logRefusal(const CrossDeps& d, uint32_t set) {
    if (level_ < 2 || ikeLogger == nullptr) return;
    if (phase1_ && d.table == IKE1_CK_METHOD) {
        const char *name = nullptr, *suffix = nullptr, *prefix = nullptr;
        (void)algnameAuth(d.value, name, suffix, prefix);  // a part without a name is logged empty
        ikeLogger->logEvent(ident_, IKE_ARG_STR | IKE_ARG_STR << 4 | IKE_ARG_STR << 8,
                            LOG_MSG_IKE_AUTH_METHOD_CANNOT_USED, prefix, name, suffix);
        return;
    }
    // Once per parameter set: its combinations repeat the same refusal.
    if (set == lastLoggedSet_) return;
    lastLoggedSet_ = set;
    const char* name = nullptr;
    switch (d.table) {
        case IKE1_CK_INTEGRITY:
            name = phase1_ ? algnameHash(d.value, nullptr) : algnameIntegrity(d.value, nullptr);
            break;
        case IKE1_CK_CIPHER: name = algnameCipher(d.value, nullptr); break;
        case IKE1_CK_COMPRESSION: name = algnameCompression(d.value, nullptr); break;
        case IKE1_CK_PRF: name = algnamePrf(d.value, nullptr); break;
        case IKE1_CK_GROUP: name = algnameDh(d.value, nullptr); break;
        default: break;
    }
    char number[16];
    if (name == nullptr) {
        snprintf(number, sizeof number, "%u", d.value);
        name = number;
    }
    ikeLogger->logEvent(ident_, IKE_ARG_STR, LOG_MSG_IKE_ALGORITHM_CANNOT_USED_CURRENT, name);
}

bool Former::candidate(const ProtocolRow& row, IkeSaParams& params, unsigned number, uint32_t set) {
    CrossDeps check;
    if (!row.write(x_, &params, IKE1_CHECK_ONLY, check)) {
        // A value with a name is not offered to this peer; the others (an
        // encapsulation mode, an ESN value, a key length, an unknown
        // method) fail the forming below.
        const char *name = nullptr, *suffix = nullptr, *prefix = nullptr;
        const bool nameable =
            check.table != IKE1_CK_NONE &&
            (phase1_ ? (check.table != IKE1_CK_METHOD || algnameAuth(check.value, name, suffix, prefix))
                     : (check.table != IKE1_CK_METHOD && check.table != IKE1_CK_PRF));
        if (nameable) {
            logRefusal(check, set);
            return false;
        }
    }
    info_.params[row.slot] = params;
    if (x_->saParamsInconsistent(row.bit, info_.params, nullptr) != nullptr) return false;
    // The test may set the transform's UDP encapsulation: that is what goes out.
    params = info_.params[row.slot];
    if (number > 255) {
        fail(5, 0);
        return false;
    }
    const uint32_t at = out_->size();
    CrossDeps d;
    if (!row.write(x_, &params, number, d)) {
        fail(d.error, d.value);
        return false;
    }
    const uint32_t length = out_->size() - at;
    if (length > 0xFFFF) {
        fail(3, 0);
        return false;
    }
    ikePut16(out_->data() + at + 2, (uint16_t)length);
    out_->data()[at] = 0;
    if (prevTransform_ != 0) out_->data()[prevTransform_] = 3;
    prevTransform_ = at;
    return true;
}

void Former::formProposal(const ProtocolRow& row, uint8_t number, const IkeSaSingleProposal* proposal) {
    const uint32_t at = out_->size();
    uint8_t* p = out_->allocate(8u + row.spiSize);
    memset(p, 0, 8u + row.spiSize);
    p[4] = number;
    p[5] = row.id;
    p[6] = row.spiSize;
    if (!spi(row, out_->data() + at + 8)) {
        x_->error(kCannotCreate, 0);
        failed_ = true;
        return;
    }
    prevTransform_ = 0;
    unsigned count = 0;
    if (!initiator_) {
        const IkeData<0u>& saved = info_.transform[row.slot];
        if (saved.size() >= 8) {
            uint8_t* t = out_->allocate(saved.size());
            memcpy(t, saved.data(), saved.size());
            t[0] = 0;
            count = 1;
        } else {
            IkeSaParams params = info_.params[row.slot];
            if (candidate(row, params, saved.tag(), 0)) count = 1;
        }
    } else {
        // Every combination of the proposal's values, kind 0 turning fastest.
        unsigned next = 1;
        bool haveFirst = false;
        IkeSaParams first;
        const uint32_t sets = proposal->numParamSets(row.bit);
        for (uint32_t set = 0; set < sets && !failed_; ++set) {
            uint32_t index[IkeSaSingleProposal::kKinds] = {0};
            for (;;) {
                IkeSaParams params;
                params.protocol = row.bit;
                for (unsigned k = 0; k < IkeSaSingleProposal::kKinds; ++k)
                    params.transform[k] = proposal->getParam(row.bit, k, set, index[k]);
                if (candidate(row, params, next, set)) {
                    if (!haveFirst) first = params, haveFirst = true;
                    ++next;
                    ++count;
                }
                if (failed_) break;
                unsigned k = 0;
                while (k < IkeSaSingleProposal::kKinds && proposal->lastParam(row.bit, k, set, index[k]))
                    index[k++] = 0;
                if (k == IkeSaSingleProposal::kKinds) break;
                ++index[k];
            }
        }
        if (haveFirst) info_.params[row.slot] = first;
    }
    if (failed_) return;
    if (count == 0) {
        x_->error(kCannotCreate, 0);
        failed_ = true;
        return;
    }
    const uint32_t length = out_->size() - at;
    if (length > 0xFFFF) return fail(2, 0);
    uint8_t* h = out_->data() + at;
    h[0] = 2;
    ikePut16(h + 2, (uint16_t)length);
    h[7] = (uint8_t)count;
    lastProposal_ = at;
}

void Former::formSet(uint16_t bits, uint8_t number, const IkeSaSingleProposal* proposal) {
    const uint16_t known = IKE1_PB_AH | IKE1_PB_ESP | IKE1_PB_IPCOMP | IKE1_PB_ISAKMP;
    if (bits & ~known) return fail(403, bits & ~known & -(bits & ~known));
    for (const ProtocolRow& row : kProtocols) {
        if ((bits & row.bit) == 0) continue;
        formProposal(row, number, proposal);
        if (failed_) return;
    }
}

void Former::run() {
    if (out_ == nullptr || (sa_ == nullptr && phase1_)) return fail(1, 0);
    const uint32_t start = out_->size();
    out_->currentPld = start;
    uint8_t* h = out_->allocate(12);
    memset(h, 0, 12);
    ikePut32(h + 4, 1);  // DOI IPsec
    ikePut32(h + 8, 1);  // SIT_IDENTITY_ONLY
    if (initiator_) {
        IkeSaSingleProposal proposal;
        if (!lookup(0, proposal) || proposal.protocols() == 0) return fail(314, 0);
        info_.chosen = proposal.protocols();
        info_.proposalNumber = 1;
        unsigned number = 1;
        uint16_t previous = 0;
        for (uint32_t index = 1;; ++index) {
            const uint16_t bits = proposal.protocols();
            const uint16_t united = bits | previous;
            if ((united & IKE1_PB_ISAKMP) && (united & ~IKE1_PB_ISAKMP)) return fail(401, united);
            formSet(bits, (uint8_t)number, &proposal);
            if (failed_) return;
            previous = bits;
            if (!lookup(index, proposal)) return fail(314, index);
            if (proposal.protocols() == 0) break;
            if (++number > 255) return fail(4, 0);
        }
    } else {
        formSet(info_.chosen, info_.proposalNumber, nullptr);
        if (failed_) return;
    }
    if (lastProposal_ != 0) out_->data()[lastProposal_] = 0;
    out_->currentPld = start;
    if (!out_->updatePldLen()) return fail(1, 0);
    if (initiator_) info_.saBody.assign(out_->data() + start + 4, (uint16_t)(out_->size() - start - 4), 1);
}

}  // namespace

bool formPldSA1(Ike1Exchange* x, Ike1SaInfo& info, const IPSEC_RULE_ID* rule, IkeIPsecSa* ipsec) {
    if (x == nullptr) return true;
    Former(x, info, rule, ipsec).run();
    return true;
}
