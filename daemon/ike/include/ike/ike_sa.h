// IkeSa: the version-independent half of one IKE security association, the
// object on which every message, request, timer and query of that
// association runs. The IKEv1 and IKEv2 SAs derive from it and supply the
// exchanges, crypto and protocol timers; the SA table owns the objects.
//
// Run slot: the SA runs one event at a time, on whichever thread holds its
// slot (`currentEvent` non-null); other threads only queue, and the runner
// picks up what they queued before it lets the slot go. The SA's recursive
// lock guards the queues, the slot, the state and the fields other threads
// read (counters, peer SPI, addresses, limits); it is never held while an
// event runs.
#pragma once

#include <stdint.h>
#include <time.h>

#include <list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "basekit/locks.h"
#include "ike/ike_event.h"
#include "ike/ike_log.h"
#include "ike/ike_sa_arena.h"
#include "ike/ike_sa_index.h"
#include "ike/ike_sa_info.h"
#include "ike/ike_sa_state.h"
#include "ike/ike_types.h"

class IkeExchange;
class IkeExchangeStub;
class IkeInMessage;
class IkeNatKa;
class IkeRequest;
class IkeSa;
class IkeSaStorageExport;
class IkeSaStorageImport;
struct IkeSaParams;

// The SA's crypto object. The engine reads its negotiated algorithm words
// (for the reports) and its random-source id.
class IkeCrypto {
public:
    virtual ~IkeCrypto() = default;
    // The engine algorithm id of the SA's random source (0: the provider's default).
    virtual uint32_t randomSource() const { return 0; }

    uint32_t cipher = 0;
    uint32_t integrity = 0;  // IKEv1: the hash
    uint32_t prf = 0;
    uint32_t dhGroup = 0;
    uint32_t provider = 0;
    uint8_t blockLen = 0;
};

// The 96-byte counter block, in its order on the bridge.
struct IkeSaStats {
    uint64_t bytesSent = 0, bytesReceived = 0;
    uint64_t encBytesSent = 0, encBytesReceived = 0;
    uint32_t messagesSent = 0, messagesReceived = 0;
    uint32_t encMessagesSent = 0, encMessagesReceived = 0;
    uint32_t fragmentsSent = 0, fragmentsReceived = 0;
    uint32_t exchangesInitiated = 0, exchangesResponded = 0;
    uint32_t failedInitiated = 0, failedResponded = 0;
    uint32_t ipsecInitiated = 0, ipsecResponded = 0;
    uint32_t retransmitted = 0;
    uint32_t oldReceived = 0;
    uint32_t invalidReceived = 0;
    uint32_t addressChanges = 0;
};
static_assert(sizeof(IkeSaStats) == 96, "the bridge carries the block raw");

// Constant flags (set at construction).
enum : uint16_t {
    IKE_SA_RESPONDER = 0x0001,
    IKE_SA_V2_A = 0x0002,  // IKEv2: deletes IPsec SAs for reasons 2 and 3
    IKE_SA_V2_B = 0x0004,  // IKEv2: no separate deletion of child SAs first
    IKE_SA_V1 = 0x0008,
    IKE_SA_FROM_CLUSTER = 0x0100,
    IKE_SA_REKEY_HEIR = 0x0200,
    IKE_SA_RESUMED = 0x0400,
    IKE_SA_HA_ACTIVE = 0x8000,
};

// Condition flags (`flags`).
enum : uint32_t {
    IKE_SA_NATT_PORT = 0x4,
    IKE_SA_V2_FRAG_A = 0x80,  // IKEv2 fragmentation negotiated (either bit)
    IKE_SA_V2_FRAG_B = 0x200,
    IKE_SA_BEHIND_NAT_A = 0x2000,
    IKE_SA_BEHIND_NAT = 0x4000,  // also arms keepalives
    IKE_SA_VERIFIED = 0x10000,
    IKE_SA_FOREIGN_PORT = 0x80000,
    IKE_SA_INITIAL_CONTACT = 0x100000,
    IKE_SA_FRAGMENTING = 0x200000,
    IKE_SA_FORCED_NATT = 0x800000,
};

// Feature bits learned from vendor IDs (`vids`).
enum : uint32_t { IKE_VIDS_FRAGMENTATION = 0x100, IKE_VIDS_DPD = 0x100000 };

// The table's indexes: by own SPI in reference order (walks, listings; the
// hashed one for lookups is IkeSpiIndex), by peer address (the port is
// compared in the group) and by peer identity reference.
typedef std::map<uint64_t, IkeSa*> IkeSaBySpi;
typedef IkeSaGroups<uint32_t> IkeSaByAddress;
typedef IkeSaGroups<uint64_t> IkeSaByPeerId;

// The 8 SPI bytes in wire order as 16 upper-case hex digits (out: 17 bytes).
void printIKESPI(uint64_t spi, char* out);
void printIKESPI(uint64_t spi, IkeLogBuffer& out);

class IkeSa : public basekit::ObjectLevelLockable {
public:
    // A new SA (IKE_STATE_NEW); its SPI comes from IkeSaList::addSa.
    IkeSa(uint8_t version, IkeSaGoal goal, IkeExchangeType exchangeType, uint64_t peerSpi, const IkeIpPort& local,
          const IkeIpPort& remote, const IKE_RULE_ID& rule, uint16_t constFlags, uint32_t flags);
    // A cluster copy: only these four fields are set; the rest is zero until
    // its import fills it.
    IkeSa(uint8_t version, uint64_t mySpi, IkeExchangeType exchangeType, uint16_t constFlags);
    // The heir of a rekey (IKE_STATE_WAITING): takes the predecessor's
    // identities, addresses, rule, limits and negotiated conditions.
    IkeSa(IkeSa* predecessor, uint64_t peerSpi, IkeExchangeType exchangeType, uint16_t constFlags);
    virtual ~IkeSa();
    IkeSa(const IkeSa&) = delete;
    // SAs of every version live in the SA arena (ike_sa_arena.h).
    static void* operator new(size_t bytes) { return ikearena::saStorage(bytes); }
    static void operator delete(void* p, size_t bytes) noexcept { ikearena::freeSaStorage(p, bytes); }
    IkeSa& operator=(const IkeSa&) = delete;

    // ---- operations of the version SAs (slot order) ----
    // Drops timers, queued events, parked requests, the keepalive and the
    // management session.
    virtual void clear();
    virtual void expired(bool hasChildren) = 0;
    virtual void setSaTimer() = 0;
    // The SA timer (kind 0); the versions handle their own kinds and pass the rest here.
    virtual void processTimerEvent(unsigned kind);
    virtual bool mayInitExchange(const IkeRequest* request, bool paused) = 0;
    virtual IkeExchange* getExchange(IkeInMessage* message) = 0;
    // The exchange that serves the request (null: the next exchange the SA wants).
    virtual IkeExchange* getExchange(IkeRequest* request) = 0;
    // Removes the slot; false when the SA keeps it.
    [[nodiscard]] virtual bool delExchange(const IkeExchangeStub* slot) = 0;
    virtual uint32_t numExchanges() = 0;
    // The index-th exchange slot, null past the last.
    virtual IkeExchangeStub* getExchangeInfo(unsigned index) = 0;
    virtual bool checkLivenessInProgress() = 0;
    virtual bool operationInProgress(IkeRole role, unsigned kindBits, unsigned protocol, unsigned spi, bool flag) = 0;
    virtual IkeCrypto* crypto() = 0;
    void getInfo(IkeSaInfo& info) { getInfo(info, kIkeInfoAll); }
    // The head and the words asked for. The whole record (kIkeInfoAll) is
    // cleared first; a part leaves the words outside it as they are, and so
    // its own that this SA does not give (a version's features or hash, say)
    // or all of them when the SA reports no state (state code 0): a reader
    // of a part clears its words first.
    void getInfo(IkeSaInfo& info, IkeInfoWords words) {
        Lock lock(*this);
        getInfoLocked(info, words);
    }
    // The same with the SA's lock held (a walk reads under it already).
    virtual void getInfoLocked(IkeSaInfo& info, IkeInfoWords words);
    // Starts moving into the cache the lines of the SA at sa that getInfo
    // with these words (the base's own fields) and, with stats, the
    // statistics read; reads nothing of the SA, so that sa may be any SA
    // of the list, even one not yet in the cache.
    static void prefetchInfo(const IkeSa* sa, const IkeInfoPart& part);
    // Feature text of the creation log (base: nothing).
    virtual void getFeatures(IkeLogBuffer& out);
    virtual void checkTraffic() = 0;
    // The SA's fields of a cluster record section (1 whole, 129 counters,
    // 130 addresses, 131 lifetime); the base fields and their import come
    // with the cluster records.
    [[nodiscard]] virtual bool exportSa(unsigned short section, IkeSaStorageExport& out);
    [[nodiscard]] virtual bool importSa(unsigned short section, IkeSaStorageImport& in, IkeIpPort* original);
    // IKEv2: message-ID or sequence synchronisation was negotiated (HA sync requests run).
    virtual bool clusterSyncNegotiated() const { return false; }
    // IKEv1: the peer accepts configuration pushed to it.
    virtual bool acceptsPushedConfig() const { return false; }

    // ---- events and requests ----
    // Caller holds the lock: claims the run slot (position >= 0, slot free:
    // true, the caller runs the loop; e may live on its stack), or queues a
    // copy (position > 0 at the front), drops an equal comparable event,
    // records a marker's bit, refuses a non-critical event past 1024 queued.
    [[nodiscard]] bool scheduleEventNL(IkeEvent* e, int position);
    // The same under the lock; a dead SA cancels the event (false).
    [[nodiscard]] bool scheduleEvent(IkeEvent* e, bool front);
    // Queues e (when given) and, when this thread got the slot, runs the loop.
    void processEventNR(IkeEvent* e, bool front);
    // An event that only reads the SA, run at once on this thread under the
    // SA's lock when no event runs (RAN); BUSY when one does (queue it then),
    // DEAD when the SA is no longer alive (it is not run).
    enum class IdleRead { RAN, BUSY, DEAD };
    IdleRead readIfIdle(IkeEvent* e);
    // Parks a request (its held copy) until the SA is ready for it.
    void scheduleRequest(IkeRequest* r, bool front);
    // Moves ready parked requests of one type (0: all) into the event queue.
    void processRequests(unsigned kind);
    bool waitingRequest(unsigned kindBits, unsigned protocol, unsigned spi, bool deleteReason12Only);
    // Hands parked requests and queued requests of types above 0x408 to the heir.
    void transferRequests(IkeSa* heir);
    // A child SA (our inbound SPI) the peer replaced by a rekey we answered:
    // the peer deletes it, so a rekey of ours would only make a redundant
    // pair. The marks of child SAs already gone are dropped on the way.
    void childReplaced(unsigned protocol, uint32_t inSpi);
    bool isChildReplaced(unsigned protocol, uint32_t inSpi) const;
    void failCreateIPsecSaRequests();
    void removeEvent(const void* target);
    void editEvent(const void* oldTarget, const void* newTarget);
    // The running event is kept by an exchange: the loop will not release it.
    void keepEvent(IkeEvent* e);

    // ---- state and identity ----
    uint8_t status(uint8_t newState);
    [[nodiscard]] bool setAcked();
    void saGoal(IkeSaGoal goal);
    // progress: a live state (IKE_STATE_NEW .. IKE_STATE_WITH_IPSEC), whatever
    // the phase; eligible's phase: a phase name (a live state above LIVE counts whole).
    bool reached(uint8_t progress) const;
    bool current(uint8_t progress) const;
    bool eligible(uint8_t phase, uint8_t progress) const;
    void peerId(uint16_t type, const uint8_t* data, uint16_t length);
    void peerEapId(uint16_t type, const uint8_t* data, uint16_t length);
    void updateCnd(const IkeExchange* x);
    void switchPorts(const IkeInMessage* msg);
    void updateRemoteIpPort(const IkeIpPort& address);
    // Each limit only shrinks: transform words 6 (seconds), 7-8 (kilobytes)
    // and 9 (encrypted messages) of the negotiated transform.
    void setSaLifetime(const IkeSaParams& params);

    // ---- timers ----
    // Arms the SA timer (set 0) seconds from now; returns its key.
    uint64_t addTimer(unsigned seconds);
    void adjustTimer(int seconds);
    // Disarms the SA timer; one that already fired has its queued event removed.
    void delTimer();
    // The table arms the SA timer of a new half-open responder: when it fires
    // before any other SA timer replaced it, an SA the peer never acknowledged
    // goes (reason 54) whatever its exchange did; an acknowledged one is left
    // to its exchanges.
    void armHalfOpenTimer(unsigned seconds);

    // ---- exchange driving ----
    void step(IkeExchange* x);
    void event(IkeExchange* x);
    bool shortenExchangesTimeouts(unsigned seconds);

    // ---- end of life ----
    // Makes the SA dead, keeping the first reason; true when it killed it.
    bool destroy(uint32_t reasonWord);
    // A responder SA that never took an exchange (its first message was
    // refused) waits for nothing: destroyed now (reason 54) rather than at its
    // half-open timeout. Any other SA is left alone.
    void endUnused();

    // ---- reports ----
    void started(uint64_t predecessorRef, bool redirected);
    void created(uint64_t twinRef, bool redirected);
    void deleted();
    void logCommon(IkeLogBuffer& out, uint64_t twinRef, bool redirectedSa, bool redirectedFrom);
    const char* printReason() const;
    const char* printGoal() const;
    void noField(const char* name);

    // ---- accessors, each under the SA lock ----
    bool isResponder() const { return (constFlags & IKE_SA_RESPONDER) != 0; }
    bool isResumed() const { return (constFlags & IKE_SA_RESUMED) != 0; }
    bool isRekeyHeir() const { return (constFlags & IKE_SA_REKEY_HEIR) != 0; }
    unsigned majorVersion() const { return version >> 4; }
    uint8_t getState() const;
    // The progress nibble (0 new .. 10 with IPsec SAs); reached() compares it by name.
    uint8_t progress() const { return getState() & 0x0F; }
    bool dead() const { return !ikeSaAlive(getState()); }
    uint32_t getFlags() const;
    void setFlags(uint32_t set, uint32_t clear = 0);
    uint64_t getPeerSpi() const;
    // Sets the peer's SPI (the one operation of the SA the message code writes).
    void peerSPI(uint64_t spi);
    uint32_t getDeleteWord() const;
    // An exchange's failure as the SA's deletion reason, unless a smaller
    // reason is recorded; with the error notify the peer reported, if any.
    void takeFailure(uint32_t reasonWord, uint16_t peerNotify);
    // What ended the SA, for the texts of other services: the reason of its
    // deletion report and the peer's error notify ("Peer reported error:
    // AUTHENTICATION_FAILED"); empty while no reason is recorded.
    std::string endText() const;
    IkeIpPort getRemote() const;
    int logLevel() const { return logger.level; }
    // Identity of the SA's events: own SPI, message id 0, the SA's level.
    TLogIdent logIdent() const;
    // The identity the table indexes the SA by: the EAP identity when the
    // peer authenticates by EAP, else the peer identity.
    const IkeId& peerKeyIdent() const;
    // The address the table first indexed the SA under (its current peer
    // address before that).
    IkeIpPort originalRemote() const;
    // Absolute hard expiry (0 unlimited).
    time_t expiryTime() const { return expireTime != 0 ? creationTime + (time_t)expireTime : 0; }

    // Counters of the codec, under the lock.
    void countReceived(uint32_t bytes);
    void countInvalid();
    void countDuplicate();
    void countSent(uint32_t bytes, bool fragment);
    void countRetransmission();
    void noteSentSize(uint32_t length);

    // The event that stands for a released or kept one in the run slot.
    static IkeEventDummy dummy;

    // Fields, in the order of the SA record, except that the ones every
    // lookup reads (reference count, version, flags, goal, state) sit beside
    // the lock, on its cache line.
    IkeEvent* currentEvent = nullptr;
    int32_t refCount = 1;
    uint8_t version = 0;
    uint8_t exchangeType = 0;
    uint16_t constFlags = 0;
    uint8_t goal = 0;
    uint8_t state = 0;
    uint32_t markerBits = 0;
    uint32_t deleteWord = 0;
    uint16_t peerError = 0;  // the error notify from the peer that ended the SA, 0 none
    uint64_t saTimerKey = 0;
    bool halfOpenTimer = false;  // the SA timer is the one armHalfOpenTimer set
    uint32_t oldMessagesPending = 0;
    time_t lastLiveness = 0;  // the last sign of life from the peer
    time_t lastActivity = 0;  // the last datagram sent on the SA
    // Lists: an idle SA holds no queue storage.
    std::list<IkeEvent*> eventQueue;
    std::list<IkeRequest*> requestQueue;
    // The child SAs childReplaced marked: (protocol, inbound SPI).
    std::vector<std::pair<unsigned, uint32_t>> replacedChildren;
    // The table's entries (valid while `indexed`): the identity key the SA
    // is indexed under (0: none, the sentinel) and its ordered SPI entry.
    uint64_t peerIdNode = 0;
    IkeSaBySpi::iterator spiNode;
    IkeSaGroup::iterator peerIdPlace;
    uint8_t conditions[4] = {0, 0, 0, 0};
    uint32_t flags = 0;
    uint32_t vids = 0;
    uint32_t peerVendors = 0;
    uint32_t myAuth = 0, peerAuth = 0;
    uint64_t mySpi = 0;
    uint64_t peerSpi = 0;
    IkeIpPort local, remote;
    uint32_t redirectIp = 0;
    IkeId myIdent, peerIdent;
    IKE_RULE_ID ikeRule = IKE_RULE_ID_INVALID;
    uint64_t expireTraffic = 0;
    uint32_t expireTime = 0;
    uint32_t expireChildren = 0;
    uint32_t expireEncMessages = 0;
    uint64_t predecessor = 0, successor = 0;
    time_t creationTime = 0;
    IkeId myEapIdent, peerEapIdent;
    uint32_t maxSentMsgLen = 0;
    uint32_t activeExchanges[2] = {0, 0};
    void* pmpSession = nullptr;
    IkeNatKa* natKa = nullptr;
    IkeLogger logger;
    IkeSaStats stats;

    // The table's bookkeeping (under the table's locks).
    bool indexed = false;
    bool countedNegotiation = false;  // raised the table's unfinished negotiations
    bool countedHalfOpen = false;     // raised the table's half-open responders
    IkeIpPort indexedRemote;
    uint64_t indexedPeerSpi = 0;  // the peer's SPI when indexed (0: it was unknown)
    // The places in the address group and in the peer SPI group (or, without
    // one, the address group of those indexed before the peer's SPI was known).
    IkeSaGroup::iterator addressPlace, peerSpiPlace;

private:
    // Runs events while this thread holds the run slot.
    void runLoop();

    // The steps of importSa, one per part of a cluster record; false ends
    // the import as failed.
    class Importer;
    bool importRule(Importer& im, IkeSaStorageImport& in);
    bool importNegotiated(Importer& im, IkeSaStorageImport& in, IkeIpPort* original);
    bool importAlgorithms(Importer& im);
    bool importProgress(Importer& im);
    bool importAddressChange(Importer& im);
    bool importLifetime(Importer& im);
};

// The read access of one SA's information, valid on the SA's own thread
// while the call that received it runs.
class IkeSaInfoAccessor : public IkeSaInfoAccess {
public:
    IkeSaInfoAccessor(IkeSa* sa, IkeSaInfo& record) : sa_(sa), record_(record) {}
    const IkeSaInfo& info() const override { return record_; }
    const IkeId& id(IkePersonality who) const override;
    const IkeId& eapid(IkePersonality who) const override;
    const IkeSaStats& statistics() const override { return sa_->stats; }
    uint32_t numExchanges() const override { return sa_->numExchanges(); }
    uint32_t numActiveExchanges(IkeRole role) const override;
    const IkeExchangeInfo* exchangeInfo(uint32_t index) override;
    void updateIkeSaRule(IKE_RULE_ID rule) override;

private:
    IkeSa* sa_;
    IkeSaInfo& record_;
    IkeExchangeInfo exchange_{};
};
