// The engine's start and stop, its switches, the request interface, the
// cluster operations and the information operations, over the real SA
// table, the real event manager and the real sockets on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>

#include "ike/ike_init.h"
#include "ike/ike_interface.h"
#include "ike/ike_listeners.h"
#include "ike/ike_natka.h"
#include "ike/ike_socket.h"
#include "ike/ike_storage.h"
#include "ike/ike_timer.h"
#include "ike/ike_version.h"
#include "kt/wait.h"
#include "machinery_fakes.h"
#include "memory_record.h"
#include "policy/lp_cfg_services.h"
#include "reactor.h"
#include "sa_fixture.h"
#include "settingstore/server.h"
#include "tracebuf.h"

namespace ikt {
namespace {

const uint32_t lo1 = 0x7F000001;

struct OneAddress : VNetworkInterfacesManager {
    unsigned FindInterfaceByAddr(const std::vector<std::string>& names, uint32_t) override { return names.size(); }
    void GetAllLocalAddresses(std::vector<uint32_t>& out) override { out = {lo1}; }
    uint32_t GetAnyLocalIP() override { return lo1; }
};

// A keepalive entry stand-in: the tick delivers set-2 timers to it directly.
struct TickWitness : IkeNatKa {
    std::atomic<int> fired{0};
    void timerEvent() override { ++fired; }
    void release() override {}
};

std::atomic<bool> g_emTimerFired{false};
void emWitness(const _em_dest_t*) { g_emTimerFired = true; }

// A listener of module 2 that shows whether the module is taken.
struct ModuleProbe : CommandListener {
    ModuleProbe() : CommandListener(2) {}
    bool ExecCommand(BridgeSession&, long, const std::string&, std::string&) override { return false; }
};
bool moduleTaken() {
    ModuleProbe probe;
    try {
        AddCommandListener(&probe);
    } catch (...) {
        return true;
    }
    DelCommandListener(&probe);
    return false;
}

// Whether the test can bind this UDP address and port itself.
bool canBind(uint32_t address, uint16_t port) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    a.sin_port = htons(port);
    const bool ok = bind(fd, (sockaddr*)&a, sizeof a) == 0;
    close(fd);
    return ok;
}

// The engine on the real clock and event manager.
struct Machinery : SaCore {
    static void SetUpTestSuite() { ASSERT_EQ(0, InitReactor()); }
    static void TearDownTestSuite() { FreeReactor(); }

    void SetUp() override {
        SaCore::SetUp();
        neighbours().reset();
        ikeSetClock(nullptr);
        timerService.setBase(time(nullptr) - 1);
        auto& ike = LPARAMS::server.IKE;
        savedPorts_[0] = ike.IKE_PORT.getValue();
        savedPorts_[1] = ike.NATT_PORT.getValue();
        // Ports of this process: several test runs share the machine.
        ikePort = (uint16_t)(20000 + (getpid() % 10000) * 4 + 2);
        ike.IKE_PORT.setValue(ikePort);
        ike.NATT_PORT.setValue((uint16_t)(ikePort + 1));
    }
    void TearDown() override {
        if (ikeSnmpListener != nullptr) IKE_Fini();
        ikeSaList.setMode(IKE_MODE_ON);
        SaCore::TearDown();
        auto& ike = LPARAMS::server.IKE;
        ike.IKE_PORT.setValue(savedPorts_[0]);
        ike.NATT_PORT.setValue(savedPorts_[1]);
        ikeSaList.setMode(IKE_MODE_OFF);
    }

    OneAddress interfaces;
    uint16_t ikePort = 0;
    uint16_t savedPorts_[2] = {0, 0};
};

TEST_F(Machinery, StartRunsTheTickTheListenersAndModeTwoAndStopUndoesAll) {
    ikeSaList.setMode(IKE_MODE_OFF);
    ASSERT_EQ(0, IKE_Init(&interfaces));
    EXPECT_EQ(3, ikeSaList.getMode() & 3) << "mode 2: on and answering";
    EXPECT_FALSE(IkeClusterMode());
    EXPECT_EQ(IKE_HA_SINGLE, ikeSaList.haMode());
    EXPECT_TRUE(moduleTaken());
    ASSERT_NE(nullptr, ikeCommandListener);
    ASSERT_NE(nullptr, ikeSnmpListener);
    EXPECT_EQ(1, neighbours().pmpInits.load());
    EXPECT_EQ(1, neighbours().policyInits.load()) << "the policy's IKE bindings in place";
    EXPECT_EQ(static_cast<IkeRequestsInterface*>(&lpIkeRequests), neighbours().sadbRequests);
    EXPECT_EQ(IKE_GetInterface(), neighbours().sadbRequests);
    ASSERT_NE(nullptr, ikeSocketManager);
    EXPECT_EQ(2u, ikeSocketManager->sockets().size()) << "IKE and NAT-T ports on the one address";
    EXPECT_FALSE(canBind(lo1, ikePort));
    ASSERT_NE(nullptr, ikeNatKaList);

    // The tick of the event manager delivers the engine's timers.
    TickWitness witness;
    uint64_t key = timerService.addTimer(1, IKE_TIMER_NATKA, &witness);
    EXPECT_TRUE(kt::eventually([&] { return witness.fired > 0; }));
    timerService.delTimer(key, IKE_TIMER_NATKA, &witness);

    // An SA with a keepalive entry: both go at the stop.
    FakeSa* sa = add();
    ikeNatKaList->addNatKa(sa);
    EXPECT_EQ(1u, timerService.size(IKE_TIMER_NATKA));
    ikeSaList.releaseSa(sa);

    IKE_Fini();
    EXPECT_EQ(0u, ikeSaList.size());
    EXPECT_EQ(0, ikeSaList.getMode() & 3) << "mode 0";
    EXPECT_EQ(nullptr, ikeCommandListener);
    EXPECT_EQ(nullptr, ikeSnmpListener);
    EXPECT_FALSE(moduleTaken());
    EXPECT_EQ(nullptr, ikeNatKaList);
    EXPECT_EQ(0u, timerService.size(IKE_TIMER_NATKA));
    EXPECT_EQ(nullptr, ikeSocketManager);
    EXPECT_TRUE(kt::eventually([&] { return canBind(lo1, ikePort); })) << "the sockets are closed";
    EXPECT_EQ(1, neighbours().sadbFinits.load());
    EXPECT_EQ(nullptr, neighbours().sadbRequests);
    EXPECT_EQ(1, neighbours().pmpFinits.load());
    EXPECT_EQ(1, neighbours().policyFinits.load());

    // No tick any more: an engine timer due in a second is still pending
    // when an event-manager timer of two seconds has fired.
    key = timerService.addTimer(1, IKE_TIMER_NATKA, &witness);
    witness.fired = 0;
    g_emTimerFired = false;
    EXPECT_EQ(0, EM_SetTimer(0, 2, emWitness, 0));
    EXPECT_TRUE(kt::eventually([] { return g_emTimerFired.load(); }));
    EXPECT_EQ(0, witness.fired.load());
    timerService.delTimer(key, IKE_TIMER_NATKA, &witness);
    EM_DelTimer(emWitness);
}

// An engine with no version registered would answer nothing: the stage
// fails before it takes a socket or a listener, and says why.
TEST_F(Machinery, StartRefusesWithoutAnIkeVersion) {
    // The program's versions go back in place however the test ends.
    struct Versions {
        const IkeVersionOps* saved[2] = {ikeVersionOps(1), ikeVersionOps(2)};
        ~Versions() {
            for (const IkeVersionOps* ops : saved) ikeRegisterVersion(ops);
        }
    } versions;
    ASSERT_NE(nullptr, versions.saved[0]);
    ASSERT_NE(nullptr, versions.saved[1]);
    ikeUnregisterVersion(1);
    ikeUnregisterVersion(2);
    ClearCallstackInfo();
    ikeSaList.setMode(IKE_MODE_OFF);
    EXPECT_NE(0, IKE_Init(&interfaces));
    EXPECT_NE(std::string::npos, std::string(GetCallstackInfo()).find("no IKE version registered"));
    EXPECT_EQ(nullptr, ikeSocketManager);
    EXPECT_EQ(nullptr, ikeCommandListener);
    EXPECT_FALSE(moduleTaken());
    EXPECT_EQ(0, neighbours().policyInits.load());
    ClearCallstackInfo();

    // One version is enough to start.
    ASSERT_TRUE(ikeRegisterVersion(versions.saved[1]));
    EXPECT_EQ(0, IKE_Init(&interfaces));
    IKE_Fini();
}

// The engine holding the most half-open responder SAs the table admits,
// each with its half-open timer armed: the stop ends them all and leaves no
// SA, count, pending deletion or timer behind.
TEST_F(Machinery, StopWithTheMostHalfOpenSasLeavesNothing) {
    ikeSaList.setMode(IKE_MODE_OFF);
    ASSERT_EQ(0, IKE_Init(&interfaces));
    const uint32_t limit = (uint32_t)LPARAMS::server.IKE.MAX_HALFOPEN.getValue();
    for (uint32_t i = 0; i < limit; ++i) {
        FakeSa* sa = add(i % 2 ? IKE_VERSION_1 : IKE_VERSION_2, true, IkeIpPort(0xC0000400 + (i & 0xFF), 500));
        ikeSaList.releaseSa(sa);
    }
    ASSERT_EQ(limit, ikeSaList.halfOpen());
    ASSERT_EQ(limit, timerService.size(IKE_TIMER_SA));
    IKE_Fini();
    EXPECT_EQ(0u, ikeSaList.size());
    EXPECT_EQ(0u, ikeSaList.halfOpen());
    EXPECT_EQ(0u, ikeSaList.pendingDeleteCount());
    EXPECT_EQ(0u, ikeSaList.negotiations());
    for (unsigned short set = 0; set < 4; ++set) EXPECT_EQ(0u, timerService.size(set)) << "set " << set;
}

TEST_F(Machinery, ModesAndClusterMode) {
    IKE_SetMode(1);
    EXPECT_EQ(1, ikeSaList.getMode() & 3);
    IKE_SetMode(0);
    EXPECT_EQ(1, ikeSaList.getMode() & 3) << "0 changes nothing";
    IKE_SetMode(2);
    EXPECT_EQ(3, ikeSaList.getMode() & 3);
    IkeSetMode(IKE_MODE_OFF);
    EXPECT_EQ(3, ikeSaList.getMode() & 3);

    for (auto mode : {IKE_HA_PASSIVE, IKE_HA_ACTIVE}) {
        IkeSetHaMode(mode);
        EXPECT_TRUE(IkeClusterMode()) << mode;
    }
    lpIkeRequests.IkeSetHaMode(IKE_HA_SINGLE);
    EXPECT_FALSE(IkeClusterMode());
}

std::atomic<unsigned> g_cleared{~0u};
void clearDone(unsigned count) { g_cleared = count; }

TEST_F(Machinery, ClearPauseAndResumeGoToTheTable) {
    FakeSa* sa = add();
    ikeSaList.releaseSa(sa);
    g_cleared = ~0u;
    lpIkeRequests.IkeClear(IKE_CLEAR_ALL, clearDone);
    EXPECT_EQ(0u, ikeSaList.size());
    EXPECT_TRUE(kt::eventually([] { return g_cleared != ~0u; }));

    EXPECT_TRUE(IkePause(nullptr));
    EXPECT_TRUE(ikeSaList.paused());
    EXPECT_FALSE(ikeSaList.initiatePublic());
    IkeResume();
    EXPECT_FALSE(ikeSaList.paused());
}

TEST_F(Machinery, RequestInterfaceForwards) {
    FakeSa* sa = add();
    const uint64_t ref = sa->mySpi;
    setState(sa, IKE_STATE_WITH_IPSEC);
    ikeSaList.releaseSa(sa);

    IkeRequestsInterface& rq = lpIkeRequests;
    EXPECT_FALSE(rq.IkeDeleteSa(ref, (IkeProtocolNumber)8, 0x1234, 2)) << "protocol 8 is refused by the engine";
    EXPECT_FALSE(rq.IkeDeleteSa(ref, IKE_PROTO_ESP, 0, 2)) << "SPI 0";
    EXPECT_FALSE(rq.IkeCheckLiveness(0));
    EXPECT_FALSE(rq.IkeDeleteIkeSa(0));
    EXPECT_TRUE(rq.IkeDeleteSaBundle(ref, 0, 0, 0, 2)) << "nothing named: done";
    EXPECT_FALSE(rq.IkeNotifyPeer(2, IkePartner(), IkeIpPort(), IKE_PROTO_ESP, 1)) << "type 2 needs an IKEv2 SA";
    EXPECT_TRUE(rq.IkeDeleteIkeSa(ref));
    lpIkeRequests.RebindUDPsockets();  // no socket manager: nothing to do
}

TEST_F(Machinery, ExportListRunsThreeTimesOverTwoSeconds) {
    FakeSa* sa = add();
    sa->constFlags |= IKE_SA_HA_ACTIVE;
    setState(sa, IKE_STATE_ESTABLISHED);
    ikeSaList.releaseSa(sa);
    ikeSaList.setHaMode(IKE_HA_ACTIVE);
    host().clusterRecords.clear();

    const auto start = std::chrono::steady_clock::now();
    lpIkeRequests.IkeExportIkeSaList();
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ((std::vector<unsigned>{1, 1, 1}), host().clusterRecords);
}

TEST_F(Machinery, ClusterOperationsCheckTheNodesModeAndTheSa) {
    FakeSa* sa = add();
    const uint64_t ref = sa->mySpi;
    ikeSaList.releaseSa(sa);
    MemoryRecord update;
    update.put<uint16_t>(1, 129);
    MemoryRecord section1;
    section1.put<uint16_t>(1, 1);
    MemoryRecord wideSection;
    wideSection.put<uint32_t>(1, 129);
    MemoryRecord empty;

    struct Case {
        IkeHaMode mode;
        std::function<int()> op;
        int expected;
        const char* what;
    };
    const std::vector<Case> cases = {
        {IKE_HA_ACTIVE, [&] { return IkeUpdateIkeSa(ref, update); }, 2, "update on an active node"},
        {IKE_HA_SINGLE, [&] { return IkeUpdateIkeSa(ref, update); }, 2, "update outside a cluster"},
        {IKE_HA_PASSIVE, [&] { return IkeUpdateIkeSa(ref, section1); }, 1, "update with section 1"},
        {IKE_HA_PASSIVE, [&] { return IkeUpdateIkeSa(ref, empty); }, 1, "update without a section"},
        {IKE_HA_PASSIVE, [&] { return IkeUpdateIkeSa(ref, wideSection); }, 1, "update with a malformed section"},
        {IKE_HA_PASSIVE, [&] { return IkeUpdateIkeSa(ref + 1, update); }, 3, "update of a missing SA"},
        {IKE_HA_PASSIVE, [&] { return IkeExportIkeSa(ref); }, 2, "export on a passive node"},
        {IKE_HA_ACTIVE, [&] { return IkeExportIkeSa(ref + 1); }, 3, "export of a missing SA"},
        {IKE_HA_SINGLE, [&] { return IkeExportIkeSa(ref); }, 0, "export outside a cluster"},
        {IKE_HA_ACTIVE, [&] { return IkeDestroyIkeSa(ref); }, 2, "destroy on an active node"},
        {IKE_HA_PASSIVE, [&] { return IkeDestroyIkeSa(ref + 1); }, 3, "destroy of a missing SA"},
        {IKE_HA_ACTIVE, [&] { return IkeImportIkeSa(ref + 1, update); }, 2, "import on an active node"},
        {IKE_HA_PASSIVE, [&] { return lpIkeRequests.IkeImportIkeSa(ref + 1, empty); }, 1, "import without a header"},
    };
    for (const Case& c : cases) {
        ikeSaList.setHaMode(c.mode);
        EXPECT_EQ(c.expected, c.op()) << c.what;
    }
    EXPECT_EQ(1u, ikeSaList.size()) << "nothing above removed the SA";

    ikeSaList.setHaMode(IKE_HA_PASSIVE);
    EXPECT_EQ(0, lpIkeRequests.IkeDestroyIkeSa(ref));
    EXPECT_EQ(0u, ikeSaList.size());
    ASSERT_EQ(1u, host().infoGone.size());
}

TEST_F(Machinery, RestoreRefusesABadHeaderAndAnUnknownVersion) {
    LogCapture logs(3);
    ikeLogger->level = 3;
    ikeSaList.setHaMode(IKE_HA_PASSIVE);
    MemoryRecord record;
    record.put<uint16_t>(1, 1);
    record.put<uint8_t>(0x8001, 0x30);
    record.put<uint8_t>(0x8002, 7);
    EXPECT_EQ(1, IkeImportIkeSa(0x55, record)) << "no constant flags";
    EXPECT_TRUE(logs.has("Invalid sync message"));
    record.put<uint16_t>(0x8003, 0);
    EXPECT_EQ(1, IkeImportIkeSa(0x55, record));
    EXPECT_TRUE(logs.has("Unsupported IKE version"));
    record.put<uint32_t>(0x8003, 0);
    EXPECT_EQ(1, IkeImportIkeSa(0x55, record)) << "malformed constant flags";
    EXPECT_EQ(2, logs.count("Invalid sync message"));
    EXPECT_EQ(0, neighbours().saBuilt);
    EXPECT_EQ(0u, ikeSaList.size());
}

// An event that holds the SA's run slot until the test lets it go.
struct Blocker : IkeEvent {
    kt::Gate gate;
    kt::Latch running;
    bool destroyAfter = false;
    IkeEvent* clone() override { return nullptr; }
    void process(IkeSa* sa) override {
        running.countDown();
        gate.wait();
        if (destroyAfter) sa->destroy(ikeReason(IKE_DEL_SYSTEM));
    }
    void delEvent() override {}
};

TEST_F(Machinery, AccessSaInfoFillsTheRecordOnTheSasThread) {
    FakeSa* sa = add(IKE_VERSION_2, true);
    const uint64_t ref = sa->mySpi;
    sa->stats.bytesSent = 1234;
    sa->stats.addressChanges = 3;
    const uint8_t fqdn[] = {'p', 'e', 'e', 'r'};
    sa->peerIdent.set((IkeIdentityType)2, fqdn, sizeof fqdn);

    IkeSaLimitedInfo record;
    EXPECT_FALSE(IkeAccessSaInfo(0, record));
    EXPECT_FALSE(IkeAccessSaInfo(ref + 1, record));
    ASSERT_TRUE(IkeAccessSaInfo(ref, record));
    EXPECT_EQ(ref, record.info.mySpi);
    EXPECT_EQ(1u, record.info.role);
    EXPECT_EQ(1234u, record.stats.bytesSent);
    EXPECT_EQ(3u, record.stats.addressChanges);
    EXPECT_EQ(sa->peerIdent.idref(), record.peerId.idref());
    EXPECT_EQ(4u, record.peerId.length());
    EXPECT_EQ(0, memcmp(fqdn, record.peerId.data(), 4));
    EXPECT_EQ(0u, record.numExchanges);

    // A busy SA runs the request from its queue, after the running event.
    Blocker busy;
    kt::BackgroundCall holder([&] { sa->processEventNR(&busy, false); });
    ASSERT_TRUE(busy.running.wait());
    std::atomic<bool> got{false};
    kt::BackgroundCall asker([&] { got = IkeAccessSaInfo(ref, record); });
    ASSERT_TRUE(kt::eventually([&] {
        basekit::ObjectLevelLockable::Lock lock(*sa);
        return !sa->eventQueue.empty();
    }));
    EXPECT_FALSE(asker.returned());
    busy.gate.open();
    asker.join();
    EXPECT_TRUE(got.load());
    holder.join();

    // An SA that dies with the request queued drops it: false.
    Blocker dying;
    dying.destroyAfter = true;
    kt::BackgroundCall holder2([&] { sa->processEventNR(&dying, false); });
    ASSERT_TRUE(dying.running.wait());
    got = true;
    kt::BackgroundCall asker2([&] { got = IkeAccessSaInfo(ref, record); });
    ASSERT_TRUE(kt::eventually([&] {
        basekit::ObjectLevelLockable::Lock lock(*sa);
        return !sa->eventQueue.empty();
    }));
    dying.gate.open();
    holder2.join();
    ikeSaList.releaseSa(sa);  // the last reference: the SA and its queue go
    asker2.join();
    EXPECT_FALSE(got.load());
    EXPECT_EQ(0u, ikeSaList.size());
}

// The SNMP table's read: information and counters only, the same way to a
// busy SA, and false for an SA that is no longer alive; hints naming any ref
// (its own, a missing one) change nothing.
TEST_F(Machinery, AccessSaInfoAndStatsReadsTheCountersAlone) {
    FakeSa* sa = add(IKE_VERSION_2, true);
    const uint64_t ref = sa->mySpi;
    sa->stats.bytesSent = 99;
    const uint8_t fqdn[] = {'p', 'e', 'e', 'r'};
    sa->peerIdent.set((IkeIdentityType)2, fqdn, sizeof fqdn);
    const IkeWalkHint hint{ref, ref + 1, ref};

    IkeSaLimitedInfo record;
    record.numExchanges = 77;
    EXPECT_FALSE(IkeAccessSaInfoPart(0, IkeInfoPart(), record, hint));
    EXPECT_FALSE(IkeAccessSaInfoPart(ref + 1, IkeInfoPart(), record, hint));
    ASSERT_TRUE(IkeAccessSaInfoPart(ref, IkeInfoPart(), record, hint));
    EXPECT_EQ(ref, record.info.mySpi);
    EXPECT_EQ(99u, record.stats.bytesSent);
    EXPECT_EQ(0u, record.peerId.length()) << "identities not read";
    EXPECT_EQ(77u, record.numExchanges);

    Blocker busy;
    kt::BackgroundCall holder([&] { sa->processEventNR(&busy, false); });
    ASSERT_TRUE(busy.running.wait());
    std::atomic<bool> got{false};
    kt::BackgroundCall asker([&] { got = IkeAccessSaInfoPart(ref, IkeInfoPart(), record, hint); });
    ASSERT_TRUE(kt::eventually([&] {
        basekit::ObjectLevelLockable::Lock lock(*sa);
        return !sa->eventQueue.empty();
    }));
    EXPECT_FALSE(asker.returned()) << "waits for the running event";
    busy.gate.open();
    asker.join();
    EXPECT_TRUE(got.load());
    holder.join();

    sa->destroy(ikeReason(IKE_DEL_SYSTEM));
    EXPECT_FALSE(IkeAccessSaInfoPart(ref, IkeInfoPart(), record, hint)) << "dead, still referenced";
    EXPECT_FALSE(IkeAccessSaInfo(ref, record));
    ikeSaList.releaseSa(sa);
    EXPECT_EQ(0u, ikeSaList.size());
}

TEST_F(Machinery, SaListsRefsAndCounters) {
    FakeSa* a = add();
    FakeSa* b = add(IKE_VERSION_1);
    std::vector<uint64_t> refs = {42};
    EXPECT_TRUE(IkeGetSaList(refs));
    ASSERT_EQ(3u, refs.size()) << "appended";
    EXPECT_EQ(42u, refs[0]);
    EXPECT_LT(refs[1], refs[2]);
    EXPECT_EQ(refs[1], IkeGetSaRef(0));
    EXPECT_EQ(refs[2], IkeGetSaRef(1));
    EXPECT_EQ(0u, IkeGetSaRef(2));
    EXPECT_EQ(refs[2], IkeNextGetSaRef(refs[1]));
    EXPECT_EQ(0u, IkeNextGetSaRef(refs[2]));

    // Every counter word its own value; the clear keeps the first 124 bytes.
    IkeInfo before;
    IkeGetInfo(before);
    for (unsigned w = 0; w < 109; ++w) ikeSaList.count(w, (int)(w + 1));
    IkeInfo raised;
    IkeGetInfo(raised);
    IkeClearStat();
    IkeInfo after;
    IkeGetInfo(after);
    for (unsigned w = 0; w < 31; ++w) EXPECT_EQ(raised.w[w], after.w[w]) << "word " << w;
    for (unsigned w = 31; w < 109; ++w) EXPECT_EQ(0u, after.w[w]) << "word " << w;
    for (unsigned w = 0; w < 31; ++w) ikeSaList.count(w, -(int)(w + 1));
    IkeGetInfo(after);
    EXPECT_EQ(2u, after.w[0] + after.w[1]) << "the total of SAs now";
    ikeSaList.releaseSa(a);
    ikeSaList.releaseSa(b);
}

}  // namespace
}  // namespace ikt

namespace ikt {
namespace {

TEST_F(SaCore, RebindAfterAPolicyChangeKeepsActiveSasThatFitAndDropsTheRest) {
    FakeSa* active = add();
    setState(active, IKE_STATE_ESTABLISHED);
    FakeSa* activeV1 = add(IKE_VERSION_1);
    setState(activeV1, IKE_STATE_WITH_IPSEC);
    FakeSa* negotiating = add();
    const uint64_t a = active->mySpi, a1 = activeV1->mySpi, n = negotiating->mySpi;
    for (IkeSa* sa : {(IkeSa*)active, (IkeSa*)activeV1, (IkeSa*)negotiating}) ikeSaList.releaseSa(sa);

    host().rebindCandidates = {IKE_RULE_ID(31), IKE_RULE_ID(32)};
    std::map<uint64_t, std::vector<IKE_RULE_ID>> rules;
    IkeRebindIkeSaListRules(rules);
    EXPECT_EQ(2u, rules.size());
    EXPECT_EQ((std::vector<IKE_RULE_ID>{31, 32}), rules[a]);
    EXPECT_EQ((std::vector<IKE_RULE_ID>{31, 32}), rules[a1]);
    EXPECT_EQ(0u, rules.count(n));
    std::vector<std::pair<unsigned, uint64_t>> asked = host().rebinds;
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ((std::vector<std::pair<unsigned, uint64_t>>{{1, a1}, {2, a}}), asked) << "by version, active SAs only";
    for (uint64_t ref : {a, a1}) {
        IkeSa* sa = ikeSaList.getSa(ref);
        ASSERT_NE(nullptr, sa);
        EXPECT_EQ(31u, sa->ikeRule.value) << "the first candidate";
        ikeSaList.releaseSa(sa);
    }
    EXPECT_EQ(nullptr, ikeSaList.getSa(n)) << "the negotiating SA went";
    EXPECT_EQ((std::vector<std::pair<uint64_t, uint32_t>>{{n, 7}}), host().deletedGroups);

    // No rule of the new policy fits: the active SA goes with its IPsec SAs.
    host().rebindCandidates.clear();
    host().deletedGroups.clear();
    rules.clear();
    IkeRebindIkeSaListRules(rules);
    EXPECT_TRUE(rules.empty());
    EXPECT_EQ(2u, host().deletedGroups.size());
    for (auto& group : host().deletedGroups) EXPECT_EQ(7u, group.second);
}

}  // namespace
}  // namespace ikt
