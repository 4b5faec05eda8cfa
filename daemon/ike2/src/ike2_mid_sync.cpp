// Message-id synchronisation after a cluster failover: recognising the
// request before the window checks, and the IKEV2_MESSAGE_ID_SYNC and
// IPSEC_REPLAY_COUNTER_SYNC notify handlers.
#include "ike2/ike2_mid_sync.h"

#include <string.h>

#include "ike/ike_event.h"
#include "ike/ike_host.h"
#include "ike/ike_in_message.h"
#include "ike/ike_log.h"
#include "ike/ike_types.h"
#include "ike2/ike2_exchange.h"
#include "ike2/ike2_fragment.h"
#include "ike2/ike2_notify.h"
#include "ike2/ike2_sa.h"
#include "ike2/ike2_units.h"
#include "ike2_row_support.h"
#include "secret_wipe.h"

namespace {

constexpr uint8_t kEncHeader = 4;
constexpr uint32_t kMidSyncData = 12, kSnSyncSize = 12, kSnSyncLongSize = 16, kNotifyHeader = 8;
constexpr uint32_t kMinPlain = 8;
constexpr uint32_t kBadLength = 127, kBadExchange = 136, kNonceMismatch = 161, kOldSync = 162;

Ike2Sa* sa2Of(IkeExchange* x) {
    IkeSa* sa = x->sa();
    return sa != nullptr && sa->version == IKE_VERSION_2 ? static_cast<Ike2Sa*>(sa) : nullptr;
}

}  // namespace

bool ike2IsSyncPlaintext(const uint8_t* p, uint32_t length) {
    unsigned midSync = 0, snSync = 0;
    uint8_t type = IKE2_PLD_N;
    while (type != 0) {
        if (type != IKE2_PLD_N || midSync + snSync == 2 || length < kNotifyHeader) return false;
        const uint16_t n = ikeGet16(p + 2);
        if (n < kNotifyHeader || n > length || p[5] != 0) return false;
        const uint16_t ntf = ikeGet16(p + 6);
        if (ntf == IKE2_N_MESSAGE_ID_SYNC && n == IKE2_MID_SYNC_NOTIFY_SIZE && midSync == 0)
            ++midSync;
        else if (ntf == IKE2_N_REPLAY_COUNTER_SYNC && n == kSnSyncSize && snSync == 0)
            ++snSync;
        else
            return false;
        type = p[0];
        p += n;
        length -= n;
    }
    return midSync == 1;
}

namespace {

// The plaintext of a message whose Encrypted payload follows the header;
// false when it is not one or does not decrypt.
bool decryptWhole(Ike2Sa* sa, IkeInMessage* m, uint8_t* out, uint32_t& length) {
    const Ike2Crypto& keys = sa->keys;
    if (!keys.keyed()) return false;
    const uint32_t ho = m->headerOffset;
    const uint32_t end = m->size() - m->trailing - ho;
    const IkePayload e(m->bytes() + ho + IKE_HEADER_SIZE);
    const uint32_t pldLength = e.length();
    if (end < IKE_HEADER_SIZE + pldLength || pldLength < kEncHeader + keys.ivLen + keys.icvLen + 1u) return false;
    const uint32_t plain = pldLength - kEncHeader - keys.ivLen - keys.icvLen;
    if (plain > length) return false;
    const uint32_t ivOffset = IKE_HEADER_SIZE + kEncHeader;
    if (sa->decryptMessage(m->bytes() + ho, out, ivOffset, IKE_HEADER_SIZE + pldLength - keys.icvLen) != 0)
        return false;
    const uint8_t pad = out[plain - 1];
    if ((uint32_t)pad + 1 > plain) return false;
    length = plain - pad - 1;
    return true;
}

// Where the responder's answer left the windows, for both sides' logs.
void logSynchronized(IkeExchange* x, uint32_t send, uint32_t receive) {
    if (!x->resultLog.on()) return;
    x->resultLog << "Message IDs synchronized";
    x->resultLog.format(" \\\n\tNext value to be used as Initiator:\t%08X", send);
    x->resultLog.format(" \\\n\tNext value expected as Responder:\t%08X", receive);
}

// Runs at once when no event of the SA is running, else after it.
void updateCounters(Ike2Sa* sa) { sa->processEventNR(&reqUpdateCounters, false); }

// The peer's request, in the responder exchange of the zero slot.
void takeRequest(IkeExchange* x, Ike2MidSyncState& s, Ike2Sa* sa, IkeInMessage* msg, const uint8_t* d) {
    s.syncNonce = ikeGet32(d);
    const uint32_t peerSnd = ikeGet32(d + 4), peerRcv = ikeGet32(d + 8);
    if (sa->responderWnd.right() >= peerSnd) {
        msg->setError(kOldSync, 0);
        return;
    }
    // We never reuse an id the peer may already have seen from us.
    const uint32_t ours = sa->initiatorWnd.right() >= peerRcv ? sa->initiatorWnd.right() + 1 : peerRcv;
    s.saveSnd = peerSnd;
    s.saveRcv = ours;
    s.syncAccepted = true;
    sa->initiatorWnd.setLeftMargin(ours);
    sa->responderWnd.setLeftMargin(peerSnd);
    updateCounters(sa);
    logSynchronized(x, ours, peerSnd);
}

// The peer's answer to our request.
void takeAnswer(IkeExchange* x, Ike2MidSyncState& s, Ike2Sa* sa, IkeInMessage* msg, const uint8_t* d) {
    if (ikeGet32(d) != s.syncNonce) {
        msg->setError(kNonceMismatch, 0);
        return;
    }
    const uint32_t peerSnd = ikeGet32(d + 4), peerRcv = ikeGet32(d + 8);
    if (peerSnd < s.saveRcv || peerRcv < s.saveSnd) {
        msg->setError(kBadExchange, 16);
        return;
    }
    bool changed = false;
    if (peerRcv != s.saveSnd) {
        sa->initiatorWnd.setLeftMargin(peerRcv);
        changed = true;
    }
    if (peerSnd != s.saveRcv) {
        sa->responderWnd.setLeftMargin(peerSnd);
        changed = true;
    }
    if (changed) updateCounters(sa);
    logSynchronized(x, peerRcv, peerSnd);
}

}  // namespace

bool isHaSyncMessage(Ike2Sa* sa, IkeInMessage* m) {
    const uint32_t ho = m->headerOffset;
    if (m->size() < ho + IKE_HEADER_SIZE + kEncHeader) return false;
    const IkeHeader h = m->header();
    if (h.messageId() != 0 || h.exchange() != IKE2_INFORMATIONAL) return false;
    const uint8_t* first = m->bytes() + ho + IKE_HEADER_SIZE;
    if (first[0] != IKE2_PLD_N) return false;
    uint8_t plain[IKE2_MID_SYNC_MAX_PLAIN];
    unsigned int length = sizeof plain;
    bool opened;
    if (h.nextPayload() == IKE2_PLD_E) {
        uint32_t n = length;
        opened = decryptWhole(sa, m, plain, n);
        length = n;
    } else {
        const IkePayload f = lookupFragmPld(m);
        // The fragment payload must be the message's only one.
        opened = f && f.bytes() == first && decryptSingleFragment(sa, m, f, plain, length);
    }
    const bool sync = opened && length >= kMinPlain && ike2IsSyncPlaintext(plain, length);
    secret::wipe(plain, sizeof plain);
    return sync;
}

bool formNtf2_MID_SYNC(IkeExchange* x, IkeOutMessage* out) {
    auto* s = dynamic_cast<Ike2MidSyncState*>(x);
    Ike2Sa* sa = sa2Of(x);
    if (s == nullptr || sa == nullptr) return true;
    uint32_t send, receive;
    if (x->isResponder()) {
        // A refused request gets no notify of ours.
        if (!s->syncAccepted) return true;
        send = s->saveRcv;
        receive = s->saveSnd;
    } else {
        uint8_t nonce[4];
        if (!ikeHost().getRandomData(nonce, sizeof nonce)) return false;
        s->syncNonce = ikeGet32(nonce);
        send = sa->initiatorWnd.right() + sa->initiatorWnd.size() + IKE2_MID_SYNC_MARGIN;
        receive = sa->responderWnd.right() + sa->responderWnd.size() + IKE2_MID_SYNC_MARGIN;
        s->saveSnd = send;
        s->saveRcv = receive;
        sa->initiatorWnd.setLeftMargin(send);
        sa->responderWnd.setLeftMargin(receive);
        updateCounters(sa);
    }
    uint8_t* d = ike2rows::appendNotify(out, IKE2_N_MESSAGE_ID_SYNC, kMidSyncData);
    ikePut32(d, s->syncNonce);
    ikePut32(d + 4, send);
    ikePut32(d + 8, receive);
    return true;
}

void procNtf2_MID_SYNC(IkeExchange* x, IkeInMessage* msg, IkePayload pld) {
    auto* s = dynamic_cast<Ike2MidSyncState*>(x);
    Ike2Sa* sa = sa2Of(x);
    if (x->isResponder()) {
        if (s == nullptr || sa == nullptr ||
            (sa->responderWnd.zeroExchange() != x && sa->initiatorWnd.zeroExchange() != x)) {
            msg->setError(kBadExchange, 16);
            return;
        }
    }
    if (!checkIke2Ntf(msg, pld)) return;
    if (pld.length() != IKE2_MID_SYNC_NOTIFY_SIZE) {
        msg->setError(kBadLength, 16);
        return;
    }
    if (s == nullptr || sa == nullptr) {
        msg->setError(kBadExchange, 16);
        return;
    }
    if (x->stub != nullptr) x->stub->goal = IKE2_GOAL_MID_SYNC;
    const uint8_t* d = Ike2Notify(pld).data();
    if (x->isResponder())
        takeRequest(x, *s, sa, msg, d);
    else
        takeAnswer(x, *s, sa, msg, d);
}

void procNtf2_SN_SYNC(IkeExchange* x, IkeInMessage* msg, IkePayload pld) {
    // The counter delta itself is of no use to this side.
    if (pld.length() != kSnSyncSize && pld.length() != kSnSyncLongSize) {
        msg->setError(kBadLength, 16);
        return;
    }
    if (x->stub != nullptr) x->stub->goal = IKE2_GOAL_MID_SYNC;
}

void ike2SetMidSyncUnit() {
    Ike2UnitOps& units = ike2UnitTable();
    units.isHaSyncMessage = isHaSyncMessage;
    units.formNtf2_MID_SYNC = formNtf2_MID_SYNC;
    units.procNtf2_MID_SYNC = procNtf2_MID_SYNC;
    units.procNtf2_SN_SYNC = procNtf2_SN_SYNC;
}
