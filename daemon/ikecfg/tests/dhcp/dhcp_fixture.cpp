/*
 * Runs DHCP client tests against a real kernel network path, with each side in its own namespace
 * and the test process on the gateway side. SetUp builds the link once per process, then starts
 * the log, the reactor workers and, if wanted, the answerer; TearDown undoes the last three in
 * reverse. A client datagram reaches the answerer's loop, is recorded, goes through the current
 * script, and the resulting bytes go back to the client port. Log messages take another path: the
 * queue arms a timer, and take_log fires it by hand and collects what was written. Threads share
 * the log state under g_log_mutex and the answerer's and query's records under their own mutexes.
 */
#include "dhcp_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <sched.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ike/ike_wire.h"
#include "ikecfg/lp_cfg_ikecfg_server.h"
#include "ip4text.h"
#include "journal/elog.h"
#include "journal/log_catalogue.h"
#include "journal/log_queue.h"
#include "journal/service_timer.h"
#include "kt/support.h"
#include "reactor.h"

namespace dt {

namespace {

// The log queue's host, safe from any thread: the DHCP run logs on an
// event-manager worker while the test reads.
std::mutex g_log_mutex;
// The one pending timer, or null. No clock drives it: it waits here until take_log runs its
// callback.
service_timer_t* g_armed = nullptr;
std::vector<Logged> g_written;

// A link of -1 marks an idle timer and 0 a pending one, so arming a pending timer again changes
// nothing and returns 0.
int arm(service_timer_t* timer) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    if (timer->link != -1) return 0;
    timer->link = 0;
    g_armed = timer;
    return 1;
}
// Returns 1 only if this timer was still pending. The link goes back to -1 in either case, so that
// a later arm is accepted.
int disarm(service_timer_t* timer) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    const bool was = g_armed == timer;
    if (was) g_armed = nullptr;
    timer->link = -1;
    return was ? 1 : 0;
}
// The log writes a line feed or tab inside an attribute as "\x0a" or
// "\x09"; the tests read them back as the characters the client made.
std::string unescaped(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Near the end of the text compare sees fewer than four characters and fails, so a cut-off
        // escape is copied as it stands.
        if (text.compare(i, 4, "\\x0a") == 0 || text.compare(i, 4, "\\x09") == 0) {
            out.push_back(text[i + 3] == 'a' ? '\n' : '\t');
            // Skips three characters here and the fourth in the loop's own step: in a\x09b the
            // match at index 1 moves on to index 5, the b.
            i += 3;
            continue;
        }
        out.push_back(text[i]);
    }
    return out;
}

void write(log_msg_bits bits, uint32_t, const char*, unsigned, const char* text, unsigned length) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_written.push_back({log_bits_id(bits), unescaped(std::string(text, length))});
}
void flush() {}

bool g_link_made = false;
// The first failure is kept, so later cases skip at once with the same reason instead of trying
// the setup again.
std::string g_link_error;

// Errors are discarded because the namespaces may not exist, as on the call before they are made.
// Deleting a namespace takes its end of the veth pair along, and the peer with it.
void remove_link() {
    kt::shell("ip netns del " + ns_gateway() + " 2>/dev/null; ip netns del " + ns_server() + " 2>/dev/null; true");
}

// setns moves the calling thread alone. Threads it starts afterwards inherit the namespace; those
// already running stay where they were.
bool enter(const std::string& ns) {
    const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    const bool entered = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
    return entered;
}

}  // namespace

std::string dotted(uint32_t address) { return ip4text::format(address); }

// Call this whenever a test wants the messages so far: until then they may still sit in the queue
// behind the pending timer.
std::vector<Logged> take_log() {
    service_timer_t* timer = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_log_mutex);
        std::swap(timer, g_armed);
        // The timer is marked idle before its callback runs, so the callback can arm it again.
        if (timer != nullptr) timer->link = -1;
    }
    // Runs without the lock, because the callback may come back into arm, disarm or write, which
    // take the same non-recursive mutex.
    if (timer != nullptr) timer->callback(timer);
    std::lock_guard<std::mutex> lock(g_log_mutex);
    std::vector<Logged> out;
    out.swap(g_written);
    return out;
}

// Keeps the order of writing and any duplicates, so a test can compare the whole sequence.
std::vector<unsigned> ids_of(const std::vector<Logged>& log) {
    std::vector<unsigned> out;
    for (const Logged& l : log) out.push_back(l.id);
    return out;
}

std::vector<std::string> texts_of(const std::vector<Logged>& log, unsigned id) {
    std::vector<std::string> out;
    for (const Logged& l : log)
        if (l.id == id) out.push_back(l.text);
    return out;
}

// The process id in the names keeps test processes running at the same time apart.
std::string ns_gateway() { return "dhcp78" + std::to_string(getpid()) + "g"; }
std::string ns_server() { return "dhcp78" + std::to_string(getpid()) + "s"; }
// Linux allows 15 characters in an interface name: seven here plus a process id of up to seven
// digits gives 14.
std::string dev_server() { return "dhcp78s" + std::to_string(getpid()); }

bool make_link(std::string* why) {
    if (g_link_made) return true;
    if (!g_link_error.empty()) {
        *why = g_link_error;
        return false;
    }
    if (!kt::isRoot()) {
        *why = g_link_error = "needs root for network namespaces";
        return false;
    }
    if (!kt::haveProgram("ip")) {
        *why = g_link_error = "needs ip (iproute2)";
        return false;
    }
    const std::string g = ns_gateway(), s = ns_server();
    const std::string gdev = "dhcp78g" + std::to_string(getpid()), sdev = dev_server();
    remove_link();
    std::string cmd;
    // The default setting is made before the veth exists, so the new device takes it over. With
    // reverse path filtering on, the kernel may drop packets whose source address does not match
    // its routes.
    for (const std::string& ns : {g, s})
        cmd += "ip netns add " + ns + " && ip -n " + ns + " link set lo up && ip netns exec " + ns +
               " sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0 && ";
    cmd += "ip -n " + g + " link add " + gdev + " type veth peer name " + sdev + " netns " + s + " && ip -n " + g +
           " addr add 10.1.2.1/24 dev " + gdev + " && ip -n " + s + " addr add 10.1.2.2/24 dev " + sdev + " && ip -n " +
           s + " addr add 10.1.2.3/24 dev " + sdev + " && ip -n " + g + " link set " + gdev + " up && ip -n " + s +
           " link set " + sdev + " up && ip -n " + g + " route add 255.255.255.255/32 dev " + gdev;
    // The commands are chained with &&, so the first failure ends the chain, and the subshell's
    // redirection brings its error text into the skip reason.
    const kt::CommandResult r = kt::shell("( " + cmd + " ) 2>&1");
    if (r.status != 0 || !enter(g)) {
        remove_link();
        *why = g_link_error = "cannot make the namespaces: " + r.output;
        return false;
    }
    // Registered once the link stands; the failure path above has already cleaned up for itself.
    atexit(remove_link);
    g_link_made = true;
    return true;
}

bool start_log(int level) {
    static log_queue_callbacks_t callbacks = {arm, disarm, write, flush};
    if (!log_queue_init(&callbacks) || !log_system_init(elog::formats_table_eng(), level, nullptr)) return false;
    // Fires a timer armed during start-up and drops what was written, so the case begins with an
    // empty log.
    take_log();
    return true;
}

void stop_log() {
    log_queue_fini();
    log_system_fini();
    // Cleared after both fini calls, so that nothing they write or leave armed reaches the next
    // case.
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_armed = nullptr;
    g_written.clear();
}

// The link must come first, since it moves this thread into the gateway namespace that the
// reactor's threads inherit.
void DhcpNet::SetUp() {
    std::string why;
    if (!make_link(&why)) GTEST_SKIP() << why;
    ASSERT_TRUE(start_log(3));
    // The workers start in the gateway namespace, where this thread is.
    ASSERT_EQ(InitReactor(), 0);
    if (wants_answerer()) answerer_.reset(new Answerer);
}

void DhcpNet::TearDown() {
    // gtest runs TearDown even after a skip in SetUp, and then nothing was started.
    if (!g_link_made) return;
    answerer_.reset();
    // The workers end before the log does, because they write to it.
    FreeReactor();
    stop_log();
    // The DHCP answers the cases stored leave the store whole.
    EXPECT_EQ(lp_ikecfg_server_broken_invariants(), std::vector<std::string>{}) << "the store at the end of the case";
}

// The argument array is built before the fork, leaving the child only the redirection and the
// exec. If fork fails, pid_ is -1 and running() reports false.
Child::Child(const std::vector<std::string>& argv, const std::string& output) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
            // dup2 leaves close-on-exec off on the copies, so output and errors survive the exec
            // while fd itself is closed by it.
            dup2(fd, 1);
            dup2(fd, 2);
        }
        execvp(args[0], args.data());
        // _exit skips the atexit handlers inherited from the parent; a plain exit would run
        // remove_link and delete the namespaces under the running tests. 127 is the shell's status
        // for a command that cannot be run.
        _exit(127);
    }
}

void Child::stop(int sig) {
    if (pid_ > 0) kt::endChild(pid_, sig);
    // Forgetting the pid makes a second stop, such as the destructor's after an explicit one, do
    // nothing.
    pid_ = -1;
}

std::unique_ptr<Child> start_dnsmasq(const std::string& dir, std::string* why) {
    // ip netns exec replaces itself with dnsmasq, which stays in the foreground, so the child's
    // pid is dnsmasq's own and a signal reaches it directly. Port 0 turns its DNS service off.
    std::unique_ptr<Child> dnsmasq(new Child(
        {"ip", "netns", "exec", ns_server(), "dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--port=0",
         "--bind-interfaces", "--interface=" + dev_server(), "--dhcp-range=10.1.2.50,10.1.2.150,255.255.255.0,2m",
         "--dhcp-option=option:dns-server,10.1.2.2", "--dhcp-leasefile=" + dir + "/leases", "--no-ping", "--log-dhcp",
         "--log-facility=" + dir + "/dnsmasq.log", "--pid-file="},
        dir + "/dnsmasq.out"));
    // Looks for the program's name among the owners of port 67, so another process holding the
    // port does not count as success.
    const bool listening = kt::eventually([&] {
        return kt::shell("ip netns exec " + ns_server() + " ss -Hulnp 'sport = :67'").output.find("dnsmasq") !=
               std::string::npos;
    });
    if (listening) return dnsmasq;
    *why = "dnsmasq does not listen: " + kt::readFile(dir + "/dnsmasq.out");
    // Returning drops the unique_ptr, which stops the child that did not come up.
    return nullptr;
}

// For example, 0x334455667788 gives 88:77:66:55:44:33; the top two bytes are ignored. The buffer
// holds 17 characters and the terminator.
std::string mac_of(uint64_t hwaddr) {
    char text[18];
    snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", (unsigned)(hwaddr & 0xFF),
             (unsigned)(hwaddr >> 8 & 0xFF), (unsigned)(hwaddr >> 16 & 0xFF), (unsigned)(hwaddr >> 24 & 0xFF),
             (unsigned)(hwaddr >> 32 & 0xFF), (unsigned)(hwaddr >> 40 & 0xFF));
    return text;
}

// poll leaves the datagram in the socket, so the client's own read still gets it.
bool datagram_waiting(const dhcp::client_t& client) {
    return kt::eventually([&] {
        pollfd p = {client.sock, POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    });
}

// ---- answers ----

bytes_t opt_type(int type) { return {dhcp::OPT_MESSAGE_TYPE, 1, (uint8_t)type}; }

// Code, length, then the value in network order: 0x0A010202 becomes 10, 1, 2, 2.
bytes_t opt_addr(uint8_t code, uint32_t a) {
    return {code, 4, (uint8_t)(a >> 24), (uint8_t)(a >> 16), (uint8_t)(a >> 8), (uint8_t)a};
}

// All servers share one option: two give a length of 8. The length is a single byte, so the list
// may hold at most 63 addresses.
bytes_t opt_dns(const std::vector<uint32_t>& servers) {
    bytes_t out{dhcp::OPT_DNS, (uint8_t)(4 * servers.size())};
    for (uint32_t a : servers)
        out.insert(out.end(), {(uint8_t)(a >> 24), (uint8_t)(a >> 16), (uint8_t)(a >> 8), (uint8_t)a});
    return out;
}

bytes_t operator+(bytes_t a, const bytes_t& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The options are appended as given, so the caller supplies the end option itself, as serve does.
// Fields not set here stay zero.
bytes_t reply(uint32_t xid, uint64_t hwaddr, uint32_t yiaddr, uint32_t siaddr, const bytes_t& options) {
    bytes_t m(dhcp::OFF_OPTIONS, 0);
    m[dhcp::OFF_OP] = dhcp::BOOTREPLY;
    m[dhcp::OFF_HTYPE] = 1;
    m[dhcp::OFF_HLEN] = 6;
    auto put = [&](uint32_t at, uint32_t v) {
        // Writes the high byte first: 0x0A010232 is stored as 10, 1, 2, 50.
        for (unsigned i = 0; i < 4; ++i) m[at + i] = (uint8_t)(v >> (24 - 8 * i));
    };
    put(dhcp::OFF_XID, xid);
    put(dhcp::OFF_YIADDR, yiaddr);
    put(dhcp::OFF_SIADDR, siaddr);
    // The hardware address goes low byte first, unlike the numeric fields; reply_to and mac_of
    // read it in the same order.
    for (unsigned i = 0; i < 8; ++i) m[dhcp::OFF_CHADDR + i] = (uint8_t)(hwaddr >> (8 * i));
    const uint8_t cookie[4] = {99, 130, 83, 99};
    memcpy(&m[dhcp::OFF_COOKIE], cookie, 4);
    return m + options;
}

bytes_t reply_to(const dhcp::message_t& request, uint32_t yiaddr, uint32_t siaddr, const bytes_t& options) {
    uint64_t hwaddr = 0;
    for (unsigned i = 0; i < 8; ++i) hwaddr |= (uint64_t)request.data[dhcp::OFF_CHADDR + i] << (8 * i);
    return reply(dhcp::field32(request, dhcp::OFF_XID), hwaddr, yiaddr, siaddr, options);
}

// ---- the answerer ----

Answerer::Answerer() {
    kt::Latch up;
    thread_ = std::thread([this, &up] {
        // A socket belongs to the namespace it was created in, so making it on this thread lets
        // send work from the test's thread too, which stays in the gateway namespace.
        if (enter(ns_server())) {
            stop_ = eventfd(0, EFD_CLOEXEC);
            const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            const int one = 1;
            sockaddr_in local;
            memset(&local, 0, sizeof local);
            local.sin_family = AF_INET;
            local.sin_port = htons(dhcp::SERVER_PORT);
            if (fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
                setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one) == 0 &&
                bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0)
                fd_ = fd;
            else if (fd >= 0)
                ::close(fd);
        }
        // Counted down on failure as well, or the constructor would wait for good. fd_ is settled
        // by then, so ready() is meaningful once the constructor returns.
        up.countDown();
        if (fd_ >= 0) loop();
    });
    up.wait();
}

Answerer::~Answerer() {
    const uint64_t one = 1;
    if (stop_ >= 0 && ::write(stop_, &one, sizeof one) != (ssize_t)sizeof one) ADD_FAILURE() << "cannot stop";
    // The join comes before the closes, so the loop cannot poll a closed descriptor. If the setup
    // failed, the thread has already run out and the join returns at once.
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
    if (stop_ >= 0) ::close(stop_);
}

// Takes effect from the next datagram recorded; one already being answered keeps the script it
// copied. With an empty script, datagrams are recorded and left unanswered.
void Answerer::script(script_t script) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_ = std::move(script);
}

void Answerer::serve(const Lease& lease) {
    // The lease is captured by value, so later changes to the caller's object need another call to
    // serve.
    script([lease](const dhcp::message_t& m) -> std::vector<bytes_t> {
        const int type = dhcp::message_type(m);
        // Other message types, such as a release, get no answer but are still found in seen().
        if (type != dhcp::DHCPDISCOVER && type != dhcp::DHCPREQUEST) return {};
        const bool offer = type == dhcp::DHCPDISCOVER;
        bytes_t options = opt_type(offer ? dhcp::DHCPOFFER : dhcp::DHCPACK);
        if (lease.server_id != 0) options = options + opt_addr(dhcp::OPT_SERVER_ID, lease.server_id);
        if (lease.mask != 0) options = options + opt_addr(dhcp::OPT_SUBNET_MASK, lease.mask);
        if (lease.broadcast != 0) options = options + opt_addr(dhcp::OPT_BROADCAST, lease.broadcast);
        // With ack_dns false the OFFER names the DNS servers and the ACK leaves them out.
        if (!lease.dns.empty() && (offer || lease.ack_dns)) options = options + opt_dns(lease.dns);
        return {reply_to(m, lease.addr, lease.siaddr, options + bytes_t{dhcp::OPT_END})};
    });
}

std::vector<Seen> Answerer::seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
}

bool Answerer::wait_seen(size_t count) {
    return kt::eventually([&] {
        // Locked afresh for each probe, so the loop can add datagrams between probes.
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_.size() >= count;
    });
}

void Answerer::send(const bytes_t& datagram) {
    sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(dhcp::CLIENT_PORT);
    to.sin_addr.s_addr = htonl(kGateway);
    iovec iov = {const_cast<uint8_t*>(datagram.data()), datagram.size()};
    msghdr h;
    memset(&h, 0, sizeof h);
    h.msg_name = &to;
    h.msg_namelen = sizeof to;
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    if (second_) {
        memset(control, 0, sizeof control);
        h.msg_control = control;
        h.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&h);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info;
        memset(&info, 0, sizeof info);
        // On sending, ipi_spec_dst sets the packet's source address; the zero interface index
        // leaves the choice of device to routing.
        info.ipi_spec_dst.s_addr = htonl(kServer2);
        memcpy(CMSG_DATA(c), &info, sizeof info);
    }
    const ssize_t n = sendmsg(fd_, &h, 0);
    if (n != (ssize_t)datagram.size()) ADD_FAILURE() << "answer not sent: " << strerror(errno);
}

void Answerer::loop() {
    for (;;) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
        // After an interrupted poll both revents are still zero from the initialisation above, so
        // the pass falls through to the continue below.
        if (poll(p, 2, -1) < 0 && errno != EINTR) return;
        // Stop is checked before the socket, so datagrams still queued at the end are neither
        // recorded nor answered.
        if (p[1].revents != 0) return;
        if (p[0].revents == 0) continue;
        Seen s;
        sockaddr_in from;
        char control[256];
        iovec iov = {s.message.data, sizeof s.message.data};
        msghdr h;
        memset(&h, 0, sizeof h);
        h.msg_name = &from;
        h.msg_namelen = sizeof from;
        h.msg_iov = &iov;
        h.msg_iovlen = 1;
        h.msg_control = control;
        h.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(fd_, &h, 0);
        if (n < 0) continue;
        s.message.length = (uint32_t)n;
        s.from = ntohl(from.sin_addr.s_addr);
        for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c))
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                in_pktinfo info;
                memcpy(&info, CMSG_DATA(c), sizeof info);
                // ipi_addr is the destination in the packet's header, which tells a broadcast from
                // a unicast to this host.
                s.to = ntohl(info.ipi_addr.s_addr);
            }
        script_t script;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Recorded before any answer goes out, so a test that has seen the answer also finds
            // the request.
            seen_.push_back(s);
            // The copy is run after the lock is released, so a script may itself call seen() or
            // script() without a deadlock.
            script = script_;
        }
        if (script)
            for (const bytes_t& answer : script(s.message)) send(answer);
    }
}

// ---- the query ----

RecordingQuery::RecordingQuery(uint64_t idref, IKE_RULE_ID rule, bool asynchronous)
    : IkeQueryGetIkeCfgParams(nullptr, 1, 0, no_log_ident()),
      idref_(idref),
      rule_(rule),
      asynchronous_(asynchronous),
      remote_(0xC6336407, 500) {
    const std::string name = "peer" + std::to_string(idref) + ".example";
    peer_.set(IKE_ID_FQDN, name.data(), (uint16_t)name.size());
    // The 64-bit reference is split in halves: 0x100000002 gives a low part of 2 and a high part
    // of 1.
    peer_.idref_lo = (uint32_t)idref;
    peer_.idref_hi = (uint32_t)(idref >> 32);
}

bool RecordingQuery::addParam(IkeQueryParam kind, int item, const uint8_t* data, uint32_t length) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (kind != IKE_QP_CFG_ATTRIBUTES || length != 4) {
        // An unexpected kind or length leaves a visible entry, so a comparison of attributes()
        // shows it even if the caller ignores the false result.
        attributes_.push_back("bad");
        return false;
    }
    attributes_.push_back(std::to_string(item) + ":" + dotted(ikeGet32(data)));
    return true;
}

void RecordingQuery::done(uint16_t code, int error) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        answers_.push_back(std::to_string(code) + ":" + std::to_string(error));
    }
    // Counted down after the answer is stored, so a thread released by wait_done finds it in
    // answers().
    done_.countDown();
}

std::vector<std::string> RecordingQuery::answers() {
    std::lock_guard<std::mutex> lock(mutex_);
    return answers_;
}

std::vector<std::string> RecordingQuery::attributes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return attributes_;
}

}  // namespace dt
