// Real traffic through the module host: two network namespaces joined by a
// veth pair, the host capturing in one of them through NFQUEUE; ping and a
// TCP transfer pass through capture, rings and workers and arrive intact,
// and after the host stops no rule of it is left.
#include "netns.h"

namespace {

using namespace nt;

std::vector<uint8_t> oneInterfaceTable(const std::string& name) {
    std::vector<uint8_t> b(4 + 4 + 4 + 4 + name.size() + 1);
    ki_store_le32(b.data(), 1);
    ki_store_le32(b.data() + 4, 1);
    const uint8_t addr[4] = {10, 77, 0, 1};
    memcpy(b.data() + 8, addr, 4);
    ki_store_le32(b.data() + 12, static_cast<uint32_t>(name.size()));
    memcpy(b.data() + 16, name.data(), name.size());
    b.back() = 0;  // mode 0: captured
    return b;
}

// Prints the byte count and MD5 in the same form as the sender, so the test can compare the two
// outputs as plain strings.
const char* kReceiver =
    "import socket,hashlib\n"
    "s=socket.socket();s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
    "s.bind(('10.77.0.1',5555));s.listen(1);s.settimeout(15)\n"
    "c,_=s.accept();c.settimeout(15);h=hashlib.md5();n=0\n"
    "while True:\n"
    "  d=c.recv(65536)\n"
    "  if not d: break\n"
    "  h.update(d);n+=len(d)\n"
    "print(n,h.hexdigest())\n";
// Each byte depends on its offset, so a lost or misplaced piece changes the digest. The 50 tries
// cover a receiver that is not listening yet; if all of them fail, s is never set and the script
// ends with an error.
const char* kSender =
    "import socket,hashlib,sys,time\n"
    "data=bytes((i*7+i//251)%256 for i in range(2000000))\n"
    "for _ in range(50):\n"
    "  try:\n"
    "    s=socket.create_connection(('10.77.0.1',5555),timeout=15);break\n"
    "  except OSError: time.sleep(0.1)\n"
    "s.sendall(data);s.close();print(len(data),hashlib.md5(data).hexdigest())\n";

// A load request (kind 0) of a static filter that passes every packet.
std::vector<uint8_t> passEverything() {
    std::vector<uint8_t> b;
    // Appends one little-endian word; the address is taken after the resize, which may move the
    // buffer.
    auto u32 = [&](uint32_t v) {
        b.resize(b.size() + 4);
        ki_store_le32(&b[b.size() - 4], v);
    };
    b.push_back(0);  // kind
    u32(1);          // handle
    u32(0);
    u32(0);          // flags
    b.push_back(2);  // pass
    b.push_back(0);  // log level
    u32(2);          // two ranges, one remote
    u32(1);
    // Both ranges get the same 16 bytes, whose words read alike in either byte order.
    for (int i = 0; i < 2; i++) {
        u32(0);
        u32(0);
        u32(0xFFFFFFFFu);
        u32(0xFFFFFFFFu);
    }
    b.push_back(0);  // no interfaces
    b.push_back(0);
    u32(3);
    for (char c : std::string("all")) b.push_back(static_cast<uint8_t>(c));
    b.push_back(0);  // no procedures
    return b;
}

}  // namespace

// Each round starts a host of its own and stops it again, so the second also shows that capture
// can be set up anew in the same namespace.
TEST(NfqueueCapture, PingAndTcpPassThroughTheModuleAndTheRulesGoAway) {
    KT_REQUIRE_ROOT();
    KT_REQUIRE_PROGRAM("ip");
    KT_REQUIRE_PROGRAM("iptables");
    KT_REQUIRE_PROGRAM("ping");
    KT_REQUIRE_PROGRAM("python3");
    Namespaces net("pkq");
    if (!net.add("a") || !net.add("b") || !net.link("a", "10.77.0.1/24", "b", "10.77.0.2/24"))
        GTEST_SKIP() << "network namespaces or veth pairs refused here: " << net.why();
    // Readers and workers that sleep at once, and ones that poll for packets first.
    for (const std::vector<std::string>& polls :
         {std::vector<std::string>{}, std::vector<std::string>{"--reader-poll=200", "--worker-poll=200"}}) {
        SCOPED_TRACE(polls.empty() ? "no polling" : "polling");
        // The process id keeps concurrent runs apart: 45678 gives 16678, and the result stays
        // within 1000 to 30999.
        const std::string queue = std::to_string(1000 + getpid() % 30000);
        std::vector<std::string> args = {"--nfqueue=" + queue, "pcap_defcfg=2"};
        args.insert(args.end(), polls.begin(), polls.end());
        Host host(net.name("a"), args);
        ASSERT_TRUE(host.waitFor("capturing through NFQUEUE")) << host.log();
        const std::string installed = net.shell("a", "iptables -S -t raw").output;
        // The colon ends the first queue number of a range; the last one is left open because it
        // follows the number of workers.
        EXPECT_NE(installed.find("--queue-balance " + queue + ":"), std::string::npos)
            << "one queue per worker: " << installed;
        EXPECT_EQ(installed.find("--queue-cpu-fanout"), std::string::npos) << "spread by flow: " << installed;

        char path[512];
        ASSERT_TRUE(kdev_device_path("pktcore", path, sizeof path));
        int w = kdev_open(path, O_WRONLY);
        ASSERT_GE(w, 0);
        ASSERT_EQ(kdev_ioctl(w, KAPI_IOCTL_OPEN_WRITER, static_cast<unsigned long>(w)), 0) << "the writer channel";
        bool ok;
        callKernel(w, "niid", oneInterfaceTable(net.dev("a", "b")), 0, &ok);
        ASSERT_TRUE(ok) << "the veth is marked for capture";
        callKernel(w, "filt", passEverything(), 0, &ok, 2);
        ASSERT_TRUE(ok) << "one filter passes everything";

        auto ping = net.shell("b", "ping -c 5 -i 0.2 -W 2 -w 20 10.77.0.1");
        EXPECT_EQ(ping.status, 0) << ping.output;
        // The leading space matters, since "100% packet loss" also contains "0% packet loss".
        EXPECT_NE(ping.output.find(" 0% packet loss"), std::string::npos) << ping.output;

        kt::writeFile(kt::testRoot() + "/recv.py", kReceiver);
        kt::writeFile(kt::testRoot() + "/send.py", kSender);
        std::string got;
        // No ASSERT may stand between here and the join: its early return would destroy a running
        // thread and end the process. The join also has to come before got is read.
        std::thread receiver([&] { got = net.shell("a", "timeout 20 python3 " + kt::testRoot() + "/recv.py").output; });
        auto sent = net.shell("b", "timeout 20 python3 " + kt::testRoot() + "/send.py");
        receiver.join();
        EXPECT_EQ(sent.status, 0) << sent.output;
        // Two scripts that both printed nothing would compare equal below.
        EXPECT_FALSE(sent.output.empty());
        EXPECT_EQ(got, sent.output) << "the same bytes arrived";

        // Policy 2 passes traffic by itself, so it is these counters that show the packets went
        // through the module. They are lower bounds: the first is 5 + 30 = 35, as 2000000 / 65536
        // is cut to 30.
        std::vector<uint8_t> stats = callKernel(w, "disp_stat", {}, 152, &ok);
        ASSERT_TRUE(ok);
        ASSERT_EQ(stats.size(), 160u);
        // Super-packets arrive whole: at least the echo requests and 2 MB in 64 KiB pieces.
        EXPECT_GE(counter(stats, 10), 5u + 2000000u / 65536u) << "inbound: echo requests and TCP segments";
        EXPECT_GE(counter(stats, 0), 5u) << "outbound: echo replies and acknowledgements";
        EXPECT_GE(counter(stats, 11), 2000000u) << "inbound bytes";
        kdev_close(w);

        int status = host.stop();
        // The exit status has a meaning only if the host was not ended by a signal.
        ASSERT_TRUE(WIFEXITED(status)) << host.log();
        EXPECT_EQ(WEXITSTATUS(status), 0) << host.log();
        std::string rules = hostRules(net, "a");
        EXPECT_EQ(rules.find("NFQUEUE"), std::string::npos) << rules;
        // An NFQUEUE rule left without a listener would normally drop packets, which this ping
        // would show.
        auto after = net.shell("b", "ping -c 2 -i 0.2 -W 2 -w 20 10.77.0.1");
        EXPECT_EQ(after.status, 0) << "traffic still flows: " << after.output;
    }
}
