// Ike2Sa: the IKEv2 kind of IKE SA. Beside the version-independent SA it
// holds the two message-id windows (the exchanges this side initiates and
// those the peer initiates), the key set, the timer policy with the defer
// timer, the preferred DH group, the reauthentication time, the peer's QCD
// token and the key of the last cluster synchronisation request answered.
// The IKEv2 entry points of the engine (getSA2, createSA2, importSa2,
// setExchangeType2, nextSaTrial2) are declared in ike/ike_version.h;
// ike2Version gives them to the engine.
#pragma once

#include <stdint.h>

#include "ike/ike_sa.h"
#include "ike/ike_version.h"
#include "ike2/ike2_crypto.h"
#include "ike2/ike2_exchange.h"
#include "ike2/ike2_timers.h"
#include "ike2/ike2_window.h"

// Condition flags of an IKEv2 SA (IkeSa::flags) that name negotiated features.
enum : uint32_t {
    IKE2_SA_MID_SYNC = 0x400,
    IKE2_SA_SN_SYNC = 0x800,
    IKE2_SA_REDIRECT = 0x1000,
    IKE2_SA_MOBIKE = 0x2000,
};
// getInfo's feature bits of the SA record.
enum : uint32_t {
    IKE2_INFO_FRAGMENTATION = 0x2,
    IKE2_INFO_MOBIKE = 0x100,
    IKE2_INFO_REDIRECT = 0x200,
    IKE2_INFO_MID_SYNC = 0x400,
    IKE2_INFO_SN_SYNC = 0x800,
    IKE2_INFO_QCD = 0x1000,
};
// The SA's deletion word when no exchange can serve a request (internal error).
constexpr uint32_t IKE2_DELETE_NO_EXCHANGE = 0x510000;

class Ike2Sa : public IkeSa {
public:
    // A responder SA for a first message (constant flags get 0x6 added;
    // condition flags: the header offset of the non-ESP marker).
    Ike2Sa(uint8_t version, IkeSaGoal goal, IkeExchangeType exchangeType, uint64_t peerSpi, const IkeIpPort& local,
           const IkeIpPort& remote, const IKE_RULE_ID& rule, uint16_t constFlags, uint32_t conditionFlags);
    // A cluster copy (constant flags get 0x6 added); importSa fills the rest.
    Ike2Sa(uint8_t version, uint64_t mySpi, IkeExchangeType exchangeType, uint16_t constFlags);
    // The heir of an IKE SA rekey: takes the parent's preferred DH group and
    // reauthentication time; its lifetime ends no later than that time.
    Ike2Sa(Ike2Sa* parent, uint64_t peerSpi, IkeExchangeType exchangeType, uint16_t constFlags);
    ~Ike2Sa() override;

    void clear() override;
    void expired(bool force) override { timers.expired(force); }
    void setSaTimer() override { timers.setSaTimer(); }
    void processTimerEvent(unsigned kind) override;
    bool mayInitExchange(const IkeRequest* request, bool paused) override;
    IkeExchange* getExchange(IkeInMessage* message) override;
    IkeExchange* getExchange(IkeRequest* request) override;
    [[nodiscard]] bool delExchange(const IkeExchangeStub* slot) override;
    uint32_t numExchanges() override { return initiatorWnd.tied() + responderWnd.tied(); }
    IkeExchangeStub* getExchangeInfo(unsigned index) override;
    bool checkLivenessInProgress() override;
    bool operationInProgress(IkeRole role, unsigned mask, unsigned protocol, unsigned spi, bool flag) override;
    IkeCrypto* crypto() override { return &keys; }
    void getInfoLocked(IkeSaInfo& info, IkeInfoWords words) override;
    void getFeatures(IkeLogBuffer& out) override;
    void checkTraffic() override { timers.checkTraffic(); }
    [[nodiscard]] bool exportSa(unsigned short section, IkeSaStorageExport& out) override;
    [[nodiscard]] bool importSa(unsigned short section, IkeSaStorageImport& in, IkeIpPort* original) override;
    bool clusterSyncNegotiated() const override { return (getFlags() & (IKE2_SA_MID_SYNC | IKE2_SA_SN_SYNC)) != 0; }

    // An IKE_AUTH exchange continues this side's IKE_SA_INIT exchange in its
    // slot: it takes the next message id and the window moves past both.
    void advanceMID(Ike2Exchange* x);
    // The slot of a received message (a response in the initiator window, a
    // request in the responder window; an IKE_AUTH request reaches the
    // IKE_SA_INIT exchange that answered the first request).
    IkeExchangeStub* getExchangeStub(IkeInMessage* message);
    // The first exchange of this side from index on whose request's bit is
    // in mask; index moves past each slot examined.
    Ike2Exchange* getInitiatedExchange(unsigned mask, unsigned& index);
    [[nodiscard]] bool setDeferTimer(bool immediate) { return timers.setDeferTimer(immediate); }
    void delDeferTimer() { timers.delDeferTimer(); }
    void rekeySa(uint32_t reason, bool deleteOld) { timers.rekeySa(reason, deleteOld); }
    [[nodiscard]] int encryptMessage(const uint8_t* in, uint8_t* out, unsigned ivOffset, unsigned icvOffset);
    [[nodiscard]] int decryptMessage(const uint8_t* in, uint8_t* out, unsigned ivOffset, unsigned icvOffset);

    Ike2Exchanges initiatorWnd;
    Ike2Exchanges responderWnd;
    Ike2Crypto keys;
    Ike2SaTimers timers;  // traffic jitter, reauthentication time, defer timer
    uint32_t preferredDh = 0;
    Ike2KeyCopy qcdToken;  // the peer's; empty none
    uint32_t haSyncKey = 0;

private:
    // The deletion word 0x510000 unless an internal error up to limit stands.
    void internalError(uint32_t limit);
    IkeExchange* refuse(IkeInMessage* message);
};

// Exchanges of this side that may end in Ike2Sa's message-id window rules:
// the end of a tied exchange (Ike2Exchange's destructor) calls this.
void ike2ExchangeEnded(Ike2Exchange* x);

// The IKEv2 operations of the engine; tunneld registers them at start
// (ikeRegisterVersion). Quick Crash Detection is off until the QCD unit is
// in the unit table (ike2_units.h).
extern const IkeVersionOps ike2Version;
