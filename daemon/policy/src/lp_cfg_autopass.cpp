// The automatic pass selectors for the IKE traffic of autopass ISAKMP rules.
#include "policy/lp_cfg_autopass.h"

#include <algorithm>

#include "policy/lp_cfg.h"
#include "policy/lp_cfg_services.h"
#include "settingstore/server.h"

using LPCFG::IPRange_t;
using LPCFG::netobj_t;
using LPCFG::PortRange_t;

namespace {

constexpr uint8_t kUdp = 17;

IPRange_t one_address(uint32_t address) {
    IPRange_t range;
    range.first = range.last = address;
    return range;
}

IPRange_t all_addresses() { return IPRange_t(); }

bool is_all(const std::vector<IPRange_t>& list) {
    return list.size() == 1 && list[0].first == 0 && list[0].last == 0xFFFFFFFFu;
}

void one_object(std::vector<netobj_t>& list) {
    if (list.empty())
        list.emplace_back();
    else
        list.resize(1);
}

void add_filters(const LPCFG::rule_ipsec_t& rule, std::vector<IPRange_t>& list) {
    for (const LPCFG::cfg_filter_t* filter : rule.ref_filters)
        if (autopass_fill_remote_ip_from_filter(*filter, list)) return;
}

}  // namespace

void append_new_ip(std::vector<IPRange_t>& list, const IPRange_t& range) {
    std::vector<IPRange_t>::iterator e = list.begin();
    while (e != list.end() && e->last < range.first) ++e;
    if (e == list.end()) {
        list.push_back(range);
        return;
    }
    if (e->first > range.last) {
        list.insert(e, range);
        return;
    }
    std::vector<IPRange_t>::iterator f = e;
    while (f + 1 != list.end() && (f + 1)->first <= range.last) ++f;
    e->first = std::min(e->first, range.first);
    e->last = std::max(f->last, range.last);
    list.erase(e + 1, f + 1);
}

void append_new_port(std::vector<PortRange_t>& list, uint16_t port) {
    for (const PortRange_t& r : list)
        if (r.first <= port && port <= r.last) return;
    PortRange_t range;
    range.first = range.last = port;
    list.push_back(range);
}

bool autopass_fill_remote_ip_from_filter(const LPCFG::cfg_filter_t& filter, std::vector<IPRange_t>& list) {
    if (filter.peer.empty()) {
        append_new_ip(list, all_addresses());
        return true;
    }
    for (const netobj_t& peer : filter.peer) {
        if (peer.ip.empty()) {
            append_new_ip(list, all_addresses());
            return true;
        }
        for (const IPRange_t& range : peer.ip) {
            append_new_ip(list, range);
            if (is_all(list)) return true;
        }
    }
    return false;
}

bool autopass_fill_remote_ip_from_ipsec_rule(const LPCFG::rule_ipsec_t& rule, std::vector<IPRange_t>& list) {
    if (rule.tunnels.size() == 1 && rule.tunnels[0].remote.address == 0) {
        add_filters(rule, list);
    } else {
        for (const LPCFG::tunnel_t& tunnel : rule.tunnels)
            append_new_ip(list, tunnel.remote.address != 0 ? one_address(tunnel.remote.address) : all_addresses());
        // Traffic may also leave outside the tunnels: its filters' peers speak IKE too.
        if (rule.transport != LPCFG::rule_ipsec_t::NONE || rule.tunnels.empty()) add_filters(rule, list);
    }
    return is_all(list);
}

bool lp_cfg_autopass_ike_make_selector(std::vector<netobj_t>& remote, std::vector<netobj_t>& local) {
    one_object(remote);
    one_object(local);
    netobj_t& r = remote.front();
    netobj_t& l = local.front();
    bool local_addresses_added = false;
    {
        LPCFG_read_lock lock;
        for (const LPCFG::rule_isakmp_t* rule : lp_cfg_get_isakmp_rules()) {
            if (!rule->autopass) continue;
            bool any_local = rule->local.empty();
            for (const LPCFG::netpeer_t& peer : rule->local) {
                if (peer.address != 0)
                    append_new_ip(l.ip, one_address(peer.address));
                else
                    any_local = true;
                if (peer.port != 0) append_new_port(l.port, peer.port);
            }
            if (any_local && !local_addresses_added) {
                local_addresses_added = true;
                std::vector<uint32_t> addresses;
                if (VNetworkInterfacesManager* manager = GetVNetworkInterfacesManager())
                    manager->GetAllLocalAddresses(addresses);
                for (uint32_t a : addresses) append_new_ip(l.ip, a != 0 ? one_address(a) : all_addresses());
            }

            if (is_all(r.ip)) continue;
            bool any_remote = rule->remote.empty();
            for (const LPCFG::netpeer_t& peer : rule->remote) {
                if (peer.address != 0)
                    append_new_ip(r.ip, one_address(peer.address));
                else
                    any_remote = true;
                if (peer.port != 0) append_new_port(r.port, peer.port);
            }
            if (!any_remote) continue;
            if (rule->bound_ipsec_rules.empty()) {
                append_new_ip(r.ip, all_addresses());
                continue;
            }
            for (const LPCFG::rule_ipsec_t* ipsec : rule->bound_ipsec_rules)
                if (autopass_fill_remote_ip_from_ipsec_rule(*ipsec, r.ip)) break;
        }
    }
    if (l.ip.empty()) return false;
    append_new_port(l.port, LPARAMS::server.IKE.IKE_PORT.getValue());
    append_new_port(l.port, LPARAMS::server.IKE.NATT_PORT.getValue());
    for (netobj_t* side : {&l, &r})
        if (std::find(side->protocol.begin(), side->protocol.end(), kUdp) == side->protocol.end())
            side->protocol.push_back(kUdp);
    return true;
}
