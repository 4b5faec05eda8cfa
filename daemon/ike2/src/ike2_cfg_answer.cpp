// The responder's configuration answer: the address server's lookup and
// query, the attributes staged for the CP reply.
#include "ike2/ike2_cfg_answer.h"

#include <string.h>

#include <vector>

#include "ike/ike_exchange.h"
#include "ike/ike_host.h"
#include "ike/ike_query.h"
#include "ike/ike_sa.h"
#include "ike2/ike2_cfg_rows.h"

namespace {
// The query appends to a payload under construction and updates its
// length: the attributes are staged behind a CP header of their own, which
// a payload offset of 0 (none) could not name.
constexpr uint32_t kStagedCp = 4, kStagedAttrs = kStagedCp + 8;
}  // namespace

Ike2CfgAnswer::Outcome Ike2CfgAnswer::fetch(IkeExchange* x, const IkeTrSel& selectors, uint16_t resume, bool resumed) {
    IkeSa* sa = x->sa();
    if (!resumed) {
        if (!ikeHost().lpIkeCfgProvideParams(sa->ikeRule, sa->peerKeyIdent(), selectors, x->logIdent()))
            return CFG_NOT_PROVIDED;
        staged_.clear();
        memset(staged_.allocate(kStagedAttrs), 0, kStagedAttrs);
        staged_.currentPld = kStagedCp;
        querying_ = true;
        IkeQueryGetIkeCfgParams q(x, IKE_CFG_NETWORK, resume, x->logIdent(), addCfgAttribute);
        ikeHost().queryGetIkeCfgParams(q);
        querying_ = x->pendingQuery != nullptr;
        if (x->result != 0 || querying_) return CFG_WAITING;
    }
    querying_ = false;
    if (staged_.size() <= kStagedAttrs) return CFG_EMPTY;
    sa->setFlags(IKE2_SA_CONFIGURED);
    return CFG_GIVEN;
}

bool Ike2CfgAnswer::required(IkeExchange* x, const IkeTrSel& selectors) {
    IkeSa* sa = x->sa();
    return !(sa->getFlags() & IKE2_SA_CONFIGURED) &&
           ikeHost().lpIkeCfgProvideParams(sa->ikeRule, sa->peerKeyIdent(), selectors, x->logIdent());
}

void* Ike2CfgAnswer::queryParam(uint16_t index) {
    if (!querying_) return nullptr;
    if (index == 1) return &staged_;
    if (index == 2) return &list;
    return nullptr;
}

bool Ike2CfgAnswer::form(IkeExchange* x, IkeOutMessage* out, uint16_t resume) {
    std::vector<uint8_t> attributes;
    if (staged_.size() > kStagedAttrs)
        attributes.assign(staged_.data() + kStagedAttrs, staged_.data() + staged_.size());
    return formCfgPayload(x, out, resume, list, &attributes, x->resultLog);
}

bool Ike2CfgAnswer::process(IkeExchange* x, IkeInMessage* msg, IkePayload pld) {
    return processCfgPayload(x, msg, pld, list, false, x->resultLog);
}
