// The dispatch of received datagrams: one table of datagrams, handed to the
// library's receiver directly and injected by a Python peer in a second
// namespace into the node's transport, plain and sealed under a KEY; each
// row gives what the listener gets, the HA lines of the log and the whole
// statistics record afterwards. Then the sending of listener messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clustersync/clustersync.h"
#include "dispatch_support.h"
#include "journal/log_catalogue.h"
#include "settingstore/server.h"
#include "transport_fixture.h"

namespace {

using hadi::bytes;
using hadi::heard_t;

struct logged_t {
    unsigned id;
    std::string text;
    bool operator==(const logged_t& other) const { return id == other.id && text == other.text; }
};
std::ostream& operator<<(std::ostream& out, const logged_t& l) { return out << l.id << " [" << l.text << "]"; }

struct counted_t {
    HA::category_t HA::totalstats_t::*category;
    uint64_t messages, bytes, errors;
};

struct dispatch_case_t {
    const char* name;
    std::string datagram;
    int level;                   // of the event log while it is received
    HA::MessageError refusal;    // of the listener, when its code is set
    std::vector<heard_t> heard;  // by the listeners of ids 1 and 9
    std::vector<logged_t> logged;
    std::vector<counted_t> received;  // besides the total's message and bytes
};

constexpr unsigned k563 = LOG_MSG_HA_PROCESSED_MESSAGE;
constexpr unsigned k564 = LOG_MSG_HA_RECEIVED_MALFORMED_MESSAGE;
constexpr unsigned k565 = LOG_MSG_HA_RECEIVED_MESSAGE_UNKNOWN_ID;
const auto kTotal = &HA::totalstats_t::total;
const auto kUnknown = &HA::totalstats_t::unknown;
const auto kIkeCfgSync = &HA::totalstats_t::ikecfg_sync;

HA::MessageError missingAddress() {
    HA::MessageError error;
    error.code = HA::MERR_FIELD_MISSING;
    error.tag = 7;
    error.name = "address";
    return error;
}

const std::vector<dispatch_case_t>& dispatchCases() {
    static const std::vector<dispatch_case_t> cases = {
        {"kind 9, header size 0, 4 bytes: a body of length 0",
         bytes({0x09, 1, 0, 0}),
         3,
         {},
         {{bytes({0x09, 1, 0, 0}), {}}},
         {{k563, "HA\tProcessed message [4] { MID_IKE_CFG_ADD(#1), Header[0] {} }"}},
         {{kIkeCfgSync, 1, 4, 0}}},
        {"header size 12 in 10 bytes",
         bytes({0x09, 1, 0, 12, 1, 2, 3, 4, 5, 6}),
         3,
         {},
         {},
         {{k564,
           "HA\tReceived malformed message [10] { MID_IKE_CFG_ADD(#1), Header[12] {010203040506} \t- "
           "header size: 12, out of rest packet size: 6"}},
         {{kTotal, 0, 0, 1}}},
        {"two fields declared, one present",
         bytes({0x09, 1, 0, 0, 2, 5, 0, 1, 0xAA}),
         3,
         {},
         {{bytes({0x09, 1, 0, 0, 2, 5, 0, 1, 0xAA}), {5}}},
         {{k564,
           "HA\tReceived malformed message [9] { MID_IKE_CFG_ADD(#1), Header[0] {}, Fields[5] {2: #5[1]} \t- "
           "end of packet while parsing next field: (#0), rest: 0, need more than: 3"}},
         {{kIkeCfgSync, 0, 0, 1}, {kTotal, 0, 0, 1}}},
        {"a declared length one past the end",
         bytes({0x09, 1, 0, 0, 1, 5, 0, 3, 0xAA, 0xBB}),
         3,
         {},
         {{bytes({0x09, 1, 0, 0, 1, 5, 0, 3, 0xAA, 0xBB}), {}}},
         {{k564,
           "HA\tReceived malformed message [10] { MID_IKE_CFG_ADD(#1), Header[0] {}, Fields[6] {1: } \t- "
           "field: (#5) data size: 3 out of rest packet size: 2"}},
         {{kIkeCfgSync, 0, 0, 1}, {kTotal, 0, 0, 1}}},
        {"3 bytes",
         bytes({0x09, 1, 0}),
         3,
         {},
         {},
         {{k564, "HA\tReceived malformed message  \t- minimum message size is 4 bytes, but received: 3"}},
         {{kTotal, 0, 0, 1}}},
        {"id 7 without a listener, level 2",
         bytes({0x09, 7, 0, 0}),
         2,
         {},
         {},
         {{k565, "HA\tReceived message with unknown id: #7"}},
         {{kUnknown, 1, 4, 0}}},
        {"id 7 without a listener, level 1", bytes({0x09, 7, 0, 0}), 1, {}, {}, {}, {{kUnknown, 1, 4, 0}}},
        {"byte 0 of 0x49: kind 9 from an active node",
         bytes({0x49, 1, 0, 0}),
         3,
         {},
         {{bytes({0x49, 1, 0, 0}), {}}},
         {{k563, "HA\tProcessed message [4] { MID_IKE_CFG_ADD(#1), from active, Header[0] {} }"}},
         {{kIkeCfgSync, 1, 4, 0}}},
        {"byte 0 of 0x19: kind 9 from a passive node",
         bytes({0x19, 1, 0, 0}),
         3,
         {},
         {{bytes({0x19, 1, 0, 0}), {}}},
         {{k563, "HA\tProcessed message [4] { MID_IKE_CFG_ADD(#1), from passive, Header[0] {} }"}},
         {{kIkeCfgSync, 1, 4, 0}}},
        {"byte 0 of 0x59: kind 9, both mode bits name no sender",
         bytes({0x59, 1, 0, 0}),
         3,
         {},
         {{bytes({0x59, 1, 0, 0}), {}}},
         {{k563, "HA\tProcessed message [4] { MID_IKE_CFG_ADD(#1), Header[0] {} }"}},
         {{kIkeCfgSync, 1, 4, 0}}},
        {"byte 0 of 0x4A: an unknown kind, dropped without a log",
         bytes({0x4A, 1, 0, 0}),
         3,
         {},
         {},
         {},
         {{kUnknown, 1, 4, 0}}},
        {"bytes after the last counted field are ignored",
         bytes({0x09, 1, 0, 2, 0xAB, 0xCD, 1, 5, 0, 1, 0xAA, 0xFF, 0xFF}),
         3,
         {},
         {{bytes({0x09, 1, 0, 2, 0xAB, 0xCD, 1, 5, 0, 1, 0xAA, 0xFF, 0xFF}), {5}}},
         {{k563, "HA\tProcessed message [13] { MID_IKE_CFG_ADD(#1), Header[2] {}, Fields[7] {1: ...} }"}},
         {{kIkeCfgSync, 1, 13, 0}}},
        {"refused by the listener of id 1",
         bytes({0x09, 1, 0, 0}),
         3,
         missingAddress(),
         {{bytes({0x09, 1, 0, 0}), {}}},
         {{k564,
           "HA\tReceived malformed message [4] { MID_IKE_CFG_ADD(#1), Header[0] {} } \t- "
           "missing field: address(#7)"}},
         {{kIkeCfgSync, 0, 0, 1}, {kTotal, 0, 0, 1}}},
        {"refused by the listener of id 9: an error of unknown",
         bytes({0x09, 9, 0, 0}),
         3,
         missingAddress(),
         {{bytes({0x09, 9, 0, 0}), {}}},
         {{k564, "HA\tReceived malformed message [4] { (#9), Header[0] {} } \t- missing field: address(#7)"}},
         {{kUnknown, 0, 0, 1}, {kTotal, 0, 0, 1}}},
        {"accepted by the listener of id 9: counted under unknown",
         bytes({0x09, 9, 0, 0}),
         3,
         {},
         {{bytes({0x09, 9, 0, 0}), {}}},
         {{k563, "HA\tProcessed message [4] { (#9), Header[0] {} }"}},
         {{kUnknown, 1, 4, 0}}},
    };
    return cases;
}

// The record expected after the row's datagram on top of before.
HA::totalstats_t expectedAfter(const HA::totalstats_t& before, const dispatch_case_t& row) {
    HA::totalstats_t want = before;
    hadi::add(want, kTotal, false, 1, row.datagram.size(), 0);
    for (const counted_t& c : row.received) hadi::add(want, c.category, false, c.messages, c.bytes, c.errors);
    return want;
}

class Dispatch : public hatr::TransportTest {
protected:
    void SetUp() override {
        hatr::TransportTest::SetUp();
        HA::AddMessageListener(HA::MID_IKE_CFG_ADD, &listener);
        HA::AddMessageListener(static_cast<HA::MessageId>(9), &listener);
    }
    void TearDown() override {
        HA::DelMessageListener(HA::MID_IKE_CFG_ADD);
        HA::DelMessageListener(static_cast<HA::MessageId>(9));
        if (node_) {
            HA::SetModeSingle();
            auto& ha = LPARAMS::server.HA;
            ha.HA_MODE.setValue(HA::HA_DISABLED);
            ha.KEY.setValue("");
        }
        hatr::TransportTest::TearDown();
    }

    // The node's transport in namespace a: unicast between 10.1.1.1 (node)
    // and 10.1.1.2 (peer), sealed under key when it is not empty.
    void StartNode(const std::string& key) {
        auto& ha = LPARAMS::server.HA;
        ha.HA_MODE.setValue(HA::HA_MULTICAST);
        ha.MULTICAST_GROUP.setValue("10.1.1.2");
        ha.MULTICAST_PORT.setValue(hatr::kPort);
        ha.KEY.setValue(key);
        {
            LPARAMS::Server::Param::Lock guard(ha.MULTICAST_ADDRS);
            LPARAMS::Server::listClear(ha.MULTICAST_ADDRS);
            LPARAMS::Server::listAdd(ha.MULTICAST_ADDRS)->setValue("10.1.1.1");
        }
        node_ = true;
        In("a", [] { HA::MulticastTransportRestart(); });
    }

    // The HA message lines logged since the last call.
    std::vector<logged_t> MessageLog() {
        std::vector<logged_t> out;
        for (const hatr::Logged& l : hatr::LogHost::take())
            if (hadi::isMessageLog(l.id)) out.push_back({l.id, l.text});
        return out;
    }

    // Runs the table, each datagram handed over by deliver; waits for the
    // whole record to reach what the row expects (the dispatch counts last,
    // after its log).
    template <class Deliver>
    void RunTable(Deliver deliver) {
        for (const dispatch_case_t& row : dispatchCases()) {
            SCOPED_TRACE(row.name);
            listener.clear();
            listener.refusal = row.refusal;
            MessageLog();
            set_system_log_level(row.level);
            const HA::totalstats_t want = expectedAfter(hadi::statistics(), row);
            deliver(row.datagram);
            EXPECT_TRUE(kt::eventually([&] { return hadi::countersDiffer(want, hadi::statistics()).empty(); }))
                << hadi::countersDiffer(want, hadi::statistics());
            EXPECT_EQ(listener.heard(), row.heard);
            EXPECT_EQ(MessageLog(), row.logged);
            set_system_log_level(3);
        }
    }

    hadi::RecordingListener listener;
    bool node_ = false;
};

TEST_F(Dispatch, TableHandedToTheReceiver) {
    RunTable([](const std::string& datagram) {
        HA::g_multicastReceiver.received(reinterpret_cast<const uint8_t*>(datagram.data()),
                                         static_cast<uint32_t>(datagram.size()));
    });
}

// The same table from the peer, plain and sealed: what the transport hands
// up is dispatched the same way.
TEST_F(Dispatch, TableInjectedByAPeer) {
    std::string why;
    if (!MakeNamespaces(&why)) GTEST_SKIP() << why;
    uint64_t counter = 0;
    for (const std::string key : {"", "dispatch key"}) {
        SCOPED_TRACE(key.empty() ? "plain" : "sealed");
        StartNode(key);
        RunTable([&](const std::string& datagram) {
            const std::string sealing =
                key.empty() ? "null" : "\"" + key + "\", \"epoch\": 7, \"counter\": " + std::to_string(++counter);
            PeerSend("10.1.1.2", "10.1.1.1",
                     "[{\"inner\": \"" + hatr::hex(datagram) + "\", \"key\": " + sealing + "}]");
        });
    }
}

// An empty datagram is an error of the total, nothing else.
TEST_F(Dispatch, EmptyDatagramIsAnErrorOfTheTotal) {
    HA::totalstats_t want = hadi::statistics();
    hadi::add(want, kTotal, false, 1, 0, 1);
    HA::g_multicastReceiver.received(nullptr, 0);
    EXPECT_EQ(hadi::countersDiffer(want, hadi::statistics()), "");
    EXPECT_TRUE(listener.heard().empty());
}

// The IKE SA kinds are counted in their category, by message and bytes,
// before they are handed on; no listener sees them.
TEST_F(Dispatch, IkeSaKindsAreCountedInTheirCategory) {
    struct kind_t {
        uint8_t kind;
        uint32_t length;
        HA::category_t HA::totalstats_t::*category;
    };
    const kind_t kinds[] = {
        {HA::KIND_IKE_SA_EXPORT, 20, &HA::totalstats_t::create_ike_sa},
        {HA::KIND_IKE_SA_UPDATE, 20, &HA::totalstats_t::update_ike_sa},
        {HA::KIND_IKE_SA_DELETE, 20, &HA::totalstats_t::delete_ike_sa},
        {HA::KIND_GET_IKE_SA, 20, &HA::totalstats_t::get_ike_sa},
        {HA::KIND_GET_ALL_STATES, 1, &HA::totalstats_t::request_ike_sa_list},
    };
    for (const kind_t& k : kinds) {
        SCOPED_TRACE(static_cast<int>(k.kind));
        std::string datagram(k.length, '\0');
        datagram[0] = static_cast<char>(k.kind);
        const HA::totalstats_t before = hadi::statistics();
        HA::g_multicastReceiver.received(reinterpret_cast<const uint8_t*>(datagram.data()), k.length);
        const HA::totalstats_t after = hadi::statistics();
        // Copies: the packed record's counters bind no references.
        EXPECT_EQ(uint64_t{(after.*k.category).recv.messages}, (before.*k.category).recv.messages + 1);
        EXPECT_EQ(uint64_t{(after.*k.category).recv.bytes}, (before.*k.category).recv.bytes + k.length);
        EXPECT_EQ(uint64_t{after.total.recv.messages}, before.total.recv.messages + 1);
        EXPECT_EQ(uint64_t{after.unknown.recv.messages}, uint64_t{before.unknown.recv.messages});
    }
    EXPECT_TRUE(listener.heard().empty());
}

// Registering again replaces the listener of that id; removing it makes the
// id unknown; every listener answers a get-all request, in id order.
TEST_F(Dispatch, RegistryReplacesRemovesAndCallsEveryListenerForGetAll) {
    hadi::RecordingListener other;
    HA::AddMessageListener(HA::MID_IKE_CFG_ADD, &other);
    const std::string datagram = bytes({0x09, 1, 0, 0});
    const auto deliver = [&] {
        HA::g_multicastReceiver.received(reinterpret_cast<const uint8_t*>(datagram.data()), 4);
    };
    deliver();
    EXPECT_EQ(other.heard().size(), 1u);
    EXPECT_TRUE(listener.heard().empty());

    HA::DispatchGetAllStatesToListeners();
    EXPECT_EQ(other.getAll(), 1);     // id 1
    EXPECT_EQ(listener.getAll(), 1);  // id 9

    HA::DelMessageListener(HA::MID_IKE_CFG_ADD);
    HA::DelMessageListener(HA::MID_IKE_CFG_ADD);  // absent: nothing
    const HA::totalstats_t before = hadi::statistics();
    deliver();
    EXPECT_EQ(uint64_t{hadi::statistics().unknown.recv.messages}, before.unknown.recv.messages + 1);
    EXPECT_EQ(other.heard().size(), 1u);
}

// A listener that holds its dispatch until released.
class BlockingListener : public HA::IMessageListener {
public:
    bool ProcessMessage(HA::MessageError&, const HA::MessageHead&, const uint8_t*, uint32_t) override {
        entered.countDown();
        EXPECT_TRUE(release.wait());
        return true;
    }
    void ProcessGetAllStates() override {}
    kt::Latch entered, release;
};

// Dispatches run side by side under the registry's read lock; removing a
// listener waits until its running dispatch has returned.
TEST_F(Dispatch, RemovingAListenerWaitsForItsRunningDispatch) {
    constexpr HA::MessageId kBlocking = static_cast<HA::MessageId>(5);
    BlockingListener blocking;
    HA::AddMessageListener(kBlocking, &blocking);
    const std::string held = bytes({0x09, 5, 0, 0});
    kt::BackgroundCall dispatch(
        [&] { HA::g_multicastReceiver.received(reinterpret_cast<const uint8_t*>(held.data()), 4); });
    ASSERT_TRUE(blocking.entered.wait());

    const std::string other = bytes({0x09, 1, 0, 0});
    HA::g_multicastReceiver.received(reinterpret_cast<const uint8_t*>(other.data()), 4);
    EXPECT_EQ(listener.heard().size(), 1u) << "a second dispatch runs beside the held one";

    kt::BackgroundCall remove([&] { HA::DelMessageListener(kBlocking); });
    EXPECT_TRUE(remove.waitsOnLock());
    blocking.release.countDown();
    remove.join();
    dispatch.join();
    const HA::totalstats_t before = hadi::statistics();
    HA::g_multicastReceiver.received(reinterpret_cast<const uint8_t*>(held.data()), 4);
    EXPECT_EQ(uint64_t{hadi::statistics().unknown.recv.messages}, before.unknown.recv.messages + 1);
}

// HA::Send: byte 0 becomes 9 with the sender's mode bit, the message goes
// to the peer (sealed when a KEY is set) and is counted under its id.
TEST_F(Dispatch, SendSetsTheSenderModeBitAndCountsUnderTheId) {
    std::string why;
    if (!MakeNamespaces(&why)) GTEST_SKIP() << why;
    struct send_case_t {
        const char* name;
        void (*mode)();
        uint8_t kind;
        std::string key;
        uint8_t id;
        HA::category_t HA::totalstats_t::*category;
    };
    const send_case_t cases[] = {
        {"active, plain", HA::SetModeActive, 0x49, "", HA::MID_IKE_CFG_ADD, &HA::totalstats_t::ikecfg_sync},
        {"passive, plain", HA::SetModePassive, 0x19, "", HA::MID_IKE_CFG_DEL, &HA::totalstats_t::ikecfg_del},
        {"active, sealed", HA::SetModeActive, 0x49, "send key", HA::MID_IKE_CFG_CLEAR, &HA::totalstats_t::ikecfg_clear},
        {"passive, sealed", HA::SetModePassive, 0x19, "send key", 42, &HA::totalstats_t::unknown},
    };
    for (const send_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        StartNode(c.key);
        In("a", [&] { c.mode(); });
        ASSERT_EQ(HA::GetMode(), c.mode == HA::SetModeActive ? HA::MODE_ACTIVE : HA::MODE_PASSIVE);
        hatr::PeerRecv peer(ns("b"), "--count 1 --bind 10.1.1.2" + (c.key.empty() ? "" : " --key \"" + c.key + "\""));
        ASSERT_TRUE(peer.ready());
        uint8_t message[] = {0x00, c.id, 0, 2, 0xAB, 0xCD, 1, 5, 0, 1, 0xEE};
        HA::totalstats_t want = hadi::statistics();
        hadi::add(want, c.category, true, 1, sizeof message, 0);
        hadi::add(want, kTotal, true, 1, sizeof message, 0);
        EXPECT_TRUE(HA::Send(reinterpret_cast<HA::MessageHead*>(message), sizeof message));
        EXPECT_EQ(hadi::countersDiffer(want, hadi::statistics()), "");
        message[0] = c.kind;
        const std::string line = peer.line();
        EXPECT_EQ(hatr::field(line, "inner"),
                  hatr::hex(std::string(reinterpret_cast<const char*>(message), sizeof message)))
            << line;
        HA::SetModeSingle();
    }
}

// With the transport stopped a message is sent nowhere: true all the same,
// and nothing counted as sent.
TEST_F(Dispatch, SendWithTheTransportStoppedReturnsTrueAndCountsNothing) {
    HA::MulticastTransportStop();
    uint8_t message[] = {0x00, HA::MID_IKE_CFG_ADD, 0, 0};
    const HA::totalstats_t before = hadi::statistics();
    EXPECT_TRUE(HA::Send(reinterpret_cast<HA::MessageHead*>(message), sizeof message));
    EXPECT_EQ(hadi::countersDiffer(before, hadi::statistics()), "");
    EXPECT_EQ(message[0], HA::KIND_MESSAGE);  // a single node sets no mode bit
}

// A message shorter than its head has nothing to be sent by: refused, and
// not a byte of it written or counted.
TEST_F(Dispatch, SendRefusesAMessageShorterThanItsHead) {
    uint8_t message[] = {0x00, HA::MID_IKE_CFG_ADD, 0};
    const HA::totalstats_t before = hadi::statistics();
    EXPECT_FALSE(HA::Send(reinterpret_cast<HA::MessageHead*>(message), sizeof message));
    EXPECT_FALSE(HA::Send(nullptr, 4));
    EXPECT_EQ(message[0], 0);
    EXPECT_EQ(hadi::countersDiffer(before, hadi::statistics()), "");
}

}  // namespace
