// Route injection: the routes this daemon adds toward the networks behind
// its IPsec peers, counted by the SA bundles that need them (one kernel route
// serves any number of bundles), and a read-only copy of the host's routes as
// they were at start. Bridge module 24 lists and reads them.
#pragma once

#include <stdint.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "basekit/locks.h"
#include "cmdlink/server.h"
#include "journal/log_message.h"
#include "mon/enum_cookies.h"
#include "rri/rri_netlink.h"

struct IkeIPsecEncap;
struct IkeTrSel;

namespace rri {

// Names one route while it is in the table. Handles are ids, never
// addresses: one that comes from a bridge client is looked up in the table's
// handle index before anything is read.
typedef uint32_t route_handle_t;
constexpr route_handle_t ROUTE_HANDLE_INVALID = 0;

// The routes of one SA bundle, owned by the bundle until manager_route_free.
typedef std::vector<route_handle_t> route_list_t;

// Orders routes by table, interface, destination, mask and gateway; two
// routes equal under it are the same route.
bool compare_by_info_(const route_t& a, const route_t& b);

typedef void (*route_visit_t)(const route_t& route, void* user);

class RRI {
public:
    // Reads the host's routes into the system set (a failed read is logged
    // and leaves the set with what was read).
    explicit RRI(uint8_t table_id);
    ~RRI();
    RRI(const RRI&) = delete;
    RRI& operator=(const RRI&) = delete;

    uint8_t tableId() const { return table_id_; }

    // One more reference to the route; the first (or the first after a
    // refused add) adds it to the kernel. Invalid when the kernel refused.
    route_handle_t addRoute(const route_t& route, const TLogIdent& ident);
    // One reference fewer; the last deletes the route from the kernel and
    // from the table. The handle must come from addRoute.
    [[nodiscard]] bool delRoute(route_handle_t handle, const TLogIdent& ident);
    // Deletes from the kernel every route this table installed and sets all
    // reference counts to 0; the routes stay in the table until it is
    // destroyed. A route whose add the kernel refused (for example because
    // the host had an equal route) is left alone.
    [[nodiscard]] bool cleanUp();

    // Callbacks run under the read lock and must not call the writing operations.
    bool findRoute(route_handle_t handle, route_visit_t callback, void* user) const;
    void enumAllRoutes(route_visit_t callback, void* user) const;
    void enumVpnRoutes(std::vector<route_handle_t>& handles) const;
    void enumSysRoutes(std::vector<route_handle_t>& handles) const;

private:
    struct node_t {
        route_t route;
        route_handle_t handle = ROUTE_HANDLE_INVALID;
        bool installed = false;  // this table's add was acknowledged and not yet undone
    };
    struct by_info_t {
        bool operator()(const node_t* a, const node_t* b) const { return compare_by_info_(a->route, b->route); }
    };
    typedef std::set<node_t*, by_info_t> route_set_t;

    static void read_system_route_(route_t* route, void* user);
    route_handle_t new_handle_();
    node_t* lookup_(route_handle_t handle) const;
    void remove_(node_t* node);

    const uint8_t table_id_;
    basekit::ReadWriteLockable lock_;
    route_set_t vpn_routes;
    route_set_t sys_routes;
    std::map<route_handle_t, node_t*> handles;
    route_handle_t last_handle_ = ROUTE_HANDLE_INVALID;
};

// The daemon's start stage "RRI": reads RRI_TABLE_ID, builds the table and
// registers the module 24 listener. True.
[[nodiscard]] bool init();
// Removes the listener, deletes the installed routes and frees the table.
void fini();
RRI* getRRI();

// The routes for a new bundle's remote selectors (when RRI is on), toward the
// interface and gateway that lead to the peer; null when none was added.
route_list_t* manager_route_alloc(const IkeIPsecEncap& encap, const IkeTrSel& selectors, const TLogIdent& ident);
// The host route to an address the configuration server gave the peer (when
// IKECFG_AUTO_ROUTE is on), appended to the list (created when null).
route_list_t* manager_route_alloc_ikecfg(route_list_t* list, uint32_t cfg_addr, uint32_t local_tunnel,
                                         uint32_t remote_tunnel, const TLogIdent& ident);
// Drops every route of the list and frees it; nothing for null.
void manager_route_free(route_list_t* list, const TLogIdent& ident);

// The module 24 listener: the list protocol over injected and system routes,
// and the record of one route.
class RRI_CmdListener : public CommandListener {
public:
    RRI_CmdListener();
    ~RRI_CmdListener() override;
    [[nodiscard]] bool ExecCommand(BridgeSession& session, long command, const std::string& in,
                                   std::string& out) override;
    void OnCloseSession(BridgeSession* session) override;

    MON::EnumCookies<route_handle_t> vpn_list;
    MON::EnumCookies<route_handle_t> sys_list;
};

// Tell every listing session of the injected-routes list (called under the
// table's write lock).
void monitor_route_add(route_handle_t handle);
void monitor_route_del(route_handle_t handle);
// Registers (AddCommandListener) and removes the module 24 listener.
void monitor_init();
void monitor_fini();
// The registered listener, or null.
RRI_CmdListener* monitor_listener();

// The record of one route as module 24 command 2 answers it.
void write_route_record(const route_t& route, std::string& out);

}  // namespace rri
