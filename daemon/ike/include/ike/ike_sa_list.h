// The IKE SA table (`ikeSaList`): the engine's registry of IKE SAs. It gives
// each new SA its SPI (also the SA reference the rest of the daemon names it
// by), indexes the SAs by SPI, by peer address and by peer identity, hands
// out counted references, decides whether IKE may start or accept SAs,
// finds an SA's heir when it goes and re-parents its IPsec SAs, keeps the
// engine's counters, rate-limits error notifications, and pauses, resumes,
// clears and switches the cluster mode of all SAs.
//
// Lock order: the table lock, then an SA's own lock; the counter, deletion,
// negotiation, HA and notify locks innermost and briefly. No lock of the
// table is held while an SA runs an event.
#pragma once

#include <stdint.h>
#include <time.h>

#include <vector>

#include "basekit/locks.h"
#include "ike/ike_sa.h"
#include "ike/ike_sa_index.h"

// The engine's 109 counters (436 bytes on the bridge).
struct IkeInfo {
    uint32_t w[109];
};
static_assert(sizeof(IkeInfo) == 436, "the bridge carries the block raw");

// Counter words.
enum : unsigned {
    IKE_STAT_SAS = 0,                // + version*2 + role
    IKE_STAT_RUNNING = 6,            // + type*2 + role
    IKE_STAT_HALF_OPEN = 28,         // + version
    IKE_STAT_CREATED = 31,           // + version*2 + role
    IKE_STAT_FAILED_SAS = 37,        // + version*2 + role
    IKE_STAT_STARTED = 43,           // + type*2 + role
    IKE_STAT_FAILED_EXCHANGES = 65,  // + type*2 + role
    IKE_STAT_DENIED = 87,            // + version
    // Kept by the exchanges (the bridge's offsets 364 to 376).
    IKE_STAT_IKE1_BUNDLES = 91,       // IPsec SA bundles a Quick Mode installed
    IKE_STAT_IKE2_BUNDLES = 92,       // IPsec SA bundles an IKEv2 exchange installed
    IKE_STAT_COOKIES_SENT = 93,       // COOKIE notifications sent back in message 1
    IKE_STAT_COOKIES_REQUESTED = 94,  // COOKIE requests answered to a message 1
};

// A peer as the requests name it: an address and port, an SA reference
// (bit 0 of its first byte set: an identity reference) and an identity reference.
struct IkePartner {
    IkeIpPort address;
    uint64_t saRef = 0;
    uint64_t idRef = 0;
};

enum IkeMode : uint8_t { IKE_MODE_OFF = 0, IKE_MODE_INITIATE = 1, IKE_MODE_ON = 2 };
enum IkeHaMode : uint32_t { IKE_HA_SINGLE = 0, IKE_HA_PASSIVE = 1, IKE_HA_ACTIVE = 2 };
// 0 every SA, 1 all but the live management SAs, 2 at once without exchanges (engine stop).
enum IkeClearMode : uint32_t { IKE_CLEAR_ALL = 0, IKE_CLEAR_KEEP_PMP = 1, IKE_CLEAR_NOW = 2 };
typedef unsigned IkeErrNtfType;  // 0 to 5, defined by the callers

// A hint from a walk of the SAs by reference, which changes nothing: the
// keys of next (whose SA an earlier hint named as soon), the lines of the
// SA of soon that the walk's part reads (its slot an earlier hint named as
// later) and the slot of later start moving into the cache, so that the
// walk's reads do not each wait for memory. 0 hints nothing.
struct IkeWalkHint {
    uint64_t next = 0, soon = 0, later = 0;
};

class IkeSaList {
public:
    IkeSaList();
    ~IkeSaList();
    IkeSaList(const IkeSaList&) = delete;
    IkeSaList& operator=(const IkeSaList&) = delete;

    // Registers a new SA and gives it its SPI (text: the received datagram
    // that made it; null for an SA we initiate). Returns the SA, an existing
    // SA the new one duplicates (reference taken), or null when refused; in
    // the last two cases the new object is deleted. A responder that is no
    // rekey heir counts as half-open until a lookup acknowledges it or it is
    // deleted, and gets its half-open timer (EXCHANGE_TIMEOUT).
    IkeSa* addSa(IkeSa* sa, const IkeSa* predecessor, const char* text);
    // Registers an SA restored from the cluster under its own SPI; false when taken.
    [[nodiscard]] bool importSa(IkeSa* sa, const IkeIpPort& peer);
    IkeSa* getSa(uint64_t ref);
    // For a received message: by the first SPI (or, both, by the second for
    // an initiator); the lookup acknowledges the SA. With no first SPI, the
    // responder SA of that peer and peer SPI.
    IkeSa* getSa(const IkeIpPort& peer, uint64_t spi1, uint64_t spi2, bool both);
    // The best established SA to reach a peer.
    IkeSa* getSa(const IkePartner& partner, bool currentAddress, IkeVersion version, IkeSaGoal goal,
                 const IKE_RULE_ID& rule);
    // Drops a reference; the last one of a dead SA deletes it.
    void releaseSa(IkeSa* sa);
    // Takes a further reference on a live SA; false for a dead one.
    [[nodiscard]] bool addRef(IkeSa* sa) { return takeRef(sa); }
    // Table locked for writing: removes the SA from the indexes, settles its
    // IPsec SAs and returns its heir (reference taken) or null.
    IkeSa* deleteSa(IkeSa* sa, uint32_t reasonWord, bool heirSearch);
    // Table locked: the SA that takes over from sa (key 0: sa's own identity key).
    IkeSa* findHeir(IkeSa* sa, uint64_t key);
    void setPeerID(IkeSa* sa, const uint64_t& ref);
    bool isTheOnlySa(const IkeId& identity, const IkeSa* sa) const;
    void checkTwins(const IkeSa* sa);
    // Destroys the other established SAs of an identity; how many.
    unsigned killById(const IkeSa* sa, const uint64_t& key, unsigned reason, bool* spared);

    // Admission: the reason IKE cannot work now, or null.
    const char* isoff() const;
    bool acceptNewSa(const char* text) const;
    bool initiatePublic() const;
    bool initiatePrivate() const;
    void setMode(IkeMode mode);
    uint8_t getMode() const;
    bool paused() const;
    uint32_t halfOpen() const;
    // Whether one more error notification of the kind may go out this second.
    [[nodiscard]] bool sendErrNtf(IkeErrNtfType kind, unsigned limit);
    void incDeniedIkeSa(IkeVersion version);
    // Adds delta to a counter word (the exchanges keep theirs).
    void count(unsigned word, int delta);
    void getInfo(IkeInfo& info) const;
    // Zeroes the counters from word 31 on (created, failed, completed, denied
    // and the rest); the numbers of SAs and of running exchanges stay.
    void clearStat();
    uint64_t getSaRef(unsigned index) const;
    uint64_t getNextSaRef(const uint64_t& ref) const;
    void getSaList(std::vector<uint64_t>& refs) const;
    // Runs a reading event at once on the SA of ref when that SA is idle, under
    // the table's read lock (which keeps the SA from going, so no reference
    // is taken) and the SA's lock; DEAD also for an SA not in the table.
    // A walk's hint, for the part it reads, is given under the same lock.
    IkeSa::IdleRead readIfIdle(uint64_t ref, IkeEvent* reader, const IkeWalkHint& hint, const IkeInfoPart& part) const;
    size_t size() const;

    // Unfinished negotiations (unauthenticated SAs and running exchanges).
    void incNegotiations();
    void decNegotiations();
    // An SA's first authentication: its share of the unfinished negotiations ends.
    void negotiationDone(IkeSa* sa);
    uint32_t negotiations() const;
    uint32_t pendingDeleteCount() const;
    // A pending deletion of a running clear is done (table locked for writing).
    void decdeletesa();
    // An SA the policy keeps through a clear leaves the count of deletions.
    void keepOnClear();

    // Operations on all SAs (the caller blocks in pause and clear until done).
    [[nodiscard]] bool pause(void (*callback)(unsigned));
    void resume();
    [[nodiscard]] bool clear(IkeClearMode mode, void (*callback)(unsigned), const IKE_RULE_ID& rule);
    void setHaMode(IkeHaMode mode);
    IkeHaMode haMode() const;
    void exportAll();

private:
    // Under the SA lock: a reference on a live SA; with acked, the SA is
    // also marked acknowledged in the same hold (*acked: it was not before).
    [[nodiscard]] static bool takeRef(IkeSa* sa, bool* acked = nullptr);
    const char* isoffLocked() const;
    void unindex(IkeSa* sa);
    // Under the table lock: the SA with that own SPI, or null.
    IkeSa* bySpi(uint64_t spi) const;
    void prefetchLocked(const IkeWalkHint& hint, const IkeInfoPart& part) const;
    // Under the table lock: an SA indexed at that peer address and port
    // whose peer's SPI is spi (a responder only when asked), or null.
    IkeSa* byPeerSpi(const IkeIpPort& peer, uint64_t spi, bool responder) const;
    void indexPeer(IkeSa* sa, uint32_t address);
    void releaseParams(IkeSa* sa, uint64_t key);
    bool otherUnderKey(const IkeSa* sa, uint64_t key) const;
    // Delivers an event to every live SA chosen by the filter, one at a
    // time, with no table lock held while it runs.
    template <typename Filter, typename Deliver>
    void walk(Filter filter, Deliver deliver);
    void logRefusal(const char* text, const char* reason) const;

    mutable basekit::ReadWriteLockable lock_;
    uint8_t mode_ = 0;
    IkeSaByAddress byAddress_;
    IkeSaBySpi bySpi_;
    IkeSpiIndex spiIndex_;
    IkeSaByPeerId byPeerId_;
    // The SAs again, by the peer's SPI known when they were indexed, and by
    // address those indexed before the peer's SPI was known: the look-ups
    // by peer SPI need not walk every SA of a peer address.
    IkeSaByPeerId byPeerSpi_;
    IkeSaByAddress unkeyed_;

    mutable basekit::ObjectLevelLockable counterLock_;
    IkeInfo stats_;

    mutable basekit::ConditionVariable deletion_;
    uint32_t pendingDeletes_ = 0;
    void (*progressCallback_)(unsigned) = nullptr;

    mutable basekit::ConditionVariable negotiation_;
    uint32_t activeNegotiations_ = 0;
    bool pauseEnded_ = false;
    void (*pauseCallback_)(unsigned) = nullptr;

    mutable basekit::ReadWriteLockable haLock_;
    IkeHaMode haMode_ = IKE_HA_SINGLE;

    mutable basekit::ObjectLevelLockable notifyLock_;
    time_t errNtfSecond_ = 0;
    uint32_t errNtfCount_[6] = {0, 0, 0, 0, 0, 0};
};

extern IkeSaList ikeSaList;
