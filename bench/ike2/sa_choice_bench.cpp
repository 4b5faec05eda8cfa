// The responder's choice of an IKE proposal: the worst case (255 distinct-
// as-possible transforms per proposal, a policy that refuses every
// candidate without naming an element, so the rating limit ends the
// search) beside a typical default offer of two proposals (AES-CBC and
// AES-GCM, three PRFs and integrities, seven groups) whose only acceptable
// combination is the last one tried; and the largest payload a datagram
// carries (as many proposals of 255 transforms as fit the 30719-byte
// receive buffer), every transform refused naming all its elements, so
// that each proposal is parsed in full and searched to its end. Counters:
// rating calls and proposals per choice.
#include <benchmark/benchmark.h>

#include <vector>

#include "ike2/ike2_sa_payload.h"
#include "ike_fakes.h"
#include "sa2_build.h"

namespace {

using namespace sa2;

Bytes tr(unsigned type, unsigned id, unsigned keyBits = 0) {
    return sa2::tr(type, id, keyBits ? keyLen(keyBits) : Bytes{});
}
Bytes proposal(unsigned number, const std::vector<Bytes>& ts) { return sa2::proposal(number, 1, {}, ts); }

// 255 transforms: every supported cipher and key length, PRF, integrity
// and group, then repeats of the ciphers up to 255.
std::vector<Bytes> worstCaseTransforms() {
    std::vector<Bytes> ts;
    for (unsigned id : {12u, 13u, 23u, 24u})
        for (unsigned bits : {128u, 192u, 256u}) ts.push_back(tr(1, id, bits));
    ts.push_back(tr(1, 3));
    ts.push_back(tr(1, 2));
    for (unsigned id : {1u, 2u, 5u, 6u, 7u}) ts.push_back(tr(2, id));
    for (unsigned id : {1u, 2u, 6u, 7u, 12u, 13u, 14u}) ts.push_back(tr(3, id));
    for (unsigned id : {1u, 2u, 5u, 14u, 15u, 16u, 17u, 18u, 19u, 20u, 21u, 25u, 26u}) ts.push_back(tr(4, id));
    while (ts.size() < 255) ts.push_back(tr(1, 12, 128 + 64 * (unsigned)(ts.size() % 3)));
    return ts;
}

Bytes worstCase() { return sa({proposal(1, worstCaseTransforms())}); }

// Proposals of worstCase's 255 transforms, numbered 1, 2, ..., as many as
// fit beside the IKE header in one received datagram.
Bytes largestPayload() {
    const Bytes one = worstCase();
    const size_t proposalBytes = one.size() - 4;
    const std::vector<Bytes> transforms = worstCaseTransforms();
    std::vector<Bytes> ps;
    for (unsigned number = 1; 28 + 4 + proposalBytes * (number) <= 30719; ++number) {
        ps.push_back(proposal(number, transforms));
    }
    return sa(ps);
}

Bytes typicalOffer() {
    std::vector<Bytes> cbc, gcm;
    for (unsigned bits : {128u, 192u, 256u}) cbc.push_back(tr(1, 12, bits));
    for (unsigned bits : {128u, 192u, 256u}) gcm.push_back(tr(1, 20, bits));
    for (std::vector<Bytes>* p : {&cbc, &gcm})
        for (unsigned id : {5u, 6u, 7u}) p->push_back(tr(2, id));
    for (unsigned id : {12u, 13u, 14u}) cbc.push_back(tr(3, id));
    for (std::vector<Bytes>* p : {&cbc, &gcm})
        for (unsigned id : {19u, 20u, 21u, 15u, 16u, 17u, 18u}) p->push_back(tr(4, id));
    return sa({proposal(1, cbc), proposal(2, gcm)});
}

struct Policy : Ike2SaRater {
    uint32_t acceptDh = 0;                           // the one group accepted (0: none)
    int32_t refused = (int32_t)IKE2_RATING_REFUSED;  // with the element bits it names
    unsigned sets = 0;
    int32_t rateProtoSet(uint16_t) override {
        ++sets;
        return 0;
    }
    int32_t rateTransform(int, uint16_t, const IkeSaParams& p) override {
        return acceptDh != 0 && p.transform[5] == acceptDh && p.transform[2] == 0x6a002f20 ? 0 : refused;
    }
};

void run(benchmark::State& state, const Bytes& payload, uint32_t acceptDh,
         int32_t refused = (int32_t)IKE2_RATING_REFUSED) {
    ikt::host().reset();  // the engine's host bindings are the test doubles'
    Ike2SaParseInput in;
    in.dh = true;
    std::vector<uint16_t> candidates;
    in.candidates = &candidates;
    Policy policy;
    policy.acceptDh = acceptDh;
    policy.refused = refused;
    Ike2SaChoice choice;
    unsigned calls = 0, sets = 0;
    for (auto _ : state) {
        candidates.clear();
        policy.sets = 0;
        benchmark::DoNotOptimize(ike2ChooseSa(IkePayload(payload.data()), in, policy, choice));
        calls = choice.ratingCalls;
        sets = policy.sets;
    }
    state.counters["ratings"] = calls;
    state.counters["proposals"] = sets;
    state.counters["bytes"] = (double)payload.size();
    state.counters["limited"] = choice.limited;
}

void BM_WorstCase255Transforms(benchmark::State& state) { run(state, worstCase(), 0); }
void BM_LargestPayloadEveryElementRefused(benchmark::State& state) {
    run(state, largestPayload(), 0,
        (int32_t)(IKE2_RATING_REFUSED | IKE2_RB_ENCR | IKE2_RB_PRF | IKE2_RB_INTEG | IKE2_RB_DH));
}
// The GCM proposal with MODP-8192: the last combination of the offer.
void BM_TypicalDefaultOffer(benchmark::State& state) { run(state, typicalOffer(), 0x1006700); }

}  // namespace

BENCHMARK(BM_WorstCase255Transforms)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LargestPayloadEveryElementRefused)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TypicalDefaultOffer)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
