// The policy's lookup work of one responder IKE negotiation (IKEv1 Main
// Mode, preshared key): the rule by address, the transform rating, the
// clarification by identity and the local credential, with 10 and 10k
// ISAKMP rules, the peer matching the last one, on 1 and 10 threads; and
// the rating alone, which must not grow with the rules. The preshared key's
// value stays on its token and is not read here.
//
//   policy_ike_lookup_bench [benchmark options]
#include <benchmark/benchmark.h>

#include <stdio.h>

#include <string>

#include "ip4text.h"
#include "pkivault/cert_storage.h"
#include "policy/lp_cfg.h"
#include "policy/lp_cfg_credentials.h"
#include "policy/lp_cfg_ike.h"
#include "recording_query.h"
#include "shared_policy.h"

namespace {

uint32_t peer_address(int r) { return 0x0A000000u | (uint32_t)(r + 1); }

std::string peer_text(int r) { return ip4text::format(peer_address(r)); }

// The ISAKMP rules differ in peer address and in the name their key entry expects, which gives
// both the lookup by address and the one by identity a single match. The transforms t and the
// secret named key are common to all the rules.
std::string policy_text(int rules) {
    std::string text = "header h ( )\n";
    for (int r = 0; r < rules; ++r) {
        const std::string n = std::to_string(r);
        text += "filter f" + n + " ( peer = netobj ( ip = 172.16.0.0/12 ) rules = (i" + n + ") )\n";
        text += "rule_ipsec i" + n + " ( keyman = k" + n + " )\n";
        text += "rule_isakmp k" + n + " ( remote = netpeer ( ip = " + peer_text(r) +
                " ) keyman = proto_ike ( auth_mm = a" + n + " transforms = t ) )\n";
        text +=
            "auth_ike_key a" + n + " ( id_remote = ipsecid ( name_host = \"peer" + n + ".example\" ) secret = key )\n";
    }
    text += "params_ike t ( cipher = AES-CBC-K256, AES-CBC-K128 hash = SHA1, SHA2_256 group = MODP_2048 )\n";
    return text;
}

// Holds the active policy and the one preshared key it refers to. The two live in separate global
// stores, so both have to be filled before a negotiation finds a credential and both emptied
// before the next size is run.
struct Active {
    explicit Active(int rules) {
        const std::string text = policy_text(rules);
        std::string diagnostics;
        LPCFG::lsp_t* policy = lp_cfg_parse_at(text.data(), text.size(), &diagnostics, 1709546400);
        if (policy == nullptr) {
            fprintf(stderr, "%s\n", diagnostics.c_str());
            return;
        }
        LPCFG::swap(policy, nullptr, nullptr);
        LPCFG_write_lock lock;
        for (LPCFG::alg_t* a : lp_cfg_get_algs_Storage()->entries()) {
            // Done under the policy's write lock, since the algorithm entries are shared; entries
            // whose id is 0 stay marked as not found.
            a->found = a->id != 0;
            if (a->name == "AES-CBC-K128") cipher = a->id;
            if (a->name == "SHA1") hash = a->id;
            if (a->name == "MODP_2048") group = a->id;
        }
        CM::CertStorage& store = CM::CertStorage::Instance();
        // Taken while the policy's write lock is still held, so the nesting order here is policy
        // first, then certificate store.
        CM::CertStorage::WriteLock keys(store);
        // The name has to equal the "secret = key" of the generated entries. The store keeps a raw
        // pointer, which the destructor deletes.
        store.preshared_keys.push_back(new CM::PresharedKey{PKCS11::TokenInfo(), "key"});
        ok = true;
    }
    ~Active() {
        // The policy goes first, then the keys it refers to by name. The loop deletes every key in
        // the store, so each must have come from new, and the clear() keeps the next run from
        // meeting dangling pointers.
        LPCFG::clearall(0);
        CM::CertStorage& store = CM::CertStorage::Instance();
        CM::CertStorage::WriteLock keys(store);
        for (CM::PresharedKey* k : store.preshared_keys) delete k;
        store.preshared_keys.clear();
    }
    // Returns a new object each time, so an iteration starts from the same offer whatever the
    // calls before it did to theirs. The cipher is the second that t lists, the hash the first.
    Ike1IkeSaTransform transform() const {
        Ike1IkeSaTransform t;
        t.auth = 2u << 24 | 1u << 8;
        t.cipher = cipher;
        t.hash = hash;
        t.group = group;
        t.life_seconds = 3600;
        return t;
    }
    bool ok = false;
    uint32_t cipher = 0, hash = 0, group = 0;
};

// Set by thread 0 ahead of the timed loop and reset after it; other threads may use it only within
// the loop.
Active* g_active = nullptr;

void BM_ResponderNegotiation(benchmark::State& state) {
    startShared(state, g_active);
    const int last = (int)state.range(0) - 1;
    // Name and addresses are worked out from the benchmark's argument alone, so each thread can do
    // this before the shared policy exists.
    const std::string name = "peer" + std::to_string(last) + ".example";
    const IkeIpPort local(0xC0000201, 500), remote(peer_address(last), 500);
    for (auto _ : state) {
        IKE_RULE_ID rule;
        // The identity is passed empty, so at this stage the address has to pick the rule. The
        // same variable goes into the clarification below, once the name is known.
        LPCFG::lpGetIkeRuleAsResponder(IKE_VERSION_1, IKE_GOAL_IPSEC, local, remote, IkeIdPtr(), rule, no_log_ident());
        Ike1IkeSaTransform t = g_active->transform();
        benchmark::DoNotOptimize(LPCFG::lpRateIke1SaTransform(IKE_XCHG_MAIN, t, no_log_ident()));
        IkeIdPtr peer;
        peer.type = IKE_ID_FQDN;
        peer.length = (uint16_t)name.size();
        // Points into name without copying it; name is declared outside the loop and outlives
        // every use.
        peer.data = reinterpret_cast<const uint8_t*>(name.data());
        (void)LPCFG::lpClarifyIke1RuleAsResponder(IKE_GOAL_IPSEC, local, remote, peer, t, rule, no_log_ident());
        pt::RecordingQuery q;
        q.local = local;
        q.remote = remote;
        q.rule = rule;
        q.peer.set(IKE_ID_FQDN, name.data(), (uint16_t)name.size());
        q.peerMethod = 2;
        q.peerCredential = 1;
        LPCFG::queryOpenMyCredential(q);
        // The handle is fetched and closed in each iteration, so open credentials do not pile up
        // over a long run.
        CRD_HANDLE h = q.handle(LP_QP_OWN_CREDENTIAL);
        LPCFG::closeCredential(h);
        if (q.answers.empty()) state.SkipWithError("no credential");
    }
    stopShared(state, g_active);
}
BENCHMARK(BM_ResponderNegotiation)
    ->Arg(10)
    ->Arg(10000)
    ->Threads(1)
    ->Threads(10)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// Both sizes rate the same offer against the same single t, and only the number of rules around it
// changes. Equal times for 10 and 10000 therefore show that the rating does not walk the rules.
void BM_RatingAlone(benchmark::State& state) {
    startShared(state, g_active);
    for (auto _ : state) {
        Ike1IkeSaTransform t = g_active->transform();
        benchmark::DoNotOptimize(LPCFG::lpRateIke1SaTransform(IKE_XCHG_MAIN, t, no_log_ident()));
    }
    stopShared(state, g_active);
}
BENCHMARK(BM_RatingAlone)->Arg(10)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
