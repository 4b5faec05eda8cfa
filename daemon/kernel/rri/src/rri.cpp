/*
 * Keeps a reference-counted table of kernel routes and turns the traffic selectors of an SA bundle
 * into entries of it. A bundle's routes start in manager_route_alloc, which asks the kernel for
 * the way to the peer, builds one route per usable selector and collects the handles addRoute
 * returns; manager_route_free hands them back to delRoute. Injected and system routes sit in two
 * sets but share one handle index, which owns the nodes. The write lock is held across the kernel
 * request, so table and kernel change together. init must run before routes can be added, and
 * after fini the bundle functions find no table.
 */
#include "rri/rri.h"

#include <net/if.h>
#include <time.h>

#include <memory>

#include "ike/ike_ipsec_encap.h"
#include "ike/ike_types.h"
#include "iputils.h"
#include "journal/log_ids.h"
#include "policy/lp_cfg_services.h"
#include "settingstore/server.h"

namespace rri {

namespace {

using attr = elog::message_t::attr_t;

// Has no trailing zero bits, so mask_to_dst_len_ turns it into prefix length 32, a route to a
// single host.
const uint32_t kHostMask = 0xFFFFFFFFu;

void add_ip(TLogMessage& m, uint32_t address) { m.append_attr(attr::ipv4, &address, 4); }
void add_i32(TLogMessage& m, int32_t value) { m.append_attr(attr::i32, &value, 4); }

// The route's attributes in the order every route message shows them.
void add_route(TLogMessage& m, const route_t& r, bool with_refcount) {
    m.addStr(r.ifname);
    add_i32(m, static_cast<int32_t>(r.ifindex));
    add_ip(m, r.dst);
    add_ip(m, r.mask);
    add_ip(m, r.gateway);
    add_ip(m, r.localip);
    if (with_refcount) add_i32(m, static_cast<int32_t>(r.refcount));
    m.addStr(", table: ");
    // The table id is one byte in route_t, while the attribute is written as four bytes, so it is
    // widened into a local first.
    const uint32_t table = r.table;
    m.append_attr(attr::u32, &table, 4);
}

void log_route(log_msg_id id, const TLogIdent& ident, const route_t& r, bool with_refcount, bool with_error = false) {
    TLogMessage m(id, ident);
    add_route(m, r, with_refcount);
    if (with_error) m.addStr(r.lasterror);
}

void log_selector(log_msg_id id, const TLogIdent& ident, uint32_t local, const route_t& tunnel) {
    TLogMessage m(id, ident);
    add_ip(m, local);
    m.addStr(tunnel.ifname);
    add_i32(m, static_cast<int32_t>(tunnel.ifindex));
}

RRI* g_rri = nullptr;

}  // namespace

// Metric, scope, protocol and local address take no part, so routes that differ only in those
// share one node. With the first three fields equal, mask 0xFFFF0000 sorts before 0xFFFFFF00. The
// fields compared here must not change while a node is in a set, or the set can no longer find it.
bool compare_by_info_(const route_t& a, const route_t& b) {
    if (a.table != b.table) return a.table < b.table;
    if (a.ifindex != b.ifindex) return a.ifindex < b.ifindex;
    if (a.dst != b.dst) return a.dst < b.dst;
    if (a.mask != b.mask) return a.mask < b.mask;
    return a.gateway < b.gateway;
}

// No lock is taken, as no other thread can know the object yet. The dump also returns true when
// the kernel answered with an error, leaving only the text to show it, hence the second test.
RRI::RRI(uint8_t table_id) : table_id_(table_id) {
    std::string error;
    if (!netlink_route_enum_all(&RRI::read_system_route_, this, error) || !error.empty()) {
        TLogMessage(LOG_MSG_RRI_FAIL_READ_ROUTE_TABLE, no_log_ident()).addStr(error);
    }
}

RRI::~RRI() {
    for (auto& entry : handles) delete entry.second;
}

// Runs once per dumped route. The route is copied because the dump reuses one record for all of
// them. Two host routes that differ only in metric compare equal: the second raises the first
// one's refcount to 2 and its own node is freed on return.
void RRI::read_system_route_(route_t* route, void* user) {
    RRI* self = static_cast<RRI*>(user);
    std::unique_ptr<node_t> node(new node_t);
    node->route = *route;
    node->route.refcount = 1;
    auto found = self->sys_routes.find(node.get());
    if (found != self->sys_routes.end()) {
        ++(*found)->route.refcount;
        log_route(LOG_MSG_RRI_ROUTE_ENTRY_REFCOUNT_INCREMENT_INFO, no_log_ident(), (*found)->route, true);
        return;
    }
    node->handle = self->new_handle_();
    self->handles[node->handle] = node.get();
    self->sys_routes.insert(node.get());
    // The unique_ptr lets go only here, once the index holds the node; from then on the destructor
    // of RRI frees it.
    log_route(LOG_MSG_RRI_ROUTE_ENTRY_READ_SYSTEM, no_log_ident(), node.release()->route, true);
}

route_handle_t RRI::new_handle_() {
    // Ids run upwards and wrap, skipping 0 and the ones still in use, so a
    // stale handle from a client names nothing rather than a newer route for
    // as long as possible.
    do {
        // After 0xFFFFFFFF the counter becomes 0, which is the invalid handle, so the loop goes on
        // to 1 and further until it meets an unused id.
        ++last_handle_;
    } while (last_handle_ == ROUTE_HANDLE_INVALID || handles.count(last_handle_) != 0);
    return last_handle_;
}

RRI::node_t* RRI::lookup_(route_handle_t handle) const {
    auto it = handles.find(handle);
    return it != handles.end() ? it->second : nullptr;
}

// Three calls with the same route take refcount from 0 to 3 with one kernel add, and return the
// same handle each time. Each successful call needs its own delRoute.
route_handle_t RRI::addRoute(const route_t& route, const TLogIdent& ident) {
    basekit::ReadWriteLockable::WriteLock guard(lock_);
    node_t probe;
    // The set is ordered by node contents, so a search needs a node; this one lives on the stack
    // and never enters the set.
    probe.route = route;
    node_t* node;
    auto found = vpn_routes.find(&probe);
    if (found != vpn_routes.end()) {
        node = *found;
    } else {
        node = new node_t;
        node->route = route;
        node->route.refcount = 0;
        node->handle = new_handle_();
        vpn_routes.insert(node);
        handles[node->handle] = node;
        // Listing sessions hear of the node before the kernel is asked, so a route the kernel then
        // refuses is listed too.
        monitor_route_add(node->handle);
    }
    route_t& r = node->route;
    // A count of 0 has two meanings. Not installed: the node is new, was refused earlier or was
    // removed by cleanUp, so the kernel is asked. Still installed: an earlier delete failed, and
    // an exclusive add would collide with the route left in the kernel, so the node is just taken
    // up again.
    if (r.refcount == 0 && !node->installed) {
        r.install_time = static_cast<uint32_t>(time(nullptr));
        if (!netlink_route_modify(MODIFY_CMD_ADD, &r)) {
            log_route(LOG_MSG_RRI_ROUTE_ENTRY_ADD_FAIL, ident, r, false, true);
            // The node stays with count 0 and its lasterror, so clients can read why it failed and
            // the next addRoute tries again.
            return ROUTE_HANDLE_INVALID;
        }
        node->installed = true;
    }
    ++r.refcount;
    log_route(
        r.refcount == 1 ? LOG_MSG_RRI_ROUTE_ENTRY_ADD_INTERFACE : LOG_MSG_RRI_ROUTE_ENTRY_REFCOUNT_INCREMENT_NOTICE,
        ident, r, true);
    return node->handle;
}

bool RRI::delRoute(route_handle_t handle, const TLogIdent& ident) {
    basekit::ReadWriteLockable::WriteLock guard(lock_);
    node_t* node = lookup_(handle);
    if (node == nullptr) return false;
    auto found = vpn_routes.find(node);
    // A system route may equal an injected one in all compared fields, so the search can succeed
    // with a different node. Comparing the pointers keeps a system handle from releasing the
    // injected route.
    if (found == vpn_routes.end() || *found != node) return false;  // a system route

    route_t& r = node->route;
    if (r.refcount == 0) {
        r.lasterror = "Internal error: double free";
        log_route(LOG_MSG_RRI_ROUTE_ENTRY_DEL_FAIL, ident, r, true, true);
        return false;
    }
    if (--r.refcount > 0) {
        log_route(LOG_MSG_RRI_ROUTE_ENTRY_REFCOUNT_DECREMENT, ident, r, true);
        return true;
    }
    // If the kernel refuses, the node stays with count 0 and installed still true, which lets a
    // later addRoute reuse it or cleanUp try the delete again.
    if (!netlink_route_modify(MODIFY_CMD_DEL, &r)) {
        log_route(LOG_MSG_RRI_ROUTE_ENTRY_DEL_FAIL, ident, r, true, true);
        return false;
    }
    node->installed = false;
    log_route(LOG_MSG_RRI_ROUTE_ENTRY_DEL_INTERFACE, ident, r, false);
    monitor_route_del(handle);
    remove_(node);
    return true;
}

// The node leaves both containers before it is freed: the set's ordering reads its route and the
// index erase reads its handle.
void RRI::remove_(node_t* node) {
    vpn_routes.erase(node);
    handles.erase(node->handle);
    delete node;
}

// Nodes are not removed, so handles still held by bundles stay known; a later delRoute on one
// finds count 0 and returns false. Changing routes during the walk is allowed because the request
// leaves the ordering fields alone.
bool RRI::cleanUp() {
    basekit::ReadWriteLockable::WriteLock guard(lock_);
    for (node_t* node : vpn_routes) {
        route_t& r = node->route;
        if (node->installed) {
            if (netlink_route_modify(MODIFY_CMD_DEL, &r)) {
                node->installed = false;
                log_route(LOG_MSG_RRI_ROUTE_ENTRY_FORCE_DEL_INTERFACE_SUBNET_GATEWAY, no_log_ident(), r, true);
            } else {
                log_route(LOG_MSG_RRI_ROUTE_ENTRY_FORCE_DEL_FAIL_INTERFACE_SUBNET, no_log_ident(), r, true, true);
            }
        }
        r.refcount = 0;
    }
    return true;
}

// Finds injected and system routes alike through the shared index. The reference given to the
// callback holds only during the call, since delRoute may free the node once the lock is released.
bool RRI::findRoute(route_handle_t handle, route_visit_t callback, void* user) const {
    basekit::ReadWriteLockable::ReadLock guard(lock_);
    const node_t* node = lookup_(handle);
    if (node == nullptr) return false;
    callback(node->route, user);
    return true;
}

void RRI::enumAllRoutes(route_visit_t callback, void* user) const {
    basekit::ReadWriteLockable::ReadLock guard(lock_);
    for (const node_t* node : sys_routes) callback(node->route, user);
    for (const node_t* node : vpn_routes) callback(node->route, user);
}

// Appends to the vector without clearing it, in set order rather than handle order.
void RRI::enumVpnRoutes(std::vector<route_handle_t>& out) const {
    basekit::ReadWriteLockable::ReadLock guard(lock_);
    for (const node_t* node : vpn_routes) out.push_back(node->handle);
}

void RRI::enumSysRoutes(std::vector<route_handle_t>& out) const {
    basekit::ReadWriteLockable::ReadLock guard(lock_);
    for (const node_t* node : sys_routes) out.push_back(node->handle);
}

// --- stage ---

bool init() {
    const unsigned table = LPARAMS::server.IKE.RRI_TABLE_ID.getValue();
    g_rri = new RRI(static_cast<uint8_t>(table));
    monitor_init();
    return true;
}

// The listener goes first, so that no listing is sent for what follows. Bundles freed later find
// getRRI null and only free their lists.
void fini() {
    monitor_fini();
    if (g_rri != nullptr) {
        (void)g_rri->cleanUp();  // stopping: a route the kernel keeps is left to it
        delete g_rri;
        g_rri = nullptr;
    }
}

RRI* getRRI() { return g_rri; }

// --- bundles ---

namespace {

// The kernel's route toward the peer, with the interface of the local tunnel
// address when the kernel names none.
bool tunnel_route(uint32_t local, uint32_t remote, route_t& route, const TLogIdent& ident) {
    std::string error;
    if (!netlink_get_best_route(remote, &route, error)) {
        TLogMessage m(LOG_MSG_RRI_CANT_GET_ROUTE_REMOTE, ident);
        add_ip(m, remote);
        m.addStr(error);
        return false;
    }
    if (route.ifindex == 0) {
        VNetworkInterfacesManager* manager = GetVNetworkInterfacesManager();
        unsigned index = 0;
        std::string name;
        if (manager == nullptr || !manager->FindInterfacePhysicalNameByAddr(local, name, index, nullptr)) {
            TLogMessage m(LOG_MSG_RRI_CANT_GET_INTERFACE_INDEX, ident);
            add_ip(m, local);
            return false;
        }
        route.ifname = name;
        route.ifindex = if_nametoindex(name.c_str());
    }
    // A detail every tunnel set up would make: made only when it is written.
    if (log_message_admitted(LOG_MSG_RRI_ROUTE_TUNNEL_ADDRESS_OBTAINED, ident)) {
        TLogMessage m(LOG_MSG_RRI_ROUTE_TUNNEL_ADDRESS_OBTAINED, ident);
        add_ip(m, remote);
        route_t shown = route;
        shown.refcount = 0;
        add_route(m, shown, true);
    }
    return true;
}

// Reads the setting at each call instead of asking the table for tableId().
uint8_t current_table() { return static_cast<uint8_t>(LPARAMS::server.IKE.RRI_TABLE_ID.getValue()); }

// The list is created with its first valid handle, so a bundle for which every add was refused
// keeps a null list.
void append(route_list_t*& list, route_handle_t handle) {
    if (handle == ROUTE_HANDLE_INVALID) return;
    if (list == nullptr) list = new route_list_t;
    list->push_back(handle);
}

}  // namespace

route_list_t* manager_route_alloc(const IkeIPsecEncap& encap, const IkeTrSel& selectors, const TLogIdent& ident) {
    if (!LPARAMS::server.IKE.RRI.getValue()) return nullptr;
    RRI* table = getRRI();
    if (table == nullptr) return nullptr;
    const uint32_t local = encap.localAddr;
    const uint32_t remote = encap.remote.address;
    route_t tunnel;
    if (!tunnel_route(local, remote, tunnel, ident)) return nullptr;

    route_t templ;
    templ.table = current_table();
    templ.ifindex = tunnel.ifindex;
    templ.ifname = tunnel.ifname;
    // A gateway of 0 means the peer is on a directly connected network; the peer itself then
    // becomes the next hop for the networks behind it.
    templ.gateway = tunnel.gateway != 0 ? tunnel.gateway : remote;
    templ.localip = tunnel.localip;

    route_list_t* list = nullptr;
    const unsigned remoteSide = 1;
    const unsigned further = selectors.further[remoteSide].size();
    // Index 0 is the first selector and i - 1 indexes the further ones: with two further
    // selectors, i runs 0, 1, 2. Two selectors giving the same route put its handle in the list
    // twice, matching the two references taken.
    for (unsigned i = 0; i <= further; ++i) {
        const IkeSingleTrSel sel = i == 0 ? selectors.first[remoteSide] : selectors.further[remoteSide].at(i - 1);
        // A selector covering everything, 0 to 0xFFFFFFFF as a range or 0 with mask 0, would
        // become a default route into the tunnel, so it is skipped.
        const bool fullRange = sel.kind == IkeSingleTrSel::RANGE ? (sel.first == 0 && sel.second == 0xFFFFFFFFu)
                                                                 : (sel.first == 0 && sel.second == 0);
        if (fullRange) {
            log_selector(LOG_MSG_RRI_ROUTE_ENTRY_NOT_ADD_FULLRANGE_LOCAL_ADDRESS, ident, local, tunnel);
            continue;
        }
        // Routes know no ports, so a selector limited to some ports still gets a route for its
        // whole destination; this is only logged.
        if (sel.portFrom != 0 || sel.portTo != 0)
            log_selector(LOG_MSG_RRI_ADDING_ROUTE_ENTRY_SELECTOR, ident, local, tunnel);
        route_t r = templ;
        if (sel.kind == IkeSingleTrSel::RANGE) {
            uint32_t mask = 0;
            // A route holds one destination and one mask, so a range for which no mask is found is
            // skipped and the remaining selectors go on.
            if (!IPUtils::iprange2subnet(sel.first, sel.second, mask)) {
                TLogMessage m(LOG_MSG_RRI_ROUTE_ENTRY_NOT_ADD_CANT_TRANSFORMED_SUBNET, ident);
                add_ip(m, local);
                m.addStr(tunnel.ifname);
                add_i32(m, static_cast<int32_t>(tunnel.ifindex));
                add_ip(m, sel.first);
                add_ip(m, sel.second);
                continue;
            }
            r.dst = sel.first;
            r.mask = mask;
        } else if (sel.kind == IkeSingleTrSel::SUBNET) {
            r.dst = sel.first;
            r.mask = sel.second;
        } else {
            r.dst = sel.first;
            // A host route to the gateway through that same gateway would lead nowhere. With a
            // directly connected peer this is the case of a selector naming the peer's own
            // address.
            if (r.dst == templ.gateway) {
                TLogMessage m(LOG_MSG_RRI_ROUTE_ENTRY_NOT_ADD_DST_ADDRESS_EQUAL, ident);
                add_ip(m, local);
                m.addStr(tunnel.ifname);
                add_i32(m, static_cast<int32_t>(tunnel.ifindex));
                add_ip(m, r.dst);
                continue;
            }
            r.mask = kHostMask;
        }
        append(list, table->addRoute(r, ident));
    }
    return list;
}

// Callers must keep the returned pointer: a null list may have been replaced by a new one.
// Whenever no route can be added, the list comes back as it was given.
route_list_t* manager_route_alloc_ikecfg(route_list_t* list, uint32_t cfg_addr, uint32_t local_tunnel,
                                         uint32_t remote_tunnel, const TLogIdent& ident) {
    if (!LPARAMS::server.IKE.IKECFG_AUTO_ROUTE.getValue()) return list;
    RRI* table = getRRI();
    if (table == nullptr) return list;
    route_t tunnel;
    if (!tunnel_route(local_tunnel, remote_tunnel, tunnel, ident)) return list;
    route_t r;
    r.table = current_table();
    r.ifindex = tunnel.ifindex;
    r.ifname = tunnel.ifname;
    r.dst = cfg_addr;
    r.mask = kHostMask;
    r.gateway = tunnel.gateway != 0 ? tunnel.gateway : remote_tunnel;
    r.localip = local_tunnel;
    append(list, table->addRoute(r, ident));
    return list;
}

// Calls delRoute once per entry, so a handle listed twice gives back both references.
void manager_route_free(route_list_t* list, const TLogIdent& ident) {
    if (list == nullptr) return;
    if (RRI* table = getRRI())
        for (route_handle_t handle : *list) (void)table->delRoute(handle, ident);  // false: gone already
    delete list;
}

}  // namespace rri
