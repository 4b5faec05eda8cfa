/*
 * Keeps NAT mappings open by sending a one-byte keepalive for each pair of local and remote
 * address that has an entry. The table owns the entries, and SAs hold plain pointers to them and
 * are counted as users. Each entry runs its own one-shot timer, and every round either rearms it
 * or hands the entry to the table for removal. Where both locks are needed, the table's is taken
 * before the entry's.
 */
#include "ike/ike_natka.h"

#include "ike/ike_clock.h"
#include "ike/ike_host.h"
#include "ike/ike_sa.h"
#include "ike/ike_timer.h"
#include "settingstore/server.h"

namespace {
// The setting is read at each use, so a changed interval takes effect when a timer is next armed.
long natkaInterval() { return (long)LPARAMS::server.IKE.NATKA_INTERVAL.getValue(); }
const uint8_t keepaliveByte = 0xFF;
}  // namespace

// ---- IkeNatKaEntry ----

IkeNatKaEntry::IkeNatKaEntry(IkeNatKaTable& table, const IkeIpPort& local, const IkeIpPort& remote)
    : local(local), remote(remote), table_(table) {}

IkeNatKaEntry::~IkeNatKaEntry() {
    Lock lock(*this);
    timerService.delTimer(timerKey_, IKE_TIMER_NATKA, this);
}

// Callers hold the entry's lock, since this replaces timerKey_. A negative wait is armed as 0.
void IkeNatKaEntry::armNL(long seconds) {
    timerKey_ = timerService.addTimer(seconds > 0 ? (unsigned)seconds : 0, IKE_TIMER_NATKA, this);
}

void IkeNatKaEntry::start() {
    Lock lock(*this);
    idleRounds_ = 0;
    // The SA that causes the entry to be created is counted here, so addNatKa calls addUser just
    // for an entry it found.
    users_ = 1;
    trafficSeen_ = false;
    lastSent_ = ikeNow();
    armNL(natkaInterval());
}

void IkeNatKaEntry::addUser() {
    Lock lock(*this);
    ++users_;
}

void IkeNatKaEntry::release() {
    Lock lock(*this);
    // The last user leaving does not remove the entry. It lives on until timerEvent has counted
    // enough idle rounds, so an SA that comes back soon finds it again.
    if (users_ != 0) --users_;
}

void IkeNatKaEntry::noteSent(time_t when) {
    Lock lock(*this);
    // Time moves forward only, so a late report of an older send cannot bring the next keepalive
    // closer.
    if (when > lastSent_) lastSent_ = when;
}

uint32_t IkeNatKaEntry::users() const {
    Lock lock(*this);
    return users_;
}

uint8_t IkeNatKaEntry::idleRounds() const {
    Lock lock(*this);
    return idleRounds_;
}

void IkeNatKaEntry::timerEvent() {
    const long interval = natkaInterval();
    // Rounds without users that are tolerated, covering about two exchange timeouts. With a
    // timeout of 30 and an interval of 20 the limit is 60 / 20 = 3, and the fourth idle round
    // expires the entry.
    const long limit = 2 * (long)LPARAMS::server.IKE.EXCHANGE_TIMEOUT.getValue() / interval;
    const time_t now = ikeNow();
    bool expired;
    {
        Lock lock(*this);
        // The timer service dropped the fired timer: its key is stale.
        timerKey_ = 0;
        // Zero means that no recent send counts. An idle round leaves it so, and then sends its
        // keepalive and waits a full interval.
        time_t last = 0;
        if (users_ != 0 || trafficSeen_) {
            idleRounds_ = 0;
            trafficSeen_ = false;
            last = lastSent_;
        } else if (idleRounds_ < 0xFF) {
            ++idleRounds_;
        }
        expired = idleRounds_ > limit;
        if (!expired) {
            // Other traffic has already refreshed the mapping. With an interval of 20 and a send 5
            // seconds ago, the timer is armed for the remaining 15 and no keepalive goes out.
            if (last != 0 && now - last < interval) {
                armNL(last + interval - now);
                return;
            }
            armNL(interval);
        }
    }
    // The entry's lock is released by now, because delNatKa takes the table's lock first and the
    // opposite order could deadlock.
    if (expired) {
        // Destroys this entry unless an SA joined it since.
        table_.delNatKa(*this);
        return;
    }
    ikeHost().sendOutMessage(local, remote, &keepaliveByte, 1);
}

// ---- IkeNatKaTable ----

IkeNatKaTable::~IkeNatKaTable() {
    Lock lock(*this);
    entries_.clear();
}

// The SA's lock is dropped before the table's is taken and picked up again to store the pointer,
// so the two are not held together here.
void IkeNatKaTable::addNatKa(IkeSa* sa) {
    IkeIpPort local, remote;
    {
        IkeSa::Lock saLock(*sa);
        if (sa->natKa != nullptr) return;  // already a user
        local = sa->local;
        remote = sa->remote;
    }
    IkeNatKaEntry* entry;
    {
        Lock lock(*this);
        auto& slot = entries_[{local, remote}];
        if (slot == nullptr) {
            slot.reset(new IkeNatKaEntry(*this, local, remote));
            slot->start();
        } else {
            slot->addUser();
        }
        entry = slot.get();
    }
    IkeSa::Lock saLock(*sa);
    sa->natKa = entry;
}

bool IkeNatKaTable::delNatKa(IkeNatKaEntry& entry) {
    Lock lock(*this);
    auto it = entries_.find({entry.local, entry.remote});
    // The address pair alone is not enough: the slot must still hold this very entry and not a
    // later one for the same pair.
    if (it == entries_.end() || it->second.get() != &entry) return false;
    {
        IkeNatKaEntry::Lock entryLock(entry);
        if (entry.users_ != 0) {
            // Joined between its last round and now: it stays and keeps its rounds.
            entry.idleRounds_ = 0;
            // A key of 0 means the timer fired and was not rearmed. Without a new one, an entry
            // that was joined at the last moment would send no more keepalives.
            if (entry.timerKey_ == 0) entry.armNL(natkaInterval());
            return false;
        }
    }
    // The entry's lock had to end with the block above, since erasing destroys the entry and its
    // destructor takes that lock itself.
    entries_.erase(it);
    return true;
}

size_t IkeNatKaTable::size() const {
    Lock lock(*this);
    return entries_.size();
}

IkeNatKaEntry* IkeNatKaTable::find(const IkeIpPort& local, const IkeIpPort& remote) const {
    Lock lock(*this);
    auto it = entries_.find({local, remote});
    return it == entries_.end() ? nullptr : it->second.get();
}
