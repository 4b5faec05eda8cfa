// The IKEv1 readers bound themselves by the bytes that hold what they read,
// whatever checks ran before: the SA payload's proposal and transform walks
// (the choice, the dump and Aggressive Mode's first look), Notify, Delete,
// NAT-OA, the attribute payload, fragments and the lone-notify test of the
// phase-1 exchanges. Each case's bytes sit in a buffer of exactly their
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

// A payload's bytes: generic header (next 0) and body.
Bytes payload(const Bytes& body, int lengthDelta = 0) {
    Bytes b = {0, 0, 0, 0};
    ikePut16(&b[2], (uint16_t)((int)body.size() + 4 + lengthDelta));
    b.insert(b.end(), body.begin(), body.end());
    return b;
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
        sa = static_cast<Ike1Sa*>(
            createSA1(IKE_GOAL_IPSEC, IKE_XCHG_MAIN, 7, IkeIpPort(0x0A000001, 500), IkeIpPort(0x0A000002, 500)));
        ASSERT_EQ(ikeSaList.addSa(sa, nullptr, nullptr), sa);
        setState(sa, IKE_STATE_WITH_IPSEC);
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
        (void)m->checkHeader();  // the case reads the recorded outcome itself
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
        (void)msg.checkHeader();  // the case reads the recorded outcome itself
        Ike1ExchangeAM x(nullptr, sa);
        resp1(&x, &msg, 0);
        EXPECT_EQ(c.reason, msg.errorReason());
        EXPECT_EQ(c.cls, msg.condBytes[1]);
    }
}

// A Notify's head and SPI are read only when the payload holds them.
TEST_F(Bounds1, NotifyHeadAndSpiWithinThePayload) {
    auto body = [](uint8_t protocol, uint8_t spiSize, uint16_t type, const Bytes& rest) {
        Bytes b(8);
        ikePut32(&b[0], 1);
        b[4] = protocol;
        b[5] = spiSize;
        ikePut16(&b[6], type);
        b.insert(b.end(), rest.begin(), rest.end());
        return b;
    };
    const struct Case {
        const char* name;
        Bytes pld;
        bool refused;
    } cases[] = {
        {"INVALID-SPI of ESP with its SPI", payload(body(3, 4, 11, {1, 2, 3, 4})), false},
        {"a head one byte short", payload(Bytes{0, 0, 0, 1, 3, 0, 0}), true},
        {"an SPI one byte longer than the bytes held", payload(body(3, 4, 11, {1, 2, 3})), true},
        {"the largest SPI and none of it held", payload(body(1, 16, 14, {})), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes bytes = exact(c.pld);
        auto msgp = recorder(5);
        Message& msg = *msgp;
        msg.setState(IKE1_MSG_AUTHENTICATED);
        X1 x(sa, 5);
        EXPECT_TRUE(procNTF1(&x, &msg, IkePayload(bytes.data()), 0));
        EXPECT_EQ(c.refused ? kMalformed : 0u, msg.errorReason());
    }
    // Quick Mode's RESPONDER-LIFETIME: its attributes behind an SPI the
    // payload does not hold.
    const Bytes lifetime = exact(payload(body(3, 16, IKE1_NTF_RESPONDER_LIFETIME, {})));
    auto msgp = recorder(32);
    Message& msg = *msgp;
    X1 qm(sa, 32);
    IkeIPsecSa ipsec;
    procNtf1_QM_RESP_LIFETIME(&qm, &msg, IkePayload(lifetime.data()), ipsec);
    EXPECT_EQ(kMalformed, msg.errorReason());
    EXPECT_EQ(kPayloadMalformed, msg.errorNotify());
}

// A Delete's SPIs are read by its count only when the payload holds them.
TEST_F(Bounds1, DeleteSpisByTheCountTheBytesHold) {
    auto body = [](uint32_t doi, uint8_t protocol, uint8_t spiSize, uint16_t count, const Bytes& spis) {
        Bytes b(8);
        ikePut32(&b[0], doi);
        b[4] = protocol;
        b[5] = spiSize;
        ikePut16(&b[6], count);
        b.insert(b.end(), spis.begin(), spis.end());
        return b;
    };
    const struct Case {
        const char* name;
        Bytes pld;
        bool refused;
        size_t deleted;  // outbound SAs deleted
    } cases[] = {
        {"one ESP SPI", payload(body(1, 3, 4, 1, {1, 2, 3, 4})), false, 1},
        {"no SPI", payload(body(1, 3, 4, 0, {})), false, 0},
        {"a count one past the SPIs held", payload(body(1, 3, 4, 2, {1, 2, 3, 4})), true, 0},
        {"the largest count, one SPI held", payload(body(1, 3, 4, 0xFFFF, {1, 2, 3, 4})), true, 0},
        {"cookies one byte short", payload(body(0, 1, 16, 1, Bytes(15, 7))), true, 0},
        {"a head one byte short", payload(Bytes(7, 0)), true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ike1Host().deletedOut.clear();
        const Bytes bytes = exact(c.pld);
        auto msgp = recorder(5);
        Message& msg = *msgp;
        msg.setState(IKE1_MSG_AUTHENTICATED);
        X1 x(sa, 5);
        IkeRequestDeleteIPsecSa deletes{IKE_DELSA_BY_PEER};
        bool self = false;
        EXPECT_TRUE(processPldDEL1(&x, &msg, IkePayload(bytes.data()), deletes, self));
        EXPECT_EQ(c.refused ? kMalformed : 0u, msg.errorReason());
        EXPECT_EQ(c.deleted, ike1Host().deletedOut.size());
        EXPECT_FALSE(self);
    }
}

// NAT-OA: an address is taken only from a payload of its exact shape.
TEST_F(Bounds1, OriginalAddressOfItsExactShape) {
    auto oa = [](uint8_t type, size_t n) {
        Bytes b(n, 0);
        b[0] = type;
        if (n >= 8) ikePut32(&b[4], 0xC0A80001);
        return payload(b);
    };
    const struct Case {
        const char* name;
        Bytes pld;
        uint32_t reason;
        uint32_t address;
    } cases[] = {
        {"IPv4", oa(1, 8), 0, 0xC0A80001},
        {"IPv4 one byte short", oa(1, 7), kMalformed, 0},
        {"IPv4 in the room of IPv6", oa(1, 20), kMalformed, 0},
        {"no body", payload({}), kMalformed, 0},
        {"IPv6", oa(5, 20), 136, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes bytes = exact(c.pld);
        auto msgp = recorder(32);
        Message& msg = *msgp;
        X1 x(sa, 32);
        IkeIPsecEncap encap;
        EXPECT_TRUE(procPldOA(&x, &msg, IkePayload(bytes.data()), 1, encap));
        EXPECT_EQ(c.reason, msg.errorReason());
        EXPECT_EQ(c.address, encap.localAddr | encap.remote.address);
    }
}

// The attribute payload: its head and every attribute within the payload,
// or it is refused before anything is taken from it.
TEST_F(Bounds1, AttributePayloadWithinItsLength) {
    auto attrs = [](const Bytes& list) {
        Bytes b = {IKE1_ATTR_REQUEST, 0, 0x12, 0x34};
        b.insert(b.end(), list.begin(), list.end());
        return payload(b);
    };
    const struct Case {
        const char* name;
        Bytes pld;
        bool refused;
        size_t entries;
    } cases[] = {
        {"a request for an address", attrs(tlv(1, {})), false, 1},
        {"no attribute", attrs({}), false, 0},
        {"an address one byte longer than the bytes held", attrs(Bytes{0, 1, 0, 4, 10, 0, 0}), true, 0},
        {"the largest value length, none held", attrs(Bytes{0, 1, 0xFF, 0xFF}), true, 0},
        {"a head one byte short", payload({IKE1_ATTR_REQUEST, 0, 0x12}), true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes bytes = exact(c.pld);
        auto msgp = recorder(6);
        Message& msg = *msgp;
        X1 x(sa, 6);
        IkeAttrList list;
        EXPECT_TRUE(processAttrPayload(&x, &msg, IkePayload(bytes.data()), list));
        EXPECT_EQ(c.refused ? kMalformed : 0u, msg.errorReason());
        EXPECT_EQ(c.entries, list.entries.size());
    }
}

// A fragment is held only when its FRAGM payload fits the datagram and
// carries data; the message is rebuilt from what the payloads hold.
TEST_F(Bounds1, FragmentWithinTheDatagram) {
    auto fragm = [](size_t data, int lengthDelta) {
        Bytes b = {0, 0, 0, 0, 0x00, 0x07, 1, 1};
        ikePut16(&b[2], (uint16_t)((int)(8 + data) + lengthDelta));
        b.insert(b.end(), data, 0x5A);
        return b;
    };
    const struct Case {
        const char* name;
        Bytes pld;
        int result;  // of newFragment
    } cases[] = {
        {"a last fragment with 28 bytes", fragm(28, 0), 1},        {"a length one past the datagram", fragm(28, 1), 4},
        {"the largest length", fragm(28, 0xFFFF - 36), 4},         {"no data", fragm(0, 0), 4},
        {"a length below the fragment's head", fragm(28, -33), 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Message msg(datagram(sa, 5, IKE1_PLD_FRAGM, c.pld));
        Ike1FragmentStore store;
        EXPECT_EQ(c.result, store.newFragment(&msg, 1));
        if (c.result == 4) {
            EXPECT_EQ(kMalformed, msg.errorReason());
            EXPECT_EQ(0u, store.held());
        } else {
            EXPECT_EQ(28u, msg.size());
        }
    }
}

// An initiator waiting for its first answer takes a lone notify of an
// informational exchange; the notify's next-payload byte is read only
// when the message holds a payload.
TEST_F(Bounds1, LoneNotifyReadOnlyWhenHeld) {
    auto* initiator = static_cast<Ike1Sa*>(
        createSA1(IKE_GOAL_IPSEC, IKE_XCHG_MAIN, 7, IkeIpPort(0x0A000001, 500), IkeIpPort(0x0A000003, 500)));
    ASSERT_EQ(ikeSaList.addSa(initiator, nullptr, nullptr), initiator);
    const struct Case {
        const char* name;
        Bytes payloads;
        bool consistent;
    } cases[] = {
        {"a notify", payload(Bytes(8, 0)), true},
        {"the header alone", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Message msg(datagram(initiator, 5, IKE1_PLD_N, c.payloads));
        (void)msg.checkHeader();  // the case reads the recorded outcome itself
        Ike1ExchangeMM x(nullptr, initiator);
        x.flags &= ~IKE_XF_RESPONDER;
        ASSERT_EQ(0u, initiator->getPeerSpi());
        EXPECT_EQ(c.consistent, x.isConsistent(&msg));
        if (!c.consistent) {
            EXPECT_EQ(120u, msg.errorReason());
        }
    }
    ikeSaList.releaseSa(initiator);
}
