// The DHCP client's and the lease tasks' tests: two network namespaces on
// one veth link (gateway g 10.1.2.1/24 with a route for 255.255.255.255 on
// the link, server s 10.1.2.2/24), the test process's main thread and the
// event manager's workers in g, a scripted answerer on port 67 in s, and
// the event log recorded from any thread.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ike/ike_query.h"
#include "ikecfg/dhcp_client.h"
#include "kt/wait.h"

namespace dt {

constexpr uint32_t kGateway = 0x0A010201;  // 10.1.2.1
constexpr uint32_t kServer = 0x0A010202;   // 10.1.2.2
constexpr uint32_t kServer2 = 0x0A010203;  // 10.1.2.3, the server side's second address
constexpr uint32_t kMask24 = 0xFFFFFF00;

// "a.b.c.d" of a host-order address.
std::string dotted(uint32_t address);

// One written log message.
struct Logged {
    unsigned id;
    std::string text;  // as formatted, tag included, "\x0a" and "\x09" read back as line feed and tab
};
// The event log on a host safe from any thread, at the given level, and its end.
bool start_log(int level);
void stop_log();
// Everything logged since the last call (the event log's writer run here).
std::vector<Logged> take_log();
std::vector<unsigned> ids_of(const std::vector<Logged>& log);
std::vector<std::string> texts_of(const std::vector<Logged>& log, unsigned id);

// The two namespaces and the link (the server side holds 10.1.2.3 too), made once per process; false with the
// reason when they cannot be (not root, no iproute2).
bool make_link(std::string* why);
std::string ns_gateway();
std::string ns_server();
std::string dev_server();

// A received message as the answerer saw it.
struct Seen {
    dhcp::message_t message;
    uint32_t from = 0;  // source address
    uint32_t to = 0;    // destination address (255.255.255.255 for a broadcast)
};

// Answer bytes: option helpers to concatenate, and a BOOTREPLY to a request
// (its xid and chaddr) with the given yiaddr, siaddr and options.
typedef std::vector<uint8_t> bytes_t;
bytes_t opt_type(int type);
bytes_t opt_addr(uint8_t code, uint32_t address);
bytes_t opt_dns(const std::vector<uint32_t>& servers);
bytes_t operator+(bytes_t a, const bytes_t& b);
bytes_t reply(uint32_t xid, uint64_t hwaddr, uint32_t yiaddr, uint32_t siaddr, const bytes_t& options);
bytes_t reply_to(const dhcp::message_t& request, uint32_t yiaddr, uint32_t siaddr, const bytes_t& options);

// What a plain server hands out: an OFFER and an ACK of `addr`, naming
// itself in option 54 and siaddr unless told otherwise.
struct Lease {
    uint32_t addr = 0x0A010232;  // 10.1.2.50
    uint32_t mask = kMask24;     // 0: no option 1
    uint32_t broadcast = 0;      // 0: no option 28
    std::vector<uint32_t> dns{kServer};
    uint32_t siaddr = kServer;
    uint32_t server_id = kServer;  // 0: no option 54
    bool ack_dns = true;           // the ACK carries option 6 too
};

// A UDP socket on port 67 in the server namespace, served by a thread of
// its own: every datagram is recorded, then the script's answers go to
// 10.1.2.1 port 68.
class Answerer {
public:
    typedef std::function<std::vector<bytes_t>(const dhcp::message_t&)> script_t;
    Answerer();
    ~Answerer();
    Answerer(const Answerer&) = delete;
    Answerer& operator=(const Answerer&) = delete;

    void script(script_t script);
    // Serves DISCOVER with an OFFER and REQUEST with an ACK of the lease.
    void serve(const Lease& lease);
    std::vector<Seen> seen();
    // Waits until `count` datagrams came.
    bool wait_seen(size_t count);
    // Sends a datagram to the client port at 10.1.2.1.
    void send(const bytes_t& datagram);
    // Answers from the server side's second address 10.1.2.3 (true) or as
    // routed, from 10.1.2.2 (false).
    void answer_from_second_address(bool second) { second_ = second; }
    bool ready() const { return fd_ >= 0; }

private:
    void loop();

    int fd_ = -1;
    int stop_ = -1;
    std::atomic<bool> second_{false};
    std::mutex mutex_;
    script_t script_;
    std::vector<Seen> seen_;
    std::thread thread_;
};

// The fixture: skipped without root; the link, the event manager and the
// log are up, the DHCP socket of earlier cases closed.
class DhcpNet : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Cases that serve from another DHCP server leave port 67 to it.
    virtual bool wants_answerer() const { return true; }

    std::unique_ptr<Answerer> answerer_;  // made once the link is up
};

// A program started in the background (its output to a file), ended with
// SIGTERM when it goes out of scope.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::string& output);
    ~Child() { stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    void stop(int sig = 15);
    bool running() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

// dnsmasq serving 10.1.2.50..150 (/24, two-minute leases, DNS 10.1.2.2) on
// the server's side of the link, its lease file, log and output in `dir`
// ("leases", "dnsmasq.log", "dnsmasq.out"); none, with the reason, when it
// does not listen on port 67 within the deadline.
std::unique_ptr<Child> start_dnsmasq(const std::string& dir, std::string* why);

// The MAC text ("88:77:66:55:44:33") of the first six bytes of a key, low byte first.
std::string mac_of(uint64_t hwaddr);

// Waits until the client's socket holds a datagram.
bool datagram_waiting(const dhcp::client_t& client);

// A configuration query whose answers (done, attributes) may come from
// another thread; async() gives itself (or nothing, when told).
class RecordingQuery : public IkeQueryGetIkeCfgParams {
public:
    explicit RecordingQuery(uint64_t idref = 0, IKE_RULE_ID rule = IKE_RULE_ID_INVALID, bool asynchronous = true);
    IkeQuery* async() override { return asynchronous_ ? this : nullptr; }
    uint64_t getPeerIdRef() const override { return idref_; }
    IKE_RULE_ID getIkeRule() const override { return rule_; }
    const IkeIpPort* getRemoteIpPort() const override { return &remote_; }
    const IkeId* getPeerId() const override { return &peer_; }
    bool addParam(IkeQueryParam kind, int item, const uint8_t* data, uint32_t length) override;
    void done(uint16_t code, int error) override;

    // "code:error" of each done, and "type:a.b.c.d" of each attribute.
    std::vector<std::string> answers();
    std::vector<std::string> attributes();
    bool wait_done() { return done_.wait(); }

private:
    uint64_t idref_;
    IKE_RULE_ID rule_;
    bool asynchronous_;
    IkeIpPort remote_;
    IkeId peer_;
    std::mutex mutex_;
    std::vector<std::string> answers_, attributes_;
    kt::Latch done_;
};

}  // namespace dt
