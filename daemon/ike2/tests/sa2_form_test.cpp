// Forming the IKEv2 SA payload: the initiator's offer from policy
// parameter sets (numbers, kinds, Key Length, defaults, skips and
// failures), the responder's answer, tshark's decoding of what is formed,
// and a round trip through the parser and the choice.
#include <gtest/gtest.h>

#include "ike/ike_in_message.h"
#include "codec_case.h"
#include "ike2/ike2_sa_payload.h"
#include "ike_fakes.h"
#include "kt/support.h"
#include "sa2_build.h"
#include "v2_support.h"

using namespace sa2;

namespace {

// In the AES and Camellia ids the low byte is the key length in bytes: 0x10 goes out as 128 bits
// and 0x20 as 256. kAesNoKey leaves it 0, which the former refuses, since AES-CBC can't be offered
// without a Key Length.
constexpr uint32_t kAes128 = 0x2002f10, kAes256 = 0x2002f20, kGcm16_256 = 0x6a002f20, kCam128 = 0x2004f10,
                   kCam256 = 0x2004f20, kAesNoKey = 0x2002f00, kGost = 0x2004020;
constexpr uint32_t kSha1 = 0x46001400, kSha256 = 0x66005000, kPrfSha256 = 0x6005000;
// Policy names groups by engine id; on the wire these two become 14 and 19.
constexpr uint32_t kModp2048 = 0x1006300, kEcp256 = 0x1007400;
// The kinds double as indexes into params.transform, so transform[1] is integrity and transform[2]
// the cipher. Kind 4 is shared: an IKE set keeps its PRF there, an AH or ESP set its ESN choice.
enum : uint32_t { kMode = 0, kInteg = 1, kCipher = 2, kPrfEsn = 4, kDh = 5 };

struct Set {
    uint32_t protocol;
    std::vector<std::pair<uint32_t, uint32_t>> params;  // (kind, value)
};
// A policy proposal of parameter sets in order.
void fill(IkeSaSingleProposal& p, const std::vector<Set>& sets) {
    for (const Set& s : sets) {
        for (const auto& kv : s.params) p.addParam(s.protocol, kv.first, kv.second, false);
        // Closing a set keeps it apart from the next one of the same protocol, so two AH sets stay
        // two alternatives instead of one set with both integrity transforms.
        p.endParamSet(s.protocol);
    }
}

// Runs the receiving side's structure check on a formed payload. The 28 zero bytes stand for an
// IKE header in which just the version (byte 17) and the flags (byte 19) matter: 0x20 marks a
// response, 0x08 a request from the initiator. The flag counts because a response may start at a
// proposal number that a request may not.
bool checks(const Bytes& payload, bool response = false) {
    Bytes h(28, 0);
    h[17] = 0x20;
    h[19] = response ? 0x20 : 0x08;
    ikt::Message m(h);
    return checkPldSA2(&m, IkePayload(payload.data()));
}

// Walks the formed proposals: (number, protocol, transform type:id list).
std::vector<std::string> outline(const Bytes& b) {
    std::vector<std::string> rows;
    // Offset 4 steps over the generic payload header, and the bound keeps a whole 8-byte proposal
    // header inside the buffer before it is read.
    for (size_t at = 4; at + 8 <= b.size();) {
        const Ike2Proposal p(b.data() + at);
        std::string row = std::to_string(p.number()) + "/" + std::to_string(p.protocol()) + ":";
        const uint8_t* t = p.firstTransform();
        for (unsigned i = 0; i < p.transforms(); ++i) {
            const Ike2Transform tr(t);
            row += " " + std::to_string(tr.type()) + "." + std::to_string(tr.id());
            // Four bytes of attributes are one attribute in the short form, two bytes of type and
            // two of value, so the value sits at offset 2. 80 0E 00 80 therefore adds "k128" to
            // the row.
            if (tr.attributesLength() == 4) row += "k" + std::to_string(ikeGet16(tr.attributes() + 2));
            t += tr.length();
        }
        rows.push_back(row);
        // A zero "last" byte ends the list; anything else means another proposal follows directly
        // after this one's length.
        if (p.last() == 0) break;
        at += p.length();
    }
    return rows;
}

struct Form : CodecCase {};

}  // namespace

TEST_F(Form, IkeOfferSplitsCipherKindsAndCollectsGroups) {
    IkeSaSingleProposal p;
    // One policy set mixes a plain cipher with a combined one. They can't share a proposal,
    // because AES-CBC needs the integrity transform and AES-GCM must go without it, so the former
    // makes number 1 with 3.12 and number 2 without any type 3.
    fill(p, {{IKE2_PB_IKE,
              {{kCipher, kAes128},
               {kCipher, kGcm16_256},
               {kPrfEsn, kPrfSha256},
               {kInteg, kSha256},
               {kDh, kModp2048},
               {kDh, kEcp256}}}});
    std::vector<uint16_t> candidates;
    Ike2SaFormInput in;
    in.dh = true;
    in.candidates = &candidates;
    Bytes out;
    uint32_t value = 0;
    ASSERT_EQ(ike2FormSaOffer({&p}, in, out, &value), 0u);
    EXPECT_EQ(outline(out),
              (std::vector<std::string>{"1/1: 1.12k128 2.5 3.12 4.14 4.19", "2/1: 1.20k256 2.5 4.14 4.19"}));
    // Both proposals carry both groups, yet each group is collected once, by its wire number.
    EXPECT_EQ(candidates, (std::vector<uint16_t>{14, 19}));
    EXPECT_TRUE(checks(out));
}

TEST_F(Form, ChildBundleNumbersPairsWithAhFastest) {
    IkeSaSingleProposal p;
    // Two AH sets and one ESP set give 2 x 1 = 2 pairs, and each pair takes one proposal number
    // shared by its AH and its ESP proposal.
    fill(p, {{IKE2_PB_AH, {{kMode, 1}, {kInteg, kSha1}}},
             {IKE2_PB_AH, {{kMode, 1}, {kInteg, kSha256}, {kPrfEsn, 2}}},
             {IKE2_PB_ESP, {{kMode, 1}, {kCipher, kCam128}, {kCipher, kCam256}, {kInteg, kSha1}, {kDh, kEcp256}}}});
    const uint8_t ahSpi[4] = {1, 2, 3, 4}, espSpi[4] = {5, 6, 7, 8};
    Ike2SaFormInput in;
    // SPI slot 0 belongs to AH and slot 1 to ESP, the same indexing that the parsed groups and the
    // choice use.
    in.spi[0] = ahSpi;
    in.spi[1] = espSpi;
    Bytes out;
    uint32_t value = 0;
    ASSERT_EQ(ike2FormSaOffer({&p}, in, out, &value), 0u);
    // No KE payload: no group; ESN off unless the set asks for it; Camellia 128 without Key Length.
    EXPECT_EQ(outline(out), (std::vector<std::string>{"1/2: 3.2 5.0", "1/3: 1.23 1.23k256 3.2 5.0", "2/2: 3.12 5.1",
                                                      "2/3: 1.23 1.23k256 3.2 5.0"}));
    ASSERT_TRUE(checks(out));
    // 4 bytes of payload header and 8 of proposal header put the first proposal's SPI at offset
    // 12; that proposal is the AH one.
    EXPECT_EQ(Bytes(out.begin() + 12, out.begin() + 16), Bytes(ahSpi, ahSpi + 4));

    // With the private extension the bundle parses back into one AH+ESP group per number.
    Ike2SaParseInput pin;
    pin.protocols = IKE2_PB_AH | IKE2_PB_ESP;
    // Two proposals under one number are accepted by the parser just with this flag; without it
    // the walk returns IKE2_SA_SAME_NUMBER and hands out no group.
    pin.flags = IKE2_VB_OWN;
    unsigned bundles = 0;
    EXPECT_EQ(ike2ParseSa(IkePayload(out.data()), pin,
                          [&](Ike2SaGroup& g) {
                              bundles += g.protocols == (IKE2_PB_AH | IKE2_PB_ESP);
                              return true;
                          }),
              0u);
    EXPECT_EQ(bundles, 2u);
}

TEST_F(Form, SkipsAndFailures) {
    struct Case {
        const char* name;
        std::vector<Set> sets;
        uint32_t vids;
        // On success both are 0. On failure result holds the code and value its detail, such as
        // 12, the AES-CBC transform id, when the key length is absent.
        uint32_t result, value;
        const char* outline0;  // the first proposal when formed
    } cases[] = {
        {"GOST skipped without the private extension",
         {{IKE2_PB_IKE,
           {{kCipher, kGost}, {kCipher, kAes256}, {kPrfEsn, kPrfSha256}, {kInteg, kSha256}, {kDh, kModp2048}}}},
         0,
         0,
         0,
         "1/1: 1.12k256 2.5 3.12 4.14"},
        {"GOST with it",
         {{IKE2_PB_IKE, {{kCipher, kGost}, {kPrfEsn, kPrfSha256}, {kInteg, kSha256}, {kDh, kModp2048}}}},
         IKE2_VB_OWN,
         0,
         0,
         "1/1: 1.65535 2.5 3.12 4.14"},
        {"only GOST without it",
         {{IKE2_PB_IKE, {{kCipher, kGost}, {kPrfEsn, kPrfSha256}, {kInteg, kSha256}, {kDh, kModp2048}}}},
         0,
         82u << 16 | 6,
         IKE2_TB_ENCR,
         ""},
        {"integrity NONE in IKE",
         {{IKE2_PB_IKE, {{kCipher, kAes128}, {kPrfEsn, kPrfSha256}, {kInteg, 1}, {kDh, kModp2048}}}},
         0,
         82u << 16 | 7,
         1,
         ""},
        {"AES without a key length",
         {{IKE2_PB_ESP, {{kCipher, kAesNoKey}, {kInteg, kSha1}}}},
         0,
         82u << 16 | 110,
         12,
         ""},
        {"ESP integrity NONE", {{IKE2_PB_ESP, {{kCipher, kAes128}, {kInteg, 1}}}}, 0, 0, 0, "1/3: 1.12k128 3.0 5.0"},
        {"no proposal", {}, 0, 82u << 16 | 314, 0, ""},
    };
    for (const Case& c : cases) {
        IkeSaSingleProposal p;
        fill(p, c.sets);
        Ike2SaFormInput in;
        in.dh = true;
        in.vids = c.vids;
        in.logLevel = 2;
        ikt::LogCapture capture;
        Bytes out;
        uint32_t value = 0;
        EXPECT_EQ(ike2FormSaOffer({&p}, in, out, &value), c.result) << c.name;
        EXPECT_EQ(value, c.value) << c.name;
        if (c.result == 0) {
            // Must stop the test here, as indexing row 0 of an empty outline would be undefined.
            ASSERT_FALSE(outline(out).empty()) << c.name;
            EXPECT_EQ(outline(out)[0], c.outline0) << c.name;
            EXPECT_TRUE(checks(out)) << c.name;
        }
        // Picks the two rows that lead with GOST but lack the extension: the text is due whether
        // another cipher rescues the proposal or not. The size test comes first because the "no
        // proposal" row has no sets[0].
        if (c.sets.size() == 1 && c.vids == 0 && c.sets[0].params[0].second == kGost) {
            EXPECT_TRUE(capture.has("Algorithm GOST28147.89-CBC cannot be used in current context")) << c.name;
        }
    }
}

TEST_F(Form, FetchedProposalsInOrder) {
    IkeSaSingleProposal a, same, ike, esp2;
    fill(a, {{IKE2_PB_ESP, {{kCipher, kAes128}, {kInteg, kSha1}}}});
    fill(same, {{IKE2_PB_ESP, {{kCipher, kAes128}, {kInteg, kSha1}}}});
    fill(esp2, {{IKE2_PB_ESP, {{kCipher, kAes256}, {kInteg, kSha256}}}});
    fill(ike, {{IKE2_PB_IKE, {{kCipher, kAes128}, {kPrfEsn, kPrfSha256}, {kInteg, kSha256}, {kDh, kModp2048}}}});
    Ike2SaFormInput in;
    Bytes out;
    uint32_t value = 0;
    ASSERT_EQ(ike2FormSaOffer({&a, &same, &esp2}, in, out, &value), 0u);
    EXPECT_EQ(outline(out), (std::vector<std::string>{"1/3: 1.12k128 3.2 5.0", "2/3: 1.12k256 3.12 5.0"}))
        << "an equal proposal fetched again is formed once";
    // ESP and IKE proposals can't go into one offer, so the call fails although each would form
    // alone.
    EXPECT_EQ(ike2FormSaOffer({&a, &ike}, in, out, &value), 82u << 16 | 401);
    EXPECT_EQ(value, 0x102u);
}

TEST_F(Form, AnswerAndRoundTrip) {
    IkeSaSingleProposal p;
    fill(p, {{IKE2_PB_ESP,
              {{kCipher, kAes128}, {kCipher, kAes256}, {kInteg, kSha1}, {kInteg, kSha256}, {kDh, kModp2048}}}});
    const uint8_t mine[4] = {0xC0, 0, 0, 1}, theirs[4] = {0xD0, 0, 0, 2};
    Ike2SaFormInput offerIn;
    offerIn.dh = true;
    offerIn.spi[1] = mine;
    Bytes offer;
    uint32_t value = 0;
    ASSERT_EQ(ike2FormSaOffer({&p}, offerIn, offer, &value), 0u);

    // The responder prefers AES-256 with SHA2-256.
    struct Prefer : Ike2SaRater {
        int32_t rateProtoSet(uint16_t) override { return 0; }
        int32_t rateTransform(int, uint16_t, const IkeSaParams& c) override {
            // The lowest rate wins. The cipher weighs 2 and integrity 1, so AES-256 with SHA2-256
            // rates 0, AES-256 with SHA1 1, AES-128 with SHA2-256 2 and AES-128 with SHA1 3. The
            // offer lists the winner's transforms last, so taking the first of each type would
            // fail the test.
            return (c.transform[2] == kAes256 ? 0 : 2) + (c.transform[1] == kSha256 ? 0 : 1);
        }
    } prefer;
    Ike2SaParseInput rin;
    rin.protocols = IKE2_PB_AH | IKE2_PB_ESP;
    rin.dh = true;
    Ike2SaChoice choice;
    ASSERT_EQ(ike2ChooseSa(IkePayload(offer.data()), rin, prefer, choice), 0u);
    EXPECT_EQ(Bytes(choice.peerSpi[1], choice.peerSpi[1] + 4), Bytes(mine, mine + 4));
    Ike2SaFormInput answerIn;
    answerIn.dh = true;
    answerIn.spi[1] = theirs;
    Bytes answer;
    ASSERT_EQ(ike2FormSaAnswer(choice, answerIn, answer, &value), 0u);
    // The answer keeps the offer's number and narrows each type to one transform. 5.0 is there
    // because the offer itself stated ESN off by default.
    EXPECT_EQ(outline(answer), std::vector<std::string>{"1/3: 1.12k256 3.12 4.14 5.0"});
    ASSERT_TRUE(checks(answer, true));

    // The initiator accepts it with the same parameters.
    struct Any : Ike2SaRater {
        int32_t rateProtoSet(uint16_t) override { return 0; }
        int32_t rateTransform(int, uint16_t, const IkeSaParams&) override { return 0; }
    } any;
    Ike2SaParseInput iin = rin;
    // Makes the choice read the payload as a response, where proposals under two different numbers
    // would be refused.
    iin.responder = false;
    Ike2SaChoice back;
    ASSERT_EQ(ike2ChooseSa(IkePayload(answer.data()), iin, any, back), 0u);
    EXPECT_EQ(back.params[1].transform[2], kAes256);
    EXPECT_EQ(back.params[1].transform[1], kSha256);
    EXPECT_EQ(back.dhGroup, kModp2048);
    EXPECT_EQ(Bytes(back.peerSpi[1], back.peerSpi[1] + 4), Bytes(theirs, theirs + 4));
}

TEST_F(Form, TsharkDecodesTheOffer) {
    KT_REQUIRE_PROGRAM("tshark");
    IkeSaSingleProposal p;
    fill(p,
         {{IKE2_PB_IKE,
           {{kCipher, kAes128}, {kCipher, kGcm16_256}, {kPrfEsn, kPrfSha256}, {kInteg, kSha256}, {kDh, kModp2048}}}});
    Ike2SaFormInput in;
    in.dh = true;
    Bytes sa;
    uint32_t value = 0;
    ASSERT_EQ(ike2FormSaOffer({&p}, in, sa, &value), 0u);
    // The builder writes its own payload header, so the formed one is cut off first. Payload type
    // 33 is SA and exchange 34 is IKE_SA_INIT.
    const Bytes gram = ikt::Builder(0x20, 34, 0x08, 0).payload(33, Bytes(sa.begin() + 4, sa.end())).done();
    const std::string dir = kt::makeTempDir();
    const auto rows =
        ikt::tsharkFields(dir, {gram},
                          {"isakmp.prop.number", "isakmp.tf.id.encr", "isakmp.ike2.attr.key_length",
                           "isakmp.tf.id.integ", "isakmp.tf.id.dh", "_ws.malformed", "_ws.expert.severity"});
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_EQ(rows[0].size(), 7u);
    // tshark joins repeated fields with commas. Integrity shows one value against two for the
    // groups, since the AES-GCM proposal has no integrity transform.
    EXPECT_EQ(rows[0][0], "1,2");
    EXPECT_EQ(rows[0][1], "12,20");
    EXPECT_EQ(rows[0][2], "128,256");
    EXPECT_EQ(rows[0][3], "12");
    EXPECT_EQ(rows[0][4], "14,14");
    EXPECT_EQ(rows[0][5], "");
    EXPECT_EQ(rows[0][6].find("8388608"), std::string::npos) << "no error-level item: " << rows[0][6];
}
