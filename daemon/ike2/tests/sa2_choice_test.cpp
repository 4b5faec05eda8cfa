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
    // Ratings run downwards: 0 is the best and ends a search, larger values are worse,
    // IKE2_RATING_REFUSED refuses, and a negative value means that the rule is gone. With both
    // defaults at 0, an unchanged Policy accepts the first candidate it is shown.
    std::function<int32_t(uint16_t)> set = [](uint16_t) { return 0; };
    std::function<int32_t(const IkeSaParams&)> rate = [](const IkeSaParams&) { return 0; };
    std::vector<int> indexes;
    // Copies of the candidates in the order they were rated. The tests read the pruning and the
    // search order from this list, so it is filled before rate() is called.
    std::vector<IkeSaParams> rated;
    int32_t rateProtoSet(uint16_t protocols) override { return set(protocols); }
    int32_t rateTransform(int index, uint16_t, const IkeSaParams& p) override {
        indexes.push_back(index);
        rated.push_back(p);
        return rate(p);
    }
};

// Transforms as the words kept in IkeSaParams::transform: ciphers stand at index 2, integrities at
// 1 and groups at 5. The cipher words differ only in the low byte, the key length in bytes: 0x10,
// 0x18 and 0x20.
constexpr uint32_t kAes128 = 0x2002f10, kAes256 = 0x2002f20, kAes192 = 0x2002f18;
constexpr uint32_t kSha1 = 0x46001400, kSha256 = 0x66005000;
constexpr uint32_t kModp2048 = 0x1006300, kEcp256 = 0x1007400;

// Input for a child SA offer, AH or ESP. The tests pass responder = false to check an answer as
// the initiator, and dh = true where the proposals carry groups.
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
    // Proposal 2 has an SPI of its own, so the check of peerSpi below shows that the SPI came from
    // the winning proposal.
    const Bytes spi2 = {0xAA, 0xBB, 0xCC, 0xDD};
    const Bytes payload = sa({proposal(1, 3, kSpi4, {tr(1, 12, keyLen(128)), tr(3, 2), tr(5, 0)}),
                              proposal(2, 3, spi2, {tr(1, 12, keyLen(256)), tr(3, 12), tr(5, 0)}),
                              proposal(3, 3, kSpi4, {tr(1, 12, keyLen(192)), tr(3, 2), tr(5, 0)})});
    Policy policy;
    policy.set = [](uint16_t) { return 5; };
    // Only AES-256 passes, with a 3. Neither that nor the set rating of 5 is the best possible, so
    // the search goes on to proposal 3, which makes three rating calls.
    policy.rate = [](const IkeSaParams& p) { return p.transform[2] == kAes256 ? 3 : (int32_t)IKE2_RATING_REFUSED; };
    Ike2SaChoice c;
    ASSERT_EQ(ike2ChooseSa(IkePayload(payload.data()), child(), policy, c), 0u);
    EXPECT_EQ(c.proposalNumber, 2);
    EXPECT_EQ(c.chosen, IKE2_PB_ESP);
    // The results are kept per protocol: index 1 is ESP, index 0 is AH or IKE.
    EXPECT_EQ(c.params[1].transform[2], kAes256);
    EXPECT_EQ(c.params[1].transform[1], kSha256);
    // The "no ESN" transform has ID 0 on the wire but is held as 1.
    EXPECT_EQ(c.params[1].transform[4], 1u);
    EXPECT_EQ(c.params[1].protocol, IKE2_PB_ESP);
    ASSERT_EQ(c.peerSpiSize[1], 4);
    EXPECT_EQ(Bytes(c.peerSpi[1], c.peerSpi[1] + 4), spi2);
    EXPECT_EQ(c.ratingCalls, 3u);

    // A protocol-set rating of 0 ends the search with the first number that has a set.
    Policy best;
    // The default set rating is 0, so proposal 1 wins with a 7 although the AES-256 in proposal 2
    // would have rated 0. c is reused from the call above, and its counter must start again at
    // zero.
    best.rate = [](const IkeSaParams& p) { return p.transform[2] == kAes256 ? 0 : 7; };
    ASSERT_EQ(ike2ChooseSa(IkePayload(payload.data()), child(), best, c), 0u);
    EXPECT_EQ(c.proposalNumber, 1);
    EXPECT_EQ(c.ratingCalls, 1u);
    // A worse protocol set is not searched.
    Policy sets;
    int calls = 0;
    // The first proposal's set rates 2 and the later ones 6. As 6 is worse than 2, their
    // transforms are never passed to the rater.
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
    // Of six combinations four are rated. (A,X) is refused naming the cipher, so A is dropped;
    // (B,X) gives 3 and (C,X) gives 5; the step to Y restarts at the first cipher left, B, and
    // (B,Y) is refused naming the integrity, which leaves nothing to try.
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
    // Adds 1 for each rated candidate that has cipher A. A second one would mean that a refused
    // element came back.
    for (const IkeSaParams& p : policy.rated) withA += p.transform[2] == kAes128;
    EXPECT_EQ(withA, 1u);
    EXPECT_EQ(policy.rated.size(), 4u) << "(A,X) (B,X) (C,X) (B,Y)";
}

TEST_F(Choice, IdenticalTransformsAreRatedOnce) {
    // 200 equal ciphers with one integrity and one ESN value. The rating of 9 does not end the
    // search, so a single call is possible only if the copies are dropped first.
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
    // Makes sure the large payload passes the message check, so that the search below ends because
    // of the limit and not because of a malformed offer.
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
    // The refusal names no element. Nothing can be pruned, and every combination has to be rated
    // in turn until the limit stops it.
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
    // The 4 is acceptable but not the best, so the search continues to the limit. c then has
    // limited set and still keeps this choice.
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
    // The rater gets index -1 when the initiator checks an answer.
    EXPECT_EQ(ok.indexes, std::vector<int>{-1});

    Policy refuse;
    refuse.rate = [](const IkeSaParams&) { return (int32_t)IKE2_RATING_REFUSED; };
    ikt::LogCapture capture;
    Ike2SaParseInput in = child(false);
    // Turned on for the log line expected below. The initiator's refusal has its own return code,
    // apart from the responder's.
    in.logLevel = 1;
    EXPECT_EQ(ike2ChooseSa(IkePayload(answer.data()), in, refuse, c), IKE2_SA_NONE_INITIATOR);
    EXPECT_TRUE(capture.has("Returned parameters don't match sent parameters"));
}

TEST_F(Choice, RekeyingInitiatorAcceptsOnlyItsCurrentAlgorithms) {
    // A rekeyed IKE SA sends its new SPI in the proposal, and IKE SPIs are 8 bytes long; the child
    // proposals in this file use 4.
    const Bytes spi8(8, 0x5A);
    const Bytes answer = sa({proposal(1, 1, spi8, {tr(1, 12, keyLen(128)), tr(2, 5), tr(3, 12), tr(4, 14)})});
    Ike2SaParseInput in;
    in.dh = true;
    in.rekey = true;
    in.responder = false;
    // The algorithms in use, one word for each transform in the answer. For IKE, index 4 holds the
    // PRF, where a child SA has its ESN value.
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
    // A single differing element, here the group, is enough to refuse the answer.
    current.transform[5] = kEcp256;
    EXPECT_EQ(ike2ChooseSa(IkePayload(answer.data()), in, policy, c, &current), IKE2_SA_NONE_INITIATOR);
}

TEST_F(Choice, ResultsOfThePolicy) {
    const Bytes esp = sa({proposal(1, 3, kSpi4, {tr(1, 12, keyLen(128)), tr(3, 2), tr(5, 0)})});
    Ike2SaChoice c;
    {
        // The rule went away: LP/199, nothing chosen.
        Policy gone;
        // A negative rating stops the choice. The call still returns 0, so a caller has to look at
        // c.result as well before using c.
        gone.set = [](uint16_t) { return -1; };
        EXPECT_EQ(ike2ChooseSa(IkePayload(esp.data()), child(), gone, c), 0u);
        // The result packs two numbers, 82 in the upper 16 bits and 199 in the lower.
        EXPECT_EQ(c.result, 82u << 16 | 199);
        EXPECT_EQ(c.chosen, 0);
        Policy goneLater;
        // The same outcome when the rule disappears between the rating of the protocol set and
        // that of a transform.
        goneLater.rate = [](const IkeSaParams&) { return -1; };
        EXPECT_EQ(ike2ChooseSa(IkePayload(esp.data()), child(), goneLater, c), 0u);
        EXPECT_EQ(c.result, 82u << 16 | 199);
    }
    {
        // The protocol bit refuses a child at once.
        Policy noProtocols;
        // Naming the protocols refuses more than one candidate: neither the second cipher of
        // proposal 1 nor proposal 2 is rated after the first refusal.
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
        // Both proposals carry number 1, which makes them one AH and ESP bundle to be taken
        // together.
        const Bytes bundle = sa({proposal(1, 2, kSpi4, {tr(3, 2), tr(4, 14), tr(4, 19), tr(5, 0)}),
                                 proposal(1, 3, kSpi4, {tr(1, 12, keyLen(128)), tr(4, 14), tr(4, 19), tr(5, 0)})});
        Policy split;
        // AH accepts only group 19 and ESP only group 14. Each protocol finds a choice of its own,
        // and the conflict appears only when the two are compared.
        split.rate = [](const IkeSaParams& p) -> int32_t {
            if (p.protocol == IKE2_PB_AH) return p.transform[5] == kEcp256 ? 0 : IKE2_RATING_REFUSED | IKE2_RB_DH;
            return p.transform[5] == kModp2048 ? 0 : IKE2_RATING_REFUSED | IKE2_RB_DH;
        };
        EXPECT_EQ(ike2ChooseSa(IkePayload(bundle.data()), in, split, c), 0u);
        EXPECT_EQ(c.result, 82u << 16 | 402);
        // With all ratings 0 both protocols take their first group, 14, and agree. The result of
        // the previous call must also be gone from c.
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
        // Refuses proposal 1 as a whole, since AES-128 is its only cipher; the search then moves
        // on and proposal 2 wins.
        only192.rate = [](const IkeSaParams& p) -> int32_t {
            return p.transform[2] == kAes192 ? 2 : IKE2_RATING_REFUSED;
        };
        ikt::LogCapture capture;
        EXPECT_EQ(ike2ChooseSa(IkePayload(two.data()), in, only192, c), 0u);
        EXPECT_EQ(c.proposalNumber, 2);
        EXPECT_TRUE(capture.has("Proposal 1 (ESP) rejected by Local Policy")) << capture.lines().size();
    }
}

namespace {

// The search as the rules state it, scanning the wire positions afresh at
// every step: the candidates it rates, in order, up to the rating limit.
std::vector<IkeSaParams> modelSearch(Ike2SaSlot s, const std::function<int32_t(const IkeSaParams&)>& rate) {
    // The slot is passed by value, so the refusals marked below do not reach the caller, who uses
    // the same slot for the next policy.
    const unsigned n = (unsigned)s.type.size();
    // The index in IkeSaParams::transform for transform types 1 to 5. PRF (type 2) and ESN (type
    // 5) share index 4; the IKE slot here has only the former and the AH slot only the latter.
    const unsigned words[5] = {2, 4, 1, 5, 4};
    // The bit by which a rating names each type. ESN has none, so a policy can neither refuse nor
    // freeze it by name.
    const uint32_t elementBit[5] = {IKE2_RB_ENCR, IKE2_RB_PRF, IKE2_RB_INTEG, IKE2_RB_DH, 0};
    // A current position of 0xFF marks a type that the proposal does not have.
    auto present = [&](unsigned t) { return s.current[t] != 0xFF; };
    // Finds the first position at or after from that holds type t and is not refused. It returns n
    // if there is none. t counts from 0 and wire types from 1, hence t + 1.
    auto next = [&](unsigned t, unsigned from) {
        for (unsigned pos = from; pos < n; ++pos)
            if (s.type[pos] == t + 1 && !s.isRefused(pos)) return pos;
        return n;
    };
    // Refuses every later copy of a transform, equal in type and word, so that only the first
    // takes part in the search.
    for (unsigned a = 0; a < n; ++a)
        for (unsigned b = a + 1; b < n; ++b)
            if (s.type[a] != 0 && !s.isRefused(a) && s.type[b] == s.type[a] && !s.isRefused(b) &&
                s.word[b] == s.word[a])
                s.refuse(b);
    // Steps type t to its next usable position and sets all faster types back to their first
    // usable one, like the digits of a counter in which type 0 turns fastest. Returns false when t
    // or a faster type has nothing left.
    auto advance = [&](unsigned t) {
        const unsigned pos = next(t, s.current[t] + 1u);
        if (pos >= n) return false;
        s.current[t] = (uint8_t)pos;
        for (unsigned lower = 0; lower < t; ++lower) {
            if (!present(lower)) continue;
            const unsigned first = next(lower, 0);
            if (first >= n) return false;
            s.current[lower] = (uint8_t)first;
        }
        return true;
    };
    std::vector<IkeSaParams> rated;
    // One bit per type that an acceptable rating has named; such a type is no longer stepped by
    // itself.
    uint32_t frozen = 0;
    while (rated.size() < IKE2_SA_MAX_RATINGS) {
        IkeSaParams c = s.params;
        for (unsigned t = 0; t < 5; ++t)
            if (present(t)) c.transform[words[t]] = s.word[s.current[t]];
        rated.push_back(c);
        const uint32_t r = (uint32_t)rate(c);
        // The low 12 bits are the rating proper, and the element bits lie apart from them. A 0
        // cannot be improved on, so the search ends.
        if ((r & 0xFFF) == 0) break;
        for (unsigned t = 0; t < 5; ++t)
            if (r & elementBit[t]) {
                // The same bit means two things. In an acceptable rating it freezes the type; in a
                // refusal it strikes out the current transform. A named type that the proposal
                // lacks, such as the PRF in an AH offer, is passed over.
                if ((r & 0xFFF) < IKE2_RATING_REFUSED)
                    frozen |= 1u << t;
                else if (present(t))
                    s.refuse(s.current[t]);
            }
        bool moved = false, done = false;
        // A refused current element must be left first. The scan starts with the slowest type
        // because advancing it resets the faster ones to usable positions. done is set even if the
        // advance fails, so a type with nothing left ends the search.
        for (int t = 4; t >= 0 && !done; --t)
            if (present((unsigned)t) && s.isRefused(s.current[t])) {
                moved = advance((unsigned)t);
                done = true;
            }
        // With nothing refused, the fastest type that is not frozen and has another position is
        // stepped. A frozen type can still return to its first position when a slower type
        // advances.
        for (unsigned t = 0; t < 5 && !done; ++t)
            if (present(t) && !(frozen & (1u << t)) && next(t, s.current[t] + 1u) < n) {
                moved = advance(t);
                done = true;
            }
        if (!moved) break;
    }
    return rated;
}

}  // namespace

// Among many transforms, with copies spread over the proposal and policies
// that refuse, name elements or freeze them, the choice rates the very
// candidates, in the very order, that the rules give: for an IKE proposal,
// and for an AH one, which has no cipher (the fastest type of the search).
TEST_F(Choice, SearchOrderAmongManyTransformsFollowsTheRules) {
    std::vector<Bytes> ts, ah;
    const unsigned prfs[] = {1, 2, 5, 6, 7};
    const unsigned integs[] = {1, 2, 12, 13, 14};
    const unsigned groups[] = {14, 19, 2, 20, 15, 21, 16, 5};
    // Positions are kept in a byte with 0xFF meaning absent, and the proposal's transform count is
    // a byte too, so the total has to stay below 255.
    for (unsigned i = 0; i < 250; ++i) {
        switch (i % 5) {
            // 50 cipher transforms but only three different ones: at i = 0 ID 12 with 128 bits, at
            // i = 5 ID 13 with 256, at i = 10 ID 13 with 192. The other types repeat in the same
            // scattered way, so copies are rarely neighbours.
            case 0: ts.push_back(tr(1, i % 3 == 0 ? 12 : 13, keyLen(128 + 64 * (i % 3)))); break;
            case 1: ts.push_back(tr(2, prfs[(i / 5) % 4])); break;
            case 2: ts.push_back(tr(3, integs[(i / 7) % 5])); break;
            default: ts.push_back(tr(4, groups[(i / 3) % 8])); break;
        }
    }
    // Every fourth transform is a group, the rest are integrities. Adding i / 5 shifts the IDs so
    // that copies arise far apart: ID 2 comes at i = 1 and again at i = 5.
    for (unsigned i = 0; i < 40; ++i) ah.push_back(i % 4 == 3 ? tr(4, groups[i % 8]) : tr(3, integs[i % 5] + i / 5));
    // Two ESN values, so the slowest type of the search has to advance as well.
    ah.push_back(tr(5, 0));
    ah.push_back(tr(5, 1));
    Ike2SaParseInput ikeIn;
    ikeIn.dh = true;
    Ike2SaParseInput ahIn = child(true, true);
    const struct {
        Bytes payload;
        const Ike2SaParseInput& in;
        uint16_t protocol;
    } slots[] = {{sa({proposal(1, 1, {}, ts)}), ikeIn, IKE2_PB_IKE},
                 {sa({proposal(1, 2, kSpi4, ah)}), ahIn, IKE2_PB_AH}};

    const auto word = [](const IkeSaParams& p, unsigned i) { return p.transform[i]; };
    struct Case {
        const char* what;
        std::function<int32_t(const IkeSaParams&)> rate;
    };
    // Each function depends on the candidate alone and keeps no state. The model and the real
    // search call it separately and must get the same answers.
    const Case cases[] = {
        {"refuses all, naming nothing", [](const IkeSaParams&) { return (int32_t)IKE2_RATING_REFUSED; }},
        {"refuses naming ciphers and groups",
         [&](const IkeSaParams& p) {
             int32_t r = (int32_t)IKE2_RATING_REFUSED;
             // The remainders merely pick out some of the words, so that refusals fall irregularly
             // over the transforms.
             if (word(p, 2) % 3 != 0) r |= IKE2_RB_ENCR;
             if (word(p, 5) % 7 == 1) r |= IKE2_RB_DH;
             if (word(p, 1) % 5 == 2) r |= IKE2_RB_INTEG | IKE2_RB_PRF;
             return r;
         }},
        {"accepts worse then better, freezing the PRF",
         [&](const IkeSaParams& p) -> int32_t {
             // An acceptable 6 that names the PRF: from then on the PRF is not stepped by itself,
             // while the other types go on looking for a better rating.
             if (word(p, 5) == kModp2048) return 6 | (int32_t)IKE2_RB_PRF;
             if (word(p, 5) == kEcp256 && word(p, 2) == kAes256) return 0;
             return (int32_t)IKE2_RATING_REFUSED | (word(p, 1) == kSha1 ? (int32_t)IKE2_RB_INTEG : 0);
         }},
        {"accepts worse naming the cipher, which then stays",
         [&](const IkeSaParams& p) -> int32_t {
             if (word(p, 5) == kModp2048) return 7 | (int32_t)IKE2_RB_ENCR;
             return (int32_t)IKE2_RATING_REFUSED;
         }},
    };
    for (const auto& one : slots) {
        Ike2SaSlot slot;
        ASSERT_EQ(ike2ParseSa(IkePayload(one.payload.data()), one.in,
                              [&](Ike2SaGroup& g) {
                                  // IKE and AH are parsed into slot 0 and ESP into slot 1, so the
                                  // slot with a protocol set is the one to copy. Returning false
                                  // ends the parse after this first group.
                                  slot = g.slot[0].protocol != 0 ? g.slot[0] : g.slot[1];
                                  return false;
                              }),
                  0u);
        ASSERT_EQ(slot.protocol, one.protocol);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (one.protocol == IKE2_PB_AH ? ", AH" : ", IKE"));
            // The model starts from the slot as parsed, before any search has changed it.
            const std::vector<IkeSaParams> expected = modelSearch(slot, c.rate);
            Policy policy;
            policy.rate = c.rate;
            Ike2SaChoice choice;
            (void)ike2ChooseSa(IkePayload(one.payload.data()), one.in, policy, choice);  // the order is the point here
            // Must hold before the loop, which uses one index for both lists.
            ASSERT_EQ(policy.rated.size(), expected.size());
            // Words 1, 2, 4 and 5 are the ones the model fills from transforms. A mismatch stops
            // at the first wrong rating, where the two orders part.
            for (size_t i = 0; i < expected.size(); ++i)
                for (unsigned w : {1u, 2u, 4u, 5u})
                    ASSERT_EQ(policy.rated[i].transform[w], expected[i].transform[w])
                        << "rating " << i << " word " << w;
        }
    }
}
