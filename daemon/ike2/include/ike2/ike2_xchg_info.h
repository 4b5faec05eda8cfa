// Ike2ExchangeINFO: the INFORMATIONAL exchange on an established IKEv2 SA
// in both roles: deletion of child SAs or of the IKE SA, a fatal error
// report, a notify, a liveness check (an empty message), and the window,
// QCD and cluster synchronisation notifies.
#pragma once

#include <stdint.h>

#include "ike/ike_attributes.h"
#include "ike/ike_types.h"
#include "ike2/ike2_delete.h"
#include "ike2/ike2_exchange.h"
#include "ike2/ike2_mid_sync.h"

class Ike2Sa;

// The kinds of the exchange (condition byte 4).
enum : uint8_t {
    IKE2_KIND_EMPTY = 0,
    IKE2_KIND_ERROR = 1,
    IKE2_KIND_NOTIFY = 2,
    IKE2_KIND_DELETE = 3,
    IKE2_KIND_CONFIG = 4,
    IKE2_KIND_WINDOW = 16,
    IKE2_KIND_QCD = 140,
    IKE2_KIND_SYNC = 150,
};
// Exchange goals.
enum : uint8_t {
    IKE2_GOAL_LIVENESS = 11,
    IKE2_GOAL_NOTIFY = 12,
    IKE2_GOAL_DELETE_IKE = 13,
    IKE2_GOAL_DELETE_IPSEC = 14,
    IKE2_GOAL_SYNC = 18,
    IKE2_GOAL_QCD = 21,
};

class Ike2ExchangeINFO : public Ike2Exchange, public Ike2MidSyncState {
public:
    Ike2ExchangeINFO(Ike2Sa* sa, IkeRequest* request);
    // The responder deletes its IKE SA when the peer asked for it or
    // reported a fatal error.
    ~Ike2ExchangeINFO() override;

    uint8_t exchange() const override { return 37; }
    IkeExchangeType exchangeType() const override { return IKE_XCHG_INFO2; }
    unsigned exchangeGoal() const override { return goal; }
    void resetScript() override;
    void init(Ike2Sa* sa, IkeRequest* request) override;
    // A child-SA deletion of this exchange covers that SA.
    bool related(unsigned protocol, unsigned spi, bool flag) override;
    void wndResize() override;
    void logFinish() override;

    uint8_t kind() const { return condBytes[4]; }
    void setKind(uint8_t k) { condBytes[4] = k; }
    void setGoal(uint8_t g);
    Ike2Sa* sa2() const;

    uint8_t goal = 0;
    bool deleteIkeSa = false;
    // Responder: the peer's SPIs of its Delete payloads, replaced by the
    // own inbound SPIs reported back. Initiator: the SPIs the reply names.
    IkeIPsecSPIs spis[3];
    IkeAttrList cfg;  // the configuration transaction's attributes
};

// The script of the exchange.
extern const IkeScript ike2InfoScript[];
