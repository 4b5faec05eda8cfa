// A small lease store of the monitor tests: the store's tables and lock and
// its two monitor hooks.
#include "mon_store.h"

#include <vector>

// Leases are owned by the table keyed by idref, while the address table holds plain pointers into
// it for fetched leases. Changes take the write lock and call the monitor's handlers while still
// holding it; the monitor's reads take the read lock.
ikecfg_preffered_params_t g_ikecfg_preffered_params;
ikecfg_pickout_addrs_t g_ikecfg_pickout_addrs;
basekit::ObjectLevelLockable g_ikecfg_params_lock;

namespace LPCFG {

void ike_cfg_server_mon_list_params(std::vector<uint64_t>& out) {
    ikecfg_params_read_lock_t lock;
    out.reserve(out.size() + lock.preffered_params().size());
    for (const auto& entry : lock.preffered_params()) out.push_back(entry.first);
}

bool ike_cfg_server_mon_access_param(uint64_t idref, void (*callback)(void* context, const ikecfg_params_info_t& lease),
                                     void* context) {
    ikecfg_params_read_lock_t lock;
    auto found = lock.preffered_params().find(idref);
    if (found == lock.preffered_params().end()) return false;
    // Runs under the read lock, so the lease reference is good only until the callback returns.
    callback(context, *found->second);
    return true;
}

}  // namespace LPCFG

namespace mt {

void add_lease(const ikecfg_params_info_t& lease) {
    ikecfg_params_write_lock_t lock;
    std::unique_ptr<ikecfg_params_t> made(new ikecfg_params_t);
    static_cast<ikecfg_params_info_t&>(*made) = lease;
    // The pointer must be taken before the move below, which leaves `made` null.
    if (lease.is_fetched) lock.pickout_addrs()[lease.ip] = made.get();
    lock.preffered_params()[lease.idref] = std::move(made);
    LPCFG::ike_cfg_server_mon_add_param_handler(lease.idref);
}

bool remove_lease(uint64_t idref) {
    ikecfg_params_write_lock_t lock;
    auto found = lock.preffered_params().find(idref);
    if (found == lock.preffered_params().end()) return false;
    auto address = lock.pickout_addrs().find(found->second->ip);
    if (address != lock.pickout_addrs().end() && address->second == found->second.get())
        lock.pickout_addrs().erase(address);
    lock.preffered_params().erase(found);
    LPCFG::ike_cfg_server_mon_del_param_handler(idref);
    return true;
}

void clear_leases() {
    ikecfg_params_write_lock_t lock;
    for (const auto& entry : lock.preffered_params()) LPCFG::ike_cfg_server_mon_del_param_handler(entry.first);
    lock.preffered_params().clear();
    lock.pickout_addrs().clear();
}

}  // namespace mt
