// Matching of network objects, filters, tunnels and rules against addresses,
// ports and traffic selectors.
#include "policy/lp_cfg_tools.h"

#include <string.h>

#include <algorithm>

using LPCFG::netobj_t;

namespace {

constexpr uint8_t kIcmp = 1, kTcp = 6, kUdp = 17;

const std::vector<netobj_t>& local_list(const LPCFG::cfg_filter_t& filter) {
    return filter.local_modified.empty() ? filter.local : filter.local_modified;
}

const std::vector<netobj_t>& remote_list(const LPCFG::cfg_filter_t& filter) {
    return filter.peer_modified.empty() ? filter.peer : filter.peer_modified;
}

// The first net object of the list that the selector fits.
const netobj_t* ___lpcfg_iter_for_each(const std::vector<netobj_t>& list, bool icmp_allowed,
                                       const IkeSingleTrSel& selector, IkeSingleTrSel* out) {
    for (const netobj_t& object : list)
        if (lp_cfg_netobj_check_ike_packet(object, icmp_allowed, selector, out)) return &object;
    return nullptr;
}

}  // namespace

bool lp_cfg_range_check_ip(const LPCFG::IPRange_t& range, uint32_t address) {
    return range.first <= address && address <= range.last;
}

bool lp_cfg_range_check_ip_range(const LPCFG::IPRange_t& range, uint32_t first, uint32_t last) {
    return lp_cfg_range_check_ip(range, first) && lp_cfg_range_check_ip(range, last);
}

bool lp_cfg_range_check_port_range(const LPCFG::PortRange_t& range, uint16_t first, uint16_t last) {
    return range.first <= first && first <= range.last && range.first <= last && last <= range.last;
}

bool lp_cfg_netpeer_check_ip_port(const LPCFG::netpeer_t& peer, uint32_t address, uint16_t port) {
    return (peer.address == 0 || peer.address == address) && (peer.port == 0 || peer.port == port);
}

bool lp_cfg_netobj_check_ip(const netobj_t& object, uint32_t address) {
    for (const LPCFG::IPRange_t& range : object.ip)
        if (lp_cfg_range_check_ip(range, address)) return true;
    return false;
}

bool lp_cfg_filter_check_ip(const LPCFG::cfg_filter_t& filter, uint32_t local, uint32_t remote) {
    auto holds = [](const std::vector<netobj_t>& list, uint32_t address) {
        return std::any_of(list.begin(), list.end(),
                           [address](const netobj_t& o) { return lp_cfg_netobj_check_ip(o, address); });
    };
    if (remote != 0 && !filter.peer.empty() && !holds(filter.peer, remote)) return false;
    return local == 0 || filter.local.empty() || holds(filter.local, local);
}

bool lp_cfg_tunnel_check_ip(const LPCFG::tunnel_t& tunnel, uint32_t local, uint32_t remote) {
    if (remote != 0 && tunnel.remote.address != 0 && tunnel.remote.address != remote) return false;
    return local == 0 || tunnel.local.address == 0 || tunnel.local.address == local;
}

bool lp_cfg_rule_ipsec_check_ip(const LPCFG::rule_ipsec_t& rule, uint32_t local, uint32_t remote) {
    if (!rule.tunnels.empty()) {
        for (const LPCFG::tunnel_t& tunnel : rule.tunnels)
            if (lp_cfg_tunnel_check_ip(tunnel, local, remote)) return true;
        const LPCFG::tunnel_t& first = rule.tunnels.front();
        if (remote != 0 && first.remote.address != 0) return false;
        if (local != 0 && first.local.address != 0) return false;
        if (rule.transport == LPCFG::rule_ipsec_t::NONE) return false;
    }
    for (const LPCFG::cfg_filter_t* filter : rule.ref_filters)
        if (lp_cfg_filter_check_ip(*filter, local, remote)) return true;
    return false;
}

bool lp_cfg_rule_isakmp_check_ip_port(const LPCFG::rule_isakmp_t& rule, const IkeIpPort& remote,
                                      const IkeIpPort& local) {
    // A side is resolved by the first peer entry that fits; a list whose
    // first entry names an address and none fits refuses at once.
    auto side = [](const std::vector<LPCFG::netpeer_t>& peers, const IkeIpPort& end, bool* resolved) {
        *resolved = false;
        for (const LPCFG::netpeer_t& peer : peers)
            if (lp_cfg_netpeer_check_ip_port(peer, end.address, end.port)) {
                *resolved = true;
                return true;
            }
        return peers.empty() || peers.front().address == 0;
    };
    bool remote_resolved, local_resolved;
    if (!side(rule.remote, remote, &remote_resolved)) return false;
    if (!side(rule.local, local, &local_resolved)) return false;
    if (remote_resolved && local_resolved) return true;
    if (rule.bound_ipsec_rules.empty()) return true;
    for (const LPCFG::rule_ipsec_t* ipsec : rule.bound_ipsec_rules)
        if (lp_cfg_rule_ipsec_check_ip(*ipsec, local_resolved ? 0 : local.address,
                                       remote_resolved ? 0 : remote.address))
            return true;
    return false;
}

bool lp_cfg_netobj_check_ike_packet(const netobj_t& object, bool icmp_allowed, const IkeSingleTrSel& selector,
                                    IkeSingleTrSel* out) {
    uint8_t protocol = 0;
    if (!object.protocol.empty()) {
        if (std::find(object.protocol.begin(), object.protocol.end(), selector.protocol) == object.protocol.end())
            return false;
        protocol = selector.protocol;
        if (protocol == kTcp || protocol == kUdp) {
            uint16_t first = 0, last = 65535;
            if (!object.port.empty()) {
                const bool fits = std::any_of(object.port.begin(), object.port.end(), [&](const LPCFG::PortRange_t& r) {
                    return lp_cfg_range_check_port_range(r, selector.portFrom, selector.portTo);
                });
                if (!fits) return false;
                first = selector.portFrom;
                last = selector.portTo;
            }
            if (out != nullptr) {
                out->portFrom = first;
                out->portTo = last;
            }
        } else if (protocol == kIcmp) {
            if (!icmp_allowed) return false;
            if (out != nullptr) {
                out->portFrom = 0x0000;  // type 0, code 0
                out->portTo = 0xFFFF;    // type 255, code 255
            }
        }
    }
    if (!object.ip.empty()) {
        uint32_t first = selector.first, last;
        switch (selector.kind) {
            case IkeSingleTrSel::SINGLE: last = first; break;
            case IkeSingleTrSel::RANGE: last = selector.second; break;
            case IkeSingleTrSel::SUBNET: last = first | ~selector.second; break;
            default: return false;
        }
        const LPCFG::IPRange_t* match = nullptr;
        for (const LPCFG::IPRange_t& range : object.ip)
            if (lp_cfg_range_check_ip_range(range, first, last)) {
                match = &range;
                break;
            }
        if (match == nullptr) return false;
        if (out != nullptr) {
            out->first = match->first;
            if (match->first == match->last) {
                out->kind = IkeSingleTrSel::SINGLE;
                out->second = match->first;
            } else if (match->is_subnet) {
                out->kind = IkeSingleTrSel::SUBNET;
                out->second = match->mask;
            } else {
                out->kind = IkeSingleTrSel::RANGE;
                out->second = match->last;
            }
        }
    }
    if (out != nullptr) out->protocol = protocol;
    return true;
}

bool lp_cfg_filter_check_ike1_ph2_selector(const LPCFG::cfg_filter_t& filter, const IkeSimpleTrSel& selector,
                                           IkeSingleTrSel* out_local, IkeSingleTrSel* out_remote) {
    const bool icmp = filter.has_ipsec_rules;
    const std::vector<netobj_t>& locals = local_list(filter);
    if (!locals.empty() && ___lpcfg_iter_for_each(locals, icmp, selector.side[IKE_SIDE_OWN], out_local) == nullptr)
        return false;
    const std::vector<netobj_t>& remotes = remote_list(filter);
    return remotes.empty() ||
           ___lpcfg_iter_for_each(remotes, icmp, selector.side[IKE_SIDE_PEER], out_remote) != nullptr;
}

bool lp_cfg_ipsecid_check(const LPCFG::ipsecid_t& id, const IkeIdPtr_wrap_t& peer) {
    uint16_t type = IKE_ID_NONE;
    switch (id.kind) {
        case LPCFG::ipsecid_t::NAME_IP: type = IKE_ID_IPV4; break;
        case LPCFG::ipsecid_t::NAME_HOST: type = IKE_ID_FQDN; break;
        case LPCFG::ipsecid_t::NAME_USER: type = IKE_ID_EMAIL; break;
        case LPCFG::ipsecid_t::NAME_DN: type = IKE_ID_DN; break;
        case LPCFG::ipsecid_t::NAME_KEYID: type = IKE_ID_KEY_ID; break;
        default: break;
    }
    if (peer.id.type != type) return false;
    if (id.any) return true;
    if (id.kind == LPCFG::ipsecid_t::NAME_DN) return id.text == peer.dn;
    return peer.id.length == id.value.size() &&
           (id.value.empty() ||
            (peer.id.data != nullptr && memcmp(peer.id.data, id.value.data(), id.value.size()) == 0));
}

void IkeTrSel_add_(IkeTrSel& set, IkePersonality side, const IkeSingleTrSel& selector, bool keep_first) {
    IkeSingleTrSel& first = set.first[side];
    IkeSingleTrSelArray& further = set.further[side];
    const bool empty = first.kind == IkeSingleTrSel::NONE;
    if (!empty) {
        const unsigned count = further.size() + 1;
        for (unsigned n = keep_first ? 1 : 0; n < count; ++n) {
            IkeSingleTrSel& held = n == 0 ? first : further[n - 1];
            if (held.encompass(selector)) return;
            if (selector.encompass(held)) {
                held = selector;
                return;
            }
        }
        further.push_back(selector);
        return;
    }
    first = selector;
}

int lp_cfg_netobj_extend_ike2_trsel(const netobj_t& object, const IkeSingleTrSel& protocol_of, int /*unused*/,
                                    IkePersonality side, IkeTrSel& set, bool keep_first) {
    const bool allowed =
        std::find(object.protocol.begin(), object.protocol.end(), protocol_of.protocol) != object.protocol.end();
    const uint8_t protocol = allowed ? protocol_of.protocol : 0;
    std::vector<LPCFG::IPRange_t> ranges = object.ip;
    if (ranges.empty()) ranges.emplace_back();  // all addresses
    for (const LPCFG::IPRange_t& range : ranges) {
        IkeSingleTrSel s;
        s.protocol = protocol;
        s.first = range.first;
        if (range.first == range.last) {
            s.kind = IkeSingleTrSel::SINGLE;
            s.second = range.first;
        } else {
            s.kind = IkeSingleTrSel::RANGE;  // a subnet is offered as its range
            s.second = range.last;
        }
        if (protocol == kTcp || protocol == kUdp) {
            if (object.protocol.size() == 1 && !object.port.empty()) {
                for (const LPCFG::PortRange_t& ports : object.port) {
                    s.portFrom = ports.first;
                    s.portTo = ports.last;
                    IkeTrSel_add_(set, side, s, keep_first);
                }
                continue;
            }
            s.portFrom = 0;
            s.portTo = 65535;
        } else if (protocol == kIcmp) {
            s.portFrom = 0x0000;
            s.portTo = 0xFFFF;
        }
        IkeTrSel_add_(set, side, s, keep_first);
    }
    return 0;
}

namespace {

// Some selector of the side (from number 0 on) is matched by some object.
bool side_matched(const std::vector<netobj_t>& list, bool icmp, const IkeTrSel& set, unsigned side) {
    for (unsigned n = 0; n <= set.further[side].size(); ++n) {
        const IkeSingleTrSel s = n == 0 ? set.first[side] : set.further[side].at(n - 1);
        if (___lpcfg_iter_for_each(list, icmp, s, nullptr) != nullptr) return true;
    }
    return false;
}

// Stores without an encompass test: the side's empty first slot, else appended.
void store(IkeTrSel& set, IkePersonality side, const IkeSingleTrSel& s) {
    if (set.first[side].kind == IkeSingleTrSel::NONE)
        set.first[side] = s;
    else
        set.further[side].push_back(s);
}

// The port step of an intersection; the number of selectors stored.
unsigned lp_cfg_netobj_protocol_intersect_ike_trsel_(IkeSingleTrSel s, const std::vector<LPCFG::PortRange_t>& ports,
                                                     const IkeSingleTrSel* r, IkePersonality side, IkeTrSel& set) {
    unsigned stored = 0;
    if (s.protocol == kTcp || s.protocol == kUdp) {
        std::vector<LPCFG::PortRange_t> list = ports;
        if (list.empty()) list.emplace_back();  // 0..65535
        for (const LPCFG::PortRange_t& p : list) {
            uint16_t first = p.first, last = p.last;
            if (r != nullptr) {
                first = std::max(first, r->portFrom);
                last = std::min(last, r->portTo);
            }
            if (first > last) continue;
            s.portFrom = first;
            s.portTo = last;
            store(set, side, s);
            ++stored;
        }
    } else if (s.protocol == kIcmp) {
        s.portFrom = r != nullptr ? r->portFrom : 0x0000;
        s.portTo = r != nullptr ? r->portTo : 0xFFFF;
        if ((s.portTo >> 8) < (s.portFrom >> 8) || (s.portTo & 0xFF) < (s.portFrom & 0xFF)) return 0;
        store(set, side, s);
        ++stored;
    } else {
        s.portFrom = r != nullptr ? r->portFrom : 0;
        s.portTo = r != nullptr ? r->portTo : 0;
        store(set, side, s);
        ++stored;
    }
    return stored;
}

}  // namespace

bool lp_cfg_filter_check_ike2_ph2_full_selector(const LPCFG::cfg_filter_t& filter, uint32_t ifindex,
                                                const IkeTrSel& set) {
    if (!filter.interfaces.empty() &&
        std::find(filter.interfaces.begin(), filter.interfaces.end(), ifindex) == filter.interfaces.end())
        return false;
    const bool icmp = filter.has_ipsec_rules;
    const std::vector<netobj_t>& locals = local_list(filter);
    if (!locals.empty() && !side_matched(locals, icmp, set, IKE_SIDE_OWN)) return false;
    const std::vector<netobj_t>& remotes = remote_list(filter);
    return remotes.empty() || side_matched(remotes, icmp, set, IKE_SIDE_PEER);
}

int lp_cfg_netobj_intersect_ike_trsel(const netobj_t& object, const IkeSingleTrSel& received, IkePersonality side,
                                      const IkeSingleTrSel* hint, IkeTrSel& set) {
    uint32_t lo = received.first, hi = received.first;
    if (received.kind == IkeSingleTrSel::RANGE) hi = received.second;
    if (received.kind == IkeSingleTrSel::SUBNET) hi = received.first | ~received.second;
    const IkeSingleTrSel* r = received.protocol != 0 ? &received : nullptr;
    std::vector<LPCFG::IPRange_t> ranges = object.ip;
    if (ranges.empty()) ranges.emplace_back();  // all addresses
    for (const LPCFG::IPRange_t& range : ranges) {
        if (hint != nullptr && !lp_cfg_range_check_ip(range, hint->first)) continue;
        const uint32_t first = std::max(lo, range.first), last = std::min(hi, range.last);
        if (first > last) continue;
        IkeSingleTrSel s;
        s.kind = first == last ? IkeSingleTrSel::SINGLE : IkeSingleTrSel::RANGE;
        s.first = first;
        s.second = last;
        unsigned stored = 0;
        const std::vector<LPCFG::PortRange_t> no_ports;
        if (object.protocol.empty()) {
            s.protocol = received.protocol;
            stored = lp_cfg_netobj_protocol_intersect_ike_trsel_(s, no_ports, r, side, set);
        } else if (object.protocol.size() == 1) {
            s.protocol = object.protocol.front();
            if (r != nullptr && received.protocol != s.protocol) return 0;
            stored = lp_cfg_netobj_protocol_intersect_ike_trsel_(s, object.port, r, side, set);
        } else {
            for (uint8_t p : object.protocol) {
                if (r != nullptr && p != received.protocol) continue;
                s.protocol = p;
                stored += lp_cfg_netobj_protocol_intersect_ike_trsel_(s, no_ports, r, side, set);
            }
        }
        // The protocol and port outcome is the same for every range.
        if (stored == 0) break;
    }
    return 0;
}

void lp_cfg_cut_trailing_comma(std::string& list) {
    if (list.size() >= 2 && list.compare(list.size() - 2, 2, ", ") == 0) list.resize(list.size() - 2);
}
