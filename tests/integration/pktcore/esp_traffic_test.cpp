// ESP between two packet module hosts on real traffic: two namespaces joined
// by a veth pair, a host capturing through NFQUEUE in each, and in front of
// each host a small daemon stand-in (pktcore_esp_peer) that loads a static
// tunnel SA pair and the filter whose bundle it is through the host's device.
// Ping and a TCP transfer must pass, the wire must carry nothing but ESP
// between the two, and tshark must open the ESP with the keys (where it knows
// the algorithm). With IPComp inside the ESP, the module's compressor must
// shrink the echoes of zeros, and the random TCP data, which would not
// shrink, must pass without IPComp. Needs root, network namespaces, tshark
// and /usr/bin/python3.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "hexcodec.h"
#include "kt/support.h"
#include "kt/wait.h"
#include "netns.h"

namespace {

struct Algorithm {
    const char* name;
    const char* alg;     // the stand-in's --alg
    size_t key;          // key bytes per direction
    const char* tshark;  // tshark's name of the transform; none: tshark cannot open it
    bool udp;            // ESP inside UDP on port 4500
    const char* ipcomp;  // the stand-in's --ipcomp; none: no IPComp
};

const Algorithm kAlgorithms[] = {
    {"AesGcm", "aes-gcm", 20, "AES-GCM with 16 octet ICV [RFC4106]", false, nullptr},
    {"AesGcmInUdp", "aes-gcm", 20, "AES-GCM with 16 octet ICV [RFC4106]", true, nullptr},
    {"AesGcmDeflate", "aes-gcm", 20, "AES-GCM with 16 octet ICV [RFC4106]", false, "deflate"},
    {"AesGcmLzsInUdp", "aes-gcm", 20, "AES-GCM with 16 octet ICV [RFC4106]", true, "lzs"},
#ifdef GOSTPLUG_USER_LIB
    {"Gost", "gost", 64, nullptr, false, nullptr},
#endif
};

void PrintTo(const Algorithm& a, std::ostream* os) { *os << a.name; }

// The server takes one connection's bytes and answers with their count and
// SHA-256; the client sends its bytes and checks the answer.
const char* kTcp = R"(import hashlib, random, socket, sys
mode, addr, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
if mode == 'serve':
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((addr, port))
    s.listen(1)
    open(sys.argv[4], 'w').close()
    c, _ = s.accept()
    h, n = hashlib.sha256(), 0
    while True:
        b = c.recv(65536)
        if not b:
            break
        h.update(b)
        n += len(b)
    c.sendall(f'{n} {h.hexdigest()}'.encode())
    c.close()
else:
    n = int(sys.argv[4])
    data = random.Random(n).randbytes(n)
    s = socket.create_connection((addr, port), timeout=60)
    s.sendall(data)
    s.shutdown(socket.SHUT_WR)
    reply = b''
    while True:
        b = s.recv(4096)
        if not b:
            break
        reply += b
    print(reply.decode())
    sys.exit(0 if reply.decode() == f'{n} {hashlib.sha256(data).hexdigest()}' else 1)
)";

std::string hex(const std::string& bytes) { return hexcodec::encode(bytes, hexcodec::Case::Lower); }

// pktcore_esp_peer in front of the host whose product root is root; its
// output kept in a log file, its input a pipe that ends it when closed.
class Peer {
public:
    Peer(const std::string& root, std::vector<std::string> args, const std::string& log) : log_(log) {
        int in[2];
        if (pipe2(in, O_CLOEXEC) != 0) return;
        int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        args.insert(args.begin(), ESP_PEER);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out, 1);
            dup2(out, 2);
            setenv("TOLVANE_ROOT", root.c_str(), 1);
            std::vector<char*> argv;
            for (auto& s : args) argv.push_back(&s[0]);
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        ::close(in[0]);
        ::close(out);
        input_ = in[1];
    }
    ~Peer() {
        if (input_ >= 0) ::close(input_);
        // Closing its input ends it; it clears the module's SAs on the way out.
        if (pid_ > 0 && !kt::eventually([&] { return !running(); })) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // True once it loaded everything; false when it failed or exited.
    bool ready() {
        kt::eventually([&] { return has("READY") || has("FAILED") || !running(); });
        return has("READY");
    }
    // Its SAs' traffic in bytes ("SA out=N in=N").
    std::string stats() {
        const int before = nt::countOf(output(), "SA ");
        if (input_ < 0 || write(input_, "stats\n", 6) != 6) return "";
        kt::eventually([&] { return nt::countOf(output(), "SA ") > before || !running(); });
        const std::string o = output();
        const size_t at = o.rfind("SA ");
        return at == std::string::npos ? "" : o.substr(at, o.find('\n', at) - at);
    }
    std::string output() const { return kt::readFile(log_); }

private:
    bool has(const std::string& text) const { return output().find(text) != std::string::npos; }
    bool running() {
        if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
        return pid_ > 0;
    }
    std::string log_;
    pid_t pid_ = -1;
    int input_ = -1;
};

// One of the two hosts: namespace, interface to the other, address, product root.
struct Side {
    std::string name, dev, addr, root;
    std::unique_ptr<nt::Host> host;
    std::unique_ptr<Peer> peer;
};

class EspTraffic : public ::testing::TestWithParam<Algorithm> {
protected:
    void SetUp() override {
        KT_REQUIRE_ROOT();
        KT_REQUIRE_PROGRAM("ip");
        KT_REQUIRE_PROGRAM("tshark");
        if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "/usr/bin/python3 is not installed";
        net = std::make_unique<nt::Namespaces>("pke");
        if (!net->add("a") || !net->add("b") || !net->link("a", "10.86.0.1/24", "b", "10.86.0.2/24"))
            GTEST_SKIP() << "network namespaces or veth pairs refused here: " << net->why();
        dir = kt::makeTempDir(GetParam().name);  // its own: the cases of one process share the test root
        kt::writeFile(dir + "/tcp.py", kTcp);
        std::random_device rd;
        for (std::string* k : {&key_ab, &key_ba})
            for (size_t i = 0; i < GetParam().key; i++) k->push_back(static_cast<char>(rd()));
        a = {"a", net->dev("a", "b"), "10.86.0.1", dir + "/a", nullptr, nullptr};
        b = {"b", net->dev("b", "a"), "10.86.0.2", dir + "/b", nullptr, nullptr};
        // Queue ranges of their own (one queue per CPU each): other tests capture at the same time.
        const unsigned queue = 10000 + static_cast<unsigned>(getpid()) % 3000 * 16;
        ASSERT_NO_FATAL_FAILURE(start(a, b, queue, spi_ab, key_ab, spi_ba, key_ba, cpi_ab, cpi_ba));
        ASSERT_NO_FATAL_FAILURE(start(b, a, queue + 8, spi_ba, key_ba, spi_ab, key_ab, cpi_ba, cpi_ab));
    }
    void TearDown() override {
        for (Side* s : {&a, &b}) {
            s->peer.reset();
            s->host.reset();
        }
        if (net) {
            for (const char* ns : {"a", "b"})
                kt::shell("ip netns pids " + net->name(ns) + " | xargs -r kill 2>/dev/null; true");
        }
        net.reset();
    }

    // The host of s capturing on its interface, and its stand-in loading the
    // pair: out to the other side under spi_out, in from it under spi_in
    // (and the IPComp pair under the CPIs, when the case has one).
    void start(Side& s, const Side& other, unsigned queue, uint32_t spi_out, const std::string& key_out,
               uint32_t spi_in, const std::string& key_in, uint32_t cpi_out, uint32_t cpi_in) {
        mkdir(s.root.c_str(), 0755);
        std::vector<std::string> args = {"--nfqueue=" + std::to_string(queue), "pcap_defcfg=2"};
        std::vector<std::string> peer_args = {"--iface",   s.dev,
                                              "--local",   s.addr,
                                              "--peer",    other.addr,
                                              "--alg",     GetParam().alg,
                                              "--spi-out", std::to_string(spi_out),
                                              "--spi-in",  std::to_string(spi_in),
                                              "--key-out", hex(key_out),
                                              "--key-in",  hex(key_in)};
        if (GetParam().udp) peer_args.insert(peer_args.end(), {"--udp", "4500"});
        if (GetParam().ipcomp)
            peer_args.insert(peer_args.end(), {"--ipcomp", GetParam().ipcomp, "--cpi-out", std::to_string(cpi_out),
                                               "--cpi-in", std::to_string(cpi_in)});
        ASSERT_NO_FATAL_FAILURE(plugins(s.root, &args, &peer_args));
        s.host = std::make_unique<nt::Host>(net->name(s.name), args, "host-" + s.name + ".log",
                                            std::vector<std::string>{"TOLVANE_ROOT=" + s.root});
        ASSERT_TRUE(s.host->waitFor("capturing through NFQUEUE")) << s.host->log();
        s.peer = std::make_unique<Peer>(s.root, peer_args, dir + "/peer-" + s.name + ".log");
        ASSERT_TRUE(s.peer->ready()) << s.peer->output() << "\n" << s.host->log();
    }
    // Where the host loads its kernel plug-in from and what the stand-in installs.
    void plugins(const std::string& root, std::vector<std::string>* host, std::vector<std::string>* peer) {
#ifdef GOSTPLUG_USER_LIB
        if (std::string(GetParam().alg) == "gost") {
            // The CSP stand-in's build asks for the kernel plug-in built for its version 4.
            const std::string dir = root + "/plugins";
            mkdir(dir.c_str(), 0755);
            ASSERT_EQ(symlink(GOSTPLUG_KERNEL_LIB, (dir + "/gostplug-40.so").c_str()), 0);
            host->push_back("--plugin-dir=" + dir);
            peer->insert(peer->end(), {"--plugin", GOSTPLUG_USER_LIB});
            return;
        }
#endif
        const std::string desc = root + "/stdplug.plg";
        kt::writeFile(desc,
                      "[plg]\nName=stdplug\nCompanyName=Kormine\nVersion=1.0\nDate=01.06.2024\nAlgs=0\n"
                      "ActiveAlgs=0\nFlags=kernel,enable\nService=stdplug\nPath=\n");
        host->push_back(std::string("--plugin-dir=") + STDPLUG_DIR);
        peer->insert(peer->end(), {"--plugin", desc});
    }

    // tshark's SA table entry for the traffic from src to dst.
    std::string uat(const std::string& src, const std::string& dst, uint32_t spi, const std::string& key) const {
        char s[16];
        snprintf(s, sizeof s, "0x%08x", spi);
        return std::string("uat:esp_sa:\"IPv4\",\"") + src + "\",\"" + dst + "\",\"" + s + "\",\"" + GetParam().tshark +
               "\",\"0x" + hex(key) + "\",\"NULL\",\"\"";
    }
    // Fields of the captured packets that pass the display filter, opened with the keys when decrypt.
    std::vector<std::string> fields(const std::string& pcap, bool decrypt, const std::string& filter,
                                    const std::vector<std::string>& names) {
        std::vector<std::string> argv = {"tshark", "-n", "-r", pcap, "-Y", filter, "-T", "fields", "-E", "separator=,"};
        for (const std::string& n : names) argv.insert(argv.end(), {"-e", n});
        if (decrypt) {
            argv.insert(argv.end(), {"-o", "esp.enable_encryption_decode:TRUE", "-o",
                                     uat(a.addr, b.addr, spi_ab, key_ab), "-o", uat(b.addr, a.addr, spi_ba, key_ba)});
        }
        kt::CommandResult r = kt::run(argv);
        EXPECT_EQ(r.status, 0) << r.output;
        std::vector<std::string> lines;
        std::istringstream in(r.output);
        for (std::string l; std::getline(in, l);)
            if (!l.empty()) lines.push_back(l);
        return lines;
    }

    std::unique_ptr<nt::Namespaces> net;
    std::string dir, key_ab, key_ba;
    const uint32_t spi_ab = 0xE5A10000u + static_cast<uint32_t>(getpid() & 0xFFFF),
                   spi_ba = 0xE5B20000u + static_cast<uint32_t>(getpid() & 0xFFFF);
    const uint32_t cpi_ab = 0x5100u + static_cast<uint32_t>(getpid() & 0xFF),
                   cpi_ba = 0x6200u + static_cast<uint32_t>(getpid() & 0xFF);
    Side a, b;
};

}  // namespace

TEST_P(EspTraffic, PingAndATcpTransferPassAsEspOnly) {
    // The capture between the hosts, armed before the traffic.
    const std::string pcap = dir + "/veth.pcap", err = dir + "/tshark.err", pid = dir + "/tshark.pid",
                      done = dir + "/tshark.done";
    ASSERT_EQ(net->shell("b", "sh -c 'tshark -i " + b.dev + " -f ip -w " + pcap + " 2>" + err + " & echo $! > " + pid +
                                  "; wait; touch " + done + "' >/dev/null 2>&1 &")
                  .status,
              0);
    ASSERT_TRUE(kt::eventually([&] { return kt::readFile(err).find("Capturing on") != std::string::npos; }))
        << kt::readFile(err);

    // The server listens before the client connects.
    const std::string listening = dir + "/listening", served = dir + "/served";
    ASSERT_EQ(net->shell("a", "sh -c '/usr/bin/python3 " + dir + "/tcp.py serve " + a.addr + " 5001 " + listening +
                                  " >" + served + " 2>&1' >/dev/null 2>&1 &")
                  .status,
              0);
    ASSERT_TRUE(kt::eventually([&] { return kt::fileExists(listening); })) << kt::readFile(served);

    // With IPComp the echoes carry zeros, which shrink. The deadline (-w) has
    // ping wait for every reply: without it, once replies came, it waits two
    // round trips for the last one, too short on a loaded machine.
    const bool comp = GetParam().ipcomp != nullptr;
    kt::CommandResult ping =
        net->shell("b", std::string("ping -n -c 5 -i 0.05 -W 5 -w 30 ") + (comp ? "-s 1200 -p 00 " : "") + a.addr);
    EXPECT_NE(ping.output.find(" 0% packet loss"), std::string::npos) << ping.output;
    const unsigned bytes = 1 << 20;
    kt::CommandResult tcp =
        net->shell("b", "/usr/bin/python3 " + dir + "/tcp.py send " + a.addr + " 5001 " + std::to_string(bytes));
    EXPECT_EQ(tcp.status, 0) << tcp.output << kt::readFile(served);

    // Every byte of it went through the SAs, both ways; with IPComp the
    // echoes each way were compressed to a small part of their size, and
    // the other side took compressed datagrams in.
    for (Side* s : {&a, &b}) {
        unsigned long long out = 0, in = 0;
        const std::string line = s->peer->stats();
        ASSERT_EQ(sscanf(line.c_str(), "SA out=%llu in=%llu", &out, &in), 2) << s->peer->output();
        EXPECT_GE(s == &a ? in : out, bytes) << s->name << ": " << line;
        EXPECT_GT(s == &a ? out : in, 0u) << s->name << ": " << line;
        if (!comp) continue;
        unsigned long long packets = 0, before = 0, after = 0, taken = 0;
        ASSERT_TRUE(kt::eventually([&] { return s->peer->output().find("IPCOMP ") != std::string::npos; }))
            << s->peer->output();
        const std::string o = s->peer->output(), c = o.substr(o.rfind("IPCOMP "));
        ASSERT_EQ(sscanf(c.c_str(), "IPCOMP packets=%llu before=%llu after=%llu taken=%llu", &packets, &before, &after,
                         &taken),
                  4)
            << o;
        // At least the echoes (a small TCP control packet may shrink too).
        EXPECT_GE(packets, 4u) << s->name << ": " << c;
        EXPECT_GE(before, 4u * 1200) << s->name << ": " << c;
        EXPECT_LT(after * 4, before) << s->name << ": " << c;
        EXPECT_GT(taken, 0u) << s->name << ": " << c;
    }

    ASSERT_EQ(kill(std::stoi(kt::readFile(pid)), SIGINT), 0);
    ASSERT_TRUE(kt::eventually([&] { return kt::fileExists(done); })) << kt::readFile(err);

    // Nothing but ESP between the two hosts, and ESP under both SPIs.
    const std::string between = "ip.addr==" + a.addr + " && ip.addr==" + b.addr;
    EXPECT_EQ(fields(pcap, false, between + " && !esp", {"frame.number"}).size(), 0u);
    std::vector<std::string> spis = fields(pcap, false, "esp", {"esp.spi"});
    EXPECT_EQ(fields(pcap, false, GetParam().udp ? "esp && !(udp.srcport==4500 && udp.dstport==4500)" : "esp && udp",
                     {"frame.number"})
                  .size(),
              0u)
        << (GetParam().udp ? "all of it inside UDP between the ports 4500" : "none of it inside UDP");
    char ab[16], ba[16];
    snprintf(ab, sizeof ab, "0x%08x", spi_ab);
    snprintf(ba, sizeof ba, "0x%08x", spi_ba);
    // The capture may lose packets on a busy machine; the transfer's digest
    // already says every byte arrived.
    const long esp_ab = std::count(spis.begin(), spis.end(), ab), esp_ba = std::count(spis.begin(), spis.end(), ba);
    EXPECT_GE(esp_ab, 10) << "a to b: the echo replies and acknowledgements";
    EXPECT_GE(esp_ba, static_cast<long>(bytes / 1500 / 2)) << "b to a: the segments of the data";

    if (!GetParam().tshark) return;
    // Opened with the keys: every captured ESP packet holds an echo or a TCP
    // segment (or, with IPComp, a compressed one), and together they carry
    // the echoes and the data.
    for (const Side* s : {&a, &b}) {
        const std::string from = "esp && ip.src==" + s->addr;
        EXPECT_EQ(fields(pcap, true, from + " && (icmp || tcp || ipcomp)", {"frame.number"}).size(),
                  static_cast<size_t>(s == &a ? esp_ab : esp_ba))
            << "from " << s->name;
    }
    if (comp) {
        // The echoes went compressed, each way under the receiver's CPI (and
        // tshark's own deflate opens them); the random data did not shrink
        // and went without IPComp.
        char ab_cpi[8], ba_cpi[8];
        snprintf(ab_cpi, sizeof ab_cpi, "0x%04x", cpi_ab);
        snprintf(ba_cpi, sizeof ba_cpi, "0x%04x", cpi_ba);
        const std::vector<std::string> to_a = fields(pcap, true, "ipcomp && ip.src==" + b.addr, {"ipcomp.cpi"}),
                                       to_b = fields(pcap, true, "ipcomp && ip.src==" + a.addr, {"ipcomp.cpi"});
        EXPECT_GE(to_a.size(), 4u);
        EXPECT_GE(to_b.size(), 4u);
        EXPECT_EQ(std::count(to_a.begin(), to_a.end(), ba_cpi), static_cast<long>(to_a.size())) << ba_cpi;
        EXPECT_EQ(std::count(to_b.begin(), to_b.end(), ab_cpi), static_cast<long>(to_b.size())) << ab_cpi;
        EXPECT_EQ(fields(pcap, true, "icmp && !ipcomp", {"frame.number"}).size(), 0u) << "no echo went uncompressed";
        EXPECT_EQ(fields(pcap, true, "tcp.dstport==5001 && tcp.len > 1000 && ipcomp", {"frame.number"}).size(), 0u);
    }
    if (!comp || std::string(GetParam().ipcomp) == "deflate") {
        EXPECT_GE(fields(pcap, true, "icmp.type==8 && ip.src==" + b.addr, {"icmp.seq"}).size(), 4u);
        EXPECT_GE(fields(pcap, true, "icmp.type==0 && ip.src==" + a.addr, {"icmp.seq"}).size(), 4u);
    }
    unsigned long long carried = 0;
    for (const std::string& l : fields(pcap, true, "tcp.dstport==5001 && ip.src==" + b.addr, {"tcp.len"}))
        carried += std::stoull(l);
    EXPECT_GE(carried, bytes / 2) << "the data inside the captured ESP";
}

INSTANTIATE_TEST_SUITE_P(Algorithms, EspTraffic, ::testing::ValuesIn(kAlgorithms),
                         [](const ::testing::TestParamInfo<Algorithm>& p) { return std::string(p.param.name); });
