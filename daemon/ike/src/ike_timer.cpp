// The engine's timer service and the timer event it delivers on SAs.
#include "ike/ike_timer.h"

#include "ike/ike_clock.h"
#include "ike/ike_exchange.h"
#include "ike/ike_natka.h"
#include "ike/ike_sa.h"
#include "ike/ike_sa_list.h"

namespace {
using Lock = basekit::ObjectLevelLockable::Lock;
}  // namespace

const uint8_t satimer = IKE_TIMER_SA;
const uint8_t dftimer = IKE_TIMER_VERSION;

IkeTimerList timerService;

// ---- the timer event ----

IkeEvent* IkeTimer::clone() {
    auto* copy = new IkeTimer(kind, target);
    copy->copy_ = true;
    return copy;
}

void IkeTimer::process(IkeSa* sa) {
    if (target != nullptr)
        static_cast<const IkeExchangeStub*>(target)->processTimerEvent();
    else
        sa->processTimerEvent(kind);
}

bool IkeTimer::cmpTarget(const void* p) const {
    if (kind == IKE_TIMER_SLOT) return target == p;
    // Only the two kind bytes name a kind: a slot pointer must never match an
    // SA timer by the first byte of the slot.
    if (p != &satimer && p != &dftimer) return false;
    return kind == *static_cast<const uint8_t*>(p);
}

// ---- the service ----

IkeTimerList::IkeTimerList() : base_(ikeNow() - 1) {}

IkeTimerList::~IkeTimerList() = default;

time_t IkeTimerList::base() const {
    Lock lock(lock_);
    return base_;
}

void IkeTimerList::setBase(time_t base) {
    Lock lock(lock_);
    base_ = base;
}

size_t IkeTimerList::size(unsigned short set) const {
    Lock lock(lock_);
    return sets_[set].size();
}

uint64_t IkeTimerList::keyFor(time_t due) const {
    // At least 1: no armed timer has key 0.
    return due > base_ ? (uint64_t)(due - base_) << 4 : (uint64_t)1 << 4;
}

void IkeTimerList::insertNL(unsigned short set, uint64_t key, const void* owner) {
    const uint64_t seq = ++seq_;
    const TimerSet::iterator at = sets_[set].insert(IkeTimerDescription{key, seq, owner}).first;
    owners_[set].emplace(std::make_tuple(owner, key, seq), at);
}

IkeTimerList::OwnerIndex::iterator IkeTimerList::findNL(unsigned short set, uint64_t key, const void* owner) {
    const auto it = owners_[set].lower_bound(std::make_tuple(owner, key, (uint64_t)0));
    if (it == owners_[set].end() || std::get<0>(it->first) != owner || std::get<1>(it->first) != key)
        return owners_[set].end();
    return it;
}

void IkeTimerList::eraseNL(unsigned short set, OwnerIndex::iterator it) {
    sets_[set].erase(it->second);
    owners_[set].erase(it);
}

void IkeTimerList::eraseNL(unsigned short set, TimerSet::iterator it) {
    owners_[set].erase(std::make_tuple(it->owner, it->key, it->seq));
    sets_[set].erase(it);
}

uint64_t IkeTimerList::addTimer(unsigned seconds, unsigned short set, const void* owner) {
    Lock lock(lock_);
    const uint64_t key = keyFor(ikeNow() + (time_t)seconds);
    insertNL(set, key, owner);
    return key;
}

bool IkeTimerList::delTimer(uint64_t& key, unsigned short set, const void* owner) {
    if (key == 0) return true;
    Lock lock(lock_);
    const auto it = findNL(set, key, owner);
    key = 0;
    if (it == owners_[set].end()) return false;
    eraseNL(set, it);
    return true;
}

bool IkeTimerList::adjustTimer(uint64_t& key, int delta, unsigned short set, const void* owner) {
    Lock lock(lock_);
    const auto it = findNL(set, key, owner);
    if (it == owners_[set].end()) return false;
    time_t due = (time_t)(key >> 4) + base_ + delta;
    const time_t now = ikeNow();
    if (due < now) due = now;
    eraseNL(set, it);
    key = keyFor(due);
    insertNL(set, key, owner);
    return true;
}

bool IkeTimerList::editTimer(uint64_t key, unsigned short set, const void* oldOwner, const void* newOwner) {
    if (key == 0) return true;
    Lock lock(lock_);
    const auto it = findNL(set, key, oldOwner);
    if (it == owners_[set].end()) return false;
    const TimerSet::iterator at = it->second;
    owners_[set].erase(it);
    owners_[set].emplace(std::make_tuple(newOwner, key, at->seq), at);
    at->owner = newOwner;
    return true;
}

void IkeTimerList::tickTimer() {
    const uint64_t nowKey = (uint64_t)(ikeNow() - base()) << 4;
    for (unsigned short set = 0; set < 4; ++set) {
        for (;;) {
            IkeTimer timer(set);
            IkeSa* sa = nullptr;
            IkeNatKa* keepalive = nullptr;
            bool runNow = false;
            {
                Lock lock(lock_);
                auto& timers = sets_[set];
                while (!timers.empty() && timers.begin()->key <= nowKey) {
                    const IkeTimerDescription due = *timers.begin();
                    if (set == IKE_TIMER_NATKA) {
                        keepalive = static_cast<IkeNatKa*>(const_cast<void*>(due.owner));
                        eraseNL(set, timers.begin());
                        break;
                    }
                    IkeSa* owner;
                    if (set == IKE_TIMER_SLOT) {
                        const auto* slot = static_cast<const IkeExchangeStub*>(due.owner);
                        timer.target = slot;
                        owner = slot->sa;
                    } else {
                        owner = static_cast<IkeSa*>(const_cast<void*>(due.owner));
                    }
                    eraseNL(set, timers.begin());
                    // A dead SA's timer is dropped; a live one runs now or
                    // queues behind the event its runner is busy with.
                    Lock saLock(*owner);
                    if (!ikeSaAlive(owner->state)) continue;
                    ++owner->refCount;
                    runNow = owner->scheduleEventNL(&timer, 0);
                    sa = owner;
                    break;
                }
            }
            if (keepalive != nullptr) {
                keepalive->timerEvent();
                continue;
            }
            if (sa == nullptr) break;  // nothing due in this set
            if (runNow) sa->processEventNR(nullptr, false);
            ikeSaList.releaseSa(sa);
        }
    }
}

// ---- the timers of exchange slots ----

void IkeExchangeStub::addTimer(uint32_t seconds) const { timer = timerService.addTimer(seconds, IKE_TIMER_SLOT, this); }

void IkeExchangeStub::adjustTimer(int seconds) const { timerService.adjustTimer(timer, seconds, IKE_TIMER_SLOT, this); }

bool IkeExchangeStub::delTimer() const {
    if (timerService.delTimer(timer, IKE_TIMER_SLOT, this)) return true;
    if (sa != nullptr) sa->removeEvent(this);
    return false;
}
