// The two-ends fixture and the scripted nonces (the engine's random draw
// is wrapped at link time: -Wl,--wrap of cryptoGetRandomData).
#include "ike2_two_hosts.h"

#include <string.h>

#include <deque>
#include <set>

#include "ike/ike_clock.h"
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
}

void Ike2TwoHosts::TearDown() {
    SaCore::drainTable();
    if (a != nullptr) ikeSaList.releaseSa(a);
    if (b != nullptr) ikeSaList.releaseSa(b);
    a = b = nullptr;
    clearScriptedNonces();
    if (g_ike2Status >= 0) LPARAMS::server.IKE.IKE2_STATUS.setValue(g_ike2Status);
    ike2SetSaPolicy(nullptr);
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
    return receive(host().sent.at(index));
}

void Ike2TwoHosts::drop(size_t index) { g_handed.insert(index); }

IkeSa* Ike2TwoHosts::receive(const Datagram& d) {
    Crossing msg(d);
    if (!msg.checkHeader()) {
        ADD_FAILURE() << msg.error();
        return nullptr;
    }
    IkeSa* sa = getSA2(&msg);
    if (sa == nullptr) return nullptr;
    // This host has no kernel-level provider: the child keys open at user level.
    static_cast<Ike2Sa*>(sa)->keys.childFlagMask = 0x7FFFFFFF;
    msg.receive(sa);
    ikeSaList.releaseSa(sa);
    return sa;
}

void Ike2TwoHosts::pump(size_t from) {
    for (size_t i = from; i < host().sent.size(); ++i)
        if (!g_handed.count(i)) deliver(i);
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
