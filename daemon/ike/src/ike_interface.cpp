// The engine's request interface, its cluster operations and the
// information operations that the bridge listeners and the policy use.
#include "ike/ike_interface.h"

#include <string.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "ike/ike_event.h"
#include "ike/ike_host.h"
#include "ike/ike_init.h"
#include "ike/ike_log.h"
#include "ike/ike_ops.h"
#include "ike/ike_requests.h"
#include "ike/ike_socket.h"
#include "ike/ike_storage.h"

LpIkeRequests lpIkeRequests;

namespace {
constexpr unsigned kSyncCluster = 50;  // deletion reason "Sync cluster"
}  // namespace

// ---- the interface: forwards, with the callers' argument orders ----

void LpIkeRequests::IkeClear(IkeClearMode mode, void (*callback)(unsigned)) {
    (void)::IkeClear(mode, callback, IKE_RULE_ID_INVALID);  // refused only while a clear runs, which clears them too
}
bool LpIkeRequests::IkeCreateSa(const IkeSimpleTrSel& selector, const FILTER_ID& filter, const IPSEC_RULE_ID& rule) {
    return ::IkeCreateSa(selector, filter, rule);
}
bool LpIkeRequests::IkeRekeySa(const uint64_t& ref, const IkeTrSel& selector, const FILTER_ID& filter,
                               const IPSEC_RULE_ID& rule, uint32_t ahSpi, uint32_t espSpi, uint32_t ipcompSpi,
                               uint32_t reason) {
    return ::IkeRekeySa(ref, selector, filter, rule, ahSpi, espSpi, ipcompSpi, reason);
}
bool LpIkeRequests::IkeInitiatePmpSession(IkeSaGoal goal, void* session, const IPSEC_RULE_ID& rule,
                                          const uint64_t& ref) {
    return ::IkeInitiatePmpSession(ref, goal, session, rule);
}
bool LpIkeRequests::IkeDeleteSa(const uint64_t& ref, IkeProtocolNumber protocol, uint32_t spi, uint32_t reason) {
    return ::IkeDeleteSa(ref, protocol, spi, reason);
}
bool LpIkeRequests::IkeDeleteSaBundle(const uint64_t& ref, uint32_t ahSpi, uint32_t espSpi, uint32_t ipcompSpi,
                                      uint32_t reason) {
    return ::IkeDeleteSaBundle(ref, ahSpi, espSpi, ipcompSpi, reason);
}
bool LpIkeRequests::IkeCheckLiveness(const uint64_t& ref) { return ::IkeCheckLiveness(ref); }
bool LpIkeRequests::IkeNotifyPeer(IkeNotifyType type, const IkePartner& partner, const IkeIpPort& local,
                                  IkeProtocolNumber protocol, uint32_t spi) {
    return ::IkeNotifyPeer(type, partner, local, protocol, spi, nullptr, 0);
}
bool LpIkeRequests::IkeDeleteIkeSa(const uint64_t& ref) { return ::IkeDeleteIkeSa(ref); }
int LpIkeRequests::IkeImportIkeSa(const uint64_t& ref, IkeSaStorageImport& storage) {
    return ::IkeImportIkeSa(ref, storage);
}
int LpIkeRequests::IkeUpdateIkeSa(const uint64_t& ref, IkeSaStorageImport& storage) {
    return ::IkeUpdateIkeSa(ref, storage);
}
int LpIkeRequests::IkeDestroyIkeSa(const uint64_t& ref) { return ::IkeDestroyIkeSa(ref); }
int LpIkeRequests::IkeExportIkeSa(const uint64_t& ref) { return ::IkeExportIkeSa(ref); }
void LpIkeRequests::IkeExportIkeSaList() {
    for (int round = 0; round < 3; ++round) {
        if (round != 0) sleep(1);
        ::IkeExportIkeSaList();
    }
}
void LpIkeRequests::IkeSetHaMode(IkeHaMode mode) { ::IkeSetHaMode(mode); }
void LpIkeRequests::IkeUpdateRemoteIpPort(const uint64_t& ref, const IkeIpPort& address) {
    ::IkeUpdateRemoteIpPort(ref, address);
}
void LpIkeRequests::RebindUDPsockets() {
    if (ikeSocketManager != nullptr) ikeSocketManager->rebindUDPsockets(true);
}

// ---- cluster operations ----

int IkeImportIkeSa(const uint64_t& ref, IkeSaStorageImport& storage) {
    if (ikeSaList.haMode() != IKE_HA_PASSIVE) return IKE_HA_WRONG_MODE;
    return restoreSa(ref, storage) ? IKE_HA_OK : IKE_HA_FAILED;
}

int IkeUpdateIkeSa(const uint64_t& ref, IkeSaStorageImport& storage) {
    if (ikeSaList.haMode() != IKE_HA_PASSIVE) return IKE_HA_WRONG_MODE;
    uint16_t section = 0;
    uint32_t error = 0;
    if (!storage.getUint((uint16_t)1, section, error) || error != 0 || section < 128) return IKE_HA_FAILED;
    IkeSa* sa = ikeSaList.getSa(ref);
    if (sa == nullptr) return IKE_HA_NO_SA;
    const bool ok = sa->importSa(section, storage, nullptr);
    ikeSaList.releaseSa(sa);
    return ok ? IKE_HA_OK : IKE_HA_FAILED;
}

int IkeDestroyIkeSa(const uint64_t& ref) {
    if (ikeSaList.haMode() != IKE_HA_PASSIVE) return IKE_HA_WRONG_MODE;
    IkeSa* sa = ikeSaList.getSa(ref);
    if (sa == nullptr) return IKE_HA_NO_SA;
    sa->destroy(ikeReason(kSyncCluster));
    ikeSaList.releaseSa(sa);
    return IKE_HA_OK;
}

int IkeExportIkeSa(const uint64_t& ref) {
    if (ikeSaList.haMode() == IKE_HA_PASSIVE) return IKE_HA_WRONG_MODE;
    IkeSa* sa = ikeSaList.getSa(ref);
    if (sa == nullptr) return IKE_HA_NO_SA;
    sa->processEventNR(&reqExportSa, false);
    ikeSaList.releaseSa(sa);
    return IKE_HA_OK;
}

void IkeExportIkeSaList() { ikeSaList.exportAll(); }

// ---- information ----

namespace {

// Fills the record from the SA under its lock (held by the caller, so that
// the accessors' own locks cost no atomic operation each). whole: also the
// identities and the exchange counts; part: which information and whether
// the statistics.
void fillRecord(IkeSa* sa, IkeSaLimitedInfo& record, bool whole, const IkeInfoPart& part) {
    sa->getInfoLocked(record.info, part.words);
    IkeSaInfoAccessor access(sa, record.info);
    if (part.stats) record.stats = access.statistics();
    if (!whole) return;
    record.myId = access.id(IKE_SIDE_OWN);
    record.peerId = access.id(IKE_SIDE_PEER);
    record.myEapId = access.eapid(IKE_SIDE_OWN);
    record.peerEapId = access.eapid(IKE_SIDE_PEER);
    record.numExchanges = access.numExchanges();
    record.activeInitiated = access.numActiveExchanges(IKE_ROLE_INITIATOR);
    record.activeResponded = access.numActiveExchanges(IKE_ROLE_RESPONDER);
}

// The read of an idle SA: run at once under the SA's lock, never queued.
class IkeReadIdleSaInfo : public IkeEvent {
public:
    IkeReadIdleSaInfo(IkeSaLimitedInfo& record, bool whole, const IkeInfoPart& part)
        : record_(record), whole_(whole), part_(part) {}
    IkeEvent* clone() override { return nullptr; }
    void process(IkeSa* sa) override { fillRecord(sa, record_, whole_, part_); }

private:
    IkeSaLimitedInfo& record_;
    const bool whole_;
    const IkeInfoPart part_;
};

// The request a caller of IkeAccessSaInfo waits on when the SA is busy. It
// lives on the caller's stack and is never copied: the SA runs (or drops)
// this very object, and the caller returns only once the SA has let go of
// it. An SA that became idle meanwhile runs it on the caller's own thread,
// which then needs neither the mutex nor the condition variable to learn
// that it ended.
class IkeRequestAccessSaInfo : public IkeEvent {
public:
    IkeRequestAccessSaInfo(IkeSaLimitedInfo& record, bool whole, const IkeInfoPart& part)
        : record_(record), caller_(std::this_thread::get_id()), whole_(whole), part_(part) {}

    IkeEvent* clone() override { return this; }
    // The run loop ends it with delEvent (it is not the loop's to keep).
    bool isClone() const override { return true; }
    void process(IkeSa* sa) override {
        {
            basekit::ObjectLevelLockable::Lock lock(*sa);
            fillRecord(sa, record_, whole_, part_);
        }
        filled_ = true;
    }
    void delEvent() override { finish(); }
    void killEvent() override { finish(); }
    void cancel(IkeSa*) override { finish(); }

    // True when the record was filled.
    bool wait() {
        if (endedHere_) return filled_;
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return ended_; });
        return filled_;
    }

private:
    // The last touch of the object by the SA: the waiter may go right after.
    void finish() {
        if (std::this_thread::get_id() == caller_) {
            endedHere_ = true;
            return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
        cv_.notify_all();
    }

    IkeSaLimitedInfo& record_;
    const std::thread::id caller_;
    const bool whole_;
    const IkeInfoPart part_;
    bool endedHere_ = false;  // ended on the caller's thread (read and written there only)
    std::mutex mutex_;
    std::condition_variable cv_;
    bool ended_ = false;
    bool filled_ = false;
};

bool accessSaInfo(const uint64_t& ref, IkeSaLimitedInfo& record, bool whole, const IkeInfoPart& part,
                  const IkeWalkHint& hint) {
    if (ref == 0) return false;
    {
        // An idle SA (the usual case) is read at once; a busy one gets the request.
        IkeReadIdleSaInfo read(record, whole, part);
        switch (ikeSaList.readIfIdle(ref, &read, hint, part)) {
            case IkeSa::IdleRead::RAN: return true;
            case IkeSa::IdleRead::DEAD: return false;
            case IkeSa::IdleRead::BUSY: break;
        }
    }
    IkeSa* sa = ikeSaList.getSa(ref);
    if (sa == nullptr) return false;
    IkeRequestAccessSaInfo request(record, whole, part);
    sa->processEventNR(&request, false);
    ikeSaList.releaseSa(sa);
    return request.wait();
}

}  // namespace

bool IkeAccessSaInfo(const uint64_t& ref, IkeSaLimitedInfo& record) {
    return accessSaInfo(ref, record, true, IkeInfoPart(), IkeWalkHint());
}

bool IkeAccessSaInfoPart(const uint64_t& ref, const IkeInfoPart& part, IkeSaLimitedInfo& record,
                         const IkeWalkHint& hint) {
    return accessSaInfo(ref, record, false, part, hint);
}

bool IkeScheduleAccessSaInfo(const uint64_t& ref, uint32_t) {
    if (ref == 0) return false;
    IkeSa* sa = ikeSaList.getSa(ref);
    if (sa == nullptr) return false;
    sa->processEventNR(&reqAccessSaInfo, false);
    ikeSaList.releaseSa(sa);
    return true;
}

void IkeGetInfo(IkeInfo& info) { ikeSaList.getInfo(info); }

bool IkeGetSaList(std::vector<uint64_t>& refs) {
    std::vector<uint64_t> all;
    ikeSaList.getSaList(all);
    refs.insert(refs.end(), all.begin(), all.end());
    return true;
}

uint64_t IkeGetSaRef(uint32_t index) { return ikeSaList.getSaRef(index); }

uint64_t IkeNextGetSaRef(const uint64_t& ref) { return ikeSaList.getNextSaRef(ref); }

void IkeClearStat() { ikeSaList.clearStat(); }

void IkeRebindIkeSaListRules(std::map<uint64_t, std::vector<IKE_RULE_ID>>& rules) {
    std::vector<uint64_t> refs;
    IkeGetSaList(refs);
    for (uint64_t ref : refs) {
        std::vector<IKE_RULE_ID> candidates;
        IkeSaLimitedInfo record;
        if (IkeAccessSaInfo(ref, record) && record.info.state == 8) {
            if (record.info.major == 1)
                ikeHost().lpRebindIke1SaRule(record.info, record.myId.view(), record.peerId.view(), candidates);
            else
                ikeHost().lpRebindIke2SaRule(record.info, record.myId.view(), record.peerId.view(), candidates);
        }
        if (candidates.empty()) {
            (void)IkeDeleteIkeSa(ref);  // an SA already gone needs no delete
            uint8_t spi[8];
            memcpy(spi, &ref, sizeof spi);
            ikeHost().sadbDeleteSaGroup(ref, IKE_DELSA_IKE_SA_DELETED,
                                        ikeLogIdent(spi, 0, (uint16_t)ikeLogger->level, 1, 3), std::string());
            continue;
        }
        IkeUpdateIkeRule(ref, candidates.front());
        rules[ref] = std::move(candidates);
    }
}
