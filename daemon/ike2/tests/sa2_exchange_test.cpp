// The SA and Notify payloads' exchange side: a child SA offered by one
// exchange and chosen by another (policy ratings, inbound SPIs reserved
// once, peer SPIs and parameters into the create-SA exchange), an IKE SA
// rekey on the SA's current algorithms, the failures the exchange records;
// which notify rows claim which types, what received notifications do to
// the exchange and what the writers form (INVALID_SPI deleting outbound
// SAs); the KE, INVALID_KE_PAYLOAD, COOKIE and
// traffic-selector rows.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>

#include "ike/ike_in_message.h"
#include "ike/ike_out_message.h"
#include "ike/ike_requests.h"
#include "ike/ike_sa_list.h"
#include "ike/ike_vid.h"
#include "ike2/ike2_create_sa.h"
#include "ike2/ike2_id_ke_auth.h"
#include "ike2/ike2_notify.h"
#include "ike2/ike2_notify_exchange.h"
#include "ike2/ike2_payload_rows.h"
#include "ike2/ike2_sa.h"
#include "ike2/ike2_sa_exchange.h"
#include "sa_fixture.h"
#include "settingstore/server.h"
#include "ike_fakes.h"
#include "v2_exchanges.h"

using namespace ikt;

namespace {

// The name is used in TearDown, which has to hold the SA's lock while it empties the event queue.
typedef basekit::ObjectLevelLockable::Lock Lock;

// Algorithm ids in the long form that IkeSaParams, the SA's keys and the policy share. They are
// not the numbers sent on the wire: kModp2048, for instance, is expected to appear as group 14 in
// IkeKe2::candidates.
constexpr uint32_t kAes128 = 0x2002f10, kGcm16_256 = 0x6a002f20, kSha256 = 0x66005000, kPrfSha256 = 0x6005000,
                   kModp2048 = 0x1006300;
// One number serves two purposes: it is the kind passed to addParam in a Set, and the index used
// to read the result back from IkeSaParams::transform or from a slot's words.
enum : uint32_t { kInteg = 1, kCipher = 2, kPrf = 4, kDh = 5 };

// Counts reservations per protocol, so a test can prove that forming a message twice reserves
// once. Reading a protocol that was not reserved gives 0, because operator[] creates the entry.
// SetUp clears this map but leaves gNextSpi running, so values also differ between tests.
std::map<unsigned, unsigned> gReserved;  // protocol -> calls
uint32_t gNextSpi = 0;

// These three are not reset by SetUp. A test that uses the selector lookup sets them first, and
// one that makes the lookup fail has to set gLookupFinds back to true before it ends.
IkeTrSel gLookupSel;
bool gLookupFinds = true;
bool gLookupTransport = false;

}  // namespace

// The policy's selector lookup: the configured set, or nothing.
bool lpGetIke2IPsecTrSel(const FILTER_ID&, const IPSEC_RULE_ID&, const IkeId&, bool transport, bool, IkeTrSel& proposed,
                         const TLogIdent&) {
    // Recorded before the failure branch, so the requested mode can be checked even when the
    // lookup finds nothing.
    gLookupTransport = transport;
    if (!gLookupFinds) return false;
    proposed = gLookupSel;
    return true;
}

// The SA database's SPI reservation: a fresh value per call.
uint32_t sadbReserveSPI(IkeProtocolNumber protocol) {
    ++gReserved[protocol];
    // The fixed bit 0x10000000 keeps the value from being 0, which the tests read as "nothing
    // reserved". The counter sits in the low bits and the protocol above it: with the counter at 0
    // and a protocol numbered 1, the first call returns 0x11000001.
    return ++gNextSpi | (uint32_t)protocol << 24 | 0x10000000u;
}

// The SA database's outbound SAs: (protocol, SPI) -> status; deletions seen.
std::map<std::pair<unsigned, uint32_t>, unsigned> gOutSas;
// One recorded call of sadbDeleteOutSa. The reference, peer and SPI are stored as values, so they
// can be checked after the exchange has moved on.
struct OutDeletion {
    uint64_t ref;
    IkeIpPort peer;
    unsigned protocol;
    uint32_t spi;
    bool pair;
    unsigned reason;
};
std::vector<OutDeletion> gOutDeleted;

// The SA database's inbound partners: (protocol, outbound SPI) -> inbound; lookups seen.
std::map<std::pair<unsigned, uint32_t>, uint32_t> gInSas;
std::vector<std::pair<uint64_t, IkeIpPort>> gInSaLookups;
// Returns 0 when no inbound SA is paired with the outbound SPI. Every call is logged, hit or miss,
// so tests can count lookups as well as check which SA and peer were asked about.
uint32_t sadbGetInSa(const uint64_t& ref, const IkeIpPort& peer, IkeProtocolNumber protocol, uint32_t spi) {
    gInSaLookups.push_back({ref, peer});
    auto it = gInSas.find({(unsigned)protocol, spi});
    return it != gInSas.end() ? it->second : 0;
}

// Status 0 means the SA does not exist; a nonzero status comes from the entry a test put in
// gOutSas.
unsigned sadbOutSaStatus(IkeProtocolNumber protocol, uint32_t spi) {
    auto it = gOutSas.find({(unsigned)protocol, spi});
    return it != gOutSas.end() ? it->second : 0;
}
// Records the call and then removes the entry, so a later status query for the same SPI gives 0,
// as it would after a real deletion. Erasing an SPI that is not there does nothing.
void sadbDeleteOutSa(const uint64_t& ref, const IkeIpPort& peer, IkeProtocolNumber protocol, uint32_t spi, bool pair,
                     IkeDeleteSaReason reason) {
    gOutDeleted.push_back({ref, peer, (unsigned)protocol, spi, pair, (unsigned)reason});
    gOutSas.erase({(unsigned)protocol, spi});
}

namespace {

// One transform set of one protocol. The parameters are a list and not a map because a kind may
// occur more than once: the IPComp sets name two algorithms under the same kind.
struct Set {
    uint32_t protocol;
    std::vector<std::pair<uint32_t, uint32_t>> params;  // (kind, value)
};

// A policy whose answers a test sets through the fields and whose calls it reads back from the
// vectors. The vectors grow over the whole test, so a test clears the one it is about to check
// just before the step in question.
struct FakePolicy : Ike2SaPolicy {
    std::vector<std::vector<Set>> proposals;  // per index; past the end: the empty one
    bool fetchFails = false;
    // Ratings as the tests use them: a negative one means the rule is gone, small values such as
    // 0, 3 or 9 are acceptable with the lower one preferred, and 4095 or above refuses. The
    // defaults accept everything.
    int32_t setRating = 0;
    std::function<int32_t(const IkeSaParams&)> rate = [](const IkeSaParams&) { return 0; };
    std::vector<int> indexes;
    std::vector<const IPSEC_RULE_ID*> rules;
    // Keeps only the value of the last rateTransform call; earlier ones are overwritten.
    bool noPfs = false;

    std::vector<uint16_t> setProtocols;
    // The IKE SA rule's lifetimes (seconds, kilobytes); none when both are 0.
    uint32_t ikeSeconds = 0;
    uint64_t ikeKbytes = 0;
    // IPComp ratings: (index, protocols, mode, algorithm).
    std::vector<std::array<uint32_t, 4>> ipcompRatings;

    // Gives the same answer for every protocol set. The protocol mask is recorded because it shows
    // whether IPComp had already been decided when the SA's sets were rated.
    int32_t rateProtoSet(Ike2Exchange*, const IPSEC_RULE_ID* rule, uint16_t protocols) override {
        rules.push_back(rule);
        setProtocols.push_back(protocols);
        return setRating;
    }
    // Records every call, and IPComp calls a second time with their mode and algorithm, so those
    // ratings can be counted apart from the ESP ones. The index is stored unsigned there: -1, used
    // when an answer is checked, becomes 0xFFFFFFFF.
    int32_t rateTransform(Ike2Exchange*, const IPSEC_RULE_ID* rule, int index, uint16_t protocols,
                          const IkeSaParams& params, bool pfsOff) override {
        rules.push_back(rule);
        indexes.push_back(index);
        noPfs = pfsOff;
        if (params.protocol == IKE2_PB_IPCOMP)
            ipcompRatings.push_back({(uint32_t)index, protocols, params.transform[0], params.transform[3]});
        return rate(params);
    }
    // Returns false and leaves both outputs untouched when the test configured no lifetime; one
    // nonzero value is enough to supply both.
    bool ikeLifetimes(Ike2Exchange*, const IkeSaParams&, uint32_t& seconds, uint64_t& kbytes) override {
        if (ikeSeconds == 0 && ikeKbytes == 0) return false;
        seconds = ikeSeconds;
        kbytes = ikeKbytes;
        return true;
    }
    // Has three outcomes: false for a failed fetch, true with p filled, and true with p untouched
    // once the index is past the last proposal. The last one marks the end of the list, so it must
    // not be turned into a failure.
    bool getProposal(Ike2Exchange*, const IPSEC_RULE_ID* rule, unsigned index, IkeSaSingleProposal& p) override {
        rules.push_back(rule);
        if (fetchFails) return false;
        if (index >= proposals.size()) return true;
        for (const Set& s : proposals[index]) {
            for (const auto& kv : s.params) p.addParam(s.protocol, kv.first, kv.second, false);
            // Closes the set before the next one begins. This keeps two sets of one protocol apart
            // as alternatives: the ESP sets with AES-CBC and with GCM in the first test become
            // proposals 1 and 2.
            p.endParamSet(s.protocol);
        }
        return true;
    }
};

// The smallest concrete create-SA exchange. The type can be changed per test because some
// notifications act only in certain exchange types, and setAlgs merely counts, which shows whether
// a chosen SA was really taken over.
struct Child : Ike2ExchangeCreateSa {
    Child(IkeSa* sa, IkeRequest* request) : Ike2ExchangeCreateSa(sa, 0, request) { script = runningRow(); }
    // Runs here and not in a base destructor because virtual calls made from ~Child still reach
    // Child's overrides; in a base destructor they would no longer do so.
    ~Child() override { completed(); }
    uint8_t exchange() const override { return IKE2_CREATE_CHILD_SA; }
    IkeExchangeType exchangeType() const override { return type; }
    void setAlgs() override { ++algsSet; }
    IkeExchangeType type = IKE_XCHG_CHILD;
    int algsSet = 0;
};

// The SA payload formed into a message (at offset 0).
IkePayload formed(IkeOutMessage& out) { return IkePayload(out.data() + out.currentPld); }

// Gives each test a registered SA in the state that allows IPsec exchanges, with policy_ bound as
// the global policy. Exchanges made through exchange() belong to exchanges_ and are ended by
// TearDown; a test that ends one itself must take it out of the list first.
struct SaExchange : SaCore {
    void SetUp() override {
        SaCore::SetUp();
        v2().reset();
        gReserved.clear();
        // The second address, 0x0A000002, is the peer: the deletion and IPComp tests expect to
        // find it in what is passed to the SA database.
        sa_ = new Ike2Sa(IKE_VERSION_2, IKE_GOAL_GENERIC, IKE_XCHG_SA_INIT, 0x77, IkeIpPort(0x0A000001, 500),
                         IkeIpPort(0x0A000002, 500), IKE_RULE_ID(3), IKE_SA_RESPONDER, 0);
        ASSERT_EQ(static_cast<IkeSa*>(sa_), ikeSaList.addSa(sa_, nullptr, "first message"));
        setState(sa_, IKE_STATE_WITH_IPSEC);
        // The global policy pointer now refers to a member of this fixture, so TearDown has to
        // unbind it before the fixture is destroyed.
        ike2SetSaPolicy(&policy_);
    }
    // The order matters. The policy is unbound first, then the exchanges are ended while the SA
    // they point to still exists, then the SA's events are dropped, and only after that is the SA
    // released from the list.
    void TearDown() override {
        ike2SetSaPolicy(nullptr);
        for (Child* x : exchanges_) end(x);
        {
            // The inner block ends the lock's life before releaseSa, so the guard does not outlive
            // the list's hold on the object it locks. The queue holds plain pointers: delEvent
            // disposes of each event and clear only drops the pointers left behind.
            Lock lock(*sa_);
            sa_->currentEvent = nullptr;
            for (IkeEvent* e : sa_->eventQueue) e->delEvent();
            sa_->eventQueue.clear();
        }
        ikeSaList.releaseSa(sa_);
        SaCore::TearDown();
    }
    // The request makes the role: an initiator gets request_, a responder gets null. The stub and
    // the exchange are linked in both directions as in a running SA, which is why end() has to
    // undo both links.
    Child* exchange(bool responder) {
        auto* x = new Child(sa_, responder ? nullptr : &request_);
        auto* slot = new IkeExchangeStub;
        x->stub = slot;
        slot->sa = sa_;
        slot->exchange = x;
        exchanges_.push_back(x);
        return x;
    }
    // With keepCpi the exchange's IPComp CPI stays for its end to give back.
    void end(Child* x, bool keepCpi = false) {
        // Kept in a local variable because x->stub is cleared below, while the stub itself is
        // deleted last.
        IkeExchangeStub* slot = x->stub;
        slot->delTimer();  // armed when a result started the exchange
        // Both links are cut before anything is deleted, so the exchange's destructor cannot reach
        // the stub or the other way round. The request is detached as well, because request_ is a
        // member of the fixture and is shared by the initiators.
        slot->exchange = nullptr;
        x->stub = nullptr;
        x->request = nullptr;
        // Only this test's reservations: the exchange's end gives them back.
        x->entries.slots[0].spi[1] = x->entries.slots[1].spi[1] = 0;
        if (!keepCpi) x->entries.slots[2].spi[1] = 0;
        // The end rules of a failed exchange are the exchange base's (their own tests).
        x->result = IKE_RESULT_NOT_STARTED;
        delete x;
        delete slot;
    }
    // The usual request for a child SA: AH or ESP. IPComp is left out of the mask on purpose,
    // since it joins the chosen protocols later, through the policy's sets or the IPCOMP_SUPPORTED
    // notifications.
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
    // The policy records pointers to the rule, so the tests compare identity: the exchange has to
    // hand on this very object, not an equal copy.
    const IPSEC_RULE_ID rule_ = IPSEC_RULE_ID(7);
};

}  // namespace

TEST_F(SaExchange, ChildOfferedChosenAndAnsweredWithReservedSpis) {
    // One proposal index holding two alternative ESP sets. On the wire they are proposals 1 and 2,
    // which is why the choice of GCM is expected as proposal number 2 below.
    policy_.proposals = {
        {{IKE2_PB_ESP, {{kCipher, kAes128}, {kInteg, kSha256}}}, {IKE2_PB_ESP, {{kCipher, kGcm16_256}}}}};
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
    // The SA database and the packet module hold an SPI as its wire bytes
    // lie: the proposal carries the reserved value's bytes unconverted.
    ASSERT_GE(out.size(), 16u);
    // The payload header takes 4 bytes, and the SPI size is byte 6 of the proposal that follows
    // it, so it lies at offset 10. The proposal's fixed part is 8 bytes long, which puts the SPI
    // at 4 + 8 = 12 and explains the minimum size of 16.
    EXPECT_EQ(4, out.data()[4 + 6]) << "a 4-byte SPI";
    EXPECT_EQ(toHex(reinterpret_cast<const uint8_t*>(&ownSpi), 4), toHex(out.data() + 12, 4));
    // A second forming (a new message of the same exchange) keeps the SPI.
    IkeOutMessage again;
    ASSERT_TRUE(formPldSA2(init, &again, offer, &rule_, init, nullptr, nullptr, nullptr));
    EXPECT_EQ(ownSpi, init->entries.slots[1].spi[1]);
    EXPECT_EQ(1u, gReserved[IKE_PROTO_ESP]);
    ASSERT_EQ(out.size(), again.size());
    // The two messages have to agree in every byte, so a second forming may not change the order
    // of proposals or any parameter either.
    EXPECT_EQ(0, memcmp(out.data(), again.data(), out.size()));

    // The responder's rule refuses AES-CBC: proposal 2 (the combined cipher) is chosen.
    policy_.rate = [](const IkeSaParams& p) { return p.transform[kCipher] == kGcm16_256 ? 3 : 4095; };
    // Drops the calls made while the offer was formed, so the loop below checks only the
    // responder's.
    policy_.rules.clear();
    Ike2SaInfo choice = child();
    // The return value is 0 when a proposal was accepted and otherwise the reason for refusal. The
    // choice goes to two places: choice, which later forms the answer, and the exchange's slots,
    // which describe the SA itself.
    ASSERT_EQ(0u, processPldSA2(resp, formed(out), choice, &rule_, resp, nullptr, nullptr, 0, log_));
    EXPECT_EQ(2, choice.proposalNumber);
    EXPECT_EQ(IKE2_PB_ESP, choice.chosen);
    EXPECT_EQ(kGcm16_256, choice.params[1].transform[kCipher]);
    EXPECT_EQ(ownSpi, resp->entries.slots[1].spi[0]) << "the initiator's SPI is the responder's outbound";
    EXPECT_EQ(kGcm16_256, resp->entries.slots[1].words[kCipher]);
    // negotiated uses the same order as slots: 0 for AH, 1 for ESP and 2 for IPComp.
    EXPECT_TRUE(resp->negotiated[1]);
    EXPECT_FALSE(resp->negotiated[0]);
    EXPECT_EQ(1, resp->algsSet);
    EXPECT_TRUE(policy_.noPfs) << "no DH state: no PFS";
    for (const IPSEC_RULE_ID* r : policy_.rules) EXPECT_EQ(&rule_, r);

    IkeOutMessage answer;
    // The function that writes offers also writes answers: passing the choice filled by
    // processPldSA2 makes it form the accepted proposal with the responder's own SPI in place of
    // the initiator's.
    ASSERT_TRUE(formPldSA2(resp, &answer, choice, &rule_, resp, nullptr, nullptr, nullptr));
    EXPECT_EQ(IKE_RESULT_NOT_STARTED, resp->result);
    const uint32_t respSpi = resp->entries.slots[1].spi[1];
    EXPECT_NE(0u, respSpi);
    EXPECT_NE(ownSpi, respSpi);
    ASSERT_GE(answer.size(), 16u);
    EXPECT_EQ(toHex(reinterpret_cast<const uint8_t*>(&respSpi), 4), toHex(answer.data() + 12, 4));

    // The initiator checks the answer against the rule (index -1) and takes the responder's SPI.
    policy_.indexes.clear();
    Ike2SaInfo taken = child();
    ASSERT_EQ(0u, processPldSA2(init, formed(answer), taken, &rule_, init, nullptr, nullptr, 0, log_));
    EXPECT_EQ(2, taken.proposalNumber);
    EXPECT_EQ(kGcm16_256, taken.params[1].transform[kCipher]);
    EXPECT_EQ(respSpi, init->entries.slots[1].spi[0]);
    EXPECT_TRUE(init->negotiated[1]);
    ASSERT_FALSE(policy_.indexes.empty());
    // An answer is checked with index -1, not with the position of a proposal, because the
    // initiator asks whether the rule allows the result at all.
    for (int i : policy_.indexes) EXPECT_EQ(-1, i);
}

// IKEv2 carries no lifetimes: both sides' new IKE SA takes its rule's.
TEST_F(SaExchange, IkeRekeyOffersTheCurrentAlgorithmsAndHandsBothNewSpis) {
    policy_.ikeSeconds = 30;
    // Larger than 32 bits on purpose. If the upper half were lost on the way through the
    // parameters, the check of lifeKbytes below would see 2 instead of 0x100000002.
    policy_.ikeKbytes = 0x100000002ull;
    // The rekey offer is built from these four values and not from the policy, so they have to be
    // set before the first formPldSA2.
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
    // A null rule and a null child exchange select the IKE SA form. The Diffie-Hellman groups of
    // the offer are then put into keInit, and the new SPI is the 8-byte one the caller passes in.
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
    // Element 6 holds the lifetime in seconds. It is filled from ikeLifetimes after the choice and
    // was not part of the received proposal.
    EXPECT_EQ(30u, choice.params[0].transform[6]);
    EXPECT_EQ(0x100000002ull, choice.params[0].lifeKbytes());

    IkeOutMessage answer;
    ASSERT_TRUE(formPldSA2(resp, &answer, choice, nullptr, nullptr, &keResp, nullptr, &respSpi));
    policy_.indexes.clear();
    Ike2SaInfo taken;
    // Cleared because it still holds the initiator's SPI from the step above; otherwise a call
    // that wrote nothing could go unnoticed.
    peer = 0;
    ASSERT_EQ(0u, processPldSA2(init, formed(answer), taken, nullptr, nullptr, &keInit, &peer, 0, log_));
    EXPECT_EQ(respSpi, peer);
    EXPECT_EQ(kAes128, taken.params[0].transform[kCipher]);
    EXPECT_EQ(30u, taken.params[0].transform[6]);
    EXPECT_EQ(1, init->algsSet);
    EXPECT_TRUE(policy_.indexes.empty()) << "the rekey answer is checked against the SA, not the policy";

    // An answer that changes the algorithms is refused without rating its transforms.
    sa_->keys.prf = 0x6004000;
    policy_.indexes.clear();
    Ike2SaInfo changed;
    // The answer's bytes are the ones accepted just before. Only the SA's PRF was altered, so the
    // same proposal no longer matches the current algorithms and is refused with the initiator's
    // code.
    EXPECT_EQ(IKE2_SA_NONE_INITIATOR,
              processPldSA2(init, formed(answer), changed, nullptr, nullptr, &keInit, &peer, 0, log_));
    EXPECT_TRUE(policy_.indexes.empty());
}

// Failures take two separate paths. A refusal is the return value of processPldSA2 and leaves the
// exchange's result alone, while an error in the policy itself is stored in the exchange's result.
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
    // "Rule gone" shows the second path: the call returns 0, yet the exchange has failed. The code
    // and the result therefore both have to be looked at before a child SA counts as negotiated.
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
        // The rating is copied so that the lambda captures a plain number and holds no reference
        // to the loop's case.
        const int32_t r = c.transformRating;
        policy_.rate = [r](const IkeSaParams&) { return r; };
        Child* resp = exchange(true);
        Ike2SaInfo choice = child();
        EXPECT_EQ(c.code, processPldSA2(resp, formed(offerMsg), choice, &rule_, resp, nullptr, nullptr, 0, log_));
        EXPECT_EQ(c.result, resp->result);
        // True for the first case only: a code of 0 alone is not enough, since the case with the
        // missing rule also returns 0.
        EXPECT_EQ(c.code == 0 && c.result == IKE_RESULT_NOT_STARTED, resp->negotiated[1]);
    }

    // Forming: a failed fetch, a policy without proposals, no policy: LP/314, nothing written.
    ike2SetSaPolicy(&policy_);
    policy_.fetchFails = true;
    Child* a = exchange(false);
    IkeOutMessage out;
    Ike2SaInfo info = child();
    // Returns true although nothing could be formed. Here the return value says the writer is
    // finished with its row; the failure is found in the exchange's result. The same empty message
    // can serve all three attempts because none of them writes to it.
    ASSERT_TRUE(formPldSA2(a, &out, info, &rule_, a, nullptr, nullptr, nullptr));
    EXPECT_EQ(IKE2_LP_FETCH_FAILED, a->result);
    EXPECT_EQ(0u, a->resultValue);
    EXPECT_EQ(0u, out.size());
    policy_.fetchFails = false;
    // With no proposals getProposal succeeds but delivers nothing at index 0. That has to end the
    // exchange just as a failed fetch does, since there is nothing to offer.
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

namespace {

// Builds a notify body without the generic payload header: protocol, SPI size, the type with its
// high byte first, then the SPI and the data. Type 16391 is 0x4007 and becomes the bytes 0x40
// 0x07. The SPI size is a single byte, so the SPI may be at most 255 bytes long.
Bytes notifyBody(uint8_t protocol, const Bytes& spi, uint16_t type, const Bytes& data = {}) {
    Bytes b = {protocol, (uint8_t)spi.size(), (uint8_t)(type >> 8), (uint8_t)type};
    b.insert(b.end(), spi.begin(), spi.end());
    b.insert(b.end(), data.begin(), data.end());
    return b;
}
Message notifyMessage(uint16_t type, const Bytes& data = {}, uint8_t protocol = 0, const Bytes& spi = {}) {
    return Message(Builder(0x20, 36, 0x20, 1).payload(41, notifyBody(protocol, spi, type, data)).done());
}
// The first payload follows the 28-byte IKE header, which itself starts at headerOffset in the
// message's buffer.
IkePayload first(const Message& m) { return IkePayload(m.bytes() + m.headerOffset + 28); }

// The notifications formed into out: (type, data length).
std::vector<std::pair<uint16_t, uint32_t>> notifications(const IkeOutMessage& out, uint32_t from) {
    std::vector<std::pair<uint16_t, uint32_t>> r;
    // A notification has 8 fixed bytes, 4 of payload header and 4 of its own, so fewer than that
    // cannot hold another one. Each step advances by the payload's own length, which covers its
    // header.
    for (uint32_t at = from; at + 8 <= out.size();) {
        const Ike2Notify n(IkePayload(out.data() + at));
        r.emplace_back(n.type(), n.dataLength());
        at += IkePayload(out.data() + at).length();
    }
    return r;
}

struct NtfExchange : SaExchange {};

}  // namespace

TEST_F(NtfExchange, RowsClaimTheirTypes) {
    struct Case {
        uint16_t param, type;
        uint8_t protocol;
        bool claimed;
    };
    // Error types lie below 16384 and status types from there on. The error row takes 14 and 24
    // but not 16388, a row for one type takes just that type, and the general row leaves 14
    // unclaimed while taking the unnamed types 40 and 16430.
    const Case cases[] = {
        {IKE2_NTF_ANY, 14, 0, false},   {IKE2_NTF_ERRORS, 14, 0, true},  {IKE2_NTF_ERRORS, 16388, 0, false},
        {IKE2_NTF_ANY, 16430, 0, true}, {IKE2_NTF_ANY, 40, 0, true},     {16391, 16391, 0, true},
        {16391, 16418, 0, false},       {IKE2_NTF_ANY, 16384, 3, false}, {IKE2_NTF_ERRORS, 24, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.param) + "/" + std::to_string(c.type) + "/" + std::to_string(c.protocol));
        Child* x = exchange(true);
        Message m = notifyMessage(c.type, {}, c.protocol);
        EXPECT_EQ(c.claimed, procNTF2(x, &m, first(m), c.param));
        // A notification that names ESP without an SPI is not just left unclaimed: the message
        // itself is marked with an error.
        if (c.protocol == 3) {
            EXPECT_EQ(130u, m.errorReason()) << "ESP named without its SPI";
        }
    }
}

TEST_F(NtfExchange, ReceivedErrorsAndStatusesChangeTheExchange) {
    // Errors 14, 24, 14 are kept once each, newest first.
    Child* x = exchange(false);
    // After 14 the list is {14}, after 24 it is {24, 14}, and the repeated 14 changes nothing. If
    // a repetition were moved to the front, the result would be {14, 24}.
    for (uint16_t t : {14, 24, 14}) {
        Message m = notifyMessage(t);
        ASSERT_TRUE(procNTF2(x, &m, first(m), IKE2_NTF_ERRORS));
        EXPECT_EQ(5u, m.state()) << "an unauthenticated error answer";
    }
    EXPECT_EQ(24, x->errNotify[0]);
    EXPECT_EQ(14, x->errNotify[1]);
    EXPECT_EQ(0, x->errNotify[2]);
    EXPECT_EQ(IKE_RESULT_NOT_STARTED, x->result) << "known errors fail the exchange only through the error rows";

    // An unnamed error type in an authenticated answer: "Peer reported error".
    Child* y = exchange(false);
    Message other = notifyMessage(40);
    // State 6 stands for an authenticated message here, in contrast to state 5 seen in the loop
    // above. Only with it does the reported error end the exchange.
    other.setState(6);
    ASSERT_TRUE(procNTF2(y, &other, first(other), IKE2_NTF_ANY));
    EXPECT_EQ(IKE2_PEER_REPORTED_ERROR, y->result);

    // The error row with param 0 ends the exchange as failed.
    Child* z = exchange(false);
    Message err = notifyMessage(14);
    err.setState(6);
    ASSERT_TRUE(procNTF2E(z, &err, first(err), 0));
    EXPECT_EQ(0u, z->variant());
    EXPECT_EQ(IKE2_PEER_REPORTED_ERROR, z->result);
    Message status = notifyMessage(16388, Bytes(20, 0));
    EXPECT_FALSE(procNTF2E(z, &status, first(status), 0)) << "a status type is not an error row's";

    // Statuses: transport mode, childless support, the peer's window.
    Child* r = exchange(true);
    // Starts from tunnel mode (1), so the change to transport mode (2) can only come from the
    // notification.
    r->encap.mode = 1;
    Message transport = notifyMessage(16391);
    ASSERT_TRUE(procNTF2(r, &transport, first(transport), IKE2_NTF_ANY));
    EXPECT_EQ(2, r->encap.mode);
    Message childless = notifyMessage(16418);
    ASSERT_TRUE(procNTF2(r, &childless, first(childless), IKE2_NTF_ANY));
    EXPECT_TRUE(r->flags & IKE2_XF_CHILDLESS_PEER);
    Message window = notifyMessage(16385, {0, 0, 0, 8});
    ASSERT_TRUE(procNTF2(r, &window, first(window), IKE2_NTF_ANY));
    EXPECT_EQ(8u, r->peerWndSize);
    Message withData = notifyMessage(16391, {1});
    // The return value says only that the row recognised the type. A malformed notification is
    // reported through the message's error, so a caller has to check both.
    EXPECT_TRUE(procNTF2(r, &withData, first(withData), IKE2_NTF_ANY)) << "claimed, whatever the check found";
    EXPECT_EQ(127u, withData.errorReason());
}

TEST_F(NtfExchange, WritersFormWhatTheExchangeHolds) {
    Child* x = exchange(false);
    IkeOutMessage out;
    // Leaves room for the non-ESP marker and the 28-byte IKE header. The notifications follow it,
    // so the list is read from start and not from 0.
    out.allocate(IKE_NON_ESP_MARKER_SIZE + 28);
    memset(out.data(), 0, out.size());
    const uint32_t start = out.size();
    // The last number passed selects what to form and need not be the wire type: 16 appears as
    // type 7 in the expected list, whereas 16385 and 16391 appear unchanged.
    ASSERT_TRUE(formNTF2(x, &out, 0, nullptr, 16, 0));     // INVALID_SYNTAX
    ASSERT_TRUE(formNTF2(x, &out, 0, nullptr, 16385, 0));  // no local window: nothing
    x->localWndSize = 5;
    ASSERT_TRUE(formNTF2(x, &out, 0, nullptr, 16385, 0));
    x->encap.mode = 2;
    // USE_TRANSPORT_MODE waits for the SA payload (its mode): the first pass
    // defers it, the deferred pass forms it at its place.
    EXPECT_FALSE(formNTF2(x, &out, 0, nullptr, 16391, 0));
    EXPECT_EQ(2, x->encap.mode);
    // A place other than 0 marks the deferred pass. Returning false in the first pass only means
    // "not yet", which is why nothing was written and the mode stayed 2.
    ASSERT_TRUE(formNTF2(x, &out, out.size(), nullptr, 16391, 0));
    EXPECT_EQ(1, x->encap.mode) << "the initiator waits for the answer's USE_TRANSPORT_MODE";
    ASSERT_TRUE(formNTF2(x, &out, out.size(), nullptr, 16391, 0));  // mode 1: nothing
    {
        Child* noRequest = exchange(true);
        IkeOutMessage none;
        ASSERT_TRUE(formNTF2(noRequest, &none, 0, nullptr, IKE2_NTF_ANY, 0));
        EXPECT_EQ(0u, none.size()) << "no notify request: nothing";
    }
    // The SPI is given in network order, as the SA database holds it. It travels as the
    // notification's 4 bytes of data, not in the SPI field, so the last 4 bytes of the message
    // read back as 0xC0FFEE01.
    IkeRequestNotifyPeer invalidSpi(11, htonl(0xC0FFEE01), IKE_PROTO_ESP);
    ASSERT_TRUE(formNTF2(x, &out, 0, &invalidSpi, IKE2_NTF_ANY, 0));
    // Seven calls on this message leave four notifications: the window without a size, the
    // deferred USE_TRANSPORT_MODE and the one in tunnel mode add nothing.
    const std::vector<std::pair<uint16_t, uint32_t>> expected = {{7, 0}, {16385, 4}, {16391, 0}, {11, 4}};
    EXPECT_EQ(expected, notifications(out, start));
    EXPECT_EQ(0xC0FFEE01u, ikeGet32(out.data() + out.size() - 4));

    // The recorded error notifications, newest first; param 0 ends the exchange.
    Child* y = exchange(true);
    IkeOutMessage errors;
    ASSERT_TRUE(formNTF2E(y, &errors, 0, nullptr, 0, 0));
    EXPECT_EQ(0u, errors.size()) << "nothing recorded";
    // The low 16 bits of the recorded error become the notify type, 14 here and 24 next; the upper
    // part does not reach the wire.
    y->reportError(0x630000 | 14, 0);
    y->reportError(0x180000 | 24, 0);
    ASSERT_TRUE(formNTF2E(y, &errors, 0, nullptr, 0, 0));
    const std::vector<std::pair<uint16_t, uint32_t>> sent = {{24, 0}, {14, 0}};
    EXPECT_EQ(sent, notifications(errors, 0));
    EXPECT_EQ(0u, y->variant());

    // FORCE: NAT_DETECTION_SOURCE_IP carries 20 zero bytes and switches to NAT traversal.
    sa_->flags |= IKE_SA_FORCED_NATT;
    IkeOutMessage natd;
    natd.allocate(IKE_NON_ESP_MARKER_SIZE + 28);
    // Filled with a nonzero byte so that the 20 zero bytes checked below must have been written by
    // formNTF2 and cannot be left over from a cleared buffer.
    memset(natd.data(), 0x11, natd.size());
    ASSERT_TRUE(formNTF2(x, &natd, 0, nullptr, IKE2_N_NATD_SOURCE, 0));
    // The notification adds 8 fixed bytes and a 20-byte hash field, 28 in all; the other 28 is the
    // IKE header.
    ASSERT_EQ(natd.size(), IKE_NON_ESP_MARKER_SIZE + 28u + 28u);
    EXPECT_EQ(Bytes(20, 0), Bytes(natd.data() + natd.size() - 20, natd.data() + natd.size()));
    EXPECT_EQ(IKE2_NATT_DETECTED, x->condBytes[3]);
    sa_->flags &= ~IKE_SA_FORCED_NATT;
}

// The cases share gOutSas and run in order. The first four must leave the ESP entry alone so that
// the fifth can still find and delete it, and the last one removes the AH entry, so the map is
// empty at the end.
TEST_F(NtfExchange, InvalidSpiDeletesTheOutboundSaOnlyWhenProtected) {
    // The SA database holds SPIs as their wire bytes lie.
    gOutSas = {{{IKE_PROTO_ESP, htonl(0xC0FFEE01)}, 2}, {{IKE_PROTO_AH, htonl(0x1234)}, 1}};
    gOutDeleted.clear();
    struct Case {
        IkeExchangeType type;
        uint32_t spi;
        Bytes data;
        uint8_t state;
        std::vector<unsigned> deleted;  // protocols
        uint32_t error;
        const char* text;
    };
    // The notification names no protocol. The one to delete is found by looking the SPI up:
    // 0xC0FFEE01 is held for ESP and 0x1234 for AH. Three bytes of data cannot be an SPI and mark
    // the message with error 127.
    const Case cases[] = {
        {IKE_XCHG_INFO2, 0xC0FFEE01, {0xC0, 0xFF, 0xEE, 0x01}, 5, {}, 0, ""},  // unprotected: anyone may send it
        {IKE_XCHG_CHILD, 0xC0FFEE01, {0xC0, 0xFF, 0xEE, 0x01}, 6, {}, 0, ""},  // only in INFORMATIONAL
        {IKE_XCHG_INFO2, 0, {0xC0, 0xFF, 0xEE}, 6, {}, 127, ""},
        {IKE_XCHG_INFO2, 0xBAD, {0, 0, 0x0B, 0xAD}, 6, {}, 0, ""},  // no such SA
        {IKE_XCHG_INFO2,
         0xC0FFEE01,
         {0xC0, 0xFF, 0xEE, 0x01},
         6,
         {IKE_PROTO_ESP},
         0,
         "Received protected Notification INVALID_SPI for ESP with SPI C0FFEE01 \\\n"
         "\tSA(s) deleted:\tESP with SPI (in/out): -/C0FFEE01"},
        {IKE_XCHG_INFO2, 0x1234, {0, 0, 0x12, 0x34}, 6, {IKE_PROTO_AH}, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.spi) + "/" + std::to_string(c.type));
        gOutDeleted.clear();
        Child* x = exchange(false);
        x->type = c.type;
        // Set before the message is handled, because the text logged during handling is compared
        // below.
        x->resultLog.setLevel(1);
        Message m = notifyMessage(IKE2_N_INVALID_SPI, c.data);
        m.setState(c.state);
        ASSERT_TRUE(procNTF2(x, &m, first(m), IKE2_NTF_ANY));
        EXPECT_EQ(c.error, m.errorReason());
        std::vector<unsigned> deleted;
        for (const OutDeletion& d : gOutDeleted) {
            deleted.push_back(d.protocol);
            // The SA is identified to the database by its own SPI, together with the peer's
            // address and a port of 0.
            EXPECT_EQ(sa_->mySpi, d.ref);
            EXPECT_EQ(0x0A000002u, d.peer.address);
            EXPECT_EQ(0, d.peer.port) << "not UDP-encapsulated";
            EXPECT_TRUE(d.pair);
            EXPECT_EQ((unsigned)IKE_DELSA_INVALID_SPI, d.reason);
        }
        EXPECT_EQ(c.deleted, deleted);
        // A null text skips the comparison, while an empty one demands that nothing was logged.
        if (c.text != nullptr) {
            EXPECT_EQ(c.text, x->resultLog.text());
        }
    }
    EXPECT_TRUE(gOutSas.empty());

    // The writer's text names the protocol and the SPI.
    Child* w = exchange(false);
    w->resultLog.setLevel(1);
    IkeOutMessage out;
    IkeRequestNotifyPeer request(11, htonl(0xC0FFEE01), IKE_PROTO_ESP);
    ASSERT_TRUE(formNTF2(w, &out, 0, &request, IKE2_NTF_ANY, 0));
    EXPECT_EQ("Send Notification INVALID_SPI for ESP with SPI C0FFEE01", w->resultLog.text());
}

TEST_F(NtfExchange, IpCompOfferedCollectedAndChosen) {
    const uint16_t cpiA = 0x0A0A, cpiB = 0x0B0B;  // the same in either byte order
    // The initiator offers each entry of its list.
    Child* init = exchange(false);
    // The list is filled by hand here; in a full exchange forming the SA payload does it, as the
    // IPComp offer test shows.
    init->ipcomp.add(IKE2_COMP_DEFLATE, cpiA);
    init->ipcomp.add(IKE2_COMP_LZS, cpiB);
    // Deferred in the first pass (the SA payload fills the list), formed at
    // the row's place (here the end of a message of a header only).
    const uint32_t place = IKE_NON_ESP_MARKER_SIZE + IKE_HEADER_SIZE;
    IkeOutMessage offer;
    memset(offer.allocate(place), 0, place);
    EXPECT_FALSE(formNTF2(init, &offer, 0, nullptr, IKE2_N_IPCOMP_SUPPORTED, 0));
    EXPECT_EQ(place, offer.size());
    ASSERT_TRUE(formNTF2(init, &offer, place, nullptr, IKE2_N_IPCOMP_SUPPORTED, 0));
    // Two notifications of 11 bytes each: 4 of payload header, 4 of notify header, 2 for the CPI
    // and 1 for the algorithm.
    ASSERT_EQ(place + 22u, offer.size());
    const uint8_t* n = offer.data() + place;
    // Next payload 41, since another notification follows, then length 11, no protocol, no SPI,
    // type 0x4003 (16387), the CPI and algorithm 2. The second notification's CPI is found at 11 +
    // 8 = 19.
    EXPECT_EQ(Bytes({41, 0, 0, 11, 0, 0, 0x40, 0x03, 0x0A, 0x0A, 2}), Bytes(n, n + 11)) << "DEFLATE first, LZS next";
    EXPECT_EQ(Bytes({0x0B, 0x0B, 3}), Bytes(n + 19, n + 22));
    EXPECT_EQ(41, offer.data()[IKE_NON_ESP_MARKER_SIZE + 16]) << "chained from the header";

    // The responder collects them, an identical pair once; a bad id is ignored.
    Child* resp = exchange(true);
    // Four notifications arrive and two entries remain: the third repeats the first, and the last
    // names algorithm 1, which is not taken.
    for (const Bytes& d : {Bytes{0x0A, 0x0A, 2}, Bytes{0x0B, 0x0B, 3}, Bytes{0x0A, 0x0A, 2}, Bytes{0x0C, 0x0C, 1}}) {
        Message m = notifyMessage(IKE2_N_IPCOMP_SUPPORTED, d);
        ASSERT_TRUE(procNTF2(resp, &m, first(m), IKE2_NTF_ANY));
    }
    ASSERT_EQ(2u, resp->ipcomp.size());
    EXPECT_EQ(std::make_pair(IKE2_COMP_DEFLATE, cpiA), resp->ipcomp.at(0));
    EXPECT_EQ(std::make_pair(IKE2_COMP_LZS, cpiB), resp->ipcomp.at(1));
    // The CPI alone is one byte short of the three that are needed, so the message gets an error
    // although the row claims it.
    Message shortData = notifyMessage(IKE2_N_IPCOMP_SUPPORTED, {0x0A, 0x0A});
    ASSERT_TRUE(procNTF2(resp, &shortData, first(shortData), IKE2_NTF_ANY));
    EXPECT_EQ(127u, shortData.errorReason());

    // The responder answers with its chosen entry under its own CPI.
    IkeIPsecSa::Slot& chosen = resp->entries.slots[IKE_PROTO_IPCOMP];
    IkeOutMessage none;
    memset(none.allocate(place), 0, place);
    ASSERT_TRUE(formNTF2(resp, &none, place, nullptr, IKE2_N_IPCOMP_SUPPORTED, 0));
    EXPECT_EQ(place, none.size()) << "nothing chosen";
    // In a slot spi[1] is the own CPI and spi[0] the peer's; words[3] names the algorithm. An
    // answer is written only when these are set, unlike an offer, which is written from the list.
    chosen.spi[1] = 0x1111;
    chosen.words[3] = IKE2_COMP_LZS;
    IkeOutMessage answer;
    memset(answer.allocate(place), 0, place);
    ASSERT_TRUE(formNTF2(resp, &answer, place, nullptr, IKE2_N_IPCOMP_SUPPORTED, 0));
    ASSERT_EQ(place + 11u, answer.size());
    EXPECT_EQ(Bytes({0x11, 0x11, 3}), Bytes(answer.data() + place + 8, answer.data() + place + 11));

    // The initiator takes the answer's CPI for the entry of that algorithm.
    Child* only = exchange(false);
    only->ipcomp.add(IKE2_COMP_DEFLATE, cpiA);
    Message lzs = notifyMessage(IKE2_N_IPCOMP_SUPPORTED, {0x22, 0x22, 3});
    ASSERT_TRUE(procNTF2(only, &lzs, first(lzs), IKE2_NTF_ANY));
    EXPECT_EQ(0u, only->entries.slots[IKE_PROTO_IPCOMP].words[3]) << "LZS was not offered";
    // The two bytes differ, unlike in the CPIs above, so a swap of the byte order would show in
    // the check of spi[0].
    Message deflate = notifyMessage(IKE2_N_IPCOMP_SUPPORTED, {0x43, 0x21, 2});
    ASSERT_TRUE(procNTF2(only, &deflate, first(deflate), IKE2_NTF_ANY));
    const IkeIPsecSa::Slot& taken = only->entries.slots[IKE_PROTO_IPCOMP];
    EXPECT_EQ(IKE2_COMP_DEFLATE, taken.words[3]);
    EXPECT_EQ(htons(0x4321), taken.spi[0]) << "the CPI as its wire bytes lie";
    // The own CPI is copied from the offered entry of the same algorithm, so the slot then holds
    // both directions.
    EXPECT_EQ(0x0A0Au, taken.spi[1]);
    Child* nothingOffered = exchange(false);
    ASSERT_TRUE(procNTF2(nothingOffered, &deflate, first(deflate), IKE2_NTF_ANY));
    EXPECT_EQ(0u, nothingOffered->entries.slots[IKE_PROTO_IPCOMP].words[3]);

    // An algorithm IKEv2 cannot name: LP/359, the writer fails.
    Child* bad = exchange(false);
    bad->ipcomp.add(0x1100300, cpiA);
    IkeOutMessage refused;
    memset(refused.allocate(place), 0, place);
    // False with a place given is a real failure and not a deferral. The two are told apart by the
    // exchange's result, which is set here.
    EXPECT_FALSE(formNTF2(bad, &refused, place, nullptr, IKE2_N_IPCOMP_SUPPORTED, 0));
    EXPECT_EQ(82u << 16 | 359, bad->result);
    EXPECT_EQ(place, refused.size());
}

namespace {

// For a SUBNET the second value is the mask. In a RANGE, which is how it arrives at the peer, the
// second value is the last address.
IkeSingleTrSel subnetSel(uint32_t network, uint32_t mask) {
    IkeSingleTrSel t;
    t.kind = IkeSingleTrSel::SUBNET;
    t.first = network;
    t.second = mask;
    return t;
}
IkeSingleTrSel hostSel(uint32_t address, uint8_t protocol, uint16_t port) {
    IkeSingleTrSel t;
    t.kind = IkeSingleTrSel::SINGLE;
    t.first = address;
    t.protocol = protocol;
    t.portFrom = t.portTo = port;
    return t;
}
// The payload formed last, as a received message carries it.
Message asReceived(const IkeOutMessage& out, uint8_t type) {
    // The old header is removed and Builder writes a new one. The caller has to name the type
    // because a payload does not carry its own: it stands in the next-payload field of what
    // precedes it.
    const IkePayload p(out.data() + out.currentPld);
    const uint8_t* b = out.data() + out.currentPld + 4;
    return Message(Builder(0x20, 36, 0x20, 1).payload(type, Bytes(b, b + p.length() - 4)).done());
}

struct Rows : SaExchange {};

}  // namespace

TEST_F(Rows, InvalidKeAndKeRows) {
    // Converts the group numbers used on the wire into the long ids. 0 means the number is
    // unknown, so both are asserted before anything is compared with them.
    const uint32_t modp2048 = dhConvertI2L(14, 0), ecp256 = dhConvertI2L(19, 0);
    ASSERT_NE(0u, modp2048);
    ASSERT_NE(0u, ecp256);
    // The responder chose MODP-2048 but received ECP-256: INVALID_KE_PAYLOAD, variant 2.
    Child* resp = exchange(true);
    IkeKe2 received;
    received.receivedGroup = 19;
    Ike2SaInfo info;
    info.dhGroup = modp2048;
    IkeOutMessage out;
    ASSERT_TRUE(formPld_NTFKE(resp, &out, received, info));
    ASSERT_EQ(10u, out.size());
    // Length 10, no protocol, no SPI, type 17, and as data the wanted group 14 in two bytes: 8 + 2
    // = 10.
    EXPECT_EQ(Bytes({0, 0, 0, 10, 0, 0, 0, 17, 0, 14}), Bytes(out.data(), out.data() + 10));
    EXPECT_EQ(IKE2_VARIANT_RETRY_KE, resp->variant());
    Child* same = exchange(true);
    received.receivedGroup = 14;
    IkeOutMessage none;
    ASSERT_TRUE(formPld_NTFKE(same, &none, received, info));
    EXPECT_EQ(0u, none.size()) << "the received group was chosen";

    // The initiator offered 19 then 14 and ran 19: the answer switches it to 14 and retries.
    Child* init = exchange(false);
    IkeKe2 ke;
    // The order is the initiator's preference, and algorithm is the group it has already used for
    // its first KE payload. Group 14 has to be among the candidates for the switch tested here.
    ke.candidates = {19, 14};
    ke.algorithm = ecp256;
    // Feeds the initiator the very payload the responder wrote above, so the writer and the reader
    // are checked against each other.
    Message m = asReceived(out, 41);
    ASSERT_TRUE(procPld_NTFKE(init, &m, first(m), ke));
    EXPECT_EQ(modp2048, ke.algorithm);
    EXPECT_EQ(IKE2_VARIANT_RETRY_KE, init->variant());
    Message other = notifyMessage(14);
    EXPECT_FALSE(procPld_NTFKE(init, &other, first(other), ke)) << "only INVALID_KE_PAYLOAD";

    // KE forming: nothing without a group at the responder; a group without a number fails the exchange.
    Child* noGroup = exchange(true);
    IkeKe2 empty;
    IkeOutMessage keOut;
    // A group of 0 means no Diffie-Hellman was agreed, which is a normal case for a responder: no
    // payload and no failure. A nonzero group that has no wire number, as tested next, does fail
    // the exchange.
    ASSERT_TRUE(formPld_KE2(noGroup, &keOut, empty));
    EXPECT_EQ(0u, keOut.size());
    EXPECT_EQ(IKE_RESULT_NOT_STARTED, noGroup->result);
    Child* bad = exchange(false);
    IkeKe2 unnamed;
    unnamed.algorithm = 0x7FFF0000;
    ASSERT_TRUE(formPld_KE2(bad, &keOut, unnamed));
    EXPECT_EQ(0u, keOut.size());
    EXPECT_EQ(86u << 16 | 406, bad->result);
    EXPECT_EQ(0x7FFF0000u, bad->resultValue);

    // KE receipt: group 0 fails the message (156), the row still accepts; a group is taken.
    Child* r = exchange(true);
    IkeKe2 peerKe;
    Message group0(Builder(0x20, 36, 0x20, 1).payload(34, Bytes{0, 0, 0, 0, 1, 2, 3}).done());
    EXPECT_TRUE(procPld_KE2(r, &group0, first(group0), peerKe));
    EXPECT_EQ(156u, group0.errorReason());
    Message group14(Builder(0x20, 36, 0x20, 1).payload(34, Bytes{0, 14, 0, 0, 1, 2, 3}).done());
    EXPECT_TRUE(procPld_KE2(r, &group14, first(group14), peerKe));
    EXPECT_FALSE(group14.hasError());
    EXPECT_EQ(14, peerKe.receivedGroup);
    // The body has 7 bytes, of which the group and the reserved field take 4, leaving 3 of key
    // data.
    EXPECT_EQ(3, peerKe.receivedLength);
}

TEST_F(Rows, CookieKeptByTheInitiatorAndSentBack) {
    // Any length is taken as it comes; 40 bytes do not fit the inline room.
    Bytes data(40);
    // Multiplying by 7 gives 40 different byte values even after the cut to 8 bits, so a shifted
    // or partly copied cookie cannot compare equal.
    for (size_t i = 0; i < data.size(); ++i) data[i] = (uint8_t)(i * 7 + 1);
    Child* init = exchange(false);
    IkeData<32u> cookie;
    Message other = notifyMessage(IKE2_N_NATD_SOURCE, Bytes(20, 0));
    EXPECT_FALSE(procCookie(init, &other, first(other), cookie)) << "only COOKIE is claimed";
    Message m = notifyMessage(IKE2_N_COOKIE, data);
    ASSERT_TRUE(procCookie(init, &m, first(m), cookie));
    EXPECT_EQ(data, Bytes(cookie.data(), cookie.data() + cookie.size()));
    EXPECT_EQ(IKE2_VARIANT_RETRY_COOKIE, init->variant());
    // A newer cookie replaces the older one (back into the inline room).
    Message shorter = notifyMessage(IKE2_N_COOKIE, Bytes(8, 0xCC), 2);
    ASSERT_TRUE(procCookie(init, &shorter, first(shorter), cookie)) << "protocol 2 only warns";
    EXPECT_EQ(Bytes(8, 0xCC), Bytes(cookie.data(), cookie.data() + cookie.size()));
    EXPECT_FALSE(cookie.onHeap());

    // The responder keeps nothing of a COOKIE it receives.
    Child* resp = exchange(true);
    IkeData<32u> none;
    ASSERT_TRUE(procCookie(resp, &m, first(m), none));
    EXPECT_EQ(0u, none.size());
    EXPECT_EQ(IKE2_VARIANT_RETRY_COOKIE, resp->variant());

    // Sent back: nothing while empty; else the data as received, counted once.
    IkeInfo before, after;
    // The counters belong to the whole list and keep earlier counts, so the difference is checked.
    // Both formings lie between the two readings; an increase of exactly 1 also proves that the
    // empty cookie was not counted.
    ikeSaList.getInfo(before);
    IkeOutMessage empty;
    ASSERT_TRUE(formCookie(init, &empty, IkePayload(), none));
    EXPECT_EQ(0u, empty.size());
    cookie.assign(data.data(), (uint16_t)data.size());
    IkeOutMessage out;
    ASSERT_TRUE(formCookie(init, &out, IkePayload(), cookie));
    ikeSaList.getInfo(after);
    EXPECT_EQ(before.w[IKE_STAT_COOKIES_SENT] + 1, after.w[IKE_STAT_COOKIES_SENT]);
    ASSERT_EQ(8u + data.size(), out.size());
    const Ike2Notify n(IkePayload(out.data()));
    EXPECT_EQ(IKE2_N_COOKIE, n.type());
    EXPECT_EQ(0, n.protocol());
    EXPECT_EQ(0, n.spiSize());
    EXPECT_EQ(data, Bytes(n.data(), n.data() + n.dataLength()));
}

TEST_F(Rows, SelectorsFetchedFormedAndReceived) {
    gLookupSel = IkeTrSel();
    // Side 0 is a subnet with any port, side 1 a single host limited to one protocol and port. The
    // two differ in kind, so mixing up the sides would be noticed at the responder.
    gLookupSel.first[0] = subnetSel(0xC0A80100, 0xFFFFFF00);
    gLookupSel.first[1] = hostSel(0x0A000002, 17, 500);
    gLookupFinds = true;
    Child* init = exchange(false);
    init->encap.mode = 2;
    IkeOutMessage tsi, tsr;
    ASSERT_TRUE(formPld_TS(init, &tsi, 0, true));
    EXPECT_TRUE(gLookupTransport) << "transport mode asked for";
    ASSERT_TRUE(formPld_TS(init, &tsr, 1, false));
    EXPECT_EQ(IKE_RESULT_NOT_STARTED, init->result);
    // This comes to 24 bytes: 4 of payload header, 4 for the selector count with its reserved
    // bytes, and 16 for one IPv4 selector, which has 8 fixed bytes and two 4-byte addresses.
    ASSERT_EQ(4u + 8u + 16u - 4u, tsi.size()) << "header, count word, one selector";

    // The responder reads TSi as the peer's local side (its side 1), TSr as side 0.
    Child* resp = exchange(true);
    Message mi = asReceived(tsi, 44), mr = asReceived(tsr, 45);
    // The last argument is the payload's side as the sender sees it. Side 0 is stored in first[1]
    // and side 1 in first[0], because the two ends look at the tunnel from opposite directions.
    ASSERT_TRUE(procPld_TS(resp, &mi, first(mi), 0));
    ASSERT_TRUE(procPld_TS(resp, &mr, first(mr), 1));
    EXPECT_FALSE(mi.hasError());
    EXPECT_EQ(IkeSingleTrSel::RANGE, resp->peerSel.first[1].kind) << "a subnet goes as a range";
    EXPECT_EQ(0xC0A80100u, resp->peerSel.first[1].first);
    // Network 0xC0A80100 with mask 0xFFFFFF00 leaves the last byte free, so the range ends at
    // 0xC0A801FF.
    EXPECT_EQ(0xC0A801FFu, resp->peerSel.first[1].second);
    EXPECT_EQ(17, resp->peerSel.first[0].protocol);
    EXPECT_EQ(500, resp->peerSel.first[0].portFrom);

    // A lookup without selectors ends the exchange with LP/604; nothing is formed.
    gLookupFinds = false;
    Child* none = exchange(false);
    IkeOutMessage empty;
    ASSERT_TRUE(formPld_TS(none, &empty, 0, true));
    EXPECT_EQ(IKE2_LP_NO_SELECTORS, none->result);
    // Restored because the flag is global and SetUp does not reset it for the next test.
    gLookupFinds = true;
}

namespace {

// CPIs as the IPComp list keeps them (wire order).
uint16_t wire16(uint16_t v) {
    // Writes the value high byte first into the variable's memory. On a little-endian machine
    // 0x0102 would be held as 0x0201; the repeated bytes used below, such as 0x0101, look the same
    // either way.
    uint16_t w;
    ikePut16(reinterpret_cast<uint8_t*>(&w), v);
    return w;
}
constexpr uint32_t kEsp = IKE2_PB_ESP, kIpc = IKE2_PB_IPCOMP;
constexpr uint32_t kMode = 0, kComp = 3;

}  // namespace

TEST_F(SaExchange, IpCompOfferReservesOneCpiForEveryAlgorithm) {
    // Both sets belong to the same proposal index, so IPComp is offered together with ESP and not
    // as an alternative to it.
    policy_.proposals = {{{kEsp, {{kCipher, kAes128}, {kInteg, kSha256}}},
                          {kIpc, {{kMode, 1}, {kComp, IKE2_COMP_DEFLATE}, {kComp, IKE2_COMP_LZS}}}}};
    Child* init = exchange(false);
    Ike2SaInfo offer = child();
    IkeOutMessage out, again;
    ASSERT_TRUE(formPldSA2(init, &out, offer, &rule_, init, nullptr, nullptr, nullptr));
    ASSERT_EQ(IKE_RESULT_NOT_STARTED, init->result);
    EXPECT_EQ(kEsp | kIpc, offer.chosen);
    const uint32_t cpi = init->entries.slots[2].spi[1];
    ASSERT_NE(0u, cpi);
    ASSERT_EQ(2u, init->ipcomp.size());
    // The slot and the list both hold the CPI as its wire bytes lie.
    EXPECT_EQ(std::make_pair(IKE2_COMP_DEFLATE, (uint16_t)cpi), init->ipcomp.at(0));
    EXPECT_EQ(std::make_pair(IKE2_COMP_LZS, (uint16_t)cpi), init->ipcomp.at(1));
    EXPECT_EQ(1u, init->encap.mode);
    // The IPComp sets are not written into the SA payload; a new message keeps the CPI and list.
    ASSERT_TRUE(formPldSA2(init, &again, offer, &rule_, init, nullptr, nullptr, nullptr));
    // Two algorithms and two formings have led to a single reservation, because the algorithms
    // share the CPI and a filled slot is not reserved again.
    EXPECT_EQ(1u, gReserved[IKE_PROTO_IPCOMP]);
    EXPECT_EQ(2u, init->ipcomp.size());
    Ike2SaInfo parsed = child();
    policy_.setProtocols.clear();
    Child* resp = exchange(true);
    ASSERT_EQ(0u, processPldSA2(resp, formed(out), parsed, &rule_, resp, nullptr, nullptr, 0, log_));
    EXPECT_EQ(IKE2_PB_ESP, parsed.chosen) << "nothing offered in IPCOMP_SUPPORTED: no IPComp";
    for (uint16_t p : policy_.setProtocols) EXPECT_EQ(IKE2_PB_ESP, p);

    // A rekey keeps the rekeyed SA's CPI.
    Child* rekey = exchange(false);
    // The SPIs of the SA being rekeyed, in the order of the slots. Only the IPComp entry is set,
    // and the unchanged reservation count below shows that it was used in place of a new one.
    const unsigned old[3] = {0, 0, 0x4242};
    IkeOutMessage rekeyed;
    ASSERT_TRUE(formPldSA2(rekey, &rekeyed, offer, &rule_, rekey, nullptr, old, nullptr));
    EXPECT_EQ(0x4242u, rekey->entries.slots[2].spi[1]);
    EXPECT_EQ(1u, gReserved[IKE_PROTO_IPCOMP]);
    rekey->entries.slots[2].spi[1] = 0;

    struct Case {
        const char* what;
        std::vector<Set> sets;
        uint32_t result, value;
    };
    // Each policy is inconsistent in one way: IPComp with nothing to carry it, an IPComp set
    // without a mode, and two IPComp sets that disagree on the mode. The exchange fails before
    // anything is written or put into the list.
    const Case cases[] = {
        {"IPComp alone", {{kIpc, {{kMode, 1}, {kComp, IKE2_COMP_DEFLATE}}}}, 82u << 16 | 403, 4},
        {"no mode", {{kEsp, {{kCipher, kAes128}}}, {kIpc, {{kComp, IKE2_COMP_DEFLATE}}}}, 82u << 16 | 100, 0},
        {"modes differ",
         {{kEsp, {{kCipher, kAes128}}},
          {kIpc, {{kMode, 1}, {kComp, IKE2_COMP_DEFLATE}}},
          {kIpc, {{kMode, 2}, {kComp, IKE2_COMP_LZS}}}},
         82u << 16 | 407,
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        policy_.proposals = {c.sets};
        Child* x = exchange(false);
        Ike2SaInfo info = child();
        IkeOutMessage msg;
        ASSERT_TRUE(formPldSA2(x, &msg, info, &rule_, x, nullptr, nullptr, nullptr));
        EXPECT_EQ(c.result, x->result);
        EXPECT_EQ(c.value, x->resultValue);
        EXPECT_EQ(0u, msg.size()) << "nothing formed";
        EXPECT_EQ(0u, x->ipcomp.size());
    }
}

TEST_F(SaExchange, ResponderRatesIpCompEntriesAndAnswersWithItsCpi) {
    policy_.proposals = {{{kEsp, {{kCipher, kAes128}, {kInteg, kSha256}}}}};
    Child* init = exchange(false);
    Ike2SaInfo offer = child();
    IkeOutMessage out;
    ASSERT_TRUE(formPldSA2(init, &out, offer, &rule_, init, nullptr, nullptr, nullptr));

    struct Case {
        const char* what;
        int32_t deflate, lzs;  // ratings
        uint32_t existing;     // the inbound CPI already paired with the peer's, 0 none
        uint32_t algorithm, peerCpi;
    };
    // A refused entry or one whose rule is gone (-1) is passed over, and the other may still win:
    // -1 and 4 give LZS. This differs from a negative rating of a whole set, which fails the
    // exchange. If no entry is left, the child SA is made without IPComp.
    const Case cases[] = {
        {"lower rating wins", 7, 3, 0, IKE2_COMP_LZS, 0x0202},
        {"first of equals", 3, 3, 0, IKE2_COMP_DEFLATE, 0x0101},
        {"refused entry skipped, existing CPI reused", 4095, 9, 0x0B0B, IKE2_COMP_LZS, 0x0202},
        {"rule gone for one entry", -1, 4, 0, IKE2_COMP_LZS, 0x0202},
        {"none acceptable", 4095, 5000, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        gInSas.clear();
        gInSaLookups.clear();
        if (c.existing != 0) gInSas[{IKE_PROTO_IPCOMP, c.peerCpi}] = c.existing;
        const int32_t d = c.deflate, l = c.lzs;
        policy_.rate = [d, l](const IkeSaParams& p) {
            // ESP is rated 0 in every case, so the SA payload is accepted throughout and only the
            // IPComp ratings decide the outcome.
            return p.protocol != IKE2_PB_IPCOMP ? 0 : p.transform[kComp] == IKE2_COMP_DEFLATE ? d : l;
        };
        policy_.ipcompRatings.clear();
        policy_.setProtocols.clear();
        gReserved.clear();
        Child* resp = exchange(true);
        // Stands in for two received IPCOMP_SUPPORTED notifications. They have to be in the list
        // before processPldSA2, which picks one of them.
        resp->ipcomp.add(IKE2_COMP_DEFLATE, wire16(0x0101));
        resp->ipcomp.add(IKE2_COMP_LZS, wire16(0x0202));
        Ike2SaInfo choice = child();
        ASSERT_EQ(0u, processPldSA2(resp, formed(out), choice, &rule_, resp, nullptr, nullptr, 0, log_));
        EXPECT_EQ(1u, resp->encap.mode) << "tunnel when no mode was asked for";
        // Both entries are rated in every case, even when the first is acceptable, since a later
        // one may have a lower rating.
        ASSERT_EQ(2u, policy_.ipcompRatings.size());
        for (uint32_t i = 0; i < 2; ++i) {
            EXPECT_EQ(i, policy_.ipcompRatings[i][0]) << "the entry's index";
            EXPECT_EQ(0u, policy_.ipcompRatings[i][1]) << "protocols 0";
            EXPECT_EQ(1u, policy_.ipcompRatings[i][2]);
        }
        // A reference, so the checks after formPldSA2 see the CPI which that call puts into the
        // same slot.
        const IkeIPsecSa::Slot& slot = resp->entries.slots[2];
        const bool used = c.algorithm != 0;
        EXPECT_EQ(used, resp->negotiated[2]);
        EXPECT_EQ(c.algorithm, slot.words[kComp]);
        EXPECT_EQ(c.peerCpi, slot.spi[0]);
        EXPECT_EQ(kEsp | (used ? kIpc : 0), choice.chosen);
        ASSERT_FALSE(policy_.setProtocols.empty());
        // The mask already contains the IPComp bit, so the entry has to be chosen before the SA's
        // own sets are rated.
        for (uint16_t p : policy_.setProtocols) EXPECT_EQ(kEsp | (used ? kIpc : 0), p);

        IkeOutMessage answer;
        ASSERT_TRUE(formPldSA2(resp, &answer, choice, &rule_, resp, nullptr, nullptr, nullptr));
        EXPECT_EQ(IKE_RESULT_NOT_STARTED, resp->result);
        if (!used) {
            EXPECT_EQ(0u, resp->ipcomp.size()) << "the list is emptied";
            EXPECT_EQ(0u, gReserved[IKE_PROTO_IPCOMP]);
            continue;
        }
        ASSERT_EQ(1u, gInSaLookups.size());
        EXPECT_EQ(sa_->mySpi, gInSaLookups[0].first);
        EXPECT_EQ(IkeIpPort(0x0A000002, 0), gInSaLookups[0].second) << "no NAT traversal: no port";
        // An inbound CPI already paired with the peer's is used again, and then no reservation may
        // take place.
        if (c.existing != 0) {
            EXPECT_EQ(c.existing, slot.spi[1]);
            EXPECT_EQ(0u, gReserved[IKE_PROTO_IPCOMP]);
        } else {
            EXPECT_NE(0u, slot.spi[1]);
            EXPECT_EQ(1u, gReserved[IKE_PROTO_IPCOMP]);
        }
        // A second answer (retransmission) keeps the CPI.
        const uint32_t cpi = slot.spi[1];
        IkeOutMessage again;
        ASSERT_TRUE(formPldSA2(resp, &again, choice, &rule_, resp, nullptr, nullptr, nullptr));
        EXPECT_EQ(cpi, slot.spi[1]);
        EXPECT_EQ(1u, gInSaLookups.size());
        // The initiator reads the answer as a plain ESP proposal.
        Ike2SaInfo taken = child();
        Child* peer = exchange(false);
        EXPECT_EQ(0u, processPldSA2(peer, formed(answer), taken, &rule_, peer, nullptr, nullptr, 0, log_));
        EXPECT_EQ(kEsp, taken.chosen);
    }
}

// A CPI found paired with the peer's belongs to that existing SA: an
// exchange that ends without success gives back only a CPI it reserved.
TEST_F(SaExchange, AnUnsuccessfulEndKeepsABorrowedCpiAndGivesBackAReservedOne) {
    policy_.proposals = {{{kEsp, {{kCipher, kAes128}, {kInteg, kSha256}}}}};
    Child* init = exchange(false);
    Ike2SaInfo offer = child();
    IkeOutMessage out;
    ASSERT_TRUE(formPldSA2(init, &out, offer, &rule_, init, nullptr, nullptr, nullptr));
    policy_.rate = [](const IkeSaParams&) { return 0; };
    // The borrowed CPI is tried first, then, with 0, one that the exchange has to reserve for
    // itself.
    for (const uint32_t existing : {0x0B0Bu, 0u}) {
        SCOPED_TRACE(existing);
        gInSas.clear();
        if (existing != 0) gInSas[{IKE_PROTO_IPCOMP, 0x0101}] = existing;
        Child* resp = exchange(true);
        resp->ipcomp.add(IKE2_COMP_DEFLATE, wire16(0x0101));
        Ike2SaInfo choice = child();
        ASSERT_EQ(0u, processPldSA2(resp, formed(out), choice, &rule_, resp, nullptr, nullptr, 0, log_));
        IkeOutMessage answer;
        ASSERT_TRUE(formPldSA2(resp, &answer, choice, &rule_, resp, nullptr, nullptr, nullptr));
        // Copied by value, because end() deletes the exchange and its slots before the released
        // SPIs are searched.
        const uint32_t cpi = resp->entries.slots[IKE_PROTO_IPCOMP].spi[1];
        ASSERT_NE(0u, cpi);
        if (existing != 0) {
            EXPECT_EQ(existing, cpi);
        }
        // resp is the last exchange added. It has to leave the list before it is ended here, or
        // TearDown would end it a second time.
        exchanges_.pop_back();
        v2().releasedSpis.clear();
        end(resp, true);
        const std::pair<unsigned, uint32_t> given(IKE_PROTO_IPCOMP, cpi);
        const bool released =
            std::find(v2().releasedSpis.begin(), v2().releasedSpis.end(), given) != v2().releasedSpis.end();
        EXPECT_EQ(existing == 0, released) << (existing ? "the existing SA's CPI must stay" : "its own goes back");
    }
}

TEST_F(SaExchange, InitiatorTakesTheAcceptedIpCompEntry) {
    policy_.proposals = {{{kEsp, {{kCipher, kAes128}, {kInteg, kSha256}}},
                          {kIpc, {{kMode, 2}, {kComp, IKE2_COMP_DEFLATE}, {kComp, IKE2_COMP_LZS}}}}};
    Child* init = exchange(false);
    Child* resp = exchange(true);
    Ike2SaInfo offer = child();
    IkeOutMessage out, answer;
    ASSERT_TRUE(formPldSA2(init, &out, offer, &rule_, init, nullptr, nullptr, nullptr));
    Ike2SaInfo choice = child();
    ASSERT_EQ(0u, processPldSA2(resp, formed(out), choice, &rule_, resp, nullptr, nullptr, 0, log_));
    ASSERT_TRUE(formPldSA2(resp, &answer, choice, &rule_, resp, nullptr, nullptr, nullptr));

    // Without an accepted entry the answer is taken without IPComp.
    Ike2SaInfo plain = child();
    policy_.ipcompRatings.clear();
    ASSERT_EQ(0u, processPldSA2(init, formed(answer), plain, &rule_, init, nullptr, nullptr, 0, log_));
    EXPECT_EQ(kEsp, plain.chosen);
    EXPECT_FALSE(init->negotiated[2]);
    EXPECT_TRUE(policy_.ipcompRatings.empty());

    // The responder's IPCOMP_SUPPORTED for LZS marked the slot: peer CPI and algorithm.
    IkeIPsecSa::Slot& slot = init->entries.slots[2];
    // Filled by hand with values that no reservation would give, so the checks below show that
    // processing the answer keeps both CPIs.
    slot.spi[0] = 0x0C0C;
    slot.spi[1] = 0x0D0D;
    slot.words[kComp] = IKE2_COMP_LZS;
    policy_.setProtocols.clear();
    policy_.indexes.clear();
    // Refuses IPComp on purpose. The entry is still negotiated afterwards, so the initiator asks
    // for the rating but does not let it undo what it offered and the peer accepted.
    policy_.rate = [](const IkeSaParams& p) { return p.protocol == IKE2_PB_IPCOMP ? 4095 : 0; };
    Ike2SaInfo taken = child();
    // The same answer as before, without any mention of IPComp in it. Only the marked slot makes
    // the difference between ESP alone and ESP with IPComp.
    ASSERT_EQ(0u, processPldSA2(init, formed(answer), taken, &rule_, init, nullptr, nullptr, 0, log_));
    ASSERT_EQ(1u, policy_.ipcompRatings.size());
    EXPECT_EQ((std::array<uint32_t, 4>{(uint32_t)-1, 0, 2, IKE2_COMP_LZS}), policy_.ipcompRatings[0])
        << "index -1, protocols 0, the exchange's mode; the rating itself is not used";
    EXPECT_TRUE(init->negotiated[2]);
    EXPECT_EQ(kEsp | kIpc, taken.chosen);
    EXPECT_EQ(0x0C0Cu, slot.spi[0]);
    EXPECT_EQ(2u, slot.words[kMode]);
    EXPECT_EQ(IKE2_COMP_LZS, slot.words[kComp]);
    ASSERT_FALSE(policy_.setProtocols.empty());
    for (uint16_t p : policy_.setProtocols) EXPECT_EQ(kEsp | kIpc, p);
}

// The host table's entries these doubles play.
const bool g_hostEntries = [] {
    // Runs while the program's globals are initialised, before main and so before any test. The
    // table is taken by reference; with a copy the doubles would not be reached.
    IkeHostOps& table = ikeHostTable();
    table.lpGetIke2IPsecTrSel = lpGetIke2IPsecTrSel;
    table.sadbReserveSPI = sadbReserveSPI;
    table.sadbGetInSa = sadbGetInSa;
    table.sadbOutSaStatus = sadbOutSaStatus;
    table.sadbDeleteOutSa = sadbDeleteOutSa;
    return true;
}();

// The first offer, before the peer approved any vendor ID: the exchange
// offers this product's own, and with it the private transforms are formed.
TEST_F(SaExchange, TheFirstOfferFormsPrivateTransformsUnderTheOfferedVendorId) {
    constexpr uint32_t kGostCbc = 0x2004020;
    policy_.proposals = {{{IKE2_PB_ESP, {{kCipher, kGostCbc}, {kInteg, kSha256}}}}};
    Child* init = exchange(false);
    // Only the offered set contains the own vendor ID; the approved set does not, as the next line
    // makes sure. The transform must therefore be formed on the strength of the offer alone.
    init->offeredVids = ikeVidBit(IKE_VID_OWN);
    ASSERT_EQ(0u, init->approvedVids & ikeVidBit(IKE_VID_OWN));
    const int id = ike2TransformIdOf(1, kGostCbc, ikeVidBit(IKE_VID_OWN));
    // A positive id is needed for the search below to mean anything, since the id's two bytes are
    // what is looked for.
    ASSERT_GT(id, 0) << "a private transform id";
    Ike2SaInfo offer = child();
    IkeOutMessage out;
    ASSERT_TRUE(formPldSA2(init, &out, offer, &rule_, init, nullptr, nullptr, nullptr));
    EXPECT_EQ(IKE_RESULT_NOT_STARTED, init->result);
    // Transform type 1, reserved, the id.
    const uint8_t transform[] = {1, 0, uint8_t(id >> 8), uint8_t(id)};
    // std::search returns the end of the range when the four bytes are missing, so any other
    // result means the transform was written, wherever in the payload it lies.
    EXPECT_NE(out.data() + out.size(), std::search(out.data(), out.data() + out.size(), transform, transform + 4))
        << toHex(out.data(), out.size());
}
