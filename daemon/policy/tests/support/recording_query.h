// A credential query that answers from its fields and records what the
// policy sets, adds and answers, standing for an exchange's query.
#pragma once

#include <string.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ike/ike_crypto.h"
#include "ike/ike_query.h"
#include "policy/lp_cfg_credentials.h"

namespace pt {

// A query that answers from its fields and records what is set, added and
// answered.
class RecordingQuery : public IkeQuery {
public:
    struct added_t {
        IkeQueryParam kind;
        int tag;
        std::string bytes;
    };
    uint8_t version = IKE_VERSION_1, goal = IKE_GOAL_IPSEC, role = 0;
    IkeExchangeType type = IKE_XCHG_MAIN;
    IkeIpPort local{0xC0000201, 500}, remote{0xC6336407, 500};  // 192.0.2.1, 198.51.100.7
    IkeId peer;
    IKE_RULE_ID rule = IKE_RULE_ID_INVALID;
    unsigned peerCredential = 0, peerMethod = 0;
    bool acceptWord = true;
    // Parameters the exchange holds: kind to items (tag, bytes).
    std::map<IkeQueryParam, std::vector<std::pair<uint16_t, std::string>>> held;
    std::map<IkeQueryParam, std::string> set;
    std::vector<added_t> added;
    std::vector<std::pair<uint16_t, int>> answers;

    IkeQuery* async() override { return this; }
    bool isAlive() const override { return true; }
    uint64_t getSaRef() const override { return 1; }
    uint8_t getIkeVersion() const override { return version; }
    uint8_t getSaGoal() const override { return goal; }
    IkeExchangeType getIkeExchangeType() const override { return type; }
    uint8_t getRole() const override { return role; }
    const IkeIpPort* getLocalIpPort() const override { return &local; }
    const IkeIpPort* getRemoteIpPort() const override { return &remote; }
    const IkeId* getMyId() const override { return nullptr; }
    const IkeId* getPeerId() const override { return &peer; }
    const TLogIdent& getLogIdent() const override { return no_log_ident(); }
    uint64_t getPeerIdRef() const override { return peer.idref(); }
    IKE_RULE_ID getIkeRule() const override { return rule; }
    unsigned getCredentialType() const override { return 0; }
    unsigned getPeerCredentialType() const override { return peerCredential; }
    unsigned getAuthMethod() const override { return 0; }
    unsigned getPeerAuthMethod() const override { return peerMethod; }
    uint32_t getExchangeDeadline() const override { return 0; }
    void done(uint16_t code, int error) override { answers.emplace_back(code, error); }
    unsigned numParams(IkeQueryParam kind) override {
        auto it = held.find(kind);
        return it == held.end() ? 0 : (unsigned)it->second.size();
    }
    void* getParam(IkeQueryParam kind) override {
        auto it = set.find(kind);
        return it == set.end() ? nullptr : &it->second[0];
    }
    void* getParam(IkeQueryParam kind, uint32_t index) override {
        auto it = held.find(kind);
        if (it == held.end() || index >= it->second.size()) return nullptr;
        // The peer's hash algorithms are values, the other lists views.
        if (kind == LP_QP_PEER_HASHES) return &it->second[index].second[0];
        views_.emplace_back(new IkeDataPtr);
        IkeDataPtr& v = *views_.back();
        v.type = it->second[index].first;
        v.length = (uint16_t)it->second[index].second.size();
        v.data = reinterpret_cast<const uint8_t*>(it->second[index].second.data());
        return &v;
    }
    bool setParam(IkeQueryParam kind, const uint8_t* data) override {
        size_t n = kind == LP_QP_OWN_CREDENTIAL || kind == LP_QP_PEER_CREDENTIAL ? sizeof(CRD_HANDLE)
                   : kind == LP_QP_VERIFIED                                      ? 1
                                                                                 : 4;
        if (kind == LP_QP_AUTH_WORD && !acceptWord) return false;
        set[kind].assign(reinterpret_cast<const char*>(data), n);
        return true;
    }
    bool addParam(IkeQueryParam kind, int tag, const uint8_t* data, uint32_t length) override {
        added.push_back({kind, tag, data != nullptr ? std::string(reinterpret_cast<const char*>(data), length) : ""});
        return true;
    }
    // The handle set under kind, released by the test.
    CRD_HANDLE handle(IkeQueryParam kind) const {
        CRD_HANDLE h;
        auto it = set.find(kind);
        if (it != set.end()) memcpy(&h, it->second.data(), sizeof h);
        return h;
    }
    std::vector<std::string> added_of(IkeQueryParam kind) const {
        std::vector<std::string> out;
        for (const added_t& a : added)
            if (a.kind == kind) out.push_back(std::to_string(a.tag) + ":" + a.bytes);
        return out;
    }

private:
    std::vector<std::unique_ptr<IkeDataPtr>> views_;
};

}  // namespace pt
