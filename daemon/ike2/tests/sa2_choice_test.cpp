// The choice of a proposal from a received IKEv2 SA payload over a policy
// double: which number and transforms win, how refusals prune the search,
// the initiator's checks of an answer, the results and the rating limit.
#include <gtest/gtest.h>

#include <functional>

#include "ike/ike_in_message.h"
#include "codec_case.h"
#include "ike2/ike2_sa_payload.h"
#include "ike_fakes.h"
#include "sa2_build.h"

using namespace sa2;

namespace {

// A policy double: rates each candidate with a function, counts the calls.
struct Policy : Ike2SaRater {
    std::function<int32_t(uint16_t)> set = [](uint16_t) { return 0; };
    std::function<int32_t(const IkeSaParams&)> rate = [](const IkeSaParams&) { return 0; };
    std::vector<int> indexes;
    std::vector<IkeSaParams> rated;
    int32_t rateProtoSet(uint16_t protocols) override { return set(protocols); }
    int32_t rateTransform(int index, uint16_t, const IkeSaParams& p) override {
        indexes.push_back(index);
        rated.push_back(p);
        return rate(p);
    }
};

constexpr uint32_t kAes128 = 0x2002f10, kAes256 = 0x2002f20, kAes192 = 0x2002f18;
constexpr uint32_t kSha1 = 0x46001400, kSha256 = 0x66005000;
constexpr uint32_t kModp2048 = 0x1006300, kEcp256 = 0x1007400;

Ike2SaParseInput child(bool responder = true, bool dh = false) {
    Ike2SaParseInput in;
    in.protocols = IKE2_PB_AH | IKE2_PB_ESP;
    in.responder = responder;
    in.dh = dh;
    return in;
}

struct Choice : CodecCase {};

}  // namespace

TEST_F(Choice, ResponderTakesAnAcceptableNumberAndStopsAtZero) {
    const Bytes spi2 = {0xAA, 0xBB, 0xCC, 0xDD};
    const Bytes payload = sa({proposal(1, 3, kSpi4, {tr(1, 12, keyLen(128)), tr(3, 2), tr(5, 0)}),
                              proposal(2, 3, spi2, {tr(1, 12, keyLen(256)), tr(3, 12), tr(5, 0)}),
                              proposal(3, 3, kSpi4, {tr(1, 12, keyLen(192)), tr(3, 2), tr(5, 0)})});
    Policy policy;
    policy.set = [](uint16_t) { return 5; };
    policy.rate = [](const IkeSaParams& p) { return p.transform[2] == kAes256 ? 3 : (int32_t)IKE2_RATING_REFUSED; };
    Ike2SaChoice c;
    ASSERT_EQ(ike2ChooseSa(IkePayload(payload.data()), child(), policy, c), 0u);
    EXPECT_EQ(c.proposalNumber, 2);
    EXPECT_EQ(c.chosen, IKE2_PB_ESP);
    EXPECT_EQ(c.params[1].transform[2], kAes256);
    EXPECT_EQ(c.params[1].transform[1], kSha256);
    EXPECT_EQ(c.params[1].transform[4], 1u);
    EXPECT_EQ(c.params[1].protocol, IKE2_PB_ESP);
    ASSERT_EQ(c.peerSpiSize[1], 4);
    EXPECT_EQ(Bytes(c.peerSpi[1], c.peerSpi[1] + 4), spi2);
    EXPECT_EQ(c.ratingCalls, 3u);

    // A protocol-set rating of 0 ends the search with the first number that has a set.
    Policy best;
    best.rate = [](const IkeSaParams& p) { return p.transform[2] == kAes256 ? 0 : 7; };
    ASSERT_EQ(ike2ChooseSa(IkePayload(payload.data()), child(), best, c), 0u);
    EXPECT_EQ(c.proposalNumber, 1);
    EXPECT_EQ(c.ratingCalls, 1u);
    // A worse protocol set is not searched.
    Policy sets;
    int calls = 0;
    sets.set = [&](uint16_t) { return ++calls == 1 ? 2 : 6; };
    ASSERT_EQ(ike2ChooseSa(IkePayload(payload.data()), child(), sets, c), 0u);
    EXPECT_EQ(c.proposalNumber, 1);
    EXPECT_EQ(sets.rated.size(), 1u);
}

TEST_F(Choice, RefusedElementsAreNotRatedAgain) {
    // Ciphers A (128), B (256), C (192) by integrities X (SHA1), Y (SHA256):
    // the policy refuses A and Y by name, prefers B over C.
    const Bytes payload = sa({proposal(
        1, 3, kSpi4,
        {tr(1, 12, keyLen(128)), tr(1, 12, keyLen(256)), tr(1, 12, keyLen(192)), tr(3, 2), tr(3, 12), tr(5, 0)})});
    Policy policy;
    policy.rate = [](const IkeSaParams& p) -> int32_t {
        if (p.transform[2] == kAes128) return IKE2_RATING_REFUSED | IKE2_RB_ENCR;
        if (p.transform[1] == kSha256) return IKE2_RATING_REFUSED | IKE2_RB_INTEG;
        return p.transform[2] == kAes256 ? 3 : 5;
    };
    Ike2SaChoice c;
    ASSERT_EQ(ike2ChooseSa(IkePayload(payload.data()), child(), policy, c), 0u);
    EXPECT_EQ(c.params[1].transform[2], kAes256);
    EXPECT_EQ(c.params[1].transform[1], kSha1);
    unsigned withA = 0;
    for (const IkeSaParams& p : policy.rated) withA += p.transform[2] == kAes128;
    EXPECT_EQ(withA, 1u);
    EXPECT_EQ(policy.rated.size(), 4u) << "(A,X) (B,X) (C,X) (B,Y)";
}

TEST_F(Choice, IdenticalTransformsAreRatedOnce) {
    std::vector<Bytes> ts(200, tr(1, 12, keyLen(128)));
    ts.push_back(tr(3, 2));
    ts.push_back(tr(5, 0));
    const Bytes payload = sa({proposal(1, 3, kSpi4, ts)});
    Policy policy;
    policy.rate = [](const IkeSaParams&) { return 9; };
    Ike2SaChoice c;
    ASSERT_EQ(ike2ChooseSa(IkePayload(payload.data()), child(), policy, c), 0u);
    EXPECT_EQ(c.ratingCalls, 1u);
}

TEST_F(Choice, RatingLimitEndsAWorstCaseSearch) {
    // 12 ciphers x 5 PRFs x 7 integrities x 13 groups, all distinct: beyond the limit.
    std::vector<Bytes> ts;
    const unsigned encr[] = {12, 13, 23, 24};
    const unsigned bits[] = {128, 192, 256};
    for (unsigned e : encr)
        for (unsigned b : bits) ts.push_back(tr(1, e, keyLen(b)));
    for (unsigned id : {1u, 2u, 5u, 6u, 7u}) ts.push_back(tr(2, id));
    for (unsigned id : {1u, 2u, 6u, 7u, 12u, 13u, 14u}) ts.push_back(tr(3, id));
    for (unsigned id : {1u, 2u, 5u, 14u, 15u, 16u, 17u, 18u, 19u, 20u, 21u, 25u, 26u}) ts.push_back(tr(4, id));
    const Bytes payload = sa({proposal(1, 1, {}, ts)});
    ASSERT_TRUE([&] {
        Bytes h(28, 0);
        h[17] = 0x20;
        h[19] = 0x08;
        ikt::Message m(h);
        return checkPldSA2(&m, IkePayload(payload.data()));
    }());
    Ike2SaParseInput in;
    in.dh = true;
    in.logLevel = 1;
    Policy refuseAll;
    refuseAll.rate = [](const IkeSaParams&) { return (int32_t)IKE2_RATING_REFUSED; };
    Ike2SaChoice c;
    {
        ikt::LogCapture capture;
        EXPECT_EQ(ike2ChooseSa(IkePayload(payload.data()), in, refuseAll, c), IKE2_SA_NONE_RESPONDER);
        EXPECT_TRUE(capture.has("rating limit reached before any acceptable choice"));
        EXPECT_TRUE(capture.has("No Proposal chosen from the following:"));
    }
    EXPECT_EQ(c.ratingCalls, IKE2_SA_MAX_RATINGS) << "12 x 5 x 7 x 13 = 5460 combinations";
    EXPECT_TRUE(c.limited);

    // An acceptable choice found before the limit stands.
    Policy late;
    late.rate = [](const IkeSaParams& p) -> int32_t { return p.transform[5] == 0x1006200 ? 4 : IKE2_RATING_REFUSED; };
    EXPECT_EQ(ike2ChooseSa(IkePayload(payload.data()), in, late, c), 0u);
    EXPECT_TRUE(c.limited);
    EXPECT_EQ(c.params[0].transform[5], 0x1006200u);
    EXPECT_EQ(c.dhGroup, 0x1006200u);
}

TEST_F(Choice, InitiatorChecksTheAnswer) {
    const Bytes answer = sa({proposal(4, 3, kSpi4, {tr(1, 12, keyLen(128)), tr(3, 2), tr(5, 0)})});
    Policy ok;
    Ike2SaChoice c;
    ASSERT_EQ(ike2ChooseSa(IkePayload(answer.data()), child(false), ok, c), 0u);
    EXPECT_EQ(c.proposalNumber, 4);
    EXPECT_EQ(ok.indexes, std::vector<int>{-1});

    Policy refuse;
    refuse.rate = [](const IkeSaParams&) { return (int32_t)IKE2_RATING_REFUSED; };
    ikt::LogCapture capture;
    Ike2SaParseInput in = child(false);
    in.logLevel = 1;
    EXPECT_EQ(ike2ChooseSa(IkePayload(answer.data()), in, refuse, c), IKE2_SA_NONE_INITIATOR);
    EXPECT_TRUE(capture.has("Returned parameters don't match sent parameters"));
}

TEST_F(Choice, RekeyingInitiatorAcceptsOnlyItsCurrentAlgorithms) {
    const Bytes spi8(8, 0x5A);
    const Bytes answer = sa({proposal(1, 1, spi8, {tr(1, 12, keyLen(128)), tr(2, 5), tr(3, 12), tr(4, 14)})});
    Ike2SaParseInput in;
    in.dh = true;
    in.rekey = true;
    in.responder = false;
    IkeSaParams current;
    current.transform[1] = kSha256;
    current.transform[2] = kAes128;
    current.transform[4] = 0x6005000;
    current.transform[5] = kModp2048;
    Policy policy;
    Ike2SaChoice c;
    ASSERT_EQ(ike2ChooseSa(IkePayload(answer.data()), in, policy, c, &current), 0u);
    EXPECT_TRUE(policy.rated.empty()) << "the policy is not asked";
    EXPECT_EQ(Bytes(c.peerSpi[0], c.peerSpi[0] + 8), spi8);
    current.transform[5] = kEcp256;
    EXPECT_EQ(ike2ChooseSa(IkePayload(answer.data()), in, policy, c, &current), IKE2_SA_NONE_INITIATOR);
}

TEST_F(Choice, ResultsOfThePolicy) {
    const Bytes esp = sa({proposal(1, 3, kSpi4, {tr(1, 12, keyLen(128)), tr(3, 2), tr(5, 0)})});
    Ike2SaChoice c;
    {
        // The rule went away: LP/199, nothing chosen.
        Policy gone;
        gone.set = [](uint16_t) { return -1; };
        EXPECT_EQ(ike2ChooseSa(IkePayload(esp.data()), child(), gone, c), 0u);
        EXPECT_EQ(c.result, 82u << 16 | 199);
        EXPECT_EQ(c.chosen, 0);
        Policy goneLater;
        goneLater.rate = [](const IkeSaParams&) { return -1; };
        EXPECT_EQ(ike2ChooseSa(IkePayload(esp.data()), child(), goneLater, c), 0u);
        EXPECT_EQ(c.result, 82u << 16 | 199);
    }
    {
        // The protocol bit refuses a child at once.
        Policy noProtocols;
        noProtocols.rate = [](const IkeSaParams&) { return (int32_t)(IKE2_RATING_REFUSED | IKE2_RB_PROTOCOLS); };
        const Bytes two =
            sa({proposal(1, 3, kSpi4, {tr(1, 12, keyLen(128)), tr(1, 12, keyLen(256)), tr(3, 2), tr(5, 0)}),
                proposal(2, 3, kSpi4, {tr(1, 12, keyLen(128)), tr(3, 2), tr(5, 0)})});
        EXPECT_EQ(ike2ChooseSa(IkePayload(two.data()), child(), noProtocols, c), IKE2_SA_NONE_RESPONDER);
        EXPECT_EQ(noProtocols.rated.size(), 1u);
    }
    {
        // A bundle whose two protocols settle on different groups: LP/402.
        Ike2SaParseInput in = child(true, true);
        in.flags = IKE2_VB_OWN;
        const Bytes bundle = sa({proposal(1, 2, kSpi4, {tr(3, 2), tr(4, 14), tr(4, 19), tr(5, 0)}),
                                 proposal(1, 3, kSpi4, {tr(1, 12, keyLen(128)), tr(4, 14), tr(4, 19), tr(5, 0)})});
        Policy split;
        split.rate = [](const IkeSaParams& p) -> int32_t {
            if (p.protocol == IKE2_PB_AH) return p.transform[5] == kEcp256 ? 0 : IKE2_RATING_REFUSED | IKE2_RB_DH;
            return p.transform[5] == kModp2048 ? 0 : IKE2_RATING_REFUSED | IKE2_RB_DH;
        };
        EXPECT_EQ(ike2ChooseSa(IkePayload(bundle.data()), in, split, c), 0u);
        EXPECT_EQ(c.result, 82u << 16 | 402);
        Policy same;
        EXPECT_EQ(ike2ChooseSa(IkePayload(bundle.data()), in, same, c), 0u);
        EXPECT_EQ(c.result, 0u);
        EXPECT_EQ(c.chosen, IKE2_PB_AH | IKE2_PB_ESP);
        EXPECT_EQ(c.dhGroup, kModp2048);
        EXPECT_EQ(c.params[0].transform[1], kSha1);
        EXPECT_EQ(c.params[1].transform[2], kAes128);
    }
    {
        // A slot the policy refuses whole: log 88, the next number is taken.
        Ike2SaParseInput in = child();
        in.logLevel = 1;
        const Bytes two = sa({proposal(1, 3, kSpi4, {tr(1, 12, keyLen(128)), tr(3, 2), tr(5, 0)}),
                              proposal(2, 3, kSpi4, {tr(1, 12, keyLen(192)), tr(3, 2), tr(5, 0)})});
        Policy only192;
        only192.rate = [](const IkeSaParams& p) -> int32_t {
            return p.transform[2] == kAes192 ? 2 : IKE2_RATING_REFUSED;
        };
        ikt::LogCapture capture;
        EXPECT_EQ(ike2ChooseSa(IkePayload(two.data()), in, only192, c), 0u);
        EXPECT_EQ(c.proposalNumber, 2);
        EXPECT_TRUE(capture.has("Proposal 1 (ESP) rejected by Local Policy")) << capture.lines().size();
    }
}
