// KE, INVALID_KE_PAYLOAD and traffic-selector rows over the payload codecs.
#include "ike2/ike2_payload_rows.h"

#include <string.h>

#include <vector>

#include "ike/ike_host.h"
#include "ike/ike_in_message.h"
#include "ike/ike_out_message.h"
#include "ike/ike_sa.h"
#include "ike/ike_sa_list.h"
#include "ike2/ike2_create_sa.h"
#include "ike2/ike2_id_ke_auth.h"
#include "ike2/ike2_notify.h"
#include "ike2/ike2_notify_exchange.h"
#include "ike2/ike2_sa_exchange.h"
#include "ike2/ike2_ts.h"
#include "ike2_row_support.h"

using ike2rows::levelOf;
using ike2rows::vidsOf;

namespace {

// Connects exchanges with the payload codecs: proc functions hand a received payload to its codec
// and keep the result, form functions get a body from a codec and append it to the outgoing
// message. A failure while forming goes to x->error and the function still returns true.
// INVALID_KE_PAYLOAD and COOKIE notifies leave a retry variant in the exchange's flags. setVariant
// stores it in the top four bits, so it must stay below 16, and preserves the low 28.
void setVariant(IkeExchange* x, unsigned v) { x->flags = (x->flags & 0x0FFFFFFFu) | (uint32_t)v << 28; }

}  // namespace

// Returns false only when ike2ProcInvalidKe rejects the payload; the retry variant is set just
// when that codec asks for it.
bool procPld_NTFKE(IkeExchange* x, IkeInMessage* msg, IkePayload pld, IkeKe2& ke) {
    bool retry = false;
    if (!ike2ProcInvalidKe(msg, pld, ke, retry, x->logIdent(), levelOf(x))) return false;
    if (retry) setVariant(x, IKE2_VARIANT_RETRY_KE);
    return true;
}

bool formPld_NTFKE(IkeExchange* x, IkeOutMessage* out, IkeKe2& ke, const Ike2SaInfo& info) {
    if (x->variant() == 0 || x->scriptDone()) return true;
    uint8_t body[8];
    uint32_t result = 0;
    const uint32_t n =
        ike2FormInvalidKe(info.dhGroup, ke, ike2rows::formVidsOf(x), body, &result, x->logIdent(), levelOf(x));
    // A non-zero result is a failure; a length of 0 without one means there is nothing to send.
    if (result != 0) {
        x->error(result, info.dhGroup);
        return true;
    }
    if (n == 0) return true;
    ike2rows::appendPayload(out, body, n);
    setVariant(x, IKE2_VARIANT_RETRY_KE);
    return true;
}

bool procPld_KE2(IkeExchange* x, IkeInMessage* msg, IkePayload pld, IkeKe2& ke) {
    if (pld) (void)ike2ProcKe(msg, pld, ke, !x->isResponder(), x->logIdent(), levelOf(x));  // errors: the message's
    return true;
}

bool formPld_KE2(IkeExchange* x, IkeOutMessage* out, IkeKe2& ke) {
    std::vector<uint8_t> body;
    uint32_t value = 0;
    const uint32_t result = ike2FormKeBody(ke, !x->isResponder(), ike2rows::formVidsOf(x), body, &value);
    if (result != 0) {
        x->error(result, value);
        return true;
    }
    if (!body.empty()) ike2rows::appendPayload(out, body.data(), body.size());
    return true;
}

bool formPld_TS(IkeExchange* x, IkeOutMessage* out, uint16_t which, bool fetch) {
    auto* cs = dynamic_cast<Ike2ExchangeCreateSa*>(x);
    if (cs == nullptr) return true;
    // Selectors are fetched only for which 0, so the call for which 1 reuses what is already in
    // cs->ownSel.
    if (which == 0 && fetch) {
        IkeSa* s = x->sa();
        if (s == nullptr || !ikeHost().lpGetIke2IPsecTrSel(cs->filter, cs->ipsecRule, s->peerIdent, cs->encap.mode == 2,
                                                           false, cs->ownSel, x->logIdent())) {
            x->error(IKE2_LP_NO_SELECTORS, 0);
            return true;
        }
    }
    // The side is relative to us, not to the wire: which 0 gives side 0 on the initiator and side
    // 1 on the responder, and which 1 the reverse.
    const unsigned side = (which & 1u) ^ (x->isResponder() ? 1u : 0u);
    std::vector<uint8_t> body;
    uint32_t value = 0;
    const uint32_t result = ike2FormTsBody(cs->ownSel, side, body, &value);
    if (result != 0) {
        x->error(result, value);
        return true;
    }
    // The 16-bit payload length includes the 4-byte generic header, so a body of up to 65531 bytes
    // passes.
    if (4u + body.size() > 65535u) {
        x->error(ikeReason(IKE_DEL_POLICY) | 1, 0);
        return true;
    }
    ike2rows::appendPayload(out, body.data(), body.size());
    return true;
}

bool procPld_TS(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint16_t which) {
    auto* cs = dynamic_cast<Ike2ExchangeCreateSa*>(x);
    if (cs == nullptr || !pld) return true;
    const unsigned side = (which & 1u) ^ (x->isResponder() ? 1u : 0u);
    if (!ike2ProcTs(msg, pld, side, cs->peerSel)) return true;
    // The answer is compared with our offer only at which 1, when the selectors stored for which 0
    // can be judged with it.
    if (which == 1 && !x->isResponder()) {
        IkeSa* s = x->sa();
        // A refusal records its error (148, 149) on the message.
        (void)ike2CheckTsAnswer(msg, cs->ownSel, cs->peerSel, cs->encap.mode == 2, s != nullptr ? s->local.address : 0,
                                s != nullptr ? s->remote.address : 0);
    }
    return true;
}

bool procCookie(IkeExchange* x, IkeInMessage* msg, IkePayload pld, IkeData<32u>& cookie) {
    if (!pld) return false;
    const Ike2Notify n(pld);
    if (n.type() != IKE2_N_COOKIE) return false;
    // A malformed cookie still counts as handled, but leaves the stored cookie and the variant as
    // they were.
    if (!checkIke2Ntf(msg, pld)) return true;
    if (!x->isResponder()) cookie.assign(n.data(), (uint16_t)n.dataLength());
    setVariant(x, IKE2_VARIANT_RETRY_COOKIE);
    return true;
}

bool formCookie(IkeExchange* x, IkeOutMessage* out, IkePayload place, IkeData<32u>& cookie) {
    (void)place;
    if (cookie.size() == 0) return true;
    ikeSaList.count(IKE_STAT_COOKIES_SENT, 1);
    uint8_t* data = formIke2Ntf(x, out, IKE2_N_COOKIE, cookie.size());
    memcpy(data, cookie.data(), cookie.size());
    return true;
}
