// Packet-log events from real traffic: the packet module host captures in one
// namespace through NFQUEUE and drops by a filter at log level 3 what a peer
// namespace sends it. Needs root, network namespaces, /usr/bin/python3, tshark.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <memory>
#include <string>

#include "fakes.h"
#include "kern_log.h"
#include "kernel/kern_calls.h"
#include "kernel/kern_link.h"
#include "kt/wait.h"
#include "netns.h"

namespace {

const uint32_t all = 0xFFFFFFFF;
// Every address and word on both sides.
const kern_sel_range_t k_any[] = {{0, 0, all, all}, {0, 0, all, all}};
// Nothing the test sends (TEST-NET-1 on both sides).
const kern_sel_range_t k_none[] = {{0xC0000201, 0, 0xC0000201, all}, {0xC0000202, 0, 0xC0000202, all}};

// Sends count UDP datagrams of 20 bytes from port 40000 to 10.85.0.1:9.
const char* kSender =
    "import socket,sys\n"
    "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
    "s.bind(('10.85.0.2',40000))\n"
    "for i in range(int(sys.argv[1])): s.sendto(b'kormine-packet-log!!',('10.85.0.1',9))\n";

bool isDrop(const kt45::Logged& l, const std::string& rule) {
    return l.id == 246 && l.text.find(":DROP ") != std::string::npos &&
           l.text.find(". Rule \"" + rule + "\" ") != std::string::npos;
}

uint64_t dropsIn(uint64_t cookie) {
    uint8_t stats[FILT_STATS_SIZE];
    if (!filtw_static_filter_get_stat(cookie, stats)) return 0;
    uint64_t v;
    memcpy(&v, stats + 8 * 4, 8);  // the inbound drop counter
    return v;
}

// Two namespaces, the host capturing in "a" with the link up and its
// interface in the module's table.
struct HostTraffic : ::testing::Test {
    std::unique_ptr<nt::Namespaces> net;
    std::unique_ptr<nt::Host> host;
    std::unique_ptr<kt45::KernLog> log;
    std::string root, dev;
    bool linked = false;

    void SetUp() override {
        KT_REQUIRE_ROOT();
        KT_REQUIRE_PROGRAM("ip");
        KT_REQUIRE_PROGRAM("tshark");
        if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "/usr/bin/python3 is not installed";
        net = std::make_unique<nt::Namespaces>("k45t");
        if (!net->add("a") || !net->add("b") || !net->link("a", "10.85.0.1/24", "b", "10.85.0.2/24"))
            GTEST_SKIP() << "network namespaces or veth pairs refused here: " << net->why();
        root = kt::testRoot();
        kt::writeFile(root + "/send.py", kSender);
        dev = net->dev("a", "b");
        const std::string queue = std::to_string(3000 + getpid() % 30000);
        host = std::make_unique<nt::Host>(net->name("a"),
                                          std::vector<std::string>{"--nfqueue=" + queue, "pcap_defcfg=2"}, "host.log");
        ASSERT_TRUE(host->waitFor("capturing through NFQUEUE")) << host->log();
        log = std::make_unique<kt45::KernLog>();
        MRV_STATUS st = MRV_FAILED;
        ASSERT_TRUE(mrv_kern_init(kapi_app_messages_lost, &st)) << st;
        linked = true;
        kt45::clearRecorded();
        static uint32_t local;
        local = htonl(0x0A550001);
        const niid_k_t table[] = {{1, &local, dev.c_str(), 0}};
        ASSERT_TRUE(niid_update(table, 1));
    }
    void TearDown() override {
        kt45::on_static_filter_destroyed = nullptr;
        if (linked) mrv_kern_fini();
        log.reset();
        host.reset();
        // tshark, when a case failed before it took its datagram.
        if (net) kt::shell("ip netns pids " + net->name("b") + " | xargs -r kill 2>/dev/null; true");
        net.reset();
    }
    void pushDrop(uint32_t cookie, const std::string& name) {
        kern_sfilter_t f = {{cookie, 0},           0, 1,      3, {1, 2, k_any}, 0, nullptr, name.c_str(),
                            (uint32_t)name.size(), 0, nullptr};
        ASSERT_EQ(filtw_push_static_filter(&f, 1, false), &f) << cookie;
    }
    void pushUnused(uint32_t cookie) {
        kern_sfilter_t f = {{cookie, 0}, 0, 1, 3, {1, 2, k_none}, 0, nullptr, "unused", 6, 0, nullptr};
        ASSERT_EQ(filtw_push_static_filter(&f, 1, false), &f) << cookie;
    }
    bool send(unsigned count) {
        return net->shell("b", "/usr/bin/python3 " + root + "/send.py " + std::to_string(count)).status == 0;
    }
    // The texts of the logged filter drops (message 246) naming the rule.
    std::vector<std::string> drops(const std::string& rule) {
        std::vector<std::string> out;
        for (const kt45::Logged& l : log->take()) {
            if (isDrop(l, rule)) out.push_back(l.text);
        }
        return out;
    }
};

}  // namespace

TEST_F(HostTraffic, ADroppedPacketIsLoggedOnceAsTsharkDecodesIt) {
    pushDrop(0x51, "drop-all");
    filtw_activate_tmp_filters();
    // tshark in the peer's namespace takes the one datagram the peer sends.
    const std::string pcap = root + "/sent.pcap", err = root + "/tshark.err", done = root + "/tshark.done";
    ASSERT_EQ(net->shell("b", "sh -c 'tshark -i " + net->dev("b", "a") + " -f \"udp port 9\" -c 1 -a duration:60 -w " +
                                  pcap + " 2>" + err + "; touch " + done + "' >/dev/null 2>&1 &")
                  .status,
              0);
    ASSERT_TRUE(kt::eventually([&] { return kt::readFile(err).find("Capturing on") != std::string::npos; }))
        << kt::readFile(err);
    // tshark may still be arming its capture after saying so: the peer sends
    // the same datagram until one is taken.
    ASSERT_TRUE(kt::eventually([&] {
        if (access(done.c_str(), F_OK) == 0) return true;
        send(1);
        return access(done.c_str(), F_OK) == 0;
    })) << kt::readFile(err);
    auto fields = kt::run({"tshark", "-r", pcap, "-T", "fields", "-E", "separator=/s", "-e", "ip.len", "-e", "ip.dst",
                           "-e", "udp.dstport", "-e", "ip.src", "-e", "udp.srcport"});
    ASSERT_EQ(fields.status, 0);
    std::istringstream in(fields.output);
    std::string len, dst, dport, src, sport;
    ASSERT_TRUE(in >> len >> dst >> dport >> src >> sport) << fields.output;
    const std::string summary = "UDP " + len + " " + dst + ":" + dport + " <= " + src + ":" + sport;
    // One message per dropped packet, each naming the packet as tshark decodes it.
    ASSERT_TRUE(kt::eventually([&] { return dropsIn(0x51) >= 1; }));
    std::vector<std::string> got;
    ASSERT_TRUE(kt::eventually([&] {
        for (const std::string& t : drops("drop-all")) got.push_back(t);
        return got.size() >= dropsIn(0x51);
    })) << got.size()
        << " of " << dropsIn(0x51);
    EXPECT_EQ(got.size(), dropsIn(0x51));
    for (const std::string& t : got) {
        EXPECT_NE(t.find(":DROP " + summary + ". Rule \"drop-all\""), std::string::npos)
            << t << "\nexpected " << summary;
    }
}

TEST_F(HostTraffic, PacketLogLossIsReportedAndEveryDestroyEventArrivesBehindAStalledListener) {
    // A long rule name makes each packet event about 2 KiB, so a few thousand
    // fill the module's queue to the daemon.
    const std::string rule(2000, 'r');
    pushDrop(0x61, rule);
    const uint32_t unused = 40;
    for (uint32_t i = 0; i < unused; i++) pushUnused(0x100 + i);
    filtw_activate_tmp_filters();
    // The first destroy event holds the listener.
    static std::atomic<bool> release{false}, held{false};
    release = false;
    held = false;
    kt45::on_static_filter_destroyed = [] {
        if (held.exchange(true)) return;
        kt::eventually([] { return release.load(); }, std::chrono::seconds(120));
    };
    ASSERT_TRUE(filtw_delete_static_filter(0x100));
    ASSERT_TRUE(kt::eventually([] { return held.load(); }));
    // Packets logged while the listener is held, until the module has dropped
    // (and tried to log) far more than its queue takes.
    const uint64_t flood = 3000;
    ASSERT_TRUE(kt::eventually([&] {
        if (dropsIn(0x61) >= flood) return true;
        send(500);
        return dropsIn(0x61) >= flood;
    }));
    for (uint32_t i = 1; i < unused; i++) ASSERT_TRUE(filtw_delete_static_filter(0x100 + i)) << i;
    release = true;
    ASSERT_TRUE(kt::eventually([&] { return kt45::recordedCount() >= unused; })) << kt45::recordedCount();
    std::set<uint64_t> cookies;
    for (const auto& r : kt45::recorded())
        if (r.name == "filtwcb_static_filter_destroyed") cookies.insert(r.args[0]);
    EXPECT_EQ(cookies.size(), unused) << "every destroy event, none lost to the full queue";
    // Once the queue has room again, the next packet event carries the loss.
    std::vector<std::string> lost;
    size_t logged = 0;
    ASSERT_TRUE(kt::eventually([&] {
        for (const kt45::Logged& l : log->take()) {
            if (l.id == 307) lost.push_back(l.text);
            if (isDrop(l, rule)) logged++;
        }
        if (lost.empty()) send(1);
        return !lost.empty();
    })) << "packet events logged: "
        << logged;
    // Packets of the flood still on their way when the listener is released
    // may fill the queue once more on a loaded machine: each overflow is
    // reported once, with the count it lost.
    for (const std::string& text : lost) {
        unsigned count = 0;
        const size_t digits = text.find_first_of("0123456789");
        ASSERT_NE(digits, std::string::npos) << text;
        count = (unsigned)strtoul(text.c_str() + digits, nullptr, 10);
        EXPECT_GT(count, 0u) << text;
    }
    EXPECT_GT(logged, 0u) << "the packets before the queue was full";
    EXPECT_LT(logged, dropsIn(0x61)) << "some were lost";
}
