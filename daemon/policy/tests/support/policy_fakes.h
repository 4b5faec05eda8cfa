// Stand-ins for the services the policy calls, used until the real ones
// exist: a network-interfaces manager over a fixed table and an address
// server that records its calls. Each registers itself for its lifetime.
#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kt/wait.h"
#include "policy/lp_cfg_services.h"

namespace pt {

class FakeInterfacesManager : public VNetworkInterfacesManager {
public:
    struct entry_t {
        uint32_t address;
        std::string interface;
    };
    explicit FakeInterfacesManager(std::vector<entry_t> table);
    ~FakeInterfacesManager() override;

    // The position, in names, of the interface that owns the address; names.size() when none.
    unsigned FindInterfaceByAddr(const std::vector<std::string>& names, uint32_t address) override;
    void GetAllLocalAddresses(std::vector<uint32_t>& addresses) override;
    uint32_t GetAnyLocalIP() override;

    // When set, FindInterfaceByAddr answers this whatever it is asked.
    std::optional<unsigned> answer;
    unsigned find_calls = 0;

private:
    std::vector<entry_t> table_;
};

class FakeAddressServer : public LPCFG::ike_cfg_server_t {
public:
    FakeAddressServer();
    ~FakeAddressServer() override;

    // Records the call; fails the test when the caller holds the policy write lock.
    void clearall() override;
    // Records the call and answers with `dhcp` (a refusal when it is unset).
    bool dhcp_get_pool(LPCFG::cfg_pool_t& pool, const TLogIdent* ident) override;
    uint32_t get_client_addr(uint64_t idref, const IPSEC_RULE_ID& rule, const TLogIdent* ident) override;
    bool ike_rebind_client_addr(uint64_t idref, const LPCFG::rule_isakmp_t& rule, const TLogIdent* ident) override;
    // Records the call; refuses the addresses in `busy`.
    bool ipsec_rebind_client_addr(uint64_t idref, const IPSEC_RULE_ID& rule, uint32_t address,
                                  const TLogIdent* ident) override;
    std::set<uint32_t> busy;

    std::vector<std::string> calls;
    std::function<bool(LPCFG::cfg_pool_t&)> dhcp;
    // The address leased to each identity reference (get_client_addr: 0 for none).
    std::map<uint64_t, uint32_t> leases;
    // The configuration address leased to each peer identity reference, and
    // whether it is in use:
    // ike_rebind_client_addr keeps an SA without one, with one not in use, or
    // with one inside the rule's pool; it refuses one in use under a rule
    // without a pool or outside the pool. Each answer leaves its trace.
    struct held_t {
        uint32_t address;
        bool in_use;
    };
    std::map<uint64_t, held_t> held;
    std::vector<std::string> traces;

private:
    // Readers started to prove that no write lock is held; joined at the end.
    std::vector<std::unique_ptr<kt::BackgroundCall>> probes_;
};

}  // namespace pt
