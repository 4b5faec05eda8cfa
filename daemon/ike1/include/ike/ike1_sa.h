// The IKEv1 (ISAKMP) IKE SA: its exchange slots by message ID, the key set,
// dead-peer detection, the SA timer policy, the traffic limits and the
// phase-1 rekey; and the IKEv1 entry points of the engine (getSA1,
// createSA1, importSa1, setExchangeType1, nextSaTrial1, in ike_version.h),
// which ike1Version gives the engine.
#pragma once

#include <stdint.h>
#include <time.h>

#include <map>
#include <memory>
#include <vector>

#include "ike/ike1_crypto.h"
#include "ike/ike1_exchange.h"
#include "ike/ike_sa.h"
#include "ike/ike_version.h"

// Dead-peer detection (RFC 3706) of one SA.
struct Ike1DPD {
    uint32_t sequence = 0;      // of the next R-U-THERE; random 31 bits at first
    uint32_t peerSequence = 0;  // highest R-U-THERE received
    uint32_t limit = 0;         // seconds the current series may last
    uint64_t timerKey = 0;      // set 3 of the timer service; 0 not armed
    time_t seriesStart = 0;     // 0: no series runs
    uint16_t count = 0;         // R-U-THEREs of the series (saturates at 9)

    // The wait before the next R-U-THERE: the requester's back-off cut to
    // what is left of the series (60 s with a verified peer, else 5 s).
    uint32_t next(bool peerVerified);
};

class Ike1Sa : public IkeSa {
public:
    // A new initiator SA (version 0x10, constant flags 8).
    Ike1Sa(IkeSaGoal goal, IkeExchangeType exchangeType, const IKE_RULE_ID& rule, const IkeIpPort& local,
           const IkeIpPort& remote);
    // A responder SA for a first message (constant flags 9).
    Ike1Sa(uint8_t version, IkeExchangeType exchangeType, uint64_t peerSpi, const IkeIpPort& local,
           const IkeIpPort& remote, uint32_t conditionFlags);
    // A cluster copy.
    Ike1Sa(uint8_t version, uint64_t saRef, IkeExchangeType exchangeType, uint16_t constFlags);
    ~Ike1Sa() override;

    void clear() override;
    void expired(bool force) override;
    void setSaTimer() override;
    void processTimerEvent(unsigned kind) override;
    bool mayInitExchange(const IkeRequest* request, bool paused) override;
    IkeExchange* getExchange(IkeInMessage* message) override;
    IkeExchange* getExchange(IkeRequest* request) override;
    [[nodiscard]] bool delExchange(const IkeExchangeStub* slot) override;
    uint32_t numExchanges() override { return (uint32_t)exchanges.size(); }
    IkeExchangeStub* getExchangeInfo(unsigned index) override;
    bool checkLivenessInProgress() override { return dpd.timerKey != 0; }
    bool operationInProgress(IkeRole, unsigned, unsigned, unsigned, bool) override { return false; }
    IkeCrypto* crypto() override { return &keys; }
    void getInfoLocked(IkeSaInfo& info, IkeInfoWords words) override;
    void getFeatures(IkeLogBuffer& out) override;
    void checkTraffic() override;
    // The engine's SA fields, then the IKEv1 rows.
    [[nodiscard]] bool exportSa(unsigned short section, IkeSaStorageExport& out) override;
    [[nodiscard]] bool importSa(unsigned short section, IkeSaStorageImport& in, IkeIpPort* original) override;
    // The IKEv1 rows of a record of backup type section (1 full, 129
    // update): the hash length, last block and SKEYID_d/a/e with their
    // type words, the DPD sequence. Import reopens the key set's PRFs and
    // its cipher (SKEYID_e expanded again); false with event 105 for a
    // malformed field or a crypto failure, event 106 per absent field.
    void exportFields(unsigned short section, IkeSaStorageExport& out);
    [[nodiscard]] bool importFields(unsigned short section, IkeSaStorageImport& in);
    // Its steps: the hash length and key rows (each key reopened), the DPD
    // sequence; `missing` set for an absent field.
    bool importKeys(IkeSaStorageImport& in, bool& missing);
    bool reopenKey(unsigned row, const uint8_t* bytes, uint32_t length);
    bool importDpd(IkeSaStorageImport& in, bool& missing);

    // Binds x to a new slot of message ID mid (network order); false when
    // the ID is taken.
    [[nodiscard]] bool addExchange(Ike1Exchange* x, uint32_t mid);
    IkeExchangeStub* getExchangeStub(uint32_t mid);
    // The exchange an error notification concerns: the phase-1 exchange
    // while it runs, else the other one when exactly two run (not except).
    IkeExchange* findExchange(IkeExchange* except);
    // The first exchange, in message-ID order, that negotiates the IPsec SA
    // of that protocol and SPI.
    IkeExchange* findExchange(IkeProtocolNumber protocol, uint32_t spi);
    // Starts a fresh phase 1 on a new SA that will succeed this one.
    void rekeySa(uint32_t reasonWord, bool fromTraffic);
    // The SA timer's due time from creation (seconds).
    uint32_t saTimerDue() const;
    void addDpdTimer(uint32_t seconds);
    void delDpdTimer();
    // The peer's DELETE named this SA: it ends with that reason word a
    // moment later (the SA timer), deleting (phase 2) until then. Received
    // datagrams run concurrently, so an informational the peer sent just
    // before (the deletion of its IPsec SAs) may come after this one and
    // must still find the SA and its keys.
    void endByPeer(uint32_t reasonWord);

    std::map<uint32_t, std::unique_ptr<IkeExchangeStub>> exchanges;  // by message ID (network order)
    std::vector<std::unique_ptr<IkeExchangeStub>> retired;           // removed, freed at the next removal
    Ike1Crypto keys;
    Ike1DPD dpd;
    uint32_t peerDeleteWord = 0;  // set by endByPeer, under the lock

private:
    void removeSlots();
    // reason 81 unless a reason of 81 or lower is recorded.
    void internalError();
};

// The slot of an IKEv1 exchange.
class Ike1ExchangeStub : public IkeExchangeStub {};

// The IKEv1 operations of the engine; tunneld registers them at
// start (ikeRegisterVersion).
extern const IkeVersionOps ike1Version;
