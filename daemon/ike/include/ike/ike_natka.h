// NAT keepalives: when this host is behind a NAT, the NAT's mapping of the
// IKE and ESP-in-UDP flow must be kept open. Every pair of local and remote
// endpoints used by such an IKE SA has one keepalive entry; its timer (set 2
// of the timer service, delivered directly, without an SA event) sends the
// one-byte 0xFF datagram whenever no IKE message went that way for a
// keepalive interval (NATKA_INTERVAL). SAs between the same endpoints share
// one entry. Until a list is installed (`ikeNatKaList` null) no keepalive is
// kept.
#pragma once

#include <stdint.h>
#include <time.h>

#include <map>
#include <memory>
#include <utility>

#include "basekit/locks.h"
#include "ike/ike_types.h"

class IkeSa;

class IkeNatKa {
public:
    virtual ~IkeNatKa() = default;
    // The entry's timer is due (called with no engine lock held).
    virtual void timerEvent() = 0;
    // One SA stops using the entry (under the entry's own lock).
    virtual void release() = 0;
    // An IKE message went to the remote end at that time.
    virtual void noteSent(time_t) {}
};

class IkeNatKaList {
public:
    virtual ~IkeNatKaList() = default;
    // Joins the SA to the entry of its endpoints (made when there is none)
    // and stores the entry in the SA.
    virtual void addNatKa(IkeSa* sa) = 0;
};

// The engine's keepalive list; null while keepalives are not running.
extern IkeNatKaList* ikeNatKaList;

class IkeNatKaTable;

// One pair of endpoints. Owned by its table; removes itself from it when its
// timer finds it unused for more than 2 x EXCHANGE_TIMEOUT.
class IkeNatKaEntry : public IkeNatKa, private basekit::ObjectLevelLockable {
public:
    IkeNatKaEntry(IkeNatKaTable& table, const IkeIpPort& local, const IkeIpPort& remote);
    ~IkeNatKaEntry() override;
    IkeNatKaEntry(const IkeNatKaEntry&) = delete;
    IkeNatKaEntry& operator=(const IkeNatKaEntry&) = delete;

    // One user, no idle round, last sent now, the first round an interval ahead.
    void start();
    void timerEvent() override;
    void release() override;
    void noteSent(time_t when) override;

    uint32_t users() const;
    uint8_t idleRounds() const;

    const IkeIpPort local, remote;

private:
    friend class IkeNatKaTable;
    void addUser();
    // Arms the next round that many seconds ahead (under the entry's lock).
    void armNL(long seconds);

    IkeNatKaTable& table_;
    uint64_t timerKey_ = 0;
    time_t lastSent_ = 0;
    bool trafficSeen_ = false;
    uint8_t idleRounds_ = 0;
    uint32_t users_ = 0;
};

// The entries by their pair of endpoints; the table owns them.
class IkeNatKaTable : public IkeNatKaList, private basekit::ObjectLevelLockable {
public:
    IkeNatKaTable() = default;
    ~IkeNatKaTable() override;
    IkeNatKaTable(const IkeNatKaTable&) = delete;
    IkeNatKaTable& operator=(const IkeNatKaTable&) = delete;

    void addNatKa(IkeSa* sa) override;
    // Removes and destroys the entry, unless an SA joined it meanwhile (then
    // its rounds go on). True when it was removed.
    bool delNatKa(IkeNatKaEntry& entry);

    size_t size() const;
    // The entry of these endpoints, null when there is none.
    IkeNatKaEntry* find(const IkeIpPort& local, const IkeIpPort& remote) const;

private:
    std::map<std::pair<IkeIpPort, IkeIpPort>, std::unique_ptr<IkeNatKaEntry>> entries_;
};
