// Queries: when an exchange needs something from the rest of the daemon (a
// credential, certificates, configuration attributes), it hands a host
// function a query, through which the host reads what the exchange knows and
// writes its answer back as the exchange's query parameters, then reports
// the outcome with `done`. A sync query lives on the exchange's stack for
// one host call. The host may instead keep an asynchronous copy (`async`)
// and answer later from any thread: the answer runs as an event on the
// exchange's IKE SA and resumes the walk at the row that asked.
#pragma once

#include <stdint.h>

#include "basekit/locks.h"
#include "ike/ike_event.h"
#include "ike/ike_exchange.h"
#include "ike/ike_types.h"
#include "journal/log_message.h"

class IkeQuery {
public:
    virtual ~IkeQuery() = default;
    // The query to keep for a later answer (null: answer now).
    virtual IkeQuery* async() { return this; }
    virtual bool isAlive() const = 0;
    virtual uint64_t getSaRef() const = 0;
    virtual uint8_t getIkeVersion() const = 0;
    virtual uint8_t getSaGoal() const = 0;
    virtual IkeExchangeType getIkeExchangeType() const = 0;
    // 1 when this host initiates the exchange, 0 when it answers the peer.
    virtual uint8_t getRole() const = 0;
    virtual const IkeIpPort* getLocalIpPort() const = 0;
    virtual const IkeIpPort* getRemoteIpPort() const = 0;
    virtual const IkeId* getMyId() const = 0;
    virtual const IkeId* getPeerId() const = 0;
    virtual const TLogIdent& getLogIdent() const = 0;
    virtual uint64_t getPeerIdRef() const = 0;
    virtual IKE_RULE_ID getIkeRule() const = 0;
    virtual unsigned getCredentialType() const = 0;
    virtual unsigned getPeerCredentialType() const = 0;
    virtual unsigned getAuthMethod() const = 0;
    virtual unsigned getPeerAuthMethod() const = 0;
    virtual uint32_t getExchangeDeadline() const = 0;
    // The outcome: a non-zero error fails the exchange with reason 85.
    virtual void done(uint16_t code, int error) = 0;
    virtual unsigned numParams(IkeQueryParam kind) = 0;
    virtual void* getParam(IkeQueryParam kind) = 0;
    virtual void* getParam(IkeQueryParam kind, uint32_t index) = 0;
    [[nodiscard]] virtual bool setParam(IkeQueryParam kind, const uint8_t* data) = 0;
    // Not nodiscard: false only says that the exchange does not take the
    // parameter (its kind or bytes) or has ended; it judges the answer by what it holds.
    virtual bool addParam(IkeQueryParam kind, int item, const uint8_t* data, uint32_t length) = 0;
};

// The add function a creator may put in place of the exchange's own
// (exchange, parameter, query slot, item kind, bytes, length).
typedef bool (*IkeAddParamFn)(IkeExchange* x, IkeQueryParam kind, uint16_t slot, int item, const uint8_t* data,
                              uint32_t length);

class IkeSyncQuery : public IkeQuery {
public:
    IkeSyncQuery(IkeExchange* x, uint16_t slot, uint16_t resumeCode, const TLogIdent& ident,
                 IkeAddParamFn add = nullptr)
        : exchange(x), addFn(add), slot(slot), resumeCode(resumeCode), logIdent(ident) {}

    IkeQuery* async() override;
    bool isAlive() const override { return true; }
    uint64_t getSaRef() const override;
    uint8_t getIkeVersion() const override;
    uint8_t getSaGoal() const override;
    IkeExchangeType getIkeExchangeType() const override { return exchange->exchangeType(); }
    uint8_t getRole() const override { return exchange->isResponder() ? 0 : 1; }
    const IkeIpPort* getLocalIpPort() const override;
    const IkeIpPort* getRemoteIpPort() const override;
    const IkeId* getMyId() const override;
    const IkeId* getPeerId() const override;
    const TLogIdent& getLogIdent() const override { return logIdent; }
    uint64_t getPeerIdRef() const override;
    IKE_RULE_ID getIkeRule() const override;
    unsigned getCredentialType() const override { return exchange->numQueryParams(2, slot); }
    unsigned getPeerCredentialType() const override { return exchange->numQueryParams(3, slot); }
    unsigned getAuthMethod() const override { return exchange->numQueryParams(4, slot); }
    unsigned getPeerAuthMethod() const override { return exchange->numQueryParams(5, slot); }
    uint32_t getExchangeDeadline() const override;
    void done(uint16_t code, int error) override;
    unsigned numParams(IkeQueryParam kind) override { return exchange->numQueryParams(kind, slot); }
    void* getParam(IkeQueryParam kind) override { return exchange->getQueryParam(kind, slot); }
    void* getParam(IkeQueryParam kind, uint32_t index) override;
    [[nodiscard]] bool setParam(IkeQueryParam kind, const uint8_t* data) override;
    bool addParam(IkeQueryParam kind, int item, const uint8_t* data, uint32_t length) override;

    IkeExchange* exchange;
    IkeAddParamFn addFn;
    uint16_t slot;
    uint16_t resumeCode;
    TLogIdent logIdent;
    uint32_t extra[3] = {0, 0, 0};
};

// A query the host answers later. It answers nothing about the exchange;
// `setParam`/`addParam` reach the exchange while it lives and `done` posts
// the answer on its IKE SA. Exactly one side owns it at a time: the host
// until `done`, the SA while the answer is queued or runs, and the exchange
// when the answer could not be delivered (the exchange's end deletes it).
class IkeAsyncQuery : public IkeSyncQuery, private basekit::ObjectLevelLockable, public IkeEvent {
public:
    explicit IkeAsyncQuery(const IkeSyncQuery& sync);
    // Queries in existence (the leak checks of the tests).
    static int live();

    IkeQuery* async() override { return nullptr; }
    bool isAlive() const override;
    uint64_t getSaRef() const override { return 0; }
    uint8_t getIkeVersion() const override { return 0; }
    uint8_t getSaGoal() const override { return 0; }
    IkeExchangeType getIkeExchangeType() const override { return (IkeExchangeType)0; }
    uint8_t getRole() const override { return 255; }
    const IkeIpPort* getLocalIpPort() const override { return nullptr; }
    const IkeIpPort* getRemoteIpPort() const override { return nullptr; }
    const IkeId* getMyId() const override { return nullptr; }
    const IkeId* getPeerId() const override { return nullptr; }
    uint64_t getPeerIdRef() const override { return 0; }
    IKE_RULE_ID getIkeRule() const override { return IKE_RULE_ID_INVALID; }
    unsigned getCredentialType() const override { return 0; }
    unsigned getPeerCredentialType() const override { return 0; }
    unsigned getAuthMethod() const override { return 0; }
    unsigned getPeerAuthMethod() const override { return 0; }
    uint32_t getExchangeDeadline() const override { return 0; }
    unsigned numParams(IkeQueryParam) override { return 0; }
    void* getParam(IkeQueryParam) override { return nullptr; }
    void* getParam(IkeQueryParam, uint32_t) override { return nullptr; }
    [[nodiscard]] bool setParam(IkeQueryParam kind, const uint8_t* data) override;
    bool addParam(IkeQueryParam kind, int item, const uint8_t* data, uint32_t length) override;
    // The answer, from any thread; the query is no longer the host's.
    void done(uint16_t code, int error) override;

    // The event part (on the SA's thread).
    IkeEvent* clone() override { return this; }
    bool isClone() const override { return true; }
    // Applies the answer to the exchange and resumes its walk.
    void process(IkeSa* sa) override;
    void delEvent() override { release(); }
    void cancel(IkeSa*) override { release(); }

    // The exchange ends (its destructor, on the SA's thread): the query
    // forgets it, or is deleted when nobody else holds it.
    static void exchangeEnded(IkeExchange* x);

private:
    ~IkeAsyncQuery() override;
    // Dropped by the SA: deleted unless its exchange still points at it.
    void release();

    uint16_t answerCode_ = 0;
    int answerError_ = 0;
};

// The queries the codec hands the host.
struct IkeQueryFormCertList : IkeSyncQuery {
    using IkeSyncQuery::IkeSyncQuery;
};
struct IkeQueryFormCertRequestList : IkeSyncQuery {
    using IkeSyncQuery::IkeSyncQuery;
};
struct IkeQueryConfirmIkeCfgParams : IkeSyncQuery {
    using IkeSyncQuery::IkeSyncQuery;
};
// The configuration query (slot: the attribute class, 1): the address
// server adds the peer's configuration attributes through the add function
// (addCfgAttribute) to the message being formed.
struct IkeQueryGetIkeCfgParams : IkeSyncQuery {
    using IkeSyncQuery::IkeSyncQuery;
};
// The make-authentication query: the host signs the exchange's own signed
// octets (parameter IKE_QP_SIGNED_OCTETS) with the opened local credential
// and adds the signature as IKE_QP_SIGNATURE, which reaches the delivery
// callback (the add function); a failed signature ends it with failure -13
// (done(IKE_QUERY_MAKE_AUTH, -13)).
struct IkeQueryMakeAuth : IkeSyncQuery {
    IkeQueryMakeAuth(IkeExchange* x, uint16_t resume, const TLogIdent& ident, IkeAddParamFn deliver, uint32_t messageId,
                     int logLevel)
        : IkeSyncQuery(x, 0, resume, ident, deliver), messageId(messageId), logLevel(logLevel) {}
    uint32_t messageId;  // network order
    int logLevel;
};
// The management query: by the received attribute type (query parameter
// IKE_QP_CFG_TYPE) the management side sends or processes a request, a
// reply or an acknowledgement, adding attributes through the add function
// (addCfgAttribute) to the message being formed.
struct IkeQueryProcessPmp : IkeSyncQuery {
    IkeQueryProcessPmp(IkeExchange* x, uint16_t group, uint16_t resume, const TLogIdent& ident, IkeAddParamFn add)
        : IkeSyncQuery(x, group, resume, ident, add) {}
};
// Query kinds as failures name them (result 85 << 16 | kind).
enum : uint16_t { IKE_QUERY_MAKE_AUTH = 4, IKE_QUERY_PROCESS_PMP = 8, IKE_QUERY_GET_CFG_PARAMS = 11 };

// Query parameter kinds the codec uses.
enum : IkeQueryParam {
    IKE_QP_OUT_MESSAGE = 1,  // index 1: the message being formed
    IKE_QP_CREDENTIAL_TYPE = 2,
    IKE_QP_PEER_CREDENTIAL_TYPE = 3,
    IKE_QP_AUTH_METHOD = 4,
    IKE_QP_PEER_AUTH_METHOD = 5,
    IKE_QP_SIGNED_OCTETS = 8,  // the octets a signature covers, for the exchange's side
    IKE_QP_SIGNATURE = 9,
    IKE_QP_CFG_TYPE = 19,  // the received (get) or the to-send (set) CFG type
    IKE_QP_CFG_ATTRIBUTES = 20,
    IKE_QP_PMP_SESSION = 23,  // the management session of a transaction
    IKE_QP_PMP_RELAY = 24,    // the relay session kept with the IKE SA
    IKE_QP_PEER_ID = 14,
    IKE_QP_CERTS = 15,
    IKE_QP_CERT_REQUESTS = 16,
};
