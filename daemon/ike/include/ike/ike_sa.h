// IkeSa: the version-independent half of one IKE security association, the
// object on which every message, request, timer and query of that
// association runs. The IKEv1 and IKEv2 SAs derive from it and supply the
// exchanges, crypto and protocol timers; the SA table owns the objects.
//
// Every field that another thread reads (state, queues, counters, peer SPI,
// addresses, limits) is read and written under the SA's recursive lock.
#pragma once

#include <stdint.h>
#include <time.h>

#include <deque>

#include "basekit/locks.h"
#include "ike/ike_event.h"
#include "ike/ike_log.h"
#include "ike/ike_types.h"

class IkeExchange;
class IkeExchangeStub;
class IkeInMessage;
class IkeRequest;

// The SA's crypto object; the engine reads only its random-source id.
class IkeCrypto {
public:
    virtual ~IkeCrypto() = default;
    // The engine algorithm id of the SA's random source (0: the provider's default).
    virtual uint32_t randomSource() const { return 0; }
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

// Constant flags (set at construction).
enum : uint16_t {
    IKE_SA_RESPONDER = 0x0001,
    IKE_SA_V2_A = 0x0002,
    IKE_SA_V2_B = 0x0004,
    IKE_SA_V1 = 0x0008,
    IKE_SA_FROM_CLUSTER = 0x0100,
    IKE_SA_REKEY_HEIR = 0x0200,
    IKE_SA_RESUMED = 0x0400,
    IKE_SA_HA_ACTIVE = 0x8000,
};

// Condition flags (`flags`) the codec reads or writes.
enum : uint32_t {
    IKE_SA_NATT_PORT = 0x4,
    IKE_SA_V2_FRAG_A = 0x80,     // IKEv2 fragmentation negotiated (either bit)
    IKE_SA_V2_FRAG_B = 0x200,
    IKE_SA_VERIFIED = 0x10000,
    IKE_SA_FOREIGN_PORT = 0x80000,
    IKE_SA_INITIAL_CONTACT = 0x100000,
    IKE_SA_FRAGMENTING = 0x200000,
};

class IkeSa : public basekit::ObjectLevelLockable {
public:
    // A cluster copy: only these four fields are set; the rest is zero until
    // its import fills it.
    IkeSa(uint8_t version, uint64_t mySpi, IkeExchangeType exchangeType, uint16_t constFlags);
    virtual ~IkeSa();
    IkeSa(const IkeSa&) = delete;
    IkeSa& operator=(const IkeSa&) = delete;

    // The SA's crypto object (its random source serves nonces).
    virtual IkeCrypto* crypto() = 0;

    // Codec accessors, each under the SA lock.
    bool isResponder() const { return (constFlags & IKE_SA_RESPONDER) != 0; }
    bool isResumed() const { return (constFlags & IKE_SA_RESUMED) != 0; }
    uint8_t getState() const;
    uint8_t progress() const { return getState() & 0x0F; }
    uint32_t getFlags() const;
    void setFlags(uint32_t set, uint32_t clear = 0);
    uint64_t getPeerSpi() const;
    // Sets the peer's SPI (the one operation of the SA the message code writes).
    void peerSPI(uint64_t spi);
    int logLevel() const { return logger.level; }
    // Identity of the SA's events: own SPI, message id 0, the SA's level.
    TLogIdent logIdent() const;

    // Counters of the codec, under the lock.
    void countReceived(uint32_t bytes);
    void countInvalid();
    void countDuplicate();
    void countSent(uint32_t bytes, bool fragment);
    void countRetransmission();
    void noteSentSize(uint32_t length);

    // Fields, in declaration order (widths of the record the cluster and bridge see).
    IkeEvent* currentEvent = nullptr;
    int32_t refCount = 1;
    uint32_t markerBits = 0;
    uint32_t deleteWord = 0;
    uint32_t saTimerKey = 0;
    uint32_t oldMessagesPending = 0;
    time_t lastLiveness = 0;
    std::deque<IkeEvent*> eventQueue;
    std::deque<IkeRequest*> requestQueue;
    void* peerIdNode = nullptr;
    void* addressNode = nullptr;
    void* spiNode = nullptr;
    uint8_t version = 0;
    uint8_t exchangeType = 0;
    uint16_t constFlags = 0;
    uint8_t goal = 0;
    uint8_t state = 0;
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
    void* natKa = nullptr;
    IkeLogger logger;
    IkeSaStats stats;
};
