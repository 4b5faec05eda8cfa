// The direct path: an agent whose management server is reached through the
// relay of this same daemon builds no IKE SA. A pair of queries stands in
// for the engine: the client half collects the agent's REQUEST and hands it
// to the relay half, the relay half collects the relay's REPLY and hands it
// back. The request frame and the relay run on them unchanged and tell them
// from IKE queries by their IKE version, 0.
#pragma once

#include <stdint.h>

#include <mutex>
#include <string>
#include <vector>

#include "ike/ike_query.h"
#include "pmp/pmp_client.h"
#include "strbuf.h"

namespace PMP {

// True for a query of the direct path (IKE version 0).
bool isDirectAccess(IkeQuery& query);
// Appends "host:port" to a direct query's relay host (the relay names the
// server it asked, once per session).
void directAccessQuerySetJkHost(IkeQuery& query, const char* host, unsigned port);
// The direct query's relay host.
void directAccessQueryGetJkHost(IkeQuery& query, std::string& host);

// The attributes in their log form, joined by ", " (messages 355 and 356).
void printAttributes(const std::vector<IkeDataPtr>& attributes, std::string& out);

namespace direct {

struct pair_t;

// One half of the pair. Values that addParam copies live in the half's
// value buffer; bodies, hashes and cookies are referenced where the caller
// keeps them until the query is done.
class IkeQueryWrapJk : public IkeQuery {
public:
    ~IkeQueryWrapJk() override;

    IkeQuery* async() override;
    bool isAlive() const override { return true; }
    uint64_t getSaRef() const override { return 0; }
    uint8_t getIkeVersion() const override { return 0; }
    uint8_t getSaGoal() const override { return IKE_GOAL_PMPV2; }
    IkeExchangeType getIkeExchangeType() const override { return (IkeExchangeType)0; }
    uint8_t getRole() const override { return 255; }
    const IkeIpPort* getLocalIpPort() const override { return nullptr; }
    const IkeIpPort* getRemoteIpPort() const override { return &relay; }
    const IkeId* getMyId() const override { return nullptr; }
    const IkeId* getPeerId() const override;
    const TLogIdent& getLogIdent() const override { return ident; }
    uint64_t getPeerIdRef() const override { return 0; }
    IKE_RULE_ID getIkeRule() const override { return IKE_RULE_ID_INVALID; }
    unsigned getCredentialType() const override { return 0; }
    unsigned getPeerCredentialType() const override { return 0; }
    unsigned getAuthMethod() const override { return 0; }
    unsigned getPeerAuthMethod() const override { return (unsigned)method; }
    uint32_t getExchangeDeadline() const override { return 0; }
    unsigned numParams(IkeQueryParam kind) override;
    void* getParam(IkeQueryParam kind) override;
    void* getParam(IkeQueryParam kind, uint32_t index) override;
    bool setParam(IkeQueryParam kind, const uint8_t* data) override;
    bool addParam(IkeQueryParam kind, int item, const uint8_t* data, uint32_t length) override;

    void* request_context = nullptr;  // parameter 23
    void* relay_session = nullptr;    // parameter 24
    std::vector<IkeDataPtr> received, sent;
    uint8_t operation = 0;
    TLogIdent ident{};
    IkeIpPort relay;
    IkeId peer;  // a copy: the half outlives the frame's call that started it
    int method = 0;
    std::string relay_host;
    strbuf_t<1024>* values = nullptr;  // owned, may be absent
    pair_t* pair = nullptr;

protected:
    IkeQueryWrapJk() = default;
    // The received and the sent attributes that point into the value buffer
    // follow it when it moves.
    void grow(uint32_t more);
};

class IkeQueryWrapJkClient final : public IkeQueryWrapJk {
public:
    void done(uint16_t code, int error) override;
};

class IkeQueryWrapJkServer final : public IkeQueryWrapJk {
public:
    // Tells the relay to forget its record of the session.
    ~IkeQueryWrapJkServer() override;
    void done(uint16_t code, int error) override;
};

// Starts a direct session for the request (the frame's direct start); true
// when a request was sent.
bool JkInitiatePmpSession(Request_t& request, const IkeIdPtr& id, const IkeIpPort& relay, int method);

}  // namespace direct
}  // namespace PMP
