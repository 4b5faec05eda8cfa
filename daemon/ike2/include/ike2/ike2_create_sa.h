// Ike2ExchangeCreateSa: the base of the IKEv2 exchanges that create IPsec
// SAs (IKE_AUTH and CREATE_CHILD_SA). It holds the negotiated IPsec SA
// entries with their reserved SPIs and lifetimes, the filter and IPsec rule
// the policy chose, the nonces, both traffic-selector sets, the
// encapsulation and the IPComp pairs; it decides the responder's traffic
// selectors, hands a finished bundle to the SA database and deletes the
// SAs of a failed one.
#pragma once

#include <stdint.h>

#include <utility>
#include <vector>

#include "ike/ike_cert.h"
#include "ike/ike_host.h"
#include "ike/ike_ipsec_encap.h"
#include "ike/ike_ipsec_sa.h"
#include "ike/ike_types.h"
#include "ike2/ike2_exchange.h"

// Exchange flag bits of an SA-creating exchange.
enum : uint32_t {
    IKE2_XF_NO_TFC = 0x40,             // the peer gets no TFC padding (condition bit)
    IKE2_XF_ADDITIONAL_TS = 0x200000,  // the answer carries ADDITIONAL_TS_POSSIBLE
    IKE2_XF_BUNDLE_LOADED = 0x100000,
};
// processTrSel's error codes (status << 16 | notify type).
constexpr uint32_t IKE2_TS_UNACCEPTABLE = 0x9A0026;
constexpr uint32_t IKE2_SINGLE_PAIR_REQUIRED = 0x9B0022;
// Query parameters of the SA-creating exchanges.
enum : uint32_t { IKE2_QP_OWN_SELECTOR_PAIR = 22, IKE2_QP_REAUTH_TIME = 25 };

// (engine IPComp algorithm id, CPI) pairs offered or received, no repeats.
class Ike2IpCompList {
public:
    void add(uint32_t algorithm, uint16_t cpi);
    size_t size() const { return pairs_.size(); }
    const std::pair<uint32_t, uint16_t>& at(size_t i) const { return pairs_[i]; }
    void clear() { pairs_.clear(); }

private:
    std::vector<std::pair<uint32_t, uint16_t>> pairs_;
};

class Ike2ExchangeCreateSa : public Ike2Exchange {
public:
    Ike2ExchangeCreateSa(IkeSa* sa, uint32_t extra, IkeRequest* request) : Ike2Exchange(sa, extra, request) {}
    // A failed exchange takes back what it set up in the SA database: the
    // inbound SAs of a loaded bundle, or else its reserved SPIs.
    ~Ike2ExchangeCreateSa() override;

    // 22: this side's selector pair (local first), only when both sides
    // name one address, one protocol and one port.
    void* getQueryParam(IkeQueryParam kind, uint16_t index) override;
    // 25: the peer's reauthentication time (absolute); the earliest wins.
    [[nodiscard]] bool setQueryParam(IkeQueryParam kind, uint16_t slot, const uint8_t* data) override;

    // The responder's decision on the peer's selectors: 0 or an error code
    // to report (IKE2_TS_UNACCEPTABLE).
    uint32_t processTrSel();
    // Installs the negotiated SAs: lifetimes, the PFS secret (peerKe: the
    // peer's public value, none without PFS), the keys, the encapsulation
    // and the bundle. The exchange's status tells a failure.
    void loadBundle(const uint8_t* peerKe, uint32_t peerKeLength);
    // Queues the deletion of the exchange's AH and ESP SAs.
    void deleteIPsecSAs(uint32_t reason);
    // The child SA will not be installed: its reserved SPIs and own CPI go back.
    void releaseReservedSpis();

    // Per protocol (AH, ESP, IPComp): negotiated, and the proposal's lifetime.
    bool negotiated[3] = {false, false, false};
    uint32_t proposalSeconds[3] = {0, 0, 0};
    uint64_t proposalBytes[3] = {0, 0, 0};
    IkeIPsecSa entries;  // reserved (own) SPIs in slots[i].spi[1], keys, lifetimes
    FILTER_ID filter = FILTER_ID_INVALID;
    IPSEC_RULE_ID ipsecRule = IPSEC_RULE_ID_INVALID;
    IkeNonces nonces;
    IkeTrSel ownSel, peerSel;
    IkeIPsecEncap encap;
    Ike2IpCompList ipcomp;
    IkeCryptoHandle dh = nullptr;  // the exchange's DH instance (PFS)
    bool ikeConfig = false;        // the exchange serves IKE configuration
    // The IPComp CPI in slots[2] is an existing SA's (reused on a rekey or
    // found paired with the peer's): the exchange never gives it back.
    bool cpiBorrowed = false;
    // The policy's per-protocol multicore choice for the child keys (null: none).
    bool (*multicore)(unsigned protocol) = nullptr;

private:
    void fail(uint32_t code, uint32_t detail);
    IkeSingleTrSel ownPair_[2];
};
