// The lease store driven from every side at once: configuration queries
// under address and DHCP pools, releases, DHCP answers (for the requests
// still waiting, with addresses inside and outside the pools), received
// cluster messages 1 to 3 (well formed or raw), the engine's leases of
// imported SAs, policy changes that switch a rule's pool kind, move its
// range or take its pool away, the node mode, IKECFG_MOST_UNUSED and the
// clears. After each operation the store must hold its invariants
// (lp_ikecfg_server_broken_invariants); every input starts from an empty
// store and the tests' policy (lease_policy.h), its two pools made to
// overlap.
//
// Input: operations one after the other, each an operation byte (its value
// modulo 10) and its argument bytes (missing bytes read as 0):
//   0 query      peer, rule (k1, k2, k3)
//   1 release    peer
//   2 DHCP answer  the waiting request, address
//   3 message 1  peer, address, flags (1 held, 2 DHCP part, 4 and 8 the rule: k1, k2, k3, none)
//   4 message 2  peer, address (0x40: the lease's own)
//   5 datagram   length n, n bytes from the head's second byte on
//   6 policy     change (k1 DHCP, k2 DHCP, k1's first address, k2's pool), value
//   7 mode       change (passive, IKECFG_MOST_UNUSED)
//   8 clear      kind (the server's, the passive one, message 3)
//   9 SA import  peer, rule, address
// An address byte names 10.0.0.(b & 7), or 10.1.0.(b & 7) with 0x80 set.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "clustersync/clustersync.h"
#include "clustersync/hamulticast.h"
#include "ike/ike_neighbours.h"
#include "ikecfg/lp_cfg_ikecfg_server.h"
#include "ikecfg/lp_cfg_ikecfg_server_ha.h"
#include "lease_policy.h"
#include "peer_query.h"
#include "policy/lp_cfg.h"
#include "settingstore/server.h"

namespace {

constexpr uint32_t kNet = 0x0A000000;      // 10.0.0.0
constexpr uint32_t kDhcpNet = 0x0A010000;  // 10.1.0.0
constexpr uint32_t kDhcpServer = 0x0A010001;
constexpr unsigned kRules = 3;
constexpr size_t kMaxWaiting = 8;

struct pool_state_t {
    LPCFG::cfg_pool_t* pool = nullptr;  // the parsed pool, put back by every input
    LPCFG::cfg_pool_t parsed;
};

IKE_RULE_ID g_rules[kRules];
pool_state_t g_pools[2];  // of k1 and k2
uint32_t g_mode = HA::MODE_ACTIVE;
uint32_t g_clock = 1000;

// A peer's configuration query, kept while the DHCP server is asked.
struct Query : ikecfg_test::PeerQuery {
    using PeerQuery::PeerQuery;
    ikecfg_dhcp_fetch_cb_t callback = nullptr;  // set when a DHCP request was queued
};

std::vector<std::unique_ptr<Query>> g_waiting;
Query* g_asking = nullptr;

void dhcp_request(const uint64_t&, uint32_t, uint32_t, IkeQueryGetIkeCfgParams& query,
                  ikecfg_dhcp_fetch_cb_t callback) {
    if (&query == g_asking) g_asking->callback = callback;
}

ikecfg_server_ops_t fuzz_ops() {
    ikecfg_server_ops_t ops{};
    ops.dhcp_request_params_async = dhcp_request;
    ops.dhcp_release_params_async = [](const uint64_t&, uint32_t, uint32_t, const TLogIdent&) {};
    ops.dhcp_clear_params = [] {};
    // What goes to the cluster must read back the same every time.
    ops.ha_export_params = [](const ikecfg_params_t& lease) {
        if (lp_ikecfg_server_ha_write_params_(lease) != lp_ikecfg_server_ha_write_params_(lease)) __builtin_trap();
    };
    ops.ha_delete_params = [](const ikecfg_params_t&) {};
    ops.ha_clear_params = [] {};
    ops.ha_get_mode = [] { return g_mode; };
    ops.now = [] { return ++g_clock; };
    return ops;
}

LPCFG::rule_isakmp_t* isakmp_rule(const char* name) {
    for (LPCFG::rule_isakmp_t* r : lp_cfg_get_isakmp_rules())
        if (r->name == name) return r;
    return nullptr;
}

bool start() {
    std::string diagnostics;
    LPCFG::lsp_t* policy =
        lp_cfg_parse_at(ikecfg_test::kLeasePolicy, strlen(ikecfg_test::kLeasePolicy), &diagnostics, 1709553600);
    if (policy == nullptr) {
        fprintf(stderr, "policy: %s\n", diagnostics.c_str());
        __builtin_trap();
    }
    LPCFG::swap(policy, nullptr, nullptr);
    LPCFG_write_lock lock;
    const char* const names[kRules] = {"k1", "k2", "k3"};
    for (unsigned i = 0; i < kRules; ++i) {
        LPCFG::rule_isakmp_t* r = isakmp_rule(names[i]);
        if (r == nullptr) __builtin_trap();
        g_rules[i] = r->id;
        if (i < 2) {
            if (r->ikecfg_pool == nullptr) __builtin_trap();
            // Ranges that overlap: k1 10.0.0.1..10.0.0.4, k2 10.0.0.3..10.0.0.6.
            LPCFG::cfg_pool_t& pool = *r->ikecfg_pool;
            pool.ip.resize(1);
            pool.ip[0].first = kNet | (i == 0 ? 1u : 3u);
            pool.ip[0].last = kNet | (i == 0 ? 4u : 6u);
            g_pools[i].pool = &pool;
            g_pools[i].parsed = pool;
        }
    }
    LPARAMS::server.LOG.VERBOSE_MODE_ON.setValue(true);  // the traces are composed too
    ikecfg_server_ops() = fuzz_ops();
    return true;
}

void reset() {
    g_waiting.clear();
    g_mode = HA::MODE_ACTIVE;
    LPARAMS::server.IKE.IKECFG_MOST_UNUSED.setValue(true);
    lp_ikecfg_server_clearall_passive();
    LPCFG_write_lock lock;
    for (unsigned i = 0; i < 2; ++i) {
        *g_pools[i].pool = g_pools[i].parsed;
        isakmp_rule(i == 0 ? "k1" : "k2")->ikecfg_pool = g_pools[i].pool;
    }
}

void check() {
    const std::vector<std::string> broken = lp_ikecfg_server_broken_invariants();
    if (broken.empty()) return;
    for (const std::string& b : broken) fprintf(stderr, "broken: %s\n", b.c_str());
    __builtin_trap();
}

class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool more() const { return at_ < size_; }
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::vector<uint8_t> bytes(size_t n) {
        n = std::min(n, size_ - at_);
        std::vector<uint8_t> out(data_ + at_, data_ + at_ + n);
        at_ += n;
        return out;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

uint64_t peer(uint8_t b) { return 1 + b % 4; }
uint32_t address(uint8_t b) { return ((b & 0x80) != 0 ? kDhcpNet : kNet) | (b & 7u); }

void deliver(std::vector<uint8_t> datagram) {
    datagram[0] = HA::KIND_MESSAGE;
    HA::g_multicastReceiver.received(datagram.data(), (uint32_t)datagram.size());
}

void query(uint64_t idref, IKE_RULE_ID rule) {
    std::unique_ptr<Query> q(new Query(idref, rule));
    g_asking = q.get();
    LPCFG::queryGetIkeCfgParams(*q);
    g_asking = nullptr;
    if (q->callback == nullptr) return;
    if (g_waiting.size() == kMaxWaiting) g_waiting.erase(g_waiting.begin());
    g_waiting.push_back(std::move(q));
}

void answer(uint8_t which, uint32_t addr) {
    if (g_waiting.empty()) return;
    const size_t at = which % g_waiting.size();
    std::unique_ptr<Query> q = std::move(g_waiting[at]);
    g_waiting.erase(g_waiting.begin() + (ptrdiff_t)at);
    ikecfg_params_dhcp_t params;
    params.addr = addr;
    params.serveraddr = kDhcpServer;
    params.subnetmask = 0xFFFFFF00;
    params.broadcastaddr = addr | 0xFF;
    params.dnsaddrs = {kDhcpServer};
    (void)q->callback(q->peer.idref(), *q, params, no_log_ident());  // a refused answer changes nothing
}

void message_one(uint64_t idref, uint32_t ip, uint8_t flags) {
    ikecfg_params_t lease;
    lease.idref = idref;
    lease.ip = ip;
    lease.is_fetched = (flags & 1) != 0;
    lease.free_time = g_clock - 10;
    lease.request_time = g_clock;
    lease.mon_status = lease.is_fetched ? pool_allocated : released;
    lease.ike_id_remote = "(FQDN) \"peer.example\"";
    const unsigned rule = (flags >> 2) & 3;
    lease.ikerule = rule < kRules ? g_rules[rule] : IKE_RULE_ID_INVALID;
    if ((flags & 2) != 0) {
        lease.dhcp.reset(new ikecfg_params_dhcp_t);
        lease.dhcp->addr = ip;
        lease.dhcp->serveraddr = kDhcpServer;
        lease.dhcp->subnetmask = 0xFFFFFF00;
    }
    deliver(lp_ikecfg_server_ha_write_params_(lease));
}

void message_two(uint64_t idref, uint8_t b) {
    uint32_t ip = address(b);
    if ((b & 0x40) != 0) {
        ikecfg_params_read_lock_t lock;
        auto it = lock.preffered_params().find(idref);
        if (it != lock.preffered_params().end()) ip = it->second->ip;
    }
    std::vector<uint8_t> datagram(IKECFG_HA_PREFIX_SIZE, 0);
    datagram[1] = HA::MID_IKE_CFG_DEL;
    datagram[3] = IKECFG_HA_HEADER_SIZE;
    memcpy(&datagram[4], &idref, sizeof idref);
    memcpy(&datagram[12], &ip, sizeof ip);
    deliver(datagram);
}

void change_policy(uint8_t what, uint8_t value) {
    LPCFG_write_lock lock;
    LPCFG::rule_isakmp_t* k2 = isakmp_rule("k2");
    switch (what % 4) {
        case 0:
        case 1: {
            LPCFG::cfg_pool_t& pool = *g_pools[what % 4].pool;
            pool.dhcp = !pool.dhcp;
            pool.dhcp_server = pool.dhcp ? kDhcpServer : 0;
            break;
        }
        case 2: g_pools[0].pool->ip[0].first = kNet | (1u + value % 4); break;
        default: k2->ikecfg_pool = k2->ikecfg_pool != nullptr ? nullptr : g_pools[1].pool; break;
    }
}

void import_sa(uint64_t idref, uint8_t rule, uint8_t ip) {
    Query q(idref, g_rules[rule % kRules]);
    const IkeIpPort remote(0xC6336409, 4500);
    const uint32_t host = address(ip);
    uint8_t wire[4] = {(uint8_t)(host >> 24), (uint8_t)(host >> 16), (uint8_t)(host >> 8), (uint8_t)host};
    uint32_t network = 0;
    memcpy(&network, wire, sizeof network);
    (void)LPCFG::lpIkeCfgServerSyncParams(q.peer, remote, g_rules[rule % kRules], network, no_log_ident());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = start();
    if (!started) return 0;
    reset();
    Input in(data, size);
    while (in.more()) {
        const uint8_t op = in.byte();
        switch (op % 10) {
            case 0: {
                const uint64_t p = peer(in.byte());
                query(p, g_rules[in.byte() % kRules]);
                break;
            }
            case 1: LPCFG::lpIkeCfgServerReleaseParams(peer(in.byte()), "IKE SA removed", no_log_ident()); break;
            case 2: {
                const uint8_t which = in.byte();
                answer(which, address(in.byte()));
                break;
            }
            case 3: {
                const uint64_t p = peer(in.byte());
                const uint32_t ip = address(in.byte());
                message_one(p, ip, in.byte());
                break;
            }
            case 4: {
                const uint64_t p = peer(in.byte());
                message_two(p, in.byte());
                break;
            }
            case 5: {
                std::vector<uint8_t> datagram(1, 0);
                const std::vector<uint8_t> rest = in.bytes(in.byte());
                datagram.insert(datagram.end(), rest.begin(), rest.end());
                if (datagram.size() > 1) deliver(datagram);
                break;
            }
            case 6: {
                const uint8_t what = in.byte();
                change_policy(what, in.byte());
                break;
            }
            case 7:
                if (in.byte() % 2 == 0) {
                    g_mode = g_mode == HA::MODE_PASSIVE ? HA::MODE_ACTIVE : HA::MODE_PASSIVE;
                } else {
                    LPARAMS::server.IKE.IKECFG_MOST_UNUSED.setValue(!LPARAMS::server.IKE.IKECFG_MOST_UNUSED.getValue());
                }
                break;
            case 8:
                switch (in.byte() % 3) {
                    case 0: LPCFG::ike_cfg_server_instance()->clearall(); break;
                    case 1: lp_ikecfg_server_clearall_passive(); break;
                    default: deliver({0, HA::MID_IKE_CFG_CLEAR, 0, 0, 0}); break;
                }
                break;
            default: {
                const uint64_t p = peer(in.byte());
                const uint8_t rule = in.byte();
                import_sa(p, rule, in.byte());
                break;
            }
        }
        check();
    }
    return 0;
}
