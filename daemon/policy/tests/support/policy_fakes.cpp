#include "policy_fakes.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include "ip4text.h"
#include "policy/lp_cfg.h"

namespace pt {

FakeInterfacesManager::FakeInterfacesManager(std::vector<entry_t> table) : table_(std::move(table)) {
    SetVNetworkInterfacesManager(this);
}

FakeInterfacesManager::~FakeInterfacesManager() { SetVNetworkInterfacesManager(nullptr); }

unsigned FakeInterfacesManager::FindInterfaceByAddr(const std::vector<std::string>& names, uint32_t address) {
    ++find_calls;
    if (answer) return *answer;
    for (const entry_t& e : table_) {
        if (e.address != address) continue;
        for (size_t i = 0; i < names.size(); ++i)
            if (names[i] == e.interface) return static_cast<unsigned>(i);
    }
    return static_cast<unsigned>(names.size());
}

void FakeInterfacesManager::GetAllLocalAddresses(std::vector<uint32_t>& addresses) {
    addresses.clear();
    for (const entry_t& e : table_) addresses.push_back(e.address);
}

uint32_t FakeInterfacesManager::GetAnyLocalIP() { return table_.empty() ? 0 : table_.front().address; }

FakeAddressServer::FakeAddressServer() { LPCFG::ike_cfg_server_register(this); }

FakeAddressServer::~FakeAddressServer() {
    LPCFG::ike_cfg_server_register(nullptr);
    probes_.clear();
}

void FakeAddressServer::clearall() {
    calls.push_back("clearall");
    // A reader of the policy gets in at once unless a writer holds the lock;
    // this thread holding it would be the caller holding it.
    auto probe = std::make_unique<kt::BackgroundCall>([] { LPCFG_read_lock lock; });
    if (probe->waitsOnLock()) ADD_FAILURE() << "ike_cfg_server_clearall ran under the policy write lock";
    probes_.push_back(std::move(probe));
}

bool FakeAddressServer::dhcp_get_pool(LPCFG::cfg_pool_t& pool, const TLogIdent*) {
    calls.push_back("dhcp_get_pool");
    return dhcp ? dhcp(pool) : false;
}

uint32_t FakeAddressServer::get_client_addr(uint64_t idref, const IPSEC_RULE_ID&, const TLogIdent*) {
    calls.push_back("get_client_addr");
    auto it = leases.find(idref);
    return it == leases.end() ? 0 : it->second;
}

bool FakeAddressServer::ipsec_rebind_client_addr(uint64_t, const IPSEC_RULE_ID&, uint32_t address, const TLogIdent*) {
    calls.push_back("ipsec_rebind_client_addr");
    return busy.count(address) == 0;
}

bool FakeAddressServer::ike_rebind_client_addr(uint64_t idref, const LPCFG::rule_isakmp_t& rule, const TLogIdent*) {
    calls.push_back("ike_rebind_client_addr");
    char head[96];
    snprintf(head, sizeof head, "[IKECFG_SERVER] ike_cfg_server_ike_rebind_client_addr idref: %016llX, ",
             (unsigned long long)idref);
    auto answer = [&](bool keep, const std::string& why) {
        traces.push_back(head + why);
        return keep;
    };
    auto it = held.find(idref);
    if (it == held.end()) return answer(true, "address not fetched");
    if (!it->second.in_use) return answer(true, "not fetched");
    if (rule.ikecfg_pool == nullptr) return answer(false, "no cfg_pool in rule");
    const uint32_t a = it->second.address;
    const std::string text = ip4text::format(a);
    for (const LPCFG::IPRange_t& r : rule.ikecfg_pool->ip)
        if (a >= r.first && a <= r.last) return answer(true, "in cfg_pool: " + text);
    return answer(false, "not in cfg_pool: " + text);
}

}  // namespace pt
