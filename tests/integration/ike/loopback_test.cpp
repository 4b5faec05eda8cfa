// Two runs of the engine host on loopback addresses of this test process,
// with the IKE ports 500 and 4500: a two-message exchange each way through
// the real sockets, decoded by tshark capturing on lo; NAT keepalives while
// idle; a scapy flood from outside that changes nothing but the logs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "hexcodec.h"
#include "kt/support.h"
#include "kt/wait.h"

namespace {

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}
std::vector<std::string> split(const std::string& s, char c) {
    std::vector<std::string> out;
    size_t at = 0;
    for (size_t n; (n = s.find(c, at)) != std::string::npos; at = n + 1) out.push_back(s.substr(at, n - at));
    out.push_back(s.substr(at));
    return out;
}

// A program the test started: standard output and error in a file, commands
// through a pipe to its standard input.
class Child {
public:
    Child(const std::vector<std::string>& args, const std::string& log, bool withInput) : log_(log) {
        int in[2] = {-1, -1};
        if (withInput && pipe(in) != 0) return;
        const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_ = fork();
        if (pid_ == 0) {
            if (withInput) {
                dup2(in[0], 0);
                close(in[1]);
            }
            dup2(out, 1);
            dup2(out, 2);
            std::vector<char*> argv;
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        close(out);
        if (withInput) {
            close(in[0]);
            input_ = in[1];
        }
    }
    ~Child() { stop(SIGKILL); }
    void send(const std::string& line) {
        const std::string l = line + "\n";
        if (input_ >= 0) (void)!write(input_, l.data(), l.size());
    }
    std::string output() const { return kt::readFile(log_); }
    bool waitFor(const std::string& text) {
        kt::eventually([&] { return output().find(text) != std::string::npos || !running(); });
        return output().find(text) != std::string::npos;
    }
    bool running() {
        int status;
        if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = status;
            pid_ = -1;
        }
        return pid_ > 0;
    }
    // Closes the input and waits for the exit (the signal if it has not exited by then).
    int finish(int sig) {
        if (input_ >= 0) {
            close(input_);
            input_ = -1;
        }
        if (sig == 0) kt::eventually([&] { return !running(); });
        return stop(SIGKILL);
    }
    int stop(int sig) {
        if (input_ >= 0) {
            close(input_);
            input_ = -1;
        }
        if (pid_ > 0) {
            kill(pid_, sig);
            waitpid(pid_, &status_, 0);
            pid_ = -1;
        }
        return status_;
    }

private:
    std::string log_;
    pid_t pid_ = -1;
    int input_ = -1;
    int status_ = -1;
};

// One engine host and its status lines.
class EngineHost {
public:
    EngineHost(const std::string& local, const std::string& peer, const std::string& log,
               const std::string& ike2 = "script", const std::vector<std::string>& extra = {})
        : child_(argv(local, peer, ike2, extra), log, true) {}
    bool ready() { return child_.waitFor("READY"); }
    void send(const std::string& command) { child_.send(command); }
    // The values of a fresh status line.
    std::map<std::string, long> status() {
        const int before = count("STATUS ");
        child_.send("status");
        std::map<std::string, long> out;
        if (!kt::eventually([&] { return count("STATUS ") > before; })) return out;
        std::string last;
        for (const std::string& l : linesOf(child_.output()))
            if (l.compare(0, 7, "STATUS ") == 0) last = l;
        for (const std::string& kv : split(last.substr(7), ' ')) {
            const size_t eq = kv.find('=');
            if (eq != std::string::npos) out[kv.substr(0, eq)] = std::stol(kv.substr(eq + 1));
        }
        return out;
    }
    // Waits until the status satisfies the predicate; the last status seen.
    template <typename Pred>
    std::map<std::string, long> until(Pred pred) {
        std::map<std::string, long> s;
        kt::eventually([&] {
            s = status();
            return pred(s);
        });
        return s;
    }
    int count(const std::string& part) const {
        int n = 0;
        for (const std::string& l : linesOf(child_.output())) n += l.find(part) != std::string::npos;
        return n;
    }
    // Log lines of that catalogue id.
    int logged(unsigned id) const { return count("LOG " + std::to_string(id) + " "); }
    std::string output() const { return child_.output(); }
    // Quits; the exit status.
    int quit() {
        child_.send("quit");
        child_.waitFor("BYE ");
        return child_.finish(0);
    }
    bool running() { return child_.running(); }
    // Sends a request and waits for its JSON record (the n-th of that kind).
    std::string ask(const std::string& request, const std::string& record) {
        const std::string tag = "{\"record\":\"" + record + "\"";
        const int before = count(tag);
        child_.send(request);
        std::string last;
        if (!kt::eventually([&] { return count(tag) > before; })) return last;
        for (const std::string& l : linesOf(child_.output()))
            if (l.compare(0, tag.size(), tag) == 0) last = l;
        return last;
    }

private:
    static std::vector<std::string> argv(const std::string& local, const std::string& peer, const std::string& ike2,
                                         const std::vector<std::string>& extra) {
        std::vector<std::string> v = {ENGINE_HOST, "--local", local, "--peer", peer, "--natka",
                                      "2",         "--level", "2",   "--ike2", ike2};
        v.insert(v.end(), extra.begin(), extra.end());
        return v;
    }
    Child child_;
};

constexpr uint16_t kProbePort = 9;

struct Loopback : ::testing::Test {
    void SetUp() override {
        KT_REQUIRE_ROOT();
        // Addresses of this process (several test runs share the machine's lo).
        const unsigned pid = (unsigned)getpid();
        prefix = "127." + std::to_string(10 + (pid >> 8) % 240) + "." + std::to_string(pid & 0xFF) + ".";
        a = prefix + "1";
        b = prefix + "2";
        for (const std::string& address : {a, b})
            for (uint16_t port : {500, 4500})
                if (!portFree(address, port))
                    GTEST_SKIP() << "UDP " << address << ":" << port
                                 << " cannot be bound (taken, e.g. by a program bound to every address)";
        dir = kt::makeTempDir("loopback");
    }
    static bool portFree(const std::string& address, uint16_t port) {
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in s{};
        s.sin_family = AF_INET;
        s.sin_port = htons(port);
        inet_pton(AF_INET, address.c_str(), &s.sin_addr);
        const bool ok = bind(fd, (sockaddr*)&s, sizeof s) == 0;
        close(fd);
        return ok;
    }
    // tshark on lo for the two hosts' addresses, running once it said so.
    std::unique_ptr<Child> capture(const std::string& file) {
        std::unique_ptr<Child> t(
            new Child({"tshark", "-n", "-i", "lo", "-w", file, "-f", "udp and (host " + a + " or host " + b + ")"},
                      dir + "/tshark.log", false));
        EXPECT_TRUE(t->waitFor("Capturing on")) << t->output();
        // Running is not yet capturing: probes to the discard port until one is in the file.
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kProbePort);
        inet_pton(AF_INET, a.c_str(), &to.sin_addr);
        EXPECT_TRUE(kt::eventually([&] {
            sendto(fd, "probe", 5, 0, (sockaddr*)&to, sizeof to);
            return !kt::run({"tshark", "-n", "-r", file, "-Y", "udp.dstport == 9"}).output.empty();
        })) << t->output();
        close(fd);
        return t;
    }
    // The decoded frames: one row of fields per frame.
    std::vector<std::vector<std::string>> decode(const std::string& file, const std::vector<std::string>& fields) {
        std::vector<std::string> argv = {"tshark", "-n",           "-r", file,           "-T", "fields",
                                         "-E",     "separator=/t", "-E", "occurrence=a", "-E", "aggregator=,"};
        for (const std::string& f : fields) {
            argv.push_back("-e");
            argv.push_back(f);
        }
        const kt::CommandResult r = kt::run(argv);
        EXPECT_EQ(0, r.status) << r.output;
        std::vector<std::vector<std::string>> rows;
        for (const std::string& l : linesOf(r.output))
            if (!l.empty()) rows.push_back(split(l, '\t'));
        return rows;
    }

    std::string prefix, a, b, dir;
};

TEST_F(Loopback, ExchangesBothWaysDecodeCleanlyAndKeepalivesGoOutWhileIdle) {
    KT_REQUIRE_PROGRAM("tshark");
    const std::string pcap = dir + "/lo.pcapng";
    auto tshark = capture(pcap);
    EngineHost ha(a, b, dir + "/a.log"), hb(b, a, dir + "/b.log");
    ASSERT_TRUE(ha.ready()) << ha.output();
    ASSERT_TRUE(hb.ready()) << hb.output();

    // Each initiates once: a over port 500, b over the NAT traversal port.
    ha.send("initiate 500");
    hb.send("initiate 4500");
    // Done when its own exchange ended and the peer's SA has reached it too:
    // under load the peer's request can arrive after its own reply.
    auto done = [](const std::map<std::string, long>& s) {
        return s.count("ok") && s.at("ok") == 1 && s.at("running") == 0 && s.at("sas") >= 2 &&
               s.at("negotiations") >= 2 && s.at("natka") >= 1;
    };
    const auto sa = ha.until(done), sb = hb.until(done);
    for (const auto* s : {&sa, &sb}) {
        EXPECT_EQ(1, s->at("ok"));
        EXPECT_EQ(0, s->at("failed"));
        EXPECT_EQ(0, s->at("running")) << "no exchange left running";
        EXPECT_EQ(2, s->at("negotiations")) << "the two SAs (never authenticated here); no exchange adds";
        EXPECT_EQ(2, s->at("sas")) << "its own SA and the peer's";
        EXPECT_EQ(1, s->at("natka")) << "the SA on the NAT traversal port keeps its mapping";
    }
    for (EngineHost* h : {&ha, &hb}) {
        kt::eventually([&] { return h->logged(75) >= 2; });  // the log queue writes within a second or two
        // As initiator and as responder (again for a request resent before
        // its reply came: this version keeps no reply to answer it with).
        EXPECT_GE(h->logged(73), 2) << h->output();
        EXPECT_EQ(h->logged(73), h->logged(75)) << "every start has its completion\n" << h->output();
        EXPECT_EQ(0, h->logged(76) + h->logged(78)) << h->output();
    }

    // Idle now: keepalives every interval on the pair of the NAT traversal port.
    for (EngineHost* h : {&ha, &hb})
        h->until([](const std::map<std::string, long>& s) { return s.count("keepalives") && s.at("keepalives") >= 2; });
    EXPECT_EQ(0, ha.quit());
    EXPECT_EQ(0, hb.quit());
    EXPECT_NE(std::string::npos, ha.output().find("BYE live=0"));
    EXPECT_NE(std::string::npos, hb.output().find("BYE live=0"));
    // The capture has caught up with what was sent before it stops.
    kt::eventually([&] {
        const kt::CommandResult r = kt::run({"tshark", "-n", "-r", pcap, "-Y", "udpencap.nat_keepalive"});
        return linesOf(r.output).size() >= 4;
    });
    tshark->stop(SIGINT);

    const auto rows = decode(
        pcap, {"frame.time_relative", "ip.src", "udp.srcport", "udp.dstport", "_ws.malformed", "_ws.expert.severity",
               "isakmp.exchangetype", "isakmp.nextpayload", "udpencap.nat_keepalive", "udpencap.non_esp_marker"});
    unsigned ike = 0;
    std::string seen;  // the frames, for a failure's message
    for (const auto& r : rows) {
        for (const std::string& f : r) seen += f + " ";
        seen += "\n";
    }
    std::map<std::string, std::vector<double>> keepalives;  // by source
    std::map<std::string, double> lastIke;                  // by source address and port
    std::set<std::string> requests, replies;                // their sources
    for (const auto& r : rows) {
        ASSERT_EQ(10u, r.size());
        SCOPED_TRACE(r[0] + " " + r[1] + ":" + r[2] + " -> " + r[3]);
        EXPECT_EQ("", r[4]) << "no malformed mark";
        EXPECT_EQ(std::string::npos, r[5].find("8388608")) << "no expert error";  // PI_ERROR
        if (r[3] == std::to_string(kProbePort)) continue;
        const std::string from = r[1] + ":" + r[2];
        const double t = std::stod(r[0]);
        if (!r[8].empty()) {
            EXPECT_EQ("4500", r[2]);
            EXPECT_EQ("4500", r[3]);
            auto& k = keepalives[from];
            if (!k.empty()) {
                EXPECT_GE(t - k.back(), 1.0) << "one per interval, never two in a second";
            }
            if (lastIke.count(from)) {
                EXPECT_GE(t - lastIke[from], 1.0) << "none right after an IKE message";
            }
            k.push_back(t);
        } else {
            EXPECT_EQ("34", r[6]) << "every other datagram is one of the IKE messages";
            (r[7] == "40,43,41,43,0" ? requests : replies).insert(from);
            if (r[7] != "40,43,41,43,0") {
                EXPECT_EQ("40,43,0", r[7]);
            }
            if (r[3] == "4500") {
                EXPECT_FALSE(r[9].empty()) << "the marker on the NAT traversal port";
            }
            ++ike;
            lastIke[from] = t;
        }
    }
    // Request and reply each way; a request may go again when the peer's
    // pool took its time to watch the new sockets (then so may the reply).
    EXPECT_GE(ike, 4u) << seen;
    EXPECT_EQ(2u, requests.size()) << seen;
    EXPECT_EQ(2u, replies.size()) << seen;
    for (const std::string& from : {a + ":4500", b + ":4500"})
        EXPECT_GE(keepalives[from].size(), 2u) << from << ": the keepalives tshark saw";
    EXPECT_EQ(0u, keepalives.count(a + ":500") + keepalives.count(b + ":500")) << "none on the IKE port";
}

TEST_F(Loopback, AFloodFromOutsideChangesNothingButTheLogs) {
    if (!kt::fileExists("/usr/bin/python3") || kt::run({"/usr/bin/python3", "-c", "import scapy.all"}).status != 0)
        GTEST_SKIP() << "needs python3-scapy";
    EngineHost ha(a, b, dir + "/a.log"), hb(b, a, dir + "/b.log");
    ASSERT_TRUE(ha.ready()) << ha.output();
    ASSERT_TRUE(hb.ready()) << hb.output();
    ha.send("initiate 500");
    const auto before = ha.until([](const std::map<std::string, long>& s) { return s.count("ok") && s.at("ok") == 1; });
    ha.send("quiet");
    ASSERT_TRUE(ha.running());

    // From an address of no peer, and from the peer's own address.
    long logged = 0;
    for (const std::string& source : {prefix + "3", b}) {
        const kt::CommandResult r = kt::run({"/usr/bin/python3", FLOOD, a, source, "--repeat", "2"});
        ASSERT_EQ(0, r.status) << r.output;
        const size_t at = r.output.find("logged=");
        ASSERT_NE(std::string::npos, at) << r.output;
        logged += std::stol(r.output.substr(at + 7));
    }
    const auto after = ha.until([&](const std::map<std::string, long>& s) {
        return s.count("log44") && s.at("log44") + s.at("log47") >= before.at("log44") + before.at("log47") + logged;
    });
    EXPECT_EQ(before.at("log44") + before.at("log47") + logged, after.at("log44") + after.at("log47"))
        << "one refusal per datagram, none for a keepalive";
    for (const char* k : {"sas", "ok", "failed", "running", "natka", "log40"})
        EXPECT_EQ(before.at(k), after.at(k)) << k;
    EXPECT_EQ(0, after.at("live")) << "every received datagram freed";

    // Still serving: an exchange over the NAT traversal port completes; the
    // two SAs of b on that pair share one keepalive entry.
    ha.send("initiate 4500");
    hb.send("initiate 4500");
    const auto later = ha.until([](const std::map<std::string, long>& s) { return s.count("ok") && s.at("ok") == 2; });
    EXPECT_EQ(2, later.at("ok"));
    const auto other = hb.until(
        [](const std::map<std::string, long>& s) { return s.count("ok") && s.at("ok") == 1 && s.at("users") == 2; });
    EXPECT_EQ(1, other.at("natka"));
    EXPECT_EQ(2, other.at("users"));
    EXPECT_EQ(0, ha.quit()) << "no crash";
    EXPECT_EQ(0, hb.quit());
    EXPECT_NE(std::string::npos, ha.output().find("BYE live=0"));
}

// A responder on the real IKEv2 code: its getSA2 makes the SA for the
// script's first message, and, with no IKE_SA_INIT exchange to serve it,
// refuses the message (log 45) and sends nothing back. The fixed services
// answer the host's JSON requests.
TEST_F(Loopback, RealIkev2ResponderAndTheFixedServices) {
    EngineHost ha(a, b, dir + "/a.log"), hb(b, a, dir + "/b.log", "real");
    ASSERT_TRUE(ha.ready()) << ha.output();
    ASSERT_TRUE(hb.ready()) << hb.output();
    ha.send("initiate 500");
    // The request made an SA, which refused it (no exchange serves it here)
    // and, having nothing else to wait for, went at once.
    const auto s = hb.until([&](const std::map<std::string, long>& st) {
        return st.count("sas") && st.at("sas") == 0 && hb.logged(45) >= 1 && hb.logged(82) >= 1;
    });
    EXPECT_EQ(0, s.at("sas")) << hb.output();
    EXPECT_GE(hb.logged(45), 1) << hb.output();
    EXPECT_GE(hb.logged(82), 1) << hb.output();
    EXPECT_EQ(0, s.at("ok"));
    EXPECT_EQ(0, ha.status().at("ok")) << "nothing answered the request";

    const auto number = [](const std::string& record, const std::string& key) {
        const size_t at = record.find("\"" + key + "\":");
        return at == std::string::npos ? -1L : std::stol(record.substr(at + key.size() + 3));
    };
    const long first = number(hb.ask("spi esp", "spi"), "spi"), second = number(hb.ask("spi esp", "spi"), "spi");
    EXPECT_GE(first, 256);
    EXPECT_GE(second, 256);
    EXPECT_NE(first, second);
    const long cpi = number(hb.ask("spi ipcomp", "spi"), "spi");
    EXPECT_GE(cpi, 256);
    EXPECT_LE(cpi, 0xFFFF);
    EXPECT_EQ("{\"record\":\"lease\",\"identity\":5,\"address\":\"10.77.0.1\"}", hb.ask("lease 5", "lease"));
    EXPECT_EQ("{\"record\":\"lease\",\"identity\":6,\"address\":\"10.77.0.2\"}", hb.ask("lease 6", "lease"));
    EXPECT_EQ("{\"record\":\"lease\",\"identity\":5,\"address\":\"10.77.0.1\"}", hb.ask("lease 5", "lease"));
    EXPECT_EQ("{\"record\":\"release\",\"identity\":5,\"released\":true}", hb.ask("release 5", "release"));
    EXPECT_EQ("{\"record\":\"release\",\"identity\":5,\"released\":false}", hb.ask("release 5", "release"));
    EXPECT_EQ("{\"record\":\"end\"}", hb.ask("bundles", "end")) << "no child SA without the exchanges";
    EXPECT_EQ(0, ha.quit());
    EXPECT_EQ(0, hb.quit()) << "no crash";
    EXPECT_NE(std::string::npos, hb.output().find("BYE live=0"));
}

std::string fromHex(const std::string& text) {
    std::string out;
    return hexcodec::decode(text, out) ? out : std::string();
}
std::string toHexText(const std::string& bytes) {
    return hexcodec::encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), hexcodec::Case::Lower);
}

// The host with RSA credentials: its certificate comes from its CA and names
// it, and what it signs on its token OpenSSL checks with that certificate.
TEST_F(Loopback, HostSignsWithItsTokenKey) {
    KT_REQUIRE_PROGRAM("softhsm2-util");
    KT_REQUIRE_PROGRAM("openssl");
    if (!kt::fileExists("/usr/lib/softhsm/libsofthsm2.so")) GTEST_SKIP() << "needs SoftHSM2 (Debian package softhsm2)";
    EngineHost h(a, b, dir + "/a.log", "real", {"--cert", "gw.kormine.test"});
    ASSERT_TRUE(h.ready()) << h.output();
    const auto field = [](const std::string& record, const std::string& key) {
        const std::string tag = "\"" + key + "\":\"";
        const size_t at = record.find(tag);
        if (at == std::string::npos) return std::string();
        const size_t from = at + tag.size();
        return record.substr(from, record.find('"', from) - from);
    };
    const std::string credential = h.ask("credential", "credential");
    const std::string certDer = fromHex(field(credential, "certificate")),
                      caDer = fromHex(field(credential, "authority"));
    const std::string octets = "octets the host signs";
    const std::string signature = fromHex(field(h.ask("sign " + toHexText(octets), "signature"), "signature"));
    ASSERT_EQ(256u, signature.size()) << h.output();
    const unsigned char* p = reinterpret_cast<const unsigned char*>(certDer.data());
    X509* cert = d2i_X509(nullptr, &p, (long)certDer.size());
    p = reinterpret_cast<const unsigned char*>(caDer.data());
    X509* ca = d2i_X509(nullptr, &p, (long)caDer.size());
    ASSERT_NE(nullptr, cert);
    ASSERT_NE(nullptr, ca);
    EXPECT_EQ(1, X509_verify(cert, X509_get0_pubkey(ca)));
    EXPECT_EQ(1, X509_check_host(cert, "gw.kormine.test", 0, 0, nullptr));
    for (const std::string& signed_ : {octets, octets + "!"}) {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        ASSERT_EQ(1, EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, X509_get0_pubkey(cert)));
        EXPECT_EQ(signed_ == octets ? 1 : 0,
                  EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                   reinterpret_cast<const unsigned char*>(signed_.data()), signed_.size()));
        EVP_MD_CTX_free(ctx);
    }
    X509_free(cert);
    X509_free(ca);
    EXPECT_EQ(0, h.quit()) << "no crash";
}

}  // namespace
