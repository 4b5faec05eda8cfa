// The IKEv1 SA payload's choice and forming over a table-driven policy: a
// responder's choice by set and transform ratings, an initiator's check of
// the reply, the offer of every combination of the policy's values with
// the inbound SPIs reserved once, the answer formed from the choice, and
// an offer chosen from and answered by our own responder.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "ike/ike1_exchange.h"
#include "ike/ike1_policy.h"
#include "ike/ike1_sa_payload.h"
#include "ike/ike_in_message.h"
#include "ike/ike_payloads.h"
#include "ike/ike_requests.h"
#include "charon_peer.h"
#include "ike1_fakes.h"
#include "ike_fakes.h"
#include "ike_pcap.h"
#include "kt/support.h"
#include "kt/wait.h"
#include "sa1_build.h"

using namespace ikt;
using namespace sa1;

namespace {

// The policy: ratings by protocol set and by transform, proposals built
// by functions, SPIs from a counter; every question recorded.
struct TablePolicy : Ike1Policy {
    std::map<uint32_t, int> setRatings;  // by protocol bits; absent: 1
    std::function<int(const IkeSaParams&)> rateTransform = [](const IkeSaParams&) { return 1; };
    std::vector<std::function<void(IkeSaSingleProposal&)>> proposals;
    bool lookupFails = false;
    uint32_t phase1Value = 0x5EED;
    uint32_t nextSpi = 0xC0DE0001;
    std::vector<IkeProtocolNumber> reserved;
    std::vector<uint32_t> counters;
    int transformRatings = 0;

    int rateSet(uint32_t bits) {
        auto it = setRatings.find(bits);
        return it == setRatings.end() ? 1 : it->second;
    }
    int rateIke1ProtoSet(const IKE_RULE_ID&, IkeExchangeType, uint32_t bits, const TLogIdent&) override {
        return rateSet(bits);
    }
    int rateIPsecProtoSet(const IPSEC_RULE_ID&, uint32_t bits, const TLogIdent&) override { return rateSet(bits); }
    int rateIke1SaTransform(const IKE_RULE_ID&, IkeExchangeType, uint32_t counter, uint32_t, IkeSaParams& p,
                            uint32_t& value, const TLogIdent&) override {
        ++transformRatings;
        counters.push_back(counter);
        value = phase1Value;
        return rateTransform(p);
    }
    int rateIPsecSaTransform(const IPSEC_RULE_ID&, uint32_t counter, uint32_t, IkeSaParams& p, bool, uint32_t,
                             const TLogIdent&) override {
        ++transformRatings;
        counters.push_back(counter);
        p.respLifeSeconds = 1800;
        return rateTransform(p);
    }
    bool get(uint32_t index, IkeSaSingleProposal& out) {
        if (lookupFails) return false;
        if (index < proposals.size()) proposals[index](out);
        return true;
    }
    bool getIke1Proposal(const IKE_RULE_ID&, IkeExchangeType, uint32_t index, IkeSaSingleProposal& out,
                         const TLogIdent&) override {
        return get(index, out);
    }
    bool getIPsecProposal(const IPSEC_RULE_ID&, uint32_t index, IkeSaSingleProposal& out, uint32_t,
                          const TLogIdent&) override {
        return get(index, out);
    }
    uint32_t reserveSpi(IkeProtocolNumber p) override {
        reserved.push_back(p);
        return p == IKE_PROTO_IPCOMP ? (nextSpi++ & 0xFFFF) : nextSpi++;
    }
};

struct V1Sa : FakeSa {
    explicit V1Sa(uint16_t constFlags) : FakeSa(IKE_VERSION_1, constFlags) {}
    IkeCrypto* crypto() override { return &keys; }
    Ike1Crypto keys;
};

// An exchange of either phase whose consistency test refuses one cipher.
struct X1 : Ike1Exchange {
    X1(IkeSa* sa, IkeRequest* request, bool phase1) : Ike1Exchange(sa, 0, request), phase1(phase1) {}
    ~X1() override { completed(); }
    uint8_t exchange() const override { return phase1 ? 2 : 32; }
    IkeExchangeType exchangeType() const override { return phase1 ? IKE_XCHG_MAIN : IKE_XCHG_QUICK; }
    void setAlgs() override { ++algsSet; }
    const char* saParamsInconsistent(uint16_t bits, IkeSaParams* params, IkeInMessage* msg) override {
        lastBits = bits;
        withMessage = msg != nullptr;
        return refusedCipher != 0 && (bits & IKE1_PB_ESP) && params[1].transform[2] == refusedCipher
                   ? "cipher not for this bundle"
                   : nullptr;
    }
    bool phase1;
    uint32_t refusedCipher = 0;
    uint16_t lastBits = 0;
    bool withMessage = false;
    int algsSet = 0;
};

const IkeScript kRows[] = {ikeStepRow(0x1003, init_, resp_), ikeStepRow(0xF003, init_, resp_), ikeEndRow()};

// One side: the SA, the exchange in its slot, the negotiation record.
struct Side {
    Side(bool responder, bool phase1)
        : sa(responder ? IKE_SA_RESPONDER : 0), x(&sa, responder ? nullptr : &request, phase1) {
        x.script = kRows;
        stub.sa = &sa;
        stub.exchange = &x;
        stub.mid = phase1 ? 0 : htonl(0x01020304);
        x.stub = &stub;
        sa.local = IkeIpPort(0x7F000001, 500);
        sa.remote = IkeIpPort(0x7F000002, 500);
        sa.peerSpi = 0x1122334455667788ull;
        sa.makeExchanges = false;
        sa.logger.level = 2;
        info.protocols = phase1 ? IKE1_PB_ISAKMP : (IKE1_PB_AH | IKE1_PB_ESP | IKE1_PB_IPCOMP);
    }
    ~Side() {
        stub.exchange = nullptr;
        x.stub = nullptr;
    }
    // Processes a received SA payload (after the structure check).
    void receive(const Bytes& saPayload, uint32_t peerVids = 0) {
        Builder b(0x10, x.exchange(), 0, stub.mid);
        b.payload(1, Bytes(saPayload.begin() + 4, saPayload.end()));
        msg.reset(new Message(b.done()));
        msg->vids = peerVids;
        msg->log.setLevel(2);
        IkePayload pld = msg->firstPayload();
        ASSERT_TRUE(checkPldSA1(msg.get(), pld)) << msg->error();
        processPldSA1(&x, msg.get(), pld, info, &rule, &ipsec);
    }
    // Forms the SA payload into a fresh message; the payload's bytes.
    Bytes form() {
        IkeOutMessage& out = stub.lastMessage;
        out.clear();
        out.newMessage(&x, x.formState);
        const uint32_t at = out.size();
        formPldSA1(&x, info, &rule, &ipsec);
        if (out.size() <= at) return {};
        return Bytes(out.data() + at, out.data() + out.size());
    }
    // The exchange's failure (0: none recorded).
    uint32_t failure() const { return x.result == IKE_RESULT_NOT_STARTED ? 0 : x.result; }
    uint32_t reason() const { return failure() >> 16; }

    V1Sa sa;
    FakeStub stub;
    IkeRequestNotifyPeer request{11, 0, IKE_PROTO_IKE};
    X1 x;
    Ike1SaInfo info;
    IPSEC_RULE_ID rule{};
    IkeIPsecSa ipsec;
    std::unique_ptr<Message> msg;
};

// ESP transforms: AES-CBC 128 / 3DES with SHA1 or SHA2-256.
Bytes esp(unsigned number, unsigned id, unsigned authAlg, bool last = true) {
    Bytes attrs = cat({tv(4, 1), tv(5, authAlg)});
    if (id == 12) attrs = cat({attrs, tv(6, 128)});
    return mkTransform(number, id, attrs, last);
}
Bytes ah(unsigned number, bool last = true) { return mkTransform(number, 3, cat({tv(4, 1), tv(5, 2)}), last); }
const Bytes kSpiEsp = {0xE5, 0x00, 0x00, 0x01}, kSpiAh = {0xA4, 0x00, 0x00, 0x02};

constexpr uint32_t kAes128 = 0x2002F10, k3des = 0x2000318, kSha1 = 0x46001400, kSha256 = 0x66005000;

// Three alternatives: ESP with two ciphers and two integrity algorithms;
// AH and ESP; ESP and IPCOMP.
std::vector<std::function<void(IkeSaSingleProposal&)>> threeAlternatives() {
    return {
        [](IkeSaSingleProposal& p) {
            p.addParam(IKE1_PB_ESP, 0, 1, false);
            p.addParam(IKE1_PB_ESP, 1, kSha1, false);
            p.addParam(IKE1_PB_ESP, 1, kSha256, false);
            p.addParam(IKE1_PB_ESP, 2, kAes128, false);
            p.addParam(IKE1_PB_ESP, 2, k3des, false);
        },
        [](IkeSaSingleProposal& p) {
            p.addParam(IKE1_PB_AH, 0, 1, false);
            p.addParam(IKE1_PB_AH, 1, kSha1, false);
            p.addParam(IKE1_PB_ESP, 0, 1, false);
            p.addParam(IKE1_PB_ESP, 1, kSha1, false);
            p.addParam(IKE1_PB_ESP, 2, kAes128, false);
        },
        [](IkeSaSingleProposal& p) {
            p.addParam(IKE1_PB_IPCOMP, 0, 1, false);
            p.addParam(IKE1_PB_IPCOMP, 3, 0x1100100, false);
            p.addParam(IKE1_PB_ESP, 0, 1, false);
            p.addParam(IKE1_PB_ESP, 1, kSha1, false);
            p.addParam(IKE1_PB_ESP, 2, k3des, false);
        },
    };
}

struct Choice1 : ::testing::Test {
    void SetUp() override {
        ike1Host().reset();
        ike1SetPolicy(&policy);
    }
    void TearDown() override { ike1SetPolicy(nullptr); }
    TablePolicy policy;
};

}  // namespace

// Sets of equal ratings: the later one is chosen; a set rated 0 ends the
// choice at once; the best rated transform of a set is taken (a transform
// rated 0 ends its slot); what was chosen reaches the record, the IPsec SA
// record (the peer's SPIs and the transform words) and the policy's
// lifetime.
TEST_F(Choice1, ResponderChoosesBySetAndTransformRatings) {
    const Bytes payload = mkSa(cat({
        mkProposal(1, 3, kSpiEsp, 1, esp(1, 3, 2), false),
        mkProposal(2, 2, kSpiAh, 1, ah(1), false),
        mkProposal(2, 3, kSpiEsp, 3, cat({esp(1, 3, 2, false), esp(2, 12, 2, false), esp(3, 12, 5)})),
    }));
    struct Case {
        const char* name;
        int espRating, bundleRating;
        uint8_t number;
        uint16_t chosen;
        uint32_t cipher;  // ESP's chosen cipher
        unsigned espTransform;
    } cases[] = {
        {"equal set ratings: the later set", 5, 5, 2, IKE1_PB_AH | IKE1_PB_ESP, kAes128, 3},
        {"the earlier set rated 0", 0, 5, 1, IKE1_PB_ESP, k3des, 1},
        {"the later set rated worse", 4, 5, 1, IKE1_PB_ESP, k3des, 1},
        {"the later set rated better", 9, 5, 2, IKE1_PB_AH | IKE1_PB_ESP, kAes128, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        policy = TablePolicy();
        policy.setRatings = {{IKE1_PB_ESP, c.espRating}, {IKE1_PB_AH | IKE1_PB_ESP, c.bundleRating}};
        // AES beats 3DES; SHA2-256 is best of all and ends the slot.
        policy.rateTransform = [](const IkeSaParams& p) {
            if (p.transform[1] == kSha256) return 0;
            return p.transform[2] == kAes128 ? 2 : 3;
        };
        Side r(true, false);
        r.receive(payload);
        EXPECT_FALSE(r.msg->hasError()) << r.msg->error();
        EXPECT_EQ(r.info.proposalNumber, c.number);
        EXPECT_EQ(r.info.chosen, c.chosen);
        EXPECT_EQ(r.info.params[1].transform[2], c.cipher);
        EXPECT_EQ(r.info.transform[1].tag(), c.espTransform);
        EXPECT_EQ(r.info.transform[1].size(), 0u) << "no copy for a peer without our vendor ID";
        EXPECT_EQ(r.info.params[1].respLifeSeconds, 1800u) << "the policy's lifetime stays with the transform";
        EXPECT_EQ(memcmp(&r.ipsec.slots[1].spi[0], kSpiEsp.data(), 4), 0);
        EXPECT_EQ(r.ipsec.slots[1].words[2], c.cipher);
        if (c.chosen & IKE1_PB_AH) {
            EXPECT_EQ(memcmp(&r.ipsec.slots[0].spi[0], kSpiAh.data(), 4), 0);
            EXPECT_EQ(r.info.params[0].transform[1], kSha1);
        } else {
            EXPECT_EQ(r.ipsec.slots[0].spi[0], 0u);
        }
        EXPECT_EQ(r.x.algsSet, 1);
        EXPECT_EQ(r.info.saBody.size(), payload.size() - 4);
        EXPECT_TRUE(r.x.withMessage);
    }
    // A transform rated 0 ends its slot: the third ESP transform is never rated.
    policy = TablePolicy();
    policy.setRatings = {{IKE1_PB_ESP, 5}, {IKE1_PB_AH | IKE1_PB_ESP, 5}};
    policy.rateTransform = [](const IkeSaParams& p) { return p.transform[2] == kAes128 ? 0 : 3; };
    Side r(true, false);
    r.receive(payload);
    EXPECT_EQ(r.info.transform[1].tag(), 2u);
    // Proposal 1: one rating; proposal 2: AH one, ESP two (the third is skipped).
    EXPECT_EQ(policy.transformRatings, 4);
    EXPECT_EQ(policy.counters, (std::vector<uint32_t>{0, 1, 2, 3}));
}

// What leaves no choice: refused transforms (event 85), a consistency
// refusal (87), the policy's refusal of every transform (88), sets the
// policy refuses, a failing lookup (82/199); a responder then answers
// NO-PROPOSAL-CHOSEN with event 90 and the dump.
TEST_F(Choice1, ResponderRefusalsAndTheirEvents) {
    LogCapture log;
    struct Case {
        const char* name;
        Bytes payload;
        int setRating, transformRating;
        uint32_t refusedCipher;
        unsigned event;         // expected event (0 none)
        const char* text;       // part of its line
        uint32_t messageError;  // 99 no choice, 0 chosen
        uint32_t result;        // exchange reason (0 none)
    } cases[] = {
        {"AES without Key Length is explained and skipped",
         mkSa(mkProposal(1, 3, kSpiEsp, 2, cat({mkTransform(1, 12, cat({tv(4, 1), tv(5, 2)}), false), esp(2, 3, 2)}))),
         1, 1, 0, 85, "Proposal 1 (ESP), Transform 1: Mandatory Attribute of Type <Key.Len> is not found", 0, 0},
        {"an AH proposal where only ESP may come", mkSa(mkProposal(1, 2, kSpiAh, 1, ah(1))), 1, 1, 0, 85,
         "Inappropriate or duplicated Protocol <AH>", 99, 0},
        {"an ESP SPI of 8 bytes", mkSa(mkProposal(1, 3, Bytes(8, 0xE5), 1, esp(1, 3, 2))), 1, 1, 0, 85,
         "Proposal 1 (ESP): Invalid SPI Size (8) for Protocol <ESP>", 99, 0},
        {"an inconsistent transform", mkSa(mkProposal(1, 3, kSpiEsp, 1, esp(1, 3, 2))), 1, 1, k3des, 87,
         "inconsistent Transform 1 in Proposal 1 (ESP): cipher not for this bundle", 99, 0},
        {"every transform refused by the policy", mkSa(mkProposal(1, 3, kSpiEsp, 1, esp(1, 3, 2))), 1, 0xFFF, 0, 88,
         "Proposal 1 (ESP) rejected by Local Policy", 99, 0},
        {"the set refused by the policy", mkSa(mkProposal(1, 3, kSpiEsp, 1, esp(1, 3, 2))), 0xFFF, 1, 0, 90,
         "No Proposal chosen from the following:", 99, 0},
        {"a failing set rating", mkSa(mkProposal(1, 3, kSpiEsp, 1, esp(1, 3, 2))), -3, 1, 0, 0, "", 0, 82},
        {"a failing transform rating", mkSa(mkProposal(1, 3, kSpiEsp, 1, esp(1, 3, 2))), 1, -3, 0, 0, "", 0, 82},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.lines();
        policy = TablePolicy();
        policy.setRatings = {{IKE1_PB_ESP, c.setRating}, {IKE1_PB_AH, c.setRating}};
        const int tr = c.transformRating;
        policy.rateTransform = [tr](const IkeSaParams&) { return tr; };
        Side r(true, false);
        r.info.protocols = c.messageError == 99 && c.event == 85 ? (uint16_t)IKE1_PB_ESP : r.info.protocols;
        r.x.refusedCipher = c.refusedCipher;
        r.receive(c.payload);
        EXPECT_EQ(r.msg->errorReason(), c.messageError) << r.msg->error();
        if (c.messageError != 0) {
            EXPECT_EQ(r.msg->errorNotify(), 14) << "NO-PROPOSAL-CHOSEN";
        }
        EXPECT_EQ(r.reason(), c.result);
        if (c.result != 0) {
            EXPECT_EQ((int32_t)r.x.resultValue, -3);
        }
        if (c.result != 0) {
            EXPECT_EQ(r.x.result & 0xFFFF, 199u);
        }
        const std::vector<unsigned> ids = log.ids();
        const std::vector<std::string> lines = log.lines();
        if (c.event != 0) {
            bool found = false;
            for (size_t i = 0; i < ids.size(); ++i)
                if (ids[i] == c.event && lines[i].find(c.text) != std::string::npos) found = true;
            EXPECT_TRUE(found) << "event " << c.event << " with \"" << c.text << "\"";
        }
        if (c.messageError == 99) {
            bool dump = false;
            for (size_t i = 0; i < ids.size(); ++i)
                if (ids[i] == 90 && lines[i].find("P[") != std::string::npos) dump = true;
            EXPECT_TRUE(dump) << "event 90 carries the payload's dump";
        }
    }
}

// An initiator takes a reply of one proposal with one transform per
// protocol; two numbers or two transforms are refused (139), a reply the
// policy does not validate gives 98 and event 91.
TEST_F(Choice1, InitiatorChecksTheReply) {
    LogCapture log;
    const struct Case {
        const char* name;
        Bytes payload;
        int rating;
        uint32_t error;
    } cases[] = {
        {"one ESP transform", mkSa(mkProposal(1, 3, kSpiEsp, 1, esp(4, 12, 2))), 1, 0},
        {"AH and ESP of one number",
         mkSa(cat({mkProposal(1, 2, kSpiAh, 1, ah(2), false), mkProposal(1, 3, kSpiEsp, 1, esp(4, 12, 2))})), 1, 0},
        {"two proposal numbers",
         mkSa(cat({mkProposal(1, 3, kSpiEsp, 1, esp(1, 12, 2), false), mkProposal(2, 3, kSpiEsp, 1, esp(1, 3, 2))})), 1,
         139},
        {"two transforms", mkSa(mkProposal(1, 3, kSpiEsp, 2, cat({esp(1, 12, 2, false), esp(2, 3, 2)}))), 1, 139},
        {"not what was offered", mkSa(mkProposal(1, 3, kSpiEsp, 1, esp(1, 12, 2))), 0xFFF, 98},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.lines();
        policy = TablePolicy();
        const int rating = c.rating;
        policy.rateTransform = [rating](const IkeSaParams&) { return rating; };
        Side i(false, false);
        i.receive(c.payload);
        EXPECT_EQ(i.msg->errorReason(), c.error) << i.msg->error();
        if (c.error == 0) {
            EXPECT_EQ(i.info.params[1].transform[2], kAes128);
            EXPECT_EQ(i.info.transform[1].tag(), 4u);
            for (uint32_t counter : policy.counters) {
                EXPECT_EQ(counter, ~0u) << "every protocol of a reply is validated";
            }
            EXPECT_EQ(i.info.saBody.size(), 0u) << "an initiator keeps its own offer";
        } else {
            EXPECT_EQ(i.info.chosen, 0u);
        }
        if (c.error == 98) {
            EXPECT_TRUE(log.has("Returned parameters don't match sent parameters"));
        }
    }
}

// Phase 1: the chosen method reaches the message's conditions and the
// SA's methods, the policy's value the key set; a peer that speaks our
// vendor ID gets its transform echoed.
TEST_F(Choice1, Phase1ChoiceRecordsTheMethod) {
    const Bytes transform = mkTransform(3, 1, ikeAttrs());
    const Bytes payload = mkSa(mkProposal(1, 1, {}, 1, transform));
    for (const bool own : {false, true}) {
        SCOPED_TRACE(own ? "peer with our vendor ID" : "other peer");
        policy = TablePolicy();
        Side r(true, true);
        r.receive(payload, own ? (uint32_t)IKE1_VB_OWN : 0u);
        ASSERT_FALSE(r.msg->hasError()) << r.msg->error();
        EXPECT_EQ(r.info.chosen, IKE1_PB_ISAKMP);
        EXPECT_EQ(r.msg->condBytes[1], 2) << "preshared key class";
        EXPECT_EQ(r.msg->condBytes[2], 0);
        EXPECT_EQ(r.sa.myAuth, 0x2000100u);
        EXPECT_EQ(r.sa.peerAuth, 0x2000100u);
        EXPECT_EQ(r.sa.keys.policyRef, 0x5EEDu);
        EXPECT_EQ(r.info.transform[0].size(), own ? transform.size() : 0u);
        EXPECT_EQ(r.info.transform[0].tag(), own ? 0u : 3u);
        // The answer: the copy (next payload 0) or the transform formed again.
        const Bytes answer = r.form();
        ASSERT_EQ(r.failure(), 0u) << std::hex << r.x.result;
        Builder b(0x10, 2, 0, 0);
        b.payload(1, Bytes(answer.begin() + 4, answer.end()));
        Message m(b.done());
        ASSERT_TRUE(checkPldSA1(&m, m.firstPayload())) << m.error();
        Ike1PayloadPROPOSAL p(m.firstPayload().body() + 8);
        EXPECT_EQ(p.transforms(), 1);
        Ike1PayloadTRANSFORM t(p.firstTransform());
        EXPECT_EQ(t.number(), 3);
        CrossDeps d;
        IkeSaParams read;
        ASSERT_TRUE(processTransformIKE(&t, 0, d, &read));
        EXPECT_EQ(read.transform[2], r.info.params[0].transform[2]);
        if (own) {
            EXPECT_EQ(Bytes(t.bytes(), t.bytes() + t.length()), transform);
        }
    }
}

// The offer: proposals 1, 2, 3 from the policy's alternatives; an AH and
// ESP alternative gives two proposal payloads of one number, AH first; two
// ciphers and two integrity algorithms give transforms 1-4, integrity
// turning faster; one SPI per protocol, reserved once, used again when
// the offer is formed again.
TEST_F(Choice1, InitiatorOffersEveryCombination) {
    policy.proposals = threeAlternatives();
    Side i(false, false);
    const Bytes offer = i.form();
    ASSERT_EQ(i.failure(), 0u) << std::hex << i.x.result << " " << i.x.resultValue;
    Builder b(0x10, 32, 0, 0x01020304);
    b.payload(1, Bytes(offer.begin() + 4, offer.end()));
    Message m(b.done());
    ASSERT_TRUE(checkPldSA1(&m, m.firstPayload())) << m.error();

    struct Seen {
        unsigned number, protocol, transforms;
        std::vector<std::pair<uint32_t, uint32_t>> algs;  // (cipher, integrity) per transform
    };
    std::vector<Seen> seen;
    std::map<unsigned, Bytes> spis;
    const uint8_t* at = m.firstPayload().body() + 8;
    for (;;) {
        Ike1PayloadPROPOSAL p(at);
        Seen s{p.number(), p.protocol(), p.transforms(), {}};
        const Bytes spi(p.spi(), p.spi() + p.spiSize());
        if (spis.count(p.protocol())) {
            EXPECT_EQ(spis[p.protocol()], spi) << "one SPI per protocol";
        }
        spis[p.protocol()] = spi;
        const uint8_t* t = p.firstTransform();
        for (unsigned n = 0; n < p.transforms(); ++n) {
            Ike1PayloadTRANSFORM tr(t);
            EXPECT_EQ(tr.number(), n + 1);
            CrossDeps d;
            IkeSaParams read;
            const bool ok = p.protocol() == 3   ? processTransformESP(&tr, 0, d, &read)
                            : p.protocol() == 2 ? processTransformAH(&tr, 0, d, &read)
                                                : processTransformIPCOMP(&tr, 0, d, &read);
            EXPECT_TRUE(ok) << "transform " << n + 1 << " error " << d.error;
            s.algs.push_back({read.transform[2], read.transform[1]});
            t += tr.length();
        }
        seen.push_back(s);
        if (p.next() == 0) break;
        at += p.length();
    }
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0].number, 1u);
    EXPECT_EQ(seen[0].protocol, 3u);
    EXPECT_EQ(seen[0].algs, (std::vector<std::pair<uint32_t, uint32_t>>{
                                {kAes128, kSha1}, {kAes128, kSha256}, {k3des, kSha1}, {k3des, kSha256}}));
    EXPECT_EQ(std::make_pair(seen[1].number, seen[1].protocol), std::make_pair(2u, 2u)) << "AH first";
    EXPECT_EQ(std::make_pair(seen[2].number, seen[2].protocol), std::make_pair(2u, 3u));
    EXPECT_EQ(std::make_pair(seen[3].number, seen[3].protocol), std::make_pair(3u, 3u));
    EXPECT_EQ(std::make_pair(seen[4].number, seen[4].protocol), std::make_pair(3u, 4u));
    EXPECT_EQ(spis[4].size(), 2u) << "a CPI";
    EXPECT_EQ(i.info.chosen, IKE1_PB_ESP);
    EXPECT_EQ(i.info.proposalNumber, 1);
    EXPECT_EQ(i.info.saBody.tag(), 1u);
    EXPECT_EQ(Bytes(i.info.saBody.data(), i.info.saBody.data() + i.info.saBody.size()),
              Bytes(offer.begin() + 4, offer.end()));
    EXPECT_EQ(policy.reserved.size(), 3u);
    // The SA database hands out SPIs as their wire bytes lie: the slots keep
    // the reserved values and the offer carries their bytes unconverted.
    const std::set<uint32_t> handed = {0xC0DE0001, 0xC0DE0002, 0xC0DE0003, 1, 2, 3};  // CPIs: the low 16 bits
    for (const auto& [protocol, slot] : std::map<unsigned, unsigned>{{2, 0}, {3, 1}, {4, 2}}) {
        SCOPED_TRACE(protocol);
        const uint32_t own = i.ipsec.slots[slot].spi[1];
        EXPECT_EQ(handed.count(own), 1u) << std::hex << own;
        EXPECT_EQ(spis[protocol], Bytes((const uint8_t*)&own, (const uint8_t*)&own + spis[protocol].size()));
    }

    const Bytes again = i.form();
    EXPECT_EQ(again, offer) << "the same SPIs";
    EXPECT_EQ(policy.reserved.size(), 3u) << "nothing reserved again";
}

// Offers that cannot be made: no proposal or a failing lookup (82/314),
// ISAKMP beside IPsec (82/401), only values this peer may
// not be offered (skipped: "Cannot create proposal", with event 108 once
// per parameter set), a value without a name (formed, failing 82/100).
TEST_F(Choice1, OfferFailures) {
    LogCapture log;
    using Fill = std::function<void(IkeSaSingleProposal&)>;
    const Fill gost = [](IkeSaSingleProposal& p) {
        p.addParam(IKE1_PB_ESP, 0, 1, false);
        p.addParam(IKE1_PB_ESP, 1, kSha1, false);
        p.addParam(IKE1_PB_ESP, 1, kSha256, false);
        p.addParam(IKE1_PB_ESP, 2, 0x2004020, false);  // GOST 28147-89: MRV peers only
    };
    const Fill udp = [](IkeSaSingleProposal& p) {
        p.addParam(IKE1_PB_ESP, 0, 17, false);  // UDP tunnel without a NAT-T vendor ID
        p.addParam(IKE1_PB_ESP, 1, kSha1, false);
        p.addParam(IKE1_PB_ESP, 2, kAes128, false);
    };
    const Fill isakmp = [](IkeSaSingleProposal& p) {
        p.addParam(IKE1_PB_ISAKMP, 0, 0x2000100, false);
        p.addParam(IKE1_PB_ISAKMP, 1, 0x1001400, false);
        p.addParam(IKE1_PB_ISAKMP, 2, kAes128, false);
        p.addParam(IKE1_PB_ISAKMP, 5, 0x1006100, false);
    };
    const struct Case {
        const char* name;
        std::vector<Fill> proposals;
        bool lookupFails;
        uint32_t result;  // reason << 16 | detail
        uint32_t value;
    } cases[] = {
        {"no proposal", {}, false, 82u << 16 | 314, 0},
        {"the lookup fails", {udp}, true, 82u << 16 | 314, 0},
        {"only values the peer may not be offered", {gost}, false, 87u << 16, 0},
        {"a mode without a name is formed and fails", {udp}, false, 82u << 16 | 100, 17},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.lines();
        policy = TablePolicy();
        policy.proposals = c.proposals;
        policy.lookupFails = c.lookupFails;
        Side i(false, false);
        i.form();
        EXPECT_EQ(i.failure(), c.result) << std::hex << i.x.result;
        EXPECT_EQ(i.x.resultValue, c.value);
        if (c.result == 87u << 16) {
            EXPECT_EQ(log.count("Algorithm GOST"), 1) << "once per parameter set";
        }
    }
    // Phase 1: a method this peer may not be offered is skipped with event 109.
    {
        log.lines();
        policy = TablePolicy();
        policy.proposals = {[](IkeSaSingleProposal& p) {
            p.addParam(IKE1_PB_ISAKMP, 0, 0x3000600, false);  // GOST R 34.10-2001: MRV peers only
            p.addParam(IKE1_PB_ISAKMP, 0, 0x2000100, false);
            p.addParam(IKE1_PB_ISAKMP, 1, 0x1001400, false);
            p.addParam(IKE1_PB_ISAKMP, 2, kAes128, false);
            p.addParam(IKE1_PB_ISAKMP, 5, 0x1006100, false);
        }};
        Side i(false, true);
        const Bytes offer = i.form();
        EXPECT_EQ(i.failure(), 0u);
        EXPECT_EQ(Ike1PayloadPROPOSAL(offer.data() + 12).transforms(), 1) << "only the preshared key";
        EXPECT_TRUE(log.has("Auth method GOST3410.2001-Sig cannot be used in current context"));
    }
    // ISAKMP beside IPsec, both forming: 401 with the united bits.
    policy = TablePolicy();
    policy.proposals = {[](IkeSaSingleProposal& p) {
                            p.addParam(IKE1_PB_ESP, 0, 1, false);
                            p.addParam(IKE1_PB_ESP, 1, kSha1, false);
                            p.addParam(IKE1_PB_ESP, 2, kAes128, false);
                        },
                        isakmp};
    Side i(false, false);
    i.form();
    EXPECT_EQ(i.failure(), 82u << 16 | 401);
    EXPECT_EQ(i.x.resultValue, (uint32_t)(IKE1_PB_ESP | IKE1_PB_ISAKMP));
}

// Our offer, chosen by our responder, answered, and the answer taken by
// the initiator: both end with the same transform and each other's SPIs.
TEST_F(Choice1, OfferChoiceAndAnswerRoundTrip) {
    policy.proposals = {[](IkeSaSingleProposal& p) {
        p.addParam(IKE1_PB_ESP, 0, 1, false);
        p.addParam(IKE1_PB_ESP, 1, kSha1, false);
        p.addParam(IKE1_PB_ESP, 1, kSha256, false);
        p.addParam(IKE1_PB_ESP, 2, kAes128, false);
        p.addParam(IKE1_PB_ESP, 2, k3des, false);
        p.addParam(IKE1_PB_ESP, 6, 3600, false);
    }};
    // The responder likes 3DES with SHA2-256 best.
    policy.rateTransform = [](const IkeSaParams& p) {
        return (p.transform[2] == k3des ? 0 : 4) + (p.transform[1] == kSha256 ? 0 : 2);
    };
    Side i(false, false), r(true, false);
    const Bytes offer = i.form();
    ASSERT_EQ(i.failure(), 0u);
    r.receive(offer);
    ASSERT_FALSE(r.msg->hasError()) << r.msg->error();
    EXPECT_EQ(r.info.transform[1].tag(), 4u);
    const Bytes answer = r.form();
    ASSERT_EQ(r.failure(), 0u) << std::hex << r.x.result;
    i.receive(answer);
    ASSERT_FALSE(i.msg->hasError()) << i.msg->error();
    EXPECT_EQ(i.info.params[1].transform[2], k3des);
    EXPECT_EQ(i.info.params[1].transform[1], kSha256);
    EXPECT_EQ(i.info.params[1].transform[6], 3600u);
    EXPECT_EQ(i.ipsec.slots[1].spi[0], r.ipsec.slots[1].spi[1]) << "the initiator sends to the responder's SPI";
    EXPECT_EQ(r.ipsec.slots[1].spi[0], i.ipsec.slots[1].spi[1]);
    EXPECT_NE(i.ipsec.slots[1].spi[1], 0u);
}

// The dump names proposals, SPIs, transforms and the values it knows.
TEST_F(Choice1, Dump) {
    const Bytes payload = mkSa(cat({
        mkProposal(1, 3, kSpiEsp, 2,
                   cat({esp(1, 12, 2, false), mkTransform(2, 4, cat({tv(1, 1), tlv(2, {0, 0, 0x0E, 0x10})}))})),
    }));
    Builder b(0x10, 32, 0, 1);
    b.payload(1, Bytes(payload.begin() + 4, payload.end()));
    Message m(b.done());
    IkeLogBuffer out(2);
    printPldSA1(m.firstPayload(), out, 0, nullptr);
    EXPECT_EQ(out.text(),
              "{\\\n\tP[52](#1:ESP:E5000001:2){\\\n\t\tT[20](#1:AES-CBC)"
              "{Encapsulation=Tunnel, Auth.Alg=2, Key.Len=128}, \\\n\t\tT[20](#2:<RC5-CBC>)"
              "{Life.Type=Sec, Life.Duration=3600}}}");
    IkeLogBuffer off(0);
    printPldSA1(m.firstPayload(), off, 0, nullptr);
    EXPECT_TRUE(off.empty());
}

// tshark decodes the offer of the three alternatives and the answer to it
// without a malformed or expert mark, with their numbers, protocols and ids.
TEST_F(Choice1, TsharkDecodesOfferAndAnswer) {
    KT_REQUIRE_PROGRAM("tshark");
    policy.proposals = threeAlternatives();
    Side i(false, false), r(true, false);
    const Bytes offer = i.form();
    ASSERT_EQ(i.failure(), 0u);
    r.receive(offer);
    const Bytes answer = r.form();
    ASSERT_EQ(r.failure(), 0u);
    std::vector<Bytes> grams;
    for (const Bytes* pld : {&offer, &answer}) {
        Builder b(0x10, 32, 0, 0x01020304);
        b.payload(1, Bytes(pld->begin() + 4, pld->end()));
        grams.push_back(b.done());
    }
    const std::string path = kt::makeTempDir("sa1choice") + "/sa.pcap";
    writePcap(path, grams);
    const auto rows =
        tsharkColumns({"tshark", "-r", path, "-d", "udp.port==500,isakmp", "-T", "fields", "-E", "separator=/t", "-E",
                       "occurrence=a", "-E", "aggregator=,"},
                      {"_ws.malformed", "_ws.expert.severity", "isakmp.prop.number", "isakmp.prop.protoid",
                       "isakmp.prop.transforms", "isakmp.trans.number", "isakmp.trans.id"});
    ASSERT_EQ(rows.size(), 2u);
    const std::vector<std::string> expectOffer = {
        "", "", "1,2,2,3,3", "3,2,3,3,4", "4,1,1,1,1", "1,2,3,4,1,1,1,1", "12,12,3,3,3,12,3,2"};
    EXPECT_EQ(rows[0], expectOffer);
    // Every set is rated alike: the last one is chosen, its transforms answered.
    const std::vector<std::string> expectAnswer = {"", "", "3,3", "3,4", "1,1", "1,1", "3,2"};
    EXPECT_EQ(rows[1], expectAnswer);
}

// Once the handlers are installed the engine's structure walk runs the SA
// payload's check on every received SA payload (DOI 2 refused with 140).
TEST_F(Choice1, InstalledHandlersCheckReceivedSaPayloads) {
    const Bytes bad = mkSa(mkProposal(1, 3, kSpiEsp, 1, esp(1, 3, 2)), 2);
    const Bytes datagram = Builder(0x10, 32, 0, 1).payload(1, Bytes(bad.begin() + 4, bad.end())).done();
    ikeResetPayloadHandlers();
    {
        Message m(datagram);
        (void)m.checkHeader();  // the case reads the recorded outcome itself
        EXPECT_TRUE(m.checkStructure(1, m.firstPayload(), (uint32_t)datagram.size() - 28, IKE_CHECK_NORMAL, nullptr))
            << "without the handlers nothing checks the SA payload";
    }
    ike1SetPayloadHandlers();
    EXPECT_EQ(ikePayloadHandlers(1, IKE1_PLD_SA)->print, printPldSA1);
    Message m(datagram);
    (void)m.checkHeader();  // the case reads the recorded outcome itself
    EXPECT_FALSE(m.checkStructure(1, m.firstPayload(), (uint32_t)datagram.size() - 28, IKE_CHECK_NORMAL, nullptr));
    EXPECT_EQ(m.errorReason(), 140u);
    ikeResetPayloadHandlers();
}

// The first messages ike-scan sends (Main Mode, and Aggressive Mode) for a
// table of transforms: the structure check passes and our responder
// chooses the transform with the values asked for.
TEST_F(Choice1, ChoosesFromIkeScanFirstMessages) {
    KT_REQUIRE_PROGRAM("ike-scan");
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, (sockaddr*)&addr, sizeof addr), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(getsockname(fd, (sockaddr*)&addr, &len), 0);
    const std::string port = std::to_string(ntohs(addr.sin_port));
    const struct Case {
        std::vector<std::string> args;
        uint32_t method, hash, cipher, group, seconds;
    } cases[] = {
        {{"--trans=5,2,1,2"}, 0x2000100, 0x1001400, k3des, 0x1006100, 0},
        {{"--trans=7/256,1,1,5"}, 0x2000100, 0x1001200, 0x2002F20, 0x1006200, 0},
        {{"--trans=(1=7,14=128,2=4,3=3,4=14)"}, 0x3000200, 0x1005000, kAes128, 0x1006300, 0},
        {{"--trans=(1=5,2=1,3=1,4=1,11=1,12=0x00007080)"}, 0x2000100, 0x1001200, k3des, 0x1006000, 28800},
        {{"-A", "--trans=5,2,1,2", "--dhgroup=2", "--id=scan@example.org"}, 0x2000100, 0x1001400, k3des, 0x1006100, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        std::vector<std::string> argv = {"ike-scan", "--sport=0", "--dport=" + port, "--retry=1", "--timeout=100"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.push_back("127.0.0.1");
        kt::run(argv);  // ends after its one try; the datagram waits in the socket
        uint8_t buf[4096];
        const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        ASSERT_GT(n, 28) << "ike-scan sent nothing";
        // ike-scan's message from its SA payload on.
        IkeHeader h(buf);
        ASSERT_EQ(h.nextPayload(), 1);
        const uint16_t saLength = ikeGet16(buf + 28 + 2);
        ASSERT_LE(28u + saLength, (size_t)n);
        policy = TablePolicy();
        Side r(true, true);
        r.receive(Bytes(buf + 28, buf + 28 + saLength));
        ASSERT_FALSE(r.msg->hasError()) << r.msg->error();
        ASSERT_EQ(r.info.chosen, IKE1_PB_ISAKMP);
        const IkeSaParams& p = r.info.params[0];
        EXPECT_EQ(p.transform[0], c.method);
        EXPECT_EQ(p.transform[1], c.hash);
        EXPECT_EQ(p.transform[2], c.cipher);
        EXPECT_EQ(p.transform[5], c.group);
        if (c.seconds != 0) {
            EXPECT_EQ(p.transform[6], c.seconds);
        }
    }
    close(fd);
}

namespace {

// charon as IKEv1 peer.
struct Charon : CharonPeer {
    bool start() {
        return CharonPeer::start("kmi36",
                                 "random nonce aes sha1 sha2 md5 hmac modp gmp openssl kernel-netlink "
                                 "socket-default vici kdf");
    }
    // A responder connection with those proposals; with a port, an
    // initiator's that starts at once towards that port of 127.0.0.1.
    bool load(const std::string& proposals, unsigned remotePort = 0) {
        std::ostringstream f;
        f << "connections { t { version = 1\n local_addrs = 127.0.0.1\n proposals = " << proposals << "\n";
        if (remotePort != 0) f << " remote_addrs = 127.0.0.1\n remote_port = " << remotePort << "\n";
        f << " local { auth = psk\n id = 127.0.0.1 }\n remote { auth = psk }\n"
             " children { c { esp_proposals = aes128-sha1\n"
          << (remotePort != 0 ? " start_action = start\n" : "")
          << " } } } }\nsecrets { ike-1 { secret = \"kormine test\" } }\n";
        return loadConf(f.str());
    }
};

}  // namespace

// charon's IKEv1 responder answers a Main Mode message 1 that we formed
// from the policy's values (twelve transforms) with the transform its own
// proposal names, and our initiator takes that answer; a proposal we do
// not offer gets no SA payload back.
TEST_F(Choice1, CharonAnswersOurMainModeOffer) {
    KT_REQUIRE_ROOT();
    KT_REQUIRE_PROGRAM("swanctl");
    KT_REQUIRE_PROGRAM("ip");
    if (access("/usr/lib/ipsec/charon", X_OK) != 0) GTEST_SKIP() << "charon is not installed";
    Charon charon;
    ASSERT_TRUE(charon.start()) << "charon did not start";
    policy.proposals = {[](IkeSaSingleProposal& p) {
        p.addParam(IKE1_PB_ISAKMP, 0, 0x2000100, false);
        for (uint32_t h : {0x1001400u, 0x1005000u}) p.addParam(IKE1_PB_ISAKMP, 1, h, false);
        for (uint32_t c : {kAes128, 0x2002F20u, k3des}) p.addParam(IKE1_PB_ISAKMP, 2, c, false);
        for (uint32_t g : {0x1006100u, 0x1006300u}) p.addParam(IKE1_PB_ISAKMP, 5, g, false);
        p.addParam(IKE1_PB_ISAKMP, 6, 28800, false);
    }};
    const struct Case {
        const char* proposals;
        uint32_t cipher, hash, group;  // 0: no proposal chosen
    } cases[] = {
        {"aes256-sha256-modp2048", 0x2002F20, 0x1005000, 0x1006300},
        {"3des-sha1-modp1024", k3des, 0x1001400, 0x1006100},
        {"aes128-sha256-modp1024", kAes128, 0x1005000, 0x1006100},
        {"aes192-sha384-modp3072", 0, 0, 0},
    };
    uint8_t cookie = 0x10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.proposals);
        ASSERT_TRUE(charon.load(c.proposals));
        Side i(false, true);
        const Bytes sa = i.form();
        ASSERT_EQ(i.failure(), 0u);
        Bytes mm1 = Builder(0x10, 2, 0, 0).payload(1, Bytes(sa.begin() + 4, sa.end())).done();
        for (int k = 0; k < 8; ++k) mm1[k] = (uint8_t)(cookie + k);
        ++cookie;
        const Bytes mm2 = charon.exchange(mm1);
        ASSERT_GT(mm2.size(), 28u) << "charon did not answer";
        EXPECT_TRUE(std::equal(mm1.begin(), mm1.begin() + 8, mm2.begin())) << "our cookie";
        IkeHeader h(mm2.data());
        if (c.cipher == 0) {
            EXPECT_NE(h.nextPayload(), 1) << "no SA payload for a proposal we did not offer";
            continue;
        }
        ASSERT_EQ(h.nextPayload(), 1);
        const uint16_t length = ikeGet16(mm2.data() + 28 + 2);
        ASSERT_LE(28u + length, mm2.size());
        i.receive(Bytes(mm2.begin() + 28, mm2.begin() + 28 + length));
        ASSERT_FALSE(i.msg->hasError()) << i.msg->error();
        EXPECT_EQ(i.info.chosen, IKE1_PB_ISAKMP);
        EXPECT_EQ(i.info.params[0].transform[2], c.cipher);
        EXPECT_EQ(i.info.params[0].transform[1], c.hash);
        EXPECT_EQ(i.info.params[0].transform[5], c.group);
        EXPECT_EQ(i.info.params[0].transform[0], 0x2000100u);
    }
    // charon as initiator: its Main Mode message 1 with two transforms, from
    // which our responder takes the one its policy rates better.
    ASSERT_TRUE(charon.load("aes128-sha256-modp2048,3des-sha1-modp1024", charon.port()));
    const Bytes mm1 = charon.receive();
    ASSERT_GT(mm1.size(), 28u) << "charon did not initiate";
    ASSERT_EQ(IkeHeader(mm1.data()).nextPayload(), 1);
    const uint16_t length = ikeGet16(mm1.data() + 28 + 2);
    ASSERT_LE(28u + length, mm1.size());
    policy = TablePolicy();
    policy.rateTransform = [](const IkeSaParams& p) { return p.transform[2] == k3des ? 1 : 5; };
    Side r(true, true);
    r.receive(Bytes(mm1.begin() + 28, mm1.begin() + 28 + length));
    ASSERT_FALSE(r.msg->hasError()) << r.msg->error();
    EXPECT_EQ(r.info.params[0].transform[2], k3des);
    EXPECT_EQ(r.info.params[0].transform[1], 0x1001400u);
    EXPECT_EQ(r.info.params[0].transform[5], 0x1006100u);
    EXPECT_EQ(policy.transformRatings, 2) << "both of charon's transforms rated";
}
