// The IKEv1 exchange base's verdict on a received message against a full
// set of traces (16, all of the same Length, so each is compared by its
// digest), and the responder's choice from a Main Mode SA payload of 64
// transforms with every transform rated.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include "../../daemon/ike1/tests/sa1_build.h"
#include "ike/ike1_exchange.h"
#include "ike/ike1_policy.h"
#include "ike/ike1_sa_payload.h"
#include "ike/ike_in_message.h"
#include "ike1_fakes.h"
#include "ike_fakes.h"

using namespace sa1;

namespace {

const IkeScript kRows[] = {ikeStepRow(0x1003, init_, resp_), ikeStepRow(0xF003, init_, resp_), ikeEndRow()};

struct X1 : Ike1Exchange {
    X1(IkeSa* sa, bool phase1) : Ike1Exchange(sa, 0, nullptr), phase1(phase1) { script = kRows; }
    ~X1() override { completed(); }
    uint8_t exchange() const override { return phase1 ? 2 : 5; }
    IkeExchangeType exchangeType() const override { return phase1 ? IKE_XCHG_MAIN : IKE_XCHG_INFO1; }
    bool phase1;
};

struct V1Sa : ikt::FakeSa {
    V1Sa() : FakeSa(IKE_VERSION_1, IKE_SA_RESPONDER) {}
    IkeCrypto* crypto() override { return &keys; }
    Ike1Crypto keys;
};

// An informational message of that size whose body starts with the byte.
ikt::Bytes message(unsigned size, uint8_t fill) {
    return ikt::Builder(0x10, 5, 0, 0x01020304).payload(11, ikt::Bytes(size - 32, fill)).done();
}

// Args: message size; 0 a new message (every trace compared), 1 a copy of
// the oldest trace (the last one compared).
void OldMessageVerdict(benchmark::State& state) {
    const unsigned size = (unsigned)state.range(0);
    V1Sa sa;
    X1 x(&sa, false);
    for (unsigned i = 0; i < Ike1Exchange::kMaxTraces; ++i) {
        ikt::Message m(message(size, (uint8_t)(i + 1)));
        (void)m.checkHeader();  // fixed inputs: the result is not what is measured
        IkeMsgTrace t;
        t.set(&m);
        x.traces.push_front(t);
    }
    ikt::Message probe(message(size, state.range(1) == 0 ? 0xEE : 1));
    (void)probe.checkHeader();  // fixed inputs: the result is not what is measured
    const uint32_t want = state.range(1) == 0 ? 0 : 2;
    for (auto _ : state) {
        const uint32_t verdict = x.msgVerdict(&probe);
        benchmark::DoNotOptimize(verdict);
        if (verdict != want) {
            state.SkipWithError("unexpected verdict");
            break;
        }
    }
}
BENCHMARK(OldMessageVerdict)->ArgsProduct({{256, 1024}, {0, 1}})->ArgNames({"bytes", "copy"});

// Every transform rated; the last one is the best, so none ends the choice early.
struct RatingPolicy : Ike1Policy {
    int rateIke1ProtoSet(const IKE_RULE_ID&, IkeExchangeType, uint32_t, const TLogIdent&) override { return 1; }
    int rateIke1SaTransform(const IKE_RULE_ID&, IkeExchangeType, uint32_t, uint32_t, IkeSaParams& p, uint32_t& value,
                            const TLogIdent&) override {
        value = 1;
        return 300 - (int)(p.transform[6] & 0xFF);
    }
};

// Arg: transforms in the one proposal (255, the count's limit, is the worst).
void ChooseFromMm1(benchmark::State& state) {
    const unsigned n = (unsigned)state.range(0);
    RatingPolicy policy;
    ike1SetPolicy(&policy);
    Bytes transforms;
    for (unsigned i = 0; i < n; ++i) {
        const Bytes attrs = cat({tv(1, 7), tv(14, 128), tv(2, 2), tv(3, 1), tv(4, 2), tv(11, 1),
                                 tlv(12, {0, 0, (uint8_t)(0x70 + i / 256), (uint8_t)i})});
        transforms = cat({transforms, mkTransform(i + 1, 1, attrs, i == n - 1)});
    }
    const Bytes payload = mkSa(mkProposal(1, 1, {}, (uint8_t)n, transforms));
    ikt::Message msg(ikt::Builder(0x10, 2, 0, 0).payload(1, Bytes(payload.begin() + 4, payload.end())).done());
    (void)msg.checkHeader();  // fixed inputs: the result is not what is measured
    IkePayload pld = msg.firstPayload();
    if (!checkPldSA1(&msg, pld)) state.SkipWithError("structure check failed");
    V1Sa sa;
    for (auto _ : state) {
        X1 x(&sa, true);
        Ike1SaInfo info;
        info.protocols = IKE1_PB_ISAKMP;
        processPldSA1(&x, &msg, pld, info, nullptr, nullptr);
        if (info.transform[0].tag() != n || msg.hasError()) {
            state.SkipWithError("the last transform was not chosen");
            break;
        }
    }
    ike1SetPolicy(nullptr);
}
BENCHMARK(ChooseFromMm1)->Arg(64)->Arg(255)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
