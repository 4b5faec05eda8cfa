// The policy stage and the services the policy calls.
#include <stdlib.h>
#include <time.h>

#include <atomic>

#include "policy/lp_cfg.h"
#include "policy/lp_cfg_services.h"

namespace {
// Registered when the owners start, removed when they stop; calls run
// between the two.
std::atomic<VNetworkInterfacesManager*> g_interfaces_manager{nullptr};
std::atomic<LPCFG::ike_cfg_server_t*> g_address_server{nullptr};
}  // namespace

VNetworkInterfacesManager* GetVNetworkInterfacesManager() { return g_interfaces_manager.load(); }
void SetVNetworkInterfacesManager(VNetworkInterfacesManager* manager) { g_interfaces_manager.store(manager); }

namespace LPCFG {

void ike_cfg_server_register(ike_cfg_server_t* server) { g_address_server.store(server); }

ike_cfg_server_leases_lock::ike_cfg_server_leases_lock() {
    if (ike_cfg_server_t* server = g_address_server.load()) hold_ = server->hold_leases();
}

ike_cfg_server_leases_lock::~ike_cfg_server_leases_lock() = default;

void ike_cfg_server_clearall() {
    if (ike_cfg_server_t* server = g_address_server.load()) server->clearall();
}

bool ike_cfg_server_dhcp_get_pool(cfg_pool_t& pool, const TLogIdent* ident) {
    ike_cfg_server_t* server = g_address_server.load();
    return server != nullptr && server->dhcp_get_pool(pool, ident);
}

uint32_t ike_cfg_server_get_client_addr(uint64_t idref, const IPSEC_RULE_ID& rule, const TLogIdent* ident) {
    ike_cfg_server_t* server = g_address_server.load();
    return server != nullptr ? server->get_client_addr(idref, rule, ident) : 0;
}

bool ike_cfg_server_ike_rebind_client_addr(uint64_t idref, const rule_isakmp_t& rule, const TLogIdent* ident) {
    ike_cfg_server_t* server = g_address_server.load();
    return server == nullptr || server->ike_rebind_client_addr(idref, rule, ident);
}

bool ike_cfg_server_ipsec_rebind_client_addr(uint64_t idref, const IPSEC_RULE_ID& rule, uint32_t address,
                                             const TLogIdent* ident) {
    ike_cfg_server_t* server = g_address_server.load();
    return server == nullptr || server->ipsec_rebind_client_addr(idref, rule, address, ident);
}

void lp_cfg_hex_normalize_(std::string& text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
}

void init() {
    // Only the random tunnel order of IPsec rules draws from it; it needs no
    // unpredictability.
    srand(static_cast<unsigned>(time(nullptr)));
    lp_cfg_storage_init();
}

void finit() {
    lp_cfg_storage_finit();
    clearall(0);
}

}  // namespace LPCFG
