// Bridge module 24: the list protocol over the injected and the system
// routes, and the record of one route by handle.
#include <memory>

#include "cmdlink/stream.h"
#include "rri/rri.h"

namespace rri {

namespace {

// Null before monitor_init and after monitor_fini; route changes in that time are announced to
// nobody.
RRI_CmdListener* g_rri_listener = nullptr;
bool g_registered = false;

void write_record_cb(const route_t& route, void* user) { write_route_record(route, *static_cast<std::string*>(user)); }

void write_lists(const std::vector<route_handle_t>& created, const std::vector<route_handle_t>& deleted,
                 std::string& out) {
    CommandStreamOut s(out);
    s << created << deleted;
}

}  // namespace

// The order of the fields is the record's format, so a reader has to take them in this same order.
void write_route_record(const route_t& r, std::string& out) {
    CommandStreamOut s(out);
    s << r.table << r.ifindex << r.ifname << r.dst << r.mask << r.gateway << r.refcount << r.install_time << r.localip
      << r.protocol << r.scope << r.rtype << r.metric << r.lasterror;
}

RRI_CmdListener::RRI_CmdListener() : CommandListener(24) {}
RRI_CmdListener::~RRI_CmdListener() {}

bool RRI_CmdListener::ExecCommand(BridgeSession& session, long command, const std::string& in, std::string& out) {
    RRI* table = getRRI();
    switch (command) {
        case 1:
        case 3: {
            MON::EnumCookies<route_handle_t>& list = command == 1 ? vpn_list : sys_list;
            std::vector<route_handle_t> created, deleted;
            // When take returns false, the answer is filled with the handles of the whole table.
            // Without a table both lists go out empty and the command still succeeds.
            if (!list.take(&session, created, deleted) && table != nullptr) {
                if (command == 1)
                    table->enumVpnRoutes(created);
                else
                    table->enumSysRoutes(created);
            }
            write_lists(created, deleted, out);
            return true;
        }
        case 2: {
            CommandStreamIn s(in);
            uint32_t handle = 0;
            s >> handle;
            std::string record;
            // The handle comes from the client and is only looked up. The record is built in its
            // own string, so an unknown handle leaves out untouched.
            if (table == nullptr || !table->findRoute(handle, &write_record_cb, &record)) return false;
            out += record;
            return true;
        }
        default: return false;
    }
}

void RRI_CmdListener::OnCloseSession(BridgeSession* session) {
    vpn_list.forget(session);
    sys_list.forget(session);
}

// Only the injected list is told of changes; the system set is filled once, while the table is
// constructed.
void monitor_route_add(route_handle_t handle) {
    if (g_rri_listener != nullptr) g_rri_listener->vpn_list.created(handle);
}

void monitor_route_del(route_handle_t handle) {
    if (g_rri_listener != nullptr) g_rri_listener->vpn_list.deleted(handle);
}

// The unique_ptr frees the listener should registration throw; the global takes ownership
// afterwards.
void monitor_init() {
    std::unique_ptr<RRI_CmdListener> listener(new RRI_CmdListener);
    AddCommandListener(listener.get());
    g_registered = true;
    g_rri_listener = listener.release();
}

RRI_CmdListener* monitor_listener() { return g_rri_listener; }

// Unregisters before deleting, so the command server keeps no pointer to a freed listener. A
// second call returns at once.
void monitor_fini() {
    if (g_rri_listener == nullptr) return;
    if (g_registered) DelCommandListener(g_rri_listener);
    g_registered = false;
    delete g_rri_listener;
    g_rri_listener = nullptr;
}

}  // namespace rri
