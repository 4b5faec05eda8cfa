// The address server's lease store, the allocation from the policy's pools,
// the release of a peer's address and the forcing decision.
#include "ikecfg/lp_cfg_ikecfg_server.h"
#include "ikecfg/lp_cfg_ikecfg_server_ha.h"

#include <time.h>

#include <iterator>
#include <set>

#include "clustersync/clustersync.h"
#include "hexcodec.h"
#include "ip4text.h"
#include "ike/ike_log.h"
#include "ike/ike_neighbours.h"
#include "ike/ike_query.h"
#include "ike/ike_wire.h"
#include "ikecfg/lp_cfg_ikecfg_server_dhcp.h"
#include "journal/log_ids.h"
#include "policy/lp_cfg.h"
#include "settingstore/server.h"

ikecfg_preffered_params_t g_ikecfg_preffered_params;
ikecfg_pickout_addrs_t g_ikecfg_pickout_addrs;
basekit::ObjectLevelLockable g_ikecfg_params_lock;

namespace {

// ---- the clock ----

uint32_t wall_clock() { return (uint32_t)time(nullptr); }

ikecfg_server_ops_t g_ops = ikecfg_server_default_ops();

// ---- texts ----

bool verbose() { return LPARAMS::server.LOG.VERBOSE_MODE_ON.getValue(); }
bool most_unused() { return LPARAMS::server.IKE.IKECFG_MOST_UNUSED.getValue(); }

// The reference's eight bytes as they lie in memory, as every trace of the
// server prints it.
std::string hex_idref(uint64_t idref) { return hexcodec::encode(&idref, sizeof idref); }

std::string dotted(uint32_t address) { return ip4text::format(address); }

void trace(const TLogIdent& ident, const std::string& text) {
    TLogMessage(LOG_MSG_LP_CFG_INFO_1ARG, ident).addStr("[IKECFG_SERVER] " + text);
}

std::string printed(const IkeId* id) {
    if (id == nullptr) return std::string();
    IkeLogBuffer text(3);
    id->print(text);
    return text.text();
}

// ---- the pool of a rule ----

enum pool_lookup_t { POOL_FOUND, POOL_NONE_IN_RULE, POOL_NO_RULE };

pool_lookup_t lookup_pool(const IKE_RULE_ID& id, LPCFG::cfg_pool_t& pool, std::string& name) {
    LPCFG_read_lock lock;
    const LPCFG::rule_isakmp_t* rule = lp_cfg_get_rule_isakmp_by_id(id);
    if (rule == nullptr) return POOL_NO_RULE;
    name += rule->name;
    const LPCFG::cfg_pool_t* found = rule->ikecfg_pool;
    if (found == nullptr || (!found->dhcp && found->ip.empty())) return POOL_NONE_IN_RULE;
    pool = *found;
    return POOL_FOUND;
}

// The tail of the provide and force traces: which rule and which pool.
std::string pool_trace(pool_lookup_t found, const LPCFG::cfg_pool_t& pool, const std::string& name) {
    switch (found) {
        case POOL_FOUND: {
            std::string text = ", rule with pool: " + name + ", cfg_pool: ";
            if (!pool.ip.empty()) text += dotted(pool.ip[0].first) + ".." + dotted(pool.ip[0].last);
            return text;
        }
        case POOL_NONE_IN_RULE: return ", no pool in rule: " + name;
        case POOL_NO_RULE: break;
    }
    return ", no rule";
}

// ---- the tables (callers hold g_ikecfg_params_lock) ----

ikecfg_params_t* find_lease(uint64_t idref) {
    auto it = g_ikecfg_preffered_params.find(idref);
    return it == g_ikecfg_preffered_params.end() ? nullptr : it->second.get();
}

// Removes the address entry at `address` when it is bound to the lease.
void forget_address(const ikecfg_params_t& lease, uint32_t address) {
    auto it = g_ikecfg_pickout_addrs.find(address);
    if (it != g_ikecfg_pickout_addrs.end() && it->second == &lease) g_ikecfg_pickout_addrs.erase(it);
}

// The monitor hears of each removal once: a lease it was told is gone while
// it stays in the store (its address freed) is not reported again when it
// is destroyed, and is reported as created again when it is asked for.
void tell_monitor_removed(ikecfg_params_t& lease) {
    if (lease.mon_removed) return;
    lease.mon_removed = true;
    if (g_ops.mon_del_param != nullptr) g_ops.mon_del_param(lease.idref);
}

// Removes the lease from both tables and destroys it.
void destroy_lease(uint64_t idref) {
    auto it = g_ikecfg_preffered_params.find(idref);
    if (it == g_ikecfg_preffered_params.end()) return;
    forget_address(*it->second, it->second->ip);
    g_ikecfg_preffered_params.erase(it);
}

// Empties both tables; the monitor is told of every lease, in idref order.
void destroy_all_leases() {
    g_ikecfg_pickout_addrs.clear();
    ikecfg_preffered_params_t gone;
    gone.swap(g_ikecfg_preffered_params);
    for (const auto& entry : gone) tell_monitor_removed(*entry.second);
}

// Binds `address` to the lease (a new entry, or one taken over).
uint32_t bind(ikecfg_params_t& lease, uint32_t address) {
    g_ikecfg_pickout_addrs[address] = &lease;
    return address;
}

// Picks an address of first..last for the lease and binds it; false when
// the range has none left. A returning peer gets its former address unless
// another peer holds it; otherwise the lowest address of the highest free
// stretch, and with IKECFG_MOST_UNUSED on, other peers' remembered addresses
// only once nothing is free, the one released longest ago first.
bool choose_pool_address(ikecfg_params_t& lease, uint32_t first, uint32_t last, bool most_unused, uint32_t& out) {
    ikecfg_pickout_addrs_t& addrs = g_ikecfg_pickout_addrs;
    if (lease.ip != 0 && (lease.ip < first || lease.ip > last)) {
        // The pool changed: the old address is no longer this peer's to keep,
        // and no entry may go on pointing at the lease from outside its ip.
        forget_address(lease, lease.ip);
        lease.ip = 0;
    }
    const bool preferred = lease.ip != 0;
    const uint32_t candidate = preferred ? lease.ip : first;
    auto at = addrs.find(candidate);
    if (at == addrs.end() || at->second == &lease || (preferred && !at->second->is_fetched)) {
        out = bind(lease, candidate);
        return true;
    }

    // From the top of the range down; `next` is the address above the entry
    // visited, in 64 bits so that a range ending at 255.255.255.255 works.
    uint64_t next = (uint64_t)last + 1;
    ikecfg_pickout_addrs_t::iterator remembered = addrs.end();
    for (auto it = std::make_reverse_iterator(addrs.upper_bound(last)); it != addrs.rend() && it->first >= first;
         ++it) {
        const uint64_t held = it->first;
        if (held + 1 < next) {
            out = bind(lease, (uint32_t)(held + 1));
            return true;
        }
        const ikecfg_params_t* owner = it->second;
        if (!owner->is_fetched) {
            if (!most_unused) {
                out = bind(lease, it->first);
                return true;
            }
            // Visited from the top: "not later" lets the lower address win a tie.
            if (remembered == addrs.end() || owner->free_time <= remembered->second->free_time)
                remembered = std::prev(it.base());
        }
        next = held;
    }
    if (first < next) {
        out = bind(lease, first);
        return true;
    }
    if (remembered != addrs.end()) {
        out = bind(lease, remembered->first);
        return true;
    }
    return false;
}

void log_pool_exhausted(const TLogIdent& ident, uint32_t first, uint32_t last, const std::string& rule,
                        uint32_t previous) {
    TLogMessage message(LOG_MSG_LP_CANT_ALLOCATE_IKE_CFG, ident);
    message.append_attr(elog::message_t::attr_t::ipv4, &first, sizeof first);
    message.append_attr(elog::message_t::attr_t::ipv4, &last, sizeof last);
    message.addStr(rule);
    if (previous != 0)
        message.append_attr(elog::message_t::attr_t::ipv4, &previous, sizeof previous);
    else
        message.addStr("absent");
}

// The DHCP task's answer for the lease of `idref`.
bool ikecfg_dhcp_fetch_cb_(const uint64_t& idref, IkeQuery& query, ikecfg_params_dhcp_t& params,
                           const TLogIdent& ident) {
    const char* outcome = ", idref not found";
    bool stored = false;
    {
        basekit::ObjectLevelLockable::Lock lock(g_ikecfg_params_lock);
        ikecfg_params_t* lease = find_lease(idref);
        if (lease != nullptr && lease->is_fetched && !lease->dhcp) {
            // The peer was given a pool address while the server was asked
            // (its rule's pool changed kind): it keeps that one, and the
            // server's goes back.
            outcome = ", holds a pool address";
        } else if (lease != nullptr) {
            // Served by DHCP from now on: a DHCP lease has no address entry,
            // and the pool address it remembers is nobody's now.
            forget_address(*lease, lease->ip);
            lease->is_fetched = true;
            lease->ip = params.addr;
            lease->mon_status = dhcp_allocated;
            outcome = lease->dhcp ? ", renew" : ", new";
            if (!lease->dhcp) lease->dhcp.reset(new ikecfg_params_dhcp_t);
            ikecfg_params_dhcp_t& held = *lease->dhcp;
            held.addr = params.addr;
            held.serveraddr = params.serveraddr;
            held.broadcastaddr = params.broadcastaddr;
            held.subnetmask = params.subnetmask;
            held.dnsaddrs.swap(params.dnsaddrs);
            IkeQueryGetIkeCfgParams_add_params_(query, held.addr, held.subnetmask, held.dnsaddrs);
            stored = true;
        }
    }
    if (verbose())
        trace(ident, "ikecfg_dhcp_fetch_cb_ idref: " + hex_idref(idref) + ", icfg_addr: " + dotted(params.addr) +
                         ", dhcp server: " + dotted(params.serveraddr) + outcome);
    return stored;
}

// ---- the server the policy calls ----

class address_server_t : public LPCFG::ike_cfg_server_t {
public:
    void clearall() override;
    bool dhcp_get_pool(LPCFG::cfg_pool_t& pool, const TLogIdent* ident) override {
        return ikecfg_dhcp_get_pool(pool, ident);
    }
    uint32_t get_client_addr(uint64_t idref, const IPSEC_RULE_ID&, const TLogIdent* ident) override;
    // The rebind checks of a policy change (lp_cfg_ikecfg_server_ha).
    bool ike_rebind_client_addr(uint64_t idref, const LPCFG::rule_isakmp_t& rule, const TLogIdent* ident) override {
        return lp_ikecfg_server_ike_rebind_client_addr_(idref, rule, ident != nullptr ? *ident : no_log_ident());
    }
    bool ipsec_rebind_client_addr(uint64_t idref, const IPSEC_RULE_ID& rule, uint32_t address,
                                  const TLogIdent* ident) override {
        return lp_ikecfg_server_ipsec_rebind_client_addr_(idref, rule, address,
                                                          ident != nullptr ? *ident : no_log_ident());
    }
    std::unique_ptr<leases_hold_t> hold_leases() override { return std::unique_ptr<leases_hold_t>(new hold_t); }

private:
    struct hold_t : leases_hold_t {
        basekit::ObjectLevelLockable::Lock lock{g_ikecfg_params_lock};
    };
};

address_server_t g_address_server;

void address_server_t::clearall() {
    if (verbose()) trace(no_log_ident(), "ike_cfg_server_clearall");
    if (g_ops.ha_get_mode() == HA::MODE_PASSIVE) {
        lp_ikecfg_server_clearall_passive();
        return;
    }
    {
        basekit::ObjectLevelLockable::Lock lock(g_ikecfg_params_lock);
        for (const auto& entry : g_ikecfg_preffered_params) {
            const ikecfg_params_t& lease = *entry.second;
            if (lease.dhcp && lease.is_fetched)
                g_ops.dhcp_release_params_async(lease.idref, lease.dhcp->serveraddr, lease.ip, no_log_ident());
        }
        destroy_all_leases();
    }
    g_ops.dhcp_clear_params();
    g_ops.ha_clear_params();
}

uint32_t address_server_t::get_client_addr(uint64_t idref, const IPSEC_RULE_ID&, const TLogIdent* ident) {
    basekit::ObjectLevelLockable::Lock lock(g_ikecfg_params_lock);
    const ikecfg_params_t* lease = find_lease(idref);
    const uint32_t address = lease != nullptr && lease->is_fetched ? lease->ip : 0;
    if (verbose()) {
        std::string text = "ike_cfg_server_get_client_addr idref: " + hex_idref(idref);
        if (lease != nullptr) {
            text += ", preffered_addr: " + dotted(lease->ip) + (lease->is_fetched ? " is fetched" : " not fetched");
            if (lease->dhcp) text += " (by dhcp)";
        }
        trace(ident != nullptr ? *ident : no_log_ident(), text);
    }
    return address;
}

}  // namespace

ikecfg_server_ops_t ikecfg_server_default_ops() {
    ikecfg_server_ops_t ops{};
    ops.dhcp_request_params_async = ikecfg_dhcp_request_params_async;
    ops.dhcp_release_params_async = ikecfg_dhcp_release_params_async;
    ops.dhcp_clear_params = ikecfg_dhcp_clear_params;
    ops.ha_export_params = lp_ikecfg_server_ha_export_params_;
    ops.ha_delete_params = lp_ikecfg_server_ha_delete_params_;
    ops.ha_clear_params = lp_ikecfg_server_ha_clear_params_;
    ops.ha_get_mode = HA::GetMode;
    ops.now = wall_clock;
    return ops;
}

ikecfg_server_ops_t& ikecfg_server_ops() { return g_ops; }

void lp_ikecfg_server_mon_removed_(ikecfg_params_t& lease) { tell_monitor_removed(lease); }

std::vector<std::string> lp_ikecfg_server_broken_invariants() {
    std::vector<std::string> broken;
    basekit::ObjectLevelLockable::Lock lock(g_ikecfg_params_lock);
    // Texts are made only for what is broken: the stress test checks while
    // the store is busy, and the check holds the store's lock.
    auto lease_name = [](uint64_t idref) { return "lease " + std::to_string(idref); };
    auto entry_name = [](uint32_t ip) { return "entry " + dotted(ip); };
    // Entries are checked against these before they are read: one left
    // behind points at freed memory.
    std::set<const ikecfg_params_t*> leases;
    for (const auto& entry : g_ikecfg_preffered_params) {
        const ikecfg_params_t& lease = *entry.second;
        leases.insert(&lease);
        if (lease.idref != entry.first)
            broken.push_back(lease_name(entry.first) + " names idref " + std::to_string(lease.idref));
        if (!lease.is_fetched || lease.dhcp) continue;
        auto at = g_ikecfg_pickout_addrs.find(lease.ip);
        if (at == g_ikecfg_pickout_addrs.end() || at->second != &lease)
            broken.push_back(lease_name(entry.first) + " holds " + dotted(lease.ip) + " without its entry");
    }
    for (const auto& entry : g_ikecfg_pickout_addrs) {
        if (leases.count(entry.second) == 0) {
            broken.push_back(entry_name(entry.first) + " refers to no lease of the store");
            continue;
        }
        const ikecfg_params_t* owner = entry.second;
        auto of = [&] { return entry_name(entry.first) + " of lease " + std::to_string(owner->idref); };
        if (owner->dhcp) broken.push_back(of() + " served by DHCP");
        if (owner->ip != entry.first) broken.push_back(of() + " whose address is " + dotted(owner->ip));
    }
    return broken;
}

void lp_ikecfg_server_clearall_passive() {
    basekit::ObjectLevelLockable::Lock lock(g_ikecfg_params_lock);
    destroy_all_leases();
}

bool lp_cfg_rule_get_cfg_pool_(const IKE_RULE_ID& rule, LPCFG::cfg_pool_t& pool, std::string& name) {
    return lookup_pool(rule, pool, name) == POOL_FOUND;
}

void IkeQueryGetIkeCfgParams_add_params_(IkeQuery& query, uint32_t addr, uint32_t mask,
                                         const std::vector<uint32_t>& dns) {
    uint8_t value[4];
    ikePut32(value, addr);
    query.addParam(IKE_QP_CFG_ATTRIBUTES, IKECFG_INTERNAL_IP4_ADDRESS, value, sizeof value);
    if (mask != 0) {
        ikePut32(value, mask);
        query.addParam(IKE_QP_CFG_ATTRIBUTES, IKECFG_INTERNAL_IP4_NETMASK, value, sizeof value);
    }
    for (uint32_t server : dns) {
        ikePut32(value, server);
        query.addParam(IKE_QP_CFG_ATTRIBUTES, IKECFG_INTERNAL_IP4_DNS, value, sizeof value);
    }
}

namespace LPCFG {

ike_cfg_server_t* ike_cfg_server_instance() { return &g_address_server; }

void ike_cfg_server_mon_list_params(std::vector<uint64_t>& out) {
    basekit::ObjectLevelLockable::Lock lock(g_ikecfg_params_lock);
    out.reserve(out.size() + g_ikecfg_preffered_params.size());
    for (const auto& entry : g_ikecfg_preffered_params) out.push_back(entry.first);
}

bool ike_cfg_server_mon_access_param(uint64_t idref, void (*callback)(void* context, const ikecfg_params_info_t& lease),
                                     void* context) {
    basekit::ObjectLevelLockable::Lock lock(g_ikecfg_params_lock);
    const ikecfg_params_t* lease = find_lease(idref);
    if (lease == nullptr) return false;
    callback(context, *lease);
    return true;
}

bool lpIkeCfgProvideParams(const IKE_RULE_ID& rule, const IkeId& peer, const TLogIdent& ident) {
    cfg_pool_t pool;
    std::string name;
    const pool_lookup_t found = lookup_pool(rule, pool, name);
    if (verbose())
        trace(ident, "lpIkeCfgProvideParams idref: " + hex_idref(peer.idref()) + pool_trace(found, pool, name));
    return found == POOL_FOUND;
}

bool lpIkeCfgForceParams(const IKE_RULE_ID& rule, const IkeId& peer, const IkeSimpleTrSel* selector,
                         const TLogIdent& ident) {
    cfg_pool_t pool;
    std::string name;
    const pool_lookup_t found = lookup_pool(rule, pool, name);
    const bool on = verbose();
    if (on) trace(ident, "lpIkeCfgForceParams idref: " + hex_idref(peer.idref()) + pool_trace(found, pool, name));
    if (found != POOL_FOUND) return false;
    if (selector == nullptr) return true;
    const uint32_t leased = g_address_server.get_client_addr(peer.idref(), IPSEC_RULE_ID_INVALID, &ident);
    if (leased == 0) return true;
    const IkeSingleTrSel& remote = selector->side[1];
    const bool exact = (remote.kind == IkeSingleTrSel::SINGLE && remote.first == leased) ||
                       (remote.kind == IkeSingleTrSel::RANGE && remote.first == leased && remote.second == leased);
    if (!exact) return true;
    if (on)
        trace(ident, "lpIkeCfgForceParams idref: " + hex_idref(peer.idref()) +
                         ", client already has cfg addr: " + dotted(leased));
    return false;
}

void lpIkeCfgServerReleaseParams(uint64_t idref, const char* reason, const TLogIdent& ident) {
    const std::string why = reason != nullptr ? reason : "";
    if (g_ops.ha_get_mode() == HA::MODE_PASSIVE) {
        if (verbose())
            trace(ident, "lpIkeCfgServerReleaseParams ignored - node is passive, idref: " + hex_idref(idref) +
                             ", reason: " + why);
        return;
    }
    const bool free_at_once = !most_unused();
    std::string outcome = ", params not found";
    {
        basekit::ObjectLevelLockable::Lock lock(g_ikecfg_params_lock);
        ikecfg_params_t* lease = find_lease(idref);
        if (lease != nullptr) {
            const bool was_fetched = lease->is_fetched;
            const uint32_t address = lease->ip;
            if (was_fetched) {
                lease->is_fetched = false;
                lease->free_time = g_ops.now();
                if (lease->dhcp) {
                    lease->mon_status = dhcp_releasing;
                    g_ops.dhcp_release_params_async(idref, lease->dhcp->serveraddr, lease->ip, ident);
                } else {
                    lease->mon_status = released;
                    // Its address is anybody's now: the monitor counts the lease as removed.
                    if (free_at_once) {
                        forget_address(*lease, lease->ip);
                        tell_monitor_removed(*lease);
                    }
                }
            }
            cfg_pool_t pool;
            std::string name;
            const bool kept = lp_cfg_rule_get_cfg_pool_(lease->ikerule, pool, name) && pool.dhcp == (bool)lease->dhcp;
            if (kept) {
                g_ops.ha_export_params(*lease);
            } else {
                g_ops.ha_delete_params(*lease);
                tell_monitor_removed(*lease);
                destroy_lease(idref);
            }
            outcome = ", found, prefAddr: " + dotted(address) + (was_fetched ? ", was fetched" : ", not fetched") +
                      (kept ? " from pool" : ", no pool") + (was_fetched && free_at_once ? " (erased)" : "");
        }
    }
    if (verbose())
        trace(ident, "lpIkeCfgServerReleaseParams idref: " + hex_idref(idref) + ", reason: " + why + outcome);
}

void queryGetIkeCfgParams(IkeQueryGetIkeCfgParams& query) {
    const uint64_t idref = query.getPeerIdRef();
    const IKE_RULE_ID rule = query.getIkeRule();
    cfg_pool_t pool;
    std::string name;
    if (!lp_cfg_rule_get_cfg_pool_(rule, pool, name)) {
        query.done(IKE_QUERY_GET_CFG_PARAMS, IKECFG_RESULT_NO_POOL);
        return;
    }
    const bool reuse_oldest = most_unused();
    const TLogIdent& ident = query.getLogIdent();
    uint32_t given = 0;
    {
        basekit::ObjectLevelLockable::Lock lock(g_ikecfg_params_lock);
        ikecfg_params_t* lease = find_lease(idref);
        if (lease == nullptr) {
            std::unique_ptr<ikecfg_params_t> created(new ikecfg_params_t);
            created->idref = idref;
            const IkeIpPort* remote = query.getRemoteIpPort();
            created->ike_ip_remote = remote != nullptr ? remote->address : 0;
            created->ike_id_remote = printed(query.getPeerId());
            lease = created.get();
            g_ikecfg_preffered_params.emplace(idref, std::move(created));
            if (g_ops.mon_add_param != nullptr) g_ops.mon_add_param(idref);
        } else if (lease->mon_removed) {
            lease->mon_removed = false;
            if (g_ops.mon_add_param != nullptr) g_ops.mon_add_param(idref);
        }
        lease->ikerule = rule;
        lease->request_time = g_ops.now();

        if (pool.dhcp) {
            if (!lease->is_fetched) {
                lease->mon_status = dhcp_requesting;
                g_ops.dhcp_request_params_async(idref, pool.dhcp_server, lease->ip, query, ikecfg_dhcp_fetch_cb_);
                g_ops.ha_export_params(*lease);
            } else if (lease->dhcp) {
                IkeQueryGetIkeCfgParams_add_params_(query, lease->dhcp->addr, lease->dhcp->subnetmask,
                                                    lease->dhcp->dnsaddrs);
                query.done(IKE_QUERY_GET_CFG_PARAMS, IKECFG_RESULT_OK);
            } else {
                query.done(IKE_QUERY_GET_CFG_PARAMS, IKECFG_RESULT_DHCP_NO_DATA);
            }
            return;
        }
        if (lease->dhcp) {
            query.done(IKE_QUERY_GET_CFG_PARAMS, IKECFG_RESULT_POOL_HAS_DHCP);
            return;
        }
        if (!lease->is_fetched) {
            const uint32_t first = pool.ip[0].first, last = pool.ip[0].last;
            uint32_t address = 0;
            if (!choose_pool_address(*lease, first, last, reuse_oldest, address)) {
                log_pool_exhausted(ident, first, last, name, lease->ip);
                lease->mon_status = no_free_address;
                g_ops.ha_export_params(*lease);
                return;
            }
            lease->is_fetched = true;
            lease->ip = address;
            lease->mon_status = pool_allocated;
            g_ops.ha_export_params(*lease);
        }
        given = lease->ip;
        IkeQueryGetIkeCfgParams_add_params_(query, given, pool.mask, pool.dns);
    }
    if (verbose())
        trace(ident,
              "queryGetIkeCfgParams idref: " + hex_idref(idref) + ", icfg_addr: " + dotted(given) + ", rule: " + name);
}

void queryConfirmIkeCfgParams(IkeQueryConfirmIkeCfgParams&) {}

}  // namespace LPCFG
