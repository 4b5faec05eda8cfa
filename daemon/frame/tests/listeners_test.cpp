// The small listeners over a bridge server of the test process: product
// information (9999), SNMP statistics (15) and the ALG proxies (20, 23).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "frame/admin_auth.h"
#include "frame/alg_listeners.h"
#include "fake_module.h"
#include "frame/snmp_listener.h"
#include "frame/stages.h"
#include "frame_fixture.h"
#include "ki/ki_byteorder.h"
#include "reactor.h"

namespace {

class Listeners : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(events.start());
        ASSERT_EQ(0, InitReactor());
        ASSERT_TRUE(AdminAuth_init());
        ASSERT_EQ(0, snmp::init());
        ALGCmdListener_init();
        ASSERT_TRUE(bridge.start());
    }
    void TearDown() override {
        bridge.stop();
        ALGCmdListener_finit();
        ALGCmdListener_SetFetch(nullptr);
        snmp::fini();
        snmp::SetStatisticsReader(nullptr);
        AdminAuth_finit();
        FreeReactor();
        events.stop();
    }

    ft::EventLog events;
    ft::Bridge bridge;
};

TEST_F(Listeners, ProductInformation) {
    std::string reply;
    ASSERT_EQ(0, bridge.call(9999, 0, "", &reply));
    EXPECT_EQ(ft::payload(std::string(productName()), std::string(productVersion()), std::string(productSpecs())),
              reply);
    std::string first, second;
    ASSERT_EQ(0, bridge.call(9999, 1, "anything", &first));
    ASSERT_EQ(4u, first.size());
    uint32_t started;
    CommandStreamIn(first) >> started;
    EXPECT_LE(started, static_cast<uint32_t>(time(nullptr)));
    ASSERT_EQ(0, bridge.call(9999, 1, "", &second));
    EXPECT_EQ(first, second);
    EXPECT_EQ(4, bridge.call(9999, 7, ""));
}

disp_stat_record_t g_stats;
bool g_statsReadable = true;
bool read_stats(disp_stat_record_t* record) {
    *record = g_stats;
    return g_statsReadable;
}

uint64_t counter(ft::Bridge& bridge, long command) {
    std::string reply;
    EXPECT_EQ(0, bridge.call(15, command, "", &reply));
    uint64_t value = 0;
    EXPECT_EQ(8u, reply.size());
    memcpy(&value, reply.data(), reply.size() < 8 ? reply.size() : 8);
    return value;
}

int32_t integer(ft::Bridge& bridge, long command) {
    std::string reply;
    EXPECT_EQ(0, bridge.call(15, command, "", &reply));
    int32_t value = -1;
    EXPECT_EQ(4u, reply.size());
    memcpy(&value, reply.data(), reply.size() < 4 ? reply.size() : 4);
    return value;
}

TEST_F(Listeners, SnmpCountersWithoutAndWithTheKernel) {
    // No statistics reader yet: every counter is refused, identity answers.
    for (long command = 0; command <= 20; ++command) EXPECT_EQ(4, bridge.call(15, command, "")) << command;
    std::string name;
    ASSERT_EQ(0, bridge.call(15, 21, "", &name));
    EXPECT_EQ(productName(), name);
    int major = 0, minor = 0;
    sscanf(productVersion(), "%d.%d", &major, &minor);
    const struct {
        long command;
        int32_t value;
    } identity[] = {{22, 1}, {23, 3}, {24, major}, {25, minor}, {26, atoi(productBuild())}, {27, 0}};
    for (const auto& row : identity) EXPECT_EQ(row.value, integer(bridge, row.command)) << row.command;
    EXPECT_EQ(4, bridge.call(15, 28, ""));

    for (int i = 0; i < 10; ++i) {
        g_stats.out[i] = 100 + i;
        g_stats.in[i] = 200 + i;
    }
    g_stats.in[8] = ~uint64_t(0);  // the sums wrap modulo 2^64
    snmp::SetStatisticsReader(read_stats);
    const struct {
        long command;
        uint64_t value;
    } counters[] = {{0, 100},
                    {1, 200},
                    {2, 101},
                    {3, 201},
                    {4, 102},
                    {5, 202},
                    {6, 105},
                    {7, 205},
                    {8, 103},
                    {9, 203},
                    {10, 204 + 209 - 1},
                    {11, 104},
                    {12, 204 + 209 - 1 + 104},
                    {13, 206},
                    {14, 106},
                    {15, 107},
                    {16, 108},
                    {17, ~uint64_t(0)},
                    {18, 209},
                    {19, 207},
                    {20, 109}};
    for (const auto& row : counters) EXPECT_EQ(row.value, counter(bridge, row.command)) << row.command;
    g_statsReadable = false;
    EXPECT_EQ(4, bridge.call(15, 0, ""));
    EXPECT_EQ(0, bridge.call(15, 21, ""));
    g_statsReadable = true;
}

// The daemon's kernel stage over a stand-in module that answers chosen
// counters: while the link is up the SNMP listener reads them through it, in
// the module's byte order; after the stage stops they are refused again.
TEST_F(Listeners, SnmpCountersComeFromTheKernelLinkWhileItIsUp) {
    kt45::FakeModule module;
    module.addStandardModules();
    // Every counter with bytes set at both ends, so that an order or a width error shows.
    const uint64_t out0 = 0x1100000000000100u, in0 = 0x2200000000000200u;
    std::vector<uint8_t> block(160);
    for (uint32_t i = 0; i < 10; ++i) {
        const uint64_t values[2] = {out0 + i, in0 + i};
        for (int side = 0; side < 2; ++side) {
            uint8_t* at = &block[8 * (10 * side + i)];
            ki_store_le32(at, static_cast<uint32_t>(values[side]));
            ki_store_le32(at + 4, static_cast<uint32_t>(values[side] >> 32));
        }
    }
    std::atomic<bool> deliver{true};
    module.onCall(module.wordOf("disp_stat", "disp_stat_get_wrapper"), [&](const kt45::Call&, std::vector<uint8_t>* a) {
        *a = block;
        return deliver.load();
    });
    for (long command = 0; command <= 20; ++command) EXPECT_EQ(4, bridge.call(15, command, "")) << command;

    ASSERT_EQ(MRV_OK, x_mrv_kern_init());
    const uint64_t o = out0, i = in0;
    const struct {
        long command;
        uint64_t value;
    } counters[] = {{0, o},
                    {1, i},
                    {2, o + 1},
                    {3, i + 1},
                    {4, o + 2},
                    {5, i + 2},
                    {6, o + 5},
                    {7, i + 5},
                    {8, o + 3},
                    {9, i + 3},
                    {10, (i + 4) + (i + 8) + (i + 9)},
                    {11, o + 4},
                    {12, (i + 4) + (i + 8) + (i + 9) + (o + 4)},
                    {13, i + 6},
                    {14, o + 6},
                    {15, o + 7},
                    {16, o + 8},
                    {17, i + 8},
                    {18, i + 9},
                    {19, i + 7},
                    {20, o + 9}};
    for (const auto& row : counters) EXPECT_EQ(row.value, counter(bridge, row.command)) << row.command;
    EXPECT_EQ(module.callsOf(module.wordOf("disp_stat", "disp_stat_get_wrapper")), 21u) << "a fresh record each";
    deliver = false;
    EXPECT_EQ(4, bridge.call(15, 5, "")) << "a call that fails is a refusal";
    deliver = true;
    x_mrv_kern_fini();
    EXPECT_EQ(4, bridge.call(15, 0, ""));
    EXPECT_EQ(0, bridge.call(15, 21, ""));
}

std::string proxyInfo(const std::string& version, uint32_t value) {
    std::string out;
    CommandStreamOut s(out);
    s << version;
    for (int i = 1; i < 9; ++i) s << ("field" + std::to_string(i));
    s << value << std::string("last message");
    return out;
}

TEST_F(Listeners, AlgProxyRecordsOutliveTheirSessions) {
    BridgeSession* proxy = CommandSender::Instance().OpenNewSession("alg proxy", RW_MODE_TIMEOUT);
    ASSERT_NE(nullptr, proxy);
    auto send = [](BridgeSession* s, long command, const std::string& payload, std::string* reply) {
        s->__SendCommand(23, command, payload.data(), static_cast<unsigned>(payload.size()), reply);
        return s->LastResponseCode();
    };
    std::string reply;
    EXPECT_EQ(0, send(proxy, 6, ft::payload(std::string("zeta")) + proxyInfo("1.0", 7), &reply));
    EXPECT_EQ(0, send(proxy, 6, ft::payload(std::string("alpha")) + proxyInfo("2.0", 8), &reply));

    ASSERT_EQ(0, bridge.call(23, 7, "", &reply));
    EXPECT_EQ(ft::payload(uint32_t(2), std::string("alpha"), std::string("zeta")), reply);
    ASSERT_EQ(0, bridge.call(23, 8, ft::payload(std::string("zeta")), &reply));
    EXPECT_EQ(proxyInfo("1.0", 7) + std::string(1, '\1'), reply);
    EXPECT_EQ(4, bridge.call(23, 8, ft::payload(std::string("nobody"))));

    CommandSender::Instance().CloseSession(proxy);
    ASSERT_TRUE(kt::eventually([&] {
        std::string r;
        return bridge.call(23, 8, ft::payload(std::string("zeta")), &r) == 0 && r.back() == '\0';
    }));
    // Registering again replaces the record and binds it to the new session.
    ASSERT_EQ(0, bridge.call(23, 6, ft::payload(std::string("zeta")) + proxyInfo("3.0", 9)));
    ASSERT_EQ(0, bridge.call(23, 8, ft::payload(std::string("zeta")), &reply));
    EXPECT_EQ(proxyInfo("3.0", 9) + std::string(1, '\1'), reply);
    ASSERT_EQ(0, bridge.call(23, 7, "", &reply));
    EXPECT_EQ(ft::payload(uint32_t(2), std::string("alpha"), std::string("zeta")), reply);
}

TEST_F(Listeners, AlgProxyLogLinesByKind) {
    const struct {
        uint32_t kind;
        const char* level;
    } kinds[] = {{2, "WARN"}, {3, "ERROR"}, {7, "INFO"}, {0, "INFO"}};
    for (const auto& row : kinds)
        ASSERT_EQ(0, bridge.call(23, 5, ft::payload(row.kind, "proxy" + std::to_string(row.kind), "says hello")));
    for (const auto& row : kinds)
        EXPECT_TRUE(
            events.waitFor(std::string(row.level) + "\tALG\tproxy" + std::to_string(row.kind) + ": says hello\n"))
            << row.kind;
}

kt::Latch* g_fetchRelease = nullptr;
std::atomic<int> g_fetches{0};
std::atomic<bool> g_overlapped{false};

// Blocks the first run until released; a run that saw its request change
// under it reports an overlap.
int slow_fetch(AlgPolicyRequest_t& request) {
    const std::string description = request.clientDescription;
    if (g_fetches++ == 0) g_fetchRelease->wait();
    if (request.clientDescription != description) g_overlapped = true;
    if (description == "fail") {
        request.errorText = "server said no (" + std::to_string(request.errorCode) + " " + request.errorText + ")";
        return 5;
    }
    request.replyText = "<policy for " + description + ">";
    return 1;
}

uint32_t pollState(BridgeSession* session, std::string* text) {
    std::string reply;
    session->__SendCommand(20, 4, nullptr, 0, &reply);
    EXPECT_EQ(0, session->LastResponseCode());
    CommandStreamIn in(reply);
    uint32_t state = 0;
    in >> state;
    if (state != 3) in >> *text;
    return state;
}

bool request(BridgeSession* session, const std::string& description, const std::string& error) {
    const std::string p = ft::payload(description, error);
    return session->__SendCommand(20, 3, p.data(), static_cast<unsigned>(p.size()), nullptr);
}

TEST_F(Listeners, AlgPolicyRequestRunsOffTheBridgeThread) {
    BridgeSession* proxy = bridge.session();
    EXPECT_EQ(4, bridge.call(20, 4, ""));  // nothing requested yet
    std::string text;
    // Without a management protocol client the request fails plainly.
    ASSERT_TRUE(request(proxy, "proxy", ""));
    ASSERT_TRUE(kt::eventually([&] { return pollState(proxy, &text) == 2; }));
    EXPECT_EQ("management protocol is not available", text);

    kt::Latch release;
    g_fetchRelease = &release;
    g_fetches = 0;
    g_overlapped = false;
    ALGCmdListener_SetFetch(slow_fetch);
    ASSERT_TRUE(request(proxy, "proxy A", ""));
    EXPECT_EQ(3u, pollState(proxy, &text));
    EXPECT_EQ(3u, pollState(proxy, &text));
    // A second request on the session waits for the first, then runs anew.
    std::thread second([&] { EXPECT_TRUE(request(proxy, "proxy B", "")); });
    release.countDown();
    second.join();
    ASSERT_TRUE(kt::eventually([&] { return pollState(proxy, &text) == 1; }));
    EXPECT_EQ("<policy for proxy B>", text);
    EXPECT_FALSE(g_overlapped);

    // The proxy's own error text is reported with code 101.
    ASSERT_TRUE(request(proxy, "fail", "disk full"));
    ASSERT_TRUE(kt::eventually([&] { return pollState(proxy, &text) == 2; }));
    EXPECT_EQ("server said no (101 disk full)", text);
    EXPECT_EQ(3, g_fetches.load());
}

}  // namespace
