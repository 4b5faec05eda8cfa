// The IKE SA's run slot and its two queues: events waiting to run and
// requests parked until the SA is ready for them.
#include <algorithm>
#include <vector>

#include "ike/ike_requests.h"
#include "ike/ike_sa.h"
#include "ike/ike_sa_list.h"
#include "ike/ike_host.h"

namespace {
constexpr size_t kMaxQueued = 1024;  // non-critical events per SA
}  // namespace

bool IkeSa::scheduleEventNL(IkeEvent* e, int position) {
    if (position >= 0 && currentEvent == nullptr) {
        currentEvent = e;
        return true;
    }
    if (e->comparable())
        for (IkeEvent* queued : eventQueue)
            if (e->equal(queued, this)) return false;
    IkeEvent* copy = e->clone();
    if (copy == nullptr) {
        markerBits |= e->reqType();
        return false;
    }
    if (eventQueue.size() >= kMaxQueued && !e->critical()) {
        copy->killEvent();
        return false;
    }
    if (position > 0)
        eventQueue.push_front(copy);
    else
        eventQueue.push_back(copy);
    return false;
}

bool IkeSa::scheduleEvent(IkeEvent* e, bool front) {
    {
        Lock lock(*this);
        if (ikeSaAlive(state)) return scheduleEventNL(e, front ? 1 : 0);
    }
    e->cancel(this);
    return false;
}

void IkeSa::processEventNR(IkeEvent* e, bool front) {
    if (e != nullptr) {
        bool run = false, dead = false;
        {
            Lock lock(*this);
            if (!ikeSaAlive(state))
                dead = true;
            else
                run = scheduleEventNL(e, front ? 1 : 0);
        }
        if (dead) e->cancel(this);
        if (!run) return;
    }
    runLoop();
}

// No runner can take the slot while the lock is held, and every runner left
// the SA under this lock, so a reader needs neither the slot nor the loop:
// after a reader the loop would run nothing (an idle SA has no marker left,
// and what a waiting SA holds queued waits for its state, not for a runner).
IkeSa::IdleRead IkeSa::readIfIdle(IkeEvent* e) {
    Lock lock(*this);
    if (!ikeSaAlive(state)) return IdleRead::DEAD;
    if (currentEvent != nullptr) return IdleRead::BUSY;
    e->process(this);
    return IdleRead::RAN;
}

void IkeSa::runLoop() {
    IkeEvent* release = &dummy;
    bool tellCluster = false;
    for (;;) {
        IkeEvent* running;
        {
            Lock lock(*this);
            running = currentEvent;
        }
        // Asked before the run: a caller's event may end in it (a creation
        // request whose first exchange fails at once leaves its list, which
        // frees it), so nothing of it is read afterwards.
        const bool ours = running->isClone();
        running->process(this);

        IkeEvent* next = nullptr;
        {
            Lock lock(*this);
            // A caller's stack event, or one an exchange kept, is not ours to release.
            release = ours && currentEvent->isClone() ? currentEvent : &dummy;
            stats.oldReceived += oldMessagesPending;
            oldMessagesPending = 0;
            if (!ikeSaAlive(state)) {
                currentEvent = nullptr;
                tellCluster = (constFlags & IKE_SA_HA_ACTIVE) && ikeRule != IKE_RULE_ID_PMP &&
                              ikeSaReached(state, IKE_STATE_ESTABLISHED);
                break;
            }
            if (eventQueue.empty() && markerBits == 0) {
                currentEvent = nullptr;
                break;
            }
            // The full export carries the counters.
            if (markerBits & IKE_MARK_EXPORT) markerBits &= ~IKE_MARK_UPDATE_COUNTERS;
            const unsigned low = markerBits & 0x1FF;
            if (low != 0) {
                const unsigned bit = low & (0u - low);
                markerBits &= ~bit;
                next = ikeMarker(bit);
            } else if (state == IKE_STATE_WAITING) {
                // A waiting SA runs its markers only.
                currentEvent = nullptr;
                break;
            } else if (!eventQueue.empty()) {
                next = eventQueue.front();
                eventQueue.pop_front();
            } else {
                markerBits &= ~IKE_MARK_ACCESS_INFO;
                next = &reqAccessSaInfo;
            }
            currentEvent = next;
        }
        release->delEvent();
    }
    release->delEvent();
    if (tellCluster && ikeSaList.haMode() == IKE_HA_ACTIVE) ikeHost().haDeleteIkeSa(mySpi);
}

void IkeSa::keepEvent(IkeEvent* e) {
    Lock lock(*this);
    if (e == currentEvent) currentEvent = &dummy;
}

void IkeSa::removeEvent(const void* target) {
    IkeEvent* found = nullptr;
    {
        Lock lock(*this);
        for (auto it = eventQueue.begin(); it != eventQueue.end(); ++it)
            if ((*it)->cmpTarget(target)) {
                found = *it;
                eventQueue.erase(it);
                break;
            }
    }
    if (found != nullptr) found->delEvent();
}

void IkeSa::editEvent(const void* oldTarget, const void* newTarget) {
    Lock lock(*this);
    for (IkeEvent* e : eventQueue)
        if (e->cmpTarget(oldTarget)) {
            e->setTarget(newTarget);
            return;
        }
}

void IkeSa::scheduleRequest(IkeRequest* r, bool front) {
    Lock lock(*this);
    if (r == currentEvent) currentEvent = &dummy;
    IkeRequest* held = r->hold();
    if (front)
        requestQueue.push_front(held);
    else
        requestQueue.push_back(held);
}

void IkeSa::processRequests(unsigned kind) {
    const bool paused = ikeSaList.paused();
    bool claimed = false;
    {
        Lock lock(*this);
        if (!ikeSaAlive(state)) return;
        for (auto it = requestQueue.begin(); it != requestQueue.end();) {
            IkeRequest* r = *it;
            bool start;
            if (r->setExchangeType(this))
                start = (kind == 0 || kind == r->reqType()) && mayInitExchange(r, paused);
            else
                start = kind == 0;
            if (!start) {
                ++it;
                continue;
            }
            r->reqFlags &= (uint8_t)~IKE_REQ_HELD;
            it = requestQueue.erase(it);
            if (scheduleEventNL(r, 0)) claimed = true;
        }
    }
    // Called with the slot free, this thread now holds it: what it queued must run.
    if (claimed) runLoop();
}

void IkeSa::transferRequests(IkeSa* heir) {
    if (heir == nullptr || heir == this) return;
    std::vector<IkeRequest*> satisfied;
    {
        Lock lock(*this);
        std::vector<IkeRequest*> moving;
        for (IkeRequest* r : requestQueue) {
            // Our own parked rekey of this SA: the heir already replaces it.
            // Moved, it would rekey the heir under this SA's name, and its
            // completion, finding this SA gone, would never take the new SA
            // into service nor delete the heir.
            if (r->reqType() == IKE_REQ_REKEY_IKE_SA && static_cast<IkeRequestRekeyIkeSa*>(r)->oldRef == mySpi)
                satisfied.push_back(r);
            else
                moving.push_back(r);
        }
        requestQueue.clear();
        for (auto it = eventQueue.begin(); it != eventQueue.end();) {
            if ((*it)->reqType() > IKE_REQ_REKEY_IKE_SA) {
                moving.push_back(static_cast<IkeRequest*>(*it));
                it = eventQueue.erase(it);
            } else {
                ++it;
            }
        }
        for (IkeRequest* r : moving) heir->scheduleRequest(r, false);
    }
    for (IkeRequest* r : satisfied) r->finish(nullptr);
}

void IkeSa::childReplaced(unsigned protocol, uint32_t inSpi) {
    std::vector<std::pair<unsigned, uint32_t>> marks;
    {
        Lock lock(*this);
        marks = replacedChildren;
    }
    // Asked without the SA's lock, which is never held over the SA database's.
    std::vector<std::pair<unsigned, uint32_t>> gone;
    for (const auto& m : marks)
        if (ikeHost().sadbInSaStatus((IkeProtocolNumber)m.first, m.second) == 0) gone.push_back(m);
    Lock lock(*this);
    for (const auto& m : gone) {
        auto it = std::find(replacedChildren.begin(), replacedChildren.end(), m);
        if (it != replacedChildren.end()) replacedChildren.erase(it);
    }
    if (!isChildReplaced(protocol, inSpi)) replacedChildren.emplace_back(protocol, inSpi);
}

bool IkeSa::isChildReplaced(unsigned protocol, uint32_t inSpi) const {
    Lock lock(*this);
    return std::find(replacedChildren.begin(), replacedChildren.end(), std::make_pair(protocol, inSpi)) !=
           replacedChildren.end();
}

void IkeSa::failCreateIPsecSaRequests() {
    std::vector<IkeRequest*> failed;
    {
        Lock lock(*this);
        for (auto it = requestQueue.begin(); it != requestQueue.end();) {
            const unsigned t = (*it)->reqType();
            if (t == IKE_REQ_CREATE_IPSEC_SA || t == IKE_REQ_REKEY_IPSEC_SA) {
                failed.push_back(*it);
                it = requestQueue.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (IkeRequest* r : failed) r->finish(nullptr);
}

namespace {
bool concerns(const IkeEvent* e, unsigned type, unsigned protocol, unsigned spi, bool reason12Only) {
    if (protocol > IKE_PROTO_IPCOMP) return false;
    if (type == IKE_REQ_REKEY_IPSEC_SA) return static_cast<const IkeRequestRekeyIPsecSa*>(e)->oldSpi[protocol] == spi;
    if (type == IKE_REQ_DELETE_IPSEC_SA) {
        const auto* d = static_cast<const IkeRequestDeleteIPsecSa*>(e);
        return d->contains(protocol, spi) && (!reason12Only || d->reason == IKE_DELSA_REKEYED);
    }
    return false;
}
}  // namespace

bool IkeSa::waitingRequest(unsigned kindBits, unsigned protocol, unsigned spi, bool reason12Only) {
    Lock lock(*this);
    for (const IkeRequest* r : requestQueue)
        if ((r->reqBit() & kindBits) && concerns(r, r->reqType(), protocol, spi, reason12Only)) return true;
    for (const IkeEvent* e : eventQueue) {
        const unsigned t = e->reqType();
        const bool kindWanted =
            (t == IKE_REQ_REKEY_IPSEC_SA && (kindBits & 0x200)) || (t == IKE_REQ_DELETE_IPSEC_SA && (kindBits & 0x400));
        if (kindWanted && concerns(e, t, protocol, spi, reason12Only)) return true;
    }
    return false;
}
