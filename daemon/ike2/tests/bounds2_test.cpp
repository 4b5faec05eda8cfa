// The IKEv2 payload readers at the bounds of the bytes that hold them,
// without the structure check having run: counts one past what the bytes
// hold, lengths one short, zero and the maximum. Each payload ends its
// datagram, which is allocated to exactly its length, so a read one byte
// past it is caught by the address sanitizer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec_case.h"
#include "ike/ike_attributes.h"
#include "ike/ike_in_message.h"
#include "ike2/ike2_cfg_eap.h"
#include "ike2/ike2_delete.h"
#include "ike2/ike2_id_ke_auth.h"
#include "ike2/ike2_notify.h"
#include "ike2/ike2_notify_exchange.h"
#include "ike2/ike2_sa_payload.h"
#include "ike2/ike2_ts.h"
#include "ike_fakes.h"
#include "sa2_build.h"

using ikt::Bytes;

namespace {

constexpr uint32_t kInvalidLength = 127;

// A request whose only payload is p, in a datagram of exactly the header
// and p; the payload keeps the length p claims.
struct Datagram {
    explicit Datagram(const Bytes& p, uint8_t type = 0) : msg(with(p, type)) {}
    static Bytes with(const Bytes& p, uint8_t type) {
        Bytes b(28, 0);
        b[16] = type;
        b[17] = 0x20;
        b[18] = 34;
        b[19] = 0x08;
        b.insert(b.end(), p.begin(), p.end());
        ikePut32(&b[24], (uint32_t)b.size());
        b.shrink_to_fit();
        return b;
    }
    IkePayload pld() { return IkePayload(msg.bytes() + 28); }
    uint32_t reason() { return msg.errorReason(); }
    ikt::Message msg;
};

// p with its generic header's length field set to the bytes it holds.
Bytes sized(Bytes p) {
    ikePut16(&p[2], (uint16_t)p.size());
    return p;
}
Bytes withByte(Bytes b, size_t at, uint8_t v) {
    b[at] = v;
    return b;
}
Bytes with16(Bytes b, size_t at, uint16_t v) {
    ikePut16(&b[at], v);
    return b;
}
Bytes cut(Bytes b, size_t n) {
    b.resize(n);
    return b;
}

// ---- SA payload: proposals and transforms ----

struct AcceptAll : Ike2SaRater {
    int32_t rateProtoSet(uint16_t) override { return 0; }
    int32_t rateTransform(int, uint16_t, const IkeSaParams&) override { return 0; }
};

Ike2SaParseInput ikeInput() {
    Ike2SaParseInput in;
    in.protocols = IKE2_PB_IKE;
    in.dh = true;
    in.responder = true;
    return in;
}

// An IKE proposal of four transforms: at 4 the proposal (count at 11,
// length at 6, SPI size at 10), its transforms at 12 (12 bytes), 24, 32
// and 40 (8 bytes each; their lengths at 14, 26, 34 and 42).
const Bytes kSa = sa2::sa({sa2::ikeProposal()});

struct SaCase {
    const char* name;
    Bytes payload;
    uint32_t code;    // of ike2ParseSa and ike2ChooseSa's walk
    size_t groups;    // proposal numbers handed on
};

const SaCase kSaCases[] = {
    {"well formed", kSa, 0, 1},
    // The reported shape: a proposal claiming 200 transforms that holds 4.
    {"200 transforms claimed, 4 held", withByte(kSa, 11, 200), IKE2_SA_MALFORMED, 0},
    {"count one past the transforms", withByte(kSa, 11, 5), IKE2_SA_MALFORMED, 0},
    {"count at its maximum", withByte(kSa, 11, 255), IKE2_SA_MALFORMED, 0},
    {"count one short", withByte(kSa, 11, 3), 0, 0},  // no DH group left: the proposal is refused
    {"count zero", withByte(kSa, 11, 0), 0, 0},
    {"last transform one past the proposal", with16(kSa, 42, 9), IKE2_SA_MALFORMED, 0},
    {"transform length zero", with16(kSa, 14, 0), IKE2_SA_MALFORMED, 0},
    {"transform length below its header", with16(kSa, 14, 7), IKE2_SA_MALFORMED, 0},
    {"transform length at its maximum", with16(kSa, 14, 0xFFFF), IKE2_SA_MALFORMED, 0},
    {"proposal one past the payload", with16(kSa, 6, 45), IKE2_SA_MALFORMED, 0},
    {"proposal length zero", with16(kSa, 6, 0), IKE2_SA_MALFORMED, 0},
    {"proposal length at its maximum", with16(kSa, 6, 0xFFFF), IKE2_SA_MALFORMED, 0},
    {"SPI past the proposal", withByte(kSa, 10, 37), IKE2_SA_MALFORMED, 0},
    {"no whole proposal header", sized(cut(kSa, 11)), 0, 0},
    // A refused layout hands on nothing, not even the numbers before it.
    {"second number's count past its bytes",
     withByte(sa2::sa({sa2::ikeProposal(1), sa2::ikeProposal(2)}), 4 + 44 + 7, 6), IKE2_SA_MALFORMED, 0},
};

TEST(Bounds2Sa, ProposalAndTransformWalksWithoutTheStructureCheck) {
    for (const SaCase& c : kSaCases) {
        SCOPED_TRACE(c.name);
        Datagram d(c.payload);
        size_t groups = 0;
        EXPECT_EQ(ike2ParseSa(d.pld(), ikeInput(), [&](Ike2SaGroup&) {
                      ++groups;
                      return true;
                  }),
                  c.code);
        EXPECT_EQ(groups, c.groups);

        AcceptAll rater;
        Ike2SaChoice choice;
        const uint32_t chosen = ike2ChooseSa(d.pld(), ikeInput(), rater, choice);
        EXPECT_EQ(chosen, c.code != 0 ? c.code : c.groups != 0 ? 0u : (uint32_t)IKE2_SA_NONE_RESPONDER);
        EXPECT_EQ(choice.chosen, c.groups != 0 ? IKE2_PB_IKE : 0);

        // The walk never refuses what the structure check takes.
        if (c.code == IKE2_SA_MALFORMED) {
            EXPECT_FALSE(checkPldSA2(&d.msg, d.pld()));
        }
        IkeLogBuffer out(3);
        printPldSA2(d.pld(), out, 0, nullptr);
        EXPECT_EQ(out.text().front(), '{');
    }
}

TEST(Bounds2Sa, OneProposalParsedAloneKeepsItsTransforms) {
    const Bytes whole(kSa.begin() + 4, kSa.end());
    for (uint8_t count : {4, 5, 200}) {
        SCOPED_TRACE((int)count);
        Bytes p = withByte(whole, 7, count);
        p.shrink_to_fit();
        Ike2SaSlot slot;
        IkeLogBuffer log(0);
        const bool ok = ike2ParseProposal(Ike2Proposal(p.data()), ikeInput(), 0, nullptr, slot, log);
        EXPECT_EQ(ok, count == 4);
        std::vector<const uint8_t*> at;
        EXPECT_EQ(ike2ProposalTransforms(Ike2Proposal(p.data()), at), count == 4);
        if (count != 4) {
            EXPECT_TRUE(slot.at.empty());
            EXPECT_TRUE(at.empty());
            continue;
        }
        ASSERT_EQ(slot.at.size(), 4u);
        EXPECT_EQ(slot.transform(3).type(), IKE2_TT_DH);
        EXPECT_EQ(slot.transform(3).id(), 14);
        EXPECT_EQ(slot.transform(slot.current[IKE2_TT_PRF - 1]).id(), 5);
    }
}

}  // namespace
