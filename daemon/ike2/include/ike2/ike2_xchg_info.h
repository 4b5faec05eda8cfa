// Ike2ExchangeINFO: the INFORMATIONAL exchange on an established IKEv2 SA
// in both roles: deletion of child SAs or of the IKE SA, a fatal error
// report, a notify, a liveness check (an empty message), and the window,
// QCD and cluster synchronisation notifies; and the configuration and
// management transactions, whose management transfers chain exchanges.
#pragma once

#include <stdint.h>

#include "ike/ike_attributes.h"
#include "ike/ike_requests.h"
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
    IKE2_GOAL_TRANSFER_LSP = 16,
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

    // 19 the received CFG type, 20 the number of received attributes.
    unsigned numQueryParams(IkeQueryParam kind, uint16_t slot) override;
    // 1 with 1 the message attributes go to (the second message once one
    // is open), 1 with 2 the attribute list, 23 the address of the
    // management session cell.
    void* getQueryParam(IkeQueryParam kind, uint16_t index) override;
    // 20 with an index: that received attribute (null past the end).
    void* getQueryParam(IkeQueryParam kind, uint16_t slot, uint32_t index) override;
    // 19 the type to send (once: before anything was received the type of
    // this message, afterwards a second message of that type), 23 the
    // management session.
    [[nodiscard]] bool setQueryParam(IkeQueryParam kind, uint16_t slot, const uint8_t* data) override;
    // Opens the second message (a new request of that type) that the next
    // INFORMATIONAL exchange sends: header, Encrypted payload still to
    // seal, CP header; false when one is open already.
    [[nodiscard]] bool openSecondMessage(uint8_t type);
    // The second message goes to the IKE SA, which starts the next
    // exchange with it once this one has ended.
    void scheduleSecondMessage();

    uint8_t kind() const { return condBytes[4]; }
    void setKind(uint8_t k) { condBytes[4] = k; }
    void setGoal(uint8_t g);
    Ike2Sa* sa2() const;

    uint8_t goal = 0;
    bool deleteIkeSa = false;
    // Responder: the peer's SPIs of its Delete payloads, replaced by the
    // own inbound SPIs reported back. Initiator: the SPIs the reply names.
    IkeIPsecSPIs spis[3];
    IkeAttrList cfg;             // the configuration transaction's attributes
    IkeRequestTransaction next;  // carries the second message
    bool secondPending = false;
    void* context = nullptr;  // the management session's, which its end reports
    void* session = nullptr;  // query parameter 23: first the context, then as the management side sets it
};

// The script of the exchange.
extern const IkeScript ike2InfoScript[];
