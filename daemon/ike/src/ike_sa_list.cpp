// The IKE SA table: admission, SPIs, the three indexes, references, heirs,
// counters, error-notification limits and the operations on all SAs.
#include "ike/ike_sa_list.h"

#include <string.h>

#include "ike/ike_clock.h"
#include "ike/ike_host.h"
#include "ike/ike_natka.h"
#include "ike/ike_requests.h"
#include "journal/log_ids.h"
#include "settingstore/server.h"

// Holds the SAs and decides when one may be created and when its memory goes. addSa and importSa
// enter an SA in the indexes; the getSa lookups find it under the table lock and return it with a
// reference, which the caller gives back through releaseSa. An SA first turns dead while others
// may still hold it; once no reference is left, deleteSa unindexes it and its memory is freed
// after the table lock is gone. The table lock comes before an SA's lock or the counters' lock,
// and processEventNR is called without the table lock.
IkeSaList ikeSaList;

namespace {

using ReadLock = basekit::ReadWriteLockable::ReadLock;
using WriteLock = basekit::ReadWriteLockable::WriteLock;
using Lock = basekit::ObjectLevelLockable::Lock;

// ON and RESPOND follow setMode, PAUSED follows pause and resume, and CLEARING is up during the
// first part of clear. With starting and answering both allowed the mode reads 0x03, and the same
// paused reads 0x07.
constexpr uint8_t MODE_ON = 0x01, MODE_RESPOND = 0x02, MODE_PAUSED = 0x04, MODE_CLEARING = 0x80;

// The major version sits in the high four bits: 0x20 gives 2. Together with the role it picks a
// statistics word, so an IKEv2 responder counts at IKE_STAT_SAS + 2 * 2 + 1.
unsigned versionIndex(const IkeSa* sa) { return sa->version >> 4; }
unsigned roleIndex(const IkeSa* sa) { return sa->isResponder() ? 1 : 0; }

}  // namespace

IkeSaList::IkeSaList() { memset(&stats_, 0, sizeof stats_); }

IkeSaList::~IkeSaList() = default;

// Needs the table lock, and the result carries no reference: the caller has to get one from
// takeRef before it lets the lock go, or the SA may be deleted meanwhile.
IkeSa* IkeSaList::bySpi(uint64_t spi) const { return spiIndex_.find(spi); }

IkeSa* IkeSaList::byPeerSpi(const IkeIpPort& peer, uint64_t spi, bool responder) const {
    const auto matches = [&](IkeSa* sa) {
        return sa->indexedRemote.address == peer.address && sa->indexedRemote.port == peer.port &&
               (!responder || sa->isResponder()) && sa->getPeerSpi() == spi;
    };
    for (IkeSa* sa : byPeerSpi_[spi])
        if (matches(sa)) return sa;
    // A peer's SPI learnt after indexing (an initiator's) is found by address.
    for (IkeSa* sa : unkeyed_[peer.address])
        if (matches(sa)) return sa;
    return nullptr;
}

// Under the table lock and the SA's lock.
void IkeSaList::indexPeer(IkeSa* sa, uint32_t address) {
    // indexedPeerSpi keeps the SPI as it was at this moment, because peerSpi may be learnt later;
    // unindex needs it to tell which of the two indexes peerSpiPlace belongs to.
    sa->addressPlace = byAddress_.add(address, sa);
    sa->indexedPeerSpi = sa->peerSpi;
    sa->peerSpiPlace = sa->peerSpi != 0 ? byPeerSpi_.add(sa->peerSpi, sa) : unkeyed_.add(address, sa);
}

// Testing for life and counting happen under one lock, so a dead SA gains no reference here and
// its count can only fall. The caller's table lock keeps the pointer valid up to this point.
bool IkeSaList::takeRef(IkeSa* sa, bool* acked) {
    Lock lock(*sa);
    if (!ikeSaAlive(sa->state)) return false;
    ++sa->refCount;
    if (acked != nullptr) *acked = sa->setAcked();  // the lock is held already: no second atomic pair
    return true;
}

// ---- admission ----

const char* IkeSaList::isoffLocked() const {
    if (!(mode_ & MODE_ON)) return "IKE is disabled";
    if (mode_ & MODE_PAUSED) return "IKE is paused";
    if (mode_ & MODE_CLEARING) return "IKE is clearing";
    // clear lowers its mode bit before the last SAs are gone; this count keeps new ones out until
    // then.
    if (pendingDeleteCount() != 0) return "IKE is clearing";
    return nullptr;
}

const char* IkeSaList::isoff() const {
    ReadLock lock(lock_);
    return isoffLocked();
}

void IkeSaList::logRefusal(const char* text, const char* reason) const {
    if (ikeLogger->level <= 1) return;
    if (text != nullptr)
        ikeLogger->logEvent(IkeLogger::lid, IKE_ARG_STR | IKE_ARG_STR << 4,
                            LOG_MSG_IKE_IGNORED_MESSAGE_REQUESTING_NEW_2ARGS, text, reason);
    else
        ikeLogger->logEvent(IkeLogger::lid, IKE_ARG_STR, LOG_MSG_IKE_IGNORED_REQUEST_SYSTEM_CREATE, reason);
}

bool IkeSaList::acceptNewSa(const char* text) const {
    const char* reason;
    {
        ReadLock lock(lock_);
        reason = isoffLocked();
        if (reason == nullptr && !(mode_ & MODE_RESPOND)) reason = "IKE is disabled to respond";
    }
    if (reason == nullptr) return true;
    logRefusal(text != nullptr ? text : "", reason);
    return false;
}

// Unlike initiatePrivate, also refuses on the passive node of a cluster. Both answers can be out
// of date by the time an SA is made, so addSa checks again under the write lock.
bool IkeSaList::initiatePublic() const {
    const char* reason = isoff();
    if (reason == nullptr && haMode() == IKE_HA_PASSIVE) reason = "Node is passive";
    if (reason == nullptr) return true;
    logRefusal(nullptr, reason);
    return false;
}

bool IkeSaList::initiatePrivate() const {
    const char* reason = isoff();
    if (reason == nullptr) return true;
    logRefusal(nullptr, reason);
    return false;
}

// PAUSED and CLEARING survive a change of mode: OFF turns 0x07 into 0x04, and INITIATE turns it
// into 0x05. A value outside the three leaves the mode alone.
void IkeSaList::setMode(IkeMode mode) {
    WriteLock lock(lock_);
    switch (mode) {
        case IKE_MODE_OFF: mode_ &= (uint8_t) ~(MODE_ON | MODE_RESPOND); break;
        case IKE_MODE_INITIATE: mode_ = (uint8_t)((mode_ | MODE_ON) & ~MODE_RESPOND); break;
        case IKE_MODE_ON: mode_ |= MODE_ON | MODE_RESPOND; break;
        default: break;
    }
}

uint8_t IkeSaList::getMode() const {
    ReadLock lock(lock_);
    return mode_;
}

bool IkeSaList::paused() const {
    ReadLock lock(lock_);
    return (mode_ & MODE_PAUSED) != 0;
}

// A lock of its own lets addSa ask while it holds the table lock. The order is table first, so
// setHaMode drops haLock_ before it walks the table.
IkeHaMode IkeSaList::haMode() const {
    ReadLock lock(haLock_);
    return haMode_;
}

// ---- registration ----

IkeSa* IkeSaList::addSa(IkeSa* sa, const IkeSa* predecessor, const char* text) {
    // Takes over `sa` in every case. It returns `sa` itself, or for a repeated first message the
    // SA already made, with a reference the caller must release, or null; `sa` is deleted unless
    // it is the result. A non-null `text` marks an SA asked for by the peer.
    const char* reason = nullptr;
    IkeSa* existing = nullptr;
    bool duplicate = false;
    {
        WriteLock lock(lock_);
        // Checked under the write lock that also covers the insertion, so IKE cannot be turned
        // off, paused or cleared in between.
        reason = isoffLocked();
        if (reason == nullptr && text != nullptr) {
            if (!(mode_ & MODE_RESPOND)) {
                reason = "IKE is disabled to respond";
            } else {
                // The peer repeated its first message: the SA it made stands.
                if (IkeSa* made = byPeerSpi(sa->remote, sa->peerSpi, false)) {
                    // Set even if the earlier SA is dead and gives no reference: the message then
                    // yields null and no second SA.
                    duplicate = true;
                    if (takeRef(made)) existing = made;
                }
            }
        } else if (reason == nullptr && sa->goal <= IKE_GOAL_IPSEC && haMode() == IKE_HA_PASSIVE) {
            reason = "Node is passive";
        }

        uint64_t spi = 0;
        if (reason == nullptr && !duplicate) {
            for (;;) {
                uint8_t bytes[8];
                if (!ikeHost().getRandomData(bytes, sizeof bytes)) {
                    reason = "Random source failed";
                    break;
                }
                bytes[0] &= 0xFE;  // a set bit 0 marks identity references
                memcpy(&spi, bytes, 8);
                if (spi == 0) continue;
                // False means the SPI is in use, and another one is drawn. spiNode keeps the map
                // position, so unindex can erase the entry without a search.
                if (spiIndex_.insert(spi, sa)) {
                    sa->spiNode = bySpi_.emplace(spi, sa).first;
                    break;
                }
            }
        }
        if (reason == nullptr && !duplicate) {
            // A successor is filed under the address its predecessor is filed under, even if the
            // peer has moved since, so a lookup by that address finds both.
            IkeIpPort key = sa->remote;
            if (predecessor != nullptr) {
                Lock predLock(*predecessor);
                key = ikeSaAlive(predecessor->state) && predecessor->indexed ? predecessor->indexedRemote
                                                                             : predecessor->remote;
            }
            uint64_t idKey = 0;
            if (sa->isRekeyHeir()) idKey = sa->peerKeyIdent().idref();
            {
                Lock saLock(*sa);
                indexPeer(sa, key.address);
                if (idKey != 0) sa->peerIdPlace = byPeerId_.add(idKey, sa);
                sa->peerIdNode = idKey;
                sa->indexedRemote = key;
                sa->indexed = true;
                sa->mySpi = spi;
                sa->countedHalfOpen = sa->isResponder() && !sa->isRekeyHeir();
            }
            {
                Lock counters(counterLock_);
                ++stats_.w[IKE_STAT_SAS + versionIndex(sa) * 2 + roleIndex(sa)];
                if (sa->countedHalfOpen) ++stats_.w[IKE_STAT_HALF_OPEN + versionIndex(sa)];
            }
            {
                basekit::ConditionVariable::Lock negotiation(negotiation_);
                // The flag goes up with the count, so that negotiationDone or deleteSa, whichever
                // comes first, lowers it once.
                ++activeNegotiations_;
                sa->countedNegotiation = true;
            }
            // Every half-open SA leaves in its time, whatever its first
            // message does; armed before any other thread can reach the SA.
            if (sa->countedHalfOpen) sa->armHalfOpenTimer((unsigned)LPARAMS::server.IKE.EXCHANGE_TIMEOUT.getValue());
        }
    }
    if (duplicate) {
        delete sa;
        return existing;
    }
    if (reason != nullptr) {
        delete sa;
        logRefusal(text, reason);
        return nullptr;
    }
    infoNewIkeSa(sa->mySpi);
    return sa;
}

bool IkeSaList::importSa(IkeSa* sa, const IkeIpPort& peer) {
    {
        WriteLock lock(lock_);
        // On false `sa` still belongs to the caller, unlike in addSa. An imported SA is not put
        // through the mode checks and enters neither the negotiation nor the half-open count.
        if (!spiIndex_.insert(sa->mySpi, sa)) return false;  // taken, or 0 (no SA)
        const uint64_t idKey = sa->isRekeyHeir() ? sa->peerKeyIdent().idref() : 0;
        {
            Lock saLock(*sa);
            sa->spiNode = bySpi_.emplace(sa->mySpi, sa).first;
            indexPeer(sa, peer.address);
            if (idKey != 0) sa->peerIdPlace = byPeerId_.add(idKey, sa);
            sa->peerIdNode = idKey;
            sa->indexedRemote = peer;
            sa->indexed = true;
        }
        Lock counters(counterLock_);
        ++stats_.w[IKE_STAT_SAS + versionIndex(sa) * 2 + roleIndex(sa)];
    }
    infoNewIkeSa(sa->mySpi);
    return true;
}

void IkeSaList::setPeerID(IkeSa* sa, const uint64_t& ref) {
    WriteLock lock(lock_);
    // An SA that is out of the indexes must not return to one, or the identity list would still
    // point to it after it is deleted.
    if (!sa->indexed) return;
    if (sa->peerIdNode == ref) return;
    if (sa->peerIdNode != 0) byPeerId_.remove(sa->peerIdNode, sa->peerIdPlace);
    if (ref != 0) sa->peerIdPlace = byPeerId_.add(ref, sa);
    sa->peerIdNode = ref;
}

// ---- lookups ----

IkeSa* IkeSaList::getSa(uint64_t ref) {
    // Lookup and reference happen under one read lock; deletion needs the write lock, so the SA
    // cannot vanish between them.
    ReadLock lock(lock_);
    IkeSa* sa = bySpi(ref);
    return sa != nullptr && takeRef(sa) ? sa : nullptr;
}

// With `both`, spi1 is accepted only for a responder and otherwise spi2 only for an initiator, so
// an SPI found in the wrong role is no match. With spi1 zero the SA is sought among responders by
// the peer's address and its SPI in spi2.
IkeSa* IkeSaList::getSa(const IkeIpPort& peer, uint64_t spi1, uint64_t spi2, bool both) {
    IkeSa* sa = nullptr;
    bool acked = false;
    {
        ReadLock lock(lock_);
        if (spi1 != 0) {
            IkeSa* first = bySpi(spi1);
            if (first != nullptr && (!both || first->isResponder())) {
                sa = first;
            } else if (both) {
                IkeSa* second = bySpi(spi2);
                if (second != nullptr && !second->isResponder()) sa = second;
            }
            if (sa != nullptr && !takeRef(sa, &acked)) sa = nullptr;
        } else if (peer.address != 0 && spi2 != 0) {
            IkeSa* made = byPeerSpi(peer, spi2, true);
            return made != nullptr && takeRef(made) ? made : nullptr;
        }
    }
    // An acknowledged responder leaves the half-open count here. The flag is cleared under the
    // SA's lock, so of two threads arriving together only one lowers the count, and deleteSa will
    // not lower it again.
    if (sa != nullptr && acked && sa->isResponder()) {
        bool counted;
        {
            Lock saLock(*sa);
            counted = sa->countedHalfOpen;
            sa->countedHalfOpen = false;
        }
        if (counted) count(IKE_STAT_HALF_OPEN + versionIndex(sa), -1);
    }
    return sa;
}

IkeSa* IkeSaList::getSa(const IkePartner& partner, bool currentAddress, IkeVersion version, IkeSaGoal goal,
                        const IKE_RULE_ID& rule) {
    ReadLock lock(lock_);
    uint64_t idRef = partner.idRef;
    if (partner.saRef != 0) {
        // An even value is taken as an SPI and an odd one as an identity reference: 0x1236 is
        // looked up as an SA, 0x1237 replaces idRef.
        if (!(partner.saRef & 1)) {
            IkeSa* sa = bySpi(partner.saRef);
            return sa != nullptr && takeRef(sa) ? sa : nullptr;
        }
        idRef = partner.saRef;  // bit 0 set: an identity reference
    }
    IkeSa* best = nullptr;
    uint8_t bestState = 0;
    time_t bestCreated = 0;
    auto consider = [&](IkeSa* sa) {
        Lock saLock(*sa);
        const uint8_t s = sa->state;
        if (s < IKE_STATE_REKEY_RUNNING || !ikeSaReached(s, IKE_STATE_AUTHENTICATED)) return;
        if (goal != IKE_GOAL_GENERIC && sa->goal != IKE_GOAL_GENERIC && sa->goal != goal) return;
        if (version != IKE_VERSION_ANY && (sa->version & 0xF0) != version) return;
        if (rule != IKE_RULE_ID_INVALID && rule != sa->ikeRule) return;
        // The highest state wins and, among equals, the newest SA; `>=` lets the later one visited
        // win a tie in age.
        if (best == nullptr || s > bestState || (s == bestState && sa->creationTime >= bestCreated)) {
            best = sa;
            bestState = s;
            bestCreated = sa->creationTime;
        }
    };
    if (idRef != 0) {
        for (IkeSa* sa : byPeerId_[idRef]) consider(sa);
    } else if (partner.address.address != 0) {
        if (!currentAddress) {
            for (IkeSa* sa : byAddress_[partner.address.address])
                if (partner.address.port == 0 || sa->indexedRemote.port == partner.address.port) consider(sa);
        } else {
            // The address index holds the address from the time of indexing, so a search by
            // current address has to visit every SA.
            for (auto& entry : bySpi_) {
                const IkeIpPort r = entry.second->getRemote();
                if (r.address == partner.address.address &&
                    (partner.address.port == 0 || r.port == partner.address.port))
                    consider(entry.second);
            }
        }
    }
    // The winner was judged under a lock since released and may have died; then the result is
    // null, not the runner-up.
    return best != nullptr && takeRef(best) ? best : nullptr;
}

// ---- references and deletion ----

void IkeSaList::releaseSa(IkeSa* sa) {
    bool last;
    {
        Lock saLock(*sa);
        last = --sa->refCount == 0 && !ikeSaAlive(sa->state);
    }
    // A dead SA gains no reference, so the one that dropped the last one deletes it.
    if (!last) return;
    IkeSa* heir;
    {
        WriteLock lock(lock_);
        heir = deleteSa(sa, sa->getDeleteWord(), true);
    }
    delete sa;
    if (heir != nullptr) {
        // deleteSa moved the waiting requests to the heir and took a reference on it. The heir is
        // told to go on outside the table lock, and then that reference is released, which may
        // delete the heir in its turn.
        heir->processEventNR(&reqContinue, false);
        releaseSa(heir);
    }
}

void IkeSaList::unindex(IkeSa* sa) {
    Lock saLock(*sa);
    if (!sa->indexed) return;
    // The keys are those stored at indexing; the SA's current address or SPI may have changed
    // since and would miss the entry.
    byAddress_.remove(sa->indexedRemote.address, sa->addressPlace);
    if (sa->indexedPeerSpi != 0)
        byPeerSpi_.remove(sa->indexedPeerSpi, sa->peerSpiPlace);
    else
        unkeyed_.remove(sa->indexedRemote.address, sa->peerSpiPlace);
    sa->indexedPeerSpi = 0;
    bySpi_.erase(sa->spiNode);
    spiIndex_.erase(sa->mySpi);
    if (sa->peerIdNode != 0) byPeerId_.remove(sa->peerIdNode, sa->peerIdPlace);
    sa->peerIdNode = 0;
    sa->indexed = false;
}

// Stops at the first other SA: no walk of every SA of the identity.
bool IkeSaList::otherUnderKey(const IkeSa* sa, uint64_t key) const {
    for (IkeSa* c : byPeerId_[key])
        if (c != sa) return true;
    return false;
}

void IkeSaList::releaseParams(IkeSa* sa, uint64_t key) {
    if (key != 0 && !otherUnderKey(sa, key)) ikeHost().lpIkeCfgReleaseParams(sa->peerKeyIdent(), sa->logIdent());
}

// Needs the table's write lock. It takes the SA out of the indexes and the counts and settles its
// children, but leaves the memory to the caller; a non-null result is the heir, with a reference
// to release. The identity key is read first because unindex resets it.
IkeSa* IkeSaList::deleteSa(IkeSa* sa, uint32_t reasonWord, bool heirSearch) {
    const uint64_t key = sa->indexed ? sa->peerIdNode : 0;
    const bool wasIndexed = sa->indexed;
    unindex(sa);
    uint8_t s;
    bool negotiating, halfOpen;
    {
        Lock saLock(*sa);
        s = sa->state;
        negotiating = sa->countedNegotiation;
        halfOpen = sa->countedHalfOpen;
        sa->countedNegotiation = sa->countedHalfOpen = false;
    }
    // Only an indexed SA was counted in. It also counts as failed if it ended before ESTABLISHED,
    // unless it came from a rekey.
    if (wasIndexed) {
        Lock counters(counterLock_);
        --stats_.w[IKE_STAT_SAS + versionIndex(sa) * 2 + roleIndex(sa)];
        if (!sa->isRekeyHeir() && !ikeSaReached(s, IKE_STATE_ESTABLISHED))
            ++stats_.w[IKE_STAT_FAILED_SAS + versionIndex(sa) * 2 + roleIndex(sa)];
        // An SA leaves the count it raised, whatever progress it made unanswered.
        if (halfOpen) --stats_.w[IKE_STAT_HALF_OPEN + versionIndex(sa)];
    }
    if (negotiating) decNegotiations();

    const TLogIdent ident = sa->logIdent();
    const bool children = ikeSaReached(s, IKE_STATE_WITH_IPSEC) && ikeHost().sadbExistsAnySa(sa->mySpi, ident);
    const unsigned code = reasonWord >> 16;
    IkeSa* heir = nullptr;
    // No heir is sought here, and the children go with the SA. The code is the upper half of the
    // word, so 0x20000 is its bit 1: code 3 ends here, code 4 does not, and 75 is past the limit.
    if (!heirSearch || (code <= 74 && (reasonWord & 0x20000))) {
        if (children) ikeHost().sadbDeleteSaGroup(sa->mySpi, IKE_DELSA_IKE_SA_DELETED, ident, sa->endText());
        releaseParams(sa, key);
    } else {
        uint64_t successor;
        uint32_t own;
        {
            Lock saLock(*sa);
            successor = sa->successor;
            own = sa->deleteWord;
        }
        if (successor != 0) {
            // A successor named by its SPI may be gone or dead by now; an IKEv1 SA can then still
            // fall back on findHeir.
            IkeSa* s = bySpi(successor);
            if (s != nullptr && takeRef(s)) heir = s;
        }
        if (heir == nullptr && (sa->constFlags & IKE_SA_V1) && (own >> 16) <= 74 && (own & 0x10000))
            heir = findHeir(sa, key);
        if (heir != nullptr) {
            // Children refer to their IKE SA by SPI, so their reference has to move to the heir,
            // or they would point to an SA that no longer exists.
            sa->transferRequests(heir);
            if (children) ikeHost().sadbUpdateSaRef(sa->mySpi, heir->mySpi, ident);
        } else if (sa->constFlags & IKE_SA_V2_B) {
            if (children) ikeHost().sadbDeleteSaGroup(sa->mySpi, IKE_DELSA_IKE_SA_DELETED, ident, sa->endText());
            releaseParams(sa, key);
        } else if (children) {
            // IKEv1 IPsec SAs outlive their IKE SA under the peer's identity;
            // without an identity nobody could find them again.
            if (key != 0)
                ikeHost().sadbUpdateSaRef(sa->mySpi, key, ident);
            else
                ikeHost().sadbDeleteSaGroup(sa->mySpi, IKE_DELSA_IKE_SA_DELETED, ident, sa->endText());
        } else {
            releaseParams(sa, key);
        }
    }
    decdeletesa();
    return heir;
}

IkeSa* IkeSaList::findHeir(IkeSa* sa, uint64_t key) {
    if (key == 0) key = sa->indexed ? sa->peerIdNode : 0;
    if (key == 0) return nullptr;
    const time_t now = ikeNow();
    IkeSa* held = nullptr;
    time_t heldExpiry = 0;
    for (IkeSa* c : byPeerId_[key]) {
        if (c == sa) continue;
        Lock cLock(*c);
        if (c->state < IKE_STATE_ESTABLISHED || (c->version & 0xF0) != (sa->version & 0xF0)) continue;
        if (c->goal != sa->goal && c->goal != IKE_GOAL_GENERIC) continue;
        const time_t expiry = c->expiryTime();
        if (expiry != 0 && expiry <= now) continue;
        bool take = held == nullptr;
        if (!take) {
            const bool heldMatches = held->goal == sa->goal;
            // Unlimited outlives any limit.
            const bool expiresLater = heldExpiry != 0 && (expiry == 0 || expiry > heldExpiry);
            // A held SA whose goal is merely generic gives way to the next candidate. Among equal
            // goals the later expiry wins: against one held until 500, 600 or no limit replaces it
            // and 400 does not.
            take = !heldMatches || (c->goal == sa->goal && expiresLater);
        }
        if (take) {
            held = c;
            heldExpiry = expiry;
        }
    }
    if (held == nullptr || !takeRef(held)) return nullptr;
    held->saGoal((IkeSaGoal)sa->goal);
    return held;
}

void IkeSaList::decdeletesa() {
    unsigned left;
    void (*callback)(unsigned);
    {
        basekit::ConditionVariable::Lock deletion(deletion_);
        if (pendingDeletes_ != 0) --pendingDeletes_;
        // Callers hold the table's write lock, which guards mode_. While clear is still going over
        // the SAs this only counts down, and clear tests the count itself afterwards. Later calls
        // report the rest to the callback, which runs under the table lock and so must not call
        // into the table.
        if (mode_ & MODE_CLEARING) return;
        left = pendingDeletes_;
        callback = progressCallback_;
        if (left == 0) deletion.NotifyAll();
    }
    if (callback != nullptr) callback(left);
}

void IkeSaList::keepOnClear() {
    // For an SA that survives a clear: it is ticked off as if it had been deleted, or clear would
    // go on waiting for it.
    WriteLock lock(lock_);
    decdeletesa();
}

uint32_t IkeSaList::pendingDeleteCount() const {
    basekit::ConditionVariable::Lock deletion(deletion_);
    return pendingDeletes_;
}

// ---- negotiations ----

void IkeSaList::incNegotiations() {
    basekit::ConditionVariable::Lock negotiation(negotiation_);
    ++activeNegotiations_;
}

void IkeSaList::decNegotiations() {
    basekit::ConditionVariable::Lock negotiation(negotiation_);
    // Reaching 0 wakes a waiting pause; the first test keeps the count from going below 0.
    if (activeNegotiations_ != 0 && --activeNegotiations_ == 0) negotiation.NotifyAll();
}

void IkeSaList::negotiationDone(IkeSa* sa) {
    {
        Lock saLock(*sa);
        if (!sa->countedNegotiation) return;
        sa->countedNegotiation = false;
    }
    decNegotiations();
}

uint32_t IkeSaList::negotiations() const {
    basekit::ConditionVariable::Lock negotiation(negotiation_);
    return activeNegotiations_;
}

// ---- identities ----

bool IkeSaList::isTheOnlySa(const IkeId& identity, const IkeSa* sa) const {
    ReadLock lock(lock_);
    // With an identity the SAs under it decide, without one those at the same address and port.
    if (identity.type() != IKE_ID_NONE) return !otherUnderKey(sa, identity.idref());
    IkeIpPort key;
    {
        Lock saLock(*sa);
        key = ikeSaAlive(sa->state) && sa->indexed ? sa->indexedRemote : sa->remote;
    }
    for (IkeSa* c : byAddress_[key.address])
        if (c != sa && c->indexedRemote.port == key.port) return false;
    return true;
}

void IkeSaList::checkTwins(const IkeSa* sa) {
    // References are collected first and the checks sent after the lock is gone, because releaseSa
    // may need the write lock.
    std::vector<IkeSa*> twins;
    {
        ReadLock lock(lock_);
        if (!sa->indexed || sa->peerIdNode == 0) return;
        for (IkeSa* c : byPeerId_[sa->peerIdNode])
            if (c != sa && takeRef(c)) twins.push_back(c);
    }
    for (IkeSa* twin : twins) {
        IkeRequestCheckLiveness check(0);
        twin->processEventNR(&check, false);
        releaseSa(twin);
    }
}

// A non-null `spared` turns on the exemptions: an SA with another local address, one no older than
// the limit, or one that shares the 0x4000 vendor bit with `sa` stays, and *spared becomes true.
// With a limit of 30 at time 1000, an SA created at 970 is kept and one from 969 is not.
unsigned IkeSaList::killById(const IkeSa* sa, const uint64_t& key, unsigned reason, bool* spared) {
    const time_t ageLimit = (time_t)LPARAMS::server.IKE.SHORT_EXCHANGE_TIMEOUT.getValue();
    const time_t now = ikeNow();
    IkeIpPort ownLocal;
    uint32_t ownVendors = 0;
    uint64_t ownRef = 0;
    if (sa != nullptr) {
        Lock saLock(*sa);
        ownLocal = sa->local;
        ownVendors = sa->peerVendors;
        ownRef = sa->mySpi;
    }
    unsigned killed = 0;
    for (;;) {
        IkeSa* gone = nullptr;
        {
            WriteLock lock(lock_);
            for (IkeSa* c : byPeerId_[key]) {
                if (c == nullptr || c == sa) continue;
                {
                    Lock cLock(*c);
                    if (!ikeSaAlive(c->state) || !ikeSaReached(c->state, IKE_STATE_AUTHENTICATED)) continue;
                    if (spared != nullptr && (c->local != ownLocal || c->creationTime + ageLimit >= now ||
                                              ((c->peerVendors & 0x4000) && (ownVendors & 0x4000)))) {
                        *spared = true;
                        continue;
                    }
                    // Names `sa` as successor, so that an SA still held by others can find it as
                    // heir when its last reference goes.
                    if (reason == ikeReason(IKE_DEL_INITIAL_CONTACT)) c->successor = ownRef;
                }
                if (!c->destroy(reason)) continue;
                ++killed;
                bool now0;
                {
                    Lock cLock(*c);
                    now0 = c->refCount == 0;
                }
                if (now0) {
                    deleteSa(c, reason, false);
                    gone = c;
                    break;  // the index changed under the walk
                }
            }
        }
        if (gone == nullptr) break;
        delete gone;  // and walk again: the index changed
    }
    return killed;
}

// ---- counters ----

uint32_t IkeSaList::halfOpen() const {
    Lock counters(counterLock_);
    // The word at offset 0 is the sum over the versions and is filled in only in getInfo's copy,
    // so the two versions are added here.
    return stats_.w[IKE_STAT_HALF_OPEN + 1] + stats_.w[IKE_STAT_HALF_OPEN + 2];
}

bool IkeSaList::sendErrNtf(IkeErrNtfType kind, unsigned limit) {
    if (kind >= 6) return false;
    Lock notify(notifyLock_);
    const time_t now = ikeNow();
    // The counts hold for one second of the clock. With a limit of 5 the sixth notification of a
    // kind in the same second is refused; any change of the clock, even backwards, starts afresh.
    if (now != errNtfSecond_) {
        memset(errNtfCount_, 0, sizeof errNtfCount_);
        errNtfSecond_ = now;
    }
    if (errNtfCount_[kind] >= limit) return false;
    ++errNtfCount_[kind];
    return true;
}

void IkeSaList::incDeniedIkeSa(IkeVersion version) { count(IKE_STAT_DENIED + (version >> 4), 1); }

void IkeSaList::count(unsigned word, int delta) {
    if (word >= 109) return;
    Lock counters(counterLock_);
    stats_.w[word] = (uint32_t)((int64_t)stats_.w[word] + delta);
}

void IkeSaList::getInfo(IkeInfo& info) const {
    {
        ReadLock lock(lock_);
        Lock counters(counterLock_);
        info = stats_;
    }
    uint32_t* w = info.w;
    for (unsigned r = 0; r < 2; ++r) {
        // Totals go into the caller's copy, not into stats_. The index steps by two per version,
        // so for responders (r = 1) the word at 1 gains those at 3 and 5.
        w[IKE_STAT_SAS + r] += w[IKE_STAT_SAS + 2 + r] + w[IKE_STAT_SAS + 4 + r];
        w[IKE_STAT_CREATED + r] += w[IKE_STAT_CREATED + 2 + r] + w[IKE_STAT_CREATED + 4 + r];
        w[IKE_STAT_FAILED_SAS + r] += w[IKE_STAT_FAILED_SAS + 2 + r] + w[IKE_STAT_FAILED_SAS + 4 + r];
        for (unsigned base : {IKE_STAT_RUNNING, IKE_STAT_STARTED, IKE_STAT_FAILED_EXCHANGES})
            for (unsigned type = 1; type <= 10; ++type)
                if (type != IKE_XCHG_UNKNOWN) w[base + r] += w[base + type * 2 + r];
    }
    w[IKE_STAT_HALF_OPEN] += w[IKE_STAT_HALF_OPEN + 1] + w[IKE_STAT_HALF_OPEN + 2];
    w[IKE_STAT_DENIED] += w[IKE_STAT_DENIED + 1] + w[IKE_STAT_DENIED + 2];
}

void IkeSaList::clearStat() {
    Lock counters(counterLock_);
    // Words before IKE_STAT_CREATED keep their values; everything from there to the end is zeroed.
    memset(&stats_.w[IKE_STAT_CREATED], 0, sizeof stats_ - IKE_STAT_CREATED * sizeof stats_.w[0]);
}

uint64_t IkeSaList::getSaRef(unsigned index) const {
    ReadLock lock(lock_);
    if (index >= bySpi_.size()) return 0;
    auto it = bySpi_.begin();
    std::advance(it, index);
    return it->first;
}

uint64_t IkeSaList::getNextSaRef(const uint64_t& ref) const {
    ReadLock lock(lock_);
    // Goes on from the next larger SPI even if the SA of `ref` has gone: with SPIs 4 and 10 in the
    // table, 7 leads to 10 and 10 leads to 0, the end.
    auto it = bySpi_.upper_bound(ref);
    return it != bySpi_.end() ? it->first : 0;
}

void IkeSaList::prefetchLocked(const IkeWalkHint& hint, const IkeInfoPart& part) const {
    // `later` costs only a fetch of the index slot, `soon` a lookup and a fetch of the SA, and
    // `next` a lookup and a read of the SA to reach its keys.
    if (hint.later != 0) spiIndex_.prefetch(hint.later);
    // The keys lie past the common part of the SA (in the version's own), so
    // only an SA already in the cache can say where.
    const IkeInfoWords keyWords =
        IKE_INFO_WORD(cipher) | IKE_INFO_WORD(integrity) | IKE_INFO_WORD(prf) | IKE_INFO_WORD(dhGroup);
    if (IkeSa* sa = (part.words & keyWords) && hint.next != 0 ? bySpi(hint.next) : nullptr) {
        const char* keys = reinterpret_cast<const char*>(sa->crypto());
        __builtin_prefetch(keys);
        __builtin_prefetch(keys + 64);
    }
    // A prefetch never faults: an SA deleted once the lock is gone costs nothing.
    if (const IkeSa* sa = hint.soon != 0 ? bySpi(hint.soon) : nullptr) IkeSa::prefetchInfo(sa, part);
}

IkeSa::IdleRead IkeSaList::readIfIdle(uint64_t ref, IkeEvent* reader, const IkeWalkHint& hint,
                                      const IkeInfoPart& part) const {
    // No reference is taken: the read lock alone keeps the SA from being deleted until its
    // readIfIdle returns. An unknown SPI is answered as DEAD.
    ReadLock lock(lock_);
    prefetchLocked(hint, part);
    IkeSa* sa = bySpi(ref);
    return sa != nullptr ? sa->readIfIdle(reader) : IkeSa::IdleRead::DEAD;
}

void IkeSaList::getSaList(std::vector<uint64_t>& refs) const {
    ReadLock lock(lock_);
    refs.clear();
    refs.reserve(bySpi_.size());
    for (auto& entry : bySpi_) refs.push_back(entry.first);
}

size_t IkeSaList::size() const {
    ReadLock lock(lock_);
    return bySpi_.size();
}

// ---- operations on all SAs ----

template <typename Filter, typename Deliver>
void IkeSaList::walk(Filter filter, Deliver deliver) {
    // Visits the SAs in SPI order, each delivered with a reference and without the table lock, so
    // `deliver` may take that lock while `filter` may not. The walk remembers an SPI instead of an
    // iterator, since SAs may be deleted during a delivery: after 10 it goes on with the next
    // larger one present.
    uint64_t position = 0;
    bool started = false;
    IkeSa* previous = nullptr;
    for (;;) {
        IkeSa* next = nullptr;
        IkeSa* gone = nullptr;
        {
            WriteLock lock(lock_);
            // The previous SA's reference is dropped under the lock that finds the next one. If it
            // was the last of a dead SA, the SA goes without a search for an heir.
            if (previous != nullptr) {
                bool last;
                {
                    Lock saLock(*previous);
                    last = --previous->refCount == 0 && !ikeSaAlive(previous->state);
                }
                if (last) {
                    deleteSa(previous, previous->getDeleteWord(), false);
                    gone = previous;
                }
            }
            auto it = started ? bySpi_.upper_bound(position) : bySpi_.begin();
            for (; it != bySpi_.end(); ++it)
                if (filter(it->second) && takeRef(it->second)) {
                    next = it->second;
                    position = it->first;
                    started = true;
                    break;
                }
        }
        delete gone;
        if (next == nullptr) return;
        deliver(next);
        previous = next;
    }
}

bool IkeSaList::pause(void (*callback)(unsigned)) {
    {
        WriteLock lock(lock_);
        if ((mode_ & (MODE_PAUSED | MODE_CLEARING)) || pendingDeleteCount() != 0) return false;
        mode_ |= MODE_PAUSED;
    }
    {
        basekit::ConditionVariable::Lock negotiation(negotiation_);
        pauseCallback_ = callback;
        pauseEnded_ = false;
    }
    walk([](IkeSa*) { return true; }, [](IkeSa* sa) { sa->processEventNR(&reqPause, false); });
    {
        // Waits for the negotiations to end or for resume to break off the wait; the callback and
        // the result are the same in both cases.
        basekit::ConditionVariable::Lock negotiation(negotiation_);
        while (activeNegotiations_ != 0 && !pauseEnded_) negotiation.Wait();
        pauseCallback_ = nullptr;
    }
    if (callback != nullptr) callback(0);
    return true;
}

void IkeSaList::resume() {
    {
        basekit::ConditionVariable::Lock negotiation(negotiation_);
        pauseEnded_ = true;
        if (activeNegotiations_ != 0) negotiation.NotifyAll();
    }
    bool wasPaused;
    {
        WriteLock lock(lock_);
        wasPaused = (mode_ & MODE_PAUSED) != 0;
        mode_ &= (uint8_t)~MODE_PAUSED;
    }
    if (wasPaused) walk([](IkeSa*) { return true; }, [](IkeSa* sa) { sa->processEventNR(&reqContinue, false); });
}

bool IkeSaList::clear(IkeClearMode mode, void (*callback)(unsigned), const IKE_RULE_ID& rule) {
    {
        WriteLock lock(lock_);
        if ((mode_ & MODE_CLEARING) || pendingDeleteCount() != 0) return false;
        mode_ |= MODE_CLEARING;
        basekit::ConditionVariable::Lock deletion(deletion_);
        // Counted in the same locked step that shuts new SAs out. Each of these has to leave the
        // count, by being deleted or by being kept, before clear can return.
        pendingDeletes_ = (uint32_t)bySpi_.size();
        progressCallback_ = callback;
    }
    const uint32_t clearing = ikeReason(IKE_DEL_CLEARING);
    if (mode == IKE_CLEAR_NOW) {
        // Each scan goes on after the SA the last one deleted: those before
        // it are dead already (a referenced one goes with its last
        // reference), so none is looked at twice.
        uint64_t after = 0;
        bool resumed = false;
        for (;;) {
            IkeSa* gone = nullptr;
            {
                WriteLock lock(lock_);
                for (auto it = resumed ? bySpi_.upper_bound(after) : bySpi_.begin(); it != bySpi_.end(); ++it) {
                    IkeSa* sa = it->second;
                    after = it->first;
                    resumed = true;
                    if (!sa->destroy(clearing)) continue;
                    bool unreferenced;
                    {
                        Lock saLock(*sa);
                        unreferenced = sa->refCount == 0;
                    }
                    if (unreferenced) {
                        deleteSa(sa, clearing, false);
                        gone = sa;
                        break;
                    }
                }
            }
            if (gone == nullptr) break;
            delete gone;
        }
    } else {
        const bool validRule = rule != IKE_RULE_ID_INVALID && ikeHost().lpValidIkeRule(rule);
        walk([](IkeSa*) { return true; },
             [&](IkeSa* sa) {
                 uint8_t s, g, v;
                 IKE_RULE_ID r;
                 {
                     Lock saLock(*sa);
                     s = sa->state;
                     g = sa->goal;
                     v = sa->version >> 4;
                     r = sa->ikeRule;
                 }
                 bool stays = false;
                 // Only an SA past USER_AUTH may stay. With a valid rule the SAs of other rules
                 // are kept; an invalid one does not narrow the clear.
                 if (s > IKE_STATE_USER_AUTH) {
                     auto& ike = LPARAMS::server.IKE;
                     const int status = v == 1 ? ike.IKE1_STATUS.getValue() : ike.IKE2_STATUS.getValue();
                     if (mode == IKE_CLEAR_KEEP_PMP && g > IKE_GOAL_IPSEC && ikeHost().lpValidIkeRule(r) && status == 2)
                         stays = true;
                     if (validRule && r != rule) stays = true;
                 }
                 if (stays) {
                     WriteLock lock(lock_);
                     decdeletesa();
                     return;
                 }
                 IkeRequestDeleteIkeSa del(clearing);
                 sa->processEventNR(&del, false);
             });
    }
    {
        WriteLock lock(lock_);
        // The bit has to fall before the wait: while it is up, decdeletesa neither calls the
        // callback nor wakes anyone, so the last deletion would go unnoticed.
        mode_ &= (uint8_t)~MODE_CLEARING;
    }
    {
        basekit::ConditionVariable::Lock deletion(deletion_);
        while (pendingDeletes_ != 0) deletion.Wait();
        progressCallback_ = nullptr;
    }
    if (callback != nullptr) callback(0);
    return true;
}

void IkeSaList::setHaMode(IkeHaMode mode) {
    {
        WriteLock ha(haLock_);
        if (mode == haMode_) return;
        haMode_ = mode;
    }
    if (mode == IKE_HA_PASSIVE) {
        walk(
            [](IkeSa* sa) {
                Lock saLock(*sa);
                return (sa->constFlags & IKE_SA_HA_ACTIVE) && sa->ikeRule != IKE_RULE_ID_PMP;
            },
            [](IkeSa* sa) { sa->processEventNR(&reqNodePassive, false); });
        return;
    }
    // On a node that is not passive, the SAs that came from the cluster get their own timer and,
    // behind a NAT, their keepalives. On the active node they are also exported, and the IKEv2
    // ones are sent an IkeRequestHaSync.
    walk([](IkeSa* sa) { return (sa->constFlags & IKE_SA_FROM_CLUSTER) != 0; },
         [mode](IkeSa* sa) {
             sa->setSaTimer();
             if ((sa->getFlags() & IKE_SA_BEHIND_NAT) && ikeNatKaList != nullptr) ikeNatKaList->addNatKa(sa);
             if (mode == IKE_HA_ACTIVE) {
                 sa->processEventNR(&reqExportSa, false);
                 if (sa->majorVersion() == 2) {
                     IkeRequestHaSync sync;
                     sa->processEventNR(&sync, false);
                 }
             }
         });
}

void IkeSaList::exportAll() {
    // walk holds the table lock only between deliveries, so an export of all SAs does not block
    // lookups for its whole length.
    walk([](IkeSa*) { return true; }, [](IkeSa* sa) { sa->processEventNR(&reqExportSa, false); });
}
