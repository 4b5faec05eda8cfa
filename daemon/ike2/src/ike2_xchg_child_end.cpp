// How a CREATE_CHILD_SA exchange ends: the old IKE SA handed to its
// successor, a rekey collision with the peer's own exchange settled, a
// refused or unanswered request deferred or queued again.
#include <string.h>

#include "ike/ike_log.h"
#include "ike/ike_requests.h"
#include "ike/ike_sa_list.h"
#include "ike2/ike2_sa.h"
#include "ike2/ike2_xchg_child.h"
#include "journal/log_ids.h"
#include "ike2_row_support.h"

namespace {

using ike2rows::kChildProtocols;

typedef basekit::ObjectLevelLockable::Lock Lock;

constexpr uint32_t kDeleteTooMeshed = ikeReason(IKE_DEL_TOO_MESHED);
constexpr unsigned kOldSaSeconds = 5;

}  // namespace

namespace {

// Byte strings compared over the shorter length, a prefix below the longer.
int compareNonce(const uint8_t* a, size_t an, const uint8_t* b, size_t bn) {
    const int c = memcmp(a, b, an < bn ? an : bn);
    if (c != 0) return c;
    return an < bn ? -1 : an > bn ? 1 : 0;
}
struct Nonce {
    const uint8_t* bytes;
    size_t length;
};
// The lower of an exchange's two nonces (Nr when they are equal).
Nonce lowestNonce(const uint8_t* all, size_t total, size_t niLength) {
    const Nonce ni{all, niLength}, nr{all + niLength, total - niLength};
    return compareNonce(ni.bytes, ni.length, nr.bytes, nr.length) < 0 ? ni : nr;
}

void logResolved(Ike2ExchangeCHILD* e, const char* how) {
    if (e->sa()->logLevel() >= 1)
        ikeLogger->logEvent(e->logIdent(), IKE_ARG_STR, LOG_MSG_IKE_PREVIOUSLY_DETECTED_COLLISION_RESOLVED, how);
}

// The management-protocol session of the old SA goes with its successor.
void takeSession(IkeSa* old, IkeSa* to) {
    void* session;
    {
        Lock lock(*old);
        session = old->pmpSession;
        old->pmpSession = nullptr;
    }
    if (session == nullptr) return;
    bool taken;
    {
        Lock lock(*to);
        taken = to->pmpSession == nullptr;
        if (taken) to->pmpSession = session;
    }
    if (!taken) {
        Lock lock(*old);
        old->pmpSession = session;
    }
}

void setSuccessor(IkeSa* old, IkeSa* heir) {
    Lock lock(*old);
    old->successor = heir->mySpi;
}

// The redundant new IKE SA of a collision: keyed, never taken into
// service, gone in 5 seconds when the Deletes over it do not end it first.
void markRedundant(IkeSa* sa) {
    sa->status(IKE_STATE_KEYED_ACKED);
    (void)sa->setAcked();  // already KEYED_ACKED from the line above: nothing changes
    sa->delTimer();
    sa->addTimer(kOldSaSeconds);
}

// The Delete of our redundant IKE SA goes out over it, although the SA
// never came into service (a plain deletion ends such an SA silently, and
// the peer would keep its copy).
class DeleteRedundantSa : public IkeRequestDeleteIkeSa {
public:
    DeleteRedundantSa() : IkeRequestDeleteIkeSa(ikeReason(IKE_DEL_ERRONEOUS)) {}
    IkeEvent* clone() override {
        if (isClone()) return this;
        auto* copy = new DeleteRedundantSa;
        copy->reqFlags = (uint8_t)(IKE_REQ_COPY | (reqFlags & IKE_REQ_FORCED));
        copy->exchangeType = exchangeType;
        copy->word = word;
        return copy;
    }
    void process(IkeSa* sa) override { IkeRequest::process(sa); }
};

// The old SA stays for the peer's Delete, 5 seconds at most.
void expireSoon(IkeSa* old) {
    old->status(IKE_STATE_WAITING);
    old->delTimer();
    old->addTimer(kOldSaSeconds);
}

}  // namespace

bool Ike2ExchangeCHILD::partnerRedundant() const {
    const Nonce mine = lowestNonce(nonces.initiator(), nonces.total(), nonces.initiatorLength());
    const Nonce theirs = lowestNonce(partnerNonces.data(), partnerNonces.size(), partnerNiLength);
    return compareNonce(theirs.bytes, theirs.length, mine.bytes, mine.length) <= 0;
}

// This exchange ended first, successfully, while its partner still runs:
// the partner gets what it needs to settle the collision.
void Ike2ExchangeCHILD::handOver() {
    Ike2ExchangeCHILD* p = partner;
    p->partner = nullptr;
    partner = nullptr;
    p->partnerEnded = true;
    p->partnerNonces.assign(nonces.initiator(), nonces.initiator() + nonces.total());
    p->partnerNiLength = nonces.initiatorLength();
    p->partnerHeir = heir;
    heir = nullptr;
    for (IkeProtocolNumber q : kChildProtocols) p->partnerChild[q] = entries.slots[q].spi[1];
    if (!isResponder() && p->request == nullptr) {
        p->request = request;
        request = nullptr;
    }
}

// Both rekeys of the same IKE SA succeeded: the one with the lowest nonce
// made the redundant SA, which its initiator deletes.
void Ike2ExchangeCHILD::resolveIkeCollision() {
    Ike2Sa* old = sa2();
    Ike2Sa* ours = isResponder() ? partnerHeir : heir;    // made by our request
    Ike2Sa* theirs = isResponder() ? heir : partnerHeir;  // made by the peer's
    if (ours == nullptr || theirs == nullptr) return;
    const bool oursRedundant = partnerRedundant() == isResponder();
    Ike2Sa* keep = oursRedundant ? theirs : ours;
    setSuccessor(old, keep);
    takeSession(old, keep);
    auto* r = request != nullptr && request->reqType() == IKE_REQ_REKEY_IKE_SA
                  ? static_cast<IkeRequestRekeyIkeSa*>(request)
                  : nullptr;
    if (oursRedundant) {
        logResolved(this, "peer won, erroneous IKE SA will be deleted");
        expireSoon(old);
        markRedundant(ours);
        if (r != nullptr) {
            // Its completion hands the old SA's work to the peer's SA.
            r->reason = ikeReason(IKE_DEL_ERRONEOUS);
            r->oldRef = ours->mySpi;
            r->newRef = theirs->mySpi;
            r->deleteOld = 0;
        } else {
            theirs->status(IKE_STATE_ESTABLISHED);
        }
        // The peer keeps its copy of ours until told.
        DeleteRedundantSa del;
        ours->processEventNR(&del, false);
    } else {
        logResolved(this, "peer lost and should delete erroneous IKE SA");
        old->status(IKE_STATE_WAITING);
        markRedundant(theirs);
        if (r != nullptr)
            r->newRef = ours->mySpi;
        else
            ours->status(IKE_STATE_ESTABLISHED);
    }
}

// Both rekeys of the same child SA succeeded: the pair of the exchange with
// the lowest nonce is redundant; ours we delete in place of the old pair
// (the peer deletes that one), the peer's the peer deletes.
void Ike2ExchangeCHILD::resolveChildCollision() {
    const bool oursRedundant = partnerRedundant() == isResponder();
    if (!oursRedundant) {
        logResolved(this, "peer lost and should delete erroneous IPsec SA(s)");
        return;
    }
    logResolved(this, "peer won, erroneous IPsec SA(s) will be deleted");
    if (request == nullptr || request->reqType() != IKE_REQ_REKEY_IPSEC_SA) return;
    auto* r = static_cast<IkeRequestRekeyIPsecSa*>(request);
    for (IkeProtocolNumber q : kChildProtocols)
        r->oldSpi[q] = isResponder() ? partnerChild[q] : entries.slots[q].spi[1];
    r->oldSpi[IKE_PROTO_IPCOMP] = 0;
    r->reason = IKE_DELSA_REKEYED;
}

// This exchange failed after its partner succeeded: the partner's new SA
// replaces the old one as if this exchange had not run.
void Ike2ExchangeCHILD::takePartnersSa() {
    Ike2Sa* old = sa2();
    if (goal == IKE2_GOAL_REKEY_CHILD) {
        if (request != nullptr && (partnerChild[0] | partnerChild[1]) != 0) request->reqFlags |= IKE_REQ_FORCED;
        return;
    }
    if (partnerHeir == nullptr) return;
    setSuccessor(old, partnerHeir);
    takeSession(old, partnerHeir);
    if (request != nullptr && request->reqType() == IKE_REQ_REKEY_IKE_SA) {
        auto* r = static_cast<IkeRequestRekeyIkeSa*>(request);
        r->reqFlags |= IKE_REQ_FORCED;
        r->newRef = partnerHeir->mySpi;
        old->status(IKE_STATE_WAITING);
    } else {
        expireSoon(old);
        partnerHeir->status(IKE_STATE_ESTABLISHED);
    }
}

// The peer answered TEMPORARY_FAILURE: the request goes again once the
// SA's defer timer fires; when deferring has lasted too long the IKE SA goes.
void Ike2ExchangeCHILD::deferRequest() {
    Ike2Sa* s = sa2();
    if (!s->setDeferTimer(goal == IKE2_GOAL_REKEY_IKE)) {
        s->destroy(kDeleteTooMeshed);
        return;
    }
    requeueRequest();
}

// The request is taken from this exchange and goes first in a new one; an
// IKE SA rekey leaves the SA waiting to be rekeyed.
void Ike2ExchangeCHILD::requeueRequest() {
    if (request == nullptr) return;
    Ike2Sa* s = sa2();
    IkeRequest* r = request;
    request = nullptr;
    s->scheduleRequest(r, true);
    if (goal == IKE2_GOAL_REKEY_IKE) s->status(IKE_STATE_REKEYING);
}

// An IKE SA rekey that ended failed gives the SA back the phase it had: E
// while a rekey request of its own still waits (its request parked again,
// or the responder's own not started yet), otherwise F, where its child SA
// requests and a later rekey run again.
void Ike2ExchangeCHILD::restorePhase() {
    Ike2Sa* s = sa2();
    if (s == nullptr) return;
    const IkeSaState phase = isResponder()        ? (IkeSaState)phaseBefore
                             : request == nullptr ? IKE_STATE_REKEYING
                                                  : IKE_STATE_LIVE;
    Lock lock(*s);
    if (ikeSaPhase(s->state) == IKE_STATE_REKEY_RUNNING) s->state = ikeSaInPhase(s->state, phase);
}

Ike2ExchangeCHILD::~Ike2ExchangeCHILD() {
    completed();
    Ike2Sa* old = sa2();
    const bool ok = succeeded() && !(flags & IKE_XF_NOTIFY_SENT);
    const bool ike = goal == IKE2_GOAL_REKEY_IKE;
    const bool partnerRuns = partner != nullptr;  // the SA's rekey goes on in it
    if (ok && old != nullptr) old->delDeferTimer();
    if (partner != nullptr) {
        // The partner still runs: it settles the collision, or goes on alone.
        if (ok) {
            handOver();
        } else {
            partner->partner = nullptr;
            partner = nullptr;
        }
    } else if (partnerEnded && ok) {
        if (ike)
            resolveIkeCollision();
        else
            resolveChildCollision();
    } else if (partnerEnded) {
        takePartnersSa();
    } else if (ike && heir != nullptr && ok) {
        setSuccessor(old, heir);
        takeSession(old, heir);
        old->status(IKE_STATE_WAITING);
        if (isResponder()) {
            // The peer deletes the old SA; it goes by itself soon after.
            expireSoon(old);
            heir->status(IKE_STATE_ESTABLISHED);
        }
    } else if (!ok && !isResponder() && ike && result == IKE2_STATUS_MID_SYNC) {
        // The message IDs were synchronised under this exchange: its request
        // was never answered, so it goes again under the new IDs.
        requeueRequest();
    } else if (!ok && !isResponder() && tempFailure) {
        deferRequest();
    }
    if (heir != nullptr) {
        if (!ok) heir->destroy(ikeReason(IKE_DEL_INTERNAL));
        ikeSaList.releaseSa(heir);
        heir = nullptr;
    }
    if (partnerHeir != nullptr) {
        ikeSaList.releaseSa(partnerHeir);
        partnerHeir = nullptr;
    }
    if (ike && !ok && !partnerRuns) restorePhase();
}
