// The automatic pass selectors over 100 and 1k autopass ISAKMP rules whose
// peer addresses come in scrambled order (each insert lands inside the
// sorted range list).
//
//   policy_autopass_bench [benchmark options]
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "policy/lp_cfg.h"
#include "policy/lp_cfg_autopass.h"

namespace {

std::string autopass_policy(int rules) {
    std::string text = "header h ( smc = ";
    for (int r = 0; r < rules; ++r) text += (r ? ", k" : "k") + std::to_string(r);
    text += " )\n";
    for (int r = 0; r < rules; ++r) {
        const unsigned host = (static_cast<unsigned>(r) * 40503u) & 0xFFFFu;  // a permutation of 0..65535
        text += "rule_isakmp k" + std::to_string(r) +
                " ( autopass = TRUE local = netpeer ( ip = 192.0.2.1 port = " + std::to_string(500 + r % 7) +
                " ) remote = netpeer ( ip = 10.1." + std::to_string(host >> 8) + "." + std::to_string(host & 0xFF) +
                " ) keyman = ike )\n";
    }
    text +=
        "proto_ike ike ( auth_mm = auth_ike_key ( secret = s ) transforms = params_ike ( cipher = AES-CBC-K128 "
        "hash = SHA1 group = MODP_1024 ) )\n";
    return text;
}

void BM_Autopass(benchmark::State& state) {
    const std::string text = autopass_policy(static_cast<int>(state.range(0)));
    LPCFG::lsp_t* policy = lp_cfg_parse_at(text.data(), text.size(), nullptr, 1709546400);
    if (policy == nullptr) {
        state.SkipWithError("the policy does not parse");
        return;
    }
    LPCFG::swap(policy, nullptr, nullptr);
    size_t ranges = 0;
    for (auto _ : state) {
        std::vector<LPCFG::netobj_t> remote, local;
        (void)lp_cfg_autopass_ike_make_selector(remote, local);  // fixed inputs: the result is not what is measured
        ranges = remote.front().ip.size();
    }
    state.counters["remote_ranges"] = static_cast<double>(ranges);
    LPCFG::clearall(0);
}
BENCHMARK(BM_Autopass)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
