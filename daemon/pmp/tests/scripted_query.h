// One management query as the engine hands it over, scripted by a test:
// the operation received, the received attributes and the exchange's
// session cell; what the management side adds and reports is recorded.
#pragma once

#include <string.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "ike/ike_query.h"
#include "pmp/pmp_protocol.h"

namespace pmpt {

// The value holds raw bytes, zero bytes included, and equality compares type and whole value, so a
// test can compare entire lists of attributes.
struct Attr {
    uint16_t type;
    std::string value;
    bool operator==(const Attr& o) const { return type == o.type && value == o.value; }
};
inline std::ostream& operator<<(std::ostream& os, const Attr& a) { return os << a.type << ":" << a.value; }

// High byte first. The braces build the string from a list of characters, so zero bytes are kept:
// be16(5) is the two bytes 00 05, not an empty string.
inline std::string be16(uint16_t v) { return std::string{(char)(v >> 8), (char)v}; }
inline std::string be32(uint32_t v) { return std::string{(char)(v >> 24), (char)(v >> 16), (char)(v >> 8), (char)v}; }

// One management query as the engine would hand it over. The session cell
// (parameter 23) belongs to the exchange: the test keeps it between queries.
class ScriptedQuery : public IkeQuery {
public:
    // The cell is held by reference, so the test's variable must outlive the query; two queries
    // built on one variable see the same session pointer.
    ScriptedQuery(uint8_t op, void*& cell, uint64_t ref = 0x1234) : op_(op), cell_(cell), ref_(ref) {}

    ScriptedQuery& received(uint16_t type, const std::string& value) {
        in_.push_back({type, value});
        return *this;
    }

    std::vector<Attr> sent;
    // Stays -1 until setParam stores an operation byte (0 to 255), which tells "no operation set"
    // from operation 0.
    int sentOp = -1;
    // Each done() is appended instead of replacing the last, so a missing or repeated completion
    // shows in the size.
    std::vector<std::pair<uint16_t, int>> dones;

    bool isAlive() const override { return true; }
    uint64_t getSaRef() const override { return ref_; }
    uint8_t getIkeVersion() const override { return 2; }
    uint8_t getSaGoal() const override { return IKE_GOAL_PMPV2; }
    IkeExchangeType getIkeExchangeType() const override { return (IkeExchangeType)37; }
    uint8_t getRole() const override { return 1; }
    const IkeIpPort* getLocalIpPort() const override { return &local_; }
    const IkeIpPort* getRemoteIpPort() const override { return &remote_; }
    const IkeId* getMyId() const override { return nullptr; }
    const IkeId* getPeerId() const override { return nullptr; }
    const TLogIdent& getLogIdent() const override { return ident_; }
    uint64_t getPeerIdRef() const override { return 0; }
    IKE_RULE_ID getIkeRule() const override { return IKE_RULE_ID_INVALID; }
    unsigned getCredentialType() const override { return 0; }
    unsigned getPeerCredentialType() const override { return 0; }
    unsigned getAuthMethod() const override { return 0; }
    unsigned getPeerAuthMethod() const override { return 0; }
    uint32_t getExchangeDeadline() const override { return 0; }
    void done(uint16_t code, int error) override { dones.push_back({code, error}); }
    // For IKE_QP_CFG_TYPE the result is the received operation itself, not a number of items.
    unsigned numParams(IkeQueryParam kind) override {
        if (kind == IKE_QP_CFG_TYPE) return op_;
        if (kind == IKE_QP_CFG_ATTRIBUTES) return (unsigned)in_.size();
        return 0;
    }
    // Hands out the address of the cell, so even an empty cell gives a non-null result and the
    // caller reads the session pointer through it.
    void* getParam(IkeQueryParam kind) override { return kind == IKE_QP_PMP_SESSION ? &cell_ : nullptr; }
    void* getParam(IkeQueryParam kind, uint32_t index) override {
        if (kind != IKE_QP_CFG_ATTRIBUTES || index >= in_.size()) return nullptr;
        // One view serves every call and points into the stored string, so a result holds only
        // until the next indexed getParam or received().
        view_ = IkeDataPtr{(uint16_t)in_[index].value.size(), in_[index].type,
                           reinterpret_cast<const uint8_t*>(in_[index].value.data())};
        return &view_;
    }
    bool setParam(IkeQueryParam kind, const uint8_t* data) override {
        if (kind == IKE_QP_CFG_TYPE && data != nullptr) {
            sentOp = *data;
            return true;
        }
        if (kind == IKE_QP_PMP_SESSION) {
            // Keeps the pointer itself, not the bytes behind it; null empties the test's cell.
            cell_ = const_cast<uint8_t*>(data);
            return true;
        }
        return false;
    }
    bool addParam(IkeQueryParam kind, int item, const uint8_t* data, uint32_t length) override {
        if (kind != IKE_QP_CFG_ATTRIBUTES) return false;
        // The bytes are copied, so the caller may reuse its buffer afterwards.
        sent.push_back({(uint16_t)item, std::string(reinterpret_cast<const char*>(data), length)});
        return true;
    }
    // The attributes a request of this test added after the common ones.
    std::vector<std::string> own() const {
        std::vector<std::string> v;
        for (const Attr& a : sent)
            if (a.type == PMP::ATTR_LSP_MESSAGE) v.push_back(a.value);
        return v;
    }

private:
    uint8_t op_;
    void*& cell_;
    uint64_t ref_;
    IkeIpPort local_{0x0A000002, 500}, remote_{0x0A000001, 500};
    TLogIdent ident_{};
    std::vector<Attr> in_;
    IkeDataPtr view_{};
};

}  // namespace pmpt
