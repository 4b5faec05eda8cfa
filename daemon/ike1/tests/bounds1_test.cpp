// The IKEv1 readers bound themselves by the bytes that hold what they read,
// whatever checks ran before: the SA payload's proposal and transform walks
// (the choice, the dump and Aggressive Mode's first look). Each case's bytes sit in a buffer of exactly their
// length, so a read one past the end is caught by AddressSanitizer; a
// reader that runs out of bytes refuses the payload as the structure check
// does (127, PAYLOAD-MALFORMED).
#include <gtest/gtest.h>
#include <string.h>

#include <memory>

#include "ike/ike1_aggressive_mode.h"
#include "ike/ike1_attr.h"
#include "ike/ike1_fragment.h"
#include "ike/ike1_informational.h"
#include "ike/ike1_ke_hash.h"
#include "ike/ike1_main_mode.h"
#include "ike/ike1_natt.h"
#include "ike/ike1_notify.h"
#include "ike/ike1_policy.h"
#include "ike/ike1_sa.h"
#include "ike/ike1_sa_payload.h"
#include "ike/ike_payloads.h"
#include "ike/ike_version.h"
#include "ike1_fakes.h"
#include "sa1_build.h"
#include "sa_fixture.h"

using namespace ikt;
using namespace sa1;

namespace {

constexpr uint64_t kCkyI = 0x1122334455667788ull;
constexpr uint32_t kMalformed = 127;
constexpr uint16_t kPayloadMalformed = 16;

// A copy whose allocation ends where its bytes do.
Bytes exact(const Bytes& b) { return Bytes(b.begin(), b.end()); }

// A datagram of the SA's cookies: the header (length: the bytes given)
// and then the payload bytes as they are, first payload of that type.
Bytes datagram(const IkeSa* sa, uint8_t exchange, uint8_t type, const Bytes& payloads) {
    Builder b(0x10, exchange, 0, exchange == 2 || exchange == 4 ? 0 : 0x01020304);
    b.b[16] = type;
    b.b.insert(b.b.end(), payloads.begin(), payloads.end());
    Bytes d = b.done();
    memcpy(&d[0], &kCkyI, 8);
    memcpy(&d[8], &sa->mySpi, 8);
    return exact(d);
}

// An exchange of the SA of a wire type, not bound to a slot.
struct X1 : Ike1Exchange {
    X1(IkeSa* sa, uint8_t type) : Ike1Exchange(sa, 0, nullptr), type(type) {}
    ~X1() override { completed(); }
    uint8_t exchange() const override { return type; }
    IkeExchangeType exchangeType() const override { return type == 5 ? IKE_XCHG_INFO1 : IKE_XCHG_QUICK; }
    uint8_t type;
};

struct Bounds1 : SaCore {
    void SetUp() override {
        SaCore::SetUp();
        ike1Host().reset();
        ikeLogger->level = 3;
        sa = static_cast<Ike1Sa*>(createSA1(IKE_GOAL_IPSEC, IKE_XCHG_MAIN, 7, IkeIpPort(0x0A000001, 500),
                                            IkeIpPort(0x0A000002, 500)));
        ASSERT_EQ(ikeSaList.addSa(sa, nullptr, nullptr), sa);
        setState(sa, 0xFA);
        sa->logger.level = 2;
    }
    void TearDown() override {
        ikeSaList.releaseSa(sa);
        SaCore::TearDown();
    }
    // A message that carries nothing of its own: the error recorder of a
    // reader given a payload in a buffer apart.
    std::unique_ptr<Message> recorder(uint8_t exchange) {
        std::unique_ptr<Message> m(new Message(datagram(sa, exchange, 0, {})));
        m->checkHeader();
        return m;
    }
    Ike1Sa* sa = nullptr;
};

const Bytes kSpi = {0xE5, 0, 0, 1};
Bytes espTransform(bool last = true) { return mkTransform(1, 12, cat({tv(4, 1), tv(5, 2), tv(6, 128)}), last); }

// An SA payload cut after `keep` bytes, its own and its proposal's length
// fields telling the bytes kept (the transforms inside tell theirs).
Bytes cutSa(const Bytes& proposalBytes, size_t keep) {
    Bytes sa = mkSa(proposalBytes);
    sa.resize(keep);
    ikePut16(&sa[2], (uint16_t)keep);
    ikePut16(&sa[12 + 2], (uint16_t)(keep - 12));
    return sa;
}

// A policy that takes every set and rates every transform alike, so that
// the choice walks all of them.
struct TakeAll : Ike1Policy {
    int rateIPsecProtoSet(const IPSEC_RULE_ID&, uint32_t, const TLogIdent&) override { return 1; }
    int rateIPsecSaTransform(const IPSEC_RULE_ID&, uint32_t, uint32_t, IkeSaParams&, bool, uint32_t,
                             const TLogIdent&) override {
        return 1;
    }
};

struct SaCase {
    const char* name;
    Bytes sa;
    bool refused;  // 127 with PAYLOAD-MALFORMED
    uint16_t chosen;
};

std::vector<SaCase> saCases() {
    const Bytes one = espTransform();
    const size_t full = 12 + 8 + 4 + one.size();
    return {
        {"one transform, as counted", mkSa(mkProposal(1, 3, kSpi, 1, one)), false, IKE1_PB_ESP},
        {"two transforms, as counted", mkSa(mkProposal(1, 3, kSpi, 2, cat({espTransform(false), espTransform()}))),
         false, IKE1_PB_ESP},
        {"no transform counted", mkSa(mkProposal(1, 3, kSpi, 0, {})), false, 0},
        {"a count one past the transforms held", mkSa(mkProposal(1, 3, kSpi, 2, one)), true, 0},
        {"the largest count, one transform held", mkSa(mkProposal(1, 3, kSpi, 255, one)), true, 0},
        {"a transform one byte longer than the bytes held", cutSa(mkProposal(1, 3, kSpi, 1, one), full - 1), true, 0},
        {"a second transform of which only a head is held",
         cutSa(mkProposal(1, 3, kSpi, 2, cat({espTransform(false), espTransform()})), full + 4), true, 0},
        {"a proposal one byte longer than the payload",
         mkSa(mkProposal(1, 3, kSpi, 1, one, true, 8 + 4 + (int)one.size() + 1)), true, 0},
        {"a proposal of length 0 with another one promised", mkSa(mkProposal(1, 3, kSpi, 1, one, false, 0)), true, 0},
        {"an SPI that does not fit its proposal", mkSa(mkProposal(1, 3, Bytes(16, 1), 1, {}, true, 8 + 4)), true, 0},
        {"DOI and situation alone", mkSa({}), true, 0},
    };
}

}  // namespace

// The choice and the dump walk the proposals and their transforms by the
// bytes the payload holds: a count or a length that promises more refuses
// the payload, the dump stops.
TEST_F(Bounds1, SaPayloadWalksStopAtThePayloadsEnd) {
    TakeAll policy;
    ike1SetPolicy(&policy);
    for (const SaCase& c : saCases()) {
        SCOPED_TRACE(c.name);
        const Bytes bytes = exact(c.sa);
        const IkePayload pld(bytes.data());
        auto msgp = recorder(32);
        Message& msg = *msgp;
        X1 x(sa, 32);
        Ike1SaInfo info;
        info.protocols = IKE1_PB_AH | IKE1_PB_ESP | IKE1_PB_IPCOMP;
        EXPECT_TRUE(processPldSA1(&x, &msg, pld, info, nullptr, nullptr));
        if (c.refused) {
            EXPECT_EQ(kMalformed, msg.errorReason());
            EXPECT_EQ(kPayloadMalformed, msg.errorNotify());
        } else {
            EXPECT_EQ(c.chosen != 0 ? 0u : 99u, msg.errorReason()) << msg.error();
        }
        EXPECT_EQ(c.chosen, info.chosen);
        IkeLogBuffer dump(3);
        printPldSA1(pld, dump, 0, sa);
        EXPECT_EQ('{', dump.text().front());
    }
    ike1SetPolicy(nullptr);
}

// Aggressive Mode's responder looks at the first transform before the
// payload rows run: it finds the SA payload and the transform within the
// message's bytes.
TEST_F(Bounds1, AggressiveModeFirstTransformWithinTheMessage) {
    const Bytes ike = mkTransform(1, 1, ikeAttrs());
    const size_t full = 12 + 8 + ike.size();
    const struct Case {
        const char* name;
        Bytes sa;
        uint32_t reason;
        uint8_t cls;  // the class read from the first transform
    } cases[] = {
        {"a preshared-key transform", mkSa(mkProposal(1, 1, {}, 1, ike)), 0, 2},
        {"no transform counted", mkSa(mkProposal(1, 1, {}, 0, {})), 99, 0},
        {"a transform one byte longer than the datagram", cutSa(mkProposal(1, 1, {}, 1, ike), full - 1), kMalformed, 0},
        {"a transform whose head is cut", cutSa(mkProposal(1, 1, {}, 1, ike), 12 + 8 + 7), kMalformed, 0},
        {"an SA payload without a proposal", mkSa({}), kMalformed, 0},
    };
    IkeStepFn resp1 = Ike1ExchangeAM::xchgScript[0].step[1];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Message msg(datagram(sa, 4, IKE1_PLD_SA, c.sa));
        msg.checkHeader();
        Ike1ExchangeAM x(nullptr, sa);
        resp1(&x, &msg, 0);
        EXPECT_EQ(c.reason, msg.errorReason());
        EXPECT_EQ(c.cls, msg.condBytes[1]);
    }
}
