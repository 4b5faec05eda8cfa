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
    bool mon_removed = false;                    // the monitor was told the lease is gone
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
// clear message); the monitor still learns of each removed lease.
void lp_ikecfg_server_clearall_passive();
// Tells the monitor the lease is gone, once (a lease the store is about to
// destroy); called with g_ikecfg_params_lock held.
void lp_ikecfg_server_mon_removed_(ikecfg_params_t& lease);

// What is broken in the store, one text per fault (empty: nothing). Each
// lease is filed under its own idref; an allocated pool lease has the
// address entry of its ip; every entry refers to a lease of the store that
// is served from a pool and whose ip is that address, so that a lease owns
// at most the one entry under its ip and destroying it leaves none behind.
// Takes g_ikecfg_params_lock.
std::vector<std::string> lp_ikecfg_server_broken_invariants();

class IkeQuery;
struct IkeQueryGetIkeCfgParams;

// How a DHCP request task hands the server's answer to the lease: true when
// the lease still exists, now holds the answer and has added its attributes
// to the query (the lease may take the answer's DNS list, leaving its old
// one). The query is the configuration query's asynchronous form.
typedef bool (*ikecfg_dhcp_fetch_cb_t)(const uint64_t& idref, IkeQuery& query, ikecfg_params_dhcp_t& params,
                                       const TLogIdent& ident);

// What the store calls outside itself: the DHCP tasks and the cluster senders
// (other files of the server), the node mode, the monitor listener and the
// clock. One table, filled with tunneld's behaviour when the daemon loads;
// the daemon's start adds the monitor listener's handlers, tests put
// recorders in. The DHCP entries are the lease tasks'
// (lp_cfg_ikecfg_server_dhcp.h), the cluster senders the lease replication's
// (lp_cfg_ikecfg_server_ha.h).
struct ikecfg_server_ops_t {
    // Queues a DHCP request for the lease; the task completes the query.
    void (*dhcp_request_params_async)(const uint64_t& idref, uint32_t server, uint32_t prefaddr,
                                      IkeQueryGetIkeCfgParams& query, ikecfg_dhcp_fetch_cb_t callback);
    // Queues the release of a DHCP address at its server.
    void (*dhcp_release_params_async)(const uint64_t& idref, uint32_t server, uint32_t addr, const TLogIdent& ident);
    // Waits for the queued DHCP tasks and stops their timer.
    void (*dhcp_clear_params)();
    // Cluster messages: one lease's state, one lease gone, all leases gone.
    // The callers hold g_ikecfg_params_lock while the lease is copied.
    void (*ha_export_params)(const ikecfg_params_t& lease);
    void (*ha_delete_params)(const ikecfg_params_t& lease);
    void (*ha_clear_params)();
    // The node's cluster mode (HA::GetMode; a passive node follows the
    // active one instead of acting).
    uint32_t (*ha_get_mode)();
    // The monitor listener's lease-created and lease-removed handlers; none
    // while no listener is wired in. Called with g_ikecfg_params_lock held.
    // Removed: destroyed (a release that finds no pool, a clear), or released
    // with IKECFG_MOST_UNUSED off, its address then anybody's.
    void (*mon_add_param)(uint64_t idref);
    void (*mon_del_param)(uint64_t idref);
    // Seconds since 1970.
    uint32_t (*now)();
};

// The table the store uses; change it only while no other thread is inside
// the store (start, or a test's setup).
ikecfg_server_ops_t& ikecfg_server_ops();
// tunneld's table as the daemon loads it.
ikecfg_server_ops_t ikecfg_server_default_ops();

// The results a configuration query completes with (done, query kind 11).
enum ikecfg_query_result_t : int {
    IKECFG_RESULT_OK = 0,
    IKECFG_RESULT_DHCP_NO_ANSWER = 888,   // the DHCP server did not answer
    IKECFG_RESULT_NO_POOL = 999,          // no usable pool, or the lease vanished before the DHCP answer
    IKECFG_RESULT_DHCP_NO_DATA = 9999,    // DHCP pool, lease allocated without DHCP data
    IKECFG_RESULT_POOL_HAS_DHCP = 99999,  // address pool, lease holding DHCP data
};

// The configuration attribute types handed to peers.
enum : uint16_t { IKECFG_INTERNAL_IP4_ADDRESS = 1, IKECFG_INTERNAL_IP4_NETMASK = 2, IKECFG_INTERNAL_IP4_DNS = 3 };

// Under the policy's reader lock: appends the ISAKMP rule's name to `name`
// (nothing when the rule does not exist) and, when the rule has a pool that
// is a DHCP pool or has a range, copies it and returns true; else false.
[[nodiscard]] bool lp_cfg_rule_get_cfg_pool_(const IKE_RULE_ID& rule, LPCFG::cfg_pool_t& pool, std::string& name);

// Adds the attributes of an address, a mask (none when 0) and DNS servers,
// each 4 bytes in network order, to the query's configuration attributes.
void IkeQueryGetIkeCfgParams_add_params_(IkeQuery& query, uint32_t addr, uint32_t mask,
                                         const std::vector<uint32_t>& dns);

namespace LPCFG {

// The engine's host functions (lpIkeCfgProvideParams, lpIkeCfgForceParams,
// lpIkeCfgServerReleaseParams, queryGetIkeCfgParams,
// queryConfirmIkeCfgParams) are declared with the engine's other neighbours
// in ike/ike_neighbours.h.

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
