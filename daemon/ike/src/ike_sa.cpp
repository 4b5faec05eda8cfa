// The IKE SA: construction, state changes, identities, lifetimes, ports,
// timers, exchange driving and the end of its life.
#include "ike/ike_sa.h"

#include <stdio.h>
#include <string.h>

#include "hexcodec.h"
#include "ike/ike_clock.h"
#include "ike/ike_exchange.h"
#include "ike/ike_host.h"
#include "ike/ike_in_message.h"
#include "ike/ike_natka.h"
#include "ike/ike_proposal.h"
#include "ike/ike_requests.h"
#include "ike/ike_sa_list.h"
#include "ike/ike_timer.h"
#include "settingstore/server.h"

// Carries one IKE SA through its life: creation, a state byte that combines negotiation progress
// with a phase, the SA timer, the running exchanges and the end. status() moves the state forward,
// step() takes the outcome of an exchange and then works off the requests the phase allows, and
// destroy() marks the SA dead, while clear() and the destructor let go of what it still holds.
// Many methods copy fields under the SA's lock, release it and then call the SA list, the host or
// the timer service with the copies.
IkeEventDummy IkeSa::dummy;
IkeNatKaList* ikeNatKaList = nullptr;

namespace {
uint16_t haFlag() { return ikeSaList.haMode() == IKE_HA_ACTIVE ? IKE_SA_HA_ACTIVE : 0; }
}  // namespace

// The caller's buffer needs 17 bytes: the 8 bytes of the SPI become 16 hex digits, and the
// terminator goes to out[16].
void printIKESPI(uint64_t spi, char* out) {
    hexcodec::encodeTo(&spi, sizeof spi, out);
    out[16] = '\0';
}

void printIKESPI(uint64_t spi, IkeLogBuffer& out) {
    char text[17];
    printIKESPI(spi, text);
    out << text;
}

IkeSa::IkeSa(uint8_t v, IkeSaGoal g, IkeExchangeType x, uint64_t pspi, const IkeIpPort& l, const IkeIpPort& r,
             const IKE_RULE_ID& rule, uint16_t cf, uint32_t f)
    : version(v),
      exchangeType(x),
      constFlags((uint16_t)(cf | haFlag())),
      goal(g),
      state(IKE_STATE_NEW),
      flags(f),
      peerSpi(pspi),
      local(l),
      remote(r),
      ikeRule(rule),
      creationTime(ikeNow()),
      logger(ikeHost().lpGetLogLevel(IKE_RULE_ID_INVALID)) {}

// Takes cf as it is, whereas the other two constructors add this node's HA flag.
IkeSa::IkeSa(uint8_t v, uint64_t spi, IkeExchangeType x, uint16_t cf)
    : version(v), exchangeType(x), constFlags(cf), mySpi(spi), creationTime(ikeNow()) {}

// Makes the successor in a rekey. It starts in the WAITING phase and copies goal, addresses,
// identities, lifetimes and authentication results from p, all under p's lock so that they belong
// together.
IkeSa::IkeSa(IkeSa* p, uint64_t pspi, IkeExchangeType x, uint16_t cf)
    : exchangeType(x), state(IKE_STATE_WAITING), peerSpi(pspi), creationTime(ikeNow()) {
    // Asked before p is locked, which keeps the call into the SA list out of the locked region.
    const uint16_t ha = haFlag();
    Lock lock(*p);
    version = p->version;
    goal = p->goal;
    local = p->local;
    remote = p->remote;
    redirectIp = p->redirectIp;
    myIdent = p->myIdent;
    peerIdent = p->peerIdent;
    myEapIdent = p->myEapIdent;
    peerEapIdent = p->peerEapIdent;
    ikeRule = p->ikeRule;
    expireTraffic = p->expireTraffic;
    expireTime = p->expireTime;
    expireChildren = p->expireChildren;
    expireEncMessages = p->expireEncMessages;
    maxSentMsgLen = p->maxSentMsgLen;
    memcpy(conditions, p->conditions, sizeof conditions);
    myAuth = p->myAuth;
    peerAuth = p->peerAuth;
    vids = p->vids;
    peerVendors = p->peerVendors;
    logger.level = p->logger.level;
    flags = p->flags & ~(IKE_SA_INITIAL_CONTACT | 0x400000u);
    // Kept as an SPI, not a pointer, so p may go first; status() looks it up again when it moves
    // IPsec SAs and requests to this one.
    predecessor = p->mySpi;
    // The mask drops bits 0, 8, 10 and 15 of the inherited flags; the heir mark, the caller's
    // flags and the current HA mode are then added.
    constFlags = (uint16_t)((p->constFlags & 0x7AFE) | IKE_SA_REKEY_HEIR | cf | ha);
}

IkeSa::~IkeSa() {
    // The version destructors clear first; whatever is left is ended here.
    IkeSa::clear();
    // An SPI of 0 suppresses the notice, which restoreSa relies on for an SA that was never
    // registered.
    if (mySpi != 0) infoGoneIkeSa(mySpi);
}

// ---- accessors ----

uint8_t IkeSa::getState() const {
    Lock lock(*this);
    return state;
}

uint32_t IkeSa::getFlags() const {
    Lock lock(*this);
    return flags;
}

void IkeSa::setFlags(uint32_t set, uint32_t clear) {
    Lock lock(*this);
    // Clearing comes first, so a bit named in both arguments ends up set.
    flags = (flags & ~clear) | set;
}

uint64_t IkeSa::getPeerSpi() const {
    Lock lock(*this);
    return peerSpi;
}

void IkeSa::peerSPI(uint64_t spi) {
    Lock lock(*this);
    peerSpi = spi;
}

uint32_t IkeSa::getDeleteWord() const {
    Lock lock(*this);
    return deleteWord;
}

void IkeSa::takeFailure(uint32_t reasonWord, uint16_t peerNotify) {
    Lock lock(*this);
    // The numerically lowest nonzero word wins. With 0x50000 stored, 0x70000 is ignored and
    // 0x30000 replaces it together with its notify code.
    if (deleteWord != 0 && deleteWord <= reasonWord) return;
    deleteWord = reasonWord;
    peerError = peerNotify;
}

IkeIpPort IkeSa::getRemote() const {
    Lock lock(*this);
    return remote;
}

TLogIdent IkeSa::logIdent() const {
    uint8_t spi[8];
    memcpy(spi, &mySpi, 8);
    return ikeLogIdent(spi, 0, (uint16_t)logger.level, 1, 0);
}

// Bits 24 to 28 of peerAuth select the identity: a value of 1 there means the EAP identity is the
// key, anything else the plain peer identity. It takes no lock itself; peerId() and peerEapId()
// call it with the lock held.
const IkeId& IkeSa::peerKeyIdent() const { return (peerAuth >> 24 & 0x1F) == 1 ? peerEapIdent : peerIdent; }

IkeIpPort IkeSa::originalRemote() const {
    Lock lock(*this);
    // While the SA is indexed, this is the address the index knows, even if updateRemoteIpPort()
    // has changed remote since.
    return indexed ? indexedRemote : remote;
}

bool IkeSa::reached(uint8_t p) const { return ikeSaProgress(getState()) >= p; }

bool IkeSa::current(uint8_t p) const { return ikeSaProgress(getState()) == p; }

bool IkeSa::eligible(uint8_t phase, uint8_t p) const {
    const uint8_t s = getState();
    // A state above LIVE has no separate phase taken from it and is compared by its own value.
    const uint8_t ph = s > IKE_STATE_LIVE ? s : ikeSaPhase(s);
    return ph >= phase && ikeSaProgress(s) >= p;
}

// ---- state ----

uint8_t IkeSa::status(uint8_t value) {
    // Works on a snapshot: cur is adjusted and the side effects of establishing run without the
    // lock, and only the final step stores the new state under it. The argument may be a phase or
    // a progress value.
    uint8_t cur = getState();
    if (value == IKE_STATE_AUTHENTICATED) value = IKE_STATE_ESTABLISHED;
    bool establish = false;
    if (value == IKE_STATE_KEYED_ACKED) {
        if (cur == IKE_STATE_WAITING) cur = IKE_STATE_NEW;
        if (cur == IKE_STATE_NEW) value = IKE_STATE_KEYED;  // keyed, not yet acknowledged
    } else if (value == IKE_STATE_ESTABLISHED || value == IKE_STATE_CONFIGURED || value == IKE_STATE_WITH_IPSEC) {
        if (cur == IKE_STATE_WAITING) cur = IKE_STATE_NEW;
        // True only while the negotiation is still between NEW and USER_AUTH, so a repeated call
        // on an established SA does not run the setup below again.
        establish = cur >= IKE_STATE_NEW && cur <= IKE_STATE_USER_AUTH;
    }

    const TLogIdent ident = logIdent();
    uint64_t movesFrom[2];
    unsigned moves = 0;
    if (establish) {
        {
            Lock lock(*this);
            // Success discards whatever failed attempts had recorded; otherwise step() could later
            // act on an old reason.
            deleteWord = 0;
        }
        if (isResponder() && !isRekeyHeir() && cur != IKE_STATE_USER_AUTH) created(0, false);
        // An SA restored from the cluster gets neither a lifetime timer nor NAT keepalives at this
        // point.
        if (!(constFlags & IKE_SA_FROM_CLUSTER)) {
            setSaTimer();
            if ((getFlags() & IKE_SA_BEHIND_NAT) && ikeNatKaList != nullptr) ikeNatKaList->addNatKa(this);
        }
        if (!(constFlags & IKE_SA_V2_B)) {
            // IPsec SAs an earlier SA of the identity left behind move to this one.
            const IkeId& id = peerKeyIdent();
            const uint64_t ref = id.idref();
            if (ref != 0 && ikeHost().sadbExistsAnySa(ref, ident))
                movesFrom[moves++] = ref;
            else if (ikeSaList.isTheOnlySa(id, this))
                setFlags(IKE_SA_INITIAL_CONTACT);
        }
        // A rekeyed SA takes over its predecessor's IPsec SAs, unless it is a resumed one.
        // Together with the identity's reference above, that makes at most two entries, the size
        // of movesFrom.
        if (predecessor != 0 && !isResumed() && ikeHost().sadbExistsAnySa(predecessor, ident))
            movesFrom[moves++] = predecessor;
        if (goal > IKE_GOAL_IPSEC) moves = 0;
        // Having IPsec SAs to take over lifts the SA straight to WITH_IPSEC instead of stopping at
        // ESTABLISHED.
        if (moves != 0) value = IKE_STATE_WITH_IPSEC;
    }

    // Applies when the pending timer is the one for the full lifetime, due exactly at creationTime
    // + expireTime. expired(true) then reacts to the IPsec SAs that now exist.
    if (value == IKE_STATE_WITH_IPSEC && ikeSaPhase(cur) == IKE_STATE_LIVE && expireTime != 0) {
        uint64_t key;
        {
            Lock lock(*this);
            key = saTimerKey;
        }
        if (key != 0 && timerService.dueTime(key) == creationTime + (time_t)expireTime) expired(true);
    }

    uint8_t next;
    // Values below LIVE are phases: the progress stays and the phase changes. Other values are
    // progress: they can only raise it, and the phase stays. A late ESTABLISHED therefore cannot
    // pull an SA back from WITH_IPSEC.
    if (value < IKE_STATE_LIVE)
        next = ikeSaInPhase(cur, (IkeSaState)value);
    else
        next = value > ikeSaProgress(cur) ? ikeSaInPhase(value, (IkeSaState)ikeSaPhase(cur)) : cur;

    uint8_t prev, result;
    bool changed = false;
    {
        Lock lock(*this);
        prev = state;
        if (!ikeSaAlive(state)) next = ikeSaInPhase(next, IKE_STATE_DEAD);  // a dead SA stays dead
        if (next != state) {
            state = next;
            changed = true;
        }
        result = state;
    }
    // prev and result were read in the same locked section that stored the state, so only the call
    // that crosses AUTHENTICATED reports the negotiation as done.
    if (changed && !ikeSaReached(prev, IKE_STATE_AUTHENTICATED) && ikeSaReached(result, IKE_STATE_AUTHENTICATED))
        ikeSaList.negotiationDone(this);

    for (unsigned i = 0; i < moves; ++i) ikeHost().sadbUpdateSaRef(movesFrom[i], mySpi, ident);

    // The first time past ESTABLISHED the whole SA is exported; later changes just update the
    // counters.
    if (result > IKE_STATE_USER_AUTH && result != IKE_STATE_CONFIGURING && changed)
        processEventNR(ikeSaReached(prev, IKE_STATE_ESTABLISHED) ? &reqUpdateCounters : &reqExportSa, false);
    if (result > IKE_STATE_USER_AUTH && predecessor != 0) {
        // The predecessor may be gone already, in which case there are no requests to take over. A
        // found one is held until releaseSa().
        IkeSa* p = ikeSaList.getSa(predecessor);
        if (p != nullptr) {
            p->transferRequests(this);
            ikeSaList.releaseSa(p);
        }
    }
    return result;
}

bool IkeSa::setAcked() {
    Lock lock(*this);
    // NEW becomes ACKED and KEYED becomes KEYED_ACKED. Any other state is left alone and gives
    // false, so a second acknowledgement has no effect.
    if (state == IKE_STATE_NEW || state == IKE_STATE_KEYED) {
        state = state == IKE_STATE_NEW ? IKE_STATE_ACKED : IKE_STATE_KEYED_ACKED;
        return true;
    }
    return false;
}

void IkeSa::saGoal(IkeSaGoal g) {
    Lock lock(*this);
    // Only a generic goal can be replaced; the first specific one stays.
    if (goal == IKE_GOAL_GENERIC) goal = g;
}

void IkeSa::peerId(uint16_t type, const uint8_t* data, uint16_t length) {
    uint64_t key;
    {
        Lock lock(*this);
        peerIdent.set((IkeIdentityType)type, data, length);
        key = peerKeyIdent().idref();
    }
    // The list files the SA under this key, so it must hear of a new identity, but only once the
    // SA is indexed.
    if (indexed) ikeSaList.setPeerID(this, key);
}

void IkeSa::peerEapId(uint16_t type, const uint8_t* data, uint16_t length) {
    uint64_t key;
    bool eap;
    {
        Lock lock(*this);
        peerEapIdent.set((IkeIdentityType)type, data, length);
        eap = (peerAuth >> 24 & 0x1F) == 1;
        key = peerKeyIdent().idref();
    }
    // The EAP identity matters to the index only when peerKeyIdent() picks it; otherwise the key
    // has not changed.
    if (eap && indexed) ikeSaList.setPeerID(this, key);
}

void IkeSa::updateCnd(const IkeExchange* x) {
    Lock lock(*this);
    // The low 16 bits are replaced by the exchange's conditions and the high 16 stay: 0x00120034
    // with conditions 0x0056 becomes 0x00120056. Vendor bits, by contrast, only accumulate.
    flags = (flags & 0xFFFF0000u) | (x->flags & IKE_XF_CONDITIONS);
    vids |= x->approvedVids;
    memcpy(conditions, x->condBytes, sizeof conditions);
}

void IkeSa::setSaLifetime(const IkeSaParams& params) {
    // Each limit can only get tighter. Zero in the parameters means no value given, and zero in
    // the SA means no limit yet, so 3600 over 0 or 28800 is taken, but 28800 over 3600 is not.
    const uint32_t seconds = params.transform[6];
    // The kilobyte count arrives as two 32-bit halves, low half first.
    const uint64_t kbytes = (uint64_t)params.transform[7] | (uint64_t)params.transform[8] << 32;
    const uint32_t messages = params.transform[9];
    bool rearm = false;
    {
        Lock lock(*this);
        if (seconds != 0 && (expireTime == 0 || expireTime > seconds)) {
            expireTime = seconds;
            // Before ESTABLISHED there is no lifetime timer to move; status() sets it later from
            // the value stored here.
            rearm = ikeSaReached(state, IKE_STATE_ESTABLISHED);
        }
        if (kbytes != 0 && (expireTraffic == 0 || expireTraffic > kbytes * 1024)) expireTraffic = kbytes * 1024;
        if (messages != 0 && (expireEncMessages == 0 || expireEncMessages > messages)) expireEncMessages = messages;
    }
    if (rearm) setSaTimer();
}

void IkeSa::switchPorts(const IkeInMessage* msg) {
    const uint16_t natt = LPARAMS::server.IKE.NATT_PORT.getValue();
    Lock lock(*this);
    // Makes repeated calls harmless: without it the initiator branch would add 4000 to the remote
    // port again.
    if (local.port == natt) return;
    if (msg != nullptr && msg->condBytes[3] <= 0x81) return;  // no NAT seen with the draft or standard variant
    local.port = natt;
    if (isResponder()) {
        // The responder takes the address the message came from, since a NAT may have chosen any
        // port.
        if (msg != nullptr) remote = msg->remote;
    } else {
        // The initiator derives the port: 500 becomes 4500.
        remote.port = (uint16_t)(remote.port + 4000);
        if (msg != nullptr) flags |= IKE_SA_FOREIGN_PORT;
    }
}

void IkeSa::updateRemoteIpPort(const IkeIpPort& address) {
    bool withChildren;
    {
        Lock lock(*this);
        // The peer's move is followed only if NAT was detected and neither behind-NAT flag is set
        // on this SA.
        if (conditions[3] <= 0x81 || (flags & (IKE_SA_BEHIND_NAT_A | IKE_SA_BEHIND_NAT)) || address == remote) return;
        remote = address;
        withChildren = ikeSaProgress(state) == IKE_STATE_WITH_IPSEC;
        ++stats.addressChanges;
    }
    // IPsec SAs carry the address too, so the host and the cluster learn of it, outside the lock.
    if (withChildren) {
        ikeHost().sadbUpdateRemoteIpPort(mySpi, address, logIdent());
        processEventNR(&reqUpdateAddress, false);
    }
}

bool IkeSa::shortenExchangesTimeouts(unsigned seconds) {
    const time_t t = ikeNow() + (time_t)seconds;
    // The result tells step() whether an exchange is still being waited for; if not, it can go on
    // with the pending requests at once.
    bool any = false;
    for (unsigned i = 0;; ++i) {
        IkeExchangeStub* slot = getExchangeInfo(i);
        if (slot == nullptr) break;
        IkeExchange* x = slot->exchange;
        if (x != nullptr && !x->aborted() && x->shortenTimeout(t)) any = true;
    }
    return any;
}

// ---- timers ----

uint64_t IkeSa::addTimer(unsigned seconds) {
    // One SA timer at a time: a stale one (or its queued event) would clear the new key.
    delTimer();
    const uint64_t key = timerService.addTimer(seconds, IKE_TIMER_SA, this);
    Lock lock(*this);
    saTimerKey = key;
    halfOpenTimer = false;
    return key;
}

void IkeSa::armHalfOpenTimer(unsigned seconds) {
    // The mark is set afterwards because addTimer() clears it.
    addTimer(seconds);
    Lock lock(*this);
    halfOpenTimer = true;
}

void IkeSa::adjustTimer(int seconds) {
    uint64_t key;
    {
        Lock lock(*this);
        key = saTimerKey;
    }
    if (key == 0 || !timerService.adjustTimer(key, seconds, IKE_TIMER_SA, this)) return;
    Lock lock(*this);
    // Stores the key as adjustTimer() left it, so that a later delTimer() finds the timer.
    saTimerKey = key;
}

void IkeSa::delTimer() {
    uint64_t key;
    {
        Lock lock(*this);
        key = saTimerKey;
        saTimerKey = 0;
        halfOpenTimer = false;
    }
    // If the service could not cancel the timer, its event may already be waiting in this SA's
    // queue, so it is taken out there.
    if (!timerService.delTimer(key, IKE_TIMER_SA, this)) removeEvent(&satimer);
}

void IkeSa::processTimerEvent(unsigned kind) {
    if (kind != 0) return;
    uint8_t s;
    bool halfOpenTimeout, unacknowledged;
    {
        Lock lock(*this);
        // The timer has fired, so its key is dropped before anything below can set a new one.
        saTimerKey = 0;
        s = state;
        halfOpenTimeout = halfOpenTimer;
        halfOpenTimer = false;
        unacknowledged = countedHalfOpen;
    }
    if (halfOpenTimeout) {
        // Nothing else timed this SA since it was made: unanswered, it goes,
        // whatever its first message did; answered, its exchanges time it.
        if (unacknowledged) destroy(ikeReason(IKE_DEL_NO_ACTIVITY));
        return;
    }
    const unsigned phase = ikeSaPhase(s);
    if (phase == IKE_STATE_WAITING) {
        // Without an established SA there is no peer to tell, so it just ends; an established one
        // asks for a proper delete.
        if (!ikeSaReached(s, IKE_STATE_ESTABLISHED)) {
            destroy(ikeReason(IKE_DEL_NO_ACTIVITY));
        } else {
            IkeRequestDeleteIkeSa request(ikeReason(IKE_DEL_NO_ACTIVITY));
            processEventNR(&request, false);
        }
        return;
    }
    if (phase == IKE_STATE_DELETING) {
        // A delete is already under way, so the timer only pushes its request on.
        processRequests(IKE_REQ_DELETE_IKE_SA);
        return;
    }
    if (!ikeSaReached(s, IKE_STATE_ESTABLISHED)) {
        destroy(ikeReason(IKE_DEL_NO_ACTIVITY));
        return;
    }
    // Passes on whether IPsec SAs still exist, asking the host because WITH_IPSEC alone may be out
    // of date.
    expired(ikeSaProgress(s) == IKE_STATE_WITH_IPSEC ? ikeHost().sadbExistsAnySa(mySpi, logIdent()) : false);
}

// ---- exchange driving ----

void IkeSa::step(IkeExchange* x) {
    if (x != nullptr) {
        event(x);
    } else {
        // Nothing can be made of an unauthenticated SA without an exchange. A
        // trial's attempt count (the low half) is no reason: it is kept for
        // the failure report.
        Lock lock(*this);
        if (!ikeSaReached(state, IKE_STATE_AUTHENTICATED) && activeExchanges[0] == 0 && activeExchanges[1] == 0 &&
            (deleteWord >> 16) == 0)
            deleteWord |= ikeReason(IKE_DEL_INTERNAL);
    }
    const uint32_t dw = getDeleteWord();
    // Only the high half is a reason to end; a bare attempt count such as 0x00000002 does not
    // destroy the SA.
    if ((dw >> 16) != 0) destroy(dw);

    const uint8_t s = getState();
    const unsigned phase = ikeSaPhase(s);
    const unsigned shortTimeout = LPARAMS::server.IKE.SHORT_EXCHANGE_TIMEOUT.getValue();
    if (s <= IKE_STATE_LIVE && phase == IKE_STATE_DELETE_WAITING) {
        // Running exchanges get a shorter deadline first; the delete goes out once none is left to
        // wait for.
        if (!shortenExchangesTimeouts(shortTimeout)) processRequests(IKE_REQ_DELETE_IKE_SA);
    } else if ((s <= IKE_STATE_LIVE && phase == IKE_STATE_DELETED) || s == IKE_STATE_WAITING ||
               s == IKE_STATE_USER_AUTH) {
        processRequests(IKE_REQ_DELETE_IKE_SA);
    } else if (s <= IKE_STATE_LIVE && phase == IKE_STATE_REKEYING) {
        if (!shortenExchangesTimeouts(shortTimeout)) {
            // Rekeying comes before the delete, so the successor is requested while this SA can
            // still carry it.
            processRequests(IKE_REQ_REKEY_IKE_SA);
            processRequests(IKE_REQ_DELETE_IKE_SA);
        }
    } else if (phase == IKE_STATE_LIVE && ikeSaReached(s, IKE_STATE_ESTABLISHED)) {
        // Rekeys of IPsec SAs go before deletes, and the remaining requests come last.
        processRequests(IKE_REQ_REKEY_IPSEC_SA);
        processRequests(IKE_REQ_DELETE_IPSEC_SA);
        processRequests(0);
    }
}

void IkeSa::event(IkeExchange* x) {
    if (x->result == IKE_RESULT_NOT_STARTED || x->aborted()) {
        // On an established SA, a request of ours that timed out raises doubt about the peer, so a
        // liveness check follows.
        if (reached(IKE_STATE_ESTABLISHED) && (x->result >> 16) == IKE_DEL_TIMEOUT && x->isRequester()) {
            IkeRequestCheckLiveness check(0);
            processEventNR(&check, false);
        }
    } else if (!x->scriptDone() || x->pendingQuery != nullptr) {
        return;  // the exchange lives on
    }
    // x is gone from here on; step() does not touch it after this call.
    delete x;
    processEventNR(&reqUpdateCounters, false);
}

// ---- end of life ----

bool IkeSa::destroy(uint32_t reasonWord) {
    bool tellCluster;
    {
        Lock lock(*this);
        // Only the first call ends the SA, so the cluster is told at most once.
        if (!ikeSaAlive(state)) return false;
        state = ikeSaInPhase(state, IKE_STATE_DEAD);
        // An earlier reason is kept. A new one loses its low half: 0x00030002 is stored as
        // 0x00030000.
        if (reasonWord != 0 && (deleteWord >> 16) == 0) deleteWord = reasonWord & 0xFFFF0000u;
        // Puts back the address the list filed the SA under.
        if (indexed) remote = indexedRemote;
        // The cluster hears of it only for an established SA that nobody holds a reference to.
        tellCluster = refCount == 0 && (constFlags & IKE_SA_HA_ACTIVE) && ikeRule != IKE_RULE_ID_PMP &&
                      ikeSaReached(state, IKE_STATE_ESTABLISHED);
    }
    if (tellCluster && ikeSaList.haMode() == IKE_HA_ACTIVE) ikeHost().haDeleteIkeSa(mySpi);
    return true;
}

void IkeSa::endUnused() {
    // Ends a responder SA that was created but never did anything: no exchange running, none
    // counted, still in NEW. Rekey heirs are left alone.
    if (numExchanges() != 0) return;
    {
        Lock lock(*this);
        if (!isResponder() || isRekeyHeir() || state != IKE_STATE_NEW) return;
        if (activeExchanges[0] != 0 || activeExchanges[1] != 0) return;
        if (stats.exchangesInitiated != 0 || stats.exchangesResponded != 0) return;
    }
    destroy(ikeReason(IKE_DEL_NO_ACTIVITY));
}

void IkeSa::clear() {
    delTimer();
    std::list<IkeEvent*> events;
    std::list<IkeRequest*> parked;
    IkeNatKa* ka;
    void* session;
    {
        Lock lock(*this);
        // Everything owned is swapped out under the lock and ended after it, so the callbacks run
        // unlocked. A second call, as from the destructor, finds nothing left to free.
        events.swap(eventQueue);
        parked.swap(requestQueue);
        ka = natKa;
        natKa = nullptr;
        session = pmpSession;
        pmpSession = nullptr;
    }
    for (IkeEvent* e : events) e->killEvent();
    // Parked requests are cancelled, not dropped, so that each one learns it will not be served.
    for (IkeRequest* r : parked) r->cancel(this);
    if (ka != nullptr) ka->release();
    if (session != nullptr) ikeHost().deletePmpSessionInfo(session, mySpi);
}

// ---- counters of the codec ----

void IkeSa::countReceived(uint32_t bytes) {
    Lock lock(*this);
    stats.bytesReceived += bytes;
    ++stats.messagesReceived;
}

void IkeSa::countInvalid() {
    Lock lock(*this);
    ++stats.invalidReceived;
}

void IkeSa::countDuplicate() {
    Lock lock(*this);
    ++stats.oldReceived;
}

void IkeSa::countSent(uint32_t bytes, bool fragment) {
    Lock lock(*this);
    stats.bytesSent += bytes;
    ++stats.messagesSent;
    if (fragment) ++stats.fragmentsSent;
}

void IkeSa::countRetransmission() {
    Lock lock(*this);
    ++stats.retransmitted;
}

void IkeSa::noteSentSize(uint32_t length) {
    Lock lock(*this);
    // Keeps the largest size sent so far, which a rekey heir inherits.
    if (length > maxSentMsgLen) maxSentMsgLen = length;
}
