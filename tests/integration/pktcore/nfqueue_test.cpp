// Real traffic through the module host: two network namespaces joined by a
// veth pair, the host capturing in one of them through NFQUEUE; ping and a
// TCP transfer pass through capture, rings and workers and arrive intact,
// and after the host stops no rule of it is left.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kdev/kdev.h"
#include "kt/support.h"
#include "kt/wait.h"
#include "pktcore/kapi_ioctl.h"
#include "pktcore/mod_serial.h"

namespace {

const std::string kPid = std::to_string(getpid());

// Two namespaces and a veth pair, named by this process; removed however the test ends.
struct Net {
    std::string a = "pkq" + kPid + "a", b = "pkq" + kPid + "b";
    std::string va = "pq" + kPid + "a", vb = "pq" + kPid + "b";
    bool up = false;
    std::string why;
    Net() {
        std::string cmd = "ip netns add " + a + " && ip netns add " + b + " && ip link add " + va +
                          " type veth peer name " + vb + " && ip link set " + va + " netns " + a +
                          " && ip link set " + vb + " netns " + b + " && ip -n " + a + " addr add 10.77.0.1/24 dev " +
                          va + " && ip -n " + b + " addr add 10.77.0.2/24 dev " + vb + " && ip -n " + a +
                          " link set " + va + " up && ip -n " + b + " link set " + vb + " up && ip -n " + a +
                          " link set lo up && ip -n " + b + " link set lo up";
        auto r = kt::shell("( " + cmd + " ) 2>&1");
        up = r.status == 0;
        why = r.output;
    }
    ~Net() { kt::shell("ip netns del " + a + " 2>/dev/null; ip netns del " + b + " 2>/dev/null; true"); }
    kt::CommandResult inA(const std::string& cmd) { return kt::shell("ip netns exec " + a + " " + cmd); }
    kt::CommandResult inB(const std::string& cmd) { return kt::shell("ip netns exec " + b + " " + cmd); }
};

class Host {
public:
    Host(const std::string& ns, std::vector<std::string> args) {
        log_ = kt::testRoot() + "/host.log";
        pid_ = fork();
        if (pid_ == 0) {
            int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 2);
            std::vector<std::string> all{"ip", "netns", "exec", ns, PKTCORE_BIN};
            all.insert(all.end(), args.begin(), args.end());
            std::vector<char*> argv;
            for (auto& s : all) argv.push_back(&s[0]);
            argv.push_back(nullptr);
            execvp("ip", argv.data());
            _exit(127);
        }
    }
    ~Host() { stop(); }
    // True once the host logged text; false when it exited without.
    bool waitFor(const std::string& text) {
        kt::eventually([&] {
            if (log().find(text) != std::string::npos) return true;
            int status;
            if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = status;
                pid_ = -1;
            }
            return pid_ < 0;
        });
        return log().find(text) != std::string::npos;
    }
    int stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, &exited_, 0);
            pid_ = -1;
        }
        return exited_;
    }
    std::string log() const { return kt::readFile(log_); }

private:
    pid_t pid_ = -1;
    int exited_ = -1;
    std::string log_;
};

// A call of procedure 0 of a kernel module over the device: the answer, or empty with ok false.
std::vector<uint8_t> callKernel(int fd, const char* module, const std::vector<uint8_t>& in, uint32_t capacity,
                                bool* ok) {
    *ok = false;
    std::vector<uint8_t> blk(12 + 0xFFF8, 0);
    size_t n = strlen(module) + 1;
    ki_store_le32(blk.data(), PROC_LINK_FETCH);
    ki_store_le32(blk.data() + 4, static_cast<uint32_t>(n));
    ki_store_le32(blk.data() + 8, 0xFFF8);
    memcpy(blk.data() + 12, module, n);
    if (kdev_ioctl(fd, KAPI_IOCTL_CALL, reinterpret_cast<unsigned long>(blk.data())) != 0) return {};
    const uint8_t* cur = blk.data() + 4;
    imported_mod_info_t* im = import_mod_info(&cur, blk.data() + 4 + ki_load_le32(blk.data()));
    if (!im) return {};
    uint32_t word = im->id;
    free_imported_mod_info(im);
    capacity = std::max<uint32_t>(capacity, static_cast<uint32_t>(in.size()));  // the input shares the area
    std::vector<uint8_t> ask(12 + capacity + 8, 0);
    ki_store_le32(ask.data(), word);
    ki_store_le32(ask.data() + 4, static_cast<uint32_t>(in.size()));
    ki_store_le32(ask.data() + 8, capacity);
    if (!in.empty()) memcpy(ask.data() + 12, in.data(), in.size());
    if (kdev_ioctl(fd, KAPI_IOCTL_CALL, reinterpret_cast<unsigned long>(ask.data())) != 0) return {};
    *ok = true;
    uint32_t len = ki_load_le32(ask.data());
    return std::vector<uint8_t>(ask.begin() + 4, ask.begin() + 4 + len);
}

uint64_t counter(const std::vector<uint8_t>& block, int index) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = v << 8 | block[8 * index + static_cast<size_t>(i)];
    return v;
}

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
const char* kSender =
    "import socket,hashlib,sys,time\n"
    "data=bytes((i*7+i//251)%256 for i in range(2000000))\n"
    "for _ in range(50):\n"
    "  try:\n"
    "    s=socket.create_connection(('10.77.0.1',5555),timeout=15);break\n"
    "  except OSError: time.sleep(0.1)\n"
    "s.sendall(data);s.close();print(len(data),hashlib.md5(data).hexdigest())\n";

}  // namespace

TEST(NfqueueCapture, PingAndTcpPassThroughTheModuleAndTheRulesGoAway) {
    KT_REQUIRE_ROOT();
    KT_REQUIRE_PROGRAM("ip");
    KT_REQUIRE_PROGRAM("iptables");
    KT_REQUIRE_PROGRAM("ping");
    KT_REQUIRE_PROGRAM("python3");
    Net net;
    if (!net.up) GTEST_SKIP() << "network namespaces or veth pairs refused here: " << net.why;
    const std::string queue = std::to_string(1000 + getpid() % 30000);
    Host host(net.a, {"--nfqueue=" + queue, "pcap_defcfg=2"});
    ASSERT_TRUE(host.waitFor("capturing through NFQUEUE")) << host.log();
    const std::string installed = net.inA("iptables -S -t raw").output;
    EXPECT_NE(installed.find("--queue-balance " + queue + ":"), std::string::npos) << "one queue per worker: " << installed;
    EXPECT_NE(installed.find("--queue-cpu-fanout"), std::string::npos) << installed;

    char path[512];
    ASSERT_TRUE(kdev_device_path("pktcore", path, sizeof path));
    int w = kdev_open(path, O_WRONLY);
    ASSERT_GE(w, 0);
    ASSERT_EQ(kdev_ioctl(w, KAPI_IOCTL_OPEN_WRITER, static_cast<unsigned long>(w)), 0) << "the writer channel";
    bool ok;
    callKernel(w, "niid", oneInterfaceTable(net.va), 0, &ok);
    ASSERT_TRUE(ok) << "the veth is marked for capture";

    auto ping = net.inB("ping -c 5 -i 0.2 -W 2 10.77.0.1");
    EXPECT_EQ(ping.status, 0) << ping.output;
    EXPECT_NE(ping.output.find("5 received"), std::string::npos) << ping.output;

    kt::writeFile(kt::testRoot() + "/recv.py", kReceiver);
    kt::writeFile(kt::testRoot() + "/send.py", kSender);
    std::string got;
    std::thread receiver([&] { got = net.inA("timeout 20 python3 " + kt::testRoot() + "/recv.py").output; });
    auto sent = net.inB("timeout 20 python3 " + kt::testRoot() + "/send.py");
    receiver.join();
    EXPECT_EQ(sent.status, 0) << sent.output;
    EXPECT_FALSE(sent.output.empty());
    EXPECT_EQ(got, sent.output) << "the same bytes arrived";

    std::vector<uint8_t> stats = callKernel(w, "disp_stat", {}, 152, &ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(stats.size(), 160u);
    // Super-packets arrive whole: at least the echo requests and 2 MB in 64 KiB pieces.
    EXPECT_GE(counter(stats, 10), 5u + 2000000u / 65536u) << "inbound: echo requests and TCP segments";
    EXPECT_GE(counter(stats, 0), 5u) << "outbound: echo replies and acknowledgements";
    EXPECT_GE(counter(stats, 11), 2000000u) << "inbound bytes";
    kdev_close(w);

    int status = host.stop();
    ASSERT_TRUE(WIFEXITED(status)) << host.log();
    EXPECT_EQ(WEXITSTATUS(status), 0) << host.log();
    std::string rules = net.inA("iptables -S -t raw").output + net.inA("iptables -S -t mangle").output;
    EXPECT_EQ(rules.find("NFQUEUE"), std::string::npos) << rules;
    auto after = net.inB("ping -c 2 -i 0.2 -W 2 10.77.0.1");
    EXPECT_EQ(after.status, 0) << "traffic still flows: " << after.output;
}
