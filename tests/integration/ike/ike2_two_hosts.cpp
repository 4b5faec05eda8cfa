// The two-ends fixture and the scripted nonces (the engine's random draw
// is wrapped at link time: -Wl,--wrap of cryptoGetRandomData).
#include "ike2_two_hosts.h"

#include <string.h>

#include <deque>
#include <set>

#include "ike/ike1_main_mode.h"
#include "ike/ike1_policy.h"
#include "ike/ike1_sa.h"
#include "ike/ike1_sa_payload.h"
#include "ike/ike_clock.h"
#include "ike/ike_crypto.h"
#include "ike/ike_host.h"
#include "ike/ike_rcvd.h"
#include "ike/ike_ops.h"
#include "ike/ike_requests.h"
#include "ike/ike_sa_list.h"
#include "ike/ike_timer.h"
#include "ike/ike_version.h"
#include "ike2/ike2_cookie.h"
#include "ike2/ike2_exchanges.h"
#include "ike2/ike2_fragment.h"
#include "ike2/ike2_payload_handlers.h"
#include "ike2/ike2_sa.h"
#include "ike2/ike2_sa_exchange.h"
#include "initiator_selector.h"
#include "sa_fixture.h"
#include "settingstore/server.h"

namespace {
std::deque<uint8_t> g_nonces;  // the tests run on one thread
std::set<size_t> g_handed;
int64_t g_ike2Status = -1;
IkeHostOps g_savedHost;
const IkeVersionOps* g_savedVersion1 = nullptr;

// The one ISAKMP proposal of the IKEv1 ends (AES-CBC-128, SHA2-256,
// MODP-2048, the preshared key), rated best, under IKE rule 1.
struct OneIke1Policy : Ike1Policy {
    int rateIke1ProtoSet(const IKE_RULE_ID&, IkeExchangeType, uint32_t, const TLogIdent&) override { return 0; }
    int rateIke1SaTransform(const IKE_RULE_ID&, IkeExchangeType, uint32_t, uint32_t, IkeSaParams&, uint32_t& value,
                            const TLogIdent&) override {
        value = 7;
        return 0;
    }
    bool getIke1Proposal(const IKE_RULE_ID&, IkeExchangeType, uint32_t index, IkeSaSingleProposal& p,
                         const TLogIdent&) override {
        if (index != 0) return true;
        p.addParam(IKE1_PB_ISAKMP, 0, 0x2000100, false);
        p.addParam(IKE1_PB_ISAKMP, 1, 0x1005000, false);
        p.addParam(IKE1_PB_ISAKMP, 2, 0x2002F10, false);
        p.addParam(IKE1_PB_ISAKMP, 5, 0x1006300, false);
        p.addParam(IKE1_PB_ISAKMP, 6, 28800, false);
        return true;
    }
    bool getIkeRuleAsResponder(IkeSaGoal, const IkeIpPort&, const IkeIpPort&, const IkeIdPtr&, IKE_RULE_ID& rule,
                               const TLogIdent&) override {
        rule = IKE_RULE_ID(1);
        return true;
    }
    bool clarifyIke1RuleAsResponder(IkeSaGoal, const IkeIpPort&, const IkeIpPort&, const IkeIdPtr&, const IkeSaParams&,
                                    IKE_RULE_ID& rule, const TLogIdent&) override {
        rule = IKE_RULE_ID(1);
        return true;
    }
} g_ike1Policy;

// The own credential: the fixture's preshared key, the local address as
// the identity of an SA without one. The peer's needs nothing.
void openMyCredential1(IkeQueryOpenMyCredential& q) {
    IkeSa* sa = q.exchange->sa();
    if (sa != nullptr && sa->myIdent.type() == IKE_ID_NONE) {
        uint8_t address[4];
        ikePut32(address, sa->local.address);
        sa->myIdent.set(IKE_ID_IPV4, address, 4);
    }
    static char name[] = "ike-t";
    CRD_HANDLE c;
    c.kind = IKE_CRD_PSK;
    c.object = name;
    (void)q.setParam(IKE1_QP_MY_CREDENTIAL, reinterpret_cast<const uint8_t*>(&c));  // phase 1 takes every handle
    q.done(0, 0);
}
void openPeerCredential1(IkeQueryOpenPeerCredential& q) { q.done(0, 0); }
void verifyAuth1(IkeQueryVerifyAuth& q) { q.done(0, 0); }
uint32_t rateExchange1(const IKE_RULE_ID&, IkeExchangeType) { return 10; }  // a tie keeps Main Mode

// The IKEv1 ends: the real version and its payload handlers in place of
// the fake, the policy and the credentials above, the rules of version 1.
void useIke1() {
    ikeRegisterVersion(&ike1Version);
    ike1SetPayloadHandlers();
    ike1SetPolicy(&g_ike1Policy);
    IkeHostOps& table = ikeHostTable();
    table.ike1OpenMyCredential = openMyCredential1;
    table.ike1OpenPeerCredential = openPeerCredential1;
    table.ike1VerifyAuth = verifyAuth1;
    table.lpRateIke1Exchange = rateExchange1;
    ikt::host().responderRules = {{1, IKE_RULE_ID{1}}};
    ikt::host().initiatorRules = {{1, IKE_RULE_ID{1}}};
    ikt::host().addresses = {{1, {{IkeIpPort(ikt::Ike2TwoHosts::kA, 500), IkeIpPort(ikt::Ike2TwoHosts::kB, 500)}}}};
}
}  // namespace

extern "C" int __real__Z19cryptoGetRandomDataPvPhj(void* source, uint8_t* buffer, uint32_t length);
// A nonce draw (32 bytes) takes the next scripted nonce when there is one.
extern "C" int __wrap__Z19cryptoGetRandomDataPvPhj(void* source, uint8_t* buffer, uint32_t length) {
    if (length != 32 || g_nonces.empty()) return __real__Z19cryptoGetRandomDataPvPhj(source, buffer, length);
    memset(buffer, g_nonces.front(), length);
    g_nonces.pop_front();
    return 0;
}

namespace ikt {

void scriptNonce(uint8_t fill) { g_nonces.push_back(fill); }
void clearScriptedNonces() { g_nonces.clear(); }

void Ike2TwoHosts::SetUp() {
    StdProviderCase::SetUp();
    host().reset();
    clearScriptedNonces();
    g_handed.clear();
    g_now = 200000;
    ikeSetClock(fakeClock);
    timerService.setBase(g_now - 1);
    ike2SetPayloadHandlers();
    ike2SetExchangeUnit();
    ike2SetFragmentUnit();
    ikeSaList.setMode(IKE_MODE_ON);
    ikeSaList.setHaMode(IKE_HA_ACTIVE);  // the SK keys are kept as cluster copies
    ikeCookie.reset();
    host().ownPsk = host().peerPsk = "ike-t";
    host().psks = {{"ike-t", "test psk"}};
    host().ownEmail = "hosts@kormine.test";
    host().ruleLogLevel = 2;
    host().responderRules[2] = IKE_RULE_ID{1};
    host().initiatorRules = {{2, IKE_RULE_ID{1}}};
    host().addresses[2] = {{IkeIpPort(kA, 500), IkeIpPort(kB, 500)}};
    // AES-CBC-128, SHA2-256 (PRF and 128-bit integrity), MODP-2048.
    khost::policy().ikeList = {{2, 0x2002f10}, {4, 0x6005000}, {1, 0x66005000}, {5, 0x1006300}};
    khost::policy().ipsecList = {{2, 0x2002f10}, {1, 0x66005000}};
    khost::policy().refuseSelectors = false;
    khost::pool().serve(false);  // no end must be configured here
    ike2SetSaPolicy(khost::ike2Policy());
    g_ike2Status = LPARAMS::server.IKE.IKE2_STATUS.getValue();
    LPARAMS::server.IKE.IKE2_STATUS.setValue(2);  // initiating enabled
    g_savedHost = ikeHostTable();
    g_savedVersion1 = ikeVersionOps(1);
    if (major == 1) useIke1();
}

void Ike2TwoHosts::TearDown() {
    SaCore::drainTable();
    if (a != nullptr) ikeSaList.releaseSa(a);
    if (b != nullptr) ikeSaList.releaseSa(b);
    a = b = nullptr;
    clearScriptedNonces();
    if (g_ike2Status >= 0) LPARAMS::server.IKE.IKE2_STATUS.setValue(g_ike2Status);
    ike2SetSaPolicy(nullptr);
    if (major == 1) {
        ike1SetPolicy(nullptr);
        if (g_savedVersion1 != nullptr)
            ikeRegisterVersion(g_savedVersion1);
        else
            ikeUnregisterVersion(1);
    }
    ikeHostTable() = g_savedHost;
    ikeSaList.setHaMode(IKE_HA_SINGLE);
    ikeSetClock(nullptr);
    StdProviderCase::TearDown();
}

namespace {
// A datagram one end sent, as the other end receives it.
struct Crossing : Message {
    explicit Crossing(const Datagram& d) : Message(d.bytes, d.remote.port) {
        remote = d.local;
        local = d.remote;
    }
};
}  // namespace

IkeSa* Ike2TwoHosts::deliver(size_t index) {
    g_handed.insert(index);
    Datagram d;
    if (!sentAt(index, d)) {
        ADD_FAILURE() << "no datagram " << index;
        return nullptr;
    }
    return receive(d);
}

void Ike2TwoHosts::drop(size_t index) { g_handed.insert(index); }

namespace {
// An IKEv1 datagram as its receiver takes it. Both ends' SAs share their
// cookies and the one table finds an SA by them alone, so a message to the
// initiator goes to its SA by its own cookie; the responder's is looked up
// (or made) as any received message's.
IkeSa* receive1(const ikt::Datagram& d) {
    IkeRcvdMessage m(d.local, d.remote, d.bytes.data(), (uint32_t)d.bytes.size());
    if (!m.checkReceived()) {
        ADD_FAILURE() << "a datagram the receiver refuses";
        return nullptr;
    }
    IkeSa* sa = d.remote.address == ikt::Ike2TwoHosts::kA ? ikeSaList.getSa(IkeHeader(d.bytes.data()).initiatorSpi64())
                                                          : m.getSa();
    if (sa == nullptr) return nullptr;
    sa->processEventNR(&m, false);
    ikeSaList.releaseSa(sa);
    return sa;
}
}  // namespace

IkeSa* Ike2TwoHosts::receive(const Datagram& d) {
    if (d.bytes.size() > 17 && (d.bytes[17] >> 4) == 1) return receive1(d);
    Crossing msg(d);
    if (!msg.checkHeader()) {
        ADD_FAILURE() << msg.error();
        return nullptr;
    }
    IkeSa* sa = getSA2(&msg);
    if (sa == nullptr) return nullptr;
    // This host has no kernel-level provider: the child keys open at user level.
    static_cast<Ike2Sa*>(sa)->keys.childFlagMask = 0x7FFFFFFF;
    if (serializeDelivery) {
        // Queued behind an exchange another thread is still sending from.
        IkeRcvdMessage queued(d.local, d.remote, d.bytes.data(), (uint32_t)d.bytes.size());
        if (queued.checkReceived())
            sa->processEventNR(&queued, false);
        else
            ADD_FAILURE() << "a datagram the receiver refuses";
    } else {
        msg.receive(sa);
    }
    ikeSaList.releaseSa(sa);
    return sa;
}

void Ike2TwoHosts::pump(size_t from) {
    Datagram d;
    for (size_t i = from; sentAt(i, d); ++i)
        if (g_handed.insert(i).second) receive(d);
}

void Ike2TwoHosts::advance(unsigned seconds) {
    g_now += seconds;
    timerService.tickTimer();
}

void Ike2TwoHosts::establish() {
    const IkeSimpleTrSel selector = initiatorTestSelector();
    ASSERT_TRUE(IkeCreateSa(selector, FILTER_ID{1}, IPSEC_RULE_ID{1}));
    pump(0);
    const std::vector<IkeSa*> ours = liveSas(kB), theirs = liveSas(kA);
    ASSERT_EQ(1u, ours.size());
    ASSERT_EQ(1u, theirs.size());
    a = ikeSaList.getSa(ours[0]->mySpi);
    b = ikeSaList.getSa(theirs[0]->mySpi);
    ASSERT_EQ(0xFA, a->getState()) << "A established with its child SA";
    ASSERT_EQ(0xFA, b->getState());
    ASSERT_EQ(1u, bundlesOf(a).size());
    ASSERT_EQ(1u, bundlesOf(b).size());
}

std::vector<IkeSa*> liveIkeSas(uint32_t peer) {
    std::vector<uint64_t> refs;
    ikeSaList.getSaList(refs);
    std::vector<IkeSa*> out;
    for (uint64_t ref : refs) {
        IkeSa* sa = ikeSaList.getSa(ref);
        if (sa == nullptr) continue;
        if (ikeSaPhase(sa->getState()) >= IKE_STATE_REKEY_RUNNING && (peer == 0 || sa->remote.address == peer))
            out.push_back(sa);
        ikeSaList.releaseSa(sa);  // the table keeps it while it lives
    }
    return out;
}

std::vector<IkeSa*> Ike2TwoHosts::liveSas(uint32_t peer) const { return liveIkeSas(peer); }

std::vector<khost::Bundle> Ike2TwoHosts::bundlesOf(const IkeSa* sa) {
    std::vector<khost::Bundle> out;
    for (const khost::Bundle& bundle : khost::sadb().bundles())
        if (bundle.ref == sa->mySpi) out.push_back(bundle);
    return out;
}

void Ike2TwoHosts::fillRekey(IkeRequestRekeyIPsecSa& r, const IkeSa* sa, uint32_t in) {
    r.ipsecRule = IPSEC_RULE_ID{1};
    r.filter = FILTER_ID{1};
    for (const khost::Bundle& bundle : bundlesOf(sa)) r.trsel = bundle.selector;
    r.oldSpi[IKE_PROTO_ESP] = in;
    r.reason = IKE_DELSA_REKEYED;
}

}  // namespace ikt
