// The engine's request interface: how the SA database, the cluster library
// and the management side reach the engine without linking its free
// functions; the engine's one implementation (`lpIkeRequests`); and the
// cluster and information operations behind it.
#pragma once

#include <stdint.h>

#include <map>
#include <vector>

#include "ike/ike_sa.h"
#include "ike/ike_sa_info.h"
#include "ike/ike_sa_list.h"
#include "ike/ike_types.h"

class IkeSaStorageImport;

typedef unsigned IkeNotifyType;  // 1 INVALID_SPI, 2 INVALID_SELECTORS

class IkeRequestsInterface {
public:
    virtual ~IkeRequestsInterface() = default;
    virtual void IkeClear(IkeClearMode mode, void (*callback)(unsigned)) = 0;
    [[nodiscard]] virtual bool IkeCreateSa(const IkeSimpleTrSel& selector, const FILTER_ID& filter,
                                           const IPSEC_RULE_ID& rule) = 0;
    [[nodiscard]] virtual bool IkeRekeySa(const uint64_t& ref, const IkeTrSel& selector, const FILTER_ID& filter,
                                          const IPSEC_RULE_ID& rule, uint32_t ahSpi, uint32_t espSpi,
                                          uint32_t ipcompSpi, uint32_t reason) = 0;
    [[nodiscard]] virtual bool IkeInitiatePmpSession(IkeSaGoal goal, void* session, const IPSEC_RULE_ID& rule,
                                                     const uint64_t& ref) = 0;
    [[nodiscard]] virtual bool IkeDeleteSa(const uint64_t& ref, IkeProtocolNumber protocol, uint32_t spi,
                                           uint32_t reason) = 0;
    [[nodiscard]] virtual bool IkeDeleteSaBundle(const uint64_t& ref, uint32_t ahSpi, uint32_t espSpi,
                                                 uint32_t ipcompSpi, uint32_t reason) = 0;
    [[nodiscard]] virtual bool IkeCheckLiveness(const uint64_t& ref) = 0;
    [[nodiscard]] virtual bool IkeNotifyPeer(IkeNotifyType type, const IkePartner& partner, const IkeIpPort& local,
                                             IkeProtocolNumber protocol, uint32_t spi) = 0;
    [[nodiscard]] virtual bool IkeDeleteIkeSa(const uint64_t& ref) = 0;
    [[nodiscard]] virtual int IkeImportIkeSa(const uint64_t& ref, IkeSaStorageImport& storage) = 0;
    [[nodiscard]] virtual int IkeUpdateIkeSa(const uint64_t& ref, IkeSaStorageImport& storage) = 0;
    [[nodiscard]] virtual int IkeDestroyIkeSa(const uint64_t& ref) = 0;
    [[nodiscard]] virtual int IkeExportIkeSa(const uint64_t& ref) = 0;
    virtual void IkeExportIkeSaList() = 0;
    virtual void IkeSetHaMode(IkeHaMode mode) = 0;
    virtual void IkeUpdateRemoteIpPort(const uint64_t& ref, const IkeIpPort& address) = 0;
};

class LpIkeRequests : public IkeRequestsInterface {
public:
    void IkeClear(IkeClearMode mode, void (*callback)(unsigned)) override;
    [[nodiscard]] bool IkeCreateSa(const IkeSimpleTrSel& selector, const FILTER_ID& filter,
                                   const IPSEC_RULE_ID& rule) override;
    [[nodiscard]] bool IkeRekeySa(const uint64_t& ref, const IkeTrSel& selector, const FILTER_ID& filter,
                                  const IPSEC_RULE_ID& rule, uint32_t ahSpi, uint32_t espSpi, uint32_t ipcompSpi,
                                  uint32_t reason) override;
    [[nodiscard]] bool IkeInitiatePmpSession(IkeSaGoal goal, void* session, const IPSEC_RULE_ID& rule,
                                             const uint64_t& ref) override;
    [[nodiscard]] bool IkeDeleteSa(const uint64_t& ref, IkeProtocolNumber protocol, uint32_t spi,
                                   uint32_t reason) override;
    [[nodiscard]] bool IkeDeleteSaBundle(const uint64_t& ref, uint32_t ahSpi, uint32_t espSpi, uint32_t ipcompSpi,
                                         uint32_t reason) override;
    [[nodiscard]] bool IkeCheckLiveness(const uint64_t& ref) override;
    [[nodiscard]] bool IkeNotifyPeer(IkeNotifyType type, const IkePartner& partner, const IkeIpPort& local,
                                     IkeProtocolNumber protocol, uint32_t spi) override;
    [[nodiscard]] bool IkeDeleteIkeSa(const uint64_t& ref) override;
    [[nodiscard]] int IkeImportIkeSa(const uint64_t& ref, IkeSaStorageImport& storage) override;
    [[nodiscard]] int IkeUpdateIkeSa(const uint64_t& ref, IkeSaStorageImport& storage) override;
    [[nodiscard]] int IkeDestroyIkeSa(const uint64_t& ref) override;
    [[nodiscard]] int IkeExportIkeSa(const uint64_t& ref) override;
    // Three exports of every SA, a second apart, so that a peer node that
    // just came up misses none.
    void IkeExportIkeSaList() override;
    void IkeSetHaMode(IkeHaMode mode) override;
    void IkeUpdateRemoteIpPort(const uint64_t& ref, const IkeIpPort& address) override;
    // Rebuilds the sockets when the wanted set changed.
    virtual void RebindUDPsockets();
};

extern LpIkeRequests lpIkeRequests;

// ---- cluster operations: 0 done, 1 failed, 2 wrong cluster mode, 3 no such SA ----
enum : int { IKE_HA_OK = 0, IKE_HA_FAILED = 1, IKE_HA_WRONG_MODE = 2, IKE_HA_NO_SA = 3 };
// Passive node: rebuilds the SA from a full record.
[[nodiscard]] int IkeImportIkeSa(const uint64_t& ref, IkeSaStorageImport& storage);
// Passive node: applies an update record (section 128 or more) to the SA.
[[nodiscard]] int IkeUpdateIkeSa(const uint64_t& ref, IkeSaStorageImport& storage);
// Passive node: destroys the SA at once ("Sync cluster").
[[nodiscard]] int IkeDestroyIkeSa(const uint64_t& ref);
// Not on a passive node: the SA writes its full record.
[[nodiscard]] int IkeExportIkeSa(const uint64_t& ref);
void IkeExportIkeSaList();

// ---- information ----
// One SA's record as its own thread saw it.
struct IkeSaLimitedInfo {
    IkeSaInfo info;
    IkeId myId, peerId, myEapId, peerEapId;
    IkeSaStats stats;
    uint32_t numExchanges = 0;
    uint32_t activeInitiated = 0, activeResponded = 0;
};
// Fills the record on the SA's own thread and waits for it; false for ref 0,
// a missing SA or an SA that dropped the request. Never on the thread that
// runs that SA's events.
[[nodiscard]] bool IkeAccessSaInfo(const uint64_t& ref, IkeSaLimitedInfo& record);
// The same for a walk of a part of the SAs' information and counters (the
// SNMP table reads one field of each SA per column), hinting the rows it
// reads next, whose same part it will read: the information words and the
// statistics outside the part, the identities and the exchange counts are
// left as they are, and so are the part's own words of an SA that reports
// no state (IkeSa::getInfo).
[[nodiscard]] bool IkeAccessSaInfoPart(const uint64_t& ref, const IkeInfoPart& part, IkeSaLimitedInfo& record,
                                       const IkeWalkHint& hint);
// Asks the SA to hand its information to the bridge listener
// (infoAccessIkeSa); false for ref 0 or a missing SA.
[[nodiscard]] bool IkeScheduleAccessSaInfo(const uint64_t& ref, uint32_t unused);
void IkeGetInfo(IkeInfo& info);
// Appends every SA's ref, ascending; true.
bool IkeGetSaList(std::vector<uint64_t>& refs);
uint64_t IkeGetSaRef(uint32_t index);
uint64_t IkeNextGetSaRef(const uint64_t& ref);
// Zeroes the resettable counters (bytes 124 to 435); the numbers of SAs and
// of running exchanges stay.
void IkeClearStat();

// Builds an SA of the record's version from a full record, fills it and
// registers it under ref; false (the new object deleted) when the record is
// unusable or the ref is taken.
[[nodiscard]] bool restoreSa(const uint64_t& ref, IkeSaStorageImport& storage);

// After a new policy was swapped in: every active SA takes the first rule
// of the new policy that fits it (all candidates stored under its ref);
// an SA that fits none, or is not active, goes with its IPsec SAs.
void IkeRebindIkeSaListRules(std::map<uint64_t, std::vector<IKE_RULE_ID>>& rules);
