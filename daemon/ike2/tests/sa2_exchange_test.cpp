// The SA payload's exchange side: a child SA offered by one exchange and
// chosen by another (policy ratings, inbound SPIs reserved once, peer
// SPIs and parameters into the create-SA exchange), an IKE SA rekey on the
// SA's current algorithms, and the failures the exchange records.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "ike/ike_out_message.h"
#include "ike/ike_requests.h"
#include "ike2/ike2_create_sa.h"
#include "ike2/ike2_id_ke_auth.h"
#include "ike2/ike2_sa.h"
#include "ike2/ike2_sa_exchange.h"
#include "sa_fixture.h"
#include "settingstore/server.h"
#include "v2_exchanges.h"

using namespace ikt;

namespace {

typedef basekit::ObjectLevelLockable::Lock Lock;

constexpr uint32_t kAes128 = 0x2002f10, kGcm16_256 = 0x6a002f20, kSha256 = 0x66005000, kPrfSha256 = 0x6005000,
                   kModp2048 = 0x1006300;
enum : uint32_t { kInteg = 1, kCipher = 2, kPrf = 4, kDh = 5 };

std::map<unsigned, unsigned> gReserved;  // protocol -> calls
uint32_t gNextSpi = 0;

}  // namespace

// The SA database's SPI reservation: a fresh value per call.
uint32_t sadbReserveSPI(IkeProtocolNumber protocol) {
    ++gReserved[protocol];
    return ++gNextSpi | (uint32_t)protocol << 24 | 0x10000000u;
}

namespace {

struct Set {
    uint32_t protocol;
    std::vector<std::pair<uint32_t, uint32_t>> params;  // (kind, value)
};

struct FakePolicy : Ike2SaPolicy {
    std::vector<std::vector<Set>> proposals;  // per index; past the end: the empty one
    bool fetchFails = false;
    int32_t setRating = 0;
    std::function<int32_t(const IkeSaParams&)> rate = [](const IkeSaParams&) { return 0; };
    std::vector<int> indexes;
    std::vector<const IPSEC_RULE_ID*> rules;
    bool noPfs = false;

    int32_t rateProtoSet(Ike2Exchange*, const IPSEC_RULE_ID* rule, uint16_t) override {
        rules.push_back(rule);
        return setRating;
    }
    int32_t rateTransform(Ike2Exchange*, const IPSEC_RULE_ID* rule, int index, uint16_t,
                          const IkeSaParams& params, bool pfsOff) override {
        rules.push_back(rule);
        indexes.push_back(index);
        noPfs = pfsOff;
        return rate(params);
    }
    bool getProposal(Ike2Exchange*, const IPSEC_RULE_ID* rule, unsigned index, IkeSaSingleProposal& p) override {
        rules.push_back(rule);
        if (fetchFails) return false;
        if (index >= proposals.size()) return true;
        for (const Set& s : proposals[index]) {
            for (const auto& kv : s.params) p.addParam(s.protocol, kv.first, kv.second, false);
            p.endParamSet(s.protocol);
        }
        return true;
    }
};

struct Child : Ike2ExchangeCreateSa {
    Child(IkeSa* sa, IkeRequest* request) : Ike2ExchangeCreateSa(sa, 0, request) { script = runningRow(); }
    ~Child() override { completed(); }
    uint8_t exchange() const override { return IKE2_CREATE_CHILD_SA; }
    IkeExchangeType exchangeType() const override { return IKE_XCHG_CHILD; }
    void setAlgs() override { ++algsSet; }
    int algsSet = 0;
};

// The SA payload formed into a message (at offset 0).
IkePayload formed(IkeOutMessage& out) { return IkePayload(out.data() + out.currentPld); }

struct SaExchange : SaCore {
    void SetUp() override {
        SaCore::SetUp();
        v2().reset();
        gReserved.clear();
        sa_ = new Ike2Sa(IKE_VERSION_2, IKE_GOAL_GENERIC, IKE_XCHG_SA_INIT, 0x77, IkeIpPort(0x0A000001, 500),
                         IkeIpPort(0x0A000002, 500), IKE_RULE_ID(3), IKE_SA_RESPONDER, 0);
        ASSERT_EQ(static_cast<IkeSa*>(sa_), ikeSaList.addSa(sa_, nullptr, "first message"));
        setState(sa_, 0xFA);
        ike2SetSaPolicy(&policy_);
    }
    void TearDown() override {
        ike2SetSaPolicy(nullptr);
        for (Child* x : exchanges_) end(x);
        {
            Lock lock(*sa_);
            sa_->currentEvent = nullptr;
            for (IkeEvent* e : sa_->eventQueue) e->delEvent();
            sa_->eventQueue.clear();
        }
        ikeSaList.releaseSa(sa_);
        SaCore::TearDown();
    }
    Child* exchange(bool responder) {
        auto* x = new Child(sa_, responder ? nullptr : &request_);
        auto* slot = new IkeExchangeStub;
        x->stub = slot;
        slot->sa = sa_;
        slot->exchange = x;
        exchanges_.push_back(x);
        return x;
    }
    void end(Child* x) {
        IkeExchangeStub* slot = x->stub;
        slot->delTimer();  // armed when a result started the exchange
        slot->exchange = nullptr;
        x->stub = nullptr;
        x->request = nullptr;
        // Only this test's reservations: the exchange's end gives them back.
        x->entries.slots[0].spi[1] = x->entries.slots[1].spi[1] = 0;
        // The end rules of a failed exchange are the exchange base's (their own tests).
        x->result = IKE_RESULT_NOT_STARTED;
        delete x;
        delete slot;
    }
    static Ike2SaInfo child() {
        Ike2SaInfo info;
        info.protocols = IKE2_PB_AH | IKE2_PB_ESP;
        return info;
    }

    Ike2Sa* sa_ = nullptr;
    FakePolicy policy_;
    std::vector<Child*> exchanges_;
    IkeRequestNotifyPeer request_{11, 1, IKE_PROTO_ESP};
    IkeLogBuffer log_;
    const IPSEC_RULE_ID rule_ = IPSEC_RULE_ID(7);
};

}  // namespace

TEST_F(SaExchange, ChildOfferedChosenAndAnsweredWithReservedSpis) {
    policy_.proposals = {{{IKE2_PB_ESP, {{kCipher, kAes128}, {kInteg, kSha256}}}, {IKE2_PB_ESP, {{kCipher, kGcm16_256}}}}};
    Child* init = exchange(false);
    Child* resp = exchange(true);
    Ike2SaInfo offer = child();
    IkeOutMessage out;
    ASSERT_TRUE(formPldSA2(init, &out, offer, &rule_, init, nullptr, nullptr, nullptr));
    EXPECT_EQ(IKE_RESULT_NOT_STARTED, init->result);
    const uint32_t ownSpi = init->entries.slots[1].spi[1];
    EXPECT_NE(0u, ownSpi);
    EXPECT_EQ(0u, init->entries.slots[0].spi[1]) << "no AH offered, none reserved";
    EXPECT_EQ(IKE2_PB_ESP, offer.chosen);
    // A second forming (a new message of the same exchange) keeps the SPI.
    IkeOutMessage again;
    ASSERT_TRUE(formPldSA2(init, &again, offer, &rule_, init, nullptr, nullptr, nullptr));
    EXPECT_EQ(ownSpi, init->entries.slots[1].spi[1]);
    EXPECT_EQ(1u, gReserved[IKE_PROTO_ESP]);
    ASSERT_EQ(out.size(), again.size());
    EXPECT_EQ(0, memcmp(out.data(), again.data(), out.size()));

    // The responder's rule refuses AES-CBC: proposal 2 (the combined cipher) is chosen.
    policy_.rate = [](const IkeSaParams& p) { return p.transform[kCipher] == kGcm16_256 ? 3 : 4095; };
    policy_.rules.clear();
    Ike2SaInfo choice = child();
    ASSERT_EQ(0u, processPldSA2(resp, formed(out), choice, &rule_, resp, nullptr, nullptr, 0, log_));
    EXPECT_EQ(2, choice.proposalNumber);
    EXPECT_EQ(IKE2_PB_ESP, choice.chosen);
    EXPECT_EQ(kGcm16_256, choice.params[1].transform[kCipher]);
    EXPECT_EQ(ownSpi, resp->entries.slots[1].spi[0]) << "the initiator's SPI is the responder's outbound";
    EXPECT_EQ(kGcm16_256, resp->entries.slots[1].words[kCipher]);
    EXPECT_TRUE(resp->negotiated[1]);
    EXPECT_FALSE(resp->negotiated[0]);
    EXPECT_EQ(1, resp->algsSet);
    EXPECT_TRUE(policy_.noPfs) << "no DH state: no PFS";
    for (const IPSEC_RULE_ID* r : policy_.rules) EXPECT_EQ(&rule_, r);

    IkeOutMessage answer;
    ASSERT_TRUE(formPldSA2(resp, &answer, choice, &rule_, resp, nullptr, nullptr, nullptr));
    EXPECT_EQ(IKE_RESULT_NOT_STARTED, resp->result);
    const uint32_t respSpi = resp->entries.slots[1].spi[1];
    EXPECT_NE(0u, respSpi);
    EXPECT_NE(ownSpi, respSpi);

    // The initiator checks the answer against the rule (index -1) and takes the responder's SPI.
    policy_.indexes.clear();
    Ike2SaInfo taken = child();
    ASSERT_EQ(0u, processPldSA2(init, formed(answer), taken, &rule_, init, nullptr, nullptr, 0, log_));
    EXPECT_EQ(2, taken.proposalNumber);
    EXPECT_EQ(kGcm16_256, taken.params[1].transform[kCipher]);
    EXPECT_EQ(respSpi, init->entries.slots[1].spi[0]);
    EXPECT_TRUE(init->negotiated[1]);
    ASSERT_FALSE(policy_.indexes.empty());
    for (int i : policy_.indexes) EXPECT_EQ(-1, i);
}

TEST_F(SaExchange, IkeRekeyOffersTheCurrentAlgorithmsAndHandsBothNewSpis) {
    sa_->keys.cipher = kAes128;
    sa_->keys.integrity = kSha256;
    sa_->keys.prf = kPrfSha256;
    sa_->keys.dhGroup = kModp2048;
    Child* init = exchange(false);
    Child* resp = exchange(true);
    IkeKe2 keInit, keResp;
    const uint64_t initSpi = 0x1122334455667788ull, respSpi = 0x99AABBCCDDEEFF00ull;
    Ike2SaInfo offer;
    IkeOutMessage out;
    ASSERT_TRUE(formPldSA2(init, &out, offer, nullptr, nullptr, &keInit, nullptr, &initSpi));
    EXPECT_EQ(IKE_RESULT_NOT_STARTED, init->result);
    EXPECT_TRUE(policy_.rules.empty()) << "the rekey offer does not ask the policy";
    EXPECT_EQ(std::vector<uint16_t>{14}, keInit.candidates);

    Ike2SaInfo choice;
    uint64_t peer = 0;
    ASSERT_EQ(0u, processPldSA2(resp, formed(out), choice, nullptr, nullptr, &keResp, &peer, 0, log_));
    EXPECT_EQ(initSpi, peer);
    EXPECT_EQ(kModp2048, choice.dhGroup);
    EXPECT_EQ(std::vector<uint16_t>{14}, keResp.candidates);
    for (const IPSEC_RULE_ID* r : policy_.rules) EXPECT_EQ(nullptr, r) << "an IKE SA is rated by its own rule";

    IkeOutMessage answer;
    ASSERT_TRUE(formPldSA2(resp, &answer, choice, nullptr, nullptr, &keResp, nullptr, &respSpi));
    policy_.indexes.clear();
    Ike2SaInfo taken;
    peer = 0;
    ASSERT_EQ(0u, processPldSA2(init, formed(answer), taken, nullptr, nullptr, &keInit, &peer, 0, log_));
    EXPECT_EQ(respSpi, peer);
    EXPECT_EQ(kAes128, taken.params[0].transform[kCipher]);
    EXPECT_EQ(1, init->algsSet);
    EXPECT_TRUE(policy_.indexes.empty()) << "the rekey answer is checked against the SA, not the policy";

    // An answer that changes the algorithms is refused without rating its transforms.
    sa_->keys.prf = 0x6004000;
    policy_.indexes.clear();
    Ike2SaInfo changed;
    EXPECT_EQ(IKE2_SA_NONE_INITIATOR,
              processPldSA2(init, formed(answer), changed, nullptr, nullptr, &keInit, &peer, 0, log_));
    EXPECT_TRUE(policy_.indexes.empty());
}

TEST_F(SaExchange, FailuresAreRecordedOnTheExchange) {
    policy_.proposals = {{{IKE2_PB_ESP, {{kCipher, kAes128}, {kInteg, kSha256}}}}};
    Child* init = exchange(false);
    IkeOutMessage offerMsg;
    Ike2SaInfo offer = child();
    ASSERT_TRUE(formPldSA2(init, &offerMsg, offer, &rule_, init, nullptr, nullptr, nullptr));

    struct Case {
        const char* what;
        bool installed;
        int32_t setRating;
        int32_t transformRating;
        uint32_t code, result;
    };
    const Case cases[] = {
        {"accepted", true, 0, 0, 0, IKE_RESULT_NOT_STARTED},
        {"rule gone", true, -1, 0, 0, 82u << 16 | 199},
        {"every set refused", true, 0, 4095, IKE2_SA_NONE_RESPONDER, IKE_RESULT_NOT_STARTED},
        {"no policy bound", false, 0, 0, IKE2_SA_NONE_RESPONDER, IKE_RESULT_NOT_STARTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ike2SetSaPolicy(c.installed ? &policy_ : nullptr);
        policy_.setRating = c.setRating;
        const int32_t r = c.transformRating;
        policy_.rate = [r](const IkeSaParams&) { return r; };
        Child* resp = exchange(true);
        Ike2SaInfo choice = child();
        EXPECT_EQ(c.code, processPldSA2(resp, formed(offerMsg), choice, &rule_, resp, nullptr, nullptr, 0, log_));
        EXPECT_EQ(c.result, resp->result);
        EXPECT_EQ(c.code == 0 && c.result == IKE_RESULT_NOT_STARTED, resp->negotiated[1]);
    }

    // Forming: a failed fetch, a policy without proposals, no policy: LP/314, nothing written.
    ike2SetSaPolicy(&policy_);
    policy_.fetchFails = true;
    Child* a = exchange(false);
    IkeOutMessage out;
    Ike2SaInfo info = child();
    ASSERT_TRUE(formPldSA2(a, &out, info, &rule_, a, nullptr, nullptr, nullptr));
    EXPECT_EQ(IKE2_LP_FETCH_FAILED, a->result);
    EXPECT_EQ(0u, a->resultValue);
    EXPECT_EQ(0u, out.size());
    policy_.fetchFails = false;
    policy_.proposals.clear();
    Child* b = exchange(false);
    ASSERT_TRUE(formPldSA2(b, &out, info, &rule_, b, nullptr, nullptr, nullptr));
    EXPECT_EQ(IKE2_LP_FETCH_FAILED, b->result);
    EXPECT_EQ(0u, out.size());
    ike2SetSaPolicy(nullptr);
    Child* c = exchange(false);
    ASSERT_TRUE(formPldSA2(c, &out, info, &rule_, c, nullptr, nullptr, nullptr));
    EXPECT_EQ(IKE2_LP_FETCH_FAILED, c->result);
    EXPECT_EQ(0u, out.size());
}
