// Loading a policy's filters into the module as temporary filters, and
// activating them (with the policy's Ethernet filters) in place of the old
// policy's; the expansion of net objects into selector ranges.
#include <arpa/inet.h>
#include <string.h>

#include "filtdb/filtdb_internal.h"
#include "journal/log_ids.h"
#include "kernel/kern_calls.h"

namespace {

using Api = std::lock_guard<std::recursive_mutex>;
using WriteLock = std::unique_lock<std::shared_mutex>;

// An empty field places no limit, so it counts as one pass of the expansion instead of turning the
// whole product into zero.
size_t n_or_1(size_t n) { return n ? n : 1; }

bool all_empty(const LPCFG::netobj_t& o) {
    return o.ip.empty() && o.protocol.empty() && o.port.empty() && o.icmp_type.empty() && o.icmp_code.empty();
}

// An object expands into the product of its field sizes: two addresses, one protocol and three
// ports give 2 * 1 * 3 * 1 * 1 = 6 ranges. An object with no field set gives 0, and the fill skips
// it too. The two must agree, because the buffer is sized from this number.
size_t object_ranges(const LPCFG::netobj_t& o) {
    if (all_empty(o)) return 0;
    return n_or_1(o.ip.size()) * n_or_1(o.protocol.size()) * n_or_1(o.port.size()) * n_or_1(o.icmp_type.size()) *
           n_or_1(o.icmp_code.size());
}

// Zero means that no object limits anything, either because the list is empty or because its
// objects are; the callers then use one range that covers everything.
size_t contributed(const std::vector<LPCFG::netobj_t>& objects) {
    size_t n = 0;
    for (const LPCFG::netobj_t& o : objects) n += object_ranges(o);
    return n;
}

// A verdict that is neither pass nor drop leaves the decision to the IPsec rules. Only that case
// touches flags, and it adds its bit without clearing others.
uint8_t filter_action(const LPCFG::cfg_filter_t& f, uint32_t& flags) {
    if (f.verdict == IPSEC_RULE_ID_PASS) return f.has_ipsec_rules ? FILT_ACTION_APPLY_PASS : FILT_ACTION_PASS;
    if (f.verdict == IPSEC_RULE_ID_DROP) return f.has_ipsec_rules ? FILT_ACTION_APPLY_DROP : FILT_ACTION_DROP;
    flags |= FILT_FLAG_IPSEC_ONLY;
    return FILT_ACTION_APPLY;
}

// Runs under the exclusive g_filtdb_lock, taken by the load. Entry and policy filter are tied here
// through filtdb_info, before the module has accepted anything, so a failed load has to clear that
// pointer again.
filter_info_t* make_entry(LPCFG::cfg_filter_t& f, uint32_t order) {
    filter_info_t* e = filtdb_new_entry(filter_info_t::type_policy);
    e->loaded = true;
    e->name = f.name;
    e->id = f.id;
    e->comment = f.comment;
    // The action is stored while e->flags is changed through the reference, so the refuse-TCP bit
    // below has to be or-ed in, not assigned.
    e->action = filter_action(f, e->flags);
    if (f.refuse_tcp) e->flags |= FILT_FLAG_REFUSE_TCP;
    e->log_level = static_cast<uint8_t>(f.log_level.level);
    filtdb_build_block(e->sel, f.peer, f.local);
    for (uint32_t i : f.interfaces) e->ifaces.push_back(static_cast<uint16_t>(i));
    if (!f.firewall.empty()) {
        e->has_fwprocs = true;
        for (const LPCFG::cfg_filter_t::fwproc_t& p : f.firewall) {
            e->fwprocs += p.name + p.args;
            e->fwprocs.push_back('\0');
        }
        e->fwprocs.push_back('\0');
    }
    e->order = order;
    f.filtdb_info = e;
    return e;
}

// The 16 match bytes are the peer address (0 to 5), the local address (6 to 11), the Ethernet type
// in network order (12 and 13) and the VLAN word (14 and 15). The name pointer is not set here;
// the swap fills it in just before the push.
void eth_kinfo(filter_info_t* e, const LPCFG::eth_filter_t& f) {
    kern_eth_filter_t& k = e->einfo;
    k = kern_eth_filter_t{};
    k.cookie[0] = e->cookie;
    memcpy(k.match, f.eth_peer.bytes, 6);
    memcpy(k.match + 6, f.eth_local.bytes, 6);
    const uint16_t type = htons(f.eth_type);
    // 4096 lies above the 12-bit VLAN range and gives a zero word. A real VLAN gets bit 0x1000,
    // which keeps VLAN 0 (0x1000) apart from that case; VLAN 5 becomes 0x1005.
    const uint16_t vlan = f.eth_vlan == 4096 ? 0 : static_cast<uint16_t>(f.eth_vlan | 0x1000);
    memcpy(k.match + 12, &type, 2);
    memcpy(k.match + 14, &vlan, 2);
    k.eth_half1 = static_cast<uint16_t>(f.encap_interface);
    k.eth_half2 = static_cast<uint16_t>(f.decap_interface);
    k.eth_byte0 = static_cast<uint8_t>(f.log_level.level);
    k.eth_word1 = htonl(f.encap.local);
    k.eth_word2 = htonl(f.encap.peer);
    k.eth_byte1 = f.encap.protocol;
    k.eth_byte2 = f.encap.tos;
    // A TTL of 0 in the policy is passed to the module as 255.
    k.eth_byte3 = f.encap.ttl == 0 ? 255 : f.encap.ttl;
}

}  // namespace

// Must equal the number of ranges the fill below writes for the same list, and is at least 1.
size_t count_sel_ranges_(const std::vector<LPCFG::netobj_t>& objects) { return n_or_1(contributed(objects)); }

// Writes from out onward and returns the position after the last range, so that calls can be
// chained. The caller provides room for count_sel_ranges_(objects) entries; nothing is checked
// here.
kern_sel_range_t* fill_sel_ranges_from_net_objs_(kern_sel_range_t* out, const std::vector<LPCFG::netobj_t>& objects) {
    if (contributed(objects) == 0) {
        *out++ = {0, 0, 0xFFFFFFFFu, 0xFFFFFFFFu};
        return out;
    }
    for (const LPCFG::netobj_t& o : objects) {
        if (all_empty(o)) continue;
        for (size_t a = 0; a < n_or_1(o.ip.size()); a++)
            for (size_t p = 0; p < n_or_1(o.protocol.size()); p++)
                for (size_t t = 0; t < n_or_1(o.port.size()); t++)
                    for (size_t it = 0; it < n_or_1(o.icmp_type.size()); it++)
                        for (size_t ic = 0; ic < n_or_1(o.icmp_code.size()); ic++) {
                            // The key word holds the protocol in bits 24 to 31, the ICMP type in
                            // 16 to 23, the ICMP code in 8 to 15 and the port in 0 to 15. It
                            // starts fully open and each field present narrows its own bits.
                            // Protocol 6 with port 80 gives 0x06000050 to 0x06FF0050.
                            kern_sel_range_t r{0, 0, 0xFFFFFFFFu, 0xFFFFFFFFu};
                            if (!o.ip.empty()) {
                                r.addr_from = o.ip[a].first;
                                r.addr_to = o.ip[a].last;
                            }
                            if (!o.protocol.empty()) {
                                const uint32_t pr = static_cast<uint32_t>(o.protocol[p]) << 24;
                                r.key_from = (r.key_from & 0x00FFFFFFu) | pr;
                                r.key_to = (r.key_to & 0x00FFFFFFu) | pr;
                            }
                            if (!o.port.empty()) {
                                r.key_from = (r.key_from & 0xFFFF0000u) | o.port[t].first;
                                r.key_to = (r.key_to & 0xFFFF0000u) | o.port[t].last;
                            }
                            if (!o.icmp_type.empty()) {
                                r.key_from = (r.key_from & 0xFF00FFFFu) | static_cast<uint32_t>(o.icmp_type[it].first)
                                                                              << 16;
                                r.key_to = (r.key_to & 0xFF00FFFFu) | static_cast<uint32_t>(o.icmp_type[it].last) << 16;
                            }
                            // The code shares bits 8 to 15 with the port and is written after it,
                            // so it wins there if an object has both. Protocol 1, type 8, code 0
                            // gives 0x01080000 to 0x010800FF.
                            if (!o.icmp_code.empty()) {
                                r.key_from = (r.key_from & 0xFFFF00FFu) | static_cast<uint32_t>(o.icmp_code[ic].first)
                                                                              << 8;
                                r.key_to = (r.key_to & 0xFFFF00FFu) | static_cast<uint32_t>(o.icmp_code[ic].last) << 8;
                            }
                            *out++ = r;
                        }
    }
    return out;
}

// Peer ranges come first and split is their number, so local ranges start at index split. Each
// side has at least one range: two empty lists give two full ranges and split 1.
void filtdb_build_block(sel_block_t& block, const std::vector<LPCFG::netobj_t>& peer,
                        const std::vector<LPCFG::netobj_t>& local) {
    const size_t np = count_sel_ranges_(peer), nl = count_sel_ranges_(local);
    block.split = static_cast<uint32_t>(np);
    block.ranges.assign(np + nl, kern_sel_range_t{});
    // The inner call returns the end of the peer ranges, which is where the outer call starts the
    // local ones.
    fill_sel_ranges_from_net_objs_(fill_sel_ranges_from_net_objs_(block.ranges.data(), peer), local);
}

// All or nothing: if one filter is refused, the ones already accepted are withdrawn as well and
// false is returned. An empty list succeeds without calling the module.
bool lp_filtdb_load_temp_filters(const std::vector<LPCFG::cfg_filter_t*>& filters, const TLogIdent*) {
    Api api(g_filtdb_api_lock);
    const uint32_t n = static_cast<uint32_t>(filters.size());
    bool ok = true;
    // Runs from the last filter to the first, with order counting up from 1: of three filters,
    // index 2 gets order 1 and index 0 gets order 3.
    for (uint32_t i = n; i-- > 0;) {
        filter_info_t* e;
        {
            // Held only while the entry is built, so the database lock is free during the push;
            // the API lock keeps other API calls out for the whole load.
            WriteLock w(g_filtdb_lock);
            e = make_entry(*filters[i], n - i);
        }
        if (!lp_filtdb_push_static_filter_(e)) {
            WriteLock w(g_filtdb_lock);
            // An entry that did not become live is released at once. A live one is left for the
            // sweep below.
            if (!e->live()) {
                filters[i]->filtdb_info = nullptr;
                filtdb_free_entry(e);
            }
            ok = false;
            break;
        }
    }
    if (ok) return true;
    {
        WriteLock w(g_filtdb_lock);
        // The entries are kept on the unloading list until their destroy events arrive. The loop
        // ends only because filtdb_link_tail takes each entry off the temporary list.
        while (!g_filtdb.temp_list.items.empty()) {
            filter_info_t* e = g_filtdb.temp_list.items.front();
            e->loaded = false;
            filtdb_link_tail(g_filtdb.unloading_list, e);
        }
        filtw_kill_tmp_filters();
        // The failed policy's filters must not reach entries that their
        // destroy events are about to free.
        for (LPCFG::cfg_filter_t* f : filters) f->filtdb_info = nullptr;
    }
    return false;
}

// Nothing reaches the module here. The filters wait on the pending list, marked as not loaded,
// until lp_filtdb_swap_filters pushes them, so a refusal shows up only there.
bool lp_filtdb_fake_push_eth_filters(const std::vector<LPCFG::eth_filter_t*>& filters) {
    WriteLock w(g_filtdb_lock);
    uint32_t position = 0;
    for (const LPCFG::eth_filter_t* f : filters) {
        filter_info_t* e = filtdb_new_entry(filter_info_t::type_eth);
        e->loaded = false;
        e->name = f->name;
        e->comment = f->comment;
        e->id = f->id;
        // Positions count from 1, and the mark is or-ed onto the incremented value.
        e->order = ++position | FILT_ORDER_ETH_MARK;
        e->log_level = static_cast<uint8_t>(f->log_level.level);
        e->action = FILT_ACTION_PASS;
        eth_kinfo(e, *f);
        filtdb_link_tail(g_filtdb.eth_pending_list, e);
    }
    return true;
}

// Has no result of its own: refused Ethernet filters and a failed IKE autopass reload are noted in
// report, which may be null.
void lp_filtdb_swap_filters(const TLogIdent* ident, lp_filtdb_swap_report_t* report) {
    Api api(g_filtdb_api_lock);
    lp_filtdb_swap_main_filters_(false);
    // These auxiliary filters go only after the main filters have been swapped, so they still
    // stand while the policy is being exchanged.
    for (aux_index_t i : {AUX_DDP_PASS_ALL, AUX_DDP_DROP_ALL, AUX_DDP_BOOT_CLNT, AUX_DDP_BOOT_SERV})
        (void)lp_filtdb_unload_filter_(filtdb_aux(i));  // false: not loaded
    {
        WriteLock w(g_filtdb_lock);
        for (filter_info_t* e : g_filtdb.policy_list.items) monitor_add_at_top_(e);
        bool refused = false;
        // Taking from the back and linking at the head keeps the policy's order: A, B, C pending
        // are pushed as C, B, A and end up listed as A, B, C.
        while (!g_filtdb.eth_pending_list.items.empty()) {
            filter_info_t* e = g_filtdb.eth_pending_list.items.back();
            filtdb_unlink(e);
            // The first refusal stops further pushes, but the loop still drains the list. If B of
            // A, B, C is refused, C stays loaded while B and A are logged, reported and freed.
            if (!refused) {
                // The module structure borrows the buffer of e->name, so the name must not change
                // while that pointer is in use.
                e->einfo.name = e->name.c_str();
                e->einfo.name_len = static_cast<uint32_t>(e->name.size());
                refused = !filtw_push_eth_filter(&e->einfo);
            }
            if (refused) {
                TLogMessage(LOG_MSG_LP_FAIL_LOAD_FILTER_DRIVER, ident ? *ident : no_log_ident()).addStr(e->name);
                if (report != nullptr) report->dropped_eth.push_back(e->name);
                filtdb_free_entry(e);
                continue;
            }
            e->loaded = true;
            filtdb_link_head(g_filtdb.eth_list, e);
            monitor_add_at_top_(e);
        }
    }
    // Called after the database lock is released, with the API lock still held.
    const bool ikePass = filtdb_reload_autopass_ike();
    if (report != nullptr) report->autopass_ike_failed = !ikePass;
}
