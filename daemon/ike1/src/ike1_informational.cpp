// The informational exchange: its script, its row handlers and its start.
#include "ike/ike1_informational.h"

#include <string.h>

#include "ike/ike1_crypto.h"
#include "ike/ike1_ke_hash.h"
#include "ike/ike1_notify.h"
#include "ike/ike1_sa.h"
#include "ike/ike_in_message.h"
#include "ike/ike_out_message.h"
#include "ike/ike_requests.h"

namespace {

constexpr uint8_t kGoalCheckLiveness = 11, kGoalDeleteIkeSa = 13;
constexpr uint32_t kProtected = 0x11;  // condition bits 0 (encrypted) and 4 (HASH)

// HASH(1) over the payloads after it, without nonces.
bool formhash(IkeExchange* x, IkeOutMessage* out, uint32_t at, IkeEvent*, uint16_t param, uint16_t) {
    return formPldHASH(static_cast<Ike1Exchange*>(x), out, at, nullptr, param);
}
// Only an SA with keys can check a HASH; before, the payload is refused.
bool procifhash(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint16_t param) {
    IkeSa* s = x->sa();
    if (!pld || s == nullptr || s->progress() <= 2) return false;
    return processPldHASH(static_cast<Ike1Exchange*>(x), msg, pld, nullptr, param);
}
bool procnodel(IkeExchange*, IkeInMessage*, IkePayload, uint16_t) { return false; }
bool procifntf(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint16_t param) {
    if (!pld || msg->condBytes[4] == Ike1ExchangeIX::kDeletions) return false;
    msg->condBytes[4] = Ike1ExchangeIX::kNotifies;
    return procNTF1(x, msg, pld, param);
}

// The deletion of this IKE SA: DOI 0, ISAKMP, one 16-byte SPI (the cookie
// pair). Deletions of IPsec SAs come with the Quick Mode that makes them.
bool formDEL1(IkeExchange* x, IkeOutMessage* out, uint32_t, IkeEvent* event, uint16_t, uint16_t) {
    const IkeEvent* r = event != nullptr ? event : x->request;
    if (r == nullptr || r->reqType() != IKE_REQ_DELETE_IKE_SA) return true;
    x->resultLog << "IKE SA deleted (peer notified)";
    const uint32_t at = out->size();
    out->currentPld = at;
    uint8_t* p = out->allocate(28);
    memset(p, 0, 28);
    ikePut16(p + 2, 28);
    p[8] = 1;    // ISAKMP
    p[9] = 16;   // SPI size
    ikePut16(p + 10, 1);
    memcpy(out->data() + at + 12, out->data() + IKE_NON_ESP_MARKER_SIZE, 16);
    return true;
}

}  // namespace

const IkeScript Ike1ExchangeIX::xchgScript[] = {
    ikeStepRow(0xF003, init_, resp_),
    ikePldRow(8, 0, 0xF116, 0x0010, 1, formhash, procifhash),
    ikePldRow(11, 0, 0xF210, ikeCondByte(4, kNotifies), 0, formNTF1, procifntf),
    // Sent only: received deletions are not taken yet (the payload stays unexpected).
    ikePldRow(12, 0, 0xF210, ikeCondByte(4, kDeletions), 0, formDEL1, procnodel),
    ikeStepRow(0xF000, init_, resp_),
    ikeEndRow(),
};

Ike1ExchangeIX::Ike1ExchangeIX(IkeRequest* request, IkeSa* sa) : Ike1Exchange(sa, 0, request) {}

void Ike1ExchangeIX::init(IkeSa* s, IkeRequest* request) {
    resetScript();
    if ((script->flags & 3) == IKE_ROW_PROT_ENCRYPTED) flags |= 1;
    if (request != nullptr) {
        condBytes[4] = kNotifies;
        if (request->reqType() == IKE_REQ_CHECK_LIVENESS && stub != nullptr) stub->goal = kGoalCheckLiveness;
        if (request->reqType() == IKE_REQ_DELETE_IKE_SA) {
            condBytes[4] = kDeletions;
            if (stub != nullptr) stub->goal = kGoalDeleteIkeSa;
        }
    }
    auto* sa1 = static_cast<Ike1Sa*>(s);
    if (sa1 != nullptr && sa1->progress() >= 5) {
        // Protected: HASH(1) and encryption under this message ID's IV,
        // derived from the last block of phase 1.
        flags |= kProtected;
        protect.initIV(sa1->keys, MID(), sa1->keys.phase1Block);
    }
    // Sent once: no retransmission, no responder timer.
    flags &= ~(IKE_XF_REQUESTER | IKE_XF_DEADLINE_TIMER);
}
