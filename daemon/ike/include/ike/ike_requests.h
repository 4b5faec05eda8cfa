// The requests the rest of the daemon makes of an IKE SA, one class per
// kind: its type number and bit, when the SA is ready for it, what it
// carries (copied field by field when the SA queues it), what it does when
// it runs and when its exchange ends.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "ike/ike_event.h"
#include "ike/ike_out_message.h"
#include "ike/ike_types.h"
#include "secret_wipe.h"

class IkeSa;

// The text given to the management side when a management request fails
// (by the reason code of the failure).
const char* describeError(uint16_t code);

// The base of every request that may need a new IKE SA.
class IkeRequestCreateSa : public IkeRequest {
public:
    // The peer address to use when the policy gives none.
    virtual uint32_t dstIp() const { return 0; }
    // Runs the request on the SA; an IKEv1 SA with a filter first makes sure
    // the peer got its configuration when the policy pushes one.
    void processCreateIPsecSaRequest(IkeSa* sa, const FILTER_ID* filter);

    IPSEC_RULE_ID ipsecRule = IPSEC_RULE_ID_INVALID;
    uint32_t pfsGroup = 0;  // the child SA's DH group the peer asked for; 0: the policy's first
    uint8_t attempts = 0;   // exchanges run for it before
    unsigned attemptCount(const IkeSa*) const override { return attempts; }

protected:
    IkeRequestCreateSa() = default;
    IkeRequestCreateSa(const IkeRequestCreateSa&) = default;
};

class IkeRequestDeleteIkeSa : public IkeRequest {
public:
    explicit IkeRequestDeleteIkeSa(uint32_t reason) : reason(reason) {}
    IkeEvent* clone() override { return isClone() ? this : new IkeRequestDeleteIkeSa(*this); }
    void process(IkeSa* sa) override;
    unsigned reqType() const override { return IKE_REQ_DELETE_IKE_SA; }
    unsigned reqBit() const override { return 0x0002; }
    bool saReady(const IkeSa*) const override { return true; }
    // Destroys the exchange's IKE SA with the reason.
    bool done(const IkeExchange* x) override;

    uint32_t reason;

private:
    IkeRequestDeleteIkeSa(const IkeRequestDeleteIkeSa&) = default;
    void runDeleteExchange(IkeSa* sa);
};

class IkeRequestXauth : public IkeRequest {
public:
    IkeRequestXauth() = default;
    IkeEvent* clone() override { return isClone() ? this : new IkeRequestXauth(*this); }
    unsigned reqType() const override { return IKE_REQ_XAUTH; }
    unsigned reqBit() const override { return 0x0004; }
    bool saReady(const IkeSa* sa) const override;
    // A failed user authentication deletes the IKE SA with its verdict.
    bool done(const IkeExchange* x) override;

private:
    IkeRequestXauth(const IkeRequestXauth&) = default;
};

class IkeRequestHaSync : public IkeRequest {
public:
    IkeRequestHaSync() = default;
    IkeEvent* clone() override { return isClone() ? this : new IkeRequestHaSync(*this); }
    void process(IkeSa* sa) override;
    unsigned reqType() const override { return IKE_REQ_HA_SYNC; }
    unsigned reqBit() const override { return 0x0010; }
    bool saReady(const IkeSa* sa) const override;

private:
    IkeRequestHaSync(const IkeRequestHaSync&) = default;
};

class IkeRequestSendQcdToken : public IkeRequest {
public:
    IkeRequestSendQcdToken() = default;
    IkeEvent* clone() override { return isClone() ? this : new IkeRequestSendQcdToken(*this); }
    // Takes the current secret and runs unless QCD is off.
    void process(IkeSa* sa) override;
    unsigned reqType() const override { return IKE_REQ_SEND_QCD_TOKEN; }
    unsigned reqBit() const override { return 0x0020; }
    bool saReady(const IkeSa* sa) const override;

    secret::String secret;  // the QCD secret taken when processed

private:
    IkeRequestSendQcdToken(const IkeRequestSendQcdToken&) = default;
};

class IkeRequestCreateIPsecSa : public IkeRequestCreateSa {
public:
    IkeRequestCreateIPsecSa() = default;
    IkeEvent* clone() override { return isClone() ? this : new IkeRequestCreateIPsecSa(*this); }
    void process(IkeSa* sa) override;
    unsigned reqType() const override { return IKE_REQ_CREATE_IPSEC_SA; }
    unsigned reqBit() const override { return 0x0100; }
    // A failure is reported to the SA database (final when no further try
    // is expected), with what failed, unless the request asks for no report.
    bool done(const IkeExchange* x) override;
    void setFailure(const std::string& text) override { failure = text; }
    uint32_t dstIp() const override { return trsel.first[1].first; }

    uint32_t reserved = 0;
    FILTER_ID filter = FILTER_ID_INVALID;
    IkeTrSel trsel;
    uint8_t noReport = 0;
    std::string failure;  // the failed creation's end text, when it ended without an exchange

private:
    IkeRequestCreateIPsecSa(const IkeRequestCreateIPsecSa&) = default;
};

class IkeRequestRekeyIPsecSa : public IkeRequestCreateSa {
public:
    IkeRequestRekeyIPsecSa() = default;
    IkeEvent* clone() override { return isClone() ? this : new IkeRequestRekeyIPsecSa(*this); }
    // Runs only when every old SA is current in the SA database and no
    // operation on it is in progress.
    void process(IkeSa* sa) override;
    unsigned reqType() const override { return IKE_REQ_REKEY_IPSEC_SA; }
    unsigned reqBit() const override { return 0x0200; }
    // After success the old SAs are deleted with the request's reason.
    bool done(const IkeExchange* x) override;
    uint32_t dstIp() const override { return trsel.first[1].first; }

    uint32_t reserved = 0;
    uint32_t reason = 0;
    uint32_t oldSpi[3] = {0, 0, 0};  // AH, ESP, IPComp; 0 none
    FILTER_ID filter = FILTER_ID_INVALID;
    IkeTrSel trsel;

private:
    IkeRequestRekeyIPsecSa(const IkeRequestRekeyIPsecSa&) = default;
};

class IkeRequestDeleteIPsecSa : public IkeRequest {
public:
    explicit IkeRequestDeleteIPsecSa(uint32_t reason) : reason(reason) {}
    IkeEvent* clone() override { return isClone() ? this : new IkeRequestDeleteIPsecSa(*this); }
    // For reasons 2 to 4 every listed SA must be known and idle, else the
    // request is dropped.
    void process(IkeSa* sa) override;
    unsigned reqType() const override { return IKE_REQ_DELETE_IPSEC_SA; }
    unsigned reqBit() const override { return 0x0400; }
    bool saReady(const IkeSa* sa) const override;

    void addSpi(IkeProtocolNumber protocol, uint32_t spi);
    unsigned count(unsigned protocol) const { return spis[protocol].size() / 4u; }
    uint32_t spi(unsigned protocol, unsigned i) const;
    bool contains(unsigned protocol, uint32_t spi) const;

    uint32_t reason;
    IkeData<8> spis[3];  // AH, ESP, IPComp: 32-bit SPIs

private:
    IkeRequestDeleteIPsecSa(const IkeRequestDeleteIPsecSa&) = default;
};

class IkeRequestInitiatePmpSession : public IkeRequestCreateSa {
public:
    IkeRequestInitiatePmpSession() = default;
    IkeEvent* clone() override { return isClone() ? this : new IkeRequestInitiatePmpSession(*this); }
    unsigned reqType() const override { return IKE_REQ_INITIATE_PMP; }
    unsigned reqBit() const override { return 0x0800; }
    // Ends the management session with the failure's text, or without one.
    bool done(const IkeExchange* x) override;
    void setError(uint16_t code) override { error = code; }

    uint32_t reserved = 0;
    void* session = nullptr;
    uint16_t error = 0;

private:
    IkeRequestInitiatePmpSession(const IkeRequestInitiatePmpSession& o)
        : IkeRequestCreateSa(o), reserved(o.reserved), session(o.session) {}
};

class IkeRequestTransaction : public IkeRequest {
public:
    IkeRequestTransaction() = default;
    IkeEvent* clone() override;
    // Resumes the prepared message's forming on the exchange (code 0xF000).
    void process(IkeSa* sa) override;
    unsigned reqType() const override { return IKE_REQ_TRANSACTION; }
    unsigned reqBit() const override { return 0x1000; }
    bool saReady(const IkeSa* sa) const override;
    bool done(const IkeExchange* x) override;
    void setError(uint16_t code) override { error = code; }

    uint16_t identifier = 0;
    uint8_t attrClass = 0;  // 2: user authentication
    uint8_t awaitedType = 0;
    uint32_t value = 0;
    IkeOutMessage message;
    IkeFormOutMessageHelper form;  // the prepared message's forming state
    std::vector<uint8_t> data;
    std::string text;
    void* session = nullptr;  // the management session's context, which its end reports
    void* pmpCell = nullptr;  // query parameter 23 of the exchange it starts, as the last one left it
    uint16_t error = 0;
};

class IkeRequestIkeCfg : public IkeRequest {
public:
    explicit IkeRequestIkeCfg(uint32_t mode) : mode(mode) {}
    IkeEvent* clone() override { return isClone() ? this : new IkeRequestIkeCfg(*this); }
    unsigned reqType() const override { return IKE_REQ_IKE_CFG; }
    unsigned reqBit() const override { return 0x2000; }

    uint32_t mode;  // 3: push the forced address

private:
    IkeRequestIkeCfg(const IkeRequestIkeCfg&) = default;
};

class IkeRequestCheckLiveness : public IkeRequest {
public:
    explicit IkeRequestCheckLiveness(uint32_t force = 0, uint32_t sequence = 0) : force(force), sequence(sequence) {}
    IkeEvent* clone() override { return isClone() ? this : new IkeRequestCheckLiveness(*this); }
    // Runs only when the peer agreed liveness checks (IKEv1), no check runs
    // (unless forced) and the peer was silent for DPD_IDLE_TIME.
    void process(IkeSa* sa) override;
    unsigned reqType() const override { return IKE_REQ_CHECK_LIVENESS; }
    unsigned reqBit() const override { return 0x4000; }
    bool saReady(const IkeSa* sa) const override;

    uint32_t force;
    uint32_t sequence;  // 0 ask; another: answer that number

private:
    IkeRequestCheckLiveness(const IkeRequestCheckLiveness&) = default;
};

class IkeRequestNotifyPeer : public IkeRequest {
public:
    IkeRequestNotifyPeer(uint16_t type, uint32_t spi, IkeProtocolNumber protocol)
        : type(type), spi(spi), protocol(protocol) {}
    IkeEvent* clone() override { return isClone() ? this : new IkeRequestNotifyPeer(*this); }
    // INVALID_SPI is dropped when the SA database knows the SA or an
    // operation on it runs.
    void process(IkeSa* sa) override;
    unsigned reqType() const override { return IKE_REQ_NOTIFY_PEER; }
    unsigned reqBit() const override { return 0x8000; }
    bool saReady(const IkeSa*) const override { return true; }

    uint16_t type;  // 11 INVALID_SPI, 39 INVALID_SELECTORS
    uint16_t errorClass = 0;
    uint32_t spi;
    IkeProtocolNumber protocol;
    IkeData<16> data;

private:
    IkeRequestNotifyPeer(const IkeRequestNotifyPeer&) = default;
};

// Carries a rule change into the SA's own thread.
class IkeRequestUpdateIkeRule : public IkeEvent {
public:
    explicit IkeRequestUpdateIkeRule(IKE_RULE_ID rule) : rule(rule) {}
    IkeEvent* clone() override;
    bool isClone() const override { return copy_; }
    void process(IkeSa* sa) override;
    IKE_RULE_ID rule;

private:
    bool copy_ = false;
};

// Carries a peer address change into the SA's own thread.
class IkeRequestUpdateRemoteIpPort : public IkeEvent {
public:
    explicit IkeRequestUpdateRemoteIpPort(const IkeIpPort& address) : address(address) {}
    IkeEvent* clone() override;
    bool isClone() const override { return copy_; }
    void process(IkeSa* sa) override;
    IkeIpPort address;

private:
    bool copy_ = false;
};

// The lookup of an IKE SA for a request: the IKE rule per version, the goal
// and the version cursor (3 none tried, 2 IKEv2, 1 IKEv1, 0 exhausted).
class IkeRequestGetIkeSa : public IkeRequest {
public:
    explicit IkeRequestGetIkeSa(IkeSaGoal goal = IKE_GOAL_IPSEC) : goal(goal) {}
    // Never queued.
    IkeEvent* clone() override { return nullptr; }
    void process(IkeSa*) override {}
    // The NAT traversal policy of the attempt that runs on the SA.
    virtual uint8_t nattPolicy(const IkeSa* sa) const {
        (void)sa;
        return 0;
    }
    // The next IKE version to try for the IPsec rule: IKEv2 before IKEv1,
    // each only when enabled for initiating and when the policy names a rule.
    bool nextVersion(const IPSEC_RULE_ID& rule);
    // An existing IKE SA that serves the request (reference taken), tried by
    // version and policy address; with a redirect address only that peer.
    IkeSa* getIkeSa(IkeRequestCreateSa* request, uint32_t redirect);

    IKE_RULE_ID rules[3] = {IKE_RULE_ID_INVALID, IKE_RULE_ID_INVALID, IKE_RULE_ID_INVALID};
    uint8_t goal;
    uint8_t cursor = 3;

protected:
    IkeRequestGetIkeSa(const IkeRequestGetIkeSa&) = default;
};

class IkeRequestRekeyIkeSa : public IkeRequestGetIkeSa {
public:
    IkeRequestRekeyIkeSa(IkeSa* old, uint32_t reason, bool deleteOld, uint64_t newRef);
    IkeEvent* clone() override { return isClone() ? this : new IkeRequestRekeyIkeSa(*this); }
    void process(IkeSa* sa) override { IkeRequest::process(sa); }
    unsigned reqType() const override { return IKE_REQ_REKEY_IKE_SA; }
    unsigned reqBit() const override { return 0x0080; }
    // The new SA at once; the SA being rekeyed while it rekeys, once authenticated.
    bool saReady(const IkeSa* sa) const override;
    // The new SA takes over: successor, parked requests, created; the old one
    // is deleted when asked.
    bool done(const IkeExchange* x) override;
    uint8_t nattPolicy(const IkeSa*) const override { return natt; }

    uint64_t oldRef;
    uint64_t newRef;
    uint32_t reason;
    uint8_t deleteOld;
    uint8_t natt;
    uint32_t dhGroup = 0;  // the DH group the peer asked for; 0: the policy's first
    uint8_t attempts = 0;  // exchanges run for it before
    unsigned attemptCount(const IkeSa*) const override { return attempts; }

private:
    IkeRequestRekeyIkeSa(const IkeRequestRekeyIkeSa&) = default;
};
