// The policy's lookup work of one responder child SA (IKEv2): the filter
// and IPsec rule choice with the matching filter last of 10 and 10k, the
// narrowing to a local net object of 100 ranges x 10 ports (the selectors
// made are counted), the protocol-set and transform ratings and the
// proposal, on 1 and 10 threads; and the rebinding of 10k IKE SAs and their
// 20k bundles after a policy change, as one total.
//
//   policy_child_sa_bench [benchmark options]
#include <benchmark/benchmark.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "ike/ike_sa_info.h"
#include "ip4text.h"
#include "policy/lp_cfg.h"
#include "policy/lp_cfg_ipsec.h"
#include "shared_policy.h"

namespace {

std::string dotted(uint32_t a) { return ip4text::format(a); }

// Filter n protects 10.(n / 256).(n % 256).0/24 with IPsec rule i<n> under
// ISAKMP rule k<n>, whose peer is peer<n>.example at 172.16.(n/256).(n%256).
uint32_t net_of(int n) { return 0x0A000000u | (uint32_t)n << 8; }
uint32_t peer_address(int n) { return 0xAC100000u | (uint32_t)n; }

// Each n adds one filter, one IPsec rule, one ISAKMP rule and one key entry, tied together by the
// shared number. The text names entries before it defines them: f0 refers to i0, i0 to k0 and esp,
// k0 to a0 and t. The esp and t entries are added once at the end and serve all the rules.
std::string policy_text(int filters) {
    std::string wide = "netobj ( ip = ";
    for (int r = 0; r < 100; ++r) wide += std::string(r ? ", " : "") + "192.168." + std::to_string(r) + ".0/24";
    wide += " protocol = 6 port = ";
    for (int p = 0; p < 10; ++p) wide += std::string(p ? ", " : "") + std::to_string(8000 + p);
    wide += " )";
    std::string text = "header h ( )\n";
    for (int n = 0; n < filters; ++n) {
        const std::string s = std::to_string(n);
        text += "filter f" + s + " ( peer = netobj ( ip = " + dotted(net_of(n)) + "/24 )" +
                (n == filters - 1 ? " local = " + wide : std::string()) + " rules = (i" + s + ") )\n";
        text += "rule_ipsec i" + s + " ( keyman = k" + s +
                " tunnel = tunnel ( remote = netip ( ip = " + dotted(peer_address(n)) +
                " ) ) group = MODP_2048 bundles = (esp) )\n";
        text += "rule_isakmp k" + s + " ( remote = netpeer ( ip = " + dotted(peer_address(n)) +
                " ) keyman = proto_ike ( auth_mm = a" + s + " transforms = t ) )\n";
        text +=
            "auth_ike_key a" + s + " ( id_remote = ipsecid ( name_host = \"peer" + s + ".example\" ) secret = key )\n";
    }
    text += "proto_esp esp ( transforms = params_esp ( cipher = AES-CBC-K128 integrity = SHA1-HMAC-H96 ) )\n";
    text += "params_ike t ( cipher = AES-CBC-K128 hash = SHA1 group = MODP_2048 )\n";
    return text;
}

// Turns the generated text into the process's active policy for as long as the object lives. A
// text that fails to parse leaves ok false and the vectors and ids unset, which startShared
// reports as a skipped run.
struct Active {
    explicit Active(int filters) : count(filters) {
        const std::string text = policy_text(filters);
        std::string diagnostics;
        LPCFG::lsp_t* policy = lp_cfg_parse_at(text.data(), text.size(), &diagnostics, 1709546400);
        if (policy == nullptr) {
            fprintf(stderr, "%s\n", diagnostics.c_str());
            return;
        }
        // The ids are collected while the policy is still reached through the local pointer; after
        // the swap that pointer is not used again.
        for (const LPCFG::rule_isakmp_t* r : policy->isakmp_rules()) rules.push_back(r->id);
        LPCFG::swap(policy, nullptr, nullptr);
        LPCFG_write_lock lock;
        for (LPCFG::alg_t* a : lp_cfg_get_algs_Storage()->entries()) {
            // Entries with a nonzero id are marked as found by hand, which changes shared state
            // and so happens under the write lock. The ids are looked up by name here; a name that
            // is absent leaves its field at 0.
            a->found = a->id != 0;
            if (a->name == "AES-CBC-K128") cipher = a->id;
            if (a->name == "SHA1-HMAC-H96") integrity = a->id;
            if (a->name == "SHA1") hash = a->id;
            if (a->name == "MODP_2048") group = a->id;
        }
        ok = true;
    }
    ~Active() { LPCFG::clearall(0); }
    // Builds the identity that the id_remote of a<n> expects: peer(9) is the FQDN "peer9.example".
    IkeId peer(int n) const {
        const std::string name = "peer" + std::to_string(n) + ".example";
        IkeId id;
        id.set(IKE_ID_FQDN, name.data(), (uint16_t)name.size());
        return id;
    }
    int count;
    bool ok = false;
    std::vector<IKE_RULE_ID> rules;  // k0 first
    uint32_t cipher = 0, integrity = 0, hash = 0, group = 0;
};

// Thread 0 creates and deletes the object, while the other threads only use it. They may read the
// pointer only inside the timed loop, whose start makes all threads wait for each other; before it
// the pointer can still be null.
Active* g_active = nullptr;

// Only the upper port is set here, so the lower one keeps the default of IkeSingleTrSel. A caller
// that wants a single port must set both.
IkeSingleTrSel range(uint8_t protocol, uint32_t first, uint32_t last) {
    IkeSingleTrSel s;
    s.kind = IkeSingleTrSel::RANGE;
    s.protocol = protocol;
    s.first = first;
    s.second = last;
    s.portTo = 0xFFFF;
    return s;
}

void BM_ResponderChildSa(benchmark::State& state) {
    startShared(state, g_active);
    const int last = (int)state.range(0) - 1;
    const uint32_t local = 0xC0000201u;
    size_t made = 0;
    // The policy exists once the loop has started on every thread.
    IkeId peer;
    IKE_RULE_ID rule;
    for (auto _ : state) {
        // An empty identity marks a thread's first iteration. The lookup data is fetched here
        // because the shared policy cannot be read before the loop, and later iterations pay just
        // for the length test.
        if (peer.length() == 0) {
            peer = g_active->peer(last);
            rule = g_active->rules.back();
        }
        IkeTrSel sel;
        sel.first[IKE_SIDE_PEER] = range(6, net_of(last), net_of(last) | 0xFF);
        // The packet first, then the span the narrowing cuts into 100 x 10.
        sel.first[IKE_SIDE_OWN] = range(6, 0xC0A80005u, 0xC0A80005u);
        sel.first[IKE_SIDE_OWN].portFrom = sel.first[IKE_SIDE_OWN].portTo = 8000;
        sel.further[IKE_SIDE_OWN].push_back(range(6, 0xC0A80000u, 0xC0A863FFu));
        bool transport = false;
        FILTER_ID filter;
        IPSEC_RULE_ID ipsecRule;
        if (LPCFG::lpGetIke2FilterAndIPsecRule(rule, peer, local, peer_address(last), sel, transport, filter, ipsecRule,
                                               no_log_ident()) == 1u) {
            // SkipWithError does not leave the loop by itself, hence the break. The code after the
            // loop still runs, so the shared policy is removed on this path too.
            state.SkipWithError("no filter");
            break;
        }
        IkeTrSel narrowed;
        (void)LPCFG::lpNarrowIke2IPsecTrSel(filter, ipsecRule, sel, true, narrowed, no_log_ident());
        // The first selector is stored apart from the further ones, hence the added one.
        made = narrowed.further[IKE_SIDE_OWN].size() + 1;
        benchmark::DoNotOptimize(LPCFG::lpRateIPsecProtoSet(ipsecRule, 2, no_log_ident()));
        IkeIPsecSaTransform t;
        t.protocol = 2;
        t.encap = 1;
        // These ids come from the same names that params_esp and the rule's group use in the text,
        // so the offered transform is one the policy lists.
        t.cipher = g_active->cipher;
        t.integrity = g_active->integrity;
        t.group = g_active->group;
        benchmark::DoNotOptimize(LPCFG::lpRateIPsecSaTransform(ipsecRule, 0, 2, t, false, 0, no_log_ident()));
        // Declared before the proposal built on it, so it is also destroyed after it.
        IkeSaSingleProposal engine;
        IkeIPsecSaProposal proposal(engine);
        benchmark::DoNotOptimize(LPCFG::lpGetIPsecProposal(ipsecRule, 0, proposal, 0, no_log_ident()));
    }
    // Counters are summed over the threads by default; averaging keeps ten threads from showing
    // ten times the number.
    state.counters["local_selectors"] = benchmark::Counter((double)made, benchmark::Counter::kAvgThreads);
    stopShared(state, g_active);
}
BENCHMARK(BM_ResponderChildSa)
    ->Arg(10)
    ->Arg(10000)
    ->Threads(1)
    ->Threads(10)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// Callback for the rebinding: the untyped pointer must be the address of a size_t, which goes up
// by one for each call.
void rebound(const LPCFG::cfg_filter_t&, const LPCFG::rule_ipsec_t&, const LPCFG::rule_ipsec_t::cfg_bundle_t&,
             void* count) {
    ++*static_cast<size_t*>(count);
}

// Every IKE SA n (peer n, its own rule) and its two bundles.
void BM_RebindAll(benchmark::State& state) {
    startShared(state, g_active);
    const int sas = (int)state.range(0);
    std::vector<IkeId> peers;
    // Reading the shared policy ahead of the loop is fine here because this benchmark runs on one
    // thread, the one that created it.
    for (int n = 0; n < sas; ++n) peers.push_back(g_active->peer(n));
    size_t bundles = 0;
    for (auto _ : state) {
        // Reset on each pass, so the counter reports one pass and not a sum. With one callback per
        // bundle, 10000 SAs give 20000.
        bundles = 0;
        for (int n = 0; n < sas; ++n) {
            IkeSaInfo info{};
            info.major = 2;
            info.goal = 1;
            info.mySpi = (uint64_t)n + 1;
            info.localAddress = 0xC0000201u;
            info.localPort = 500;
            info.remoteAddress = peer_address(n);
            info.remotePort = 500;
            info.peerAuthClass = 2;
            info.peerSigAlg = 1;
            info.cipher = g_active->cipher;
            info.integrity = g_active->hash & 0xFFFF00u;
            info.dhGroup = g_active->group;
            // Filled by the rebinding of the SA and then handed to both bundle calls, so the SA
            // has to be rebound before its bundles.
            std::vector<IKE_RULE_ID> rules;
            LPCFG::lpRebindIke2SaRule(info, IkeIdPtr(), peers[n].view(), rules);
            for (int b = 0; b < 2; ++b) {
                IkeTrSel sel;
                sel.first[IKE_SIDE_PEER] = range(0, net_of(n) + 1 + b, net_of(n) + 1 + b);
                sel.first[IKE_SIDE_OWN] = range(0, 0xC0000201u, 0xC0000201u);
                if (n == sas - 1) {  // the last filter's local side is the wide object
                    sel.first[IKE_SIDE_OWN] = range(6, 0xC0A80005u, 0xC0A80005u);
                    sel.first[IKE_SIDE_OWN].portFrom = sel.first[IKE_SIDE_OWN].portTo = 8000;
                }
                (void)LPCFG::lpRebindIPsecSaRule(sel, 0, g_active->cipher, g_active->integrity, 0, false, 0xC0000201u,
                                                 rules, rebound, &bundles, no_log_ident());
            }
        }
    }
    state.counters["bundles_rebound"] = (double)bundles;
    stopShared(state, g_active);
}
// One iteration already covers all 10000 SAs, so the reported time is that of a single full pass.
BENCHMARK(BM_RebindAll)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
