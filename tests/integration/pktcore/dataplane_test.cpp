// The capture data path on real traffic, with the module host in a router
// namespace between a sender and a destination: flows leave in order under
// load from several flows on several queues; a super-packet passes whole, or
// leaves as segments the module cut when it sends the packet itself; a killed
// host leaves traffic flowing and its restart does not double its rules.
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <map>

#include "frame_tap.h"
#include "ki/ki_nfqueue.h"
#include "packets.h"

namespace {

using namespace nt;

// What a packet socket with PACKET_VNET_HDR takes in front of a frame (the
// virtio-net header, host byte order; the kernel's own header is C only).
struct VnetHeader {
    uint8_t flags;
    uint8_t gso_type;
    uint16_t hdr_len, gso_size, csum_start, csum_offset;
};
constexpr uint8_t kVnetNeedsCsum = 1, kVnetGsoTcpV4 = 1;

const char kRouterMac[] = "02:00:00:00:01:01";
const uint8_t kRouterMacBytes[6] = {2, 0, 0, 0, 1, 1};
const uint8_t kSenderMacBytes[6] = {2, 0, 0, 0, 1, 2};

// s (10.81.1.2) -- r (10.81.1.1 | 10.81.2.1) -- d (10.81.2.2); r forwards.
struct Router {
    Namespaces net{"pkd"};
    bool up = false;
    Router() {
        up = net.add("s") && net.add("r") && net.add("d") &&
             net.link("s", "10.81.1.2/24", "r", "10.81.1.1/24", "02:00:00:00:01:02", kRouterMac) &&
             net.link("r", "10.81.2.1/24", "d", "10.81.2.2/24") && net.run("r", "sysctl -qw net.ipv4.ip_forward=1") &&
             net.run("s", "ip route add default via 10.81.1.1") && net.run("d", "ip route add default via 10.81.2.1");
    }
};

std::string queueBase() { return std::to_string(2000 + getpid() % 30000); }

// Frames leaving an interface, as the wire gets them (after the module).
class Tap {
public:
    Tap(const std::string& ns, const std::string& dev) : socket_(ns, dev, 32 << 20), fd_(socket_.fd()) {}
    bool ok() const { return socket_.ok(); }
    // Reads outgoing IPv4/TCP frames from src (the first prefix bits of it)
    // into frames until done says so or the deadline passes; keep bytes of
    // each (the whole frame when 0).
    template <class Done>
    void collect(const char* src, Done done, size_t keep = 0, unsigned prefix = 32) {
        in_addr from{};
        inet_pton(AF_INET, src, &from);
        const uint32_t mask = prefix ? ~0u << (32 - prefix) : 0;
        kt::eventually([&] {
            std::vector<uint8_t> buf(70000);
            pollfd p{fd_, POLLIN, 0};
            while (poll(&p, 1, 0) > 0) {
                sockaddr_ll sll{};
                socklen_t sl = sizeof sll;
                ssize_t n = recvfrom(fd_, buf.data(), buf.size(), MSG_TRUNC, reinterpret_cast<sockaddr*>(&sll), &sl);
                if (n < 14 + 40 || sll.sll_pkttype != PACKET_OUTGOING) continue;
                const uint8_t* ip = buf.data() + 14;
                if (ki_load_be16(buf.data() + 12) != 0x0800 || ip[9] != 6 ||
                    ((ki_load_be32(ip + 12) ^ ntohl(from.s_addr)) & mask) != 0)
                    continue;
                size_t len = std::min<size_t>(static_cast<size_t>(n), buf.size());
                if (keep) len = std::min(len, keep);
                frames.emplace_back(buf.begin(), buf.begin() + static_cast<long>(len));
                wire_lengths.push_back(static_cast<uint32_t>(n));
            }
            return done();
        });
    }
    std::vector<std::vector<uint8_t>> frames;
    std::vector<uint32_t> wire_lengths;

private:
    FrameTap socket_;
    int fd_;
};

// One TCP super-packet from s to d, as an offloading stack hands it to its
// card: headers once, payload bytes behind them, a segment size to cut at and
// the checksum left to finish (only its pseudo-header sum in the field).
bool sendSuperPacket(Router& r, uint32_t payload, uint16_t mss) {
    std::vector<uint8_t> frame(14 + 20 + 20 + payload);
    memcpy(&frame[0], kRouterMacBytes, 6);
    memcpy(&frame[6], kSenderMacBytes, 6);
    ki_store_be16(&frame[12], 0x0800);
    uint8_t* ip = &frame[14];
    ip[0] = 0x45;
    ki_store_be16(ip + 2, 40 + payload);
    ki_store_be16(ip + 4, 0x1000);
    ki_store_be16(ip + 6, 0x4000);  // DF
    ip[8] = 64;
    ip[9] = 6;
    inet_pton(AF_INET, "10.81.1.2", ip + 12);
    inet_pton(AF_INET, "10.81.2.2", ip + 16);
    ki_store_be16(ip + 10, pt::csum(ip, 20));
    uint8_t* tcp = ip + 20;
    ki_store_be16(tcp, 40001);
    ki_store_be16(tcp + 2, 7777);
    ki_store_be32(tcp + 4, 0x10000000);
    tcp[12] = 5 << 4;
    tcp[13] = 0x18;  // ACK PSH
    ki_store_be16(tcp + 14, 0xFFFF);
    for (uint32_t i = 0; i < payload; i++) tcp[20 + i] = static_cast<uint8_t>(i * 31 + i / 256);
    uint8_t pseudo[12];
    memcpy(pseudo, ip + 12, 8);
    pseudo[8] = 0;
    pseudo[9] = 6;
    ki_store_be16(pseudo + 10, 20 + payload);
    ki_store_be16(tcp + 16, static_cast<uint16_t>(~pt::csum(pseudo, sizeof pseudo)));
    VnetHeader vh{};
    vh.flags = kVnetNeedsCsum;
    vh.gso_type = kVnetGsoTcpV4;
    vh.hdr_len = 14 + 20 + 20;
    vh.gso_size = mss;
    vh.csum_start = 14 + 20;
    vh.csum_offset = 16;
    bool sent = false;
    const std::string dev = r.net.dev("s", "r");
    inNamespace(r.net.name("s"), [&] {
        int fd = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_IP));
        int one = 1;
        if (fd < 0 || setsockopt(fd, SOL_PACKET, PACKET_VNET_HDR, &one, sizeof one) != 0) {
            if (fd >= 0) ::close(fd);
            return;
        }
        sockaddr_ll sll{};
        sll.sll_family = AF_PACKET;
        sll.sll_protocol = htons(ETH_P_IP);
        sll.sll_ifindex = static_cast<int>(if_nametoindex(dev.c_str()));
        std::vector<uint8_t> out(sizeof vh + frame.size());
        memcpy(out.data(), &vh, sizeof vh);
        memcpy(out.data() + sizeof vh, frame.data(), frame.size());
        sent = sendto(fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&sll), sizeof sll) ==
               static_cast<ssize_t>(out.size());
        ::close(fd);
    });
    return sent;
}

uint32_t tcpPayload(const std::vector<uint8_t>& frame) {
    const uint8_t* ip = frame.data() + 14;
    uint32_t total = ki_load_be16(ip + 2), ihl = (ip[0] & 0x0Fu) * 4u, thl = (ip[ihl + 12] >> 4) * 4u;
    return total - ihl - thl;
}

// Per queue number, the last packet id the kernel gave (the id_sequence
// field of /proc/net/netfilter/nfnetlink_queue) in the namespace named ns.
std::map<unsigned, uint32_t> queueIds(Namespaces& net, const std::string& ns) {
    std::map<unsigned, uint32_t> ids;
    const std::string text = net.shell(ns, "cat /proc/net/netfilter/nfnetlink_queue").output;
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
        unsigned queue = 0, fields[6];
        uint32_t id = 0;
        if (sscanf(text.c_str() + at, "%u %u %u %u %u %u %u %u", &queue, &fields[0], &fields[1], &fields[2], &fields[3],
                   &fields[4], &fields[5], &id) == 8)
            ids[queue] = id;
    }
    return ids;
}

// The local port of the data connection of an iperf3 client's JSON report
// (its "start"/"connected" entry); 0 when the report names none.
uint16_t dataPort(const std::string& report) {
    const size_t connected = report.find("\"connected\"");
    if (connected == std::string::npos) return 0;
    const size_t key = report.find("\"local_port\":", connected);
    if (key == std::string::npos) return 0;
    return static_cast<uint16_t>(std::strtoul(report.c_str() + key + 13, nullptr, 10));
}

}  // namespace

TEST(DataPath, SuperPacketPassesWholeOrLeavesAsSegmentsTheModuleCut) {
    KT_REQUIRE_ROOT();
    KT_REQUIRE_PROGRAM("iptables");
    KT_REQUIRE_PROGRAM("tshark");
    // The queue does not tell the segment size: the module cuts at the one a
    // card would use for the device's MTU (1500) and these headers.
    const uint32_t payload = 64000;
    const uint16_t mss = 1460;
    struct {
        const char* dispatch;
        size_t frames;
    } cases[] = {
        {"pass", 1},                                   // accepted whole, as the stack gave it
        {"transform-out", (payload + mss - 1) / mss},  // sent by the module: cut first
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dispatch);
        Router r;
        if (!r.up) GTEST_SKIP() << "network namespaces or veth pairs refused here: " << r.net.why();
        Host host(r.net.name("r"), {"--nfqueue=" + queueBase(), "pcap_defcfg=1", "threads_mask=3",
                                    std::string("--test-dispatch=") + c.dispatch});
        ASSERT_TRUE(host.waitFor("capturing through NFQUEUE")) << host.log();
        Tap tap(r.net.name("r"), r.net.dev("r", "d"));
        ASSERT_TRUE(tap.ok());
        ASSERT_TRUE(sendSuperPacket(r, payload, mss)) << "PACKET_VNET_HDR refused";
        uint32_t got = 0;
        tap.collect("10.81.1.2", [&] {
            got = 0;
            for (size_t i = 0; i < tap.frames.size(); i++) got += tcpPayload(tap.frames[i]);
            return got >= payload;
        });
        ASSERT_EQ(got, payload) << host.log();
        ASSERT_EQ(tap.frames.size(), c.frames);
        if (c.frames == 1) {
            EXPECT_EQ(tap.wire_lengths[0], 14u + 40u + payload) << "one frame: the whole super-packet";
            continue;
        }
        const std::string file = kt::testRoot() + "/segments.pcap";
        pt::writePcap(file, tap.frames);
        auto t = kt::run(
            {"tshark", "-n",      "-r", file,          "-o", "ip.check_checksum:TRUE", "-o", "tcp.check_checksum:TRUE",
             "-T",     "fields",  "-E", "separator=,", "-e", "ip.checksum.status",     "-e", "tcp.checksum.status",
             "-e",     "tcp.len", "-e", "ip.len"});
        ASSERT_EQ(t.status, 0) << t.output;
        std::vector<std::string> lines;
        for (size_t at = 0, nl; (nl = t.output.find('\n', at)) != std::string::npos; at = nl + 1)
            lines.push_back(t.output.substr(at, nl - at));
        ASSERT_EQ(lines.size(), c.frames);
        for (size_t i = 0; i < lines.size(); i++) {
            uint32_t len = i + 1 < lines.size() ? mss : payload - mss * static_cast<uint32_t>(lines.size() - 1);
            EXPECT_EQ(lines[i], "1,1," + std::to_string(len) + "," + std::to_string(40 + len))
                << "segment " << i << ": good IP and TCP checksums, MSS-sized";
        }
        // In sequence, each with its own identification.
        for (size_t i = 1; i < tap.frames.size(); i++) {
            const uint8_t* a = tap.frames[i - 1].data() + 14;
            const uint8_t* b = tap.frames[i].data() + 14;
            EXPECT_EQ(ki_load_be32(b + 24) - ki_load_be32(a + 24), mss);
            EXPECT_EQ(static_cast<uint16_t>(ki_load_be16(b + 4) - ki_load_be16(a + 4)), 1);
        }
    }
}

TEST(DataPath, FlowsLeaveInTheirOrderUnderLoadFromSeveralFlowsOnSeveralQueues) {
    KT_REQUIRE_ROOT();
    KT_REQUIRE_PROGRAM("iptables");
    KT_REQUIRE_PROGRAM("iperf3");
    KT_REQUIRE_PROGRAM("taskset");
    KT_REQUIRE_PROGRAM("curl");
    const unsigned cpus = std::min(4u, std::max(1u, std::thread::hardware_concurrency()));
    if (cpus < 2) GTEST_SKIP() << "needs two CPUs for two queues";
    Router r;
    if (!r.up) GTEST_SKIP() << "network namespaces or veth pairs refused here: " << r.net.why();
    // As a card with receive-side scaling would, the router's interfaces hand
    // each flow to one CPU (by its hash), so that the readers and workers of
    // several CPUs see the flows at once.
    for (const char* peer : {"s", "d"})
        ASSERT_TRUE(r.net.run("r", "sh -c 'echo f > /sys/class/net/" + r.net.dev("r", peer) + "/queues/rx-0/rps_cpus'"))
            << r.net.why();
    // Over veth that hash is the sending socket's, which the sender draws anew
    // after a retransmission timeout (frequent under load): the flow would move
    // to another CPU and queue, and its retransmission overtake what still
    // waits in the old one. A card hashes the headers, which stay.
    if (!r.net.run("s", "sysctl -qw net.core.txrehash=0"))
        GTEST_SKIP() << "the sender cannot keep its flows' hashes (net.core.txrehash): " << r.net.why();
    char mask[12];
    snprintf(mask, sizeof mask, "%x", (1u << cpus) - 1);
    // Ordered release: the module hands packets back in the order its workers took them.
    Host host(r.net.name("r"), {"--nfqueue=" + queueBase(), "pcap_defcfg=1", "--test-dispatch=pass",
                                std::string("threads_mask=") + mask, "pkt_queue_order=64", "pkt_queue=1024"});
    ASSERT_TRUE(host.waitFor("capturing through NFQUEUE")) << host.log();
    Tap tap(r.net.name("r"), r.net.dev("r", "d"));
    ASSERT_TRUE(tap.ok());
    // The queues take packets by their address pair and protocol, so flows
    // between the same two addresses all share one queue and its reader.
    // Each client sends from an address of its own, chosen by the queue that
    // a connection attempt from it went through (to a closed port: the SYN
    // and the reset are TCP between the same addresses), so that the flows
    // come in on as many queues as there are clients (or as the candidates
    // reach), at least two.
    const unsigned candidates = 32;
    const std::string s_dev = r.net.dev("s", "r");
    std::string add = "sh -c '";
    for (unsigned i = 0; i < candidates; i++)
        add += "ip addr add 10.81.1." + std::to_string(100 + i) + "/24 dev " + s_dev + " && ";
    ASSERT_TRUE(r.net.run("s", add + "true'")) << r.net.why();
    std::vector<std::string> from;
    std::map<unsigned, std::string> by_queue;
    for (unsigned i = 0; i < candidates && by_queue.size() < cpus; i++) {
        const std::string addr = "10.81.1." + std::to_string(100 + i);
        const auto before = queueIds(r.net, "r");
        // curl's "connection refused" (7) is the answer wanted.
        ASSERT_EQ(r.net.shell("s", "curl -s --max-time 20 --interface " + addr + " http://10.81.2.2:9/").status, 7)
            << addr;
        for (const auto& [queue, id] : queueIds(r.net, "r")) {
            auto was = before.find(queue);
            if ((was == before.end() ? 0 : was->second) != id && !by_queue.count(queue)) by_queue[queue] = addr;
        }
    }
    for (const auto& [queue, addr] : by_queue) from.push_back(addr);
    ASSERT_GE(from.size(), 2u) << "the candidates' connections all went through one queue";
    while (from.size() < cpus) from.push_back(from[from.size() % by_queue.size()]);
    // One server per flow, kept until the end (a client that failed half-way
    // must not end it), and one client per CPU, so that the flows come in on
    // every queue.
    struct Servers {
        Namespaces& net;
        std::vector<std::string> pidfiles;
        ~Servers() {
            for (const auto& f : pidfiles) {
                pid_t pid = static_cast<pid_t>(std::atoi(kt::readFile(f).c_str()));
                if (pid > 0) kill(pid, SIGTERM);
            }
        }
    } servers{r.net, {}};
    for (unsigned k = 0; k < cpus; k++) {
        std::string pidfile = kt::testRoot() + "/iperf3-" + std::to_string(k) + ".pid";
        ASSERT_TRUE(r.net.run("d", "iperf3 -s -D -p " + std::to_string(5301 + k) + " --pidfile " + pidfile))
            << r.net.why();
        servers.pidfiles.push_back(pidfile);
    }
    std::vector<std::thread> runs;
    std::vector<kt::CommandResult> clients(cpus);
    for (unsigned k = 0; k < cpus; k++) {
        std::string port = std::to_string(5301 + k);
        runs.emplace_back([&, k, port] {
            // The server is up once it accepts; the client retries until then.
            kt::eventually([&] {
                clients[k] =
                    r.net.shell("s", "timeout 25 taskset -c " + std::to_string(k) + " iperf3 -c 10.81.2.2 -B " +
                                         from[k] + " -p " + port + " -t 2 -b 200M -J");
                // With -J a refused connection is an "error" in the report, whatever the status.
                return clients[k].status == 0 && clients[k].output.find("\"error\"") == std::string::npos;
            });
        });
    }
    const auto queued_before = queueIds(r.net, "r");
    std::atomic<bool> done{false};
    std::thread reader([&] {
        tap.collect(
            "10.81.1.0", [&] { return done.load(); }, 14 + 40, 24);
    });
    for (auto& t : runs) t.join();
    done = true;
    reader.join();
    // The flows did come in on several queues (each a data connection's worth).
    unsigned busy_queues = 0;
    for (const auto& [queue, id] : queueIds(r.net, "r")) {
        auto was = queued_before.find(queue);
        busy_queues += id - (was == queued_before.end() ? 0 : was->second) >= 100;
    }
    EXPECT_GE(busy_queues, 2u) << "the flows went through one queue";
    for (unsigned k = 0; k < cpus; k++)
        ASSERT_TRUE(clients[k].status == 0 && clients[k].output.find("\"error\"") == std::string::npos)
            << clients[k].output << host.log();
    // Per flow (source address and port), the sender's identifications of
    // the segments that carry data, as they left: a segment that overtook
    // another would show a smaller one after a larger. Segments without data
    // may come from outside the connection's numbering: the stack answers a
    // late ACK for a socket the client already closed with a reset of
    // identification 0.
    // Every data connection is checked, a partial one of an attempt that
    // failed before its retry too.
    using Flow = std::pair<std::string, uint16_t>;
    std::map<Flow, std::vector<uint16_t>> ids;
    for (const auto& f : tap.frames) {
        if (tcpPayload(f) == 0) continue;
        char addr[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, f.data() + 14 + 12, addr, sizeof addr);
        ids[{addr, ki_load_be16(f.data() + 14 + 20)}].push_back(ki_load_be16(f.data() + 14 + 4));
    }
    for (const auto& [flow, seq] : ids) {
        if (seq.size() < 20) continue;  // the control connections
        size_t behind = 0;
        for (size_t i = 1; i < seq.size(); i++) behind += static_cast<int16_t>(seq[i] - seq[i - 1]) < 0;
        EXPECT_EQ(behind, 0u) << "flow from " << flow.first << " port " << flow.second << ": " << behind << " of "
                              << seq.size() << " packets left behind a later one";
    }
    // Each client's data connection (the one its report names, not one of an
    // attempt that failed before) went through with its data.
    std::string seen;
    for (const auto& [flow, seq] : ids)
        seen += flow.first + ":" + std::to_string(flow.second) + ":" + std::to_string(seq.size()) + " ";
    for (unsigned k = 0; k < cpus; k++) {
        const uint16_t port = dataPort(clients[k].output);
        ASSERT_NE(port, 0) << clients[k].output;
        EXPECT_GE((ids[{from[k], port}].size()), 20u)
            << "client " << k << "'s flow from " << from[k] << " port " << port << " went through: " << seen;
    }
}

// The first host also queues FORWARD (its interface forwards Ethernet), the
// second does not: its start removes that rule of the killed host too.
TEST(DataPath, AKilledHostLeavesTrafficFlowingAndItsRestartDoesNotDoubleTheRules) {
    KT_REQUIRE_ROOT();
    KT_REQUIRE_PROGRAM("iptables");
    KT_REQUIRE_PROGRAM("ping");
    Namespaces net("pkk");
    if (!net.add("a") || !net.add("b") || !net.link("a", "10.82.0.1/24", "b", "10.82.0.2/24"))
        GTEST_SKIP() << "network namespaces or veth pairs refused here: " << net.why();
    const std::vector<std::string> args{"--nfqueue=" + queueBase(), "pcap_defcfg=1", "threads_mask=3",
                                        "--test-dispatch=pass"};
    const std::string tag = std::string("--comment ") + KI_NFQ_RULE_TAG;
    {
        Host first(net.name("a"), args, "first.log");
        ASSERT_TRUE(first.waitFor("capturing through NFQUEUE")) << first.log();
        EXPECT_EQ(countOf(hostRules(net, "a"), tag), 2) << "PREROUTING and POSTROUTING: no forward hook yet";
        Writer writer;
        ASSERT_TRUE(writer.open()) << "the module's device opens for writing";
        std::vector<uint8_t> table = capturedInterfaceTable(net.dev("a", "b"), {10, 82, 0, 1});
        table.back() = 1;  // Ethernet-forward mode
        bool ok;
        callKernel(writer.fd, "niid", table, 0, &ok);
        ASSERT_TRUE(ok);
        EXPECT_EQ(countOf(hostRules(net, "a"), tag), 3) << "and FORWARD for the forward hook";
        EXPECT_EQ(net.shell("b", "ping -c 2 -i 0.2 -W 2 -w 20 10.82.0.1").status, 0);
        first.stop(SIGKILL);
    }
    EXPECT_EQ(countOf(hostRules(net, "a"), tag), 3) << "a killed host cannot remove its rules";
    auto bypass = net.shell("b", "ping -c 2 -i 0.2 -W 2 -w 20 10.82.0.1");
    EXPECT_EQ(bypass.status, 0) << "the queues bypass without a reader: " << bypass.output;
    Host second(net.name("a"), args, "second.log");
    ASSERT_TRUE(second.waitFor("capturing through NFQUEUE")) << second.log();
    EXPECT_EQ(countOf(hostRules(net, "a"), tag), 2)
        << "the old rules were replaced, not doubled: " << hostRules(net, "a");
    EXPECT_EQ(net.shell("b", "ping -c 2 -i 0.2 -W 2 -w 20 10.82.0.1").status, 0);
    int status = second.stop();
    ASSERT_TRUE(WIFEXITED(status)) << second.log();
    EXPECT_EQ(countOf(hostRules(net, "a"), tag), 0) << hostRules(net, "a");
}
