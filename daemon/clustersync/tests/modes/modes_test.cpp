// The node modes over the real transport and the real bridge: a running
// bridge server with the stand-in administrator check, module 19 and module
// 13 reached through a client session of this process, the daemon's
// interfaces as recording fakes, and the cluster datagrams received by a
// socket of the test on the loopback (the node's unicast peer).
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "clustersync/clustersync.h"
#include "clustersync/hamulticast.h"
#include "clustersync/hastatistics.h"
#include "clustersync/mcast_transp.h"
#include "cmdlink/client.h"
#include "cmdlink/protocol.h"
#include "cmdlink/stream.h"
#include "cp/cp_conf.h"
#include "fixture.h"
#include "ike/ike_interface.h"
#include "loopback_peer.h"
#include "null_engine.h"
#include "journal/log_ids.h"
#include "kt/support.h"
#include "kt/wait.h"
#include "prodinfo.h"
#include "reactor.h"
#include "policy/lp_cfg_services.h"
#include "sadb/sadb_ike_delete.h"
#include "settingstore/server.h"
#include "test_host.h"

namespace {

// Every call of the daemon's interfaces, in order, as one text each.
struct Calls {
    // Held for every access to the list, because the node need not call its interfaces from the
    // thread that takes the list; one case runs start() on a thread of its own.
    std::mutex lock;
    std::vector<std::string> list;
    void add(const std::string& call) {
        std::lock_guard<std::mutex> guard(lock);
        list.push_back(call);
    }
    // Swapping empties the list under the lock, so each comparison sees only the calls since the
    // previous take(). Cases also call it just to drop what the start recorded.
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<std::string> out;
        out.swap(list);
        return out;
    }
};

// The arguments of the last CreateAutopassMulticastFilters call. A level of -1 means that no call
// has come yet.
struct filters_t {
    std::vector<uint32_t> addresses;
    uint16_t port = 0;
    std::string group;
    int level = -1;
};

class FakeInterfaces : public VNetworkInterfacesManager {
public:
    explicit FakeInterfaces(Calls& calls) : calls_(calls) {}
    // Answers with the number of names whatever the address is, for example 2 for two names, which
    // is an index that no name has.
    unsigned FindInterfaceByAddr(const std::vector<std::string>& names, uint32_t) override {
        return static_cast<unsigned>(names.size());
    }
    void GetAllLocalAddresses(std::vector<uint32_t>& addresses) override { addresses.clear(); }
    uint32_t GetAnyLocalIP() override { return 0; }
    // Appends and never clears, so the addresses of several names add up in the order asked. A
    // name missing from byName adds nothing and reports nothing.
    void GetAllMulticastedLocalAddresses(const std::string& name, std::vector<uint32_t>& addresses) override {
        auto found = byName.find(name);
        if (found != byName.end()) addresses.insert(addresses.end(), found->second.begin(), found->second.end());
    }
    // Only the newest arguments are kept: when a start makes this call twice, the second
    // overwrites the first, while both stay visible in the call list.
    bool CreateAutopassMulticastFilters(const std::vector<uint32_t>& addresses, uint16_t port, const std::string& group,
                                        __log_level& level) override {
        calls_.add("create filters");
        filters = {addresses, port, group, level.level};
        return true;
    }
    bool DeleteAutopassMulticastFilters() override {
        calls_.add("delete filters");
        return true;
    }
    bool RequestToKernelSetActive() override {
        calls_.add("kernel active");
        return true;
    }
    bool RequestToKernelSetPassive() override {
        calls_.add("kernel passive");
        return true;
    }

    // To be filled before start(), with addresses in network byte order as inet_addr() gives them.
    std::map<std::string, std::vector<uint32_t>> byName;
    filters_t filters;

private:
    Calls& calls_;
};

// The IKE engine: only the cluster mode is recorded; nothing else is asked.
class RecordingEngine : public NullIkeEngine {
public:
    explicit RecordingEngine(Calls& calls) : calls_(calls) {}
    // No case expects this entry. Recording it makes an unexpected export fail the exact
    // comparisons of the call list.
    void IkeExportIkeSaList() override { calls_.add("ike export all"); }
    // The number is part of the compared text: the cases expect 0 for a single node, 1 for a
    // passive one and 2 for an active one.
    void IkeSetHaMode(IkeHaMode mode) override { calls_.add("ike mode " + std::to_string(mode)); }

private:
    Calls& calls_;
};

class RecordingSadb : public LPSADB::RequestsInterface {
public:
    explicit RecordingSadb(Calls& calls) : calls_(calls) {}
    void ClearIPsecSa() override { calls_.add("clear ipsec sa"); }

private:
    Calls& calls_;
};

using Peer = LoopbackPeer<std::string>;

// The whole request is one byte, the kind, with nothing after it. The statistics cases rely on
// this length when they count bytes.
const std::string kGetAll(1, static_cast<char>(HA::KIND_GET_ALL_STATES));

// The listener messages of id 7 the node handed on, in order, head and body.
constexpr HA::MessageId kRecordedId = static_cast<HA::MessageId>(7);
// ProcessMessage() runs on a worker while the test polls recorded(), so both sides take this lock.
std::mutex g_recordedLock;
// Nothing empties this between cases. The one case that registers the recorder compares the full
// list, so another case using it in the same process has to allow for entries already there.
std::vector<std::string> g_recorded;
class RecordingListener : public HA::IMessageListener {
public:
    // Puts the four head bytes back in front of the body, so an entry can be compared with the
    // datagram as it was sent. The four bytes 49 07 00 00 with an empty body come back as the same
    // four bytes.
    bool ProcessMessage(HA::MessageError&, const HA::MessageHead& head, const uint8_t* body, uint32_t length) override {
        std::lock_guard<std::mutex> guard(g_recordedLock);
        const char bytes[] = {static_cast<char>(head.kind), static_cast<char>(head.id), static_cast<char>(head.version),
                              static_cast<char>(head.size)};
        g_recorded.push_back(std::string(bytes, sizeof bytes) +
                             std::string(reinterpret_cast<const char*>(body), length));
        return true;
    }
    void ProcessGetAllStates() override {}
};
// Registered by address and removed by id in TearDown(), so it has static storage and outlives
// each fixture object.
RecordingListener g_recorder;
std::vector<std::string> recorded() {
    std::lock_guard<std::mutex> guard(g_recordedLock);
    return g_recorded;
}

// Replaces the list rather than adding to it. One lock covers the clearing and all the additions,
// so whoever reads under the same lock never meets a half-filled list.
void setAddresses(LPARAMS::Server::ParamVector<LPARAMS::Server::MULTICAST_ADDR_t>& list,
                  const std::vector<std::string>& entries) {
    LPARAMS::Server::Param::Lock guard(list);
    LPARAMS::Server::listClear(list);
    for (const std::string& entry : entries) LPARAMS::Server::listAdd(list)->setValue(entry);
}

// The HA group's values that a test sets.
struct settings_t {
    int mode = HA::HA_MULTICAST;
    std::string group = "127.0.0.2";
    // Zero is only a placeholder: SetUp() puts the port of the peer's socket here, which is known
    // once that socket is bound.
    unsigned port = 0;
    std::vector<std::string> addresses = {"127.0.0.1"};
    std::string key;
};

// Takes the group by reference so that it can fill the live settings as well as a scratch group to
// be sent over the bridge. It only stores values; the caller still has to make the node use them,
// through HA::init(), a transport restart or a mode change.
void writeSettings(LPARAMS::Server::HA_t& ha, const settings_t& s) {
    ha.HA_MODE.setValue(s.mode);
    ha.MULTICAST_GROUP.setValue(s.group);
    ha.MULTICAST_PORT.setValue(s.port);
    ha.KEY.setValue(s.key);
    setAddresses(ha.MULTICAST_ADDRS, s.addresses);
}

// Copies instead of casting because the record is a plain byte string with no promise of
// alignment. The caller keeps offset + 4 within the record; the value is in the byte order of this
// machine.
uint32_t u32At(const std::string& record, size_t offset) {
    uint32_t value;
    memcpy(&value, record.data() + offset, sizeof value);
    return value;
}
// The copy matters more here: the categories start at 36, so a counter such as the total's sent
// bytes lies at 36 + 0 + 8 = 44, which is not a multiple of 8.
uint64_t u64At(const std::string& record, size_t offset) {
    uint64_t value;
    memcpy(&value, record.data() + offset, sizeof value);
    return value;
}

// Offsets of the statistics record: the nine period words, then ten
// categories of 48 bytes (sent, then received; messages, bytes, errors).
enum : size_t {
    kSingleStartAt = 0,
    kSingleStopAt = 4,
    kSingleStartCount = 8,
    kActiveStartAt = 12,
    kActiveStopAt = 16,
    kActiveStartCount = 20,
    kPassiveStartAt = 24,
    kPassiveStopAt = 28,
    kPassiveStartCount = 32,
    // Nine words of 4 bytes come first, hence 36.
    kTotal = 36,
    // The fifth category: 36 + 4 * 48 = 228.
    kRequestIkeSaList = 228,
    // 36 + 10 * 48 = 516, the exact length expected of a reply.
    kRecordSize = 516,
};
// Added to the start of a category, first the direction, then the counter. Each direction holds
// three 8-byte counters, so received starts at 24, and the total's receive errors lie at 36 + 24 +
// 16 = 76.
enum : size_t { kSent = 0, kRecv = 24, kMessages = 0, kBytes = 8, kErrors = 16 };

struct Reply {
    bool ok = false;
    int code = -1;
    std::string payload;
};

// The bridge server is shared by the suite, and the cluster library and its settings belong to the
// process, while the peer, fakes and session are new for each case. TearDown() therefore has to
// bring the shared state back itself; counters of the library may carry over, which is why cases
// compare differences or ask for a fresh process.
class ClusterNode : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The administrator check is added before the server starts and removed after it has
        // stopped, so it is in place for as long as commands can be served.
        AddCommandListener(&auth());
        fixture::startServer();
    }
    static void TearDownTestSuite() {
        BridgeServerSide_finit();
        DelCommandListener(&auth());
    }
    static fixture::StandInAuth& auth() {
        static fixture::StandInAuth instance;
        return instance;
    }

    // A failed ASSERT here skips the test body, but TearDown() still runs, so TearDown() has to
    // cope with a session that was never opened and a node that was never started.
    void SetUp() override {
        // Static because its address is handed to the queue, which stays in use after this
        // function returns.
        static log_queue_callbacks_t callbacks = jt::recording_callbacks();
        ASSERT_TRUE(log_queue_init(&callbacks));
        ASSERT_TRUE(log_system_init(elog::formats_table_eng(), 1, nullptr));
        admin(true);
        session = CommandSender::Instance().OpenNewSession("cluster modes", RW_MODE_TIMEOUT);
        ASSERT_NE(session, nullptr);
        settings.port = peer.port();
    }
    // Takes things down from the node outwards: the library stops first, while the reactor,
    // session and logs it may use still exist. Cases that go through a table also call it directly
    // between rows.
    void TearDown() override {
        if (started) {
            HA::fini();
            // The next case starts from a single node, as a daemon starts.
            settings_t single;
            single.mode = HA::HA_DISABLED;
            writeSettings(LPARAMS::server.HA, single);
            HA::SetModeSingle();
        }
        HA::DelMessageListener(kRecordedId);
        if (reactor) FreeReactor();
        if (session != nullptr) CommandSender::Instance().CloseSession(session);
        log_queue_fini();
        log_system_fini();
        // Timers and written log lines are kept for the whole process; what is left here would
        // show up in the modeLog() of the next case.
        jt::timer_host::armed().clear();
        jt::written().clear();
    }

    void start() {
        writeSettings(LPARAMS::server.HA, settings);
        // Set before init so that TearDown() stops the library even when init fails. That ASSERT
        // returns only from start(), not from the calling test.
        started = true;
        ASSERT_TRUE(HA::init(&interfaces, &engine, &sadb));
    }

    // The client session and the server live in one process, so trusting or distrusting this pid
    // decides for every command the test sends. The lock is that of the check itself, which may
    // run on a thread of the server.
    void admin(bool on) {
        std::lock_guard<std::mutex> guard(auth().lock);
        if (on) {
            auth().trustedPids.insert(getpid());
        } else {
            auth().trustedPids.erase(getpid());
        }
    }

    Reply call(long command) {
        Reply r;
        r.ok = session->__SendCommand(bridge::module::Cluster, command, nullptr, 0, &r.payload);
        // Read straight after the command, since it belongs to the last response of this session.
        r.code = session->LastResponseCode();
        return r;
    }
    uint32_t mode() {
        Reply r = call(HA::CMD_GET_MODE);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.payload.size(), 4u);
        // 99 is no mode, so a reply of the wrong length fails the caller's comparison without
        // u32At() reading past its end.
        return r.payload.size() == 4 ? u32At(r.payload, 0) : 99;
    }
    std::string statistics() {
        Reply r = call(HA::CMD_GET_STATISTICS);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.payload.size(), static_cast<size_t>(kRecordSize));
        // After a short reply the expectation above has failed but the test goes on; the padding
        // keeps all the offsets inside the string.
        r.payload.resize(kRecordSize);
        return r.payload;
    }
    // A change of the HA group as a tool sends it through module 13.
    bool changeOverBridge(const settings_t& s) {
        // A separate group, so the live settings change only if the bridge command really carries
        // the values over.
        LPARAMS::Server::HA_t wanted;
        writeSettings(wanted, s);
        std::string payload, reply;
        CommandStreamOut out(payload);
        // The name of the group goes first in the payload, and its values follow it.
        out << std::string("HA");
        wanted.write(out);
        return session->__SendCommand(bridge::module::LocalParams, 0, payload.data(),
                                      static_cast<unsigned>(payload.size()), &reply);
    }

    // The mode messages logged since the last call, in order.
    std::vector<log_msg_id> modeLog() {
        // Timers run first so that messages they still hold back reach the queue before it is
        // written out.
        jt::timer_host::run_timers();
        log_queue_fini();  // writes what is queued
        static log_queue_callbacks_t callbacks = jt::recording_callbacks();
        EXPECT_TRUE(log_queue_init(&callbacks));
        std::vector<log_msg_id> ids;
        for (const jt::written_t& w : jt::written()) {
            const log_msg_id id = static_cast<log_msg_id>(log_bits_id(w.bits));
            // A range check: the mode messages are taken to be the ids from the first to the last
            // named here, and all other log lines are dropped.
            if (id >= LOG_MSG_HA_CLUSTER_MODE_OFF && id <= LOG_MSG_HA_MULTICAST_GROUP_PORT_SYNC) ids.push_back(id);
            if (id == LOG_MSG_HA_MULTICAST_GROUP_PORT_SYNC) syncLines.push_back(w.text);
        }
        jt::written().clear();
        return ids;
    }

    // Declared before the fakes, which keep a reference to it; members are destroyed in reverse
    // order, so it outlives them.
    Calls calls;
    FakeInterfaces interfaces{calls};
    RecordingEngine engine{calls};
    RecordingSadb sadb{calls};
    Peer peer;
    settings_t settings;
    // Filled by modeLog() and not emptied by it, so it grows over a whole test. A case with
    // several rows looks at the last entry.
    std::vector<std::string> syncLines;
    BridgeSession* session = nullptr;
    bool started = false;
    // Set by a case that has called InitReactor(), so that TearDown() frees the reactor only where
    // there is one.
    bool reactor = false;
};

// The total's received triple, copied out of the packed record.
struct received_t {
    uint64_t messages, bytes, errors;
};
received_t totalReceived() {
    HA::stats_lock_t stats;
    return {stats->total.recv.messages, stats->total.recv.bytes, stats->total.recv.errors};
}

using Ids = std::vector<log_msg_id>;
using Texts = std::vector<std::string>;

TEST_F(ClusterNode, DisabledAtStartIsSingleWithoutSocketsAndLogsModeOffOnce) {
    KT_RUN_IN_FRESH_PROCESS();  // the first start of the library
    settings.mode = HA::HA_DISABLED;
    start();
    EXPECT_EQ(HA::GetMode(), static_cast<uint32_t>(HA::MODE_SINGLE));
    EXPECT_EQ(mode(), 0u);
    EXPECT_FALSE(HA::MulticastTransportGet().IsStarted());
    EXPECT_EQ(calls.take(), (Texts{"delete filters", "kernel active", "ike mode 0"}));
    EXPECT_EQ(modeLog(), (Ids{LOG_MSG_HA_CLUSTER_MODE_OFF}));
    EXPECT_TRUE(peer.takeSent().empty());

    // A fresh node's record: all zero but the single period the start opened.
    const time_t before = time(nullptr);
    const std::string record = statistics();
    const uint32_t startedAt = u32At(record, kSingleStartAt);
    EXPECT_NE(startedAt, 0u);
    // The time was taken after the start and before the query, so a stamp made while answering the
    // query could be later than it and would fail here.
    EXPECT_LE(startedAt, static_cast<uint32_t>(before));
    EXPECT_EQ(u32At(record, kSingleStartCount), 1u);
    std::string expected(kRecordSize, '\0');
    memcpy(&expected[kSingleStartAt], &startedAt, 4);
    // Sets the lowest byte of a little-endian word: 01 00 00 00 reads as 1. All other bytes of the
    // expected record stay zero, including the stop time of the period still open.
    expected[kSingleStartCount] = 1;
    EXPECT_EQ(record, expected);
}

TEST_F(ClusterNode, MulticastAtStartIsPassiveClearsItsSasAndAsksForAllStates) {
    start();
    EXPECT_EQ(mode(), static_cast<uint32_t>(HA::MODE_PASSIVE));
    EXPECT_TRUE(HA::MulticastTransportGet().IsStarted());
    // Started twice (the parameters, then the change from single), then the
    // passive role everywhere, the SAs dropped, and the request.
    EXPECT_EQ(calls.take(),
              (Texts{"create filters", "create filters", "kernel passive", "ike mode 1", "clear ipsec sa"}));
    // One request only, although the transport was started twice.
    EXPECT_EQ(peer.takeSent(), (Texts{kGetAll}));
    EXPECT_EQ(modeLog(), (Ids{LOG_MSG_HA_MULTICAST_GROUP_PORT_SYNC, LOG_MSG_HA_MULTICAST_GROUP_PORT_SYNC,
                              LOG_MSG_HA_CLUSTER_NODE_SWITCHED_PASSIVE}));
    const std::string sync =
        "MULTICAST group/port: 127.0.0.2/" + std::to_string(peer.port()) + ", sync IP address: 127.0.0.1";
    ASSERT_EQ(syncLines.size(), 2u);
    EXPECT_NE(syncLines[0].find(sync), std::string::npos) << syncLines[0];

    // Active: the same transport, no new request; a second time nothing at all.
    Reply r = call(HA::CMD_SET_ACTIVE);
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.payload.empty());
    EXPECT_EQ(mode(), static_cast<uint32_t>(HA::MODE_ACTIVE));
    EXPECT_EQ(calls.take(), (Texts{"kernel active", "ike mode 2"}));
    EXPECT_EQ(modeLog(), (Ids{LOG_MSG_HA_CLUSTER_NODE_SWITCHED_ACTIVE}));
    EXPECT_TRUE(call(HA::CMD_SET_ACTIVE).ok);
    EXPECT_TRUE(calls.take().empty());
    EXPECT_TRUE(modeLog().empty());
    EXPECT_TRUE(peer.takeSent().empty());
    EXPECT_TRUE(HA::MulticastTransportGet().IsStarted());

    // Single: the transport and its filters go.
    EXPECT_TRUE(call(HA::CMD_SET_SINGLE).ok);
    EXPECT_EQ(mode(), static_cast<uint32_t>(HA::MODE_SINGLE));
    EXPECT_FALSE(HA::MulticastTransportGet().IsStarted());
    EXPECT_EQ(calls.take(), (Texts{"delete filters", "kernel active", "ike mode 0"}));
    EXPECT_EQ(modeLog(), (Ids{LOG_MSG_HA_CLUSTER_MODE_OFF}));
}

TEST_F(ClusterNode, ModeCommandsNeedAnAdministratorAndAClusterNode) {
    struct Case {
        const char* name;
        int setting;
        bool administrator;
        bool ok;
        int code;
        uint32_t modeAfter;
    };
    // Both rows leave the mode as it was but differ in the answer: a node with clustering disabled
    // reports success with code 0, while a cluster node reports the refusal to the caller.
    const Case cases[] = {
        {"disabled: accepted and ignored", HA::HA_DISABLED, true, true, 0, HA::MODE_SINGLE},
        {"no administrator: refused", HA::HA_MULTICAST, false, false, int(CommandResponse::AuthRequired),
         HA::MODE_PASSIVE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        settings.mode = c.setting;
        start();
        calls.take();
        modeLog();
        admin(c.administrator);
        for (long command : {HA::CMD_SET_SINGLE, HA::CMD_SET_PASSIVE, HA::CMD_SET_ACTIVE}) {
            Reply r = call(command);
            EXPECT_EQ(r.ok, c.ok) << command;
            EXPECT_EQ(r.code, c.code) << command;
            // Read from the library directly, not through the session whose trust has just been
            // withdrawn.
            EXPECT_EQ(HA::GetMode(), c.modeAfter) << command;
        }
        admin(true);
        EXPECT_TRUE(calls.take().empty());
        EXPECT_TRUE(modeLog().empty());
        // Stops the node and gives the next row a new session and empty logs. The SetUp() after
        // the last row leaves a fixture for the framework's own TearDown().
        TearDown();
        SetUp();
    }
}

TEST_F(ClusterNode, OtherCommandsAnswerTrueAndEmpty) {
    start();
    calls.take();
    for (long command : {5L, 19L, -1L, 1000L}) {
        Reply r = call(command);
        EXPECT_TRUE(r.ok) << command;
        EXPECT_TRUE(r.payload.empty()) << command;
    }
    // Asking for the mode afterwards shows that none of these numbers was taken for a mode
    // command.
    EXPECT_EQ(mode(), static_cast<uint32_t>(HA::MODE_PASSIVE));
    EXPECT_TRUE(calls.take().empty());
}

TEST_F(ClusterNode, SyncAddressesFromDottedEntriesAndInterfaceNames) {
    interfaces.byName["hamo-eth1"] = {inet_addr("10.0.0.5"), inet_addr("10.0.0.6")};
    struct Case {
        std::vector<std::string> entries;
        std::vector<const char*> addresses;
        const char* text;
    };
    const Case cases[] = {
        {{"hamo-eth1", "10.0.0.1"}, {"10.0.0.5", "10.0.0.6", "10.0.0.1"}, "10.0.0.5, 10.0.0.6, 10.0.0.1"},
        {{"10.0.0.1", "hamo-none", "10.0.0.1"}, {"10.0.0.1", "10.0.0.1"}, "10.0.0.1, 10.0.0.1"},
        {{"hamo-none"}, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        settings.addresses = c.entries;
        settings.group = "127.0.0.3";  // nobody's: none of these is a local address
        start();
        std::vector<uint32_t> want;
        for (const char* a : c.addresses) want.push_back(inet_addr(a));
        EXPECT_EQ(interfaces.filters.addresses, want);
        EXPECT_EQ(interfaces.filters.port, peer.port());
        EXPECT_EQ(interfaces.filters.group, "127.0.0.3");
        EXPECT_EQ(interfaces.filters.level, 1);  // the default _LL_EVENTS
        modeLog();
        ASSERT_FALSE(syncLines.empty());
        EXPECT_NE(syncLines.back().find(std::string("sync IP address: ") + c.text), std::string::npos)
            << syncLines.back();
        TearDown();
        SetUp();
    }
}

TEST_F(ClusterNode, PortChangedThroughTheLocalParametersRestartsTheTransport) {
    start();
    ASSERT_EQ(peer.takeSent(), (Texts{kGetAll}));
    modeLog();
    calls.take();

    // Both sockets are open at once on the same address, so the system gives this one a different
    // port.
    Peer other;
    settings_t moved = settings;
    moved.port = other.port();
    ASSERT_TRUE(changeOverBridge(moved));
    EXPECT_EQ(LPARAMS::server.HA.MULTICAST_PORT.getValue(), other.port());
    // Restarted on the new port; the node stays passive.
    EXPECT_EQ(calls.take(), (Texts{"create filters"}));
    EXPECT_EQ(modeLog(), (Ids{LOG_MSG_HA_MULTICAST_GROUP_PORT_SYNC}));
    EXPECT_EQ(HA::GetMode(), static_cast<uint32_t>(HA::MODE_PASSIVE));
    // The restart itself sends nothing, as the exact comparison below shows, so a request is made
    // to see which port the node now sends to.
    HA::restoreAllStates();
    EXPECT_EQ(other.takeSent(), (Texts{kGetAll}));
    EXPECT_TRUE(peer.takeSent().empty());

    // HA::HA_DISABLED through the same path: single, transport stopped.
    moved.mode = HA::HA_DISABLED;
    ASSERT_TRUE(changeOverBridge(moved));
    EXPECT_EQ(HA::GetMode(), static_cast<uint32_t>(HA::MODE_SINGLE));
    EXPECT_FALSE(HA::MulticastTransportGet().IsStarted());
    EXPECT_EQ(calls.take(), (Texts{"delete filters", "kernel active", "ike mode 0"}));
}

TEST_F(ClusterNode, RestoreAllStatesAsksOnlyFromAPassiveNode) {
    start();
    ASSERT_EQ(peer.takeSent(), (Texts{kGetAll}));
    struct Case {
        const char* name;
        // Null keeps the passive role that start() gave the node.
        void (*mode)();
        Texts sent;
    };
    const Case cases[] = {
        {"passive", nullptr, {kGetAll}},
        {"active", HA::SetModeActive, {}},
        {"single", HA::SetModeSingle, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.mode != nullptr) c.mode();
        // Drops whatever the change of mode sent, so the next take holds only the request under
        // test.
        peer.takeSent();
        uint64_t before;
        {
            // The block ends the lock before restoreAllStates(), which has to update these same
            // statistics.
            HA::stats_lock_t stats;
            before = stats->request_ike_sa_list.sent.messages;
        }
        HA::restoreAllStates();
        EXPECT_EQ(peer.takeSent(), c.sent);
        uint64_t after;
        {
            HA::stats_lock_t stats;
            after = stats->request_ike_sa_list.sent.messages;
        }
        // The counter follows the datagrams: up by one for the passive row, unchanged for the
        // other two.
        EXPECT_EQ(after, before + c.sent.size());
    }
}

TEST_F(ClusterNode, ModePeriodsAndTheGetAllRequestInTheStatistics) {
    KT_RUN_IN_FRESH_PROCESS();  // counts from a freshly loaded library
    settings.mode = HA::HA_DISABLED;
    start();
    settings_t cluster = settings;
    cluster.mode = HA::HA_MULTICAST;
    ASSERT_TRUE(changeOverBridge(cluster));  // single, then passive
    ASSERT_TRUE(call(HA::CMD_SET_ACTIVE).ok);
    EXPECT_EQ(peer.takeSent(), (Texts{kGetAll}));

    const std::string record = statistics();
    EXPECT_EQ(u32At(record, kSingleStartCount), 1u);
    EXPECT_EQ(u32At(record, kPassiveStartCount), 1u);
    EXPECT_EQ(u32At(record, kActiveStartCount), 1u);
    EXPECT_NE(u32At(record, kSingleStartAt), 0u);
    // A change of mode uses one time for both sides: the end of the old period equals the start of
    // the new one, here and from passive to active.
    EXPECT_EQ(u32At(record, kSingleStopAt), u32At(record, kPassiveStartAt));
    EXPECT_EQ(u32At(record, kPassiveStopAt), u32At(record, kActiveStartAt));
    EXPECT_NE(u32At(record, kActiveStartAt), 0u);
    // Zero marks a period that is still running.
    EXPECT_EQ(u32At(record, kActiveStopAt), 0u);
    // One request of one byte on the one socket, in its category and the total.
    for (size_t category : {static_cast<size_t>(kTotal), static_cast<size_t>(kRequestIkeSaList)}) {
        SCOPED_TRACE(category);
        EXPECT_EQ(u64At(record, category + kSent + kMessages), 1u);
        EXPECT_EQ(u64At(record, category + kSent + kBytes), 1u);
        EXPECT_EQ(u64At(record, category + kSent + kErrors), 0u);
    }
    // Nothing else counted anywhere.
    std::string rest = record.substr(kTotal);
    // Blanks just the four counters checked above, messages and bytes sent in both categories.
    // Whatever else is not zero, such as a receive or error counter in any category, fails the
    // comparison.
    for (size_t category : {static_cast<size_t>(0), static_cast<size_t>(kRequestIkeSaList - kTotal)})
        for (size_t field : {static_cast<size_t>(kMessages), static_cast<size_t>(kBytes)})
            memset(&rest[category + kSent + field], 0, 8);
    EXPECT_EQ(rest, std::string(kRecordSize - kTotal, '\0'));
}

// The stdplug_user plug-in wraps keys under its crypt key with AES key wrap
// (deterministic), so equal wraps show the same key reached it.
TEST_F(ClusterNode, KeyReachesTheCryptoPlugins) {
    kt::shell("mkdir -p '" + std::string(systemEtcDir()) + "'");
    ASSERT_EQ(CP_Conf_Init(3, 0, nullptr, 0), CP_OK);
    ASSERT_EQ(CP_Conf_InstallPlugin(STDPLUG_USER, nullptr, nullptr), CP_OK);
    // With RTLD_NOLOAD this yields a handle only if the library is already loaded, so the test
    // talks to the very instance that was installed above and gets null otherwise.
    void* plugin = dlopen(STDPLUG_USER, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(plugin, nullptr);
    auto wrap =
        reinterpret_cast<int (*)(const uint8_t*, uint32_t, uint8_t*, uint32_t*)>(dlsym(plugin, "stdplug_wrap_key"));
    ASSERT_NE(wrap, nullptr);
    auto wrapped = [wrap] {
        const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        uint8_t blob[64];
        // Goes in as the room in the buffer and comes back as the length of the wrapped key.
        uint32_t length = sizeof blob;
        EXPECT_EQ(wrap(key, sizeof key, blob, &length), CP_OK);
        return std::string(reinterpret_cast<char*>(blob), length);
    };
    ASSERT_EQ(CP_Conf_SetPluginsKey("cluster secret", 14), CP_OK);
    const std::string underSecret = wrapped();
    // Moves the plug-in off the secret, so that the match after start() can come only from the
    // node setting the key. The check that follows also proves that different keys give different
    // wraps.
    ASSERT_EQ(CP_Conf_SetPluginsKey("another", 7), CP_OK);
    ASSERT_NE(wrapped(), underSecret);

    settings.key = "cluster secret";
    start();
    EXPECT_EQ(wrapped(), underSecret);
    dlclose(plugin);
    CP_Conf_Finit();
}

}  // namespace

namespace {

// Received datagrams run on event-manager workers: counted in the total,
// dispatched to the listener of their id; one the seal refuses is an error of the total.
TEST_F(ClusterNode, ReceivedDatagramsAreCountedAndSealRefusalsAreErrors) {
    // The reactor exists before the node starts, and the flag is set only once it does, for
    // TearDown().
    ASSERT_EQ(InitReactor(), 0);
    reactor = true;
    HA::AddMessageListener(kRecordedId, &g_recorder);
    start();
    // The counters belong to the process and earlier cases may have raised them, so only the
    // growth from here is compared.
    const received_t before = totalReceived();
    // The length is given because the last two bytes are zero and would otherwise end the string
    // early. The second byte is the id the recorder is registered for.
    const std::string listener("\x49\x07\x00\x00", 4);
    peer.sendToNode(listener);
    ASSERT_TRUE(kt::eventually([] { return !recorded().empty(); }));
    EXPECT_EQ(recorded(), (Texts{listener}));
    // Read as soon as the listener has run, so the library has to count a datagram before it
    // dispatches it.
    received_t after = totalReceived();
    EXPECT_EQ(after.messages, before.messages + 1);
    EXPECT_EQ(after.bytes, before.bytes + listener.size());
    EXPECT_EQ(after.errors, before.errors);

    // The node now seals: the peer's plain datagram does not open.
    settings.key = "cluster secret";
    writeSettings(LPARAMS::server.HA, settings);
    // Writing the key into the settings is not enough; the restart makes the transport take it up.
    HA::MulticastTransportRestart();
    peer.sendToNode(listener);
    ASSERT_TRUE(kt::eventually([&] { return totalReceived().errors == after.errors + 1; }));
    after = totalReceived();
    // A refused datagram raises the errors alone: it is not counted as a message and does not
    // reach the listener.
    EXPECT_EQ(after.messages, before.messages + 1);
    EXPECT_EQ(recorded().size(), 1u);
}

}  // namespace

namespace {

// Three sockets, one of which cannot send any more (its address is gone):
// the request counts two messages, one error and twice its length, in its
// category and in the total. The node's sockets are made in a namespace of
// the test, where the addresses can be taken away.
TEST_F(ClusterNode, ASendOverThreeSocketsOneFailingIsCountedPerSocket) {
    KT_REQUIRE_ROOT();
    const std::string ns = "hamo" + std::to_string(getpid());
    // A namespace left by an earlier run is deleted first, and failure there is ignored because of
    // the semicolon. From the add onwards every step depends on the one before.
    std::string setup =
        "ip netns del " + ns + " 2>/dev/null; ip netns add " + ns + " && ip -n " + ns + " link set lo up";
    for (const char* address : {"10.1.1.1", "10.1.1.2", "10.1.1.3", "10.1.2.1"})
        setup += std::string(" && ip -n ") + ns + " addr add " + address + "/32 dev lo";
    // The parentheses make the redirection cover the whole chain, so the error text of any step
    // ends up in the output.
    const kt::CommandResult made = kt::shell("(" + setup + ") 2>&1");
    // Created before the result is checked, so the namespace is removed on every way out of the
    // test, including a failed setup.
    struct Remove {
        std::string ns;
        ~Remove() { kt::shell("ip netns del " + ns + " 2>/dev/null"); }
    } remove{ns};
    ASSERT_EQ(made.status, 0) << made.output;

    settings.group = "10.1.1.2";
    settings.addresses = {"10.1.1.1", "10.1.1.3", "10.1.2.1"};
    // setns() moves only the calling thread. The sockets made by start() stay bound to the
    // namespace after this thread ends, while the rest of the test keeps running in the original
    // one.
    std::thread inside([&] {
        const int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(setns(fd, CLONE_NEWNET), 0) << strerror(errno);
        close(fd);
        start();
    });
    inside.join();
    // A failed ASSERT inside the thread only left the lambda, so the test has to stop here itself.
    ASSERT_FALSE(HasFatalFailure());
    // Taken away only now, because the socket had to be bound to the address first; from here on
    // its send fails.
    ASSERT_EQ(kt::shell("ip -n " + ns + " addr del 10.1.1.3/32 dev lo").status, 0);

    // Six counters as two triples of messages, bytes and errors: the request category from index 0
    // and the total from index 3.
    auto sent = [] {
        HA::stats_lock_t stats;
        return std::vector<uint64_t>{stats->request_ike_sa_list.sent.messages,
                                     stats->request_ike_sa_list.sent.bytes,
                                     stats->request_ike_sa_list.sent.errors,
                                     stats->total.sent.messages,
                                     stats->total.sent.bytes,
                                     stats->total.sent.errors};
    };
    std::vector<uint64_t> want = sent();
    HA::restoreAllStates();
    // Two of the three sockets send the one-byte request, so each triple grows by 2 messages, 2
    // bytes and 1 error.
    for (size_t category : {0u, 3u}) {
        want[category] += 2;
        want[category + 1] += 2 * kGetAll.size();
        want[category + 2] += 1;
    }
    EXPECT_EQ(sent(), want);
}

}  // namespace
