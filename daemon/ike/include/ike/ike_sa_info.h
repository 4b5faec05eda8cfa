// The information record of one IKE SA that the monitor reads raw over the
// bridge (160 bytes, host order), and the read access to an SA that the
// engine hands the bridge listener and the policy on the SA's own thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "ike/ike_types.h"

struct IkeSaStats;

struct IkeSaInfo {
    uint32_t role;   // 0 initiator, 1 responder
    uint32_t major;  // IKE version, major
    uint32_t minor;  // the version byte's low nibble
    uint32_t goal;
    uint32_t state;  // monitor state code (0: dead, nothing further is filled)
    uint32_t peerType;
    uint32_t exchangeType;  // the exchange that created the SA
    uint32_t startTime;
    uint64_t peerIdRef;
    uint64_t mySpi;
    uint64_t peerSpi;
    uint32_t localAddress, localPort;
    uint32_t remoteAddress, remotePort;
    uint32_t mySigAlg, peerSigAlg;        // bits 8-23 of the auth words
    uint32_t myAuthClass, peerAuthClass;  // bits 24-28
    uint32_t myAuthDetail, peerAuthDetail;
    uint32_t natt;  // NAT traversal code 0-11
    uint32_t redirectIp;
    uint32_t stateFlags;  // 1 from the cluster, 2 resumed, 4 condition 0x1000000
    uint32_t features;    // filled by the version SA
    uint32_t cipher, hash, integrity, prf, dhGroup;
    uint32_t ikeRule;
    uint32_t logLevel;
    uint32_t expiry;  // creation time + lifetime, 0 unlimited
    uint64_t expireTraffic;
    uint32_t expireChildren;
    uint32_t expireEncMessages;
};
static_assert(sizeof(IkeSaInfo) == 160, "the monitor reads the record raw");
static_assert(offsetof(IkeSaInfo, peerIdRef) == 32 && offsetof(IkeSaInfo, localAddress) == 56 &&
                  offsetof(IkeSaInfo, cipher) == 112 && offsetof(IkeSaInfo, expireTraffic) == 144,
              "the monitor reads the record raw");

// Which words of IkeSaInfo a reader asks for: bit k for the field that
// starts at the k-th 4-byte word (one bit for an 8-byte field). A walk of
// the SNMP table shows one field of every SA per column, and reading only
// that field touches a few of the SA's cache lines instead of all of them.
// The version, role, goal and state are always filled.
using IkeInfoWords = uint64_t;
constexpr IkeInfoWords kIkeInfoAll = ~(IkeInfoWords)0;
constexpr IkeInfoWords ikeInfoWord(size_t offset) { return (IkeInfoWords)1 << (offset / 4); }
#define IKE_INFO_WORD(field) ikeInfoWord(offsetof(IkeSaInfo, field))
static_assert(sizeof(IkeSaInfo) / 4 <= 64, "a bit for every word");

// What a read of an SA's record fills: the words of its information and
// whether the statistics block.
struct IkeInfoPart {
    IkeInfoWords words = kIkeInfoAll;
    bool stats = true;
};

// A short record on one exchange slot of an SA.
struct IkeExchangeInfo {
    uint32_t seq;
    uint32_t mid;
    uint32_t responder;  // bit 0 of the slot's type byte
    uint32_t type;       // the rest of that byte
    uint32_t goal;
    uint32_t kind;  // 4 slot flag set, 3 no exchange, 2 waiting for a query, 1 running
};

class IkeSaInfoAccess {
public:
    virtual ~IkeSaInfoAccess() = default;
    virtual const IkeSaInfo& info() const = 0;
    virtual const IkeId& id(IkePersonality who) const = 0;
    virtual const IkeId& eapid(IkePersonality who) const = 0;
    virtual const IkeSaStats& statistics() const = 0;
    virtual uint32_t numExchanges() const = 0;
    virtual uint32_t numActiveExchanges(IkeRole role) const = 0;
    // The index-th exchange slot's record; null past the last.
    virtual const IkeExchangeInfo* exchangeInfo(uint32_t index) = 0;
    virtual void updateIkeSaRule(IKE_RULE_ID rule) = 0;
};
