/*
 * Turns calls from outside the engine into events on IKE SAs. A typical call finds the SA by
 * reference or by peer, builds a request on the stack, posts it with processEventNR and gives the
 * reference back with releaseSa. Calls that need an IKE SA where none is found go to
 * createIkeSaReqList, which looks for or sets up one for the goal. Several calls first ask
 * ikeSaList whether initiating is allowed at present. A true result mostly means that the request
 * was handed over, not that the peer has agreed.
 */
#include "ike/ike_ops.h"

#include <string.h>

#include "ike/ike_create.h"
#include "ike/ike_host.h"
#include "ike/ike_log.h"
#include "ike/ike_print.h"
#include "ike/ike_rcvd.h"
#include "ike/ike_requests.h"
#include "ike/ike_sa.h"
#include "ike/ike_sa_list.h"
#include "ike/ike_version.h"
#include "journal/log_ids.h"
#include "settingstore/server.h"

void IkeProcessInMessage(const IkeIpPort& local, const IkeIpPort& remote, const uint8_t* data, uint32_t length) {
    // A NAT keepalive carries nothing for IKE.
    if (length == 1 && data[0] == 0xFF) return;
    // The peer's address goes first here, the reverse of this function's own parameter order.
    IkeRcvdMessage m(remote, local, data, length);
    // A missing logger counts as level 0, so the branches below that test the level can use
    // ikeLogger without a null check.
    const int level = ikeLogger != nullptr ? ikeLogger->level : 0;
    // The check comes before the SA lookup, so a malformed message is at most logged and changes
    // no SA.
    if (!m.checkReceived()) {
        if (level > 1) {
            IkeLogBuffer why(3);
            m.describeError(why);
            ikeLogger->logEvent(IkeLogger::lid, IKE_ARG_STR | IKE_ARG_STR << 4 | IKE_ARG_STR << 8,
                                LOG_MSG_IKE_RCVD_INVALID_MESSAGE_REASON, m.addressText, "", why.c_str());
        }
        return;
    }
    IkeSa* sa = m.getSa();
    if (sa == nullptr) {
        if (level > 1)
            ikeLogger->logEvent(IkeLogger::lid, IKE_ARG_STR, LOG_MSG_IKE_RCVD_MESSAGE_OUTSIDE_ANY, m.addressText);
        return;
    }
    // The reference taken by getSa keeps the SA in place while it handles the message, which lives
    // on this stack frame.
    sa->processEventNR(&m, false);
    ikeSaList.releaseSa(sa);
}

namespace {

// The SA of a ref with a reference taken, null for ref 0 or none.
IkeSa* saOf(uint64_t ref) { return ref != 0 ? ikeSaList.getSa(ref) : nullptr; }

// Expired SAs (forced by their lifetime or traffic limit) are deleted through
// the peer only by a version that does so (IKEv2); an IKEv1 peer lets its own
// copy expire, and the SA database kills ours itself when refused. The reason
// is the SA database's plain code, not a reason word.
bool mayDeleteFor(const IkeSa* sa, uint32_t reason) {
    // A forced or expired reason passes only for an SA with IKE_SA_V2_A set, while other reasons
    // pass for every SA.
    return (reason != IKE_DELSA_FORCED && reason != IKE_DELSA_EXPIRED) || (sa->constFlags & IKE_SA_V2_A);
}

}  // namespace

bool IkeDeleteSa(uint64_t ref, IkeProtocolNumber protocol, uint32_t spi, uint32_t reason) {
    // An SPI of 0 names no SA, and the IKE SA itself has its own call, IkeDeleteIkeSa.
    if (spi == 0 || protocol == IKE_PROTO_IKE || protocol > IKE_PROTO_IPCOMP) return false;
    if (!ikeSaList.initiatePublic()) return false;
    IkeSa* sa = saOf(ref);
    if (sa == nullptr) return false;
    const bool ok = sa->getState() >= IKE_STATE_WITH_IPSEC && mayDeleteFor(sa, reason);
    if (ok) {
        IkeRequestDeleteIPsecSa r(reason);
        r.addSpi(protocol, spi);
        sa->processEventNR(&r, false);
    }
    ikeSaList.releaseSa(sa);
    return ok;
}

// Neither initiatePublic nor the SA's state is asked here, unlike in IkeDeleteSa: an SA that is
// found gets the request.
bool IkeDeleteIkeSa(uint64_t ref) {
    IkeSa* sa = saOf(ref);
    if (sa == nullptr) return false;
    IkeRequestDeleteIkeSa r(ikeReason(IKE_DEL_SYSTEM));
    sa->processEventNR(&r, false);
    ikeSaList.releaseSa(sa);
    return true;
}

bool IkeRekeyIkeSa(uint64_t ref) {
    IkeSa* sa = saOf(ref);
    if (sa == nullptr) return false;
    bool ok;
    {
        // The state is tested and moved to rekeying under one lock, so no other thread can change
        // it in between. The lock ends before the event is posted. An IKEv1 SA, or one not yet
        // live, keeps its state and the call returns false.
        basekit::ObjectLevelLockable::Lock lock(*sa);
        ok = sa->majorVersion() == 2 && sa->state >= IKE_STATE_LIVE;
        if (ok) sa->state = ikeSaInPhase(sa->state, IKE_STATE_REKEYING);
    }
    if (ok) {
        IkeRequestRekeyIkeSa r(sa, ikeReason(IKE_DEL_SYSTEM), true, 0);
        sa->processEventNR(&r, false);
    }
    ikeSaList.releaseSa(sa);
    return ok;
}

// True says that the SA was established and got the request. It does not say that the peer has
// answered.
bool IkeCheckLiveness(uint64_t ref) {
    if (!ikeSaList.initiatePublic()) return false;
    IkeSa* sa = saOf(ref);
    if (sa == nullptr) return false;
    const bool established = sa->getState() >= IKE_STATE_ESTABLISHED;
    if (established) {
        IkeRequestCheckLiveness r(0);
        sa->processEventNR(&r, false);
    }
    ikeSaList.releaseSa(sa);
    return established;
}

namespace {

// The lookup of a new IKE SA for an IPsec goal: any version, no rule yet.
// Posts the event on the SA and gives the reference back; false for none.
bool postOn(IkeSa* sa, IkeEvent* event) {
    // Taking null lets callers pass a lookup's result straight in. The caller must not touch the
    // SA afterwards, as its reference is gone.
    if (sa == nullptr) return false;
    sa->processEventNR(event, false);
    ikeSaList.releaseSa(sa);
    return true;
}

// Returns true in every case, since a failure is reported by the request itself and a second
// report by the caller would double it.
bool createOnNewIkeSa(IkeRequestCreateSa* request, IkeSaGoal goal) {
    IkeRequestGetIkeSa get(goal);
    (void)createIkeSaReqList.processRequest(request, &get);  // a request nothing can serve has failed already
    return true;
}

}  // namespace

bool IkeCreateSa(const IkeSimpleTrSel& selector, const FILTER_ID& filter, const IPSEC_RULE_ID& rule) {
    if (!ikeSaList.initiatePublic()) return false;
    IkeRequestCreateIPsecSa r;
    r.ipsecRule = rule;
    r.filter = filter;
    r.trsel.first[0] = selector.side[0];
    r.trsel.first[1] = selector.side[1];
    // A failure reaches the SA database through the request itself.
    return createOnNewIkeSa(&r, IKE_GOAL_IPSEC);
}

bool IkeRekeySa(uint64_t ref, const IkeTrSel& selector, const FILTER_ID& filter, const IPSEC_RULE_ID& rule,
                uint32_t ahSpi, uint32_t espSpi, uint32_t ipcompSpi, uint32_t reason) {
    // With all three SPIs zero there is no old SA to replace.
    if (!ikeSaList.initiatePublic() || (ahSpi == 0 && espSpi == 0 && ipcompSpi == 0)) return false;
    IkeRequestRekeyIPsecSa r;
    r.ipsecRule = rule;
    r.reason = reason;
    // The places are fixed as AH, ESP and IPCOMP, and a zero marks a protocol that the old bundle
    // did not use.
    r.oldSpi[0] = ahSpi;
    r.oldSpi[1] = espSpi;
    r.oldSpi[2] = ipcompSpi;
    r.filter = filter;
    r.trsel = selector;
    // When there is no SA the request has not been posted, so the same object can still be used
    // for a new IKE SA below.
    if (postOn(r.getSa(ref), &r)) return true;
    // An identity reference (bit 0 of the first byte; SA refs have it clear):
    // the IKE SA is gone, a new one serves the rekey.
    uint8_t first;
    // This takes the first byte in memory, not the low byte of the number, so the test gives the
    // same answer for the same bytes on either byte order. A first byte of 0x01 leads to a new IKE
    // SA, and 0x00 ends in false.
    memcpy(&first, &ref, 1);
    if (!(first & 1)) return false;
    return createOnNewIkeSa(&r, IKE_GOAL_IPSEC);
}

bool IkeDeleteSaBundle(uint64_t ref, uint32_t ahSpi, uint32_t espSpi, uint32_t ipcompSpi, uint32_t reason) {
    if (!ikeSaList.initiatePublic()) return false;
    IkeSa* sa = saOf(ref);
    if (sa == nullptr) return false;
    const uint8_t state = sa->getState();
    // The state must have reached the IPsec stage and the SA must still be alive, so one that is
    // already being torn down gets no further delete.
    const bool ok = ikeSaReached(state, IKE_STATE_WITH_IPSEC) && ikeSaAlive(state) && mayDeleteFor(sa, reason);
    if (ok) {
        IkeRequestDeleteIPsecSa r(reason);
        if (ahSpi != 0) r.addSpi(IKE_PROTO_AH, ahSpi);
        if (espSpi != 0) r.addSpi(IKE_PROTO_ESP, espSpi);
        if (ipcompSpi != 0) r.addSpi(IKE_PROTO_IPCOMP, ipcompSpi);
        // With all three SPIs zero nothing is posted, yet the result stays true.
        if (r.count(0) + r.count(1) + r.count(2) != 0) sa->processEventNR(&r, false);
    }
    ikeSaList.releaseSa(sa);
    return ok;
}

bool IkeNotifyPeer(unsigned type, const IkePartner& partner, const IkeIpPort& local, IkeProtocolNumber protocol,
                   uint32_t spi, const uint8_t* data, uint16_t length) {
    if (!ikeSaList.initiatePublic()) return false;
    IkeSa* sa = nullptr;
    IkeRequestNotifyPeer r(0, spi, protocol);
    // Type 1 reports an unknown SPI and accepts an SA of any version, while type 2 needs an IKEv2
    // SA. Any other type leaves sa null and ends in false.
    if (type == 1) {
        sa = ikeSaList.getSa(partner, false, IKE_VERSION_ANY, IKE_GOAL_IPSEC, IKE_RULE_ID_INVALID);
        if (sa == nullptr) {
            if (LPARAMS::server.IKE.IKE2_STATUS.getValue() == 0) return false;  // IKEv2 disabled
            const IkeVersionOps* v2 = ikeVersionOps(2);
            // Without an SA the notice is left to the IKEv2 code, which gets just the addresses,
            // the protocol and the SPI. The result is true even if that hook is not set.
            if (v2 != nullptr && v2->notifyPeerInvalidSpi != nullptr)
                v2->notifyPeerInvalidSpi(partner.address, local, protocol, spi);
            return true;
        }
        r.type = 11;
    } else if (type == 2) {
        sa = ikeSaList.getSa(partner, false, IKE_VERSION_2, IKE_GOAL_IPSEC, IKE_RULE_ID_INVALID);
        r.type = 39;
        // With null data the notice carries as many zero bytes as length asks for, so a length of
        // 4 gives four zeros. The temporary vector lives until assign has returned.
        if (data != nullptr)
            r.data.assign(data, length);
        else
            r.data.assign(std::vector<uint8_t>(length, 0).data(), length);
    }
    if (sa == nullptr) return false;
    const bool established = sa->reached(IKE_STATE_ESTABLISHED);
    if (established) sa->processEventNR(&r, false);
    ikeSaList.releaseSa(sa);
    return established;
}

bool IkeInitiatePmpSession(uint64_t ref, IkeSaGoal goal, void* session, const IPSEC_RULE_ID& rule) {
    // This is gated by initiatePrivate where the other calls ask initiatePublic, so the two can be
    // allowed separately.
    if (!ikeSaList.initiatePrivate()) return false;
    IkeRequestInitiatePmpSession r;
    r.ipsecRule = rule;
    r.session = session;
    // The SA of the reference is preferred, and the caller's goal matters only when a new lookup
    // is needed.
    if (postOn(r.getSa(ref), &r)) return true;
    return createOnNewIkeSa(&r, goal);
}

bool IkePeerCredentialRevoked(const IkeId& peer, uint32_t reason) {
    const unsigned deleted = ikeSaList.killById(nullptr, peer.idref(), ikeReason(IKE_DEL_CREDENTIAL_REVOKED), nullptr);
    // The log entry is written only if at least one SA was deleted, but the call returns true
    // either way.
    if (deleted != 0 && ikeLogger != nullptr && ikeLogger->level > 0) {
        const char* why = reason == 1 ? "Fresh CRL" : reason == 2 ? "Forced" : "Unknown";
        IkeLogBuffer who(3);
        peer.print(who);
        ikeLogger->logEvent(IkeLogger::lid, IKE_ARG_U32 | IKE_ARG_STR << 4 | IKE_ARG_STR << 8,
                            LOG_MSG_IKE_IKE_SA_S_WERE, (uint32_t)deleted, who.c_str(), why);
    }
    return true;
}

bool IkeRedirectPeer(uint64_t, const IkeId&) { return false; }

void IkeUpdateRemoteIpPort(uint64_t ref, const IkeIpPort& address) {
    IkeRequestUpdateRemoteIpPort r(address);
    // The result is dropped on purpose of the void interface: for a reference with no SA the
    // update simply has no effect.
    postOn(saOf(ref), &r);
}

void IkeUpdateIkeRule(uint64_t ref, const IKE_RULE_ID& rule) {
    IkeRequestUpdateIkeRule r(rule);
    postOn(saOf(ref), &r);
}
