// The services of other parts of the daemon that the policy calls: the
// network-interfaces manager and the IKE configuration address server. Each
// registers its implementation when it starts and removes it when it stops;
// while none is registered the policy does without (see each call).
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "basekit/net_interfaces.h"
#include "journal/log_message.h"
#include "policy/lp_cfg_ids.h"

// The host's interfaces and their IPv4 addresses.
class VNetworkInterfacesManager {
public:
    virtual ~VNetworkInterfacesManager() = default;
    // The index, in names, of the interface that owns the address; any value
    // not below names.size() means none.
    virtual unsigned FindInterfaceByAddr(const std::vector<std::string>& names, uint32_t address) = 0;
    // Replaces the list with the current local IPv4 addresses (host order).
    virtual void GetAllLocalAddresses(std::vector<uint32_t>& addresses) = 0;
    // An IPv4 address of the host, host order.
    virtual uint32_t GetAnyLocalIP() = 0;
    // The physical name and system index of the first listed interface that
    // holds the address (host order); false, outputs untouched, when none
    // does. The last argument is not written. Route injection asks it for the
    // interface of a tunnel's local address.
    [[nodiscard]] virtual bool FindInterfacePhysicalNameByAddr(uint32_t address, std::string& name, unsigned& index,
                                                               unsigned* reserved) {
        (void)address, (void)name, (void)index, (void)reserved;
        return false;
    }
    // Appends the logical name of the kernel interface table's entry at the
    // position (the interface number filters carry); false, with
    // "Unknown(<position>)" appended, when the table has no such entry.
    [[nodiscard]] virtual bool AppendIfLogicalName(unsigned position, std::string& out) {
        out += "Unknown(" + std::to_string(position) + ")";
        return false;
    }
    // Calls back for each interface in the manager's order until the
    // callback returns true. A manager that lists none calls nothing.
    virtual void EnumInterfacesInfo(bool (*callback)(const NetInterfaceInfo& info, void* user), void* user) {
        (void)callback, (void)user;
    }

    // The cluster library's calls. Appends (network order) the addresses of
    // every interface of that name; a manager that lists none appends nothing.
    virtual void GetAllMulticastedLocalAddresses(const std::string& name, std::vector<uint32_t>& addresses) {
        (void)name, (void)addresses;
    }
    // Loads the filters that let the cluster's UDP traffic between the
    // addresses (network order) and the group pass, logged at that level;
    // false when they could not be loaded (none here).
    [[nodiscard]] virtual bool CreateAutopassMulticastFilters(const std::vector<uint32_t>& addresses, uint16_t port,
                                                              const std::string& group, __log_level& level) {
        (void)addresses, (void)port, (void)group, (void)level;
        return false;
    }
    // Removes those filters; false when that failed (nothing to remove here).
    [[nodiscard]] virtual bool DeleteAutopassMulticastFilters() { return false; }
    // The packet module's cluster role; false when the module refused (or,
    // here, there is none).
    [[nodiscard]] virtual bool RequestToKernelSetActive() { return false; }
    [[nodiscard]] virtual bool RequestToKernelSetPassive() { return false; }
};

// The registered manager, or none.
VNetworkInterfacesManager* GetVNetworkInterfacesManager();
// Registers the manager (none removes it); the caller keeps ownership.
void SetVNetworkInterfacesManager(VNetworkInterfacesManager* manager);

namespace LPCFG {

struct rule_isakmp_t;
struct cfg_pool_t;

// The address server's operations that the policy needs.
class ike_cfg_server_t {
public:
    virtual ~ike_cfg_server_t() = default;
    // Drops every lease, under the server's own lock.
    virtual void clearall() = 0;
    // Fills the pool from one DHCP lease (released at once); true when a
    // usable range, mask and broadcast address came back.
    [[nodiscard]] virtual bool dhcp_get_pool(cfg_pool_t& pool, const TLogIdent* ident) = 0;
    // The inner address leased to the identity reference, else 0.
    virtual uint32_t get_client_addr(uint64_t idref, const IPSEC_RULE_ID& rule, const TLogIdent* ident) = 0;
    // Whether the IKE SA may move to the rule: the configuration address
    // leased to its peer's identity reference (if any) still fits the rule.
    [[nodiscard]] virtual bool ike_rebind_client_addr(uint64_t idref, const rule_isakmp_t& rule,
                                                      const TLogIdent* ident) = 0;
    // Moves the lease of `address` held by the identity reference to the
    // IPsec rule of a policy change; false when the lease cannot move.
    [[nodiscard]] virtual bool ipsec_rebind_client_addr(uint64_t idref, const IPSEC_RULE_ID& rule, uint32_t address,
                                                        const TLogIdent* ident) = 0;
    // Holds the server's lease lock (recursive) until the hold goes, for
    // ike_cfg_server_leases_lock; none from a server without one.
    struct leases_hold_t {
        virtual ~leases_hold_t() = default;
    };
    virtual std::unique_ptr<leases_hold_t> hold_leases() { return nullptr; }
};

// Registers the address server (none removes it); the caller keeps ownership.
void ike_cfg_server_register(ike_cfg_server_t* server);

// Holds the registered server's lease lock for its scope (nothing while
// none is registered). The server reads the policy inside its lease lock,
// so a caller that asks it about leases with rules of the policy in hand
// takes this before LPCFG_read_lock: one order for the two locks.
class ike_cfg_server_leases_lock {
public:
    ike_cfg_server_leases_lock();
    ~ike_cfg_server_leases_lock();
    ike_cfg_server_leases_lock(const ike_cfg_server_leases_lock&) = delete;
    ike_cfg_server_leases_lock& operator=(const ike_cfg_server_leases_lock&) = delete;

private:
    std::unique_ptr<ike_cfg_server_t::leases_hold_t> hold_;
};

// The calls the policy makes. Without a registered server: nothing to clear,
// no DHCP pool, no leased address, and a rebind keeps the SA (it holds no
// configuration address).
void ike_cfg_server_clearall();
[[nodiscard]] bool ike_cfg_server_dhcp_get_pool(cfg_pool_t& pool, const TLogIdent* ident);
uint32_t ike_cfg_server_get_client_addr(uint64_t idref, const IPSEC_RULE_ID& rule, const TLogIdent* ident);
[[nodiscard]] bool ike_cfg_server_ike_rebind_client_addr(uint64_t idref, const rule_isakmp_t& rule,
                                                         const TLogIdent* ident);
[[nodiscard]] bool ike_cfg_server_ipsec_rebind_client_addr(uint64_t idref, const IPSEC_RULE_ID& rule, uint32_t address,
                                                           const TLogIdent* ident);

}  // namespace LPCFG
