// The IKE configuration address server's lease store: one lease per peer
// identity (keyed by the engine's identity reference idref), the table of
// pool addresses handed out or remembered, and the one lock over both.
// Allocation, release and the forcing decision work on them; the lease
// monitor (bridge module 22) reads them through two hooks.
#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "basekit/locks.h"
#include "journal/log_message.h"
#include "policy/lp_cfg_ids.h"
#include "policy/lp_cfg_services.h"

// What a DHCP server gave for a lease; addresses in host order.
struct ikecfg_params_dhcp_t {
    uint32_t addr = 0;
    uint32_t serveraddr = 0;
    std::vector<uint32_t> dnsaddrs;
    uint32_t broadcastaddr = 0;
    uint32_t subnetmask = 0;
};

// The last operation done on a lease, as the monitor shows it.
enum ikecfg_mon_status_t : uint32_t {
    no_free_address = 0,
    pool_allocated = 1,
    released = 2,
    dhcp_requesting = 3,
    dhcp_releasing = 4,
    dhcp_allocated = 5,
    synchronized = 6,
    not_synchronized = 7,
    reallocated = 8,
    not_reallocated = 9,
};

// A lease as the monitor reads it; addresses in host order, times in
// seconds since 1970.
struct ikecfg_params_info_t {
    uint64_t idref = 0;
    uint32_t ip = 0;  // held while is_fetched; else the preferred address (0: none)
    bool is_fetched = false;
    uint32_t free_time = 0;
    uint32_t request_time = 0;
    IKE_RULE_ID ikerule = IKE_RULE_ID_INVALID;
    uint32_t ike_ip_remote = 0;
    std::string ike_id_remote;
    uint32_t mon_status = released;
};

struct ikecfg_params_t : ikecfg_params_info_t {
    std::unique_ptr<ikecfg_params_dhcp_t> dhcp;  // none for a pool lease
};

// The store, process-wide. Leases are owned by the idref map; the address
// map refers to them. One recursive lock guards both and every lease.
typedef std::map<uint64_t, std::unique_ptr<ikecfg_params_t>> ikecfg_preffered_params_t;
typedef std::map<uint32_t, ikecfg_params_t*> ikecfg_pickout_addrs_t;
extern ikecfg_preffered_params_t g_ikecfg_preffered_params;
extern ikecfg_pickout_addrs_t g_ikecfg_pickout_addrs;
extern basekit::ObjectLevelLockable g_ikecfg_params_lock;

class ikecfg_params_read_lock_t {
public:
    ikecfg_params_read_lock_t() : guard_(g_ikecfg_params_lock) {}
    const ikecfg_preffered_params_t& preffered_params() const { return g_ikecfg_preffered_params; }

private:
    basekit::ObjectLevelLockable::Lock guard_;
};

class ikecfg_params_write_lock_t {
public:
    ikecfg_params_write_lock_t() : guard_(g_ikecfg_params_lock) {}
    ikecfg_preffered_params_t& preffered_params() { return g_ikecfg_preffered_params; }
    ikecfg_pickout_addrs_t& pickout_addrs() { return g_ikecfg_pickout_addrs; }

private:
    basekit::ObjectLevelLockable::Lock guard_;
};

// Drops every lease without telling anybody (a passive node, the cluster's
// clear message).
void lp_ikecfg_server_clearall_passive();

namespace LPCFG {

// The policy reaches the store's clear-all and client-address lookup
// through the registered server (LPCFG::ike_cfg_server_register,
// policy/lp_cfg_services.h), which the address server registers at start.
ike_cfg_server_t* ike_cfg_server_instance();

// The monitor's hooks: every idref in ascending order; one lease read under
// the lock (false, callback not called, when there is none).
void ike_cfg_server_mon_list_params(std::vector<uint64_t>& out);
bool ike_cfg_server_mon_access_param(uint64_t idref, void (*callback)(void* context, const ikecfg_params_info_t& lease),
                                     void* context);
// The monitor listener is told of created and removed leases.
void ike_cfg_server_mon_add_param_handler(uint64_t idref);
void ike_cfg_server_mon_del_param_handler(uint64_t idref);

}  // namespace LPCFG
