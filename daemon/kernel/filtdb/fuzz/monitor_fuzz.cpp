// Bridge payloads of the filter monitor (module 4) and the SNMP table
// (module 17): the first byte picks the listener and command, the rest is
// the payload. A few filters are in the database, none live (no kernel is
// attached).
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "cmdlink/session.h"
#include "cmdlink/stream.h"
#include "filtdb/filtdb_monitor.h"
#include "kernel/kern_receivers.h"

namespace {

void setUpOnce() {
    static bool done = false;
    if (done) return;
    done = true;
    filtdb_aux_init();
    {
        std::unique_lock<std::shared_mutex> w(g_filtdb_lock);
        for (aux_index_t i : {AUX_DDP_DROP_ALL, AUX_DDP_BOOT_CLNT}) {
            filtdb_aux(i)->loaded = true;
            filtdb_link_head(g_filtdb.static_list, filtdb_aux(i));
            monitor_add_at_top_(filtdb_aux(i));
        }
    }
    kern_dfilter_info_t d{};
    d.action = 2;
    d.handle[0] = 0x100;
    d.parent_is_static = 1;
    d.parent[0] = filtdb_aux(AUX_DDP_DROP_ALL)->cookie;
    (void)filtwcb_dynamic_filter_created(&d);  // only a crash counts here
    d.handle[0] = 0x101;
    d.parent_is_static = 0;
    d.parent[0] = 0x100;
    (void)filtwcb_dynamic_filter_created(&d);  // only a crash counts here
    // No kernel channel here: entries that are not live are never asked
    // for counters (the kernel link needs an open channel for any call).
    std::unique_lock<std::shared_mutex> w(g_filtdb_lock);
    for (filt_list_t* l : {&g_filtdb.static_list, &g_filtdb.dynamic_list})
        for (filter_info_t* e : l->items) e->loaded = false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    setUpOnce();
    if (size == 0) return 0;
    static FiltDBMonitorListener mon;
    static FiltDbSnmpListener snmp;
    static BridgeSession session{new BridgeSession::BridgeSessionPrivate(), RW_MODE_WAIT};
    const uint8_t pick = data[0];
    std::string in(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string out;
    try {
        if (pick & 0x80)
            (void)snmp.ExecCommand(session, 30 + (pick & 0x0F), in, out);  // only a crash counts here
        else if ((pick & 0x07) != 5)                               // command 5 only relays the module's statistics
            (void)mon.ExecCommand(session, pick & 0x07, in, out);  // only a crash counts here
    } catch (const CommandStreamError&) {
    }
    if ((pick & 0x87) == 0x01) mon.OnCloseSession(&session);
    return 0;
}
