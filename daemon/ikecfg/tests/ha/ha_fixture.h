// The lease replication's tests: the lease store's fixture (its policy, its
// recorded neighbours) with the cluster messages written out byte by byte,
// handed to the cluster library's receiver as the transport would, and the
// event log's address-server traces and cluster refusals read back.
#pragma once

#include <stdint.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "clustersync/hamulticast.h"
#include "ikecfg/lp_cfg_ikecfg_server_ha.h"
#include "journal/log_ids.h"
#include "server_fixture.h"

namespace ikha {

using Bytes = std::vector<uint8_t>;

inline Bytes u32(uint32_t value) {
    Bytes out(sizeof value);
    memcpy(out.data(), &value, sizeof value);
    return out;
}
inline Bytes u16(uint16_t value) {
    Bytes out(sizeof value);
    memcpy(out.data(), &value, sizeof value);
    return out;
}
// A length (host order) and the text's bytes, as fields 6 and 7 carry them.
inline Bytes text16(const std::string& text) {
    Bytes out = u16((uint16_t)text.size());
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

// The fields of a message in the order they go on the wire.
using Fields = std::vector<std::pair<uint8_t, Bytes>>;

// The eight fields of a pool lease as another node sends them.
inline Fields pool_lease(bool fetched, const std::string& rule, uint32_t status = 1) {
    return {{1, {fetched ? (uint8_t)1 : (uint8_t)0}},
            {2, u32(0)},
            {3, u32(900)},
            {4, u32(status)},
            {5, u32(0xC6336407)},
            {6, text16("(FQDN) \"peer.example\"")},
            {7, text16(rule)},
            {8, {0}}};
}

inline void set_field(Fields& fields, uint8_t tag, const Bytes& value) {
    for (auto& f : fields)
        if (f.first == tag) f.second = value;
}
inline void drop_field(Fields& fields, uint8_t tag) {
    for (auto it = fields.begin(); it != fields.end();) it = it->first == tag ? fields.erase(it) : it + 1;
}

// A listener message: head (kind 0 as senders write it), header, count and
// fields with big-endian lengths.
inline Bytes message(uint8_t id, const Bytes& header, const Fields& fields, int header_size = -1) {
    Bytes out = {0, id, 0, (uint8_t)(header_size < 0 ? header.size() : (size_t)header_size)};
    out.insert(out.end(), header.begin(), header.end());
    out.push_back((uint8_t)fields.size());
    for (const auto& f : fields) {
        out.push_back(f.first);
        out.push_back((uint8_t)(f.second.size() >> 8));
        out.push_back((uint8_t)f.second.size());
        out.insert(out.end(), f.second.begin(), f.second.end());
    }
    return out;
}
inline Bytes header(uint64_t idref, uint32_t ip) {
    Bytes out(IKECFG_HA_HEADER_SIZE);
    memcpy(out.data(), &idref, sizeof idref);
    memcpy(out.data() + sizeof idref, &ip, sizeof ip);
    return out;
}
inline Bytes sync(uint64_t idref, uint32_t ip, const Fields& fields) { return message(1, header(idref, ip), fields); }
inline Bytes del(uint64_t idref, uint32_t ip) { return message(2, header(idref, ip), {}); }

constexpr uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) { return a << 24 | b << 16 | c << 8 | d; }

class HaLeases : public ikt::LeaseStore {
protected:
    // The datagram as the transport hands it to the cluster library (its kind
    // byte a listener message's, as HA::Send sets it), which dispatches it to
    // the listener of its id.
    static void deliver(Bytes datagram) {
        if (datagram[0] == 0) datagram[0] = HA::KIND_MESSAGE;
        HA::g_multicastReceiver.received(datagram.data(), (uint32_t)datagram.size());
    }
    // The address-server traces and the cluster refusals (564) since the
    // last call, the traces without their common prefix.
    struct logged_t {
        std::vector<std::string> traces, refusals;
    };
    logged_t logged() {
        const std::vector<pt::logged_t> all = log_.take();
        logged_t out;
        const std::string prefix = "LPCFG\tLOG_MSG_LP_CFG_INFO: [IKECFG_SERVER] ";
        for (const std::string& t : pt::texts_of(all, LOG_MSG_LP_CFG_INFO_1ARG))
            out.traces.push_back(t.compare(0, prefix.size(), prefix) == 0 ? t.substr(prefix.size()) : t);
        out.refusals = pt::texts_of(all, LOG_MSG_HA_RECEIVED_MALFORMED_MESSAGE);
        return out;
    }
    // Every lease as "idref ip fetched status", in idref order.
    static std::vector<std::string> leases() {
        std::vector<std::string> out;
        ikecfg_params_read_lock_t lock;
        for (const auto& entry : lock.preffered_params()) {
            const ikecfg_params_t& l = *entry.second;
            out.push_back(std::to_string(l.idref) + " " + ikt::dotted(l.ip) + (l.is_fetched ? " fetched " : " free ") +
                          std::to_string(l.mon_status));
        }
        return out;
    }
};

}  // namespace ikha
