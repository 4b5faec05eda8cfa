// The engine's timer service: every IKE timer (SA lifetimes, exchange
// retransmissions and deadlines, NAT keepalives, the versions' own timers)
// in one service of one-second resolution, driven by a one-second tick. A
// due timer becomes an IkeTimer event run on the owning SA through its
// queue, so timer handling keeps the SA's one-runner rule; keepalive timers
// are delivered directly.
//
// A timer's key encodes its due time: (due - base) * 16, never 0 for an armed
// timer; the owner keeps the key as its handle. Keys are 64-bit so they never
// wrap.
#pragma once

#include <stdint.h>
#include <time.h>

#include <map>
#include <set>
#include <tuple>

#include "basekit/locks.h"
#include "ike/ike_event.h"

// The sets: 0 SA timers (owner IkeSa), 1 exchange slots (owner
// IkeExchangeStub), 2 NAT keepalives (owner IkeNatKa), 3 the version SAs'
// own timers (owner IkeSa).
enum : unsigned short { IKE_TIMER_SA = 0, IKE_TIMER_SLOT = 1, IKE_TIMER_NATKA = 2, IKE_TIMER_VERSION = 3 };

// seq numbers the entries of a set as they were armed: equal keys stay in
// that order.
struct IkeTimerDescription {
    uint64_t key;
    uint64_t seq;
    mutable const void* owner;  // not part of the order: editTimer changes it in place
};
struct LtIkeTimerDescription {
    bool operator()(const IkeTimerDescription& a, const IkeTimerDescription& b) const {
        return a.key != b.key ? a.key < b.key : a.seq < b.seq;
    }
};

// The kinds' bytes that find a queued timer event of an SA (removeEvent).
extern const uint8_t satimer;  // 0: the SA timer
extern const uint8_t dftimer;  // 3: the version SA's timer

// A due timer as an event of its SA: kind is the set, target the slot of an
// exchange timer.
class IkeTimer : public IkeEvent {
public:
    explicit IkeTimer(uint16_t kind, const void* target = nullptr) : target(target), kind(kind) {}
    bool critical() const override { return true; }
    IkeEvent* clone() override;
    bool isClone() const override { return copy_; }
    void process(IkeSa* sa) override;
    bool cmpTarget(const void* p) const override;
    void setTarget(const void* p) override { target = p; }

    const void* target;
    uint16_t kind;

private:
    bool copy_ = false;
};

class IkeTimerList {
public:
    IkeTimerList();
    ~IkeTimerList();
    IkeTimerList(const IkeTimerList&) = delete;
    IkeTimerList& operator=(const IkeTimerList&) = delete;

    // Arms a timer seconds from now; returns its key.
    uint64_t addTimer(unsigned seconds, unsigned short set, const void* owner);
    // Key 0: true, nothing armed. Else erases the owner's timer of that key:
    // true; false when there is none (it fired: its event may be queued).
    // The key is 0 afterwards in both cases.
    bool delTimer(uint64_t& key, unsigned short set, const void* owner);
    // Moves the owner's timer by delta seconds (not earlier than now); the
    // new key is stored in key. False, nothing changed, when there is none.
    bool adjustTimer(uint64_t& key, int delta, unsigned short set, const void* owner);
    // Gives the timer of that key another owner (same key, same place).
    [[nodiscard]] bool editTimer(uint64_t key, unsigned short set, const void* oldOwner, const void* newOwner);
    // Delivers every due timer, set 0 first.
    void tickTimer();

    time_t base() const;
    // The base time; set before any timer is armed (at start, or by a test
    // that moved the clock).
    void setBase(time_t base);
    // The time a key is due.
    time_t dueTime(uint64_t key) const { return (time_t)(key >> 4) + base(); }
    // Armed timers of a set.
    size_t size(unsigned short set) const;

private:
    using TimerSet = std::set<IkeTimerDescription, LtIkeTimerDescription>;
    // A set's timers by owner, key and arming order, each with its place in
    // the set: the owner's first timer of a key is found without walking the
    // others of that key (thousands of SAs arm their timers in the same
    // second), and taken out of both without a second search.
    using OwnerIndex = std::map<std::tuple<const void*, uint64_t, uint64_t>, TimerSet::iterator>;

    uint64_t keyFor(time_t due) const;
    void insertNL(unsigned short set, uint64_t key, const void* owner);
    // The owner's first timer of that key in the set, or the index's end.
    OwnerIndex::iterator findNL(unsigned short set, uint64_t key, const void* owner);
    void eraseNL(unsigned short set, OwnerIndex::iterator it);
    void eraseNL(unsigned short set, TimerSet::iterator it);

    mutable basekit::ObjectLevelLockable lock_;
    TimerSet sets_[4];
    OwnerIndex owners_[4];
    uint64_t seq_ = 0;
    time_t base_;
};

extern IkeTimerList timerService;
