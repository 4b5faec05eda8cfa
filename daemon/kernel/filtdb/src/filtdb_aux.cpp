// The daemon's own filters: the default-policy filters that stand in for a
// policy when none is active, and the autopass filters that let the daemon's
// own traffic (IKE, the management protocol, DNS, multicast and broadcast)
// through whatever the policy says. Each is loaded as a main filter and every
// reload first unloads it and waits for the module.
#include <arpa/inet.h>

#include "filtdb/filtdb_internal.h"
#include "kernel/kern_calls.h"
#include "policy/lp_cfg_autopass.h"
#include "policy/lp_cfg_services.h"
#include "settingstore/server.h"

namespace {

using Api = std::lock_guard<std::recursive_mutex>;

const uint32_t kAll = 0xFFFFFFFFu;
enum : uint8_t { PROTO_TCP = 6, PROTO_UDP = 17 };

// Any address; the protocol (0 for all), the port range and ICMP types 0-0
// when a protocol is given, everything otherwise.
kern_sel_range_t any_range() { return {0, 0, kAll, kAll}; }
// A key holds the protocol in its top byte and the port in the low 16 bits, so UDP port 53 is 17
// << 24 | 53 = 0x11000035. Both ends carry the same protocol, which keeps the range within it.
kern_sel_range_t udp_tcp_range(uint32_t from, uint32_t to, uint8_t proto, uint16_t lo, uint16_t hi) {
    return {from, static_cast<uint32_t>(proto) << 24 | lo, to, static_cast<uint32_t>(proto) << 24 | hi};
}
// One address with keys from 0 to 0xFFFFFFFF, so every protocol and port matches.
kern_sel_range_t addr_range(uint32_t addr) { return {addr, 0, addr, kAll}; }

// Peer ranges come first and split marks where the local ones begin: two peer ranges and four
// local ones give split 2 and six ranges in all.
sel_block_t make_block(std::vector<kern_sel_range_t> peer, const std::vector<kern_sel_range_t>& local) {
    sel_block_t b;
    // The size has to be read before the move below, which takes the contents of peer.
    b.split = static_cast<uint32_t>(peer.size());
    b.ranges = std::move(peer);
    b.ranges.insert(b.ranges.end(), local.begin(), local.end());
    return b;
}

struct aux_def_t {
    const char* name;
    uint8_t action;
    uint32_t order;
};
// Indexed by aux_index_t, so the rows must keep that enum's order. The order values fall by one
// per row, from 0xFFFFFFFD to 0xFFFFFFF3. They stay in the daemon's entry: make_kinfo does not
// pass them to the module.
const aux_def_t kAux[AUX_COUNT] = {
    {"autopass multicast in", FILT_ACTION_PASS, 0xFFFFFFFD}, {"autopass multicast out", FILT_ACTION_PASS, 0xFFFFFFFC},
    {"autopass broadcast in", FILT_ACTION_PASS, 0xFFFFFFFB}, {"autopass broadcast out", FILT_ACTION_PASS, 0xFFFFFFFA},
    {"autopass dns", FILT_ACTION_PASS, 0xFFFFFFF9},          {"autopass pmp", FILT_ACTION_PASS, 0xFFFFFFF8},
    {"autopass ike", FILT_ACTION_PASS, 0xFFFFFFF7},          {"ddp pass boot clnt", FILT_ACTION_PASS, 0xFFFFFFF6},
    {"ddp pass boot serv", FILT_ACTION_PASS, 0xFFFFFFF5},    {"ddp drop all", FILT_ACTION_DROP, 0xFFFFFFF4},
    {"ddp pass all", FILT_ACTION_PASS, 0xFFFFFFF3},
};

// Empty also when there is no interfaces manager. The PMP and DNS reloads then match any local
// address instead.
std::vector<uint32_t> local_addresses() {
    std::vector<uint32_t> out;
    if (VNetworkInterfacesManager* m = GetVNetworkInterfacesManager()) m->GetAllLocalAddresses(out);
    return out;
}

// Returns once the destroy event came, the module no longer knows the filter or the channel ended.
// It takes g_filtdb_lock itself, as load does, so neither may be called with that lock held. The
// API lock stays held during the wait, so the module's event handlers must not take it.
void unload(aux_index_t i) { (void)lp_filtdb_unload_filter_(filtdb_aux(i)); }  // false: not loaded
bool load(aux_index_t i) { return lp_filtdb_push_static_filter_(filtdb_aux(i)); }
// Unlike unload followed by load, this does not switch on a filter that was off. A loaded one is
// pushed anew and so moves to the head of static_list.
void reload_if_loaded(aux_index_t i) {
    (void)lp_filtdb_reload_static_filter_(filtdb_aux(i));
}  // false: not loaded, stays so

}  // namespace

// The entry lives in g_filtdb itself and is reused for each load: a destroy event unlinks it, and
// filtdb_free_entry leaves it alone.
filter_info_t* filtdb_aux(aux_index_t which) { return &g_filtdb.aux[which]; }

void filtdb_aux_init() {
    // The DHCP blocks: client to server on UDP 68, server to client from UDP 67.
    const kern_sel_range_t dhcp_any = udp_tcp_range(0, kAll, PROTO_UDP, 0, 65535);
    const sel_block_t match_all = make_block({any_range()}, {any_range()});
    const sel_block_t dhcp_client = make_block({dhcp_any}, {udp_tcp_range(0, kAll, PROTO_UDP, 68, 68)});
    const sel_block_t dhcp_server = make_block({udp_tcp_range(0, kAll, PROTO_UDP, 67, 67)}, {dhcp_any});
    std::unique_lock<std::shared_mutex> w(g_filtdb_lock);
    for (int i = 0; i < AUX_COUNT; i++) {
        filter_info_t& e = g_filtdb.aux[i];
        // A cookie is given once and kept over later calls. The search skips 0, which here means
        // none yet, and words other entries hold.
        if (e.cookie == 0) {
            while (g_filtdb.next_cookie == 0 || g_filtdb.cookies.count(g_filtdb.next_cookie)) ++g_filtdb.next_cookie;
            e.cookie = g_filtdb.next_cookie++;
            g_filtdb.cookies[e.cookie] = &e;
        }
        // An entry still on a list keeps its fields, as they describe the filter that was pushed.
        if (e.owner != nullptr) continue;  // still in the module from before
        e.type = filter_info_t::type_static;
        e.name = kAux[i].name;
        e.action = kAux[i].action;
        e.order = kAux[i].order;
        e.flags = FILT_FLAG_AUX;
        e.log_level = 0;
        e.ifaces.clear();
        e.has_fwprocs = false;
        e.id = 0;
    }
    g_filtdb.aux[AUX_DDP_PASS_ALL].sel = match_all;
    g_filtdb.aux[AUX_DDP_DROP_ALL].sel = match_all;
    g_filtdb.aux[AUX_DDP_BOOT_CLNT].sel = dhcp_client;
    g_filtdb.aux[AUX_DDP_BOOT_SERV].sel = dhcp_server;
}

// Puts the default policy in place of the active one. The stored code selects it: 2 passes
// everything, 0 drops everything, and any other value, or a failed read, drops everything except
// the two boot filters' traffic.
bool lp_filtdb_activate_ddp() {
    Api api(g_filtdb_api_lock);
    uint32_t code = 1;
    if (!mrv_ldef_get(&code)) code = 1;
    // Both variants are unloaded, since the code may have changed since the last call. The IKE
    // filter is not loaded again here; filtdb_reload_autopass_ike does that once a policy is
    // active.
    for (aux_index_t i : {AUX_IKE, AUX_DDP_PASS_ALL, AUX_DDP_DROP_ALL, AUX_DDP_BOOT_CLNT, AUX_DDP_BOOT_SERV}) unload(i);
    const uint8_t level = static_cast<uint8_t>(LPARAMS::server.POLICY.DDP_LOGLEVEL.getValue());
    if (code == 2) {
        filtdb_aux(AUX_DDP_PASS_ALL)->log_level = level;
        load(AUX_DDP_PASS_ALL);
    } else {
        for (aux_index_t i : {AUX_DDP_DROP_ALL, AUX_DDP_BOOT_CLNT, AUX_DDP_BOOT_SERV}) filtdb_aux(i)->log_level = level;
        load(AUX_DDP_DROP_ALL);
        if (code != 0) {
            load(AUX_DDP_BOOT_CLNT);
            load(AUX_DDP_BOOT_SERV);
        }
    }
    // Each push goes to the head of static_list, so reloading these after the default filters puts
    // them in front again, with multicast in, the last one, foremost.
    for (aux_index_t i : {AUX_PMP, AUX_DNS, AUX_BROADCAST_OUT, AUX_BROADCAST_IN, AUX_MULTICAST_OUT, AUX_MULTICAST_IN})
        reload_if_loaded(i);
    // The policy's filters go only now, after the defaults were pushed. With false the call does
    // not wait for their destroy events, so they may still be on unloading_list on return.
    lp_filtdb_swap_main_filters_(false);
    return true;
}

// Passes UDP between the given servers and the local IKE and NAT-T ports. Each server and each
// local address adds two ranges: two servers and three addresses make a block with split 4 and ten
// ranges.
bool lp_filtdb_autopass_pmp_reload(const std::vector<LPCFG::netpeer_t>& servers, __log_level level) {
    Api api(g_filtdb_api_lock);
    const uint16_t ike = LPARAMS::server.IKE.IKE_PORT.getValue(), natt = LPARAMS::server.IKE.NATT_PORT.getValue();
    const std::vector<uint32_t> locals = local_addresses();
    unload(AUX_PMP);
    std::vector<kern_sel_range_t> peer, local;
    for (const LPCFG::netpeer_t& s : servers) {
        // A server without a port gets 500, and the second range is 4000 higher: 500 and 4500.
        const uint16_t p = s.port != 0 ? s.port : 500;
        peer.push_back(udp_tcp_range(s.address, s.address, PROTO_UDP, p, p));
        const uint16_t q = static_cast<uint16_t>(p + 4000);
        peer.push_back(udp_tcp_range(s.address, s.address, PROTO_UDP, q, q));
    }
    if (locals.empty()) {
        local.push_back(udp_tcp_range(0, kAll, PROTO_UDP, ike, ike));
        local.push_back(udp_tcp_range(0, kAll, PROTO_UDP, natt, natt));
    }
    for (uint32_t a : locals) {
        local.push_back(udp_tcp_range(a, a, PROTO_UDP, ike, ike));
        local.push_back(udp_tcp_range(a, a, PROTO_UDP, natt, natt));
    }
    filter_info_t* e = filtdb_aux(AUX_PMP);
    // Changed only after the unload, because the push hands the module pointers into this entry's
    // ranges.
    e->sel = make_block(std::move(peer), local);
    e->log_level = static_cast<uint8_t>(level.level);
    if (!load(AUX_PMP)) return false;
    // The new PMP filter is now at the head of static_list; reloading these moves them back in
    // front of it.
    for (aux_index_t i : {AUX_BROADCAST_OUT, AUX_BROADCAST_IN, AUX_MULTICAST_OUT, AUX_MULTICAST_IN})
        reload_if_loaded(i);
    return true;
}

void lp_filtdb_autopass_pmp_kill() {
    Api api(g_filtdb_api_lock);
    unload(AUX_PMP);
}

// Passes UDP and TCP between port 53 on any peer and any port on the local addresses. The
// addresses are fixed in the selector at load time, so a change of them needs another reload.
bool lp_filtdb_autopass_dns_reload(__log_level level) {
    Api api(g_filtdb_api_lock);
    const std::vector<uint32_t> locals = local_addresses();
    unload(AUX_DNS);
    std::vector<kern_sel_range_t> local;
    if (locals.empty()) {
        local.push_back(udp_tcp_range(0, kAll, PROTO_UDP, 0, 65535));
        local.push_back(udp_tcp_range(0, kAll, PROTO_TCP, 0, 65535));
    }
    for (uint32_t a : locals) {
        local.push_back(udp_tcp_range(a, a, PROTO_UDP, 0, 65535));
        local.push_back(udp_tcp_range(a, a, PROTO_TCP, 0, 65535));
    }
    filter_info_t* e = filtdb_aux(AUX_DNS);
    e->sel = make_block({udp_tcp_range(0, kAll, PROTO_UDP, 53, 53), udp_tcp_range(0, kAll, PROTO_TCP, 53, 53)}, local);
    e->log_level = static_cast<uint8_t>(level.level);
    return load(AUX_DNS);
}

void lp_filtdb_autopass_dns_kill() {
    Api api(g_filtdb_api_lock);
    unload(AUX_DNS);
}

bool lp_filtdb_autopass_multicast_reload(const std::vector<uint32_t>& locals, uint16_t port, uint32_t group,
                                         __log_level& level) {
    Api api(g_filtdb_api_lock);
    unload(AUX_MULTICAST_OUT);
    unload(AUX_MULTICAST_IN);
    // An empty list is a way to switch the filters off: both are already unloaded, and that counts
    // as success.
    if (locals.empty()) return true;
    std::vector<kern_sel_range_t> local;
    for (uint32_t a : locals) {
        // The addresses arrive in network byte order, while selectors compare numeric ranges and
        // need host order.
        const uint32_t h = ntohl(a);
        local.push_back(udp_tcp_range(h, h, PROTO_UDP, port, port));
    }
    const kern_sel_range_t to_group = udp_tcp_range(group, group, PROTO_UDP, port, port);
    filter_info_t* out = filtdb_aux(AUX_MULTICAST_OUT);
    filter_info_t* in = filtdb_aux(AUX_MULTICAST_IN);
    out->sel = make_block({to_group}, local);
    in->sel = make_block({udp_tcp_range(0, kAll, PROTO_UDP, port, port)}, {to_group});
    out->log_level = in->log_level = static_cast<uint8_t>(level.level);
    load(AUX_MULTICAST_OUT);
    load(AUX_MULTICAST_IN);
    return true;
}

bool lp_filtdb_autopass_broadcast_reload(const std::vector<uint32_t>& addresses) {
    Api api(g_filtdb_api_lock);
    unload(AUX_BROADCAST_OUT);
    unload(AUX_BROADCAST_IN);
    if (addresses.empty()) return true;
    std::vector<kern_sel_range_t> bcast;
    for (uint32_t a : addresses) bcast.push_back(addr_range(ntohl(a)));
    filtdb_aux(AUX_BROADCAST_OUT)->sel = make_block({any_range()}, bcast);
    filtdb_aux(AUX_BROADCAST_IN)->sel = make_block(bcast, {any_range()});
    load(AUX_BROADCAST_OUT);
    load(AUX_BROADCAST_IN);
    return true;
}

// The IKE autopass filter, after a policy's filters became active.
bool filtdb_reload_autopass_ike() {
    Api api(g_filtdb_api_lock);
    // The old filter goes first, whatever follows: when no selector can be made, none stays loaded
    // and the result is still true.
    unload(AUX_IKE);
    std::vector<LPCFG::netobj_t> remote, local;
    if (!lp_cfg_autopass_ike_make_selector(remote, local)) return true;
    filtdb_build_block(filtdb_aux(AUX_IKE)->sel, remote, local);
    return load(AUX_IKE);
}
