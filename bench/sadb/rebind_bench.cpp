// Rebinding after a policy change over a filled storage. Every bundle keeps
// a rule: the lookup answers at once and the push is accepted, so what is
// measured is the walk, the binding, the selector block and kernel bundle of
// each bundle and its notice.
#include <benchmark/benchmark.h>

#include "sadb/sadb_rebind.h"
#include "sadb/sadb_storage.h"

namespace {

using namespace LPSADB;

bool rebind_found(const IkeTrSel&, uint32_t, uint32_t, uint32_t, uint32_t, bool, uint32_t,
                  const std::vector<IKE_RULE_ID>&, LPCFG::lp_rebind_ipsec_rule_cb_t cb, void* opaque,
                  const TLogIdent&) {
    static LPCFG::cfg_filter_t filter;
    static LPCFG::rule_ipsec_t rule;
    static LPCFG::rule_ipsec_t::cfg_bundle_t config;
    filter.id = 41;
    filter.name = "filter";
    rule.id = 51;
    rule.name = "rule";
    config.esp_name = "esp";
    cb(filter, rule, config, opaque);
    return true;
}
bool push_accepted(const FILTER_ID&, const kern_bundle_t*, const TLogIdent&) { return true; }

// n bundles of one ESP pair each, spread over 64 IKE SAs.
void fill(uint32_t n) {
    lp_sadb_storage_clear();
    for (uint32_t i = 0; i < n; ++i) {
        write_lock_t lock;
        auto* b = new sa_bundle_t;
        b->index = lock.get_next_index();
        auto* p = new sa_pair_t(b->index * 4 + SLOT_ESP);
        p->in.proto = p->out.proto = PROTO_ESP;
        p->out.flags = 1;
        p->in.sa_idx = p->index * 2;
        p->out.sa_idx = p->index * 2 + 1;
        p->in.spi = p->out.spi = 0x10000 + i;
        p->bundle = b;
        b->esp = p;
        IkeId peer;
        lock.sa_bundle_insert(b, 1 + i % 64, peer, IkeIpPort(0x0A000000 + i % 1000, 500), no_log_ident());
    }
}

void BM_Rebind(benchmark::State& state) {
    const uint32_t n = (uint32_t)state.range(0);
    fill(n);
    rebind_rule_lookup = rebind_found;
    rebind_bundle_push = push_accepted;
    rebind_map_t rules;
    for (uint64_t ref = 1; ref <= 64; ++ref) rules[ref] = {IKE_RULE_ID(1)};
    for (auto _ : state) RebindIPsecSaListRules(rules);
    state.SetItemsProcessed((int64_t)state.iterations() * n);
    lp_sadb_storage_clear();
}
BENCHMARK(BM_Rebind)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
